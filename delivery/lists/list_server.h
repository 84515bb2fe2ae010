// list_server.h - the list server: a mailing-list account with its
// list-server byte set, which takes commands by mail to subscribe people to
// the mailing lists it serves, let them leave, change their digest and
// vacation flags, list lists, subscriptions and members, and edit the black
// and white lists of their own mailbox. Each command is answered by a
// report (list_server_reports.h); new subscriptions may wait for a
// confirmation reply (list_confirmations.h).
//
//   delivery::DeliverToListServer(conn, list_server_record, "<lists@example.com>");  // always true
//
//   // one command, as the delivery runs it per line:
//   delivery::ListServerRequest r;
//   r.conn = &conn; r.list_server = list_server_record;
//   delivery::PrepareListServerCommand(r);
//   r.command_line = "join news, ann@example.org, Ann, 4";
//   delivery::ProcessListServerCommands(r);
//
// Commands (the word in any case, then the arguments; with the password
// option the first argument is the password, separated by a blank; the
// other arguments are separated by ","):
//   JOIN SUBSCRIBE JOIN-DIGEST SUBSCRIBE-DIGEST  list, address, name, flags
//   DIGEST NORMAL VACATION NOVACATION            list, address
//   LEAVE UNSUBSCRIBE LEAVE-DIGEST UNSUBSCRIBE-DIGEST  list, address
//   LISTS   WHICH [address]   RECIPIENTS|REVIEW list   HELP
//   BL BLACKLIST WL WHITELIST                   entry, account, "REMOVE"
//
// Policies for the whole file:
// - Members files change only through delivery/lists/list_members (under
//   lkListFiles, whole file replaced by a temporary renamed over it); a
//   failed write keeps the old file and sends no success report. A
//   mailbox's "filter.dat" changes the same way under lkListFiles.
// - Header text that becomes a file line (the requester, a full name) loses
//   its control characters; a member text holding ";" would split into
//   fields and is refused with cLSListError.
// - A non-owner's BL or WL changes a mailbox's "filter.dat" only when the
//   message was sent by that account after it authenticated (the context's
//   authenticated, local_sender and sender_account); otherwise cLSRights.
// - A subscription, leave or change acts for exactly one address: the
//   address item (or, without one, the requester) must name one mailbox
//   for the shared address-list reader, hold no control character, ";" or
//   comment marker of the members file ("#", "//", "/*"), and read back
//   from the members line as that same address; anything else is refused
//   with cLSListError. With confirmation mode 1 the code goes only to that
//   address, so the line written names exactly the mailbox that confirmed.
// - No list joins a list: an address that finds a mailing-list account of
//   this server (the list's own, in any spelling, another list or a list
//   server) is refused with cLSNotAllowed and a log line.
// - The subscriptions one message asks for are written to the
//   confirmation file in one rewrite, within its limit per address (a full
//   list gives up its oldest request; list_confirmations.h); a request
//   past the limit, or whose member line would not fit its record whole,
//   is answered with a notice to the sender only, never to the address it
//   names.
// - Automatic mail (automatic_mail.h: a report, an automatic reply, a
//   bounce, a list's copy, mail from this server's own address or one of
//   its lists) carries no commands: it is not read, and nothing answers it.
// - Reports go to one mailbox: the first of the Reply-To read as an
//   address list, else of From, else the envelope sender; never to a list
//   or list server of this server or its own automatic address. The
//   reports of one message are one report to its sender (ReportBatch).
// - Ownership is tested on the From field (not Reply-To), and holds only
//   when the envelope sender is an owner's address too: a forged From
//   alone makes nobody an owner.
// - A BL or WL entry is an address or a wildcard address pattern (letters,
//   digits, 8-bit bytes and ". - _ + @ * ?"); anything else, such as a
//   condition line, is refused with cLSListError and nothing is written.
// - One message answers at most kMaxCommandsPerMessage body commands; a
//   line of its report says the rest were not processed.
// - One request belongs to one thread; nothing throws out of these
//   functions (an error inside one body command is caught and the next
//   line follows).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/connection.h"
#include "delivery/lists/list_server_reports.h"
#include "store/accounts/account_record.h"

