/*
 * Tests how external scanners are parsed, started and judged. Plain tables feed exit-code lists
 * and command templates to the parsing functions, while the fixture's tests run real shell scripts
 * and an in-process function on files in a temporary folder. The scripts leave traces in side
 * files, so a test can see which scanners ran, in what order and with what arguments. Tests of the
 * configured list or of blocked extensions install a ScanConfiguration first and install it again
 * after each change, and the fixture's teardown undoes these process-wide settings.
 */
#include "antivirus/external_scanners.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "base/files/process.h"
#include "base/test_support.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/log/log.h"

namespace antivirus {
namespace {

// The defaults give a command scanner judged by its exit code with empty Codes, where any non-zero
// code means infected. A true check_file moves the judgement to the file itself, and kind can take
// a value such as 9 that no scanner type uses.
ExternalScanner Command(std::string command, std::string codes = "", bool check_file = false,
                        uint8_t kind = kScannerCommand) {
  ExternalScanner s;
  s.command = std::move(command);
  s.codes = std::move(codes);
  s.check_file = check_file;
  s.kind = kind;
  return s;
}

// The user_value stored here reaches the function on each call, so FunctionScanner can act out a
// hit, a failed call or a throw without a second function.
ExternalScanner Function(uint8_t kind, ScannerFunction f, int32_t user_value) {
  ExternalScanner s;
  s.kind = kind;
  s.function = f;
  s.user_value = user_value;
  return s;
}

// An unreadable bound turns into -1 and the item stays a range. So "x-3" is -1..3, which holds -1
// and 2 but not 4, and "5-x" is 5..-1, which holds nothing. "99999999999-3" does not fit a 32-bit
// number, becomes -1..3 as well and therefore matches 1.
TEST(ScannerCodesTest, ExitCodeTable) {
  const struct {
    std::string codes;
    int32_t exit_code;
    bool want_infected;
    const char* why;
  } cases[] = {
      {"1;5-7;timeout=60", 1, true, "listed code"},
      {"1;5-7;timeout=60", 5, true, "low bound of the range"},
      {"1;5-7;timeout=60", 6, true, "inside the range"},
      {"1;5-7;timeout=60", 7, true, "high bound of the range"},
      {"1;5-7;timeout=60", 0, false, "clean"},
      {"1;5-7;timeout=60", 4, false, "between"},
      {"1;5-7;timeout=60", 8, false, "past the range"},
      {"1;5-7;timeout=60", 60, false, "the time-out is not a code"},
      {"", 0, false, "empty Codes: 0 is clean"},
      {"", 1, true, "empty Codes: any non-zero code is infected"},
      {"", 2, true, "empty Codes: any non-zero code is infected"},
      {"  ", 3, true, "blank Codes count as empty"},
      {"timeout=10", 2, true, "a time-out alone names no code"},
      {"timeout=10", 0, false, "a time-out alone names no code"},
      {"x-3", -1, true, "a bound that is not a number counts as -1"},
      {"x-3", 2, true, "a bound that is not a number counts as -1"},
      {"x-3", 4, false, "past the high bound"},
      {"5-x", 6, false, "high bound -1: nothing above 5 matches"},
      {"abc", 0, false, "an item that is neither number nor range"},
      {"1,3;5", 3, true, "',' and ';' mixed"},
      {"1,3;5", 5, true, "',' and ';' mixed"},
      {"1,3;5", 4, false, "',' and ';' mixed"},
      {" 2 ; , 9 ", 9, true, "blanks and empty items"},
      {"-1", -1, true, "a negative number, not a range"},
      {"-1", 0, false, "a negative number is not the range -1..1"},
      {"0x10", 16, false, "numbers are decimal"},
      {"99999999999-3", 1, true, "an overlong bound is not a number"},
      {"TIMEOUT=5;4", 4, true, "the key is read without case"},
  };
  for (const auto& c : cases) {
    // Matching sees only the parsed codes, so the time-out item must be gone by then. "timeout=10"
    // leaves no code behind and falls under the rule for empty Codes.
    const ScannerCodes parsed = ParseScannerCodes(c.codes);
    EXPECT_EQ(MatchExitCode(c.exit_code, parsed.codes), c.want_infected)
        << "'" << c.codes << "' exit " << c.exit_code << ": " << c.why;
  }
}

// Codes give seconds and the result is in milliseconds, so 60 becomes 60000. 99999999 seconds
// would be 99999999000 ms, more than 32 bits hold. The cap lies one below kWaitForever, so that a
// huge limit still differs from no limit.
TEST(ScannerCodesTest, TimeOuts) {
  const struct {
    std::string codes;
    uint32_t want_ms;
    const char* why;
  } cases[] = {
      {"1;5-7;timeout=60", 60000, "seconds"},
      {"1", 30000, "the default"},
      {"timeout=0", base::kWaitForever, "0: no limit"},
      {"timeout=abc;1", 30000, "not a number keeps the default"},
      {"timeout=-5", 30000, "a negative time-out keeps the default"},
      {"timeout=", 30000, "no number keeps the default"},
      {"1, timeout = 2 ,3", 30000, "a key with a blank before '=' is no time-out"},
      {"timeout=99999999", base::kWaitForever - 1, "a huge time-out is capped, never wraps"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseScannerCodes(c.codes).timeout_ms, c.want_ms) << "'" << c.codes << "': " << c.why;
  }
}

// The expected values are argument vectors, not command lines, so a name with a blank has to stay
// one element. The file is appended only when the template has no %s. "%s --x" therefore ends up
// without the file: its %s stands in the program's place, which is left as it is.
TEST(ScannerCommandTest, FileIsOneArgumentOrReplacesPercentS) {
  const struct {
    std::string command;
    std::string file;
    std::vector<std::string> want;
    const char* why;
  } cases[] = {
      {"/usr/bin/scan --quiet ", "/tmp/a b.bin", {"/usr/bin/scan", "--quiet", "/tmp/a b.bin"}, "appended"},
      {"/usr/bin/scan \"%s\" --x", "/tmp/a.bin", {"/usr/bin/scan", "/tmp/a.bin", "--x"}, "in place of %s"},
      {"/usr/bin/scan --file=%S", "/tmp/a.bin", {"/usr/bin/scan", "--file=/tmp/a.bin"}, "%S counts too"},
      {"/usr/bin/scan %s %s", "/f", {"/usr/bin/scan", "/f", "/f"}, "every %s"},
      {"/usr/bin/scan %d %n", "/f", {"/usr/bin/scan", "%d", "%n", "/f"}, "other % texts are plain"},
      {"/usr/bin/scan %s", "/tmp/%s%n%x", {"/usr/bin/scan", "/tmp/%s%n%x"}, "the file is never a format"},
      {"/usr/bin/scan", "/tmp/$(touch x)`id`;|&", {"/usr/bin/scan", "/tmp/$(touch x)`id`;|&"}, "no shell"},
      {"/usr/bin/scan", "/tmp/dir\\", {"/usr/bin/scan", "/tmp/dir"}, "a trailing backslash goes"},
      {"\"/opt/my scanner/scan\" -v", "/f", {"/opt/my scanner/scan", "-v", "/f"}, "quoted program"},
      {"%s --x", "/tmp/evil", {"%s", "--x"}, "the program is never replaced by the file"},
      {"   ", "/f", {}, "no command"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatScannerCommand(c.command, c.file), c.want) << c.why;
  }
}

// Gives each test a fresh store configuration, one temporary folder for it and another for scripts
// and scanned files, and collects the text of the log lines written meanwhile.
class ScannerRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::FreshConfigForTest(config_.path());
    previous_ = store::SetLogSink([this](const store::LogLine& l) { log_.push_back(l.text); });
  }
  // The log sink goes first because it holds a pointer to this fixture, which must not be used
  // once the fixture is gone. Clearing the scan configuration also writes to the store's settings,
  // so it comes before the store is reset.
  void TearDown() override {
    store::SetLogSink(previous_);
    SetScanConfiguration({});
    store::TheConfig().Reset();
  }
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = files_.path() + "/" + name;
    base::WriteFileForTest(path, content);
    return path;
  }
  // A scanner script: /bin/sh running `body` with the file as $1.
  std::string Script(const std::string& body) {
    // The counter gives each script its own path, so several scanners of one test can exist side
    // by side.
    const std::string path = files_.path() + "/scanner" + std::to_string(++scripts_) + ".sh";
    base::WriteFileForTest(path, "#!/bin/sh\n" + body + "\n");
    // The scanner is started directly as a program, which needs the execute bit.
    chmod(path.c_str(), 0755);
    return path;
  }
  bool Exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

  base::TempDirForTest config_;
  base::TempDirForTest files_;
  std::vector<std::string> log_;
  store::LogSink previous_;
  int scripts_ = 0;
};

