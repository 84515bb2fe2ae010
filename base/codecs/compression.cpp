#include "base/codecs/compression.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/codecs/base64.h"

namespace base {
namespace {

constexpr int kZlibLevels[] = {0, 1, Z_DEFAULT_COMPRESSION, 9};

// Compression grows its output by this much per pass; the first capacity is
// above deflate's worst case, so normally there is only one pass.
constexpr size_t kCompressStep = 256;

constexpr size_t RoundUp256(size_t n) { return (n + 255) & ~size_t{255}; }

// zlib counts in uInt (32 bits): larger buffers are handed over in pieces.
constexpr size_t kMaxZlibChunk = UINT_MAX;

std::string ZlibMessage(int code) {
  const char* m = zError(code);
  return m != nullptr && *m != '\0' ? m : "zlib error " + std::to_string(code);
}

// Feeds the next piece of `in` when zlib has used up the previous one.
void Refill(z_stream& zs, std::string_view in, size_t& fed) {
  if (zs.avail_in != 0 || fed == in.size()) return;
  size_t take = std::min(in.size() - fed, kMaxZlibChunk);
  // zlib does not write through next_in; the cast only satisfies its type.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
  zs.avail_in = static_cast<uInt>(take);
  fed += take;
}

// Points the output at out[produced..] (at most one zlib chunk).
void SetOutput(z_stream& zs, std::string& out, size_t produced) {
  zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
  zs.avail_out = static_cast<uInt>(std::min(out.size() - produced, kMaxZlibChunk));
}

// Ends the stream on every road out of an operation; the success road ends
// it itself through Finish() to look at the result.
class StreamGuard {
 public:
  StreamGuard(z_stream& zs, bool inflating) : zs_(zs), inflating_(inflating) {}
  ~StreamGuard() {
    if (active_) (void)(inflating_ ? inflateEnd(&zs_) : deflateEnd(&zs_));
  }
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;
  int Finish() {
    active_ = false;
    return inflating_ ? inflateEnd(&zs_) : deflateEnd(&zs_);
  }

 private:
  z_stream& zs_;
  bool inflating_;
  bool active_ = true;
};

Result<std::string> Deflate(std::string_view in, int level) {
  std::string out(RoundUp256(in.size() + in.size() / 10 + 12), '\0');
  z_stream zs{};
  CheckCompressResult(deflateInit(&zs, level), false);
  StreamGuard guard(zs, false);
  size_t fed = 0;
  size_t produced = 0;
  for (;;) {
    Refill(zs, in, fed);
    if (produced == out.size()) out.resize(out.size() + kCompressStep);
    SetOutput(zs, out, produced);
    const uInt room = zs.avail_out;
    const int flush = (fed == in.size()) ? Z_FINISH : Z_NO_FLUSH;
    const int rc = deflate(&zs, flush);
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    CheckCompressResult(rc, false);
  }
  CheckCompressResult(guard.Finish(), false);
  out.resize(produced);
  return out;
}

Result<std::string> Inflate(std::string_view in, size_t out_estimate, size_t max_out) {
  // Output grows by the input size rounded up to 256 per pass, and never
  // beyond one byte past the limit: reaching that byte means "too large".
  const size_t delta = std::max(RoundUp256(in.size()), size_t{256});
  const size_t hard_cap = max_out == SIZE_MAX ? SIZE_MAX : max_out + 1;
  std::string out(std::min(out_estimate != 0 ? out_estimate : delta, hard_cap), '\0');
  z_stream zs{};
  CheckDecompressResult(inflateInit(&zs), false);
  StreamGuard guard(zs, true);
  size_t fed = 0;
  size_t produced = 0;
  for (;;) {
    Refill(zs, in, fed);
    if (produced == out.size()) {
      if (out.size() >= hard_cap) break;
      out.resize(out.size() + std::min(delta, hard_cap - out.size()));
    }
    SetOutput(zs, out, produced);
    const uInt room = zs.avail_out;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_NEED_DICT) {
      return MakeError(ErrorCode::kCorrupt, "the zlib stream needs a preset dictionary");
    }
    // With room for output and all input handed over, a buffer error means
    // the input ended before the stream did.
    if (rc == Z_BUF_ERROR) return MakeError(ErrorCode::kCorrupt, "the zlib stream is truncated");
    CheckDecompressResult(rc, false);
  }
  if (produced > max_out) {
    return MakeError(ErrorCode::kInvalidArgument,
                     "inflated data exceeds the limit of " + std::to_string(max_out) + " bytes");
  }
  CheckDecompressResult(guard.Finish(), false);
  out.resize(produced);
  return out;
}

// Runs a zlib operation, turning its exceptions into error results.
template <typename Op>
Result<std::string> Guarded(Op&& op) {
  try {
    return op();
  } catch (const EZLibError& e) {
    return MakeError(ErrorCode::kCorrupt, e.what());
  } catch (const std::bad_alloc&) {
    return MakeError(ErrorCode::kUnavailable, "out of memory");
  } catch (const std::length_error&) {
    return MakeError(ErrorCode::kUnavailable, "out of memory");
  }
}

}  // namespace

int CheckCompressResult(int code, bool no_raise) {
  if (code < 0 && !no_raise) throw EZCompressionError(code, ZlibMessage(code));
  return code;
}

int CheckDecompressResult(int code, bool no_raise) {
  if (code < 0 && !no_raise) throw EZDecompressionError(code, ZlibMessage(code));
  return code;
}

Result<std::string> CompressBuffer(std::string_view in, uint8_t level_index) {
  if (level_index >= std::size(kZlibLevels)) {
    return MakeError(ErrorCode::kInvalidArgument,
                     "compression level index " + std::to_string(level_index) + " is not 0..3");
  }
  return Guarded([&] { return Deflate(in, kZlibLevels[level_index]); });
}

Result<std::string> DecompressBuffer(std::string_view in, size_t out_estimate, const DecompressLimits& limits) {
  return Guarded([&] { return Inflate(in, out_estimate, limits.max_output_bytes); });
}

bool CompressString(std::string& s, bool decompress, const DecompressLimits& limits) {
  Result<std::string> r = decompress ? DecompressBuffer(s, 0, limits) : CompressBuffer(s, kCompressionDefault);
  if (!r) return false;
  s = std::move(*r);
  return true;
}

std::string RecordToText(std::string_view record) {
  std::string bytes(record);
  // On failure `bytes` keeps the raw record, which the reader accepts too.
  (void)CompressString(bytes, false);
  return EncodeBase64(bytes);
}

size_t TextToRecord(std::string_view text, std::span<std::byte> buffer, const DecompressLimits& limits) {
  std::string bytes = DecodeBase64(text);
  // Bytes that do not inflate are taken as the record itself.
  (void)CompressString(bytes, true, limits);
  const size_t n = std::min(buffer.size(), bytes.size());
  if (n > 0) std::memcpy(buffer.data(), bytes.data(), n);
  return n;
}

}  // namespace base
