// mailbox_store.h - storing messages into local mailboxes, the two message
// file forms, the welcome message of a new account, mailbox conversion,
// copies to folders and addresses, and the archive tree.
//
// A mailbox is a folder below the mail folder. It holds messages in one of
// two forms:
//   flat   (".tmp")  in the mailbox folder itself: the message as received
//                    over SMTP, dot-stuffed, ending with "\r\n.\r\n";
//   folder (".imap") in a folder of the mailbox ("inbox\", "~spam\", ...):
//                    a 26-byte flags line (three fields of eight upper-case
//                    hexadecimal digits: 0, 0 and the DOS date-time of
//                    storing, then CR LF), then the message unstuffed and
//                    without its final "\r\n.\r\n".
// Every store into a folder of the folder form leaves an empty
// "flagsext.dat" there, which tells the IMAP component the folder changed.
//
//   delivery::Connection conn;  // message_file, sender, ... filled
//   bool ok = delivery::StoreInImapFolder(conn, "ann@example.org", account, false);
//   delivery::CopyToAddresses(conn.message_file, "example.com\\john\\copies\\;boss@example.com");
//   delivery::CreateMailboxWithWelcome(config + "messages.dat", "example.com", account);
//   bool had_old = delivery::ConvertMailbox("example.com\\john\\", /*to_flat=*/true, false, false);
//
// Policies for the whole file:
// - Message files are byte strings: bodies pass unchanged except for the
//   dot-stuffing that the form change adds or removes. No line-end
//   translation.
// - Paths are in the stored ("\") or native form; every file-system call
//   goes through base::NativePath. Mailbox and folder names from records,
//   rule files and lists pass store::MailboxPath (confined below the mail
//   folder); a name that would leave it ends the step as a missing folder.
// - New message files get unique names (store::UniqueFileName, created
//   exclusively), so concurrent deliveries into one folder never meet. A
//   message file is written whole and flushed before it gets its name
//   (an unnamed file of the target folder, or a hidden temporary name,
//   linked or renamed into place): readers of the mailbox never see one
//   grow, and a failed write leaves nothing behind.
// - Conversion writes each new file whole and flushed before it deletes
//   the old one: a failure or a kill leaves the old file (and at most one
//   complete new file beside it), never a lost message. A name
//   made by cutting at "-" never replaces an existing file: the next free
//   name ("base_1", "base_2", ...) is taken.
// - No locks are taken; any thread may call. Nothing throws: failures
//   show in the results as each function says.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/files/fd_io.h"
#include "base/result.h"
#include "delivery/connection.h"
#include "store/accounts/account_record.h"

