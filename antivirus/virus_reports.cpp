/*
 * Turns one infected message into up to three reports, each a flat file built beside that message,
 * handed to delivery and then deleted. The sending loop checks each kind's switch, the single send
 * picks the addressee and a unique file name, and the writer consults the bypass list before it
 * fills the file. The writer first produces a multipart/report; if a template line holds "$$", it
 * writes the file a second time as the template's own message. Facts taken from the message are
 * decoded and stripped of control characters before use, and templates are expanded against a
 * fresh context instead of the scanned one.
 */
#include "antivirus/virus_reports.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/date_time.h"
#include "base/files/atomic_file.h"
#include "base/files/file_unit.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/record.h"
#include "base/string_unit.h"
#include "base/text/header_fields.h"
#include "base/text/mailbox_list.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "delivery/list_files.h"
#include "delivery/setting_values.h"
#include "delivery/settings.h"
#include "delivery/templates.h"
#include "delivery/text_out.h"
#include "store/accounts/mailbox_names.h"
#include "store/config/config.h"
#include "store/config/message_texts.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"

namespace antivirus {

namespace {

// The names are resolved to indexes at compile time, so a report fetches its texts by number.
constexpr size_t kVirusAlert = store::MessageTextIndex("stVirusAlert");
constexpr size_t kVirusError = store::MessageTextIndex("stVirusError");
constexpr size_t kVirusSystem = store::MessageTextIndex("stVirusSystem");
constexpr size_t kVirusResponse = store::MessageTextIndex("stVirusResponse");
constexpr size_t kVirusName = store::MessageTextIndex("stVirusName");
constexpr size_t kSenderVirus = store::MessageTextIndex("stSenderVirus");
constexpr size_t kRecipientVirus = store::MessageTextIndex("stRecipientVirus");
constexpr size_t kOriginalMessage = store::MessageTextIndex("stOriginalMessage");

constexpr uint32_t kAdminEmailOffset = 384;  // domain record, text 255 (setting id 5)
// Tested before each line, so the line that crosses the limit is still copied whole: with 65,000
// bytes copied, a 1,000-byte line brings the total to 66,000 and ends the loop.
constexpr size_t kHeaderCopyBytes = 64 * 1024;

// What differs between the kinds: the byte offset of the switch in the settings record, and two
// file names relative to the configuration folder.
struct KindFiles {
  uint32_t switch_offset;
  const char* bypass;
  const char* report_template;
};

KindFiles Files(ReportKind kind) {
  switch (kind) {
    case ReportKind::kAdministrator: return {1475, "virusmsgadminbypass.txt", "virusmsgadmin.txt"};
    case ReportKind::kSender: return {2355, "virusmsgsenderbypass.txt", "virusmsgsender.txt"};
    case ReportKind::kRecipients: return {1541, "virusmsgrecipientbypass.txt", "virusmsgrecipient.txt"};
  }
  // Reached only by a value outside the enum. The empty names lead to no regular file, so such a
  // kind has no bypass list and uses the common template.
  return {1475, "", ""};
}

std::string SettingText(uint32_t offset, uint32_t capacity) {
  return store::TheConfig().ReadSettings(
      [offset, capacity](const store::SettingsRecord& s) { return s.GetText(offset, capacity); });
}

// Any nonzero byte counts as on.
bool SettingOn(uint32_t offset) {
  return store::TheConfig().ReadSettings([offset](const store::SettingsRecord& s) { return s.GetByte(offset); }) != 0;
}

// The name is appended without a separator, so the folder text has to end in one.
std::string ConfigFile(std::string_view name) { return base::NativePath(delivery::ConfigFolder() + std::string(name)); }

// A directory or a path that stat cannot reach counts as missing; a symbolic link counts by its
// target.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A header value as reports show it: encoded words decoded, control
// characters gone.
std::string ShownValue(std::string_view message_file, std::string_view field) {
  // Decoding has to come before the filter: an encoded word can carry CR and LF that show up only
  // once it is decoded. "x\r\n.\r\nBcc: e" leaves here as "x.Bcc: e", on one line.
  std::string v = base::DecodeHeader(base::GetFileHeaderStr(message_file, field));
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    // The cast keeps the bytes of UTF-8 characters, which are negative where char is signed and
    // would otherwise be dropped as control characters.
    if (static_cast<unsigned char>(c) >= 32 && c != 127) out.push_back(c);
  }
  return out;
}

// The address of a From or To text: the first item, in angle brackets.
std::string FirstAddress(std::string_view value) {
  const std::string first = base::Trim(value.substr(0, value.find(',')));
  return base::NormalizeAddress(first);
}

// Taken from the first domain record. An empty result, when there is no domain or its record
// cannot be read, means no addressee to SendVirusReport.
std::string AdministratorAddress() {
  store::DomainRecord rec{};
  if (store::DomainCount() <= 0 || !store::ReadDomainRecord(rec, 0)) return {};
  return base::Trim(base::LoadShortText(rec, kAdminEmailOffset, 255));
}

// "<>" is the null sender that bounces carry, so nobody stands behind it to read a report.
bool UsableAddress(std::string_view address) {
  const std::string a = base::Trim(address);
  return !a.empty() && a != "<>";
}

// The template lines of a kind: its own file, else "virusmsg.txt";
// nullopt when neither can be read.
std::optional<std::vector<std::string>> TemplateLines(ReportKind kind, std::string& file) {
  // A file that exists but cannot be read falls through to the next name. On success `file` holds
  // the path that was really read, which WriteVirusReport needs for its second pass.
  for (const char* name : {Files(kind).report_template, "virusmsg.txt"}) {
    file = ConfigFile(name);
    if (!FileExists(file)) continue;
    base::Result<std::string> text = base::ReadWholeFile(file);
    if (text) return base::SplitTextLines(*text);
  }
  // Cleared so that the caller does not take the last path tried for a usable template.
  file.clear();
  return std::nullopt;
}

// Two ways into the same output: Line for body text, which gets its line end and dot-stuffing
// here, and Raw for what must go out as it is, such as headers, part delimiters and the closing
// ".". It keeps a reference, so the output must outlive it.
class ReportOut {
 public:
  explicit ReportOut(delivery::TextOut& out) : out_(out) {}
  // One body line, dot-stuffed (also where a value inside spans lines).
  bool Line(std::string_view text) { return out_.Write(delivery::DotStuffLines(std::string(text) + "\r\n")); }
  bool Raw(std::string_view text) { return out_.Write(text); }

