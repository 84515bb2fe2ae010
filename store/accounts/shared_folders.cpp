// shared_folders.cpp - shared IMAP folders, folder rights and folder rules.

#include "store/accounts/shared_folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <numeric>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/ascii.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/unload.h"
#include "store/accounts/account_cache.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_lookup.h"
#include "store/config/config.h"
#include "store/config/config_text.h"
#include "store/config/locks.h"

namespace store {
namespace {

constexpr std::string_view kAllRights = "lrswipcda";

int64_t Ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The kernel's coarse real-time clock, whose ticks stamp file times.
int64_t CoarseNowNs() {
  timespec t{};
  (void)::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return Ns(t);
}

// Mailbox folders seen without "rules.dat", by device and inode: the
// folder's status change time then, and the coarse clock before the look.
// The status change time moves with every entry made, renamed or removed
// in the folder (and no program can set it), and every later change is
// stamped at the coarse clock of its moment cut to the file system's
// granularity: so a folder whose time was settled at the look (Remember),
// and still is that time, has had no entry made since - its "rules.dat"
// is still missing.
class RulesAbsences {
 public:
  static RulesAbsences& Process() {
    // Threads may look until the process ends; dlclose frees it.
    static RulesAbsences* const table = base::FreedAtUnload(new RulesAbsences);
    return *table;
  }

  bool Known(const struct stat& folder) {
    const int64_t now = CoarseNowNs();
    std::lock_guard lock(mu_);
    const auto it = seen_.find(Key{folder.st_dev, folder.st_ino});
    if (it == seen_.end()) return false;
    // A clock set back since could stamp that time again.
    if (now < it->second.looked_ns) {
      seen_.erase(it);
      return false;
    }
    return it->second.ctime_ns == Ns(folder.st_ctim);
  }

  // The folder, whose status was taken before a look that began at the
  // coarse clock `looked_ns`, had no "rules.dat".
  void Remember(const struct stat& folder, int64_t looked_ns) {
    const int64_t ctime = Ns(folder.st_ctim);
    // A later change is stamped at the coarse clock of its moment, cut
    // down to the file system's granularity, which divides the second and
    // the time's own fraction of it: a time less than that step before the
    // look is unsettled (a change later in the same tick, or the same
    // second where times are whole seconds, may stamp it again).
    constexpr int64_t kNsPerSecond = 1'000'000'000;
    const int64_t fraction = (ctime % kNsPerSecond + kNsPerSecond) % kNsPerSecond;
    const int64_t step = fraction == 0 ? kNsPerSecond : std::gcd(fraction, kNsPerSecond);
    if (ctime > looked_ns - step) return;
    std::lock_guard lock(mu_);
    if (seen_.size() >= kMaxRulesAbsences) seen_.clear();
    seen_[Key{folder.st_dev, folder.st_ino}] = Seen{ctime, looked_ns};
  }

  // A folder that now has a "rules.dat", or whose look failed.
  void Forget(const struct stat& folder) {
    std::lock_guard lock(mu_);
    seen_.erase(Key{folder.st_dev, folder.st_ino});
  }

 private:
  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(k.dev));
    }
  };
  struct Seen {
    int64_t ctime_ns;
    int64_t looked_ns;
  };
  std::mutex mu_;  // a leaf
  std::unordered_map<Key, Seen, KeyHash> seen_;
};

bool HasControl(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) return true;
  }
  return false;
}

// The first level of a folder name, trimmed.
std::string FirstLevel(std::string_view name) {
  const std::string n = ToBackslashes(name);
  return base::Trim(std::string_view(n).substr(0, n.find('\\')));
}

// `folder` (one or more levels, "\" or "/" separated) below the stored
// folder `root`, native, or nullopt when a component is refused.
std::optional<std::string> FolderBelow(std::string_view root, std::string_view folder) {
  if (HasControl(folder)) return std::nullopt;
  base::Result<std::string> p = base::ConfinedPath(base::NativePath(root), folder);
  if (!p) return std::nullopt;
  return *p;
}

