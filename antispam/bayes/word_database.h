// word_database.h - the word database of the Bayesian classifier ("spam.db",
// with the site's own list "spam.db" + ".usr" layered over it), learning
// into it in memory, and the spam probability of a message's words.
//
//   auto db = std::make_shared<antispam::WordDatabase>();
//   db->Load(folder + "spam.db", false, /*use_custom=*/true);
//   double p = antispam::ComputeSpamScore(words, *db, /*ignore_missing=*/true);
//   db->Learn(words, 1, false, /*is_spam=*/true);   // in memory only
//
// File form: lines ended by CR LF or LF, each read up to 255 bytes (the
// rest of a longer line is dropped). Line 1: TAB-separated word-line count,
// genuine message total, spam message total, date ("y/m/d"), info text;
// then lines "word TAB day TAB genuine TAB spam" in ascending byte order;
// empty lines are skipped. Reading stops after as many word lines as the
// header announces or at the end of the file; the announced count only
// bounds the reading, it never decides an allocation. Numbers are read as
// StrToNum reads them and taken as 32-bit unsigned values.
//
// Policies for the whole file:
// - A look-up is one hash probe; loading is linear in the file.
// - This code never writes "spam.db" or its ".usr" list.
// - Thread-safe: ComputeSpamScore takes the databases' shared locks, Learn
//   the exclusive lock of the list it changes; Load is for a database no
//   other thread sees yet.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "antispam/bayes/word_list.h"

namespace antispam {

struct WordCounts {
  uint32_t day = 0;  // day number of the last learning
  uint32_t genuine = 0;
  uint32_t spam = 0;
};

struct WordDatabaseLimits {
  size_t max_line_bytes = 255;  // the rest of a longer line is dropped
  size_t max_word_bytes = 51;   // a longer word of a file is cut
};

// At most this many words, the strongest, take part in a combination.
inline constexpr size_t kMaxCombinedWords = 150;
// The rule engine's Bayes rules (check_bayes) and the score sets with
// Bayes count the database only once it has learned at least this many
// spam and this many genuine messages, as SpamAssassin's bayes_min_spam_num
// and bayes_min_ham_num: below that its probability says nothing (an
// empty database gives every message 0.5).
inline constexpr uint32_t kBayesMinSpamMessages = 200;
inline constexpr uint32_t kBayesMinGenuineMessages = 200;
// Robinson's strength of the prior and the neutral probability.
inline constexpr double kPriorStrength = 0.45;
inline constexpr double kPriorProbability = 0.5;

class WordDatabase {
 public:
  WordDatabase() = default;
  WordDatabase(const WordDatabase&) = delete;
  WordDatabase& operator=(const WordDatabase&) = delete;

  // Empties the database, then reads `file_name` (only its header line with
  // `header_only`); with `use_custom`, also `file_name` + ".usr" into the
  // custom list. True when `file_name` could be opened; a file that cannot
  // be opened leaves an empty database. Not for a database other threads use.
  bool Load(std::string_view file_name, bool header_only, bool use_custom,
            const WordDatabaseLimits& limits = {});

  // Adds the words of `words` (each with its count in the message) and
  // `messages` to the spam or genuine side (the custom list instead when it
  // is in use); with `move`, the other side loses as much where it holds
  // more. Learned words get day `today` (the whole part of the local date
  // when negative). In memory only.
  void Learn(const WordList& words, uint32_t messages, bool move, bool is_spam, int64_t today = -1);

  // Header values and totals (of this list, without the custom one).
  uint32_t SpamMessages() const;
  uint32_t GenuineMessages() const;
  uint64_t SpamWords() const;
  uint64_t GenuineWords() const;
  std::string DateText() const;
  std::string InfoText() const;
  size_t WordCount() const;
  // The counts of `word` in this list (not the custom one).
  std::optional<WordCounts> Find(std::string_view word) const;
  bool UseCustom() const { return use_custom_; }
  // The list of "spam.db" + ".usr"; null until the first Load.
  const WordDatabase* Custom() const { return custom_.get(); }

 private:
  friend double ComputeSpamScore(const WordList& words, const WordDatabase& db, bool ignore_missing);
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, WordCounts, Hash, std::equal_to<>>;

  void Clear();

  // Readers pass the turnstile before taking mu_ shared; a writer holds it
  // while it waits for mu_, so a stream of scoring threads cannot starve
  // learning (the shared mutex itself lets new readers in first).
  mutable std::mutex turnstile_;
  mutable std::shared_mutex mu_;
  Map words_;
  uint32_t spam_messages_ = 0;
  uint32_t genuine_messages_ = 0;
  uint64_t spam_words_ = 0;
  uint64_t genuine_words_ = 0;
  std::string date_text_;
  std::string info_text_;
  std::string file_name_;
  bool use_custom_ = false;
  std::unique_ptr<WordDatabase> custom_;
};

// Whether `db` has learned enough for the rule engine: at least
// kBayesMinSpamMessages spam and kBayesMinGenuineMessages genuine messages
// in its totals (with the custom list's when it is in use, as
// ComputeSpamScore counts them).
bool LearnedEnoughForRules(const WordDatabase& db);

// The spam probability (0 to 1) of the words of `words`: Robinson's word
// probabilities (strength 0.45, neutral 0.5) from the message totals, the
// kMaxCombinedWords farthest from 0.5 combined by Fisher's method in sums of
// logarithms, so no evidence is lost to underflow. Words the database lacks
// are left out with `ignore_missing`, else count 0.5. 0.5 when no word takes
// part.
double ComputeSpamScore(const WordList& words, const WordDatabase& db, bool ignore_missing);

}  // namespace antispam
