// The account road of the flat exports on every store: the file store
// ("users.cfg"), storage mode 2 on SQLite through db.so, and storage mode 2
// on the PostgreSQL server of tests/pg_peer.sh. One table of steps (add,
// load, save, delete, enumerate, query, authenticate) runs against each,
// and every step must give the same result in every store: the expected
// results below are the file store's, and the database stores must match
// them line for line.
//
// The table also covers what the store itself does around the database in
// storage mode 2: failed-login counts ("login.dat") and the lock they
// cause, passwords kept by the system or a directory (through stand-ins of
// those keepers), and group references of "groups.dat" in alias lists.
//
// Also here: many threads adding and authenticating at once on the database
// stores (run in the thread-sanitizer build too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/account_exports.h"
#include "api/domain_exports.h"
#include "api/library.h"
#include "api/marshal.h"
#include "api/property_names.h"
#include "api/settings_exports.h"
#include "api/test_installation.h"
#include "api/user_query.h"
#include "base/clock.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_record.h"
#include "store/accounts/quotas.h"
#include "store/config/config.h"
#include "store/config/db_library.h"
#include "store/domains/domains.h"
#include "store/logins/authentication.h"
#include "tests/account_db_peer.h"

namespace api {
namespace {

using account_db_peer::Store;
using store::UserRecord;
namespace uo = store::user_offset;
// Every record goes in and out at this length. LoadUserImpl and AuthenticateUserImpl answer it on
// success, so the helpers below compare the result with kLen and take anything else as a refusal.
constexpr int32_t kLen = kAccountRecordLength;

// Builds a record in memory only; nothing reaches a store until AddUserImpl. The password is set
// for user accounts alone, and an empty mailbox is left unset. A user account added that way comes
// back with its first alias as mailbox: "john;j.doe" loads with mailbox "john", while the list
// "news;list" and the route "bob" load with none.
UserRecord Account(const std::string& aliases, uint8_t kind = store::kUserAccount, const std::string& password = "",
                   const std::string& mailbox = "") {
  UserRecord rec;
  rec.SetByte(uo::kAccountType, kind);
  rec.SetText(uo::kAliases, store::kAliasesCapacity, aliases);
  if (kind == store::kUserAccount) rec.SetPassword(password);
  if (!mailbox.empty()) rec.SetText(uo::kMailbox, store::kMailboxCapacity, mailbox);
  return rec;
}

// Runs each test once per store on a fresh installation with the domains example.com and
// other.org. The helpers turn every answer of the account calls into a string, with refusals in
// angle brackets, so that one expected text serves all stores. Password keepers and clock are
// replaced for the fixture's lifetime, and the members' declaration order matters because their
// initializers build on one another.
class AccountStoreModesTest : public ::testing::TestWithParam<Store> {
 protected:
  // The order counts: the constants file is in place before InitLibrary, the database is chosen on
  // the running library, and the domains are added last, once the store under test is in use.
  void SetUp() override {
    // The query language names the account properties as the published
    // constants file does.
    ResetPropertyTable();
    ASSERT_TRUE(base::ForceDirectories(inst_.path() + "/api/delphi"));
    base::WriteFileForTest(inst_.path() + "/api/delphi/apiconst.pas", base::ReadFileForTest(MAILSUITE_APICONST_FILE));
    ASSERT_EQ(InitLibrary(inst_.path()), 0);
    SetText(23, "mail\\");
    if (GetParam() != Store::kFile) {
      std::string connection = "accounts.db";  // relative: in the installation folder
      // The connection text has to be settled here, before UseDatabaseStore gets it. pg_ is a
      // member, so what it owns lasts through TearDown and goes only with the fixture.
      if (GetParam() == Store::kPostgres) ACCOUNT_DB_NEW_PG(pg_, connection);
      ASSERT_TRUE(account_db_peer::UseDatabaseStore(inst_.path(), connection));
    }
    std::array<std::byte, 913> domain{};
    // The order of these two adds fixes the domain indexes the tests expect: example.com is 0 and
    // other.org is 1, so a login of ann in other.org reads "ann@1".
    ASSERT_EQ(AddDomainImpl("example.com", domain.data(), 913), 0);
    ASSERT_EQ(AddDomainImpl("other.org", domain.data(), 913), 0);
  }
  // The keepers go back first because directory_bind holds a pointer to this fixture and must not
  // outlive it. The library is closed before the database library is unloaded, so that closing can
  // still reach it.
  void TearDown() override {
    store::SetExternalPasswordChecks(previous_keepers_);
    DoneLibrary();
    ResetPropertyTable();
    store::UnloadDBLibrary();
  }

