// libFuzzer target of the rule-file parser. The input is one rule file.
// What must hold: every rule is found under its own name and names are
// unique; a pattern rule carries its compiled pattern; rule kinds and tests
// are known values; every meta rule is ordered once, after the meta rules
// it names (those of its own cycle read 0 and so name nothing); the
// defaults of a load are in place; and a message
// scored with the set ends with a total between 0 and the cap (the set's
// scores are the input's, so only the cap and finiteness are checked).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "antispam/rules/rule_scoring.h"
#include "antispam/rules/rule_set.h"
#include "base/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  antispam::RuleSetBuilder builder;
  builder.AddFileText(std::string_view(reinterpret_cast<const char*>(data), size));
  std::shared_ptr<antispam::RuleSet> set = builder.Finish();
  base::FuzzCheck(set->index.size() == set->rules.size());
  for (size_t i = 0; i < set->rules.size(); ++i) {
    const antispam::Rule& r = set->rules[i];
    base::FuzzCheck(set->Find(r.name) == static_cast<int>(i));
    base::FuzzCheck(static_cast<int>(r.kind) <= 5 && static_cast<int>(r.test) <= 3);
    if (r.test == antispam::RuleTest::kPattern) base::FuzzCheck(r.pattern != nullptr);
  }
  std::vector<size_t> order_of(set->rules.size(), set->rules.size());
  for (size_t k = 0; k < set->meta_order.size(); ++k) {
    const uint32_t at = set->meta_order[k];
    base::FuzzCheck(at < set->rules.size() && set->rules[at].kind == antispam::RuleKind::kMeta &&
                    order_of[at] == set->rules.size());
    order_of[at] = k;
  }
  for (size_t i = 0; i < set->rules.size(); ++i) {
    const antispam::Rule& r = set->rules[i];
    if (r.kind != antispam::RuleKind::kMeta) continue;
    base::FuzzCheck(order_of[i] < set->rules.size());
    if (!r.meta) continue;
    for (int32_t named : r.meta->References()) {
      const size_t n = static_cast<size_t>(named);
      if (set->rules[n].kind == antispam::RuleKind::kMeta) base::FuzzCheck(order_of[n] < order_of[i]);
    }
  }
  base::FuzzCheck(set->settings.required_hits != 0 && !set->settings.subject_tag.empty() &&
                  set->settings.rbl_timeout != 0);
  static const std::string file = [] {
    const std::string f = base::FuzzScratchDir() + "/message";
    base::WriteFileForFuzz(f, "From: Ann <ann@example.test>\r\nSubject: =?utf-8?q?Free?= money\r\nTo: b@x\r\n"
                              "Date: Tue, 15 Dec 2026 12:00:00 +0000\r\n\r\nBuy at http://shop.example.com/x\r\n");
    return f;
  }();
  const antispam::ScoreOutcome out = antispam::ScoreMessage(file, {}, false, set);
  base::FuzzCheck(out.read && !(out.total > 1000) && !std::isinf(out.total));
  return 0;
}
