#include "api/known_records.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace api {
namespace {

constexpr size_t kSize = 64;
using Rec = std::array<std::byte, kSize>;

Rec Filled(std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
  Rec r{};
  for (const auto& [at, v] : bytes) r[at] = std::byte{v};
  return r;
}

std::vector<std::byte> Bytes(const Rec& r) { return {r.begin(), r.end()}; }

TEST(PackRecordTest, RoundTripsEveryShapeAndRefusesDamage) {
  std::mt19937 rng(7);
  std::vector<Rec> cases = {Rec{}, Filled({{0, 1}}), Filled({{63, 1}}), Filled({{0, 1}, {2, 1}, {5, 1}, {63, 9}})};
  Rec full;
  full.fill(std::byte{0xFF});
  cases.push_back(full);
  for (int n = 0; n < 200; ++n) {
    Rec r{};
    for (std::byte& b : r) b = (rng() % 3 == 0) ? std::byte{static_cast<uint8_t>(rng())} : std::byte{0};
    cases.push_back(r);
  }
  for (const Rec& r : cases) {
    const std::string packed = PackRecord(r);
    Rec back;
    back.fill(std::byte{0xAA});
    ASSERT_TRUE(UnpackRecord(packed, back));
    EXPECT_EQ(back, r);
    // Every cut of the packed bytes is refused, never read past.
    for (size_t cut = 0; cut < packed.size(); ++cut) {
      EXPECT_FALSE(UnpackRecord(std::string_view(packed).substr(0, cut), back)) << "cut at " << cut;
    }
    EXPECT_FALSE(UnpackRecord(packed + "x", back)) << "a byte too many";
  }
  EXPECT_LT(PackRecord(Filled({{3, 1}, {40, 2}})).size(), 12u) << "zero runs are counts";
}

TEST(MarkTest, OnlyThisProcesssMarkIsRead) {
  std::array<std::byte, kMarkSize> at{};
  EXPECT_FALSE(HoldsMark(at.data()));
  EXPECT_FALSE(ReadMark(at.data()));
  WriteMark(at.data(), Mark{5, 9});
  ASSERT_TRUE(HoldsMark(at.data()));
  const std::optional<Mark> m = ReadMark(at.data());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->holder, 5u);
  EXPECT_EQ(m->copy, 9u);
  // Another process's key: a mark, but not this process's.
  auto other = at;
  other[6] ^= std::byte{1};
  EXPECT_TRUE(HoldsMark(other.data()));
  EXPECT_FALSE(ReadMark(other.data()));
  // A forked child has a key of its own.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(ReadMark(at.data()) ? 1 : 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child read its parent's mark as its own";
}

TEST(KnownRecordsTest, SerialKeysRoundTrip) {
  for (const uint64_t v : {uint64_t{1}, uint64_t{0x8000000000000001ull}, ~uint64_t{0}}) {
    EXPECT_EQ(SerialOfKey(SerialKey(v)), v);
  }
  EXPECT_EQ(SerialOfKey("short"), 0u);
}

TEST(KnownRecordsTest, EachHolderHasItsOwnExactBase) {
  KnownRecords k(kSize);
  const Rec v1 = Filled({{0, 1}});
  const Mark a = k.Loaded("s", "carol", v1);
  const Mark b = k.Loaded("s", "carol", v1);
  EXPECT_EQ(a.copy, b.copy) << "one copy of the same bytes";
  EXPECT_NE(a.holder, b.holder);
  KnownRecords::Base base;
  ASSERT_EQ(k.BaseOf(a, "s", &base), KnownRecords::BaseState::kKnown);
  EXPECT_EQ(base.identity, "carol");
  EXPECT_EQ(base.record, Bytes(v1));
  EXPECT_EQ(k.BaseOf(a, "t", &base), KnownRecords::BaseState::kOtherScope);

  // A saves v2: A's base is v2, B's is still v1.
  const Rec v2 = Filled({{0, 2}});
  k.Saved(a, v2);
  ASSERT_EQ(k.BaseOf(a, "s", &base), KnownRecords::BaseState::kKnown);
  EXPECT_EQ(base.record, Bytes(v2));
  ASSERT_EQ(k.BaseOf(b, "s", &base), KnownRecords::BaseState::kKnown);
  EXPECT_EQ(base.record, Bytes(v1));
  // A saves v1 again: its base follows.
  k.Saved(a, v1);
  ASSERT_EQ(k.BaseOf(a, "s", &base), KnownRecords::BaseState::kKnown);
  EXPECT_EQ(base.record, Bytes(v1));
  // Gone: nothing is merged any more, and nothing of it stays.
  k.Gone("s", "carol");
  EXPECT_EQ(k.BaseOf(a, "s", &base), KnownRecords::BaseState::kForgotten);
  EXPECT_EQ(k.BaseOf(b, "s", &base), KnownRecords::BaseState::kForgotten);
  EXPECT_EQ(k.counts().records, 0u) << "a deleted record leaves nothing behind";
  EXPECT_EQ(k.counts().copies, 0u);
  EXPECT_EQ(k.counts().holders, 0u);
  // A new record under the same identity starts afresh.
  const Mark c = k.Loaded("s", "carol", v2);
  ASSERT_EQ(k.BaseOf(c, "s", &base), KnownRecords::BaseState::kKnown);
  EXPECT_EQ(k.BaseOf(a, "s", &base), KnownRecords::BaseState::kForgotten);
}