// "sharedimap.dat" as last read, for the life of one stamp.
struct SharedTable {
  FileStamp stamp;
  std::vector<std::string> lines;               // comments removed, trimmed, non-empty
  std::vector<SharedFolderLine> split;          // the same lines split
  std::unordered_map<std::string, size_t> named;  // lower-cased shared name -> first line giving it
  std::vector<size_t> unnamed;                  // lines without a shared name, in order
};

std::mutex g_table_mu;
std::shared_ptr<const SharedTable> g_table;  // guarded by g_table_mu
std::string g_table_path;                    // guarded by g_table_mu

std::shared_ptr<const SharedTable> CurrentSharedTable() {
  const std::string path = TheConfig().GetFolders().config + "sharedimap.dat";
  const FileStamp stamp = GetFileStamp(path);
  {
    std::lock_guard lock(g_table_mu);
    if (g_table && g_table_path == path && g_table->stamp == stamp) return g_table;
  }
  auto table = std::make_shared<SharedTable>();
  table->stamp = stamp;
  if (stamp != FileStamp{}) {
    std::optional<std::vector<std::string>> lines = ReadConfigLines(base::NativePath(path));
    if (lines) table->lines = std::move(*lines);
  }
  for (size_t i = 0; i < table->lines.size(); ++i) {
    SharedFolderLine l = SplitSharedFolderLine(table->lines[i]);
    if (l.shared_name.empty()) {
      table->unnamed.push_back(i);
    } else {
      table->named.emplace(base::LowerAscii(l.shared_name), i);  // the first line keeps its place
    }
    table->split.push_back(std::move(l));
  }
  std::lock_guard lock(g_table_mu);
  g_table = table;
  g_table_path = path;
  return table;
}

// The name an account's folder is shared under when its line gives none.
std::string DefaultSharedName(const UserRecord& account) {
  std::string name = base::Trim(account.Name());
  return name.empty() ? account.Mailbox() : name;
}

// The index of the line that shares `shared_name`, or nullopt.
std::optional<size_t> FindSharedLine(const SharedTable& t, std::string_view shared_name) {
  if (shared_name.empty()) return std::nullopt;
  const std::string key = base::LowerAscii(shared_name);
  auto it = t.named.find(key);
  const size_t named = it == t.named.end() ? t.lines.size() : it->second;
  for (size_t i : t.unnamed) {
    if (i > named) break;
    UserRecord account;
    if (FindUserByAddress(t.split[i].address, account, true) &&
        base::EqualsNoCase(DefaultSharedName(account), shared_name)) {
      return i;
    }
  }
  if (named < t.lines.size()) return named;
  return std::nullopt;
}

// One item of an "acl.dat" line: "folder=rights".
struct AclItem {
  std::string folder;  // lower case, "\" separated
  std::string rights;  // lower case
};

struct AclLine {
  std::string who;  // lower case
  std::vector<AclItem> items;
};

AclLine SplitAclLine(std::string_view raw) {
  std::string line = ToBackslashes(raw);
  for (char& c : line) {
    if (c == ',') c = ';';
  }
  AclLine out;
  size_t start = 0;
  bool first = true;
  while (start <= line.size()) {
    size_t end = line.find(';', start);
    if (end == std::string::npos) end = line.size();
    const std::string item = base::Trim(std::string_view(line).substr(start, end - start));
    start = end + 1;
    if (first) {
      out.who = base::LowerAscii(item);
      first = false;
      continue;
    }
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    out.items.push_back({base::LowerAscii(base::Trim(std::string_view(item).substr(0, eq))),
                         base::LowerAscii(base::Trim(std::string_view(item).substr(eq + 1)))});
  }
  return out;
}

const AclItem* FindAclItem(const AclLine& line, std::string_view folder) {
  for (const AclItem& item : line.items) {
    if (item.folder == folder) return &item;
  }
  return nullptr;
}

}  // namespace

