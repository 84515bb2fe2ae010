/*
 * Runs the whole spam check against small messages, word databases and rule files written to a
 * temporary folder, and compares score, reason bits, action and log line with exact values. Most
 * tests follow one path: set the switches and rules, build a connection around a message file, run
 * the check, then read the verdict from the connection. Scores are integers in hundredths of a
 * point, so 425 means 4.25. Engine state, numbered settings and spam settings are shared by
 * everything in the process, so a table's loop sets again whatever its earlier cases may have
 * changed. Later tests go through the delivery side, count file opens, and run many checks at
 * once.
 */
#include "antispam/spam_check.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "antispam/antispam_module.h"
#include "antispam/bayes/spam_index.h"
#include "antispam/html_checks.h"
#include "antispam/rules/rule_set.h"
#include "antispam/spam_check_for_test.h"
#include "antispam/spam_settings.h"
#include "base/files/file_unit.h"
#include "base/files/paths.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/content_checks.h"
#include "delivery/download/download_checks.h"
#include "delivery/download/download_delivery.h"
#include "delivery/mail_for_test.h"
#include "delivery/templates.h"
#include "store/accounts/account_record.h"
#include "store/config/locks.h"
#include "store/log/log.h"

namespace antispam {
namespace {

// Settings id 188: bit 0 per-domain and per-account switches, bits 2-3 the
// mode of the per-recipient test.
constexpr int32_t kOptions = 188;

// A word database whose spam words are "lottery", "winner", "claim" and
// "prize" and whose genuine words are "meeting", "agenda", "minutes" and
// "project", 500 messages each.
const char kSpamDb[] =
    "8\t500\t500\t2026/12/01\ttest\r\n"
    "agenda\t1\t500\t0\r\n"
    "claim\t1\t0\t500\r\n"
    "lottery\t1\t0\t500\r\n"
    "meeting\t1\t500\t0\r\n"
    "minutes\t1\t500\t0\r\n"
    "prize\t1\t0\t500\r\n"
    "project\t1\t500\t0\r\n"
    "winner\t1\t0\t500\r\n";

// Subject and body use only the four spam words of the database, so the Bayesian test is certain
// enough (0.99 or more) for the tests that need a hit. The words "lottery" and "prize" also serve
// as triggers for the pattern rules.
const char kSpamMessage[] =
    "From: a@b.c\r\nTo: ann@example.com\r\nSubject: lottery winner\r\n\r\nclaim prize lottery winner\r\n";
const char kGenuineMessage[] =
    "From: a@b.c\r\nTo: ann@example.com\r\nSubject: meeting agenda\r\n\r\nproject minutes meeting agenda\r\n";

// Starts with every scoring test switched off that could add points by itself, so a test sees only
// the points it asks for. The helpers change the shared settings and the rule file, wrap a text in
// a connection, and run the check while catching the log line it writes. They share the message
// counter and the captured log without any locking, so they belong on the test's own thread.
class SpamCheckTest : public SpamCheckFixture {
 protected:
  void SetUp() override {
    SpamCheckFixture::SetUp();
    ASSERT_TRUE(base::ForceDirectories(root() + "/spam/rules"));
    base::WriteFileForTest(root() + "/spam/spam.db", kSpamDb);
    // Byte 879 is the domain's own anti-spam switch. This domain has it on and the fixture's other
    // domain has it off, which gives the mode tests both sides to compare.
    AddDomain("spamon.org", 0, "", [](store::DomainRecord& r) { r[879] = std::byte{1}; });
    Settings([](SpamSettings& s) {
      s.spam_assassin_enabled = false;  // each test says what it scores
      s.spam_bayesian = false;
      s.charset_spam = false;
      s.missing_charset = false;
      s.spam_blank_mail = false;
    });
    delivery::SetSettingForTest(351, 1);  // log every check
  }
 public:
  // For the case tables' lambdas.
  using delivery::MailTest::root;
  // Edits a copy of the settings in force and installs the result, so changes add up within a
  // test: a later call that sets one field keeps what earlier calls set. A table that needs a
  // fresh start has to assign SpamSettings{} first.
  void Settings(const std::function<void(SpamSettings&)>& change) {
    SpamSettings s = CurrentSpamSettings()->settings;
    change(s);
    SetSpamSettingsForTest(s);
  }
  // The reset has to follow the write. Otherwise the engine could go on using rules it compiled
  // from the previous local.cf.
  void Rules(const std::string& local_cf) {
    base::WriteFileForTest(root() + "/spam/rules/local.cf", local_cf);
    TheRuleEngine().Reset();
  }
  // Each call writes a new file (m1.eml, m2.eml and so on), because a check may rewrite its
  // message, and a shared name would let one check's changes leak into the next.
  delivery::Connection Incoming(std::string_view text, const std::string& recipients = "<ann@example.com>") {
    delivery::Connection c = Message("<a@b.c>", text, "m" + std::to_string(++count_) + ".eml");
    delivery::SetRecipients(c, recipients);
    return c;
  }
  // The check's log line, or "" when it wrote none.
  std::string Check(delivery::Connection& c, delivery::ContentFilterRecord* out = nullptr) {
    // The log's length is compared before and after, so an old line is not mistaken for this
    // check's. A check that logs nothing gives "".
    const size_t before = log_.size();
    delivery::ContentFilterRecord rec;
    AntiSpamCheck(c, rec);
    if (out != nullptr) *out = rec;
    return log_.size() > before ? log_.back() : std::string();
  }
  int count_ = 0;
};

// Walks through the reasons for leaving a message unchecked, one per case, and reads the bit from
// the log line, the one place where it shows. Cases with bit 0 are the near misses of the same
// rules: they must run the full check and end with action NONE.
TEST_F(SpamCheckTest, BypassBitByBit) {
  struct Case {
    const char* name;
    std::function<void(delivery::Connection&, SpamCheckTest&)> setup;
    uint32_t bit;  // 0: checked
  };
  const auto engine_off = [](delivery::Connection& c, SpamCheckTest&) {
    SetEngineState({});
    // Two reasons hold here at once, engine off and genuine. The expected line carries the engine
    // bit alone, which shows that this test comes first and ends the search.
    c.spam.is_genuine = true;  // later bits never show while the engine is off
  };
  const Case cases[] = {
      {"engine off", engine_off, kBypassEngineOff},
      {"checked", [](delivery::Connection&, SpamCheckTest&) {}, 0},
      {"genuine", [](delivery::Connection& c, SpamCheckTest&) { c.spam.is_genuine = true; }, kBypassGenuine},
      {"trusted client", [](delivery::Connection& c, SpamCheckTest&) { c.trusted_ip = true; }, kBypassLocalClient},
      {"authenticated client", [](delivery::Connection& c, SpamCheckTest&) { c.authenticated = true; },
       kBypassLocalClient},
      {"trusted client, BypassLocalIPs off",
       [](delivery::Connection& c, SpamCheckTest& t) {
         c.trusted_ip = true;
         t.Settings([](SpamSettings& s) { s.bypass_local_ips = false; });
       },
       0},
      {"outgoing rules, a remote recipient",
       [](delivery::Connection& c, SpamCheckTest& t) {
         // One remote recipient among local ones is enough to make the message outgoing. The next
         // case has two local recipients in different domains and is checked.
         delivery::SetRecipients(c, "<ann@example.com>;<bob@remote.net>");
         t.Settings([](SpamSettings& s) { s.outgoing_rules = 1; });
       },
       kBypassOutgoing},
      {"outgoing rules, local recipients only",
       [](delivery::Connection& c, SpamCheckTest& t) {
         delivery::SetRecipients(c, "<ann@example.com>;<x@spamon.org>");
         t.Settings([](SpamSettings& s) { s.outgoing_rules = 1; });
       },
       0},
      {"100 KB", [](delivery::Connection& c, SpamCheckTest&) { c.message_size = 100 * 1024; }, kBypassSize},
      {"95 KB", [](delivery::Connection& c, SpamCheckTest&) { c.message_size = 95 * 1024; }, 0},
      {"96 KB exactly", [](delivery::Connection& c, SpamCheckTest&) { c.message_size = 96 * 1024; }, kBypassSize},
      {"size limit off",
       [](delivery::Connection& c, SpamCheckTest& t) {
         c.message_size = 100 * 1024;
         // A limit of 0 means no limit, not that every message is too large.
         t.Settings([](SpamSettings& s) { s.ignore_messages_larger = 0; });
       },
       0},
      {"100 KB file, size not given",
       [](delivery::Connection& c, SpamCheckTest&) {
         // A size of 0 means unknown, so the check has to take the size from the file. In the
         // cases above the file is tiny and the given size decides: 95 KB is checked, while
         // exactly 96 KB (98304 bytes) is already bypassed.
         c.message_size = 0;
         base::WriteFileForTest(c.message_file, "Subject: big\r\n\r\n" + std::string(100 * 1024, 'x') + "\r\n");
       },
       kBypassSize},
      {"sender in spambypass.dat",
       [](delivery::Connection&, SpamCheckTest& t) {
         base::WriteFileForTest(t.root() + "/spam/spambypass.dat", "other@x.org\r\na@b.c\r\n");
       },
       kBypassList},
      {"recipient domain in spambypass.dat",
       [](delivery::Connection&, SpamCheckTest& t) {
         base::WriteFileForTest(t.root() + "/spam/spambypass.dat", "example.com\r\n");
       },
       kBypassList},
      {"one recipient without an account",
       [](delivery::Connection& c, SpamCheckTest&) { c.non_user_recipient = true; }, kBypassNonUser},
      {"two recipients, one without an account",
       [](delivery::Connection& c, SpamCheckTest&) {
         // The missing account counts only when it is the sole recipient. With ann beside it, the
         // message still has to be checked for her.
         delivery::SetRecipients(c, "<ann@example.com>;<nobody@example.com>");
         c.non_user_recipient = true;
       },
       0},
      {"anti-spam off for every recipient",
       [](delivery::Connection&, SpamCheckTest&) { delivery::SetSettingForTest(kOptions, 1 | (3 << 2)); },
       kBypassNoRecipient},
      {"anti-spam on for a recipient",
       [](delivery::Connection&, SpamCheckTest&) { delivery::SetSettingForTest(kOptions, 1 | (2 << 2)); }, 0},
  };
  for (const Case& c : cases) {
    // Names the case in every failure below, as the expectations themselves do not mention it.
    SCOPED_TRACE(c.name);
    EngineState on;
    on.active = true;
    SetEngineState(on);
    // Starts again from the default settings, since the previous case may have changed the size
    // limit or the outgoing switch. The rule engine and the Bayesian test are then switched off,
    // so the plain "hello" message scores nothing.
    Settings([](SpamSettings& s) { s = SpamSettings{}; s.spam_assassin_enabled = false; s.spam_bayesian = false; });
    delivery::SetSettingForTest(kOptions, 0);
    // The list file of an earlier case would otherwise bypass every later message, because they
    // all come from the same sender.
    std::remove((root() + "/spam/spambypass.dat").c_str());
    delivery::Connection conn = Incoming("Subject: hello\r\n\r\nhello there\r\n");
    c.setup(conn, *this);
    // Leftover values from an earlier stage. The score of 7.77 would count as spam if it were
    // kept, so both outcomes prove that the check starts from zero: a bypass hands back 0, and a
    // full check ends with NONE.
    conn.spam.score = 777;
    conn.spam.reasons = 0x20;  // a content filter's mark stays
    conn.spam.action = 0;
    delivery::ContentFilterRecord rec;
    const std::string line = Check(conn, &rec);
    if (c.bit != 0) {
      char hex[16];
      // The log prints the bit as two upper-case hex digits, so the expected text is built the
      // same way from the constant.
      std::snprintf(hex, sizeof hex, "%02X", c.bit);
      // The line names the first recipient only, however many the message has.
      EXPECT_EQ(line, " '<a@b.c>' '" + base::StrIndex(conn.recipients, 0, ';') +
                          "' score 0.00 reason [ContentFilter,Bypass=" + hex + "] action BYPASS");
      EXPECT_EQ(conn.spam.score, 0);
      // The bypass mark appears in the logged reason but is not stored in the connection's reason
      // bits. Those keep just the content filter's 0x20.
      EXPECT_EQ(conn.spam.reasons, 0x20);
      EXPECT_FALSE(rec.Scanned) << "a bypassed message hands back no scan record";
    } else {
      EXPECT_NE(line.find("action NONE"), std::string::npos) << line;
      EXPECT_TRUE(rec.Scanned) << "the check's reading scanned the record";
    }
  }
}

// Setting 351 is a bit field, and the line for a bypass by a stopped engine hangs on bit 0: values
// 1 and 3 have it and log, 2 and 0 lack it and stay silent. The test looks at the log only.
TEST_F(SpamCheckTest, EngineOffLogsOnlyWithBitZeroOfTheLogSetting) {
  SetEngineState({});
  const std::pair<int, bool> cases[] = {{1, true}, {3, true}, {2, false}, {0, false}};
  for (const auto& [log, logged] : cases) {
    delivery::SetSettingForTest(351, log);
    delivery::Connection conn = Incoming(kSpamMessage);
    const std::string line = Check(conn);
    EXPECT_EQ(!line.empty(), logged) << "log setting " << log;
    if (logged) {
      EXPECT_TRUE(line.ends_with("score 0.00 reason [Bypass=01] action BYPASS")) << line;
    }
  }
}

TEST(BayesScoreTest, Curve) {
  struct Case {
    double p;
    int32_t percent;
    int32_t want;
  };
  // The wanted values lie on two straight lines that meet at 3.00 points. With threshold t, a
  // probability p at or above t gives 300 + 700 * (p - t) / (1 - t), so 0.75 at 50 % is 300 + 700
  // * 0.25 / 0.5 = 650. Below t it is 300 * p / t, so 0.4 at 50 % is 240.
  const Case cases[] = {
      {0.75, 50, 650}, {0.5, 50, 300}, {1.0, 50, 1000}, {0.4, 50, 240}, {0.0, 50, 0},
      {0.95, 90, 650}, {0.9, 90, 300},
      // A threshold of 100 % or more: 10 points at or above it, no division by zero.
      {1.0, 100, 1000}, {0.99, 100, 297}, {0.5, 100, 150}, {1.0, 150, 200},
      // A threshold of 0: every probability is at or above it.
      {0.0, 0, 300}, {1.0, 0, 1000}, {0.5, 0, 650},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BayesScoreHundredths(c.p, c.percent), c.want) << "p " << c.p << " at " << c.percent << "%";
  }
}

// Compares the check with the curve function instead of fixed numbers, because the exact
// probability depends on how the word database combines its words. The cases share one settings
// object and build on each other, so their order matters.
TEST_F(SpamCheckTest, BayesianTestScoresOnTheCurve) {
  Settings([](SpamSettings& s) {
    s.spam_bayesian = true;
    s.spam_percentage = 50;
  });
  delivery::Connection spam = Incoming(kSpamMessage);
  const std::string line = Check(spam);
  // bayes_value holds the probability in ten-thousandths: 9900 is 0.99, or 99.00 %. Dividing by
  // 10000.0 gives the curve's argument, and dividing by 100 gives the whole percent that the log
  // shows before the decimal point.
  ASSERT_GE(spam.spam.bayes_value, 9900u);
  EXPECT_EQ(spam.spam.score, BayesScoreHundredths(spam.spam.bayes_value / 10000.0, 50));
  EXPECT_EQ(spam.spam.reasons, kReasonBayes);
  EXPECT_EQ(spam.spam.action, kActionSpam);
  EXPECT_NE(line.find("reason [Bayes=" + std::to_string(spam.spam.bayes_value / 100) + "."), std::string::npos) << line;

  // A negative test (p below SpamPercentage) adds nothing.
  delivery::Connection genuine = Incoming(kGenuineMessage);
  // The curve itself gives points below the threshold (240 for 0.4 at 50 %), so the check must
  // drop them for a negative test. A genuine message would otherwise collect part of a spam score.
  EXPECT_EQ(Check(genuine), " '<a@b.c>' '<ann@example.com>' score 0.00 reason [] action NONE");
  EXPECT_LT(genuine.spam.bayes_value, 5000u);
  EXPECT_EQ(genuine.spam.score, 0);

  // SpamPercentage 100: a certain message scores 10 points, nothing divides by zero.
  Settings([](SpamSettings& s) { s.spam_percentage = 100; });
  delivery::Connection certain = Incoming(kSpamMessage);
  (void)Check(certain);
  // Only a stored value of exactly 10000 reaches a threshold of 100 %. Whether this database gets
  // that far is left open, so both outcomes are accepted, each with its own exact score.
  if (certain.spam.bayes_value == 10000) {
    EXPECT_EQ(certain.spam.score, 1000);
  } else {
    EXPECT_EQ(certain.spam.score, 0) << "below 100 % the test is negative";
  }

  // SpamBayesianNoTag: the probability is kept, nothing is scored.
  Settings([](SpamSettings& s) {
    s.spam_percentage = 50;
    s.spam_bayesian_no_tag = true;
  });
  delivery::Connection untagged = Incoming(kSpamMessage);
  (void)Check(untagged);
  EXPECT_GE(untagged.spam.bayes_value, 9900u);
  EXPECT_EQ(untagged.spam.score, 0);
  // The reason bit has to stay clear as well, or the log would give the Bayesian test as a cause
  // for points it did not add.
  EXPECT_EQ(untagged.spam.reasons, 0);
}

// The rule engine may be skipped when the Bayesian score alone already reaches the spam mark. When
// the rules do run, their score replaces the Bayesian one, so the total is 4.25 and not the sum of
// both, while the reason bits still name both tests.
TEST_F(SpamCheckTest, RuleEngineSkippedOrRunWithoutTheBayesianScore) {
  Rules("body LOTTERY /lottery/i\nscore LOTTERY 4.25\nrequired_hits 4\n");
  struct Case {
    const char* name;
    bool marked;
    double sa_score_value;
    bool rules_run;
  };
  const Case cases[] = {
      // 3.00 from the Bayesian test already reaches SAScoreValue 3.00.
      {"skipped", false, 3.0, false},
      {"run below the Bayesian score", false, 20.0, true},
      {"run when marked", true, 3.0, true},
  };
  for (const Case& c : cases) {
    Settings([&](SpamSettings& s) {
      s.spam_bayesian = true;
      s.spam_percentage = 50;
      s.spam_assassin_enabled = true;
      s.spam_assassin_marked = c.marked;
      s.sa_score_value = c.sa_score_value;
    });
    delivery::Connection conn = Incoming(kSpamMessage);
    (void)Check(conn);
    const int32_t bayes = BayesScoreHundredths(conn.spam.bayes_value / 10000.0, 50);
    // Without at least 3.00 points from the Bayesian test, the "skipped" case would run the rules
    // for another reason and prove nothing, so the test stops here.
    ASSERT_GE(bayes, 300) << c.name;
    if (c.rules_run) {
      EXPECT_EQ(conn.spam.score, 425) << c.name << ": the Bayesian score is taken off";
      EXPECT_EQ(conn.spam.reasons, kReasonBayes | kReasonRuleEngine) << c.name;
    } else {
      EXPECT_EQ(conn.spam.score, bayes) << c.name;
      EXPECT_EQ(conn.spam.reasons, kReasonBayes) << c.name;
    }
  }
}

// The rules' Bayes counts only once the word database has learned
// kBayesMinSpamMessages spam and kBayesMinGenuineMessages genuine messages
// (the custom list's counted in): check_bayes hits then, and the score
// set is one with Bayes; below that, or without "spam.db", neither, as
// SpamAssassin uses its Bayes only past bayes_min_spam_num and
// bayes_min_ham_num. The switch off: never.
TEST_F(SpamCheckTest, BayesRulesCountOnlyOnceTheDatabaseLearnedEnough) {
  // Each score line gives four values, one per score set, and the last two are the sets with
  // Bayes. The total therefore shows both the set used and the Bayes rules that hit: 3.50 + 2.00 =
  // 550 with Bayes, 1.00 = 100 without. A wrongly counted BAYES_50 would show up as 0.80 + 2.00 =
  // 280.
  Rules("body BAYES_99 eval:check_bayes('0.99', '1.00')\nscore BAYES_99 0 0 3.5 3.5\n"
        "body BAYES_50 eval:check_bayes('0.4', '0.6')\nscore BAYES_50 0 0 0.8 0.8\n"
        "body LOTTERY /lottery/i\nscore LOTTERY 1.0 1.0 2.0 2.0\nrequired_hits 20\n");
  // Builds the test database again with other message totals in its first line and leaves the word
  // lines alone. The file has the genuine total before the spam total, the reverse of this
  // lambda's parameters.
  const auto database = [](uint32_t spam, uint32_t genuine) {
    std::string text = kSpamDb;
    return std::to_string(8) + "\t" + std::to_string(genuine) + "\t" + std::to_string(spam) +
           text.substr(text.find("\t2026/12/01"));
  };
  struct Case {
    const char* name;
    std::string db;      // spam.db; "" none
    std::string custom;  // spam.db.usr; "" none
    bool bayes_switch;
    std::string hits;    // the rules that score (what `score` is made of)
    int32_t score;       // hundredths: BAYES_99 3.50 and LOTTERY 2.00 with Bayes, LOTTERY 1.00 without
  };
  const std::vector<Case> cases = {
      {"the test database, 500 of each", kSpamDb, "", true, "BAYES_99,LOTTERY", 550},
      {"exactly 200 of each", database(200, 200), "", true, "BAYES_99,LOTTERY", 550},
      {"199 spam", database(199, 500), "", true, "LOTTERY", 100},
      {"199 genuine", database(500, 199), "", true, "LOTTERY", 100},
      {"the custom list makes up the rest", database(150, 150), database(50, 50), true, "BAYES_99,LOTTERY", 550},
      {"no spam.db: an empty database's 0.5 is no BAYES_50", "", "", true, "LOTTERY", 100},
      {"the switch off", kSpamDb, "", false, "LOTTERY", 100},
  };
  for (const Case& c : cases) {
    // Both files go first, as a case with an empty text means that the file must not exist and an
    // earlier case may have left one.
    const std::string db = root() + "/spam/spam.db";
    ::unlink(db.c_str());
    ::unlink((db + ".usr").c_str());
    if (!c.db.empty()) base::WriteFileForTest(db, c.db);
    if (!c.custom.empty()) base::WriteFileForTest(db + ".usr", c.custom);
    // Drops the index loaded for the previous case. Without this the check could go on with the
    // old totals although the file has changed.
    ResetSpamIndexForTest();
    Settings([&](SpamSettings& s) {
      s.spam_bayesian = c.bayes_switch;
      // The custom list's totals count only while this switch is on. In the case that relies on
      // it, 150 + 50 gives exactly the 200 needed on each side.
      s.spam_use_custom_db = !c.custom.empty();
      s.spam_bayesian_no_tag = true;  // the rules' score alone
      s.spam_assassin_enabled = true;
      s.spam_assassin_marked = true;
    });
    delivery::Connection conn = Incoming(kSpamMessage);
    (void)Check(conn);
    EXPECT_EQ(conn.spam.score, c.score) << c.name << ": want " << c.hits;
  }
}

// Pins the complete log line along with the action, so a change in wording, number format or order
// of reasons fails here. The spam message hits both rules, 9.34 + 0.01 = 9.35, which lies exactly
// on the delete mark of 9.35 and one hundredth below the spam mark of 9.36. A conversion to
// hundredths that is off by one would change a verdict.
TEST_F(SpamCheckTest, DecisionGoldenLines) {
  Rules("body LOTTERY /lottery/i\nscore LOTTERY 9.34\nbody PRIZE /prize/i\nscore PRIZE 0.01\nrequired_hits 5\n");
  struct Case {
    const char* name;
    std::function<void(SpamSettings&)> change;
    const char* message;
    std::string line;
    uint16_t verdict;
  };
  // Has no "prize", so only the 9.34 rule hits. With 3.00 for the charset the sum is 12.34, cut to
  // 10.00. The log prints this capped total after "SpamAssassin=", not the rules' own share.
  const char* charset_spam = "Subject: lottery\r\nContent-Type: text/plain; charset=big5\r\n\r\nlottery\r\n";
  const Case cases[] = {
      {"the rule engine alone", [](SpamSettings&) {}, kSpamMessage,
       " '<a@b.c>' '<ann@example.com>' score 9.35 reason [SpamAssassin=9.35] action SPAM", kActionSpam},
      {"charset 3.00 and rules 9.34 capped at 10.00",
       [](SpamSettings& s) { s.charset_spam = true; }, charset_spam,
       " '<a@b.c>' '<ann@example.com>' score 10.00 reason [SpamAssassin=10.00,Charset=01] action SPAM", kActionSpam},
      {"quarantine at 7.00", [](SpamSettings& s) { s.sa_quarantine = true; }, kSpamMessage,
       " '<a@b.c>' '<ann@example.com>' score 9.35 reason [SpamAssassin=9.35] action QUARANTINE", kActionQuarantine},
      {"delete at 9.35", [](SpamSettings& s) { s.sa_delete = true; s.sa_delete_score = 9.35; s.sa_quarantine = true; },
       kSpamMessage, " '<a@b.c>' '<ann@example.com>' score 9.35 reason [SpamAssassin=9.35] action DELETE",
       kActionDelete},
      {"below the mark", [](SpamSettings& s) { s.sa_score_value = 9.36; }, kSpamMessage,
       " '<a@b.c>' '<ann@example.com>' score 9.35 reason [SpamAssassin=9.35] action NONE", kActionNone},
  };
  for (const Case& c : cases) {
    Settings([&](SpamSettings& s) {
      // Goes back to the defaults, which leave the rule engine on, and then switches off the other
      // tests so that only what the case turns on can add points.
      s = SpamSettings{};
      s.spam_bayesian = false;
      s.spam_html_parts_only = s.spam_html_external_url = s.spam_html_no_text = false;
      s.spam_html_script = s.spam_html_equal = s.spam_blank_mail = false;
      s.missing_charset = s.charset_spam = false;
      c.change(s);
    });
    delivery::Connection conn = Incoming(c.message);
    EXPECT_EQ(Check(conn), c.line) << c.name;
    EXPECT_EQ(conn.spam.action, c.verdict) << c.name;
    // is_spam covers all three verdicts, so quarantined and deleted messages carry the flag too.
    EXPECT_EQ(conn.spam.is_spam, c.verdict != kActionNone) << c.name;
  }
}

TEST_F(SpamCheckTest, ActionThresholdsCapAndAccountLevels) {
  // Byte 767 of an account is its own sensitivity level. Level 1 asks for 9.00 points before a
  // message is spam, level 3 for only 3.00.
  AddUser("example.com", "lo", [](store::UserRecord& r) { r.SetByte(767, 1); });
  AddUser("example.com", "hi", [](store::UserRecord& r) { r.SetByte(767, 3); });
  struct Case {
    const char* name;
    int32_t score;
    std::string recipients;
    uint8_t options;  // setting 188
    std::function<void(SpamSettings&)> change;
    uint16_t want;
    int32_t want_score;
  };
  // Marks for the three actions at 10.00, 7.00 and 3.00. Each is inclusive and the strongest one
  // reached wins: 999 is a quarantine, 699 is spam, 299 is nothing.
  const auto thresholds = [](SpamSettings& s) {
    s.sa_delete = true;
    s.sa_delete_score = 10.0;
    s.sa_quarantine = true;
    s.sa_quarantine_score = 7.0;
    s.sa_score_value = 3.0;
  };
  const auto none = [](SpamSettings&) {};
  const Case cases[] = {
      {"capped to 10.00, then deleted", 1234, "<ann@example.com>", 0, thresholds, kActionDelete, 1000},
      {"10.00 deletes", 1000, "<ann@example.com>", 0, thresholds, kActionDelete, 1000},
      {"9.99 quarantines", 999, "<ann@example.com>", 0, thresholds, kActionQuarantine, 999},
      {"6.99 is spam", 699, "<ann@example.com>", 0, thresholds, kActionSpam, 699},
      {"2.99 is nothing", 299, "<ann@example.com>", 0, thresholds, kActionNone, 299},
      {"a lower cap", 800, "<ann@example.com>", 0, [](SpamSettings& s) { s.spam_assassin_max_score = 500; },
       kActionSpam, 500},
      // Levels: low 9, medium 6, high 3.
      {"level 1: 5.00 is no spam", 500, "<lo@example.com>", 1, none, kActionNone, 500},
      {"level 1: 9.00 is spam", 900, "<lo@example.com>", 1, none, kActionSpam, 900},
      {"level 3: 3.00 is spam with SAScore off", 300, "<hi@example.com>", 1,
       [](SpamSettings& s) { s.sa_score = false; }, kActionSpam, 300},
      {"level 3: 2.99 is not", 299, "<hi@example.com>", 1, none, kActionNone, 299},
      {"level 1 never lowers a quarantine", 800, "<lo@example.com>", 1, thresholds, kActionQuarantine, 800},
      {"level 1 never lowers a delete", 1000, "<lo@example.com>", 1, thresholds, kActionDelete, 1000},
      {"levels need setting 188 bit 0", 500, "<lo@example.com>", 0, none, kActionSpam, 500},
      {"levels need SpamCustomUsers", 500, "<lo@example.com>", 1,
       [](SpamSettings& s) { s.spam_custom_users = false; }, kActionSpam, 500},
      {"levels need one recipient", 500, "<lo@example.com>;<hi@example.com>", 1, none, kActionSpam, 500},
      {"no account: level 0 keeps the result", 500, "<nobody@example.com>", 1, none, kActionSpam, 500},
  };
  for (const Case& c : cases) {
    // The settings are passed in directly and never installed, so the decision is tested apart
    // from the scoring tests. Only setting 188 is read from the shared store. No message file is
    // needed, because the score is set by hand.
    SpamSettings s;
    c.change(s);
    delivery::SetSettingForTest(kOptions, c.options);
    delivery::Connection conn;
    delivery::SetRecipients(conn, c.recipients);
    conn.spam.score = c.score;
    EXPECT_EQ(SpamAction(conn, s), c.want) << c.name;
    // The decision also writes the capped score back: 1234 comes out as 1000, or 800 as 500 under
    // a cap of 5.00. The log and later stages then see the capped value.
    EXPECT_EQ(conn.spam.score, c.want_score) << c.name;
  }
}

TEST_F(SpamCheckTest, AntiSpamEnabledForItsFourModes) {
  AddUser("spamon.org", "sam");
  // Bit 0x20 of byte 1294 is the account's "off" mark, so an account with a zero there has
  // anti-spam on.
  AddUser("spamon.org", "off", [](store::UserRecord& r) { r.SetByte(1294, 0x20); });
  // Account type 1 is not a user account. Its switch therefore counts as off, the same as for an
  // address with no account at all.
  AddUser("example.com", "list", [](store::UserRecord& r) { r.SetByte(store::user_offset::kAccountType, 1); });
  struct Case {
    int mode;
    const char* recipient;
    bool want;
  };
  // Mode 0 asks whether both switches agree, so off and off is a yes. That is why an unknown
  // address in the domain that is switched off gets true, while ann, whose account is on in the
  // same domain, gets false.
  const Case cases[] = {
      // Mode 0: the domain switch equals the account's.
      {0, "<nobody@spamon.org>", false}, {0, "<nobody@example.com>", true}, {0, "<sam@spamon.org>", true},
      {0, "<off@spamon.org>", false},   {0, "<ann@example.com>", false},   {0, "<list@example.com>", true},
      // Mode 1: the domain switch.
      {1, "<nobody@spamon.org>", true}, {1, "<ann@example.com>", false}, {1, "<off@spamon.org>", true},
      // Mode 2: a user account without the off bit.
      {2, "<ann@example.com>", true},   {2, "<nobody@example.com>", false}, {2, "<off@spamon.org>", false},
      {2, "<list@example.com>", false},
      // Mode 3: never.
      {3, "<ann@example.com>", false},  {3, "<sam@spamon.org>", false},
  };
  for (const Case& c : cases) {
    // Bit 0 turns the per-recipient logic on and the mode sits two bits up, so mode 2 gives 1 | 8
    // = 9.
    delivery::SetSettingForTest(kOptions, 1 | (c.mode << 2));
    delivery::Connection conn;
    // The address under test stands second, behind a decoy, and current_recipient points at it. An
    // implementation that read the first recipient, or moved the index and left it there, would
    // fail.
    delivery::SetRecipients(conn, std::string("<x@y.z>;") + c.recipient);
    conn.current_recipient = 1;
    EXPECT_EQ(AntiSpamEnabledFor(conn, nullptr, false), c.want) << "mode " << c.mode << " " << c.recipient;
    EXPECT_EQ(conn.current_recipient, 1);
  }

  // Any recipient: the first that answers yes; none: no.
  delivery::SetSettingForTest(kOptions, 1 | (2 << 2));
  delivery::Connection conn;
  delivery::SetRecipients(conn, "<nobody@example.com>;<ann@example.com>");
  EXPECT_FALSE(AntiSpamEnabledFor(conn, nullptr, false));
  EXPECT_TRUE(AntiSpamEnabledFor(conn, nullptr, true));
  // The search over all recipients must leave the current one as it found it, since the caller may
  // be in the middle of its own walk over the list.
  EXPECT_EQ(conn.current_recipient, 0);
  delivery::Connection empty;
  EXPECT_FALSE(AntiSpamEnabledFor(empty, nullptr, true));

  // A given record counts as found: user delivery's question for a recipient.
  InstallAntiSpam();
  SpamChecks spam;
  delivery::ScopedContentChecks use(&spam);
  // The record belongs to no stored account, and the recipient address has none either. Under mode
  // 2 a lookup by address would answer no, so the yes below can only come from the record handed
  // in.
  store::UserRecord user;
  user.SetByte(store::user_offset::kAccountType, store::kUserAccount);
  delivery::Connection one;
  delivery::SetRecipients(one, "<nobody@example.com>");
  EXPECT_TRUE(delivery::TheContentChecks().AntiSpamEnabledFor(one, user));
  user.SetByte(1294, 0x20);
  EXPECT_FALSE(delivery::TheContentChecks().AntiSpamEnabledFor(one, user));
}

TEST_F(SpamCheckTest, ReasonTextsAndLogLines) {
  delivery::Connection conn;
  // These values make each printed part traceable: 9750 prints as 97.50, the low byte of 0x312 as
  // Body=12, the bits above it as Charset=03, and 1234 as 12.34.
  conn.spam.bayes_value = 9750;
  conn.spam.tests = 0x312;
  conn.spam.score = 1234;
  struct Case {
    uint16_t reasons;
    bool with_conn;
    uint32_t bypass;
    const char* want;
  };
  const Case cases[] = {
      {kReasonBayes | kReasonBody, true, 0, "Bayes=97.50,Body=12"},
      {0x3FF, true, 0x20, "SpamAssassin=12.34,Bayes=97.50,Body=12,Charset=03,StaticFilter,ContentFilter,AntiSpam,BW,"
                          "AntiVirus,Bypass=20"},
      {0x3FF, false, 0x20, "SpamAssassin,Bayes,Body,Charset,StaticFilter,ContentFilter,AntiSpam,BW,AntiVirus,Bypass"},
      {kReasonBypass, true, 0x1, "Bypass=01"},
      {0, true, 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildSpamReason(c.reasons, c.with_conn ? &conn : nullptr, c.bypass), c.want);
  }
  const char* words[] = {"NONE", "SPAM", "QUARANTINE", "DELETE", "BYPASS", ""};
  // The words are indexed by action code, 0 to 4. Code 5 is outside the range and has to give an
  // empty word instead of reading past a table.
  for (uint16_t a = 0; a < 6; ++a) EXPECT_EQ(SpamActionWord(a), words[a]);

  // Control characters of the id, sender and recipient never reach the log.
  conn.message_id = "<id\r\n1@x>";
  conn.sender = "<bad\tguy@x>;";
  delivery::SetRecipients(conn, "<ann@example.com>;<b@example.org>");
  // Put in front directly so that the control character stands in the first recipient, the one the
  // log prints. The escape ends after 01 because "n" is not a hex digit, which leaves one control
  // byte followed by the rest of the name.
  conn.recipients = "<an\x01n@example.com>;" + conn.recipients;
  EXPECT_EQ(SpamLogText(conn, kReasonRuleEngine, 0, kActionQuarantine),
            "<id1@x> '<badguy@x>' '<ann@example.com>' score 12.34 reason [SpamAssassin=12.34] action QUARANTINE");
  // A score between -99 and -1 has a whole part of 0, and integer division loses its sign. The
  // text has to add the minus itself to print -0.05 and not 0.05.
  conn.spam.score = -5;
  EXPECT_EQ(SpamLogText(conn, 0, 0, kActionNone), "<id1@x> '<badguy@x>' '<ann@example.com>' score -0.05 reason [] "
                                                  "action NONE");

  // "%%SpamReason%%" through the module's half of the content checks.
  InstallAntiSpam();
  SpamChecks spam;
  delivery::ScopedContentChecks use(&spam);
  delivery::Connection tagged;
  tagged.spam.bayes_value = 9750;
  tagged.spam.tests = 0x12;
  tagged.spam.reasons = kReasonBayes | kReasonBody;
  EXPECT_EQ(delivery::TheContentChecks().SpamReasonText(tagged), "Bayes=97.50,Body=12");
  EXPECT_EQ(delivery::ExpandVariables(tagged, "[%%SpamReason%%]", true, false), "[Bayes=97.50,Body=12]");
}

// A message whose probability passes the 99 % learning mark is added to the word database during
// the check and marked with a header. The other two cases hold back the learning, once through the
// engine state and once through the message's charset, and must leave both the counter and the
// file without a trace.
TEST_F(SpamCheckTest, LearnsConfidentVerdictsUnlessSuppressed) {
  Settings([](SpamSettings& s) {
    s.spam_bayesian = true;
    s.spam_percentage = 50;
    s.auto_indexing = true;
    s.index_spam_percentage = 99;
    s.archive_indexed_messages = false;
    s.charset_spam = true;
  });
  struct Case {
    const char* name;
    const char* message;
    bool learn_off;
    bool learned;
  };
  const Case cases[] = {
      {"confident spam", kSpamMessage, false, true},
      {"learning suppressed by the host", kSpamMessage, true, false},
      {"a charset whose words are not indexed",
       "Subject: lottery winner\r\nContent-Type: text/plain; charset=gb2312\r\n\r\nclaim prize\r\n", false, false},
  };
  for (const Case& c : cases) {
    EngineState state;
    state.active = true;
    state.auto_learn_off = c.learn_off;
    SetEngineState(state);
    // The daily counter belongs to the process and may already hold learned messages, so only its
    // growth counts.
    const int32_t before = IndexedToday();
    delivery::Connection conn = Incoming(c.message);
    delivery::ContentFilterRecord rec;
    AntiSpamCheck(conn, rec);
    EXPECT_EQ(IndexedToday() - before, c.learned ? 1 : 0) << c.name;
    // Learning rewrites the message, and the connection then names the new file. The text is
    // therefore read through message_file after the check and not through the name used before it.
    EXPECT_EQ(base::ReadFileForTest(base::NativePath(conn.message_file)).find("X-AntiSpam-Status: 1") != std::string::npos, c.learned)
        << c.name;
    EXPECT_TRUE(rec.Scanned) << c.name << ": the record is handed back scanned";
  }
}

// Opens of the file `path`, whichever file bears the name, counted through
// inotify on its folder while `run` runs (closes are watched too: inotify
// merges an event into an unread one just like it).
int OpensOf(const std::string& path, const std::function<void()>& run) {
  // The name is copied before anything runs. The caller passes its connection's own message_file
  // by reference, and a rewrite during the check can change that string.
  const std::string native = base::NativePath(path);
  const size_t slash = native.rfind('/');
  const std::string folder = native.substr(0, slash), name = native.substr(slash + 1);
  // Non-blocking, so the read loop below ends with an error when no events are left instead of
  // waiting for more.
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  // The folder is watched and not the file, because a rewrite replaces the file and a watch on the
  // old one would miss opens of its successor.
  const int watch = inotify_add_watch(fd, folder.c_str(), IN_OPEN | IN_CLOSE);
  // The events queue up in the kernel meanwhile and are read afterwards. If the watch failed, the
  // callback still runs, and the -1 at the end keeps that apart from a true count of 0.
  run();
  int opens = 0;
  // The buffer is read as inotify_event structures, so it needs their alignment.
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // Events about the folder itself carry no name, hence the test of len before the name is
      // used. The name is padded with zero bytes, so it is compared as a C string and not by its
      // length.
      if (e->wd == watch && (e->mask & IN_OPEN) != 0 && e->len > 0 && name == e->name) ++opens;
      // Events vary in size: the fixed part is followed by len bytes of name. Stepping by the
      // structure's size alone would land inside a name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(fd);
  return watch < 0 ? -1 : opens;
}

// The check reads its message once for every test: the charset marks, the
// words, the part counts and the content filters' scan of its record, the
// form tests, the rules of every kind and DomainKeys. Only a forged
// "X-Spam-" field costs the rewrite that removes it (and the full text of
// the rewritten file).
TEST_F(SpamCheckTest, ReadsTheMessageOnce) {
  Settings([](SpamSettings& s) {
    s.spam_assassin_enabled = true;
    s.spam_assassin_marked = true;
    // The cap is lifted far above any sum here, as a score cut to a round 10.00 would lose the
    // hundredths that show which rules hit.
    s.spam_assassin_max_score = 100000;
    s.spam_bayesian = true;
    s.charset_spam = true;
    s.missing_charset = true;
    s.spam_blank_mail = true;
    // Learning and the report headers both rewrite the message, which would add opens that have
    // nothing to do with the tests being counted.
    s.auto_indexing = false;
    s.spam_assassin_reporting = false;
  });
  // The scores double from rule to rule, so the hundredths work as a bit mask: 1 + 2 + 4 + 8 + 16
  // = 31 when each of the five kinds hits once. A missing rule can be told from the gap, and a
  // verified signature would add 32 and give 63.
  Rules("use_domainkeys 1\n"
        "header SUBJ Subject =~ /lottery/i\nscore SUBJ 0.01\n"
        "body BODY /claim/\nscore BODY 0.02\n"
        "rawbody RAW /prize/\nscore RAW 0.04\n"
        "full FULL /DomainKey/\nscore FULL 0.08\n"
        "uri URI /example\\.net/\nscore URI 0.16\n"
        // Verified for the signer's own domain only: a signature of another
        // domain is read (the sender) and never verified, with no question
        // to the DNS.
        "header DK eval:check_domainkeys_verified()\nscore DK 0.32\n");
  delivery::SetSettingForTest(119, 1);  // content filters: the record is scanned too
  // Gives every kind of test something to read in one message: a signature field, an encoded
  // subject, a plain part with a link and an HTML part. The subject has no plain "lottery", so the
  // header rule can hit only if the encoded word is decoded first.
  const std::string message =
      "DomainKey-Signature: a=rsa-sha1; s=sel; d=elsewhere.org; c=nofws; q=dns; b=AAAA\r\n"
      "From: a@b.c\r\nTo: ann@example.com\r\nSubject: =?gb2312?B?bG90dGVyeQ==?=\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nclaim your prize at http://win.example.net/\r\n"
      "--b\r\nContent-Type: text/html\r\n\r\n<p>claim your prize</p>\r\n--b--\r\n";
  struct Case {
    const char* name;
    std::string header;
    int opens;
  };
  const Case cases[] = {
      {"every test", "", 1},
      // The removal reads the file and writes a new one; the full rules
      // read the new one.
      {"a forged X-Spam- field", "X-Spam-Flag: NO\r\n", 3},
  };
  for (const Case& c : cases) {
    delivery::Connection conn = Incoming(c.header + message);
    std::string line;
    // The message was written before this call, so only the opens made by the check itself are
    // counted.
    const int opens = OpensOf(conn.message_file, [&] { line = Check(conn); });
    EXPECT_EQ(opens, c.opens) << c.name << ": got " << opens << " opens of the message, want " << c.opens;
    // The other tests add whole points: the hundredths are the rules'.
    EXPECT_EQ(conn.spam.score % 100, 31) << c.name << ": every pattern rule hits once: " << line;
    EXPECT_NE(conn.spam.tests & kTestCharset, 0u) << c.name;
  }
}

// Delivery code reaches the check through the content checks interface, not by calling it
// directly. This takes that route once with the engine on, where one rule gives 5.00 and a spam
// verdict, and once with it off, where the same message must come back unscored.
TEST_F(SpamCheckTest, ReachableThroughTheContentChecks) {
  InstallAntiSpam();
  SpamChecks spam;
  delivery::ScopedContentChecks use(&spam);
  Rules("body LOTTERY /lottery/i\nscore LOTTERY 5\n");
  Settings([](SpamSettings& s) { s.spam_assassin_enabled = true; });
  delivery::Connection conn = Incoming(kSpamMessage);
  delivery::ContentFilterRecord rec;
  delivery::TheContentChecks().AntiSpamCheck(conn, rec);
  EXPECT_EQ(conn.spam.score, 500);
  EXPECT_TRUE(conn.spam.is_spam);

  // The engine stays off until the host says otherwise.
  SetEngineState({});
  delivery::Connection off = Incoming(kSpamMessage);
  delivery::TheContentChecks().AntiSpamCheck(off, rec);
  EXPECT_FALSE(off.spam.is_spam);
  EXPECT_EQ(off.spam.score, 0);
}

// A downloaded message goes through the check and then the finish when
// setting 253 is on and the host has switched the engine on (also with the
// content filters, plug-ins and rule files off); otherwise it passes
// untouched.
TEST_F(SpamCheckTest, DownloadedMailIsCheckedAndFinishedWhenTheHostSwitchedItOn) {
  InstallAntiSpam();
  SpamChecks spam;
  delivery::ScopedContentChecks use(&spam);
  Rules("body LOTTERY /lottery/i\nscore LOTTERY 5\nrequired_hits 5\n");
  Settings([](SpamSettings& s) { s.spam_assassin_enabled = true; });
  const struct {
    bool setting_on;
    bool engine_on;
    bool want_tag;
  } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "setting 253 " << c.setting_on << ", engine " << c.engine_on);
    delivery::SetSettingForTest(253, c.setting_on ? 1 : 0);
    EngineState state;
    state.active = c.engine_on;
    SetEngineState(state);
    net::ClientConnection download;
    // A file of its own for each case, so a subject tagged by an earlier case cannot be taken for
    // this one's.
    download.file_name = root() + "/dl" + std::to_string(++n) + ".eml";
    base::WriteFileForTest(download.file_name, kSpamMessage);
    // The call reports success in all three cases. A skipped check is not a failure and must not
    // stop the delivery.
    ASSERT_TRUE(delivery::CheckDownloadedMessage(download, "<a@b.c>", "<ann@example.com>;"));
    // A rewritten message is a new file, named in the stored form.
    const std::string text = base::ReadFileForTest(base::NativePath(download.file_name));
    EXPECT_EQ(text.find("Subject: [Spam] ") != std::string::npos, c.want_tag) << text;
    EXPECT_EQ(download.spam.is_spam, c.want_tag) << "the verdict goes back into the download state";
  }
}

