// The rule engine beside Debian's spamassassin:
// - Debian's own rule files (/usr/share/spamassassin) load, and the rules
//   kept are those an independent Python reading of the same files
//   (rule_files_check.py) predicts, less the patterns PCRE2 refuses;
// - on a small corpus (plain, multipart/alternative with HTML, Base64,
//   quoted-printable, an encoded Subject, HTML only, ham) and one file of
//   simple pattern, exists and meta rules, the rules that hit and the total
//   equal what `spamassassin -L` reports with only that file (plus a line of
//   its own to print the tests and score as header fields);
// - uri rules test each link on its own, as spamassassin does;
// - meta expressions read as spamassassin reads them: a table of
//   precedence cases, and every meta rule of Debian's files that mixes a
//   comparison with && or ||, over messages that make their sub-rules hit
//   in many arrangements;
// - meta rules run in the order their names need, as spamassassin runs
//   them: a table (forward names, a later file, a chain in reverse,
//   cycles named when loading, a meta rule's value compared), and every
//   meta rule of Debian's files that names one defined after it;
// - Debian's files set the threshold to 5 ("required_score");
// - with Debian's files and the default anti-spam settings, no word
//   database: a plain message from a person scores what spamassassin
//   gives it (Bayes counts only once the database learned enough);
// - a damaged cache of Debian's compiled rules is compiled again, and the
//   rules score as rules loaded without a cache.
// Under CI=true a missing spamassassin fails instead of skipping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "antispam/bayes/spam_index.h"
#include "antispam/rules/rule_cache.h"
#include "antispam/rules/rule_matcher.h"
#include "antispam/rules/rule_scoring.h"
#include "antispam/rules/rule_set.h"
#include "antispam/spam_check.h"
#include "antispam/spam_check_for_test.h"
#include "antispam/spam_settings.h"
#include "base/expressions/regex.h"
#include "base/test_support.h"
#include "delivery/mail_for_test.h"
#include "store/log/log.h"

namespace antispam {
namespace {

constexpr const char* kDebianRules = "/usr/share/spamassassin";

bool HaveSpamAssassin() { return ::access("/usr/bin/spamassassin", X_OK) == 0 && ::access(kDebianRules, R_OK) == 0; }

void NeedSpamAssassin() {
  if (HaveSpamAssassin()) return;
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") FAIL() << "spamassassin is missing under CI (scripts/deps.sh)";
  GTEST_SKIP() << "spamassassin is not installed";
}

TEST(RuleEnginePeerTest, DebiansRuleFilesLoadAsAnIndependentReadingPredicts) {
  NeedSpamAssassin();
  if (HasFatalFailure() || IsSkipped()) return;
  const auto ours = LoadRuleFiles(kDebianRules, false);
  std::set<std::string> want;
  std::istringstream lines(
      base::CommandOutputForTest(std::string(MAILSUITE_PYTHON) + " " MAILSUITE_RULE_FILES_CHECK " " + kDebianRules));
  size_t predicted = 0, refused = 0;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    if (f.size() < 2) continue;
    ++predicted;
    if (f.size() >= 4 && !f[3].empty()) {
      base::RegexPattern* p = base::RegComp(f[3], std::stoi(f[2]));
      if (p == nullptr) {
        ++refused;
        continue;
      }
      base::RegFreePattern(p);
    }
    want.insert(f[0]);
  }
  ASSERT_GT(predicted, 1000u) << "the Python reading found Debian's rules";
  std::set<std::string> got;
  for (const Rule& r : ours->rules) got.insert(r.name);
  std::vector<std::string> missing, extra;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first " << (missing.empty() ? "" : missing[0]);
  EXPECT_TRUE(extra.empty()) << extra.size() << " extra, first " << (extra.empty() ? "" : extra[0]);
  EXPECT_EQ(refused, 0u) << "every pattern compiles (those in Latin-1 in byte mode): no rule of the files is dropped";
  EXPECT_DOUBLE_EQ(ours->settings.required_hits, 5.0) << "the files' \"required_score 5\"";
}

const char* const kRules =
    "header SUBJ_MONEY Subject =~ /money/i\n"
    "score SUBJ_MONEY 1.5\n"
    "header FROM_TEST From:addr =~ /\\@example\\.test$/i\n"
    "score FROM_TEST 0.3\n"
    "header TO_BOB To =~ /bob\\@/\n"
    "header HAS_MAILER exists:X-Mailer\n"
    "score HAS_MAILER 0.4\n"
    "body BODY_FREE /\\bfree\\b/i\n"
    "score BODY_FREE 2.2\n"
    "body BODY_PILLS /pills/i\n"
    "rawbody RAW_BOLD /<b>/i\n"
    "score RAW_BOLD 0.6\n"
    "uri URI_SHOP /shop\\.example\\.com/\n"
    "uri URI_OFFER /\\/offer/\n"
    "score URI_OFFER 1.1\n"
    "meta META_BOTH (SUBJ_MONEY && BODY_FREE)\n"
    "score META_BOTH 0.7\n"
    "meta META_PILLS_ONLY (BODY_PILLS && !BODY_FREE)\n"
    "score META_PILLS_ONLY 0.9\n";

const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> c = {
      "From: Ann <ann@example.test>\r\nTo: bob@example.net\r\nSubject: Free money\r\nMessage-Id: <1@x>\r\n\r\n"
      "Get it free at http://shop.example.com/x\r\n",
      "From: c@example.net\r\nTo: carl@example.net\r\nSubject: offer\r\nMessage-Id: <2@x>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
      "cheap pills\r\n--b1\r\nContent-Type: text/html\r\n\r\n<p>Buy <b>pills</b> at "
      "<a href=\"https://www.example.org/offer\">here</a></p>\r\n--b1--\r\n",
      "From: d@example.net\r\nTo: bob@example.net\r\nSubject: b64\r\nMessage-Id: <3@x>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nVGhpcyBpcyBmcmVlIHN0dWZm\r\n",
      "From: e@example.net\r\nTo: eve@example.net\r\nSubject: qp money\r\nMessage-Id: <4@x>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\nX-Mailer: Mailer 1.0\r\n\r\n"
      "=46ree for you\r\n",
      "From: f@example.test\r\nTo: bob@example.net\r\nSubject: =?utf-8?B?RnJlZSBtb25leQ==?=\r\nMessage-Id: "
      "<5@x>\r\n\r\n"
      "nothing else\r\n",
      "From: g@example.net\r\nTo: gil@example.net\r\nSubject: html\r\nMessage-Id: <6@x>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/html\r\n\r\n<html><body><b>Pills</b> at <a href=\"http://shop.example.com/offer\">x</a>"
      "</body></html>\r\n",
      "From: h@example.net\r\nTo: hal@example.net\r\nSubject: lunch\r\nMessage-Id: <7@x>\r\n\r\nSee you at noon.\r\n",
  };
  return c;
}

