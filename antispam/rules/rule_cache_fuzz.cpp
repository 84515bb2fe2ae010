// libFuzzer target of the reader of the compiled rules' cache (rule_cache.h)
// and of the matcher's bytes in it (RuleMatcher::Deserialize). The input is
// a byte of mode, then the bytes:
// - mode bit 0 clear: the bytes are a cache file, read for the key of the
//   rules below (DecodeRuleCache, then Deserialize of a good payload);
// - set: the bytes are the payload of a good file (a forger's, which the
//   checksum would pass), read as the matcher of the rules below.
// What must hold: nothing is read outside the input; a good file's payload
// lies inside it; a matcher read from any bytes scans texts for each rule
// without harm, and the starts it tells lie in order inside the text.
// Seeds: a whole file and a whole payload of these rules
// (tests/fuzz_seeds/rule_cache/).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "antispam/rules/rule_cache.h"
#include "antispam/rules/rule_matcher.h"
#include "base/expressions/regex.h"
#include "base/fuzz_support.h"

namespace {

// Rules of every text: factors with places, factors reported once,
// expressions of their own, two headers.
struct FuzzRules {
  std::vector<std::string> sources = {"free\\s+money",  "(?:viagra|cialis)",    "a\\d",     "b\\d",           "c[0-9]",
                                      "lottery winner", "shop\\.example\\.com", "<b>click", "\\b[a-z]{8,}\\b"};
  std::vector<antispam::MatcherPattern> in;
  FuzzRules() {
    const antispam::MatchText texts[] = {
        antispam::MatchText::kBody,   antispam::MatchText::kBody,    antispam::MatchText::kBody,
        antispam::MatchText::kHeader, antispam::MatchText::kHeader,  antispam::MatchText::kHeader,
        antispam::MatchText::kUri,    antispam::MatchText::kRawBody, antispam::MatchText::kFull};
    in.resize(sources.size());
    for (size_t i = 0; i < in.size(); ++i) {
      in[i].pattern = true;
      in[i].source = sources[i];
      in[i].flags = base::kRegexBase | base::kRegexCaseless;
      in[i].text = texts[i];
      in[i].header = texts[i] == antispam::MatchText::kHeader ? (i == 5 ? "From" : "Subject") : "";
    }
  }
};

void Scan(const antispam::RuleMatcher& m, size_t rules) {
  static const std::string texts[] = {"", "a1 b2 c3", "free  money and CIALIS, a lottery winner of lengthy words",
                                      std::string(300, 'x') + " free money " + std::string(300, 'y')};
  for (const std::string& text : texts) {
    antispam::RuleMatchState state(&m);
    std::vector<std::pair<size_t, size_t>> starts;
    for (size_t i = 0; i < rules + 1; ++i) {
      if (!state.MayMatch(i, text) || !state.MatchStarts(i, starts)) continue;
      size_t after = 0;
      for (const auto& [first, last] : starts) {
        FUZZ_CHECK(first >= after && first <= last && last <= text.size());
        after = last + 1;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const FuzzRules rules;
  static const antispam::RuleCacheKey key = antispam::MakeRuleCacheKey({}, false, rules.in);
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view payload;
  if ((data[0] & 1) == 0) {
    if (antispam::DecodeRuleCache(bytes, key, &payload) != antispam::RuleCacheRead::kGood) return 0;
    FUZZ_CHECK(payload.data() >= bytes.data() && payload.data() + payload.size() <= bytes.data() + bytes.size());
  } else {
    payload = bytes;
  }
  if (const auto m = antispam::RuleMatcher::Deserialize(payload, rules.in)) Scan(*m, rules.in.size());
  return 0;
}
