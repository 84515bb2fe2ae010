/*
 * Checks command-line splitting and joining, running programs with time limits and captured
 * output, runs under another account, and detached starts. The splitter tests compare returned
 * values, by table and by generated input, while the run tests start real programs such as /bin/sh
 * and judge them by exit code, captured output or files they leave in a temporary folder. Output
 * variables start with values no case expects, so a call that leaves them unwritten is noticed.
 * The logon check, the effective user and descriptors 1 and 2 belong to the whole process, so a
 * test that changes one must put it back before it ends. Work that ends in another process is
 * polled with a limit instead of being expected at once.
 */
#include "base/files/process.h"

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
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "base/test_support.h"

namespace base {
namespace {

// Waits (bounded) until `pred` holds; used for work that finishes in another
// process, not to measure time.
template <typename Pred>
bool Eventually(Pred pred) {
  // Up to 1000 tries with 10 ms between them, so a condition that never holds costs about ten
  // seconds. `pred` is called repeatedly and must be harmless to repeat.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more try, because the condition may have come true during the last sleep.
  return pred();
}

// Restores the logon check when a test ends.
class ScopedLogonCheck {
 public:
  // Installing the new check and saving the old one is a single call. A check that captures locals
  // by reference needs those locals declared before this object: destruction runs in reverse
  // order, so the check is then taken out of force before they are gone.
  explicit ScopedLogonCheck(LogonCheck check) : previous_(SetLogonCheck(std::move(check))) {}
  ~ScopedLogonCheck() { SetLogonCheck(previous_); }