TEST_F(ScannerRunTest, ExitCodesAndFileChecks) {
  const std::string infected = File("infected.bin", "EICAR");
  const std::string clean = File("clean.bin", "hello");
  const std::string scanner = Script("grep -q EICAR \"$1\" && exit 5; exit 0");
  const std::string remover = Script("grep -q EICAR \"$1\" && rm -f \"$1\"; exit 0");
  // The redirection empties the file but keeps it. The script always ends with 3, a code that
  // empty Codes would call infected, so a clean answer for the untouched file proves that the code
  // was not used.
  const std::string shrinker = Script("grep -q EICAR \"$1\" && : > \"$1\"; exit 3");
  const struct {
    ExternalScanner scanner;
    std::string file;
    bool want_clean;
    const char* why;
  } cases[] = {
      {Command(scanner, "1;5-7"), infected, false, "code 5 in the range"},
      {Command(scanner, "1;5-7"), clean, true, "code 0"},
      {Command(scanner, "1"), infected, true, "code 5 not listed"},
      {Command(scanner, ""), infected, false, "empty Codes: non-zero means infected"},
      {Command(remover, "", true), infected, false, "the scanner removed the file"},
      {Command(remover, "", true), clean, true, "the file is still there"},
      {Command(shrinker, "", true), clean, true, "exit code ignored when judging by the file"},
      {Command("/nonexistent/scanner"), infected, true, "cannot be started: clean"},
      {Command(scanner, "5", false, 9), infected, true, "unknown kind: clean"},
  };
  // The rows share two files and run in order. The remover deletes infected.bin, so rows that need
  // its content must stand before that one; the later rows with this path start no scanner that
  // would read it.
  for (const auto& c : cases) {
    // A name left over from before must not survive: a clean answer has to empty it, and a hit has
    // to replace it.
    std::string name = "sentinel";
    EXPECT_EQ(RunExternalScanner(1, c.scanner, c.file, name), c.want_clean) << c.why;
    EXPECT_EQ(name, c.want_clean ? "" : "Unknown Virus") << c.why;
  }
  // The log names the command and the outcome.
  bool checked = false, status = false;
  for (const std::string& l : log_) {
    // Searching backwards from position 0 makes this a prefix test, since the rest of the line
    // depends on the file.
    checked = checked || l.rfind("Antivirus - Checking '" + scanner + " ", 0) == 0;
    status = status || l == "Antivirus - Exit code: 5, Status: 1";
  }
  EXPECT_TRUE(checked);
  EXPECT_TRUE(status);
}

