// com_objects_for_test.h - an installation with two domains and the
// generated property-name file, and late-bound calls on the automation
// objects, for the tests of the library's objects.
//
//   class MyTest : public api::ComObjectsTest {};
//   TEST_F(MyTest, X) {
//     auto acc = Create("ZorlaCOM.AccountObject");
//     EXPECT_TRUE(Call(acc, "New", {T("john@example.com")}).value.ToBool().value());
//   }
//
// The library's state is global: one test at a time (gtest runs them so).
// For tests only.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "api/com_server.h"
#include "api/domain_exports.h"
#include "api/library.h"
#include "api/property_names.h"
#include "api/settings_exports.h"
#include "api/test_installation.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"

namespace api {

#ifndef MAILSUITE_APICONST_FILE
#error "the tests of the automation objects read the generated constants unit"
#endif

// The published constants unit as the build generates it: the tests name
// properties as a client does, so a setting the unit does not name fails
// here as it would for a client.
inline std::string GeneratedApiConstants() { return base::ReadFileForTest(MAILSUITE_APICONST_FILE); }

struct CallResult {
  platform::HRESULT hr;
  platform::Variant value;
};

class ComObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPropertyTable();
    ASSERT_TRUE(base::ForceDirectories(inst_.path() + "/api/delphi"));
    const std::string unit = GeneratedApiConstants();
    ASSERT_FALSE(unit.empty()) << "the build should have generated " << MAILSUITE_APICONST_FILE;
    base::WriteFileForTest(inst_.path() + "/api/delphi/apiconst.pas", unit);
    ASSERT_EQ(InitLibrary(inst_.path()), 0);
    const std::string mail = "mail\\";
    ASSERT_EQ(SetConfigSettingImpl(23, mail.data(), static_cast<int32_t>(mail.size())), 0);
    std::array<std::byte, 913> domain{};
    ASSERT_EQ(AddDomainImpl("example.com", domain.data(), 913), 0);
    ASSERT_EQ(AddDomainImpl("other.org", domain.data(), 913), 0);
    EnsureComClassesRegistered();
  }
  void TearDown() override { ResetPropertyTable(); }

  static platform::Variant T(std::string_view text) { return platform::Variant::FromUtf8(text); }
  static platform::Variant I(int32_t n) { return platform::Variant::I4(n); }

  static platform::Ref<platform::AutoObject> Create(std::string_view prog_id) {
    platform::Ref<platform::AutoObject> o;
    EXPECT_EQ(platform::CreateObject(prog_id, &o), platform::S_OK) << prog_id;
    return o;
  }
  static CallResult Call(const platform::Ref<platform::AutoObject>& o, std::string_view name,
                         std::initializer_list<platform::Variant> args = {},
                         platform::InvokeKind kind = platform::InvokeKind::kMethod) {
    std::vector<platform::Variant> a(args);
    CallResult r{platform::E_FAIL, {}};
    r.hr = o->InvokeByName(name, kind, a, &r.value);
    return r;
  }
  // The Boolean / integer / text answer of a call that must succeed.
  static bool B(const platform::Ref<platform::AutoObject>& o, std::string_view name,
                std::initializer_list<platform::Variant> args = {}) {
    CallResult r = Call(o, name, args);
    EXPECT_EQ(r.hr, platform::S_OK) << name;
    EXPECT_EQ(r.value.type(), platform::VT_BOOL) << name;
    return r.value.ToBool().value_or(false);
  }
  static int32_t N(const platform::Ref<platform::AutoObject>& o, std::string_view name,
                   std::initializer_list<platform::Variant> args = {}) {
    CallResult r = Call(o, name, args);
    EXPECT_EQ(r.hr, platform::S_OK) << name;
    return r.value.ToInt32().value_or(INT32_MIN);
  }
  static std::string S(const platform::Ref<platform::AutoObject>& o, std::string_view name,
                       std::initializer_list<platform::Variant> args = {}) {
    CallResult r = Call(o, name, args);
    EXPECT_EQ(r.hr, platform::S_OK) << name;
    return r.value.ToUtf8().value_or("<not text>");
  }
  static int32_t LastErr(const platform::Ref<platform::AutoObject>& o) {
    return Call(o, "LastErr", {}, platform::InvokeKind::kGet).value.ToInt32().value_or(INT32_MIN);
  }
  // The child object a call answered (empty Ref for VT_EMPTY).
  static platform::Ref<platform::AutoObject> Child(const platform::Ref<platform::AutoObject>& o, std::string_view name,
                                                   std::string_view arg) {
    CallResult r = Call(o, name, {T(arg)});
    EXPECT_EQ(r.hr, platform::S_OK) << name;
    return r.value.ObjectRef();
  }

  std::string config() const { return inst_.path() + "/config"; }

  // No registry folder: a reload by InitDefault keeps this installation.
  base::ScopedEnv registry_{"MAILSUITE_REGISTRY", "/nonexistent/registry.ini"};
  TestInstallation inst_;
};

}  // namespace api