  // A failed ASSERT in this helper and the two below ends only the helper; the calling test runs
  // on, with the failure recorded under the setting's number.
  void SetText(int32_t id, const std::string& text) {
    ASSERT_EQ(SetConfigSettingImpl(id, text.data(), static_cast<int32_t>(text.size())), 0) << id;
  }
  // The length handed over is the width of the value: one byte here, the four bytes of an int32_t
  // in SetInt.
  void SetByte(int32_t id, uint8_t v) { ASSERT_EQ(SetConfigSettingImpl(id, &v, 1), 0) << id; }
  void SetInt(int32_t id, int32_t v) { ASSERT_EQ(SetConfigSettingImpl(id, &v, 4), 0) << id; }

  // A user account whose password is kept outside: `mode` 1 the system, 2 a
  // directory, 3 no login; `value` is its AuthModeValue.
  static UserRecord Keeper(const std::string& alias, const std::string& mailbox, uint8_t mode,
                           const std::string& value) {
    // The local password starts empty, so a login that succeeds can only have been granted by the
    // outside keeper. The mailbox is given apart from the alias, which lets the steps tell the
    // login name "diruser" from the bind name "dir".
    UserRecord rec = Account(alias, store::kUserAccount, "", mailbox);
    rec.SetByte(uo::kAuthMode, mode);
    rec.SetText(uo::kAuthModeValue, 116, value);
    return rec;
  }
  // The failure count in "login.dat" of account `index` of `domain`:
  // "none" without the file.
  std::string Failures(const char* domain, int32_t index) {
    // The path is worked out from the stored record, so the account is loaded first. Each way to
    // have no count gets its own text, so a missing account, a missing folder and a damaged file
    // cannot pass for "none".
    UserRecord rec;
    if (LoadUserImpl(domain, index, rec.data(), kLen) != kLen) return "<no account>";
    const std::optional<std::string> path = store::LoginFailuresPath(rec);
    if (!path) return "<no folder>";
    if (!base::ExistsForTest(*path)) return "none";
    const std::optional<store::LoginFailures> f = store::DecodeLoginFailures(base::ReadFileForTest(*path));
    return f ? std::to_string(f->count) : "<corrupt>";
  }
  // Login, then the seconds the caller waited.
  std::string TimedLogin(const char* user, const char* password) {
    // Both readings come from the manual clock, so the result is the wait the store asked for and
    // not the time the test took. The cast cuts to whole seconds: a refused login reads "<-1> 3s",
    // a good one "john@1 0s".
    const auto before = clock_.MonotonicNow();
    const std::string r = Login(user, password);
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock_.MonotonicNow() - before);
    return r + " " + std::to_string(waited.count()) + "s";
  }
  // The outside keepers: the system accepts "pam-pw" of user "sysuser",
  // the directory "ldap-pw" of any bind (recorded in binds_).
  store::ExternalPasswordChecks Keepers() {
    store::ExternalPasswordChecks c;
    c.system_logon = [](std::string_view user, std::string_view domain, std::string_view password) {
      // A logon that arrives with a domain is refused, so the steps also check that the account's
      // empty AuthModeValue leads to an empty domain.
      return user == "sysuser" && domain.empty() && password == "pam-pw";
    };
    c.directory_bind = [this](std::string_view host, uint16_t port, std::string_view bind, std::string_view password) {
      binds_ = std::string(host) + ":" + std::to_string(port) + " " + std::string(bind);
      return host == "localhost" && password == "ldap-pw";
    };
    return c;
  }

