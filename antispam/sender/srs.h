// srs.h - the Sender Rewriting Scheme for mail this server forwards.
//
// A forwarded message leaves with an envelope sender in this server's own
// domain, so the next hop's SPF check sees a sender it may accept, while
// the first sender stays readable inside the address. A bounce to such an
// address comes back here; SrsReverse reads it back to the address it
// holds when this server made it (its hash verifies with the secret) and
// its stamp is recent.
//
//   std::string from = antispam::SrsRewrite("secret", "<joe@example.net>", "relay.example",
//                                           base::LocalNow());
//   // "<SRS0=<40 hex digits>=<stamp>=example.net=joe@relay.example>"
//   antispam::SrsAddress parts;
//   if (antispam::ParseSrsAddress(from, parts)) ...   // parts.hash, parts.stamp, ...
//   antispam::SrsReversal back = antispam::SrsReverse("secret", from, base::LocalNow());
//   // back.status == SrsReverseStatus::kResolved, back.address == "joe@example.net"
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
// - Reading back trusts nothing the hash does not cover: only the exact
//   form SrsRewrite writes is read, with a non-empty secret (without one
//   anyone could make the hash, and the server would relay for them), a
//   stamp at most kSrsValidDays old, and an address to go to that holds no
//   control character, blank, ";", "<" or ">" (nor, in its domain, "@").
// - The hash runs over domain and local part joined, so a sender whose
//   domain holds "=" (no real domain does) reads back as another split of
//   the same text: an address made of what that sender wrote, no other.
// - No shared state; every function is thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/date_time.h"

namespace antispam {

// The days after which the stamp repeats.
inline constexpr int32_t kSrsStampDays = 1024;
// How many days after its stamp's day an SRS address is read back (the
// default of Mail::SRS and libsrs2): long enough for any bounce, short
// enough that an address seen once is not a relay for ever.
inline constexpr int32_t kSrsValidDays = 21;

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

// What SrsReverse made of an address.
enum class SrsReverseStatus {
  kNotSrs,     // not an SRS address
  kResolved,   // made here, still valid: `address` is where a bounce goes
  kNoSecret,   // no secret is set, so no hash can be trusted
  kMalformed,  // an SRS tag, but not in the form SrsRewrite writes
  kBadHash,    // the hash was not made with the secret over these parts
  kExpired,    // the stamp is more than the valid days old, or from the future
};

struct SrsReversal {
  SrsReverseStatus status = SrsReverseStatus::kNotSrs;
  std::string address;  // kResolved only: the address it holds, without brackets
};

// Reads back the recipient `address` (angle brackets allowed), an address
// SrsRewrite may have made with `secret` for the forwarding domain after
// its "@". SRS0=H=S=D=L@F resolves to "L@D" when H is SrsHash(secret, S,
// D, "L@F"); SRS1=H1=F1==H=S=D=L@F resolves to the SRS0 address it
// carries, "SRS0=H=S=D=L@F1", when H1 is SrsHash(secret, S, F1, "L@F").
// The hash is compared without letter case (a hop may change it). Both
// need the stamp S at most `valid_days` days before the day of `now`
// (counted modulo 1024). Any other outcome names why it was not resolved;
// `address` is then empty.
SrsReversal SrsReverse(std::string_view secret, std::string_view address, base::DateTime now,
                       int32_t valid_days = kSrsValidDays);

// A text for logs: "forged hash", "expired stamp", ...
std::string_view SrsReverseStatusText(SrsReverseStatus status);

}  // namespace antispam
