#include "store/config/schedule_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace store {
namespace {

// Marks every item with its own number so moves show.
ScheduleRecord Marked(uint16_t count) {
  ScheduleRecord s;
  for (int32_t i = 0; i < kScheduleItems; ++i) s.SetI32(ScheduleRecord::ItemOffset(i) + 16, 100 + i);
  s.SetU16(0, count);
  return s;
}

std::vector<int32_t> Marks(const ScheduleRecord& s) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < kScheduleItems; ++i) out.push_back(s.GetI32(ScheduleRecord::ItemOffset(i) + 16));
  return out;
}

struct Step {
  char op;        // 'a' add, 'd' delete, 's' select, 'c' set count
  int32_t arg;
  bool changed;   // the call's answer
  int32_t count;  // item count afterwards
  int32_t current;
};

struct Sequence {
  std::string name;
  uint16_t start_count;
  int32_t start_current;
  std::vector<Step> steps;
  std::vector<int32_t> marks;  // item marks at the end (empty: not checked)
};

TEST(ScheduleRecordTest, ItemSequences) {
  const std::vector<Sequence> cases = {
      {"adds up to seven, the eighth is refused", 0, 0,
       {{'a', 0, true, 1, 0}, {'a', 0, true, 2, 1}, {'a', 0, true, 3, 2}, {'a', 0, true, 4, 3},
        {'a', 0, true, 5, 4}, {'a', 0, true, 6, 5}, {'a', 0, true, 7, 6}, {'a', 0, false, 7, 6}},
       {}},
      {"delete in the middle moves the rest down and selects item 0", 5, 3,
       {{'d', 2, true, 4, 0}},
       {100, 101, 103, 104, 104, 105, 106}},
      {"delete at or past the count changes nothing", 3, 2,
       {{'d', 5, false, 3, 2}, {'d', 3, false, 3, 2}, {'d', 7, false, 3, 2}, {'d', -1, false, 3, 2}},
       {100, 101, 102, 103, 104, 105, 106}},
      {"the last of seven is selected and deleted", 7, 0,
       {{'s', 6, true, 7, 6}, {'d', 6, true, 6, 0}, {'s', 7, false, 6, 0}, {'s', -1, false, 6, 0}},
       {100, 101, 102, 103, 104, 105, 106}},
      {"select reaches items past the count", 1, 0, {{'s', 5, true, 1, 5}}, {}},
      {"delete from an empty schedule", 0, 4, {{'d', 0, false, 0, 4}}, {}},
      {"add after delete reuses the copied bytes", 3, 0,
       {{'d', 0, true, 2, 0}, {'a', 0, true, 3, 2}},
       {101, 102, 102, 103, 104, 105, 106}},
      {"count hides and shows items again", 5, 0,
       {{'c', 9, false, 5, 0}, {'c', -1, false, 5, 0}, {'c', 3, true, 3, 0}, {'c', 5, true, 5, 0}},
       {100, 101, 102, 103, 104, 105, 106}},
      {"a corrupt count above seven acts as seven", 40000, 0,
       {{'a', 0, false, 40000, 0}, {'d', 6, true, 6, 0}},
       {}},
  };
  for (const Sequence& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleRecord s = Marked(c.start_count);
    int32_t current = c.start_current;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(std::string(1, step.op) + " " + std::to_string(step.arg));
      bool r = false;
      switch (step.op) {
        case 'a': r = s.AddItem(current); break;
        case 'd': r = s.DeleteItem(step.arg, current); break;
        case 's': r = ScheduleRecord::SelectItem(step.arg, current); break;
        case 'c': r = s.SetItemCount(step.arg); break;
      }
      EXPECT_EQ(r, step.changed);
      EXPECT_EQ(s.ItemCount(), step.count);
      EXPECT_EQ(current, step.current);
    }
    if (!c.marks.empty()) {
      EXPECT_EQ(Marks(s), c.marks);
    }
  }
}

TEST(ScheduleRecordTest, ItemFieldsLieWhereTheLayoutPutsThem) {
  // Id 12 of item 6 is byte 4 + 240 + 20.
  const base::FieldDef* f = FindScheduleItemField(12);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ScheduleRecord::ItemOffset(6) + f->offset, 264u);
  EXPECT_EQ(FindScheduleItemField(1), nullptr);
  EXPECT_EQ(FindScheduleItemField(15), nullptr);
}

