// Logins on many threads at once while another thread deletes accounts.
//
// Half of the accounts keep their password in the record, half outside (a
// fake system logon), so successful plain logins of the latter write the
// checked password back into "users.cfg" while the deleter rewrites the
// file. Afterwards every account that was not deleted must be there exactly
// once with every byte as it was written, but for the password field of an
// outside-kept account, which may hold the outside password; no deleted
// account may come back; no login may succeed with a wrong password or as
// another account. Run in the thread-sanitizer build too (build-thread).

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/crypto/md5.h"
#include "base/files/paths.h"
#include "base/test_support.h"
#include "store/accounts/account_cache.h"
#include "store/accounts/account_file.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/locks.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"
#include "store/logins/authentication.h"

namespace {

constexpr int kAccounts = 48;
constexpr int kLoginThreads = 6;
constexpr int kLoginsPerThread = 150;

std::string Name(int i) { return "user" + std::to_string(i); }
bool KeptOutside(int i) { return i % 2 == 1; }
std::string LocalPassword(int i) { return "pw" + std::to_string(i); }
std::string OutsidePassword(int i) { return "ext" + std::to_string(i); }
bool Deleted(int i) { return i % 3 == 0; }

store::UserRecord Account(int i) {
  store::UserRecord r;
  r.SetText(store::user_offset::kAliases, store::kAliasesCapacity, Name(i) + ";alias" + std::to_string(i));
  r.SetText(store::user_offset::kMailbox, store::kMailboxCapacity, Name(i));
  r.SetText(store::user_offset::kName, store::kNameCapacity, "Account number " + std::to_string(i));
  r.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity, "example.com\\" + Name(i) + "\\");
  if (KeptOutside(i)) {
    r.SetByte(store::user_offset::kAuthMode, store::kAuthModeSystem);
    r.SetPassword("stale" + std::to_string(i));
  } else {
    r.SetPassword(LocalPassword(i));
  }
  return r;
}

class AuthenticationThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    store::FreshConfigForTest(dir_.path());
    Set(76, int64_t{0});
    Set(117, int64_t{1});
    Set(23, base::StoredPath(dir_.path() + "/mail") + "\\");
    Set(243, int64_t{1});  // failures are counted in every mailbox
    Set(244, int64_t{1000});
    Set(245, int64_t{10});
    ASSERT_TRUE(store::AddDomainEntry("example.com"));
    ASSERT_TRUE(store::AddDomainEntry("other.org"));
    store::SetConfiguredCacheCounts(0, 0);
    store::SizeCaches();
    store::SetConfiguredCacheCounts(16, 16);
    store::SizeCaches();
    for (int i = 0; i < kAccounts; ++i) {
      store::UserRecord r = Account(i);
      ASSERT_TRUE(store::WriteUserRecord(0, r, -1, false));
    }
    store::ExternalPasswordChecks fake;
    fake.system_logon = [](std::string_view user, std::string_view, std::string_view password) {
      return user.starts_with("user") && password == "ext" + std::string(user.substr(4));
    };
    previous_ = store::SetExternalPasswordChecks(fake);
  }
  void TearDown() override {
    store::SetExternalPasswordChecks(previous_);
    store::SetConfiguredCacheCounts(store::kInitialCacheCount, store::kInitialCacheCount);
    store::SizeCaches();
    store::TheConfig().Reset();
  }
  static void Set(int32_t id, const base::FieldValue& value) {
    const base::FieldDef* f = store::SettingsRecord::FieldById(id);
    ASSERT_NE(f, nullptr);
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) { return s.Set(*f, value); });
  }

  base::TempDirForTest dir_;
  // Installed before the threads start: the failed-login waits pass at once.
  base::ManualClock clock_;
  base::ScopedClock use_clock_{clock_};
  store::ExternalPasswordChecks previous_;
};

