/*
 * Checks the expansion of variables, forms and commands by running real messages, template files
 * and shell commands in a temporary work folder. A test usually writes a message file, points a
 * Connection at it, expands some text and compares the returned string, the written output or the
 * files left on disk. Tests that must show a command did not run look for the file it would have
 * made. The fixture pins clock and time zone, so the stored golden results hold on each run. One
 * test forks children and kills them while they replace a message.
 */
#include "delivery/templates.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/codecs/base64.h"
#include "base/files/atomic_file.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/delivery_for_test.h"

namespace delivery {
namespace {

std::string SourceDir() {
  // getenv gives null for an unset variable, and a std::string must not be built from a null
  // pointer; the paths made from the result then start at "/tests".
  const char* s = std::getenv("MAILSUITE_SOURCE_DIR");
  return s != nullptr ? s : "";
}

// Takes `text` by value, so the replacement works on a copy and calls can be nested on one result,
// as GoldenFiles does.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  base::StrReplace(text, from, to, true, true);
  return text;
}

// Gives each test its own message context under work_, with a fixed time. Tests that need many
// different variables start from FixtureConnection; the others fill a bare Connection with just
// the fields they use.
class TemplatesTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    // The time is fixed because golden results may hold dates; it lies 500 ms past a full second,
    // so it has a fraction too.
    clock_.SetWall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1797296523500LL)));
    work_ = root() + "/work";
    // A fatal failure here ends SetUp, and gtest then skips the test body, so no test runs without
    // its folder.
    ASSERT_TRUE(base::ForceDirectories(work_));
    neighbours_.spam_reason = "BAYES";
    neighbours_.attachments = "report.pdf, photo.jpg";
  }

  // A context over a copy of the golden fixture message.
  Connection FixtureConnection() {
    const std::string golden = SourceDir() + "/tests/template_golden";
    // The include files name each other through "@DIR@", since the path of the work folder is
    // known only at run time. They are copied with the real path put in; GoldenFiles turns that
    // path back into "@DIR@" before it compares.
    for (const char* f : {"part.txt", "self.txt", "ann.txt"}) {
      base::WriteFileForTest(work_ + "/" + f, Replace(base::ReadFileForTest(golden + "/" + f), "@DIR@", work_));
    }
    // The message is a copy, so expanding it in place cannot change the one in the source tree.
    base::WriteFileForTest(work_ + "/message.eml", base::ReadFileForTest(golden + "/message.eml"));
    Connection conn;
    conn.message_file = work_ + "/message.eml";
    conn.sender = "<Sender.Person@example.net>";
    SetRecipients(conn, "bob@example.org; carl@example.com");
    conn.current_recipient = 1;
    // The size is set by hand and has no tie to the length of the copied file, so editing the
    // fixture message does not shift results that show this field.
    conn.message_size = 20480;
    conn.spam.bayes_value = 9876;
    conn.spam.score = 1234;
    conn.virus.name = "EICAR-Test";
    conn.downloaded = true;
    conn.peer_address = "203.0.113.5";
    return conn;
  }

  // The script takes an output file and then arguments. As the tests below expect, it puts each
  // argument on a line of its own, both in that file and on its standard output, so the number of
  // lines shows how the command line was split.
  std::string Script() const { return SourceDir() + "/tests/record_args.sh"; }

  base::ScopedTz tz_{"UTC0"};
  // Must stay declared before use_clock_, which refers to it: members are built in this order and
  // destroyed in reverse, so the clock outlives its use.
  base::ManualClock clock_;
  base::ScopedClock use_clock_{clock_};
  std::string work_;
};

