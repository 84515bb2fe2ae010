/*
 * Reads and writes the fields of fixed-size records and merges one writer's changes into a record
 * that may have changed meanwhile. ReadField and WriteField choose the load or store by the
 * field's kind and carry the value as a FieldValue. For a merge, MergeUnitsOf turns a field table
 * into byte ranges, and MergeChangedUnits compares base with mine along them and copies the
 * differences into target. No state is kept between calls.
 */
#include "base/record.h"

#include <algorithm>
#include <charconv>

namespace base {

std::string LoadShortText(std::span<const std::byte> rec, size_t offset, size_t capacity) {
  assert(offset + capacity + 1 <= rec.size() && "short text out of range");
  // The length byte comes from the record and may exceed the field: a stored 200 with capacity 50
  // reads 50 bytes.
  size_t len = std::min<size_t>(std::to_integer<size_t>(rec[offset]), capacity);
  return std::string(reinterpret_cast<const char*>(rec.data() + offset + 1), len);
}

void StoreShortText(std::span<std::byte> rec, size_t offset, size_t capacity, std::string_view text) {
  assert(offset + capacity + 1 <= rec.size() && "short text out of range");
  assert(capacity <= 255 && "a short text holds at most 255 bytes");
  std::string_view cut = Utf8Cut(text, capacity);
  rec[offset] = static_cast<std::byte>(cut.size());
  std::memcpy(rec.data() + offset + 1, cut.data(), cut.size());
  // Clearing the tail removes the rest of a longer old text, so equal texts give equal bytes and a
  // merge sees no false change.
  std::memset(rec.data() + offset + 1 + cut.size(), 0, capacity - cut.size());
}

std::string LoadZText(std::span<const std::byte> rec, size_t offset, size_t capacity) {
  assert(offset + capacity <= rec.size() && "text out of range");
  const char* p = reinterpret_cast<const char*>(rec.data() + offset);
  return std::string(p, std::find(p, p + capacity, '\0'));
}

void StoreZText(std::span<std::byte> rec, size_t offset, size_t capacity, std::string_view text) {
  assert(offset + capacity <= rec.size() && capacity > 0 && "text out of range");
  // Text after the first NUL could not be read back, so it is dropped first. One byte is then kept
  // for the terminator: capacity 8 stores at most 7 bytes, and the memset writes at least one
  // zero.
  std::string_view cut = Utf8Cut(text.substr(0, text.find('\0')), capacity - 1);
  std::memcpy(rec.data() + offset, cut.data(), cut.size());
  std::memset(rec.data() + offset + cut.size(), 0, capacity - cut.size());
}

FieldValue ReadField(std::span<const std::byte> rec, const FieldDef& f) {
  switch (f.kind) {
    case FieldKind::kByte: return int64_t{LoadLE<uint8_t>(rec, f.offset)};
    case FieldKind::kBool: return int64_t{LoadLE<uint8_t>(rec, f.offset) != 0 ? 1 : 0};
    case FieldKind::kInt16: return int64_t{LoadLE<int16_t>(rec, f.offset)};
    case FieldKind::kUInt16: return int64_t{LoadLE<uint16_t>(rec, f.offset)};
    case FieldKind::kInt32: return int64_t{LoadLE<int32_t>(rec, f.offset)};
    // int64_t holds the full unsigned range, so 0xFFFFFFFF reads as 4294967295 and not as -1.
    case FieldKind::kUInt32: return int64_t{LoadLE<uint32_t>(rec, f.offset)};
    case FieldKind::kInt64: return LoadLE<int64_t>(rec, f.offset);
    case FieldKind::kDouble: return LoadLE<double>(rec, f.offset);
    case FieldKind::kShortText: return LoadShortText(rec, f.offset, f.capacity);
    case FieldKind::kZText: return LoadZText(rec, f.offset, f.capacity);
    case FieldKind::kRaw:
      return std::string(reinterpret_cast<const char*>(rec.data() + f.offset), f.capacity);
  }
  return int64_t{0};
}

namespace {

// A double loses its fraction toward zero (2.9 gives 2), and a text must be a decimal number from
// end to end: "12" passes, while "12x", " 12" and the empty text fail. After "12x" out already
// holds 12, so callers must go by the result.
bool AsInteger(const FieldValue& v, int64_t& out) {
  if (const auto* i = std::get_if<int64_t>(&v)) {
    out = *i;
    return true;
  }
  if (const auto* d = std::get_if<double>(&v)) {
    out = static_cast<int64_t>(*d);
    return true;
  }
  const std::string& s = std::get<std::string>(v);
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

bool WriteField(std::span<std::byte> rec, const FieldDef& f, const FieldValue& value) {
  switch (f.kind) {
    case FieldKind::kShortText:
    case FieldKind::kZText:
    case FieldKind::kRaw: {
      std::string text;
      if (const auto* s = std::get_if<std::string>(&value)) {
        text = *s;
      } else if (const auto* i = std::get_if<int64_t>(&value)) {
        text = std::to_string(*i);
      } else {
        return false;
      }
      if (f.kind == FieldKind::kShortText) {
        StoreShortText(rec, f.offset, f.capacity, text);
      } else if (f.kind == FieldKind::kZText) {
        StoreZText(rec, f.offset, f.capacity, text);
      } else {
        size_t n = std::min<size_t>(text.size(), f.capacity);
        std::memcpy(rec.data() + f.offset, text.data(), n);
        std::memset(rec.data() + f.offset + n, 0, f.capacity - n);
      }
      return true;
    }
    case FieldKind::kDouble: {
      double d;
      if (const auto* p = std::get_if<double>(&value)) {
        d = *p;
      } else if (int64_t i; AsInteger(value, i)) {
        d = static_cast<double>(i);
      } else {
        return false;
      }
      StoreLE<double>(rec, f.offset, d);
      return true;
    }
    default: break;
  }
  int64_t i;
  // Converting before the second switch means a refused value leaves the record untouched.
  if (!AsInteger(value, i)) return false;
  switch (f.kind) {
    case FieldKind::kByte: StoreLE<uint8_t>(rec, f.offset, static_cast<uint8_t>(i)); break;
    case FieldKind::kBool: StoreLE<uint8_t>(rec, f.offset, i != 0 ? 1 : 0); break;
    case FieldKind::kInt16:
    // Signed and unsigned fields share a store because the low bits agree: -1 becomes 0xFFFF in
    // both. A value too large is reduced, 65537 to 1, and still counts as written.
    case FieldKind::kUInt16: StoreLE<uint16_t>(rec, f.offset, static_cast<uint16_t>(i)); break;
    case FieldKind::kInt32:
    case FieldKind::kUInt32: StoreLE<uint32_t>(rec, f.offset, static_cast<uint32_t>(i)); break;
    case FieldKind::kInt64: StoreLE<int64_t>(rec, f.offset, i); break;
    default: return false;
  }
  return true;
}

std::vector<MergeUnit> MergeUnitsOf(std::span<const FieldDef> fields, size_t size) {
  std::vector<MergeUnit> rows;
  for (const FieldDef& f : fields) {
    const uint32_t n = FieldSize(f);
    if (n == 0 || f.offset >= size) continue;
    uint32_t group = 0;
    if (f.id >= 0 && std::count_if(fields.begin(), fields.end(), [&](const FieldDef& g) { return g.id == f.id; }) > 1) {
      // Group 0 means no group, while 0 is a valid id, hence the plus one: two rows with id 0 form
      // group 1.
      group = static_cast<uint32_t>(f.id) + 1;
    }
    rows.push_back({f.offset, static_cast<uint32_t>(std::min<size_t>(n, size - f.offset)), 0xFF, group});
  }
  std::sort(rows.begin(), rows.end(), [](const MergeUnit& a, const MergeUnit& b) { return a.offset < b.offset; });
  std::vector<MergeUnit> units;
  uint32_t at = 0;
  for (const MergeUnit& r : rows) {
    // Bytes no row covers get a unit of their own, so changes there are merged too. Rows of 4
    // bytes at 0 and 2 bytes at 8 in a 12-byte record give units at 0, 4, 8 and 10.
    if (r.offset > at) units.push_back({at, r.offset - at});
    units.push_back(r);
    at = std::max(at, r.offset + r.size);
  }
  if (at < size) units.push_back({at, static_cast<uint32_t>(size - at)});
  return units;
}

bool MergeChangedUnits(std::span<const MergeUnit> units, std::span<const std::byte> base,
                       std::span<const std::byte> mine, std::span<std::byte> target) {
  assert(base.size() == mine.size() && mine.size() == target.size());
  auto changed = [&](const MergeUnit& u) {
    if (u.size == 1 && u.mask != 0xFF) {
      return ((static_cast<uint8_t>(base[u.offset]) ^ static_cast<uint8_t>(mine[u.offset])) & u.mask) != 0;
    }
    return std::memcmp(base.data() + u.offset, mine.data() + u.offset, u.size) != 0;
  };
  // The groups in which any unit changed.
  std::vector<uint32_t> groups;
  // Needs its own pass: a change in a later unit must also copy earlier units of its group.
  for (const MergeUnit& u : units) {
    if (u.group == 0 || static_cast<size_t>(u.offset) + u.size > target.size()) continue;
    if (changed(u) && std::find(groups.begin(), groups.end(), u.group) == groups.end()) groups.push_back(u.group);
  }
  bool any = false;
  for (const MergeUnit& u : units) {
    if (static_cast<size_t>(u.offset) + u.size > target.size()) continue;
    if (u.group != 0 && std::find(groups.begin(), groups.end(), u.group) != groups.end()) {
      std::memcpy(target.data() + u.offset, mine.data() + u.offset, u.size);
      any = true;
      continue;
    }
    if (u.size == 1 && u.mask != 0xFF) {
      const auto b = static_cast<uint8_t>(base[u.offset]), m = static_cast<uint8_t>(mine[u.offset]);
      if (((b ^ m) & u.mask) == 0) continue;
      const auto t = static_cast<uint8_t>(target[u.offset]);
      // Takes the masked bits from mine and the others from target: mask 0x01, mine 0x01 and
      // target 0x80 give 0x81.
      target[u.offset] = static_cast<std::byte>((t & ~u.mask) | (m & u.mask));
      any = true;
      continue;
    }
    // Compared with base, not target: a unit this writer left alone keeps what the other stored,
    // and one both changed ends up as mine.
    if (std::memcmp(base.data() + u.offset, mine.data() + u.offset, u.size) == 0) continue;
    std::memcpy(target.data() + u.offset, mine.data() + u.offset, u.size);
    any = true;
  }
  return any;
}

}  // namespace base
