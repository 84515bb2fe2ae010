/*
 * Keeps a text file of the message ids a mail download has already dealt with, so the next run can
 * skip them. Start takes the locks, then reads the file into memory; during the run Record and
 * PassOver append a line at once, so a killed run loses little. Hold and Removed only collect ids
 * in memory. Finish uses them to choose which lines survive, rewrites or deletes the file and then
 * drops the locks. Ids passed to the lookup and recording methods must already be in the
 * StoredUidl form, since comparison is byte for byte.
 */
#include "net/download_ids.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/crypto/md5.h"
#include "base/files/atomic_file.h"
#include "base/files/file_unit.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"

namespace net {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The bytes IdPart leaves as they are. Space, "/", "@" and "%" must stay out, because they
// separate the parts of a line or id or begin an escape.
bool PlainIdByte(char c) { return base::IsAsciiLetter(c) || base::IsAsciiDigit(c) || c == '.' || c == '_' || c == '-'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The text of an IdPart form; nullopt when it is not one.
std::optional<std::string> FromIdPart(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // An escape needs two digits after the "%": "%40" gives "@", while "%4" at the end of the
      // text is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (PlainIdByte(s[i])) {
      out += s[i];
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string IdLine(const UidlItem& item) {
  return item.id + " " + std::to_string(item.file_time) + " " + std::to_string(item.size) + "\r\n";
}

}  // namespace

// Takes digits only: empty text, a sign, a space or a value above `max` gives nullopt.
std::optional<uint64_t> DecimalValue(std::string_view s, uint64_t max) {
  // Nineteen digits are at most 9999999999999999999, which still fits 64 bits, so the loop below
  // cannot overflow before the test against `max`.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!base::IsAsciiDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

void UidlList::Add(UidlItem item) {
  // Indexed before the push, while size() is still the new item's place and item.id has not been
  // moved away. A repeated id is stored again, but Find keeps answering with its first entry.
  first_.try_emplace(item.id, items_.size());
  items_.push_back(std::move(item));
}

const UidlItem* UidlList::Find(std::string_view id) const {
  auto it = first_.find(std::string(id));
  return it == first_.end() ? nullptr : &items_[it->second];
}

// The form of an id that fits one item of a line. A short id without spaces or control bytes is
// unchanged; another becomes a cleaned prefix, "#" and the digest of the full id, so "a b" turns
// into "a_b#" and 32 hex digits. The digest keeps apart ids whose prefixes come out equal.
std::string StoredUidl(std::string_view id) {
  const bool plain = id.size() <= kMaxStoredIdBytes && std::none_of(id.begin(), id.end(), [](char c) {
                       return static_cast<unsigned char>(c) <= 32 || c == 127;
                     });
  if (plain) return std::string(id);
  const std::string digest = base::MD5Str(id, true);
  // Leaves room for "#" and the digest, so an overlong id comes out at exactly kMaxStoredIdBytes,
  // which IdScope relies on.
  std::string out(id.substr(0, kMaxStoredIdBytes - 1 - digest.size()));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) <= 32 || c == 127) c = '_';
  }
  return out + "#" + digest;
}

// Escapes each byte that is not plain as "%" and two hex digits, so "Sent Items" becomes
// "Sent%20Items" and "A/B" becomes "A%2FB". FromIdPart reverses it.
std::string IdPart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (PlainIdByte(c)) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Since the folder's own slashes are escaped, a `uid` without a slash gives exactly two, as in
// "INBOX/7/42". IdScope tells this form from the legacy one by that count.
std::string ImapMessageId(std::string_view listed_folder, uint32_t uidvalidity, std::string_view uid) {
  return IdPart(listed_folder) + "/" + std::to_string(uidvalidity) + "/" + std::string(uid);
}

std::string LegacyImapMessageId(std::string_view local_folder, std::string_view uid) {
  return std::string(local_folder) + "/" + std::string(uid);
}

// The two zeros give the line the same three items as an id line. ParseIdFile looks for an owner
// only on a line without a fourth item.
std::string OwnerLine(const IdFileOwner& owner) {
  return std::string(kOwnerLinePrefix) + IdPart(owner.user) + "@" + IdPart(owner.host) + " 0 0\r\n";
}

