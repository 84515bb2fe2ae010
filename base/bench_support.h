// bench_support.h - helpers shared by the benchmarks: a precondition check
// before timing and reproducible input bytes.
//
//   const std::string data = SeededBytesForBench(1 << 20);
//   Require(Digest(data) == want, "digest of the input");   // before timing
//
// Require ends the benchmark program (abort) when a precondition fails, so
// that a wrong result is never timed. Header-only; for benchmarks only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

namespace base {

// Prints "benchmark precondition failed: <what>" and aborts unless `ok`.
inline void Require(bool ok, const char* what) {
  if (!ok) {
    std::cerr << "benchmark precondition failed: " << what << "\n";
    std::abort();
  }
}

// The same for a reason a call fills in the same statement, as in
// Require(peer.Start(&why), why): the text is read only after the call.
inline void Require(bool ok, const std::string& what) { Require(ok, what.c_str()); }

// `n` pseudo-random bytes from a generator seeded with `n`: the same size
// gives the same bytes in every run.
inline std::string SeededBytesForBench(size_t n) {
  std::mt19937 rng(static_cast<uint32_t>(n));
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace base
