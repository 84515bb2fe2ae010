// account_index.h - an in-memory index of a domain's "users.cfg".
//
// Look-ups by alias and by mailbox name must not read the whole account
// file. Per file, this module keeps the alias items, the mailbox names and
// mailbox folders of user accounts (and the folders that hold those) and
// the records that name a group, each with the positions
// of the records that hold them, in file order. It is built by one
// streaming pass that unscrambles only the type, alias and mailbox fields,
// and is checked on every use against the file's stamp (nanosecond time,
// size, inode): a file that only grew (same inode) is read from the old end
// on; any other change rebuilds it. Writes of this process report what they
// stored, so they never cost a read.
//
//   store::UserIndexQuery q = store::UserIndexQuery::Aliases("john;sales");
//   store::UserIndexLookup found;
//   if (store::UserIndexFind(path, q, found) == store::IndexAnswer::kOk)
//     for (auto c : found.candidates) { pread record c.position from found.fd(), test it; the first that passes wins }
//
// Policies:
// - The index proposes candidates; the caller decides. Candidates are a
//   superset of the records that can match (every record naming a group in
//   brackets is always one), in ascending position, each position at most
//   once. Callers read a candidate from the same open file the answer was
//   given for and test it with the exact rule; a candidate that cannot
//   match although the index says it must proves the index stale: the
//   caller reports it (UserIndexInvalidate) and asks again.
// - Keys are ASCII lower case. Alias semantics follow IsMemberOf: a list
//   without ";" compared whole against an alias field without ";", trimmed
//   items otherwise; empty items never match.
// - Memory: per key about 24 bytes (hash slot and key entry) and per
//   (key, record) pair 12 bytes, beyond the key texts; UserIndexStats
//   reports the figures.
// - The index keeps its file open between look-ups, so a look-up costs one
//   `stat` of the path (which notices a file replaced by another process)
//   and no open. At most kKeptUserFiles files are kept open; the least
//   recently opened one is closed first, and its table with it (a file
//   nobody holds may see its inode number reused, so its stamp no longer
//   proves the table current).
// - Records read through UserIndexReadRecord in a settled state of the
//   file are kept with that state (at most kCachedUserRecords a process,
//   with their file) and served again, without a read, only in that very
//   state: a look-up that finds the file unchanged costs its `stat` alone.
// - Thread safety: every function may be called from any thread. One lock
//   per file: look-ups share it, a build or an update holds it alone. No
//   numbered lock is taken here; a build reads the file with none held by
//   this module. Nothing throws; out of memory leaves the file unindexed
//   (kUnavailable) and callers scan.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/fd_io.h"

