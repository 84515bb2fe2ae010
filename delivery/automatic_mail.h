// automatic_mail.h - which messages the server's own mail may answer, and
// which addresses it may go to: the rules of RFC 3834 for automatic
// responses, shared by the responder, the delivery status notices, the
// mailing lists and the list server.
//
//   if (std::optional<std::string> why = delivery::AutomaticMailReason(conn)) {
//     log("no reply: " + *why);   // list mail, bulk mail, another automatic reply, ...
//     return;
//   }
//   if (!delivery::MayAnswer(reply_to)) return;   // never to a list of this server
//
// Policies for the whole file:
// - A message is automatic (nothing the server makes on its own answers
//   it) when its envelope sender is empty ("<>"), this server's own
//   automatic address (IsOwnAutomaticAddress) or a mailing list or list
//   server of this server, or when its header carries "Auto-Submitted: "
//   with any value but "no", "Precedence: " bulk, junk or list, "List-Id: "
//   or another "List-" field (RFC 2369, RFC 2919), or a list's loop mark
//   "X-BeenThere: ".
// - A downloaded message (conn.downloaded) has no envelope of its own:
//   conn.sender was read from its header. The envelope sender it had is
//   the "Return-Path: " field the server that stored it wrote, and an empty
//   one ("Return-Path: <>") makes it automatic too.
// - A list posts no automatic mail (AutomaticPostingReason): nothing with
//   an empty or this server's own envelope sender, or "Auto-Submitted: "
//   other than "no". List mail and bulk mail a person sent to a list (a
//   list that is a member of another) is posted: the lists' own loop mark
//   stops those loops.
// - The header is read once (base::LoadHeaderFields and its limits). A
//   message whose header cannot be read counts as automatic: a check that
//   could not run never lets an answer go.
// - Addresses compare as local delivery finds accounts
//   (store::FindUserByAddress, letter case ignored).
// - Thread-safe: reads the store's caches and the message file only;
//   nothing throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/text/header_fields.h"
#include "delivery/connection.h"

namespace delivery {

// Why the message of `conn` is automatic (see the file comment), as a short
// text for a log line ("Precedence: bulk", "the envelope sender is empty",
// ...); nullopt when it is a message a person sent, which may be answered.
std::optional<std::string> AutomaticMailReason(const Connection& conn);

// The part of AutomaticMailReason that reads the header `fields` only.
std::optional<std::string> AutomaticHeaderReason(const base::HeaderFields& fields);

// Why a list must not distribute the message of `conn` (see the file
// comment): its envelope sender is empty or this server's own automatic
// address, its header carries "Auto-Submitted: " other than "no", or (a
// downloaded message) "Return-Path: <>"; a header that cannot be read, or
// is past its limits, counts as automatic. nullopt for a posting.
std::optional<std::string> AutomaticPostingReason(const Connection& conn);

// Whether `address` is this server's own automatic address: the bounce
// alias (setting 73, "MAILER-DAEMON" when empty) at a local domain, the
// sender of its notices.
bool IsOwnAutomaticAddress(std::string_view address);

// Whether `address` delivers into a mailing list or a list server of this
// server: it finds an account of the mailing-list kind.
bool IsListOfThisServer(std::string_view address);

// Whether a message the server makes on its own may go to `address` (any
// form a header holds, reduced by base::NormalizeAddress): one mailbox
// (IsEnvelopeMailbox), not empty or "<>", neither this server's own
// automatic address nor a list or list server of this server.
bool MayAnswer(std::string_view address);

}  // namespace delivery
