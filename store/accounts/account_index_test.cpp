#include "store/accounts/account_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/files/atomic_file.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "store/accounts/account_file.h"
#include "store/accounts/groups.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/config_hold.h"
#include "store/config/scramble.h"
#include "store/domains/domains.h"

namespace store {
namespace {

constexpr size_t kSize = kUserRecordSize;

// The reference: the plain records of the file, read whole.
std::vector<UserRecord> FileRecords(const std::string& path) {
  const std::string bytes = base::ReadFileForTest(path);
  std::vector<UserRecord> out;
  for (size_t at = 0; at + kSize <= bytes.size(); at += kSize) {
    UserRecord r;
    std::memcpy(r.data(), bytes.data() + at, kSize);
    ScrambleBuffer(r.span(), 0);
    out.push_back(r);
  }
  return out;
}

// The scans the look-ups stand for, over the reference records.
int32_t ScanAliases(const std::vector<UserRecord>& recs, const std::string& list) {
  for (size_t i = 0; i < recs.size(); ++i) {
    if (IsAliasMemberOf(list, recs[i].Aliases(), "example.com")) return static_cast<int32_t>(i);
  }
  return -1;
}

std::vector<int32_t> ScanMailbox(const std::vector<UserRecord>& recs, const std::string& name) {
  std::vector<int32_t> out;
  for (size_t i = 0; i < recs.size(); ++i) {
    if (recs[i].Kind() == kUserAccount && base::LowerAscii(recs[i].Mailbox()) == base::LowerAscii(name)) {
      out.push_back(static_cast<int32_t>(i));
    }
  }
  return out;
}

std::string Stored(const UserRecord& plain) {
  UserRecord r = plain;
  ScrambleBuffer(r.span(), 0);
  return std::string(reinterpret_cast<const char*>(r.data()), kSize);
}

class AccountIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreshConfigForTest(dir_.path());
    ASSERT_TRUE(AddDomainEntry("example.com"));
    // "[grp]" holds b and x, and c's address in the domain: a record naming
    // it answers to all three.
    base::WriteFileForTest(dir_.path() + "/config/groups.dat", "[grp]\r\nb\r\nx\r\nc@example.com\r\n");
  }
  void TearDown() override { TheConfig().Reset(); }

  std::string users() const { return dir_.path() + "/config/example.com/users.cfg"; }

  // Appends a user account of each alias to the domain's file; the record
  // of the last one.
  static UserRecord StoreUsers(std::initializer_list<const char*> aliases) {
    UserRecord r;
    r.SetByte(user_offset::kAccountType, kUserAccount);
    for (const char* alias : aliases) {
      r.SetText(user_offset::kAliases, kAliasesCapacity, alias);
      EXPECT_TRUE(WriteUserRecord(0, r, -1, false)) << alias;
    }
    return r;
  }

  base::TempDirForTest dir_;
};

// Vocabulary small enough that ties, duplicates and groups happen often.
const char* const kAliasWords[] = {"a", "b", "c", "d", "x", "[grp]", " A ", "B", "c ", ""};
const char* const kMailboxes[] = {"m1", "M1", "m2", "", " m1"};
const char* const kQueries[] = {"a", "A", "b", "x", "c", " c", "c ", "a;b", "d; x", "[grp]", "", ";", " a ", "m1"};

UserRecord RandomRecord(std::mt19937& rng) {
  UserRecord r;
  r.SetByte(user_offset::kAccountType, rng() % 4 == 0 ? 1 : kUserAccount);
  std::string aliases;
  const int items = static_cast<int>(rng() % 3) + 1;
  for (int i = 0; i < items; ++i) {
    if (i > 0) aliases += ';';
    aliases += kAliasWords[rng() % std::size(kAliasWords)];
  }
  if (aliases.empty() || aliases == ";") aliases = "z";
  r.SetText(user_offset::kAliases, kAliasesCapacity, aliases);
  r.SetText(user_offset::kMailbox, kMailboxCapacity, kMailboxes[rng() % std::size(kMailboxes)]);
  // Serials as other programs may leave them: none (derived from the
  // alias), a few that repeat, or random ones.
  const uint32_t serial = rng() % 4;
  r.SetStoredSerial(serial == 0 ? 0 : serial == 1 ? 1 + rng() % 3 : rng());
  return r;
}