// What spamassassin said of one message: its Message-Id, the rules it hit
// and the score, from the fields the oracle's own rule file adds.
struct SpamAssassinVerdict {
  std::string message_id;
  std::set<std::string> hits;
  double score = -1;
};

// The verdicts of the messages spamassassin printed (one, or each of an
// mbox, in the order it printed them).
std::vector<SpamAssassinVerdict> SpamAssassinVerdicts(const std::string& out) {
  std::vector<SpamAssassinVerdict> verdicts;
  std::string unfolded;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n' && i + 1 < out.size() && (out[i + 1] == '\t' || out[i + 1] == ' ')) continue;
    unfolded += out[i];
  }
  std::istringstream lines(unfolded);
  bool in_header = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("X-Spam-Checker-Version: ", 0) == 0) {
      verdicts.emplace_back();
      in_header = true;
    }
    if (!in_header) continue;
    if (line.empty()) in_header = false;
    if (line.rfind("X-Spam-Tests: ", 0) == 0) {
      std::string tests = line.substr(14);
      tests.erase(std::remove_if(tests.begin(), tests.end(), [](char c) { return c == ' ' || c == '\t'; }),
                  tests.end());
      std::istringstream names(tests);
      for (std::string n; std::getline(names, n, ',');) {
        if (!n.empty() && n != "none") verdicts.back().hits.insert(n);
      }
    }
    if (line.rfind("X-Spam-Score: ", 0) == 0) verdicts.back().score = std::stod(line.substr(14));
    if (line.rfind("Message-Id: ", 0) == 0) verdicts.back().message_id = line.substr(12);
  }
  return verdicts;
}

// The hits and score spamassassin reports for one message file.
std::pair<std::set<std::string>, double> SpamAssassinVerdictOf(const std::string& rules_dir, const std::string& site,
                                                               const std::string& prefs, const std::string& file) {
  const auto verdicts = SpamAssassinVerdicts(base::CommandOutputForTest(
      "spamassassin -L -C " + rules_dir + " --siteconfigpath=" + site + " -p " + prefs + " < " + file + " 2>/dev/null"));
  if (verdicts.size() != 1) return {{}, -1.0};
  return {verdicts[0].hits, verdicts[0].score};
}

// A folder for spamassassin with `rules` and the oracle's own file (the
// hits and score as fields, links with the top-level domains it knows,
// whole texts), and an empty site folder and preferences beside it.
struct OracleRules {
  explicit OracleRules(const std::string& root, const std::string& rules) : dir(root + "/sa"), site(root + "/site"),
                                                                           prefs(root + "/prefs") {
    base::PutFileForTest(dir + "/50_test.cf", rules);
    base::PutFileForTest(dir + "/99_oracle.cf",
                         "clear_headers\nadd_header all Tests _TESTS(,)_\nadd_header all Score _SCORE_\n"
                         "report_safe 0\nbody_part_scan_size 0\nrawbody_part_scan_size 0\n");
    base::PutFileForTest(dir + "/20_aux_tlds.cf", base::ReadFileForTest(std::string(kDebianRules) + "/20_aux_tlds.cf"));
    base::PutFileForTest(site + "/v320.pre", "loadplugin Mail::SpamAssassin::Plugin::Check\n");
    base::PutFileForTest(prefs, "");
  }
  std::string dir, site, prefs;
};

std::set<std::string> HitNames(const std::string& hit_list) {
  std::set<std::string> names;
  std::istringstream hl(hit_list);
  for (std::string line; std::getline(hl, line);) names.insert(line.substr(0, line.find('=')));
  return names;
}

// Each of `messages`, written to `stem` + its index + ".eml", scored by
// `rules` and by spamassassin with `sa`: the same hits and totals.
void ExpectSameVerdicts(const std::vector<std::string>& messages, const std::shared_ptr<const RuleSet>& rules,
                        const OracleRules& sa, const std::string& stem) {
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const std::string file = stem + std::to_string(i) + ".eml";
    base::WriteFileForTest(file, messages[i]);
    const auto [sa_hits, sa_score] = SpamAssassinVerdictOf(sa.dir, sa.site, sa.prefs, file);
    ASSERT_GE(sa_score, 0) << "spamassassin answered";
    const ScoreOutcome ours = ScoreMessage(file, {}, false, rules);
    EXPECT_EQ(HitNames(ours.hit_list), sa_hits);
    EXPECT_NEAR(ours.total, sa_score, 0.051);
  }
}

TEST(RuleEnginePeerTest, HitsAndTotalsEqualSpamAssassin) {
  NeedSpamAssassin();
  if (HasFatalFailure() || IsSkipped()) return;
  base::TempDirForTest dir;
  const std::string ours_dir = dir.path() + "/ours";
  base::PutFileForTest(ours_dir + "/50_test.cf", kRules);
  const OracleRules sa(dir.path(), kRules);
  ExpectSameVerdicts(Corpus(), LoadRuleFiles(ours_dir, false), sa, dir.path() + "/m");
}

// Rules defined again, as spamassassin reads them: the new definition
// counts alone (a negated header rule made a body rule, a header rule with
// a default made one on another header without, a body rule made a meta
// rule and back); a score stays until a score line of its own changes it.
TEST(RuleEnginePeerTest, RedefinitionsAsSpamAssassinReadsThem) {
  NeedSpamAssassin();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string redefinitions =
      "header R_NEG Subject !~ /money/\n"
      "score R_NEG 2.0\n"
      "body R_NEG /money/\n"
      "header R_DEFAULT X-Absent =~ /^none$/ [if-unset: none]\n"
      "header R_DEFAULT X-Other =~ /^none$/\n"
      "body R_B2M /lunch/\n"
      "score R_B2M 0.5\n"
      "meta R_B2M R_NEG && !R_DEFAULT\n"
      "meta R_M2B R_NEG || R_DEFAULT\n"
      "body R_M2B /noon/\n"
      "body R_KEEP /money/\n"
      "score R_KEEP 1.2\n"
      "body R_KEEP /cash/\n"
      "body R_SCORE /noon/\n"
      "score R_SCORE 1.5\n"
      "score R_SCORE 2.5\n";
  const std::vector<std::string> messages = {
      "From: a@example.test\r\nTo: b@example.net\r\nSubject: money\r\nMessage-Id: <1@x>\r\n\r\n"
      "cash for lunch at noon\r\n",
      "From: a@example.test\r\nTo: b@example.net\r\nSubject: lunch\r\nMessage-Id: <2@x>\r\n\r\n"
      "see you at noon\r\n",
      "From: a@example.test\r\nTo: b@example.net\r\nSubject: hello\r\nMessage-Id: <3@x>\r\nX-Other: none\r\n\r\n"
      "no money here\r\n",
      "From: a@example.test\r\nTo: b@example.net\r\nSubject: nothing\r\nMessage-Id: <4@x>\r\n\r\nplain text\r\n",
  };
  base::TempDirForTest dir;
  base::PutFileForTest(dir.path() + "/ours/50_test.cf", redefinitions);
  const OracleRules sa(dir.path(), redefinitions);
  ExpectSameVerdicts(messages, LoadRuleFiles(dir.path() + "/ours", false), sa, dir.path() + "/r");
}

