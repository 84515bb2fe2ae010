/*
 * Implements streaming MD4, RIPEMD-160, SHA-0 and SHA-1, with the one-shot HashBuffer on top. A
 * hash runs as Init, then any number of Calc calls, then Done, after which Digest shows the
 * result; a new message needs Init again, because Done leaves the padded state behind. HashMD4
 * holds the shared part: Calc gathers 64-byte blocks and Pad adds the length field, while the
 * classes differ in their block function and in the byte order they pass. SHA-1 blocks go to the
 * processor's SHA instructions where these are present, otherwise to portable code with the same
 * result.
 */
#include "base/crypto/hash.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define MAILSUITE_HASH_X86 1
#endif

namespace base {
namespace {

// n has to be 1 to 31: with n = 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
constexpr uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Assembled byte by byte, so the address needs no alignment and the host's byte order doesn't
// matter: 01 02 03 04 gives 0x04030201. Each byte is widened before its shift, so the top one
// can't run into a sign bit.
inline uint32_t LoadLE32(const std::byte* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline uint32_t LoadBE32(const std::byte* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

inline void StoreLE32(std::byte* p, uint32_t v) {
  p[0] = static_cast<std::byte>(v);
  p[1] = static_cast<std::byte>(v >> 8);
  p[2] = static_cast<std::byte>(v >> 16);
  p[3] = static_cast<std::byte>(v >> 24);
}

inline void StoreBE32(std::byte* p, uint32_t v) {
  p[0] = static_cast<std::byte>(v >> 24);
  p[1] = static_cast<std::byte>(v >> 16);
  p[2] = static_cast<std::byte>(v >> 8);
  p[3] = static_cast<std::byte>(v);
}

// The first four words are the start values of MD4, the first five those of RIPEMD-160 and SHA.
// Init copies all ten, so the chain needs room for ten words whatever the algorithm.
constexpr uint32_t kInitialWords[10] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0,
                                        0x76543210, 0xFEDCBA98, 0x89ABCDEF, 0x01234567, 0x3C2D1E0F};

// ------------------------------------------------------------------ MD4

void Md4Block(uint32_t* h, const std::byte* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];

  // Takes the bit of y where x has a 1 and the bit of z elsewhere: the same as (x & y) | (~x & z)
  // with one operation less.
  auto f = [](uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); };
  auto g = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); };
  auto hh = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };

  // Round 1: words in order, shifts 3 7 11 19.
  for (int i = 0; i < 16; i += 4) {
    // The roles of a, b, c and d rotate instead of their values; after four steps each variable is
    // back in its place.
    a = Rol(a + f(b, c, d) + x[i], 3);
    d = Rol(d + f(a, b, c) + x[i + 1], 7);
    c = Rol(c + f(d, a, b) + x[i + 2], 11);
    b = Rol(b + f(c, d, a) + x[i + 3], 19);
  }
  // Round 2: words 0 4 8 12, 1 5 9 13, ...; shifts 3 5 9 13.
  for (int i = 0; i < 4; ++i) {
    a = Rol(a + g(b, c, d) + x[i] + 0x5A827999, 3);
    d = Rol(d + g(a, b, c) + x[i + 4] + 0x5A827999, 5);
    c = Rol(c + g(d, a, b) + x[i + 8] + 0x5A827999, 9);
    b = Rol(b + g(c, d, a) + x[i + 12] + 0x5A827999, 13);
  }
  // Round 3: words 0 8 4 12, 2 10 6 14, 1 9 5 13, 3 11 7 15; shifts 3 9 11 15.
  static constexpr int kOrder3[4] = {0, 2, 1, 3};
  for (int k : kOrder3) {
    a = Rol(a + hh(b, c, d) + x[k] + 0x6ED9EBA1, 3);
    d = Rol(d + hh(a, b, c) + x[k + 8] + 0x6ED9EBA1, 9);
    c = Rol(c + hh(d, a, b) + x[k + 4] + 0x6ED9EBA1, 11);
    b = Rol(b + hh(c, d, a) + x[k + 12] + 0x6ED9EBA1, 15);
  }
  // Adding the result to the entry state links this block to those before it and keeps the
  // function from being run backwards.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

