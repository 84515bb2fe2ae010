// account_file.h - the accounts of a domain: "users.cfg" or the
// account-database library.
//
// In the file store (account storage mode 0 or 1) a domain's accounts are
// the configuration folder + domain + "\users.cfg": 2848-byte records with
// no header, each scrambled on its own (table position 0) with its password
// field in the stored form. In database mode (2, with the library bound)
// the same operations go to the library under the account-store lock; mode
// 2 without the library answers every operation with its failure result.
//
//   store::UserRecord rec;
//   rec.SetText(store::user_offset::kAliases, 255, "john");
//   if (!store::IsAliasFree("example.com", rec.Aliases())) return;
//   store::WriteUserRecord(d, rec, -1, true);            // append
//   int32_t n = store::ReadUserRecord(d, rec, 0);         // record count
//   store::UserEnumHandle h;
//   if (store::EnumUsersBegin("example.com", h, "", 0, 0)) {
//     while (!store::EnumUsersNext(h)) use(h.record, h.index);
//     store::EnumUsersEnd(h);
//   }
//
// Policies:
// - Domains are given by their index in the domain table unless a name is
//   asked for. Records in and out are always plain.
// - Writes and deletes hold lkGeneral (re-entrant); reads and enumerations
//   take no lock. A write stores the whole 2848 bytes at the record's place
//   or reports false; an index past the end stores nothing. A delete writes
//   the remaining records to "users.cfg.tmp", flushes it and renames it over
//   "users.cfg"; the record's side file goes only after that succeeded.
// - Every path built from a record field (mailbox folder, side files) is
//   confined below its root (the mail or the configuration folder); a field
//   that would leave it gives kUnsafePath and no file is touched.
// - Nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/fd_io.h"
#include "base/result.h"
#include "store/account_record.h"

namespace store {

inline constexpr std::string_view kUsersFileName = "users.cfg";

// The domain's account file, native: configuration folder + domain +
// "/users.cfg". kUnsafePath for a name that is not a plain folder name.
base::Result<std::string> UsersFilePath(std::string_view domain);

// File store: the number of records of the domain's file (0 when missing or
// empty); `record` is filled only when `index` names a record.
// Database: DBGetUsers(domain, record, index) and its result.
int32_t ReadUserRecord(int32_t domain_index, UserRecord& record, int32_t index);
// As ReadUserRecord; database: DBGetUsersReal, -1 without the library.
int32_t ReadUserRecordDirect(int32_t domain_index, UserRecord& record, int32_t index);

// Index of the first record whose aliases share an item with `aliases`
// (IsMemberOf, groups resolved); -1 when none or the file cannot be read.
int32_t FindUserIndex(int32_t domain_index, std::string_view aliases);

// One open enumeration. `index` is the position in the file of the record
// in `record` (every record read counts, also those the query passes over).
struct UserEnumHandle {
  UserRecord record;
  bool open = false;
  base::UniqueFd fd;
  int32_t index = -1;
  int32_t count = 0;
  std::string domain;  // at most 95 bytes
  uint8_t flags = 0;   // passed through to the database library
  std::string query;   // at most 255 bytes; "" = every record
};

// The process-wide query filter of enumerations with a query text: answers
// whether the candidate record in the handle is wanted. nullptr = every
// record. Returns the previous hook.
using UserQueryHook = bool (*)(UserEnumHandle& handle);
UserQueryHook SetUserQueryHook(UserQueryHook hook);

// True when the enumeration is open (file store: the domain has a file).
// With `start_count` > 0 that many records are skipped first.
bool EnumUsersBegin(std::string_view domain, UserEnumHandle& handle, std::string_view query, uint8_t flags,
                    int32_t start_count);
// False while a record was delivered into the handle; true at the end, on a
// read error, or when the handle is not open.
bool EnumUsersNext(UserEnumHandle& handle);
// Closes the enumeration; a handle that is not open is left alone.
void EnumUsersEnd(UserEnumHandle& handle);

// Stores `record` at `index` (-1 or the record count append). False for an
// empty alias list, an index outside -1..count, a write error, or mode 2
// without the library. A stored user account then gets the follow-up work
// (welcome message for a new account, "respond.dat" removal, "active.dat").
// `record` is plain again when the call returns.
bool WriteUserRecord(int32_t domain_index, UserRecord& record, int32_t index, bool refresh_cache);

// Removes the record at `index` (and its side file: a notification's or
// route's filter file, a catalog's catalog file). False for -1, for an index
// past the end, and when "users.cfg" could not be replaced (then it is as
// it was). The last delete leaves an empty file.
bool DeleteUserRecord(int32_t domain_index, int32_t index);

// The first record of any domain (table order) whose Name field holds
// `text` (case ignored); `domain` gets its domain name.
bool FindUserByText(std::string_view text, UserRecord& record, std::string& domain);

// False when a record of `domain` has an alias that is also in `aliases`
// (groups resolved); true otherwise, also when the domain has no file.
bool IsAliasFree(std::string_view domain, std::string_view aliases);

// True when another account could be logged into with the same mailbox
// name and password (logins without the domain, domains sharing a binding).
bool MailboxLoginConflict(std::string_view mailbox, std::string_view password, std::string_view aliases,
                          int32_t domain_index);

// Turns "/" into "\" (stored configurations of platform code 0; others are
// left as they are).
void NormalizeSeparators(std::string& path);

// The mailbox folder of a record's MailboxFolder field, stored form with a
// trailing "\": the field (cut to 63 bytes, separators normalised) below the
// mail folder (setting 23); with `folder_tree`, item 0 of `folder_text` (or
// "inbox") and "\" appended. kUnsafePath when the field or the folder item
// is empty, absolute or has a component that is not a plain name.
base::Result<std::string> MailboxPath(std::string_view mailbox_folder, bool folder_tree,
                                      std::string_view folder_text);

// A file named by a record or setting, stored form: "" for ""; else the text
// with separators normalised below the configuration folder. An absolute
// text is kept only when it lies inside the configuration folder;
// otherwise, and for ".." components, kUnsafePath.
base::Result<std::string> ConfigFilePath(std::string_view path);
// `path` when it is absolute, else ConfigFilePath(base + path).
base::Result<std::string> ResolveRelativePath(std::string_view base, std::string_view path);

}  // namespace store