// The verdicts spamassassin gives `messages` (CR LF texts, each with a
// Message-Id of its own), read as one mbox, by Message-Id.
// `env`: variables for spamassassin ("NAME=value ...").
std::map<std::string, SpamAssassinVerdict> MboxVerdicts(const OracleRules& sa, const std::string& mbox,
                                                        const std::vector<std::string>& messages,
                                                        const std::string& env = "") {
  std::string text;
  for (const std::string& m : messages) {
    std::string lf = m;
    for (size_t at = lf.find("\r\n"); at != std::string::npos; at = lf.find("\r\n", at)) lf.erase(at, 1);
    text += "From sender@example.test Tue Dec 15 12:00:00 2026\n" + lf + "\n";
  }
  base::WriteFileForTest(mbox, text);
  std::map<std::string, SpamAssassinVerdict> by_id;
  for (const SpamAssassinVerdict& v : SpamAssassinVerdicts(base::CommandOutputForTest(
           env + (env.empty() ? "" : " ") + "spamassassin -L --mbox -C " + sa.dir + " --siteconfigpath=" + sa.site +
           " -p " + sa.prefs + " < " + mbox + " 2>/dev/null"))) {
    by_id[v.message_id] = v;
  }
  return by_id;
}

// A message whose body holds `words`, with the Message-Id <`id`@example.net>.
std::string WordsMessage(const std::string& id, const std::string& words) {
  return "From: a@example.test\r\nTo: b@example.net\r\nSubject: words\r\nMessage-Id: <" + id +
         "@example.net>\r\n\r\n" + words + "\r\n";
}

// Uri rules against spamassassin, which tests each link on its own: two
// of Debian's rules whose pattern would match only across the line end
// between two links do not hit such a pair, and hit a link that matches
// alone.
TEST(RuleEnginePeerTest, UriRulesSeeEachLinkAsSpamAssassinDoes) {
  NeedSpamAssassin();
  if (HasFatalFailure() || IsSkipped()) return;
  std::string rules;
  for (const auto& [name, bytes] : base::FileTreeForTest(kDebianRules)) {
    if (name != "/20_uri_tests.cf") continue;
    std::istringstream lines(bytes);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("uri URI_NO_WWW_BIZ_CGI", 0) == 0 || line.rfind("uri URI_NO_WWW_INFO_CGI", 0) == 0) {
        rules += line + "\n";
      }
    }
  }
  ASSERT_NE(rules.find("URI_NO_WWW_BIZ_CGI"), std::string::npos) << "Debian's 20_uri_tests.cf defines it";
  ASSERT_NE(rules.find("URI_NO_WWW_INFO_CGI"), std::string::npos);
  rules += "uri URI_HOST_THEN_PATH /example\\.net.{0,16}\\/offer/s\n";
  const auto message = [](const std::string& id, const std::string& body) {
    return "From: a@example.test\r\nTo: b@example.net\r\nSubject: links\r\nMessage-Id: <" + id +
           "@example.net>\r\n\r\n" + body + "\r\n";
  };
  const std::vector<std::string> messages = {
      // Each pattern would match only from the first link into the second.
      message("u1", "see http://mail.example\r\nand http://shop.biz/abcdefghijklmnopq?x=1\r\n"),
      message("u2", "see http://mail.example\r\nand http://news.info/abcdefghijklmnopq?x=1\r\n"),
      message("u3", "see http://www.example.net\r\nand http://a.test/offer\r\n"),
      // Each link alone.
      message("u4", "see http://mail.longhostname.biz/cgi-bin/script.cgi?id=12345\r\n"),
      message("u5", "see http://mail.longhostname.info/cgi-bin/script.cgi?id=12345 and http://example.net/offer\r\n"),
  };
  base::TempDirForTest dir;
  base::PutFileForTest(dir.path() + "/ours/50_test.cf", rules);
  const OracleRules sa(dir.path(), rules);
  ExpectSameVerdicts(messages, LoadRuleFiles(dir.path() + "/ours", false), sa, dir.path() + "/u");
  // And the hits are the ones meant, not merely the same.
  const auto ours = LoadRuleFiles(dir.path() + "/ours", false);
  const std::vector<std::string> want = {"", "", "", "URI_NO_WWW_BIZ_CGI=1.00\r\n",
                                         "URI_NO_WWW_INFO_CGI=1.00\r\nURI_HOST_THEN_PATH=1.00\r\n"};
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(ScoreMessage(dir.path() + "/u" + std::to_string(i) + ".eml", {}, false, ours).hit_list, want[i]) << i;
  }
}

// Meta expressions against spamassassin: comparisons with && and ||, "!"
// before a comparison and before a parenthesis, arithmetic inside
// comparisons, over the sixteen arrangements of four sub-rules (read in
// any other order of the operators, each expression answers differently
// for some of them).
TEST(RuleEnginePeerTest, MetaExpressionsAsSpamAssassinReadsThem) {
  NeedSpamAssassin();
  if (HasFatalFailure() || IsSkipped()) return;
  const char* const metas[] = {
      "PA + PB > 1 && PC",                       // a comparison, then &&
      "PD || PA + PB >= 2",                      // || before a comparison
      "PA > 0 || PB && PC",                      // && binds tighter than ||
      "!PA > 0 && PB",                           // "!" before a comparison: (!PA) > 0
      "!(PA + PB > 1) || PD",                    // "!" before a parenthesis
      "!(PA || PB) && PC == 1",                  // and == binds tighter than &&
      "(PA + PB + PC) * 2 / 3 > 1 && !PD",       // "/" does not truncate: 4 / 3 > 1
      "PA + PB * 2 > 2 || PC - PD < 0",          // "*" before "+", a negative difference
      "PA == PB && PC != PD",                    // equality with &&
      "PA + PB + PC + PD > 2 == PA",             // a comparison compared
      "(PA || PB) + (PC && PD) > 1",             // the values of || and &&
  };
  std::string rules =
      "body PA /\\bwa\\b/\nscore PA 0.1\nbody PB /\\bwb\\b/\nscore PB 0.2\n"
      "body PC /\\bwc\\b/\nscore PC 0.4\nbody PD /\\bwd\\b/\nscore PD 0.8\n";
  for (size_t i = 0; i < std::size(metas); ++i) {
    const std::string name = "M" + std::to_string(i);
    rules += "meta " + name + " " + metas[i] + "\nscore " + name + " " + std::to_string(i + 1) + "\n";
  }
  base::TempDirForTest dir;
  base::PutFileForTest(dir.path() + "/ours/50_test.cf", rules);
  const auto ours = LoadRuleFiles(dir.path() + "/ours", false);
  const OracleRules sa(dir.path(), rules);
  std::vector<std::string> messages;
  for (int hits = 0; hits < 16; ++hits) {
    std::string words = "none";
    for (int r = 0; r < 4; ++r) {
      if (hits >> r & 1) words += std::string(" w") + static_cast<char>('a' + r);
    }
    messages.push_back(WordsMessage("meta" + std::to_string(hits), words));
  }
  const auto theirs = MboxVerdicts(sa, dir.path() + "/all.mbox", messages);
  ASSERT_EQ(theirs.size(), messages.size()) << "spamassassin scored every message";
  for (size_t m = 0; m < messages.size(); ++m) {
    const std::string file = dir.path() + "/m" + std::to_string(m) + ".eml";
    base::WriteFileForTest(file, messages[m]);
    const ScoreOutcome o = ScoreMessage(file, {}, false, ours);
    const auto it = theirs.find("<meta" + std::to_string(m) + "@example.net>");
    ASSERT_NE(it, theirs.end());
    EXPECT_EQ(HitNames(o.hit_list), it->second.hits) << "sub-rules hit (bits PA..PD): " << m;
    EXPECT_NEAR(o.total, it->second.score, 0.051) << m;
  }
}