TEST_F(AuthenticationThreads, LoginsWhileAccountsAreDeleted) {
  std::atomic<int> wrong_successes{0}, wrong_accounts{0}, successes{0};
  std::atomic<bool> deleting_done{false};

  std::thread deleter([&] {
    for (int i = 0; i < kAccounts; ++i) {
      if (!Deleted(i)) continue;
      store::LockGuard general(store::lkGeneral);
      const int32_t index = store::FindUserIndex(0, Name(i));
      if (index >= 0) {
        EXPECT_TRUE(store::DeleteUserRecord(0, index)) << Name(i);
      }
      std::this_thread::yield();
    }
    deleting_done = true;
  });

  std::vector<std::thread> logins;
  for (int t = 0; t < kLoginThreads; ++t) {
    logins.emplace_back([&, t] {
      std::mt19937 rng(1000 + t);
      for (int n = 0; n < kLoginsPerThread; ++n) {
        const int i = static_cast<int>(rng() % kAccounts);
        const int kind = static_cast<int>(rng() % 4);  // 0 wrong, else right
        const std::string password = kind == 0 ? "wrong" : KeptOutside(i) ? OutsidePassword(i) : LocalPassword(i);
        const std::string login = rng() % 2 == 0 ? Name(i) : "USER" + std::to_string(i);
        store::UserRecord rec;
        std::string domain;
        const bool ok = store::AuthenticateAccount(store::kAuthPlain, login, password, rec, domain, "",
                                                   /*no_delay=*/rng() % 2 == 0, /*use_cache=*/rng() % 3 != 0, false);
        if (!ok) continue;
        ++successes;
        if (kind == 0) ++wrong_successes;
        if (rec.PrimaryAlias() != Name(i) || domain != "example.com") ++wrong_accounts;
      }
    });
  }
  for (std::thread& th : logins) th.join();
  deleter.join();
  ASSERT_TRUE(deleting_done);

  EXPECT_EQ(wrong_successes, 0) << "a wrong password never logs in";
  EXPECT_EQ(wrong_accounts, 0) << "a login never gives another account";
  EXPECT_GT(successes, 0);

  // Every remaining account once, as written but for an outside password.
  std::map<std::string, int> seen;
  store::UserRecord r;
  const int32_t count = store::ReadUserRecord(0, r, 0);
  for (int32_t k = 0; k < count; ++k) {
    ASSERT_GT(store::ReadUserRecord(0, r, k), k);
    const std::string alias = r.PrimaryAlias();
    ++seen[alias];
    const int i = std::stoi(alias.substr(4));
    EXPECT_FALSE(Deleted(i)) << alias << " came back";
    store::UserRecord want = Account(i);
    if (KeptOutside(i) && r.Password() == OutsidePassword(i)) want.SetPassword(OutsidePassword(i));
    want.SetStoredSerial(r.StoredSerial());  // the store's, given when it was written
    EXPECT_EQ(r, want) << alias << " was overwritten";
  }
  int remaining = 0;
  for (int i = 0; i < kAccounts; ++i) {
    if (Deleted(i)) continue;
    ++remaining;
    EXPECT_EQ(seen[Name(i)], 1) << Name(i);
  }
  EXPECT_EQ(count, remaining);

  // A plain login keeps the outside password in the record; the record then
  // answers a challenge method with it.
  for (int i = 1; i < kAccounts; i += 2) {
    if (Deleted(i)) continue;
    store::UserRecord rec;
    std::string domain;
    ASSERT_TRUE(store::AuthenticateAccount(store::kAuthPlain, Name(i), OutsidePassword(i), rec, domain, "", true, false,
                                           false));
    domain = "<1@x>";
    EXPECT_TRUE(store::AuthenticateAccount(store::kAuthMD5, Name(i), base::MD5Str("<1@x>" + OutsidePassword(i), true),
                                           rec, domain, "", true, false, false))
        << Name(i);
  }
}

}  // namespace
