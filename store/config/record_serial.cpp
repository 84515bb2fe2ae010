#include "store/config/record_serial.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>

namespace store {

uint64_t NewRecordSerial() {
  uint64_t s = 0;
  if (getrandom(&s, sizeof s, 0) != static_cast<ssize_t>(sizeof s)) {
    // No entropy source: the clock and a counter still give a process
    // distinct values; across processes the clock's nanoseconds differ.
    static std::atomic<uint64_t> counter{0};
    s = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull ^
        counter.fetch_add(1) * 0xBF58476D1CE4E5B9ull;
  }
  s &= ~kDerivedSerialBit;
  return s == 0 ? 1 : s;
}

uint64_t DerivedSerial(std::string_view identity) {
  // FNV-1a, then a finaliser (splitmix64) so that near names spread.
  uint64_t h = 14695981039346656037ull;
  for (const char c : identity) {
    h ^= static_cast<uint8_t>(c);
    h *= 1099511628211ull;
  }
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 31;
  return h | kDerivedSerialBit;
}

uint64_t GetSerial(const std::byte* at) {
  uint64_t v = 0;
  for (size_t i = 0; i < kSerialSize; ++i) v |= static_cast<uint64_t>(at[i]) << (8 * i);
  return v;
}

void PutSerial(std::byte* at, uint64_t serial) {
  for (size_t i = 0; i < kSerialSize; ++i) at[i] = static_cast<std::byte>(serial >> (8 * i));
}

}  // namespace store
