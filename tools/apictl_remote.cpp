#include "tools/apictl_remote.h"

#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/record.h"
#include "base/numbers.h"
#include "store/remote_accounts.h"
#include "store/schedule_record.h"

namespace apictl {

const char* const kRemoteHelp =
    "  remote list             list the remote accounts: index, name, remote user and\n"
    "                          the number of schedule items (passwords are not shown)\n"
    "  remote add NAME USER PASSWORD  add a remote account\n"
    "  remote set INDEX ID VALUE  change one setting (224-247) of a remote account\n"
    "  remote delete INDEX     delete a remote account and its work files\n"
    "  remote schedule-add INDEX SECONDS  add a schedule item at that time of day\n"
    "  schedule show ID        print a schedule held in the settings (149, 321, 355,\n"
    "                          374, 382): switch and items with their time of day\n"
    "  schedule add ID SECONDS  add an item at that time of day to the schedule\n"
    "                          (the settings are written by \"save\")\n";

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

template <typename T>
bool Bind(void* handle, const char* name, T& fn) {
  fn = reinterpret_cast<T>(dlsym(handle, name));
  if (fn == nullptr) std::fprintf(stderr, "apictl: the library has no export %s\n", name);
  return fn != nullptr;
}

bool BindAll(void* handle, RemoteApi& a) {
  if (a.bound) return true;
  a.bound = Bind(handle, "GetRACount", a.GetRACount) && Bind(handle, "LoadRA", a.LoadRA) &&
            Bind(handle, "SaveRA", a.SaveRA) && Bind(handle, "AddRA", a.AddRA) &&
            Bind(handle, "DeleteRA", a.DeleteRA) && Bind(handle, "GetRASetting", a.GetRASetting) &&
            Bind(handle, "SetRASetting", a.SetRASetting) &&
            Bind(handle, "GetScheduleSetting", a.GetScheduleSetting) &&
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
  const int32_t item = count;
  ++count;
  std::memcpy(sched.data(), &count, 2);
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
  for (int32_t item = 0; item < count && item < store::kScheduleItems; ++item) {
    int32_t seconds = 0;
    (void)a.GetScheduleSetting(sched.data(), kSchedLength, item, 10, &seconds, 4);
    std::printf("  item %d at %02d:%02d:%02d\n", item, seconds / 3600, seconds / 60 % 60, seconds % 60);
  }
}

int Fail(const char* what, int32_t r) {
  // -2 (API_IN_USE) of SaveRA and AddRA: a work file belongs to one account.
  std::printf("%s: failed (%d)%s\n", what, r,
              r == -2 ? ": another remote account names the same work file (setting 244)" : "");
  return 1;
}

}  // namespace

