// One-time passwords against Heimdal's OTP library (libotp0-heimdal), an
// independent implementation of RFC 2289 reached through otp_check.py:
// our six-word and hexadecimal forms of random values read back to the same
// value in libotp (and a changed checksum is refused there too), libotp's
// forms read back in our parser, and libotp's MD5 chains for the RFC's
// examples and random secrets, seeds and counts equal ours and verify.
// Without the library the tests are skipped, except when CI=true.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/files/process.h"
#include "base/test_support.h"
#include "store/logins/otp.h"
#include "tests/check_support.h"

namespace {

using store::OtpValue;

std::string Hex(const OtpValue& v) {
  return base::HexForTest(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

OtpValue FromBits(uint64_t bits) {
  OtpValue v{};
  for (int i = 7; i >= 0; --i, bits >>= 8) v[i] = static_cast<uint8_t>(bits);
  return v;
}

OtpValue FromHex(std::string_view hex) {
  OtpValue v{};
  const std::optional<std::string> bytes = base::TryUnhexForTest(hex);
  if (!bytes || bytes->size() != v.size()) {
    ADD_FAILURE() << "bad value \"" << hex << "\" from the script";
    return v;
  }
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((*bytes)[i]);
  return v;
}

// The dictionary word of index `i`: the first word of a value whose top
// 11 bits are i.
std::string WordAt(uint32_t i) {
  const std::string words = store::OneTimePasswordWords(FromBits(static_cast<uint64_t>(i) << 53));
  return words.substr(0, words.find(' '));
}

// The words of `value` with the two checksum bits of the last word changed
// (XOR `change`, 1 to 3); the 64 value bits stay.
std::string ChangedChecksum(const OtpValue& value, uint32_t change) {
  const std::string words = store::OneTimePasswordWords(value);
  const std::string last = words.substr(words.rfind(' ') + 1);
  uint32_t index = 0;
  while (index < 2048 && WordAt(index) != last) ++index;
  return words.substr(0, words.rfind(' ') + 1) + WordAt(index ^ change);
}

bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Runs the script with `args`: its exit code (-1 when it could not be
// started) and, in `out`, its output.
int Script(const std::string& args, std::string& out) {
  uint32_t code = 1;
  if (!base::RunProcessCapture(std::string(MAILSUITE_PYTHON) + " " + MAILSUITE_OTP_CHECK_SCRIPT + " " + args, code, 0,
                               out)) {
    return -1;
  }
  return static_cast<int>(code);
}

// Runs the script; skips the test when libotp is missing outside CI and
// fails it when the script fails.
#define RUN_SCRIPT(args, out)                       \
  do {                                              \
    const int code = Script(args, out);             \
    if (code == 77 && !InCi()) GTEST_SKIP() << out; \
    ASSERT_EQ(code, 0) << (args) << ": " << out;    \
  } while (false)

std::vector<std::vector<std::string>> Rows(const std::string& out, size_t fields) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f = checks::SplitTabs(line);
    if (f.size() != fields) {
      ADD_FAILURE() << "bad line from the script: " << line;
      continue;
    }
    rows.push_back(std::move(f));
  }
  return rows;
}

TEST(OtpAgainstLibotp, OurFormsReadTheSameThere) {
  std::vector<OtpValue> values = {FromBits(0), FromBits(~uint64_t{0})};
  for (uint32_t i = 0; i < 2048; ++i) values.push_back(FromBits((static_cast<uint64_t>(i) << 53) | (i << 2) | i));
  std::mt19937_64 random(2289);
  for (int n = 0; n < 2000; ++n) values.push_back(FromBits(random()));

  std::string table;
  for (size_t n = 0; n < values.size(); ++n) {
    const OtpValue& v = values[n];
    table += base::UpperAscii(Hex(v)) + "\t" + store::OneTimePasswordWords(v) + "\t" +
             ChangedChecksum(v, 1 + static_cast<uint32_t>(n % 3)) + "\n";
  }
  base::TempDirForTest dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path() + "/ours.tsv";
  base::WriteFileForTest(file, table);

  std::string out;
  RUN_SCRIPT("words " + file, out);
  EXPECT_EQ(out, "ok " + std::to_string(values.size()) + "\n");
}

TEST(OtpAgainstLibotp, TheirFormsReadTheSameHere) {
  std::string out;
  RUN_SCRIPT("forms 3000 7", out);
  const auto rows = Rows(out, 3);
  ASSERT_EQ(rows.size(), 3002u);
  for (const auto& r : rows) {
    const OtpValue want = FromHex(r[0]);
    EXPECT_EQ(store::OneTimePasswordWords(want), r[1]) << r[0];
    for (const std::string& form : {r[1], base::LowerAscii(r[1]), r[2], base::UpperAscii(r[2])}) {
      OtpValue got{};
      bool checksum_ok = false;
      ASSERT_TRUE(store::ParseOneTimePassword(form, got, checksum_ok)) << form;
      EXPECT_TRUE(checksum_ok) << form;
      EXPECT_EQ(Hex(got), Hex(want)) << form << ": got " << Hex(got) << ", want " << Hex(want);
    }
  }
}

TEST(OtpAgainstLibotp, ChainsAgree) {
  std::string out;
  RUN_SCRIPT("chains 300 11", out);
  const auto rows = Rows(out, 5);
  ASSERT_EQ(rows.size(), 309u);
  for (const auto& r : rows) {
    const std::string secret = base::UnhexForTest(r[0]);
    const std::string seed = base::UnhexForTest(r[1]);
    const uint32_t count = static_cast<uint32_t>(std::stoul(r[2]));
    SCOPED_TRACE(r[0] + " " + r[1] + " " + r[2]);
    const OtpValue got = store::ComputeOneTimePassword(secret, seed, count);
    EXPECT_EQ(Hex(got), r[3]) << "got " << Hex(got) << ", want " << r[3];
    EXPECT_EQ(store::OneTimePasswordWords(got), r[4]);
    EXPECT_TRUE(store::VerifyOneTimePassword(r[4], secret, seed, count));
    EXPECT_TRUE(store::VerifyOneTimePassword(r[3], secret, seed, count));
  }
  // The first rows are the RFC's examples.
  EXPECT_EQ(rows[0][4], "INCH SEA ANNE LONG AHEM TOUR");
  EXPECT_EQ(rows[8][3], "b203e28fa525be47");
}

}  // namespace
