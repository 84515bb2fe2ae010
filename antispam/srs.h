// srs.h - the Sender Rewriting Scheme for mail this server forwards.
//
// A forwarded message leaves with an envelope sender in this server's own
// domain, so the next hop's SPF check sees a sender it may accept, while
// the first sender stays readable inside the address. Only the forward
// direction exists here: SRS addresses are made, never decoded.
//
//   std::string from = antispam::SrsRewrite("secret", "<joe@example.net>", "relay.example",
//                                           base::LocalNow());
//   // "<SRS0=<40 hex digits>=<stamp>=example.net=joe@relay.example>"
//   antispam::SrsAddress parts;
//   if (antispam::ParseSrsAddress(from, parts)) ...   // parts.hash, parts.stamp, ...
//
// Forms (the separator is always "=" in what is written; "+" and "-" are
// read too):
//   SRS0=HASH=STAMP=DOMAIN=LOCAL@FORWARDER
//   SRS1=HASH1=FIRST-FORWARDER==HASH=STAMP=DOMAIN=LOCAL@FORWARDER
// STAMP is the day number since 1970 modulo 1024, HASH the lower-case hex
// SHA-1 of secret + stamp + domain + local@forwarder + secret.
//
// Policies for the whole file:
// - Byte texts; nothing is cut to a field length. The last item of an SRS
//   address (LOCAL@FORWARDER) runs to the end whatever separators LOCAL
//   holds, so "a=b@x" survives a rewrite whole.
// - The null sender ("<>" or empty) is never rewritten: bounces keep it.
// - No shared state; every function is thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/date_time.h"

namespace antispam {

// The days after which the stamp repeats.
inline constexpr int32_t kSrsStampDays = 1024;

// An address split into its SRS parts. For a plain address only
// local_part and domain are filled.
struct SrsAddress {
  bool srs0 = false;            // an SRS0 address (an SRS1 address is reduced to the SRS0 one it carries)
  std::string local_part;       // the first sender's local part
  std::string domain;           // after the "@": the last forwarder (plain: the sender's domain)
  std::string sender_domain;    // the first sender's domain carried inside an SRS address
  int32_t stamp = 0;            // the day stamp carried inside an SRS address
  std::string hash;             // the SRS0 hash
  std::string first_forwarder;  // SRS1 only: the forwarder that made the SRS0 address
  std::string srs1_hash;        // SRS1 only
};

// True for the null sender: nothing is left of `address` once its angle
// brackets and blanks are gone ("<>", "", "< >").
bool IsNullSender(std::string_view address);

// True when `address` (angle brackets allowed) has at least five
// characters, begins with "SRS" in upper case, then "0" or "1", then one
// of "+", "-", "=".
bool IsSrsAddress(std::string_view address);

// Splits `address` into `parts` (cleared first). True for an SRS address;
// false for a plain one, whose local part and domain are then filled (the
// text before and after the first "@"; domain "" without one).
bool ParseSrsAddress(std::string_view address, SrsAddress& parts);

// The day stamp of the local time `now`: whole days since 1970-01-01
// modulo 1024, always in 0..1023.
int32_t SrsTimeStamp(base::DateTime now);

// The 40 lower-case hex digits of SHA-1 over secret + stamp (decimal) +
// domain + local_at_forwarder + secret.
std::string SrsHash(std::string_view secret, int32_t stamp, std::string_view domain,
                    std::string_view local_at_forwarder);

// The SRS form of the envelope sender `sender` for forwarding through
// `forward_domain`, in angle brackets: a plain sender becomes SRS0 (stamp
// of `now`), an SRS0 sender becomes SRS1, an SRS1 sender keeps every part
// and gets `forward_domain` after its last "@". The null sender comes back
// as it was given.
std::string SrsRewrite(std::string_view secret, std::string_view sender, std::string_view forward_domain,
                       base::DateTime now);

}  // namespace antispam
