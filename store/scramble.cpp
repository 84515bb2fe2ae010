#include "store/scramble.h"

namespace store {

void ScrambleBuffer(std::span<std::byte> buffer, uint32_t start_index) {
  // Only the phase matters; reducing first keeps i + phase from wrapping.
  size_t phase = start_index % kScrambleTable.size();
  for (size_t i = 0; i < buffer.size(); ++i) {
    buffer[i] ^= kScrambleTable[(i + phase) % kScrambleTable.size()];
  }
}

}  // namespace store
