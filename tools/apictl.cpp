// apictl - the host tool of the management library.
//
// Loads libapi.so with dlopen, as any host program would, and calls its
// exports from the command line. Several commands may follow one another:
//
//   apictl --install /srv/mailsuite create
//   apictl --install /srv/mailsuite get-setting 11 set-setting 27 2525 save
//   apictl --install /srv/mailsuite running smtp stats smtp notify control 1299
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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/account_exports.h"
#include "base/ascii.h"
#include "base/numbers.h"
#include "base/package.h"
#include "base/record.h"
#include "base/system_unit.h"
#include "comrt.h"
#include "net/component_control.h"
#include "net/component_requests.h"
#include "net/components.h"
#include "platform/registry.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/settings_record.h"
#include "tools/apictl_download.h"
#include "tools/apictl_remote.h"
#include "tools/apictl_spam.h"
#include "tools/apictl_virus.h"

namespace {

constexpr const char kHelp[] =
    "usage: apictl [--library FILE] [--install DIR] <command> [<command> ...]\n"
    "\n"
    "Reads and changes a mail server installation's configuration through the\n"
    "management library libapi.so.\n"
    "\n"
    "commands:\n"
    "  create                  make DIR a new installation (config/settings.cfg) and load it\n"
    "  init                    load the configuration of DIR (or of the registry's folder)\n"
    "  get-setting ID          print a global setting\n"
    "  set-setting ID VALUE    change a global setting in memory\n"
    "  save                    write the settings and tell the components to reload\n"
    "  update                  tell the components to reload their configuration\n"
    "  reload                  tell the Control component to reload the services\n"
    "  done                    save unsaved changes and release the library\n"
    "  domain list             list the domains: index, name and bound addresses\n"
    "  domain add NAME         add a domain (its record from \"default.ini\" when that is on)\n"
    "  domain show NAME        print every setting of the domain's record\n"
    "  domain set NAME ID VALUE  change one setting of the domain's record and save it\n"
    "  domain rename OLD NEW   rename a domain\n"
    "  domain delete NAME      delete a domain with its configuration and mail folders\n"
    "  domain bindings NAME    print the addresses the domain is bound to\n"
    "  domain bind NAME LIST   bind the domain to a \";\" list of addresses (\"\" removes)\n"
    "  accounts list DOMAIN    list the domain's accounts: index, kind and aliases\n"
    "  accounts add DOMAIN ALIASES PASSWORD\n"
    "                          add a user account (\";\" list of aliases; its record from\n"
    "                          \"default.ini\" when that is on)\n"
    "  accounts find DOMAIN QUERY  list the accounts the query selects, e.g.\n"
    "                          \"(u_forwardonly = 1) and (u_fullname like 'j%')\"\n"
    "  accounts show DOMAIN ALIAS  print every setting of the account's record\n"
    "  accounts set DOMAIN ALIAS ID VALUE  change one setting of the account and save it\n"
    "  accounts delete DOMAIN ALIAS  delete the account with its mailbox\n"
    "  accounts stat FROM TO FILTER FILE  write the account statistics report of the\n"
    "                          days FROM to TO (yyyy/mm/dd) for FILTER to FILE and print it\n"
    "  backup FILE             pack the configuration (and the folders beside it) into\n"
    "                          the package FILE; a \"quoted\" part of FILE is a date format\n"
    "  restore FILE            unpack the package FILE into the configuration, reload it\n"
    "                          and tell the components to reload\n"
    "  package-list FILE       list the entries of a package file\n"
    "  com register            register the automation objects of the library in the\n"
    "                          registry file ($MAILSUITE_REGISTRY) (DllRegisterServer)\n"
    "  com unregister          remove their registration (DllUnregisterServer)\n"
    "  com call PROGID [STEP ...] [--]\n"
    "                          create the object PROGID through libcomrt.so and call it\n"
    "                          by name, one step after another, printing each result as\n"
    "                          \"STEP: TYPE value\"; an object result becomes the current\n"
    "                          object. Steps run to the end or to a lone \"--\":\n"
    "                            .Method ARG ...   call a method\n"
    "                            ?Property [ARG]   read a property\n"
    "                            =Property VALUE   write a property\n"
    "                          An ARG of digits (\"-\" allowed, no leading zero, 32 bits)\n"
    "                          is an I4, \"true\"/\"false\" a BOOL, anything else a BSTR;\n"
    "                          write \\. \\? \\= for a text that starts like a step. A\n"
    "                          failure prints the HRESULT, the description and the\n"
    "                          source and ends the call (exit status 1). With --install\n"
    "                          the objects load DIR, the registrations still come from\n"
    "                          $MAILSUITE_REGISTRY.\n"
    "  help                    show this text\n"
    "\n"
    "component commands (COMPONENT: smtp, pop3, control, im, groupware, webmail,\n"
    "imap, ftp or a component number):\n"
    "  notify COMPONENT MSG [WPARAM [LPARAM]]  send a command to a running component\n"
    "  stats COMPONENT         print the component's statistics counters\n"
    "  start COMPONENT         start the component and wait until it runs\n"
    "  stop COMPONENT          stop the component and wait until it has ended\n"
    "  running COMPONENT       tell whether the component runs (exit status 1: no)\n";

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
    case -5: return "not initialised";
    default: return "failed";
  }
}

