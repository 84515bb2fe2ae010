/*
 * Exercises the account exports end to end: a test builds an installation in a temporary folder,
 * initialises the library on it, adds two domains and then passes account records, built in memory
 * as fixed-size byte images, to the calls. Results are checked by return code and by reading the
 * record back, either through the exports or straight from the store, whose own calls also stand
 * in for a second writer. The Impl functions save a record whole unless the caller hands them its
 * loaded copy, while the Export functions remember what each caller loaded and which positions it
 * was told. The library's state is shared by the whole process, so InitLibrary must come before
 * any other call and one test's settings must not be assumed in the next.
 */
#include "api/account_exports.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/domain_exports.h"
#include "api/library.h"
#include "api/marshal.h"
#include "api/settings_exports.h"
#include "api/test_installation.h"
#include "base/ascii.h"
#include "base/clock.h"
#include "base/codecs/compression.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_record.h"
#include "store/config/scramble.h"
#include "store/domains/domains.h"
#include "store/neighbours_fake.h"

namespace api {
namespace {

using store::UserRecord;
namespace uo = store::user_offset;
// Signed, because the exports take lengths as int32_t. The tests go one byte below it to provoke
// the too-small answer, and store::kUserRecordSize stands for the same record where a size_t is
// wanted.
constexpr int32_t kLen = kAccountRecordLength;

// A record of `kind` with `aliases` and, for a user account, `password`.
UserRecord Account(const std::string& aliases, uint8_t kind = store::kUserAccount, const std::string& password = "") {
  UserRecord rec;
  rec.SetByte(uo::kAccountType, kind);
  rec.SetText(uo::kAliases, store::kAliasesCapacity, aliases);
  // A password passed for any other kind is dropped without notice, because lists and routes use
  // their bytes for fields of their own. Tables that mix kinds rely on this and pass one password
  // for every row.
  if (kind == store::kUserAccount) rec.SetPassword(password);
  return rec;
}

// Comparing in hex makes a failure readable when the values hold zero bytes or byte 255.
std::string Hex(const std::string& s) { return base::HexForTest(s); }

// Common base of the tests that need a working library. inst_ is built before SetUp runs, so its
// path is ready when the library is initialised. The helpers that use ASSERT return void, and a
// failed ASSERT ends only the helper, not the test that called it.
class AccountExportsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUpIn(inst_.path()); }
  // Split from SetUp so that a test can repeat the same preparation on a second installation; it
  // expects a folder in which neither domain exists yet.
  void SetUpIn(const std::string& path) {
    ASSERT_EQ(InitLibrary(path), 0);
    // Setting 23 names the mail folder, written with a backslash and relative to the installation;
    // mail() below gives the same folder as a native path. Emptying it makes DeleteUser leave mail
    // alone.
    SetText(23, "mail\\");
    std::array<std::byte, 913> domain{};
    // The order of the two adds matters: example.com gets domain index 0 and other.org index 1,
    // which the login tests check.
    ASSERT_EQ(AddDomainImpl("example.com", domain.data(), 913), 0);
    ASSERT_EQ(AddDomainImpl("other.org", domain.data(), 913), 0);
  }

  // Moves the test to an installation like SetUp's on the memory file
  // system, where there is one: for tests of many flushed changes that are
  // about memory or scale, so that a slow or busy disk does not make them
  // tests of time.
  void UseAnInstallationInMemory() {
    const char* tmpdir = std::getenv("TMPDIR");
    // The text is copied before setenv runs, because changing the environment may invalidate the
    // pointer getenv gave. Afterwards the pointer serves only to tell whether the variable was set
    // at all.
    const std::string kept = tmpdir != nullptr ? tmpdir : "";
    // Without a writable memory file system TMPDIR stays as it is, and the test runs on the
    // ordinary temporary folder, slower but otherwise the same.
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
    in_memory_ = std::make_unique<TestInstallation>();
    // The variable is put back as soon as the folder exists, so later installations are not moved
    // as well. A variable that was unset is unset again rather than left as an empty text.
    if (tmpdir != nullptr) {
      setenv("TMPDIR", kept.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    // Initialises the library a second time, now on the new folder. mail(), config() and inst_
    // still name the first installation, so a test that calls this should reach its files through
    // in_memory_.
    SetUpIn(in_memory_->path());
  }

  void SetText(int32_t id, const std::string& text) {
    // The length is passed explicitly and counts no terminating zero, so an empty text is stored
    // as zero bytes.
    ASSERT_EQ(SetConfigSettingImpl(id, text.data(), static_cast<int32_t>(text.size())), 0) << id;
  }
  void SetByte(int32_t id, uint8_t v) { ASSERT_EQ(SetConfigSettingImpl(id, &v, 1), 0) << id; }

  int32_t Add(const UserRecord& rec, const char* domain = "example.com") {
    // Answers a result code, 0 for success, not the index of the new account; in an empty domain
    // the first account added has index 0, the next 1, and so on.
    return AddUserImpl(domain, rec.data(), kLen);
  }
  int32_t Save(int32_t index, const UserRecord& rec, const char* domain = "example.com") {
    // Hands over no loaded copy, so the record is written whole over the stored one. Tests of
    // merging call SaveUserImpl with the copy as a fifth argument instead.
    return SaveUserImpl(domain, index, rec.data(), kLen);
  }
  // The record at `index` as the interface gives it; an empty record (and
  // a failure) when there is none.
  UserRecord Load(int32_t index, const char* domain = "example.com") {
    UserRecord rec;
    EXPECT_EQ(LoadUserImpl(domain, index, rec.data(), kLen), kLen) << "index " << index;
    return rec;
  }
  // The record as stored (type 1 for a list server), read past the exports.
  UserRecord Stored(int32_t index, const char* domain = "example.com") {
    UserRecord rec;
    // ReadUserRecord answers the number of records in the file, so a result greater than the index
    // proves that the index exists and that rec was filled.
    EXPECT_GT(store::ReadUserRecord(store::LookupDomainIndex(domain, true), rec, index), index);
    return rec;
  }
  // Appends `rec` as it is, past every check of the exports.
  void WriteRaw(UserRecord rec, const char* domain = "example.com") {
    // Index -1 makes the store append. The record is taken by value because the store wants one it
    // may write to, and the caller's copy should stay as it was.
    ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex(domain, true), rec, -1, false));
  }
  std::string List(const char* domain = "example.com") {
    std::vector<char> buf(1 << 16);
    int32_t n = GetUserListImpl(domain, buf.data(), static_cast<int32_t>(buf.size()));
    // The list is each account's first alias with a zero byte after it, then one more zero byte,
    // so the string must be built from the length and not up to the first zero. An error becomes a
    // text such as "<-1>", which no real list can equal.
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf.data(), static_cast<size_t>(n));
  }
  std::string mail() const { return inst_.path() + "/mail"; }
  std::string config() const { return inst_.path() + "/config"; }

  TestInstallation inst_;
  std::unique_ptr<TestInstallation> in_memory_;  // UseAnInstallationInMemory
};

TEST(AccountExportsNotInitialisedTest, EveryExportAnswersMinusFive) {
  // The argument false gives a folder on which InitLibrary fails, so the library stays
  // uninitialised for the calls that follow.
  TestInstallation inst(false);
  ASSERT_EQ(InitLibrary(inst.path()), kResultCannotRead);
  UserRecord rec = Account("john");
  char buf[64];
  // Every call runs while the array is being filled, before the first check. The record and buffer
  // sizes are valid, so the only ground for refusal is the missing initialisation.
  const int32_t results[] = {
      GetUserCountImpl("example.com"),
      GetUserListImpl("example.com", buf, sizeof buf),
      GetUserIndexImpl("example.com", "john"),
      LoadUserImpl("example.com", 0, rec.data(), kLen),
      SaveUserImpl("example.com", 0, rec.data(), kLen),
      AddUserImpl("example.com", rec.data(), kLen),
      DeleteUserImpl("example.com", 0),
      GetUserSettingImpl(rec.data(), kLen, 3, buf, sizeof buf),
      SetUserSettingImpl(rec.data(), kLen, 3, "x", 1),
      SetUserDefaultsImpl(rec.data(), kLen, 1),
      ApplyUserDefaults("example.com", rec.data(), kLen, true),
      GetUserStatImpl("2020/01/01", "2020/12/31", "*", (inst.path() + "/r.csv").c_str(), false),
  };
  for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], kResultNotInitialised) << "export #" << i;
  EXPECT_EQ(rec, Account("john")) << "the record is untouched";
  // The refusal must come before the report file is opened, or an empty file would be left behind.
  EXPECT_FALSE(base::ExistsForTest(inst.path() + "/r.csv"));
}

