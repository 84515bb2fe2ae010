#include "delivery/download/download_delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "base/ascii.h"
#include "base/crypto/md5.h"
#include "base/date_time.h"
#include "base/files/fd_io.h"
#include "base/files/file_unit.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/record.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "delivery/connection.h"
#include "delivery/delivery_work.h"
#include "delivery/download/download_checks.h"
#include "delivery/download/migration.h"
#include "delivery/local_delivery.h"
#include "delivery/mailbox_store.h"
#include "delivery/neighbours.h"
#include "delivery/outgoing_queue.h"
#include "delivery/settings.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_lookup.h"
#include "store/accounts/mailbox_names.h"
#include "store/accounts/mailbox_size.h"
#include "store/config/config.h"
#include "store/config/config_text.h"
#include "store/config/settings_record.h"
#include "store/domains/address_lists.h"
#include "store/domains/domains.h"
#include "store/domains/remote_accounts.h"
#include "store/log/log.h"

namespace delivery {

namespace {

// Remote account bytes read here.
constexpr uint32_t kTarget = 64;        // text 191: ";" list of local addresses
constexpr uint32_t kCopyAddress = 925;  // text 63
constexpr uint32_t kCollector = 989;    // text 60
constexpr uint32_t kImapAccount = 1050;
constexpr uint32_t kNoReceivedSearch = 1051;
constexpr uint32_t kHeaderRules = 1052;
constexpr uint32_t kNoNameMatch = 1053;
constexpr uint32_t kFirstLocalReceived = 1270;
constexpr uint32_t kUseDomainMap = 1271;
constexpr uint32_t kUseRouteFile = 1272;
constexpr uint32_t kSkipDuplicates = 1273;

constexpr uint8_t kDomainAlias = 2;
constexpr uint8_t kDomainBackup1 = 3;
constexpr uint8_t kDomainBackup2 = 4;
constexpr size_t kLogItemBytes = 64;
// The first line of a downloaded message stored in the folder form.
constexpr std::string_view kDownloadedFlags = "000000000000000000000000";

// The migration module's steps.
class DefaultMigrationSteps final : public MigrationSteps {
 public:
  void CountMigratedMessage() override { delivery::CountMigratedMessage(); }
  void FinishMigratedAccount(const net::ClientConnection& connection, net::RunMode mode) override {
    (void)delivery::FinishMigratedAccount(connection, mode);
  }
};
DefaultMigrationSteps g_default_steps;
std::atomic<MigrationSteps*> g_steps{nullptr};

MigrationSteps& Steps() {
  MigrationSteps* s = g_steps.load(std::memory_order_acquire);
  return s != nullptr ? *s : g_default_steps;
}

std::string Decoded(const std::string& file, std::string_view field) {
  return base::DecodeHeader(base::GetFileHeader(file, field));
}

std::string DomainOf(std::string_view address) {
  const size_t at = address.rfind('@');
  return at == std::string_view::npos ? std::string() : std::string(address.substr(at + 1));
}
std::string LocalPartOf(std::string_view address) {
  const size_t at = address.rfind('@');
  return std::string(at == std::string_view::npos ? address : address.substr(0, at));
}

// The lines of a side file, or nothing when it is missing, unreadable or
// too large.
std::optional<std::vector<std::string>> SideFileLines(const std::string& native, const DownloadLimits& limits) {
  if (native.empty()) return std::nullopt;
  struct stat st {};
  if (stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > limits.max_side_file_bytes) {
    return std::nullopt;
  }
  base::Result<std::string> text = base::ReadWholeFile(native);
  if (!text) return std::nullopt;
  return base::SplitTextLines(*text);
}

// The native name of a side file of the account's work-file base, "" when
// there is none or its name is refused (store::WorkFilePath).
std::string SideFile(const store::RemoteAccountRecord& account, std::string_view suffix) {
  const std::string base_name = account.GetText(store::remote_offset::kWorkFileBase, 255);
  if (base::Trim(base_name).empty()) return "";
  base::Result<std::string> path = store::WorkFilePath(base_name + std::string(suffix));
  if (!path || path->empty()) return "";
  return base::NativePath(*path);
}

// A line of the client threads' log (kind 1), from this thread.
// Lines about a message name the server it came from, as the client
// thread's own lines do; "SYSTEM" when there is none.
void LogLine(std::string_view text, std::string_view source = "SYSTEM") {
  if (source.empty()) source = "SYSTEM";
  store::WriteLog(static_cast<uint32_t>(gettid()), 1, source, "Client session " + std::string(text), 1);
}

std::string CutForLog(std::string text) {
  if (!text.empty() && text.back() == ';') text.pop_back();
  if (text.size() > kLogItemBytes) text = std::string(base::Utf8Cut(text, kLogItemBytes)) + "...";
  return text;
}

// `s` without its parenthesised comments, as base::StripAddressComments
// removes them, but with its blanks.
std::string WithoutComments(std::string s) {
  for (;;) {
    const size_t open = s.find('(');
    const size_t close = s.find(')');
    if (open == std::string::npos || (close != std::string::npos && close < open)) break;
    s.erase(open, close == std::string::npos ? 2 : close - open + 1);
  }
  return base::Trim(s);
}

// Step 5: the candidate list of the message.
std::string GatherCandidates(const std::string& file, const store::RemoteAccountRecord& account,
                             const DownloadLimits& limits) {
  std::string list;
  if (account.GetByte(kHeaderRules) != 0) {
    if (std::optional<std::vector<std::string>> lines = SideFileLines(SideFile(account, ".hdr"), limits)) {
      for (const std::string& raw : *lines) {
        const std::string field = base::Trim(store::StripComment(raw));
        if (field.empty()) continue;
        const std::string value = Decoded(file, field);
        if (!value.empty()) {
          list = value;
          break;
        }
      }
    }
    for (const char* field : {"X-Envelope-To:", "X-RCPT-To:", "Delivered-To:"}) {
      if (!list.empty()) break;
      list = Decoded(file, field);
    }
    if (!list.empty()) list += ";";
  }
  if (list.empty() && account.GetByte(kNoReceivedSearch) == 0) {
    const std::vector<std::string> fors =
        ReceivedForAddresses(base::GetFileHeader(file, "Received:", base::HeaderMode::kAll));
    if (account.GetByte(kFirstLocalReceived) != 0) {
      for (const std::string& a : fors) {
        if (store::IsLocalDomain(DomainOf(a))) {
          list = a + ";";
          break;
        }
      }
    } else if (!fors.empty()) {
      list = fors.back() + ";";
    }
  }
  if (list.empty()) {
    // Comments go; blanks stay until the items are split, so that a
    // display name of several words can still match an account's name.
    list = WithoutComments(Decoded(file, "To:"));
    if (!list.empty()) list += ";";
    list += WithoutComments(Decoded(file, "Cc:"));
    if (!list.empty()) list += ";";
  }
  (void)limits;
  return list;
}

// True when `address` belongs to a local account.
bool IsLocalAccount(std::string_view address) {
  store::UserRecord rec;
  return store::FindUserByAddress(address, rec, true);
}

}  // namespace

// --- the parsers ----------------------------------------------------------------

std::vector<std::string> ReceivedForAddresses(std::string_view headers) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < headers.size()) {
    size_t end = headers.find('\xff', at);
    if (end == std::string_view::npos) end = headers.size();
    std::string h;
    h.reserve(end - at);
    for (char c : headers.substr(at, end - at)) {
      if (c == '\r') continue;
      h += (c == '\n' || c == '\t') ? ' ' : base::AsciiLower(c);
    }
    at = end + 1;
    const size_t f = h.find("for ");
    if (f == std::string::npos) continue;
    std::string rest = h.substr(f + 4);
    const size_t semi = rest.find(';');
    if (semi != std::string::npos) rest.resize(semi);
    const std::string address = base::NormalizeAddress(base::Trim(rest), true);
    if (address.find('@') != std::string::npos) out.push_back(address);
  }
  return out;
}

