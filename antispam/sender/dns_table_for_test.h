// dns_table_for_test.h - a DnsSource that answers from a table, for the
// tests and fuzz targets of the rule engine's DNS tests.
//
//   antispam::DnsTable dns;
//   dns.Add("example.test", net::kDnsTypeTXT, "v=spf1 -all");
//   antispam::ScoringDns scoring(&dns);
//
// Names are compared in lower case; a name without entries gets a name
// error (response code 3); with `silent` set nothing responds. Questions
// are counted and logged in order. One thread at a time.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "antispam/sender/spf.h"
#include "base/ascii.h"

namespace antispam {

class DnsTable : public DnsSource {
 public:
  void Add(const std::string& name, uint16_t qtype, const std::string& item) {
    entries_[{base::LowerAscii(name), qtype}].push_back(item);
  }
  // The name exists (no error) but has no records of this type.
  void AddEmpty(const std::string& name, uint16_t qtype) { entries_[{base::LowerAscii(name), qtype}]; }
  void AddServerFailure(const std::string& name, uint16_t qtype) { failures_[{base::LowerAscii(name), qtype}] = 2; }
  // No server responds to this question.
  void AddNoResponse(const std::string& name, uint16_t qtype) { failures_[{base::LowerAscii(name), qtype}] = -1; }

  DnsAnswers Ask(std::string_view name, uint16_t qtype) override {
    log.emplace_back(std::string(name), qtype);
    DnsAnswers a;
    if (silent) return a;
    a.responded = true;
    const auto key = std::make_pair(base::LowerAscii(name), qtype);
    if (auto f = failures_.find(key); f != failures_.end()) {
      if (f->second < 0) return DnsAnswers{};
      a.rcode = static_cast<uint8_t>(f->second);
      return a;
    }
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      bool exists = false;
      for (const auto& [k, v] : entries_) exists = exists || k.first == key.first;
      a.rcode = exists ? 0 : 3;
      return a;
    }
    a.items = it->second;
    return a;
  }

  bool silent = false;
  std::vector<std::pair<std::string, uint16_t>> log;

 private:
  std::map<std::pair<std::string, uint16_t>, std::vector<std::string>> entries_;
  std::map<std::pair<std::string, uint16_t>, int> failures_;  // response code; -1 none
};

}  // namespace antispam
