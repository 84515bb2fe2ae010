/*
 * Converts IPv6 addresses between text and 16 bytes, tests them against network ranges, looks up
 * AAAA records and lists the machine's IPv4 addresses. Text goes through ParseIPv6, which trims it
 * and leaves the grammar to ParseIPv6Strict; IPv6InRange builds on that. Addresses go out through
 * FormatIPv6, also for ResolveAAAA. Failures are reported as false or an empty string.
 */
#include "net/ipv6.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>
#include <optional>

#include "base/string_unit.h"
#include "net/dns_config.h"
#include "net/dns_resolver.h"
#include "store/config/config.h"

namespace net {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A dotted IPv4 address of exactly four decimal items 0..255 without
// leading zeros (the form inet_pton accepts) into out[0..3].
bool ParseDottedQuad(std::string_view s, uint8_t* out) {
  int octets = 0;
  bool saw_digit = false;
  unsigned value = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      if (saw_digit && value == 0) return false;  // leading zero
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return false;
      if (!saw_digit) {
        if (++octets > 4) return false;
        saw_digit = true;
      }
      // Stored again after each digit (1, 19, 192), so out may hold part of an address when the
      // result is false.
      out[octets - 1] = static_cast<uint8_t>(value);
    } else if (c == '.' && saw_digit) {
      if (octets == 4) return false;
      saw_digit = false;
      value = 0;
    } else {
      return false;
    }
  }
  return octets == 4 && saw_digit;
}

// Collects up to four hex digits in value and writes them as two bytes at the next ':' or at the
// end. The position of "::" is only noted in gap and widened at the end. out is assigned on
// success alone.
bool ParseIPv6Strict(std::string_view s, Ipv6Address& out) {
  Ipv6Address tmp{};
  size_t filled = 0;          // bytes of tmp written so far
  std::optional<size_t> gap;  // where "::" stands
  if (s.empty()) return false;
  size_t i = 0;
  if (s[0] == ':') {
    if (s.size() < 2 || s[1] != ':') return false;  // a lone leading ':'
    // Leaves the second ':' to the loop, which sees it without digits before it and records the
    // gap at 0.
    i = 1;
  }
  size_t token_start = i;
  int digits = 0;
  unsigned value = 0;
  while (i < s.size()) {
    const char c = s[i++];
    const int d = HexValue(c);
    if (d >= 0) {
      if (digits == 4) return false;
      value = (value << 4) | static_cast<unsigned>(d);
      ++digits;
      continue;
    }
    if (c == ':') {
      token_start = i;
      if (digits == 0) {
        if (gap) return false;  // a second "::"
        gap = filled;
        continue;
      }
      if (i == s.size()) return false;  // a trailing single ':'
      if (filled + 2 > tmp.size()) return false;
      tmp[filled++] = static_cast<uint8_t>(value >> 8);
      tmp[filled++] = static_cast<uint8_t>(value & 0xff);
      digits = 0;
      value = 0;
      continue;
    }
    // The digits before the first dot were already read as hex, so the quad is read again from
    // token_start. It must take up the rest of the text and fit in the space left. Clearing digits
    // keeps the hex reading from being written after the loop.
    if (c == '.' && filled + 4 <= tmp.size() && ParseDottedQuad(s.substr(token_start), &tmp[filled])) {
      filled += 4;
      digits = 0;
      i = s.size();
      break;
    }
    return false;
  }
  if (digits > 0) {
    if (filled + 2 > tmp.size()) return false;
    tmp[filled++] = static_cast<uint8_t>(value >> 8);
    tmp[filled++] = static_cast<uint8_t>(value & 0xff);
  }
  if (gap) {
    if (filled == tmp.size()) return false;  // "::" must stand for at least one group
    const size_t tail = filled - *gap;
    // For fe80::1, filled is 4, the gap 2 and the tail 2: bytes 2 and 3 move to 14 and 15, and the
    // 12 bytes from 2 on become zero. A long tail overlaps its target, hence memmove.
    std::memmove(&tmp[tmp.size() - tail], &tmp[*gap], tail);
    std::memset(&tmp[*gap], 0, tmp.size() - tail - *gap);
    filled = tmp.size();
  }
  if (filled != tmp.size()) return false;
  out = tmp;
  return true;
}

}  // namespace

