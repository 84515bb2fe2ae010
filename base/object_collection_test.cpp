/*
 * Tests who deletes the items, how bad indices are reported and whether overrides are called,
 * using small fixed cases, then compares the collection with a std::vector over random operations.
 * Deletion is observed through a counter that Tracked objects raise when constructed and lower
 * when destroyed. Tests that call FreeAll must first take out any item that lives on the stack,
 * because FreeAll deletes what the list still holds.
 */
#include "base/object_collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace base {
namespace {

// Counts its live instances, so tests can see which objects were deleted.
class Tracked : public CollectionItem {
 public:
  // The counter is borrowed and must outlive the object, so tests declare it first. An implicit
  // copy would lower the counter without having raised it, so objects are made only through this
  // constructor.
  explicit Tracked(int* live) : live_(live) { ++*live_; }
  ~Tracked() override { --*live_; }

 private:
  int* live_;
};

TEST(ObjectCollectionTest, RemoveKeepsTheObject) {
  int live = 0;
  Tracked a(&live), b(&live), c(&live);
  ObjectCollection list;
  EXPECT_EQ(list.Add(&a), 0);
  EXPECT_EQ(list.Add(&b), 1);
  EXPECT_EQ(list.Add(&c), 2);
  list.Remove(&b);
  // `c` was at index 2 and has moved down to close the gap.
  EXPECT_EQ(list.Get(1), &c);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.IndexOf(&b), -1);
  EXPECT_EQ(live, 3) << "Remove deleted an object";
}

TEST(ObjectCollectionTest, IndexErrors) {
  int live = 0;
  Tracked a(&live);
  ObjectCollection list;
  list.Add(&a);
  // Each operation runs on the same one-item list and must leave it unchanged, so the cases do not
  // depend on their order. Remove(nullptr) fails because no null is stored: IndexOf gives -1 and
  // Delete throws with that index.
  struct Case {
    const char* what;
    std::function<void()> op;
    int index;
  } cases[] = {
      {"Get(1)", [&] { list.Get(1); }, 1},
      {"Get(-1)", [&] { list.Get(-1); }, -1},
      {"Put(1)", [&] { list.Put(1, &a); }, 1},
      {"Delete(5)", [&] { list.Delete(5); }, 5},
      {"Insert(2)", [&] { list.Insert(2, &a); }, 2},
      {"Insert(-1)", [&] { list.Insert(-1, &a); }, -1},
      {"Remove(absent)", [&] { list.Remove(nullptr); }, -1},
  };
  for (const Case& c : cases) {
    std::string want = "List index out of bounds (" + std::to_string(c.index) + ")";
    try {
      c.op();
      // Reached only when the operation did not throw. The failure is recorded without ending the
      // test, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": got no exception, want " << want;
    } catch (const ListIndexError& e) {
      EXPECT_EQ(std::string(e.what()), want) << c.what;
      EXPECT_EQ(e.index(), c.index) << c.what;
    }
    EXPECT_EQ(list.Count(), 1) << c.what << " changed the list";
  }
  // Index 1 was an error for Get and Put above but is the end position for Insert, which accepts
  // one index more.
  list.Insert(1, &a);  // Insert at Count is valid
  EXPECT_EQ(list.Count(), 2);
}

TEST(ObjectCollectionTest, DestroyingTheCollectionLeavesItemsAlive) {
  int live = 0;
  auto* a = new Tracked(&live);
  {
    // The inner scope destroys the list while `a` is still alive, which the counter then shows.
    ObjectCollection list;
    list.Add(a);
  }
  EXPECT_EQ(live, 1);
  delete a;
}

TEST(ObjectCollectionTest, FreeAllDeletesEachObjectOnceAndSkipsNull) {
  int live = 0;
  ObjectCollection list;
  auto* a = new Tracked(&live);
  list.Add(a);
  list.Add(nullptr);
  list.Add(new Tracked(&live));
  list.Add(a);  // held twice: deleted once
  // Four entries but two objects: `a` is held twice and the null counts for nothing.
  EXPECT_EQ(live, 2);
  list.FreeAll();
  EXPECT_EQ(live, 0);
  EXPECT_EQ(list.Count(), 0);
}

// Overrides must be honoured where the collection calls itself.
class Recording : public ObjectCollection {
 public:
  // The overrides record the call and then pass it to the base class, so the list keeps its normal
  // behaviour while being watched.
  void Clear() override {
    ++clears;
    ObjectCollection::Clear();
  }
  int IndexOf(const CollectionItem* item) const override {
    ++index_ofs;
    return ObjectCollection::IndexOf(item);
  }
  void Delete(int index) override {
    deleted.push_back(index);
    ObjectCollection::Delete(index);
  }
  int clears = 0;
  // Mutable because IndexOf is const and still has to count its calls.
  mutable int index_ofs = 0;
  std::vector<int> deleted;
};