enum class ValueKind { kText, kInteger, kBytes };

// How a setting's value reads: from the settings field table, and for the
// ids that are not a record field from what they carry.
ValueKind KindOf(int32_t id) {
  switch (id) {
    case 126: case 330: case 375: case 376: case 377: case 378: case 379: case 380: case 381: case 4098:
      return ValueKind::kInteger;
    case 170: case 210: case 266: case 326: case 327: case 328: case 329: case 331: case 364: case 4096:
    case 4097:
      return ValueKind::kText;
    default: break;
  }
  const base::FieldDef* f = store::SettingsRecord::FieldById(id);
  if (f == nullptr) return ValueKind::kBytes;
  switch (f->kind) {
    case base::FieldKind::kShortText:
    case base::FieldKind::kZText: return ValueKind::kText;
    case base::FieldKind::kRaw: return ValueKind::kBytes;
    default: return ValueKind::kInteger;
  }
}

int GetSetting(const Api& api, int32_t id) {
  std::vector<unsigned char> buf(64 * 1024);
  int32_t n = api.GetConfigSetting(id, buf.data(), static_cast<int32_t>(buf.size()));
  if (n < 0) {
    std::printf("setting %d: %s (%d)\n", id, ResultWords(n), n);
    return 1;
  }
  switch (KindOf(id)) {
    case ValueKind::kText:
      std::printf("setting %d = \"%.*s\"\n", id, n, reinterpret_cast<const char*>(buf.data()));
      break;
    case ValueKind::kInteger: {
      uint32_t v = 0;
      std::memcpy(&v, buf.data(), static_cast<size_t>(std::min(n, 4)));
      std::printf("setting %d = %d\n", id, static_cast<int32_t>(v));
      break;
    }
    case ValueKind::kBytes:
      std::printf("setting %d = %d bytes:", id, n);
      for (int32_t i = 0; i < n && i < 32; ++i) std::printf(" %02x", buf[static_cast<size_t>(i)]);
      std::printf(n > 32 ? " ...\n" : "\n");
      break;
  }
  return 0;
}

int SetSetting(const Api& api, int32_t id, const std::string& value) {
  int32_t r;
  if (KindOf(id) == ValueKind::kInteger) {
    int32_t v = base::StrToNum(value);
    r = api.SetConfigSetting(id, &v, 4);
  } else {
    r = api.SetConfigSetting(id, value.data(), static_cast<int32_t>(value.size()));
  }
  std::printf("set %d: %s\n", id, ResultWords(r));
  return r == 0 ? 0 : 1;
}

// A new installation: the configuration folder and an empty "settings.cfg",
// which the library loads as its built-in content and then saves whole.
void PrepareInstallation(const std::string& install) {
  std::string config = install + "/config";
  mkdir(install.c_str(), 0755);
  mkdir(config.c_str(), 0755);
  if (!Exists(config + "/settings.cfg")) std::ofstream(config + "/settings.cfg");
}

