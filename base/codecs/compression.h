// compression.h - zlib streams in memory and the compressed record text.
//
// Wraps zlib in operations that never let a zlib error escape: compress a
// buffer, decompress a buffer, and compress or decompress a string in place.
// On top of them sits the compressed record text, the form in which a whole
// record travels as text through the management interface: the Base64 (one
// line) of the zlib stream of the record's bytes.
//
//   Result<std::string> z = CompressBuffer(bytes);          // level index 2
//   Result<std::string> back = DecompressBuffer(*z);        // == bytes
//   std::string text = RecordToText(record_bytes);
//   size_t n = TextToRecord(text, record_span); // copies <= size
//
// Policies for the whole file:
// - The compressed form is always a complete zlib stream (RFC 1950 header,
//   deflate data, Adler-32 trailer), never raw deflate and never gzip.
// - Binary-safe: inputs are byte strings, outputs std::string.
// - Decompression is bounded: DecompressLimits caps the inflated size
//   (64 MiB by default), so a small hostile stream cannot exhaust memory.
//   Corrupt, truncated and dictionary-needing input is a failure result,
//   never a crash and never a partial result.
// - Whole buffers in memory, no streaming. No shared state; thread-safe.
// - Only CheckCompressResult / CheckDecompressResult throw, and only when
//   asked to; every other function reports failure by its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Compression level index, mapped to zlib levels 0, 1, Z_DEFAULT_COMPRESSION
// and 9. Every writer in the system uses kCompressionDefault.
inline constexpr uint8_t kCompressionNone = 0;
inline constexpr uint8_t kCompressionFastest = 1;
inline constexpr uint8_t kCompressionDefault = 2;
inline constexpr uint8_t kCompressionBest = 3;

inline constexpr size_t kDefaultMaxDecompressedBytes = size_t{64} << 20;

struct DecompressLimits {
  // Inflated output above this many bytes makes the decompression fail.
  size_t max_output_bytes = kDefaultMaxDecompressedBytes;
};

// zlib failures as exceptions. The message is zlib's own text for the code.
class EZLibError : public std::runtime_error {
 public:
  EZLibError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};
class EZCompressionError : public EZLibError {
 public:
  using EZLibError::EZLibError;
};
class EZDecompressionError : public EZLibError {
 public:
  using EZLibError::EZLibError;
};

// Give `code` back. When `code` is negative and `no_raise` is false they
// throw EZCompressionError / EZDecompressionError with zlib's message for
// `code` instead.
int CheckCompressResult(int code, bool no_raise);
int CheckDecompressResult(int code, bool no_raise);

// The complete zlib stream of `in` at `level_index` (0..3, see above). An
// empty `in` gives zlib's stream for empty input (a few bytes, not zero).
// Errors: kInvalidArgument for a level index above 3, kCorrupt with zlib's
// message when zlib reports an error, kUnavailable when memory runs out.
Result<std::string> CompressBuffer(std::string_view in, uint8_t level_index = kCompressionDefault);

// The inflated bytes of the zlib stream at the start of `in`; bytes after
// the end of the stream are ignored. `out_estimate` is the first guess of
// the output size (0: derived from in.size()), allocated at once up to the
// limit; it does not change the result.
// Errors: kCorrupt for data that is not a zlib stream, fails its checksum,
// ends before the stream does (also an empty `in`) or asks for a preset
// dictionary; kInvalidArgument when the output would exceed
// limits.max_output_bytes; kUnavailable when memory runs out. No partial
// output is ever returned.
Result<std::string> DecompressBuffer(std::string_view in, size_t out_estimate = 0, const DecompressLimits& limits = {});

// Replaces `s` with the zlib stream of its bytes (level index 2) when
// `decompress` is false, with the inflated bytes of the stream it holds when
// true. Returns true on success; on false `s` is left exactly as it was.
bool CompressString(std::string& s, bool decompress, const DecompressLimits& limits = {});

// The compressed record text of `record`: EncodeBase64 of the zlib stream of
// its bytes. Should compression fail, the text is the Base64 of the raw
// bytes (which TextToRecord reads back as well).
std::string RecordToText(std::string_view record);
inline std::string RecordToText(std::span<const std::byte> record) {
  return RecordToText(std::string_view(reinterpret_cast<const char*>(record.data()), record.size()));
}

// Reads a compressed record text into `buffer`: the text is Base64-decoded,
// the bytes are inflated when they hold a zlib stream (otherwise, and when
// the inflated size passes `limits`, they are used as they are), and
// min(buffer.size(), number of bytes) bytes are copied to the start of
// `buffer`. The rest of `buffer` keeps its content. Returns the number of
// bytes copied; there is no failure.
size_t TextToRecord(std::string_view text, std::span<std::byte> buffer, const DecompressLimits& limits = {});

}  // namespace base
