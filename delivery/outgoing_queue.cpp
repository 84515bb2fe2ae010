// outgoing_queue.cpp - envelope files for the SMTP component.
#include "delivery/outgoing_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/date_time.h"
#include "base/files/atomic_file.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "delivery/content_checks.h"
#include "delivery/delivery_work.h"
#include "delivery/local_delivery.h"
#include "delivery/mailbox_store.h"
#include "delivery/settings.h"
#include "net/component_control.h"
#include "net/components.h"
#include "store/accounts/account_file.h"
#include "store/accounts/mailbox_names.h"
#include "store/accounts/quotas.h"
#include "store/accounts/user_stats.h"
#include "store/config/config.h"
#include "store/config/config_text.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"

namespace delivery {

namespace {

constexpr int32_t kIdGroupPerDomain = 41;
constexpr int32_t kIdDeferredDelivery = 89;
constexpr int32_t kIdDialUpCount = 104;
constexpr int32_t kIdDialUpByHeader = 112;
constexpr int32_t kIdSenderStatistics = 116;
constexpr int32_t kIdDialUpOnNewFiles = 126;
constexpr int32_t kIdArchive = 153;
constexpr int32_t kIdDomainLimits = 160;
constexpr int32_t kIdDomainKeys = 317;
constexpr int32_t kIdSrs = 318;
constexpr int32_t kIdSrsSecret = 319;
constexpr int32_t kIdArchiveOutgoing = 323;

// Deferred names never take more counters than this looking for a free one.
constexpr int kMaxNameCounter = 100000;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// True when `text` may stand on an envelope line.
bool EnvelopeSafe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Position of the extension's "." in the file-name part of `path`, npos
// when the name has none.
size_t ExtensionDot(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::string_view::npos;
  return dot;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The file-name base without the "-<dos>_<counter>" segment that
// DeferredQueueName put before the extension; other "-" stay.
std::string WithoutDeferredSegment(std::string_view base) {
  size_t underscore = base.rfind('_');
  if (underscore == std::string_view::npos || !AllDigits(base.substr(underscore + 1))) return std::string(base);
  size_t dash = base.rfind('-', underscore);
  if (dash == std::string_view::npos || !AllDigits(base.substr(dash + 1, underscore - dash - 1))) {
    return std::string(base);
  }
  return std::string(base.substr(0, dash));
}

int32_t SaturatingAdd(int32_t a, int64_t b) {
  int64_t sum = static_cast<int64_t>(a) + b;
  if (sum > INT32_MAX) return INT32_MAX;
  if (sum < 0) return a < 0 ? a : 0;
  return static_cast<int32_t>(sum);
}

bool HasSendLimit(const store::UserRecord& account) {
  uint32_t count = (static_cast<uint32_t>(account.GetU16(store::user_offset::kNumberSendLimitHigh)) << 16) |
                   account.GetU16(store::user_offset::kNumberSendLimitLow);
  return count != 0 || account.GetU16(store::user_offset::kMegabyteSendLimit) != 0;
}

void CountSentMail(const Connection& conn, std::string_view list) {
  if (!conn.local_sender || base::Trim(conn.sender_account.Aliases()).empty()) return;
  if (!HasSendLimit(conn.sender_account) && !store::SettingOn(kIdDomainLimits)) return;
  int64_t recipients = std::count(list.begin(), list.end(), ';');
  if (recipients == 0) recipients = 1;
  const int64_t kilobytes = static_cast<int64_t>(std::max<int32_t>(conn.message_size, 0)) * recipients / 1024;
  auto folder = store::MailboxPath(conn.sender_account.MailboxFolder(), false, "");
  if (!folder) return;
  // The mailbox folder's flock serialises the changes of its "limits.dat"
  // between threads and every other process counting for the same sender.
  const base::HeldFlock lock = base::HeldFlock::OnFolder(*folder);
  store::UserLimits limits = store::ReadUserLimits(conn.sender_account);
  const double today = std::floor(base::LocalNow());
  if (limits.day != today) limits = store::UserLimits{today, 0, 0};
  limits.messages = SaturatingAdd(limits.messages, recipients);
  limits.kilobytes = SaturatingAdd(limits.kilobytes, kilobytes);
  (void)store::WriteUserLimits(conn.sender_account, limits);
}

void CountSentStatistics(const Connection& conn, int files) {
  if (!store::SettingOn(kIdSenderStatistics) || !conn.local_sender) return;
  store::UserStatIncrements inc;
  inc.sent_out = 1;
  int64_t bytes = static_cast<int64_t>(std::max<int32_t>(conn.message_size, 0)) * files;
  inc.sent_out_bytes = static_cast<int32_t>(std::min<int64_t>(bytes, INT32_MAX));
  (void)store::UpdateUserStatistics(conn.sender_account, inc);
}

// The folder of the sent-mail archive copy: the sender's "~sent\" for a
// local sender, else "outgoing\" below the mail folder. "" when none can
// be named.
std::string SentArchiveFolder(const Connection& conn) {
  if (conn.local_sender) {
    auto box = store::MailboxPath(conn.sender_account.MailboxFolder(), false, "");
    return box ? *box + std::string(kSentFolderName) + "\\" : std::string();
  }
  auto root = store::MailRoot();
  return root ? base::StoredPath(*root) + "\\" + std::string(kOutgoingArchiveFolder) + "\\" : std::string();
}

// Appends the bytes of `source` to `fd`; false on any failure.
bool AppendMessage(int fd, std::string_view source) {
  base::UniqueFd in(::open(base::NativePath(source).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  std::string block(kMessageBlockSize, '\0');
  for (;;) {
    ssize_t n = ::read(in.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!base::WriteAll(fd, std::string_view(block.data(), static_cast<size_t>(n)))) return false;
  }
}

struct QueueFileText {
  std::string head;
  bool safe = true;
  // A value with a line break or NUL would carry another envelope: the
  // file is not written. Other control bytes (ESC, TAB, ...) are shown
  // escaped, as in a log line.
  void Line(std::string_view prefix, std::string_view value) {
    if (!EnvelopeSafe(value)) {
      safe = false;
      return;
    }
    head.append(prefix).append(base::ShowControlBytes(value)).append("\r\n");
  }
};

bool ChoiceByte3629() {
  return store::TheConfig().ReadSettings(
             [](const store::SettingsRecord& s) { return s.GetByte(store::settings_offset::kChoice126B); }) != 0;
}

// Gives the complete file `name` its ".tmp" name, never replacing a file:
// when another writer published that name already, the file moves to a
// fresh unique ".tm$" name first. The published name; "" when it could not
// be renamed (the file then still has a ".tm$" name, returned in `name`).
// A new empty ".tm$" file in `folder` whose published ".tmp" name is free
// as well: other processes name their files from their own counters, so a
// name that was free as ".tm$" may already be published by one of them.
base::Result<std::string> NewQueueTemporary(const std::string& folder) {
  return store::UniqueFileNameFor(folder, kQueueTempExtension, [](const std::string& name) {
    if (::access(base::NativePath(TmpFileName(name)).c_str(), F_OK) == 0) return 0;
    const int fd = ::open(base::NativePath(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? 0 : -1;
    ::close(fd);
    return 1;
  });
}

// Takes the writer's flock of the new queue file `fd`, opened by `name`,
// and holds it until the file is published: a sweep never removes a locked
// ".tm$" file. True when `name` still names that file; false when a sweep
// removed the file before the lock was taken (a new name is then needed).
bool HoldQueueFile(int fd, const std::string& name) {
  int r;
  do {
    r = ::flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  struct stat own {}, named {};
  return r == 0 && ::fstat(fd, &own) == 0 && ::stat(base::NativePath(name).c_str(), &named) == 0 &&
         own.st_dev == named.st_dev && own.st_ino == named.st_ino;
}

// Removes the ".tm$" file `name` of the open folder `dir_fd` when no writer
// holds it: its writer was killed or failed before it could publish or
// delete it. True when it was removed.
bool RemoveDeadQueueTemporary(int dir_fd, const char* name) {
  base::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat own {}, named {};
  if (::fstat(fd.get(), &own) != 0 || !S_ISREG(own.st_mode)) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // a live writer
  // The name must still be this file: a writer may have renamed another
  // file onto it since it was opened.
  if (::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != own.st_dev ||
      named.st_ino != own.st_ino) {
    return false;
  }
  return ::unlinkat(dir_fd, name, 0) == 0;
}

bool IsQueueTemporaryName(std::string_view n) {
  return n.size() > kQueueTempExtension.size() && n.substr(n.size() - kQueueTempExtension.size()) == kQueueTempExtension;
}

std::string Publish(std::string& name, const std::string& queue_folder) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string published = TmpFileName(name);
    if (::renameat2(AT_FDCWD, base::NativePath(name).c_str(), AT_FDCWD, base::NativePath(published).c_str(),
                    RENAME_NOREPLACE) == 0) {
      return published;
    }
    if (errno != EEXIST) return {};
    // The fresh name is an empty file of ours, so replacing it loses nothing.
    size_t slash = name.find_last_of("\\/");
    auto fresh = NewQueueTemporary(slash == std::string::npos ? queue_folder : name.substr(0, slash + 1));
    if (!fresh) return {};
    if (::rename(base::NativePath(name).c_str(), base::NativePath(*fresh).c_str()) != 0) {
      ::unlink(base::NativePath(*fresh).c_str());
      return {};
    }
    name = *fresh;
  }
  return {};
}

}  // namespace

bool ParseSourceRoute(std::string& address, std::string& host) {
  address = base::NormalizeAddress(address, true);
  if (address.empty() || address.front() != '@' || address.find(':') == std::string::npos) return false;
  char separator = ':';
  size_t comma = address.find(',');
  if (comma != std::string::npos) {
    size_t blank = address.find(' ');
    separator = (blank != std::string::npos && blank < comma) ? ':' : ',';
  }
  size_t sep = address.find(separator);
  if (sep == std::string::npos) sep = address.find(':');
  std::string hop = base::Trim(std::string_view(address).substr(1, sep - 1));
  if (hop.size() >= 2 && hop.front() == '[' && hop.back() == ']') hop = base::Trim(hop.substr(1, hop.size() - 2));
  // A route needs a hop that names one host and a mailbox after it:
  // anything else would queue an empty recipient, or a blank and what
  // follows it as one, for a host that is none.
  const std::string mailbox = base::Trim(std::string_view(address).substr(sep + 1));
  if (hop.empty() || hop.find_first_of("@ \t") != std::string::npos || mailbox.empty() ||
      mailbox.find_first_of(" \t") != std::string::npos) {
    return false;
  }
  host = hop;
  address = mailbox;
  return true;
}

bool NextQueueRecipient(std::string& list, std::string_view domain, bool grouped, std::string& address) {
  address.clear();
  std::string item;
  if (grouped) {
    if (domain.empty()) return false;
    const std::string needle = "@" + std::string(domain);
    size_t at = 0;
    for (;;) {
      at = list.find(needle, at);
      if (at == std::string::npos) return false;
      size_t after = at + needle.size();
      if (after == list.size() || list[after] == ' ' || list[after] == ';' || list[after] == '>') break;
      at = after;
    }
    size_t start = list.rfind(';', at);
    start = start == std::string::npos ? 0 : start + 1;
    size_t end = list.find(';', at);
    item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    list.erase(start, end == std::string::npos ? std::string::npos : end - start + 1);
  } else {
    size_t end = list.find(';');
    item = list.substr(0, end);
    list.erase(0, end == std::string::npos ? std::string::npos : end + 1);
  }
  item = base::Trim(item);
  if (item.empty()) return false;
  std::string ignored;
  (void)ParseSourceRoute(item, ignored);
  address = item;
  return true;
}

base::DateTime DeferredDeliveryTime(std::string_view message_file) {
  std::string value = base::GetFileHeader(message_file, "Deferred-Delivery:");
  if (value.empty()) return 0;
  size_t comma = value.find(", ");
  if (comma != std::string::npos) value.erase(0, comma + 2);
  value = base::Trim(value);
  std::replace(value.begin(), value.end(), ':', ' ');
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < value.size() && words.size() < 6) {
    size_t start = value.find_first_not_of(' ', pos);
    if (start == std::string::npos) break;
    size_t end = value.find(' ', start);
    words.push_back(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
    pos = end == std::string::npos ? value.size() : end;
  }
  if (words.size() < 6) return 0;
  for (int i : {0, 2, 3, 4, 5}) {
    if (!AllDigits(words[i]) || words[i].size() > 4) return 0;
  }
  int year = std::stoi(words[2]);
  if (year < 1000) year += 2000;
  auto date = base::EncodeDate(year, base::MonthIndex(words[1]), std::stoi(words[0]));
  auto time = base::EncodeTime(std::stoi(words[3]), std::stoi(words[4]), std::stoi(words[5]), 0);
  if (!date || !time) return 0;
  return *date + *time;
}

bool DeferredQueueName(std::string& name, int counter, bool keep_folder, base::DateTime delivery_time) {
  uint32_t dos = base::DateTimeToDos(delivery_time);
  if (dos == 0) dos = base::DateTimeToDos(base::LocalNow());
  size_t slash = name.find_last_of("\\/");
  std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string folder;
  if (keep_folder) {
    folder = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
  } else {
    folder = store::TheConfig().GetFolders().queue_retry;
    if (!folder.empty() && !IsSeparator(folder.back())) folder += '\\';
  }
  if (!folder.empty() && !base::ForceDirectories(folder)) return false;
  size_t dot = ExtensionDot(file);
  std::string ext = dot == std::string::npos ? std::string() : file.substr(dot);
  std::string base_name = WithoutDeferredSegment(dot == std::string::npos ? file : file.substr(0, dot));
  for (int n = std::max(counter, 0), tries = 0; tries < kMaxNameCounter; ++n, ++tries) {
    std::string candidate = folder + base_name + "-" + std::to_string(dos) + "_" + std::to_string(n) + ext;
    int fd = ::open(base::NativePath(candidate).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      name = candidate;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool DialHeaderMatch(std::string_view file_name) {
  auto list = base::LineReader::Open(ConfigFolder() + std::string(kDialHeaderFileName));
  if (!list) return false;
  std::unordered_set<std::string> wanted;
  base::MessageLine line;
  while (list->Next(line)) {
    std::string text = base::LowerAscii(store::StripComment(line.text));
    if (!text.empty()) wanted.insert(std::move(text));
  }
  auto message = base::LineReader::Open(file_name);
  if (!message) return false;
  while (message->Next(line)) {
    std::string text = base::Trim(line.text);
    if (text.empty()) return false;
    if (wanted.count(base::LowerAscii(text)) != 0) return true;
  }
  return false;
}

int CountQueueFiles(std::string_view folder) {
  DIR* dir = ::opendir(base::NativePath(folder).c_str());
  if (dir == nullptr) return 0;
  int count = 0;
  const int dfd = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    std::string_view n(e->d_name);
    // The scan clears what killed writers left on the way.
    if (IsQueueTemporaryName(n)) (void)RemoveDeadQueueTemporary(dfd, e->d_name);
    if (n.size() <= 4 || n.substr(n.size() - 4) != kQueueExtension) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) ++count;
  }
  ::closedir(dir);
  return count;
}

bool DialUpTrigger(std::string_view file_name, bool force) {
  bool trigger = force;
  if (!trigger) {
    int64_t threshold = store::SettingNumber(kIdDialUpCount);
    if (threshold != 0) {
      store::Folders f = store::TheConfig().GetFolders();
      trigger = CountQueueFiles(f.queue) + CountQueueFiles(f.queue_retry) >= threshold;
    }
  }
  if (!trigger && !file_name.empty() && store::SettingOn(kIdDialUpByHeader)) trigger = DialHeaderMatch(file_name);
  if (!trigger) return false;
  (void)net::PostComponentMessage(net::kComponentControl, net::WM_CONNECTNOW, 0, 0);
  return true;
}

int RemoveQueueTemporaries(std::string_view folder) {
  const std::string native = base::NativePath(folder);
  if (native.empty()) return 0;
  int removed = base::RemoveStaleTemporaries(native);
  DIR* dir = ::opendir(native.c_str());
  if (dir == nullptr) return removed;
  const int dfd = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (IsQueueTemporaryName(e->d_name) && RemoveDeadQueueTemporary(dfd, e->d_name)) ++removed;
  }
  ::closedir(dir);
  return removed;
}

bool IsWorkingCopyName(std::string_view name) {
  constexpr std::string_view kExtension = ".tmp";
  constexpr size_t kStampDigits = 14, kCounterDigits = 4;
  const std::string node = store::TheConfig().GetFolders().node_text_trimmed;
  if (name.size() != node.size() + kStampDigits + kCounterDigits + kExtension.size()) return false;
  if (name.substr(0, node.size()) != node || name.substr(name.size() - kExtension.size()) != kExtension) return false;
  for (size_t i = 0; i < kStampDigits + kCounterDigits; ++i) {
    const char c = name[node.size() + i];
    const bool digit = c >= '0' && c <= '9';
    if (!(digit || (i >= kStampDigits && c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

int RemoveStaleWorkingCopies(std::string_view folder) {
  DIR* dir = ::opendir(base::NativePath(folder).c_str());
  if (dir == nullptr) return 0;
  const int dfd = ::dirfd(dir);
  const auto now = std::chrono::system_clock::to_time_t(base::CurrentClock().WallNow());
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(kStaleWorkingCopyAge).count();
  int removed = 0;
  while (dirent* e = ::readdir(dir)) {
    if (!IsWorkingCopyName(e->d_name)) continue;
    base::UniqueFd fd(::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat own {}, named {};
    if (!fd || ::fstat(fd.get(), &own) != 0 || !S_ISREG(own.st_mode) || now - own.st_mtime < age) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a running delivery holds it
    // The name must still be this file.
    if (::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != own.st_dev ||
        named.st_ino != own.st_ino) {
      continue;
    }
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

base::UniqueFd HoldWorkingCopy(std::string_view name) {
  base::UniqueFd fd(::open(base::NativePath(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fd;
  int r;
  do {
    r = ::flock(fd.get(), LOCK_SH);
  } while (r != 0 && errno == EINTR);
  return fd;
}

int RemoveLeftoverDeliveryFiles() {
  const store::Folders f = store::TheConfig().GetFolders();
  int removed = RemoveQueueTemporaries(f.queue);
  if (f.queue_retry != f.queue) removed += RemoveQueueTemporaries(f.queue_retry);
  const std::string temp = TempFolder();
  if (!temp.empty()) {
    removed += base::RemoveStaleTemporaries(base::NativePath(temp));
    removed += RemoveStaleWorkingCopies(temp);
  }
  return removed + RemoveMailTemporaries();
}

std::string TmpFileName(std::string_view name) {
  size_t dot = ExtensionDot(name);
  return std::string(name.substr(0, dot)) + std::string(kQueueExtension);
}

bool QueueOutgoing(Connection& conn, std::string_view list) {
  // A queued message counts against the work bound of the message that
  // caused it; past it nothing is queued (logged by the bound).
  if (!DeliveryWork::Take()) {
    MarkRecipientRefused(conn);
    return true;
  }
  bool result = true;
  int count = 0;
  bool is_signed = false;
  std::string signed_copy;  // the signed copy of the message, made once
  base::UniqueFd signed_hold;  // its flock: a queue sweep leaves it alone
  std::string last_file;
  const bool sender_safe = EnvelopeSafe(conn.sender);
  if (!sender_safe) result = false;
  if (sender_safe) CountSentMail(conn, list);
  const base::DateTime defer_time = store::SettingOn(kIdDeferredDelivery) ? DeferredDeliveryTime(conn.message_file) : 0;
  const bool grouped = store::SettingOn(kIdGroupPerDomain);
  const std::string queue_folder = store::TheConfig().GetFolders().queue;
  const bool archive = store::SettingOn(kIdArchive) && store::SettingOn(kIdArchiveOutgoing);

  std::string rest(sender_safe ? list : std::string_view());
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string item(base::Utf8Cut(base::Trim(std::string_view(rest).substr(0, semi)), kQueueItemCapacity));
    rest.erase(0, semi == std::string::npos ? std::string::npos : semi + 1);
    const std::string bare = base::NormalizeAddress(item, true);
    if (bare.empty()) continue;
    // A recipient is one mailbox: "a@r.org, b@s.org" on a "To: " line would
    // be read as two, or as none. The address of an item is what its angle
    // brackets hold (a NOTIFY part may follow them), else the item.
    const size_t lt = item.find('<');
    const size_t gt = lt == std::string::npos ? std::string::npos : item.find('>', lt);
    const std::string_view address =
        gt == std::string::npos ? std::string_view(item) : std::string_view(item).substr(lt + 1, gt - lt - 1);
    if (!EnvelopeSafe(item) || !IsEnvelopeMailbox(address)) {
      result = false;
      continue;
    }
    size_t at = bare.rfind('@');
    const std::string domain = at == std::string::npos ? std::string() : bare.substr(at + 1);

    // The new file is locked from its first moment to its publication; a
    // sweep that came between its creation and the lock takes it away, and
    // a new name is taken.
    std::string name;
    base::UniqueFd fd;
    for (int attempt = 0; attempt < 4 && !fd; ++attempt) {
      auto created = NewQueueTemporary(queue_folder);
      if (!created) break;
      name = *created;
      if (defer_time != 0) {
        std::string deferred = name;
        const bool moved = DeferredQueueName(deferred, 1, false, defer_time);
        ::unlink(base::NativePath(name).c_str());
        if (!moved) break;
        name = deferred;
      }
      fd.reset(::open(base::NativePath(name).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      if (!fd) {
        if (errno == ENOENT) continue;
        ::unlink(base::NativePath(name).c_str());
        break;
      }
      if (!HoldQueueFile(fd.get(), name)) fd.reset();
    }
    if (!fd) {
      result = false;
      continue;
    }
    ++count;

    QueueFileText text;
    if (conn.record_dead_addresses) text.Line("LISTFILE=", conn.list_file);
    if (!conn.env_id.empty()) text.Line("ENVID=", conn.env_id);
    if (!conn.ret.empty()) text.Line("RET=", conn.ret);
    std::string host;
    bool has_host = false;
    if (conn.route_to_host) {
      host = conn.helo_name;
      has_host = true;
    }
    if (bare.front() == '@') {
      // Only a route found changes the recipient written: any other item
      // stays as it stood in the list (its normalised form may be another
      // address).
      std::string routed = item, route_host;
      if (ParseSourceRoute(routed, route_host)) {
        item = routed;
        host = route_host;
        has_host = true;
      }
    }
    if (has_host) text.Line("Host: ", host);
    std::string from = conn.sender;
    if (store::SettingOn(kIdSrs)) {
      from = TheContentChecks().SrsRewrite(store::SettingText(kIdSrsSecret), from, store::GetDomainEntryName(0));
    }
    text.Line("From: ", from);
    text.Line("To: ", item);
    for (int extra = 0; extra < kMaxExtraQueueRecipients;) {
      std::string next;
      if (!NextQueueRecipient(rest, domain, grouped, next)) break;
      if (!EnvelopeSafe(next) || !IsEnvelopeMailbox(next)) {
        result = false;
        continue;
      }
      text.Line("To: ", next);
      ++extra;
    }
    if (!text.safe) {
      // A context field (list file, ENVID, RET, host, an SRS form) held a
      // line break: the file would carry another envelope.
      fd.reset();
      ::unlink(base::NativePath(name).c_str());
      result = false;
      continue;
    }
    if (store::SettingOn(kIdDomainKeys) && !is_signed) {
      signed_copy = TheContentChecks().SignOutgoingMessage(conn);
      is_signed = true;
      if (!signed_copy.empty()) {
        // The copy is a ".tm$" file of the queue: held like the queue files
        // being written. One a sweep took before it was held is not used;
        // the message then goes unsigned, as when signing fails.
        signed_hold.reset(::open(base::NativePath(signed_copy).c_str(), O_RDONLY | O_CLOEXEC));
        if (!signed_hold || !HoldQueueFile(signed_hold.get(), signed_copy)) {
          signed_hold.reset();
          ::unlink(base::NativePath(signed_copy).c_str());
          signed_copy.clear();
        }
      }
    }
    // The descriptor (and its lock) stays open until the file is published.
    const std::string& body = signed_copy.empty() ? conn.message_file : signed_copy;
    const bool written = base::WriteAll(fd.get(), text.head) && AppendMessage(fd.get(), body) && ::fsync(fd.get()) == 0;
    if (!written) {
      ::unlink(base::NativePath(name).c_str());
      result = false;
      continue;
    }
    if (archive) {
      std::string folder = SentArchiveFolder(conn);
      if (!folder.empty()) (void)ArchiveCopy(name, folder);
    }
    std::string published = Publish(name, queue_folder);
    if (published.empty()) {
      ::unlink(base::NativePath(name).c_str());
      result = false;
      continue;
    }
    last_file = published;
  }

  if (!signed_copy.empty()) ::unlink(base::NativePath(signed_copy).c_str());
  if (!last_file.empty()) OutcomeScope::NoteQueued(list.substr(0, list.find(';')));
  CountSentStatistics(conn, count);
  (void)net::PostComponentMessage(net::kComponentSmtp, net::WM_WAKEUP, 0, 0);
  if (ChoiceByte3629() || store::SettingOn(kIdDialUpOnNewFiles)) (void)DialUpTrigger(last_file, false);
  return result;
}

}  // namespace delivery
