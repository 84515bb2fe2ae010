// db_library.h - the run-time binding of the account-database library db.so.
//
// The account database (accounts, domains, log lines, global lists and
// challenge-response states) lives behind our own library db.so, whose C
// entry points are declared in include/db_entry.h. The store binds it on
// first need and releases it when the management library is done.
//
//   if (store::LoadDBLibrary(install_folder)) {
//     store::WithDBLibrary([](const store::DbEntryPoints& db) {
//       DbShortString conn = store::MakeDbShortString("main");
//       if (db.check_connection(&conn)) db.set_connection(&conn);
//     });
//   }
//   store::UnloadDBLibrary();
//
// Policies:
// - db.so is loaded only by absolute path, first <install folder>/db.so,
//   then <install folder>/lib/db.so; never through the library search path
//   or the working directory. A relative or empty install folder loads
//   nothing.
// - All 51 entry points or none: a library lacking one of them is closed
//   again and nothing is bound. The serial answers (DBGetUserSerials,
//   DBGetUserBySerial) and the folder clash answer (DBGetFolderClash) are
//   bound when the library has them; callers do without them otherwise.
// - Thread safety: binding and unbinding are serialised by a reader-writer
//   lock; WithDBLibrary holds it shared for the whole call, so an unload
//   waits until running calls are done and no call ever runs through a
//   closed library. A shared lock rather than lkDatabase guards this,
//   because calls skip lkDatabase while the "no database lock" setting is
//   on. Lock order: lkDatabase (taken first, through AccountStoreGuard) then
//   the binding's lock.
// - Entry points never throw (C functions); the binding throws nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "include/db_entry.h"