// `expression` with `prefix` before each rule name (numbers and operators
// as they are); the names, in order, into `names` when given.
std::string PrefixRuleNames(const std::string& expression, const std::string& prefix,
                            std::vector<std::string>* names = nullptr) {
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string out;
  for (size_t i = 0; i < expression.size();) {
    const auto c = static_cast<unsigned char>(expression[i]);
    size_t j = i + 1;
    if (std::isalpha(c) || c == '_' || std::isdigit(c)) {
      while (j < expression.size() && (word(expression[j]) || (std::isdigit(c) && expression[j] == '.'))) ++j;
      if (!std::isdigit(c)) {
        out += prefix;
        if (names != nullptr) names->push_back(expression.substr(i, j - i));
      }
    }
    out += expression.substr(i, j - i);
    i = j;
  }
  return out;
}

// The meta rules of Debian's files as the two engines read them: each
// name's expression (its last definition), and where each rule name is
// first defined (by any rule keyword), in the order the files are read.
struct DebianMetas {
  std::map<std::string, std::string> expression;  // meta rule: expression
  std::map<std::string, size_t> position;         // rule: first definition
};

const DebianMetas& DebiansMetas() {
  static const DebianMetas metas = [] {
    DebianMetas d;
    static const std::set<std::string> kRuleKeywords = {"full",     "body",     "rawbody",   "uri",   "header",
                                                        "uridnsbl", "urirhsbl", "urirhssub", "meta"};
    for (const auto& [name, bytes] : base::FileTreeForTest(kDebianRules)) {
      // The files the rule folder's masks take, in their order: "1*.cf"
      // to "9*.cf" of the folder itself.
      if (!name.ends_with(".cf") || name.find('/', 1) != std::string::npos || name[1] < '1' || name[1] > '9') continue;
      std::istringstream lines(bytes);
      for (std::string line; std::getline(lines, line);) {
        std::replace(line.begin(), line.end(), '\t', ' ');
        line = StripRuleComment(line);
        std::istringstream words(line);
        std::string keyword, rule;
        words >> keyword >> rule;
        if (kRuleKeywords.count(keyword) == 0 || rule.empty()) continue;
        d.position.emplace(rule, d.position.size());
        if (keyword != "meta") {
          d.expression.erase(rule);
          continue;
        }
        std::string expression;
        std::getline(words, expression);
        d.expression[rule] = expression;
      }
    }
    return d;
  }();
  return metas;
}

constexpr int kDebianMetaMessages = 60;

// Debian's meta rules `metas` (by name, written in the order given) in one
// rule file, each renamed with a leading "X" and scored 1; their operands
// that are none of them become body rules of a word each (renamed too:
// sub-rules "__" are reported like the others). Sixty messages hold the
// words in many densities, so that sums pass and miss their thresholds.
// Each message hits the same rules here and for spamassassin, and each
// rule of `checked` is named where it differs. Returns, per rule of
// `checked`, on how many messages it hit (for us, for spamassassin).
std::map<std::string, std::pair<int, int>> ExpectDebianMetasAsSpamAssassin(const std::vector<std::string>& metas,
                                                                           const std::set<std::string>& checked) {
  const DebianMetas& debian = DebiansMetas();
  const std::set<std::string> written(metas.begin(), metas.end());
  std::map<std::string, int> word_of;
  std::string word_rules, meta_rules;
  for (const std::string& name : metas) {
    std::vector<std::string> operands;
    const std::string renamed = PrefixRuleNames(debian.expression.at(name), "X", &operands);
    for (const std::string& id : operands) {
      if (written.count(id) != 0 || word_of.count(id) != 0) continue;
      const int w = static_cast<int>(word_of.size());
      word_of[id] = w;
      word_rules += "body X" + id + " /\\bw" + std::to_string(w) + "\\b/\nscore X" + id + " 1\n";
    }
    meta_rules += "meta X" + name + " " + renamed + "\nscore X" + name + " 1\n";
  }
  const std::string rules = word_rules + meta_rules;
  std::map<std::string, std::pair<int, int>> hits;  // meta: (messages it hit for us, for spamassassin)
  base::TempDirForTest dir;
  base::PutFileForTest(dir.path() + "/ours/50_test.cf", rules);
  const auto ours = LoadRuleFiles(dir.path() + "/ours", false);
  EXPECT_EQ(ours->rules.size(), word_of.size() + metas.size()) << "every rule of the file loads";
  for (const std::string& name : metas) {
    const int at = ours->Find("X" + name);
    const Rule* r = at >= 0 ? &ours->rules[static_cast<size_t>(at)] : nullptr;
    EXPECT_TRUE(r != nullptr && r->meta && r->meta->parsed()) << name << ": " << debian.expression.at(name);
  }
  const OracleRules sa(dir.path(), rules);
  const double densities[] = {0.0, 0.02, 0.05, 0.1, 0.2, 0.35, 0.5, 0.65, 0.8, 0.9, 0.97, 1.0};
  std::mt19937 rng(67);
  std::vector<std::string> messages;
  for (int m = 0; m < kDebianMetaMessages; ++m) {
    const double p = densities[static_cast<size_t>(m) % std::size(densities)];
    std::string words = "none";
    for (size_t w = 0; w < word_of.size(); ++w) {
      if (std::uniform_real_distribution<double>(0, 1)(rng) < p) words += (w % 16 == 15 ? "\r\nw" : " w") + std::to_string(w);
    }
    messages.push_back(WordsMessage("debian" + std::to_string(m), words));
  }
  const auto theirs = MboxVerdicts(sa, dir.path() + "/all.mbox", messages);
  EXPECT_EQ(theirs.size(), messages.size()) << "spamassassin scored every message";
  for (int m = 0; m < kDebianMetaMessages; ++m) {
    const std::string file = dir.path() + "/d" + std::to_string(m) + ".eml";
    base::WriteFileForTest(file, messages[static_cast<size_t>(m)]);
    const std::set<std::string> mine = HitNames(ScoreMessage(file, {}, false, ours).hit_list);
    const auto it = theirs.find("<debian" + std::to_string(m) + "@example.net>");
    if (it == theirs.end()) continue;
    for (const std::string& name : checked) {
      const bool a = mine.count("X" + name) != 0, b = it->second.hits.count("X" + name) != 0;
      hits[name].first += a;
      hits[name].second += b;
      EXPECT_EQ(a, b) << "message " << m << ": got " << a << ", spamassassin " << b << " for " << name << ": "
                      << debian.expression.at(name);
    }
    EXPECT_EQ(mine, it->second.hits) << "message " << m;
  }
  return hits;
}

