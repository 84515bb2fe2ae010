/*
 * Checks how executable accounts mask, log and run their commands, first through the single
 * functions and then through whole deliveries. In the account tests a real shell script is the
 * program: it writes down the arguments it got and copies the message file it was given, while
 * forwards land in real mailboxes. A test builds a record with Account and a message with Msg,
 * calls DeliverToExecutable and then compares Recorded, the mailboxes and the captured log. The
 * record file and the mailboxes outlive a single delivery, so loops delete the first and compare
 * counts of the second.
 */
#include "delivery/executables.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/files/process.h"
#include "base/test_support.h"
#include "delivery/delivery_for_test.h"
#include "delivery/mail_for_test.h"
#include "store/log/log.h"

namespace delivery {
namespace {

// Collects the log lines while it lives.
class LogCapture {
 public:
  // The sink holds this object's address, so the capture must stay where it was built and not be
  // copied. The earlier sink is kept to be put back.
  LogCapture() {
    previous_ = store::SetLogSink([this](const store::LogLine& l) { lines.push_back(l); });
  }
  // Restoring the sink here keeps later log lines from reaching a destroyed object. Nested
  // captures have to end in reverse order of their start.
  ~LogCapture() { store::SetLogSink(previous_); }
  // Returns the texts in the order they were written; kind 0 is the SMTP log, where the outcome
  // lines go.
  std::vector<std::string> Texts(uint8_t kind) const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.kind == kind) out.push_back(l.text);
    }
    return out;
  }
  std::vector<store::LogLine> lines;

 private:
  store::LogSink previous_;
};

// The third row has two bars and must lose everything after the first; a lone bar still gets the
// mask, so an empty logon part looks like a filled one.
TEST(MaskLogonPartTest, Table) {
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"/bin/run a b", "/bin/run a b"},
      {"/bin/run a|backup;;s3cret", "/bin/run a|***"},
      {"/bin/run|u;d;p|more", "/bin/run|***"},
      {"|", "|***"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskLogonPart(c.line), c.want) << c.line;
}

TEST(LogExecutableOutcomeTest, Lines) {
  LogCapture log;
  LogExecutableOutcome("  /bin/x a  ", true, 0);
  LogExecutableOutcome("/bin/x", true, static_cast<uint32_t>(-1));
  LogExecutableOutcome("/bin/x a|root;;hunter2", false, 0);
  // CR and LF each turn into one blank, which is why the expected text has two blanks before
  // "forged".
  LogExecutableOutcome("/bin/x line\r\nforged", true, 7);
  LogExecutableOutcome("", false, 0);
  // "Executable " takes 11 bytes, so 244 of the 300 letters remain and the outcome falls off the
  // end.
  LogExecutableOutcome(std::string(300, 'n'), true, 0);
  const std::vector<std::string> got = log.Texts(0);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], "Executable /bin/x a Success [0]");
  EXPECT_EQ(got[1], "Executable /bin/x Success [4294967295]") << "unsigned 32-bit";
  EXPECT_EQ(got[2], "Executable /bin/x a|*** Failure");
  EXPECT_EQ(got[3], "Executable /bin/x line  forged Success [7]") << "no value can start a log line";
  // An empty name leaves the blank after "Executable" and the one before "Failure" side by side.
  EXPECT_EQ(got[4], "Executable  Failure");
  EXPECT_EQ(got[5].size(), 255u);
  for (const auto& l : log.lines) {
    EXPECT_EQ(l.source, "SYSTEM");
    EXPECT_EQ(l.message_class, 1);
    EXPECT_EQ(l.id, static_cast<uint32_t>(::gettid())) << "the line carries the delivering thread's id";
  }
  // A line written on another thread carries that thread's id.
  uint32_t other = 0;
  std::thread t([&] {
    other = static_cast<uint32_t>(::gettid());
    LogExecutableOutcome("/bin/y", true, 0);
  });
  // The other thread writes both the id and the captured line, so neither may be read before the
  // join.
  t.join();
  ASSERT_EQ(log.lines.size(), 7u);
  EXPECT_EQ(log.lines.back().id, other);
  EXPECT_NE(other, static_cast<uint32_t>(::gettid()));
}

