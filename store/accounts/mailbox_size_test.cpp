#include "store/accounts/mailbox_size.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/crypto/md5.h"
#include "base/files/system_unit.h"
#include "base/record.h"
#include "base/test_support.h"
#include "store/accounts/account_record.h"
#include "store/accounts/quotas.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/domains/domains.h"

namespace store {
namespace {

class MailboxSizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreshConfigForTest(dir_.path());
    SetMailFolderForTest(dir_.path() + "/mail");
    ASSERT_TRUE(base::ForceDirectories(box()));
    // A figure from the start, however small the mailbox (a walk would
    // agree with a walk whatever it did).
    base::WriteFileForTest(box() + "/" + std::string(kMailboxSizeFileName), "");
  }
  void TearDown() override { TheConfig().Reset(); }

  std::string box() const { return dir_.path() + "/mail/example.com/ann"; }
  // What a walk of the mailbox counts (FolderSize, messages only).
  int64_t Walked() const {
    int64_t bytes = 0, count = 0, oldest = std::numeric_limits<int64_t>::max();
    FolderSize(box(), bytes, count, false, oldest);
    return bytes;
  }
  // Whether a message of `size` bytes fits ann's mailbox under a limit of
  // `limit_kb` kilobytes (the quota decision of delivery).
  static bool Fits(int64_t limit_kb, int64_t size) {
    UserRecord rec;
    rec.SetText(user_offset::kMailboxFolder, kMailboxFolderCapacity, "example.com\\ann\\");
    rec.SetByte(user_offset::kMailboxType, 1);
    rec.SetBool(user_offset::kLimitMailboxSize, true);
    rec.SetI32(user_offset::kLimitMailboxSizeValue, static_cast<int32_t>(limit_kb));
    return CheckMailboxQuota(rec, size, "example.com", nullptr, nullptr);
  }
  // A message stored as delivery stores one: written elsewhere, then given
  // its name in `folder` in one step, the figure told.
  void Store(const std::string& folder, const std::string& name, size_t size) {
    const std::string staged = dir_.path() + "/staged";
    base::WriteFileForTest(staged, std::string(size, 's'));
    MailboxChange change(folder);
    ASSERT_EQ(::rename(staged.c_str(), (folder + "/" + name).c_str()), 0);
    change.Stored(static_cast<int64_t>(size));
  }

  base::TempDirForTest dir_;
};