namespace {

// What the owner line `id` (its first item) names; nullopt when it is none.
std::optional<IdFileOwner> ReadOwner(std::string_view id) {
  if (!id.starts_with(kOwnerLinePrefix)) return std::nullopt;
  const std::string_view rest = id.substr(kOwnerLinePrefix.size());
  const size_t at = rest.find('@');  // IdPart writes "@" as "%40"
  std::optional<std::string> user = FromIdPart(rest.substr(0, at));
  // Without an "@" the whole rest is the user and the host stays empty, which Start accepts for
  // every host.
  std::optional<std::string> host = at == std::string_view::npos ? std::string() : FromIdPart(rest.substr(at + 1));
  if (!user || !host) return std::nullopt;
  return IdFileOwner{std::move(*user), std::move(*host)};
}

}  // namespace

// Sorts each line into owner, passed-over item or delivered id. Damaged numbers don't reject a
// line; they are read as 0, so the id is still remembered.
IdFileContent ParseIdFile(std::string_view text) {
  IdFileContent out;
  std::unordered_set<std::string> passed;
  bool first = true;
  for (const std::string& line : base::SplitTextLines(text)) {
    const bool first_line = std::exchange(first, false);
    if (line.empty()) continue;
    UidlItem item;
    item.id = base::StrIndexCollapsed(line, 0, ' ');
    const bool four_items = !base::StrIndexCollapsed(line, 3, ' ').empty();
    // The fourth item decides, not the "~" alone: "~a 100 0 too big" is passed over, while "~a 100
    // 5" is a delivered id that happens to begin with "~".
    if (four_items && item.id.size() > 1 && item.id.front() == '~') {
      PassedOverItem p;
      p.id = item.id.substr(1, kMaxStoredIdBytes);
      p.since = static_cast<uint32_t>(DecimalValue(base::StrIndexCollapsed(line, 1, ' '), 0xFFFFFFFFu).value_or(0));
      p.reason = base::StrIndexCollapsed(line, 3, ' ', true);
      // The first line for an id wins, so Start can index these items without meeting duplicates.
      if (passed.insert(p.id).second) out.passed_over.push_back(std::move(p));
      continue;
    }
    // Only the very first line can name the owner, and even an empty one uses up that chance.
    // FirstLines depends on this. If ReadOwner fails, the line is taken as an ordinary id.
    if (first_line && !four_items) {
      out.owner = ReadOwner(item.id);
      if (out.owner) continue;
    }
    if (item.id.size() > kMaxStoredIdBytes) item.id.resize(kMaxStoredIdBytes);
    item.file_time = static_cast<uint32_t>(DecimalValue(base::StrIndexCollapsed(line, 1, ' '), 0xFFFFFFFFu).value_or(0));
    item.size = static_cast<uint32_t>(DecimalValue(base::StrIndexCollapsed(line, 2, ' '), 0xFFFFFFFFu).value_or(0));
    out.ids.Add(std::move(item));
  }
  return out;
}

// Writes "~id since 0 reason". Control bytes in the reason become "?" so that it cannot break the
// line in two.
std::string PassedOverLine(const PassedOverItem& item) {
  std::string reason(base::Utf8Cut(item.reason, kMaxPassedOverReasonBytes));
  for (char& c : reason) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  }
  reason = base::Trim(reason);
  // An empty reason would leave three items, and ParseIdFile would then read the line back as a
  // delivered id.
  if (reason.empty()) reason = "?";
  return "~" + item.id + " " + std::to_string(item.since) + " 0 " + reason + "\r\n";
}

// Names the folder an id belongs to, for Finish to compare with the covered scopes: "INBOX/7/42"
// gives "f:INBOX" and the legacy "Inbox/42" gives "l:Inbox". An empty result means the folder is
// unknown.
std::string IdScope(std::string_view stored) {
  const size_t slashes = static_cast<size_t>(std::count(stored.begin(), stored.end(), '/'));
  // A hashed form (net::StoredUidl) keeps only the first bytes of its id.
  const size_t hash_at = kMaxStoredIdBytes - 33;
  // The "#" stands 33 bytes before the end: itself and 32 digest digits. The slashes left in such
  // a cut id prove nothing about its folder.
  if (stored.size() == kMaxStoredIdBytes && stored[hash_at] == '#') return "";
  if (slashes == 2) {
    const std::string_view folder = stored.substr(0, stored.find('/'));
    if (FromIdPart(folder)) return "f:" + std::string(folder);
    return "";
  }
  if (slashes == 1) return "l:" + std::string(stored.substr(0, stored.find('/')));
  return "";
}

