#include "delivery/download/download_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/ascii.h"
#include "base/date_time.h"
#include "base/files/atomic_file.h"
#include "base/files/paths.h"
#include "base/string_unit.h"
#include "base/text/header_fields.h"
#include "base/text/mailbox_list.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "delivery/automatic_mail.h"
#include "delivery/content_checks.h"
#include "delivery/filter_plugins.h"
#include "delivery/filters/filter_actions.h"
#include "delivery/filters/message_rules.h"
#include "delivery/setting_values.h"
#include "delivery/settings.h"
#include "delivery/text_out.h"
#include "store/accounts/mailbox_names.h"
#include "store/config/config.h"
#include "store/config/config_text.h"
#include "store/config/message_texts.h"
#include "store/config/settings_record.h"
#include "store/domains/addresses.h"
#include "store/domains/domains.h"
#include "store/log/log.h"
#include "store/neighbours.h"

namespace delivery {

namespace {

// Settings record bytes read here.
constexpr uint32_t kScanAfterChecks = 165;  // id 187
constexpr uint32_t kAntivirusOn = 1464;     // id 61
constexpr uint32_t kAntivirusOnToo = 1444;
constexpr uint32_t kAntiSpamOn = 196;         // id 253
constexpr uint32_t kContentFiltersOn = 3636;  // id 119
constexpr uint32_t kRuleFilesOn = 7006;       // id 142
constexpr uint32_t kBounceAlias = 1477;       // id 73, text 31
constexpr uint32_t kBounceName = 1509;        // id 74, text 31
constexpr size_t kNoticeLineBytes = 255;
constexpr size_t kSenderHeadBytes = 65;  // the notice sender up to and including "@"

bool SettingByte(uint32_t offset) {
  return store::TheConfig().ReadSettings([offset](const store::SettingsRecord& s) { return s.GetByte(offset); }) != 0;
}
std::string SettingText(uint32_t offset, uint32_t capacity) {
  return store::TheConfig().ReadSettings(
      [offset, capacity](const store::SettingsRecord& s) { return s.GetText(offset, capacity); });
}

void LogFiltered(std::string_view reply) {
  store::WriteLog(static_cast<uint32_t>(gettid()), 1, "SYSTEM", "Message filtered " + std::string(reply), 1);
}

// The notice's sender: bounce name, " <", bounce alias, "@", the first
// local domain, ">", the name and alias cut so that the part up to "@"
// holds at most kSenderHeadBytes before the name is quoted (when it holds
// more than atoms, base::MailboxText).
std::string NoticeSender() {
  std::string name = SettingText(kBounceName, 31);
  std::string alias = SettingText(kBounceAlias, 31);
  while (name.size() + 2 + alias.size() + 1 > kSenderHeadBytes) {
    if (name.size() >= alias.size()) {
      name = std::string(base::Utf8Cut(name, name.size() - 1));
    } else {
      alias = std::string(base::Utf8Cut(alias, alias.size() - 1));
    }
  }
  return base::MailboxText(name, alias + "@" + store::GetDomainEntryName(0));
}

// The notice is the server's mail, From its bounce address: written for
// the primary domain, never for one the message names. It answers no
// automatic message (list mail, another notice, one whose envelope sender
// was empty) and goes to no list of this server and not to its own
// automatic address: each would answer or post it in turn.
void SendNotice(const Connection& refused, const std::string& raw_from) {
  const std::string& refused_file = refused.message_file;
  const std::string to = FirstFromAddress(raw_from);
  if (to.empty()) return;
  std::optional<std::string> why = AutomaticMailReason(refused);
  if (!why && !MayAnswer(to)) why = "a list or the server's own address";
  if (why) {
    store::WriteLog(static_cast<uint32_t>(gettid()), 1, "SYSTEM",
                    base::Utf8Cut(HeaderSafe("No rejection notice to " + to + ": " + *why), 255), 1);
    return;
  }
  base::Result<std::string> notice =
      store::UniqueFileName(TempFolder(), ".tmp");
  if (!notice) return;
  if (!SendRejectionNotice(refused_file, *notice, to)) return;
  Connection conn;
  conn.sender = "<>";
  conn.written_for = ServerDomain();
  conn.message_file = *notice;
  (void)DeliverTo(conn, "<" + to + ">", true);
  unlink(base::NativePath(*notice).c_str());  // DeliverTo removed it unless delivery failed early
}

}  // namespace

std::vector<std::string> ListedAddresses(std::string_view raw) {
  std::vector<std::string> out;
  if (base::Result<std::vector<base::Mailbox>> list = base::ReadMailboxList(raw)) {
    for (const base::Mailbox& m : *list) out.push_back(m.local_part + "@" + m.domain);
    return out;
  }
  // No address list: its items end at a "," or ";" outside double quotes
  // and angle brackets.
  const std::string stripped = base::StripAddressComments(raw);
  size_t start = 0;
  bool quoted = false, bracket = false;
  for (size_t i = 0; i <= stripped.size(); ++i) {
    const char c = i < stripped.size() ? stripped[i] : ',';
    if (c == '"' && !bracket)
      quoted = !quoted;
    else if (c == '<' && !quoted)
      bracket = true;
    else if (c == '>' && !quoted)
      bracket = false;
    if ((c != ',' && c != ';') || ((quoted || bracket) && i < stripped.size())) continue;
    const std::string item = base::Trim(stripped.substr(start, i - start));
    start = i + 1;
    if (!item.empty()) out.push_back(base::NormalizeAddress(item, true));
  }
  return out;
}

std::string FirstFromAddress(std::string_view raw_from) {
  const std::vector<std::string> addresses = ListedAddresses(raw_from);
  if (addresses.empty()) return "";
  const std::string& address = addresses.front();
  return address.find_first_of("\r\n\"<> ") == std::string::npos ? address : std::string();
}

bool CheckDownloadedMessage(net::ClientConnection& connection, std::string_view sender, std::string_view recipients,
                            std::string_view owner) {
  bool accepted = true;
  // The scan's context: also a message whose recipients are cleared (an
  // IMAP download into a mailbox) is named in the anti-virus log by its
  // Message-Id (no SMTP session gave it an id of its own), with the
  // mailbox's owner as its recipient.
  std::optional<Connection> scan;
  const std::string_view scan_recipients = !recipients.empty() ? recipients : owner;
  if (!scan_recipients.empty()) {
    scan.emplace();
    scan->sender = std::string(sender);
    scan->downloaded = true;
    scan->peer_address = connection.peer_address;
    scan->message_file = connection.file_name;
    scan->message_id = base::GetFileHeader(connection.file_name, "Message-Id:");
    SetRecipients(*scan, scan_recipients);
  }
  const bool scan_after = SettingByte(kScanAfterChecks);
  auto scan_step = [&] {
    if (!accepted || !(SettingByte(kAntivirusOn) || SettingByte(kAntivirusOnToo))) return;
    const VirusScanOutcome outcome = TheContentChecks().ScanMessage(scan ? &*scan : nullptr, connection.file_name);
    if (outcome == VirusScanOutcome::kRefused) accepted = false;
  };
  if (!scan_after) scan_step();
  // The anti-spam switch counts too: with only it on, the message is still
  // scored and its actions run.
  if (accepted && (SettingByte(kAntiSpamOn) || SettingByte(kContentFiltersOn) || FiltersPresent() ||
                   SettingByte(kRuleFilesOn))) {
    accepted = FilterDownloadedMessage(connection, recipients);
  }
  if (scan_after) {
    if (scan) scan->message_file = connection.file_name;
    scan_step();
  }
  if (scan) ResetConnection(*scan, true);
  return accepted;
}

bool FilterDownloadedMessage(net::ClientConnection& connection, std::string_view recipients) {
  bool accepted = true;
  bool delete_message = false;
  const std::string file = connection.file_name;
  // From and To are read as mail readers read an address list, before any
  // encoded word is decoded: a display name never becomes an address.
  const std::string from = base::GetFileHeader(file, "From:");
  Connection ctx;
  ctx.downloaded = true;
  if (!connection.peer_address.empty()) ctx.peer_address = connection.peer_address;
  ctx.message_file = file;
  ctx.sender = FirstFromAddress(from);
  std::string list(recipients);
  if (list.empty()) {
    for (const std::string& address : ListedAddresses(base::GetFileHeader(file, "To:"))) list += address + ";";
  }
  list += ";";
  std::replace(list.begin(), list.end(), ',', ';');
  uint32_t count = 0;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    const std::string item = base::Trim(list.substr(at, end - at));
    at = end + 1;
    if (item.empty()) continue;
    ctx.recipients += base::NormalizeAddress(item, false, true) + ";";
    ++count;
  }
  ctx.recipient_count = static_cast<uint16_t>(std::min<uint32_t>(count, 65535));
  ctx.state = ConnectionState::kReady;

