// cipher.h - block ciphers with key set-up, an initialisation vector, a
// feedback register and five modes of operation: Blowfish (which enciphers
// the stored-password field of account records) and single DES (FIPS 46,
// for the LM and NTLM responses).
//
//   CipherBlowfish c;                  // mode 0 (chained feedback)
//   c.InitKey("key text");             // key = SHA-1 of the text, IV = E(FF..FF)
//   std::string secret = c.EncodeString("password");   // same length
//   c.Done();                          // the next value starts from the IV
//   std::string plain = c.DecodeString(secret);
//   c.Done();
//
// Modes (P plaintext, C ciphertext, F the feedback register, E/D the block
// functions under the installed key):
//   kChained  C = E(P xor F), F := F xor C;   P = D(C) xor F, F := F xor C
//   kCBC      C = E(P xor F), F := C;         P = D(C) xor F, F := C
//   kCFB8     byte-wise: T = E(F), c = p xor T[0], F shifts in c
//   kOFB8     byte-wise: T = E(F), c = p xor T[0], F shifts in T[0]
//   kECB      C = E(P);                       P = D(C)
// In kChained and kCBC a last partial block of n bytes is XORed with the
// first n bytes of T = E(F) (and kChained then sets F := F xor T), in both
// directions. The output always has the length of the input; the feedback
// register carries over from call to call until Done.
//
// Policies for the whole file:
// - Binary-safe: data and keys are bytes; key texts are hashed as they are.
// - Errors are thrown as ECipherException (the one exception type of this
//   module) and leave the data unprocessed: use before a key is installed
//   (code 3), a Blowfish key of no bytes, an IV shorter than a block, an
//   output shorter than the input, and ECB on a length that is not a
//   multiple of the block size.
// - An instance holds chaining state and is used by one thread at a time;
//   the classes share only constant tables. Key material is wiped by
//   Protect and when the instance is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/hash.h"

