// mailbox_size.h - the bytes of a mailbox's messages as a running figure,
// right while several processes deliver into the mailbox and other programs
// (an IMAP or POP3 server expunging, a copy by hand) change it, and as
// cheap in a full mailbox as in an empty one.
//
// A mailbox's used bytes are the sizes of its message files (names holding
// ".imap" or ".tmp") in its folder and every folder below (FolderSize's
// rules: regular files only, no link followed, kMaxFolderDepth levels).
// Walking 100 000 messages for every delivery costs a readdir and a fstatat
// of each; instead "mailsize.dat" in the mailbox folder keeps, for each
// folder of the mailbox, its message bytes and count, and the folder they
// hold for (its device and inode) with its modification time:
//
//   int64_t used = store::MailboxUsedBytes(mailbox_folder);   // the quota decision's figure
//
//   store::MailboxChange change(folder);   // takes the mailbox's lock
//   ... link the finished message file into the folder ...
//   change.Stored(size);                   // the figure follows, the lock is let go
//
// The lock. The figure file is the mailbox's lock: a flock of it, which
// orders threads (each hold opens the file itself) and processes alike,
// and goes with a killed holder. Every use of the figure - a quota
// decision's look, a store by this library - is one hold: the figure is
// read, checked against the folders, changed and written under it. A look
// that changes nothing holds the lock shared (no store, seal or write runs
// beside it); everything else holds it exclusive. Lock order: the lock is
// taken while none of the numbered locks (locks.h) is held; a store takes
// lkGeneral inside it (the unique name of its file); a look may take the
// lock of a mailbox below its own (see nesting), never one above. A thread
// holds one hold of a mailbox at a time (a second would wait for itself).
//
// Why the figure is right (the ordering argument). A folder's figure holds
// bytes B, the folder D (device and inode) and a folder time V, and is
// trusted only while the folder found under its name is still D and its
// modification time still V. The time speaks of one folder only: another
// folder given the name (x removed, y renamed to x) keeps its own time,
// which may well be V (a restore by tar or cp -a sets times; two folders
// sealed in one clock tick share one), so a figure found under the name
// of another inode is counted again. (A folder removed and another made
// under its name that gets the old inode number back and has its time set
// to exactly V by a program is the case of a time put back: see the
// recheck below.) Three rules make that enough:
// 1. Settled or sealed times. V is written under the hold, after every
//    change the hold made or saw, and is a time no later change can give
//    the folder. The kernel stamps every change of a folder's entries with
//    its coarse clock, cut to the file system's granularity (a second or
//    finer, dividing the second): never below an earlier stamp, never
//    below the start of the current second. A time before the current
//    second is such a time as it stands (settled). A stamp of the current
//    second is sealed: set back (futimens) one step of the file system, to
//    just below itself and below every later stamp, but only where that
//    step stays within the stamp's second. A stamp on a whole second -
//    every stamp where the file system keeps whole seconds - has no such
//    step: it stays as the kernel stamped it, no V is written, and the
//    folder is doubtful (the next hold counts it again; a hold after its
//    second keeps it, as settled). So is a time ahead of the real clock,
//    which a program set: moved back below the current second it could
//    meet a time a reader (below) has cached. So any entry added, removed
//    or renamed after the hold, by anyone, even within the same clock
//    tick, leaves the folder a time other than V, and the next hold counts
//    that folder again (reads it whole). A change before the hold shows
//    the same way.
//    Folder times keep the second the kernel stamped. Other readers of the
//    folders (the IMAP and POP3 servers) cache a folder's time with its
//    listing and take a time of the current second as unsettled (Maildir
//    readers do): such a reader caches only a time of a second before the
//    one in which it looked (as time(2) tells it, the clock that stamps),
//    every later change is stamped in that second or later and sealed
//    within its own, so the folder's time differs and the reader reads it
//    again: it sees every store.
// 2. Nothing slips in during a hold. A hold watches each folder it changes
//    or reads (inotify) from before its look at the folder's time until
//    after the seal: the kernel queues an event for every entry added,
//    removed or renamed, under the same folder lock under which it sets
//    the folder's time, so a change by another program is either in the
//    queue when the hold looks last, or came after the seal (rule 1). (A
//    store sets its watch up before it waits for the lock and empties the
//    queue, under the lock, just before it reads the folder's time: what
//    came before belongs to earlier holds, or shows in that time.) A store
//    expects exactly its own one new entry, a read none; anything else, or
//    a lost queue, leaves the folder doubtful, and doubtful is counted
//    again. A store finds the folder's figure holding, or it holds nothing
//    and changes the folder as any other program would (the next look
//    counts the folder anyway).
// 3. A killed hold is seen. Before a hold changes anything - a store's
//    link, a seal - it spoils the figure file's first line; only the
//    hold's last write makes the file whole again. A holder killed in
//    between leaves a figure that reads as none (its last line is the MD5
//    of the text before it), so the next hold counts the whole mailbox. A
//    holder killed before leaves the old figure and unchanged folders.
// Together: whatever the interleaving of stores, looks, kills and outside
// changes, a trusted folder figure is what a walk of the folder counts at
// the moment of the look, and each look is one moment for each folder. The
// figure also names the boot it was written in
// (/proc/sys/kernel/random/boot_id) and the clock's time: a figure of
// another boot (the file is not flushed: after a crash of the machine a
// figure may have outlived its folder's change, or the other way round) or
// from a clock that was set back since is counted again. A folder figure
// older than kMailboxSizeRecheck is counted again all the same: a message
// file rewritten in place by another program after it got its name (no
// sound mail program does that) changes no folder time, nor does a program
// that puts a folder's time back.
//
// Nesting. Each folder is counted by the nearest figure at or above it,
// the one its stores report to: a look that meets a folder holding a figure
// of its own counts it through that figure, under that mailbox's lock, and
// keeps only its place (kOwnFigure). So two figures never keep the same
// folder under two locks.
//
// Walks where they are cheaper. A mailbox without a figure file is walked
// (FolderSize): nothing is held or written, and a walk is right by
// definition. Below about 30 messages a walk costs less than a figure's
// look and its share of every store (mailbox_size_bench measures both side
// by side; one run: at 30 messages, walk 79 us against figure 84 us; at
// 1 000, 1 870 us against 94 us), and it takes no lock that parallel
// deliveries wait for. So a mailbox gets its figure when a quota check's
// walk counts kFigureFromFiles messages, and keeps it; a store into a
// mailbox without one does nothing more than any other program's store.
// A process that looks at such a mailbox again keeps a mirror of its walk
// (mailbox_mirror.h) and stats only what the kernel reported changed.
//
// Cost under parallel deliveries. Looks that change nothing share the
// lock and wait only for stores. A store's exclusive hold covers what must
// be ordered - the figure read, the folder's time, the mark, the link, the
// seal and the write - and no more.
//
// Cost where times are whole seconds. There a folder changed in the
// current second is doubtful (rule 1): a store into it keeps no figure, and
// the next look reads the folder whole, as a walk of that folder; so a
// burst of deliveries into one folder costs a read of the folder per look
// until a look falls into a later second than the folder's last change.
// Other folders of the mailbox keep their figures. File systems with finer
// times (ext4 with its default inodes, xfs, btrfs, tmpfs) seal and pay
// nothing more, but for the stamp that falls on a whole second exactly.
//
// Only mailboxes get figures: the quota checks make and keep one for a
// folder an account names as its mailbox (MailboxUsedBytes); any other
// folder tree is counted through the figures it holds where they hold, and
// walked where they do not (FolderTreeUsedBytes); nothing is written there.
//
// Policies for the whole file:
// - Folder names in the figure are written %-escaped; at most
//   kMaxMailboxSizeFileBytes are read. Times are nanoseconds of the
//   file-system clock; file systems that stamp to the second or finer (a
//   granularity that divides the second; not FAT's two seconds), and that
//   tell a watching process of their changes (local ones; not NFS).
// - Sums of bytes and counts stop at INT64_MAX (store::AddSizes), never
//   wrap: a mailbox whose files add up past it counts as that size.
// - Thread-safe; nothing throws. The process keeps one inotify instance
//   for its life, shared by all holds (making and closing one costs the
//   kernel a grace period, and a user may have few), and keeps the watches
//   of the folders it stored into lately between holds (a few dozen). A
//   figure that cannot be kept (no inotify at hand, a folder whose time may
//   not be set) costs walks, never a wrong answer.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/files/fd_io.h"