namespace {

// `path` locked without waiting; kBusy when another holds it.
DownloadIds::Opened TakeLock(const std::string& path, base::UniqueFd& fd, std::string* why) {
  // Cleared so that an old EWOULDBLOCK cannot be mistaken for a busy lock if the call fails
  // without setting errno.
  errno = 0;
  fd = base::OpenLockedFile(path, O_RDWR | O_CREAT | O_CLOEXEC, LOCK_EX | LOCK_NB);
  if (fd) return DownloadIds::Opened::kOk;
  const int err = errno;
  if (err == EWOULDBLOCK) {
    *why = "another download of this remote account is running";
    return DownloadIds::Opened::kBusy;
  }
  *why = "the lock file " + path + " cannot be made or locked (" + std::strerror(err) + ")";
  return DownloadIds::Opened::kUnreadable;
}

// "a/b" gives "a", "/b" gives "/" and a bare name gives an empty string, for which callers skip
// making a folder.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

// Locks the account first, if a lock path is given, then the work file, and reads only once both
// are held. Members are set after the last check, so a refused start leaves the object as it was.
// `why` must point to a string, as each failure writes to it.
DownloadIds::Opened DownloadIds::Start(const std::string& path, const IdFileOwner& owner,
                                       const std::string& account_lock, std::string* why) {
  base::UniqueFd account;
  if (!account_lock.empty()) {
    // The result is ignored because a folder that could not be made shows up as a failure to open
    // the lock file.
    if (const std::string folder = FolderOf(account_lock); !folder.empty()) (void)base::ForceDirectories(folder);
    if (const Opened o = TakeLock(account_lock, account, why); o != Opened::kOk) return o;
  }
  const std::string folder = FolderOf(path);
  if (!folder.empty()) (void)base::ForceDirectories(folder);
  base::UniqueFd lock;
  if (const Opened o = TakeLock(path + ".lock", lock, why); o != Opened::kOk) return o;
  // A rewrite of the file by a download that was killed may have left its
  // temporary beside it.
  if (!folder.empty()) (void)base::RemoveStaleTemporaries(folder);
  struct stat st {};
  std::string text;
  // lstat doesn't follow a link, so a symbolic link is refused as not a plain file. A missing file
  // is no error: it leaves `text` empty, as on a first run.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      *why = "the work file " + path + " is not a plain file";
      return Opened::kUnreadable;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxIdFileBytes) {
      *why = "the work file " + path + " is larger than " + std::to_string(kMaxIdFileBytes >> 20) + " MiB";
      return Opened::kUnreadable;
    }
    base::Result<std::string> read = base::ReadWholeFile(path);
    if (!read) {
      *why = "the work file " + path + " cannot be read";
      return Opened::kUnreadable;
    }
    text = std::move(*read);
  } else if (errno != ENOENT) {
    *why = "the work file " + path + " cannot be read (" + std::strerror(errno) + ")";
    return Opened::kUnreadable;
  }
  IdFileContent content = ParseIdFile(text);
  // A claim needs a named user on both sides. A file without an owner line is accepted, and one
  // that names only the user matches that user on any host.
  if (!owner.user.empty() && content.owner &&
      (content.owner->user != owner.user || (!content.owner->host.empty() && content.owner->host != owner.host))) {
    *why = "the work file " + path + " belongs to the remote account of user \"" + content.owner->user + "\"" +
           (content.owner->host.empty() ? "" : " on \"" + content.owner->host + "\"") + ", not \"" + owner.user +
           "\" on \"" + owner.host + "\"";
    return Opened::kClaimed;
  }
  loaded_ = std::move(content.ids);
  file_owner_ = content.owner;
  for (PassedOverItem& p : content.passed_over) {
    if (loaded_.Find(p.id) != nullptr) continue;  // delivered after all
    passed_over_at_.emplace(p.id, passed_over_.size());
    passed_over_.push_back(std::move(p));
  }
  // Runs parallel to loaded_: a true entry means Finish writes the adopted form instead of the
  // loaded one.
  adopted_.assign(loaded_.size(), false);
  for (size_t i = 0; i < loaded_.size(); ++i) {
    const std::string scope = IdScope(loaded_[i].id);
    if (scope.starts_with("l:")) legacy_at_[scope.substr(2)].push_back(i);
  }
  account_lock_ = std::move(account);
  lock_ = std::move(lock);
  path_ = path;
  owner_ = owner;
  temp_tag_ = "." + base::MD5Str(path, true).substr(0, 16);
  started_ = true;
  return Opened::kOk;
}

