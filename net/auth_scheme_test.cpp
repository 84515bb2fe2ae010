/*
 * Holds the login checks to published example values first, then to tables of near misses in which
 * a row usually departs from a good login in one respect. Hex constants become raw bytes through
 * Unhex before the NTLM functions see them, and binary results go back through Hex so that a
 * failure prints readable text. The NTLM tests share the challenge and response constants, and the
 * digest tests share the SASL challenge and client text. Table rows carry their own reason, which
 * is printed on a mismatch, so a new case needs only a new row.
 */
#include "net/auth_scheme.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "base/crypto/hash.h"
#include "base/crypto/md5.h"

namespace net {
namespace {

// Used on hashes and keys before comparing, because a mismatch of raw bytes would be hard to read
// in the test output.
std::string Hex(std::string_view s) { return base::ToHexLower(s); }

// Takes two digits at a time, so "0123" gives the bytes 01 and 23. Input is expected to be
// well-formed hex: an odd last digit is dropped, and a pair that does not start with a hex digit
// makes std::stoi throw.
std::string Unhex(std::string_view hex) {
  std::string out;
  // Written as i + 1 < size rather than i < size - 1, because the unsigned subtraction would wrap
  // on an empty string.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// MS-NLMP section 4.2.2 (NTLM v1 authentication) example values. The LM
// response ends in "ef13" as the document's byte dump shows (the last DES
// block 1c7d5ccdef13 can only match as a whole).
const std::string kChallenge = Unhex("0123456789abcdef");
// The 24 bytes are three DES blocks of 8, one for each 7-byte slice of the padded hash.
const std::string kLMResponse = Unhex("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
const std::string kNTResponse = Unhex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94");

// Checks the hashes on their own before the responses built from them, so a failure shows which of
// the two stages broke.
TEST(AuthSchemeNTLM, PublishedHashesAndResponses) {
  EXPECT_EQ(Hex(LMHash("Password")), "e50ad92fe673450930a80f8c0a5b027b");
  EXPECT_EQ(Hex(NTHash("Password")), "a46ecfd7d3e5be03630ec990b6f5164d");
  // Pads a 16-byte hash to the 21 bytes NTLMResponse requires, which is three 7-byte DES keys. The
  // third key thus holds the last two hash bytes and these five zeros.
  const std::string zeros(5, '\0');
  EXPECT_EQ(NTLMResponse(LMHash("Password") + zeros, kChallenge), kLMResponse);
  EXPECT_EQ(NTLMResponse(NTHash("Password") + zeros, kChallenge), kNTResponse);
}

TEST(AuthSchemeNTLM, MakeDESKeySpreadsSevenBits) {
  // The low (parity) bit of each byte is not cleared; DES ignores it.
  EXPECT_EQ(Hex(MakeDESKey(Unhex("ffffffffffffff"))), "fffffffffffffffe");
  // Follows the outermost bits: the first key bit stays at the top of byte 0 (80), while the last
  // one moves up past the parity position of byte 7, so 01 becomes 02.
  EXPECT_EQ(Hex(MakeDESKey(Unhex("80000000000001"))), "8000000000000002");
  // Five bytes instead of seven give an empty string, not a padded key.
  EXPECT_EQ(MakeDESKey("short"), "");
}

// Covers both accepted lengths, 24 and 48 bytes, and the ways a response can miss. The LM half
// ignores case and anything past 14 bytes, so several rows pair an answer that passes on LM alone
// with one that the NT half must reject.
TEST(AuthSchemeNTLM, CheckTable) {
  const std::string lm_nt = kLMResponse + kNTResponse;
  std::string bad_nt = lm_nt;
  // Byte 40 is 16 bytes into the NT response (24 + 16), the start of its third DES block. The LM
  // half stays right, so the row fails only if the NT half is really compared.
  bad_nt[40] ^= 1;
  const std::string long_pw = "Password-longer-than-14";  // LM sees "PASSWORD-LONGE" only
  const std::string zeros(5, '\0');
  // Built with the functions under test, since no published value covers a password this long. The
  // rows using it check the truncation rule, and the fixed vectors vouch for the hashing itself.
  const std::string long_lm = NTLMResponse(LMHash(long_pw) + zeros, kChallenge);
  const std::string long_nt = NTLMResponse(NTHash(long_pw) + zeros, kChallenge);
  struct Case {
    std::string response, challenge, password;
    bool want;
    const char* reason;
  } cases[] = {
      {kLMResponse, kChallenge, "Password", true, "24 bytes: LM response alone"},
      {lm_nt, kChallenge, "Password", true, "48 bytes: LM + NT"},
      {kLMResponse, kChallenge, "PASSWORD", true, "LM ignores letter case"},
      {lm_nt, kChallenge, "PASSWORD", false, "NT part sees letter case"},
      {bad_nt, kChallenge, "Password", false, "48 bytes need both parts right"},
      {lm_nt, kChallenge, "Wrong", false, "wrong password"},
      {kLMResponse, Unhex("0123456789abcdee"), "Password", false, "different challenge"},
      {kLMResponse, kChallenge + "extra", "Password", true, "only the first 8 challenge bytes count"},
      {kLMResponse.substr(0, 23), kChallenge, "Password", false, "23 bytes cannot match"},
      {kLMResponse + kNTResponse.substr(0, 16), kChallenge, "Password", false, "40 bytes cannot match"},
      {kLMResponse, kChallenge.substr(0, 7), "Password", false, "short challenge"},
      {long_lm, kChallenge, "password-longeXYZ", true, "LM uses the first 14 bytes only"},
      {long_lm + long_nt, kChallenge, long_pw, true, "NT uses the whole password"},
      {long_lm + long_nt, kChallenge, "password-longeXYZ", false, "NT differs past 14 bytes"},
      {"", kChallenge, "Password", false, "empty response"},
      {std::string(300, 'x'), kChallenge, "Password", false, "over the length limit"},
  };
  for (const Case& c : cases) {
    // The message can print !c.want as the result, because a bool that fails the comparison can
    // only be the opposite.
    EXPECT_EQ(CheckNTLMResponse(c.response, c.challenge, c.password), c.want)
        << c.reason << ": got " << !c.want << ", want " << c.want;
  }
}

TEST(AuthSchemeNTLM, EmptyPasswordHashesFourteenZeros) {
  // DES of the LM constant under the all-zero key, twice.
  EXPECT_EQ(Hex(LMHash("")), "aad3b435b51404eeaad3b435b51404ee");
  // The NT hash has no padding step, so an empty password is the MD4 of zero bytes, unlike the LM
  // hash of 14 zeros.
  EXPECT_EQ(Hex(NTHash("")), "31d6cfe0d16ae931b73c59d7e0c089c0");
}

// States the expected UTF-16LE bytes outright and hashes them with MD4, so the widening is tested
// apart from any published hash. The explicit lengths in the rows keep zero bytes that a plain C
// string would cut off. Units are stored low byte first, so U+DCE9 is written E9 DC.
TEST(AuthSchemeNTLM, NonAsciiPasswordWidensAsUtf16) {
  struct Case {
    std::string password, utf16le;
    const char* reason;
  } cases[] = {
      {"Pa", std::string("P\0a\0", 4), "ASCII: a zero byte after each byte"},
      {"\xC3\xA9", std::string("\xE9\0", 2), "UTF-8 e-acute is the one unit U+00E9"},
      {"\xE9", std::string("\xE9\xDC", 2), "a byte that is not UTF-8 keeps its value as U+DCE9"},
  };
  for (const Case& c : cases) {
    std::array<std::byte, 16> md4{};
    // An assertion rather than an expectation, so that a failed hash ends the test instead of
    // comparing against the zero-filled array.
    ASSERT_TRUE(base::HashBuffer(base::NewHash<base::HashMD4>, md4, c.utf16le));
    const std::string want(reinterpret_cast<const char*>(md4.data()), md4.size());
    EXPECT_EQ(Hex(NTHash(c.password)), Hex(want)) << c.reason;
  }
}

// RFC 2831 section 4 example.
const char kSaslChallenge[] =
    "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,charset=utf-8";
// Carries the directives the response is computed from, along with the response itself, so one
// text serves both DigestResponse and CheckDigestResponse.
const char kSaslClient[] =
    "charset=utf-8,username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",nc=00000001,"
    "cnonce=\"OA6MHXh6VqTrRk\",digest-uri=\"imap/elwood.innosoft.com\","
    "response=d388dad90d4bbd760a152321f2143af7,qop=auth";

// Tests the computed value before the check, so a wrong digest shows up as text and not just as a
// false result.
TEST(AuthSchemeDigest, Rfc2831ExampleReproduces) {
  EXPECT_EQ(DigestResponse(kSaslClient, kSaslChallenge, "secret", false, "AUTHENTICATE"),
            "d388dad90d4bbd760a152321f2143af7");
  EXPECT_TRUE(CheckDigestResponse(kSaslClient, kSaslChallenge, "secret", false, "AUTHENTICATE"));
}

TEST(AuthSchemeDigest, HttpStyleRfc2069Example) {
  // RFC 2069 section 2.4 with the corrected response value (erratum 1649).
  const char challenge[] = "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"";
  const char client[] =
      "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
      "uri=\"/dir/index.html\", response=\"1949323746fe6a43ef61f9606e7febea\", "
      "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  EXPECT_TRUE(CheckDigestResponse(client, challenge, "CircleOfLife", true, "GET"));
  // With the flag off, the URI is looked up as "digest-uri", which this list does not have, and
  // the SASL form is hashed, so the same answer no longer matches.
  EXPECT_FALSE(CheckDigestResponse(client, challenge, "CircleOfLife", false, "GET")) << "style matters";
}

// Rows vary the client text or the password against one fixed challenge and method.
TEST(AuthSchemeDigest, CheckTable) {
  const std::string ok = kSaslClient;
  // The same client text for another nonce, with the response right for it.
  std::string other_nonce =
      "username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"XYZ\",nc=00000001,cnonce=\"OA6MHXh6VqTrRk\","
      "digest-uri=\"imap/elwood.innosoft.com\",qop=auth";
  // The response is computed for nonce "XYZ" so that it is right in itself. Rejection can then
  // come only from comparing the nonce with the one in the challenge, which is what stops an
  // answer to another challenge from being accepted.
  other_nonce += ",response=" + base::DigestMD5Response("secret", "chris", "elwood.innosoft.com", "XYZ",
                                                        "OA6MHXh6VqTrRk", "00000001", "auth",
                                                        "imap/elwood.innosoft.com", "AUTHENTICATE", "", false);
  // A plain substring search for "nonce" would stop inside "cnonce" here and pick up the wrong
  // value.
  const std::string cnonce_first =
      "cnonce=\"OA6MHXh6VqTrRk\",username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\","
      "nc=00000001,digest-uri=\"imap/elwood.innosoft.com\",response=d388dad90d4bbd760a152321f2143af7,qop=auth";
  const std::string upper_names =
      "USERNAME=\"chris\",Realm=\"elwood.innosoft.com\",NONCE=\"OA6MG9tEQGm2hh\",NC=00000001,"
      "CNonce=\"OA6MHXh6VqTrRk\",Digest-URI=\"imap/elwood.innosoft.com\",RESPONSE=d388dad90d4bbd760a152321f2143af7";
  std::string upper_hex = ok;
  // Changes only the letter case of the first eight digits. The number is the same but the text is
  // not, and the digest check compares text.
  upper_hex.replace(upper_hex.find("d388dad9"), 8, "D388DAD9");
  struct Case {
    std::string client, password;
    bool want;
    const char* reason;
  } cases[] = {
      {ok, "secret", true, "RFC example"},
      {ok, "Secret", false, "wrong password"},
      {other_nonce, "secret", false, "nonce differs from the challenge's, response right for its own"},
      {cnonce_first, "secret", true, "cnonce before nonce is matched by whole name"},
      {upper_names, "secret", true, "directive names ignore case"},
      {upper_hex, "secret", false, "response compared case-sensitively"},
      {"username=\"chris\",response=d388dad90d4bbd760a152321f2143af7", "secret", false, "no nonce"},
      {"nonce=\"OA6MG9tEQGm2hh\",response=\"unterminated", "secret", false, "unterminated quote"},
      {"", "secret", false, "empty client text"},
  };
  for (const Case& c : cases) {
    const bool got = CheckDigestResponse(c.client, kSaslChallenge, c.password, false, "AUTHENTICATE");
    EXPECT_EQ(got, c.want) << c.reason << ": got " << got << ", want " << c.want;
  }
}

// An optional expected value keeps two outcomes apart: "n=" is present with an empty value, while
// a missing name or an unparsable list gives nullopt.
TEST(AuthSchemeDigest, ParserTable) {
  struct Case {
    std::string text, name;
    std::optional<std::string> want;
    const char* reason;
  } cases[] = {
      {"a=1,b=\"x,y\"", "b", "x,y", "comma inside quotes"},
      {"a=\"q\\\"z\"", "a", "q\"z", "backslash escape"},
      {"Digest  nonce = abc , x=1", "nonce", "abc", "scheme word skipped, blanks trimmed"},
      {"cnonce=1,nonce=2", "nonce", "2", "whole-name match"},
      {"nonce=1,nonce=2", "nonce", "1", "first of duplicates"},
      {"a=1", "nonce", std::nullopt, "absent"},
      {"a=\"open", "a", std::nullopt, "unterminated quote"},
      {"n=", "n", "", "empty bare value"},
  };
  for (const Case& c : cases) {
    const auto got = GetDigestParam(c.name, c.text);
    EXPECT_EQ(got, c.want) << c.reason << ": got " << got.value_or("<none>") << ", want "
                           << c.want.value_or("<none>");
  }
  DigestLimits small;
  small.max_directives = 2;
  // Three pairs against a limit of two refuse the whole list; the first two are not returned.
  EXPECT_FALSE(ParseDigestDirectives("a=1,b=2,c=3", small).has_value());
  small.max_text = 4;
  // The text is 5 bytes against a limit of 4 and holds a single pair, so only the length limit can
  // refuse it.
  EXPECT_FALSE(ParseDigestDirectives("a=1,b", small).has_value());
}

TEST(AuthSchemeCram, Rfc2195Example) {
  const char challenge[] = "<1896.697170952@postoffice.reston.mci.net>";
  EXPECT_TRUE(CheckCramMD5("b913a602c7eda7a495b4e6e7334d3890", challenge, "tanstaaftanstaaf"));
  // Upper-case hex passes here, unlike in the digest check, which is case-sensitive.
  EXPECT_TRUE(CheckCramMD5("B913A602C7EDA7A495B4E6E7334D3890", challenge, "tanstaaftanstaaf"));
  EXPECT_FALSE(CheckCramMD5("b913a602c7eda7a495b4e6e7334d3890", challenge, "tanstaaftanstaag"));
  // The last digit is cut, leaving 31, so a correct prefix must not count as a match.
  EXPECT_FALSE(CheckCramMD5("b913a602c7eda7a495b4e6e7334d389", challenge, "tanstaaftanstaaf"));
}

}  // namespace
}  // namespace net