// A forged "X-Spam-Flag: NO" below a header of 3 000 lines does not
// arrive: the downloaded message is scored and stored without it.
TEST_F(SpamCheckTest, ForgedSpamFieldsNeverArrive) {
  InstallAntiSpam();
  SpamChecks spam;
  delivery::ScopedContentChecks use(&spam);
  // Neither message contains this word, so the forged field has to go even when no rule hits.
  Rules("body LOTTERY /lottery/i\n");
  Settings([](SpamSettings& s) {
    s.spam_assassin_enabled = true;
    s.ignore_messages_larger = 0;  // the long header makes the message larger than the default bound
  });
  delivery::SetSettingForTest(253, 1);
  store::RemoteAccountRecord account;
  account.SetText(0, 63, "remote");
  account.SetText(64, 191, "bob@example.com");
  account.SetText(store::remote_offset::kWorkFileBase, 255, "work\\acct");
  ASSERT_TRUE(base::ForceDirectories(config() + "/work"));
  std::string padding;
  // Gives about 122 000 bytes of header, above the 98 304 at which the default limit would bypass
  // the check and leave the forged field in place.
  for (int i = 0; i < 3000; ++i) padding += "Received: from hop" + std::to_string(i) + " by relay.example\r\n";
  struct Case {
    const char* name;
    std::string message;
    std::string kept;  // what the stored header keeps where the forged field stood
  };
  const Case cases[] = {
      {"below a 3 000-line header", "From: a@b.c\r\nTo: ann@example.com\r\n" + padding +
                                        "X-Spam-Flag: NO\r\nSubject: hello\r\n\r\nhello\r\n",
       "Received: from hop2999 by relay.example\r\nSubject: hello\r\n\r\nhello\r\n"},
      // Mail readers end a header line at a lone CR: the field after one is a field of its own.
      {"after a lone CR", "From: a@b.c\r\nTo: ann@example.com\r\nSubject: hello\rX-Spam-Flag: NO\r\nX-Other: 1\r\n\r\nhello\r\n",
       "Subject: hello\rX-Other: 1\r\n\r\nhello\r\n"},
  };
  int delivered = 0;
  for (const Case& c : cases) {
    net::ClientConnection download;
    download.account = account;
    download.file_name = root() + "/dl.tmp";
    // The file is written as it comes off the wire, with leading dots doubled and a closing dot
    // line, since the delivery step expects to undo that form.
    base::WriteFileForTest(download.file_name, delivery::DotStuffLines(c.message) + ".\r\n");
    EXPECT_EQ(delivery::DeliverDownloadedMessage(download, true, net::RunMode::kDownload),
              net::DownloadResult::kDelivered)
        << c.name;
    const auto box = Mailbox("example.com", "ann");
    // The mailbox keeps the messages of earlier cases, so it must hold exactly one more each time.
    ASSERT_EQ(box.size(), static_cast<size_t>(++delivered)) << c.name;
    bool found = false;
    for (const auto& [name, stored] : box) {
      // Picks out this case's message by its text, because the mailbox gives no other link to it.
      // The kept text runs straight across the spot where the forged field stood, so it also
      // proves that the removal took that field and nothing around it.
      if (stored.find(c.kept) == std::string::npos) continue;
      found = true;
      EXPECT_EQ(stored.find("X-Spam-Flag"), std::string::npos) << c.name << ": the forged field arrived";
    }
    // Without this, a delivery that damaged the header would match no stored message and the loop
    // would pass without checking anything.
    EXPECT_TRUE(found) << c.name << ": no stored message keeps the rest of the header";
  }
}

