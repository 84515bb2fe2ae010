// db_exports.cpp - the C entry points of db.so (include/db_entry.h).
//
// Each entry point is a thin shim: it takes the library's one lock for the
// whole call, resolves its connection, calls the AccountDb core and maps
// the answer to the entry point's result. A connection found lost is
// dropped and the call made once more on a new one (With). No exception leaves a shim; any
// failure gives the entry point's failure result and leaves its outputs
// untouched, with the reason in DBGetErrorString.
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/ascii.h"
#include "base/date_time.h"
#include "base/files/atomic_file.h"
#include "base/files/paths.h"
#include "base/fixed_text.h"
#include "dbstore/account_db.h"
#include "dbstore/sql_backend.h"
#include "include/db_entry.h"

namespace dbstore {
namespace {

struct Connection {
  std::unique_ptr<SqlBackend> backend;
  std::unique_ptr<AccountDb> db;
};

struct State {
  std::mutex mu;
  std::string current;                     // the text of DBSetConnection
  std::map<std::string, Connection> open;  // by connection text
};

// libpq stays loaded once this library has been (KeepPostgresLibraryLoaded):
// a host binding and releasing db.so over and over keeps its memory flat.
__attribute__((constructor)) void KeepDependenciesLoaded() { KeepPostgresLibraryLoaded(); }

// Destroyed when the library is unloaded: the management library calls
// DBDoneConnection and no entry point afterwards.
State& TheState() {
  static State state;
  return state;
}

// Per-thread texts of at most 255 bytes, held in place (trivially
// destructible) so that the library can be unloaded: a thread-local object
// with a destructor would pin it in the process.
using ThreadText = base::FixedText<255>;
thread_local ThreadText t_error;
thread_local ThreadText t_last_domain;  // of this thread's last DBGetUsers

// The folder a relative SQLite file name lies in: the installation folder,
// i.e. the folder of this library, or its parent when the library lies in
// the installation's "lib" folder.
std::string InstallFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&InstallFolder), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string path = info.dli_fname;
  path = path.substr(0, path.rfind('/') + 1);
  if (path.size() >= 5 && path.compare(path.size() - 5, 5, "/lib/") == 0) path.resize(path.size() - 4);
  return path;
}

std::string Text(const DbShortString* s) { return s == nullptr ? std::string() : std::string(s->text, s->len); }

void Put(DbShortString* out, std::string_view text) {
  std::string_view cut = base::Utf8Cut(text, sizeof out->text);
  std::memset(out, 0, sizeof *out);
  out->len = static_cast<uint8_t>(cut.size());
  std::memcpy(out->text, cut.data(), cut.size());
}

// The key of the connection named by `text` (empty: the current one).
std::string KeyOf(const State& s, std::string_view text) {
  return std::string(text.empty() ? std::string_view(s.current) : text);
}

// The open connection named by `key`, opened on first use with its tables
// made when missing. Null on a failure (reason in t_error, never with the
// connection's password). The caller holds the state's lock.
Connection* Use(State& s, const std::string& key) {
  auto it = s.open.find(key);
  if (it != s.open.end()) return &it->second;
  base::Result<std::unique_ptr<SqlBackend>> backend = OpenBackend(key, InstallFolder());
  if (!backend) {
    t_error.Assign(WithoutPassword(backend.error().message, key));
    return nullptr;
  }
  Connection c;
  c.backend = std::move(*backend);
  c.db = std::make_unique<AccountDb>(*c.backend);
  // A database without our tables gets them; a role that may not create
  // tables still works on tables made by another.
  (void)c.db->CreateTables();
  (void)c.db->CreateLogTables();
  (void)c.db->CreateChallengeTables();
  return &s.open.emplace(key, std::move(c)).first->second;
}

// Whether a call may run a second time after its connection was lost.
enum class Repeat {
  kAlways,        // reads, and changes that give the same result when made twice
  kIfNotApplied,  // changes that must not be made twice: only when nothing was committed
};