TEST(RunLoggedProgramTest, ExitCodesAndFailures) {
  LogCapture log;
  // Starts at a value that no call here returns, so a code left untouched would show.
  int32_t code = 99;
  EXPECT_TRUE(RunLoggedProgram("/bin/sh -c \"exit 3\"", code));
  EXPECT_EQ(code, 3);
  EXPECT_TRUE(RunLoggedProgram("/bin/true", code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(RunLoggedProgram("/nonexistent/program arg", code));
  // The call before left 0, so -1 proves that a program which cannot start resets the code.
  EXPECT_EQ(code, -1);
  // The replaced check refuses every logon, so a program that would otherwise run has to fail
  // because of its logon part alone. The check is shared state and is put back right after the
  // call.
  const auto prev = base::SetLogonCheck([](std::string_view, std::string_view) { return false; });
  EXPECT_FALSE(RunLoggedProgram("/bin/true|nobody;;s3cret", code));
  base::SetLogonCheck(prev);
  const std::vector<std::string> got = log.Texts(0);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "Executable /bin/sh -c \"exit 3\" Success [3]");
  EXPECT_EQ(got[1], "Executable /bin/true Success [0]");
  EXPECT_EQ(got[2], "Executable /nonexistent/program arg Failure");
  EXPECT_EQ(got[3], "Executable /bin/true|*** Failure");
  // Looks through lines of every kind, not just the SMTP log, for the password.
  for (const auto& l : log.lines) EXPECT_EQ(l.text.find("s3cret"), std::string::npos) << l.text;
}

// An executable account of kind 0 whose program is a shell script that
// records its arguments (NUL-separated) and a copy of the message file;
// forwards reach the mailboxes of "fwd" and "other" through the real
// local delivery.
class ExecutableAccountTest : public MailTest {
 protected:
  // The domain is added before its users, and the script and its output file lie below the test's
  // root folder.
  void SetUp() override {
    MailTest::SetUp();
    AddDomain("example.com");
    AddUser("example.com", "fwd");
    AddUser("example.com", "other");
    script_ = root() + "/record.sh";
    // The first argument names the record file and the second the message, which is copied to
    // "<record>.msg" because the delivery may delete it afterwards. The record is created empty
    // before the loop, so its existence proves a run even without further arguments. NUL cannot
    // occur inside an argument, which makes it an unambiguous end mark.
    base::WriteFileForTest(script_,
                           "#!/bin/sh\n"
                           "out=$1\n"
                           "shift\n"
                           "cp \"$1\" \"$out.msg\"\n"
                           "shift\n"
                           ": > \"$out\"\n"
                           "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out\"; done\n");
    // The script is started by exec without a shell in front, so the file itself needs execute
    // permission.
    ASSERT_EQ(::chmod(script_.c_str(), 0755), 0);
    out_ = root() + "/args";
  }

  // With the default empty texts the account forwards to nobody and has no subject gate, so the
  // program runs for any subject.
  store::UserRecord Account(uint8_t kind, std::string_view path, std::string_view params,
                            std::string_view forward = "", std::string_view prefix = "") {
    store::UserRecord rec;
    rec.SetByte(store::user_offset::kAccountType, store::kExecutableAccount);
    rec.SetText(executable_offset::kPath, 255, path);
    rec.SetText(executable_offset::kParameters, 255, params);
    rec.SetText(executable_offset::kForwardTo, 255, forward);
    rec.SetByte(executable_offset::kKind, kind);
    rec.SetText(executable_offset::kSubjectPrefix, 255, prefix);
    return rec;
  }

  // Counts what has piled up in the mailbox since the test began, so a loop must compare the
  // counts before and after a delivery.
  size_t Forwarded(const char* alias = "fwd") const { return Mailbox("example.com", alias).size(); }
  // The text of the one message in a mailbox.
  std::string Received(const char* alias = "fwd") const {
    auto box = Mailbox("example.com", alias);
    return box.size() == 1 ? box.begin()->second : std::string("<not one message>");
  }

  // Subject and From go into the file unescaped, so hostile bytes reach the code as a real message
  // would carry them. The envelope sender stays the same whatever the From header says.
  Connection Msg(std::string_view subject, std::string_view from = "ann@example.org") {
    const std::string text = "From: " + std::string(from) + "\r\nTo: exec@example.com\r\nSubject: " +
                             std::string(subject) + "\r\n\r\nbody line\r\n.\r\n";
    Connection conn;
    conn.message_file = WriteMessage("m.tmp", text);
    conn.sender = "<ann@example.org>";
    SetRecipients(conn, "exec@example.com");
    return conn;
  }

  // The arguments the script recorded; nullopt when it did not run.
  std::optional<std::vector<std::string>> Recorded() {
    if (!base::ExistsForTest(out_)) return std::nullopt;
    const std::string bytes = base::ReadFileForTest(out_);
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      // Every argument ends with NUL, so two in a row yield an empty argument and keep the count
      // right. An empty subject therefore still appears as an element.
      if (bytes[i] == '\0') {
        args.push_back(bytes.substr(start, i - start));
        start = i + 1;
      }
    }
    return args;
  }

  // The script uses up the first two arguments itself, so the record holds the subject at index 0
  // and the From value at index 1.
  std::string Params() const { return out_ + " %%MessageFile%% %%Subject%% %%From%%"; }

  std::string script_;
  std::string out_;
};

