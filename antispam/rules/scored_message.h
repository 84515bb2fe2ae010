// scored_message.h - the working record of one scoring (rule_scoring.h):
// what the caller knows of the message, the texts the rules search, the
// header's fields as rules ask for them, and the results so far. The eval
// tests and the spam report read and fill it; the scoring makes it.
//
//   antispam::ScoredMessage msg;                  // made by ScoredMessageFrom
//   std::string subject = antispam::RuleHeader(msg, "Subject");
//
// Policies for the whole file:
// - Header values are looked up once per message and name, each through
//   the header's index (a hash probe), and kept in the record's cache.
// - A record belongs to one scoring, on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "antispam/parsed_message.h"
#include "antispam/rules/rule_set.h"
#include "antispam/rules/scoring_dns.h"
#include "antispam/sender/domain_keys.h"

namespace antispam {

// The time the rules of one message may take together, DNS waits not
// counted (those have a deadline of their own). Past it the rules not yet
// tried do not hit, meta rules included, and one log line names the
// message: a hostile text or pattern costs its message this much at most
// (and one search more).
inline constexpr std::chrono::milliseconds kRuleTimePerMessage{5000};

// What the caller already knows about the message.
struct ScoringFacts {
  // "SpamBayesian" and a word database that learned enough
  // (LearnedEnoughForRules): check_bayes hits only then, and with use_bayes
  // it selects score sets 2 and 3.
  bool bayes_in_use = false;
  int32_t text_limit = 0;          // largest part text read, in bytes; 0: no limit of its own
  double bayes_probability = 0;    // 0..1
  int32_t html_parts = 0;
  int32_t text_parts = 0;
  std::string charset;             // normalised: no "-", "_" or blanks, lower case
  std::string sender;              // the envelope sender
  std::string helo;
  DnsSource* dns_source = nullptr;  // where DNS questions go; null: the settings' DNS servers
  std::chrono::milliseconds dns_time = kScoringDnsTime;  // the DNS deadline, from the start of the scoring
  std::string label;                // names the message in log lines (its id); "" the file name
  std::chrono::milliseconds rule_time = kRuleTimePerMessage;
};

// The working record of one scoring.
struct ScoredMessage {
  std::string file_name;
  std::string relay_address;
  std::string plain_text;
  std::string html_text;
  std::string body;                // Subject + CR LF + plain text + CR LF + HTML as plain text
  std::string raw_body;            // plain text + CR LF + HTML text
  std::string full_text;           // the message as stored, up to the text limit; read only for full rules
  std::string header_block;        // CR LF + the header lines + CR LF
  std::string lower_header_block;
  std::string uri_list;            // each link followed by CR LF
  std::string message_ids;
  std::string hit_list;            // "NAME=score\r\n" per rule that scored
  std::unordered_map<std::string, std::string> header_cache;
  HeaderBlockIndex header_index;   // the fields of header_block by name
  std::vector<bool> results;       // one per rule
  // One per rule: what meta expressions read for it (0 not hit, 1 a rule
  // that hit, MetaReading of a meta rule's value).
  std::vector<double> values;
  double message_date = 0;         // the Date header as a UTC day number; 0 when missing or unreadable
  double now = 0;                  // UTC day number
  ScoringFacts facts;
  std::shared_ptr<const RuleSet> rules;
  std::optional<DkMessageCheck> domain_keys;  // made by the first DomainKeys test
  std::optional<DkReadMessage> read_domain_keys;  // what the reading kept for it
  std::optional<ScoringDns> dns;              // made by the first DNS test
  // (set name, answer) of the block-list answers so far, for check_rbl_sub.
  std::vector<std::pair<std::string, std::string>> dns_results;
  std::optional<int> spf_result;              // made by the first SPF test
};

// The value of the header `name` as rules ask for it: "ALL" (the header
// block), "MESSAGEID" (the message ids), "ToCc" (To + CR LF + Cc), or a
// field name with an optional suffix: ":addr" gives the bare address,
// ":raw" the value without decoding encoded words. Only the first field of
// a name counts; folded values are joined with blanks. "" when absent
// (`found` false).
std::string RuleHeader(ScoredMessage& msg, std::string_view name, bool* found = nullptr);

// Whether the relay address is in a trusted network.
bool IsTrustedRelay(const ScoredMessage& msg);

}  // namespace antispam