namespace delivery {

inline constexpr std::string_view kFlagsFileName = "flagsext.dat";
inline constexpr std::string_view kWelcomeListName = "messages.dat";
inline constexpr std::string_view kSpamFolderName = "~spam";
// The flags line of a folder-form file: 24 characters and CR LF.
inline constexpr size_t kFlagsLineSize = 26;
// Files are copied and converted in blocks of this size.
inline constexpr size_t kMessageBlockSize = 65536;
// Without the whole-message setting, a report carries the original's lines
// until their lengths add up to this.
inline constexpr size_t kReportOriginalLimit = 4096;

// The 24-character flags text for the DOS date-time `dos_time`:
// "00000000" "00000000" + eight upper-case hexadecimal digits.
std::string FlagsText(uint32_t dos_time);

// Stores the message of `conn` (conn.message_file, flat form) into the
// folder form of `account`'s mailbox. The folder: unless the second ";"
// item of the account's new-mail folder (DefaultFolder) holds "!", the
// first line of the mailbox's "rules.dat" whose condition holds for the
// message of `conn` (store::SelectRuleFolder through the rules engine
// installed in the store); else the first item of DefaultFolder ("inbox" when
// empty; "inbox" is created when missing; a shared folder name is taken in
// its owner's mailbox when the sender `sender_address` (bare) has the "p"
// right on it); `to_spam` chooses "~spam\" whatever rules and DefaultFolder
// say. A folder that is missing after that gives "inbox\" ("~spam\" with
// `to_spam`), created when missing. The file is unique-name + "-" + flags
// text + ".imap"; "flagsext.dat" is touched and, with the archive on, the
// file is copied to the archive tree (ArchiveCopy).
// Folders are opened beneath the root of their mailbox (the account's, or
// a shared folder's owner's) without following a link in any component
// below it (base::OpenFolderBeneath), and the file and "flagsext.dat" are
// made in the open folder: a link a user planted in the mailbox makes the
// store fail with a log line, never write elsewhere.
// True when the whole message was written; false when the mailbox folder
// cannot be named, a link or a file stands where a folder goes, the file
// cannot be created or the message cannot be read or written (the new
// file is then deleted; nothing else changes).
// `mailbox_dir`, when not -1, is the account's mailbox folder open already
// (OpenAccountMailbox): its folders, "rules.dat" and the figure of its size
// are reached through it, and no path to it is looked up again.
// `mailbox_status`, when given with it, is that folder's status taken
// before the call (MailboxFolder::Status), which the rules look shares.
bool StoreInImapFolder(Connection& conn, std::string_view sender_address, const store::UserRecord& account,
                       bool to_spam, int mailbox_dir = -1, const struct stat* mailbox_status = nullptr);

// Copies `message_file` unchanged, after the bytes `head` (envelope lines;
// usually none), under a new unique name ending with `extension` into
// `folder` (created when missing). The copy is written whole and flushed
// before it gets its name. True when the copy is complete; on failure no
// file, partial or empty, is left.
bool CopyIntoFolder(std::string_view message_file, std::string_view folder, std::string_view extension = ".tmp",
                    std::string_view head = {});

// CopyIntoFolder into the folder `below` ("" for the mailbox folder itself,
// "~spam", ...) of the mailbox folder `mailbox` (stored or native; made
// when missing), opened beneath it without following a link in any
// component of `below` (base::OpenFolderBeneath; missing ones are made):
// a link a user planted in the mailbox makes the copy fail with a log
// line, never write elsewhere. True when the copy is complete.
// `mailbox_dir`, when not -1, is `mailbox` open already.
bool CopyIntoMailbox(std::string_view message_file, std::string_view mailbox, std::string_view below,
                     std::string_view extension = ".tmp", std::string_view head = {}, int mailbox_dir = -1);

// The folder `below` ("" for itself) of the mailbox folder `mailbox`
// (stored or native), opened beneath it without following a link in any
// component of `below` (base::OpenFolderBeneath); with `create` missing
// folders are made, the mailbox folder too (the mail folder's part of the
// path is the administrator's).
base::Result<base::UniqueFd> OpenMailboxFolder(std::string_view mailbox, std::string_view below, bool create);

// The mailbox folder of an account, named and opened once for a delivery:
// every file and folder below it is reached through `fd`, and its status
// is taken once and shared by the readers that need it.
struct MailboxFolder {
  std::string root;   // stored form, trailing "\"; "" when it cannot be named
  base::UniqueFd fd;  // invalid when the folder is missing or cannot be opened
  // The folder's status as first taken for this delivery (fstat of `fd`,
  // or given by a reader that took it); nullptr when there is no folder or
  // it cannot be read. Valid as long as the MailboxFolder.
  const struct stat* Status();
  std::optional<struct stat> status;
};
MailboxFolder OpenAccountMailbox(const store::UserRecord& account, bool create);

// Creates "flagsext.dat" in `folder`, or empties it when it exists.
void TouchFlagsFile(std::string_view folder);
// The same in the open folder `dir`; a link in its place is not followed
// (nothing is then written).
void TouchFlagsFileAt(int dir);

// The welcome message of a new account. `welcome_list` is a "messages.dat"
// file: lines of a domain, "=" (or a blank when the line holds no "=") and
// a file name; comments stripped, empty lines skipped, keys trimmed and
// lower-cased, "*" for every domain. The first line whose key is `domain`
// (trimmed, lower-cased) or "*" is used: its file's content is written,
// byte for byte, into the mailbox as "welcome.tmp" (flat form) or
// "inbox\welcome.imap" after a flags line (folder form); no header is added
// and nothing is appended. A content holding "%%" or "$$" is then expanded
// in place (ExpandMessageFile) with the account's primary alias @ domain as
// sender and recipient; in the folder form what the expansion inserts is
// not dot-stuffed. A relative file name lies in the configuration
// folder. True when the message was written; false when the list cannot be
// read, no line matches, the mailbox cannot be named or the file cannot be
// written (nothing is then left behind).
bool CreateMailboxWithWelcome(std::string_view welcome_list, std::string_view domain,
                              const store::UserRecord& account);

// Converts the message files of the mailbox `mailbox` (a mailbox path below
// the mail folder) between the forms. `to_flat`: ".imap" files become
// ".tmp" files (ImapToTmpFile), the walk starting at "inbox\" (at the
// mailbox root with `all_folders`); otherwise ".tmp" files become ".imap"
// files (the flags text from the file's own time stamp), starting at the
// root. With `all_folders` every subfolder is walked too, except those
// whose name begins with "." or "~" ("~spam" is walked all the same).
// Unless `check_only`, converted flat files of "inbox\" then move to the
// root, or folder-form files of the root into "inbox\" (created when
// missing); a move never replaces a file (the next free name is taken).
// With `check_only` nothing changes. Returns true when a file of the old
// form was found (also when its conversion failed: that file then stays).
bool ConvertMailbox(std::string_view mailbox, bool to_flat, bool check_only, bool all_folders);

// Copies `message_file` to each item of the ";" list `list`: an item
// holding "\" is a mailbox folder (CopyIntoFolder, then ArchiveCopy with
// the archive on); any other item is an address, delivered through local
// delivery (DeliverTo) from the sender "<>", in a context that carries
// `depth`, the depth of the delivery that makes the copy. A failing item
// does not stop the next; a folder copy past the message's work bound
// (delivery_work.h) is dropped. Nothing for an empty list.
void CopyToAddresses(std::string_view message_file, std::string_view list, uint16_t depth = 0);

// Copies `message_file` into the archive tree (setting 154), under the
// path that `folder` has below the mail folder (a folder outside it lies
// below "special\" + its path without the drive colon); a double-quoted
// part of the archive setting is a date format of "now". The copy is named
// after the file, with the extension ".tmp", replacing an older copy
// atomically. True when the copy was written; false when the archive
// folder is not set, a path component is refused or the copy fails.
bool ArchiveCopy(std::string_view message_file, std::string_view folder);

// Appends `source` (flat form) to the existing file `dest`, undoing the
// dot-stuffing: the "." that begins a line is dropped, at the first byte of
// the file as after every line feed, so ImapToTmpFile gives the flat form
// back byte for byte. The final "\r\n.\r\n" is left out only when the file
// ends with it; otherwise every byte is copied. False when either file
// cannot be opened or a read or write fails (`dest` then holds what was
// written); true otherwise.
bool AppendMessageBody(std::string_view dest, std::string_view source);

// Writes `dest` (created or truncated) from the folder-form file `source`:
// the flags line is skipped, a "." is doubled at the start of every line
// (a line starts after each line feed, and at the first byte of the body),
// and "\r\n.\r\n" is appended, the reverse of AppendMessageBody. False when
// `source` cannot be opened or is shorter than its flags line, or `dest`
// cannot be written completely (a partial `dest` is deleted); true when
// `dest` is complete and flushed.
bool ImapToTmpFile(std::string_view source, std::string_view dest);

// Appends the original message `source` to the delivery status report
// `dest`: with `skip_envelope`, the queue envelope lines up to and
// including the "To: " lines are passed over; then lines are copied, each
// ended by CR LF, up to a line that is exactly "." or the end; without
// `whole` (forced when setting 265 is off) copying stops once the copied
// lines add up to kReportOriginalLimit bytes. Then "\r\n\r\n" (only
// without `whole`), `boundary` + "--", CR LF, "." and CR LF close the
// report, also when `source` cannot be read. False when `dest` cannot be
// opened for appending; true otherwise.
bool AppendOriginalToReport(std::string_view dest, std::string_view source, std::string_view boundary, bool whole,
                            bool skip_envelope);

// Removes what killed writers left in the mail folder: the hidden
// temporaries (".NAME.PID.XXXXXX") whose process is gone, in the mail
// folder, each domain folder, each mailbox (and list) folder and each
// folder directly inside a mailbox. Files of live processes stay; symbolic
// links are never followed. Returns how many files were removed (0 when no
// mail folder is set).
int RemoveMailTemporaries();

}  // namespace delivery
