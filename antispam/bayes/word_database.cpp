/*
 * Reads a TAB-separated word file into a hash map, adds the words of a message to it in memory,
 * and combines the counts of a message's words into one spam probability. Load comes first and
 * takes no lock: LineSource delivers the lines, Field and Number take them apart, and the counts
 * end up in words_ and the running totals. Learn changes one list under its exclusive lock, while
 * ComputeSpamScore holds shared locks for its whole run. With the custom list in use, Load fills
 * it by a nested call, Learn hands its work over to it, and scoring sums the counts of both lists.
 */
#include "antispam/bayes/word_database.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <mutex>
#include <vector>

#include "antispam/bayes/gamma_chi_square.h"
#include "base/ascii.h"
#include "base/date_time.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/numbers.h"
#include "base/string_unit.h"

namespace antispam {

namespace {

// Lines of a file, each cut to a byte limit, without reading more than one
// buffer ahead.
class LineSource {
 public:
  LineSource(int fd, size_t max_line) : fd_(fd), max_line_(max_line) {}
  // The next line without its line end (and a CR before it); false at the
  // end of the file or on a read error.
  bool Next(std::string& line) {
    // `any` records that this call has seen a byte, so a last line without a line end is still
    // delivered, and an empty line (true) differs from the end of the file (false).
    line.clear();
    bool any = false;
    for (;;) {
      if (pos_ == len_) {
        if (eof_) return any;
        const ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // Set on a read error too, so later calls return false at once instead of reading again.
          eof_ = true;
          return any;
        }
        len_ = static_cast<size_t>(n);
        pos_ = 0;
      }
      any = true;
      const char* start = buf_ + pos_;
      const char* lf = static_cast<const char*>(memchr(start, '\n', len_ - pos_));
      const size_t take = lf != nullptr ? static_cast<size_t>(lf - start) : len_ - pos_;
      // Bytes past the limit are consumed but not kept: with a limit of 255, a 300-byte line gives
      // its first 255 bytes and the next call starts after its line feed. The line may also arrive
      // in pieces when it crosses the end of the buffer.
      if (line.size() < max_line_) line.append(start, std::min(take, max_line_ - line.size()));
      pos_ += take;
      if (lf != nullptr) {
        ++pos_;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
    }
  }

