/*
 * Reads single settings and a folder path from the configuration in force. The texts and the flag
 * are taken from the settings record inside a ReadSettings callback, and TempFolder then trims its
 * text and resolves it.
 */
#include "delivery/settings.h"

#include "base/string_unit.h"
#include "store/config/config.h"
#include "store/config/settings_record.h"

namespace delivery {

namespace {
constexpr int32_t kHeloOnlySetting = 120;
}

std::string ServerName() {
  return store::TheConfig().ReadSettings(
      [](const store::SettingsRecord& s) { return s.GetText(store::settings_offset::kServerName, 127); });
}

std::string TempFolder() {
  return store::InstallRelative(base::Trim(store::TheConfig().ReadSettings(
      [](const store::SettingsRecord& s) { return s.GetText(store::settings_offset::kTempFolder, 255); })));
}

std::string ConfigFolder() { return store::TheConfig().GetFolders().config; }

bool ReceivedNamesHeloOnly() {
  // Looked up on the first call only; being static, it needs no lambda capture.
  static const base::FieldDef* field = store::SettingsRecord::FieldById(kHeloOnlySetting);
  if (field == nullptr) return false;
  return store::TheConfig().ReadSettings([](const store::SettingsRecord& s) { return s.GetByte(field->offset); }) != 0;
}

}  // namespace delivery