// 320 checks on 16 threads run while another thread keeps asking for a new word database and new
// rules. Every check must give the result of a quiet run, so none may see a half-loaded database
// or rule set, and no more than four may be inside the gate at once.
TEST_F(SpamCheckTest, ChecksOnSixteenThreadsWhileTheDatabaseAndRulesReload) {
  Rules("body LOTTERY /lottery/i\nscore LOTTERY 1.25\nrequired_hits 1\n");
  Settings([](SpamSettings& s) {
    s.spam_bayesian = true;
    s.spam_percentage = 50;
    s.spam_assassin_enabled = true;
    s.spam_assassin_marked = true;
    s.sa_score_value = 1.0;
  });
  delivery::Connection first = Incoming(kSpamMessage);
  (void)Check(first);
  // A reference taken before any thread starts: 1.25 from the rule, with the Bayesian score taken
  // off. Its bayes_value is what every later check is compared with.
  ASSERT_EQ(first.spam.score, 125);
  const std::string spam_text = kSpamMessage;
  // At most four score at once ("SpamMaxThreads").
  store::SetGateLimit(store::kGateAntiSpam, 4);
  std::atomic<bool> stop{false};
  std::atomic<int> over{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // The thread number is captured by value, because the loop goes on changing it while the
    // threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string file = root() + "/t" + std::to_string(t) + "_" + std::to_string(i) + ".eml";
        base::WriteFileForTest(file, spam_text);
        // The connection is built by hand because Incoming and Check use the fixture's counter and
        // log without a lock.
        delivery::Connection c;
        c.sender = "<a@b.c>";
        c.message_file = file;
        delivery::SetRecipients(c, "<ann@example.com>");
        delivery::ContentFilterRecord rec;
        // A separate file, connection and record for each check leaves only the engine, the
        // database and the rules as shared state.
        AntiSpamCheck(c, rec);
        if (c.spam.score != 125 || c.spam.bayes_value != first.spam.bayes_value || !c.spam.is_spam) ++wrong;
      }
    });
  }
  std::thread reloader([&] {
    while (!stop) {
      EngineState state;
      // Must stay on in every state set here. A default state has the engine off, and the running
      // checks would then be bypassed with a score of 0.
      state.active = true;
      state.word_database_reload = true;
      SetEngineState(state);
      TheRuleEngine().Reset();
      // A sample taken once per round: it can miss a short overrun, but anything above four that
      // it does see is a real one.
      if (store::GateCount(store::kGateAntiSpam) > 4) ++over;
      std::this_thread::yield();
    }
  });
  // The workers are joined before the stop flag is set, so reloading goes on until the last check
  // is done.
  for (std::thread& t : threads) t.join();
  stop = true;
  reloader.join();
  // The limit belongs to the process, so it is set back to 0 and does not outlast this test.
  store::SetGateLimit(store::kGateAntiSpam, 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(over.load(), 0);
  // Every check must leave the gate it entered. A slot that was not given back would remain
  // counted here and, under a limit, would slowly block later checks.
  EXPECT_EQ(store::GateCount(store::kGateAntiSpam), 0);
}