TEST(MailboxFigureTest, TextRoundTripAndRefusals) {
  MailboxFigure figure;
  figure.boot = "0b7c4f2e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
  figure.written_ns = 1700000000987654321;
  figure.folders["."] = {1700000000123456789, 300, 2, 1700000000, FolderState::kSound, 2049, 131074};
  figure.folders["inbox"] = {1700000000223456789, 5000, 12, 1700000001, FolderState::kDoubtful, 2049, 131075};
  figure.folders["Work/2024 q%1\n"] = {5, 6, 7, 8, FolderState::kOwnFigure};
  figure.folders["big"] = {9, 10, 11, 12, FolderState::kSound, std::numeric_limits<uint64_t>::max(),
                           std::numeric_limits<uint64_t>::max() - 1};
  const std::string text = FormatMailboxFigure(figure);
  EXPECT_EQ(ParseMailboxFigure(text), figure) << text;
  EXPECT_EQ(text.find("Work/2024 q"), std::string::npos) << "a blank in a name is escaped";
  EXPECT_NE(text.find("Work/2024%20q%251%0A "), std::string::npos) << text;
  EXPECT_NE(text.find("\r\ninbox 1700000000223456789 5000 12 1700000001 1 2049 131075\r\n"), std::string::npos)
      << "device and inode follow the state: " << text;
  MailboxFigure odd_boot;
  odd_boot.boot = "boot id\r\n";
  EXPECT_EQ(ParseMailboxFigure(FormatMailboxFigure(odd_boot))->boot, "-") << "a boot text outside its alphabet";

  auto with_digest = [](const std::string& body) { return body + "md5 " + base::MD5Str(body, true) + "\r\n"; };
  const std::string head = "mailsize 3 0b7c-4f2e 17\r\n";
  struct Case {
    std::string text;
    const char* why;
  };
  const Case refused[] = {
      {"", "empty"},
      {text.substr(0, text.size() - 10), "cut short (a killed write)"},
      {text.substr(0, 30) + "X" + text.substr(31), "one byte changed"},
      {"!" + text.substr(1), "the first byte spoiled (a store under way, or killed)"},
      {with_digest("mailsize 1\r\n. 1 2 3 4 5 6 7\r\n"), "the first version"},
      {with_digest("mailsize 3\r\n"), "no boot and no time"},
      {with_digest("mailsize 3 0B7C 17\r\n"), "a boot text in upper case"},
      {with_digest("mailsize 3 - -17\r\n"), "a negative time"},
      {with_digest(head + ". 1 2 3 4 0 6\r\n"), "a field missing"},
      {with_digest(head + ". 1 2 3 4 0\r\n"), "no device and inode"},
      {with_digest(head + ". 1 2 3 4 0 6 7 8\r\n"), "a field too many"},
      {with_digest("mailsize 2 0b7c-4f2e 17\r\n. 1 2 3 4 0 6 7\r\n"), "device and inode in the version without"},
      {with_digest(head + ". 1 2 x 4 0 6 7\r\n"), "not a number"},
      {with_digest(head + ". -1 2 3 4 0 6 7\r\n"), "a negative number"},
      {with_digest(head + ". 1 2 3 4 0 -6 7\r\n"), "a negative device"},
      {with_digest(head + ". 1 2 3 4 3 6 7\r\n"), "a state that does not exist"},
      {with_digest(head + ". 9223372036854775808 2 3 4 0 6 7\r\n"), "a time past 63 bits"},
      {with_digest(head + ". 1 2 3 4 0 6 18446744073709551616\r\n"), "an inode past 64 bits"},
      {with_digest(head + "../x 1 2 3 4 0 6 7\r\n"), "a folder climbing out"},
      {with_digest(head + "/etc 1 2 3 4 0 6 7\r\n"), "an absolute folder"},
      {with_digest(head + "a//b 1 2 3 4 0 6 7\r\n"), "an empty level"},
      {with_digest(head + "a%2 1 2 3 4 0 6 7\r\n"), "a cut escape"},
      {with_digest(head + "a 1 2 3 4 0 6 7\r\na 1 2 3 4 0 6 7\r\n"), "a folder twice"},
      {with_digest(head + ". 1 2 3 4 0 6 7\n"), "a bare LF"},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(ParseMailboxFigure(c.text)) << c.why;
  }
  const std::optional<MailboxFigure> empty = ParseMailboxFigure(with_digest(head));
  ASSERT_TRUE(empty) << "a mailbox of no folder";
  EXPECT_EQ(empty->boot, "0b7c-4f2e");
  EXPECT_EQ(empty->written_ns, 17);
  EXPECT_TRUE(empty->folders.empty());

  // A figure of the version that knew folders by name and time only is
  // read, every folder it calls sound taken as doubtful: it does not hold
  // and is counted again.
  const std::optional<MailboxFigure> older = ParseMailboxFigure(
      with_digest("mailsize 2 0b7c-4f2e 17\r\n. 5 300 2 8 0\r\ninbox 6 70 1 8 1\r\nbob 0 0 0 8 2\r\n"));
  ASSERT_TRUE(older) << "the version before";
  EXPECT_EQ(older->folders.at("."), (FolderFigure{5, 300, 2, 8, FolderState::kDoubtful}));
  EXPECT_EQ(older->folders.at("inbox"), (FolderFigure{6, 70, 1, 8, FolderState::kDoubtful}));
  EXPECT_EQ(older->folders.at("bob").state, FolderState::kOwnFigure);
}

// Random stores, changes from outside and damaged figure files, compared
// with a walk of the mailbox after every step.
TEST_F(MailboxSizeTest, AgreesWithAWalkWhateverHappens) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::string> folders = {box(), box() + "/inbox"};
  ASSERT_TRUE(base::ForceDirectories(folders[1]));
  std::vector<std::string> files;
  int n = 0;
  auto pick = [&](size_t size) { return std::uniform_int_distribution<size_t>(0, size - 1)(rng); };
  for (int step = 0; step < 300; ++step) {
    const std::string folder = folders[pick(folders.size())];
    ++n;
    const std::string name = std::to_string(n) + (n % 2 ? ".imap" : ".tmp");
    const size_t size = pick(5000);
    std::string what;
    switch (pick(8)) {
      case 0:
      case 1:
      case 2:
        what = "a store of delivery";
        Store(folder, name, size);
        files.push_back(folder + "/" + name);
        break;
      case 3:
        what = "a message added from outside";
        base::WriteFileForTest(folder + "/" + name, std::string(size, 'o'));
        files.push_back(folder + "/" + name);
        break;
      case 4:
        what = "a message removed from outside";
        if (files.empty()) break;
        ::unlink(files[pick(files.size())].c_str());
        break;
      case 5:
        what = "a folder added, or one other file";
        if (folders.size() < 8) {
          folders.push_back(folder + "/f" + std::to_string(n));
          ASSERT_TRUE(base::ForceDirectories(folders.back()));
        } else {
          base::WriteFileForTest(folder + "/notes" + std::to_string(n) + ".txt", "no message");
        }
        break;
      case 6:
        what = "the figure damaged";
        if (pick(2) == 0) {
          (void)::truncate((box() + "/mailsize.dat").c_str(), static_cast<off_t>(pick(200)));
        } else {
          base::WriteFileForTest(box() + "/mailsize.dat", base::RandomBytesForTest(rng, pick(100)));
        }
        break;
      default:
        what = "a check";
        break;
    }
    ASSERT_EQ(MailboxUsedBytes(box()), Walked()) << "after step " << step << ": " << what;
  }
}

