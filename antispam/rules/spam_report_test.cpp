/*
 * Checks the spam report on two levels. Some tests call ExpandSpamTemplate and FoldSpamText on a
 * record built by hand, which pins exact strings without scoring anything. The others write a
 * message into a temporary directory, run ScoreMessage with reporting on and compare the file it
 * leaves behind. The last two go outside the process: one hands the wrapped message to a Python
 * checker, the other forks a child in which writes to new files fail.
 */
#include "antispam/rules/spam_report.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "antispam/rules/rule_scoring.h"
#include "base/test_support.h"

namespace antispam {
namespace {

std::shared_ptr<const RuleSet> Rules(const std::string& text, double maximum = 1000) {
  RuleSetBuilder b;
  b.AddFileText(text);
  auto set = b.Finish();
  // Set after Finish, so these two values win over whatever the rule text says. The default
  // maximum of 1000 keeps the cap away from the scores of tests that do not ask for it.
  set->settings.host_name = "mx.example.test";
  set->settings.maximum_score = maximum;
  return set;
}

class SpamReportTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text, const std::string& name = "m.eml") {
    const std::string path = dir_.path() + "/" + name;
    base::WriteFileForTest(path, text);
    return path;
  }
  // Scores `message` with `rules` and reporting on; the file afterwards.
  std::string Report(const std::string& rules, const std::string& message, double maximum = 1000) {
    const std::string file = Write(message);
    (void)ScoreMessage(file, {}, true, Rules(rules, maximum));
    return base::ReadFileForTest(file);
  }
  // A record with the hit list "A=1.00", "B=2.50" and the plain text `text`.
  ScoredMessage Scored(const std::string& rules, const std::string& text = "preview text") {
    ScoredMessage msg;
    msg.rules = Rules(rules);
    // Set by hand, so the names need not exist in `rules`; only the summary table looks them up,
    // for their descriptions.
    msg.hit_list = "A=1.00\r\nB=2.50\r\n";
    msg.plain_text = text;
    return msg;
  }
  base::TempDirForTest dir_;
};

