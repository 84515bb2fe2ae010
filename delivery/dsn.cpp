// dsn.cpp - delivery status notifications.
#include "delivery/dsn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/date_time.h"
#include "base/files/paths.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "delivery/automatic_mail.h"
#include "delivery/mailbox_store.h"
#include "delivery/setting_values.h"
#include "delivery/settings.h"
#include "store/accounts/mailbox_names.h"
#include "store/config/message_texts.h"
#include "store/domains/addresses.h"
#include "store/domains/domains.h"
#include "store/log/log.h"

namespace delivery {

namespace {

std::string Text(std::string_view name) { return store::FindMessageText(name).value_or(""); }

// The items of a ";" list, trimmed, as bare addresses, up to the first
// empty one; one pass over the list.
std::vector<std::string> BareItems(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < list.size()) {
    const size_t end = std::min(list.find(';', start), list.size());
    const std::string item = base::Trim(list.substr(start, end - start));
    if (item.empty()) break;
    out.push_back(HeaderSafe(base::NormalizeAddress(item, true)));
    start = end + 1;
  }
  return out;
}

// Takes the modification time of the message file as the arrival time, and falls back to the
// current time when the file can't be examined.
std::string ArrivalDate(std::string_view message_file) {
  struct stat st {};
  if (::stat(base::NativePath(message_file).c_str(), &st) == 0) {
    return base::RFC822DateFromDateTime(base::DateTimeFromUnixLocal(st.st_mtime));
  }
  return base::RFC822DateNow();
}

}  // namespace

// Joins the current time as a number, the file's base name up to its first dot, "@" and the server
// name. Since the time is part of it, a later call can give another value, so a caller must
// compute the boundary once and reuse it for the header and each delimiter line.
std::string DsnBoundary(std::string_view message_file) {
  std::string name(message_file);
  size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  size_t dot = name.find('.');
  // Cuts at the first dot, not the last: "q\ab12.x.tmp" gives "ab12". A name without a dot adds
  // nothing to the boundary.
  name = dot == std::string::npos ? std::string() : name.substr(0, dot);
  std::string b = std::to_string(base::DateTimeToDos(base::LocalNow())) + name + "@" + ServerName();
  // A boundary may not hold a double quote or a line break.
  for (char& c : b) {
    if (c == '"' || c == '\r' || c == '\n' || c == '\0') c = '_';
  }
  return std::string(base::Utf8Cut(b, 255));
}

// Writes the machine-readable part and then opens the message/rfc822 part. The text ends right
// after the Return-Path line, with no blank line and no closing delimiter, so the caller must
// append the original's header lines next; SendNotice does this with AppendOriginalToReport.
bool WriteDsnReport(const Connection& conn, TextOut& out, std::string_view delimiter_line, std::string_view recipients,
                    bool delivered, std::string_view remote_mta, bool failed, std::string_view original_recipient) {
  const std::string original =
      original_recipient.empty() ? std::string() : HeaderSafe(base::NormalizeAddress(original_recipient, true));
  std::string t = std::string(delimiter_line) + "\r\nContent-Type: message/delivery-status\r\n\r\n";
  t += "Reporting-MTA: DNS; " + HeaderSafe(ServerName()) + "\r\n";
  if (!conn.env_id.empty()) t += "Original-Envelope-ID: " + HeaderSafe(conn.env_id) + "\r\n";
  t += "Arrival-Date: " + ArrivalDate(conn.message_file) + "\r\n";
  for (const std::string& r : BareItems(recipients)) {
    // The leading line break makes the blank line that separates this recipient's group of fields
    // from the fields before it. Without a given original recipient, the final address is used for
    // both fields.
    t += "\r\nOriginal-Recipient: RFC822; " + (original.empty() ? r : original) + "\r\nFinal-Recipient: RFC822; " + r +
         "\r\n";
    // A failure takes precedence, so the delivered flag matters only when failed is false.
    if (failed) {
      t += "Action: failed\r\nStatus: 5.0.0\r\n";
    } else {
      t += std::string("Action: ") + (delivered ? "delivered" : "relayed") + "\r\nStatus: 2.0.0\r\n";
    }
    if (!remote_mta.empty()) t += "Remote-MTA: DNS; " + HeaderSafe(remote_mta) + "\r\n";
    if (failed) t += "Last-Attempt-Date: " + base::RFC822DateNow() + "\r\n";
  }
  t += "\r\n" + std::string(delimiter_line) + "\r\nContent-Type: message/rfc822\r\n\r\n";
  t += "Return-Path: " + HeaderSafe(conn.sender) + "\r\n";
  return out.Write(t);
}

namespace {

enum class NoticeKind { kDelivered, kRelayed, kFailed };

// Declared ahead because the two public functions below call it before its definition. The default
// arguments stand here only and must not be repeated there.
bool SendNotice(Connection& conn, NoticeKind kind, std::string_view recipients, std::string_view remote_host,
                std::string_view reason = {}, std::string_view original_recipient = {});

}  // namespace

bool SendDsn(Connection& conn, bool delivered, std::string_view recipients, std::string_view remote_host) {
  return SendNotice(conn, delivered ? NoticeKind::kDelivered : NoticeKind::kRelayed, recipients, remote_host);
}

bool SendFailureNotice(Connection& conn, std::string_view recipients, std::string_view reason,
                       std::string_view original_recipient) {
  return SendNotice(conn, NoticeKind::kFailed, recipients, "", reason, original_recipient);
}