TEST_F(AccountExportsTest, BuffersBelowTheirNeedAnswerMinusThreeAndWriteNothing) {
  ASSERT_EQ(Add(Account("john;j.doe", store::kUserAccount, "pw")), 0);
  // The 0x5A pattern, longer than a record, receives the output of nearly every call below. One
  // comparison with the untouched copy then shows whether any refused call wrote something.
  std::vector<std::byte> big(kLen + 16, std::byte{0x5A});
  const std::vector<std::byte> sentinel = big;
  UserRecord rec = Load(0);
  const UserRecord before = rec;
  std::string whole(4096, '\0');
  // The length of the whole-record text is measured first, because the case further down needs a
  // buffer exactly one byte shorter than that.
  const int32_t whole_len = GetUserSettingImpl(rec.data(), kLen, 6, whole.data(), 4096);
  ASSERT_GT(whole_len, 0);

  struct Case {
    const char* what;
    int32_t got;
  };
  // All calls run here, before the checks. "john;j.doe" needs 10 bytes, so 9 are too few; the list
  // "john" with its two zero bytes needs 6, so 5 are too few; a date needs 8. The unknown domain
  // with length 0 must answer -3 and not -1, which shows that the buffer is checked before the
  // domain.
  const Case cases[] = {
      {"LoadUser 2847", LoadUserImpl("example.com", 0, big.data(), kLen - 1)},
      {"LoadUser null", LoadUserImpl("example.com", 0, nullptr, kLen)},
      {"LoadUser before the domain test", LoadUserImpl("unknown.org", 0, big.data(), 0)},
      {"SaveUser 2847", SaveUserImpl("example.com", 0, big.data(), kLen - 1)},
      {"AddUser 2847", AddUserImpl("example.com", big.data(), kLen - 1)},
      {"AddUser null", AddUserImpl("example.com", nullptr, kLen)},
      {"GetUserSetting record 2847", GetUserSettingImpl(rec.data(), kLen - 1, 3, big.data(), 100)},
      {"SetUserSetting record 2847", SetUserSettingImpl(big.data(), kLen - 1, 3, "x", 1)},
      {"SetUserDefaults record 2847", SetUserDefaultsImpl(big.data(), kLen - 1, 1)},
      {"aliases one byte short", GetUserSettingImpl(rec.data(), kLen, 3, big.data(), 9)},
      {"Boolean into 0 bytes", GetUserSettingImpl(rec.data(), kLen, 18, big.data(), 0)},
      {"date into 7 bytes", GetUserSettingImpl(rec.data(), kLen, 19, big.data(), 7)},
      {"integer into a null buffer", GetUserSettingImpl(rec.data(), kLen, 27, nullptr, 4)},
      {"whole record one byte short", GetUserSettingImpl(rec.data(), kLen, 6, big.data(), whole_len - 1)},
      {"list one byte short", GetUserListImpl("example.com", reinterpret_cast<char*>(big.data()), 5)},
      {"list into a null buffer", GetUserListImpl("example.com", nullptr, 100)},
      {"statistics without a file", GetUserStatImpl("2020/01/01", "2020/01/02", "*", nullptr, false)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, kResultTooSmall) << c.what;
  EXPECT_EQ(big, sentinel) << "nothing written";
  EXPECT_EQ(rec, before);
  EXPECT_EQ(GetUserCountImpl("example.com"), 1) << "nothing added";
  // The text is written without a terminating zero: ten characters fit ten bytes exactly. Callers
  // have to use the returned length.
  EXPECT_EQ(GetUserSettingImpl(rec.data(), kLen, 3, big.data(), 10), 10) << "exactly enough";
  EXPECT_EQ(GetUserListImpl("example.com", reinterpret_cast<char*>(big.data()), 6), 6);
  EXPECT_EQ(std::memcmp(big.data(), "john\0\0", 6), 0);
}

TEST_F(AccountExportsTest, CountListAndIndex) {
  char one = '#';
  EXPECT_EQ(GetUserCountImpl("example.com"), 0) << "no users.cfg yet";
  // A domain without accounts is not an error: its list is just the closing zero byte, so even
  // this buffer of one byte is enough.
  EXPECT_EQ(GetUserListImpl("example.com", &one, 1), 1) << "a domain without accounts";
  EXPECT_EQ(one, '\0');
  ASSERT_EQ(Add(Account("john;j.doe")), 0);
  ASSERT_EQ(Add(Account("ann;a.smith", store::kMailingList)), 0);
  ASSERT_EQ(Add(Account("bob", store::kRouteAccount)), 0);
  EXPECT_EQ(GetUserCountImpl("EXAMPLE.com"), 3);
  // The explicit length is needed because of the zero bytes inside: 5 for john, 4 for ann, 4 for
  // bob and 1 to close, 14 in all. Only the first alias of each account appears.
  EXPECT_EQ(List(), std::string("john\0ann\0bob\0\0", 14));
  EXPECT_EQ(List("other.org"), std::string("\0", 1));

  struct Case {
    const char* domain;
    const char* alias;
    int32_t want;
  };
  // Domain and alias match in any letter case, and the alias argument may itself be a list, of
  // which one matching item is enough ("x;bob" finds bob). Null and empty texts give -1, just as
  // an unknown name does.
  const Case cases[] = {
      {"example.com", "john", 0},
      {"example.com", "J.DOE", 0},
      {"Example.COM", "a.smith", 1},
      {"example.com", "x;bob", 2},
      {"example.com", "nobody", -1},
      {"example.com", "", -1},
      {"example.com", nullptr, -1},
      {"other.org", "john", -1},
      {"unknown.org", "john", -1},
      {nullptr, "john", -1},
      {"", "john", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetUserIndexImpl(c.domain, c.alias), c.want)
        << (c.domain ? c.domain : "null") << " / " << (c.alias ? c.alias : "null");
  }
  // The alias is cut to 255 bytes: a list whose match lies past them finds nothing.
  EXPECT_EQ(GetUserIndexImpl("example.com", (std::string(255, 'x') + ";bob").c_str()), -1);
  // 250 characters and ";bob" make 254 bytes, so the match survives the cut. With 255 characters
  // in front, as above, nothing of ";bob" is left.
  EXPECT_EQ(GetUserIndexImpl("example.com", (std::string(250, 'x') + ";bob").c_str()), 2);
  EXPECT_EQ(GetUserCountImpl("unknown.org"), -1);
  EXPECT_EQ(GetUserCountImpl(nullptr), -1);
  EXPECT_EQ(List("unknown.org"), "<-1>");
}

TEST_F(AccountExportsTest, AddChecks) {
  // Added while the password rules are still off. Its mailbox name is filled in as "john", which
  // the login cases below run into.
  ASSERT_EQ(Add(Account("john;j.doe", store::kUserAccount, "secret1")), 0);
  SetByte(155, 1);  // password rules on
  SetByte(183, 1);  // the password may not be an alias
  struct Case {
    const char* reason;
    UserRecord rec;
    int32_t want;
  };
  // Works on a copy of the record, so a case can change one field of a fresh account within the
  // table itself.
  auto with = [](UserRecord rec, uint32_t offset, uint32_t capacity, const std::string& text) {
    rec.SetText(offset, capacity, text);
    return rec;
  };
  // The rows run in order against one growing domain, so an accepted row takes its alias from the
  // rows after it. Nearly every user account has a password of its own: a refusal then comes from
  // the named reason and not from sharing another account's login. The mb3 and mb4 rows show the
  // border: mailbox "john" is refused with john's password and accepted with a different one.
  const Case cases[] = {
      {"a free alias", Account("ann", store::kUserAccount, "pw-ann"), 0},
      {"an alias another account has", Account("john", store::kUserAccount, "x1"), -1},
      {"the same alias in another case", Account("J.Doe", store::kUserAccount, "x2"), -1},
      {"one of several aliases taken", Account("zed;j.doe", store::kUserAccount, "x3"), -1},
      {"a mailing list with a taken alias", Account("john", store::kMailingList), -1},
      {"an empty alias list", Account("", store::kUserAccount, "x4"), -1},
      {"an alias list without a first item", Account(";zed", store::kUserAccount, "x5"), -1},
      {"an alias with @", Account("zed@example.com", store::kUserAccount, "x6"), -1},
      {"an alias with a blank", Account("z ed", store::kUserAccount, "x7"), -1},
      {"an alias with a backslash", Account("z\\ed", store::kUserAccount, "x8"), -1},
      {"an alias that is no folder name", Account("..", store::kUserAccount, "x9"), -1},
      {"a mailbox name with ;", with(Account("mb1", store::kUserAccount, "y1"), uo::kMailbox, 127, "a;b"), -1},
      {"a mailbox name with [", with(Account("mb2", store::kUserAccount, "y2"), uo::kMailbox, 127, "a[b"), -1},
      {"the login of another account (same mailbox and password)",
       with(Account("mb3", store::kUserAccount, "secret1"), uo::kMailbox, 127, "JOHN"), -1},
      {"the same mailbox name with another password",
       with(Account("mb4", store::kUserAccount, "other1"), uo::kMailbox, 127, "john"), 0},
      {"a mailbox folder above the mail folder",
       with(Account("mb5", store::kUserAccount, "y5"), uo::kMailboxFolder, 127, "..\\x"), -1},
      {"an absolute mailbox folder",
       with(Account("mb6", store::kUserAccount, "y6"), uo::kMailboxFolder, 127, "\\etc\\"), -1},
      {"a mailbox folder with a drive",
       with(Account("mb7", store::kUserAccount, "y7"), uo::kMailboxFolder, 127, "C:\\mail\\x"), -1},
      {"password rules: the password is the alias", Account("eve", store::kUserAccount, "EVE"), -1},
      {"password rules: the password is the mailbox's local part",
       with(Account("eve2", store::kUserAccount, "box"), uo::kMailbox, 127, "box"), -1},
      {"a mailing list has no password check", Account("list", store::kMailingList), 0},
      {"a list server", Account("srv", store::kListServer), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Add(c.rec), c.want) << c.reason;
  // Besides john only the four accepted rows are stored, in the order of the table: 5 + 4 + 4 + 5
  // + 4 bytes and the closing zero make 23.
  EXPECT_EQ(List(), std::string("john\0ann\0mb4\0list\0srv\0\0", 23));
  EXPECT_EQ(AddUserImpl("unknown.org", cases[0].rec.data(), kLen), -1);
  EXPECT_EQ(AddUserImpl(nullptr, cases[0].rec.data(), kLen), -1);
  // Aliases need to be unique within one domain only; the next line repeats the add with the
  // domain in another letter case to show that it is the same domain.
  EXPECT_EQ(Add(Account("ann"), "other.org"), 0) << "the same alias in another domain is free";
  EXPECT_EQ(Add(Account("ann"), "Other.Org"), -1) << "but not twice";
}

TEST_F(AccountExportsTest, AddCompletesAUserAccount) {
  UserRecord given = Account("John;j.doe", store::kUserAccount, "pw1");
  // AddUser fills in missing fields on its way to the file. The comparison with this copy proves
  // that it does so on a record of its own.
  const UserRecord copy = given;
  ASSERT_EQ(Add(given), 0);
  EXPECT_EQ(given, copy) << "the caller's record is not changed";
  UserRecord got = Load(0);
  EXPECT_EQ(got.Mailbox(), "John") << "the first alias becomes the mailbox name";
  EXPECT_EQ(got.MailboxFolder(), "example.com\\John\\") << "the default folder, with its trailing backslash";
  EXPECT_EQ(got.Password(), "pw1");

  UserRecord own = Account("ann", store::kUserAccount, "pw2");
  // The given path uses forward slashes. It is stored as written, and only the missing trailing
  // backslash is added.
  own.SetText(uo::kMailboxFolder, 127, "example.com/boxes/ann");
  ASSERT_EQ(Add(own), 0);
  EXPECT_EQ(Load(1).MailboxFolder(), "example.com/boxes/ann\\") << "a given folder keeps its text";
  UserRecord list = Account("news", store::kMailingList);
  ASSERT_EQ(Add(list), 0);
  // For a list the mailbox name and folder lie in bytes its own fields use, so filling them in
  // would damage the list.
  EXPECT_EQ(Load(2).Mailbox(), "") << "other kinds are not completed";
  EXPECT_EQ(Load(2).MailboxFolder(), "");
}

// A list server is type 6 to callers, but the file holds type 1 with the kListServer byte set.
// Adding and saving turn 6 into that pair and loading turns it back; Load shows the caller's view
// and Stored the file's.
TEST_F(AccountExportsTest, TypeSixRoundTrip) {
  ASSERT_EQ(Add(Account("srv", store::kListServer)), 0);
  EXPECT_EQ(Stored(0).Kind(), store::kMailingList) << "type 6 is never stored";
  EXPECT_EQ(Stored(0).GetByte(uo::kListServer), 1);
  UserRecord rec = Load(0);
  EXPECT_EQ(rec.Kind(), store::kListServer);
  rec.SetText(uo::kName, store::kNameCapacity, "Server;changed");
  ASSERT_EQ(Save(0, rec), 0);
  EXPECT_EQ(Stored(0).Kind(), store::kMailingList);
  EXPECT_EQ(Stored(0).GetByte(uo::kListServer), 1);
  EXPECT_EQ(Load(0).Kind(), store::kListServer);
  EXPECT_EQ(Load(0).Name(), "Server;changed");

  // A plain list stays type 1 both ways; a list whose byte is set by a
  // setting becomes 6.
  ASSERT_EQ(Add(Account("plain", store::kMailingList)), 0);
  EXPECT_EQ(Load(1).Kind(), store::kMailingList);
  UserRecord plain = Load(1);
  // Setting 116 writes the byte that marks a list server and leaves the type at 1. The record is
  // still a plain list in the caller's buffer and becomes type 6 only when it is loaded again.
  ASSERT_EQ(SetUserSettingImpl(plain.data(), kLen, 116, "\x01", 1), 0);
  ASSERT_EQ(Save(1, plain), 0);
  EXPECT_EQ(Load(1).Kind(), store::kListServer);
}

TEST_F(AccountExportsTest, LoadOutsideTheFile) {
  ASSERT_EQ(Add(Account("john")), 0);
  // Filled with an alias first, so that a failed load which cleared or partly wrote the buffer
  // would show.
  UserRecord rec = Account("sentinel");
  const UserRecord before = rec;
  const int32_t indexes[] = {1, -1, 1000};
  for (int32_t i : indexes) {
    EXPECT_EQ(LoadUserImpl("example.com", i, rec.data(), kLen), -1) << "index " << i;
    EXPECT_EQ(rec, before) << "untouched for index " << i;
  }
  EXPECT_EQ(LoadUserImpl("unknown.org", 0, rec.data(), kLen), -1);
  EXPECT_EQ(LoadUserImpl("other.org", 0, rec.data(), kLen), -1) << "no users.cfg";
  EXPECT_EQ(rec, before);
  // The answer is the length of the record and not that of the buffer, so a caller can compare it
  // with the record size whatever buffer it passes.
  EXPECT_EQ(LoadUserImpl("example.com", 0, rec.data(), kLen + 100), kLen) << "a larger buffer is fine";
}

TEST_F(AccountExportsTest, SaveChecks) {
  ASSERT_EQ(Add(Account("john;j.doe", store::kUserAccount, "pw-john")), 0);
  ASSERT_EQ(Add(Account("ann", store::kUserAccount, "pw-ann")), 0);
  // Two records that share an alias, written past the checks: saving one
  // that keeps its aliases must not ask whether they are free.
  WriteRaw(Account("dup;x", store::kUserAccount, "pw-1"));
  WriteRaw(Account("dup;y", store::kUserAccount, "pw-2"));

  // The indexes are now john 0, ann 1, "dup;x" 2 and "dup;y" 3. Record 3 already shares dup with
  // record 2, so this save succeeds only because an unchanged alias list is not checked again.
  UserRecord dup = Load(3);
  dup.SetText(uo::kName, store::kNameCapacity, "Dup;only the comment changed");
  EXPECT_EQ(Save(3, dup), 0);
  dup.SetText(uo::kAliases, 255, "DUP;Y");
  EXPECT_EQ(Save(3, dup), 0) << "a change of letter case only";
  // Adding an item makes it a changed list, which is checked against the other accounts; record 2
  // holds x.
  dup.SetText(uo::kAliases, 255, "dup;y;x");
  EXPECT_EQ(Save(3, dup), -1) << "x is another account's";

  struct Case {
    const char* reason;
    int32_t index;
    std::function<void(UserRecord&)> change;
    int32_t want;
  };
  // The rows build on one another: the first gives ann the alias annie, and the checks after the
  // loop expect it to have outlasted the refused rows. The changes are functions because each one
  // is applied to the record as it is stored at that moment.
  const Case cases[] = {
      {"a new free alias", 1, [](UserRecord& r) { r.SetText(uo::kAliases, 255, "ann;annie"); }, 0},
      {"a new alias another account has", 1, [](UserRecord& r) { r.SetText(uo::kAliases, 255, "ann;J.DOE"); }, -1},
      {"an empty alias list", 1, [](UserRecord& r) { r.SetText(uo::kAliases, 255, ""); }, -1},
      {"an alias with @", 1, [](UserRecord& r) { r.SetText(uo::kAliases, 255, "ann@x"); }, -1},
      {"a mailbox name with ]", 1, [](UserRecord& r) { r.SetText(uo::kMailbox, 127, "a]"); }, -1},
      {"the login of another account", 1,
       [](UserRecord& r) {
         r.SetText(uo::kMailbox, 127, "john");
         r.SetPassword("pw-john");
       },
       -1},
      {"a mailbox folder leaving the mail folder", 1,
       [](UserRecord& r) { r.SetText(uo::kMailboxFolder, 127, "example.com\\..\\..\\etc"); }, -1},
      {"an emptied folder is completed", 1, [](UserRecord& r) { r.SetText(uo::kMailboxFolder, 127, ""); }, 0},
      {"a negative index appends nothing", -1, [](UserRecord&) {}, -1},
      {"an index past the end", 4, [](UserRecord& r) { r.SetText(uo::kAliases, 255, "newcomer"); }, -1},
      {"a mailing list taking a used alias", 0,
       [](UserRecord& r) {
         r.SetByte(uo::kAccountType, store::kMailingList);
         r.SetText(uo::kAliases, 255, "john;ann");
       },
       -1},
  };
  for (const Case& c : cases) {
    // The rows with index -1 or 4 have no record to load, so they borrow ann's. Index -1 matters
    // most, since the store's own write call takes it as "append" and the export has to stop it
    // first.
    UserRecord rec = Load(c.index < 0 || c.index > 3 ? 1 : c.index);
    c.change(rec);
    EXPECT_EQ(Save(c.index, rec), c.want) << c.reason;
  }
  // Still the four records from the start, so neither a refused index nor a refused change
  // appended one.
  EXPECT_EQ(GetUserCountImpl("example.com"), 4);
  EXPECT_EQ(Load(1).Aliases(), "ann;annie");
  // The emptied folder was filled in from the domain and mailbox name by the save, just as an add
  // does it.
  EXPECT_EQ(Load(1).MailboxFolder(), "example.com\\ann\\");
  EXPECT_EQ(SaveUserImpl("unknown.org", 0, dup.data(), kLen), -1);
  // The refused change of john into a mailing list left the stored kind alone, so the alias check
  // runs before anything is written.
  EXPECT_EQ(Load(0).Kind(), store::kUserAccount);
}

TEST_F(AccountExportsTest, SavePasswordRules) {
  ASSERT_EQ(Add(Account("john", store::kUserAccount, "pw-john")), 0);
  SetByte(155, 1);
  SetByte(183, 1);
  UserRecord rec = Load(0);
  // Differs from the alias john only in letter case and is still refused. "Johnny" merely contains
  // the alias, which is allowed.
  rec.SetPassword("John");
  EXPECT_EQ(Save(0, rec), -1);
  rec.SetPassword("Johnny");
  EXPECT_EQ(Save(0, rec), 0);
  // Setting 155 switches all password rules. Setting 183 stays on here and has no effect by
  // itself.
  SetByte(155, 0);
  rec.SetPassword("john");
  EXPECT_EQ(Save(0, rec), 0) << "rules off";
}

// ---------------------------------------------------------------------------
// Settings of a caller's record

// The field's bytes as the test sets and checks them: texts by their text,
// other fields as raw bytes at the offset.
struct Field {
  // Counted from the start of the record. Some fields below are given as plain numbers.
  uint32_t offset;
  uint32_t capacity;  // 0: `raw` bytes
};

// `raw` is used only for fields of capacity 0 and says how many bytes to take; a text field ends
// where its text ends.
std::string Peek(const UserRecord& rec, Field f, size_t raw) {
  if (f.capacity > 0) return rec.GetText(f.offset, f.capacity);
  return std::string(reinterpret_cast<const char*>(rec.data()) + f.offset, raw);
}
void Poke(UserRecord& rec, Field f, const std::string& v) {
  // SetText applies the capacity of the field, while the raw branch below copies as many bytes as
  // the value has and leaves the rest of the field alone.
  if (f.capacity > 0) return rec.SetText(f.offset, f.capacity, v);
  std::memcpy(rec.data() + f.offset, v.data(), v.size());
}

// These helpers copy the value's bytes as they lie in memory, which is the order the exports read
// and write; the expected bytes in the tables assume a little-endian machine.
std::string Le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string Le16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
std::string B(uint8_t v) { return std::string(1, static_cast<char>(v)); }
std::string Dbl(double v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

TEST_F(AccountExportsTest, SettingIdsThatConvertMoreThanOneField) {
  // Text fields that two or three ids share. A ";" separates the items of the name, the responder
  // file, the members and the options; the subject uses a bar or byte 255. A set must replace its
  // own part and keep the others.
  const Field name{uo::kName, 254}, file{uo::kRespondWithFile, 127}, members{774, 255}, opt{1032, 255},
      subject{2324, 127}, pass{uo::kPassword, 127};
  // Raw fields whose bits or words belong to different ids. In the access byte bit 0 is stored as
  // it is, while bits 1 to 7 mean "off" when set: 69 is bit 1, 70 bit 2, 74 bit 3, 71 bit 4, 72
  // bit 5, 75 bit 6 and 73 bit 7. A zero byte therefore has all those services on.
  const Field respond{uo::kRespondWith, 0}, access{uo::kServicesAccess, 0}, inactive{uo::kExpiresIfInactive, 0},
      flags{2461, 0}, server_flags{2468, 0}, date{uo::kExpirationDate, 0}, limit{uo::kNumberSendLimitHigh, 0};
  // Each row is one full cycle: the field is prepared with `before`, `value` is set through the
  // id, and then both the stored bytes and the answer of a get are compared.
  struct Case {
    const char* reason;
    int32_t id;
    Field field;
    std::string before;
    std::string value;
    std::string after;  // the field after the set
    std::string get;    // what a get gives then
  };
  // The file and its two dates share this text; ids 46, 68 and 76 each replace one of the three
  // parts. Removing one date removes the whole range, as half a range cannot be written in this
  // form.
  const std::string period = "reply.txt;2020/01/01-2020/12/31";
  // In the responder byte the mode takes bits 0 and 1 and the days the other six: 0x0D is days 3,
  // mode 1, so setting days to 5 gives 5 * 4 + 1 = 0x15. In the inactivity field 0x001E0007 is 7
  // in the low word and 30 in the high one. A send limit of 70000 is 1 * 65536 + 4464, kept in two
  // words with four bytes between them. Among the list flags, id 153 reads its bit in place and so
  // answers 2, not 1.
  const Case cases[] = {
      {"2: the full name, the comment kept", 2, name, "John Smith;a comment", "Jane Doe;ignored", "Jane Doe;a comment",
       "Jane Doe"},
      {"5: the comment, the name kept", 5, name, "John Smith;old", "  new comment ", "John Smith;new comment",
       "new comment"},
      {"5: a comment holding ;", 5, name, "J;a", "b;c", "J;b;c", "b;c"},
      {"19: the expiry date", 19, date, Dbl(0), Dbl(45000.25), Dbl(45000.25), Dbl(45000.25)},
      {"19: a date of 4 bytes stores -3", 19, date, Dbl(1), Le32(7), Dbl(-3.0), Dbl(-3.0)},
      {"23: the low word only", 23, inactive, Le32(0x001E0007), Le32(5), Le32(0x001E0005), Le32(5)},
      {"65: the high word only", 65, inactive, Le32(0x00000007), Le32(30), Le32(0x001E0007), Le32(30)},
      {"33: the password", 33, pass, "old", " secret ", "secret", "secret"},
      {"42: the responder mode", 42, respond, B(0x0D), Le32(2), B(0x0E), Le32(2)},
      {"42: a mode above 3 keeps the period", 42, respond, B(0x0C), Le32(7), B(0x0F), Le32(3)},
      {"66: the period days", 66, respond, B(0x0D), Le32(5), B(0x15), Le32(5)},
      {"66: days above 63 keep the mode", 66, respond, B(0x02), Le32(0xFF), B(0xFE), Le32(63)},
      {"43: local mail only", 43, access, B(0x80), Le32(1), B(0x81), B(1)},
      {"43: true as -1 sets bit 0 alone", 43, access, B(0x00), Le32(0xFFFFFFFF), B(0x01), B(1)},
      {"43: false", 43, access, B(0x81), Le32(0), B(0x80), B(0)},
      {"69: SMTP off", 69, access, B(0x00), B(0), B(0x02), B(0)},
      {"70: POP3/IMAP on", 70, access, B(0xFF), B(1), B(0xFB), B(1)},
      {"71: web mail off", 71, access, B(0x00), B(0), B(0x10), B(0)},
      {"72: instant anti-spam off", 72, access, B(0x00), B(0), B(0x20), B(0)},
      {"73: challenge-response off", 73, access, B(0x01), B(0), B(0x81), B(0)},
      {"74: instant messaging off", 74, access, B(0x00), B(0), B(0x08), B(0)},
      {"75: calendar on", 75, access, B(0x40), Le16(1), B(0x00), B(1)},
      {"46: the responder file", 46, file, period, "new.txt", "new.txt;2020/01/01-2020/12/31", "new.txt"},
      {"68: the first date", 68, file, period, "2021/02/02", "reply.txt;2021/02/02-2020/12/31", "2021/02/02"},
      {"68: empty removes the range", 68, file, period, "", "reply.txt;", ""},
      {"76: the second date", 76, file, period, "2022/03/03", "reply.txt;2020/01/01-2022/03/03", "2022/03/03"},
      {"76: empty removes the range", 76, file, period, "", "reply.txt;", ""},
      {"58: the send limit over two words", 58, limit, Le32(0), Le32(70000), Le16(1) + Le16(0) + Le16(0) + Le16(4464),
       Le32(70000)},
      {"115: the member file", 115, members, "members.txt;x;y", "other.txt", "other.txt;x;y", "other.txt"},
      {"149: the member text", 149, members, "members.txt;x", "sel", "sel;x", "sel"},
      {"150: the rest of the members", 150, members, "members.txt;x;y", "z", "members.txt;z", "z"},
      {"118: option item 0", 118, opt, "a;b", "c", "c;b", "c"},
      {"151: option rest", 151, opt, "a;b", "c;d", "a;c;d", "c;d"},
      {"133: the subject prefix", 133, subject, "[list]|X-A: 1", "[new]", "[new]|X-A: 1", "[new]"},
      {"152: the header lines", 152, subject, "[list]|X-A: 1", "X-B: 2", "[list]|X-B: 2", "X-B: 2"},
      {"152: split at byte 255, joined with a bar", 152, subject, "[l]\xFFX-A: 1", "X-B: 2", "[l]|X-B: 2", "X-B: 2"},
      {"133: split at byte 255 when the text holds one", 133, subject, "[a|b]\xFFX-A: 1", "[c]", "[c]|X-A: 1", "[c]"},
      // A bar would move the border when the text keeps a byte 255.
      {"133: headers holding byte 255 keep it as the join", 133, subject, "[l]\xFFX-A\xFFZ", "[c]",
       "[c]\xFFX-A\xFFZ", "[c]"},
      {"152: new headers holding byte 255 are joined by it", 152, subject, "[l]|X-A", "X-B\xFFQ", "[l]\xFFX-B\xFFQ",
       "X-B\xFFQ"},
      {"143: bit 0 as an integer", 143, flags, B(0x02), B(1), B(0x03), Le32(1)},
      {"153: bit 1 as an integer", 153, flags, B(0x01), B(1), B(0x03), Le32(2)},
      {"153: false clears", 153, flags, B(0x03), B(0), B(0x01), Le32(0)},
      {"146: personalised copies", 146, server_flags, B(0x00), B(1), B(0x01), B(1)},
      {"147: false sets bit 2", 147, server_flags, B(0x00), B(0), B(0x04), B(0)},
      {"148: true clears bit 1", 148, server_flags, B(0x0F), B(1), B(0x0D), B(1)},
      {"154: false sets bit 3", 154, server_flags, B(0x00), B(0), B(0x08), B(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    UserRecord rec;
    // The password can be read only from a user account, so id 33 needs that kind; the ids from
    // 112 up are tried on a mailing list.
    rec.SetByte(uo::kAccountType, c.id >= 112 ? store::kMailingList : store::kUserAccount);
    Poke(rec, c.field, c.before);
    // A copy from before the set. The expected bytes are put into it below, and if the two records
    // then match, the set changed nothing else, the neighbouring bits and words included.
    UserRecord untouched = rec;
    ASSERT_EQ(SetUserSettingImpl(rec.data(), kLen, c.id, c.value.data(), static_cast<int32_t>(c.value.size())), 0);
    const size_t raw = c.field.capacity > 0 ? 0 : c.after.size();
    EXPECT_EQ(Hex(Peek(rec, c.field, raw)), Hex(c.after)) << "field after the set";
    // Nothing outside the field changed.
    Poke(untouched, c.field, c.after);
    EXPECT_EQ(rec, untouched) << "other bytes changed";
    // The get is offered exactly as many bytes as the answer needs, so an answer that is too long
    // fails, and the "#" behind it would show a byte written too far.
    std::string out(64, '#');
    const int32_t n = GetUserSettingImpl(rec.data(), kLen, c.id, out.data(), static_cast<int32_t>(c.get.size()));
    ASSERT_EQ(n, static_cast<int32_t>(c.get.size()));
    EXPECT_EQ(Hex(out.substr(0, c.get.size())), Hex(c.get)) << "get";
    EXPECT_EQ(out[c.get.size()], '#') << "nothing past the value";
  }
}

// Setting `id` of `rec` as a number of up to 32 bits.
void SetNumber(UserRecord& rec, int32_t id, uint32_t value) {
  // Four bytes are passed whatever the width of the field. A narrower field takes the low part and
  // a Boolean takes "not zero".
  ASSERT_EQ(SetUserSettingImpl(rec.data(), kLen, id, &value, 4), 0) << id;
}
uint32_t GetNumber(const UserRecord& rec, int32_t id) {
  // Starts at 0 because a Boolean answers a single byte: the three upper bytes then stay clear and
  // the number compares correctly. A failed get also reads as 0.
  uint32_t value = 0;
  (void)GetUserSettingImpl(rec.data(), kLen, id, &value, 4);
  return value;
}

// The caller's changes since it loaded the record go onto the record as
// stored now; what another writer changed meanwhile stays. Table: the
// setting each writer changes (value 1 in the caller's copy, 2 in the
// stored one), and whether both survive.
TEST_F(AccountExportsTest, SaveWritesTheChangesSinceTheLoadOntoTheStoredRecord) {
  ASSERT_EQ(Add(Account("ann", store::kUserAccount, "Ann-Pw-12!")), 0);
  // This copy plays the record the caller loaded, the base against which its changes are found. It
  // has to stay unchanged through all the rows.
  const UserRecord loaded = Load(0);
  const auto set = SetNumber;
  const auto get = GetNumber;
  struct Case {
    int32_t mine;
    uint32_t mine_value;
    int32_t theirs;
    uint32_t their_value;
    const char* why;
  };
  // The last two rows need merging below the size of a field. With mode 1 from the caller and days
  // 2 from the other writer the byte must become 2 * 4 + 1 = 0x09; with low word 1 and high word 2
  // the inactivity field must become 0x00020001.
  const Case cases[] = {
      {27, 1, 40, 2, "two fields of their own"},
      {69, 0, 70, 0, "two service switches of one byte (on in a new record)"},
      {42, 1, 66, 2, "the responder's mode and days in one byte"},
      {23, 1, 65, 2, "the two halves of the inactivity field"},
  };
  for (const Case& c : cases) {
    // Puts the stored record back to the loaded state, so that no row sees the changes of the one
    // before.
    ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true),
                                       const_cast<UserRecord&>(loaded), 0, false));
    UserRecord theirs = loaded;
    set(theirs, c.theirs, c.their_value);
    // The other writer stores its change directly, after the caller's load and before the caller's
    // save.
    ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), theirs, 0, false));
    UserRecord mine = loaded;
    set(mine, c.mine, c.mine_value);
    // The fifth argument is the copy the caller loaded. What differs between it and `mine` is
    // taken as the caller's change, and everything else comes from the record stored now.
    ASSERT_EQ(SaveUserImpl("example.com", 0, mine.data(), kLen, &loaded), 0) << c.why;
    const UserRecord now = Load(0);
    EXPECT_EQ(get(now, c.mine), c.mine_value) << c.why << ": the caller's change";
    EXPECT_EQ(get(now, c.theirs), c.their_value) << c.why << ": the other writer's change";
  }
  // Without the loaded record the whole record is written, as always.
  UserRecord theirs = Load(0);
  set(theirs, 40, 7);
  ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), theirs, 0, false));
  // An unchanged copy of the old record. Saved without a base it overwrites the 7 stored just
  // before, and setting 40 goes back to its loaded value.
  UserRecord whole = loaded;
  ASSERT_EQ(Save(0, whole), 0);
  EXPECT_EQ(get(Load(0), 40), get(loaded, 40));
}

