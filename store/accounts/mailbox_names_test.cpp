/*
 * Checks how mailbox folders, unique file names, slash dates, host names, flag expressions, DNS
 * probes and update notices behave, mostly as tables of inputs with the wanted result. The fixture
 * gives each of its tests a temporary folder and a fresh configuration, and tests write settings
 * there before they call the functions, since those read the process-wide configuration rather
 * than take parameters. Time comes from a manual clock where a result depends on it. Name clashes
 * are provoked with forked processes, duplicate notices with threads, and network and component
 * traffic ends at a silent loopback socket and a recording channel.
 */
#include "store/accounts/mailbox_names.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/date_time.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "net/component_control.h"
#include "platform/registry.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "store/log/log.h"

namespace store {
namespace {

// These three are positions in the settings record, passed straight to SetBool and SetByte. They
// must match the places the tested functions read: with a wrong one the write lands elsewhere and
// the tables below run on unchanged settings.
constexpr uint32_t kUseHostNames = 1474;
constexpr uint32_t kPrefixFolders = 22140;
constexpr uint32_t kPrefixLength = 22141;

// The configuration is one object for the whole process, so it is rebuilt for each test and reset
// afterwards; otherwise a prefix or node text set by one test would change the paths another one
// expects.
class MailboxNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to build paths
    // from an empty folder name.
    ASSERT_FALSE(dir_.path().empty());
    FreshConfigForTest(dir_.path());
    // The wanted mailbox paths below are spelled with a backslash, so the delimiter is fixed here
    // instead of being left to the configuration's default.
    TheConfig().WriteSettings([](SettingsRecord& s) { s.SetByte(settings_offset::kPathDelimiter, '\\'); });
  }
  void TearDown() override { TheConfig().Reset(); }

  // Both values are written on each call, so a table case does not inherit the switch or the
  // length of the case before it.
  static void SetPrefix(bool on, uint8_t n) {
    TheConfig().WriteSettings([&](SettingsRecord& s) {
      s.SetBool(kPrefixFolders, on);
      s.SetByte(kPrefixLength, n);
    });
  }

  // As a member it outlives TearDown, so the configuration is reset before the temporary folder
  // object is destroyed.
  base::TempDirForTest dir_;
};

// The second case holds the removed characters between letters: quote, star, colon, slash, angle
// brackets, question mark and bar go, and the letters close up. A backslash passes through, so
// keeping a name within one folder is not this function's work; DefaultMailboxPath refuses such
// names itself.
TEST_F(MailboxNamesTest, SanitizeRemovesOnlyForbiddenCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a\"b*c/d:e<f>g?h|i", "abcdefghi"},
      {std::string("tab\tctl\x01", 8), std::string("tab\tctl\x01", 8)},  // below 32 stays
      {"back\\slash", "back\\slash"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // above 126 stays
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string got = SanitizeMailboxName(c.in);
    EXPECT_EQ(got, c.want) << "in " << base::ShowForTest(c.in) << ": got " << got << ", want " << c.want;
  }
}

