// list_members.cpp - members files of mailing lists.
#include "delivery/lists/list_members.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "base/ascii.h"
#include "base/files/atomic_file.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "base/text/mailbox_list.h"
#include "base/text/mime.h"
#include "delivery/connection.h"
#include "store/config/config.h"
#include "store/config/config_text.h"
#include "store/config/db_library.h"
#include "store/config/locks.h"
#include "store/domains/addresses.h"
#include "store/domains/domains.h"

namespace delivery {
namespace {

// The lines of a text (LF or CR LF), views into `text`.
std::vector<std::string_view> TextLines(std::string_view text) {
  // The views point into `text`, so the caller keeps it alive. A final line end adds no empty
  // line: "a\r\nb\n" gives "a" and "b", while "a\n\nb" keeps the empty line in the middle.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::string BareAddress(std::string_view address) { return base::NormalizeAddress(address, true); }

// The mailboxes a member text names as an address list; nullopt when the
// text is no address list (a bare word, two addresses without a comma).
std::optional<std::vector<base::Mailbox>> MemberMailboxes(std::string_view member) {
  base::Result<std::vector<base::Mailbox>> list = base::ReadMailboxList(member);
  if (!list.ok() || list->empty()) return std::nullopt;
  return std::move(*list);
}

// `path` without its trailing file name, native form.
std::string FolderOf(const std::string& native) {
  // A name without a slash lies in the current folder, hence ".".
  size_t slash = native.rfind('/');
  return slash == std::string::npos ? std::string(".") : native.substr(0, slash);
}

// The lines of `file` read whole; nullopt when it cannot be read, an empty
// text when it does not exist and `missing_ok`.
std::optional<std::string> ReadText(const std::string& native, bool missing_ok) {
  base::Result<std::string> r = base::ReadWholeFile(native);
  if (r.ok()) return std::move(*r);
  if (missing_ok && r.error().code == base::ErrorCode::kNotFound) return std::string();
  return std::nullopt;
}

// Replaces `native` by `text` + the lines in `add` (each + CR LF); a last
// line of `text` without a line end gets CR LF first.
base::Status ReplaceWithAppended(const std::string& native, std::string_view text,
                                 const std::vector<std::string>& add) {
  // The file is written anew as a whole, so the caller must hold ListFilesGuard from reading
  // `text` until this returns, or a line added in between is lost. Text "a" with "b" to add
  // becomes "a\r\nb\r\n"; without the extra line end the two would run together.
  if (!base::ForceDirectories(FolderOf(native)))
    return base::MakeError(base::ErrorCode::kIo, "cannot create the folder of " + native);
  return base::ReplaceFileWith(native, [&](int fd) {
    if (!base::WriteAll(fd, text)) return false;
    if (!text.empty() && text.back() != '\n' && !base::WriteAll(fd, "\r\n")) return false;
    for (const std::string& line : add) {
      if (!base::WriteAll(fd, line) || !base::WriteAll(fd, "\r\n")) return false;
    }
    return true;
  });
}

std::string WithoutControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // As a signed char, a byte from 128 up would be negative and count as a control. CR and LF are
    // dropped here, which keeps an entry on one line of its file.
    auto u = static_cast<unsigned char>(c);
    if (u < 32 && c != '\t') continue;
    if (u == 127) continue;
    out.push_back(c);
  }
  return out;
}

// Guards of this thread that are inside an outer one: they take no flock.
thread_local int t_list_guard_depth = 0;

}  // namespace

ListFilesGuard::ListFilesGuard() : in_process_(store::lkListFiles) {
  // Only the outermost guard of a thread takes the file lock. A nested one, as when
  // ProcessMemberRemovals calls RewriteMembersFile, would open the file a second time, and flock
  // makes two opens conflict even within one process, so the thread would wait for itself. The
  // count goes up before any early return because the destructor lowers it in every case.
  if (t_list_guard_depth++ > 0) return;
  const std::string config = base::NativePath(store::TheConfig().GetFolders().config);
  // Without a configuration folder there is no place for the lock file; only the threads of this
  // process then exclude each other.
  if (config.empty()) return;
  file_ = base::HeldFlock::OnFile((config.back() == '/' ? config : config + "/") + std::string(kListFilesLockName));
}

