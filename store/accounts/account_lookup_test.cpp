#include "store/accounts/account_lookup.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/test_support.h"
#include "store/accounts/account_cache.h"
#include "store/accounts/account_file.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/db_library.h"
#include "store/config/scramble.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"

namespace store {
namespace {

// Fields a test sets on an account.
struct AccountSpec {
  // The ";" list with the primary alias first. It alone has no default, so {"mary"} is a user
  // account with a files mailbox and no folder text.
  const char* aliases;
  uint8_t kind = kUserAccount;
  // 0 is a files mailbox; 1 and 2 are folder trees, which alone can take a folder from an address.
  uint8_t mailbox_type = 0;
  // Folder, ";", options: "INBOX;1" lets a quoted sub-address replace the folder, "INBOX;0" does
  // not.
  const char* default_folder = "";
};

// Starts from a zeroed record, so two calls with the same values compare equal byte for byte; the
// checks for an untouched record rely on that. For a mailing list the mailbox type and folder land
// inside the ListOwner text (bytes 516-771), whose length byte stays 0, and DefaultFolder() still
// reads them back.
UserRecord MakeAccount(const AccountSpec& a) {
  UserRecord r;
  r.SetByte(user_offset::kAccountType, a.kind);
  r.SetText(user_offset::kAliases, kAliasesCapacity, a.aliases);
  r.SetByte(user_offset::kMailboxType, a.mailbox_type);
  r.SetText(user_offset::kDefaultFolder, kDefaultFolderCapacity, a.default_folder);
  return r;
}

// Writes one byte at the offset of the setting's row, so it suits settings of a single byte. The
// id must have a row, because the pointer is used as it comes.
void SetSetting(int32_t id, uint8_t value) {
  const base::FieldDef* f = SettingsRecord::FieldById(id);
  TheConfig().WriteSettings([&](SettingsRecord& s) {
    s.SetByte(f->offset, value);
    return 0;
  });
}

// Domain indexes follow the order of adding: 0 is example.com, 1 is other.org and 2 is alias.net.
// Accounts are numbered within their domain in the same way, so john is record 0 of domain 0.
class AccountLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the settings and domains, which are all written into this fresh configuration.
    FreshConfigForTest(dir_.path());
    SetSetting(76, 0);   // loads leave the processor affinity alone
    SetSetting(117, 1);  // the file store
    for (const char* d : {"example.com", "other.org", "alias.net"}) ASSERT_TRUE(AddDomainEntry(d));
    Resize(16, 4);
    // The accounts differ in one condition each: john meets all that a sub-folder needs, mary has
    // a files mailbox, pete lacks the option "1", and staff is not a user account.
    Store(0, {"john;j.doe", kUserAccount, 1, "INBOX;1"});
    Store(0, {"mary", kUserAccount, 0, "INBOX;1"});
    Store(0, {"pete", kUserAccount, 2, "INBOX;0"});
    Store(0, {"staff", kMailingList, 1, "list;1"});
    // This alias contains the separator. Unquoted, john:reports must match it whole; quoted, the
    // same text must split and reach john instead.
    Store(0, {"john:reports", kUserAccount, 1, "INBOX;1"});
    Store(1, {"ann", kUserAccount, 0, ""});
    DomainRecord alias_domain{};
    // Type 2 keeps alias.net out of the wider search of setting 88, which starts from domains of
    // type 0.
    alias_domain[domain_offset::kDomainType] = std::byte{2};
    ASSERT_TRUE(WriteDomainRecord(alias_domain, 2));
    // A domain that is not served, with an account file of its own.
    mkdir((config() + "/elsewhere.test").c_str(), 0755);
    // The copy holds ann, so it must be taken after she is stored. A lookup that went by folder
    // name alone would find her at elsewhere.test.
    base::WriteFileForTest(config() + "/elsewhere.test/users.cfg", base::ReadFileForTest(Users("other.org")));
  }
  void TearDown() override {
    // The cache outlives the fixture, so its size goes back to the initial one before the
    // configuration is reset.
    Resize(kInitialCacheCount, kInitialCacheCount);
    TheConfig().Reset();
  }

