// mailbox_mirror.h - what a walk of a small mailbox counts, kept by each
// process between its deliveries and told of every change by the kernel.
//
// A mailbox without a figure file (mailbox_size.h: below kFigureFromFiles
// messages) is walked for every quota decision: a readdir of each folder
// and a stat of each message file. A process that delivers into it again -
// a server delivering all day - keeps instead what its last walk saw, the
// size of each message file by name, and watches each folder (inotify):
//
//   const store::WalkedSize size = store::MirroredWalk(mailbox_fd, status);
//
// The next look reads what the kernel queued and stats only the names it
// reported. That is the walk's answer at the moment of the look:
// - The kernel queues an event for every entry made, removed or renamed
//   in a watched folder and for every write or truncation through a name
//   in it, before the call that made the change returns. A change that
//   came before the look is in the queue the look reads; its name is
//   stat'ed after that read, so its size is the one of the look or later.
//   A change after the look is a later look's.
// - A name not reported since its last stat is unchanged since.
// - Anything that is no single file's change - a folder made, removed or
//   renamed inside, a watched folder itself moved or gone, a queue that
//   overflowed - makes the next look walk the mailbox again. So does a
//   folder not found under its name as the folder watched (device and
//   inode; a mount over it tells the kernel's watch nothing), and a mirror
//   older than kMailboxSizeRecheck: a file written through a hard link in
//   another folder, or through a mapping, queues nothing here (no sound
//   mail program does that), as it changes no folder time for the figure.
// Only names that can be message files (IsMessageFileName) are stat'ed; a
// file given such a name by a rename is reported by the rename.
//
// Bounds: kMirroredMailboxes mailboxes per process (the longest unused
// dropped first, with their watches), kMirrorFolders folders and
// kMirrorFiles message files each; a larger mailbox is walked as before.
// A mailbox watched by another mirror of the process (one mailbox folder
// inside another) is walked as before too. The process keeps one inotify
// instance of its own for its life; a child forked from the process makes
// its own (the inherited one would share, and take, the parent's events).
// Where no watch can be had (no inotify, the user's watches used up) every
// look is a walk. File systems that tell a watching process of their
// changes only (local ones; not NFS), as the figure.
//
// Thread-safe: one lock for the mirror; a walk runs outside it, each of its
// folders watched before it is read, and a look of the same mailbox meanwhile
// walks on its own.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

namespace store {

inline constexpr size_t kMirroredMailboxes = 256;
inline constexpr size_t kMirrorFolders = 16;
inline constexpr int64_t kMirrorFiles = 1024;

// The message files of a mailbox, as a walk (FolderSizeAt, message files
// only) counts them.
struct WalkedSize {
  int64_t bytes = 0;
  int64_t count = 0;
};

// The message bytes and files of the mailbox folder open as `root_fd`,
// whose status (fstat) is `root`, as a walk counts them now: from the
// process's mirror of it where that holds, else by a walk that sets one up.
WalkedSize MirroredWalk(int root_fd, const struct stat& root);

// Drops the process's mirror of the mailbox folder whose status is `root`,
// and its watches (a figure counts the mailbox from now on).
void ForgetMirror(const struct stat& root);

}  // namespace store
