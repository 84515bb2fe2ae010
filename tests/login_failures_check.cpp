// "login.dat" written by the login check against the independent Python
// reader and writer (login_failures.py), both ways, under a manual clock in
// UTC: the file the store writes decodes to the count and time of the
// failures; a file the script writes decides the lockout of the next
// failure as its count and time say.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/files/paths.h"
#include "base/files/process.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "store/accounts/account_file.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"
#include "store/logins/authentication.h"

namespace {

// The manual clock's starting instant, 2026-01-15 12:00 UTC.
constexpr int64_t kStartUnix = 1768478400;

// A failed login waits on the manual clock, so its cost in seconds can be measured exactly without
// real time passing. The fixture builds a fresh configuration with one domain and one account,
// john, whose password is "right". Each test then moves login.dat in one direction: the store
// writes and the script reads, or the script writes and the next Fail() shows how the store took
// it.
class LoginFailuresCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    store::FreshConfigForTest(dir_.path());
    clock_.SetWallUnix(kStartUnix);
    Set(76, int64_t{0});
    Set(117, int64_t{1});
    Set(23, base::StoredPath(dir_.path() + "/mail") + "\\");
    Set(243, int64_t{1});
    Set(244, int64_t{3});
    Set(245, int64_t{10});
    ASSERT_TRUE(store::AddDomainEntry("example.com"));
    store::UserRecord r;
    r.SetText(store::user_offset::kAliases, store::kAliasesCapacity, "john");
    r.SetText(store::user_offset::kMailbox, store::kMailboxCapacity, "john");
    r.SetPassword("right");
    // This folder, appended to the mail root in setting 23, gives the path that file() returns;
    // change one and the other must follow.
    r.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity, "example.com\\john\\");
    ASSERT_TRUE(store::WriteUserRecord(0, r, -1, false));
  }
  // The configuration is shared by the whole process, so it is reset before the next test.
  void TearDown() override { store::TheConfig().Reset(); }

  static void Set(int32_t id, const base::FieldValue& value) {
    const base::FieldDef* f = store::SettingsRecord::FieldById(id);
    // A failed ASSERT here leaves only Set, not SetUp; the test is still marked failed, and its
    // body is then not run.
    ASSERT_NE(f, nullptr);
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) { return s.Set(*f, value); });
  }

  static std::string Script(const std::string& args) {
    // Starting at 1 makes a run that never sets the exit code fail the check below.
    uint32_t code = 1;
    std::string out;
    EXPECT_TRUE(base::RunProcessCapture(
        std::string(MAILSUITE_PYTHON) + " " + MAILSUITE_LOGIN_FAILURES_SCRIPT + " " + args, code, 0, out));
    EXPECT_EQ(code, 0u) << args << ": " << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  static std::string Day(int64_t unix_seconds) { return Script("day " + std::to_string(unix_seconds)); }
  std::string file() const { return dir_.path() + "/mail/example.com/john/login.dat"; }
  std::string Read() const { return Script("read " + file()); }
  // The day is pasted in as the script printed it, so both sides of a comparison carry Python's
  // own formatting and no floating-point value is parsed here.
  static std::string Json(int count, const std::string& day) {
    return "{\"count\": " + std::to_string(count) + ", \"day\": " + day + ", \"reserved_zero\": true}";
  }
  // A failed login; the fake seconds it took.
  int64_t Fail() {
    store::UserRecord rec;
    std::string domain;
    const auto before = clock_.MonotonicNow();
    EXPECT_FALSE(store::AuthenticateAccount(store::kAuthPlain, "john", "wrong", rec, domain, "", false, true, false));
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.MonotonicNow() - before).count();
  }

  base::TempDirForTest dir_;
  base::ScopedTz tz_{"UTC0"};
  base::ManualClock clock_;
  // Holds a reference to clock_, so it must be declared after it and be destroyed before it.
  base::ScopedClock use_clock_{clock_};
};

TEST_F(LoginFailuresCheck, TheReaderSeesWhatTheStoreWrites) {
  EXPECT_EQ(Fail(), 3);
  EXPECT_EQ(Read(), Json(1, Day(kStartUnix)));
  clock_.Advance(std::chrono::seconds(57));
  EXPECT_EQ(Fail(), 3);
  // The first failure took 3 seconds and 57 more were added, so the second began 60 seconds after
  // the start. The file holds that moment, not the end of the second wait.
  EXPECT_EQ(Read(), Json(2, Day(kStartUnix + 3 + 57)));
}

TEST_F(LoginFailuresCheck, TheStoreCountsOnFromWhatTheReaderWrote) {
  // The script writes the file before this test's first login, so the folder has to be made here.
  ASSERT_TRUE(base::ForceDirectories(dir_.path() + "/mail/example.com/john"));
  struct Case {
    int count;
    int64_t ago_s;
    int64_t want_wait_s;
    const char* reason;
  };
  const Case cases[] = {
      {2, 300, 23, "the third failure five minutes after the second: locked"},
      {2, 660, 3, "eleven minutes after the second: not locked"},
      {0, 0, 3, "a count of 0"},
      {7, 599, 23, "past the limit, within the period"},
  };
  for (const Case& c : cases) {
    // Read anew for each case, since the waits move the clock: the first case takes 23 seconds, so
    // the second starts at kStartUnix + 23.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
    Script("write " + file() + " " + std::to_string(c.count) + " " + Day(now - c.ago_s));
    EXPECT_EQ(Fail(), c.want_wait_s) << c.reason;
    // The age decides only the wait, not the count: the 660 second old count of 2 still becomes 3.
    EXPECT_EQ(Read(), Json(c.count + 1, Day(now))) << c.reason;
  }
  // A correct password deletes the file.
  store::UserRecord rec;
  std::string domain;
  // The file now holds a count of 8 from 23 seconds ago, which would lock out a further failure;
  // the right password must be accepted all the same.
  EXPECT_TRUE(store::AuthenticateAccount(store::kAuthPlain, "john", "right", rec, domain, "", false, true, false));
  EXPECT_FALSE(base::ExistsForTest(file()));
}

}  // namespace