 private:
  delivery::TextOut& out_;
};

// The context a template is expanded against: the message and the virus,
// nothing of the scanned envelope but its peer.
delivery::Connection TemplateContext(std::string_view message_file, delivery::Connection* conn,
                                     std::string_view virus_name) {
  delivery::Connection fresh;
  fresh.message_file = std::string(message_file);
  const int64_t size = base::GetFileSizeByName(message_file);
  // message_size has 32 bits: a size of INT32_MAX or more, like an empty or unreadable file, is
  // given as 0.
  fresh.message_size = size > 0 && size < INT32_MAX ? static_cast<int32_t>(size) : 0;
  fresh.virus.name = std::string(base::Utf8Cut(virus_name, delivery::kVirusNameCapacity));
  if (conn != nullptr) {
    fresh.socket = conn->socket;
    fresh.depth = conn->depth;
  }
  return fresh;
}

// Writes the whole report in one pass, whether or not the template holds commands. `commands` is
// only ever set to true here, so the caller must start it at false.
bool WriteMultipartReport(delivery::FdOut& fd_out, std::string_view message_file, delivery::Connection* conn,
                          int32_t error_code, ReportKind kind, std::string_view virus_name, const std::string& from,
                          const std::string& to, bool& commands) {
  ReportOut out(fd_out);
  std::string name(base::NativePath(message_file));
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole name stays.
  // "/q/infected.tmp" becomes "infected" after the cut at the first dot.
  name = name.substr(name.rfind('/') + 1);
  name = name.substr(0, name.find('.'));
  std::string boundary =
      std::to_string(base::DateTimeToDos(base::LocalNow())) + name + "@" + delivery::ServerName();
  // The boundary stands in a quoted parameter and on delimiter lines, so quotes, blanks and
  // control characters from the file or server name must go. Both uses below take this filtered
  // text; differing texts would leave the parts unreadable.
  std::string safe;
  for (char c : boundary) {
    if (static_cast<unsigned char>(c) > 32 && c != '"' && c != 127) safe.push_back(c);
  }
  boundary = safe;

  // The To shown is the infected message's own, cut to 255 bytes, for every kind of report. Where
  // the report really goes is decided by SendVirusReport.
  if (!delivery::WriteMessageHeader(fd_out, ReportSenderAddress(), base::Utf8Cut(to, 255), "",
                                    conn != nullptr ? conn->socket : nullptr, true, false)) {
    return false;
  }
  out.Raw("Subject: " + delivery::HeaderSafe(store::MessageText(kVirusError)) + "\r\n");
  out.Raw("MIME-Version: 1.0\r\n");
  out.Raw("Content-Type: multipart/report; report-type=virus-report; boundary=\"" + boundary + "\"\r\n");
  // The first blank line ends the report's header. The part opened here has no header lines of its
  // own, which MIME reads as plain text.
  out.Raw("\r\nThis is a MIME-encapsulated message\r\n\r\n--" + boundary + "\r\n\r\n");

  std::string template_file;
  if (std::optional<std::vector<std::string>> lines = TemplateLines(kind, template_file)) {
    delivery::Connection fresh = TemplateContext(message_file, conn, virus_name);
    for (const std::string& line : *lines) {
      // The line is still written; WriteVirusReport replaces this version of the file once it sees
      // the flag.
      if (line.find("$$") != std::string::npos) commands = true;
      out.Line(delivery::ExpandVariables(fresh, line, false, false));
    }
  } else {
    out.Line(store::MessageText(kVirusAlert));
    out.Line(store::MessageText(kVirusError));
    out.Line("");
    out.Line(store::MessageText(kVirusSystem));
    // The error code is told only when there is no virus name; a name gets its own line among the
    // facts below.
    if (virus_name.empty()) out.Line(store::MessageText(kVirusResponse) + std::to_string(error_code));
    out.Line(store::MessageText(kVirusAlert));
    out.Line("");
  }
  out.Line(store::MessageText(kOriginalMessage) + base::RFC822DateNow());
  out.Line(store::MessageText(kSenderVirus) + from);
  out.Line(store::MessageText(kRecipientVirus) + to);
  out.Line("");
  if (!virus_name.empty()) out.Line(store::MessageText(kVirusName) + delivery::HeaderSafe(virus_name));
  out.Line("");

  // The original header, as stored (its lines are in the flat form already).
  out.Raw("--" + boundary + "\r\nContent-Type: message/rfc822\r\n\r\n");
  std::string inner_boundary;
  if (auto in = base::LineReader::Open(message_file)) {
    base::MessageLine line;
    size_t copied = 0;
    // The boundary the message's header declares, read as the walk of its
    // parts reads it.
    base::HeaderFields header;
    // Stops at the end of the file, at the closing ".", at the size limit or after the blank line
    // that ends the header. That blank line is copied too, since the test for it comes after the
    // write.
    while (in->Next(line) && line.text != "." && copied < kHeaderCopyBytes) {
      out.Raw(line.raw);
      // A last line without a line end gets one, or the next delimiter would be glued to it and
      // not be recognised.
      if (line.raw.empty() || line.raw.back() != '\n') out.Raw("\r\n");
      copied += line.raw.size();
      if (base::IsHeaderEnd(line.text)) break;
      // The line that crosses the limit is copied but not parsed.
      if (copied <= kHeaderCopyBytes) header.AddLine(line.text);
    }
    inner_boundary = base::ReadPartHeaders(header).boundary;
  }
  // The copied header may declare a multipart whose body is left out here; its closing delimiter
  // ends that inner multipart inside the message/rfc822 part.
  if (!inner_boundary.empty()) out.Raw("--" + delivery::HeaderSafe(inner_boundary) + "--\r\n");
  out.Raw("\r\n\r\n--" + boundary + "--\r\n\r\n.\r\n");
  return fd_out.Flush();
}

// The report as the template's own message: its "$$" commands shape the
// header, its lines the body.
bool WriteTemplateReport(delivery::FdOut& fd_out, std::string_view message_file, delivery::Connection* conn,
                         std::string_view virus_name, const std::string& template_file, const std::string& to) {
  // The subject, recipient and From below are the report's defaults, handed to the template writer
  // together with the file.
  delivery::Connection fresh = TemplateContext(message_file, conn, virus_name);
  std::string subject = store::MessageText(kVirusError);
  std::string recipient = to;
  std::string from = ReportSenderAddress();
  delivery::TemplateOptions options;
  options.source = delivery::TemplateSource::kFileOnly;
  if (!delivery::WriteTemplateMessage(fresh, template_file, conn, false, conn != nullptr ? conn->socket : nullptr,
                                      subject, recipient, from, fd_out, options)) {
    return false;
  }
  ReportOut out(fd_out);
  // Ends the header; the template's lines from here on are the body.
  out.Raw("\r\n");
  base::Result<std::string> text = base::ReadWholeFile(template_file);
  if (text) {
    // The expander writing to a message doubles the "." of lines its values
    // begin; the template's own lines are stuffed before.
    for (const std::string& line : base::SplitTextLines(*text)) {
      // The expander clears this flag for a line that is not to appear, so a command line need not
      // leave an empty line in the body.
      bool write = true;
      // A template line ".own" goes in as "..own", and a lone "." as "..", which cannot end the
      // message early.
      const std::string stuffed = !line.empty() && line[0] == '.' ? "." + line : line;
      const std::string expanded = delivery::ExpandSystemVariables(fresh, stuffed, write, &fd_out, false, false);
      if (write) out.Raw(expanded + "\r\n");
    }
  }
  out.Raw(".\r\n");
  return fd_out.Flush();
}

}  // namespace

