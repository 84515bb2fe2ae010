/*
 * Checks filter evaluation from single conditions up to whole filters, mostly through tables of
 * cases whose reason text is printed on a mismatch. One fixture prepares a connection with a fixed
 * message, envelope and peer; its helpers build one condition and evaluate it against that
 * connection with a fresh record. A derived fixture uses shell scripts as conditions that log each
 * run, so a test can compare how many terms were evaluated as well as the result. The remaining
 * tests call the program, route, time window and message file checks directly. Rows of a table
 * share the connection, files on disk and process-wide hooks (log sink, program seam, clock), so
 * the state a row depends on is set just before it is evaluated.
 */
#include "delivery/filters/filter_evaluation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/codecs/base64.h"
#include "base/date_time.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/delivery_for_test.h"
#include "store/accounts/account_record.h"
#include "store/log/log.h"

namespace delivery {
namespace {

class FakePeer : public PeerSocket {
 public:
  std::string RemoteAddress() override { return "192.0.2.7"; }
  std::string LocalAddress() override { return "192.0.2.1"; }
};

// The tables below match these header values, so changing one changes expected results. The
// subject is an encoded word followed by plain text: "_" stands for a blank and =E2=82=AC for the
// euro sign in UTF-8, so conditions see "Invoice 12345 \xE2\x82\xAC for March". The expected log
// lines of ProgramConditions contain the same decoded text.
constexpr char kMessage[] =
    "From: \"Ann Example\" <ann@example.com>\r\n"
    "To: bob@example.org\r\n"
    "Cc: carl@example.net\r\n"
    "Subject: =?utf-8?Q?Invoice_12345_=E2=82=AC?= for March\r\n"
    "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\n"
    "Reply-To: billing@example.com\r\n"
    "X-Department: Sales\r\n"
    "X-Html: <b>bold</b> text\r\n"
    "Content-Type: text/plain; charset=\"iso-8859-1\"\r\n"
    "\r\n"
    "Hello\r\n";

class FilterEvaluationTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    conn_.message_file = WriteMessage("m.eml", kMessage);
    // Deliberately not the length of the short message above. Size conditions read this field and
    // not the file, so a row can claim any size without a message that large being written.
    conn_.message_size = 5000;
    conn_.sender = "<ann@example.com>";
    SetRecipients(conn_, "bob@example.org");
    conn_.helo_name = "mx.example.net";
    conn_.socket = &peer_;
  }

  // Evaluates one text condition on its own. The record is new in each call, so nothing scanned
  // for an earlier row can influence a later one. The flags go to CaseFlags, whose meaning depends
  // on the header type: for text, 1 makes the comparison case-sensitive and 2 strips HTML; for
  // type 24 the same field is the mask of virus status bits.
  bool Text(uint8_t header_type, uint8_t op, const std::string& pattern, uint8_t flags = 0) {
    ContentFilterCondition c;
    c.Expression = kConditionText;
    c.HeaderType = header_type;
    c.ContainType = op;
    c.Contain = pattern;
    c.CaseFlags = flags;
    ContentFilterRecord rec;
    return EvaluateCondition(conn_, c, rec);
  }

  // Evaluates one condition that is not a text test. What the threshold means depends on the kind:
  // bytes for 2, percent for 8, hundredths of a point for 9 and a set of flag bits for 6. The
  // smaller argument turns "greater than" into "less than" for the kinds that compare.
  bool Kind(uint8_t kind, int32_t threshold, bool smaller = false, const std::string& contain = "") {
    ContentFilterCondition c;
    c.Expression = kind;
    c.Threshold = threshold;
    c.MessageSizeSmaller = smaller ? 1 : 0;
    c.Contain = contain;
    ContentFilterRecord rec;
    return EvaluateCondition(conn_, c, rec);
  }

  Connection conn_;
  FakePeer peer_;
};

