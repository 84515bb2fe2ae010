// responder.h - automatic replies of a local account: the rejection notice
// for a message that does not fit, the auto-responder's reply and the
// return receipt.
//
// User delivery and list delivery call AutoRespond after they decided what
// happens to a message for one account. Every reply is a new system message
// from the empty sender "<>", marked "Auto-Submitted: auto-replied", written
// to a unique ".tmp" file in the temporary folder and handed to local
// delivery (DeliverTo), which stores or queues it and deletes the file. As
// RFC 3834 section 2 asks, nothing answers list mail, bulk mail or another
// automatic message, and no reply goes to a list of this server
// (automatic_mail.h).
//
//   delivery::AutoRespond(conn, account, delivery::RespondMode::kReply, "<ann@example.com>");
//   delivery::AutoRespond(conn, account, delivery::RespondMode::kReject, recipient,
//                         delivery::RejectCause::kMessageTooLarge);
//
// The responder keeps its history in the mailbox's "respond.dat" (lines of
// "<address>;day number", the address lower-cased in angle brackets) and
// honours the mailbox's "norespond.dat" (";" lists of wildcard patterns).
//
// Policies for the whole file:
// - The history of one mailbox is read, checked and rewritten under one
//   hold of a per-mailbox lock (a fixed table of mutexes keyed by the
//   mailbox folder), so concurrent deliveries to one account neither lose a
//   line nor answer one correspondent twice in the once-only modes. The
//   rewrite goes to a temporary file renamed over "respond.dat": a failure
//   at any moment keeps the earlier history whole.
// - The responder's template is a file of the recipient domain's
//   "autoresp" folder below the configuration folder. A name that is a path
//   (absolute, or holding a separator, ":" or "..") names no template: the
//   reply goes out without body, and no other file is ever mailed out.
// - Days are whole days of base::LocalNow(), so an injected clock
//   (base::ScopedClock) drives the history and the active period.
// - Nothing throws; a check that fails ends the call without a reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/connection.h"
#include "store/accounts/account_record.h"

namespace delivery {

enum class RespondMode : uint8_t {
  kReject = 0,  // the message did not fit: notice to the envelope sender
  kReply = 1,   // the responder's reply, or a return receipt when it is off
};

// Why a rejection notice is sent.
enum class RejectCause : uint8_t {
  kMailboxFull,      // the mailbox (or the domain) is over its limit
  kMessageTooLarge,  // the message is larger than the account allows
};

// Sends the automatic reply of `mode` for the message of `conn`, received
// by `account` at `recipient`. Nothing is sent for a spam message, an
// automatic message (AutomaticMailReason: list, bulk or junk mail, another
// automatic reply or notice, an empty sender or one of this server's own or
// its lists), an excluded sender, outside the responder's active period, for
// a repeated correspondent in modes 2 and 3, to a reply address that may
// not be answered (MayAnswer), or when the reply file cannot be made. The
// reply carries "Auto-Submitted: auto-replied". `cause` chooses the texts
// of a rejection notice; the account record is only read.
void AutoRespond(Connection& conn, const store::UserRecord& account, RespondMode mode, std::string_view recipient,
                 RejectCause cause = RejectCause::kMailboxFull);

// True when no automatic reply may go to `sender`: it is empty or "<>", or
// a line of the account's "norespond.dat" matches it. A missing or
// unreadable file excludes nothing.
bool IsNoRespondSender(std::string_view sender, const store::UserRecord& account);

// True when an item of the ";" list `line` matches: one leading "@" is
// dropped; an item holding "@" is matched against alias@domain, any other
// against the domain, by wildcard, without ASCII case.
bool MatchNoRespondLine(std::string_view line, std::string_view sender_alias, std::string_view sender_domain);

// True when the account's history forbids another reply to `address` now:
// its line exists and (mode 3 with a day in the line) fewer than `days`
// days passed since that day. A missing history forbids nothing.
bool AlreadyResponded(std::string_view address, const store::UserRecord& account, int mode, int days);

// Notes today's reply to `address` in the history (its line replaced, or
// appended). False, with the history unchanged, for "<>", an account
// without a usable mailbox folder, or a failed rewrite.
bool RecordResponse(std::string_view address, const store::UserRecord& account);

// AlreadyResponded and, when it allows a reply, RecordResponse under one
// hold of the mailbox's lock. True when the reply may go (and was noted).
bool ClaimResponse(std::string_view address, const store::UserRecord& account, int mode, int days);

// ClaimResponse on the history file `file` (the lines of "respond.dat",
// stored or native path) of any owner of answers, for the rules' answers:
// true, with today's answer to `address` noted, when the file has no
// answer to it from fewer than `days` days ago; false when it has one,
// when `address` is "<>", or when the note cannot be written (an answer
// the history cannot hold back is not sent). The folder of `file` is made
// when missing.
bool ClaimAnswer(std::string_view file, std::string_view address, int days);

// The address a reply goes to for the header value `value` (Reply-To,
// Return-Receipt-To, as stored): the first mailbox the shared address-list
// reader finds in it, as "<local@domain>"; when the value is no address
// list as it stands, or its address holds an encoded word ("=?"), the same
// of its decoded form. nullopt when neither names a mailbox, decoding gave
// a control character (CR, LF, ...), or the decoded address still holds
// "=?".
std::optional<std::string> ReplyAddressOf(std::string_view value);

// The responder template `name` of `domain`: the native path of the file in
// the domain's "autoresp" folder; "" for an empty name, a name that is a
// path or holds "..", or an unsafe domain.
std::string ResponderTemplatePath(std::string_view domain, std::string_view name);

}  // namespace delivery
