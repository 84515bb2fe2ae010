/*
 * Serves the remote accounts of "remote.cfg" as whole records and as single settings of a record
 * the caller holds. The Impl functions check their arguments and hand the reading and writing to
 * the store; the exports first turn the caller's index into a serial with ResolveRemoteIndex. A
 * load leaves a mark in the caller's buffer and a copy in Known(); a later save finds that copy
 * through the mark and passes it on as the base of the changes. Known() and TheToldPositions() are
 * shared by the exports and keyed by Scope(), so adds and deletes have to report to them after the
 * store succeeds.
 */
#include "api/remote_exports.h"

#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "api/known_records.h"
#include "api/library.h"
#include "api/told_positions.h"
#include "api/marshal.h"
#include "base/codecs/compression.h"
#include "base/record.h"
#include "base/unload.h"
#include "store/config/config.h"
#include "store/domains/remote_accounts.h"

namespace api {

namespace {

using store::kRemoteAccountSize;
using store::RemoteAccountRecord;
namespace ro = store::remote_offset;

// The width of the uint64_t serial, which takes bytes 1246-1253.
constexpr uint32_t kSerialBytes = 8;

// What the flat exports handed out in this process (api/known_records.h):
// accounts known by their serial.
KnownRecords& Known() {
  // Never destroyed while the process runs (exports may run during exit);
  // freed when dlclose unloads the library.
  static auto* known = base::FreedAtUnload(new KnownRecords(kRemoteAccountSize));
  return *known;
}

// The installation's "remote.cfg" (a process may Init another one).
std::string Scope() { return store::TheConfig().GetFolders().config + std::string("\0r", 2); }

// A load's mark sits in the reserved bytes 1278-1305.
constexpr uint32_t kMarkAt = 1278;
// Compares half-open ranges, so fields that merely touch the mark pass: a 16-bit field at 1276
// ends at 1278, where the mark begins. Fields with a negative id may overlap, since no setting id
// reaches them. The serial is checked apart, because it must survive a mark being written: 1246 +
// 8 = 1254, which lies below 1278.
constexpr bool MarkBytesReserved() {
  for (const base::FieldDef& f : store::kRemoteAccountFields) {
    const bool overlaps = f.offset < kMarkAt + kMarkSize && f.offset + base::FieldSize(f) > kMarkAt;
    if (overlaps && f.id >= 0) return false;
  }
  return kMarkAt >= store::remote_offset::kSerial + kSerialBytes || kMarkAt + kMarkSize <= store::remote_offset::kSerial;
}
static_assert(MarkBytesReserved(), "no field reads the mark's bytes");

// With a default-made record as `from` this clears the mark; with a loaded copy it puts that
// copy's bytes back.
void MarkBytesFrom(RemoteAccountRecord& rec, const RemoteAccountRecord& from) {
  std::memcpy(rec.data() + kMarkAt, from.data() + kMarkAt, kMarkSize);
}

// A longer buffer is accepted; what lies past the record is neither read nor written.
bool ShortRecord(const void* record, int32_t length) {
  return record == nullptr || length < kRemoteAccountLength;
}

// A view of the caller's memory, not a copy. The length is taken for granted, so ShortRecord must
// have passed first.
std::span<const std::byte> RecordIn(const void* record) {
  return {static_cast<const std::byte*>(record), kRemoteAccountSize};
}
std::span<std::byte> RecordOut(void* record) { return {static_cast<std::byte*>(record), kRemoteAccountSize}; }

// Copies, so that mark bytes can be changed without touching the caller's const record. It needs
// the same ShortRecord check beforehand.
RemoteAccountRecord RecordFrom(const void* record) {
  RemoteAccountRecord rec;
  std::memcpy(rec.data(), record, kRemoteAccountSize);
  return rec;
}

}  // namespace

// Without `serials` the store is asked for index -1, which yields the count alone. With it, the
// serials and the count come from one read and therefore agree. On -5 the vector keeps its old
// content.
int32_t GetRACountImpl(std::vector<uint64_t>* serials) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (serials == nullptr) {
    store::RemoteAccountRecord unused;
    return store::ReadRemoteAccount(unused, -1);
  }
  std::vector<RemoteAccountRecord> records;
  const int32_t count = store::ReadRemoteAccounts(records);
  serials->clear();
  for (const RemoteAccountRecord& r : records) serials->push_back(r.Serial());
  return count;
}

