// fixed_text.h - a text of bounded size held in place, for per-thread state.
//
// A thread_local object with a destructor keeps its shared library loaded
// (and one first touched while the library unloads crashes the thread's
// end), so per-thread texts (the error information of the last call, a
// cached path) are held in place, with no destructor and no allocation:
//
//   thread_local base::FixedText<1024> t_description;
//   t_description.Assign(what);          // cut to 1024 bytes, UTF-8 safe
//   std::string copy(t_description.view());
//
// Policies: binary-safe (NUL bytes are kept); a longer text is cut to the
// capacity without splitting a UTF-8 sequence, and Assign says whether it
// was cut; views stay valid until the next Assign or Clear. Trivially
// destructible and constant-initialised. Not thread-safe by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "base/ascii.h"

namespace base {

template <size_t N>
class FixedText {
 public:
  static_assert(N > 0 && N <= 65535, "FixedText holds at most 65535 bytes");

  // Holds `text`, cut to N bytes at a UTF-8 sequence boundary. True when
  // the whole of `text` is held.
  bool Assign(std::string_view text) {
    const std::string_view cut = Utf8Cut(text, N);
    if (!cut.empty()) std::memcpy(bytes_, cut.data(), cut.size());
    size_ = static_cast<uint16_t>(cut.size());
    return cut.size() == text.size();
  }
  void Clear() { size_ = 0; }
  std::string_view view() const { return {bytes_, size_}; }
  bool empty() const { return size_ == 0; }
  static constexpr size_t capacity() { return N; }

 private:
  uint16_t size_ = 0;
  char bytes_[N] = {};
};

static_assert(std::is_trivially_destructible_v<FixedText<16>>);

}  // namespace base
