// apictl - the administrator's tool of the management library.
//
// Loads libapi.so with dlopen, as any host program would, and calls its
// exports from the command line. Several commands may follow one another;
// they run in order and stop at the first failure:
//
//   apictl --install /srv/mailsuite create
//   apictl --install /srv/mailsuite get-setting ServerName set-setting SMTPPort 2525 save
//   apictl --install /srv/mailsuite running smtp stats smtp notify control 1299
//
// The commands, their help and the manual page come from one table
// (apictl_commands.h); settings are named by id or name and every value is
// checked against its field's kind and range before anything runs
// (apictl_settings.h, CheckCommandLine below). Data goes to stdout (text,
// or one JSON document with --json), errors and counts to stderr; the exit
// codes are apictl_commands.h's.
//
// The library is looked for in $MAILSUITE_API_LIBRARY, then beside this
// program, then in the build tree's api/ folder next to it, then in the
// library folder of an installation made by `make install`. The component
// commands (notify, stats, start, stop, running) talk to the running
// components directly, through the run folder $MAILSUITE_RUN_DIR, and do not
// load the library; a command line made of them alone works without it. So
// do "spam-check" and "virus-scan" (apictl_spam.h, apictl_virus.h), which
// check a message in this process with the library's own code, started as
// libapi.so starts itself and set through the host interface
// (apictl_in_process.h).
//
// The "com" commands drive the automation objects: "com register" calls the
// library's DllRegisterServer, "com call" creates an object by ProgID through
// the client runtime libcomrt.so (looked for in $MAILSUITE_COMRT_LIBRARY,
// beside the library, beside this program, then in the build tree's
// platform/ folder; loaded by absolute path when first needed) and calls it
// late-bound by name:
//
//   apictl --install /srv/mailsuite com call ZorlaCOM.APIObject
//       .OpenDomain example.com .NewAccount john .SetProperty u_password s3cret .Save ?LastErr
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/account_exports.h"
#include "api/settings_exports.h"
#include "api/user_query.h"
#include "base/ascii.h"
#include "base/codecs/compression.h"
#include "base/files/package.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/numbers.h"
#include "base/record.h"
#include "base/string_unit.h"
#include "comrt.h"
#include "delivery/lists/list_members.h"
#include "net/component_control.h"
#include "net/component_requests.h"
#include "net/components.h"
#include "platform/registry.h"
#include "store/accounts/account_file.h"
#include "store/accounts/groups.h"
#include "store/config/config.h"
#include "store/config/config_text.h"
#include "store/config/domain_table_damage.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"
#include "store/domains/remote_accounts.h"
#include "tools/apictl_commands.h"
#include "tools/apictl_download.h"
#include "tools/apictl_groups.h"
#include "tools/apictl_in_process.h"
#include "tools/apictl_names.h"
#include "tools/apictl_remote.h"
#include "tools/apictl_settings.h"
#include "tools/apictl_spam.h"
#include "tools/apictl_virus.h"

