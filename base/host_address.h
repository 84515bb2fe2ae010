// host_address.h - host and address texts, IPv4 numbers and IP masks.
//
// Server lists, URLs and the access and relay lists of the configuration
// hold hosts and addresses as texts. These helpers split "host:port" texts,
// take the host out of a URL, shorten a host name to its base domain, and
// decide whether an IPv4 address matches a mask of the lists.
//
//   HostPort hp = ParseHostPort("[::1]:25", 110);      // address "::1", port 25
//   std::string h = HostFromURL("http://u@www.example.com:8080/x");  // "www.example.com:8080"
//   bool relay = MatchIPMask(peer_ip, "192.168.1.0/24");
//   bool range = MatchIPMask(peer_ip, "10.0.*.1-100");
//
// Policies for the whole file:
// - Texts are byte strings; letter tests are ASCII-only. Arguments the
//   functions document as "short texts" are first cut to 255 bytes (never
//   inside a UTF-8 sequence), as the stored short-text fields hold them.
// - Masks are IPv4 only. A mask is one of: an exact address text, a network
//   with a prefix length ("10.0.0.0/8"), or four dot-separated items each
//   of which is a number compared as text, "*" or an inclusive range "1-100".
//   A malformed mask matches nothing rather than everything.
// - Nothing here throws or keeps state; all functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The parts of a "host:port" text.
struct HostPort {
  std::string address;    // a numeric IP literal (IPv4 dotted quad or IPv6), without brackets
  std::string host_name;  // a name to be resolved
  uint16_t port = 0;
};

// Splits the short text `s` (trimmed with the platform trim) into a host
// and a port. Never fails; at most one of `address` and `host_name` is set:
// - "[x]" with x an IPv6 or IPv4 literal puts x into `address`; text in
//   brackets that is no IP literal sets neither. What follows the "]" may
//   hold ":port".
// - Otherwise the item before the first ':' (trimmed) goes into `address`
//   when it is an IPv4 dotted quad ("10.0.0.1") and into `host_name` when it
//   is any other non-empty text ("mail2", "host1" and "mail.example" are
//   names).
// - The port is the number after the first ':' (read by StrToNum, trailing
//   junk ignored: "25x" is 25); `default_port` when there is no ':' or
//   nothing but blanks follows it ("host:"); 0 when the number is outside
//   0..65535 (never another port by wrap-around).
// - An IPv6 address without brackets (more than one ':' outside brackets,
//   "::1", "fe80::1") cannot be told from its port: the result is then
//   empty `address` and `host_name` with port 0.
HostPort ParseHostPort(std::string_view s, uint16_t default_port);

// True when the last byte of the short text `s` is a letter A..Z or a..z;
// false for "".
bool EndsWithLetter(std::string_view s);

// The host part of the short text `url`: the text after the first "//" up
// to the next '/', '?' or '#' (or the end), without a user part (everything
// up to and including the last '@' of that text). A port stays
// ("host:8080"). "" when `url` has no "//".
std::string HostFromURL(std::string_view url);

// The last two labels of the short text `name`: `name` itself when it has at
// most one '.', otherwise the text after the separator ('.', '/' or ':')
// that precedes its last '.' ("mail.x.y" -> "x.y", "a.b.c.d" -> "c.d").
std::string GetBaseDomain(std::string_view name);

// The dotted IPv4 text `ip` as a number with the first item in the high
// byte: items 0..3 (by StrIndex with '.', so blanks around items do not
// count) are read by StrToNum and shifted left by 24, 16, 8 and 0 bits and
// or-ed together, modulo 2^32. Missing or unreadable items count as 0, so
// "10.1" gives 10.1.0.0. Never fails.
uint32_t IPToInt(std::string_view ip);

// True when `ip` lies in the network `net`/`bits`, that is when the first
// `bits` bits of IPToInt(ip) and IPToInt(net) are equal. `net` is masked:
// "10.0.0.5" with 24 covers 10.0.0.0-10.0.0.255. Bits = 0 covers every
// address and 32 only `net` itself; bits outside 0..32 match nothing.
bool InSubnet(std::string_view ip, std::string_view net, int bits);

// True when the IPv4 text `ip` matches `mask`:
// - `mask` without '*', '-' and '/': `ip` equals `mask` byte for byte.
// - "net/bits": InSubnet(ip, net, bits); `bits` must be decimal digits
//   only (blanks around it allowed), else nothing matches ("10.0.0.0/" and
//   "10.0.0.0/x" match no address rather than all of them).
// - otherwise `mask` must have exactly four dot-separated items; each item
//   of `mask` is matched against the same item of `ip`: "*" matches any
//   item; an item "low-high" matches an `ip` item of decimal digits whose
//   value (StrToNum, so "010" is 10) lies in low..high inclusive; any other
//   item must equal the `ip` item byte for byte ("010" does not match "10",
//   and "19*" matches nothing). An `ip` that does not have exactly four
//   items matches no mask of this form.
bool MatchIPMask(std::string_view ip, std::string_view mask);

// True when `s` is not empty and every byte is a decimal digit or a letter
// A..F or a..f.
bool IsNumeric(std::string_view s);

}  // namespace base
