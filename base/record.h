// record.h - fixed-layout records described by field tables.
//
// The stored records (settings, accounts, domains, pipe requests ...) are
// byte arrays of a fixed size. Each record kind has one constexpr table of
// FieldDef rows transcribed from its layout: offset, kind, capacity, setting
// id and property name. Fields are read and written with explicit
// little-endian loads and stores through memcpy; no struct is ever overlaid.
//
//   inline constexpr FieldDef kPipeFields[] = {
//       {0, FieldKind::kUInt32, 4, 1, "Mode"}, ...};
//   static_assert(FieldsFit(kPipeFields, 20));
//   std::array<std::byte, 20> rec{};
//   StoreLE<uint32_t>(rec, 0, 4099);
//   const FieldDef* f = FindFieldById(kPipeFields, 1);
//   FieldValue v = ReadField(rec, *f);
//
// A short text is a length byte followed by `capacity` bytes: a longer value
// is cut (never inside a UTF-8 sequence), the bytes after the text are zeroed
// on write, and a stored length above the capacity is clamped on read. A
// zero-terminated text field holds at most capacity - 1 bytes and a NUL.
// All functions are pure; spans must cover the field (checked by assert).
#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ascii.h"

namespace base {

static_assert(std::endian::native == std::endian::little, "records are stored little-endian");

enum class FieldKind : uint8_t {
  kByte,       // unsigned 8-bit number
  kBool,       // one byte, 0 false, anything else true (written as 1)
  kInt16,
  kUInt16,
  kInt32,
  kUInt32,
  kInt64,
  kDouble,     // 8-byte IEEE double (also the day-number date)
  kShortText,  // length byte + capacity bytes
  kZText,      // capacity bytes holding a NUL-terminated text
  kRaw,        // capacity bytes, copied as they are
};

struct FieldDef {
  uint32_t offset;
  FieldKind kind;
  uint32_t capacity;  // text capacity in bytes; for numbers their size
  int32_t id;         // setting id, or -1 where the field has none
  std::string_view name;
};

// Bytes the field occupies in the record.
constexpr uint32_t FieldSize(const FieldDef& f) {
  switch (f.kind) {
    case FieldKind::kByte:
    case FieldKind::kBool: return 1;
    case FieldKind::kInt16:
    case FieldKind::kUInt16: return 2;
    case FieldKind::kInt32:
    case FieldKind::kUInt32: return 4;
    case FieldKind::kInt64:
    case FieldKind::kDouble: return 8;
    case FieldKind::kShortText: return f.capacity + 1;
    case FieldKind::kZText:
    case FieldKind::kRaw: return f.capacity;
  }
  return 0;
}

// True when every field of `table` lies inside a record of `size` bytes:
// meant for static_assert next to each table.
template <size_t N>
constexpr bool FieldsFit(const FieldDef (&table)[N], size_t size) {
  for (const FieldDef& f : table) {
    if (f.offset + FieldSize(f) > size) return false;
  }
  return true;
}

// The row with setting id `id`, or nullptr.
constexpr const FieldDef* FindFieldById(std::span<const FieldDef> table, int32_t id) {
  for (const FieldDef& f : table) {
    if (f.id == id && id >= 0) return &f;
  }
  return nullptr;
}

// Whether `table` has a row with setting id `id`. For static_assert: it
// compares no addresses, which a sanitizer build cannot fold at compile
// time.
constexpr bool HasFieldId(std::span<const FieldDef> table, int32_t id) {
  for (const FieldDef& f : table) {
    if (f.id == id && id >= 0) return true;
  }
  return false;
}

// The row named `name` (ASCII case ignored), or nullptr.
inline const FieldDef* FindFieldByName(std::span<const FieldDef> table, std::string_view name) {
  for (const FieldDef& f : table) {
    if (EqualsNoCase(f.name, name)) return &f;
  }
  return nullptr;
}

template <typename T>
T LoadLE(std::span<const std::byte> rec, size_t offset) {
  assert(offset + sizeof(T) <= rec.size() && "record field out of range");
  T v;
  std::memcpy(&v, rec.data() + offset, sizeof(T));
  return v;
}

template <typename T>
void StoreLE(std::span<std::byte> rec, size_t offset, T value) {
  assert(offset + sizeof(T) <= rec.size() && "record field out of range");
  std::memcpy(rec.data() + offset, &value, sizeof(T));
}

// Big-endian 32-bit loads and stores for wire formats.
inline uint32_t LoadBE32(std::span<const std::byte> rec, size_t offset) {
  return __builtin_bswap32(LoadLE<uint32_t>(rec, offset));
}
inline void StoreBE32(std::span<std::byte> rec, size_t offset, uint32_t value) {
  StoreLE<uint32_t>(rec, offset, __builtin_bswap32(value));
}

std::string LoadShortText(std::span<const std::byte> rec, size_t offset, size_t capacity);
void StoreShortText(std::span<std::byte> rec, size_t offset, size_t capacity, std::string_view text);
std::string LoadZText(std::span<const std::byte> rec, size_t offset, size_t capacity);
void StoreZText(std::span<std::byte> rec, size_t offset, size_t capacity, std::string_view text);

// A field's value: numbers (and Booleans) as int64_t, doubles, texts and raw
// bytes as std::string.
using FieldValue = std::variant<int64_t, double, std::string>;

FieldValue ReadField(std::span<const std::byte> rec, const FieldDef& f);
// Stores `value` into the field, converting between the number kinds and
// cutting texts to the capacity. A text given for a number field, or a number
// for a text field, is converted (decimal text); returns false only when the
// value cannot be converted at all.
bool WriteField(std::span<std::byte> rec, const FieldDef& f, const FieldValue& value);

// Three-way merges of a record: a writer that read `base`, made `mine`
// from it and meanwhile finds the record stored as `target` writes only what
// it changed. A unit is `size` bytes at `offset`; a one-byte unit covers the
// bits of `mask` only, so writers of different bits of one byte (flags kept
// together) both keep theirs.
// Units of one `group` (not 0) are one value kept in several places: when
// `mine` differs from `base` in any of them, all of them are copied, so the
// target never holds part of one writer's value and part of another's.
struct MergeUnit {
  uint32_t offset;
  uint32_t size;
  uint8_t mask = 0xFF;
  uint32_t group = 0;
};

// One unit per row of `fields` (a row of `size` bytes or more is one unit)
// and one per run of bytes of the record no row covers, in offset order.
// Rows of one id (an id >= 0 on several rows: one value stored in parts)
// form one group. Rows must not overlap.
std::vector<MergeUnit> MergeUnitsOf(std::span<const FieldDef> fields, size_t size);

// Copies into `target` every unit in which `mine` differs from `base` (for a
// masked unit the bits of its mask). All three spans have the record's size.
// True when any unit was copied.
bool MergeChangedUnits(std::span<const MergeUnit> units, std::span<const std::byte> base,
                       std::span<const std::byte> mine, std::span<std::byte> target);

// A record of exactly N bytes, zero when constructed, read and written by
// field-table row or at byte offsets; the stored record kinds derive from it.
// Typed access names the field's kind; a field that would run past the
// record is a bug (asserted). An on/off byte reads as on for any value but
// 0 and is written as 0 or 1; texts are cut between UTF-8 characters with
// the rest of the field zeroed.
template <size_t N>
class FixedRecord {
 public:
  using Bytes = std::array<std::byte, N>;

