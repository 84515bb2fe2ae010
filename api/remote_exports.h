// remote_exports.h - the remote accounts through the flat interface.
//
// Accounts are addressed by their index in "remote.cfg" and cross whole as
// 1828-byte records; single settings of a record held by the caller are
// read and changed by id (224 to 247 fields, 246 the 284-byte schedule,
// 248 the whole record as a compressed record text).
//
//   int32_t n = api::GetRACountImpl();                       // or -5
//   int32_t r = api::LoadRAImpl(0, buf, 1828);               // 1828, -1, -3, -5
//   api::SetRASettingImpl(buf, 1828, 227, "john", 4);        // 0
//   api::SaveRAImpl(0, buf, 1828);                           // 0, -1 or -2
//
// SaveRA and AddRA answer -2 (kResultInUse), nothing saved, when the record
// names the work file of another remote account.
//
// What LoadRA handed out is remembered in this process
// (api/remembered_copies.h; an account is known by its name and work-file
// base, store::SameRemoteAccount): SaveRA and DeleteRA of an index loaded
// reach that account, found again when another process's delete or add
// moved it, and fail (-1, nothing changed) when it is gone; SaveRA writes
// only the fields the caller changed since its copy, the schedule item by
// item (store::MergeRemoteAccountChanges), so several processes changing
// one account keep each other's changes. An index not
// loaded in this process acts on the record at the index as it is, and
// SaveRA then writes the whole record.
//
// The store (store/remote_accounts.h) serialises writes and tells the POP3
// component after each. Nothing here logs a record's content.
#pragma once

#include <cstdint>

namespace api {

inline constexpr int32_t kRemoteAccountLength = 1828;

int32_t GetRACountImpl();
int32_t LoadRAImpl(int32_t index, void* buffer, int32_t length);
int32_t SaveRAImpl(int32_t index, const void* record, int32_t length);
// Appends the record: 0, with `*index` (when given) := its index in the
// file; -1, -2, -3 or -5 as the exports answer, `*index` untouched.
int32_t AddRAImpl(const void* record, int32_t length, int32_t* index = nullptr);
int32_t DeleteRAImpl(int32_t index);
int32_t GetRASettingImpl(const void* record, int32_t record_length, int32_t id, void* buffer, int32_t length);
int32_t SetRASettingImpl(void* record, int32_t record_length, int32_t id, const void* value, int32_t length);

}  // namespace api
