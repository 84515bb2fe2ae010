// selection.cpp - the recipients that select a message for the virus scan.
#include "antivirus/selection.h"

#include <vector>

#include "base/string_unit.h"
#include "store/accounts/account_lookup.h"
#include "store/accounts/account_record.h"
#include "store/config/config.h"
#include "store/domains/addresses.h"
#include "store/domains/domains.h"

namespace antivirus {

namespace {

constexpr int32_t kScanOptions = 231;          // settings byte 239
constexpr uint32_t kAccountSwitch = 259;       // account record byte
constexpr size_t kDomainSwitch = 61;           // domain record byte

// The checks go from cheap to costly: a remote recipient is decided by bit 1 alone and a local
// address without an account selects at once, both before the mode is looked at. The domain record
// is loaded just for existing accounts.
bool Selected(const std::string& recipient, uint8_t options) {
  std::string alias, domain;
  store::SplitAddress(recipient, alias, domain);
  if (!store::IsLocalDomain(domain)) return (options & 2) == 0;
  store::UserRecord account;
  if (!store::FindUserByAddress(recipient, account, true)) return true;
  store::DomainRecord domain_record{};
  (void)store::LoadDomainConfig(domain, domain_record, true);
  const uint8_t u = account.GetByte(kAccountSwitch);
  const uint8_t d = static_cast<uint8_t>(domain_record[kDomainSwitch]);
  // Options 9 is binary 1001: bit 0 limits the scan, bit 1 is clear, and bits 2-3 give mode 2, so
  // the account's switch decides.
  switch ((options >> 2) & 3) {
    case 0: return u == d;
    case 1: return d != 0;
    case 2: return u != 0;
    default: return false;
  }
}

}  // namespace

bool AntivirusEnabledFor(const delivery::Connection* conn) {
  return AntivirusEnabledFor(conn, store::SettingByte(kScanOptions));
}

// With bit 0 set, an empty recipient list selects nothing and the answer is false. The first
// selected recipient ends the walk.
bool AntivirusEnabledFor(const delivery::Connection* conn, uint8_t options) {
  if (conn == nullptr || (options & 1) == 0) return true;
  std::vector<std::string> recipients;
  (void)base::SplitString(conn->recipients, ';', recipients, true);
  try {
    for (const std::string& r : recipients) {
      if (Selected(r, options)) return true;
    }
  } catch (...) {
    // The walk ends with the answer so far.
  }
  return false;
}

}  // namespace antivirus
