// An account's mailbox folder is never another account's, on the roads of
// the flat exports that make an account or give it another folder
// (AddUser, SaveUser), in the file store and in storage mode 2 on SQLite
// and PostgreSQL: a name that differs from an account's in place only by
// what cleaning it into a folder name takes away ("jo/hn" beside john)
// is refused, as is a folder set by hand that another account has; beside
// each, a control made as usual. The answers of the clash check itself
// (which account's folder, inside or around) agree in every store, also
// with a db.so of an earlier version, which lacks the indexed answer.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "api/account_exports.h"
#include "api/domain_exports.h"
#include "api/library.h"
#include "api/settings_exports.h"
#include "api/test_installation.h"
#include "base/files/paths.h"
#include "base/test_support.h"
#include "store/accounts/account_folders.h"
#include "store/accounts/account_record.h"
#include "store/config/db_library.h"
#include "store/domains/domains.h"
#include "tests/account_db_peer.h"

namespace api {
namespace {

using account_db_peer::Store;
using store::UserRecord;
namespace uo = store::user_offset;
// The record length handed to each add, load and save here. A successful LoadUserImpl returns this
// same number, so comparing against it is how the tests tell a full load from an error.
constexpr int32_t kLen = kAccountRecordLength;

// Builds an ordinary user account. An empty folder leaves the choice to AddUser, which makes it
// from the domain and the first alias: "john" in example.com gets "example.com\john\". A folder
// given here counts as set by hand.
UserRecord Account(const std::string& alias, const std::string& folder = "") {
  UserRecord rec;
  rec.SetByte(uo::kAccountType, store::kUserAccount);
  rec.SetText(uo::kAliases, store::kAliasesCapacity, alias);
  rec.SetText(uo::kMailboxFolder, store::kMailboxFolderCapacity, folder);
  static int made = 0;  // a password of its own: no two accounts share a login
  rec.SetPassword("pw-" + std::to_string(++made));
  return rec;
}

// Runs each test once per store. Every test starts with two domains and with john as account 0 of
// example.com, the account whose folder the others try to take.
class AccountFoldersRoadTest : public ::testing::TestWithParam<Store> {
 protected:
  // The store is switched before the first domain and account are made, so that all of them live
  // in the store under test. The switch needs the installation path and an initialised library,
  // hence InitLibrary comes first.
  void SetUp() override {
    ASSERT_EQ(InitLibrary(inst_.path()), 0);
    SetText(23, "mail\\");
    if (GetParam() != Store::kFile) {
      std::string connection = "accounts.db";
      if (GetParam() == Store::kPostgres) ACCOUNT_DB_NEW_PG(pg_, connection);
      ASSERT_TRUE(account_db_peer::UseDatabaseStore(inst_.path(), connection));
    }
    // One zeroed domain record serves both domains, since the name is passed beside it.
    std::array<std::byte, 913> domain{};
    ASSERT_EQ(AddDomainImpl("example.com", domain.data(), 913), 0);
    ASSERT_EQ(AddDomainImpl("other.org", domain.data(), 913), 0);
    ASSERT_EQ(Add(Account("john")), 0);
    // The refusals in the tests rest on this exact folder. If the rule that makes a folder from an
    // alias changed, this would fail first and explain the rest.
    ASSERT_EQ(Folder("example.com", 0), "example.com\\john\\");
  }
  // The database library is unloaded after DoneLibrary, so that it is still there while the
  // library shuts down.
  void TearDown() override {
    DoneLibrary();
    store::UnloadDBLibrary();
  }
  void SetText(int32_t id, const std::string& text) {
    ASSERT_EQ(SetConfigSettingImpl(id, text.data(), static_cast<int32_t>(text.size())), 0) << id;
  }
  // Takes the record by value, so whatever the export writes into the bytes stays in the copy and
  // the caller's record remains as built.
  static int32_t Add(UserRecord rec, const char* domain = "example.com") {
    return AddUserImpl(domain, rec.data(), kLen);
  }
  static std::string Folder(const char* domain, int32_t index) {
    UserRecord rec;
    if (LoadUserImpl(domain, index, rec.data(), kLen) != kLen) return "<none>";
    return rec.MailboxFolder();
  }