namespace {

using apictl::Error;
using apictl::JsonString;
using apictl::kExitFailed;
using apictl::kExitOk;
using apictl::kExitUsage;
using apictl::QuotedText;
using apictl::ShownValue;
using apictl::ShowValue;

struct Api {
  int32_t (*Init)(const char*) = nullptr;
  void (*Done)() = nullptr;
  int32_t (*SaveConfig)() = nullptr;
  int32_t (*UpdateConfiguration)() = nullptr;
  int32_t (*ReloadServices)() = nullptr;
  int32_t (*GetConfigSetting)(int32_t, void*, int32_t) = nullptr;
  int32_t (*SetConfigSetting)(int32_t, const void*, int32_t) = nullptr;
};

std::string ProgramFolder() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string FindLibrary(const std::string& given) {
  if (!given.empty()) return given;
  if (const char* env = std::getenv("MAILSUITE_API_LIBRARY"); env != nullptr && *env != '\0') return env;
  std::string here = ProgramFolder();
  // Beside this program, in the build tree, then where `make install` puts it.
  for (const std::string& candidate :
       {here + "/libapi.so", here + "/../api/libapi.so", here + "/" MAILSUITE_LIBDIR_FROM_BINDIR "/libapi.so"}) {
    if (Exists(candidate)) return candidate;
  }
  return "libapi.so";
}

template <typename T>
bool Bind(void* handle, const char* name, T& fn) {
  fn = reinterpret_cast<T>(dlsym(handle, name));
  if (fn == nullptr) std::fprintf(stderr, "apictl: the library has no export %s\n", name);
  return fn != nullptr;
}

const char* ResultWords(int32_t r) {
  switch (r) {
    case 0: return "ok";
    case -1: return "unknown id or refused";
    case -3: return "buffer too small";
    case -4: return "settings.cfg could not be read";
    case -5: return "not initialised (give the installation with --install DIR, or run `apictl --install DIR create`)";
    default: return "failed";
  }
}

// Set while global settings were changed in memory and not yet stored: the
// library writes them on "save", "done" and a domain's add, rename, delete
// or binding (each saves the settings); a command line that ends with them
// unsaved says so on stderr.
bool g_unsaved_settings = false;

// A text setting of the loaded library ("" when it has none).
std::string LibraryText(const Api& api, int32_t id) {
  char buf[4096];
  const int32_t n = api.GetConfigSetting(id, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// ------------------------------------------------------------ settings "path.dat" replaces

// The global settings that "path.dat" replaces at every load (the server
// name, line 10; the host names, line 9), read from the installation's
// "path.dat", and what "settings.cfg" holds: set-setting and save store a
// value there that is not in force while the line is set, and get-setting
// and the listings show the value in force. Each of them names it.
struct PathOverrides {
  std::vector<store::PathOverride> lines;
  std::optional<store::SettingsRecord> stored;  // "settings.cfg" as stored; none when it cannot be read

  const store::PathOverride* Find(int32_t id) const {
    for (const store::PathOverride& o : lines) {
      if (o.id == id) return &o;
    }
    return nullptr;
  }
  // What "settings.cfg" holds for `spec`, as get-setting shows a value.
  std::optional<ShownValue> Stored(const apictl::SettingSpec& spec) const {
    if (!stored) return std::nullopt;
    std::vector<unsigned char> buf(4096);
    const int32_t n = api::GetSettingOfRecord(*stored, spec.id, buf.data(), static_cast<int32_t>(buf.size()));
    if (n < 0) return std::nullopt;
    return ShowValue(spec, buf.data(), n);
  }
  // 'ServerName (11): stored "a", in force "b": path.dat line 10 replaces
  // it at every load'.
  std::string Words(const apictl::SettingSpec& spec, const store::PathOverride& o) const {
    const std::optional<ShownValue> kept = Stored(spec);
    return spec.name + " (" + std::to_string(spec.id) + "): stored " +
           (kept ? kept->text : std::string("(settings.cfg cannot be read)")) + ", in force " + QuotedText(o.value) +
           ": path.dat line " + std::to_string(o.line) + " replaces it at every load";
  }
  // The same as JSON members, each after ", ".
  std::string Json(const apictl::SettingSpec& spec, const store::PathOverride& o) const {
    const std::optional<ShownValue> kept = Stored(spec);
    return ", \"stored\": " + (kept ? kept->json : std::string("null")) + ", \"in_force\": " + JsonString(o.value) +
           ", \"replaced_by\": " + JsonString("path.dat line " + std::to_string(o.line));
  }
};

PathOverrides ReadPathOverrides(const Api& api) {
  PathOverrides out;
  const std::string install = LibraryText(api, 266);
  if (install.empty()) return out;
  out.lines = store::PathFileOverrides(install);
  if (out.lines.empty()) return out;
  if (base::Result<store::SettingsRecord> stored = store::StoredSettings(); stored.ok()) out.stored = *stored;
  return out;
}

// Settings that "save" does not store at all: what a set does, and why.
struct NotStoredSetting {
  int32_t id;
  const char* what;
  const char* why;
};
constexpr NotStoredSetting kNotStoredSettings[] = {
    {210, "changed for this process only", "is line 3 of path.dat: \"save\" does not store it"},
    {266, "ignored", "is the installation folder that was loaded"},
};
const NotStoredSetting* NotStoredOf(int32_t id) {
  for (const NotStoredSetting& n : kNotStoredSettings) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

// "get-setting [--value] SETTING": "setting ID = VALUE", or with --value
// the value alone (postconf -h).
int GetSetting(const Api& api, const std::string& name, bool value_only) {
  std::string why;
  const auto spec = apictl::FindSetting(apictl::Scope::kGlobal, name, why);
  if (!spec) return Error(kExitUsage, why);
  const int32_t id = spec->id;
  std::vector<unsigned char> buf(64 * 1024);
  int32_t n = api.GetConfigSetting(id, buf.data(), static_cast<int32_t>(buf.size()));
  if (n < 0)
    return Error(kExitFailed, "setting " + std::to_string(id) + ": " + ResultWords(n) + " (" + std::to_string(n) + ")");
  const ShownValue v = ShowValue(*spec, buf.data(), n);
  const PathOverrides overrides = ReadPathOverrides(api);
  const store::PathOverride* by = overrides.Find(id);
  if (apictl::g_json_output) {
    apictl::AddJsonDocument("{\"id\": " + std::to_string(id) + ", \"name\": " + JsonString(spec->name) +
                            ", \"kind\": " + JsonString(apictl::TypeWords(*spec)) + ", \"value\": " + v.json +
                            (by != nullptr ? overrides.Json(*spec, *by) : std::string()) + "}");
    return kExitOk;
  }
  if (by != nullptr) std::fprintf(stderr, "%s\n", overrides.Words(*spec, *by).c_str());
  if (value_only) {
    std::fwrite(v.alone.data(), 1, v.alone.size(), stdout);
    std::fputc('\n', stdout);
  } else if (spec->type == apictl::ValueType::kText) {
    std::printf("setting %d = \"%.*s\"\n", id, n, reinterpret_cast<const char*>(buf.data()));
  } else {
    std::printf("setting %d = %s\n", id, v.text.c_str());
  }
  return kExitOk;
}

int SetSetting(const Api& api, const std::string& name, const std::string& value) {
  std::string why;
  const auto spec = apictl::FindSetting(apictl::Scope::kGlobal, name, why);
  if (!spec) return Error(kExitUsage, why);
  const auto bytes = apictl::ParseValue(*spec, value, why);
  if (!bytes) return Error(kExitUsage, why);
  const int32_t r = api.SetConfigSetting(spec->id, bytes->data(), static_cast<int32_t>(bytes->size()));
  if (r != 0) return Error(kExitFailed, "set " + std::to_string(spec->id) + ": " + ResultWords(r));
  if (const NotStoredSetting* n = NotStoredOf(spec->id)) {
    std::printf("set %d (%s): %s\n", spec->id, spec->name.c_str(), n->what);
    std::fflush(stdout);
    std::fprintf(stderr, "%s (%d) %s\n", spec->name.c_str(), spec->id, n->why);
    return kExitOk;
  }
  g_unsaved_settings = true;
  std::printf("set %d (%s): changed in memory; \"save\" stores it\n", spec->id, spec->name.c_str());
  std::fflush(stdout);
  const PathOverrides overrides = ReadPathOverrides(api);
  if (const store::PathOverride* by = overrides.Find(spec->id)) {
    std::fprintf(stderr,
                 "%s (%d): path.dat line %d replaces it at every load with %s: \"save\" stores the value set, "
                 "but it is not in force while that line is set\n",
                 spec->name.c_str(), spec->id, by->line, QuotedText(by->value).c_str());
  }
  return kExitOk;
}

// What "settings" prints: the names (no mode), or with --values,
// --changed or --defaults the values of a record (postconf, postconf -n,
// postconf -d).
enum class ValuesMode { kNames, kValues, kChanged, kDefaults };

// A "settings" command line: the record and what to print of it.
struct SettingsLine {
  apictl::Scope scope = apictl::Scope::kGlobal;
  ValuesMode mode = ValuesMode::kNames;
  std::vector<std::string> record;  // domain: NAME; account: DOMAIN ALIAS (--defaults: [KIND]); remote: INDEX
};

// Reads "settings [SCOPE] [--values|--changed|--defaults] [RECORD]" at
// args[i] (the only command of its line); nullopt with the fault on stderr.
std::optional<SettingsLine> ParseSettingsLine(const std::vector<std::string>& args, size_t i) {
  static constexpr struct {
    const char* word;
    apictl::Scope scope;
  } kScopes[] = {{"global", apictl::Scope::kGlobal},   {"domain", apictl::Scope::kDomain},
                 {"account", apictl::Scope::kAccount}, {"accounts", apictl::Scope::kAccount},
                 {"remote", apictl::Scope::kRemote},   {"schedule", apictl::Scope::kSchedule}};
  static constexpr struct {
    const char* word;
    ValuesMode mode;
  } kModes[] = {
      {"--values", ValuesMode::kValues}, {"--changed", ValuesMode::kChanged}, {"--defaults", ValuesMode::kDefaults}};
  SettingsLine line;
  size_t k = i + 1;
  if (k < args.size()) {
    for (const auto& sc : kScopes) {
      if (base::EqualsNoCase(args[k], sc.word)) {
        line.scope = sc.scope;
        ++k;
        break;
      }
    }
  }
  if (k < args.size()) {
    for (const auto& m : kModes) {
      if (args[k] == m.word) {
        line.mode = m.mode;
        ++k;
        break;
      }
    }
  }
  line.record.assign(args.begin() + static_cast<long>(k), args.end());
  const bool values = line.mode == ValuesMode::kValues || line.mode == ValuesMode::kChanged;
  using S = apictl::Scope;
  size_t want_min = 0, want_max = 0;
  if (line.mode != ValuesMode::kNames) {
    switch (line.scope) {
      case S::kGlobal: break;
      case S::kDomain: want_min = want_max = values ? 1 : 0; break;
      case S::kAccount:
        want_min = values ? 2 : 0;
        want_max = values ? 2 : 1;
        break;
      case S::kRemote: want_min = want_max = values ? 1 : 0; break;
      case S::kSchedule:
        Error(kExitUsage,
              "a schedule's items are shown with `apictl schedule show SETTING` or `apictl remote show INDEX`");
        return std::nullopt;
    }
  }
  if (line.record.size() < want_min || line.record.size() > want_max) {
    const std::string& first = line.record.size() > want_max ? line.record[want_max] : std::string();
    Error(kExitUsage, line.record.size() > want_max
                          ? (apictl::IsGroup(first) ? "settings is the only command of its line"
                                                    : "settings: unexpected word '" + first + "'")
                          : std::string("settings ") +
                                (line.scope == S::kDomain    ? "domain"
                                 : line.scope == S::kAccount ? "account"
                                                             : "remote") +
                                " " + (line.mode == ValuesMode::kValues ? "--values" : "--changed") + " needs " +
                                (line.scope == S::kDomain    ? "the domain's NAME"
                                 : line.scope == S::kAccount ? "DOMAIN ALIAS"
                                                             : "the remote account's INDEX") +
                                " (`apictl help settings`)");
    return std::nullopt;
  }
  if (line.scope == S::kAccount && line.mode == ValuesMode::kDefaults && !line.record.empty() &&
      !apictl::AccountKindOf(line.record[0])) {
    Error(kExitUsage, "'" + line.record[0] + "' is not an account kind (" + apictl::AccountKindWords() + ")");
    return std::nullopt;
  }
  return line;
}

// `apictl settings [SCOPE]`: the names, ids and kinds of a record.
int SettingsNames(apictl::Scope scope) {
  std::string doc = "[";
  const std::vector<apictl::SettingSpec> all = apictl::AllSettings(scope);
  for (const apictl::SettingSpec& s : all) {
    std::string kind = apictl::TypeWords(s);
    if (s.read_only) kind += ", read only";
    if (s.secret) kind += ", secret";
    if (s.connection) kind += ", its password hidden in listings";
    if (s.kind >= 0) kind += std::string(", ") + apictl::AccountKindName(s.kind) + " accounts";
    if (apictl::g_json_output) {
      if (doc.size() > 1) doc += ", ";
      doc += "{\"id\": " + std::to_string(s.id) + ", \"name\": " + JsonString(s.name) +
             ", \"kind\": " + JsonString(kind) + "}";
    } else {
      std::printf("%5d  %-36s %s\n", s.id, s.name.c_str(), kind.c_str());
    }
  }
  if (apictl::g_json_output) apictl::AddJsonDocument(doc + "]");
  std::fprintf(stderr, "%zu setting(s)\n", all.size());
  return kExitOk;
}

// A new installation: the folder and its configuration folder, closed to
// other users, and an empty "settings.cfg", which the library loads as its
// built-in content and then saves whole. Folders that exist keep their
// mode. False with a message when a folder cannot be made.
bool PrepareInstallation(const std::string& install) {
  std::string config = install + "/config";
  for (const std::string& folder : {install, config}) {
    if (mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
      Error(kExitFailed, "cannot make " + folder + ": " + std::strerror(errno));
      return false;
    }
  }
  if (!Exists(config + "/settings.cfg")) std::ofstream(config + "/settings.cfg");
  return true;
}

int Create(const Api& api, const std::string& install) {
  if (install.empty()) return Error(kExitUsage, "create needs --install DIR");
  if (!PrepareInstallation(install)) return kExitFailed;
  int32_t r = api.Init(install.c_str());
  if (r != 0) return Error(kExitFailed, "init " + install + ": " + ResultWords(r));
  std::printf("init %s: %s\n", install.c_str(), ResultWords(r));
  (void)api.SaveConfig();
  if (const std::string why = apictl::LibraryFailure(apictl::LibraryNote::kNotStored); !why.empty()) {
    return Error(kExitFailed, "create " + install + ": the settings were not stored: " + why);
  }
  std::printf("created %s\n", install.c_str());
  return kExitOk;
}

// A registry file of this process naming `install` as the installation
// folder; its path, or '' when it could not be written.
std::string UseRegistryFor(const std::string& install) {
  char path[] = "/tmp/apictl-registry-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  std::string text = "[HKEY_LOCAL_MACHINE\\Software\\Quillmore\\Brakmont MailServer]\r\nInstallDir=" + install + "\r\n";
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!ok) {
    unlink(path);
    return {};
  }
  setenv("MAILSUITE_REGISTRY", path, 1);
  return path;
}

// ------------------------------------------------------------ domains

struct DomainApi {
  bool bound = false;
  int32_t (*GetDomainList)(char*, int32_t) = nullptr;
  int32_t (*GetDomainIndex)(const char*) = nullptr;
  int32_t (*LoadDomain)(int32_t, void*, int32_t) = nullptr;
  int32_t (*SaveDomain)(int32_t, const void*, int32_t) = nullptr;
  int32_t (*AddDomain)(const char*, const void*, int32_t) = nullptr;
  int32_t (*RenameDomain)(const char*, const char*) = nullptr;
  int32_t (*DeleteDomain)(int32_t) = nullptr;
  int32_t (*GetDomainSetting)(const void*, int32_t, int32_t, void*, int32_t) = nullptr;
  int32_t (*SetDomainSetting)(void*, int32_t, int32_t, const void*, int32_t) = nullptr;
  int32_t (*SetDomainDefaults)(void*, int32_t, uint8_t) = nullptr;
  int32_t (*GetDomainIP)(int32_t, char*, int32_t) = nullptr;
  int32_t (*SetDomainIP)(int32_t, const char*, int32_t) = nullptr;
};

bool BindDomainApi(void* handle, DomainApi& d) {
  if (d.bound) return true;
  d.bound = Bind(handle, "GetDomainList", d.GetDomainList) && Bind(handle, "GetDomainIndex", d.GetDomainIndex) &&
            Bind(handle, "LoadDomain", d.LoadDomain) && Bind(handle, "SaveDomain", d.SaveDomain) &&
            Bind(handle, "AddDomain", d.AddDomain) && Bind(handle, "RenameDomain", d.RenameDomain) &&
            Bind(handle, "DeleteDomain", d.DeleteDomain) && Bind(handle, "GetDomainSetting", d.GetDomainSetting) &&
            Bind(handle, "SetDomainSetting", d.SetDomainSetting) &&
            Bind(handle, "SetDomainDefaults", d.SetDomainDefaults) && Bind(handle, "GetDomainIP", d.GetDomainIP) &&
            Bind(handle, "SetDomainIP", d.SetDomainIP);
  return d.bound;
}

using DomainRecord = std::array<unsigned char, store::kDomainRecordSize>;
constexpr int32_t kRecordLength = static_cast<int32_t>(store::kDomainRecordSize);

std::string DomainBinding(const DomainApi& d, int32_t index) {
  char buf[1024];
  int32_t n = d.GetDomainIP(index, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// The index of domain `name`, or -1 with a message on stderr.
int32_t DomainIndexOf(const DomainApi& d, const std::string& name) {
  int32_t index = d.GetDomainIndex(name.c_str());
  if (index < 0) {
    Error(kExitFailed, index == -1 ? "unknown domain '" + name + "' (`apictl domain list` lists them)"
                                   : "domain " + name + ": " + ResultWords(index));
  }
  return index;
}

int DomainList(const DomainApi& d) {
  std::vector<char> buf(1 << 20);
  int32_t n = d.GetDomainList(buf.data(), static_cast<int32_t>(buf.size()));
  if (n < 0) return Error(kExitFailed, std::string("domains: ") + ResultWords(n));
  if (int bad = apictl::CheckRead("domains"); bad != kExitOk) return bad;
  int32_t index = 0;
  std::string doc = "[";
  for (size_t at = 0; at < static_cast<size_t>(n) && buf[at] != '\0'; ++index) {
    std::string name(buf.data() + at);
    at += name.size() + 1;
    std::string binding = DomainBinding(d, index);
    if (apictl::g_json_output) {
      if (index > 0) doc += ", ";
      doc += "{\"index\": " + std::to_string(index) + ", \"name\": " + JsonString(name) +
             ", \"bound_to\": " + JsonString(binding) + "}";
    } else {
      std::printf("%3d  %s%s%s\n", index, name.c_str(), binding.empty() ? "" : "  bound to ", binding.c_str());
    }
  }
  if (apictl::g_json_output) apictl::AddJsonDocument(doc + "]");
  std::fprintf(stderr, "%d domain(s)\n", index);
  return kExitOk;
}

int DomainShow(const DomainApi& d, const std::string& name) {
  int32_t index = DomainIndexOf(d, name);
  if (index < 0) return kExitFailed;
  DomainRecord rec{};
  int32_t r = d.LoadDomain(index, rec.data(), kRecordLength);
  if (r < 0) return Error(kExitFailed, "domain " + name + ": its record could not be read (" + std::to_string(r) + ")");
  // A damaged domains.cfg is named, not shown as if whole.
  if (int bad = apictl::CheckRead("domain " + name); bad != kExitOk) return bad;
  std::string binding = DomainBinding(d, index);
  std::string doc = "{\"index\": " + std::to_string(index) + ", \"name\": " + JsonString(name) +
                    ", \"bound_to\": " + JsonString(binding) + ", \"settings\": [";
  if (!apictl::g_json_output) {
    std::printf("domain %d: %s%s%s\n", index, name.c_str(), binding.empty() ? "" : ", bound to ", binding.c_str());
  }
  bool first = true;
  for (const base::FieldDef& f : store::kDomainFields) {
    std::string why;
    const auto spec = apictl::FindSetting(apictl::Scope::kDomain, std::to_string(f.id), why);
    unsigned char buf[512] = {};
    int32_t n = d.GetDomainSetting(rec.data(), kRecordLength, f.id, buf, sizeof buf);
    if (apictl::g_json_output) {
      if (!first) doc += ", ";
      first = false;
      doc += "{\"id\": " + std::to_string(f.id) + ", \"name\": " + JsonString(f.name) +
             ", \"value\": " + (n < 0 || !spec ? std::string("null") : ShowValue(*spec, buf, n).json) + "}";
      continue;
    }
    std::printf("  %2d %-34.*s ", f.id, static_cast<int>(f.name.size()), f.name.data());
    if (n < 0 || !spec) {
      std::printf("%s (%d)\n", ResultWords(n), n);
    } else {
      std::printf("%s\n", ShowValue(*spec, buf, n).text.c_str());
    }
  }
  if (apictl::g_json_output) apictl::AddJsonDocument(doc + "]}");
  return kExitOk;
}

int DomainSet(const DomainApi& d, const std::string& name, const std::string& setting, const std::string& value) {
  std::string why;
  const auto spec = apictl::FindSetting(apictl::Scope::kDomain, setting, why);
  if (!spec) return Error(kExitUsage, why);
  const auto bytes = apictl::ParseValue(*spec, value, why);
  if (!bytes) return Error(kExitUsage, why);
  int32_t index = DomainIndexOf(d, name);
  if (index < 0) return kExitFailed;
  DomainRecord rec{};
  if (d.LoadDomain(index, rec.data(), kRecordLength) < 0) {
    return Error(kExitFailed, "domain " + name + ": its record could not be read");
  }
  int32_t r =
      d.SetDomainSetting(rec.data(), kRecordLength, spec->id, bytes->data(), static_cast<int32_t>(bytes->size()));
  if (r != 0)
    return Error(kExitFailed, "domain " + name + " setting " + spec->name + ": refused (" + std::to_string(r) + ")");
  r = d.SaveDomain(index, rec.data(), kRecordLength);
  if (r != 0) return apictl::NotStored("domain " + name, "the library refused the record (" + std::to_string(r) + ")");
  std::printf("domain %s setting %d: ok\n", name.c_str(), spec->id);
  return kExitOk;
}

// Why a new domain name would be refused, or "" when it would not (the
// name itself passed apictl::DomainNameProblem before anything ran).
std::string NewDomainProblem(const DomainApi& d, const std::string& name) {
  if (std::string why = apictl::DomainNameProblem(name); !why.empty()) return why;
  if (d.GetDomainIndex(name.c_str()) >= 0) return "the domain '" + name + "' exists already";
  return {};
}

// Runs the domain command at args[i] ("domain VERB ..."), moving i to its
// last argument. Returns the exit status (2 for a usage error).
int DomainCommand(const DomainApi& d, const std::vector<std::string>& args, size_t& i) {
  auto arg = [&](size_t k) -> const std::string* { return i + k < args.size() ? &args[i + k] : nullptr; };
  const std::string* verb = arg(1);
  struct Verb {
    const char* name;
    size_t arguments;
  };
  static constexpr Verb kVerbs[] = {{"list", 0},   {"add", 1},    {"show", 1},     {"set", 3},
                                    {"rename", 2}, {"delete", 1}, {"bindings", 1}, {"bind", 2}};
  const Verb* found = nullptr;
  for (const Verb& v : kVerbs) {
    if (verb != nullptr && *verb == v.name) found = &v;
  }
  if (found == nullptr || arg(1 + found->arguments) == nullptr) {
    return Error(kExitUsage, found == nullptr
                                 ? "domain needs one of list, add, show, set, rename, delete, bindings, bind "
                                   "(`apictl help domain`)"
                                 : "domain " + *verb + " needs " +
                                       std::string(apictl::FindCommand("domain", *verb)->args) +
                                       " (`apictl help domain " + *verb + "`)");
  }
  const std::string a = found->arguments > 0 ? *arg(2) : std::string();
  const std::string b = found->arguments > 1 ? *arg(3) : std::string();
  const std::string c = found->arguments > 2 ? *arg(4) : std::string();
  i += 1 + found->arguments;

  const std::string v = found->name;
  if (v == "list") return DomainList(d);
  if (v == "show") return DomainShow(d, a);
  if (v == "set") return DomainSet(d, a, b, c);
  int32_t r = 0;
  if (v == "add") {
    if (std::string why = NewDomainProblem(d, a); !why.empty()) return Error(kExitFailed, "add domain: " + why);
    DomainRecord rec{};
    (void)d.SetDomainDefaults(rec.data(), kRecordLength, 0);
    r = d.AddDomain(a.c_str(), rec.data(), kRecordLength);
    if (r != 0) {
      return r == -1 ? apictl::NotStored("add domain " + a, "the library refused the name")
                     : Error(kExitFailed, "add domain " + a + ": " + ResultWords(r));
    }
    g_unsaved_settings = false;  // the add saved the settings too
    std::printf("add domain %s: ok\n", a.c_str());
  } else if (v == "rename") {
    if (DomainIndexOf(d, a) < 0) return kExitFailed;
    if (std::string why = NewDomainProblem(d, b); !why.empty()) return Error(kExitFailed, "rename domain: " + why);
    r = d.RenameDomain(a.c_str(), b.c_str());
    if (r != 0)
      return apictl::NotStored("rename domain " + a + " to " + b, "the library refused it (" + std::to_string(r) + ")");
    g_unsaved_settings = false;
    std::printf("rename domain %s to %s: ok\n", a.c_str(), b.c_str());
  } else {
    if (v == "bind") {
      std::string why;
      if (!apictl::CheckAddressList(b, why)) return Error(kExitUsage, "bind domain " + a + ": " + why);
    }
    int32_t index = DomainIndexOf(d, a);
    if (index < 0) return kExitFailed;
    if (v == "delete") {
      r = d.DeleteDomain(index);
      if (r != 0) return apictl::NotStored("delete domain " + a, ResultWords(r));
      g_unsaved_settings = false;
      std::printf("delete domain %s: ok\n", a.c_str());
    } else if (v == "bindings") {
      const std::string binding = DomainBinding(d, index);
      if (apictl::g_json_output) {
        apictl::AddJsonDocument("{\"name\": " + JsonString(a) + ", \"bound_to\": " + JsonString(binding) + "}");
      } else {
        std::printf("domain %s is bound to: %s\n", a.c_str(), binding.c_str());
      }
    } else {
      r = d.SetDomainIP(index, b.c_str(), static_cast<int32_t>(b.size()));
      // SetDomainIP answers 0 for every valid index: whether the binding and
      // the settings were written is the library's note.
      if (r != 0 || !apictl::LibraryFailure(apictl::LibraryNote::kNotStored).empty()) {
        return apictl::NotStored("bind domain " + a, "the library refused it (" + std::to_string(r) + ")");
      }
      g_unsaved_settings = false;
      std::printf("bind domain %s to \"%s\": ok\n", a.c_str(), b.c_str());
    }
  }
  return kExitOk;
}

// ------------------------------------------------------------ accounts

struct AccountApi {
  bool bound = false;
  int32_t (*GetUserList)(const char*, char*, int32_t) = nullptr;
  int32_t (*GetUserIndex)(const char*, const char*) = nullptr;
  int32_t (*LoadUser)(const char*, int32_t, void*, int32_t) = nullptr;
  int32_t (*SaveUser)(const char*, int32_t, const void*, int32_t) = nullptr;
  int32_t (*AddUser)(const char*, const void*, int32_t) = nullptr;
  int32_t (*DeleteUser)(const char*, int32_t) = nullptr;
  int32_t (*GetUserSetting)(const void*, int32_t, int32_t, void*, int32_t) = nullptr;
  int32_t (*SetUserSetting)(void*, int32_t, int32_t, const void*, int32_t) = nullptr;
  int32_t (*SetUserDefaults)(void*, int32_t, uint8_t) = nullptr;
  int32_t (*GetUserStat)(const char*, const char*, const char*, const char*) = nullptr;
  uint8_t (*APIInitUsersQuery)(void**, const char*, const char*) = nullptr;
  uint8_t (*APINextUser)(void*, void*, int32_t) = nullptr;
  void (*APIDoneUsers)(void*) = nullptr;
  int32_t (*GetDomainIndex)(const char*) = nullptr;
  int32_t (*GetConfigSetting)(int32_t, void*, int32_t) = nullptr;
};

bool BindAccountApi(void* handle, AccountApi& a) {
  if (a.bound) return true;
  a.bound = Bind(handle, "GetUserList", a.GetUserList) && Bind(handle, "GetUserIndex", a.GetUserIndex) &&
            Bind(handle, "LoadUser", a.LoadUser) && Bind(handle, "SaveUser", a.SaveUser) &&
            Bind(handle, "AddUser", a.AddUser) && Bind(handle, "DeleteUser", a.DeleteUser) &&
            Bind(handle, "GetUserSetting", a.GetUserSetting) && Bind(handle, "SetUserSetting", a.SetUserSetting) &&
            Bind(handle, "SetUserDefaults", a.SetUserDefaults) && Bind(handle, "GetUserStat", a.GetUserStat) &&
            Bind(handle, "APIInitUsersQuery", a.APIInitUsersQuery) && Bind(handle, "APINextUser", a.APINextUser) &&
            Bind(handle, "APIDoneUsers", a.APIDoneUsers) && Bind(handle, "GetDomainIndex", a.GetDomainIndex) &&
            Bind(handle, "GetConfigSetting", a.GetConfigSetting);
  return a.bound;
}

using AccountRecord = std::array<unsigned char, store::kUserRecordSize>;
constexpr int32_t kAccountLength = api::kAccountRecordLength;

const char* KindName(unsigned kind) { return apictl::AccountKindName(static_cast<int>(kind)); }

std::string AccountText(const AccountApi& a, const AccountRecord& rec, int32_t id) {
  std::vector<char> buf(16 * 1024);
  int32_t n = a.GetUserSetting(rec.data(), kAccountLength, id, buf.data(), static_cast<int32_t>(buf.size()));
  return n < 0 ? std::string() : std::string(buf.data(), static_cast<size_t>(n));
}

bool DomainKnown(const AccountApi& a, const std::string& domain) {
  if (a.GetDomainIndex(domain.c_str()) >= 0) return true;
  Error(kExitFailed, "unknown domain '" + domain + "' (`apictl domain list` lists them)");
  return false;
}

// The index of the account of `domain` with `alias`, or -1 with a message.
int32_t AccountIndexOf(const AccountApi& a, const std::string& domain, const std::string& alias) {
  if (!DomainKnown(a, domain)) return -1;
  int32_t index = a.GetUserIndex(domain.c_str(), alias.c_str());
  // An account whose record was cut off a damaged file is not "no account".
  if (index < 0 && apictl::CheckRead("account " + alias + "@" + domain) != kExitOk) return -1;
  if (index < 0) {
    Error(kExitFailed,
          "no account '" + alias + "' in " + domain + " (`apictl accounts list " + domain + "` lists them)");
  }
  return index;
}

// Loads the account into `rec`; its index, or -1 with a message.
int32_t LoadAccount(const AccountApi& a, const std::string& domain, const std::string& alias, AccountRecord& rec) {
  int32_t index = AccountIndexOf(a, domain, alias);
  if (index < 0) return -1;
  if (a.LoadUser(domain.c_str(), index, rec.data(), kAccountLength) < 0) {
    Error(kExitFailed, "account " + alias + "@" + domain + ": its record could not be read");
    return -1;
  }
  return index;
}

int AccountList(const AccountApi& a, const std::string& domain) {
  if (!DomainKnown(a, domain)) return kExitFailed;
  std::vector<char> buf(1 << 24);
  int32_t n = a.GetUserList(domain.c_str(), buf.data(), static_cast<int32_t>(buf.size()));
  if (n < 0) return Error(kExitFailed, "accounts of " + domain + ": " + ResultWords(n));
  // A damaged or unreadable account file is no empty domain.
  const std::string unread = apictl::LibraryFailure(apictl::LibraryNote::kNotRead);
  int32_t index = 0;
  std::string doc = "[";
  for (size_t at = 0; at < static_cast<size_t>(n) && buf[at] != '\0'; ++index) {
    std::string alias(buf.data() + at);
    at += alias.size() + 1;
    AccountRecord rec{};
    const bool read = a.LoadUser(domain.c_str(), index, rec.data(), kAccountLength) >= 0;
    if (apictl::g_json_output) {
      if (index > 0) doc += ", ";
      doc += "{\"index\": " + std::to_string(index) + ", \"kind\": " + (read ? JsonString(KindName(rec[0])) : "null") +
             ", \"aliases\": " + JsonString(read ? AccountText(a, rec, 3) : alias) + "}";
    } else if (!read) {
      std::printf("%5d  %s (record could not be read)\n", index, alias.c_str());
    } else {
      std::printf("%5d  %-12s  %s\n", index, KindName(rec[0]), AccountText(a, rec, 3).c_str());
    }
  }
  if (apictl::g_json_output) apictl::AddJsonDocument(doc + "]");
  std::fprintf(stderr, "%d account(s) in %s\n", index, domain.c_str());
  if (!unread.empty()) return Error(kExitFailed, "accounts of " + domain + ": " + unread);
  return kExitOk;
}

// The accounts of `domain` that `query` selects, through the enumeration
// exports.
int AccountFind(const AccountApi& a, const std::string& domain, const std::string& query) {
  if (!DomainKnown(a, domain)) return kExitFailed;
  void* walk = nullptr;
  if ((a.APIInitUsersQuery(&walk, domain.c_str(), query.c_str()) & 0xFF) == 0) {
    const std::string unread = apictl::LibraryFailure(apictl::LibraryNote::kNotRead);
    if (!unread.empty()) return Error(kExitFailed, "accounts of " + domain + ": " + unread);
    if (apictl::g_json_output) apictl::AddJsonDocument("[]");
    std::fprintf(stderr, "0 account(s) of %s match %s (the domain has no account yet)\n", domain.c_str(),
                 query.c_str());
    return kExitOk;
  }
  const std::string unread = apictl::LibraryFailure(apictl::LibraryNote::kNotRead);
  AccountRecord rec{};
  int found = 0;
  std::string doc = "[";
  while ((a.APINextUser(walk, rec.data(), kAccountLength) & 0xFF) != 0) {
    if (apictl::g_json_output) {
      if (found > 0) doc += ", ";
      doc +=
          "{\"kind\": " + JsonString(KindName(rec[0])) + ", \"aliases\": " + JsonString(AccountText(a, rec, 3)) + "}";
    } else {
      std::printf("  %-12s  %s\n", KindName(rec[0]), AccountText(a, rec, 3).c_str());
    }
    ++found;
  }
  a.APIDoneUsers(walk);
  if (apictl::g_json_output) apictl::AddJsonDocument(doc + "]");
  std::fprintf(stderr, "%d account(s) of %s match %s\n", found, domain.c_str(), query.c_str());
  if (!unread.empty()) return Error(kExitFailed, "accounts of " + domain + ": " + unread);
  return kExitOk;
}

// One setting of an account: the text for people and the JSON value; a
// secret shows as hidden unless `reveal`.
ShownValue AccountValue(const AccountApi& a, const AccountRecord& rec, const apictl::SettingSpec& spec, bool reveal) {
  if (spec.secret && !reveal) return {"(hidden; name the setting to show it)", "null", ""};
  std::vector<unsigned char> buf(16 * 1024);
  int32_t n = a.GetUserSetting(rec.data(), kAccountLength, spec.id, buf.data(), static_cast<int32_t>(buf.size()));
  if (n < 0) return {std::string(ResultWords(n)) + " (" + std::to_string(n) + ")", "null", ""};
  if (spec.id == 6) {  // the whole record as a text: its length only, it holds the password
    return {"(" + std::to_string(n) + " characters)", std::to_string(n), std::to_string(n)};
  }
  return ShowValue(spec, buf.data(), n, true);
}

int AccountShow(const AccountApi& a, const std::string& domain, const std::string& alias,
                const std::vector<apictl::SettingSpec>& named) {
  AccountRecord rec{};
  int32_t index = LoadAccount(a, domain, alias, rec);
  if (index < 0) return kExitFailed;
  if (int bad = apictl::CheckRead("accounts of " + domain); bad != kExitOk) return bad;
  // The head and the settings of the record's kind (a list server reads as a list).
  const int kind = rec[0] == store::kListServer ? int{store::kMailingList} : int{rec[0]};
  std::vector<apictl::SettingSpec> shown = named;
  if (shown.empty()) {
    for (const apictl::SettingSpec& s : apictl::AllSettings(apictl::Scope::kAccount)) {
      if (s.kind == -1 || s.kind == kind) shown.push_back(s);
    }
  }
  const bool reveal = !named.empty();
  std::string doc = "{\"index\": " + std::to_string(index) + ", \"domain\": " + JsonString(domain) +
                    ", \"aliases\": " + JsonString(AccountText(a, rec, 3)) +
                    ", \"kind\": " + JsonString(KindName(rec[0])) + ", \"settings\": [";
  if (!apictl::g_json_output) {
    std::printf("account %d of %s: %s, %s\n", index, domain.c_str(), AccountText(a, rec, 3).c_str(), KindName(rec[0]));
  }
  bool first = true;
  for (const apictl::SettingSpec& s : shown) {
    const ShownValue v = AccountValue(a, rec, s, reveal);
    if (apictl::g_json_output) {
      if (!first) doc += ", ";
      first = false;
      doc += "{\"id\": " + std::to_string(s.id) + ", \"name\": " + JsonString(s.name) + ", \"value\": " + v.json +
             (s.secret && !reveal ? ", \"hidden\": true" : "") + "}";
    } else {
      std::printf("  %3d %-32s %s\n", s.id, s.name.c_str(), v.text.c_str());
    }
  }
  if (apictl::g_json_output) apictl::AddJsonDocument(doc + "]}");
  return kExitOk;
}

// Checks and sets one setting of a loaded record; false with a message.
// `code` becomes 2 for a bad name or value, 1 for a refusal.
bool SetAccountValue(const AccountApi& a, AccountRecord& rec, const std::string& who, const std::string& setting,
                     const std::string& value, int& code) {
  std::string why;
  const auto spec = apictl::FindSetting(apictl::Scope::kAccount, setting, why);
  code = kExitUsage;
  if (!spec) return Error(kExitUsage, why), false;
  const auto bytes = apictl::ParseValue(*spec, value, why);
  if (!bytes) return Error(kExitUsage, why), false;
  const int kind = rec[0] == store::kListServer ? int{store::kMailingList} : int{rec[0]};
  if (spec->kind != -1 && spec->kind != kind) {
    Error(kExitUsage, "setting " + spec->name + " (" + std::to_string(spec->id) + ") belongs to " +
                          apictl::AccountKindName(spec->kind) + " accounts; " + who + " is a " + KindName(rec[0]) +
                          " account. Nothing was changed");
    return false;
  }
  if (spec->id == 0) {
    Error(kExitUsage, "the kind of an existing account cannot be changed here; delete it and add it anew");
    return false;
  }
  code = kExitFailed;
  if (a.SetUserSetting(rec.data(), kAccountLength, spec->id, bytes->data(), static_cast<int32_t>(bytes->size())) != 0) {
    Error(kExitFailed, "account " + who + " setting " + spec->name + ": refused");
    return false;
  }
  return true;
}

int SaveAccount(const AccountApi& a, const std::string& domain, int32_t index, const AccountRecord& rec,
                const std::string& who) {
  int32_t r = a.SaveUser(domain.c_str(), index, rec.data(), kAccountLength);
  if (r != 0) {
    return apictl::NotStored("account " + who,
                             "the library refused the record: an alias in use, a mailbox name and password of "
                             "another account, or the password rules (" +
                                 std::to_string(r) + ")");
  }
  return kExitOk;
}

// Warns on stderr of each group an alias list names that "groups.dat" of
// the loaded configuration does not hold. The list stands as stored (the
// group may be made later); until then the reference routes nothing.
void WarnOfMissingGroups(const std::string& who, const std::string& aliases) {
  const std::string config = store::TheConfig().GetFolders().config;
  if (config.empty()) return;
  std::vector<std::string> items;
  (void)base::SplitString(aliases, ';', items, true);
  std::vector<std::string> known;
  bool read = false;
  for (const std::string& item : items) {
    if (!store::IsGroupReference(item)) continue;
    if (!read) {
      known = apictl::GroupNames(base::NativePath(config), false);
      read = true;
    }
    const std::string name = item.substr(1, item.size() - 2);
    if (std::any_of(known.begin(), known.end(), [&](const std::string& k) { return base::EqualsNoCase(k, name); })) {
      continue;
    }
    std::fflush(stdout);
    std::fprintf(stderr,
                 "apictl: warning: %s: the group %s is not in groups.dat; the alias list names it as stored, and "
                 "it routes no mail until the group is made (`apictl groups add %s ENTRIES`)\n",
                 who.c_str(), item.c_str(), name.c_str());
  }
}

int AccountSet(const AccountApi& a, const std::string& domain, const std::string& alias, const std::string& setting,
               const std::string& value) {
  // Name and value first, so a bad one is a usage error whatever the account.
  std::string why;
  const auto spec = apictl::FindSetting(apictl::Scope::kAccount, setting, why);
  if (!spec) return Error(kExitUsage, why);
  if (!apictl::ParseValue(*spec, value, why)) return Error(kExitUsage, why);
  AccountRecord rec{};
  int32_t index = LoadAccount(a, domain, alias, rec);
  if (index < 0) return kExitFailed;
  const std::string who = alias + "@" + domain;
  int code = 0;
  if (!SetAccountValue(a, rec, who, setting, value, code)) return code;
  if (int r = SaveAccount(a, domain, index, rec, who); r != 0) return r;
  std::printf("account %s@%s setting %d: ok\n", alias.c_str(), domain.c_str(), spec->id);
  if (spec->id == 3) WarnOfMissingGroups(who, AccountText(a, rec, 3));
  return kExitOk;
}

int AccountPasswd(const AccountApi& a, const std::string& domain, const std::string& alias) {
  AccountRecord rec{};
  int32_t index = LoadAccount(a, domain, alias, rec);
  if (index < 0) return kExitFailed;
  if (rec[0] != store::kUserAccount) {
    return Error(kExitUsage,
                 alias + "@" + domain + " is a " + KindName(rec[0]) + " account, which has no login password");
  }
  const auto password = apictl::ReadSecretLine("new password for " + alias + "@" + domain);
  if (!password) return kExitUsage;
  const std::string who = alias + "@" + domain;
  if (password->size() > 127) return Error(kExitUsage, "a password holds at most 127 bytes; nothing was changed");
  if (a.SetUserSetting(rec.data(), kAccountLength, 33, password->data(), static_cast<int32_t>(password->size())) != 0) {
    return Error(kExitFailed, "account " + who + ": the password was refused");
  }
  if (int r = SaveAccount(a, domain, index, rec, who); r != 0) return r;
  std::printf("account %s: password changed\n", who.c_str());
  return kExitOk;
}

// "10240", "10M", "2G", "512K": kilobytes; nullopt for anything else.
std::optional<int64_t> QuotaKilobytes(std::string text) {
  int64_t unit = 1;
  if (!text.empty()) {
    const char u = base::AsciiLower(text.back());
    if (u == 'k' || u == 'm' || u == 'g') {
      unit = u == 'k' ? 1 : u == 'm' ? 1024 : 1024 * 1024;
      text.pop_back();
    }
  }
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  auto v = apictl::ParseInteger(text, 0, INT32_MAX);
  if (!v || *v * unit > INT32_MAX) return std::nullopt;
  return *v * unit;
}

int AccountQuota(const AccountApi& a, const std::string& domain, const std::string& alias,
                 const std::optional<std::string>& size) {
  std::optional<int64_t> kb;
  const bool off = size && (base::EqualsNoCase(*size, "off") || base::EqualsNoCase(*size, "none"));
  if (size && !off) {
    kb = QuotaKilobytes(*size);
    if (!kb) {
      return Error(kExitUsage, "'" + *size + "' is not a mailbox size: give KB (10240), with a unit (50M, 2G) or off");
    }
  }
  AccountRecord rec{};
  int32_t index = LoadAccount(a, domain, alias, rec);
  if (index < 0) return kExitFailed;
  const std::string who = alias + "@" + domain;
  if (rec[0] != store::kUserAccount)
    return Error(kExitUsage, who + " is a " + std::string(KindName(rec[0])) + " account, which has no mailbox");
  if (size) {
    int code = 0;
    if (!SetAccountValue(a, rec, who, "LimitMailboxSize", off ? "false" : "true", code)) return code;
    if (kb && !SetAccountValue(a, rec, who, "LimitMailboxSizeValue", std::to_string(*kb), code)) return code;
    if (int r = SaveAccount(a, domain, index, rec, who); r != 0) return r;
  }
  int32_t on = 0, value = 0;
  (void)a.GetUserSetting(rec.data(), kAccountLength, 39, &on, 4);
  (void)a.GetUserSetting(rec.data(), kAccountLength, 40, &value, 4);
  on &= 0xFF;
  if (apictl::g_json_output) {
    apictl::AddJsonDocument("{\"account\": " + JsonString(who) + ", \"limited\": " + (on != 0 ? "true" : "false") +
                            ", \"kilobytes\": " + std::to_string(value) + "}");
  } else if (on != 0) {
    std::printf("quota %s: %d KB\n", who.c_str(), value);
  } else {
    std::printf("quota %s: off\n", who.c_str());
  }
  return kExitOk;
}

// The members file a new list of `domain` named `name` gets, in the
// configuration folder.
std::string NewMembersFile(const std::string& domain, const std::string& name) {
  return "lists\\" + base::LowerAscii(domain) + "\\" + base::LowerAscii(name) + ".txt";
}

// A new record of kind `kind` with `aliases`: the account defaults (when
// that setting is on), the kind, and for a list its members file.
bool NewAccountRecord(const AccountApi& a, const std::string& domain, const std::string& aliases, int kind,
                      AccountRecord& rec) {
  rec.fill(0);
  (void)a.SetUserDefaults(rec.data(), kAccountLength, 0);
  const int32_t k = kind;
  int32_t r = a.SetUserSetting(rec.data(), kAccountLength, 0, &k, 4);
  if (r == 0) r = a.SetUserSetting(rec.data(), kAccountLength, 3, aliases.data(), static_cast<int32_t>(aliases.size()));
  if (r == 0 && (kind == store::kMailingList || kind == store::kListServer)) {
    const std::string members = NewMembersFile(domain, aliases.substr(0, aliases.find(';')));
    r = a.SetUserSetting(rec.data(), kAccountLength, 115, members.data(), static_cast<int32_t>(members.size()));
  }
  return r == 0;
}

// Refuses an alias of `items` that another account of `domain` holds;
// false with the message.
bool AliasesFree(const AccountApi& a, const std::string& domain, const std::vector<std::string>& items,
                 const std::string& what) {
  for (const std::string& item : items) {
    if (a.GetUserIndex(domain.c_str(), item.c_str()) >= 0) {
      Error(kExitFailed, what + ": the alias '" + item + "' is in use by another account; nothing was changed");
      return false;
    }
  }
  return true;
}

// "accounts add [--kind KIND] DOMAIN ALIASES [PASSWORD|-]". The names were
// checked before anything ran (apictl::AliasListProblem).
int AccountAdd(const AccountApi& a, const std::string& domain, const std::string& aliases, std::string password,
               int kind) {
  if (!DomainKnown(a, domain)) return kExitFailed;
  std::vector<std::string> items;
  if (std::string why = apictl::AliasListProblem(aliases, &items); !why.empty()) {
    return Error(kExitUsage, "add account to " + domain + ": " + why);
  }
  const std::string what = "add account " + aliases + " to " + domain;
  if (!AliasesFree(a, domain, items, what)) return kExitFailed;
  if (kind == store::kUserAccount && password == "-") {
    auto read = apictl::ReadSecretLine("password for " + items[0] + "@" + domain);
    if (!read) return kExitUsage;
    password = *read;
  }
  AccountRecord rec{};
  bool made = NewAccountRecord(a, domain, aliases, kind, rec);
  if (made && kind == store::kUserAccount) {
    made =
        a.SetUserSetting(rec.data(), kAccountLength, 33, password.data(), static_cast<int32_t>(password.size())) == 0;
  }
  if (!made) return Error(kExitFailed, what + ": the record was refused");
  const int32_t r = a.AddUser(domain.c_str(), rec.data(), kAccountLength);
  if (r != 0) {
    return apictl::NotStored(what,
                             "the library refused it: the password rules (setting 155) or a mailbox name and "
                             "password of another account (" +
                                 std::to_string(r) + ")");
  }
  const std::string kind_word = kind == store::kUserAccount ? "" : std::string(apictl::AccountKindName(kind)) + " ";
  std::printf("add %saccount %s to %s: ok\n", kind_word.c_str(), aliases.c_str(), domain.c_str());
  WarnOfMissingGroups(items[0] + "@" + domain, aliases);
  return kExitOk;
}

// "accounts alias add|remove DOMAIN ACCOUNT ALIAS": one alias more or less
// in the account's list; the rest of the list as it was.
int AccountAlias(const AccountApi& a, const std::string& change, const std::string& domain, const std::string& alias,
                 const std::string& name) {
  AccountRecord rec{};
  const int32_t index = LoadAccount(a, domain, alias, rec);
  if (index < 0) return kExitFailed;
  const std::string who = alias + "@" + domain;
  // The stored list as it is (an alias made before the name rule stays).
  std::vector<std::string> items;
  (void)base::SplitString(AccountText(a, rec, 3), ';', items, true);
  std::erase_if(items, [](const std::string& x) { return x.empty(); });
  auto at = std::find_if(items.begin(), items.end(), [&](const std::string& x) { return base::EqualsNoCase(x, name); });
  if (change == "add") {
    if (at != items.end())
      return Error(kExitFailed, "'" + name + "' is an alias of " + who + " already; nothing was changed");
    if (!AliasesFree(a, domain, {name}, "account " + who)) return kExitFailed;
    items.push_back(name);
  } else {
    if (at == items.end()) return Error(kExitFailed, "'" + name + "' is no alias of " + who + "; nothing was changed");
    if (items.size() == 1)
      return Error(kExitFailed, "'" + name + "' is the only alias of " + who + "; delete the account instead");
    items.erase(at);
  }
  std::string list;
  for (const std::string& item : items) list += (list.empty() ? "" : ";") + item;
  if (list.size() > apictl::kAliasListCapacity) {
    return Error(kExitUsage, "account " + who + ": the alias list would hold " + std::to_string(list.size()) +
                                 " bytes; it holds at most " + std::to_string(apictl::kAliasListCapacity) +
                                 ". Nothing was changed");
  }
  int code = 0;
  if (!SetAccountValue(a, rec, who, "3", list, code)) return code;
  if (int r = SaveAccount(a, domain, index, rec, who); r != 0) return r;
  std::printf("account %s aliases: %s\n", who.c_str(), list.c_str());
  if (change == "add") WarnOfMissingGroups(who, name);
  return kExitOk;
}

int AccountStat(const AccountApi& a, const std::string& from, const std::string& to, const std::string& filter,
                const std::string& file) {
  int32_t r = a.GetUserStat(from.c_str(), to.c_str(), filter.c_str(), file.c_str());
  if (r != 0) {
    return Error(
        kExitFailed,
        "statistics " + from + " to " + to + " into " + file + ": " +
            (r == -1 ? "could not be written (dates as yyyy/mm/dd; does the folder of FILE exist?)" : ResultWords(r)));
  }
  std::printf("statistics %s to %s of \"%s\" into %s: ok\n", from.c_str(), to.c_str(), filter.c_str(), file.c_str());
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::printf("  %s\n", line.c_str());
  }
  return kExitOk;
}

// Prints the entries of a package: stored size and name, one a line.
int PackageListCommand(const std::string& file) {
  auto list = base::PackageList(file);
  if (!list) return Error(kExitFailed, "package " + file + ": " + list.error().message);
  if (apictl::g_json_output) {
    std::string doc = "{\"file\": " + JsonString(file) + ", \"header\": " + (list->has_header ? "true" : "false") +
                      ", \"flag\": " + std::to_string(list->flag) + ", \"version\": " + std::to_string(list->version) +
                      ", \"entries\": [";
    bool first = true;
    for (const auto& e : list->entries) {
      if (!first) doc += ", ";
      first = false;
      doc += "{\"size\": " + std::to_string(e.stored_size) + ", \"name\": " + JsonString(e.name) + "}";
    }
    apictl::AddJsonDocument(doc + "]}");
    return kExitOk;
  }
  std::printf("package %s: %s, flag %d, version %d, %zu entries\n", file.c_str(),
              list->has_header ? "header" : "no header", list->flag, list->version, list->entries.size());
  for (const auto& e : list->entries)
    std::printf("  %10lld  %s\n", static_cast<long long>(e.stored_size), e.name.c_str());
  return kExitOk;
}

// The word after args[i] when it is no command word: an optional argument.
const std::string* Optional(const std::vector<std::string>& args, size_t i) {
  if (i + 1 >= args.size() || apictl::IsGroup(args[i + 1])) return nullptr;
  return &args[i + 1];
}

// Runs the account command at args[i] ("accounts VERB ..."), moving i to its
// last argument. Returns the exit status (2 for a usage error).
int AccountCommand(const AccountApi& a, const std::vector<std::string>& args, size_t& i) {
  auto arg = [&](size_t k) -> const std::string* { return i + k < args.size() ? &args[i + k] : nullptr; };
  const std::string* verb = arg(1);
  struct Verb {
    const char* name;
    size_t arguments;
  };
  static constexpr Verb kVerbs[] = {{"list", 1}, {"add", 2},  {"show", 2},   {"set", 4},   {"delete", 2},
                                    {"stat", 4}, {"find", 2}, {"passwd", 2}, {"quota", 2}, {"alias", 4}};
  const Verb* found = nullptr;
  for (const Verb& v : kVerbs) {
    if (verb != nullptr && *verb == v.name) found = &v;
  }
  // "accounts add --kind KIND ...": the kind comes first.
  int kind = store::kUserAccount;
  size_t skip = 0;
  if (found != nullptr && *verb == "add" && arg(2) != nullptr && *arg(2) == "--kind") {
    const std::optional<int> k = arg(3) == nullptr ? std::nullopt : apictl::AccountKindOf(*arg(3));
    if (!k) {
      return Error(kExitUsage,
                   "accounts add --kind needs one of " + apictl::AccountKindWords() + " (`apictl help accounts add`)");
    }
    kind = *k;
    skip = 2;
  }
  if (found == nullptr || arg(1 + skip + found->arguments) == nullptr) {
    return Error(kExitUsage, found == nullptr
                                 ? "accounts needs one of list, add, find, show, set, passwd, quota, delete, "
                                   "stat, alias (`apictl help accounts`)"
                                 : "accounts " + *verb + " needs " +
                                       std::string(apictl::FindCommand("accounts", *verb)->args) +
                                       " (`apictl help accounts " + *verb + "`)");
  }
  std::vector<std::string> p;
  for (size_t k = 0; k < found->arguments; ++k) p.push_back(*arg(2 + skip + k));
  i += 1 + skip + found->arguments;

  const std::string v = found->name;
  if (v == "list") return AccountList(a, p[0]);
  if (v == "find") return AccountFind(a, p[0], p[1]);
  if (v == "show") {
    std::vector<apictl::SettingSpec> named;
    while (const std::string* word = Optional(args, i)) {
      std::string why;
      auto spec = apictl::FindSetting(apictl::Scope::kAccount, *word, why);
      if (!spec) return Error(kExitUsage, why);
      named.push_back(*spec);
      ++i;
    }
    return AccountShow(a, p[0], p[1], named);
  }
  if (v == "set") return AccountSet(a, p[0], p[1], p[2], p[3]);
  if (v == "stat") return AccountStat(a, p[0], p[1], p[2], p[3]);
  if (v == "passwd") return AccountPasswd(a, p[0], p[1]);
  if (v == "quota") {
    std::optional<std::string> size;
    if (const std::string* word = Optional(args, i)) {
      size = *word;
      ++i;
    }
    return AccountQuota(a, p[0], p[1], size);
  }
  if (v == "add") {
    std::string password = "-";
    if (const std::string* word = Optional(args, i); word != nullptr && kind == store::kUserAccount) {
      password = *word;
      ++i;
    }
    return AccountAdd(a, p[0], p[1], password, kind);
  }
  if (v == "alias") {
    if (p[0] != "add" && p[0] != "remove") {
      return Error(kExitUsage, "accounts alias needs add or remove (`apictl help accounts alias`)");
    }
    return AccountAlias(a, p[0], p[1], p[2], p[3]);
  }
  int32_t index = AccountIndexOf(a, p[0], p[1]);
  if (index < 0) return kExitFailed;
  int32_t r = a.DeleteUser(p[0].c_str(), index);
  if (r != 0)
    return apictl::NotStored("delete account " + p[1] + "@" + p[0],
                             "the library refused it (" + std::to_string(r) + ")");
  std::printf("delete account %s@%s: ok\n", p[1].c_str(), p[0].c_str());
  return kExitOk;
}

// ------------------------------------------------------------ mailing lists

// The members file of a loaded list, as a native path, or "" with a
// message. The library's code runs in this process for the list files
// (their lock and folder), started for `install` (or the loaded library's
// installation folder).
std::string MembersFile(const AccountApi& a, const AccountRecord& rec, const std::string& install,
                        const std::string& who) {
  std::string folder = install;
  if (folder.empty()) {
    char buf[4096];
    const int32_t n = a.GetConfigSetting(266, buf, sizeof buf);
    if (n > 0) folder.assign(buf, static_cast<size_t>(n));
  }
  if (folder.empty() || !apictl::StartInProcess(folder)) {
    Error(kExitFailed, "the list files of " + who + " cannot be reached: give the installation with --install DIR");
    return {};
  }
  const std::string item = AccountText(a, rec, 149);
  if (item.empty()) {
    Error(kExitFailed, who + " names no members file (its members come from elsewhere: setting ListMemberSource)");
    return {};
  }
  auto path = store::ConfigFilePath(item);
  if (!path.ok()) {
    Error(kExitFailed, who + ": the members file '" + item + "' lies outside the configuration folder");
    return {};
  }
  return base::NativePath(*path);
}

std::vector<std::string> Members(const std::string& file) {
  std::vector<std::string> out;
  const base::Result<std::string> text = base::ReadWholeFile(file);
  if (!text.ok()) return out;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const delivery::MemberLine m = delivery::ParseMemberLine(line, true);
    if (!m.member.empty()) out.push_back(m.member);
    start = end + 1;
  }
  return out;
}

// The addresses of a ";" list; false with a message for an item that is no
// address.
bool Addresses(const std::string& text, std::vector<std::string>& out) {
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find_first_of(";,", start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) {
      const size_t at = item.find('@');
      if (at == 0 || at == std::string::npos || at + 1 == item.size() ||
          item.find_first_of(" <>;\"\r\n") != std::string::npos) {
        Error(kExitUsage, "'" + item + "' is not a mail address (name@domain); nothing was changed");
        return false;
      }
      out.push_back(item);
    }
    start = end + 1;
  }
  if (out.empty()) {
    Error(kExitUsage, "no address given; nothing was changed");
    return false;
  }
  return true;
}

// The main options of a list as "lists show" prints them.
constexpr const char* kListOptions[] = {"ListOwner",        "ListModerated",      "ListMembersOnly",
                                        "ListCopyToOwner",  "ListCopyToSender",   "ListLimitSize",
                                        "ListMaxSize",      "ListSubjectPrefix",  "ListArchive",
                                        "ListPersonalised", "ListAllowSubscribe", "ListAllowUnsubscribe"};

int ListsCommand(const AccountApi& a, const std::string& install, const std::vector<std::string>& args, size_t& i) {
  auto arg = [&](size_t k) -> const std::string* { return i + k < args.size() ? &args[i + k] : nullptr; };
  const std::string verb = arg(1) != nullptr ? *arg(1) : "";
  const apictl::Command* c = verb.empty() ? nullptr : apictl::FindCommand("lists", verb);
  const size_t want = verb == "show"                                        ? 2
                      : verb == "make" || verb == "add" || verb == "remove" ? 3
                      : verb == "set"                                       ? 4
                                                                            : 99;
  if (c == nullptr || want == 99)
    return Error(kExitUsage, "lists needs one of make, show, add, remove, set (`apictl help lists`)");
  if (arg(1 + want) == nullptr) {
    return Error(kExitUsage,
                 "lists " + verb + " needs " + std::string(c->args) + " (`apictl help lists " + verb + "`)");
  }
  std::vector<std::string> p;
  for (size_t k = 0; k < want; ++k) p.push_back(*arg(2 + k));
  i += 1 + want;
  const std::string& domain = p[0];
  const std::string& name = p[1];
  const std::string who = name + "@" + domain;

  if (verb == "make") {
    std::vector<std::string> owner;
    if (!Addresses(p[2], owner)) return kExitUsage;
    if (std::string why = apictl::AliasProblem(name); !why.empty()) return Error(kExitUsage, "make list: " + why);
    if (!DomainKnown(a, domain)) return kExitFailed;
    if (!AliasesFree(a, domain, {name}, "make list " + who)) return kExitFailed;
    AccountRecord rec{};
    bool made = NewAccountRecord(a, domain, name, store::kMailingList, rec);
    made =
        made && a.SetUserSetting(rec.data(), kAccountLength, 112, p[2].data(), static_cast<int32_t>(p[2].size())) == 0;
    if (!made) return Error(kExitFailed, "make list " + who + ": the record was refused");
    const int32_t r = a.AddUser(domain.c_str(), rec.data(), kAccountLength);
    if (r != 0) return apictl::NotStored("make list " + who, "the library refused it (" + std::to_string(r) + ")");
    std::printf("make list %s: ok (members file %s)\n", who.c_str(), NewMembersFile(domain, name).c_str());
    return kExitOk;
  }

  // "set" checks the option and value before the list is looked at.
  if (verb == "set") {
    std::string why;
    const auto spec = apictl::FindSetting(apictl::Scope::kAccount, p[2], why);
    if (!spec) return Error(kExitUsage, why);
    if (spec->kind != store::kMailingList) {
      return Error(kExitUsage, "'" + p[2] + "' is not a mailing-list option (`apictl settings account` lists them)");
    }
    if (!apictl::ParseValue(*spec, p[3], why)) return Error(kExitUsage, why);
  }
  std::vector<std::string> given;
  if ((verb == "add" || verb == "remove") && !Addresses(p[2], given)) return kExitUsage;

  AccountRecord rec{};
  const int32_t index = LoadAccount(a, domain, name, rec);
  if (index < 0) return kExitFailed;
  if (rec[0] != store::kMailingList && rec[0] != store::kListServer) {
    return Error(kExitFailed, who + " is a " + std::string(KindName(rec[0])) + " account, not a mailing list");
  }
  if (verb == "set") {
    int code = 0;
    if (!SetAccountValue(a, rec, who, p[2], p[3], code)) return code;
    if (int r = SaveAccount(a, domain, index, rec, who); r != 0) return r;
    std::printf("list %s %s: ok\n", who.c_str(), p[2].c_str());
    return kExitOk;
  }
  const std::string file = MembersFile(a, rec, install, who);
  if (file.empty()) return kExitFailed;
  if (verb == "show") {
    const std::vector<std::string> members = Members(file);
    std::string doc = "{\"list\": " + JsonString(who) + ", \"members_file\": " + JsonString(AccountText(a, rec, 149)) +
                      ", \"options\": {";
    if (!apictl::g_json_output)
      std::printf("list %s (members file %s)\n", who.c_str(), AccountText(a, rec, 149).c_str());
    bool first = true;
    for (const char* option : kListOptions) {
      std::string why;
      const auto spec = apictl::FindSetting(apictl::Scope::kAccount, option, why);
      if (!spec) continue;
      const ShownValue v = AccountValue(a, rec, *spec, false);
      if (apictl::g_json_output) {
        if (!first) doc += ", ";
        first = false;
        doc += JsonString(spec->name) + ": " + v.json;
      } else {
        std::printf("  %-22s %s\n", spec->name.c_str(), v.text.c_str());
      }
    }
    doc += "}, \"members\": [";
    for (size_t k = 0; k < members.size(); ++k) {
      if (apictl::g_json_output) {
        doc += (k > 0 ? ", " : "") + JsonString(members[k]);
      } else {
        std::printf("  member %s\n", members[k].c_str());
      }
    }
    if (apictl::g_json_output) apictl::AddJsonDocument(doc + "]}");
    std::fprintf(stderr, "%zu member(s)\n", members.size());
    return kExitOk;
  }
  const std::vector<std::string> members = Members(file);
  auto is_member = [&](const std::string& address) {
    for (const std::string& m : members) {
      if (base::EqualsNoCase(m, address)) return true;
    }
    return false;
  };
  if (verb == "add") {
    // The list's folder, closed to other users.
    const std::string folder = file.substr(0, file.rfind('/'));
    const std::string parent = folder.substr(0, folder.rfind('/'));
    (void)mkdir(parent.c_str(), 0750);
    (void)mkdir(folder.c_str(), 0750);
    int added = 0;
    for (const std::string& address : given) {
      if (is_member(address)) {
        std::fprintf(stderr, "%s is a member already\n", address.c_str());
        continue;
      }
      const base::Status s = delivery::AppendMemberLine(file, address);
      if (!s.ok())
        return Error(kExitFailed, "list " + who + ": " + address + " could not be added: " + s.error().message);
      ++added;
    }
    std::printf("list %s: %d member(s) added\n", who.c_str(), added);
    return kExitOk;
  }
  for (const std::string& address : given) {
    if (!is_member(address))
      return Error(kExitFailed, address + " is not a member of " + who + "; nothing was changed");
  }
  auto result = delivery::RewriteMembersFile(file, [&](std::string_view line) -> std::optional<std::string> {
    const delivery::MemberLine m = delivery::ParseMemberLine(line, true);
    for (const std::string& address : given) {
      if (!m.member.empty() && base::EqualsNoCase(m.member, address)) return std::nullopt;
    }
    return std::string(line);
  });
  if (!result.ok())
    return Error(kExitFailed, "list " + who + ": the members file could not be rewritten: " + result.error().message);
  std::printf("list %s: %zu member(s) removed\n", who.c_str(), result->dropped);
  return kExitOk;
}

// ------------------------------------------------------------ settings values

// One row of "settings --values/--changed/--defaults": a setting and its
// value in the record, and what a new record (or a new installation) has.
struct ValueRow {
  apictl::SettingSpec spec;
  std::optional<ShownValue> value;
  std::optional<ShownValue> fallback;  // the default
  // A global setting that "path.dat" replaces: what is stored and in force,
  // and why (the text for people, the JSON members); empty otherwise.
  std::string replaced_text = {}, replaced_json = {};
  bool stored_differs = false;  // the stored value is not the default
};

// The value of `spec` that `get` (GetDomainSetting, GetUserSetting,
// GetRASetting: the same arguments) puts from `record`; nullopt when the
// id gives none.
using RecordGetter = int32_t (*)(const void*, int32_t, int32_t, void*, int32_t);
std::optional<ShownValue> RecordValue(RecordGetter get, const std::string& record, const apictl::SettingSpec& spec,
                                      bool words) {
  std::vector<unsigned char> buf(16 * 1024);
  const int32_t n =
      get(record.data(), static_cast<int32_t>(record.size()), spec.id, buf.data(), static_cast<int32_t>(buf.size()));
  if (n < 0) return std::nullopt;
  return ShowValue(spec, buf.data(), n, words);
}

// Prints the rows `mode` asks for; the count on stderr.
int PrintValueRows(const std::vector<ValueRow>& rows, ValuesMode mode) {
  std::string doc = "[";
  size_t shown = 0;
  for (const ValueRow& row : rows) {
    const std::optional<ShownValue>& value = mode == ValuesMode::kDefaults ? row.fallback : row.value;
    if (!value) continue;
    if (mode == ValuesMode::kChanged && row.fallback && row.fallback->alone == value->alone && !row.stored_differs) {
      continue;
    }
    // A password is never shown here, nor the one inside a connection
    // text; that the setting differs still shows.
    const ShownValue listed = apictl::Listed(row.spec, *value);
    const bool with_default = mode == ValuesMode::kChanged && row.fallback;
    const ShownValue fallback = with_default ? apictl::Listed(row.spec, *row.fallback) : ShownValue{};
    const bool hide = listed.hidden || fallback.hidden;
    if (apictl::g_json_output) {
      doc += (shown > 0 ? ", " : "") + std::string("{\"id\": ") + std::to_string(row.spec.id) +
             ", \"name\": " + JsonString(row.spec.name) + ", \"value\": " + listed.json +
             (with_default ? ", \"default\": " + fallback.json : std::string()) + (hide ? ", \"hidden\": true" : "") +
             (mode == ValuesMode::kDefaults ? "" : row.replaced_json) + "}";
    } else {
      const std::string replaced =
          mode == ValuesMode::kDefaults || row.replaced_text.empty() ? "" : "  [" + row.replaced_text + "]";
      if (with_default) {
        std::printf("%5d  %-36s %s  (default %s)%s\n", row.spec.id, row.spec.name.c_str(), listed.text.c_str(),
                    fallback.text.c_str(), replaced.c_str());
      } else {
        std::printf("%5d  %-36s %s%s\n", row.spec.id, row.spec.name.c_str(), listed.text.c_str(), replaced.c_str());
      }
    }
    ++shown;
  }
  if (apictl::g_json_output) apictl::AddJsonDocument(doc + "]");
  std::fprintf(stderr, "%zu %ssetting(s)\n", shown, mode == ValuesMode::kChanged ? "changed " : "");
  return kExitOk;
}

// Ids read live from an engine, the spam database or the POP3 component
// (slow, and no setting of the record), and the whole record as a text.
bool IsLiveSetting(int32_t id) {
  return (id >= 326 && id <= 331) || (id >= 375 && id <= 381) || id == api::kWholeSettingsRecordId;
}

// The global rows: values through the library; the record's fields also
// from the record, to compare with the built-in settings of this
// installation (its folders), as a new installation has them.
std::vector<ValueRow> GlobalRows(const Api& api, ValuesMode mode) {
  std::vector<ValueRow> rows;
  store::SettingsRecord current;
  if (mode == ValuesMode::kChanged) {
    std::vector<char> text(64 * 1024);
    const int32_t n = api.GetConfigSetting(api::kWholeSettingsRecordId, text.data(), static_cast<int32_t>(text.size()));
    if (n > 0) (void)base::TextToRecord(std::string_view(text.data(), static_cast<size_t>(n)), current.span());
  }
  const store::SettingsRecord defaults = store::DefaultSettingsRecord();
  std::vector<unsigned char> buf(64 * 1024);
  auto of_record = [&](const store::SettingsRecord& record,
                       const apictl::SettingSpec& spec) -> std::optional<ShownValue> {
    const int32_t n = api::GetSettingOfRecord(record, spec.id, buf.data(), static_cast<int32_t>(buf.size()));
    if (n < 0) return std::nullopt;
    return ShowValue(spec, buf.data(), n);
  };
  const PathOverrides overrides = ReadPathOverrides(api);
  for (const apictl::SettingSpec& spec : apictl::AllSettings(apictl::Scope::kGlobal)) {
    if (IsLiveSetting(spec.id)) continue;
    ValueRow row{spec, std::nullopt, of_record(defaults, spec)};
    if (const store::PathOverride* by = overrides.Find(spec.id)) {
      row.replaced_text = overrides.Words(spec, *by);
      row.replaced_json = overrides.Json(spec, *by);
      const std::optional<ShownValue> stored = overrides.Stored(spec);
      row.stored_differs = stored && row.fallback && stored->alone != row.fallback->alone;
    }
    if (mode == ValuesMode::kChanged) {
      row.value = of_record(current, spec);
    } else if (mode == ValuesMode::kValues) {
      const int32_t n = api.GetConfigSetting(spec.id, buf.data(), static_cast<int32_t>(buf.size()));
      if (n >= 0) row.value = ShowValue(spec, buf.data(), n);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The rows of one record of a domain, account or remote account.
std::vector<ValueRow> RecordRows(apictl::Scope scope, RecordGetter get, const std::string& current,
                                 const std::string& fresh, int kind) {
  std::vector<ValueRow> rows;
  const bool words = scope == apictl::Scope::kAccount;
  for (const apictl::SettingSpec& spec : apictl::AllSettings(scope)) {
    // The whole record as a text is no setting of its own here.
    if (spec.id == store::kDomainWholeRecordId && scope == apictl::Scope::kDomain) continue;
    if (spec.id == store::kRemoteWholeRecordId && scope == apictl::Scope::kRemote) continue;
    if (scope == apictl::Scope::kAccount && (spec.id == 6 || (spec.kind != -1 && spec.kind != kind))) continue;
    rows.push_back({spec, current.empty() ? std::nullopt : RecordValue(get, current, spec, words),
                    RecordValue(get, fresh, spec, words)});
  }
  return rows;
}

struct RemoteRecordApi {
  int32_t (*LoadRA)(int32_t, void*, int32_t) = nullptr;
  int32_t (*GetRACount)() = nullptr;
  RecordGetter GetRASetting = nullptr;
};

// "settings SCOPE --values|--changed|--defaults [RECORD]".
int SettingsValues(void* handle, const Api& api, const DomainApi& d, const AccountApi& a, const SettingsLine& line) {
  using S = apictl::Scope;
  if (line.scope == S::kGlobal) {
    // Values of a configuration that did not load would read as all zero;
    // the interface's version answers once one is loaded.
    constexpr int32_t kInterfaceVersion = 4096;
    char version[16];
    if (const int32_t r = api.GetConfigSetting(kInterfaceVersion, version, sizeof version);
        r < 0 && line.mode != ValuesMode::kDefaults) {
      return Error(kExitFailed, std::string("settings: ") + ResultWords(r));
    }
    return PrintValueRows(GlobalRows(api, line.mode), line.mode);
  }
  const bool values = line.mode != ValuesMode::kDefaults;
  if (line.scope == S::kDomain) {
    std::string current, fresh(store::kDomainRecordSize, '\0');
    (void)d.SetDomainDefaults(fresh.data(), kRecordLength, 0);
    if (values) {
      const int32_t index = DomainIndexOf(d, line.record[0]);
      if (index < 0) return kExitFailed;
      current.assign(store::kDomainRecordSize, '\0');
      if (d.LoadDomain(index, current.data(), kRecordLength) < 0) {
        return Error(kExitFailed, "domain " + line.record[0] + ": its record could not be read");
      }
    }
    return PrintValueRows(RecordRows(S::kDomain, d.GetDomainSetting, current, fresh, -1), line.mode);
  }
  if (line.scope == S::kAccount) {
    AccountRecord rec{};
    int kind = line.record.empty() ? 0 : *apictl::AccountKindOf(line.record[0]);
    std::string current;
    if (values) {
      if (LoadAccount(a, line.record[0], line.record[1], rec) < 0) return kExitFailed;
      current.assign(reinterpret_cast<const char*>(rec.data()), rec.size());
      kind = rec[0];
    }
    // A new account of the kind: the account defaults as "accounts add"
    // applies them, then the kind.
    std::string fresh(store::kUserRecordSize, '\0');
    (void)a.SetUserDefaults(fresh.data(), kAccountLength, 0);
    fresh[0] = static_cast<char>(kind);
    const int shown_kind = kind == store::kListServer ? int{store::kMailingList} : kind;
    return PrintValueRows(RecordRows(S::kAccount, a.GetUserSetting, current, fresh, shown_kind), line.mode);
  }
  RemoteRecordApi r;
  if (!Bind(handle, "LoadRA", r.LoadRA) || !Bind(handle, "GetRACount", r.GetRACount) ||
      !Bind(handle, "GetRASetting", r.GetRASetting)) {
    return kExitFailed;
  }
  std::string current;
  const std::string fresh(store::kRemoteAccountSize, '\0');
  if (values) {
    const auto index = apictl::ParseInteger(line.record[0], 0, INT32_MAX);
    if (!index || line.record[0][0] == '+') {
      return Error(kExitUsage,
                   "'" + line.record[0] + "' is not a remote account index: give a number from `apictl remote list`");
    }
    current.assign(store::kRemoteAccountSize, '\0');
    if (r.LoadRA(static_cast<int32_t>(*index), current.data(), static_cast<int32_t>(current.size())) < 0) {
      return Error(kExitFailed, "no remote account " + line.record[0] + " (`apictl remote list` lists them)");
    }
  }
  return PrintValueRows(RecordRows(S::kRemote, r.GetRASetting, current, fresh, -1), line.mode);
}

// ------------------------------------------------------------ automation objects

// The client runtime libcomrt.so, loaded by absolute path on first use only,
// so that the other commands do not need it.
struct ComRuntime {
  int32_t (*CreateObject)(const char*, ComObject**) = nullptr;
  int32_t (*Call)(ComObject*, const char*, int32_t, const ComValue*, int32_t, ComValue*) = nullptr;
  void (*ValueClear)(ComValue*) = nullptr;
  void (*Release)(ComObject*) = nullptr;
  int32_t (*LastError)(char*, int32_t, char*, int32_t) = nullptr;
};

// libcomrt.so: $MAILSUITE_COMRT_LIBRARY, beside the management library in
// use, beside this program, then in the build tree's platform/ folder.
std::string FindComRuntime(const std::string& api_library) {
  if (const char* env = std::getenv("MAILSUITE_COMRT_LIBRARY"); env != nullptr && *env != '\0') return env;
  std::vector<std::string> candidates;
  if (size_t slash = api_library.rfind('/'); slash != std::string::npos) {
    candidates.push_back(api_library.substr(0, slash) + "/libcomrt.so");
  }
  std::string here = ProgramFolder();
  candidates.push_back(here + "/libcomrt.so");
  candidates.push_back(here + "/../platform/libcomrt.so");
  for (const std::string& candidate : candidates) {
    if (Exists(candidate)) return candidate;
  }
  return candidates.back();
}

// Binds the runtime once; false (with a message) when it cannot be loaded.
bool LoadComRuntime(const std::string& api_library, ComRuntime& rt) {
  static void* handle = nullptr;
  if (handle != nullptr) return true;
  std::string path = FindComRuntime(api_library);
  if (path.empty() || path[0] != '/') path = ProgramFolder() + "/" + path;  // never the search path
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    std::fprintf(stderr, "apictl: cannot load %s: %s\n", path.c_str(), dlerror());
    return false;
  }
  if (!Bind(h, "ComCreateObject", rt.CreateObject) || !Bind(h, "ComCall", rt.Call) ||
      !Bind(h, "ComValueClear", rt.ValueClear) || !Bind(h, "ComRelease", rt.Release) ||
      !Bind(h, "ComLastError", rt.LastError)) {
    return false;
  }
  handle = h;
  return true;
}

constexpr int32_t kComMethod = 1;
constexpr int32_t kComGet = 2;
constexpr int32_t kComPut = 4;
constexpr int32_t kVtEmpty = 0, kVtNull = 1, kVtI2 = 2, kVtI4 = 3, kVtR8 = 5, kVtDate = 7, kVtBstr = 8, kVtDispatch = 9,
                  kVtBool = 11;

// A word starts a step when it is ".", "?" or "=" followed by a name.
bool IsComStep(const std::string& word) {
  if (word.size() < 2 || (word[0] != '.' && word[0] != '?' && word[0] != '=')) return false;
  return base::IsAsciiLetter(word[1]) || word[1] == '_';
}

// An integer text without a sign other than "-" and without leading zeros
// that fits 32 bits; "007" and "+5" stay texts.
std::optional<int32_t> ComInteger(const std::string& s) {
  size_t digits = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (digits == s.size() || s.size() - digits > 10) return std::nullopt;
  if (s[digits] == '0' && s.size() - digits > 1) return std::nullopt;
  int64_t v = 0;
  for (size_t k = digits; k < s.size(); ++k) {
    if (!base::IsAsciiDigit(s[k])) return std::nullopt;
    v = v * 10 + (s[k] - '0');
  }
  if (digits == 1) v = -v;
  if (v < INT32_MIN || v > INT32_MAX || (v == 0 && digits == 1)) return std::nullopt;
  return static_cast<int32_t>(v);
}

// An argument word as a value: I4, BOOL, or BSTR of the word (a leading "\"
// before ".", "?" or "=" is dropped, so that such a text is not a step).
// `word` must outlive the value.
ComValue ComArgument(const std::string& word) {
  ComValue v{};
  if (auto n = ComInteger(word)) {
    v.vt = kVtI4;
    v.i4 = *n;
  } else if (word == "true" || word == "false") {
    v.vt = kVtBool;
    v.i4 = word == "true" ? -1 : 0;
  } else {
    size_t skip = word.size() >= 2 && word[0] == '\\' && (word[1] == '.' || word[1] == '?' || word[1] == '=') ? 1 : 0;
    v.vt = kVtBstr;
    v.text = word.data() + skip;
    v.text_len = static_cast<int32_t>(word.size() - skip);
  }
  return v;
}

// The shortest "%g" text of `v` that reads back as the same double.
std::string ShortestDouble(double v) {
  char buf[40];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

// "TYPE value" of a call's result.
std::string ComValueText(const ComValue& v) {
  switch (v.vt) {
    case kVtEmpty: return "EMPTY";
    case kVtNull: return "NULL";
    case kVtI2: return "I2 " + std::to_string(v.i4);
    case kVtI4: return "I4 " + std::to_string(v.i4);
    case kVtR8: return "R8 " + ShortestDouble(v.r8);
    case kVtDate: return "DATE " + ShortestDouble(v.r8);
    case kVtBstr:
      return "BSTR " + QuotedText(v.text == nullptr ? std::string_view()
                                                    : std::string_view(v.text, static_cast<size_t>(v.text_len)));
    case kVtDispatch: return "DISPATCH object";
    case kVtBool: return v.i4 != 0 ? "BOOL true" : "BOOL false";
    default: return "VT " + std::to_string(v.vt);
  }
}

// "error 0x%08X: description (source S)" of a failed runtime call.
std::string ComFailure(const ComRuntime& rt, int32_t hr) {
  char desc[1024], source[256];
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(hr));
  std::string out = std::string("error ") + code;
  if (rt.LastError(desc, sizeof desc, source, sizeof source) != 0) {
    out += std::string(": ") + desc + " (source " + source + ")";
  } else {
    out += ": no error information";
  }
  return out;
}

// While a `com call` runs for --install DIR, the registry file the objects
// see is a private copy of the caller's registry in which the installation
// key names DIR: the class registrations come from the caller's registry,
// and an object that reloads the configuration (a new APIObject or
// DomainObject does so when "settings.cfg" changed) stays with DIR instead
// of the folder the registry names. The caller's registry is not changed.
class RegistryOverlay {
 public:
  explicit RegistryOverlay(const std::string& install) {
    if (install.empty()) return;
    const char* env = std::getenv("MAILSUITE_REGISTRY");
    if (env != nullptr) previous_ = env;
    char folder[] = "/tmp/apictl-com-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    const std::string copy = folder_ + "/registry.ini";
    std::string text = base::LoadFileToString(platform::RegistryPath(), false);
    if (!base::SaveStringToFile(text, copy, base::FileMode::kSecret)) return;
    setenv("MAILSUITE_REGISTRY", copy.c_str(), 1);
    active_ = true;
    if (!platform::RegistryWriteString(platform::InstallationKey(), "InstallDir", install)) {
      std::fprintf(stderr, "apictl: %s cannot be named in the registry; objects may load another installation\n",
                   install.c_str());
    }
  }
  ~RegistryOverlay() {
    if (active_) {
      if (env_was_set()) {
        setenv("MAILSUITE_REGISTRY", previous_->c_str(), 1);
      } else {
        unsetenv("MAILSUITE_REGISTRY");
      }
    }
    if (!folder_.empty()) {
      for (const char* name : {"/registry.ini", "/registry.ini.lock"}) unlink((folder_ + name).c_str());
      rmdir(folder_.c_str());
    }
  }
  RegistryOverlay(const RegistryOverlay&) = delete;
  RegistryOverlay& operator=(const RegistryOverlay&) = delete;

 private:
  bool env_was_set() const { return previous_.has_value(); }
  std::optional<std::string> previous_;
  std::string folder_;
  bool active_ = false;
};

// Runs "com call PROGID STEP ..." whose words are `words` (after "call").
// Prints one line per step; stops at the first failure. Returns 0, or 1 on
// a failure.
int ComCallSteps(const ComRuntime& rt, const std::string& install, const std::vector<std::string>& words) {
  const std::string& prog_id = words[0];
  RegistryOverlay overlay(install);
  ComObject* first = nullptr;
  int32_t hr = rt.CreateObject(prog_id.c_str(), &first);
  if (hr != 0) {
    std::printf("create %s: %s\n", prog_id.c_str(), ComFailure(rt, hr).c_str());
    return 1;
  }
  std::printf("create %s: ok\n", prog_id.c_str());
  // Every object reached stays alive until the end: a child may be used
  // while its parent is still current elsewhere in a script.
  std::vector<ComObject*> held{first};
  ComObject* current = first;
  int status = 0;
  for (size_t k = 1; k < words.size();) {
    const std::string& step = words[k];
    if (!IsComStep(step)) {
      std::printf("%s: not a step (.Method, ?Property or =Property)\n", step.c_str());
      status = 1;
      break;
    }
    std::vector<ComValue> args;
    size_t end = k + 1;
    for (; end < words.size() && !IsComStep(words[end]); ++end) args.push_back(ComArgument(words[end]));
    const int32_t kind = step[0] == '.' ? kComMethod : step[0] == '?' ? kComGet : kComPut;
    if (kind == kComPut && args.size() != 1) {
      std::printf("%s: a property put takes one value\n", step.c_str());
      status = 1;
      break;
    }
    ComValue result{};
    hr = rt.Call(current, step.c_str() + 1, kind, args.empty() ? nullptr : args.data(),
                 static_cast<int32_t>(args.size()), &result);
    if (hr != 0) {
      rt.ValueClear(&result);
      std::printf("%s: %s\n", step.c_str(), ComFailure(rt, hr).c_str());
      status = 1;
      break;
    }
    std::printf("%s: %s\n", step.c_str(), ComValueText(result).c_str());
    if (result.vt == kVtDispatch && result.obj != nullptr) {
      // The result's reference becomes ours.
      held.push_back(result.obj);
      current = result.obj;
    } else {
      rt.ValueClear(&result);
    }
    k = end;
  }
  for (auto it = held.rbegin(); it != held.rend(); ++it) rt.Release(*it);
  return status;
}

// Runs the command at args[i] ("com VERB ..."), moving i to its last
// argument. Returns the exit status (2 for a usage error).
int ComCommand(void* api_handle, const std::string& api_library, const std::string& install,
               const std::vector<std::string>& args, size_t& i) {
  const std::string verb = i + 1 < args.size() ? args[i + 1] : std::string();
  if (verb == "register" || verb == "unregister") {
    ++i;
    int32_t (*fn)() = nullptr;
    if (!Bind(api_handle, verb == "register" ? "DllRegisterServer" : "DllUnregisterServer", fn)) return 1;
    int32_t hr = fn();
    if (hr == 0) {
      std::printf("com %s: ok (%s)\n", verb.c_str(), platform::RegistryPath().c_str());
    } else {
      std::printf("com %s: error 0x%08X (%s)\n", verb.c_str(), static_cast<uint32_t>(hr),
                  platform::RegistryPath().c_str());
    }
    return hr == 0 ? 0 : 1;
  }
  if (verb != "call" || i + 2 >= args.size()) {
    std::fprintf(stderr, "apictl: com needs one of register, unregister, call PROGID [STEP ...]\n");
    return 2;
  }
  // The steps run to the end of the command line or to a lone "--".
  std::vector<std::string> words;
  size_t k = i + 2;
  for (; k < args.size() && args[k] != "--"; ++k) words.push_back(args[k]);
  i = k < args.size() ? k : args.size() - 1;
  static ComRuntime rt;
  if (!LoadComRuntime(api_library, rt)) return 1;
  return ComCallSteps(rt, install, words);
}

// ------------------------------------------------------------ components

struct ComponentName {
  const char* name;
  uint8_t id;
};
constexpr ComponentName kComponentNames[] = {
    {"smtp", net::kComponentSmtp},           {"pop3", net::kComponentPop3},
    {"control", net::kComponentControl},     {"im", net::kComponentIm},
    {"groupware", net::kComponentGroupWare}, {"webmail", net::kComponentWebMail},
    {"imap", net::kComponentImap},           {"ftp", net::kComponentFtp},
};

bool IsNumber(const std::string& s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!base::IsAsciiDigit(s[i])) return false;
  }
  return true;
}

// The component named or numbered by `text`; -1 when there is none.
int ComponentOf(const std::string& text) {
  for (const ComponentName& c : kComponentNames) {
    if (base::EqualsNoCase(text, c.name)) return c.id;
  }
  if (IsNumber(text)) {
    int32_t id = base::StrToNum(text);
    if (id >= 0 && id <= 255 && net::FindComponent(static_cast<uint8_t>(id)) != nullptr) return id;
  }
  return -1;
}

bool IsComponentCommand(const std::string& cmd) {
  return cmd == "notify" || cmd == "stats" || cmd == "start" || cmd == "stop" || cmd == "running";
}

// Runs the component command at args[i], moving i to its last argument.
// Returns the exit status of the command (2 for a usage error).
int ComponentCommand(const std::vector<std::string>& args, size_t& i) {
  const std::string cmd = args[i];
  if (i + 1 >= args.size()) {
    return Error(kExitUsage,
                 cmd + " needs a component: smtp, pop3, control, im, groupware, webmail, imap, ftp or a number");
  }
  const std::string& name = args[++i];
  int id = ComponentOf(name);
  if (id < 0) {
    return Error(kExitUsage, "unknown component '" + name +
                                 "': give smtp, pop3, control, im, groupware, webmail, imap, ftp or a number");
  }
  const uint8_t c = static_cast<uint8_t>(id);
  if (cmd == "notify") {
    if (i + 1 >= args.size() || !IsNumber(args[i + 1])) {
      return Error(kExitUsage, "notify needs a message number (`apictl help notify`)");
    }
    uint32_t numbers[3] = {0, 0, 0};
    for (size_t n = 0; n < 3 && i + 1 < args.size() && IsNumber(args[i + 1]); ++n) {
      numbers[n] = static_cast<uint32_t>(base::StrToNum(args[++i]));
    }
    bool ok = net::NotifyService(c, numbers[0], numbers[1], numbers[2]);
    std::printf("notify %s %u %d %d: %s\n", name.c_str(), numbers[0], static_cast<int32_t>(numbers[1]),
                static_cast<int32_t>(numbers[2]), ok ? "delivered" : "not delivered (not running?)");
    return ok ? 0 : 1;
  }
  if (cmd == "stats") {
    net::StatisticsRecord stats;
    if (!net::GetServiceStatistics(c, stats)) {
      return Error(kExitFailed,
                   "stats " + name + ": no answer (is the component running? `apictl running " + name + "`)");
    }
    std::string doc = "{\"component\": " + JsonString(name) + ", \"counters\": {";
    if (!apictl::g_json_output) std::printf("stats %s:\n", name.c_str());
    bool first = true;
    for (const base::FieldDef& f : net::kStatisticsFields) {
      if (f.id < 0) continue;
      char value[64];
      if (f.id == 0) {
        std::snprintf(value, sizeof value, "%.6f", stats.StartTime());
      } else {
        std::snprintf(value, sizeof value, "%lld", static_cast<long long>(stats.Counter(f.id).value_or(0)));
      }
      if (apictl::g_json_output) {
        doc += (first ? "" : ", ") + JsonString(f.name) + ": " + value;
        first = false;
      } else {
        std::printf("  %-10s (id %2d) = %s\n", std::string(f.name).c_str(), f.id, value);
      }
    }
    if (apictl::g_json_output) apictl::AddJsonDocument(doc + "}}");
    return kExitOk;
  }
  if (cmd == "start" || cmd == "stop") {
    const bool run = cmd == "start";
    net::SetComponentRunning(c, run, true);
    bool running = net::IsComponentRunning(c, net::kServiceRunning);
    std::printf("%s %s: %s\n", cmd.c_str(), name.c_str(), running ? "running" : "not running");
    return running == run ? 0 : 1;
  }
  bool running = net::IsComponentRunning(c, net::kServiceRunning);
  std::printf("%s: %s\n", name.c_str(), running ? "running" : "not running");
  return running ? 0 : 1;
}

// Why the file `path` is no package a restore takes: not a package, no
// entry, or an entry that would land outside the configuration folder and
// the folders a backup writes beside it ("..\\webmail\\config\\",
// "..\\spam\\", "..\\calendar\\", "..\\mail\\"); "" when it is one. The
// library confines a restore to the same folders; this says why before
// anything is changed.
std::string RestoreProblem(const std::string& path) {
  const base::Result<base::PackageListing> list = base::PackageList(path);
  if (!list) return "not a package: " + list.error().message;
  if (list->entries.empty()) return "not a package of a backup: it holds no entry";
  static constexpr std::string_view kBeside[] = {"webmail/config", "spam", "calendar", "mail"};
  for (const base::PackageEntryInfo& e : list->entries) {
    // The entry's folders from the configuration folder's parent on.
    std::vector<std::string> at = {"config"};
    bool left = e.name.empty() || e.name[0] == '\\' || e.name.find(':') != std::string::npos ||
                e.name.find('\0') != std::string::npos;
    size_t start = 0;
    while (!left && start <= e.name.size()) {
      size_t end = e.name.find('\\', start);
      if (end == std::string::npos) end = e.name.size();
      const std::string part = e.name.substr(start, end - start);
      start = end + 1;
      if (part.empty() || part == ".") continue;
      if (part != "..") {
        at.push_back(part);
      } else if (at.empty()) {
        left = true;
      } else {
        at.pop_back();
      }
    }
    std::string folder;
    for (size_t k = 0; k + 1 < at.size(); ++k) folder += (k > 0 ? "/" : "") + at[k];
    bool inside = !left && at.size() >= 2 && (folder == "config" || folder.starts_with("config/"));
    for (std::string_view beside : kBeside) {
      inside = inside || (!left && (folder == beside || folder.starts_with(std::string(beside) + "/")));
    }
    if (!inside) {
      return "the entry \"" + e.name +
             "\" would land outside the installation's configuration and the folders a "
             "backup writes beside it";
    }
  }
  return {};
}

// "backup FILE" and "restore FILE". A backup prints the file it wrote (the
// date format of its name expanded). On a terminal a line on stderr says
// that the work runs.
int BackupRestore(void* handle, const std::string& cmd, const std::string* file) {
  if (file == nullptr) return kExitUsage;
  int32_t (*fn)(const char*) = nullptr;
  if (!Bind(handle, cmd == "backup" ? "BackupConfig" : "RestoreConfig", fn)) return kExitFailed;
  const bool backup = cmd == "backup";
  std::string target = backup ? base::ExpandQuotedDateFormat(*file) : *file;
  if (backup) {
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    if (!Exists(folder)) return Error(kExitFailed, "backup: the folder " + folder + " does not exist; make it first");
  } else if (!Exists(target)) {
    return Error(kExitFailed, "restore: there is no package " + target);
  } else if (const std::string why = RestoreProblem(target); !why.empty()) {
    return Error(kExitFailed, "restore " + target + ": " + why + "; nothing was changed");
  }
  const bool terminal = isatty(STDERR_FILENO) != 0;
  if (terminal) std::fprintf(stderr, "%s %s ...", backup ? "packing into" : "restoring from", target.c_str());
  const int32_t r = fn(file->c_str());
  if (terminal) std::fprintf(stderr, r == 0 ? " done\n" : " failed\n");
  if (r != 0) {
    if (r == -5) return Error(kExitFailed, cmd + " " + target + ": " + ResultWords(r));
    return apictl::NotStored(cmd + " " + target,
                             backup ? "the package could not be written" : "the configuration could not be written");
  }
  if (backup && !Exists(target)) target = base::ExpandQuotedDateFormat(*file);  // midnight passed meanwhile
  std::printf("%s %s: ok\n", cmd.c_str(), target.c_str());
  return kExitOk;
}

// "repair": the cut tail of the domain table and of each damaged account
// file set aside (the store's own repair, run here under the hold the
// library's writers take).
int Repair(const DomainApi& d) {
  std::vector<std::pair<std::string, std::function<base::Result<base::CutRecordAside>()>>> files;
  // The table first: the domains listed below are its whole entries.
  files.emplace_back(base::NativePath(store::TheConfig().GetFolders().config + "domains.cfg"),
                     [] { return store::RepairDomainTable(); });
  std::vector<char> buf(1 << 20);
  const int32_t n = d.GetDomainList(buf.data(), static_cast<int32_t>(buf.size()));
  if (n < 0) return Error(kExitFailed, std::string("repair: the domains: ") + ResultWords(n));
  for (size_t at = 0; at < static_cast<size_t>(n) && buf[at] != '\0';) {
    std::string name(buf.data() + at);
    at += name.size() + 1;
    const base::Result<std::string> path = store::UsersFilePath(name);
    files.emplace_back(path ? base::NativePath(*path) : name + "/users.cfg",
                       [name] { return store::RepairUsersFile(name); });
  }
  files.emplace_back(base::NativePath(store::TheConfig().GetFolders().config + std::string(store::kRemoteAccountsFile)),
                     [] { return store::RepairRemoteAccountsFile(); });
  int result = kExitOk;
  int checked = 0;
  for (const auto& [path, repair] : files) {
    const base::Result<base::CutRecordAside> done = repair();
    if (!done && done.error().code == base::ErrorCode::kNotFound) continue;  // no accounts yet
    ++checked;
    if (!done) {
      result = Error(kExitFailed, "repair " + path + ": " + done.error().message + "; the file is as it was");
    } else if (done->cut_bytes > 0) {
      std::printf("repair %s: %lld whole record(s) kept; %lld cut byte(s) set aside in %s\n", path.c_str(),
                  static_cast<long long>(done->records), static_cast<long long>(done->cut_bytes), done->aside.c_str());
    }
  }
  std::fflush(stdout);
  std::fprintf(stderr, "%d file(s) checked\n", checked);
  return result;
}

// `apictl help [COMMAND [VERB]]` and `COMMAND [VERB] --help`: 0, or 2 for
// a word that names no command.
int Help(std::vector<std::string> words) {
  // `help --help` is the help of help.
  if (words.size() == 1 && (words[0] == "--help" || words[0] == "-h")) words[0] = "help";
  std::erase_if(words, [](const std::string& w) { return w == "--help" || w == "-h"; });
  if (words.empty()) {
    apictl::PrintUsage(stdout);
    return kExitOk;
  }
  const std::string& group = words[0];
  if (!apictl::IsGroup(group)) {
    return Error(kExitUsage, "no command '" + group + "'; `apictl help` lists the commands");
  }
  if (words.size() > 1 && apictl::HasVerbs(group)) {
    if (const apictl::Command* c = apictl::FindCommand(group, words[1])) {
      apictl::PrintCommandHelp(stdout, *c);
      return kExitOk;
    }
  }
  if (!apictl::HasVerbs(group)) {
    apictl::PrintCommandHelp(stdout, *apictl::FindCommand(group, ""));
  } else {
    apictl::PrintGroupHelp(stdout, group);
  }
  return kExitOk;
}

// The words of the command before a "--help" at args[k]: its group and,
// when it has one, its verb.
std::vector<std::string> CommandBefore(const std::vector<std::string>& args, size_t k) {
  for (size_t j = k; j-- > 0;) {
    if (!apictl::IsGroup(args[j])) continue;
    std::vector<std::string> words = {args[j]};
    if (j + 1 < k) words.push_back(args[j + 1]);
    return words;
  }
  return {};
}

// Checks the whole command line before anything runs: every command word,
// the arguments each needs, and every setting name and value that can be
// checked without the installation. 0, or the exit status of the first
// fault (its message on stderr): nothing has been changed then.
int CheckCommandLine(const std::vector<std::string>& args, size_t i) {
  for (size_t k = i; k < args.size();) {
    const std::string& group = args[k];
    if (group == "com") {  // its steps run to the end or to a lone "--"
      while (k < args.size() && args[k] != "--") ++k;
      ++k;
      continue;
    }
    // These read their own options; they run alone or with their kind.
    if (group == "virus-scan" || group == "download" || group == "download-clear" || group == "spam-check" ||
        group == "notify")
      return kExitOk;
    // The only command of its line, read by its own parser already.
    if (group == "settings") return kExitOk;
    if (group == "groups") {
      if (int r = apictl::CheckGroupsCommand(args, k); r != kExitOk) return r;
      ++k;
      continue;
    }
    if (!apictl::IsGroup(group)) {
      return Error(kExitUsage, "unknown command '" + group + "'; `apictl help` lists the commands");
    }
    const bool verbs = apictl::HasVerbs(group);
    const std::string verb = verbs && k + 1 < args.size() ? args[k + 1] : std::string();
    const apictl::Command* c = apictl::FindCommand(group, verb);
    if (c == nullptr) {
      std::string list;
      for (const apictl::Command& row : apictl::Commands()) {
        if (row.group == group) list += (list.empty() ? "" : ", ") + std::string(row.verb);
      }
      return Error(kExitUsage, group + " needs one of " + list + " (`apictl help " + group + "`)");
    }
    // The words of the arguments: those outside [...] are needed.
    size_t needed = 0;
    bool optional = false;
    int depth = 0;
    std::string word;
    for (char ch : std::string(c->args) + " ") {
      if (ch == '[') ++depth, optional = true;
      if (ch == ']') --depth;
      if (ch == ' ') {
        if (!word.empty() && depth == 0 && word.find(']') == std::string::npos) ++needed;
        word.clear();
      } else {
        word += ch;
      }
    }
    size_t first = k + (verbs ? 2 : 1);
    // Options before the arguments: "accounts add --kind KIND", "get-setting --value".
    std::optional<int> kind;
    if (group == "accounts" && verb == "add" && first < args.size() && args[first] == "--kind") {
      kind = first + 1 < args.size() ? apictl::AccountKindOf(args[first + 1]) : std::nullopt;
      if (!kind) {
        return Error(kExitUsage, "accounts add --kind needs one of " + apictl::AccountKindWords() +
                                     " (`apictl help accounts add`)");
      }
      first += 2;
    }
    if (group == "get-setting" && first < args.size() && args[first] == "--value") ++first;
    if (first + needed > args.size()) {
      return Error(kExitUsage, std::string(group) + (verbs ? " " + verb : "") + " needs " + std::string(c->args) +
                                   " (`apictl help " + group + (verbs ? " " + verb : "") + "`)");
    }
    std::vector<std::string> p(args.begin() + static_cast<long>(first),
                               args.begin() + static_cast<long>(first + needed));
    k = first + needed;
    std::vector<std::string> extra;
    if (optional) {
      const bool many = group == "accounts" && verb == "show";
      while (k < args.size() && !apictl::IsGroup(args[k])) {
        extra.push_back(args[k++]);
        if (!many) break;
      }
    }
    // The names and values.
    std::string why;
    auto setting = [&](apictl::Scope scope, const std::string& name, const std::string* value) {
      const auto spec = apictl::FindSetting(scope, name, why);
      if (!spec) return false;
      if (value == nullptr) return true;
      if (!apictl::ParseValue(*spec, *value, why)) return false;
      // An alias list is renamed by its setting: the name rule holds.
      if (scope == apictl::Scope::kAccount && spec->id == 3) why = apictl::AliasListProblem(*value);
      return why.empty();
    };
    auto index = [&](const std::string& text) {
      if (apictl::ParseInteger(text, 0, INT32_MAX) && text[0] != '+' && text[0] != '-') return true;
      why = "'" + text + "' is not a remote account index: give a number from `apictl remote list`";
      return false;
    };
    auto time = [&](const std::string& text) {
      if (apictl::ParseTimeOfDay(text)) return true;
      why = "'" + text + "' is not a time of day: give HH:MM, HH:MM:SS or seconds 0-86399";
      return false;
    };
    bool ok = true;
    const std::string name = std::string(group) + (verbs ? " " + verb : "");
    if (name == "get-setting") ok = setting(apictl::Scope::kGlobal, p[0], nullptr);
    if (name == "set-setting") ok = setting(apictl::Scope::kGlobal, p[0], &p[1]);
    if (name == "domain set") ok = setting(apictl::Scope::kDomain, p[1], &p[2]);
    if (name == "domain bind") ok = apictl::CheckAddressList(p[1], why);
    if (name == "accounts set") ok = setting(apictl::Scope::kAccount, p[2], &p[3]);
    if (name == "accounts show") {
      for (const std::string& s : extra) ok = ok && setting(apictl::Scope::kAccount, s, nullptr);
    }
    if (name == "accounts find") {
      // Compiled as the library compiles it, with the same property names:
      // a query that can match nothing is a mistake, never "0 match".
      const api::UserQuery query(p[1]);
      if (!query.Problem().empty()) {
        why = "the query \"" + p[1] + "\" selects nothing whatever the accounts hold: " + query.Problem() +
              " (`apictl settings account` lists the names; write them with u_)";
        ok = false;
      }
    }
    if (name == "accounts quota" && !extra.empty() && !base::EqualsNoCase(extra[0], "off") &&
        !base::EqualsNoCase(extra[0], "none") && !QuotaKilobytes(extra[0])) {
      why = "'" + extra[0] + "' is not a mailbox size: give KB (10240), with a unit (50M, 2G) or off";
      ok = false;
    }
    if (name == "remote set") ok = index(p[0]) && setting(apictl::Scope::kRemote, p[1], &p[2]);
    if (name == "remote show" || name == "remote delete") ok = index(p[0]);
    if (name == "remote schedule-add") ok = index(p[0]) && time(p[1]);
    if (name == "schedule add") ok = setting(apictl::Scope::kGlobal, p[0], nullptr) && time(p[1]);
    if (name == "schedule show") ok = setting(apictl::Scope::kGlobal, p[0], nullptr);
    if (name == "lists set") {
      ok = setting(apictl::Scope::kAccount, p[2], &p[3]);
      if (ok && apictl::FindSetting(apictl::Scope::kAccount, p[2], why)->kind != store::kMailingList) {
        why = "'" + p[2] + "' is not a mailing-list option (`apictl settings account` lists them)";
        ok = false;
      }
    }
    // One name rule for what is made or renamed, checked before anything runs.
    if (name == "accounts add") {
      why = apictl::AliasListProblem(p[1]);
      if (why.empty() && kind && *kind != store::kUserAccount && !extra.empty()) {
        why = std::string("a ") + apictl::AccountKindName(*kind) + " account has no password: '" + extra[0] +
              "' is not taken; nothing was changed";
      }
      ok = why.empty();
    }
    if (name == "accounts alias") {
      if (p[0] != "add" && p[0] != "remove") {
        why = "accounts alias needs add or remove (`apictl help accounts alias`)";
      } else if (p[0] == "add") {
        why = !p[3].empty() && p[3][0] == '[' ? apictl::GroupNameProblem(p[3]) : apictl::AliasProblem(p[3]);
      }
      ok = why.empty();
    }
    if (name == "lists make") {
      why = apictl::AliasProblem(p[1]);
      ok = why.empty() && setting(apictl::Scope::kAccount, "ListOwner", &p[2]);
    }
    if (name == "domain add" || name == "domain rename") {
      why = apictl::DomainNameProblem(p[name == "domain add" ? 0 : 1]);
      ok = why.empty();
    }
    if (!ok) return Error(kExitUsage, why);
    if (name == "lists add" || name == "lists remove" || name == "lists make") {
      std::vector<std::string> addresses;
      if (!Addresses(p[2], addresses)) return kExitUsage;
    }
  }
  return kExitOk;
}

// This process's store code (the built-in settings, the group files, the
// hold across processes) works on the folders of the loaded library.
void UseLibraryFolders(const Api& api) {
  const std::string install = LibraryText(api, 266);
  const std::string config = LibraryText(api, 170);
  if (install.empty() || config.empty()) return;
  store::TheConfig().UpdateFolders([&](store::Folders& f) {
    f.install = install;
    f.config = config;
  });
}

// "save" and "done": the settings written, or why not (the library's
// answer); the stored file keeps what it held then.
int SaveOrDone(const Api& api, const std::string& cmd) {
  int32_t told = 0;
  if (cmd == "save") {
    told = api.SaveConfig();
  } else {
    api.Done();
  }
  if (const std::string why = apictl::LibraryFailure(apictl::LibraryNote::kNotStored); !why.empty()) {
    return Error(kExitFailed, cmd + ": nothing was stored: " + why +
                                  "; the installation keeps the settings it had stored (`apictl get-setting` in a "
                                  "new process shows them)");
  }
  g_unsaved_settings = false;
  std::printf("%s: ok\n", cmd.c_str());
  std::fflush(stdout);
  if (cmd == "save") std::fprintf(stderr, "%d component(s) told to reload\n", told);
  // What was stored and what the next load puts in its place.
  const PathOverrides overrides = ReadPathOverrides(api);
  for (const store::PathOverride& o : overrides.lines) {
    std::string why;
    if (const auto spec = apictl::FindSetting(apictl::Scope::kGlobal, std::to_string(o.id), why)) {
      std::fprintf(stderr, "%s: %s\n", cmd.c_str(), overrides.Words(*spec, o).c_str());
    }
  }
  return kExitOk;
}

// "groups ...": the group files of the loaded library's configuration
// folder.
int GroupsCommand(const Api& api, const std::vector<std::string>& args, size_t& i) {
  const std::string config = LibraryText(api, 170);
  if (config.empty()) return Error(kExitFailed, "groups: no configuration is loaded (give --install DIR)");
  return apictl::GroupsCommand(base::NativePath(config), args, i);
}

// "--complete domains", "--complete accounts DOMAIN", "--complete groups
// [--user]": the names the bash completion offers, one a line.
int Complete(const Api& api, const DomainApi& d, const AccountApi& a, const std::vector<std::string>& args, size_t& i) {
  const std::string what = i + 1 < args.size() ? args[i + 1] : std::string();
  std::vector<char> buf(1 << 22);
  auto names = [&](int32_t n) {
    for (size_t at = 0; n > 0 && at < static_cast<size_t>(n) && buf[at] != '\0';) {
      const std::string name(buf.data() + at);
      std::printf("%s\n", name.c_str());
      at += name.size() + 1;
    }
  };
  if (what == "domains") names(d.GetDomainList(buf.data(), static_cast<int32_t>(buf.size())));
  if (what == "accounts" && i + 2 < args.size()) {
    names(a.GetUserList(args[i + 2].c_str(), buf.data(), static_cast<int32_t>(buf.size())));
  }
  if (what == "groups") {
    const bool user = i + 2 < args.size() && args[i + 2] == "--user";
    for (const std::string& name : apictl::GroupNames(base::NativePath(LibraryText(api, 170)), user)) {
      std::printf("%s\n", name.c_str());
    }
  }
  i = args.size() - 1;
  return kExitOk;
}

// Runs the command line from args[i]; the exit status.
int Run(std::vector<std::string>& args, size_t i, const std::string& library, const std::string& install) {
  std::string registry_file;
  // The component commands need the installation folder (for the
  // executables) and not the library.
  if (!install.empty()) store::SetInstallFolders(install);
  std::optional<SettingsLine> settings_line;
  if (args[i] == "settings") {
    // The names come from the tables; values need the installation.
    settings_line = ParseSettingsLine(args, i);
    if (!settings_line) return kExitUsage;
    if (settings_line->mode == ValuesMode::kNames) return SettingsNames(settings_line->scope);
  }
  if (args[i] == "package-list" && i + 2 == args.size()) return PackageListCommand(args[i + 1]);
  // The anti-spam check and the download run in this process, not in the
  // loaded library.
  if (args[i] == "spam-check" || args[i] == "download" || args[i] == "download-clear") {
    const std::string cmd = args[i];
    const int r = cmd == "download"         ? apictl::DownloadCommand(install, args, i)
                  : cmd == "download-clear" ? apictl::DownloadClearCommand(install, args, i)
                                            : apictl::SpamCheckCommand(install, args, i);
    if (r != 0 || i + 1 == args.size()) return r;
    return Error(kExitUsage, cmd + " is the only command of its line");
  }
  bool needs_library = false;
  for (size_t k = i; k < args.size(); ++k) {
    // The virus scan runs in this process, not in the loaded library.
    if (apictl::IsVirusScanCommand(args[k]) && apictl::SkipVirusScanArguments(args, k)) continue;
    if (IsComponentCommand(args[k])) {
      // Skip its arguments: a component and, for notify, numbers.
      if (args[k] == "notify") {
        ++k;
        while (k + 1 < args.size() && IsNumber(args[k + 1])) ++k;
      } else {
        ++k;
      }
      continue;
    }
    needs_library = true;
    break;
  }
  if (!needs_library) {
    for (; i < args.size(); ++i) {
      int r =
          apictl::IsVirusScanCommand(args[i]) ? apictl::VirusScanCommand(install, args, i) : ComponentCommand(args, i);
      if (r != 0) return r;
    }
    return kExitOk;
  }
  // Names and values are checked before the library is loaded and before
  // any command runs: a bad one changes nothing.
  if (args[i] != "--complete") {
    if (int r = CheckCommandLine(args, i); r != kExitOk) return r;
  }

  // The library loads its configuration while it is loaded, from the folder
  // the registry names when the program's own folder holds none. Give it
  // DIR that way, so that an installation elsewhere (or one named by the
  // machine's registry) is not taken instead.
  // Afterwards the caller's registry counts again (service command lines,
  // the registrations of the automation objects).
  const char* caller_registry = std::getenv("MAILSUITE_REGISTRY");
  const std::optional<std::string> saved_registry =
      caller_registry != nullptr ? std::optional<std::string>(caller_registry) : std::nullopt;
  if (!install.empty()) {
    if (args[i] == "create" && !PrepareInstallation(install)) return kExitFailed;
    registry_file = UseRegistryFor(install);
  }
  std::string path = FindLibrary(library);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!registry_file.empty()) {
    unlink(registry_file.c_str());
    if (saved_registry) {
      setenv("MAILSUITE_REGISTRY", saved_registry->c_str(), 1);
    } else {
      unsetenv("MAILSUITE_REGISTRY");
    }
  }
  if (handle == nullptr) {
    return Error(kExitFailed, "cannot load " + path + ": " + dlerror() +
                                  " (give the library with --library FILE or $MAILSUITE_API_LIBRARY)");
  }
  Api api;
  if (!Bind(handle, "Init", api.Init) || !Bind(handle, "Done", api.Done) ||
      !Bind(handle, "SaveConfig", api.SaveConfig) || !Bind(handle, "UpdateConfiguration", api.UpdateConfiguration) ||
      !Bind(handle, "ReloadServices", api.ReloadServices) || !Bind(handle, "GetConfigSetting", api.GetConfigSetting) ||
      !Bind(handle, "SetConfigSetting", api.SetConfigSetting)) {
    return kExitFailed;
  }
  apictl::BindLibraryNotes(handle);

  if (!install.empty() && args[i] != "create") {
    int32_t r = api.Init(install.c_str());
    if (r != 0) {
      const std::string why = apictl::LibraryFailure(apictl::LibraryNote::kNotRead);
      Error(kExitFailed, "init " + install + ": " + (why.empty() ? ResultWords(r) : why));
    } else if (const int bad = apictl::CheckRead("init " + install); bad != kExitOk) {
      // A stored file that could not be read is never taken as empty.
      return bad;
    }
  }
  // This process's own view of the folders is the library's: the built-in
  // settings and the group files lie where it keeps them.
  UseLibraryFolders(api);
  static DomainApi domains;
  static AccountApi accounts;
  for (; i < args.size(); ++i) {
    const std::string& cmd = args[i];
    auto next = [&](const char* what) -> const std::string* {
      if (i + 1 >= args.size()) {
        Error(kExitUsage, cmd + " needs " + what + " (`apictl help " + cmd + "`)");
        return nullptr;
      }
      return &args[++i];
    };
    int r = kExitOk;
    if (cmd == "create") {
      r = Create(api, install);
      UseLibraryFolders(api);
    } else if (cmd == "init") {
      int32_t v = api.Init(install.empty() ? nullptr : install.c_str());
      if (v != 0) {
        const std::string why = apictl::LibraryFailure(apictl::LibraryNote::kNotRead);
        r = Error(kExitFailed, std::string("init: ") + (why.empty() ? ResultWords(v) : why));
      } else if (r = apictl::CheckRead("init"); r == kExitOk) {
        std::printf("init: ok\n");
      }
    } else if (cmd == "get-setting") {
      const bool value_only = i + 1 < args.size() && args[i + 1] == "--value";
      if (value_only) ++i;
      const std::string* id = next("a setting (id or name)");
      if (!value_only && id != nullptr && i + 1 < args.size() && args[i + 1] == "--value") {
        ++i;
        r = GetSetting(api, *id, true);
      } else {
        r = id == nullptr ? kExitUsage : GetSetting(api, *id, value_only);
      }
    } else if (cmd == "set-setting") {
      const std::string* id = next("a setting (id or name) and a value");
      const std::string* value = id == nullptr ? nullptr : next("a value");
      r = value == nullptr ? kExitUsage : SetSetting(api, *id, *value);
    } else if (cmd == "save" || cmd == "done") {
      r = SaveOrDone(api, cmd);
    } else if (cmd == "update") {
      std::printf("update: %d\n", api.UpdateConfiguration());
    } else if (cmd == "reload") {
      std::printf("reload: %d\n", api.ReloadServices());
    } else if (cmd == "settings") {
      r = BindDomainApi(handle, domains) && BindAccountApi(handle, accounts)
              ? SettingsValues(handle, api, domains, accounts, *settings_line)
              : kExitFailed;
      i = args.size() - 1;
    } else if (cmd == "domain") {
      r = BindDomainApi(handle, domains) ? DomainCommand(domains, args, i) : kExitFailed;
    } else if (cmd == "accounts" || cmd == "lists") {
      r = !BindAccountApi(handle, accounts) ? kExitFailed
          : cmd == "accounts"               ? AccountCommand(accounts, args, i)
                                            : ListsCommand(accounts, install, args, i);
    } else if (cmd == "groups") {
      r = GroupsCommand(api, args, i);
    } else if (cmd == "--complete") {
      r = BindDomainApi(handle, domains) && BindAccountApi(handle, accounts) ? Complete(api, domains, accounts, args, i)
                                                                             : kExitFailed;
    } else if (cmd == "remote" || cmd == "schedule") {
      const bool adds_item = cmd == "schedule" && i + 1 < args.size() && args[i + 1] == "add";
      r = cmd == "remote" ? apictl::RemoteCommand(handle, args, i) : apictl::ScheduleCommand(handle, args, i);
      // A schedule of the settings changes in memory, as set-setting does.
      if (adds_item && r == kExitOk) g_unsaved_settings = true;
    } else if (cmd == "backup" || cmd == "restore") {
      r = BackupRestore(handle, cmd, next("a package file"));
    } else if (cmd == "repair") {
      r = BindDomainApi(handle, domains) ? Repair(domains) : kExitFailed;
    } else if (cmd == "package-list") {
      const std::string* file = next("a package file");
      r = file == nullptr ? kExitUsage : PackageListCommand(*file);
    } else if (cmd == "com") {
      r = ComCommand(handle, path, install, args, i);
    } else if (apictl::IsVirusScanCommand(cmd)) {
      r = apictl::VirusScanCommand(install, args, i);
    } else if (IsComponentCommand(cmd)) {
      r = ComponentCommand(args, i);
    } else if (cmd == "settings" || cmd == "spam-check" || cmd == "download" || cmd == "download-clear" ||
               cmd == "help") {
      r = Error(kExitUsage, cmd + " is the only command of its line");
    } else {
      r = Error(kExitUsage, "unknown command '" + cmd + "'; `apictl help` lists the commands");
    }
    // A chain stops at the first failure.
    if (r != kExitOk) return r;
  }
  if (g_unsaved_settings) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "apictl: warning: the global settings changed on this line are in memory only and were not "
                 "stored: \"save\" (or \"done\") at the end of the line stores them\n");
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string library, install;
  size_t i = 0;
  bool json = false;
  for (; i < args.size(); ++i) {
    if (args[i] == "--library" && i + 1 < args.size()) {
      library = args[++i];
    } else if (args[i] == "--install" && i + 1 < args.size()) {
      install = args[++i];
    } else if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--version" || args[i] == "-V") {
      std::printf("%s\n", apictl::VersionText().c_str());
      return kExitOk;
    } else if (args[i] == "--man") {
      apictl::PrintManual(stdout);
      return kExitOk;
    } else if (args[i] == "--completion") {
      apictl::PrintCompletion(stdout);
      return kExitOk;
    } else if (args[i] == "--complete") {
      // The completion's questions: names, one a line.
      if (i + 2 < args.size() && args[i + 1] == "settings") {
        std::string why;
        for (const auto& [word, scope] : {std::pair{"global", apictl::Scope::kGlobal},
                                          {"domain", apictl::Scope::kDomain},
                                          {"account", apictl::Scope::kAccount},
                                          {"remote", apictl::Scope::kRemote}}) {
          if (args[i + 2] != word) continue;
          for (const apictl::SettingSpec& spec : apictl::AllSettings(scope)) std::printf("%s\n", spec.name.c_str());
        }
        return kExitOk;
      }
      break;
    } else if (args[i] == "--help" || args[i] == "-h") {
      apictl::PrintUsage(stdout);
      return kExitOk;
    } else if (args[i].starts_with("--")) {
      return Error(kExitUsage, "unknown option '" + args[i] + "'; `apictl --help` lists the options");
    } else {
      break;
    }
  }
  if (i == args.size()) {
    apictl::PrintUsage(stderr);
    return kExitUsage;
  }
  if (args[i] == "help") return Help(std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end()));
  // "--json" and "--help" after a command word (not among the steps of a
  // "com call", which take any word).
  for (size_t k = i; k < args.size(); ++k) {
    if (args[k] == "com") {
      // "com --help" and "com VERB --help" are help; later words are steps.
      auto is_help = [&](size_t at) { return at < args.size() && (args[at] == "--help" || args[at] == "-h"); };
      if (is_help(k + 1)) return Help({"com"});
      if (k + 1 < args.size() && apictl::FindCommand("com", args[k + 1]) != nullptr && is_help(k + 2)) {
        return Help({"com", args[k + 1]});
      }
      break;
    }
    if (args[k] == "--help" || args[k] == "-h") return Help(CommandBefore(args, k));
    if (args[k] == "--json") {
      json = true;
      args.erase(args.begin() + static_cast<long>(k));
      --k;
    }
  }
  if (i == args.size()) {
    apictl::PrintUsage(stderr);
    return kExitUsage;
  }
  // With --json, stdout carries the one document only: everything else the
  // commands print goes to stderr.
  int document_fd = -1;
  if (json) {
    std::fflush(stdout);
    document_fd = dup(STDOUT_FILENO);
    if (document_fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return Error(kExitFailed, "cannot set up --json");
    apictl::g_json_output = true;
  }
  const int status = Run(args, i, library, install);
  if (json) {
    std::fflush(stdout);
    const auto& docs = apictl::JsonDocuments();
    std::string out;
    if (docs.size() == 1) {
      out = docs[0];
    } else if (!docs.empty()) {
      out = "[";
      for (size_t k = 0; k < docs.size(); ++k) out += (k > 0 ? ", " : "") + docs[k];
      out += "]";
    }
    if (!out.empty()) {
      out += "\n";
      size_t done = 0;
      while (done < out.size()) {
        const ssize_t n = write(document_fd, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    } else if (status == kExitOk) {
      std::fprintf(stderr, "apictl: --json: this command line lists and shows nothing\n");
    }
  }
  return status;
}
