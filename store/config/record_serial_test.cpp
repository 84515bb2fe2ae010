#include "store/config/record_serial.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace store {
namespace {

// Every process and every version must derive the same serial for a
// record stored without one: the values are fixed (computed apart, from
// FNV-1a and the splitmix64 finaliser, with the top bit set).
TEST(RecordSerialTest, DerivedSerialsAreFixed) {
  struct Case {
    std::string identity;
    uint64_t want;
  };
  const Case cases[] = {
      {"carol", 0xa2c0c1c877f6457dull},
      {"", 0xf52a15e9a9b5e89bull},
      {"example.com", 0xcd07e1c6cc597ab7ull},
      {std::string("old2\0old2.uid", 13), 0xcfbdff8619f20270ull},
  };
  for (const Case& c : cases) EXPECT_EQ(DerivedSerial(c.identity), c.want) << "got for \"" << c.identity << "\"";
}

// New serials are never 0, never one derived from a name (top bit clear)
// and do not repeat.
TEST(RecordSerialTest, NewSerialsAreApartFromDerivedOnes) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 10000; ++i) {
    const uint64_t s = NewRecordSerial();
    EXPECT_NE(s, 0u);
    EXPECT_EQ(s & kDerivedSerialBit, 0u);
    EXPECT_TRUE(seen.insert(s).second) << "repeated " << s;
  }
}

TEST(RecordSerialTest, StoredLittleEndian) {
  std::array<std::byte, kSerialSize> at{};
  PutSerial(at.data(), 0x0102030405060708ull);
  EXPECT_EQ(at[0], std::byte{0x08});
  EXPECT_EQ(at[7], std::byte{0x01});
  EXPECT_EQ(GetSerial(at.data()), 0x0102030405060708ull);
}

}  // namespace
}  // namespace store
