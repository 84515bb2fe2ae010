// account_folders.h - whether a mailbox folder is another account's, lies
// inside one or holds one.
//
// Two accounts never share mail: no account's mailbox folder is another's,
// nor lies inside another's (its mail would be in the other's mailbox,
// "example.com\john\inbox\" inside john's), nor holds another's. Every
// road that makes a user account or gives it another folder (AddUser,
// SaveUser when the folder changes, the migration's new accounts) asks
// MailboxFolderClash for the folder it is about to store, the one the
// account's name gives once cleaned into a folder name (so "\"john\"" and
// "jo/hn" give example.com\john\ as john does) or the one the caller set,
// and refuses a folder that clashes.
//
//   const store::ConfigChange change;          // the hold the account writers take
//   base::Result<std::string> box = store::DefaultMailboxPath("example.com", "\"john\"");
//   if (!box || store::MailboxFolderClash("example.com", *box) != store::FolderClash::kNone) return refused;
//   store::WriteUserRecord(d, rec, -1, true);  // under the same hold
//
// Policies:
// - Folders are compared as keys (MailboxFolderKey): ASCII case ignored,
//   "/" and "\" alike, trailing separators ignored; one lies inside another
//   when its key starts with the other's and "\". Only user accounts have
//   a mailbox folder; other kinds hold other data at its bytes.
// - File store: hash probes of the account file's index (store/
//   account_index.h): the folder's key, each folder above it, and the
//   folders below it; one record read per candidate; a file that cannot be
//   indexed is walked. Database: the library's DBGetFolderClash answers
//   from an index of the folder keys; a library without it (an earlier
//   db.so) has the domain's accounts walked. A database that cannot
//   answer counts as kSame, as an unreadable account file does.
// - Looked in: the account's own domain, and the domain the folder's first
//   component names when that is another domain of the table (a folder
//   set by hand may lie in another domain's mail folder).
// - Call under the ConfigChangeHold (store/config/config_hold.h) under which the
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

// How a folder meets the folder of another account. The numbers are the
// answers of db.so's DBGetFolderClash (include/db_entry.h).
enum class FolderClash {
  kNone = 0,    // apart from every other account's
  kSame = 1,    // it is another account's folder
  kInside = 2,  // it lies inside another account's folder
  kHolds = 3,   // another account's folder lies inside it
};

// How the folder of key `key` meets the folder of key `other` (both
// MailboxFolderKey); kNone when either is empty.
FolderClash FolderKeysMeet(std::string_view key, std::string_view other);

// How the mailbox folder `folder` (stored form, as a record holds it)
// meets the folders of the user accounts of `domain` (a name) and of the
// domain named by the folder's first component. `own_folder` is the folder
// the account being saved has now ("" for a new one): an account with that
// folder is the account itself and counts for nothing. kNone for an empty
// folder and for a domain without accounts. An account file that exists
// but cannot be read counts as kSame (the account is refused rather than
// given a folder that may be taken).
FolderClash MailboxFolderClash(std::string_view domain, std::string_view folder, std::string_view own_folder = {});

// The words that say how a clash meets the other folder, for messages: "is
// another account's", "lies inside another account's", "holds another
// account's"; "" for kNone.
std::string_view FolderClashText(FolderClash clash);

}  // namespace store
