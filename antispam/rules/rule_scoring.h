// rule_scoring.h - scoring one message file against the rule engine's
// rules: the message as it was read once (parsed_message.h) makes a
// working record (header block, decoded texts, links, message ids, date),
// every rule is tried in
// definition order, the meta rules after them (each after the meta rules
// it names, RuleSet::meta_order), and the scores of the set that fits the
// engine settings are added up, capped and forgiven for trusted relays.
//
//   antispam::ScoringFacts facts;                 // what the anti-spam check already knows
//   facts.text_limit = 256 * 1024;
//   antispam::ScoreOutcome out = antispam::ScoreMessage(file, facts, /*report=*/false,
//                                                       antispam::TheRuleEngine().Current());
//   if (out.total >= rules->settings.required_hits) ...   // out.hit_list: "NAME=1.00\r\n" lines
//
// Policies for the whole file:
// - The message is outside input: header values are looked up once per
//   message and name, each through the header's index (a hash probe);
//   texts are read only up to the text limit; the link
//   list is bounded (kUriListMinBytes); a search that reaches
//   base::RegexLimits counts as no match and a meta expression that does
//   not parse as no hit; the rules of one message together take at most
//   kRuleTimePerMessage; so no message can hang a scoring or end it with
//   an error.
// - "X-Spam-" fields already in the file (any letter case), wherever they
//   stand in a header of any length, are removed from it before scoring,
//   by a new file renamed over it; a file that cannot be rewritten is
//   scored as it is. The reading of the message tells whether there is
//   one, so the file is read again only then.
// - The relay address is the first bracketed address of the header block
//   when it is an IPv4 address or an "IPv6:" literal, else empty.
// - Eval rules reach EvalRuleTest: the DomainKeys tests (with
//   "use_domainkeys 1", one verification per message serving them all, of
//   the canonical text the reading digested) and
//   the tests of eval_tests.h. URI list rules without an eval rule of their
//   own are tested with the meta rules. The DNS
//   questions of the eval rules that will run go out first, side by side,
//   under the scoring's DNS deadline (ScoringFacts::dns_time).
// - In a meta expression a rule that hit reads 1 and a meta rule that hit
//   its value (MetaReading: "meta __N A + B + C" reads 3 when all three
//   hit); a rule that did not hit, or was not evaluated, reads 0.
// - Pattern rules are tried in definition order as if each searched its
//   text; each text is first scanned once for the rules that may match it
//   (the set's RuleMatcher) and the others do not search at all, and in a
//   long text a rule whose scan tells where its matches may start searches
//   only from there (a match found there is searched again over the whole
//   text), with the same results.
// - A uri rule searches each link of the list on its own (a line of the
//   list), as rule authors write them: "^" and "$" hold at the link's ends
//   and no match runs from one link into the next. The scan reads the list
//   once; only the rules it names search link by link.
// - Each scoring owns its working record; the rule set is shared and never
//   changes. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "antispam/parsed_message.h"
#include "antispam/rules/rule_set.h"
#include "antispam/rules/scored_message.h"

namespace antispam {

// Asks of a reading of the message what scoring with `rules` needs: the
// texts up to `text_limit` (the facts' text limit; 0 none), the full text
// when the set has "full" rules, the DomainKeys digest with
// "use_domainkeys 1".
void AddScoringNeeds(ParseOptions& options, const RuleSet& rules, int32_t text_limit);

// Makes `msg` for `rules` from `message`, a reading of the file
// `file_name` with AddScoringNeeds (the file itself is read again only to
// remove forged "X-Spam-" fields, and then for the full text); false when
// the message could not be read.
bool ScoredMessageFrom(const ParsedMessage& message, std::string_view file_name,
                       std::shared_ptr<const RuleSet> rules, const ScoringFacts& facts, ScoredMessage& msg);

// Reads `file_name` into `msg` for `rules`; false when it cannot be read.
bool ParseScoredMessage(std::string_view file_name, std::shared_ptr<const RuleSet> rules, const ScoringFacts& facts,
                        ScoredMessage& msg);

// Whether the meta expression `expression` holds for the rule values so
// far (ScoredMessage::values).
bool EvalMeta(const ScoredMessage& msg, std::string_view expression);

// Whether the eval rule `rule` hits.
bool EvalRuleTest(ScoredMessage& msg, const Rule& rule);

struct ScoreOutcome {
  bool read = false;   // false: the file could not be read (total 0)
  double total = 0;
  std::string hit_list;
  bool out_of_time = false;  // the rules took facts.rule_time; the rest did not hit
  int searches_on_limit = 0;  // pattern searches that ended on base::RegexLimits (no match)
  std::vector<bool> results;  // per rule of the set: whether it hit (meta and "_" rules too)
};

// Scores `file_name` with `rules` (the engine's set in force when null; no
// set at all scores 0). With `report` the spam headers, the report_safe
// message and the subject tag are written into the file (spam_report.h).
ScoreOutcome ScoreMessage(std::string_view file_name, const ScoringFacts& facts, bool report,
                          std::shared_ptr<const RuleSet> rules = nullptr);
// The same for a message already read (ScoredMessageFrom): the anti-spam
// check reads its message once for every test.
ScoreOutcome ScoreMessage(const ParsedMessage& message, std::string_view file_name, const ScoringFacts& facts,
                          bool report, std::shared_ptr<const RuleSet> rules = nullptr);

}  // namespace antispam