int Create(const Api& api, const std::string& install) {
  if (install.empty()) {
    std::fprintf(stderr, "apictl: create needs --install DIR\n");
    return 2;
  }
  PrepareInstallation(install);
  int32_t r = api.Init(install.c_str());
  std::printf("init %s: %s\n", install.c_str(), ResultWords(r));
  if (r != 0) return 1;
  api.SaveConfig();
  std::printf("created %s\n", install.c_str());
  return 0;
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

// The index of domain `name`, or -1 with a message.
int32_t DomainIndexOf(const DomainApi& d, const std::string& name) {
  int32_t index = d.GetDomainIndex(name.c_str());
  if (index < 0) std::printf("domain %s: %s (%d)\n", name.c_str(), index == -1 ? "unknown" : ResultWords(index), index);
  return index;
}

int DomainList(const DomainApi& d) {
  std::vector<char> buf(1 << 20);
  int32_t n = d.GetDomainList(buf.data(), static_cast<int32_t>(buf.size()));
  if (n < 0) {
    std::printf("domains: %s (%d)\n", ResultWords(n), n);
    return 1;
  }
  int32_t index = 0;
  for (size_t at = 0; at < static_cast<size_t>(n) && buf[at] != '\0'; ++index) {
    std::string name(buf.data() + at);
    at += name.size() + 1;
    std::string binding = DomainBinding(d, index);
    std::printf("%3d  %s%s%s\n", index, name.c_str(), binding.empty() ? "" : "  bound to ", binding.c_str());
  }
  std::printf("%d domain(s)\n", index);
  return 0;
}

void PrintDomainField(const DomainApi& d, const DomainRecord& rec, const base::FieldDef& f) {
  unsigned char buf[512];
  int32_t n = d.GetDomainSetting(rec.data(), kRecordLength, f.id, buf, sizeof buf);
  std::printf("  %2d %-34.*s ", f.id, static_cast<int>(f.name.size()), f.name.data());
  if (n < 0) {
    std::printf("%s (%d)\n", ResultWords(n), n);
  } else if (f.kind == base::FieldKind::kShortText) {
    std::printf("\"%.*s\"\n", n, reinterpret_cast<const char*>(buf));
  } else if (f.kind == base::FieldKind::kDouble) {
    double v = 0;
    std::memcpy(&v, buf, sizeof v);
    std::printf("%.6f\n", v);
  } else {
    uint32_t v = 0;
    std::memcpy(&v, buf, static_cast<size_t>(std::min(n, 4)));
    std::printf("%d\n", static_cast<int32_t>(v));
  }
}

int DomainShow(const DomainApi& d, const std::string& name) {
  int32_t index = DomainIndexOf(d, name);
  if (index < 0) return 1;
  DomainRecord rec{};
  int32_t r = d.LoadDomain(index, rec.data(), kRecordLength);
  if (r < 0) {
    std::printf("domain %s: record %s (%d)\n", name.c_str(), r == -1 ? "could not be read" : ResultWords(r), r);
    return 1;
  }
  std::string binding = DomainBinding(d, index);
  std::printf("domain %d: %s%s%s\n", index, name.c_str(), binding.empty() ? "" : ", bound to ", binding.c_str());
  for (const base::FieldDef& f : store::kDomainFields) PrintDomainField(d, rec, f);
  return 0;
}

int DomainSet(const DomainApi& d, const std::string& name, int32_t id, const std::string& value) {
  const base::FieldDef* f = store::DomainFieldById(id);
  if (f == nullptr && id != store::kDomainWholeRecordId) {
    std::printf("domain setting %d: unknown id\n", id);
    return 1;
  }
  int32_t index = DomainIndexOf(d, name);
  if (index < 0) return 1;
  DomainRecord rec{};
  if (d.LoadDomain(index, rec.data(), kRecordLength) < 0) {
    std::printf("domain %s: record could not be read\n", name.c_str());
    return 1;
  }
  int32_t r;
  if (f != nullptr && f->kind == base::FieldKind::kDouble) {
    double v = base::StrToFloatAny(value);
    r = d.SetDomainSetting(rec.data(), kRecordLength, id, &v, 8);
  } else if (f != nullptr && f->kind != base::FieldKind::kShortText) {
    int32_t v = base::StrToNum(value);
    r = d.SetDomainSetting(rec.data(), kRecordLength, id, &v, 4);
  } else {
    r = d.SetDomainSetting(rec.data(), kRecordLength, id, value.data(), static_cast<int32_t>(value.size()));
  }
  if (r == 0) r = d.SaveDomain(index, rec.data(), kRecordLength);
  std::printf("domain %s setting %d: %s\n", name.c_str(), id, r == -1 ? "could not be saved" : ResultWords(r));
  return r == 0 ? 0 : 1;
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
    std::fprintf(stderr, "apictl: domain needs one of list, add NAME, show NAME, set NAME ID VALUE, "
                         "rename OLD NEW, delete NAME, bindings NAME, bind NAME LIST\n");
    return 2;
  }
  const std::string a = found->arguments > 0 ? *arg(2) : std::string();
  const std::string b = found->arguments > 1 ? *arg(3) : std::string();
  const std::string c = found->arguments > 2 ? *arg(4) : std::string();
  i += 1 + found->arguments;

  const std::string v = found->name;
  if (v == "list") return DomainList(d);
  if (v == "show") return DomainShow(d, a);
  if (v == "set") return DomainSet(d, a, base::StrToNum(b), c);
  int32_t r = 0;
  if (v == "add") {
    DomainRecord rec{};
    (void)d.SetDomainDefaults(rec.data(), kRecordLength, 0);
    r = d.AddDomain(a.c_str(), rec.data(), kRecordLength);
    std::printf("add domain %s: %s\n", a.c_str(), r == -1 ? "refused or not written" : ResultWords(r));
  } else if (v == "rename") {
    r = d.RenameDomain(a.c_str(), b.c_str());
    std::printf("rename domain %s to %s: %s\n", a.c_str(), b.c_str(), r == -1 ? "refused" : ResultWords(r));
  } else {
    int32_t index = DomainIndexOf(d, a);
    if (index < 0) return 1;
    if (v == "delete") {
      r = d.DeleteDomain(index);
      std::printf("delete domain %s: %s\n", a.c_str(), ResultWords(r));
    } else if (v == "bindings") {
      std::printf("domain %s is bound to: %s\n", a.c_str(), DomainBinding(d, index).c_str());
    } else {
      r = d.SetDomainIP(index, b.c_str(), static_cast<int32_t>(b.size()));
      std::printf("bind domain %s to \"%s\": %s\n", a.c_str(), b.c_str(), r == -1 ? "not stored" : ResultWords(r));
    }
  }
  return r == 0 ? 0 : 1;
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
};

