// responder.cpp - automatic replies: rejection notices, the auto-responder
// and return receipts.
#include "delivery/responder.h"

#include <unistd.h>

#include <array>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>

#include "base/ascii.h"
#include "base/date_time.h"
#include "base/files/atomic_file.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "base/text/mailbox_list.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "delivery/automatic_mail.h"
#include "delivery/setting_values.h"
#include "delivery/settings.h"
#include "delivery/templates.h"
#include "store/accounts/account_file.h"
#include "store/accounts/groups.h"
#include "store/accounts/mailbox_names.h"
#include "store/config/config_text.h"
#include "store/config/message_texts.h"
#include "store/domains/address_lists.h"
#include "store/domains/addresses.h"
#include "store/domains/domains.h"
#include "store/log/log.h"

namespace delivery {

namespace {

namespace uo = store::user_offset;

constexpr size_t kHistoryLineBytes = 255;

std::string MessageText(std::string_view name) { return store::FindMessageText(name).value_or(""); }

double Today() { return std::floor(base::LocalNow()); }

// The mailbox folder of the account, stored form with its trailing "\";
// "" when the record names none that is safe.
std::string MailboxFolderOf(const store::UserRecord& account) {
  auto folder = store::MailboxPath(account.GetText(uo::kMailboxFolder, store::kMailboxFolderCapacity), false, "");
  return folder ? *folder : std::string();
}

// The per-mailbox locks of "respond.dat": a fixed table keyed by the hash
// of the mailbox folder. Two mailboxes may share a mutex; that only
// serialises them.
std::mutex& MailboxLock(const std::string& folder) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(folder) % locks.size()];
}

// The flock of the folder of the history `file` (the mailbox folder, as for
// "limits.dat"): the read, the decision and the rewrite of "respond.dat"
// are one step for every process that answers for the mailbox.
base::HeldFlock HistoryFlock(const std::string& file) {
  const size_t slash = file.find_last_of("\\/");
  return base::HeldFlock::OnFolder(slash == std::string::npos ? std::string(".") : file.substr(0, slash + 1));
}

std::string HistoryKey(std::string_view address) { return base::LowerAscii(base::NormalizeAddress(address)); }

// AlreadyResponded on a known history file, without the lock.
bool HistoryForbids(const std::string& file, const std::string& key, int mode, int days) {
  auto reader = base::LineReader::Open(file, size_t{1} << 20);
  if (!reader) return false;
  base::MessageLine line;
  while (reader->Next(line)) {
    std::string text(base::Utf8Cut(line.text, kHistoryLineBytes));
    if (base::StrIndex(text, 0, ';') != key) continue;
    std::string day = base::StrIndex(text, 1, ';');
    if (mode == 3 && !day.empty()) {
      int64_t n = base::StrToNum(day);
      if (n > 0) return Today() < static_cast<double>(n + days);
    }
    return true;
  }
  return false;
}

// RecordResponse on a known history file, without the lock. The new
// history is written whole beside the old one and renamed over it.
bool HistoryRecord(const std::string& file, const std::string& key) {
  if (key == "<>") return false;
  const std::string entry = key + ";" + std::to_string(static_cast<int64_t>(Today()));
  std::string old;
  if (::access(base::NativePath(file).c_str(), F_OK) == 0) {
    auto text = base::ReadWholeFile(file);
    if (!text) return false;  // the history cannot be read: keep it as it is
    old = std::move(*text);
  }
  std::string out;
  out.reserve(old.size() + entry.size() + 2);
  bool replaced = false;
  for (const std::string& line : base::SplitTextLines(old)) {
    if (line.empty()) continue;
    if (!replaced && base::StrIndex(std::string(base::Utf8Cut(line, kHistoryLineBytes)), 0, ';') == key) {
      out += entry;
      replaced = true;
    } else {
      out += line;
    }
    out += "\r\n";
  }
  if (!replaced) out += entry + "\r\n";
  return base::ReplaceFile(file, out).ok();
}

std::string HistoryFile(const store::UserRecord& account) {
  std::string folder = MailboxFolderOf(account);
  return folder.empty() ? std::string() : folder + "respond.dat";
}

bool Has8Bit(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

uint32_t ThreadId() { return static_cast<uint32_t>(::gettid()); }

// The subject with `prefix` in front unless it begins with it already
// (trimmed, any case).
std::string Prefixed(const std::string& subject, std::string_view prefix) {
  if (base::StartsWithNoCase(subject, base::Trim(prefix))) return subject;
  return std::string(prefix) + subject;
}

// Writes the template's lines as the reply's body.
bool WriteTemplateBody(Connection& conn, const std::string& path, TextOut& out) {
  if (path.empty()) return true;
  auto reader = base::LineReader::Open(path, TemplateLimits{}.max_template_bytes);
  if (!reader) return true;  // a template that cannot be opened: no body
  base::MessageLine line;
  bool ok = true;
  while (reader->Next(line)) {
    std::string text(line.text);
    if (!text.empty() && text[0] == '.') text.insert(text.begin(), '.');
    bool write_line = true;
    std::string expanded = ExpandSystemVariables(conn, text, write_line, &out, true, false);
    if (write_line) ok = out.Write(expanded + "\r\n") && ok;
  }
  return ok;
}

}  // namespace

std::optional<std::string> ReplyAddressOf(std::string_view value) {
  auto first = [](const base::Result<std::vector<base::Mailbox>>& list) -> std::optional<std::string> {
    if (!list || list->empty()) return std::nullopt;
    const base::Mailbox& m = list->front();
    return "<" + m.local_part + "@" + m.domain + ">";
  };
  // The field as it stands: encoded words are display names there, never
  // addresses.
  std::optional<std::string> address = first(base::ReadMailboxList(value));
  if (address && address->find("=?") == std::string::npos) return address;
  // A sender that encoded the address itself: its decoded form, unless
  // decoding made a control character (a CR LF would end the history's
  // line or the reply's header).
  const std::string decoded = base::DecodeHeader(value);
  for (char c : decoded) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return std::nullopt;
  }
  address = first(base::ReadMailboxList(decoded));
  if (address && address->find("=?") != std::string::npos) return std::nullopt;
  return address;
}

bool MatchNoRespondLine(std::string_view line, std::string_view sender_alias, std::string_view sender_domain) {
  const std::string address = base::LowerAscii(std::string(sender_alias) + "@" + std::string(sender_domain));
  const std::string domain = base::LowerAscii(sender_domain);
  std::vector<std::string> items;
  base::SplitString(line, ';', items, true);
  for (std::string item : items) {
    if (!item.empty() && item[0] == '@') item.erase(0, 1);
    if (item.empty()) continue;
    item = base::LowerAscii(item);
    const bool whole = item.find('@') != std::string::npos;
    if (base::MatchWildcard(whole ? address : domain, item)) return true;
  }
  return false;
}

bool IsNoRespondSender(std::string_view sender, const store::UserRecord& account) {
  if (base::Trim(sender).empty() || base::Trim(sender) == "<>") return true;
  std::string alias, domain;
  store::SplitAddress(sender, alias, domain);
  const std::string folder = MailboxFolderOf(account);
  if (folder.empty()) return false;
  auto reader = base::LineReader::Open(folder + "norespond.dat", size_t{1} << 20);
  if (!reader) return false;
  base::MessageLine line;
  while (reader->Next(line)) {
    std::string rest = store::StripComment(base::Utf8Cut(line.text, kHistoryLineBytes));
    if (!rest.empty() && MatchNoRespondLine(rest, alias, domain)) return true;
  }
  return false;
}

bool AlreadyResponded(std::string_view address, const store::UserRecord& account, int mode, int days) {
  const std::string file = HistoryFile(account);
  if (file.empty()) return false;
  std::lock_guard lock(MailboxLock(file));
  return HistoryForbids(file, HistoryKey(address), mode, days);
}

bool RecordResponse(std::string_view address, const store::UserRecord& account) {
  const std::string file = HistoryFile(account);
  if (file.empty()) return false;
  std::lock_guard lock(MailboxLock(file));
  const base::HeldFlock between_processes = HistoryFlock(file);
  return HistoryRecord(file, HistoryKey(address));
}

bool ClaimResponse(std::string_view address, const store::UserRecord& account, int mode, int days) {
  const std::string file = HistoryFile(account);
  if (file.empty()) return true;  // no history can be kept: answer as with an unreadable one
  const std::string key = HistoryKey(address);
  std::lock_guard lock(MailboxLock(file));
  const base::HeldFlock between_processes = HistoryFlock(file);
  if (HistoryForbids(file, key, mode, days)) return false;
  (void)HistoryRecord(file, key);
  return true;
}

bool ClaimAnswer(std::string_view file, std::string_view address, int days) {
  const std::string path(file);
  const std::string key = HistoryKey(address);
  if (path.empty() || key == "<>") return false;
  std::lock_guard lock(MailboxLock(path));
  const base::HeldFlock between_processes = HistoryFlock(path);
  if (!between_processes.held() || HistoryForbids(path, key, 3, days)) return false;
  return HistoryRecord(path, key);
}

std::string ResponderTemplatePath(std::string_view domain, std::string_view name) {
  const std::string n = base::Trim(name);
  if (n.empty() || n.find_first_of("\\/:") != std::string::npos || n == "." || n == "..") return {};
  auto folder = store::DomainConfigFolder(base::LowerAscii(base::Trim(domain)));
  if (!folder) return {};
  return *folder + "/autoresp/" + n;
}

void AutoRespond(Connection& conn, const store::UserRecord& account, RespondMode mode, std::string_view recipient,
                 RejectCause cause) {
  if (conn.spam.is_spam) return;
  // List mail, bulk mail, other automatic replies and notices, and mail of
  // this server's own are never answered (RFC 3834): an answer to them
  // starts a loop or a flood.
  if (AutomaticMailReason(conn)) return;
  std::string recipient_alias, recipient_domain;
  store::SplitAddress(recipient, recipient_alias, recipient_domain);
  const uint8_t responder = account.GetByte(uo::kRespondWith);
  const int rmode = responder & 3;
  const int days = (responder & 127) >> 2;
  const std::string primary = account.PrimaryAlias();

  std::string reply_to = conn.sender;
  std::string subject;
  std::string template_path;
  if (mode == RespondMode::kReply) {
    if (IsNoRespondSender(conn.sender, account)) return;
    const std::string respond_file = account.GetText(uo::kRespondWithFile, 127);
    const std::string period = base::StrIndex(respond_file, 1, ';');
    if (!period.empty()) {
      const size_t dash = period.find('-');
      const double start = store::ParseSlashDate(period.substr(0, dash));
      const double end = dash == std::string::npos ? 0 : store::ParseSlashDate(period.substr(dash + 1));
      const double today = Today();
      if (start > today || end < today) return;
    }
    subject = std::string(base::Utf8Cut(base::DecodeHeader(GetConnectionField(conn, "Subject: ")), 255));
    if (rmode == 0) {
      const std::string receipt_to = GetConnectionField(conn, "Return-Receipt-To: ");
      if (base::Trim(receipt_to).empty()) return;  // nobody asked for a receipt
      std::optional<std::string> address = ReplyAddressOf(receipt_to);
      if (!address) return;
      reply_to = *address;
      subject = Prefixed(subject, "Return Receipt: ");
    } else {
      if (account.GetByte(uo::kRespondOnlyToDirect) != 0) {
        std::string to = base::NormalizeAddress(base::DecodeHeader(base::GetFileHeader(conn.message_file, "To: ")));
        std::string to_alias, to_domain;
        store::SplitAddress(to, to_alias, to_domain);
        if (base::LowerAscii(to_domain) != base::LowerAscii(recipient_domain)) return;
        if (!store::IsAliasMemberOf(to_alias, account.GetText(uo::kAliases, store::kAliasesCapacity), to_domain)) {
          return;
        }
      }
      // The Reply-To is read by the address-list reader; one that names no
      // readable address gets no reply (and no line in the history).
      const std::string reply_field = GetConnectionField(conn, "Reply-To: ");
      if (!base::Trim(reply_field).empty()) {
        std::optional<std::string> address = ReplyAddressOf(reply_field);
        if (!address) return;
        reply_to = *address;
      }
      subject = Prefixed(subject, "Re: ");
      template_path = ResponderTemplatePath(recipient_domain, base::StrIndex(respond_file, 0, ';'));
    }
    // An address the reply cannot go to is not noted in the history either,
    // nor one of this server's lists or its own automatic address.
    std::string error;
    if (!store::CheckSMTPPath(reply_to, error, false) || !MayAnswer(reply_to)) return;
    if (rmode >= 2 && !ClaimResponse(reply_to, account, rmode, days)) return;
  }
  if (!MayAnswer(reply_to)) return;

  const std::string temp = TempFolder();
  if (temp.empty()) return;
  auto file = store::UniqueFileName(temp, ".tmp");
  if (!file) return;
  Connection reply;
  reply.depth = conn.depth;
  reply.sender = "<>";
  // A reply is written for the account that answers, in the domain it
  // answers for: a From its record or template names elsewhere leaves it
  // unsigned. A rejection is the server's, From its bounce address.
  reply.written_for = mode == RespondMode::kReject ? ServerDomain() : recipient_domain;
  reply.message_file = *file;

  bool written = false;
  base::Status status = base::ReplaceFileWith(*file, [&](int fd) {
    FdOut out(fd);
    bool ok = true;
    if (mode == RespondMode::kReject) {
      const bool full = cause == RejectCause::kMailboxFull;
      subject = MessageText("stDeliveryProblems") +
                (full ? std::string("Mailbox has exceeded the limit") : MessageText("stMaxList"));
      ok = WriteMessageHeader(out, BounceFrom(), reply_to, subject, conn.socket, false, false,
                              AutoSubmitted::kAutoReplied);
      const std::string body = "\r\n" + subject + "\r\n\r\n" + MessageText("stFollowingAddress") + "\r\n<" + primary +
                               "@" + store::AddressDomainPart(recipient) + ">\r\n\r\n" +
                               MessageText(full ? "stMailBoxSize" : "stMailListSize") + "\r\n\r\nSubject: " +
                               GetConnectionField(conn, "Subject: ") + "\r\nDate: " +
                               GetConnectionField(conn, "Date: ") + "\r\n.\r\n";
      ok = out.Write(body) && ok;
    } else {
      // The account's name is quoted where it holds more than words ("Doe,
      // John"), so readers take the From for the one mailbox it names.
      std::string from = base::MailboxText(base::Trim(store::FirstItem(account.GetText(uo::kName, store::kNameCapacity))),
                                           primary + "@" + recipient_domain);
      if (rmode != 0 && !base::Trim(account.GetText(uo::kRespondFrom, store::kRespondFromCapacity)).empty()) from = base::Trim(account.GetText(uo::kRespondFrom, store::kRespondFromCapacity));
      TemplateOptions options;
      options.source = TemplateSource::kFileOnly;
      options.user_template = true;
      options.auto_submitted = AutoSubmitted::kAutoReplied;
      // Head and body are composed first: a body of 8-bit text needs its
      // character set named in the head.
      StringOut head, body;
      ok = WriteTemplateMessage(reply, template_path, &conn, false, conn.socket, subject, reply_to, from, head,
                                options);
      if (rmode != 0) {
        ok = WriteTemplateBody(conn, template_path, body) && ok;
      } else {
        std::string text = MessageText("stRRA") + "\r\n\r\n" + MessageText("stRRB") + "\r\n\r\n";
        for (const char* field : {"Message-Id: ", "From: ", "To: ", "Subject: ", "Date: "}) {
          text += std::string(field) + base::GetFileHeader(conn.message_file, field) + "\r\n";
        }
        text += "\r\n" + store::FormatMessageText(MessageText("stRRC"), {recipient}) + "\r\n";
        ok = body.Write(text) && ok;
      }
      ok = out.Write(head.text()) && ok;
      if (Has8Bit(body.text()) && base::PosNoCase("\nContent-Type:", "\n" + head.text()) == 0) {
        ok = out.Write("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Content-Transfer-Encoding: 8bit\r\n") && ok;
      }
      ok = out.Write("\r\n") && ok;
      ok = out.Write(body.text()) && ok;
      ok = out.Write(".\r\n") && ok;
    }
    written = ok && out.Flush();
    return written;
  });
  if (!status.ok()) {
    ::unlink(base::NativePath(*file).c_str());
    store::WriteLog(ThreadId(), 0, "SYSTEM", "Reply to " + reply_to + " not written", 1);
    return;
  }
  if (mode == RespondMode::kReject) {
    store::WriteLog(ThreadId(), 0, "SYSTEM",
                    "Mailbox size exceeded <" + primary + "@" + store::AddressDomainPart(recipient) + ">", 1);
  } else {
    store::WriteLog(ThreadId(), 0, "SYSTEM", "Reply to " + reply_to, 1);
  }
  (void)DeliverTo(reply, reply_to, true);
  ResetConnection(reply, true);
}

}  // namespace delivery