// A caller that made the record another kind: its record is written
// whole. The stored account renamed since the copy (the caller found it by
// the identity that followed the rename) still takes only the changes.
TEST_F(AccountExportsTest, MergeTakesTheWholeRecordForAnotherKind) {
  const UserRecord loaded = Account("ann", store::kUserAccount, "pw");
  UserRecord mine = loaded;
  mine.SetText(uo::kForwardTo, 255, "x@example.com");
  UserRecord renamed = Account("annie", store::kUserAccount, "pw");
  renamed.SetText(uo::kIncomingCopy, 127, "copy@example.com");
  // The arguments are the record as loaded, the caller's record and the stored record. The
  // caller's alias equals the loaded one, so it counts as unchanged and the stored name "annie"
  // wins.
  const UserRecord kept = MergeAccountChanges(loaded, mine, renamed);
  EXPECT_EQ(kept.PrimaryAlias(), "annie") << "the rename stays";
  EXPECT_EQ(kept.GetText(uo::kIncomingCopy, 127), "copy@example.com");
  EXPECT_EQ(kept.GetText(uo::kForwardTo, 255), "x@example.com");
  UserRecord list = mine;
  list.SetByte(uo::kAccountType, store::kMailingList);
  // The same bytes mean different fields in another kind of record, so a field-by-field merge
  // makes no sense and the result is the caller's record byte for byte.
  EXPECT_EQ(MergeAccountChanges(loaded, list, loaded), list) << "another kind";
  // The same merge without a rename: each side changed one field, and the result has to hold both.
  UserRecord same = loaded;
  same.SetText(uo::kIncomingCopy, 127, "copy@example.com");
  const UserRecord merged = MergeAccountChanges(loaded, mine, same);
  EXPECT_EQ(merged.GetText(uo::kForwardTo, 255), "x@example.com");
  EXPECT_EQ(merged.GetText(uo::kIncomingCopy, 127), "copy@example.com");
}