// Messages the check rewrote (the rule engine's headers, the learning mark)
// parse with Python's email package and keep their body byte for byte.
TEST_F(SpamCheckTest, RewrittenMessagesParseWithPython) {
  Rules("body LOTTERY /lottery/i\nscore LOTTERY 5\nadd_header all Status _YESNO_, score=_SCORE_ required=_REQD_\n");
  Settings([](SpamSettings& s) {
    s.spam_bayesian = true;
    s.spam_percentage = 50;
    s.spam_assassin_enabled = true;
    // Reporting adds the rule engine's headers and auto_indexing adds the learning mark, so the
    // message can be rewritten for two reasons in the same check.
    s.spam_assassin_reporting = true;
    s.auto_indexing = true;
    s.archive_indexed_messages = false;
  });
  // Has a preamble before the first boundary and two parts, so the comparison covers body text
  // that a parser could easily drop or shift.
  const std::string original =
      "From: Ann <a@b.c>\r\nTo: ann@example.com\r\nSubject: lottery winner\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"xx\"\r\n\r\npreamble\r\n--xx\r\n"
      "Content-Type: text/plain\r\n\r\nclaim prize lottery winner\r\n--xx\r\nContent-Type: text/html\r\n\r\n"
      "<p>claim prize</p>\r\n--xx--\r\n";
  delivery::Connection conn = Incoming(original);
  (void)Check(conn);
  ASSERT_TRUE(conn.spam.is_spam);
  // An untouched copy for the script to compare with, as the check has worked on the first file.
  const std::string original_file = WriteMessage("original.eml", original);
  const std::string cmd = std::string(MAILSUITE_PYTHON) + " " + MAILSUITE_SPAM_CHECK_PARSE + " " +
                          base::NativePath(conn.message_file) + " " + original_file + " X-Spam-Status X-AntiSpam-Status";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[2048] = {};
  // If the interpreter does not start or prints nothing, the text becomes "no answer" and the
  // comparison below fails with a readable message. Only the first line of output is read.
  const std::string verdict = fgets(buf, sizeof buf, p) ? buf : "no answer";
  pclose(p);
  EXPECT_EQ(verdict, "ok\n");
}

}  // namespace
}  // namespace antispam