  std::string List(const char* domain) {
    // The list comes back as aliases each ended by a zero byte, with one more zero after the last,
    // and the count covers them all. Four accounts answer 19 bytes, shown as
    // "john,news,bob,mb4,,". The string is built with the length because a plain C string would
    // stop after "john".
    std::vector<char> buf(1 << 16);
    const int32_t n = GetUserListImpl(domain, buf.data(), static_cast<int32_t>(buf.size()));
    if (n < 0) return "<" + std::to_string(n) + ">";
    std::string out(buf.data(), static_cast<size_t>(n));
    for (char& c : out) {
      if (c == '\0') c = ',';
    }
    return out;
  }
  // Joins aliases, mailbox, password, name and account type with bars, so empty fields stay
  // visible: the route bob reads "bob||||4".
  std::string Load(const char* domain, int32_t index) {
    UserRecord rec;
    const int32_t r = LoadUserImpl(domain, index, rec.data(), kLen);
    if (r != kLen) return "<" + std::to_string(r) + ">";
    return rec.Aliases() + "|" + rec.Mailbox() + "|" + rec.Password() + "|" + rec.Name() + "|" +
           std::to_string(rec.GetByte(uo::kAccountType));
  }
  // A null query walks every account in index order. "<closed>" means that no walk was opened,
  // which differs from an empty string, a walk that found nothing; only an opened walk is ended
  // with DoneUsersImpl.
  std::string Walk(const char* domain, const char* query) {
    void* h = nullptr;
    if (!InitUsersQueryImpl(&h, domain, query)) return "<closed>";
    std::string out;
    UserRecord rec;
    while (NextUserImpl(h, rec.data(), kLen)) out += rec.PrimaryAlias() + ",";
    DoneUsersImpl(h);
    return out;
  }
  std::string Login(const char* user, const char* password, const char* ip = "") {
    UserRecord rec;
    // No domain in these tests has index 77, so a login that succeeds without filling in the
    // domain shows up as "@77" instead of passing for domain 0.
    int32_t domain = 77;
    const int32_t r = AuthenticateUserImpl(user, password, ip, &domain, rec.data(), kLen);
    if (r != kLen) return "<" + std::to_string(r) + ">";
    return rec.PrimaryAlias() + "@" + std::to_string(domain);
  }

