/*
 * Runs the remote account functions against a test installation, from plain add, load, save and
 * delete to setting conversions and work-file conflicts. The later tests play two parties: the
 * exports act as this caller, while direct store calls change the file behind its back as another
 * process would. Results are read back through the store or a fresh load, so they show what is in
 * the file and not what a call claimed. Within a test the order of steps matters, because each
 * count, add and delete shifts places or told positions.
 */
#include "api/remote_exports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "api/library.h"
#include "api/marshal.h"
#include "api/test_installation.h"
#include "base/record.h"
#include "base/test_support.h"
#include "store/config/record_serial.h"
#include "store/domains/remote_accounts.h"

namespace api {
namespace {

using Rec = std::array<std::byte, 1828>;

// Each test gets its own installation and an initialised library, so indexes start at 0 with no
// accounts. The helpers work on a record in memory and never touch the file.
class RemoteExportsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(InitLibrary(inst_.path()), 0); }
  // Passes the length without a terminating zero, so these tests also cover values that are not
  // zero-terminated.
  int32_t SetText(Rec& r, int32_t id, const std::string& v) {
    return SetRASettingImpl(r.data(), 1828, id, v.data(), static_cast<int32_t>(v.size()));
  }
  std::string GetText(const Rec& r, int32_t id) {
    std::vector<char> buf(8000);
    // 8000 bytes leave room for the text of a whole record (248) as well as for single fields.
    const int32_t n = GetRASettingImpl(r.data(), 1828, id, buf.data(), 8000);
    EXPECT_GE(n, 0) << id;
    // A negative result is reported above and then taken as 0; cast to size_t unchanged it would
    // ask for a huge string.
    return std::string(buf.data(), static_cast<size_t>(std::max(n, 0)));
  }

  TestInstallation inst_;
};

TEST_F(RemoteExportsTest, MissingFileCountsNoAccounts) {
  EXPECT_EQ(GetRACountImpl(), 0);
  Rec r{};
  // A non-zero byte that a failed load must leave in place; an all-zero buffer could not show a
  // load that clears it.
  r[5] = std::byte{9};
  EXPECT_EQ(LoadRAImpl(0, r.data(), 1828), kResultUnknown);
  EXPECT_EQ(r[5], std::byte{9});
}

TEST_F(RemoteExportsTest, AddLoadSaveDelete) {
  Rec r{};
  ASSERT_EQ(SetText(r, 224, "first"), 0);
  ASSERT_EQ(AddRAImpl(r.data(), 1828), 0);
  // The same buffer is added twice under different names. AddRA takes the record as const, so `r`
  // does not receive the serial given to the first account.
  ASSERT_EQ(SetText(r, 224, "second"), 0);
  ASSERT_EQ(AddRAImpl(r.data(), 1828), 0);
  EXPECT_EQ(GetRACountImpl(), 2);
  Rec out{};
  EXPECT_EQ(LoadRAImpl(2, out.data(), 1828), kResultUnknown) << "index equal to the count";
  EXPECT_EQ(out, Rec{});
  EXPECT_EQ(LoadRAImpl(-1, out.data(), 1828), kResultUnknown);
  // One byte short of a record is already refused, although index 1 exists.
  EXPECT_EQ(LoadRAImpl(1, out.data(), 1827), kResultTooSmall);
  ASSERT_EQ(LoadRAImpl(1, out.data(), 1828), 1828);
  // The record as added, with the serial the store gave it (bytes 1246-1253).
  store::RemoteAccountRecord loaded;
  std::memcpy(loaded.data(), out.data(), 1828);
  EXPECT_NE(loaded.StoredSerial(), 0u);
  // `r` still holds "second" as it was added, so the serial is the one difference to fill in
  // before comparing all 1828 bytes.
  Rec want = r;
  store::PutSerial(want.data() + store::remote_offset::kSerial, loaded.StoredSerial());
  EXPECT_EQ(out, want);
  ASSERT_EQ(SetText(out, 224, "changed"), 0);
  // The record was loaded from index 1 but goes to place 0: without a serial or a loaded copy,
  // SaveRAImpl goes by the index alone.
  EXPECT_EQ(SaveRAImpl(0, out.data(), 1828), 0);
  EXPECT_EQ(SaveRAImpl(5, out.data(), 1828), kResultUnknown) << "past the end";
  EXPECT_EQ(SaveRAImpl(0, out.data(), 100), kResultTooSmall);
  ASSERT_EQ(LoadRAImpl(0, r.data(), 1828), 1828);
  EXPECT_EQ(GetText(r, 224), "changed");
  // Two accounts stand at 0 and 1, so index 2 equals the count and nothing is deleted.
  EXPECT_EQ(DeleteRAImpl(2), kResultUnknown);
  EXPECT_EQ(DeleteRAImpl(0), 0);
  EXPECT_EQ(GetRACountImpl(), 1);
}

