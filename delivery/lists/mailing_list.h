// mailing_list.h - delivery of a message to a mailing list: size limit,
// members-only posting, moderation, header rewriting, archive, header and
// footer texts, and the hand-over to the list thread (list_thread.h).
//
//   // local delivery, for an account of kind 1 without the list-server byte:
//   bool ok = delivery::DeliverToMailingList(conn, list_record);   // always true
//
// A message that needs approval is either returned to the poster with a
// request text at its top, or (approval by reply) kept in the list folder
// under a name with a random part, while the owners get a copy whose
// subject carries "$$Msg-Id:" + that name + "$$"; an owner's reply with
// that subject distributes the kept message, or deletes it when the rest
// of the subject begins with "-DELETE".
//
// Policies:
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
#include "store/account_record.h"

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