TEST(ObjectCollectionTest, FreeAllAndRemoveCallThroughOverrides) {
  int live = 0;
  Recording list;
  Tracked kept(&live);
  list.Add(new Tracked(&live));
  list.Add(&kept);
  // `kept` is on the stack, so it must leave the list before FreeAll runs.
  list.Remove(&kept);
  EXPECT_EQ(list.index_ofs, 1);
  // `kept` was added second, so Remove must have found index 1 and passed it to the overridden
  // Delete.
  EXPECT_EQ(list.deleted, std::vector<int>{1});
  list.FreeAll();
  EXPECT_EQ(list.clears, 1) << "FreeAll must call the overridden Clear";
  EXPECT_EQ(live, 1);
}

// Random operations on the collection and on a plain vector, compared after
// every step; index errors must agree too.
TEST(ObjectCollectionTest, BehavesLikeAVector) {
  // A new seed for each run covers new sequences over time. The trace prints it with a failure;
  // setting `seed` to that number repeats the sequence.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::unique_ptr<CollectionItem>> pool;
  // Six objects and null shared over thousands of steps make duplicates common, which tests that
  // IndexOf and Remove take the first match. The pool owns the objects, so FreeAll is not among
  // the operations: the unique_ptrs would delete them again.
  for (int i = 0; i < 6; ++i) pool.push_back(std::make_unique<CollectionItem>());
  auto pick = [&]() -> CollectionItem* {
    size_t k = rng() % (pool.size() + 1);
    return k == pool.size() ? nullptr : pool[k].get();
  };
  ObjectCollection list;
  std::vector<CollectionItem*> model;
  for (int step = 0; step < 3000; ++step) {
    const int size = static_cast<int>(model.size());
    // An empty list gets -1, 0 or 1, so invalid indices on both sides come up at every size.
    const int index = static_cast<int>(rng() % static_cast<unsigned>(size + 3)) - 1;  // -1 .. size+1
    CollectionItem* item = pick();
    const int op = static_cast<int>(rng() % 7);
    bool want_error = false;
    bool got_error = false;
    try {
      switch (op) {
        case 0:
          EXPECT_EQ(list.Add(item), size);
          model.push_back(item);
          break;
        case 1:
          // The cases work out the expected error and update the model before calling the list,
          // because a throw skips the rest of the case.
          want_error = index < 0 || index > size;
          if (!want_error) model.insert(model.begin() + index, item);
          list.Insert(index, item);
          break;
        case 2:
          want_error = index < 0 || index >= size;
          if (!want_error) model[static_cast<size_t>(index)] = item;
          list.Put(index, item);
          break;
        case 3:
          want_error = index < 0 || index >= size;
          if (!want_error) model.erase(model.begin() + index);
          list.Delete(index);
          break;
        case 4: {
          auto it = std::find(model.begin(), model.end(), item);
          want_error = it == model.end();
          if (!want_error) model.erase(it);
          list.Remove(item);
          break;
        }
        case 5: {
          auto it = std::find(model.begin(), model.end(), item);
          EXPECT_EQ(list.IndexOf(item), it == model.end() ? -1 : static_cast<int>(it - model.begin()));
          // Set after the IndexOf check, which must not throw, and before Get, which may.
          want_error = index < 0 || index >= size;
          CollectionItem* got = list.Get(index);
          if (!want_error) {
            EXPECT_EQ(got, model[static_cast<size_t>(index)]);
          }
          break;
        }
        default:
          // Clearing happens in about one step of 140 (1/7 * 1/20), so the list has time to grow
          // in between.
          if (rng() % 20 == 0) {
            model.clear();
            list.Clear();
          }
          break;
      }
    } catch (const ListIndexError&) {
      got_error = true;
    }
    // ASSERT ends the test at the first difference; once the two lists disagree, later steps would
    // only repeat the failure.
    ASSERT_EQ(got_error, want_error) << "step " << step << " op " << op << " index " << index;
    ASSERT_EQ(list.Count(), static_cast<int>(model.size())) << "step " << step;
    // The whole content is compared after each step, so a misplaced item is reported at the
    // operation that caused it.
    for (int i = 0; i < list.Count(); ++i) {
      ASSERT_EQ(list.Get(i), model[static_cast<size_t>(i)]) << "step " << step << " item " << i;
    }
  }
}

}  // namespace
}  // namespace base