// Writes all eight groups and never "::", so ::1 becomes 00:00:00:00:00:00:00:01. Compare such
// text only with text made here.
std::string FormatIPv6(const Ipv6Address& address) {
  std::string out;
  out.reserve(39);
  for (size_t g = 0; g < 8; ++g) {
    if (g > 0) out += ':';
    const unsigned v = (static_cast<unsigned>(address[2 * g]) << 8) | address[2 * g + 1];
    // Whole bytes: two digits below 0x100, four above.
    if (v > 0xff) {
      out += kHexDigits[(v >> 12) & 0xf];
      out += kHexDigits[(v >> 8) & 0xf];
    }
    out += kHexDigits[(v >> 4) & 0xf];
    out += kHexDigits[v & 0xf];
  }
  return out;
}

std::string FormatIPv6(const sockaddr_in6& address) {
  Ipv6Address a;
  std::memcpy(a.data(), &address.sin6_addr, a.size());
  return FormatIPv6(a);
}

// On failure address is all zero, which "::" gives too, so only the return value tells them apart.
bool ParseIPv6(std::string_view text, Ipv6Address& address) {
  address.fill(0);
  const std::string trimmed = base::Trim(text);
  Ipv6Address parsed;
  if (!ParseIPv6Strict(trimmed, parsed)) return false;
  address = parsed;
  return true;
}

bool IsIPv6Text(std::string_view text) { return text.find(':') != std::string_view::npos; }

bool IPv6InRange(std::string_view address, std::string_view network, int prefix_bits) {
  if (prefix_bits < 0 || prefix_bits > 128) return false;
  Ipv6Address a, n;
  if (!ParseIPv6(address, a) || !ParseIPv6(network, n)) return false;
  const int whole = prefix_bits / 8;
  if (std::memcmp(a.data(), n.data(), static_cast<size_t>(whole)) != 0) return false;
  const int rest = prefix_bits % 8;
  // Also keeps a prefix of 128 from reading a[16] below.
  if (rest == 0) return true;
  // For a prefix of 10, one whole byte is compared and rest is 2, giving the mask 0xc0.
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (n[whole] & mask);
}

std::string ResolveAAAA(std::string_view name, std::string_view ipv6_dns_servers) {
  if (ipv6_dns_servers.empty()) return "";
  DnsQueryOptions options;
  options.server = base::StrIndex(ipv6_dns_servers, 0, ';');
  DnsQueryCache query(nullptr, options);
  query.UseSharedConfig();
  if (!query.QueryAAAA(name) || query.RCode() != 0 || query.AnswerCount() == 0) return "";
  // An answer may hold only other records, such as a CNAME, so the count above is not enough for
  // GetIPv6(0).
  if (query.reply().aaaa.empty()) return "";
  return FormatIPv6(query.GetIPv6(0));
}

std::string ResolveAAAA(std::string_view name) { return ResolveAAAA(name, store::TheConfig().IPv6DNSServers()); }

std::string GetLocalAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  // The first adapter: the first interface that is up, not the loopback and
  // has an IPv4 address; then every IPv4 address of that interface.
  std::string adapter;
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET || p->ifa_name == nullptr) continue;
    if ((p->ifa_flags & IFF_UP) == 0 || (p->ifa_flags & IFF_LOOPBACK) != 0) continue;
    adapter = p->ifa_name;
    break;
  }
  std::string out;
  if (!adapter.empty()) {
    // getifaddrs gives one entry per address, so an interface with several appears several times
    // and is found again by name.
    for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
      if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET || p->ifa_name == nullptr) continue;
      if (adapter != p->ifa_name) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
      out += text;
      out += ';';
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace net
