// local_delivery.cpp - the local delivery driver.
#include "delivery/local_delivery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <exception>
#include <unordered_set>

#include "base/ascii.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/text/mime.h"
#include "delivery/content_checks.h"
#include "delivery/delivery_hooks.h"
#include "delivery/delivery_work.h"
#include "delivery/dsn.h"
#include "delivery/filters/filter_evaluation.h"
#include "delivery/list_files.h"
#include "delivery/mailbox_store.h"
#include "delivery/neighbours.h"
#include "delivery/outgoing_queue.h"
#include "delivery/setting_values.h"
#include "delivery/settings.h"
#include "delivery/templates.h"
#include "delivery/user_delivery.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_lookup.h"
#include "store/accounts/mailbox_names.h"
#include "store/accounts/quotas.h"
#include "store/accounts/user_stats.h"
#include "store/config/config.h"
#include "store/config/config_text.h"
#include "store/domains/addresses.h"
#include "store/log/log.h"

namespace delivery {

namespace {

namespace uo = store::user_offset;

constexpr int32_t kSettingUnknownAccount = 106;
constexpr int32_t kSettingStatistics = 116;
constexpr int32_t kSettingNoDuplicates = 194;
constexpr int32_t kSettingExternalBypass = 198;
constexpr int32_t kSettingUpdateByMail = 234;
constexpr int32_t kSettingUpdateAddress = 236;

std::string DomainText(const store::DomainRecord& r, uint32_t offset, uint32_t capacity) {
  return base::LoadShortText(r, offset, capacity);
}
uint8_t DomainByte(const store::DomainRecord& r, uint32_t offset) { return base::LoadLE<uint8_t>(r, offset); }

void Log(std::string_view text) { store::WriteLog(static_cast<uint32_t>(::gettid()), 0, "SYSTEM", text, 1); }

// Raises conn.depth for its scope, from the deeper of the context's own
// depth and the depth of the deliveries running on this thread (a context
// built by a copy, notice or reply below carries it so); `ok` is false at
// the limit (one log line is written then).
class DepthGuard {
 public:
  explicit DepthGuard(Connection& conn, std::string_view what) : conn_(conn) {
    const uint16_t depth = std::max(conn_.depth, DeliveryWork::Depth());
    if (depth >= kMaxDeliveryDepth) {
      Log("Delivery depth " + std::to_string(kMaxDeliveryDepth) + " reached at " + HeaderSafe(what) +
          ", nothing more delivered");
      return;
    }
    saved_depth_ = conn_.depth;
    conn_.depth = static_cast<uint16_t>(depth + 1);
    saved_running_ = DeliveryWork::SetDepth(conn_.depth);
    ok_ = true;
  }
  ~DepthGuard() {
    if (!ok_) return;
    conn_.depth = saved_depth_;
    (void)DeliveryWork::SetDepth(saved_running_);
  }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  Connection& conn_;
  bool ok_ = false;
  uint16_t saved_depth_ = 0;
  uint16_t saved_running_ = 0;
};

// The address of a forward or copy list item as a key: an address repeated
// in one list is served once.
std::string ListKey(const std::string& normalized) { return base::LowerAscii(normalized); }

// A context for a nested delivery of the same message.
Connection NestedContext(const Connection& parent, bool spam_facts) {
  Connection c;
  c.depth = parent.depth;
  c.message_file = parent.message_file;
  c.sender = std::string(base::Utf8Cut(parent.sender, kSenderCapacity));
  if (spam_facts) {
    c.spam.is_spam = parent.spam.is_spam;
    c.spam.is_genuine = parent.spam.is_genuine;
    c.spam.action = parent.spam.action;
  }
  return c;
}

// The NOTIFY words of RFC 3461 in `notify` ("," separated, any case,
// blanks around them ignored), in upper case; anything else is dropped, so
// the words can never carry a ";" into the queue list.
std::string NotifyWords(std::string_view notify) {
  static constexpr std::string_view kWords[] = {"NEVER", "SUCCESS", "FAILURE", "DELAY"};
  std::string out;
  for (size_t start = 0; start <= notify.size();) {
    const size_t comma = notify.find(',', start);
    const size_t end = comma == std::string_view::npos ? notify.size() : comma;
    const std::string word = base::UpperAscii(base::Trim(notify.substr(start, end - start)));
    for (std::string_view known : kWords) {
      if (word == known) out += (out.empty() ? "" : ",") + word;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The recipient's entry of the queue list: the address, its NOTIFY words
// in upper case, ";".
std::string QueueEntry(const std::string& address, const std::string& notify) {
  std::string e = address;
  const std::string words = NotifyWords(notify);
  if (!words.empty()) e += " NOTIFY=" + words;
  return e + ";";
}

struct AddressListTarget {
  Connection& conn;
  std::string_view domain;
  DoneList* done_list;
  std::string fallback;
  bool result = true;
};

void DeliverToAddressList(AddressListTarget& t, std::string target) {
  if (target.empty()) return;
  if (target.back() != ';') target += ';';
  std::unordered_set<std::string> seen;
  while (!target.empty()) {
    const std::string item = base::NormalizeAddress(base::StrIndex(target, 0, ';'));
    const size_t semi = target.find(';');
    target.erase(0, semi == std::string::npos ? target.size() : semi + 1);
    if (item == "<>" || !seen.insert(ListKey(item)).second) continue;
    std::string alias, domain;
    store::SplitAddress(item, alias, domain);
    if (store::IsLocalDomain(domain)) {
      store::UserRecord account;
      if (store::FindUserByAddress(item, account, true)) {
        if (SettingOn(kSettingNoDuplicates) && t.done_list != nullptr &&
            AlreadyDelivered(account, domain, *t.done_list)) {
          continue;
        }
        t.result = DeliverToAccount(t.conn, account, item, -1) && t.result;
      } else if (!base::EqualsNoCase(domain, t.domain)) {
        t.result = DeliverUnknownLocal(t.conn, alias, domain, t.done_list) && t.result;
      } else if (!t.fallback.empty()) {
        store::UserRecord fallback;
        if (store::FindUserByAddress(t.fallback, fallback, true)) {
          t.result = DeliverToAccount(t.conn, fallback, t.fallback, -1) && t.result;
        }
      }
    } else {
      t.result = QueueOutgoing(t.conn, item) && t.result;
    }
  }
}

// Whether the NOTIFY text `notify` asks for `word` (one of NotifyWords).
bool NotifyAsks(std::string_view notify, std::string_view word) {
  return ("," + NotifyWords(notify) + ",").find("," + std::string(word) + ",") != std::string::npos;
}

// The notice about one local recipient, as its NOTIFY words ask (RFC
// 3461): with SUCCESS, "delivered" only when the message was stored
// somewhere on its way (forwards and copies included), "relayed" when it
// was only queued; with FAILURE, the failure notice when it went nowhere
// (forward loops, forwards to unknown or unusable addresses, an account
// that neither stores nor forwards). A sender who asked for SUCCESS alone
// hears nothing of a failure.
void SendOutcomeNotice(Connection& conn, const std::string& address, std::string_view notify,
                       const DeliveryOutcome& outcome) {
  if (outcome.stored > 0) {
    if (NotifyAsks(notify, "SUCCESS")) (void)SendDsn(conn, true, address, "");
  } else if (outcome.queued > 0) {
    if (NotifyAsks(notify, "SUCCESS")) (void)SendDsn(conn, false, address, outcome.queued_to);
  } else {
    Log("Message to " + HeaderSafe(address) + " was neither stored nor queued");
    if (NotifyAsks(notify, "FAILURE")) (void)SendFailureNotice(conn, address);
  }
}

class LocalDriver final : public Neighbours {
 public:
  bool DeliverMessage(Connection& conn, bool delete_file) override { return delivery::DeliverMessage(conn, delete_file); }
};

}  // namespace

bool AlreadyDelivered(const store::UserRecord& account, std::string_view domain, DoneList& done_list) {
  const std::string key =
      base::LowerAscii(";" + base::StrIndex(account.GetText(uo::kAliases, store::kAliasesCapacity), 0, ';') + "@" +
                       std::string(domain) + ";");
  return !done_list.insert(key).second;
}

bool IsDomainAdminAlias(const store::DomainRecord& domain, std::string_view alias) {
  if (base::Trim(DomainText(domain, 384, 255)).empty()) return false;
  std::string list = base::Trim(DomainText(domain, 128, 255));
  if (list.size() >= 255) list.pop_back();
  if (list.empty() || list.back() != ';') list += ';';
  return base::PosNoCase(";" + std::string(alias) + ";", ";" + list) != 0;
}

void MarkRecipientRefused(Connection& conn) {
  if (conn.refused_depth == 0 || conn.depth < conn.refused_depth) conn.refused_depth = conn.depth;
}

bool DeliverMessage(Connection& conn, bool delete_file) {
  bool result = true;
  DeliveryWork work(conn);
  MessageRegexBudget regex_budget(conn.message_id.empty() ? conn.message_file : conn.message_id);
  // A context built below a running delivery carries its depth.
  conn.depth = std::max(conn.depth, DeliveryWork::Depth());
  if (conn.state == ConnectionState::kReady && !conn.refused_recipients.empty()) {
    // Items that name no address are refused, never dropped in silence.
    Log("Recipients refused: " + std::string(base::Utf8Cut(conn.refused_recipients, 255)));
    (void)SendFailureNotice(conn, conn.refused_recipients);
    result = false;
  }
  // A message of its own (a notice, a reply: the file is handed over) is
  // not the fate of the recipient whose delivery sent it.
  OutcomeScope whole(!delete_file);
  if (conn.state == ConnectionState::kReady) {
    const std::string remembered = delete_file ? std::string() : conn.message_file;
    const std::string mail = store::SettingFolder(23);
    if (!mail.empty()) (void)base::ForceDirectories(base::NativePath(mail));
    if (conn.local_sender && SettingOn(kSettingStatistics)) {
      store::UserStatIncrements add;
      add.sent = 1;
      add.sent_bytes = conn.message_size;
      (void)store::UpdateMailboxStatistics(conn.sender_account, add, 0);
    }
    if (conn.local_sender && conn.sender_account.GetByte(uo::kAccountType) == store::kUserAccount &&
        !conn.sender_account.GetText(uo::kAliases, store::kAliasesCapacity).empty()) {
      const std::string copies = conn.sender_account.GetText(uo::kOutgoingCopy, 127);
      if (!base::Trim(copies).empty()) CopyToAddresses(conn.message_file, copies, conn.depth);
    }
    DoneList done_list;
    // An address named twice in the envelope is served (and noticed) once.
    std::unordered_set<std::string> named;
    std::string queue_list;
    const bool bypass = SettingOn(kSettingExternalBypass);
    const std::string bypass_file = ConfigFolder() + "externalbypass.dat";
    // The list is walked once (not item by item from its start), so the
    // work stays linear in the number of recipients.
    const std::string recipients = conn.recipients;
    size_t next = 0;
    for (int i = 0; i < conn.recipient_count; ++i) {
      std::string address;
      const size_t start = next;
      const size_t end = start < recipients.size() ? recipients.find(';', start) : std::string::npos;
      next = end == std::string::npos ? recipients.size() : end + 1;
      try {
        if (GetRecipientDsnState(conn, i) == static_cast<uint8_t>(RecipientState::kHeldByChallenge)) continue;
        if (end == std::string::npos || end == start) continue;
        address = recipients.substr(start, end - start);
        if (!named.insert(base::LowerAscii(address)).second) continue;
        std::string alias, domain;
        store::SplitAddress(address, alias, domain);
        bool local = store::IsLocalDomain(domain);
        // With the external bypass a local domain counts as local only for
        // a recipient the list names (matched alone, not the whole message).
        if (local && bypass) local = !AddressNotInListFile(address, bypass_file);
        if (!local) {
          queue_list += QueueEntry(address, GetRecipientDsnNotify(conn, i));
          continue;
        }
        conn.current_recipient = static_cast<uint16_t>(i);
        conn.refused_depth = 0;
        bool delivered = true;
        DeliveryOutcome outcome;
        {
          OutcomeScope one(true);
          store::UserRecord account;
          if (store::FindUserByAddress(address, account, true)) {
            if (SettingOn(kSettingNoDuplicates) && AlreadyDelivered(account, domain, done_list)) continue;
            delivered = DeliverToAccount(conn, account, address, i);
          } else {
            delivered = DeliverUnknownLocal(conn, alias, domain, &done_list);
          }
          outcome = one.outcome();
        }
        result = delivered && result;
        // A recipient refused at its own account (a limit, whose rejection
        // notice went out, an unknown address dropped, the work bound) gets
        // no notice of ours.
        const bool refused = conn.refused_depth != 0 && conn.refused_depth <= conn.depth + 1;
        conn.refused_depth = 0;
        const std::string notify = GetRecipientDsnNotify(conn, i);
        if (delivered && !refused && (NotifyAsks(notify, "SUCCESS") || NotifyAsks(notify, "FAILURE"))) {
          SendOutcomeNotice(conn, address, notify, outcome);
        }
      } catch (const std::exception& e) {
        Log("Delivery to " + address + " failed: " + e.what());
        result = false;
      } catch (...) {
        Log("Delivery to " + address + " failed");
        result = false;
      }
    }
    if (!queue_list.empty()) {
      try {
        result = QueueOutgoing(conn, queue_list) && result;
      } catch (...) {
        Log("Queueing failed");
        result = false;
      }
    }
    if (delete_file) {
      if (!conn.message_file.empty()) ::unlink(base::NativePath(conn.message_file).c_str());
    } else if (conn.message_file != remembered) {
      // A header edit made a new copy: it takes the caller's name back,
      // replacing what stands there in one step.
      if (std::rename(base::NativePath(conn.message_file).c_str(), base::NativePath(remembered).c_str()) != 0) {
        Log("Message file " + remembered + " could not be restored");
      }
      conn.message_file = remembered;
    }
  }
  ResetConnection(conn, false);
  return result;
}

bool DeliverToAccount(Connection& conn, const store::UserRecord& account, std::string_view address, int index) {
  DeliveryWork work(conn);
  DepthGuard depth(conn, address);
  if (!depth.ok()) {
    MarkRecipientRefused(conn);
    return true;
  }
  if (!DeliveryWork::Take()) {
    MarkRecipientRefused(conn);
    return true;
  }
  const uint8_t state = index >= 0 ? GetRecipientDsnState(conn, index) : 0;
  if (SettingOn(kSettingUpdateByMail)) {
    const std::string wanted = base::LowerAscii(base::NormalizeAddress(SettingText(kSettingUpdateAddress)));
    if (wanted != "<>" && base::LowerAscii(base::NormalizeAddress(address)) == wanted) {
      (void)store::SendActiveUpdateNotice(conn.message_file);
    }
  }
  DeliveryHooks& hooks = TheDeliveryHooks();
  const uint8_t kind = account.GetByte(uo::kAccountType);
  // Accounts of the other kinds take the message as it is (their own
  // handling follows); user accounts report what they stored.
  if (kind == store::kMailingList || kind == store::kExecutableAccount || kind == store::kNotificationAccount ||
      kind == store::kCatalogAccount) {
    OutcomeScope::NoteStored();
  }
  switch (kind) {
    case store::kUserAccount:
      if (account.GetByte(uo::kEnvelopeMailbox) != 0) return DeliverToEnvelopeMailbox(conn, account, address);
      return DeliverToUser(conn, account, address, state);
    case store::kMailingList:
      if (account.GetByte(uo::kListServer) != 0) {
        (void)hooks.DeliverToListServer(conn, account, address);
      } else {
        (void)hooks.DeliverToMailingList(conn, account, address);
      }
      return true;
    case store::kExecutableAccount:
      (void)hooks.DeliverToExecutable(conn, account);
      return true;
    case store::kNotificationAccount:
      (void)hooks.DeliverToNotification(conn, account);
      return true;
    case store::kRouteAccount:
      (void)DeliverToRoute(conn, account);
      return true;
    case store::kCatalogAccount:
      (void)hooks.DeliverToCatalog(conn, account, address);
      return true;
    default:
      return true;
  }
}

bool DeliverUnknownLocal(Connection& conn, std::string_view alias, std::string_view domain, DoneList* done_list) {
  const std::string address = std::string(alias) + "@" + std::string(domain);
  DepthGuard depth(conn, address);
  if (!depth.ok()) {
    MarkRecipientRefused(conn);
    return true;
  }
  AddressListTarget t{conn, domain, done_list, store::FirstItem(SettingText(kSettingUnknownAccount))};
  t.fallback = base::Trim(t.fallback);
  store::DomainRecord record{};
  (void)store::LoadDomainConfig(domain, record, true);
  const uint8_t type = DomainByte(record, 64);
  // A bounce to a sender this server rewrote by SRS goes back to the
  // address the SRS form holds. One it cannot vouch for (a forged hash, an
  // old stamp) is an unknown recipient like any other. Domains another
  // host serves (3, 4) read their own SRS addresses.
  if (type != 3 && type != 4) {
    const SrsRecipient srs = TheContentChecks().ReverseSrs(address);
    if (!srs.target.empty()) {
      AddressListTarget back{conn, "", done_list, ""};
      DeliverToAddressList(back, srs.target);
      return back.result;
    }
    if (srs.is_srs) Log("SRS address " + HeaderSafe(address) + " not taken back: " + srs.why);
  }
  switch (type) {
    case 0:
    case 2: {
      if (type == 2) {
        DeliverToAddressList(t, base::Trim(std::string(alias) + "@" + base::Trim(DomainText(record, 65, 62))));
      } else if (IsDomainAdminAlias(record, alias)) {
        DeliverToAddressList(t, base::Trim(DomainText(record, 384, 255)));
      } else {
        const uint8_t action = DomainByte(record, 640);
        if (action == 1) {
          DeliverToAddressList(t, base::Trim(DomainText(record, 641, 234)));
        } else {
          bool served = false;
          if (action == 0 && !t.fallback.empty()) {
            store::UserRecord fallback;
            if (store::FindUserByAddress(t.fallback, fallback, true)) {
              (void)DeliverToAccount(conn, fallback, t.fallback, -1);
              served = true;
            }
          }
          // Nobody took it: the address is dropped, not delivered.
          if (!served) MarkRecipientRefused(conn);
          if (conn.record_dead_addresses) TheDeliveryHooks().AppendDeadAddress(conn.list_file, address);
        }
      }
      return t.result;
    }
    case 1: {
      store::UserRecord first;
      const int32_t index = store::LookupDomainIndex(domain, true);
      if (index >= 0 && store::ReadUserRecordDirect(index, first, 0) != 0) {
        return DeliverToAccount(conn, first, first.PrimaryAlias() + "@" + std::string(domain), -1);
      }
      return true;
    }
    case 3:
    case 4: {
      Connection backup = NestedContext(conn, false);
      SetRecipients(backup, address);
      backup.route_to_host = true;
      backup.helo_name = std::string(base::Utf8Cut(base::Trim(DomainText(record, 65, 62)), kHeloNameCapacity));
      const std::string list = backup.recipients;
      const bool queued = QueueOutgoing(backup, list);
      ResetConnection(backup, true);
      return queued;
    }
    default:
      return true;
  }
}

bool FailureNoticeAsked(std::string_view notify) {
  return NotifyWords(notify).empty() || NotifyAsks(notify, "FAILURE");
}

bool ForwardToAddresses(Connection& conn, std::string_view list_text, std::string* failed) {
  std::string list(list_text);
  if (list.empty()) return true;
  // The list is the account owner's text: it is expanded without includes.
  if (list.find("%%") != std::string::npos) list = ExpandVariables(conn, list, true, false);
  if (list.empty()) return true;
  if (list.back() != ';') list += ';';
  std::unordered_set<std::string> seen;
  bool all = true;
  while (!list.empty()) {
    const std::string item = base::NormalizeAddress(base::StrIndex(list, 0, ';'));
    const size_t semi = list.find(';');
    list.erase(0, semi == std::string::npos ? list.size() : semi + 1);
    if (item == "<>" || !seen.insert(ListKey(item)).second) continue;
    std::string alias, domain;
    store::SplitAddress(item, alias, domain);
    bool ok = true;
    try {
      if (store::IsLocalDomain(domain)) {
        store::UserRecord account;
        if (store::FindUserByAddress(item, account, true)) {
          ok = DeliverToAccount(conn, account, item, -1);
        } else {
          ok = DeliverUnknownLocal(conn, alias, domain, nullptr);
        }
      } else if (!store::AddressDomainPart(item).empty()) {
        ok = QueueOutgoing(conn, item);
      } else {
        // No domain part ("name@"; a bare name took the first domain): the
        // target can be neither delivered nor queued, so it failed, as one
        // whose queueing failed, rather than being dropped unreported.
        ok = false;
      }
    } catch (...) {
      ok = false;
    }
    if (!ok) {
      Log("Forward to " + HeaderSafe(item) + " failed");
      if (failed != nullptr) *failed += item + ";";
    }
    all = ok && all;
  }
  return all;
}

namespace {

// The route accounts being handled on this thread, by alias list: a route
// reached again from inside itself (a target or fallback that leads back to
// it) does nothing, instead of repeating its work at every depth. The
// entries live on the stack of their calls, linked innermost first; the
// thread keeps only a pointer (no thread-local object with a destructor,
// which would keep the library loaded).
class ActiveRoute {
 public:
  explicit ActiveRoute(std::string key) : key_(std::move(key)) {
    for (const ActiveRoute* r = innermost_; r != nullptr; r = r->outer_) {
      if (r->key_ == key_) return;
    }
    outer_ = innermost_;
    innermost_ = this;
    entered_ = true;
  }
  ~ActiveRoute() {
    if (entered_) innermost_ = outer_;
  }
  ActiveRoute(const ActiveRoute&) = delete;
  ActiveRoute& operator=(const ActiveRoute&) = delete;
  bool entered() const { return entered_; }

 private:
  static thread_local ActiveRoute* innermost_;
  std::string key_;
  ActiveRoute* outer_ = nullptr;
  bool entered_ = false;
};

thread_local ActiveRoute* ActiveRoute::innermost_ = nullptr;

}  // namespace

bool DeliverToRoute(Connection& conn, const store::UserRecord& account) {
  ActiveRoute active(base::LowerAscii(account.GetText(uo::kAliases, store::kAliasesCapacity)));
  if (!active.entered()) {
    Log("Route account " + account.PrimaryAlias() + " reached again from itself, nothing more delivered");
    return true;
  }
  DeliveryHooks& hooks = TheDeliveryHooks();
  const bool condition = hooks.RouteConditionHolds(conn, account);
  if (!condition) return false;
  const std::string copies = base::Trim(account.GetText(uo::kRouteHeader, store::kRouteHeaderCapacity));
  if (!copies.empty()) CopyToAddresses(conn.message_file, copies, conn.depth);
  const uint8_t kind = account.GetByte(uo::kRouteKind);
  const std::string text = account.GetText(uo::kRouteTarget, store::kRouteTargetCapacity);
  std::string target;
  switch (kind) {
    case 0:
      target = text;
      break;
    case 1:
      target = store::AddressLocalPart(base::DecodeHeader(GetConnectionField(conn, "To: "))) + "@" + base::Trim(text);
      break;
    case 2:
    case 4:
      target = ListItem(conn.recipients, conn.current_recipient);
      break;
    case 3:
      return true;
    default:
      Log("Route account " + account.PrimaryAlias() + " has no target of kind " + std::to_string(kind));
      return false;
  }
  Connection next = NestedContext(conn, true);
  SetRecipients(next, target);
  const std::string queue_list = (account.GetByte(uo::kRouteAlsoQueue) != 0 || kind == 2) ? next.recipients : std::string();
  if (kind == 2) {
    next.route_to_host = true;
    next.helo_name = std::string(base::Utf8Cut(text, kHeloNameCapacity));
    (void)QueueOutgoing(next, queue_list);
  } else if (kind == 4) {
    const std::string recipient = ListItem(conn.recipients, conn.current_recipient);
    std::string alias, domain;
    store::SplitAddress(recipient, alias, domain);
    store::UserRecord target_account;
    if (store::FindUserByAddress(recipient, target_account, true)) {
      (void)DeliverToAccount(next, target_account, recipient, -1);
    } else {
      (void)DeliverUnknownLocal(next, alias, domain, nullptr);
    }
    if (!queue_list.empty()) (void)QueueOutgoing(next, queue_list);
  } else {
    (void)DeliverMessage(next, false);
  }
  ResetConnection(next, true);
  return true;
}

void InstallLocalDelivery() {
  static LocalDriver driver;
  SetNeighbours(&driver);
}

}  // namespace delivery
