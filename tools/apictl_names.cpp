// apictl_names.cpp - the name rule of apictl.
#include "tools/apictl_names.h"

#include <arpa/inet.h>

#include "base/ascii.h"
#include "base/string_unit.h"

namespace apictl {

namespace {

constexpr size_t kAliasMax = 64;   // RFC 5321's local part
constexpr size_t kDomainMax = 91;  // a domain table entry's name
constexpr size_t kLabelMax = 63;   // RFC 1035
constexpr size_t kGroupMax = 63;
constexpr std::string_view kAtextSpecials = "!#$%&'*+-=?^_`{|}~";  // RFC 5322 atext, "/" left out

std::string Quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

bool IsAtext(char c) {
  return base::IsAsciiLetter(c) || base::IsAsciiDigit(c) || kAtextSpecials.find(c) != std::string_view::npos;
}

bool IsIpLiteral(std::string_view name) {
  if (name.size() < 3 || name.front() != '[' || name.back() != ']') return false;
  const std::string inner(name.substr(1, name.size() - 2));
  unsigned char buf[16];
  return inet_pton(AF_INET, inner.c_str(), buf) == 1 || inet_pton(AF_INET6, inner.c_str(), buf) == 1;
}

}  // namespace

std::string AliasProblem(std::string_view alias) {
  if (alias.empty()) return "an alias cannot be empty";
  const std::string name = "the alias " + Quoted(alias);
  if (alias.size() > kAliasMax) {
    return name + " is longer than " + std::to_string(kAliasMax) + " bytes";
  }
  for (char c : alias) {
    // Dots pass here wherever they stand; their places are checked after the loop, where front()
    // and back() may be called because an empty alias was refused first.
    if (c == '.' || IsAtext(c)) continue;
    // These characters are not atext and would be refused below anyway; they are singled out to
    // tell the user what to write instead.
    if (c == '@') return name + " is not allowed: give the part before \"@\" (the domain is given apart)";
    if (c == ';' || c == ',') return name + " is not allowed: one alias is one name (\";\" separates a list)";
    return name + " is not allowed (letters, digits and . - _ + ' work; no \"@\", \"/\", spaces or brackets)";
  }
  if (alias.front() == '.' || alias.back() == '.' || alias.find("..") != std::string_view::npos) {
    return name + " is not allowed: a dot may not come first, last or twice in a row";
  }
  return {};
}

std::string AliasListProblem(std::string_view aliases, std::vector<std::string>* items) {
  if (aliases.size() > kAliasListCapacity) {
    return "the alias list holds " + std::to_string(aliases.size()) + " bytes; an account's alias list holds at most " +
           std::to_string(kAliasListCapacity);
  }
  std::vector<std::string> found;
  size_t start = 0;
  // With "john;j.doe" (10 bytes) the items end at 4 and 10, and `start` becomes 5, then 11, which
  // ends the loop. An empty list runs once, finds an empty item and is refused below.
  while (start <= aliases.size()) {
    size_t end = aliases.find(';', start);
    if (end == std::string_view::npos) end = aliases.size();
    const std::string item = base::Trim(aliases.substr(start, end - start));
    start = end + 1;
    // Empty items are passed over, so "john;;j.doe;" is a list of two.
    if (item.empty()) continue;
    if (item.front() == '[') {
      // `found` stays empty until an item is accepted, so leading separators do not let a group
      // come first.
      if (found.empty())
        return "the first alias " + Quoted(item) + " names a group: an account's first alias is its own name";
      if (std::string why = GroupNameProblem(item); !why.empty()) return why;
    } else if (std::string why = AliasProblem(item); !why.empty()) {
      return why;
    }
    // Groups are compared too, so "john;[staff];[Staff]" is refused.
    for (const std::string& seen : found) {
      if (base::EqualsNoCase(seen, item)) return "the alias " + Quoted(item) + " is given twice";
    }
    found.push_back(item);
  }
  if (found.empty()) return "the alias list is empty";
  // Written only on success; after a refusal the caller's vector is as it was.
  if (items != nullptr) *items = std::move(found);
  return {};
}

std::string DomainNameProblem(std::string_view name) {
  if (name.empty()) return "a domain name cannot be empty";
  const std::string which = "the domain name " + Quoted(name);
  if (name.size() > kDomainMax) return which + " is longer than " + std::to_string(kDomainMax) + " bytes";
  if (name.front() == '[') {
    return IsIpLiteral(name) ? std::string() : which + " is not an IP address in brackets";
  }
  size_t start = 0;
  // The <= gives a trailing dot its empty label: in "example.com." (12 bytes) the second label
  // ends at 11, `start` becomes 12 and the empty rest is refused.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty()) return which + " is not allowed: a dot may not come first, last or twice in a row";
    if (label.size() > kLabelMax) {
      return which + " is not allowed: a label holds at most " + std::to_string(kLabelMax) + " bytes";
    }
    for (char c : label) {
      // Bytes from 0x80 up pass so that names in UTF-8 work, and the cast keeps them from being
      // negative where char is signed. The length limits count bytes, not characters.
      if (base::IsAsciiLetter(c) || base::IsAsciiDigit(c) || c == '-' || static_cast<unsigned char>(c) >= 0x80)
        continue;
      return which + " holds a character not allowed in domain names (letters, digits, \"-\" and \".\")";
    }
    if (label.front() == '-' || label.back() == '-') {
      return which + " is not allowed: a label may not start or end with \"-\"";
    }
    start = end + 1;
  }
  return {};
}

std::string GroupNameProblem(std::string_view name, std::string* bare) {
  std::string_view inner = name;
  // Only an opening bracket starts the cut, "[staff]" (7 bytes) becoming "staff" (5); "staff]"
  // keeps its bracket and fails the character check. The length limit applies to the inner name.
  if (!inner.empty() && inner.front() == '[') {
    if (inner.size() < 2 || inner.back() != ']') return "the group name " + Quoted(name) + " has no closing \"]\"";
    inner = inner.substr(1, inner.size() - 2);
  }
  const std::string which = "the group name " + Quoted(name);
  if (inner.empty()) return "a group name cannot be empty";
  if (inner.size() > kGroupMax) return which + " is longer than " + std::to_string(kGroupMax) + " bytes";
  if (!base::IsAsciiLetter(inner.front())) return which + " must start with a letter";
  for (char c : inner) {
    if (base::IsAsciiLetter(c) || base::IsAsciiDigit(c) || c == '.' || c == '-' || c == '_') continue;
    return which + " is not allowed (letters, digits, \".\", \"-\" and \"_\")";
  }
  // Set only when the name is accepted.
  if (bare != nullptr) *bare = std::string(inner);
  return {};
}

}  // namespace apictl
