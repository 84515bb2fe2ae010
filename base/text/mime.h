// base/text/ - message text: MIME and RFC 822 helpers, the XML object tree,
// header fields, message file headers, the message text and the MIME walker,
// mailbox lists. Uses base/'s root, base/files/ and base/codecs/.
//
// mime.h - text helpers for mail headers, URLs, HTML bodies and RFC 822 dates.
//
// Decoding of RFC 2047 encoded words in header texts, parameters of
// structured header values (Content-Type, Content-Disposition), mail
// addresses in the angle-bracket form, charset names, URL encoding,
// decoding and extraction, UTF-8 <-> UTF-16 conversion, HTML-to-text
// conversion, and the RFC 822 date texts of log lines, Received and Date
// fields.
//
//   std::string subject = DecodeHeader("=?iso-8859-1?Q?Caf=E9?=");  // "Café" (UTF-8)
//   std::string cs = GetHeaderParam("charset", "text/plain; charset=\"utf-8\"");  // "utf-8"
//   std::string addr = NormalizeAddress("Ann <ann@example.com>");  // "<ann@example.com>"
//   std::string date = RFC822DateFromDateTime(LocalNow());  // "Sun, 13 Dec 2026 14:05:09 +0100"
//   std::u16string w = UTF8ToWide(text);                    // WideToUTF8(w) == text
//
// Policies for the whole file:
// - Texts are byte strings, taken as UTF-8 where they are text; every
//   operation is binary-safe (NUL is an ordinary byte) unless it says
//   otherwise. Letter case is ASCII-only.
// - Nothing here fails or throws: malformed input gives the documented
//   value. Every operation runs in time linear in its input (iconv aside,
//   which is linear too), and no result is longer than a small multiple of
//   the input. The parsers of message text also honour the named limits of
//   MimeLimits; what happens past a limit is said per function.
// - Dates and zones are those of the process's TZ (localtime_r, tm_gmtoff)
//   for the instant concerned, daylight-saving time included; "now" is read
//   through CurrentClock(). Day and month names are English, independent of
//   any locale.
// - No shared state apart from constant tables: every function is
//   thread-safe (iconv handles are opened per call).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date_time.h"

