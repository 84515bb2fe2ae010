// The rule engine beside Debian's spamassassin:
// - Debian's own rule files (/usr/share/spamassassin) load, and the rules
//   kept are those an independent Python reading of the same files
//   (rule_files_check.py) predicts, less the patterns PCRE2 refuses;
// - on a small corpus (plain, multipart/alternative with HTML, Base64,
//   quoted-printable, an encoded Subject, HTML only, ham) and one file of
//   simple pattern, exists and meta rules, the rules that hit and the total
//   equal what `spamassassin -L` reports with only that file (plus a line of
//   its own to print the tests and score as header fields).
// Under CI=true a missing spamassassin fails instead of skipping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "antispam/rule_scoring.h"
#include "antispam/rule_set.h"
#include "base/regex.h"
#include "base/test_support.h"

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
  EXPECT_LT(refused, predicted / 10) << "PCRE2 takes almost every pattern";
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

// The hits and score spamassassin reports: "NAME,NAME" and the score.
std::pair<std::set<std::string>, double> SpamAssassinVerdict(const std::string& rules_dir, const std::string& site,
                                                             const std::string& prefs, const std::string& file) {
  const std::string out = base::CommandOutputForTest("spamassassin -L -C " + rules_dir + " --siteconfigpath=" + site +
                                                     " -p " + prefs + " < " + file + " 2>/dev/null");
  std::set<std::string> hits;
  double score = -1;
  std::string unfolded;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n' && i + 1 < out.size() && (out[i + 1] == '\t' || out[i + 1] == ' ')) continue;
    unfolded += out[i];
  }
  std::istringstream lines(unfolded);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("X-Spam-Tests: ", 0) == 0) {
      std::string tests = line.substr(14);
      tests.erase(std::remove_if(tests.begin(), tests.end(), [](char c) { return c == ' ' || c == '\t'; }),
                  tests.end());
      std::istringstream names(tests);
      for (std::string n; std::getline(names, n, ',');) {
        if (!n.empty() && n != "none") hits.insert(n);
      }
    }
    if (line.rfind("X-Spam-Score: ", 0) == 0) score = std::stod(line.substr(14));
  }
  return {hits, score};
}

TEST(RuleEnginePeerTest, HitsAndTotalsEqualSpamAssassin) {
  NeedSpamAssassin();
  if (HasFatalFailure() || IsSkipped()) return;
  base::TempDirForTest dir;
  const std::string ours_dir = dir.path() + "/ours", sa_dir = dir.path() + "/sa", site = dir.path() + "/site";
  base::PutFileForTest(ours_dir + "/50_test.cf", kRules);
  base::PutFileForTest(sa_dir + "/50_test.cf", kRules);
  // Only for spamassassin: the hits and score as fields, and the top-level
  // domains it needs to see links at all.
  base::PutFileForTest(sa_dir + "/99_oracle.cf",
                       "clear_headers\nadd_header all Tests _TESTS(,)_\nadd_header all Score _SCORE_\nreport_safe 0\n");
  base::PutFileForTest(sa_dir + "/20_aux_tlds.cf",
                       base::ReadFileForTest(std::string(kDebianRules) + "/20_aux_tlds.cf"));
  base::PutFileForTest(site + "/v320.pre", "loadplugin Mail::SpamAssassin::Plugin::Check\n");
  base::PutFileForTest(dir.path() + "/prefs", "");
  const auto rules = LoadRuleFiles(ours_dir, false);
  int index = 0;
  for (const std::string& message : Corpus()) {
    SCOPED_TRACE("message " + std::to_string(index));
    const std::string file = dir.path() + "/m" + std::to_string(index++) + ".eml";
    base::WriteFileForTest(file, message);
    const auto [sa_hits, sa_score] = SpamAssassinVerdict(sa_dir, site, dir.path() + "/prefs", file);
    ASSERT_GE(sa_score, 0) << "spamassassin answered";
    const ScoreOutcome ours = ScoreMessage(file, {}, false, rules);
    std::set<std::string> our_hits;
    std::istringstream hl(ours.hit_list);
    for (std::string line; std::getline(hl, line);) our_hits.insert(line.substr(0, line.find('=')));
    EXPECT_EQ(our_hits, sa_hits);
    EXPECT_NEAR(ours.total, sa_score, 0.051);
  }
}

}  // namespace
}  // namespace antispam
