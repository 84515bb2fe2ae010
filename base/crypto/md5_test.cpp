/*
 * Checks the digest functions against published vectors and against each other. Tables of inputs
 * and expected hex texts drive most of the tests, and the reason stored with a case is printed
 * when it fails. Where a value can be reached in two ways, such as raw and hex or whole and in
 * pieces, both results are compared.
 */
#include "base/crypto/md5.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "base/test_support.h"

namespace base {
namespace {

using namespace std::string_literals;

// The input is a std::string, so it can hold NUL bytes when built from a literal with the s
// suffix.
struct TextCase {
  std::string in;
  const char* want;
  const char* why;
};

TEST(MD5Test, Rfc1321SuiteInLowerCase) {
  const TextCase cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "RFC 1321 A.5"},
      {"a", "0cc175b9c0f1b6a831c399e269772661", ""},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", ""},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", ""},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", ""},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f", ""},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a", ""},
      {"\xFF\x80\xE9"s, "9caa249c3d721e7b3d6f0d60c524f9a9", "bytes above 127 are hashed as they are"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(MD5Str(c.in, true), c.want) << "MD5Str(\"" << c.in << "\") " << c.why;
    EXPECT_EQ(MD5Digest(std::string_view(c.in), true), c.want) << c.why;
    // The raw form is compared with the decoded expected text and then encoded again, so both
    // forms are tied to the same constant.
    const std::string raw = MD5Str(c.in, false);
    EXPECT_EQ(raw.size(), 16u);
    EXPECT_EQ(raw, UnhexForTest(c.want)) << "raw form of \"" << c.in << "\"";
    EXPECT_EQ(MD5Raw(c.in), raw);
    // Calls the overload that takes bytes; the others in this loop take text views.
    EXPECT_EQ(MD5Digest(std::as_bytes(std::span<const char>(c.in.data(), c.in.size())), false), raw);
    EXPECT_EQ(ToHexLower(raw), c.want);
  }
}

TEST(MD5Test, RawPairJoinsWithAColon) {
  EXPECT_EQ(MD5RawPair("user", "pass"), MD5Raw("user:pass"));
  // With both parts empty the colon is still hashed, so this is not the digest of the empty
  // string.
  EXPECT_EQ(MD5RawPair("", ""), MD5Raw(":"));
  // Without the s suffix the literal would end at its NUL and the test would hash just "a".
  EXPECT_EQ(MD5RawPair("a\0b"s, "c"), MD5Raw("a\0b:c"s)) << "NUL bytes are data";
}

TEST(MD5Test, ToHexLower) {
  // The bytes 0x00 and 0x0F show that leading zeros are kept; 0xA0 and 0xFF show that bytes above
  // 127 are not treated as negative indexes.
  const TextCase cases[] = {
      {"", "", "empty"},
      {"\x00\x0F\xA0\xFF"s, "000fa0ff", "lower case, two digits per byte"},
      {"AZ", "415a", ""},
  };
  for (const TextCase& c : cases) EXPECT_EQ(ToHexLower(c.in), c.want) << c.why;
}

// Key and data are sized strings, since several cases are runs of one repeated byte.
struct HmacCase {
  std::string key;
  std::string data;
  const char* want;
  const char* why;
};

TEST(MD5Test, HmacRfc2202Vectors) {
  // The 25 bytes 0x01 to 0x19, longer than a digest but shorter than a block.
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
  // The 80-byte keys take the path that hashes the key first, the others the path that pads it.
  // The data of case 7 is 73 bytes, so the message alone is longer than one block.
  const HmacCase cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d", "RFC 2202 case 1 (RFC 2104 too)"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738", "case 2 (RFC 2104 too)"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6", "case 3 (RFC 2104 too)"},
      {key4, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79", "case 4"},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c", "case 5, untruncated"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd", "case 6: key longer than a block"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e", "case 7"},
  };
  for (const HmacCase& c : cases) {
    const std::string got = HMACMD5Hex(c.key, c.data);
    EXPECT_EQ(got, c.want) << c.why << ": got " << got << ", want " << c.want;
    // The same value fed a byte at a time.
    HMACMD5 h(c.key);
    // The view points at the loop variable and holds for this one call, so the hash can't rely on
    // the bytes afterwards.
    for (char ch : c.data) h.Calc(std::string_view(&ch, 1));
    h.Done();
    // Digest() points into h, so the bytes are copied into a string before they are turned into
    // text.
    EXPECT_EQ(ToHexLower(std::string(reinterpret_cast<const char*>(h.Digest().data()), h.Digest().size())), c.want)
        << c.why << " (incremental)";
  }
}

TEST(MD5Test, HmacKeyLengths) {
  // Bytes 0 to 64, one more than a block holds: the shortest length at which the key is hashed.
  const std::string key65 = [] {
    std::string k;
    for (int i = 0; i < 65; ++i) k.push_back(static_cast<char>(i));
    return k;
  }();
  EXPECT_EQ(HMACMD5Hex(key65, "data"), HMACMD5Hex(MD5Raw(key65), "data")) << "a 65-byte key is replaced by its MD5";
  // The line above would also hold if both sides were wrong in the same way; the fixed value rules
  // that out.
  EXPECT_EQ(HMACMD5Hex(key65, "data"), "8bddf89eac1b5509519fe684d9b1deaa");
  const std::string key64(64, 'k');
  EXPECT_EQ(HMACMD5Hex(key64, "data"), "e0525f930df7e5415f8beed9da4e1f3c") << "a 64-byte key is used as it is";
  // Fails if the length test in Init ever becomes "at least 64" in place of "more than 64".
  EXPECT_NE(HMACMD5Hex(key64, "data"), HMACMD5Hex(MD5Raw(key64), "data"));
  // Both keys fill the block with the same 64 bytes, so they are the same key to HMAC.
  EXPECT_EQ(HMACMD5Hex("key", "data"), HMACMD5Hex("key\0\0"s, "data")) << "short keys are padded with zeros";
}

