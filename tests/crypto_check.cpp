// crypto_check - the digests, HMAC-MD5 and the ciphers against outside
// references: OpenSSL's EVP interface, and a table that crypto_check.py
// makes with Python's hashlib and hmac and with pycryptodome.
//
//   crypto_check openssl        random inputs against EVP
//   crypto_check python DIR     DIR/crypto_cases.tsv and DIR/crypto_blob.bin
//                               written by crypto_check.py
//
// Every input goes through the incremental interfaces in random-sized
// pieces (whole blocks in the block modes, where a partial block ends the
// chain); ciphertexts are deciphered again, also in pieces. The random
// choices come from a printed seed; CRYPTO_CHECK_SEED sets it. OpenSSL keeps
// MD4, Blowfish and DES in its legacy provider: when that cannot be loaded,
// those comparisons are counted as skipped (the Python table still covers
// them). Prints the first mismatches and "N passed, N failed, N skipped";
// exits 1 on any mismatch or a malformed table.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/cipher.h"
#include "base/crypto/hash.h"
#include "base/crypto/md5.h"
#include "tests/check_support.h"

namespace {

using checks::SplitTabs;
using checks::TableUnhex;

using Rng = std::mt19937_64;

constexpr size_t kMiB = size_t{1} << 20;
// Later mismatches still count in `failed` but print nothing, so a broken cipher does not flood
// the output.
constexpr int kShownMismatches = 10;

struct Tally {
  int passed = 0;
  int failed = 0;
  int skipped = 0;

  // Counts one comparison and prints `what` for the first ten failures. The counter is raised
  // before the test, so the tenth mismatch is shown and the eleventh is not.
  void Check(bool ok, const std::string& what) {
    if (ok) {
      ++passed;
      return;
    }
    if (++failed <= kShownMismatches) std::cout << "MISMATCH " << what << "\n";
  }
};

// Takes eight bytes from each draw, low byte first, then one draw for each byte of the tail: 19
// bytes cost two draws and three more. The shifts fix the byte order, so a seed gives the same
// data on every machine.
std::string RandomBytes(Rng& rng, size_t n) {
  std::string s(n, '\0');
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    for (int j = 0; j < 8; ++j) s[i + j] = static_cast<char>(v >> (8 * j));
  }
  for (; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}

// A bound of 0 gives 0 without using a draw, which also avoids a modulo by zero.
size_t Below(Rng& rng, size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); }

// Piece sizes that add up to `n`; all but the last are multiples of `unit`.
// Small pieces around the block size and large ones are both common.
std::vector<size_t> Pieces(Rng& rng, size_t n, size_t unit) {
  // An empty input gives an empty list, so the callers then make no update call at all and go
  // straight to the end of the digest or cipher run.
  std::vector<size_t> out;
  size_t left = n;
  while (left > 0) {
    size_t size = 0;
    // Cases 0 to 3 come up once in six draws each, the large default twice in six.
    switch (Below(rng, 6)) {
      case 0: size = Below(rng, 4); break;
      // 63, 64 or 65 bytes: just under, at and just over the 64-byte block of the digests.
      case 1: size = 63 + Below(rng, 3); break;
      case 2: size = Below(rng, 300); break;
      case 3: size = Below(rng, 5000); break;
      default: size = Below(rng, 300000); break;
    }
    // Rounds down, so with a unit of 8 a draw of 65 becomes 64 and a draw of 3 becomes 0.
    // Zero-sized pieces stay in the list, so the code under test also meets empty updates.
    size -= size % unit;
    // The last piece takes all that is left, whatever the unit; this is where a partial block can
    // appear. It also keeps `left` from wrapping below zero.
    if (size >= left) size = left;
    out.push_back(size);
    left -= size;
  }
  return out;
}

// A view without a copy: the string behind `s` must outlive the span.
std::span<const std::byte> Bytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

// ------------------------------------------------------------------ ours

base::HashClass ClassOf(std::string_view alg) {
  if (alg == "md4") return base::NewHash<base::HashMD4>;
  if (alg == "md5") return base::NewHash<base::HashMD5>;
  if (alg == "sha1") return base::NewHash<base::HashSHA1>;
  if (alg == "ripemd160") return base::NewHash<base::HashRipeMD160>;
  if (alg == "sha0") return base::NewHash<base::HashSHA>;
  // RunPython stops at a row whose digest gets null here. RunOpenSsl does not test for it, so each
  // name in its list must be known above.
  return nullptr;
}

// Hashes `data` with a fresh object in random pieces and returns the raw digest bytes, not hex;
// the callers convert them for comparison or display.
std::string OurDigest(base::HashClass cls, std::string_view data, Rng& rng) {
  std::unique_ptr<base::Hash> h = cls();
  h->Init();
  size_t at = 0;
  for (size_t piece : Pieces(rng, data.size(), 1)) {
    h->Calc(data.substr(at, piece));
    at += piece;
  }
  h->Done();
  return h->DigestString();
}

// Same scheme as OurDigest, but the key goes in through the constructor and there is no separate
// Init call.
std::string OurHmac(std::string_view key, std::string_view data, Rng& rng) {
  base::HMACMD5 h(key);
  size_t at = 0;
  for (size_t piece : Pieces(rng, data.size(), 1)) {
    h.Calc(data.substr(at, piece));
    at += piece;
  }
  h.Done();
  const auto d = h.Digest();
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Null for an unknown name. OurCipher uses the result without a test, so names from the table must
// be checked first, as RunPython does.
std::unique_ptr<base::Cipher> NewCipher(std::string_view alg) {
  if (alg == "blowfish") return std::make_unique<base::CipherBlowfish>();
  if (alg == "des") return std::make_unique<base::Cipher1DES>();
  return nullptr;
}

// One cipher test: how to set up the cipher, without the data. EvpModeEncode shows what each mode
// number from 0 to 4 computes.
struct CipherCase {
  std::string alg;
  int mode = 0;
  std::string key;  // key bytes, or the key text when from_text
  bool from_text = false;
  // Without a value the cipher gets an empty IV span and derives its own; EvpModeEncode does the
  // same by enciphering eight 0xFF bytes.
  std::optional<std::string> iv;
};

// Runs the data through EncodeBuffer/DecodeBuffer in pieces.
std::string OurCipher(const CipherCase& c, std::string_view data, bool encode, Rng& rng) {
  std::unique_ptr<base::Cipher> cipher = NewCipher(c.alg);
  cipher->SetMode(static_cast<base::CipherMode>(c.mode));
  const std::span<const std::byte> iv = c.iv ? Bytes(*c.iv) : std::span<const std::byte>();
  if (c.from_text) {
    cipher->InitKey(c.key, iv);
  } else {
    cipher->Init(Bytes(c.key), iv);
  }
  // Modes 2 and 3 chain byte by byte, so a cut may fall anywhere. The other modes get pieces of
  // whole blocks until the last one.
  const bool byte_mode = c.mode == 2 || c.mode == 3;
  // The output is as long as the input in every mode; nothing is padded, and each piece lands at
  // the offset it was read from.
  std::string out(data.size(), '\0');
  size_t at = 0;
  for (size_t piece : Pieces(rng, data.size(), byte_mode ? 1 : 8)) {
    const auto src = Bytes(data.substr(at, piece));
    const auto dst = std::as_writable_bytes(std::span<char>(out.data() + at, piece));
    if (encode) {
      cipher->EncodeBuffer(src, dst);
    } else {
      cipher->DecodeBuffer(src, dst);
    }
    at += piece;
  }
  return out;
}

// Names a case well enough to rebuild it by hand: key and IV in hex, or "derived" when the cipher
// makes its own IV. `n` is the length of the data.
std::string Describe(const CipherCase& c, size_t n) {
  std::ostringstream s;
  s << c.alg << " mode " << c.mode << (c.from_text ? " key text " : " key ")
    << (c.key.empty() ? "(empty)" : base::HexForTest(c.key)) << " iv "
    << (c.iv ? base::HexForTest(*c.iv) : std::string("derived")) << " length " << n;
  return s.str();
}

// Enciphers and deciphers `data` and checks both against `want` and `data`.
// `want` may be "sha1:HEX", the SHA-1 of the expected bytes.
void CheckCipher(Tally& t, const CipherCase& c, const std::string& data, const std::string& want, Rng& rng) {
  // A cipher exception becomes one failed check and the run goes on. If enciphering throws, the
  // decode check of this case is not made.
  try {
    const std::string enc = OurCipher(c, data, true, rng);
    bool ok;
    if (want.rfind("sha1:", 0) == 0) {
      // With a hash as the expected value, only digests are compared, so the ciphertext itself
      // need not be in the table.
      ok = base::HexForTest(base::SHA1Str(enc, false)) == want.substr(5);
    } else {
      ok = enc == want;
    }
    t.Check(ok,
            "encode " + Describe(c, data.size()) +
                (ok || data.size() > 64 ? "" : ": got " + base::HexForTest(enc) + ", want " + base::HexForTest(want)));
    // Deciphers our own ciphertext, cut at new random places, so state that depends on where the
    // pieces end shows up here. An error made alike in both directions would pass this check and
    // is left to the encode check above.
    t.Check(OurCipher(c, enc, false, rng) == data, "decode " + Describe(c, data.size()));
  } catch (const base::ECipherException& e) {
    t.Check(false, Describe(c, data.size()) + ": " + e.what());
  }
}

// ------------------------------------------------------------------ python table

int RunPython(const std::string& dir, Rng& rng) {
  // The blob is held in memory as a whole, since rows refer to slices of it. A file that cannot be
  // opened reads as empty and is caught by the test below.
  std::ifstream blob_in(dir + "/crypto_blob.bin", std::ios::binary);
  const std::string blob((std::istreambuf_iterator<char>(blob_in)), std::istreambuf_iterator<char>());
  std::ifstream table(dir + "/crypto_cases.tsv");
  if (!table || blob.empty()) {
    std::cout << "crypto_check: cannot read " << dir << "/crypto_cases.tsv or crypto_blob.bin\n";
    return 1;
  }
  Tally t;
  std::string line;
  int row = 0;
  while (std::getline(table, line)) {
    ++row;
    const std::vector<std::string> f = SplitTabs(line);
    // The fields in order: kind, algorithm, mode, key, IV, data, expected result. Any malformed
    // row ends the run with 1 and without totals.
    if (f.size() != 7) {
      std::cout << "crypto_check: row " << row << " has " << f.size() << " fields\n";
      return 1;
    }
    std::optional<std::string> data;
    // Data is either hex in the row or "@OFFSET+LENGTH", a slice of the blob.
    if (!f[5].empty() && f[5][0] == '@') {
      size_t off = 0, len = 0;
      // The offset is tested first so that the subtraction cannot wrap, and no sum is formed that
      // could overflow. With a blob of 1000 bytes, "@900+200" fails because 200 exceeds the 100
      // left; `data` then stays unset and the row counts as malformed.
      if (std::sscanf(f[5].c_str(), "@%zu+%zu", &off, &len) == 2 && off <= blob.size() && len <= blob.size() - off) {
        data = blob.substr(off, len);
      }
    } else {
      data = TableUnhex(f[5]);
    }
    // The key field is decoded for every kind, so it must be readable in a hash row too, although
    // no digest uses it.
    const std::optional<std::string> key = TableUnhex(f[3]);
    if (!data || !key) {
      std::cout << "crypto_check: row " << row << " is malformed\n";
      return 1;
    }
    const std::string& kind = f[0];
    if (kind == "hash") {
      const base::HashClass cls = ClassOf(f[1]);
      if (cls == nullptr) {
        std::cout << "crypto_check: row " << row << ": unknown digest " << f[1] << "\n";
        return 1;
      }
      // Digest and HMAC rows are compared as hex text, so the table must use the same letter case
      // as HexForTest. Cipher rows are decoded to bytes instead.
      const std::string got = base::HexForTest(OurDigest(cls, *data, rng));
      t.Check(got == f[6], f[1] + " of " + std::to_string(data->size()) + " bytes: got " + got + ", want " + f[6]);
    } else if (kind == "hmac") {
      const std::string got = base::HexForTest(OurHmac(*key, *data, rng));
      t.Check(got == f[6], "HMAC-MD5 key " + std::to_string(key->size()) + " bytes, data " +
                               std::to_string(data->size()) + " bytes: got " + got + ", want " + f[6]);
    } else if (kind == "cipher" || kind == "keytext") {
      CipherCase c;
      c.alg = f[1];
      c.mode = std::atoi(f[2].c_str());
      c.key = *key;
      c.from_text = kind == "keytext";
      // "-" leaves the IV unset, which selects the derived one.
      if (f[4] != "-") c.iv = TableUnhex(f[4]);
      std::string want = f[6];
      // A "sha1:" value is passed on as text for CheckCipher to recognise. If TableUnhex refuses
      // the field, "?" stands in and the row goes on to the comparison rather than stopping the
      // run.
      if (want.rfind("sha1:", 0) != 0) want = TableUnhex(f[6]).value_or("?");
      // Makes a cipher just to test the name, and keeps the mode inside the range before OurCipher
      // casts it to the enum.
      if (NewCipher(c.alg) == nullptr || c.mode < 0 || c.mode > 4) {
        std::cout << "crypto_check: row " << row << ": unknown cipher " << c.alg << " mode " << f[2] << "\n";
        return 1;
      }
      CheckCipher(t, c, *data, want, rng);
    } else {
      std::cout << "crypto_check: row " << row << ": unknown kind " << kind << "\n";
      return 1;
    }
  }
  // A table that was cut short or came out empty would otherwise end with no failures and look
  // like a pass.
  if (row < 1000) {
    std::cout << "crypto_check: only " << row << " rows in the table\n";
    return 1;
  }
  std::cout << "crypto_check python: " << t.passed << " passed, " << t.failed << " failed\n";
  return t.failed == 0 ? 0 : 1;
}

// ------------------------------------------------------------------ OpenSSL

struct EvpCipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
using EvpCipherPtr = std::unique_ptr<EVP_CIPHER, EvpCipherFree>;

struct EvpCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using EvpCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCtxFree>;

// One pass of an EVP cipher without padding; nullopt when OpenSSL refuses.
std::optional<std::string> EvpCrypt(EVP_CIPHER* cipher, std::string_view key, std::string_view iv,
                                    std::string_view data, bool encode) {
  // The context is set up in two steps because the key length has to be in place before the key is
  // read: first the cipher alone, then the length, then key and IV. Blowfish needs this for its
  // keys of varying length.
  EvpCtxPtr ctx(EVP_CIPHER_CTX_new());
  const int enc = encode ? 1 : 0;
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, enc, nullptr) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // An empty IV means that none is passed, as for ECB.
  const auto* v = iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex2(ctx.get(), nullptr, k, v, enc, nullptr) != 1) return std::nullopt;
  // With padding off the output is as long as the input. In ECB and CBC a partial last block then
  // makes the final call fail, and the caller gets nullopt.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(data.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// The result is as long as the shorter input. A 3-byte tail against an 8-byte block gives 3 bytes,
// and an empty tail gives nothing, so callers need no special case for whole-block data.
std::string Xor(std::string_view a, std::string_view b) {
  std::string out(a.substr(0, b.size()));
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ b[i]);
  return out;
}

// Borrowed pointers: the owners in RunOpenSsl must outlive this struct.
struct EvpAlg {
  EVP_CIPHER* ecb;
  EVP_CIPHER* cbc;
  EVP_CIPHER* cfb8;  // null: 8-bit CFB is built from the ECB block function
};

// The modes as defined for the cipher module, built on EVP: ECB and CBC
// whole blocks natively, the rest from single ECB blocks. nullopt when
// OpenSSL refuses the key.
std::optional<std::string> EvpModeEncode(const EvpAlg& alg, int mode, std::string_view key,
                                         std::optional<std::string> iv, std::string_view data) {
  EvpCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), alg.ecb, nullptr, nullptr, 1, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1 ||
      EVP_CipherInit_ex2(ctx.get(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr, 1, nullptr) !=
          1) {
    return std::nullopt;
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // Enciphers exactly one 8-byte block. ECB carries nothing from block to block, so one context
  // serves all calls and the chaining is left to the code below.
  auto e = [&ctx](std::string_view block) {
    std::string out(8, '\0');
    int n = 0;
    EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                     reinterpret_cast<const unsigned char*>(block.data()), 8);
    return out;
  };
  // `f` is the feedback block that the modes below chain through.
  std::string f = iv ? *iv : e(std::string(8, '\xFF'));
  // The length in whole blocks: 21 bytes give 16, leaving a tail of 5.
  const size_t full = data.size() - data.size() % 8;
  switch (mode) {
    // The data must be whole blocks here; RunOpenSsl trims the length for this mode.
    case 4: return EvpCrypt(alg.ecb, key, "", data, true);
    case 1: {
      std::string out;
      if (full > 0) {
        std::optional<std::string> c = EvpCrypt(alg.cbc, key, f, data.substr(0, full), true);
        if (!c) return std::nullopt;
        out = *c;
        // The last ciphertext block becomes the feedback for the tail. When there is no whole
        // block, `f` is still the IV.
        f = out.substr(full - 8);
      }
      // The tail is XORed with the enciphered feedback block, which keeps the length unchanged.
      return out + Xor(data.substr(full), e(f));
    }
    case 2:
      // Used for DES. Blowfish has no such cipher in the table and falls through to the loop.
      if (alg.cfb8 != nullptr) return EvpCrypt(alg.cfb8, key, f, data, true);
      [[fallthrough]];
    case 3: {
      std::string out(data.size(), '\0');
      for (size_t i = 0; i < data.size(); ++i) {
        const std::string t = e(f);
        out[i] = static_cast<char>(data[i] ^ t[0]);
        // The register drops its first byte and takes in a new last one: the ciphertext byte in
        // mode 2 (CFB), the keystream byte in mode 3 (OFB). One block is enciphered for every data
        // byte.
        f = f.substr(1) + (mode == 3 ? t[0] : out[i]);
      }
      return out;
    }
    // Mode 0: each block is XORed with `f` and enciphered, and the result is XORed into `f`, so
    // `f` holds the IV combined with all ciphertext blocks so far. Plain CBC would replace `f`
    // instead. For 11 bytes, one block is chained and the last 3 bytes are XORed with the start of
    // e(f).
    default: {
      std::string out;
      out.reserve(data.size());
      for (size_t i = 0; i < full; i += 8) {
        const std::string c = e(Xor(data.substr(i, 8), f));
        f = Xor(f, c);
        out += c;
      }
      return out + Xor(data.substr(full), e(f));
    }
  }
}

int RunOpenSsl(Rng& rng) {
  // Loading a provider explicitly turns off OpenSSL's automatic fallback to the default one, so it
  // is loaded by name beside the legacy one.
  OSSL_PROVIDER* def = OSSL_PROVIDER_load(nullptr, "default");
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  if (legacy == nullptr) {
    std::cout << "crypto_check: OpenSSL's legacy provider cannot be loaded: the comparisons that need it "
                 "(MD4, Blowfish, DES) are skipped\n";
  }
  Tally t;

  // Digests: every length to 300, random lengths, several mebibytes.
  std::vector<size_t> sizes;
  // The short lengths cross each edge of the digest padding: 55 bytes still fit into one 64-byte
  // block with the padding, 56 need a second.
  for (size_t n = 0; n <= 300; ++n) sizes.push_back(n);
  for (int i = 0; i < 20; ++i) sizes.push_back(Below(rng, 200000));
  for (size_t n : {kMiB + 1, 4 * kMiB + 17, 9 * kMiB - 3}) sizes.push_back(n);
  // SHA-0 is not compared here; ClassOf knows it for the rows of the Python table.
  for (const char* alg : {"md4", "md5", "sha1", "ripemd160"}) {
    EVP_MD* md = EVP_MD_fetch(nullptr, alg, nullptr);
    if (md == nullptr) {
      std::cout << "crypto_check: OpenSSL offers no " << alg << " here: skipped\n";
      // Counts the comparisons not made for this digest: 301 short lengths, 20 random and 3 large,
      // 324 in all.
      t.skipped += static_cast<int>(sizes.size());
      continue;
    }
    for (size_t n : sizes) {
      const std::string data = RandomBytes(rng, n);
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
        t.Check(false, std::string("EVP_Digest ") + alg + " failed");
        continue;
      }
      const std::string want(reinterpret_cast<const char*>(out), len);
      const std::string got = OurDigest(ClassOf(alg), data, rng);
      t.Check(got == want, std::string(alg) + " of " + std::to_string(n) + " bytes: got " + base::HexForTest(got) +
                               ", want " + base::HexForTest(want));
    }
    EVP_MD_free(md);
  }

  // HMAC-MD5: keys of 0 to 140 bytes, and two long messages.
  for (size_t klen = 0; klen <= 142; ++klen) {
    // The last two rounds use keys of 64 and 65 bytes: HMAC-MD5 takes a key of up to 64 bytes as
    // it is and hashes a longer one first.
    const std::string key = RandomBytes(rng, klen <= 140 ? klen : 64 + (klen - 141));
    const std::string data = RandomBytes(rng, klen <= 140 ? Below(rng, 2000) : 3 * kMiB + klen);
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    // Gives an empty key a valid address; the length passed with it is still 0.
    static const unsigned char kNoKey = 0;
    const unsigned char* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, k, key.size(),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &len) == nullptr) {
      std::cout << "crypto_check: OpenSSL refuses HMAC-MD5 with a key of " << key.size() << " bytes: skipped\n";
      // A refused key length is OpenSSL's limit and says nothing about our result, so it is a skip
      // and not a failure.
      ++t.skipped;
      continue;
    }
    const std::string want(reinterpret_cast<const char*>(out), len);
    const std::string got = OurHmac(key, data, rng);
    t.Check(got == want, "HMAC-MD5 key " + std::to_string(key.size()) + " bytes, data " + std::to_string(data.size()) +
                             " bytes: got " + base::HexForTest(got) + ", want " + base::HexForTest(want));
  }

  // Ciphers, every mode.
  struct Named {
    const char* alg;
    const char* ecb;
    const char* cbc;
    const char* cfb8;
    // Random key lengths run from `min_key` to `max_key`, past `key_size`, so that our cutting of
    // overlong keys is tested too: up to 60 bytes for a 56-byte Blowfish key, up to 10 for DES.
    size_t min_key, max_key, key_size;
  };
  const Named ciphers[] = {{"blowfish", "BF-ECB", "BF-CBC", nullptr, 1, 60, 56},
                           {"des", "DES-ECB", "DES-CBC", "DES-CFB8", 0, 10, 8}};
  // The long message of each mode, indexed by mode number. Modes 0, 1 and 3 end in a partial
  // block; the entry for mode 4 has to be a multiple of 8.
  const size_t big[5] = {kMiB + 3, 3 * kMiB + 5, kMiB, 256 * 1024 + 1, 3 * kMiB};
  for (const Named& n : ciphers) {
    EvpCipherPtr ecb(EVP_CIPHER_fetch(nullptr, n.ecb, nullptr));
    EvpCipherPtr cbc(EVP_CIPHER_fetch(nullptr, n.cbc, nullptr));
    EvpCipherPtr cfb8(n.cfb8 != nullptr ? EVP_CIPHER_fetch(nullptr, n.cfb8, nullptr) : nullptr);
    // A missing CFB8 cipher matters only where the table names one.
    if (!ecb || !cbc || (n.cfb8 != nullptr && !cfb8)) {
      std::cout << "crypto_check: OpenSSL offers no " << n.ecb << " here: " << n.alg << " skipped\n";
      // Five modes with 45 cases each; keep this in step with the two loops below.
      t.skipped += 5 * 45;
      continue;
    }
    const EvpAlg evp{ecb.get(), cbc.get(), cfb8.get()};
    for (int mode = 0; mode <= 4; ++mode) {
      for (int i = 0; i < 45; ++i) {
        CipherCase c;
        c.alg = n.alg;
        c.mode = mode;
        c.key = RandomBytes(rng, n.min_key + Below(rng, n.max_key - n.min_key + 1));
        // About half of the cases have no IV and so test the derived one.
        if (Below(rng, 2) == 0) c.iv = RandomBytes(rng, 8);
        // The last of the 45 cases uses the long message, the others 0 to 99 bytes.
        size_t len = i == 44 ? big[mode] : Below(rng, 100);
        if (mode == 4) len -= len % 8;
        const std::string data = RandomBytes(rng, len);
        // OpenSSL's key: cut to the key size, a short DES key padded with zeros.
        std::string evp_key = c.key.substr(0, n.key_size);
        // Blowfish keys keep their own length, which EvpModeEncode hands to OpenSSL.
        if (std::string_view(n.alg) == "des") evp_key.resize(8, '\0');
        const std::optional<std::string> want = EvpModeEncode(evp, mode, evp_key, c.iv, data);
        if (!want) {
          t.Check(false, "OpenSSL refused " + Describe(c, len));
          continue;
        }
        CheckCipher(t, c, data, *want, rng);
      }
    }
  }
  // The providers go last: the fetched digests are freed in their loop, and the ciphers by their
  // owners at the end of each round.
  if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
  if (def != nullptr) OSSL_PROVIDER_unload(def);
  std::cout << "crypto_check openssl: " << t.passed << " passed, " << t.failed << " failed, " << t.skipped
            << " skipped\n";
  return t.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  // Wrong usage exits with 2, so a caller can tell it from a mismatch, which exits with 1.
  if (!(mode == "openssl" && argc == 2) && !(mode == "python" && argc == 3)) {
    std::cerr << "usage: crypto_check openssl | crypto_check python DIR\n";
    return 2;
  }
  uint64_t seed = std::random_device{}();
  // An empty variable counts as unset and leaves the random seed in place.
  if (const char* s = std::getenv("CRYPTO_CHECK_SEED"); s != nullptr && *s != '\0') {
    seed = std::strtoull(s, nullptr, 10);
  }
  std::cout << "crypto_check " << mode << ": seed " << seed << " (set CRYPTO_CHECK_SEED to repeat)\n";
  // One generator feeds data, keys and piece sizes alike, so an added or removed draw changes
  // every later case. Repeating an OpenSSL run from its seed also needs the same algorithms to be
  // available, since skipped ones draw nothing.
  Rng rng(seed);
  return mode == "openssl" ? RunOpenSsl(rng) : RunPython(argv[2], rng);
}
