// local_delivery.h - the local delivery driver: a ready message reaches
// every recipient of its context.
//
// Recipients of local domains go to their account by account type
// (DeliverToAccount); local-domain recipients without an account follow the
// domain's rules (alias and backup domains, administrator aliases, the
// unknown-user forward list or the fallback account), except bounces to
// SRS addresses this server wrote, which go to the address they hold; all
// others are
// gathered into one list for the outgoing queue. Senders get the delivery
// status notifications their NOTIFY words ask for (RFC 3461) about each
// local recipient: with SUCCESS, "delivered" when the message was stored
// somewhere on its way to the recipient (its mailbox, a forward or a copy,
// an account of another kind), "relayed" when it was only queued; with
// FAILURE, a failure notice when it went nowhere (SUCCESS alone asks for
// none). An address named twice in one envelope is served and noticed
// once. Forwards, copies, routes, replies and notices
// come back here through nested contexts; `Connection::depth` counts the
// nesting and ends loops at kMaxDeliveryDepth.
//
//   delivery::Connection conn;
//   conn.message_file = path;
//   conn.sender = "<bob@remote.org>";
//   delivery::SetRecipients(conn, "<ann@example.com>;<carl@remote.net>");
//   bool ok = delivery::DeliverMessage(conn, /*delete_file=*/true);
//
// InstallLocalDelivery() makes this driver the one that DeliverTo and every
// other user of the neighbours seam reach; the libraries call it at start.
//
// Policies for the whole file:
// - An error raised while one recipient is served is caught and logged; it
//   makes the result false and the other recipients are still served.
// - A nested delivery at the depth limit does nothing and counts as
//   success; it writes one log line. Contexts built below a running
//   delivery on the same thread (copies, forwards, notices, replies) carry
//   at least its depth.
// - The message file a caller keeps (DeleteFile false) is back under its
//   name afterwards: a copy made by a header edit replaces it atomically.
// - Runs on the caller's thread; the context is the caller's. Shared data
//   are read through the store's caches; files are written by the modules
//   that own them. Nothing throws.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "delivery/connection.h"
#include "store/accounts/account_record.h"
#include "store/domains/domains.h"

namespace delivery {

// The accounts one DeliverMessage served, as ";" + primary alias + "@" +
// domain + ";" in lower case (the no-duplicate rule, setting 194).
using DoneList = std::unordered_set<std::string>;

// Delivers the message of a ready context (state kReady) to all its
// recipients, then resets the context (ResetConnection, not lists only).
// With `delete_file` the message file is deleted afterwards. The result is
// the AND of every account delivery, unknown-recipient delivery and the
// queue write; true when nothing failed or there was nothing to do (also
// for a context that is not ready, which is only reset). Recipient items
// that SetRecipients refused make it false and get the sender a failure
// notice. The message's work is bounded by DeliveryWork (delivery_work.h):
// past the bound, and at the depth limit, a recipient is dropped (logged)
// and counts as success; a recipient dropped so at its own account (or
// refused by its limits, or unknown and dropped) gets no notice, one whose
// forwards were all dropped gets the failure notice when its NOTIFY words
// ask for FAILURE. A repeated address
// (ASCII case ignored) is skipped.
bool DeliverMessage(Connection& conn, bool delete_file);

// Hands the message to one local account by its kind. `address` is the
// recipient as the caller has it; `index` its index in conn.recipients, or
// -1 for forwards, copies and unknown-user targets. Only user accounts give
// a result of their own; other kinds give true.
bool DeliverToAccount(Connection& conn, const store::UserRecord& account, std::string_view address, int index);

// A recipient `alias`@`domain` of a local domain without an account, by
// the domain's rules. First, unless another host serves the domain (types
// 3 and 4), an address in SRS form that the content checks read back
// (ContentChecks::ReverseSrs: a bounce to a sender this server rewrote) is
// delivered to the address it holds, locally or through the queue; an SRS
// address they do not vouch for is logged and handled as any unknown
// recipient. `done_list` (may be null) is the no-duplicate list of the
// calling DeliverMessage.
bool DeliverUnknownLocal(Connection& conn, std::string_view alias, std::string_view domain, DoneList* done_list);

// Delivers the message to each address of the ";" list `list` ("%%"
// variables expanded first, without includes): local ones by account or by
// the unknown-user rules, others queued one by one. An address repeated in
// the list is served once. False when the delivery or queueing for an
// address failed or an address has no domain part (each such address is logged and, with `failed`, added to
// it as an item of a ";" list; the others are still served); true also for
// an empty list.
bool ForwardToAddresses(Connection& conn, std::string_view list, std::string* failed = nullptr);

// Whether a recipient with the NOTIFY words `notify` (RFC 3461) is to get a
// failure notice when delivery to it fails: with FAILURE, and when it gave
// no NOTIFY words (the default of RFC 3461 4.1: the failure is reported);
// never with NEVER or with words that leave FAILURE out (SUCCESS alone).
bool FailureNoticeAsked(std::string_view notify);

// Notes that the delivery at conn.depth refused its recipient (a limit, an
// unknown address dropped, a bound of the message's work): DeliverMessage
// then sends no success notice for it.
void MarkRecipientRefused(Connection& conn);
// True when the account (by its primary alias) was served already in
// `domain` during this delivery; otherwise notes it in `done_list`.
bool AlreadyDelivered(const store::UserRecord& account, std::string_view domain, DoneList& done_list);

// A route account (kind 4): its condition, copy list and target. False
// when the condition does not hold (nothing delivered) or the target kind
// is unknown.
bool DeliverToRoute(Connection& conn, const store::UserRecord& account);

// Whether `alias` is one of the domain's administrator aliases (only when
// the domain has an administrator address list).
bool IsDomainAdminAlias(const store::DomainRecord& domain, std::string_view alias);

// Makes DeliverMessage the implementation of the neighbours seam
// (delivery::TheNeighbours().DeliverMessage). Idempotent.
void InstallLocalDelivery();

}  // namespace delivery
