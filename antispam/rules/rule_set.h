// rule_set.h - the rule engine's rules and settings, read from rule files
// in the SpamAssassin configuration syntax.
//
// A folder of rule files ("1*.cf" to "9*.cf", then "custom/*", then
// "local.cf") becomes one immutable RuleSet: the rules in definition order
// (which is also their evaluation order, but for meta rules: see below)
// and the engine settings the files carry. The RuleEngine keeps the set in force and builds a new one when the
// folder, the "no custom rules" switch or "local.cf" changes; a scoring keeps
// the set it began with.
//
//   antispam::RuleEngine& engine = antispam::TheRuleEngine();
//   std::shared_ptr<const antispam::RuleSet> rules = engine.Load(folder, /*no_custom=*/false);
//   int i = rules->Find("BAYES_99");              // -1 when there is no such rule
//   double required = rules->settings.required_hits;
//
// Policies for the whole file:
// - Only the keywords of the table in rule_set.cpp are understood; every
//   other line is ignored without a message. Keywords and rule names are
//   case-sensitive. Rule names, descriptions and zone texts are kept whole.
// - A pattern's text is the rule's own: blanks inside it are kept as
//   written. It is written "/.../flags" or, as Perl reads it, "m" and any
//   delimiter ("m{...}", "m%...%", "m!...!"). Patterns compile once,
//   through base::RegComp with its JIT, and every search of them runs under
//   base::RegexLimits; a pattern that does not compile drops its (new)
//   rule. Meta expressions are parsed once, when the set is finished,
//   and the patterns are read for the factors that let one pass over a
//   text find the rules that may match it (rule_matcher.h). What that
//   compiles is kept beside the rule files of a folder and read back by
//   the next load of the same rules, in any process (rule_cache.h).
// - Meta rules are evaluated in the order their names need, not in
//   definition order: a meta rule may name one defined later, in a later
//   file, or before the rules it names. Meta rules that name each other in
//   a cycle (or one that names itself) read the names of their own cycle
//   as 0 and the rest of their expression as usual; each cycle is named in
//   the log ("SYSTEM", kind 0) when the set is finished, once per load.
//   Body and rawbody rules are tested line by line as the rule language
//   has it: their patterns search with "^" and "$" holding at every line
//   of the text (pattern_flags keeps the flags the rule itself gives). In
//   every rule's text CR LF ends a line as LF does.
// - A rule defined again is the new definition: its kind, test, pattern,
//   header, default value and negation are those of the new line alone.
//   What lines of their own set stays: the score, the description and the
//   URI list a "uridnsbl", "urirhsbl" or "urirhssub" line gave the name
//   (such a line for a rule that exists changes only that). A definition
//   that is invalid leaves the rule as it was.
// - Files of one mask are read in byte order of their names; masks match
//   file names regardless of letter case. Files that cannot be read are
//   skipped and not reported.
// - Thread safety: a RuleSet never changes after loading and is shared by
//   any number of scorings (a compiled pattern serves all threads: every
//   match makes its own match data). RuleEngine::Load and Current may be
//   called from any thread; loads of one engine run one at a time.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "antispam/rules/rule_cache.h"
#include "antispam/rules/rule_matcher.h"
#include "antispam/rules/rule_meta.h"
#include "base/expressions/regex.h"

