/*
 * Checks quota lookups, folder sizes, per-account counters and local-address tests against real
 * files in a temporary installation. QuotasTest builds the configuration and mail folder;
 * LocalAddressTest adds a domain table and accounts on top. Most tests run a table of cases that
 * write small files or records, call the function and compare its result and outputs, which often
 * start from odd values so that an output left unwritten shows. Configuration and domain records
 * are shared state, so each case sets what it depends on again. Sizes are stored in bytes, while
 * quotas and limits are compared in whole kilobytes.
 */
#include "store/accounts/quotas.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/date_time.h"
#include "base/files/paths.h"
#include "base/files/process.h"
#include "base/files/system_unit.h"
#include "base/record.h"
#include "base/test_support.h"
#include "store/accounts/account_file.h"
#include "store/accounts/mailbox_size.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"

namespace store {
namespace {

// The largest value serves as "no time found yet": taking the minimum with a real file time
// replaces it, and a walk that meets no file leaves it standing.
constexpr int64_t kNoTime = std::numeric_limits<int64_t>::max();

// 2026-01-15, the day of base::ManualClock's first instant (12:00 UTC).
constexpr double kManualClockDay = 46037.0;

// Gives each test its own configuration and mail folder under a fresh temporary directory. The
// helpers write settings, files and records the way the tested functions read them, so a test
// states only the values it is about.
class QuotasTest : public ::testing::Test {
 protected:
  // The configuration has to exist before setting 23 can be written into it. That setting takes
  // the mail folder in its stored form with a backslash at the end, while mail_ keeps the native
  // path for building files.
  void SetUp() override {
    FreshConfigForTest(dir_.path());
    mail_ = dir_.path() + "/mail";
    ASSERT_TRUE(base::ForceDirectories(mail_));
    SetText(23, base::StoredPath(mail_) + "\\");
  }
  // TheConfig() is shared by the tests of the process, so it is reset here, while the temporary
  // directory it was set up on still exists: dir_ is destroyed only after TearDown.
  void TearDown() override { TheConfig().Reset(); }

  // Writes a text setting inside WriteSettings, at the offset and capacity of the field found by
  // id. The field pointer is used without a check, so the id must be one the settings record
  // knows.
  void SetText(int32_t id, const std::string& value) {
    const base::FieldDef* f = SettingsRecord::FieldById(id);
    TheConfig().WriteSettings([&](SettingsRecord& s) {
      s.SetText(f->offset, f->capacity, value);
      return 0;
    });
  }
  // The one-byte counterpart of SetText, used for on/off settings such as 160 and 211. The value
  // stays for the rest of the test, so a table of cases has to write it in each turn.
  void SetSetting(int32_t id, uint8_t value) {
    const base::FieldDef* f = SettingsRecord::FieldById(id);
    TheConfig().WriteSettings([&](SettingsRecord& s) {
      s.SetByte(f->offset, value);
      return 0;
    });
  }

  // The folder in which the tests put "diskquot.dat"; it belongs to the configuration and not to
  // the mail folder, so its files never enter a measured size.
  std::string config() const { return dir_.path() + "/config"; }

