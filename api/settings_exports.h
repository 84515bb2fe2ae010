// settings_exports.h - global settings by numeric id.
//
// Most ids name one field of the settings record and cross the interface by
// the field's kind (text, Boolean, 1/2/4-byte integer, block); the others
// are computed or special (folders, versions, the spam database header, the
// anti-virus engine, the POP3 migration status, the whole record as a
// compressed text).
//
//   int32_t n = api::GetConfigSettingImpl(11, buf, sizeof buf);   // bytes or -1/-3/-5
//   int32_t r = api::SetConfigSettingImpl(11, "mail.example.com", 16);  // 0, -1 or -5
//
// Both take lkGeneral for one call. Results as the flat interface gives them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/config/settings_record.h"

namespace api {

// The id whose value is the whole settings record as a compressed text.
inline constexpr int32_t kWholeSettingsRecordId = 4097;

// The form in which an id's value crosses the exports.
enum class SettingForm : uint8_t { kInteger, kText };

// An id that is not a plain field of the record, or a field that crosses
// in another form than its kind (126 combines two bytes, 364 is a byte that
// crosses as a one-character text, 4098 has no setter).
struct ComputedSetting {
  int32_t id;
  std::string_view name;  // its name in "apiconst.pas"; "" keeps the record field's name
  SettingForm form;
  bool read_only;
};

inline constexpr ComputedSetting kComputedSettings[] = {
    {126, "", SettingForm::kInteger, false},
    {170, "ConfigFolder", SettingForm::kText, true},
    {210, "NodeText", SettingForm::kText, false},
    {266, "InstallFolder", SettingForm::kText, false},
    {326, "SpamDBDate", SettingForm::kText, true},
    {327, "SpamDBInfo", SettingForm::kText, true},
    {328, "AntiSpamVersion", SettingForm::kText, true},
    {329, "AVDefinitionsDate", SettingForm::kText, true},
    {330, "AVNumber", SettingForm::kInteger, true},
    {331, "AVVersion", SettingForm::kText, true},
    {364, "", SettingForm::kText, false},
    {375, "MigrationAccountsMigrated", SettingForm::kInteger, true},
    {376, "MigrationMessagesMigrated", SettingForm::kInteger, true},
    {377, "MigrationAliasesCreated", SettingForm::kInteger, true},
    {378, "MigrationAccountsCreated", SettingForm::kInteger, true},
    {379, "MigrationAccountsFailed", SettingForm::kInteger, true},
    {380, "MigrationReportedTime", SettingForm::kInteger, true},
    {381, "MigrationLastAccountTime", SettingForm::kInteger, true},
    {4096, "InterfaceVersion", SettingForm::kText, true},
    {4097, "SettingsRecordText", SettingForm::kText, false},
    {4098, "", SettingForm::kInteger, true},
};

// The row of `id` in kComputedSettings, or nullptr.
constexpr const ComputedSetting* FindComputedSetting(int32_t id) {
  for (const ComputedSetting& c : kComputedSettings) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

int32_t GetConfigSettingImpl(int32_t id, void* buffer, int32_t length);
// The value of `id` as GetConfigSetting puts it, read from `record` in
// place of the loaded settings: the record's fields and the ids made of its
// bytes (126, 364, 4098). -1 for the ids of anything else (folders,
// versions, engines, the migration, the whole record); -3 when it does not
// fit `length`. Needs no initialised library.
int32_t GetSettingOfRecord(const store::SettingsRecord& record, int32_t id, void* buffer, int32_t length);
int32_t SetConfigSettingImpl(int32_t id, const void* value, int32_t length);

// Every id GetConfigSetting answers, and those SetConfigSetting accepts,
// in ascending order.
std::vector<int32_t> ReadableSettingIds();
std::vector<int32_t> WritableSettingIds();

}  // namespace api