// Runs `body(db)` under the lock on the connection named by `text`;
// `failed` when the connection cannot be had or anything throws. When the
// call finds its connection lost (the server restarted or went away), the
// connection is dropped and the call runs once more on a new one, unless
// `repeat` forbids it because the change may already have been made.
template <typename R, typename F>
R With(std::string_view text, R failed, F&& body, Repeat repeat = Repeat::kAlways) {
  try {
    State& s = TheState();
    std::lock_guard lock(s.mu);
    const std::string key = KeyOf(s, text);
    for (int attempt = 0;; ++attempt) {
      Connection* c = Use(s, key);
      if (c == nullptr) return failed;
      AccountDb& db = *c->db;
      db.ClearError();
      R r = body(db);
      t_error.Assign(WithoutPassword(db.last_error(), key));
      if (!c->backend->Lost()) return r;
      const bool applied = db.Committed() || db.CommitUnknown();
      s.open.erase(key);
      if (attempt > 0 || (repeat == Repeat::kIfNotApplied && applied)) return r;
    }
  } catch (...) {
    t_error.Assign("internal error");
    return failed;
  }
}

uint8_t B(bool v) { return v ? 1 : 0; }

void CloseAll() {
  try {
    State& s = TheState();
    std::lock_guard lock(s.mu);
    s.open.clear();
  } catch (...) {
  }
}

// A challenge or member list handed to the caller in a block it gives back
// through DBChallengeFreeList.
uint8_t HandOut(const std::optional<std::string>& text, uint8_t** block, int32_t* length) {
  if (block == nullptr || length == nullptr || !text || text->size() > INT32_MAX) return 0;
  *block = nullptr;
  *length = static_cast<int32_t>(text->size());
  if (text->empty()) return 1;
  auto* p = static_cast<uint8_t*>(std::malloc(text->size()));
  if (p == nullptr) return 0;
  std::memcpy(p, text->data(), text->size());
  *block = p;
  return 1;
}

// The connection text and list name of a member source "connection;list;".
std::pair<std::string, std::string> MemberSource(const DbShortString* a) {
  const std::string text = Text(a);
  const size_t first = text.find(';');
  if (first == std::string::npos) return {text, ""};
  const size_t second = text.find(';', first + 1);
  return {text.substr(0, first), text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1)};
}

struct Cursor {
  std::string domain;
  int32_t next = 0;
  std::vector<WalkedAccount> batch;
  size_t at = 0;
  bool whole = false;         // a candidate walk: `batch` is all of it
  bool names_domain = false;  // each step names its account's domain
};

constexpr int32_t kWalkBatch = 64;

}  // namespace
}  // namespace dbstore

using dbstore::AccountDb;
using dbstore::B;
using dbstore::Text;
using dbstore::With;