  TestInstallation inst_;
  std::unique_ptr<account_db_peer::PgDatabase> pg_;
  std::string binds_;
  store::ExternalPasswordChecks previous_keepers_ = store::SetExternalPasswordChecks(Keepers());
  // The failed-login waits pass on this clock.
  base::ManualClock clock_;
  // Must stay below clock_: members are built in order and destroyed in reverse, so the clock
  // exists before it is installed and outlives its use.
  base::ScopedClock use_clock_{clock_};
};

// The steps form one long story: each works on what the earlier ones left in the store, so adding,
// removing or moving one can shift the indexes and counts that later steps expect.
TEST_P(AccountStoreModesTest, TheAccountRoadGivesTheFileStoresResults) {
  struct Step {
    const char* what;
    std::function<std::string()> run;
    std::string want;
  };
  // The record is copied into the step when the table is built, but the add itself happens when
  // the step runs.
  auto add = [this](const char* domain, UserRecord rec) {
    return [this, domain, rec] { return std::to_string(AddUserImpl(domain, rec.data(), kLen)); };
  };
  // Loads the account at run time, applies the change and saves the whole record, so the fields
  // not changed keep what earlier steps stored. It needs an index that exists; the step that saves
  // past the end builds its own record.
  auto save = [this](const char* domain, int32_t index, std::function<void(UserRecord&)> change) {
    return [this, domain, index, change] {
      UserRecord rec;
      (void)LoadUserImpl(domain, index, rec.data(), kLen);
      change(rec);
      return std::to_string(SaveUserImpl(domain, index, rec.data(), kLen));
    };
  };
  // Indexes in example.com follow the order of adding, and a delete moves later accounts down.
  // john, news, bob, mb4 start as 0 to 3; deleting news makes bob 1 and mb4 2; the new news is 3;
  // deleting john leaves bob 0, mb4 1, news 2. Then come sys 3, dir 4, dir2 5, nologin 6, team 7
  // and dora 8. Refused adds take no index.
  const Step steps[] = {
      {"add john", add("example.com", Account("john;j.doe", store::kUserAccount, "pw-john")), "0"},
      {"add a mailing list", add("example.com", Account("news;list", store::kMailingList)), "0"},
      {"add ann in the other domain", add("other.org", Account("ann", store::kUserAccount, "pw-ann")), "0"},
      {"an alias taken in another case", add("example.com", Account("zed;J.Doe", store::kUserAccount, "x1")), "-1"},
      {"the same alias in the other domain", add("other.org", Account("john", store::kUserAccount, "pw-o")), "0"},
      {"a route", add("example.com", Account("bob", store::kRouteAccount)), "0"},
      {"a login clash (same mailbox and password)",
       add("example.com", Account("mb3", store::kUserAccount, "pw-john", "JOHN")), "-1"},
      {"the same mailbox, another password",
       add("example.com", Account("mb4", store::kUserAccount, "pw-mb4", "john")), "0"},
      {"an unknown domain", add("unknown.org", Account("x", store::kUserAccount, "pw")), "-1"},
      {"an empty alias list", add("example.com", Account("", store::kUserAccount, "pw")), "-1"},
      {"count", [this] { return std::to_string(GetUserCountImpl("EXAMPLE.com")); }, "4"},
      {"list", [this] { return List("example.com"); }, "john,news,bob,mb4,,"},
      {"list of the other domain", [this] { return List("other.org"); }, "ann,john,,"},
      {"index by a second alias", [this] { return std::to_string(GetUserIndexImpl("example.com", "J.DOE")); }, "0"},
      {"index by a list", [this] { return std::to_string(GetUserIndexImpl("example.com", "x;bob")); }, "2"},
      {"index of nobody", [this] { return std::to_string(GetUserIndexImpl("example.com", "nobody")); }, "-1"},
      {"load 0", [this] { return Load("example.com", 0); }, "john;j.doe|john|pw-john||0"},
      {"load 3", [this] { return Load("example.com", 3); }, "mb4|john|pw-mb4||0"},
      {"load past the end", [this] { return Load("example.com", 4); }, "<-1>"},
      {"save a new name",
       save("example.com", 1, [](UserRecord& r) { r.SetText(uo::kName, store::kNameCapacity, "Daily News"); }), "0"},
      {"load it back", [this] { return Load("example.com", 1); }, "news;list|||Daily News|1"},
      {"save an alias another account has",
       save("example.com", 2, [](UserRecord& r) { r.SetText(uo::kAliases, 255, "bob;john"); }), "-1"},
      {"save past the end", [this] {
         // Only four accounts exist here, so there is nothing to load at index 9 and the record is
         // made from scratch.
         UserRecord rec = Account("late", store::kUserAccount, "pw");
         return std::to_string(SaveUserImpl("example.com", 9, rec.data(), kLen));
       }, "-1"},
      {"enumerate", [this] { return Walk("example.com", nullptr); }, "john,news,bob,mb4,"},
      {"query", [this] { return Walk("example.com", "u_aliases like '%o%'"); }, "john,bob,"},
      {"query on names", [this] { return Walk("example.com", "u_fullname like 'daily%'"); }, "news,"},
      {"enumerate an unknown domain", [this] { return Walk("unknown.org", nullptr); }, "<closed>"},
      {"login by mailbox name", [this] { return Login("john", "pw-john"); }, "john@0"},
      {"login of the same mailbox, other password", [this] { return Login("JOHN", "pw-mb4"); }, "mb4@0"},
      {"a login with a domain names the mailbox with it", [this] { return Login("ann@other.org", "pw-ann"); }, "<-1>"},
      {"ann by her mailbox name", [this] { return Login("ann", "pw-ann"); }, "ann@1"},
      {"login of john in the other domain", [this] { return Login("john@other.org", "pw-o"); }, "<-1>"},
      {"a wrong password", [this] { return Login("john", "PW-JOHN"); }, "<-1>"},
      {"an alias is no mailbox name", [this] { return Login("j.doe", "pw-john"); }, "<-1>"},
      {"an empty password", [this] { return Login("john", ""); }, "<-1>"},
      {"delete the list", [this] { return std::to_string(DeleteUserImpl("example.com", 1)); }, "0"},
      {"delete past the end", [this] { return std::to_string(DeleteUserImpl("example.com", 3)); }, "-1"},
      {"list after the delete", [this] { return List("example.com"); }, "john,bob,mb4,,"},
      {"index after the delete", [this] { return std::to_string(GetUserIndexImpl("example.com", "mb4")); }, "2"},
      {"load after the delete", [this] { return Load("example.com", 1); }, "bob||||4"},
      {"the freed alias is free", add("example.com", Account("news", store::kUserAccount, "pw-news")), "0"},
      {"it comes last", [this] { return Walk("example.com", nullptr); }, "john,bob,mb4,news,"},
      {"delete the first", [this] { return std::to_string(DeleteUserImpl("example.com", 0)); }, "0"},
      {"its login is gone", [this] { return Login("john", "pw-john"); }, "<-1>"},
      {"the other john still logs in", [this] { return Login("john", "pw-o"); }, "john@1"},
      {"count at the end", [this] { return std::to_string(GetUserCountImpl("example.com")); }, "3"},

      // Lockout: "login.dat" of every account the login named counts its
      // failures; the second within ten minutes locks (20 s more).
      {"lockout after two failures in ten minutes", [this] {
         // Setting 243 turns the lockout on, 244 is the two failures and 245 the ten minutes. The
         // mailbox name john now belongs to mb4, index 1 in example.com, and to john, index 1 in
         // other.org; these are the two counts the next steps read.
         SetByte(243, 1);
         SetInt(244, 2);
         SetInt(245, 10);
         return "set";
       }, "set"},
      {"a wrong password for the mailbox john", [this] { return TimedLogin("john", "bad"); }, "<-1> 3s"},
      {"counted for both accounts named john",
       [this] { return Failures("example.com", 1) + "," + Failures("other.org", 1); }, "1,1"},
      {"the next one within the period locks", [this] {
         // One minute keeps the second failure inside the ten-minute period. The first account
         // reaches two and locks, so the wait is the usual 3 s plus 20 s, and the second account
         // stays at 1.
         clock_.Advance(std::chrono::minutes(1));
         return TimedLogin("john", "bad");
       }, "<-1> 23s"},
      {"only the first account counted it (the lock ends the counting)",
       [this] { return Failures("example.com", 1) + "," + Failures("other.org", 1); }, "2,1"},
      {"the right password of the second account", [this] { return TimedLogin("JOHN", "pw-o"); }, "john@1 0s"},
      {"the first failed once more; the lock kept the second's count",
       [this] { return Failures("example.com", 1) + "," + Failures("other.org", 1); }, "3,1"},
      {"the right password of the first account", [this] { return TimedLogin("john", "pw-mb4"); }, "mb4@0 0s"},
      {"its count is gone", [this] { return Failures("example.com", 1) + "," + Failures("other.org", 1); },
       "none,1"},
      {"lockout off", [this] {
         // With the lockout off, a bad password still costs the 3 s wait but writes no count, so
         // mb4, whose file went with its good login, stays at "none".
         SetByte(243, 0);
         return TimedLogin("john", "bad") + " " + Failures("example.com", 1);
       }, "<-1> 3s none"},

      // Passwords kept by the system (PAM) or a directory (LDAP).
      {"add a system-kept account", add("example.com", Keeper("sys", "sysuser", 1, "")), "0"},
      {"it logs in with the system's password", [this] { return Login("sysuser", "pam-pw"); }, "sys@0"},
      {"and keeps it as its local copy", [this] { return Load("example.com", 3); }, "sys|sysuser|pam-pw||0"},
      {"the system refuses another", [this] { return Login("sysuser", "other"); }, "<-1>"},
      {"add a directory-kept account", add("example.com", Keeper("dir", "diruser", 2, "")), "0"},
      {"it binds as alias@domain", [this] { return Login("diruser", "ldap-pw") + " " + binds_; },
       "dir@0 localhost:389 dir@example.com"},
      {"a named directory and bind name", add("example.com", Keeper("dir2", "dir2user", 2, "ldap.test:3890;admin")),
       "0"},
      {"binds there", [this] { return Login("dir2user", "ldap-pw") + " " + binds_; },
       "<-1> ldap.test:3890 admin@example.com"},
      {"an account that may not log in", add("example.com", Keeper("nologin", "nologin", 3, "")), "0"},
      {"never does", [this] { return Login("nologin", "pam-pw"); }, "<-1>"},

      // Group references: "[staff]" in an alias list stands for the members
      // "groups.dat" gives it. Entries are addresses, masks, domains and
      // address patterns, so an item without "@" is a member only through
      // a pattern.
      {"groups.dat", [this] {
         base::WriteFileForTest(inst_.path() + "/config/groups.dat",
                                "[Staff]\r\ncarol@example.com\r\ndave*@example.com\r\n192.0.2.*\r\n\r\n"
                                "[other]\r\nzed@example.com\r\n");
         return "written";
       }, "written"},
      {"add an account naming the group",
       add("example.com", Account("team;[Staff]", store::kUserAccount, "pw-team", "team")), "0"},
      {"a group member finds it",
       [this] { return std::to_string(GetUserIndexImpl("example.com", "Carol@Example.com")); }, "7"},
      {"a member by mask in a list",
       [this] { return std::to_string(GetUserIndexImpl("example.com", "x;dave7@example.com")); }, "7"},
      {"a member of a group nobody names",
       [this] { return std::to_string(GetUserIndexImpl("example.com", "zed@example.com")); }, "-1"},
      {"an alias whose address in the domain the group holds is a member",
       [this] { return std::to_string(GetUserIndexImpl("example.com", "carol")); }, "7"},
      {"a group member's alias is taken", add("example.com", Account("carol@example.com", store::kUserAccount, "pw-c")),
       "-1"},
      {"an alias the group holds as an address of the domain is taken",
       add("example.com", Account("carol", store::kUserAccount, "pw-c")), "-1"},
      {"an alias the group does not hold is free", add("example.com", Account("dora", store::kUserAccount, "pw-d")),
       "0"},
      {"an address whose alias the group holds by pattern is local", [] {
         return std::to_string(store::IsLocalUser("192.0.2.7@example.com")) +
                std::to_string(store::IsLocalUser("192.0.3.7@example.com"));
       }, "10"},
      {"a login naming its domain, as a group member", [this] {
         SetByte(115, 1);
         const std::string r = Login("192.0.2.7@example.com", "pw-team") + " " + Login("192.0.3.7@example.com", "pw-team");
         SetByte(115, 0);
         return r;
       }, "team@0 <-1>"},
  };
  // EXPECT lets the table run to its end after a mismatch. Since steps build on one another, the
  // first one reported is usually the cause of those after it.
  for (const Step& s : steps) {
    EXPECT_EQ(s.run(), s.want) << account_db_peer::StoreName(GetParam()) << ": " << s.what;
  }
}

// Writers add accounts while readers authenticate and look up, on many
// threads at once; every account added must then be found and log in.
TEST_P(AccountStoreModesTest, ManyThreadsAddAndAuthenticate) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer slows the code many times over, so it gets 48 accounts in all instead of
  // 160.
  constexpr int kPerThread = 12;
#else
  constexpr int kPerThread = 40;
#endif
  constexpr int kWriters = 4, kReaders = 4;
  std::atomic<int> failures{0}, logins{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; n < kPerThread; ++n) {
        const std::string alias = "w" + std::to_string(w) + "n" + std::to_string(n);
        UserRecord rec = Account(alias, store::kUserAccount, "pw-" + alias);
        // Even writers add to example.com and odd ones to other.org, so two threads compete inside
        // each domain while both domains change at once.
        if (AddUserImpl(w % 2 == 0 ? "example.com" : "other.org", rec.data(), kLen) != 0) ++failures;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      int n = 0;
      // Readers ask for accounts that may not be there yet, so a refused login is no failure; only
      // a login that returns another account is. The wait after a refusal passes on the manual
      // clock and costs no real time. Reader r follows the names of writer r, whose domain has the
      // same parity, so the lookup below goes to the domain where the alias will appear.
      while (!done.load()) {
        const std::string alias = "w" + std::to_string(r % kWriters) + "n" + std::to_string(n % kPerThread);
        UserRecord rec;
        int32_t domain = -1;
        if (AuthenticateUserImpl(alias.c_str(), ("pw-" + alias).c_str(), "", &domain, rec.data(), kLen) == kLen) {
          if (rec.PrimaryAlias() != alias) ++failures;
          ++logins;
        }
        (void)GetUserIndexImpl(r % 2 == 0 ? "example.com" : "other.org", alias.c_str());
        ++n;
      }
    });
  }
  // The writers are the first kWriters entries of the vector. They are joined before done is set,
  // since the readers run until then and joining them earlier would never return.
  for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
  done = true;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(failures.load(), 0);
  // With 40 adds per writer this is 160: a lost account lowers the sum and a doubled one raises
  // it.
  EXPECT_EQ(GetUserCountImpl("example.com") + GetUserCountImpl("other.org"), kWriters * kPerThread);
  for (int w = 0; w < kWriters; ++w) {
    for (int n = 0; n < kPerThread; ++n) {
      const std::string alias = "w" + std::to_string(w) + "n" + std::to_string(n);
      UserRecord rec;
      int32_t domain = -1;
      // With the writers finished, every login must succeed. No mailbox was given, so the alias
      // serves as the login name, and the parity of the writer gives the domain index.
      ASSERT_EQ(AuthenticateUserImpl(alias.c_str(), ("pw-" + alias).c_str(), "", &domain, rec.data(), kLen), kLen)
          << alias;
      EXPECT_EQ(domain, w % 2 == 0 ? 0 : 1) << alias;
    }
  }
}