namespace store {

// Account files kept open by their indexes at most.
inline constexpr size_t kKeptUserFiles = 64;

// The stamp the index compares, of an open file.
struct IndexStamp {
  int64_t mtime_ns = 0;
  int64_t size = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  friend bool operator==(const IndexStamp&, const IndexStamp&) = default;
};
IndexStamp StampOf(const struct stat& st);

// One state of an account file as look-ups see it: the stamp of a `stat`
// of its path and the shared count of rewrites of its slot
// (store::UserFileRewrites) read before that `stat`. Two equal states are
// the same content for every writer of this library (which counts its
// rewrites) and for any other writer that changes the stamp.
struct UserFileState {
  IndexStamp stamp;
  uint64_t rewrites = 0;
  friend bool operator==(const UserFileState&, const UserFileState&) = default;
};

// What a query asks: the records sharing an alias item with a list, or the
// user accounts whose mailbox name (lower-cased) or mailbox folder key
// equals a text.
// `fresh` asks for a `stat` of the file made under the ConfigChangeHold the
// look-up is made in (by this look-up, or an earlier one of the enclosing
// UserLookupScope under the same hold; outside a hold, by this very
// look-up): for answers that decide a write, such as whether an alias is
// still free.
struct UserIndexQuery {
  enum class Kind { kAliases, kMailbox, kFolder, kFoldersInside, kSerial } kind = Kind::kAliases;
  std::string text;
  bool fresh = false;
  static UserIndexQuery Aliases(std::string_view list) { return {Kind::kAliases, std::string(list)}; }
  static UserIndexQuery Mailbox(std::string_view name) { return {Kind::kMailbox, std::string(name)}; }
  // The user accounts whose mailbox folder has the key `key`
  // (store::MailboxFolderKey, store/accounts/account_folders.h).
  static UserIndexQuery Folder(std::string_view key) { return {Kind::kFolder, std::string(key)}; }
  // The user accounts whose mailbox folder lies below the folder of key
  // `key` (their folder key starts with `key` + "\").
  static UserIndexQuery FoldersInside(std::string_view key) { return {Kind::kFoldersInside, std::string(key)}; }
  // The records whose serial (UserRecord::Serial) is `serial`.
  static UserIndexQuery Serial(uint64_t serial);
};

enum class IndexAnswer {
  kOk,           // the candidates are those of the file `file` shows
  kNoFile,       // `path` names no regular file
  kUnavailable,  // no index (out of memory, or the file kept changing while read): scan instead
};

// A record that may answer a query. `by_key` says the index holds the
// query's key for it (so a record without the key proves the index stale);
// otherwise it is a record naming a group, to be tested.
struct IndexCandidate {
  int32_t position;
  bool by_key;
};

// The account file as the index keeps it open between look-ups (read-only,
// a regular file). Shared: it stays open while a look-up holds it, also
// when the index moves on to another file or closes it.
struct UserRecordCache;
struct UserIndexFile {
  UserIndexFile();
  ~UserIndexFile();
  base::UniqueFd fd;
  uint64_t inode = 0;
  uint64_t device = 0;
  // Records read from the file in settled states (UserIndexReadRecord).
  std::unique_ptr<UserRecordCache> records;
};

// What a look-up gets: the candidates, in file order, the open file to
// read them from and the state of the file they are for.
struct UserIndexLookup {
  std::vector<IndexCandidate> candidates;
  std::shared_ptr<const UserIndexFile> file;
  UserFileState state;
  // The serial of every record of that state, by position: a list that
  // never changes while it is held (shared by every caller given it).
  std::shared_ptr<const std::vector<uint64_t>> serials;
  // The state's time lies in a second before the one in which its `stat`
  // was made: every later change, by any writer, gives the file another
  // time (file times are stamped by the kernel's coarse clock, to the
  // second or finer), so records read in this state may be kept.
  bool settled = false;
  int64_t looked_ns = 0;  // the coarse real-time clock just before that `stat`
  int fd() const { return file ? file->fd.get() : -1; }
};

// The candidates of `query` in the account file at native `path`. Costs
// one `stat` of the path and a hash probe while the file is as the index
// last saw it; otherwise the index is brought up to date first (extended
// after appends, rebuilt after other changes; a file replaced under the
// path is opened anew). `out` is replaced: on kOk its candidates lie below
// the record count of the state the answer is for and `out.file` is that
// file; otherwise it is empty.
IndexAnswer UserIndexFind(const std::string& path, const UserIndexQuery& query, UserIndexLookup& out);

// The stored (scrambled) record at `position` of the file `lookup`
// answered for, into `out`: from memory when this process read it before
// in the same settled state of the file, else read from `lookup.fd()` (and
// kept, when the state is settled, within kCachedUserRecords records a
// process). False when the record cannot be read whole; `out` is then
// undefined.
inline constexpr size_t kCachedUserRecords = 8192;
bool UserIndexReadRecord(const UserIndexLookup& lookup, int32_t position, std::span<std::byte, 2848> out);

// The state of the account file at native `path` now, as the look-ups of
// this thread's UserLookupScope see it: a `stat` that a look-up of the
// scope made of it stands for this one too, and the `stat` this one makes
// stands for the later look-ups (so a caller that checks a copy against the
// file and then looks records up pays one `stat`). nullopt when `path`
// names no regular file (or cannot be examined).
std::optional<UserFileState> UserFileStateNow(const std::string& path);

// True when the stored (scrambled) record holds the key of `query` by the
// plain rule (equal alias items, mailbox name or folder key, a folder key
// below the query's for FoldersInside; groups not resolved).
bool UserIndexKeyHolds(const std::byte* stored, const UserIndexQuery& query);

// The look-ups of one export call on this thread. Within a scope, the
// `stat` a look-up made of a file stands for the later look-ups of the same
// file (a few files are kept), as long as this process wrote, deleted or
// dropped no account file meanwhile (every such write is noted here, under
// lkGeneral), no process rewrote the file since (the shared count,
// UserFileRewrites: a delete of another process replaces the file, and a
// `stat` of the replaced file would have the index answer for records that
// moved) and no ConfigChangeHold began or ended since (ConfigHoldSpan):
// other processes write account files under that hold, so a `stat` made
// before it is not taken for the file under it, and the checks under one
// hold pay one `stat` per file. Scopes nest; the outermost one ends the
// reuse.
class UserLookupScope {
 public:
  UserLookupScope();
  ~UserLookupScope();
  UserLookupScope(const UserLookupScope&) = delete;
  UserLookupScope& operator=(const UserLookupScope&) = delete;
};

// Brings the index of `path` up to date without a query (for callers that
// are about to take a lock under which no file should be read).
void UserIndexPrepare(const std::string& path);
// The same before a ConfigChangeHold, whose look-ups make a `stat` of their
// own: builds the index when there is none or another process rewrote the
// file (the shared count); an index kept whole costs no `stat` (the
// look-ups under the hold read what was appended meanwhile, a few records).
void UserIndexPrepareBeforeHold(const std::string& path);

// The shared rewrites count of a file (store::UserFileRewrites) before and
// after a write of this process (equal for an append, which counts none).
struct UserFileCounts {
  uint64_t before = 0;
  uint64_t after = 0;
};

// A write of this process to `path`: the file had stamp `before` and has
// `after`; the record at `position` is now `stored` (2848 scrambled bytes)
// and, for an overwrite, was `old_stored` (nullptr for an append at
// `position` == the old record count). An index at `before` and at
// `counts.before` is updated in place; any other is left to notice the
// change itself.
void UserIndexNoteWrite(const std::string& path, const IndexStamp& before, const IndexStamp& after,
                        int32_t position, const std::byte* old_stored, const std::byte* stored,
                        const UserFileCounts& counts = {});

// A delete of this process: the file at `path` had stamp `before` and was
// replaced by a file with stamp `after` that holds the same records except
// the one at `position`, which was `removed_stored`. An index at `before`
// and at `counts.before` is updated in place (later positions move down by
// one); any other is left to notice the change itself.
void UserIndexNoteDelete(const std::string& path, const IndexStamp& before, const IndexStamp& after,
                         int32_t position, const std::byte* removed_stored, const UserFileCounts& counts = {});

// Moves with every write, delete and drop noted above: a caller that
// prepared something from an account file can tell that this process has
// not changed any account file since.
uint64_t UserFilesGeneration();

// Forgets the index of `path` and closes its file (a caller found a stale
// candidate, or the file's folder goes away). The next use rebuilds it.
void UserIndexInvalidate(const std::string& path);

// The serial (UserRecord::Serial) of the stored (scrambled) record.
uint64_t StoredUserSerial(const std::byte* stored);

// Figures of the index of `path` as it is now.
struct UserIndexStats {
  int32_t records = 0;
  size_t keys = 0;
  size_t postings = 0;
  size_t name_bytes = 0;       // key texts and the alias texts of group records
  size_t structure_bytes = 0;  // everything else the index allocated
  int64_t builds = 0;          // whole-file passes so far
  int64_t extensions = 0;      // incremental reads of appended records so far
};
UserIndexStats GetUserIndexStats(const std::string& path);

}  // namespace store
