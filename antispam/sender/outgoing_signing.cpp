#include "antispam/sender/outgoing_signing.h"

#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "antispam/sender/domain_keys.h"
#include "antispam/sender/srs.h"
#include "base/ascii.h"
#include "base/date_time.h"
#include "base/files/paths.h"
#include "base/numbers.h"
#include "base/text/header_fields.h"
#include "base/text/mailbox_list.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "delivery/outgoing_queue.h"
#include "store/accounts/account_lookup.h"
#include "store/accounts/mailbox_names.h"
#include "store/config/config.h"
#include "store/domains/addresses.h"
#include "store/domains/domains.h"
#include "store/log/log.h"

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

// The domain of the one mailbox that names the writer of the message
// `file`, read as mail readers read it (an RFC 5322 address list): that of
// its Sender field, else of its From field. "" unless the header has
// exactly one From field and at most one Sender field, and the field that
// decides names exactly one mailbox, written with a domain name and
// without a source route. Readers take a signer's identity from that
// field (Mail::DKIM: the last From, the first mailbox of its list, a
// route's first domain); a second From field, a second mailbox or an
// address hidden in a comment would leave them with another identity than
// the one signed for.
std::string SignerDomain(std::string_view file) {
  const base::Result<base::HeaderFields> header = base::LoadHeaderFields(file);
  if (!header) return {};
  const base::HeaderFields& fields = *header;
  if (fields.past_limits() || fields.Count("From") != 1 || fields.Count("Sender") > 1) return {};
  const std::optional<std::string_view> value =
      fields.Count("Sender") == 1 ? fields.First("Sender") : fields.First("From");
  const base::Result<std::vector<base::Mailbox>> list = base::ReadMailboxList(*value);
  if (!list || list->size() != 1 || list->front().routed || list->front().domain_literal) return {};
  return list->front().domain;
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
  const std::string named = SignerDomain(conn.message_file);
  if (named.empty()) return {};
  // The key lives in the folder of the domain as the domain table holds
  // it, whatever letter case the header wrote it in.
  const int32_t index = store::LookupDomainIndex(named, true);
  if (index < 0) return {};
  const std::string stored = store::GetDomainEntryName(index);
  const std::string sender_domain = base::EqualsNoCase(stored, named) ? stored : named;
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