// A schedule of the items `marks` (each item's number 11 set to its mark,
// its time of day to a tenth of it).
ScheduleRecord Items(const std::vector<int32_t>& marks) {
  ScheduleRecord s;
  for (size_t i = 0; i < marks.size(); ++i) {
    s.SetI32(ScheduleRecord::ItemOffset(static_cast<int32_t>(i)) + 16, marks[i]);
    s.SetDate(ScheduleRecord::ItemOffset(static_cast<int32_t>(i)) + 8, marks[i] / 10.0);
  }
  s.SetU16(0, static_cast<uint16_t>(marks.size()));
  return s;
}
std::vector<int32_t> ItemMarks(const ScheduleRecord& s) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < s.ItemsInUse(); ++i) out.push_back(s.GetI32(ScheduleRecord::ItemOffset(i) + 16));
  return out;
}

// Two writers loaded one schedule; the other stored theirs first, the
// caller's changes then go onto it item by item. Table: the base items, the
// other writer's, the caller's, and the items stored after the merge.
TEST(ScheduleRecordTest, ChangesMergeItemByItem) {
  struct Case {
    const char* why;
    std::vector<int32_t> base, theirs, mine, want;
    bool fits = true;
  };
  const Case cases[] = {
      {"each adds an item", {}, {1}, {2}, {1, 2}},
      {"each adds an item to two", {1, 2}, {1, 2, 3}, {1, 2, 4}, {1, 2, 3, 4}},
      {"they remove one, I add one", {1, 2, 3}, {1, 3}, {1, 2, 3, 4}, {1, 3, 4}},
      {"I remove one, they add one", {1, 2, 3}, {1, 2, 3, 4}, {1, 3}, {1, 3, 4}},
      {"both remove another", {1, 2, 3}, {2, 3}, {1, 3}, {3}},
      {"I change one, they remove another", {1, 2, 3}, {1, 3}, {1, 2, 9}, {1, 9}},
      {"I change one they removed: their removal stays", {1, 2}, {1}, {1, 9}, {1}},
      {"nothing changed by me", {1, 2}, {2}, {1, 2}, {2}},
      {"more than seven", {1, 2, 3}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 7, 8}, {1, 2, 3, 4, 5, 6, 7}, false},
  };
  for (const Case& c : cases) {
    ScheduleRecord target = Items(c.theirs);
    EXPECT_EQ(MergeScheduleChanges(Items(c.base), Items(c.mine), target), c.fits) << c.why;
    EXPECT_EQ(ItemMarks(target), c.want) << c.why;
  }
}

// Two writers change other fields of one item, and the switch of the
// whole schedule: each keeps its own.
TEST(ScheduleRecordTest, FieldsOfOneItemMergeByField) {
  const ScheduleRecord base = Items({1, 2});
  ScheduleRecord theirs = base;
  theirs.SetBool(ScheduleRecord::ItemOffset(1) + 1, true);  // flag 2 of item 1
  ScheduleRecord mine = base;
  mine.SetDate(ScheduleRecord::ItemOffset(1) + 8, 0.75);  // item 1's time
  mine.SetBool(2, true);                                  // the schedule's switch
  ScheduleRecord target = theirs;
  ASSERT_TRUE(MergeScheduleChanges(base, mine, target));
  EXPECT_EQ(ItemMarks(target), (std::vector<int32_t>{1, 2}));
  EXPECT_TRUE(target.GetBool(ScheduleRecord::ItemOffset(1) + 1)) << "their flag";
  EXPECT_EQ(target.GetDate(ScheduleRecord::ItemOffset(1) + 8), 0.75) << "my time";
  EXPECT_TRUE(target.GetBool(2)) << "my switch";
  // A value set back to the base's is no change: theirs stays.
  ScheduleRecord again = theirs;
  ASSERT_TRUE(MergeScheduleChanges(base, base, again));
  EXPECT_EQ(again, theirs);
}

}  // namespace
}  // namespace store