// Most operators come in pairs, a test and its negation: 0/1, 2/6, 3/7, 4/5, 8/9, 10/11 and 12/13.
// The negation is the plain opposite even when the pattern is unusable, so a missing list file or
// a regular expression that does not compile gives false for the first of a pair and true for the
// second.
TEST_F(FilterEvaluationTest, OperatorsByHeaderType) {
  // Only the last line can match the subject, and only if its trailing remark is cut off first:
  // "12345" occurs in the subject, "12345 // the invoice" does not. The "#" line, the blank line
  // and "foo" must not produce a match.
  base::WriteFileForTest(config() + "/words.txt", "# our words\r\nfoo\r\n\r\n12345 // the invoice\r\n");
  base::WriteFileForTest(config() + "/upper.txt", "INVOICE\r\n");
  base::ForceDirectories(config() + "/Lists");
  // The rows name this file with a backslash although it is created with a slash, so a match also
  // needs the separator converted. Its content differs from the subject only in letter case, which
  // keeps the case of the file name and the case of the comparison apart.
  base::WriteFileForTest(config() + "/Lists/Words.TXT", "INVOICE\r\n");
  struct Case {
    uint8_t header_type;
    uint8_t op;
    std::string pattern;
    uint8_t flags;
    bool want;
    const char* reason;
  };
  // The first rows run the operators against the subject (type 2); the later ones go through the
  // header types with few operators. For type 11 the pattern holds both the field name and the
  // text to compare, split at the colon: "X-Department: sales" looks up X-Department and compares
  // with "sales". An absent field compares as empty text, hence "No-Such: " holds and "No-Such: x"
  // does not.
  const Case cases[] = {
      {2, 0, "invoice 12345 \xE2\x82\xAC for march", 0, true, "equals, encoded word decoded, case ignored"},
      {2, 0, "invoice 12345 \xE2\x82\xAC for march", 1, false, "equals, case-sensitive"},
      {2, 1, "x", 0, true, "differs"},
      {2, 2, "INVOICE", 0, true, "begins with"},
      {2, 6, "invoice", 0, false, "does not begin with"},
      {2, 3, "march", 0, true, "ends with"},
      {2, 3, "a much longer pattern than the subject of this test message", 0, false,
       "ends with: pattern longer than the value"},
      {2, 7, "a much longer pattern than the subject of this test message", 0, true,
       "does not end with: pattern longer than the value"},
      {2, 4, "12345", 0, true, "contains"},
      {2, 5, "12345", 0, false, "does not contain"},
      {2, 4, "", 0, false, "an empty pattern is found nowhere"},
      {2, 8, "nothing; MARCH", 0, true, "second list item in capitals"},
      {2, 8, "nothing; MARCH", 1, false, "list item, case-sensitive"},
      {2, 9, "nothing; MARCH", 0, false, "none of the list"},
      {2, 8, "; ;", 0, false, "empty items never match"},
      {2, 10, "invoice [0-9]+", 0, true, "regular expression"},
      {2, 10, "^INVOICE", 0, true, "regular expression, caseless"},
      {2, 10, "^INVOICE", 1, false, "regular expression, case-sensitive"},
      {2, 11, "invoice [0-9]+", 0, false, "regular expression does not match"},
      {2, 10, "(unclosed", 0, false, "a pattern that does not compile never matches"},
      {2, 11, "(unclosed", 0, true, "... so its negation holds"},
      {2, 12, "words.txt", 0, true, "a line of the list file occurs"},
      {2, 13, "words.txt", 0, false, "no line of the list file occurs"},
      {2, 12, "upper.txt", 1, false, "list file, case-sensitive"},
      {2, 12, "upper.txt", 0, true, "list file, case ignored"},
      {2, 12, "missing.txt", 0, false, "missing list file"},
      // The file name is opened as written; only the comparison ignores case.
      {2, 12, "Lists\\Words.TXT", 0, true, "a list file name with capitals, case ignored"},
      {2, 13, "Lists\\Words.TXT", 0, false, "... negated"},
      {2, 12, "Lists\\Words.TXT", 1, false, "... case-sensitive: \"INVOICE\" is not in the subject"},
      {2, 12, "lists\\words.txt", 0, false, "the file name's letter case counts on this file system"},
      {2, 13, "missing.txt", 0, true, "missing list file, negated"},
      {2, 12, "../words.txt", 0, false, "a list file outside the configuration folder"},
      {2, 14, "x", 0, false, "operator 14 does not exist"},
      {0, 4, "ann@example.com", 0, true, "From"},
      {1, 0, "bob@example.org", 0, true, "To"},
      {3, 2, "carl", 0, true, "Cc"},
      {5, 4, "2026", 0, true, "Date"},
      {7, 0, "billing@example.com", 0, true, "Reply-To"},
      {9, 0, "<bob@example.org>", 0, true, "envelope recipients, no final ;"},
      {10, 0, "<ann@example.com>", 0, true, "envelope sender"},
      {11, 0, "X-Department: sales", 0, true, "a named field"},
      {11, 0, "X-Department: other", 0, false, "a named field, other value"},
      {11, 4, "X-Html: bold text", 2, true, "HTML stripped"},
      {11, 4, "X-Html: bold text", 0, false, "HTML kept"},
      {11, 0, "No-Such: x", 0, false, "absent field"},
      {11, 0, "No-Such: ", 0, true, "absent field is the empty text"},
      {12, 4, "x-department: sales\r\nx-html", 0, true, "the whole header"},
      {15, 0, "192.0.2.7", 0, true, "peer address"},
      {16, 0, "MX.example.net", 0, true, "HELO name"},
      {22, 0, "iso-8859-1", 0, true, "charset"},
      {25, 0, "anything", 0, true, "type 25 always holds"},
      {29, 0, "", 0, true, "an unknown type tests the empty text"},
      {29, 4, "x", 0, false, "... which contains nothing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(c.header_type, c.op, c.pattern, c.flags), c.want)
        << c.reason << " (type " << int(c.header_type) << ", operator " << int(c.op) << ")";
  }
}

// Types 20, 23 and 28 read a flag of the connection and need no pattern; types 26 and 27 compare
// the message size with the number in the pattern. A negative operator (1, 5 or 13 here) inverts
// the outcome. Types 26 and 27 include the limit, so 5000 bytes satisfy both for "5000", whereas
// kind 2 below is strict and 1000 bytes fail against 1000 in both directions.
TEST_F(FilterEvaluationTest, FlagAndSizeTests) {
  struct Case {
    uint8_t header_type;
    uint8_t op;
    std::string pattern;
    int32_t size;
    bool is_spam, authenticated, trusted;
    bool want;
    const char* reason;
  };
  const Case cases[] = {
      {20, 0, "", 5000, false, false, false, false, "not spam"},
      {20, 1, "", 5000, false, false, false, true, "negative operator inverts: a message that is not spam"},
      {20, 0, "", 5000, true, false, false, true, "spam"},
      {23, 0, "", 5000, false, true, false, true, "authenticated"},
      {23, 5, "", 5000, false, true, false, false, "authenticated, inverted"},
      {28, 0, "", 5000, false, false, true, true, "trusted address"},
      {28, 13, "", 5000, false, false, true, false, "trusted address, inverted"},
      {26, 0, "5000", 5000, false, false, false, true, "at most 5000 bytes: 5000"},
      {26, 0, "5000", 5001, false, false, false, false, "at most 5000 bytes: 5001"},
      {26, 1, "5000", 5001, false, false, false, true, "at most, inverted"},
      {27, 0, "5000", 5000, false, false, false, true, "at least 5000 bytes: 5000"},
      {27, 0, "5000", 6000, false, false, false, true, "at least 5000 bytes: 6000"},
      {27, 0, "5000", 4999, false, false, false, false, "at least 5000 bytes: 4999"},
      {27, 0, "12abc", 12, false, false, false, true, "the pattern read by StrToNum"},
  };
  for (const Case& c : cases) {
    // Each row sets all four inputs, because the connection is shared and a flag left from the row
    // before would change the result.
    conn_.message_size = c.size;
    conn_.spam.is_spam = c.is_spam;
    conn_.authenticated = c.authenticated;
    conn_.trusted_ip = c.trusted;
    EXPECT_EQ(Text(c.header_type, c.op, c.pattern), c.want) << c.reason;
  }

  struct KindCase {
    uint8_t kind;
    int32_t threshold;
    bool smaller;
    int32_t size;
    bool want;
    const char* reason;
  };
  // The Bayes value is in hundredths of a percent and loses its fraction before the comparison:
  // 9150 counts as 91, so it is above 90 but not above 91. The score is compared in hundredths as
  // it is, 520 against 500.
  conn_.spam.bayes_value = 9150;
  conn_.spam.score = 520;
  // The row with threshold -1 guards the signed comparison: size 0 is greater than -1, but with
  // unsigned numbers -1 would become the largest value and the row would fail.
  const KindCase kinds[] = {
      {2, 1000, true, 1000, false, "smaller than 1000: exactly 1000"},
      {2, 1000, true, 999, true, "smaller than 1000: 999"},
      {2, 1000, false, 1001, true, "greater than 1000: 1001"},
      {2, 1000, false, 1000, false, "greater than 1000: exactly 1000"},
      {2, -1, false, 0, true, "signed comparison"},
      {8, 90, false, 0, true, "Bayes 9150 is 91 percent, above 90"},
      {8, 91, false, 0, false, "91 is not above 91"},
      {8, 92, true, 0, true, "below 92"},
      {9, 500, false, 0, true, "score 5.20 above 5.00"},
      {9, 520, true, 0, false, "not below itself"},
      {1, 0, false, 0, false, "kind 1 never holds"},
      {3, 0, false, 0, true, "kind 3 always holds"},
      {11, 0, false, 0, false, "unknown kind"},
      {255, 0, false, 0, false, "unknown kind"},
  };
  for (const KindCase& k : kinds) {
    conn_.message_size = k.size;
    EXPECT_EQ(Kind(k.kind, k.threshold, k.smaller), k.want) << k.reason;
  }
}

TEST_F(FilterEvaluationTest, VirusStatusAndAddresses) {
  struct VirusCase {
    uint8_t status;
    uint8_t mask;
    bool want;
  };
  // Bit 0 of the status must be set for any match, so status 2 with mask 2 is false. With mask 0
  // that bit is enough; otherwise status and mask must share a bit. Status 1 | 4 and mask 6 share
  // bit value 4 and match, while 1 | 2 and mask 8 share none.
  const VirusCase virus[] = {{0, 0, false}, {1, 0, true}, {1 | 8, 8, true}, {1 | 2, 8, false}, {2, 2, false},
                             {1 | 2, 2, true}, {1 | 4, 6, true}};
  for (const VirusCase& v : virus) {
    conn_.virus.status = v.status;
    EXPECT_EQ(Text(24, 0, "", v.mask), v.want) << "status " << int(v.status) << " mask " << int(v.mask);
  }

  struct AddressCase {
    std::string sender;
    std::string recipients;
    int32_t flags;
    bool want;
    const char* reason;
  };
  // For kind 6 the threshold is a set of bits: 1 tests the recipients instead of the sender, 2
  // inverts the sense, 8 asks for an existing account. Inverting recipients means "none is local",
  // not "not all are local", so a list with one local and one remote address fails with 1 and also
  // with 3.
  const AddressCase addresses[] = {
      {"<ann@example.com>", "x@other.net", 0, true, "local sender"},
      {"<ann@other.net>", "x@other.net", 0, false, "remote sender"},
      {"<ann@other.net>", "x@other.net", 2, true, "remote sender, sense inverted"},
      {"<ann@example.com>", "a@example.com;b@example.org", 1, true, "every recipient local"},
      {"<ann@example.com>", "a@example.com;b@other.net", 1, false, "one recipient remote"},
      {"<ann@example.com>", "a@other.net;b@other.org", 3, true, "no recipient local"},
      {"<ann@example.com>", "a@example.com;b@other.org", 3, false, "one recipient local"},
      {"<nobody@example.com>", "x@other.net", 4, true, "local sender without an account (bit 3 clear)"},
      {"<nobody@example.com>", "x@other.net", 12, false, "local sender must have an account (bit 3 set)"},
  };
  for (const AddressCase& a : addresses) {
    conn_.sender = a.sender;
    SetRecipients(conn_, a.recipients);
    EXPECT_EQ(Kind(6, a.flags), a.want) << a.reason;
  }
}

// A condition that is its value and can be counted.
struct Term {
  // Table rows fill a term by position, so the order of these fields matters: {false, 1, 0, 1, 0}
  // is a false term joined with AND, not negated, that opens one parenthesis and closes none.
  bool value;
  bool join_and;
  bool logical_not;
  uint16_t open;
  uint16_t close;
};

class CombinationTest : public FilterEvaluationTest {
 protected:
  void SetUp() override {
    FilterEvaluationTest::SetUp();
    log_ = root() + "/ran.log";
    // Program conditions hold when the program's exit code is not 0.
    for (const char* name : {"yes", "no"}) {
      const std::string script = root() + "/" + name + ".sh";
      // Appending with >> lets the runs of one filter add up, one line for each. The exit codes
      // are the reverse of shell habit: "yes" ends with 1 because a non-zero code makes the
      // condition true.
      base::WriteFileForTest(script, std::string("#!/bin/sh\necho ") + name + " >> '" + log_ + "'\nexit " +
                                         (std::string(name) == "yes" ? "1" : "0") + "\n");
      // The script is started as a program, so it needs execute permission.
      chmod(script.c_str(), 0755);
    }
  }
  // Turns terms into a real condition list. Terms of equal value share a script, so the log shows
  // how many terms ran and with which value, but not their position in the list.
  ContentFilterConditions Build(const std::vector<Term>& terms) {
    ContentFilterConditions list;
    for (const Term& t : terms) {
      ContentFilterCondition c;
      c.Expression = kConditionProgram;
      c.Threshold = 2;  // a program
      c.Contain = root() + (t.value ? "/yes.sh" : "/no.sh");
      c.JoinAnd = t.join_and;
      c.LogicalNot = t.logical_not;
      c.BracketsLeft = t.open;
      c.BracketsRight = t.close;
      list.push_back(c);
    }
    return list;
  }
  // Counts the runs since the log was last emptied. An empty log has to give 0, which the row
  // without conditions relies on.
  size_t Ran() { return base::SplitTextLines(base::ReadFileForTest(log_)).size(); }
  std::string log_;
};

// Terms combine strictly left to right, with no precedence of AND over OR. A term is skipped when
// its join cannot change the result so far, but evaluation goes on: in "true OR B AND C", B is
// skipped and C still decides. Skipping is by term and not by group, so in "false AND (B OR C)" B
// is skipped, C runs, and the result stays false.
TEST_F(CombinationTest, LeftToRightWithParentheses) {
  struct Case {
    std::vector<Term> terms;
    bool want;
    size_t ran;
    const char* reason;
  };
  // The run count separates cases that the result alone cannot. With an unclosed parenthesis both
  // true terms run and the filter is still false. In the last row each term is negated before the
  // join, so two false terms give true AND true.
  const Case cases[] = {
      {{}, false, 0, "no condition"},
      {{{true, 0, 0, 0, 0}}, true, 1, "one"},
      {{{true, 0, 1, 0, 0}}, false, 1, "one, negated"},
      {{{true, 0, 0, 0, 0}, {false, 1, 0, 0, 0}, {true, 0, 0, 0, 0}}, true, 3, "(A and B) or C"},
      {{{true, 0, 0, 0, 0}, {false, 0, 0, 0, 0}, {false, 1, 0, 0, 0}}, false, 2,
       "A true, OR B false, AND C false: (A or B) and C; B is not run, C still is"},
      {{{false, 0, 0, 0, 0}, {true, 1, 0, 0, 0}, {true, 0, 0, 0, 0}}, true, 2,
       "A false AND B skipped, OR C true"},
      {{{false, 0, 0, 0, 0}, {true, 1, 0, 0, 0}, {true, 1, 0, 0, 0}}, false, 1, "AND after false, twice"},
      {{{true, 0, 0, 0, 0}, {false, 1, 0, 1, 0}, {true, 0, 0, 0, 1}}, true, 3, "A and (B or C)"},
      {{{false, 0, 0, 0, 0}, {false, 1, 0, 1, 0}, {true, 0, 0, 0, 1}}, false, 2,
       "A false and (B or C): B is skipped, C runs after the parenthesis"},
      {{{true, 0, 0, 0, 0}, {false, 1, 0, 1, 0}, {false, 0, 0, 0, 1}, {true, 0, 0, 0, 0}}, true, 4,
       "A and (B or C) or D"},
      {{{true, 0, 0, 1, 0}, {false, 1, 0, 0, 1}, {true, 0, 0, 0, 0}}, true, 3, "(A and B) or C"},
      {{{true, 0, 0, 1, 0}, {true, 0, 0, 0, 0}}, false, 2, "an unclosed parenthesis evaluates to false"},
      {{{false, 0, 1, 0, 0}, {false, 1, 1, 0, 0}}, true, 2, "not A and not B"},
  };
  for (const Case& c : cases) {
    // Empties the log so that only this row is counted. It also creates the file for the first
    // row, which runs no script.
    base::WriteFileForTest(log_, "");
    const ContentFilterConditions list = Build(c.terms);
    ContentFilterRecord rec;
    EXPECT_EQ(EvaluateFilter(conn_, list, rec), c.want) << c.reason;
    EXPECT_EQ(Ran(), c.ran) << c.reason << ": programs run";
    // The record keeps the address of the list, not a copy, so the list must live as long as the
    // record is in use.
    EXPECT_EQ(rec.ConditionList, &list);
  }
}

TEST_F(CombinationTest, ProgramConditions) {
  std::vector<store::LogLine> lines;
  std::mutex mu;
  // The sink collects into local variables. It takes a lock because a sink may be called from more
  // than one thread.
  store::LogSink previous = store::SetLogSink([&](const store::LogLine& l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(l);
  });
  struct Case {
    std::string command;
    bool want;
    std::string logged;
    const char* reason;
  };
  const std::string exit3 = root() + "/exit3.sh";
  // The exit code reveals whether the message file was passed: 3 when the first argument is an
  // existing file, 9 when it is not.
  base::WriteFileForTest(exit3, "#!/bin/sh\n[ -f \"$1\" ] || exit 9\nexit 3\n");
  chmod(exit3.c_str(), 0755);
  const std::string argc = root() + "/argc.sh";
  base::WriteFileForTest(argc, "#!/bin/sh\necho $# > '" + root() + "/argc.out'\nexit 3\n");
  chmod(argc.c_str(), 0755);
  // A plain command gets the quoted message file appended; a command with a bar or a %%...%% value
  // does not, which is why exit3 ends with 9 in the bar row and is still true. The logged column
  // is the beginning of the expected line, not all of it.
  const Case cases[] = {
      {root() + "/no.sh", false, "Executable " + root() + "/no.sh \"" + conn_.message_file + "\" Success [0]",
       "exit code 0 is false"},
      {exit3, true, "Executable " + exit3 + " \"" + conn_.message_file + "\" Success [3]",
       "the message file is the argument; exit code 3 is true"},
      {exit3 + " | ignored", true, "Executable " + exit3 + " Success [9]", "text before the bar, no message file"},
      {root() + "/missing.sh", false, "Executable " + root() + "/missing.sh \"" + conn_.message_file + "\" Failure",
       "a program that cannot start"},
      {exit3 + " %%Sender%%|nobody;;secret", false, "Executable " + exit3 + " <ann@example.com>|***",
       "credentials of an expanded line are not logged"},
      {argc + " %%Subject%%", true, "Executable " + argc + " \"Invoice 12345 \xE2\x82\xAC for March\" Success [3]",
       "a message value is one argument"},
      {argc + " archive\\%%Subject%%", true,
       "Executable " + argc + " \"archive\\Invoice 12345 \xE2\x82\xAC for March\" Success [3]",
       "a backslash right before the value: still one argument"},
  };
  for (const Case& c : cases) {
    lines.clear();
    EXPECT_EQ(RunProgramCondition(conn_, 2, c.command), c.want) << c.reason;
    // Locked only after the command has run: the sink takes the same mutex, which is not
    // recursive, so holding it during the call would block the logging.
    std::lock_guard<std::mutex> lock(mu);
    // Stops the test on a wrong count, because the checks below read the first line.
    ASSERT_EQ(lines.size(), 1u) << c.reason;
    EXPECT_EQ(lines[0].text.substr(0, c.logged.size()), c.logged) << c.reason;
    EXPECT_EQ(lines[0].text.find("secret"), std::string::npos) << c.reason;
    EXPECT_EQ(lines[0].kind, 0);
    EXPECT_EQ(lines[0].source, "SYSTEM");
  }
  // Each run overwrites argc.out, so this sees the last row, the one with the backslash. The
  // subject has four blanks; split at them, the count would be 5 instead of 1.
  EXPECT_EQ(base::ReadFileForTest(root() + "/argc.out"), "1\n") << "the subject's blanks split nothing";

  // A message value that brings a logon part runs nothing.
  lines.clear();
  conn_.sender = "<x|root@example.com>";
  EXPECT_FALSE(RunProgramCondition(conn_, 2, exit3 + " %%Sender%%"));
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(lines.size(), 2u) << "why it was refused, then the outcome";
    // Neither line repeats the sender's value: the first breaks off before the macro, the second
    // shows the macro unexpanded.
    EXPECT_EQ(lines[0].text, "Command not run, a message value holds \"|\" or NUL: " + exit3 + " ...");
    EXPECT_EQ(lines[1].text, "Executable " + exit3 + " %%Sender%% Failure");
  }
  conn_.sender = "<ann@example.com>";
  // The collecting sink refers to local variables of this test, so the former one has to be back
  // before they go out of scope.
  store::SetLogSink(previous);

  // Libraries and URLs go to the executable-accounts seam.
  struct Calls : ProgramConditionCalls {
    // Notes the call and its calling convention and answers true, so the results expected below
    // are the fake's own answers passed through.
    bool CallFilterDll(Connection&, std::string_view library, bool c_convention) override {
      seen += std::string(library) + (c_convention ? ":c " : ":std ");
      return true;
    }
    bool CallAccountURL(Connection&, std::string_view url) override {
      seen += std::string(url) + ":url ";
      return true;
    }
    std::string seen;
  } calls;
  ProgramConditionCalls* before = SetProgramConditionCalls(&calls);
  EXPECT_TRUE(RunProgramCondition(conn_, 0, "a.so"));
  EXPECT_TRUE(RunProgramCondition(conn_, 1, "b.so"));
  EXPECT_TRUE(RunProgramCondition(conn_, 3, "http://x/"));
  // An unknown program type is false without reaching the seam, as the missing "x" in the recorded
  // calls confirms.
  EXPECT_FALSE(RunProgramCondition(conn_, 4, "x"));
  EXPECT_EQ(calls.seen, "a.so:std b.so:c http://x/:url ");
  SetProgramConditionCalls(before);
  // Has to come after the former seam is back, because the fake would answer true for any library.
  EXPECT_FALSE(RunProgramCondition(conn_, 0, root() + "/missing.so")) << "a library that does not load";
}

