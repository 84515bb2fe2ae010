/*
 * Checks the Put and Take helpers that move values between C++ types and raw buffers with a byte
 * length. A Put call returns the number of bytes it wrote, or kResultTooSmall when the value does
 * not fit. A Take call must not depend on bytes past the length it is given. Buffers preset to a
 * marker byte show how far a write reached.
 */
#include "api/marshal.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace api {
namespace {

constexpr uint8_t kSentinel = 0xEE;

// The preset byte tells an untouched position from a written zero, which a cleared buffer could
// not.
struct Buffer {
  std::array<uint8_t, 16> b;
  Buffer() { b.fill(kSentinel); }
  void* data() { return b.data(); }
};

TEST(MarshalTest, PutTextWritesNoTerminatorAndRefusesShortBuffers) {
  Buffer buf;
  EXPECT_EQ(PutText("abc", buf.data(), 3), 3);
  EXPECT_EQ(std::memcmp(buf.b.data(), "abc", 3), 0);
  EXPECT_EQ(buf.b[3], kSentinel) << "a terminator was written";
  Buffer untouched;
  EXPECT_EQ(PutText("abc", untouched.data(), 2), kResultTooSmall);
  EXPECT_EQ(untouched.b[0], kSentinel) << "a refused get wrote bytes";
  EXPECT_EQ(PutText("", untouched.data(), 0), 0);
  // A null buffer is refused although the stated length of 8 would hold the three bytes.
  EXPECT_EQ(PutText("abc", nullptr, 8), kResultTooSmall);
}

TEST(MarshalTest, PutIntegerWritesTheLowBytes) {
  struct Case {
    uint32_t value;
    int32_t length, want;
    std::array<uint8_t, 5> bytes;  // what the buffer holds afterwards
  } cases[] = {
      {0x1234, 1, 1, {0x34, kSentinel, kSentinel, kSentinel, kSentinel}},
      {0x1234, 3, 3, {0x34, 0x12, 0x00, kSentinel, kSentinel}},  // zero-extended to three bytes
      {0xA1B2C3D4, 4, 4, {0xD4, 0xC3, 0xB2, 0xA1, kSentinel}},
      {0xA1B2C3D4, 10, 4, {0xD4, 0xC3, 0xB2, 0xA1, kSentinel}},  // never more than four
      {7, 0, kResultTooSmall, {kSentinel, kSentinel, kSentinel, kSentinel, kSentinel}},
  };
  for (const Case& c : cases) {
    Buffer buf;
    EXPECT_EQ(PutInteger(c.value, buf.data(), c.length), c.want) << "length " << c.length;
    // The fifth byte lies past the widest write of four, so it must still hold the marker.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(buf.b[i], c.bytes[i]) << "length " << c.length << " byte " << i;
  }
}

TEST(MarshalTest, PutByteDateAndBlock) {
  Buffer buf;
  EXPECT_EQ(PutByte(1, buf.data(), 0), kResultTooSmall);
  EXPECT_EQ(PutByte(1, buf.data(), 10), 1);
  EXPECT_EQ(buf.b[1], kSentinel);
  EXPECT_EQ(PutDate(46369.5, buf.data(), 7), kResultTooSmall);
  EXPECT_EQ(PutDate(46369.5, buf.data(), 8), 8);
  double d;
  std::memcpy(&d, buf.data(), 8);
  EXPECT_EQ(d, 46369.5);
  std::array<std::byte, 12> block{};
  EXPECT_EQ(PutBlock(block, buf.data(), 11), kResultTooSmall);
  EXPECT_EQ(PutBlock(block, buf.data(), 16), 12);
}

TEST(MarshalTest, TakeConversions) {
  // The 11 bytes include the literal's own closing zero; blanks, control characters and zeros go
  // from both ends.
  EXPECT_EQ(TakeText(" \tname\0 \r\n", 11), "name");
  EXPECT_EQ(TakeText(nullptr, 5), "");

  const uint32_t v256 = 256;
  const uint16_t w0 = 0;
  const uint8_t two = 2;
  // The low byte of 256 is zero, so a test of the first byte alone would give false.
  EXPECT_EQ(TakeBoolean(&v256, 4), 1) << "a 4-byte 256 is true";
  EXPECT_EQ(TakeBoolean(&w0, 2), 0);
  EXPECT_EQ(TakeBoolean(&two, 1), 2) << "a single byte is stored as it is";
  EXPECT_EQ(TakeBoolean(&v256, 3), 0) << "three bytes: the first byte";
  EXPECT_EQ(TakeBoolean(&v256, 0), 0) << "no byte may be read";

  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  EXPECT_EQ(TakeInteger(bytes, 2), 0x0201u);
  EXPECT_EQ(TakeInteger(bytes, 5), 0x04030201u);
  EXPECT_EQ(TakeInteger(bytes, 0), 0u);

  const double date = 123.25;
  EXPECT_EQ(TakeDate(&date, 8), 123.25);
  EXPECT_EQ(TakeDate(&date, 7), -3.0);

  std::array<std::byte, 4> block;
  block.fill(std::byte{9});
  TakeBlock(bytes, 2, block);
  EXPECT_EQ(block[1], std::byte{2});
  EXPECT_EQ(block[2], std::byte{9}) << "bytes past the given length keep their content";
}

}  // namespace
}  // namespace api
