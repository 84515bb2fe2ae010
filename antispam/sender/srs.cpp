#include "antispam/sender/srs.h"

#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/crypto/md5.h"
#include "base/numbers.h"

namespace antispam {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

// The address without its angle brackets: the text inside the last "<"
// and the ">" after it, else the whole text; trimmed either way, and
// without any stray "<" or ">" left in it, so a rewritten address is one
// address. Not cut.
std::string Bare(std::string_view address) {
  address = Trim(address);
  const size_t open = address.rfind('<');
  if (open != std::string_view::npos) {
    address = address.substr(open + 1);
    const size_t close = address.find('>');
    if (close != std::string_view::npos) address = address.substr(0, close);
  }
  std::string out;
  for (char c : Trim(address)) {
    if (c != '<' && c != '>') out += c;
  }
  return out;
}

bool IsSeparator(char c) { return c == '+' || c == '-' || c == '='; }

// Splits `s` at `sep` into at most `max_items` items; the last one takes
// the rest of the text, separators included.
std::vector<std::string_view> SplitItems(std::string_view s, char sep, size_t max_items) {
  std::vector<std::string_view> items;
  while (items.size() + 1 < max_items) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    items.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  items.push_back(s);
  return items;
}

void SplitAtFirstAt(std::string_view s, std::string& local, std::string& domain) {
  const size_t at = s.find('@');
  if (at == std::string_view::npos) {
    local = std::string(s);
    domain.clear();
  } else {
    local = std::string(s.substr(0, at));
    domain = std::string(s.substr(at + 1));
  }
}

// True when `a` and `b` are equal without regard to ASCII letter case;
// the time taken does not depend on where they differ.
bool SameHash(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(base::AsciiLower(a[i]) ^ base::AsciiLower(b[i]));
  }
  return diff == 0;
}

// An address part a bounce may be sent to: no control character, blank,
// or a character that separates addresses in a recipient list.
bool UsableAddressPart(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127 || c == ';' || c == '<' || c == '>') return false;
  }
  return true;
}

// A domain inside an SRS address: as UsableAddressPart, and without "@",
// which would make what it goes back to another address than it reads.
bool UsableDomain(std::string_view s) { return UsableAddressPart(s) && s.find('@') == std::string_view::npos; }

}  // namespace

bool IsNullSender(std::string_view address) { return Bare(address).empty(); }

bool IsSrsAddress(std::string_view address) {
  const std::string a = Bare(address);
  return a.size() >= 5 && a.substr(0, 3) == "SRS" && (a[3] == '0' || a[3] == '1') && IsSeparator(a[4]);
}

bool ParseSrsAddress(std::string_view address, SrsAddress& parts) {
  parts = SrsAddress{};
  const std::string bare = Bare(address);
  std::string_view a = bare;
  SplitAtFirstAt(a, parts.local_part, parts.domain);
  if (!IsSrsAddress(a)) return false;
  parts.srs0 = a[3] == '0';
  const char sep = a[4];
  std::string reduced;
  if (!parts.srs0) {
    // SRS1=HASH1=FIRST==<the SRS0 parts>: items 1 and 2, then everything
    // after the (empty) third item is the SRS0 address it carries.
    const std::vector<std::string_view> items = SplitItems(a, sep, 4);
    if (items.size() > 1) parts.srs1_hash = std::string(Trim(items[1]));
    if (items.size() > 2) parts.first_forwarder = std::string(Trim(items[2]));
    std::string_view rest = items.size() == 4 ? items[3] : std::string_view();
    if (!rest.empty() && rest.front() == sep) rest.remove_prefix(1);
    reduced = std::string("SRS0") + sep + std::string(rest);
    a = reduced;
  }
  const std::vector<std::string_view> items = SplitItems(a, sep, 5);
  if (items.size() > 1) parts.hash = std::string(Trim(items[1]));
  if (items.size() > 2) parts.stamp = base::StrToNum(Trim(items[2]));
  if (items.size() > 3) parts.sender_domain = std::string(Trim(items[3]));
  if (items.size() > 4) SplitAtFirstAt(items[4], parts.local_part, parts.domain);
  return true;
}

int32_t SrsTimeStamp(base::DateTime now) {
  const int64_t days = base::DateTimeToUnix(now) / kSecondsPerDay;
  return static_cast<int32_t>(((days % kSrsStampDays) + kSrsStampDays) % kSrsStampDays);
}