// Each line of NAME.in expanded on its own against the fixture message;
// NAME.ref holds the results, line breaks inside a result shown as \r and
// \n, "[hidden] " in front of a line the caller must not write. Set
// MAILSUITE_UPDATE_GOLDEN=1 to rewrite the .ref files.
TEST_F(TemplatesTest, GoldenFiles) {
  const std::string golden = SourceDir() + "/tests/template_golden";
  for (const char* name : {"variables", "forms", "set", "url"}) {
    Connection conn = FixtureConnection();
    const std::string in = Replace(base::ReadFileForTest(golden + "/" + name + ".in"), "@DIR@", work_);
    ASSERT_FALSE(in.empty()) << name;
    std::string got;
    StringOut out;
    for (const std::string& line : base::SplitTextLines(in)) {
      bool write_line = true;
      // Only "forms" gets an output, because "%%Include_Base64 " stays unexpanded without one;
      // only "url" encodes the inserted values.
      std::string r = ExpandSystemVariables(conn, line, write_line, std::string_view(name) == "forms" ? &out : nullptr,
                                            false, std::string_view(name) == "url");
      // Line breaks are made visible so that each result takes exactly one line of the .ref file,
      // and a difference points at one input line.
      r = Replace(Replace(Replace(r, work_, "@DIR@"), "\r", "\\r"), "\n", "\\n");
      got += (write_line ? "" : "[hidden] ") + r + "\n";
    }
    // `out` is shared by all lines of the file, so what they wrote together stands in one entry
    // after the last result.
    if (!out.text().empty()) got += "[written] " + Replace(Replace(out.text(), "\r", "\\r"), "\n", "\\n") + "\n";
    const std::string ref_path = golden + "/" + name + ".ref";
    // In update mode the reference is rewritten before it is read back, so the comparison below
    // then checks nothing but the write; look at the changed .ref files by hand.
    if (std::getenv("MAILSUITE_UPDATE_GOLDEN") != nullptr) base::WriteFileForTest(ref_path, got);
    EXPECT_EQ(got, base::ReadFileForTest(ref_path)) << name << ".in against " << name << ".ref";
  }
}

TEST_F(TemplatesTest, TextWithoutMarksComesBackUnchanged) {
  Connection conn = FixtureConnection();
  // Starts as false, so the check below shows that the call sets the flag and does not just leave
  // it alone.
  bool write_line = false;
  // URL encoding is on, yet the blanks and the single "%" stay: only inserted values are encoded,
  // not the text around them.
  EXPECT_EQ(ExpandSystemVariables(conn, "100% plain $ text", write_line, nullptr, false, true), "100% plain $ text");
  EXPECT_TRUE(write_line);
}

TEST_F(TemplatesTest, DisplayNames) {
  struct Case {
    const char* from;
    const char* want;
  };
  // Quotes around a name are dropped. An address alone, with or without angle brackets, gives an
  // empty name and not the address; so does a pair of empty quotes.
  const Case cases[] = {
      {"\"Ann Example\" <ann@example.com>", "Ann Example"},
      {"Ann Example <ann@example.com>", "Ann Example"},
      {"ann@example.com", ""},
      {"<ann@example.com>", ""},
      {"\"\" <ann@example.com>", ""},
  };
  for (const Case& c : cases) {
    const std::string file = WriteMessage("n.eml", std::string("From: ") + c.from + "\r\n\r\nx\r\n");
    Connection conn;
    conn.message_file = file;
    EXPECT_EQ(ExpandVariables(conn, "%%From_Name%%", false, false), c.want) << c.from;
  }
}

// Text that comes from the message is inserted as it stands: a subject
// holding a form runs and reads nothing.
TEST_F(TemplatesTest, MessageTextIsNeverExpandedAgain) {
  const std::string marker = work_ + "/X";
  const std::string file =
      WriteMessage("s.eml", "From: %%Exec touch " + marker + "%%\r\nSubject: %%Include /etc/passwd%% %%Exec touch " +
                                marker + "%%\r\n\r\n%%Exec touch " + marker + "%%\r\n");
  Connection conn;
  conn.message_file = file;
  conn.sender = "<%%Exec touch " + marker + "%%>";
  // Includes and commands are allowed here (`no_includes` is false), so the marker stays absent
  // only because inserted text is not read again. The four variables cover two header fields, the
  // envelope and the body.
  const std::string got = ExpandVariables(conn, "[%%Subject%%] [%%From%%] [%%Sender%%] [%%Body%%]", false, false);
  EXPECT_EQ(got, "[%%Include /etc/passwd%% %%Exec touch " + marker + "%%] [%%Exec touch " + marker + "%%] [<%%Exec touch " +
                     marker + "%%>] [%%Exec touch " + marker + "%%\r\n]");
  EXPECT_FALSE(base::ExistsForTest(marker));
}

