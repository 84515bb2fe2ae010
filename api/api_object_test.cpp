/*
 * Checks the automation interface in two layers: first the conversion helpers as plain functions,
 * then live objects created by program id and called by member name, the way a client script
 * reaches them. A typical test makes a call, compares the returned value, and then reads LastErr
 * on the same object, because the next call may overwrite it. The configuration, the property-name
 * table, the component channel, the anti-spam services and the database library are shared by the
 * whole process. Tests that swap the channel or the services therefore put the previous ones back,
 * and several tests depend on the exact order of load, save, reset and unload.
 */
#include "api/api_object.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <ctime>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "antispam/antispam_module.h"
#include "antispam/spam_settings.h"
#include "api/account_exports.h"
#include "api/com_objects_for_test.h"
#include "api/settings_exports.h"
#include "base/clock.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "net/component_control.h"
#include "store/config/config.h"
#include "store/config/db_library.h"
#include "store/config/locks.h"
#include "store/neighbours.h"

namespace api {
namespace {

using platform::Ref;
using platform::Variant;

// The default domain fills in when the address has no "@" or nothing after it. An empty alias
// stays empty, so "" gives "" and "default.org".
TEST(ComConventionsTest, SplitAddressDefault) {
  struct Case {
    const char* address;
    const char* alias;
    const char* domain;
    const char* why;
  };
  const Case cases[] = {
      {"john@example.com", "john", "example.com", ""},
      {" john @ example.com ", "john", "example.com", "blanks around either part go"},
      {"john", "john", "default.org", "no domain: the default"},
      {"john@", "john", "default.org", "an empty domain: the default"},
      {"a@b@c", "a", "b", "two \"@\": the part between them"},
      {"", "", "default.org", ""},
  };
  for (const Case& c : cases) {
    auto [alias, domain] = SplitAddressDefault(c.address, "default.org");
    EXPECT_EQ(alias, c.alias) << "\"" << c.address << "\" " << c.why;
    EXPECT_EQ(domain, c.domain) << "\"" << c.address << "\" " << c.why;
  }
  // Both halves are 300 characters and use different letters, so the limit of 255 has to be
  // applied to each part and not to the address as a whole.
  auto [alias, domain] = SplitAddressDefault(std::string(300, 'a') + "@" + std::string(300, 'b'), "x");
  EXPECT_EQ(alias.size(), 255u);
  EXPECT_EQ(domain.size(), 255u);
}

// The result code decides whether the buffer counts: with 0 or a negative code the text is empty
// even though the buffer holds "a". With 5 bytes "a", NUL, "b", NUL, NUL, the NUL ending each name
// becomes ";" and the closing NUL stays.
TEST(ComConventionsTest, ZeroListToText) {
  struct Case {
    std::string buffer;
    int32_t r;
    std::string want;
  };
  // The std::string constructors take explicit lengths because a plain literal would end at its
  // first NUL, and the closing NUL of the expected text would not be compared.
  const Case cases[] = {
      {std::string("a\0b\0\0", 5), 5, std::string("a;b;\0", 5)},
      {std::string("\0", 1), 1, std::string("\0", 1)},
      {std::string("a\0", 2), 0, ""},
      {std::string("a\0", 2), -3, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZeroListToText(c.buffer, c.r), c.want) << "r " << c.r;
  }
}

// Covers both directions: a variant turned into the bytes of a setting, and those bytes turned
// back into a variant of the matching type.
TEST(ComConventionsTest, SettingBuffers) {
  struct Case {
    Variant value;
    PropertyType type;
    std::string want_bytes;
    const char* why;
  };
  // 46000.5 has an exact binary form, so the copy through eight raw bytes can be compared with
  // plain equality further down.
  double day = 46000.5;
  std::string day_bytes(8, '\0');
  std::memcpy(day_bytes.data(), &day, 8);
  const Case cases[] = {
      {Variant::I4(0x01020304), PropertyType::kInteger, std::string("\x04\x03\x02\x01", 4), "little-endian"},
      {Variant::FromUtf8("x"), PropertyType::kInteger, std::string(4, '\0'), "not a number: 0"},
      {Variant::Date(day), PropertyType::kDate, day_bytes, ""},
      {Variant::I4(-7), PropertyType::kString, "-7", "a number as text"},
      {Variant::FromUtf8(std::string(300, 'z')), PropertyType::kString, std::string(255, 'z'), "cut to 255"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VariantToSettingBuffer(c.value, c.type), c.want_bytes) << c.why;
  }
  Variant d = SettingBufferToVariant(PropertyType::kDate, day_bytes);
  EXPECT_EQ(d.type(), platform::VT_R8);
  EXPECT_EQ(d.r8(), day);
  // Only one of the four integer bytes is supplied. 05 is the lowest byte, so the value is 5 when
  // the other three are taken as 0.
  Variant n = SettingBufferToVariant(PropertyType::kInteger, std::string("\x05", 1));
  EXPECT_EQ(n.type(), platform::VT_I4);
  EXPECT_EQ(n.i4(), 5) << "missing bytes read as 0";
  EXPECT_EQ(SettingBufferToVariant(PropertyType::kDate, "").r8(), 0.0);
  // The length of 3 is given on both sides so that the NUL inside the text has to survive the
  // conversion.
  EXPECT_EQ(SettingBufferToVariant(PropertyType::kString, std::string("a\0b", 3)).ToUtf8(), std::string("a\0b", 3));
}

// A stand-in reader of one setting whose value is `g_value_size` bytes
// long ('v' bytes; -1 for an unknown setting): it answers like
// GetConfigSetting and records the buffer length of every call, and whether
// each buffer arrived zero-filled.
int32_t g_value_size = 0;
// Buffer lengths in call order; the case loop clears them before each read.
std::vector<int32_t> g_calls;
// Turns false at the first non-zero byte and stays so until the case loop sets it to true again.
bool g_buffers_zeroed = true;

int32_t RecordingReader(int32_t, void* buffer, int32_t length) {
  g_calls.push_back(length);
  const auto* bytes = static_cast<const char*>(buffer);
  // This has to run before the memset below, which would overwrite what the caller passed in.
  for (int32_t i = 0; i < length; ++i) g_buffers_zeroed = g_buffers_zeroed && bytes[i] == '\0';
  if (g_value_size < 0) return g_value_size;
  // -3 is the answer that makes the caller try again with a larger buffer. A value of 3000 bytes
  // gets -3 at lengths 255 and 2303 and is delivered at 4351.
  if (length < g_value_size) return -3;
  std::memset(buffer, 'v', static_cast<size_t>(g_value_size));
  return g_value_size;
}

TEST(ComConventionsTest, ConfigSettingTextGrowsTheBufferBy2048) {
  struct Case {
    int32_t value_size;  // < 0: the reader's failure code
    std::vector<int32_t> want_calls;
    int32_t want_result;
    const char* why;
  };
  // The full series of lengths is 255 + 2048 * k for k = 0 to 15, ending at 255 + 30720 = 30975.
  // One more step would give 33023, which is past the 32768 limit.
  std::vector<int32_t> sixteen;
  for (int32_t size = 255; size < 32768; size += 2048) sixteen.push_back(size);
  ASSERT_EQ(sixteen.size(), 16u);
  ASSERT_EQ(sixteen.back(), 30975);
  // The sizes sit on the edges of the series: 255 fits the first buffer and 256 needs the second,
  // 30975 fits the last one and 30976 fits none. Failure codes other than -3 must end the search
  // after one call, since a larger buffer cannot cure them.
  const Case cases[] = {
      {3000, {255, 2303, 4351}, 3000, "3000 bytes: the third call"},
      {0, {255}, 0, ""},
      {255, {255}, 255, "fits the first buffer exactly"},
      {256, {255, 2303}, 256, ""},
      {4351, {255, 2303, 4351}, 4351, ""},
      {30975, sixteen, 30975, "the largest buffer"},
      {30976, sixteen, -3, "too long: 16 calls, then -3 stays"},
      {-1, {255}, -1, "an unknown setting stops at once"},
      {-5, {255}, -5, "not initialised stops at once"},
  };
  // The recorder's state is global, so it is set anew before each read; otherwise the calls of one
  // case would be counted in the next.
  for (const Case& c : cases) {
    g_value_size = c.value_size;
    g_calls.clear();
    g_buffers_zeroed = true;
    auto [r, text] = GetConfigSettingText(7, &RecordingReader);
    EXPECT_EQ(r, c.want_result) << "size " << c.value_size << " " << c.why << ": got " << r << ", want "
                                << c.want_result;
    EXPECT_EQ(g_calls, c.want_calls) << "size " << c.value_size << " " << c.why << ": got " << g_calls.size()
                                     << " calls, want " << c.want_calls.size();
    EXPECT_TRUE(g_buffers_zeroed) << "size " << c.value_size;
    // A failed read must come with an empty text and not with the last buffer, which would be full
    // of NULs.
    const std::string want = c.want_result >= 0 ? std::string(static_cast<size_t>(c.want_result), 'v') : "";
    EXPECT_EQ(text, want) << "size " << c.value_size << ": got " << text.size() << " bytes, want " << want.size();
  }
}

// Records the component requests instead of sending them.
class RecordingChannel : public net::ComponentChannel {
 public:
  // Answers false, as if nobody had taken the request. The methods under test are still expected
  // to succeed, because they do not report what became of a request.
  bool NotifyService(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) override {
    sent.emplace_back(component, msg, wparam, lparam);
    return false;
  }
  // This call and the one below record nothing, so a request sent through either of them would
  // leave `sent` empty and fail the count in ComponentRequests.
  int32_t SendComponentMessage(uint8_t, uint32_t, uint32_t, uint32_t) override { return 0; }
  bool PostComponentMessage(uint8_t, uint32_t, uint32_t, uint32_t) override { return false; }
  // Component, message, wparam and lparam in sending order; the component is widened to int so
  // that it prints as a number.
  std::vector<std::tuple<int, uint32_t, uint32_t, uint32_t>> sent;
};

// Gives these tests a suite name of their own; the set-up and the call helpers come from
// ComObjectsTest.
class ApiObjectTest : public ComObjectsTest {};

// The steps build on one another: the table starts with two domains, the look-ups leave it alone,
// and the rename and delete at the end change it.
TEST_F(ApiObjectTest, DomainTable) {
  auto api = Create(kApiObjectProgId);
  // The NUL is appended as a character because the literal alone would end before it.
  EXPECT_EQ(S(api, "GetDomainList"), std::string("example.com;other.org;") + '\0');
  EXPECT_EQ(LastErr(api), 0);
  EXPECT_EQ(N(api, "GetDomainCount"), 2);
  EXPECT_EQ(LastErr(api), 0) << "a count reads as 0";
  EXPECT_EQ(S(api, "GetDomain", {I(1)}), "other.org");
  // Indexes beyond the end and below zero give an empty name rather than a failed call.
  EXPECT_EQ(S(api, "GetDomain", {I(5)}), "");
  EXPECT_EQ(S(api, "GetDomain", {I(-1)}), "");
  // The look-up ignores letter case, and so does DeleteDomain at the end of this test.
  EXPECT_EQ(N(api, "GetDomainIndex", {T("OTHER.ORG")}), 1);
  EXPECT_EQ(N(api, "GetDomainIndex", {T("nosuch.net")}), -1);
  EXPECT_EQ(LastErr(api), -1);
  EXPECT_FALSE(B(api, "DeleteDomain", {T("nosuch.net")}));
  EXPECT_EQ(LastErr(api), -3);

  // A domain that cannot be opened is no call error: the call returns S_OK with an empty value,
  // and only LastErr tells the client why.
  CallResult none = Call(api, "OpenDomain", {T("nosuch.net")});
  EXPECT_EQ(none.hr, platform::S_OK);
  EXPECT_TRUE(none.value.empty());
  EXPECT_EQ(LastErr(api), -1);
  // NewDomain accepts a name that is not in the table and does not enter it there: the list read
  // after the rename still has two names.
  auto made = Child(api, "NewDomain", "any.name");
  ASSERT_TRUE(made);
  EXPECT_EQ(LastErr(api), 0);
  EXPECT_EQ(Call(made, "Name", {}, platform::InvokeKind::kGet).value.ToUtf8(), "any.name");

  EXPECT_TRUE(B(api, "RenameDomain", {T("other.org"), T("renamed.org")}));
  EXPECT_EQ(S(api, "GetDomainList"), std::string("example.com;renamed.org;") + '\0');
  EXPECT_TRUE(B(api, "DeleteDomain", {T("Example.COM")}));
  EXPECT_EQ(N(api, "GetDomainCount"), 1);
}

// GetDomainList sizes its buffer by the domain count and fills it: both
// under one hold of the lock, or a domain added in between leaves the
// buffer too small (-3 and an empty list). Names of the full 91 bytes leave
// 4 bytes of room each, less than one more name needs.
TEST_F(ApiObjectTest, DomainListStaysWholeWhileDomainsAreAdded) {
  // Both initial domains are removed so that the table holds nothing but 91-byte names; the check
  // in the loop accepts no other length.
  auto api = Create(kApiObjectProgId);
  ASSERT_TRUE(B(api, "DeleteDomain", {T("example.com")}));
  ASSERT_TRUE(B(api, "DeleteDomain", {T("other.org")}));
  // 2 digits + 58 + 1 dot + 22 + 8 for ".example" make 91. Starting at 10 keeps the number at two
  // digits for the eight names in use.
  auto long_name = [](int i) {
    std::string n = std::to_string(10 + i) + std::string(58, 'a') + "." + std::string(22, 'b') + ".example";
    return n;  // 91 bytes
  };
  ASSERT_EQ(long_name(0).size(), 91u);

  std::atomic<bool> done{false};
  // Changes the table through the exported functions and not through an APIObject, so the mutex of
  // the object that lists the domains gives no protection here; only the lock of the shared
  // configuration can.
  std::thread adder([&] {
    std::array<std::byte, 913> record{};
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 8; ++i) EXPECT_EQ(AddDomainImpl(long_name(i).c_str(), record.data(), 913), 0);
      // Removing index 0 eight times works because the remaining domains move down after each
      // removal. Every round therefore ends with an empty table, and the next can add the same
      // names again.
      for (int i = 0; i < 8; ++i) EXPECT_EQ(DeleteDomainImpl(0), 0);
    }
    done = true;
  });
  int lists = 0;
  int broken = 0;
  std::string first_broken;
  while (!done) {
    // No other thread uses this object, so the LastErr read next belongs to this list.
    const std::string list = S(api, "GetDomainList");
    const int32_t err = LastErr(api);
    ++lists;
    // Whole: LastErr 0 (a list read), every name complete and ";"-ended,
    // one NUL at the end.
    bool whole = err == 0 && !list.empty() && list.back() == '\0';
    // Steps from one ";" to the next and stops before the closing NUL. An empty table gives the
    // NUL alone, which never enters the loop and counts as whole. A missing ";" clears `whole`,
    // which ends the loop.
    for (size_t at = 0; whole && at + 1 < list.size();) {
      const size_t semi = list.find(';', at);
      whole = semi != std::string::npos && semi - at == 91;
      at = semi + 1;
    }
    // The counter goes up for broken lists only, and its old value of 0 picks the first of them
    // for the message.
    if (!whole && broken++ == 0) first_broken = "LastErr " + std::to_string(err) + ", " + std::to_string(list.size()) + " bytes";
  }
  adder.join();
  EXPECT_EQ(broken, 0) << broken << " of " << lists << " lists broken; the first: " << first_broken;
}

