/*
 * Checks the digest classes through their common interface, first against fixed expected values
 * and then by properties that hold whatever the digest is. Two helpers turn a class and a message
 * into hex text, one feeding the message whole and the other in pieces, and most tests compare
 * their results. A table of the five classes lets the property tests run the same steps on each.
 * The remaining tests cover the one-call function, the agreement of the two SHA-1 block functions,
 * and use from several threads. Random messages come from fixed seeds, so a failure can be
 * repeated.
 */
#include "base/crypto/hash.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/md5.h"
#include "base/test_support.h"

namespace base {
namespace {

// Hashes `data` in a single Calc on a fresh instance. The result is hex text, two characters per
// digest byte, and owns its storage, so it outlives the instance that Digest() points into.
std::string DigestOf(HashClass cls, std::string_view data) {
  std::unique_ptr<Hash> h = cls();
  h->Init();
  h->Calc(data);
  h->Done();
  return HexForTest(h->Digest());
}

// Feeds `data` in pieces of `piece` bytes (the last one shorter).
std::string DigestInPieces(HashClass cls, std::string_view data, size_t piece) {
  std::unique_ptr<Hash> h = cls();
  h->Init();
  // substr cuts the last piece to what is left. `piece` must not be 0, or the loop would never
  // advance; empty data makes no Calc call at all.
  for (size_t i = 0; i < data.size(); i += piece) h->Calc(data.substr(i, piece));
  h->Done();
  return HexForTest(h->Digest());
}

// One row per digest class for the property tests; `size` is the expected digest length in bytes,
// and `name` labels failures.
struct NamedClass {
  const char* name;
  HashClass cls;
  int size;
};

const NamedClass kClasses[] = {
    {"MD4", NewHash<HashMD4>, 16},   {"MD5", NewHash<HashMD5>, 16},    {"RIPEMD-160", NewHash<HashRipeMD160>, 20},
    {"SHA-0", NewHash<HashSHA>, 20}, {"SHA-1", NewHash<HashSHA1>, 20},
};

// One known answer: `want` is lowercase hex, and `why` gives the source of a group, so it is empty
// on rows that continue the group above.
struct Vector {
  HashClass cls;
  std::string in;
  const char* want;
  const char* why;
};

// 62 bytes: with the 0x80 byte and the 8-byte length this makes 71, so the padding spills into a
// second block.
const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// 80 bytes: one full block, then 16 bytes that share the last block with the padding.
const std::string kDigits80 = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
// 56 bytes, or 448 bits: the shortest length whose padding needs another block, as 56 + 1 + 8 = 65
// is one more than 64.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(HashTest, PublishedVectors) {
  const Vector cases[] = {
      {NewHash<HashMD4>, "", "31d6cfe0d16ae931b73c59d7e0c089c0", "RFC 1320 A.5 test suite"},
      {NewHash<HashMD4>, "a", "bde52cb31de33e46245e05fbdbd6fb24", ""},
      {NewHash<HashMD4>, "abc", "a448017aaf21d8525fc10ae87aa6729d", ""},
      {NewHash<HashMD4>, "message digest", "d9130a8164549fe818874806e1c7014b", ""},
      {NewHash<HashMD4>, "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9", ""},
      {NewHash<HashMD4>, kAlnum, "043f8582f241db351ce627e153e7f0e4", ""},
      {NewHash<HashMD4>, kDigits80, "e33b4ddc9c38f2199c3e7b164fcc0536", ""},
      {NewHash<HashMD5>, "", "d41d8cd98f00b204e9800998ecf8427e", "RFC 1321 A.5 test suite"},
      {NewHash<HashMD5>, "a", "0cc175b9c0f1b6a831c399e269772661", ""},
      {NewHash<HashMD5>, "abc", "900150983cd24fb0d6963f7d28e17f72", ""},
      {NewHash<HashMD5>, "message digest", "f96b697d7cb7938d525a2f31aaf161d0", ""},
      {NewHash<HashMD5>, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", ""},
      {NewHash<HashMD5>, kAlnum, "d174ab98d277d9f5a5611c2c9f419d9f", ""},
      {NewHash<HashMD5>, kDigits80, "57edf4a22be3c955ac49da2e2107b67a", ""},
      {NewHash<HashRipeMD160>, "", "9c1185a5c5e9fc54612808977ee8f548b2258d31", "the authors' RIPEMD-160 vectors"},
      {NewHash<HashRipeMD160>, "a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe", ""},
      {NewHash<HashRipeMD160>, "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc", ""},
      {NewHash<HashRipeMD160>, "message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36", ""},
      {NewHash<HashRipeMD160>, "abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc", ""},
      {NewHash<HashRipeMD160>, k448, "12a053384a9c0c88e405a06c27dcf49ada62eb2b", ""},
      {NewHash<HashRipeMD160>, kAlnum, "b0e20b6e3116640286ed3a87a5713079b21f5189", ""},
      {NewHash<HashRipeMD160>, kDigits80, "9b752e45573d4b39f4dbd3323cab82bf63326bfb", ""},
      {NewHash<HashRipeMD160>, std::string(1000000, 'a'), "52783243c1697bdbe16d37f97f68f08325dc1528",
       "one million times a"},
      {NewHash<HashSHA1>, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "empty input"},
      {NewHash<HashSHA1>, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "FIPS 180-1 appendix A"},
      {NewHash<HashSHA1>, k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "FIPS 180-1 appendix B"},
      {NewHash<HashSHA1>, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "FIPS 180-1 appendix C"},
      {NewHash<HashSHA>, "abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880", "FIPS 180 appendix A (SHA-0)"},
      {NewHash<HashSHA>, k448, "d2516ee1acfa5baf33dfc1c471e438449ef134c8", "FIPS 180 appendix B (SHA-0)"},
  };
  for (const Vector& c : cases) {
    const std::string got = DigestOf(c.cls, c.in);
    // Only the first 20 input bytes are printed, which keeps the million-byte cases readable.
    EXPECT_EQ(got, c.want) << "input of " << c.in.size() << " bytes \"" << c.in.substr(0, 20) << "\" " << c.why
                           << ": got " << got << ", want " << c.want;
  }
}

// Compares pieced input with the whole message, to exercise the partial block that is carried from
// one Calc to the next.
TEST(HashTest, SplitDoesNotChangeTheDigest) {
  std::mt19937 rng(1109);
  const std::string msg = RandomBytesForTest(rng, 1000);
  for (const NamedClass& c : kClasses) {
    const std::string whole = DigestOf(c.cls, msg);
    // The sizes sit on and beside one and two blocks and the 56-byte padding limit. 7 does not
    // divide 64, so pieces straddle block ends, and 999 leaves a final piece of one byte.
    for (size_t piece : {1, 7, 55, 56, 63, 64, 65, 127, 128, 129, 999}) {
      EXPECT_EQ(DigestInPieces(c.cls, msg, piece), whole) << c.name << " in pieces of " << piece;
    }
    // One split at every position of a message that crosses two blocks.
    const std::string shorter = msg.substr(0, 150);
    const std::string want = DigestOf(c.cls, shorter);
    // Both ends are included: a cut at 0 or at 150 makes one of the two calls empty. No Init is
    // needed first, because a new instance is ready for input.
    for (size_t cut = 0; cut <= shorter.size(); ++cut) {
      std::unique_ptr<Hash> h = c.cls();
      h->Calc(std::string_view(shorter).substr(0, cut));
      h->Calc(std::string_view(shorter).substr(cut));
      h->Done();
      ASSERT_EQ(HexForTest(h->Digest()), want) << c.name << " split at " << cut;
    }
  }
}

TEST(HashTest, PaddingBoundaries) {
  // Around 56 mod 64 the length field moves to an extra block. The two
  // ways of feeding must agree, and every length must give a new digest.
  for (const NamedClass& c : kClasses) {
    std::string prev;
    // 55 bytes still fit one block (55 + 1 + 8 = 64), while 56 need two. The same step comes one
    // block later: 119 fill two blocks exactly, and 120 need three.
    for (size_t n : {54, 55, 56, 57, 63, 64, 65, 119, 120, 121, 127, 128}) {
      const std::string msg(n, 'x');
      const std::string d = DigestOf(c.cls, msg);
      EXPECT_EQ(DigestInPieces(c.cls, msg, 1), d) << c.name << " length " << n;
      // The messages differ only in length, so a digest that ignored the length could repeat here.
      // Each is compared with the length just before it in the list; `prev` starts empty, which no
      // digest equals.
      EXPECT_NE(d, prev) << c.name << " length " << n << " gives the digest of the shorter message";
      prev = d;
    }
  }
}

TEST(HashTest, EmptyCalcChangesNothing) {
  for (const NamedClass& c : kClasses) {
    std::unique_ptr<Hash> h = c.cls();
    h->Calc(std::string_view("ab"));
    // The empty calls arrive while "ab" waits in the block buffer, so they must neither flush nor
    // reset it. Both empty views carry a null pointer, which Calc has to accept with length 0.
    h->Calc(std::string_view());
    h->Calc(std::span<const std::byte>());
    h->Calc(std::string_view("c"));
    h->Done();
    EXPECT_EQ(HexForTest(h->Digest()), DigestOf(c.cls, "abc")) << c.name;
  }
}

TEST(HashTest, InitStartsOverAndDigestSizes) {
  for (const NamedClass& c : kClasses) {
    std::unique_ptr<Hash> h = c.cls();
    EXPECT_EQ(h->DigestSize(), c.size) << c.name;
    EXPECT_EQ(h->Digest().size(), static_cast<size_t>(c.size)) << c.name;
    // Each zero byte prints as two characters, so a 20-byte digest gives 40 zeros.
    EXPECT_EQ(HexForTest(h->Digest()), std::string(2 * c.size, '0')) << c.name << ": digest before the first Done";
    h->Calc(std::string_view("something else"));
    // This Init comes with input pending and no Done, so the unfinished message has to vanish from
    // both the buffer and the byte count.
    h->Init();
    h->Calc(std::string_view("abc"));
    h->Done();
    const std::string first = HexForTest(h->Digest());
    EXPECT_EQ(first, DigestOf(c.cls, "abc")) << c.name << ": Init discards earlier input";
    EXPECT_EQ(h->DigestString().size(), static_cast<size_t>(c.size)) << c.name;
    // Here Init follows a completed Done, and the old digest must be gone before new input
    // arrives.
    h->Init();
    EXPECT_EQ(HexForTest(h->Digest()), std::string(2 * c.size, '0')) << c.name << ": Init clears the digest";
    h->Calc(std::string_view("abc"));
    h->Done();
    EXPECT_EQ(HexForTest(h->Digest()), first) << c.name << ": an instance is reusable";
  }
}

// The two classes share their code and differ by the rotate flag; if HashSHA1 failed to set it,
// both digests would be equal.
TEST(HashTest, ShaZeroAndShaOneDiffer) {
  HashSHA sha0;
  HashSHA1 sha1;
  sha0.Calc(std::string_view("abc"));
  sha1.Calc(std::string_view("abc"));
  sha0.Done();
  sha1.Done();
  EXPECT_NE(HexForTest(sha0.Digest()), HexForTest(sha1.Digest()));
  EXPECT_EQ(DigestOf(NewHash<HashSHA>, ""), "f96cea198ad1dd5617ac084a3d92c6107708c0ef") << "SHA-0 of empty input";
}

TEST(HashTest, BinaryInput) {
  // NUL and bytes above 127 are data like any other byte.
  const std::string with_nul("a\0b", 3);
  // These would be equal if hashing stopped at the NUL.
  EXPECT_NE(DigestOf(NewHash<HashMD4>, with_nul), DigestOf(NewHash<HashMD4>, "a"));
  // These would be equal if the NUL were skipped.
  EXPECT_NE(DigestOf(NewHash<HashSHA1>, with_nul), DigestOf(NewHash<HashSHA1>, "ab"));
  std::array<std::byte, 3> raw = {std::byte{'a'}, std::byte{0}, std::byte{'b'}};
  HashSHA1 h;
  h.Calc(std::span<const std::byte>(raw));
  h.Done();
  EXPECT_EQ(HexForTest(h.Digest()), DigestOf(NewHash<HashSHA1>, with_nul)) << "span and string_view inputs agree";
}

TEST(HashTest, HashBuffer) {
  // `want_written` is separate from `want_ok` so that a refused call can also be checked for
  // leaving the buffer alone.
  struct Case {
    size_t out_size;
    HashClass cls;
    bool want_ok;
    bool want_written;
    const char* why;
  };
  const Case cases[] = {
      {16, NewHash<HashMD4>, true, true, "exact size"},
      {24, NewHash<HashMD4>, true, true, "larger buffer: only the digest bytes are written"},
      {15, NewHash<HashMD4>, false, false, "too small: refused, untouched"},
      {20, NewHash<HashSHA1>, true, true, ""},
      {19, NewHash<HashSHA1>, false, false, "too small for SHA-1"},
      {20, nullptr, false, false, "no hash class"},
  };
  for (const Case& c : cases) {
    // The 0xEE filler makes stray writes visible, both in refused calls and past the end of the
    // digest.
    std::vector<std::byte> out(c.out_size, std::byte{0xEE});
    const bool ok = HashBuffer(c.cls, out, "abc");
    EXPECT_EQ(ok, c.want_ok) << c.why;
    if (c.want_written) {
      // Reached only for rows that expect output, so the null class is never called through
      // DigestOf.
      const std::string want = DigestOf(c.cls, "abc");
      // Two hex characters stand for one byte: 32 characters for MD4 mean 16 bytes. In the 24-byte
      // case the loop below then checks bytes 16 to 23 for the filler.
      EXPECT_EQ(HexForTest(std::span<const std::byte>(out).first(want.size() / 2)), want) << c.why;
      for (size_t i = want.size() / 2; i < out.size(); ++i) EXPECT_EQ(out[i], std::byte{0xEE}) << c.why << " at " << i;
    } else {
      for (std::byte b : out) ASSERT_EQ(b, std::byte{0xEE}) << c.why << ": buffer changed";
    }
  }
  // An empty output span is not treated as too small; the call still succeeds. The literal selects
  // the string_view overload, so three bytes are hashed, without the terminator.
  EXPECT_TRUE(HashBuffer(NewHash<HashMD4>, {}, "abc")) << "no output buffer: computed and dropped";
  std::array<std::byte, 16> md4{};
  ASSERT_TRUE(HashBuffer(NewHash<HashMD4>, md4, std::span<const std::byte>()));
  EXPECT_EQ(HexForTest(md4), "31d6cfe0d16ae931b73c59d7e0c089c0") << "MD4 of no bytes";
}

TEST(HashTest, ShaHardwareAgreesWithPortableCode) {
  // The hardware function may not be called without the instructions, so the test is skipped
  // rather than failed.
  if (!hash_internal::Sha1HardwareAvailable()) GTEST_SKIP() << "no SHA instructions on this processor";
  std::mt19937 rng(180);
  for (size_t blocks : {1, 2, 3, 17, 64}) {
    const std::string data = RandomBytesForTest(rng, blocks * 64);
    const auto* p = reinterpret_cast<const std::byte*>(data.data());
    // Each function overwrites its state, so both need their own copy of the same starting words.
    uint32_t a[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    uint32_t b[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    // `true` selects the SHA-1 schedule, the only one the hardware function computes.
    hash_internal::ShaBlocksPortable(a, p, blocks, true);
    hash_internal::Sha1BlocksHardware(b, p, blocks);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a[i], b[i]) << blocks << " blocks, word " << i;
  }
  // Unaligned input.
  const std::string data = RandomBytesForTest(rng, 64 * 5 + 1);
  // The extra byte allocated above leaves exactly five blocks after the shift by one.
  const auto* p = reinterpret_cast<const std::byte*>(data.data()) + 1;
  // Starting words other than the standard ones show that the incoming state is really used.
  uint32_t a[5] = {1, 2, 3, 4, 5};
  uint32_t b[5] = {1, 2, 3, 4, 5};
  hash_internal::ShaBlocksPortable(a, p, 5, true);
  hash_internal::Sha1BlocksHardware(b, p, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a[i], b[i]) << "unaligned, word " << i;
}

TEST(HashTest, InstancesOnManyThreadsAgree) {
  // No shared state: the same digests from several threads at once.
  std::mt19937 rng(7);
  const std::string msg = RandomBytesForTest(rng, 100000);
  const std::string want = DigestOf(NewHash<HashSHA1>, msg);
  // Sized before the threads start, so the vector never reallocates and each thread writes only
  // its own element.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    // `t` is captured by value because the loop changes it while threads run. Piece sizes 100 to
    // 107 give each thread a different split of the shared, read-only message.
    threads.emplace_back([&, t] { got[t] = DigestInPieces(NewHash<HashSHA1>, msg, 100 + t); });
  }
  // All threads must be joined before the results are read, and before their std::thread objects
  // are destroyed.
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got[t], want) << "thread " << t;
}

}  // namespace
}  // namespace base