// A posting expanded as outside text runs nothing and includes nothing.
TEST_F(TemplatesTest, OutsideTextRunsNothing) {
  const std::string marker = work_ + "/X";
  const std::string body = "Subject: hi\r\n\r\n%%Exec /bin/sh -c \"touch " + marker + "\"%%\r\n%%Include /etc/hostname%%\r\n" +
                           "%%Include_Base64 /etc/hostname%%\r\nfrom %%Sender%%\r\n";
  const std::string file = WriteMessage("post.tmp", body);
  Connection conn;
  conn.message_file = file;
  conn.sender = "<ann@example.com>";
  ASSERT_TRUE(ExpandMessageFile(conn, /*no_includes=*/true));
  EXPECT_FALSE(base::ExistsForTest(marker));
  // The three forms stay letter for letter, while the plain variable on the last line is still
  // filled in: `no_includes` turns off the forms, not the expansion.
  EXPECT_EQ(base::ReadFileForTest(file), Replace(body, "%%Sender%%", "<ann@example.com>"));
  // The same text from an administrator's file does run.
  Connection admin;
  admin.message_file = WriteMessage("welcome.tmp", "%%Exec /bin/sh -c \"touch " + marker + "\"%%\r\n");
  // This half also proves that the command works at all; without it, a broken command line would
  // let the check for a missing marker pass.
  ASSERT_TRUE(ExpandMessageFile(admin, false));
  EXPECT_TRUE(base::ExistsForTest(marker));
}

TEST_F(TemplatesTest, MessageValuesReachACommandAsOneArgument) {
  const std::string value = "a \"quoted\" b\\ \\\\\"c\\ tail\\";
  const std::string file = WriteMessage("q.eml", "Subject: " + value + "\r\n\r\nx\r\n");
  Connection conn;
  conn.message_file = file;
  conn.sender = "<ann@example.com>";
  const std::string out = work_ + "/args";
  struct Case {
    std::string text;
    std::string want;
    const char* reason;
  };
  // In "%%Subject%%%%" the first "%%" closes the variable and the second closes the "%%Exec" form.
  // The trailing x in some cases shows that the argument after the value is still split off:
  // "a"value"b" x must give two lines, not one and not more.
  const Case cases[] = {
      {"%%Exec /bin/sh " + Script() + " " + out + " %%Subject%%%%", value + "\n", "a plain argument"},
      {"%%Exec /bin/sh " + Script() + " " + out + " \"--s=%%Subject%%\" x%%", "--s=" + value + "\nx\n",
       "inside the template's own quotes"},
      {"%%Exec /bin/sh " + Script() + " " + out + " --s=%%Subject%%%%", "--s=" + value + "\n", "glued to text"},
      {"%%Exec /bin/sh " + Script() + " " + out + " %%Sender%% %%Subject%%%%", "<ann@example.com>\n" + value + "\n",
       "two values"},
      {"%%Exec /bin/sh " + Script() + " " + out + " archive\\%%Subject%% x%%", "archive\\" + value + "\nx\n",
       "a backslash right before the value"},
      {"%%Exec /bin/sh " + Script() + " " + out + " \"a\"%%Subject%%\"b\" x%%", "a" + value + "b\nx\n",
       "the template's quotes closed before it and opened after it"},
      {"%%Exec /bin/sh " + Script() + " " + out + " %%Subject%%\\\"x\"%%", value + "\"x\n",
       "the template's escaped quote right after it (the last quote opens)"},
      {"%%Exec /bin/sh " + Script() + " " + out + " %%Subject%%%%Sender%%%%", value + "<ann@example.com>\n",
       "two values side by side"},
  };
  // The output file is removed before each case, so a command that did not run cannot pass on the
  // file of the case before.
  for (const Case& c : cases) {
    ::unlink(out.c_str());
    EXPECT_EQ(ExpandVariables(conn, c.text, false, false), c.want) << c.reason;
    EXPECT_EQ(base::ReadFileForTest(out), c.want) << c.reason;
  }
  // A value may not name the program, nor carry the logon separator.
  const std::string bar_file = WriteMessage("bar.eml", "Subject: x|root;;pw\r\n\r\nx\r\n");
  Connection bar;
  bar.message_file = bar_file;
  ::unlink(out.c_str());
  // The subject "x|root;;pw" would bring in the logon separator, so the whole form gives an empty
  // value and the script's file must not appear.
  EXPECT_EQ(ExpandVariables(bar, "%%Exec /bin/sh " + Script() + " " + out + " %%Subject%%%%", false, false), "");
  EXPECT_FALSE(base::ExistsForTest(out));
  const std::string prog_file = WriteMessage("prog.eml", "Subject: /bin/sh\r\n\r\nx\r\n");
  Connection prog;
  prog.message_file = prog_file;
  // The subject is a program that exists, so the command would run and write the file if a message
  // value were accepted as the program name.
  EXPECT_EQ(ExpandVariables(prog, "%%Exec %%Subject%% " + Script() + " " + out + " y%%", false, false), "");
  EXPECT_FALSE(base::ExistsForTest(out));
}

