#include "base/host_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "base/numbers.h"
#include "base/string_unit.h"

namespace base {

namespace {

constexpr size_t kShortText = 255;

std::string_view Short(std::string_view s) { return Utf8Cut(s, kShortText); }

bool IsIPv4Literal(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsIPv6Literal(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsAsciiDigit(c); });
}

// The port after the first ':' of `rest`; `default_port` when there is no
// ':' or only blanks follow it.
uint16_t PortOf(std::string_view rest, uint16_t default_port) {
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos || Trim(rest.substr(colon + 1)).empty()) return default_port;
  int32_t port = StrToNum(StrIndex(rest, 1, ':'));
  return (port >= 0 && port <= 0xFFFF) ? static_cast<uint16_t>(port) : 0;
}

// Splits `s` at '.' into exactly four items; false when it has another
// number of items. Items are taken as they are (no trimming).
bool FourItems(std::string_view s, std::array<std::string_view, 4>& items) {
  size_t n = 0;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (n == items.size()) return false;
    items[n++] = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return n == items.size();
}

// The decimal prefix length `s` ("24", "08"), capped at 33 so that long
// texts cannot overflow; -1 when `s` is empty or holds anything but digits.
int PrefixLength(std::string_view s) {
  if (!AllDigits(s)) return -1;
  int value = 0;
  for (char c : s) value = std::min(value * 10 + (c - '0'), 33);
  return value;
}

bool ItemMatches(std::string_view ip_item, std::string_view mask_item) {
  if (mask_item == "*") return true;
  size_t dash = mask_item.find('-');
  if (dash == std::string_view::npos) return ip_item == mask_item;
  if (!AllDigits(ip_item)) return false;
  int32_t low = StrToNum(mask_item.substr(0, dash));
  int32_t high = StrToNum(mask_item.substr(dash + 1));
  int32_t value = StrToNum(ip_item);
  return low <= value && value <= high;
}

}  // namespace

HostPort ParseHostPort(std::string_view s, uint16_t default_port) {
  std::string t = Trim(Short(s));
  HostPort out;
  out.port = default_port;
  size_t open = t.find('[');
  size_t close = t.find(']');
  if (open != std::string::npos && close != std::string::npos) {
    std::string inner = close > open ? Trim(std::string_view(t).substr(open + 1, close - open - 1)) : std::string();
    if (IsIPv6Literal(inner) || IsIPv4Literal(inner)) out.address = inner;
    out.port = PortOf(std::string_view(t).substr(close + 1), default_port);
    return out;
  }
  if (std::count(t.begin(), t.end(), ':') > 1) {
    out.port = 0;  // an IPv6 address without brackets: no usable host and no port
    return out;
  }
  std::string host = Trim(StrIndex(t, 0, ':'));
  if (IsIPv4Literal(host)) {
    out.address = host;
  } else {
    out.host_name = host;
  }
  out.port = PortOf(t, default_port);
  return out;
}

bool EndsWithLetter(std::string_view s) {
  s = Short(s);
  return !s.empty() && IsAsciiLetter(s.back());
}

std::string HostFromURL(std::string_view url) {
  url = Short(url);
  size_t slashes = url.find("//");
  if (slashes == std::string_view::npos) return "";
  std::string_view host = url.substr(slashes + 2);
  host = host.substr(0, host.find_first_of("/?#"));
  size_t at = host.rfind('@');
  if (at != std::string_view::npos) host.remove_prefix(at + 1);
  return std::string(host);
}

std::string GetBaseDomain(std::string_view name) {
  name = Short(name);
  if (std::count(name.begin(), name.end(), '.') <= 1) return std::string(name);
  // With two dots or more another '.' precedes the last one, so a separator
  // is always found.
  size_t last_dot = name.rfind('.');
  size_t sep = name.find_last_of("./:", last_dot - 1);
  return std::string(name.substr(sep + 1));
}

uint32_t IPToInt(std::string_view ip) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t item = static_cast<uint32_t>(StrToNum(StrIndex(ip, i, '.')));
    value |= item << (24 - 8 * i);
  }
  return value;
}

bool InSubnet(std::string_view ip, std::string_view net, int bits) {
  if (bits < 0 || bits > 32) return false;
  // A shift by 32 is undefined for a 32-bit value: widen first.
  const auto mask = static_cast<uint32_t>(~((uint64_t{1} << (32 - bits)) - 1));
  return (IPToInt(ip) & mask) == (IPToInt(net) & mask);
}

bool MatchIPMask(std::string_view ip, std::string_view mask) {
  if (mask.find_first_of("*-/") == std::string_view::npos) return ip == mask;
  if (mask.find('/') != std::string_view::npos) {
    int bits = PrefixLength(Trim(StrIndex(mask, 1, '/')));
    return bits >= 0 && InSubnet(ip, StrIndex(mask, 0, '/'), bits);
  }
  std::array<std::string_view, 4> ip_items;
  std::array<std::string_view, 4> mask_items;
  if (!FourItems(mask, mask_items)) return false;
  // An address with fewer or more items than four has no item to set against
  // every mask item; such a text matches nothing.
  if (!FourItems(ip, ip_items)) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (!ItemMatches(ip_items[i], mask_items[i])) return false;
  }
  return true;
}

bool IsNumeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsAsciiDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
  });
}

}  // namespace base