// Ids that share one text field (item 0 and the rest of a ";" list, a file
// and its date range, a subject and header lines): a writer's change of one
// id leaves the other ids' items as another writer stored them. Table: the
// kind, the id and text the other writer stores, the id and text the caller
// changes; both must read back.
TEST_F(AccountExportsTest, IdsSharingATextFieldMergeItemByItem) {
  struct Case {
    uint8_t kind;
    int32_t theirs;
    std::string their_value;
    int32_t mine;
    std::string mine_value;
  };
  // Most pairs also appear with the roles exchanged, as it must not matter which part of the
  // shared text the caller changed. Comparing the field as one text would make the caller's
  // version win and lose the other writer's part.
  const Case cases[] = {
      {store::kUserAccount, 68, "01.02.2030", 46, "away.txt"},
      {store::kUserAccount, 46, "away.txt", 76, "09.02.2030"},
      {store::kUserAccount, 76, "09.02.2030", 68, "01.02.2030"},
      {store::kUserAccount, 5, "a comment", 2, "Ann Smith"},
      {store::kUserAccount, 2, "Ann Smith", 5, "a comment"},
      {store::kMailingList, 150, "b.txt;c.txt", 115, "members.txt"},
      {store::kMailingList, 149, "members.txt", 150, "b.txt"},
      {store::kMailingList, 151, "rest", 118, "option"},
      {store::kMailingList, 152, "X-List: 1", 133, "[list]"},
      {store::kMailingList, 133, "[list]", 152, "X-List: 1"},
  };
  auto set = [](UserRecord& rec, int32_t id, const std::string& v) {
    ASSERT_EQ(SetUserSettingImpl(rec.data(), kLen, id, v.data(), static_cast<int32_t>(v.size())), 0) << id;
  };
  auto get = [](const UserRecord& rec, int32_t id) {
    // Larger than the longest text field used here, so the get has room, and the returned length
    // decides how much is taken.
    char buf[300] = {};
    const int32_t n = GetUserSettingImpl(rec.data(), kLen, id, buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
  const int32_t d = store::LookupDomainIndex("example.com", true);
  int32_t index = 0;
  for (const Case& c : cases) {
    // Each row has an account of its own, so no earlier text lies in the shared field. The counter
    // doubles as the record's index, because the domain starts empty and an add appends.
    const std::string alias = "acct" + std::to_string(index);
    ASSERT_EQ(Add(Account(alias, c.kind, "Ann-Pw-12!")), 0) << alias;
    const UserRecord loaded = Load(index);
    UserRecord theirs = loaded;
    set(theirs, c.theirs, c.their_value);
    ASSERT_TRUE(store::WriteUserRecord(d, theirs, index, false));
    UserRecord mine = loaded;
    set(mine, c.mine, c.mine_value);
    ASSERT_EQ(SaveUserImpl("example.com", index, mine.data(), kLen, &loaded), 0);
    const UserRecord now = Load(index);
    EXPECT_EQ(get(now, c.mine), c.mine_value) << "id " << c.mine << ", the caller's change";
    EXPECT_EQ(get(now, c.theirs), c.their_value) << "id " << c.theirs << " beside id " << c.mine
                                                 << ": the other writer's change";
    ++index;
  }
}

// The send limit (id 58) is one 32-bit value kept in two 16-bit rows: the
// stored value is one writer's whole, never a high half of one and a low
// half of the other.
TEST_F(AccountExportsTest, TheSendLimitMergesAsOneValue) {
  ASSERT_EQ(Add(Account("ann", store::kUserAccount, "Ann-Pw-12!")), 0);
  auto set = [](UserRecord& rec, uint32_t v) { ASSERT_EQ(SetUserSettingImpl(rec.data(), kLen, 58, &v, 4), 0); };
  // Starts at 0x00010005, with 1 in the high word and 5 in the low one, so that each writer can
  // change a different half.
  UserRecord start = Load(0);
  set(start, 0x00010005);
  ASSERT_EQ(Save(0, start), 0);
  const UserRecord loaded = Load(0);
  UserRecord theirs = loaded;
  set(theirs, 0x00010007);  // the low half
  ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), theirs, 0, false));
  UserRecord mine = loaded;
  set(mine, 0x00020005);  // the high half
  ASSERT_EQ(SaveUserImpl("example.com", 0, mine.data(), kLen, &loaded), 0);
  uint32_t got = 0;
  (void)GetUserSettingImpl(Load(0).data(), kLen, 58, &got, 4);
  // Merged word by word the result would be 0x00020007, a limit that neither caller chose. The
  // caller changed the value, so its whole value 0x00020005 is stored.
  EXPECT_EQ(got, 0x00020005u) << std::hex << "stored 0x" << got;
}

