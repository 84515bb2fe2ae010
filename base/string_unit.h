// string_unit.h - items of delimited lists, search, replace, wildcard match,
// padding, trimming and quoted date formats.
//
// Lists of aliases, addresses, IP masks, folders and servers are stored
// throughout the system as one text with delimited items; StrIndex reads
// them, and its edge behaviour (trimming, empty items, out-of-range indexes)
// is relied on everywhere.
//
//   std::string b = StrIndex("a; b ;c", 1, ';');          // "b"
//   std::string rest = StrIndex("a;b;c", 1, ';', true);   // "b;c"
//   bool m = MatchWildcard("report.txt", "*.txt");        // true
//   std::string n = ExpandQuotedDateFormat("bak-\"yyyymmdd\".dat");
//
// Policies for the whole file:
// - Texts are byte strings (UTF-8 on this platform); all functions are
//   binary-safe (NUL bytes are ordinary bytes) unless a function says
//   otherwise. Letter case is ASCII-only.
// - Positions are 1-based; 0 means "not found".
// - Two trim rules: Trim/TrimLeft/TrimRight (the "platform trim") remove
//   every byte with code 0..32; TrimWS/TrimRightWS remove only blank, TAB,
//   CR and LF.
// - No function keeps state between calls or changes its inputs (StrReplace
//   changes the caller's string it is given). Thread-safe; dates are read
//   through the injectable clock of base/clock.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date_time.h"
#include "base/edition.h"

namespace base {

// Item number `index` (counted from 0) of the `delim`-separated list `s`.
// Unless `no_trim`, `s` is trimmed (platform trim) before it is split. The
// item is trimmed too (except in the automation edition, where an item keeps
// its own blanks). With `to_end` the result runs from the item's start to
// the end of `s`. Gives "" for an empty `s`, a negative `index` or an index
// past the last item. "a;;b" has the items "a", "" and "b"; a text without
// `delim` is item 0.
std::string StrIndex(std::string_view s, int index, char delim, bool to_end = false, bool no_trim = false);

// As StrIndex, but every run of consecutive `delim` counts as one delimiter
// (a leading or trailing run stays one delimiter: ";;a" has items "", "a").
std::string StrIndexCollapsed(std::string_view s, int index, char delim, bool to_end = false, bool no_trim = false);

// The common core of StrIndex (collapse = false) and StrIndexCollapsed
// (collapse = true). `edition` decides whether the item itself is trimmed
// (kApi) or keeps its blanks (kTarnollCom); the library's own edition by
// default.
std::string GetDelimitedItem(std::string_view s, int index, bool collapse, char delim, bool to_end, bool no_trim,
                             Edition edition = kEdition);

// The bytes of `s` from position `from` to position `to` inclusive. A
// length (to - from + 1) <= 0 or a `from` past the end gives ""; the length
// is cut at the end of `s`; a `from` below 1 starts at position 1 without
// shortening the length (from = 0 gives to + 1 bytes).
std::string CopyFromTo(std::string_view s, int from, int to);

// Replaces in `s` the first (or, with `replace_all`, every) occurrence of
// `old_text` by `new_text`, scanning left to right; occurrences do not
// overlap and inserted text is not scanned again. Without `case_sensitive`
// `old_text` is found ignoring ASCII letter case. An empty `old_text` leaves
// `s` unchanged.
void StrReplace(std::string& s, std::string_view old_text, std::string_view new_text, bool case_sensitive,
                bool replace_all);

// Position of the last `ch` in `s`; 0 if none.
size_t RPosChar(char ch, std::string_view s);

// Position of the last occurrence of `sub` in `s`, overlapping occurrences
// counted ("aa" in "aaa" gives 2); 0 if none or `sub` is empty.
size_t RPosStr(std::string_view sub, std::string_view s);

// First position p with from <= p <= to at which `sub` occurs wholly inside
// `s` (case-sensitive); 0 if none. from < 1 counts as 1; to = 0 or to past
// the end counts as the length of `s`; to < from, an empty `sub` or an empty
// `s` give 0.
size_t PosFromTo(std::string_view sub, std::string_view s, int from, int to);

// `s` with its first double-quoted section (both quotes and the text between;
// to the end of `s` when the second quote is missing) replaced by the current
// local date and time formatted with the section's trimmed text as a
// FormatDateTime format. Without a '"' in `s`, `s` unchanged. When the date
// cannot be formatted the format text itself is inserted.
std::string ExpandQuotedDateFormat(std::string_view s);

// `dt` formatted by `format`. Format letters, in upper or lower case: y/yy
// two-digit year, yyy/yyyy (or more) four-digit year; m, mm month without and
// with leading zero, mmm short and mmmm (or more) long English month name;
// d, dd day, ddd short and dddd (or more) long English day name; h, hh hour
// (24-hour clock); n, nn minute; s, ss second. m/mm stand for the minute
// when the format letter before them (ignoring non-letters, as in "hh:mm")
// was h/hh. Text between single quotes is copied without its quotes (to the
// end of `format` when the closing quote is missing); every other byte is
// copied. A `dt` outside the years 1..9999 (or not finite) gives nullopt.
std::optional<std::string> TryFormatDateTime(std::string_view format, DateTime dt);
// As TryFormatDateTime; "" when `dt` cannot be formatted.
std::string FormatDateTime(std::string_view format, DateTime dt);

// Fills `items` (emptied first) with the `delim`-separated items of `s`:
// an item ends at each `delim` and at the end of `s`; nothing follows a
// trailing delimiter ("a;;b" -> "a", "", "b"; ";a" -> "", "a"; "a;" -> "a";
// ";" -> ""). With `trim_items` each item is trimmed (platform trim) and
// empty items are dropped. Returns false for an empty `s`, true otherwise.
bool SplitString(std::string_view s, char delim, std::vector<std::string>& items, bool trim_items);

// The lines of `text`: each ends at an LF, and a CR right before the line's
// end is dropped with it (so LF and CR LF both end a line; a CR elsewhere is
// kept). A last line without LF counts; a final LF opens no empty line
// ("a\nb" and "a\r\nb\n" -> "a", "b"; "\n" -> ""; "" -> none).
std::vector<std::string> SplitTextLines(std::string_view text);

// True when `s` matches `mask`: '*' any run of bytes including none, '?'
// exactly one byte, every other byte compared exactly (case-sensitive). A
// mask without '*' and '?' compares the whole texts. Once the text is used
// up, the rest of the mask matches only if it is empty or exactly "*"
// ("a**" matches "ab" but not "a"). No length limit; time is at most
// proportional to length(s) * length(mask).
bool MatchWildcard(std::string_view s, std::string_view mask);

// True when `buffer` is at least as long as `suffix` and its last
// length(suffix) bytes equal `suffix` (case-sensitive); the comparison stops
// early, with "equal", at a NUL byte present at the same place in both.
// An empty `suffix` gives true.
bool EndsWithStr(std::string_view suffix, std::string_view buffer);

// Exactly `len` bytes: the first `len` bytes of `s` when it is longer, else
// `s` with `ch` repeated in front (PadLeft) or after it (PadRight).
std::string PadLeft(std::string_view s, uint16_t len, char ch);
std::string PadRight(std::string_view s, uint16_t len, char ch);

// Platform trim: `s` without bytes of code 0..32 at both ends / the start /
// the end.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
// The platform trim as a view into `s`, made without copying.
std::string_view TrimView(std::string_view s);

// White-space trim: `s` without blanks, TABs, CRs and LFs at both ends / at
// its end (other control bytes stay).
std::string TrimWS(std::string_view s);
std::string TrimRightWS(std::string_view s);

}  // namespace base