// Every meta rule of Debian's files whose expression mixes a comparison
// with && or ||, as it stands there, each written after the meta rules it
// names (ExpectDebianMetasAsSpamAssassin). Each meta rule hits where
// spamassassin's does.
TEST(RuleEnginePeerTest, DebiansMetasWithComparisonsAsSpamAssassinReadsThem) {
  NeedSpamAssassin();
  if (HasFatalFailure() || IsSkipped()) return;
  std::set<std::string> chosen;
  for (const auto& [name, e] : DebiansMetas().expression) {
    const bool compares = e.find_first_of("<>") != std::string::npos || e.find("==") != std::string::npos ||
                          e.find("!=") != std::string::npos;
    if (compares && (e.find("&&") != std::string::npos || e.find("||") != std::string::npos)) chosen.insert(name);
  }
  ASSERT_GE(chosen.size(), 25u) << "Debian's files hold about thirty such meta rules";
  std::vector<std::string> order;
  std::set<std::string> written;
  std::function<void(const std::string&)> write_meta = [&](const std::string& name) {
    if (!written.insert(name).second) return;
    std::vector<std::string> operands;
    (void)PrefixRuleNames(DebiansMetas().expression.at(name), "", &operands);
    for (const std::string& id : operands) {
      if (chosen.count(id) != 0) write_meta(id);
    }
    order.push_back(name);
  };
  for (const std::string& name : chosen) write_meta(name);
  const auto hits = ExpectDebianMetasAsSpamAssassin(order, chosen);
  // Most of the rules both hit and miss somewhere: the messages tell the
  // readings apart.
  int both_ways = 0;
  for (const auto& [name, n] : hits) both_ways += n.second > 0 && n.second < kDebianMetaMessages;
  EXPECT_GE(both_ways * 3, static_cast<int>(chosen.size()) * 2)
      << both_ways << " of " << chosen.size() << " rules hit on some messages and miss on others";
}

// Every meta rule of Debian's files that names a meta rule defined after
// it (in the order both engines read the files: some 340 of 960), with
// every meta rule those name in turn, written in Debian's own order:
// spamassassin runs each after the meta rules it names, and each hits
// here where it hits there.
TEST(RuleEnginePeerTest, DebiansMetasNamingLaterOnesHitAsInSpamAssassin) {
  NeedSpamAssassin();
  if (HasFatalFailure() || IsSkipped()) return;
  const DebianMetas& debian = DebiansMetas();
  std::set<std::string> naming_later;
  for (const auto& [name, e] : debian.expression) {
    std::vector<std::string> operands;
    (void)PrefixRuleNames(e, "", &operands);
    for (const std::string& id : operands) {
      if (debian.expression.count(id) != 0 && debian.position.at(id) > debian.position.at(name)) {
        naming_later.insert(name);
      }
    }
  }
  EXPECT_GE(naming_later.size(), 300u) << "of " << debian.expression.size() << " meta rules";
  // The meta rules they name, and those these name, in Debian's order.
  std::set<std::string> needed;
  std::vector<std::string> open(naming_later.begin(), naming_later.end());
  while (!open.empty()) {
    const std::string name = open.back();
    open.pop_back();
    if (!needed.insert(name).second) continue;
    std::vector<std::string> operands;
    (void)PrefixRuleNames(debian.expression.at(name), "", &operands);
    for (const std::string& id : operands) {
      if (debian.expression.count(id) != 0) open.push_back(id);
    }
  }
  std::vector<std::string> order(needed.begin(), needed.end());
  std::sort(order.begin(), order.end(),
            [&](const std::string& a, const std::string& b) { return debian.position.at(a) < debian.position.at(b); });
  const auto hits = ExpectDebianMetasAsSpamAssassin(order, naming_later);
  int hit_somewhere = 0;
  for (const auto& [name, n] : hits) hit_somewhere += n.second > 0;
  EXPECT_GE(hit_somewhere * 2, static_cast<int>(naming_later.size()))
      << hit_somewhere << " of " << naming_later.size() << " rules hit on some message for spamassassin";
}

// The rules spamassassin names when it loads `sa` as meta rules it cannot
// order ("excluding meta test NAME, unsolved meta dependencies: ...").
std::set<std::string> SpamAssassinUnsolvedMetas(const OracleRules& sa) {
  std::set<std::string> names;
  std::istringstream lines(base::CommandOutputForTest("spamassassin --lint -C " + sa.dir + " --siteconfigpath=" +
                                                      sa.site + " -p " + sa.prefs + " 2>&1"));
  const std::string marker = "excluding meta test ";
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(marker);
    if (at == std::string::npos || line.find("unsolved meta dependencies") == std::string::npos) continue;
    const size_t start = at + marker.size();
    names.insert(line.substr(start, line.find(',', start) - start));
  }
  return names;
}

// The rule names of `names` that the lines of `log` name as words.
std::set<std::string> NamedInLog(const std::vector<std::string>& log, const std::set<std::string>& names) {
  std::set<std::string> found;
  for (const std::string& line : log) {
    std::vector<std::string> words;
    (void)PrefixRuleNames(line, "", &words);
    for (const std::string& w : words) {
      if (names.count(w) != 0) found.insert(w);
    }
  }
  return found;
}

