// config_text.h - small text routines shared by the configuration files and
// records: comment stripping, ";" lists, character checks for domain names
// and addresses, SQL literal quoting, fixed-width hexadecimal, appending one
// file to another, and the split send-limit field of the account record.
//
//   std::string v = store::StripComment("relay.example.com  # our relay");
//   std::string first = store::FirstItem("a.com;b.com;c.com");   // "a.com"
//   bool hit = store::MatchesList("spam; junk", subject, false);
//   bool ok = store::IsValidAddressChars(alias, /*no_at=*/true);
//   std::string hex = store::IntToHex8(255);                      // "000000FF"
//
// Policies for the whole file:
// - Texts are byte strings (UTF-8 on this platform). Letter case is
//   ASCII-only (base/ascii.h). "Trimmed" means the platform trim: every byte
//   of code 0..32 goes at both ends (base::Trim).
// - Positions are 1-based with 0 = not found, where any are exposed.
// - Every function except AppendFile is pure; all are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// Finds `marker` from the start of `text`. When the byte right after a found
// marker is the marker's first byte again (for "#": "##"), the marker is
// deleted, leaving that byte as plain text, and the search goes on after it.
// Otherwise (also when the marker ends the text) `text` is cut before the
// marker and trimmed. With no undoubled marker `text` keeps its bytes (less
// any doubling removed) and is not trimmed. An empty `marker` changes nothing.
void CutAtMarker(std::string& text, std::string_view marker);

// The configuration line `line` without its comment:
// 1. cut at the first "#" that is not doubled ("##" stands for one "#");
// 2. then cut at "// " the same way;
// 3. then, when it holds "/*", the bytes from the first "/*" through the
//    first "*/" are deleted (position of "*/" minus position of "/*" plus 2
//    bytes; nothing when that count is below 1 or there is no "*/") and the
//    result is trimmed either way.
// A line with no comment comes back unchanged, not trimmed.
std::string StripComment(std::string_view line);

// The lines of the text file `native_path` (LF or CR LF) each passed through
// StripComment and trimmed, empty ones left out. nullopt when the file
// cannot be read.
std::optional<std::vector<std::string>> ReadConfigLines(const std::string& native_path);
// The same lines of `text`.
std::vector<std::string> ConfigLinesOf(std::string_view text);

// The part of `s` before its first ";" (all of `s` when there is none), not
// trimmed.
std::string FirstItem(std::string_view s);

// True when `text` contains `list` (a list without ";"), or, for a list with
// ";", when it contains any non-empty item of the list after trimming.
// Substring test; without `case_sensitive` both sides are compared in ASCII
// lower case. An empty list, or one of only empty items, never matches.
bool MatchesList(std::string_view list, std::string_view text, bool case_sensitive);

// True when every byte below 127 of `name` is a letter, a digit, "-", ".",
// "[" or "]"; bytes of code 127 and above are accepted (UTF-8 names). An
// empty name passes (callers check emptiness themselves).
bool IsValidDomainChars(std::string_view name);

// True when `text` may be used as an address or alias: false as soon as a
// byte has code 128 or more, is a control byte (below 32 or 127), or is one
// of blank, double quote, "(", ")", ",", ":", "<", ">" or backslash. Without
// `no_at` ";", "[" and "]" are refused as well; with `no_at` "@" is refused.
// Every other printable ASCII byte passes. An empty text passes.
bool IsValidAddressChars(std::string_view text, bool no_at);

// `s` trimmed, every "," turned into ";" and every blank (code 32) removed:
// " a, b ,c " -> "a;b;c".
std::string NormalizeListText(std::string_view s);

// `s` with every single quote doubled, for use inside a '...' SQL literal.
// Only for building a literal where the database library's interface
// demands a whole statement text; new code passes values as bound
// parameters and never builds statements from values.
std::string SQLQuote(std::string_view s);

// `value` as exactly eight upper-case hexadecimal digits, zero-padded:
// 255 -> "000000FF". A negative 32-bit value is passed as its unsigned bits.
std::string IntToHex8(uint32_t value);

// Appends the bytes of file `source` to the end of the existing file
// `target`; both are stored or native paths (base::NativePath). Copies in
// blocks of 65536 bytes and at most the size `source` had when it was
// opened, so appending a file to itself ends. Returns true when both files
// opened, even if a read or write error ended the copy early (the target
// then holds what was written); false when `target` does not exist or
// either file cannot be opened (nothing is written).
bool AppendFile(std::string_view target, std::string_view source);

// The account record's 32-bit send-count limit, kept as two 16-bit halves:
// the high half at offset 1018, the low half at offset 1024 (little-endian).
// Reading (`write` false) returns (high << 16) | low and leaves `record`
// alone. Writing stores the halves of `value` and returns 0. A span shorter
// than an account record (2848 bytes) is not touched and gives 0.
inline constexpr size_t kSendLimitRecordSize = 2848;
inline constexpr size_t kSendLimitHighOffset = 1018;
inline constexpr size_t kSendLimitLowOffset = 1024;
uint32_t NumberSendLimitField(std::span<std::byte> record, uint32_t value, bool write);

}  // namespace store
