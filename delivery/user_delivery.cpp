// user_delivery.cpp - delivery to one user account.
#include "delivery/user_delivery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/ascii.h"
#include "base/files/atomic_file.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "delivery/content_checks.h"
#include "delivery/delivery_hooks.h"
#include "delivery/delivery_work.h"
#include "delivery/dsn.h"
#include "delivery/local_delivery.h"
#include "delivery/mailbox_store.h"
#include "delivery/responder.h"
#include "delivery/setting_values.h"
#include "delivery/settings.h"
#include "delivery/templates.h"
#include "store/accounts/account_file.h"
#include "store/accounts/mailbox_names.h"
#include "store/accounts/quotas.h"
#include "store/accounts/user_stats.h"
#include "store/config/message_texts.h"
#include "store/domains/addresses.h"
#include "store/domains/domains.h"
#include "store/log/log.h"

namespace delivery {

namespace {

namespace uo = store::user_offset;

constexpr int32_t kSettingDomainLimits = 160;
constexpr int32_t kSettingDomainQuota = 63;
constexpr int32_t kSettingWarnPercent = 211;
constexpr int32_t kSettingStatistics = 116;
constexpr int32_t kSettingUserTags = 60;
constexpr int32_t kSettingSpamAtDelivery = 253;
constexpr int32_t kSettingAntiSpamSwitches = 188;
constexpr int32_t kSettingArchive = 153;
constexpr int32_t kSettingEveryAccountServices = 89;

std::string MailboxOf(const store::UserRecord& account) {
  auto folder = store::MailboxPath(account.GetText(uo::kMailboxFolder, store::kMailboxFolderCapacity), false, "");
  return folder ? *folder : std::string();
}

std::string Text(std::string_view name) { return store::FindMessageText(name).value_or(""); }

std::string CurrentRecipient(Connection& conn) { return ListItem(conn.recipients, conn.current_recipient); }

// The domain of the current recipient, or the first local domain.
std::string RecipientDomain(Connection& conn) {
  std::string domain = store::AddressDomainPart(CurrentRecipient(conn));
  return domain.empty() ? store::GetDomainEntryName(0) : domain;
}

void Unlink(const std::string& file) { ::unlink(base::NativePath(file).c_str()); }

void Log(std::string_view text) { store::WriteLog(static_cast<uint32_t>(::gettid()), 0, "SYSTEM", text, 1); }

// `first` + ";" (when it is not empty and does not end with one) + `second`.
std::string JoinLists(std::string first, std::string_view second) {
  if (!first.empty() && first.back() != ';') first += ';';
  return first + std::string(second);
}

// The forwards and copies of the account; the forward targets that could
// not be served are added to `failed` (ForwardToAddresses).
void ForwardAndCopy(Connection& conn, const store::UserRecord& account, bool with_second_list, std::string& failed) {
  std::string forward = base::Trim(account.GetText(uo::kForwardTo, 255));
  if (with_second_list) forward = JoinLists(forward, base::Trim(account.GetText(uo::kExtraForward, store::kExtraForwardCapacity)));
  (void)ForwardToAddresses(conn, forward, &failed);
  const std::string copies = base::Trim(account.GetText(uo::kIncomingCopy, 127));
  if (!copies.empty()) CopyToAddresses(conn.message_file, copies, conn.depth);
}

// The account at `address` could not forward the message to the targets of
// the ";" list `failed` (each logged by ForwardToAddresses). The message is
// dealt with all the same: the delivery's result does not change, so no
// caller delivers it again (every other recipient would get it again).
// When it reached nothing else for the account (`reached_nothing`: not
// stored, no other forward made), the recipient is refused as one a limit
// refuses. The sender of an envelope recipient is told once, as its NOTIFY
// words allow (FailureNoticeAsked): about the recipient when it was
// refused, else about the forward targets that failed, forwarded for it.
// A forward target of an account reached by another forward is the
// business of the delivery that reached it: logged only.
void ReportFailedForward(Connection& conn, std::string_view address, const std::string& failed, bool reached_nothing) {
  if (reached_nothing) {
    MarkRecipientRefused(conn);
    Log("Message to " + HeaderSafe(address) + " was neither stored nor forwarded: its forward failed");
  }
  const bool envelope_recipient =
      base::EqualsNoCase(base::NormalizeAddress(address), base::NormalizeAddress(CurrentRecipient(conn)));
  if (!envelope_recipient || !FailureNoticeAsked(GetRecipientDsnNotify(conn, conn.current_recipient))) return;
  if (reached_nothing) {
    (void)SendFailureNotice(conn, address, kForwardFailed);
  } else {
    (void)SendFailureNotice(conn, failed, kForwardFailed, address);
  }
}

// Removes the spam subject tag for this recipient: a new copy with the
// subject that follows the tag. Returns the copy's name, "" when nothing
// changed.
std::string UntagSubject(Connection& conn, const SpamFolderSettings& spam) {
  const std::string tag = SpamSubjectTag(conn, spam.add_subject_string);
  if (tag.empty()) return {};
  const std::string subject = base::GetFileHeader(conn.message_file, "Subject: ");
  if (!subject.starts_with(tag)) return {};
  if (!SetMessageHeader(conn, "Subject: ", base::TrimWS(subject.substr(tag.size())), false, false)) return {};
  return conn.message_file;
}

}  // namespace

bool QuotaFlagFile(std::string_view file, bool write, int value) {
  if (write) return base::ReplaceFile(file, std::to_string(value) + "\r\n").ok();
  auto text = base::ReadWholeFile(file);
  return text && base::StrToNum(base::StrIndex(*text, 0, '\n')) == 1;
}

void SendQuotaWarning(const Connection* parent, std::string_view to, bool mailbox_warning) {
  const std::string temp = TempFolder();
  if (temp.empty()) return;
  auto file = store::UniqueFileName(temp, ".tmp");
  if (!file) return;
  const std::string subject = Text(mailbox_warning ? "stWarningSpace" : "stWarningDomainSpace");
  const std::string body = Text(mailbox_warning ? "stWarningSpaceText" : "stWarningDomainSpaceText");
  StringOut out;
  bool ok = WriteMessageHeader(out, BounceFrom(), to, subject, nullptr, false, false);
  ok = out.Write("\r\n" + body + "\r\n.\r\n") && ok;
  if (!ok || !base::ReplaceFile(*file, out.text()).ok()) {
    Unlink(*file);
    return;
  }
  Connection warning;
  if (parent != nullptr) warning.depth = parent->depth;
  warning.sender = "<>";
  warning.written_for = ServerDomain();
  warning.message_file = *file;
  (void)DeliverTo(warning, to, true);
  ResetConnection(warning, true);
}

void CheckQuotaWarning(Connection& conn, const store::UserRecord& account, int threshold, std::string_view domain,
                       int percent) {
  const std::string mailbox = MailboxOf(account);
  if (mailbox.empty()) return;
  const std::string flags = mailbox + "flags.dat";
  const bool below = percent < std::min(threshold, 100);
  // The flag is read, decided on and set under one hold of the mailbox
  // folder's flock (as for "limits.dat"), so one crossing warns once
  // whatever runs beside it: each hold is an open file description of its
  // own, so the flock keeps out the other threads of this process as well
  // as every other process delivering into the mailbox. No lock of the
  // process's table is held meanwhile: a wait for another process stalls
  // only this delivery.
  bool send = false;
  {
    const base::HeldFlock held = base::HeldFlock::OnFolder(mailbox);
    const bool warned = QuotaFlagFile(flags, false, 0);
    if (below) {
      if (warned) (void)QuotaFlagFile(flags, true, 0);
    } else if (!warned) {
      (void)QuotaFlagFile(flags, true, 1);
      send = true;
    }
  }
  if (!send) return;
  std::string to = account.PrimaryAlias() + "@" + std::string(domain);
  const std::string extra = base::Trim(account.GetText(uo::kQuotaWarningCopy, store::kQuotaWarningCopyCapacity));
  if (!extra.empty()) to += ";" + extra;
  SendQuotaWarning(&conn, to, true);
}

bool MessageSizeAllowed(const store::UserRecord& account, int64_t size, std::string_view domain, bool no_size,
                        const store::DomainRecord* domain_record) {
  int64_t limit = static_cast<int32_t>(base::LoadLE<uint32_t>(account.span(), uo::kMaxMessageSize));
  if (limit == 0) {
    if (!SettingOn(kSettingDomainLimits)) return true;
    store::DomainRecord loaded{};
    if (domain_record == nullptr) {
      std::string name(domain);
      if (name.find('@') != std::string::npos) name = store::AddressDomainPart(name);
      if (store::LoadDomainConfig(name, loaded, true)) domain_record = &loaded;
    }
    if (domain_record != nullptr) limit = static_cast<int32_t>(base::LoadLE<uint32_t>(*domain_record, store::domain_offset::kMaxMessageSize));
  }
  if (no_size) return limit == 0;
  return !(limit != 0 && limit * 1024 < size);
}

bool CheckQuota(Connection& conn, const store::UserRecord& account, int mailbox_dir,
                std::optional<struct stat>* mailbox_status) {
  const bool mailbox_limit = account.GetByte(uo::kLimitMailboxSize) != 0;
  const bool domain_quota = SettingOn(kSettingDomainQuota);
  const bool domain_limits = SettingOn(kSettingDomainLimits);
  const int32_t size_limit = static_cast<int32_t>(base::LoadLE<uint32_t>(account.span(), uo::kMaxMessageSize));
  if (!mailbox_limit && !domain_quota && size_limit == 0 && !domain_limits) return true;
  const std::string recipient = CurrentRecipient(conn);
  const std::string domain = RecipientDomain(conn);
  store::DomainRecord record{};
  const store::DomainRecord* domain_record = nullptr;
  if (domain_limits || domain_quota) {
    if (store::ReadDomainRecord(record, store::LookupDomainIndex(domain, true))) domain_record = &record;
  }
  int32_t percent = 0;
  bool fits = store::CheckMailboxQuota(account, conn.message_size, domain, domain_record, &percent, mailbox_dir,
                                       mailbox_status);
  RejectCause cause = RejectCause::kMailboxFull;
  if (fits && domain_quota) fits = store::CheckDomainDiskQuota(domain, domain_record, nullptr, MailboxOf(account));
  if (fits && (size_limit > 0 || domain_limits) &&
      !MessageSizeAllowed(account, conn.message_size, domain, false, domain_record)) {
    cause = RejectCause::kMessageTooLarge;
    fits = false;
  }
  if (fits) {
    const int64_t threshold = SettingNumber(kSettingWarnPercent);
    if (threshold != 0 && percent != 0) CheckQuotaWarning(conn, account, static_cast<int>(threshold), domain, percent);
  } else {
    AutoRespond(conn, account, RespondMode::kReject, recipient, cause);
  }
  return fits;
}

bool DeliverToUser(Connection& conn, const store::UserRecord& account, std::string_view address, uint8_t state) {
  // The mailbox folder is named and opened once: the quota's figure, the
  // statistics, the rules and the store reach what lies below it through
  // this descriptor. The statistics live there, and a new account gets
  // the folder only when its first message is stored: made here when they
  // are kept, so that message counts as well.
  const bool statistics = SettingOn(kSettingStatistics);
  MailboxFolder box = OpenAccountMailbox(account, false);
  if (!CheckQuota(conn, account, box.fd.get(), &box.status)) {
    MarkRecipientRefused(conn);
    return true;
  }
  bool result = true;
  if (statistics && !box.fd && !box.root.empty()) box = OpenAccountMailbox(account, true);
  if (statistics && box.fd) {
    store::UserStatIncrements add;
    add.received = 1;
    add.received_bytes = conn.message_size;
    (void)store::UpdateMailboxStatistics(box.fd.get(), add, 1);
  }
  DeliveryHooks& hooks = TheDeliveryHooks();
  std::string forward = base::Trim(account.GetText(uo::kForwardTo, 255));
  bool stored = false;
  const std::string original = conn.message_file;
  std::string tagged;
  if (SettingOn(kSettingUserTags)) {
    tagged = hooks.ApplyUserTags(conn, address);
    if (!tagged.empty()) conn.message_file = tagged;
  }
  if (account.GetByte(uo::kForwardOnly) != 0) {
    forward = JoinLists(forward, base::Trim(account.GetText(uo::kExtraForward, store::kExtraForwardCapacity)));
  } else if (account.GetByte(uo::kNoLocalStorage) == 0) {
    // Store. Each edit below makes a copy that is removed afterwards.
    const std::string before = conn.message_file;
    std::vector<std::string> copies;
    if (account.GetByte(uo::kXEnvelopeTo) != 0 &&
        AddMessageHeader(conn, "X-Envelope-To: ", CurrentRecipient(conn), false)) {
      copies.push_back(conn.message_file);
    }
    bool to_spam = false;
    if (SettingOn(kSettingSpamAtDelivery) && (conn.spam.is_spam || state == 2)) {
      ContentChecks& checks = TheContentChecks();
      bool applies = (SettingNumber(kSettingAntiSpamSwitches) & 2) != 0 ? checks.AntiSpamEnabledFor(conn, account) : true;
      if (state == 3) applies = false;
      const SpamFolderSettings spam = checks.SpamFolder();
      const uint8_t mode = account.GetByte(uo::kSpamFolderMode);
      if ((spam.use_spam_folder && mode == 0) || mode == 2) to_spam = applies;
      if (!applies && spam.add_subject) {
        std::string copy = UntagSubject(conn, spam);
        if (!copy.empty()) copies.push_back(copy);
      }
    }
    if (!box.fd && !box.root.empty()) box = OpenAccountMailbox(account, true);
    if (account.GetByte(uo::kMailboxType) == 0) {
      result = box.fd &&
               CopyIntoMailbox(conn.message_file, box.root, to_spam ? kSpamFolderName : "", ".tmp", {}, box.fd.get());
      if (result && SettingOn(kSettingArchive)) (void)ArchiveCopy(conn.message_file, box.root);
    } else {
      result = box.fd && StoreInImapFolder(conn, base::NormalizeAddress(conn.sender, true), account, to_spam,
                                           box.fd.get(), box.Status());
    }
    if (result) OutcomeScope::NoteStored();
    stored = result;
    for (auto it = copies.rbegin(); it != copies.rend(); ++it) Unlink(*it);
    conn.message_file = before;
  }
  if (!tagged.empty()) {
    Unlink(tagged);
    conn.message_file = original;
  }
  {
    // A forward that failed is reported; a store that failed (the result)
    // makes the caller deliver again, and is the only failure that does.
    OutcomeScope forwards(true);
    std::string failed;
    if (!ForwardToAddresses(conn, forward, &failed) && result) {
      ReportFailedForward(conn, address, failed,
                          !stored && forwards.outcome().stored == 0 && forwards.outcome().queued == 0);
    }
  }
  const std::string copy_list = base::Trim(account.GetText(uo::kIncomingCopy, 127));
  if (!copy_list.empty()) CopyToAddresses(conn.message_file, copy_list, conn.depth);
  if ((account.GetByte(uo::kRespondWith) & 3) != 0 || SettingOn(kSettingEveryAccountServices)) {
    AutoRespond(conn, account, RespondMode::kReply, address);
  }
  return result;
}

bool DeliverToEnvelopeMailbox(Connection& conn, const store::UserRecord& account, std::string_view address) {
  if (!CheckQuota(conn, account, -1)) {
    MarkRecipientRefused(conn);
    return true;
  }
  std::string failed;
  ForwardAndCopy(conn, account, true, failed);
  const std::string mailbox = MailboxOf(account);
  if (mailbox.empty()) return false;
  // The envelope lines and the message are written whole before the file
  // gets its name, as in the other mailbox forms.
  // Envelope lines show control bytes escaped, as a log line does.
  const std::string head = "From: " + base::ShowControlBytes(conn.sender) +
                           "\r\nTo: " + base::ShowControlBytes(CurrentRecipient(conn)) + "\r\n";
  const bool stored = CopyIntoMailbox(conn.message_file, mailbox, "", ".tmp", head);
  if (stored) OutcomeScope::NoteStored();
  if (stored && !failed.empty()) ReportFailedForward(conn, address, failed, false);
  return stored;
}

}  // namespace delivery
