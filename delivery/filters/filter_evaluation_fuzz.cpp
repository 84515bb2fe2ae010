// libFuzzer target for content-condition evaluation: a message (part
// "=== message", the flat form a receiving component writes) and a list of
// conditions (part "=== conditions", one per line: six control bytes and
// the pattern; see Conditions below). Programs and DNS block lists are left
// out (they reach outside the process), and so are the attachment removals
// (they change the message), so every condition is a pure function of the
// message and its context.
//
// What must hold: a filter without parentheses is its conditions combined
// strictly left to right, each condition (with its NOT) evaluated on its
// own agreeing with the filter; a filter is evaluated alike twice, in a
// fresh record and in one that has scanned the message already; the message
// file is never changed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/system_unit.h"
#include "base/fuzz_support.h"
#include "base/string_unit.h"
#include "delivery/connection.h"
#include "delivery/filters/content_filters.h"
#include "delivery/filters/filter_evaluation.h"
#include "store/config/config_for_test.h"

namespace {

constexpr size_t kMaxConditions = 16;

// One condition per line of at least six bytes: byte 0 bit 0 AND (else
// OR), bit 1 NOT, bit 2 "(", bit 3 ")", bit 4 "smaller than"; byte 1 the
// kind; byte 2 the header type; byte 3 the operator; byte 4 the case flags;
// byte 5 the threshold in 64-byte steps; the rest the pattern.
delivery::ContentFilterConditions Conditions(std::string_view text) {
  delivery::ContentFilterConditions out;
  for (const std::string& line : base::SplitTextLines(text)) {
    if (line.size() < 6 || out.size() == kMaxConditions) continue;
    const auto b = [&line](size_t i) { return static_cast<uint8_t>(line[i]); };
    delivery::ContentFilterCondition c;
    c.JoinAnd = b(0) & 1;
    c.LogicalNot = (b(0) >> 1) & 1;
    c.BracketsLeft = (b(0) >> 2) & 1;
    c.BracketsRight = (b(0) >> 3) & 1;
    c.MessageSizeSmaller = (b(0) >> 4) & 1;
    c.Expression = b(1) % 11;
    if (c.Expression == delivery::kConditionProgram || c.Expression == delivery::kConditionBlockList) {
      c.Expression = delivery::kConditionText;
    }
    c.HeaderType = b(2) % 29;
    if (c.HeaderType == delivery::kHeaderRemoveAttachment || c.HeaderType == delivery::kHeaderReplaceAttachment) {
      c.HeaderType = delivery::kHeaderAnyLine;
    }
    c.ContainType = b(3) % 14;
    c.CaseFlags = b(4) & 3;
    c.Threshold = b(5) * 64;
    c.Contain = line.substr(6, 255);
    out.push_back(std::move(c));
  }
  return out;
}

bool HasBrackets(const delivery::ContentFilterConditions& cs) {
  for (const auto& c : cs) {
    if (c.BracketsLeft > 0 || c.BracketsRight > 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string temp = base::FuzzScratchDir() + "/temp";
  static const bool configured = (store::FuzzMessageConfig(temp), true);
  (void)configured;
  std::string_view message = "From: a@b.example\r\nSubject: hello\r\n\r\nbody\r\n.\r\n", conditions_text;
  for (const base::FuzzPart& p : base::SplitFuzzParts(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (p.name == "message") message = p.bytes;
    if (p.name == "conditions") conditions_text = p.bytes;
  }
  const delivery::ContentFilterConditions conditions = Conditions(conditions_text);
  const std::string file = base::FuzzScratchDir() + "/message.tmp";
  base::WriteFileForFuzz(file, message);

  delivery::Connection conn;
  conn.sender = "<a@b.example>";
  conn.message_file = file;
  conn.message_size = static_cast<int32_t>(message.size());
  delivery::SetRecipients(conn, "<ann@example.com>;<bob@remote.org>");

  delivery::ContentFilterRecord fresh;
  const bool once = delivery::EvaluateFilter(conn, conditions, fresh);
  delivery::ContentFilterRecord again = fresh;  // has scanned the message
  FUZZ_CHECK(delivery::EvaluateFilter(conn, conditions, again) == once);
  FUZZ_CHECK(!conditions.empty() || !once);

  if (!HasBrackets(conditions) && !conditions.empty()) {
    bool model = false;
    for (size_t i = 0; i < conditions.size(); ++i) {
      delivery::ContentFilterRecord own;
      own.ConditionList = &conditions;
      bool v = delivery::EvaluateCondition(conn, conditions[i], own);
      if (conditions[i].LogicalNot != 0) v = !v;
      model = i == 0 ? v : (conditions[i].JoinAnd != 0 ? model && v : model || v);
    }
    FUZZ_CHECK(model == once);
  }
  FUZZ_CHECK(base::LoadFileToString(file, false) == message);
  return 0;
}