// A folder whose time is unchanged is not read again: a file slipped in
// with the folder's time put back is not seen, until the figure is older
// than kMailboxSizeRecheck and the folder is counted again.
TEST_F(MailboxSizeTest, UnchangedFoldersAreNotReadUntilTheRecheck) {
  ASSERT_TRUE(base::ForceDirectories(box() + "/inbox"));
  Store(box() + "/inbox", "a.imap", 1000);
  EXPECT_EQ(MailboxUsedBytes(box()), 1000);
  for (int i = 0; i < 50; ++i) Store(box() + "/inbox", std::to_string(i) + ".imap", 10);
  EXPECT_EQ(MailboxUsedBytes(box()), 1500) << "stores of delivery follow in the figure";

  // A time of a past second, so that the figure holds on any file system
  // (one of the current second holds only where a step below it lies in
  // the same second).
  const timespec past[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (box() + "/inbox").c_str(), past, 0), 0);
  EXPECT_EQ(MailboxUsedBytes(box()), 1500);
  struct stat st {};
  ASSERT_EQ(::stat((box() + "/inbox").c_str(), &st), 0);
  base::WriteFileForTest(box() + "/inbox/slipped.imap", std::string(7000, 'x'));
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (box() + "/inbox").c_str(), times, 0), 0);
  EXPECT_EQ(MailboxUsedBytes(box()), 1500) << "the folder was read again";

  base::ManualClock later;
  later.SetWall(std::chrono::system_clock::now() + kMailboxSizeRecheck + std::chrono::minutes(1));
  base::ScopedClock use(later);
  EXPECT_EQ(MailboxUsedBytes(box()), 8500) << "the recheck counts the folder again";
}

// Another program removes folder x and renames folder y, of the same time
// (as a restore by tar or cp -a leaves them) and other bytes, to x: the
// name and the time are x's, the folder is another one. The next quota
// decision at the boundary is right, and the figure equals a walk.
TEST_F(MailboxSizeTest, AFolderReplacedByAnotherOfTheSameTimeIsCountedAgain) {
  ASSERT_TRUE(base::ForceDirectories(box() + "/inbox"));
  Store(box() + "/inbox", "a.imap", 3000);
  struct Case {
    const char* why;
    size_t x_bytes, y_bytes;
  };
  const Case cases[] = {
      {"x small, y large: the figure kept x's 1 000 where 50 000 are", 1000, 50000},
      {"x large, y small: the figure kept x's 50 000 where 1 000 are", 50000, 1000},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    base::WriteFileForTest(box() + "/" + std::string(kMailboxSizeFileName), "");  // a figure counted afresh
    const std::string x = box() + "/x" + std::to_string(n), y = box() + "/y" + std::to_string(n);
    ++n;
    ASSERT_TRUE(base::ForceDirectories(x));
    ASSERT_TRUE(base::ForceDirectories(y));
    base::WriteFileForTest(x + "/m.imap", std::string(c.x_bytes, 'x'));
    base::WriteFileForTest(y + "/m.imap", std::string(c.y_bytes, 'y'));
    const timespec restored[2] = {{1700000000, 0}, {1700000000, 0}};
    for (const std::string& f : {x, y}) ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), restored, 0), 0);
    ASSERT_EQ(MailboxUsedBytes(box()), Walked());
    ASSERT_EQ(MailboxUsedBytes(box()), Walked()) << "the figure holds for both folders";

    ASSERT_EQ(::unlink((x + "/m.imap").c_str()), 0);
    ASSERT_EQ(::rmdir(x.c_str()), 0);
    ASSERT_EQ(::rename(y.c_str(), x.c_str()), 0);

    const int64_t walked = Walked();
    const int64_t limit = walked / 1024 + 2;
    EXPECT_TRUE(Fits(limit, limit * 1024 + 1023 - walked)) << "the largest message that fits";
    EXPECT_FALSE(Fits(limit, limit * 1024 + 1024 - walked)) << "one byte more";
    EXPECT_EQ(MailboxUsedBytes(box()), walked);
  }
}

