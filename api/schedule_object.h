// schedule_object.h - "ZorlaCOM.ScheduleObject": one 284-byte schedule of
// up to seven items, one of them selected, edited field by field. It is how
// schedules cross the automation interface: APIObject.GetSchedule and
// RemoteAccountObject.GetSchedule hand one out filled, and SetSchedule takes
// one back.
//
//   s = api.GetSchedule("Schedule149")     ' a ScheduleObject, or empty
//   s.Add()                                ' true: item 0 added and selected
//   s.SetProperty(10, 43200)               ' noon for the selected item
//   api.SetSchedule("Schedule149", s)
//
// Policies:
// - Add, Delete and Select answer whether they changed or selected
//   something; Delete of an index at or past the count changes nothing.
// - The schedule transfer reaches the record of a ScheduleObject of this
//   library in the same process only (Data is an opaque handle, never an
//   address); anything else handed to SetSchedule makes it answer false.
// - Conventions of the automation server (api/com_server.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "api/com_server.h"
#include "store/config/schedule_record.h"

namespace api {

inline constexpr std::string_view kScheduleObjectProgId = "ZorlaCOM.ScheduleObject";
extern const platform::ClassInfo kScheduleObjectClass;

class ScheduleObject : public ComObject {
 public:
  ScheduleObject();

  int32_t LastErr();
  int32_t Data();
  // True when an item was added (it becomes the selected one); false with
  // seven items.
  bool Add();
  // True when item `index` was removed (item 0 is then selected).
  bool Delete(int32_t index);
  // True when `index` (0 to 6) is now selected.
  bool Select(int32_t index);
  // The number of items in use: the stored count, a corrupt count above 7
  // read as 7 (the items the record can hold).
  int32_t Count();
  // Sets the count when 0 to 7; other values change nothing.
  void SetCount(int32_t value);
  // The property read and write on the selected item (ids of the schedule
  // exports); failures as AccountObject's.
  Outcome<platform::Variant> GetProperty(platform::Variant command);
  Outcome<bool> SetProperty(platform::Variant command, platform::Variant value);

  store::ScheduleRecord record() const { return record_; }
  void set_record(const store::ScheduleRecord& r) { record_ = r; }
  int32_t current() const { return current_; }

 private:
  store::ScheduleRecord record_;
  int32_t current_ = 0;
};

// A reader or writer of one schedule-valued setting with the flat
// interface's results (the getter's bytes, or 0 / negative).
using ScheduleGetter = std::function<int32_t(int32_t id, void* buffer, int32_t length)>;
using ScheduleSetter = std::function<int32_t(int32_t id, const void* value, int32_t length)>;

// The schedule transfer. Get: a new ScheduleObject filled with the 284
// bytes of setting `command` when the getter answers exactly 284, else
// VT_EMPTY; fails the call for an unknown property name or when the object
// cannot be created. Set: true when the schedule of the ScheduleObject in
// `schedule` was handed to the setter and it answered 0 or more; false for
// anything that is no such object. LastErr of the caller is not touched.
Outcome<platform::Variant> GetScheduleTransfer(const platform::Variant& command, const ScheduleGetter& get);
Outcome<bool> SetScheduleTransfer(const platform::Variant& command, const platform::Variant& schedule,
                                  const ScheduleSetter& set);

}  // namespace api
