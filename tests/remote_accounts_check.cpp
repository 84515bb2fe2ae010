// Remote accounts made through the exports, read back by the independent
// reader of "remote.cfg" (tests/remote_reader.py): the fields, the schedule
// set item by item, and the file after adds, a save and a delete.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "api/library.h"
#include "api/marshal.h"
#include "api/remote_exports.h"
#include "api/schedule_exports.h"
#include "api/test_installation.h"
#include "base/test_support.h"
#include "tests/run_capture.h"

namespace api {
namespace {

using Rec = std::array<std::byte, 1828>;

// A failed ASSERT_EQ returns from this helper alone, so the caller goes on with the next field;
// the id in the message tells which setting was refused.
void Text(Rec& r, int32_t id, const std::string& v) {
  ASSERT_EQ(SetRASettingImpl(r.data(), 1828, id, v.data(), static_cast<int32_t>(v.size())), 0) << id;
}
void Int(Rec& r, int32_t id, int32_t v) { ASSERT_EQ(SetRASettingImpl(r.data(), 1828, id, &v, 4), 0) << id; }
// The schedule lies inside the account record, 284 bytes from offset 256 (256 to 539), so the
// schedule setter gets a pointer into the same bytes that SaveRAImpl later stores.
void ScheduleItem(Rec& r, int32_t item, int32_t id, int32_t v) {
  ASSERT_EQ(SetScheduleSettingImpl(r.data() + 256, 284, item, id, &v, 4), 0) << id;
}

// The record starts zeroed, so fields not set here, such as the expected UseAPOP and LocalDomain,
// read back as 0 or empty.
Rec Account(const std::string& name, const std::string& work) {
  Rec r{};
  Text(r, 224, name);
  Text(r, 227, name + "-user");
  Text(r, 234, "secret-" + name);
  Text(r, 244, work);
  Text(r, 230, std::string(70, 'm'));  // cut to 60
  Int(r, 228, 1);
  Int(r, 240, 30);
  Int(r, 241, 70000);                  // 16 bits kept: 4464
  Int(r, 247, 0x1FE);                  // low byte kept: 254
  Int(r, 243, 1);
  return r;
}

TEST(RemoteAccountsAgreeWithPython, AddSaveDeleteAsTheReaderSeesThem) {
  TestInstallation inst;
  ASSERT_EQ(InitLibrary(inst.path()), 0);
  const std::string config = inst.file("config/");
  // The empty suffix stands for the work file itself, so each of the two accounts owns four files
  // for the delete to remove or spare.
  for (const char* s : {"", ".hdr", ".dom", ".rt"}) {
    base::WriteFileForTest(config + "one" + std::string(s), "x");
    base::WriteFileForTest(config + "two" + std::string(s), "x");
  }
  Rec a = Account("one", "one");
  Rec b = Account("two", "two");
  Rec c = Account("three", "");
  ASSERT_EQ(AddRAImpl(a.data(), 1828), 0);
  ASSERT_EQ(AddRAImpl(b.data(), 1828), 0);
  ASSERT_EQ(AddRAImpl(c.data(), 1828), 0);
  // The second account gets a schedule of two items and is saved again.
  const int32_t on = 1;
  ASSERT_EQ(SetScheduleSettingImpl(b.data() + 256, 284, 0, 0, &on, 4), 0);
  // Offset 256 is the first byte of the schedule, and the setter calls fill items without being
  // given a count; the reader is expected to find 2 here.
  b[256] = std::byte{2};  // the item count, kept by the schedule's owner
  ScheduleItem(b, 0, 10, 3600);
  ScheduleItem(b, 0, 2, 1);
  ScheduleItem(b, 1, 10, 86399);
  ScheduleItem(b, 1, 11, -7);
  ScheduleItem(b, 1, 13, 15);
  ScheduleItem(b, 1, 9, 5);
  // Indexes count from 0 in the order of the adds, so 1 is "two". The save has to come before the
  // delete, which moves "two" to index 0 and "three" to 1.
  ASSERT_EQ(SaveRAImpl(1, b.data(), 1828), 0);
  ASSERT_EQ(DeleteRAImpl(0), 0);

  const std::string expect = inst.file("expect.json");
  // The raw string is closed and reopened around the 60 letters, the part of the 70 set in Account
  // that the field keeps.
  base::WriteFileForTest(expect, R"([
 {"fields": {"AccountName": "two", "RemoteUser": "two-user", "RemotePassword": "secret-two",
   "WorkFileBase": "two", "NameMatchAddress": ")" + std::string(60, 'm') + R"(",
   "FindRecipients": 1, "DeleteAfterDays": 30, "DeleteAllAtCount": 4464, "RASetting247": 254,
   "LeaveOnServer": 1, "UseAPOP": 0, "LocalDomain": ""},
  "schedule": {"count": 2, "enabled": 1, "items": [
   {"seconds": 3600, "flags": {"2": 1, "8": 0}},
   {"seconds": 86399, "number11": -7, "number13": 15.0, "number9": 5}]}},
 {"fields": {"AccountName": "three", "WorkFileBase": ""}, "schedule": {"count": 0}}
])");
  std::string out;
  EXPECT_EQ(RunCapturing({MAILSUITE_PYTHON, MAILSUITE_SOURCE_DIR "/tests/remote_reader.py", "check",
                          config + "remote.cfg", expect},
                         &out),
            0)
      << out;
  // Deleting account 0 takes the four files named by its work file base with it, while those of
  // "two" stay although its index has changed.
  for (const char* s : {"", ".hdr", ".dom", ".rt"}) {
    EXPECT_FALSE(base::ExistsForTest(config + "one" + std::string(s))) << s;
    EXPECT_TRUE(base::ExistsForTest(config + "two" + std::string(s))) << s;
  }
}

}  // namespace
}  // namespace api
