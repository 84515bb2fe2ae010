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
// - Bounds: a list file longer than kMaxListFileBytes, or one that is no
//   regular file (a FIFO, a device), is never read past its size check;
//   a condition on it does not hold (neither 12 nor 13), and one log line
//   per message and file names it. Matching one value costs time linear in
//   the value (one automaton per file and letter-case mode), however many
//   entries the file has.
// - Once per message: while a MessageListFiles scope is open on the thread
//   (local delivery, the checks of a downloaded message and the rule files
//   open one through MessageRegexBudget), each file is read once and its
//   matcher kept until the scope ends; without one each test reads the
//   file again (still bounded).
// - Confinement: while an OwnRuleFileScope is open (a rule file its user
//   may edit: a mailbox's "filter.dat", its "rules.dat"), a list file must
//   lie in the configuration folder or in that user's own folder; any
//   other names an empty list (12 does not hold, 13 holds) and is never
//   opened.
// - Scopes are per thread and nest: the outermost MessageListFiles and
//   the innermost OwnRuleFileScope count.
//   Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace delivery {

// The largest list file a condition reads.
inline constexpr size_t kMaxListFileBytes = 256 * 1024;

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
  // False for a file without entries.
  bool Occurs(std::string_view value, bool case_sensitive) const;

  // The entries, in file order.
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  struct Automaton;
  const Automaton& AutomatonFor(bool case_sensitive) const;

  std::vector<std::string> entries_;
  mutable std::unique_ptr<Automaton> exact_;
  mutable std::unique_ptr<Automaton> lower_;
};

// How a list file of a condition could be used.
enum class ListFileState : uint8_t {
  kRead,      // read (a missing or unreadable file reads as no entries)
  kRefused,   // outside what an own rule file may name: an empty list
  kTooLarge,  // over kMaxListFileBytes or no regular file: unusable
};

// The list file at `native_path` for the message being handled: its state
// and, for kRead, its matcher (never null then; it stays valid while the
// enclosing MessageListFiles scope lives, or while the returned pointer is
// held). For kRefused and kTooLarge the matcher is null.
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