 private:
  int fd_;
  size_t max_line_;
  char buf_[65536];
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// A count as StrToNum reads it, taken as 32-bit unsigned ("2147483648" is
// 2^31); a negative number counts as 0 rather than as a count near 2^32.
// Plain digit runs (every line of a sound file) are read in place.
uint32_t Number(std::string_view s) {
  // Nine digits give at most 999999999, which fits 32 bits; ten could overflow, so they go the
  // long way round.
  if (!s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string_view::npos) {
    uint32_t v = 0;
    for (char c : s) v = v * 10 + static_cast<uint32_t>(c - '0');
    return v;
  }
  const std::string t = base::Trim(s);
  const int32_t v = base::StrToNum(t);
  // The sign is looked up in the text because a large count also comes back negative: "2147483648"
  // has no minus and becomes 2^31 by the cast, "-5" gives 0.
  if (v < 0 && t[0] == '-') return 0;
  return static_cast<uint32_t>(v);
}

// The field `index` of a TAB-separated line, without copying.
std::string_view Field(std::string_view line, int index) {
  // Each turn drops one field and its TAB: index 1 of "a\tb\tc" leaves "b\tc", and the cut at the
  // next TAB gives "b". A line with too few fields gives an empty view. The result points into
  // `line` and lives only as long as its buffer.
  for (int i = 0; i < index; ++i) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return {};
    line.remove_prefix(tab + 1);
  }
  return line.substr(0, line.find('\t'));
}

// The comparison comes before the sum, which would otherwise wrap: for 4294967290 and 10 only 5
// are left, so the result is UINT32_MAX.
uint32_t AddSaturated(uint32_t a, uint32_t b) { return b > UINT32_MAX - a ? UINT32_MAX : a + b; }

// Robinson's probability of a word with these counts.
double WordProbability(double spam, double genuine, double spam_messages, double genuine_messages) {
  // Dividing by the message totals keeps the larger of two unequal collections from dominating.
  // Both totals must be above 0. A word seen 10 times in 10 spam messages and in none of 10
  // genuine ones has p = 1, n = 10 and scores 10.225 / 10.45, about 0.978. The prior keeps the
  // result off 0 and 1, so the caller can take the logarithm of it and of its complement.
  const double a = spam / spam_messages;
  const double b = genuine / genuine_messages;
  const double p = a + b == 0 ? 0.5 : a / (a + b);
  const double n = spam + genuine;
  return (kPriorStrength * kPriorProbability + n * p) / (kPriorStrength + n);
}

}  // namespace

// Takes no lock and leaves file_name_, use_custom_ and custom_ alone, as Load has set the first
// two just before.
void WordDatabase::Clear() {
  words_.clear();
  spam_messages_ = genuine_messages_ = 0;
  spam_words_ = genuine_words_ = 0;
  date_text_.clear();
  info_text_.clear();
}

bool WordDatabase::Load(std::string_view file_name, bool header_only, bool use_custom,
                        const WordDatabaseLimits& limits) {
  file_name_ = std::string(file_name);
  use_custom_ = use_custom;
  Clear();
  bool opened = false;
  base::UniqueFd fd(::open(base::NativePath(file_name).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // The size comes from the open descriptor, so it belongs to the file being read. A directory
  // counts as not opened.
  if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    opened = true;
    LineSource in(fd.get(), limits.max_line_bytes);
    std::string line;
    if (in.Next(line)) {
      const uint32_t announced = Number(Field(line, 0));
      genuine_messages_ = Number(Field(line, 1));
      spam_messages_ = Number(Field(line, 2));
      date_text_ = base::Trim(Field(line, 3));
      info_text_ = base::Trim(Field(line, 4));
      if (!header_only) {
        // A word line takes at least 8 bytes ("w\t0\t0\t0" and its line end):
        // the file's size bounds what is reserved, whatever the header says.
        words_.reserve(std::min<uint64_t>(announced, static_cast<uint64_t>(st.st_size) / 8));
        // Counts word lines only; empty lines do not use up the announced number.
        uint32_t read = 0;
        while (read < announced && in.Next(line)) {
          if (line.empty()) continue;
          ++read;
          std::string_view l = line;
          const size_t t1 = l.find('\t');
          const std::string_view word = base::Utf8Cut(l.substr(0, t1), limits.max_word_bytes);
          WordCounts c;
          // Without a TAB the whole line is the word and its counts stay 0. In
          // "alpha\t46000\t1\t2", `rest` is "46000\t1\t2" and `after_day` is "1\t2".
          if (t1 != std::string_view::npos) {
            std::string_view rest = l.substr(t1 + 1);
            const size_t t2 = rest.find('\t');
            const std::string_view after_day = t2 == std::string_view::npos ? std::string_view() : rest.substr(t2 + 1);
            const size_t t3 = after_day.find('\t');
            c.day = Number(rest.substr(0, t2));
            c.genuine = Number(after_day.substr(0, t3));
            c.spam = Number(t3 == std::string_view::npos ? std::string_view() : Field(after_day.substr(t3 + 1), 0));
          }
          genuine_words_ += c.genuine;
          spam_words_ += c.spam;
          words_.try_emplace(std::string(word), c);  // the first of two equal words is the one found
        }
      }
    }
  }
  // Created even when not in use, so Custom() is not null after a Load. The nested call passes
  // false for use_custom, which ends the recursion after one level; its result is dropped because
  // a missing ".usr" file just means an empty list.
  if (!custom_) custom_ = std::make_unique<WordDatabase>();
  if (use_custom_) (void)custom_->Load(std::string(file_name) + ".usr", header_only, false, limits);
  return opened;
}

void WordDatabase::Learn(const WordList& words, uint32_t messages, bool move, bool is_spam, int64_t today) {
  // The custom list was loaded with use_custom_ false, so this call goes one level deep and the
  // main list stays unchanged.
  if (use_custom_ && custom_) {
    custom_->Learn(words, messages, move, is_spam, today);
    return;
  }
  if (today < 0) today = static_cast<int64_t>(std::floor(base::LocalNow()));
  const uint32_t day = static_cast<uint32_t>(std::clamp<int64_t>(today, 0, UINT32_MAX));
  std::unique_lock<std::mutex> gate(turnstile_);
  std::unique_lock lock(mu_);
  // The turnstile is released only once mu_ is held; until then newly arriving scoring threads
  // queue behind this writer.
  gate.unlock();
  uint64_t& own_total = is_spam ? spam_words_ : genuine_words_;
  uint64_t& other_total = is_spam ? genuine_words_ : spam_words_;
  for (const auto& [word, n] : words.Words()) {
    own_total += n;
    auto it = words_.find(std::string_view(word));
    if (it == words_.end()) it = words_.emplace(word, WordCounts{}).first;
    WordCounts& c = it->second;
    uint32_t& own = is_spam ? c.spam : c.genuine;
    uint32_t& other = is_spam ? c.genuine : c.spam;
    own = AddSaturated(own, n);
    if (move) {
      // Strictly greater, so the unsigned value cannot wrap and a count is never brought down to
      // 0: 3 less 2 gives 1, but 2 less 2 stays 2.
      if (other > n) other -= n;
      if (other_total > n) other_total -= n;
    }
    c.day = day;
  }
  uint32_t& own_messages = is_spam ? spam_messages_ : genuine_messages_;
  uint32_t& other_messages = is_spam ? genuine_messages_ : spam_messages_;
  own_messages = AddSaturated(own_messages, messages);
  if (move && other_messages > messages) other_messages -= messages;
}

// The getters lock one by one, so two calls in a row may straddle a Learn and not belong to the
// same state.
uint32_t WordDatabase::SpamMessages() const {
  std::shared_lock lock(mu_);
  return spam_messages_;
}
uint32_t WordDatabase::GenuineMessages() const {
  std::shared_lock lock(mu_);
  return genuine_messages_;
}
uint64_t WordDatabase::SpamWords() const {
  std::shared_lock lock(mu_);
  return spam_words_;
}
uint64_t WordDatabase::GenuineWords() const {
  std::shared_lock lock(mu_);
  return genuine_words_;
}
std::string WordDatabase::DateText() const {
  std::shared_lock lock(mu_);
  return date_text_;
}
std::string WordDatabase::InfoText() const {
  std::shared_lock lock(mu_);
  return info_text_;
}
size_t WordDatabase::WordCount() const {
  std::shared_lock lock(mu_);
  return words_.size();
}
std::optional<WordCounts> WordDatabase::Find(std::string_view word) const {
  std::shared_lock lock(mu_);
  auto it = words_.find(word);
  if (it == words_.end()) return std::nullopt;
  // Hands out a copy, which stays valid after the lock is gone.
  return it->second;
}

bool LearnedEnoughForRules(const WordDatabase& db) {
  // 64-bit sums, so two 32-bit totals cannot wrap when added.
  uint64_t spam = db.SpamMessages(), genuine = db.GenuineMessages();
  if (db.UseCustom() && db.Custom() != nullptr) {
    spam += db.Custom()->SpamMessages();
    genuine += db.Custom()->GenuineMessages();
  }
  return spam >= kBayesMinSpamMessages && genuine >= kBayesMinGenuineMessages;
}

double ComputeSpamScore(const WordList& words, const WordDatabase& db, bool ignore_missing) {
  const WordDatabase* custom = db.use_custom_ ? db.custom_.get() : nullptr;
  // Always the main list's lock before the custom list's.
  { std::lock_guard<std::mutex> gate(db.turnstile_); }
  std::shared_lock lock(db.mu_);
  // Stays empty without a custom list; otherwise it holds that list's lock until the score is
  // done.
  std::shared_lock<std::shared_mutex> custom_lock;
  if (custom != nullptr) {
    { std::lock_guard<std::mutex> gate(custom->turnstile_); }
    custom_lock = std::shared_lock(custom->mu_);
  }

  double spam_messages = db.spam_messages_;
  double genuine_messages = db.genuine_messages_;
  if (custom != nullptr) {
    spam_messages += custom->spam_messages_;
    genuine_messages += custom->genuine_messages_;
  }
  // Avoids a division by zero for a side with no messages.
  if (spam_messages == 0) spam_messages = 1;
  if (genuine_messages == 0) genuine_messages = 1;

  std::vector<double> f;
  f.reserve(words.Count());
  for (const auto& entry : words.Words()) {
    const std::string_view word = entry.first;
    bool found = false;
    double spam = 0, genuine = 0;
    if (auto it = db.words_.find(word); it != db.words_.end()) {
      found = true;
      spam = it->second.spam;
      genuine = it->second.genuine;
    }
    if (custom != nullptr) {
      if (auto it = custom->words_.find(word); it != custom->words_.end()) {
        found = true;
        spam += it->second.spam;
        genuine += it->second.genuine;
      }
    }
    if (!found && ignore_missing) continue;
    // The counts of both lists are already summed here, so a word in both is one clue, not two. A
    // missing word that is kept takes part as a neutral 0.5.
    f.push_back(found ? WordProbability(spam, genuine, spam_messages, genuine_messages) : kPriorProbability);
  }
  if (f.empty()) return 0.5;
  const size_t n = std::min(f.size(), kMaxCombinedWords);
  // Only the first n places need sorting. Values of 0.5 have distance 0 and come last, so missing
  // words get just the places that stronger clues leave free.
  std::partial_sort(f.begin(), f.begin() + static_cast<ptrdiff_t>(n), f.end(),
                    [](double a, double b) { return std::fabs(a - 0.5) > std::fabs(b - 0.5); });
  // Sums of logarithms instead of running products: a product of many
  // strong clues underflows to 0 long before the evidence is spent.
  double ln_h = 0, ln_q = 0;
  for (size_t i = 0; i < n; ++i) {
    ln_h += std::log(f[i]);
    ln_q += std::log1p(-f[i]);
  }
  const double df = 2.0 * static_cast<double>(n);
  // By Fisher's method, -2 times a sum of n logarithms is compared with a chi-square distribution
  // of 2n degrees of freedom. Spammy words make 1 - f small and drive s towards 1; genuine ones do
  // the same for h. For one word the function is 1 - exp(-x/2), so s = f, h = 1 - f, and the
  // result is f again.
  const double s = ChiSquareCDF(-2 * ln_q, df);
  const double h = ChiSquareCDF(-2 * ln_h, df);
  return std::clamp((s - h + 1) / 2, 0.0, 1.0);
}

}  // namespace antispam