std::string ReportSenderAddress() {
  return base::MailboxText(
      SettingText(store::settings_offset::kNoticeSenderName, 31),
      SettingText(store::settings_offset::kNoticeSenderAlias, 31) + "@" + store::GetDomainEntryName(0));
}

bool IsReportBypassed(ReportKind kind, std::string_view message_file, delivery::Connection* conn) {
  const std::string list = ConfigFile(Files(kind).bypass);
  // No list means nobody is bypassed.
  if (!FileExists(list)) return false;
  delivery::Connection probe;
  if (conn != nullptr) {
    probe.recipients = conn->recipients;
    probe.recipient_count = conn->recipient_count;
    probe.sender = conn->sender;
    probe.socket = conn->socket;
    // With a context the probe names the context's file, not the `message_file` argument.
    probe.message_file = conn->message_file;
    probe.downloaded = conn->downloaded;
    probe.peer_address = conn->peer_address;
  } else {
    // Only the first To address is probed here, so a list naming just the second one does not
    // match.
    delivery::SetRecipients(probe, FirstAddress(ShownValue(message_file, "To: ")));
    probe.sender = FirstAddress(ShownValue(message_file, "From: "));
    probe.message_file = std::string(message_file);
  }
  // The lookup answers "not in the list", hence the negation.
  return !delivery::NotInListFile(probe, list, "");
}