// Done, then Init in the same process: the account road works as before
// (the database is bound again), and a walk opened before Done goes on.
TEST_P(AccountStoreModesTest, DoneThenInitKeepsTheAccountRoad) {
  for (const char* alias : {"ann", "bob", "cid"}) {
    UserRecord rec = Account(alias, store::kUserAccount, std::string("pw-") + alias);
    ASSERT_EQ(AddUserImpl("example.com", rec.data(), kLen), 0) << alias;
  }
  // The walk stays open across DoneLibrary and InitLibrary, having handed out ann only, so the
  // rest must begin with bob.
  void* walk = nullptr;
  ASSERT_TRUE(InitUsersQueryImpl(&walk, "example.com", nullptr));
  UserRecord rec;
  ASSERT_TRUE(NextUserImpl(walk, rec.data(), kLen));
  EXPECT_EQ(rec.PrimaryAlias(), "ann");
  DoneLibrary();
  ASSERT_EQ(InitLibrary(inst_.path()), 0);
  // Neither the domains nor the database store are set up again here; InitLibrary alone has to
  // bring both back from the installation.
  EXPECT_EQ(GetUserCountImpl("example.com"), 3);
  EXPECT_EQ(Login("bob", "pw-bob"), "bob@0");
  UserRecord dan = Account("dan", store::kUserAccount, "pw-dan");
  EXPECT_EQ(AddUserImpl("example.com", dan.data(), kLen), 0);
  EXPECT_EQ(Login("dan", "pw-dan"), "dan@0");
  EXPECT_EQ(Load("example.com", 3), "dan|dan|pw-dan||0");
  std::string rest;
  while (NextUserImpl(walk, rec.data(), kLen)) rest += rec.PrimaryAlias() + ",";
  // dan was added after the walk was opened and after the restart, yet the walk returns him: it
  // reads on in the store and holds no copy of the list made at its start.
  EXPECT_EQ(rest, "bob,cid,dan,") << "the walk opened before Done goes on";
  DoneUsersImpl(walk);
  EXPECT_EQ(List("example.com"), "ann,bob,cid,dan,,");
}

