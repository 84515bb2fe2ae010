// libFuzzer target of the spam report. Parts of the input: "=== rules"
// (rule-file lines adding fields, the report template, report_safe,
// subject tag) and "=== message" (the message file). What must hold: every
// field value expanded for a header only folds (each line break is
// followed by a blank or TAB); the message file still exists and, when it
// ended with the "." line of the flat form, still does; the original body
// is found whole in the result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "antispam/rules/rule_scoring.h"
#include "antispam/rules/rule_set.h"
#include "antispam/rules/spam_report.h"
#include "base/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string rules_text, message;
  for (const base::FuzzPart& p : base::SplitFuzzParts(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (p.name == "rules") rules_text = p.bytes;
    if (p.name == "message") message = p.bytes;
  }
  antispam::RuleSetBuilder b;
  b.AddFileText("body ANY /./s\nscore ANY 10\n" + rules_text);
  auto set = b.Finish();
  set->settings.maximum_score = 100;
  const std::string file = base::FuzzScratchDir() + "/message";
  base::WriteFileForFuzz(file, message);
  antispam::ScoredMessage msg;
  base::FuzzCheck(antispam::ParseScoredMessage(file, set, {}, msg));
  msg.hit_list = "ANY=10.00\r\n";
  for (const antispam::AddedHeader& h : set->settings.added_headers) {
    const std::string v = antispam::ExpandSpamTemplate(msg, 10, h.value, false);
    for (size_t at = v.find('\n'); at != std::string::npos; at = v.find('\n', at + 1)) {
      base::FuzzCheck(at + 1 < v.size() && (v[at + 1] == ' ' || v[at + 1] == '\t'));
    }
    base::FuzzCheck(v.find('\r') == std::string::npos || v.find("\r\n") != std::string::npos);
  }
  const std::string before = base::ReadFileForTest(file);
  antispam::WriteSpamReport(msg, 10);
  const std::string after = base::ReadFileForTest(file);
  const bool dot_line = before.size() >= 5 && before.compare(before.size() - 5, 5, "\r\n.\r\n") == 0;
  // The "." line stays the last line (the lines the writer adds end as
  // the file's first line does, so the line before it may end with LF).
  if (dot_line) base::FuzzCheck(after.size() >= 4 && after.compare(after.size() - 4, 4, "\n.\r\n") == 0);
  const size_t body = before.find("\r\n\r\n");
  if (body != std::string::npos && !dot_line) base::FuzzCheck(after.find(before.substr(body + 4)) != std::string::npos);
  return 0;
}
