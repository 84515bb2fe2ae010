#include "store/log/log_writer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/date_time.h"
#include "base/test_support.h"
#include "net/components.h"
#include "net/session_table.h"
#include "store/config/config.h"
#include "store/config/db_library.h"
#include "store/config/locks.h"
#include "store/config/settings_record.h"
#include "store/log/log.h"

namespace store {
namespace {

namespace fs = std::filesystem;
namespace so = settings_offset;

// Offsets of mode bytes in the settings record. The first three belong to kinds 0, 1 and 2, as the
// gating test below uses them. SetUp stores 3 in each, so classes with bit 0 or bit 1 pass unless
// a test changes that.
constexpr uint32_t kModeOffsets[] = {2869, 3126, 21390, 3383, 3635, 227, 153, 21389, 22839};
constexpr uint32_t kSessionTable = 197;
constexpr uint32_t kLogDatabase = 3255;
constexpr uint32_t kLogToDebugger = 3640;
constexpr uint32_t kLogSizeLimit = 22132;

// Splits a file's content into its lines; every line must end with CR LF
// (a missing final CR LF shows up as a last line "<unterminated>...").
std::vector<std::string> Lines(const std::string& content) {
  // Content that ends with CR LF gives no extra empty line, because the loop stops once `start`
  // reaches the end. Empty content gives an empty vector.
  std::vector<std::string> out;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find("\r\n", start);
    if (end == std::string::npos) {
      out.push_back("<unterminated>" + content.substr(start));
      break;
    }
    out.push_back(content.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// The text part of a well-formed line: after source, id and a date of the
// form "Ddd, d Mmm yyyy hh:mm:ss +zzzz".
std::string TextOf(const std::string& line) {
  // 16 + "[xxxxxxxx] " = 27; the date ends at the blank after its zone.
  if (line.size() < 27) return "<short line>";
  // The date holds no "+" or "-" before its zone, so the first sign from byte 27 on is the zone's,
  // even when the text has dashes of its own.
  size_t zone = line.find_first_of("+-", 27);
  // The sign, four digits and the blank take 6 bytes. This check makes sure they are all there, so
  // the substr below starts at most at the end of the line; an empty text then gives "".
  if (zone == std::string::npos || zone + 5 >= line.size()) return "<no zone>";
  return line.substr(zone + 6);
}

// Holds the baseline that the tests in this file vary: both classes admitted, no holding, no size
// limit, no node text, log folder "logs" inside the temporary folder, and the time 08:30:00 on 13
// December 2026.
class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    CreateLocks(true);
    // The reset comes before the folders and settings below, so that a test starts from these
    // values and not from what an earlier one left.
    TheConfig().Reset();
    SetInstallFolders(dir_.stored());
    Settings([&](SettingsRecord& s) {
      // The setting takes the stored form with backslashes, while Logs() names the same folder in
      // native form. Both must stay in step, or Files and Read look in the wrong place.
      s.SetText(so::kLogFolder, 255, dir_.stored() + "logs\\");
      for (uint32_t off : kModeOffsets) s.SetByte(off, 3);
      // With size 0 a line goes to its file within the WriteLogLine call, so tests can read it
      // straight away. Tests about holding raise this value.
      s.SetI32(so::kLogBufferSize, 0);
      s.SetI32(kLogSizeLimit, 0);
    });
    // The channels are shared by the whole process. Held text, times or rotation numbers from an
    // earlier test would otherwise turn up in this one.
    ResetLogChannels();
    SetNow(2026, 12, 13, 8, 30, 0);
  }
  void TearDown() override {
    // Drops held text instead of flushing it, so a later test cannot write lines that belong to
    // this one.
    ResetLogChannels();
    TheConfig().Reset();
  }

  // Changes the live settings in one step. The writer reads them once per line, so a change
  // applies from the next logged line on.
  template <typename F>
  void Settings(F&& f) {
    TheConfig().WriteSettings([&](SettingsRecord& s) {
      f(s);
      return 0;
    });
  }
  // Sets the already trimmed node text, which goes between the kind's prefix and the date in the
  // file name and is also passed to the database log.
  void SetNode(const std::string& node) {
    TheConfig().UpdateFolders([&](Folders& f) { f.node_text_trimmed = node; });
  }
  // Takes local time in the zone in force at the call and gives the clock the matching Unix time:
  // 08:30 in December under CET is 07:30 UTC. The fields must form a valid date, as the result is
  // dereferenced unchecked.
  void SetNow(int y, int mo, int d, int h, int mi, int s) {
    base::DateTime local = *base::EncodeDateTime({y, mo, d, h, mi, s, 0});
    clock_.SetWallUnix(base::DateTimeToUnixLocal(local));
  }
  std::string Logs() const { return dir_.path() + "/logs/"; }
  std::string Read(const std::string& relative) const { return base::ReadFileForTest(Logs() + relative); }
  bool Exists(const std::string& relative) const { return fs::exists(Logs() + relative); }
  // Every file under the log folder, relative, sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The writer makes the log folder only when it needs it, so a missing folder counts as no
    // files. Tests that expect nothing to be written rely on this.
    if (!fs::exists(Logs())) return out;
    for (const auto& e : fs::recursive_directory_iterator(Logs(), ec)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), Logs()).string());
    }
    // Directory order is unspecified. Expected lists must therefore be in byte order, where digits
    // come before letters.
    std::sort(out.begin(), out.end());
    return out;
  }
  // A sparse file of `kb` kilobytes.
  void MakeFile(const std::string& relative, int kb) {
    fs::create_directories(fs::path(Logs() + relative).parent_path());
    // Writing "" first empties a file that already exists, so a file made twice holds only zero
    // bytes and has exactly the size asked for.
    base::WriteFileForTest(Logs() + relative, "");
    ASSERT_EQ(::truncate((Logs() + relative).c_str(), static_cast<off_t>(kb) * 1024), 0);
  }

  // Member order matters: `use_clock_` refers to `clock_` and so must come after it. Members are
  // destroyed in reverse, so the clock is uninstalled before it goes away and the folder is
  // removed last.
  base::TempDirForTest dir_;
  // POSIX notation, where "-1" means one hour east of UTC. Summer time, +0200, runs from the last
  // Sunday in March to the last Sunday in October.
  base::ScopedTz tz_{"CET-1CEST,M3.5.0,M10.5.0/3"};
  base::ManualClock clock_;
  base::ScopedClock use_clock_{clock_};
};