// Two callers of the flat exports in one process (threads of a host) hold
// one account at once, each from its own LoadUser: each SaveUser writes its
// caller's changes only, however the loads and saves interleave.
TEST_F(AccountExportsTest, InterleavedCallersOfOneProcessKeepEachOthersFields) {
  ASSERT_EQ(Add(Account("ann", store::kUserAccount, "Ann-Pw-12!")), 0);
  const auto set = SetNumber;
  const auto get = GetNumber;
  // Each buffer is one caller. The load puts a mark into the buffer by which the later save finds
  // the copy it was loaded from, so the two stay apart although they share a process and an
  // account.
  UserRecord a, b;
  ASSERT_EQ(LoadUserExport("example.com", 0, a.data(), kLen), kLen);
  ASSERT_EQ(LoadUserExport("example.com", 0, b.data(), kLen), kLen);
  set(a, 27, 11);
  ASSERT_EQ(SaveUserExport("example.com", 0, a.data(), kLen), 0);
  set(b, 40, 22);
  // b was loaded before A's save and still holds the old value of setting 27. It equals b's own
  // base, so it counts as unchanged, and A's 11 stays.
  ASSERT_EQ(SaveUserExport("example.com", 0, b.data(), kLen), 0);
  EXPECT_EQ(get(Load(0), 27), 11u) << "A's field after B's save";
  EXPECT_EQ(get(Load(0), 40), 22u) << "B's field";
  // Each goes on with the record it holds.
  set(a, 30, 1);
  // A's buffer does not know of B's 22 in setting 40; for the same reason this save leaves it in
  // place.
  ASSERT_EQ(SaveUserExport("example.com", 0, a.data(), kLen), 0);
  set(b, 27, 44);
  // This time B did change setting 27 against its own base, so the later writer wins.
  ASSERT_EQ(SaveUserExport("example.com", 0, b.data(), kLen), 0);
  const UserRecord now = Load(0);
  EXPECT_EQ(get(now, 27), 44u) << "B's later change of A's field";
  EXPECT_EQ(get(now, 30), 1u) << "A's second field";
  EXPECT_EQ(get(now, 40), 22u) << "B's first field";
}

// One caller sets a setting to x, to y, then to x again, saving after each:
// the third save is a change too (its base is the copy the caller saved
// last), for a text, a number and a bit.
TEST_F(AccountExportsTest, AValueSetBackToAnEarlierOneIsAChange) {
  ASSERT_EQ(Add(Account("ann", store::kUserAccount, "Ann-Pw-12!")), 0);
  struct Case {
    int32_t id;
    std::string x, y;  // texts, or numbers as decimal text
    bool text;
  };
  // The bit row is the telling one: id 69 is on in a new record, so going back to 1 equals the
  // value first loaded. With the load as a lasting base the second save would see no change, and
  // the file would keep 0.
  const Case cases[] = {{45, "x@example.com", "y@example.com", true}, {27, "5", "6", false}, {69, "0", "1", false}};
  // The `text` flag chooses between a text of its own length and a four-byte number, as the table
  // keeps both as strings.
  auto set = [](UserRecord& rec, const Case& c, const std::string& v) {
    if (c.text) {
      ASSERT_EQ(SetUserSettingImpl(rec.data(), kLen, c.id, v.data(), static_cast<int32_t>(v.size())), 0);
    } else {
      SetNumber(rec, c.id, static_cast<uint32_t>(std::stoul(v)));
    }
  };
  auto get = [](const UserRecord& rec, const Case& c) {
    if (!c.text) return std::to_string(GetNumber(rec, c.id));
    char buf[300] = {};
    const int32_t n = GetUserSettingImpl(rec.data(), kLen, c.id, buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
  for (const Case& c : cases) {
    UserRecord mine;
    ASSERT_EQ(LoadUserExport("example.com", 0, mine.data(), kLen), kLen);
    // One buffer is used for all three saves without loading again, so each save has to become the
    // base of the next.
    for (const std::string& v : {c.x, c.y, c.x}) {
      set(mine, c, v);
      ASSERT_EQ(SaveUserExport("example.com", 0, mine.data(), kLen), 0) << "id " << c.id << " := " << v;
      EXPECT_EQ(get(Load(0), c), v) << "id " << c.id << ": stored";
    }
  }
}

// LoadUser, SaveUser and DeleteUser by an index reach the account at that
// position of what this caller was told (a look-up): where another
// process's delete moved it, or nowhere (-1, nothing changed) once it is
// gone; the account that moved into the place is left alone. A record
// LoadUser handed out is saved onto its account wherever it is. The
// store's own calls stand for the other process.
TEST_F(AccountExportsTest, SaveAndDeleteByIndexReachTheAccountTheIndexNamed) {
  // Gives ann 0, bob 1, cid 2, dan 3 and eve 4. The deletes below move the later ones down.
  for (const char* alias : {"ann", "bob", "cid", "dan", "eve"}) {
    ASSERT_EQ(Add(Account(alias, store::kUserAccount, std::string("Pw-") + alias + "-12!")), 0);
  }
  const int32_t d = store::LookupDomainIndex("example.com", true);
  // Reads through the store, so looking at the file tells this caller no new positions and cannot
  // influence the exports under test. Each entry is the alias and the value of setting 27.
  auto aliases = [&] {
    std::vector<std::string> out;
    UserRecord rec;
    // Index -1 reads no record in particular and is used for the count in the result.
    for (int32_t i = 0; i < store::ReadUserRecord(d, rec, -1); ++i) {
      (void)store::ReadUserRecord(d, rec, i);
      out.push_back(rec.PrimaryAlias() + "/" + std::to_string(GetNumber(rec, 27)));
    }
    return out;
  };
  UserRecord bob;
  ASSERT_EQ(LoadUserExport("example.com", 1, bob.data(), kLen), kLen) << "nothing told: the place";
  // Another process deletes ann, which moves bob to 0 and cid to 1, the place the caller still
  // believes to be bob's.
  ASSERT_TRUE(store::DeleteUserRecord(d, 0));
  SetNumber(bob, 27, 5);
  // The index still says 1, but the record was handed out by LoadUser, so it goes onto bob at 0.
  // Going by the place alone would have overwritten cid.
  EXPECT_EQ(SaveUserExport("example.com", 1, bob.data(), kLen), 0);
  EXPECT_EQ(aliases(), (std::vector<std::string>{"bob/5", "cid/0", "dan/0", "eve/0"})) << "cid untouched";

  // The look-up fixes what the caller knows: bob 0, cid 1, dan 2, eve 3.
  ASSERT_EQ(GetUserIndexExport("example.com", "dan"), 2);
  ASSERT_TRUE(store::DeleteUserRecord(d, 0));
  // After bob's deletion place 2 holds eve, but the caller was told that 2 is dan, so dan is
  // deleted, from place 1.
  EXPECT_EQ(DeleteUserExport("example.com", 2), 0);
  EXPECT_EQ(aliases(), (std::vector<std::string>{"cid/0", "eve/0"})) << "dan deleted, eve kept";

  // The positions told, less this caller's own delete: bob (gone), cid, eve.
  UserRecord eve;
  EXPECT_EQ(LoadUserExport("example.com", 0, eve.data(), kLen), kResultUnknown) << "bob is gone";
  // The caller's own delete closes the gap in what it was told, which makes eve number 2 for it,
  // although the file now has her at 1.
  ASSERT_EQ(LoadUserExport("example.com", 2, eve.data(), kLen), kLen);
  EXPECT_EQ(eve.PrimaryAlias(), "eve");
  // Removes eve behind the caller's back; both the save and the delete must then answer "unknown"
  // instead of falling on some other account.
  ASSERT_TRUE(store::DeleteUserRecord(d, 1));
  SetNumber(eve, 27, 7);
  EXPECT_EQ(SaveUserExport("example.com", 2, eve.data(), kLen), kResultUnknown) << "gone";
  EXPECT_EQ(DeleteUserExport("example.com", 2), kResultUnknown) << "gone";
  EXPECT_EQ(aliases(), (std::vector<std::string>{"cid/0"}));
  // A new look-up tells the places anew.
  ASSERT_EQ(GetUserIndexExport("example.com", "cid"), 0);
  // The look-up just before replaced the old positions, so index 0 means cid here and no longer
  // bob.
  EXPECT_EQ(DeleteUserExport("example.com", 0), 0);
  EXPECT_EQ(aliases(), std::vector<std::string>{});
}

// The flat export's look-up (the one that tells the caller its positions)
// answers an alias as the store's look-up does (FindUserIndex): through a
// group the account's list names that holds the alias's address; not
// through one that holds only the bare alias (groups hold addresses), nor
// one that holds neither. Beside the plain alias.
TEST_F(AccountExportsTest, TheExportsLookUpFindsAnAliasThroughAGroupAsTheStoreDoes) {
  // Each section is a group and lists one entry. An alias is found through a group when the entry
  // equals the alias, "@" and the account's domain, so "old.bob" alone and an address in other.org
  // do not count.
  base::WriteFileForTest(config() + "/groups.dat",
                         "[byaddress]\r\nold.ann@example.com\r\n\r\n"
                         "[bare]\r\nold.bob\r\n\r\n"
                         "[neither]\r\nold.cid@other.org\r\n");
  // In an account's alias list a name in brackets refers to a group. The accounts are appended
  // past the export checks and get the indexes 0, 1 and 2.
  WriteRaw(Account("ann;[byaddress]", store::kUserAccount, "pw-ann-1"));
  WriteRaw(Account("bob;[bare]", store::kUserAccount, "pw-bob-1"));
  WriteRaw(Account("cid;[neither]", store::kUserAccount, "pw-cid-1"));
  struct Case {
    const char* alias;
    int32_t want;
    const char* reason;
  };
  const Case cases[] = {
      {"ann", 0, "the plain alias"},
      {"old.ann", 0, "the group holds the address"},
      {"old.bob", -1, "the group holds only the bare alias"},
      {"cid", 2, "the plain alias"},
      {"old.cid", -1, "the group holds the address in another domain only"},
      {"nobody", -1, "in no list and no group"},
  };
  for (const Case& c : cases) {
    // The same alias goes through the store, the plain look-up and the one that records positions.
    // All three must agree, or a caller would be given an index that the other calls do not know.
    EXPECT_EQ(store::FindUserIndex(store::LookupDomainIndex("example.com", true), c.alias), c.want)
        << c.alias << " (" << c.reason << "): the store";
    EXPECT_EQ(GetUserIndexImpl("example.com", c.alias), c.want) << c.alias << " (" << c.reason << "): the look-up";
    EXPECT_EQ(GetUserIndexExport("example.com", c.alias), c.want) << c.alias << " (" << c.reason << "): the export";
  }
}

// Bytes the allocator has handed out and not got back.
int64_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  // Both parts are needed: uordblks counts the blocks from the ordinary heap and hblkhd the large
  // ones that are mapped separately.
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

// A host that loads every account of a domain again and again keeps what
// it knows of them once: one copy an account, and no more heap after the
// twentieth round than after the first.
TEST_F(AccountExportsTest, LoadingEveryAccountTwentyTimesKeepsMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed blocks aside and answer no
  // mallinfo2.
  GTEST_SKIP() << "memory figures are the sanitizer allocator's";
#endif
  constexpr int32_t kAccounts = 2000;
  std::array<std::byte, 913> domain{};
  ASSERT_EQ(AddDomainImpl("many.test", domain.data(), 913), 0);
  // The file is put together in memory and written once, which avoids 2,000 separate adds with a
  // flush each.
  std::string file;
  for (int32_t i = 0; i < kAccounts; ++i) {
    UserRecord r = Account("u" + std::to_string(i), store::kUserAccount, "Pw-" + std::to_string(i) + "-x!");
    // Records lie scrambled in users.cfg, and each one is scrambled by itself before it is
    // appended.
    store::ScrambleBuffer(r.span(), 0);
    file.append(reinterpret_cast<const char*>(r.data()), store::kUserRecordSize);
  }
  base::WriteFileForTest(inst_.path() + "/config/many.test/users.cfg", file);
  // What the library knows of loaded records belongs to the process and may still hold entries of
  // earlier tests, so only the difference is compared.
  const KnownRecords::Counts before = KnownAccountCounts();
  KnownRecords::Counts first;
  int64_t heap_first = 0;
  UserRecord rec;
  for (int round = 0; round < 20; ++round) {
    for (int32_t i = 0; i < kAccounts; ++i) ASSERT_EQ(LoadUserExport("many.test", i, rec.data(), kLen), kLen);
    // The first round is allowed to use memory for the copies. Its end is the measure for the
    // other nineteen.
    if (round == 0) {
      first = KnownAccountCounts();
      heap_first = HeapInUse();
    }
  }
  const KnownRecords::Counts now = KnownAccountCounts();
  EXPECT_EQ(first.copies - before.copies, static_cast<size_t>(kAccounts)) << "one copy an account";
  EXPECT_EQ(now.copies, first.copies);
  EXPECT_EQ(now.records, first.records);
  // 19 more rounds are 38,000 loads, so the 64 KB allow less than two bytes a load. A copy kept
  // for each load would pass that limit at once; the margin is for the allocator's own movements.
  EXPECT_LT(HeapInUse() - heap_first, 64 * 1024) << "heap after round 1: " << heap_first;
}

// A host that adds, looks up, loads, saves and deletes accounts one at a
// time (never more than six stored) keeps no more memory after 50 000
// accounts than after 5 000: nothing of a deleted account stays.
TEST_F(AccountExportsTest, AccountsAddedAndDeletedOneAtATimeKeepMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "memory figures are the sanitizer allocator's";
#endif
  // The first 5,000 accounts let tables and caches reach their working size before the measure is
  // taken.
  constexpr int kCycles = 50000, kWarm = 5000, kKept = 6;
  // A test of memory, not of the disk: 300 000 flushed changes.
  UseAnInstallationInMemory();
  std::array<std::byte, 913> domain{};
  ASSERT_EQ(AddDomainImpl("cycle.test", domain.data(), 913), 0);
  int64_t heap_warm = 0;
  KnownRecords::Counts warm;
  UserRecord rec;
  for (int n = 0; n < kCycles; ++n) {
    // A new alias in every cycle, so anything still remembered of a deleted account would add up
    // and not be used again.
    const std::string alias = "c" + std::to_string(n);
    UserRecord fresh = Account(alias, store::kUserAccount, "Pw-" + alias + "-x!");
    ASSERT_EQ(AddUserExport("cycle.test", fresh.data(), kLen), 0) << alias;
    // Looked up each time, since the deletes keep moving the records and the position cannot be
    // worked out from n.
    const int32_t at = GetUserIndexExport("cycle.test", alias.c_str());
    ASSERT_GE(at, 0) << alias;
    ASSERT_EQ(LoadUserExport("cycle.test", at, rec.data(), kLen), kLen);
    SetNumber(rec, 27, n);
    ASSERT_EQ(SaveUserExport("cycle.test", at, rec.data(), kLen), 0);
    // From the seventh cycle on the oldest account is deleted, c0 at n = 6, which leaves six
    // accounts at the end of a cycle.
    if (n >= kKept) {
      const std::string oldest = "c" + std::to_string(n - kKept);
      ASSERT_EQ(DeleteUserExport("cycle.test", GetUserIndexExport("cycle.test", oldest.c_str())), 0) << oldest;
    }
    // Measured after the delete of the cycle, so the six accounts stored here compare with the six
    // stored at the end.
    if (n == kWarm) {
      heap_warm = HeapInUse();
      warm = KnownAccountCounts();
    }
  }
  const KnownRecords::Counts now = KnownAccountCounts();
  EXPECT_LE(now.records, warm.records) << "records known";
  EXPECT_LE(now.copies, warm.copies) << "copies kept";
  EXPECT_LE(now.holders, warm.holders);
  // Nearly 45,000 more accounts follow the measure, so 256 KB are under six bytes for each of
  // them.
  EXPECT_LT(HeapInUse() - heap_warm, 256 * 1024) << "heap after " << kWarm << " accounts: " << heap_warm;
}

// The whole record's text (id 6) of a loaded record is the stored
// record's, whatever mark the load stamped; written back into the loaded
// buffer it keeps the mark, so the save still writes only the changes.
TEST_F(AccountExportsTest, TheWholeRecordTextCarriesNoMark) {
  ASSERT_EQ(Add(Account("ann", store::kUserAccount, "Ann-Pw-12!")), 0);
  UserRecord mine;
  ASSERT_EQ(LoadUserExport("example.com", 0, mine.data(), kLen), kLen);
  const UserRecord stored = Load(0);
  // Proves that there is a mark at all; without this line the comparison of the texts below would
  // hold for the wrong reason.
  EXPECT_NE(std::memcmp(mine.data(), stored.data(), kLen), 0) << "the load stamped its mark";
  auto text = [](const UserRecord& r) {
    std::vector<char> buf(20000);
    const int32_t n = GetUserSettingImpl(r.data(), kLen, 6, buf.data(), static_cast<int32_t>(buf.size()));
    return std::string(buf.data(), static_cast<size_t>(std::max(n, 0)));
  };
  const std::string whole = text(mine);
  EXPECT_EQ(whole, text(stored));
  // The text holds no mark, so a set that copied every byte blindly would clear the one in the
  // buffer. The next save could then no longer tell which copy it started from.
  ASSERT_EQ(SetUserSettingImpl(mine.data(), kLen, 6, whole.data(), static_cast<int32_t>(whole.size())), 0);
  UserRecord theirs = Load(0);
  SetNumber(theirs, 27, 9);
  // A change by another writer after the load. It survives the save below only if the mark still
  // leads to the loaded copy.
  ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), theirs, 0, false));
  SetNumber(mine, 40, 3);
  ASSERT_EQ(SaveUserExport("example.com", 0, mine.data(), kLen), 0);
  EXPECT_EQ(GetNumber(Load(0), 27), 9u) << "the other writer's field stays: the mark was kept";
  EXPECT_EQ(GetNumber(Load(0), 40), 3u);
}

