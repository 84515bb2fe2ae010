// Throughput of the digests over a sweep of sizes: MD4 (NTLM), MD5, SHA-1
// (with the processor's SHA instructions when present, and the portable
// code), SHA-0 and RIPEMD-160. Each benchmark checks a published value
// before timing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "base/bench_support.h"
#include "base/crypto/hash.h"
#include "base/crypto/md5.h"
#include "base/test_support.h"

namespace {

using base::Require;
using base::SeededBytesForBench;

// Hashes "abc" once, outside the timed loop, and compares it with `abc`, the expected digest as
// hex text. The input is also built before the loop, so only Init, Calc and Done are timed.
template <typename H>
void BM_Digest(benchmark::State& state, const char* abc) {
  H h;
  h.Calc(std::string_view("abc"));
  h.Done();
  Require(base::HexForTest(h.Digest()) == abc, "digest of abc");
  const std::string data = SeededBytesForBench(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The one instance is reused, and input after Done has no meaning until Init reloads the
    // chaining words.
    h.Init();
    h.Calc(data);
    h.Done();
    // Keeps the digest observable, so the optimizer cannot drop the work.
    benchmark::DoNotOptimize(h.Digest().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_MD4(benchmark::State& s) { BM_Digest<base::HashMD4>(s, "a448017aaf21d8525fc10ae87aa6729d"); }
void BM_MD5(benchmark::State& s) { BM_Digest<base::HashMD5>(s, "900150983cd24fb0d6963f7d28e17f72"); }
void BM_SHA1(benchmark::State& s) { BM_Digest<base::HashSHA1>(s, "a9993e364706816aba3e25717850c26c9cd0d89d"); }
// HashSHA leaves the rotate flag clear, which makes it SHA-0.
void BM_SHA0(benchmark::State& s) { BM_Digest<base::HashSHA>(s, "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"); }
void BM_RipeMD160(benchmark::State& s) {
  BM_Digest<base::HashRipeMD160>(s, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
}

// The SHA-1 block function alone, portable and with SHA instructions.
void BM_SHA1Blocks(benchmark::State& state, bool hardware) {
  // The hardware function may only run when the processor has the instructions; otherwise the
  // benchmark is reported as skipped.
  if (hardware && !base::hash_internal::Sha1HardwareAvailable()) {
    state.SkipWithError("no SHA instructions on this processor");
    return;
  }
  const std::string data = SeededBytesForBench(static_cast<size_t>(state.range(0)));
  const auto* p = reinterpret_cast<const std::byte*>(data.data());
  // Whole blocks only, since no padding happens here: 65536 bytes give 1024 blocks, and a
  // remainder would be neither hashed nor counted.
  const size_t blocks = data.size() / 64;
  for (auto _ : state) {
    // The block functions update the state in place, so each iteration starts again from the
    // initial words.
    uint32_t s[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    if (hardware) {
      base::hash_internal::Sha1BlocksHardware(s, p, blocks);
    } else {
      base::hash_internal::ShaBlocksPortable(s, p, blocks, true);
    }
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(blocks * 64));
}
void BM_SHA1BlocksPortable(benchmark::State& s) { BM_SHA1Blocks(s, false); }
void BM_SHA1BlocksHardware(benchmark::State& s) { BM_SHA1Blocks(s, true); }

// The sizes run 16, 32, 1024, 32768 and 1048576 bytes: both ends plus the powers of 32 between
// them.
BENCHMARK(BM_MD4)->RangeMultiplier(32)->Range(16, 1 << 20);
BENCHMARK(BM_MD5)->RangeMultiplier(32)->Range(16, 1 << 20);
BENCHMARK(BM_SHA1)->RangeMultiplier(32)->Range(16, 1 << 20);
BENCHMARK(BM_SHA0)->RangeMultiplier(32)->Range(16, 1 << 20);
BENCHMARK(BM_RipeMD160)->RangeMultiplier(32)->Range(16, 1 << 20);
BENCHMARK(BM_SHA1BlocksPortable)->Arg(1 << 16);
BENCHMARK(BM_SHA1BlocksHardware)->Arg(1 << 16);

}  // namespace
