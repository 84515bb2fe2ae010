/*
 * Runs the "remote" and "schedule" commands against the configuration library, whose functions are
 * looked up in a loaded handle at run time and kept in one table that both commands share. A
 * remote account or a schedule is fetched as a block of raw bytes, changed in that buffer by
 * setting number and handed back whole, so a new value is not stored until AddRA, SaveRA or
 * SetConfigSetting is called; DeleteRA works on the index alone. No pointer of the table may be
 * called before BindAll has succeeded. For an existing account the words are checked first, then
 * the index, and only then is the record loaded.
 */
#include "tools/apictl_remote.h"

#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/numbers.h"
#include "base/record.h"
#include "store/config/schedule_record.h"
#include "store/domains/remote_accounts.h"
#include "tools/apictl_commands.h"
#include "tools/apictl_settings.h"

namespace apictl {

namespace {

constexpr int32_t kRaLength = static_cast<int32_t>(store::kRemoteAccountSize);
constexpr int32_t kSchedLength = static_cast<int32_t>(store::kScheduleSize);
using RaRecord = std::array<unsigned char, store::kRemoteAccountSize>;
using SchedRecord = std::array<unsigned char, store::kScheduleSize>;

struct RemoteApi {
  bool bound = false;
  int32_t (*GetRACount)() = nullptr;
  int32_t (*LoadRA)(int32_t, void*, int32_t) = nullptr;
  int32_t (*SaveRA)(int32_t, const void*, int32_t) = nullptr;
  int32_t (*AddRA)(const void*, int32_t) = nullptr;
  int32_t (*DeleteRA)(int32_t) = nullptr;
  int32_t (*GetRASetting)(const void*, int32_t, int32_t, void*, int32_t) = nullptr;
  int32_t (*SetRASetting)(void*, int32_t, int32_t, const void*, int32_t) = nullptr;
  int32_t (*GetScheduleSetting)(const void*, int32_t, int32_t, int32_t, void*, int32_t) = nullptr;
  int32_t (*SetScheduleSetting)(void*, int32_t, int32_t, int32_t, const void*, int32_t) = nullptr;
  int32_t (*GetConfigSetting)(int32_t, void*, int32_t) = nullptr;
  int32_t (*SetConfigSetting)(int32_t, const void*, int32_t) = nullptr;
};

// T comes from the field passed in, so the cast gives the pointer the field's signature. Nothing
// checks it against the library: a field's type must match its export exactly, or the call goes
// wrong.
template <typename T>
bool Bind(void* handle, const char* name, T& fn) {
  fn = reinterpret_cast<T>(dlsym(handle, name));
  if (fn == nullptr) std::fprintf(stderr, "apictl: the library has no export %s\n", name);
  return fn != nullptr;
}

bool BindAll(void* handle, RemoteApi& a) {
  // After one success the handle is no longer looked at. The chain below stops at the first
  // missing export, so one is reported, and `bound` stays false, so that the next command tries
  // again.
  if (a.bound) return true;
  a.bound = Bind(handle, "GetRACount", a.GetRACount) && Bind(handle, "LoadRA", a.LoadRA) &&
            Bind(handle, "SaveRA", a.SaveRA) && Bind(handle, "AddRA", a.AddRA) &&
            Bind(handle, "DeleteRA", a.DeleteRA) && Bind(handle, "GetRASetting", a.GetRASetting) &&
            Bind(handle, "SetRASetting", a.SetRASetting) && Bind(handle, "GetScheduleSetting", a.GetScheduleSetting) &&
            Bind(handle, "SetScheduleSetting", a.SetScheduleSetting) &&
            Bind(handle, "GetConfigSetting", a.GetConfigSetting) &&
            Bind(handle, "SetConfigSetting", a.SetConfigSetting);
  return a.bound;
}

RemoteApi& Api() {
  static RemoteApi api;
  return api;
}

std::string RaText(const RemoteApi& a, const RaRecord& rec, int32_t id) {
  std::array<char, 1024> buf{};
  const int32_t n = a.GetRASetting(rec.data(), kRaLength, id, buf.data(), static_cast<int32_t>(buf.size()));
  // A negative result is an error code and reads as an empty text; otherwise it is the length, so
  // the text needs no terminator.
  return n < 0 ? std::string() : std::string(buf.data(), static_cast<size_t>(n));
}

int32_t SetText(const RemoteApi& a, RaRecord& rec, int32_t id, const std::string& v) {
  return a.SetRASetting(rec.data(), kRaLength, id, v.data(), static_cast<int32_t>(v.size()));
}

// Adds one item with time of day `seconds` to `sched`; false with seven.
bool AddItem(const RemoteApi& a, SchedRecord& sched, int32_t seconds) {
  uint16_t count = 0;
  std::memcpy(&count, sched.data(), 2);
  if (count >= store::kScheduleItems) return false;
  // Items are numbered from 0, so the old count is the new item's number: with 2 items stored, the
  // new one is item 2 and the count in the record's first two bytes becomes 3.
  const int32_t item = count;
  ++count;
  std::memcpy(sched.data(), &count, 2);
  // Setting 0 is the value PrintSchedule shows as on or off, asking item 0 for it; setting 10 is
  // the item's time of day in seconds.
  const int32_t on = 1;
  (void)a.SetScheduleSetting(sched.data(), kSchedLength, item, 0, &on, 4);
  return a.SetScheduleSetting(sched.data(), kSchedLength, item, 10, &seconds, 4) == 0;
}

void PrintSchedule(const RemoteApi& a, const SchedRecord& sched) {
  uint16_t count = 0;
  std::memcpy(&count, sched.data(), 2);
  int32_t on = 0;
  (void)a.GetScheduleSetting(sched.data(), kSchedLength, 0, 0, &on, 4);
  std::printf("  schedule %s, %u item(s)\n", (on & 0xFF) != 0 ? "on" : "off", count);
  // Bounded by both, so a damaged count cannot ask for items the record has no room for.
  for (int32_t item = 0; item < count && item < store::kScheduleItems; ++item) {
    int32_t seconds = 0;
    (void)a.GetScheduleSetting(sched.data(), kSchedLength, item, 10, &seconds, 4);
    // 5025 seconds print as 01:23:45: 5025 / 3600 is 1, 5025 / 60 is 83 and leaves 23, 5025 % 60
    // is 45.
    std::printf("  item %d at %02d:%02d:%02d\n", item, seconds / 3600, seconds / 60 % 60, seconds % 60);
  }
}

int Fail(const std::string& what, int32_t r) {
  // -2 (API_IN_USE) of SaveRA and AddRA: a work file belongs to one account.
  if (r == -2) return Error(kExitFailed, what + ": another remote account names the same work file (setting 244)");
  return NotStored(what, "the library refused it (" + std::to_string(r) + ")");
}

// The index named by `text`: digits, below the count; nullopt with a message.
std::optional<int32_t> RemoteIndex(const RemoteApi& a, const std::string& text, int& code) {
  const int32_t count = a.GetRACount();
  // Preset for a badly written index; the branches where the word is right but the account or the
  // file is not change it to kExitFailed.
  code = kExitUsage;
  if (count < 0) {
    code = kExitFailed;
    Error(kExitFailed, "remote accounts cannot be read (" + std::to_string(count) + ")");
    return std::nullopt;
  }
  // A damaged remote.cfg: no index into it is told as if the file were whole.
  if (CheckRead("remote accounts") != kExitOk) {
    code = kExitFailed;
    return std::nullopt;
  }
  const auto v = ParseInteger(text, 0, INT32_MAX);
  // A sign is refused even if the number parses, so "+1" is no index.
  if (!v || text[0] == '+' || text[0] == '-') {
    Error(kExitUsage, "'" + text + "' is not a remote account index: give a number from `apictl remote list`");
    return std::nullopt;
  }
  if (*v >= count) {
    code = kExitFailed;
    Error(kExitFailed,
          "no remote account " + text + " (there are " + std::to_string(count) + "; `apictl remote list` lists them)");
    return std::nullopt;
  }
  return static_cast<int32_t>(*v);
}

// A value of a remote-account setting for people and as JSON.
std::pair<std::string, std::string> RaValue(const RemoteApi& a, const RaRecord& rec, const SettingSpec& s) {
  // Decided before the record is asked, so a secret's bytes are not even copied out of it for
  // display.
  if (s.secret) return {"(hidden)", "null"};
  std::array<unsigned char, 4096> buf{};
  const int32_t n = a.GetRASetting(rec.data(), kRaLength, s.id, buf.data(), static_cast<int32_t>(buf.size()));
  if (n < 0) return {"(" + std::to_string(n) + ")", "null"};
  if (s.type == ValueType::kText) {
    std::string t(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
    return {"\"" + t + "\"", JsonString(t)};
  }
  if (s.type == ValueType::kBlock) return {std::to_string(n) + " bytes", std::to_string(n)};
  int32_t v = 0;
  // `v` starts at 0 and at most 4 bytes are copied, so a shorter value leaves the remaining bytes
  // zero and a longer one cannot run past `v`.
  std::memcpy(&v, buf.data(), static_cast<size_t>(std::min(n, 4)));
  if (s.type == ValueType::kBoolean) v &= 0xFF;
  return {std::to_string(v), std::to_string(v)};
}

// Walks the items as PrintSchedule does and must change with it. A schedule that is on with one
// item at 27000 seconds gives {"on": true, "items": ["07:30:00"]}.
std::string ScheduleJson(const RemoteApi& a, const SchedRecord& sched) {
  uint16_t count = 0;
  std::memcpy(&count, sched.data(), 2);
  int32_t on = 0;
  (void)a.GetScheduleSetting(sched.data(), kSchedLength, 0, 0, &on, 4);
  std::string doc = std::string("{\"on\": ") + ((on & 0xFF) != 0 ? "true" : "false") + ", \"items\": [";
  for (int32_t item = 0; item < count && item < store::kScheduleItems; ++item) {
    int32_t seconds = 0;
    (void)a.GetScheduleSetting(sched.data(), kSchedLength, item, 10, &seconds, 4);
    char t[16];
    std::snprintf(t, sizeof t, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
    if (item > 0) doc += ", ";
    doc += JsonString(t);
  }
  return doc + "]}";
}

}  // namespace

// list and add are finished first because they need no existing index. The others check their
// words, then the index; delete stops there, while show, set and schedule-add load the record, the
// last two falling through to one shared SaveRA.
int RemoteCommand(void* handle, const std::vector<std::string>& args, size_t& i) {
  RemoteApi& a = Api();
  if (!BindAll(handle, a)) return 1;
  auto arg = [&](size_t k) -> const std::string* { return i + k < args.size() ? &args[i + k] : nullptr; };
  const std::string verb = arg(1) != nullptr ? *arg(1) : "";
  // The number of words the verb must have after it, 99 for an unknown verb. Testing the last one,
  // arg(1 + want), shows that all are there: set wants 3 and looks at arg(4).
  const size_t want = verb == "list"                            ? 0
                      : verb == "delete" || verb == "show"      ? 1
                      : verb == "schedule-add" || verb == "add" ? 2
                      : verb == "set"                           ? 3
                                                                : 99;
  if (want == 99 || arg(1 + want) == nullptr) {
    return Error(kExitUsage, want == 99
                                 ? "remote needs one of list, show, add, set, delete, schedule-add "
                                   "(`apictl help remote`)"
                                 : "remote " + verb + " needs " + std::string(FindCommand("remote", verb)->args) +
                                       " (`apictl help remote " + verb + "`)");
  }
  std::vector<std::string> p;
  // Copied out because arg() counts from `i`, which moves to the last required word on the next
  // line; after that only add moves it one further, for a password.
  for (size_t k = 0; k < want; ++k) p.push_back(*arg(2 + k));
  i += 1 + want;
  RaRecord rec{};
  if (verb == "list") {
    const int32_t n = a.GetRACount();
    if (n < 0) return Error(kExitFailed, "remote list: remote.cfg cannot be read (" + std::to_string(n) + ")");
    // A damaged remote.cfg is no shorter list.
    const std::string unread = LibraryFailure(LibraryNote::kNotRead);
    std::string doc = "[";
    for (int32_t k = 0; k < n; ++k) {
      // A record that does not load is left out while the others keep their own index, so the list
      // may have gaps and the closing count may be higher than the lines shown.
      if (a.LoadRA(k, rec.data(), kRaLength) != kRaLength) continue;
      SchedRecord sched{};
      (void)a.GetRASetting(rec.data(), kRaLength, store::kRemoteScheduleId, sched.data(), kSchedLength);
      uint16_t items = 0;
      std::memcpy(&items, sched.data(), 2);
      if (g_json_output) {
        if (doc.size() > 1) doc += ", ";
        doc += "{\"index\": " + std::to_string(k) + ", \"name\": " + JsonString(RaText(a, rec, 224)) +
               ", \"user\": " + JsonString(RaText(a, rec, 227)) + ", \"items\": " + std::to_string(items) + "}";
      } else {
        std::printf("%d %s user=%s items=%u\n", k, RaText(a, rec, 224).c_str(), RaText(a, rec, 227).c_str(), items);
      }
    }
    if (g_json_output) AddJsonDocument(doc + "]");
    std::fprintf(stderr, "remote accounts: %d\n", n);
    // Reported after the list, so that what could be read is still shown, but the exit status says
    // it is not whole.
    if (!unread.empty()) return Error(kExitFailed, "remote list: " + unread);
    return 0;
  }
  if (verb == "add") {
    std::string password = "-";
    // The password is optional: a next word that IsGroup accepts is not taken. Left out or given
    // as "-", it is asked for through ReadSecretLine, which keeps it off the command line.
    if (i + 1 < args.size() && !IsGroup(args[i + 1])) password = args[++i];
    if (p[0].empty()) return Error(kExitUsage, "a remote account needs a name");
    if (p[0].size() > 63 || p[1].size() > 127) {
      return Error(kExitUsage, "a remote account's name holds at most 63 bytes and its user 127");
    }
    if (password == "-") {
      auto read = ReadSecretLine("remote password for " + p[0]);
      if (!read) return kExitUsage;
      password = *read;
    }
    (void)SetText(a, rec, 224, p[0]);
    (void)SetText(a, rec, 227, p[1]);
    (void)SetText(a, rec, 234, password);
    const int32_t r = a.AddRA(rec.data(), kRaLength);
    if (r != 0) return Fail("remote add", r);
    std::printf("remote add %s: index %d\n", p[0].c_str(), a.GetRACount() - 1);
    return 0;
  }
  int code = 0;
  // The setting and value of "set" are checked before the index is looked at.
  std::optional<SettingSpec> spec;
  std::optional<std::string> bytes;
  std::optional<int32_t> seconds;
  if (verb == "set") {
    std::string why;
    spec = FindSetting(Scope::kRemote, p[1], why);
    if (!spec) return Error(kExitUsage, why);
    if (spec->id == store::kRemoteScheduleId) {
      return Error(kExitUsage, "the schedule is changed with `apictl remote schedule-add INDEX TIME`");
    }
    bytes = ParseValue(*spec, p[2], why);
    if (!bytes) return Error(kExitUsage, why);
  } else if (verb == "schedule-add") {
    seconds = ParseTimeOfDay(p[1]);
    if (!seconds)
      return Error(kExitUsage, "'" + p[1] + "' is not a time of day: give HH:MM, HH:MM:SS or seconds 0-86399");
  }
  const std::optional<int32_t> index = RemoteIndex(a, p[0], code);
  if (!index) return code;
  if (verb == "delete") {
    const int32_t r = a.DeleteRA(*index);
    if (r != 0) return Fail("remote delete", r);
    std::printf("remote delete %d: ok\n", *index);
    return 0;
  }
  // LoadRA answers the record's length on success; anything else, a shorter length included,
  // counts as unreadable and `rec` is not used.
  int32_t r = a.LoadRA(*index, rec.data(), kRaLength);
  if (r != kRaLength)
    return Error(kExitFailed, "remote account " + std::to_string(*index) + ": its record cannot be read (" +
                                  std::to_string(r) + ")");
  if (verb == "show") {
    SchedRecord sched{};
    (void)a.GetRASetting(rec.data(), kRaLength, store::kRemoteScheduleId, sched.data(), kSchedLength);
    std::string doc = "{\"index\": " + std::to_string(*index) + ", \"settings\": [";
    if (!g_json_output) std::printf("remote account %d: %s\n", *index, RaText(a, rec, 224).c_str());
    bool first = true;
    for (const SettingSpec& s : AllSettings(Scope::kRemote)) {
      if (s.id == store::kRemoteScheduleId || s.id == store::kRemoteWholeRecordId) continue;
      const auto [text, json] = RaValue(a, rec, s);
      if (g_json_output) {
        if (!first) doc += ", ";
        first = false;
        doc += "{\"id\": " + std::to_string(s.id) + ", \"name\": " + JsonString(s.name) + ", \"value\": " + json +
               (s.secret ? ", \"hidden\": true" : "") + "}";
      } else {
        std::printf("  %3d %-24s %s\n", s.id, s.name.c_str(), text.c_str());
      }
    }
    if (g_json_output) {
      AddJsonDocument(doc + "], \"schedule\": " + ScheduleJson(a, sched) + "}");
    } else {
      PrintSchedule(a, sched);
    }
    return 0;
  }
  if (verb == "set") {
    // Changes `rec` in memory only; if the library refuses the value here, SaveRA is not reached
    // and the stored account stays as it was.
    r = a.SetRASetting(rec.data(), kRaLength, spec->id, bytes->data(), static_cast<int32_t>(bytes->size()));
    if (r != 0) return Fail("remote set", r);
  } else {
    SchedRecord sched{};
    (void)a.GetRASetting(rec.data(), kRaLength, store::kRemoteScheduleId, sched.data(), kSchedLength);
    if (!AddItem(a, sched, *seconds)) {
      return Error(kExitFailed, "remote schedule-add: the schedule holds " + std::to_string(store::kScheduleItems) +
                                    " items already");
    }
    (void)a.SetRASetting(rec.data(), kRaLength, store::kRemoteScheduleId, sched.data(), kSchedLength);
    PrintSchedule(a, sched);
  }
  r = a.SaveRA(*index, rec.data(), kRaLength);
  if (r != 0) return Fail("remote save", r);
  std::printf("remote %s %d: ok\n", verb.c_str(), *index);
  return 0;
}

// Works on the schedules among the global settings. The block is read whole, changed by AddItem
// and written back by SetConfigSetting, so there is no separate save step as in RemoteCommand.
int ScheduleCommand(void* handle, const std::vector<std::string>& args, size_t& i) {
  RemoteApi& a = Api();
  if (!BindAll(handle, a)) return 1;
  auto arg = [&](size_t k) -> const std::string* { return i + k < args.size() ? &args[i + k] : nullptr; };
  const std::string verb = arg(1) != nullptr ? *arg(1) : "";
  const size_t want = verb == "show" ? 1 : verb == "add" ? 2 : 99;
  if (want == 99 || arg(1 + want) == nullptr) {
    return Error(kExitUsage, "schedule needs one of show SETTING, add SETTING TIME (`apictl help schedule`)");
  }
  std::string why;
  const auto spec = FindSetting(Scope::kGlobal, *arg(2), why);
  if (!spec) return Error(kExitUsage, why);
  // Type and size together mark a schedule: the item calls below treat the buffer as one, and
  // another kind of block read into it would be printed and changed as nonsense.
  if (spec->type != ValueType::kBlock || spec->capacity != store::kScheduleSize) {
    return Error(kExitUsage, "setting " + spec->name + " is not a schedule (149, 321, 355, 374 or 382)");
  }
  const int32_t id = spec->id;
  std::optional<int32_t> seconds = 0;
  if (want == 2) {
    seconds = ParseTimeOfDay(*arg(3));
    if (!seconds)
      return Error(kExitUsage, "'" + *arg(3) + "' is not a time of day: give HH:MM, HH:MM:SS or seconds 0-86399");
  }
  // Moved only once the words are accepted; arg() counts from `i`, so it may not be used for these
  // words after this line.
  i += 1 + want;
  SchedRecord sched{};
  int32_t r = a.GetConfigSetting(id, sched.data(), kSchedLength);
  // A full record is the only good answer; adding to a partly filled `sched` and writing it back
  // would wipe stored items.
  if (r != kSchedLength)
    return Error(kExitFailed, "schedule " + std::to_string(id) + ": cannot be read (" + std::to_string(r) + ")");
  if (verb == "add") {
    if (!AddItem(a, sched, *seconds)) {
      return Error(kExitFailed,
                   "schedule add: the schedule holds " + std::to_string(store::kScheduleItems) + " items already");
    }
    r = a.SetConfigSetting(id, sched.data(), kSchedLength);
    if (r != 0) return Error(kExitFailed, "schedule add: refused (" + std::to_string(r) + ")");
  }
  // Reached by both verbs: after add it shows the buffer just stored.
  if (g_json_output) {
    AddJsonDocument("{\"id\": " + std::to_string(id) + ", \"name\": " + JsonString(spec->name) +
                    ", \"schedule\": " + ScheduleJson(a, sched) + "}");
    return 0;
  }
  std::printf("schedule %d:\n", id);
  PrintSchedule(a, sched);
  return 0;
}

}  // namespace apictl