// ------------------------------------------------------------------ RIPEMD-160

// clang-format off
constexpr uint8_t kRmdWordLeft[80] = {
     0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15,
     7,  4, 13,  1, 10,  6, 15,  3, 12,  0,  9,  5,  2, 14, 11,  8,
     3, 10, 14,  4,  9, 15,  8,  1,  2,  7,  0,  6, 13, 11,  5, 12,
     1,  9, 11, 10,  0,  8, 12,  4, 13,  3,  7, 15, 14,  5,  6,  2,
     4,  0,  5,  9,  7, 12,  2, 10, 14,  1,  3,  8, 11,  6, 15, 13,
};
// Indexed by step, like the shift tables: row r serves round r and names each of the 16 message
// words once. The two lines read the same block in different orders.
constexpr uint8_t kRmdWordRight[80] = {
     5, 14,  7,  0,  9,  2, 11,  4, 13,  6, 15,  8,  1, 10,  3, 12,
     6, 11,  3,  7,  0, 13,  5, 10, 14, 15,  8, 12,  4,  9,  1,  2,
    15,  5,  1,  3,  7, 14,  6,  9, 11,  8, 12,  2, 10,  0,  4, 13,
     8,  6,  4,  1,  3, 11, 15,  0,  5, 12,  2, 13,  9,  7, 10, 14,
    12, 15, 10,  4,  1,  5,  8,  7,  6,  2, 13, 14,  0,  3,  9, 11,
};
constexpr uint8_t kRmdShiftLeft[80] = {
    11, 14, 15, 12,  5,  8,  7,  9, 11, 13, 14, 15,  6,  7,  9,  8,
     7,  6,  8, 13, 11,  9,  7, 15,  7, 12, 15,  9, 11,  7, 13, 12,
    11, 13,  6,  7, 14,  9, 13, 15, 14,  8, 13,  6,  5, 12,  7,  5,
    11, 12, 14, 15, 14, 15,  9,  8,  9, 14,  5,  6,  8,  6,  5, 12,
     9, 15,  5, 11,  6,  8, 13, 12,  5, 12, 13, 14, 11,  8,  5,  6,
};
constexpr uint8_t kRmdShiftRight[80] = {
     8,  9,  9, 11, 13, 15, 15,  5,  7,  7,  8, 11, 14, 14, 12,  6,
     9, 13, 15,  7, 12,  8,  9, 11,  7,  7, 12,  7,  6, 15, 13, 11,
     9,  7, 15, 11,  8,  6,  6, 14, 12, 13,  5, 14, 13, 13,  7,  5,
    15,  5,  8, 11, 14, 14,  6, 14,  6,  9, 12,  9, 12,  5, 15,  8,
     8,  5, 12,  9, 12,  5, 14,  6,  8, 13,  6,  5, 15, 13, 11, 11,
};
// clang-format on
constexpr uint32_t kRmdConstLeft[5] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xA953FD4E};
// Indexed by round number, not by function: in round 0 the right line pairs entry 0 with function
// 4.
constexpr uint32_t kRmdConstRight[5] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x7A6D76E9, 0x00000000};

template <int kRound>
inline uint32_t RmdF(uint32_t x, uint32_t y, uint32_t z) {
  static_assert(kRound >= 0 && kRound <= 4);
  if constexpr (kRound == 0) {
    return x ^ y ^ z;
  } else if constexpr (kRound == 1) {
    return (x & y) | (~x & z);
  } else if constexpr (kRound == 2) {
    return (x | ~y) ^ z;
  } else if constexpr (kRound == 3) {
    return (x & z) | (y & ~z);
  } else {
    return x ^ (y | ~z);
  }
}

struct RmdLine {
  uint32_t a, b, c, d, e;
};

