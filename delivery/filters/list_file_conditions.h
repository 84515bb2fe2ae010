// list_file_conditions.h - the list files of content conditions: operator
// 12 ("a line of the list file occurs in the value") and its negation 13,
// as content filters, route and notification accounts, rule files and the
// folder rules of "rules.dat" use them.
//
//   delivery::MessageListFiles files("msg-id");        // one message
//   delivery::OwnRuleFileScope own(mailbox_folder);   // a user's own rule file
//   switch (delivery::ListFileOccurs(path, value, /*case_sensitive=*/false)) ...
//
//   delivery::ListFileMatcher m = delivery::ListFileMatcher::FromText("cheap\nfree # words\n");
//   bool hit = m.Occurs("a cheap offer", false);        // true
//
// Policies for the whole file:
// - A list file is a text of lines (LF or CR LF); each loses its comment
//   (store::StripComment) and is trimmed; empty lines are no entries. An
//   entry matches when it occurs anywhere in the value (without
//   case_sensitive the entry is compared in ASCII lower case; the caller
//   lower-cases the value). Bytes pass unchanged otherwise.
// - Look-up: the entries are kept sorted (per letter-case mode, built on
//   first use); an entry that holds another entry at its start is dropped
//   (the shorter one is found wherever the longer one is). At each position
//   of the value one binary search, narrowed by the position's first two
//   bytes and run first over a small array of every 32nd entry's first
//   eight bytes, finds the only entry that can begin there. Matching one
//   value costs its length times the logarithm of the entries, and the
//   search touches a few cache lines of the entries, however the file
//   grows.
// - Whose file: while an OwnRuleFileScope is open, the list is named by a
//   rule file its user edits (a mailbox's "filter.dat", its "rules.dat");
//   otherwise by the administrator (global and domain rule files, an
//   account's rule set of the configuration folder, content filters, route
//   and notification conditions).
// - Bounds: a user's list file longer than kMaxListFileBytes, an
//   administrator's longer than kMaxAdminListFileBytes, or any that is no
//   regular file (a FIFO, a device), is never read past its size check; a
//   condition on it does not hold (neither 12 nor 13), and one log line per
//   message and file names it.
// - Once per message: while a MessageListFiles scope is open on the thread
//   (local delivery, the checks of a downloaded message and the rule files
//   open one through MessageRegexBudget), each file's answer is kept until
//   the scope ends; without one each test looks the file up again.
// - Once per change: an administrator's list is read and indexed once for
//   each identity of its file (device, inode, size, modification time) and
//   the index shared by every thread and message until the file changes;
//   each message only asks the file system for the identity. A file changed
//   less than kRacyListFileSeconds before it was read is read again at the
//   next message (two writes within one tick of the file system's clock
//   would show one identity). At most kMaxCachedListFiles files are kept;
//   others are read per message. A user's list is read per message.
// - Confinement: while an OwnRuleFileScope is open, a list file must lie in
//   the configuration folder or in that user's own folder; any other names
//   an empty list (12 does not hold, 13 holds) and is never opened.
// - Scopes are per thread and nest: the outermost MessageListFiles and
//   the innermost OwnRuleFileScope count. A matcher is immutable once made
//   (its indexes are built once, under std::call_once) and may be used by
//   any thread. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace delivery {

// The largest list file a rule file its user edits may name.
inline constexpr size_t kMaxListFileBytes = 256 * 1024;
// The largest list file of the administrator's: far past any real list (a
// million addresses take some 30 MB), a bound against a runaway file.
inline constexpr size_t kMaxAdminListFileBytes = size_t{1} << 30;
// An administrator's list file changed less than this before it was read
// is read again at the next message.
inline constexpr int kRacyListFileSeconds = 2;
// The administrator's list files kept indexed at once.
inline constexpr size_t kMaxCachedListFiles = 256;

// The entries of one list file, ready to be found in values.
class ListFileMatcher {
 public:
  ListFileMatcher();
  ~ListFileMatcher();
  ListFileMatcher(ListFileMatcher&&) noexcept;
  ListFileMatcher& operator=(ListFileMatcher&&) noexcept;

  // The entries of the text of a list file (see the file policies).
  static ListFileMatcher FromText(std::string_view text);

  // True when an entry occurs in `value`. Without `case_sensitive` the
  // entries are compared in ASCII lower case (the value as it is given).
  // False for a file without entries. Safe to call from many threads.
  bool Occurs(std::string_view value, bool case_sensitive) const;

  // The number of entries, and entry `i` (from 0, in file order; valid
  // while the matcher lives).
  size_t size() const { return ends_.size(); }
  std::string_view entry(size_t i) const;

 private:
  struct Index;
  struct Lazy;
  const Index& IndexFor(bool case_sensitive) const;

  std::string bytes_;          // the entries back to back, in file order
  std::vector<size_t> ends_;   // entry i ends at ends_[i]
  std::unique_ptr<Lazy> lazy_;  // the two indexes, built on first use
};

// How a list file of a condition could be used.
enum class ListFileState : uint8_t {
  kRead,      // read (a missing or unreadable file reads as no entries)
  kRefused,   // outside what an own rule file may name: an empty list
  kTooLarge,  // over its bound or no regular file: unusable
};

// The list file at `native_path` for the message being handled: its state
// and, for kRead, its matcher (never null then; it stays valid while the
// enclosing MessageListFiles scope lives, or while the returned pointer is
// held). For kRefused and kTooLarge the matcher is null. The bound and the
// confinement are those of the innermost OwnRuleFileScope, if any.
struct ListFileLookup {
  ListFileState state = ListFileState::kRead;
  std::shared_ptr<const ListFileMatcher> matcher;
};
ListFileLookup LookUpListFile(const std::string& native_path);

// Operator 12 on `value`: 1 an entry occurs, 0 none does (also for a
// refused name or a missing file), -1 the file is unusable (too large):
// then neither 12 nor 13 holds.
int ListFileOccurs(const std::string& native_path, std::string_view value, bool case_sensitive);

// The list files one message's conditions read, per thread.
class MessageListFiles {
 public:
  // `label` names the message in the log lines (its id or file).
  explicit MessageListFiles(std::string_view label);
  ~MessageListFiles();
  MessageListFiles(const MessageListFiles&) = delete;
  MessageListFiles& operator=(const MessageListFiles&) = delete;

 private:
  bool outer_ = false;
};

// The conditions of a rule file its user edits are being evaluated: list
// files are confined to the configuration folder and `own_folder` (stored
// or native form; "" leaves only the configuration folder). Open it around
// the evaluation only, never around deliveries the file's actions cause.
// The innermost scope counts.
class OwnRuleFileScope {
 public:
  explicit OwnRuleFileScope(std::string_view own_folder);
  ~OwnRuleFileScope();
  OwnRuleFileScope(const OwnRuleFileScope&) = delete;
  OwnRuleFileScope& operator=(const OwnRuleFileScope&) = delete;

 private:
  std::string* previous_;
  std::string folder_;  // native, without a trailing "/"
};

// Whether `native_path` may be read as a list file on this thread now: true
// without an open OwnRuleFileScope; with one, when it lies strictly inside
// the configuration folder or the scope's own folder and holds no ".."
// component.
bool ListFileAllowedHere(const std::string& native_path);

}  // namespace delivery