TEST_F(CombinationTest, RouteConditions) {
  // Expression 3 always holds and expression 1 never does, so the outcome of each file is known
  // without looking at the message.
  const std::string holds = "<CONTENTFILTER><F><CONDITION><EXPRESSION>3</EXPRESSION></CONDITION></F></CONTENTFILTER>";
  const std::string fails = "<CONTENTFILTER><F><CONDITION><EXPRESSION>1</EXPRESSION></CONDITION></F></CONTENTFILTER>";
  base::WriteFileForTest(config() + "/holds.xml", holds);
  base::WriteFileForTest(config() + "/fails.xml", fails);
  base::WriteFileForTest(config() + "/empty.xml", "");
  base::WriteFileForTest(config() + "/nofilter.xml", "<OTHER/>");
  struct Case {
    uint8_t kind;
    std::string file;
    std::string program;
    bool want;
    const char* reason;
  };
  // The two kinds treat failure in opposite ways: a missing or empty filter file lets the route go
  // ahead, while a program that cannot start stops it. The absolute name row uses the failing
  // filter on purpose, since a file that was not found would give true. For other kinds the
  // failing file is not consulted.
  const Case cases[] = {
      {0, "holds.xml", "", true, "the first filter holds"},
      {0, "fails.xml", "", false, "the first filter fails"},
      {0, "missing.xml", "", true, "a missing file does not stop the route"},
      {0, "empty.xml", "", true, "an empty file does not stop the route"},
      {0, "nofilter.xml", "", false, "a file without filters"},
      {0, config() + "/fails.xml", "", false, "an absolute name"},
      {1, "", root() + "/yes.sh", true, "a program that exits with 1"},
      {1, "", root() + "/no.sh", false, "a program that exits with 0"},
      {1, "", root() + "/missing.sh", false, "a program that cannot start"},
      {2, "fails.xml", "", true, "kind 2: always"},
      {7, "fails.xml", "", true, "other kinds: always"},
  };
  for (const Case& c : cases) {
    // A new record for each row, filled by byte position: the file name at 773, the kind at 1029
    // and the program at 1030.
    store::UserRecord account;
    account.SetByte(0, 4);
    account.SetText(773, 255, c.file);
    account.SetByte(1029, c.kind);
    account.SetText(1030, 255, c.program);
    account.SetByte(1543, 2);
    EXPECT_EQ(RouteConditionHolds(conn_, account), c.want) << c.reason;
  }
}