// The buffer is written only on success. A negative index is allowed as long as a serial names the
// account.
int32_t LoadRAImpl(int32_t index, void* buffer, int32_t length, const uint64_t* serial, bool* gone) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(buffer, length)) return kResultTooSmall;
  if (index < 0 && serial == nullptr) return kResultUnknown;
  if (serial == nullptr) {
    RemoteAccountRecord rec;
    const int32_t count = store::ReadRemoteAccount(rec, index);
    // The store answers with the count, not with success, so an index at or past the end shows
    // only here: index 2 of 2 records is refused before the copy.
    if (index >= count) return kResultUnknown;
    std::memcpy(buffer, rec.data(), kRemoteAccountSize);
    return kRemoteAccountLength;
  }
  // The account named, where it stands now (one read of the file).
  std::vector<RemoteAccountRecord> records;
  const int32_t count = store::ReadRemoteAccounts(records);
  // The given index is tried first and the file searched only if another account stands there. The
  // range tests come before the subscript and guard it.
  int32_t at = index >= 0 && index < count && records[static_cast<size_t>(index)].Serial() == *serial ? index : -1;
  // Skipped when the index already matched. For an account that moved from 2 to 1, `at` starts at
  // -1, k = 0 does not match, and k = 1 ends the search.
  for (int32_t k = 0; at < 0 && k < count; ++k) {
    if (records[static_cast<size_t>(k)].Serial() == *serial) at = k;
  }
  if (at < 0) {
    // Set only to true, never back to false, so the caller must start it at false.
    if (gone != nullptr) *gone = true;
    return kResultUnknown;
  }
  std::memcpy(buffer, records[static_cast<size_t>(at)].data(), kRemoteAccountSize);
  return kRemoteAccountLength;
}

// The outputs `saved_at` and `appended` are set only after the store has written; a refused save
// leaves both alone.
int32_t SaveRAImpl(int32_t index, const void* record, int32_t length, const uint64_t* serial,
                   const RemoteAccountRecord* loaded, int32_t* saved_at, bool* gone, uint64_t* appended) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, length)) return kResultTooSmall;
  RemoteAccountRecord rec = RecordFrom(record);
  // A load's mark never reaches the file: its bytes are those of the copy
  // the changes are measured against, or 0.
  if (loaded != nullptr) {
    MarkBytesFrom(rec, *loaded);
  } else if (HoldsMark(rec.data() + kMarkAt)) {
    MarkBytesFrom(rec, RemoteAccountRecord());
  }
  // The target carries pointers to locals and to the caller's arguments; they have to live until
  // WriteRemoteAccount returns.
  store::RemoteAccountTarget target;
  target.serial = serial;
  target.loaded = loaded;
  target.gone = gone;
  uint64_t written = 0;
  bool was_append = false;
  target.written_serial = &written;
  target.appended = &was_append;
  int32_t used_by = -1, at = -1;
  if (!store::WriteRemoteAccount(rec, index, &at, &used_by, target)) {
    // `used_by` starts at -1 and turns non-negative when another account holds the work file,
    // which is what separates -2 from -1.
    return used_by >= 0 ? kResultInUse : kResultUnknown;
  }
  if (saved_at != nullptr) *saved_at = at;
  // A save onto an existing account moves nothing, so the told positions change only for an
  // append.
  if (was_append) {
    TheToldPositions().Appended(Scope(), written);  // at the end of this caller's positions
    if (appended != nullptr) *appended = written;
  }
  return kResultOk;
}

