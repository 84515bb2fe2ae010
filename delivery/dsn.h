// dsn.h - delivery status notifications (RFC 3464) for senders who asked
// for them with NOTIFY=SUCCESS.
//
// Local delivery calls SendDsn once for each recipient whose NOTIFY words
// hold "SUCCESS" and whose message was stored somewhere on its way
// (forwards and copies included); for one whose message was only queued it
// sends the relayed form. For a recipient whose NOTIFY words hold
// "FAILURE" and whose message went nowhere it sends the failure notice
// (SendFailureNotice). The notice is a
// multipart/report message from the bounce sender: a text part, a
// message/delivery-status part and the start of the original message
// (message/rfc822, at most about 4096 bytes of it). Its own envelope sender
// is "<>", so no notice is ever sent about a notice; it goes to the
// original envelope sender through local delivery (stored or queued),
// unless that sender is a list or list server of this server or its own
// automatic address (MayAnswer), which get none. It carries
// "Auto-Submitted: auto-replied".
//
//   delivery::SendDsn(conn, /*delivered=*/true, "<ann@example.com>", "");
//
// The notice carries "MIME-Version: 1.0"; its per-recipient fields name
// only the recipients the call is about, as bare addresses, with
// "Action: delivered" (or "relayed" for the relayed form) and
// "Status: 2.0.0". A notice that cannot be written whole is deleted and
// logged. The context's fields are only read (its RET is never changed).
// Runs on the caller's thread; nothing throws.
#pragma once

#include <string>
#include <string_view>

#include "delivery/connection.h"
#include "delivery/text_out.h"

namespace delivery {

// Composes and delivers one notice about the message of `conn` to its
// envelope sender. `recipients` is the ";" list of the recipients the
// notice names; `delivered` chooses the success form, otherwise the relayed
// form naming `remote_host`. Nothing is sent for the null sender or when
// the notice file cannot be made. True when a notice was handed to local
// delivery.
bool SendDsn(Connection& conn, bool delivered, std::string_view recipients, std::string_view remote_host);

// What a failure notice says went wrong: its subject is stDeliveryProblems
// followed by one of these.
inline constexpr std::string_view kNoSuchRecipient = "no such recipient address";
inline constexpr std::string_view kForwardFailed = "the message could not be forwarded";

// The failure notice: the same report about the message of `conn`, sent to
// its envelope sender, naming the items of `recipients` with "Action:
// failed" and "Status: 5.0.0" (local delivery sends it for recipient items
// that name no address, for recipients who asked for failure notices when
// the message was neither stored nor queued for them, and for forwards
// that could not be made). `reason` is what went wrong (see above). With
// `original_recipient` (the envelope recipient whose account forwarded to
// the items of `recipients`) that address is each item's
// Original-Recipient, and the text part names it beside each item. Nothing
// for the null sender. True when a notice was handed to local delivery.
bool SendFailureNotice(Connection& conn, std::string_view recipients, std::string_view reason = kNoSuchRecipient,
                       std::string_view original_recipient = {});

// The boundary of a notice about `message_file`: the DOS date-time of now,
// the file name up to its first ".", "@" and the server name (at most 255
// bytes).
std::string DsnBoundary(std::string_view message_file);

// Writes the message/delivery-status part and the head of the returned
// message part to `out`: per-message fields (Reporting-MTA, the
// envelope id when there is one, Arrival-Date: the time of the message
// file), then for each item of `recipients` Original-Recipient (the item,
// or `original_recipient` when given), Final-Recipient, Action and Status
// (with `failed` also Remote-MTA when `remote_mta` is given and
// Last-Attempt-Date), then the message/rfc822 part head with
// "Return-Path: ". False when `out` failed.
bool WriteDsnReport(const Connection& conn, TextOut& out, std::string_view delimiter_line, std::string_view recipients,
                    bool delivered, std::string_view remote_mta, bool failed, std::string_view original_recipient = {});

}  // namespace delivery
