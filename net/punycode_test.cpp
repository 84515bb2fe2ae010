#include "net/punycode.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

namespace net {
namespace {

// The UTF-8 of `cps` as the C library's iconv makes it: a reference that
// does not share the decoder's own encoder.
std::string Utf8(const std::vector<uint32_t>& cps) {
  std::string in;
  for (uint32_t cp : cps) {
    for (int shift = 24; shift >= 0; shift -= 8) in.push_back(static_cast<char>((cp >> shift) & 0xFF));
  }
  iconv_t cd = iconv_open("UTF-8", "UTF-32BE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "(iconv cannot convert UTF-32BE)";
  std::string out(4 * cps.size(), '\0');
  char* in_p = in.data();
  size_t in_left = in.size();
  char* out_p = out.data();
  size_t out_left = out.size();
  const size_t done = iconv(cd, &in_p, &in_left, &out_p, &out_left);
  iconv_close(cd);
  if (done == static_cast<size_t>(-1)) return "(iconv refused the code points)";
  out.resize(out.size() - out_left);
  return out;
}

// The samples of RFC 3492 section 7.1 (A, B, C, D, L, S), and two more whose
// encodings come from Python's independent "punycode" codec: one with code
// points above U+FFFF and the common "bücher".
struct Sample {
  const char* name;
  const char* encoded;
  std::vector<uint32_t> code_points;
};

const Sample kSamples[] = {
    {"Arabic (Egyptian)",
     "egbpdaj6bu4bxfgehfvwxn",
     {0x0644, 0x064A, 0x0647, 0x0645, 0x0627, 0x0628, 0x062A, 0x0643, 0x0644, 0x0645, 0x0648, 0x0634, 0x0639, 0x0631,
      0x0628, 0x064A, 0x061F}},
    {"Chinese (simplified)",
     "ihqwcrb4cv8a8dqg056pqjye",
     {0x4ED6, 0x4EEC, 0x4E3A, 0x4EC0, 0x4E48, 0x4E0D, 0x8BF4, 0x4E2D, 0x6587}},
    {"Chinese (traditional)",
     "ihqwctvzc91f659drss3x8bo0yb",
     {0x4ED6, 0x5011, 0x7232, 0x4EC0, 0x9EBD, 0x4E0D, 0x8AAA, 0x4E2D, 0x6587}},
    {"Czech", "Proprostnemluvesky-uyb24dma41a", {0x50, 0x72, 0x6F, 0x10D, 0x70, 0x72, 0x6F,  0x73, 0x74, 0x11B, 0x6E,
                                                 0x65, 0x6D, 0x6C, 0x75,  0x76, 0xED, 0x10D, 0x65, 0x73, 0x6B,  0x79}},
    {"Japanese with basic code points",
     "3B-ww4c5e180e575a65lsy2b",
     {0x33, 0x5E74, 0x42, 0x7D44, 0x91D1, 0x516B, 0x5148, 0x751F}},
    {"only basic code points", "-> $1.00 <--", {0x2D, 0x3E, 0x20, 0x24, 0x31, 0x2E, 0x30, 0x30, 0x20, 0x3C, 0x2D}},
    {"above U+FFFF", "a-wf2i3990dc6a", {0x1F600, 0x61, 0x1F4E7, 0x10348}},
    {"bücher", "bcher-kva", {0x62, 0xFC, 0x63, 0x68, 0x65, 0x72}},
};

TEST(PunycodeTest, DecodesTheSamples) {
  for (const Sample& s : kSamples) {
    std::vector<uint32_t> got{0xDEAD};
    EXPECT_EQ(PunycodeDecode(s.encoded, 64, got), PunycodeStatus::kSuccess) << s.name;
    EXPECT_EQ(got, s.code_points) << s.name;
    EXPECT_EQ(PunycodeToWide(s.encoded), Utf8(s.code_points)) << s.name;
  }
  // Four-byte UTF-8 for the code points above U+FFFF.
  EXPECT_EQ(PunycodeToWide("a-wf2i3990dc6a"),
            "\xF0\x9F\x98\x80"
            "a\xF0\x9F\x93\xA7\xF0\x90\x8D\x88");
}

TEST(PunycodeTest, ReportsEachStatus) {
  const struct {
    const char* input;
    size_t capacity;
    PunycodeStatus want;
    const char* why;
  } cases[] = {
      {"", 10, PunycodeStatus::kEmpty, "empty input"},
      {"b\xC3\xBC-kva", 10, PunycodeStatus::kBadInput, "a byte >= 0x80 before the delimiter"},
      {"bcher-kv!", 10, PunycodeStatus::kBadInput, "a byte that is no digit"},
      {"bcher-kz", 10, PunycodeStatus::kBadInput, "the input ends inside a number"},
      {"bcher-kva", 5, PunycodeStatus::kBigOutput, "more code points than the capacity"},
      {"abcdef-", 5, PunycodeStatus::kBigOutput, "more basic code points than the capacity"},
      {"99999999999a", 64, PunycodeStatus::kOverflow, "a number beyond 2^32 - 1"},
      {"bz900599", 64, PunycodeStatus::kOverflow, "a number that overflows after a first code point"},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> out{0xDEAD};
    EXPECT_EQ(PunycodeDecode(c.input, c.capacity, out), c.want) << c.why;
    EXPECT_TRUE(out.empty()) << c.why << ": a failed decode leaves no code points";
  }
}

TEST(PunycodeTest, ToWideGivesEmptyTextOnEveryFailure) {
  EXPECT_EQ(PunycodeToWide(""), "");
  EXPECT_EQ(PunycodeToWide("b\xC3\xBC-kva"), "");
  EXPECT_EQ(PunycodeToWide("bcher-kz"), "");
  // Decoded values that are no Unicode scalar values have no UTF-8 form.
  std::vector<uint32_t> cps;
  ASSERT_EQ(PunycodeDecode("ib9b", 8, cps), PunycodeStatus::kSuccess);
  EXPECT_EQ(cps, std::vector<uint32_t>{0xD800});
  EXPECT_EQ(PunycodeToWide("ib9b"), "");
  ASSERT_EQ(PunycodeDecode("99999a", 8, cps), PunycodeStatus::kSuccess);
  EXPECT_EQ(cps, std::vector<uint32_t>{0x48A3C1});
  EXPECT_EQ(PunycodeToWide("99999a"), "");
  // U+10FFFF itself is the last scalar value.
  EXPECT_EQ(PunycodeToWide("x-h023p"), "x\xF4\x8F\xBF\xBF");
}

TEST(PunycodeTest, NeverFailsBadlyOnArbitraryLabels) {
  // Every byte string up to three bytes from a small alphabet: a status,
  // never a crash, and code points only on success.
  const std::string alphabet = std::string("-az09Z\x80\xff", 8);
  std::vector<std::string> inputs{""};
  for (int len = 0; len < 3; ++len) {
    std::vector<std::string> longer;
    for (const auto& s : inputs) {
      for (char c : alphabet) longer.push_back(s + c);
    }
    inputs.insert(inputs.end(), longer.begin(), longer.end());
  }
  for (const auto& in : inputs) {
    std::vector<uint32_t> out;
    const PunycodeStatus st = PunycodeDecode(in, in.size(), out);
    if (st != PunycodeStatus::kSuccess) {
      EXPECT_TRUE(out.empty()) << in;
    }
    EXPECT_LE(out.size(), in.size()) << in;
  }
}

}  // namespace
}  // namespace net
