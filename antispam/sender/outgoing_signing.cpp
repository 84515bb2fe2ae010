#include "antispam/sender/outgoing_signing.h"

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "antispam/sender/domain_keys.h"
#include "antispam/sender/srs.h"
#include "base/ascii.h"
#include "base/date_time.h"
#include "base/message_header.h"
#include "base/mime.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "delivery/outgoing_queue.h"
#include "store/account_lookup.h"
#include "store/addresses.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/log.h"
#include "store/mailbox_names.h"

namespace antispam {
namespace {

void Log(std::string_view text) { store::WriteLog(static_cast<uint32_t>(::gettid()), 0, "SYSTEM", text, 1); }

// Whether the message of `conn`, whose Sender (else From) names the local
// domain `domain`, is mail of that domain. A message this library wrote is
// the mail of the domain its writer wrote it for (conn.written_for) and of
// no other, whatever its header says; with that domain it is signed from
// the null sender (a notice, a reply, a warning, a report) or from an
// envelope sender of the domain. Any other message only when its envelope
// sender is an address of that domain. The mark lives in the context,
// never in the message, so mail relayed with the null sender and a local
// From stays unsigned.
bool OwnMail(const delivery::Connection& conn, std::string_view domain) {
  if (!conn.written_for.empty()) {
    if (!base::EqualsNoCase(conn.written_for, domain)) return false;
    if (base::NormalizeAddress(conn.sender) == "<>") return true;
  }
  return SentByDomain(conn.sender, domain);
}

}  // namespace

bool SentByDomain(std::string_view envelope_sender, std::string_view domain) {
  const std::string address = base::NormalizeAddress(envelope_sender, true);
  if (!base::EqualsNoCase(store::AddressDomainPart(address), domain)) return false;
  store::UserRecord account;
  return store::FindUserByAddress(address, account, true);
}

delivery::SrsRecipient ReverseSrsRecipient(std::string_view secret, std::string_view address, base::DateTime now) {
  SrsReversal back = SrsReverse(secret, address, now);
  if (back.status == SrsReverseStatus::kBadHash) {
    // The hash covers the forwarding domain as the domain table spells it;
    // a hop may have changed its letter case on the way back.
    const std::string bare = base::NormalizeAddress(address, true);
    const size_t at = bare.rfind('@');
    const std::string domain = at == std::string::npos ? std::string() : bare.substr(at + 1);
    const int32_t index = at == std::string::npos ? -1 : store::LookupDomainIndex(domain, true);
    const std::string stored = index >= 0 ? store::GetDomainEntryName(index) : std::string();
    if (!stored.empty() && stored != domain) back = SrsReverse(secret, bare.substr(0, at + 1) + stored, now);
  }
  delivery::SrsRecipient out;
  out.is_srs = back.status != SrsReverseStatus::kNotSrs;
  out.target = back.address;
  if (back.status != SrsReverseStatus::kResolved) out.why = std::string(SrsReverseStatusText(back.status));
  return out;
}

std::optional<DomainKey> LoadDomainKey(std::string_view file_name) {
  auto reader = base::LineReader::Open(file_name);
  if (!reader.ok()) return std::nullopt;
  DomainKey key;
  base::MessageLine line;
  for (int n = 1; n <= 5 && reader->Next(line); ++n) {
    const std::string_view text = line.text;
    switch (n) {
      case 1: key.active = base::StrToNum(text); break;
      case 2: key.selector = std::string(text); break;
      case 3: key.domain = std::string(text); break;
      case 4: key.canonicalisation = base::StrToNum(text); break;
      case 5: key.private_key = std::string(text); break;
    }
  }
  return key;
}

std::string SignOutgoingMessage(const delivery::Connection& conn) {
  std::string sender = base::GetFileHeaderStr(conn.message_file, "Sender: ");
  if (sender.empty()) sender = base::GetFileHeaderStr(conn.message_file, "From: ");
  if (sender.empty()) return {};
  const std::string address = base::NormalizeAddress(sender, true);
  const size_t at = address.rfind('@');
  if (at == std::string::npos) return {};
  const std::string sender_domain = address.substr(at + 1);
  if (sender_domain.empty() || !store::IsLocalDomain(sender_domain)) return {};
  if (!OwnMail(conn, sender_domain)) return {};
  auto folder = store::DomainConfigFolder(sender_domain);
  if (!folder.ok()) return {};
  const std::optional<DomainKey> key = LoadDomainKey(*folder + "/" + std::string(kDomainKeyFileName));
  if (!key || key->active == 0) return {};
  if (key->canonicalisation != 0 && key->canonicalisation != 1) {
    Log("DomainKeys: " + sender_domain + " names an unknown canonicalisation; message not signed");
    return {};
  }
  if (DkPrivateKeyBytes(key->private_key) == 0) {
    Log("DomainKeys: the key of " + sender_domain + " does not load; message not signed");
    return {};
  }
  auto copy = store::UniqueFileName(store::TheConfig().GetFolders().queue, delivery::kQueueTempExtension);
  if (!copy.ok()) {
    Log("DomainKeys: no file for the signed copy: " + copy.error().message);
    return {};
  }
  auto signed_file = DkSignMessage(conn.message_file, key->selector, key->domain.empty() ? sender_domain : key->domain,
                                   key->private_key, static_cast<DkCanon>(key->canonicalisation), "", true, *copy);
  if (!signed_file.ok()) {
    ::unlink(base::NativePath(*copy).c_str());
    Log("DomainKeys: message not signed: " + signed_file.error().message);
    return {};
  }
  return *signed_file;
}

}  // namespace antispam