namespace antispam {

enum class RuleKind : uint8_t { kFull = 0, kHeader = 1, kBody = 2, kUri = 3, kRawBody = 4, kMeta = 5 };
enum class RuleSubKind : uint8_t { kNone = 0, kUriDnsbl = 1, kUriRhsbl = 2, kUriRhssub = 3 };
enum class RuleTest : uint8_t { kNone = 0, kPattern = 1, kExists = 2, kEval = 3 };

// A compiled pattern, freed with the last rule set that uses it.
struct CompiledPattern {
  base::RegexPattern* pattern = nullptr;
  std::string source;  // the pattern as compiled
  int flags = 0;       // the base::RegComp flags it was compiled with
  CompiledPattern(base::RegexPattern* p, std::string s, int f) : pattern(p), source(std::move(s)), flags(f) {}
  ~CompiledPattern() { base::RegFreePattern(pattern); }
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;
};

struct Rule {
  std::string name;
  std::string description;
  RuleKind kind = RuleKind::kFull;
  bool multiple_scores = false;
  std::array<double, 4> scores{1.0, 1.0, 1.0, 1.0};  // by score set
  std::string text;       // meta: the expression; patterns: "/" pattern "/" flags; else the definition
  std::string zone_text;  // URI list rules: the rest of their line
  RuleSubKind sub_kind = RuleSubKind::kNone;
  RuleTest test = RuleTest::kNone;
  std::shared_ptr<const CompiledPattern> pattern;
  int pattern_flags = 0;
  std::string target;    // header rules: the header (with suffix); exists: the name; eval: the function
  std::string argument;  // header rules: the "[if-unset: ...]" default; eval: the text in parentheses
  bool negate = false;   // header rules: "!~"
  std::shared_ptr<const MetaExpression> meta;  // meta rules: the expression, parsed when the set is finished

  // The score for set 0..3; 0 for any other set.
  double Score(int score_set) const { return score_set >= 0 && score_set < 4 ? scores[score_set] : 0.0; }
};

struct AddedHeader {
  enum Kind : uint8_t { kSpam = 0, kHam = 1, kAll = 2 };
  Kind kind = kAll;
  std::string name;   // without "X-Spam-"
  std::string value;  // a template
  bool removed = false;
};

struct ListEntry {
  enum List : uint8_t { kBlacklist = 0, kWhitelist = 1, kMoreSpam = 2, kAllSpam = 3 };
  List list = kBlacklist;
  bool sender = false;  // "..._from"; else the recipient lists
  std::string pattern;  // lower case, wildcards "*" and "?"
  bool removed = false;
};

struct EngineSettings {
  double required_hits = 0;  // "required_hits" or "required_score", whichever comes last
  bool use_bayes = true;
  bool fold_headers = false;
  std::string subject_tag;
  bool rewrite_subject = false;
  int32_t report_safe = 0;
  bool bayes_auto_learn = false;
  std::string report_contact;
  int32_t rbl_timeout = 0;
  bool skip_rbl_check = false;
  bool dns_available = false;
  bool use_spf = false;
  bool use_surbl = true;
  bool use_domainkeys = false;
  std::vector<AddedHeader> added_headers;
  std::vector<std::string> trusted_networks;  // masks for base::MatchIPMask
  std::vector<std::string> allowed_charsets;  // empty: no restriction
  std::vector<ListEntry> address_lists;
  std::string host_name;  // set by the caller after loading
  std::string report_template;
  double maximum_score = 0;  // set by the caller after loading
};

// The rules and settings of one load.
struct RuleSet {
  std::vector<Rule> rules;
  EngineSettings settings;
  std::unordered_map<std::string, size_t> index;  // rule name -> position
  // The positions of the meta rules (kind kMeta, URI list rules too) in
  // the order they are evaluated, made by Finish: each after the meta
  // rules it names, wherever they are defined; the rules of a cycle
  // together, in definition order.
  std::vector<uint32_t> meta_order;
  bool has_full_rules = false;                     // any "full" pattern rule: scoring reads the stored text
  // The patterns of the rules searched together (rule_matcher.h), built
  // by Finish for `rules` as they are then; null: every pattern searched.
  std::shared_ptr<const RuleMatcher> matcher;