// The writer keeps what it derived from the settings and folders between
// lines; a change of the log folder, the node text, the zone or the second
// shows in the very next line.
TEST_F(LogWriterTest, ChangesShowInTheNextLine) {
  WriteLogLine(5, 0, "SYSTEM", "one", 1);
  ASSERT_EQ(Files(), std::vector<std::string>{"s20261213.log"});
  Settings([&](SettingsRecord& s) { s.SetText(so::kLogFolder, 255, dir_.stored() + "logs\\other\\"); });
  WriteLogLine(5, 0, "SYSTEM", "two", 1);
  SetNode("N2");
  WriteLogLine(5, 0, "SYSTEM", "three", 1);
  // The second line went to the new folder without a node text, the third to "s" + "N2" +
  // "20261213". The first file stays where it was written.
  EXPECT_EQ(Files(), (std::vector<std::string>{"other/s20261213.log", "other/sN220261213.log", "s20261213.log"}));

  // The folder made again when it went away between lines.
  fs::remove_all(Logs() + "other");
  WriteLogLine(5, 0, "SYSTEM", "four", 1);
  EXPECT_TRUE(Read("other/sN220261213.log").ends_with(" four\r\n"));

  const std::string before = Read("other/sN220261213.log");
  EXPECT_NE(before.find("08:30:00 +0100 four"), std::string::npos) << before;
  // One second later is enough to need a new date text; a text kept for longer would show 08:30:00
  // again.
  SetNow(2026, 12, 13, 8, 30, 1);
  WriteLogLine(5, 0, "SYSTEM", "five", 1);
  {
    // Only the zone changes, not the instant: 08:30:01 +0100 becomes 07:30:01 +0000. The date is
    // still the 13th, so the line lands in the same file.
    base::ScopedTz utc{"UTC0"};
    WriteLogLine(5, 0, "SYSTEM", "six", 1);
  }
  const std::string after = Read("other/sN220261213.log");
  EXPECT_NE(after.find("08:30:01 +0100 five"), std::string::npos) << after;
  EXPECT_NE(after.find(" +0000 six"), std::string::npos) << after;
}

TEST(LogModeTest, ModeAdmitsClasses) {
  struct Case {
    uint8_t mode, message_class;
    bool want;
  };
  // Mode 255 has bits 0 and 1 set and still admits nothing: the mode is compared as a whole value
  // and not used as a mask. Only the class is tested bit by bit.
  const Case cases[] = {
      {1, 1, true},  {1, 2, false}, {1, 3, true},    {2, 1, false}, {2, 2, true},
      {2, 3, true},  {3, 1, true},  {3, 2, true},    {3, 0, false}, {3, 4, false},  // bits above 1 count for nothing
      {0, 3, false}, {4, 3, false}, {255, 3, false},
  };
  for (const Case& c : cases) {
    // The values are bool, so when the check fails the result can only be the opposite of `want`,
    // which is what the message prints.
    EXPECT_EQ(LogModeAllows(c.mode, c.message_class), c.want)
        << "mode " << int(c.mode) << " class " << int(c.message_class) << ": got " << !c.want << ", want " << c.want;
  }
}

TEST(LogRotationNameTest, NumberBeforeTheLastDot) {
  struct Case {
    const char* name;
    int32_t number;
    const char* want;
  };
  // Two digits are a minimum and not a fixed width, hence 100 beside 07. In the row with dots in
  // its folders only the last dot counts, so the number lands in the file name and "a.b" and "c.d"
  // stay whole.
  const Case cases[] = {
      {"\\logs\\s20261213.log", 0, "\\logs\\s20261213-00.log"},
      {"\\logs\\s20261213.log", 7, "\\logs\\s20261213-07.log"},
      {"\\logs\\s20261213.log", 99, "\\logs\\s20261213-99.log"},
      {"\\logs\\s20261213.log", 100, "\\logs\\s20261213-100.log"},
      {"\\a.b\\c.d\\s20261213.log", 3, "\\a.b\\c.d\\s20261213-03.log"},  // dots in folders
      {"nodot", 5, "nodot-05"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogRotationName(c.name, c.number), c.want) << c.name << " " << c.number;
  }
}

TEST(LogLineTextTest, CutAtFirstLineBreakAndTrimmed) {
  struct Case {
    const char* text;
    const char* want;
    const char* why;
  };
  // Trimming depends on a line break being found: "  spaced  " keeps its blanks, while "first "
  // before CR LF loses its last one. A break at the very start leaves an empty text.
  const Case cases[] = {
      {"plain text", "plain text", ""},
      {"  spaced  ", "  spaced  ", "no line feed: left as it is"},
      {"first \r\nsecond", "first", ""},
      {"\t x y \nz", "x y", "trimmed at both ends after the cut"},
      {"a\rb", "a", "a bare CR also ends the line: no forged line in the file"},
      {"\nrest", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogLineText(c.text), c.want) << c.why;
  }
}