// With the prefix on and length 2, the alias list "john;x" is cut to its first item "john", whose
// first two letters name a folder in between: "example.com\jo\john\". Names that could lead out of
// the domain's folder, or that are empty, are refused with an error and not repaired, whereas
// characters the sanitizer removes simply vanish.
TEST_F(MailboxNamesTest, DefaultMailboxPathTable) {
  struct Case {
    bool prefix;
    // Length of the prefix folder's name. A length of 1 on an alias that starts with a two-byte
    // character still gives the whole character, and a length past the alias's end gives the whole
    // alias.
    uint8_t n;
    std::string domain, alias;
    bool ok;
    std::string want;
    const char* why;
  } cases[] = {
      {false, 0, "example.com", "john;j.doe", true, "example.com\\john\\", "first alias item only"},
      {true, 2, "example.com", "john;x", true, "example.com\\jo\\john\\", "two-letter prefix folder"},
      {true, 0, "example.com", "john", true, "example.com\\john\\", "length 0 means no prefix"},
      {false, 2, "example.com", "john", true, "example.com\\john\\", "prefix switched off"},
      {true, 9, "example.com", "ann", true, "example.com\\ann\\ann\\", "prefix longer than alias"},
      {true, 1, "example.com", "\xC3\xA9mile", true, "example.com\\\xC3\xA9\\\xC3\xA9mile\\",
       "prefix never splits a UTF-8 character"},
      {false, 0, "example.com", "jo:h?n", true, "example.com\\john\\", "':' and '?' are removed"},
      {false, 0, "example.com", "a\\b", false, "", "'\\' would name a folder inside a's: refused"},
      {true, 2, "example.com", "j\\ohn", false, "", "the same with a prefix folder"},
      {false, 0, "example.com", "..", false, "", "alias '..' refused"},
      {false, 0, "example.com", "..\\..\\etc", false, "", "climbing alias refused"},
      {true, 2, "example.com", "..x", false, "", "prefix '..' refused"},
      {false, 0, "..", "john", false, "", "domain '..' refused"},
      {false, 0, "", "john", false, "", "empty domain gives an absolute path"},
      {false, 0, "example.com", "", false, "", "empty alias"},
      {false, 0, "example.com", ";john", false, "", "empty first item"},
      {false, 0, "example.com", "/etc", true, "example.com\\etc\\", "'/' is removed, not a separator"},
      {false, 0, "c:", "john", true, "c\\john\\", "a drive colon is removed"},
      {false, 0, "example.com", std::string("jo\0hn", 5), false, "", "NUL byte refused"},
  };
  for (const Case& c : cases) {
    SetPrefix(c.prefix, c.n);
    auto got = DefaultMailboxPath(c.domain, c.alias);
    // Fatal on purpose: the lines below read the value or the error according to c.ok, which is
    // meaningful only when the outcome is the wanted one.
    ASSERT_EQ(got.ok(), c.ok) << c.why << ": domain " << base::ShowForTest(c.domain) << " alias "
                              << base::ShowForTest(c.alias);
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.why << ": got " << *got << ", want " << c.want;
    } else {
      EXPECT_EQ(got.error().code, base::ErrorCode::kUnsafePath) << c.why;
    }
  }
}

// The uncut path would have 12 bytes for "example.com\", 300 for the alias and 1 for the closing
// separator, 313 in all. The cut takes the tail, so a path of full length has lost its trailing
// separator.
TEST_F(MailboxNamesTest, DefaultMailboxPathCutTo255) {
  SetPrefix(false, 0);
  std::string alias(300, 'a');
  auto got = DefaultMailboxPath("example.com", alias);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 255u);
  // A cut inside a two-byte character drops the whole character.
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\xC3\xA9";
  auto cut = DefaultMailboxPath("abc", wide);  // "abc\" + 250 bytes; the next character would straddle 255
  ASSERT_TRUE(cut.ok());
  // 4 + 250 = 254 bytes hold 125 whole characters; a 126th would end at byte 256. The result is
  // therefore one short of the limit, and its last two bytes are a complete character.
  EXPECT_EQ(cut->size(), 255u - 1);
  EXPECT_EQ(cut->substr(cut->size() - 2), "\xC3\xA9");
}

// Stored paths use backslashes and may end in one, while the result is a native path without a
// trailing separator. Absolute forms, drive paths and ".." parts are refused in the mailbox folder
// and in the item alike, since either could lead out of the root.
TEST_F(MailboxNamesTest, MailboxFolderRefusesEscapes) {
  const std::string root = dir_.path() + "/mail";
  struct Case {
    std::string box, item;
    bool ok;
    std::string want;
    const char* why;
  } cases[] = {
      {"example.com\\john\\", "", true, root + "/example.com/john", "record field, trailing separator"},
      {"example.com/john", "", true, root + "/example.com/john", "native separators"},
      {"/etc", "", false, "", "absolute mailbox folder"},
      {"\\etc\\", "", false, "", "absolute stored form"},
      {"c:\\mail\\john", "", false, "", "drive path"},
      {"example.com\\..\\..\\x", "", false, "", "'..' inside"},
      {"", "", false, "", "empty"},
      {"example.com\\john\\", "Sent\\2024", true, root + "/example.com/john/Sent/2024", "sub-folder item"},
      {"example.com\\john\\", "Sent\\..\\..\\..\\x", false, "", "item climbing out"},
      {"example.com\\john\\", "/etc/passwd", false, "", "absolute item"},
      {"example.com\\john\\", "..", false, "", "item '..'"},
  };
  for (const Case& c : cases) {
    // Cases without an item go to MailboxFolder. The one marked "empty" goes to MailboxItemPath
    // instead, with both parts empty, so that function's handling of an empty mailbox folder is
    // covered too.
    auto got = c.item.empty() && c.why != std::string("empty") ? MailboxFolder(root, c.box)
                                                               : MailboxItemPath(root, c.box, c.item);
    ASSERT_EQ(got.ok(), c.ok) << c.why << ": " << c.box << " + " << c.item;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.why << ": got " << *got << ", want " << c.want;
      // Asks the path helper independently of the expected string, so a mistake in the table's own
      // wanted path would show here as well.
      EXPECT_TRUE(base::IsStrictlyInside(root, *got)) << c.why;
    } else {
      EXPECT_EQ(got.error().code, base::ErrorCode::kUnsafePath) << c.why;
    }
  }
}