  FixedRecord() : bytes_{} {}

  std::span<std::byte, N> span() { return bytes_; }
  std::span<const std::byte, N> span() const { return bytes_; }
  std::byte* data() { return bytes_.data(); }
  const std::byte* data() const { return bytes_.data(); }

  // A field by its row (ReadField / WriteField): Set returns false, the
  // record unchanged, when the value cannot be converted to the field's kind.
  FieldValue Get(const FieldDef& f) const { return ReadField(bytes_, f); }
  bool Set(const FieldDef& f, const FieldValue& value) { return WriteField(bytes_, f, value); }

  std::string GetText(uint32_t offset, uint32_t capacity) const { return LoadShortText(bytes_, offset, capacity); }
  void SetText(uint32_t offset, uint32_t capacity, std::string_view text) {
    StoreShortText(bytes_, offset, capacity, text);
  }
  uint8_t GetByte(uint32_t offset) const { return LoadLE<uint8_t>(bytes_, offset); }
  void SetByte(uint32_t offset, uint8_t value) { StoreLE<uint8_t>(bytes_, offset, value); }
  bool GetBool(uint32_t offset) const { return GetByte(offset) != 0; }
  void SetBool(uint32_t offset, bool on) { SetByte(offset, on ? 1 : 0); }
  uint16_t GetU16(uint32_t offset) const { return LoadLE<uint16_t>(bytes_, offset); }
  void SetU16(uint32_t offset, uint16_t value) { StoreLE<uint16_t>(bytes_, offset, value); }
  int32_t GetI32(uint32_t offset) const { return LoadLE<int32_t>(bytes_, offset); }
  void SetI32(uint32_t offset, int32_t value) { StoreLE<int32_t>(bytes_, offset, value); }
  uint32_t GetU32(uint32_t offset) const { return LoadLE<uint32_t>(bytes_, offset); }
  void SetU32(uint32_t offset, uint32_t value) { StoreLE<uint32_t>(bytes_, offset, value); }
  double GetDate(uint32_t offset) const { return LoadLE<double>(bytes_, offset); }
  void SetDate(uint32_t offset, double value) { StoreLE<double>(bytes_, offset, value); }

  friend bool operator==(const FixedRecord&, const FixedRecord&) = default;

 protected:
  Bytes bytes_;
};

}  // namespace base
