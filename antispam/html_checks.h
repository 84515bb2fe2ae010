// html_checks.h - the form tests of the anti-spam check: HTML only, images
// loaded from outside, no text behind the markup, scripts, a text
// alternative that differs from its HTML, configured phrases, a blank
// message, and the two charset tests (a charset whose words are not
// indexed, 8-bit text without a declared charset).
//
//   const antispam::SpamSettings& s = snapshot->settings;        // one snapshot per check
//   antispam::ParsedMessage m = antispam::ParseMessage(conn.message_file, options);  // counts, marks, texts
//   antispam::CharsetState cs;
//   antispam::CharsetTestBeforeScan(conn, s, m, cs);
//   ... the Bayesian test ...
//   antispam::CharsetTestsAfterScan(conn, s, m, cs);
//   bool hit = antispam::HTMLChecks(conn, s, m);
//
// Every test that fires sets its bit in conn.spam.tests and adds its score
// (ScoreHundredths of the setting) to conn.spam.score.
//
// Policies for the whole file:
// - Binary-safe byte texts; case is ASCII-only. The HTML and the text
//   alternative are those of the parsed message (ParsedMessage::form_html
//   and form_plain: base::ReadMessageText's, at most about kHtmlTextBytes
//   each, the read stopping at the first line past it). A message that
//   could not be read gives empty texts.
// - Work is linear in the texts read, except the edit distance, which is
//   bounded by the first kCompareBytes bytes of each text.
// - No shared state: the settings are the caller's snapshot; each context
//   belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "antispam/parsed_message.h"
#include "antispam/spam_settings.h"
#include "delivery/connection.h"

namespace antispam {

// Bits of SpamVerdict::tests (Connection::spam) set by these tests.
inline constexpr uint32_t kTestHtmlOnly = 0x1;
inline constexpr uint32_t kTestExternalImage = 0x2;
inline constexpr uint32_t kTestNoText = 0x4;
inline constexpr uint32_t kTestScript = 0x8;
inline constexpr uint32_t kTestAlternativesDiffer = 0x10;
inline constexpr uint32_t kTestBlankMessage = 0x20;
inline constexpr uint32_t kTestPhrase = 0x40;
inline constexpr uint32_t kTestCharset = 0x100;
inline constexpr uint32_t kTestMissingCharset = 0x200;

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

// Runs the HTML tests (bits 0x1 to 0x40) and the blank-message test on
// `message` (its html_parts, plain_parts, body_words, form texts and
// Subject field). Returns true when at least one test fired;
// conn.spam.tests and conn.spam.score then carry its bit and score.
// Returns false without looking at the message when the six switches are
// off and the phrase list is empty.
bool HTMLChecks(delivery::Connection& conn, const SpamSettings& settings, const ParsedMessage& message);

// What the charset tests of one check have decided so far.
struct CharsetState {
  bool scored = false;     // the charset test has added its score (at most once per check)
  bool no_learning = false;  // the message must not be learned
  bool reason = false;     // a charset test fired: the check's "Charset" reason
};

// The charset test before the words are scored: with settings.charset_spam
// on and the message's charset listed (message.charset_listed: the reading
// set the word list's SkipWords for it before any word), fires (bit 0x100,
// CharsetSpamScore) and marks the message not to be learned.
void CharsetTestBeforeScan(delivery::Connection& conn, const SpamSettings& settings, const ParsedMessage& message,
                           CharsetState& state);

// After the Bayesian test: the charset test again (with the word list's
// SkipWords set, by the message's charset or a part's, the message is not
// learned, and the score is added unless the test fired before), then the
// missing-charset test (settings.missing_charset on and the word list's
// MissingCharset set: bit 0x200, MissingCharsetScore, not learned).
void CharsetTestsAfterScan(delivery::Connection& conn, const SpamSettings& settings, const ParsedMessage& message,
                           CharsetState& state);

}  // namespace antispam