TEST(TimeWindowTest, WindowsUnderAnInjectedClock) {
  // Fixes the time zone so that the hours set on the clock below are also the local hours the
  // windows are compared with.
  base::ScopedTz tz("UTC0");
  base::ManualClock clock;
  base::ScopedClock use(clock);
  // 2026-12-15 is a Tuesday.
  const double day = *base::EncodeDate(2026, 12, 15);
  // Sets the clock to a time on the chosen day: whole days since the Unix epoch times 86400, plus
  // the seconds into the day. For 23:30 that adds 82800 + 1800 = 84600.
  auto at = [&](int h, int m) { clock.SetWallUnix(static_cast<int64_t>((day - base::kUnixEpochDay) * 86400) + h * 3600 + m * 60); };
  // The last argument of CodeTimeWindow gives the direction: false writes the window as text, true
  // reads it back. Rows pass through the coded form, so they test the encoding along with the
  // condition.
  auto code = [](TimeWindow w) {
    std::string coded;
    CodeTimeWindow(coded, w, false);
    return coded;
  };
  // Times are fractions of a day. A start later than the end means the window runs past midnight:
  // 23:30 is after the start and 05:00 before the end, so both are inside, while 12:00 is neither.
  // Both ends belong to the window.
  TimeWindow night;
  night.time_on = true;
  night.start = 22.0 / 24;
  night.end = 6.0 / 24;
  TimeWindow office;
  office.time_on = true;
  office.start = 9.0 / 24;
  office.end = 17.0 / 24;
  TimeWindow tuesday;
  tuesday.weekdays_on = true;
  tuesday.weekdays[2] = 1;  // Sunday first
  TimeWindow december;
  december.dates_on = true;
  december.first_day = day - 1;
  // The range ends on the very day tested, at noon. The whole last day must count, although noon
  // is half a day past this value.
  december.last_day = day;
  TimeWindow off_days = december;
  off_days.first_day = day + 1;
  off_days.last_day = day + 3;
  struct Case {
    TimeWindow window;
    int h, m;
    bool want;
    const char* reason;
  };
  const Case cases[] = {
      {night, 23, 30, true, "past midnight: 23:30"},
      {night, 5, 0, true, "past midnight: 05:00"},
      {night, 12, 0, false, "past midnight: 12:00"},
      {night, 22, 0, true, "at the start"},
      {night, 6, 0, true, "at the end"},
      {office, 12, 0, true, "inside"},
      {office, 8, 59, false, "before"},
      {office, 17, 1, false, "after"},
      {tuesday, 12, 0, true, "the allowed weekday"},
      {december, 12, 0, true, "the last day of the range"},
      {off_days, 12, 0, false, "before the date range"},
      {TimeWindow{}, 3, 0, true, "nothing on: always"},
  };
  for (const Case& c : cases) {
    at(c.h, c.m);
    EXPECT_EQ(TimeWindowCondition(code(c.window)), c.want) << c.reason;
  }
  at(12, 0);
  // Moves the permission from Tuesday to Wednesday while the clock stays on Tuesday.
  tuesday.weekdays[2] = 0;
  tuesday.weekdays[3] = 1;
  EXPECT_FALSE(TimeWindowCondition(code(tuesday))) << "Wednesday only";

  // The coded form: 42 bytes, Base64; a shorter text is zero-filled.
  std::string coded = code(night);
  EXPECT_EQ(base::DecodeBase64(coded).size(), kTimeWindowBytes);
  // Pins the stored text exactly: a change to the order or width of the coded fields would make
  // existing filter files read differently. 42 bytes are 14 groups of three, so the text has 56
  // characters and no padding.
  EXPECT_EQ(coded, "AAAAAAAAAAABVVVVVVVV7T8AAAAAAADQPwAAAAAAAAAAAAAAAAAAAAAA") << "the fixture filter file's window";
  TimeWindow back;
  CodeTimeWindow(coded, back, true);
  EXPECT_TRUE(back.time_on);
  EXPECT_DOUBLE_EQ(back.start, 22.0 / 24);
  EXPECT_TRUE(TimeWindowCondition("")) << "an empty record has nothing on";
  // These 12 characters decode to 9 bytes; the other 33 of the record are taken as zero.
  EXPECT_TRUE(TimeWindowCondition("AAAAAAAAAAAB")) << "time range on, start and end 0: the time 12:00 is past 0";
}

