// list_files.cpp - the list-file matcher.
#include "delivery/list_files.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/message_header.h"
#include "base/mime.h"
#include "base/paths.h"
#include "base/string_unit.h"
#include "delivery/settings.h"
#include "store/address_lists.h"
#include "store/addresses.h"
#include "store/config_text.h"
#include "store/domains.h"

namespace delivery {

namespace {

constexpr size_t kItemCapacity = 127;

struct Address {
  std::string full;    // local part "@" domain, lower case
  std::string local;   // local part
  std::string domain;  // domain
};

// `text` reduced to its bare address, lower-cased and split; the domain of
// an address without "@" is the first local domain. nullopt for "".
std::optional<Address> Split(std::string_view text) {
  std::string bare = base::LowerAscii(base::NormalizeAddress(text, true));
  if (bare.empty()) return std::nullopt;
  Address a;
  store::SplitAddress(bare, a.local, a.domain);
  a.local = base::LowerAscii(a.local);
  a.domain = base::LowerAscii(a.domain);
  a.full = std::string(base::Utf8Cut(a.local + "@" + a.domain, kItemCapacity));
  a.domain = std::string(base::Utf8Cut(a.domain, kItemCapacity));
  return a;
}

struct Subject {
  std::vector<Address> match;
  std::string sender;         // bare, lower case, as it stands
  std::string sender_domain;  // its domain
  std::string peer;           // client address, "" when unknown
};

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(base::NativePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The identity of a file for the cycle check: its resolved path, or the
// native name when it cannot be resolved.
std::string FileIdentity(const std::string& path) {
  const std::string native = base::NativePath(path);
  char resolved[PATH_MAX];
  if (::realpath(native.c_str(), resolved) != nullptr) return resolved;
  return native;
}

class Matcher {
 public:
  Matcher(const Subject& subject, const ListFileLimits& limits) : s_(subject), limits_(limits) {}

  // True when nothing in `path` matches.
  bool NotListed(const std::string& path) {
    if (static_cast<int>(open_.size()) >= limits_.max_include_depth) return true;
    std::string id = FileIdentity(path);
    for (const std::string& o : open_) {
      if (o == id) return true;
    }
    auto reader = base::LineReader::Open(path);
    if (!reader) return true;
    open_.push_back(std::move(id));
    bool result = true;
    base::MessageLine line;
    while (result && reader->Next(line)) {
      result = LineNotMatching(path, line.text);
    }
    open_.pop_back();
    return result;
  }

 private:
  bool LineNotMatching(const std::string& path, std::string_view raw) {
    std::string as_written = base::Trim(store::StripComment(base::Utf8Cut(raw, limits_.max_line_bytes)));
    if (as_written.empty()) return true;
    if (as_written[0] == '@') as_written.erase(0, 1);
    // Patterns compare in lower case; an included file keeps its name.
    const std::string line = base::LowerAscii(as_written);
    if (!line.empty() && line[0] == '{' && line.find('}') != std::string::npos) {
      std::string name = base::Trim(std::string_view(as_written).substr(1, as_written.find('}') - 1));
      if (name.empty()) return true;
      if (name.find(':') == std::string::npos && name.find('\\') == std::string::npos) name = ConfigFolder() + name;
      if (base::EqualsNoCase(name, path) || !FileExists(name)) return true;
      return NotListed(name);
    }
    if (line.empty()) return true;
    if (store::IsIPPattern(line)) {
      return s_.peer.empty() || !store::CheckRelayList(s_.peer, line, false, "");
    }
    if (line.find('@') != std::string::npos) {
      for (const Address& a : s_.match) {
        if (base::MatchWildcard(a.full, line)) return false;
      }
      return s_.sender.empty() || !base::MatchWildcard(s_.sender, line);
    }
    for (const Address& a : s_.match) {
      if (!a.domain.empty() && base::MatchWildcard(a.domain, line)) return false;
    }
    return s_.sender_domain.empty() || !base::MatchWildcard(s_.sender_domain, line);
  }

  const Subject& s_;
  const ListFileLimits& limits_;
  std::vector<std::string> open_;
};

bool Check(const Subject& subject, const std::string& file, const ListFileLimits& limits) {
  Matcher m(subject, limits);
  return m.NotListed(file);
}

void SetSender(Subject& s, std::string_view sender) {
  if (auto a = Split(sender)) {
    s.sender = base::LowerAscii(base::NormalizeAddress(sender, true));
    s.sender_domain = a->domain;
  }
}

}  // namespace

bool NotInListFile(Connection& conn, std::string_view file_name, std::string_view address,
                   const ListFileLimits& limits) {
  const std::string file(file_name);
  if (file.empty() || !FileExists(file)) return true;

  Subject s;
  if (!address.empty()) {
    if (auto a = Split(address)) s.match.push_back(std::move(*a));
  } else {
    std::string_view rest = conn.recipients;
    for (int i = 0; i < conn.recipient_count; ++i) {
      const size_t end = rest.find(';');
      if (end == std::string_view::npos) break;  // only ";"-terminated items count
      if (auto a = Split(rest.substr(0, end))) s.match.push_back(std::move(*a));
      rest.remove_prefix(end + 1);
    }
    if (auto a = Split(conn.list_check_address)) s.match.push_back(std::move(*a));
  }
  SetSender(s, conn.sender);
  s.peer = GetPeerAddress(conn);

  // Mail inside one local domain, from a sender the session vouched for.
  if ((conn.authenticated || conn.trusted_ip) && FileExists(file + ".local.dat")) {
    const std::string_view last = !address.empty() ? address : std::string_view(conn.list_check_address);
    auto sender = Split(conn.sender);
    auto target = Split(last);
    if (sender && target && !sender->local.empty() && !target->local.empty() && sender->domain == target->domain &&
        store::IsLocalDomain(sender->domain)) {
      return false;
    }
  }
  return Check(s, file, limits);
}

bool AddressNotInListFile(std::string_view address, std::string_view file_name, const ListFileLimits& limits) {
  const std::string file(file_name);
  if (file.empty() || !FileExists(file)) return true;
  Subject s;
  SetSender(s, base::Utf8Cut(address, kSenderCapacity));
  return Check(s, file, limits);
}

}  // namespace delivery