// Sixteen steps of both lines; the left line uses the round functions in
// order, the right line in reverse order. A template per round, so that
// the function choice is made at compile time.
template <int kRound>
inline void RmdRound(RmdLine& l, RmdLine& r, const uint32_t* x) {
  for (int j = 16 * kRound; j < 16 * (kRound + 1); ++j) {
    uint32_t t =
        Rol(l.a + RmdF<kRound>(l.b, l.c, l.d) + x[kRmdWordLeft[j]] + kRmdConstLeft[kRound], kRmdShiftLeft[j]) + l.e;
    // The braces build a complete new line from the old values before it is assigned, so l.b and
    // l.c are still the old ones here. The old c is rotated by 10 on its way to d.
    l = {l.e, t, l.b, Rol(l.c, 10), l.d};
    t = Rol(r.a + RmdF<4 - kRound>(r.b, r.c, r.d) + x[kRmdWordRight[j]] + kRmdConstRight[kRound], kRmdShiftRight[j]) +
        r.e;
    r = {r.e, t, r.b, Rol(r.c, 10), r.d};
  }
}

void RipeMd160Block(uint32_t* h, const std::byte* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);
  RmdLine l{h[0], h[1], h[2], h[3], h[4]};
  RmdLine r = l;
  RmdRound<0>(l, r, x);
  RmdRound<1>(l, r, x);
  RmdRound<2>(l, r, x);
  RmdRound<3>(l, r, x);
  RmdRound<4>(l, r, x);
  // Each new word adds an old word and one from either line, each taken from a different position.
  // The first sum waits in t because h[0] is still needed for h[4].
  const uint32_t t = h[1] + l.c + r.d;
  h[1] = h[2] + l.d + r.e;
  h[2] = h[3] + l.e + r.a;
  h[3] = h[4] + l.a + r.b;
  h[4] = h[0] + l.b + r.c;
  h[0] = t;
}

// ------------------------------------------------------------------ SHA-0 / SHA-1

// One block, written out step by step with a 16-word circular message
// schedule: straight-line code keeps the working variables and the schedule
// in registers. The rotate flag is a template argument (SHA-1 when set,
// SHA-0 when clear).
#define MAILSUITE_SHA_W16(i) (w[(i)] = LoadBE32(block + 4 * (i)))
// The offsets 13, 8 and 2 are i - 3, i - 8 and i - 14 modulo 16, and w[i & 15] holds word i - 16
// until it is overwritten. For i = 16 this is w[13] ^ w[8] ^ w[2] ^ w[0], stored in w[0]. Steps
// must therefore run in order.
#define MAILSUITE_SHA_W(i) \
  (w[(i)&15] = ShaScheduleWord<kRotate>(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15]))
// u gathers the new value and x is rotated in place; the caller shifts the argument names instead
// of moving values. Arguments appear more than once, so they have to be plain variables.
#define MAILSUITE_SHA_R0(v, x, y, z, u, i)                                  \
  u += ((x & (y ^ z)) ^ z) + MAILSUITE_SHA_W16(i) + 0x5A827999 + Rol(v, 5); \
  x = Rol(x, 30);
#define MAILSUITE_SHA_R1(v, x, y, z, u, i)                                \
  u += ((x & (y ^ z)) ^ z) + MAILSUITE_SHA_W(i) + 0x5A827999 + Rol(v, 5); \
  x = Rol(x, 30);
#define MAILSUITE_SHA_R2(v, x, y, z, u, i)                        \
  u += (x ^ y ^ z) + MAILSUITE_SHA_W(i) + 0x6ED9EBA1 + Rol(v, 5); \
  x = Rol(x, 30);
#define MAILSUITE_SHA_R3(v, x, y, z, u, i)                                      \
  u += (((x | y) & z) | (x & y)) + MAILSUITE_SHA_W(i) + 0x8F1BBCDC + Rol(v, 5); \
  x = Rol(x, 30);
#define MAILSUITE_SHA_R4(v, x, y, z, u, i)                        \
  u += (x ^ y ^ z) + MAILSUITE_SHA_W(i) + 0xCA62C1D6 + Rol(v, 5); \
  x = Rol(x, 30);
// Five steps: the roles of a..e shift by one each step.
#define MAILSUITE_SHA_FIVE(R, i) \
  R(a, b, c, d, e, (i))          \
  R(e, a, b, c, d, (i) + 1)      \
  R(d, e, a, b, c, (i) + 2)      \
  R(c, d, e, a, b, (i) + 3)      \
  R(b, c, d, e, a, (i) + 4)