bool BindAccountApi(void* handle, AccountApi& a) {
  if (a.bound) return true;
  a.bound = Bind(handle, "GetUserList", a.GetUserList) && Bind(handle, "GetUserIndex", a.GetUserIndex) &&
            Bind(handle, "LoadUser", a.LoadUser) && Bind(handle, "SaveUser", a.SaveUser) &&
            Bind(handle, "AddUser", a.AddUser) && Bind(handle, "DeleteUser", a.DeleteUser) &&
            Bind(handle, "GetUserSetting", a.GetUserSetting) && Bind(handle, "SetUserSetting", a.SetUserSetting) &&
            Bind(handle, "SetUserDefaults", a.SetUserDefaults) && Bind(handle, "GetUserStat", a.GetUserStat) &&
            Bind(handle, "APIInitUsersQuery", a.APIInitUsersQuery) && Bind(handle, "APINextUser", a.APINextUser) &&
            Bind(handle, "APIDoneUsers", a.APIDoneUsers);
  return a.bound;
}

using AccountRecord = std::array<unsigned char, store::kUserRecordSize>;
constexpr int32_t kAccountLength = api::kAccountRecordLength;

const char* KindName(unsigned kind) {
  static constexpr const char* kNames[] = {"user", "mailing list", "executable", "notification",
                                           "route", "catalog", "list server"};
  return kind < std::size(kNames) ? kNames[kind] : "unknown kind";
}

std::string AccountText(const AccountApi& a, const AccountRecord& rec, int32_t id) {
  std::vector<char> buf(16 * 1024);
  int32_t n = a.GetUserSetting(rec.data(), kAccountLength, id, buf.data(), static_cast<int32_t>(buf.size()));
  return n < 0 ? std::string() : std::string(buf.data(), static_cast<size_t>(n));
}

// The index of the account of `domain` with `alias`, or -1 with a message.
int32_t AccountIndexOf(const AccountApi& a, const std::string& domain, const std::string& alias) {
  int32_t index = a.GetUserIndex(domain.c_str(), alias.c_str());
  if (index < 0) {
    std::printf("account %s@%s: %s (%d)\n", alias.c_str(), domain.c_str(),
                index == -1 ? "unknown domain or account" : ResultWords(index), index);
  }
  return index;
}