TEST_F(ScannerRunTest, HostileFileNamesRunNothing) {
  // A shell would run the marked command in the current folder.
  const std::string marker = "pwned-" + std::to_string(::getpid());
  const std::string args_seen = files_.path() + "/args";
  // Each run overwrites the side file with one argument per line, so it shows what the latest run
  // received.
  const std::string scanner = Script("printf '%s\\n' \"$@\" > " + args_seen + "; exit 0");
  // The marker is a bare name without a slash, as a slash cannot be part of a file name. The check
  // for it therefore looks in the current folder.
  for (const std::string& name : {"$(touch " + marker + ")", "`touch " + marker + "`", "a;touch " + marker,
                                  "a|touch " + marker, "a'\"$(touch " + marker + ")\"'"}) {
    const std::string hostile = File(name, "data");
    // The three templates cover the ways a name gets in: appended, in place of a quoted %s, and
    // inside a longer argument.
    for (const std::string& command : {scanner, scanner + " \"%s\"", scanner + " --file=%s"}) {
      std::string virus;
      EXPECT_TRUE(RunExternalScanner(1, Command(command), hostile, virus));
      EXPECT_FALSE(Exists(marker)) << name << " via " << command;
      // A search is used instead of a comparison because the third template puts "--file=" before
      // the name.
      EXPECT_NE(base::ReadFileForTest(args_seen).find(hostile), std::string::npos) << "the scanner got the name whole";
    }
    ::unlink(hostile.c_str());
  }
  ::unlink(marker.c_str());
}

