// list_server_reports.h - the state of one list-server command and the
// report message that answers it.
//
// Every command the list server carries out (list_server.h) is answered by
// a report: a system message whose subject is "List server report: " + the
// outcome and whose body carries, by kind, the help text, the served lists,
// a member's subscriptions, a list's members, or a welcome, goodbye or
// confirmation text.
//
//   delivery::ListServerRequest r;            // filled by the list server
//   r.conn = &conn; r.list_server = account; r.reply_to = "<ann@example.com>";
//   delivery::SendListServerReport(r, delivery::ListReportKind::kHelp, "HELP", false);
//
// Policies for the whole file:
// - A report is written as a flat message file under a unique ".tmp" name
//   in the temporary folder and handed to local delivery through a fresh
//   context (DeliverTo, the file deleted afterwards). A quiet report is not
//   composed at all (the same outcome as composing and deleting it).
// - Every line copied from a file (help, welcome, goodbye, template,
//   served lists, members) is dot-stuffed and ended by CR LF; header values
//   are made header-safe by WriteMessageHeader.
// - A file that cannot be opened leaves its part of the body empty; a
//   report file that cannot be created or written in full is not sent.
// - Names of files come from the records through store::ConfigFilePath (a
//   name leaving the configuration folder reads as no file).
// - One request belongs to one thread; reports read the store's caches and
//   files without keeping state. Nothing throws.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delivery/connection.h"
#include "delivery/text_out.h"
#include "store/accounts/account_record.h"

