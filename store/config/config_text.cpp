/*
 * Turns raw configuration text into usable lines and values. ReadConfigLines loads a file and
 * hands its text to ConfigLinesOf, which runs each line through StripComment and so twice through
 * CutAtMarker. The remaining functions stand alone: they test or rewrite a text, split a number
 * over a record, or copy file bytes. No state is kept between calls, so no call order is needed.
 */
#include "store/config/config_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/ascii.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/record.h"
#include "base/string_unit.h"

namespace store {

// With marker "#", "a##b#c" becomes "a#b": the first pass copies "a" and restarts at the second
// "#", the next copies "#b" and cuts there.
void CutAtMarker(std::string& text, std::string_view marker) {
  if (marker.empty()) return;
  // Built in one pass: erasing each doubled marker in place would make a
  // line of many doubled markers cost quadratic time.
  std::string out;
  size_t copied = 0;  // text before this position is in `out`
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(marker, from);
    if (at == std::string::npos) {
      // Each doubled marker moves `copied` past at least one byte, so 0 means none was met and
      // `text` can stay as it is.
      if (copied == 0) return;
      out.append(text, copied, std::string::npos);
      text = std::move(out);
      return;
    }
    out.append(text, copied, at - copied);
    const size_t after = at + marker.size();
    if (after < text.size() && text[after] == marker[0]) {
      // A doubled marker: keep its second first-byte as plain text.
      copied = after;
      // Searching resumes beyond the kept byte, so it cannot begin a new marker: in "###" the
      // third "#" cuts and "#" remains.
      from = after + 1;
      continue;
    }
    text = base::Trim(out);
    return;
  }
}

std::string StripComment(std::string_view line) {
  std::string s(line);
  CutAtMarker(s, "#");
  CutAtMarker(s, "// ");
  size_t open = s.find("/*");
  if (open != std::string::npos) {
    size_t close = s.find("*/");
    // The first "*/" may stand before the "/*"; the count rule then deletes
    // nothing. A missing "*/" deletes nothing either (an unclosed comment is
    // kept rather than partly eaten).
    if (close != std::string::npos) {
      auto count = static_cast<ptrdiff_t>(close) - static_cast<ptrdiff_t>(open) + 2;
      if (count >= 1) s.erase(open, static_cast<size_t>(count));
    }
    s = base::Trim(s);
  }
  return s;
}

std::string FirstItem(std::string_view s) {
  size_t semi = s.find(';');
  return std::string(semi == std::string_view::npos ? s : s.substr(0, semi));
}

bool MatchesList(std::string_view list, std::string_view text, bool case_sensitive) {
  std::string l(list);
  std::string t(text);
  if (!case_sensitive) {
    l = base::LowerAscii(l);
    t = base::LowerAscii(t);
  }
  // A lone item is not trimmed, so its outer blanks must occur in the text too; items of a ";"
  // list are trimmed below.
  if (l.find(';') == std::string::npos) return base::Pos(l, t) > 0;
  std::string_view rest = l;
  for (;;) {
    size_t semi = rest.find(';');
    std::string item = base::Trim(rest.substr(0, semi));
    if (!item.empty() && base::Pos(item, t) > 0) return true;
    if (semi == std::string_view::npos) return false;
    rest.remove_prefix(semi + 1);
  }
}

bool IsValidDomainChars(std::string_view name) {
  for (char ch : name) {
    // Plain char may be signed; without the cast, UTF-8 bytes would compare as negative and miss
    // the test for 127 and above.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 127) continue;
    if (base::IsAsciiLetter(ch) || base::IsAsciiDigit(ch)) continue;
    if (ch == '-' || ch == '.' || ch == '[' || ch == ']') continue;
    return false;
  }
  return true;
}

