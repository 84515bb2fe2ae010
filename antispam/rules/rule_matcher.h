// rule_matcher.h - the patterns of a rule set searched together: one pass
// over each text finds the rules that may match it, and only those are
// searched by PCRE2.
//
// Each pattern is read once, when the rule set loads, for the runs of
// bytes ("factors") that every match of it must contain: "/cheap\s+v(i|1)agra/i"
// cannot match a text without "cheap" or "v[i1]agra" in either case. The
// factors of all patterns that search one kind of text are compiled into
// one Hyperscan (or Vectorscan) database; a scan of a text with it names
// the patterns whose factor occurs, and a pattern whose factor does not
// occur certainly does not match. A pattern without factors is scanned
// for an expression of bytes that matches wherever it does (and maybe
// more); patterns whose expression cannot be told either (backreferences,
// "(?x)", ...) are always searched. Such expressions are compiled a few at
// a time into databases of their own beside the one of the factors:
// Hyperscan's compile time grows far faster than their number when many
// share one database, while a scan of a few more small databases costs
// little beside the one that reports the factors. For a long text the reader prefers
// factors whose "reach" is bounded: how far from the start of a match the
// factor ends at most. The scan reports every place of such a factor, and
// a match can start only within the reach before one of them, so a long
// text is searched only from those starts (MatchStarts).
//
//   std::vector<antispam::MatcherPattern> in = ...;       // one per rule, in rule order
//   auto matcher = antispam::RuleMatcher::Build(in);
//   antispam::RuleMatchState state(matcher.get());      // one per scored message
//   if (state.MayMatch(i, body) && base::RegExecute(rule_i_pattern, body) == 1) ...
//   std::vector<std::pair<size_t, size_t>> starts;      // or only where a match may start:
//   if (state.MayMatch(i, body) && state.MatchStarts(i, starts)) ... base::RegExecuteWithin(p, body, first, last)
//   std::string bytes;                                   // what Build made, kept on disk (rule_cache.h)
//   if (matcher->Serialize(bytes)) ... antispam::RuleMatcher::Deserialize(bytes, in)
//
// Policies for the whole file:
// - Soundness before speed: MayMatch is false only when PCRE2 could not
//   match. Anything the pattern reader does not know makes the pattern one
//   that is always searched; a scan that fails makes every pattern of its
//   text a candidate; MatchStarts leaves out only starts at which no
//   match can begin. So hits are exactly those of searching every
//   pattern. Factors are byte sets position by position and are matched
//   byte for byte; letter case is folded only where PCRE2 folds it to the
//   same bytes (ASCII letters; in UTF-8 mode not "k" and "s", which also
//   fold to U+212A and U+017F).
// - Texts are binary-safe; a scan is linear in the text, whatever the
//   number of patterns.
// - Without Hyperscan at build time, or on a processor it does not run on
//   (hs_valid_platform), the matcher is inactive and every pattern is a
//   candidate.
// - Deserialize trusts nothing it reads: every count, index and table is
//   checked against the bytes there are and against the patterns given
//   (each rule a database names is a pattern of that text and header, and
//   each rule scanned for has something to scan for), and Vectorscan
//   checks its own databases (their version, platform and checksum); what
//   does not hold gives no matcher, never a wrong one.
// - Thread safety: a RuleMatcher never changes after Build and serves any
//   number of threads; a RuleMatchState belongs to one scoring (one
//   thread). The scan scratch of a state is taken from a pool of the
//   matcher and given back when the state ends.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace antispam {

// A length without a bound.
inline constexpr int64_t kUnbounded = -1;

// One position of a factor: the bytes that may stand there.
using ByteSet = std::bitset<256>;
// A run of positions that every match of a pattern holds somewhere.
using Factor = std::vector<ByteSet>;

// What one pattern tells a prefilter.
struct PatternPrefilter {
  // Factors one of which every match contains; empty when none can be
  // told or those found would be too weak to help (under two bytes' worth).
  std::vector<Factor> factors;
  // Per factor: the farthest from the start of a match holding it that the
  // factor ends (in the match that holds it there), in bytes; kUnbounded
  // when there is no bound. A match holding the factor where it ends at
  // offset e of a text starts at e - reach or later.
  std::vector<int64_t> reach;
  // An expression over bytes (PCRE2 and Hyperscan syntax alike, read
  // without UTF-8 mode or other options: "\x" escapes, classes, groups
  // and repeats only) that matches every string the pattern matches, and
  // maybe more: assertions and lookarounds are left out, a character
  // PCRE2 reads as UTF-8 is its bytes, a backreference is anything.
  // Empty when the pattern cannot be read.
  std::string expression;
};

// Reads `pattern` (as base::RegComp compiles it with `flags`, in UTF-8
// mode when `utf`). Never fails: a construct the reader does not know
// gives an empty result (the pattern is always searched). The factors are
// the strongest the reader finds, or with `reach_first` the strongest of
// those whose every reach is bounded, when they are worth a scan.
PatternPrefilter ReadPattern(std::string_view pattern, int flags, bool utf, bool reach_first = false);

// ReadPattern(...).factors.
std::vector<Factor> RequiredFactors(std::string_view pattern, int flags, bool utf);

// Whether `factor` occurs in `text` (a plain search, for tests and checks).
bool FactorOccurs(const Factor& factor, std::string_view text);

// The text a pattern searches.
enum class MatchText : uint8_t { kBody = 0, kRawBody = 1, kUri = 2, kFull = 3, kHeader = 4 };
inline constexpr size_t kMatchTexts = 5;