std::string SrsHash(std::string_view secret, int32_t stamp, std::string_view domain,
                    std::string_view local_at_forwarder) {
  std::string text;
  text.reserve(secret.size() * 2 + domain.size() + local_at_forwarder.size() + 12);
  text.append(secret).append(std::to_string(stamp)).append(domain).append(local_at_forwarder).append(secret);
  std::string hex = base::SHA1Str(text, true);
  for (char& c : hex) c = base::AsciiLower(c);
  return hex;
}

std::string SrsRewrite(std::string_view secret, std::string_view sender, std::string_view forward_domain,
                       base::DateTime now) {
  if (IsNullSender(sender)) return std::string(sender);
  SrsAddress p;
  std::string result;
  if (!ParseSrsAddress(sender, p)) {
    const int32_t stamp = SrsTimeStamp(now);
    const std::string local_at = p.local_part + "@" + std::string(forward_domain);
    result = "SRS0=" + SrsHash(secret, stamp, p.domain, local_at) + "=" + std::to_string(stamp) + "=" + p.domain +
             "=" + local_at;
  } else if (p.srs0) {
    const std::string local_at = p.local_part + "@" + std::string(forward_domain);
    result = "SRS1=" + SrsHash(secret, p.stamp, p.domain, local_at) + "=" + p.domain + "==" + p.hash + "=" +
             std::to_string(p.stamp) + "=" + p.sender_domain + "=" + local_at;
  } else {
    const std::string a = Bare(sender);
    result = a.substr(0, a.rfind('@')) + "@" + std::string(forward_domain);
  }
  return "<" + result + ">";
}

SrsReversal SrsReverse(std::string_view secret, std::string_view address, base::DateTime now, int32_t valid_days) {
  SrsReversal out;
  const std::string bare = Bare(address);
  if (!IsSrsAddress(bare)) return out;
  if (secret.empty()) {
    out.status = SrsReverseStatus::kNoSecret;
    return out;
  }
  SrsAddress p;
  (void)ParseSrsAddress(bare, p);
  // The SRS0 part as SrsRewrite writes it; an address read back must be
  // exactly that (or the SRS1 form around it), so nothing outside the
  // hash (padding, other separators, a stamp with leading zeros) passes.
  const std::string stamp = std::to_string(p.stamp);
  const std::string srs0_tail = "=" + p.hash + "=" + stamp + "=" + p.sender_domain + "=" + p.local_part;
  const std::string local_at = p.local_part + "@" + p.domain;
  const std::string written = p.srs0
                                  ? "SRS0" + srs0_tail + "@" + p.domain
                                  : "SRS1=" + p.srs1_hash + "=" + p.first_forwarder + "=" + srs0_tail + "@" + p.domain;
  // SRS1 resolves to the SRS0 address it carries, whose hash only the
  // first forwarder checks: that hash is an item of the address too.
  const bool parts_usable = UsableAddressPart(p.local_part) && UsableDomain(p.sender_domain) && !p.domain.empty() &&
                            !p.hash.empty() && p.stamp >= 0 && p.stamp < kSrsStampDays &&
                            (p.srs0 || (!p.srs1_hash.empty() && UsableDomain(p.first_forwarder) &&
                                        UsableDomain(p.hash)));
  if (written != bare || !parts_usable) {
    out.status = SrsReverseStatus::kMalformed;
    return out;
  }
  const std::string want = p.srs0 ? SrsHash(secret, p.stamp, p.sender_domain, local_at)
                                  : SrsHash(secret, p.stamp, p.first_forwarder, local_at);
  if (!SameHash(p.srs0 ? p.hash : p.srs1_hash, want)) {
    out.status = SrsReverseStatus::kBadHash;
    return out;
  }
  const int32_t age = ((SrsTimeStamp(now) - p.stamp) % kSrsStampDays + kSrsStampDays) % kSrsStampDays;
  if (age > valid_days) {
    out.status = SrsReverseStatus::kExpired;
    return out;
  }
  out.status = SrsReverseStatus::kResolved;
  out.address = p.srs0 ? p.local_part + "@" + p.sender_domain : "SRS0" + srs0_tail + "@" + p.first_forwarder;
  return out;
}

std::string_view SrsReverseStatusText(SrsReverseStatus status) {
  switch (status) {
    case SrsReverseStatus::kNotSrs: return "not an SRS address";
    case SrsReverseStatus::kResolved: return "resolved";
    case SrsReverseStatus::kNoSecret: return "no SRS secret is set";
    case SrsReverseStatus::kMalformed: return "not in the form this server writes";
    case SrsReverseStatus::kBadHash: return "forged hash";
    case SrsReverseStatus::kExpired: return "expired stamp";
  }
  return "unknown";
}

}  // namespace antispam