// Follows one setting through memory, the file and a fresh load, and then makes the save fail.
TEST_F(ApiObjectTest, SettingsByNameAndSave) {
  auto api = Create(kApiObjectProgId);
  EXPECT_TRUE(B(api, "SetProperty", {T("ServerName"), T("mail.example.com")}));
  // The name is written in another letter case than in the SetProperty call, so the look-up has to
  // ignore case.
  EXPECT_EQ(S(api, "GetProperty", {T("servername")}), "mail.example.com");
  EXPECT_EQ(LastErr(api), 0);
  EXPECT_TRUE(B(api, "Save"));
  EXPECT_EQ(LastErr(api), 0);
  // Discards the configuration in memory, so the value read after the new load can only have come
  // from "settings.cfg".
  ResetLibraryForTest();
  ASSERT_EQ(InitLibrary(inst_.path()), 0);
  EXPECT_EQ(S(api, "GetProperty", {T("ServerName")}), "mail.example.com") << "read back from the file";

  // A value longer than the first buffer is read by growing it.
  std::vector<char> big(32768);
  // The direct read into 32768 bytes gives the reference value. It has to exceed 255 bytes, or
  // GetProperty would get by with its first buffer and the growing would go untested.
  const int32_t n = GetConfigSettingImpl(4097, big.data(), static_cast<int32_t>(big.size()));
  ASSERT_GT(n, 255);
  EXPECT_EQ(S(api, "GetProperty", {T("4097")}), std::string(big.data(), static_cast<size_t>(n)));

  // Unlike an unknown domain, an unknown property name fails the call itself. The details are in
  // the error info, where the name appears in lower case.
  CallResult bad = Call(api, "GetProperty", {T("ServerNam")});
  EXPECT_EQ(bad.hr, platform::E_UNEXPECTED);
  ASSERT_TRUE(platform::GetErrorInfo().has_value());
  EXPECT_EQ(platform::GetErrorInfo()->description, "Property servernam not found");
  EXPECT_EQ(platform::GetErrorInfo()->source, "ZorlaCOM.APIObject");

  // A save that cannot write "settings.cfg" answers false.
  ASSERT_EQ(std::remove((config() + "/settings.cfg").c_str()), 0);
  // A folder under the file's name blocks the write whatever rights the test runs with; read-only
  // permissions would not stop root.
  ASSERT_EQ(mkdir((config() + "/settings.cfg").c_str(), 0755), 0);
  EXPECT_FALSE(B(api, "Save"));
  EXPECT_EQ(LastErr(api), -1);
  // The failed save must leave the configuration marked as unsaved, so that a later save still has
  // something to write.
  EXPECT_TRUE(HasUnsavedChanges());
}