// The depth belongs to the thread, so a guard must end on the thread that made it, and an inner
// guard before the outer one.
ListFilesGuard::~ListFilesGuard() { --t_list_guard_depth; }

MemberLine ParseMemberLine(std::string_view line, bool normalise, const MemberLimits& limits) {
  // The cut comes before any splitting, so a line over the limit loses its tail, which may include
  // its flags and fields.
  if (line.size() > limits.max_line_bytes) line = line.substr(0, limits.max_line_bytes);
  std::string clean = store::StripComment(line);
  std::string_view rest = clean;
  MemberLine m;
  size_t semi = rest.find(';');
  m.member = base::Trim(rest.substr(0, semi));
  if (semi != std::string_view::npos) {
    rest.remove_prefix(semi + 1);
    size_t semi2 = rest.find(';');
    m.flags = std::string(rest.substr(0, semi2));
    if (semi2 != std::string_view::npos) {
      rest.remove_prefix(semi2 + 1);
      m.fields = std::string(rest.substr(0, rest.find(';')));
    }
  }
  if (normalise) m.member = MemberAddress(m.member);
  return m;
}

std::string MemberAddress(std::string_view member) {
  if (member.empty()) return {};
  // A plain address, bracketed or behind a simple name, reads the same
  // either way; only a list, a group, a comment or a quoted text needs the
  // address-list reader.
  if (member.find_first_of(",:\"(") == std::string_view::npos) return BareAddress(member);
  if (std::optional<std::vector<base::Mailbox>> list = MemberMailboxes(member)) {
    return list->front().local_part + "@" + list->front().domain;
  }
  return BareAddress(member);
}

bool IsListItself(const store::UserRecord& list, std::string_view domain, std::string_view address) {
  std::string alias, at;
  store::SplitAddress(address, alias, at);
  if (alias.empty()) return false;
  std::vector<std::string> aliases;
  (void)base::SplitString(list.GetText(list_field::kAliases, 255), ';', aliases, true);
  bool named = false;
  for (const std::string& a : aliases) named = named || base::EqualsNoCase(base::Trim(a), alias);
  if (!named) return false;
  if (base::EqualsNoCase(at, domain)) return true;
  const int32_t index = store::LookupDomainIndex(at, true);
  // The domains may differ in spelling and still lead to the same index. The test for a negative
  // index keeps two unknown domains from counting as equal.
  return index >= 0 && index == store::LookupDomainIndex(domain, true);
}

int32_t MemberFlagsValue(std::string_view flags) { return base::StrToNum(base::Trim(flags)); }

bool MemberFlagsMatch(std::string_view flags, int32_t mask) {
  int32_t f = MemberFlagsValue(flags);
  // Bit 4 alone does not restrict a member: flags 0 or 4 match mask 2, and so do flags 6, but
  // flags 1 do not. Mask 4 itself skips this shortcut, so it matches only when the bit is set.
  if (mask != 4 && (f & ~4) == 0) return true;
  return (f & mask) == mask;
}

bool IsListMember(std::string_view file_name, std::string_view address) {
  if (file_name.empty()) return false;
  std::optional<std::string> text = ReadText(base::NativePath(file_name), false);
  if (!text) return false;
  std::string want = BareAddress(address);
  // An empty line parses to an empty member, which would equal an empty address.
  if (want.empty()) return false;
  for (std::string_view line : TextLines(*text)) {
    if (base::EqualsNoCase(ParseMemberLine(line, true).member, want)) return true;
  }
  return false;
}

