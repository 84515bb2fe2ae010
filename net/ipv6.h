// ipv6.h - IPv6 address texts, IPv6 prefix tests, the AAAA look-up of the
// socket class and the addresses of the local network adapter.
//
// Addresses are written the way the whole system writes them: eight groups
// of lower-case hex digits, each with an even number of digits, never
// shortened with "::". Texts are read in the standard forms ("::1",
// "fe80::1:2", "::ffff:192.0.2.1").
//
//   net::Ipv6Address a;
//   if (net::ParseIPv6("fe80::1", a)) text = net::FormatIPv6(a);  // "fe80:00:00:00:00:00:00:01"
//   bool in = net::IPv6InRange("2001:db8::5", "2001:db8::", 32);    // true
//   std::string local = net::GetLocalAddresses();                   // "192.0.2.7;"
//
// Policies for the whole file:
// - Texts are byte strings; hex digits and letters are ASCII only.
// - A malformed address text is rejected (false, all-zero address); no
//   input makes a group overflow or wrap into another value.
// - Stateless apart from what the operating system and the shared DNS
//   configuration hold; all functions are thread-safe.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace net {

// An IPv6 address: 16 bytes in network order.
using Ipv6Address = std::array<uint8_t, 16>;

// The eight 16-bit groups of `address`, separated by ':', each in lower-case
// hex with a '0' put in front of an odd number of digits (0 -> "00",
// 1 -> "01", 0xabc -> "0abc"); no "::" shortening. Never fails.
std::string FormatIPv6(const Ipv6Address& address);
// The same for the address of an IPv6 socket address.
std::string FormatIPv6(const sockaddr_in6& address);

// Reads the text form of an IPv6 address after removing the bytes 0..32 at
// both ends. Accepts exactly the texts inet_pton(AF_INET6) accepts: eight
// groups of one to four hex digits, or fewer with one "::" standing for at
// least one zero group, and optionally a dotted IPv4 address in place of
// the last two groups. Returns true and fills `address`; on a malformed
// text (a group of five digits, a second "::", a lone leading or trailing
// ':', a zone suffix "%eth0", brackets, blanks inside) returns false and
// sets `address` to all zeros.
bool ParseIPv6(std::string_view text, Ipv6Address& address);

// True when `text` contains a ':' (the system's test for "an IPv6 text").
bool IsIPv6Text(std::string_view text);

// True when the IPv6 texts `address` and `network` both parse and agree in
// their first `prefix_bits` bits. `prefix_bits` 0 matches every address,
// 128 only `network` itself; a prefix outside 0..128 or a text that does
// not parse matches nothing (false).
bool IPv6InRange(std::string_view address, std::string_view network, int prefix_bits);

// The IPv6 address of the host `name` through the system's own DNS
// resolver: "" when `ipv6_dns_servers` (the DNS server setting) is empty;
// otherwise an AAAA query over the shared DNS configuration (or, before it
// is created, over the first ';' item of `ipv6_dns_servers`). Returns the
// first AAAA answer written with FormatIPv6 when the query got a reply with
// response code 0 and at least one answer; "" otherwise.
std::string ResolveAAAA(std::string_view name, std::string_view ipv6_dns_servers);
// The same with the DNS server setting of the loaded configuration.
std::string ResolveAAAA(std::string_view name);

// The IPv4 addresses of the first network adapter (the first interface in
// getifaddrs order that is up, is not the loopback and has an IPv4
// address), in dotted form, each followed by ';' (the last ';' stays).
// "" when there is no such interface or getifaddrs fails.
std::string GetLocalAddresses();

}  // namespace net