// Meta rules in the order their names need, against spamassassin on the
// same two rule files: a meta rule naming one defined after it, one naming
// a meta rule of a later file, a chain of three defined in reverse, cycles
// (two that name each other, one that names itself: the names of the
// cycle read 0, the rest of the expression counts), and a meta rule's
// value in a comparison inside another. spamassassin runs the rules of a
// cycle in the order of its hashes: it runs here under three hash seeds,
// and each case's messages are ones whose verdicts no such order changes.
// When loading, the rules it names as unsolved are the rules our log
// names.
TEST(RuleEnginePeerTest, MetaRulesRunInTheOrderTheirNamesNeedAsInSpamAssassin) {
  NeedSpamAssassin();
  if (HasFatalFailure() || IsSkipped()) return;
  const struct Case {
    const char* what;
    const char* first;   // lines of 50_first.cf
    const char* second;  // lines of 60_second.cf
    std::vector<std::string> words;        // the bodies of its messages
    std::vector<std::string> must_hit;     // rules spamassassin hits on some of them
  } cases[] = {
      {"a meta rule naming one defined after it",
       "meta FWD __LATER\nmeta __LATER __CHEAP\nbody __CHEAP /cheap/i\n", "",
       {"very cheap stuff", "dear stuff"}, {"FWD"}},
      {"a meta rule naming one of a later file",
       "meta XF_USES XF_LATER && __XF_W\nbody __XF_W /\\bxfw\\b/\n", "meta XF_LATER __XF_V\nbody __XF_V /\\bxfv\\b/\n",
       {"xfw xfv", "xfw", "xfv"}, {"XF_USES", "XF_LATER"}},
      {"a chain of three defined in reverse",
       "meta CH_3 CH_2 && __CH_C\nmeta CH_2 CH_1 || __CH_B\nmeta CH_1 __CH_A\n"
       "body __CH_A /\\bcha\\b/\nbody __CH_B /\\bchb\\b/\nbody __CH_C /\\bchc\\b/\n",
       "", {"cha chc", "chb chc", "cha", "chc"}, {"CH_3", "CH_2", "CH_1"}},
      {"two meta rules naming each other",
       "meta CY_AND_A CY_AND_B && __CY_A\nmeta CY_AND_B CY_AND_A && __CY_B\n"
       "meta CY_OR_A CY_OR_B || __CY_A\nmeta CY_OR_B CY_OR_A || __CY_B\n"
       "body __CY_A /\\bcya\\b/\nbody __CY_B /\\bcyb\\b/\n",
       "", {"cya cyb", "neither"}, {"CY_OR_A", "CY_OR_B"}},
      {"a meta rule naming itself",
       "meta SELF_OR SELF_OR || __SELF_W\nmeta SELF_NOT !SELF_NOT && __SELF_W\nbody __SELF_W /\\bselfw\\b/\n", "",
       {"selfw", "other"}, {"SELF_OR", "SELF_NOT"}},
      {"a meta rule's value compared in another",
       "meta N_ALL __N_SUM > 2\nmeta N_TWO __N_SUM == 2\nmeta __N_SUM (__N_A + __N_B + __N_C)\n"
       "meta N_ALL_AFTER __N_SUM >= 3\nmeta __N_HALF __N_A / 2\nmeta N_HALF __N_HALF == 0.5\n"
       "meta __N_NEG __N_A - 3\nmeta N_NEG __N_NEG == 1\n"
       "body __N_A /\\bna\\b/\nbody __N_B /\\bnb\\b/\nbody __N_C /\\bnc\\b/\n",
       "", {"na nb nc", "na nb", "na", "nothing"}, {"N_ALL", "N_ALL_AFTER", "N_TWO", "N_HALF", "N_NEG"}},
  };
  std::string first, second;
  std::vector<std::string> messages;
  std::vector<size_t> case_of;        // the case of each message
  std::vector<std::string> words_of;  // and its body
  for (size_t c = 0; c < std::size(cases); ++c) {
    first += cases[c].first;
    second += cases[c].second;
    for (const std::string& w : cases[c].words) {
      messages.push_back(WordsMessage("order" + std::to_string(messages.size()), w));
      case_of.push_back(c);
      words_of.push_back(w);
    }
  }
  base::TempDirForTest dir;
  base::PutFileForTest(dir.path() + "/ours/50_first.cf", first);
  base::PutFileForTest(dir.path() + "/ours/60_second.cf", second);
  std::vector<std::string> log;
  const store::LogSink previous = store::SetLogSink([&](const store::LogLine& l) { log.push_back(l.text); });
  const auto ours = LoadRuleFiles(dir.path() + "/ours", false);
  store::SetLogSink(previous);
  const OracleRules sa(dir.path(), first);
  base::PutFileForTest(sa.dir + "/60_second.cf", second);

  std::set<std::string> all_names;
  for (const Rule& r : ours->rules) all_names.insert(r.name);
  const std::set<std::string> unsolved = SpamAssassinUnsolvedMetas(sa);
  EXPECT_EQ(unsolved, (std::set<std::string>{"CY_AND_A", "CY_AND_B", "CY_OR_A", "CY_OR_B", "SELF_OR", "SELF_NOT"}))
      << "spamassassin names the rules of the cycles when loading";
  EXPECT_EQ(NamedInLog(log, all_names), unsolved) << "our log names the same rules when loading";
  EXPECT_EQ(log.size(), 4u) << "one line a cycle";

  std::vector<std::string> files;
  for (size_t m = 0; m < messages.size(); ++m) {
    files.push_back(dir.path() + "/o" + std::to_string(m) + ".eml");
    base::WriteFileForTest(files.back(), messages[m]);
  }
  std::map<size_t, std::set<std::string>> hit_by_sa;  // case: rules spamassassin hit on any of its messages
  for (const char* seed : {"1", "7", "31337"}) {
    SCOPED_TRACE(std::string("PERL_HASH_SEED=") + seed);
    const auto theirs = MboxVerdicts(sa, dir.path() + "/order.mbox", messages, std::string("PERL_HASH_SEED=") + seed);
    ASSERT_EQ(theirs.size(), messages.size()) << "spamassassin scored every message";
    for (size_t m = 0; m < messages.size(); ++m) {
      const auto it = theirs.find("<order" + std::to_string(m) + "@example.net>");
      ASSERT_NE(it, theirs.end());
      const ScoreOutcome o = ScoreMessage(files[m], {}, false, ours);
      EXPECT_EQ(HitNames(o.hit_list), it->second.hits)
          << cases[case_of[m]].what << ", message \"" << words_of[m] << "\"";
      hit_by_sa[case_of[m]].insert(it->second.hits.begin(), it->second.hits.end());
    }
  }
  for (size_t c = 0; c < std::size(cases); ++c) {
    for (const std::string& name : cases[c].must_hit) {
      EXPECT_EQ(hit_by_sa[c].count(name), 1u) << cases[c].what << ": spamassassin hits " << name << " somewhere";
    }
  }
}

