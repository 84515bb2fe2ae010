#include "api/property_names.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "base/ascii.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/string_unit.h"
#include "base/system_unit.h"
#include "store/config.h"
#include "store/locks.h"

namespace api {

namespace {

// The table is filled only while g_load_mutex is held and g_loaded is
// false; readers look at it only after seeing g_loaded true (acquire), so
// the filled vector is published whole and never changes while loaded.
std::mutex g_load_mutex;
std::atomic<bool> g_loaded{false};
std::vector<PropertyEntry> g_entries;
std::atomic<int> g_loads{0};

// The constants file: the first place that holds one, or "" for none.
std::string ConstantsFile() {
  const std::string install = store::TheConfig().GetFolders().install;
  if (install.empty()) return {};
  const std::string places[] = {
      install + "api\\delphi\\apiconst.pas",
      install + "apiconst.pas",
      install + "..\\api\\apiconst.pas",
  };
  for (const std::string& place : places) {
    std::string native = base::NativePath(place);
    if (base::FileExists(native)) return native;
  }
  return {};
}

// One line of the file as an entry, or nothing when the line is not taken.
std::optional<PropertyEntry> ParseLine(std::string_view raw) {
  if (base::Pos("=", raw) == 0 || base::Pos("//", raw) == 0) return std::nullopt;
  const std::string line = base::LowerAscii(raw);
  PropertyEntry e;
  if (base::Pos(" string", line) != 0) {
    e.type = PropertyType::kString;
  } else if (base::Pos(" date", line) != 0) {
    e.type = PropertyType::kDate;
  } else {
    e.type = PropertyType::kInteger;
  }
  const size_t eq = line.find('=');
  e.name = std::string(base::Utf8Cut(base::Trim(std::string_view(line).substr(0, eq)), kPropertyNameCapacity));
  std::string_view rest = std::string_view(line).substr(eq + 1);
  rest = rest.substr(0, rest.find('='));
  const std::string number = base::Trim(rest.substr(0, rest.find(';')));
  e.value = number.find('$') != std::string::npos ? static_cast<int32_t>(base::HexToInt(number))
                                                   : base::StrToNum(number);
  return e;
}

std::vector<PropertyEntry> ReadTable() {
  std::vector<PropertyEntry> entries;
  entries.reserve(200);
  const std::string file = ConstantsFile();
  if (file.empty()) return entries;
  const std::string text = base::LoadFileToString(file, false);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto e = ParseLine(line)) entries.push_back(std::move(*e));
    start = end + 1;
  }
  return entries;
}

}  // namespace

void LoadApiConstants() {
  if (g_loaded.load(std::memory_order_acquire)) return;
  store::LockGuard general(store::lkGeneral);
  std::lock_guard<std::mutex> lock(g_load_mutex);
  if (g_loaded.load(std::memory_order_relaxed)) return;
  g_entries = ReadTable();
  g_loads.fetch_add(1, std::memory_order_relaxed);
  g_loaded.store(true, std::memory_order_release);
}

base::Result<int32_t> FindProperty(std::string_view name) {
  LoadApiConstants();
  std::string text(base::Utf8Cut(name, kPropertyTextCapacity));
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    const int32_t value = base::StrToNum(text);
    for (size_t i = 0; i < g_entries.size(); ++i) {
      if (g_entries[i].value == value) return static_cast<int32_t>(i);
    }
  } else {
    text = base::LowerAscii(text);
    for (size_t i = 0; i < g_entries.size(); ++i) {
      if (g_entries[i].name == text) return static_cast<int32_t>(i);
    }
  }
  if (text.empty()) return -1;
  return base::MakeError(base::ErrorCode::kNotFound, "Property " + text + " not found");
}

base::Status ResolveProperty(std::string_view name, std::optional<int32_t> empty_name_id, PropertyValueKind value,
                             int32_t& id, PropertyType& type) {
  base::Result<int32_t> at = FindProperty(name);
  if (!at) return at.error();
  if (*at >= 0) {
    const PropertyEntry& e = g_entries[static_cast<size_t>(*at)];
    id = e.value;
    type = e.type;
    return {};
  }
  if (!empty_name_id) return {};
  id = *empty_name_id;
  switch (value) {
    case PropertyValueKind::kDate: type = PropertyType::kDate; break;
    case PropertyValueKind::kOther: type = PropertyType::kInteger; break;
    case PropertyValueKind::kString:
    case PropertyValueKind::kNone: type = PropertyType::kString; break;
  }
  return {};
}

size_t PropertyCount() {
  LoadApiConstants();
  return g_entries.size();
}

std::optional<PropertyEntry> PropertyAt(int32_t index) {
  LoadApiConstants();
  if (index < 0 || static_cast<size_t>(index) >= g_entries.size()) return std::nullopt;
  return g_entries[static_cast<size_t>(index)];
}

void ResetPropertyTable() {
  store::LockGuard general(store::lkGeneral);
  std::lock_guard<std::mutex> lock(g_load_mutex);
  g_loaded.store(false, std::memory_order_release);
  g_entries.clear();
  g_entries.shrink_to_fit();
}

int PropertyTableLoadsForTest() { return g_loads.load(std::memory_order_relaxed); }

}  // namespace api
