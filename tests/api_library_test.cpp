// The management library as a host sees it: loaded with dlopen, driven
// through its exported names only.
#include <dlfcn.h>
#include <sys/stat.h>
#include <utime.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/test_support.h"

namespace {

using InitFn = int32_t (*)(const char*);
using VoidFn = void (*)();
using IntFn = int32_t (*)();
using GetFn = int32_t (*)(int32_t, void*, int32_t);
using SetFn = int32_t (*)(int32_t, const void*, int32_t);

// The 55 flat exports and the four self-registration exports.
const std::set<std::string> kSpecifiedExports = {
    "Init", "Done", "SaveConfig", "UpdateConfiguration", "ReloadServices", "GetConfigSetting", "SetConfigSetting",
    "BackupConfig", "RestoreConfig", "SpamIndexNow", "MailboxConvertMessages", "GetScheduleSetting",
    "SetScheduleSetting", "GetBufferDate", "SetBufferDate", "GetBufferTime", "SetBufferTime", "GetUserCount",
    "GetUserList", "GetUserIndex", "LoadUser", "SaveUser", "AddUser", "DeleteUser", "GetUserSetting",
    "SetUserSetting", "SetUserDefaults", "AuthenticateUser", "CheckPasswordPolicy", "GetUserStat", "APIInitUsers",
    "APIInitUsersQuery", "APINextUser", "APIDoneUsers", "GetDomainCount", "GetDomainList", "GetDomainName",
    "GetDomainIndex", "LoadDomain", "SaveDomain", "AddDomain", "RenameDomain", "DeleteDomain", "GetDomainSetting",
    "SetDomainSetting", "SetDomainDefaults", "GetDomainIP", "SetDomainIP", "GetRACount", "LoadRA", "SaveRA", "AddRA",
    "DeleteRA", "GetRASetting", "SetRASetting", "DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer",
    "DllUnregisterServer"};

// One loaded library per test program run (ctest runs each test alone).
struct Library {
  void* handle = nullptr;
  InitFn Init = nullptr;
  VoidFn Done = nullptr;
  IntFn SaveConfig = nullptr;
  GetFn GetConfigSetting = nullptr;
  SetFn SetConfigSetting = nullptr;

  // Loads the library with the registry file `registry` in force.
  explicit Library(const std::string& registry) {
    setenv("MAILSUITE_REGISTRY", registry.c_str(), 1);
    handle = dlopen(MAILSUITE_API_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    Init = reinterpret_cast<InitFn>(dlsym(handle, "Init"));
    Done = reinterpret_cast<VoidFn>(dlsym(handle, "Done"));
    SaveConfig = reinterpret_cast<IntFn>(dlsym(handle, "SaveConfig"));
    GetConfigSetting = reinterpret_cast<GetFn>(dlsym(handle, "GetConfigSetting"));
    SetConfigSetting = reinterpret_cast<SetFn>(dlsym(handle, "SetConfigSetting"));
  }

  std::string Text(int32_t id) {
    std::vector<char> buf(512);
    int32_t n = GetConfigSetting(id, buf.data(), static_cast<int32_t>(buf.size()));
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf.data(), static_cast<size_t>(n));
  }
};

std::string MakeInstallation(const base::TempDirForTest& dir) {
  mkdir((dir.path() + "/config").c_str(), 0755);
  std::ofstream(dir.path() + "/config/settings.cfg");  // empty: the built-in content
  return dir.path();
}

void PushStampForward(const std::string& file, int seconds) {
  struct stat st {};
  stat(file.c_str(), &st);
  struct utimbuf t {st.st_atime, st.st_mtime + seconds};
  utime(file.c_str(), &t);
}

TEST(ApiLibraryTest, ExportsOnlySpecifiedNames) {
  std::string cmd = std::string("nm -D --defined-only ") + MAILSUITE_API_LIBRARY;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512];
  int functions = 0;
  int host_interface = 0;
  while (fgets(line, sizeof line, p) != nullptr) {
    char type = 0;
    char name[256] = {0};
    if (sscanf(line, "%*s %c %255s", &type, name) != 2) continue;
    if (type != 'T') continue;
    ++functions;
    // The one documented exception: the host interface (include/mshost.h),
    // whose names carry their own prefix; install_check.py holds them to
    // the header name by name.
    if (std::string_view(name).starts_with("MsHost")) {
      ++host_interface;
      continue;
    }
    EXPECT_TRUE(kSpecifiedExports.count(name) == 1) << "unexpected export " << name;
  }
  pclose(p);
  EXPECT_GE(functions, 7);
  EXPECT_GT(host_interface, 0) << "the host interface is exported";
}

