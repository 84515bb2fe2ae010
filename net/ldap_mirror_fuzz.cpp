// libFuzzer target for what the directory mirror reads and builds: the
// slapd.conf reader on any text, and the entry names and values made from
// its suffix and a record's texts. A built name never holds an unescaped
// byte of the address that would change its structure.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "net/ldap_mirror.h"
#include "store/accounts/account_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const net::SlapdValues v = net::ParseSlapdConf(input);
  base::FuzzCheck(v.suffix.size() <= 255 && v.root_dn.size() <= 255 && v.root_pw.size() <= 255);

  // The first line's bytes also serve as the record's aliases and name.
  const std::string_view first = input.substr(0, input.find('\n'));
  store::UserRecord r;
  r.SetText(store::user_offset::kAliases, store::kAliasesCapacity, first);
  r.SetText(store::user_offset::kName, store::kNameCapacity, first);
  const std::string domain(first.substr(0, 40));
  const net::AccountEntry e = net::AccountEntryOf(r, domain);
  base::FuzzCheck(!e.sn.empty() || r.PrimaryAlias().empty());
  const std::optional<std::string> dn = net::BuildAccountDN(r, domain, v.suffix);
  if (dn) {
    const std::string escaped = net::EscapeDNValue(r.PrimaryAlias() + "@" + domain);
    base::FuzzCheck(dn->rfind("cn=" + escaped + ",", 0) == 0);
    // Every special byte of the value is preceded by a backslash.
    for (size_t i = 0; i < escaped.size(); ++i) {
      if (std::string_view(",+\"<>;=").find(escaped[i]) != std::string_view::npos) {
        base::FuzzCheck(i > 0 && escaped[i - 1] == '\\');
      }
    }
  }
  return 0;
}
