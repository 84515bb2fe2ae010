// Throughput of the transfer encodings over a sweep of sizes: Base64 encode
// and decode (one line, as stored values use it, and CR LF broken lines, as
// message bodies carry it), and quoted-printable encode and decode.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "base/bench_support.h"
#include "base/codecs/base64.h"

namespace {

using base::Require;

// The length is also the seed, so a given size yields the same bytes on every run and timings of
// one size stay comparable. Values span 0 to 255, so the quoted-printable benchmarks meet bytes
// that need an escape.
std::string RandomBytes(size_t n) {
  std::mt19937 rng(static_cast<uint32_t>(n));
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(byte(rng));
  return s;
}

// Call this after the timing loop, when the iteration count is final. `n` is what one iteration
// consumes: raw bytes for the encoders, encoded characters for the decoders.
void SetBytes(benchmark::State& state, size_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_EncodeBase64(benchmark::State& state) {
  const std::string in = RandomBytes(static_cast<size_t>(state.range(0)));
  // The check runs before the loop, so it adds nothing to the measured time.
  Require(base::DecodeBase64(base::EncodeBase64(in)) == in, "EncodeBase64 round-trips");
  for (auto _ : state) benchmark::DoNotOptimize(base::EncodeBase64(in));
  SetBytes(state, in.size());
}
// The sizes are 16, 64, 512, 4096, 32768, 262144 and 1048576 bytes.
BENCHMARK(BM_EncodeBase64)->RangeMultiplier(8)->Range(16, 1 << 20);

void BM_DecodeBase64(benchmark::State& state) {
  const std::string want = RandomBytes(static_cast<size_t>(state.range(0)));
  const std::string text = base::EncodeBase64(want);
  Require(base::DecodeBase64(text) == want, "DecodeBase64 gives the encoded bytes");
  for (auto _ : state) benchmark::DoNotOptimize(base::DecodeBase64(text));
  // This counts the encoded text, so the rate is per character read: 16 raw bytes count as 24.
  SetBytes(state, text.size());
}
BENCHMARK(BM_DecodeBase64)->RangeMultiplier(8)->Range(16, 1 << 20);

// Decoding a body line by line, as message delivery does.
void BM_DecodeMimeLines(benchmark::State& state) {
  const std::string want = RandomBytes(static_cast<size_t>(state.range(0)));
  const std::string text = base::EncodeBase64(want);
  std::string check;
  std::string line;
  // Lines are decoded independently here, which works because 76 is a multiple of four and no
  // group is split. 1024 bytes give 1368 characters, exactly 18 lines.
  for (size_t i = 0; i < text.size(); i += 76) {
    Require(base::DecodeMimeLine(base::kEncodingBase64, text.substr(i, 76), line), "Base64 code is known");
    check += line;
  }
  Require(check == want, "line-wise decoding gives the encoded bytes");
  for (auto _ : state) {
    // The timed loop slices a string_view, so copying the input line is not measured.
    for (size_t i = 0; i < text.size(); i += 76) {
      (void)base::DecodeMimeLine(base::kEncodingBase64, std::string_view(text).substr(i, 76), line);
      benchmark::DoNotOptimize(line);
    }
  }
  SetBytes(state, text.size());
}
BENCHMARK(BM_DecodeMimeLines)->RangeMultiplier(8)->Range(1 << 10, 1 << 20);

void BM_QPEncodeChars(benchmark::State& state) {
  const std::string in = RandomBytes(static_cast<size_t>(state.range(0)));
  // QPDecode is the inverse here, since QPDecodeLine would append CR LF.
  Require(base::QPDecode(base::QPEncodeChars(in)) == in, "QPEncodeChars round-trips");
  for (auto _ : state) benchmark::DoNotOptimize(base::QPEncodeChars(in));
  SetBytes(state, in.size());
}
BENCHMARK(BM_QPEncodeChars)->RangeMultiplier(8)->Range(16, 1 << 20);

void BM_QPDecodeLine(benchmark::State& state) {
  const std::string want = RandomBytes(static_cast<size_t>(state.range(0)));
  const std::string line = base::QPEncodeChars(want);
  // The encoder turns each '=' into "=3D", so its output cannot end in '=' and be taken for a soft
  // break. That is why CR LF is expected for any input.
  Require(base::QPDecodeLine(line) == want + "\r\n", "QPDecodeLine gives the encoded bytes and CR LF");
  for (auto _ : state) benchmark::DoNotOptimize(base::QPDecodeLine(line));
  SetBytes(state, line.size());
}
BENCHMARK(BM_QPDecodeLine)->RangeMultiplier(8)->Range(16, 1 << 20);

}  // namespace