namespace store {

inline constexpr std::string_view kMailboxSizeFileName = "mailsize.dat";
inline constexpr std::chrono::hours kMailboxSizeRecheck{1};
inline constexpr size_t kMaxMailboxSizeFileBytes = 4 * 1024 * 1024;
// A mailbox whose walk counts this many message files gets a figure (see
// "Walks where they are cheaper").
inline constexpr int64_t kFigureFromFiles = 32;
// Reads of a folder that keeps changing while it is read, within one hold,
// before it is left doubtful (and counted again by the next hold).
inline constexpr int kFolderReadTries = 3;

// How far a folder's figure can be trusted.
enum class FolderState : int32_t {
  kSound = 0,      // holds while the folder's time is mtime_ns
  kDoubtful = 1,   // count the folder again
  kOwnFigure = 2,  // a mailbox below with a figure of its own, which counts it
};

// The figure of one folder of a mailbox.
struct FolderFigure {
  int64_t mtime_ns = 0;  // the folder's (sealed) time the figure holds for
  int64_t bytes = 0;     // of its message files (not those of its subfolders)
  int64_t count = 0;
  int64_t counted_unix = 0;  // when the folder was last read whole
  FolderState state = FolderState::kSound;
  // The folder the figure holds for: its device and inode. A folder of the
  // same name and time that is another folder (one removed, another renamed
  // to its name) is counted again.
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FolderFigure&) const = default;
};

// The whole figure: the boot and clock it was written at, and by folder
// below the mailbox folder: "." for the mailbox folder itself, "inbox",
// "Work/2024" (native separators).
struct MailboxFigure {
  std::string boot;        // "[0-9a-f-]" text of up to 64 bytes; "-" unknown
  int64_t written_ns = 0;  // the real-time clock when written
  std::map<std::string, FolderFigure> folders;
  bool operator==(const MailboxFigure&) const = default;
};

