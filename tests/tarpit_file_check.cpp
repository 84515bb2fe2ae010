// "tarpit.dat" written by the store against the independent Python reader
// and writer (tarpit_file.py), both ways, under a manual clock in UTC.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "base/files/process.h"
#include "base/test_support.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "store/domains/address_lists.h"

namespace {

// The manual clock's starting instant, 2026-01-15 12:00 UTC.
constexpr int64_t kStartUnix = 1768478400;

// Each test gets its own configuration folder, a manual clock and the UTC zone, so the day values
// in the file can be worked out beforehand. The store and the Python script meet only in the file
// that file() names.
class TarpitFileCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fresh configuration must come first, because SetSetting writes into it.
    store::FreshConfigForTest(dir_.path());
    clock_.SetWallUnix(kStartUnix);
    SetSetting(29, 30);  // minutes in the tarpit
    SetSetting(307, 0);
  }
  void TearDown() override { store::TheConfig().Reset(); }

  // A kInt32 field is written whole; any other kind gets a single byte, so its value must lie
  // within 0 to 255.
  void SetSetting(int32_t id, int32_t value) {
    const base::FieldDef* f = store::SettingsRecord::FieldById(id);
    ASSERT_NE(f, nullptr);
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      if (f->kind == base::FieldKind::kInt32) {
        s.SetI32(f->offset, value);
      } else {
        s.SetByte(f->offset, static_cast<uint8_t>(value));
      }
      return 0;
    });
  }

  // Runs the script with `args`; its standard output.
  static std::string Script(const std::string& args) {
    // Starting at 1 makes the exit code check fail as well when the process could not be run.
    uint32_t code = 1;
    std::string out;
    EXPECT_TRUE(base::RunProcessCapture(std::string(MAILSUITE_PYTHON) + " " + MAILSUITE_TARPIT_SCRIPT + " " + args,
                                        code, 0, out));
    EXPECT_EQ(code, 0u) << args << ": " << out;
    return out;
  }
  // The expected days come from the script's own conversion, not from the store's code. The line
  // ending is trimmed because the value is put into command arguments and compared lines.
  static std::string Day(int64_t unix_seconds) {
    std::string out = Script("day " + std::to_string(unix_seconds));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  std::string file() const { return dir_.path() + "/config/tarpit.dat"; }
  // The reader's view: one line "address@day" per record, padding checked.
  std::string Records() const {
    const std::string json = Script("read " + file());
    EXPECT_EQ(json.find("\"padding_zero\": false"), std::string::npos) << json;
    std::string out;
    // The JSON is searched as plain text, so the spacing after the colon must match exactly. The
    // pattern is 12 characters long, hence the step to the start of the address.
    for (size_t at = json.find("\"address\": \""); at != std::string::npos; at = json.find("\"address\": \"", at + 1)) {
      const size_t start = at + 12;
      const std::string address = json.substr(start, json.find('"', start) - start);
      const size_t day_at = json.find("\"day\": ", start) + 7;
      // The number ends at a comma or a closing brace, so "day" may be the last key of its record,
      // but it must follow "address".
      const std::string day = json.substr(day_at, json.find_first_of(",}", day_at) - day_at);
      out += address + "@" + day + "\n";
    }
    return out;
  }

  // The order of these members matters: use_clock_ refers to clock_, so it is declared after it
  // and destroyed before it.
  base::TempDirForTest dir_;
  base::ScopedTz tz_{"UTC0"};
  base::ManualClock clock_;
  base::ScopedClock use_clock_{clock_};
};

// Adding the first address again after 12 minutes (720 seconds) renews its day in place: it stays
// ahead of the address added at 360 seconds, and no second record appears.
TEST_F(TarpitFileCheck, TheReaderSeesWhatTheStoreWrites) {
  ASSERT_TRUE(store::AddTarpitEntry("192.0.2.1"));
  clock_.Advance(std::chrono::minutes(6));
  ASSERT_TRUE(store::AddTarpitEntry("2001:db8::1"));
  clock_.Advance(std::chrono::minutes(6));
  ASSERT_TRUE(store::AddTarpitEntry("192.0.2.1"));
  EXPECT_EQ(Records(), "192.0.2.1@" + Day(kStartUnix + 720) + "\n" +  //
                           "2001:db8::1@" + Day(kStartUnix + 360) + "\n");
}

// With 30 minutes in the tarpit, the record from an hour ago has expired and those from ten
// minutes ago have not. The known address gets a new day where it stands, and the file keeps three
// records.
TEST_F(TarpitFileCheck, TheStoreUpdatesWhatTheReaderWrote) {
  const std::string old_day = Day(kStartUnix - 3600);  // an hour ago: expired
  const std::string recent = Day(kStartUnix - 600);    // ten minutes ago
  Script("write " + file() + " 198.51.100.1=" + old_day + " 198.51.100.2=" + recent + " 198.51.100.3=" + recent);
  ASSERT_TRUE(store::AddTarpitEntry("198.51.100.3"));
  ASSERT_TRUE(store::AddTarpitEntry("203.0.113.9"));
  EXPECT_EQ(Records(), "203.0.113.9@" + Day(kStartUnix) + "\n" +  // took the expired record's place
                           "198.51.100.2@" + recent + "\n" +      //
                           "198.51.100.3@" + Day(kStartUnix) + "\n");
}

}  // namespace
