// libFuzzer target for "default.ini": the whole input applied to an
// account record and to a domain record, from text and from the file in
// the configuration folder (the two must agree). Nothing may crash or
// write outside the records.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "store/accounts/account_defaults.h"
#include "store/accounts/account_record.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/domains/domains.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string& config = store::FuzzConfigDir();
  store::UserRecord user;
  store::ApplyDefaultsText(in, user);
  store::DomainRecord domain{};
  store::ApplyDefaultsText(in, domain);

  base::WriteFileForFuzz(config + "/default.ini", in);
  store::UserRecord from_file;
  store::ApplyDefaultsFile("", from_file);
  base::FuzzCheck(from_file == user);
  store::DomainRecord domain_from_file{};
  store::ApplyDefaultsFile("", domain_from_file);
  base::FuzzCheck(domain_from_file == domain);
  return 0;
}
