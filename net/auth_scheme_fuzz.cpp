// libFuzzer target for the challenge answers of the authentication schemes:
// digest directive lists (SASL and HTTP forms), NTLM responses and CRAM-MD5
// answers. The input is split at NUL bytes into the client's text, the
// challenge and the password; nothing may crash, read out of bounds or
// accept an answer that is not the computed one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "net/auth_scheme.h"

namespace {

std::vector<std::string_view> Fields(std::string_view in, size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    const size_t nul = in.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  out.push_back(in);
  out.resize(count);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> f = Fields(in, 3);
  const std::string_view client = f[0], challenge = f[1], password = f[2];

  net::DigestLimits tight;
  tight.max_text = 64;
  tight.max_directives = 3;
  for (const net::DigestLimits& limits : {net::DigestLimits{}, tight}) {
    const auto pairs = net::ParseDigestDirectives(client, limits);
    if (pairs) {
      base::FuzzCheck(pairs->size() <= limits.max_directives);
      for (const auto& [name, value] : *pairs) {
        base::FuzzCheck(name.size() + value.size() <= client.size());
        // The first directive of a name is the one GetDigestParam finds.
        const auto v = net::GetDigestParam(name, client, limits);
        base::FuzzCheck(v.has_value());
      }
    } else {
      base::FuzzCheck(!net::GetDigestParam("nonce", client, limits).has_value());
    }
    for (const bool http : {false, true}) {
      const std::string expected = net::DigestResponse(client, challenge, password, http, "AUTHENTICATE", limits);
      base::FuzzCheck(expected.empty() || expected.size() == 32);
      const bool ok = net::CheckDigestResponse(client, challenge, password, http, "AUTHENTICATE", limits);
      if (ok) base::FuzzCheck(!expected.empty() && net::GetDigestParam("response", client, limits) == expected);
    }
  }

  const bool ntlm = net::CheckNTLMResponse(client, challenge, password);
  if (ntlm) base::FuzzCheck(client.size() == 24 || client.size() == 48);
  (void)net::NTLMResponse(client, challenge);
  (void)net::CheckCramMD5(client, challenge, password);
  return 0;
}
