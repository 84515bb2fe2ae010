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
#include <vector>

namespace api {

int32_t GetConfigSettingImpl(int32_t id, void* buffer, int32_t length);
int32_t SetConfigSettingImpl(int32_t id, const void* value, int32_t length);

// Every id GetConfigSetting answers, and those SetConfigSetting accepts,
// in ascending order.
std::vector<int32_t> ReadableSettingIds();
std::vector<int32_t> WritableSettingIds();

}  // namespace api
