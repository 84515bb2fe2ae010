// shared_folders.h - shared IMAP folders, folder rights and folder rules.
//
// Accounts with a folder-tree mailbox receive mail into IMAP folders. Three
// small text files steer where a message goes:
// - "sharedimap.dat" (configuration folder) publishes a folder of one
//   account to others under a shared name: lines of
//   "owner@domain[\folder];shared name;further data";
// - "acl.dat" (mailbox folder of the account that owns a shared folder)
//   grants rights on its folders: lines of "user;folder=rights;*=rights"
//   ("," counts as ";"), the user an address or "anyone", rights letters of
//   "lrswipcda" ("p" allows delivering into the folder);
// - "rules.dat" (mailbox folder of a recipient) sends messages that meet a
//   condition into a folder: lines of "folder;condition", the condition in
//   the rules engine's syntax.
// Message delivery (storing into folders), the IMAP client thread and the
// mailbox store call the operations below.
//
//   std::string path = store::SharedFolderMailboxPath("Team\\2026");   // "" when not shared
//   std::string rights;
//   if (store::CheckSharedFolderRights("Team", "joe@example.com", rights) && rights.find('p') == npos) ...
//   std::string folder;
//   if (store::SelectRuleFolder(recipient, message, "boss@example.com", folder) && !folder.empty()) ...
//   std::string name = "INBOX\\Sub";
//   store::NormalizeFolderName(name, true);                          // "inbox\Sub"
//
// Policies for the whole file:
// - Folder names use "\" between levels; every "/" of a name or a line is
//   turned into "\" first. Names compare without ASCII letter case.
// - Paths are in the stored form ("\" separators, with a trailing "\"),
//   below the mail folder (setting 23). Every path composed from a folder
//   name, a shared-folder name or a "rules.dat" entry stays below its
//   mailbox root: empty, "." and ".." components, absolute and drive forms
//   and control bytes are refused, and the operation answers as for a
//   folder that does not exist.
// - "sharedimap.dat" is held in memory while its stamp (time, size, inode)
//   is unchanged; a shared name given on its line is found by a hash probe.
//   Lines without a shared name take the name of their account, which is
//   looked up (through the account cache) for each such line before the
//   first line naming the folder.
// - "acl.dat" is read under lkGeneral; the other files without a lock.
// - A mailbox without "rules.dat" is remembered as such (in this process,
//   by the mailbox folder's device and inode) against the folder's status
//   change time, read with nanoseconds: making, renaming or removing a file
//   in the folder moves that time, so a "rules.dat" made later by anyone is
//   read by the next delivery. Only a settled time is remembered: one
//   before the kernel's current clock tick by at least the file system's
//   granularity (a whole second where times are whole seconds), as a
//   change later in the same tick or second could give the folder that
//   very time again. At most kMaxRulesAbsences folders are
//   remembered; a table that fills up is emptied (a mailbox not remembered
//   is looked at again).
//   Missing or unreadable files answer as the functions say; nothing here
//   throws or writes a file (SharedFolderPath may create a folder).
// - Thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "store/accounts/account_record.h"
#include "store/neighbours.h"