namespace base {

// Error codes of ECipherException.
inline constexpr int kCipherErrorInvalidArgument = 1;  // IV or output too short
inline constexpr int kCipherErrorInvalidKeySize = 2;   // a Blowfish key of no bytes
inline constexpr int kCipherErrorNotInitialized = 3;   // no key installed
inline constexpr int kCipherErrorPartialBlock = 4;     // ECB on a partial block

class ECipherException : public std::runtime_error {
 public:
  ECipherException(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

enum class CipherMode : int {
  kChained = 0,  // chained feedback
  kCBC = 1,
  kCFB8 = 2,
  kOFB8 = 3,
  kECB = 4,
};

class Cipher {
 public:
  // Flag bits.
  static constexpr int kFlagKeyFromText = 0;  // set by InitKey
  static constexpr int kFlagReady = 9;        // a key and an IV are installed

  // Runs Protect, wipes the buffers and frees them and the hash object.
  virtual ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  // Sets or clears bit `index` (0..31) of the flags; other indexes are
  // ignored.
  virtual void SetFlag(int index, bool value);
  // Bit `index` of the flags (false for indexes outside 0..31).
  bool GetFlag(int index) const;
  // The class constants: block size and longest key in bytes, size of the
  // key schedule in bytes.
  virtual void GetContext(int& block_size, int& key_size, int& schedule_size) const = 0;
  int BlockSize() const { return static_cast<int>(block_size_); }
  int KeySize() const { return static_cast<int>(key_size_); }

  // Installs the first min(key.size(), KeySize()) bytes of `key` and the IV
  // (the first BlockSize() bytes of `iv`; an empty `iv` derives it as
  // E(FF FF ...) under the new key); the instance becomes ready and the
  // feedback register equals the IV. Throws ECipherException, leaving the
  // instance not ready, for a Blowfish key of no bytes (code 2) and for a
  // non-empty `iv` shorter than a block (code 1).
  virtual void Init(std::span<const std::byte> key, std::span<const std::byte> iv = {}) = 0;
  void Init(std::string_view key, std::string_view iv = {});
  // Copies the IV into the feedback register: the next call starts a new
  // chain.
  virtual void Done();
  // Makes the instance not ready: clears flags 0 and 9, fills the IV and
  // the feedback register with 0xFF bytes, the scratch block and the key
  // schedule with zero bytes.
  virtual void Protect();

  // Installs the IV (empty: derived as described at Init) and copies it
  // into the feedback register; sets flag 9. Throws ECipherException code 1
  // for a non-empty `iv` shorter than a block.
  void InitIV(std::span<const std::byte> iv);
  // Derives the key from a key text: the digest of the hash class over the
  // bytes of `key_text` (no terminator), its first min(KeySize(),
  // DigestSize()) bytes as the key (20 for Blowfish with SHA-1, 8 for DES),
  // then Init with `iv`; the digest is wiped from the hash object, the
  // feedback register equals the IV and flag 0 is set. Exceptions as Init.
  void InitKey(std::string_view key_text, std::span<const std::byte> iv = {});

  // The hash object, created from the hash class on first use.
  Hash& GetHash();
  // The hash class used by InitKey (HashSHA1 until set); a null class
  // restores HashSHA1. The existing hash object is dropped.
  void SetHashClass(HashClass hash_class);

  CipherMode Mode() const { return mode_; }
  void SetMode(CipherMode mode) { mode_ = mode; }

  // Process source.size() bytes in the current mode into the start of
  // `dest`; `dest` may be the same memory as `source` (but must not
  // overlap it otherwise). Throws ECipherException, with nothing written,
  // when the instance is not ready (code 3, "<class> is not initialized
  // call Init() or InitKey() before."), when `dest` is shorter than
  // `source` (code 1), or in ECB mode when the length is not a multiple of
  // the block size (code 4). The scratch block is zeroed before returning.
  void EncodeBuffer(std::span<const std::byte> source, std::span<std::byte> dest);
  void DecodeBuffer(std::span<const std::byte> source, std::span<std::byte> dest);
  // A new byte string of the same length as `s`, processed with
  // EncodeBuffer or DecodeBuffer (same exceptions).
  std::string EncodeString(std::string_view s);
  std::string DecodeString(std::string_view s);

 protected:
  Cipher(size_t block_size, size_t key_size, size_t schedule_size);

  // The class name used in error messages.
  virtual const char* ClassName() const = 0;
  // Encipher or decipher one block in place under the installed key.
  virtual void EncodeBlock(std::byte* block) = 0;
  virtual void DecodeBlock(std::byte* block) = 0;
  // Clears flag 9, runs Protect and returns `size` clipped to KeySize().
  size_t CheckKeySize(size_t size);
  // The key schedule words (schedule size / 4 of them).
  uint32_t* Schedule() { return schedule_.data(); }

 private:
  void Process(std::span<const std::byte> source, std::span<std::byte> dest, bool encode);
  void CheckReady(size_t source_size, size_t dest_size) const;

  size_t block_size_;
  size_t key_size_;
  uint32_t flags_ = 0;
  CipherMode mode_ = CipherMode::kChained;
  HashClass hash_class_ = nullptr;
  std::unique_ptr<Hash> hash_;
  std::vector<std::byte> iv_;
  std::vector<std::byte> feedback_;
  std::vector<std::byte> scratch_;
  std::vector<uint32_t> schedule_;
};

// Blowfish (Schneier): 8-byte blocks read as two big-endian words, keys of
// 1 to 56 bytes, the key schedule of 4 x 256 S-box words followed by the
// 18 P words.
class CipherBlowfish : public Cipher {
 public:
  static constexpr int kBlockSize = 8;
  static constexpr int kKeySize = 56;
  static constexpr int kScheduleSize = 4168;

  CipherBlowfish() : Cipher(kBlockSize, kKeySize, kScheduleSize) {}
  using Cipher::Init;
  void GetContext(int& block_size, int& key_size, int& schedule_size) const override;
  void Init(std::span<const std::byte> key, std::span<const std::byte> iv = {}) override;

 protected:
  const char* ClassName() const override { return "CipherBlowfish"; }
  void EncodeBlock(std::byte* block) override;
  void DecodeBlock(std::byte* block) override;
};

// Single DES (FIPS 46): 8-byte blocks, 8-byte keys (parity bits ignored; a
// shorter key is padded with zero bytes), 32 encryption sub-key words
// followed by 32 decryption sub-key words.
class Cipher1DES : public Cipher {
 public:
  static constexpr int kBlockSize = 8;
  static constexpr int kKeySize = 8;
  static constexpr int kScheduleSize = 256;

  Cipher1DES() : Cipher(kBlockSize, kKeySize, kScheduleSize) {}
  using Cipher::Init;
  void GetContext(int& block_size, int& key_size, int& schedule_size) const override;
  void Init(std::span<const std::byte> key, std::span<const std::byte> iv = {}) override;

 protected:
  const char* ClassName() const override { return "Cipher1DES"; }
  void EncodeBlock(std::byte* block) override;
  void DecodeBlock(std::byte* block) override;
};

}  // namespace base
