// MD5, SHA-1 and HMAC-MD5 throughput of the project's own code beside
// OpenSSL's EVP interface, on the same buffers of 1 KiB and 1 MiB. Both
// sides reuse one context and run Init/Update/Final per buffer; each
// benchmark checks that the two sides give the same value before timing.
// The *_VsEvp benchmarks take turns between the two sides in the same run
// (16 MiB of buffers each, both in this process; bench_support.h) and
// print both rates and OpenSSL's time over ours.
// Blowfish (ECB and CBC, encipher and decipher, a 16-byte key installed
// once) is compared the same way with OpenSSL's BF-ECB and BF-CBC, which
// OpenSSL 3 offers in its legacy provider (loaded here); without that
// provider OpenSSL's low-level BF_ functions are the anchor.
//
//   cmake -DMAILSUITE_BENCH=ON ... && build/bench/crypto_vs_openssl_bench
#include <benchmark/benchmark.h>
// The low-level Blowfish functions (deprecated in OpenSSL 3) stand in when
// the legacy provider cannot be loaded.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <span>
#include <string>

#include "base/crypto/cipher.h"
#include "base/crypto/hash.h"
#include "base/crypto/md5.h"
#include "bench/bench_support.h"

namespace {

using base::Require;
using base::SeededBytesForBench;

const std::string kKey = "sixteen byte key";

void SetBytes(benchmark::State& state, size_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

std::string Ours(base::Hash& h, const std::string& data) {
  h.Init();
  h.Calc(data);
  h.Done();
  return h.DigestString();
}

std::string Evp(EVP_MD_CTX* ctx, const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestInit_ex2(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, data.data(), data.size());
  EVP_DigestFinal_ex(ctx, out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

template <typename H>
void BM_Ours(benchmark::State& state, const char* evp_name) {
  const std::string data = SeededBytesForBench(static_cast<size_t>(state.range(0)));
  H h;
  EVP_MD* md = EVP_MD_fetch(nullptr, evp_name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Require(md != nullptr && Ours(h, data) == Evp(ctx, md, data), "our digest equals OpenSSL's");
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  for (auto _ : state) {
    h.Init();
    h.Calc(data);
    h.Done();
    benchmark::DoNotOptimize(h.Digest().data());
  }
  SetBytes(state, data.size());
}

void BM_OpenSsl(benchmark::State& state, const char* evp_name) {
  const std::string data = SeededBytesForBench(static_cast<size_t>(state.range(0)));
  EVP_MD* md = EVP_MD_fetch(nullptr, evp_name, nullptr);
  Require(md != nullptr, "OpenSSL offers the digest");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  SetBytes(state, data.size());
}

void BM_MD5_Ours(benchmark::State& state) { BM_Ours<base::HashMD5>(state, "MD5"); }
void BM_MD5_OpenSSL(benchmark::State& state) { BM_OpenSsl(state, "MD5"); }
void BM_SHA1_Ours(benchmark::State& state) { BM_Ours<base::HashSHA1>(state, "SHA1"); }
void BM_SHA1_OpenSSL(benchmark::State& state) { BM_OpenSsl(state, "SHA1"); }

// HMAC-MD5 under OpenSSL: one EVP_MAC context, keyed again per buffer.
struct EvpHmac {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  OSSL_PARAM params[2];
  char digest[4] = "MD5";

  EvpHmac() {
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0);
    params[1] = OSSL_PARAM_construct_end();
  }
  ~EvpHmac() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
  std::string Run(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MAC_final(ctx, out, &len, sizeof out);
    return std::string(reinterpret_cast<const char*>(out), len);
  }
};

void BM_HMACMD5_Ours(benchmark::State& state) {
  const std::string data = SeededBytesForBench(static_cast<size_t>(state.range(0)));
  base::HMACMD5 h;
  {
    EvpHmac evp;
    Require(evp.ctx != nullptr, "OpenSSL offers HMAC");
    h.Init(kKey);
    h.Calc(data);
    h.Done();
    Require(h.Digest().size() == 16 && std::memcmp(h.Digest().data(), evp.Run(kKey, data).data(), 16) == 0,
            "our HMAC-MD5 equals OpenSSL's");
  }
  for (auto _ : state) {
    h.Init(kKey);
    h.Calc(data);
    h.Done();
    benchmark::DoNotOptimize(h.Digest().data());
  }
  SetBytes(state, data.size());
}

void BM_HMACMD5_OpenSSL(benchmark::State& state) {
  const std::string data = SeededBytesForBench(static_cast<size_t>(state.range(0)));
  EvpHmac evp;
  Require(evp.ctx != nullptr, "OpenSSL offers HMAC");
  for (auto _ : state) benchmark::DoNotOptimize(evp.Run(kKey, data));
  SetBytes(state, data.size());
}

// Our side and OpenSSL's in turns, both in this process, 16 MiB of
// buffers a turn; `ours` and `evp` handle one buffer.
template <typename Ours, typename Evp>
void Interleaved(benchmark::State& state, const std::string& what, size_t bytes, Ours&& ours, Evp&& evp) {
  const int kBatch = static_cast<int>(std::max<size_t>(1, (size_t{16} << 20) / bytes));
  bench::Sides(what + ", buffers of " + std::to_string(bytes) + " bytes", "buffers", kBatch)
      .Ours({"ours", what + " of our own code", bench::kOneProcess, bench::kNotFlushed},
            [&] {
              for (int i = 0; i < kBatch; ++i) ours();
            })
      .Anchor({"evp", what + " through OpenSSL's EVP", bench::kOneProcess, bench::kNotFlushed},
              [&] {
                for (int i = 0; i < kBatch; ++i) evp();
              })
      .Run(state);
  SetBytes(state, bytes * kBatch);
}

template <typename H>
void BM_DigestVsEvp(benchmark::State& state, const char* evp_name) {
  const std::string data = SeededBytesForBench(static_cast<size_t>(state.range(0)));
  H h;
  EVP_MD* md = EVP_MD_fetch(nullptr, evp_name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Require(md != nullptr && Ours(h, data) == Evp(ctx, md, data), "our digest equals OpenSSL's");
  Interleaved(
      state, evp_name, data.size(), [&] { benchmark::DoNotOptimize(Ours(h, data)); },
      [&] { benchmark::DoNotOptimize(Evp(ctx, md, data)); });
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}
void BM_MD5_VsEvp(benchmark::State& state) { BM_DigestVsEvp<base::HashMD5>(state, "MD5"); }
void BM_SHA1_VsEvp(benchmark::State& state) { BM_DigestVsEvp<base::HashSHA1>(state, "SHA1"); }

void BM_HMACMD5_VsEvp(benchmark::State& state) {
  const std::string data = SeededBytesForBench(static_cast<size_t>(state.range(0)));
  base::HMACMD5 h;
  EvpHmac evp;
  Require(evp.ctx != nullptr, "OpenSSL offers HMAC");
  auto ours = [&] {
    h.Init(kKey);
    h.Calc(data);
    h.Done();
    return std::string(reinterpret_cast<const char*>(h.Digest().data()), h.Digest().size());
  };
  Require(ours() == evp.Run(kKey, data), "our HMAC-MD5 equals OpenSSL's");
  Interleaved(
      state, "HMAC-MD5", data.size(), [&] { benchmark::DoNotOptimize(ours()); },
      [&] { benchmark::DoNotOptimize(evp.Run(kKey, data)); });
}

// OpenSSL's Blowfish keyed once; each call runs one buffer as a chain of
// its own (the IV is installed again per buffer, as our side's Done does).
// Through EVP when the legacy provider loads, else through the low-level
// BF_ functions (the same code underneath).
class EvpBlowfish {
 public:
  EvpBlowfish(const char* name, const std::string& key, const std::string& iv, bool encrypt)
      : iv_(iv), encrypt_(encrypt), cbc_(std::string(name) == "BF-CBC") {
    // The default provider stays available beside the legacy one.
    static OSSL_PROVIDER* const legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* const standard = OSSL_PROVIDER_load(nullptr, "default");
    if (legacy != nullptr && standard != nullptr) cipher_ = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (cipher_ == nullptr) {
      std::cerr << "OpenSSL's legacy provider offers no " << name << ": the BF_ functions stand in\n";
      BF_set_key(&low_key_, static_cast<int>(key.size()), Bytes(key));
      return;
    }
    ctx_ = EVP_CIPHER_CTX_new();
    // The key length must be set before the key (Blowfish's is variable).
    Require(EVP_CipherInit_ex2(ctx_, cipher_, nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
                EVP_CIPHER_CTX_set_key_length(ctx_, static_cast<int>(key.size())) == 1 &&
                EVP_CipherInit_ex2(ctx_, nullptr, Bytes(key), iv.empty() ? nullptr : Bytes(iv), -1, nullptr) == 1 &&
                EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1,
            "OpenSSL takes the Blowfish key");
  }
  ~EvpBlowfish() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
  }
  void Run(const std::string& in, std::string& out) {
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    if (cipher_ == nullptr) {
      const int dir = encrypt_ ? BF_ENCRYPT : BF_DECRYPT;
      if (cbc_) {
        unsigned char iv[BF_BLOCK];
        std::memcpy(iv, iv_.data(), BF_BLOCK);
        BF_cbc_encrypt(Bytes(in), dst, static_cast<long>(in.size()), &low_key_, iv, dir);
      } else {
        for (size_t i = 0; i + BF_BLOCK <= in.size(); i += BF_BLOCK) BF_ecb_encrypt(Bytes(in) + i, dst + i, &low_key_, dir);
      }
      return;
    }
    int len = 0;
    EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv_.empty() ? nullptr : Bytes(iv_), -1, nullptr);
    EVP_CipherUpdate(ctx_, dst, &len, Bytes(in), static_cast<int>(in.size()));
  }

 private:
  static const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  BF_KEY low_key_{};
  std::string iv_;
  bool encrypt_;
  bool cbc_;
};

// Ours against OpenSSL for one Blowfish mode and direction; buffers are
// whole blocks, so both sides do the same work.
void BlowfishVsEvp(benchmark::State& state, base::CipherMode mode, const char* evp_name, bool encrypt) {
  const std::string data = SeededBytesForBench(static_cast<size_t>(state.range(0)));
  const std::string iv = mode == base::CipherMode::kECB ? std::string() : std::string("8 bytes!");
  base::CipherBlowfish ours;
  ours.SetMode(mode);
  ours.Init(kKey, iv);
  EvpBlowfish evp(evp_name, kKey, iv, encrypt);
  std::string a(data.size(), '\0'), b(data.size(), '\0');
  auto run_ours = [&] {
    const auto in = std::as_bytes(std::span(data));
    const auto out = std::as_writable_bytes(std::span(a));
    if (encrypt) ours.EncodeBuffer(in, out); else ours.DecodeBuffer(in, out);
    ours.Done();
  };
  run_ours();
  evp.Run(data, b);
  Require(a == b, "our Blowfish equals OpenSSL's");
  Interleaved(
      state, std::string(evp_name) + (encrypt ? " encipher" : " decipher"), data.size(),
      [&] { run_ours(); benchmark::DoNotOptimize(a.data()); },
      [&] { evp.Run(data, b); benchmark::DoNotOptimize(b.data()); });
}
void BM_BlowfishEcbEncipher_VsEvp(benchmark::State& state) {
  BlowfishVsEvp(state, base::CipherMode::kECB, "BF-ECB", true);
}
void BM_BlowfishEcbDecipher_VsEvp(benchmark::State& state) {
  BlowfishVsEvp(state, base::CipherMode::kECB, "BF-ECB", false);
}
void BM_BlowfishCbcEncipher_VsEvp(benchmark::State& state) {
  BlowfishVsEvp(state, base::CipherMode::kCBC, "BF-CBC", true);
}
void BM_BlowfishCbcDecipher_VsEvp(benchmark::State& state) {
  BlowfishVsEvp(state, base::CipherMode::kCBC, "BF-CBC", false);
}

BENCHMARK(BM_MD5_VsEvp)->Arg(1 << 10)->Arg(1 << 20)->Iterations(8)->UseManualTime();
BENCHMARK(BM_SHA1_VsEvp)->Arg(1 << 10)->Arg(1 << 20)->Iterations(8)->UseManualTime();
BENCHMARK(BM_HMACMD5_VsEvp)->Arg(1 << 10)->Arg(1 << 20)->Iterations(8)->UseManualTime();
BENCHMARK(BM_BlowfishEcbEncipher_VsEvp)->Arg(1 << 10)->Arg(1 << 20)->Iterations(8)->UseManualTime();
BENCHMARK(BM_BlowfishEcbDecipher_VsEvp)->Arg(1 << 10)->Arg(1 << 20)->Iterations(8)->UseManualTime();
BENCHMARK(BM_BlowfishCbcEncipher_VsEvp)->Arg(1 << 10)->Arg(1 << 20)->Iterations(8)->UseManualTime();
BENCHMARK(BM_BlowfishCbcDecipher_VsEvp)->Arg(1 << 10)->Arg(1 << 20)->Iterations(8)->UseManualTime();
BENCHMARK(BM_MD5_Ours)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_MD5_OpenSSL)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_SHA1_Ours)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_SHA1_OpenSSL)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_HMACMD5_Ours)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_HMACMD5_OpenSSL)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace
