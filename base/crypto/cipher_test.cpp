/*
 * Checks the Blowfish and single DES ciphers against published ECB, CBC and CFB vectors, and
 * against default-mode results put together block by block. Tests that hold for both ciphers loop
 * over Ciphers() and build fresh instances through its factories, while EcbBlock supplies the bare
 * block functions E and D. An instance carries its feedback register from call to call, so a test
 * calls Done, or installs the key again, wherever the next result has to start from the IV.
 * Further tests cover error codes, the state after a refused call, key lengths, flags and wiping.
 */
#include "base/crypto/cipher.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/crypto/md5.h"
#include "base/test_support.h"

namespace base {
namespace {

using namespace std::string_literals;

// A read-only view without a copy, so the string behind `s` has to outlive its use. Zero bytes
// inside the text count.
std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span<const char>(s.data(), s.size())); }

// The view can't grow the string: the size it has beforehand is the output length the cipher sees.
std::span<std::byte> W(std::string& s) { return std::as_writable_bytes(std::span<char>(s.data(), s.size())); }

// One cipher under test. The factory returns a new instance per call, so no mode, key or feedback
// register leaks from one case into the next.
struct NamedCipher {
  const char* name;
  std::function<std::unique_ptr<Cipher>()> make;
  std::string key;
};

const std::vector<NamedCipher>& Ciphers() {
  static const std::vector<NamedCipher> kCiphers = {
      {"Blowfish", [] { return std::make_unique<CipherBlowfish>(); }, "a Blowfish key of some length"},
      {"DES", [] { return std::make_unique<Cipher1DES>(); }, "8bytekey"},
  };
  return kCiphers;
}

// One block in ECB under `key`.
std::string EcbBlock(Cipher& c, std::string_view key, std::string_view block, bool encode = true) {
  // ECB uses no feedback, so the result depends on the key and the block alone. The mode stays set
  // on `c` afterwards, which is why the default-mode test keeps a separate instance for these
  // calls.
  c.SetMode(CipherMode::kECB);
  c.Init(key);
  std::string out = encode ? c.EncodeString(block) : c.DecodeString(block);
  c.Done();
  return out;
}

// Key, plaintext and ciphertext as hex digits. Results are compared as text with what HexForTest
// returns, so `plain` and `cipher` are in upper case; `why` is printed only when a check fails.
struct EcbCase {
  const char* key;
  const char* plain;
  const char* cipher;
  const char* why;
};

