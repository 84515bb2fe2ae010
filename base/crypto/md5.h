// md5.h - the digest values that the mail protocols and the login checks
// compare: MD5 (RFC 1321) raw or as hexadecimal text, HMAC-MD5 (RFC 2104)
// for CRAM-MD5, the response value of HTTP digest and SASL DIGEST-MD5
// (RFC 2831) authentication, and SHA-1 (through HashSHA1) raw or as text.
//
//   std::string h = MD5Str("abc", true);           // "900150983cd24fb0d6963f7d28e17f72"
//   std::string raw = MD5Raw("abc");               // 16 bytes
//   std::string cram = HMACMD5Hex(password, challenge);
//   std::string s = SHA1Str("abc", true);          // "A9993E36..." (upper case)
//   HashMD5 m; m.Calc(part1); m.Calc(part2); m.Done();  // incremental
//
// Policies for the whole file:
// - Binary-safe: every input and output is a byte string; bytes above 127
//   and NUL are hashed as they are, nothing is re-encoded.
// - Hexadecimal forms: MD5, HMAC-MD5 and digest responses in lower case,
//   SHA-1 in UPPER case (callers comparing with client input lower-case it).
// - No shared state, no static result buffers: every function is
//   thread-safe; a HashMD5 or HMACMD5 instance is used by one thread at a
//   time. Instances wipe their state when destroyed.
// - Nothing here throws (beyond std::bad_alloc of the result strings).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/hash.h"

namespace base {

// MD5 (RFC 1321) in the interface of the hash classes: Init, Calc (any
// split), Done, 16 little-endian digest bytes. Usable wherever a HashClass
// is taken (NewHash<HashMD5>).
class HashMD5 : public HashMD4 {
 protected:
  void Transform(const std::byte* block) override;
  void TransformBlocks(const std::byte* blocks, size_t count) override;
};

// HMAC-MD5 (RFC 2104, block size 64), incremental: Init(key), any number of
// Calc, Done, then the 16 bytes of Digest(). A key longer than 64 bytes is
// replaced by its MD5; a key of exactly 64 bytes is used as it is.
class HMACMD5 {
 public:
  explicit HMACMD5(std::string_view key = {}) { Init(key); }
  ~HMACMD5();
  HMACMD5(const HMACMD5&) = delete;
  HMACMD5& operator=(const HMACMD5&) = delete;

  // Starts a new value under `key` (any bytes, any length).
  void Init(std::string_view key);
  void Calc(std::span<const std::byte> data) { inner_.Calc(data); }
  void Calc(std::string_view data) { inner_.Calc(data); }
  // Finishes the value; Digest() is valid until the next Init.
  void Done();
  // The 16 bytes of the value (valid after Done; points into the object).
  std::span<const std::byte> Digest() const { return outer_.Digest(); }

 private:
  HashMD5 inner_;
  HashMD5 outer_;
  std::array<std::byte, HashMD4::kBlockSize> outer_pad_{};  // key XOR 0x5C
};

// MD5 of the bytes of `buffer`: 32 lower-case hexadecimal characters when
// `hex` is true, else the 16 digest bytes.
std::string MD5Digest(std::span<const std::byte> buffer, bool hex);
std::string MD5Digest(std::string_view buffer, bool hex);
// MD5Digest of the bytes of `s`.
std::string MD5Str(std::string_view s, bool hex);
// The 16 raw digest bytes of the MD5 of `s`.
std::string MD5Raw(std::string_view s);
// MD5Raw of a + ":" + b.
std::string MD5RawPair(std::string_view a, std::string_view b);
// Every byte of `s` as two lower-case hexadecimal characters ("" for "").
std::string ToHexLower(std::string_view s);
// HMAC-MD5 of `data` under `key`, 32 lower-case hexadecimal characters.
std::string HMACMD5Hex(std::string_view key, std::string_view data);

// The response value of digest authentication, 32 lower-case hexadecimal
// characters. A2 is `a2_text` when that is not empty, else
// method + ":" + uri.
// - http_mode true (HTTP digest without qop):
//   MD5hex(MD5hex(user:realm:password) + ":" + nonce + ":" + MD5hex(A2));
//   cnonce, nc and qop are not used.
// - http_mode false (SASL DIGEST-MD5, no authorisation identity):
//   A1 = MD5raw(user:realm:password) + ":" + nonce + ":" + cnonce;
//   MD5hex(MD5hex(A1) + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop +
//   ":" + MD5hex(A2)).
std::string DigestMD5Response(std::string_view password, std::string_view user, std::string_view realm,
                              std::string_view nonce, std::string_view cnonce, std::string_view nc,
                              std::string_view qop, std::string_view uri, std::string_view method,
                              std::string_view a2_text, bool http_mode);

// SHA-1 of the bytes of `s`: 40 UPPER-case hexadecimal characters when
// `hex` is true, else the 20 digest bytes.
std::string SHA1Str(std::string_view s, bool hex);

// True when `a` and `b` hold the same bytes; the time taken depends only on
// the lengths, so comparing a digest or password with a client's answer
// tells nothing of where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace base
