#include "store/db_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/ascii.h"
#include "base/paths.h"
#include "base/system_unit.h"
#include "store/locks.h"
#include "store/log.h"

namespace store {

namespace {

struct Binding {
  std::shared_mutex mu;  // exclusive: load and unload; shared: calls
  void* handle = nullptr;
  DbEntryPoints table;
  std::string path;
};

// Never destroyed: a call or an unload during process exit must not meet a
// destroyed lock.
Binding& TheBinding() {
  static Binding* const binding = new Binding;
  return *binding;
}

std::atomic<bool> g_bound{false};

// Depth of WithDBLibrary calls on this thread; the shared hold is taken by
// the outermost one only.
thread_local int t_call_depth = 0;

// A dlsym result as a function pointer. Converting an object pointer to a
// function pointer is what POSIX requires dlsym's users to do.
template <typename Fn>
Fn AsFunction(void* symbol) {
  return reinterpret_cast<Fn>(symbol);
}

void FillTyped(DbEntryPoints& t) {
  auto at = [&t](std::string_view name) { return t.raw[DbEntryIndex(name)]; };
  t.set_connection = AsFunction<DBSetConnectionFn>(at("DBSetConnection"));
  t.get_connection = AsFunction<DBGetConnectionFn>(at("DBGetConnection"));
  t.reload_config = AsFunction<DBReloadConfigFn>(at("DBReloadConfig"));
  t.check_connection = AsFunction<DBCheckConnectionFn>(at("DBCheckConnection"));
  t.create_tables = AsFunction<DBTablesFn>(at("DBCreateTables"));
  t.drop_tables = AsFunction<DBTablesFn>(at("DBDropTables"));
  t.create_log_tables = AsFunction<DBTablesFn>(at("DBCreateLogTables"));
  t.drop_log_tables = AsFunction<DBTablesFn>(at("DBDropLogTables"));
  t.challenge_create_tables = AsFunction<DBChallengeTablesFn>(at("DBChallengeCreateTables"));
  t.challenge_drop_tables = AsFunction<DBChallengeTablesFn>(at("DBChallengeDropTables"));
  t.get_domain_count = AsFunction<DBGetDomainCountFn>(at("DBGetDomainCount"));
  t.get_domains = AsFunction<DBGetDomainsFn>(at("DBGetDomains"));
  t.get_domain = AsFunction<DBGetDomainFn>(at("DBGetDomain"));
  t.set_domain = AsFunction<DBSetDomainFn>(at("DBSetDomain"));
  t.add_domain = AsFunction<DBDomainNameFn>(at("DBAddDomain"));
  t.delete_domain = AsFunction<DBDomainNameFn>(at("DBDeleteDomain"));
  t.rename_domain = AsFunction<DBRenameDomainFn>(at("DBRenameDomain"));
  t.set_domain_ip = AsFunction<DBSetDomainIPFn>(at("DBSetDomainIP"));
  t.done_connection = AsFunction<DBDoneConnectionFn>(at("DBDoneConnection"));
  t.do_log = AsFunction<DBDoLogFn>(at("DBDoLog"));
}

}  // namespace

DbShortString MakeDbShortString(std::string_view text) {
  DbShortString s{};
  std::string_view cut = base::Utf8Cut(text, sizeof s.text);
  s.len = static_cast<uint8_t>(cut.size());
  std::memcpy(s.text, cut.data(), cut.size());
  return s;
}

std::string DbShortStringText(const DbShortString& s) { return std::string(s.text, s.len); }

bool LoadDBLibrary(std::string_view install_folder) {
  if (g_bound.load(std::memory_order_acquire)) return true;
  if (t_call_depth > 0) return false;  // cannot be: a call runs only while bound
  Binding& b = TheBinding();
  std::unique_lock lock(b.mu);
  if (b.handle != nullptr) return true;

  std::string folder = base::NativePath(install_folder);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  const std::string first = folder + "db.so";
  const std::string second = folder + "lib/db.so";
  // Only an absolute folder: a relative one would resolve against the
  // working directory, and a bare name would go through the search path.
  bool absolute = !folder.empty() && folder[0] == '/' && folder.find('\0') == std::string::npos;

  void* handle = nullptr;
  std::string loaded;
  if (absolute) {
    for (const std::string& path : {first, second}) {
      handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle != nullptr) {
        loaded = path;
        break;
      }
    }
  }
  // Failures are logged after the binding's lock is released: a logged line
  // may itself call into the database library (lkLog, lkDatabase, then this
  // lock), and holding the lock while logging could deadlock with it.
  if (handle == nullptr) {
    int code = !absolute ? EINVAL : (base::FileExists(first) || base::FileExists(second)) ? ELIBBAD : ENOENT;
    lock.unlock();
    LogWin32Error("LoadLibrary", first, false, code);
    return false;
  }