// Writes `bytes` at `offset` as another program would (no library call,
// so the index hears nothing) and gives the file a time no earlier write
// had: the stamp is what tells one state from another.
void ForeignWrite(const std::string& path, const std::string& bytes, off_t offset, int64_t& clock_ns) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  clock_ns += 1000;
  const timespec times[2] = {{clock_ns / 1000000000, clock_ns % 1000000000},
                             {clock_ns / 1000000000, clock_ns % 1000000000}};
  ASSERT_EQ(futimens(fd, times), 0);
  close(fd);
}

// Random sequences of writes of this process (append, overwrite, delete)
// and of another program (append, overwrite, a torn tail, a replaced file)
// against the reference scan after every step: the first match in file
// order, the same ties, for alias lists and mailbox names.
TEST_F(AccountIndexTest, AgreesWithTheScanOnRandomOperations) {
  const uint32_t seed = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::printf("AgreesWithTheScanOnRandomOperations seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int64_t clock_ns = 1700000000LL * 1000000000LL;
  const int32_t d = 0;
  for (int step = 0; step < 600; ++step) {
    std::vector<UserRecord> recs = FileRecords(users());
    const int32_t count = static_cast<int32_t>(recs.size());
    const int op = static_cast<int>(rng() % 10);
    std::string what;
    // A file with a torn tail is damaged: this process's changes are
    // refused and leave it as it is, until another program's whole write
    // makes it whole again.
    const std::string before = base::ReadFileForTest(users());
    const bool torn = before.size() % kSize != 0;
    auto changed = [&](bool done) {
      if (!torn) return done;
      EXPECT_FALSE(done) << "a change of a damaged file";
      EXPECT_EQ(base::ReadFileForTest(users()), before);
      return true;
    };
    if (op <= 2 || count == 0) {
      UserRecord r = RandomRecord(rng);
      ASSERT_TRUE(changed(WriteUserRecord(d, r, -1, false)));
      what = "append";
    } else if (op == 3) {
      UserRecord r = RandomRecord(rng);
      ASSERT_TRUE(changed(WriteUserRecord(d, r, static_cast<int32_t>(rng() % count), false)));
      what = "overwrite";
    } else if (op == 4) {
      ASSERT_TRUE(changed(DeleteUserRecord(d, static_cast<int32_t>(rng() % count))));
      what = "delete";
    } else if (op == 5) {
      ForeignWrite(users(), Stored(RandomRecord(rng)), static_cast<off_t>(count) * kSize, clock_ns);
      what = "foreign append";
    } else if (op == 6) {
      ForeignWrite(users(), Stored(RandomRecord(rng)), static_cast<off_t>(rng() % count) * kSize, clock_ns);
      what = "foreign overwrite";
    } else if (op == 7) {
      // Half a record at the end: not a record; the file is damaged until a
      // whole write of another program goes over it.
      ForeignWrite(users(), Stored(RandomRecord(rng)).substr(0, kSize / 2), static_cast<off_t>(count) * kSize,
                   clock_ns);
      what = "foreign torn tail";
    } else if (op == 8) {
      std::string all;
      for (int i = 0; i < count; ++i) all += Stored(rng() % 3 == 0 ? RandomRecord(rng) : recs[static_cast<size_t>(i)]);
      ASSERT_TRUE(base::ReplaceFile(users(), all).ok());
      what = "foreign replace";
    } else {
      what = "look only";
    }
    SCOPED_TRACE("step " + std::to_string(step) + " after " + what);
    recs = FileRecords(users());
    for (const char* q : kQueries) {
      ASSERT_EQ(FindUserIndex(d, q), ScanAliases(recs, q)) << "FindUserIndex(\"" << q << "\")";
      ASSERT_EQ(IsAliasFree("example.com", q), ScanAliases(recs, q) < 0) << "IsAliasFree(\"" << q << "\")";
      UserRecord got;
      const int32_t at = FindUserInDomain("example.com", q, got);
      ASSERT_EQ(at, ScanAliases(recs, q)) << "FindUserInDomain(\"" << q << "\")";
      if (at >= 0) {
        ASSERT_EQ(got, recs[static_cast<size_t>(at)]);
      }
    }
    for (const char* m : kMailboxes) {
      std::vector<int32_t> seen;
      const std::string key = base::LowerAscii(m);
      (void)VisitUserCandidates("example.com", false, key, [&](int32_t pos, UserRecord& r) {
        if (r.Kind() == kUserAccount && base::LowerAscii(r.Mailbox()) == key) seen.push_back(pos);
        return false;
      });
      ASSERT_EQ(seen, ScanMailbox(recs, m)) << "mailbox \"" << m << "\"";
    }
    // The serials by position and the look-up by serial agree with the
    // file (foreign writes put records of random serials, also repeated
    // and derived ones, in it).
    const std::shared_ptr<const std::vector<uint64_t>> serials = UserSerialsNow(d);
    ASSERT_TRUE(serials);
    ASSERT_EQ(serials->size(), recs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
      ASSERT_EQ((*serials)[i], recs[i].Serial()) << "position " << i;
      UserRecord got;
      const int32_t at = FindUserBySerial(d, recs[i].Serial(), got);
      int32_t first = 0;
      while (recs[static_cast<size_t>(first)].Serial() != recs[i].Serial()) ++first;
      ASSERT_EQ(at, first) << "serial of position " << i;
    }
  }
  const UserIndexStats stats = GetUserIndexStats(users());
  EXPECT_GT(stats.extensions, 0) << "appends of another program are read incrementally";
}

// Writes of this process keep the index without reading the file again.
TEST_F(AccountIndexTest, OwnWritesAreNotedWithoutARebuild) {
  UserRecord r;
  r.SetByte(user_offset::kAccountType, kUserAccount);
  for (int i = 0; i < 50; ++i) {
    r.SetText(user_offset::kAliases, kAliasesCapacity, "u" + std::to_string(i));
    ASSERT_TRUE(WriteUserRecord(0, r, -1, false));
    ASSERT_EQ(FindUserIndex(0, "u" + std::to_string(i)), i);
  }
  r.SetText(user_offset::kAliases, kAliasesCapacity, "renamed");
  ASSERT_TRUE(WriteUserRecord(0, r, 7, false));
  EXPECT_EQ(FindUserIndex(0, "u7"), -1);
  EXPECT_EQ(FindUserIndex(0, "renamed"), 7);
  // A delete moves every later record down by one.
  ASSERT_TRUE(DeleteUserRecord(0, 3));
  EXPECT_EQ(FindUserIndex(0, "u3"), -1);
  EXPECT_EQ(FindUserIndex(0, "u4"), 3);
  EXPECT_EQ(FindUserIndex(0, "renamed"), 6);
  EXPECT_EQ(FindUserIndex(0, "u49"), 48);
  const UserIndexStats s = GetUserIndexStats(users());
  EXPECT_EQ(s.builds, 1) << "one build at the first look-up, then only notes";
  EXPECT_EQ(s.records, 49);
}

// A delete prepared before the lock is renamed into place only while the
// file is as it was copied and this process wrote no account file since;
// otherwise the delete copies anew and loses nothing written meanwhile.
TEST_F(AccountIndexTest, APreparedDeleteStandsOnlyForTheFileItCopied) {
  UserRecord r = StoreUsers({"a", "b", "c"});
  auto aliases = [&] {
    std::string out;
    for (const UserRecord& rec : FileRecords(users())) out += rec.Aliases() + " ";
    return out;
  };
  struct Case {
    const char* between;  // what happens between the copy and the delete
    const char* want;
  };
  const Case cases[] = {
      {"", "a c "},
      {"append", "a c d "},    // a write of this process
      {"foreign", "a x "},     // another program replaced the file
      {"other index", "b c "}  // prepared for another record: not used
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.between);
    std::string fresh;
    for (const char* alias : {"a", "b", "c"}) {
      r.SetText(user_offset::kAliases, kAliasesCapacity, alias);
      fresh += Stored(r);
    }
    ASSERT_TRUE(base::ReplaceFile(users(), fresh).ok());
    UserIndexInvalidate(users());
    PreparedUserDelete prepared;
    PrepareUserDelete(0, 1, prepared);
    ASSERT_TRUE(prepared.replace.ready());
    const std::string between = c.between;
    int32_t index = 1;
    if (between == "append") {
      r.SetText(user_offset::kAliases, kAliasesCapacity, "d");
      ASSERT_TRUE(WriteUserRecord(0, r, -1, false));
    } else if (between == "foreign") {
      std::string other;
      for (const char* alias : {"a", "b", "x"}) {
        r.SetText(user_offset::kAliases, kAliasesCapacity, alias);
        other += Stored(r);
      }
      ASSERT_TRUE(base::ReplaceFile(users(), other).ok());
    } else if (between == "other index") {
      index = 0;
    }
    ASSERT_TRUE(DeleteUserRecord(0, index, &prepared));
    EXPECT_EQ(aliases(), c.want);
    EXPECT_EQ(FindUserIndex(0, "c"), std::string(c.want).find('c') == std::string::npos ? -1 : 1);
  }
  // No temporary is left beside the file by the copies not used.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/config/example.com")) {
    entries += e.path().filename().string().front() == '.';
  }
  EXPECT_EQ(entries, 0);
}