  // Both members outlive TearDown, so the installation and the PostgreSQL database still exist
  // while the library closes.
  TestInstallation inst_;
  std::unique_ptr<account_db_peer::PgDatabase> pg_;
};

TEST_P(AccountFoldersRoadTest, AddUserRefusesAFolderInUse) {
  const struct Case {
    const char* what;
    UserRecord rec;
    const char* domain;
    int32_t want;
  } cases[] = {
      {"jo/hn: its folder is john's", Account("jo/hn"), "example.com", -1},
      {"JO/HN, case aside", Account("JO/HN"), "example.com", -1},
      {"jo*hn?", Account("jo*hn?"), "example.com", -1},
      {"|john| with a second alias", Account("|john|;johann"), "example.com", -1},
      {"a folder set by hand that john has", Account("sam", "example.com\\john\\"), "example.com", -1},
      {"the same in the other form", Account("sam", "Example.com/John"), "example.com", -1},
      {"from another domain", Account("sam", "example.com\\john\\"), "other.org", -1},
      {"control: mary", Account("mary"), "example.com", 0},
      {"control: johnny", Account("johnny"), "example.com", 0},
      {"control: john in another domain", Account("john"), "other.org", 0},
      {"control: a folder set by hand of its own", Account("sam", "example.com\\sam\\"), "example.com", 0},
      {"control: pe/te, no pete yet", Account("pe/te"), "example.com", 0},
      {"pete: its folder is pe/te's", Account("pete"), "example.com", -1},
      {"a folder set by hand inside john's", Account("ivy", "example.com\\john\\inbox\\"), "example.com", -1},
      {"the same from another domain", Account("joy", "Example.com/John/inbox"), "other.org", -1},
      {"a folder set by hand that holds john's", Account("kim", "example.com\\"), "example.com", -1},
      {"john\\inbox as a name", Account("john\\inbox"), "example.com", -1},
      {"control: beside john's", Account("tom", "example.com\\johnbox\\"), "example.com", 0},
  };
  for (const Case& c : cases) {
    // Counted in the row's own domain, as some rows add to other.org. A refusal must leave the
    // count alone and a success must raise it by one, so a record stored despite an error answer
    // is noticed.
    const int32_t count = GetUserCountImpl(c.domain);
    EXPECT_EQ(Add(c.rec, c.domain), c.want) << c.what;
    EXPECT_EQ(GetUserCountImpl(c.domain), count + (c.want == 0 ? 1 : 0)) << c.what;
  }
  EXPECT_EQ(Folder("example.com", 0), "example.com\\john\\") << "john is as he was";
  // One account from SetUp and five successful rows make six. The john added to other.org counts
  // there and not here.
  EXPECT_EQ(GetUserCountImpl("example.com"), 6) << "john, mary, johnny, sam, pe/te, tom";
}

// Mary is account 1, after john. Each refused save starts from a fresh copy of her loaded record,
// so one attempt cannot influence the next. The controls at the end form a chain, each starting
// from the record saved before it.
TEST_P(AccountFoldersRoadTest, ARenameThatTakesAFolderInUseIsRefused) {
  ASSERT_EQ(Add(Account("mary")), 0);
  UserRecord mary;
  ASSERT_EQ(LoadUserImpl("example.com", 1, mary.data(), kLen), kLen);
  ASSERT_EQ(mary.MailboxFolder(), "example.com\\mary\\");

  // Renamed with its folder left to the new name.
  UserRecord clash = mary;
  // Both fields matter: the new alias cleans to "john", and the empty folder asks for one made
  // from that alias. With her old folder left in place the rename would not clash, as the first
  // control shows.
  clash.SetText(uo::kAliases, store::kAliasesCapacity, "jo/hn");
  clash.SetText(uo::kMailboxFolder, store::kMailboxFolderCapacity, "");
  EXPECT_EQ(SaveUserImpl("example.com", 1, clash.data(), kLen, nullptr), -1);
  // Given john's folder by hand, one inside it, one that holds it.
  for (const char* folder : {"example.com\\JOHN", "example.com\\john\\inbox\\", "example.com"}) {
    UserRecord moved = mary;
    moved.SetText(uo::kMailboxFolder, store::kMailboxFolderCapacity, folder);
    EXPECT_EQ(SaveUserImpl("example.com", 1, moved.data(), kLen, nullptr), -1) << folder;
  }
  // A refused save must not have written part of the record.
  EXPECT_EQ(Folder("example.com", 1), "example.com\\mary\\") << "mary is as she was";

  // Controls: renamed keeping its folder; renamed to a name of its own with
  // its folder left to it; saved with its own folder in another form.
  UserRecord kept = mary;
  // The folder field is still filled, so it is kept although the alias no longer matches it: maria
  // goes on using example.com\mary\.
  kept.SetText(uo::kAliases, store::kAliasesCapacity, "maria");
  EXPECT_EQ(SaveUserImpl("example.com", 1, kept.data(), kLen, nullptr), 0);
  EXPECT_EQ(Folder("example.com", 1), "example.com\\mary\\");
  UserRecord fresh = kept;
  // Clearing the folder is what moves the account: it is made anew from "maria".
  fresh.SetText(uo::kMailboxFolder, store::kMailboxFolderCapacity, "");
  EXPECT_EQ(SaveUserImpl("example.com", 1, fresh.data(), kLen, nullptr), 0);
  EXPECT_EQ(Folder("example.com", 1), "example.com\\maria\\");
  UserRecord same = fresh;
  // Slashes and a missing end separator still name the folder the account already has. The check
  // has to leave the account's own folder out, or saving an unchanged account would be refused.
  same.SetText(uo::kMailboxFolder, store::kMailboxFolderCapacity, "example.com/maria");
  EXPECT_EQ(SaveUserImpl("example.com", 1, same.data(), kLen, nullptr), 0) << "its own folder is no clash";
  EXPECT_EQ(Folder("example.com", 0), "example.com\\john\\");
}

// A store, and for the database stores whether db.so answers the clash
// check itself or lacks that answer (the store then walks the domain).
struct ClashStore {
  Store store;
  // Chooses which db.so SetUp loads. The file store loads none, so it appears only with false.
  bool earlier_library;
};

// Unlike the fixture above it adds no accounts, because the test needs its own mix of aliases,
// kinds and folder depths.
class FolderClashAnswersTest : public ::testing::TestWithParam<ClashStore> {
 protected:
  void SetUp() override {
    ASSERT_EQ(InitLibrary(inst_.path()), 0);
    const std::string mail = "mail\\";
    ASSERT_EQ(SetConfigSettingImpl(23, mail.data(), static_cast<int32_t>(mail.size())), 0);
    if (GetParam().store != Store::kFile) {
      std::string connection = "accounts.db";
      if (GetParam().store == Store::kPostgres) ACCOUNT_DB_NEW_PG(pg_, connection);
      ASSERT_TRUE(account_db_peer::UseDatabaseStore(
          inst_.path(), connection,
          GetParam().earlier_library ? MAILSUITE_DB_SO_WITHOUT_FOLDER_CLASH : MAILSUITE_DB_SO));
    }
    std::array<std::byte, 913> domain{};
    ASSERT_EQ(AddDomainImpl("example.com", domain.data(), 913), 0);
    ASSERT_EQ(AddDomainImpl("other.org", domain.data(), 913), 0);
  }
  // The instances load different builds of db.so, so the one in use is unloaded before the next
  // SetUp names its own.
  void TearDown() override {
    DoneLibrary();
    store::UnloadDBLibrary();
  }