TEST_F(TemplatesTest, IncludeNamesFromMessageValuesStayInTheFolder) {
  Connection conn = FixtureConnection();
  const std::string evil = WriteMessage("evil.eml", "From: ../../etc/passwd\r\n\r\nx\r\n");
  Connection bad;
  bad.message_file = evil;
  // The slashes of work_ belong to the template and are allowed; only the value with "../" in it
  // is refused. The brackets show that the text around the form survives.
  EXPECT_EQ(ExpandVariables(bad, "[%%Include " + work_ + "/%%From_Alias%%%%]", false, false), "[]");
  // The counterpart with a harmless value: the fixture's sender alias is "ann", so the name
  // becomes ann.txt and the file is read.
  EXPECT_EQ(ExpandVariables(conn, "[%%Include " + work_ + "/%%From_Alias%%.txt%%]", false, false), "[ann include\r\n]");
}

TEST_F(TemplatesTest, FileNameValuesThatLeaveTheFolderBecomeEmpty) {
  struct Row {
    const char* subject;
    const char* want;
  } rows[] = {
      {"report", "box\\report.txt"}, {"../x", "box\\.txt"},  {"..\\x", "box\\.txt"},
      {"/etc/x", "box\\.txt"},      {"c:x", "box\\.txt"},   {"a..b", "box\\.txt"},
  };
  for (const Row& r : rows) {
    Connection conn;
    conn.message_file = WriteMessage("n.eml", std::string("Subject: ") + r.subject + "\r\n\r\nx\r\n");
    EXPECT_EQ(ExpandFileNameVariables(conn, "box\\%%Subject%%.txt"), r.want) << r.subject;
  }
  Connection conn = FixtureConnection();
  // ann.txt does exist in the folder, so the form coming back as written is due to the rule and
  // not to a missing file.
  EXPECT_EQ(ExpandFileNameVariables(conn, "%%Include " + work_ + "/ann.txt%%"), "%%Include " + work_ + "/ann.txt%%")
      << "no includes in a name";
  EXPECT_EQ(ExpandFileNameVariables(conn, "plain\\name"), "plain\\name");
}

TEST_F(TemplatesTest, IncludesStopAtSelfAndDepth) {
  Connection conn = FixtureConnection();
  // a.txt includes b.txt includes a.txt.
  base::WriteFileForTest(work_ + "/a.txt", "A1\r\n%%Include " + work_ + "/b.txt%%\r\n");
  base::WriteFileForTest(work_ + "/b.txt", "B1\r\n%%Include " + work_ + "/a.txt%%\r\n");
  // b.txt asks for a.txt, which is still open, and gets nothing. Of the two empty line ends at the
  // close, the first ends that line of b.txt and the second ends the include line of a.txt.
  EXPECT_EQ(ExpandVariables(conn, "%%Include " + work_ + "/a.txt%%", false, false), "A1\r\nB1\r\n\r\n\r\n");
  // A chain of twelve files stops after eight.
  for (int i = 0; i < 12; ++i) {
    // Each file holds its own number followed by an include of the next, so the digits in the
    // result show how deep the nesting went.
    base::WriteFileForTest(work_ + "/c" + std::to_string(i) + ".txt",
                           std::to_string(i) + "%%Include " + work_ + "/c" + std::to_string(i + 1) + ".txt%%\r\n");
  }
  const std::string chain = ExpandVariables(conn, "%%Include " + work_ + "/c0.txt%%", false, false);
  // With the default limit of eight open files c0 to c7 are read, giving "01234567"; the include
  // of c8 gives nothing, so no 8 may appear.
  EXPECT_EQ(chain.substr(0, 8), "01234567") << chain;
  EXPECT_EQ(chain.find('8'), std::string::npos) << chain;
}

