// block_lists.cpp - DNS block-list queries and the reverse look-up.
#include "delivery/filters/block_lists.h"

#include <arpa/inet.h>

#include <optional>

#include "base/files/paths.h"
#include "base/string_unit.h"
#include "delivery/settings.h"
#include "net/dns_resolver.h"
#include "store/config/config_text.h"

namespace delivery {

namespace {

// An error reply of a list: every address answer in 127.255.255.0/24.
bool OnlyErrorAddresses(const net::DnsReply& reply) {
  // Without this test an empty set would fall through to true, and IsListing would drop a TXT
  // listing whose reply carries no address answers.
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

std::optional<std::string> ReversedAddress(std::string_view address) {
  const std::string text = base::Trim(address);
  if (text.find('\0') != std::string::npos) return std::nullopt;  // the C parser would stop there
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

BlockListEntry ParseBlockListEntry(std::string_view line, bool prefixed) {
  BlockListEntry e;
  // The prefix goes first, so that it cannot end up in the zone. "1:bl.example.net,1;listed" gives
  // allow, zone "bl.example.net", use_txt and text "listed".
  if (prefixed && line.size() >= 2 && line[1] == ':') {
    e.allow = line[0] == '1';
    line.remove_prefix(2);
  }
  const size_t semi = line.find(';');
  e.text = semi == std::string_view::npos ? std::string() : base::Trim(line.substr(semi + 1));
  // Without a ";" semi is npos, and substr then takes the whole line as the head.
  const std::string head = base::Trim(line.substr(0, semi));
  e.use_txt = base::StrIndex(head, 1, ',') == "1";
  e.zone = base::StrIndex(head, 0, ',');
  return e;
}

std::string BlockListQueryName(const BlockListEntry& entry, std::string_view reversed) {
  return base::Trim(std::string(reversed) + "." + entry.zone);
}

bool QueryBlockList(std::string_view entry, std::string_view reversed, std::string& text) {
  const BlockListEntry e = ParseBlockListEntry(entry, false);
  text = e.text;
  const bool use_txt = e.use_txt;
  const std::string name = BlockListQueryName(e, reversed);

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
  // A name error (code 3) is final and is not asked again. The second query reuses q, so IsListing
  // judges the address reply; if that query fails too, the result is "not listed".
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
  for (const std::string& line : *lines) {
    const bool allow = ParseBlockListEntry(line, true).allow;
    // QueryBlockList parses without a prefix, so the prefix is cut here by the same test as in
    // ParseBlockListEntry; otherwise "1:" would become part of the queried zone.
    const std::string_view entry = std::string_view(line).substr(line.size() >= 2 && line[1] == ':' ? 2 : 0);
    if (QueryBlockList(entry, *reversed, text)) continue;
    // File order matters: an allow list shields an address only from the lists below it.
    if (allow) return true;
    response = text.empty() ? base::Trim(entry) : text;
    return false;
  }
  return true;
}

bool ReverseLookupName(std::string_view address, std::string& name) {
  name.clear();
  // ReversedAddress serves only as a validity check here; QueryPTR gets the trimmed address
  // itself.
  if (address.empty() || !ReversedAddress(address)) return true;
  net::DnsQueryCache q;
  q.UseSharedConfig();
  if (!q.QueryPTR(base::Trim(address))) return true;
  if (q.RCode() != 0 && q.RCode() != 2) return false;
  name = q.GetText(0);
  return true;
}

}  // namespace delivery
