/*
 * Checks the zlib wrapper from both ends: streams made by the code are read back by zlib's own
 * uncompress as well as by DecompressBuffer, and damaged, cut, oversized or dictionary-needing
 * streams must come back as errors with the right code. RecordLike supplies compressible input and
 * MustCompress turns it into a stream, which a test then inflates as it is or damages first. The
 * later tests move up a layer, to in-place strings and then to Base64 record texts, where a failed
 * inflate is no error and the decoded bytes are used instead. The tests share no state, so their
 * order does not matter.
 */
#include "base/codecs/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>

#include "base/codecs/base64.h"
#include "base/test_support.h"

namespace base {
namespace {

using namespace std::string_literals;

// Text that compresses well, like a settings record.
std::string RecordLike(size_t n) {
  std::string s;
  while (s.size() < n) s += "mail.example.com\0\0\0\x01\x02smtp;pop3;imap\0\0\0\0\0\0"s;
  // The loop appends whole 41-byte units, so it can overshoot: for n = 100 it stops at 123 bytes
  // and this cuts the tail. The s suffix on the literal is what keeps its embedded NULs; a plain
  // literal would end at the first one.
  s.resize(n);
  return s;
}

std::string MustCompress(std::string_view in, uint8_t level = kCompressionDefault) {
  Result<std::string> z = CompressBuffer(in, level);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot
  // be used in a function that returns a string. After a failure the caller goes on with an empty
  // string.
  EXPECT_TRUE(z.ok()) << z.error().message;
  return z.ok() ? *z : std::string();
}

TEST(CompressBufferTest, EmptyInputGivesCompleteStream) {
  const std::string z = MustCompress("");
  // The minimum adds up as 2 header bytes, 2 for the empty final block and 4 for the Adler-32
  // checksum.
  EXPECT_GE(z.size(), 8u) << "header, an empty final block and the checksum";
  EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78) << "zlib header: deflate, 32 KiB window";
  Result<std::string> back = DecompressBuffer(z);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, "");
}

TEST(CompressBufferTest, RoundTripAtEveryLevel) {
  std::mt19937 rng(1112);
  // The sizes take different paths through Inflate. The repetitive record inflates to far more
  // than its stream, so the output buffer has to grow several times, while random bytes hardly
  // shrink and fit the first guess.
  const std::string inputs[] = {"", "a", RecordLike(24758), RandomBytesForTest(rng, 5000),
                                RandomBytesForTest(rng, 300000)};
  for (uint8_t level = 0; level <= 3; ++level) {
    for (const std::string& in : inputs) {
      const std::string z = MustCompress(in, level);
      // On entry n is the capacity of `plain`, and uncompress overwrites it with the size it
      // wrote. With room for exactly in.size() bytes, a stream that held more would not return
      // Z_OK.
      uLongf n = static_cast<uLongf>(in.size());
      std::string plain(in.size(), '\0');
      // zlib's own one-shot inflate is the independent reader here.
      ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &n, reinterpret_cast<const Bytef*>(z.data()),
                           static_cast<uLong>(z.size())),
                Z_OK)
          << "level " << int{level} << ", size " << in.size();
      EXPECT_EQ(plain, in) << "level " << int{level};
      Result<std::string> back = DecompressBuffer(z);
      ASSERT_TRUE(back.ok()) << back.error().message;
      EXPECT_EQ(*back, in) << "level " << int{level} << ", size " << in.size();
    }
  }
  const std::string record = RecordLike(24758);
  EXPECT_GT(MustCompress(record, kCompressionNone).size(), record.size()) << "level 0 stores";
  EXPECT_LT(MustCompress(record, kCompressionBest).size(), record.size() / 10);
}

TEST(CompressBufferTest, RefusesUnknownLevel) {
  // Index 4 is the first one past the four-entry level table, so it must be refused before the
  // table is read.
  Result<std::string> z = CompressBuffer("abc", 4);
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().code, ErrorCode::kInvalidArgument);
}