TEST_F(TemplatesTest, InsertedLinesAreDotStuffedInMessageFiles) {
  // An encoded word can carry line breaks that a raw header line cannot: decoded, this subject is
  // the three lines "a", "." and ".b".
  const std::string subject = "=?utf-8?b?" + base::EncodeBase64("a\r\n.\r\n.b") + "?=";
  // A "." of the text that an empty value leaves at the start of a line is
  // stuffed as well: unstuffed, it would end the message there.
  const std::string file = WriteMessage("d.tmp", "Subject: " + subject +
                                                     "\r\n\r\n%%Subject%%\r\n..kept\r\n%%Header X-None%%.\r\n"
                                                     "%%Header X-None%%.tail\r\n.\r\n");
  Connection conn;
  conn.message_file = file;
  ASSERT_TRUE(ExpandMessageFile(conn, true));
  // The value gives "a", ".." and "..b". "..kept" was stuffed already and gets no third dot, and
  // the last "." stays single because it comes from the text itself and ends the message.
  EXPECT_EQ(base::ReadFileForTest(file),
            "Subject: " + subject + "\r\n\r\na\r\n..\r\n..b\r\n..kept\r\n..\r\n..tail\r\n.\r\n");

  // An include that cannot be read leaves its name, values and all: their
  // lines are stuffed like any value's.
  const std::string named =
      WriteMessage("i.tmp", "Subject: " + subject + "\r\n\r\n%%Include " + work_ + "/none-%%Subject%%%%\r\n.\r\n");
  Connection include_conn;
  include_conn.message_file = named;
  ASSERT_TRUE(ExpandMessageFile(include_conn, false));
  EXPECT_EQ(base::ReadFileForTest(named),
            "Subject: " + subject + "\r\n\r\n" + work_ + "/none-a\r\n..\r\n..b\r\n.\r\n");
}

TEST_F(TemplatesTest, ExpandMessageFileFailureLeavesTheMessage) {
  Connection missing;
  missing.message_file = work_ + "/none.tmp";
  EXPECT_FALSE(ExpandMessageFile(missing, false));
  // A failed call must not leave an empty file under the name of the missing message.
  EXPECT_FALSE(base::ExistsForTest(work_ + "/none.tmp"));
  if (::geteuid() == 0) return;  // the folder rights below do not stop root
  const std::string original = "Subject: a\r\n\r\n%%Sender%%\r\n";
  ASSERT_TRUE(base::ForceDirectories(root() + "/ro"));
  const std::string file = WriteMessage("ro/m.tmp", original);
  Connection conn;
  conn.message_file = file;
  conn.sender = "<a@example.com>";
  // Without the write right on the folder no file can be created or renamed in it, so the copy
  // cannot be made, although the message itself can still be read.
  ASSERT_EQ(::chmod((root() + "/ro").c_str(), 0555), 0);
  EXPECT_FALSE(ExpandMessageFile(conn, false));
  ::chmod((root() + "/ro").c_str(), 0755);
  EXPECT_EQ(base::ReadFileForTest(file), original);
}