// Thirty messages of 2 KB to 50 KB, generated, scored with the pattern
// rules of Debian's files (all of them, sub-rules included, in one file
// both engines read) over the whole text: every rule spamassassin hits
// hits here, and no search of ours ends on a limit. One spamassassin run
// over an mbox of all thirty.
TEST(RuleEnginePeerTest, DebiansPatternRulesHitWhereSpamAssassinHits) {
  NeedSpamAssassin();
  if (HasFatalFailure() || IsSkipped()) return;
  constexpr int kMessages = 30;
  base::TempDirForTest dir;
  (void)base::CommandOutputForTest(std::string(MAILSUITE_PYTHON) + " " MAILSUITE_RULE_CORPUS " " + dir.path() + " " +
                                   std::to_string(kMessages) + " " + kDebianRules);
  const std::string patterns = base::ReadFileForTest(dir.path() + "/rules/50_patterns.cf");
  ASSERT_GT(patterns.size(), 10'000u) << "the pattern rules of Debian's files were written";
  const auto rules = LoadRuleFiles(dir.path() + "/rules", false);
  const size_t defined = static_cast<size_t>(std::count(patterns.begin(), patterns.end(), '\n')) / 2;
  EXPECT_EQ(rules->rules.size(), defined) << "no rule of the file is dropped";
  const OracleRules sa(dir.path(), patterns);
  const auto verdicts = SpamAssassinVerdicts(
      base::CommandOutputForTest("spamassassin -L --mbox -C " + sa.dir + " --siteconfigpath=" + sa.site + " -p " +
                                 sa.prefs + " < " + dir.path() + "/all.mbox 2>/dev/null"));
  // spamassassin prints an mbox in an order of its own: its verdicts are
  // found by Message-Id.
  std::map<std::string, std::set<std::string>> sa_hits;
  for (const SpamAssassinVerdict& v : verdicts) sa_hits[v.message_id] = v.hits;
  ASSERT_EQ(sa_hits.size(), static_cast<size_t>(kMessages)) << "spamassassin scored every message";
  size_t compared = 0;
  for (int i = 0; i < kMessages; ++i) {
    const std::string name = (i < 10 ? "m0" : "m") + std::to_string(i) + ".eml";
    SCOPED_TRACE(name);
    const std::string id = "<corpus" + std::to_string(i) + "@example.net>";
    ASSERT_EQ(sa_hits.count(id), 1u) << id;
    ScoringFacts whole;  // text limit 0: the whole text, as spamassassin reads it here
    const ScoreOutcome ours = ScoreMessage(dir.path() + "/" + name, whole, false, rules);
    ASSERT_TRUE(ours.read);
    EXPECT_EQ(ours.searches_on_limit, 0) << "a search ended on a limit";
    EXPECT_FALSE(ours.out_of_time);
    const std::set<std::string> our_hits = HitNames(ours.hit_list);
    std::vector<std::string> missing;
    for (const std::string& hit : sa_hits[id]) {
      if (our_hits.count(hit) == 0) missing.push_back(hit);
    }
    compared += sa_hits[id].size();
    std::string names;
    for (const std::string& m : missing) names += " " + m;
    EXPECT_TRUE(missing.empty()) << "got no hit for " << missing.size() << " rules spamassassin hits:" << names;
  }
  EXPECT_GT(compared, 300u) << "the corpus makes spamassassin hit many rules";
}

// The benchmarks' corpus (bench/data) unpacked into `dir`: a spread of
// its messages of every shape, `per_class` of each size class up to
// `largest` bytes.
std::vector<std::string> BenchCorpusFiles(const std::string& dir, size_t largest, size_t per_class) {
  const std::string data = MAILSUITE_SOURCE_DIR "/bench/data";
  if (base::CommandOutputForTest("tar -xJf " + data + "/corpus.tar.xz -C " + dir + " && echo unpacked") != "unpacked\n") {
    return {};
  }
  std::map<size_t, std::vector<std::string>> by_class;
  std::istringstream lines(base::ReadFileForTest(data + "/corpus.tsv"));
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, bytes, size_class;
    if (!std::getline(fields, name, '\t') || !std::getline(fields, bytes, '\t') ||
        !std::getline(fields, size_class, '\t')) {
      continue;
    }
    const size_t cls = std::stoul(size_class);
    if (cls <= largest) by_class[cls].push_back(dir + "/corpus/" + name);
  }
  std::vector<std::string> out;
  for (const auto& [cls, names] : by_class) {
    // Evenly apart: the corpus cycles through its shapes and wordings.
    const size_t n = std::min(per_class, names.size());
    for (size_t i = 0; i < n; ++i) out.push_back(names[i * names.size() / n]);
  }
  return out;
}

// Debian's rules with the matcher and with every pattern searched, over
// the test messages, thirty generated ones and a spread of the
// benchmarks' corpus (2 KB to 256 KB), whole text: every rule's result is
// the same. Most pattern rules are searched only when a scan names them
// (when the build has Vectorscan).
TEST(RuleEnginePeerTest, MatcherHitsWhatSearchingEveryPatternHits) {
  NeedSpamAssassin();
  if (HasFatalFailure() || IsSkipped()) return;
  base::TempDirForTest dir;
  (void)base::CommandOutputForTest(std::string(MAILSUITE_PYTHON) + " " MAILSUITE_RULE_CORPUS " " + dir.path() + " 30 " +
                                   kDebianRules);
  const auto rules = LoadRuleFiles(kDebianRules, false);
  ASSERT_TRUE(rules->matcher);
  if (rules->matcher->active()) {
    EXPECT_GT(rules->matcher->prefiltered(), 1000u) << "most pattern rules are searched only when named";
  }
  auto plain = std::make_shared<RuleSet>(*rules);
  plain->matcher = nullptr;
  std::vector<std::string> files;
  for (int i = 0; i < 30; ++i) {
    files.push_back(dir.path() + (i < 10 ? "/m0" : "/m") + std::to_string(i) + ".eml");
  }
  for (const auto& [name, bytes] : base::FileTreeForTest(MAILSUITE_SOURCE_DIR "/tests/messages")) {
    const std::string copy = dir.path() + "/t_" + name.substr(1);
    base::WriteFileForTest(copy, bytes);
    files.push_back(copy);
  }
  const std::vector<std::string> corpus = BenchCorpusFiles(dir.path(), 256u << 10, 8);
  ASSERT_GE(corpus.size(), 40u) << "bench/data/corpus.tar.xz unpacks (xz-utils)";
  files.insert(files.end(), corpus.begin(), corpus.end());
  size_t hits = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    // Scoring may take forged X-Spam- fields out of the file: both sides
    // score the same bytes.
    const std::string bytes = base::ReadFileForTest(file);
    const ScoreOutcome with = ScoreMessage(file, {}, false, rules);
    base::WriteFileForTest(file, bytes);
    const ScoreOutcome without = ScoreMessage(file, {}, false, plain);
    ASSERT_EQ(with.results.size(), without.results.size());
    EXPECT_FALSE(with.out_of_time || without.out_of_time);
    for (size_t r = 0; r < with.results.size(); ++r) {
      EXPECT_EQ(with.results[r], without.results[r]) << rules->rules[r].name << " (1: hit)";
      hits += without.results[r];
    }
    EXPECT_EQ(with.hit_list, without.hit_list);
  }
  EXPECT_GT(hits, 500u) << "the messages make many rules hit";
}

