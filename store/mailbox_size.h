// mailbox_size.h - the bytes of a mailbox's messages as a running figure,
// so that a quota check costs the same in a full mailbox as in an empty one.
//
// A mailbox's used bytes are the sizes of its message files (names holding
// ".imap" or ".tmp") in its folder and every folder below (FolderSize's
// rules: regular files only, no link followed, kMaxFolderDepth levels).
// Walking 100 000 messages for every delivery costs a readdir and a
// fstatat of each; instead "mailsize.dat" in the mailbox folder keeps, for
// each folder of the mailbox, its message bytes and count and the folder's
// modification time when they were taken:
//
//   int64_t used = store::MailboxUsedBytes(mailbox_folder);   // validated, or counted again
//
//   store::MailboxChange change(folder_native);   // just before a message file gets its name
//   ... link or rename the finished file into the folder ...
//   change.Stored(size);                          // the figure follows the store
//
// Policies for the whole file:
// - Trust: a folder whose modification time (nanoseconds) is that of its
//   figure is not read again; its subfolders are the ones its figure
//   lists. A folder that changed otherwise (a message removed or added by
//   the IMAP or POP3 component, a conversion, a copy by hand) is counted
//   again, alone. A figure taken more than kMailboxSizeRecheck ago is
//   counted again all the same: file times move with the kernel's coarse
//   clock, so a change from outside in the same tick as one of ours could
//   otherwise go unseen for good.
// - Stores of delivery report themselves (MailboxChange): just before the
//   file gets its name the folder's figure is marked as having a store in
//   flight (when nothing else changed the folder since the figure was
//   taken, or another store is in flight); right after, the figure gets the
//   file, and once no store is in flight, the folder's new time. So a
//   mailbox that only receives mail is never walked again, stores in
//   parallel keep the figure, and a store killed half-way leaves a mark
//   that makes the folder counted again once kStoreInFlight has passed. A
//   store that cannot tell (no figure, another change meanwhile) leaves the
//   figure, and the next check counts that folder.
// - The figure file is read and written in place under an exclusive flock
//   of it, never renamed (a rename would change the mailbox folder's own
//   time, which the figure tracks). Its last line is the MD5 of the lines
//   before it: a figure cut short by a crash, or changed by hand, fails it
//   and counts as none, so a crash never leaves a wrong figure, only a
//   recount. It is not flushed for the same reason. Folder names are
//   written %-escaped; at most kMaxMailboxSizeFileBytes are read.
// - Thread-safe (the flock orders threads and processes alike); nothing
//   throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd_io.h"

namespace store {

inline constexpr std::string_view kMailboxSizeFileName = "mailsize.dat";
inline constexpr std::chrono::hours kMailboxSizeRecheck{1};
// How long a folder's figure with a store in flight is taken as it is; a
// mark older than this was left by a store that was killed.
inline constexpr std::chrono::seconds kStoreInFlight{60};
inline constexpr size_t kMaxMailboxSizeFileBytes = 4 * 1024 * 1024;

// The figure of one folder of a mailbox.
struct FolderFigure {
  int64_t mtime_ns = 0;  // the folder's modification time when counted
  int64_t bytes = 0;     // of its message files (not those of its subfolders)
  int64_t count = 0;
  int64_t counted_unix = 0;  // when the folder was last read whole
  int64_t in_flight = 0;     // stores between their mark and their report
  int64_t in_flight_unix = 0;  // when the first of them marked the figure
  int64_t epoch = 0;           // counts the readings of the folder; a store
                               // reports only to the reading it marked
  bool operator==(const FolderFigure&) const = default;
};
// By folder below the mailbox folder: "." for the mailbox folder itself,
// "inbox", "Work/2024" (native separators).
using MailboxFigure = std::map<std::string, FolderFigure>;

// The text of `figure` as "mailsize.dat" holds it (CR LF lines, the MD5
// line last).
std::string FormatMailboxFigure(const MailboxFigure& figure);
// The figure of the text of a "mailsize.dat"; nullopt for anything that is
// not exactly such a text (a bad line, a wrong MD5, an empty text).
std::optional<MailboxFigure> ParseMailboxFigure(std::string_view text);

// The message bytes of the mailbox whose folder is `folder` (stored or
// native), as FolderSize would count them, from its figure (made or
// brought up to date here, see the file policies). 0 for a folder that is
// missing or cannot be opened (nothing is then written). When the figure
// file cannot be made or locked, the folder is counted whole and nothing
// is kept.
int64_t MailboxUsedBytes(std::string_view folder);

// A change of one mailbox folder by this process, reported to the figure
// of the mailbox that holds it (the nearest "mailsize.dat" from the folder
// up, below the mail folder). Made just before the change, it marks the
// folder's figure (see the file policies); Stored (or Changed) right after
// the change brings the figure along (the first report counts; without
// one the destructor reports Changed). Folders outside the mail folder,
// and mailboxes without a figure, are left alone.
class MailboxChange {
 public:
  explicit MailboxChange(std::string_view folder);
  // Reports Changed when neither was called (a change that failed).
  ~MailboxChange() { Changed(); }
  MailboxChange(const MailboxChange&) = delete;
  MailboxChange& operator=(const MailboxChange&) = delete;

  // A message file of `bytes` was added to the folder.
  void Stored(int64_t bytes) { Note(bytes, 1); }
  // Something other than a message file changed in the folder.
  void Changed() { Note(0, 0); }

 private:
  void Note(int64_t bytes, int64_t count);

  base::UniqueFd folder_;  // the folder, open for fstat; none when the figure was not marked
  std::string figure_;     // native path of the mailbox's "mailsize.dat"
  std::string relative_;   // the folder below the mailbox folder
  int64_t epoch_ = 0;      // the reading of the folder this store marked
};

}  // namespace store