  TestInstallation inst_;
  std::unique_ptr<account_db_peer::PgDatabase> pg_;
};

// The stores are not compared with each other directly. Each instance runs the same table, and
// agreement follows from all of them meeting the same expected answers.
TEST_P(FolderClashAnswersTest, EveryStoreGivesTheSameAnswers) {
  UserRecord list;
  list.SetByte(uo::kAccountType, store::kMailingList);
  list.SetText(uo::kAliases, store::kAliasesCapacity, "news");
  // Only the folder bytes of a list are filled here. The listbox row expects no clash, so a store
  // that looks at the bytes without looking at the account type fails.
  list.SetText(uo::kMailboxFolder, store::kMailboxFolderCapacity, "example.com\\listbox\\");
  ASSERT_EQ(AddUserImpl("example.com", Account("john;j.doe").data(), kLen), 0);
  ASSERT_EQ(AddUserImpl("example.com", list.data(), kLen), 0);
  ASSERT_EQ(AddUserImpl("example.com", Account("mary;m.smith").data(), kLen), 0);
  // Two levels below the domain, so that example.com\x is a folder which holds an account's folder
  // without being one itself.
  ASSERT_EQ(AddUserImpl("example.com", Account("deep", "example.com\\x\\y\\").data(), kLen), 0);
  ASSERT_EQ(AddUserImpl("other.org", Account("ann").data(), kLen), 0);
  if (GetParam().store != Store::kFile) {
    bool indexed = false;
    // Both builds must give the same answers, so loading the wrong one would go unnoticed in the
    // table. This check proves which way of answering is being tested.
    ASSERT_TRUE(store::WithDBLibrary([&](const store::DbEntryPoints& db) { indexed = db.get_folder_clash != nullptr; }));
    ASSERT_EQ(indexed, !GetParam().earlier_library) << "the library under test";
  }

  using store::FolderClash;
  // The answer describes the asked folder: kInside means it lies within an account's folder,
  // kHolds that it contains one. "own" is a folder to leave out of the comparison, in whatever
  // case or form. Paths compare by whole parts, so neither "joh" nor "johnbox" touches "john".
  const struct Case {
    const char* what;
    const char* domain;
    const char* folder;
    const char* own;
    FolderClash want;
  } cases[] = {
      {"john's folder", "example.com", "example.com\\john\\", "", FolderClash::kSame},
      {"john's in another case and form", "example.com", "EXAMPLE.COM/John", "", FolderClash::kSame},
      {"mary's, as her name gives it", "example.com", "example.com\\mary", "", FolderClash::kSame},
      {"what john's second alias would give", "example.com", "example.com\\j.doe\\", "", FolderClash::kNone},
      {"what mary's second alias would give", "example.com", "example.com\\M.Smith", "", FolderClash::kNone},
      {"a list's bytes there are no folder", "example.com", "example.com\\listbox\\", "", FolderClash::kNone},
      {"inside john's", "example.com", "example.com\\john\\inbox", "", FolderClash::kInside},
      {"two levels inside deep's", "example.com", "example.com\\X\\Y\\z\\w", "", FolderClash::kInside},
      {"holds deep's", "example.com", "example.com/x", "", FolderClash::kHolds},
      {"holds every one", "example.com", "example.com", "", FolderClash::kHolds},
      {"beside john's", "example.com", "example.com\\johnbox", "", FolderClash::kNone},
      {"the start of john's name", "example.com", "example.com\\joh", "", FolderClash::kNone},
      {"beside deep's", "example.com", "example.com\\x\\yz", "", FolderClash::kNone},
      {"john's own", "example.com", "example.com\\john", "Example.com/John/", FolderClash::kNone},
      {"its own hides no other", "example.com", "example.com\\mary", "example.com\\john", FolderClash::kSame},
      {"ann's from the other domain", "example.com", "other.org\\ann\\", "", FolderClash::kSame},
      {"john's from the other domain", "other.org", "example.com/john/inbox", "", FolderClash::kInside},
      {"nobody's in the other domain", "other.org", "other.org\\bob", "", FolderClash::kNone},
      {"a domain without accounts", "none.net", "none.net\\john", "", FolderClash::kNone},
      {"no folder", "example.com", "", "", FolderClash::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store::MailboxFolderClash(c.domain, c.folder, c.own), c.want) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, FolderClashAnswersTest,
                         ::testing::Values(ClashStore{Store::kFile, false}, ClashStore{Store::kSqlite, false},
                                           ClashStore{Store::kPostgres, false}, ClashStore{Store::kSqlite, true},
                                           ClashStore{Store::kPostgres, true}),
                         [](const ::testing::TestParamInfo<ClashStore>& p) {
                           // Test names must be unique within a suite. SQLite and PostgreSQL each
                           // appear twice, so the store name alone would collide.
                           return std::string(account_db_peer::StoreName(p.param.store)) +
                                  (p.param.earlier_library ? "_earlier_library" : "");
                         });

INSTANTIATE_TEST_SUITE_P(Stores, AccountFoldersRoadTest,
                         ::testing::Values(Store::kFile, Store::kSqlite, Store::kPostgres),
                         [](const ::testing::TestParamInfo<Store>& p) { return account_db_peer::StoreName(p.param); });

}  // namespace
}  // namespace api
