// list_match.cpp - the list-file matcher.
#include "store/domains/list_match.h"

#include <sys/stat.h>

#include <utility>

#include "base/ascii.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "store/accounts/account_file.h"
#include "store/config/config_text.h"
#include "store/domains/address_lists.h"
#include "store/domains/addresses.h"

namespace store {

namespace {

constexpr size_t kItemCapacity = 127;

// A missing path, a failed stat or a directory gives false, and the callers take each of these as
// a file that lists nothing.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(base::NativePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Keeps references to the subject and limits, so both must outlive it. One instance serves one
// look-up, and its state is the chain of open files.
class Matcher {
 public:
  Matcher(const ListSubject& subject, const ListFileLimits& limits) : s_(subject), limits_(limits) {}

  // True when nothing in `path` matches.
  bool NotListed(const std::string& path) {
    // The size counts files already open, so at the default of 8 the first list and seven nested
    // includes are read, and the next is skipped.
    if (static_cast<int>(open_.size()) >= limits_.max_include_depth) return true;
    std::string id = base::FileIdentity(path);
    // Only the current chain is searched: a cycle ends here, while a file included twice in a row
    // is read twice.
    for (const std::string& o : open_) {
      if (o == id) return true;
    }
    auto reader = base::LineReader::Open(path);
    if (!reader) return true;
    open_.push_back(std::move(id));
    bool result = true;
    base::MessageLine line;
    // The first matching line ends the loop, and the false passes up through every including file.
    while (result && reader->Next(line)) {
      result = LineNotMatching(path, line.text);
    }
    open_.pop_back();
    return result;
  }

 private:
  bool LineNotMatching(const std::string& path, std::string_view raw) {
    std::string as_written = base::Trim(StripComment(base::Utf8Cut(raw, limits_.max_line_bytes)));
    if (as_written.empty()) return true;
    // Dropping the "@" turns "@example.com" into a domain pattern. A lone "@" leaves an empty
    // line, caught further down.
    if (as_written[0] == '@') as_written.erase(0, 1);
    // Patterns compare in lower case; an included file keeps its name.
    const std::string line = base::LowerAscii(as_written);
    if (!line.empty() && line[0] == '{' && line.find('}') != std::string::npos) {
      // Positions come from the text in its original case: in "{Other.dat}" the brace is at 10, so
      // nine characters from 1 give "Other.dat". Anything after the brace is ignored.
      const std::string name = base::Trim(std::string_view(as_written).substr(1, as_written.find('}') - 1));
      if (name.empty()) return true;
      std::optional<std::string> included = ListFilePath(name);
      if (!included || base::EqualsNoCase(*included, path) || !IsRegularFile(*included)) return true;
      return NotListed(*included);
    }
    if (line.empty()) return true;
    // Tested before the other kinds because an IP pattern holds no "@" and would otherwise be
    // compared with domains.
    if (IsIPPattern(line)) {
      return s_.peer.empty() || !CheckRelayList(s_.peer, line, false, "");
    }
    if (line.find('@') != std::string::npos) {
      for (const ListAddress& a : s_.match) {
        if (base::MatchWildcard(a.full, line)) return false;
      }
      return s_.sender.empty() || !base::MatchWildcard(s_.sender, line);
    }
    for (const ListAddress& a : s_.match) {
      if (!a.domain.empty() && base::MatchWildcard(a.domain, line)) return false;
    }
    // The empty check keeps a pattern such as "*" from listing a message without a sender.
    return s_.sender_domain.empty() || !base::MatchWildcard(s_.sender_domain, line);
  }

  const ListSubject& s_;
  const ListFileLimits& limits_;
  std::vector<std::string> open_;
};

}  // namespace

std::optional<ListAddress> SplitListAddress(std::string_view text) {
  const std::string bare = base::LowerAscii(base::NormalizeAddress(text, true));
  if (bare.empty()) return std::nullopt;
  ListAddress a;
  SplitAddress(bare, a.local, a.domain);
  a.local = base::LowerAscii(a.local);
  a.domain = base::LowerAscii(a.domain);
  // Built before the domain is cut. With a local part of 100 ASCII bytes and a domain of 60, this
  // keeps 26 bytes of the domain, while the domain field stays whole.
  a.full = std::string(base::Utf8Cut(a.local + "@" + a.domain, kItemCapacity));
  a.domain = std::string(base::Utf8Cut(a.domain, kItemCapacity));
  return a;
}

void ListSubject::SetSender(std::string_view text) {
  sender.clear();
  sender_domain.clear();
  if (auto a = SplitListAddress(text)) {
    // Not taken from the split address, so a sender without "@" stays as it stands, though its
    // domain is filled in.
    sender = base::LowerAscii(base::NormalizeAddress(text, true));
    sender_domain = a->domain;
  }
}

std::optional<std::string> ListFilePath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (base::IsFullPath(name)) {
    const std::string native = base::NativePath(name);
    if (!native.empty() && native.front() == '/') return std::string(name);
  }
  // A relative name, or a full one that is not absolute here (a drive
  // letter, "..\" in front): below the configuration folder or nothing.
  base::Result<std::string> path = ConfigFilePath(name);
  if (!path || path->empty()) return std::nullopt;
  return std::move(*path);
}

bool SubjectNotInListFile(const ListSubject& subject, std::string_view name, const ListFileLimits& limits) {
  std::optional<std::string> path = ListFilePath(name);
  if (!path || !IsRegularFile(*path)) return true;
  Matcher m(subject, limits);
  return m.NotListed(*path);
}

bool AddressNotInListFile(std::string_view address, std::string_view list_file, const ListFileLimits& limits) {
  ListSubject s;
  // The cut precedes normalization, so brackets or other surrounding text count towards the 127
  // bytes.
  s.SetSender(base::Utf8Cut(address, kItemCapacity));
  return SubjectNotInListFile(s, list_file, limits);
}

}  // namespace store
