/*
 * Resolves setting names and numbers through one table for the whole process, filled at the first
 * lookup. LoadApiConstants fills the entries from a constants file or from the built-in list and
 * then publishes them by setting the loaded flag. After that, lookups scan the vector without a
 * lock, so nothing may change it while other threads read. Loading and resetting both take
 * lkGeneral first and the table's own mutex second.
 */
#include "api/property_names.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "api/property_constants.h"
#include "base/ascii.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "base/unload.h"
#include "store/config/config.h"
#include "store/config/locks.h"

namespace api {

namespace {

// The table is filled only while load_mutex is held and loaded is false;
// readers look at it only after seeing loaded true (acquire), so the filled
// vector is published whole and never changes while loaded. It lives on the
// heap and is never destroyed: the library's unload hook frees its entries
// after the static destructors of the process have run.
struct Table {
  std::mutex load_mutex;
  std::atomic<bool> loaded{false};
  std::vector<PropertyEntry> entries;
  // Counts completed loads and is not cleared by a reset, so callers compare two readings.
  std::atomic<int> loads{0};
};

Table& TheTable() {
  static Table* table = base::FreedAtUnload(new Table);
  return *table;
}

// The constants file: the first place that holds one, or "" for none.
std::string ConstantsFile() {
  const std::string install = store::TheConfig().GetFolders().install;
  if (install.empty()) return {};
  // The names are appended directly, so the folder must already end with a separator.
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
  // Pos counts from 1 and gives 0 for no match, so a line lacking either mark is dropped.
  if (base::Pos("=", raw) == 0 || base::Pos("//", raw) == 0) return std::nullopt;
  const std::string line = base::LowerAscii(raw);
  PropertyEntry e;
  // The whole line is searched, and string is tested first: "a string or a date" gives string.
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
  // Cuts at the second "=" and then at the first ";", so "Twice = 16 = 17;" leaves "16".
  rest = rest.substr(0, rest.find('='));
  const std::string number = base::Trim(rest.substr(0, rest.find(';')));
  e.value =
      number.find('$') != std::string::npos ? static_cast<int32_t>(base::HexToInt(number)) : base::StrToNum(number);
  return e;
}

// The constants the library was built with, as the generated file reads.
std::vector<PropertyEntry> BuiltInTable() {
  std::vector<PropertyEntry> entries;
  entries.reserve(BuiltInConstants().size());
  for (const PropertyConstant& c : BuiltInConstants()) {
    // Lowered and cut as in ParseLine, so both sources give equal names.
    entries.push_back({std::string(base::Utf8Cut(base::LowerAscii(c.name), kPropertyNameCapacity)), c.id, c.type});
  }
  return entries;
}

std::vector<PropertyEntry> ReadTable() {
  const std::string file = ConstantsFile();
  // Only a missing file leads here; one that exists but yields no lines leaves the table empty.
  if (file.empty()) return BuiltInTable();
  std::vector<PropertyEntry> entries;
  entries.reserve(200);
  const std::string text = base::LoadFileToString(file, false);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a line feed.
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
  if (TheTable().loaded.load(std::memory_order_acquire)) return;
  // Keep this lock order the same as in ResetPropertyTable, or the two could deadlock.
  store::LockGuard general(store::lkGeneral);
  std::lock_guard<std::mutex> lock(TheTable().load_mutex);
  // Another thread may have finished loading during the wait for the locks. The mutex already
  // orders the memory, so a relaxed read is enough.
  if (TheTable().loaded.load(std::memory_order_relaxed)) return;
  TheTable().entries = ReadTable();
  TheTable().loads.fetch_add(1, std::memory_order_relaxed);
  // Must come last: a reader that sees true goes straight to the entries.
  TheTable().loaded.store(true, std::memory_order_release);
}

base::Result<int32_t> FindProperty(std::string_view name) {
  LoadApiConstants();
  std::string text(base::Utf8Cut(name, kPropertyTextCapacity));
  // Only a leading digit selects the search by value, so "033" finds 33 but "-7" is sought as a
  // name.
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    const int32_t value = base::StrToNum(text);
    for (size_t i = 0; i < TheTable().entries.size(); ++i) {
      if (TheTable().entries[i].value == value) return static_cast<int32_t>(i);
    }
  } else {
    text = base::LowerAscii(text);
    for (size_t i = 0; i < TheTable().entries.size(); ++i) {
      if (TheTable().entries[i].name == text) return static_cast<int32_t>(i);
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
    const PropertyEntry& e = TheTable().entries[static_cast<size_t>(*at)];
    id = e.value;
    type = e.type;
    return {};
  }
  // Without an id from the caller the outputs stay untouched, yet the result is still OK.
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
  return TheTable().entries.size();
}

std::optional<PropertyEntry> PropertyAt(int32_t index) {
  LoadApiConstants();
  // The sign is tested before the cast, which would turn -1 into a huge index.
  if (index < 0 || static_cast<size_t>(index) >= TheTable().entries.size()) return std::nullopt;
  return TheTable().entries[static_cast<size_t>(index)];
}

void ResetPropertyTable() {
  store::LockGuard general(store::lkGeneral);
  std::lock_guard<std::mutex> lock(TheTable().load_mutex);
  TheTable().loaded.store(false, std::memory_order_release);
  TheTable().entries.clear();
  // Clearing alone may keep the capacity; this asks the vector to give the memory back.
  TheTable().entries.shrink_to_fit();
}

int PropertyTableLoadsForTest() { return TheTable().loads.load(std::memory_order_relaxed); }

}  // namespace api
