// filter_actions.h - what the global content filters do to a message whose
// conditions they match: reject or accept it with a response text, delete
// it, mark it as spam or genuine, run an external filter, forward or copy
// it, edit its header, put header and footer texts into it, write a line
// to a text file, send messages and automatic replies (by e-mail, instant
// message or both), save its attachments (unpacking packages), strip its
// attachments, repair its line ends and put the sender into the tarpit.
//
//   std::string response;
//   bool delete_message = false, custom = false;
//   bool reject = delivery::ApplyFilterActions(conn, response, delete_message, nullptr, custom);
//   if (reject) { /* answer the sender with `response` */ }
//   else if (!delete_message) { /* deliver conn.message_file, which the actions may have replaced */ }
//
// Policies for the whole file:
// - The filters are the snapshot of GlobalContentFilters taken at the
//   start of the call; nothing in the library fills that list.
// - Edits of the message are made on new copies in the temporary folder:
//   conn.message_file names the newest one and the one before is deleted
//   once the new one is complete. A copy that cannot be made leaves the
//   message and conn.message_file as they were.
// - Forwards, copies and sent messages go through local delivery
//   (DeliverTo) from contexts of their own, one level deeper than `conn`.
//   The messages and replies the filters write themselves are automatic
//   mail (rule_mail.h): from "<>", marked "Auto-Submitted: ", never for an
//   automatic message or into a list of the server.
// - A message value expanded into the name of an APPEND file or an
//   EXTRACT folder that holds "\", "/", ":" or ".." becomes "" (see
//   ExpandFileNameVariables). Packages found among saved attachments are
//   restored only inside the extraction folder; a package that fails to
//   restore is kept.
// - The caller's thread does everything; nothing throws; nothing is logged
//   here (the caller logs a rejection).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/connection.h"
#include "delivery/filters/content_filters.h"

namespace delivery {

// Runs the active global filters in order over the message of `conn`; the
// actions of each filter whose conditions hold (EvaluateFilter with `rec`,
// or with a fresh record in global mode when `rec` is null) run in their
// fixed order. Returns true when the message is to be rejected: a REJECT
// stays until an ACCEPT of the same or a later matching filter clears it.
// `response` is the response text of the last matching filter (its
// SMTPMESSAGE, then `custom_response` is true, else its title);
// `delete_message` is set by any matching DELETE and never cleared. STOP
// ends the run after its filter. No matching filter: false, "", false,
// false.
bool ApplyFilterActions(Connection& conn, std::string& response, bool& delete_message, ContentFilterRecord* rec,
                        bool& custom_response);

// Applies header edits: LF-separated lines, each trimmed and starting with
// an operation digit: "0Name: value" sets the field (added at the end of
// the header when missing; the value trimmed and expanded), "0Name" sets it
// empty, "1Name:" or "1Name" removes it, "2".."9" do nothing, and a line
// that starts with any other character is operation 0 on the rest of it.
void ApplyHeaderEdits(std::string_view edits, Connection& conn);

// Writes `text` (expanded) as one CR LF line to the file `file_name`
// (expanded as a file name, then its first double-quoted part replaced by
// the current date and time in that format): the file is written anew
// (crash-safe) when it does not exist or `rewrite` is set, else the line is
// appended in one write and flushed. The test and the write are one hold
// of the flock of the file's folder, so concurrent writers in any process
// keep every line. A relative name lies below the installation folder.
// Nothing happens for an empty name, a missing folder or a file that
// cannot be opened. True when the line was written.
bool AppendToFile(std::string_view file_name, std::string_view text, bool rewrite, Connection& conn);

// Saves the named parts of the message into `folder` (through the
// neighbours' ExtractAttachments, `option` as its overwrite switch); with
// `unpack` each saved ".tdp" package is restored into the folder with
// overwriting and deleted when that succeeded. Returns the number of files
// saved.
size_t ExtractMessageParts(std::string_view folder, bool unpack, bool option, Connection& conn);

// Copies the message into a new temporary file with every CR removed from
// its lines, lines ended by CR LF, a line "." inside the message doubled
// and a final "." line (added when missing); then conn.message_file names
// the copy and the old file is deleted. False, with the file and
// conn.message_file unchanged and no copy left, when the message cannot be
// read or the copy cannot be written.
bool NormalizeMessageFile(Connection& conn);

// Kinds of SendFilterMessage.
inline constexpr uint8_t kSendByMail = 0;
inline constexpr uint8_t kSendByInstantMessage = 1;
inline constexpr uint8_t kSendByBoth = 2;

// Builds a message (the header from WriteTemplateMessage with the first 255
// bytes of `text` as the template, "Auto-Submitted: " of `kind`; the body
// the lines of the file `text` when `is_file`, else the lines of `text`;
// each line expanded for `conn`, or for the new message when there is none;
// from, to and subject expanded for `conn` when given) and sends it: by
// e-mail to `to` (kSendByMail), as an instant message to the first address
// of `to` (kSendByInstantMessage) or both; any other kind sends nothing.
// The e-mail is the rule's own mail (rule_mail.h): none for an automatic
// message of `conn`, to no list of the server, an answer to the sender of
// `conn` at most once in kRuleAnswerDays days (then marked
// "auto-replied"), from the envelope sender "<>" whatever the template
// says. The message file is removed before the call returns. True when
// every sending that was asked for succeeded (an e-mail that may go
// nowhere did not).
bool SendFilterMessage(Connection* conn, std::string_view from, std::string_view to, std::string_view subject,
                       std::string_view text, bool is_file, uint8_t send_type, AutoSubmitted kind);

}  // namespace delivery