bool WriteVirusReport(std::string_view message_file, std::string_view report_file, delivery::Connection* conn,
                      int32_t error_code, ReportKind kind, std::string_view virus_name) {
  const std::string from = ShownValue(message_file, "From: ");
  const std::string to = ShownValue(message_file, "To: ");
  // Comes before any writing, so a bypassed kind leaves an existing report file as it was.
  if (IsReportBypassed(kind, message_file, conn)) return false;
  bool commands = false;
  base::Status s = base::ReplaceFileWith(base::NativePath(report_file), [&](int fd) {
    delivery::FdOut out(fd);
    return WriteMultipartReport(out, message_file, conn, error_code, kind, virus_name, from, to, commands);
  });
  if (!s.ok()) return false;
  if (!commands) return true;
  std::string template_file;
  (void)TemplateLines(kind, template_file);
  // The template could be read a moment ago but not now: the multipart report already written
  // stands.
  if (template_file.empty()) return true;
  s = base::ReplaceFileWith(base::NativePath(report_file), [&](int fd) {
    delivery::FdOut out(fd);
    return WriteTemplateReport(out, message_file, conn, virus_name, template_file, to);
  });
  return s.ok();
}

// A missing addressee, a bypass and a failed write all return false and end before delivery.
bool SendVirusReport(ReportKind kind, std::string_view message_file, delivery::Connection* conn,
                     std::string_view virus_name, int32_t error_code) {
  if (!FileExists(base::NativePath(message_file))) return false;
  std::string to;
  switch (kind) {
    case ReportKind::kAdministrator: to = AdministratorAddress(); break;
    case ReportKind::kRecipients:
      // Without a context `to` stays empty, and the address test below ends the call.
      if (conn != nullptr) to = conn->recipients;
      break;
    case ReportKind::kSender:
      to = conn != nullptr ? conn->sender : FirstAddress(ShownValue(message_file, "From: "));
      break;
  }
  if (!UsableAddress(to)) return false;
  std::string folder = base::NativePath(message_file);
  folder = folder.substr(0, folder.rfind('/') + 1);
  // The folder keeps its trailing slash; a bare file name has none and gives "./", the current
  // folder.
  base::Result<std::string> report = store::UniqueFileName(folder.empty() ? "./" : folder, ".tmp");
  if (!report) return false;
  if (!WriteVirusReport(message_file, *report, conn, error_code, kind, virus_name)) {
    ::unlink(base::NativePath(*report).c_str());
    return false;
  }
  delivery::Connection send;
  // The null sender keeps an undeliverable report from causing a bounce of its own.
  send.sender = "<>";
  send.written_for = delivery::ServerDomain();  // a report of the whole server
  send.message_file = *report;
  // Carries the scanned message's depth on, so the report does not start again from the default.
  if (conn != nullptr) send.depth = conn->depth;
  (void)delivery::DeliverTo(send, to, true);
  ::unlink(base::NativePath(*report).c_str());
  delivery::ResetConnection(send, false);
  // True says the report was handed over; the outcome of the delivery is not looked at.
  return true;
}

void SendVirusReports(std::string_view message_file, delivery::Connection* conn, std::string_view virus_name,
                      int32_t error_code) {
  for (ReportKind kind : {ReportKind::kAdministrator, ReportKind::kRecipients, ReportKind::kSender}) {
    // The result is dropped on purpose: a kind that is bypassed or fails must not keep back the
    // ones after it.
    if (SettingOn(Files(kind).switch_offset)) (void)SendVirusReport(kind, message_file, conn, virus_name, error_code);
  }
}

}  // namespace antivirus
