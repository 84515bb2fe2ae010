/*
 * Checks the one-time password functions against the published MD5 vectors, a separately written
 * chain step and checksum, and round trips between words and values. The helpers turn a value into
 * hex for readable failures, or into a 64-bit integer with byte 0 on top, so that word boundaries
 * become plain shifts. Dictionary words are obtained through OneTimePasswordWords itself, so no
 * copy of the dictionary is kept here; the vectors and four fixed entries tie it to the standard
 * one. The tests share only constant data and can run in any order.
 */
#include "store/logins/otp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/crypto/md5.h"
#include "base/test_support.h"

namespace store {
namespace {

// The digits come out in lower case, as the expectations rely on; upper-case vector text has to
// pass through LowerAscii before a comparison.
std::string Hex(const OtpValue& v) {
  return base::HexForTest(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

// Input shorter than 8 bytes leaves the remaining bytes zero, and extra bytes are dropped.
OtpValue FromHex(std::string_view hex) {
  const std::string bytes = base::UnhexForTest(hex);
  OtpValue v{};
  for (size_t i = 0; i < v.size() && i < bytes.size(); ++i) v[i] = static_cast<uint8_t>(bytes[i]);
  return v;
}

// Byte 0 lands in the top 8 bits, so the first word's index is the result shifted right by 53.
uint64_t Bits(const OtpValue& v) {
  uint64_t bits = 0;
  for (uint8_t b : v) bits = (bits << 8) | b;
  return bits;
}

// Inverse of Bits: fills from byte 7 backwards, taking the low byte before each shift.
OtpValue FromBits(uint64_t bits) {
  OtpValue v{};
  for (int i = 7; i >= 0; --i, bits >>= 8) v[i] = static_cast<uint8_t>(bits);
  return v;
}

// The RFC's checksum written out bit pair by bit pair.
uint32_t ChecksumOf(uint64_t bits) {
  // The sum is at most 32 * 3 = 96. For 9E876134D90499DD it is 44, which gives checksum 0.
  uint32_t sum = 0;
  for (int pair = 0; pair < 32; ++pair) sum += (bits >> (2 * pair)) & 3;
  return sum % 4;
}

// Word `i` of the dictionary: the first word of a value whose top 11 bits
// are i.
std::string WordAt(uint32_t i) {
  // Requires i < 2048, or its upper bits are shifted out. The cast must come before the shift,
  // since shifting a 32-bit value by 53 is undefined.
  const std::string words = OneTimePasswordWords(FromBits(static_cast<uint64_t>(i) << 53));
  return words.substr(0, words.find(' '));
}

// The first five words of `value`, then the word for the last 9 value bits
// followed by `checksum` (which may be wrong).
std::string WordsWithChecksum(const OtpValue& value, uint32_t checksum) {
  const std::string words = OneTimePasswordWords(value);
  // The sixth index is 9 value bits followed by 2 checksum bits. For 9E876134D90499DD the low bits
  // are 0x1DD, and with checksum 0 the index is 0x774, the word TOUR.
  const uint32_t last = static_cast<uint32_t>((Bits(value) & 0x1FF) << 2) | (checksum & 3);
  return words.substr(0, words.rfind(' ') + 1) + WordAt(last);
}

// One MD5 step of the chain, written from the algorithm's description.
OtpValue FoldedMd5(std::string_view data) {
  // The raw digest is 16 bytes; the loop folds its second half onto the first.
  const std::string d = base::MD5Raw(data);
  OtpValue v{};
  for (size_t i = 0; i < 8; ++i) v[i] = static_cast<uint8_t>(d[i] ^ d[i + 8]);
  return v;
}

// --- RFC 2289, Appendix C (MD5) --------------------------------------------

struct Vector {
  const char* secret;
  const char* seed;
  uint32_t count;
  // Upper case, unlike the output of Hex.
  const char* hex;
  const char* words;
};

// Three secrets, each at counts 0, 1 and 99: the bare first step, the first rehash of a folded
// value, and a long chain.
const Vector kRfcVectors[] = {
    {"This is a test.", "TeSt", 0, "9E876134D90499DD", "INCH SEA ANNE LONG AHEM TOUR"},
    {"This is a test.", "TeSt", 1, "7965E05436F5029F", "EASE OIL FUM CURE AWRY AVIS"},
    {"This is a test.", "TeSt", 99, "50FE1962C4965880", "BAIL TUFT BITS GANG CHEF THY"},
    {"AbCdEfGhIjK", "alpha1", 0, "87066DD9644BF206", "FULL PEW DOWN ONCE MORT ARC"},
    {"AbCdEfGhIjK", "alpha1", 1, "7CD34C1040ADD14B", "FACT HOOF AT FIST SITE KENT"},
    {"AbCdEfGhIjK", "alpha1", 99, "5AA37A81F212146C", "BODE HOP JAKE STOW JUT RAP"},
    {"OTP's are good", "correct", 0, "F205753943DE4CF9", "ULAN NEW ARMY FUSE SUIT EYED"},
    {"OTP's are good", "correct", 1, "DDCDAC956F234937", "SKIM CULT LOB SLAM POE HOWL"},
    {"OTP's are good", "correct", 99, "B203E28FA525BE47", "LONG IVY JULY AJAR BOND LEE"},
};

TEST(OneTimePasswordTest, RfcVectorsComputeAndVerifyInBothForms) {
  for (const Vector& v : kRfcVectors) {
    SCOPED_TRACE(std::string(v.secret) + " / " + v.seed + " / " + std::to_string(v.count));
    const OtpValue value = ComputeOneTimePassword(v.secret, v.seed, v.count);
    EXPECT_EQ(Hex(value), base::LowerAscii(v.hex)) << "got " << Hex(value) << ", want " << v.hex;
    EXPECT_EQ(OneTimePasswordWords(value), v.words);

    const std::string lower_hex = base::LowerAscii(v.hex);
    // Lower case, leading blanks and a trailing line end must not change how the words read.
    const std::string loose_words = "  " + base::LowerAscii(v.words) + " \r\n";
    for (const std::string& answer : {std::string(v.hex), lower_hex, std::string(v.words), loose_words}) {
      EXPECT_TRUE(VerifyOneTimePassword(answer, v.secret, v.seed, v.count)) << "answer \"" << answer << "\"";
    }
    // The seed counts without letter case; the secret and the count do not.
    EXPECT_TRUE(VerifyOneTimePassword(v.words, v.secret, base::UpperAscii(v.seed), v.count));
    // One count further is the next value of the same chain, so this catches a count that is off
    // by one.
    EXPECT_FALSE(VerifyOneTimePassword(v.words, v.secret, v.seed, v.count + 1));
    EXPECT_FALSE(VerifyOneTimePassword(v.words, base::UpperAscii(v.secret), v.seed, v.count));
  }
}

TEST(OneTimePasswordTest, CountZeroIsOneMd5StepOfSeedAndSecret) {
  // A secret with NUL and bytes above 127 is hashed as it is; only ASCII
  // letters of the seed are lower-cased.
  const std::string secret("p\0ss\xC3\x84word", 11);
  // C3 84 is a capital letter in UTF-8 whose lower case is C3 A4; folding beyond ASCII would
  // change the hash expected below.
  const std::string seed = "\xC3\x84SeeD";
  const OtpValue zero = ComputeOneTimePassword(secret, seed, 0);
  EXPECT_EQ(Hex(zero), Hex(FoldedMd5("\xC3\x84seed" + secret)));
  const OtpValue one = ComputeOneTimePassword(secret, seed, 1);
  // From the second step on, the input is just the 8 folded bytes; seed and secret no longer
  // enter.
  EXPECT_EQ(Hex(one), Hex(FoldedMd5(std::string(reinterpret_cast<const char*>(zero.data()), 8))));
  EXPECT_EQ(Hex(ComputeOneTimePassword("", "", 0)), Hex(FoldedMd5("")));
}

TEST(OneTimePasswordTest, CountsAboveTheLimitAreRefusedWithoutHashing) {
  const uint32_t limit = kMaxOneTimePasswordCount;
  ASSERT_EQ(limit, 10000u);
  // The limit itself is still accepted and takes 10001 MD5 steps.
  const OtpValue at_limit = ComputeOneTimePassword("This is a test.", "TeSt", limit);
  EXPECT_NE(Hex(at_limit), "0000000000000000");
  EXPECT_TRUE(VerifyOneTimePassword(OneTimePasswordWords(at_limit), "This is a test.", "TeSt", limit));

  // Refused at once: hashing 2^32 rounds would not end within the test's
  // run, and a count + 1 that wraps would turn into zero rounds.
  for (uint32_t count : {limit + 1, uint32_t{0x7FFFFFFF}, std::numeric_limits<uint32_t>::max()}) {
    EXPECT_EQ(Hex(ComputeOneTimePassword("This is a test.", "TeSt", count)), "0000000000000000") << count;
    // The zero value stands for no chain: even its exact answer is refused.
    EXPECT_FALSE(VerifyOneTimePassword("0000000000000000", "This is a test.", "TeSt", count)) << count;
    // "A" has index 0, so six of them spell the zero value with a valid checksum; the refusal
    // therefore has to come from the count.
    EXPECT_FALSE(VerifyOneTimePassword("A A A A A A", "This is a test.", "TeSt", count)) << count;
  }
}

// --- reading answers -------------------------------------------------------

TEST(OneTimePasswordTest, ParseForms) {
  struct Case {
    const char* reason;
    std::string response;
    bool ok;
    bool checksum_ok;
    const char* hex;
  };
  // A word read as index 0 clears its own 11 bits and leaves the rest. Losing INCH turns 9E87 into
  // 0007 and lowers the pair sum from 44 to 34, so the checksum would be 2 while TOUR still
  // carries 0. When no word is known, value and checksum are both zero, which agree, hence
  // checksum_ok is true there.
  const Case cases[] = {
      {"upper-case hex", "9E876134D90499DD", true, true, "9e876134d90499dd"},
      {"lower-case hex", "9e876134d90499dd", true, true, "9e876134d90499dd"},
      {"six words", "INCH SEA ANNE LONG AHEM TOUR", true, true, "9e876134d90499dd"},
      {"words in any case, runs of blanks, tabs and a line end", "\tinch  Sea   anne\tlong ahem tour\r\n", true, true,
       "9e876134d90499dd"},
      {"words after the sixth are ignored", "INCH SEA ANNE LONG AHEM TOUR EXTRA", true, true, "9e876134d90499dd"},
      {"16 characters with one that is not hex: one unknown word", "9E598813Q43924NC", true, true, "0000000000000000"},
      {"hex with blanks is four unknown words", "9E87 6134 D904 99DD", true, true, "0000000000000000"},
      {"17 hex digits are words", "9E876134D90499DD0", true, true, "0000000000000000"},
      {"an unknown word counts as index 0 (A)", "INCH SEA ANNE LONG AHEM XYZZ", true, false, "9e876134d9049800"},
      {"a word longer than four letters counts as index 0", "INCHES SEA ANNE LONG AHEM TOUR", true, false,
       "00076134d90499dd"},
      {"missing words count as index 0", "INCH SEA", true, false, "9e87600000000000"},
      {"empty", "", false, false, "0000000000000000"},
      {"blanks only", " \t\r\n", false, false, "0000000000000000"},
  };
  for (const Case& c : cases) {
    OtpValue value{};
    // Both outputs start with wrong contents, so a path that leaves either one unwritten fails.
    value.fill(0xEE);
    bool checksum_ok = !c.checksum_ok;
    const bool ok = ParseOneTimePassword(c.response, value, checksum_ok);
    EXPECT_EQ(ok, c.ok) << c.reason << ": got " << ok << ", want " << c.ok;
    EXPECT_EQ(checksum_ok, c.checksum_ok) << c.reason << ": got " << checksum_ok << ", want " << c.checksum_ok;
    EXPECT_EQ(Hex(value), c.hex) << c.reason << ": got " << Hex(value) << ", want " << c.hex;
  }
}

// The first two answers parse as one unknown word, giving zero with a valid checksum, so the value
// comparison must reject them; the empty one already fails to parse.
TEST(OneTimePasswordTest, NonHexSixteenCharactersFailVerification) {
  EXPECT_FALSE(VerifyOneTimePassword("9E598813Q43924NC", "This is a test.", "TeSt", 0));
  EXPECT_FALSE(VerifyOneTimePassword("9E876134D90499D", "This is a test.", "TeSt", 0));
  EXPECT_FALSE(VerifyOneTimePassword("", "This is a test.", "TeSt", 0));
}

TEST(OneTimePasswordTest, ChangedChecksumBitsAreRefused) {
  for (const Vector& v : kRfcVectors) {
    const OtpValue value = FromHex(v.hex);
    const uint32_t right = ChecksumOf(Bits(value));
    // Shows that the helper rebuilds the genuine answer before its checksum is altered.
    ASSERT_EQ(WordsWithChecksum(value, right), v.words);
    for (uint32_t change = 1; change < 4; ++change) {
      // XOR with 1, 2 and 3 reaches all three wrong checksums, whatever the right one is.
      const std::string answer = WordsWithChecksum(value, right ^ change);
      SCOPED_TRACE(answer);
      ASSERT_NE(answer, v.words);
      OtpValue parsed{};
      bool checksum_ok = true;
      ASSERT_TRUE(ParseOneTimePassword(answer, parsed, checksum_ok));
      EXPECT_EQ(Hex(parsed), Hex(value)) << "the 64 value bits stay";
      EXPECT_FALSE(checksum_ok);
      EXPECT_FALSE(VerifyOneTimePassword(answer, v.secret, v.seed, v.count));
    }
  }
}

// --- the dictionary --------------------------------------------------------

TEST(OneTimePasswordTest, EveryWordReadsBackToItsIndex) {
  std::vector<std::string> words;
  for (uint32_t i = 0; i < 2048; ++i) words.push_back(WordAt(i));
  EXPECT_EQ(words.front(), "A");
  EXPECT_EQ(words[570], "YOU");
  // Indexes 570 and 571 straddle the point where words of up to three letters end and the
  // four-letter words start again at A.
  EXPECT_EQ(words[571], "ABED");
  EXPECT_EQ(words.back(), "YOKE");
  for (uint32_t i = 0; i < 2048; ++i) {
    // The word in every one of the six places, in lower case.
    const std::string w = base::LowerAscii(words[i]);
    const std::string answer = w + " " + w + " " + w + " " + w + " " + w + " " + w;
    OtpValue value{};
    bool checksum_ok = false;
    ASSERT_TRUE(ParseOneTimePassword(answer, value, checksum_ok)) << answer;
    uint64_t want = 0;
    for (int place = 0; place < 5; ++place) want = (want << 11) | i;
    // Five full indexes give 55 bits, and the top 9 bits of the sixth complete the 64; its low two
    // bits are the checksum.
    want = (want << 9) | (i >> 2);
    EXPECT_EQ(Bits(value), want) << answer << ": got " << Hex(value) << ", want " << Hex(FromBits(want));
    // Repeating one word rarely yields a matching checksum by design, so both outcomes are
    // expected. For i = 1 the value has bits 9, 20, 31, 42 and 53 set, the pair sum is 8, and
    // checksum 0 differs from the stored 1.
    EXPECT_EQ(checksum_ok, (i & 3) == ChecksumOf(want)) << answer;
  }
}

TEST(OneTimePasswordTest, WordsOfRandomValuesReadBack) {
  // The fixed seed gives the same 5000 values on every run, so a failure can be reproduced.
  std::mt19937_64 random(2289);
  for (int n = 0; n < 5000; ++n) {
    const OtpValue value = FromBits(random());
    const std::string words = OneTimePasswordWords(value);
    OtpValue parsed{};
    bool checksum_ok = false;
    ASSERT_TRUE(ParseOneTimePassword(words, parsed, checksum_ok)) << words;
    ASSERT_TRUE(checksum_ok) << words;
    ASSERT_EQ(Hex(parsed), Hex(value)) << words;
  }
}

}  // namespace
}  // namespace store
