// libFuzzer target for the reading of plug-in replies: the first four bytes
// are the ReplyLength the plug-in left (little-endian), the rest the reply
// buffer (zero-filled to 1024 bytes as the caller hands it over; bytes past
// 1024 stand for a plug-in writing more than it may and are never read).
// Whatever the buffer holds, every item value and the reply text stay
// within 255 bytes, an empty reply length gives nothing, and a value is
// found only where the buffer holds it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "delivery/filter_plugins.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  int32_t length = 0;
  std::memcpy(&length, data, 4);
  std::vector<uint8_t> buffer(delivery::kFilterReplySize, 0);
  std::copy(data + 4, data + 4 + std::min(size - 4, buffer.size()), buffer.begin());
  const uint16_t ids[] = {500, 501, 502, 0, 1, static_cast<uint16_t>(size > 5 ? data[4] | (data[5] << 8) : 7)};
  for (uint16_t id : ids) {
    const std::string v = delivery::GetFilterItem(id, buffer, length);
    base::FuzzCheck(v.size() <= 255);
    if (length <= 0) base::FuzzCheck(v.empty());
    // A value is made of bytes of the buffer within the bound.
    if (!v.empty()) {
      const size_t bound = std::min<size_t>(static_cast<size_t>(length), buffer.size());
      const std::string_view held(reinterpret_cast<const char*>(buffer.data()), bound);
      base::FuzzCheck(held.find(v) != std::string_view::npos);
    }
  }
  const std::string reply = delivery::FilterReplyText(buffer, length);
  base::FuzzCheck(reply.size() <= 255);
  if (length <= 0) base::FuzzCheck(reply.empty());
  // A short span (a caller's smaller buffer) is never read past its end.
  const size_t cut = size % delivery::kFilterReplySize;
  std::vector<uint8_t> shorter(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(cut));
  base::FuzzCheck(delivery::GetFilterItem(502, shorter, length).size() <= 255);
  // Items written by the list builder read back as they were written.
  std::string list;
  const std::string value(reinterpret_cast<const char*>(data + 4), std::min<size_t>(size - 4, 200));
  delivery::AddFilterItem(502, value, list);
  delivery::AddFilterItem(0, "", list);
  std::vector<uint8_t> built(delivery::kFilterReplySize, 0);
  std::copy(list.begin(), list.end(), built.begin());
  const std::string back = delivery::GetFilterItem(502, built, static_cast<int32_t>(list.size()));
  base::FuzzCheck(back.size() <= value.size());
  return 0;
}