// Init after Done must drop the first key and message completely. The second result equals the one
// a new object gives for that key, so nothing is carried over.
TEST(MD5Test, HmacInstanceIsReusable) {
  HMACMD5 h("Jefe");
  h.Calc("what do ya want ");
  h.Calc("for nothing?");
  h.Done();
  EXPECT_EQ(ToHexLower(std::string(reinterpret_cast<const char*>(h.Digest().data()), 16)),
            "750c783e6ab0b503eaa86e310a5db738");
  h.Init(std::string(16, '\x0b'));
  h.Calc("Hi There");
  h.Done();
  EXPECT_EQ(ToHexLower(std::string(reinterpret_cast<const char*>(h.Digest().data()), 16)),
            "9294727a3638bb1c13f48ef8158bfc9d");
}

// The fields stand in the order of the parameters of DigestMD5Response, which the loop below
// passes on one by one.
struct DigestCase {
  const char* password;
  const char* user;
  const char* realm;
  const char* nonce;
  const char* cnonce;
  const char* nc;
  const char* qop;
  const char* uri;
  const char* method;
  const char* a2_text;
  bool http;
  const char* want;
  const char* why;
};

TEST(MD5Test, DigestResponses) {
  // The second case repeats the first login with another A2, which starts with a colon because it
  // has no method. The third sets the http flag, so its cnonce, nc and qop must have no effect.
  const DigestCase cases[] = {
      {"secret", "chris", "elwood.innosoft.com", "OA6MG9tEQGm2hh", "OA6MHXh6VqTrRk", "00000001", "auth",
       "imap/elwood.innosoft.com", "AUTHENTICATE", "", false, "d388dad90d4bbd760a152321f2143af7",
       "RFC 2831 section 4 example response"},
      {"secret", "chris", "elwood.innosoft.com", "OA6MG9tEQGm2hh", "OA6MHXh6VqTrRk", "00000001", "auth", "ignored/uri",
       "IGNORED", ":imap/elwood.innosoft.com", false, "ea40f60335c427b5527b84dbabcdfffd",
       "RFC 2831 rspauth: A2 given as text, method and URI ignored"},
      {"CircleOfLife", "Mufasa", "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "ignored", "1", "auth",
       "/dir/index.html", "GET", "", true, "1949323746fe6a43ef61f9606e7febea",
       "RFC 2069 example: HTTP digest without qop"},
  };
  for (const DigestCase& c : cases) {
    const std::string got = DigestMD5Response(c.password, c.user, c.realm, c.nonce, c.cnonce, c.nc, c.qop, c.uri,
                                              c.method, c.a2_text, c.http);
    EXPECT_EQ(got, c.want) << c.why << ": got " << got << ", want " << c.want;
  }
  // With an A2 text, method and URI make no difference.
  EXPECT_EQ(DigestMD5Response("p", "u", "r", "n", "c", "1", "auth", "x", "y", "GET:/", true),
            DigestMD5Response("p", "u", "r", "n", "c", "1", "auth", "/", "GET", "", true));
  // Without a text, A2 is "GET:/a" on one side and "GET:/b" on the other, so the URI must change
  // the response.
  EXPECT_NE(DigestMD5Response("p", "u", "r", "n", "c", "1", "auth", "/a", "GET", "", true),
            DigestMD5Response("p", "u", "r", "n", "c", "1", "auth", "/b", "GET", "", true));
}

TEST(MD5Test, Sha1TextsAreUpperCase) {
  // The comparison is case-sensitive, so these texts also fix the upper-case form.
  const TextCase cases[] = {
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709", "empty input"},
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D", "FIPS 180-1 appendix A"},
      {"\xFF\x80\xE9"s, "8AB33875C72AD455265343297B62553455B27C40", "bytes above 127 as they are"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(SHA1Str(c.in, true), c.want) << c.why;
    const std::string raw = SHA1Str(c.in, false);
    EXPECT_EQ(raw.size(), 20u);
    EXPECT_EQ(raw, UnhexForTest(c.want)) << c.why;
  }
}

TEST(MD5Test, HashMD5SplitsAgree) {
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failure can be
  // repeated with the same message.
  std::mt19937 rng(1321);
  // 5000 bytes are 78 whole blocks and 8 bytes more, so the end of the message falls inside a
  // block.
  std::string msg(5000, '\0');
  for (char& ch : msg) ch = static_cast<char>(rng());
  const std::string want = MD5Str(msg, true);
  // Sizes 63, 64 and 65 lie around the block length: pieces that nearly fill a block, match it or
  // run over. A piece of 1000 bytes spans 15 blocks and leaves 40 bytes.
  for (size_t piece : {1, 3, 63, 64, 65, 1000}) {
    HashMD5 m;
    // substr cuts the last piece short where the size does not divide 5000: with 65 it has 60
    // bytes.
    for (size_t i = 0; i < msg.size(); i += piece) m.Calc(std::string_view(msg).substr(i, piece));
    m.Done();
    EXPECT_EQ(ToHexLower(m.DigestString()), want) << "pieces of " << piece;
  }
  std::array<std::byte, 16> out{};
  // An ASSERT, because the contents of out mean nothing if the call fails.
  ASSERT_TRUE(HashBuffer(NewHash<HashMD5>, out, msg)) << "HashMD5 works as a hash class";
  EXPECT_EQ(ToHexLower(std::string(reinterpret_cast<const char*>(out.data()), 16)), want);
}

}  // namespace
}  // namespace base
