#include "store/config/scramble.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace store {
namespace {

std::vector<std::byte> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::byte> out(n);
  for (auto& b : out) b = static_cast<std::byte>(gen() & 0xFF);
  return out;
}

TEST(ScrambleBuffer, ZerosRevealTheTableInPhase) {
  // Scrambling zero bytes yields the table itself, rotated by the start index.
  for (uint32_t start : {0u, 1u, 8u, 15u, 16u, 23u, 0xFFFFFFFFu}) {
    std::vector<std::byte> buf(40);
    ScrambleBuffer(buf, start);
    for (size_t i = 0; i < buf.size(); ++i) {
      ASSERT_EQ(buf[i], kScrambleTable[(i + start % 16) % 16]) << "start " << start << " byte " << i;
    }
  }
}

TEST(ScrambleBuffer, TwiceRestores) {
  struct Case {
    size_t length;
    uint32_t start;
  };
  const Case cases[] = {{0, 0}, {1, 0}, {15, 3}, {16, 8}, {24758, 0}, {1000, 0xFFFFFFF0u}};
  for (const Case& c : cases) {
    std::vector<std::byte> original = RandomBytes(c.length, static_cast<uint32_t>(c.length));
    std::vector<std::byte> buf = original;
    ScrambleBuffer(buf, c.start);
    if (c.length >= 16) {
      EXPECT_NE(buf, original) << "length " << c.length << ": scrambling changed nothing";
    }
    ScrambleBuffer(buf, c.start);
    EXPECT_EQ(buf, original) << "length " << c.length << " start " << c.start;
  }
}

TEST(ScrambleBuffer, StartIndexEightContinuesAfterOffset20344) {
  // The legacy domain table after byte 20344 of an old settings file is
  // scrambled on its own with start index 8: the same bytes as scrambling
  // the whole file in one go.
  std::vector<std::byte> whole = RandomBytes(20344 + 12800, 7);
  std::vector<std::byte> head(whole.begin(), whole.begin() + 20344);
  std::vector<std::byte> tail(whole.begin() + 20344, whole.end());
  ScrambleBuffer(whole, 0);
  ScrambleBuffer(head, 0);
  ScrambleBuffer(tail, 8);
  head.insert(head.end(), tail.begin(), tail.end());
  EXPECT_EQ(head, whole);
}

TEST(ScrambleBuffer, TableIsNotTrivial) {
  // A table of zeros or of one repeated byte would leave the files readable.
  int distinct = 0;
  for (size_t i = 0; i < kScrambleTable.size(); ++i) {
    bool seen = false;
    for (size_t j = 0; j < i; ++j) seen = seen || kScrambleTable[j] == kScrambleTable[i];
    if (!seen) ++distinct;
  }
  EXPECT_GE(distinct, 12);
}

}  // namespace
}  // namespace store