TEST(DecompressBufferTest, BadInputFails) {
  const std::string good = MustCompress(RecordLike(5000));
  std::string bad_header = good;
  // The two header bytes, read as one big-endian number, must be a multiple of 31. Raising the
  // first from 0x78 to 0x79 adds 256, which leaves a remainder of 8.
  bad_header[0] = '\x79';
  std::string bad_checksum = good;
  // The deflate data stays intact here, so all 5000 bytes are produced before the mismatch shows;
  // they must still not be returned.
  bad_checksum.back() ^= 1;
  std::string bad_data = good;
  // A flipped byte may give an invalid code, a wrong checksum or a stream that runs out of input.
  // All three end as kCorrupt, so the case does not depend on which one happens.
  bad_data[good.size() / 2] ^= static_cast<char>(0xFF);
  std::string raw_deflate = good.substr(2);
  struct Case {
    std::string in;
    const char* why;
  };
  const Case cases[] = {
      {"", "empty input"},
      {"x", "one byte"},
      {RecordLike(100), "not compressed at all"},
      {bad_header, "header check fails"},
      {bad_checksum, "Adler-32 trailer does not match"},
      {bad_data, "damaged deflate data"},
      {raw_deflate, "raw deflate without the zlib header"},
      {good.substr(0, good.size() - 1), "trailer cut short"},
      {good.substr(0, 2), "header only"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = DecompressBuffer(c.in);
    EXPECT_FALSE(r.ok()) << c.why << ": got " << (r.ok() ? r->size() : 0) << " bytes, want a failure";
    if (!r.ok()) {
      EXPECT_EQ(r.error().code, ErrorCode::kCorrupt) << c.why;
    }
  }
}

TEST(DecompressBufferTest, EveryTruncationFails) {
  const std::string z = MustCompress(RecordLike(3000));
  // The last four cuts remove only checksum bytes, when the content itself is already complete.
  // Cut 0 is the empty input.
  for (size_t cut = 0; cut < z.size(); ++cut) {
    Result<std::string> r = DecompressBuffer(z.substr(0, cut));
    ASSERT_FALSE(r.ok()) << "cut at " << cut << " of " << z.size() << ": got " << r->size() << " bytes, want a failure";
  }
}

TEST(DecompressBufferTest, TrailingBytesAreIgnored) {
  const std::string in = RecordLike(1000);
  Result<std::string> r = DecompressBuffer(MustCompress(in) + "trailing garbage");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, in);
}

TEST(DecompressBufferTest, EstimateOnlyAffectsSpeed) {
  const std::string in = RecordLike(100000);
  const std::string z = MustCompress(in);
  // Small estimates force the buffer to grow, and one byte short makes it grow just before the
  // end. The 10 MiB estimate lies under the default limit, so it is allocated in full and trimmed
  // to the produced size.
  for (size_t estimate :
       {size_t{0}, size_t{1}, size_t{255}, in.size() - 1, in.size(), in.size() + 1, size_t{10} << 20}) {
    Result<std::string> r = DecompressBuffer(z, estimate);
    ASSERT_TRUE(r.ok()) << "estimate " << estimate << ": " << r.error().message;
    EXPECT_EQ(*r, in) << "estimate " << estimate;
  }
}

TEST(DecompressBufferTest, PresetDictionaryFails) {
  // A stream that asks for a preset dictionary, written with zlib directly.
  const std::string dict = "example dictionary";
  const std::string in = "example dictionary text";
  z_stream zs{};
  ASSERT_EQ(deflateInit(&zs, Z_DEFAULT_COMPRESSION), Z_OK);
  // The dictionary has to be set after deflateInit and before the first deflate call, since the
  // header written by that call announces it.
  ASSERT_EQ(deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size())),
            Z_OK);
  std::array<Bytef, 256> out{};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  const std::string z(reinterpret_cast<const char*>(out.data()), zs.total_out);
  ASSERT_EQ(deflateEnd(&zs), Z_OK);

  Result<std::string> r = DecompressBuffer(z);
  ASSERT_FALSE(r.ok()) << "got " << r->size() << " bytes, want a failure";
  // zlib reports Z_NEED_DICT as a positive code, which CheckDecompressResult lets through, so this
  // result depends on Inflate testing for it separately.
  EXPECT_EQ(r.error().code, ErrorCode::kCorrupt);
}

TEST(DecompressBufferTest, SizeLimit) {
  const std::string in(100000, 'z');
  const std::string z = MustCompress(in);
  struct Case {
    size_t limit;
    bool want_ok;
  };
  // The buffer may grow to one byte past the limit. With limit 99999 it reaches 100000 bytes,
  // which is over and fails; with limit 100000 the cap is 100001, but only 100000 bytes arrive and
  // it passes.
  const Case cases[] = {{in.size(), true}, {in.size() + 1, true}, {in.size() - 1, false}, {1000, false}, {0, false}};
  for (const Case& c : cases) {
    // The second estimate, 200000, is above each limit here and is clipped to the cap, for example
    // to 1001 bytes at limit 1000.
    for (size_t estimate : {size_t{0}, in.size() * 2}) {
      Result<std::string> r = DecompressBuffer(z, estimate, DecompressLimits{c.limit});
      EXPECT_EQ(r.ok(), c.want_ok) << "limit " << c.limit << ", estimate " << estimate;
      if (r.ok()) {
        EXPECT_EQ(*r, in);
      }
      if (!r.ok()) {
        EXPECT_EQ(r.error().code, ErrorCode::kInvalidArgument) << r.error().message;
      }
    }
  }
  Result<std::string> empty = DecompressBuffer(MustCompress(""), 0, DecompressLimits{0});
  EXPECT_TRUE(empty.ok()) << "empty content fits a zero limit";
}

TEST(DecompressBufferTest, DefaultLimitStopsABomb) {
  // 64 MiB and one byte of zeros compress to about 64 KiB.
  const std::string bomb = MustCompress(std::string(kDefaultMaxDecompressedBytes + 1, '\0'), kCompressionFastest);
  ASSERT_LT(bomb.size(), 1u << 20);
  Result<std::string> r = DecompressBuffer(bomb);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::kInvalidArgument);
}