TEST_F(AccountExportsTest, WholeRecordTextReproducesEveryByte) {
  UserRecord a;
  // The pattern begins 3, 10, 17 and runs through all 256 byte values, as 7 and 256 share no
  // factor. Zero bytes, separators and control characters therefore all have to survive the text
  // form.
  for (size_t i = 0; i < store::kUserRecordSize; ++i) a.data()[i] = static_cast<std::byte>((i * 7 + 3) & 0xFF);
  std::string text(16384, '\0');
  const int32_t n = GetUserSettingImpl(a.data(), kLen, 6, text.data(), 16384);
  ASSERT_GT(n, 0);
  text.resize(static_cast<size_t>(n));
  UserRecord b;
  ASSERT_EQ(SetUserSettingImpl(b.data(), kLen, 6, text.data(), n), 0);
  EXPECT_EQ(a, b) << "reserved bytes included";
  // A shorter record in the text replaces only its own bytes.
  const std::string head = base::RecordToText(std::string_view("\x05\x00\x07\x00", 4));
  UserRecord c = a;
  ASSERT_EQ(SetUserSettingImpl(c.data(), kLen, 6, head.data(), static_cast<int32_t>(head.size())), 0);
  UserRecord want = a;
  want.SetByte(0, 5);
  want.SetByte(1, 0);
  want.SetU16(2, 7);
  EXPECT_EQ(c, want);
}

// Two settings decide whether a password is shown: 248 hides it for every user account, 249 allows
// it for accounts with the kListGroupA byte. The steps build on one another, as settings stay on
// once set.
TEST_F(AccountExportsTest, MaskedPassword) {
  UserRecord rec = Account("john", store::kUserAccount, "secret");
  auto get = [&](const UserRecord& r) {
    char buf[128];
    int32_t n = GetUserSettingImpl(r.data(), kLen, 33, buf, sizeof buf);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
  };
  EXPECT_EQ(get(rec), "secret");
  UserRecord flagged = rec;
  flagged.SetByte(uo::kListGroupA, 1);
  EXPECT_EQ(get(flagged), "*") << "a flagged account with 249 off";
  SetByte(249, 1);
  EXPECT_EQ(get(flagged), "secret");
  // With 248 on, even the account without the flag shows only "*".
  SetByte(248, 1);
  EXPECT_EQ(get(rec), "*");
  UserRecord list = rec;
  list.SetByte(uo::kAccountType, store::kCatalogAccount);
  // The answer is empty and not "*", although 248 is still on: the kind is looked at before the
  // masking.
  EXPECT_EQ(get(list), "") << "no password outside user accounts";
}

// Every id reads and writes its field whatever kind the record is; unknown
// ids answer -1 and change nothing.
TEST_F(AccountExportsTest, EveryIdAndNoOther) {
  int32_t readable = 0;
  // Begins below zero and ends well above the known ids, so the gaps and both ends are tried too.
  for (int32_t id = -2; id <= 300; ++id) {
    // A route has hardly any of these fields itself, which shows that the ids work by position in
    // the record and not by kind.
    UserRecord rec = Account("x", store::kRouteAccount);
    const UserRecord before = rec;
    std::string buf(8192, '\0');
    const int32_t got = GetUserSettingImpl(rec.data(), kLen, id, buf.data(), 8192);
    const int32_t set = SetUserSettingImpl(rec.data(), kLen, id, "1", 1);
    if (FindUserSetting(id) == nullptr) {
      EXPECT_EQ(got, -1) << id;
      EXPECT_EQ(set, -1) << id;
      EXPECT_EQ(rec, before) << id;
    } else {
      ++readable;
      EXPECT_GE(got, 0) << id;
      EXPECT_EQ(set, 0) << id;
    }
  }
  // Pins the number of known ids. Adding or removing an id has to change this figure as well, so
  // neither happens by accident.
  EXPECT_EQ(readable, 145);
  // A notification field set on a user record lands at its own bytes.
  UserRecord rec = Account("john");
  ASSERT_EQ(SetUserSettingImpl(rec.data(), kLen, 173, "filter.dat", 10), 0);
  EXPECT_EQ(rec.GetText(uo::kNotifyFilterFile, 255), "filter.dat");
  EXPECT_EQ(rec.GetByte(uo::kAccountType), store::kUserAccount);
}

// Each plain id writes exactly its row of the field tables, cut to the
// field, and reads back what it wrote.
TEST_F(AccountExportsTest, PlainIdsFollowTheFieldTables) {
  for (const UserSettingRow& row : kUserSettingRows) {
    // The ids that convert or share a field are left to the table test further up; here a row must
    // map to exactly one field.
    if (row.access != UserAccess::kField) continue;
    SCOPED_TRACE(row.id);
    const base::FieldDef& f = row.field;
    UserRecord rec;
    std::string value;
    switch (f.kind) {
      // Five characters more than the field holds, to show that a text is cut and not refused.
      case base::FieldKind::kShortText: value = std::string(f.capacity + 5, 'v'); break;
      case base::FieldKind::kDouble: value = Dbl(1234.5); break;
      // Its four bytes all differ, so the expected value shows which part a narrower field took:
      // 0xD4 for a byte and 0xC3D4 for 16 bits.
      default: value = Le32(0xA1B2C3D4); break;
    }
    ASSERT_EQ(SetUserSettingImpl(rec.data(), kLen, row.id, value.data(), static_cast<int32_t>(value.size())), 0);
    UserRecord expect;
    switch (f.kind) {
      case base::FieldKind::kShortText: expect.SetText(f.offset, f.capacity, value); break;
      case base::FieldKind::kDouble: expect.SetDate(f.offset, 1234.5); break;
      case base::FieldKind::kBool: expect.SetByte(f.offset, 1); break;  // a 4-byte value not 0
      case base::FieldKind::kByte: expect.SetByte(f.offset, 0xD4); break;
      case base::FieldKind::kUInt16: expect.SetU16(f.offset, 0xC3D4); break;
      default: expect.SetU32(f.offset, 0xA1B2C3D4); break;
    }
    // Compares whole records, so a row with a wrong offset or width fails even if it reads back
    // what it wrote.
    EXPECT_EQ(rec, expect);
    std::string out(300, '\0');
    const int32_t n = GetUserSettingImpl(rec.data(), kLen, row.id, out.data(), 300);
    switch (f.kind) {
      case base::FieldKind::kShortText:
        EXPECT_EQ(out.substr(0, static_cast<size_t>(n)), std::string(f.capacity, 'v'));
        break;
      case base::FieldKind::kBool: EXPECT_EQ(out.substr(0, static_cast<size_t>(n)), B(1)); break;
      case base::FieldKind::kDouble: EXPECT_EQ(out.substr(0, static_cast<size_t>(n)), Dbl(1234.5)); break;
      // Bytes and 16-bit values are widened to four bytes when read, with zeros above; only a
      // Boolean answers a single byte.
      case base::FieldKind::kByte: EXPECT_EQ(out.substr(0, 4), Le32(0xD4)); break;
      case base::FieldKind::kUInt16: EXPECT_EQ(out.substr(0, 4), Le32(0xC3D4)); break;
      default: EXPECT_EQ(out.substr(0, 4), Le32(0xA1B2C3D4)); break;
    }
  }
}