// Copies Debian's rule files into `folder`; false when there are none.
bool CopyDebianRules(const std::string& folder) {
  size_t files = 0;
  for (const auto& [name, bytes] : base::FileTreeForTest(kDebianRules)) {
    if (name.find('/', 1) != std::string::npos || !name.ends_with(".cf")) continue;
    base::PutFileForTest(folder + name, bytes);
    ++files;
  }
  return files > 10;
}

// The anti-spam check with the default settings (no "spam.dat") and
// Debian's rule files in the spam folder's rules/, no "spam.db": a plain
// message from a person, its Date four hours ahead and no Received line,
// scores as spamassassin scores it with the same files and no Bayes
// database (-0.0), and is no spam. Before, Bayes counted from the switch
// alone: BAYES_50 hit with the empty database's 0.5 and the score set with
// Bayes gave 5.99.
class DefaultCheckPeerTest : public SpamCheckFixture {};

TEST_F(DefaultCheckPeerTest, APlainMessageScoresAsSpamAssassinWithoutAWordDatabase) {
  NeedSpamAssassin();
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_TRUE(CopyDebianRules(root() + "/spam/rules"));
  ASSERT_FALSE(base::ExistsForTest(root() + "/spam/spam.db"));
  const SpamSettings& s = CurrentSpamSettings()->settings;
  ASSERT_TRUE(s.spam_bayesian && s.spam_assassin_enabled) << "the defaults: Bayes and the rule engine on";
  char date[64];
  const time_t ahead = ::time(nullptr) + 4 * 3600;
  struct tm utc {};
  ::gmtime_r(&ahead, &utc);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  const std::string text = std::string("From: Hal <hal@example.net>\r\nTo: ann@example.com\r\nSubject: lunch\r\n") +
                           "Date: " + date + "\r\nMessage-Id: <plain.1@example.net>\r\n\r\nSee you at noon.\r\n";

  // spamassassin with the same files, no Bayes database of its own.
  const std::string sa = root() + "/sa";
  ASSERT_TRUE(CopyDebianRules(sa + "/rules"));
  base::PutFileForTest(sa + "/rules/99_oracle.cf", "clear_headers\nadd_header all Tests _TESTS(,)_\n"
                                                   "add_header all Score _SCORE_\nreport_safe 0\n"
                                                   "bayes_path " + sa + "/bayes/bayes\n");
  base::PutFileForTest(sa + "/site/v320.pre", "loadplugin Mail::SpamAssassin::Plugin::Check\n");
  base::PutFileForTest(sa + "/prefs", "");
  base::PutFileForTest(sa + "/m.eml", text);
  const auto [sa_hits, sa_score] =
      SpamAssassinVerdictOf(sa + "/rules", sa + "/site", sa + "/prefs", sa + "/m.eml");
  ASSERT_GT(sa_score, -5) << "spamassassin answered";

  delivery::Connection conn = Message("<hal@example.net>", text, "plain.eml");
  delivery::SetRecipients(conn, "<ann@example.com>");
  delivery::ContentFilterRecord rec;
  AntiSpamCheck(conn, rec);
  EXPECT_NEAR(conn.spam.score / 100.0, sa_score, 0.051)
      << "spamassassin hit:" << [&] {
           std::string names;
           for (const std::string& n : sa_hits) names += " " + n;
           return names;
         }();
  EXPECT_FALSE(conn.spam.is_spam);
}

// A cache of Debian's compiled rules that is damaged (a byte changed, cut
// short, another file's bytes) is never trusted: the next load compiles
// the rules again and writes the cache anew, and the rules score the
// corpus as the same rules built without any cache; the load after that
// reads the new cache, with the same results.
TEST(RuleEnginePeerTest, ADamagedCacheOfDebiansRulesIsCompiledAgainAndScoresAsWithoutOne) {
  NeedSpamAssassin();
  if (HasFatalFailure() || IsSkipped()) return;
  base::TempDirForTest dir;
  const std::string folder = dir.path() + "/rules";
  ASSERT_TRUE(CopyDebianRules(folder));
  RuleSetBuilder builder;
  for (const RuleFileText& f : ReadRuleFolder(folder, false)) builder.AddFileText(f.text);
  const std::shared_ptr<const RuleSet> uncached = builder.Finish();
  const std::string cache = folder + "/" + std::string(kRuleCacheName);
  RuleCacheOutcome how{};
  (void)LoadRuleFiles(folder, false, &how);
  if (how == RuleCacheOutcome::kCompiled) GTEST_SKIP() << "no Hyperscan here: nothing is cached";
  ASSERT_EQ(how, RuleCacheOutcome::kWritten);
  const std::string whole = base::ReadFileForTest(cache);
  struct Damage {
    const char* name;
    std::function<std::string(const std::string&)> make;
  };
  const Damage damages[] = {
      {"a byte in the middle changed", [](std::string b) { b[b.size() / 2] ^= 0x20; return b; }},
      {"cut short", [](const std::string& b) { return b.substr(0, b.size() - 4096); }},
      {"a rule file's bytes", [&](const std::string&) { return base::ReadFileForTest(folder + "/10_default_prefs.cf"); }},
  };
  std::vector<std::string> files;
  for (size_t i = 0; i < Corpus().size(); ++i) {
    files.push_back(dir.path() + "/m" + std::to_string(i) + ".eml");
  }
  const auto same_scores = [&](const std::shared_ptr<const RuleSet>& rules) {
    for (size_t i = 0; i < files.size(); ++i) {
      base::WriteFileForTest(files[i], Corpus()[i]);
      const ScoreOutcome with = ScoreMessage(files[i], {}, false, rules);
      base::WriteFileForTest(files[i], Corpus()[i]);
      const ScoreOutcome without = ScoreMessage(files[i], {}, false, uncached);
      EXPECT_EQ(with.hit_list, without.hit_list) << "message " << i;
      EXPECT_EQ(with.total, without.total) << "message " << i;
    }
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    base::WriteFileForTest(cache, d.make(whole));
    std::shared_ptr<const RuleSet> rules = LoadRuleFiles(folder, false, &how);
    EXPECT_EQ(how, RuleCacheOutcome::kWritten) << "compiled again and written";
    EXPECT_EQ(rules->matcher->prefiltered(), uncached->matcher->prefiltered());
    same_scores(rules);
    rules = LoadRuleFiles(folder, false, &how);
    EXPECT_EQ(how, RuleCacheOutcome::kRead) << "the new cache serves";
    same_scores(rules);
  }
}

}  // namespace
}  // namespace antispam