namespace delivery {

// Byte offsets of the list server's (and a served list's) fields that the
// commands and reports read. Both are mailing-list records (kind 1).
namespace list_offset {
inline constexpr uint32_t kName = 4;              // item 0: display name
inline constexpr uint32_t kOwners = 516;          // text 255, ";" list, "[group]" items
inline constexpr uint32_t kConfirmMode = 773;     // 0 off, 1 subscriber, 2+ owners
inline constexpr uint32_t kMembers = 774;         // text 255: item 0 members/served-lists file, item 1 allowed file
inline constexpr uint32_t kListServer = 1030;     // bool
inline constexpr uint32_t kGreetings = 1032;      // text 255: item 0 welcome, item 1 goodbye file
inline constexpr uint32_t kMemberKind = 1288;     // 0 file ... 6 user group
inline constexpr uint32_t kNeedsPassword = 1801;  // bool
inline constexpr uint32_t kPassword = 1802;       // text 127
inline constexpr uint32_t kQuiet = 1931;          // bool
inline constexpr uint32_t kOwnSender = 1936;      // byte: reports' From is the text of 1937
inline constexpr uint32_t kSenderText = 1937;     // text 127
inline constexpr uint32_t kHelpFiles = 2065;      // text 255: item 0 help, item 1 confirmation template
inline constexpr uint32_t kAllowSubscribe = 2452;
inline constexpr uint32_t kAllowUnsubscribe = 2453;
inline constexpr uint32_t kAllowLists = 2454;
inline constexpr uint32_t kAllowWhich = 2455;
inline constexpr uint32_t kAllowReview = 2456;
inline constexpr uint32_t kFromSubject = 2457;  // bool: the command is the subject
inline constexpr uint32_t kReportSender = 2458;  // 0 "<>", 1 envelope sender, 2 first owner
inline constexpr uint32_t kOwnerReports = 2461;  // bit 1 subscriptions, bit 2 unsubscriptions and changes
inline constexpr uint32_t kRefusals = 2468;      // bits 2 BL, 4 WL, 8 VACATION refused to non-owners
}  // namespace list_offset

// The state of one message's commands.
class ConfirmationBatch;
class ReportBatch;

struct ListServerRequest {
  Connection* conn = nullptr;       // the message being processed; not owned
  store::UserRecord list_server;    // the list server's record
  std::string requester;            // the address a command acts for
  std::string list_name;            // local part "@" domain of the list a command names
  bool is_owner = false;            // the From field names an owner of the list server
  bool allowed = true;              // the current command is permitted
  std::string command;              // the command word in upper case
  std::string command_line;         // the arguments behind the command word
  std::string from_text;            // the decoded "From: " value
  std::string list_server_address;  // the address the message was sent to
  std::string reply_to;             // ";" list of the report's recipients
  store::UserRecord list_record;    // the record of the list named by the command
  // The pending subscriptions of the whole message, written once when it
  // is done; null: each subscription is written on its own. Not owned.
  ConfirmationBatch* confirmations = nullptr;
  // The reports of the whole message, sent when it is done (ReportBatch);
  // null: each report is sent at once. Not owned.
  ReportBatch* reports = nullptr;
};

enum class ListReportKind : uint8_t {
  kError = 0,          // refusals and errors: Text
  kHelp = 1,           // the help file, else the built-in help text
  kLists = 2,          // the served lists
  kWhich = 3,          // the lists an address belongs to
  kRecipients = 4,     // a list's members
  kJoined = 5,         // Text, the welcome file
  kRights = 6,         // a command not permitted: Text
  kPassword = 7,       // a wrong password: Text
  kConfirm = 8,        // the confirmation template, else Text and cLSConfirmA
  kLeft = 9,           // Text, the goodbye file
  kFilterChange = 10,  // a black or white list change: Text
};

// The 76 lines of the built-in help text (without line ends).
std::span<const std::string_view> BuiltInListHelp();

// The From value of the reports of `r`: the list server's sender text
// (byte 1937, in angle brackets when it holds no "<") when byte 1936 is
// set, else [name + " "] + "<" + primary alias + "@" + the domain of the
// address the message was sent to (the first domain when it has none) +
// ">".
std::string ListReportFrom(const ListServerRequest& r);

// Writes the report message (header, body of `kind`, final ".") to `out`.
// `to` starts as r.reply_to and receives the recipients of the delivery
// (kinds 5 and 9 may add the list's owners, who are not named in the To
// field). False when `out` failed.
bool WriteListServerReport(const ListServerRequest& r, ListReportKind kind, std::string_view text, std::string& to,
                           TextOut& out);

// Composes the report of `kind` with `text` and delivers it to r.reply_to
// from the sender byte 2458 chooses, unless `quiet`: at once, or with
// r.reports when the message is done. A recipient that may not be
// answered (MayAnswer: a list or list server of this server, its own
// automatic address, no single mailbox) is left out, with a log line.
// Nothing is sent when the temporary file cannot be made or written.
void SendListServerReport(ListServerRequest& r, ListReportKind kind, std::string_view text, bool quiet);

// The reports of one message's commands. Whoever asked (the message's
// reply address, `asker`) gets one report for the whole message: one
// command's report as it stands, the reports of several commands as one
// message whose subject joins their texts ("; ") and whose body holds each
// report's subject line and body in turn. What a report adds for others
// (a confirmation code for the address a JOIN names, a notice for an
// address or for the list's owners) goes to them in a report of its own,
// so that one message makes at most one report to its sender and one per
// command to others. Send hands them to local delivery in the order of the
// commands; the destructor deletes the files of reports not sent. One
// batch belongs to one thread.
class ReportBatch {
 public:
  // `asker`: the address reports to the message's sender go to ("" none).
  explicit ReportBatch(std::string asker) : asker_(std::move(asker)) {}
  ~ReportBatch();
  ReportBatch(const ReportBatch&) = delete;
  ReportBatch& operator=(const ReportBatch&) = delete;

  // Keeps the written report `file` (a whole message: header, body, ".")
  // with its report text `text` for the recipients `to` (";" list).
  void Add(std::string file, std::string text, std::string to);
  // Sends what was kept, from the sender and with the context of `r`.
  void Send(const ListServerRequest& r);

 private:
  struct Kept {
    std::string file;
    std::string text;
    std::string to;
  };
  std::string asker_;
  std::vector<Kept> kept_;
};

}  // namespace delivery