// A work file (244) belongs to one account: AddRA and SaveRA of a record
// naming another account's answer -2 and save nothing.
TEST_F(RemoteExportsTest, AWorkFileNamedByAnotherAccountIsRefused) {
  Rec a{}, b{};
  ASSERT_EQ(SetText(a, 244, "work\\a.uid"), 0);
  ASSERT_EQ(AddRAImpl(a.data(), 1828), 0);
  ASSERT_EQ(SetText(b, 244, "work\\b.uid"), 0);
  ASSERT_EQ(AddRAImpl(b.data(), 1828), 0);
  // Written with a forward slash, while the first account used a backslash; both must count as the
  // same file.
  ASSERT_EQ(SetText(b, 244, "work/a.uid"), 0);
  EXPECT_EQ(AddRAImpl(b.data(), 1828), kResultInUse);
  // The record replaces b's own entry at index 1, yet it is refused because the name belongs to
  // the account at index 0.
  EXPECT_EQ(SaveRAImpl(1, b.data(), 1828), kResultInUse);
  EXPECT_EQ(GetRACountImpl(), 2);
  Rec out{};
  ASSERT_EQ(LoadRAImpl(1, out.data(), 1828), 1828);
  EXPECT_EQ(GetText(out, 244), "work\\b.uid") << "nothing saved";
  // The check must leave out the account being written, or no account with a work file could be
  // saved twice.
  EXPECT_EQ(SaveRAImpl(0, a.data(), 1828), 0) << "its own account saves it again";
}

TEST_F(RemoteExportsTest, SettingsByKind) {
  // The last entry of `stored` lies past the field and must stay 0, which shows that a write does
  // not spill into its neighbour.
  struct Case {
    int32_t id;
    int32_t value;
    size_t offset;
    std::vector<int> stored;  // the bytes from offset on afterwards
    int32_t back;             // what a read gives back
    const char* why;
  };
  // For 0x10203 the low bytes are 03 and 02; the 01 is dropped, so byte 1276 stays 0 and the read
  // gives 0x203. For -1 both bytes become FF and the read gives 65535, not -1, because the count
  // is unsigned.
  const Case cases[] = {
      {228, 5, 924, {1, 0}, 1, "an on/off byte takes any non-zero value as 1"},
      {245, 1, 1050, {1, 0}, 1, "on/off"},
      {233, -1, 1053, {1, 0}, 1, "on/off, -1"},
      {243, 0, 1311, {0, 0}, 0, "on/off, off"},
      {247, 0x1AB, 1269, {0xAB, 0}, 0xAB, "an 8-bit number keeps its low byte"},
      {239, 1, 1273, {1, 0}, 1, "on/off before the 16-bit counts"},
      {240, 0x10203, 1274, {3, 2, 0}, 0x203, "a 16-bit count keeps its low 16 bits, little-endian"},
      {241, 513, 1276, {1, 2, 0}, 513, "the next 16-bit count"},
      {241, -1, 1276, {0xFF, 0xFF, 0}, 0xFFFF, "read back unsigned"},
  };
  for (const Case& c : cases) {
    Rec r{};
    // The value crosses as a 4-byte integer whatever the width of the field, so the narrowing
    // happens inside the call.
    ASSERT_EQ(SetRASettingImpl(r.data(), 1828, c.id, &c.value, 4), 0) << c.why;
    for (size_t i = 0; i < c.stored.size(); ++i) {
      EXPECT_EQ(std::to_integer<int>(r[c.offset + i]), c.stored[i]) << c.why << ", byte " << c.offset + i;
    }
    EXPECT_EQ(std::to_integer<int>(r[c.offset - 1]), 0) << c.why << ": the byte before is untouched";
    // Starts at 0 so that bytes the read might leave unwritten cannot pass for a value.
    int32_t back = 0;
    ASSERT_GT(GetRASettingImpl(r.data(), 1828, c.id, &back, 4), 0) << c.why;
    EXPECT_EQ(back, c.back) << c.why;
  }
}

