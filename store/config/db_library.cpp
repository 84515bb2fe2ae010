#include "store/config/db_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/ascii.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/unload.h"
#include "store/config/locks.h"
#include "store/log/log.h"

namespace store {

namespace {

struct Binding {
  std::shared_mutex mu;  // exclusive: load and unload; shared: calls
  void* handle = nullptr;
  DbEntryPoints table;
  std::string path;
  std::mutex walks_mu;  // taken inside a hold of `mu`
  std::set<DbUserEnum*> walks;
};

// Never destroyed: a call or an unload during process exit must not meet a
// destroyed lock.
Binding& TheBinding() {
  static Binding* const binding = base::FreedAtUnload(new Binding);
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

// Every member from its raw address, typed by the member's own type.
template <typename Fn>
void Bind(const DbEntryPoints& t, Fn& member, std::string_view name) {
  const size_t i = DbEntryIndex(name);
  assert(i < kDbEntryCount && "an entry point missing from kDbEntryNames");
  member = AsFunction<Fn>(t.raw[i]);
}

void FillTyped(DbEntryPoints& t) {
  Bind(t, t.set_connection, "DBSetConnection");
  Bind(t, t.get_connection, "DBGetConnection");
  Bind(t, t.reload_config, "DBReloadConfig");
  Bind(t, t.check_connection, "DBCheckConnection");
  Bind(t, t.create_tables, "DBCreateTables");
  Bind(t, t.drop_tables, "DBDropTables");
  Bind(t, t.create_log_tables, "DBCreateLogTables");
  Bind(t, t.drop_log_tables, "DBDropLogTables");
  Bind(t, t.challenge_create_tables, "DBChallengeCreateTables");
  Bind(t, t.challenge_drop_tables, "DBChallengeDropTables");
  Bind(t, t.get_domain_count, "DBGetDomainCount");
  Bind(t, t.get_domains, "DBGetDomains");
  Bind(t, t.get_domain, "DBGetDomain");
  Bind(t, t.set_domain, "DBSetDomain");
  Bind(t, t.add_domain, "DBAddDomain");
  Bind(t, t.delete_domain, "DBDeleteDomain");
  Bind(t, t.rename_domain, "DBRenameDomain");
  Bind(t, t.set_domain_ip, "DBSetDomainIP");
  Bind(t, t.save_users, "DBSaveUsers");
  Bind(t, t.get_users, "DBGetUsers");
  Bind(t, t.get_users_real, "DBGetUsersReal");
  Bind(t, t.get_users_index, "DBGetUsersIndex");
  Bind(t, t.delete_users, "DBDeleteUsers");
  Bind(t, t.get_local_user, "DBGetLocalUser");
  Bind(t, t.get_mailbox_user, "DBGetMailBoxUser");
  Bind(t, t.find_user_string, "DBFindUserString");
  Bind(t, t.init_users, "DBInitUsers");
  Bind(t, t.next_user, "DBNextUser");
  Bind(t, t.done_users, "DBDoneUsers");
  Bind(t, t.check_new_alias, "DBCheckNewAlias");
  Bind(t, t.check_for_mailbox, "DBCheckForMailbox");
  Bind(t, t.do_log, "DBDoLog");
  Bind(t, t.email_file, "DBEmailFile");
  Bind(t, t.remove_email_list, "DBRemoveEmailList");
  Bind(t, t.sender_challenge, "DBSenderChallenge");
  Bind(t, t.set_sender_challenge, "DBSetSenderChallenge");
  Bind(t, t.add_sender_challenge, "DBAddSenderChallenge");
  Bind(t, t.challenge_get_list, "DBChallengeGetList");
  Bind(t, t.challenge_free_list, "DBChallengeFreeList");
  Bind(t, t.challenge_delete_email, "DBChallengeDeleteEmail");
  Bind(t, t.get_error_string, "DBGetErrorString");
  Bind(t, t.get_total_users, "DBGetTotalUsers");
  Bind(t, t.make_domain_primary, "DBMakeDomainPrimary");
  Bind(t, t.gl_delete_old, "DBGLDeleteOld");
  Bind(t, t.gl_get, "DBGLGet");
  Bind(t, t.gl_set, "DBGLSet");
  Bind(t, t.update_db, "DBUpdateDB");
  Bind(t, t.get_challenge_older_folders, "DBGetChallengeOlderFolders");
  Bind(t, t.delete_challenge_folder, "DBDeleteChallengeFolder");
  Bind(t, t.get_challenge_folder, "DBGetChallengeFolder");
  Bind(t, t.done_connection, "DBDoneConnection");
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
  table.get_user_serials = AsFunction<DBGetUserSerialsFn>(::dlsym(handle, "DBGetUserSerials"));
  table.get_user_by_serial = AsFunction<DBGetUserBySerialFn>(::dlsym(handle, "DBGetUserBySerial"));
  table.get_folder_clash = AsFunction<DBGetFolderClashFn>(::dlsym(handle, "DBGetFolderClash"));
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
  {
    // Cursors live inside the library: they end with it, and their walks
    // open again in the next library bound.
    std::lock_guard walks(b.walks_mu);
    for (DbUserEnum* w : b.walks) b.table.done_users(w);
  }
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

void RegisterDbWalk(DbUserEnum* walk) {
  Binding& b = TheBinding();
  std::lock_guard walks(b.walks_mu);
  b.walks.insert(walk);
}

void UnregisterDbWalk(DbUserEnum* walk) {
  Binding& b = TheBinding();
  std::lock_guard walks(b.walks_mu);
  b.walks.erase(walk);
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
