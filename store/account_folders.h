// account_folders.h - whether a mailbox folder is another account's.
//
// Two accounts never share one mailbox folder: the mail of one would be
// the other's. Every road that makes a user account or gives it another
// folder (AddUser, SaveUser when the folder changes, the migration's new
// accounts) asks MailboxFolderTaken for the folder it is about to store,
// the one the account's name gives once cleaned into a folder name (so
// "\"john\"" and "jo/hn" give example.com\john\ as john does) or the one
// the caller set, and refuses a folder in use.
//
//   const store::ConfigChange change;          // the hold the account writers take
//   base::Result<std::string> box = store::DefaultMailboxPath("example.com", "\"john\"");
//   if (!box || store::MailboxFolderTaken("example.com", *box)) return refused;
//   store::WriteUserRecord(d, rec, -1, true);  // under the same hold
//
// Policies:
// - Folders are compared as keys (MailboxFolderKey): ASCII case ignored,
//   "/" and "\" alike, trailing separators ignored. Only user accounts
//   have a mailbox folder; other kinds hold other data at its bytes.
// - File store: a probe of the account file's index (store/account_index.h,
//   folder keys), one record read per candidate; a file that cannot be
//   indexed is walked. Database: the library offers no look-up by folder,
//   so the domain's accounts are walked.
// - Looked in: the account's own domain, and the domain the folder's first
//   component names when that is another domain of the table (a folder
//   set by hand may lie in another domain's mail folder).
// - Call under the ConfigChangeHold (store/config_hold.h) under which the
//   account is written: the answer is for the account files as a stat
//   made under that hold shows them, so the check and the write are one
//   decision across threads and processes.
// - Thread-safe; nothing throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace store {

// The comparison key of a mailbox folder field: lower-cased (ASCII), "/"
// turned into "\", trailing "\" taken off. "" for a folder that names
// nothing.
std::string MailboxFolderKey(std::string_view folder);
// The same on a lower-cased text in place: turns "/" into "\" in
// text[0..length) and returns the length without trailing "\".
size_t FolderKeyInPlace(char* text, size_t length);

// True when a user account of `domain` (a name), or of the domain named by
// the folder's first component, has the mailbox folder `folder` (stored
// form, as a record holds it). False when none has, for an empty folder,
// and for a domain without accounts. An account file that exists but
// cannot be read counts as holding the folder (the account is refused
// rather than given a folder that may be taken).
bool MailboxFolderTaken(std::string_view domain, std::string_view folder);

}  // namespace store
