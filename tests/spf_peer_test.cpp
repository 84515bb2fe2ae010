// SPF checks against the RFC 7208 test suite that pyspf ships in its
// documentation: spf_scenarios.py turns each scenario section into dnsmasq
// zones (dns_peer.h starts dnsmasq on a free loopback port with them), our
// check asks that dnsmasq over the network, and pyspf asks the same
// dnsmasq as a second opinion. Results with a code here (pass, fail,
// softfail, neutral, none) must be among the suite's accepted ones and
// agree with pyspf; the others are printed with our code and why. Under
// CI=true a missing dnsmasq, python3-spf or python3-yaml fails.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "antispam/sender/spf.h"
#include "base/test_support.h"
#include "net/dns_config.h"
#include "net/dns_resolver.h"
#include "tests/dns_peer.h"

namespace antispam {
namespace {

const char* kSuite = "/usr/share/doc/python3-spf/rfc7208-tests.yml.gz";

// Blank lines are dropped, so "a\n\nb\n" gives two entries, and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Unlike Lines, this keeps empty fields: "a,,b" gives three parts and "" gives one empty part. The
// rows of a .tests file need that, since their columns are read by position and an empty one must
// not shift the rest.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at = s.find(sep); at != std::string::npos; start = at + 1, at = s.find(sep, start)) {
    out.push_back(s.substr(start, at - start));
  }
  out.push_back(s.substr(start));
  return out;
}

// The index is the code SpfCheck returns, so the order of the names must follow those codes. A
// code outside 0 to 6 becomes "?" instead of reading past the table.
std::string Name(int code) {
  static const char* kNames[] = {"permerror", "none", "temperror", "fail", "pass", "neutral", "softfail"};
  return code >= 0 && code <= 6 ? kNames[code] : "?";
}

// One such result is enough: "permerror,fail" counts as having a code here, while "permerror"
// alone does not.
bool HasCodeHere(const std::vector<std::string>& accepted) {
  for (const std::string& r : accepted) {
    if (r == "pass" || r == "fail" || r == "softfail" || r == "neutral" || r == "none") return true;
  }
  return false;
}

// Scenarios where this system keeps a different reading, with the reason.
const std::map<std::string, std::string>& KnownDifferences() {
  // The keys are scenario ids as they stand in the first column of a .tests row. A scenario named
  // here is only listed, never asserted, even when our result is an accepted one.
  static const std::map<std::string, std::string> known = {
      {"include-none", "an include of a domain without a record ends the check with that domain's code (none)"},
      {"redirect-none", "redirect gives the target's code, none included"},
      {"redirect-after-all", "redirect acts where it stands in the record"},
      {"redirect-after-mechanisms1", "redirect acts where it stands in the record (here it loops until the limit)"},
  };
  return known;
}

TEST(SpfPeerTest, Rfc7208Scenarios) {
  // The import probe drops its error output, so a missing Python module shows up as output other
  // than "1\n".
  const bool have =
      !dns_peer::DnsmasqPeer::Program().empty() && access(kSuite, R_OK) == 0 &&
      base::CommandOutputForTest("/usr/bin/python3 -c 'import spf, yaml, DNS; print(1)' 2>/dev/null") == "1\n";
  if (!have) {
    // FAIL() returns from the test, so the skip below is reached only outside CI.
    if (dns_peer::InCI()) FAIL() << "dnsmasq-base, python3-spf or python3-yaml is missing under CI";
    GTEST_SKIP() << "dnsmasq, python3-spf or python3-yaml is not installed";
  }
  base::TempDirForTest dir;
  const std::string sections = base::CommandOutputForTest(std::string("/usr/bin/python3 ") + MAILSUITE_SPF_SCENARIOS +
                                                          " zones " + kSuite + " " + dir.path());
  // The script's output must begin with the number of sections. Anything else, such as an error
  // text, turns into 0 and stops the test at the next line, which prints it.
  const int count = std::atoi(sections.c_str());
  ASSERT_GT(count, 0) << sections;
  net::CreateDNSCache();
  int asserted = 0;
  std::ostringstream listed;
  for (int n = 0; n < count; ++n) {
    const std::string base = dir.path() + "/" + std::to_string(n);
    dns_peer::DnsmasqPeer peer;
    std::string why;
    if (!peer.Start(Lines(base::ReadFileForTest(base + ".args")), &why)) {
      // ADD_FAILURE does not return: the test is marked failed, and the remaining sections still
      // run.
      ADD_FAILURE() << "section " << n << ": " << why;
      continue;
    }
    // Each section starts its own dnsmasq, so the resolver must forget servers it noted as down
    // before it is pointed at the new port.
    net::ResetDNSDownState();
    net::SetDNSServers(false, 1, 2, "127.0.0.1:" + std::to_string(peer.port()));
    std::map<std::string, std::string> pyspf;
    for (const std::string& line :
         Lines(base::CommandOutputForTest(std::string("/usr/bin/python3 ") + MAILSUITE_SPF_SCENARIOS + " pyspf " +
                                          std::to_string(peer.port()) + " " + base + ".tests 2>&1"))) {
      const size_t sp = line.find(' ');
      // Cut at the first space only: the scenario id stands before it and the result after it.
      // Lines without a space are ignored.
      if (sp != std::string::npos) pyspf[line.substr(0, sp)] = line.substr(sp + 1);
    }
    for (const std::string& line : Lines(base::ReadFileForTest(base + ".tests"))) {
      const std::vector<std::string> f = Split(line, '\t');
      // The columns are the id, the three values handed to SpfCheck, and the accepted results
      // joined by commas.
      if (f.size() < 5) continue;
      const std::string& id = f[0];
      const std::vector<std::string> accepted = Split(f[4], ',');
      NetworkDnsSource network;
      ScoringDns dns(&network);
      const std::string ours = Name(SpfCheck(dns, f[1], f[2], f[3]));
      // If pyspf printed no line for this id, the lookup gives an empty string. That is not among
      // the accepted results, so the scenario is listed rather than asserted.
      const std::string& theirs = pyspf[id];
      const bool ours_ok = std::find(accepted.begin(), accepted.end(), ours) != accepted.end();
      const bool theirs_ok = std::find(accepted.begin(), accepted.end(), theirs) != accepted.end();
      const auto known = KnownDifferences().find(id);
      // The order of these branches matters: a known difference is taken out first, then scenarios
      // that accept only results without a code here, then those where pyspf itself misses the
      // suite's answer. Only what is left is asserted.
      if (known != KnownDifferences().end()) {
        listed << id << ": ours " << ours << ", suite " << f[4] << ": " << known->second << "\n";
      } else if (!HasCodeHere(accepted)) {
        if (!ours_ok) listed << id << ": ours " << ours << ", suite " << f[4] << ": no code of its own here\n";
      } else if (!theirs_ok) {
        listed << id << ": ours " << ours << ", suite " << f[4] << ", pyspf " << theirs
               << ": the zones do not reproduce it (TIMEOUT or names dnsmasq cannot serve)\n";
      } else {
        ++asserted;
        // Both checks are needed: with "fail,softfail" accepted, our softfail against pyspf's fail
        // passes the first and fails the second.
        EXPECT_TRUE(ours_ok) << id << ": got " << ours << ", want " << f[4];
        EXPECT_EQ(ours, theirs) << id << ": pyspf disagrees";
      }
    }
  }
  // Guards against a run in which every scenario ended up in the list and nothing was compared.
  EXPECT_GT(asserted, 0);
  std::cout << "asserted scenarios: " << asserted << "\nlisted:\n" << listed.str();
}

}  // namespace
}  // namespace antispam
