// mailing_list.h - delivery of a message to a mailing list: size limit,
// members-only posting, moderation, header rewriting, archive, header and
// footer texts, and the hand-over to the list thread (list_thread.h).
//
//   // local delivery, for an account of kind 1 without the list-server byte:
//   bool ok = delivery::DeliverToMailingList(conn, list_record);   // always true
//
// A list never distributes automatic mail (AutomaticPostingReason: an
// empty or this server's own envelope sender, "Auto-Submitted: " other
// than "no"): such a message is dropped with a log line, neither posted nor
// sent to the owners nor answered.
//
// A message that needs approval is either returned to the poster with a
// request text at its top, or (approval by reply) kept in the list folder
// under a name with a random part, while the owners get a copy whose
// subject carries "$$Msg-Id:" + that name + "$$"; an owner's reply with
// that subject distributes the kept message, or deletes it when the rest
// of the subject begins with "-DELETE".
//
// Every posting a list sends carries the list's mark, a field
// "X-BeenThere: " + the list's own address (primary alias "@" its domain as
// the domain table spells it); a posting that arrives with the list's own
// mark has been through it already and is not distributed again (a log line
// says so). A list thus never sends a posting around a loop of lists, or of
// a list that is its own member, more than once. The members' copies and
// the owner copy also carry "List-Id: " (ListId) and "Precedence: bulk" in
// place of the posting's own fields of those names, so that no responder
// answers them (RFC 2919, RFC 3834); a moderation request carries the mark
// and "Auto-Submitted: auto-generated". No copy goes to the list itself
// (IsListItself), whatever its owners or members name; an approval request
// that would go back to the poster of an automatic posting, or to an
// address the server does not answer (MayAnswer), is not sent.
//
// Policies:
// - One list, one folder: the list folder is named by the domain as the
//   domain table spells it, whatever the letter case of the address the
//   posting came to.
// - An approval reply acts only on a posting held for the list: a name of
//   the form the list gives held postings (IsPendingPostingName) naming a
//   plain file of the list folder. Any other name changes nothing; the
//   sender gets a notice.
// - The caller's message file is never changed: every edit is made on
//   copies in the temporary folder, and every copy is gone when the call
//   returns (the thread deletes its own).
// - A posting is expanded without includes or commands: "%%Exec" and
//   "%%Include" in a message stay text. Values from the message or its
//   envelope never become part of a path: a pending name of an approval
//   reply must be a plain file name.
// - Archive records are appended under the list files' lock (lkListFiles
//   and its flock), so records of concurrent postings never mix; a record
//   is whole or absent: a failed write is cut back at once, one a kill
//   ended by the next writer, and the subject list names only whole
//   records.
// - Runs on the delivering thread; nothing throws; results are Booleans.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "delivery/connection.h"
#include "store/accounts/account_record.h"

namespace delivery {

// Delivers the message of `conn` (its current recipient is the list
// address) to the list `list`. Always true; conn.message_file names the
// caller's unchanged file again on return.
bool DeliverToMailingList(Connection& conn, const store::UserRecord& list);

// The members-only test: kinds 1-4 admit a poster who has an account in a
// local domain (kind 3 and 4 with byte 1022 or 1284 of that account set);
// kinds 0, 5 and 6 look the envelope sender up in the members file, the
// database export or the group (SenderInMemberFile). False when the source
// cannot be read (kind 5: db.so missing or failing).
bool IsAllowedPoster(Connection& conn, const store::UserRecord& list);

// The field that marks the postings a list sends; its value is the list's
// own address.
inline constexpr std::string_view kListMarkField = "X-BeenThere: ";

// The List-Id of the list `list` of `domain` (the domain as the domain
// table spells it): "<" + primary alias + "." + domain + ">", lower case,
// every byte a dot-atom cannot hold made "-" (RFC 2919).
std::string ListId(const store::UserRecord& list, std::string_view domain);

// The domain `domain` (any letter case; "" for none) as the domain table
// spells it: the name of its entry, the first domain for "", and for a
// name the table does not know the name in lower case.
std::string ListDomainName(std::string_view domain);

// Whether `name` has the form of a held posting's file: the node text, the
// 14 digits of the time and 4 upper-case hexadecimal digits of a unique
// file name, "_", 16 upper-case hexadecimal digits, ".tmp". The archive
// ("yyyymmdd.tmp", "yyyymmdd.lst") and every other file of a list folder
// have other names.
bool IsPendingPostingName(std::string_view name);

// Whether the message `message_file` carries the mark of the list
// `list_address`: a "X-BeenThere: " field (any of them) naming that address,
// compared as bare addresses without ASCII case. False for a file that
// cannot be read.
bool CarriesListMark(std::string_view message_file, std::string_view list_address);

// What an owner's approval reply asks for.
struct ApprovalReplySubject {
  bool delete_mode = false;  // "-DELETE" (any case) begins the subject after the password
  std::string id;            // the pending message's file name
};

// Reads the decoded subject of an approval reply: the password is removed
// only when the subject begins with it; the name is the trimmed text after
// the first "$$Msg-Id:" (any case) up to the next "$$". nullopt when there
// is no token, or the name is empty or not a plain file name (holds "\",
// "/", ":" or "..").
std::optional<ApprovalReplySubject> ParseApprovalReply(std::string_view subject, std::string_view password);

// One extra header field of a list.
struct ExtraField {
  std::string name;   // the first word of the line + " " ("X-List: ")
  std::string value;  // the rest, runs of blanks made one, trimmed
};

// The extra header lines of a list's setting (already expanded): lines
// ended by LF, read until the first empty one.
std::vector<ExtraField> ParseExtraFields(std::string_view text);

// The list folder: the mail folder + `domain` + "/" + the list's primary
// alias + "/", native form. kUnsafePath for a domain or alias that is not a
// plain name, kNotFound when no mail folder is set.
base::Result<std::string> ListFolder(const store::UserRecord& list, std::string_view domain);

// Appends the day's archive records of `message_file` to the list folder of
// `domain` (made when missing): the subject line to Stamp + ".lst", the
// record (header lines, the decoded text, the delimiter line) to Stamp +
// ".tmp", Stamp being today's local date "yyyymmdd". The record is
// written and flushed first, then its subject; meanwhile the list folder's
// ".archive.pending" names the two files' lengths before them, and a
// record that could not be written whole (or whose writer was killed, at
// the next call) is cut off both files. Nothing is written when either
// file cannot be opened.
void ArchiveListMessage(std::string_view message_file, const store::UserRecord& list, std::string_view domain);

// Sets the header field `field` ("From: ") of conn.message_file to
// `value`: replaced when present, else added as the last header line. The
// previous copy is deleted. False when no copy could be written.
bool SetListHeader(Connection& conn, std::string_view field, std::string_view value);

}  // namespace delivery