TEST(CompressStringTest, BothWaysAndUnchangedOnFailure) {
  const std::string in = RecordLike(2000);
  std::string s = in;
  ASSERT_TRUE(CompressString(s, false));
  EXPECT_NE(s, in);
  ASSERT_TRUE(CompressString(s, true));
  EXPECT_EQ(s, in);

  std::string empty;
  EXPECT_FALSE(CompressString(empty, true)) << "an empty string holds no stream";
  EXPECT_EQ(empty, "");

  std::string plain = "not a zlib stream\0with a NUL"s;
  EXPECT_FALSE(CompressString(plain, true));
  EXPECT_EQ(plain, "not a zlib stream\0with a NUL"s) << "a failure leaves the string as it was";

  // This stream is valid and fails only by its size, so it covers the limit error besides the
  // corrupt data above.
  std::string big = MustCompress(std::string(5000, 'q'));
  const std::string before = big;
  EXPECT_FALSE(CompressString(big, true, DecompressLimits{100}));
  EXPECT_EQ(big, before);
}

TEST(ZlibResultTest, CheckFunctions) {
  EXPECT_EQ(CheckCompressResult(Z_OK, false), Z_OK);
  EXPECT_EQ(CheckCompressResult(Z_STREAM_END, false), Z_STREAM_END) << "positive codes are not errors";
  EXPECT_EQ(CheckDecompressResult(Z_DATA_ERROR, true), Z_DATA_ERROR) << "no_raise gives the code back";
  try {
    CheckDecompressResult(Z_DATA_ERROR, false);
    FAIL() << "want EZDecompressionError";
  } catch (const EZDecompressionError& e) {
    EXPECT_EQ(e.code(), Z_DATA_ERROR);
    EXPECT_STREQ(e.what(), zError(Z_DATA_ERROR));
  }
  EXPECT_THROW(CheckCompressResult(Z_STREAM_ERROR, false), EZCompressionError);
  // Guarded catches the base class EZLibError, so the exceptions must stay derived from it to
  // become error results.
  EXPECT_THROW(CheckCompressResult(Z_MEM_ERROR, false), EZLibError);
}

// ------------------------------------------------------- record texts

std::span<std::byte> Bytes(std::string& s) { return {reinterpret_cast<std::byte*>(s.data()), s.size()}; }

TEST(CompressedRecordTextTest, RoundTrip) {
  std::mt19937 rng(284);
  for (const std::string& record : {RecordLike(24758), RandomBytesForTest(rng, 284), RecordLike(1), std::string()}) {
    const std::string text = RecordToText(record);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << "one line";
    // Inflating the decoded text directly proves that it was compressed. TextToRecord alone would
    // not show this, as it also accepts the raw bytes RecordToText falls back to.
    Result<std::string> z = DecompressBuffer(DecodeBase64(text));
    ASSERT_TRUE(z.ok()) << "the text holds a zlib stream: " << z.error().message;
    EXPECT_EQ(*z, record);
    // The filler makes bytes that were not written stand out from the zeros a record contains.
    std::string buffer(record.size(), '\xAA');
    EXPECT_EQ(TextToRecord(text, Bytes(buffer)), record.size());
    EXPECT_EQ(buffer, record) << "size " << record.size();
  }
}

TEST(CompressedRecordTextTest, CopiesIntoBuffer) {
  const std::string record = "0123456789";
  const std::string text = RecordToText(record);
  struct Case {
    std::string text;
    size_t buffer_size;
    size_t want_copied;
    std::string want;
    const char* why;
  };
  const Case cases[] = {
      {text, 4, 4, "0123", "more bytes than the buffer: only the buffer's length"},
      {text, 14, 10, "0123456789\xAA\xAA\xAA\xAA", "fewer bytes: the tail is untouched"},
      {EncodeBase64("plain bytes"), 11, 11, "plain bytes", "Base64 of uncompressed bytes is taken as it is"},
      {EncodeBase64("abc"), 5, 3, "abc\xAA\xAA", ""},
      {"", 3, 0, "\xAA\xAA\xAA", "an empty text copies nothing"},
      {text, 0, 0, "", "an empty buffer"},
  };
  for (const Case& c : cases) {
    std::string buffer(c.buffer_size, '\xAA');
    const size_t n = TextToRecord(c.text, Bytes(buffer));
    EXPECT_EQ(n, c.want_copied) << c.why;
    EXPECT_EQ(buffer, c.want) << c.why;
  }
}

TEST(CompressedRecordTextTest, OversizedStreamIsTakenRaw) {
  const std::string z = MustCompress(std::string(5000, 'q'));
  std::string buffer(z.size(), '\0');
  EXPECT_EQ(TextToRecord(EncodeBase64(z), Bytes(buffer), DecompressLimits{100}), z.size());
  // The count alone cannot tell the two outcomes apart: 5000 inflated bytes would also be cut to
  // z.size(). Only the content shows that the stream itself was copied and not a run of 'q'.
  EXPECT_EQ(buffer, z) << "past the limit the bytes are used as they are";
}

}  // namespace
}  // namespace base
