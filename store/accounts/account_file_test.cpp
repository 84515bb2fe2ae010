/*
 * Checks the account store by calling it on a fresh configuration and comparing its answers with
 * the bytes of "users.cfg", with side files on disk, or with the calls that fakes recorded. Most
 * tests append records through the fixture's Fill, call the store with one table row per case,
 * then read the file back raw to separate what was stored from what the store reports. Domains are
 * named by their position in the domain table and records by their position in the file, so the
 * order of entries and appends matters in every table of cases. The last group switches the same
 * calls to database mode, where a fake library answers instead of the file and its log shows which
 * entry points were reached.
 */
#include "store/accounts/account_file.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/failure_note.h"
#include "base/files/paths.h"
#include "base/record.h"
#include "base/test_support.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/db_library.h"
#include "store/config/locks.h"
#include "store/config/record_serial.h"
#include "store/config/scramble.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"
#include "store/logins/authentication.h"
#include "store/neighbours_fake.h"

namespace store {
namespace {

namespace fs = std::filesystem;
using base::ExistsForTest;
using base::ReadFileForTest;
using base::WriteFileForTest;

// The file has no header in these tests: record k starts at k * kSize, and a length that is not a
// multiple of kSize marks a damaged file.
constexpr size_t kSize = kUserRecordSize;

// Builds a plain record as a caller would hold it. The password is set unenciphered and no serial
// is set, so a record compared with one read back must first go through WriteUserRecord, which
// puts the serial into it.
UserRecord User(const std::string& aliases, const std::string& mailbox = "", const std::string& password = "",
                const std::string& name = "") {
  UserRecord r;
  r.SetByte(user_offset::kAccountType, kUserAccount);
  r.SetText(user_offset::kAliases, kAliasesCapacity, aliases);
  r.SetText(user_offset::kMailbox, kMailboxCapacity, mailbox);
  r.SetPassword(password);
  r.SetText(user_offset::kName, kNameCapacity, name);
  return r;
}

// A record of `kind` whose bytes from 516 on are all set, so that any
// conversion of bytes the kind does not own shows.
UserRecord Patterned(uint8_t kind, const std::string& aliases, uint32_t seed) {
  UserRecord r;
  std::mt19937 rng(seed);
  // The "| 1" sets the low bit, so each filled byte is odd and never zero. The generator is seeded
  // by the argument, so equal seeds give equal patterns and a failure repeats.
  for (size_t i = 516; i < kSize; ++i) r.data()[i] = static_cast<std::byte>(rng() | 1);
  // Kind and aliases are written after the fill, so the pattern cannot overwrite them.
  r.SetByte(user_offset::kAccountType, kind);
  r.SetText(user_offset::kAliases, kAliasesCapacity, aliases);
  return r;
}

// The plain records of a "users.cfg" as our own scramble reads them.
std::vector<UserRecord> RawRecords(const std::string& bytes) {
  std::vector<UserRecord> out;
  // Written as a sum because bytes.size() - kSize would wrap around for a string shorter than one
  // record. A cut tail is dropped: two records and 100 bytes give two records.
  for (size_t at = 0; at + kSize <= bytes.size(); at += kSize) {
    UserRecord r;
    std::memcpy(r.data(), bytes.data() + at, kSize);
    // The table position restarts at 0 for each record, so a record can be decoded without its
    // neighbours. The same call also produces the stored form, as the test of records without a
    // serial does when it builds its file by hand.
    ScrambleBuffer(r.span(), 0);
    out.push_back(r);
  }
  return out;
}

// Gives each test its own temporary folder, configuration and domain table. gtest makes a new
// fixture object per test, so no account file is carried from one test to the next.
class AccountFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreshConfigForTest(dir_.path());
    // The order fixes the domain indexes the tests use as bare numbers: example.com is 0,
    // other.org is 1 and third.net is 2. Domains a test adds later start at 3.
    for (const char* n : {"example.com", "other.org", "third.net"}) ASSERT_TRUE(AddDomainEntry(n));
  }
  // Runs before dir_ is destroyed, so the folder, and the library copy the database tests put
  // there, still exist while the library is unloaded and the configuration reset.
  void TearDown() override {
    UnloadDBLibrary();
    TheConfig().Reset();
  }

  // Writes one byte at the offset the field table gives for the id. A failed ASSERT in here leaves
  // this helper and not the test, which runs on with the setting unchanged and is reported as
  // failed.
  void SetSetting(int32_t id, uint8_t value) {
    const base::FieldDef* f = SettingsRecord::FieldById(id);
    ASSERT_NE(f, nullptr) << "setting " << id;
    TheConfig().WriteSettings([&](SettingsRecord& s) {
      s.SetByte(f->offset, value);
      return 0;
    });
  }
  // The text counterpart of SetSetting; the capacity comes from the field table too, so the text
  // is held to the size of that field.
  void SetSettingText(int32_t id, const std::string& value) {
    const base::FieldDef* f = SettingsRecord::FieldById(id);
    ASSERT_NE(f, nullptr) << "setting " << id;
    TheConfig().WriteSettings([&](SettingsRecord& s) {
      s.SetText(f->offset, f->capacity, value);
      return 0;
    });
  }

  std::string config() const { return dir_.path() + "/config"; }
  // The native path, with "/" separators, for use with the file helpers. The store itself hands
  // out paths in the stored form with "\".
  std::string users(const std::string& domain = "example.com") const { return config() + "/" + domain + "/users.cfg"; }
  std::string mail() const { return dir_.path() + "/mail"; }
  // The stored form of the mail folder with a trailing "\".
  std::string stored_mail() const { return base::StoredPath(mail()) + "\\"; }

  // Appends every record to domain `d`; each gets the serial it was
  // stored with.
  void Fill(int32_t d, std::vector<UserRecord>& records) {
    // Index -1 appends. The position in the vector is the position in the file only if the domain
    // had no records before.
    for (size_t i = 0; i < records.size(); ++i) {
      ASSERT_TRUE(WriteUserRecord(d, records[i], -1, false)) << "record " << i;
    }
  }
  // Takes a braced list or a temporary when the caller does not need the serials back. Inside,
  // `records` has a name and so is an lvalue, which picks the overload above rather than calling
  // itself.
  void Fill(int32_t d, std::vector<UserRecord>&& records) { Fill(d, records); }

  // Walks a domain from `start` and collects the records, and their file positions if `indexes` is
  // given. A failed begin gives an empty vector just as a domain without records does, which the
  // comparison with a vector relies on before its first append.
  std::vector<UserRecord> Enumerate(const std::string& domain, const std::string& query, int32_t start,
                                    std::vector<int32_t>* indexes) {
    std::vector<UserRecord> out;
    UserEnumHandle h;
    if (!EnumUsersBegin(domain, h, query, 0, start)) return out;
    // EnumUsersNext answers true at the end, not when it has a record, hence the negation.
    while (!EnumUsersNext(h)) {
      out.push_back(h.record);
      if (indexes != nullptr) indexes->push_back(h.index);
    }
    EnumUsersEnd(h);
    return out;
  }

  base::TempDirForTest dir_;
};

// --- writing -------------------------------------------------------------------