// The files the index keeps open between look-ups (read through
// /proc/self/fd), by the folder they lie in.
int OpenFilesUnder(const std::string& folder) {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    char link[4096];
    const ssize_t len = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
    if (len > 0 && std::string(link, static_cast<size_t>(len)).rfind(folder, 0) == 0) ++n;
  }
  return n;
}

// Many account files: at most kKeptUserFiles stay open, the answers stay
// right for files whose kept descriptor was closed, and a dropped index
// closes its file (a deleted domain's file must not stay allocated).
TEST_F(AccountIndexTest, KeptFilesStayBoundedAndClose) {
  const std::string folder = dir_.path() + "/many";
  ASSERT_TRUE(base::ForceDirectories(folder));
  const int files = static_cast<int>(kKeptUserFiles) + 10;
  auto path = [&](int i) { return folder + "/users" + std::to_string(i) + ".cfg"; };
  for (int i = 0; i < files; ++i) {
    UserRecord r;
    r.SetText(user_offset::kAliases, kAliasesCapacity, "a" + std::to_string(i));
    base::WriteFileForTest(path(i), Stored(r));
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < files; ++i) {
      UserIndexLookup found;
      ASSERT_EQ(UserIndexFind(path(i), UserIndexQuery::Aliases("a" + std::to_string(i)), found), IndexAnswer::kOk);
      ASSERT_EQ(found.candidates.size(), 1u) << path(i);
      EXPECT_EQ(found.candidates[0].position, 0);
      EXPECT_GE(found.fd(), 0);
    }
  }
  EXPECT_LE(OpenFilesUnder(folder), static_cast<int>(kKeptUserFiles));
  for (int i = 0; i < files; ++i) UserIndexInvalidate(path(i));
  EXPECT_EQ(OpenFilesUnder(folder), 0);
  // Looking up a file removed meanwhile answers "no file", not the old content.
  UserIndexLookup found;
  ASSERT_EQ(UserIndexFind(path(0), UserIndexQuery::Aliases("a0"), found), IndexAnswer::kOk);
  ASSERT_EQ(unlink(path(0).c_str()), 0);
  EXPECT_EQ(UserIndexFind(path(0), UserIndexQuery::Aliases("a0"), found), IndexAnswer::kNoFile);
}

