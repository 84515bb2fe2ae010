// codec_check - checks the transfer encodings and the compressed record
// text against a table made by codec_vectors.py from Python's base64,
// binascii, quopri and zlib modules, and writes the compressed record texts
// of the same inputs for the script to decode.
//
//   python3 codec_vectors.py write > vectors.tsv
//   codec_check vectors.tsv records.tsv
//   python3 codec_vectors.py check-records records.tsv
//
// Rows are `kind<TAB>data<TAB>expected`, both hexadecimal ("-" for empty):
//   b64      EncodeBase64(data) == expected; DecodeBase64 and
//            DecodeBase64Line give data back from it, also when it is broken
//            into CR LF lines of 76 characters; QPDecode(QPEncodeChars(data))
//            == data; the record text of data goes to records.tsv
//   uu       DecodeBase64Line(expected, true) == data (one uuencoded line)
//   qplines  QPDecodeLine over the lines of expected, joined, == data CR LF
//   qp       QPEncodeChars(data) == expected
//   zrec     TextToRecord(expected) fills a buffer of data's length with data
// Prints the first mismatches and a summary per kind; exits 1 on any
// mismatch, a malformed row or a table that is too short.
#include <cstddef>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/codecs/base64.h"
#include "base/codecs/compression.h"
#include "tests/check_support.h"

namespace {

using checks::TableHex;
using checks::TableUnhex;

constexpr int kMinRows = 500;
constexpr int kShownMismatches = 10;

// A short hexadecimal view of a value for mismatch reports.
std::string Brief(std::string_view s) {
  std::string h = TableHex(s.substr(0, 24));
  return h + (s.size() > 24 ? "... (" + std::to_string(s.size()) + " bytes)" : "");
}

class Checker {
 public:
  void Expect(const std::string& kind, bool ok, const std::string& what, std::string_view got, std::string_view want) {
    Tally& t = tallies_[kind];
    ++t.checks;
    if (ok) return;
    ++t.failed;
    if (++shown_ <= kShownMismatches) {
      std::cout << kind << ": " << what << ": got " << Brief(got) << ", want " << Brief(want) << "\n";
    }
  }
  void Equal(const std::string& kind, const std::string& what, std::string_view got, std::string_view want) {
    Expect(kind, got == want, what, got, want);
  }
  bool Report() const {
    bool all = true;
    for (const auto& [kind, t] : tallies_) {
      std::cout << kind << ": " << t.checks - t.failed << " passed, " << t.failed << " failed\n";
      all = all && t.failed == 0;
    }
    return all;
  }

 private:
  struct Tally {
    int checks = 0;
    int failed = 0;
  };
  std::map<std::string, Tally> tallies_;
  int shown_ = 0;
};

void CheckBase64(Checker& c, const std::string& data, const std::string& want, std::ostream& records) {
  const std::string e = base::EncodeBase64(data);
  c.Equal("b64", "EncodeBase64(" + Brief(data) + ")", e, want);
  c.Equal("b64", "DecodeBase64", base::DecodeBase64(want), data);
  c.Equal("b64", "DecodeBase64Line", base::DecodeBase64Line(want, false), data);
  std::string broken;
  for (size_t i = 0; i < want.size(); i += 76) broken += want.substr(i, 76) + "\r\n";
  c.Equal("b64", "DecodeBase64 of CR LF lines", base::DecodeBase64(broken), data);
  c.Equal("qp-roundtrip", "QPDecode(QPEncodeChars(" + Brief(data) + "))", base::QPDecode(base::QPEncodeChars(data)),
          data);
  records << TableHex(data) << '\t' << base::RecordToText(data) << '\n';
}

void CheckQpLines(Checker& c, const std::string& data, const std::string& encoded) {
  // Python breaks lines with "=\n", or "=\r\n" when the data's first line
  // break is CR LF; with istext=False every CR and LF of the data itself is
  // escaped, so a raw CR before LF belongs to the break.
  std::string joined;
  size_t pos = 0;
  for (;;) {
    size_t end = encoded.find('\n', pos);
    std::string_view line = std::string_view(encoded).substr(pos, end == std::string::npos ? end : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    joined += base::QPDecodeLine(line);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  c.Equal("qplines", "QPDecodeLine over the lines of " + Brief(encoded), joined, data + "\r\n");
}

void CheckRecord(Checker& c, const std::string& data, const std::string& text) {
  std::string buffer(data.size(), '\0');
  const size_t n =
      base::TextToRecord(text, std::span<std::byte>(reinterpret_cast<std::byte*>(buffer.data()), buffer.size()));
  c.Expect("zrec", n == data.size(), "TextToRecord copied count", std::to_string(n), std::to_string(data.size()));
  c.Equal("zrec", "TextToRecord(" + text.substr(0, 24) + ")", buffer, data);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: codec_check vectors.tsv records.tsv\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot open " << argv[1] << "\n";
    return 1;
  }
  std::ofstream records(argv[2], std::ios::binary | std::ios::trunc);
  if (!records) {
    std::cerr << "cannot write " << argv[2] << "\n";
    return 1;
  }

  Checker c;
  int rows = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    ++rows;
    size_t t1 = line.find('\t');
    size_t t2 = t1 == std::string::npos ? std::string::npos : line.find('\t', t1 + 1);
    std::optional<std::string> data;
    std::optional<std::string> want;
    if (t2 != std::string::npos) {
      data = TableUnhex(std::string_view(line).substr(t1 + 1, t2 - t1 - 1));
      want = TableUnhex(std::string_view(line).substr(t2 + 1));
    }
    if (!data || !want) {
      std::cerr << "malformed row " << rows << ": " << line.substr(0, 80) << "\n";
      return 1;
    }
    const std::string kind = line.substr(0, t1);
    if (kind == "b64") {
      CheckBase64(c, *data, *want, records);
    } else if (kind == "uu") {
      c.Equal("uu", "DecodeBase64Line(" + Brief(*want) + ", true)", base::DecodeBase64Line(*want, true), *data);
    } else if (kind == "qplines") {
      CheckQpLines(c, *data, *want);
    } else if (kind == "qp") {
      c.Equal("qp", "QPEncodeChars(" + Brief(*data) + ")", base::QPEncodeChars(*data), *want);
    } else if (kind == "zrec") {
      CheckRecord(c, *data, *want);
    } else {
      std::cerr << "unknown row kind '" << kind << "' in row " << rows << "\n";
      return 1;
    }
  }
  records.close();
  if (!records) {
    std::cerr << "cannot write " << argv[2] << "\n";
    return 1;
  }
  if (rows < kMinRows) {
    std::cout << "only " << rows << " rows in the table, want at least " << kMinRows << "\n";
    return 1;
  }
  return c.Report() ? 0 : 1;
}
