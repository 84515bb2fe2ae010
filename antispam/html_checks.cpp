#include "antispam/html_checks.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "base/ascii.h"
#include "base/expressions/edit_distance.h"
#include "base/string_unit.h"
#include "base/text/mime.h"

namespace antispam {
namespace {

bool IsBlank(char c) { return c == ' '; }

// Removes one-letter words from a text of letters and single separating
// blanks that starts and ends with a blank: walking down from the
// third-last byte, wherever the byte and the one two places further are
// blanks, the byte and the one after it go. The walk keeps the part
// already visited, in reverse, in `out`, so it takes linear time.
std::string DropOneLetterWords(const std::string& s) {
  if (s.size() < 3) return s;
  std::string out;  // the visited suffix, last byte first
  out.reserve(s.size());
  out.push_back(s[s.size() - 1]);
  out.push_back(s[s.size() - 2]);
  for (size_t i = s.size() - 2; i-- > 0;) {
    // out.back() is the byte after s[i]; the one before it in `out` is two
    // places after s[i].
    if (IsBlank(s[i]) && out.size() >= 2 && IsBlank(out[out.size() - 2])) {
      out.pop_back();  // s[i] and the byte after it go
      continue;
    }
    out.push_back(s[i]);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Adds a fired test's bit and score.
void Fire(delivery::Connection& conn, uint32_t bit, double points) {
  conn.spam.tests |= bit;
  const int64_t sum = static_cast<int64_t>(conn.spam.score) + ScoreHundredths(points);
  conn.spam.score = static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

// Whether `h` loads an image from outside: " src=" followed by "http://"
// or "https://", directly or after a double quote.
bool HasExternalSource(std::string_view h) {
  constexpr std::string_view kSrc = " src=";
  for (size_t at = h.find(kSrc); at != std::string_view::npos; at = h.find(kSrc, at + 1)) {
    std::string_view rest = h.substr(at + kSrc.size());
    if (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    if (rest.starts_with("http://") || rest.starts_with("https://")) return true;
  }
  return false;
}

// Whether the normalised text alternative `t` and the normalised text of
// the HTML `v` differ by more than the tolerance: lengths within 15 % of
// the longer one and the first kCompareBytes bytes equal or within an edit
// distance of a tenth of the text's.
bool AlternativesDiffer(const std::string& t, const std::string& v) {
  if (t == v) return false;
  const size_t longer = std::max(t.size(), v.size());
  const size_t diff = longer - std::min(t.size(), v.size());
  if (static_cast<uint64_t>(diff) * 100 > static_cast<uint64_t>(longer) * 15) return true;
  const std::string_view t0 = std::string_view(t).substr(0, kCompareBytes);
  const std::string_view v0 = std::string_view(v).substr(0, kCompareBytes);
  if (t0 == v0) return false;
  return base::LevenshteinDistance(t0, v0) > t0.size() / 10;
}

// The first ";" item of `phrases` (trimmed, lowered, empty ones skipped)
// that occurs in `h`.
bool HasPhrase(std::string_view h, std::string_view phrases) {
  size_t start = 0;
  while (start <= phrases.size()) {
    size_t end = phrases.find(';', start);
    if (end == std::string_view::npos) end = phrases.size();
    const std::string item = base::LowerAscii(base::Trim(phrases.substr(start, end - start)));
    if (!item.empty() && h.find(item) != std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

int32_t ScoreHundredths(double points) {
  if (!std::isfinite(points)) return 0;
  const double v = points * 100;
  if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  if (v <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  // A decimal written with two places lands a hair beside its whole number
  // of hundredths (2.3 x 100 = 229.99999999999997): take that number.
  const double nearest = std::round(v);
  if (std::fabs(v - nearest) < 1e-6) return static_cast<int32_t>(nearest);
  return static_cast<int32_t>(std::trunc(v));
}

std::string NormalizeText(std::string_view in, bool letters_only) {
  std::string s = base::Trim(base::LowerAscii(in));
  if (letters_only) {
    std::string kept = " ";
    kept.reserve(s.size() + 2);
    for (char c : s) {
      if (c >= 'a' && c <= 'z') {
        kept += c;
      } else if (c == ' ' || c == '\t' || c == '\n') {
        kept += ' ';
      }
    }
    kept += ' ';
    s = base::Trim(DropOneLetterWords(kept));
  }
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\r') continue;
    if (c == '\n' || c == '\t' || c == '\0') c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

bool HTMLChecks(delivery::Connection& conn, const SpamSettings& s, const ParsedMessage& message) {
  const int32_t html_parts = message.html_parts, plain_parts = message.plain_parts;
  if (!s.spam_html_parts_only && !s.spam_html_external_url && !s.spam_html_no_text && !s.spam_html_script &&
      !s.spam_html_equal && !s.spam_blank_mail && s.spam_html_other_filters.empty()) {
    return false;
  }
  bool fired = false;
  const auto fire = [&](uint32_t bit, double points) {
    Fire(conn, bit, points);
    fired = true;
  };
  if (s.spam_html_parts_only && html_parts > 0 && plain_parts == 0) fire(kTestHtmlOnly, s.spam_html_parts_only_score);
  if (html_parts > 0) {
    std::string h = NormalizeText(message.form_html, false);
    if (s.spam_html_external_url && HasExternalSource(h)) fire(kTestExternalImage, s.spam_html_external_url_score);
    if (s.spam_html_no_text && base::Trim(base::HTMLToPlainText(h)).empty()) {
      fire(kTestNoText, s.spam_html_no_text_score);
    }
    if (s.spam_html_script && (h.find("<javascript") != std::string::npos || h.find("<script") != std::string::npos)) {
      fire(kTestScript, s.spam_html_script_score);
    }
    if (s.spam_html_equal && html_parts == plain_parts) {
      const std::string t = NormalizeText(message.form_plain, true);
      // What stands before the body (the title, styles) is not shown: it
      // leaves the HTML here, for the phrase test below as well.
      const size_t body = h.find("<body");
      if (body != std::string::npos) h.erase(0, body);
      const std::string v = NormalizeText(base::HTMLToPlainText(h), true);
      if (AlternativesDiffer(t, v)) fire(kTestAlternativesDiffer, s.spam_html_equal_score);
    }
    if (!s.spam_html_other_filters.empty() && HasPhrase(h, s.spam_html_other_filters)) {
      fire(kTestPhrase, s.spam_html_other_filters_score);
    }
  }
  if (s.spam_blank_mail && !message.body_words && base::Trim(message.Field("Subject")).empty()) {
    fire(kTestBlankMessage, s.spam_blank_mail_score);
  }
  return fired;
}

void CharsetTestBeforeScan(delivery::Connection& conn, const SpamSettings& s, const ParsedMessage& message,
                           CharsetState& state) {
  if (!s.charset_spam || !message.charset_listed) return;
  Fire(conn, kTestCharset, s.charset_spam_score);
  state.scored = true;
  state.no_learning = true;
  state.reason = true;
}

void CharsetTestsAfterScan(delivery::Connection& conn, const SpamSettings& s, const ParsedMessage& message,
                           CharsetState& state) {
  const WordList& words = message.words;
  if (s.charset_spam && words.SkipWords) {
    state.no_learning = true;
    if (!state.scored) {
      Fire(conn, kTestCharset, s.charset_spam_score);
      state.scored = true;
      state.reason = true;
    }
  }
  if (s.missing_charset && words.MissingCharset) {
    Fire(conn, kTestMissingCharset, s.missing_charset_score);
    state.no_learning = true;
    state.reason = true;
  }
}

}  // namespace antispam