// The one difference between the two algorithms: SHA-1 rotates the expanded word by one bit, SHA-0
// leaves it as it is.
template <bool kRotate>
inline uint32_t ShaScheduleWord(uint32_t v) {
  if constexpr (kRotate) {
    return Rol(v, 1);
  } else {
    return v;
  }
}

template <bool kRotate>
void ShaBlock(uint32_t* h, const std::byte* block) {
  uint32_t w[16];
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  // Twenty steps of the first function, split where the message words run out: 0 to 15 load w, 16
  // to 19 start to recycle it. As 80 is a multiple of five, a to e end in their own places for the
  // additions below.
  MAILSUITE_SHA_FIVE(MAILSUITE_SHA_R0, 0)
  MAILSUITE_SHA_FIVE(MAILSUITE_SHA_R0, 5)
  MAILSUITE_SHA_FIVE(MAILSUITE_SHA_R0, 10)
  MAILSUITE_SHA_R0(a, b, c, d, e, 15)
  MAILSUITE_SHA_R1(e, a, b, c, d, 16)
  MAILSUITE_SHA_R1(d, e, a, b, c, 17)
  MAILSUITE_SHA_R1(c, d, e, a, b, 18)
  MAILSUITE_SHA_R1(b, c, d, e, a, 19)
  MAILSUITE_SHA_FIVE(MAILSUITE_SHA_R2, 20)
  MAILSUITE_SHA_FIVE(MAILSUITE_SHA_R2, 25)
  MAILSUITE_SHA_FIVE(MAILSUITE_SHA_R2, 30)
  MAILSUITE_SHA_FIVE(MAILSUITE_SHA_R2, 35)
  MAILSUITE_SHA_FIVE(MAILSUITE_SHA_R3, 40)
  MAILSUITE_SHA_FIVE(MAILSUITE_SHA_R3, 45)
  MAILSUITE_SHA_FIVE(MAILSUITE_SHA_R3, 50)
  MAILSUITE_SHA_FIVE(MAILSUITE_SHA_R3, 55)
  MAILSUITE_SHA_FIVE(MAILSUITE_SHA_R4, 60)
  MAILSUITE_SHA_FIVE(MAILSUITE_SHA_R4, 65)
  MAILSUITE_SHA_FIVE(MAILSUITE_SHA_R4, 70)
  MAILSUITE_SHA_FIVE(MAILSUITE_SHA_R4, 75)
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

#undef MAILSUITE_SHA_FIVE
#undef MAILSUITE_SHA_R4
#undef MAILSUITE_SHA_R3
#undef MAILSUITE_SHA_R2
#undef MAILSUITE_SHA_R1
#undef MAILSUITE_SHA_R0
#undef MAILSUITE_SHA_W
#undef MAILSUITE_SHA_W16

// explicit_bzero isn't removed by the optimiser, as a memset on memory about to be freed can be.
void SecureWipe(void* p, size_t n) { explicit_bzero(p, n); }

}  // namespace

// ------------------------------------------------------------------ Hash

