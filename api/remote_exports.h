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
// The Impl functions act on the index as the caller gives it, or on the
// account the caller names (`identity`: IdentityOfRemote of its record;
// `loaded`: the copy its record was made from, whose changes alone are
// written). The Export functions are the flat exports: they know what this
// process handed out (api/known_records.h). GetRACount (the only listing
// of remote accounts) and LoadRA name each index they give with the
// account there (its name and work-file base); LoadRA, SaveRA and DeleteRA
// of a named index reach that account where another process's delete or
// add moved it, and fail (-1, nothing changed) once it is gone, until the
// index is named anew. LoadRA stamps a mark into the record's reserved
// bytes 1278-1305: SaveRA of a record carrying it writes only the fields
// and schedule items changed since that copy (or since the same holder's
// last save) onto that account, wherever it stands; a record without this
// process's mark is written whole. A mark never reaches "remote.cfg".
//
// The store (store/domains/remote_accounts.h) serialises writes and tells the POP3
// component after each. Nothing here logs a record's content.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/domains/remote_accounts.h"

namespace api {

inline constexpr int32_t kRemoteAccountLength = 1828;

// The account a record is: its name and work-file base.
std::string IdentityOfRemote(const store::RemoteAccountRecord& record);

// The number of records of "remote.cfg"; with `identities`, each record's
// identity in file order.
int32_t GetRACountImpl(std::vector<std::string>* identities = nullptr);
// Copies record `index` (with `identity`: that account's, wherever it
// stands; -1 and `*gone` := true when it is gone): 1828; -1 no record; -3
// `length` below 1828.
int32_t LoadRAImpl(int32_t index, void* buffer, int32_t length, const std::string* identity = nullptr,
                   bool* gone = nullptr);
// Writes the record at `index`, or onto the account `identity` names
// (only the fields changed since `loaded`, when given): 0, `*saved_at`
// (when given) := its index; -1 (`*gone` := true when the account is
// gone), -2, -3 or -5 as the exports answer.
int32_t SaveRAImpl(int32_t index, const void* record, int32_t length, const std::string* identity = nullptr,
                   const store::RemoteAccountRecord* loaded = nullptr, int32_t* saved_at = nullptr,
                   bool* gone = nullptr);
// Appends the record: 0, with `*index` (when given) := its index in the
// file; -1, -2, -3 or -5 as the exports answer, `*index` untouched.
int32_t AddRAImpl(const void* record, int32_t length, int32_t* index = nullptr);
// Deletes record `index`, or the account `identity` names: 0; -1.
int32_t DeleteRAImpl(int32_t index, const std::string* identity = nullptr, bool* gone = nullptr);

int32_t GetRACountExport();
int32_t LoadRAExport(int32_t index, void* buffer, int32_t length);
int32_t SaveRAExport(int32_t index, const void* record, int32_t length);
int32_t DeleteRAExport(int32_t index);

int32_t GetRASettingImpl(const void* record, int32_t record_length, int32_t id, void* buffer, int32_t length);
int32_t SetRASettingImpl(void* record, int32_t record_length, int32_t id, const void* value, int32_t length);

}  // namespace api