TEST_F(ScannerRunTest, HangingScannerIsKilledAtItsTimeOutAndFindsNothing) {
  const std::string pid_file = files_.path() + "/pid";
  // The script records its own process number, then waits for a background sleep. If it were left
  // to finish, its exit code 1 is a listed one and would report a virus.
  const std::string scanner = Script("echo $$ > " + pid_file + "; sleep 30 & wait; exit 1");
  const std::string file = File("f.bin", "x");
  const auto start = std::chrono::steady_clock::now();
  std::string virus;
  EXPECT_TRUE(RunExternalScanner(1, Command(scanner, "1;timeout=1"), file, virus));
  // The limit lies well above the one-second time-out but below the 30-second sleep, so it holds
  // only if the scanner was not waited for to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(virus, "");
  const pid_t pid = static_cast<pid_t>(std::stol(base::ReadFileForTest(pid_file)));
  // Signal 0 sends nothing and only asks whether the process exists. A killed process that nobody
  // has collected yet still answers, so the zombie state Z, which follows the bracketed program
  // name in the stat file, counts as ended too.
  EXPECT_TRUE(kill(pid, 0) != 0 || base::ReadFileForTest("/proc/" + std::to_string(pid) + "/stat").find(") Z") !=
                                       std::string::npos);
  bool logged = false;
  for (const std::string& l : log_) logged = logged || l.find("time-out") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Hits any path that contains "bad" and otherwise returns 0 with flags and name untouched. With
// user_value 0 a hit is a successful call; with 1 it fills in flag and name but returns non-zero,
// which counts as a failed call; with 2 it throws before writing anything.
int32_t FunctionScanner(const char* file, int32_t user_value, int32_t* flags, char* name) {
  if (std::string(file).find("bad") == std::string::npos) return 0;
  if (user_value == 2) throw 1;
  *flags = 1;
  // No terminating zero is left, so the caller must stop reading at kScannerNameSize. The list
  // test expects a name of exactly that length.
  std::memset(name, 'N', kScannerNameSize);  // fills the whole buffer
  return user_value;
}

TEST_F(ScannerRunTest, ListInOrderAndFunctionScanners) {
  const std::string calls = files_.path() + "/calls";
  const std::string first = Script("echo first >> " + calls + "; exit 0");
  // Exits with the listed code 1 for this file, so the third script must leave no line in the side
  // file.
  const std::string second = Script("echo second >> " + calls + "; grep -q EICAR \"$1\" && exit 1; exit 0");
  const std::string third = Script("echo third >> " + calls + "; exit 1");
  ScanConfiguration config;
  config.scanners = {Command(first, "1"), Command(second, "1"), Command(third, "1")};
  SetScanConfiguration(config);
  std::string name = "kept";
  uint32_t flags = 4;
  EXPECT_TRUE(RunExternalScanners(1, File("v.bin", "EICAR"), name, flags));
  EXPECT_EQ(name, "Unknown Virus");
  // The caller's flags are added to, not replaced: 4 from before and 1 from the hit give 5.
  EXPECT_EQ(flags, 5u);
  EXPECT_EQ(base::ReadFileForTest(calls), "first\nsecond\n") << "the list stops at the first hit";

  config.scanners = {Function(kScannerFunctionC, FunctionScanner, 0)};
  SetScanConfiguration(config);
  name.clear();
  flags = 0;
  // The file need not exist, because FunctionScanner looks only at the path.
  EXPECT_TRUE(RunExternalScanners(1, "/tmp/bad", name, flags));
  EXPECT_EQ(name, std::string(kScannerNameSize, 'N'));
  EXPECT_FALSE(RunExternalScanners(1, "/tmp/good", name, flags));
  for (int32_t user_value : {1, 2}) {  // a failed call, a throwing function
    config.scanners = {Function(kScannerFunction, FunctionScanner, user_value)};
    SetScanConfiguration(config);
    flags = 0;
    EXPECT_FALSE(RunExternalScanners(1, "/tmp/bad", name, flags)) << user_value;
    // With user_value 1 the function has already set its flag when it returns, so this shows that
    // the results of a failed call are dropped.
    EXPECT_EQ(flags, 0u);
  }
  SetScanConfiguration({});
  EXPECT_FALSE(RunExternalScanners(1, "/tmp/bad", name, flags)) << "the list starts empty";
}

// Only a scanner that ran and judged the file examined it.
TEST_F(ScannerRunTest, VerdictsOfScannersThatCouldNotJudge) {
  const std::string file = File("f.bin", "EICAR");
  // RunExternalScanner answers clean both for a scanner that found nothing and for one that never
  // ran. These rows check the verdict that keeps the two apart.
  const struct {
    ExternalScanner scanner;
    Verdict want;
    const char* why;
  } cases[] = {
      {Command(Script("exit 1"), "1"), Verdict::kInfected, "listed exit code"},
      {Command(Script("exit 0"), "1"), Verdict::kClean, "exit code 0"},
      {Command("/nonexistent/scanner", "1"), Verdict::kNoAnswer, "cannot be started"},
      {Command(Script("sleep 30"), "1;timeout=1"), Verdict::kNoAnswer, "killed at its time-out"},
      {Command(Script("exit 0"), "1", false, 9), Verdict::kNoAnswer, "an unknown kind runs nothing"},
      {Function(kScannerFunctionC, FunctionScanner, 0), Verdict::kInfected, "a function that found it"},
      {Function(kScannerFunction, FunctionScanner, 1), Verdict::kNoAnswer, "a function that did not run"},
      {Function(kScannerFunction, FunctionScanner, 2), Verdict::kNoAnswer, "a function that throws"},
      {Function(kScannerFunction, nullptr, 0), Verdict::kNoAnswer, "no function"},
  };
  // The name matters only to FunctionScanner, which hits on "bad"; the scripts here ignore their
  // argument.
  const std::string bad = File("bad.bin", "EICAR");
  for (const auto& c : cases) {
    std::string name = "sentinel";
    EXPECT_EQ(AskExternalScanner(1, c.scanner, bad, name), c.want) << c.why;
  }
  std::string name;
  // The same function gives a clean verdict for f.bin although the content is the same, since that
  // path lacks "bad".
  EXPECT_EQ(AskExternalScanner(1, Function(kScannerFunctionC, FunctionScanner, 0), file, name), Verdict::kClean);
}

// One message's run: a scanner that ran past its time-out is asked once,
// the others still for every file, and nothing runs past the deadline.
TEST_F(ScannerRunTest, ARunDropsAScannerThatTimedOutAndEndsByItsDeadline) {
  const std::string calls = files_.path() + "/calls";
  const std::string hanging = Script("echo hang >> " + calls + "; sleep 30 & wait");
  const std::string quick = Script("echo quick >> " + calls + "; exit 0");
  ScanConfiguration config;
  config.scanners = {Command(hanging, "1;timeout=1"), Command(quick, "1")};
  SetScanConfiguration(config);
  const auto start = std::chrono::steady_clock::now();
  {
    // With the latest possible time as the run's deadline, only the scanner's own one-second
    // time-out can stop it.
    ScannerRun run(base::Deadline{std::chrono::steady_clock::time_point::max()});
    for (int i = 0; i < 4; ++i) {
      std::string name;
      uint32_t flags = 0;
      // The verdict is clean even for the first file, where one scanner gave no answer, because
      // the other one examined it.
      EXPECT_EQ(run.Scan(1, File("f" + std::to_string(i), "x"), name, flags), Verdict::kClean) << i;
    }
    EXPECT_EQ(run.timed_out(), 1u);
  }
  // The first file asks both scanners and the next three only the quick one, which makes one
  // "hang" and four "quick".
  EXPECT_EQ(base::ReadFileForTest(calls), "hang\nquick\nquick\nquick\nquick\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << "one time-out, not four";

  // No time-out of its own ("timeout=0"): the run's deadline ends it.
  config.scanners = {Command(hanging, "1;timeout=0")};
  SetScanConfiguration(config);
  const auto again = std::chrono::steady_clock::now();
  base::Deadline deadline;
  base::SetTimeOut(1000, deadline);
  ScannerRun run(deadline);
  for (int i = 0; i < 3; ++i) {
    std::string name;
    uint32_t flags = 0;
    // The only scanner never finishes, so no file gets a verdict, whether it was asked or skipped.
    EXPECT_EQ(run.Scan(1, File("g" + std::to_string(i), "x"), name, flags), Verdict::kNoAnswer) << i;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(15));
  // The first file uses up the whole second. The other two must not add to the count.
  EXPECT_EQ(run.timed_out(), 1u);
}

TEST_F(ScannerRunTest, BlockedExtensionsAndTheEngineSwitch) {
  ScanConfiguration config;
  // Entries may be in upper case, lack the dot or have blanks around them. The empty entry must
  // block nothing, which the rows "noext" and "a." check.
  config.blocked_extensions = {".EXE", "scr", " .pif ", ""};
  config.use_engines = false;
  SetScanConfiguration(config);
  // Dots and blanks at the end are passed over before the type is read, so "a.exe . ." is .exe
  // while "a.exe.txt." is .txt. A name without a dot, such as "exe", has no type.
  const struct {
    const char* name;
    bool blocked;
  } cases[] = {{"a.exe", true},     {"A.ExE", true},    {"b.scr", true},      {"c.pif", true},
               {"x.exe.txt", false}, {"exe", false},     {"noext", false},     {"a.", false},
               {".exe", true},       {"a.exe.", true},   {"a.exe . .", true},  {"a.exe\t", true},
               {"a.exe.txt.", false}, {"a.ex e", false}, {"a.e.x.e", false}};
  for (const auto& c : cases) EXPECT_EQ(IsBlockedExtension(c.name), c.blocked) << c.name;
  // The engine switch is kept in the store's settings: byte 247 is 0 while engines are off and 1
  // again after a default configuration.
  EXPECT_EQ(store::TheConfig().ReadSettings([](const store::SettingsRecord& s) { return s.GetByte(247); }), 0);
  SetScanConfiguration({});
  EXPECT_FALSE(IsBlockedExtension("a.exe")) << "the list starts empty";
  EXPECT_EQ(store::TheConfig().ReadSettings([](const store::SettingsRecord& s) { return s.GetByte(247); }), 1);
}

// White space and format characters at the end of a name do not show: the
// type is the one before them.
TEST_F(ScannerRunTest, BlanksAndFormatCharactersAtTheEndHideNoType) {
  ScanConfiguration config;
  config.blocked_extensions = {".exe"};
  SetScanConfiguration(config);
  // One row mixes such characters with a dot and a blank, so trimming has to go on until none is
  // left. In the middle of a name they stay, and so do a letter outside ASCII and a byte that is
  // not valid UTF-8 by itself.
  const struct {
    const char* name;
    bool blocked;
  } cases[] = {
      {"a.exe\xC2\xA0", true},      {"a.exe\xE3\x80\x80", true},
      {"a.exe\xE2\x80\x8B", true},  {"a.exe\xE2\x80\xAE. \xEF\xBB\xBF", true},
      {"a.exe\xC2\xA0.txt", false}, {"a.ex\xC2\xA0\x65", false},
      {"a.exe\xC3\xA9", false},     {"a.exe\xA0", false},  // a lone byte is no character
  };
  for (const auto& c : cases) EXPECT_EQ(IsBlockedExtension(c.name), c.blocked) << c.name;
  SetScanConfiguration({});
}

}  // namespace
}  // namespace antivirus