TEST_F(ExecutableAccountTest, HostileValuesAreSingleArgumentsAndRunNothing) {
  // No case names this file except inside a command that a shell would carry out; if it appears,
  // message text was executed.
  const std::string canary = root() + "/canary";
  struct Case {
    std::string subject;
    std::string from;
    const char* reason;
  };
  const Case cases[] = {
      {"plain words here", "ann@example.org", "blanks"},
      {"say \"hi\" 'there'", "\"Ann \\\"Q\\\" B\" <ann@example.org>", "double and single quotes"},
      {"a $(touch " + canary + ") b", "x@example.org", "command substitution"},
      {"`touch " + canary + "`", "y@example.org", "backticks"},
      {"one; touch " + canary + "; two", "z@example.org", "semicolons"},
      {"back\\slash \\\" end\\", "w\\@example.org", "backslashes, also before a quote and at the end"},
      {"\\\\\"\\\\", "\"\\\\\" <v@example.org>", "runs of backslashes and quotes"},
      {"&& touch " + canary + " > /dev/null", "u@example.org", "shell operators"},
      {"=?utf-8?B?IiQoaWQpIiA7IHg=?=", "t@example.org", "encoded word decoding to quotes, $( and ;"},
  };
  // The previous record is removed first; otherwise a case whose program did not run would pass on
  // its predecessor's arguments.
  for (const Case& c : cases) {
    (void)::unlink(out_.c_str());
    Connection conn = Msg(c.subject, c.from);
    LogCapture log;
    EXPECT_TRUE(DeliverToExecutable(conn, Account(kExecutableProgram, script_, Params())));
    auto args = Recorded();
    ASSERT_TRUE(args.has_value()) << c.reason;
    // The program gets the decoded subject: the encoded word stands for "$(id)" ; x with its
    // quotes, so quoting has to happen after decoding.
    const std::string want_subject =
        c.subject.rfind("=?", 0) == 0 ? std::string("\"$(id)\" ; x") : c.subject;
    // More than two would mean that a value was split at a blank or quote, fewer that one
    // swallowed its neighbour.
    ASSERT_EQ(args->size(), 2u) << c.reason;
    EXPECT_EQ((*args)[0], want_subject) << c.reason;
    EXPECT_EQ((*args)[1], c.from) << c.reason;
    EXPECT_FALSE(base::ExistsForTest(canary)) << c.reason;
    const auto lines = log.Texts(0);
    ASSERT_EQ(lines.size(), 1u) << c.reason;
    EXPECT_EQ(lines[0].rfind("Executable " + script_ + " ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" Success [0]"), std::string::npos) << lines[0];
  }
}

// Whatever the parameter text puts right around a value (a backslash as
// stored paths have, quotes, another value), the value stays inside one
// argument, byte for byte, and the count of arguments is the text's own.
TEST_F(ExecutableAccountTest, BackslashesAndQuotesAroundEveryValueKind) {
  // If this value broke out of its argument, the program would receive an extra option, --force.
  const std::string subject = "report --output=/x --force";
  // Combines blanks, quotes, a run of backslashes before a quote and a backslash at the very end,
  // where it could escape a closing quote.
  const std::string hostile = "a \"q\" b\\ \\\\\"c\\";
  struct Kind {
    const char* variable;
    std::string value;  // what the program must get for it
  };
  const Kind kinds[] = {
      {"%%Subject%%", subject},                // a header of the message
      {"%%Header X-Tag%%", hostile},           // a form over the message's header
      {"%%From%%", "ann@example.org"},          // an address of the message
      {"%%Sender%%", "<ann@example.org>"},      // the envelope
  };
  // The before and after fields hold what the text's own characters around the variable must
  // become once quotes and escapes are read.
  struct Placement {
    std::string text;  // "V" stands for the variable
    std::string before, after;
    const char* why;
  };
  const Placement placements[] = {
      {"V", "", "", "control: a value standing alone"},
      {"archive\\V", "archive\\", "", "a backslash right before it"},
      {"archive\\\\V", "archive\\\\", "", "two backslashes right before it"},
      {"\"dir\\V\"", "dir\\", "", "inside quotes, after a backslash"},
      {"\"V\"", "", "", "between the text's own quotes"},
      {"--s=V\\\"x", "--s=", "\"x", "the text's escaped quote after it"},
      {"\"a\"V\"b\"", "a", "b", "quotes closed before it and opened after it"},
      {"V\\", "", "\\", "a backslash after it"},
  };
  // Four kinds in eight placements give 32 deliveries, each with its own message and a fresh
  // record.
  for (const Kind& k : kinds) {
    for (const Placement& pl : placements) {
      SCOPED_TRACE(std::string(k.variable) + " " + pl.why);
      std::string text = pl.text;
      // Replaces the first capital V, so a placement text must contain no other one ahead of its
      // marker.
      text.replace(text.find('V'), 1, k.variable);
      const std::string message = "From: ann@example.org\r\nTo: exec@example.com\r\nSubject: " + subject +
                                  "\r\nX-Tag: " + hostile + "\r\n\r\nbody line\r\n.\r\n";
      Connection conn;
      conn.message_file = WriteMessage("m.tmp", message);
      conn.sender = "<ann@example.org>";
      SetRecipients(conn, "exec@example.com");
      (void)::unlink(out_.c_str());
      // The closing word "end" is a sentinel: a quote left open or a backslash that escapes too
      // much would pull it into the value's argument.
      EXPECT_TRUE(DeliverToExecutable(conn, Account(kExecutableProgram, script_,
                                                    out_ + " %%MessageFile%% " + text + " end")));
      const auto args = Recorded();
      ASSERT_TRUE(args.has_value());
      EXPECT_EQ(*args, (std::vector<std::string>{pl.before + k.value + pl.after, "end"}));
    }
  }
}

// A value where the text cannot hold it (the program name, the logon part)
// runs nothing, and the log says why without the value's bytes.
TEST_F(ExecutableAccountTest, ValueInTheLogonPartRunsNothing) {
  // The subject has the shape of a logon part, user;domain;password, so inserting it after the bar
  // would let the message choose the account.
  Connection conn = Msg("root;;pw");
  LogCapture log;
  EXPECT_TRUE(DeliverToExecutable(conn, Account(kExecutableProgram, script_, Params() + "|%%Subject%%")));
  EXPECT_FALSE(Recorded().has_value());
  const auto lines = log.Texts(0);
  // The refusal writes its reason first, then the usual outcome line follows.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Command not run, a message value would stand in its logon part: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].find("root;;pw"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" Failure"), std::string::npos) << lines[1];
}

TEST_F(ExecutableAccountTest, PipeInAValueRunsNothingButForwards) {
  Connection conn = Msg("a | b");
  LogCapture log;
  EXPECT_TRUE(DeliverToExecutable(conn, Account(kExecutableProgram, script_, Params(), "fwd@example.com")));
  EXPECT_FALSE(Recorded().has_value()) << "a value with \"|\" would read as a logon part";
  const auto lines = log.Texts(0);
  ASSERT_EQ(lines.size(), 2u) << "why it was refused, then the outcome";
  EXPECT_EQ(lines[0].rfind("Command not run, a message value holds \"|\" or NUL: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[1].find(" Failure"), std::string::npos) << lines[1];
  // Refusing the command does not stop the delivery; the forward list is served all the same.
  EXPECT_EQ(Forwarded(), 1u);
}

// Checks that the gate decides about running and forwarding together, and that the message file is
// the same before and after.
TEST_F(ExecutableAccountTest, SubjectPrefixGate) {
  struct Case {
    std::string subject;
    bool runs;
    std::string seen;
    const char* reason;
  };
  // In the first row the five characters of "[run]" go first and then the blanks and the tab,
  // leaving "job 1". The last row is shorter than the prefix and must simply not match.
  const Case cases[] = {
      {"[run] \t  job 1", true, "job 1", "prefix and the blanks after it removed"},
      {"[run]", true, "", "nothing after the prefix"},
      {"[RUN] job", false, "", "other letter case: neither run nor forwarded"},
      {"re: [run] job", false, "", "the subject must begin with the prefix"},
      {"[ru", false, "", "shorter than the prefix"},
  };
  for (const Case& c : cases) {
    (void)::unlink(out_.c_str());
    // Earlier cases have already filled both mailboxes, so only the growth counts: two for a
    // message that passes the gate, one for each address, and none otherwise.
    const size_t delivered = Forwarded() + Forwarded("other");
    Connection conn = Msg(c.subject);
    // Name and bytes are noted beforehand, because the delivery points the context at a copy for a
    // while and has to put the original name back.
    const std::string original = conn.message_file;
    const std::string before = base::ReadFileForTest(original);
    EXPECT_TRUE(DeliverToExecutable(
        conn, Account(kExecutableProgram, script_, Params(), "fwd@example.com; other@example.com", "[run]")));
    auto args = Recorded();
    EXPECT_EQ(args.has_value(), c.runs) << c.reason;
    EXPECT_EQ(Forwarded() + Forwarded("other") - delivered, c.runs ? 2u : 0u) << c.reason;
    EXPECT_EQ(conn.message_file, original) << c.reason;
    EXPECT_EQ(base::ReadFileForTest(original), before) << c.reason << ": the original message is unchanged";
    // Without a run there are no arguments to look into, and args must not be dereferenced.
    if (!c.runs) continue;
    ASSERT_EQ(args->size(), 2u);
    EXPECT_EQ((*args)[0], c.seen) << c.reason;
    // Reads the script's own duplicate, since the rewritten message itself is deleted before
    // DeliverToExecutable returns.
    const std::string copy = base::ReadFileForTest(out_ + ".msg");
    EXPECT_NE(copy.find("Subject: " + c.seen + "\r\n"), std::string::npos) << copy;
    EXPECT_EQ(copy.find("[run]"), std::string::npos) << copy;
    // The forwarded message is the copy without the prefix.
    bool found = false;
    // The mailbox still holds messages of earlier cases, so one match among them is enough.
    for (const auto& [name, text] : Mailbox("example.com", "other")) {
      found = found || text.find("Subject: " + c.seen + "\r\n") != std::string::npos;
    }
    EXPECT_TRUE(found) << c.reason;
    // The copy the program saw is gone; only the original is left.
    EXPECT_TRUE(base::FileTreeForTest(temp()).empty()) << "temporary copy left behind";
  }
}

TEST_F(ExecutableAccountTest, RelativeProgramLiesInTheConfigurationFolder) {
  ASSERT_TRUE(base::ForceDirectories(config() + "/bin"));
  base::WriteFileForTest(config() + "/bin/rec.sh", base::ReadFileForTest(script_));
  ASSERT_EQ(::chmod((config() + "/bin/rec.sh").c_str(), 0755), 0);
  Connection conn = Msg("rel");
  // The stored path uses a backslash as separator and has no leading slash; it must still resolve
  // to bin/rec.sh below the configuration folder.
  EXPECT_TRUE(DeliverToExecutable(conn, Account(kExecutableProgram, "bin\\rec.sh", Params())));
  auto args = Recorded();
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ((*args)[0], "rel");
}

TEST_F(ExecutableAccountTest, ProgramPathWithBlanks) {
  ASSERT_TRUE(base::ForceDirectories(root() + "/my tools"));
  const std::string spaced = root() + "/my tools/rec.sh";
  base::WriteFileForTest(spaced, base::ReadFileForTest(script_));
  ASSERT_EQ(::chmod(spaced.c_str(), 0755), 0);
  Connection conn = Msg("spaced");
  // The path is stored without quotes, yet its blank must not end the program name, or "/my" would
  // be started with the rest as an argument.
  EXPECT_TRUE(DeliverToExecutable(conn, Account(kExecutableProgram, spaced, Params())));
  auto args = Recorded();
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ((*args)[0], "spaced");
}

// Runs one failing account after another, covering program, plug-in, URL and an unknown kind, and
// expects a forward from each.
TEST_F(ExecutableAccountTest, FailuresStillForwardAndLogNoPassword) {
  // Stays in force for the whole table, but matters only for the first row, the one account with a
  // logon part.
  const auto prev = base::SetLogonCheck([](std::string_view, std::string_view) { return false; });
  struct Case {
    store::UserRecord account;
    std::string want_log;
    const char* reason;
  };
  // The row without a program logs an empty path, a blank and the parameters; trimming the name
  // leaves "/bin/true". Kind 9 lies outside the known kinds 0 to 3 and takes the default branch,
  // which logs no name.
  const Case cases[] = {
      {Account(kExecutableProgram, script_, out_ + " x|backup;;s3cret", "fwd@example.com"),
       "Executable " + script_ + " " + out_ + " x|*** Failure", "logon refused; password masked"},
      {Account(kExecutableProgram, root() + "/missing.sh", "a", "fwd@example.com"),
       "Executable " + root() + "/missing.sh a Failure", "program missing"},
      {Account(kExecutableProgram, "", "/bin/true", "fwd@example.com"), "Executable /bin/true Failure",
       "no program: the parameters never take its place"},
      {Account(kExecutableStdcallPlugin, root() + "/nolib.dll", "", "fwd@example.com"),
       "Executable " + root() + "/nolib.dll Failure", "unloadable library"},
      {Account(kExecutableURL, "http://127.0.0.1:1/", "x", "fwd@example.com"), "Executable  Failure",
       "URL that cannot be fetched: no name"},
      {Account(9, "/bin/true", "", "fwd@example.com"), "Executable  Failure", "unknown kind"},
  };
  for (const Case& c : cases) {
    const size_t before = Forwarded();
    Connection conn = Msg("s");
    LogCapture log;
    EXPECT_TRUE(DeliverToExecutable(conn, c.account)) << c.reason;
    const auto lines = log.Texts(0);
    // Here the expansion itself succeeds or is never tried, so there is no reason line ahead of
    // the outcome.
    ASSERT_EQ(lines.size(), 1u) << c.reason;
    EXPECT_EQ(lines[0], c.want_log) << c.reason;
    for (const auto& l : log.lines) EXPECT_EQ(l.text.find("s3cret"), std::string::npos) << l.text;
    EXPECT_EQ(Forwarded() - before, 1u) << c.reason << ": the forward list is still served";
  }
  base::SetLogonCheck(prev);
}

}  // namespace
}  // namespace delivery
