/*
 * Reads and writes global settings by numeric id. An id is first looked up among the computed
 * ones; if it is not there, its row in the field table says where the value lies in the record and
 * how it crosses. Computed ids go through switches that fetch from the record's bytes, the folders
 * or the neighbouring services. Both exports hold lkGeneral for the whole call, which also guards
 * the copies of schedules kept between a get and a later set. A set that was accepted marks the
 * settings as unsaved.
 */
#include "api/settings_exports.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "api/library.h"
#include "api/marshal.h"
#include "base/codecs/compression.h"
#include "base/record.h"
#include "base/unload.h"
#include "delivery/download/migration.h"
#include "store/config/config.h"
#include "store/config/locks.h"
#include "store/config/schedule_record.h"
#include "store/config/settings_record.h"
#include "store/neighbours.h"

namespace api {

namespace {


constexpr uint32_t kId126First = 3900;   // on when the value is 1
constexpr uint32_t kId126Second = 3629;  // on when the value is 2
constexpr uint32_t kLookupSeparator = 24186;
constexpr uint32_t kPlatform = 22122;

// Ids that are not a plain field of the record.
enum Special : int32_t {
  // These ids must also have a row in kComputedSettings. That table decides whether an id counts
  // as special, so one listed only here would be taken for a plain field or an unknown id and a
  // set would not reach its case.
  kIdChoice126 = 126,
  kIdConfigFolder = 170,
  kIdNodeText = 210,
  kIdInstallFolder = 266,
  kIdSpamDbDate = 326,
  kIdSpamDbOther = 327,
  kIdAntiSpamVersion = 328,
  kIdAvDate = 329,
  kIdAvNumber = 330,
  kIdAvVersion = 331,
  kIdSeparator = 364,
  kIdMigrationFirst = 375,
  kIdMigrationLast = 381,
  kIdInterfaceVersion = 4096,
  kIdWholeRecord = 4097,
  kIdPlatform = 4098,
};

bool IsSpecial(int32_t id) { return FindComputedSetting(id) != nullptr; }

// A plain field of the record: the table's row, not one of the special ids.
const base::FieldDef* PlainField(int32_t id) {
  // Asked first because a special id can have a field row as well. Through its row, 126 would
  // cross as a single byte instead of the choice made from two.
  if (IsSpecial(id)) return nullptr;
  return store::SettingsRecord::FieldById(id);
}

// Anti-virus information: starts the engines for the read when they do not
// run, and stops them again afterwards.
int32_t GetAntivirusSetting(int32_t id, void* buffer, int32_t length) {
  store::AntivirusServices& av = store::Antivirus();
  bool started_here = false;
  if (!av.AntivirusRunning()) {
    if (!av.InitAntivirus()) return kResultUnknown;
    // Remembered so that engines which were already running are left running.
    started_here = true;
  }
  store::AntivirusInfo info;
  (void)av.GetAntivirusInfo(info);
  // The information is in a local by now, so the engines can stop before it is put. No return lies
  // between the start and this line.
  if (started_here) (void)av.DoneAntivirus();
  // The texts are cut to 31 characters here and 63 for the version, before the caller's length is
  // considered.
  if (id == kIdAvDate) return PutText(info.definitions_date.substr(0, 31), buffer, length);
  if (id == kIdAvNumber) return PutInteger(static_cast<uint32_t>(info.number), buffer, length);
  return PutText(info.version.substr(0, 63), buffer, length);
}

int32_t GetMigrationSetting(int32_t id, void* buffer, int32_t length) {
  // Zeroed first, so the decoding works on defined values even if the call fills nothing in.
  store::Pop3Status status{};
  (void)store::Delivery().GetPOP3ServiceStatus(status);
  return PutInteger(delivery::MigrationSettingValue(delivery::DecodeMigrationStats(status), id), buffer, length);
}

// The ids made of bytes of the record (126, 364, 4098), put from
// `record`; nullopt for any other id.
std::optional<int32_t> GetRecordSpecial(const store::SettingsRecord& record, int32_t id, void* buffer, int32_t length) {
  switch (id) {
    case kIdChoice126: {
      // The first byte wins: if both are set the value is 1. With only the second set it is 2,
      // with neither 0.
      const uint32_t v = base::LoadLE<uint8_t>(record.span(), kId126First) != 0    ? 1
                         : base::LoadLE<uint8_t>(record.span(), kId126Second) != 0 ? 2
                                                                                   : 0;
      return PutInteger(v, buffer, length);
    }
    case kIdSeparator: {
      // The view has length one even for a zero byte, which is what the setter stores for an empty
      // text.
      const char sep = static_cast<char>(base::LoadLE<uint8_t>(record.span(), kLookupSeparator));
      return PutText(std::string_view(&sep, 1), buffer, length);
    }
    case kIdPlatform: return PutInteger(base::LoadLE<uint8_t>(record.span(), kPlatform), buffer, length);
    default: return std::nullopt;
  }
}

int32_t GetSpecial(int32_t id, void* buffer, int32_t length) {
  store::Config& c = store::TheConfig();
  // Tries the ids made of record bytes first, inside the callback that hands out the record. An
  // empty result means the id is none of them, and the switch below takes over.
  if (std::optional<int32_t> put =
          c.ReadSettings([&](const store::SettingsRecord& s) { return GetRecordSpecial(s, id, buffer, length); })) {
    return *put;
  }
  switch (id) {
    case kIdConfigFolder: return PutText(c.GetFolders().config, buffer, length);
    case kIdNodeText: return PutText(c.GetFolders().node_text, buffer, length);
    case kIdInstallFolder: return PutText(c.GetFolders().install, buffer, length);
    case kIdSpamDbDate:
    case kIdSpamDbOther: {
      // One call delivers both texts; the id only chooses which one is put.
      std::string date, other;
      (void)store::AntiSpam().GetSpamDBInfo(date, other);
      return PutText(id == kIdSpamDbDate ? date : other, buffer, length);
    }
    case kIdAntiSpamVersion: return PutText("3.1 (1.5)", buffer, length);
    case kIdAvDate:
    case kIdAvNumber:
    case kIdAvVersion: return GetAntivirusSetting(id, buffer, length);
    case kIdInterfaceVersion: return PutText("8.3.5", buffer, length);
    case kIdWholeRecord: {
      std::string text = c.ReadSettings([](const store::SettingsRecord& s) { return base::RecordToText(s.span()); });
      return PutText(text, buffer, length);
    }
    default:
      // The migration ids are a range, 375 to 381, so they are tested here and not listed as
      // cases. Whatever else arrives is unknown.
      if (id >= kIdMigrationFirst && id <= kIdMigrationLast) return GetMigrationSetting(id, buffer, length);
      return kResultUnknown;
  }
}

// Stores a special id's value; false for ids that cannot be set.
bool SetSpecial(int32_t id, const void* value, int32_t length) {
  store::Config& c = store::TheConfig();
  switch (id) {
    case kIdChoice126: {
      uint32_t v = TakeInteger(value, length);
      c.WriteSettings([v](store::SettingsRecord& s) {
        // Both bytes are written in one callback, so the pair changes together. 1 gives 1 and 0, 2
        // gives 0 and 1, and another value such as 5 clears both and reads back as 0.
        base::StoreLE<uint8_t>(s.span(), kId126First, v == 1 ? 1 : 0);
        base::StoreLE<uint8_t>(s.span(), kId126Second, v == 2 ? 1 : 0);
        return 0;
      });
      return true;
    }
    case kIdNodeText: {
      // Longer texts are cut to 255 characters, not refused.
      std::string text = TakeText(value, length).substr(0, 255);
      c.UpdateFolders([&](store::Folders& f) { f.node_text = text; });
      return true;
    }
    // Returning true still makes the export answer success and mark the settings as unsaved.
    case kIdInstallFolder: return true;  // accepted and ignored
    case kIdSeparator: {
      std::string text = TakeText(value, length);
      // Only the first character counts: "ab" stores 'a'.
      uint8_t ch = text.empty() ? 0 : static_cast<uint8_t>(text[0]);
      c.WriteSettings([ch](store::SettingsRecord& s) {
        base::StoreLE<uint8_t>(s.span(), kLookupSeparator, ch);
        return 0;
      });
      return true;
    }
    case kIdWholeRecord: {
      std::string text = TakeText(value, length);
      c.WriteSettings([&](store::SettingsRecord& s) {
        (void)base::TextToRecord(text, s.span());
        return 0;
      });
      return true;
    }
    // Read-only ids end here, so the export answers kResultUnknown for them and marks nothing as
    // unsaved.
    default: return false;
  }
}

}  // namespace

namespace {

bool IsSettingsSchedule(int32_t id) {
  return std::find(std::begin(store::kSettingsScheduleIds), std::end(store::kSettingsScheduleIds), id) !=
         std::end(store::kSettingsScheduleIds);
}

// The settings' schedules as this process last handed them out (or was
// given them), by installation and id, under lkGeneral: a set of a
// schedule made from one writes what its caller changed since, item by
// item, onto the schedule as the process holds it now (which may hold
// another process's items loaded meanwhile).
std::map<std::pair<std::string, int32_t>, store::ScheduleRecord>& HandedOutSchedules() {
  static auto* schedules = base::FreedAtUnload(new std::map<std::pair<std::string, int32_t>, store::ScheduleRecord>);
  return *schedules;
}

// The configuration folder is part of the key, so a copy handed out for one installation is not
// used as the base for another.
std::pair<std::string, int32_t> ScheduleKey(int32_t id) { return {store::TheConfig().GetFolders().config, id}; }

}  // namespace

int32_t GetConfigSettingImpl(int32_t id, void* buffer, int32_t length) {
  // Taken before the initialisation check and held to the end, so the state cannot change between
  // the two under a caller that takes the same lock.
  store::LockGuard general(store::lkGeneral);
  if (!IsInitialised()) return kResultNotInitialised;
  if (const base::FieldDef* f = PlainField(id)) {
    const int32_t r = store::TheConfig().ReadSettings(
        [&](const store::SettingsRecord& s) { return PutField(s.span(), *f, buffer, length); });
    // Remembered only when the whole block reached the caller. After a failed put the earlier copy
    // stays the base.
    if (IsSettingsSchedule(id) && r == static_cast<int32_t>(store::kScheduleSize)) {
      std::memcpy(HandedOutSchedules()[ScheduleKey(id)].data(), buffer, store::kScheduleSize);
    }
    return r;
  }
  return GetSpecial(id, buffer, length);
}

// Takes no lock, so the caller must keep `record` unchanged during the call.
int32_t GetSettingOfRecord(const store::SettingsRecord& record, int32_t id, void* buffer, int32_t length) {
  if (const base::FieldDef* f = PlainField(id)) return PutField(record.span(), *f, buffer, length);
  return GetRecordSpecial(record, id, buffer, length).value_or(kResultUnknown);
}

int32_t SetConfigSettingImpl(int32_t id, const void* value, int32_t length) {
  store::LockGuard general(store::lkGeneral);
  if (!IsInitialised()) return kResultNotInitialised;
  bool stored = false;
  if (const base::FieldDef* f = PlainField(id)) {
    // A null or short value cannot be compared as a schedule and takes the ordinary field path
    // below.
    if (IsSettingsSchedule(id) && value != nullptr && length >= static_cast<int32_t>(store::kScheduleSize)) {
      store::ScheduleRecord mine;
      std::memcpy(mine.data(), value, store::kScheduleSize);
      auto& handed = HandedOutSchedules();
      const auto key = ScheduleKey(id);
      // Uses find and not [], which would insert an empty schedule and hide that none was handed
      // out.
      const auto base = handed.find(key);
      store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
        // Without an earlier copy there is no telling what the caller changed, so the value goes
        // in as a whole field.
        if (base == handed.end()) {
          (void)TakeField(s.span(), *f, value, length);
          return 0;
        }
        store::ScheduleRecord now;
        // Starts from the schedule as it is now. The merge puts onto it what differs between the
        // handed-out copy and the caller's, and the result is copied back into the record.
        std::memcpy(now.data(), s.data() + f->offset, store::kScheduleSize);
        (void)store::MergeScheduleChanges(base->second, mine, now);
        std::memcpy(s.data() + f->offset, now.data(), store::kScheduleSize);
        return 0;
      });
      // Stored after the write, because the merge still needs the old copy. It is the caller's
      // version and not the merged one: if another process's item were in the base, the caller's
      // next set, which lacks that item, would look like a removal.
      handed[key] = mine;  // the caller's copy now
    } else {
      store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
        (void)TakeField(s.span(), *f, value, length);
        return 0;
      });
    }
    stored = true;
  } else {
    stored = SetSpecial(id, value, length);
  }
  if (!stored) return kResultUnknown;
  MarkUnsaved();
  return kResultOk;
}

std::vector<int32_t> ReadableSettingIds() {
  std::vector<int32_t> ids;
  for (const ComputedSetting& c : kComputedSettings) ids.push_back(c.id);
  for (const base::FieldDef& f : store::kSettingsFields) {
    // Rows with a negative id cannot be asked for, and special ids were already added by the loop
    // above.
    if (f.id >= 0 && !IsSpecial(f.id)) ids.push_back(f.id);
  }
  // Sorting comes first because std::unique removes only equal neighbours. It drops the repeats
  // left by field rows that share an id.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<int32_t> WritableSettingIds() {
  std::vector<int32_t> ids = ReadableSettingIds();
  // Ids without a computed row are plain fields and stay. InstallFolder (266) stays too, since a
  // set of it is accepted. Erasing keeps the ascending order.
  std::erase_if(ids, [](int32_t id) {
    const ComputedSetting* c = FindComputedSetting(id);
    return c != nullptr && c->read_only;
  });
  return ids;
}

}  // namespace api
