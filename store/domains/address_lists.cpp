/*
 * Decides from small configuration files whether a peer may relay or send as a domain, records
 * peers in the tarpit, loads the outgoing bind address and checks SMTP path syntax. A relay
 * question goes from CheckRelayList, with the caller's list first and then each file line, to
 * MatchRelayEntries, which matches address patterns itself and passes local domain names on to
 * DomainShieldAllows. The files are read anew at each call, so the functions share no state here
 * beyond the global configuration.
 */
#include "store/domains/address_lists.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/ascii.h"
#include "base/date_time.h"
#include "base/files/atomic_file.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/host_address.h"
#include "base/record.h"
#include "base/string_unit.h"
#include "base/text/mime.h"
#include "store/accounts/account_file.h"
#include "store/config/config.h"
#include "store/config/config_text.h"
#include "store/config/settings_record.h"
#include "store/domains/addresses.h"
#include "store/domains/domains.h"

namespace store {

namespace {

constexpr size_t kShortText = 255;

// Settings read here, by id.
constexpr int32_t kIdRelayLocalDomains = 161;
constexpr int32_t kIdTarpitMinutes = 29;
constexpr int32_t kIdNoTarpit = 307;

constexpr double kMinutesPerDay = 1440.0;

constexpr std::string_view kSyntaxError = "501 5.5.4 Syntax error in parameters scanning";

// The native path of `name` in the configuration folder.
std::string ConfigFile(std::string_view name) {
  // The name is appended without a separator, so the configured folder has to end with one.
  return base::NativePath(TheConfig().GetFolders().config + std::string(name));
}

std::string Cut(std::string_view s, size_t capacity) { return std::string(base::Utf8Cut(s, capacity)); }

size_t CountOf(std::string_view s, char c) {
  size_t n = 0;
  for (char x : s) n += x == c ? 1 : 0;
  return n;
}

}  // namespace

bool IsIPPattern(std::string_view text) {
  text = base::Utf8Cut(text, kShortText);
  if (text.size() <= 5) return false;
  auto pattern_char = [](char c) { return base::IsAsciiDigit(c) || c == '*' || c == '-' || c == '.' || c == '/'; };
  auto end_char = [](char c) { return base::IsAsciiDigit(c) || c == '*'; };
  for (char c : text) {
    if (!pattern_char(c)) return false;
  }
  return end_char(text.front()) && end_char(text.back());
}

void LoadBindings() {
  base::Result<std::string> text = base::ReadWholeFile(ConfigFile("bind.dat"));
  if (!text) return;
  std::optional<std::string> bind;
  for (const std::string& raw : base::SplitTextLines(*text)) {
    // Comments first: the "// " marker needs its blank.
    std::string line;
    for (char c : StripComment(raw)) {
      if (c != ' ') line.push_back(c);
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (!base::EqualsNoCase(base::Trim(std::string_view(line).substr(0, eq)), "Outgoing_Bind")) continue;
    bind = Cut(base::Trim(FirstItem(std::string_view(line).substr(eq + 1))), kShortText);
  }
  // The optional tells a file without the key, which leaves the current address alone, from a key
  // with an empty value, which still replaces it. Updating once after the loop keeps the values of
  // earlier lines from being seen.
  if (bind) TheConfig().UpdateFolders([&](Folders& f) { f.outgoing_bind_address = *bind; });
}

bool MatchRelayEntries(std::string_view list, std::string_view ip) {
  std::vector<std::string> entries;
  if (!base::SplitString(base::Trim(list), ';', entries, /*trim_items=*/true)) return false;
  std::optional<bool> relay_local;  // setting 161, read once when first needed
  for (std::string& entry : entries) {
    if (IsIPPattern(entry)) {
      if (base::MatchIPMask(ip, entry)) return true;
      continue;
    }
    const size_t at = entry.find('@');
    if (at != std::string::npos) entry = base::Trim(std::string_view(entry).substr(at + 1));
    if (entry.empty()) continue;
    if (!relay_local) relay_local = SettingOn(kIdRelayLocalDomains);
    // The order matters for cost: the shield reads its file, so it is asked only about local
    // domains while the setting is on. A domain that the shield file does not name passes it, and
    // the entry then admits whatever the peer address is.
    if (*relay_local && IsLocalDomain(entry) && DomainShieldAllows(entry, ip)) return true;
  }
  return false;
}

bool CheckRelayList(std::string_view ip, std::string_view list, bool use_file, std::string_view file_name) {
  const bool listed = MatchRelayEntries(list, ip);
  if (listed || !use_file) return listed;
  const std::string path = file_name.empty() ? ConfigFile("relay.dat") : base::NativePath(file_name);
  std::optional<std::vector<std::string>> lines = ReadConfigLines(path);
  if (!lines) return false;
  for (const std::string& line : *lines) {
    if (MatchRelayEntries(line, ip)) return true;
  }
  return false;
}

bool DomainShieldAllows(std::string_view domain, std::string_view ip) {
  std::optional<std::vector<std::string>> lines = ReadConfigLines(ConfigFile("domainshield.dat"));
  if (!lines) return true;
  const std::string wanted = base::LowerAscii(base::Trim(domain));
  for (const std::string& line : *lines) {
    const size_t eq = line.find('=');
    // Without "=", eq is npos and substr takes the whole line. The masks then stay empty and the
    // domain admits nobody.
    const std::string_view key = std::string_view(line).substr(0, eq);
    if (base::LowerAscii(base::Trim(key)) != wanted) continue;
    std::vector<std::string> masks;
    if (eq != std::string::npos) base::SplitString(std::string_view(line).substr(eq + 1), ';', masks, true);
    for (const std::string& mask : masks) {
      if (base::MatchIPMask(ip, mask)) return true;
    }
    // Later lines for the same domain are not consulted: after "example.com=10.0.0.*", a second
    // line "example.com=192.168.1.*" does not admit 192.168.1.5.
    return false;
  }
  return true;
}

bool AddTarpitEntry(std::string_view ip) {
  if (ip.empty() || SettingOn(kIdNoTarpit)) return false;
  // Times in the file are day numbers, so the minutes become a fraction of a day: 30 minutes are
  // 30 / 1440, about 0.0208.
  const double tarpit_days = static_cast<double>(SettingNumber(kIdTarpitMinutes)) / kMinutesPerDay;
  // Cut before the search, so that an over-long address equals its own stored form and reuses its
  // record instead of taking a new one at each call.
  const std::string address = Cut(ip, kTarpitAddressCapacity);
  const std::string path = ConfigFile("tarpit.dat");

  // The choice of the record and its write are one hold of the file's
  // flock, on an open file description of this call's own: it keeps out
  // the other threads of this process and every other process that
  // records peers (each server component delivers in its own). No lock of
  // the process's table is held meanwhile: a wait for another process
  // stalls only this call.
  base::UniqueFd fd = base::OpenLockedFile(path, O_RDWR | O_CREAT | O_CLOEXEC, LOCK_EX);
  if (!fd) return false;
  const base::DateTime now = base::LocalNow();

  std::array<std::byte, kTarpitRecordSize> rec{};
  std::optional<off_t> same, expired;
  off_t offset = 0;
  for (;;) {
    const ssize_t got = base::ReadAt(fd.get(), rec, offset);
    if (got < 0) return false;                           // never write over records that could not be read
    if (got != static_cast<ssize_t>(rec.size())) break;  // the end, or a partial record there
    // A match ends the scan at once, whereas an expired record is only remembered. Stopping at the
    // expired one could miss the same address further on and leave it in the file twice.
    if (base::LoadShortText(rec, kTarpitAddressOffset, kTarpitAddressCapacity) == address) {
      same = offset;
      break;
    }
    const double time = base::LoadLE<double>(rec, kTarpitTimeOffset);
    // With a 30-minute tarpit, a record made at 10:00 becomes reusable just after 10:30. The
    // finite test matters for minus infinity, which would otherwise count as expired.
    if (!expired && std::isfinite(time) && time + tarpit_days < now) expired = offset;
    offset += static_cast<off_t>(rec.size());
  }
  // When neither was found, offset is where the whole records end. In a file of 150 bytes that is
  // 128, so the write covers the 22 leftover bytes and the file grows to 192.
  const off_t slot = same ? *same : expired ? *expired : offset;

  // The buffer still holds what the last read put there, and clearing it keeps the tail of a
  // longer old address out of the new record.
  rec.fill(std::byte{0});
  base::StoreShortText(rec, kTarpitAddressOffset, kTarpitAddressCapacity, address);
  base::StoreLE<double>(rec, kTarpitTimeOffset, now);
  return base::WriteAllAt(fd.get(), rec, slot);
}

bool CheckSMTPPath(std::string_view path, std::string& reply, bool require_domain) {
  // Returns false so that each rule can set the reply and leave in one statement. The cut is
  // needed because replies quote the path, whose length is not limited here.
  auto fail = [&reply](std::string text) {
    reply = Cut(text, kShortText);
    return false;
  };
  auto unbalanced = [&](char which) {
    return fail("501 5.5.2 " + std::string(path) + "... Unbalanced \"" + std::string(1, which) + "\"");
  };
  if (path.empty()) return fail(std::string(kSyntaxError));

  const size_t opens = CountOf(path, '<');
  const size_t closes = CountOf(path, '>');
  if (opens != closes) return unbalanced(opens > closes ? '<' : '>');
  const bool has_open_bracket = path.find('[') != std::string_view::npos;
  const bool has_close_bracket = path.find(']') != std::string_view::npos;
  if (has_open_bracket != has_close_bracket) return unbalanced(has_close_bracket ? ']' : '[');

  const bool has_at = path.find('@') != std::string_view::npos;
  const std::string address = base::NormalizeAddress(path, /*strip_brackets=*/true);
  // The "@" is looked for in the whole path but emptiness is judged on the extracted address:
  // "<john>" is refused here and "<>" is not.
  if (require_domain && !has_at && !address.empty()) {
    return fail("501 5.5.2 " + std::string(path) + "... Domain name required");
  }
  // Both ends are tested because "john@" ends in "@" itself, while in "<john@>" only the address
  // inside the brackets does. The early return for an empty path makes back() valid.
  if (path.back() == '@' || (!address.empty() && address.back() == '@')) return fail(std::string(kSyntaxError));
  if (has_at) {
    const std::string domain = AddressDomainPart(path);
    if (domain.find(':') == std::string::npos && !IsValidDomainChars(domain)) {
      return fail(std::string(kSyntaxError));
    }
  }
  // Clears what an earlier failed check may have left in a string the caller reuses.
  reply.clear();
  return true;
}

}  // namespace store