// A name is the folder, the node text, a 14-digit local time and four hex digits, then the
// extension. The clock stands still, so between the two names only the four digits can differ.
TEST_F(MailboxNamesTest, UniqueFileNameFormat) {
  base::ScopedTz tz("UTC0");
  base::ManualClock clock;
  base::ScopedClock use(clock);
  clock.SetWallUnix(1075591800);  // 2004-01-31 23:30:00 UTC
  TheConfig().UpdateFolders([](Folders& f) { f.node_text_trimmed = "N7"; });
  // The test does not create queue or sub itself; the existence checks at the end need both
  // folders and files to be there once the names are returned.
  const std::string folder = base::StoredPath(dir_.path()) + "\\queue\\sub\\";
  auto a = UniqueFileName(folder, ".tmp");
  auto b = UniqueFileName(folder, ".tmp");
  ASSERT_TRUE(a.ok()) << a.error().message;
  ASSERT_TRUE(b.ok()) << b.error().message;
  const std::string prefix = folder + "N7" + "20040131233000";
  ASSERT_EQ(a->substr(0, prefix.size()), prefix) << "got " << *a;
  // The first 4 is the counter in hex digits, the second the length of ".tmp". The size is fixed
  // before the pieces are cut out by position below.
  ASSERT_EQ(a->size(), prefix.size() + 4 + 4);
  EXPECT_EQ(a->substr(a->size() - 4), ".tmp");
  std::string ha = a->substr(prefix.size(), 4), hb = b->substr(prefix.size(), 4);
  EXPECT_NE(ha, hb) << "two names in one second differ in the counter";
  for (char ch : ha + hb) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << ha << hb;
  // The name comes back in stored form with backslashes, so it is turned into a native path before
  // the file system is asked.
  EXPECT_TRUE(base::ExistsForTest(base::NativePath(*a)));
  EXPECT_TRUE(base::ExistsForTest(base::NativePath(*b)));
}

// Two kinds of refusal are told apart: text that would change the folder gives kUnsafePath, and a
// missing folder or an overlong name gives kInvalidArgument.
TEST_F(MailboxNamesTest, UniqueFileNameRefusals) {
  TheConfig().UpdateFolders([](Folders& f) { f.node_text_trimmed = "../x"; });
  auto bad_node = UniqueFileName(dir_.path() + "/", ".tmp");
  ASSERT_FALSE(bad_node.ok());
  EXPECT_EQ(bad_node.error().code, base::ErrorCode::kUnsafePath);
  // The bad node text has to go first: it would give the same kUnsafePath, and the extension check
  // would then prove nothing.
  TheConfig().UpdateFolders([](Folders& f) { f.node_text_trimmed = ""; });
  auto bad_ext = UniqueFileName(dir_.path() + "/", "/../../evil");
  ASSERT_FALSE(bad_ext.ok());
  EXPECT_EQ(bad_ext.error().code, base::ErrorCode::kUnsafePath);
  // With an empty node text the file name would be 14 + 4 + 251 = 269 bytes, more than the 255 a
  // Linux file name may have.
  auto too_long = UniqueFileName(dir_.path() + "/", "." + std::string(250, 'x'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().code, base::ErrorCode::kInvalidArgument);
  auto no_folder = UniqueFileName("", ".tmp");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().code, base::ErrorCode::kInvalidArgument);
}

