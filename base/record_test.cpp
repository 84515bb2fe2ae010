#include "base/record.h"

#include <gtest/gtest.h>

#include <array>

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

}  // namespace
}  // namespace base
