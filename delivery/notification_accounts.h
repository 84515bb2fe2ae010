// notification_accounts.h - notification accounts (account kind 3): for
// each message that meets the account's condition a short notice goes to a
// configured address (sender, recipient, subject, date and the beginning of
// the message's text, split into pieces marked n/N when it is long; or all
// of it in the Subject line; by e-mail or as an instant message), then the
// message is forwarded to the account's forward list.
//
//   delivery::DeliverToNotification(conn, account);   // always true
//   std::string text, pending, piece;
//   int64_t lines = 0;
//   while (delivery::NextBodyChunk(conn.message_file, text, 100, lines, pending, piece)) { ... }
//
// Policies for the whole file:
// - Notices are flat message files in the temporary folder (setting 22),
//   written crash-safe, delivered from a fresh context and deleted by the
//   delivery. Every line of the notice text (body pieces, the prefix file's
//   lines, the expanded head text) that starts with "." gets a second one,
//   so no line of a message ends a notice early.
// - In the subject-only form every CR and every LF of the text, paired or
//   alone (a CR LF pair counts once), becomes one blank.
// - The account's own texts (subject, head text, From text) are expanded
//   without "%%Include" and "%%Exec"; its side files (condition file,
//   prefix file) are named relative to the configuration folder, and a
//   relative name that leaves it names no file.
// - Pieces are cut at byte counts without splitting a UTF-8 sequence; a
//   piece carries at least one character while text remains.
// - "D: " uses the local date "yyyy-mm-dd" and time "hh:nn:ss" of
//   base::LocalNow() (the injectable clock).
// - Runs on the delivering thread with contexts of its own; nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/connection.h"
#include "store/accounts/account_record.h"

namespace delivery {

// Offsets of the notification fields of the account record.
namespace notification_offset {
inline constexpr uint32_t kAddress = 516;           // text 255: receives the notices
inline constexpr uint32_t kTextAsSubject = 772;     // the whole text in the Subject line
inline constexpr uint32_t kPieceSize = 776;         // 32-bit: characters of text per notice
inline constexpr uint32_t kWithTo = 780;            // "T: " recipient
inline constexpr uint32_t kWithFrom = 781;          // "F: " envelope sender
inline constexpr uint32_t kWithSubject = 782;       // "S: " subject
inline constexpr uint32_t kWithBody = 783;          // the message's text in pieces
inline constexpr uint32_t kWithDate = 784;          // "D: " date and time
inline constexpr uint32_t kConditionMode = 785;     // 0 always, 2 by the condition, other never
inline constexpr uint32_t kWhenMatched = 786;       // mode 2: notify when the condition holds
inline constexpr uint32_t kConditionField = 787;    // single condition: header type
inline constexpr uint32_t kConditionOperator = 788; // single condition: operator
inline constexpr uint32_t kConditionValue = 789;    // text 255: single condition: pattern
inline constexpr uint32_t kForwardTo = 1045;        // text 255: ";" list
inline constexpr uint32_t kSenderChoice = 1302;     // 0 "<>", 1 the message's sender, other the From text
inline constexpr uint32_t kMaxNotices = 1303;       // 0 counts as 1
inline constexpr uint32_t kConditionFile = 1304;    // text 255: content-filter file
inline constexpr uint32_t kSubjectText = 1560;      // text 255, with variables
inline constexpr uint32_t kHeadText = 1816;         // text 255, with variables
inline constexpr uint32_t kPrefixFile = 2072;       // text 255: lines put before the text
inline constexpr uint32_t kFromText = 2328;         // text 255, with variables
inline constexpr uint32_t kByInstantMessage = 2584;
}  // namespace notification_offset

// Delivery to a notification account: when the condition mode says so
// (0 always; 2 when the condition file's first filter holds, or, when the
// file does not exist, the single condition of the record; reversed when
// the record says to notify on a miss; other modes never) the notices are
// sent (SendNotification); then the message is forwarded to the forward
// list whatever happened. Always true.
bool DeliverToNotification(Connection& conn, const store::UserRecord& account);

// Composes and sends the notices of the message of `conn` (at most the
// record's number; with the text in pieces, the subjects carry n/N when
// more than one is needed). A notice that cannot be written is skipped.
void SendNotification(Connection& conn, const store::UserRecord& account);

// Appends the next piece of at most `max_length` bytes of the message's
// decoded text (text/plain or untyped part) to `text`. `line_count`,
// `pending` (text read but not given out yet) and `piece` (the last
// piece) are the caller's work state, empty and 0 at the start. Returns
// true while more text remains. A negative `max_length` counts as 0 (no
// text). A file that cannot be read gives no text and false.
bool NextBodyChunk(std::string_view message_file, std::string& text, int32_t max_length, int64_t& line_count,
                   std::string& pending, std::string& piece);

}  // namespace delivery