  // Goes through zero entries first: in file mode that leaves the account cache no capacity, so no
  // answer of an earlier test can survive into the new size.
  static void Resize(int32_t accounts, int32_t domains) {
    SetConfiguredCacheCounts(0, 0);
    SizeCaches();
    SetConfiguredCacheCounts(accounts, domains);
    SizeCaches();
  }
  // The default index -1 adds a record at the end; 0 or more overwrites that record. A failed
  // ASSERT leaves only this helper, and the calling test runs on.
  void Store(int32_t domain, const AccountSpec& a, int32_t index = -1) {
    UserRecord r = MakeAccount(a);
    ASSERT_TRUE(WriteUserRecord(domain, r, index, false)) << a.aliases;
  }
  std::string config() const { return dir_.path() + "/config"; }
  std::string Users(const std::string& domain) const { return config() + "/" + domain + "/users.cfg"; }

  // Overwrites record `index` of the domain's file in place and puts the
  // file's time back, so that its stamp is the one it had before: through
  // the library (WriteUserRecord, which counts the rewrite for every
  // process), or behind its back (another program, which counts nothing).
  void RewriteKeepingStamp(int32_t domain, int32_t index, const AccountSpec& a, bool behind_the_library = false) {
    const std::string file = Users(GetDomainEntryName(domain));
    const FileStamp before = GetFileStamp(file);
    if (behind_the_library) {
      UserRecord r = MakeAccount(a);
      // Records are scrambled in the file, so bytes written directly need the same treatment or
      // the lookup could not read them.
      ScrambleBuffer(r.span(), 0);
      const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // Records lie end to end: index 2 starts at byte 2 * 2848 = 5696. Replacing a whole record
      // in place keeps the file size.
      ASSERT_EQ(pwrite(fd, r.data(), kUserRecordSize, static_cast<off_t>(index) * kUserRecordSize),
                static_cast<ssize_t>(kUserRecordSize));
      close(fd);
    } else {
      Store(domain, a, index);
    }
    // UTIME_OMIT leaves the access time alone. The nanosecond count is split because tv_nsec must
    // stay below one second: 5000000007 becomes 5 s and 7 ns.
    timespec times[2] = {{0, UTIME_OMIT}, {before.mtime_ns / 1000000000, before.mtime_ns % 1000000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // Without an equal stamp the callers would prove nothing about the cache, so a file system
    // that rounds the time fails here.
    ASSERT_EQ(GetFileStamp(file), before);
  }

  // As a member it is destroyed after TearDown, so the directory still exists while the
  // configuration is being reset.
  base::TempDirForTest dir_;
};

TEST_F(AccountLookupTest, AddressesAndSubAddresses) {
  struct Case {
    std::string address;
    bool want_found;
    std::string want_aliases;
    std::string want_folder;
    const char* reason = "";
  };
  // The first case in full: the quotes go, "john:reports" splits at ":" into the alias john and
  // the folder reports, and john's type 1 and option "1" turn that into "reports;!". A refused
  // folder is no miss: the account is still found, with its own folder.
  const Case cases[] = {
      {"\"john:reports\"@example.com", true, "john;j.doe", "reports;!", "a quoted sub-address picks the folder"},
      {"Boss <\"john:reports\"@Example.COM>", true, "john;j.doe", "reports;!", "brackets; the domain's case"},
      {"\"John:Reports\"@example.com", true, "john;j.doe", "Reports;!", "the folder keeps its case"},
      {"\"john:reports\\2024\"@example.com", true, "john;j.doe", "reports\\2024;!", "a nested folder"},
      {"john:reports@example.com", true, "john:reports", "INBOX;1", "unquoted: the alias john:reports itself"},
      {"\"mary:reports\"@example.com", true, "mary", "INBOX;1", "files mailbox: no folder"},
      {"\"pete:reports\"@example.com", true, "pete", "INBOX;0", "folder options without 1"},
      {"\"staff:reports\"@example.com", true, "staff", "list;1", "not a user account"},
      {"\"john\"@example.com", true, "john;j.doe", "INBOX;1", "quotes alone"},
      {"\"john:..\"@example.com", true, "john;j.doe", "INBOX;1", "'..' is no folder"},
      {"\"john:.\"@example.com", true, "john;j.doe", "INBOX;1", "'.' is no folder"},
      {"\"john:a\\..\\b\"@example.com", true, "john;j.doe", "INBOX;1", "a '..' component"},
      {"\"john:a/../../b\"@example.com", true, "john;j.doe", "INBOX;1", "a '..' component with '/'"},
      {"\"john:\\windows\"@example.com", true, "john;j.doe", "INBOX;1", "a leading separator"},
      {"\"john:/etc\"@example.com", true, "john;j.doe", "INBOX;1", "a leading '/'"},
      {"\"john:c:\\temp\"@example.com", true, "john;j.doe", "INBOX;1", "a drive form"},
      {"\"john:a\tb\"@example.com", true, "john;j.doe", "INBOX;1", "a control character"},
      {"\"john:x;1\"@example.com", true, "john;j.doe", "INBOX;1", "';' would change the options"},
      {"\"john:\"@example.com", true, "john;j.doe", "INBOX;1", "an empty folder"},
      {"J.Doe@example.com", true, "john;j.doe", "INBOX;1", "the second alias, any case"},
      {"john", true, "john;j.doe", "INBOX;1", "no '@': the first domain"},
      {"nobody@example.com", false, "", "", "no such alias"},
      {"\":reports\"@example.com", false, "", "", "the alias is empty after the split"},
      {"@example.com", false, "", "", "an empty alias"},
      {"john;mary@example.com", false, "", "", "';' in a local part"},
      {"ann@elsewhere.test", false, "", "", "not a local domain, though its folder has a file"},
      {"ann@example.com", false, "", "", "another domain's account, setting 88 off"},
      {"john@nowhere.test", false, "", "", "an unknown domain"},
  };
  // In the second round many addresses share john's cached answer. A folder kept from
  // "john:reports" would show up in the later cases that expect "INBOX;1".
  for (bool use_cache : {false, true}) {
    for (const Case& c : cases) {
      // No account has this alias, so any write to the record on a miss is noticed.
      UserRecord rec = MakeAccount({"untouched"});
      const bool found = FindUserByAddress(c.address, rec, use_cache);
      const std::string where = c.address + " (" + c.reason + (use_cache ? ", cached)" : ")");
      ASSERT_EQ(found, c.want_found) << where;
      if (!found) {
        EXPECT_EQ(rec, MakeAccount({"untouched"})) << where << ": a miss leaves the record";
        continue;
      }
      EXPECT_EQ(rec.Aliases(), c.want_aliases) << where;
      EXPECT_EQ(rec.DefaultFolder(), c.want_folder) << where;
    }
  }
}

TEST_F(AccountLookupTest, TheSeparatorComesFromTheSettings) {
  SetSetting(364, '+');
  ApplySettingDefaults();
  UserRecord rec;
  ASSERT_TRUE(FindUserByAddress("\"john+drafts\"@example.com", rec, true));
  EXPECT_EQ(rec.DefaultFolder(), "drafts;!");
  // With "+" as separator the quoted text has nothing to split, so the whole local part is the
  // alias and the fifth account answers.
  ASSERT_TRUE(FindUserByAddress("\"john:reports\"@example.com", rec, true));
  EXPECT_EQ(rec.Aliases(), "john:reports") << "':' is an ordinary character now";
}

TEST_F(AccountLookupTest, TheCachedRecordKeepsItsOwnFolder) {
  UserRecord rec;
  ASSERT_TRUE(FindUserByAddress("\"john:reports\"@example.com", rec, true));
  ASSERT_EQ(rec.DefaultFolder(), "reports;!");
  UserRecord cached;
  // Asks the cache directly, under john rather than john:reports: the key is the alias left after
  // the split, and the folder goes only into the caller's copy.
  ASSERT_TRUE(AccountCacheLookup("john", "example.com", cached, false, true)) << "cached under the alias asked for";
  EXPECT_EQ(cached.DefaultFolder(), "INBOX;1");
  // The record still holds "reports;!" from the first call, so the result also shows that a cache
  // hit overwrites it.
  ASSERT_TRUE(FindUserByAddress("john@example.com", rec, true));
  EXPECT_EQ(rec.DefaultFolder(), "INBOX;1");
}

// With the cache the stored answer is served while "users.cfg" keeps its
// stamp and no process of the library rewrote it, and a change of the file
// is seen at once, also a rewrite of the library within the same tick of
// the file clock; without the cache (or in storage mode 1 with no
// configured entries) the file is always read.
TEST_F(AccountLookupTest, TheCacheAnswersWhileTheFileIsUnchanged) {
  UserRecord rec;
  ASSERT_TRUE(FindUserByAddress("john@example.com", rec, true));
  RewriteKeepingStamp(0, 0, {"john;j.doe", kUserAccount, 1, "Sent;1"}, /*behind_the_library=*/true);
  ASSERT_TRUE(FindUserByAddress("john@example.com", rec, true));
  EXPECT_EQ(rec.DefaultFolder(), "INBOX;1") << "the cache answered";
  // Also proves that the rewrite reached the file; otherwise the cached answer above could be due
  // to a failed write.
  ASSERT_TRUE(FindUserByAddress("john@example.com", rec, false));
  EXPECT_EQ(rec.DefaultFolder(), "Sent;1") << "the file answered";

  Store(0, {"john;j.doe", kUserAccount, 1, "Drafts;1"}, 0);  // same size, new time
  ASSERT_TRUE(FindUserByAddress("john@example.com", rec, true));
  EXPECT_EQ(rec.DefaultFolder(), "Drafts;1") << "a rewrite of the file is seen";

  // A save of another process in the same tick leaves the stamp as it was;
  // its count of the rewrite tells.
  RewriteKeepingStamp(0, 0, {"john;j.doe", kUserAccount, 1, "Trash;1"});
  ASSERT_TRUE(FindUserByAddress("john@example.com", rec, true));
  EXPECT_EQ(rec.DefaultFolder(), "Trash;1") << "a rewrite the library counted is seen with the stamp kept";

  // File mode takes the configured count as it is, so zero switches the account cache off.
  Resize(0, 0);
  ASSERT_EQ(AccountCacheCapacity(), 0);
  ASSERT_TRUE(FindUserByAddress("john@example.com", rec, true));
  RewriteKeepingStamp(0, 0, {"john;j.doe", kUserAccount, 1, "Junk;1"});
  ASSERT_TRUE(FindUserByAddress("john@example.com", rec, true));
  EXPECT_EQ(rec.DefaultFolder(), "Junk;1") << "no cache: every lookup reads the file";
}

// An alias list naming a group in brackets holds every address of its
// domain that "groups.dat" puts in the group: mail to such an address finds
// the account. Plain aliases answer as before; a group's answer is never
// cached (the cache knows "users.cfg", not "groups.dat").
TEST_F(AccountLookupTest, AGroupInAnAliasListHoldsItsMembersAddresses) {
  base::WriteFileForTest(config() + "/groups.dat",
                         "[oldnames]\r\na.old@example.com\r\n@former.example.com\r\n\r\n"
                         "[elsewhere]\r\nb.old@other.org\r\n");
  // The list ends with a group that the file does not define; it must match nothing and must not
  // disturb the other items.
  Store(0, {"bob;[oldnames];[elsewhere];[nosuchgroup]", kUserAccount, 0, ""});
  struct Case {
    const char* address;
    const char* want;  // the account's aliases, or nullptr for none
    const char* reason;
  };
  const Case cases[] = {
      {"a.old@example.com", "bob;[oldnames];[elsewhere];[nosuchgroup]", "a member address of the domain"},
      {"A.Old@Example.com", "bob;[oldnames];[elsewhere];[nosuchgroup]", "letter case ignored"},
      {"bob@example.com", "bob;[oldnames];[elsewhere];[nosuchgroup]", "a plain alias, as before"},
      {"mary@example.com", "mary", "another account's plain alias, as before"},
      {"b.old@example.com", nullptr, "the group holds it in another domain"},
      {"c.old@example.com", nullptr, "in no group"},
  };
  for (const Case& c : cases) {
    // The third pass would be served whatever the second one cached, so both must give the answer
    // of the uncached pass.
    for (const bool cache : {false, true, true}) {
      UserRecord rec;
      const bool found = FindUserByAddress(c.address, rec, cache);
      EXPECT_EQ(found, c.want != nullptr) << c.address << ": " << c.reason;
      // An unexpected hit has been reported above; comparing a string with a null pointer here
      // would be undefined.
      if (found && c.want != nullptr) {
        EXPECT_EQ(rec.Aliases(), c.want) << c.address;
      }
    }
  }
  // The group changes, the account file does not: the next look-up knows.
  base::WriteFileForTest(config() + "/groups.dat", "[oldnames]\r\nz.old@example.com\r\n");
  UserRecord rec;
  EXPECT_FALSE(FindUserByAddress("a.old@example.com", rec, true)) << "a group's answer is never served from the cache";
  EXPECT_TRUE(FindUserByAddress("z.old@example.com", rec, true));
  EXPECT_TRUE(FindUserByAddress("bob@example.com", rec, true));
}

TEST_F(AccountLookupTest, SettingEightyEightSearchesEveryDomain) {
  UserRecord rec;
  SetSetting(88, 1);
  // ann is stored in other.org only. The lookup fails in example.com, which has type 0, and then
  // goes through the whole domain table.
  ASSERT_TRUE(FindUserByAddress("ann@example.com", rec, true));
  EXPECT_EQ(rec.Aliases(), "ann");
  UserRecord cached;
  // Checked under the domain asked for and under the one that holds her. An entry under
  // example.com would keep answering after the setting is switched off, which the last check rules
  // out.
  EXPECT_FALSE(AccountCacheLookup("ann", "example.com", cached, false, true)) << "such hits are not cached";
  EXPECT_FALSE(AccountCacheLookup("ann", "other.org", cached, false, true));

  EXPECT_FALSE(FindUserByAddress("ann@alias.net", rec, true)) << "a domain of type 2 is not widened";
  EXPECT_FALSE(FindUserByAddress("nobody@example.com", rec, true));
  SetSetting(88, 0);
  EXPECT_FALSE(FindUserByAddress("ann@example.com", rec, true));
}

TEST_F(AccountLookupTest, OtherStorageModesFindNothing) {
  UserRecord rec;
  SetSetting(117, 0);
  // The cache is bypassed throughout, so that an answer learned in one mode cannot hide the next
  // mode. Mode 0 reads the file just as mode 1 does.
  EXPECT_TRUE(FindUserByAddress("john@example.com", rec, false));
  SetSetting(117, 2);
  EXPECT_FALSE(FindUserByAddress("john@example.com", rec, false)) << "database mode without the library";
  SetSetting(117, 3);
  EXPECT_FALSE(FindUserByAddress("john@example.com", rec, false)) << "an unknown mode";
}

// --- database mode -----------------------------------------------------------

// The stand-in library (tests/fake_db) answers DBGetLocalUser with the
// record given to FakeDbSetAnswer, except for addresses holding "nobody",
// and records the addresses it was asked.
class AccountLookupDatabaseTest : public AccountLookupTest {
 protected:
  // The base part runs first, because its accounts are written in file mode; only then does the
  // configuration switch to the database.
  void SetUp() override {
    AccountLookupTest::SetUp();
    base::WriteFileForTest(dir_.path() + "/db.so", base::ReadFileForTest(FAKE_DB_PATH));
    SetSetting(117, 2);
    // Saved before loading, because LoadSettings reads the stored settings and the mode has to be
    // among them. The cache counts are set before the load too, and the capacity is checked after
    // it.
    ASSERT_TRUE(SaveSettings());
    SetConfiguredCacheCounts(32, 32);
    ASSERT_TRUE(LoadSettings(true));
    ASSERT_TRUE(IsDatabaseMode());
    ASSERT_EQ(AccountCacheCapacity(), 32) << "database mode: the configured count";
    SetAnswer(1);
    // Calls made up to here are left out of what Asked reports.
    mark_ = Log().size();
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the library goes while its file and the configuration still exist.
    UnloadDBLibrary();
    AccountLookupTest::TearDown();
  }
  template <typename Fn>
  Fn Call(const char* name) {
    // RTLD_NOLOAD yields a handle only for a library that is already loaded, so the call reaches
    // the very instance the store uses, with its answer and log, and never loads a second one.
    void* h = dlopen(DBLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(h, nullptr);
    void* f = h != nullptr ? dlsym(h, name) : nullptr;
    // Gives back only the reference taken here. The store's own keeps the function valid, while a
    // leaked one would keep UnloadDBLibrary from really unloading.
    if (h != nullptr) dlclose(h);
    EXPECT_NE(f, nullptr) << name;
    return reinterpret_cast<Fn>(f);
  }
  // An account whose alias is "dbuser" and whose Name tells which answer it was.
  void SetAnswer(int tag) {
    UserRecord record = MakeAccount({"dbuser", kUserAccount, 1, "INBOX;1"});
    record.SetText(user_offset::kName, kNameCapacity, "answer " + std::to_string(tag));
    Call<void (*)(const uint8_t*, const char*)>("FakeDbSetAnswer")(reinterpret_cast<const uint8_t*>(record.data()),
                                                                   "");
  }
  std::string Log() {
    char buf[8192];
    const int32_t n = Call<int32_t (*)(char*, int32_t)>("FakeDbLog")(buf, sizeof buf);
    // The reported length is capped at the buffer size, so the string never reads beyond the 8192
    // bytes.
    return std::string(buf, static_cast<size_t>(std::min<int32_t>(n, sizeof buf)));
  }
  // The addresses asked since the mark.
  std::vector<std::string> Asked() {
    std::vector<std::string> asked;
    // The log has to be at least as long as at the mark, since substr throws for a start past the
    // end.
    const std::string log = Log().substr(mark_);
    const std::string head = "DBGetLocalUser(";
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
      const size_t start = at + head.size();
      asked.push_back(log.substr(start, log.find(");", start) - start));
    }
    return asked;
  }
  size_t mark_ = 0;
};

TEST_F(AccountLookupDatabaseTest, ACachedRecordIsServedForThirtySecondsAfterItsLastUse) {
  base::ManualClock clock;
  // Declared after the clock, so it is destroyed first and never refers to a dead one.
  base::ScopedClock use(clock);
  UserRecord rec;
  ASSERT_TRUE(FindUserByAddress("Bob@DB1.example", rec, true));
  EXPECT_EQ(rec.Name(), "answer 1");
  EXPECT_EQ(Asked(), (std::vector<std::string>{"Bob@db1.example"})) << "the domain as the table holds it";

  SetAnswer(2);  // the database changes meanwhile
  struct Step {
    int advance_ms;
    const char* want_name;
    size_t want_asked;
    const char* reason;
  };
  // The times add up to 29, 59, 89.001 and 90.001 s. The hit at 59 s shows that the limit counts
  // from the last use and not from the storing; 30.001 s after it the entry is too old and the
  // database is asked again.
  const Step steps[] = {
      {29000, "answer 1", 1, "29 s later: the cache"},
      {30000, "answer 1", 1, "30 s after that use: still the cache"},
      {30001, "answer 2", 2, "past 30 s: the database, cached anew"},
      {1000, "answer 2", 2, "the new answer is cached"},
  };
  for (const Step& s : steps) {
    clock.Advance(std::chrono::milliseconds(s.advance_ms));
    // The entry was stored for "Bob", so these hits also show that the cache ignores letter case.
    ASSERT_TRUE(FindUserByAddress("bob@db1.example", rec, true)) << s.reason;
    EXPECT_EQ(rec.Name(), s.want_name) << s.reason;
    EXPECT_EQ(Asked().size(), s.want_asked) << s.reason;
  }

  ASSERT_TRUE(FindUserByAddress("\"bob:reports\"@db1.example", rec, true));
  EXPECT_EQ(rec.DefaultFolder(), "reports;!") << "sub-addresses work the same in database mode";
  mark_ = Log().size();
  ASSERT_TRUE(FindUserByAddress("bob@db1.example", rec, false));
  EXPECT_EQ(Asked().size(), 1u) << "without the cache the database is asked";
  EXPECT_FALSE(FindUserByAddress("nobody@db1.example", rec, true));
  EXPECT_FALSE(FindUserByAddress("bob@nowhere.test", rec, true));
  EXPECT_EQ(Asked(), (std::vector<std::string>{"bob@db1.example", "nobody@db1.example"}))
      << "an unknown domain asks nothing";

  // The clock has not moved since the last hit on bob, so his entry is not too old; the lookup
  // must fail all the same once the library is gone.
  UnloadDBLibrary();
  EXPECT_FALSE(FindUserByAddress("bob@db1.example", rec, true)) << "mode 2 without the library";
}

}  // namespace
}  // namespace store