std::vector<std::string> CandidateItems(std::string_view list, size_t max) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < list.size() && out.size() < max) {
    size_t end = list.find_first_of(",;", at);
    if (end == std::string_view::npos) end = list.size();
    std::string item(list.substr(at, end - at));
    at = end + 1;
    const size_t crlf = item.find("\r\n");
    if (crlf != std::string::npos) item.erase(crlf, 2);
    item = base::Trim(item);
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

std::string DisplayNameOf(std::string_view item) {
  std::string name(item.substr(0, std::min(item.find('<'), item.size())));
  std::erase(name, '"');
  return base::Trim(name);
}

std::optional<RouteLine> ParseRouteLine(std::string_view raw) {
  const std::string line = base::Trim(store::StripComment(raw));
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return std::nullopt;
  RouteLine r;
  r.pattern = base::LowerAscii(base::Trim(line.substr(0, eq)));
  if (!r.pattern.empty() && r.pattern.front() == '@') r.pattern.erase(0, 1);
  const std::string rest = line.substr(eq + 1);
  const size_t semi = rest.find(';');
  r.target = base::Trim(rest.substr(0, semi));
  if (semi != std::string::npos) {
    r.flags = static_cast<uint32_t>(net::DecimalValue(base::Trim(rest.substr(semi + 1)), 0xFFFFFFFFu).value_or(0));
  }
  if (r.pattern.empty()) return std::nullopt;
  return r;
}

std::optional<std::string> ApplyRouteLine(const RouteLine& line, std::string_view address,
                                          const std::function<bool()>& is_local_account) {
  const std::string lower = base::LowerAscii(address);
  const std::string subject = line.pattern.find('@') == std::string::npos ? DomainOf(lower) : lower;
  if (!base::MatchWildcard(subject, line.pattern)) return std::nullopt;
  if ((line.flags & 1u) != 0 && !is_local_account()) return std::nullopt;
  std::string target = line.target;
  const bool has_variables = target.find("%%") != std::string::npos;
  if (!has_variables && !target.empty() && target.front() == '@') target.erase(0, 1);
  if (!has_variables && target.find('@') == std::string::npos) target = LocalPartOf(lower) + "@" + target;
  base::StrReplace(target, "%%alias%%", LocalPartOf(lower), false, true);
  base::StrReplace(target, "%%domain%%", DomainOf(lower), false, true);
  return base::Trim(target);
}

bool ApplyRecipientRoutes(std::string& address, const std::string& route_file, const DownloadLimits& limits) {
  std::optional<std::vector<std::string>> lines = SideFileLines(route_file, limits);
  if (!lines) return false;
  std::optional<bool> local;  // asked once per call
  const std::string bare = base::NormalizeAddress(address, true);
  auto is_local = [&] {
    if (!local) local = IsLocalAccount(bare);
    return *local;
  };
  for (const std::string& raw : *lines) {
    std::optional<RouteLine> line = ParseRouteLine(raw);
    if (!line) continue;
    if (std::optional<std::string> to = ApplyRouteLine(*line, bare, is_local)) {
      address = *to;
      return true;
    }
  }
  return false;
}

bool ApplyDomainMap(std::string& address, const std::string& map_file, std::string_view default_domain,
                    const DownloadLimits& limits) {
  std::optional<std::vector<std::string>> lines = SideFileLines(map_file, limits);
  if (!lines) return false;
  const std::string domain = DomainOf(address);
  for (const std::string& raw : *lines) {
    std::string line = base::Trim(store::StripComment(raw));
    const size_t at = line.find('@');
    if (at != std::string::npos) line.erase(0, at + 1);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (!base::EqualsNoCase(base::Trim(line.substr(0, eq)), domain)) continue;
    std::string to = base::Trim(line.substr(eq + 1));
    if (to.empty()) to = base::Trim(default_domain);
    address = LocalPartOf(address) + "@" + to;
    return true;
  }
  return false;
}

// --- resolution -------------------------------------------------------------------

Resolution ResolveRecipients(const std::string& message_file, const store::RemoteAccountRecord& account, bool resolve,
                             net::RunMode mode, const DownloadLimits& limits) {
  Resolution res;
  res.sender = "<>";
  if (mode == net::RunMode::kMigrate) resolve = true;
  {
    const std::string received = base::GetFileHeader(message_file, "Received:");
    const size_t open = received.find('[');
    if (open != std::string::npos) {
      const size_t close = received.find(']', open + 1);
      if (close != std::string::npos) {
        const std::string ip = base::Trim(received.substr(open + 1, close - open - 1));
        if (store::IsIPPattern(ip)) res.peer_address = ip;
      }
    }
  }
  std::string from = Decoded(message_file, "Reply-To:");
  if (from.empty()) from = Decoded(message_file, "From:");
  if (!from.empty()) res.sender = base::NormalizeAddress(from, false, true);
  if (!resolve) return res;

  const std::string candidates = GatherCandidates(message_file, account, limits);
  const std::string collector =
      base::LowerAscii(base::NormalizeAddress(base::Trim(account.GetText(kCollector, 60)), true));
  const std::string route_file = account.GetByte(kUseRouteFile) != 0 ? SideFile(account, ".rt") : "";
  const std::string map_file = account.GetByte(kUseDomainMap) != 0 ? SideFile(account, ".dom") : "";
  const std::string default_domain = account.GetText(store::remote_offset::kLocalDomain, 63);
  for (const std::string& full : CandidateItems(candidates, limits.max_candidates)) {
    if (account.GetByte(kNoNameMatch) == 0) {
      const std::string name = DisplayNameOf(full);
      store::UserRecord user;
      std::string domain;
      if (!name.empty() && store::FindUserByText(name, user, domain)) {
        const std::string item_address = base::LowerAscii(base::NormalizeAddress(full, true, true));
        if (collector.empty() || item_address == collector) {
          res.recipients += user.PrimaryAlias() + "@" + domain + ";";
          res.matched = true;
          continue;
        }
      }
    }
    std::string address = base::NormalizeAddress(full, true, true);
    if (address.empty()) continue;
    res.message_for += address + ";";
    if (!route_file.empty()) (void)ApplyRecipientRoutes(address, route_file, limits);
    if (!map_file.empty()) (void)ApplyDomainMap(address, map_file, default_domain, limits);
    if (IsLocalAccount(address)) {
      res.recipients += address + ";";
      res.matched = true;
      continue;
    }
    const std::string domain = DomainOf(address);
    if (domain.empty() || !store::IsLocalDomain(domain)) continue;
    if (mode != net::RunMode::kDownload) {
      res.recipients += address + ";";
      continue;
    }
    store::DomainRecord rec{};
    if (!store::LoadDomainConfig(domain, rec, true)) continue;
    const auto type = static_cast<uint8_t>(rec[store::domain_offset::kDomainType]);
    const std::string real = base::LoadShortText(rec, store::domain_offset::kRealDomain, 62);
    if (type == kDomainAlias) {
      const std::string target = LocalPartOf(address) + "@" + base::Trim(real);
      if (IsLocalAccount(target)) {
        res.recipients += target + ";";
        res.matched = true;
      }
    } else if (type == kDomainBackup1 || type == kDomainBackup2) {
      res.route_host = base::Trim(real);
      res.recipients += address + ";";
      res.matched = true;
    }
  }
  return res;
}

// --- the download folder -------------------------------------------------------

MigrationSteps* SetMigrationSteps(MigrationSteps* steps) { return g_steps.exchange(steps, std::memory_order_acq_rel); }

namespace {

// What a stored path (a message file's full name) may hold.
constexpr size_t kMaxStoredPath = 255;

// The longest file name a store gives a message in a mailbox folder: the
// node text, the unique stamp and counter, "-", the flags text and ".imap".
size_t LongestMessageName() { return store::TheConfig().GetFolders().node_text_trimmed.size() + 18 + 1 + 24 + 5; }

}  // namespace

base::Result<std::string> DownloadFolder(const net::ClientConnection& connection, std::string* mailbox_out,
                                         std::string* below_out) {
  std::string mailbox = connection.account.GetText(store::remote_offset::kDownloadTarget, 255);
  if (base::Trim(mailbox).empty()) return base::MakeError(base::ErrorCode::kNotFound, "no download mailbox");
  base::Result<std::string> root = store::MailRoot();
  if (!root) return root.error();
  std::string box;
  if (base::IsFullPath(mailbox)) {
    box = base::NativePath(mailbox);
    while (box.size() > 1 && box.back() == '/') box.pop_back();
    if (!base::IsStrictlyInside(*root, box)) {
      return base::MakeError(base::ErrorCode::kUnsafePath, "the download mailbox lies outside the mail folder");
    }
  } else {
    base::Result<std::string> p = base::ConfinedPath(*root, mailbox);
    if (!p) return p.error();
    box = *p;
  }
  if (connection.account.GetByte(kImapAccount) != 0 && !connection.imap_folder.empty()) {
    std::string folder = connection.imap_folder;
    std::replace(folder.begin(), folder.end(), '/', '\\');
    // The folder and the longest name a message file gets there must fit a
    // stored path; a longer folder keeps its first bytes and the MD5 of its
    // whole name, so each long name has one folder of its own, every run.
    const size_t room = kMaxStoredPath - LongestMessageName() - 1;
    const size_t box_bytes = base::StoredPath(box).size() + 1;
    if (box_bytes + folder.size() > room) {
      const std::string digest = base::MD5Str(folder, true);
      if (box_bytes + digest.size() + 2 > room) {
        return base::MakeError(base::ErrorCode::kInvalidArgument, "the download mailbox leaves no room for folders");
      }
      folder = std::string(base::Utf8Cut(folder, room - box_bytes - digest.size() - 1)) + "#" + digest;
    }
    base::Result<std::string> p = base::ConfinedPath(box, folder);
    if (!p) return p.error();
    if (mailbox_out != nullptr) *mailbox_out = box;
    if (below_out != nullptr) *below_out = p->substr(std::min(p->size(), box.size() + 1));
    box = *p;
  } else if (mailbox_out != nullptr) {
    *mailbox_out = box;
  }
  return base::StoredPath(box) + "\\";
}

void ResetDownloadState(net::ClientConnection& connection) { connection.spam = {}; }

// --- delivery -----------------------------------------------------------------

namespace {

// Moves the complete file `source` into `folder`, the folder `below` of
// the mailbox folder `mailbox`, under a unique name ending in `extension`:
// linked in (or copied, across file systems) only when whole, so readers
// never see a partial message, and the folder flushed, so that it is still
// there after a crash. The folder is opened beneath the mailbox folder
// without following a link (its user may have planted one), and every step
// goes through that descriptor. With `flags_file` "flagsext.dat" is touched
// there afterwards. True when it is there; `source` is then removed.
bool PlaceInFolder(const std::string& source, const std::string& mailbox, const std::string& below,
                   const std::string& folder, std::string_view extension, bool flags_file) {
  const std::string src = base::NativePath(source);
  base::UniqueFd in(open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in || fsync(in.get()) != 0) return false;
  base::Result<base::UniqueFd> root = OpenMailboxFolder(mailbox, "", true);
  if (!root) {
    LogLine("Download folder refused: " + root.error().message);
    return false;
  }
  base::Result<base::UniqueFd> dir = base::OpenFolderBeneath(root->get(), below, true);
  if (!dir) {
    LogLine("Download folder refused: " + dir.error().message);
    return false;
  }
  struct stat st {};
  const bool sized = fstat(in.get(), &st) == 0;
  store::MailboxChange change(root->get(), below, dir->get());  // the mailbox's running figure follows
  std::string leaf;
  base::Result<std::string> name = store::UniqueFileNameFor(
      folder, extension,
      [&](const std::string& candidate) {
        const std::string dst = base::NativePath(candidate);
        leaf = dst.substr(dst.rfind('/') + 1);
        if (linkat(AT_FDCWD, src.c_str(), dir->get(), leaf.c_str(), 0) == 0) return 1;
        if (errno == EEXIST) return 0;
        if (errno != EXDEV && errno != EPERM) return -1;
        const int out = openat(dir->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out < 0) return errno == EEXIST ? 0 : -1;
        base::Result<std::string> text = base::ReadWholeFile(src);
        const bool ok = text && base::WriteAll(out, *text) && fsync(out) == 0;
        if (close(out) != 0 || !ok) {
          unlinkat(dir->get(), leaf.c_str(), 0);
          return -1;
        }
        return 1;
      },
      false);
  if (!name) return false;
  if (sized) change.Stored(static_cast<int64_t>(st.st_size));
  // Flushed once the figure's hold is let go; a name that cannot be made
  // durable is taken away again.
  if (fsync(dir->get()) != 0) {
    unlinkat(dir->get(), leaf.c_str(), 0);
    return false;
  }
  if (flags_file) TouchFlagsFileAt(dir->get());
  unlink(src.c_str());
  return true;
}

// Writes a folder-form copy of the flat file `flat`, with `head` as its
// first line, under a unique temporary name (the download's tag comes with
// store::TempFileTag); "" when it cannot.
std::string FolderFormCopy(const std::string& flat, const std::string& head) {
  const std::string temp = TempFolder();
  base::Result<std::string> name = store::UniqueFileName(temp, ".imap");
  if (!name) return "";
  const std::string native = base::NativePath(*name);
  const int fd = open(native.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  bool ok = fd >= 0 && base::WriteAll(fd, head + "\r\n");
  if (fd >= 0 && close(fd) != 0) ok = false;
  ok = ok && AppendMessageBody(native, base::NativePath(flat));
  if (!ok) {
    unlink(native.c_str());
    return "";
  }
  return *name;
}

bool DeliverResolved(net::ClientConnection& connection, const Resolution& res, const std::string& recipients,
                     const std::string& file) {
  Connection conn;
  conn.sender = res.sender;
  conn.downloaded = true;
  conn.peer_address = connection.peer_address;
  conn.message_file = file;
  conn.message_size = static_cast<int32_t>(std::min<int64_t>(base::GetFileLength(file), INT32_MAX));
  conn.spam = connection.spam;
  SetRecipients(conn, recipients);
  bool ok;
  if (!res.route_host.empty()) {
    conn.route_to_host = true;
    conn.helo_name = std::string(base::Utf8Cut(res.route_host, kHeloNameCapacity));
    const std::string list = conn.recipients;
    ok = QueueOutgoing(conn, list);
  } else {
    ok = TheNeighbours().DeliverMessage(conn, false);
  }
  ResetConnection(conn, true);
  LogLine("Message for '" + CutForLog(res.message_for) + "' delivered to '" + CutForLog(recipients) + "'",
          connection.server_address);
  return ok;
}

}  // namespace

net::DownloadResult DeliverDownloadedMessage(net::ClientConnection& connection, bool resolve, net::RunMode mode) {
  const std::string original = connection.file_name;
  // One bound for all the message causes: the actions of its checks (rule
  // files, content filters, notices) and its delivery.
  DeliveryWork bound{std::string_view(original)};
  const bool folder_form = base::EndsWithNoCase(original, ".imap");
  const bool imap_account = connection.account.GetByte(kImapAccount) != 0;
  // Checks and delivery read the flat form, in which the client threads
  // write every download; a folder-form file is read through a flat copy.
  std::string work = original;
  if (folder_form) {
    const std::string temp = TempFolder();
    base::Result<std::string> name = store::UniqueFileName(temp, ".tmp");
    if (!name) return net::DownloadResult::kFailed;
    if (!ImapToTmpFile(original, *name)) {
      unlink(base::NativePath(*name).c_str());
      return net::DownloadResult::kFailed;
    }
    work = *name;
  }
  auto drop_work = [&] {
    if (work != original) unlink(base::NativePath(work).c_str());
  };
  auto drop_all = [&] {
    drop_work();
    unlink(base::NativePath(original).c_str());
  };

  Resolution res = ResolveRecipients(work, connection.account, resolve, mode);
  connection.peer_address = res.peer_address;
  std::string id_key;
  if (connection.account.GetByte(kSkipDuplicates) != 0) {
    const std::string id = base::GetFileHeader(work, "Message-Id:");
    if (!id.empty()) {
      if (connection.seen_message_ids.contains(id)) {
        drop_all();
        return net::DownloadResult::kDropped;
      }
      id_key = id;
      connection.seen_message_ids.insert(id);
    }
  }
  auto failed = [&] {
    if (!id_key.empty()) connection.seen_message_ids.erase(id_key);
    drop_work();
    return net::DownloadResult::kFailed;
  };

  std::string recipients = res.recipients;
  bool matched = res.matched;
  bool accepted = true;
  bool delivered_any = false;
  bool refused_by_all = false;
  bool rewritten = false;
  if (mode == net::RunMode::kMigrate) {
    Steps().CountMigratedMessage();
    ++connection.migrated_count;
    matched = false;
    if (!recipients.empty() && recipients.back() == ';') recipients.pop_back();
    if (!recipients.empty() && recipients.find(';') == std::string::npos) {
      const std::string lower = base::LowerAscii(recipients);
      if (connection.migrated_domain.empty()) connection.migrated_domain = DomainOf(lower);
      const std::string part = LocalPartOf(lower) + ";";
      if ((";" + connection.migrated_local_parts).find(";" + part) == std::string::npos) {
        connection.migrated_local_parts += part;
      }
    }
    connection.file_name = work;
    accepted = CheckDownloadedMessage(connection, res.sender, recipients);
  } else {
    // The final pass of a migration counts its messages for the log of its end.
    if (mode == net::RunMode::kMigrateFinal) ++connection.migrated_count;
    // The mailbox a download into an account goes to belongs to this
    // address: the virus scan's recipient where the recipients are cleared.
    std::string owner;
    if (!matched) {
      recipients = connection.account.GetText(kTarget, 191);
      if (imap_account) {
        store::UserRecord user;
        if (store::FindUserByAddress(store::FirstItem(recipients), user, true)) {
          connection.account.SetText(store::remote_offset::kDownloadTarget, 255, user.MailboxFolder());
          owner = recipients;
          recipients.clear();
        }
      }
    }
    const std::string copy = base::Trim(connection.account.GetText(kCopyAddress, 63));
    if (!copy.empty()) recipients += ";" + copy + ";";
    connection.file_name = work;
    // What the checks' actions (forwards of rule files) and the delivery
    // stored or queued: nothing at all means every recipient refused it.
    OutcomeScope placed(false);
    accepted = CheckDownloadedMessage(connection, res.sender, recipients, owner);
    // A check may have rewritten the message: the new file is the one to place.
    if (connection.file_name != work) {
      drop_work();
      work = connection.file_name;
      rewritten = true;
    }
    if (!base::Trim(recipients).empty() && accepted) {
      bool any = false;
      for (const std::string& item : CandidateItems(recipients, SIZE_MAX)) any = any || !item.empty();
      if (any) {
        if (!DeliverResolved(connection, res, recipients, work)) {
          connection.file_name = original;
          return failed();
        }
        refused_by_all = placed.outcome().stored == 0 && placed.outcome().queued == 0;
        delivered_any = !refused_by_all;
        if (refused_by_all) {
          LogLine("Message for '" + CutForLog(res.message_for) + "' refused by every recipient",
                  connection.server_address);
        }
      }
    }
  }
  if (connection.file_name != work && connection.file_name != original) {
    drop_work();
    work = connection.file_name;
    rewritten = true;
  }
  connection.file_name = original;

  const std::string mailbox = connection.account.GetText(store::remote_offset::kDownloadTarget, 255);
  if (!matched && !base::Trim(mailbox).empty() && accepted) {
    std::string box, below;
    base::Result<std::string> folder = DownloadFolder(connection, &box, &below);
    if (!folder) {
      LogLine("Download folder refused: " + folder.error().message);
      return failed();
    }
    // An IMAP account keeps the folder form: an IMAP message as it came (a
    // first line of 24 "0"), any other or one a check rewrote with the
    // flags of now; a folder-form download is placed itself unless
    // rewritten.
    std::string placed = work;
    if (imap_account) {
      const bool as_it_came = !rewritten && (folder_form || connection.by_imap);
      placed = folder_form && !rewritten
                   ? original
                   : FolderFormCopy(work, as_it_came ? std::string(kDownloadedFlags)
                                                     : FlagsText(base::DateTimeToDos(base::LocalNow())));
      if (placed.empty()) return failed();
    }
    if (!PlaceInFolder(placed, box, below, *folder, imap_account ? ".imap" : "p.tmp", imap_account)) {
      if (placed != work && placed != original) unlink(base::NativePath(placed).c_str());
      LogLine("Message could not be stored in " + CutForLog(*folder) + "; it stays on the server",
              connection.server_address);
      return failed();
    }
    drop_all();
    return net::DownloadResult::kStored;
  }
  drop_all();
  if (!accepted || refused_by_all) return net::DownloadResult::kDropped;
  if (delivered_any) return net::DownloadResult::kDelivered;
  // Nobody to give it to: it stays on the server rather than being lost.
  LogLine("Message for '" + CutForLog(res.message_for) + "' has no recipient", connection.server_address);
  if (!id_key.empty()) connection.seen_message_ids.erase(id_key);
  return net::DownloadResult::kFailed;
}

namespace {

class DownloadDeliveryService final : public net::DownloadDelivery {
 public:
  net::DownloadResult DeliverDownloadedMessage(net::ClientConnection& connection, uint8_t find_recipients,
                                               net::RunMode mode) override {
    return delivery::DeliverDownloadedMessage(connection, find_recipients != 0, mode);
  }
  std::string GetDownloadFolder(const net::ClientConnection& connection) override {
    base::Result<std::string> folder = DownloadFolder(connection);
    return folder ? *folder : std::string();
  }
  void ResetDownloadState(net::ClientConnection& connection) override { delivery::ResetDownloadState(connection); }
  void FinishMigratedAccount(const net::ClientConnection& connection, net::RunMode mode) override {
    Steps().FinishMigratedAccount(connection, mode);
  }
};

DownloadDeliveryService g_service;

}  // namespace

void InstallDownloadDelivery() { (void)net::SetDownloadDelivery(&g_service); }

}  // namespace delivery