TEST_F(AccountFileTest, AppendCreatesTheFolderAndTheFile) {
  // A domain entry alone makes no folder; the first append has to make it.
  ASSERT_FALSE(ExistsForTest(config() + "/example.com"));
  UserRecord rec = User("john;j.doe", "john", "pw", "John Doe");
  ASSERT_TRUE(WriteUserRecord(0, rec, -1, false));
  ASSERT_TRUE(ExistsForTest(users()));
  std::string bytes = ReadFileForTest(users());
  EXPECT_EQ(bytes.size(), kSize);
  ASSERT_EQ(RawRecords(bytes).size(), 1u);
  // The write put the new serial into rec, so this comparison covers the serial bytes as well.
  EXPECT_EQ(RawRecords(bytes)[0], rec) << "the file holds the record scrambled at table position 0";
  struct stat st {};
  ASSERT_EQ(stat(users().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode; 0600 leaves reading and writing to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the account file holds passwords";

  UserRecord back;
  // The return value is the number of records in the file, not the index read.
  EXPECT_EQ(ReadUserRecord(0, back, 0), 1);
  EXPECT_EQ(back, rec);
  // Looks for the second alias, so the whole list has to be searched and not just the primary one.
  EXPECT_EQ(FindUserIndex(0, "j.doe"), 0) << "the new record has index 0";
}

// The index rule for a file of n records: 0 to n - 1 overwrites, n and -1 append, anything else is
// refused with the file unchanged.
TEST_F(AccountFileTest, WhichIndexesAWriteTakes) {
  Fill(0, {User("a"), User("b")});
  const std::string before = ReadFileForTest(users());
  struct Case {
    const char* reason;
    std::string aliases;
    int32_t index;
    bool want;
    size_t want_records;
  };
  // The rows run in order on one file. With two records, index 3 is refused since it would leave
  // position 2 empty; index 2 equals the count and appends, making three; then -1 appends, making
  // four.
  const Case cases[] = {
      {"an index past the end leaves no hole", "x", 3, false, 2}, {nullptr, "x", -2, false, 2},
      {"an empty alias list is never written", "", -1, false, 2}, {"blanks are no alias either", "  ", 0, false, 2},
      {"the index equal to the count appends", "c", 2, true, 3},  {nullptr, "d", -1, true, 4},
  };
  for (const Case& c : cases) {
    UserRecord r = User(c.aliases);
    EXPECT_EQ(WriteUserRecord(0, r, c.index, false), c.want) << (c.reason ? c.reason : c.aliases);
    std::string now = ReadFileForTest(users());
    EXPECT_EQ(now.size(), c.want_records * kSize) << (c.reason ? c.reason : c.aliases);
    // `before` holds the first two records, so this compares just that prefix and stays valid
    // after the file has grown.
    EXPECT_EQ(now.substr(0, before.size()), before) << "the first records never change";
  }
  UserRecord r = User("z");
  // The table holds three domains, so 0 to 2 are valid here.
  EXPECT_FALSE(WriteUserRecord(7, r, -1, false)) << "a domain index outside the table";
  EXPECT_FALSE(WriteUserRecord(-1, r, -1, false));
}

TEST_F(AccountFileTest, OverwritingARecordChangesOnlyItsBytes) {
  std::vector<UserRecord> five;
  // Patterned records with different seeds differ nearly everywhere, so a write that strays into a
  // neighbour changes bytes that the comparison can see.
  for (uint32_t i = 0; i < 5; ++i) five.push_back(Patterned(kExecutableAccount, "r" + std::to_string(i), i));
  Fill(0, five);
  for (int32_t k = 0; k < 5; ++k) {
    const std::string before = ReadFileForTest(users());
    UserRecord r = Patterned(kExecutableAccount, "new" + std::to_string(k), 100 + static_cast<uint32_t>(k));
    ASSERT_TRUE(WriteUserRecord(0, r, k, false));
    const std::string after = ReadFileForTest(users());
    ASSERT_EQ(after.size(), before.size());
    // Both start at the far end from where they move: `first` can only fall and `last` only rise.
    // Had no byte changed, both range checks would pass, so it is the read back of r below that
    // proves the write took place.
    size_t first = after.size(), last = 0;
    for (size_t i = 0; i < after.size(); ++i) {
      if (after[i] != before[i]) {
        first = std::min(first, i);
        last = i;
      }
    }
    // The bytes record k may occupy, both ends included: for k = 2 they run from 2 * kSize to 3 *
    // kSize - 1.
    const size_t lo = static_cast<size_t>(k) * kSize, hi = lo + kSize - 1;
    EXPECT_GE(first, lo) << "record " << k << ": got a change at byte " << first << ", want none before " << lo;
    EXPECT_LE(last, hi) << "record " << k << ": got a change at byte " << last << ", want none after " << hi;
    UserRecord back;
    // The count stays 5, since an overwrite adds no record.
    EXPECT_EQ(ReadUserRecord(0, back, k), 5);
    EXPECT_EQ(back, r);
  }
}

// A file whose length is not a whole number of records: its whole records
// are read, the cut tail never; no change writes over it (an append would
// land on the cut record, a delete would drop it), every byte stays and the
// host is told which file and why.
TEST_F(AccountFileTest, ADamagedFileIsReadWholeRecordsOnlyAndNeverChanged) {
  Fill(0, {User("a"), User("b"), User("c")});
  const std::string whole = ReadFileForTest(users());
  struct Damage {
    const char* why;
    std::string bytes;
    int32_t records;
  };
  // From three whole records: cutting 100 bytes leaves two and a tail of kSize - 100 bytes; adding
  // 100 bytes leaves all three and a tail of 100; kSize - 1 bytes hold no whole record at all.
  const Damage damages[] = {
      {"the last record cut by 100 bytes", whole.substr(0, whole.size() - 100), 2},
      {"100 bytes after the last record", whole + std::string(100, '\x5A'), 3},
      {"nothing but a cut record", whole.substr(0, kSize - 1), 0},
  };
  struct Change {
    const char* what;
    std::function<bool()> run;
  };
  // Each change builds its own record, as WriteUserRecord writes a serial into the one it is
  // given. The list is run twice, on the damaged files where each must fail and on the whole file
  // where each must succeed.
  const std::vector<Change> changes = {
      {"append",
       [] {
         UserRecord n = User("new");
         return WriteUserRecord(0, n, -1, false);
       }},
      {"append at the count",
       [] {
         UserRecord n = User("new");
         return WriteUserRecord(0, n, 2, false);
       }},
      {"overwrite",
       [] {
         UserRecord n = User("a;again");
         return WriteUserRecord(0, n, 0, false);
       }},
      {"delete", [] { return DeleteUserRecord(0, 0); }},
      {"delete prepared before the hold",
       [] {
         // The preparation happens as a step of its own and its result is passed in, so this
         // checks that the damage is still noticed by the delete itself.
         PreparedUserDelete prepared;
         PrepareUserDelete(0, 0, prepared);
         return DeleteUserRecord(0, 0, &prepared);
       }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.why);
    WriteFileForTest(users(), d.bytes);
    UserRecord sentinel = User("sentinel");
    UserRecord r = sentinel;
    // Notes are cleared before each call, so a note found afterwards belongs to that call and not
    // to an earlier one.
    base::ClearFailureNotes();
    // d.records is the position right after the last whole record, which is where the cut tail
    // begins. Reading there must report the count and leave r alone.
    EXPECT_EQ(ReadUserRecord(0, r, d.records), d.records) << "whole records only";
    EXPECT_EQ(r, sentinel) << "the cut tail is never read as a record";
    EXPECT_NE(base::FailureNote(base::FailureKind::kNotRead).find("a damaged file"), std::string_view::npos);
    base::ClearFailureNotes();
    EXPECT_EQ(FindUserIndex(0, "zzz"), -1);
    EXPECT_NE(base::FailureNote(base::FailureKind::kNotRead).find(users()), std::string_view::npos)
        << "a look-up through the index tells the damage too";
    for (const Change& c : changes) {
      base::ClearFailureNotes();
      EXPECT_FALSE(c.run()) << c.what << " refused";
      EXPECT_EQ(ReadFileForTest(users()), d.bytes) << c.what << ": every byte kept";
      const std::string note(base::FailureNote(base::FailureKind::kNotStored));
      // The note has to carry the path and the real length in bytes, from which the host can work
      // out how much is cut.
      EXPECT_NE(note.find(users() + " holds " + std::to_string(d.bytes.size()) + " bytes"), std::string::npos)
          << c.what << ": got note '" << note << "'";
      EXPECT_NE(note.find("a damaged file"), std::string::npos) << c.what;
    }
  }
  // Control: on the whole file the same changes are made.
  WriteFileForTest(users(), whole);
  // The changes run one after another on one file: the append makes four records, so index 2 now
  // overwrites rather than appends, index 0 overwrites, and the two deletes bring the count to 3
  // and then 2. Each step finds the positions it needs.
  for (const Change& c : changes) {
    base::ClearFailureNotes();
    EXPECT_TRUE(c.run()) << c.what << " on a whole file";
    EXPECT_EQ(base::FailureNote(base::FailureKind::kNotStored), "") << c.what;
    EXPECT_EQ(ReadFileForTest(users()).size() % kSize, 0u);
  }
}

// The repair keeps every whole record in place and sets the cut bytes
// aside in a new file; then changes are made again.
TEST_F(AccountFileTest, TheRepairKeepsTheWholeRecordsAndSetsTheCutBytesAside) {
  Fill(0, {User("a"), User("b"), User("c")});
  const std::string whole = ReadFileForTest(users());
  const std::string cut = whole.substr(0, whole.size() - 100);
  WriteFileForTest(users(), cut);
  // Asks before the repair so that the look-up has already read the damaged file; the answers
  // after the repair must come from the new contents.
  EXPECT_EQ(FindUserIndex(0, "b"), 1) << "look-ups index the damaged file";

  // The name is given in another letter case, yet the file of "example.com" is the one repaired,
  // as the paths checked below show.
  base::Result<base::CutRecordAside> done = RepairUsersFile("Example.com");
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(done->records, 2);
  // The third record had lost 100 of its kSize bytes, and the rest of it is what gets set aside.
  EXPECT_EQ(done->cut_bytes, static_cast<int64_t>(kSize - 100));
  EXPECT_EQ(done->aside, users() + ".cut");
  // Records a and b keep their positions, so indexes held from before the repair still name the
  // same accounts.
  EXPECT_EQ(ReadFileForTest(users()), whole.substr(0, 2 * kSize)) << "the whole records, bytes and places kept";
  EXPECT_EQ(ReadFileForTest(users() + ".cut"), cut.substr(2 * kSize)) << "the cut bytes, every one";
  struct stat st {};
  ASSERT_EQ(stat((users() + ".cut").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the cut bytes may hold a password";
  EXPECT_EQ(FindUserIndex(0, "c"), -1) << "the index read the repaired file";

  UserRecord c = User("c");
  ASSERT_TRUE(WriteUserRecord(0, c, -1, false)) << "changes are made again";
  EXPECT_EQ(FindUserIndex(0, "c"), 2);
  // After the append the file holds three whole records, so this repair finds nothing to set aside
  // and must not touch the file.
  base::Result<base::CutRecordAside> again = RepairUsersFile("example.com");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->cut_bytes, 0) << "a whole file is left as it is";
  EXPECT_EQ(ReadFileForTest(users()).size(), 3 * kSize);
  EXPECT_EQ(RepairUsersFile("other.org").error().code, base::ErrorCode::kNotFound) << "no file";
}

// Processes repairing together: the hold makes it one repair, so the cut
// bytes are set aside once and the whole records stay.
TEST_F(AccountFileTest, ProcessesRepairingTogetherSetTheCutBytesAsideOnce) {
  Fill(0, {User("a"), User("b")});
  const std::string whole = ReadFileForTest(users());
  WriteFileForTest(users(), whole + "cut");
  int repaired = 0;
  for (const int code : base::ExitCodesOfProcessesStartedTogether(4, [](int) {
         base::Result<base::CutRecordAside> done = RepairUsersFile("example.com");
         // The exit code tells the outcome: 2 for a failed repair, 1 if this process set bytes
         // aside, 0 if it found the file whole. With 2 ruled out in the loop, the sum of the codes
         // is the number of repairs made.
         return !done.ok() ? 2 : done->cut_bytes > 0 ? 1 : 0;
       })) {
    ASSERT_TRUE(code == 0 || code == 1) << "a repair failed: " << code;
    repaired += code;
  }
  EXPECT_EQ(repaired, 1) << "one process set the bytes aside, the others found the file whole";
  // The file ends as it was before "cut" was added: a second repair working from an old length
  // would show here as a lost record.
  EXPECT_EQ(ReadFileForTest(users()), whole);
  EXPECT_EQ(ReadFileForTest(users() + ".cut"), "cut");
  EXPECT_FALSE(ExistsForTest(users() + ".cut.2"));
}

TEST_F(AccountFileTest, PasswordsAreStoredInTheConfiguredFormAndTheCallersRecordStaysPlain) {
  // With setting 205 on, passwords are stored in a cipher form that begins with "~#1"; with it off
  // they are stored plain.
  SetSetting(205, 1);
  UserRecord rec = User("john", "john", "secret1234");
  // Copied before the write, so it shows anything the write changes in the caller's record; the
  // serial is the one difference allowed and is copied over below.
  UserRecord plain = rec;
  ASSERT_TRUE(WriteUserRecord(0, rec, -1, false));
  plain.SetStoredSerial(rec.StoredSerial());
  EXPECT_EQ(rec, plain) << "the caller keeps the plain record (with the serial it was given)";
  std::string stored = RawRecords(ReadFileForTest(users()))[0].Password();
  EXPECT_EQ(stored.substr(0, 3), "~#1") << "got " << stored;
  // Base64 makes four characters of each started group of three bytes: 10 bytes are four groups,
  // so 16 characters, and the prefix brings the text to 19.
  EXPECT_EQ(stored.size(), 3u + 16u) << "10 bytes encipher to 16 Base64 characters";
  UserRecord back;
  ASSERT_EQ(ReadUserRecord(0, back, 0), 1);
  EXPECT_EQ(back.Password(), "secret1234");
  // Reading goes by the form of the stored text, so turning the setting off does not strand the
  // passwords written while it was on.
  SetSetting(205, 0);
  ASSERT_EQ(ReadUserRecord(0, back, 0), 1);
  EXPECT_EQ(back.Password(), "secret1234") << "the cipher form reads back whatever the setting";

  // A password whose cipher form would not fit is refused, not stored cut.
  SetSetting(205, 1);
  // 94 bytes are 32 Base64 groups, so 128 characters and 131 with the prefix. The plain password
  // is accepted into the record, but its stored form is too long for the field.
  UserRecord longer = User("mary", "mary", std::string(94, 'p'));
  EXPECT_FALSE(WriteUserRecord(0, longer, -1, false));
  // Still one record: the refusal comes before anything is appended.
  EXPECT_EQ(ReadFileForTest(users()).size(), kSize);
}

TEST_F(AccountFileTest, OtherKindsKeepTheBytesWhereAUserHasItsPassword) {
  // Turned on so that a password conversion applied to the wrong kind would really change bytes;
  // with the setting off such a mistake could pass unseen.
  SetSetting(205, 1);
  for (uint8_t kind : {kMailingList, kExecutableAccount, kNotificationAccount, kRouteAccount, kCatalogAccount}) {
    // The kind serves as alias and as seed, so each kind gets its own pattern and can be looked up
    // again by name.
    UserRecord r = Patterned(kind, "k" + std::to_string(kind), kind);
    // Byte 772 as a short length with "~#1" behind it looks like a cipher
    // password, but belongs to another field of these kinds.
    r.data()[772] = std::byte{5};
    std::memcpy(r.data() + 773, "~#1ab", 5);
    // Taken before the write, to hold what the caller passed in. The serial is replaced afterwards
    // because it is the one part the store decides.
    UserRecord want = r;
    ASSERT_TRUE(WriteUserRecord(1, r, -1, false)) << "kind " << int{kind};
    // The pattern covers bytes 2720-2727, so the caller's record arrives with a serial that is not
    // zero, and the store must still replace it.
    EXPECT_NE(r.StoredSerial(), want.StoredSerial()) << "a new record gets the store's serial";
    want.SetStoredSerial(r.StoredSerial());
    UserRecord back;
    const int32_t n = ReadUserRecord(1, back, FindUserIndex(1, "k" + std::to_string(kind)));
    ASSERT_GT(n, 0);
    EXPECT_EQ(back, want) << "kind " << int{kind} << ": every byte reads back as written";
    // The record was just appended, so it is the last one in the file. The raw bytes are checked
    // as well because a conversion on writing that is undone on reading would pass the read back
    // alone.
    EXPECT_EQ(RawRecords(ReadFileForTest(users("other.org"))).back(), want) << "and is stored as it is";
  }
}

// --- serials ---------------------------------------------------------------------

// A serial names the record, not its name: the store gives a new account
// one (whatever the caller's bytes say), an overwrite keeps it (a rename
// included), a delete takes it away for good, and a new account of the old
// name gets another. Look-ups by serial and the list by position follow.
TEST_F(AccountFileTest, ASerialIsTheRecordsForItsWholeLife) {
  UserRecord a = User("alice"), b = User("bob");
  a.SetStoredSerial(12345);  // the caller's bytes never choose it
  ASSERT_TRUE(WriteUserRecord(0, a, -1, false));
  ASSERT_TRUE(WriteUserRecord(0, b, -1, false));
  const uint64_t sa = a.StoredSerial(), sb = b.StoredSerial();
  EXPECT_NE(sa, 12345u);
  EXPECT_NE(sa, sb);
  EXPECT_EQ(sa & kDerivedSerialBit, 0u) << "a new serial is never one derived from a name";
  // Held through the rest of the test and compared again at the end, after a rename, a delete and
  // an append, to show that later changes build a new list instead of altering this one.
  const std::shared_ptr<const std::vector<uint64_t>> held = UserSerialsNow(0);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, (std::vector<uint64_t>{sa, sb}));

  UserRecord renamed = User("bobby");
  // The record written over bob carries alice's serial. Were it kept, two records would share one
  // serial and a look-up by serial could give the wrong account.
  renamed.SetStoredSerial(sa);
  ASSERT_TRUE(WriteUserRecord(0, renamed, 1, false));
  EXPECT_EQ(renamed.StoredSerial(), sb) << "an overwrite keeps the stored serial";
  UserRecord found;
  // Returns the file position and fills `found`; -1 means that no record has the serial.
  EXPECT_EQ(FindUserBySerial(0, sb, found), 1);
  EXPECT_EQ(found.PrimaryAlias(), "bobby");

  ASSERT_TRUE(DeleteUserRecord(0, 0));
  EXPECT_EQ(FindUserBySerial(0, sa, found), -1) << "a deleted record's serial names nothing";
  // Deleting position 0 moved this record from 1 to 0. The serial still finds it, while an index
  // remembered from before would not.
  EXPECT_EQ(FindUserBySerial(0, sb, found), 0) << "and the others are found where they moved";
  UserRecord again = User("alice");
  ASSERT_TRUE(WriteUserRecord(0, again, -1, false));
  EXPECT_NE(again.StoredSerial(), sa) << "a new record of an old name is another record";
  EXPECT_EQ(*UserSerialsNow(0), (std::vector<uint64_t>{sb, again.StoredSerial()}));
  EXPECT_EQ(*held, (std::vector<uint64_t>{sa, sb})) << "a list given out never changes";
  // Zero is the mark of a record without a stored serial, so it must never match one.
  EXPECT_EQ(FindUserBySerial(0, 0, found), -1);
}

// Records stored before serials (bytes 2720-2727 zero) are known by the
// serial derived from their primary alias; their first write stores it, so
// a rename keeps it and a new record of that alias does not take it.
TEST_F(AccountFileTest, ARecordStoredWithoutASerialKeepsTheOneOfItsAlias) {
  // The file is built by hand because WriteUserRecord would give each record a serial, and the
  // case wanted here is a record without one.
  std::string bytes;
  for (const char* alias : {"Carol;c", "dave"}) {
    UserRecord r = User(alias);
    ScrambleBuffer(r.span(), 0);
    bytes.append(reinterpret_cast<const char*>(r.data()), kSize);
  }
  ASSERT_TRUE(base::ForceDirectories(config() + "/example.com"));
  WriteFileForTest(users(), bytes);
  // The stored alias is "Carol;c" and the serial asked for is that of "carol": the first item
  // counts, without regard to letter case.
  const uint64_t carol = AliasSerial("carol");
  EXPECT_EQ(*UserSerialsNow(0), (std::vector<uint64_t>{carol, AliasSerial("dave")}));
  UserRecord found;
  ASSERT_EQ(FindUserBySerial(0, carol, found), 0);
  EXPECT_EQ(found.Serial(), carol);

  // The new name would derive another serial, so finding carol's in the file shows that it came
  // from the record being overwritten and not from the one passed in.
  UserRecord renamed = User("carolold");
  ASSERT_TRUE(WriteUserRecord(0, renamed, 0, false));
  EXPECT_EQ(RawRecords(ReadFileForTest(users()))[0].StoredSerial(), carol) << "stored at its first write";
  // Its alias would derive the very serial that the renamed record now stores. Receiving a
  // different one keeps the two accounts apart.
  UserRecord fresh = User("carol");
  ASSERT_TRUE(WriteUserRecord(0, fresh, -1, false));
  EXPECT_NE(fresh.Serial(), carol);
  ASSERT_EQ(FindUserBySerial(0, carol, found), 0);
  EXPECT_EQ(found.PrimaryAlias(), "carolold");
}

// --- reading ---------------------------------------------------------------------

TEST_F(AccountFileTest, ReadGivesTheCountAndFillsOnlyExistingRecords) {
  UserRecord sentinel = User("sentinel");
  UserRecord r = sentinel;
  EXPECT_EQ(ReadUserRecord(0, r, 0), 0) << "no file";
  EXPECT_EQ(r, sentinel);
  Fill(0, {User("a"), User("b"), User("c")});
  struct Case {
    int32_t domain, index, want;
    bool filled;
  };
  // Each row is domain, index, expected count and whether the record is filled. An index outside 0
  // to 2 still gives the count of 3, so the count alone does not tell a caller that a record was
  // read. Domain 1 has no file, and 9 and -1 are not in the table; all three give 0.
  const Case cases[] = {{0, 2, 3, true},  {0, 3, 3, false}, {0, -1, 3, false}, {0, 1000, 3, false},
                        {1, 0, 0, false}, {9, 0, 0, false}, {-1, 0, 0, false}};
  for (const Case& c : cases) {
    // Reset for each row, since an earlier row may have filled it and "untouched" could not be
    // told from "read again".
    r = sentinel;
    EXPECT_EQ(ReadUserRecord(c.domain, r, c.index), c.want) << "domain " << c.domain << " index " << c.index;
    EXPECT_EQ(r != sentinel, c.filled) << "domain " << c.domain << " index " << c.index;
    EXPECT_EQ(ReadUserRecordDirect(c.domain, r, c.index), c.want) << "the file store reads the same directly";
  }
  // A file of length zero counts as no records, the same answer as for a missing file.
  WriteFileForTest(users("other.org"), "");
  EXPECT_EQ(ReadUserRecord(1, r, 0), 0) << "an empty file";
}

TEST_F(AccountFileTest, FindUserIndexAndIsAliasFree) {
  // Two groups, of which record 2 names [staff] in its alias list and no record names [other]. A
  // member therefore belongs to an account only through a record that refers to the group.
  WriteFileForTest(config() + "/groups.dat",
                   "[staff]\r\npete@example.com\r\nsue@example.com\r\n\r\n[other]\r\nzed@example.com\r\n");
  Fill(0, {User("john;j.doe"), User("Mary"), User("[staff];staffdesk"), User("ann")});
  struct Case {
    const char* aliases;
    int32_t want;
    const char* reason;
  };
  const Case cases[] = {
      {"john", 0, nullptr},
      {"J.DOE", 0, "letter case is ignored"},
      {"x;mary", 1, "one shared item is enough"},
      {" ann ; y", 3, "items are trimmed"},
      {"pete@example.com", 2, "a record's group reference holds the group's members"},
      {"pete", 2, "an alias whose address in the domain the group holds"},
      {"x;SUE", 2, "one member alias in a list"},
      {"zed@example.com", -1, "a member of a group no record names"},
      {"zed", -1, "an alias of a member of a group no record names"},
      {"fred", -1, "in no group"},
      {"nobody", -1, nullptr},
      {"", -1, "an empty list shares nothing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindUserIndex(0, c.aliases), c.want) << "'" << c.aliases << "' " << (c.reason ? c.reason : "");
    // IsAliasFree takes the domain by name instead of by index, and has to be true exactly where
    // FindUserIndex gives -1.
    EXPECT_EQ(IsAliasFree("example.com", c.aliases), c.want < 0) << "'" << c.aliases << "'";
    EXPECT_EQ(IsAliasFree("EXAMPLE.com", c.aliases), c.want < 0) << "the domain name in any case";
  }
  EXPECT_EQ(FindUserIndex(1, "john"), -1) << "no file";
  EXPECT_TRUE(IsAliasFree("other.org", "john")) << "a domain without a file has every alias free";
  EXPECT_TRUE(IsAliasFree("../example.com", "nobody")) << "an unsafe name reads no file";
}

TEST_F(AccountFileTest, FindUserByTextSearchesTheNamesOfEveryDomain) {
  // Domain 1 is left without a file, so a search that reaches third.net has to pass over it
  // instead of stopping there.
  Fill(0, {User("a", "", "", "Alice Smith;sales"), User("b", "", "", "Bob")});
  Fill(2, {User("c", "", "", "Carol Jones;support desk")});
  struct Case {
    const char* text;
    bool found;
    const char* domain;
    const char* alias;
  };
  // "o" does not occur in "Alice Smith;sales" but does in "Bob" and in "Carol Jones". The search
  // goes by domain first and then by position, so b in domain 0 wins over c in domain 2.
  const Case cases[] = {
      {"smith", true, "example.com", "a"}, {"SUPPORT", true, "third.net", "c"},
      {"o", true, "example.com", "b"},                           // the first hit in table and file order
      {"nobody", false, "", ""},           {"", false, "", ""},  // an empty text matches nothing
  };
  for (const Case& c : cases) {
    UserRecord r = User("sentinel");
    std::string domain = "sentinel";
    EXPECT_EQ(FindUserByText(c.text, r, domain), c.found) << "'" << c.text << "'";
    if (c.found) {
      EXPECT_EQ(domain, c.domain) << "'" << c.text << "'";
      EXPECT_EQ(r.PrimaryAlias(), c.alias) << "'" << c.text << "'";
    } else {
      EXPECT_EQ(domain, "sentinel") << "untouched when nothing is found";
    }
  }
}

// --- enumeration -----------------------------------------------------------------

TEST_F(AccountFileTest, EnumerationDeliversRecordsWithTheirFilePositions) {
  std::vector<UserRecord> five;
  for (int i = 0; i < 5; ++i) five.push_back(User("u" + std::to_string(i)));
  Fill(0, five);
  struct Case {
    const char* reason;
    const char* query;
    int32_t start;
    std::vector<int32_t> want;
  };
  // The indexes reported are positions in the file, not a count from the start value: starting at
  // 2 gives 2, 3, 4. The query text filters nothing here, so a caller that passes one must test
  // the records itself.
  const Case cases[] = {
      {"every record", "", 0, {0, 1, 2, 3, 4}},
      {"a query is its caller's to apply: every record", "u_alias = 'x'", 0, {0, 1, 2, 3, 4}},
      {"a start count skips delivered records", "", 2, {2, 3, 4}},
      {"a start count at the end delivers nothing", "", 5, {}},
      {"past the end too", "", 9, {}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> indexes;
    std::vector<UserRecord> got = Enumerate("example.com", c.query, c.start, &indexes);
    EXPECT_EQ(indexes, c.want) << c.reason;
    // Bounded by both sizes, so that a walk of the wrong length fails in the check above and does
    // not read past the end here.
    for (size_t i = 0; i < got.size() && i < indexes.size(); ++i) {
      EXPECT_EQ(got[i], five[static_cast<size_t>(indexes[i])]) << c.reason;
    }
  }
}

// Follows one handle through its states: not open, refused, open before the first record, on a
// record, at the end, closed and opened again.
TEST_F(AccountFileTest, EnumerationHandleStates) {
  UserEnumHandle h;
  EXPECT_TRUE(EnumUsersNext(h)) << "a handle that is not open is at its end";
  EnumUsersEnd(h);  // and is left alone
  EXPECT_FALSE(EnumUsersBegin("example.com", h, "", 0, 0)) << "no file";
  EXPECT_FALSE(h.open);
  EXPECT_FALSE(EnumUsersBegin("../config", h, "", 0, 0)) << "an unsafe domain name opens nothing";

  Fill(0, {User("a")});
  // The flags and the query are merely carried in the handle; 300 characters are passed to reach
  // the cut at 255.
  ASSERT_TRUE(EnumUsersBegin("Example.COM", h, std::string(300, 'q'), 7, 0));
  EXPECT_TRUE(h.open);
  EXPECT_EQ(h.count, 1);
  // Stands before the first record; the first EnumUsersNext moves it to 0.
  EXPECT_EQ(h.index, -1);
  EXPECT_EQ(h.flags, 7);
  EXPECT_EQ(h.query.size(), 255u) << "the query text is cut to 255 bytes";
  EXPECT_FALSE(EnumUsersNext(h));
  EXPECT_EQ(h.index, 0);
  EXPECT_TRUE(EnumUsersNext(h));
  EnumUsersEnd(h);
  EXPECT_FALSE(h.open);
  // The end call gives up the file descriptor too, so a handle that was opened has to be ended or
  // its file stays open.
  EXPECT_FALSE(h.fd);

  // A record appended while the enumeration runs is delivered too: the walk
  // reads to the end of the file.
  ASSERT_TRUE(EnumUsersBegin("example.com", h, "", 0, 0));
  EXPECT_FALSE(EnumUsersNext(h));
  UserRecord b = User("b");
  ASSERT_TRUE(WriteUserRecord(0, b, -1, false));
  EXPECT_FALSE(EnumUsersNext(h));
  EXPECT_EQ(h.record, b);
  EXPECT_TRUE(EnumUsersNext(h));
  EnumUsersEnd(h);
}

// --- deleting --------------------------------------------------------------------

TEST_F(AccountFileTest, DeleteReplacesTheFileWithTheOtherRecords) {
  const std::vector<UserRecord> three = {User("a"), User("b"), User("c")};
  struct Case {
    const char* reason;
    int32_t index;
    bool want;
    std::vector<std::string> remaining;
  };
  const Case cases[] = {
      {"the middle one", 1, true, {"a", "c"}},
      {"the first one", 0, true, {"b", "c"}},
      {"the last one", 2, true, {"a", "b"}},
      {"an index past the end removes nothing", 3, false, {"a", "b", "c"}},
      {"-1 is refused at once", -1, false, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    // Each row starts without a file. A missing file is fine too, as in the first row, where
    // nothing has been written yet.
    ASSERT_EQ(unlink(users().c_str()) == 0 || errno == ENOENT, true);
    // Passes a copy: the store writes a serial into each record it appends, and `three` is const
    // and reused by every row.
    Fill(0, std::vector<UserRecord>(three));
    const std::string before = ReadFileForTest(users());
    EXPECT_EQ(DeleteUserRecord(0, c.index), c.want) << c.reason;
    std::vector<std::string> got;
    for (const UserRecord& r : RawRecords(ReadFileForTest(users()))) got.push_back(r.PrimaryAlias());
    EXPECT_EQ(got, c.remaining) << c.reason;
    if (!c.want) {
      // Compares bytes and not just aliases, so a refused delete may not even rewrite the file in
      // another form.
      EXPECT_EQ(ReadFileForTest(users()), before) << c.reason << ": the file is as it was";
    }
    std::vector<std::string> files;
    // Lists the folder after each delete, refused ones included, so a leftover temporary file
    // would show up as a second name.
    for (const auto& e : fs::directory_iterator(config() + "/example.com")) files.push_back(e.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{"users.cfg"}) << c.reason << ": no temporary file stays";
  }
}

// Deleting the last record leaves a file of length zero and does not remove it; a missing file and
// an empty one both make a delete fail.
TEST_F(AccountFileTest, TheLastDeleteLeavesAnEmptyFile) {
  Fill(0, {User("only")});
  ASSERT_TRUE(DeleteUserRecord(0, 0));
  ASSERT_TRUE(ExistsForTest(users()));
  EXPECT_EQ(ReadFileForTest(users()), "");
  EXPECT_FALSE(DeleteUserRecord(0, 0)) << "nothing left to delete";
  EXPECT_FALSE(DeleteUserRecord(1, 0)) << "no file";
}

TEST_F(AccountFileTest, DeleteRemovesTheSideFileOfItsKindOnly) {
  // A second temporary folder beside the configuration, holding a file that a record names by its
  // absolute path.
  base::TempDirForTest outside;
  WriteFileForTest(outside.path() + "/victim.dat", "keep");
  fs::create_directories(config() + "/filters");
  WriteFileForTest(dir_.path() + "/beside.dat", "keep");

  // Writes the file name at the offset given, whether or not the kind uses it. For a user or a
  // mailing list those bytes belong to other fields, and a delete must not take them for a file
  // name.
  auto with_file = [](uint8_t kind, uint32_t offset, const std::string& file) {
    UserRecord r;
    r.SetByte(user_offset::kAccountType, kind);
    r.SetText(user_offset::kAliases, kAliasesCapacity, "side");
    r.SetText(offset, kSideFileCapacity, file);
    return r;
  };
  struct Case {
    const char* reason;
    UserRecord record;
    std::string file;  // native path of the file that the record names
    bool deleted;
  };
  const std::string abs_inside = base::StoredPath(config() + "/filters/abs.dat");
  // "..\beside.dat" read from the configuration folder would be the beside.dat written above. Both
  // separators occur, and an absolute name is accepted when it lies inside the configuration
  // folder. The delete of the record has to succeed in every row, even where the named file is
  // left alone.
  const Case cases[] = {
      {"notification filter", with_file(kNotificationAccount, user_offset::kNotifyFilterFile, "filters\\n.dat"),
       config() + "/filters/n.dat", true},
      {"route filter", with_file(kRouteAccount, user_offset::kRouteFilterFile, "filters/r.dat"),
       config() + "/filters/r.dat", true},
      {"catalog file, absolute inside the configuration",
       with_file(kCatalogAccount, user_offset::kCatalogFile, abs_inside), config() + "/filters/abs.dat", true},
      {"a user account owns no file", with_file(kUserAccount, user_offset::kCatalogFile, "filters\\u.dat"),
       config() + "/filters/u.dat", false},
      {"a mailing list owns no file", with_file(kMailingList, user_offset::kCatalogFile, "filters\\m.dat"),
       config() + "/filters/m.dat", false},
      {"'..' never leaves the configuration folder",
       with_file(kCatalogAccount, user_offset::kCatalogFile, "..\\beside.dat"), dir_.path() + "/beside.dat", false},
      {"an absolute name outside it is not deleted",
       with_file(kRouteAccount, user_offset::kRouteFilterFile, outside.path() + "/victim.dat"),
       outside.path() + "/victim.dat", false},
  };
  for (const Case& c : cases) {
    // rfind with position 0 tests for a prefix. Files inside the configuration are made anew for
    // each row, while the two outside keep their "keep" text, which the checks at the end compare.
    if (c.deleted || c.file.rfind(config(), 0) == 0) WriteFileForTest(c.file, "x");
    // The record under test stands at position 1, behind another one. Deleting 1 and then 0
    // empties the file, so the next row finds its record at 1 again.
    Fill(0, {User("first"), c.record});
    EXPECT_TRUE(ExistsForTest(c.file)) << c.reason;
    EXPECT_TRUE(DeleteUserRecord(0, 1)) << c.reason;
    EXPECT_EQ(!ExistsForTest(c.file), c.deleted) << c.reason;
    ASSERT_TRUE(DeleteUserRecord(0, 0));
  }
  EXPECT_EQ(ReadFileForTest(outside.path() + "/victim.dat"), "keep");
  EXPECT_EQ(ReadFileForTest(dir_.path() + "/beside.dat"), "keep");
}

// Random writes, overwrites, deletes and reads against a plain vector, with
// the file compared record for record after every step.
TEST_F(AccountFileTest, AgreesWithAVector) {
  // Differs on each run; the trace prints it with a failure, and putting that number here repeats
  // the same steps.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<UserRecord> model;
  for (int step = 0; step < 300; ++step) {
    const int32_t n = static_cast<int32_t>(model.size());
    // Ranges from -1 to n + 1. With two records rng() % 5 gives 0 to 4, so the index is -1 to 3:
    // append, both overwrites, the append at the count, and one past it, which must be refused.
    const int32_t index = static_cast<int32_t>(rng() % static_cast<uint32_t>(n + 3)) - 1;
    UserRecord r = User("a" + std::to_string(step), "m", "p" + std::to_string(rng() % 1000));
    switch (rng() % 3) {
      case 0: {
        const bool ok = index >= -1 && index <= n;
        ASSERT_EQ(WriteUserRecord(0, r, index, false), ok) << "write at " << index << " of " << n;
        // r is copied into the model after the write, so it carries the serial the store gave or
        // kept. n was taken before the switch, so this append does not make the overwrite test on
        // the next line true as well.
        if (ok && (index == -1 || index == n)) model.push_back(r);
        if (ok && index >= 0 && index < n) model[static_cast<size_t>(index)] = r;
        break;
      }
      case 1: {
        const bool ok = index >= 0 && index < n;
        ASSERT_EQ(DeleteUserRecord(0, index), ok) << "delete " << index << " of " << n;
        if (ok) model.erase(model.begin() + index);
        break;
      }
      default: {
        UserRecord got = User("sentinel");
        const bool exists = ExistsForTest(users());
        // The count is expected whatever the index is; the contents are compared only where the
        // index names a record.
        ASSERT_EQ(ReadUserRecord(0, got, index), exists ? n : 0);
        if (index >= 0 && index < n) {
          ASSERT_EQ(got, model[static_cast<size_t>(index)]) << "read " << index;
        }
        break;
      }
    }
    // Reads the whole domain after every step, refused ones included, so a failure points at the
    // step that caused it and not at a later one.
    std::vector<UserRecord> all = Enumerate("example.com", "", 0, nullptr);
    ASSERT_EQ(all.size(), model.size()) << "step " << step;
    ASSERT_TRUE(all == model) << "step " << step;
  }
}

// --- follow-up work of a write ------------------------------------------------------

class AccountFollowUpTest : public AccountFileTest {
 protected:
  // The folder is relative to the mail folder, in stored form and with a trailing "\", and box()
  // gives the native path of that same place.
  UserRecord Account(const std::string& alias) {
    UserRecord r = User(alias, alias, "pw");
    r.SetText(user_offset::kMailboxFolder, kMailboxFolderCapacity, "example.com\\" + alias + "\\");
    return r;
  }
  std::string box(const std::string& alias) const { return mail() + "/example.com/" + alias; }

  // Neither fake is handed to the store: being alive is enough for its calls to arrive here, so
  // both must exist before the first write of a test.
  FakeDelivery delivery_;
  FakeDirectory directory_;
};

TEST_F(AccountFollowUpTest, ResponderHistoryIsKeptOnlyForTheOncePerSenderModes) {
  struct Case {
    uint8_t mode_byte;
    bool kept;
  };
  // Bits 2-7 hold the period and do not count.
  const Case cases[] = {{0, false}, {1, false}, {2, true}, {3, true}, {1 | (7 << 2), false}, {3 | (30 << 2), true}};
  // Just the low two bits decide: 1 | (7 << 2) is 29, whose low bits are 1, so the history goes; 3
  // | (30 << 2) is 123, whose low bits are 3, so it stays.
  for (const Case& c : cases) {
    UserRecord r = Account("john");
    r.SetByte(user_offset::kRespondWith, c.mode_byte);
    // The history is put in place before the write, since it is the write that removes or keeps
    // it. Each round appends another "john" with the same folder, so the follow-up work runs anew.
    fs::create_directories(box("john"));
    WriteFileForTest(box("john") + "/respond.dat", "sender@example.org\r\n");
    ASSERT_TRUE(WriteUserRecord(0, r, -1, false));
    EXPECT_EQ(ExistsForTest(box("john") + "/respond.dat"), c.kept) << "responder byte " << int{c.mode_byte};
  }
}

TEST_F(AccountFollowUpTest, InactivityDaysMakeTheActivityMarker) {
  UserRecord r = Account("mary");
  // The number of days sits in the high 16 bits. 0x0000FFFF has zero there, so no marker is made
  // although the field as a whole is not zero.
  r.SetU32(user_offset::kExpiresIfInactive, 0x0000FFFF);  // low half only: no days
  ASSERT_TRUE(WriteUserRecord(0, r, -1, false));
  EXPECT_FALSE(ExistsForTest(box("mary") + "/active.dat"));

  r.SetU32(user_offset::kExpiresIfInactive, 30u << 16);
  // An overwrite, so the follow-up work is not limited to new accounts.
  ASSERT_TRUE(WriteUserRecord(0, r, 0, false));
  ASSERT_TRUE(ExistsForTest(box("mary") + "/active.dat")) << "made with its folder";
  EXPECT_EQ(ReadFileForTest(box("mary") + "/active.dat"), "");

  // Text is put into the marker to tell an untouched file from one made again, which would be
  // empty.
  WriteFileForTest(box("mary") + "/active.dat", "stamp");
  ASSERT_EQ(ReadFileForTest(box("mary") + "/active.dat"), "stamp");
  ASSERT_TRUE(WriteUserRecord(0, r, 0, false));
  EXPECT_EQ(ReadFileForTest(box("mary") + "/active.dat"), "stamp") << "an existing marker is left as it is";
}

TEST_F(AccountFollowUpTest, AMailboxFolderOutsideTheMailFolderIsNeverTouched) {
  base::TempDirForTest outside;
  WriteFileForTest(outside.path() + "/respond.dat", "keep");
  WriteFileForTest(dir_.path() + "/respond.dat", "keep");
  // Read from the mail folder, "..\" and "example.com\..\..\" both lead to the parent folder,
  // where the second respond.dat lies; the first entry is an absolute path. All three are refused
  // as folders, without failing the write.
  for (const std::string& folder : {outside.path() + "/", std::string("..\\"), std::string("example.com\\..\\..\\")}) {
    UserRecord r = Account("eve");
    r.SetText(user_offset::kMailboxFolder, kMailboxFolderCapacity, folder);
    // Asks for an activity marker, so that following the folder would leave an active.dat as well
    // as touch the history.
    r.SetU32(user_offset::kExpiresIfInactive, 5u << 16);
    EXPECT_TRUE(WriteUserRecord(0, r, -1, false)) << "the write itself stands: " << folder;
  }
  EXPECT_EQ(ReadFileForTest(outside.path() + "/respond.dat"), "keep");
  EXPECT_EQ(ReadFileForTest(dir_.path() + "/respond.dat"), "keep");
  EXPECT_FALSE(ExistsForTest(outside.path() + "/active.dat"));
  EXPECT_FALSE(ExistsForTest(dir_.path() + "/active.dat"));
}

TEST_F(AccountFollowUpTest, TheWelcomeMessageIsForNewUserAccountsThatKeepMail) {
  struct Case {
    const char* reason;
    bool setting;
    uint8_t kind;
    bool forward_only;
    int32_t index;  // -2: append with the index equal to the count
    bool want;
  };
  const Case cases[] = {
      {"a new user account", true, kUserAccount, false, -1, true},
      {"the index equal to the count appends too", true, kUserAccount, false, -2, true},
      {"an overwrite is no new account", true, kUserAccount, false, 0, false},
      {"the setting is off", false, kUserAccount, false, -1, false},
      {"an account that only forwards", true, kUserAccount, true, -1, false},
      {"a mailing list", true, kMailingList, false, -1, false},
  };
  // Gives the overwrite row a record at index 0.
  Fill(0, {Account("first")});
  for (const Case& c : cases) {
    SetSetting(69, c.setting ? 1 : 0);
    // Cleared for each row, so that the list holds the calls of one write.
    delivery_.welcome_calls.clear();
    UserRecord r = Account("new");
    r.SetByte(user_offset::kAccountType, c.kind);
    r.SetBool(user_offset::kForwardOnly, c.forward_only);
    // Reading index -1 fills nothing and returns the count, which turns the -2 of the table into
    // an append by index without disturbing r.
    const int32_t index = c.index == -2 ? ReadUserRecord(0, r, -1) : c.index;
    ASSERT_TRUE(WriteUserRecord(0, r, index, false)) << c.reason;
    std::vector<std::string> want;
    // The fake records a call as one text: message file, domain and alias, joined by "|".
    if (c.want) want.push_back(TheConfig().GetFolders().config + "messages.dat|example.com|new");
    EXPECT_EQ(delivery_.welcome_calls, want) << c.reason;
  }
}

TEST_F(AccountFollowUpTest, TheDirectoryMirrorFollowsWritesAndDeletesWhenBothSettingsAreOn) {
  struct Case {
    uint8_t s214, s109;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {1, 1, {"add new@example.com", "modify new@example.com", "delete new@example.com"}},
      {1, 0, {}},
      {0, 1, {}},
  };
  for (const Case& c : cases) {
    SetSetting(214, c.s214);
    SetSetting(109, c.s109);
    directory_.calls.clear();
    // The pattern leaves no field of the record blank, yet the address mirrored is made from the
    // alias and the domain name alone.
    UserRecord r = Patterned(kRouteAccount, "new", 1);  // any kind is mirrored
    ASSERT_TRUE(WriteUserRecord(0, r, -1, false));
    ASSERT_TRUE(WriteUserRecord(0, r, 0, false));
    // Leaves the file empty again, so the append of the next row lands at index 0, where the
    // overwrite and the delete expect it.
    ASSERT_TRUE(DeleteUserRecord(0, 0));
    EXPECT_FALSE(DeleteUserRecord(0, 0)) << "a failed delete mirrors nothing";
    EXPECT_EQ(directory_.calls, c.want) << "214=" << int{c.s214} << " 109=" << int{c.s109};
  }
}

// --- the login clash check -------------------------------------------------------------

TEST_F(AccountFileTest, MailboxLoginConflict) {
  ASSERT_TRUE(AddDomainEntry("bound1.test"));  // 3
  ASSERT_TRUE(AddDomainEntry("bound2.test"));  // 4
  ASSERT_TRUE(AddDomainEntry("bound3.test"));  // 5
  ASSERT_TRUE(SetDomainBinding(3, "192.0.2.1;192.0.2.2", false));
  ASSERT_TRUE(SetDomainBinding(4, "192.0.2.2", false));
  ASSERT_TRUE(SetDomainBinding(5, "192.0.2.9", false));
  Fill(0, {User("john", "Box", "pw")});      // unbound
  Fill(4, {User("peter", "shared", "pw")});  // shares 192.0.2.2 with domain 3
  Fill(5, {User("sam", "lonely", "pw")});    // bound elsewhere
  Fill(3, {User("own", "inside", "pw"), User("me", "self", "pw")});
  // A mailing list that does hold a mailbox name and a password, so that its kind is the one
  // reason left for not counting it.
  UserRecord list = Patterned(kMailingList, "list", 3);
  list.SetText(user_offset::kMailbox, kMailboxCapacity, "listbox");
  list.SetPassword("pw");
  Fill(1, {list});

  struct Case {
    const char* reason;
    const char* mailbox;
    const char* password;
    const char* aliases;
    int32_t domain;
    bool want;
  };
  const Case cases[] = {
      {"the same mailbox and password in another unbound domain", "box", "pw", "new", 1, true},
      {"a different password", "box", "other", "new", 1, false},
      {"passwords are compared exactly", "box", "PW", "new", 1, false},
      {"the account being saved is no clash with itself", "box", "pw", "JOHN;j", 0, false},
      {"another account of the own unbound domain", "box", "pw", "other", 0, true},
      {"unbound domains search bound ones too", "shared", "pw", "new", 1, true},
      {"a bound domain searches the domains sharing an address", "shared", "pw", "new", 3, true},
      {"not those bound elsewhere", "lonely", "pw", "new", 3, false},
      {"nor the unbound ones", "box", "pw", "new", 3, false},
      {"the own bound domain is searched", "inside", "pw", "new", 3, true},
      {"but not the account being saved", "self", "pw", "me", 3, false},
      {"only user accounts have a login", "listbox", "pw", "new", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MailboxLoginConflict(c.mailbox, c.password, c.aliases, c.domain), c.want) << c.reason;
  }
  SetSetting(115, 1);
  // The same arguments as the first row above, which clashed with setting 115 off, so the setting
  // alone changes the answer.
  EXPECT_FALSE(MailboxLoginConflict("box", "pw", "new", 1)) << "logins that carry the domain never clash";
}

// Why a bound domain searches itself as well as the domains sharing its
// addresses: a login without a domain that reaches the server through the
// bound address is looked for in that domain by mailbox name, and the
// first account with the name and password wins. A second account with the
// same mailbox name and password could never be logged into, and its owner
// would be handed the first account's mail.
TEST_F(AccountFileTest, ABoundDomainSearchesItselfForClashes) {
  ASSERT_TRUE(SetDomainBinding(0, "192.0.2.1", false));  // the first domain: logins are routed by address
  // Both appends succeed although mailbox and password are the same: WriteUserRecord does not look
  // for clashes, so a caller has to ask MailboxLoginConflict before it writes.
  Fill(0, {User("first", "box", "pw"), User("second", "box", "pw")});
  // Asked twice, so the answer may not depend on an earlier login.
  for (int round = 0; round < 2; ++round) {
    UserRecord rec;
    std::string domain;
    ASSERT_TRUE(AuthenticateAccount(kAuthPlain, "box", "pw", rec, domain, "192.0.2.1", true, false, false));
    EXPECT_EQ(rec.PrimaryAlias(), "first") << "the second account's owner is given the first account";
  }
  // Asked on behalf of "second", whose own record is left out, so the clash found is the one with
  // "first".
  EXPECT_TRUE(MailboxLoginConflict("box", "pw", "second", 0)) << "so the second account is refused";
  EXPECT_TRUE(MailboxLoginConflict("box", "pw", "third", 0));
  EXPECT_FALSE(MailboxLoginConflict("box", "other", "third", 0));
}

// --- paths ---------------------------------------------------------------------------

TEST_F(AccountFileTest, MailboxPaths) {
  const std::string m = stored_mail();
  struct Case {
    const char* field;
    bool tree;
    std::string folder_text;
    std::string want;  // "" = kUnsafePath
  };
  // With `tree` on, the text up to the first ";" is trimmed and names the folder: " Sent ;!" gives
  // Sent, ";x" gives an empty name and so inbox, and 70 letters are cut to 63. A folder of ".." is
  // refused even though example.com still lies within the mail folder, so a folder may not climb
  // out of its mailbox.
  const Case cases[] = {
      {"example.com\\john\\", false, "", m + "example.com\\john\\"},
      {"example.com\\john", false, "", m + "example.com\\john\\"},
      {"example.com/john/", false, "", m + "example.com\\john\\"},
      {"example.com\\john\\", true, "", m + "example.com\\john\\inbox\\"},
      {"example.com\\john\\", true, " Sent ;!", m + "example.com\\john\\Sent\\"},
      {"example.com\\john\\", true, ";x", m + "example.com\\john\\inbox\\"},
      {"example.com\\john\\", true, std::string(70, 'f'), m + "example.com\\john\\" + std::string(63, 'f') + "\\"},
      {"", false, "", ""},
      {"..\\x\\", false, "", ""},
      {"example.com\\..\\..\\x", false, "", ""},
      {"\\etc\\", false, "", ""},
      {"/etc/", false, "", ""},
      {"C:\\mail\\john\\", false, "", ""},
      {"\\\\server\\share\\", false, "", ""},
      {"example.com\\john\\", true, "..", ""},
      {"example.com\\john\\", true, "a\\..\\..\\..", ""},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = MailboxPath(c.field, c.tree, c.folder_text);
    if (c.want.empty()) {
      // The text after << is evaluated only if the assertion fails, which is when got holds a
      // value, so reading *got there is sound.
      ASSERT_FALSE(got.ok()) << "'" << c.field << "' '" << c.folder_text << "': got " << *got << ", want a refusal";
      EXPECT_EQ(got.error().code, base::ErrorCode::kUnsafePath) << c.field;
    } else {
      ASSERT_TRUE(got.ok()) << "'" << c.field << "': " << got.error().message;
      EXPECT_EQ(*got, c.want) << "'" << c.field << "' '" << c.folder_text << "'";
    }
  }
  // An absolute mail folder setting is used as it is.
  SetSettingText(23, base::StoredPath(dir_.path()) + "\\box\\");
  base::Result<std::string> got = MailboxPath("a\\b\\", false, "");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, base::StoredPath(dir_.path()) + "\\box\\a\\b\\");
}

TEST_F(AccountFileTest, ConfigFilePathsStayInTheConfigurationFolder) {
  const std::string c = base::StoredPath(config());
  struct Case {
    std::string text;
    std::string want;
    bool ok;
  };
  // An empty text is accepted and stays empty: it stands for no file and not for an error, so a
  // caller has to test for it before opening the result. "a\..\..\x" goes down one level and up
  // two, which ends outside the folder and is refused.
  const Case cases[] = {
      {"", "", true},
      {"filters\\a.dat", c + "\\filters\\a.dat", true},
      {"filters/a.dat", c + "\\filters\\a.dat", true},
      {c + "\\lists\\m.txt", c + "\\lists\\m.txt", true},
      {config() + "/lists/m.txt", c + "\\lists\\m.txt", true},
      {"..\\settings.bak", "", false},
      {"a\\..\\..\\x", "", false},
      {"/etc/passwd", "", false},
      {c, "", false},  // the folder itself is no file in it
      {c + "\\..\\x", "", false},
      {"C:\\x.dat", "", false},
  };
  for (const Case& k : cases) {
    base::Result<std::string> got = ConfigFilePath(k.text);
    ASSERT_EQ(got.ok(), k.ok) << "'" << k.text << "'";
    if (k.ok) {
      EXPECT_EQ(*got, k.want) << "'" << k.text << "'";
    }
  }
  // The first argument is itself relative to the configuration folder, so the result is an
  // absolute path in stored form.
  base::Result<std::string> r = ResolveRelativePath("lists\\", "m.txt");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, c + "\\lists\\m.txt");
  r = ResolveRelativePath("lists\\", "/srv/x/m.txt");
  // ConfigFilePath refuses "/etc/passwd", while this call passes an absolute path through, so its
  // result is not bound to the configuration folder.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "\\srv\\x\\m.txt") << "an absolute path is kept, separators normalised";
}

TEST_F(AccountFileTest, SeparatorsFollowThePlatformOfTheConfiguration) {
  std::string p = "a/b\\c/";
  NormalizeSeparators(p);
  EXPECT_EQ(p, "a\\b\\c\\");
  // Any "/" was turned into "\" above; with setting 4098 at 1 the call changes nothing, so the
  // same text now comes through mixed.
  SetSetting(4098, 1);
  // Assigned again because NormalizeSeparators works in place and has already changed the string.
  p = "a/b\\c/";
  NormalizeSeparators(p);
  EXPECT_EQ(p, "a/b\\c/") << "other platforms are left as they are";
}

// --- database mode --------------------------------------------------------------------

class AccountDatabaseTest : public AccountFileTest {
 protected:
  // The base SetUp comes first, since it makes the configuration that SetSetting writes to.
  // Setting 117 at 2 selects database mode and is set before the library is loaded. The fake is
  // reset last, because Call finds it only once it is loaded.
  void SetUp() override {
    AccountFileTest::SetUp();
    fs::copy_file(ACCOUNT_DB_FAKE_PATH, dir_.path() + "/db.so");
    SetSetting(117, 2);
    ASSERT_TRUE(LoadDBLibrary(dir_.path()));
    ASSERT_TRUE(IsDatabaseMode());
    Call<void (*)()>("AccountDbFakeReset")();
  }

  // Fetches a function of the fake by name. RTLD_NOLOAD gives a handle only to a library that is
  // already loaded, so the test talks to the very instance the store uses. dlclose gives back just
  // the reference taken here; the store's own keeps the library mapped, so the pointer stays valid
  // until UnloadDBLibrary.
  template <typename Fn>
  Fn Call(const char* name) {
    void* h = dlopen(DBLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(h, nullptr);
    void* f = h != nullptr ? dlsym(h, name) : nullptr;
    if (h != nullptr) dlclose(h);
    EXPECT_NE(f, nullptr) << name;
    return reinterpret_cast<Fn>(f);
  }
  std::string Log() {
    char buf[16384];
    // The returned length is held to the size of the buffer before it is used, so a log reported
    // as longer is cut and not read past the end.
    int32_t n = Call<int32_t (*)(char*, int32_t)>("AccountDbFakeLog")(buf, sizeof buf);
    return std::string(buf, static_cast<size_t>(std::min<int32_t>(n, sizeof buf)));
  }
  void ClearLog() {
    // Resetting would drop the accounts too; the log is read as a suffix.
    mark_ = Log().size();
  }
  // The calls logged since ClearLog, or all of them if it was never called, as mark_ starts at 0.
  // Reading does not move the mark, so a second reading gives the earlier calls again.
  std::string NewLog() { return Log().substr(mark_); }

  size_t mark_ = 0;
};

TEST_F(AccountDatabaseTest, ReadsWritesAndDeletesGoToTheLibrary) {
  FakeDirectory directory;
  SetSetting(214, 1);
  SetSetting(109, 1);
  // Passwords are to be stored enciphered here as well, so that the read back below shows them
  // turned into plain text again.
  SetSetting(205, 1);
  UserRecord a = User("john", "john", "secret");
  UserRecord plain = a;
  ASSERT_TRUE(WriteUserRecord(0, a, -1, false));
  EXPECT_NE(a.StoredSerial(), 0u) << "the new account's serial";
  plain.SetStoredSerial(a.StoredSerial());
  EXPECT_EQ(a, plain) << "and nothing else changed";
  UserRecord b = User("mary");
  ASSERT_TRUE(WriteUserRecord(0, b, -1, true));
  // The index is passed on as it was given: -1 reaches the library for both appends, and nothing
  // else is called for them.
  EXPECT_EQ(NewLog(), "DBSaveUsers(example.com|-1);DBSaveUsers(example.com|-1);");
  EXPECT_FALSE(ExistsForTest(users())) << "no file is written in database mode";

  ClearLog();
  UserRecord got = User("sentinel");
  EXPECT_EQ(ReadUserRecord(0, got, 0), 2);
  EXPECT_EQ(got, plain) << "the password comes back plain";
  EXPECT_EQ(ReadUserRecordDirect(0, got, 1), 2);
  EXPECT_EQ(got.PrimaryAlias(), "mary");
  got = User("sentinel");
  EXPECT_EQ(ReadUserRecord(0, got, 5), 2);
  EXPECT_EQ(got, User("sentinel")) << "an index past the end fills nothing";
  EXPECT_EQ(FindUserIndex(0, "mary"), 1);
  // Each way of reading has an entry point of its own: ReadUserRecord uses DBGetUsers,
  // ReadUserRecordDirect uses DBGetUsersReal and FindUserIndex uses DBGetUsersIndex. The order of
  // the log is the order of the calls above.
  EXPECT_EQ(NewLog(),
            "DBGetUsers(example.com|0);DBGetUsersReal(example.com|1);DBGetUsers(example.com|5);"
            "DBGetUsersIndex(example.com|mary);");

  ClearLog();
  UserRecord c = User("mary2");
  ASSERT_TRUE(WriteUserRecord(0, c, 1, true));
  EXPECT_EQ(NewLog(), "DBSaveUsers(example.com|1);");
  ClearLog();
  EXPECT_TRUE(DeleteUserRecord(0, 0));
  EXPECT_EQ(NewLog(), "DBGetUsers(example.com|0);DBDeleteUsers(0);");
  EXPECT_EQ(ReadUserRecord(0, got, 0), 1);
  EXPECT_EQ(got.PrimaryAlias(), "mary2");
  // The mirror works in database mode as with files: index -1 is an add, an index that exists is a
  // modify. The list covers the whole test so far, since the fake directory was never cleared.
  EXPECT_EQ(directory.calls, (std::vector<std::string>{"add john@example.com", "add mary@example.com",
                                                       "modify mary2@example.com", "delete john@example.com"}));
  EXPECT_FALSE(DeleteUserRecord(0, 3)) << "the library refuses an index past the end";
  EXPECT_FALSE(DeleteUserRecord(0, -1));
}

TEST_F(AccountDatabaseTest, EnumerationChecksAndSearchGoToTheLibrary) {
  Fill(0, {User("a", "", "", "Alice"), User("b", "", "", "Bob"), User("c")});
  ClearLog();
  UserEnumHandle h;
  // Flags 3 and start 1 show up in the log as "|1|3|", so the library does the skipping. Of three
  // records it delivers positions 1 and 2; the third DBNextUser is the one that reports the end.
  ASSERT_TRUE(EnumUsersBegin("example.com", h, "q", 3, 1));
  std::vector<int32_t> indexes;
  while (!EnumUsersNext(h)) indexes.push_back(h.index);
  EnumUsersEnd(h);
  EXPECT_FALSE(h.open);
  EXPECT_EQ(indexes, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(NewLog(), "DBInitUsers(example.com|-1|1|3|q);DBNextUser;DBNextUser;DBNextUser;DBDoneUsers;");
  EXPECT_FALSE(EnumUsersBegin("nowhere.test", h, "", 0, 0));

  ClearLog();
  // Passed as "Example.com" and logged as "example.com": the library is given the spelling of the
  // domain table.
  EXPECT_FALSE(IsAliasFree("Example.com", "b"));
  EXPECT_TRUE(IsAliasFree("example.com", "z"));
  UserRecord r;
  std::string domain;
  EXPECT_TRUE(FindUserByText("Bob", r, domain));
  EXPECT_EQ(domain, "example.com");
  EXPECT_EQ(r.PrimaryAlias(), "b");
  // No account here has the mailbox "box"; the fake is told to report a clash, so a true answer
  // can only have come from the library.
  Call<void (*)(uint8_t)>("AccountDbFakeSetConflict")(1);
  EXPECT_TRUE(MailboxLoginConflict("box", "pw", "new", 0));
  EXPECT_EQ(NewLog(),
            "DBCheckNewAlias(example.com|b);DBCheckNewAlias(example.com|z);DBFindUserString(Bob);"
            "DBCheckForMailbox(box|pw|new|0|example.com);");
}

// Database mode stays on when the library is gone: calls fail and do not fall back to "users.cfg".
TEST_F(AccountDatabaseTest, WithoutTheLibraryEveryOperationFails) {
  Fill(0, {User("a")});
  UnloadDBLibrary();
  fs::create_directories(config() + "/example.com");
  // One record long, so reading it as an account file would give a count of 1 instead of the 0
  // expected below.
  WriteFileForTest(users(), std::string(kSize, '\0'));  // a file is not read in mode 2
  UserRecord r = User("x");
  EXPECT_FALSE(WriteUserRecord(0, r, -1, false));
  EXPECT_EQ(ReadUserRecord(0, r, 0), 0);
  // The direct read reports the missing library as -1, where ReadUserRecord gives 0, the same as
  // for a domain without accounts.
  EXPECT_EQ(ReadUserRecordDirect(0, r, 0), -1);
  EXPECT_EQ(FindUserIndex(0, "a"), -1);
  UserEnumHandle h;
  EXPECT_FALSE(EnumUsersBegin("example.com", h, "", 0, 0));
  EXPECT_FALSE(DeleteUserRecord(0, 0));
  // An alias that cannot be checked counts as taken, so no account is created on a name that may
  // already be in use.
  EXPECT_FALSE(IsAliasFree("example.com", "new"));
  std::string domain;
  EXPECT_FALSE(FindUserByText("a", r, domain));
  // The refused write and delete left the file as it was, byte for byte.
  EXPECT_EQ(ReadFileForTest(users()), std::string(kSize, '\0'));
}

}  // namespace
}  // namespace store