// Within a look-up scope the first stat stands for later look-ups of the
// file, but never across a write of this process: the write is seen.
TEST_F(AccountIndexTest, AScopeSeesThisProcesssWrites) {
  UserRecord r;
  r.SetByte(user_offset::kAccountType, kUserAccount);
  r.SetText(user_offset::kAliases, kAliasesCapacity, "first");
  ASSERT_TRUE(WriteUserRecord(0, r, -1, false));
  UserLookupScope scope;
  EXPECT_EQ(FindUserIndex(0, "first"), 0);
  r.SetText(user_offset::kAliases, kAliasesCapacity, "second");
  ASSERT_TRUE(WriteUserRecord(0, r, -1, false));
  EXPECT_EQ(FindUserIndex(0, "second"), 1);
  ASSERT_TRUE(DeleteUserRecord(0, 0));
  EXPECT_EQ(FindUserIndex(0, "second"), 0);
  EXPECT_EQ(FindUserIndex(0, "first"), -1);
  // A replaced file that this process dropped the index of.
  r.SetText(user_offset::kAliases, kAliasesCapacity, "third");
  ASSERT_TRUE(base::ReplaceFile(users(), Stored(r) + Stored(r)).ok());
  UserIndexInvalidate(users());
  EXPECT_EQ(FindUserIndex(0, "third"), 0);
}