// Two processes, one stopped clock: 100 000 names in "one second" exceed the
// 65536 counter values, and each process starts its counter where the other
// does. Every name must be new and its file must exist.
// Processes that start together (forked from one parent, or started in
// the same second) do not walk the same counter values: each begins at a
// place of its own, so they rarely try a name another one took, which
// costs a failed creation each time (and, for a mailbox store, time under
// the mailbox's lock).
TEST_F(MailboxNamesTest, ProcessesStartingTogetherRarelyTryTheSameName) {
  // The clock never advances, so all children build names from the same second and only their
  // counters keep them apart.
  base::ManualClock clock;
  base::ScopedClock use(clock);
  const std::string folder = dir_.path() + "/work/";
  ASSERT_TRUE(UniqueFileName(folder, ".q").ok()) << "the parent's counter has moved before the forks";
  constexpr int kProcesses = 8, kNames = 50;
  // The pipe is a starting gate. A read on it returns 0 once no process holds the write end, so
  // each child closes its own copy first and then blocks until the parent closes the last one.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int k = 0; k < kProcesses; ++k) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 0) _exit(2);  // all start when the parent closes the pipe
      int tries = 0;
      for (int i = 0; i < kNames; ++i) {
        // The callback makes the file itself and reports 1 for made, 0 for a name already taken
        // and -1 for any other failure. O_EXCL makes the check and the creation one step, so two
        // children cannot both get the same name.
        auto n = UniqueFileNameFor(folder, ".q", [&](const std::string& name) {
          ++tries;
          const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          if (fd < 0) return errno == EEXIST ? 0 : -1;
          ::close(fd);
          return 1;
        });
        if (!n.ok()) _exit(3);
      }
      // An exit status carries 8 bits, so 256 vain tries would read as 0; the cap keeps a large
      // count large. _exit also leaves out the destructors, among them the fixture's, whose
      // temporary folder the parent still uses.
      _exit(tries - kNames > 100 ? 100 : tries - kNames);  // the names tried in vain
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  int in_vain = 0;
  for (const pid_t pid : children) {
    int status = 0;
    // Each child is waited for by its own pid, so a count cannot be missed or taken twice.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    in_vain += WEXITSTATUS(status);
  }
  // Allows one failed try per process on average: 8 among 400 names.
  EXPECT_LE(in_vain, kProcesses) << "got " << in_vain << " names tried in vain by " << kProcesses
                                 << " processes of " << kNames << " names each, want next to none";
}

// The child's memory is its own, so each process writes its names to a list file, and the parent
// compares both lists once the child has ended.
TEST_F(MailboxNamesTest, UniqueFileNameNeverCollidesAcrossProcesses) {
  base::ManualClock clock;
  base::ScopedClock use(clock);
  const std::string folder = dir_.path() + "/work/";
  const std::string list_child = dir_.path() + "/child.txt";
  constexpr int kPerProcess = 50000;

  auto make = [&](FILE* out) {
    for (int i = 0; i < kPerProcess; ++i) {
      auto n = UniqueFileName(folder, ".q");
      if (!n.ok()) return false;
      std::fprintf(out, "%s\n", n->c_str());
    }
    return true;
  };
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Each side opens its list after the fork, so neither process holds a copy of the other's
    // unwritten stdio buffer.
    FILE* out = std::fopen(list_child.c_str(), "w");
    bool ok = out != nullptr && make(out);
    // _exit does not flush stdio buffers; without this close the end of the child's list would be
    // lost and the total would come out short.
    if (out != nullptr) std::fclose(out);
    _exit(ok ? 0 : 1);
  }
  const std::string list_parent = dir_.path() + "/parent.txt";
  FILE* out = std::fopen(list_parent.c_str(), "w");
  ASSERT_NE(out, nullptr);
  bool parent_ok = make(out);
  std::fclose(out);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed";
  ASSERT_TRUE(parent_ok);

  std::set<std::string> names;
  size_t total = 0;
  for (const std::string& list : {list_parent, list_child}) {
    for (const std::string& line : base::SplitTextLines(base::ReadFileForTest(list))) {
      if (line.empty()) continue;
      ++total;
      // The insert reports a name already in the set, which catches repeats within one process as
      // well as between the two.
      EXPECT_TRUE(names.insert(line).second) << "name handed out twice: " << line;
    }
  }
  EXPECT_EQ(total, 2u * kPerProcess);
  EXPECT_EQ(names.size(), 2u * kPerProcess);
  // Each name is exactly one file of the folder, and nothing else is there.
  size_t files = 0;
  DIR* d = opendir(folder.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    ++files;
    // The folder ends in a slash, so adding the entry's name gives exactly the text UniqueFileName
    // returned. Together with the equal counts below, this makes files and names match one to one.
    EXPECT_EQ(names.count(folder + n), 1u) << "stray file " << n;
  }
  closedir(d);
  EXPECT_EQ(files, names.size());
}

