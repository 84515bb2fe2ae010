#include "base/record.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace base {
namespace {

// A small record in the shape of the stored ones: numbers, a double date, a
// short text and a NUL-terminated text at fixed offsets.
constexpr size_t kSampleSize = 40;
inline constexpr FieldDef kSampleFields[] = {
    {0, FieldKind::kUInt32, 4, 1, "Mode"},
    {4, FieldKind::kInt16, 2, 2, "Delta"},
    {6, FieldKind::kBool, 1, 3, "Enabled"},
    {7, FieldKind::kShortText, 15, 4, "Name"},
    {23, FieldKind::kDouble, 8, 5, "Stamp"},
    {31, FieldKind::kZText, 8, 6, "Tag"},
    {39, FieldKind::kByte, 1, -1, "Reserved"},
};
static_assert(FieldsFit(kSampleFields, kSampleSize));
static_assert(!FieldsFit(kSampleFields, kSampleSize - 1));
static_assert(FindFieldById(kSampleFields, 4)->offset == 7);
static_assert(FindFieldById(kSampleFields, -1) == nullptr);

using Bytes = std::array<std::byte, kSampleSize>;

TEST(RecordTest, LittleEndianAtNamedOffsets) {
  Bytes rec{};
  StoreLE<uint32_t>(rec, 0, 0x01020304);
  StoreLE<int16_t>(rec, 4, -2);
  EXPECT_EQ(rec[0], std::byte{0x04});
  EXPECT_EQ(rec[3], std::byte{0x01});
  EXPECT_EQ(rec[4], std::byte{0xFE});
  EXPECT_EQ(rec[5], std::byte{0xFF});
  StoreBE32(rec, 8, 0x0A0B0C0D);
  EXPECT_EQ(rec[8], std::byte{0x0A});
  EXPECT_EQ(LoadBE32(rec, 8), 0x0A0B0C0Du);
}

TEST(RecordTest, ShortTextCutsZeroesAndClamps) {
  Bytes rec;
  rec.fill(std::byte{0xAA});
  StoreShortText(rec, 7, 15, "hello");
  EXPECT_EQ(rec[7], std::byte{5});
  for (size_t i = 7 + 1 + 5; i < 7 + 16; ++i) EXPECT_EQ(rec[i], std::byte{0}) << "byte " << i << " not zeroed";
  EXPECT_EQ(rec[23], std::byte{0xAA}) << "wrote past the field";
  EXPECT_EQ(LoadShortText(rec, 7, 15), "hello");

  // 13 ASCII bytes plus a 3-byte euro sign do not fit 15: the sign is dropped whole.
  StoreShortText(rec, 7, 15, "0123456789abc\xE2\x82\xAC");
  EXPECT_EQ(LoadShortText(rec, 7, 15), "0123456789abc");

  rec[7] = std::byte{200};  // a stored length beyond the capacity
  EXPECT_EQ(LoadShortText(rec, 7, 15).size(), 15u);
}

TEST(RecordTest, ZTextStopsAtNulAndKeepsRoomForIt) {
  Bytes rec{};
  StoreZText(rec, 31, 8, "abcdefghij");
  EXPECT_EQ(LoadZText(rec, 31, 8), "abcdefg");
  EXPECT_EQ(rec[38], std::byte{0});
  std::array<std::byte, 8> full;
  full.fill(std::byte{'z'});
  EXPECT_EQ(LoadZText(full, 0, 8), "zzzzzzzz");  // no NUL: the capacity bounds it
}

TEST(RecordTest, GenericReadWriteRoundTripsEveryKind) {
  Bytes rec{};
  struct Case {
    int id;
    FieldValue in, want;
  } cases[] = {
      {1, int64_t{4099}, int64_t{4099}},
      {1, int64_t{-1}, int64_t{4294967295}},  // an unsigned field reads back unsigned
      {2, int64_t{-5}, int64_t{-5}},
      {3, int64_t{7}, int64_t{1}},            // Booleans are stored as 1
      {3, std::string("0"), int64_t{0}},
      {4, std::string("name"), std::string("name")},
      {4, int64_t{42}, std::string("42")},
      {5, 46369.5, 46369.5},
      {5, int64_t{3}, 3.0},
      {6, std::string("tag"), std::string("tag")},
  };
  for (const Case& c : cases) {
    const FieldDef* f = FindFieldById(kSampleFields, c.id);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(WriteField(rec, *f, c.in)) << f->name;
    EXPECT_EQ(ReadField(rec, *f), c.want) << f->name;
  }
  EXPECT_FALSE(WriteField(rec, *FindFieldById(kSampleFields, 1), std::string("12x")));
  EXPECT_EQ(FindFieldByName(kSampleFields, "STAMP"), FindFieldById(kSampleFields, 5));
  EXPECT_EQ(FindFieldByName(kSampleFields, "nope"), nullptr);
}

TEST(RecordTest, MergeUnitsAreTheRowsAndTheGapsBetween) {
  constexpr FieldDef kRows[] = {{2, FieldKind::kUInt16, 2, 1, "A"}, {6, FieldKind::kByte, 1, 2, "B"}};
  const std::vector<MergeUnit> units = MergeUnitsOf(kRows, 10);
  std::vector<std::pair<uint32_t, uint32_t>> got;
  for (const MergeUnit& u : units) got.push_back({u.offset, u.size});
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}, {2, 2}, {4, 2}, {6, 1}, {7, 3}}));
}

// Only the units the writer changed since it read go onto the stored
// record; a masked unit carries only its bits.
TEST(RecordTest, MergeCopiesOnlyTheChangedUnits) {
  const std::vector<MergeUnit> units = {{0, 4}, {4, 1, 0x0F}, {4, 1, 0xF0}, {5, 3}};
  auto bytes = [](std::initializer_list<int> v) {
    std::array<std::byte, 8> b{};
    size_t i = 0;
    for (int x : v) b[i++] = static_cast<std::byte>(x);
    return b;
  };
  const auto base = bytes({1, 2, 3, 4, 0x11, 7, 7, 7});
  const auto mine = bytes({1, 9, 3, 4, 0x12, 7, 7, 7});    // unit 0 and the low bits changed
  auto stored = bytes({5, 5, 5, 5, 0x31, 8, 8, 8});         // another writer: units 0, 2 and 3
  EXPECT_TRUE(MergeChangedUnits(units, base, mine, stored));
  EXPECT_EQ(stored, bytes({1, 9, 3, 4, 0x32, 8, 8, 8}));
  auto again = stored;
  EXPECT_FALSE(MergeChangedUnits(units, mine, mine, again)) << "nothing changed, nothing copied";
  EXPECT_EQ(again, stored);
}

}  // namespace
}  // namespace base