std::string Hash::DigestString() const {
  const std::span<const std::byte> d = Digest();
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// ------------------------------------------------------------------ HashMD4

HashMD4::~HashMD4() {
  // The buffer can still hold the tail of an unfinished message, and the chain the state it led
  // to, so wiping the digest alone wouldn't do.
  SecureWipe(buffer_.data(), buffer_.size());
  SecureWipe(chain_.data(), sizeof(uint32_t) * chain_.size());
  SecureWipe(digest_.data(), digest_.size());
  count_ = 0;
}

void HashMD4::Init() {
  std::memcpy(chain_.data(), kInitialWords, sizeof kInitialWords);
  buffer_.fill(std::byte{0});
  // Until Done runs, Digest shows zeros and not the result of an earlier message.
  digest_.fill(std::byte{0});
  count_ = 0;
}

void HashMD4::Calc(std::span<const std::byte> data) {
  // An empty span may have a null pointer, which must not reach memcpy.
  if (data.empty()) return;
  const std::byte* p = data.data();
  size_t n = data.size();
  // Between calls the buffer holds the count_ % 64 bytes that don't fill a block yet; this has to
  // be read before count_ grows. With count_ = 60 and 200 new bytes, 4 complete the buffer, 192 go
  // through as three blocks and 4 are kept.
  size_t used = static_cast<size_t>(count_ % kBlockSize);
  count_ += n;
  if (used != 0) {
    const size_t take = std::min(n, kBlockSize - used);
    std::memcpy(buffer_.data() + used, p, take);
    p += take;
    n -= take;
    used += take;
    if (used < kBlockSize) return;
    Transform(buffer_.data());
  }
  // Whole blocks straight from the caller's memory.
  if (n >= kBlockSize) {
    const size_t blocks = n / kBlockSize;
    TransformBlocks(p, blocks);
    p += blocks * kBlockSize;
    n -= blocks * kBlockSize;
  }
  // Here the buffer was empty or has just been processed, so the tail goes to its start.
  if (n != 0) std::memcpy(buffer_.data(), p, n);
}

void HashMD4::Transform(const std::byte* block) { Md4Block(chain_.data(), block); }

// Serves classes that have only a one-block function. HashSHA needs its own version: its Transform
// calls TransformBlocks, and with this one the two would call each other without end.
void HashMD4::TransformBlocks(const std::byte* blocks, size_t count) {
  for (size_t i = 0; i < count; ++i) Transform(blocks + i * kBlockSize);
}

void HashMD4::Pad(bool big_endian_length) {
  const uint64_t bits = count_ << 3;
  size_t used = static_cast<size_t>(count_ % kBlockSize);
  // At most 63 bytes are pending here, so the marker byte has room in any case.
  buffer_[used++] = std::byte{0x80};
  // The length takes the last 8 bytes of a block. 55 pending bytes and the marker make 56 and fit;
  // 56 and the marker make 57, leave 7 and cost a second block.
  if (kBlockSize - used < 8) {
    // No room for the length field: finish this block with zeros.
    std::memset(buffer_.data() + used, 0, kBlockSize - used);
    Transform(buffer_.data());
    used = 0;
  }
  std::memset(buffer_.data() + used, 0, kBlockSize - 8 - used);
  std::byte* len = buffer_.data() + kBlockSize - 8;
  // A 3-byte message has 24 bits: big-endian puts 0x18 in the last of the eight length bytes,
  // little-endian in the first.
  if (big_endian_length) {
    StoreBE32(len, static_cast<uint32_t>(bits >> 32));
    StoreBE32(len + 4, static_cast<uint32_t>(bits));
  } else {
    StoreLE32(len, static_cast<uint32_t>(bits));
    StoreLE32(len + 4, static_cast<uint32_t>(bits >> 32));
  }
  Transform(buffer_.data());
  buffer_.fill(std::byte{0});
}

void HashMD4::StoreDigest(size_t words, bool big_endian) {
  for (size_t i = 0; i < words; ++i) {
    if (big_endian) {
      StoreBE32(digest_.data() + 4 * i, chain_[i]);
    } else {
      StoreLE32(digest_.data() + 4 * i, chain_[i]);
    }
  }
}

void HashMD4::Done() {
  Pad(false);
  StoreDigest(4, false);
}

// A view into the object, not a copy: Init or another Done changes what it shows, and it must not
// be used after the object is gone.
std::span<const std::byte> HashMD4::Digest() const {
  return std::span<const std::byte>(digest_.data(), static_cast<size_t>(DigestSize()));
}

// ------------------------------------------------------------------ HashRipeMD160

void HashRipeMD160::Transform(const std::byte* block) { RipeMd160Block(chain_.data(), block); }

void HashRipeMD160::Done() {
  Pad(false);
  StoreDigest(5, false);
}

// ------------------------------------------------------------------ HashSHA

void HashSHA::Transform(const std::byte* block) { TransformBlocks(block, 1); }

// The SHA instructions compute the rotated schedule of SHA-1, so SHA-0 takes the portable path on
// any processor. Passing the whole run of blocks lets the hardware code keep its state in
// registers between them.
void HashSHA::TransformBlocks(const std::byte* blocks, size_t count) {
  if (rotate_ && hash_internal::Sha1HardwareAvailable()) {
    hash_internal::Sha1BlocksHardware(chain_.data(), blocks, count);
  } else {
    hash_internal::ShaBlocksPortable(chain_.data(), blocks, count, rotate_);
  }
}

void HashSHA::Done() {
  Pad(true);
  StoreDigest(5, true);
}

// ------------------------------------------------------------------ HashBuffer

bool HashBuffer(HashClass hash_class, std::span<std::byte> raw_digest, std::span<const std::byte> buffer) {
  if (hash_class == nullptr) return false;
  try {
    std::unique_ptr<Hash> h = hash_class();
    if (h == nullptr) return false;
    const size_t size = static_cast<size_t>(h->DigestSize());
    // An empty output is allowed: the caller then learns only whether hashing worked. A non-empty
    // one that is too short, such as 16 bytes for a 20-byte digest, is refused before any hashing.
    if (!raw_digest.empty() && raw_digest.size() < size) return false;
    h->Init();
    h->Calc(buffer);
    h->Done();
    if (!raw_digest.empty()) std::memcpy(raw_digest.data(), h->Digest().data(), size);
    return true;
  } catch (const std::bad_alloc&) {
    // Only a failed allocation becomes false; other exceptions pass to the caller.
    return false;
  }
}

bool HashBuffer(HashClass hash_class, std::span<std::byte> raw_digest, std::string_view buffer) {
  return HashBuffer(hash_class, raw_digest, std::as_bytes(std::span<const char>(buffer.data(), buffer.size())));
}

// ------------------------------------------------------------------ block functions

namespace hash_internal {

void ShaBlocksPortable(uint32_t* state, const std::byte* blocks, size_t count, bool rotate) {
  for (size_t i = 0; i < count; ++i) {
    if (rotate) {
      ShaBlock<true>(state, blocks + i * 64);
    } else {
      ShaBlock<false>(state, blocks + i * 64);
    }
  }
}

#ifdef MAILSUITE_HASH_X86

bool Sha1HardwareAvailable() {
  // Asked once; a function-local static is initialised thread-safely.
  static const bool available = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool ssse3 = (c & (1u << 9)) != 0;
    const bool sse41 = (c & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    const bool sha = (b & (1u << 29)) != 0;
    // Besides the SHA instructions, the block function uses a byte shuffle (SSSE3) and a lane
    // extract (SSE4.1), so all three are required.
    return ssse3 && sse41 && sha;
  }();
  return available;
}

// Four rounds per step: `e` gets the next four schedule words added to the
// E value carried from the previous group, then sha1rnds4 runs the rounds
// with the round function of group `fn` (0..3, one per twenty rounds).
#define MAILSUITE_SHA1_ROUNDS(fn, w)         \
  do {                                       \
    e = _mm_sha1nexte_epu32(prev, (w));      \
    prev = abcd;                             \
    abcd = _mm_sha1rnds4_epu32(abcd, e, fn); \
  } while (0)
// Next four schedule words from the four before them.
#define MAILSUITE_SHA1_SCHEDULE(w0, w1, w2, w3) \
  (w0) = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32((w0), (w1)), (w2)), (w3))