  const bool anti_spam = SettingByte(kAntiSpamOn);
  ContentFilterRecord rec;
  if (anti_spam) TheContentChecks().AntiSpamCheck(ctx, rec);
  bool refused = false;
  if (FiltersPresent()) {
    std::string reply;
    if (RunFilters(ctx.message_file, reply, nullptr) != 0) {
      accepted = false;
      refused = true;
      LogFiltered(reply);
    }
  }
  if (accepted && SettingByte(kContentFiltersOn)) {
    std::string reply;
    bool custom = false;
    if (ApplyFilterActions(ctx, reply, delete_message, &rec, custom)) {
      accepted = false;
      refused = true;
      LogFiltered(reply);
    }
  }
  if (accepted && !delete_message && SettingByte(kRuleFilesOn)) {
    accepted = CheckBypassLists(ctx, delete_message);
    if (!accepted) {
      refused = true;
      LogFiltered("");
    }
  }
  if (refused) SendNotice(ctx, from);
  connection.spam = ctx.spam;  // the verdict goes with the message to its delivery
  if (accepted && !delete_message && anti_spam && (ctx.spam.is_spam || store::AntiSpam().SpamSettings().challenge)) {
    bool held = false;
    accepted = TheContentChecks().AntiSpamFinish(ctx, delete_message, held);
    if (held) delete_message = true;
  }
  if (accepted && delete_message) accepted = false;
  if (!ctx.message_file.empty() && ctx.message_file != file) connection.file_name = ctx.message_file;
  ResetConnection(ctx, true);
  return accepted;
}

bool SendRejectionNotice(std::string_view refused_file, std::string_view notice_file, std::string_view recipient) {
  const std::string server = SettingText(store::settings_offset::kServerName, 127);
  std::string stem(refused_file);
  const size_t slash = stem.find_last_of("\\/");
  if (slash != std::string::npos) stem.erase(0, slash + 1);
  stem = stem.substr(0, stem.find('.'));
  // Quotes and line ends of the name would break the parameter.
  std::string boundary = HeaderSafe(std::to_string(base::DateTimeToDos(base::LocalNow())) + stem + "@" + server);
  std::replace(boundary.begin(), boundary.end(), '"', '_');

  StringOut out;
  bool ok = WriteMessageHeader(out, NoticeSender(), recipient, "", nullptr, true, false);
  std::string t;
  t += "Subject: Warning: message cannot be accepted, message rejected\r\n";
  t += "Content-Type: multipart/report; report-type=delivery-status; boundary=\"" + boundary + "\"\r\n";
  t += "\r\nThis is a MIME-encapsulated message\r\n\r\n--" + boundary + "\r\n";
  t += "\r\n";
  t += "Warning: message cannot be accepted, message rejected\r\n";
  t += "\r\n";
  t += store::FindMessageText("stOriginalMessage").value_or("") + base::RFC822DateNow() + "\r\n";
  t += "\r\n";
  t += "--" + boundary + "\r\nContent-Type: message/rfc822\r\n\r\n";
  // The refused message's header, up to and including its first empty
  // line, within the header limits.
  if (base::Result<base::LineReader> in = base::LineReader::Open(refused_file)) {
    const base::HeaderLimits limits;
    // The boundary the header declares, read as the MIME walk reads it.
    base::HeaderFields header(limits);
    size_t lines = 0, bytes = 0;
    base::MessageLine line;
    while (lines < limits.max_lines && bytes < limits.max_bytes && in->Next(line)) {
      ++lines;
      bytes += line.raw.size();
      std::string_view text = line.text;
      while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      // The flat form's end line ends a message that has no empty line:
      // copied, it would end the notice too.
      if (text == ".") break;
      t += std::string(base::Utf8Cut(text, kNoticeLineBytes)) + "\r\n";
      if (base::IsHeaderEnd(text)) break;
      header.AddLine(text);
    }
    const std::string inner = base::ReadPartHeaders(header).boundary;
    if (!inner.empty()) t += "--" + HeaderSafe(inner) + "--\r\n";
  }
  t += "\r\n\r\n";
  t += "--" + boundary + "--\r\n";
  t += ".\r\n";
  ok = out.Write(t) && ok;
  if (!ok) return false;
  const std::string native = base::NativePath(notice_file);
  base::Status s = base::ReplaceFileWith(native, [&](int fd) {
    FdOut fo(fd);
    return fo.Write(out.text()) && fo.Flush();
  });
  return static_cast<bool>(s);
}

}  // namespace delivery
