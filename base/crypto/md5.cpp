/*
 * Computes MD5 over 64-byte blocks and builds raw digests, hex texts, HMAC-MD5 and digest-login
 * responses from it. Md5Block mixes one block into four chaining words; the HashMD5 overrides hand
 * it chain_, while Calc and Done are inherited. HMACMD5 runs two such hashes, the inner over the
 * message and the outer over the inner digest, so Init comes before Calc, and Done before Digest.
 * The free functions work on local hash objects and share nothing but the constant digit tables.
 */
#include "base/crypto/md5.h"

#include <string.h>  // explicit_bzero

#include <cstdint>
#include <cstring>

namespace base {
namespace {

// n has to stay within 1..31, because a shift by 32 is undefined for a 32-bit value; the steps
// below pass 4 to 23. Rol(0x80000001, 4) gives 0x00000018.
inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The round functions of RFC 1321 in forms with fewer operations: F and G
// as bit selections, I as written.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// A set bit in z takes the bit of x, a clear one the bit of y: x = 0xAA, y = 0x55, z = 0xF0 gives
// 0xA5.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Changes a alone; the calls rotate the four names so that the next step reads this result as its
// b. The sums are unsigned and wrap modulo 2^32, as MD5 requires.
#define MAILSUITE_MD5_STEP(f, a, b, c, d, xk, s, t) a = b + Rol(a + f(b, c, d) + (xk) + (t), s)

// Reads exactly 64 bytes and updates h in place. Padding and the message length must already be in
// the blocks it is given.
void Md5Block(uint32_t* h, const std::byte* block) {
  uint32_t x[16];
  // The words are little-endian; memcpy is the aliasing-safe load, and the
  // byte assembly keeps big-endian hosts right.
  for (int i = 0; i < 16; ++i) {
    uint8_t b[4];
    std::memcpy(b, block + 4 * i, 4);
    // Bytes 01 02 03 04 become 0x04030201. The casts come before the shifts because a uint8_t
    // would promote to signed int, and a top byte of 0x80 or more would reach the sign bit.
    x[i] = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];

  // Round 1 takes the words in order. Four steps replace a, d, c and b in turn, then the pattern
  // starts again.
  MAILSUITE_MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
  MAILSUITE_MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
  MAILSUITE_MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
  MAILSUITE_MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
  MAILSUITE_MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
  MAILSUITE_MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
  MAILSUITE_MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
  MAILSUITE_MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
  MAILSUITE_MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
  MAILSUITE_MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
  MAILSUITE_MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
  MAILSUITE_MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
  MAILSUITE_MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
  MAILSUITE_MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
  MAILSUITE_MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
  MAILSUITE_MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

  // Round 2 starts at word 1 and moves on by 5 modulo 16: 1, 6, 11, 0 and so on, so every word is
  // used once.
  MAILSUITE_MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
  MAILSUITE_MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
  MAILSUITE_MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
  MAILSUITE_MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
  MAILSUITE_MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
  MAILSUITE_MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
  MAILSUITE_MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
  MAILSUITE_MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
  MAILSUITE_MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
  MAILSUITE_MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
  MAILSUITE_MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
  MAILSUITE_MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
  MAILSUITE_MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
  MAILSUITE_MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
  MAILSUITE_MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
  MAILSUITE_MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

  // Round 3 starts at word 5 and moves on by 3 modulo 16.
  MAILSUITE_MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
  MAILSUITE_MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
  MAILSUITE_MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
  MAILSUITE_MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
  MAILSUITE_MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
  MAILSUITE_MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
  MAILSUITE_MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
  MAILSUITE_MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
  MAILSUITE_MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
  MAILSUITE_MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
  MAILSUITE_MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
  MAILSUITE_MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
  MAILSUITE_MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
  MAILSUITE_MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
  MAILSUITE_MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
  MAILSUITE_MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

  // Round 4 starts at word 0 and moves on by 7 modulo 16.
  MAILSUITE_MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
  MAILSUITE_MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
  MAILSUITE_MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
  MAILSUITE_MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
  MAILSUITE_MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
  MAILSUITE_MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
  MAILSUITE_MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
  MAILSUITE_MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
  MAILSUITE_MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
  MAILSUITE_MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
  MAILSUITE_MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
  MAILSUITE_MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
  MAILSUITE_MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
  MAILSUITE_MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
  MAILSUITE_MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
  MAILSUITE_MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

  // The old chaining value is added back in; without this the steps could be run backwards from
  // the result.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

#undef MAILSUITE_MD5_STEP

// digits must hold at least 16 characters. The high half of a byte comes first and leading zeros
// stay, so 0x0F becomes "0f"; an empty span gives "".
std::string HexOf(std::span<const std::byte> bytes, const char* digits) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 15];
  }
  return out;
}

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

// The result is a view, valid as long as the bytes behind s.
std::span<const std::byte> Bytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

}  // namespace

// ------------------------------------------------------------------ HashMD5

void HashMD5::Transform(const std::byte* block) { Md5Block(chain_.data(), block); }

// The blocks must go in order, since each starts from the chain the one before it left. A count of
// 0 leaves the chain unchanged.
void HashMD5::TransformBlocks(const std::byte* blocks, size_t count) {
  for (size_t i = 0; i < count; ++i) Md5Block(chain_.data(), blocks + i * kBlockSize);
}