bool SenderInMemberFile(std::string_view file_name, std::string_view sender) {
  if (file_name.empty()) return false;
  std::optional<std::string> text = ReadText(base::NativePath(file_name), false);
  if (!text) return false;
  std::string addr = base::LowerAscii(BareAddress(sender));
  for (std::string_view line : TextLines(*text)) {
    MemberLine m = ParseMemberLine(line, true);
    // Skipped because a sender whose address comes out empty would otherwise match an empty line.
    if (m.member.empty()) continue;
    std::string member = base::LowerAscii(m.member);
    bool match = member.find('*') != std::string::npos ? base::MatchWildcard(addr, member) : member == addr;
    if (match) return MemberFlagsMatch(m.flags, 2);
  }
  return false;
}

DatabaseListSource SplitDatabaseListSource(std::string_view source) {
  DatabaseListSource s;
  std::string_view rest = source;
  // The first three parts are joined with ';' and the remainder stays as it is: "h,u,p,x,y" gives
  // a = "h;u;p" and b = "x,y". Missing parts stay empty, so "h" gives a = "h;;" and an empty b.
  for (int i = 0; i < 3; ++i) {
    size_t comma = rest.find(',');
    if (i > 0) s.a += ';';
    s.a += rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  s.b = std::string(rest);
  return s;
}

base::Result<std::string> DeadAddressesFile(std::string_view domain, std::string_view aliases) {
  // Only the first alias names the folder, and it must be a plain name because it becomes one part
  // of the path: "news;info" leads to "news/deadaddresses" below the domain's mail folder.
  std::string alias = base::Trim(aliases.substr(0, aliases.find(';')));
  if (!base::IsPlainName(alias)) return base::MakeError(base::ErrorCode::kUnsafePath, "list alias is not a plain name");
  base::Result<std::string> folder = store::DomainMailFolder(domain);
  if (!folder.ok()) return folder.error();
  std::string path = *folder;
  if (path.empty() || path.back() != '/') path += '/';
  return path + alias + "/deadaddresses";
}

base::Result<RewriteResult> RewriteMembersFile(std::string_view file_name, const MemberLineEdit& edit) {
  std::string native = base::NativePath(file_name);
  // Held from the read to the replacement, so a line appended by another holder is not
  // overwritten. `edit` runs under the lock and returns a line without its line end, or nullopt to
  // drop it.
  ListFilesGuard lock;
  base::Result<std::string> text = base::ReadWholeFile(native);
  if (!text.ok()) return text.error();
  RewriteResult result;
  std::string out;
  out.reserve(text->size());
  for (std::string_view line : TextLines(*text)) {
    std::optional<std::string> next = edit(line);
    if (!next) {
      ++result.dropped;
      continue;
    }
    if (*next == line) {
      ++result.kept;
    } else {
      ++result.changed;
    }
    out += *next;
    out += "\r\n";
  }
  // With nothing dropped or changed the file is not written, so its own line ends stay. Any other
  // outcome turns all of them into CR LF.
  if (result.dropped == 0 && result.changed == 0) return result;
  base::Status s = base::ReplaceFile(native, out);
  if (!s.ok()) return s.error();
  return result;
}

base::Status AppendMemberLine(std::string_view file_name, std::string_view line) {
  std::string clean = WithoutControls(line);
  if (base::Trim(clean).empty()) return base::MakeError(base::ErrorCode::kInvalidArgument, "empty member line");
  const std::string member = ParseMemberLine(clean, false).member;
  const std::optional<std::vector<base::Mailbox>> named = MemberMailboxes(member);
  // The count is checked separately because MemberAddress would take the first of several
  // mailboxes and let the line pass.
  if ((named && named->size() > 1) || !IsEnvelopeMailbox(MemberAddress(member))) {
    return base::MakeError(base::ErrorCode::kInvalidArgument,
                           "a member line names one mailbox: \"" + member + "\" is not one address");
  }
  std::string native = base::NativePath(file_name);
  ListFilesGuard lock;
  // A members file that does not exist yet counts as empty and is created by the append.
  std::optional<std::string> text = ReadText(native, true);
  if (!text) return base::MakeError(base::ErrorCode::kIo, "cannot read " + native);
  return ReplaceWithAppended(native, *text, {clean});
}

base::Status ProcessMemberRemovals(std::string_view members_file, const DatabaseListSource* database) {
  std::string native = base::NativePath(members_file);
  std::string rem = native + ".rem";
  // AppendDeadAddresses takes the same guard, so no address can be added to the ".rem" file
  // between this read and the unlink and be deleted unprocessed.
  ListFilesGuard lock;
  base::Result<std::string> text = base::ReadWholeFile(rem);
  if (!text.ok()) {
    if (text.error().code == base::ErrorCode::kNotFound) return {};
    return text.error();
  }
  std::unordered_set<std::string> gone;
  for (std::string_view line : TextLines(*text)) {
    // A line is read as a member is: its first mailbox.
    std::string addr = base::LowerAscii(MemberAddress(base::Trim(line)));
    if (!addr.empty()) gone.insert(std::move(addr));
  }
  if (!gone.empty()) {
    if (database != nullptr) {
      bool all = true;
      bool bound = store::WithDBLibrary([&](const store::DbEntryPoints& db) {
        DbShortString a = store::MakeDbShortString(database->a);
        DbShortString b = store::MakeDbShortString(database->b);
        for (const std::string& addr : gone) {
          DbShortString m = store::MakeDbShortString(addr);
          // A refusal does not stop the loop; the remaining addresses are still tried. The error
          // afterwards leaves the ".rem" file in place, so the next call tries them all again.
          if (db.remove_email_list(&a, &b, &m) == 0) all = false;
        }
      });
      if (!bound) return base::MakeError(base::ErrorCode::kUnavailable, "the account-database library is not loaded");
      if (!all) return base::MakeError(base::ErrorCode::kIo, "the database refused a removal");
    } else {
      base::Result<RewriteResult> r = RewriteMembersFile(native, [&](std::string_view line) -> std::optional<std::string> {
        std::string addr = base::LowerAscii(ParseMemberLine(line, true).member);
        if (!addr.empty() && gone.count(addr) != 0) return std::nullopt;
        return std::string(line);
      });
      // Without a members file there is nothing to remove from, so the requests count as done and
      // the ".rem" file goes.
      if (!r.ok() && r.error().code != base::ErrorCode::kNotFound) return r.error();
    }
  }
  // Deleted last: a failure in any earlier step returns before this and keeps the requests.
  if (unlink(rem.c_str()) != 0 && errno != ENOENT)
    return base::MakeError(base::ErrorCode::kIo, "cannot delete " + rem);
  return {};
}

bool AppendDeadAddresses(std::string_view list_file, std::string_view addresses) {
  if (list_file.empty()) return false;
  std::vector<std::string> add;
  size_t start = 0;
  while (start <= addresses.size()) {
    size_t semi = addresses.find(';', start);
    std::string item = base::Trim(addresses.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (!item.empty()) {
      std::string bare = WithoutControls(BareAddress(item));
      if (!bare.empty()) add.push_back(std::move(bare));
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (add.empty()) return true;
  std::string rem = base::NativePath(list_file) + ".rem";
  ListFilesGuard lock;
  // Addresses already waiting are kept. Duplicates do no harm, as ProcessMemberRemovals gathers
  // the lines in a set.
  std::optional<std::string> text = ReadText(rem, true);
  if (!text) return false;
  return ReplaceWithAppended(rem, *text, add).ok();
}

base::Status CopyMembersFile(std::string_view file_name, std::string_view copy) {
  std::string text;
  {
    // The lock covers only the read; the copy is a snapshot, written after other users of the list
    // files may go on.
    ListFilesGuard lock;
    base::Result<std::string> r = base::ReadWholeFile(base::NativePath(file_name));
    if (!r.ok()) return r.error();
    text = std::move(*r);
  }
  return base::ReplaceFile(base::NativePath(copy), text);
}

}  // namespace delivery