extern "C" {

DB_ENTRY_API void DBSetConnection(const DbShortString* connection) {
  try {
    dbstore::State& s = dbstore::TheState();
    std::lock_guard lock(s.mu);
    s.current = Text(connection);
  } catch (...) {
  }
}

DB_ENTRY_API void DBGetConnection(DbShortString* connection) {
  if (connection == nullptr) return;
  try {
    dbstore::State& s = dbstore::TheState();
    std::lock_guard lock(s.mu);
    dbstore::Put(connection, s.current);
  } catch (...) {
  }
}

DB_ENTRY_API void DBReloadConfig(void) { dbstore::CloseAll(); }
DB_ENTRY_API void DBDoneConnection(void) { dbstore::CloseAll(); }

DB_ENTRY_API uint8_t DBCheckConnection(const DbShortString* connection) {
  try {
    // A connection of its own, closed again: the current ones are not touched.
    base::Result<std::unique_ptr<dbstore::SqlBackend>> b =
        dbstore::OpenBackend(Text(connection), dbstore::InstallFolder());
    if (!b) {
      dbstore::t_error.Assign(dbstore::WithoutPassword(b.error().message, Text(connection)));
      return 0;
    }
    return B((*b)->Alive());
  } catch (...) {
    return 0;
  }
}

DB_ENTRY_API uint8_t DBCreateTables(void) { return With("", uint8_t{0}, [](AccountDb& db) { return B(db.CreateTables()); }); }
DB_ENTRY_API uint8_t DBDropTables(void) { return With("", uint8_t{0}, [](AccountDb& db) { return B(db.DropTables()); }); }
DB_ENTRY_API uint8_t DBCreateLogTables(void) {
  return With("", uint8_t{0}, [](AccountDb& db) { return B(db.CreateLogTables()); });
}
DB_ENTRY_API uint8_t DBDropLogTables(void) {
  return With("", uint8_t{0}, [](AccountDb& db) { return B(db.DropLogTables()); });
}
DB_ENTRY_API uint8_t DBChallengeCreateTables(const DbShortString* connection) {
  return With(Text(connection), uint8_t{0}, [](AccountDb& db) { return B(db.CreateChallengeTables()); });
}
DB_ENTRY_API uint8_t DBChallengeDropTables(const DbShortString* connection) {
  return With(Text(connection), uint8_t{0}, [](AccountDb& db) { return B(db.DropChallengeTables()); });
}
DB_ENTRY_API uint8_t DBUpdateDB(void) {
  return With("", uint8_t{0}, [](AccountDb& db) {
    return B(db.CreateTables() && db.CreateLogTables() && db.CreateChallengeTables());
  });
}

DB_ENTRY_API void DBGetErrorString(DbShortString* text) {
  if (text != nullptr) dbstore::Put(text, std::string(dbstore::t_error.view()));
}

// --- domains ---

DB_ENTRY_API int32_t DBGetDomainCount(void) { return With("", int32_t{0}, [](AccountDb& db) { return std::max(db.DomainCount(), 0); }); }

DB_ENTRY_API void DBGetDomains(uint8_t* entries, int32_t count) {
  if (entries == nullptr || count <= 0) return;
  std::memset(entries, 0, static_cast<size_t>(count) * dbstore::kDomainEntrySize);
  const std::string got = With("", std::string(), [count](AccountDb& db) { return db.DomainEntries(count); });
  std::memcpy(entries, got.data(), std::min(got.size(), static_cast<size_t>(count) * dbstore::kDomainEntrySize));
}

DB_ENTRY_API uint8_t DBGetDomain(const DbShortString* name, uint8_t* record) {
  if (record == nullptr) return 0;
  return With("", uint8_t{0}, [&](AccountDb& db) {
    std::optional<std::string> r = db.GetDomain(Text(name));
    if (!r) return uint8_t{0};
    std::memcpy(record, r->data(), dbstore::kDomainSize);
    return uint8_t{1};
  });
}

DB_ENTRY_API uint8_t DBSetDomain(const DbShortString* name, const uint8_t* record) {
  if (record == nullptr) return 0;
  const std::string r(reinterpret_cast<const char*>(record), dbstore::kDomainSize);
  return With("", uint8_t{0}, [&](AccountDb& db) { return B(db.SetDomain(Text(name), r)); });
}

DB_ENTRY_API uint8_t DBAddDomain(const DbShortString* name) {
  return With("", uint8_t{0}, [&](AccountDb& db) { return B(db.AddDomain(Text(name))); });
}
DB_ENTRY_API uint8_t DBDeleteDomain(const DbShortString* name) {
  return With("", uint8_t{0}, [&](AccountDb& db) { return B(db.DeleteDomain(Text(name))); });
}
DB_ENTRY_API uint8_t DBRenameDomain(const DbShortString* old_name, const DbShortString* new_name) {
  return With("", uint8_t{0}, [&](AccountDb& db) { return B(db.RenameDomain(Text(old_name), Text(new_name))); },
              dbstore::Repeat::kIfNotApplied);
}
DB_ENTRY_API uint8_t DBSetDomainIP(const DbShortString* name, const DbShortString* addresses) {
  return With("", uint8_t{0}, [&](AccountDb& db) { return B(db.SetDomainIP(Text(name), Text(addresses))); });
}
DB_ENTRY_API uint8_t DBMakeDomainPrimary(const DbShortString* name) {
  return With("", uint8_t{0}, [&](AccountDb& db) { return B(db.MakeDomainPrimary(Text(name))); });
}

// --- accounts ---

static int32_t GetUsers(const DbShortString* domain, uint8_t* record, int32_t index, int32_t failed) {
  const std::string d = Text(domain);
  dbstore::t_last_domain.Assign(d);
  return With("", failed, [&](AccountDb& db) {
    const int32_t count = db.UserCount(d);
    if (count < 0) return failed;
    if (record != nullptr && index >= 0 && index < count) {
      std::optional<std::string> r = db.GetUser(d, index);
      if (r) std::memcpy(record, r->data(), dbstore::kAccountSize);
    }
    return count;
  });
}

DB_ENTRY_API int32_t DBGetUsers(const DbShortString* domain, uint8_t* record, int32_t index) {
  return GetUsers(domain, record, index, 0);
}
DB_ENTRY_API int32_t DBGetUsersReal(const DbShortString* domain, uint8_t* record, int32_t index) {
  return GetUsers(domain, record, index, -1);
}

DB_ENTRY_API int32_t DBGetUsersIndex(const DbShortString* domain, const DbShortString* aliases) {
  return With("", int32_t{-1}, [&](AccountDb& db) { return db.FindAliases(Text(domain), Text(aliases)); });
}

DB_ENTRY_API uint8_t DBSaveUsers(const DbShortString* domain, const uint8_t* record, int32_t index) {
  if (record == nullptr) return 0;
  const std::string r(reinterpret_cast<const char*>(record), dbstore::kAccountSize);
  return With("", uint8_t{0}, [&](AccountDb& db) { return B(db.SaveUser(Text(domain), r, index)); },
              dbstore::Repeat::kIfNotApplied);
}

DB_ENTRY_API uint8_t DBDeleteUsers(int32_t index) {
  const std::string d(dbstore::t_last_domain.view());
  if (d.empty()) return 0;
  return With("", uint8_t{0}, [&](AccountDb& db) { return B(db.DeleteUser(d, index)); },
              dbstore::Repeat::kIfNotApplied);
}

DB_ENTRY_API uint8_t DBGetLocalUser(const DbShortString* address, uint8_t* record) {
  if (record == nullptr) return 0;
  return With("", uint8_t{0}, [&](AccountDb& db) {
    std::optional<dbstore::FoundAccount> f = db.LocalUser(Text(address));
    if (!f) return uint8_t{0};
    std::memcpy(record, f->record.data(), dbstore::kAccountSize);
    return uint8_t{1};
  });
}

DB_ENTRY_API uint8_t DBGetMailBoxUser(int32_t method, const DbShortString* login, const DbShortString* password,
                                      uint8_t* record, DbShortString* domain, const DbShortString* ip,
                                      uint8_t require_domain) {
  if (record == nullptr || domain == nullptr) return 0;
  return With("", uint8_t{0}, [&](AccountDb& db) {
    std::optional<dbstore::FoundAccount> f =
        db.Login(method, Text(login), Text(password), Text(domain), Text(ip), require_domain != 0);
    if (!f) return uint8_t{0};
    std::memcpy(record, f->record.data(), dbstore::kAccountSize);
    dbstore::Put(domain, f->domain);
    return uint8_t{1};
  });
}

DB_ENTRY_API uint8_t DBFindUserString(const DbShortString* text, uint8_t* record, DbShortString* domain) {
  if (record == nullptr || domain == nullptr) return 0;
  return With("", uint8_t{0}, [&](AccountDb& db) {
    std::optional<dbstore::FoundAccount> f = db.FindByName(Text(text));
    if (!f) return uint8_t{0};
    std::memcpy(record, f->record.data(), dbstore::kAccountSize);
    dbstore::Put(domain, f->domain);
    return uint8_t{1};
  });
}

DB_ENTRY_API uint8_t DBInitUsers(const DbShortString* domain, DbUserEnum* handle, int32_t index, int32_t start_count) {
  if (handle == nullptr) return 0;
  const std::string d = Text(domain);
  const uint8_t walk = handle->flags & (DB_WALK_MAILBOX | DB_WALK_ALIASES);
  return With("", uint8_t{0}, [&](AccountDb& db) {
    auto cursor = std::make_unique<dbstore::Cursor>();
    cursor->domain = d;
    if (walk != 0) {
      const bool by_aliases = (walk & DB_WALK_ALIASES) != 0;
      if (!d.empty() && !db.DomainExists(d)) return uint8_t{0};
      std::optional<std::vector<dbstore::WalkedAccount>> found =
          db.Candidates(d, by_aliases, Text(&handle->query));
      if (!found) return uint8_t{0};
      cursor->batch = std::move(*found);
      cursor->whole = true;
      cursor->names_domain = d.empty();
      handle->cursor = cursor.release();
      handle->index = -1;
      return uint8_t{1};
    }
    if (!db.DomainExists(d)) return uint8_t{0};
    const int64_t first = static_cast<int64_t>(index < -1 ? -1 : index) + 1 + (start_count > 0 ? start_count : 0);
    cursor->next = static_cast<int32_t>(std::min<int64_t>(first, INT32_MAX));
    handle->cursor = cursor.release();
    handle->index = -1;
    return uint8_t{1};
  });
}

DB_ENTRY_API uint8_t DBNextUser(DbUserEnum* handle) {
  if (handle == nullptr || handle->cursor == nullptr) return 1;
  auto* c = static_cast<dbstore::Cursor*>(handle->cursor);
  if (c->at >= c->batch.size()) {
    if (c->whole) return 1;
    std::optional<std::vector<dbstore::WalkedAccount>> got =
        With("", std::optional<std::vector<dbstore::WalkedAccount>>(),
             [&](AccountDb& db) { return db.Walk(c->domain, c->next, dbstore::kWalkBatch); });
    if (!got || got->empty()) return 1;
    c->batch = std::move(*got);
    c->at = 0;
  }
  const dbstore::WalkedAccount& a = c->batch[c->at++];
  std::memcpy(handle->record, a.record.data(), dbstore::kAccountSize);
  handle->index = a.position;
  if (c->names_domain) dbstore::Put(&handle->domain, a.domain);
  c->next = a.position + 1;
  return 0;
}

DB_ENTRY_API void DBDoneUsers(DbUserEnum* handle) {
  if (handle == nullptr || handle->cursor == nullptr) return;
  delete static_cast<dbstore::Cursor*>(handle->cursor);
  handle->cursor = nullptr;
}

DB_ENTRY_API uint8_t DBCheckNewAlias(const DbShortString* domain, const DbShortString* aliases) {
  return With("", uint8_t{0}, [&](AccountDb& db) {
    const int32_t at = db.FindAliases(Text(domain), Text(aliases));
    return B(at < 0 && db.last_error().empty());
  });
}

DB_ENTRY_API uint8_t DBCheckForMailbox(const DbShortString* mailbox, const DbShortString* password,
                                       const DbShortString* aliases, uint8_t primary_has_binding,
                                       const DbShortString* domain) {
  return With("", uint8_t{0}, [&](AccountDb& db) {
    return B(db.MailboxClash(Text(mailbox), Text(password), Text(aliases), primary_has_binding != 0, Text(domain)));
  });
}

DB_ENTRY_API int32_t DBGetUserSerials(const DbShortString* domain, int32_t from, uint64_t* serials, int32_t room,
                                      int64_t* state) {
  return With("", int32_t{-1}, [&](AccountDb& db) {
    const std::optional<dbstore::UserSerials> got = db.Serials(Text(domain), from);
    if (!got) return int32_t{-1};
    if (state != nullptr) *state = got->state;
    const size_t n = serials == nullptr ? 0 : std::min<size_t>(got->serials.size(), static_cast<size_t>(std::max(room, 0)));
    std::copy_n(got->serials.begin(), n, serials);
    return got->count;
  });
}

DB_ENTRY_API int32_t DBGetUserBySerial(const DbShortString* domain, uint64_t serial, uint8_t* record) {
  return With("", int32_t{-1}, [&](AccountDb& db) {
    const std::optional<dbstore::WalkedAccount> got = db.UserBySerial(Text(domain), serial);
    if (!got) return int32_t{-1};
    if (record != nullptr) std::memcpy(record, got->record.data(), dbstore::kAccountSize);
    return got->position;
  });
}

#ifndef MAILSUITE_DB_WITHOUT_FOLDER_CLASH
DB_ENTRY_API int32_t DBGetFolderClash(const DbShortString* domain, const DbShortString* folder,
                                      const DbShortString* own) {
  return With("", int32_t{-1}, [&](AccountDb& db) {
    const std::optional<store::FolderClash> got = db.FolderClash(Text(domain), Text(folder), Text(own));
    return got ? static_cast<int32_t>(*got) : int32_t{-1};
  });
}
#endif

DB_ENTRY_API int32_t DBGetTotalUsers(void) { return With("", int32_t{-1}, [](AccountDb& db) { return db.TotalUsers(); }); }

// --- log lines ---

DB_ENTRY_API uint8_t DBDoLog(const DbShortString* log_database, uint8_t kind, uint8_t message_class,
                             const DbShortString* node, const DbShortString* source, const DbShortString* id_text,
                             const DbShortString* date_text, const DbShortString* text) {
  return With(
      Text(log_database), uint8_t{0},
      [&](AccountDb& db) {
        return B(db.Log(kind, message_class, Text(node), Text(source), Text(id_text), Text(date_text), Text(text)));
      },
      dbstore::Repeat::kIfNotApplied);
}

// --- list members ---

DB_ENTRY_API uint8_t DBEmailFile(const DbShortString* a, const DbShortString* b, const DbShortString* file_name,
                                 const DbShortString* fields) {
  (void)b;
  const auto [connection, list] = dbstore::MemberSource(a);
  const std::string path = base::NativePath(Text(file_name));
  if (list.empty() || path.empty() || path[0] != '/') return 0;
  const std::optional<std::string> lines =
      With(connection, std::optional<std::string>(), [&](AccountDb& db) { return db.MemberLines(list, Text(fields)); });
  if (!lines) return 0;
  return B(base::ReplaceFile(path, *lines).ok());
}

DB_ENTRY_API uint8_t DBRemoveEmailList(const DbShortString* a, const DbShortString* b, const DbShortString* address) {
  (void)b;
  const auto [connection, list] = dbstore::MemberSource(a);
  if (list.empty()) return 0;
  return With(connection, uint8_t{0}, [&](AccountDb& db) { return B(db.RemoveMember(list, Text(address))); });
}

// --- challenge-response ---

DB_ENTRY_API uint8_t DBSenderChallenge(const DbShortString* connection, const DbShortString* sender,
                                       const DbShortString* owner, DbShortString* folder, DbShortString* state) {
  if (folder == nullptr || state == nullptr) return 0;
  return With(Text(connection), uint8_t{0}, [&](AccountDb& db) {
    std::optional<dbstore::ChallengeState> c = db.GetChallenge(Text(sender), Text(owner));
    if (!c) return uint8_t{0};
    dbstore::Put(folder, c->folder);
    dbstore::Put(state, c->state);
    return uint8_t{1};
  });
}

DB_ENTRY_API uint8_t DBAddSenderChallenge(const DbShortString* connection, const DbShortString* sender,
                                          const DbShortString* owner, const DbShortString* state,
                                          const DbShortString* folder) {
  const double now = base::LocalNow();
  return With(Text(connection), uint8_t{0}, [&](AccountDb& db) {
    return B(db.AddChallenge(Text(sender), Text(owner), Text(state), Text(folder), now));
  });
}

DB_ENTRY_API uint8_t DBSetSenderChallenge(const DbShortString* connection, const DbShortString* sender,
                                          const DbShortString* owner, const DbShortString* state) {
  const double now = base::LocalNow();
  return With(Text(connection), uint8_t{0},
              [&](AccountDb& db) { return B(db.SetChallenge(Text(sender), Text(owner), Text(state), now)); });
}

DB_ENTRY_API uint8_t DBChallengeGetList(const DbShortString* connection, const DbShortString* recipient,
                                        const DbShortString* flags, uint8_t** block, int32_t* length, int32_t mode) {
  if (mode != 0) return 0;
  const std::optional<std::string> list = With(Text(connection), std::optional<std::string>(),
                                               [&](AccountDb& db) { return db.ChallengeList(Text(recipient), Text(flags)); });
  return dbstore::HandOut(list, block, length);
}

DB_ENTRY_API void DBChallengeFreeList(uint8_t* block) { std::free(block); }

DB_ENTRY_API uint8_t DBChallengeDeleteEmail(const DbShortString* connection, const DbShortString* recipient,
                                            const DbShortString* email) {
  return With(Text(connection), uint8_t{0},
              [&](AccountDb& db) { return B(db.DeleteChallenge(Text(recipient), Text(email))); });
}

DB_ENTRY_API uint8_t DBGetChallengeFolder(const DbShortString* connection, const DbShortString* sender,
                                          const DbShortString* owner, DbShortString* folder) {
  if (folder == nullptr) return 0;
  return With(Text(connection), uint8_t{0}, [&](AccountDb& db) {
    std::optional<dbstore::ChallengeState> c = db.GetChallenge(Text(sender), Text(owner));
    if (!c) return uint8_t{0};
    dbstore::Put(folder, c->folder);
    return uint8_t{1};
  });
}

DB_ENTRY_API uint8_t DBGetChallengeOlderFolders(const DbShortString* connection, double before, uint8_t** block,
                                                int32_t* length) {
  const std::optional<std::string> list = With(Text(connection), std::optional<std::string>(),
                                               [&](AccountDb& db) { return db.ChallengeFoldersBefore(before); });
  return dbstore::HandOut(list, block, length);
}

DB_ENTRY_API uint8_t DBDeleteChallengeFolder(const DbShortString* connection, const DbShortString* folder) {
  return With(Text(connection), uint8_t{0}, [&](AccountDb& db) { return B(db.DeleteChallengeFolder(Text(folder))); });
}

// --- global lists ---

DB_ENTRY_API uint8_t DBGLGet(const DbShortString* connection, const DbShortString* list, const DbShortString* item,
                             double* when) {
  if (when == nullptr) return 0;
  return With(Text(connection), uint8_t{0}, [&](AccountDb& db) {
    std::optional<double> w = db.GlGet(Text(list), Text(item));
    if (!w) return uint8_t{0};
    *when = *w;
    return uint8_t{1};
  });
}

DB_ENTRY_API uint8_t DBGLSet(const DbShortString* connection, const DbShortString* list, const DbShortString* item,
                             double when) {
  return With(Text(connection), uint8_t{0}, [&](AccountDb& db) { return B(db.GlSet(Text(list), Text(item), when)); });
}

DB_ENTRY_API int32_t DBGLDeleteOld(const DbShortString* connection, const DbShortString* list, double before) {
  return With(Text(connection), int32_t{-1}, [&](AccountDb& db) { return db.GlDeleteOld(Text(list), before); });
}

}  // extern "C"
