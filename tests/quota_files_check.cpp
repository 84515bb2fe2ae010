// "limits.dat" and "useraccess.dat" written and read by the store against
// the independent Python reader and writer (quota_files.py), both ways,
// under a manual clock in UTC.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/clock.h"
#include "base/files/paths.h"
#include "base/files/process.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "store/accounts/account_record.h"
#include "store/accounts/quotas.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"

namespace {

// The number after "key": in the script's one-line JSON object.
double JsonNumber(const std::string& json, const std::string& key) {
  // The quotes, the colon and the single space are all part of the match, so for "day" it looks
  // for "day": with one space after it; the quotes also keep a key from matching the tail of a
  // longer one.
  const std::string marker = "\"" + key + "\": ";
  const size_t at = json.find(marker);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << key << " in " << json;
    // ADD_FAILURE does not end the test; NaN equals nothing, so the caller's own comparison fails
    // as well.
    return std::nan("");
  }
  // strtod stops at the first character that cannot belong to a number, such as the comma or brace
  // after it.
  return std::strtod(json.c_str() + at + marker.size(), nullptr);
}

class QuotaFilesCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    store::FreshConfigForTest(dir_.path());
    const std::string mail = dir_.path() + "/mail";
    store::SetMailFolderForTest(mail);
    // Must be the same folder as the one set in rec_ below: the script is given paths under box_,
    // while the store gets only the record.
    box_ = mail + "/example.com/john";
    ASSERT_TRUE(base::ForceDirectories(box_));
    rec_.SetText(store::user_offset::kAliases, store::kAliasesCapacity, "john");
    rec_.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity, "example.com\\john\\");
  }
  void TearDown() override { store::TheConfig().Reset(); }

  // Runs the script with `args`; its standard output.
  static std::string Script(const std::string& args) {
    // Starts at 1 so that a run which never sets the exit code also fails the check for 0.
    uint32_t code = 1;
    std::string out;
    EXPECT_TRUE(base::RunProcessCapture(std::string(MAILSUITE_PYTHON) + " " + MAILSUITE_QUOTA_FILES_SCRIPT + " " + args,
                                        code, 0, out));
    EXPECT_EQ(code, 0u) << args << ": " << out;
    return out;
  }

  base::TempDirForTest dir_;
  std::string box_;
  store::UserRecord rec_;
};

TEST_F(QuotaFilesCheck, ScriptSelfTest) { EXPECT_NE(Script("selftest").find("ok"), std::string::npos); }

TEST_F(QuotaFilesCheck, LimitsBothWays) {
  const store::UserLimits values[] = {
      {46037.0, 3, 36},
      {0, 0, 0},
      {45000.0, -1, std::numeric_limits<int32_t>::max()},
      {2958465.0, std::numeric_limits<int32_t>::min(), 1},
  };
  const std::string file = box_ + "/limits.dat";
  for (const store::UserLimits& v : values) {
    // Serves as the failure label and as the script's arguments, so the order day, messages,
    // kilobytes matters; the first row gives "46037.000000 3 36".
    const std::string what =
        std::to_string(v.day) + " " + std::to_string(v.messages) + " " + std::to_string(v.kilobytes);
    ASSERT_TRUE(store::WriteUserLimits(rec_, v));
    const std::string json = Script("read-limits " + file);
    EXPECT_EQ(JsonNumber(json, "day"), v.day) << what << ": got " << json;
    // A double holds every int32_t exactly, so the extreme values can be compared without a
    // tolerance.
    EXPECT_EQ(JsonNumber(json, "messages"), v.messages) << what << ": got " << json;
    EXPECT_EQ(JsonNumber(json, "kilobytes"), v.kilobytes) << what << ": got " << json;

    (void)Script("write-limits " + file + " " + what);
    const store::UserLimits back = store::ReadUserLimits(rec_);
    EXPECT_EQ(back.day, v.day) << what;
    EXPECT_EQ(back.messages, v.messages) << what;
    EXPECT_EQ(back.kilobytes, v.kilobytes) << what;
  }
}

TEST_F(QuotaFilesCheck, AccessTimesBothWays) {
  base::ScopedTz tz("UTC0");
  base::ManualClock clock;
  base::ScopedClock use(clock);
  const std::string file = box_ + "/useraccess.dat";
  // slot, Unix time of the touch
  const std::pair<int, int64_t> touches[] = {{1, 1768478400}, {2, 1768500017}, {0, 1800000000}};
  const char* keys[] = {"last_sent", "last_received", "last_login"};
  // All three slots are touched before the file is read, so a touch that lost an earlier slot
  // would show.
  for (const auto& [slot, when] : touches) {
    clock.SetWallUnix(when);
    ASSERT_TRUE(store::TouchUserAccess(rec_, slot));
  }
  const std::string json = Script("read-access " + file);
  for (const auto& [slot, when] : touches) {
    const double want = std::stod(Script("day " + std::to_string(when)));
    // 1e-9 of a day is about 86 microseconds: room for rounding, while an error of one second
    // (about 1.2e-5) fails.
    EXPECT_NEAR(JsonNumber(json, keys[slot]), want, 1e-9) << keys[slot] << ": got " << json << ", want " << want;
  }

  (void)Script("write-access " + file + " 1.25 46037.5 -2.75");
  const store::UserAccessTimes back = store::ReadUserAccess(rec_);
  // 1.25, 46037.5 and -2.75 are exact in binary, so equality holds without a tolerance.
  EXPECT_EQ(back.last_sent, 1.25);
  EXPECT_EQ(back.last_received, 46037.5);
  EXPECT_EQ(back.last_login, -2.75);
}

}  // namespace