int AccountList(const AccountApi& a, const std::string& domain) {
  std::vector<char> buf(1 << 24);
  int32_t n = a.GetUserList(domain.c_str(), buf.data(), static_cast<int32_t>(buf.size()));
  if (n < 0) {
    std::printf("accounts of %s: %s (%d)\n", domain.c_str(), n == -1 ? "unknown domain" : ResultWords(n), n);
    return 1;
  }
  int32_t index = 0;
  for (size_t at = 0; at < static_cast<size_t>(n) && buf[at] != '\0'; ++index) {
    std::string alias(buf.data() + at);
    at += alias.size() + 1;
    AccountRecord rec{};
    if (a.LoadUser(domain.c_str(), index, rec.data(), kAccountLength) < 0) {
      std::printf("%5d  %s (record could not be read)\n", index, alias.c_str());
      continue;
    }
    std::printf("%5d  %-12s  %s\n", index, KindName(rec[0]), AccountText(a, rec, 3).c_str());
  }
  std::printf("%d account(s) in %s\n", index, domain.c_str());
  return 0;
}

// The accounts of `domain` that `query` selects, through the enumeration
// exports.
int AccountFind(const AccountApi& a, const std::string& domain, const std::string& query) {
  void* walk = nullptr;
  if ((a.APIInitUsersQuery(&walk, domain.c_str(), query.c_str()) & 0xFF) == 0) {
    std::printf("accounts of %s: no account file or unknown domain\n", domain.c_str());
    return 1;
  }
  AccountRecord rec{};
  int found = 0;
  while ((a.APINextUser(walk, rec.data(), kAccountLength) & 0xFF) != 0) {
    std::printf("  %-12s  %s\n", KindName(rec[0]), AccountText(a, rec, 3).c_str());
    ++found;
  }
  a.APIDoneUsers(walk);
  std::printf("%d account(s) of %s match %s\n", found, domain.c_str(), query.c_str());
  return 0;
}

void PrintAccountSetting(const AccountApi& a, const AccountRecord& rec, const api::UserSettingRow& row) {
  std::vector<unsigned char> buf(16 * 1024);
  int32_t n = a.GetUserSetting(rec.data(), kAccountLength, row.id, buf.data(), static_cast<int32_t>(buf.size()));
  std::printf("  %3d %-32.*s ", row.id, static_cast<int>(row.name.size()), row.name.data());
  if (n < 0) {
    std::printf("%s (%d)\n", ResultWords(n), n);
    return;
  }
  switch (api::ValueKindOf(row)) {
    case api::UserValueKind::kText:
      std::printf("\"%.*s\"\n", n, reinterpret_cast<const char*>(buf.data()));
      break;
    case api::UserValueKind::kRecordText:
      std::printf("(%d characters)\n", n);
      break;
    case api::UserValueKind::kDate: {
      double v = 0;
      std::memcpy(&v, buf.data(), sizeof v);
      std::printf("%.6f\n", v);
      break;
    }
    case api::UserValueKind::kBoolean:
      std::printf("%s\n", buf[0] != 0 ? "true" : "false");
      break;
    case api::UserValueKind::kInteger: {
      uint32_t v = 0;
      std::memcpy(&v, buf.data(), static_cast<size_t>(std::min(n, 4)));
      std::printf("%d\n", static_cast<int32_t>(v));
      break;
    }
  }
}

int AccountShow(const AccountApi& a, const std::string& domain, const std::string& alias) {
  int32_t index = AccountIndexOf(a, domain, alias);
  if (index < 0) return 1;
  AccountRecord rec{};
  int32_t r = a.LoadUser(domain.c_str(), index, rec.data(), kAccountLength);
  if (r < 0) {
    std::printf("account %s@%s: record %s (%d)\n", alias.c_str(), domain.c_str(), ResultWords(r), r);
    return 1;
  }
  std::printf("account %d of %s: %s, %s\n", index, domain.c_str(), AccountText(a, rec, 3).c_str(), KindName(rec[0]));
  // The head and the settings of the record's kind (a list server reads as a list).
  const int kind = rec[0] == store::kListServer ? int{store::kMailingList} : int{rec[0]};
  for (const api::UserSettingRow& row : api::kUserSettingRows) {
    if (row.kind == -1 || row.kind == kind) PrintAccountSetting(a, rec, row);
  }
  return 0;
}