  DbEntryPoints table;
  for (size_t i = 0; i < kDbEntryCount; ++i) {
    std::string name(kDbEntryNames[i]);
    table.raw[i] = ::dlsym(handle, name.c_str());
    if (table.raw[i] == nullptr) {
      ::dlclose(handle);
      lock.unlock();
      LogWin32Error("GetProcAddress", name, false, ENOSYS);
      return false;
    }
  }
  FillTyped(table);
  b.table = table;
  b.handle = handle;
  b.path = loaded;
  g_bound.store(true, std::memory_order_release);
  return true;
}

void UnloadDBLibrary() {
  if (t_call_depth > 0) return;
  // DBDoneConnection is a call into the library: it runs under lkDatabase,
  // which is taken before the binding's lock like every other call.
  AccountStoreGuard db;
  Binding& b = TheBinding();
  std::unique_lock lock(b.mu);
  if (b.handle == nullptr) return;
  g_bound.store(false, std::memory_order_release);
  DBDoneConnectionFn done = b.table.done_connection;
  void* handle = b.handle;
  b.table = DbEntryPoints{};
  b.handle = nullptr;
  b.path.clear();
  done();
  ::dlclose(handle);
}

bool IsDBLibraryLoaded() { return g_bound.load(std::memory_order_acquire); }

std::string DBLibraryPath() {
  Binding& b = TheBinding();
  if (t_call_depth > 0) return b.path;
  std::shared_lock lock(b.mu);
  return b.path;
}

bool WithDBLibrary(const std::function<void(const DbEntryPoints&)>& call) {
  AccountStoreGuard db;
  Binding& b = TheBinding();
  std::shared_lock<std::shared_mutex> lock;
  if (t_call_depth == 0) lock = std::shared_lock(b.mu);
  if (b.handle == nullptr) return false;
  struct Depth {
    Depth() { ++t_call_depth; }
    ~Depth() { --t_call_depth; }
  } depth;
  call(b.table);
  return true;
}

bool DBSetConnectionText(std::string_view connection) {
  DbShortString text = MakeDbShortString(connection);
  return WithDBLibrary([&text](const DbEntryPoints& db) { db.set_connection(&text); });
}

bool DBReloadConfigNow() {
  return WithDBLibrary([](const DbEntryPoints& db) { db.reload_config(); });
}

std::optional<std::string> DBGetConnectionText() {
  DbShortString text{};
  if (!WithDBLibrary([&text](const DbEntryPoints& db) { db.get_connection(&text); })) return std::nullopt;
  return DbShortStringText(text);
}

bool DBCheckConnectionText(std::string_view connection) {
  DbShortString text = MakeDbShortString(connection);
  bool reachable = false;
  (void)WithDBLibrary([&](const DbEntryPoints& db) { reachable = db.check_connection(&text) != 0; });
  return reachable;
}

bool DBDoLogLine(const DbLogLine& line) {
  const DbShortString log_database = MakeDbShortString(line.log_database);
  const DbShortString node = MakeDbShortString(line.node);
  const DbShortString source = MakeDbShortString(line.source);
  const DbShortString id_text = MakeDbShortString(line.id_text);
  const DbShortString date_text = MakeDbShortString(line.date_text);
  const DbShortString text = MakeDbShortString(line.text);
  bool logged = false;
  (void)WithDBLibrary([&](const DbEntryPoints& db) {
    logged = db.do_log(&log_database, line.kind, line.message_class, &node, &source, &id_text, &date_text, &text) != 0;
  });
  return logged;
}

}  // namespace store
