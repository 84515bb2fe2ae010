// ip_mask_check - checks MatchIPMask and InSubnet against a table made by
// ip_mask_cases.py from Python's ipaddress module.
//
//   python3 ip_mask_cases.py > cases.tsv && ip_mask_check cases.tsv
//   python3 ip_mask_cases.py | ip_mask_check
//
// Each line is `ip<TAB>mask<TAB>expected` (0 or 1). Rows whose mask is
// "net/bits" with a decimal bits are also checked through InSubnet
// directly. Prints the first mismatches and a summary line; exits 1 on any
// mismatch, on a malformed line or when the table is too short to mean
// anything.
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "base/host_address.h"

namespace {

constexpr int kMinRows = 1000;
constexpr int kShownMismatches = 10;

bool DecimalBits(std::string_view s, int& bits) {
  if (s.empty() || s.size() > 2) return false;
  bits = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::ifstream file;
  if (argc > 1) {
    file.open(argv[1], std::ios::binary);
    if (!file) {
      std::cerr << "cannot open " << argv[1] << "\n";
      return 1;
    }
  }
  std::istream& in = argc > 1 ? static_cast<std::istream&>(file) : std::cin;

  int rows = 0;
  int failed = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    size_t t1 = line.find('\t');
    size_t t2 = t1 == std::string::npos ? std::string::npos : line.find('\t', t1 + 1);
    if (t2 == std::string::npos || line.size() != t2 + 2 || (line[t2 + 1] != '0' && line[t2 + 1] != '1')) {
      std::cerr << "malformed line " << rows + 1 << ": " << line << "\n";
      return 1;
    }
    ++rows;
    std::string_view row(line);
    std::string_view ip = row.substr(0, t1);
    std::string_view mask = row.substr(t1 + 1, t2 - t1 - 1);
    bool want = line[t2 + 1] == '1';

    bool got = base::MatchIPMask(ip, mask);
    std::string what = "MatchIPMask('" + std::string(ip) + "', '" + std::string(mask) + "')";
    bool ok = got == want;
    size_t slash = mask.find('/');
    int bits = 0;
    if (ok && slash != std::string_view::npos && DecimalBits(mask.substr(slash + 1), bits)) {
      got = base::InSubnet(ip, mask.substr(0, slash), bits);
      what = "InSubnet('" + std::string(ip) + "', '" + std::string(mask.substr(0, slash)) + "', " +
             std::to_string(bits) + ")";
      ok = got == want;
    }
    if (!ok) {
      if (++failed <= kShownMismatches) std::cout << what << ": got " << got << ", want " << want << "\n";
    }
  }
  if (rows < kMinRows) {
    std::cout << "only " << rows << " rows in the table, want at least " << kMinRows << "\n";
    return 1;
  }
  std::cout << "ip masks: " << rows - failed << " passed, " << failed << " failed\n";
  return failed == 0 ? 0 : 1;
}
