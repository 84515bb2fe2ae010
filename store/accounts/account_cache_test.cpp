/*
 * Exercises the account and domain caches through their public functions against real files in a
 * temporary folder. A fixture writes the settings, adds two domains and sizes the caches; the
 * tests then store records tagged with a small number and read the tag back to see which store
 * answered. Staleness is provoked by changing one property of a file's state at a time, and
 * replacement order and the fast window by a clock that is advanced by hand. The caches belong to
 * the whole process, so each test starts from emptied ones, and a lookup that hits also renews the
 * entry's last use, which later steps have to reckon with.
 */
#include "store/accounts/account_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files/atomic_file.h"
#include "base/test_support.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/config_hold.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"

namespace store {
namespace {

using std::chrono::seconds;

// Sets the file's modification time to `mtime_ns` (nanoseconds since 1970).
void SetMtime(const std::string& path, int64_t mtime_ns) {
  // UTIME_OMIT leaves the access time alone, so only the modification time moves. The value must
  // not be negative, since the remainder would then be a negative nanosecond count, which
  // utimensat refuses.
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = mtime_ns / 1000000000;
  times[1].tv_nsec = mtime_ns % 1000000000;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Overwrites the file's bytes in place (same inode, same size unless the
// data is longer).
void WriteInPlace(const std::string& path, const std::string& data) {
  // Without O_TRUNC the bytes past the end of shorter data stay, so the size cannot shrink, and
  // without O_CREAT a missing file is an error instead of a new inode.
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  close(fd);
}

// Builds a record whose authentication mode byte serves as a tag: the tests read it back to tell
// which of several stores a hit came from.
UserRecord Account(std::string_view aliases, uint8_t tag = 0) {
  UserRecord r;
  r.SetText(user_offset::kAliases, kAliasesCapacity, aliases);
  r.SetByte(user_offset::kAuthMode, tag);
  return r;
}

// Gives each test an own configuration folder with two domains and empty caches of 3 accounts and
// 2 domains, small enough that a fourth account already forces a replacement.
class AccountCacheTest : public ::testing::Test {
 public:
  void SetUp() override {
    FreshConfigForTest(dir_.path());
    TheConfig().WriteSettings([](SettingsRecord& s) {
      s.SetByte(settings_offset::kSingleProcessor, 0);  // loads leave the affinity alone
      return 0;
    });
    // In storage mode 1 the megabytes are ignored, so the capacity is exactly the configured
    // count. In mode 0 the same 10 MB would raise it to 1227 and the replacement tests would never
    // fill the cache.
    SetStorage(1, 10);
    ASSERT_TRUE(AddDomainEntry("example.com"));
    ASSERT_TRUE(AddDomainEntry("other.org"));
    Resize(3, 2);
  }
  void TearDown() override {
    // Must come before the configuration is reset, because sizing reads the settings. It also
    // drops the entries, which would otherwise outlive the test.
    Resize(kInitialCacheCount, kInitialCacheCount);
    TheConfig().Reset();
  }

  // Empties both caches and sizes them anew from `accounts` and `domains`.
  static void Resize(int32_t accounts, int32_t domains) {
    // SizeCaches returns early when both counts are non-zero and equal to the present capacities.
    // Passing through 0 defeats that, so the caches are emptied even when the same sizes are asked
    // for again.
    SetConfiguredCacheCounts(0, 0);
    SizeCaches();
    SetConfiguredCacheCounts(accounts, domains);
    SizeCaches();
  }
  // Changes only the settings; the capacities follow at the next SizeCaches.
  static void SetStorage(uint8_t mode, int32_t megabytes) {
    TheConfig().WriteSettings([&](SettingsRecord& s) {
      s.SetByte(SettingsRecord::FieldById(117)->offset, mode);
      s.SetI32(SettingsRecord::FieldById(228)->offset, megabytes);
      return 0;
    });
  }

  std::string users(std::string_view domain = "example.com") const {
    return dir_.path() + "/config/" + std::string(domain) + "/users.cfg";
  }
  // The cache compares the file's state and does not parse its content, so filler bytes will do.
  // The result of mkdir is ignored because the folder may exist from an earlier call.
  void MakeUsersFile(std::string_view domain = "example.com", const std::string& data = std::string(2848, 'a')) {
    mkdir((dir_.path() + "/config/" + std::string(domain)).c_str(), 0755);
    base::WriteFileForTest(users(domain), data);
  }
  // Leaves size, inode and modification time as they were, provided the data is no longer than the
  // file; longer data changes the size alone.
  void WriteInPlaceKeepingTime(const std::string& data) {
    const FileStamp before = GetFileStamp(users());
    WriteInPlace(users(), data);
    SetMtime(users(), before.mtime_ns);
  }
  // A hit is not a neutral question: it sets the entry's last use to now, so the order of these
  // calls decides which entry a later store replaces. A miss changes nothing.
  static bool Has(std::string_view alias, std::string_view domain = "example.com", bool fast = false) {
    UserRecord r;
    return AccountCacheLookup(alias, domain, r, fast, true);
  }
  // Returns 255 for a miss, so no test may use 255 as a tag. Like any hit, a successful call
  // renews the last use.
  static uint8_t TagOf(std::string_view alias, std::string_view domain = "example.com") {
    UserRecord r;
    if (!AccountCacheLookup(alias, domain, r, false, true)) return 255;
    return r.GetByte(user_offset::kAuthMode);
  }
  // Stores with the state the domain's file has at this moment, so a change made to the file
  // afterwards makes the entry stale.
  static bool Put(std::string_view alias, uint8_t tag = 0, std::string_view domain = "example.com") {
    UserRecord r = Account(alias, tag);
    return AccountCacheLookup(alias, domain, r, false, false);
  }

  base::TempDirForTest dir_;
};

// --- sizing -------------------------------------------------------------------

TEST_F(AccountCacheTest, SizedFromTheConfiguredCountsAndTheSettings) {
  struct Case {
    const char* reason;
    uint8_t mode;
    int32_t megabytes;
    int32_t accounts, domains;
    int32_t want_accounts, want_domains;
  };
  // The megabyte rows round down: 10 x 1048576 / 8544 is 1227.3, giving 1227, and 1 x 1048576 /
  // 8544 is 122.7, giving 122. INT32_MAX megabytes are multiplied in 64 bits and then cut to
  // 1048576 entries.
  const Case cases[] = {
      {"10 MB in storage mode 0 give 1227 entries", 0, 10, 0, 0, 1227, 0},
      {"storage mode 1 has no account cache", 1, 10, 0, 0, 0, 0},
      {"database mode takes only the configured counts", 2, 10, 0, 0, 0, 0},
      {"the configured counts in mode 1", 1, 10, 40, 7, 40, 7},
      {"a configured count above the megabytes' wins", 0, 10, 2000, 3, 2000, 3},
      {"1 MB give 122 entries", 0, 1, 0, 0, 122, 0},
      {"no megabytes: the configured count", 0, 0, 5, 5, 5, 5},
      {"negative megabytes: the configured count", 0, -1, 5, 5, 5, 5},
      {"a huge cache size is bounded", 0, INT32_MAX, 0, 0, kMaxCacheEntries, 0},
      {"negative configured counts are 0", 1, 10, -4, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SetStorage(c.mode, c.megabytes);
    Resize(c.accounts, c.domains);
    EXPECT_EQ(AccountCacheCapacity(), c.want_accounts) << c.reason;
    EXPECT_EQ(DomainCacheCapacity(), c.want_domains) << c.reason;
  }
}

TEST_F(AccountCacheTest, SizingKeepsEntriesOnlyWhenBothCountsAreConfiguredAlready) {
  MakeUsersFile();
  ASSERT_TRUE(Put("john"));
  SizeCaches();
  EXPECT_TRUE(Has("john")) << "capacities 3 and 2 are the configured ones: nothing changes";
  // Mode 0 with 10 MB would mean 1227 entries, but the early return compares the capacities with
  // the configured counts only and never gets to the megabytes.
  SetStorage(0, 10);
  SizeCaches();
  EXPECT_EQ(AccountCacheCapacity(), 3) << "caches of the configured sizes are left as they are";
  EXPECT_TRUE(Has("john"));

  SetConfiguredCacheCounts(0, 2);
  SizeCaches();
  EXPECT_EQ(AccountCacheCapacity(), 1227);
  EXPECT_FALSE(Has("john")) << "a new size clears the cache";
  ASSERT_TRUE(Put("john"));
  // The capacity stays 1227 here, yet the account count of 0 rules out the early return, so the
  // cache is reset all the same.
  SizeCaches();
  EXPECT_FALSE(Has("john")) << "a configured count of 0 never counts as sized: every sizing clears";
}

TEST_F(AccountCacheTest, TheSettingsLoadSizesTheCaches) {
  TheConfig().WriteSettings([](SettingsRecord& s) {
    s.SetByte(255, 1);  // keeps storage mode 0 through the load
    s.SetByte(SettingsRecord::FieldById(117)->offset, 0);
    s.SetI32(SettingsRecord::FieldById(228)->offset, 0);  // the load makes it 10
    return 0;
  });
  ASSERT_TRUE(SaveSettings());
  // The counts go to 0 after saving and before loading, so that the load's own sizing cannot
  // return early and the capacity can come only from the megabytes. The caches still hold the
  // fixture's 3 and 2 until then.
  SetConfiguredCacheCounts(0, 0);
  ASSERT_TRUE(LoadSettings(true));
  EXPECT_EQ(AccountCacheCapacity(), 1227);
  EXPECT_EQ(DomainCacheCapacity(), 0);
}

// --- validity -----------------------------------------------------------------

// A record stored from "users.cfg" stays valid exactly while the file has
// the same modification time (to the nanosecond), size and inode.
TEST_F(AccountCacheTest, AnEntryHoldsWhileItsFileIsUnchanged) {
  constexpr int64_t kSecond = int64_t{1767225600} * 1000000000;  // some whole second
  struct Case {
    const char* reason;
    std::function<void(AccountCacheTest&)> change;
    bool want_valid;
  };
  // As long as the original file but different in content, so a size comparison alone cannot
  // notice the rewrite.
  const std::string same_size(2848, 'b');
  const Case cases[] = {
      {"nothing changed", [](AccountCacheTest&) {}, true},
      {"same bytes written back with the same time",
       [&](AccountCacheTest& t) { t.WriteInPlaceKeepingTime(std::string(2848, 'a')); }, true},
      {"a rewrite this library counted (another process's SaveUser), time and size kept",
       [&](AccountCacheTest& t) {
         (void)CountUserFileRewrite(t.users());
         // Stamp and size end up as before, so only the rewrite count kept in the stored state can
         // make this entry stale.
         t.WriteInPlaceKeepingTime(same_size);
         (void)CountUserFileRewrite(t.users());
       },
       false},
      {"same-size rewrite in place within the same second",
       [&](AccountCacheTest& t) {
         // The time moves from 100 to 200 nanoseconds past the same second; a stamp in whole
         // seconds would miss it.
         WriteInPlace(t.users(), same_size);
         SetMtime(t.users(), kSecond + 200);
       },
       false},
      {"same-size replacement within the same second (new inode)",
       [&](AccountCacheTest& t) {
         // Time and size are put back to the stored values, which leaves the inode as the only
         // difference.
         ASSERT_TRUE(base::ReplaceFile(t.users(), same_size).ok());
         SetMtime(t.users(), kSecond + 100);
       },
       false},
      {"a record appended, time kept",
       [&](AccountCacheTest& t) { t.WriteInPlaceKeepingTime(std::string(2 * 2848, 'a')); }, false},
      {"file deleted", [&](AccountCacheTest& t) { unlink(t.users().c_str()); }, false},
  };
  for (const Case& c : cases) {
    // Each row starts from a file of the original content and time and stores the same key again,
    // so no row depends on what the previous change did, even after the file was deleted.
    MakeUsersFile();
    SetMtime(users(), kSecond + 100);
    ASSERT_TRUE(Put("john", 1)) << c.reason;
    c.change(*this);
    // Tag 9 is never stored, so a miss that wrote to the output would show.
    UserRecord out = Account("untouched", 9);
    EXPECT_EQ(AccountCacheLookup("john", "example.com", out, false, true), c.want_valid) << c.reason;
    if (c.want_valid) {
      EXPECT_EQ(out.GetByte(user_offset::kAuthMode), 1) << c.reason;
    } else {
      EXPECT_EQ(out, Account("untouched", 9)) << c.reason << ": a miss leaves the record as it was";
    }
  }
}

TEST_F(AccountCacheTest, WithoutAFileNothingValidates) {
  // The store keeps an all-zero state when there is no file. Such a state is refused on lookup
  // even if the file is still missing, so two absences do not count as a match.
  ASSERT_TRUE(Put("john")) << "stored, though there is no users.cfg";
  EXPECT_FALSE(Has("john")) << "a missing file never confirms an entry";
  EXPECT_TRUE(Has("john", "example.com", true)) << "fast mode does not look at the file";
}

TEST_F(AccountCacheTest, AStampTakenBeforeTheReadLeavesTheEntryStale) {
  MakeUsersFile();
  const FileStamp before = GetFileStamp(users());
  ASSERT_NE(before, FileStamp{});
  EXPECT_EQ(GetFileStamp(base::StoredPath(users())), before) << "the stored form names the same file";
  EXPECT_EQ(GetFileStamp(users() + ".missing"), FileStamp{});
  // The file changes after the caller took its state and before it stores
  // what it read: the entry must not be taken for the new content.
  const std::optional<UserFileState> read_in = UserFileStateNow(users());
  ASSERT_TRUE(read_in);
  ASSERT_TRUE(base::ReplaceFile(users(), std::string(2848, 'c')).ok());
  // The store succeeds because its result tells only that the record was kept; the older state
  // then fails the comparison at the next lookup. The second store replaces the same key with the
  // current state.
  ASSERT_TRUE(AccountCacheStore("john", "example.com", Account("john"), *read_in));
  EXPECT_FALSE(Has("john"));
  ASSERT_TRUE(AccountCacheStore("john", "example.com", Account("john"), *UserFileStateNow(users())));
  EXPECT_TRUE(Has("john"));
}

TEST_F(AccountCacheTest, KeysAreExactAndWhole) {
  MakeUsersFile();
  const std::string long_alias(200, 'x');
  // If keys were cut to 127 characters, both aliases would become the same key and this one would
  // find the long one's record.
  const std::string cut_alias(127, 'x');
  ASSERT_TRUE(Put("john", 1));
  ASSERT_TRUE(Put(long_alias, 2));
  EXPECT_EQ(TagOf("john"), 1);
  EXPECT_EQ(TagOf("John"), 255) << "callers lower-case; the cache compares exactly";
  EXPECT_EQ(TagOf("john", "other.org"), 255) << "the domain is part of the key";
  EXPECT_EQ(TagOf(long_alias), 2);
  EXPECT_EQ(TagOf(cut_alias), 255) << "a long alias is not cut into another one's key";

  UserRecord r = Account("bad");
  // These names yield no file path, which is checked before the cache is touched. That is why even
  // the fast lookup, which never compares file states, refuses them.
  for (const char* domain : {"", "..", "../example.com", "a/b", "."}) {
    EXPECT_FALSE(AccountCacheLookup("bad", domain, r, false, false)) << "'" << domain << "' is no folder name";
    EXPECT_FALSE(AccountCacheLookup("bad", domain, r, true, true)) << domain;
  }
}

TEST_F(AccountCacheTest, ACacheWithoutEntriesFindsAndStoresNothing) {
  MakeUsersFile();
  Resize(0, 0);
  EXPECT_FALSE(Put("john"));
  EXPECT_FALSE(Has("john"));
  DomainRecord d{};
  // The flags come in the order get, fast here, the reverse of the account lookup: this call is a
  // store and the next one a lookup.
  EXPECT_FALSE(DomainCacheLookup("example.com", d, false, false));
  EXPECT_FALSE(DomainCacheLookup("example.com", d, true, false));
}

// --- replacement order --------------------------------------------------------

TEST_F(AccountCacheTest, AStoreReplacesTheSameKeyElseAFreeEntryElseTheLeastRecentlyUsed) {
  // Time now moves only through Advance, so last uses are exact. In seconds from the start: a 0, b
  // 1, c 2; then a is renewed at 3 and c at 4. When d arrives at 4, b with 1 is the earliest and
  // gives up its place.
  base::ManualClock clock;
  base::ScopedClock use(clock);
  MakeUsersFile();

  ASSERT_TRUE(Put("a", 1));
  clock.Advance(seconds(1));
  ASSERT_TRUE(Put("b", 1));
  clock.Advance(seconds(1));
  ASSERT_TRUE(Put("c", 1));
  clock.Advance(seconds(1));
  ASSERT_TRUE(Has("a")) << "a is used again: b is now the least recently used";
  clock.Advance(seconds(1));
  ASSERT_TRUE(Put("c", 2)) << "the same key is replaced in place";
  ASSERT_TRUE(Put("d", 1));
  EXPECT_FALSE(Has("b")) << "b was the least recently used";
  EXPECT_EQ(TagOf("c"), 2);
  EXPECT_TRUE(Has("a"));
  EXPECT_TRUE(Has("d"));
}

TEST_F(AccountCacheTest, AmongEqualTimesTheFirstEntryIsReplaced) {
  base::ManualClock clock;
  base::ScopedClock use(clock);
  MakeUsersFile();
  // x, y and z take positions 0, 1 and 2 with one shared time. w finds none earlier than now and
  // takes position 0; a second later all three tie again and v takes position 0 from w. Hence y
  // and z survive.
  ASSERT_TRUE(Put("x"));
  ASSERT_TRUE(Put("y"));
  ASSERT_TRUE(Put("z"));
  ASSERT_TRUE(Put("w")) << "all used now: none is earlier than now, the first goes";
  clock.Advance(seconds(1));
  ASSERT_TRUE(Put("v")) << "all equal and earlier than now: the first of them goes";
  EXPECT_FALSE(Has("x"));
  EXPECT_FALSE(Has("w"));
  EXPECT_TRUE(Has("y"));
  EXPECT_TRUE(Has("z"));
  EXPECT_TRUE(Has("v"));
}

TEST_F(AccountCacheTest, FastModeServesAnEntryForThirtySecondsAfterItsLastUse) {
  base::ManualClock clock;
  base::ScopedClock use(clock);
  ASSERT_TRUE(Put("john", 4));  // a database record: no file behind it
  struct Step {
    int advance_ms;
    bool want;
    const char* reason;
  };
  // Each advance counts from the previous hit, because a hit restarts the window. The second step
  // is 59 s after the store yet valid, since the limit of 30 s is inclusive; the third passes it
  // by one millisecond.
  const Step steps[] = {
      {29000, true, "29 s after the store"},
      {30000, true, "exactly 30 s after the last use"},
      {30001, false, "30.001 s after the last use"},
  };
  for (const Step& s : steps) {
    clock.Advance(std::chrono::milliseconds(s.advance_ms));
    UserRecord r;
    EXPECT_EQ(AccountCacheLookup("john", "example.com", r, true, true), s.want) << s.reason;
  }
  // The expired entry is still in the cache, so this replaces it under the same key and renews its
  // last use.
  ASSERT_TRUE(Put("john", 5));
  EXPECT_TRUE(Has("john", "example.com", true)) << "a new store starts a new window";
}

// --- the domain cache and LoadDomainConfig ------------------------------------

TEST_F(AccountCacheTest, LoadDomainConfigUsesTheDomainCache) {
  DomainRecord first{};
  first[1] = std::byte{7};
  ASSERT_TRUE(WriteDomainRecord(first, 0));
  const std::string file = dir_.path() + "/config/example.com/domain.cfg";

  DomainRecord got{};
  // The name is given in mixed case to show that the loader lower-cases it before using the cache,
  // whose own comparison is exact.
  ASSERT_TRUE(LoadDomainConfig("Example.COM", got, true));
  EXPECT_EQ(got, first);
  DomainRecord cached{};
  ASSERT_TRUE(DomainCacheLookup("example.com", cached, true, false)) << "stored under the lower-case name";
  EXPECT_EQ(cached, first);

  // Bytes changed behind the cache's back with the stamp kept: the cache
  // answers with use_cache, the file without.
  const FileStamp stamp = GetFileStamp(file);
  std::string bytes = base::ReadFileForTest(file);
  // Flipping bits changes the content but not the length, so with the time restored the stamp
  // matches and only the content tells cache from file.
  bytes[1] = static_cast<char>(bytes[1] ^ 0x55);
  WriteInPlace(file, bytes);
  SetMtime(file, stamp.mtime_ns);
  // A precondition of the next steps: with a different stamp the cache would rightly miss and the
  // test would prove nothing.
  ASSERT_EQ(GetFileStamp(file), stamp);
  ASSERT_TRUE(LoadDomainConfig("example.com", got, true));
  EXPECT_EQ(got, first) << "served from the cache";
  ASSERT_TRUE(LoadDomainConfig("example.com", got, false));
  EXPECT_NE(got, first) << "read from the file";

  // A real write replaces the file and the cache notices.
  DomainRecord second{};
  second[1] = std::byte{8};
  ASSERT_TRUE(WriteDomainRecord(second, 0));
  ASSERT_TRUE(LoadDomainConfig("example.com", got, true));
  EXPECT_EQ(got, second);

  EXPECT_FALSE(LoadDomainConfig("other.org", got, true)) << "no domain.cfg";
  EXPECT_FALSE(DomainCacheLookup("other.org", got, true, false)) << "a failed read is not cached";
}

// --- the login check's walk ---------------------------------------------------

TEST_F(AccountCacheTest, SearchTriesValidEntriesInOrderAndStopsAtTheFirstThatPasses) {
  // Room for all the entries below, so none is replaced and their positions follow the order of
  // the stores.
  Resize(8, 2);
  MakeUsersFile("example.com");
  MakeUsersFile("other.org");
  ASSERT_TRUE(Put("ann;team", 1, "example.com"));
  ASSERT_TRUE(Put("dan", 3, "other.org"));  // another login name: never tried
  ASSERT_TRUE(Put("bob; Team ", 2, "other.org"));
  ASSERT_TRUE(Put("cid;team", 3, "other.org"));
  // Done after ann was stored, so that entry's state no longer matches while those of other.org
  // stay valid.
  ASSERT_TRUE(base::ReplaceFile(users("example.com"), std::string(2848, 'z')).ok());  // ann is stale

  std::vector<std::string> checked;
  auto tag_at_least_2 = [&](const UserRecord& r, const std::string& domain) {
    checked.push_back(r.Aliases() + "@" + domain);
    return r.GetByte(user_offset::kAuthMode) >= 2;
  };
  auto yes = [](const UserRecord&, const std::string&) { return true; };
  // Lower-cased to "team" by the search, which finds ann at position 0, bob at 2 and cid at 3. ann
  // is stale, bob passes with tag 2, and cid is not reached. The item " Team " matches because
  // items are trimmed and lower-cased as well.
  const AccountCacheLogin team{true, "TEAM"};
  UserRecord out;
  std::string domain;
  ASSERT_TRUE(AccountCacheSearch(team, tag_at_least_2, yes, out, domain));
  EXPECT_EQ(out.Aliases(), "bob; Team ");
  EXPECT_EQ(domain, "other.org");
  EXPECT_EQ(checked, (std::vector<std::string>{"bob; Team @other.org"})) << "stale entries are not tried";

  // As the confirming call this ends the search at bob with false; the search does not go on to
  // cid, which would also pass the first check. As the first check, further down, it rejects every
  // candidate instead.
  auto no = [](const UserRecord&, const std::string&) { return false; };
  UserRecord untouched = Account("keep");
  std::string keep = "keep";
  EXPECT_FALSE(AccountCacheSearch(team, tag_at_least_2, no, untouched, keep)) << "the walk ends at the first check";
  EXPECT_EQ(untouched, Account("keep"));
  EXPECT_EQ(keep, "keep");
  EXPECT_FALSE(AccountCacheSearch(team, no, yes, untouched, keep));

  // By mailbox name: only user accounts whose mailbox equals the login.
  UserRecord boxed = Account("eve", 2);
  // The mixed case shows that the stored mailbox name is lower-cased for the comparison too. Alias
  // and mailbox differ so that the two kinds of login can be told apart.
  boxed.SetText(user_offset::kMailbox, kMailboxCapacity, "Eve.Box");
  ASSERT_TRUE(AccountCacheLookup("eve", "other.org", boxed, false, false));
  checked.clear();
  ASSERT_TRUE(AccountCacheSearch({false, "eve.box"}, tag_at_least_2, yes, out, domain));
  EXPECT_EQ(checked, (std::vector<std::string>{"eve@other.org"}));
  checked.clear();
  // Alias items are indexed with a leading control character and mailbox names without one, so
  // this name finds no candidate although an alias equals it.
  EXPECT_FALSE(AccountCacheSearch({false, "eve"}, tag_at_least_2, yes, out, domain));
  EXPECT_TRUE(checked.empty()) << "an alias is no mailbox name";
}

// An entry naming a group is tried for every alias login.
TEST_F(AccountCacheTest, GroupEntriesAreTriedForEveryAliasLogin) {
  MakeUsersFile("example.com");
  // The "[" in the alias list is what makes the entry a candidate for every alias login; "anyone"
  // matches neither of its items.
  ASSERT_TRUE(Put("[staff];boss", 2, "example.com"));
  std::vector<std::string> checked;
  // Serves as both checks and refuses, so one logged call shows that confirmation is not asked for
  // after a refused first check.
  auto record = [&](const UserRecord& r, const std::string&) {
    checked.push_back(r.Aliases());
    return false;
  };
  UserRecord out;
  std::string domain;
  EXPECT_FALSE(AccountCacheSearch({true, "anyone"}, record, record, out, domain));
  EXPECT_EQ(checked, (std::vector<std::string>{"[staff];boss"}));
}

// --- many threads -------------------------------------------------------------

// Threads store and read their own keys while another resizes: every hit
// is the record of its own key, and under ThreadSanitizer nothing races.
TEST_F(AccountCacheTest, ThreadsShareTheCaches) {
  MakeUsersFile();
  // Four threads with 8 aliases each make 32 keys, which fit at both sizes used below, so entries
  // vanish only when a resize clears the cache.
  Resize(64, 4);
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 400; ++i) {
        const std::string alias = "u" + std::to_string(t) + "_" + std::to_string(i % 8);
        UserRecord r = Account(alias, static_cast<uint8_t>(t));
        (void)AccountCacheLookup(alias, "example.com", r, false, false);
        UserRecord back;
        // A miss is allowed, since a resize may clear the cache between the store and the lookup.
        // Only a hit with a foreign alias counts as wrong.
        if (AccountCacheLookup(alias, "example.com", back, false, true) && back.Aliases() != alias) wrong = true;
      }
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < 50; ++i) {
      // The first round asks for the present sizes and changes nothing; from then on the account
      // count alternates between 32 and 64, so each sizing empties both caches amid the other
      // threads' calls.
      SetConfiguredCacheCounts(i % 2 == 0 ? 64 : 32, 4);
      SizeCaches();
    }
  });
  // All threads must end before the flag they refer to goes out of scope and before the fixture
  // resizes the caches and resets the configuration.
  for (std::thread& th : threads) th.join();
  EXPECT_FALSE(wrong) << "a hit returned another key's record";
}

}  // namespace
}  // namespace store