TEST_F(AccountExportsTest, Defaults) {
  // The two files set different values on purpose, so the result shows which of them was read.
  base::WriteFileForTest(config() + "/default.ini", "LimitMailboxSize=1\r\nLimitMailboxSizeValue=10240\r\n");
  ASSERT_TRUE(base::ForceDirectories(config() + "/example.com"));
  base::WriteFileForTest(config() + "/example.com/default.ini", "MaxMessageSize=77\r\n");
  UserRecord rec = Account("john");
  const UserRecord before = rec;
  // With the last argument 0 the call depends on setting 77 and answers 0 for "nothing applied".
  // With 1 it applies the defaults regardless and answers the record's length.
  EXPECT_EQ(SetUserDefaultsImpl(rec.data(), kLen, 0), 0) << "setting 77 off";
  EXPECT_EQ(rec, before);
  EXPECT_EQ(SetUserDefaultsImpl(rec.data(), kLen, 1), kLen);
  EXPECT_EQ(rec.GetByte(uo::kLimitMailboxSize), 1);
  EXPECT_EQ(rec.GetI32(uo::kLimitMailboxSizeValue), 10240);
  EXPECT_EQ(rec.GetI32(uo::kMaxMessageSize), 0);

  SetByte(77, 1);
  UserRecord dom = Account("ann");
  EXPECT_EQ(ApplyUserDefaults("example.com", dom.data(), kLen, false), kLen);
  EXPECT_EQ(dom.GetI32(uo::kMaxMessageSize), 77) << "the domain's own file";
  // The domain's file replaces the global one and is not laid over it, so the mailbox limit from
  // the global file is missing here.
  EXPECT_EQ(dom.GetByte(uo::kLimitMailboxSize), 0);
  UserRecord other = Account("bob");
  // This domain has no default file, so the global one is used.
  EXPECT_EQ(ApplyUserDefaults("other.org", other.data(), kLen, false), kLen);
  EXPECT_EQ(other.GetI32(uo::kLimitMailboxSizeValue), 10240) << "the global file";
}

TEST_F(AccountExportsTest, ANewUserAccountGetsItsWelcomeOnce) {
  // Must exist before the first add, as it records the welcome calls in place of the real
  // delivery.
  store::FakeDelivery delivery;
  SetByte(69, 1);
  ASSERT_EQ(Add(Account("john", store::kUserAccount, "pw")), 0);
  ASSERT_EQ(Add(Account("news", store::kMailingList)), 0);
  UserRecord fwd = Account("fwd", store::kUserAccount, "pw2");
  // An account that only forwards gets no welcome, and neither does a list. Saving john afterwards
  // does not send a second one, so a single call remains.
  fwd.SetByte(uo::kForwardOnly, 1);
  ASSERT_EQ(Add(fwd), 0);
  ASSERT_EQ(Save(0, Load(0)), 0);
  ASSERT_EQ(delivery.welcome_calls.size(), 1u);
  EXPECT_TRUE(delivery.welcome_calls[0].ends_with("messages.dat|example.com|john")) << delivery.welcome_calls[0];
}

TEST_F(AccountExportsTest, ConcurrentAddsOfOneAliasStoreItOnce) {
  // 96 adds compete for 12 aliases. Looking for the alias and appending the record have to be one
  // step, or two threads could both find it free.
  constexpr int kThreads = 8, kAliases = 12;
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int a = 0; a < kAliases; ++a) {
        // The password differs by thread, so a losing add is refused for its alias and not for a
        // shared login.
        UserRecord rec = Account("user" + std::to_string(a), store::kUserAccount, "pw" + std::to_string(t));
        if (AddUserImpl("example.com", rec.data(), kLen) == 0) ++stored;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(stored.load(), kAliases);
  EXPECT_EQ(GetUserCountImpl("example.com"), kAliases);
}

TEST_F(AccountExportsTest, StatisticsReport) {
  const std::string out = inst_.path() + "/report.csv";
  // The installation has no figures for the period; the report is still written and the call
  // succeeds.
  EXPECT_EQ(GetUserStatImpl("2020/01/01", "2020/01/31", "*", out.c_str(), false), 0);
  EXPECT_TRUE(base::ExistsForTest(out));
  // Missing folders are not created for the report, so the call fails.
  EXPECT_EQ(GetUserStatImpl("2020/01/01", "2020/01/31", "*", (inst_.path() + "/no/such/folder/r.csv").c_str(), true),
            -1);
}

// ---------------------------------------------------------------------------
// DeleteUser

class DeleteUserTest : public AccountExportsTest {
 protected:
  void SetUp() override {
    // Comes first, because it initialises the library and adds the domains whose mail folders are
    // filled next.
    AccountExportsTest::SetUp();
    // Every folder and file a hostile mailbox folder might aim at.
    for (const char* dir : {"/example.com/ann", "/example.com/shared/inner", "/other.org/bob"}) {
      ASSERT_TRUE(base::ForceDirectories(mail() + dir));
    }
    for (const std::string& f : Keepers()) base::WriteFileForTest(f, "keep");
  }
  // Files around the places a delete works in: in the mail folder, in the domain's folder, in
  // other accounts' mailboxes, in the configuration and outside both. Each one is checked by its
  // content, so an emptied or rewritten file is noticed as well.
  std::vector<std::string> Keepers() const {
    return {mail() + "/top.txt",
            mail() + "/example.com/top.txt",
            mail() + "/example.com/ann/1.eml",
            mail() + "/example.com/shared/inner/2.eml",
            mail() + "/other.org/bob/3.eml",
            config() + "/example.com/keep.txt",
            inst_.path() + "/outside.txt"};
  }
  void ExpectKeepersKept(const std::string& why) {
    for (const std::string& f : Keepers()) EXPECT_EQ(base::ReadFileForTest(f), "keep") << why << ": " << f;
  }
};

TEST_F(DeleteUserTest, RemovesTheRecordThenTheAccountsOwnMailbox) {
  ASSERT_EQ(Add(Account("ann", store::kUserAccount, "pw-ann")), 0);
  ASSERT_EQ(Add(Account("john", store::kUserAccount, "pw-john")), 0);
  ASSERT_TRUE(base::ForceDirectories(mail() + "/example.com/john/inbox"));
  base::WriteFileForTest(mail() + "/example.com/john/inbox/1.eml", "mail");
  // A link inside the mailbox to a file outside it. Removing the mailbox must remove the link and
  // not what it points to, which the later check of outside.txt shows.
  ASSERT_EQ(symlink((inst_.path() + "/outside.txt").c_str(), (mail() + "/example.com/john/link").c_str()), 0);

  EXPECT_EQ(DeleteUserImpl("example.com", 2), -1) << "past the end";
  EXPECT_EQ(DeleteUserImpl("example.com", -1), -1);
  EXPECT_EQ(DeleteUserImpl("unknown.org", 0), -1);
  EXPECT_TRUE(base::ExistsForTest(mail() + "/example.com/john/inbox/1.eml"));
  EXPECT_EQ(DeleteUserImpl("EXAMPLE.COM", 1), 0);
  EXPECT_FALSE(base::ExistsForTest(mail() + "/example.com/john"));
  EXPECT_EQ(List(), std::string("ann\0\0", 5));
  // Has to come before ann is deleted, because one of the checked files lies in her own mailbox.
  ExpectKeepersKept("after deleting john");
  EXPECT_EQ(DeleteUserImpl("example.com", 0), 0);
  EXPECT_FALSE(base::ExistsForTest(mail() + "/example.com/ann"));
  EXPECT_EQ(GetUserCountImpl("example.com"), 0);
  // The last delete leaves the file in place with no records in it, so an empty users.cfg is a
  // valid state.
  EXPECT_EQ(base::ReadFileForTest(config() + "/example.com/users.cfg"), "") << "an empty file stays";
}

TEST_F(DeleteUserTest, NeverRemovesAnythingButTheAccountsOwnMailbox) {
  // Every entry is a folder that the account must not take along when it is deleted. Two of them
  // are ordinary paths inside the right domain and are ruled out only because another account uses
  // that folder or one below it.
  const char* hostile[] = {
      "example.com\\",                 // the domain's mail folder itself
      "example.com",                   // the same without the backslash
      "..\\x",                         // above the mail folder
      "other.org\\bob\\..\\..",        // climbs back to the mail folder
      "other.org\\bob",                // another domain's account
      "other.org\\",                   // another domain
      "example.com\\ann\\..\\shared",  // a dot-dot inside the domain
      "\\etc\\",                       // absolute
      "/tmp/",                         // absolute, native
      "C:\\mail\\example.com\\x",      // a drive
      ".\\example.com",                // a dot component
      "example.com\\\\ann",            // an empty component
      "..",                            // the parent
      "example.com\\shared\\",         // a folder holding another account's folder
      "example.com\\shared\\inner",    // another account's folder itself
  };
  for (const char* folder : hostile) {
    SCOPED_TRACE(folder);
    // Another account uses "shared\inner"; the hostile record comes next.
    UserRecord other = Account("inner", store::kUserAccount, "pw-inner");
    other.SetText(uo::kMailboxFolder, 127, "example.com\\shared\\inner\\");
    // Appended first, so this account gets index 0 and the account to be deleted index 1. Both are
    // written past the checks, since AddUser refuses several of these folders.
    WriteRaw(other);
    UserRecord rec = Account("victim", store::kUserAccount, "pw");
    rec.SetText(uo::kMailboxFolder, 127, folder);
    WriteRaw(rec);
    ASSERT_EQ(GetUserCountImpl("example.com"), 2);
    // A folder that may not be removed does not hold up the delete: the record goes, and only the
    // files stay.
    EXPECT_EQ(DeleteUserImpl("example.com", 1), 0) << "the record goes";
    EXPECT_EQ(List(), std::string("inner\0\0", 7));
    ExpectKeepersKept(folder);
    EXPECT_TRUE(base::ExistsForTest(mail() + "/example.com/shared/inner"));
    ASSERT_EQ(DeleteUserImpl("example.com", 0), 0);
    // Deleting the second account just before removed its mailbox, and rightly so. Folder and file
    // are put back because the next row expects them.
    ASSERT_TRUE(base::ForceDirectories(mail() + "/example.com/shared/inner"));
    base::WriteFileForTest(mail() + "/example.com/shared/inner/2.eml", "keep");
  }
}

TEST_F(DeleteUserTest, WithoutAMailFolderSettingNoMailIsTouched) {
  ASSERT_EQ(Add(Account("ann", store::kUserAccount, "pw")), 0);
  // Account and mailbox exist as usual; only the setting that leads from the stored folder to the
  // disk is gone. The record is still deleted.
  SetText(23, "");
  EXPECT_EQ(DeleteUserImpl("example.com", 0), 0);
  ExpectKeepersKept("no mail folder");
  EXPECT_TRUE(base::ExistsForTest(mail() + "/example.com/ann/1.eml"));
}

TEST_F(DeleteUserTest, OtherKindsKeepEveryFolder) {
  UserRecord list = Account("ann", store::kMailingList);
  // In a list these bytes are not a mailbox folder, even if they happen to read like one, so
  // nothing on the disk may follow from them.
  list.SetText(uo::kMailboxFolder, 127, "example.com\\ann\\");  // bytes of the list's own fields
  WriteRaw(list);
  EXPECT_EQ(DeleteUserImpl("example.com", 0), 0);
  ExpectKeepersKept("a mailing list");
}

// ---------------------------------------------------------------------------
// AuthenticateUser and CheckPasswordPolicy

