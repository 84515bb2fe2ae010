// html_checks.h - the form tests of the anti-spam check: HTML only, images
// loaded from outside, no text behind the markup, scripts, a text
// alternative that differs from its HTML, configured phrases, a blank
// message, and the two charset tests (a charset whose words are not
// indexed, 8-bit text without a declared charset).
//
//   const antispam::SpamSettings& s = snapshot->settings;        // one snapshot per check
//   std::string charset = antispam::MarkSkippedCharset(conn, s, *rec.WordList);
//   antispam::CharsetState cs;
//   antispam::CharsetTestBeforeScan(conn, s, rec.WordList.get(), cs);
//   delivery::PrepareMessageScan(conn, rec);                      // fills the counts and the marks
//   antispam::CharsetTestsAfterScan(conn, s, rec.WordList.get(), cs);
//   bool hit = antispam::HTMLChecks(conn, s, rec.HtmlParts, rec.PlainParts, rec.BodyWords);
//
// Every test that fires sets its bit in conn.spam_tests and adds its score
// (ScoreHundredths of the setting) to conn.spam_score.
//
// Policies for the whole file:
// - Binary-safe byte texts; case is ASCII-only. The HTML and the text
//   alternative are read with base::ReadMessageText, at most about
//   kHtmlTextBytes each (the read stops at the first line past it). A
//   message that cannot be read gives empty texts.
// - Work is linear in the texts read, except the edit distance, which is
//   bounded by the first kCompareBytes bytes of each text.
// - No shared state: the settings are the caller's snapshot; each context
//   belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "antispam/spam_settings.h"
#include "delivery/connection.h"
#include "delivery/filters/part_scan.h"

namespace antispam {

// Bits of Connection::spam_tests set by these tests.
inline constexpr uint32_t kTestHtmlOnly = 0x1;
inline constexpr uint32_t kTestExternalImage = 0x2;
inline constexpr uint32_t kTestNoText = 0x4;
inline constexpr uint32_t kTestScript = 0x8;
inline constexpr uint32_t kTestAlternativesDiffer = 0x10;
inline constexpr uint32_t kTestBlankMessage = 0x20;
inline constexpr uint32_t kTestPhrase = 0x40;
inline constexpr uint32_t kTestCharset = 0x100;
inline constexpr uint32_t kTestMissingCharset = 0x200;

// How much of the HTML and of the text alternative is read.
inline constexpr size_t kHtmlTextBytes = 65536;
// How much of the start of the two alternatives is compared when their
// lengths are close.
inline constexpr size_t kCompareBytes = 256;

// A score of "spam.dat" in points as hundredths, truncated toward zero: 3.00
// gives 300, 2.30 gives 230 (a value written with two decimals is taken as
// written, not as its nearest binary fraction), -1.5 gives -150. A value
// that is not finite gives 0; one past the 32-bit range is held at its end.
int32_t ScoreHundredths(double points);

// `s` normalised for the comparisons of the HTML tests:
// 1. ASCII letters lowered, bytes 0..32 trimmed from both ends;
// 2. with `letters_only`: only a..z, blanks, TABs and LFs are kept (the
//    latter two as blanks), one-letter words are removed (with the blank
//    before them), and the ends are trimmed again;
// 3. each LF, TAB and NUL becomes a blank, each CR is dropped;
// 4. every run of blanks becomes one blank.
std::string NormalizeText(std::string_view s, bool letters_only);

// Runs the HTML tests (bits 0x1 to 0x40) and the blank-message test on the
// message file of `conn`, with `html_parts`, `plain_parts` and
// `body_has_words` from the content scan of that message. Returns true when
// at least one test fired; conn.spam_tests and conn.spam_score then carry
// its bit and score. Returns false without reading anything when the six
// switches are off and the phrase list is empty.
bool HTMLChecks(delivery::Connection& conn, const SpamSettings& settings, int32_t html_parts, int32_t plain_parts,
                bool body_has_words);

// True when `charset` is one of the ";"-separated `list` (ASCII case
// ignored). An empty charset is never listed, whatever the list holds.
bool CharsetListed(std::string_view charset, std::string_view list);

// What the charset tests of one check have decided so far.
struct CharsetState {
  bool scored = false;     // the charset test has added its score (at most once per check)
  bool no_learning = false;  // the message must not be learned
  bool reason = false;     // a charset test fired: the check's "Charset" reason
};

// Before the scan, when settings.skip_indexing_for_charsets is not empty:
// takes the message charset (base::GetMessageCharset: the Content-Type's
// charset, else the Subject's first encoded word's) and sets
// words.SkipWords when it is listed. Returns the charset ("" when the list
// is empty or the message has none or cannot be read).
std::string MarkSkippedCharset(const delivery::Connection& conn, const SpamSettings& settings,
                               delivery::WordCollector& words);

// The charset test before the scan: with settings.charset_spam on and
// words->SkipWords set, fires (bit 0x100, CharsetSpamScore) and marks the
// message not to be learned. `words` may be null (nothing happens).
void CharsetTestBeforeScan(delivery::Connection& conn, const SpamSettings& settings,
                           const delivery::WordCollector* words, CharsetState& state);

// After the scan: the charset test again (with SkipWords set, the message
// is not learned, and the score is added unless the test fired before),
// then the missing-charset test (settings.missing_charset on and
// words->MissingCharset set: bit 0x200, MissingCharsetScore, not learned).
// `words` may be null (nothing happens).
void CharsetTestsAfterScan(delivery::Connection& conn, const SpamSettings& settings,
                           const delivery::WordCollector* words, CharsetState& state);

}  // namespace antispam
