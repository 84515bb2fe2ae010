// libFuzzer target for an installation's stored files as Init and the
// enumerations read them. The input is a set of files ("=== NAME" lines
// start each): "settings.cfg", "domains.cfg", "path.dat", "subdomains.dat",
// "groups.dat", "default.ini" and "bind.dat" go into the configuration
// folder; "DOMAIN/domain.cfg", "DOMAIN/users.cfg", "DOMAIN/default.ini" and
// "DOMAIN/bind.dat" into the folder of a domain (a plain name). Then Init
// runs, and every domain's name, record, binding, accounts and account
// records are read, with the global settings, through the exports' code.
// Nothing may crash, read out of bounds or report a length it did not
// write. Nothing is written outside the scratch folder: the registry, run
// folder and installation lie in it, log lines go to a sink, and nothing
// is saved.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/account_exports.h"
#include "api/domain_exports.h"
#include "api/library.h"
#include "api/settings_exports.h"
#include "base/files/paths.h"
#include "base/fuzz_support.h"
#include "store/config/locks.h"
#include "store/log/log.h"

namespace {

constexpr std::string_view kConfigFiles[] = {"settings.cfg", "domains.cfg",  "path.dat", "subdomains.dat",
                                             "groups.dat",   "default.ini", "bind.dat"};
constexpr std::string_view kDomainFiles[] = {"domain.cfg", "users.cfg", "default.ini", "bind.dat"};

bool Known(std::string_view name, std::span<const std::string_view> list) {
  for (std::string_view n : list) {
    if (n == name) return true;
  }
  return false;
}

// A folder name the harness may make below the configuration folder.
bool PlainName(std::string_view s) {
  if (s.empty() || s.size() > 64 || s == "." || s == "..") return false;
  for (char c : s) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

struct Installation {
  std::string root;    // the installation folder
  std::string config;  // its configuration folder
};

const Installation& Setup() {
  static const Installation inst = [] {
    Installation i;
    i.root = base::FuzzScratchDir() + "/install";
    i.config = i.root + "/config";
    // Nothing outside the scratch folder: the registry and run folder too.
    setenv("MAILSUITE_REGISTRY", (base::FuzzScratchDir() + "/registry.ini").c_str(), 1);
    setenv("MAILSUITE_RUN_DIR", (base::FuzzScratchDir() + "/run").c_str(), 1);
    store::CreateLocks(true);
    // The log folder is a setting of the input: lines would go to files
    // anywhere. The target reads; its log lines go nowhere.
    store::SetLogSink([](const store::LogLine&) {});
    return i;
  }();
  return inst;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const Installation& inst = Setup();
  api::ResetLibraryForTest();
  (void)base::DeleteTreeConfined(base::FuzzScratchDir(), inst.root);
  mkdir(inst.root.c_str(), 0755);
  mkdir(inst.config.c_str(), 0755);
  for (const base::FuzzPart& part : base::SplitFuzzParts(in)) {
    const size_t slash = part.name.find('/');
    if (slash == std::string::npos) {
      if (Known(part.name, kConfigFiles)) base::WriteFileForFuzz(inst.config + "/" + part.name, part.bytes);
      continue;
    }
    const std::string folder = part.name.substr(0, slash);
    const std::string file = part.name.substr(slash + 1);
    if (!PlainName(folder) || !Known(file, kDomainFiles)) continue;
    mkdir((inst.config + "/" + folder).c_str(), 0755);
    base::WriteFileForFuzz(inst.config + "/" + folder + "/" + file, part.bytes);
  }

  if (api::InitLibrary(inst.root) != 0) return 0;
  std::vector<char> buffer(65536);
  for (int32_t id : api::ReadableSettingIds()) {
    const int32_t n = api::GetConfigSettingImpl(id, buffer.data(), static_cast<int32_t>(buffer.size()));
    base::FuzzCheck(n <= static_cast<int32_t>(buffer.size()));
  }
  const int32_t domains = api::GetDomainCountImpl();
  base::FuzzCheck(domains >= 0);
  const int32_t list = api::GetDomainListImpl(buffer.data(), static_cast<int32_t>(buffer.size()));
  base::FuzzCheck(list <= static_cast<int32_t>(buffer.size()));
  for (int32_t d = 0; d < domains && d < 16; ++d) {
    std::array<char, 256> name{};
    const int32_t len = api::GetDomainNameImpl(d, name.data(), static_cast<int32_t>(name.size() - 1));
    base::FuzzCheck(len <= static_cast<int32_t>(name.size() - 1));
    std::array<uint8_t, 913> record{};
    (void)api::LoadDomainImpl(d, record.data(), static_cast<int32_t>(record.size()));
    std::array<char, 1024> ip{};
    (void)api::GetDomainIPImpl(d, ip.data(), static_cast<int32_t>(ip.size()));
    if (len <= 0) continue;
    (void)api::GetDomainIndexImpl(name.data());
    const int32_t users = api::GetUserCountImpl(name.data());
    const int32_t names = api::GetUserListImpl(name.data(), buffer.data(), static_cast<int32_t>(buffer.size()));
    base::FuzzCheck(names <= static_cast<int32_t>(buffer.size()));
    std::array<uint8_t, api::kAccountRecordLength> user{};
    for (int32_t u = 0; u < users && u < 16; ++u) {
      const int32_t got = api::LoadUserImpl(name.data(), u, user.data(), api::kAccountRecordLength);
      base::FuzzCheck(got == api::kAccountRecordLength || got == -1);
    }
    (void)api::GetUserIndexImpl(name.data(), "postmaster");
  }
  (void)api::GetDomainIndexImpl("[127.0.0.1]");
  (void)api::GetDomainIndexImpl("xn--mnchen-3ya.example");
  return 0;
}
