// virus_reports.h - the reports of an infected message to the
// administrator, the recipients and the sender.
//
// When the virus scan finds an infected message it tells three kinds of
// people, each kind switched on by its own setting and quieted for some
// senders or recipients by its own bypass list in the configuration folder.
// A report is a multipart/report message: the explanation (from the kind's
// template, "virusmsg.txt", or the built-in text), the facts of the
// message, and its original header as a message/rfc822 part.
//
//   antivirus::SendVirusReports(conn.message_file, &conn, "EICAR-Test", 0);
//   bool written = antivirus::WriteVirusReport(msg, report, &conn, 0, ReportKind::kSender, "EICAR");
//
// Policies for the whole file:
// - Kinds, in the order they are sent: 0 administrator (setting 71,
//   "virusmsgadminbypass.txt", "virusmsgadmin.txt"), 2 recipients (75,
//   "virusmsgrecipientbypass.txt", "virusmsgrecipient.txt"), 1 sender (96,
//   "virusmsgsenderbypass.txt", "virusmsgsender.txt").
// - Without a delivery context the administrator report goes to the
//   administrator, the sender report to the address of the message's
//   From field, and no recipients report goes.
// - No report is sent to "<>" or to an empty address.
// - From and To of the message are decoded (RFC 2047) and lose their
//   control characters; every line of the body is dot-stuffed; values
//   written into header lines are header-safe. So nothing from the message
//   adds a header line, starts a MIME part or ends the report early.
// - A report is a flat message file written crash-safe under a unique
//   ".tmp" name beside the message, delivered from "<>" through a fresh
//   context and deleted afterwards; a report that cannot be written is not
//   sent and leaves no file.
// - No shared state; any thread may call. Nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/connection.h"

namespace antivirus {

enum class ReportKind : uint8_t {
  kAdministrator = 0,
  kSender = 1,
  kRecipients = 2,
};

// The From text of reports: bounce name + " <" + bounce alias + "@" + the
// first domain of the domain table + ">", the name quoted when it holds
// more than atoms (base::MailboxText).
std::string ReportSenderAddress();

// Sends every kind of report whose switch is on, in the order 0, 2, 1.
// `conn` may be null.
void SendVirusReports(std::string_view message_file, delivery::Connection* conn, std::string_view virus_name,
                      int32_t error_code);

// One kind of report: nothing when the message file is gone or the kind
// has no addressee; true when a report was written and handed to delivery.
bool SendVirusReport(ReportKind kind, std::string_view message_file, delivery::Connection* conn,
                     std::string_view virus_name, int32_t error_code);

// Writes the report of `kind` about `message_file` into `report_file`
// (replacing it). False, with nothing written, when the kind's bypass list
// matches or the file cannot be written.
bool WriteVirusReport(std::string_view message_file, std::string_view report_file, delivery::Connection* conn,
                      int32_t error_code, ReportKind kind, std::string_view virus_name);

// True when the bypass list of `kind` exists and lists the message's
// sender or a recipient (with a context: its envelope and peer; without:
// the From address and the first To address of the message).
bool IsReportBypassed(ReportKind kind, std::string_view message_file, delivery::Connection* conn);

}  // namespace antivirus
