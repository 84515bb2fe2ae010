// download_checks.h - the content checks of a message fetched from another
// server, before it is delivered or stored.
//
// A downloaded message passes the checks of a message received by SMTP,
// each only when its switch is on, in this order: the anti-virus scan
// (after the others instead when setting byte 165 says so), the anti-spam
// score, the external filter plug-ins, the global content filters, the
// rule files with their bypass lists, and the anti-spam actions. A message
// refused by a plug-in, a content filter or a rule file gets a rejection
// notice, sent to the first address of its decoded From field only, unless
// the message is automatic itself or that address is a list of this server
// or its own automatic address (automatic_mail.h: then a log line says
// why no notice went); one
// that a check deletes, holds or quarantines, or that carries a virus the
// scan could not clean, is dropped without a notice. A message the scan
// could not examine goes on (the scan logs why; it is never called clean). The spam verdict goes back into the
// connection so that delivery carries it on.
//
//   std::string sender = "<bob@remote.org>";
//   if (delivery::CheckDownloadedMessage(conn, sender, "<ann@example.com>;")) deliver(conn.file_name);
//
// The anti-virus scan, the anti-spam score and its actions are reached
// through the content checks (content_checks.h; tests install recording
// fakes). The defaults answer as an installation without them: nothing is
// scanned, nothing is scored, the anti-spam actions accept.
//
// Policies for the whole file:
// - The message file is the flat form (connection.file_name); a content
//   filter that rewrites the message leaves the new file's name there.
// - The notice is a flat message file in the temporary folder, delivered
//   through local delivery from "<>" and removed afterwards; a notice that
//   cannot be written or delivered is lost silently, the refusal stands.
// - Runs on the client thread that fetched the message; nothing throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "delivery/connection.h"
#include "delivery/filters/content_filters.h"
#include "net/mailbox_client.h"

namespace delivery {

// The checks of the message connection.file_name with the sender `sender`
// and the resolved recipients `recipients` (";" list, may be empty). The
// virus scan's context (the anti-virus log names the message by its
// Message-Id, the selection goes by its recipients) has `recipients`, or
// where those are cleared (a download into a mailbox) `owner`, the address
// the mailbox belongs to; without either it has none (scanned as always).
// True when the message may be delivered or stored.
bool CheckDownloadedMessage(net::ClientConnection& connection, std::string_view sender, std::string_view recipients,
                            std::string_view owner = {});

// The content checks (anti-spam score and actions, plug-ins, content
// filters, rule files) and the rejection notice. True when the message may
// go on. Without resolved recipients the To field's addresses stand in.
bool FilterDownloadedMessage(net::ClientConnection& connection, std::string_view recipients);

// The bare addresses ("local@domain") that the address-list field value
// `raw` names, as stored (encoded words not decoded: one is part of a
// display name, never an address), read as mail readers read an address
// list: comments, quoted display names and groups are no addresses. A
// value that is no address list is read item by item (items end at ","
// or ";" outside double quotes and angle brackets), each bare.
std::vector<std::string> ListedAddresses(std::string_view raw);

// The first address ListedAddresses gives for a From value as stored; ""
// when there is none or it holds a blank, quote, bracket or line end.
std::string FirstFromAddress(std::string_view raw_from);

// Writes the rejection notice about `refused_file` into the new file
// `notice_file` (created; an existing one is replaced), addressed to
// `recipient`: a multipart/report whose last part is the refused message's
// header (lines cut to 255 bytes). False when the notice cannot be
// written (nothing is left then).
bool SendRejectionNotice(std::string_view refused_file, std::string_view notice_file, std::string_view recipient);

}  // namespace delivery