// A program that caches a folder's time with its listing, reads the folder
// again only when the time differs, and takes a time of the current second
// as unsettled (as Maildir readers do: such a time is not cached) sees
// every store, whatever the figure does to the folder's time and however
// the stores and looks fall into the seconds. The CTest entry
// mailbox_size_whole_seconds runs this on a file system with whole-second
// times too.
TEST_F(MailboxSizeTest, AReaderThatCachesFolderTimesSeesEveryStore) {
  const std::string inbox = box() + "/inbox";
  ASSERT_TRUE(base::ForceDirectories(inbox));
  struct Reader {
    bool cached = false;
    int64_t time_ns = 0;
    std::set<std::string> names;
    void Read(const std::string& folder) {
      const time_t now = ::time(nullptr);  // before the look at the folder
      struct stat st {};
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
      const int64_t t = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      if (cached && t == time_ns) return;
      names.clear();
      for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
      cached = st.st_mtim.tv_sec < now;
      time_ns = t;
    }
  };
  Reader reader;
  std::set<std::string> stored;
  std::mt19937 rng(std::random_device{}());
  // Over three seconds at least, stores close together and apart.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3200);
  for (int n = 0; n < 40 || std::chrono::steady_clock::now() < until; ++n) {
    const std::string name = "m" + std::to_string(n) + ".imap";
    Store(inbox, name, 100);
    stored.insert(name);
    if (n % 2 == 0) {
      ASSERT_EQ(MailboxUsedBytes(box()), Walked());  // the quota check's look
    }
    reader.Read(inbox);
    ASSERT_EQ(reader.names, stored) << "after store " << n;
    if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
  }
}

