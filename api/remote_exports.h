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
// account the caller names (`serial`: RemoteAccountRecord::Serial;
// `loaded`: the copy its record was made from, whose changes alone are
// written). The Export functions are the flat exports, with the positions
// each caller was told (api/told_positions.h) and the records this process
// handed out (api/known_records.h): GetRACount (the only listing of remote
// accounts) tells the calling thread the positions as they are; LoadRA,
// SaveRA and DeleteRA by an index reach the account at that position of
// the list the thread was told last (else the process), wherever it stands
// now (renamed or not), and fail (-1, nothing changed) when it is gone or
// the index lies past the told positions (a SaveRA there appends, as at
// the count); a process never told anything uses the places as they are.
// The caller's own AddRA puts the new account at the end of its positions,
// its own DeleteRA takes it out. LoadRA stamps a mark into the record's
// reserved bytes 1278-1305: SaveRA of a record carrying it writes only the
// fields and schedule items changed since that copy (or since the same
// holder's last save) onto that account, wherever it stands; a record
// without this process's mark is written whole. A mark never reaches
// "remote.cfg". The serial (reserved bytes 1246-1253) is the file's.
//
// The store (store/domains/remote_accounts.h) serialises writes and tells the POP3
// component after each. Nothing here logs a record's content.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/told_positions.h"
#include "store/domains/remote_accounts.h"

namespace api {

inline constexpr int32_t kRemoteAccountLength = 1828;

// The number of records of "remote.cfg"; with `serials`, each record's
// serial in file order.
int32_t GetRACountImpl(std::vector<uint64_t>* serials = nullptr);
// Copies record `index` (with `serial`: that account's, wherever it
// stands; -1 and `*gone` := true when it is gone): 1828; -1 no record; -3
// `length` below 1828.
int32_t LoadRAImpl(int32_t index, void* buffer, int32_t length, const uint64_t* serial = nullptr,
                   bool* gone = nullptr);
// Writes the record at `index`, or onto the account `serial` (else that of
// `loaded`) names (only the fields changed since `loaded`, when given): 0,
// `*saved_at` (when given) := its index, `*appended` (when given) := the
// new account's serial when the write appended; -1 (`*gone` := true when
// the account is gone), -2, -3 or -5 as the exports answer.
int32_t SaveRAImpl(int32_t index, const void* record, int32_t length, const uint64_t* serial = nullptr,
                   const store::RemoteAccountRecord* loaded = nullptr, int32_t* saved_at = nullptr,
                   bool* gone = nullptr, uint64_t* appended = nullptr);
// Appends the record: 0, with `*index` (when given) := its index in the
// file and `*serial` := its serial (it comes at the end of the calling
// thread's positions, api/told_positions.h); -1, -2, -3 or -5 as the
// exports answer, the outputs untouched.
int32_t AddRAImpl(const void* record, int32_t length, int32_t* index = nullptr, uint64_t* serial = nullptr);
// Deletes record `index`, or the account `serial` names: 0 (`*deleted`
// := its serial when given; it leaves the calling thread's positions); -1.
int32_t DeleteRAImpl(int32_t index, const uint64_t* serial = nullptr, bool* gone = nullptr,
                     uint64_t* deleted = nullptr);

int32_t GetRACountExport();
// How `index` of the calling thread reaches a remote account (the list it
// was told last, api/told_positions.h).
ToldIndex ResolveRemoteIndex(int32_t index);
int32_t LoadRAExport(int32_t index, void* buffer, int32_t length);
int32_t SaveRAExport(int32_t index, const void* record, int32_t length);
int32_t AddRAExport(const void* record, int32_t length);
int32_t DeleteRAExport(int32_t index);

int32_t GetRASettingImpl(const void* record, int32_t record_length, int32_t id, void* buffer, int32_t length);
int32_t SetRASettingImpl(void* record, int32_t record_length, int32_t id, const void* value, int32_t length);

}  // namespace api