// An overlong text is cut and still answers 0. Field 230 keeps 60 of 100 characters and field 234
// keeps 127 of 200.
TEST_F(RemoteExportsTest, TextsAreCutToTheirFields) {
  Rec r{};
  ASSERT_EQ(SetText(r, 230, std::string(100, 'n')), 0);
  EXPECT_EQ(GetText(r, 230), std::string(60, 'n'));
  ASSERT_EQ(SetText(r, 234, std::string(200, 'p')), 0);
  EXPECT_EQ(GetText(r, 234), std::string(127, 'p'));
  EXPECT_EQ(std::to_integer<int>(r[1182]), 0) << "the next field is untouched";
}

TEST_F(RemoteExportsTest, ScheduleBlockAndWholeRecord) {
  Rec r{};
  std::array<std::byte, 284> sched{};
  // Marks the first and last byte of the block. It starts at record offset 256, so byte 283 lands
  // at 539 and 540 is the first byte beyond it.
  sched[0] = std::byte{3};
  sched[283] = std::byte{7};
  ASSERT_EQ(SetRASettingImpl(r.data(), 1828, 246, sched.data(), 284), 0);
  EXPECT_EQ(r[256], std::byte{3});
  EXPECT_EQ(r[539], std::byte{7});
  EXPECT_EQ(r[540], std::byte{0});
  std::array<std::byte, 284> back{};
  // A block is not cut to a small buffer as a text is cut to its field: 100 bytes for 284 is an
  // error.
  EXPECT_EQ(GetRASettingImpl(r.data(), 1828, 246, back.data(), 100), kResultTooSmall);
  EXPECT_EQ(GetRASettingImpl(r.data(), 1828, 246, back.data(), 284), 284);
  EXPECT_EQ(back, sched);
  // A longer value copies only 284 bytes.
  std::vector<std::byte> longer(400, std::byte{1});
  // Every source byte is 1, so a copy longer than 284 bytes would show at 540.
  ASSERT_EQ(SetRASettingImpl(r.data(), 1828, 246, longer.data(), 400), 0);
  EXPECT_EQ(r[540], std::byte{0});

  ASSERT_EQ(SetText(r, 244, "work\\ids"), 0);
  const std::string text = GetText(r, 248);
  // Starts from zeros, so equality proves that the text alone carries the schedule, the work file
  // and everything else set in the record.
  Rec copy{};
  ASSERT_EQ(SetText(copy, 248, text), 0);
  EXPECT_EQ(copy, r);
  ASSERT_EQ(SetText(r, 248, text), 0);
  EXPECT_EQ(copy, r) << "setting a record's own text changes nothing";
}

TEST_F(RemoteExportsTest, UnknownIdsAndShortRecords) {
  Rec r{};
  char buf[8];
  // 223 and 249 lie just outside the known ids 224 to 248; 0 and -1 are further values that name
  // no field.
  for (int32_t id : {223, 249, 0, -1}) {
    EXPECT_EQ(GetRASettingImpl(r.data(), 1828, id, buf, 8), kResultUnknown) << id;
    EXPECT_EQ(SetRASettingImpl(r.data(), 1828, id, "x", 1), kResultUnknown) << id;
  }
  // The refused writes above must not have changed a single byte.
  EXPECT_EQ(r, Rec{});
  EXPECT_EQ(GetRASettingImpl(r.data(), 1827, 224, buf, 8), kResultTooSmall);
  EXPECT_EQ(SetRASettingImpl(r.data(), 1827, 224, "x", 1), kResultTooSmall);
  // A null record gets the same answer as a short one, even with a full length.
  EXPECT_EQ(AddRAImpl(nullptr, 1828), kResultTooSmall);
}

// Uses no fixture, since its SetUp would initialise the library. The arguments are otherwise
// acceptable in form, so -5 has to come from the missing initialisation.
TEST(RemoteExportsNotInitialisedTest, EveryExportAnswersMinusFive) {
  TestInstallation inst(false);
  ResetLibraryForTest();
  Rec r{};
  char buf[8];
  EXPECT_EQ(GetRACountImpl(), kResultNotInitialised);
  EXPECT_EQ(LoadRAImpl(0, r.data(), 1828), kResultNotInitialised);
  EXPECT_EQ(SaveRAImpl(0, r.data(), 1828), kResultNotInitialised);
  EXPECT_EQ(AddRAImpl(r.data(), 1828), kResultNotInitialised);
  EXPECT_EQ(DeleteRAImpl(0), kResultNotInitialised);
  EXPECT_EQ(GetRASettingImpl(r.data(), 1828, 224, buf, 8), kResultNotInitialised);
  EXPECT_EQ(SetRASettingImpl(r.data(), 1828, 224, "x", 1), kResultNotInitialised);
}