TEST(ApiLibraryTest, NotInitialisedUntilInitThenLoadsAndReloads) {
  base::TempDirForTest nowhere, dir;
  Library lib(nowhere.path() + "/registry.ini");
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  char buf[16];
  EXPECT_EQ(lib.GetConfigSetting(11, buf, sizeof buf), -5);
  EXPECT_EQ(lib.SetConfigSetting(11, "x", 1), -5);

  EXPECT_EQ(lib.Init(nowhere.path().c_str()), -4) << "no settings.cfg";
  EXPECT_EQ(lib.GetConfigSetting(11, buf, sizeof buf), -5);

  std::string install = MakeInstallation(dir);
  ASSERT_EQ(lib.Init(install.c_str()), 0);
  ASSERT_EQ(lib.SetConfigSetting(11, "unsaved.example", 15), 0);
  // Unchanged "settings.cfg": Init returns at once and keeps the change,
  // whatever folder it is given.
  EXPECT_EQ(lib.Init(nowhere.path().c_str()), 0);
  EXPECT_EQ(lib.Text(11), "unsaved.example");

  // Saved, then rewritten by another writer: the next Init reloads, and
  // what this process set and has not saved yet goes onto what it loads
  // (its save writes it over the other writer's record).
  lib.SaveConfig();
  ASSERT_EQ(lib.SetConfigSetting(11, "other.example", 13), 0);
  PushStampForward(install + "/config/settings.cfg", 10);
  EXPECT_EQ(lib.Init(install.c_str()), 0);
  EXPECT_EQ(lib.Text(11), "other.example");

  // A reload from a folder without "settings.cfg" fails and keeps the
  // loaded configuration with its folders: a later save stays in place.
  PushStampForward(install + "/config/settings.cfg", 20);
  EXPECT_EQ(lib.Init(nowhere.path().c_str()), -4);
  EXPECT_EQ(lib.Text(170), base::StoredPath(install) + "\\config\\");
  ASSERT_EQ(lib.SetConfigSetting(11, "after.example", 13), 0);
  lib.Done();
  struct stat st {};
  EXPECT_NE(stat((nowhere.path() + "/config").c_str(), &st), 0) << "saved into the wrong folder";
}

TEST(ApiLibraryTest, LoadFindsTheInstallationThroughTheRegistry) {
  base::TempDirForTest dir, reg;
  std::string install = MakeInstallation(dir);
  std::ofstream(reg.path() + "/registry.ini")
      << "[HKEY_LOCAL_MACHINE\\Software\\Quillmore\\Brakmont MailServer]\r\nInstallDir=" << install << "\r\n";
  Library lib(reg.path() + "/registry.ini");
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  EXPECT_EQ(lib.Text(170), base::StoredPath(install) + "\\config\\") << "initialised at load";
}

TEST(ApiLibraryTest, ConcurrentReadsWritesAndInit) {
  base::TempDirForTest nowhere, dir;
  Library lib(nowhere.path() + "/registry.ini");
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  std::string install = MakeInstallation(dir);
  ASSERT_EQ(lib.Init(install.c_str()), 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string name = "host" + std::to_string(t) + "-" + std::to_string(i) + ".example";
        if (lib.SetConfigSetting(11, name.data(), static_cast<int32_t>(name.size())) != 0) ++failures;
        uint32_t port = static_cast<uint32_t>(1000 + i);
        if (lib.SetConfigSetting(27, &port, 2) != 0) ++failures;
        char buf[200];
        if (lib.GetConfigSetting(11, buf, sizeof buf) <= 0) ++failures;
        if (lib.GetConfigSetting(4097, nullptr, 0) != -3) ++failures;
        if (i % 50 == 0 && lib.Init(install.c_str()) != 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
