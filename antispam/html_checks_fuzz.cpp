// libFuzzer target for the form tests: the input holds the settings of
// "spam.dat" ("=== spam.dat" part) and a message file ("=== message" part,
// or the whole input when it has no parts). The message goes through its
// reading, the charset steps and the HTML tests as the check runs them.
// Nothing may crash, hang or read out of bounds; only the tests'
// own bits are set, each test scores once, and the result says whether an
// HTML test fired.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "antispam/html_checks.h"
#include "antispam/parsed_message.h"
#include "antispam/spam_settings.h"
#include "base/fuzz_support.h"
#include "delivery/connection.h"

namespace {

constexpr uint32_t kHtmlBits = antispam::kTestHtmlOnly | antispam::kTestExternalImage | antispam::kTestNoText |
                               antispam::kTestScript | antispam::kTestAlternativesDiffer |
                               antispam::kTestBlankMessage | antispam::kTestPhrase;
constexpr uint32_t kCharsetBits = antispam::kTestCharset | antispam::kTestMissingCharset;

// The score of each test bit under `s`.
int64_t ScoreOf(uint32_t bit, const antispam::SpamSettings& s) {
  switch (bit) {
    case antispam::kTestHtmlOnly: return antispam::ScoreHundredths(s.spam_html_parts_only_score);
    case antispam::kTestExternalImage: return antispam::ScoreHundredths(s.spam_html_external_url_score);
    case antispam::kTestNoText: return antispam::ScoreHundredths(s.spam_html_no_text_score);
    case antispam::kTestScript: return antispam::ScoreHundredths(s.spam_html_script_score);
    case antispam::kTestAlternativesDiffer: return antispam::ScoreHundredths(s.spam_html_equal_score);
    case antispam::kTestBlankMessage: return antispam::ScoreHundredths(s.spam_blank_mail_score);
    case antispam::kTestPhrase: return antispam::ScoreHundredths(s.spam_html_other_filters_score);
    case antispam::kTestCharset: return antispam::ScoreHundredths(s.charset_spam_score);
    case antispam::kTestMissingCharset: return antispam::ScoreHundredths(s.missing_charset_score);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view settings_text;
  std::string_view message = in;
  const std::vector<base::FuzzPart> parts = base::SplitFuzzParts(in);
  if (!parts.empty() && !(parts.size() == 1 && parts[0].name.empty())) {
    message = {};
    for (const base::FuzzPart& p : parts) {
      if (p.name == "spam.dat") settings_text = p.bytes;
      if (p.name == "message") message = p.bytes;
    }
  }
  antispam::SpamSettings s;
  std::vector<std::string> unknown;
  antispam::ParseSpamSettings(settings_text, s, unknown);

  const std::string path = base::FuzzScratchDir() + "/message.tmp";
  base::WriteFileForFuzz(path, message);
  delivery::Connection conn;
  conn.message_file = path;
  antispam::ParseOptions options;
  options.settings = &s;
  const antispam::ParsedMessage m = antispam::ParseMessage(path, options);
  antispam::CharsetState state;
  antispam::CharsetTestBeforeScan(conn, s, m, state);
  antispam::CharsetTestsAfterScan(conn, s, m, state);
  base::FuzzCheck((conn.spam.tests & ~kCharsetBits) == 0);
  base::FuzzCheck(state.reason == (conn.spam.tests != 0));
  const bool fired = antispam::HTMLChecks(conn, s, m);
  base::FuzzCheck((conn.spam.tests & ~(kHtmlBits | kCharsetBits)) == 0);
  base::FuzzCheck(fired == ((conn.spam.tests & kHtmlBits) != 0));

  // Each test that fired added its score once (when no sum can reach the
  // ends of the 32-bit range, where the score is held).
  int64_t expected = 0;
  bool small = true;
  for (uint32_t bit = 1; bit <= antispam::kTestMissingCharset; bit <<= 1) {
    const int64_t v = ScoreOf(bit, s);
    if (v > 100'000'000 || v < -100'000'000) small = false;
    if ((conn.spam.tests & bit) != 0) expected += v;
  }
  if (small) base::FuzzCheck(conn.spam.score == expected);

  const std::string normal = antispam::NormalizeText(message.substr(0, 4096), (size & 1) != 0);
  base::FuzzCheck(normal.find("  ") == std::string::npos && normal.find('\r') == std::string::npos);
  return 0;
}