// An account named `name` with remote user `user`.
Rec Box(const std::string& name, const std::string& user = "") {
  // Built with the store's record class, not the settings exports, and without a mark; an exported
  // save of it therefore goes by index and writes it whole.
  Rec r{};
  store::RemoteAccountRecord rec;
  rec.SetText(store::remote_offset::kAccountName, 63, name);
  rec.SetText(store::remote_offset::kRemoteUser, 127, user);
  std::memcpy(r.data(), rec.data(), 1828);
  return r;
}
// Lists the accounts in file order as "name/user", with nothing after the slash for an empty user.
// It reads through the store, so it neither depends on told positions nor changes them.
std::vector<std::string> Names() {
  std::vector<std::string> names;
  store::RemoteAccountRecord rec;
  for (int32_t i = 0; i < store::ReadRemoteAccount(rec, -1); ++i) {
    (void)store::ReadRemoteAccount(rec, i);
    names.push_back(rec.GetText(store::remote_offset::kAccountName, 63) + "/" +
                    rec.GetText(store::remote_offset::kRemoteUser, 127));
  }
  return names;
}

// LoadRA, SaveRA and DeleteRA by an index reach the account at that
// position of what GetRACount told this caller: where another process's
// delete moved it, or nowhere (-1, nothing changed) once it is gone; the
// account that moved into the place is left alone. A record LoadRA handed
// out is saved onto its account wherever it is. The store's own calls
// stand for the other process.
TEST_F(RemoteExportsTest, SaveAndDeleteByIndexReachTheAccountLoaded) {
  for (const char* name : {"boxA", "boxB", "boxC"}) ASSERT_EQ(AddRAImpl(Box(name).data(), 1828), 0);
  Rec b{};
  ASSERT_EQ(LoadRAExport(1, b.data(), 1828), 1828) << "nothing told: the place";
  // boxB moves from 1 to 0 and boxC from 2 to 1. The save below still says index 1, where it would
  // hit boxC if the mark did not lead it to boxB.
  ASSERT_TRUE(store::DeleteRemoteAccountRecord(0));
  ASSERT_EQ(SetText(b, 227, "bee"), 0);
  EXPECT_EQ(SaveRAExport(1, b.data(), 1828), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"boxB/bee", "boxC/"})) << "boxC untouched, boxB once";

  Rec c{};
  ASSERT_EQ(GetRACountExport(), 2);
  ASSERT_EQ(LoadRAExport(1, c.data(), 1828), 1828);
  EXPECT_EQ(GetText(c, 224), "boxC");
  // boxC is now gone from the file, but position 1 of the told list still stands for it. The save
  // fails through its mark and the delete through the position.
  ASSERT_TRUE(store::DeleteRemoteAccountRecord(1));
  ASSERT_EQ(SetText(c, 227, "sea"), 0);
  EXPECT_EQ(SaveRAExport(1, c.data(), 1828), kResultUnknown) << "gone";
  EXPECT_EQ(DeleteRAExport(1), kResultUnknown) << "gone";
  EXPECT_EQ(Names(), (std::vector<std::string>{"boxB/bee"}));

  // The told list becomes boxB, the vanished boxC, boxD, boxE. boxE is therefore position 3 for
  // this caller, although it stands at index 2 in the file.
  for (const char* name : {"boxD", "boxE"}) ASSERT_EQ(AddRAImpl(Box(name).data(), 1828), 0);
  Rec e{};
  ASSERT_EQ(LoadRAExport(3, e.data(), 1828), 1828) << "this caller's adds came at the end of its positions";
  EXPECT_EQ(GetText(e, 224), "boxE");
  ASSERT_EQ(GetRACountExport(), 3);
  // The told list is boxB, boxD, boxE while the file now holds boxD and boxE. Position 2 lies past
  // the end of the file, yet it must still reach boxE at index 1.
  ASSERT_TRUE(store::DeleteRemoteAccountRecord(0));
  EXPECT_EQ(DeleteRAExport(2), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"boxD/"})) << "boxE deleted, boxD kept";
  // Position 0 is boxB's, which is gone; a new count tells the places anew.
  Rec d{};
  EXPECT_EQ(LoadRAExport(0, d.data(), 1828), kResultUnknown);
  ASSERT_EQ(GetRACountExport(), 1);
  ASSERT_EQ(LoadRAExport(0, d.data(), 1828), 1828);
  // Box makes a record without a mark, so the told position 0 picks the account and boxD is
  // overwritten whole.
  EXPECT_EQ(SaveRAExport(0, Box("boxF").data(), 1828), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"boxF/"}));
}

