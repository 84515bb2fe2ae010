// spf.h - Sender Policy Framework checks for the rule engine, and the DNS
// answers of one scoring that they share with the block-list tests.
//
// SpfCheck evaluates the "v=spf1" record of the sender's domain (the HELO
// name when the sender has no domain) for the relay address, with every DNS
// question going through a ScoringDns (scoring_dns.h): each name and type
// is asked once per scoring, and no question waits past the scoring's DNS
// deadline.
//
//   antispam::NetworkDnsSource network;            // the settings' DNS servers
//   antispam::ScoringDns dns(&network);
//   int code = antispam::SpfCheck(dns, "192.0.2.7", "someone@example.test", "mx.example.test");
//   if (code == antispam::kSpfPass) ...
//
// Policies for the whole file:
// - Records and answers are outside input. The RFC 7208 limits hold: at most
//   10 terms that query the DNS (include, a, mx, ptr, exists, redirect) per
//   check, at most 2 of their look-ups without an answer, at most 10
//   exchangers per "mx", the first 10 names of a "ptr"; nesting stops at 20
//   records. Past a limit, or on a syntax error, the check gives
//   kSpfNothing (no SPF test hits).
// - Names compare without letter case (ASCII). An expanded name over 253
//   bytes loses labels from the left.
// - "ptr" and the "p" macro accept a name only when it equals the target
//   domain or ends with "." + target, never by containment.
// - "redirect" acts where it stands in the record (it ends the record).
// - Thread safety: a ScoringDns belongs to one scoring (one thread).
#pragma once

#include <string_view>

#include "antispam/rules/scoring_dns.h"

namespace antispam {

// SPF result codes.
inline constexpr int kSpfNothing = 0;    // nothing checked: no domain, a limit, a syntax error
inline constexpr int kSpfNoRecord = 1;   // the DNS answered without one "v=spf1" record
inline constexpr int kSpfNoAnswer = 2;   // the record's question got no response
inline constexpr int kSpfFail = 3;       // "-"
inline constexpr int kSpfPass = 4;       // "+" or no qualifier
inline constexpr int kSpfNeutral = 5;    // "?", or nothing matched
inline constexpr int kSpfSoftFail = 6;   // "~"

// The SPF result for `ip` (dotted IPv4 or IPv6 text), the envelope
// `sender` (brackets removed) and the `helo` name. The domain is the part
// of the sender after its last "@", or the HELO name when the sender has
// none or ends in "@" (then checked as postmaster@HELO); an empty domain
// or an address that does not parse gives kSpfNothing without a question.
int SpfCheck(ScoringDns& dns, std::string_view ip, std::string_view sender, std::string_view helo);

// The macro expansion of `text` for the current `domain` of a check (RFC
// 7208 7), false when a macro is malformed. Exposed for tests.
bool ExpandSpfMacros(ScoringDns& dns, std::string_view text, std::string_view ip, std::string_view sender,
                     std::string_view helo, std::string_view domain, std::string& out);

}  // namespace antispam
