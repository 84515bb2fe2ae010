/*
 * Runs real programs through the process functions and checks what comes back: arguments split
 * from a command line, exit codes, captured output, time-outs, credentials behind a '|' and
 * detached starts. Many result variables are preset to odd values such as 12345 or "sentinel", so
 * a call that fails to write them shows up. Programs leave traces in files under a TempDirForTest,
 * and Eventually polls for those that another process finishes later. Credential tests swap the
 * shared logon check through ScopedLogonCheck, which puts the previous one back when its scope
 * ends.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/test_support.h"

namespace base {
namespace {

// Waits (bounded) until `pred` holds; used for work that finishes in another
// process, not to measure time.
template <typename Pred>
bool Eventually(Pred pred) {
  // A thousand tries with 10 ms pauses bound the wait at roughly ten seconds, plus whatever time
  // the predicate itself takes.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more try after the last pause, so a condition that came true during it still counts.
  return pred();
}

// Restores the logon check when a test ends.
class ScopedLogonCheck {
 public:
  // SetLogonCheck hands back the check it replaces. Keeping that one, and not assuming a default,
  // lets nested scopes unwind in the right order.
  explicit ScopedLogonCheck(LogonCheck check) : previous_(SetLogonCheck(std::move(check))) {}
  ~ScopedLogonCheck() { SetLogonCheck(previous_); }

 private:
  LogonCheck previous_;
};

// Puts angle brackets around each argument, so that an empty one, or one with blanks at its ends,
// can be seen in a failure message.
std::string Join(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::string("<") + v[i] + ">";
  return out + "]";
}

TEST(SplitCommandLineTest, WindowsRules) {
  // The literals carry C++ escaping on top of the quoting under test. In the 2n row the program
  // really sees two backslashes before the quote, so n is 1: one backslash stays and the quote
  // opens a group that holds the blank.
  struct Case {
    std::string_view line;
    std::vector<std::string> want;
    const char* why;
  } cases[] = {
      {"prog a b", {"prog", "a", "b"}, ""},
      {"  prog \t a\t\tb  ", {"prog", "a", "b"}, "blanks and TABs separate, runs count once"},
      {"\"C:\\Program Files\\x.exe\" -v", {"C:\\Program Files\\x.exe", "-v"}, "quoted program keeps backslashes"},
      {"C:\\bin\\x.exe", {"C:\\bin\\x.exe"}, ""},
      {"prog \"a b\" c", {"prog", "a b", "c"}, ""},
      {"prog a\"b c\"d", {"prog", "ab cd"}, "quotes inside an argument group"},
      {"prog a\\\"b", {"prog", "a\"b"}, "backslash escapes a quote"},
      {"prog a\\\\\"b c\"", {"prog", "a\\b c"}, "2n backslashes: n, and the quote opens"},
      {"prog a\\\\\\\"b", {"prog", "a\\\"b"}, "2n+1 backslashes: n and a literal quote"},
      {"prog a\\b\\\\c", {"prog", "a\\b\\\\c"}, "backslashes not before a quote are literal"},
      {"prog \"a\"\"b\"", {"prog", "a\"b"}, "doubled quote inside quotes"},
      {"prog \"\"", {"prog", ""}, "an empty quoted argument"},
      {"prog \"open end", {"prog", "open end"}, "missing closing quote"},
      {"", {}, ""},
      {" \t ", {}, "blanks only"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got = SplitCommandLine(c.line);
    EXPECT_EQ(got, c.want) << "line '" << c.line << "' (" << c.why << "): got " << Join(got) << ", want "
                           << Join(c.want);
  }
}

TEST(RunProcessTest, ExitCodesAndStartFailures) {
  TempDirForTest dir;
  std::string plain = dir.path() + "/not-executable";
  // The stream creates the file without execute permission, so this valid script still cannot be
  // started.
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  struct Case {
    std::string cmd;
    bool want_started;
    // The program's own exit code, 128 plus the signal number if a signal ended it (SIGTERM is 15
    // on Linux, so 143), or -1 if it never started.
    int32_t want_code;
    const char* why;
  } cases[] = {
      {"/bin/sh -c \"exit 3\"", true, 3, ""},
      {"/bin/true", true, 0, ""},
      {"true", true, 0, "a bare name is searched in PATH"},
      {"\\bin\\true", true, 0, "a program in the stored form"},
      {"/bin/sh -c \"kill -TERM $$\"", true, 128 + SIGTERM, "ended by a signal"},
      {"/no/such/program", false, -1, "exec fails"},
      {"no-such-program-in-path", false, -1, ""},
      {plain, false, -1, "not executable"},
      {"", false, -1, "empty command"},
      {"   ", false, -1, ""},
  };
  for (const Case& c : cases) {
    int32_t code = 12345;
    bool started = RunProcess(c.cmd, code, 0, kWaitForever);
    EXPECT_EQ(started, c.want_started) << c.cmd << " (" << c.why << ")";
    EXPECT_EQ(code, c.want_code) << c.cmd << " (" << c.why << "): got " << code << ", want " << c.want_code;
  }
}

TEST(RunProcessTest, TimeOutKillsTheWholeGroupAndLeavesNoZombie) {
  TempDirForTest dir;
  const std::string pid_file = dir.path() + "/pid";
  const std::string child_file = dir.path() + "/child";
  // Each file is written whole under a temporary name and renamed, so a
  // file that exists holds the whole pid.
  const std::string cmd = "/bin/sh -c \"echo $$ > " + pid_file + ".t; mv " + pid_file + ".t " + pid_file +
                          "; sleep 10 & echo $! > " + child_file + ".t; mv " + child_file + ".t " + child_file +
                          "; wait\"";
  int32_t code = 12345;
  // The runner thread writes started and code; this thread reads them only after join(), which
  // orders the writes before the reads.
  bool started = false;
  // The time-out leaves the shell ample time to write both files; the
  // checks below need them, so their absence fails the test.
  std::thread run([&] { started = RunProcess(cmd, code, 0, 1500); });
  const bool files_came = Eventually([&] {
    return !ReadFileForTest(pid_file).empty() && !ReadFileForTest(child_file).empty();
  });
  // Joined before the first ASSERT: returning early with the thread still joinable would end the
  // whole test program through std::terminate.
  run.join();
  ASSERT_TRUE(started);
  // A time-out leaves the same -1 as a failed start; only the return value tells the two apart.
  EXPECT_EQ(code, -1);
  ASSERT_TRUE(files_came) << "the shell never wrote its pid files";

  // Nothing is left to reap: the started program was reaped by RunProcess.
  int status = 0;
  // Asks about any child without blocking. The result is 0 while children still run and -1 when
  // there are none; a positive pid means one had ended and was waiting to be reaped.
  pid_t reaped = waitpid(-1, &status, WNOHANG);
  EXPECT_LE(reaped, 0) << "a child was left as a zombie";

  const pid_t pid = static_cast<pid_t>(std::stol(ReadFileForTest(pid_file)));
  errno = 0;
  // Signal 0 delivers nothing and only tests whether the pid exists. A zombie still exists in that
  // sense, so ESRCH shows the shell was reaped as well as killed.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the program " << pid << " still exists";
  // The program's own child was killed with the group; init reaps it.
  const std::string stat_path = "/proc/" + std::to_string(std::stol(ReadFileForTest(child_file))) + "/stat";
  // The sleep is a grandchild, which this process cannot wait for, so its state is read from
  // /proc. A missing entry means it is gone, and state Z means it is dead but not yet reaped.
  EXPECT_TRUE(Eventually([&] {
    std::string stat = ReadFileForTest(stat_path);
    // The state letter follows the last ')', because the program name in the brackets may hold one
    // itself.
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0);
  })) << "the program's child survived the time-out";
}

TEST(RunProcessTest, ProgramGetsNoHostDescriptorsAndEmptyInput) {
  // F_DUPFD picks the lowest free descriptor from 50 up and leaves close-on-exec off, so the
  // program would inherit it unless RunProcessCapture prevents that.
  int fd = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 50);  // deliberately inheritable
  ASSERT_GE(fd, 50);
  // The leading cat reads standard input to its end. With empty input it prints nothing and
  // returns; an inherited terminal could keep it waiting.
  std::string cmd =
      "/bin/sh -c \"cat; if test -e /proc/self/fd/" + std::to_string(fd) + "; then echo open; else echo closed; fi\"";
  uint32_t code = 99;
  std::string out = "sentinel";
  ASSERT_TRUE(RunProcessCapture(cmd, code, 0, out));
  close(fd);
  EXPECT_EQ(out, "closed\n");
  EXPECT_EQ(code, 0u);
}

TEST(RunProcessCaptureTest, OutputAndErrorInTheOrderWritten) {
  uint32_t code = 99;
  std::string out = "sentinel";
  // Reading the two streams through separate pipes could lose their order; the middle line goes to
  // standard error to show that.
  ASSERT_TRUE(RunProcessCapture("/bin/sh -c \"echo one; echo two >&2; echo three; exit 5\"", code, 0, out));
  EXPECT_EQ(out, "one\ntwo\nthree\n");
  EXPECT_EQ(code, 5u);
}

TEST(RunProcessCaptureTest, ArgumentsArriveUnchanged) {
  uint32_t code = 99;
  std::string out;
  // printf repeats its format for each remaining argument, so every ']' marks the end of one and
  // the empty argument shows as a lone ']'. Single quotes do not group here and arrive as ordinary
  // characters.
  ASSERT_TRUE(RunProcessCapture("printf \"%s]\" \"a b\" c\\\"d \"\" 'q'", code, 0, out));
  EXPECT_EQ(out, "a b]c\"d]]'q']");
}

TEST(RunProcessCaptureTest, LongOutputIsComplete) {
  uint32_t code = 99;
  std::string out;
  // This is more than the 64 KiB a Linux pipe holds by default, so a capture that waited for the
  // exit before reading a pipe would hang.
  ASSERT_TRUE(RunProcessCapture("head -c 100000 /dev/zero", code, 0, out));
  EXPECT_EQ(out.size(), 100000u);
  EXPECT_EQ(out.find_first_not_of('\0'), std::string::npos);
}

TEST(RunProcessCaptureTest, StartFailureLeavesEmptyResults) {
  uint32_t code = 99;
  std::string out = "sentinel";
  EXPECT_FALSE(RunProcessCapture("/no/such/program", code, 0, out));
  EXPECT_EQ(out, "");
  // The capture form leaves 0 after a failed start where RunProcess leaves -1, so a caller must go
  // by the return value and not by the code.
  EXPECT_EQ(code, 0u);
}

TEST(CredentialsTest, RejectedCredentialsStartNothing) {
  TempDirForTest dir;
  std::string marker = dir.path() + "/marker";
  std::string seen_user, seen_password;
  // Refuses everyone but notes what it was asked, which shows how the text after the '|' was
  // divided into user, domain and password.
  ScopedLogonCheck fake([&](std::string_view user, std::string_view password) {
    seen_user = user;
    seen_password = password;
    return false;
  });
  int32_t code = 12345;
  EXPECT_FALSE(RunProcess("/bin/sh -c \"touch " + marker + "\"|nobody;;secret", code, 0, kWaitForever));
  EXPECT_EQ(code, -1);
  EXPECT_EQ(seen_user, "nobody");
  EXPECT_EQ(seen_password, "secret") << "an empty domain item must not shift the password";
  uint32_t ucode = 99;
  std::string out = "sentinel";
  // Blanks around the items must be dropped: the last one is written as " pw2" and has to arrive
  // as "pw2".
  EXPECT_FALSE(RunProcessCapture("/bin/sh -c \"touch " + marker + "\" | nobody ; DOMAIN ; pw2", ucode, 0, out));
  EXPECT_EQ(seen_password, "pw2");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(ExistsForTest(marker)) << "a program ran although the logon was refused";
}

TEST(CredentialsTest, AnyBarMakesTheCredentialsForm) {
  std::string seen_user = "none";
  ScopedLogonCheck fake([&](std::string_view user, std::string_view) {
    seen_user = user;
    return false;
  });
  uint32_t code = 99;
  std::string out;
  EXPECT_FALSE(RunProcessCapture("/bin/sh -c \"echo a | cat\"", code, 0, out))
      << "a '|' anywhere in the line starts the credentials part";
  // The quotes do not shield the bar. What follows it is taken as the user name, trimmed of its
  // blank but still carrying the closing quote.
  EXPECT_EQ(seen_user, "cat\"");
}

TEST(CredentialsTest, AcceptedCredentialsRunAsThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "switching the account needs root";
  struct passwd* pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no account 'nobody'";
  ScopedLogonCheck fake(
      [](std::string_view user, std::string_view password) { return user == "nobody" && password == "pw"; });
  uint32_t code = 99;
  std::string out;
  // id prints the effective user and group, so a program given the new user but left with root's
  // group would fail on the second line.
  ASSERT_TRUE(RunProcessCapture("/bin/sh -c \"id -u; id -g\"|nobody;;pw", code, 0, out));
  EXPECT_EQ(out, std::to_string(pw->pw_uid) + "\n" + std::to_string(pw->pw_gid) + "\n");
  EXPECT_EQ(code, 0u);
}

TEST(CredentialsTest, AcceptedCredentialsNeedRoot) {
  TempDirForTest dir;
  std::string marker = dir.path() + "/marker";
  // Accepts everyone, so the refusal expected below cannot come from the logon check.
  ScopedLogonCheck fake([](std::string_view, std::string_view) { return true; });
  bool was_root = geteuid() == 0;
  if (was_root) {
    // Only the effective id changes. The saved id stays root's, which is what lets the seteuid(0)
    // after the call succeed.
    ASSERT_EQ(seteuid(65534), 0);  // run the call as an ordinary user
  }
  int32_t code = 12345;
  bool started = RunProcess("/bin/sh -c \"touch " + marker + "\"|nobody;;pw", code, 0, kWaitForever);
  if (was_root) {
    // Restored ahead of the checks, so that a failing one cannot leave later tests running without
    // root.
    ASSERT_EQ(seteuid(0), 0);
  }
  EXPECT_FALSE(started);
  EXPECT_FALSE(ExistsForTest(marker));
}

TEST(CredentialsTest, CheckLogonGoesThroughTheReplaceableCheck) {
  {
    // The inner block matters: the fake has to be destroyed before the last check, which tests the
    // one that was put back.
    ScopedLogonCheck fake(
        [](std::string_view user, std::string_view password) { return user == "u" && password == "p"; });
    EXPECT_TRUE(CheckLogon("u", "p"));
    EXPECT_FALSE(CheckLogon("u", "x"));
  }
  EXPECT_FALSE(CheckLogon("", "p")) << "PAM is back in force and refuses an empty user";
}

TEST(CredentialsTest, PamRefusesUnknownUsersAndBadInput) {
  EXPECT_FALSE(PamLogon("", "x"));
  // The explicit length keeps the NUL inside the name; read as a C string it would shrink to "ro"
  // and name a different user.
  EXPECT_FALSE(PamLogon(std::string_view("ro\0ot", 5), "x"));
  EXPECT_FALSE(PamLogon("no-such-user-mailsuite", "password"));
  // The service names a policy file: anything but a plain name is refused
  // before PAM is asked.
  for (std::string_view service : {"", ".", "..", "../etc/passwd", "a/b", "a\\b"}) {
    EXPECT_FALSE(PamLogonAs(service, "root", "x")) << "service \"" << service << "\"";
  }
}

TEST(CredentialsTest, CheckLogonAsGoesThroughTheReplaceableCheck) {
  ScopedLogonCheck fake(
      [](std::string_view user, std::string_view password) { return user == "u" && password == "p"; });
  EXPECT_TRUE(CheckLogonAs("any-service", "u", "p")) << "an installed check answers for every service";
  EXPECT_FALSE(CheckLogonAs("any-service", "u", "x"));
}

TEST(StartDetachedTest, RunsInTheFolderWithoutWaiting) {
  TempDirForTest dir;
  // The script writes to the relative name "out", so the file turns up in the temporary folder
  // only if the program was started there.
  ASSERT_TRUE(StartDetached("/bin/sh", "-c \"pwd > out; echo $PPID >> out\"", dir.stored()).ok());
  std::string out_file = dir.path() + "/out";
  ASSERT_TRUE(Eventually([&] {
    std::string t = ReadFileForTest(out_file);
    // Two newlines mean both lines are complete; a file that merely exists might hold only the
    // first.
    return std::count(t.begin(), t.end(), '\n') == 2;
  }));
  std::string text = ReadFileForTest(out_file);
  char real[4096];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(text.substr(0, text.find('\n')), real);
  // The second line is the shell's parent pid. If it were this process, the program would still be
  // its direct child.
  EXPECT_NE(std::stol(text.substr(text.find('\n') + 1)), static_cast<long>(getpid())) << "not detached";
}

TEST(StartDetachedTest, ReportsWhatCannotStart) {
  TempDirForTest dir;
  EXPECT_EQ(StartDetached("", "", "").error().code, ErrorCode::kInvalidArgument);
  EXPECT_FALSE(StartDetached("/no/such/program", "", "").ok());
  EXPECT_FALSE(StartDetached("/bin/true", "", dir.path() + "/missing").ok());
  EXPECT_TRUE(StartDetached("/bin/true", "", "").ok());
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// The argument-vector form hands every element over as one argument:
// nothing in it is split, quoted, expanded by a shell or read as
// credentials.
TEST(RunProcessArgsTest, ElementsArriveAsTheyAreAndNothingIsExpanded) {
  TempDirForTest dir;
  const std::string out = dir.path() + "/args";
  const std::string marker = dir.path() + "/touched";
  const std::vector<std::string> hostile = {
      "$(touch " + marker + ")", "`touch " + marker + "`", "a b\t\"c\"", "x|root;;pw", "; touch " + marker, "\\\\q\\\""};
  // With sh -c the word after the script becomes $0 and the rest become "$@". The output path
  // therefore travels as $0, and only the hostile strings go through the loop.
  std::vector<std::string> args = {"/bin/sh", "-c", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0\"", out};
  args.insert(args.end(), hostile.begin(), hostile.end());
  int32_t code = 12345;
  ASSERT_TRUE(RunProcessArgs(args, code, 10000));
  EXPECT_EQ(code, 0);
  std::string want;
  for (const std::string& h : hostile) want += h + "\n";
  EXPECT_EQ(ReadFileForTest(out), want);
  EXPECT_TRUE(ReadFileForTest(marker).empty()) << "an argument ran as a command";
  // touch creates an empty file, which reads the same as a missing one, so existence is checked
  // separately.
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

// What the program prints (a scanner's report) never reaches the host's own
// output: the host may be printing results of its own there.
TEST(RunProcessArgsTest, ProgramOutputStaysOutOfTheHostsOutput) {
  TempDirForTest dir;
  const std::string captured = dir.path() + "/host-output";
  // Close-on-exec covers this descriptor only. The dup2 copies on 1 and 2 do not carry the flag,
  // so a program could inherit them as it could the host's real output.
  int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // Text still buffered here would otherwise be flushed into the captured file once 1 and 2 point
  // to it.
  fflush(stdout);
  fflush(stderr);
  const int saved_out = dup(1), saved_err = dup(2);
  ASSERT_GE(saved_out, 0);
  ASSERT_GE(saved_err, 0);
  dup2(file, 1);
  dup2(file, 2);
  int32_t code = 12345;
  const bool started = RunProcessArgs({"/bin/sh", "-c", "echo report; echo warning >&2; exit 1"}, code, 10000);
  // Put back before any check, or the test's own failure messages would land in the captured file.
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  close(file);
  ASSERT_TRUE(started);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(ReadFileForTest(captured), "");
}

TEST(RunProcessArgsTest, StartFailuresAndTimeOut) {
  struct Case {
    std::vector<std::string> args;
    // Ample for programs that end by themselves; 300 ms against a sleep of ten seconds forces the
    // kill in the last row.
    uint32_t timeout_ms;
    bool want_started;
    int32_t want_code;
    const char* why;
  } cases[] = {
      {{}, 1000, false, -1, "no program"},
      {{""}, 1000, false, -1, "empty program name"},
      {{"/nonexistent/scanner", "f"}, 1000, false, -1, "cannot be executed"},
      {{"/bin/sh", std::string("-c\0x", 4)}, 1000, false, -1, "an argument with a NUL byte cannot be passed"},
      {{"/bin/sh", "-c", "exit 7"}, 10000, true, 7, "exit code"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 10000, true, 128 + SIGTERM, "ended by a signal"},
      {{"/bin/sleep", "10"}, 300, true, -1, "killed at the time limit"},
  };
  for (const Case& c : cases) {
    int32_t code = 12345;
    EXPECT_EQ(RunProcessArgs(c.args, code, c.timeout_ms), c.want_started) << c.why;
    EXPECT_EQ(code, c.want_code) << c.why << ": got " << code << ", want " << c.want_code;
  }
}

}  // namespace
}  // namespace base