// Walks opened before Done, one not yet stepped with a start count and, in
// storage mode 2, candidate walks by mailbox name and by aliases part way
// through: after Done and Init each goes on where it was.
TEST_P(AccountStoreModesTest, WalksOpenedBeforeDoneGoOnWhereTheyWere) {
  // The walks by mailbox name and by alias list are run on the database stores only; the file
  // store takes part with the start-count walk alone.
  const bool database = GetParam() != Store::kFile;
  struct New {
    const char* domain;
    const char* aliases;
    const char* password;
    const char* mailbox;
  };
  // The two domains are mixed on purpose. In example.com this gives ann 0, bob 1, t1 2, cid 3 and
  // t3 4; t2 is 0 in other.org. The three accounts sharing the mailbox "team" need different
  // passwords, because the same mailbox and password would be refused as a login clash.
  const New accounts[] = {{"example.com", "ann", "pw-a", ""},    {"example.com", "bob", "pw-b", ""},
                          {"example.com", "t1", "pw-1", "team"}, {"other.org", "t2", "pw-2", "team"},
                          {"example.com", "cid", "pw-c", ""},    {"example.com", "t3", "pw-3", "team"}};
  for (const New& a : accounts) {
    UserRecord rec = Account(a.aliases, store::kUserAccount, a.password, a.mailbox);
    ASSERT_EQ(AddUserImpl(a.domain, rec.data(), kLen), 0) << a.aliases;
  }
  // EnumUsersNext answers true at the end of the walk, the opposite of NextUserImpl, which answers
  // true while it still hands out an account.
  auto step = [](store::UserEnumHandle& h) {
    return store::EnumUsersNext(h) ? std::string("<end>") : h.record.PrimaryAlias() + "/" + std::to_string(h.index);
  };
  store::UserEnumHandle skipping, by_mailbox, by_aliases;
  // Skips the first three accounts, ann, bob and t1. It is not stepped before DoneLibrary, so the
  // count itself has to survive the restart for the first step to give "cid/3".
  ASSERT_TRUE(store::EnumUsersBegin("example.com", skipping, "", 0, 3));
  if (database) {
    // An empty domain name walks all domains, one after the other: t1 and t3 of example.com, then
    // t2 of other.org. The restart falls after t1, so the walk must still cross into the next
    // domain afterwards.
    ASSERT_TRUE(store::EnumUsersBegin("", by_mailbox, "team", DB_WALK_MAILBOX, 0));
    EXPECT_EQ(step(by_mailbox), "t1/2");
    // Finds the accounts holding one of the listed aliases. "nobody" matches none and adds no
    // entry, so the walk gives bob, then cid, then the end.
    ASSERT_TRUE(store::EnumUsersBegin("example.com", by_aliases, "bob;cid;nobody", DB_WALK_ALIASES, 0));
    EXPECT_EQ(step(by_aliases), "bob/1");
  }
  DoneLibrary();
  ASSERT_EQ(InitLibrary(inst_.path()), 0);
  EXPECT_EQ(step(skipping), "cid/3") << "the start count still holds";
  EXPECT_EQ(step(skipping), "t3/4");
  EXPECT_EQ(step(skipping), "<end>");
  if (database) {
    EXPECT_EQ(step(by_mailbox), "t3/4");
    EXPECT_EQ(step(by_mailbox), "t2/0");
    EXPECT_EQ(step(by_mailbox), "<end>");
    EXPECT_EQ(step(by_aliases), "cid/3");
    EXPECT_EQ(step(by_aliases), "<end>");
  }
  // On the file store the other two handles were never begun and reach EnumUsersEnd as they were
  // constructed, so it has to accept that state.
  store::EnumUsersEnd(skipping);
  store::EnumUsersEnd(by_mailbox);
  store::EnumUsersEnd(by_aliases);
}

// Every TEST_P above runs once per store. The name function puts the store into the test name,
// where googletest wants unique names of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, AccountStoreModesTest,
                         ::testing::Values(Store::kFile, Store::kSqlite, Store::kPostgres),
                         [](const ::testing::TestParamInfo<Store>& p) { return account_db_peer::StoreName(p.param); });

}  // namespace
}  // namespace api