// A folder time ahead of the clock was set by a program, not stamped: the
// figure leaves it as it is (moved back, it could meet a time a reader
// cached) and counts the folder again while it lasts.
TEST_F(MailboxSizeTest, AFolderTimeAheadOfTheClockIsLeftAsItIs) {
  const std::string inbox = box() + "/inbox";
  ASSERT_TRUE(base::ForceDirectories(inbox));
  Store(inbox, "a.imap", 1000);
  const timespec ahead[2] = {{UTIME_OMIT, UTIME_OMIT}, {::time(nullptr) + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, inbox.c_str(), ahead, 0), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(MailboxUsedBytes(box()), Walked());
    struct stat st {};
    ASSERT_EQ(::stat(inbox.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, ahead[1].tv_sec) << "look " << i;
    EXPECT_EQ(st.st_mtim.tv_nsec, 0) << "look " << i;
    base::WriteFileForTest(inbox + "/b" + std::to_string(i) + ".imap", "bb");  // the kernel stamps it now
    ASSERT_EQ(::utimensat(AT_FDCWD, inbox.c_str(), ahead, 0), 0);
  }
}

// A store reported while the figure missed another change keeps its hands
// off: the next check counts the folder again.
TEST_F(MailboxSizeTest, AStoreAfterAnUnseenChangeLeavesTheFigure) {
  Store(box(), "a.tmp", 100);
  EXPECT_EQ(MailboxUsedBytes(box()), 100);
  ::unlink((box() + "/a.tmp").c_str());  // from outside, within the same clock tick
  Store(box(), "b.tmp", 50);
  EXPECT_EQ(MailboxUsedBytes(box()), 50);
  EXPECT_EQ(MailboxUsedBytes(box() + "/"), 50) << "a trailing separator names the same mailbox";
  EXPECT_EQ(MailboxUsedBytes(dir_.path() + "/mail/example.com/nobody"), 0) << "a missing mailbox";
  EXPECT_FALSE(base::ExistsForTest(dir_.path() + "/mail/example.com/nobody"));
}

// Another program changes the folder while a store is under way (between
// the store's look at the figure and its report): the figure does not keep
// what it missed.
TEST_F(MailboxSizeTest, AChangeFromOutsideDuringAStoreIsSeen) {
  const std::string inbox = box() + "/inbox";
  ASSERT_TRUE(base::ForceDirectories(inbox));
  ASSERT_TRUE(base::ForceDirectories(box() + "/Old"));
  struct Case {
    const char* why;
    std::function<void()> outside;
  };
  int n = 0;
  const Case cases[] = {
      {"a 50 000-byte message removed", [&] { ::unlink((inbox + "/big.imap").c_str()); }},
      {"a message added", [&] { base::WriteFileForTest(inbox + "/added" + std::to_string(n) + ".imap", "xyz"); }},
      {"a message moved to another folder",
       [&] { (void)::rename((inbox + "/big.imap").c_str(), (box() + "/Old/big.imap").c_str()); }},
      {"a message moved in from another folder",
       [&] {
         const std::string to = inbox + "/big" + std::to_string(n) + ".imap";
         (void)::rename((box() + "/Old/big.imap").c_str(), to.c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ++n;
    // Made anew, not rewritten in place (which changes no folder time).
    for (const std::string& f : {inbox + "/big.imap", box() + "/Old/big.imap"}) ::unlink(f.c_str());
    base::WriteFileForTest(inbox + "/big.imap", std::string(50000, 'b'));
    base::WriteFileForTest(box() + "/Old/big.imap", std::string(40000, 'o'));
    ASSERT_EQ(MailboxUsedBytes(box()), Walked());
    const std::string staged = dir_.path() + "/staged";
    base::WriteFileForTest(staged, std::string(700, 's'));
    {
      MailboxChange change(inbox);
      c.outside();
      ASSERT_EQ(::rename(staged.c_str(), (inbox + "/ours" + std::to_string(n) + ".imap").c_str()), 0);
      change.Stored(700);
    }
    EXPECT_EQ(MailboxUsedBytes(box()), Walked()) << "right after the store";
    // And a change right after the store, within the same clock tick.
    c.outside();
    EXPECT_EQ(MailboxUsedBytes(box()), Walked()) << "right after the store and another change";
  }
}

// A mailbox without a figure is walked - nothing is held or written - until
// a walk counts kFigureFromFiles messages; from then on it keeps a figure.
TEST_F(MailboxSizeTest, SmallMailboxesAreWalkedLargeOnesKeepAFigure) {
  const std::string figure = box() + "/" + std::string(kMailboxSizeFileName);
  ASSERT_EQ(::unlink(figure.c_str()), 0);
  ASSERT_TRUE(base::ForceDirectories(box() + "/inbox"));
  for (int i = 0; i + 1 < kFigureFromFiles; ++i) {
    base::WriteFileForTest(box() + "/inbox/" + std::to_string(i) + ".imap", std::string(10, 'm'));
  }
  base::WriteFileForTest(box() + "/notes.txt", std::string(5000, 'n'));  // no message
  EXPECT_EQ(MailboxUsedBytes(box()), 10 * (kFigureFromFiles - 1));
  EXPECT_FALSE(base::ExistsForTest(figure)) << "one message short of a figure";
  Store(box() + "/inbox", "last.imap", 10);  // a store into a mailbox without a figure changes nothing else
  EXPECT_FALSE(base::ExistsForTest(figure));
  EXPECT_EQ(MailboxUsedBytes(box(), false), 10 * kFigureFromFiles);
  EXPECT_FALSE(base::ExistsForTest(figure)) << "asked not to make one";
  EXPECT_EQ(MailboxUsedBytes(box()), 10 * kFigureFromFiles);
  EXPECT_TRUE(base::ExistsForTest(figure));
  Store(box() + "/inbox", "more.imap", 10);
  EXPECT_EQ(MailboxUsedBytes(box()), 10 * kFigureFromFiles + 10);
}

// The figure is trusted only when it was written in this boot by a clock
// that was not set back since; otherwise every folder is counted again.
TEST_F(MailboxSizeTest, AFigureOfAnotherBootOrAClockSetBackIsCountedAgain) {
  ASSERT_TRUE(base::ForceDirectories(box() + "/inbox"));
  Store(box() + "/inbox", "a.imap", 1000);
  // Folder times of a past second: the figure holds on any file system.
  const timespec past[2] = {{1700000000, 0}, {1700000000, 0}};
  for (const std::string& f : {box(), box() + "/inbox"}) ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), past, 0), 0);
  ASSERT_EQ(MailboxUsedBytes(box()), 1000);
  const std::string file = box() + "/" + std::string(kMailboxSizeFileName);
  const std::optional<MailboxFigure> good = ParseMailboxFigure(base::ReadFileForTest(file));
  ASSERT_TRUE(good);
  ASSERT_NE(good->boot, "-");
  struct Case {
    const char* why;
    std::function<void(MailboxFigure&)> change;
    int64_t want;
  };
  const Case cases[] = {
      {"this boot, a clock since: trusted (so a figure 999 high shows)", [](MailboxFigure&) {}, 1999},
      {"another boot", [](MailboxFigure& f) { f.boot = "00000000-1111-2222-3333-444444444444"; }, 1000},
      {"no boot known", [](MailboxFigure& f) { f.boot = "-"; }, 1000},
      {"written by a clock ahead of now (set back since)",
       [](MailboxFigure& f) { f.written_ns += int64_t{3600} * 1'000'000'000; }, 1000},
  };
  for (const Case& c : cases) {
    MailboxFigure f = *good;
    f.folders["inbox"].bytes += 999;
    c.change(f);
    base::WriteFileForTest(file, FormatMailboxFigure(f));  // in place: the folder's time stays
    EXPECT_EQ(MailboxUsedBytes(box()), c.want) << c.why;
  }
}

// The figure's digest has no key: a program that may write the mailbox
// folder can write a figure with a right digest whose folders add up past
// 2^63 (as a sum of int64 they would wrap to a few bytes). Such a figure is
// no figure: an over-limit message is refused and the mailbox is counted
// again, the figure rewritten with what the folders hold.
TEST_F(MailboxSizeTest, AFigureWhoseCountsAddPast63BitsIsCountedAgain) {
  ASSERT_TRUE(base::ForceDirectories(box() + "/inbox"));
  ASSERT_TRUE(base::ForceDirectories(box() + "/Sent"));
  Store(box(), "a.tmp", 3000);
  Store(box() + "/inbox", "b.imap", 4000);
  Store(box() + "/Sent", "c.imap", 2000);
  // Folder times of a past second: the figure holds on any file system.
  const timespec past[2] = {{1700000000, 0}, {1700000000, 0}};
  for (const std::string& f : {box(), box() + "/inbox", box() + "/Sent"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), past, 0), 0);
  }
  ASSERT_EQ(MailboxUsedBytes(box()), 9000);
  const std::string file = box() + "/" + std::string(kMailboxSizeFileName);
  const std::optional<MailboxFigure> good = ParseMailboxFigure(base::ReadFileForTest(file));
  ASSERT_TRUE(good);
  ASSERT_EQ(good->folders.size(), 3u);
  auto fits = [](int64_t size) {
    UserRecord rec;
    rec.SetText(user_offset::kMailboxFolder, kMailboxFolderCapacity, "example.com\\ann\\");
    rec.SetByte(user_offset::kMailboxType, 1);
    rec.SetBool(user_offset::kLimitMailboxSize, true);
    rec.SetI32(user_offset::kLimitMailboxSizeValue, 10);  // 10 KB; 9 000 bytes are used
    return CheckMailboxQuota(rec, size, "example.com", nullptr, nullptr);
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* why;
    int64_t root, inbox, sent;  // bytes of ".", "inbox", "Sent"
  };
  const Case cases[] = {
      // 2 * (2^63 - 1) + 102 = 2^64 + 100: 100 bytes once wrapped.
      {"three folders adding up to 2^64 + 100", kMax, kMax, 102},
      {"two folders adding up past 2^63", kMax - 10, 20, 0},
      {"one folder at the largest size, the others holding bytes", kMax, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MailboxFigure f = *good;
    f.folders["."].bytes = c.root;
    f.folders["inbox"].bytes = c.inbox;
    f.folders["Sent"].bytes = c.sent;
    const std::string forged = FormatMailboxFigure(f);  // a right digest
    EXPECT_FALSE(ParseMailboxFigure(forged)) << "no figure";
    base::WriteFileForTest(file, forged);  // in place: the folder's time stays
    EXPECT_FALSE(fits(4000)) << "9 000 + 4 000 bytes are past 10 KB";
    EXPECT_TRUE(fits(1000)) << "9 000 + 1 000 bytes fit";
    const std::optional<MailboxFigure> again = ParseMailboxFigure(base::ReadFileForTest(file));
    ASSERT_TRUE(again) << "counted again and written";
    EXPECT_EQ(again->folders.at(".").bytes, 3000);
    EXPECT_EQ(again->folders.at("inbox").bytes, 4000);
    EXPECT_EQ(again->folders.at("Sent").bytes, 2000);
    EXPECT_EQ(MailboxUsedBytes(box()), 9000);
  }
  // The sums stop at the largest count; they never wrap.
  EXPECT_EQ(AddSizes(kMax, 1), kMax);
  EXPECT_EQ(AddSizes(kMax - 5, 5), kMax);
  EXPECT_EQ(AddSizes(kMax / 2, kMax / 2), kMax - 1);
}

// A folder of the domain that is no mailbox (no figure of its own) is
// counted through the figures of the folders below it. One of them forged
// with a right digest, its folders adding up to exactly INT64_MAX, is a
// figure that holds; added to the folder's own 2048 bytes the sum stops at
// INT64_MAX, which no domain quota admits (it wrapped below zero, and any
// message was let in).
TEST_F(MailboxSizeTest, AForgedFigureBelowAFolderWithoutOneCannotWrapTheDomainSum) {
  const std::string domain = dir_.path() + "/mail/example.com";
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* why;
    std::string inner;  // below the folder "carl", the folder with the forged figure
  };
  const Case cases[] = {
      {"the forged figure right below", "old"},
      {"the forged figure two folders below, a folder without one between", "x/old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string carl = domain + "/carl";
    std::filesystem::remove_all(carl);
    const std::string inner = carl + "/" + c.inner;
    ASSERT_TRUE(base::ForceDirectories(inner + "/inbox"));
    base::WriteFileForTest(carl + "/a.tmp", std::string(2048, 'c'));
    base::WriteFileForTest(inner + "/" + std::string(kMailboxSizeFileName), "");
    Store(inner, "b.tmp", 100);
    Store(inner + "/inbox", "c.imap", 200);
    const timespec past[2] = {{1700000000, 0}, {1700000000, 0}};
    for (const std::string& f : {inner, inner + "/inbox"}) {
      ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), past, 0), 0);
    }
    ASSERT_EQ(MailboxUsedBytes(inner), 300);
    const std::string file = inner + "/" + std::string(kMailboxSizeFileName);
    std::optional<MailboxFigure> f = ParseMailboxFigure(base::ReadFileForTest(file));
    ASSERT_TRUE(f);
    f->folders["."].bytes = kMax - 1000;
    f->folders["inbox"].bytes = 1000;
    const std::string forged = FormatMailboxFigure(*f);  // a right digest
    ASSERT_TRUE(ParseMailboxFigure(forged)) << "exactly INT64_MAX is a size a figure may hold";
    base::WriteFileForTest(file, forged);  // in place: the folder's time stays
    ASSERT_EQ(FolderTreeUsedBytes(inner), kMax) << "the forged figure holds";

    EXPECT_EQ(FolderTreeUsedBytes(carl), kMax);
    DomainRecord rec{};
    base::StoreLE<int32_t>(rec, 57, 10);  // a disk quota of 10 KB
    int64_t used = 0;
    EXPECT_FALSE(CheckDomainDiskQuota("example.com", &rec, &used, box())) << "no message fits";
    EXPECT_EQ(used, kMax);
  }
}