namespace delivery {

// Body commands one message may carry, as list managers count them: past
// them the rest of the message is not read, and its report says so. With
// the one report to the sender, one message makes at most this many
// messages to others (codes, notices to the addresses its commands name).
inline constexpr int kMaxCommandsPerMessage = 10;

// What a command word does.
enum class ListCommand : uint8_t {
  kSubscribe,    // JOIN, SUBSCRIBE, JOIN-DIGEST, SUBSCRIBE-DIGEST
  kDigest,       // DIGEST, NORMAL
  kUnsubscribe,  // LEAVE, UNSUBSCRIBE, LEAVE-DIGEST, UNSUBSCRIBE-DIGEST
  kLists,
  kWhich,
  kRecipients,  // RECIPIENTS, REVIEW
  kBlackList,   // BL, BLACKLIST
  kWhiteList,   // WL, WHITELIST
  kVacation,    // VACATION, NOVACATION
  kHelp,
  kUnknown,
};

// One row of the command table: the word (upper case), what it does and
// what a non-owner needs: the list server's byte `allow_byte` set, or the
// bit `refusal_bit` of byte 2468 clear (0 in both: nothing).
struct ListCommandDef {
  std::string_view word;
  ListCommand command;
  uint32_t allow_byte;
  uint8_t refusal_bit;
};

// The row of `word` (compared in upper case); a row with kUnknown for
// any other word.
const ListCommandDef& FindListCommand(std::string_view word);

// A command line taken apart.
struct ParsedListCommand {
  std::string word;       // the first blank-separated word, upper case
  std::string password;   // with `password_first`: the first argument
  std::string arguments;  // the rest, runs of blanks reduced to one
};

// Splits a command line (see the file comment). With `password_first`
// the password is the text of the arguments up to their first blank, and
// the arguments lose it and that blank; an argument text without a blank
// is the password and stays the arguments as well ("join news" with the
// password "news").
ParsedListCommand ParseListServerCommand(std::string_view line, bool password_first);

// Item `index` (0..3) of the arguments split at ",", trimmed.
std::string ListCommandItem(std::string_view arguments, int index);

// Fills requester, from_text, reply_to, list_server_address and is_owner
// from the message of r.conn: requester is the decoded Reply-To, else the
// decoded From, else the envelope sender; reply_to the first mailbox of
// the Reply-To (read as an address list, ReplyAddressOf), else of From,
// else the envelope sender when it is one address ("" when none is), in
// angle brackets; the list-server address is the current recipient, else
// `address`.
void PrepareListServerCommand(ListServerRequest& r, std::string_view address = {});

// Whether an item of the From field names an owner of the list server
// (byte 516, with "[group]" items resolved through "groups.dat") and the
// envelope sender of r.conn is exactly one address of an owner too
// (SingleEnvelopeAddress). False without a context.
bool IsListServerOwner(const ListServerRequest& r);

// The bare address of an envelope sender that is exactly one address:
// "<local@domain>" or "local@domain" (blanks around it ignored), one "@"
// with text on both sides, and none of the bytes IsValidAddressChars
// refuses (";", ",", "<", ">", blanks, controls, ...). nullopt otherwise,
// e.g. for "<owner@x;evil@y>", "<owner@x>evil@y" and "<owner@x;>".
std::optional<std::string> SingleEnvelopeAddress(std::string_view sender);

// Whether the list server serves `list_address`: listed (as a bare
// address, ignoring case) in its served-lists file, or, without one, of
// the same domain as the list-server address. False for a served-lists
// file that cannot be read.
bool IsServedList(const ListServerRequest& r, std::string_view list_address);

// Parses and carries out the command in r.command_line; every outcome is
// answered by a report (quiet list servers leave out the reports of
// changes and refusals).
void ProcessListServerCommands(ListServerRequest& r);

// Delivery to a list server: automatic mail is passed over (a log line
// says why); a confirmation reply (confirmation mode on and a live code in
// the subject) subscribes its member; otherwise the command of the subject
// (byte 2457) or each line of the body up to an empty line or "." is
// carried out, at most kMaxCommandsPerMessage. The pending subscriptions
// are written, then the reports sent, when the message is done. `address`
// is the list-server address when the context has no current recipient.
// The message file stays the caller's. Always true.
bool DeliverToListServer(Connection& conn, const store::UserRecord& list_server, std::string_view address = {});

}  // namespace delivery