// Within a look-up scope the first stat stands for later look-ups of the
// file, but never once another process replaced it (a delete): the later
// look-ups answer for the file as it is, not for the records as they lay
// in the file it replaced.
TEST_F(AccountIndexTest, AScopeSeesAnotherProcesssDelete) {
  (void)StoreUsers({"a0", "a1", "a2"});
  UserLookupScope scope;
  EXPECT_EQ(FindUserIndex(0, "a1"), 1);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(DeleteUserRecord(0, 0) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(FindUserIndex(0, "a1"), 0) << "where the record is now";
  EXPECT_EQ(FindUserIndex(0, "a2"), 1) << "where the record is now";
  EXPECT_EQ(FindUserIndex(0, "a0"), -1) << "the record deleted";
}

// Something that is not a file in the file's place is no account file, and
// nothing waits on it (a FIFO would block a plain open for reading).
TEST_F(AccountIndexTest, AFifoInTheFilesPlaceHoldsNoAccounts) {
  ASSERT_TRUE(base::ForceDirectories(dir_.path() + "/config/example.com"));
  ASSERT_EQ(mkfifo(users().c_str(), 0600), 0);
  EXPECT_EQ(FindUserIndex(0, "a"), -1);
  EXPECT_TRUE(IsAliasFree("example.com", "a"));
  UserRecord r;
  EXPECT_EQ(ReadUserRecord(0, r, 0), 0);
  EXPECT_EQ(FindUserInDomain("example.com", "a", r), -1);
  UserIndexPrepare(users());
}

// Another process overwrites a record in place within one tick of a coarse
// file clock (ext4 before Linux 6.13 stamps at 1-10 ms): time, size and
// inode stay as they were (the test sets the time back). The index and a
// delete prepared before the write still see it: this process finds the
// new alias and no longer the old one, refuses the new alias as taken, and
// its delete keeps the other process's record.
TEST_F(AccountIndexTest, ARewriteThatKeepsTheFilesStampIsSeen) {
  (void)StoreUsers({"a0", "a1", "a2"});
  EXPECT_EQ(FindUserIndex(0, "a1"), 1);  // the index is built
  PreparedUserDelete prepared;
  PrepareUserDelete(0, 0, prepared);
  struct stat before {};
  ASSERT_EQ(stat(users().c_str(), &before), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    UserRecord t;
    t.SetByte(user_offset::kAccountType, kUserAccount);
    t.SetText(user_offset::kAliases, kAliasesCapacity, "b1");
    _exit(WriteUserRecord(0, t, 1, false) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, users().c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(stat(users().c_str(), &after), 0);
  ASSERT_EQ(StampOf(after), StampOf(before)) << "the stamp cannot tell";

  EXPECT_EQ(FindUserIndex(0, "b1"), 1) << "the other process's alias";
  EXPECT_EQ(FindUserIndex(0, "a1"), -1) << "the alias it replaced";
  EXPECT_FALSE(IsAliasFree("example.com", "b1")) << "an alias just set is taken";
  ASSERT_TRUE(DeleteUserRecord(0, 0, &prepared));
  std::vector<std::string> aliases;
  for (const UserRecord& rec : FileRecords(users())) aliases.push_back(rec.Aliases());
  EXPECT_EQ(aliases, (std::vector<std::string>{"b1", "a2"})) << "the delete keeps the other process's save";
}

// A record read in a settled state of the file (its time in a second
// before the look) is served from memory while the file shows that state;
// in a state that is not settled (a time of the current second, or ahead
// of the clock) every read goes to the file, since another write in the
// same tick of the file clock would leave the stamp as it is; a rewrite the
// library counted is a new state.
TEST_F(AccountIndexTest, RecordsComeFromMemoryOnlyInASettledStateOfTheFile) {
  UserRecord r = StoreUsers({"a0", "a1", "a2"});
  auto set_time = [&](int64_t ns) {
    const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, users().c_str(), times, 0), 0);
  };
  // Another program's write of record 1 that puts the file's time back.
  auto foreign_keeping_time = [&](const std::string& alias, int64_t ns) {
    UserRecord t = r;
    t.SetText(user_offset::kAliases, kAliasesCapacity, alias);
    const std::string bytes = Stored(t);
    const int fd = open(users().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), kSize, kSize), static_cast<ssize_t>(kSize));
    close(fd);
    set_time(ns);
  };
  // Record 1 as a look-up reads it, and whether its state was settled.
  auto read = [&](bool& settled) {
    UserIndexLookup found;
    EXPECT_EQ(UserIndexFind(users(), UserIndexQuery::Aliases("a0"), found), IndexAnswer::kOk);
    settled = found.settled;
    std::array<std::byte, kSize> bytes{};
    EXPECT_TRUE(UserIndexReadRecord(found, 1, bytes));
    UserRecord got;
    std::memcpy(got.data(), bytes.data(), kSize);
    ScrambleBuffer(got.span(), 0);
    return got.Aliases();
  };
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  bool settled = false;

  const int64_t past = now_ns - int64_t{10} * 1000000000 + 123;
  set_time(past);
  EXPECT_EQ(read(settled), "a1");
  EXPECT_TRUE(settled);
  foreign_keeping_time("b1", past);
  EXPECT_EQ(read(settled), "a1") << "settled and unchanged to the look: served from memory";
  ASSERT_TRUE(WriteUserRecord(0, r, 2, false));  // a counted rewrite (of another record)
  set_time(past);
  EXPECT_EQ(read(settled), "b1") << "a rewrite the library counted is another state";

  const int64_t ahead = now_ns + int64_t{3600} * 1000000000 + 456;
  set_time(ahead);
  EXPECT_EQ(read(settled), "b1");
  EXPECT_FALSE(settled) << "a time ahead of the clock is never settled";
  foreign_keeping_time("c1", ahead);
  EXPECT_EQ(read(settled), "c1") << "not settled: read from the file, whatever the stamp says";
}

