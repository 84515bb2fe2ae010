#include "api/user_query.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "api/account_exports.h"
#include "api/domain_exports.h"
#include "api/library.h"
#include "api/property_names.h"
#include "api/settings_exports.h"
#include "api/test_installation.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_record.h"
#include "store/config/config_text.h"
#include "store/config/db_library.h"
#include "store/domains/domains.h"

namespace api {
namespace {

constexpr int32_t kLen = kAccountRecordLength;

TEST(LikeMatchTest, SqlWildcards) {
  const struct {
    const char* value;
    const char* pattern;
    bool want;
  } cases[] = {
      {"john", "j%", true},
      {"john", "%n", true},
      {"john", "%oh%", true},
      {"john", "j_hn", true},
      {"jhn", "j_hn", false},  // '_' is exactly one character
      {"john", "j__", false},
      {"", "%", true},
      {"", "", true},
      {"a", "", false},
      {"", "_", false},
      {"abcabd", "%abd", true},  // backtracks past a first partial match
      {"mississippi", "%iss%ppi", true},
      {"a*b", "a*b", true},   // '*' and '?' are themselves, not wildcards
      {"axb", "a*b", false},
      {"axb", "a?b", false},
      {"\xC3\xA4x", "_x", true},  // '_' takes a whole UTF-8 character
      {"\xC3\xA4x", "__x", false},
      {"o'brien", "%o'b%", true},
      {"John", "j%", false},  // case counts: the query language lowers both sides
  };
  for (const auto& c : cases) EXPECT_EQ(LikeMatch(c.value, c.pattern), c.want) << c.value << " LIKE " << c.pattern;
}

class UserQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPropertyTable();
    ASSERT_TRUE(base::ForceDirectories(inst_.path() + "/api/delphi"));
    base::WriteFileForTest(inst_.path() + "/api/delphi/apiconst.pas", base::ReadFileForTest(MAILSUITE_APICONST_FILE));
    ASSERT_EQ(InitLibrary(inst_.path()), 0);
    const std::string mail = "mail\\";
    ASSERT_EQ(SetConfigSettingImpl(23, mail.data(), static_cast<int32_t>(mail.size())), 0);
    std::array<std::byte, 913> domain{};
    ASSERT_EQ(AddDomainImpl("example.com", domain.data(), 913), 0);
    ASSERT_EQ(AddDomainImpl("empty.org", domain.data(), 913), 0);
  }
  void TearDown() override {
    (void)FreeAllEnumerations();
    ResetPropertyTable();
  }

  static void Set(std::array<std::byte, 2848>& rec, int32_t id, const std::string& v) {
    ASSERT_EQ(SetUserSettingImpl(rec.data(), kLen, id, v.data(), static_cast<int32_t>(v.size())), 0) << id;
  }
  // Adds an account of example.com.
  static void Add(const std::string& aliases, const std::string& name, bool forward_only = false, int32_t type = 0) {
    std::array<std::byte, 2848> rec{};
    if (type != 0) {
      ASSERT_EQ(SetUserSettingImpl(rec.data(), kLen, 0, &type, 4), 0);
    }
    Set(rec, 3, aliases);
    Set(rec, 2, name);
    if (type == 0) {
      Set(rec, 33, "pw-" + aliases);
    }
    const uint8_t one = forward_only ? 1 : 0;
    ASSERT_EQ(SetUserSettingImpl(rec.data(), kLen, 44, &one, 1), 0);
    ASSERT_EQ(AddUserImpl("example.com", rec.data(), kLen), 0) << aliases;
  }
  void AddFixture() {
    Add("john;j.doe", "John Doe");
    Add("mary", "Mary Smith", true);
    Add("marty", "Marty O'Brien");
    Add("anne", "Anne u_x Smith", true);
    Add("bob", "Bob");
    Add("team", "The Team", false, 6);  // a list server
  }

  // The first alias of every account the walk delivers, each followed by
  // ","; "(none)" when the walk does not open.
  static std::string Walk(const char* query, const char* domain = "example.com") {
    void* h = nullptr;
    if (!InitUsersQueryImpl(&h, domain, query)) return "(none)";
    std::string out;
    store::UserRecord rec;
    while (NextUserImpl(h, rec.data(), kLen)) out += store::FirstItem(rec.Aliases()) + ",";
    DoneUsersImpl(h);
    return out;
  }