// The target attribute allows these instructions in this function alone, whatever the build flags.
// A processor without them raises an illegal instruction, so callers ask Sha1HardwareAvailable
// first.
__attribute__((target("sha,sse4.1,ssse3"))) void Sha1BlocksHardware(uint32_t* state, const std::byte* blocks,
                                                                    size_t count) {
  // Reverses all 16 bytes, which reads the words as big-endian and also puts the first of the four
  // in the top lane, where the SHA instructions expect it.
  const __m128i kByteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  // Loads of state and blocks are unaligned (loadu): any address is fine.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  // E sits alone in the top lane; the zeros below it let it be added to four message words without
  // disturbing the other three.
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (size_t i = 0; i < count; ++i) {
    const std::byte* p = blocks + i * 64;
    const __m128i abcd_save = abcd;
    const __m128i e_save = e0;
    __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), kByteSwap);
    __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), kByteSwap);
    __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), kByteSwap);
    __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), kByteSwap);

    // The first group adds E directly. From the second on, sha1nexte derives E from the A of four
    // rounds earlier, rotated by 30, which is why the macro keeps prev.
    __m128i e = _mm_add_epi32(e0, w0);
    __m128i prev = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e, 0);  // rounds 0-3
    MAILSUITE_SHA1_ROUNDS(0, w1);            // 4-7
    MAILSUITE_SHA1_ROUNDS(0, w2);            // 8-11
    MAILSUITE_SHA1_ROUNDS(0, w3);            // 12-15
    // w0 to w3 form a ring: each call replaces the oldest four words by the next four, here words
    // 16 to 19 in w0. A group has to be used by its rounds before it is overwritten.
    MAILSUITE_SHA1_SCHEDULE(w0, w1, w2, w3);
    MAILSUITE_SHA1_ROUNDS(0, w0);  // 16-19
    MAILSUITE_SHA1_SCHEDULE(w1, w2, w3, w0);
    MAILSUITE_SHA1_ROUNDS(1, w1);  // 20-23
    MAILSUITE_SHA1_SCHEDULE(w2, w3, w0, w1);
    MAILSUITE_SHA1_ROUNDS(1, w2);
    MAILSUITE_SHA1_SCHEDULE(w3, w0, w1, w2);
    MAILSUITE_SHA1_ROUNDS(1, w3);
    MAILSUITE_SHA1_SCHEDULE(w0, w1, w2, w3);
    MAILSUITE_SHA1_ROUNDS(1, w0);
    MAILSUITE_SHA1_SCHEDULE(w1, w2, w3, w0);
    MAILSUITE_SHA1_ROUNDS(1, w1);  // 36-39
    MAILSUITE_SHA1_SCHEDULE(w2, w3, w0, w1);
    MAILSUITE_SHA1_ROUNDS(2, w2);  // 40-43
    MAILSUITE_SHA1_SCHEDULE(w3, w0, w1, w2);
    MAILSUITE_SHA1_ROUNDS(2, w3);
    MAILSUITE_SHA1_SCHEDULE(w0, w1, w2, w3);
    MAILSUITE_SHA1_ROUNDS(2, w0);
    MAILSUITE_SHA1_SCHEDULE(w1, w2, w3, w0);
    MAILSUITE_SHA1_ROUNDS(2, w1);
    MAILSUITE_SHA1_SCHEDULE(w2, w3, w0, w1);
    MAILSUITE_SHA1_ROUNDS(2, w2);  // 56-59
    MAILSUITE_SHA1_SCHEDULE(w3, w0, w1, w2);
    MAILSUITE_SHA1_ROUNDS(3, w3);  // 60-63
    MAILSUITE_SHA1_SCHEDULE(w0, w1, w2, w3);
    MAILSUITE_SHA1_ROUNDS(3, w0);
    MAILSUITE_SHA1_SCHEDULE(w1, w2, w3, w0);
    MAILSUITE_SHA1_ROUNDS(3, w1);
    MAILSUITE_SHA1_SCHEDULE(w2, w3, w0, w1);
    MAILSUITE_SHA1_ROUNDS(3, w2);
    MAILSUITE_SHA1_SCHEDULE(w3, w0, w1, w2);
    MAILSUITE_SHA1_ROUNDS(3, w3);  // 76-79

    // E after the block: rol(A of round 75, 30) plus the saved E.
    e0 = _mm_sha1nexte_epu32(prev, e_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
  }
  // Undoes the lane reversal of the load, so that state[0] is A again.
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef MAILSUITE_SHA1_ROUNDS
#undef MAILSUITE_SHA1_SCHEDULE

#else  // no x86 SHA instructions

bool Sha1HardwareAvailable() { return false; }

// Gives the same result without the instructions, so a direct call still yields SHA-1.
void Sha1BlocksHardware(uint32_t* state, const std::byte* blocks, size_t count) {
  ShaBlocksPortable(state, blocks, count, true);
}

#endif

}  // namespace hash_internal

}  // namespace base