// One rule as the matcher sees it.
struct MatcherPattern {
  bool pattern = false;        // false: not a pattern rule (never asked)
  bool prefilter = true;       // false: always searched (negated rules: their limit results must stay)
  MatchText text = MatchText::kBody;
  std::string header;          // kHeader: the header the rule asks ("Subject", "From:addr", "ALL")
  std::string_view source;     // the pattern as compiled
  int flags = 0;               // base::RegComp flags it was compiled with
  bool utf = true;             // compiled in UTF-8 mode
};

struct MatcherDatabases;

// The compiled factors of a rule set.
class RuleMatcher {
 public:
  // The matcher of `patterns` (index = rule position). Never fails: a
  // factor Hyperscan refuses leaves its rules always searched; without
  // Hyperscan the matcher is inactive.
  static std::shared_ptr<const RuleMatcher> Build(std::span<const MatcherPattern> patterns);
  // The matcher as bytes (its tables and its compiled databases, as
  // Vectorscan serializes them for the processor they were compiled on),
  // for Deserialize. False (and `out` empty) when there is nothing worth
  // keeping: an inactive matcher, or one without a database.
  bool Serialize(std::string& out) const;
  // The matcher that Serialize wrote into `bytes`, for the rules
  // `patterns` (those Build was given). Null when the bytes are not a
  // whole matcher for exactly these patterns (see the file comment), or
  // Vectorscan refuses a database (another version or processor). Without
  // Hyperscan, or on a processor it does not run on, always null.
  static std::shared_ptr<const RuleMatcher> Deserialize(std::string_view bytes,
                                                        std::span<const MatcherPattern> patterns);
  ~RuleMatcher();
  RuleMatcher(const RuleMatcher&) = delete;
  RuleMatcher& operator=(const RuleMatcher&) = delete;

  // Whether scans run at all (Hyperscan present and usable).
  bool active() const;
  // How many rules are searched only when a scan names them.
  size_t prefiltered() const { return prefiltered_; }
  // How many rules the matcher was built for.
  size_t size() const { return group_.size(); }
  // How many compiled databases its scans use (for tests and figures).
  size_t databases() const;
  // What the compiled databases depend on besides the patterns:
  // Vectorscan's version and the processor features it compiles for.
  // Empty without Hyperscan or on a processor it does not run on (no
  // database is ever compiled there).
  static std::string CompilerIdentity();
  // Patterns' expressions compiled together into one database at most
  // (the factors of every rule of a text share one database).
  static constexpr size_t kExpressionsPerDatabase = 8;

 private:
  friend class RuleMatchState;
  friend struct MatcherTables;
  RuleMatcher();

  // Per rule: its text group (kNoGroup: always searched).
  static constexpr uint32_t kNoGroup = UINT32_MAX;
  std::vector<uint32_t> group_;
  // A factor a rule is scanned for: the database and the id it has there,
  // with its reach (PatternPrefilter::reach).
  struct FactorRef {
    uint32_t db = 0;
    uint32_t id = 0;
    int64_t reach = kUnbounded;
  };
  // Per rule: the factors the scans look for on its behalf; empty when the
  // scan looks for its expression, which tells no places.
  std::vector<std::vector<FactorRef>> factors_of_;
  std::vector<MatchText> group_text_;      // per group: the text it searches
  std::vector<std::string> group_header_;  // per group: the header it asks (kHeader)
  // Per group: the databases that hold something of it, in order.
  std::vector<std::vector<uint32_t>> group_dbs_;
  std::unique_ptr<MatcherDatabases> db_;
  size_t prefiltered_ = 0;
};

// The scans of one message.
class RuleMatchState {
 public:
  // `matcher` may be null or inactive: then every rule may match. The
  // matcher must outlive the state.
  explicit RuleMatchState(const RuleMatcher* matcher);
  ~RuleMatchState();
  RuleMatchState(const RuleMatchState&) = delete;
  RuleMatchState& operator=(const RuleMatchState&) = delete;

  // Whether rule `index` may match `text`, the text of its group (the
  // same for every rule of a group: the body, or the value of its header).
  // The first call for a group scans the text; false only when the rule's
  // pattern cannot match it.
  bool MayMatch(size_t index, std::string_view text);

  // The byte offsets of `text` (the text MayMatch scanned for rule
  // `index`) at which a match of the rule's pattern may start, as ranges of
  // first and last offset, in order and apart: every match holds one of
  // the rule's factors, no further from its start than the factor's reach.
  // False when it cannot be told (a rule without a group or scanned for
  // its expression, a factor found more than kMaxFactorPlaces times or
  // one that stands nearly everywhere in text, such as "[a-z]{5}", whose
  // places are not reported; a scan that failed): the whole text is to be
  // searched. Call after
  // MayMatch answered true for the rule. Ranges less than kJoinedGap
  // apart are joined (a search more costs more than those attempts).
  static constexpr size_t kJoinedGap = 64;
  static constexpr size_t kMaxFactorPlaces = 256;
  bool MatchStarts(size_t index, std::vector<std::pair<size_t, size_t>>& starts) const;

 private:
  const RuleMatcher* matcher_;
  [[maybe_unused]] void* scratch_ = nullptr;  // hs_scratch_t, when built with Hyperscan
  std::vector<uint8_t> scanned_;    // per group
  std::vector<uint8_t> candidate_;  // per rule
  std::string padded_;              // the text scanned last, and a line end
  // Per database and factor id: the end offsets of the factor's places in
  // the text of its group (kMaxFactorPlaces + 1 at most).
  std::vector<std::vector<std::vector<uint32_t>>> ends_;
};

}  // namespace antispam