// A child expands a large message and is killed at a random moment; the
// message is then the old one or the fully expanded one, byte for byte.
TEST_F(TemplatesTest, KillLeavesTheOldOrTheNewMessage) {
  std::string original = "Subject: big\r\n\r\n";
  std::string expanded = original;
  // The size gives the expansion enough work for a kill to land in the middle of it. `expanded` is
  // built by hand alongside: the sender keeps its angle brackets, the recipient address has none.
  for (int i = 0; i < 40000; ++i) {
    original += "line " + std::to_string(i) + " for %%Sender%% and %%Recipient_Email%%\r\n";
    expanded += "line " + std::to_string(i) + " for <s@example.com> and b@example.org\r\n";
  }
  const std::string file = work_ + "/big.tmp";
  // One expansion timed here sets the range of the kill moments, so that
  // kills land before, inside and after the rename (a third of the range
  // lies past the expansion's time: a sanitizer build on a busy machine
  // takes seconds for one).
  int64_t took_us = 0;
  {
    base::WriteFileForTest(file, original);
    Connection conn;
    conn.message_file = file;
    conn.sender = "<s@example.com>";
    SetRecipients(conn, "b@example.org");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ExpandMessageFile(conn, false));
    took_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    // Confirms `expanded` against a run that was not disturbed, before the rounds below use it as
    // their reference.
    ASSERT_EQ(base::ReadFileForTest(file), expanded);
  }
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  int old_seen = 0, new_seen = 0;
  const int rounds = base::CrashKillsForTest(40);
  for (int round = 0; round < rounds; ++round) {
    // An earlier round may have left the expanded message, so each round starts from the old one
    // again.
    base::WriteFileForTest(file, original);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so no exit handlers or destructors of the test program run a
    // second time in it.
    if (child == 0) {
      Connection conn;
      conn.message_file = file;
      conn.sender = "<s@example.com>";
      SetRecipients(conn, "b@example.org");
      ::_exit(ExpandMessageFile(conn, false) ? 0 : 1);
    }
    ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int64_t>(0, took_us * 3 / 2 + 1000)(rng)));
    ::kill(child, SIGKILL);
    // The child must be reaped before the file is read, or it could still be at work on it. If it
    // finished before the kill, it stays a zombie until this wait, so its pid cannot have passed
    // to another process. The status is not looked at, since both endings are valid.
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = base::ReadFileForTest(file);
    // Only the two whole states are accepted. How often each one came up is printed and not
    // asserted, because it depends on the speed of the machine.
    if (now == original) {
      ++old_seen;
    } else {
      ASSERT_EQ(now, expanded) << "seed " << seed << " round " << round;
      ++new_seen;
    }
  }
  // Whatever a kill leaves besides the message is a temporary of a dead
  // writer, which the sweep removes.
  base::RemoveStaleTemporaries(work_);
  std::vector<std::string> left;
  if (DIR* d = ::opendir(work_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") left.push_back(e->d_name);
    }
    ::closedir(d);
  }
  // Also shows that the sweep leaves the message itself alone.
  EXPECT_EQ(left, std::vector<std::string>{"big.tmp"});
  std::printf("seed %u, one expansion %lld us: %d kills left the old message, %d the expanded one\n", seed,
              static_cast<long long>(took_us), old_seen, new_seen);
}