TEST_F(ApiObjectTest, InitWhileLoadedKeepsTheConfiguration) {
  auto api = Create(kApiObjectProgId);
  // The configuration is loaded and its file unchanged, so Init answers true without trying the
  // folder it was given, even though that folder does not exist.
  EXPECT_TRUE(B(api, "Init", {T("/nonexistent/folder")}));
  EXPECT_EQ(LastErr(api), 0);
  EXPECT_EQ(N(api, "GetDomainCount"), 2);

  // The library's own save does not count as a change of "settings.cfg",
  // whatever the file's time was before it.
  const std::string settings = config() + "/settings.cfg";
  // One entry for the access time and one for the modification time, in the order utimensat
  // expects.
  const timespec hour_ago[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, settings.c_str(), hour_ago, 0), 0);
  // Loads again so that the library knows the file by its old time. The save that follows then
  // moves the time by an hour, and Init must still not take that for a change from outside.
  ASSERT_EQ(InitLibrary(inst_.path()), 0);
  EXPECT_TRUE(B(api, "Save"));
  EXPECT_TRUE(B(api, "Init", {T("/nonexistent/folder")}));
  EXPECT_EQ(N(api, "GetDomainCount"), 2);

  // A change made by someone else is read again; a bad folder then fails.
  ASSERT_EQ(utimensat(AT_FDCWD, settings.c_str(), hour_ago, 0), 0);
  // The file's time now lies before the one the library's save left. An older time counts as a
  // change just as a newer one would, so Init goes to the given folder and fails with -4.
  EXPECT_FALSE(B(api, "Init", {T("/nonexistent/folder")}));
  EXPECT_EQ(LastErr(api), -4);
  EXPECT_EQ(N(api, "GetDomainCount"), 2) << "the failed reload keeps the configuration";
}