// Looks in the loaded ids, then the adopted, then those recorded in this run. Ids only passed over
// are not found here.
const UidlItem* DownloadIds::Find(std::string_view stored) const {
  if (const UidlItem* item = loaded_.Find(stored)) return item;
  const std::string key(stored);
  if (auto it = adopted_at_.find(key); it != adopted_at_.end()) return &adopted_ids_[it->second];
  auto it = recorded_at_.find(key);
  return it == recorded_at_.end() ? nullptr : &recorded_[it->second];
}

// Delivery wins: once Find knows the id, its passed-over entry no longer counts.
const PassedOverItem* DownloadIds::FindPassedOver(std::string_view stored) const {
  const auto it = passed_over_at_.find(std::string(stored));
  if (it == passed_over_at_.end() || Find(stored) != nullptr) return nullptr;
  return &passed_over_[it->second];
}

// Remembers the id even if the append fails; false tells only of that write. An id already passed
// over keeps its first reason and time, and nothing is written.
bool DownloadIds::PassOver(std::string_view stored, std::string_view reason, uint32_t since) {
  if (!started_ || stored.empty() || passed_over_at_.contains(std::string(stored))) return true;
  PassedOverItem item{std::string(stored), since, std::string(reason)};
  const std::string line = PassedOverLine(item);
  held_.insert(item.id);  // the server has just offered it
  // Kept for this session whatever the write does.
  passed_over_at_.emplace(item.id, passed_over_.size());
  passed_over_.push_back(std::move(item));
  return AppendLine(line);
}

std::vector<PassedOverItem> DownloadIds::PassedOver() const { return passed_over_; }

// Changes memory only. The lines stay in the file until Finish rewrites it without them, so a run
// killed before that finds them again.
size_t DownloadIds::ForgetPassedOver() {
  const size_t n = passed_over_.size();
  passed_over_.clear();
  passed_over_at_.clear();
  return n;
}

// Turns ids of the form "local folder/uid" into the current form once the listed folder and its
// uidvalidity are known. With "INBOX" and 7, "Inbox/42" becomes "INBOX/7/42" and keeps its time
// and size. The file itself changes only in Finish.
void DownloadIds::AdoptLegacy(const std::string& local_folder, std::string_view listed_folder, uint32_t uidvalidity) {
  const auto places = legacy_at_.find(local_folder);
  if (!started_ || places == legacy_at_.end()) return;
  for (const size_t i : places->second) {
    const UidlItem& old = loaded_[i];
    adopted_[i] = true;
    UidlItem item{ImapMessageId(listed_folder, uidvalidity, old.id.substr(old.id.rfind('/') + 1)), old.file_time,
                  old.size};
    item.id = StoredUidl(item.id);
    if (adopted_at_.try_emplace(item.id, adopted_ids_.size()).second) adopted_ids_.push_back(std::move(item));
  }
}

bool DownloadIds::AppendLine(const std::string& line) {
  // Opened on the first append, so a run with nothing new to write doesn't create the file here.
  if (!append_) {
    append_ = base::UniqueFd(open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!append_) return false;
  }
  struct stat st {};
  // One write per line: a kill leaves the line whole or not there.
  std::string text = line;
  // A new or empty file needs its owner line first. It goes out in the same write as the id, so
  // the two are not split into separate calls.
  if (fstat(append_.get(), &st) == 0 && st.st_size == 0) text = FirstLines(text);
  return base::WriteAll(append_.get(), text);
}

bool DownloadIds::Record(std::string_view stored, uint32_t file_time, uint32_t size) {
  if (!started_ || stored.empty()) return true;
  UidlItem item{std::string(stored), file_time, size};
  // Written before it is remembered: if the append fails, Find doesn't report the id as delivered.
  // Recording doesn't hold the id, so without Hold a covered scope drops it in Finish.
  if (!AppendLine(IdLine(item))) return false;
  recorded_at_.try_emplace(item.id, recorded_.size());
  recorded_.push_back(std::move(item));
  return true;
}

void DownloadIds::Hold(const std::string& stored) {
  if (!stored.empty()) held_.insert(stored);
}