namespace store {

// `text` with every "/" replaced by "\".
std::string ToBackslashes(std::string_view text);

// One line of "sharedimap.dat", split.
struct SharedFolderLine {
  std::string address;         // the owning account's address
  std::string account_folder;  // the folder of its mailbox after the address's "\", "" for none
  std::string shared_name;     // as given on the line, trimmed; "" when the line names none
  std::string rest;            // items 2 and after, as they stand
};

// Splits `line` (after ToBackslashes): item 0 of the ";" list is the
// address, up to its first "\", and the account folder after it (both
// trimmed); item 1 the shared name; the rest of the line from item 2 on is
// kept. The shared name is not defaulted here. Pure.
SharedFolderLine SplitSharedFolderLine(std::string_view line);

// SplitSharedFolderLine, with an empty shared name replaced by the owning
// account's Name (trimmed), or its Mailbox when the Name is empty. The
// account is found with FindUserByAddress (cache on); when there is none
// the shared name stays "".
SharedFolderLine ParseSharedFolderLine(std::string_view line);

// True when a line of "sharedimap.dat" has the first level of `name` as its
// shared name (ASCII case ignored); `line` then holds that line as read
// (comment removed, trimmed). False, with `line` "", when none has, the
// file is missing or `name` is empty.
bool FindSharedFolder(std::string_view name, std::string& line);
// FindSharedFolder without the line.
bool IsSharedFolder(std::string_view name);

// The folder on disk of the shared folder `name` ("shared name" or "shared
// name\sub\folders"): the owning account's mailbox folder + the line's
// account folder (else the account's DefaultFolder; item 0, "inbox" when
// empty) + "\", followed by the sub-folders of `name` (trimmed) and "\".
// A one-level name has its folder created when missing. Returns the path,
// with `record` holding the owning account; "" (record unchanged) when the
// folder is not shared, its account is unknown, or a part of the path is
// refused.
std::string SharedFolderPath(std::string_view name, UserRecord& record);
// SharedFolderPath without the record.
std::string SharedFolderMailboxPath(std::string_view name);

// The rights of `user` on `folder` from the "acl.dat" file `acl_path`, read
// under lkGeneral. Lines are taken in order; a line is for `user` (item 0
// equal to it, ASCII case ignored) or for "anyone", others are passed over.
// On a taken line an item "folder=rights" for the folder, or else for its
// parent levels down to the first, gives the rights; failing that, on the
// user's own line or while no "anyone" line has named the folder, an item
// "*=rights" does. The user's own line ends the reading. Rights are lower
// case. Returns true when rights were found on a line of the user or of
// "anyone"; false otherwise, with `rights` "lrswipcda" when the file
// cannot be read and "" (or what an "anyone" line left) otherwise.
bool GetFolderRights(std::string_view acl_path, std::string_view folder, std::string_view user, std::string& rights);

// The rights of `user` on the shared folder `name`: GetFolderRights on the
// owning account's "acl.dat" (mailbox root) for the shared name (the first
// level of `name`). False, with `rights` "", when the folder is not shared
// or its account is unknown; otherwise as GetFolderRights.
bool CheckSharedFolderRights(std::string_view name, std::string_view user, std::string& rights);

// Splits a "rules.dat" line: `folder` the text before the first ";" (after
// ToBackslashes, trimmed), `condition` the trimmed rest as written ("" without
// ";").
void SplitRuleLine(std::string_view line, std::string& folder, std::string& condition);

// Chooses the folder for a message from the recipient's "rules.dat"
// (mailbox root of `record`). Lines (comments removed, trimmed, empty ones
// and those without a folder left out) are tried in order; each condition
// is decoded and evaluated for `message` by the rules engine
// (Delivery()), with the message-dependent data prepared once, before the
// first condition that needs them. The first true condition decides:
// - its folder exists in the mailbox: true, `folder_path` = that folder
//   with a trailing "\";
// - the folder is shared: true, `folder_path` = SharedFolderMailboxPath,
//   or "" when CheckSharedFolderRights found rights of `sender` without
//   "p" (the message must not go there);
// - otherwise (also for a folder name that is refused): false, later
//   lines are not tried.
// False, with `folder_path` "", when no condition holds, the file is
// missing or the record's mailbox folder is not below the mail folder.
// `mailbox_root`, when given and `folder_path` is not "", receives the
// mailbox folder (stored form, trailing "\") that `folder_path` lies in:
// the record's, or the shared folder owner's.
// `mailbox_dir`, when not -1, is the record's mailbox folder open already:
// "rules.dat" is read through it, never through a link. `mailbox_status`,
// when given with it, is that folder's status (fstat) taken before the call:
// a folder remembered without "rules.dat" at the same status change time
// is not looked into again.
bool SelectRuleFolder(const UserRecord& record, RuleMessage& message, std::string_view sender, std::string& folder_path,
                      std::string* mailbox_root = nullptr, int mailbox_dir = -1,
                      const struct stat* mailbox_status = nullptr);

// Mailbox folders remembered without "rules.dat", at most.
inline constexpr size_t kMaxRulesAbsences = 1 << 16;

// In place: "inbox" in any letter case becomes "inbox"; a name whose first
// five letters are "inbox" in any case followed by "*" or "\" gets
// lower-case "inbox" before the rest; with `spam_flag`, a name equal
// (ASCII case ignored) to the anti-spam settings' IMAP spam folder
// ("Spam" by default) becomes "~spam". Other names stay as they are.
void NormalizeFolderName(std::string& name, bool spam_flag);

// The 1-based position of the ")" that closes the "(" at position 1 of
// `text` (the first byte is taken as that "(" whatever it is); 0 when none
// does or `text` is shorter than 2 bytes.
size_t MatchParenthesis(std::string_view text);

}  // namespace store