// A mailbox inside a mailbox, each with its figure: the outer one counts
// the inner one through the inner figure, under the inner lock - the one
// the inner mailbox's stores take - and keeps no figure of its folders.
TEST_F(MailboxSizeTest, AMailboxInsideAMailboxIsCountedByItsOwnFigure) {
  const std::string inner = box() + "/bob";
  ASSERT_TRUE(base::ForceDirectories(inner + "/inbox"));
  base::WriteFileForTest(inner + "/" + std::string(kMailboxSizeFileName), "");
  Store(box(), "a.tmp", 100);
  Store(inner + "/inbox", "b.imap", 20);
  EXPECT_EQ(MailboxUsedBytes(inner), 20);
  EXPECT_EQ(MailboxUsedBytes(box()), 120);
  for (int i = 0; i < 5; ++i) {
    Store(inner + "/inbox", "c" + std::to_string(i) + ".imap", 3);
    EXPECT_EQ(MailboxUsedBytes(box()), Walked());
  }
  const std::optional<MailboxFigure> outer =
      ParseMailboxFigure(base::ReadFileForTest(box() + "/" + std::string(kMailboxSizeFileName)));
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->folders.count("bob/inbox"), 0u);
  ASSERT_EQ(outer->folders.count("bob"), 1u);
  EXPECT_EQ(outer->folders.at("bob").state, FolderState::kOwnFigure);
  ::unlink((inner + "/" + std::string(kMailboxSizeFileName)).c_str());
  EXPECT_EQ(MailboxUsedBytes(box()), Walked()) << "the inner figure gone, the outer one counts its folders";
}