// Records copied and deleted one after another leave nothing: memory
// follows the records there are, not the records ever seen.
TEST(KnownRecordsTest, DeletedRecordsLeaveNothing) {
  KnownRecords k(kSize);
  for (int n = 0; n < 20000; ++n) {
    const std::string id = SerialKey(static_cast<uint64_t>(n) + 1);
    const Mark m = k.Loaded("s", id, Filled({{0, static_cast<uint8_t>(n)}, {1, 7}}));
    k.Saved(m, Filled({{0, static_cast<uint8_t>(n)}, {1, 8}}));
    if (n >= 6) k.Gone("s", SerialKey(static_cast<uint64_t>(n) - 5));
  }
  EXPECT_LE(k.counts().records, 6u);
  EXPECT_LE(k.counts().copies, 12u);
  EXPECT_LE(k.counts().holders, 6u);
}

// Copies beyond the bound of one record go, the one used longest ago
// first; its holder is told so, never given another copy.
TEST(KnownRecordsTest, AForgottenCopyIsNeverReplacedByAnother) {
  KnownRecords k(kSize);
  const Mark first = k.Loaded("s", "carol", Filled({{0, 1}}));
  Mark last{};
  for (size_t n = 0; n < KnownRecords::kCopiesPerRecord; ++n) {
    last = k.Loaded("s", "carol", Filled({{1, static_cast<uint8_t>(n)}, {2, static_cast<uint8_t>(n >> 8)}, {3, 1}}));
  }
  KnownRecords::Base base;
  EXPECT_EQ(k.BaseOf(first, "s", &base), KnownRecords::BaseState::kForgotten);
  EXPECT_EQ(k.BaseOf(last, "s", &base), KnownRecords::BaseState::kKnown);
  EXPECT_LE(k.counts().copies, KnownRecords::kCopiesPerRecord);

  // Holders with a saved base beyond their bound: the oldest is forgotten
  // (it might have saved), a younger one that never saved is not.
  KnownRecords h(kSize);
  const Rec v = Filled({{0, 1}});
  const Mark idle_old = h.Loaded("s", "x", v);
  std::vector<Mark> savers;
  for (size_t n = 0; n <= KnownRecords::kSavedHoldersPerRecord; ++n) {
    savers.push_back(h.Loaded("s", "x", v));
    h.Saved(savers.back(), Filled({{0, 2}}));
  }
  const Mark idle_new = h.Loaded("s", "x", v);
  EXPECT_EQ(h.BaseOf(savers.front(), "s", &base), KnownRecords::BaseState::kForgotten);
  EXPECT_EQ(h.BaseOf(idle_old, "s", &base), KnownRecords::BaseState::kForgotten);
  ASSERT_EQ(h.BaseOf(savers.back(), "s", &base), KnownRecords::BaseState::kKnown);
  EXPECT_EQ(base.record, Bytes(Filled({{0, 2}})));
  ASSERT_EQ(h.BaseOf(idle_new, "s", &base), KnownRecords::BaseState::kKnown);
  EXPECT_EQ(base.record, Bytes(v));
  EXPECT_EQ(h.counts().holders, KnownRecords::kSavedHoldersPerRecord);
}

// Loading the same records again and again keeps one copy each: memory
// follows the records, not the calls.
TEST(KnownRecordsTest, LoadingAgainKeepsMemoryFlat) {
  KnownRecords k(kSize);
  constexpr int kRecords = 5000;
  KnownRecords::Counts after_first;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < kRecords; ++i) {
      const std::string id = "u" + std::to_string(i);
      (void)k.Loaded("s", id, Filled({{0, static_cast<uint8_t>(i)}, {1, static_cast<uint8_t>(i >> 8)}}));
    }
    if (round == 0) after_first = k.counts();
  }
  const KnownRecords::Counts now = k.counts();
  EXPECT_EQ(now.copies, static_cast<size_t>(kRecords));
  EXPECT_EQ(now.copies, after_first.copies);
  EXPECT_EQ(now.records, after_first.records);
  EXPECT_EQ(now.holders, 0u);
}

// Copies stay within kCopiesPerRecord a record and, in all, within
// max(kCopyFloor, four a record known).
TEST(KnownRecordsTest, CopiesFollowTheRecords) {
  KnownRecords k(kSize);
  for (int n = 0; n < 20000; ++n) {
    (void)k.Loaded("s", "r" + std::to_string(n % 10),
                   Filled({{0, static_cast<uint8_t>(n)}, {1, static_cast<uint8_t>(n >> 8)}}));
  }
  EXPECT_LE(k.counts().copies, 10 * KnownRecords::kCopiesPerRecord);
  KnownRecords many(kSize);
  for (int n = 0; n < 12000; ++n) {
    (void)many.Loaded("s", "r" + std::to_string(n % 200), Filled({{0, static_cast<uint8_t>(n / 200)}, {1, 1}}));
  }
  EXPECT_EQ(many.counts().records, 200u);
  EXPECT_EQ(many.counts().copies, KnownRecords::kCopyFloor);
}

}  // namespace
}  // namespace api