std::string ToBackslashes(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

SharedFolderLine SplitSharedFolderLine(std::string_view line) {
  const std::string l = ToBackslashes(line);
  SharedFolderLine out;
  const std::string item0 = base::StrIndex(l, 0, ';', false, true);
  const size_t slash = item0.find('\\');
  out.address = base::Trim(std::string_view(item0).substr(0, slash));
  if (slash != std::string::npos) out.account_folder = base::Trim(std::string_view(item0).substr(slash + 1));
  out.shared_name = base::StrIndex(l, 1, ';');
  out.rest = base::StrIndex(l, 2, ';', true, true);
  return out;
}

SharedFolderLine ParseSharedFolderLine(std::string_view line) {
  SharedFolderLine out = SplitSharedFolderLine(line);
  if (out.shared_name.empty()) {
    UserRecord account;
    if (FindUserByAddress(out.address, account, true)) out.shared_name = DefaultSharedName(account);
  }
  return out;
}

bool FindSharedFolder(std::string_view name, std::string& line) {
  line.clear();
  std::shared_ptr<const SharedTable> t = CurrentSharedTable();
  std::optional<size_t> i = FindSharedLine(*t, FirstLevel(name));
  if (!i) return false;
  line = t->lines[*i];
  return true;
}

bool IsSharedFolder(std::string_view name) {
  std::string line;
  return FindSharedFolder(name, line);
}

std::string SharedFolderPath(std::string_view name, UserRecord& record) {
  std::string line;
  if (!FindSharedFolder(name, line)) return std::string();
  const SharedFolderLine shared = SplitSharedFolderLine(line);
  UserRecord owner;
  if (!FindUserByAddress(shared.address, owner, true)) return std::string();
  const std::string folder = shared.account_folder.empty() ? owner.DefaultFolder() : shared.account_folder;
  if (HasControl(folder)) return std::string();
  base::Result<std::string> box = MailboxPath(owner.MailboxFolder(), true, folder);
  if (!box) return std::string();
  std::string path = *box;
  const std::string full = ToBackslashes(name);
  const size_t slash = full.find('\\');
  if (slash != std::string::npos) {
    const std::string sub = base::Trim(std::string_view(full).substr(slash + 1));
    std::optional<std::string> below = FolderBelow(path, sub);
    if (!below) return std::string();
    path = base::StoredPath(*below) + "\\";
  } else {
    (void)base::ForceDirectories(path);
  }
  record = owner;
  return path;
}

std::string SharedFolderMailboxPath(std::string_view name) {
  UserRecord record;
  return SharedFolderPath(name, record);
}

bool GetFolderRights(std::string_view acl_path, std::string_view folder, std::string_view user, std::string& rights) {
  LockGuard general(lkGeneral);
  base::Result<std::string> text = base::ReadWholeFile(base::NativePath(acl_path));
  if (!text) {
    rights = std::string(kAllRights);
    return false;
  }
  rights.clear();
  const std::string wanted = base::LowerAscii(ToBackslashes(folder));
  const std::string who = base::LowerAscii(base::Trim(user));
  bool found_user = false;
  bool found_anyone = false;
  bool anyone_named_folder = false;
  for (const std::string& raw : base::SplitTextLines(*text)) {
    const AclLine line = SplitAclLine(raw);
    const bool own = !who.empty() && line.who == who;
    if (!own && line.who != "anyone") continue;
    // The folder itself, then its parents down to the first level.
    const AclItem* item = nullptr;
    std::string_view level = wanted;
    while (!level.empty()) {
      item = FindAclItem(line, level);
      if (item != nullptr) break;
      const size_t slash = level.rfind('\\');
      if (slash == std::string_view::npos) break;
      level = level.substr(0, slash);
    }
    if (item != nullptr) {
      rights = item->rights;
      if (own) {
        found_user = true;
      } else {
        found_anyone = true;
        anyone_named_folder = true;
      }
    } else if (!found_user && (own || !anyone_named_folder)) {
      if (const AclItem* every = FindAclItem(line, "*")) {
        rights = every->rights;
        if (own) {
          found_user = true;
        } else {
          found_anyone = true;
        }
      }
    }
    if (own) break;
  }
  return found_user || found_anyone;
}

bool CheckSharedFolderRights(std::string_view name, std::string_view user, std::string& rights) {
  rights.clear();
  UserRecord owner;
  if (SharedFolderPath(name, owner).empty()) return false;
  base::Result<std::string> root = MailboxPath(owner.MailboxFolder(), false, "");
  if (!root) return false;
  return GetFolderRights(*root + "acl.dat", FirstLevel(name), user, rights);
}

void SplitRuleLine(std::string_view line, std::string& folder, std::string& condition) {
  // Only the folder is a path: the condition is the rules engine's as
  // written (a "/" in it is a character of the value).
  const size_t semi = line.find(';');
  folder = base::Trim(ToBackslashes(line.substr(0, semi)));
  condition = semi == std::string_view::npos ? std::string() : base::Trim(line.substr(semi + 1));
}

bool SelectRuleFolder(const UserRecord& record, RuleMessage& message, std::string_view sender, std::string& folder_path,
                      std::string* mailbox_root, int mailbox_dir, const struct stat* mailbox_status) {
  folder_path.clear();
  base::Result<std::string> root = MailboxPath(record.MailboxFolder(), false, "");
  if (!root) return false;
  const std::string rules_file = *root + "rules.dat";
  std::optional<std::vector<std::string>> lines;
  if (mailbox_dir >= 0) {
    RulesAbsences& absences = RulesAbsences::Process();
    if (mailbox_status != nullptr && absences.Known(*mailbox_status)) return false;
    const int64_t looked = CoarseNowNs();
    // The user's own file: read as it stands in the open mailbox folder,
    // never through a link.
    base::UniqueFd fd(::openat(mailbox_dir, "rules.dat", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == ENOENT && mailbox_status != nullptr) {
      absences.Remember(*mailbox_status, looked);
      return false;
    }
    if (mailbox_status != nullptr) absences.Forget(*mailbox_status);
    std::string text;
    if (!fd || !base::ReadAll(fd.get(), text)) return false;
    lines = ConfigLinesOf(text);
  } else {
    lines = ReadConfigLines(base::NativePath(rules_file));
  }
  if (!lines) return false;
  DeliveryServices& engine = Delivery();
  std::unique_ptr<ContentFilterRecord> cache = engine.NewContentFilterRecord();
  bool needs_message = false;
  for (const std::string& line : *lines) {
    std::string folder;
    std::string condition;
    SplitRuleLine(line, folder, condition);
    if (folder.empty()) continue;
    RuleConditionCode code;
    engine.ParseRuleCondition(condition, code);
    if (!needs_message && engine.ConditionNeedsMessage(code.field, true)) {
      needs_message = true;
      engine.LoadRuleConditions(message, rules_file, *cache, true);
    }
    const FilterCondition c = MakeFilterCondition(code.field, code.op, condition, code.flag_b);
    if (!engine.EvaluateCondition(message, c, *cache)) continue;
    // The first condition that holds decides, whatever becomes of its folder.
    std::optional<std::string> own = FolderBelow(*root, folder);
    if (!own) return false;
    if (base::FolderExists(*own)) {
      folder_path = base::StoredPath(*own) + "\\";
      if (mailbox_root != nullptr) *mailbox_root = *root;
      return true;
    }
    if (!IsSharedFolder(folder)) return false;
    UserRecord owner;
    folder_path = SharedFolderPath(folder, owner);
    if (mailbox_root != nullptr && !folder_path.empty()) {
      base::Result<std::string> owner_root = MailboxPath(owner.MailboxFolder(), false, "");
      *mailbox_root = owner_root ? *owner_root : std::string();
    }
    // Only a sender whom the folder's "acl.dat" grants "p" posts into it;
    // a sender it does not name at all is refused like one without "p".
    std::string rights;
    if (!CheckSharedFolderRights(folder, sender, rights) || rights.find('p') == std::string::npos) {
      folder_path.clear();
    }
    return true;
  }
  return false;
}

void NormalizeFolderName(std::string& name, bool spam_flag) {
  if (base::EqualsNoCase(name, "inbox")) {
    name = "inbox";
    return;
  }
  if (name.size() > 5 && base::StartsWithNoCase(name, "inbox") && (name[5] == '*' || name[5] == '\\')) {
    name.replace(0, 5, "inbox");
    return;
  }
  if (spam_flag && base::EqualsNoCase(name, AntiSpam().SpamSettings().imap_spam_folder)) name = "~spam";
}

size_t MatchParenthesis(std::string_view text) {
  if (text.size() < 2) return 0;
  int64_t depth = 1;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')') {
      if (--depth == 0) return i + 1;
    }
  }
  return 0;
}

}  // namespace store