  // The position of the rule named `name` (exactly), -1 when none.
  int Find(std::string_view name) const;
};

// Builds rule sets line by line, as the rule files are read.
class RuleSetBuilder {
 public:
  RuleSetBuilder();
  // One line as a rule file holds it (comments are stripped here).
  void AddLine(std::string_view line);
  // Every line of the text of one rule file.
  void AddFileText(std::string_view text);
  // The set with the defaults that loading fills in (required hits 3.0,
  // subject tag "*****SPAM*****", RBL time-out 15), its meta expressions
  // parsed and ordered (cycles logged) and its matcher built. The builder
  // is empty afterwards.
  std::shared_ptr<RuleSet> Finish();
  // The same without the matcher (`matcher` null), for a caller that
  // takes it from elsewhere (rule_cache.h).
  std::shared_ptr<RuleSet> FinishRules();

 private:
  void AddRule(RuleKind kind, std::string_view name, std::string_view text, RuleSubKind sub_kind);
  std::shared_ptr<RuleSet> set_;
};

// `line` without its comment: a line whose first character is "#" is
// empty; otherwise it ends before the first "#" that has no backslash in
// front, and each backslash-"#" before that point becomes "#".
std::string StripRuleComment(std::string_view line);

// The rules of `set` as the matcher sees them (index = rule position).
// The views in them point into the set's patterns: valid while it lives.
std::vector<MatcherPattern> MatcherPatternsOf(const RuleSet& set);

// The rule files of `folder` (native or stored form) in the order loading
// reads them: "1*.cf" to "9*.cf", then, unless `no_custom`, every file of
// "custom/", then "local.cf"; each named by its path in the folder
// ("custom/x.cf"). Files that cannot be read are left out.
std::vector<RuleFileText> ReadRuleFolder(std::string_view folder, bool no_custom);

// Reads the rule files of `folder` (ReadRuleFolder) into a rule set. Its
// matcher comes from the folder's cache of compiled rules when that holds
// these very rules, else it is compiled and the cache written
// (rule_cache.h); `outcome`, when given, says which. A missing folder
// gives an empty set with the defaults.
std::shared_ptr<RuleSet> LoadRuleFiles(std::string_view folder, bool no_custom, RuleCacheOutcome* outcome = nullptr);

// The rule set in force and when to build a new one.
class RuleEngine {
 public:
  // The set for `folder` and `no_custom`: a new one when either differs
  // from the last load, when "local.cf" changed (its time or size), or on
  // the first call; otherwise the set in force. `host_name` and
  // `maximum_score` go into the settings of a new set. Calls that arrive
  // while a load is under way wait for it and take its set when it is the
  // one they ask for: checks that start together share one load.
  std::shared_ptr<const RuleSet> Load(std::string_view folder, bool no_custom, std::string_view host_name = {},
                                      double maximum_score = 0);
  // The set in force; nullptr before the first load.
  std::shared_ptr<const RuleSet> Current() const;
  // Forgets the set in force (the next Load reads the files).
  void Reset();
  // How many times Load read the rule files since the process began.
  uint64_t loads() const;

 private:
  // What a set was loaded for.
  struct Source {
    std::string folder;
    bool no_custom = false;
    std::string host_name;
    double maximum_score = 0;
    int64_t stamp = -1;
    bool operator==(const Source&) const = default;
  };
  mutable std::mutex mu_;
  std::condition_variable loaded_;  // a load ended
  std::shared_ptr<const RuleSet> current_;
  Source source_;
  bool loading_ = false;
  uint64_t loads_ = 0;
};

RuleEngine& TheRuleEngine();

struct SpamSettingsValue;

// The process's rule set for the anti-spam settings `settings`: the folder
// "SpamAssassinRulesPath", or the spam folder + "rules\" when that is
// empty; custom rules skipped with "SpamAssassinNoCustom"; the host name of
// the settings record and "SpamAssassinMaxScore" (in points) in its
// settings. Loads through TheRuleEngine(), so an unchanged folder is read
// once.
std::shared_ptr<const RuleSet> RulesForSettings(const SpamSettingsValue& settings);

}  // namespace antispam
