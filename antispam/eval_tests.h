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
//   scoring (ScoringDns), the URI tests look at the first 20 distinct link
//   hosts only, and one SPF check serves every SPF test of the message.
// - A block list's A answers inside 127.255.255.0/24 are its error replies
//   and count as no answer.
// - Address lists compare the address in lower case with the lower-case
//   patterns.
// - Thread safety: works on one ScoredMessage, which belongs to one scoring.
#pragma once

#include <string>
#include <string_view>

#include "antispam/rule_scoring.h"
#include "antispam/rule_set.h"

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

}  // namespace antispam
