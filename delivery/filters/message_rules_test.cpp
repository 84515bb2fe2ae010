/*
 * Checks how rule lines are parsed and what the rule files then do to a message. The two table
 * tests call the parsers directly. The other tests write rule files into the configuration folder
 * or a mailbox, build a message with Mail, and pass it to CheckBypassLists, which reads the rules
 * at global, domain and account level. Results are read from its return value, the deleted flag,
 * the spam flags and recipient states kept in the Connection, and from a recorder that stands in
 * for local delivery. The rule files must exist before the call, and a recorder must be swapped
 * out again before it goes out of scope.
 */
#include "delivery/filters/message_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files/paths.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/delivery_for_test.h"
#include "delivery/filters/list_file_conditions.h"
#include "delivery/filters/part_scan.h"
#include "delivery/filters/rule_mail.h"
#include "delivery/mail_for_test.h"
#include "store/accounts/account_record.h"
#include "tests/run_capture.h"

namespace delivery {
namespace {

// ParseRuleCondition works in place: it returns the decoded codes and leaves just the value in the
// line. For "Y!$#~x", Y gives header type 12, $ and # add 1 and 2 to make case flags 3, and ~ is
// operator 8, which the ! turns into 9. Negation shows up twice in the result, in the negated flag
// and in the operator code: 0 becomes 1, 8 becomes 9, 12 becomes 13.
TEST(RuleLineTest, ParseRuleCondition) {
  struct Case {
    std::string line;
    std::string value;
    uint8_t header_type;
    uint8_t contain_type;
    bool negated;
    uint8_t case_flags;
    const char* reason;
  };
  // The codes are looked for in the first five characters. With an operator there, the value
  // starts right after it; without one, five characters are removed whatever they are, so
  // "$abcdefg" loses "$abcd" and keeps "efg", and "HBBBB~x" keeps "~x" because its operator is the
  // sixth. A line that names no header type gets 11, and one without an operator gets 8, or 9 when
  // negated.
  const Case cases[] = {
      {"~cheap", "cheap", 11, 8, false, 0, "defaults: named field, list items"},
      {"!B~w1;w2", "w1;w2", 6, 9, true, 0, "negated body list test"},
      {"S=ann@example.com", "ann@example.com", 10, 0, false, 0, "sender equals"},
      {"!S=x", "x", 10, 1, true, 0, "equals negated: differs"},
      {"${Subject: Hi", "Subject: Hi", 11, 2, false, 1, "case-sensitive begins-with"},
      {"#B}end", "end", 6, 3, false, 2, "strip HTML, ends-with"},
      {"!A^\\.exe$", "\\.exe$", 8, 11, true, 0, "regex negated"},
      {"R&list.dat", "list.dat", 9, 12, false, 0, "list file"},
      {"!I&ips.dat", "ips.dat", 15, 13, true, 0, "list file negated"},
      {"G=1000", "1000", 27, 0, false, 0, "size at least"},
      {"Y!$#~x", "x", 12, 9, true, 3, "five codes then the operator"},
      {"*=", "", 25, 0, false, 0, "always, no value"},
      {"B  ~x", "x", 6, 8, false, 0, "blanks are skipped"},
      // No operator among the first five: those five go, the sixth stays.
      {"!B   word", "word", 6, 9, true, 0, "the sixth character is the value's"},
      {"$abcdefg", "efg", 11, 8, false, 1, "unknown letters are skipped and removed"},
      {"!B", "", 6, 9, true, 0, "shorter than five"},
      {"HBBBB~x", "~x", 6, 8, false, 0, "the operator past five is value"},
  };
  for (const Case& c : cases) {
    // A copy is parsed because the call shortens its argument, while the failure message still
    // needs the full line.
    std::string line = c.line;
    const RuleCondition got = ParseRuleCondition(line);
    EXPECT_EQ(line, c.value) << c.reason << ": line " << c.line;
    EXPECT_EQ(got.header_type, c.header_type) << c.reason;
    EXPECT_EQ(got.contain_type, c.contain_type) << c.reason;
    EXPECT_EQ(got.negated, c.negated) << c.reason;
    EXPECT_EQ(got.case_flags, c.case_flags) << c.reason;
  }
}

// ParseRuleAction splits off the action and tells whether the remainder is a section number, an
// address pattern or a condition. It rewrites the line, the action and the parameters, and carries
// the section's action from line to line through the current value.
TEST(RuleLineTest, ParseRuleAction) {
  struct Case {
    std::string line;
    uint8_t current_before;
    RuleLineKind kind;
    std::string rest;
    uint8_t action;
    uint8_t current_after;
    std::string params;
    const char* reason;
  };
  // A line with its own action leaves the section alone: "3:*@spam.net" yields action 3 while the
  // current one stays 0. "*@dom.com" under section 2 takes over the 2. After a parameter list
  // exactly one character is dropped, be it a blank or the x in ")x*@a.com". A condition needs its
  // operator within the first four characters, so "!B~x" is one and "abcd~x", with its ~ in fifth
  // place, is a pattern.
  const Case cases[] = {
      {"3", 0, kRuleSection, "3", 3, 3, "", "a section line"},
      {"5", 0, kRulePattern, "5", 0, 0, "", "5 is no section"},
      {"*@dom.com", 2, kRulePattern, "*@dom.com", 2, 2, "", "the section's action"},
      {"3:*@spam.net", 0, kRulePattern, "*@spam.net", 3, 0, "", "own action"},
      {"3: ~x", 0, kRuleCondition, "~x", 3, 0, "", "own action, condition"},
      {"1(C) *@a.com", 0, kRulePattern, "*@a.com", 1, 0, "C", "action list"},
      {"1(C,F:a@b.c)x*@a.com", 0, kRulePattern, "*@a.com", 1, 0, "C,F:a@b.c", "one character after ) goes"},
      {"1(C", 0, kRulePattern, "", 1, 0, "C", "no ): the list runs to the end"},
      {"3:", 0, kRulePattern, "3:", 0, 0, "", "two characters are a pattern"},
      {"!B~x", 0, kRuleCondition, "!B~x", 0, 0, "", "condition"},
      {"abcd~x", 0, kRulePattern, "abcd~x", 0, 0, "", "code past the fourth character"},
      {"  [staff]  ", 4, kRulePattern, "[staff]", 4, 4, "", "trimmed"},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    // The odd starting values of action and params prove that the parser writes both on each line;
    // a row expecting 0 and an empty string would fail if the old contents were left.
    uint8_t action = 99;
    uint8_t current = c.current_before;
    std::string params = "sentinel";
    const RuleLineKind kind = ParseRuleAction(line, action, current, false, params);
    EXPECT_EQ(kind, c.kind) << c.reason;
    EXPECT_EQ(line, c.rest) << c.reason;
    EXPECT_EQ(action, c.action) << c.reason;
    EXPECT_EQ(current, c.current_after) << c.reason;
    EXPECT_EQ(params, c.params) << c.reason;
  }
  // With the fourth argument true, the section and condition forms are switched off: "2" and
  // "!B~x", which would otherwise be a section line and a condition, both come back as patterns.
  std::string line = "2";
  uint8_t action = 0, current = 0;
  std::string params;
  EXPECT_EQ(ParseRuleAction(line, action, current, true, params), kRulePattern) << "as a pattern";
  line = "!B~x";
  EXPECT_EQ(ParseRuleAction(line, action, current, true, params), kRulePattern);
}

class MessageRulesTest : public MailTest {
 protected:
  // Both domains have to exist for the domain and account tests, which address recipients in them.
  // The tests of the global file use a recipient at remote.net, which is not added here, so the
  // lower levels have nothing to contribute.
  void SetUp() override {
    MailTest::SetUp();
    AddDomain("example.com");
    AddDomain("example.org");
    SetSettingForTest(142, 1);
  }
  // The name may contain folders, as in "antispam/00007.dat", so the parent folder is created
  // first. The path holds at least the slash added here, so rfind finds one and the substr is well
  // defined.
  void Config(const std::string& name, std::string_view text) {
    const std::string path = config() + "/" + name;
    base::ForceDirectories(path.substr(0, path.rfind('/')));
    base::WriteFileForTest(path, text);
  }
  // Builds a message with an envelope sender and recipients given as "<a@b>" entries joined by
  // semicolons. The text has to carry its own blank line after the header and the closing line
  // with a single dot, as the default does.
  Connection Mail(const std::string& sender, const std::string& recipients,
                  std::string_view text = "From: x@y.z\r\nSubject: Hello\r\n\r\nJust a body\r\n.\r\n") {
    Connection c = Message(sender, text);
    SetRecipients(c, recipients);
    return c;
  }
  // Collects the delivery state in recipient order, so a test can compare one vector. In the tests
  // below 0 means untouched, 1 not delivered, 2 spam and 3 genuine.
  std::vector<int> States(const Connection& c) {
    std::vector<int> out;
    for (int i = 0; i < c.recipient_count; ++i) out.push_back(GetRecipientDsnState(c, i));
    return out;
  }
};

// The global level gives four independent answers, so each row states all of them. A deletion, for
// example, still returns accept: action 2 yields true with deleted set, and a hit in the bypass
// file clears the deletion as well as a rejection.
TEST_F(MessageRulesTest, GlobalLevel) {
  struct Case {
    std::string rules;
    std::string bypass;
    std::string sender;
    std::string body;
    bool accept;
    bool deleted;
    bool spam;
    bool genuine;
    const char* reason;
  };
  // Rules run top down and the first match ends the run unless its list holds C or S. With "1(C)
  // *@a.com" before a section 0 for the same domain, the message is marked genuine by the first
  // line and still rejected by the second; "1:*@a.com" stops at once and accepts. "!B~w1;w2" holds
  // when no word of the list occurs, so "nothing here" is rejected and "has w2 in it" passes.
  const Case cases[] = {
      {"0\r\n*@bad.net\r\n", "", "<eve@bad.net>", "x", false, false, false, false, "section 0 rejects the domain"},
      {"0\r\n*@bad.net\r\n", "eve@bad.net\r\n", "<eve@bad.net>", "x", true, false, false, false,
       "gabypass.dat rescues"},
      {"0\r\n*@bad.net\r\n", "", "<eve@good.net>", "x", true, false, false, false, "another domain"},
      {"0\r\nbad.net\r\n", "", "<eve@bad.net>", "x", false, false, false, false, "a bare domain pattern"},
      {"0\r\n@BAD.NET\r\n", "", "<eve@bad.net>", "x", false, false, false, false, "leading @, upper case"},
      {"3:*@spam.net\r\n", "", "<x@spam.net>", "x", true, false, true, false, "3: marks spam"},
      {"1(C) *@a.com\r\n0\r\n*@a.com\r\n", "", "<u@a.com>", "x", false, false, false, true,
       "1(C) goes on, a later 0 rejects"},
      {"1 (C) *@a.com\r\n0\r\n*@a.com\r\n", "", "<u@a.com>", "x", false, false, false, false,
       "not an action prefix: a pattern that matches nobody, the later 0 rejects"},
      {"1:*@a.com\r\n0\r\n*@a.com\r\n", "", "<u@a.com>", "x", true, false, false, true, "the first match stops"},
      {"2:*@a.com\r\n", "", "<u@a.com>", "x", true, true, false, false, "2 deletes"},
      {"2:*@a.com\r\n", "*@a.com\r\n", "<u@a.com>", "x", true, false, false, false, "bypass cancels the deletion"},
      {"0\r\n!B~w1;w2\r\n", "", "<u@a.com>", "nothing here", false, false, false, false, "neither word: rejects"},
      {"0\r\n!B~w1;w2\r\n", "", "<u@a.com>", "has w2 in it", true, false, false, false, "one word: no match"},
      {"0\r\nS~eve{(0)=&xB~money\r\n", "", "<eve@a.com>", "money money", false, false, false, false,
       "joined AND, both hold"},
      {"0\r\nS~eve{(0)=&xB~money\r\n", "", "<eve@a.com>", "no cash", true, false, false, false,
       "joined AND, one fails"},
      {"0\r\nS~bob{(0)=|xB~money\r\n", "", "<eve@a.com>", "money", false, false, false, false,
       "joined OR, one holds"},
      {"0\r\n[staff]\r\n", "", "<ann@a.com>", "x", false, false, false, false, "group member"},
      {"0\r\n[staff]\r\n", "", "<bob@a.com>", "x", true, false, false, false, "not a member"},
      {"1(R:0) *@a.com\r\n", "", "<u@a.com>", "x", false, false, false, true, "R:0 overrides the accept"},
      {"0(R:1) *@a.com\r\n", "", "<u@a.com>", "x", true, false, false, false, "R:1 overrides the reject"},
      {"0(S) *@a.com\r\n0\r\n*@other.com\r\n", "", "<u@a.com>", "x", true, false, false, false,
       "S accepts and goes on"},
  };
  Config("groups.dat", "[staff]\r\nann@a.com\r\n");
  for (const Case& c : cases) {
    Config("filter.dat", c.rules);
    Config("gabypass.dat", c.bypass);
    Connection conn = Mail(c.sender, "<rex@remote.net>",
                           "From: x@y.z\r\nSubject: Hello\r\n\r\n" + c.body + "\r\n.\r\n");
    bool deleted = false;
    EXPECT_EQ(CheckBypassLists(conn, deleted), c.accept) << c.reason;
    EXPECT_EQ(deleted, c.deleted) << c.reason;
    EXPECT_EQ(conn.spam.is_spam, c.spam) << c.reason;
    EXPECT_EQ(conn.spam.is_genuine, c.genuine) << c.reason;
    // The 0x80 bit in the reasons has to follow the spam flag both ways: set when a rule marks
    // spam, clear in the other rows.
    EXPECT_EQ((conn.spam.reasons & 0x80) != 0, c.spam) << c.reason;
  }
}

class PeerAt : public PeerSocket {
 public:
  // The address is fixed at construction, so a test can place the sending host in or out of a
  // network without a real connection.
  explicit PeerAt(std::string a) : a_(std::move(a)) {}
  std::string RemoteAddress() override { return a_; }
  std::string LocalAddress() override { return "127.0.0.1"; }
  std::string a_;
};

TEST_F(MessageRulesTest, OneScanPerRuleFile) {
  // The first three rules fail: no such word, no attachment, and a joined AND whose sender half
  // does not hold. The fourth is negative, so its scan result starts as true and is cleared by a
  // line containing "cheap"; none does, so section 0 rejects before "3:B~spam" is reached.
  Config("filter.dat", "0\r\nB~never\r\nA~nothing.exe\r\nS~x{(0)=&xB~free\r\n!#B~cheap\r\n3:B~spam\r\n");
  Connection conn = Mail("<u@a.com>", "<rex@remote.net>",
                         "From: x@y.z\r\nSubject: Hello\r\n\r\nsome <b>spam</b> here\r\n.\r\n");
  // The counter runs for the whole process and is never reset, so the difference is tested. It
  // goes up once for each message file the part scan manages to open.
  const uint64_t before = PartScanFileOpens();
  bool deleted = false;
  EXPECT_FALSE(CheckBypassLists(conn, deleted)) << "!#B~cheap: no such word, the line matches";
  EXPECT_EQ(PartScanFileOpens() - before, 1u) << "every body and attachment test reads one scan";
  // Here the first body test fails and the second must still find its word. A record is scanned
  // once, and a positive test whose key is not among the results comes out false, so the keys of
  // both lines must be gathered before the scan starts. With just the first key in place, "B~spam"
  // would miss.
  Config("filter.dat", "0\r\nB~never\r\n3:B~spam\r\n");
  Connection again = Mail("<u@a.com>", "<rex@remote.net>",
                          "From: x@y.z\r\nSubject: Hello\r\n\r\nsome spam here\r\n.\r\n");
  EXPECT_TRUE(CheckBypassLists(again, deleted));
  EXPECT_TRUE(again.spam.is_spam) << "the scan answers the second body test too";
}

TEST_F(MessageRulesTest, PeerAddressPatterns) {
  Config("filter.dat", "0\r\n192.168.*.*\r\n");
  // The connection keeps a plain pointer to this object. It is declared before the connection and
  // therefore destroyed after it, so the pointer stays valid throughout.
  PeerAt peer("192.168.4.5");
  Connection conn = Mail("<u@a.com>", "<rex@remote.net>");
  conn.socket = &peer;
  bool deleted = false;
  EXPECT_FALSE(CheckBypassLists(conn, deleted)) << "the peer is in the network";
  Connection none = Mail("<u@a.com>", "<rex@remote.net>");
  EXPECT_TRUE(CheckBypassLists(none, deleted)) << "no socket: no peer address";
}

// The anti-spam index of an account picks its rules: 1 reads filter.dat in the mailbox, another
// number such as 7 reads antispam/00007.dat with the number padded to five digits, and 0 reads
// none. Results at these levels go into the recipient states, so one message can end differently
// for each recipient.
TEST_F(MessageRulesTest, DomainAndAccountLevels) {
  AddUser("example.com", "ann", [](store::UserRecord& r) { r.SetU16(store::user_offset::kAntiSpamIndex, 1); });
  AddUser("example.com", "bob", [](store::UserRecord& r) { r.SetU16(store::user_offset::kAntiSpamIndex, 7); });
  AddUser("example.com", "cy");  // rule-set 0: no rules at all
  base::WriteFileForTest(MailboxDir("example.com", "ann") + "/filter.dat", "2:*@spam.net\r\n");
  // This rule would reject any sender. The message being accepted, with cy's state at 0, shows
  // that the file is not read under rule set 0.
  base::WriteFileForTest(MailboxDir("example.com", "cy") + "/filter.dat", "0\r\n*\r\n");
  Config("antispam/00007.dat", "3:*@spam.net\r\n");
  Config("example.org/filter.dat", "1:*@spam.net\r\n");

  Connection conn =
      Mail("<x@spam.net>", "<ann@example.com>;<bob@example.com>;<cy@example.com>;<a@example.org>;<b@example.org>");
  bool deleted = false;
  EXPECT_TRUE(CheckBypassLists(conn, deleted));
  EXPECT_FALSE(deleted) << "action 2 at account level never deletes the message";
  EXPECT_EQ(States(conn), (std::vector<int>{1, 2, 0, 3, 3}))
      << "ann: not delivered; bob: spam by the antispam\\00007.dat fallback; cy: no rules; example.org: genuine";
  EXPECT_FALSE(conn.spam.is_spam) << "account and domain levels leave the message flags alone";
}

TEST_F(MessageRulesTest, DomainFileRunsOncePerRun) {
  // Each run of the domain file forwards once: count the forwards.
  RecordingNeighbours recorder;
  // The previous neighbours are kept so they can be put back; the recorder is a local object and
  // must not stay installed after the test returns.
  Neighbours* before = SetNeighbours(&recorder);
  Config("example.com/filter.dat", "4(F:log@remote.net,C) *\r\n");
  // The order matters: c, in another domain, stands between b and d. One run per distinct domain
  // would give one forward and one run per recipient three, while a run per group of adjacent
  // recipients gives two.
  Connection conn = Mail("<x@a.net>", "<a@example.com>;<b@example.com>;<c@example.org>;<d@example.com>");
  bool deleted = false;
  EXPECT_TRUE(CheckBypassLists(conn, deleted));
  SetNeighbours(before);
  EXPECT_EQ(recorder.calls.size(), 2u) << "a, b in one run; d starts another";
}

// The domain level has its own bypass file, dabypass.dat. It lies in the configuration folder
// itself, not in the domain's subfolder beside the rules it overrides.
TEST_F(MessageRulesTest, DomainLevelRejectStopsAndBypassRescues) {
  Config("example.com/filter.dat", "0\r\n*@bad.net\r\n");
  Connection conn = Mail("<eve@bad.net>", "<a@example.com>");
  bool deleted = false;
  EXPECT_FALSE(CheckBypassLists(conn, deleted));
  Config("dabypass.dat", "eve@bad.net\r\n");
  Connection again = Mail("<eve@bad.net>", "<a@example.com>");
  EXPECT_TRUE(CheckBypassLists(again, deleted));
}

// A mailbox's rule file can name list files, but just those in the mailbox or the configuration
// folder are read. A refused list does not make the rule an error: its condition is false, so the
// message is accepted.
TEST_F(MessageRulesTest, ListFileOfAMailboxRuleFile) {
  AddUser("example.com", "ann", [](store::UserRecord& r) { r.SetU16(store::user_offset::kAntiSpamIndex, 1); });
  const std::string box = MailboxDir("example.com", "ann");
  const std::string outside = root() + "/outside.dat";
  base::WriteFileForTest(outside, "eve\r\n");
  base::WriteFileForTest(box + "/mine.dat", "eve\r\n");
  Config("shared.dat", "eve\r\n");
  struct Case {
    std::string list;
    bool rejected;
    const char* reason;
  };
  // The second path begins with the mailbox's own folder, so comparing the leading text would let
  // it through; the dots have to be resolved before the folder is checked.
  const Case cases[] = {
      {outside, false, "a list outside the mailbox matches nothing"},
      {box + "/../../../outside.dat", false, "nor one reached through .."},
      {box + "/mine.dat", true, "the mailbox's own list"},
      {"shared.dat", true, "a list of the configuration folder"},
  };
  for (const Case& c : cases) {
    // With and without "$": the list's file name is opened as written
    // either way (these paths may hold capitals).
    for (const char* code : {"S$&", "S&"}) {
      base::WriteFileForTest(box + "/filter.dat", "0\r\n" + std::string(code) + c.list + "\r\n");
      Connection conn = Mail("<eve@bad.net>", "<ann@example.com>");
      bool deleted = false;
      EXPECT_EQ(CheckBypassLists(conn, deleted), !c.rejected) << c.reason << " " << code;
    }
  }
  // A list file whose name holds capitals, compared without letter case.
  base::WriteFileForTest(box + "/Senders.DAT", "EVE@BAD.NET\r\n");
  base::WriteFileForTest(box + "/filter.dat", "0\r\nS&" + box + "/Senders.DAT\r\n");
  {
    Connection conn = Mail("<eve@bad.net>", "<ann@example.com>");
    bool deleted = false;
    EXPECT_FALSE(CheckBypassLists(conn, deleted)) << "found under its own name, matched without case";
  }
  // The same outside list in the global file (the administrator's) is read.
  Config("filter.dat", "0\r\nS$&" + outside + "\r\n");
  Connection conn = Mail("<eve@bad.net>", "<rex@remote.net>");
  bool deleted = false;
  EXPECT_FALSE(CheckBypassLists(conn, deleted));
}

// The administrator's rule files (global, domain, and an account's rule
// set of the configuration folder) read list files of any size and
// wherever the administrator names them; a mailbox's own rule file stays
// within the user's bound and folders.
TEST_F(MessageRulesTest, AdministratorListFilesOfAnySize) {
  std::string big;
  for (int i = 0; big.size() < 2 * kMaxListFileBytes; ++i) big += "sender" + std::to_string(i) + "@bulk.example\r\n";
  Config("big.dat", big + "eve@bad.net\r\n");
  const std::string outside = root() + "/outside.dat";
  base::WriteFileForTest(outside, "eve@bad.net\r\n");
  AddUser("example.com", "ann", [](store::UserRecord& r) { r.SetU16(store::user_offset::kAntiSpamIndex, 7); });
  AddUser("example.com", "bob", [](store::UserRecord& r) { r.SetU16(store::user_offset::kAntiSpamIndex, 1); });
  struct Case {
    std::string file;  // the rule file, below the configuration folder or (bob/) in bob's mailbox
    std::string list;
    std::string recipient;
    bool rejected;
    const char* why;
  };
  const Case cases[] = {
      {"filter.dat", "big.dat", "<rex@remote.net>", true, "the global rule file, a list past the user's bound"},
      {"example.com/filter.dat", "big.dat", "<cy@example.com>", true, "a domain's rule file"},
      {"antispam/00007.dat", "big.dat", "<ann@example.com>", true, "an account's rule set"},
      {"antispam/00007.dat", outside, "<ann@example.com>", true, "an account's rule set, a list anywhere"},
      {"bob/filter.dat", "big.dat", "<bob@example.com>", false, "a mailbox's own rule file: the user's bound"},
      {"bob/filter.dat", outside, "<bob@example.com>", false, "a mailbox's own rule file: its folders only"},
  };
  // Each row removes its rule file at the end. A global filter.dat left from the first row would
  // reject the later messages too, and the rows that expect acceptance would fail for the wrong
  // reason.
  for (const Case& c : cases) {
    const std::string rules = "0\r\nS&" + c.list + "\r\n";
    std::string path;
    // The "bob/" prefix is a marker of this table, not a folder: it is cut off, and the rest is
    // placed in bob's mailbox.
    if (c.file.starts_with("bob/")) {
      path = MailboxDir("example.com", "bob") + "/" + c.file.substr(4);
      base::WriteFileForTest(path, rules);
    } else {
      Config(c.file, rules);
      path = config() + "/" + c.file;
    }
    Connection conn = Mail("<eve@bad.net>", c.recipient);
    bool deleted = false;
    EXPECT_EQ(CheckBypassLists(conn, deleted), !c.rejected) << c.why;
    ::unlink(path.c_str());
  }
}

// Keeps the text of each message handed to local delivery.
class TextRecorder : public RecordingNeighbours {
 public:
  // The text is read during the call because a custom message exists just for the delivery; its
  // temporary file is gone once the rules have run. Both vectors grow by one entry per call, so
  // the same index in each belongs to one message.
  bool DeliverMessage(Connection& conn, bool delete_file) override {
    texts.push_back(base::ReadFileForTest(base::NativePath(conn.message_file)));
    senders.push_back(conn.sender);
    return RecordingNeighbours::DeliverMessage(conn, delete_file);
  }
  std::vector<std::string> texts;
  std::vector<std::string> senders;
};

TEST_F(MessageRulesTest, ActionLists) {
  TextRecorder recorder;
  Neighbours* before = SetNeighbours(&recorder);
  // The items of an action list work in order. The first F comes before M and forwards the
  // original message; the second comes after it and sends the custom text. Commas part the items
  // and semicolons the addresses of one F, while in the text + stands for a blank and %0D%0A for a
  // line break.
  Config("filter.dat", "1(F:copy@example.com;far@remote.net, M:Hello+there%0D%0A.%0D%0Adone, F:note@remote.net) *\r\n");
  Connection conn = Mail("<u@a.com>", "<rex@remote.net>");
  bool deleted = false;
  EXPECT_TRUE(CheckBypassLists(conn, deleted));
  SetNeighbours(before);
  ASSERT_EQ(recorder.calls.size(), 2u);
  EXPECT_EQ(recorder.calls[0].recipients, "<copy@example.com>;<far@remote.net>;");
  EXPECT_EQ(recorder.calls[1].recipients, "<note@remote.net>;");
  EXPECT_EQ(recorder.texts[0], "From: x@y.z\r\nSubject: Hello\r\n\r\nJust a body\r\n.\r\n");
  const std::string& custom = recorder.texts[1];
  EXPECT_TRUE(custom.starts_with("Date: ")) << "[" << custom << "]";
  // The text's own line with a single dot is written as "..", since a bare one would end the
  // message there and "done" would be lost.
  EXPECT_TRUE(custom.ends_with("\r\nHello there\r\n..\r\ndone\r\n.\r\n")) << custom;
  EXPECT_TRUE(base::ExistsForTest(conn.message_file)) << "the original stays";
  EXPECT_TRUE(base::FileTreeForTest(temp()).empty()) << "the custom message is removed";
}

TEST_F(MessageRulesTest, CustomMessageReadsInPython) {
  TextRecorder recorder;
  Neighbours* before = SetNeighbours(&recorder);
  // The text brings its own From and Subject, then an empty line, then the body, but no Date. Two
  // of its body lines begin with a dot, which makes them subject to dot-stuffing.
  Config("filter.dat",
         "1(M:From:+Guard+<g@example.org>%0D%0ASubject:+Held%0D%0A%0D%0A.+line%0D%0A.%0D%0Aend, F:note@remote.net) *\r\n");
  Connection conn = Mail("<u@a.com>", "<rex@remote.net>");
  bool deleted = false;
  EXPECT_TRUE(CheckBypassLists(conn, deleted));
  SetNeighbours(before);
  ASSERT_EQ(recorder.texts.size(), 1u);
  const std::string file = root() + "/custom.eml";
  base::WriteFileForTest(file, recorder.texts[0]);
  const std::string out = root() + "/custom";
  std::string printed;
  // An independent reader parses the message and writes each field to a file of its own, so the
  // check does not rest on the code that produced the message.
  ASSERT_EQ(RunCapturing({MAILSUITE_PYTHON, MAILSUITE_NOTICE_READER, "mail", out, file}, &printed), 0) << printed;
  EXPECT_EQ(base::ReadFileForTest(out + "/0.subject"), "Held");
  EXPECT_EQ(base::ReadFileForTest(out + "/0.from"), "Guard <g@example.org>");
  EXPECT_NE(base::ReadFileForTest(out + "/0.date"), "") << "a Date line is put in front";
  EXPECT_EQ(base::ReadFileForTest(out + "/0.body"), ". line\r\n.\r\nend\r\n") << "the stuffed lines arrive whole";
}

TEST_F(MessageRulesTest, InstantMessageForward) {
  AddUser("example.com", "john");
  const std::string im = MailboxDir("example.com", "john") + "/~im";
  base::ForceDirectories(im);
  base::WriteFileForTest(im + "/last.dat", "0\r\n");
  Config("filter.dat", "1(I, F:john@example.com;other@example.com) *\r\n");
  Connection conn = Mail("<u@a.com>", "<rex@remote.net>",
                         "From: Bob <bob@y.example>\r\nSubject: A & B\r\n\r\nhello\r\n.\r\n");
  bool deleted = false;
  EXPECT_TRUE(CheckBypassLists(conn, deleted));
  const std::string pending = base::ReadFileForTest(im + "/pending.dat");
  // The origin is the domain of the From header, y.example, not that of the envelope sender,
  // a.com.
  EXPECT_NE(pending.find("from='y.example'"), std::string::npos) << pending;
  EXPECT_NE(pending.find("to='john@example.com'"), std::string::npos) << pending;
  // The queue holds XML, so the ampersand of the subject must be escaped for the element to stay
  // readable.
  EXPECT_NE(pending.find("<subject>A &amp; B</subject>"), std::string::npos) << pending;
  EXPECT_NE(pending.find("hello"), std::string::npos) << pending;
  EXPECT_TRUE(base::ExistsForTest(conn.message_file)) << "the message stays";
}

// R:n and the instant-message forwards with a custom text (I, M) in the
// rule files of a domain and of an account.
TEST_F(MessageRulesTest, ActionListsAtDomainAndAccountLevel) {
  AddUser("example.com", "ann", [](store::UserRecord& r) { r.SetU16(store::user_offset::kAntiSpamIndex, 1); });
  AddUser("example.com", "john");
  const std::string im = MailboxDir("example.com", "john") + "/~im";
  base::ForceDirectories(im);
  base::WriteFileForTest(im + "/last.dat", "0\r\n");
  const std::string ann_rules = MailboxDir("example.com", "ann") + "/filter.dat";
  const std::string custom = "M:From:+Guard+<guard@example.org>%0D%0ASubject:+Held%0D%0A%0D%0A.+line%0D%0Aend";
  struct Case {
    std::string domain_rules;  // example.org
    std::string account_rules;  // ann@example.com
    bool accept;
    std::vector<int> states;
    size_t ims;  // elements in john's queue afterwards
    const char* reason;
  };
  const Case cases[] = {
      {"", "1(R:0) *@spam.net\r\n", false, {0, 3}, 0, "account: R:0 rejects what the line accepts"},
      {"", "0(R:1) *@spam.net\r\n", true, {0, 0}, 0, "account: R:1 accepts what the line rejects"},
      {"4(R:0) *@spam.net\r\n", "", false, {0, 0}, 0, "domain: R:0 rejects"},
      {"0(R:1) *@spam.net\r\n", "", true, {0, 0}, 0, "domain: R:1 accepts"},
      {"4(I, " + custom + ", F:john@example.com) *\r\n", "", true, {0, 0}, 1, "domain: I and M"},
      {"", "2(I, " + custom + ", F:john@example.com) *\r\n", true, {0, 1}, 1, "account: I and M"},
  };
  for (const Case& c : cases) {
    // The queue is emptied and both rule files are rewritten for each row, so the count and the
    // states come from that row's rules alone.
    base::WriteFileForTest(im + "/pending.dat", "");
    Config("example.org/filter.dat", c.domain_rules);
    base::WriteFileForTest(ann_rules, c.account_rules);
    Connection conn = Mail("<x@spam.net>", "<a@example.org>;<ann@example.com>");
    bool deleted = false;
    EXPECT_EQ(CheckBypassLists(conn, deleted), c.accept) << c.reason;
    EXPECT_FALSE(deleted) << c.reason;
    EXPECT_EQ(States(conn), c.states) << c.reason;
    const std::string out = root() + "/im";
    std::string printed;
    ASSERT_EQ(RunCapturing({MAILSUITE_PYTHON, MAILSUITE_NOTICE_READER, "im", out, im + "/pending.dat"}, &printed), 0)
        << printed;
    EXPECT_EQ(printed, "ok " + std::to_string(c.ims) + "\n") << c.reason;
    if (c.ims == 1) {
      EXPECT_EQ(base::ReadFileForTest(out + "/0.from"), "example.org") << c.reason;
      EXPECT_EQ(base::ReadFileForTest(out + "/0.to"), "john@example.com") << c.reason;
      EXPECT_EQ(base::ReadFileForTest(out + "/0.subject"), "Held") << c.reason;
      EXPECT_EQ(base::ReadFileForTest(out + "/0.body"), ". line\r\nend\r\n") << c.reason << ": the stuffed dot undone";
    }
    EXPECT_TRUE(base::FileTreeForTest(temp()).empty()) << c.reason << ": the custom message is removed";
  }
}

// A rule's custom message is the server's own mail (RFC 3834): an answer
// to the sender leaves from "<>" marked "Auto-Submitted: auto-replied"
// (a mark the rule's text gave is replaced), goes to one sender once a week
// (noted in the account's mailbox), never into a list of the server, and
// no automatic message gets one. The other addresses get it marked
// "auto-generated".
TEST_F(MessageRulesTest, CustomMessagesAreAutomaticMail) {
  base::ManualClock clock;
  base::ScopedClock use(clock);
  TextRecorder recorder;
  Neighbours* before = SetNeighbours(&recorder);
  AddUser("example.com", "ann", [](store::UserRecord& r) { r.SetU16(store::user_offset::kAntiSpamIndex, 1); });
  store::UserRecord list;
  list.SetByte(store::user_offset::kAccountType, store::kMailingList);
  list.SetText(store::user_offset::kAliases, store::kAliasesCapacity, "news");
  ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), list, -1, false));
  base::WriteFileForTest(MailboxDir("example.com", "ann") + "/filter.dat",
                         "1(M:Auto-Submitted:+no%0D%0ASubject:+Re%3A+your+mail%0D%0A%0D%0AThanks, "
                         "F:%%Sender_Email%%;watch@remote.net;news@example.com) *\r\n");
  // The rows build on each other, because the answers noted in the mailbox last from one row to
  // the next. The second row expects no answer to bob just because the first one sent it, so the
  // order must be kept.
  struct Row {
    const char* why;
    std::string sender;
    std::string extra_header;
    std::string recipients;  // "": no message
    std::string mark;
  } rows[] = {
      {"a person's mail: answered, the watcher told, the list never", "<bob@remote.org>", "",
       "<bob@remote.org>;<watch@remote.net>;", "auto-replied"},
      {"the same sender within the week: the watcher only", "<bob@remote.org>", "", "<watch@remote.net>;",
       "auto-generated"},
      {"another sender", "<carl@remote.org>", "", "<carl@remote.org>;<watch@remote.net>;", "auto-replied"},
      {"an automatic reply makes nothing", "<dora@remote.org>", "Auto-Submitted: auto-replied\r\n", "", ""},
      {"list mail makes nothing", "<dora@remote.org>", "List-Id: <x.remote.org>\r\n", "", ""},
      {"bulk mail makes nothing", "<dora@remote.org>", "Precedence: bulk\r\n", "", ""},
      {"an empty envelope sender makes nothing", "<>", "", "", ""},
      {"mail of one of the server's lists makes nothing", "<news@example.com>", "", "", ""},
  };
  for (const Row& r : rows) {
    // The three lists are emptied together so that index 0 means this row's message in each of
    // them.
    recorder.texts.clear();
    recorder.senders.clear();
    recorder.calls.clear();
    Connection conn = Mail(r.sender, "<ann@example.com>",
                           "From: x@y.z\r\n" + r.extra_header + "Subject: Hello\r\n\r\nJust a body\r\n.\r\n");
    bool deleted = false;
    EXPECT_TRUE(CheckBypassLists(conn, deleted)) << r.why;
    if (r.recipients.empty()) {
      EXPECT_TRUE(recorder.calls.empty()) << r.why << ": got " << recorder.calls.size() << " messages";
      continue;
    }
    ASSERT_EQ(recorder.calls.size(), 1u) << r.why;
    EXPECT_EQ(recorder.calls[0].recipients, r.recipients) << r.why;
    EXPECT_EQ(recorder.senders[0], "<>") << r.why << ": never the sender's address";
    const std::string& text = recorder.texts[0];
    // The search text runs across several lines, so it also fixes the place of the mark: directly
    // before the Subject, with the body following the empty line.
    EXPECT_NE(text.find("\r\nAuto-Submitted: " + r.mark + "\r\nSubject: Re: your mail\r\n\r\nThanks\r\n"),
              std::string::npos)
        << r.why << ": " << text;
    EXPECT_EQ(text.find("Auto-Submitted: no"), std::string::npos) << r.why << ": the rule's own mark stays";
  }
  EXPECT_TRUE(base::ExistsForTest(MailboxDir("example.com", "ann") + "/ruleanswers.dat"))
      << "the account's answers are noted in its mailbox";
  // The clock moves by exactly the waiting period, so the limit itself is tested: an answer of
  // just that age no longer holds back a new one.
  clock.Advance(std::chrono::hours(24 * kRuleAnswerDays));
  recorder.calls.clear();
  Connection later = Mail("<bob@remote.org>", "<ann@example.com>");
  bool deleted = false;
  EXPECT_TRUE(CheckBypassLists(later, deleted));
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0].recipients, "<bob@remote.org>;<watch@remote.net>;") << "a week later bob again";
  SetNeighbours(before);
  EXPECT_TRUE(base::FileTreeForTest(temp()).empty()) << "the custom messages are removed";
}

}  // namespace
}  // namespace delivery