namespace store {

static_assert(sizeof(DbShortString) == 256, "a short string is a length byte and 255 bytes");

inline constexpr size_t kDbEntryCount = 51;

// Every entry point db.so must export, in the order of DbEntryPoints::raw.
inline constexpr std::array<std::string_view, kDbEntryCount> kDbEntryNames = {
    "DBSetConnection",
    "DBGetConnection",
    "DBReloadConfig",
    "DBCheckConnection",
    "DBCreateTables",
    "DBDropTables",
    "DBCreateLogTables",
    "DBDropLogTables",
    "DBChallengeCreateTables",
    "DBChallengeDropTables",
    "DBGetDomainCount",
    "DBGetDomains",
    "DBGetDomain",
    "DBSetDomain",
    "DBAddDomain",
    "DBDeleteDomain",
    "DBRenameDomain",
    "DBSetDomainIP",
    "DBSaveUsers",
    "DBGetUsers",
    "DBGetUsersReal",
    "DBGetUsersIndex",
    "DBDeleteUsers",
    "DBGetLocalUser",
    "DBGetMailBoxUser",
    "DBFindUserString",
    "DBInitUsers",
    "DBNextUser",
    "DBDoneUsers",
    "DBCheckNewAlias",
    "DBCheckForMailbox",
    "DBDoLog",
    "DBEmailFile",
    "DBRemoveEmailList",
    "DBSenderChallenge",
    "DBSetSenderChallenge",
    "DBAddSenderChallenge",
    "DBChallengeGetList",
    "DBChallengeFreeList",
    "DBChallengeDeleteEmail",
    "DBGetErrorString",
    "DBGetTotalUsers",
    "DBMakeDomainPrimary",
    "DBGLDeleteOld",
    "DBGLGet",
    "DBGLSet",
    "DBUpdateDB",
    "DBGetChallengeOlderFolders",
    "DBDeleteChallengeFolder",
    "DBGetChallengeFolder",
    "DBDoneConnection",
};

// Index of entry point `name` in kDbEntryNames (exact case), or
// kDbEntryCount when there is none. Usable in constant expressions.
constexpr size_t DbEntryIndex(std::string_view name) {
  for (size_t i = 0; i < kDbEntryNames.size(); ++i) {
    if (kDbEntryNames[i] == name) return i;
  }
  return kDbEntryCount;
}

// The bound entry points, every one typed; `raw` holds the same addresses by
// index in kDbEntryNames. While the library is bound no member is null.
struct DbEntryPoints {
  DBSetConnectionFn set_connection = nullptr;
  DBGetConnectionFn get_connection = nullptr;
  DBReloadConfigFn reload_config = nullptr;
  DBCheckConnectionFn check_connection = nullptr;
  DBTablesFn create_tables = nullptr;
  DBTablesFn drop_tables = nullptr;
  DBTablesFn create_log_tables = nullptr;
  DBTablesFn drop_log_tables = nullptr;
  DBChallengeTablesFn challenge_create_tables = nullptr;
  DBChallengeTablesFn challenge_drop_tables = nullptr;
  DBGetDomainCountFn get_domain_count = nullptr;
  DBGetDomainsFn get_domains = nullptr;
  DBGetDomainFn get_domain = nullptr;
  DBSetDomainFn set_domain = nullptr;
  DBDomainNameFn add_domain = nullptr;
  DBDomainNameFn delete_domain = nullptr;
  DBRenameDomainFn rename_domain = nullptr;
  DBSetDomainIPFn set_domain_ip = nullptr;
  DBSaveUsersFn save_users = nullptr;
  DBGetUsersFn get_users = nullptr;
  DBGetUsersFn get_users_real = nullptr;
  DBGetUsersIndexFn get_users_index = nullptr;
  DBDeleteUsersFn delete_users = nullptr;
  DBGetLocalUserFn get_local_user = nullptr;
  DBGetMailBoxUserFn get_mailbox_user = nullptr;
  DBFindUserStringFn find_user_string = nullptr;
  DBInitUsersFn init_users = nullptr;
  DBNextUserFn next_user = nullptr;
  DBDoneUsersFn done_users = nullptr;
  DBCheckNewAliasFn check_new_alias = nullptr;
  DBCheckForMailboxFn check_for_mailbox = nullptr;
  DBDoLogFn do_log = nullptr;
  DBEmailFileFn email_file = nullptr;
  DBRemoveEmailListFn remove_email_list = nullptr;
  DBSenderChallengeFn sender_challenge = nullptr;
  DBSetSenderChallengeFn set_sender_challenge = nullptr;
  DBAddSenderChallengeFn add_sender_challenge = nullptr;
  DBChallengeGetListFn challenge_get_list = nullptr;
  DBChallengeFreeListFn challenge_free_list = nullptr;
  DBChallengeDeleteEmailFn challenge_delete_email = nullptr;
  DBGetErrorStringFn get_error_string = nullptr;
  DBGetTotalUsersFn get_total_users = nullptr;
  DBDomainNameFn make_domain_primary = nullptr;
  DBGLDeleteOldFn gl_delete_old = nullptr;
  DBGLGetFn gl_get = nullptr;
  DBGLSetFn gl_set = nullptr;
  DBUpdateDBFn update_db = nullptr;
  DBGetChallengeOlderFoldersFn get_challenge_older_folders = nullptr;
  DBDeleteChallengeFolderFn delete_challenge_folder = nullptr;
  DBGetChallengeFolderFn get_challenge_folder = nullptr;
  DBDoneConnectionFn done_connection = nullptr;
  std::array<void*, kDbEntryCount> raw{};
  // Optional (null when the library does not export them): the serial
  // answers (include/db_entry.h).
  DBGetUserSerialsFn get_user_serials = nullptr;
  DBGetUserBySerialFn get_user_by_serial = nullptr;
  // Optional: the folder clash answer.
  DBGetFolderClashFn get_folder_clash = nullptr;
};

// `text` as a short string: cut to 255 bytes without splitting a UTF-8
// sequence; the bytes after the text are zero.
DbShortString MakeDbShortString(std::string_view text);
// The text of `s` (its first `len` bytes).
std::string DbShortStringText(const DbShortString& s);

// Binds db.so from `install_folder` (stored or native form, absolute).
// Returns true at once when a library is bound already (whatever the
// folder). Otherwise tries <folder>/db.so, then <folder>/lib/db.so; when
// neither loads, logs LogWin32Error("LoadLibrary", <folder>/db.so) and
// returns false. When the loaded file lacks an entry point, logs
// LogWin32Error("GetProcAddress", <name>), closes it and returns false.
// Nothing is bound after a false return. Called from inside WithDBLibrary it
// returns true (the library is bound).
bool LoadDBLibrary(std::string_view install_folder);

// When bound: clears the bound state, ends the registered walks' cursors
// (RegisterDbWalk), calls DBDoneConnection (under
// lkDatabase unless the "no database lock" setting is on), and closes the
// library. Waits for running calls to end. Does nothing when nothing is
// bound, and nothing when called from inside WithDBLibrary (it would wait
// for itself).
void UnloadDBLibrary();

// True while a library is bound.
bool IsDBLibraryLoaded();

// The native path of the bound file; empty when nothing is bound.
std::string DBLibraryPath();

// Walks over a domain's accounts (DBInitUsers cursors) that outlive the
// library they were opened in. A registered walk is ended (DBDoneUsers,
// which leaves its cursor null) by UnloadDBLibrary before the library goes;
// its owner sees the null cursor and opens the walk again at its position
// once a library is bound. Call both inside WithDBLibrary (the binding's
// hold keeps an unload out meanwhile). The handle must stay valid until it
// is unregistered.
void RegisterDbWalk(DbUserEnum* walk);
void UnregisterDbWalk(DbUserEnum* walk);

// Runs `call` with the bound entry points, under AccountStoreGuard and with
// the binding held so that it cannot be unloaded meanwhile; returns true.
// Returns false without calling when nothing is bound. The reference passed
// to `call` is valid only during the call. `call` may call WithDBLibrary
// again but must not wait for another thread that loads or unloads.
bool WithDBLibrary(const std::function<void(const DbEntryPoints&)>& call);

// Typed calls for the store's own use; each runs through WithDBLibrary.
// DBSetConnectionText: makes `connection` (cut to 255 bytes, UTF-8 safe) the
// library's connection text; false when nothing is bound.
bool DBSetConnectionText(std::string_view connection);
// DBReloadConfigNow: lets the library re-read its configuration; false when
// nothing is bound.
bool DBReloadConfigNow();
// DBGetConnectionText: the library's current connection text; nullopt when
// nothing is bound.
std::optional<std::string> DBGetConnectionText();
// DBCheckConnectionText: true when the library is bound and reports the
// database named by `connection` reachable.
bool DBCheckConnectionText(std::string_view connection);

// One log line for DBDoLog. The views must stay valid during the call; each
// text crosses cut to 255 bytes (UTF-8 safe).
struct DbLogLine {
  std::string_view log_database;  // setting 107, the log database's name
  uint8_t kind = 0;               // log kind 0..13
  uint8_t message_class = 0;
  std::string_view node;       // the trimmed node text
  std::string_view source;     // peer address or "SYSTEM"
  std::string_view id_text;    // 8 upper-case hexadecimal digits
  std::string_view date_text;  // the RFC 822 date text
  std::string_view text;
};
// DBDoLogLine: hands `line` to the library's DBDoLog. True only when the
// library is bound and answered true (the line is logged there); false when
// nothing is bound or the library answered false.
bool DBDoLogLine(const DbLogLine& line);

}  // namespace store