// SaveRA writes the fields the caller changed and its schedule items onto
// the record as stored: another writer's field and item stay; a value set
// back to an earlier one is a change.
TEST_F(RemoteExportsTest, SaveWritesTheCallersChangesOnly) {
  // Both sides start from the same stored record, and each then changes one text and puts one item
  // into the empty schedule.
  ASSERT_EQ(AddRAImpl(Box("box").data(), 1828), 0);
  Rec mine{};
  ASSERT_EQ(LoadRAExport(0, mine.data(), 1828), 1828);
  store::RemoteAccountRecord theirs;
  ASSERT_EQ(store::ReadRemoteAccount(theirs, 0), 1);
  theirs.SetText(store::remote_offset::kLocalDomain, 63, "their.test");
  theirs.SetU16(store::remote_offset::kSchedule, 1);
  // The schedule begins with its item count, items follow from offset 4 at 40 bytes each, and 16
  // is the offset of a number within an item.
  theirs.SetI32(store::remote_offset::kSchedule + 4 + 16, 1);
  ASSERT_TRUE(store::WriteRemoteAccount(theirs, 0));
  ASSERT_EQ(SetText(mine, 227, "me"), 0);
  uint16_t one = 1;
  // This caller also fills the first slot, unaware of the other item. The value 2 tells its item
  // from the other writer's 1 after the merge.
  std::memcpy(mine.data() + store::remote_offset::kSchedule, &one, 2);
  const int32_t mark = 2;
  std::memcpy(mine.data() + store::remote_offset::kSchedule + 4 + 16, &mark, 4);
  ASSERT_EQ(SaveRAExport(0, mine.data(), 1828), 0);
  store::RemoteAccountRecord now;
  ASSERT_EQ(store::ReadRemoteAccount(now, 0), 1);
  EXPECT_EQ(now.GetText(store::remote_offset::kLocalDomain, 63), "their.test");
  EXPECT_EQ(now.GetText(store::remote_offset::kRemoteUser, 127), "me");
  // Both wrote a count of 1 into the same slot, and the merged schedule holds 2: the stored item
  // stays at offset 4 and this caller's follows at 44.
  ASSERT_EQ(now.GetU16(store::remote_offset::kSchedule), 2) << "both items";
  EXPECT_EQ(now.GetI32(store::remote_offset::kSchedule + 4 + 16), 1);
  EXPECT_EQ(now.GetI32(store::remote_offset::kSchedule + 44 + 16), 2);
  // x, y, x
  for (const char* value : {"x", "y", "x"}) {
    ASSERT_EQ(SetText(mine, 227, value), 0);
    ASSERT_EQ(SaveRAExport(0, mine.data(), 1828), 0) << value;
    ASSERT_EQ(store::ReadRemoteAccount(now, 0), 1);
    EXPECT_EQ(now.GetText(store::remote_offset::kRemoteUser, 127), value);
  }
}

// A work-file base that names another account's work file by another
// spelling, or by a link to it, is refused like the same spelling.
TEST_F(RemoteExportsTest, AnotherSpellingOfAWorkFileIsRefused) {
  Rec a = Box("a"), b = Box("b");
  ASSERT_EQ(SetText(a, 244, "work/a.uid"), 0);
  ASSERT_EQ(AddRAImpl(a.data(), 1828), 0);
  ASSERT_EQ(AddRAImpl(b.data(), 1828), 0);
  // The work file has to exist, so that the link made next leads to a real file and can be
  // recognised as the same one.
  base::PutFileForTest(inst_.file("config/work/a.uid"), "ids");
  ASSERT_EQ(symlink(inst_.file("config/work/a.uid").c_str(), inst_.file("config/link.uid").c_str()), 0);
  // Covers a doubled slash, dot segments, a step into a folder the test never creates and back
  // out, and the link.
  for (const char* spelling :
       {"work/a.uid", "work//a.uid", "./work/a.uid", "work/./a.uid", "work/x/../a.uid", "link.uid"}) {
    ASSERT_EQ(SetText(b, 244, spelling), 0);
    // Account b has no work file yet, so each refusal comes from a's name. Save and add are both
    // tried, since either could bring in the conflict.
    EXPECT_EQ(SaveRAImpl(1, b.data(), 1828), kResultInUse) << spelling;
    EXPECT_EQ(AddRAImpl(b.data(), 1828), kResultInUse) << spelling;
  }
  ASSERT_EQ(SetText(b, 244, "work/b.uid"), 0);
  EXPECT_EQ(SaveRAImpl(1, b.data(), 1828), 0) << "a file of its own";
  // None of the refused adds left a record behind.
  EXPECT_EQ(GetRACountImpl(), 2);
}

}  // namespace
}  // namespace api