// Another process appends an account between a look-up made before a
// change's hold and the checks under it: the checks see it, whether the
// index was warmed before the hold (no `stat` while kept whole) or looked
// up in the same scope before the hold.
TEST_F(AccountIndexTest, ChecksUnderAHoldSeeWhatAnotherProcessAppendedBeforeIt) {
  UserRecord r;
  r.SetByte(user_offset::kAccountType, kUserAccount);
  r.SetText(user_offset::kAliases, kAliasesCapacity, "here");
  r.SetText(user_offset::kMailbox, kMailboxCapacity, "here");
  ASSERT_TRUE(WriteUserRecord(0, r, -1, false));
  auto append_elsewhere = [](const std::string& alias) {
    const pid_t child = fork();
    if (child == 0) {
      UserRecord t;
      t.SetByte(user_offset::kAccountType, kUserAccount);
      t.SetText(user_offset::kAliases, kAliasesCapacity, alias);
      t.SetText(user_offset::kMailbox, kMailboxCapacity, alias);
      _exit(WriteUserRecord(0, t, -1, false) ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  for (const bool warm : {true, false}) {
    SCOPED_TRACE(warm ? "warmed before the hold" : "looked up before the hold");
    const std::string alias = warm ? "late1" : "late2";
    UserLookupScope scope;
    if (warm) {
      PrepareAccountChecks(0);
    } else {
      EXPECT_EQ(FindUserIndex(0, "here"), 0);
    }
    ASSERT_TRUE(append_elsewhere(alias));
    ConfigChangeHold hold;
    EXPECT_EQ(FindUserIndex(0, alias), warm ? 1 : 2) << "a look-up under the hold";
    EXPECT_FALSE(IsAliasFree("example.com", alias)) << "the alias is taken";
  }
}

// Another process appends and deletes records while this one looks up
// accounts that stay: every answer names a record that holds the alias in
// the file state it was given for, and no staying account goes missing.
TEST_F(AccountIndexTest, AnotherProcessWritesWhileThisOneLooksUp) {
  constexpr int kStaying = 200;
  UserRecord r;
  r.SetByte(user_offset::kAccountType, kUserAccount);
  for (int i = 0; i < kStaying; ++i) {
    r.SetText(user_offset::kAliases, kAliasesCapacity, "keep" + std::to_string(i) + ";k" + std::to_string(i));
    ASSERT_TRUE(WriteUserRecord(0, r, -1, false));
    if (i % 10 == 0) {
      r.SetText(user_offset::kAliases, kAliasesCapacity, "tmp-early" + std::to_string(i));
      ASSERT_TRUE(WriteUserRecord(0, r, -1, false));
    }
  }
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The writer: appends temporary accounts and deletes temporary ones
    // (also those in front of the staying ones, so positions move).
    close(pipefd[0]);
    std::mt19937 rng(7);
    UserRecord t;
    t.SetByte(user_offset::kAccountType, kUserAccount);
    for (int i = 0; i < 240; ++i) {
      t.SetText(user_offset::kAliases, kAliasesCapacity, "tmp" + std::to_string(i));
      if (!WriteUserRecord(0, t, -1, false)) _exit(2);
      if (i % 4 == 3) {
        std::vector<UserRecord> recs = FileRecords(dir_.path() + "/config/example.com/users.cfg");
        for (size_t k = 0; k < recs.size(); ++k) {
          if (recs[k].Aliases().rfind("tmp", 0) == 0 && rng() % 2 == 0) {
            if (!DeleteUserRecord(0, static_cast<int32_t>(k))) _exit(3);
            break;
          }
        }
      }
    }
    (void)!write(pipefd[1], "x", 1);
    _exit(0);
  }
  close(pipefd[1]);
  fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  std::mt19937 rng(11);
  int lookups = 0;
  char done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool writer_done = false;
  while (!writer_done || lookups < 2000) {
    if (!writer_done) writer_done = read(pipefd[0], &done, 1) == 1;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer did not finish";
    const int i = static_cast<int>(rng() % kStaying);
    const std::string alias = (rng() % 2 == 0 ? "keep" : "k") + std::to_string(i);
    UserRecord got;
    const int32_t at = FindUserInDomain("example.com", alias, got);
    ASSERT_GE(at, 0) << alias << " went missing";
    ASSERT_TRUE(IsMemberOf(alias, got.Aliases(), false)) << alias << " answered with " << got.Aliases();
    ++lookups;
  }
  close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the writer ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const UserIndexStats s = GetUserIndexStats(users());
  std::printf("%d look-ups beside the writer; %lld builds, %lld extensions\n", lookups,
              static_cast<long long>(s.builds), static_cast<long long>(s.extensions));
  EXPECT_GT(s.extensions + s.builds, 1) << "the other process's changes were read";
}

// A record with aliases `aliases`, stored.
std::string StoredAliases(const std::string& aliases) {
  UserRecord r;
  r.SetByte(user_offset::kAccountType, kUserAccount);
  r.SetText(user_offset::kAliases, kAliasesCapacity, aliases);
  return Stored(r);
}

void SetTimeNs(const std::string& path, int64_t ns) {
  const timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The index's state is taken only for the very stamp it was made at: a
// file rewritten in place to fewer records with an earlier time (a copy
// that keeps its time, a clock set back) is read anew, not answered from
// the larger, later-looking table.
TEST_F(AccountIndexTest, AnEarlierTimeOnASmallerFileIsNoOlderStateOfTheIndex) {
  const int64_t t = 1700000000LL * 1000000000LL;
  base::PutFileForTest(users(), StoredAliases("a") + StoredAliases("b") + StoredAliases("c"));
  SetTimeNs(users(), t + 5000000000LL);
  ASSERT_EQ(FindUserIndex(0, "c"), 2);
  // In place (the same inode, which the index keeps open): two other records.
  const int fd = open(users().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string two = StoredAliases("newcomer") + StoredAliases("a");
  ASSERT_EQ(write(fd, two.data(), two.size()), static_cast<ssize_t>(two.size()));
  close(fd);
  SetTimeNs(users(), t);
  EXPECT_FALSE(IsAliasFree("example.com", "newcomer"));
  EXPECT_EQ(FindUserIndex(0, "newcomer"), 0);
  EXPECT_EQ(FindUserIndex(0, "a"), 1);
  EXPECT_EQ(FindUserIndex(0, "c"), -1);
}

// A file the index stopped holding open may be replaced by one that gets
// its inode number back, with the same size and time: the table of the
// old file must not answer for it.
TEST_F(AccountIndexTest, AClosedFilesInodeNumberProvesNothing) {
  const int64_t t = 1700000000LL * 1000000000LL;
  base::PutFileForTest(users(), StoredAliases("old1") + StoredAliases("old2"));
  SetTimeNs(users(), t);
  ASSERT_EQ(FindUserIndex(0, "old2"), 1);
  struct stat before {};
  ASSERT_EQ(stat(users().c_str(), &before), 0);
  // Looking up more files than are kept open closes this one.
  const std::string folder = dir_.path() + "/others";
  ASSERT_TRUE(base::ForceDirectories(folder));
  for (int i = 0; i < static_cast<int>(kKeptUserFiles) + 2; ++i) {
    const std::string other = folder + "/users" + std::to_string(i) + ".cfg";
    base::WriteFileForTest(other, StoredAliases("x"));
    UserIndexLookup found;
    ASSERT_EQ(UserIndexFind(other, UserIndexQuery::Aliases("x"), found), IndexAnswer::kOk);
  }
  ASSERT_EQ(OpenFilesUnder(dir_.path() + "/config/example.com"), 0);
  // Another program puts a new file in its place; the file system hands
  // out the freed inode number again (tried a few times, the misses kept
  // open so that they are not handed out again).
  ASSERT_EQ(unlink(users().c_str()), 0);
  std::vector<base::UniqueFd> misses;
  bool same_inode = false;
  for (int attempt = 0; attempt < 32 && !same_inode; ++attempt) {
    const std::string tmp = dir_.path() + "/config/example.com/new" + std::to_string(attempt);
    base::WriteFileForTest(tmp, StoredAliases("new1") + StoredAliases("new2"));
    struct stat st {};
    ASSERT_EQ(stat(tmp.c_str(), &st), 0);
    if (st.st_ino == before.st_ino && st.st_dev == before.st_dev) {
      ASSERT_EQ(rename(tmp.c_str(), users().c_str()), 0);
      same_inode = true;
    } else {
      misses.emplace_back(open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(unlink(tmp.c_str()), 0);
    }
  }
  if (!same_inode) GTEST_SKIP() << "the file system did not give the inode number out again";
  SetTimeNs(users(), t);
  EXPECT_FALSE(IsAliasFree("example.com", "new1"));
  EXPECT_EQ(FindUserIndex(0, "new2"), 1);
  EXPECT_EQ(FindUserIndex(0, "old1"), -1);
}

// An account file that is there but cannot be opened frees no alias and
// hides no mailbox clash: the checks that decide a write refuse.
TEST_F(AccountIndexTest, AnAccountFileThatCannotBeOpenedFreesNoAlias) {
  ASSERT_TRUE(base::ForceDirectories(dir_.path() + "/config/example.com"));
  ASSERT_EQ(symlink("users.cfg", users().c_str()), 0);  // a loop: open fails with ELOOP, also for root
  EXPECT_FALSE(IsAliasFree("example.com", "anyone"));
  EXPECT_TRUE(MailboxLoginConflict("anyone", "pw", "anyone", 0));
  EXPECT_EQ(FindUserIndex(0, "anyone"), -1);
  ASSERT_EQ(unlink(users().c_str()), 0);
  EXPECT_TRUE(IsAliasFree("example.com", "anyone")) << "no file at all: every alias is free";
  EXPECT_FALSE(MailboxLoginConflict("anyone", "pw", "anyone", 0));
}

}  // namespace
}  // namespace store
