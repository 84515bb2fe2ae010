// account_index.h - an in-memory index of a domain's "users.cfg".
//
// Look-ups by alias and by mailbox name must not read the whole account
// file. Per file, this module keeps the alias items, the mailbox names of
// user accounts and the records that name a group, each with the positions
// of the records that hold them, in file order. It is built by one
// streaming pass that unscrambles only the type, alias and mailbox fields,
// and is checked on every use against the file's stamp (nanosecond time,
// size, inode): a file that only grew (same inode) is read from the old end
// on; any other change rebuilds it. Writes of this process report what they
// stored, so they never cost a read.
//
//   base::UniqueFd fd = ...;                          // the open account file
//   store::UserIndexQuery q = store::UserIndexQuery::Aliases("john;sales");
//   std::vector<int32_t> cand;
//   if (store::UserIndexCandidates(path, fd.get(), q, cand) == store::IndexAnswer::kOk)
//     for (int32_t i : cand) { read record i, test it, the first that passes wins }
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
// - Thread safety: every function may be called from any thread. One lock
//   per file: look-ups share it, a build or an update holds it alone. No
//   numbered lock is taken here; a build reads the file with none held by
//   this module. Nothing throws; out of memory leaves the file unindexed
//   (kUnavailable) and callers scan.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// What a query asks: the records sharing an alias item with a list, or the
// user accounts whose mailbox name (lower-cased) equals a text.
struct UserIndexQuery {
  enum class Kind { kAliases, kMailbox } kind = Kind::kAliases;
  std::string text;
  static UserIndexQuery Aliases(std::string_view list) { return {Kind::kAliases, std::string(list)}; }
  static UserIndexQuery Mailbox(std::string_view name) { return {Kind::kMailbox, std::string(name)}; }
};

enum class IndexAnswer {
  kOk,           // the candidates are those of the file as `fd` shows it
  kReopen,       // `path` names another state of the file than `fd` now: open it again
  kUnavailable,  // no index (out of memory, or the file kept changing while read): scan instead
};

// A record that may answer a query. `by_key` says the index holds the
// query's key for it (so a record without the key proves the index stale);
// otherwise it is a record naming a group, to be tested.
struct IndexCandidate {
  int32_t position;
  bool by_key;
};

// The candidates of `query` in the account file at native `path`, open as
// `fd` (a regular file). The index is brought up to the state `fd` shows
// (read from `fd`, extended or rebuilt) first. `out` is replaced (empty
// unless kOk).
IndexAnswer UserIndexCandidates(const std::string& path, int fd, const UserIndexQuery& query,
                                std::vector<IndexCandidate>& out);

// True when the stored (scrambled) record holds the key of `query` by the
// plain rule (equal alias items or mailbox name, groups not resolved).
bool UserIndexKeyHolds(const std::byte* stored, const UserIndexQuery& query);

// Brings the index of `path` up to date without a query (for callers that
// are about to take a lock under which no file should be read).
void UserIndexPrepare(const std::string& path);

// The stamp the index compares, of an open file.
struct IndexStamp {
  int64_t mtime_ns = 0;
  int64_t size = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  friend bool operator==(const IndexStamp&, const IndexStamp&) = default;
};
IndexStamp StampOf(const struct stat& st);

// A write of this process to `path`: the file had stamp `before` and has
// `after`; the record at `position` is now `stored` (2848 scrambled bytes)
// and, for an overwrite, was `old_stored` (nullptr for an append at
// `position` == the old record count). An index at `before` is updated in
// place; any other is left to notice the change itself.
void UserIndexNoteWrite(const std::string& path, const IndexStamp& before, const IndexStamp& after,
                        int32_t position, const std::byte* old_stored, const std::byte* stored);

// Forgets the index of `path` (a delete rewrote the file, or a caller
// found a stale candidate). The next use rebuilds it.
void UserIndexInvalidate(const std::string& path);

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