TEST_F(TemplatesTest, TemplateHeaderCommands) {
  // Two contexts are in play: variables read the facts of `source`, the message being answered,
  // while "$$SetSender" changes `reply`, the message being written.
  Connection source = FixtureConnection();
  const std::string tpl = work_ + "/reply.tpl";
  // The "$$SetHeader" commands with only blanks or a TAB as value make no line: the check below
  // wants X-B directly after X-A. One line may hold several commands.
  base::WriteFileForTest(tpl,
                         "$$SetSubject Re: %%Subject%%$$\r\n"
                         "$$SetActualTo Everyone <all@example.com>$$\r\n"
                         "$$SetReplyTo help@example.com$$\r\n"
                         "$$SetHeader X-A: 1$$ $$SetHeader $$ $$SetHeader \t $$ $$SetHeader X-B: %%From_Alias%%$$\r\n"
                         "$$SetHeader .$$\r\n"
                         "$$SetPartBoundary b-1$$\r\n"
                         "$$SetSender <robot@example.com>$$\r\n"
                         "$$SetRecipient <new@example.com>$$\r\n"
                         "Body %%From_Name%%\r\n");
  Connection reply;
  std::string subject = "Notice", to = "<ann@example.com>", from = "Robot <robot@example.com>";
  StringOut out;
  ASSERT_TRUE(WriteTemplateMessage(reply, tpl, &source, false, nullptr, subject, to, from, out));
  const std::string& h = out.text();
  EXPECT_NE(h.find("\r\nTo: Everyone <all@example.com>\r\n"), std::string::npos) << h;
  // The fixture's subject already starts with "Re: " and the template adds another, so two are
  // right; \xC3\xB6 is an o with two dots in UTF-8.
  EXPECT_NE(h.find("\r\nSubject: Re: Re: Hello W\xC3\xB6rld\r\n"), std::string::npos) << h;
  // A header line "." is stuffed: in the flat message it would end the file.
  EXPECT_NE(h.find("\r\nReply-To: help@example.com\r\nX-A: 1\r\nX-B: ann\r\n..\r\n"
                   "Content-Type: multipart/mixed; boundary=\"b-1\"\r\nMIME-Version: 1.0\r\n"),
            std::string::npos)
      << h;
  EXPECT_EQ(h.find("\r\n\r\n"), std::string::npos) << "the caller ends the header";
  EXPECT_EQ(reply.sender, "<robot@example.com>");
  // The envelope recipient comes from "$$SetRecipient", while the To line above shows the text of
  // "$$SetActualTo"; the two are set apart from each other.
  EXPECT_EQ(to, "<new@example.com>");
  EXPECT_EQ(subject, "Re: Re: Hello W\xC3\xB6rld");

  // The body line holding a command is not written.
  bool write_line = true;
  (void)ExpandSystemVariables(source, "$$SetSubject x$$", write_line, &out, false, false);
  EXPECT_FALSE(write_line);

  // The message is the server's own, whatever the template says of it.
  base::WriteFileForTest(tpl,
                         "$$SetHeader Auto-Submitted: no$$ $$SetHeader auto-submitted : no$$"
                         "$$SetHeader X-C: 1$$\r\n");
  StringOut marked;
  TemplateOptions reply_options;
  reply_options.auto_submitted = AutoSubmitted::kAutoReplied;
  ASSERT_TRUE(WriteTemplateMessage(reply, tpl, &source, false, nullptr, subject, to, from, marked, reply_options));
  // One of the two forged fields is in lower case with a blank before the colon, so the name has
  // to be matched loosely. X-C on the same line must still come through, so only the refused field
  // is left out.
  EXPECT_EQ(marked.text().find("no\r\n"), std::string::npos) << marked.text();
  EXPECT_NE(marked.text().find("\r\nAuto-Submitted: auto-replied\r\n"), std::string::npos) << marked.text();
  EXPECT_NE(marked.text().find("\r\nX-C: 1\r\n"), std::string::npos) << marked.text();
}