// The flags choose the tests: 1 for a CR or LF without its partner, 2 for a dot line before the
// end, 4 for ^Z and 8 for NUL. A dot line that ends the file is the normal end of a message and no
// defect, but a single byte after it makes it one.
TEST(MessageFileDefectsTest, Bits) {
  base::TempDirForTest dir;
  const std::string file = dir.path() + "/m";
  struct Case {
    std::string bytes;
    uint8_t flags;
    bool want;
    const char* reason;
  };
  // With 2046 bytes in front, CR LF fills the first 2048-byte block exactly and the dot opens the
  // next, so the sequence is found only if state carries over between blocks. With 2047 bytes the
  // split falls between CR and LF instead.
  const std::string block(2046, 'a');
  // Strings with a NUL are built with an explicit length, since a plain literal would end at the
  // NUL.
  const Case cases[] = {
      {"a\r\nb\r\n", 1, false, "CR LF pairs"},
      {"a\nb\r\n", 1, true, "a lone LF"},
      {"a\r\nb\r", 1, true, "a CR at the very end"},
      {"a\r\n.\r\nb", 2, true, "an inner dot line"},
      {"a\r\n.\r\n", 2, false, "the final dot line"},
      {"a\r\n.\r\n", 1, false, "the final dot line is no CR/LF defect"},
      {"a\x1a\r\n", 4, true, "^Z"},
      {"a\x1a\r\n", 8, false, "^Z is not NUL"},
      {std::string("a\0b", 3), 8, true, "NUL"},
      {std::string("a\0b", 3), 0, false, "no flags: no test"},
      {block + "\r\n.\r\nx", 2, true, "inner dot line across the 2048-byte edge"},
      {block + "\r\n.\r\n", 2, false, "dot line ending the file right after the edge"},
      {std::string(2047, 'a') + "\r\n.\r\n" + "x", 2, true, "the sequence starts at the last byte of a block"},
      {std::string(2047, 'a') + "\r" + "\n", 1, false, "a block ending in CR whose LF follows"},
      {std::string(4096, 'a') + "\r\n.\r\n" + std::string(10, 'b'), 2, true, "two blocks later"},
  };
  for (const Case& c : cases) {
    base::WriteFileForTest(file, c.bytes);
    EXPECT_EQ(CheckMessageFile(file, c.flags), c.want) << c.reason;
  }
  // Even with all four tests on (1 + 2 + 4 + 8 = 15), a file that does not exist is reported as
  // having no defect.
  EXPECT_FALSE(CheckMessageFile(dir.path() + "/missing", 15));
}

}  // namespace
}  // namespace delivery
