// apictl - the host tool of the management library.
//
// Loads libapi.so with dlopen, as any host program would, and calls its
// exports from the command line. Several commands may follow one another:
//
//   apictl --install /srv/mailsuite create
//   apictl --install /srv/mailsuite get-setting 11 set-setting 27 2525 save
//
// The library is looked for in $MAILSUITE_API_LIBRARY, then beside this
// program, then in the build tree's api/ folder next to it.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/numbers.h"
#include "base/record.h"
#include "store/settings_record.h"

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
    "  help                    show this text\n";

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
  for (const std::string& candidate : {here + "/libapi.so", here + "/../api/libapi.so"}) {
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
    return i == args.size() && argc > 1 ? 2 : 0;
  }

  // The library loads its configuration while it is loaded, from the folder
  // the registry names when the program's own folder holds none. Give it
  // DIR that way, so that an installation elsewhere (or one named by the
  // machine's registry) is not taken instead.
  if (!install.empty()) {
    if (args[i] == "create") PrepareInstallation(install);
    registry_file = UseRegistryFor(install);
  }
  std::string path = FindLibrary(library);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!registry_file.empty()) unlink(registry_file.c_str());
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
    } else {
      std::fprintf(stderr, "apictl: unknown command '%s'\n\n%s", cmd.c_str(), kHelp);
      return 2;
    }
  }
  return status;
}