namespace base {

// ------------------------------------------------------------------ limits

// A short text of the stored formats holds at most this many bytes.
inline constexpr size_t kShortTextMax = 255;

// Limits of the parsers of message text. The defaults are far above what
// real mail holds and keep hostile input to bounded work.
struct MimeLimits {
  // DecodeHeader, GetHeaderParam and NormalizeAddress do not parse a text
  // longer than this (see each function for the result).
  size_t max_header_bytes = 1024 * 1024;
  // DecodeHeader decodes at most this many encoded words of one text; the
  // words after them stay as they are.
  size_t max_encoded_words = 4096;
  // "=?" followed by a charset name longer than this starts no encoded word.
  size_t max_charset_bytes = 64;
  // HTMLToPlainText gives "" for a body longer than this.
  size_t max_html_bytes = 64 * 1024 * 1024;
};

// --------------------------------------------------------- header texts

// The text `s` with its RFC 2047 encoded words decoded, without trailing
// blanks, TABs, CRs and LFs.
// - An encoded word is "=?" charset "?" letter "?" text "?=": the charset
//   holds no '?' (an RFC 2231 language suffix "*lang" is ignored), the
//   letter is one of Q, q, B, b, and the text runs to the first "?="
//   after the letter's '?'.
// - Q: every '_' becomes a blank, then "=XX" becomes its byte (QPDecode: a
//   non-hexadecimal digit counts as 0). B: Base64 (characters outside the
//   alphabet are skipped, '=' ends the data).
// - The decoded bytes are converted from the word's charset to UTF-8 with
//   iconv, unless the charset is UTF-8 or US-ASCII; with a charset iconv
//   does not know (or a name with other characters than letters, digits
//   and "-_.:()+") the bytes are kept as they are, and so is any byte iconv
//   cannot convert. Adjacent words of the same charset are converted as
//   one, so a character split across two words comes out whole.
// - White space (blanks, TABs, CRs, LFs) between two adjacent encoded words
//   is dropped (RFC 2047, section 6.2); all other text between and around
//   words stays as it is (folding is not undone).
// - "=?" that does not start a well-formed word stays as it is: a letter
//   other than Q/B, a missing '?' or "?=", a line break inside the word,
//   or a charset longer than limits.max_charset_bytes.
// Limits: a text longer than limits.max_header_bytes is returned without
// decoding (only trimmed); the words after the first
// limits.max_encoded_words stay as they are.
std::string DecodeHeader(std::string_view s, const MimeLimits& limits = {});

// The value of parameter `name` in a structured header value `header`
// (e.g. name "charset" in `text/plain; charset="utf-8"; format=flowed`).
// First `name` followed directly by '=' is looked for, without regard to
// case, as a whole name at a parameter boundary (at the start of `header`
// or after ';' or white space, outside double quotes); when there is
// none, anywhere in `header` (so "name" also finds "filename="). Blanks
// around the '=' are not allowed. The value is the text between the '"'
// after the '=' and the next '"' (to the end without a closing quote), or
// without a quote the text up to the next ';' (or the end); trimmed of
// bytes 0..32 either way. No backslash escapes, no RFC 2231 continuations.
// "" when the parameter is absent, `name` is empty, or `header` is longer
// than limits.max_header_bytes.
std::string GetHeaderParam(std::string_view name, std::string_view header, const MimeLimits& limits = {});

// Every value the structured header value `header` (a Content-Type or
// Content-Disposition value, unfolded or not) gives for the parameter
// `name`, read as RFC 2045 and RFC 2231 write parameters and as mail
// programs read them (Python's email package gives the same first value):
// - Items are separated by ';' outside double quotes. The first item is the
//   type or disposition word, unless it holds an '='. An item is attribute
//   '=' value, blanks, TABs and line breaks around both allowed; attributes
//   are compared without ASCII case. An item without '=' is passed over.
// - A value is a quoted string (the text between the '"' and the next '"'
//   that no backslash escapes, or the end of the item; a backslash before
//   '"' or '\' gives that byte, any other backslash stays) or a token (the
//   item's text after '=', trimmed of bytes 0..32).
// - `name*` (RFC 2231) is an extended value "charset'language'text": the
//   %XX escapes of the text are decoded and the bytes converted from the
//   charset to UTF-8 as DecodeHeader converts encoded words (kept as they
//   are for UTF-8, US-ASCII and charsets iconv does not know). Without two
//   apostrophes the whole value is the text.
// - `name*0`, `name*1`, ... are the pieces of one continued value, joined in
//   the order of their numbers (decimal, of any length, leading zeros
//   allowed: "*0000000001" is piece 1; a missing number is no gap); a
//   piece written `name*N*` is percent-decoded, and when any piece is, a
//   "charset'language'" at the start of the joined text applies to the
//   whole (Python's email reads it so).
// - Pieces that share a number are malformed, and readers differ: the
//   joined value is Python's reading (such pieces ordered by their text, a
//   plain one before an encoded one), followed by the other readings that
//   differ from it: the pieces in the order written, the first of each
//   number only, the last of each number only. A check of names (a
//   blocked type) thus sees every name a mail program may show.
// Order: the plain `name=` values as written, then the joined continued
// value (and its other readings), then the `name*` values; the first is
// the one mail programs show.
// Empty when the parameter is absent, `name` is empty, or `header` is
// longer than limits.max_header_bytes. Linear in `header`; every value
// comes from its own bytes, so the results hold at most a few bytes per
// byte of `header`.
std::vector<std::string> GetHeaderParamValues(std::string_view name, std::string_view header,
                                              const MimeLimits& limits = {});

// The first of GetHeaderParamValues; nullopt when there is none (an empty
// value given is "", not nullopt).
std::optional<std::string> GetHeaderParamValue(std::string_view name, std::string_view header,
                                               const MimeLimits& limits = {});

// The address of `addr` in the form "<local@domain>":
// 1. With a '<': '<' + the trimmed text between the last '<' and the first
//    '>' + '>'; when that '>' comes before the last '<' or there is no '>',
//    "<>". 2. Otherwise without '>': '<' + `addr` trimmed + '>'; with a '>'
//    but no '<', `addr` unchanged. 3. `strip_brackets` removes the first
//    and the last character. 4. `strip_comments` applies
//    StripAddressComments when the text holds '(' or a blank.
// The result is cut to kShortTextMax bytes without splitting a UTF-8
// sequence. "" gives "<>" ("" with strip_brackets). A text longer than
// limits.max_header_bytes counts as "".
std::string NormalizeAddress(std::string_view addr, bool strip_brackets = false, bool strip_comments = false,
                             const MimeLimits& limits = {});

// `s` without its parenthesised comments and blanks: repeatedly, from the
// first '(' through the first ')' is deleted (without a ')', the '(' and
// the byte after it); this stops when the first ')' comes before the first
// '('. Then, when blanks are left, they are all removed and the result is
// trimmed of bytes 0..32. "john (x) @a.b" gives "john@a.b".
std::string StripAddressComments(std::string_view s);

// ---------------------------------------------------------------- charsets

// `s` in lower case without '-', '_' and blanks: "ISO-8859-1" gives
// "iso88591".
std::string NormalizeCharsetName(std::string_view s);

// True when the normalised name equals "usascii", "ibm852" or "xuknown",
// or begins with "iso8859", "windows", "utf", "ucs", "cp125" or "iso10646".
bool IsKnownCharset(std::string_view normalized);

// A language code and the normalised names of its charsets, separated by
// blanks (used by the anti-spam language checks).
struct LocaleItem {
  std::string_view language;
  std::string_view charsets;
};
extern const std::array<LocaleItem, 11> kLocaleItems;

// The charset list of the locale item of `language` (compared without
// letter case): the first item with that code. nullopt for a language the
// table does not hold; "en" has an empty list.
std::optional<std::string_view> LocaleCharsets(std::string_view language);

// True when `charset`, in any common spelling ("Shift_JIS", "koi8-r"), is
// one of `language`'s charsets: both compared by NormalizeCharsetName,
// whole names only. False for an empty charset and an unknown language.
bool LocaleHasCharset(std::string_view language, std::string_view charset);

// ----------------------------------------------------------------------- URLs

// Every byte except '-', '.', '/', '0'..'9', 'A'..'Z', 'a'..'z' and '_'
// becomes '%' and two upper-case hexadecimal digits: "a b/c" gives
// "a%20b/c", byte 0xE9 gives "%E9".
std::string URLEncode(std::string_view s);

// Every '+' becomes a blank; each '%' with the (up to) two bytes after it
// becomes the byte HexToInt gives for them (non-hexadecimal digits count
// as 0); a decoded '%' or NUL, and every NUL of the input, comes out as '%'.
// "%41%2B" gives "A+", "100%" gives "100%", "%2541" gives "%41". The
// result is never longer than `s`.
std::string URLDecode(std::string_view s);

// A URL found in `text`, URL-decoded and trimmed of bytes 0..32.
// `prefix` "" means "http://". `start` is the 1-based position of the URL;
// 0 means the first position of `prefix` in `text` compared without ASCII
// case. The scan for the end begins after the prefix and stops before the
// first blank, '"' or '/' (only the host part), or with `full_url` before
// the first LF, blank, '"' or '<'; without such a byte the URL runs to the
// end. The result includes the prefix. "" when `start` is 0 and `prefix`
// does not occur, when `start` is negative, or when the scan would begin
// past the end of `text`.
std::string ExtractURL(std::string_view text, std::string_view prefix = {}, int start = 0, bool full_url = false);

// ------------------------------------------------------------------ UTF-16

// UTF-16 of UTF-8 text. Well-formed sequences (no overlong forms, no
// encoded surrogates, nothing above U+10FFFF) give their character, above
// U+FFFF as a surrogate pair; every other byte of 128 or more, including
// each byte of a sequence cut off by the end of `s`, gives U+DC80 + the
// byte. Never reads past `s`.
std::u16string UTF8ToWide(std::string_view s);

// UTF-8 of UTF-16 text; the inverse of UTF8ToWide, so
// WideToUTF8(UTF8ToWide(b)) == b for every byte string b. A surrogate pair
// gives one four-byte sequence; a lone U+DC80..U+DCFF gives the single
// byte it stands for; any other lone surrogate is encoded by itself as
// three bytes.
std::string WideToUTF8(std::u16string_view w);

// -------------------------------------------------------------------- HTML

// The readable text of an HTML body: CR LF pairs removed; "<br>", "<br/>"
// (any case) become CR LF and "&nbsp;" (any case) a blank; the other tags
// removed with StripHTMLTags (xml.h: a '<' without '>' stays, and of two
// '<' before a '>' only the later one starts the tag); the references
// decoded with XMLDecode (&amp;, and &lt; &gt; &quot; &apos; in any case;
// &#N; &#xH; to UTF-8; unknown or malformed ones stay); every run of
// blanks becomes one blank.
// "" for "" and for a body longer than limits.max_html_bytes.
std::string HTMLToPlainText(std::string_view s, const MimeLimits& limits = {});

// ------------------------------------------------------------------- dates

// 1..12 for "Jan".."Dec" (compared without ASCII case); 1 for anything else.
int MonthIndex(std::string_view name);

// A date-time record with Windows' field meanings: day_of_week 0 = Sunday
// .. 6 = Saturday.
struct SystemTime {
  int year = 0, month = 1, day_of_week = 0, day = 1;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Minutes to add to local time to get UTC for the current instant
// (CurrentClock()) in the process's TZ, daylight-saving time included:
// -60 in Central European winter time, 300 in US Eastern winter time.
int GetTimeZoneBias();
// The same for the local date-time `local` (resolved as TryDateTimeToUnixLocal does).
int GetTimeZoneBias(DateTime local);

// The zone text of a bias: '+' when the bias is 0 or negative, else '-',
// then the absolute bias as hours and minutes of two digits each: -60
// gives "+0100", 300 gives "-0500", -330 gives "+0530", 0 gives "+0000".
std::string TimeZoneTextFromBias(int bias);
// TimeZoneTextFromBias(GetTimeZoneBias()).
std::string TimeZoneText();

// "Sun, 13 Dec 2026 09:05:07 +0100": the English day abbreviation of
// t.day_of_week (computed from the date when outside 0..6), the day
// without leading zero, the English month abbreviation ("Jan" for a month
// outside 1..12), the year, hour, minute, second with two digits each,
// and `zone` (TimeZoneText() when empty).
std::string FormatRFC822Date(const SystemTime& t, std::string_view zone = {});

// The RFC 822 date text of the current instant (CurrentClock()) in local
// time with the local zone of that instant.
std::string RFC822DateNow();

// The RFC 822 date text of a local date-time, with the zone in force at
// that local time. A local time that a clock change skips or repeats is
// resolved as TryDateTimeToUnixLocal does; the text then names the resolved instant (its
// local fields and its zone), so it always denotes a real instant.
std::string RFC822DateFromDateTime(DateTime dt);

// FormatRFC822Date(t) with the zone in force at t's local date and time.
std::string RFC822DateFromSystemTime(const SystemTime& t);

}  // namespace base
