// mime_check - checks DecodeHeader, NormalizeAddress and the RFC 822 date
// texts against a table made by mime_python_check.py from Python's
// email.header and email.utils, and writes every date text it makes for the
// script to parse back.
//
//   python3 mime_python_check.py write > cases.tsv
//   mime_check cases.tsv dates.tsv
//   python3 mime_python_check.py check-dates dates.tsv
//
// Rows (texts hexadecimal, "-" for empty):
//   hdr  input expected python note   DecodeHeader(input) == expected
//   addr input expected python note   NormalizeAddress(input, true, true) == expected
//   param name value expected python note
//        GetHeaderParamValue(name, value) == expected ("<none>": absent)
//   date TZ unix text zone ambiguous  under TZ, with the clock at unix:
//        RFC822DateNow() == text, TimeZoneText() == zone, GetTimeZoneBias()
//        agrees with zone; unless ambiguous, also
//        RFC822DateFromDateTime(local date-time of unix) == text
// dates.tsv gets `TZ<TAB>unix<TAB>road<TAB>text` for every text made.
// Prints the first mismatches and a summary per kind; exits 1 on any
// mismatch, a malformed row or a table that is too short.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/date_time.h"
#include "base/text/mime.h"
#include "tests/check_support.h"

namespace {

using checks::SplitTabs;
using checks::TableUnhex;

constexpr int kMinHeaderRows = 40;
constexpr int kMinAddressRows = 15;
constexpr int kMinParamRows = 20;
constexpr int kMinDateRows = 100;
constexpr int kShownMismatches = 10;

void SetTz(const std::string& tz) {
  setenv("TZ", tz.c_str(), 1);
  tzset();
}

// The bias a "+hhmm" / "-hhmm" zone text stands for.
int BiasOfZone(std::string_view zone) {
  int minutes = std::atoi(std::string(zone.substr(1, 2)).c_str()) * 60 + std::atoi(std::string(zone.substr(3, 2)).c_str());
  return zone[0] == '+' ? -minutes : minutes;
}

struct Tally {
  int rows = 0;
  int bad = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: mime_check cases.tsv dates.tsv\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ofstream dates(argv[2], std::ios::binary);
  if (!in || !dates) {
    std::cerr << "mime_check: cannot open " << argv[1] << " or " << argv[2] << "\n";
    return 1;
  }
  base::ManualClock clock;
  base::ScopedClock use_clock(clock);
  std::map<std::string, Tally> tally;
  int shown = 0;
  bool malformed = false;
  auto mismatch = [&](const std::string& kind, const std::string& message) {
    ++tally[kind].bad;
    if (shown++ < kShownMismatches) std::cout << kind << ": " << message << "\n";
  };

  std::string line;
  int line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    if (line.empty()) continue;
    std::vector<std::string> f = SplitTabs(line);
    const std::string& kind = f[0];
    if (kind == "hdr" || kind == "addr") {
      std::optional<std::string> input, want, python;
      if (f.size() >= 4) {
        input = TableUnhex(f[1]);
        want = TableUnhex(f[2]);
        python = TableUnhex(f[3]);
      }
      if (!input || !want || !python) {
        std::cout << "line " << line_no << ": malformed row\n";
        malformed = true;
        continue;
      }
      ++tally[kind].rows;
      std::string got = kind == "hdr" ? base::DecodeHeader(*input) : base::NormalizeAddress(*input, true, true);
      if (got != *want) {
        std::string note = f.size() > 4 && !f[4].empty() ? " (" + f[4] + ")" : "";
        mismatch(kind, base::ShowForTest(*input) + ": got " + base::ShowForTest(got) + ", want " +
                           base::ShowForTest(*want) + "; Python gives " + base::ShowForTest(*python) + note);
      }
    } else if (kind == "param") {
      std::optional<std::string> name, value, want, python;
      if (f.size() >= 5) {
        name = TableUnhex(f[1]);
        value = TableUnhex(f[2]);
        want = TableUnhex(f[3]);
        python = TableUnhex(f[4]);
      }
      if (!name || !value || !want || !python) {
        std::cout << "line " << line_no << ": malformed row\n";
        malformed = true;
        continue;
      }
      ++tally[kind].rows;
      const std::string got = base::GetHeaderParamValue(*name, *value).value_or("<none>");
      if (got != *want) {
        mismatch(kind, base::ShowForTest(*name) + " of " + base::ShowForTest(*value) + ": got " +
                           base::ShowForTest(got) + ", want " + base::ShowForTest(*want) + "; Python gives " +
                           base::ShowForTest(*python));
      }
    } else if (kind == "date") {
      std::optional<std::string> want;
      if (f.size() == 6) want = TableUnhex(f[3]);
      if (!want || f[4].size() != 5) {
        std::cout << "line " << line_no << ": malformed row\n";
        malformed = true;
        continue;
      }
      ++tally[kind].rows;
      const std::string& tz = f[1];
      const int64_t unix_seconds = std::strtoll(f[2].c_str(), nullptr, 10);
      const std::string& zone = f[4];
      const bool ambiguous = f[5] == "1";
      SetTz(tz);
      clock.SetWallUnix(unix_seconds);
      const std::string where = tz + " " + f[2];

      std::string now = base::RFC822DateNow();
      dates << tz << '\t' << unix_seconds << "\tnow\t" << now << '\n';
      if (now != *want)
        mismatch(kind,
                 where + ": RFC822DateNow() got " + base::ShowForTest(now) + ", want " + base::ShowForTest(*want));
      std::string zone_text = base::TimeZoneText();
      if (zone_text != zone) mismatch(kind, where + ": TimeZoneText() got " + zone_text + ", want " + zone);
      int bias = base::GetTimeZoneBias();
      if (bias != BiasOfZone(zone)) {
        mismatch(kind, where + ": GetTimeZoneBias() got " + std::to_string(bias) + ", want " +
                           std::to_string(BiasOfZone(zone)));
      }
      if (!ambiguous) {
        base::DateTime local = base::DateTimeFromUnixLocal(unix_seconds);
        std::string from_dt = base::RFC822DateFromDateTime(local);
        dates << tz << '\t' << unix_seconds << "\tdatetime\t" << from_dt << '\n';
        if (from_dt != *want) {
          mismatch(kind, where + ": RFC822DateFromDateTime() got " + base::ShowForTest(from_dt) + ", want " +
                             base::ShowForTest(*want));
        }
      }
    } else {
      std::cout << "line " << line_no << ": unknown kind " << kind << "\n";
      malformed = true;
    }
  }

  bool ok = !malformed;
  const std::pair<const char*, int> minimum[] = {{"hdr", kMinHeaderRows}, {"addr", kMinAddressRows},
                                                 {"param", kMinParamRows}, {"date", kMinDateRows}};
  for (const auto& [kind, min_rows] : minimum) {
    const Tally& t = tally[kind];
    std::cout << kind << ": " << t.rows << " rows, " << t.bad << " mismatches\n";
    if (t.rows < min_rows) {
      std::cout << kind << ": too few rows (want at least " << min_rows << ")\n";
      ok = false;
    }
    if (t.bad != 0) ok = false;
  }
  return ok ? 0 : 1;
}
