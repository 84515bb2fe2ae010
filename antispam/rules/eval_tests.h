// eval_tests.h - the named tests of the rule engine's "eval:" rules and URI
// list rules: Bayes range, date shift, HTML and subject checks, illegal
// characters, foreign charsets, the address lists, DNS block lists for the
// relay address and for the links of the message, and SPF.
//
//   // rule: header RCVD_IN_X eval:check_rbl('x', 'list.example.test.', '127.0.0.2')
//   bool hit = antispam::EvalTest(msg, rule);      // msg: a ScoredMessage being scored
//   std::string zone = antispam::EvalArg(rule.argument, 1);   // "list.example.test."
//
// Policies for the whole file:
// - Messages, rule arguments and DNS answers are outside input; a test
//   answers hit or no hit and never fails otherwise. An unknown test name
//   is no hit.
// - DNS work per message is bounded: every name and type is asked once per
//   scoring (ScoringDns) and no question waits past the scoring's DNS
//   deadline, the URI tests look at the first 20 distinct link hosts only,
//   and one SPF check serves every SPF test of the message.
// - The questions of a scoring go out side by side: AskDnsAhead runs the
//   DNS tests dry, in rounds, and asks what each round found together, so
//   a name server that never answers costs the scoring its DNS deadline
//   once and takes no answer from the other questions.
// - A block list's A answers inside 127.255.255.0/24 are its error replies
//   and count as no answer.
// - Address lists compare the address in lower case with the lower-case
//   patterns.
// - Thread safety: works on one ScoredMessage, which belongs to one scoring.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "antispam/rules/scored_message.h"
#include "antispam/rules/rule_set.h"

namespace antispam {

// Argument `index` (from 0) of an eval call's argument text: the item
// between commas, trimmed; an item holding a quote loses its first and last
// characters ("'0.5'" -> "0.5"). "" when there is no such item.
std::string EvalArg(std::string_view arguments, int index);

// Whether the eval test of `rule` hits for `msg`. A URI list rule
// ("uridnsbl", "urirhsbl", "urirhssub") without an eval call of its own
// tests its own zone.
bool EvalTest(ScoredMessage& msg, const Rule& rule);

// The most distinct link hosts the URI tests look at per message.
inline constexpr size_t kMaxUriHosts = 20;

// The most rounds of questions AskDnsAhead asks ahead (each round may need
// the answers of the one before: a link host's address, then its listing;
// a chain of SPF records).
inline constexpr int kMaxDnsRounds = 10;

// Asks ahead, side by side, the DNS questions that the eval tests of
// `rules` will ask for `msg`; the tests then find their answers in
// msg.dns. Rules that ask nothing are passed over.
void AskDnsAhead(ScoredMessage& msg, const std::vector<const Rule*>& rules);

}  // namespace antispam