  // A file of `size` bytes at native `path` (folders made), with its
  // modification time set when `mtime` is not kNoTime.
  static void MakeFile(const std::string& path, int64_t size, int64_t mtime = kNoTime) {
    // The path needs a '/': without one rfind gives npos and the whole path would be made as a
    // folder. A failed ASSERT here leaves only this helper, not the test that called it.
    ASSERT_TRUE(base::ForceDirectories(path.substr(0, path.rfind('/'))));
    base::WriteFileForTest(path, std::string(static_cast<size_t>(size), 'm'));
    if (mtime != kNoTime) {
      // The first entry is the access time and the second the modification time, both in whole
      // seconds, so a test can compare the oldest time exactly.
      timespec times[2] = {{mtime, 0}, {mtime, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
  }

  // A message file of the mailbox changed from outside, as the mail
  // components change them: removed, and a new one of `size` bytes made,
  // at a later file time than any check before saw.
  static void ReplaceFromOutside(const std::string& path, int64_t size) {
    // The wait comes before the change. A new file written within the same file-time step could
    // carry the time of the old one, and a check that compares times would then take the mailbox
    // as unchanged.
    base::WaitForNextFileTimeForTest();
    ::unlink(path.c_str());
    // The old file is unlinked first, so this makes a new directory entry instead of rewriting the
    // existing file in place.
    MakeFile(path, size);
  }

  // Builds an account record in memory only; nothing is written to disk. The mailbox folder is
  // relative to the mail folder and uses backslashes. No limit is set, so a test that needs one
  // sets both the flag and the value.
  static UserRecord User(std::string_view aliases, std::string_view mailbox_folder) {
    UserRecord rec;
    rec.SetByte(user_offset::kAccountType, kUserAccount);
    rec.SetText(user_offset::kAliases, kAliasesCapacity, aliases);
    rec.SetText(user_offset::kMailboxFolder, kMailboxFolderCapacity, mailbox_folder);
    return rec;
  }

  // A zeroed record with just two numbers, both in kilobytes: the domain's disk quota at offset 57
  // and the limit for each mailbox at offset 881. Zero in either one means no limit from the
  // record.
  static DomainRecord Domain(int32_t disk_quota, int32_t mailbox_size) {
    DomainRecord rec{};
    base::StoreLE<int32_t>(rec, 57, disk_quota);
    base::StoreLE<int32_t>(rec, 881, mailbox_size);
    return rec;
  }

  base::TempDirForTest dir_;
  std::string mail_;
};

// --- key-value files ------------------------------------------------------------

TEST_F(QuotasTest, ReadKeyValueFile) {
  // A case without a reason prints its file text instead, so a null reason is allowed and only
  // affects the failure message.
  struct Case {
    const char* reason;
    std::string text;
    std::string key;
    std::string want;
  };
  // The file is read from the top and the first line that starts with "key=" or "*=" decides. With
  // "*=7" above "example.com=100" the answer is 7, and with the two lines swapped it is 100, so a
  // catch-all line belongs last.
  const Case cases[] = {
      {"the domain's line", "other.org=5\r\nexample.com=100\r\n", "example.com", "100"},
      {"a \"*=\" line before the domain's line wins", "*=7\nexample.com=100\n", "example.com", "7"},
      {"the domain's line before \"*=\" wins", "example.com=100\n*=7\n", "example.com", "100"},
      {nullptr, "other.org=5\n", "example.com", ""},
      {"keys are compared in lower case", "Example.COM=42\n", "EXAMPLE.com", "42"},
      {"comments are stripped, the value trimmed", "# *=1\nexample.com= 300  # tight\n", "example.com", "300"},
      {"the value comes lower-cased", "example.com=ABC\n", "example.com", "abc"},
      {"a line must start with the key", " example.com=9\nxexample.com=8\n", "example.com", ""},
      {"\"*\" needs its \"=\" right after it", "* =3\n*=4\n", "example.com", "4"},
      {"a key that only starts the line's key", "example.com.au=5\n", "example.com", ""},
      {nullptr, "", "example.com", ""},
  };
  // One path is rewritten for each case, so the reader must give the present content and not what
  // an earlier call saw.
  const std::string file = config() + "/kv.dat";
  for (const Case& c : cases) {
    base::WriteFileForTest(file, c.text);
    const std::string got = ReadKeyValueFile(file, c.key);
    EXPECT_EQ(got, c.want) << (c.reason ? c.reason : c.text) << ": got " << got << ", want " << c.want;
  }
  EXPECT_EQ(ReadKeyValueFile(config() + "/missing.dat", "x"), "");
  base::WriteFileForTest(file, "example.com=12\n");
  EXPECT_EQ(ReadKeyValueFile(base::StoredPath(file), "example.com"), "12") << "the stored form names the same file";

  // "*=" stands last so that it catches only keys without their own line. "b" shows that text
  // which is no number gives 0, and "-3" that the sign is kept.
  base::WriteFileForTest(file, "a=12\nb=abc\nc=-3\n*=\n");
  EXPECT_EQ(ReadKeyValueNumber(file, "a"), 12);
  EXPECT_EQ(ReadKeyValueNumber(file, "b"), 0);
  EXPECT_EQ(ReadKeyValueNumber(file, "c"), -3);
  EXPECT_EQ(ReadKeyValueNumber(file, "d"), 0) << "an empty \"*=\" value";
}

// --- folder sizes ------------------------------------------------------------------

TEST_F(QuotasTest, FolderSizeCountsMessageFiles) {
  // The message files are a.imap, b.tmp, d.imap, e.tmp.bak and welcome.imapx: 100 + 200 + 400 + 50
  // + 10 = 760 bytes in 5 files, the oldest at 900000. Counting every file adds c.txt and F.IMAP,
  // giving 1130 bytes in 7 files, and c.txt lowers the oldest time to 100.
  const std::string box = mail_ + "/example.com/john";
  MakeFile(box + "/a.imap", 100, 1000000);
  MakeFile(box + "/b.tmp", 200, 900000);
  MakeFile(box + "/c.txt", 300, 100);  // oldest of all, but no message file
  MakeFile(box + "/sub/d.imap", 400, 950000);
  MakeFile(box + "/sub/deeper/e.tmp.bak", 50, 990000);  // ".tmp" anywhere in the name
  MakeFile(box + "/F.IMAP", 70, 2000000);               // the name test is case-sensitive
  MakeFile(box + "/welcome.imapx", 10, 980000);
  ASSERT_EQ(mkdir((box + "/empty").c_str(), 0755), 0);

  struct Case {
    const char* reason;
    std::string folder;
    bool all;
    int64_t bytes, count, oldest;
  };
  // A folder that is missing, empty text or really a file is not an error: the three outputs keep
  // the caller's values. That lets a caller sum several folders without testing each one first.
  const Case cases[] = {
      {"messages only", box, false, 760, 5, 900000},
      {"every file", box, true, 1130, 7, 100},
      {"stored form with a trailing separator", base::StoredPath(box) + "\\", false, 760, 5, 900000},
      {"a subfolder alone", box + "/sub", false, 450, 2, 950000},
      {"a missing folder adds nothing", box + "/none", true, 0, 0, kNoTime},
      {"a file is no folder", box + "/a.imap", true, 0, 0, kNoTime},
      {"an empty text adds nothing", "", true, 0, 0, kNoTime},
  };
  for (const Case& c : cases) {
    // The outputs are added to, not set: start from non-zero values.
    int64_t bytes = 1000, count = 3, oldest = kNoTime;
    // Both path forms go through the same call, and the stored form's trailing backslash makes no
    // difference to the result.
    FolderSize(c.folder, bytes, count, c.all, oldest);
    EXPECT_EQ(bytes - 1000, c.bytes) << c.reason << ": got " << bytes - 1000 << ", want " << c.bytes;
    EXPECT_EQ(count - 3, c.count) << c.reason;
    EXPECT_EQ(oldest, c.oldest) << c.reason;
  }
  // Five is older than any file in the tree, whose lowest time is 100, so a walk that overwrote
  // the value instead of taking the minimum would show.
  int64_t bytes = 0, count = 0, oldest = 5;
  FolderSize(box, bytes, count, true, oldest);
  EXPECT_EQ(oldest, 5) << "an older time given by the caller stays";
}

// Only the two regular files may count, 100 + 200 = 300 bytes. Following "self" or "up" would
// count them again at each turn of the loop, and following "elsewhere" or "linked.imap" would add
// 100000 bytes from outside the mailbox.
TEST_F(QuotasTest, FolderSizeFollowsNoLinks) {
  const std::string box = mail_ + "/example.com/john";
  const std::string outside = dir_.path() + "/outside";
  MakeFile(box + "/a.imap", 100);
  MakeFile(box + "/sub/b.imap", 200);
  MakeFile(outside + "/big.imap", 100000);
  ASSERT_EQ(symlink(".", (box + "/self").c_str()), 0);     // a loop onto the mailbox
  ASSERT_EQ(symlink("..", (box + "/sub/up").c_str()), 0);  // a loop onto the parent
  ASSERT_EQ(symlink(outside.c_str(), (box + "/elsewhere").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/big.imap").c_str(), (box + "/linked.imap").c_str()), 0);
  ASSERT_EQ(symlink("missing.imap", (box + "/dangling.imap").c_str()), 0);
  ASSERT_EQ(mkfifo((box + "/pipe.imap").c_str(), 0600), 0);  // never opened, never counted

  // Both modes must agree. With every file counted the name test no longer keeps anything out, so
  // the links and the pipe have to be left out by their file type.
  for (bool all : {false, true}) {
    int64_t bytes = 0, count = 0, oldest = kNoTime;
    FolderSize(box, bytes, count, all, oldest);
    EXPECT_EQ(bytes, 300) << "all files " << all << ": got " << bytes << ", want 300";
    EXPECT_EQ(count, 2) << "all files " << all;
  }

  // The folder handed over may itself be a link (a domain moved to another
  // disk); what lies inside it is still not followed.
  const std::string alias = dir_.path() + "/box-link";
  // Only the starting folder is resolved through a link. The links inside it are met again on this
  // walk and must still add nothing, hence the same 300 bytes and 2 files.
  ASSERT_EQ(symlink(box.c_str(), alias.c_str()), 0);
  int64_t bytes = 0, count = 0, oldest = kNoTime;
  FolderSize(alias, bytes, count, false, oldest);
  EXPECT_EQ(bytes, 300);
  EXPECT_EQ(count, 2);
}

// The tree goes two levels deeper than the walk may go, with a one-byte message in each folder.
// The files in those last two folders must be missing from the count, and the walk must return
// normally instead of failing.
TEST_F(QuotasTest, FolderSizeStopsAtTheDepthLimit) {
  std::string folder = mail_ + "/deep";
  const std::string root = folder;
  // Level 0 is the root itself, so kMaxFolderDepth + 3 folders receive a file and kMaxFolderDepth
  // + 1 of them are expected in the count.
  for (int level = 0; level <= kMaxFolderDepth + 2; ++level) {
    MakeFile(folder + "/m.imap", 1);
    folder += "/d";
  }
  int64_t bytes = 0, count = 0, oldest = kNoTime;
  FolderSize(root, bytes, count, false, oldest);
  EXPECT_EQ(count, kMaxFolderDepth + 1) << "the root and kMaxFolderDepth levels below it";

  // The same walk on a host's thread with a small stack (512 KB): each
  // level's folder read keeps its room off the stack.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  // Carries the root and the outputs to the thread through its single pointer argument. It lives
  // on this test's stack, so the thread must be joined before the values are read and before the
  // function returns.
  struct Walk {
    std::string root;
    int64_t bytes = 0, count = 0, oldest = kNoTime;
  } walk{root};
  pthread_t thread;
  // The lambda captures nothing, because pthread_create takes a plain function pointer; all it
  // needs comes in through arg.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* w = static_cast<Walk*>(arg);
                  FolderSize(w->root, w->bytes, w->count, false, w->oldest);
                  return nullptr;
                },
                &walk),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(walk.count, kMaxFolderDepth + 1);
}

// The sums against GNU find and du over a tree of random files.
TEST_F(QuotasTest, FolderSizeAgreesWithFindAndDu) {
  // A new seed each run varies the trees. The trace prints it with a failure, so that the run can
  // be looked into with the same seed.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string root = mail_ + "/example.com";
  // The endings cover both sides of the name test: "x.imap.old" counts as a message file because
  // ".imap" may stand anywhere, while "z.TMP" does not because case matters.
  const char* names[] = {"m.imap", "n.tmp", "note.txt", "x.imap.old", "y", "z.TMP"};
  std::vector<std::string> folders = {root};
  for (int i = 0; i < 120; ++i) {
    // About one turn in five adds a folder below one already listed, so trees of uneven depth
    // grow. This records only a path; the folder is made when a file is put into it. The number in
    // each name keeps the paths unique.
    if (rng() % 5 == 0) folders.push_back(folders[rng() % folders.size()] + "/f" + std::to_string(i));
    const std::string name = std::to_string(i) + names[rng() % std::size(names)];
    MakeFile(folders[rng() % folders.size()] + "/" + name, rng() % 70000, 1000000000 + rng() % 100000000);
  }

  // find: per file "size mtime", all files and message files.
  auto find_sums = [&](const std::string& filter, int64_t& bytes, int64_t& count, int64_t& oldest) {
    uint32_t code = 0;
    std::string out;
    ASSERT_TRUE(
        base::RunProcessCapture("find \"" + root + "\" -type f " + filter + " -printf \"%s %T@\\n\"", code, 0, out));
    ASSERT_EQ(code, 0u) << out;
    bytes = count = 0;
    // The same start value as FolderSize gets, so that both sides would still agree if no file
    // matched the filter.
    oldest = kNoTime;
    std::istringstream lines(out);
    int64_t size = 0;
    double mtime = 0;
    while (lines >> size >> mtime) {
      bytes += size;
      ++count;
      // find prints the time with a fraction, while FolderSize gives whole seconds, so the
      // fraction is cut off before comparing.
      oldest = std::min(oldest, static_cast<int64_t>(std::floor(mtime)));
    }
  };
  int64_t want_bytes = 0, want_count = 0, want_oldest = 0;
  find_sums("", want_bytes, want_count, want_oldest);
  int64_t bytes = 0, count = 0, oldest = kNoTime;
  FolderSize(root, bytes, count, true, oldest);
  EXPECT_EQ(bytes, want_bytes) << "every file: got " << bytes << ", want " << want_bytes;
  EXPECT_EQ(count, want_count);
  EXPECT_EQ(oldest, want_oldest);

  // The two patterns say what the message-file test says: ".imap" or ".tmp" anywhere in the name.
  // -name respects case, which leaves the ".TMP" files out here too.
  find_sums("( -name \"*.imap*\" -o -name \"*.tmp*\" )", want_bytes, want_count, want_oldest);
  bytes = count = 0;
  oldest = kNoTime;
  FolderSize(root, bytes, count, false, oldest);
  EXPECT_EQ(bytes, want_bytes) << "message files: got " << bytes << ", want " << want_bytes;
  EXPECT_EQ(count, want_count);
  EXPECT_EQ(oldest, want_oldest);

  // du counts the folders' own sizes as well: take those out.
  uint32_t code = 0;
  std::string du, dirs;
  // With apparent sizes du adds up lengths in bytes, not the disk blocks taken, which is the same
  // measure FolderSize uses.
  ASSERT_TRUE(base::RunProcessCapture("du -s -b --apparent-size \"" + root + "\"", code, 0, du));
  ASSERT_EQ(code, 0u) << du;
  ASSERT_TRUE(base::RunProcessCapture("find \"" + root + "\" -type d -printf \"%s\\n\"", code, 0, dirs));
  ASSERT_EQ(code, 0u) << dirs;
  // du prints the total followed by the path; stoll stops at the first character that is no digit,
  // so only the number is taken.
  int64_t du_total = std::stoll(du);
  std::istringstream sizes(dirs);
  // Takes the length of each directory, the root included, out of the total. What remains is the
  // sum of the file lengths.
  for (int64_t s = 0; sizes >> s;) du_total -= s;
  bytes = count = 0;
  oldest = kNoTime;
  FolderSize(root, bytes, count, true, oldest);
  EXPECT_EQ(bytes, du_total) << "du: got " << bytes << ", want " << du_total;
}

// --- the domain's disk quota ------------------------------------------------------

TEST_F(QuotasTest, DomainDiskQuotaCountsMailboxesOnly) {
  // The mailboxes hold 3000 + 1096 = 4096 bytes of messages. Each other file is large enough to
  // break a quota of 5 KB if it were counted by mistake.
  ASSERT_TRUE(AddDomainEntry("example.com"));
  const std::string dom = mail_ + "/example.com";
  MakeFile(dom + "/john/a.imap", 3000);
  MakeFile(dom + "/john/notes.txt", 9999);  // no message file
  MakeFile(dom + "/mary/inbox/b.tmp", 1096);
  MakeFile(dom + "/.trash/c.imap", 100000);        // a dot-folder is no mailbox
  MakeFile(dom + "/loose.imap", 50000);            // not inside a mailbox folder
  MakeFile(mail_ + "/other.org/x/y.imap", 80000);  // another domain
  const int64_t used = 4096;                       // 4 KB exactly

  struct Case {
    const char* reason;
    int32_t record_quota;
    std::string quota_file;  // "" = no file
    bool want;
    int64_t want_used;
  };
  // The use must stay strictly below the quota in whole kilobytes: 4096 / 1024 = 4 passes against
  // 5 and fails against 4. The file is asked only when the record's quota is 0, and where neither
  // gives a limit the use is reported as 0 without measuring.
  const Case cases[] = {
      {"used 4 KB below 5", 5, "", true, used},
      {"used 4 KB is not below 4", 4, "", false, used},
      {"the record's quota comes before the file", 5, "*=1\n", true, used},
      {"no quota anywhere: no limit, nothing measured", 0, "", true, 0},
      {"the \"*=\" line when it comes first", 0, "*=4\nexample.com=100\n", false, used},
      {"the domain's line before \"*=\"", 0, "example.com=100\n*=4\n", true, used},
      {"another domain's line only", 0, "other.org=1\n", true, 0},
      {"a key in another case and a comment", 0, "# example.com=100\nEXAMPLE.COM=4 # full\n", false, used},
      {"a negative quota is no limit", -5, "", true, 0},
  };
  for (const Case& c : cases) {
    // The file left by the case before has to go, or its "*=" line would supply a quota to a case
    // that expects none.
    if (c.quota_file.empty()) {
      unlink((config() + "/diskquot.dat").c_str());
    } else {
      base::WriteFileForTest(config() + "/diskquot.dat", c.quota_file);
    }
    const DomainRecord rec = Domain(c.record_quota, 0);
    // Starting from -1 proves that the output is written in each case, also where the answer is 0.
    int64_t got_used = -1;
    const bool got = CheckDomainDiskQuota("example.com", &rec, &got_used);
    EXPECT_EQ(got, c.want) << c.reason << ": got " << got << ", want " << c.want;
    EXPECT_EQ(got_used, c.want_used) << c.reason;
  }

  // Without a record the domain's own "domain.cfg" is read.
  unlink((config() + "/diskquot.dat").c_str());
  // Index 0 is the only domain added in this test. The record passed as null makes the function
  // look the domain up by name and read what was written here, so the answer must follow each
  // rewrite.
  ASSERT_TRUE(WriteDomainRecord(Domain(4, 0), 0));
  EXPECT_FALSE(CheckDomainDiskQuota("example.com", nullptr, nullptr));
  EXPECT_FALSE(CheckDomainDiskQuota("EXAMPLE.COM", nullptr, nullptr)) << "the mail folder has the lower-case name";
  ASSERT_TRUE(WriteDomainRecord(Domain(5, 0), 0));
  EXPECT_TRUE(CheckDomainDiskQuota("example.com", nullptr, nullptr));

  // One byte less than 4 KB is 3 KB after the division.
  ReplaceFromOutside(dom + "/mary/inbox/b.tmp", 1095);
  const DomainRecord four = Domain(4, 0);
  int64_t got_used = 0;
  EXPECT_TRUE(CheckDomainDiskQuota("example.com", &four, &got_used));
  EXPECT_EQ(got_used, 4095);

  // A name that would leave the mail folder measures nothing.
  const DomainRecord tight = Domain(1, 0);
  got_used = -1;
  EXPECT_TRUE(CheckDomainDiskQuota("..", &tight, &got_used));
  EXPECT_EQ(got_used, 0);
  EXPECT_TRUE(CheckDomainDiskQuota("missing.test", &tight, nullptr)) << "no mail folder yet";
}

// Only mailboxes get a running figure: the folders of the domain that are
// not known to be mailboxes are counted as they stand, through the figures
// they hold, and nothing is written into them; the recipient's mailbox
// named by the caller gets its figure.
TEST_F(QuotasTest, DomainDiskQuotaWritesFiguresOnlyIntoMailboxes) {
  ASSERT_TRUE(AddDomainEntry("example.com"));
  const std::string dom = mail_ + "/example.com";
  // Each inbox or list folder gets kFigureFromFiles files, so that a figure can be written where
  // one is allowed. The base sizes 100, 200, 300 and 400 differ, so leaving out one folder or
  // counting another twice changes the total.
  for (int i = 0; i < kFigureFromFiles; ++i) {
    const std::string n = std::to_string(i);
    MakeFile(dom + "/john/inbox/" + n + ".imap", 100 + i);
    MakeFile(dom + "/mary/inbox/" + n + ".imap", 200 + i);
    MakeFile(dom + "/lists/announce/" + n + ".tmp", 300 + i);  // a list's folder, no mailbox
    MakeFile(dom + "/a/alice/inbox/" + n + ".imap", 400 + i);  // mailboxes below a prefix folder
  }
  const std::string figure = "/" + std::string(kMailboxSizeFileName);
  // These calls have to come before the domain check: they leave the figures in mary's and alice's
  // folders which that check may then read, while john's folder has none yet. Comparing the two
  // results also shows that a repeated measurement gives the same size.
  ASSERT_EQ(MailboxUsedBytes(dom + "/mary"), MailboxUsedBytes(dom + "/mary")) << "mary's quota was checked before";
  ASSERT_EQ(MailboxUsedBytes(dom + "/a/alice"), MailboxUsedBytes(dom + "/a/alice")) << "and alice's";
  ASSERT_TRUE(base::ExistsForTest(dom + "/mary" + figure));
  ASSERT_TRUE(base::ExistsForTest(dom + "/a/alice" + figure));
  // Works out the expected total by walking the four folders at the moment of the call, without
  // using the figures. Calling it again after a change therefore gives the new total.
  auto walked = [&] {
    int64_t total = 0;
    for (const char* f : {"/john", "/mary", "/lists", "/a"}) {
      int64_t bytes = 0, count = 0, oldest = kNoTime;
      FolderSize(dom + f, bytes, count, false, oldest);
      total += bytes;
    }
    return total;
  };
  // The quota must not be 0, because then nothing would be measured. A very large one keeps the
  // answer true, which leaves the used size as the value under test.
  const DomainRecord rec = Domain(1000000, 0);
  int64_t used = -1;
  EXPECT_TRUE(CheckDomainDiskQuota("example.com", &rec, &used));
  EXPECT_EQ(used, walked());
  for (const char* f : {"/john", "/lists", "/lists/announce", "/a"}) {
    EXPECT_FALSE(base::ExistsForTest(dom + f + figure)) << "a figure in " << f << ", which no account names";
  }

  // The recipient's mailbox is named here in stored form with a trailing backslash and further
  // down as a native path; both must lead to the same folder.
  EXPECT_TRUE(CheckDomainDiskQuota("example.com", &rec, &used, base::StoredPath(dom + "/john") + "\\"));
  EXPECT_EQ(used, walked());
  EXPECT_TRUE(base::ExistsForTest(dom + "/john" + figure)) << "the recipient's mailbox gets its figure";
  EXPECT_FALSE(base::ExistsForTest(dom + "/lists" + figure));

  // Changes from outside, seen wherever they are.
  ::unlink((dom + "/lists/announce/7.tmp").c_str());
  ::unlink((dom + "/a/alice/inbox/8.imap").c_str());
  // Together with the two removals this covers a folder without a figure, a mailbox below a prefix
  // folder and a mailbox directly in the domain. No waiting is done first, so the changes must be
  // noticed even right after a measurement.
  MakeFile(dom + "/mary/inbox/new.imap", 5555);
  EXPECT_TRUE(CheckDomainDiskQuota("example.com", &rec, &used, dom + "/john"));
  EXPECT_EQ(used, walked());

  // A figure an earlier version left in a folder that is no mailbox (here
  // one of an older format, and one that no longer holds) is read where it
  // holds and otherwise walked past; it stays as it is.
  const std::string old_format = "mailsize 1\r\nmd5 0\r\n";
  // Neither of these two contents may be taken as a size, and the used total must still equal the
  // walk. The comparisons at the end show that such files are not rewritten or removed either.
  base::WriteFileForTest(dom + "/lists" + figure, old_format);
  base::WriteFileForTest(dom + "/a" + figure, "");
  EXPECT_EQ(MailboxUsedBytes(dom + "/a/alice"), MailboxUsedBytes(dom + "/a/alice"));
  EXPECT_TRUE(CheckDomainDiskQuota("example.com", &rec, &used, dom + "/john"));
  EXPECT_EQ(used, walked());
  EXPECT_EQ(base::ReadFileForTest(dom + "/lists" + figure), old_format);
  EXPECT_EQ(base::ReadFileForTest(dom + "/a" + figure), "");
}

// --- the mailbox quota ------------------------------------------------------------

TEST_F(QuotasTest, MailboxQuotaBoundaries) {
  // The account carries its own limit, so neither a domain record nor a setting takes part, and
  // the null record is enough.
  const std::string box = mail_ + "/example.com/john";
  UserRecord rec = User("john", "example.com\\john\\");
  rec.SetBool(user_offset::kLimitMailboxSize, true);
  rec.SetI32(user_offset::kLimitMailboxSizeValue, 10);  // 10 KB = 10240 bytes

  struct Case {
    const char* reason;
    int64_t used;
    int64_t message;
    bool want;
  };
  // Unlike the domain's quota, a mailbox may reach its limit and is refused only above it. 10240 +
  // 1023 = 11263 bytes are 10 whole kilobytes and pass, while 10240 + 1024 = 11264 are 11 and
  // fail. With the largest 64-bit message size a plain sum would overflow, yet the answer must be
  // a refusal.
  const Case cases[] = {
      {"exactly at the limit, empty message", 10240, 0, true},
      {"one byte more stays within the 10th kilobyte", 10240, 1, true},
      {nullptr, 10240, 1023, true},
      {"a whole kilobyte more exceeds", 10240, 1024, false},
      {nullptr, 10239, 1, true},
      {"the message alone fills the limit", 0, 10240, true},
      {nullptr, 0, 11263, true},
      {"the message alone is one kilobyte over", 0, 11264, false},
      {"a negative size counts as 0", 10240, -5000, true},
      {"a huge message does not wrap", 10240, std::numeric_limits<int64_t>::max(), false},
  };
  for (const Case& c : cases) {
    ReplaceFromOutside(box + "/inbox/m.imap", c.used);  // a folder-tree mailbox: the whole tree counts
    const bool got = CheckMailboxQuota(rec, c.message, "example.com", nullptr, nullptr);
    EXPECT_EQ(got, c.want) << (c.reason ? c.reason : "") << " used " << c.used << " message " << c.message << ": got "
                           << got << ", want " << c.want;
  }
}

// The mailbox uses 15 KB of messages. Limits of 14 and 15 lie on either side of that, so each case
// shows which limit was applied. Counting notes.txt would make it 115 KB and fail the cases with a
// limit of 15 or 20.
TEST_F(QuotasTest, MailboxQuotaLimitSources) {
  ASSERT_TRUE(AddDomainEntry("example.com"));
  MakeFile(mail_ + "/example.com/john/m.imap", 15 * 1024);
  MakeFile(mail_ + "/example.com/john/notes.txt", 100 * 1024);  // no message file

  struct Case {
    const char* reason;
    bool own_limit;
    int32_t own_value;
    bool domain_limits;  // setting 160
    int32_t domain_value;
    bool want;
  };
  // The account's flag decides the source, not its value: with the flag set and a value of 0 there
  // is no limit, even though the domain's 10 KB would refuse 15. Only without the flag, and with
  // setting 160 on, is the domain's value used.
  const Case cases[] = {
      {"own limit below the use", true, 14, false, 0, false},
      {"own limit at the use", true, 15, false, 0, true},
      {"own limit comes before the domain's", true, 20, true, 10, true},
      {"own limit 0 is no limit, the domain's is not asked", true, 0, true, 10, true},
      {"domain limit applies with setting 160", false, 0, true, 14, false},
      {nullptr, false, 0, true, 15, true},
      {"domain limit without setting 160: no limit", false, 0, false, 1, true},
      {"domain limit 0: no limit", false, 0, true, 0, true},
  };
  for (const Case& c : cases) {
    UserRecord rec = User("john", "example.com\\john");
    rec.SetBool(user_offset::kLimitMailboxSize, c.own_limit);
    rec.SetI32(user_offset::kLimitMailboxSizeValue, c.own_value);
    SetSetting(160, c.domain_limits ? 1 : 0);
    const DomainRecord dom = Domain(0, c.domain_value);
    bool got = CheckMailboxQuota(rec, 0, "example.com", &dom, nullptr);
    EXPECT_EQ(got, c.want) << (c.reason ? c.reason : "") << ": got " << got << ", want " << c.want;
    // The same record read through the domain table.
    ASSERT_TRUE(WriteDomainRecord(dom, 0));
    // With a null record the function has to find the domain by name and reach the same answer, so
    // both ways of supplying the record are held to one rule.
    got = CheckMailboxQuota(rec, 0, "example.com", nullptr, nullptr);
    EXPECT_EQ(got, c.want) << (c.reason ? c.reason : "") << " (record read from its file)";
  }

  // A mailbox folder outside the mail folder is never measured.
  UserRecord stray = User("john", "..\\..\\");
  stray.SetBool(user_offset::kLimitMailboxSize, true);
  stray.SetI32(user_offset::kLimitMailboxSizeValue, 1);
  EXPECT_TRUE(CheckMailboxQuota(stray, 1024, "example.com", nullptr, nullptr));
  EXPECT_FALSE(CheckMailboxQuota(stray, 2048, "example.com", nullptr, nullptr));
}

// The percentage is the use together with the message, in whole kilobytes, against the limit, and
// it is given even when the message is refused: 10 KB + 1 KB against 10 gives 110.
TEST_F(QuotasTest, MailboxQuotaPercentage) {
  const std::string box = mail_ + "/example.com/john";
  struct Case {
    const char* reason;
    int32_t limit;
    int64_t used;
    int64_t message;
    bool warning;  // setting 211
    int32_t want_pct;
    bool want;
  };
  // Halves go to the even neighbour: 1 of 200 is 0.5 and gives 0, 3 of 200 is 1.5 and gives 2, 5
  // of 200 is 2.5 and gives 2. With 5 KB + 1023 bytes of 10 the spare bytes are dropped before
  // dividing, so the answer is 50 and not 60.
  const Case cases[] = {
      {"half full", 10, 5 * 1024, 0, true, 50, true},
      {"the message counts", 10, 5 * 1024, 2 * 1024, true, 70, true},
      {"bytes below a kilobyte are dropped first", 10, 5 * 1024 + 1023, 0, true, 50, true},
      {"51.2 rounds down", 1000, 512 * 1024, 0, true, 51, true},
      {"0.5 rounds to even (0)", 200, 1024, 0, true, 0, true},
      {"1.5 rounds to even (2)", 200, 3 * 1024, 0, true, 2, true},
      {"2.5 rounds to even (2)", 200, 5 * 1024, 0, true, 2, true},
      {"full", 10, 10 * 1024, 0, true, 100, true},
      {"over the limit still tells the percentage", 10, 10 * 1024, 1024, true, 110, false},
      {"setting 211 off: no percentage", 10, 5 * 1024, 0, false, 0, true},
  };
  for (const Case& c : cases) {
    ReplaceFromOutside(box + "/m.tmp", c.used);
    UserRecord rec = User("john", "example.com\\john\\");
    rec.SetBool(user_offset::kLimitMailboxSize, true);
    rec.SetI32(user_offset::kLimitMailboxSizeValue, c.limit);
    SetSetting(211, c.warning ? 1 : 0);
    // No percentage is negative, so -7 still standing afterwards would mean that the output was
    // not written. With setting 211 off or without a limit it must become 0.
    int32_t pct = -7;
    const bool got = CheckMailboxQuota(rec, c.message, "example.com", nullptr, &pct);
    EXPECT_EQ(pct, c.want_pct) << c.reason << ": got " << pct << ", want " << c.want_pct;
    EXPECT_EQ(got, c.want) << c.reason;
  }
  // No limit: no percentage either.
  SetSetting(211, 1);
  int32_t pct = -7;
  // Even a message of 1 GB passes for an account without a limit, and setting 211 being on does
  // not produce a percentage, as there is nothing to relate it to.
  EXPECT_TRUE(CheckMailboxQuota(User("john", "example.com\\john\\"), 1 << 30, "example.com", nullptr, &pct));
  EXPECT_EQ(pct, 0);
}

// --- "limits.dat" and "useraccess.dat" -------------------------------------------

TEST_F(QuotasTest, UserLimitsRoundTrip) {
  // The fixed time zone and clock make the local day a known number. The clock is declared before
  // the guard that installs it, so the guard is gone before the clock is destroyed.
  base::ScopedTz tz("UTC0");
  base::ManualClock clock;
  base::ScopedClock use(clock);
  const UserRecord rec = User("john", "example.com\\john\\");
  const std::string file = mail_ + "/example.com/john/limits.dat";

  // The mailbox folder does not exist yet. Reading must give zeros rather than fail, so a
  // first-time account needs no special path in the caller.
  UserLimits none = ReadUserLimits(rec);
  EXPECT_EQ(none.day, 0);
  EXPECT_EQ(none.messages, 0);
  EXPECT_EQ(none.kilobytes, 0);

  // The caller's step: a new day starts the counters again.
  UserLimits l = ReadUserLimits(rec);
  const double today = std::floor(base::LocalNow());
  ASSERT_EQ(today, kManualClockDay);
  // ReadUserLimits hands back the stored day without comparing it with today. The caller has to do
  // so before adding, or the counts of an earlier day would run on.
  if (l.day != today) l = {today, 0, 0};
  l.messages += 3;
  // Three messages of 12 KB make 36, which is 0x24 and appears as "24000000" in the bytes below.
  l.kilobytes += 3 * 12;
  ASSERT_TRUE(WriteUserLimits(rec, l)) << "the mailbox folder is made";
  const std::string bytes = base::ReadFileForTest(file);
  ASSERT_EQ(bytes.size(), kUserLimitsSize);
  EXPECT_EQ(base::HexForTest(bytes),
            "00000000a07ae640"
            "03000000"
            "24000000")
      << "day 46037.0 as a little-endian double, then two 32-bit counts";

  clock.Advance(std::chrono::hours(24));
  UserLimits back = ReadUserLimits(rec);
  EXPECT_EQ(back.day, kManualClockDay);
  EXPECT_EQ(back.messages, 3);
  EXPECT_EQ(back.kilobytes, 36);
  EXPECT_NE(back.day, std::floor(base::LocalNow())) << "the next day the caller starts over";

  // The counts are stored as they are, without clamping: -1 and the largest 32-bit value must come
  // back unchanged.
  ASSERT_TRUE(WriteUserLimits(rec, {kManualClockDay + 1, -1, std::numeric_limits<int32_t>::max()}));
  back = ReadUserLimits(rec);
  EXPECT_EQ(back.day, kManualClockDay + 1);
  EXPECT_EQ(back.messages, -1);
  EXPECT_EQ(back.kilobytes, std::numeric_limits<int32_t>::max());

  // A short file reads as missing; a longer one gives its first 16 bytes and
  // is cut to 16 by the next write.
  base::WriteFileForTest(file, bytes.substr(0, 15));
  back = ReadUserLimits(rec);
  EXPECT_EQ(back.day, 0);
  EXPECT_EQ(back.messages, 0);
  base::WriteFileForTest(file, bytes + "tail");
  EXPECT_EQ(ReadUserLimits(rec).messages, 3);
  ASSERT_TRUE(WriteUserLimits(rec, {1, 2, 3}));
  EXPECT_EQ(base::ReadFileForTest(file).size(), kUserLimitsSize);

  // No mailbox folder, or one outside the mail folder: nothing written.
  EXPECT_FALSE(WriteUserLimits(User("x", ""), l));
  EXPECT_FALSE(WriteUserLimits(User("x", "..\\x\\"), l));
  EXPECT_FALSE(base::ExistsForTest(dir_.path() + "/x"));
  EXPECT_EQ(ReadUserLimits(User("x", "")).messages, 0);
}

// Slot 0 is the sent time, 1 the received time and 2 the login time, stored in that order as three
// doubles, 24 bytes in all. A touch replaces one of them with the clock's time and must carry the
// other two over.
TEST_F(QuotasTest, UserAccessRoundTrip) {
  base::ScopedTz tz("UTC0");
  base::ManualClock clock;
  base::ScopedClock use(clock);
  const UserRecord rec = User("john", "example.com\\john\\");
  const std::string folder = mail_ + "/example.com/john";
  const std::string file = folder + "/useraccess.dat";

  // In contrast to WriteUserLimits, a touch does not create the mailbox folder; it reports failure
  // until the folder exists.
  EXPECT_FALSE(TouchUserAccess(rec, 1)) << "the mailbox folder is not made";
  EXPECT_FALSE(base::ExistsForTest(folder));
  ASSERT_TRUE(base::ForceDirectories(folder));
  UserAccessTimes t = ReadUserAccess(rec);
  EXPECT_EQ(t.last_sent, 0);
  EXPECT_EQ(t.last_received, 0);
  EXPECT_EQ(t.last_login, 0);

  // The slots are touched in the order 1, 2, 0 at three different times, so a value put into the
  // wrong place shows. Times are days with a fraction: 12:00 is .5, 18:00 is .75 and 06:00 on the
  // next day is 1.25 past the first midnight.
  ASSERT_TRUE(TouchUserAccess(rec, 1));  // 2026-01-15 12:00 received
  clock.Advance(std::chrono::hours(6));
  ASSERT_TRUE(TouchUserAccess(rec, 2));  // 18:00 login
  clock.Advance(std::chrono::hours(12));
  ASSERT_TRUE(TouchUserAccess(rec, 0));  // next day 06:00 sent
  t = ReadUserAccess(rec);
  EXPECT_EQ(t.last_received, kManualClockDay + 0.5);
  EXPECT_EQ(t.last_login, kManualClockDay + 0.75);
  EXPECT_EQ(t.last_sent, kManualClockDay + 1.25);
  EXPECT_EQ(base::HexForTest(base::ReadFileForTest(file)),
            "00000000c87ae640"
            "00000000b07ae640"
            "00000000b87ae640");

  // Slots outside 0 to 2 and an account without a mailbox folder are refused. The sent time read
  // afterwards proves that the refusal came before any write to the file.
  EXPECT_FALSE(TouchUserAccess(rec, 3));
  EXPECT_FALSE(TouchUserAccess(rec, -1));
  EXPECT_FALSE(TouchUserAccess(User("x", ""), 0)) << "no mailbox folder: nothing";
  EXPECT_EQ(ReadUserAccess(rec).last_sent, kManualClockDay + 1.25) << "refused slots change nothing";

  // Bytes past the record stay; a short file counts as three zeros.
  base::WriteFileForTest(file, base::ReadFileForTest(file) + "more");
  ASSERT_TRUE(TouchUserAccess(rec, 1));
  EXPECT_EQ(base::ReadFileForTest(file).substr(24), "more");
  EXPECT_EQ(ReadUserAccess(rec).last_login, kManualClockDay + 0.75);
  // Ten bytes hold one complete double, but it is not used: the touch starts from three zeros and
  // sets only the login time. The clock has not moved since the sent time was taken, so the value
  // is again 1.25 days past the first midnight.
  base::WriteFileForTest(file, std::string(10, '\x7f'));
  EXPECT_EQ(ReadUserAccess(rec).last_login, 0);
  ASSERT_TRUE(TouchUserAccess(rec, 2));
  t = ReadUserAccess(rec);
  EXPECT_EQ(t.last_sent, 0);
  EXPECT_EQ(t.last_received, 0);
  EXPECT_EQ(t.last_login, kManualClockDay + 1.25);

  // A link in the file's place is neither followed nor replaced.
  const std::string target = dir_.path() + "/target";
  base::WriteFileForTest(target, "keep");
  // The regular file has to be removed first, since symlink fails when the name already exists.
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
  EXPECT_FALSE(TouchUserAccess(rec, 0));
  EXPECT_EQ(base::ReadFileForTest(target), "keep");
  EXPECT_EQ(ReadUserAccess(rec).last_login, 0);
}

// Three threads touch the three times of one file at once: none of the
// updates may be lost to another thread's read-modify-write.
TEST_F(QuotasTest, UserAccessConcurrentTouches) {
  base::ManualClock clock;
  base::ScopedClock use(clock);
  const UserRecord rec = User("john", "example.com\\john\\");
  const std::string file = mail_ + "/example.com/john/useraccess.dat";
  ASSERT_TRUE(base::ForceDirectories(mail_ + "/example.com/john"));
  for (int round = 0; round < 100; ++round) {
    // Starting without a file makes all three times 0, so a time that is still 0 after the round
    // is an update that was lost.
    unlink(file.c_str());
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int slot = 0; slot < 3; ++slot) {
      // slot is captured by value because the loop changes it while the threads are starting. The
      // other captures are references, which stay valid because the threads are joined within the
      // same round.
      threads.emplace_back([&, slot] {
        ready.fetch_add(1);
        // Each thread spins until all three have arrived, so the touches overlap as closely as
        // possible. Without this the first could finish before the last was even started, and the
        // round would prove nothing.
        while (ready.load() < 3) {
        }
        // A failure is only counted here and asserted after the join, because an ASSERT in a
        // thread would leave just that thread's function.
        if (!TouchUserAccess(rec, slot)) failed.fetch_add(1);
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(failed.load(), 0);
    const UserAccessTimes t = ReadUserAccess(rec);
    ASSERT_TRUE(t.last_sent != 0 && t.last_received != 0 && t.last_login != 0)
        << "round " << round << ": got " << t.last_sent << " " << t.last_received << " " << t.last_login;
  }
}

// --- local addresses ----------------------------------------------------------

// A fixture installation: three real domains and two aliases of domains.
class LocalAddressTest : public QuotasTest {
 protected:
  // The records are written by index, which follows the order of the names added here: 0 is
  // example.com, 1 other.org, 2 alias.test, 3 dangling.test and 4 chain.test. Changing the order
  // of the names means changing the indexes below as well.
  void SetUp() override {
    QuotasTest::SetUp();
    for (const char* d : {"example.com", "other.org", "alias.test", "dangling.test", "chain.test"}) {
      ASSERT_TRUE(AddDomainEntry(d));
    }
    DomainRecord alias{};
    // The value 2 at offset 64 marks the domain as an alias, and the text at offset 65 names its
    // target. The spaces around the name are deliberate: an address in alias.test must still be
    // found in example.com.
    alias[64] = std::byte{2};
    base::StoreShortText(alias, 65, 62, " example.com ");
    ASSERT_TRUE(WriteDomainRecord(alias, 2));
    DomainRecord dangling{};
    // Marked as an alias but with the target text left empty, so no address in it can lead to an
    // account.
    dangling[64] = std::byte{2};
    ASSERT_TRUE(WriteDomainRecord(dangling, 3));
    DomainRecord chain{};  // an alias of an alias is followed one step only
    chain[64] = std::byte{2};
    base::StoreShortText(chain, 65, 62, "alias.test");
    ASSERT_TRUE(WriteDomainRecord(chain, 4));
    // A zeroed record is no alias, so other.org answers for its own accounts only.
    DomainRecord plain{};
    ASSERT_TRUE(WriteDomainRecord(plain, 1));

    UserRecord john = User("john;j.doe", "example.com\\john\\");
    UserRecord mary = User("mary", "example.com\\mary\\");
    UserRecord ann = User("ann", "other.org\\ann\\");
    // The first argument is the domain's index: john and mary belong to example.com, ann to
    // other.org. The alias domains get no accounts, so a hit there can come only through the
    // target.
    ASSERT_TRUE(WriteUserRecord(0, john, -1, false));
    ASSERT_TRUE(WriteUserRecord(0, mary, -1, false));
    ASSERT_TRUE(WriteUserRecord(1, ann, -1, false));
  }
};

TEST_F(LocalAddressTest, IsLocalUser) {
  struct Case {
    const char* reason;
    const char* address;
    bool want;
  };
  const Case cases[] = {
      {nullptr, "john@example.com", true},
      {"a second alias", "j.doe@example.com", true},
      {"angle brackets", "John <mary@example.com>", true},
      {nullptr, "nobody@example.com", false},
      {nullptr, "ann@other.org", true},
      {"an ordinary domain is not tried elsewhere", "john@other.org", false},
      {"through the alias domain", "john@alias.test", true},
      {"through the alias domain, in brackets", "<mary@alias.test>", true},
      {nullptr, "nobody@alias.test", false},
      {"the alias names example.com, not other.org", "ann@alias.test", false},
      {"an alias domain without its target", "john@dangling.test", false},
      {"one step of aliases only", "john@chain.test", false},
      {"not a local domain", "john@remote.net", false},
      {"no domain: the first domain", "john", true},
      {nullptr, "", false},
      {nullptr, "@example.com", false},
  };
  for (const Case& c : cases) {
    const bool got = IsLocalUser(c.address);
    EXPECT_EQ(got, c.want) << (c.reason ? c.reason : c.address) << " (" << c.address << "): got " << got << ", want "
                           << c.want;
  }
}

TEST_F(LocalAddressTest, IsLocalAddressList) {
  struct Case {
    const char* reason;
    const char* list;
    int32_t count;
    bool any;
    bool want;
  };
  const Case cases[] = {
      {"all local", "a@example.com;b@other.org", 2, false, true},
      {"one remote", "a@example.com;b@remote.net", 2, false, false},
      {"only the first count items are tested", "a@example.com;b@remote.net", 1, false, true},
      {"any: the second is local", "a@remote.net;b@example.com", 2, true, true},
      {"any: none is local", "a@remote.net;b@remote.org", 2, true, false},
      {"any: the local one is past the count", "a@remote.net;b@example.com", 1, true, false},
      {"count 0 with a list counts as 1", "a@example.com;b@remote.net", 0, false, true},
      {"count 0 with a list counts as 1 (any)", "a@remote.net;b@example.com", 0, true, false},
      {"an empty list and count 0", "", 0, false, false},
      {"an empty list and count 0 (any)", "", 0, true, false},
      {"an address without a domain takes the first domain", "postmaster", 1, false, true},
      {"items trimmed, brackets and case", " <a@EXAMPLE.com> ; b@Other.Org ", 2, false, true},
      {"an alias domain of the table is local", "a@alias.test", 1, false, true},
      {"items past the end make nothing local", "a@remote.net", 3, true, false},
      {"items past the end spoil nothing", "a@example.com", 3, false, true},
      {"an empty item in the middle", "a@example.com;;b@remote.net", 3, false, false},
      {"only empty items", ";;", 3, false, false},
      {"a negative count is 1", "a@example.com", -1, false, true},
      {"an empty domain is not local", "a@", 1, true, false},
      {"a huge count ends at the list's end", "a@example.com;b@other.org", 2147483647, false, true},
  };
  for (const Case& c : cases) {
    const bool got = IsLocalAddressList(c.list, c.count, c.any);
    EXPECT_EQ(got, c.want) << c.reason << " (\"" << c.list << "\", " << c.count << ", any " << c.any << "): got " << got
                           << ", want " << c.want;
  }
}

TEST_F(LocalAddressTest, FindDomainByBinding) {
  ASSERT_TRUE(SetDomainBinding(1, "192.0.2.5; 192.0.2.6", false));
  ASSERT_TRUE(SetDomainBinding(2, "192.0.2.6", false));
  ASSERT_TRUE(SetDomainEntryIP(4, "198.51.100.1"));
  struct Case {
    const char* ip;
    bool want;
    int32_t want_index;
  };
  const Case cases[] = {
      {"192.0.2.5", true, 1},    {"192.0.2.6", true, 1},  // the first in table order
      {"198.51.100.1", true, 4}, {"203.0.113.1", false, 77}, {"", false, 77},
  };
  for (const Case& c : cases) {
    // There is no domain 77, so finding this value unchanged shows that a failed search leaves the
    // caller's index alone. An empty address must not match the domains that have no binding.
    int32_t index = 77;
    const bool got = FindDomainByBinding(c.ip, index);
    EXPECT_EQ(got, c.want) << c.ip << ": got " << got << ", want " << c.want;
    EXPECT_EQ(index, c.want_index) << c.ip << ": got " << index << ", want " << c.want_index;
  }
}

}  // namespace
}  // namespace store