TEST_F(TemplatesTest, TemplateSources) {
  const std::string out_file = work_ + "/args";
  const std::string exec_text = "$$Exec /bin/sh " + Script() + " " + out_file + " ran$$";
  struct Case {
    std::string name;
    TemplateOptions options;
    bool runs;
    const char* reason;
  };
  const std::string exec_file = work_ + "/exec.tpl";
  base::WriteFileForTest(exec_file, exec_text + "\r\n");
  TemplateOptions text_ok;
  TemplateOptions file_only;
  file_only.source = TemplateSource::kFileOnly;
  TemplateOptions user;
  user.source = TemplateSource::kFileOnly;
  user.user_template = true;
  // The same text serves as a template and as a name that matches no file; `source` in the options
  // alone decides which. The last two cases keep commands off for a user's template whether or not
  // the file exists.
  const Case cases[] = {
      {exec_text, text_ok, true, "text given by a caller that passes text"},
      {exec_file, text_ok, true, "an administrator's file"},
      {exec_text, file_only, false, "a name that is not a file gives an empty template"},
      {exec_file, user, false, "a user's template runs no command"},
      {exec_text, user, false, "a user's template name that is not a file runs nothing"},
  };
  for (const Case& c : cases) {
    ::unlink(out_file.c_str());
    Connection conn;
    std::string subject = "s", to = "<a@example.com>", from = "<>";
    StringOut out;
    // The call succeeds even where the command is refused or the template is empty, so only the
    // script's file tells whether it ran.
    ASSERT_TRUE(WriteTemplateMessage(conn, c.name, nullptr, false, nullptr, subject, to, from, out, c.options));
    EXPECT_EQ(base::ExistsForTest(out_file), c.runs) << c.reason;
  }
  // "$$Exec" of an administrator's template with a message value right
  // after a backslash: one argument.
  {
    // Split at its blanks, this value would hand the program the extra arguments --output=/x and
    // --force; the script must record a single line.
    const std::string value = "report --output=/x --force";
    Connection source;
    source.message_file = WriteMessage("r.eml", "Subject: " + value + "\r\n\r\nx\r\n");
    Connection conn;
    std::string subject = "s", to = "<a@example.com>", from = "<>";
    StringOut out;
    ::unlink(out_file.c_str());
    ASSERT_TRUE(WriteTemplateMessage(conn, "$$Exec /bin/sh " + Script() + " " + out_file + " archive\\%%Subject%%$$",
                                     &source, false, nullptr, subject, to, from, out, text_ok));
    EXPECT_EQ(base::ReadFileForTest(out_file), "archive\\" + value + "\n");
  }
  // A user's template expands its values without includes.
  const std::string user_tpl = work_ + "/user.tpl";
  base::WriteFileForTest(user_tpl, "$$SetSubject [%%Include /etc/hostname%%]$$\r\n");
  Connection conn, source;
  std::string subject = "s", to = "<a@example.com>", from = "<>";
  StringOut out;
  ASSERT_TRUE(WriteTemplateMessage(conn, user_tpl, &source, false, nullptr, subject, to, from, out, user));
  // The brackets show that the "$$SetSubject" of a user's template is applied; just the include
  // inside its value stays as written.
  EXPECT_EQ(subject, "[%%Include /etc/hostname%%]");
}

TEST_F(TemplatesTest, SetPartBoundaryAloneAndWithContentType) {
  struct Case {
    std::string tpl;
    std::string want;
  };
  // A boundary alone implies multipart/mixed. Next to a content type it replaces that type's
  // parameters, so "; charset=x" is gone. A MIME-Version given by the template stands once, in its
  // own place, and no second one is added.
  const Case cases[] = {
      {"$$SetPartBoundary xyz$$", "Content-Type: multipart/mixed; boundary=\"xyz\"\r\nMIME-Version: 1.0\r\n"},
      {"$$SetContentType multipart/alternative; charset=x$$ $$SetPartBoundary b$$",
       "Content-Type: multipart/alternative; boundary=\"b\"\r\nMIME-Version: 1.0\r\n"},
      {"$$SetContentType text/html$$", "Content-Type: text/html\r\nMIME-Version: 1.0\r\n"},
      {"$$SetContentType text/html$$ $$SetHeader MIME-Version: 1.0$$",
       "MIME-Version: 1.0\r\nContent-Type: text/html\r\n"},
      {"$$SetMessageID <given@example.com>$$", "Message-Id: <given@example.com>\r\n"},
  };
  for (const Case& c : cases) {
    Connection conn;
    std::string subject = "s", to = "<a@example.com>", from = "<>";
    StringOut out;
    ASSERT_TRUE(WriteTemplateMessage(conn, c.tpl, nullptr, false, nullptr, subject, to, from, out));
    const std::string& h = out.text();
    const size_t subject_at = h.find("Subject: s\r\n");
    ASSERT_NE(subject_at, std::string::npos) << h;
    EXPECT_EQ(h.substr(subject_at + 12), c.want) << c.tpl;
    // Compares two truths: an id ending in "@mail.example.com>" must be there exactly when the
    // template has no "$$SetMessageID". The given id ends in "@example.com>", so it cannot be
    // mistaken for a generated one.
    EXPECT_EQ(h.find("Message-Id: <") != std::string::npos && h.find("@mail.example.com>") != std::string::npos,
              c.tpl.find("SetMessageID") == std::string::npos)
        << "a given id replaces the generated one: " << h;
  }
}

}  // namespace
}  // namespace delivery
