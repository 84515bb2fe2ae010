/*
 * Holds the current value of every message text, starting from the built-in table, and lets
 * "strings.dat" replace values by name. A load runs from LoadStringsFile, which reads the file,
 * through ApplyStringsText, which cuts it into names and values, and ParseQuotedText, which
 * decodes a value, to SetLocalizedText, which stores it. The values are shared by all threads
 * behind one reader-writer lock, held just for a single read, store or reset. FormatMessageText
 * works on its arguments alone.
 */
#include "store/config/message_texts.h"

#include <sys/stat.h>

#include <array>
#include <cassert>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/ascii.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "store/config/config.h"

namespace store {

namespace {

// values[i] belongs to kMessageTexts[i]. Reset takes no lock itself: the constructor needs none,
// and ResetMessageTexts already holds `mu` exclusively.
struct Texts {
  std::shared_mutex mu;
  std::array<std::string, kMessageTextCount> values;
  Texts() { Reset(); }
  void Reset() {
    for (size_t i = 0; i < kMessageTextCount; ++i) values[i] = kMessageTexts[i].value;
  }
};

// Built on first use; C++ makes that initialization safe when several threads arrive together.
Texts& TheTexts() {
  static Texts texts;
  return texts;
}

// Lower-cased name -> index, made once.
const std::unordered_map<std::string, size_t>& NameIndex() {
  static const std::unordered_map<std::string, size_t> index = [] {
    std::unordered_map<std::string, size_t> m;
    for (size_t i = 0; i < kMessageTextCount; ++i) m.emplace(base::LowerAscii(kMessageTexts[i].name), i);
    return m;
  }();
  return index;
}

std::optional<size_t> Lookup(std::string_view name) {
  const auto& index = NameIndex();
  auto it = index.find(base::LowerAscii(name));
  if (it == index.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string MessageText(size_t index) {
  assert(index < kMessageTextCount && "message text index out of range");
  // The assert disappears under NDEBUG, so this test is what stops a read past the array in
  // release builds.
  if (index >= kMessageTextCount) return {};
  Texts& t = TheTexts();
  std::shared_lock lock(t.mu);
  // The copy is made before `lock` is released, so a later store cannot change what the caller
  // got.
  return t.values[index];
}

std::optional<std::string> FindMessageText(std::string_view name) {
  auto i = Lookup(name);
  if (!i) return std::nullopt;
  return MessageText(*i);
}

bool SetLocalizedText(std::string_view name, std::string_view value) {
  auto i = Lookup(name);
  if (!i) return false;
  Texts& t = TheTexts();
  std::unique_lock lock(t.mu);
  t.values[*i] = std::string(value);
  return true;
}

void ResetMessageTexts() {
  Texts& t = TheTexts();
  std::unique_lock lock(t.mu);
  t.Reset();
}

std::string ParseQuotedText(std::string_view value) {
  std::string out;
  bool inside = false;
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\'') {
      if (inside) out.append(value.substr(start, i - start));
      inside = !inside;
      start = i + 1;
      continue;
    }
    if (inside || c != '#') continue;
    unsigned code = 0;
    size_t j = i + 1;
    // Taking the remainder at each digit keeps long numbers from overflowing: "#300" goes 3, 30,
    // 44 and adds a comma.
    for (; j < value.size() && base::IsAsciiDigit(value[j]); ++j) code = (code * 10 + (value[j] - '0')) % 256;
    if (j > i + 1 && code != 0) out += static_cast<char>(code);
    // Steps back to the last digit so that the loop's ++i lands on the character after the code;
    // for a bare "#" it stays put.
    i = j - 1;
  }
  return out;
}

size_t ApplyStringsText(std::string_view text) {
  size_t set = 0;
  for (const std::string& raw : base::SplitTextLines(text)) {
    const std::string line = base::Trim(raw);
    if (line.empty()) continue;
    const std::string name = base::Trim(base::StrIndex(line, 0, '='));
    const std::string value = base::Trim(base::StrIndex(line, 1, '='));
    // Tests the raw value, so `name = ''` passes and sets the text to an empty string.
    if (name.empty() || value.empty()) continue;
    if (SetLocalizedText(name, ParseQuotedText(value))) ++set;
  }
  return set;
}

base::Status LoadStringsFile(const StringsLimits& limits) {
  const std::string path = base::NativePath(TheConfig().GetFolders().config + "strings.dat");
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  if (static_cast<uint64_t>(st.st_size) > limits.max_file_bytes) {
    return base::MakeError(base::ErrorCode::kInvalidArgument, "strings.dat is over the size limit");
  }
  auto text = base::ReadWholeFile(path);
  if (!text) return text.error();
  // Checked again because the file may have grown between stat and the read.
  if (text->size() > limits.max_file_bytes) {
    return base::MakeError(base::ErrorCode::kInvalidArgument, "strings.dat is over the size limit");
  }
  (void)ApplyStringsText(*text);
  return {};
}

// Inserted arguments are not scanned again, so a "%s" inside one stays. For example, "%s%% of %s"
// with the single argument "90" gives "90% of ".
std::string FormatMessageText(std::string_view text, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(text.size());
  auto next = args.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size()) {
      if (text[i + 1] == 's') {
        if (next != args.end()) out.append(*next++);
        ++i;
        continue;
      }
      if (text[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace store