int AccountSet(const AccountApi& a, const std::string& domain, const std::string& alias, int32_t id,
               const std::string& value) {
  const api::UserSettingRow* row = api::FindUserSetting(id);
  if (row == nullptr) {
    std::printf("account setting %d: unknown id\n", id);
    return 1;
  }
  int32_t index = AccountIndexOf(a, domain, alias);
  if (index < 0) return 1;
  AccountRecord rec{};
  if (a.LoadUser(domain.c_str(), index, rec.data(), kAccountLength) < 0) {
    std::printf("account %s@%s: record could not be read\n", alias.c_str(), domain.c_str());
    return 1;
  }
  int32_t r;
  switch (api::ValueKindOf(*row)) {
    case api::UserValueKind::kDate: {
      double v = base::StrToFloatAny(value);
      r = a.SetUserSetting(rec.data(), kAccountLength, id, &v, 8);
      break;
    }
    case api::UserValueKind::kInteger:
    case api::UserValueKind::kBoolean: {
      int32_t v = base::StrToNum(value);
      r = a.SetUserSetting(rec.data(), kAccountLength, id, &v, 4);
      break;
    }
    default:
      r = a.SetUserSetting(rec.data(), kAccountLength, id, value.data(), static_cast<int32_t>(value.size()));
      break;
  }
  if (r == 0) r = a.SaveUser(domain.c_str(), index, rec.data(), kAccountLength);
  std::printf("account %s@%s setting %d: %s\n", alias.c_str(), domain.c_str(), id,
              r == -1 ? "refused or not saved" : ResultWords(r));
  return r == 0 ? 0 : 1;
}

int AccountStat(const AccountApi& a, const std::string& from, const std::string& to, const std::string& filter,
                const std::string& file) {
  int32_t r = a.GetUserStat(from.c_str(), to.c_str(), filter.c_str(), file.c_str());
  std::printf("statistics %s to %s of \"%s\" into %s: %s\n", from.c_str(), to.c_str(), filter.c_str(), file.c_str(),
              r == -1 ? "could not be written" : ResultWords(r));
  if (r != 0) return 1;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::printf("  %s\n", line.c_str());
  }
  return 0;
}