TEST(CipherTest, BlowfishPublishedEcbVectors) {
  const EcbCase cases[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78", "the author's published ECB vectors"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A", ""},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2", ""},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D", ""},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096", ""},
      {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7", ""},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D", ""},
      {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B", ""},
      {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0", ""},
      {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2", ""},
      {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC", ""},
      {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4", ""},
      // Keys of 1 to 24 bytes, prefixes of one key (the set-key vectors).
      {"F0", "FEDCBA9876543210", "F9AD597C49DB005E", "a key of one byte"},
      {"F0E1", "FEDCBA9876543210", "E91D21C1D961A6D6", ""},
      {"F0E1D2", "FEDCBA9876543210", "E9C2B70A1BC65CF3", "three bytes: taken cyclically"},
      {"F0E1D2C3", "FEDCBA9876543210", "BE1E639408640F05", ""},
      {"F0E1D2C3B4A59687", "FEDCBA9876543210", "E87A244E2CC85E82", ""},
      {"F0E1D2C3B4A5968778695A4B3C2D1E0F", "FEDCBA9876543210", "93142887EE3BE15C", ""},
      {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011", "FEDCBA9876543210", "A4299E27469FF67B", ""},
      {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210", "05044B62FA52D080", "24 bytes"},
  };
  // A short key is repeated over the 18 P words: F0E1D2 gives F0E1D2F0, E1D2F0E1, D2F0E1D2 and so
  // on. One instance runs through the whole table, so a schedule that kept anything of the former
  // key would break the next row.
  CipherBlowfish bf;
  for (const EcbCase& c : cases) {
    const std::string key = UnhexForTest(c.key);
    EXPECT_EQ(HexForTest(EcbBlock(bf, key, UnhexForTest(c.plain)), true), c.cipher) << "key " << c.key << " " << c.why;
    EXPECT_EQ(HexForTest(EcbBlock(bf, key, UnhexForTest(c.cipher), false), true), c.plain) << "decode, key " << c.key;
  }
}

// The lowest bit of a DES key byte is parity, so the key 0101010101010101 works as 56 zero bits,
// and 8001010101010101 sets just the first of them.
TEST(CipherTest, DesPublishedVectors) {
  const EcbCase cases[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405", "the classic worked example"},
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815", "FIPS 81 ECB example, \"Now is t\""},
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900", "NBS variable-plaintext test"},
      {"0101010101010101", "4000000000000000", "DD7F121CA5015619", ""},
      {"8001010101010101", "0000000000000000", "95A8D72813DAA94D", "NBS variable-key test"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B", "NBS S-box tests"},
      {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271", ""},
      {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7", ""},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58", ""},
  };
  Cipher1DES des;
  for (const EcbCase& c : cases) {
    const std::string key = UnhexForTest(c.key);
    EXPECT_EQ(HexForTest(EcbBlock(des, key, UnhexForTest(c.plain)), true), c.cipher) << "key " << c.key << " " << c.why;
    EXPECT_EQ(HexForTest(EcbBlock(des, key, UnhexForTest(c.cipher), false), true), c.plain) << "decode, key " << c.key;
  }
}

TEST(CipherTest, PublishedModeVectors) {
  // FIPS 81: CBC and 8-bit CFB of "Now is the time for all ".
  Cipher1DES des;
  const std::string key = UnhexForTest("0123456789abcdef");
  const std::string iv = UnhexForTest("1234567890abcdef");
  des.SetMode(CipherMode::kCBC);
  des.Init(key, iv);
  EXPECT_EQ(HexForTest(des.EncodeString("Now is the time for all "), true),
            "E5C7CDDE872BF27C43E934008C389C0F683788499A7C05F6");
  des.SetMode(CipherMode::kCFB8);
  // Init puts the IV back into the feedback register, so the CFB text doesn't continue the CBC
  // chain left by the 24 bytes above.
  des.Init(key, iv);
  EXPECT_EQ(HexForTest(des.EncodeString("Now is the"), true), "F31FDA07011462EE187F");
  // The feedback register now holds the last eight ciphertext bytes; decoding has to start from
  // the IV again.
  des.Done();
  EXPECT_EQ(des.DecodeString(UnhexForTest("F31FDA07011462EE187F")), "Now is the");

  // Blowfish CBC with a 16-byte key (the author's set of mode vectors).
  CipherBlowfish bf;
  bf.SetMode(CipherMode::kCBC);
  bf.Init(UnhexForTest("0123456789ABCDEFF0E1D2C3B4A59687"), UnhexForTest("FEDCBA9876543210"));
  // The `s` suffix keeps the four zero bytes, giving 28 + 4 = 32 bytes or four whole blocks. As a
  // plain C string the text would end at the first zero and leave a partial block.
  EXPECT_EQ(HexForTest(bf.EncodeString("7654321 Now is the time for \0\0\0\0"s), true),
            "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC");
}

// Runs each case on a fresh instance of both ciphers and compares two things: the code thrown and
// the ready flag left behind.
TEST(CipherTest, Errors) {
  struct Case {
    std::function<void(Cipher&)> call;
    int want_code;
    bool ready_after;  // a refused buffer leaves the key; a failed Init wipes it
    const char* why;
  };
  const Case cases[] = {
      {[](Cipher& c) { (void)c.EncodeString("abc"); }, kCipherErrorNotInitialized, false, "encode before Init"},
      {[](Cipher& c) { (void)c.DecodeString("abc"); }, kCipherErrorNotInitialized, false, "decode before Init"},
      {[](Cipher& c) {
         c.Init("key");
         c.Protect();
         (void)c.EncodeString("abc");
       },
       kCipherErrorNotInitialized, false, "encode after Protect"},
      {[](Cipher& c) {
         c.Init("key");
         c.SetMode(CipherMode::kECB);
         (void)c.EncodeString("123456789");
       },
       kCipherErrorPartialBlock, true, "ECB with a partial last block"},
      {[](Cipher& c) {
         c.Init("key");
         c.SetMode(CipherMode::kECB);
         (void)c.DecodeString("1234567");
       },
       kCipherErrorPartialBlock, true, "ECB decode with a partial block"},
      {[](Cipher& c) { c.Init("key", "short"); }, kCipherErrorInvalidArgument, false, "IV shorter than a block"},
      {[](Cipher& c) {
         c.Init("key");
         std::string out(3, '\0');
         c.EncodeBuffer(B("abcd"), W(out));
       },
       kCipherErrorInvalidArgument, true, "output shorter than the input"},
  };
  for (const NamedCipher& nc : Ciphers()) {
    for (const Case& c : cases) {
      std::unique_ptr<Cipher> cipher = nc.make();
      try {
        c.call(*cipher);
        // Reached only if the call returned. ADD_FAILURE records the miss without throwing, so the
        // ready flag is still checked and the remaining cases run.
        ADD_FAILURE() << nc.name << ": " << c.why << ": no exception";
      } catch (const ECipherException& e) {
        EXPECT_EQ(e.code(), c.want_code) << nc.name << ": " << c.why << ": got code " << e.code() << " (" << e.what()
                                         << "), want " << c.want_code;
      }
      EXPECT_EQ(cipher->GetFlag(Cipher::kFlagReady), c.ready_after) << nc.name << ": " << c.why;
    }
  }
  CipherBlowfish bf;
  try {
    (void)bf.EncodeString("x");
    ADD_FAILURE() << "no exception";
  } catch (const ECipherException& e) {
    EXPECT_STREQ(e.what(), "CipherBlowfish is not initialized call Init() or InitKey() before.");
  }
}

TEST(CipherTest, FailedCallsWriteNothing) {
  CipherBlowfish bf;
  bf.Init("key");
  bf.SetMode(CipherMode::kECB);
  // Input and output both have nine bytes, so the ECB length rule is the only reason to refuse.
  // '#' shows which bytes were left alone.
  std::string out(9, '#');
  EXPECT_THROW(bf.EncodeBuffer(B("123456789"), W(out)), ECipherException);
  EXPECT_EQ(out, std::string(9, '#')) << "ECB refuses the whole buffer, including its first block";
  bf.Protect();
  out.assign(8, '#');
  EXPECT_THROW(bf.EncodeBuffer(B("12345678"), W(out)), ECipherException);
  EXPECT_EQ(out, std::string(8, '#'));
}

TEST(CipherTest, BlowfishRefusesAnEmptyKey) {
  CipherBlowfish bf;
  bf.Init("key");
  ASSERT_TRUE(bf.GetFlag(Cipher::kFlagReady));
  try {
    // This replaces a key that worked, so the checks below also show that a failed Init doesn't
    // fall back to the former key.
    bf.Init(std::span<const std::byte>());
    ADD_FAILURE() << "no exception";
  } catch (const ECipherException& e) {
    EXPECT_EQ(e.code(), kCipherErrorInvalidKeySize) << e.what();
  }
  EXPECT_FALSE(bf.GetFlag(Cipher::kFlagReady)) << "the old key is gone and no new one installed";
  EXPECT_THROW((void)bf.EncodeString("abc"), ECipherException);

  Cipher1DES des;
  des.Init(std::span<const std::byte>());
  EXPECT_EQ(HexForTest(EcbBlock(des, "", UnhexForTest("0000000000000000")), true), "8CA64DE9C1B123A7")
      << "DES takes an empty key as eight zero bytes";
}

TEST(CipherTest, KeyLengths) {
  Cipher1DES des;
  const std::string block = "blockXYZ";
  // The `s` literal makes the zero an explicit eighth byte. Both arguments use one instance, which
  // works in either evaluation order because EcbBlock installs its key before enciphering.
  EXPECT_EQ(EcbBlock(des, "1234567", block), EcbBlock(des, "1234567\0"s, block))
      << "a DES key of 7 bytes is followed by one zero byte";
  EXPECT_EQ(EcbBlock(des, "123456789", block), EcbBlock(des, "12345678", block)) << "longer keys are cut";
  // The second key is the first with the lowest bit of each byte cleared: 01 becomes 00, 23
  // becomes 22, and so on.
  EXPECT_EQ(EcbBlock(des, UnhexForTest("0123456789ABCDEF"), block),
            EcbBlock(des, UnhexForTest("0022446688AACCEE"), block))
      << "parity bits are ignored";

  CipherBlowfish bf;
  const std::string key56(56, 'k');
  EXPECT_EQ(EcbBlock(bf, key56 + "extra", block), EcbBlock(bf, key56, block)) << "Blowfish keys are cut at 56";
  EXPECT_NE(EcbBlock(bf, key56.substr(0, 55) + "x", block), EcbBlock(bf, key56, block)) << "byte 56 counts";
}

TEST(CipherTest, ContextConstants) {
  struct Case {
    std::unique_ptr<Cipher> cipher;
    int block, key, schedule;
  };
  // For Blowfish 4168 is (4 * 256 + 18) words of 4 bytes; for DES 256 is 64 sub-key words of 4
  // bytes.
  Case cases[] = {{std::make_unique<CipherBlowfish>(), 8, 56, 4168}, {std::make_unique<Cipher1DES>(), 8, 8, 256}};
  for (Case& c : cases) {
    int block = 0, key = 0, schedule = 0;
    c.cipher->GetContext(block, key, schedule);
    EXPECT_EQ(block, c.block);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(schedule, c.schedule);
    EXPECT_EQ(c.cipher->BlockSize(), c.block);
    EXPECT_EQ(c.cipher->KeySize(), c.key);
    EXPECT_EQ(c.cipher->Mode(), CipherMode::kChained) << "mode 0 for a new instance";
    EXPECT_FALSE(c.cipher->GetFlag(Cipher::kFlagReady)) << "a new instance is not ready";
  }
}

// Recomputes the derived IV and the default mode's chaining from single ECB blocks, so the cipher
// is compared with its definition and not only with its own inverse.
TEST(CipherTest, DerivedIvAndShortTexts) {
  for (const NamedCipher& nc : Ciphers()) {
    std::unique_ptr<Cipher> ecb = nc.make();
    const std::string iv = EcbBlock(*ecb, nc.key, std::string(8, '\xFF'));  // E(FF..FF)
    const std::string e_iv = EcbBlock(*ecb, nc.key, iv);                    // E(IV)

    std::unique_ptr<Cipher> c = nc.make();
    c->Init(nc.key);  // mode 0, no IV: derived
    // A 3-byte text is XORed with the first three bytes of E(IV).
    const std::string three = c->EncodeString("abc");
    ASSERT_EQ(three.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(three[i], static_cast<char>("abc"[i] ^ e_iv[i])) << nc.name << " " << i;
    // A partial block changes the register too (F := F xor T), so Done is needed even after three
    // bytes.
    c->Done();
    EXPECT_EQ(c->DecodeString(three), "abc") << nc.name;
    c->Done();

    // 13 bytes: one block C1 = E(P1 xor IV), F = IV xor C1, then the 5-byte
    // tail XORed with E(F).
    const std::string p = "thirteen byte";
    const std::string got = c->EncodeString(p);
    std::string x = p.substr(0, 8);
    for (size_t i = 0; i < 8; ++i) x[i] ^= iv[i];
    const std::string c1 = EcbBlock(*ecb, nc.key, x);
    std::string f = iv;
    // Here the default mode differs from CBC, which would carry on with c1 alone.
    for (size_t i = 0; i < 8; ++i) f[i] ^= c1[i];
    const std::string t = EcbBlock(*ecb, nc.key, f);
    std::string want = c1;
    // Bytes 8 to 12 of the text use t[0] to t[4]; the rest of t is dropped and the output stays at
    // 13 bytes.
    for (size_t i = 0; i < 5; ++i) want.push_back(static_cast<char>(p[8 + i] ^ t[i]));
    EXPECT_EQ(HexForTest(got, true), HexForTest(want, true)) << nc.name;
    c->Done();
    EXPECT_EQ(c->DecodeString(got), p) << nc.name;
  }
}

TEST(CipherTest, InitKey) {
  for (const NamedCipher& nc : Ciphers()) {
    std::unique_ptr<Cipher> a = nc.make();
    std::unique_ptr<Cipher> b = nc.make();
    a->InitKey("the key text");
    EXPECT_TRUE(a->GetFlag(Cipher::kFlagKeyFromText)) << nc.name;
    EXPECT_TRUE(a->GetFlag(Cipher::kFlagReady)) << nc.name;
    // The key is the SHA-1 of the text, cut to the key size.
    const std::string sha = SHA1Str("the key text", false);
    b->Init(sha.substr(0, std::min<size_t>(20, static_cast<size_t>(b->KeySize()))));
    EXPECT_FALSE(b->GetFlag(Cipher::kFlagKeyFromText)) << nc.name;
    // 20 characters make two whole blocks and a 4-byte tail, so key, IV and chaining all have to
    // agree.
    const std::string plain = "some stored password";
    const std::string enc = a->EncodeString(plain);
    EXPECT_EQ(b->EncodeString(plain), enc) << nc.name;
    // The same text again gives the same key and IV.
    a->InitKey("the key text");
    // The chain had moved on after the first EncodeString and no Done was called, so equal output
    // shows that InitKey resets the feedback register.
    EXPECT_EQ(a->EncodeString(plain), enc) << nc.name;
    // The digest does not stay readable in the hash object.
    const std::span<const std::byte> d = a->GetHash().Digest();
    EXPECT_NE(std::string(reinterpret_cast<const char*>(d.data()), d.size()), sha) << nc.name;
  }
  // Another hash class: a 16-byte MD5 key for Blowfish.
  CipherBlowfish a, b;
  a.SetHashClass(NewHash<HashMD5>);
  a.InitKey("text");
  b.Init(MD5Raw("text"));
  EXPECT_EQ(a.EncodeString("12345678"), b.EncodeString("12345678"));
  EXPECT_EQ(a.GetHash().DigestSize(), 16);
}

TEST(CipherTest, DoneRestartsTheChain) {
  for (const NamedCipher& nc : Ciphers()) {
    std::unique_ptr<Cipher> c = nc.make();
    c->InitKey("k");
    const std::string first = c->EncodeString("password");
    // The register is now IV xor C1 instead of the IV, so the same plaintext enters the block
    // function with other bits.
    const std::string second = c->EncodeString("password");
    EXPECT_NE(first, second) << nc.name << ": without Done the feedback register carries over";
    c->Done();
    EXPECT_EQ(c->EncodeString("password"), first) << nc.name << ": after Done each text is enciphered as if alone";
    c->Done();
    EXPECT_EQ(c->DecodeString(first), "password") << nc.name;
  }
}

// Every mode: round trip for lengths 0..40, the same result in place, and
// in pieces (whole blocks for the block modes, any size for the byte modes).
TEST(CipherTest, ModesRoundTripInPlaceAndInPieces) {
  std::mt19937 rng(1111);
  const CipherMode modes[] = {CipherMode::kChained, CipherMode::kCBC, CipherMode::kCFB8, CipherMode::kOFB8,
                              CipherMode::kECB};
  for (const NamedCipher& nc : Ciphers()) {
    for (CipherMode mode : modes) {
      const bool byte_mode = mode == CipherMode::kCFB8 || mode == CipherMode::kOFB8;
      std::unique_ptr<Cipher> c = nc.make();
      c->SetMode(mode);
      c->Init(nc.key, RandomBytesForTest(rng, 8));
      for (size_t n = 0; n <= 40; ++n) {
        if (mode == CipherMode::kECB && n % 8 != 0) continue;
        const std::string label =
            std::string(nc.name) + " mode " + std::to_string(static_cast<int>(mode)) + " length " + std::to_string(n);
        const std::string plain = RandomBytesForTest(rng, n);
        const std::string enc = c->EncodeString(plain);
        c->Done();
        ASSERT_EQ(enc.size(), n) << label;
        // Short outputs can equal the plaintext by chance, about 1 in 256 for a single byte, and
        // an empty one does so for certain.
        if (n >= 8) {
          EXPECT_NE(enc, plain) << label;
        }
        EXPECT_EQ(c->DecodeString(enc), plain) << label;
        c->Done();

        std::string buf = plain;
        c->EncodeBuffer(B(buf), W(buf));
        c->Done();
        EXPECT_EQ(buf, enc) << label << " in place";
        // In place, decoding has to keep the ciphertext block before overwriting it, since the
        // chained, CBC and CFB modes make the next feedback value from it.
        c->DecodeBuffer(B(buf), W(buf));
        c->Done();
        EXPECT_EQ(buf, plain) << label << " decoded in place";

        std::string pieces;
        // Three doesn't divide eight, so the byte modes are cut at positions inside a block. In
        // the block modes such a cut would turn a whole block into a partial one, hence steps of
        // 8.
        const size_t step = byte_mode ? 3 : 8;
        // substr shortens the last piece: n = 10 gives 3, 3, 3, 1 or 8, 2. There is no Done
        // between pieces, as the carried register is what joins them.
        for (size_t i = 0; i < n; i += step) pieces += c->EncodeString(std::string_view(plain).substr(i, step));
        c->Done();
        EXPECT_EQ(pieces, enc) << label << " in pieces of " << step;
      }
      // The OFB keystream depends on key and IV only, so enciphering twice from the same IV
      // cancels the xor.
      if (mode == CipherMode::kOFB8) {
        const std::string p = "output feedback is symmetric";
        const std::string e = c->EncodeString(p);
        c->Done();
        EXPECT_EQ(c->EncodeString(e), p) << nc.name;
        c->Done();
      }
    }
  }
}

TEST(CipherTest, ProtectWipesAndMakesNotReady) {
  CipherBlowfish bf;
  bf.InitKey("k");
  ASSERT_TRUE(bf.GetFlag(Cipher::kFlagKeyFromText));
  bf.SetFlag(5, true);
  bf.Protect();
  EXPECT_FALSE(bf.GetFlag(Cipher::kFlagKeyFromText));
  EXPECT_FALSE(bf.GetFlag(Cipher::kFlagReady));
  EXPECT_TRUE(bf.GetFlag(5)) << "Protect clears only flags 0 and 9";
  EXPECT_FALSE(bf.GetFlag(32)) << "outside the flag set";
  // An ignored index must not change any flag: neither -1 nor 32 names a bit of the 32-bit word.
  bf.SetFlag(-1, true);
  EXPECT_FALSE(bf.GetFlag(-1));
}

}  // namespace
}  // namespace base