// Text from outside (a sender's address, a file name) may hold control
// bytes: every one left after the cut is shown as "\xHH", on every channel.
TEST(LogLineTextTest, ControlBytesAreShownEscaped) {
  // The texts are std::string because one holds a NUL byte; its length of 5 is given explicitly,
  // as a plain literal would end at "nul". In the row with "\r\n" the last ESC, byte 27, falls in
  // the trimmed range 0..32, while the one in the middle is shown.
  const struct {
    std::string text, want;
    const char* why;
  } cases[] = {
      {"From <a\x1B[2Jb@x.org>", "From <a\\x1B[2Jb@x.org>", "ESC: a terminal's clear-screen"},
      {std::string("nul\0x", 5), "nul\\x00x", "NUL"},
      {"bel\a vt\v ff\f del\x7F", "bel\\x07 vt\\x0B ff\\x0C del\\x7F", "BEL, VT, FF, DEL"},
      {"tab\there", "tab\\x09here", "TAB too"},
      {"a\x1Bz\x1B\r\nb", "a\\x1Bz", "cut and trimmed first (a control byte at the end is trimmed)"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "UTF-8 stays"},
      {"C:\\mail\\x1B", "C:\\mail\\x1B", "a backslash stays as it is"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogLineText(c.text), c.want) << c.why;
}

TEST(FormatLogLineTest, SourceIdDateText) {
  const std::string date = "Sun, 13 Dec 2026 08:30:00 +0100";
  struct Case {
    std::string source;
    uint32_t id;
    std::string text;
    std::string want;
    const char* why;
  };
  // In the last row 15 letters and a two-byte character make 17 bytes. Only one byte of that
  // character would fit into 16, so it is left out whole and a blank fills the place, keeping "["
  // in its column.
  const Case cases[] = {
      {"SYSTEM", 0, "up", "SYSTEM          [00000000] " + date + " up", "padded to 16, id 0"},
      {"192.0.2.77:50123", 0xABCDEF12u, "x", "192.0.2.77:50123[ABCDEF12] " + date + " x", "exactly 16, upper-case"},
      {"2001:db8::1234:5678:9abc", 0x1a, "x", "2001:db8::1234:5[0000001A] " + date + " x", "cut to 16"},
      {std::string(15, 'a') + "\xC3\xBC", 1, "x", std::string(15, 'a') + " [00000001] " + date + " x",
       "a UTF-8 sequence is not split; the gap is padded"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogLine(c.source, c.id, date, c.text), c.want) << c.why;
  }
  // Source, id and date with their blanks take 16 + 11 + 31 + 1 = 59 bytes, so 196 of the 400
  // letters remain.
  std::string longest = FormatLogLine("SYSTEM", 0, date, std::string(400, 'z'));
  EXPECT_EQ(longest.size(), kLogLineMax) << "got " << longest.size() << ", want 255";
  // 59 + 195 letters make 254 bytes. The three-byte character would need 257, so the line ends at
  // 254 and not at 255.
  std::string utf8 = FormatLogLine("SYSTEM", 0, date, std::string(254 - 59, 'z') + "\xE2\x82\xAC");
  EXPECT_EQ(utf8.size(), 254u) << "a three-byte character that does not fit whole is left out";
}

TEST_F(LogWriterTest, ExactLineInTheDailyFile) {
  // The text is cut before CR and then loses the blank after "hello". The id 0x1a2b is filled up
  // to eight digits.
  WriteLog(0x1a2b, 0, "192.0.2.7", "hello \r\nsecond part", 1);
  EXPECT_EQ(Read("s20261213.log"), "192.0.2.7       [00001A2B] Sun, 13 Dec 2026 08:30:00 +0100 hello\r\n");
  // This date lies before the first one. The file name follows the time of the line itself, and
  // the day of the month carries no leading zero.
  SetNow(2026, 7, 4, 23, 59, 58);  // summer time
  WriteLog(0, 0, "SYSTEM", "summer", 1);
  EXPECT_EQ(Read("s20260704.log"), "SYSTEM          [00000000] Sat, 4 Jul 2026 23:59:58 +0200 summer\r\n");
}

TEST_F(LogWriterTest, ControlBytesOfSourceAndTextReachTheFileEscaped) {
  // The NUL is appended as a char, since a string literal would end there. The escaped source
  // "peer\x1B" is 8 characters long and gets 8 blanks, so escaping happens before padding to 16.
  WriteLog(0, 4, "peer\x1B", std::string("From '<x\x1B]0;owned\x07") + '\0' + "@remote.org>'", 1);
  const std::string line = Read("antivirus/20261213.log");
  EXPECT_EQ(line,
            "peer\\x1B        [00000000] Sun, 13 Dec 2026 08:30:00 +0100 "
            "From '<x\\x1B]0;owned\\x07\\x00@remote.org>'\r\n");
}

TEST_F(LogWriterTest, NothingForAnEmptySourceOrABadKind) {
  // Kinds 14 and 255 are the first value past the range and the largest a byte can hold. Files()
  // also returns an empty list when the log folder was never made.
  WriteLog(1, 0, "", "no source", 1);
  WriteLog(1, 14, "SYSTEM", "no such kind", 1);
  WriteLog(1, 255, "SYSTEM", "no such kind", 1);
  EXPECT_TRUE(Files().empty());
}

TEST_F(LogWriterTest, FileNamePerKindAndNodeText) {
  SetNode("node1");
  // Each kind logs its own number as text, so a line in the wrong file can be traced to its kind.
  for (uint8_t kind = 0; kind < kLogKindCount; ++kind) WriteLog(1, kind, "SYSTEM", "k" + std::to_string(kind), 1);
  // Prefixes are written in native form here; those ending in "/" put the file into a subfolder,
  // with the node text at the start of the file name. Kinds 11 and 13 share one file, where their
  // lines stand in the order of writing.
  std::map<std::string, std::vector<std::string>>
      want =
          {
              {"s", {"k0"}},          {"p", {"k1"}},  {"m", {"k2"}},        {"c", {"k3"}},
              {"antivirus/", {"k4"}}, {"i", {"k5"}},  {"g", {"k7"}},        {"f", {"k8"}},
              {"antispam/", {"k9"}},  {"e", {"k10"}}, {"", {"k11", "k13"}},  // kinds without a prefix share a file
              {"d", {"k12"}},
          };
  std::vector<std::string> want_files;
  for (const auto& [prefix, texts] : want) {
    std::string name = prefix + "node120261213.log";
    want_files.push_back(name);
    std::vector<std::string> got;
    for (const std::string& line : Lines(Read(name))) got.push_back(TextOf(line));
    EXPECT_EQ(got, texts) << name;
  }
  std::sort(want_files.begin(), want_files.end());
  EXPECT_EQ(Files(), want_files) << "kind 6 writes no file";
}

TEST_F(LogWriterTest, ModeGatesClassesButNotKindsTenToThirteen) {
  Settings([](SettingsRecord& s) {
    s.SetByte(2869, 1);   // kind 0: class bit 0 only
    s.SetByte(3126, 2);   // kind 1: class bit 1 only
    s.SetByte(21390, 0);  // kind 2: nothing
  });
  struct Case {
    uint8_t kind, message_class;
    bool written;
  };
  // Kinds 10 to 13 are tried with class 0, which no mode admits, so a true answer can only come
  // from the rule that exempts them.
  const Case cases[] = {
      {0, 1, true},  {0, 2, false}, {1, 1, false}, {1, 2, true},  {2, 3, false},
      {6, 3, false}, {10, 0, true}, {11, 0, true}, {12, 0, true}, {13, 0, true},
  };
  for (const Case& c : cases) {
    std::string base;
    EXPECT_EQ(LogFileBase(c.kind, base, c.message_class, true), c.written)
        << "kind " << int(c.kind) << " class " << int(c.message_class);
    EXPECT_EQ(base.empty(), !c.written) << "StopWhenOff leaves the base unset for a kind that does not write";
    std::string full;
    (void)LogFileBase(c.kind, full, c.message_class, false);
    // With `stop_when_off` false the base is filled in even for a kind that does not write. No
    // node text is set, so the base ends with the prefix.
    EXPECT_EQ(full, dir_.stored() + "logs\\" + std::string(LogKindPrefix(c.kind))) << "kind " << int(c.kind);
  }
  for (const Case& c : cases) WriteLog(1, c.kind, "SYSTEM", "x", c.message_class);
  std::vector<std::string> want = {"d20261213.log", "e20261213.log", "p20261213.log", "s20261213.log", "20261213.log"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Files(), want);
  EXPECT_EQ(Lines(Read("20261213.log")).size(), 2u) << "kinds 11 and 13";
}

TEST_F(LogWriterTest, RelativeLogFolderResolvesAgainstTheInstallFolder) {
  // The installation folder is the temporary folder, so "logs" leads to the usual place. If the
  // missing separator were not added, the prefix would join the folder name, as in
  // "logss20261213.log".
  Settings([](SettingsRecord& s) { s.SetText(so::kLogFolder, 255, "logs"); });  // no trailing "\" either
  WriteLog(1, 0, "SYSTEM", "x", 1);
  EXPECT_EQ(Files(), std::vector<std::string>{"s20261213.log"});
}

TEST_F(LogWriterTest, NativeLogFolderIsCreatedToo) {
  // The setting is given with slashes and names a folder that does not exist yet; "deeper" and the
  // kind's own "antivirus" must both be made for this one line.
  Settings([&](SettingsRecord& s) { s.SetText(so::kLogFolder, 255, dir_.path() + "/logs/deeper/"); });
  WriteLog(1, 4, "SYSTEM", "x", 1);
  EXPECT_EQ(Files(), std::vector<std::string>{"deeper/antivirus/20261213.log"});
}

TEST_F(LogWriterTest, NothingWrittenWithoutAnAbsoluteFolder) {
  base::TempDirForTest cwd;
  const fs::path old = fs::current_path();
  // The working directory is an empty folder of its own, so a relative path that slipped through
  // would show up there. It is set back before the check and before that folder is removed.
  fs::current_path(cwd.path());
  TheConfig().UpdateFolders([](Folders& f) { f.install.clear(); });
  Settings([](SettingsRecord& s) { s.SetText(so::kLogFolder, 255, "logs\\"); });
  // Kind 10 ignores the mode and is never held, so the missing absolute folder is the only reason
  // left for nothing being written.
  WriteLog(1, 10, "SYSTEM", "x", 1);
  fs::current_path(old);
  EXPECT_TRUE(fs::is_empty(cwd.path())) << "a relative folder never lands in the working directory";
}

// Found by the installation fuzz target: a log folder setting holding a NUL
// byte made every rotation name stop at the same folder (the text before the
// NUL, made by the writer), and the scan ran towards the largest number: a
// hang. Such a name now takes no lines and makes nothing.
TEST_F(LogWriterTest, FolderWithANulByteTakesNoLines) {
  // Limit 0 takes the plain daily name and limit 1 the numbered one, so both ways of choosing a
  // file meet the NUL byte.
  for (int32_t limit : {0, 1}) {
    Settings([&](SettingsRecord& s) {
      // The explicit length 3 keeps the leading NUL; without it the added string would be empty
      // and the folder name harmless.
      s.SetText(so::kLogFolder, 255, dir_.stored() + "logs\\x" + std::string("\0y\\", 3));
      s.SetI32(kLogSizeLimit, limit);
    });
    WriteLog(1, 0, "SYSTEM", "x", 1);
    EXPECT_TRUE(Files().empty()) << "limit " << limit;
    EXPECT_FALSE(Exists("x")) << "nothing is made under the text before the NUL; limit " << limit;
  }
}

TEST_F(LogWriterTest, RotationBySize) {
  Settings([](SettingsRecord& s) { s.SetI32(kLogSizeLimit, 100); });
  // Files 00, 01 and 03 are full and 02 is missing. The search goes upwards and takes the first
  // number that has room or does not exist, so it fills the gap at 02.
  MakeFile("s20261213-00.log", 150);
  MakeFile("s20261213-01.log", 150);
  MakeFile("s20261213-03.log", 150);
  WriteLog(1, 0, "SYSTEM", "a", 1);
  ASSERT_EQ(Lines(Read("s20261213-02.log")).size(), 1u) << "-00 and -01 are above 100 KB";
  EXPECT_EQ(TextOf(Lines(Read("s20261213-02.log"))[0]), "a");
  // Replaces the file that just took line "a". The next line has to move past 02 and then past 03,
  // which was full from the start, to reach 04.
  MakeFile("s20261213-02.log", 101);  // now above the limit as well
  WriteLog(1, 0, "SYSTEM", "b", 1);
  EXPECT_EQ(Lines(Read("s20261213-04.log")).size(), 1u) << "-03 is full too";
  // Exactly at the limit: a file is left only when it is larger than the limit, so this one still
  // takes a line. That line adds 59 + 1 + 2 = 62 bytes.
  MakeFile("s20261213-04.log", 100);
  WriteLog(1, 0, "SYSTEM", "c", 1);
  EXPECT_EQ(Read("s20261213-04.log").size(), 100u * 1024 + 62) << "100 KB is not above the limit of 100";
  EXPECT_FALSE(Exists("s20261213-05.log"));
  SetNow(2026, 12, 14, 0, 0, 1);
  WriteLog(1, 0, "SYSTEM", "c", 1);
  EXPECT_TRUE(Exists("s20261214-00.log")) << "a new day starts at 00";
  // Kind 10 has to pass the same day changes without a holding channel: number 00 on the 15th, 01
  // on the 16th because 00 is already full, and 00 again on the 17th although the day before ended
  // at 01.
  SetNow(2026, 12, 15, 0, 0, 1);
  WriteLog(1, 10, "SYSTEM", "e1", 1);
  SetNow(2026, 12, 16, 0, 0, 1);
  MakeFile("e20261216-00.log", 200);
  WriteLog(1, 10, "SYSTEM", "e2", 1);
  SetNow(2026, 12, 17, 0, 0, 1);
  WriteLog(1, 10, "SYSTEM", "e3", 1);
  EXPECT_TRUE(Exists("e20261216-01.log"));
  EXPECT_TRUE(Exists("e20261217-00.log")) << "the error file's numbers start at 00 each day too";
}

TEST_F(LogWriterTest, HundredAndFirstFileIsNumberedHundred) {
  Settings([](SettingsRecord& s) { s.SetI32(kLogSizeLimit, 1); });
  // Makes numbers 00 to 99, each 2 KB and so above the limit of 1 KB. The search has to go on to a
  // three-digit number instead of stopping or wrapping at 99.
  for (int n = 0; n < 100; ++n) MakeFile(LogRotationName("s20261213.log", n), 2);
  WriteLog(1, 0, "SYSTEM", "x", 1);
  EXPECT_TRUE(Exists("s20261213-100.log"));
  EXPECT_EQ(Files().size(), 101u);
}

TEST_F(LogWriterTest, NoSuffixWithoutALimit) {
  WriteLog(1, 0, "SYSTEM", "x", 1);
  EXPECT_EQ(Files(), std::vector<std::string>{"s20261213.log"});
}

TEST_F(LogWriterTest, HeldLinesStayUntilTheSizeIsReached) {
  // A line here is 27 + 31 + 1 + 2 (text) + 2 (CR LF) = 63 bytes.
  Settings([](SettingsRecord& s) { s.SetI32(so::kLogBufferSize, 3 * 63); });
  // The ids are not 0, since a line with id 0 would write the held text at once. Two lines make
  // 126 bytes; the third makes 189, equal to the size, and reaching it is enough to write.
  WriteLog(1, 0, "SYSTEM", "l1", 1);
  WriteLog(2, 0, "SYSTEM", "l2", 1);
  EXPECT_FALSE(Exists("s20261213.log")) << "two lines of the same day stay in memory";
  EXPECT_EQ(HeldLogBytes(0), 2u * 63);
  WriteLog(3, 0, "SYSTEM", "l3", 1);
  ASSERT_EQ(Lines(Read("s20261213.log")).size(), 3u) << "the third line reaches the size";
  EXPECT_EQ(HeldLogBytes(0), 0u);
  EXPECT_EQ(TextOf(Lines(Read("s20261213.log"))[2]), "l3");
}

TEST_F(LogWriterTest, HeldLinesGoToTheirOwnDayAtADayChange) {
  // Far more than these few lines need, so the size never causes a write and only the day change
  // and FlushLogs can.
  Settings([](SettingsRecord& s) { s.SetI32(so::kLogBufferSize, 4096); });
  SetNow(2026, 12, 13, 23, 59, 0);
  WriteLog(1, 1, "SYSTEM", "late", 1);
  WriteLog(1, 1, "SYSTEM", "later", 1);
  SetNow(2026, 12, 14, 0, 0, 30);
  // This line first sends the two held ones to the file of the 13th and is then held itself, as
  // the start of the text for the 14th.
  WriteLog(1, 1, "SYSTEM", "next day", 1);
  std::vector<std::string> day1 = Lines(Read("p20261213.log"));
  ASSERT_EQ(day1.size(), 2u);
  EXPECT_EQ(TextOf(day1[0]), "late");
  EXPECT_EQ(TextOf(day1[1]), "later");
  EXPECT_FALSE(Exists("p20261214.log")) << "the new day's line is held";
  SetNow(2026, 12, 15, 9, 0, 0);  // Done a day later still writes into the 14th
  FlushLogs();
  EXPECT_EQ(TextOf(Lines(Read("p20261214.log")).at(0)), "next day");
  EXPECT_FALSE(Exists("p20261215.log"));
}

TEST_F(LogWriterTest, LineOfTheSystemWritesHeldLines) {
  Settings([](SettingsRecord& s) { s.SetI32(so::kLogBufferSize, 4096); });
  WriteLog(5, 3, "192.0.2.1", "client", 1);
  // Id 0 causes the write; both lines together stay far below 4096 bytes. The held line comes
  // first, so the file keeps the order of logging.
  WriteLog(0, 3, "SYSTEM", "system", 1);
  std::vector<std::string> lines = Lines(Read("c20261213.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(TextOf(lines[0]), "client");
  EXPECT_EQ(TextOf(lines[1]), "system");
}

TEST_F(LogWriterTest, SwitchingHoldingOffWritesHeldLinesFirst) {
  Settings([](SettingsRecord& s) { s.SetI32(so::kLogBufferSize, 4096); });
  WriteLog(5, 0, "SYSTEM", "held", 1);
  // The held line is still in memory at this point. The next line must write it out before going
  // to the file itself, or the two would change places.
  Settings([](SettingsRecord& s) { s.SetI32(so::kLogBufferSize, 0); });
  WriteLog(5, 0, "SYSTEM", "direct", 1);
  std::vector<std::string> lines = Lines(Read("s20261213.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(TextOf(lines[0]), "held");
  EXPECT_EQ(TextOf(lines[1]), "direct");
}

TEST_F(LogWriterTest, FlushWritesEveryChannelAndLosesNothing) {
  // 1 << 20 is 1048576, below kLogBufferMax, so holding is really on. The five kinds have
  // different prefixes and therefore give five files.
  Settings([](SettingsRecord& s) { s.SetI32(so::kLogBufferSize, 1 << 20); });
  for (uint8_t kind : {0, 1, 2, 9, 12}) WriteLog(1, kind, "SYSTEM", "held", 1);
  EXPECT_TRUE(Files().empty());
  FlushLogs();
  EXPECT_EQ(Files().size(), 5u);
  for (uint8_t kind : {0, 1, 2, 9, 12}) EXPECT_EQ(HeldLogBytes(kind), 0u);
  // The first flush emptied the channels, so a second one has no text to write again.
  FlushLogs();  // nothing held: nothing written twice
  EXPECT_EQ(Lines(Read("s20261213.log")).size(), 1u);
}

TEST_F(LogWriterTest, ErrorKindIsNeverHeld) {
  Settings([](SettingsRecord& s) { s.SetI32(so::kLogBufferSize, 1 << 20); });
  // The id is 1 and the size is large, so neither a line of id 0 nor a full channel explains the
  // immediate write.
  WriteLog(1, 10, "SYSTEM", "at once", 1);
  EXPECT_EQ(Lines(Read("e20261213.log")).size(), 1u);
  EXPECT_EQ(HeldLogBytes(10), 0u);
}

TEST_F(LogWriterTest, HoldingSizeOutsideTheRangeHoldsNothing) {
  // A size above the maximum counts as no holding.
  Settings([](SettingsRecord& s) { s.SetI32(so::kLogBufferSize, kLogBufferMax + 1); });
  // One byte above the maximum switches holding off altogether instead of being lowered to the
  // maximum; a held line would leave no file here.
  WriteLog(1, 0, "SYSTEM", "x", 1);
  EXPECT_TRUE(Exists("s20261213.log"));
  Settings([](SettingsRecord& s) { s.SetI32(so::kLogBufferSize, -5); });
  WriteLog(1, 0, "SYSTEM", "y", 1);
  EXPECT_EQ(Lines(Read("s20261213.log")).size(), 2u);
}

TEST_F(LogWriterTest, UnwritableFolderLosesTheLineQuietly) {
  // A plain file takes the name of the log folder (the last "/" is cut off), so the folder cannot
  // be made and no log file can be opened.
  base::WriteFileForTest(Logs().substr(0, Logs().size() - 1), "a file where the folder should be");
  Settings([](SettingsRecord& s) { s.SetI32(so::kLogBufferSize, 4096); });
  WriteLog(1, 0, "SYSTEM", "held", 1);
  FlushLogs();
  EXPECT_EQ(HeldLogBytes(0), 0u) << "held text is dropped when its file cannot be opened";
  // Goes the direct way after the held one was tried. There is nothing to check afterwards: the
  // call only has to return without throwing.
  WriteLog(0, 10, "SYSTEM", "lost", 1);
}

TEST_F(LogWriterTest, Win32ErrorLine) {
  // The host name is asked for at run time and not written out, so the expected texts follow
  // whatever the component table returns.
  const std::string host = net::GetComponentServiceName(net::kComponentHost, 1);
  // The bool decides how the argument is shown: false puts it in quotes, true leaves it bare. The
  // number and the text after it are the Linux ones for the errno value.
  EXPECT_EQ(Win32ErrorText("LoadLibrary", "/opt/db.so", false, ENOENT),
            host + " function LoadLibrary('/opt/db.so') error 2 : No such file or directory");
  EXPECT_EQ(Win32ErrorText("GetProcAddress", "DBDoLog", true, ENOSYS),
            host + " function GetProcAddress(DBDoLog) error 38 : Function not implemented");
  EXPECT_EQ(Win32ErrorText("f", std::string(400, 'a'), true, 1).size(), 255u);

  // Passing 0 as the error code makes LogWin32Error take errno, so errno must be set directly
  // before the call. The line goes to kind 10 with id 0.
  errno = EACCES;
  LogWin32Error("open", "x", false, 0);
  std::vector<std::string> lines = Lines(Read("e20261213.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "SYSTEM          [00000000] Sun, 13 Dec 2026 08:30:00 +0100 " + host +
                          " function open('x') error 13 : Permission denied");
}

TEST_F(LogWriterTest, DebuggerCopyOnStandardError) {
  Settings([](SettingsRecord& s) { s.SetBool(kLogToDebugger, true); });
  ::testing::internal::CaptureStderr();
  WriteLog(1, 0, "SYSTEM", "to both", 1);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The copy is the same line as in the file but ends with LF alone. It is made in addition to the
  // file line, as the next check shows.
  EXPECT_EQ(err, "SYSTEM          [00000001] Sun, 13 Dec 2026 08:30:00 +0100 to both\n");
  EXPECT_EQ(Lines(Read("s20261213.log")).size(), 1u);
}

TEST_F(LogWriterTest, SessionTableEntryForSystemLinesOfTheFirstKinds) {
  Settings([](SettingsRecord& s) { s.SetBool(kSessionTable, true); });
  // Counts by text because the session table belongs to the whole process and SetUp does not clear
  // it; each text is used only once in this file for that reason.
  auto count = [](const std::string& info) {
    int n = 0;
    for (const net::SessionRecord& r : net::SessionSnapshot()) {
      if (r.info == info && r.system == net::kSessionLogEntry) ++n;
    }
    return n;
  };
  WriteLog(0, 2, "SYSTEM", "lwt-session-a", 1);
  WriteLog(7, 2, "SYSTEM", "lwt-session-b", 1);  // not a system line
  WriteLog(0, 3, "SYSTEM", "lwt-session-c", 1);  // kind above 2
  // Turns off the files of kind 2. The entry for "d" must appear all the same, so the session
  // table is served before the mode is asked.
  Settings([](SettingsRecord& s) { s.SetByte(21390, 0); });
  WriteLog(0, 2, "SYSTEM", "lwt-session-d", 1);  // shown even when the kind writes no file
  EXPECT_EQ(count("lwt-session-a"), 1);
  EXPECT_EQ(count("lwt-session-b"), 0);
  EXPECT_EQ(count("lwt-session-c"), 0);
  EXPECT_EQ(count("lwt-session-d"), 1);
}

TEST_F(LogWriterTest, SinkTakesLinesInPlaceOfTheWriter) {
  std::vector<LogLine> got;
  // The sink keeps a reference to `got`, so it must be removed before this test returns, or later
  // lines would be added to a dead vector.
  LogSink previous = SetLogSink([&got](const LogLine& l) { got.push_back(l); });
  EXPECT_FALSE(previous) << "the writer was in force";
  WriteLog(9, 4, "SYSTEM", "to the sink", 2);
  // WriteLog drops a line without a source before any sink sees it, so `got` ends up with one
  // entry.
  WriteLog(9, 4, "", "no source", 2);
  (void)SetLogSink(nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "to the sink");
  EXPECT_EQ(got[0].kind, 4);
  EXPECT_TRUE(Files().empty());
  // A null sink puts the writer back in force, so the same kind reaches its file again.
  WriteLog(9, 4, "SYSTEM", "to the file", 2);
  EXPECT_EQ(Files(), std::vector<std::string>{"antivirus/20261213.log"});
}

// The stand-in db.so answers DBDoLog with what FakeDbSetLogResult set.
class LogDatabaseTest : public LogWriterTest {
 protected:
  // Runs after the base SetUp, because that one resets the settings and would undo the database
  // values set here.
  void SetUp() override {
    LogWriterTest::SetUp();
    fs::copy_file(FAKE_DB_PATH, dir_.path() + "/db.so");
    ASSERT_TRUE(LoadDBLibrary(dir_.path()));
    // RTLD_NOLOAD returns the copy that LoadDBLibrary has already loaded and never loads a second
    // one, so the helpers called here act on the same state as the writer. It also adds a
    // reference, which TearDown gives back.
    handle_ = dlopen((dir_.path() + "/db.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle_, nullptr);
    // The library's record of calls may still hold entries from an earlier test.
    Call<void (*)()>("FakeDbClearLog")();
    SetNode("n1");
    Settings([](SettingsRecord& s) {
      s.SetBool(so::kDatabaseLogging, true);
      s.SetByte(so::kDatabaseAllowed, 1);
      s.SetText(kLogDatabase, 125, "logdb");
      // A recognisable text that must not turn up in a log file; a test below searches for it.
      s.SetText(so::kDatabaseConnection, 255, "secret-connection");
    });
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and then the handle may still be null.
    // The answer is set back before dlclose, since that call needs the handle.
    if (handle_ != nullptr) {
      SetResult(0);
      dlclose(handle_);
    }
    UnloadDBLibrary();
    LogWriterTest::TearDown();
  }
  template <typename Fn>
  Fn Call(const char* name) {
    return reinterpret_cast<Fn>(dlsym(handle_, name));
  }
  void SetResult(uint8_t r) { Call<void (*)(uint8_t)>("FakeDbSetLogResult")(r); }
  std::string DbLog() {
    char buf[8192];
    int32_t n = Call<int32_t (*)(char*, int32_t)>("FakeDbLog")(buf, sizeof buf);
    // The returned count may exceed the buffer, so it is limited to the buffer's size before the
    // bytes are copied.
    return std::string(buf, static_cast<size_t>(std::min<int32_t>(n, sizeof buf)));
  }

  void* handle_ = nullptr;
};

TEST_F(LogDatabaseTest, TrueAnswerReplacesTheFileLine) {
  SetResult(1);
  WriteLog(0x2a, 1, "192.0.2.9", "into the database\nnot this", 2);
  // The database gets the parts and not the finished line: the source without padding, the id as
  // eight digits, and the text already cut at its line break.
  EXPECT_EQ(DbLog(), "DBDoLog(logdb|1|2|n1|192.0.2.9|0000002A|Sun, 13 Dec 2026 08:30:00 +0100|into the database);");
  EXPECT_TRUE(Files().empty());
}

TEST_F(LogDatabaseTest, FalseAnswerWritesTheFileLineToo) {
  SetResult(0);
  WriteLog(0x2a, 1, "192.0.2.9", "both", 2);
  EXPECT_NE(DbLog().find("|both);"), std::string::npos);
  EXPECT_EQ(Lines(Read("pn120261213.log")).size(), 1u);
  EXPECT_EQ(Read("pn120261213.log").find("secret-connection"), std::string::npos);
}

TEST_F(LogDatabaseTest, OnlyWithBothSettings) {
  SetResult(1);
  // The value must be 1; 2 does not count as allowed. The second half then allows it but turns
  // logging off, so each setting is tested alone.
  Settings([](SettingsRecord& s) { s.SetByte(so::kDatabaseAllowed, 2); });
  WriteLog(1, 0, "SYSTEM", "a", 1);
  Settings([](SettingsRecord& s) {
    s.SetByte(so::kDatabaseAllowed, 1);
    s.SetBool(so::kDatabaseLogging, false);
  });
  WriteLog(1, 0, "SYSTEM", "b", 1);
  EXPECT_EQ(DbLog(), "");
  // The library would answer true, which replaces the file line. Two lines in the file therefore
  // show that it was not asked either time.
  EXPECT_EQ(Lines(Read("sn120261213.log")).size(), 2u);
}

// Many threads at once: every line arrives whole and exactly once, with
// holding off and on, with the store's locks on and off.
class LogWriterThreadsTest : public LogWriterTest, public ::testing::WithParamInterface<std::tuple<int32_t, bool>> {};

TEST_P(LogWriterThreadsTest, NoLineLostNoneInterleaved) {
  const auto [hold, locks_on] = GetParam();
  // `hold` is captured under its own name because C++17 does not let a lambda capture a structured
  // binding directly.
  Settings([hold = hold](SettingsRecord& s) {
    s.SetI32(so::kLogBufferSize, hold);
    s.SetI32(kLogSizeLimit, 64);  // rotation under contention as well
  });
  CreateLocks(locks_on);
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Ids start at 1, since id 0 would empty the channel with each line. The 0 to 49 dots vary
        // the line length; all 3200 lines come to about 285 KB, so the limit of 64 KB is passed
        // several times.
        WriteLog(static_cast<uint32_t>(t + 1), 0, "192.0.2." + std::to_string(t),
                 "t" + std::to_string(t) + "-" + std::to_string(i) + std::string(i % 50, '.'), 1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  CreateLocks(true);
  // With holding on, the last lines are still in memory after the threads end and would be counted
  // as lost without this.
  FlushLogs();

  // A multiset keeps duplicates, so a line written twice is noticed as well as a missing one.
  std::multiset<std::string> seen;
  size_t bad = 0;
  for (const std::string& file : Files()) {
    for (const std::string& line : Lines(Read(file))) {
      std::string text = TextOf(line);
      // Two lines run into each other would give a wrong start or a length above 255. Only the
      // first three are reported in full, while `bad` counts all of them.
      if (text.empty() || text[0] != 't' || line.size() > kLogLineMax) {
        if (++bad <= 3) ADD_FAILURE() << "malformed line: " << line;
        continue;
      }
      // Cuts off the dots, leaving a key such as "t3-17" that is unique per thread and line. A
      // text without dots is kept whole.
      seen.insert(text.substr(0, text.find('.')));
    }
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
      if (seen.count(key) != 1) {
        ADD_FAILURE() << key << " seen " << seen.count(key) << " times, want 1";
        // One missing or doubled line is enough to fail; stopping here avoids up to 3200 messages.
        return;
      }
    }
  }
}

// At about 91 bytes a line, a size of 2000 writes roughly every 22 lines, while 0 writes each line
// by itself. Both are run with the store's locks on and off.
INSTANTIATE_TEST_SUITE_P(HoldingAndLocks, LogWriterThreadsTest,
                         ::testing::Values(std::tuple<int32_t, bool>{0, true}, std::tuple<int32_t, bool>{2000, true},
                                           std::tuple<int32_t, bool>{0, false},
                                           std::tuple<int32_t, bool>{2000, false}));

}  // namespace
}  // namespace store