  TestInstallation inst_;
};

TEST_F(UserQueryTest, QueriesSelectTheMatchingAccounts) {
  AddFixture();
  const struct {
    const char* query;
    const char* want;
  } cases[] = {
      {nullptr, "john,mary,marty,anne,bob,team,"},
      {"", "john,mary,marty,anne,bob,team,"},
      {"u_aliases = 'john;j.doe'", "john,"},
      {"U_Aliases='JOHN;J.DOE'", "john,"},  // a name ends where a name character ends; case is ignored
      {"u_fullname like 'm%'", "mary,marty,"},
      {"u_fullname like 'mar_ %'", "mary,"},
      {"u_aliases like 'ma_y'", "mary,"},
      {"u_aliases LIKE'%o%'", "john,bob,"},
      {"u_forwardonly = '1'", "mary,anne,"},  // a Boolean reads as "1" or "0"
      {"u_forwardonly = 1", "mary,anne,"},
      {"(u_forwardonly = '1') and (u_fullname like '%smith')", "mary,anne,"},
      {"(u_forwardonly = '0') or (u_aliases = 'bob')", "john,marty,bob,team,"},
      {"not (u_forwardonly = '1')", "john,marty,bob,team,"},
      {"(u_fullname like '%smith') and not (u_aliases like 'a%')", "mary,"},
      {"u_fullname = 'marty o''brien'", "marty,"},  // quotes in the value and in the query
      {"u_fullname like '%o''b%'", "marty,"},       // the pattern matches the value itself
      {"u_fullname = 'anne u_x smith'", "anne,"},   // "u_" inside a quoted text is no name
      {"u_accounttype = 1", "team,"},                // a list server is stored as a list
      {"length(u_aliases) = 3", "bob,"},
      {"u_aliases > 'm'", "mary,marty,team,"},
      // Comparisons joined without parentheses: each comparison is a whole
      // operand of AND, OR and XOR, as in SQL.
      {"u_aliases = 'bob' and u_forwardonly = '0'", "bob,"},
      {"u_aliases='bob' and u_accounttype = 0", "bob,"},
      {"u_aliases='bob'and u_accounttype=0", "bob,"},  // no blanks at all
      {"u_forwardonly = 1 or u_aliases = 'bob'", "mary,anne,bob,"},
      {"u_accounttype = 0 xor u_forwardonly = 1", "john,marty,bob,"},
      {"not u_forwardonly = 1 and u_accounttype = 0", "john,marty,bob,"},  // NOT takes the comparison
      {"not not u_aliases = 'bob'", "bob,"},
      {"u_fullname like '%smith' and u_aliases <> 'anne'", "mary,"},
      {"(u_aliases = 'bob' or u_aliases = 'mary') and u_forwardonly = 1", "mary,"},
      {"u_accounttype = 0 and (u_aliases = 'bob' or u_aliases = 'mary')", "mary,bob,"},
      {"length(u_aliases) = 3 and copy(u_aliases, 1, 1) = 'b'", "bob,"},
      {"u_fullname = 'marty o''brien' and u_forwardonly = 0", "marty,"},  // a quoted "and" is text
      {"u_fullname = 'bob and x' or u_aliases = 'team'", "team,"},
      {"u_aliases = 'bob' and", ""},                         // still a syntax error
      {"u_aliases = 'bob' and (u_forwardonly = 0", ""},      // a bracket left open
      {"u_aliases = 'bob') and (u_forwardonly = 0", ""},     // a bracket closed too often
      {"u_nosuchthing = 'x'", ""},     // unknown name
      {"u_aliases = ", ""},            // syntax error
      {"u_aliases", ""},               // a name that runs to the end
      {"   ", ""},                     // no expression at all
      {"u__0 = ''", ""},               // looks like the compiled form, is no property
      {"xu_aliases = 'bob'", ""},      // not a name of its own
      {"u_aliases(1) = 'bob'", ""},
      {"u_aliases like 'j%", ""},      // pattern not closed
      {"u_aliases like", ""},
      {"u_aliases = 'bob' ; drop", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Walk(c.query), c.want) << (c.query ? c.query : "(null)");
}

// A value is never read as query text: quotes, "u_" and operators inside a
// stored value change nothing but that value's comparison.
TEST_F(UserQueryTest, StoredValuesAreOnlyValues) {
  Add("evil", "x' or '1'='1");
  Add("sly", "u_aliases");
  Add("plain", "plain");
  EXPECT_EQ(Walk("u_fullname = 'plain'"), "plain,");
  EXPECT_EQ(Walk("u_fullname = 'x'' or ''1''=''1'"), "evil,");
  EXPECT_EQ(Walk("u_fullname = 'u_aliases'"), "sly,");
  EXPECT_EQ(Walk("u_fullname like 'u\\_%'"), "") << "no escape character: '\\' is itself";
  EXPECT_EQ(Walk("u_fullname like 'u_%'"), "sly,");
}

TEST_F(UserQueryTest, HandleLifecycle) {
  AddFixture();
  void* h = reinterpret_cast<void*>(0x1);
  EXPECT_FALSE(InitUsersQueryImpl(&h, "empty.org", nullptr)) << "a domain without users.cfg";
  EXPECT_EQ(h, nullptr);
  h = reinterpret_cast<void*>(0x1);
  EXPECT_FALSE(InitUsersQueryImpl(&h, "nosuch.net", "u_aliases = 'x'"));
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(InitUsersQueryImpl(&h, nullptr, nullptr));
  EXPECT_FALSE(InitUsersQueryImpl(nullptr, "example.com", nullptr));
  EXPECT_EQ(OpenEnumerationCount(), 0u);

  ASSERT_TRUE(InitUsersQueryImpl(&h, "EXAMPLE.com", "u_aliases like 'ma%'"));
  EXPECT_EQ(OpenEnumerationCount(), 1u);
  // A buffer longer than a record gets 2848 bytes, nothing after them.
  std::vector<uint8_t> buf(4000, 0xEE);
  ASSERT_TRUE(NextUserImpl(h, buf.data(), 4000));
  EXPECT_EQ(buf[2848], 0xEE);
  store::UserRecord rec;
  std::memcpy(rec.data(), buf.data(), 2848);
  EXPECT_EQ(rec.Aliases(), "mary");
  int32_t index = -9;
  std::string domain;
  ASSERT_TRUE(EnumerationPosition(h, index, domain));
  EXPECT_EQ(index, 1) << "the record's place in the file";
  EXPECT_EQ(domain, "EXAMPLE.com");
  // A short buffer still consumes the record.
  EXPECT_FALSE(NextUserImpl(h, buf.data(), 2847));
  EXPECT_FALSE(NextUserImpl(h, buf.data(), 4000)) << "marty was consumed, nothing follows";
  DoneUsersImpl(h);
  EXPECT_EQ(OpenEnumerationCount(), 0u);
  EXPECT_FALSE(NextUserImpl(h, buf.data(), 4000)) << "a freed handle is not used";
  EXPECT_FALSE(EnumerationPosition(h, index, domain));
  DoneUsersImpl(h);  // twice: nothing
  DoneUsersImpl(nullptr);
  int local = 0;
  EXPECT_FALSE(NextUserImpl(&local, buf.data(), 4000)) << "a pointer that was never a handle";
  DoneUsersImpl(&local);

  // The list server reads as type 6.
  ASSERT_TRUE(InitUsersQueryImpl(&h, "example.com", "u_aliases = 'team'"));
  ASSERT_TRUE(NextUserImpl(h, rec.data(), kLen));
  EXPECT_EQ(rec.GetByte(0), 6);
  DoneUsersImpl(h);
}

TEST_F(UserQueryTest, WalksOpenBeforeDoneGoOnAfterIt) {
  AddFixture();
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_TRUE(InitUsersQueryImpl(&a, "example.com", nullptr));
  ASSERT_TRUE(InitUsersQueryImpl(&b, "example.com", "u_forwardonly = 1"));
  store::UserRecord rec;
  ASSERT_TRUE(NextUserImpl(b, rec.data(), kLen));
  EXPECT_EQ(rec.PrimaryAlias(), "mary");
  EXPECT_EQ(OpenEnumerationCount(), 2u);
  DoneLibrary();
  ASSERT_EQ(InitLibrary(inst_.path()), 0);
  EXPECT_EQ(OpenEnumerationCount(), 2u) << "Done leaves the host's walks open";
  std::string rest;
  while (NextUserImpl(a, rec.data(), kLen)) rest += rec.PrimaryAlias() + ",";
  EXPECT_EQ(rest, "john,mary,marty,anne,bob,team,");
  ASSERT_TRUE(NextUserImpl(b, rec.data(), kLen)) << "the query walk goes on after its first record";
  EXPECT_EQ(rec.PrimaryAlias(), "anne");
  DoneUsersImpl(a);
  DoneUsersImpl(b);
  EXPECT_EQ(OpenEnumerationCount(), 0u);
}

TEST_F(UserQueryTest, NothingBeforeInit) {
  ResetLibraryForTest();
  void* h = reinterpret_cast<void*>(0x1);
  EXPECT_FALSE(InitUsersQueryImpl(&h, "example.com", nullptr));
  EXPECT_EQ(h, reinterpret_cast<void*>(0x1)) << "Handle is not written";
  EXPECT_FALSE(NextUserImpl(h, nullptr, 0));
  DoneUsersImpl(h);
}

// Records appended during a walk are delivered too; the index of each is
// its place in the file, also past records the query passed over.
TEST_F(UserQueryTest, IndexesCountEveryRecord) {
  AddFixture();
  void* h = nullptr;
  ASSERT_TRUE(InitUsersQueryImpl(&h, "example.com", "u_aliases like 'b%'"));
  store::UserRecord rec;
  ASSERT_TRUE(NextUserImpl(h, rec.data(), kLen));
  int32_t index = -1;
  std::string domain;
  ASSERT_TRUE(EnumerationPosition(h, index, domain));
  EXPECT_EQ(index, 4);
  Add("bert", "Bert");
  ASSERT_TRUE(NextUserImpl(h, rec.data(), kLen));
  EXPECT_EQ(rec.Aliases(), "bert");
  ASSERT_TRUE(EnumerationPosition(h, index, domain));
  EXPECT_EQ(index, 6);
  DoneUsersImpl(h);
}

#ifdef ACCOUNT_DB_FAKE_PATH
// In database mode the library walks the accounts and this library filters
// them: the query text never reaches the account-database library (whose
// log records what each entry point received).
TEST_F(UserQueryTest, TheDatabaseLibraryNeverReceivesTheQuery) {
  std::filesystem::copy_file(ACCOUNT_DB_FAKE_PATH, inst_.path() + "/db.so");
  const int32_t database = 2;
  ASSERT_EQ(SetConfigSettingImpl(117, &database, 4), 0);
  ASSERT_TRUE(store::LoadDBLibrary(inst_.path()));
  ASSERT_TRUE(store::IsDatabaseMode());
  void* lib = dlopen(store::DBLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto reset = reinterpret_cast<void (*)()>(dlsym(lib, "AccountDbFakeReset"));
  auto log = reinterpret_cast<int32_t (*)(char*, int32_t)>(dlsym(lib, "AccountDbFakeLog"));
  dlclose(lib);
  ASSERT_TRUE(reset != nullptr && log != nullptr);
  reset();
  for (const char* alias : {"ann", "bob", "bea"}) {
    store::UserRecord rec;
    rec.SetText(store::user_offset::kAliases, store::kAliasesCapacity, alias);
    ASSERT_TRUE(store::WriteUserRecord(0, rec, -1, false)) << alias;
  }
  const std::string query = "(u_aliases like 'b%') and ('x'';drop table users;--' <> '')";
  EXPECT_EQ(Walk(query.c_str()), "bob,bea,");
  char buf[4096];
  const int32_t n = log(buf, sizeof buf);
  const std::string calls(buf, static_cast<size_t>(std::min<int32_t>(n, sizeof buf)));
  EXPECT_NE(calls.find("DBInitUsers(example.com|-1|0|0|);"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("drop"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("u_aliases"), std::string::npos) << calls;
  store::UnloadDBLibrary();
}
#endif

}  // namespace
}  // namespace api
