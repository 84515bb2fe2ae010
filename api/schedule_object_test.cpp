/*
 * Drives schedule and remote account objects through the automation interface, then checks the
 * results in the stored records. One group edits a schedule by item and carries it to and from
 * setting 149; the other saves, reopens and deletes remote accounts, including while another
 * writer changes the same list. A watching component channel records whether notices are sent
 * while the general lock is held. The last test joins the two, putting a schedule inside an
 * account and finding it at its byte offset.
 */
#include "api/schedule_object.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "api/api_object.h"
#include "api/com_objects_for_test.h"
#include "api/remote_account_object.h"
#include "api/remote_exports.h"
#include "api/settings_exports.h"
#include "base/record.h"
#include "net/component_control.h"
#include "net/components.h"
#include "store/config/locks.h"
#include "store/config/schedule_record.h"
#include "store/domains/remote_accounts.h"

namespace api {
namespace {

using platform::Ref;
using platform::Variant;

class ScheduleObjectTest : public ComObjectsTest {
 protected:
  // The cast is dereferenced unchecked, so pass only objects known to be a ScheduleObject.
  static ScheduleObject& Of(const Ref<platform::AutoObject>& o) { return *dynamic_cast<ScheduleObject*>(o.get()); }
  static int32_t Count(const Ref<platform::AutoObject>& o) {
    // -99 stands for an answer that is no integer; a real count is 0 to 7, so the two cannot be
    // confused.
    return Call(o, "Count", {}, platform::InvokeKind::kGet).value.ToInt32().value_or(-99);
  }
};

TEST_F(ScheduleObjectTest, ItemsAndFieldsThroughTheObject) {
  auto s = Create(kScheduleObjectProgId);
  EXPECT_EQ(Count(s), 0);
  EXPECT_TRUE(B(s, "Add"));
  EXPECT_TRUE(B(s, "Add"));
  EXPECT_EQ(Count(s), 2);
  // The second Add selected the new item, so the property writes that follow go to item 1.
  EXPECT_EQ(Of(s).current(), 1);
  EXPECT_TRUE(B(s, "SetProperty", {T("sch_TimeOfDay"), I(3600)}));
  EXPECT_TRUE(B(s, "SetProperty", {T("sch_Flag2"), I(1)}));
  EXPECT_EQ(N(s, "GetProperty", {T("sch_TimeOfDay")}), 3600);
  // Byte 52: 4 for the record's head, 40 for item 0, then 8 to the time within item 1.
  EXPECT_EQ(base::LoadLE<double>(Of(s).record().span(), 4 + 40 + 8), 3600 / 86400.0);
  EXPECT_TRUE(B(s, "Select", {I(0)}));
  // Item 0 still has no time, which shows that the write reached the selected item alone.
  EXPECT_EQ(N(s, "GetProperty", {T("sch_TimeOfDay")}), 0);
  EXPECT_FALSE(B(s, "Select", {I(7)}));
  EXPECT_FALSE(B(s, "Delete", {I(2)})) << "at the count";
  // Removing item 0 moves item 1 down and selects place 0, so the read two lines on needs no
  // Select.
  EXPECT_TRUE(B(s, "Delete", {I(0)}));
  EXPECT_EQ(Count(s), 1);
  EXPECT_EQ(N(s, "GetProperty", {T("sch_TimeOfDay")}), 3600) << "item 1 moved to place 0";
  // Count as a property put.
  EXPECT_EQ(Call(s, "Count", {I(5)}, platform::InvokeKind::kPut).hr, platform::S_OK);
  EXPECT_EQ(Count(s), 5);
  // An out-of-range count is ignored without failing the call: the result is S_OK and the count
  // stays 5.
  EXPECT_EQ(Call(s, "Count", {I(9)}, platform::InvokeKind::kPut).hr, platform::S_OK);
  EXPECT_EQ(Count(s), 5);
  // An unknown name fails the call.
  EXPECT_EQ(Call(s, "GetProperty", {T("sch_Nothing")}).hr, platform::E_UNEXPECTED);
}

TEST_F(ScheduleObjectTest, ApiObjectCarriesASettingsScheduleBothWays) {
  auto api = Create(kApiObjectProgId);
  CallResult got = Call(api, "GetSchedule", {T("Schedule149")});
  ASSERT_EQ(got.hr, platform::S_OK);
  Ref<platform::AutoObject> s = got.value.ObjectRef();
  ASSERT_TRUE(s);
  EXPECT_EQ(Count(s), 0);
  EXPECT_TRUE(B(s, "Add"));
  EXPECT_TRUE(B(s, "SetProperty", {T("sch_TimeOfDay"), I(43200)}));
  EXPECT_TRUE(B(s, "SetProperty", {T("sch_Enabled"), I(1)}));
  // Until this call the edits live only in the object; SetSchedule is what copies its record into
  // the setting.
  EXPECT_TRUE(B(api, "SetSchedule", {T("Schedule149"), Variant::Dispatch(s)}));
  std::array<std::byte, 284> stored{};
  // Reads the setting through the flat interface, so the bytes are checked independently of the
  // object that wrote them.
  ASSERT_EQ(GetConfigSettingImpl(149, stored.data(), 284), 284);
  // One item, the schedule's switch on at byte 2, and noon as 0.5 at byte 4 + 8.
  EXPECT_EQ(base::LoadLE<uint16_t>(stored, 0), 1);
  EXPECT_EQ(std::to_integer<int>(stored[2]), 1);
  EXPECT_EQ(base::LoadLE<double>(stored, 12), 0.5);
  // Read back into a new object.
  Ref<platform::AutoObject> again = Call(api, "GetSchedule", {T("Schedule149")}).value.ObjectRef();
  ASSERT_TRUE(again);
  // The records are compared in full, so a byte lost on either trip would show.
  EXPECT_EQ(Of(again).record(), Of(s).record());
  // No schedule: a text setting answers empty; a number or text is no
  // ScheduleObject.
  EXPECT_EQ(Call(api, "GetSchedule", {T("ServerName")}).value.type(), platform::VT_EMPTY);
  EXPECT_FALSE(B(api, "SetSchedule", {T("Schedule149"), I(5)}));
  EXPECT_FALSE(B(api, "SetSchedule", {T("Schedule149"), T("text")}));
  // A genuine automation object, but of another class: being an object is not enough for
  // SetSchedule.
  EXPECT_FALSE(B(api, "SetSchedule", {T("Schedule149"), Variant::Dispatch(Create(kRemoteAccountObjectProgId))}));
  EXPECT_EQ(Call(api, "GetSchedule", {T("NoSuchSetting")}).hr, platform::E_UNEXPECTED);
}

// A stored count above seven (a corrupt record) reads as the seven items
// a record can hold, through the object and through the settings.
TEST_F(ScheduleObjectTest, ACorruptCountReadsAsSeven) {
  // 8 is the first count past the limit, and 0xFFFF would come out as -1 if the field were read as
  // signed.
  for (const uint16_t stored : {uint16_t{8}, uint16_t{200}, uint16_t{0xFFFF}}) {
    auto s = Create(kScheduleObjectProgId);
    store::ScheduleRecord rec;
    base::StoreLE<uint16_t>(rec.span(), 0, stored);
    // The whole record is replaced because the Count property would refuse these values.
    Of(s).set_record(rec);
    EXPECT_EQ(Count(s), 7) << stored;
    EXPECT_FALSE(B(s, "Add")) << "seven items are in use already";

    // The same count now enters through the settings, which accept the block as it is, so the
    // limit has to hold when the object reads it.
    std::array<std::byte, 284> block{};
    base::StoreLE<uint16_t>(block, 0, stored);
    ASSERT_EQ(SetConfigSettingImpl(149, block.data(), 284), 0);
    Ref<platform::AutoObject> read =
        Call(Create(kApiObjectProgId), "GetSchedule", {T("Schedule149")}).value.ObjectRef();
    ASSERT_TRUE(read);
    EXPECT_EQ(Count(read), 7) << stored;
  }
}

class RemoteAccountObjectTest : public ComObjectsTest {};

// Records, for each notice to a component, whether the notifying thread
// held the general lock at that moment.
class LockWatchChannel final : public net::ComponentChannel {
 public:
  // Installs itself on construction and puts the earlier channel back on destruction, so instances
  // must be destroyed in the reverse order of their creation.
  LockWatchChannel() : previous_(net::SetComponentChannel(this)) {}
  ~LockWatchChannel() override { net::SetComponentChannel(previous_); }
  bool NotifyService(uint8_t c, uint32_t, uint32_t, uint32_t) override {
    // The lock is queried inside the notice, on the notifying thread; asked afterwards it would
    // say nothing about that moment.
    notices.push_back(std::to_string(c) + (store::HoldsLock(store::lkGeneral) ? " under the general lock" : " free"));
    return true;
  }
  int32_t SendComponentMessage(uint8_t, uint32_t, uint32_t, uint32_t) override { return 0; }
  bool PostComponentMessage(uint8_t, uint32_t, uint32_t, uint32_t) override { return false; }
  std::vector<std::string> notices;