// Index -1 makes the store append. `index` goes straight to the store, while `serial` is set here
// after success.
int32_t AddRAImpl(const void* record, int32_t length, int32_t* index, uint64_t* serial) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, length)) return kResultTooSmall;
  RemoteAccountRecord rec = RecordFrom(record);
  if (HoldsMark(rec.data() + kMarkAt)) MarkBytesFrom(rec, RemoteAccountRecord());
  int32_t used_by = -1;
  uint64_t written = 0;
  store::RemoteAccountTarget target;
  target.written_serial = &written;
  if (!store::WriteRemoteAccount(rec, -1, index, &used_by, target)) return used_by >= 0 ? kResultInUse : kResultUnknown;
  TheToldPositions().Appended(Scope(), written);  // at the end of this caller's positions
  if (serial != nullptr) *serial = written;
  return kResultOk;
}

// The store hands back the removed record, so its serial is known even when the caller gave only
// an index. On failure neither the copies nor the positions change.
int32_t DeleteRAImpl(int32_t index, const uint64_t* serial, bool* gone, uint64_t* deleted) {
  if (!IsInitialised()) return kResultNotInitialised;
  RemoteAccountRecord removed;
  if (!store::DeleteRemoteAccountRecord(index, serial, gone, &removed)) return kResultUnknown;
  // Its copies go.
  Known().Gone(Scope(), SerialKey(removed.Serial()));
  TheToldPositions().Deleted(Scope(), removed.Serial());
  if (deleted != nullptr) *deleted = removed.Serial();
  return kResultOk;
}

int32_t GetRACountExport() {
  std::vector<uint64_t> serials;
  const int32_t count = GetRACountImpl(&serials);
  // A failed count tells nothing, so the thread keeps the list it had.
  if (count >= 0) TheToldPositions().Tell(Scope(), std::make_shared<const std::vector<uint64_t>>(std::move(serials)));
  return count;
}

// kSerial names an account and kPlace leaves the index as it is. kNone fails everywhere; kPast
// fails for a load or delete but lets a save append.
ToldIndex ResolveRemoteIndex(int32_t index) { return ResolveTold(TheToldPositions().Current(Scope()), index); }

int32_t LoadRAExport(int32_t index, void* buffer, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  const ToldIndex told = ResolveRemoteIndex(index);
  if (told.kind == ToldIndex::Kind::kNone || told.kind == ToldIndex::Kind::kPast) {
    // Keeps the order of answers of LoadRAImpl: a short buffer is -3 even when the position leads
    // nowhere.
    return ShortRecord(buffer, length) ? kResultTooSmall : kResultUnknown;
  }
  bool gone = false;
  const int32_t r =
      LoadRAImpl(index, buffer, length, told.kind == ToldIndex::Kind::kSerial ? &told.serial : nullptr, &gone);
  // `gone` can become true only if a serial was passed, so told.serial is valid here.
  if (gone) Known().Gone(Scope(), SerialKey(told.serial));
  if (r != kRemoteAccountLength) return r;
  // The copy is taken before the mark is written, so the base kept for later saves does not
  // contain the new mark.
  const RemoteAccountRecord rec = RecordFrom(buffer);
  WriteMark(static_cast<std::byte*>(buffer) + kMarkAt, Known().Loaded(Scope(), SerialKey(rec.Serial()), rec.span()));
  return r;
}

