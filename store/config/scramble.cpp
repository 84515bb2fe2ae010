#include "store/config/scramble.h"

#include <cstring>

namespace store {

void ScrambleBuffer(std::span<std::byte> buffer, uint32_t start_index) {
  // The table rotated to the buffer's phase; whole blocks of 16 are XORed
  // 16 bytes at a time (a record of 2848 bytes in 178 steps), the tail byte
  // by byte. Only the phase matters; reducing first keeps i + phase from
  // wrapping.
  constexpr size_t kN = kScrambleTable.size();
  const size_t phase = start_index % kN;
  std::byte key[kN];
  for (size_t i = 0; i < kN; ++i) key[i] = kScrambleTable[(i + phase) % kN];
  uint64_t k[2];
  std::memcpy(k, key, kN);
  std::byte* p = buffer.data();
  size_t i = 0;
  for (; i + kN <= buffer.size(); i += kN) {
    uint64_t v[2];
    std::memcpy(v, p + i, kN);
    v[0] ^= k[0];
    v[1] ^= k[1];
    std::memcpy(p + i, v, kN);
  }
  for (; i < buffer.size(); ++i) p[i] ^= key[i % kN];
}

}  // namespace store
