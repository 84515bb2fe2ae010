// auth_scheme.cpp - NTLMv1, DIGEST-MD5 and CRAM-MD5 response checks.
#include "net/auth_scheme.h"

#include <array>
#include <cstdint>

#include "base/ascii.h"
#include "base/crypto/cipher.h"
#include "base/crypto/hash.h"
#include "base/crypto/md5.h"
#include "base/text/mime.h"

namespace net {
namespace {

// The constant that LMOWFv1 enciphers.
constexpr std::string_view kLMConstant = "KGS!@#$%";
// Two halves of seven bytes, each becoming one DES key in LMHash; password bytes past the
// fourteenth have no effect on that hash.
constexpr size_t kLMPasswordBytes = 14;

// One 8-byte block DES-enciphered (ECB) under an 8-byte key; "" when the
// cipher refuses (it cannot for these sizes, but nothing may escape).
std::string DESEncryptBlock(std::string_view key8, std::string_view block8) {
  try {
    base::Cipher1DES des;
    des.SetMode(base::CipherMode::kECB);
    des.Init(key8);
    std::string out = des.EncodeString(block8);
    des.Protect();
    return out;
  } catch (const base::ECipherException&) {
    return {};
  }
}

// The blanks that ParseDigestDirectives skips around names, "=" and values. The comma is left out
// because there it ends an unquoted value, while a blank does not.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Spreads 56 key bits over eight bytes, seven to a byte in the upper bits, because DES ignores the
// lowest bit of each key byte. That bit is left as it falls, with no parity set. For example FF 00
// 00 00 00 00 00 becomes FF 80 00 00 00 00 00 00: the eighth one-bit moves to the top of the
// second byte. A key that is not seven bytes long gives "".
std::string MakeDESKey(std::string_view key7) {
  if (key7.size() != 7) return {};
  std::array<uint8_t, 7> k{};
  for (size_t i = 0; i < 7; ++i) k[i] = static_cast<uint8_t>(key7[i]);
  std::string d(8, '\0');
  d[0] = static_cast<char>(k[0]);
  for (size_t i = 1; i < 7; ++i) {
    // The cast drops the bits of the previous byte that an earlier output byte already carries.
    d[i] = static_cast<char>(static_cast<uint8_t>((k[i - 1] << (8 - i)) | (k[i] >> i)));
  }
  d[7] = static_cast<char>(static_cast<uint8_t>(k[6] << 1));
  return d;
}

// Shorter passwords are padded with zero bytes and letters are upper-cased first, so "Secret" and
// "SECRET" hash alike. The two halves encipher the same constant independently and together give
// 16 bytes.
std::string LMHash(std::string_view password) {
  std::string upper = base::UpperAscii(password.substr(0, kLMPasswordBytes));
  upper.resize(kLMPasswordBytes, '\0');
  std::string hash = DESEncryptBlock(MakeDESKey(std::string_view(upper).substr(0, 7)), kLMConstant);
  hash += DESEncryptBlock(MakeDESKey(std::string_view(upper).substr(7, 7)), kLMConstant);
  return hash;
}

// MD4 over the password as UTF-16, with case kept. A failed hash gives "", which NTLMResponse then
// refuses because the padded input is not 21 bytes long.
std::string NTHash(std::string_view password) {
  const std::u16string wide = base::UTF8ToWide(password);
  std::string le;
  le.reserve(wide.size() * 2);
  for (char16_t c : wide) {
    // Low byte first whatever the host's byte order: "A" becomes 41 00.
    le.push_back(static_cast<char>(c & 0xFF));
    le.push_back(static_cast<char>(c >> 8));
  }
  std::array<std::byte, kNTLMHashSize> digest{};
  if (!base::HashBuffer(base::NewHash<base::HashMD4>, digest, le)) return {};
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Cuts the 21 bytes into three DES keys and enciphers the same challenge block under each, giving
// 24 bytes. Only the start of a longer challenge is used.
std::string NTLMResponse(std::string_view hash21, std::string_view challenge) {
  if (hash21.size() != 21 || challenge.size() < kNTLMChallengeSize) return {};
  const std::string_view block = challenge.substr(0, kNTLMChallengeSize);
  std::string result;
  for (size_t i = 0; i < 3; ++i) {
    std::string part = DESEncryptBlock(MakeDESKey(hash21.substr(7 * i, 7)), block);
    // One missing block voids the whole result, so callers need only test for empty.
    if (part.size() != kNTLMChallengeSize) return {};
    result += part;
  }
  return result;
}

bool CheckNTLMResponse(std::string_view response, std::string_view challenge, std::string_view password) {
  if (response.size() > kNTLMMaxText || challenge.size() > kNTLMMaxText || password.size() > kNTLMMaxText) {
    return false;
  }
  // The length selects the form: the LM response alone, or the LM response followed directly by
  // the NT one, in which case both must match.
  if (response.size() != kNTLMResponseSize && response.size() != 2 * kNTLMResponseSize) return false;
  // Pads a 16-byte hash to the 21 bytes that NTLMResponse demands.
  const std::string zeros(5, '\0');
  std::string expected = NTLMResponse(LMHash(password) + zeros, challenge);
  if (expected.empty()) return false;
  if (response.size() > kNTLMResponseSize) {
    const std::string nt = NTLMResponse(NTHash(password) + zeros, challenge);
    if (nt.empty()) return false;
    expected += nt;
  }
  return ConstantTimeEquals(expected, response);
}

// Returns the pairs in the order of the text, duplicates included. For example, Digest
// realm="a\"b", qop=auth ,nc=1 gives realm a"b, qop auth and nc 1. Text over the limit, too many
// pairs or an unclosed quote reject everything rather than return a partial list.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseDigestDirectives(std::string_view text,
                                                                                      const DigestLimits& limits) {
  if (text.size() > limits.max_text) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && (IsBlank(text[i]) || text[i] == ',')) ++i;
    if (i >= n) break;
    const size_t name_start = i;
    while (i < n && text[i] != '=' && text[i] != ',' && !IsBlank(text[i])) ++i;
    std::string name(text.substr(name_start, i - name_start));
    // Looks ahead with a second index so that blanks before "=" are accepted, as in "nc = 1".
    size_t j = i;
    while (j < n && IsBlank(text[j])) ++j;
    if (j >= n || text[j] != '=') {
      // A word without a value (the scheme name of an HTTP header): skip it.
      i = j;
      continue;
    }
    i = j + 1;
    while (i < n && IsBlank(text[i])) ++i;
    std::string value;
    if (i < n && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        const char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so an escaped quote does not close the
        // value.
        if (c == '\\' && i < n) {
          value.push_back(text[i++]);
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
    } else {
      // An unquoted value runs to the next comma: inner blanks stay and trailing ones are trimmed.
      const size_t value_start = i;
      while (i < n && text[i] != ',') ++i;
      size_t end = i;
      while (end > value_start && IsBlank(text[end - 1])) --end;
      value.assign(text.substr(value_start, end - value_start));
    }
    if (out.size() >= limits.max_directives) return std::nullopt;
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// The first pair with that name wins, compared without case. An absent name and unparsable text
// both give nullopt.
std::optional<std::string> GetDigestParam(std::string_view name, std::string_view text, const DigestLimits& limits) {
  auto pairs = ParseDigestDirectives(text, limits);
  if (!pairs) return std::nullopt;
  for (auto& [n, v] : *pairs) {
    if (base::EqualsNoCase(n, name)) return std::move(v);
  }
  return std::nullopt;
}

// Computes the response expected for the client's own directives; the server's challenge
// contributes only the nonce to compare with. Unparsable text on either side or a nonce mismatch
// gives "".
std::string DigestResponse(std::string_view client_text, std::string_view challenge, std::string_view password,
                           bool http_style, std::string_view method, const DigestLimits& limits) {
  const auto client = ParseDigestDirectives(client_text, limits);
  const auto server = ParseDigestDirectives(challenge, limits);
  if (!client || !server) return {};
  auto find = [](const std::vector<std::pair<std::string, std::string>>& pairs,
                 std::string_view name) -> std::string {
    for (const auto& [n, v] : pairs) {
      if (base::EqualsNoCase(n, name)) return v;
    }
    return {};
  };
  const std::string nonce = find(*client, "nonce");
  // The empty test comes first because find returns "" for a missing name, so two texts without a
  // nonce would otherwise compare equal.
  if (nonce.empty() || !ConstantTimeEquals(nonce, find(*server, "nonce"))) return {};
  return base::DigestMD5Response(password, find(*client, "username"), find(*client, "realm"), nonce,
                                 find(*client, "cnonce"), find(*client, "nc"), "auth",
                                 find(*client, http_style ? "uri" : "digest-uri"), method, "", http_style);
}

bool CheckDigestResponse(std::string_view client_text, std::string_view challenge, std::string_view password,
                         bool http_style, std::string_view method, const DigestLimits& limits) {
  const std::string expected = DigestResponse(client_text, challenge, password, http_style, method, limits);
  // Must precede the comparison: a missing "response" directive also reads as "", and would match
  // an empty expected value.
  if (expected.empty()) return false;
  const std::string given = GetDigestParam("response", client_text, limits).value_or("");
  return ConstantTimeEquals(expected, given);
}

// The password is the HMAC key and the challenge the message. The caller passes the digest alone,
// without the user name; its hex digits may be in either case.
bool CheckCramMD5(std::string_view response_hex, std::string_view challenge, std::string_view password) {
  return ConstantTimeEquals(base::HMACMD5Hex(password, challenge), base::LowerAscii(response_hex));
}

}  // namespace net
