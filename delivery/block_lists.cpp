// block_lists.cpp - DNS block-list queries and the reverse look-up.
#include "delivery/block_lists.h"

#include <arpa/inet.h>

#include <optional>

#include "base/paths.h"
#include "base/string_unit.h"
#include "delivery/settings.h"
#include "net/dns_resolver.h"
#include "store/config_text.h"

namespace delivery {

namespace {

// The reversed form of an address that parses as IPv4 or IPv6; nullopt for
// any other text.
std::optional<std::string> ReversedAddress(std::string_view address) {
  const std::string text = base::Trim(address);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    return std::to_string(buf[3]) + "." + std::to_string(buf[2]) + "." + std::to_string(buf[1]) + "." +
           std::to_string(buf[0]);
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    const std::string r = net::ReverseIPAddress(text);
    if (!r.empty()) return r;
  }
  return std::nullopt;
}

// An error reply of a list: every address answer in 127.255.255.0/24.
bool OnlyErrorAddresses(const net::DnsReply& reply) {
  if (reply.a.empty()) return false;
  for (uint32_t a : reply.a) {
    if ((ntohl(a) & 0xFFFFFF00u) != 0x7FFFFF00u) return false;
  }
  return true;
}

bool IsListing(const net::DnsQuery& q) {
  return q.RCode() == 0 && q.AnswerCount() > 0 && !OnlyErrorAddresses(q.reply());
}

}  // namespace

bool QueryBlockList(std::string_view entry, std::string_view reversed, std::string& text) {
  const size_t semi = entry.find(';');
  text = semi == std::string_view::npos ? std::string() : base::Trim(entry.substr(semi + 1));
  const std::string e = base::Trim(entry.substr(0, semi));
  const bool use_txt = base::StrIndex(e, 1, ',') == "1";
  const std::string zone = base::StrIndex(e, 0, ',');
  const std::string name = base::Trim(std::string(reversed) + "." + zone);

  net::DnsQueryCache q;
  q.UseSharedConfig();
  const bool answered = q.Query(name, use_txt ? net::kDnsTypeTXT : net::kDnsTypeA);
  if (answered && IsListing(q)) {
    if (use_txt) text = base::Trim(q.GetText(0));
    return false;
  }
  // A TXT query without a reply, or whose name exists without a TXT record
  // (lists need not publish texts), is asked again for the address record.
  const bool no_text = !answered || (q.RCode() == 0 && q.AnswerCount() == 0);
  if (use_txt && no_text && q.Query(name, net::kDnsTypeA)) return !IsListing(q);
  return true;
}

bool CheckBlockLists(std::string_view address, std::string& response, std::string_view entry) {
  if (address.empty()) return true;
  const std::optional<std::string> reversed = ReversedAddress(address);
  if (!reversed) return true;
  std::string text;
  if (!entry.empty()) return QueryBlockList(entry, *reversed, text);

  const std::optional<std::vector<std::string>> lines =
      store::ReadConfigLines(base::NativePath(ConfigFolder() + "rbl.dat"));
  if (!lines) return true;
  for (std::string line : *lines) {
    bool allow = false;
    if (line.size() >= 2 && line[1] == ':') {
      allow = line[0] == '1';
      line.erase(0, 2);
    }
    if (QueryBlockList(line, *reversed, text)) continue;
    if (allow) return true;
    response = text.empty() ? base::Trim(line) : text;
    return false;
  }
  return true;
}

bool ReverseLookupName(std::string_view address, std::string& name) {
  name.clear();
  if (address.empty() || !ReversedAddress(address)) return true;
  net::DnsQueryCache q;
  q.UseSharedConfig();
  if (!q.QueryPTR(base::Trim(address))) return true;
  if (q.RCode() != 0 && q.RCode() != 2) return false;
  name = q.GetText(0);
  return true;
}

}  // namespace delivery