// The text of `figure` as "mailsize.dat" holds it (CR LF lines, the MD5
// line last). A boot text outside its alphabet is written as "-".
std::string FormatMailboxFigure(const MailboxFigure& figure);
// The figure of the text of a "mailsize.dat"; nullopt for anything that is
// not exactly such a text (a bad line, a wrong MD5, an empty text, the
// first version), and for one whose folders cannot be a mailbox's: bytes or
// counts of all folders adding up past INT64_MAX. The digest has no key, so
// anyone who may write the mailbox folder can write a figure with a right
// one: such a figure is counted again, never summed. A text of the second
// version, which knew folders by name and time only, reads with every
// folder doubtful (counted again).
std::optional<MailboxFigure> ParseMailboxFigure(std::string_view text);

// The message bytes of the mailbox whose folder is `folder` (stored or
// native), as FolderSize counts them at the moment of the call, under one
// hold of the mailbox's lock when it has a figure (checked, brought up to
// date and written back as the file policies say). A mailbox without a
// figure is walked; with `make_figure` it gets one when the walk counts
// kFigureFromFiles messages or more. 0 for a folder that is missing or
// cannot be opened (nothing is then written). A figure file that cannot be
// locked leaves the mailbox walked.
// `folder_fd`, when not -1, is `folder` open already (not taken over): no
// path to it is looked up again.
// `folder_status`, when given, gets the status (fstat) of the mailbox
// folder as the look read it, when it read one (a walk reads none).
int64_t MailboxUsedBytes(std::string_view folder, bool make_figure = true, int folder_fd = -1,
                         std::optional<struct stat>* folder_status = nullptr);

// The message bytes of the folder tree `folder` (stored or native), as
// FolderSize counts them, taking every folder on the way that holds a
// figure from its figure when a shared look finds it holding (else that
// folder is walked). Nothing is written: the folders are not known to be
// mailboxes. 0 for a missing folder.
int64_t FolderTreeUsedBytes(std::string_view folder);

// A change of one mailbox folder by this process, made under the lock of
// the mailbox that holds it (the nearest "mailsize.dat" from the folder
// up, below the mail folder). Made just before the change: takes the lock
// and, when the folder's figure holds, keeps it and marks the figure file
// (rules 2 and 3 of the ordering argument); otherwise lets it go at once.
// Stored (or Changed) right after the change records it and lets the lock
// go; the first report counts, and without one the destructor records
// what the folder shows (nothing changed: the figure stays). Folders
// outside the mail folder, and mailboxes without a figure, are left alone
// (nothing is held). Used by the thread that made it; the change between
// the two is the thread's only use of that mailbox.
class MailboxChange {
 public:
  // `folder_fd`, when not -1, is `folder` open already (not taken over, and
  // open as long as the change): the change watches that folder and looks
  // up no path below the mailbox.
  explicit MailboxChange(std::string_view folder, int folder_fd = -1);
  // The folder `below` ("" for the mailbox folder itself) of the mailbox
  // folder open as `mailbox_fd` (neither taken over), open as `folder_fd`
  // (or -1): the figure is looked for from that folder up to the mailbox
  // folder only, every folder opened beneath it without following a link.
  // A folder right below the mailbox folder is held by the mailbox's own
  // figure when that figure's record of it holds (the folder then holds no
  // figure of its own); only otherwise is the folder looked into for one.
  MailboxChange(int mailbox_fd, std::string_view below, int folder_fd);
  ~MailboxChange() { Finish(0, 0, 0); }
  MailboxChange(const MailboxChange&) = delete;
  MailboxChange& operator=(const MailboxChange&) = delete;

  // One message file of `bytes` was given its name in the folder.
  void Stored(int64_t bytes) { Finish(bytes, 1, 1); }
  // The folder changed in a way this report does not tell (a file that is
  // no message, a size not known): the folder is counted again.
  void Changed() { Finish(0, 0, -1); }

 private:
  // Records `bytes` and `count` more when the folder shows exactly
  // `entries` new entries (-1: mark it doubtful), writes, lets go.
  void Finish(int64_t bytes, int64_t count, int entries);
  // Takes the hold of the figure of the mailbox folder open as `root_fd`
  // for its folder `relative` ("." itself), open as `folder` (not taken
  // over). True when the change holds it: the figure file is there, is
  // locked, and its record of the folder holds.
  bool Begin(int root_fd, std::string relative, int folder);
  // Lets the lock and the watch go.
  void LetGo();

  base::UniqueFd lock_;            // the figure file, locked; none when nothing is held
  base::UniqueFd owned_folder_;    // the changed folder when opened here
  int folder_ = -1;                // the changed folder (owned_folder_'s or the caller's)
  int wd_ = -1;                    // the token of its watch (the process's inotify instance)
  std::string relative_;           // the folder below the mailbox folder
  MailboxFigure figure_;           // as the hold found it
  size_t figure_size_ = SIZE_MAX;  // of the figure file as read
};

}  // namespace store