// Parsing answers bad text with 0 and not with an error, so a caller cannot tell it from day 0
// itself, which formats as 1899/12/30.
TEST_F(MailboxNamesTest, SlashDates) {
  struct Case {
    std::string text;
    int y, m, d;  // y == 0: invalid, want 0
    const char* why;
  } cases[] = {
      {"2004/02/01", 2004, 2, 1, nullptr},
      {" 2004 / 2 / 1 ", 2004, 2, 1, "parts are trimmed"},
      {"2004/2/30", 0, 0, 0, "no 30 February"},
      {"2004/13/1", 0, 0, 0, "month 13"},
      {"2004/2", 0, 0, 0, "day missing"},
      {"", 0, 0, 0, "empty"},
      {"x/y/z", 0, 0, 0, "not numbers"},
      {"2000/2/29", 2000, 2, 29, "leap day"},
  };
  for (const Case& c : cases) {
    base::DateTime got = ParseSlashDate(c.text);
    base::DateTime want = c.y == 0 ? 0 : *base::EncodeDate(c.y, c.m, c.d);
    EXPECT_EQ(got, want) << (c.why ? c.why : "") << ": " << c.text << ": got " << got << ", want " << want;
  }
  // Day 0 gives an empty text or 1899/12/30 depending on the flag. A time of day (0.75 is 18:00)
  // is dropped, month and day are padded to two digits but the year is not, and a value out of
  // range or not a number gives an empty text even with the flag off.
  struct Fmt {
    bool zero_as_empty;
    base::DateTime date;
    std::string want;
  } fmts[] = {
      {false, *base::EncodeDate(2004, 2, 1), "2004/02/01"},
      {true, *base::EncodeDate(2004, 2, 1) + 0.75, "2004/02/01"},
      {true, 0, ""},
      {false, 0, "1899/12/30"},
      {false, *base::EncodeDate(987, 5, 6), "987/05/06"},
      {false, base::kMaxDayNumber + 10, ""},
      {false, std::nan(""), ""},
  };
  for (const Fmt& f : fmts) {
    std::string got = FormatSlashDate(f.zero_as_empty, f.date);
    EXPECT_EQ(got, f.want) << "date " << f.date << ": got " << got << ", want " << f.want;
  }
  EXPECT_EQ(FormatSlashDate(false, ParseSlashDate("2026/12/14")), "2026/12/14");
}

TEST_F(MailboxNamesTest, SlashDateOfNowFollowsLocalZone) {
  base::ManualClock clock;
  base::ScopedClock use(clock);
  clock.SetWallUnix(1075591800);  // 2004-01-31 23:30:00 UTC
  {
    base::ScopedTz tz("UTC0");
    EXPECT_EQ(FormatSlashDate(true, base::LocalNow()), "2004/01/31");
  }
  {
    // POSIX zone texts count westward, so "CET-1" is one hour ahead of UTC: the same instant is
    // 00:30 on 1 February, a new day and a new month.
    base::ScopedTz tz("CET-1");
    EXPECT_EQ(FormatSlashDate(true, base::LocalNow()), "2004/02/01");
    TheConfig().UpdateFolders([](Folders& f) { f.node_text_trimmed = ""; });
    auto n = UniqueFileName(dir_.path() + "/", ".x");
    ASSERT_TRUE(n.ok());
    // The slash before the time stamp shows that an empty node text adds nothing to the name, and
    // 003000 that file names use local time as the dates do.
    EXPECT_NE(n->find("/20040201003000"), std::string::npos) << "got " << *n;
  }
}