void DownloadIds::Removed(const std::string& stored) {
  if (!stored.empty()) removed_.insert(stored);
}

// Puts the owner line before `ids`, preferring the owner given to Start over the one read from the
// file, so a run started without a user keeps the existing owner.
std::string DownloadIds::FirstLines(const std::string& ids) const {
  if (!owner_.user.empty()) return OwnerLine(owner_) + ids;
  if (file_owner_) return OwnerLine(*file_owner_) + ids;
  // Without an owner line an id that looks like one must not come first.
  return ids.starts_with(kOwnerLinePrefix) ? "\r\n" + ids : ids;
}

// Settles what the next run will know. The locks are released even when the rewrite fails, and a
// second call does nothing and returns true.
bool DownloadIds::Finish(std::string* why) {
  if (!started_) return true;
  started_ = false;
  // Closed before the path is replaced or removed, as the descriptor would go on pointing to the
  // old file.
  append_.reset();
  std::string out;
  std::unordered_set<std::string> written;
  size_t kept = 0;
  // A removed id goes even if held, and a held one stays. The rest go only if their folder was
  // covered: with "f:INBOX" covered, an unheld "INBOX/7/42" is dropped but "Sent/7/3" stays. An id
  // of unknown scope goes only when all is covered.
  const auto keep = [&](const UidlItem& item) {
    const std::string& id = item.id;
    if (removed_.contains(id)) return;
    if (!held_.contains(id)) {
      if (all_covered_) return;
      const std::string scope = IdScope(id);
      if (!scope.empty() && covered_.contains(scope)) return;
    }
    if (!written.insert(id).second) return;
    out += IdLine(item);
    ++kept;
  };
  // Delivered ids are written before the passed-over ones, so that `written` already holds them
  // when the loop over passed_over_ checks for a delivery.
  for (size_t i = 0; i < loaded_.size(); ++i) {
    if (!adopted_[i]) keep(loaded_[i]);
  }
  for (const UidlItem& item : adopted_ids_) keep(item);
  for (const UidlItem& item : recorded_) keep(item);
  for (const PassedOverItem& item : passed_over_) {
    // Remembered while the server holds the message, and never beside the
    // id of its delivery.
    if (written.contains(item.id) || removed_.contains(item.id)) continue;
    if (!held_.contains(item.id)) {
      if (all_covered_) continue;
      const std::string scope = IdScope(item.id);
      if (!scope.empty() && covered_.contains(scope)) continue;
    }
    if (!written.insert(item.id).second) continue;
    out += PassedOverLine(item);
    ++kept;
  }
  bool done = true;
  struct stat st {};
  const bool exists = lstat(path_.c_str(), &st) == 0;
  // With no ids left the file is deleted, even if it held an owner line. A file that has vanished
  // in the meantime counts as removed.
  if (kept == 0) {
    if (exists && unlink(path_.c_str()) != 0 && errno != ENOENT) {
      *why = "the work file " + path_ + " cannot be removed (" + std::strerror(errno) + ")";
      done = false;
    }
  } else if (const base::Status s = base::ReplaceFile(path_, FirstLines(out), base::FileMode::kSecret); !s.ok()) {
    *why = "the work file " + path_ + " cannot be rewritten: " + s.error().message;
    done = false;
  }
  // Released only after the file has its final content, so the next download to get the lock reads
  // the new list.
  lock_.reset();
  account_lock_.reset();
  return done;
}

// Deletes entries of `folder` whose name contains `tag`, files and whole directories alike, and
// returns how many went. Entries that cannot be examined or deleted are passed by without an
// error.
int RemoveDownloadLeftovers(const std::string& folder, std::string_view tag) {
  // Every name contains the empty string, so an empty tag would match the whole folder.
  if (tag.empty()) return 0;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  int removed = 0;
  while (dirent* e = readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.find(tag) == std::string_view::npos) continue;
    const std::string path = folder + "/" + std::string(name);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    // The type comes from lstat, so a symbolic link is neither a file nor a directory here and is
    // left in place.
    if (S_ISREG(st.st_mode) && unlink(path.c_str()) == 0) ++removed;
    if (S_ISDIR(st.st_mode) && base::DeleteTreeConfined(folder, path).ok()) ++removed;  // a virus scan's work folder
  }
  closedir(dir);
  return removed;
}

}  // namespace net