// A store right below the mailbox folder, told through the open mailbox
// folder as delivery tells it, is kept by the mailbox's figure while that
// figure's record of the folder holds (the record stays sound), and by the
// folder's own figure when the folder has one: made before the outer
// figure counted it, or after.
TEST_F(MailboxSizeTest, AStoreRightBelowTheMailboxReachesTheFigureThatKeepsItsFolder) {
  const std::string inbox = box() + "/inbox";
  ASSERT_TRUE(base::ForceDirectories(inbox));
  const base::UniqueFd mailbox(::open(box().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const base::UniqueFd folder(::open(inbox.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(mailbox && folder);
  int n = 0;
  auto store = [&](size_t size) {
    const std::string staged = dir_.path() + "/staged";
    base::WriteFileForTest(staged, std::string(size, 's'));
    MailboxChange change(mailbox.get(), "inbox", folder.get());
    ASSERT_EQ(::renameat(AT_FDCWD, staged.c_str(), folder.get(), ("m" + std::to_string(n++) + ".imap").c_str()), 0);
    change.Stored(static_cast<int64_t>(size));
  };
  auto state_of = [&](const std::string& root, const std::string& key) {
    const std::optional<MailboxFigure> f =
        ParseMailboxFigure(base::ReadFileForTest(root + "/" + std::string(kMailboxSizeFileName)));
    return f && f->folders.count(key) == 1 ? static_cast<int>(f->folders.at(key).state) : -1;
  };
  auto inner_walked = [&] {
    int64_t bytes = 0, count = 0, oldest = std::numeric_limits<int64_t>::max();
    FolderSize(inbox, bytes, count, false, oldest);
    return bytes;
  };

  // Whether the file system keeps times finer than the second: only there
  // can a store seal its folder and keep the record sound (the CTest entry
  // mailbox_size_whole_seconds runs this where it cannot).
  const bool sealable = [&] {
    for (int i = 0; i < 3; ++i) {
      base::WriteFileForTest(dir_.path() + "/probe", "");
      struct stat st {};
      if (::stat((dir_.path() + "/probe").c_str(), &st) == 0 && st.st_mtim.tv_nsec != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return false;
  }();

  // The mailbox's figure keeps the inbox: each store keeps its record sound.
  ASSERT_EQ(MailboxUsedBytes(box()), 0);
  for (int i = 0; i < 3; ++i) {
    store(100);
    if (sealable) {
      EXPECT_EQ(state_of(box(), "inbox"), static_cast<int>(FolderState::kSound)) << "store " << i;
    }
    EXPECT_EQ(MailboxUsedBytes(box()), Walked());
  }

  // The inbox gets a figure of its own after the outer one counted it.
  base::WriteFileForTest(inbox + "/" + std::string(kMailboxSizeFileName), "");
  for (int i = 0; i < 3; ++i) {
    store(10);
    EXPECT_EQ(MailboxUsedBytes(box()), Walked()) << "store " << i;
    EXPECT_EQ(MailboxUsedBytes(inbox), inner_walked()) << "store " << i;
  }
  EXPECT_EQ(state_of(box(), "inbox"), static_cast<int>(FolderState::kOwnFigure));
  // Now the outer figure has it as a mailbox of its own: the inner figure
  // keeps the stores.
  for (int i = 0; i < 3; ++i) {
    store(7);
    if (sealable) {
      EXPECT_EQ(state_of(inbox, "."), static_cast<int>(FolderState::kSound)) << "store " << i;
    }
    EXPECT_EQ(MailboxUsedBytes(inbox), inner_walked()) << "store " << i;
    EXPECT_EQ(MailboxUsedBytes(box()), Walked()) << "store " << i;
  }
}

// A child stores and checks without pause and is killed at random moments;
// whatever state the figure is left in, the next check agrees with a walk.
// The watch of a folder stays with the process between its stores (the
// next delivery into the mailbox finds it in place), and what it sees
// meanwhile - another process storing and another program adding a
// message between two stores of this one - still leaves the figure right:
// the quota decision refuses at the right byte.
TEST_F(MailboxSizeTest, AWatchKeptBetweenStoresMissesNothingOfOtherProcesses) {
  // The folders this process's inotify instance watches, by inode.
  const auto watched = [] {
    std::set<unsigned long> inodes;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string() != "anon_inode:inotify") continue;
      const std::string info = base::ReadFileForTest("/proc/self/fdinfo/" + e.path().filename().string());
      for (size_t at = info.find(" ino:"); at != std::string::npos; at = info.find(" ino:", at + 1)) {
        inodes.insert(std::stoul(info.substr(at + 5), nullptr, 16));
      }
    }
    return inodes;
  };
  const std::string inbox = box() + "/inbox";
  ASSERT_TRUE(base::ForceDirectories(inbox));
  struct stat st {};
  ASSERT_EQ(::stat(inbox.c_str(), &st), 0);
  Store(inbox, "a.imap", 3000);
  ASSERT_EQ(MailboxUsedBytes(box()), 3000);
  EXPECT_EQ(watched().count(static_cast<unsigned long>(st.st_ino)), 1u) << "the watch stays after the store";

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Another delivering process, and another program, between two
      // stores of this one.
      const std::string staged = dir_.path() + "/staged-child";
      base::WriteFileForTest(staged, std::string(5000, 'c'));
      {
        MailboxChange change(inbox);
        if (::rename(staged.c_str(), (inbox + "/child" + std::to_string(round) + ".imap").c_str()) != 0) _exit(1);
        change.Stored(5000);
      }
      base::WriteFileForTest(inbox + "/outside" + std::to_string(round) + ".imap", std::string(2000, 'o'));
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Store(inbox, "ours" + std::to_string(round) + ".imap", 700);
    const int64_t walked = Walked();
    ASSERT_EQ(walked, 3000 + (round + 1) * 7700);
    const int64_t limit = walked / 1024 + 2;
    EXPECT_TRUE(Fits(limit, limit * 1024 + 1023 - walked)) << "the largest message that fits";
    EXPECT_FALSE(Fits(limit, limit * 1024 + 1024 - walked)) << "one byte more";
    EXPECT_EQ(MailboxUsedBytes(box()), walked);
  }
}

TEST_F(MailboxSizeTest, KillsNeverLeaveAWrongFigure) {
  ASSERT_TRUE(base::ForceDirectories(box() + "/inbox"));
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const int rounds = base::CrashKillsForTest(30);
  for (int round = 0; round < rounds; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        const std::string folder = i % 3 == 0 ? box() : box() + "/inbox";
        const std::string staged = dir_.path() + "/staged" + std::to_string(getpid());
        base::WriteFileForTest(staged, std::string(static_cast<size_t>(i % 977), 'k'));
        MailboxChange change(folder);
        if (::rename(staged.c_str(), (folder + "/" + std::to_string(round) + "_" + std::to_string(i) + ".imap").c_str()) != 0) _exit(1);
        change.Stored(i % 977);
        (void)MailboxUsedBytes(box());
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(MailboxUsedBytes(box()), Walked()) << "after kill " << round;
  }
}

}  // namespace
}  // namespace store