int RemoteCommand(void* handle, const std::vector<std::string>& args, size_t& i) {
  RemoteApi& a = Api();
  if (!BindAll(handle, a)) return 1;
  auto arg = [&](size_t k) -> const std::string* { return i + k < args.size() ? &args[i + k] : nullptr; };
  const std::string verb = arg(1) != nullptr ? *arg(1) : "";
  const size_t want = verb == "list" ? 0 : verb == "delete" ? 1 : verb == "schedule-add" ? 2 : verb == "add" || verb == "set" ? 3 : 99;
  if (want == 99 || arg(1 + want) == nullptr) {
    std::fprintf(stderr, "apictl: remote needs one of list, add NAME USER PASSWORD, set INDEX ID VALUE, "
                         "delete INDEX, schedule-add INDEX SECONDS\n");
    return 2;
  }
  std::vector<std::string> p;
  for (size_t k = 0; k < want; ++k) p.push_back(*arg(2 + k));
  i += 1 + want;
  RaRecord rec{};
  if (verb == "list") {
    const int32_t n = a.GetRACount();
    if (n < 0) return Fail("remote list", n);
    for (int32_t k = 0; k < n; ++k) {
      if (a.LoadRA(k, rec.data(), kRaLength) != kRaLength) continue;
      SchedRecord sched{};
      (void)a.GetRASetting(rec.data(), kRaLength, store::kRemoteScheduleId, sched.data(), kSchedLength);
      uint16_t items = 0;
      std::memcpy(&items, sched.data(), 2);
      std::printf("%d %s user=%s items=%u\n", k, RaText(a, rec, 224).c_str(), RaText(a, rec, 227).c_str(), items);
    }
    std::printf("remote accounts: %d\n", n);
    return 0;
  }
  if (verb == "add") {
    (void)SetText(a, rec, 224, p[0]);
    (void)SetText(a, rec, 227, p[1]);
    (void)SetText(a, rec, 234, p[2]);
    const int32_t r = a.AddRA(rec.data(), kRaLength);
    if (r != 0) return Fail("remote add", r);
    std::printf("remote add %s: index %d\n", p[0].c_str(), a.GetRACount() - 1);
    return 0;
  }
  const int32_t index = base::StrToNum(p[0]);
  if (verb == "delete") {
    const int32_t r = a.DeleteRA(index);
    if (r != 0) return Fail("remote delete", r);
    std::printf("remote delete %d: ok\n", index);
    return 0;
  }
  int32_t r = a.LoadRA(index, rec.data(), kRaLength);
  if (r != kRaLength) return Fail("remote load", r);
  if (verb == "set") {
    const int32_t id = base::StrToNum(p[1]);
    const base::FieldDef* f = store::RemoteAccountRecord::FieldById(id);
    if (f != nullptr && f->kind != base::FieldKind::kShortText && f->kind != base::FieldKind::kRaw) {
      const int32_t v = base::StrToNum(p[2]);
      r = a.SetRASetting(rec.data(), kRaLength, id, &v, 4);
    } else {
      r = SetText(a, rec, id, p[2]);
    }
    if (r != 0) return Fail("remote set", r);
  } else {
    SchedRecord sched{};
    (void)a.GetRASetting(rec.data(), kRaLength, store::kRemoteScheduleId, sched.data(), kSchedLength);
    if (!AddItem(a, sched, base::StrToNum(p[1]))) return Fail("remote schedule-add", -1);
    (void)a.SetRASetting(rec.data(), kRaLength, store::kRemoteScheduleId, sched.data(), kSchedLength);
    PrintSchedule(a, sched);
  }
  r = a.SaveRA(index, rec.data(), kRaLength);
  if (r != 0) return Fail("remote save", r);
  std::printf("remote %s %d: ok\n", verb.c_str(), index);
  return 0;
}

int ScheduleCommand(void* handle, const std::vector<std::string>& args, size_t& i) {
  RemoteApi& a = Api();
  if (!BindAll(handle, a)) return 1;
  auto arg = [&](size_t k) -> const std::string* { return i + k < args.size() ? &args[i + k] : nullptr; };
  const std::string verb = arg(1) != nullptr ? *arg(1) : "";
  const size_t want = verb == "show" ? 1 : verb == "add" ? 2 : 99;
  if (want == 99 || arg(1 + want) == nullptr) {
    std::fprintf(stderr, "apictl: schedule needs one of show ID, add ID SECONDS\n");
    return 2;
  }
  const int32_t id = base::StrToNum(*arg(2));
  const int32_t seconds = want == 2 ? base::StrToNum(*arg(3)) : 0;
  i += 1 + want;
  SchedRecord sched{};
  int32_t r = a.GetConfigSetting(id, sched.data(), kSchedLength);
  if (r != kSchedLength) return Fail("schedule: not a schedule setting", r);
  if (verb == "add") {
    if (!AddItem(a, sched, seconds)) return Fail("schedule add", -1);
    r = a.SetConfigSetting(id, sched.data(), kSchedLength);
    if (r != 0) return Fail("schedule add", r);
  }
  std::printf("schedule %d:\n", id);
  PrintSchedule(a, sched);
  return 0;
}

}  // namespace apictl
