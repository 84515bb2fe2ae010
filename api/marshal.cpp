/*
 * Moves setting values between fixed-layout records and the raw bytes of a caller. The Put
 * functions end in Copy, which decides on null and short buffers; the Take functions measure their
 * input with Given. PutField and TakeField choose the pair by field kind, so a new kind needs a
 * case in both switches. No state is kept between calls.
 */
#include "api/marshal.h"

#include <algorithm>
#include <cstring>

#include "base/string_unit.h"

namespace api {

namespace {

int32_t Copy(const void* from, size_t size, void* buffer, int32_t length) {
  if (buffer == nullptr) length = 0;
  // The sign is tested before the cast, since -1 as a size_t would pass as a huge buffer. A null
  // buffer still succeeds for an empty value, with 0.
  if (length < 0 || static_cast<size_t>(length) < size) return kResultTooSmall;
  if (size > 0) std::memcpy(buffer, from, size);
  return static_cast<int32_t>(size);
}

// Never negative, so the casts to size_t in the callers cannot wrap.
int32_t Given(const void* value, int32_t length) { return value == nullptr ? 0 : std::max(length, 0); }

}  // namespace

int32_t PutText(std::string_view text, void* buffer, int32_t length) {
  return Copy(text.data(), text.size(), buffer, length);
}

int32_t PutByte(uint8_t value, void* buffer, int32_t length) { return Copy(&value, 1, buffer, length); }

int32_t PutInteger(uint32_t value, void* buffer, int32_t length) {
  if (buffer == nullptr || length < 1) return kResultTooSmall;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);  // little-endian host
  // A short buffer gets the low bytes instead of an error: 0x1234 with length 1 writes 0x34 and
  // returns 1. With length 8, four bytes are written and the rest stays untouched.
  return Copy(bytes, std::min<size_t>(static_cast<size_t>(length), 4), buffer, length);
}

int32_t PutDate(double value, void* buffer, int32_t length) { return Copy(&value, sizeof value, buffer, length); }

int32_t PutBlock(std::span<const std::byte> block, void* buffer, int32_t length) {
  return Copy(block.data(), block.size(), buffer, length);
}

std::string TakeText(const void* value, int32_t length) {
  int32_t n = Given(value, length);
  return base::Trim(std::string_view(static_cast<const char*>(value), static_cast<size_t>(n)));
}

uint8_t TakeBoolean(const void* value, int32_t length) {
  int32_t n = Given(value, length);
  // Two and four bytes are judged as a whole: 00 01 gives 1, although its first byte is 0. A
  // single byte 5 stays 5.
  if (n == 2) {
    uint16_t v;
    std::memcpy(&v, value, 2);
    return v != 0 ? 1 : 0;
  }
  if (n == 4) {
    uint32_t v;
    std::memcpy(&v, value, 4);
    return v != 0 ? 1 : 0;
  }
  // No byte may be read when none was given: that stores false.
  return n >= 1 ? *static_cast<const uint8_t*>(value) : 0;
}

uint32_t TakeInteger(const void* value, int32_t length) {
  int32_t n = std::min(Given(value, length), 4);
  // Starting from 0 fills up short input, so the single byte FF gives 255.
  uint32_t v = 0;
  if (n > 0) std::memcpy(&v, value, static_cast<size_t>(n));
  return v;
}

double TakeDate(const void* value, int32_t length) {
  if (Given(value, length) < 8) return -3.0;
  double v;
  std::memcpy(&v, value, 8);
  return v;
}

void TakeBlock(const void* value, int32_t length, std::span<std::byte> block) {
  // A longer value is cut; a shorter one leaves the tail of the block as it was.
  size_t n = std::min<size_t>(static_cast<size_t>(Given(value, length)), block.size());
  if (n > 0) std::memcpy(block.data(), value, n);
}

int32_t PutField(std::span<const std::byte> record, const base::FieldDef& f, void* buffer, int32_t length) {
  using base::FieldKind;
  // Signed kinds are read as unsigned: an Int16 of -1 fills four bytes with FF FF 00 00.
  switch (f.kind) {
    case FieldKind::kShortText: return PutText(base::LoadShortText(record, f.offset, f.capacity), buffer, length);
    case FieldKind::kBool: return PutByte(base::LoadLE<uint8_t>(record, f.offset), buffer, length);
    case FieldKind::kByte: return PutInteger(base::LoadLE<uint8_t>(record, f.offset), buffer, length);
    case FieldKind::kInt16:
    case FieldKind::kUInt16: return PutInteger(base::LoadLE<uint16_t>(record, f.offset), buffer, length);
    case FieldKind::kInt32:
    case FieldKind::kUInt32: return PutInteger(base::LoadLE<uint32_t>(record, f.offset), buffer, length);
    case FieldKind::kDouble: return PutDate(base::LoadLE<double>(record, f.offset), buffer, length);
    case FieldKind::kRaw: return PutBlock(record.subspan(f.offset, f.capacity), buffer, length);
    default: return kResultUnknown;
  }
}

bool TakeField(std::span<std::byte> record, const base::FieldDef& f, const void* value, int32_t length) {
  using base::FieldKind;
  switch (f.kind) {
    case FieldKind::kShortText: base::StoreShortText(record, f.offset, f.capacity, TakeText(value, length)); break;
    case FieldKind::kBool: base::StoreLE<uint8_t>(record, f.offset, TakeBoolean(value, length)); break;
    case FieldKind::kByte:
      // Keeps the low 8 bits only: 300 is stored as 44.
      base::StoreLE<uint8_t>(record, f.offset, static_cast<uint8_t>(TakeInteger(value, length)));
      break;
    case FieldKind::kInt16:
    case FieldKind::kUInt16:
      base::StoreLE<uint16_t>(record, f.offset, static_cast<uint16_t>(TakeInteger(value, length)));
      break;
    case FieldKind::kInt32:
    case FieldKind::kUInt32: base::StoreLE<uint32_t>(record, f.offset, TakeInteger(value, length)); break;
    case FieldKind::kDouble: base::StoreLE<double>(record, f.offset, TakeDate(value, length)); break;
    case FieldKind::kRaw: TakeBlock(value, length, record.subspan(f.offset, f.capacity)); break;
    default: return false;
  }
  // True says that the kind is known, not that a value came: a null one stores 0, an empty text or
  // -3.0, and leaves a raw field alone.
  return true;
}

}  // namespace api