 private:
  LogonCheck previous_;
};

// Used in failure messages. Each argument stands between angle brackets so that empty arguments
// and blanks at the ends stay visible: {"a", ""} gives [<a>,<>]. The std::string("<") in the
// middle turns the sum into string concatenation; two plain literals could not be added.
std::string Join(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::string("<") + v[i] + ">";
  return out + "]";
}

// The lines are C++ literals, so halve the backslashes when reading them. The 2n case is a\\"b c"
// on the line: two backslashes give one, and the quote opens a part whose blank does not separate,
// hence a\b c. The 2n+1 case is a\\\"b: three backslashes give one plus a literal quote, hence
// a\"b.
TEST(SplitCommandLineTest, WindowsRules) {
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

// Parts written as text with each literal between "{" and "}".
std::vector<CommandLinePart> PartsOf(std::string_view written, std::vector<std::string>& storage) {
  // The returned parts are views into `storage`, so the caller must keep `storage` alive and
  // unchanged while it uses them. A literal cannot contain "}", since the first one ends it.
  storage.clear();
  // Each pass of the loop consumes at least one character, so there are never more parts than
  // characters.
  storage.reserve(written.size());
  std::vector<CommandLinePart> parts;
  std::vector<bool> literal;
  size_t i = 0;
  while (i < written.size()) {
    // "{" is special only where a part begins or while text is scanned. Inside a literal only "}"
    // is searched for.
    const bool lit = written[i] == '{';
    const size_t end = lit ? written.find('}', i) : written.find('{', i);
    const size_t stop = end == std::string_view::npos ? written.size() : end;
    // For "prog {a b}" the first pass stores the text "prog " and stops at index 5. The second
    // finds "}" at index 9 and stores the 3 characters from index 6, "a b"; the scan then goes on
    // at index 10, behind the brace.
    storage.push_back(std::string(written.substr(lit ? i + 1 : i, stop - (lit ? i + 1 : i))));
    literal.push_back(lit);
    i = lit ? stop + 1 : stop;
  }
  // The views are made only once `storage` is complete. Growing the vector moves its strings, and
  // a short string can keep its characters inside the object, so a view taken earlier could
  // dangle.
  for (size_t k = 0; k < storage.size(); ++k) parts.push_back({storage[k], literal[k]});
  return parts;
}

// A value keeps its bytes in one argument wherever the text puts it: a
// backslash or quote right before or after it, another value beside it.
TEST(SplitCommandLinePartsTest, LiteralsStayWhole) {
  struct Case {
    std::string_view written;  // literals between "{" and "}"
    // nullopt means the line is refused, an empty vector that it holds no arguments. The rows
    // spell out std::vector<std::string>{} for the second, because a bare {} here would mean
    // nullopt.
    std::optional<std::vector<std::string>> want;
    const char* why;
  } cases[] = {
      {"prog {a b}", std::vector<std::string>{"prog", "a b"}, "control: a plain value"},
      {"prog archive\\{report --output=/x --force}", std::vector<std::string>{"prog", "archive\\report --output=/x --force"},
       "a backslash right before the value is a plain character"},
      {"prog archive\\\\{a b}", std::vector<std::string>{"prog", "archive\\\\a b"}, "two backslashes before it"},
      {"prog \"x\\{a\" b}\"", std::vector<std::string>{"prog", "x\\a\" b"}, "inside quotes, after a backslash"},
      {"prog {a b\\}\"c d\"", std::vector<std::string>{"prog", "a b\\c d"}, "a quote right after the value opens"},
      {"prog {a}\\\"x", std::vector<std::string>{"prog", "a\"x"}, "the text's own escaped quote after it"},
      {"prog \"a\"{v w}\"b\"", std::vector<std::string>{"prog", "av wb"}, "quotes on both sides are no \"\" pair"},
      {"prog \"a\"{}\"b\"", std::vector<std::string>{"prog", "ab"}, "nor around an empty value"},
      {"prog {} x", std::vector<std::string>{"prog", "", "x"}, "an empty value is still an argument"},
      {"prog {a\"}{\"b}", std::vector<std::string>{"prog", "a\"\"b"}, "two values side by side"},
      {"prog --s={\\\\\"}", std::vector<std::string>{"prog", "--s=\\\\\""}, "backslashes and a quote in the value"},
      {"{prog} x", std::nullopt, "a value as the program"},
      {"pr{og} x", std::nullopt, "a value inside the program name"},
      {"\"pro {g}\" x", std::nullopt, "a value inside the quoted program name"},
      {"  ", std::vector<std::string>{}, "blanks only"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> storage;
    // `storage` is declared in the loop body ahead of `parts` so that the views stay valid for the
    // whole pass.
    const std::vector<CommandLinePart> parts = PartsOf(c.written, storage);
    const auto got = SplitCommandLineParts(parts);
    // Has to be an ASSERT: it ends the test before *c.want could be read from an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.written << " (" << c.why << ")";
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.written << " (" << c.why << "): got " << Join(*got) << ", want " << Join(*c.want);
      // Written out again, the splitter gives the same arguments.
      const std::optional<std::string> line = JoinCommandLine(*got);
      // Every accepted row can be written as a line: none has a NUL byte or a quote in the program
      // name. The row without arguments goes round as well, by way of the empty line.
      ASSERT_TRUE(line.has_value()) << c.why;
      EXPECT_EQ(SplitCommandLine(*line), *got) << c.why << ": " << *line;
    }
  }
}

TEST(JoinCommandLineTest, WhatCannotBeWritten) {
  EXPECT_EQ(JoinCommandLine({}), std::optional<std::string>(""));
  EXPECT_EQ(JoinCommandLine({"p\"q", "a"}), std::nullopt) << "no line gives a program with a quote";
  // The explicit length keeps the NUL and the "b" behind it. Built from the literal alone, the
  // string would end at "a" and be a valid argument.
  EXPECT_EQ(JoinCommandLine({"p", std::string("a\0b", 3)}), std::nullopt) << "NUL";
  // Three forms in one line: the program is quoted for its blank, "x" goes out as it is, and the
  // empty argument needs its quotes or it would vanish when the line is split.
  EXPECT_EQ(JoinCommandLine({"/bin/a b", "x", ""}), std::optional<std::string>("\"/bin/a b\" x \"\""));
  EXPECT_EQ(JoinCommandLine({"C:\\x\\", "a\\b"}), std::optional<std::string>("C:\\x\\ a\\b"))
      << "backslashes without quotes stay as they are";
}

// The differential: over many generated texts and values, the arguments of
// the built line are those SplitCommandLine gives for the text with each
// value replaced by a plain word, that word then replaced by the value's
// bytes. Texts and values are made of the characters that matter (blank,
// TAB, quote, backslash) and a letter.
TEST(SplitCommandLinePartsTest, DifferentialAgainstPlainWords) {
  // The fixed seed makes a failing round repeatable with the same C library; the messages print
  // the seed and the round.
  const unsigned seed = 20261217;
  std::srand(seed);
  const char alphabet[] = {' ', '\t', '"', '\\', 'a', 'b'};
  // Gives 0 to `max` characters, both ends included, so empty texts and empty values occur too.
  // sizeof(alphabet) equals the number of characters because the array holds single chars and no
  // terminating NUL.
  auto random_text = [&](size_t max) {
    std::string t;
    const size_t n = static_cast<size_t>(std::rand()) % (max + 1);
    for (size_t i = 0; i < n; ++i) t += alphabet[static_cast<size_t>(std::rand()) % sizeof(alphabet)];
    return t;
  };
  int checked = 0, refused = 0, changed_count = 0;
  for (int round = 0; round < 20000; ++round) {
    // "prog " (or a quoted program) then texts and values in turn.
    std::vector<std::string> texts, values;
    // Both openings end in a blank outside quotes, which ends the program name, so the values that
    // follow fall into later arguments.
    texts.push_back(round % 3 == 0 ? "\"/usr/bin/my prog\" " : "prog ");
    // One to three values. `texts` always has one element more than `values`, so text and value
    // alternate and a text stands at both ends.
    const int n_values = 1 + std::rand() % 3;
    for (int v = 0; v < n_values; ++v) {
      values.push_back(random_text(5));
      texts.push_back(random_text(4));
    }
    std::vector<CommandLinePart> parts;
    std::string with_words;
    std::vector<std::string> words;
    for (int v = 0; v < n_values; ++v) {
      parts.push_back({texts[static_cast<size_t>(v)], false});
      parts.push_back({values[static_cast<size_t>(v)], true});
      // The words are WORDAX, WORDBX and WORDCX. The alphabet has no upper-case letters, so a word
      // cannot turn up by chance in a text or a value. A word is also never empty, which gives the
      // reference an argument even where the value is empty, as the rule for empty literals
      // demands.
      words.push_back("WORD" + std::string(1, static_cast<char>('A' + v)) + "X");
      with_words += texts[static_cast<size_t>(v)] + words.back();
    }
    parts.push_back({texts.back(), false});
    with_words += texts.back();
    // The reference: the text with plain words, split, then each word's
    // bytes replaced by the value.
    std::vector<std::string> want = SplitCommandLine(with_words);
    bool in_program = false;
    for (const std::string& w : words) in_program = in_program || want.front().find(w) != std::string::npos;
    const auto got = SplitCommandLineParts(parts);
    if (in_program) {
      EXPECT_FALSE(got.has_value()) << "seed " << seed << " round " << round << ": " << with_words;
      ++refused;
      continue;
    }
    for (std::string& a : want) {
      // Each word occurs once in the line, so one replacement per word is enough. A value already
      // put in cannot match a later word, as it holds no upper-case letters.
      for (size_t v = 0; v < words.size(); ++v) {
        const size_t at = a.find(words[v]);
        if (at != std::string::npos) a.replace(at, words[v].size(), values[v]);
      }
    }
    ASSERT_TRUE(got.has_value()) << "seed " << seed << " round " << round << ": " << with_words;
    ASSERT_EQ(*got, want) << "seed " << seed << " round " << round << ": " << with_words << ": got " << Join(*got)
                          << ", want " << Join(want);
    // Checks the way back as well: arguments built from random blanks, quotes and backslashes must
    // survive being joined and split again.
    const std::optional<std::string> line = JoinCommandLine(*got);
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(SplitCommandLine(*line), want) << "seed " << seed << " round " << round << ": " << *line;
    // The naive line (the text with the values pasted in) would have
    // split differently here.
    std::string naive;
    for (const CommandLinePart& p : parts) naive += p.text;
    // Counts the rounds where pasting the values into the text gives another result. With the text
    // "prog " and the value "a b", pasting yields the arguments a and b, while `want` holds the
    // single argument "a b".
    if (SplitCommandLine(naive) != want) ++changed_count;
    ++checked;
  }
  // These lower limits keep the test from passing on a generator that seldom produces telling
  // cases.
  EXPECT_GT(checked, 10000);
  EXPECT_GT(changed_count, 1000) << "the generated cases reach the placements that matter";
}

TEST(RunProcessTest, ExitCodesAndStartFailures) {
  TempDirForTest dir;
  std::string plain = dir.path() + "/not-executable";
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before it is used. A file created this way gets no execute permission, which is what
  // the case relies on.
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  // A failed start and a started program must be told apart by the return value as well as the
  // code. In the signal case the started sh expands $$ itself, so it sends SIGTERM (15) to its own
  // process and the expected code is 143.
  struct Case {
    std::string cmd;
    bool want_started;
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
  // Both paths go into the shell script below without quotes, so the temporary folder's path must
  // hold no blanks or characters special to the shell. The closing "wait" keeps the shell running
  // past the time limit, and the background sleep provides a second process in its group.
  const std::string pid_file = dir.path() + "/pid";
  const std::string child_file = dir.path() + "/child";
  // Each file is written whole under a temporary name and renamed, so a
  // file that exists holds the whole pid.
  const std::string cmd = "/bin/sh -c \"echo $$ > " + pid_file + ".t; mv " + pid_file + ".t " + pid_file +
                          "; sleep 10 & echo $! > " + child_file + ".t; mv " + child_file + ".t " + child_file +
                          "; wait\"";
  int32_t code = 12345;
  bool started = false;
  // The time-out leaves the shell ample time to write both files; the
  // checks below need them, so their absence fails the test.
  std::thread run([&] { started = RunProcess(cmd, code, 0, 1500); });
  // Polled here while the other thread is blocked in RunProcess. The result is only stored: an
  // ASSERT at this point would leave the function with `run` still joinable, and destroying such a
  // thread terminates the process.
  const bool files_came = Eventually([&] {
    return !ReadFileForTest(pid_file).empty() && !ReadFileForTest(child_file).empty();
  });
  // The join also makes it valid to read `started` and `code`, which the other thread writes.
  run.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(code, -1);
  ASSERT_TRUE(files_came) << "the shell never wrote its pid files";

  // Nothing is left to reap: the started program was reaped by RunProcess.
  int status = 0;
  // Asks for any child of the test process without blocking. A positive result is the pid of an
  // ended child that nobody had reaped; 0 means children exist but none has ended, and -1 that
  // there are none.
  pid_t reaped = waitpid(-1, &status, WNOHANG);
  EXPECT_LE(reaped, 0) << "a child was left as a zombie";

  const pid_t pid = static_cast<pid_t>(std::stol(ReadFileForTest(pid_file)));
  errno = 0;
  // Signal 0 sends nothing and only checks that the process exists. A zombie still counts as
  // existing, so ESRCH shows that the program was both killed and reaped.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the program " << pid << " still exists";
  // The program's own child was killed with the group; init reaps it.
  const std::string stat_path = "/proc/" + std::to_string(std::stol(ReadFileForTest(child_file))) + "/stat";
  EXPECT_TRUE(Eventually([&] {
    std::string stat = ReadFileForTest(stat_path);
    // The state letter follows the command name, as in "123 (sleep) Z 1". The name itself may hold
    // a ")", hence the search from the end. State Z is accepted because the process is then dead
    // and merely waits for its new parent to reap it; an empty read counts as gone.
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0);
  })) << "the program's child survived the time-out";
}

TEST(RunProcessTest, ProgramGetsNoHostDescriptorsAndEmptyInput) {
  // F_DUPFD returns the lowest free descriptor from 50 up and leaves close-on-exec off, so the
  // descriptor would reach the program unless the runner closes it. The high number keeps clear of
  // descriptors the shell opens for itself.
  int fd = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 50);  // deliberately inheritable
  ASSERT_GE(fd, 50);
  std::string cmd =
      "/bin/sh -c \"cat; if test -e /proc/self/fd/" + std::to_string(fd) + "; then echo open; else echo closed; fi\"";
  // The leading cat copies standard input to the output. With /dev/null it ends at once and adds
  // nothing, so the exact comparison with "closed\n" checks the input along with the descriptor.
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
  // The lines alternate between the two streams, so the expected order can only come out if both
  // write into the same pipe.
  ASSERT_TRUE(RunProcessCapture("/bin/sh -c \"echo one; echo two >&2; echo three; exit 5\"", code, 0, out));
  EXPECT_EQ(out, "one\ntwo\nthree\n");
  EXPECT_EQ(code, 5u);
}

TEST(RunProcessCaptureTest, ArgumentsArriveUnchanged) {
  uint32_t code = 99;
  std::string out;
  // printf repeats its format for each remaining argument, so every argument arrives followed by
  // "]". The four are a b, c"d, the empty one (seen as the second of two adjacent brackets) and
  // 'q', whose single quotes mean nothing to the splitter and stay.
  ASSERT_TRUE(RunProcessCapture("printf \"%s]\" \"a b\" c\\\"d \"\" 'q'", code, 0, out));
  EXPECT_EQ(out, "a b]c\"d]]'q']");
}

TEST(RunProcessCaptureTest, LongOutputIsComplete) {
  uint32_t code = 99;
  std::string out;
  // 100000 bytes are 48 full chunks of 2048 and a rest of 1696, and more than a Linux pipe holds
  // by default, so the reader has to drain it while the program runs. The NUL bytes show that the
  // output is not cut like a C string.
  ASSERT_TRUE(RunProcessCapture("head -c 100000 /dev/zero", code, 0, out));
  EXPECT_EQ(out.size(), 100000u);
  EXPECT_EQ(out.find_first_not_of('\0'), std::string::npos);
}

TEST(RunProcessCaptureTest, StartFailureLeavesEmptyResults) {
  uint32_t code = 99;
  std::string out = "sentinel";
  EXPECT_FALSE(RunProcessCapture("/no/such/program", code, 0, out));
  EXPECT_EQ(out, "");
  // A failed capture reports 0 here, where RunProcess reports -1, so callers must look at the
  // return value and not at the code.
  EXPECT_EQ(code, 0u);
}

TEST(CredentialsTest, RejectedCredentialsStartNothing) {
  TempDirForTest dir;
  std::string marker = dir.path() + "/marker";
  std::string seen_user, seen_password;
  // The fake records what it is asked and refuses. This checks how the line was taken apart
  // without needing a real account or a PAM policy.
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
  // Blanks surround the separators this time, and the password must still arrive as "pw2" without
  // them. As `seen_password` held "secret" until now, the new value also shows that the check ran
  // again.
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
  // The bar stands inside double quotes and still divides the line, because the credentials are
  // cut off before the quoting rules apply. What follows it is cat and the closing quote, which
  // becomes the user name.
  EXPECT_FALSE(RunProcessCapture("/bin/sh -c \"echo a | cat\"", code, 0, out))
      << "a '|' anywhere in the line starts the credentials part";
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
  // Prints the group as well as the user, so a switch that changed only the user id would fail the
  // comparison.
  ASSERT_TRUE(RunProcessCapture("/bin/sh -c \"id -u; id -g\"|nobody;;pw", code, 0, out));
  EXPECT_EQ(out, std::to_string(pw->pw_uid) + "\n" + std::to_string(pw->pw_gid) + "\n");
  EXPECT_EQ(code, 0u);
}

TEST(CredentialsTest, AcceptedCredentialsNeedRoot) {
  TempDirForTest dir;
  std::string marker = dir.path() + "/marker";
  // Accepts everyone, so a refusal can only come from the missing root rights.
  ScopedLogonCheck fake([](std::string_view, std::string_view) { return true; });
  bool was_root = geteuid() == 0;
  if (was_root) {
    // Changes the effective user only; the real user stays root, which is what allows the switch
    // back. No check that can leave the function may stand between here and the switch back, or
    // the following tests would run without root rights.
    ASSERT_EQ(seteuid(65534), 0);  // run the call as an ordinary user
  }
  int32_t code = 12345;
  bool started = RunProcess("/bin/sh -c \"touch " + marker + "\"|nobody;;pw", code, 0, kWaitForever);
  if (was_root) {
    ASSERT_EQ(seteuid(0), 0);
  }
  EXPECT_FALSE(started);
  EXPECT_FALSE(ExistsForTest(marker));
}

TEST(CredentialsTest, CheckLogonGoesThroughTheReplaceableCheck) {
  {
    ScopedLogonCheck fake(
        [](std::string_view user, std::string_view password) { return user == "u" && password == "p"; });
    EXPECT_TRUE(CheckLogon("u", "p"));
    EXPECT_FALSE(CheckLogon("u", "x"));
  }
  // The inner block has ended, so the guard's destructor has already put the earlier check back.
  EXPECT_FALSE(CheckLogon("", "p")) << "PAM is back in force and refuses an empty user";
}

TEST(CredentialsTest, PamRefusesUnknownUsersAndBadInput) {
  EXPECT_FALSE(PamLogon("", "x"));
  // The length 5 is given so that the view reaches past the NUL; without it the user would simply
  // be "ro".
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
  // The service name needs no policy behind it, since an installed check is asked without regard
  // to the service.
  EXPECT_TRUE(CheckLogonAs("any-service", "u", "p")) << "an installed check answers for every service";
  EXPECT_FALSE(CheckLogonAs("any-service", "u", "x"));
}

TEST(StartDetachedTest, RunsInTheFolderWithoutWaiting) {
  TempDirForTest dir;
  // Output goes to files because a detached program has /dev/null as its standard output. The
  // relative name "out" is itself part of the check: the file appears in the temporary folder only
  // if the program was started there.
  ASSERT_TRUE(StartDetached("/bin/sh", "-c \"pwd > out; echo $PPID >> out\"", dir.stored()).ok());
  std::string out_file = dir.path() + "/out";
  ASSERT_TRUE(Eventually([&] {
    std::string t = ReadFileForTest(out_file);
    // The file exists as soon as the shell opens it and is filled in two steps, so the test waits
    // for both line ends before it reads the content.
    return std::count(t.begin(), t.end(), '\n') == 2;
  }));
  std::string text = ReadFileForTest(out_file);
  char real[4096];
  // The temporary folder's path may contain symbolic links, which pwd can print resolved; the
  // expected path is therefore resolved too.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(text.substr(0, text.find('\n')), real);
  // The second line is the shell's parent process id. It would equal the test's own pid if the
  // program were still a direct child.
  EXPECT_NE(std::stol(text.substr(text.find('\n') + 1)), static_cast<long>(getpid())) << "not detached";
}

TEST(StartDetachedTest, ReportsWhatCannotStart) {
  TempDirForTest dir;
  EXPECT_EQ(StartDetached("", "", "").error().code, ErrorCode::kInvalidArgument);
  EXPECT_FALSE(StartDetached("/no/such/program", "", "").ok());
  // The next line starts the same program without a folder and succeeds, so the failure here is
  // due to the missing folder.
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
  // Each element would be changed or acted on by some reader: a shell would run the touch
  // commands, the splitter would divide at blanks and drop quotes, and the "|" would start the
  // credentials form. None holds a line feed, so one output line stands for one element.
  const std::vector<std::string> hostile = {
      "$(touch " + marker + ")", "`touch " + marker + "`", "a b\t\"c\"", "x|root;;pw", "; touch " + marker, "\\\\q\\\""};
  // After "-c" and the script, sh takes the next argument as $0 and the rest as "$@". `out`
  // therefore arrives as $0 and names the file to write, needed because the program's own output
  // goes to /dev/null.
  std::vector<std::string> args = {"/bin/sh", "-c", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0\"", out};
  args.insert(args.end(), hostile.begin(), hostile.end());
  int32_t code = 12345;
  ASSERT_TRUE(RunProcessArgs(args, code, 10000));
  EXPECT_EQ(code, 0);
  std::string want;
  for (const std::string& h : hostile) want += h + "\n";
  EXPECT_EQ(ReadFileForTest(out), want);
  EXPECT_TRUE(ReadFileForTest(marker).empty()) << "an argument ran as a command";
  // touch creates an empty file, and an empty read alone cannot tell that from no file, so the
  // absence is checked directly.
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

// What the program prints (a scanner's report) never reaches the host's own
// output: the host may be printing results of its own there.
TEST(RunProcessArgsTest, ProgramOutputStaysOutOfTheHostsOutput) {
  TempDirForTest dir;
  const std::string captured = dir.path() + "/host-output";
  int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // Text still buffered would otherwise be written after descriptor 1 or 2 has been redirected and
  // end up in the captured file.
  fflush(stdout);
  fflush(stderr);
  const int saved_out = dup(1), saved_err = dup(2);
  ASSERT_GE(saved_out, 0);
  ASSERT_GE(saved_err, 0);
  // From here until both descriptors are restored, anything the test prints goes into the file.
  // The result is therefore kept in `started` and checked only afterwards, when a failure message
  // reaches the real output and cannot spoil the comparison.
  dup2(file, 1);
  dup2(file, 2);
  int32_t code = 12345;
  const bool started = RunProcessArgs({"/bin/sh", "-c", "echo report; echo warning >&2; exit 1"}, code, 10000);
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
  // The code -1 appears both for programs that never started and for the one killed at its limit;
  // only the return value separates them. The sleep of 10 seconds is far longer than its 300 ms
  // limit, so that row cannot end normally.
  struct Case {
    std::vector<std::string> args;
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