namespace {

// Builds the header, the readable text and the status part in memory, writes them to a temporary
// file, appends the start of the original and hands the file to DeliverTo. The checks that can
// refuse a notice come before the file is made, so those returns leave nothing to remove.
bool SendNotice(Connection& conn, NoticeKind kind, std::string_view recipients, std::string_view remote_host,
                std::string_view reason, std::string_view original_recipient) {
  const bool delivered = kind == NoticeKind::kDelivered;
  const bool failed = kind == NoticeKind::kFailed;
  std::string alias, domain;
  store::SplitAddress(conn.sender, alias, domain);
  if (alias.empty()) return false;
  // A sender that is this server's own or one of its lists gets no notice:
  // the notice would come back into the list, or to the server itself.
  if (!MayAnswer(conn.sender)) {
    store::WriteLog(
        static_cast<uint32_t>(::gettid()), 0, "SYSTEM",
        "No delivery notification to " + HeaderSafe(conn.sender) + ": a list or the automatic address of this server",
        1);
    return false;
  }
  const std::string temp = TempFolder();
  if (temp.empty()) return false;
  auto report = store::UniqueFileName(temp, ".tmp");
  if (!report) return false;

  // This value is read from the message file and goes into the notice's own header, while
  // conn.env_id feeds the status part and the readable text.
  const std::string envelope_header =
      std::string(base::Utf8Cut(base::GetFileHeaderStr(conn.message_file, "Original-Envelope-Id: "), 255));
  // The reason is joined directly to the failure text, so any separator has to come from one of
  // the two.
  const std::string subject = failed ? Text("stDeliveryProblems") + std::string(reason)
                                     : Text(delivered ? "stDeliveryNotification" : "stRelayed");
  const std::string boundary = DsnBoundary(conn.message_file);
  const std::string delimiter = "--" + boundary;

  StringOut head;
  bool ok = WriteMessageHeader(head, BounceFrom(), conn.sender, subject, conn.socket, true, false,
                               AutoSubmitted::kAutoReplied);
  std::string t = "Subject: " + HeaderSafe(subject) + "\r\n";
  if (!envelope_header.empty()) t += "Original-Envelope-Id: " + HeaderSafe(envelope_header) + "\r\n";
  t += "MIME-Version: 1.0\r\n";
  t += "Content-Type: multipart/report; report-type=delivery-status; boundary=\"" + boundary + "\"\r\n";
  // The first part has no header fields of its own, only the blank line after its delimiter, so
  // MIME treats it as plain text.
  t += "\r\n" + delimiter + "\r\n\r\n";
  t += Text("stOriginalMessage") + base::RFC822DateNow() + "\r\n\r\n";
  const std::string id = conn.env_id.empty() ? std::string() : store::FormatMessageText(Text("stDeliveryID"), {HeaderSafe(conn.env_id)});
  if (failed) {
    t += Text("stFollowingAddress");
  } else {
    t += delivered ? store::FormatMessageText(Text("stDeliveryTo"), {id})
                   : store::FormatMessageText(Text("stRelayedTo"), {id, HeaderSafe(remote_host)});
  }
  t += "\r\n";
  const std::string forwarded_for =
      original_recipient.empty()
          ? std::string()
          : " (forwarded for " + HeaderSafe(base::NormalizeAddress(original_recipient, true)) + ")";
  // Uses the same splitting as WriteDsnReport, so the readable list and the status part name the
  // same recipients in the same order.
  for (const std::string& r : BareItems(recipients)) t += r + forwarded_for + "\r\n";
  t += "\r\n";
  if (kind == NoticeKind::kRelayed) t += Text("stRelayedText") + "\r\n";
  t += "\r\n";
  ok = head.Write(t) && ok;
  ok = WriteDsnReport(conn, head, delimiter, recipients, delivered, "", failed, original_recipient) && ok;

  const std::string native = base::NativePath(*report);
  // Opened without O_CREAT, so the file must already exist from the UniqueFileName step.
  int fd = ::open(native.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) {
    {
      // The inner block ends the writer's life before the descriptor is closed.
      FdOut out(fd);
      ok = out.Write(head.text()) && out.Flush() && ok;
    }
    // The close comes first in the expression so that it runs even after a failed write, and an
    // error it reports counts as a failed write too.
    ok = ::close(fd) == 0 && ok;
  } else {
    ok = false;
  }
  // The notice returns the start of the original only (a success notice
  // never carries the whole message).
  ok = ok && AppendOriginalToReport(*report, conn.message_file, delimiter, false, conn.envelope_in_file);
  if (!ok) {
    ::unlink(native.c_str());
    store::WriteLog(static_cast<uint32_t>(::gettid()), 0, "SYSTEM",
                    "Delivery notification to " + HeaderSafe(conn.sender) + " not written", 1);
    return false;
  }
  Connection notice;
  notice.depth = conn.depth;  // a notice is a delivery the message caused
  // The empty return path marks the notice as automatic mail, so that a failure to deliver it
  // doesn't call for another notice.
  notice.sender = "<>";
  notice.written_for = ServerDomain();  // a notice of the whole server
  notice.message_file = *report;
  (void)DeliverTo(notice, conn.sender, true);
  ResetConnection(notice, true);
  // The result of DeliverTo is dropped: true means that the notice was written and handed on, not
  // that it arrived.
  return true;
}

}  // namespace

}  // namespace delivery