// ------------------------------------------------------------------ HMACMD5

HMACMD5::~HMACMD5() { explicit_bzero(outer_pad_.data(), outer_pad_.size()); }

void HMACMD5::Init(std::string_view key) {
  // The zero fill is the padding HMAC asks for: a 3-byte key is followed by 61 zero bytes.
  std::array<std::byte, HashMD4::kBlockSize> k{};
  // The comparison is strict, so 64 bytes are copied as they are, while 65 bytes shrink to a
  // 16-byte digest followed by 48 zeros.
  if (key.size() > k.size()) {
    HashMD5 m;
    m.Calc(key);
    m.Done();
    std::memcpy(k.data(), m.Digest().data(), 16);
  } else if (!key.empty()) {
    // An empty view may have a null data pointer, which memcpy must not be given even for length
    // 0.
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<std::byte, HashMD4::kBlockSize> inner_pad;
  for (size_t i = 0; i < k.size(); ++i) {
    inner_pad[i] = k[i] ^ std::byte{0x36};
    outer_pad_[i] = k[i] ^ std::byte{0x5C};
  }
  // The inner pad is hashed right away and need not be kept; the outer pad stays in the object
  // until Done.
  inner_.Init();
  inner_.Calc(inner_pad);
  outer_.Init();
  // Both arrays reveal the key, as the pad is just the key XOR a constant. A plain memset before
  // they go out of scope could be optimised away.
  explicit_bzero(k.data(), k.size());
  explicit_bzero(inner_pad.data(), inner_pad.size());
}

// The inner hash must finish first, because its digest is the outer message: 64 pad bytes plus 16
// digest bytes.
void HMACMD5::Done() {
  inner_.Done();
  outer_.Init();
  outer_.Calc(outer_pad_);
  outer_.Calc(inner_.Digest());
  outer_.Done();
}

// ------------------------------------------------------------------ digest texts

std::string MD5Digest(std::span<const std::byte> buffer, bool hex) {
  HashMD5 m;
  m.Calc(buffer);
  m.Done();
  return hex ? HexOf(m.Digest(), kLowerDigits) : m.DigestString();
}

std::string MD5Digest(std::string_view buffer, bool hex) { return MD5Digest(Bytes(buffer), hex); }

std::string MD5Str(std::string_view s, bool hex) { return MD5Digest(Bytes(s), hex); }

std::string MD5Raw(std::string_view s) { return MD5Digest(Bytes(s), false); }

// Feeding the pieces to one hash gives the digest of the joined text without building that string.
std::string MD5RawPair(std::string_view a, std::string_view b) {
  HashMD5 m;
  m.Calc(a);
  m.Calc(std::string_view(":"));
  m.Calc(b);
  m.Done();
  return m.DigestString();
}

std::string ToHexLower(std::string_view s) { return HexOf(Bytes(s), kLowerDigits); }

std::string HMACMD5Hex(std::string_view key, std::string_view data) {
  HMACMD5 h(key);
  h.Calc(data);
  h.Done();
  return HexOf(h.Digest(), kLowerDigits);
}

// Both modes end in the MD5 of kd and differ in how its first part is made and which fields
// follow. The order of fields and colons is part of the value, so any change gives a response the
// other side won't match.
std::string DigestMD5Response(std::string_view password, std::string_view user, std::string_view realm,
                              std::string_view nonce, std::string_view cnonce, std::string_view nc,
                              std::string_view qop, std::string_view uri, std::string_view method,
                              std::string_view a2_text, bool http_mode) {
  std::string a2;
  if (!a2_text.empty()) {
    a2 = a2_text;
  } else {
    a2.append(method).append(":").append(uri);
  }
  const std::string ha2 = MD5Str(a2, true);

  std::string credentials;
  credentials.append(user).append(":").append(realm).append(":").append(password);
  std::string kd;
  if (http_mode) {
    kd = MD5Str(credentials, true);
    kd.append(":").append(nonce).append(":").append(ha2);
  } else {
    // A1 starts with the 16 raw digest bytes, not their hex form, so it may contain NUL;
    // std::string carries its length and keeps them.
    std::string a1 = MD5Raw(credentials);
    a1.append(":").append(nonce).append(":").append(cnonce);
    kd = MD5Str(a1, true);
    kd.append(":").append(nonce).append(":").append(nc).append(":").append(cnonce).append(":").append(qop);
    kd.append(":").append(ha2);
    explicit_bzero(a1.data(), a1.size());
  }
  // The joined text contains the password, so it is wiped once its digest has been taken.
  explicit_bzero(credentials.data(), credentials.size());
  return MD5Str(kd, true);
}

std::string SHA1Str(std::string_view s, bool hex) {
  HashSHA1 h;
  h.Calc(s);
  h.Done();
  return hex ? HexOf(h.Digest(), kUpperDigits) : h.DigestString();
}

// The differences are gathered with OR and tested after the loop, so a mismatch never ends it
// early. For "abc" and "abd" the last pair leaves 0x63 ^ 0x64 = 0x07 in diff. Unequal lengths
// return at once.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace base