TEST_F(ApiObjectTest, ComponentRequests) {
  RecordingChannel channel;
  // The channel is global to the process; the previous one is kept to be put back at the end.
  net::ComponentChannel* previous = net::SetComponentChannel(&channel);
  auto api = Create(kApiObjectProgId);
  using R = std::tuple<int, uint32_t, uint32_t, uint32_t>;
  struct Case {
    const char* method;
    std::vector<Variant> args;
    R want;
  };
  // Each row expects component, message, wparam and lparam. A single index travels in lparam.
  // FTPSyncNow packs two numbers there, the host in the upper 16 bits and the item in the lower: 1
  // * 65536 + 2 = 65538.
  const Case cases[] = {
      {"ConnectNow", {}, R{2, 1290, 0, 0}},
      {"SpamCompactDB", {}, R{0, 1440, 3, 0}},
      {"AntiSpamUpdate", {}, R{2, 1280, 6, 0}},
      {"AntiVirusUpdate", {}, R{2, 1280, 3, 0}},
      {"ETRNNow", {Variant::I4(4)}, R{0, 1280, 1, 4}},
      {"FTPSyncNow", {Variant::I4(1), Variant::I4(2)}, R{2, 1280, 7, 65538}},
      {"RemoteAccountNow", {Variant::I4(9)}, R{1, 1280, 1, 9}},
      {"RemoteServerWatchdogNow", {}, R{2, 1280, 4, 0}},
      {"TaskEventNow", {Variant::I4(3)}, R{2, 1280, 5, 3}},
  };
  for (const Case& c : cases) {
    channel.sent.clear();
    platform::Variant result;
    EXPECT_EQ(api->InvokeByName(c.method, platform::InvokeKind::kMethod, c.args, &result), platform::S_OK);
    // Exactly one request per call: none would be a lost request, two would start the work twice.
    ASSERT_EQ(channel.sent.size(), 1u) << c.method;
    EXPECT_EQ(channel.sent[0], c.want) << c.method;
  }
  // `channel` lives in this function, so the global pointer has to leave it before the test
  // returns.
  net::SetComponentChannel(previous);
}

