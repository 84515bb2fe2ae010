// libFuzzer target of the eval tests' arguments. Each input line is an
// eval call ("check_rbl('s', 'list.test.', '4')") or, when it begins with
// "uri", the rest of a URI list rule's line ("rhs.test. A 2"); they become
// the rules of a set scored against a fixed message with a relay address,
// links and a Date, over a table of DNS answers. What must hold: every hit
// is a rule of the set, and the questions stay within the bounds (the
// relay, the first 20 link hosts with their addresses per zone, one SPF
// check).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "antispam/rules/rule_scoring.h"
#include "antispam/rules/rule_set.h"
#include "antispam/sender/dns_table_for_test.h"
#include "base/fuzz_support.h"
#include "net/dns_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string rules = "dns_available yes\nuse_spf 1\nwhitelist_from *@example.test\nok_locales ja\n";
  int n = 0, zones = 0;
  while (!in.empty()) {
    const size_t lf = in.find('\n');
    std::string line(in.substr(0, lf));
    in = lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);
    for (char& ch : line) {
      if (ch == '\r' || ch == '\0') ch = ' ';
    }
    const std::string name = "R" + std::to_string(n++);
    if (line.rfind("uri", 0) == 0) {
      rules += "urirhssub " + name + " " + line.substr(3) + "\n";
      ++zones;
    } else {
      rules += "header " + name + " eval:" + line + "\n";
      ++zones;  // a call may name any URI list rule
    }
  }
  antispam::RuleSetBuilder b;
  b.AddFileText(rules);
  const auto set = b.Finish();
  std::string message =
      "Received: from x ([192.0.2.7]) by y\r\nFrom: A <Ann@Example.test>\r\nTo: bob@example.net\r\n"
      "Subject: BOB \xe9\xe9 OFFER\r\nDate: Tue, 15 Dec 2026 12:00:00 +0000\r\n\r\n";
  for (int i = 0; i < 30; ++i) message += "http://h" + std::to_string(i) + ".d" + std::to_string(i) + ".test:80/\r\n";
  const std::string file = base::FuzzScratchDir() + "/message";
  base::WriteFileForFuzz(file, message);
  antispam::DnsTable table;
  table.Add("7.2.0.192.list.test", net::kDnsTypeA, "127.0.0.2");
  table.Add("7.2.0.192.list.test", net::kDnsTypeA, "127.0.0.6");
  table.Add("7.2.0.192.list.test", net::kDnsTypeTXT, "listed");
  table.Add("d1.test.rhs.test", net::kDnsTypeA, "127.0.0.4");
  table.Add("h2.d2.test", net::kDnsTypeA, "198.51.100.2");
  table.Add("example.test", net::kDnsTypeTXT, "v=spf1 ip4:192.0.2.0/24 -all");
  antispam::ScoringFacts facts;
  facts.dns_source = &table;
  facts.sender = "a@example.test";
  const antispam::ScoreOutcome out = antispam::ScoreMessage(file, facts, false, set);
  for (size_t pos = 0; pos < out.hit_list.size();) {
    const size_t end = out.hit_list.find("\r\n", pos);
    base::FuzzCheck(end != std::string::npos);
    base::FuzzCheck(set->Find(out.hit_list.substr(pos, out.hit_list.find('=', pos) - pos)) >= 0);
    pos = end + 2;
  }
  base::FuzzCheck(table.log.size() <= static_cast<size_t>(n) + 20 * (1 + static_cast<size_t>(zones)) + 1);
  return 0;
}