bool IsValidAddressChars(std::string_view text, bool no_at) {
  constexpr std::string_view kNever = " \"(),:<>\\\x7f";
  constexpr std::string_view kNeverWithAt = ";[]";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 128 || c < 32) return false;
    if (kNever.find(ch) != std::string_view::npos) return false;
    // The conditional binds loosest: `no_at` picks either the "@" test or the whole search in
    // kNeverWithAt.
    if (no_at ? ch == '@' : kNeverWithAt.find(ch) != std::string_view::npos) return false;
  }
  return true;
}

std::string NormalizeListText(std::string_view s) {
  std::string trimmed = base::Trim(s);
  std::string out;
  out.reserve(trimmed.size());
  for (char ch : trimmed) {
    // Only code 32 is dropped here; a tab between items survives, since Trim reaches just the two
    // ends.
    if (ch == ' ') continue;
    out += (ch == ',') ? ';' : ch;
  }
  return out;
}

// The enclosing quotes are left to the caller: O'Brien becomes O''Brien.
std::string SQLQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char ch : s) {
    out += ch;
    if (ch == '\'') out += '\'';
  }
  return out;
}

std::string IntToHex8(uint32_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(8, '0');
  // Fills from the right, lowest four bits first; eight rounds use up all 32 bits.
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kDigits[value & 0xF];
    value >>= 4;
  }
  return out;
}

bool AppendFile(std::string_view target, std::string_view source) {
  std::string target_path = base::NativePath(target);
  std::string source_path = base::NativePath(source);
  if (target_path.empty() || source_path.empty()) return false;
  // Without O_CREAT a missing target fails here, before the source is opened. O_APPEND puts every
  // write at the current end.
  base::UniqueFd out(::open(target_path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  if (!out) return false;
  base::UniqueFd in(::open(source_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;

  // Bound the copy by the source's size at open time: when source and
  // target are the same file the source would otherwise never reach its end.
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return true;
  auto remaining = static_cast<uint64_t>(st.st_size > 0 ? st.st_size : 0);

  std::vector<char> block(65536);
  while (remaining > 0) {
    size_t want = remaining < block.size() ? static_cast<size_t>(remaining) : block.size();
    ssize_t n = ::read(in.get(), block.data(), want);
    if (n < 0 && errno == EINTR) continue;
    // A source that shrank after the size was taken reads 0 bytes here, which ends the loop before
    // `remaining` reaches 0.
    if (n <= 0) break;
    if (!base::WriteAll(out.get(), std::string_view(block.data(), static_cast<size_t>(n)))) break;
    remaining -= static_cast<uint64_t>(n);
  }
  return true;
}

// The halves are not adjacent, so bytes 1020 to 1023 between them are left alone. 70000 is stored
// as high 1 and low 4464, and reads back as 1 * 65536 + 4464.
uint32_t NumberSendLimitField(std::span<std::byte> record, uint32_t value, bool write) {
  if (record.size() < kSendLimitRecordSize) return 0;
  if (write) {
    base::StoreLE<uint16_t>(record, kSendLimitLowOffset, static_cast<uint16_t>(value & 0xFFFF));
    base::StoreLE<uint16_t>(record, kSendLimitHighOffset, static_cast<uint16_t>(value >> 16));
    return 0;
  }
  uint32_t high = base::LoadLE<uint16_t>(record, kSendLimitHighOffset);
  uint32_t low = base::LoadLE<uint16_t>(record, kSendLimitLowOffset);
  return (high << 16) | low;
}

// A readable file holding only comments gives an empty vector, not nullopt.
std::optional<std::vector<std::string>> ReadConfigLines(const std::string& native_path) {
  base::Result<std::string> text = base::ReadWholeFile(native_path);
  if (!text) return std::nullopt;
  return ConfigLinesOf(*text);
}

std::vector<std::string> ConfigLinesOf(std::string_view text) {
  std::vector<std::string> lines;
  for (const std::string& raw : base::SplitTextLines(text)) {
    // Trimmed again because StripComment returns a line without a comment untrimmed. Dropping
    // empty lines means an index in the result is not a line number of the file.
    std::string line = base::Trim(StripComment(raw));
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace store
