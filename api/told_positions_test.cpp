#include "api/told_positions.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace api {
namespace {

Positions List(std::vector<uint64_t> v) { return std::make_shared<const std::vector<uint64_t>>(std::move(v)); }

std::vector<uint64_t> Of(const Positions& p) { return p ? *p : std::vector<uint64_t>{99}; }

// How an index reaches a record: nothing told is the place; inside the
// told list the serial there; past it, the place as far past the end now.
TEST(ToldPositionsTest, AnIndexResolvesAgainstTheListItWasTold) {
  struct Case {
    const char* reason;
    Positions list;
    int32_t index;
    ToldIndex::Kind kind;
    uint64_t serial;
    int32_t past;
  };
  const Case cases[] = {
      {"nothing told: the place", nullptr, 3, ToldIndex::Kind::kPlace, 0, 0},
      {"a negative index names nothing", List({7}), -1, ToldIndex::Kind::kNone, 0, 0},
      {"nor without a list", nullptr, -1, ToldIndex::Kind::kNone, 0, 0},
      {"inside: the serial", List({7, 8, 9}), 1, ToldIndex::Kind::kSerial, 8, 0},
      {"at the end: past by 0", List({7, 8}), 2, ToldIndex::Kind::kPast, 0, 0},
      {"further past", List({7, 8}), 5, ToldIndex::Kind::kPast, 0, 3},
  };
  for (const Case& c : cases) {
    const ToldIndex r = ResolveTold(c.list, c.index);
    EXPECT_EQ(r.kind, c.kind) << c.reason;
    EXPECT_EQ(r.serial, c.serial) << c.reason;
    EXPECT_EQ(r.past, c.past) << c.reason;
  }
}

// A thread's own deletes and adds move the list it uses as the store
// moved; a list handed out never changes; another thread's telling
// re-binds nothing of this thread's, and a thread never told uses the
// process's last told.
TEST(ToldPositionsTest, EachThreadKeepsWhatItWasTold) {
  ToldPositions told;
  EXPECT_FALSE(told.Current("s"));
  const Positions first = List({1, 2, 3});
  told.Tell("s", first);
  told.Deleted("s", 2);
  EXPECT_EQ(Of(told.Current("s")), (std::vector<uint64_t>{1, 3}));
  told.Appended("s", 4);
  EXPECT_EQ(Of(told.Current("s")), (std::vector<uint64_t>{1, 3, 4}));
  EXPECT_EQ(*first, (std::vector<uint64_t>{1, 2, 3})) << "a list handed out never changes";
  EXPECT_FALSE(told.Current("t")) << "scopes are apart";

  std::thread other([&] {
    EXPECT_EQ(Of(told.Current("s")), (std::vector<uint64_t>{1, 2, 3}))
        << "never told: the process's last told, without another thread's own changes";
    told.Deleted("s", 1);
    EXPECT_EQ(Of(told.Current("s")), (std::vector<uint64_t>{2, 3})) << "its own change moves the list it uses";
    told.Tell("s", List({9, 3, 4}));
    EXPECT_EQ(Of(told.Current("s")), (std::vector<uint64_t>{9, 3, 4}));
  });
  other.join();
  EXPECT_EQ(Of(told.Current("s")), (std::vector<uint64_t>{1, 3, 4})) << "this thread's list is its own";

  told.MoveScope("s", "u");
  EXPECT_FALSE(told.Current("s"));
  EXPECT_EQ(Of(told.Current("u")), (std::vector<uint64_t>{1, 3, 4}));
  told.DropScope("u");
  EXPECT_FALSE(told.Current("u"));
}

// Threads that end give their lists back; what stays is one list per
// state told, shared.
TEST(ToldPositionsTest, EndedThreadsKeepNothing) {
  ToldPositions told;
  const Positions shared = List({1, 2});
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back([&] { told.Tell("s", shared); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(told.counts().threads, 0u);
  EXPECT_EQ(told.counts().lists, 1u) << "the process's last told";
}

}  // namespace
}  // namespace api