TEST(AccountExportsNotInitialisedTest, LoginAndPolicyAnswerMinusFive) {
  TestInstallation inst(false);
  ASSERT_EQ(InitLibrary(inst.path()), kResultCannotRead);
  UserRecord rec;
  // 77 is no index that a login here could give, so a write to the variable would show.
  int32_t domain = 77;
  EXPECT_EQ(AuthenticateUserImpl("john", "pw", "", &domain, rec.data(), kLen), kResultNotInitialised);
  EXPECT_EQ(CheckPasswordPolicyImpl("pw", "john", "john"), kResultNotInitialised);
  EXPECT_EQ(domain, 77);
}

class AuthenticateUserTest : public AccountExportsTest {
 protected:
  void SetUp() override {
    AccountExportsTest::SetUp();
    ASSERT_EQ(Add(Account("john;j.doe", store::kUserAccount, "pw-john")), 0);  // mailbox "john"
    ASSERT_EQ(Add(Account("ann", store::kUserAccount, "pw-ann"), "other.org"), 0);
  }
  // The failed-login waits pass on this clock.
  base::ManualClock clock_;
  // Has to be declared after clock_, since it refers to it. It is in force before SetUp and is
  // released before the clock is destroyed.
  base::ScopedClock use_clock_{clock_};
};

TEST_F(AuthenticateUserTest, ResultsRecordAndDomainIndex) {
  // 304 characters. Cut to 255 they are "john" and 251 blanks, and trimming then leaves the
  // mailbox name.
  const std::string long_user = "john" + std::string(300, ' ');
  struct Case {
    const char* user;
    const char* password;
    const char* ip;
    int32_t want;
    int32_t want_domain;
    std::string want_aliases;
    const char* reason = "";
  };
  // Logins name a mailbox without a domain, and ann is found in the second domain, which is why
  // the domain index is returned as well. For a refused login the index has to keep its old value
  // of 77.
  const Case cases[] = {
      {"john", "pw-john", "", kLen, 0, "john;j.doe"},
      {" ANN ", "pw-ann", "192.0.2.1", kLen, 1, "ann", "the login is trimmed and lower-cased"},
      {long_user.c_str(), "pw-john", nullptr, kLen, 0, "john;j.doe", "cut to 255, then trimmed"},
      {"john", "PW-JOHN", "", kResultUnknown, 77, "", "a wrong password"},
      {"j.doe", "pw-john", "", kResultUnknown, 77, "", "an alias is no mailbox name"},
      {"john", "", "", kResultUnknown, 77, "", "an empty password"},
      {nullptr, nullptr, nullptr, kResultUnknown, 77, "", "null texts are empty"},
  };
  for (const Case& c : cases) {
    // Four bytes larger than a record, and the larger size is what the call is told; the extra
    // bytes must keep the pattern even after a successful login.
    std::array<std::byte, store::kUserRecordSize + 4> buf;
    buf.fill(std::byte{0xAB});
    int32_t domain = 77;
    const auto before = clock_.MonotonicNow();
    const int32_t r = AuthenticateUserImpl(c.user, c.password, c.ip, &domain, buf.data(), kLen + 4);
    const auto waited = clock_.MonotonicNow() - before;
    const std::string where = std::string(c.user == nullptr ? "(null)" : c.user) + " (" + c.reason + ")";
    ASSERT_EQ(r, c.want) << where;
    EXPECT_EQ(domain, c.want_domain) << where;
    if (r != kLen) {
      // A refusal waits on the replaced clock, so the three seconds pass there and cost the test
      // no time.
      EXPECT_GE(waited, std::chrono::seconds(3)) << where << ": a refusal waits";
      for (std::byte b : buf) ASSERT_EQ(b, std::byte{0xAB}) << where << ": the buffer is untouched";
      continue;
    }
    UserRecord got;
    std::memcpy(got.data(), buf.data(), store::kUserRecordSize);
    EXPECT_EQ(got.Aliases(), c.want_aliases) << where;
    EXPECT_EQ(got.Password(), c.user == std::string(" ANN ") ? "pw-ann" : "pw-john") << where;
    EXPECT_EQ(buf[store::kUserRecordSize], std::byte{0xAB}) << where << ": nothing past the record";
  }
  UserRecord rec;
  EXPECT_EQ(AuthenticateUserImpl("john", "pw-john", "", nullptr, rec.data(), kLen), kLen) << "no index wanted";
  EXPECT_EQ(rec.Aliases(), "john;j.doe");
}

// Tried with a wrong and with a correct password: the answer is the same, and the clock stands
// still, so a buffer that is too small neither reveals whether a login would succeed nor counts as
// a failed one.
TEST_F(AuthenticateUserTest, ShortBuffersAreRefusedBeforeAnyCheck) {
  std::array<std::byte, store::kUserRecordSize> buf;
  buf.fill(std::byte{0xAB});
  int32_t domain = 77;
  const auto before = clock_.MonotonicNow();
  EXPECT_EQ(AuthenticateUserImpl("john", "wrong", "", &domain, buf.data(), kLen - 1), kResultTooSmall);
  EXPECT_EQ(AuthenticateUserImpl("john", "pw-john", "", &domain, nullptr, kLen), kResultTooSmall);
  EXPECT_EQ(clock_.MonotonicNow(), before) << "no login was checked";
  EXPECT_EQ(domain, 77);
  for (std::byte b : buf) ASSERT_EQ(b, std::byte{0xAB});
}

TEST_F(AccountExportsTest, CheckPasswordPolicyFollowsTheRules) {
  struct Case {
    const char* password;
    const char* alias;
    const char* alias_list;
    int32_t want_off, want_on;
    const char* reason = "";
  };
  // With the rules on: at least 8 characters, 2 digits and 1 other sign,
  // and not the address's local part or an alias.
  const Case cases[] = {
      {"abcde12!", "ann@example.com", "ann;a.b", 1, 1},
      {"abcdef12", "ann@example.com", "ann;a.b", 1, 0, "no sign"},
      {"abcdef!1", "ann@example.com", "ann;a.b", 1, 0, "one digit"},
      {"ab12!", "ann@example.com", "ann;a.b", 1, 0, "too short"},
      {"", "ann@example.com", "ann;a.b", 1, 0, "empty"},
      {nullptr, nullptr, nullptr, 1, 0, "null texts are empty"},
      {"Ann12!xyz", "ann12!xyz@example.com", "ann", 1, 0, "the local part, any case"},
      {"A.B12!xyz", "ann@example.com", "ann;a.b12!xyz", 1, 0, "an alias, any case"},
  };
  for (bool on : {false, true}) {
    // Setting 155 is the switch. The values after it are the minimum length, the digits, the other
    // signs and the comparison with aliases; they are set in both rounds, so the first one shows
    // that they do nothing while the switch is off.
    SetByte(155, on ? 1 : 0);
    SetByte(156, 8);
    SetByte(157, 2);
    SetByte(247, 1);
    SetByte(183, 1);
    for (const Case& c : cases) {
      const int32_t want = on ? c.want_on : c.want_off;
      EXPECT_EQ(CheckPasswordPolicyImpl(c.password, c.alias, c.alias_list), want)
          << (c.password == nullptr ? "(null)" : c.password) << " rules " << on << " (" << c.reason << ")";
    }
  }
}

// Adds, deletes and adds again of random aliases, in random letter case,
// against a set of the taken ones: an add answers 0 exactly when the alias
// is free, a look-up finds exactly the taken ones. Vocabularies from one
// alias to a few thousand, so the index's table grows, deletes move records
// down and the index's waste is cleared on the way.
TEST_F(AccountExportsTest, AddsAndDeletesAgreeWithASetOfTakenAliases) {
  const uint32_t base_seed = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // The seed comes from the clock and differs in each run. It is printed, and repeated in each
  // failure, so that a failing sequence can be run again.
  std::printf("AddsAndDeletesAgreeWithASetOfTakenAliases seed %u\n", base_seed);
  struct Size {
    int vocabulary;
    int steps;
    uint32_t deletes_per_mille;  // every delete rewrites and flushes the file: few on the large ones
    int rounds;
  };
  const Size sizes[] = {{1, 40, 300, 3}, {3, 120, 300, 3}, {40, 600, 250, 3}, {700, 2500, 40, 2}, {4000, 6000, 15, 2}};
  uint32_t seed = base_seed;
  for (const Size& shape : sizes) {
    for (int round = 0; round < shape.rounds; ++round, ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", vocabulary " + std::to_string(shape.vocabulary));
      // Every round has a domain of its own.
      const std::string domain = "round" + std::to_string(seed) + ".example";
      std::array<std::byte, 913> domain_record{};
      ASSERT_EQ(AddDomainImpl(domain.c_str(), domain_record.data(), 913), kResultOk);
      const char* const d = domain.c_str();
      std::mt19937 rng(seed);
      std::set<std::string> taken;
      // Each character is raised with a chance of one in four, which changes letters only. The set
      // holds the lower-case form, so the library has to treat both spellings as one alias.
      auto pick = [&] {
        std::string a = "a" + std::to_string(rng() % static_cast<uint32_t>(shape.vocabulary));
        for (char& c : a) {
          if (rng() % 4 == 0) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return a;
      };
      for (int step = 0; step < shape.steps; ++step) {
        const std::string alias = pick();
        const std::string key = base::LowerAscii(alias);
        const bool is_taken = taken.count(key) != 0;
        const uint32_t roll = rng() % 1000;
        // One number decides the step. With 300 deletes per mille, 0 to 299 delete, 300 to 449
        // only look up and 450 to 999 add.
        if (roll >= shape.deletes_per_mille + 150) {
          // The password differs per round: equal mailbox names in two domains
          // with one password would clash at login.
          const int32_t got = Add(Account(alias, store::kUserAccount, "pw" + std::to_string(seed)), d);
          ASSERT_EQ(got, is_taken ? kResultUnknown : kResultOk)
              << "step " << step << ": add " << alias << " (taken " << is_taken << ")";
          // Right for both outcomes: the alias is taken after a successful add and was in the set
          // already after a refused one.
          taken.insert(key);
        } else {
          const int32_t at = GetUserIndexImpl(d, alias.c_str());
          // Checked before the delete as well, so each delete also tests a look-up; an alias that
          // is not taken turns the step into a look-up only.
          ASSERT_EQ(at >= 0, is_taken) << "step " << step << ": look-up " << alias << " answered " << at;
          if (at >= 0 && roll < shape.deletes_per_mille) {
            ASSERT_EQ(DeleteUserImpl(d, at), kResultOk) << "step " << step;
            taken.erase(key);
          }
        }
      }
      ASSERT_EQ(GetUserCountImpl(d), static_cast<int32_t>(taken.size()));
      // Goes over the whole vocabulary and not just the taken names, so an index entry left over
      // from a deleted account is found too.
      for (int i = 0; i < shape.vocabulary; ++i) {
        const std::string alias = "a" + std::to_string(i);
        ASSERT_EQ(GetUserIndexImpl(d, alias.c_str()) >= 0, taken.count(alias) != 0) << alias;
      }
    }
  }
}

// Many adds into one domain in one process, then every 1 000th alias once
// more: each is taken and must be refused, whatever the index went through
// on the way (growth of its table, appends noted in place, the file's time
// moving in coarse steps).
TEST_F(AccountExportsTest, AfterAHundredThousandAddsEveryTakenAliasIsRefused) {
  UseAnInstallationInMemory();  // a test of the index, not of the disk
  constexpr int kAdds = 100000;
  auto alias = [](int i) {
    char buf[16];
    // Six digits cover all the numbers, and the ten characters with their zero fit the buffer.
    std::snprintf(buf, sizeof buf, "user%06d", i);
    return std::string(buf);
  };
  for (int i = 0; i < kAdds; ++i) {
    ASSERT_EQ(Add(Account(alias(i), store::kUserAccount, "pw" + std::to_string(i))), kResultOk) << alias(i);
  }
  for (int i = 0; i < kAdds; i += 1000) {
    // The password differs from the stored one, so the login check would let the account pass;
    // only the alias can refuse it.
    EXPECT_EQ(Add(Account(alias(i), store::kUserAccount, "other")), kResultUnknown) << alias(i) << " added twice";
  }
  // The hundred refused adds must not have appended anything.
  EXPECT_EQ(GetUserCountImpl("example.com"), kAdds);
}

}  // namespace
}  // namespace api
