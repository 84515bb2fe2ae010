// base/crypto/ - the hash classes, MD5, HMAC-MD5, SHA-1 and the digest
// texts, and the block ciphers. Uses base/'s root only.
//
// hash.h - message digests with one incremental interface: MD4 (RFC 1320),
// RIPEMD-160, SHA-0 (FIPS 180) and SHA-1 (FIPS 180-1).
//
// The system uses SHA-1 (digest texts, cipher keys from key texts) and MD4
// (the NTLM password hash); RIPEMD-160 and SHA-0 complete the class tree.
// MD5, which has the same structure as MD4, lives in base/md5.h.
//
//   HashSHA1 h;                       // ready: the constructor runs Init
//   h.Calc("ab");
//   h.Calc("c");                      // any split gives the same digest
//   h.Done();
//   std::span<const std::byte> d = h.Digest();   // 20 bytes, A9 99 3E 36 ...
//   std::array<std::byte, 16> md4;
//   bool ok = HashBuffer(NewHash<HashMD4>, md4, "abc");
//
// Policies for the whole file:
// - Binary-safe: input is bytes (std::span<const std::byte> or
//   std::string_view); NUL is an ordinary byte, nothing is re-encoded.
// - Digest bytes are in the byte order each algorithm's standard gives:
//   little-endian words for MD4 and RIPEMD-160, big-endian for SHA-0/SHA-1.
// - No length limit other than the standard 64-bit bit count (2^61 bytes).
// - An instance is used by one thread at a time; the classes have no shared
//   mutable state (the tables are constants), so distinct instances may be
//   used from any number of threads.
// - Destroying an instance overwrites its state and digest with zeros.
// - Nothing here throws; only NewHash can throw std::bad_alloc, and
//   HashBuffer catches that.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace base {

// The interface of every digest class.
class Hash {
 public:
  virtual ~Hash() = default;
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  // Starts a new digest: loads the chaining words, clears the block buffer,
  // the byte count and the digest bytes.
  virtual void Init() = 0;
  // Appends the bytes of `data`; an empty span changes nothing.
  virtual void Calc(std::span<const std::byte> data) = 0;
  void Calc(std::string_view data) { Calc(std::as_bytes(std::span<const char>(data.data(), data.size()))); }
  // Pads, processes the last block(s) and leaves the digest readable through
  // Digest(); the block buffer is cleared. Calc or Done after Done without
  // Init gives a value of no meaning (but is safe).
  virtual void Done() = 0;
  // The DigestSize() digest bytes: valid after Done until the next Init or
  // the destruction of the object (all zeros before the first Done). The
  // span points into the object.
  virtual std::span<const std::byte> Digest() const = 0;
  // 16 for MD4 (and MD5), 20 for RIPEMD-160, SHA-0 and SHA-1.
  virtual int DigestSize() const = 0;

  // The digest bytes as a byte string of DigestSize() bytes.
  std::string DigestString() const;

 protected:
  Hash() = default;
};

// A hash class: a factory of fresh instances, such as NewHash<HashSHA1>.
using HashClass = std::unique_ptr<Hash> (*)();

template <typename H>
std::unique_ptr<Hash> NewHash() {
  return std::make_unique<H>();
}

// MD4 (RFC 1320), and the frame the other classes share: 64-byte blocks, a
// 64-bit byte count, ten chaining words of which each algorithm uses as
// many as it needs, the padding of MD4/MD5/SHA (0x80, zeros to 56 mod 64,
// the 64-bit bit count).
class HashMD4 : public Hash {
 public:
  static constexpr size_t kBlockSize = 64;
  static constexpr size_t kMaxDigestSize = 20;

  HashMD4() { HashMD4::Init(); }
  ~HashMD4() override;

  using Hash::Calc;
  // Loads the chaining words with 67452301 EFCDAB89 98BADCFE 10325476
  // C3D2E1F0 76543210 FEDCBA98 89ABCDEF 01234567 3C2D1E0F (hexadecimal).
  void Init() override;
  void Calc(std::span<const std::byte> data) override;
  void Done() override;
  std::span<const std::byte> Digest() const override;
  int DigestSize() const override { return 16; }

 protected:
  // Processes one 64-byte block into the chaining words.
  virtual void Transform(const std::byte* block);
  // Processes `count` consecutive 64-byte blocks; the default calls
  // Transform for each. Classes with a faster multi-block path override it.
  virtual void TransformBlocks(const std::byte* blocks, size_t count);

  // Appends the padding and the length field (big-endian for SHA,
  // little-endian otherwise) and processes the last block(s); clears the
  // block buffer.
  void Pad(bool big_endian_length);
  // Writes the first `words` chaining words into the digest bytes.
  void StoreDigest(size_t words, bool big_endian);

  uint64_t count_ = 0;  // message bytes so far
  std::array<std::byte, kBlockSize> buffer_{};
  std::array<uint32_t, 10> chain_{};
  std::array<std::byte, kMaxDigestSize> digest_{};
};

// RIPEMD-160 (Dobbertin, Bosselaers, Preneel), five chaining words,
// little-endian digest.
class HashRipeMD160 : public HashMD4 {
 public:
  void Done() override;
  int DigestSize() const override { return 20; }

 protected:
  void Transform(const std::byte* block) override;
};

// SHA-0 (FIPS 180) when the rotate flag is clear, SHA-1 (FIPS 180-1) when it
// is set: the two differ only in the one-bit left rotation of the message
// schedule words beyond the sixteenth. Big-endian digest.
class HashSHA : public HashMD4 {
 public:
  void Done() override;
  int DigestSize() const override { return 20; }

 protected:
  void Transform(const std::byte* block) override;
  void TransformBlocks(const std::byte* blocks, size_t count) override;

  bool rotate_ = false;
};

// SHA-1 (FIPS 180-1): HashSHA with the rotate flag set at creation. Uses
// the processor's SHA instructions when it has them.
class HashSHA1 : public HashSHA {
 public:
  HashSHA1() { rotate_ = true; }
};

// Creates an instance of `hash_class`, runs Init, Calc(buffer) and Done and
// copies the DigestSize() digest bytes to the start of `raw_digest` when
// that is not empty. Returns true when the digest was computed (and copied
// when asked). Returns false, leaving `raw_digest` as it was, when
// `hash_class` is null, when a non-empty `raw_digest` is shorter than the
// digest, or when the instance cannot be allocated.
bool HashBuffer(HashClass hash_class, std::span<std::byte> raw_digest, std::span<const std::byte> buffer);
bool HashBuffer(HashClass hash_class, std::span<std::byte> raw_digest, std::string_view buffer);

// Block functions behind HashSHA, exposed so that tests can check the
// portable code and the instruction-set code against each other. Not for
// other callers.
namespace hash_internal {
// True when the processor has the SHA extensions (and SSSE3/SSE4.1).
bool Sha1HardwareAvailable();
// SHA-1 (rotate) or SHA-0 blocks in portable code; `state` holds 5 words.
void ShaBlocksPortable(uint32_t* state, const std::byte* blocks, size_t count, bool rotate);
// SHA-1 blocks with the SHA instructions; call only when
// Sha1HardwareAvailable() is true.
void Sha1BlocksHardware(uint32_t* state, const std::byte* blocks, size_t count);
}  // namespace hash_internal

}  // namespace base
