// outgoing_signing.h - what the anti-spam code adds to the outgoing queue:
// the SRS form of the envelope sender and a DomainKeys signature made with
// the key of the sender's local domain; and, for local delivery, bounces to
// SRS addresses read back to the address they hold.
//
// A local domain that wants its mail signed has "domainkey.dat" in its
// configuration folder, five lines read as written:
//   1  active (a number; 0 = off)      4  canonicalisation: 0 "nofws", 1 "simple"
//   2  selector                        5  the RSA private key, Base64 of its DER
//   3  signing domain ('' = the sender's domain)
//
//   // QueueOutgoing calls SrsRewrite (setting 318) and SignOutgoingMessage
//   // (setting 317) through delivery::TheContentChecks(), which
//   // antispam::SpamChecks (antispam_module.h) answers with these.
//
// Policies for the whole file:
// - Only the domain's own mail is signed. The header names the domain, but
//   anyone can write a header: mail relayed through a forward, route or
//   list from a sender elsewhere with "From: ceo@example.com" is not
//   example.com's mail, so relayed mail is signed only when its envelope
//   sender is an address of the domain its header names.
// - Mail this library writes itself is signed only for the domain it is
//   written for, as the code that writes it decides (the context's
//   written_for, which no message can carry in): an automatic reply for
//   the domain of the account that replies; what the server writes from
//   its bounce address (a delivery notice, a quota warning, a mailbox-full
//   or too-large rejection, a download's rejection notice) and a virus
//   report, mail of the whole server, for the primary domain. Its header
//   may name what an account's fields or templates put there ("respond
//   from", $$SetActualFrom, a Sender line, $$SetSender): when its Sender
//   (else From) domain is not that domain the message leaves unsigned, so
//   one hosted domain's account cannot have its mail signed with
//   another's key. With that domain it is signed from the null sender, or
//   from an envelope sender of the domain. Null-sender mail the library did not write (list copies
//   sent with it, bounces from elsewhere passing a forward) is not signed.
// - The header is read as mail readers read it: the Sender (else From)
//   field as an RFC 5322 address list (base::ReadMailboxList). A message
//   is signed only when its header has one From field and at most one
//   Sender field, and that field names exactly one mailbox (an address
//   in a comment is a comment): a list, a second From field or text that
//   is no address list leaves it unsigned, since a verifier may take
//   another identity from it than the one signed for. The key is that of the domain as the domain table holds
//   it, whatever the letter case of the header.
// - Signing never changes the caller's message file: the signed copy is a
//   new ".tm$" file in the queue folder (left-over ".tm$" files are cleared
//   with the queue's other temporaries), which QueueOutgoing appends to its
//   queue files and deletes.
// - A key file that is inactive, missing, unreadable, names an unknown
//   canonicalisation or holds a key that does not load leaves the message
//   unsigned; the last three are logged (never the key).
// - Thread-safe; no state of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/date_time.h"
#include "delivery/connection.h"
#include "delivery/content_checks.h"

namespace antispam {

inline constexpr std::string_view kDomainKeyFileName = "domainkey.dat";

struct DomainKey {
  int32_t active = 0;
  std::string selector;
  std::string domain;           // '' = the sender's domain
  int32_t canonicalisation = 0;  // 0 "nofws", 1 "simple"
  std::string private_key;
};

// The five lines of the key file `file_name` (line ends removed, nothing
// trimmed; a shorter file leaves the rest empty or 0). nullopt when the
// file cannot be opened.
std::optional<DomainKey> LoadDomainKey(std::string_view file_name);

// True when the envelope sender `envelope_sender` (angle brackets
// allowed) is an address of the local domain `domain` (letter case
// ignored): an account, an alias or a mailing list of it. False for the
// null sender, another domain, or an address no account holds.
bool SentByDomain(std::string_view envelope_sender, std::string_view domain);

// Signs the message of `conn` for the local domain of the one mailbox of
// its "Sender:" (else "From:") field with that domain's key file, but only
// mail that domain sent. A message this library wrote (conn.written_for not empty) is
// signed only when that domain is conn.written_for (letter case ignored)
// and its envelope sender is the null sender or an address of the domain;
// any other only when its envelope sender (conn.sender, as it stands
// before SRS) is an address of that same domain (SentByDomain). Returns
// the name of the signed copy, or "" when the message is not signed.
std::string SignOutgoingMessage(const delivery::Connection& conn);

// Local delivery's reading of a recipient `address` that no account holds
// (delivery::ContentChecks::ReverseSrs): SrsReverse with `secret` and `now`,
// where a hash that does not verify is tried once more with the domain as
// the domain table spells it. `target` is set only for kResolved; `why`
// names any other outcome of an SRS address.
delivery::SrsRecipient ReverseSrsRecipient(std::string_view secret, std::string_view address, base::DateTime now);

}  // namespace antispam
