#include "api/api_object.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "api/com_objects_for_test.h"
#include "api/settings_exports.h"
#include "base/system_unit.h"
#include "net/component_control.h"

namespace api {
namespace {

using platform::Variant;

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
  auto [alias, domain] = SplitAddressDefault(std::string(300, 'a') + "@" + std::string(300, 'b'), "x");
  EXPECT_EQ(alias.size(), 255u);
  EXPECT_EQ(domain.size(), 255u);
}

TEST(ComConventionsTest, ZeroListToText) {
  struct Case {
    std::string buffer;
    int32_t r;
    std::string want;
  };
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

TEST(ComConventionsTest, SettingBuffers) {
  struct Case {
    Variant value;
    PropertyType type;
    std::string want_bytes;
    const char* why;
  };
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
  Variant n = SettingBufferToVariant(PropertyType::kInteger, std::string("\x05", 1));
  EXPECT_EQ(n.type(), platform::VT_I4);
  EXPECT_EQ(n.i4(), 5) << "missing bytes read as 0";
  EXPECT_EQ(SettingBufferToVariant(PropertyType::kDate, "").r8(), 0.0);
  EXPECT_EQ(SettingBufferToVariant(PropertyType::kString, std::string("a\0b", 3)).ToUtf8(), std::string("a\0b", 3));
}

// Records the component requests instead of sending them.
class RecordingChannel : public net::ComponentChannel {
 public:
  bool NotifyService(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) override {
    sent.emplace_back(component, msg, wparam, lparam);
    return false;
  }
  int32_t SendComponentMessage(uint8_t, uint32_t, uint32_t, uint32_t) override { return 0; }
  bool PostComponentMessage(uint8_t, uint32_t, uint32_t, uint32_t) override { return false; }
  std::vector<std::tuple<int, uint32_t, uint32_t, uint32_t>> sent;
};

class ApiObjectTest : public ComObjectsTest {};

TEST_F(ApiObjectTest, DomainTable) {
  auto api = Create(kApiObjectProgId);
  EXPECT_EQ(S(api, "GetDomainList"), std::string("example.com;other.org;") + '\0');
  EXPECT_EQ(LastErr(api), 0);
  EXPECT_EQ(N(api, "GetDomainCount"), 2);
  EXPECT_EQ(LastErr(api), 0) << "a count reads as 0";
  EXPECT_EQ(S(api, "GetDomain", {I(1)}), "other.org");
  EXPECT_EQ(S(api, "GetDomain", {I(5)}), "");
  EXPECT_EQ(S(api, "GetDomain", {I(-1)}), "");
  EXPECT_EQ(N(api, "GetDomainIndex", {T("OTHER.ORG")}), 1);
  EXPECT_EQ(N(api, "GetDomainIndex", {T("nosuch.net")}), -1);
  EXPECT_EQ(LastErr(api), -1);
  EXPECT_FALSE(B(api, "DeleteDomain", {T("nosuch.net")}));
  EXPECT_EQ(LastErr(api), -3);

  CallResult none = Call(api, "OpenDomain", {T("nosuch.net")});
  EXPECT_EQ(none.hr, platform::S_OK);
  EXPECT_TRUE(none.value.empty());
  EXPECT_EQ(LastErr(api), -1);
  auto made = Child(api, "NewDomain", "any.name");
  ASSERT_TRUE(made);
  EXPECT_EQ(LastErr(api), 0);
  EXPECT_EQ(Call(made, "Name", {}, platform::InvokeKind::kGet).value.ToUtf8(), "any.name");

  EXPECT_TRUE(B(api, "RenameDomain", {T("other.org"), T("renamed.org")}));
  EXPECT_EQ(S(api, "GetDomainList"), std::string("example.com;renamed.org;") + '\0');
  EXPECT_TRUE(B(api, "DeleteDomain", {T("Example.COM")}));
  EXPECT_EQ(N(api, "GetDomainCount"), 1);
}

TEST_F(ApiObjectTest, SettingsByNameAndSave) {
  auto api = Create(kApiObjectProgId);
  EXPECT_TRUE(B(api, "SetProperty", {T("ServerName"), T("mail.example.com")}));
  EXPECT_EQ(S(api, "GetProperty", {T("servername")}), "mail.example.com");
  EXPECT_EQ(LastErr(api), 0);
  EXPECT_TRUE(B(api, "Save"));
  EXPECT_EQ(LastErr(api), 0);
  ResetLibraryForTest();
  ASSERT_EQ(InitLibrary(inst_.path()), 0);
  EXPECT_EQ(S(api, "GetProperty", {T("ServerName")}), "mail.example.com") << "read back from the file";

  // A value longer than the first buffer is read by growing it.
  std::vector<char> big(32768);
  const int32_t n = GetConfigSettingImpl(4097, big.data(), static_cast<int32_t>(big.size()));
  ASSERT_GT(n, 255);
  EXPECT_EQ(S(api, "GetProperty", {T("4097")}), std::string(big.data(), static_cast<size_t>(n)));

  CallResult bad = Call(api, "GetProperty", {T("ServerNam")});
  EXPECT_EQ(bad.hr, platform::E_UNEXPECTED);
  ASSERT_TRUE(platform::GetErrorInfo().has_value());
  EXPECT_EQ(platform::GetErrorInfo()->description, "Property servernam not found");
  EXPECT_EQ(platform::GetErrorInfo()->source, "ZorlaCOM.APIObject");

  // A save that cannot write "settings.cfg" answers false.
  ASSERT_EQ(std::remove((config() + "/settings.cfg").c_str()), 0);
  ASSERT_EQ(mkdir((config() + "/settings.cfg").c_str(), 0755), 0);
  EXPECT_FALSE(B(api, "Save"));
  EXPECT_EQ(LastErr(api), -1);
  EXPECT_TRUE(HasUnsavedChanges());
}

TEST_F(ApiObjectTest, InitWhileLoadedKeepsTheConfiguration) {
  auto api = Create(kApiObjectProgId);
  EXPECT_TRUE(B(api, "Init", {T("/nonexistent/folder")}));
  EXPECT_EQ(LastErr(api), 0);
  EXPECT_EQ(N(api, "GetDomainCount"), 2);
}

TEST_F(ApiObjectTest, ComponentRequests) {
  RecordingChannel channel;
  net::ComponentChannel* previous = net::SetComponentChannel(&channel);
  auto api = Create(kApiObjectProgId);
  using R = std::tuple<int, uint32_t, uint32_t, uint32_t>;
  struct Case {
    const char* method;
    std::vector<Variant> args;
    R want;
  };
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
    ASSERT_EQ(channel.sent.size(), 1u) << c.method;
    EXPECT_EQ(channel.sent[0], c.want) << c.method;
  }
  net::SetComponentChannel(previous);
}

TEST_F(ApiObjectTest, OnlyTheRegisteredClassesCanBeCreated) {
  platform::Ref<platform::AutoObject> o;
  EXPECT_EQ(platform::CreateObject("ZorlaCOM.ServiceObject", &o), platform::REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(o);
  auto api = Create(kApiObjectProgId);
  EXPECT_EQ(Call(api, "GetSchedule", {T("x")}).hr, platform::DISP_E_UNKNOWNNAME) << "not provided yet";
}

}  // namespace
}  // namespace api
