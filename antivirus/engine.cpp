// engine.cpp - what the engines share.
#include "antivirus/engine.h"

#include <ctime>

#include "base/date_time.h"
#include "store/config/config.h"
#include "store/config/settings_record.h"

namespace antivirus {

namespace {

constexpr int32_t kPasswordIsVirus = 172;  // byte 148
constexpr bool Known(int32_t id) { return base::HasFieldId(store::kSettingsFields, id); }
// ReadEngineSettings uses the looked-up field without a check, so a missing id has to stop the
// build here.
static_assert(Known(kPasswordIsVirus));

}  // namespace

EngineSettings ReadEngineSettings() {
  return store::TheConfig().ReadSettings([](const store::SettingsRecord& s) {
    EngineSettings e;
    // Any value other than zero counts as on.
    e.password_is_virus = s.GetByte(store::SettingsRecord::FieldById(kPasswordIsVirus)->offset) != 0;
    return e;
  });
}

Verdict PasswordProtected(const EngineSettings& settings, std::string& virus_name, uint32_t& flags) {
  // Set before the setting is looked at, so the caller learns of the password even when the
  // verdict is kClean.
  flags |= kScanPasswordProtected;
  if (!settings.password_is_virus) return Verdict::kClean;
  virus_name = kPasswordProtectedName;
  return Verdict::kInfected;
}

std::string BufferText(std::span<const uint8_t> buffer) {
  size_t n = 0;
  while (n < buffer.size() && buffer[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(buffer.data()), n);
}

std::string LocalShortDate(int year, int month, int day) {
  if (!base::EncodeDate(year, month, day)) return {};
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: 2024-03-05 becomes 124, 2, 5.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  char buf[64];
  // The form of %x depends on the C locale in force. A text that does not fit gives 0, and so an
  // empty result.
  const size_t n = std::strftime(buf, sizeof buf, "%x", &tm);
  return std::string(buf, n);
}

}  // namespace antivirus