TEST_F(ApiObjectTest, OnlyTheRegisteredClassesCanBeCreated) {
  platform::Ref<platform::AutoObject> o;
  // Creation by an unregistered name must fail and leave the reference empty.
  EXPECT_EQ(platform::CreateObject("ZorlaCOM.ServiceObject", &o), platform::REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(o);
  platform::Ref<platform::AutoObject> stats;
  EXPECT_EQ(platform::CreateObject("ZorlaCOM.StatisticsObject", &stats), platform::S_OK);
  EXPECT_TRUE(stats);
  auto api = Create(kApiObjectProgId);
  // GetSchedule treats an unknown name like GetProperty does: the call fails, and no empty value
  // is returned.
  EXPECT_EQ(Call(api, "GetSchedule", {T("x")}).hr, platform::E_UNEXPECTED) << "an unknown property name";
}

TEST_F(ApiObjectTest, BackupRestoreAndSpamIndex) {
  auto api = Create(kApiObjectProgId);
  // The package is placed beside the configuration folder, outside the files it is made from and
  // restored over.
  const std::string package = config() + "/../backup.pkg";
  EXPECT_TRUE(B(api, "BackupConfig", {T(package)}));
  EXPECT_EQ(LastErr(api), 0);
  EXPECT_FALSE(B(api, "BackupConfig", {T(config() + "/no/such/folder/x.pkg")}));
  EXPECT_EQ(LastErr(api), -1);
  // Depends on the package written by the first BackupConfig call; the failed backup in between
  // used another path.
  EXPECT_TRUE(B(api, "RestoreConfig", {T(package)}));
  EXPECT_EQ(LastErr(api), 0);
  EXPECT_FALSE(B(api, "RestoreConfig", {T("")})) << "an empty path is a text, not nil";
  EXPECT_EQ(LastErr(api), -1);
  // No address: the request alone (nobody listens here), which counts as done.
  EXPECT_TRUE(B(api, "SpamIndexNow", {T("")}));
  EXPECT_EQ(LastErr(api), 0);
  // With an address the answer depends on that address, so the call can fail where the bare
  // request above could not.
  EXPECT_FALSE(B(api, "SpamIndexNow", {T("nobody@example.com")}));
  EXPECT_EQ(LastErr(api), -1);
}

// The settings that are no plain record field answer through GetProperty by
// the generated unit's names and by number, in the form the export gives.
TEST_F(ApiObjectTest, GetPropertyReachesTheComputedSettings) {
  // Two of the settings are read both by name and by number, and both ways must lead to the same
  // value.
  auto api = Create(kApiObjectProgId);
  struct Case {
    const char* name;
    Variant want;
  } cases[] = {
      {"InterfaceVersion", T("8.3.5")},
      {"4096", T("8.3.5")},
      {"ConfigFolder", T(store::TheConfig().GetFolders().config)},
      {"170", T(store::TheConfig().GetFolders().config)},
      {"AntiSpamVersion", T("3.1 (1.5)")},
      {"MigrationAccountsFailed", I(0)},
  };
  for (const Case& c : cases) {
    CallResult got = Call(api, "GetProperty", {T(c.name)});
    ASSERT_EQ(got.hr, platform::S_OK) << c.name;
    // The type is compared as well as the text, because the number 0 and the text "0" would look
    // the same after ToUtf8.
    EXPECT_EQ(got.value.type(), c.want.type()) << c.name;
    EXPECT_EQ(got.value.ToUtf8(), c.want.ToUtf8()) << c.name;
  }
  // Writing a read-only setting is refused with false and LastErr -1; the name is known, so the
  // call itself does not fail.
  EXPECT_FALSE(B(api, "SetProperty", {T("InterfaceVersion"), T("9.9")})) << "read-only";
  EXPECT_EQ(LastErr(api), -1);
  EXPECT_FALSE(B(api, "SetProperty", {T("ConfigFolder"), T("/elsewhere")})) << "read-only";
  EXPECT_TRUE(B(api, "SetProperty", {T("LookupSeparator"), T("|")}));
  // Written by name and read back by number, which shows that both reach the same setting.
  CallResult separator = Call(api, "GetProperty", {T("364")});
  EXPECT_EQ(separator.value.type(), platform::VT_BSTR);
  EXPECT_EQ(separator.value.ToUtf8(), "|");

  // "SettingsRecordText" carries the settings record as one text. It is taken while the name is
  // "before.example", the name is then changed, and writing the text back has to undo that change.
  EXPECT_TRUE(B(api, "SetProperty", {T("ServerName"), T("before.example")}));
  const std::string whole = S(api, "GetProperty", {T("SettingsRecordText")});
  ASSERT_FALSE(whole.empty());
  EXPECT_TRUE(B(api, "SetProperty", {T("ServerName"), T("after.example")}));
  EXPECT_TRUE(B(api, "SetProperty", {T("SettingsRecordText"), T(whole)}));
  EXPECT_EQ(S(api, "GetProperty", {T("ServerName")}), "before.example");
}

// Constants for settings, domain and account fields of each value type.
constexpr std::string_view kFallbackConstants =
    "  TarpitMinutes = 29; // integer\r\n"
    "  Setting93 = 93; // string\r\n"
    "  DomainDiskQuota = 11; // integer\r\n"
    "  u_ForwardTo = 45; // string\r\n";

// A value that does not convert falls back: an integer property stores 0,
// a date property the current local date and time, a text property of 300
// characters its first 255. Each row first stores another value, so an
// untouched field is caught.
TEST_F(ApiObjectTest, SetPropertyFallsBackForValuesThatDoNotConvert) {
  // Appends the extra constants to the generated ones so that a property of each value type can be
  // found by name.
  base::WriteFileForTest(inst_.path() + "/api/delphi/apiconst.pas",
                         GeneratedApiConstants() + std::string(kFallbackConstants));
  // The table of names is kept once it has been read, so one loaded earlier would not know the
  // constants just added.
  ResetPropertyTable();
  // The fallback date is local time. With the zone fixed to UTC the expected day number does not
  // depend on the machine.
  base::ScopedTz tz("UTC0");
  base::ManualClock clock;
  // 1765281600 / 86400 = 20431.5 days since 1970. The automation date scale counts 1970-01-01 as
  // day 25569, and 25569 + 20431.5 = 46000.5.
  clock.SetWallUnix(1765281600);  // 2025-12-09 12:00:00: day 46000.5
  base::ScopedClock use(clock);

  // The same fallback rule is tried on the global settings, on a domain and on an account, which
  // are three separate objects with their own SetProperty.
  auto api = Create(kApiObjectProgId);
  auto dom = Create(kDomainObjectProgId);
  auto acc = Create(kAccountObjectProgId);
  ASSERT_TRUE(B(dom, "Open", {T("example.com")}));
  ASSERT_TRUE(B(acc, "New", {T("john@example.com")}));
  std::string long_text;
  // Running through the alphabet makes the beginning and the end of the text differ, so a cut at
  // the wrong end or the wrong place would be noticed.
  for (int i = 0; i < 300; ++i) long_text += static_cast<char>('a' + i % 26);

  struct Case {
    const char* object;
    const char* property;
    Variant before;
    Variant value;
    Variant want;
    const char* why;
  };
  // "12abc" must give 0 and not 12: a text that merely starts with digits is no number.
  // "31.02.2025" has the shape of a date but names a day that does not exist, so it falls back to
  // the current time.
  const Case cases[] = {
      {"api", "TarpitMinutes", I(7), T("seven"), I(0), "integer from a non-number: 0"},
      {"api", "Setting93", T("x"), T(long_text), T(long_text.substr(0, 255)), "300 characters: the first 255"},
      {"domain", "DomainDiskQuota", I(7), T("12abc"), I(0), ""},
      {"domain", "DomainExpirationDate", Variant::R8(100.25), T("no date"), Variant::R8(46000.5),
       "date from a non-date: now"},
      {"domain", "AdministratorEmail", T("x"), T(long_text), T(long_text.substr(0, 255)), ""},
      {"account", "u_MaxMessageSize", I(7), T(""), I(0), "an empty text is no number either"},
      {"account", "u_ExpirationDate", Variant::R8(100.25), T("31.02.2025"), Variant::R8(46000.5), ""},
      {"account", "u_ForwardTo", T("x"), T(long_text), T(long_text.substr(0, 255)), ""},
  };
  for (const Case& c : cases) {
    // Anything other than "api" and "domain" selects the account object.
    const auto& o = std::string_view(c.object) == "api" ? api : std::string_view(c.object) == "domain" ? dom : acc;
    // The value in `before` differs from the expected fallback, so a SetProperty that did nothing
    // would be caught.
    ASSERT_TRUE(B(o, "SetProperty", {T(c.property), c.before})) << c.property;
    EXPECT_TRUE(B(o, "SetProperty", {T(c.property), c.value})) << c.property;
    // Falling back is no error for the client: the call answers true and LastErr stays 0.
    EXPECT_EQ(LastErr(o), 0) << c.property;
    CallResult got = Call(o, "GetProperty", {T(c.property)});
    ASSERT_EQ(got.hr, platform::S_OK) << c.property;
    EXPECT_EQ(got.value.type(), c.want.type()) << c.object << " " << c.property << " " << c.why;
    EXPECT_EQ(got.value.ToUtf8(), c.want.ToUtf8())
        << c.object << " " << c.property << " " << c.why << ": got " << got.value.ToUtf8().value_or("?")
        << ", want " << c.want.ToUtf8().value_or("?");
  }
}

// The library can be unloaded only while none of its objects lives: a child
// held by the client keeps it loaded after its parents are gone.
TEST_F(ApiObjectTest, CanUnloadOnlyWhenTheLastObjectIsReleased) {
  // The count covers the whole process, so an object left over from elsewhere would spoil each
  // number expected below.
  ASSERT_EQ(platform::LiveObjectCount(), 0) << "an object of another test is still alive";
  EXPECT_EQ(platform::CanUnloadNow(), platform::S_OK);
  auto api = Create(kApiObjectProgId);
  EXPECT_EQ(platform::CanUnloadNow(), platform::S_FALSE) << "an APIObject lives";
  auto dom = Child(api, "OpenDomain", "example.com");
  ASSERT_TRUE(dom);
  auto acc = Child(dom, "NewAccount", "ann");
  ASSERT_TRUE(acc);
  // The APIObject, the DomainObject and the AccountObject, each held by one reference here.
  EXPECT_EQ(platform::LiveObjectCount(), 3);
  // The parents are released before the child, which is the order that would break a library
  // counting only the objects a client created directly.
  api = {};
  dom = {};
  EXPECT_EQ(platform::LiveObjectCount(), 1);
  EXPECT_EQ(platform::CanUnloadNow(), platform::S_FALSE) << "the AccountObject still lives";
  acc = {};
  EXPECT_EQ(platform::CanUnloadNow(), platform::S_OK) << "after the last release";

  // A child that its parent drops (Open answered false) is released too.
  api = Create(kApiObjectProgId);
  // The child was created before its Open failed, so a count of 1 afterwards shows that it has
  // been released and only the APIObject is left.
  EXPECT_FALSE(Child(api, "OpenDomain", "nosuch.net"));
  EXPECT_EQ(platform::LiveObjectCount(), 1);
  api = {};
  EXPECT_EQ(platform::CanUnloadNow(), platform::S_OK);
}

// The property-name table lives until the library unloads: Done keeps it,
// the shut-down steps free it and the next lookup reads the file again.
TEST_F(ApiObjectTest, UnloadFreesThePropertyTableAndDoneKeepsIt) {
  auto api = Create(kApiObjectProgId);
  // This look-up makes sure the table is loaded before the number of loads is taken; otherwise the
  // first load would be counted against Done.
  const std::string name = S(api, "GetProperty", {T("ServerName")});
  const int loads = PropertyTableLoadsForTest();
  EXPECT_EQ(Call(api, "Done").hr, platform::S_OK);
  EXPECT_EQ(S(api, "GetProperty", {T("ServerName")}), name);
  EXPECT_EQ(PropertyTableLoadsForTest(), loads) << "Done keeps the table";

  // Runs the steps that belong to the unloading of the library, while the APIObject is still held
  // by the test.
  LibraryShutdown();
  store::CreateLocks(true);  // what the next load of the library does
  EXPECT_EQ(S(api, "GetProperty", {T("ServerName")}), name);
  // One further load and no more: the look-up after the shut-down finds no table and reads the
  // file once.
  EXPECT_EQ(PropertyTableLoadsForTest(), loads + 1) << "the table was freed at unload";
}

// Many clients at once, each with its own objects: every thread opens the
// domain through its own APIObject, adds its own account and saves the
// global settings. Run under the thread sanitizer build as well.
TEST_F(ApiObjectTest, ThreadsWithTheirOwnObjects) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  std::vector<std::thread> threads;
  // One slot per thread, sized before the threads start and not resized afterwards, so each thread
  // can write its own without a lock.
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      std::string& failed = failures[static_cast<size_t>(t)];
      // A thread stops at its first failure, so the text kept in its slot names the step that went
      // wrong first.
      for (int round = 0; round < kRounds && failed.empty(); ++round) {
        Ref<platform::AutoObject> api;
        if (platform::CreateObject(kApiObjectProgId, &api) != platform::S_OK) failed = "APIObject";
        if (!failed.empty()) break;
        std::vector<Variant> a = {Variant::FromUtf8("example.com")};
        Variant dom_v;
        if (api->InvokeByName("OpenDomain", platform::InvokeKind::kMethod, a, &dom_v) != platform::S_OK ||
            !dom_v.ObjectRef()) {
          failed = "OpenDomain";
          break;
        }
        // Takes a reference of its own to the child; together with `dom_v` it is released at the
        // end of the round, which the object count at the end relies on.
        Ref<platform::AutoObject> dom = dom_v.ObjectRef();
        // Thread and round together make the alias unique, such as "t3r1", so no two threads
        // create the same account.
        const std::string alias = "t" + std::to_string(t) + "r" + std::to_string(round);
        a = {Variant::FromUtf8(alias)};
        Variant acc_v;
        if (dom->InvokeByName("NewAccount", platform::InvokeKind::kMethod, a, &acc_v) != platform::S_OK ||
            !acc_v.ObjectRef()) {
          failed = "NewAccount";
          break;
        }
        Ref<platform::AutoObject> acc = acc_v.ObjectRef();
        Variant r;
        a = {Variant::FromUtf8("u_Password"), Variant::FromUtf8("pw-" + alias)};
        (void)acc->InvokeByName("SetProperty", platform::InvokeKind::kMethod, a, &r);
        // Both checks are needed: S_OK only says that the call ran, and the returned value says
        // whether the account was saved.
        if (acc->InvokeByName("Save", platform::InvokeKind::kMethod, {}, &r) != platform::S_OK ||
            !r.ToBool().value_or(false)) {
          failed = "Save of " + alias;
          break;
        }
        // All threads write the same global setting. The value read back is not compared, because
        // another thread may have replaced it in the meantime.
        a = {Variant::FromUtf8("ServerName"), Variant::FromUtf8("mail" + std::to_string(t))};
        (void)api->InvokeByName("SetProperty", platform::InvokeKind::kMethod, a, &r);
        a = {Variant::FromUtf8("ServerName")};
        (void)api->InvokeByName("GetProperty", platform::InvokeKind::kMethod, a, &r);
        if (api->InvokeByName("Save", platform::InvokeKind::kMethod, {}, &r) != platform::S_OK ||
            !r.ToBool().value_or(false)) {
          failed = "APIObject.Save";
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], "") << "thread " << t;
  // 8 threads * 3 rounds = 24 accounts. A lower number would mean that one thread's save had
  // overwritten the account of another.
  EXPECT_EQ(GetUserCountImpl("example.com"), kThreads * kRounds);
  for (int t = 0; t < kThreads; ++t) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string alias = "t" + std::to_string(t) + "r" + std::to_string(round);
      EXPECT_GE(GetUserIndexImpl("example.com", alias.c_str()), 0) << alias;
    }
  }
  // Every object was held by variables inside the threads, so after the joins none may be left.
  EXPECT_EQ(platform::LiveObjectCount(), 0);
}