 private:
  net::ComponentChannel* previous_;
};

TEST_F(RemoteAccountObjectTest, ThePop3ComponentIsToldOutsideTheGeneralLock) {
  // With no locks created every notice would count as free and the test would prove nothing.
  ASSERT_TRUE(store::LocksCreated());
  // Declared before the account objects so that it is still installed for everything they send and
  // is destroyed after them.
  LockWatchChannel channel;
  auto ra = Create(kRemoteAccountObjectProgId);
  EXPECT_TRUE(B(ra, "New"));
  EXPECT_TRUE(B(ra, "SetProperty", {T("ra_AccountName"), T("box")}));
  EXPECT_TRUE(B(ra, "Save"));  // appended
  EXPECT_EQ(dynamic_cast<RemoteAccountObject*>(ra.get())->index(), 0);
  EXPECT_TRUE(B(ra, "Save"));  // rewritten in place
  auto other = Create(kRemoteAccountObjectProgId);
  EXPECT_TRUE(B(other, "New"));
  EXPECT_TRUE(B(other, "Save"));
  EXPECT_EQ(dynamic_cast<RemoteAccountObject*>(other.get())->index(), 1) << "the appended record's own index";
  EXPECT_TRUE(B(ra, "Delete"));
  const std::string pop3 = std::to_string(net::kComponentPop3);
  // Four notices: two saves and the delete of the first object, and one save of the second. New
  // and SetProperty send none.
  EXPECT_EQ(channel.notices, std::vector<std::string>(4, pop3 + " free"));
}

// An opened account: Save reaches it where another caller's delete moved
// it and writes only the properties changed since Open; once it is gone,
// Save and Delete fail and change nothing.
TEST_F(RemoteAccountObjectTest, SaveReachesTheAccountOpenedAndWritesItsChanges) {
  // Index -1 appends, so the names end up at places 0, 1 and 2.
  for (const char* name : {"first", "second", "third"}) {
    store::RemoteAccountRecord rec;
    rec.SetText(store::remote_offset::kAccountName, 63, name);
    ASSERT_TRUE(store::WriteRemoteAccount(rec, -1));
  }
  auto ra = Create(kRemoteAccountObjectProgId);
  ASSERT_TRUE(B(ra, "Open", {I(1)}));
  // The opened account "second" moves from place 1 to 0 while the object still remembers where it
  // opened it.
  ASSERT_TRUE(store::DeleteRemoteAccountRecord(0));
  store::RemoteAccountRecord theirs;
  // The answer is the number of accounts stored, 2 after the delete, and not a byte count.
  ASSERT_EQ(store::ReadRemoteAccount(theirs, 0), 2);
  // The other writer changes a different field after the Open, so the object's own copy of that
  // field is now out of date.
  theirs.SetText(store::remote_offset::kRemoteUser, 127, "theirs");
  ASSERT_TRUE(store::WriteRemoteAccount(theirs, 0));
  EXPECT_TRUE(B(ra, "SetProperty", {T("ra_DefaultRecipients"), T("mine@example.com")}));
  EXPECT_TRUE(B(ra, "Save")) << LastErr(ra);
  store::RemoteAccountRecord now;
  ASSERT_EQ(store::ReadRemoteAccount(now, 0), 2);
  EXPECT_EQ(now.GetText(store::remote_offset::kAccountName, 63), "second");
  // Writing the object's full copy back would have emptied this field again.
  EXPECT_EQ(now.GetText(store::remote_offset::kRemoteUser, 127), "theirs") << "the other writer's";
  EXPECT_EQ(now.GetText(64, 191), "mine@example.com");
  // "third" now sits at place 1, where the account was opened; a save by index alone would have
  // landed on it.
  ASSERT_EQ(store::ReadRemoteAccount(now, 1), 2);
  EXPECT_EQ(now.GetText(64, 191), "") << "third untouched";
  ASSERT_TRUE(store::DeleteRemoteAccountRecord(0));
  // After this delete "third" holds place 0. Save must fail here and not overwrite whichever
  // account moved in.
  EXPECT_FALSE(B(ra, "Save")) << "gone";
  EXPECT_FALSE(B(ra, "Delete")) << "gone";
  ASSERT_EQ(store::ReadRemoteAccount(now, 0), 1);
  EXPECT_EQ(now.GetText(store::remote_offset::kAccountName, 63), "third");
}

TEST_F(RemoteAccountObjectTest, NewSaveOpenDelete) {
  auto ra = Create(kRemoteAccountObjectProgId);
  EXPECT_EQ(N(ra, "Count"), 0);
  EXPECT_TRUE(B(ra, "New"));
  EXPECT_TRUE(B(ra, "SetProperty", {T("ra_AccountName"), T("box one")}));
  EXPECT_TRUE(B(ra, "SetProperty", {T("ra_RemotePassword"), T("s3cret")}));
  EXPECT_TRUE(B(ra, "SetProperty", {T("ra_DeleteAfterDays"), I(14)}));
  EXPECT_TRUE(B(ra, "Save"));
  EXPECT_EQ(dynamic_cast<RemoteAccountObject*>(ra.get())->index(), 0);
  // The local domain was never set on this object. The second account below sets its own, and that
  // value is kept.
  EXPECT_EQ(S(ra, "GetProperty", {T("ra_LocalDomain")}), "example.com") << "the first domain filled in";
  // A second one; then the first is changed through another object.
  auto two = Create(kRemoteAccountObjectProgId);
  EXPECT_TRUE(B(two, "New"));
  EXPECT_TRUE(B(two, "SetProperty", {T("ra_AccountName"), T("box two")}));
  EXPECT_TRUE(B(two, "SetProperty", {T("ra_LocalDomain"), T("other.org")}));
  EXPECT_TRUE(B(two, "Save"));
  EXPECT_EQ(dynamic_cast<RemoteAccountObject*>(two.get())->index(), 1);
  EXPECT_EQ(S(two, "GetProperty", {T("ra_LocalDomain")}), "other.org");
  auto first = Create(kRemoteAccountObjectProgId);
  EXPECT_TRUE(B(first, "Open", {I(0)}));
  EXPECT_EQ(S(first, "GetProperty", {T("ra_RemotePassword")}), "s3cret");
  EXPECT_EQ(N(first, "GetProperty", {T("ra_DeleteAfterDays")}), 14);
  EXPECT_TRUE(B(first, "SetProperty", {T("ra_AccountName"), T("box 1")}));
  EXPECT_TRUE(B(first, "Save"));
  EXPECT_EQ(N(first, "Count"), 2);
  // DeleteIndex of another index leaves the object as it was.
  const store::RemoteAccountRecord before = dynamic_cast<RemoteAccountObject*>(first.get())->record();
  EXPECT_TRUE(B(first, "DeleteIndex", {I(1)}));
  EXPECT_EQ(dynamic_cast<RemoteAccountObject*>(first.get())->record(), before);
  EXPECT_EQ(dynamic_cast<RemoteAccountObject*>(first.get())->index(), 0);
  // Only one account is left, so index 1 no longer exists and the same call now fails with -1.
  EXPECT_FALSE(B(first, "DeleteIndex", {I(1)}));
  EXPECT_EQ(LastErr(first), -1);
  EXPECT_FALSE(B(first, "Open", {I(3)}));
  EXPECT_EQ(LastErr(first), -1);
  // The failed Open has still left the object pointing at index 3, so it must be opened on a valid
  // index before it can be saved again.
  EXPECT_FALSE(B(first, "Save")) << "index 3 is past the end";
  EXPECT_TRUE(B(first, "Open", {I(0)}));
  EXPECT_EQ(S(first, "GetProperty", {T("ra_AccountName")}), "box 1");
  EXPECT_TRUE(B(first, "Delete"));
  EXPECT_EQ(N(first, "Count"), 0);
  // Deleting its own account turns the object back into a new one, which is why the second Delete
  // has nothing to remove.
  EXPECT_TRUE(dynamic_cast<RemoteAccountObject*>(first.get())->is_new());
  EXPECT_FALSE(B(first, "Delete")) << "a new object has no index";
}

TEST_F(RemoteAccountObjectTest, TheAccountsScheduleTravelsInAScheduleObject) {
  auto ra = Create(kRemoteAccountObjectProgId);
  EXPECT_TRUE(B(ra, "New"));
  Ref<platform::AutoObject> s = Call(ra, "GetSchedule", {T("ra_AccountSchedule")}).value.ObjectRef();
  ASSERT_TRUE(s);
  EXPECT_TRUE(B(s, "Add"));
  EXPECT_TRUE(B(s, "SetProperty", {T("sch_TimeOfDay"), I(86399)}));
  EXPECT_TRUE(B(ra, "SetSchedule", {T("ra_AccountSchedule"), Variant::Dispatch(s)}));
  // The list is still empty: the schedule has reached the object's copy of the account, and only
  // Save below stores it.
  EXPECT_EQ(GetRACountImpl(), 0) << "SetSchedule changes the object only";
  EXPECT_TRUE(B(ra, "Save"));
  store::RemoteAccountRecord stored;
  ASSERT_EQ(LoadRAImpl(0, stored.data(), 1828), 1828);
  // The schedule starts at byte 256 of the account record, so its count is there and item 0's time
  // at 256 + 4 + 8.
  EXPECT_EQ(stored.GetU16(256), 1);
  EXPECT_EQ(stored.GetDate(256 + 12), 86399 / 86400.0);
  // Not a schedule: the record's name text.
  EXPECT_EQ(Call(ra, "GetSchedule", {T("ra_AccountName")}).value.type(), platform::VT_EMPTY);
}

}  // namespace
}  // namespace api
