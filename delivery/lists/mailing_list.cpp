// mailing_list.cpp - delivery of a message to a mailing list.
#include "delivery/lists/mailing_list.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/date_time.h"
#include "base/files/atomic_file.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/message_text.h"
#include "base/text/mime.h"
#include "delivery/automatic_mail.h"
#include "delivery/filters/header_footer.h"
#include "delivery/lists/list_members.h"
#include "delivery/lists/list_thread.h"
#include "delivery/local_delivery.h"
#include "delivery/responder.h"
#include "delivery/setting_values.h"
#include "delivery/settings.h"
#include "delivery/templates.h"
#include "delivery/text_out.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_lookup.h"
#include "store/accounts/group_members.h"
#include "store/accounts/groups.h"
#include "store/accounts/mailbox_names.h"
#include "store/config/config.h"
#include "store/config/db_library.h"
#include "store/config/locks.h"
#include "store/config/message_texts.h"
#include "store/domains/addresses.h"
#include "store/domains/domains.h"
#include "store/log/log.h"

namespace delivery {
namespace {

namespace lo = list_field;

constexpr std::string_view kMsgIdMark = "$$Msg-Id:";

std::string NewTempFile() {
  const std::string temp = TempFolder();
  if (temp.empty()) return {};
  auto name = store::UniqueFileName(temp, ".tmp");
  return name.ok() ? *name : std::string();
}

void RemoveFile(const std::string& name) {
  if (!name.empty()) (void)unlink(base::NativePath(name).c_str());
}

// Copies `from` over the existing (empty) file `to`, block by block: a
// posting is never held in memory whole.
// `prefix` (header lines) is written first.
bool CopyInto(const std::string& from, const std::string& to, std::string_view prefix = {}) {
  base::UniqueFd in(::open(base::NativePath(from).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  base::UniqueFd fd(::open(base::NativePath(to).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) return false;
  if (!prefix.empty() && !base::WriteAll(fd.get(), prefix)) return false;
  std::string block(65536, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!base::WriteAll(fd.get(), std::string_view(block.data(), static_cast<size_t>(n)))) return false;
  }
}

// A new temporary file holding a copy of `from` (after `prefix`); "" when
// none was made.
std::string CopyToTemp(const std::string& from, std::string_view prefix = {}) {
  std::string name = NewTempFile();
  if (name.empty()) return {};
  if (!CopyInto(from, name, prefix)) {
    RemoveFile(name);
    return {};
  }
  return name;
}

// Whether the header line `text` (without its line end) begins a field
// named one of `names` (ASCII case ignored; blanks before the colon allowed).
bool NamesField(std::string_view text, std::span<const std::string_view> names) {
  if (base::IsFoldedLine(text)) return false;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string name = base::Trim(text.substr(0, colon));
  for (std::string_view n : names) {
    if (base::EqualsNoCase(name, n)) return true;
  }
  return false;
}

// A new temporary copy of `from` whose header begins with the lines `head`
// and lacks the fields named in `drop` (with their continuation lines);
// the rest is copied byte for byte, block by block. A header past
// base::kMaxHeaderBytes keeps its fields. "" when no copy was made.
std::string CopyWithHead(const std::string& from, std::string_view head, std::span<const std::string_view> drop) {
  base::UniqueFd in(::open(base::NativePath(from).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return {};
  std::string name = NewTempFile();
  if (name.empty()) return {};
  base::UniqueFd fd(::open(base::NativePath(name).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  bool ok = fd && base::WriteAll(fd.get(), head);
  // The header is taken whole (up to its empty line, or the bound) before
  // anything of it is written; then the fields are filtered.
  std::string buf;
  bool eof = false, header_done = false;
  std::string block(65536, '\0');
  auto read_block = [&] {
    ssize_t n;
    do {
      n = ::read(in.get(), block.data(), block.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    if (n == 0) eof = true;
    buf.append(block.data(), static_cast<size_t>(n));
    return true;
  };
  while (ok && !header_done) {
    std::string_view rest = buf, text, raw;
    size_t end = std::string_view::npos;
    while (base::NextHeaderLine(rest, text, raw)) {
      if (text.empty() && (raw.back() == '\n' || eof || rest.size() > 0)) {
        end = buf.size() - rest.size() - raw.size();
        break;
      }
    }
    if (end == std::string_view::npos && !eof && buf.size() <= base::kMaxHeaderBytes) {
      ok = read_block();
      continue;
    }
    header_done = true;
    if (end == std::string_view::npos && !eof) {
      ok = base::WriteAll(fd.get(), buf);  // past the bound: as it stands
      break;
    }
    const size_t stop = end == std::string_view::npos ? buf.size() : end;
    std::string kept;
    kept.reserve(stop);
    std::string_view lines(buf.data(), stop);
    bool dropping = false;
    while (base::NextHeaderLine(lines, text, raw)) {
      dropping = NamesField(text, drop) || (dropping && base::IsFoldedLine(text));
      if (!dropping) kept.append(raw);
    }
    ok = base::WriteAll(fd.get(), kept) && base::WriteAll(fd.get(), std::string_view(buf).substr(stop));
  }
  while (ok && !eof) {
    buf.clear();
    ok = read_block() && base::WriteAll(fd.get(), buf);
  }
  if (!ok) {
    RemoveFile(name);
    return {};
  }
  return name;
}

// Moves `from` over `to` (an existing file): a rename, or a copy and delete
// across file systems.
bool MoveOver(const std::string& from, const std::string& to) {
  std::string f = base::NativePath(from);
  std::string t = base::NativePath(to);
  if (::rename(f.c_str(), t.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  if (!CopyInto(from, to)) return false;
  (void)unlink(f.c_str());
  return true;
}

std::string FileNameOf(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Decoded(std::string_view file, std::string_view field) {
  return base::DecodeHeader(base::GetFileHeader(file, field));
}

std::string BareLower(std::string_view address) { return base::LowerAscii(base::NormalizeAddress(address, true)); }

// 16 hexadecimal digits from the system's random source.
std::string RandomPart() {
  unsigned char bytes[8] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Each ";" item of a file-name setting resolved below the configuration
// folder; items that do not resolve are left out.
std::string ConfigSpec(std::string_view spec) {
  std::vector<std::string> items;
  base::SplitString(spec, ';', items, true);
  std::string out;
  for (const std::string& item : items) {
    auto path = store::ConfigFilePath(item);
    if (!path.ok() || path->empty()) continue;
    if (!out.empty()) out += ';';
    out += *path;
  }
  return out;
}

// `s` with every run of blanks and TABs made one blank, trimmed.
std::string CollapseBlanks(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

std::string MembersItem(const store::UserRecord& list) {
  std::string text = list.GetText(lo::kMembers, 255);
  return base::Trim(text.substr(0, text.find(';')));
}

// The list address as the recipient list has it, and its domain (the first
// domain of the table when it has none).
std::string ListAddress(Connection& conn) { return ListItem(conn.recipients, conn.current_recipient); }
std::string ListDomain(Connection& conn) {
  return ListDomainName(store::AddressDomainPart(ListAddress(conn)));
}

void Log(std::string_view text) { store::WriteLog(static_cast<uint32_t>(::gettid()), 0, "SYSTEM", text, 1); }

// The list's own address, as its loop mark and its folder name it: the
// primary alias "@" the domain as the domain table spells it.
std::string OwnAddress(const store::UserRecord& list, const std::string& domain) {
  std::string aliases = list.GetText(lo::kAliases, 255);
  return base::Trim(aliases.substr(0, aliases.find(';'))) + "@" + domain;
}

// The fields a copy of the list carries in place of the posting's own.
constexpr std::string_view kListCopyFields[] = {"List-Id", "Precedence"};
// The field a moderation request carries in place of the posting's own.
constexpr std::string_view kRequestFields[] = {"Auto-Submitted"};

// The head of every copy the list sends of a posting: its loop mark, its
// List-Id and "Precedence: bulk", so that responders and other lists know
// it for list mail (RFC 2919, RFC 3834).
std::string ListCopyHead(const store::UserRecord& list, const std::string& domain) {
  return std::string(kListMarkField) + HeaderSafe(OwnAddress(list, domain)) + "\r\nList-Id: " + ListId(list, domain) +
         "\r\nPrecedence: bulk\r\n";
}

class Posting {
 public:
  Posting(Connection& conn, const store::UserRecord& list) : conn_(conn), list_(list) {}

  void Run() {
    const std::string original = conn_.message_file;
    // An automatic posting (another list's copy, an automatic reply) is
    // never sent back to its poster with a request.
    const bool moderated = list_.GetBool(lo::kModerated);
    const bool to_poster = moderated && !list_.GetBool(lo::kOwnerApproval);
    const std::optional<std::string> automatic = to_poster ? AutomaticMailReason(conn_) : std::nullopt;
    std::string work = CopyToTemp(original);
    if (work.empty()) return;
    conn_.message_file = work;
    distribute_ = true;
    discard_ = false;
    if (moderated) Moderate();
    if (distribute_) Distribute();
    if (moderated && !distribute_ && !discard_) {
      if (!to_poster) {
        SendCopy(list_.GetText(lo::kOwners, 255), RequestHead(), kRequestFields);
      } else if (automatic || !MayAnswer(conn_.sender)) {
        Log("No approval request for list <" + OwnAddress(list_, ListDomain(conn_)) + "> to " +
            HeaderSafe(conn_.sender) + ": " + automatic.value_or("an address that is not answered"));
      } else {
        SendCopy(conn_.sender, RequestHead(), kRequestFields);
      }
    } else if (!moderated && list_.GetBool(lo::kCopyToOwner)) {
      SendCopy(list_.GetText(lo::kOwners, 255), ListCopyHead(list_, ListDomain(conn_)), kListCopyFields);
    }
    RemoveFile(conn_.message_file);
    conn_.message_file = original;
  }

 private:
  // The head of a moderation request: the list's mark, so that a request
  // that comes back to the list is not taken for a posting, and the mark of
  // a message the server made.
  std::string RequestHead() {
    return std::string(kListMarkField) + HeaderSafe(OwnAddress(list_, ListDomain(conn_))) +
           "\r\nAuto-Submitted: " + std::string(AutoSubmittedText(AutoSubmitted::kAutoGenerated)) + "\r\n";
  }

  // Sends a copy of the current message with `head` (and without the
  // posting's fields `drop`) to the ";" list `dest`, never to the list
  // itself (an owner address that names it is left out, with a log line).
  void SendCopy(const std::string& dest, const std::string& head, std::span<const std::string_view> drop) {
    const std::string domain = ListDomain(conn_);
    std::vector<std::string> items;
    (void)base::SplitString(dest, ';', items, true);
    std::string to;
    for (const std::string& item : items) {
      if (base::Trim(item).empty()) continue;
      if (IsListItself(list_, domain, item)) {
        Log("List <" + OwnAddress(list_, domain) + "> sends no copy to itself (" + HeaderSafe(item) + ")");
        continue;
      }
      to += item + ";";
    }
    if (to.empty()) return;
    const std::string copy = CopyWithHead(conn_.message_file, head, drop);
    if (copy.empty()) return;
    const std::string current = conn_.message_file;
    conn_.message_file = copy;
    ForwardToAddresses(conn_, to);
    RemoveFile(copy);
    conn_.message_file = current;
  }

  bool IsOwner() const {
    std::string sender = BareLower(conn_.sender);
    std::vector<std::string> owners;
    base::SplitString(list_.GetText(lo::kOwners, 255), ';', owners, true);
    for (const std::string& o : owners) {
      if (BareLower(o) == sender) return true;
    }
    return false;
  }

  void Moderate() {
    const std::string password = list_.GetText(lo::kPassword, 127);
    const bool by_reply = list_.GetBool(lo::kOwnerApproval);
    const std::string subject = Decoded(conn_.message_file, "Subject: ");
    if (!password.empty() && Decoded(conn_.message_file, "X-Approved: ") == password) {
      (void)RemoveMessageHeader(conn_, "X-Approved: ", true);
      return;
    }
    if (subject.empty()) return RequestApproval();
    const bool owner = IsOwner();
    const bool pass = (!password.empty() && subject.starts_with(password)) || (password.empty() && !by_reply) ||
                      (by_reply && subject.find(kMsgIdMark) != std::string::npos && owner);
    if (!pass) return RequestApproval();
    if (by_reply && owner && base::Pos(base::LowerAscii(kMsgIdMark), base::LowerAscii(subject)) != 0)
      return ApprovalReply(subject, password);
    (void)RemoveMessageHeader(conn_, "Subject: ", true);
    (void)RemoveMessageHeader(conn_, "Thread-Topic: ", true);
    std::string s = subject;
    if (!password.empty()) {
      size_t at = s.find(password);
      if (at != std::string::npos) s.erase(at, password.size());
    }
    (void)AddMessageHeader(conn_, "Subject: ", base::TrimWS(s), true);
  }

  void ApprovalReply(const std::string& subject, const std::string& password) {
    distribute_ = false;
    discard_ = true;
    std::optional<ApprovalReplySubject> reply = ParseApprovalReply(subject, password);
    auto folder = ListFolder(list_, ListDomain(conn_));
    // Only a posting held for this list can be approved or deleted: the
    // name must have the form the list gives its held postings, and name a
    // plain file of the list folder. Anything else (the archive, the
    // subject list, any other file) is left as it is, and the sender told.
    struct stat st {};
    if (!reply || !folder.ok() || !IsPendingPostingName(reply->id) ||
        ::lstat(base::NativePath(*folder + reply->id).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      RefuseApproval(reply ? reply->id : std::string());
      return;
    }
    const std::string pending = *folder + reply->id;
    std::string moved = NewTempFile();
    if (moved.empty()) return;
    if (!MoveOver(pending, moved)) {
      RemoveFile(moved);
      return;
    }
    RemoveFile(conn_.message_file);
    conn_.message_file = moved;
    if (!reply->delete_mode) {
      distribute_ = true;
      discard_ = false;
    }
  }

  // Tells the sender of an approval reply that it named no held posting.
  void RefuseApproval(const std::string& id) {
    const std::string list_address = OwnAddress(list_, ListDomain(conn_));
    Log("Approval for list <" + list_address + "> from " + HeaderSafe(conn_.sender) +
        " names no held posting; nothing was changed");
    if (!MayAnswer(conn_.sender)) return;
    const std::string temp = TempFolder();
    if (temp.empty()) return;
    auto file = store::UniqueFileName(temp, ".tmp");
    if (!file.ok()) return;
    Connection notice;
    notice.depth = conn_.depth;
    notice.sender = "<>";
    notice.message_file = *file;
    const std::string subject = "Approval refused: " + list_address;
    base::Status status = base::ReplaceFileWith(*file, [&](int fd) {
      FdOut out(fd);
      bool ok = WriteMessageHeader(out, BounceFrom(), conn_.sender, subject, conn_.socket, false, false,
                                   AutoSubmitted::kAutoReplied);
      ok = out.Write("\r\nThe approval names no posting that waits for approval on the list <" + list_address +
                     ">" + (id.empty() ? std::string() : ": " + HeaderSafe(base::Utf8Cut(id, 127))) +
                     ".\r\nNothing was distributed or deleted.\r\n.\r\n") &&
           ok;
      return out.Flush() && ok;
    });
    if (!status.ok()) {
      RemoveFile(*file);
      return;
    }
    (void)DeliverTo(notice, conn_.sender, true);
    ResetConnection(notice, true);
  }

  void RequestApproval() {
    distribute_ = false;
    std::string text_file = NewTempFile();
    std::string request;
    if (!text_file.empty()) {
      std::string line = store::FormatMessageText(
          store::MessageText(store::MessageTextIndex("stApprovalRequest")), {ListAddress(conn_), conn_.sender});
      base::UniqueFd fd(::open(base::NativePath(text_file).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      bool written = fd && base::WriteAll(fd.get(), HeaderSafe(line) + "\r\n\r\n");
      fd.reset();
      // The text holds the poster's address: it is not expanded again.
      if (written && InsertHeaderFooter(conn_.message_file, text_file, "", request, false, false, nullptr)) {
        // request is the new copy
      } else {
        request.clear();
      }
      RemoveFile(text_file);
    }
    if (request.empty()) request = CopyToTemp(conn_.message_file);
    if (request.empty()) return;  // the working copy stays the message; nothing better to send
    if (list_.GetBool(lo::kOwnerApproval)) {
      if (!HoldForApproval(request)) {
        RemoveFile(request);
        return;
      }
    } else {
      RemoveFile(conn_.message_file);
    }
    conn_.message_file = request;
  }

  // Keeps the working copy in the list folder and makes `request` the
  // owners' copy; false when the message could not be kept.
  bool HoldForApproval(std::string& request) {
    const std::string domain = ListDomain(conn_);
    auto folder = ListFolder(list_, domain);
    if (!folder.ok()) return false;
    auto kept = store::UniqueFileName(*folder, "_" + RandomPart() + ".tmp");
    if (!kept.ok()) return false;
    if (!MoveOver(conn_.message_file, *kept)) {
      RemoveFile(*kept);
      return false;
    }
    conn_.message_file = request;
    const std::string name = FileNameOf(*kept);
    const std::string subject = base::TrimWS(Decoded(request, "Subject: "));
    (void)RemoveMessageHeader(conn_, "Subject: ", true);
    (void)RemoveMessageHeader(conn_, "Thread-Topic: ", true);
    std::string aliases = list_.GetText(lo::kAliases, 255);
    std::string reply_to = base::Trim(aliases.substr(0, aliases.find(';'))) + "@" + domain;
    (void)SetMessageHeader(conn_, "Reply-To: ", reply_to, true, true);
    (void)AddMessageHeader(conn_, "Subject: ", std::string(kMsgIdMark) + name + "$$" + subject, true);
    request = conn_.message_file;
    return true;
  }

  void Distribute() {
    const bool swap = list_.GetByte(lo::kSwapField) != 0;
    switch (list_.GetByte(lo::kPosterFrom)) {
      case 1: {
        std::string v = Decoded(conn_.message_file, "From: ");
        (void)SetListHeader(conn_, swap ? "From: " : "Reply-To: ", v);
        break;
      }
      case 2: {
        std::string v = Decoded(conn_.message_file, "From: ");
        (void)SetListHeader(conn_, "From: ", v);
        (void)SetListHeader(conn_, "Reply-To: ", v);
        break;
      }
      default:
        break;
    }
    const std::string values = list_.GetText(lo::kAddressValues, 127);
    const std::string a0 = base::Trim(base::StrIndex(values, 0, '|'));
    const std::string a1 = base::Trim(base::StrIndex(values, 1, '|'));
    switch (list_.GetByte(lo::kSetAddresses)) {
      case 1:
        (void)SetListHeader(conn_, swap ? "Reply-To: " : "From: ", a0);
        break;
      case 2:
        (void)SetListHeader(conn_, "From: ", a0);
        (void)SetListHeader(conn_, "Reply-To: ", a1);
        break;
      default:
        break;
    }
    // A posting's own text never runs includes or commands.
    if (list_.GetBool(lo::kExpandMessage)) (void)ExpandMessageFile(conn_, true);
    AddPrefixAndFields();

    const std::string domain = ListDomain(conn_);
    if (list_.GetByte(lo::kArchive) != 0) ArchiveListMessage(conn_.message_file, list_, domain);
    const std::string header = ConfigSpec(list_.GetText(lo::kHeaderFile, 255));
    const std::string footer = ConfigSpec(list_.GetText(lo::kFooterFile, 255));
    if (!header.empty() || !footer.empty()) {
      std::string next;
      if (InsertHeaderFooter(conn_.message_file, header, footer, next, false, true, &conn_)) conn_.message_file = next;
    }
    std::string thread_file;
    {
      // The list thread keeps its copy beyond the run that made it: no
      // run's tag, which would let that run's next one take the copy.
      const store::TempFileTag untagged(TempFolder(), "");
      // The list's head (mark, List-Id, Precedence) heads the thread's
      // copy: a copy that comes back to this list is not sent again, and
      // no responder answers it.
      thread_file = CopyWithHead(conn_.message_file, ListCopyHead(list_, domain), kListCopyFields);
    }
    if (thread_file.empty()) return;
    const uint8_t kind = list_.GetByte(lo::kMemberKind);
    std::string source = MembersItem(list_);
    if (kind != static_cast<uint8_t>(MemberKind::kDatabase) && kind != static_cast<uint8_t>(MemberKind::kUserGroup)) {
      auto path = store::ConfigFilePath(source);
      source = path.ok() ? *path : std::string();
    }
    ListThreadParams p;
    p.message_file = thread_file;
    p.sender = conn_.sender;
    p.members_source = source;
    p.domain = domain;
    p.depth = conn_.depth;
    p.list = list_;
    p.is_spam = conn_.spam.is_spam;
    try {
      store::LockGuard g(store::lkGeneral);
      if (!StartListThread(std::move(p))) return;
    } catch (...) {
      // The message is then not distributed; nothing is reported.
    }
  }

  void AddPrefixAndFields() {
    const std::string text = list_.GetText(lo::kPrefixAndFields, 127);
    const char sep = text.find('\xFF') != std::string::npos ? '\xFF' : '|';
    const std::string prefix = base::Trim(base::StrIndex(text, 0, sep));
    if (!prefix.empty()) {
      auto present = base::ReadFileHeaderField(conn_.message_file, "Subject: ");
      if (present.ok() && present->found) {
        std::string d = base::DecodeHeader(present->value);
        if (base::LowerAscii(d).find(base::LowerAscii(prefix)) == std::string::npos)
          (void)SetMessageHeader(conn_, "Subject: ", prefix + " " + d, true, false);
      } else {
        (void)AddMessageHeader(conn_, "Subject: ", prefix, true);
      }
    }
    std::string extra = base::StrIndex(text, 1, sep, false, true);
    if (base::Trim(extra).empty()) return;
    if (extra.find('%') != std::string::npos) extra = ExpandVariables(conn_, extra, true, false);
    for (const ExtraField& f : ParseExtraFields(extra)) (void)AddMessageHeader(conn_, f.name, f.value, true);
  }

  Connection& conn_;
  const store::UserRecord& list_;
  bool distribute_ = true;
  bool discard_ = false;
};

// The list folder's ".archive.pending": empty, or, while an archive record
// is being written, one line of the day's stamp and the lengths its ".tmp"
// and ".lst" files had before the record. The line is flushed before the
// record's first byte is written and emptied after its last: a writer
// killed in between leaves it, and the next writer cuts the two files back
// to those lengths, so what the killed one began is gone whole. A line cut
// short (a kill while it was written) means nothing was begun.
constexpr std::string_view kArchivePendingName = ".archive.pending";

// Opens the pending file of `folder` (made, and the folder flushed, when
// missing).
base::UniqueFd OpenArchivePending(const std::string& folder) {
  const std::string path = folder + std::string(kArchivePendingName);
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd) {
    (void)base::FlushFolder(folder);
    return fd;
  }
  return base::UniqueFd(errno == EEXIST ? ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC) : -1);
}

// Cuts the archive files of `folder` back to the lengths the pending file
// `pending` names, and empties it. False when a file could not be cut (the
// line stays for the next writer).
bool RollBackArchive(const std::string& folder, int pending) {
  char buffer[128];
  const ssize_t got = base::ReadAt(pending, std::as_writable_bytes(std::span(buffer)), 0);
  if (got <= 0) return got == 0;
  const std::string_view line(buffer, static_cast<size_t>(got));
  std::vector<std::string> fields;
  if (line.ends_with("\r\n") && base::SplitString(line.substr(0, line.size() - 2), ' ', fields, false) &&
      fields.size() == 3 && fields[0].size() == 8 && base::IsPlainName(fields[0])) {
    const std::string names[2] = {fields[0] + ".tmp", fields[0] + ".lst"};
    for (size_t i = 0; i < 2; ++i) {
      int64_t length = -1;
      const std::string& number = fields[i + 1];
      if (std::from_chars(number.data(), number.data() + number.size(), length).ec != std::errc() || length < 0) break;
      base::UniqueFd fd(::open((folder + names[i]).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size <= length) continue;
      if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0 || ::fsync(fd.get()) != 0) return false;
    }
  }
  return ::ftruncate(pending, 0) == 0 && ::fsync(pending) == 0;
}

// Opens the archive file `name` of the list folder `folder` for appending
// (created when missing); its length before the record goes to `length`.
// A file that holds nothing yet (the day's first record: just made, or
// made by a writer that could not flush the folder) gets its name flushed
// in the folder first, so that a record in it survives a crash of the
// machine; invalid when that fails.
base::UniqueFd OpenArchiveFile(const std::string& folder, const std::string& name, off_t& length) {
  base::UniqueFd fd(::open((folder + name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return base::UniqueFd();
  if (st.st_size == 0 && !base::FlushFolder(folder)) return base::UniqueFd();
  length = st.st_size;
  return fd;
}

// The bare addresses of a database or group member export in a temporary
// file, tested for the sender; the file is deleted afterwards.
bool SenderInExport(Connection& conn, const store::UserRecord& list, uint8_t kind) {
  std::string temp = NewTempFile();
  if (temp.empty()) return false;
  bool ok = false;
  const std::string source = MembersItem(list);
  if (kind == static_cast<uint8_t>(MemberKind::kDatabase)) {
    if (store::LoadDBLibrary(store::TheConfig().GetFolders().install)) {
      DatabaseListSource ab = SplitDatabaseListSource(source);
      bool bound = store::WithDBLibrary([&](const store::DbEntryPoints& db) {
        DbShortString a = store::MakeDbShortString(ab.a);
        DbShortString b = store::MakeDbShortString(ab.b);
        DbShortString f = store::MakeDbShortString(base::NativePath(temp));
        DbShortString n = store::MakeDbShortString("");
        ok = db.email_file(&a, &b, &f, &n) != 0;
      });
      ok = bound && ok;
    }
  } else {
    std::vector<store::UserGroup> groups;
    store::LoadUserGroups(groups, base::LoadFileToString(ConfigFolder() + "usergroups.dat", false), source);
    ok = !groups.empty() && store::WriteGroupMemberFile(groups.front().members, temp);
  }
  bool allowed = ok && SenderInMemberFile(temp, conn.sender);
  RemoveFile(temp);
  return allowed;
}

}  // namespace

std::string ListId(const store::UserRecord& list, std::string_view domain) {
  std::string aliases = list.GetText(lo::kAliases, 255);
  std::string label = base::LowerAscii(base::Trim(aliases.substr(0, aliases.find(';'))) + "." + std::string(domain));
  // A dot-atom (RFC 2919): every byte outside its letters becomes "-".
  for (char& c : label) {
    const auto u = static_cast<unsigned char>(c);
    const bool atext = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' ||
                       std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
    if (!atext) c = '-';
  }
  return "<" + label + ">";
}

std::string ListDomainName(std::string_view domain) {
  const std::string trimmed = base::Trim(domain);
  if (trimmed.empty()) return store::GetDomainEntryName(0);
  const int32_t index = store::LookupDomainIndex(trimmed, true);
  if (index >= 0) {
    std::string name = store::GetDomainEntryName(index);
    if (!name.empty()) return name;
  }
  return base::LowerAscii(trimmed);
}

bool IsPendingPostingName(std::string_view name) {
  const std::string node = store::TheConfig().GetFolders().node_text_trimmed;
  if (!name.starts_with(node)) return false;
  name.remove_prefix(node.size());
  auto digits = [&](size_t from, size_t count, bool hex) {
    for (size_t i = from; i < from + count; ++i) {
      const char c = name[i];
      const bool ok = (c >= '0' && c <= '9') || (hex && c >= 'A' && c <= 'F');
      if (!ok) return false;
    }
    return true;
  };
  // 14 + 4 + "_" + 16 + ".tmp"
  constexpr size_t kLength = 14 + 4 + 1 + 16 + 4;
  return name.size() == kLength && digits(0, 14, false) && digits(14, 4, true) && name[18] == '_' &&
         digits(19, 16, true) && name.substr(35) == ".tmp";
}

bool CarriesListMark(std::string_view message_file, std::string_view list_address) {
  auto all = base::ReadFileHeaderField(message_file, kListMarkField, base::HeaderMode::kAll);
  if (!all.ok() || !all->found) return false;
  const std::string wanted = BareLower(list_address);
  if (wanted.empty()) return false;
  std::vector<std::string> fields;
  base::SplitString(all->value, '\xFF', fields, true);
  for (const std::string& field : fields) {
    const size_t colon = field.find(':');
    if (colon == std::string::npos) continue;
    std::string value = field.substr(colon + 1);
    for (char& c : value) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    if (BareLower(base::Trim(value)) == wanted) return true;
  }
  return false;
}

std::optional<ApprovalReplySubject> ParseApprovalReply(std::string_view subject, std::string_view password) {
  // The password goes only when the subject begins with it.
  if (!password.empty() && subject.starts_with(password)) subject.remove_prefix(password.size());
  ApprovalReplySubject reply;
  reply.delete_mode = base::StartsWithNoCase(base::TrimLeft(subject), "-DELETE");
  size_t mark = base::LowerAscii(subject).find(base::LowerAscii(kMsgIdMark));
  if (mark == std::string::npos) return std::nullopt;
  std::string_view rest = subject.substr(mark + kMsgIdMark.size());
  reply.id = base::Trim(rest.substr(0, rest.find("$$")));
  if (reply.id.empty() || reply.id.find_first_of("\\/:") != std::string::npos ||
      reply.id.find("..") != std::string::npos || !base::IsPlainName(reply.id))
    return std::nullopt;
  return reply;
}

std::vector<ExtraField> ParseExtraFields(std::string_view text) {
  std::vector<ExtraField> out;
  std::string rest = base::TrimWS(text) + "\r\n";
  for (;;) {
    size_t lf = rest.find('\n');
    if (lf == std::string::npos) break;
    std::string line = base::TrimWS(rest.substr(0, lf));
    if (line.empty()) break;
    rest.erase(0, lf + 1);
    size_t blank = line.find_first_of(" \t");
    ExtraField f;
    f.name = line.substr(0, blank) + " ";
    if (blank != std::string::npos) f.value = CollapseBlanks(line.substr(blank));
    out.push_back(std::move(f));
  }
  return out;
}

base::Result<std::string> ListFolder(const store::UserRecord& list, std::string_view domain) {
  std::string aliases = list.GetText(lo::kAliases, 255);
  std::string alias = base::Trim(aliases.substr(0, aliases.find(';')));
  if (!base::IsPlainName(alias)) return base::MakeError(base::ErrorCode::kUnsafePath, "list alias is not a plain name");
  auto folder = store::DomainMailFolder(domain);
  if (!folder.ok()) return folder.error();
  std::string path = *folder;
  if (path.empty() || path.back() != '/') path += '/';
  return path + alias + "/";
}

bool IsAllowedPoster(Connection& conn, const store::UserRecord& list) {
  const uint8_t kind = list.GetByte(lo::kMemberKind);
  if (kind >= 1 && kind <= 4) {
    store::UserRecord account;
    if (!store::FindUserByAddress(conn.sender, account, true)) return false;
    if (kind == 3) return account.GetBool(store::user_offset::kListGroupA);
    if (kind == 4) return account.GetBool(store::user_offset::kListGroupB);
    return true;
  }
  if (kind == static_cast<uint8_t>(MemberKind::kDatabase) || kind == static_cast<uint8_t>(MemberKind::kUserGroup))
    return SenderInExport(conn, list, kind);
  if (kind != static_cast<uint8_t>(MemberKind::kFile)) return false;
  auto file = store::ConfigFilePath(MembersItem(list));
  return file.ok() && SenderInMemberFile(*file, conn.sender);
}

// A posting's text on its way into an archive record: a line that begins
// with the record delimiter gets one space before it, so that no posting
// ends its record early or makes a record of its own. Fed in pieces that
// need not end at line ends.
class DelimiterStuffing {
 public:
  explicit DelimiterStuffing(std::string delimiter) : delimiter_(std::move(delimiter)) {}

  void Add(std::string_view piece, std::string& out) {
    size_t at = 0;
    while (at < piece.size()) {
      if (!matching_) {
        const size_t end = piece.find('\n', at);
        const size_t stop = end == std::string_view::npos ? piece.size() : end + 1;
        out.append(piece, at, stop - at);
        at = stop;
        matching_ = end != std::string_view::npos && !delimiter_.empty();
        continue;
      }
      // At a line's start: hold its first bytes while they match.
      const char c = piece[at];
      if (c == delimiter_[held_.size()]) {
        held_ += c;
        ++at;
        if (held_.size() < delimiter_.size()) continue;
        out += ' ';
      }
      out += held_;
      held_.clear();
      matching_ = false;
    }
  }
  // What is held at the text's end.
  void Finish(std::string& out) {
    out += held_;
    held_.clear();
  }

 private:
  const std::string delimiter_;
  bool matching_ = !delimiter_.empty();  // at a line's start, `held_` its first bytes
  std::string held_;
};

void ArchiveListMessage(std::string_view message_file, const store::UserRecord& list, std::string_view domain) {
  auto folder = ListFolder(list, domain);
  if (!folder.ok() || !base::ForceDirectories(*folder)) return;
  base::DateParts today = base::DecodeDateTime(base::LocalNow());
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d", today.year % 10000, today.month, today.day);
  auto value = [&](std::string_view field) {
    std::string raw = base::GetFileHeader(message_file, field);
    // A decoded value keeps to its one line of the archive record.
    return HeaderSafe(base::DecodeHeader(raw.substr(0, raw.find("\r\n"))));
  };
  const std::string from = value("From: ");
  const std::string to = value("To: ");
  const std::string subject = value("Subject: ");
  auto reply = base::ReadFileHeaderField(message_file, "Reply-To: ");

  std::string head = "From: " + from + "\r\nTo: " + to + "\r\n";
  if (reply.ok() && reply->found) {
    std::string raw = reply->value;
    head += "Reply-To: " + HeaderSafe(base::DecodeHeader(raw.substr(0, raw.find("\r\n")))) + "\r\n";
  }
  head += "Subject: " + subject + "\r\n\r\n";
  const std::string delimiter = store::MessageText(store::MessageTextIndex("clsMessageDelimiter"));
  const std::string tail = "\r\n" + delimiter + "\r\n";
  // A record is whole or absent: it goes to the ".tmp" file before its
  // subject goes to the ".lst" file, so the subject list names only whole
  // records; the pending file names the lengths before both, so a write
  // that fails is cut back at once, and one a kill ended is cut back by
  // the next writer (until then only the end of the ".tmp" file, after the
  // last delimiter and named by no subject, holds the cut record). The
  // guard (list files' lock, threads and processes) keeps the other
  // writers of the archive out meanwhile.
  ListFilesGuard lock;
  const base::UniqueFd pending = OpenArchivePending(*folder);
  if (!pending || !RollBackArchive(*folder, pending.get())) return;
  off_t tmp_length = 0, lst_length = 0;
  base::UniqueFd out = OpenArchiveFile(*folder, std::string(stamp) + ".tmp", tmp_length);
  base::UniqueFd subjects = OpenArchiveFile(*folder, std::string(stamp) + ".lst", lst_length);
  if (!out || !subjects) return;
  const std::string line =
      std::string(stamp) + " " + std::to_string(tmp_length) + " " + std::to_string(lst_length) + "\r\n";
  if (!base::WriteAllAt(pending.get(), std::as_bytes(std::span(line)), 0) || ::fsync(pending.get()) != 0) {
    (void)RollBackArchive(*folder, pending.get());
    return;
  }
  // The record is written in pieces as the text is decoded, never held
  // whole.
  bool ok = base::WriteAll(out.get(), head);
  std::string block;
  DelimiterStuffing stuffing(delimiter);
  // A text that cannot be read leaves the record with what was read.
  if (ok) {
    (void)base::StreamMessageText(message_file, [&](std::string_view piece) {
      stuffing.Add(piece, block);
      if (block.size() < 65536) return true;
      ok = base::WriteAll(out.get(), block);
      block.clear();
      return ok;
    });
  }
  stuffing.Finish(block);
  ok = ok && base::WriteAll(out.get(), block + tail) && ::fsync(out.get()) == 0;
  ok = ok && base::WriteAll(subjects.get(), subject + "\r\n") && ::fsync(subjects.get()) == 0;
  // Whole: the record stands once the pending line is gone. A write that
  // failed (a full disk) is cut off both files at once.
  if (ok) ok = ::ftruncate(pending.get(), 0) == 0 && ::fsync(pending.get()) == 0;
  if (!ok) (void)RollBackArchive(*folder, pending.get());
}

bool SetListHeader(Connection& conn, std::string_view field, std::string_view value) {
  auto present = base::ReadFileHeaderField(conn.message_file, field);
  if (present.ok() && present->found) return SetMessageHeader(conn, field, value, true, false);
  return AddMessageHeader(conn, field, value, true);
}

bool DeliverToMailingList(Connection& conn, const store::UserRecord& list) {
  try {
    // Automatic mail (a notice, an answer, a bounce) is never posted: the
    // members' own answers to it would come back and be posted in turn.
    // It is dropped, not sent on to the owners: that copy would be one more
    // message the automatic one made, and an owner whose mail comes back to
    // the list would turn it into a loop of its own.
    if (std::optional<std::string> why = AutomaticPostingReason(conn)) {
      Log("Posting to <" + OwnAddress(list, ListDomain(conn)) + "> from " + HeaderSafe(conn.sender) +
          " is automatic (" + HeaderSafe(*why) + ") and is not distributed");
      return true;
    }
    if (list.GetBool(lo::kLimitSize) && list.GetI32(lo::kMaxSize) < conn.message_size / 1024) {
      AutoRespond(conn, list, RespondMode::kReject, ListAddress(conn), RejectCause::kMessageTooLarge);
      return true;
    }
    if (list.GetBool(lo::kMembersOnly) && conn.downloaded && !IsAllowedPoster(conn, list)) return true;
    const std::string own = OwnAddress(list, ListDomain(conn));
    if (CarriesListMark(conn.message_file, own)) {
      Log("Posting to <" + own + "> from " + HeaderSafe(conn.sender) +
          " has been through the list already and is not distributed again");
      return true;
    }
    Posting(conn, list).Run();
  } catch (...) {
    // Delivery raises nothing to its callers.
  }
  return true;
}

}  // namespace delivery