// The first item of the list is used, trimmed. When it is blank the answer is "localhost"; the
// second item is not tried in its place.
TEST_F(MailboxNamesTest, DefaultHostName) {
  struct Case {
    bool on;
    std::string names, want;
  } cases[] = {
      {true, " mail.example.com ;mx2.example.com", "mail.example.com"},
      {false, "mail.example.com", "localhost"},
      {true, "", "localhost"},
      {true, "  ;mx2.example.com", "localhost"},
  };
  for (const Case& c : cases) {
    TheConfig().WriteSettings([&](SettingsRecord& s) {
      s.SetBool(kUseHostNames, c.on);
      s.SetText(settings_offset::kHostNames, 127, c.names);
    });
    std::string got = DefaultHostName();
    EXPECT_EQ(got, c.want) << c.names << ": got " << got << ", want " << c.want;
  }
}

// The argument makes no difference here: an empty and an arbitrary text give the same answer.
TEST(MailboxNamesHelpers, LookupPairTable) {
  EXPECT_EQ(LookupPairTable(""), "Brakmont 8.3.5");
  EXPECT_EQ(LookupPairTable("anything"), "Brakmont 8.3.5");
}

// The second argument picks "&" or "|" and the fourth says whether that operator is written at
// all; the third and fifth count the opening and closing brackets. A huge count is cut to 1024
// brackets, which with the digit makes 1025 bytes.
TEST(MailboxNamesHelpers, FlagTerms) {
  EXPECT_EQ(BuildFlagTerm('1', true, 0, false, 0), "1");
  EXPECT_EQ(BuildFlagTerm('1', true, 2, true, 1), "&((1)");
  EXPECT_EQ(BuildFlagTerm('0', false, 0, true, 3), "|0)))");
  EXPECT_EQ(BuildFlagTerm('0', false, 1u << 30, false, 0).size(), 1025u) << "runs are capped";
}

// The answer is '0' or '1', or a NUL character when the text cannot be evaluated. Nesting is
// bounded: 200 levels still evaluate and 300 are refused. A closing bracket without a partner ends
// the evaluation, and what follows it does not count.
TEST(MailboxNamesHelpers, FlagExpressions) {
  struct Case {
    std::string text;
    char want;
    const char* why;
  } cases[] = {
      {"", '\0', "empty"},
      {"1", '1', nullptr},
      {"1&0", '0', "AND"},
      {"1|0", '1', "OR"},
      {"1&(0|1)", '1', "group"},
      {"0|1&0", '0', "left to right, no precedence"},
      {"(1)", '1', nullptr},
      {"((0|1))&1", '1', "nested group"},
      {"1)&0", '1', "outer ')' ends the evaluation"},
      {"1&", '\0', "operator without operand"},
      {"1&(0|1", '\0', "unclosed group"},
      {"1&&0", '\0', "operator as operand"},
      {std::string(300, '(') + "1" + std::string(300, ')'), '\0', "too deep"},
      {std::string(200, '(') + "1" + std::string(200, ')'), '1', "deep but allowed"},
  };
  for (const Case& c : cases) {
    // Printed as a number below, because a NUL result would be invisible in the failure message.
    char got = EvaluateFlagExpression(c.text);
    EXPECT_EQ(got, c.want) << (c.why ? c.why : "") << ": " << c.text.substr(0, 40) << ": got " << int(got)
                           << ", want " << int(c.want);
  }
  // Pieces built by BuildFlagTerm evaluate as the filters expect.
  std::string expr = BuildFlagTerm('1', true, 0, false, 0) + BuildFlagTerm('0', true, 1, true, 0) +
                     BuildFlagTerm('1', false, 0, true, 1);
  // The three pieces are "1", "&(0" and "|1)". The group gives 1, and 1&1 gives 1.
  EXPECT_EQ(expr, "1&(0|1)");
  EXPECT_EQ(EvaluateFlagExpression(expr), '1');
}

// --- the DNS-server test -------------------------------------------------------

TEST_F(MailboxNamesTest, DNSProbeHostComesFromTheRegistry) {
  const std::string file = dir_.path() + "/registry.ini";
  // Points the registry at a file in the temporary folder, so the machine's own settings neither
  // affect the test nor get changed by it. The file does not exist yet, which the first check
  // relies on.
  base::ScopedEnv registry("MAILSUITE_REGISTRY", file.c_str());
  EXPECT_EQ(DNSProbeHostName(), "gmail.com") << "no registry file";
  const char* key = "\\Software\\Quillmore\\Brakmont MailServer";
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"probe.example", "probe.example"},
      {"", "gmail.com"},
  };
  // The empty value comes after a real one, so it also shows that an emptied setting returns to
  // the default and the earlier host is not kept.
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::RegistryWriteString(key, "DNSProbeHost", c.value).ok());
    EXPECT_EQ(DNSProbeHostName(), c.want) << "value '" << c.value << "'";
  }
}