TEST_F(SpamReportTest, TemplateVariables) {
  const ScoredMessage msg = Scored("body A /a/\ndescribe A The first rule\nbody B /b/\nrequired_hits 5\n"
                                   "report_contact abuse@example.test\nbayes_auto_learn 1\n");
  struct Case {
    const char* templ;
    double score;
    const char* want;
  };
  // The star cases pin truncation (7.9 gives 7), the cap (80 gives 50) and the negative score. The
  // pair 5 and 4.99 against required_hits 5 shows that reaching the limit already makes a message
  // spam.
  const Case cases[] = {
      {"_STARS(+)_", 7.9, "+++++++"},
      {"_STARS_", 80, "**************************************************"},
      {"_STARS(+)_", -3, ""},
      {"_TESTS_", 3.5, "A,B"},
      {"_TESTS(; )_", 3.5, "A; B"},
      {"_TESTSSCORES(;)_", 3.5, "A=1.00;B=2.50"},
      {"_TESTSSCORES(;)_ and _TESTS_", 3.5, "A=1.00;B=2.50 and A,B"},
      {"_TESTSX _TESTS", 3.5, "_TESTSX _TESTS"},
      {"_YESNO_ _YESNOCAPS_ _HITS_/_REQD_", 5, "Yes YES 5.00/5.00"},
      {"_YESNO_ _YESNOCAPS_", 4.99, "No NO"},
      {"_HOSTNAME_ _CONTACTADDRESS_ _AUTOLEARN_ _VERSION_ _SUBVERSION_ _BAYES_", 1,
       "mx.example.test abuse@example.test Yes 3.1 1.5 0.00"},
      {"_PREVIEW_", 0, "preview text"},
      {"_UNKNOWN_ _ x_", 0, "_UNKNOWN_ _ x_"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandSpamTemplate(msg, c.score, c.templ, true), c.want) << c.templ;
  // The score is padded to four columns and the name to 22. B has no describe line, so its row
  // ends with the blank that stands before an empty description.
  EXPECT_EQ(ExpandSpamTemplate(msg, 3.5, "_SUMMARY_", true),
            " 1.0 A                      The first rule\r\n 2.5 B                      \r\n");
  // The value follows the clock, so only its length is compared.
  EXPECT_EQ(ExpandSpamTemplate(msg, 1, "_DATE_", true).size(), std::string("Tue, 15 Dec 2026 12:00:00 +0000").size());
}

TEST_F(SpamReportTest, FoldingAndHeaderValues) {
  const std::string words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho "
                            "sigma tau upsilon phi chi psi omega";
  EXPECT_EQ(FoldSpamText("short text", '\t'), "short text");
  const std::string folded = FoldSpamText(words, '\t');
  // The blanks of `words` around the limit stand at 72 and 80, so the fold falls at 80. CR takes
  // the place of the blank itself, which is why the index is the same in both texts.
  EXPECT_EQ(folded.find("\r\n"), words.find(' ', 78)) << "the first blank at or after column 78";
  EXPECT_NE(folded.find("\r\n\t"), std::string::npos);
  std::string unfolded = folded;
  // Turning each CR LF TAB back into one blank must restore the input, which shows that folding
  // loses and adds no other character.
  for (size_t p; (p = unfolded.find("\r\n\t")) != std::string::npos;) unfolded.replace(p, 3, " ");
  EXPECT_EQ(unfolded, words);
  EXPECT_EQ(FoldSpamText(std::string(100, 'x'), '\t'), std::string(100, 'x')) << "no blank, no fold";
  // A fold the text already holds starts a new line: its continuation blank
  // is never folded again (that made an empty line, ending the header).
  const std::string own_fold = std::string(80, 'a') + "\r\n b c";
  EXPECT_EQ(FoldSpamText(own_fold, '\t'), own_fold);
  // The second line holds one blank and 77 letters, so the blank before "d" stands exactly at
  // column 78 and is folded. The one before "e" comes early in the new line and stays.
  const std::string long_second = "a b\r\n " + std::string(77, 'c') + " d e";
  EXPECT_EQ(FoldSpamText(long_second, '\t'), "a b\r\n " + std::string(77, 'c') + "\r\n\td e");

  const ScoredMessage msg = Scored("fold_headers 1\n", "line one\r\nline two");
  EXPECT_EQ(ExpandSpamTemplate(msg, 1, words, false), folded);
  // Rows of the table begin with the padding blank of the score, so the break between them is a
  // valid fold. The last row's CR LF and the template's own LF have no blank behind them and
  // become blanks, which keeps "X-Injected" inside the value.
  const std::string summary = ExpandSpamTemplate(msg, 1, "_SUMMARY_\nX-Injected: 1", false);
  for (size_t at = summary.find('\n'); at != std::string::npos; at = summary.find('\n', at + 1)) {
    ASSERT_LT(at + 1, summary.size());
    EXPECT_TRUE(summary[at + 1] == ' ' || summary[at + 1] == '\t') << "a header value only folds: " << summary;
  }
  EXPECT_NE(summary.find(" X-Injected: 1"), std::string::npos);
}

TEST_F(SpamReportTest, FieldsByKind) {
  const std::string rules =
      "body A /money/\nscore A 6\nadd_header spam Flag YES\nadd_header ham Flag NO\n"
      "add_header all Level _STARS(*)_\nadd_header all Status _YESNO_, score=_HITS_ tests=_TESTS_\n"
      "add_header spam Gone x\nremove_header spam Gone\n";
  const std::string message = "From: a@example.test\r\nSubject: s\r\n\r\nmoney\r\n.\r\n";
  EXPECT_EQ(Report(rules, message),
            "From: a@example.test\r\nSubject: s\r\nX-Spam-Flag: YES\r\nX-Spam-Level: ******\r\n"
            "X-Spam-Status: Yes, score=6.00 tests=A\r\n\r\nmoney\r\n.\r\n");
  // The same message as before, but its total of 6 is capped to 0: the ham field replaces the spam
  // one, and Level stays as a field with an empty value.
  EXPECT_EQ(Report(rules, message, 0),
            "From: a@example.test\r\nSubject: s\r\nX-Spam-Flag: NO\r\nX-Spam-Level: \r\n"
            "X-Spam-Status: No, score=0.00 tests=A\r\n\r\nmoney\r\n.\r\n")
      << "a maximum score of 0 makes no message spam here";
}

TEST_F(SpamReportTest, SubjectTagKeepsTheEncoding) {
  const std::string rules = "body A /money/\nscore A 6\nrewrite_subject 1\nsubject_tag [SPAM]\n";
  // The fold's CR LF goes and its TAB stays, so the encoded word is kept as it was written. The
  // replaced field moves behind From.
  EXPECT_EQ(Report(rules, "Subject: =?utf-8?q?Caf=C3=A9?=\r\n\tau lait\r\nFrom: a@b\r\n\r\nmoney\r\n"),
            "From: a@b\r\nSubject: [SPAM] =?utf-8?q?Caf=C3=A9?=\tau lait\r\n\r\nmoney\r\n");
  EXPECT_EQ(Report(rules, "From: a@b\r\n\r\nmoney\r\n"), "From: a@b\r\nSubject: [SPAM]\r\n\r\nmoney\r\n")
      << "no Subject: one is added";
  EXPECT_EQ(Report(rules + "required_hits 10\n", "Subject: s\r\n\r\nmoney\r\n"), "Subject: s\r\n\r\nmoney\r\n")
      << "below the required hits nothing changes";
}

TEST_F(SpamReportTest, ReportSafeMessagesReadInPython) {
  // The closing dot line puts the file in the flat form, which is what makes MakeReport stuff the
  // ".dotted line" of the report.
  const std::string original =
      "From: Ann <ann@example.test>\r\nTo: bob@example.net\r\nSubject: money\r\nDate: Tue, 15 Dec 2026 12:00:00 "
      "+0000\r\nMessage-Id: <m1@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n"
      "Send money now\r\n..a dot-stuffed line\r\n\r\n.\r\n";
  const std::string rules =
      "body A /money/\nscore A 6\nreport Spam detection software, running on _HOSTNAME_, has\nreport .dotted line\n"
      "report _SUMMARY_\nadd_header all Status _YESNO_\n";
  struct Case {
    int safe;
    const char* type;
  };
  // 3 stands for the values above 2, which wrap in the same way as 1.
  for (const Case& c : {Case{1, "message/rfc822"}, Case{2, "text/plain"}, Case{3, "message/rfc822"}}) {
    SCOPED_TRACE(c.safe);
    const std::string file = Write(original);
    (void)ScoreMessage(file, {}, true, Rules(rules + "report_safe " + std::to_string(c.safe) + "\n"));
    const std::string report = base::ReadFileForTest(file);
    EXPECT_EQ(report.rfind("From: Ann <ann@example.test>\r\nTo: bob@example.net\r\nSubject: money\r\n", 0), 0u);
    EXPECT_NE(report.find("\r\n..dotted line\r\n"), std::string::npos) << "report lines are dot-stuffed";
    EXPECT_NE(report.find("X-Spam-Status: Yes\r\n"), std::string::npos);
    // Scoring has replaced m.eml by now, so the checker gets a fresh copy of the original to
    // compare with.
    const std::string original_file = Write(original, "original.eml");
    const std::string cmd = std::string(MAILSUITE_PYTHON) + " " + MAILSUITE_SPAM_REPORT_CHECK + " " + file + " " +
                            original_file + " " + c.type;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[2048] = {};
    // A checker that prints nothing gives "no answer", which fails the comparison below.
    const std::string verdict = fgets(buf, sizeof buf, p) ? buf : "no answer";
    pclose(p);
    EXPECT_EQ(verdict, "ok\n");
  }
  // Two reports never share a boundary.
  const std::string a = Write(original, "a.eml"), b = Write(original, "b.eml");
  (void)ScoreMessage(a, {}, true, Rules(rules + "report_safe 1\n"));
  (void)ScoreMessage(b, {}, true, Rules(rules + "report_safe 1\n"));
  const auto boundary = [](const std::string& f) {
    const std::string t = base::ReadFileForTest(f);
    const size_t at = t.find("boundary=\"");
    // The 10 skips `boundary="`, so the search finds the closing quote and not the opening one.
    return t.substr(at, t.find('"', at + 10) - at);
  };
  EXPECT_NE(boundary(a), boundary(b));
}

TEST_F(SpamReportTest, ARewriteThatCannotBeWrittenLeavesTheMessageWhole) {
  // Far above the limit set in the child, so no complete copy of the message can be written there.
  const std::string original = "From: a@b\r\nSubject: money\r\n\r\n" + std::string(20000, 'm') + "\r\n.\r\n";
  const std::string file = Write(original);
  // The file size limit holds for the whole process, and an ordinary process cannot raise a
  // lowered hard limit again, so it is set in a child only.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Every new file stops at 1 000 bytes: each rewrite fails.
    signal(SIGXFSZ, SIG_IGN);
    // Writing past this limit raises SIGXFSZ, which ends a process by default. Being ignored
    // above, it leaves the write to fail with an error that the code under test has to handle.
    rlimit small{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &small);
    (void)ScoreMessage(file, {}, true,
                       Rules("body A /m/\nscore A 9\nreport_safe 1\nreport x\nrewrite_subject 1\n"
                             "add_header all Flag _YESNO_\n"));
    // Leaves without running the exit handlers the child inherited from the test program.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(base::ReadFileForTest(file), original);
  EXPECT_EQ(base::CountEntriesForTest(dir_.path()), 1) << "no temporary is left";
}

}  // namespace
}  // namespace antispam
