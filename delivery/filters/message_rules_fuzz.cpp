// libFuzzer target for rule files. The input's first line holds the
// envelope sender and the recipient list, separated by a TAB; parts
// "=== filter.dat", "=== gabypass.dat" and "=== message" become the global
// rule file, its bypass list and the message file. Every line of the rule
// file also goes through the line parsers on its own. Nothing may crash,
// hang or read out of bounds; the parsers never make a line longer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "base/string_unit.h"
#include "delivery/connection.h"
#include "delivery/filters/message_rules.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/domains/domains.h"

namespace {

const std::string& ConfigDir() {
  static const std::string& dir = []() -> const std::string& {
    const std::string& config = store::FuzzConfigDir();
    store::AddDomainEntry("example.com");
    return config;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string& config = ConfigDir();
  const std::string rules = config + "/filter.dat";
  const std::string bypass = config + "/gabypass.dat";
  const std::string message = config + "/message.eml";
  for (const std::string* f : {&rules, &bypass, &message}) unlink(f->c_str());
  std::string_view head;
  for (const base::FuzzPart& part : base::SplitFuzzParts(in)) {
    if (part.name.empty()) head = part.bytes;
    if (part.name == "filter.dat") {
      base::WriteFileForFuzz(rules, part.bytes);
      size_t start = 0;
      while (start < part.bytes.size()) {
        size_t end = part.bytes.find('\n', start);
        if (end == std::string_view::npos) end = part.bytes.size();
        std::string line(part.bytes.substr(start, end - start));
        start = end + 1;
        const size_t before = line.size();
        const int at = delivery::RuleLineIsCondition(line);
        base::FuzzCheck(at >= 0 && at <= 4);
        uint8_t action = 0, current = 0;
        std::string params;
        (void)delivery::ParseRuleAction(line, action, current, false, params);
        base::FuzzCheck(action <= 4 && current <= 4 && line.size() <= before);
        const size_t value_before = line.size();
        (void)delivery::ParseRuleCondition(line);
        base::FuzzCheck(line.size() <= value_before);
      }
    }
    if (part.name == "gabypass.dat") base::WriteFileForFuzz(bypass, part.bytes);
    if (part.name == "message") base::WriteFileForFuzz(message, part.bytes);
  }
  head = head.substr(0, head.find('\n'));
  delivery::Connection conn;
  conn.sender = base::StrIndex(head, 0, '\t', false, true);
  delivery::SetRecipients(conn, base::StrIndex(head, 1, '\t', false, true));
  conn.message_file = message;
  bool deleted = false;
  (void)delivery::ProcessRulesFile(conn, rules, deleted, delivery::RuleScope{}, bypass);
  delivery::RuleScope account{delivery::RuleLevel::kAccount, 0, config, config + "/ruleanswers.dat"};
  (void)delivery::ProcessRulesFile(conn, rules, deleted, account, "");
  return 0;
}