int32_t SaveRAExport(int32_t index, const void* record, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, length)) return kResultTooSmall;
  RemoteAccountRecord mine = RecordFrom(record);
  // The account this save is for: the one the caller's copy was loaded
  // from, with that copy (or what the same holder saved since) as the base;
  // without a mark of this process, the one at the position this caller
  // was told.
  std::optional<std::string> identity;
  std::optional<RemoteAccountRecord> loaded;
  const std::optional<Mark> mark = ReadMark(mine.data() + kMarkAt);
  // Fills `identity` and `loaded` when the mark leads to a known copy. The two refused states must
  // not fall through to the index, or the record could land on another account.
  switch (BaseOfSave(Known(), mark, Scope(), identity, loaded)) {
    case KnownRecords::BaseState::kGone: return kResultUnknown;       // the record it was loaded from
    case KnownRecords::BaseState::kForgotten: return kResultUnknown;  // what it changed is not known
    default: break;
  }
  std::optional<uint64_t> serial;
  if (identity) {
    serial = SerialOfKey(*identity);
  } else {
    const ToldIndex told = ResolveRemoteIndex(index);
    switch (told.kind) {
      case ToldIndex::Kind::kNone: return kResultUnknown;
      case ToldIndex::Kind::kSerial: serial = told.serial; break;
      case ToldIndex::Kind::kPast: {
        RemoteAccountRecord unused;
        // Counts from the present end of the file, not from the told list: with 3 records and
        // `past` 0 the index becomes 3, the count, and the save appends.
        index = store::ReadRemoteAccount(unused, -1) + told.past;
        break;
      }
      case ToldIndex::Kind::kPlace: break;
    }
  }
  bool gone = false;
  const int32_t r =
      SaveRAImpl(index, record, length, serial ? &*serial : nullptr, loaded ? &*loaded : nullptr, nullptr, &gone);
  if (gone) Known().Gone(Scope(), SerialKey(*serial));
  if (r != kResultOk) return r;
  // The saved record becomes the next base. If "me" was loaded, "x" saved and "me" set again, a
  // comparison with the first copy would find no change and leave "x" in the file.
  if (loaded) {
    MarkBytesFrom(mine, *loaded);
    Known().Saved(*mark, mine.span());
  }
  return r;
}

int32_t AddRAExport(const void* record, int32_t length) { return AddRAImpl(record, length); }

int32_t DeleteRAExport(int32_t index) {
  if (!IsInitialised()) return kResultNotInitialised;
  const ToldIndex told = ResolveRemoteIndex(index);
  if (told.kind == ToldIndex::Kind::kNone || told.kind == ToldIndex::Kind::kPast) return kResultUnknown;
  bool gone = false;
  const int32_t r = DeleteRAImpl(index, told.kind == ToldIndex::Kind::kSerial ? &told.serial : nullptr, &gone);
  // DeleteRAImpl drops the copies only after a delete of its own; this covers an account that was
  // already gone.
  if (gone) Known().Gone(Scope(), SerialKey(told.serial));
  return r;
}

int32_t GetRASettingImpl(const void* record, int32_t record_length, int32_t id, void* buffer, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, record_length)) return kResultTooSmall;
  auto rec = RecordIn(record);
  if (id == store::kRemoteWholeRecordId) {
    // A load's mark is no part of the record: its bytes read as 0.
    RemoteAccountRecord whole = RecordFrom(record);
    // Clears the mark in the local copy only, so the caller's record can still be saved by its
    // mark.
    if (HoldsMark(whole.data() + kMarkAt)) MarkBytesFrom(whole, RemoteAccountRecord());
    return PutText(base::RecordToText(whole.span()), buffer, length);
  }
  const base::FieldDef* f = store::RemoteAccountRecord::FieldById(id);
  return f == nullptr ? kResultUnknown : PutField(rec, *f, buffer, length);
}

int32_t SetRASettingImpl(void* record, int32_t record_length, int32_t id, const void* value, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, record_length)) return kResultTooSmall;
  // Settings are written straight into the caller's record; nothing reaches the file until a save
  // or add.
  auto rec = RecordOut(record);
  if (id == store::kRemoteWholeRecordId) {
    // A text without a mark leaves the record's own.
    const std::optional<Mark> mark = ReadMark(rec.data() + kMarkAt);
    (void)base::TextToRecord(TakeText(value, length), rec);
    // The mark was read before the text overwrote the record. Without putting it back, a later
    // SaveRA would go by index and write the record whole.
    if (mark && !HoldsMark(rec.data() + kMarkAt)) WriteMark(rec.data() + kMarkAt, *mark);
    return kResultOk;
  }
  const base::FieldDef* f = store::RemoteAccountRecord::FieldById(id);
  // An unknown id and a value TakeField refuses give the same answer.
  return f != nullptr && TakeField(rec, *f, value, length) ? kResultOk : kResultUnknown;
}

}  // namespace api