// Several threads on one APIObject and one DomainObject: whole calls run
// one after another, and each thread's property ends with its last value.
TEST_F(ApiObjectTest, ThreadsSharingOneObject) {
  auto api = Create(kApiObjectProgId);
  auto dom = Create(kDomainObjectProgId);
  ASSERT_TRUE(B(dom, "Open", {T("other.org")}));
  // Points at a reference held by the test function, which outlives the threads because they are
  // joined before it returns.
  struct Target {
    const Ref<platform::AutoObject>* object;
    const char* property;
  };
  // Two threads compete for the same property of one object, and two write different properties of
  // another. The first pair tests the order of whole calls, the second that neither write loses
  // the other.
  const Target targets[] = {{&api, "ServerName"}, {&api, "ServerName"}, {&dom, "AdministratorEmail"},
                            {&dom, "AdministratorAlias"}};
  std::vector<std::thread> threads;
  for (const Target& target : targets) {
    threads.emplace_back([target] {
      const Ref<platform::AutoObject>& o = *target.object;
      for (int i = 0; i < 100; ++i) {
        std::vector<Variant> args = {Variant::FromUtf8(target.property), Variant::FromUtf8(std::to_string(i))};
        Variant r;
        (void)o->InvokeByName("SetProperty", platform::InvokeKind::kMethod, args, &r);
        (void)o->InvokeByName("GetProperty", platform::InvokeKind::kMethod, std::span(args).first(1), &r);
        (void)o->InvokeByName("LastErr", platform::InvokeKind::kGet, {}, &r);
        // Saves at 0, 25, 50 and 75, so that saving overlaps with the writes of the other threads.
        if (i % 25 == 0) (void)o->InvokeByName("Save", platform::InvokeKind::kMethod, {}, &r);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Each writer ends with 99, so whichever thread comes last leaves 99 even though two of them
  // share this property.
  EXPECT_EQ(S(api, "GetProperty", {T("ServerName")}), "99");
  EXPECT_EQ(S(dom, "GetProperty", {T("AdministratorEmail")}), "99");
  EXPECT_EQ(S(dom, "GetProperty", {T("AdministratorAlias")}), "99");
  EXPECT_TRUE(B(dom, "Save"));
  EXPECT_TRUE(B(api, "Save"));
}

// The challenge-response methods: the folder path of a name from a caller
// never leaves the challenge root; without db.so the others answer false or
// an empty list.
TEST_F(ApiObjectTest, ChallengeResponseWithoutTheDatabase) {
  auto api = Create(kApiObjectProgId);
  // Installs the real anti-spam module for this test; the previous services are put back at the
  // end.
  store::AntiSpamServices* previous_spam = store::SetAntiSpamServices(&antispam::TheAntiSpam());
  antispam::ResetSpamSettingsForTest();
  antispam::LoadSpamSettings("", false);
  // Paths are kept with backslashes, so the expected root is built in that stored form and not in
  // the form of the file system.
  const std::string root = base::StoredPath(inst_.path()) + "\\spam\\challenge\\";
  // Slashes of both kinds are dropped and ".." shrinks to ".". So "../x" becomes the plain folder
  // name ".x" below the root, while ".", ".." and "..." clean to nothing usable and are refused.
  struct Case {
    const char* name;
    std::string want;  // "" refused
  } cases[] = {
      {"", root},
      {"a\\b", root + "ab\\"},
      {"../x", root + ".x\\"},
      {".", ""},
      {"..", ""},
      {"...", ""},
      {"0a1b", root + "0a1b\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(S(api, "ChallengeResponsePath", {T(c.name)}), c.want) << "name \"" << c.name << "\"";
  }
  EXPECT_EQ(S(api, "ChallengeResponseList", {T("john@example.com"), T("")}), "");
  EXPECT_FALSE(B(api, "ChallengeResponseAdd", {T("john@example.com"), T("bob@remote.org"), T("1")}));
  EXPECT_FALSE(B(api, "ChallengeResponseDelete", {T("john@example.com"), T("bob@remote.org"), T("")}));
  EXPECT_FALSE(B(api, "ChallengeResponseAuthorize", {T("0a1b")}));
  // Four calls have just failed or come back empty, yet LastErr still reads 0, because the
  // challenge-response methods do not set it.
  EXPECT_EQ(LastErr(api), 0);
  antispam::ResetSpamSettingsForTest();
  store::SetAntiSpamServices(previous_spam);
}

#ifdef MAILSUITE_DB_SO
// The database methods with the real db.so, on SQLite files.
TEST_F(ApiObjectTest, DatabaseTablesAndConnectionCheck) {
  auto api = Create(kApiObjectProgId);
  const std::string file = inst_.path() + "/tables.db";
  // Gives "<error>" for a failed read, so that an empty setting can be told from one that could
  // not be read.
  auto setting = [](int32_t id) {
    char buf[300];
    const int32_t n = GetConfigSettingImpl(id, buf, sizeof buf);
    return n < 0 ? std::string("<error>") : std::string(buf, static_cast<size_t>(n));
  };
  // These calls have to come before the link to db.so is made, since they test an installation
  // without the library.
  EXPECT_FALSE(B(api, "CheckDBConnection", {T(file)})) << "no db.so in the installation";
  EXPECT_FALSE(B(api, "CreateTables", {I(0), T(file)}));
  // CreateTables stores the connection first and makes the tables second, but without the library
  // it must not get as far as storing.
  EXPECT_EQ(setting(97), "") << "nothing stored without the library";

  ASSERT_EQ(symlink(MAILSUITE_DB_SO, (inst_.path() + "/db.so").c_str()), 0);
  EXPECT_TRUE(B(api, "CheckDBConnection", {T(file)}));
  // Two ways to fail with the library present: a file in a folder that does not exist, and a
  // server address where no server is expected to answer.
  EXPECT_FALSE(B(api, "CheckDBConnection", {T(inst_.path() + "/no/such/folder/x.db")}));
  EXPECT_FALSE(B(api, "CheckDBConnection", {T("postgresql://nobody@127.0.0.1:1/none")}));

  struct Case {
    const char* what;
    int32_t service;
    bool create_ok;
    int32_t setting_id;  // where the connection is stored, 0: nowhere
  };
  // The file name alone has 130 characters, so the path exceeds 125 bytes wherever the
  // installation lies, and the cut of the stored setting becomes visible.
  const std::string log_file = inst_.path() + "/" + std::string(130, 'l');
  // Only the low byte of the service counts: 256 is 0x100, whose low byte is 0, so it reaches the
  // account database. 4 matches no service and answers false.
  const Case cases[] = {
      {"the account database", 0, true, 97},
      {"256 acts as 0", 256, true, 97},
      {"the log database", 1, true, 107},
      {"the challenge-response tables", 3, true, 0},
      {"the groupware database: its component does not run", 2, false, 0},
      {"an unknown service", 4, false, 0},
  };
  ASSERT_TRUE(base::ForceDirectories(inst_.path() + "/spam"));
  // Forgets spam settings loaded before, so that the file written by CreateTables is built from a
  // known state.
  antispam::ResetSpamSettingsForTest();
  store::AntiSpamServices* previous_spam = store::SetAntiSpamServices(&antispam::TheAntiSpam());
  for (const Case& c : cases) {
    const std::string target = c.service == 1 ? log_file : file;
    EXPECT_EQ(B(api, "CreateTables", {I(c.service), T(target)}), c.create_ok) << c.what;
    if (c.service == 3) {
      const std::string dat = base::ReadFileForTest(inst_.path() + "/spam/spam.dat");
      EXPECT_EQ(dat.rfind("SpamBayesian=1\r\n", 0), 0u) << c.what << ": every key is written, in table order";
      EXPECT_NE(dat.find("\r\nSpamChallengeConnection=" + file + "\r\n"), std::string::npos)
          << c.what << ": the connection is kept in spam.dat";
      // Dropped here, while the connection has just been checked in the file; the general
      // DropTables call at the end of the loop leaves this service out.
      EXPECT_TRUE(B(api, "DropTables", {I(3)})) << c.what << ": dropped on the stored connection";
    }
    // The GroupWare component does not run, so the call answers false. The connection is stored
    // before the component is asked and therefore remains in the file.
    if (c.service == 2) {
      EXPECT_NE(base::ReadFileForTest(inst_.path() + "/calendar/calendar.dat").find("ConnectionString=" + file + "\r\n"),
                std::string::npos)
          << c.what << ": the connection is kept in calendar.dat";
      EXPECT_FALSE(store::IsDBLibraryLoaded()) << c.what << ": db.so is left to the component";
    }
    if (c.setting_id == 97) {
      EXPECT_EQ(setting(97), file) << c.what;
    }
    if (c.setting_id == 107) {
      // The comparison uses the first 125 bytes of the path, so a value cut at any other length
      // fails.
      EXPECT_EQ(setting(107), log_file.substr(0, 125)) << c.what << ": cut to 125 bytes";
    }
    if (c.service != 3) {
      EXPECT_EQ(B(api, "DropTables", {I(c.service)}), c.create_ok) << c.what;
    }
  }
  // CreateTables for service 2 left db.so unloaded. The DropTables call for the same service has
  // to load it again, and the unknown service after it changes nothing.
  EXPECT_TRUE(store::IsDBLibraryLoaded()) << "dropping the groupware tables binds db.so again";
  // A line break would add a line of its own to the settings file.
  EXPECT_FALSE(B(api, "CreateTables", {I(3), T(file + "\r\nSpamChallenge=0")}));
  // A lone line feed is refused too, not just the pair of carriage return and line feed in the
  // call before.
  EXPECT_FALSE(B(api, "CreateTables", {I(2), T("cal\nAutoCreate=0")}));
  // A refused call must also leave the connection stored earlier as it was, so the old line is
  // looked for as well as the absence of the new one.
  EXPECT_NE(base::ReadFileForTest(inst_.path() + "/spam/spam.dat").find("\r\nSpamChallengeConnection=" + file + "\r\n"),
            std::string::npos);
  EXPECT_EQ(base::ReadFileForTest(inst_.path() + "/spam/spam.dat").find(file + "\r\nSpamChallenge=0"), std::string::npos);
  EXPECT_EQ(base::ReadFileForTest(inst_.path() + "/calendar/calendar.dat").find("AutoCreate=0"), std::string::npos);
  store::SetAntiSpamServices(previous_spam);
  EXPECT_EQ(LastErr(api), 0) << "the database methods leave LastErr alone";
  struct stat st {};
  // The mask 0777 removes the file type bits; what remains must be read and write for the owner
  // and nothing for anyone else.
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the database file holds passwords";
}
// CreateTables(3) keeps the connection in "spam.dat" of the spam folder:
// a missing folder is made (private); where "spam.dat" cannot be written
// the call answers false and makes no tables.
TEST_F(ApiObjectTest, ChallengeTablesWithoutASpamFolder) {
  auto api = Create(kApiObjectProgId);
  ASSERT_EQ(symlink(MAILSUITE_DB_SO, (inst_.path() + "/db.so").c_str()), 0);
  antispam::ResetSpamSettingsForTest();
  store::AntiSpamServices* previous_spam = store::SetAntiSpamServices(&antispam::TheAntiSpam());
  const std::string spam = inst_.path() + "/spam";
  const std::string file = inst_.path() + "/states.db";
  // The folder must be missing at the start, or finding it later would not show that CreateTables
  // made it.
  ASSERT_FALSE(base::ExistsForTest(spam));

  EXPECT_TRUE(B(api, "CreateTables", {I(3), T(file)}));
  EXPECT_NE(base::ReadFileForTest(spam + "/spam.dat").find("\r\nSpamChallengeConnection=" + file + "\r\n"),
            std::string::npos)
      << "got no stored connection, want it in the new spam folder";
  struct stat st {};
  ASSERT_EQ(stat(spam.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the spam folder is private";
  EXPECT_TRUE(base::ExistsForTest(file)) << "the tables were made";

  // A file where the spam folder should be: nothing can be stored.
  ASSERT_EQ(std::system(("rm -rf '" + spam + "' '" + file + "'").c_str()), 0);
  // The folder and the database file of the first half have been removed: a plain file can only
  // take the name once the folder is gone, and "states.db" must be absent for the last check to
  // mean anything.
  base::WriteFileForTest(spam, "not a folder");
  EXPECT_FALSE(B(api, "CreateTables", {I(3), T(file)})) << "got true with no spam.dat written, want false";
  // Making the tables first and storing second would leave this file behind.
  EXPECT_FALSE(base::ExistsForTest(file)) << "no tables for a connection that was not stored";
  antispam::ResetSpamSettingsForTest();
  store::SetAntiSpamServices(previous_spam);
}

// SpamChallenge=1 makes the settings load bind db.so; the methods then
// reach the sender states on the connection "spam.dat" names.
TEST_F(ApiObjectTest, ChallengeResponseOnTheDatabase) {
  auto api = Create(kApiObjectProgId);
  store::AntiSpamServices* previous_spam = store::SetAntiSpamServices(&antispam::TheAntiSpam());
  antispam::ResetSpamSettingsForTest();
  const std::string file = inst_.path() + "/states.db";
  // Makes the challenge folder "f00d" without anything in it, which is enough to test deleting but
  // not authorising.
  ASSERT_TRUE(base::ForceDirectories(inst_.path() + "/spam/challenge/f00d"));
  base::WriteFileForTest(inst_.path() + "/spam/spam.dat",
                         "SpamChallenge=1\r\nSpamChallengeConnection=" + file + "\r\n");
  ASSERT_EQ(symlink(MAILSUITE_DB_SO, (inst_.path() + "/db.so").c_str()), 0);
  // The library is unloaded first, so that finding it loaded after LoadSettings proves that the
  // settings load did it.
  store::UnloadDBLibrary();
  ASSERT_TRUE(store::LoadSettings(false));
  ASSERT_TRUE(store::IsDBLibraryLoaded()) << "the settings load binds db.so for challenge-response";

  // Two senders with different states for one recipient, so that the listing below can show
  // whether its filter works.
  EXPECT_TRUE(B(api, "ChallengeResponseAdd", {T("john@example.com"), T("bob@remote.org"), T("2")}));
  EXPECT_TRUE(B(api, "ChallengeResponseAdd", {T("john@example.com"), T("ann@remote.org"), T("0")}));
  // The flags "2" select the sender with state 2 and leave out the one with state 0. A line holds
  // the address, the state and an empty last field, parted by tabs.
  EXPECT_EQ(S(api, "ChallengeResponseList", {T("john@example.com"), T("2")}), "bob@remote.org\t2\t\r\n");
  EXPECT_FALSE(B(api, "ChallengeResponseAuthorize", {T("f00d")})) << "a folder without its record";
  // Naming a folder removes both the sender's state and the folder; the next two checks make sure
  // that the challenge root itself stays.
  EXPECT_TRUE(B(api, "ChallengeResponseDelete", {T("john@example.com"), T("bob@remote.org"), T("f00d")}));
  EXPECT_FALSE(base::ExistsForTest(inst_.path() + "/spam/challenge/f00d"));
  EXPECT_TRUE(base::ExistsForTest(inst_.path() + "/spam/challenge"));
  // Empty flags mean no filter, so the remaining sender appears although its state is 0.
  EXPECT_EQ(S(api, "ChallengeResponseList", {T("john@example.com"), T("")}), "ann@remote.org\t0\t\r\n");
  EXPECT_FALSE(B(api, "ChallengeResponseDelete", {T("john@example.com"), T("bob@remote.org"), T("")}))
      << "deleted already";
  // This test had the library loaded through the settings, so it is unloaded again before the spam
  // settings are reset and the previous services return.
  store::UnloadDBLibrary();
  antispam::ResetSpamSettingsForTest();
  store::SetAntiSpamServices(previous_spam);
}

#endif

}  // namespace
}  // namespace api