// Prints the entries of a package: stored size and name, one a line.
int PackageListCommand(const std::string& file) {
  auto list = base::PackageList(file);
  if (!list) {
    std::printf("package %s: %s\n", file.c_str(), list.error().message.c_str());
    return 1;
  }
  std::printf("package %s: %s, flag %d, version %d, %zu entries\n", file.c_str(),
              list->has_header ? "header" : "no header", list->flag, list->version, list->entries.size());
  for (const auto& e : list->entries) std::printf("  %10lld  %s\n", static_cast<long long>(e.stored_size), e.name.c_str());
  return 0;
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
  static constexpr Verb kVerbs[] = {{"list", 1}, {"add", 3},    {"show", 2}, {"set", 4},
                                    {"delete", 2}, {"stat", 4}, {"find", 2}};
  const Verb* found = nullptr;
  for (const Verb& v : kVerbs) {
    if (verb != nullptr && *verb == v.name) found = &v;
  }
  if (found == nullptr || arg(1 + found->arguments) == nullptr) {
    std::fprintf(stderr, "apictl: accounts needs one of list DOMAIN, add DOMAIN ALIASES PASSWORD, "
                         "show DOMAIN ALIAS, set DOMAIN ALIAS ID VALUE, delete DOMAIN ALIAS, "
                         "stat FROM TO FILTER FILE, find DOMAIN QUERY\n");
    return 2;
  }
  std::vector<std::string> p;
  for (size_t k = 0; k < found->arguments; ++k) p.push_back(*arg(2 + k));
  i += 1 + found->arguments;

  const std::string v = found->name;
  if (v == "list") return AccountList(a, p[0]);
  if (v == "find") return AccountFind(a, p[0], p[1]);
  if (v == "show") return AccountShow(a, p[0], p[1]);
  if (v == "set") return AccountSet(a, p[0], p[1], base::StrToNum(p[2]), p[3]);
  if (v == "stat") return AccountStat(a, p[0], p[1], p[2], p[3]);
  int32_t r;
  if (v == "add") {
    AccountRecord rec{};
    (void)a.SetUserDefaults(rec.data(), kAccountLength, 0);
    r = a.SetUserSetting(rec.data(), kAccountLength, 3, p[1].data(), static_cast<int32_t>(p[1].size()));
    if (r == 0) r = a.SetUserSetting(rec.data(), kAccountLength, 33, p[2].data(), static_cast<int32_t>(p[2].size()));
    if (r == 0) r = a.AddUser(p[0].c_str(), rec.data(), kAccountLength);
    std::printf("add account %s to %s: %s\n", p[1].c_str(), p[0].c_str(),
                r == -1 ? "refused or not written" : ResultWords(r));
  } else {
    int32_t index = AccountIndexOf(a, p[0], p[1]);
    if (index < 0) return 1;
    r = a.DeleteUser(p[0].c_str(), index);
    std::printf("delete account %s@%s: %s\n", p[1].c_str(), p[0].c_str(), r == -1 ? "not removed" : ResultWords(r));
  }
  return r == 0 ? 0 : 1;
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
constexpr int32_t kVtEmpty = 0, kVtNull = 1, kVtI2 = 2, kVtI4 = 3, kVtR8 = 5, kVtDate = 7, kVtBstr = 8,
                  kVtDispatch = 9, kVtBool = 11;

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

// A text in double quotes: quote, backslash and every byte below 32 or 127
// escaped; other bytes (UTF-8) as they are.
std::string QuotedText(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 32 || c == 127) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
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
    {"smtp", net::kComponentSmtp},   {"pop3", net::kComponentPop3},         {"control", net::kComponentControl},
    {"im", net::kComponentIm},       {"groupware", net::kComponentGroupWare}, {"webmail", net::kComponentWebMail},
    {"imap", net::kComponentImap},   {"ftp", net::kComponentFtp},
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
    std::fprintf(stderr, "apictl: %s needs a component\n", cmd.c_str());
    return 2;
  }
  const std::string& name = args[++i];
  int id = ComponentOf(name);
  if (id < 0) {
    std::fprintf(stderr, "apictl: unknown component '%s'\n", name.c_str());
    return 2;
  }
  const uint8_t c = static_cast<uint8_t>(id);
  if (cmd == "notify") {
    if (i + 1 >= args.size() || !IsNumber(args[i + 1])) {
      std::fprintf(stderr, "apictl: notify needs a message number\n");
      return 2;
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
      std::printf("stats %s: no answer\n", name.c_str());
      return 1;
    }
    std::printf("stats %s:\n", name.c_str());
    for (const base::FieldDef& f : net::kStatisticsFields) {
      if (f.id < 0) continue;
      if (f.id == 0) {
        std::printf("  %-10s (id %2d) = %.6f\n", std::string(f.name).c_str(), f.id, stats.StartTime());
      } else {
        std::printf("  %-10s (id %2d) = %lld\n", std::string(f.name).c_str(), f.id,
                    static_cast<long long>(stats.Counter(f.id).value_or(0)));
      }
    }
    return 0;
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string library, install, registry_file;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--library" && i + 1 < args.size()) {
      library = args[++i];
    } else if (args[i] == "--install" && i + 1 < args.size()) {
      install = args[++i];
    } else {
      break;
    }
  }
  if (i == args.size() || args[i] == "help" || args[i] == "--help" || args[i] == "-h") {
    std::fputs(kHelp, stdout);
    std::fputs(apictl::kRemoteHelp, stdout);
    std::fputs(apictl::kSpamHelp, stdout);
    std::fputs(apictl::kVirusHelp, stdout);
    std::fputs(apictl::kDownloadHelp, stdout);
    return i == args.size() && argc > 1 ? 2 : 0;
  }

  // The component commands need the installation folder (for the
  // executables) and not the library.
  if (!install.empty()) store::SetInstallFolders(install);
  // The anti-spam check and the download run in this process, not in the
  // loaded library.
  if (args[i] == "spam-check" || args[i] == "download") {
    const std::string cmd = args[i];
    const int r =
        cmd == "download" ? apictl::DownloadCommand(install, args, i) : apictl::SpamCheckCommand(install, args, i);
    if (r != 0 || i + 1 == args.size()) return r;
    std::fprintf(stderr, "apictl: %s is the only command of its line\n", cmd.c_str());
    return 2;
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
    int status = 0;
    for (; i < args.size(); ++i) {
      int r = apictl::IsVirusScanCommand(args[i]) ? apictl::VirusScanCommand(install, args, i)
                                                  : ComponentCommand(args, i);
      if (r == 2) return 2;
      status |= r;
    }
    return status;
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
    if (args[i] == "create") PrepareInstallation(install);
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
    std::fprintf(stderr, "apictl: cannot load %s: %s\n", path.c_str(), dlerror());
    return 1;
  }
  Api api;
  if (!Bind(handle, "Init", api.Init) || !Bind(handle, "Done", api.Done) ||
      !Bind(handle, "SaveConfig", api.SaveConfig) || !Bind(handle, "UpdateConfiguration", api.UpdateConfiguration) ||
      !Bind(handle, "ReloadServices", api.ReloadServices) ||
      !Bind(handle, "GetConfigSetting", api.GetConfigSetting) ||
      !Bind(handle, "SetConfigSetting", api.SetConfigSetting)) {
    return 1;
  }

  int status = 0;
  if (!install.empty() && args[i] != "create") {
    int32_t r = api.Init(install.c_str());
    if (r != 0) std::printf("init %s: %s\n", install.c_str(), ResultWords(r));
  }
  for (; i < args.size(); ++i) {
    const std::string& cmd = args[i];
    auto next = [&](const char* what) -> const std::string* {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "apictl: %s needs %s\n", cmd.c_str(), what);
        return nullptr;
      }
      return &args[++i];
    };
    if (cmd == "create") {
      status |= Create(api, install);
    } else if (cmd == "init") {
      int32_t r = api.Init(install.empty() ? nullptr : install.c_str());
      std::printf("init: %s\n", ResultWords(r));
      status |= r != 0;
    } else if (cmd == "get-setting") {
      const std::string* id = next("an id");
      if (id == nullptr) return 2;
      status |= GetSetting(api, base::StrToNum(*id));
    } else if (cmd == "set-setting") {
      const std::string* id = next("an id and a value");
      const std::string* value = id == nullptr ? nullptr : next("a value");
      if (value == nullptr) return 2;
      status |= SetSetting(api, base::StrToNum(*id), *value);
    } else if (cmd == "save") {
      std::printf("save: %d component(s) told\n", api.SaveConfig());
    } else if (cmd == "update") {
      std::printf("update: %d\n", api.UpdateConfiguration());
    } else if (cmd == "reload") {
      std::printf("reload: %d\n", api.ReloadServices());
    } else if (cmd == "done") {
      api.Done();
      std::printf("done\n");
    } else if (cmd == "domain") {
      static DomainApi domains;
      if (!BindDomainApi(handle, domains)) return 1;
      int r = DomainCommand(domains, args, i);
      if (r == 2) return 2;
      status |= r;
    } else if (cmd == "accounts") {
      static AccountApi accounts;
      if (!BindAccountApi(handle, accounts)) return 1;
      int r = AccountCommand(accounts, args, i);
      if (r == 2) return 2;
      status |= r;
    } else if (cmd == "remote" || cmd == "schedule") {
      int r = cmd == "remote" ? apictl::RemoteCommand(handle, args, i) : apictl::ScheduleCommand(handle, args, i);
      if (r == 2) return 2;
      status |= r;
    } else if (cmd == "backup" || cmd == "restore") {
      const std::string* file = next("a package file");
      if (file == nullptr) return 2;
      int32_t (*fn)(const char*) = nullptr;
      if (!Bind(handle, cmd == "backup" ? "BackupConfig" : "RestoreConfig", fn)) return 1;
      const int32_t r = fn(file->c_str());
      std::printf("%s %s: %s\n", cmd.c_str(), file->c_str(), r == -1 ? "failed" : ResultWords(r));
      status |= r != 0;
    } else if (cmd == "package-list") {
      const std::string* file = next("a package file");
      if (file == nullptr) return 2;
      status |= PackageListCommand(*file);
    } else if (cmd == "com") {
      int r = ComCommand(handle, path, install, args, i);
      if (r == 2) return 2;
      status |= r;
    } else if (apictl::IsVirusScanCommand(cmd)) {
      int r = apictl::VirusScanCommand(install, args, i);
      if (r == 2) return 2;
      status |= r;
    } else if (IsComponentCommand(cmd)) {
      int r = ComponentCommand(args, i);
      if (r == 2) return 2;
      status |= r;
    } else {
      std::fprintf(stderr, "apictl: unknown command '%s'\n\n%s%s%s", cmd.c_str(), kHelp, apictl::kRemoteHelp,
                 apictl::kVirusHelp);
      return 2;
    }
  }
  return status;
}