// A loopback UDP socket that takes queries and never answers.
class SilentDnsServer {
 public:
  // The address asks for port 0, so the kernel picks a free one and getsockname reads it back;
  // parallel test runs do not fight over a fixed port. If any step fails the port stays 0, which
  // the test checks before use.
  SilentDnsServer() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port_ = ntohs(sa.sin_port);
    }
  }
  ~SilentDnsServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Whether a datagram arrived (read without waiting).
  bool Received() const {
    char buf[512];
    // Reading takes the datagram out of the queue, so a second call reports only what arrived
    // after it. An empty queue gives -1, which counts as nothing received.
    return ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

TEST_F(MailboxNamesTest, ProbeDNSServerFailures) {
  TheConfig().WriteSettings([](SettingsRecord& s) { s.SetByte(settings_offset::kDNSTimeout, 1); });
  SilentDnsServer silent;
  ASSERT_NE(silent.port(), 0);
  const std::string server = "127.0.0.1:" + std::to_string(silent.port());
  EXPECT_FALSE(ProbeDNSServer(""));
  EXPECT_FALSE(ProbeDNSServer(" ;" + server)) << "an empty first item asks nobody";
  // Has to come before the real query: it shows that neither an empty list nor one with a blank
  // first item sent anything, although the second item named this server.
  EXPECT_FALSE(silent.Received());
  EXPECT_FALSE(ProbeDNSServer(server + ";127.0.0.1")) << "no answer within the time-out";
  EXPECT_TRUE(silent.Received()) << "the first item was asked";
}

// --- anti-virus update notices ------------------------------------------------

// Records the component requests; Control is reached unless told otherwise.
class NoticeChannel final : public net::ComponentChannel {
 public:
  NoticeChannel() : previous_(net::SetComponentChannel(this)) {}
  ~NoticeChannel() override { net::SetComponentChannel(previous_); }

  bool NotifyService(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) override {
    std::lock_guard lock(mu_);
    // Four numbers in one text, for example "2 1280 3 0", so a whole request can be compared, and
    // printed on failure, as one string.
    calls_.push_back(std::to_string(component) + " " + std::to_string(msg) + " " + std::to_string(wparam) + " " +
                     std::to_string(lparam));
    return reached;
  }
  int32_t SendComponentMessage(uint8_t, uint32_t, uint32_t, uint32_t) override { return 0; }
  bool PostComponentMessage(uint8_t, uint32_t, uint32_t, uint32_t) override { return false; }

  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Returns the recorded calls and leaves the list empty, so each check sees what happened since
    // the one before.
    return std::exchange(calls_, {});
  }
  std::atomic<bool> reached{true};

 private:
  net::ComponentChannel* previous_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Adds a recording channel and log sink to the mailbox fixture. The sink is set after the base
// SetUp and taken out before the base TearDown, so it no longer points at this object when the
// lines and their lock are destroyed.
class ActiveUpdateTest : public MailboxNamesTest {
 protected:
  void SetUp() override {
    MailboxNamesTest::SetUp();
    previous_sink_ = SetLogSink([this](const LogLine& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  void TearDown() override {
    SetLogSink(previous_sink_);
    MailboxNamesTest::TearDown();
  }
  std::string Message(std::string_view content) {
    // A new name for each message matters: a second call with the same file does not start the
    // update, so reusing one would make later cases fail for the wrong reason.
    const std::string name = dir_.path() + "/msg" + std::to_string(++count_) + ".eml";
    base::WriteFileForTest(name, content);
    return name;
  }
  std::vector<LogLine> TakeLog() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

  NoticeChannel channel_;
  int count_ = 0;
  LogSink previous_sink_;
  std::mutex mu_;
  std::vector<LogLine> lines_;
};

TEST_F(ActiveUpdateTest, SubjectsThatStartTheUpdate) {
  std::string many_lines;
  for (int i = 0; i < 65536; ++i) many_lines += "X: " + std::to_string(i) + "\r\n";
  const struct Case {
    const char* reason;
    std::string message;
    bool want;
  } cases[] = {
      {"", "Subject: Antivirus Active Update\r\n\r\nbody\r\n", true},
      {"letter case, blanks, text behind the prefix", "subject:   ANTIVIRUS active UPDATE 2024-05-01  \r\n\r\n", true},
      {"not the first field, LF line ends", "From: av@example.com\nSubject: Antivirus Active Update\n\nbody", true},
      {"an encoded subject", "Subject: =?utf-8?Q?Antivirus_Active_Update?=\r\n\r\n", true},
      {"folded lines keep the folding blank", "Subject: Antivirus\r\n Active Update\r\n\r\n", true},
      {"", "Subject: Re: Antivirus Active Update\r\n\r\n", false},
      {"a field that only ends in Subject", "X-Subject: Antivirus Active Update\r\n\r\n", false},
      {"the body is not the header", "From: a@example.com\r\n\r\nSubject: Antivirus Active Update\r\n", false},
      {"a line of blanks continues the field before it, the header goes on",
       "From: a@example.com\r\n   \r\nSubject: Antivirus Active Update\r\n", true},
      {"the header is read for 65 536 lines", many_lines + "Subject: Antivirus Active Update\r\n\r\n", false},
      {"the first Subject field counts", "Subject: Hello\r\nSubject: Antivirus Active Update\r\n\r\n", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    const bool got = SendActiveUpdateNotice(Message(c.message));
    EXPECT_EQ(got, c.want) << c.reason << " [" << c.message.substr(0, 60) << "]: got " << got << ", want " << c.want;
    const std::vector<std::string> calls = channel_.Take();
    // Checks that a refused message sends nothing at all, not merely that the function returned
    // false.
    EXPECT_EQ(calls, c.want ? std::vector<std::string>{"2 1280 3 0"} : std::vector<std::string>{}) << c.reason;
    EXPECT_EQ(TakeLog().size(), c.want ? 1u : 0u) << c.reason;
  }
}

// The result says whether the component was reached, and a line is logged in both cases. Its id is
// the calling thread's.
TEST_F(ActiveUpdateTest, ResultAndLogLine) {
  for (bool reached : {true, false}) {
    channel_.reached = reached;
    EXPECT_EQ(SendActiveUpdateNotice(Message("Subject: Antivirus Active Update\r\n\r\n")), reached);
    const std::vector<LogLine> log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, reached ? "Active Update activated" : "Active Update could not be activated");
    EXPECT_EQ(log[0].id, static_cast<uint32_t>(::gettid()));
    EXPECT_EQ(log[0].kind, 0);
    EXPECT_EQ(log[0].source, "SYSTEM");
    EXPECT_EQ(log[0].message_class, 1);
  }
}

// The second file has the same content under another name and still starts the update, so files
// are told apart by more than their content. The first starts it again after the second, so not
// every earlier file is remembered. Three steps succeed, so three requests are wanted.
TEST_F(ActiveUpdateTest, TheSameFileStartsTheUpdateOnce) {
  const std::string first = Message("Subject: Antivirus Active Update\r\n\r\n");
  const std::string second = Message("Subject: Antivirus Active Update\r\n\r\n");
  const std::string missing = dir_.path() + "/missing.eml";
  const struct Step {
    const std::string* file;
    bool want;
  } steps[] = {
      {&first, true}, {&first, false}, {&second, true}, {&first, true}, {&missing, false}, {&missing, false},
  };
  int want_calls = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(SendActiveUpdateNotice(*s.file), s.want) << *s.file;
    want_calls += s.want ? 1 : 0;
  }
  EXPECT_EQ(channel_.Take().size(), static_cast<size_t>(want_calls));
}

// Eight threads race on one file, so looking up the remembered file and recording it must act as
// one step; otherwise two threads could both find it new. Each round takes a new file, since the
// last one has already been used.
TEST_F(ActiveUpdateTest, ConcurrentCallsWithOneFileStartItOnce) {
  for (int round = 0; round < 20; ++round) {
    const std::string file = Message("Subject: Antivirus Active Update\r\n\r\n");
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] { started += SendActiveUpdateNotice(file) ? 1 : 0; });
    }
    // All threads are joined before the count is read, so no late start can slip into the next
    // round.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(started.load(), 1) << "round " << round;
    EXPECT_EQ(channel_.Take().size(), 1u) << "round " << round;
  }
}

}  // namespace
}  // namespace store
