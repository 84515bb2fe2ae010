#include "store/accounts/quotas.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "base/ascii.h"
#include "base/date_time.h"
#include "base/files/atomic_file.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/numbers.h"
#include "base/record.h"
#include "base/string_unit.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_lookup.h"
#include "store/accounts/groups.h"
#include "store/accounts/mailbox_size.h"
#include "store/config/config.h"
#include "store/config/config_text.h"
#include "store/config/settings_record.h"
#include "store/domains/addresses.h"

namespace store {

namespace {

// Settings read here, by id.
constexpr int32_t kIdDomainLimitsForAccounts = 160;
constexpr int32_t kIdQuotaWarning = 211;

// Domain record fields (kilobytes, 32-bit).
constexpr size_t kDomainDiskQuotaOffset = 57;
constexpr size_t kDomainMailboxSizeOffset = 881;

int32_t DomainField(std::string_view domain, const DomainRecord* given, size_t offset) {
  if (given != nullptr) return base::LoadLE<int32_t>(*given, offset);
  DomainRecord loaded{};
  if (!LoadDomainConfig(domain, loaded, true)) return 0;  // zeroed: no limit
  return base::LoadLE<int32_t>(loaded, offset);
}

struct SizeTotals {
  int64_t& bytes;
  int64_t& count;
  int64_t& oldest;
  bool all_files;
};

// Walks the open folder `dir` and its subfolders (ClassifySizeEntry: no
// symbolic link is ever followed, and a folder swapped for a link
// meanwhile is not entered).
void WalkFolder(int fd, int depth, SizeTotals& t) {
  (void)base::ReadFolderEntries(fd, [&](const char* name, unsigned char type) {
    struct stat st {};
    switch (ClassifySizeEntry(fd, name, type, t.all_files, st)) {
      case SizeEntry::kFolder:
        if (depth + 1 <= kMaxFolderDepth) {
          base::UniqueFd sub(openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (sub) WalkFolder(sub.get(), depth + 1, t);
        }
        break;
      case SizeEntry::kFile:
        t.bytes = AddSizes(t.bytes, static_cast<int64_t>(st.st_size));
        t.count = AddSizes(t.count, 1);
        if (static_cast<int64_t>(st.st_mtime) < t.oldest) t.oldest = static_cast<int64_t>(st.st_mtime);
        break;
      case SizeEntry::kNone:
        break;
    }
  });
}

base::UniqueFd OpenFolder(const std::string& native) {
  return base::UniqueFd(open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The native path of `file` in the record's mailbox folder (not a folder
// tree's inbox: the per-account files lie in the mailbox folder itself).
base::Result<std::string> MailboxFile(const UserRecord& record, std::string_view file) {
  base::Result<std::string> folder = MailboxPath(record.MailboxFolder(), false, "");
  if (!folder) return folder.error();
  return base::NativePath(*folder) + std::string(file);
}

// The first `n` bytes of the native file `path` (relative to the open
// folder `dir`); "" when it cannot be opened (a symbolic link included),
// holds fewer bytes, or a read fails.
std::string ReadRecordFile(const std::string& path, size_t n, int dir = AT_FDCWD) {
  base::UniqueFd fd(openat(dir, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {};
  std::string out(n, '\0');
  if (base::ReadAt(fd.get(), std::as_writable_bytes(std::span(out)), 0) != static_cast<ssize_t>(n)) return {};
  return out;
}

std::span<const std::byte> AsBytes(const std::string& s) { return std::as_bytes(std::span(s)); }

}  // namespace

// ---------------------------------------------------------------------------
// Key-value files and the domain quota

std::string ReadKeyValueFile(std::string_view file_name, std::string_view key) {
  base::Result<std::string> text = base::ReadWholeFile(file_name);
  if (!text) return {};
  const std::string prefix = base::LowerAscii(key) + "=";
  for (const std::string& raw : base::SplitTextLines(*text)) {
    const std::string line = base::LowerAscii(StripComment(raw));
    if (line.compare(0, prefix.size(), prefix) == 0) return base::Trim(std::string_view(line).substr(prefix.size()));
    if (line.compare(0, 2, "*=") == 0) return base::Trim(std::string_view(line).substr(2));
  }
  return {};
}

int64_t ReadKeyValueNumber(std::string_view file_name, std::string_view key) {
  const std::string value = ReadKeyValueFile(file_name, key);
  return value.empty() ? 0 : base::StrToNum(value);
}

bool CheckDomainDiskQuota(std::string_view domain, const DomainRecord* record, int64_t* used_bytes,
                          std::string_view mailbox) {
  if (used_bytes != nullptr) *used_bytes = 0;
  int64_t quota = DomainField(domain, record, kDomainDiskQuotaOffset);
  if (quota == 0) {
    quota = ReadKeyValueNumber(TheConfig().GetFolders().config + std::string(kDiskQuotaFileName), domain);
  }
  if (quota <= 0) return true;

  int64_t used = 0;
  if (base::Result<std::string> folder = DomainMailFolder(base::LowerAscii(domain))) {
    // The mailbox named by the caller is a mailbox (it may get a figure);
    // any other folder is counted as it stands, through the figures it
    // holds, and nothing is written into it.
    struct stat named {};
    const bool have_named = !mailbox.empty() && stat(base::NativePath(mailbox).c_str(), &named) == 0;
    if (base::UniqueFd root = OpenFolder(*folder)) {
      DIR* stream = fdopendir(root.get());
      if (stream != nullptr) {
        (void)root.release();
        const int fd = dirfd(stream);
        while (dirent* e = readdir(stream)) {
          if (e->d_name[0] == '.') continue;  // ".", "..", and hidden folders are not mailboxes
          struct stat st {};
          if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
          const std::string sub = *folder + "/" + e->d_name;
          const bool is_named = have_named && st.st_dev == named.st_dev && st.st_ino == named.st_ino;
          used = AddSizes(used, is_named ? MailboxUsedBytes(sub) : FolderTreeUsedBytes(sub));
        }
        closedir(stream);
      }
    }
  }
  if (used_bytes != nullptr) *used_bytes = used;
  return used / 1024 < quota;
}

// ---------------------------------------------------------------------------
// Folder sizes and the mailbox quota

bool IsMessageFileName(std::string_view name) {
  return name.find(".imap") != std::string_view::npos || name.find(".tmp") != std::string_view::npos;
}

SizeEntry ClassifySizeEntry(int dir, const char* name, unsigned char type, bool all_files, struct stat& st) {
  // The type the folder tells spares the stat of a subfolder and of a file
  // that is not counted; where it tells none, the stat decides.
  if (type == DT_DIR) return SizeEntry::kFolder;
  if (type != DT_REG && type != DT_UNKNOWN) return SizeEntry::kNone;
  if (type == DT_REG && !all_files && !IsMessageFileName(name)) return SizeEntry::kNone;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return SizeEntry::kNone;
  if (S_ISDIR(st.st_mode)) return SizeEntry::kFolder;
  if (!S_ISREG(st.st_mode) || (!all_files && !IsMessageFileName(name))) return SizeEntry::kNone;
  return SizeEntry::kFile;
}

void FolderSize(std::string_view folder, int64_t& total_bytes, int64_t& file_count, bool all_files,
                int64_t& oldest_unix_time) {
  if (folder.empty()) return;
  base::UniqueFd root = OpenFolder(base::NativePath(folder));
  if (!root) return;
  SizeTotals totals{total_bytes, file_count, oldest_unix_time, all_files};
  WalkFolder(root.get(), 0, totals);
}

void FolderSizeAt(int folder_fd, int64_t& total_bytes, int64_t& file_count, bool all_files,
                  int64_t& oldest_unix_time) {
  const base::UniqueFd own(openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return;
  SizeTotals totals{total_bytes, file_count, oldest_unix_time, all_files};
  WalkFolder(own.get(), 0, totals);
}

bool CheckMailboxQuota(const UserRecord& record, int64_t message_size, std::string_view domain,
                       const DomainRecord* domain_record, int32_t* percentage, int mailbox_dir,
                       std::optional<struct stat>* mailbox_status) {
  if (percentage != nullptr) *percentage = 0;
  int64_t limit = 0;
  if (record.GetBool(user_offset::kLimitMailboxSize)) {
    limit = record.GetI32(user_offset::kLimitMailboxSizeValue);
  } else if (SettingOn(kIdDomainLimitsForAccounts)) {
    limit = DomainField(domain, domain_record, kDomainMailboxSizeOffset);
  }
  if (limit <= 0) return true;

  // The mailbox's running figure: what a walk of the mailbox would count,
  // without walking a mailbox that only received mail since.
  int64_t used = 0;
  if (base::Result<std::string> folder = MailboxPath(record.MailboxFolder(), false, "")) {
    used = MailboxUsedBytes(*folder, true, mailbox_dir, mailbox_status);
  }
  const int64_t size = message_size < 0 ? 0 : message_size;
  // The used bytes stop at INT64_MAX (AddSizes), which no limit admits; the
  // sum with the message stops there too.
  const int64_t kilobytes = AddSizes(used, size) / 1024;
  if (percentage != nullptr && SettingOn(kIdQuotaWarning)) {
    // Ties to even, as the stored percentages were always rounded.
    const double p = std::nearbyint(static_cast<double>(kilobytes) * 100.0 / static_cast<double>(limit));
    *percentage = p >= static_cast<double>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                                : static_cast<int32_t>(p);
  }
  return kilobytes <= limit;
}

// ---------------------------------------------------------------------------
// "limits.dat" and "useraccess.dat"

UserLimits ReadUserLimits(const UserRecord& record) {
  UserLimits limits;
  base::Result<std::string> path = MailboxFile(record, kLimitsFileName);
  if (!path) return limits;
  const std::string bytes = ReadRecordFile(*path, kUserLimitsSize);
  if (bytes.size() != kUserLimitsSize) return limits;
  limits.day = base::LoadLE<double>(AsBytes(bytes), 0);
  limits.messages = base::LoadLE<int32_t>(AsBytes(bytes), 8);
  limits.kilobytes = base::LoadLE<int32_t>(AsBytes(bytes), 12);
  return limits;
}

bool WriteUserLimits(const UserRecord& record, const UserLimits& limits) {
  base::Result<std::string> folder = MailboxPath(record.MailboxFolder(), false, "");
  if (!folder) return false;
  const std::string native = base::NativePath(*folder);
  if (!base::ForceDirectories(native)) return false;
  std::array<std::byte, kUserLimitsSize> rec{};
  base::StoreLE<double>(rec, 0, limits.day);
  base::StoreLE<int32_t>(rec, 8, limits.messages);
  base::StoreLE<int32_t>(rec, 12, limits.kilobytes);
  const std::string_view data(reinterpret_cast<const char*>(rec.data()), rec.size());
  return base::ReplaceFile(native + std::string(kLimitsFileName), data).ok();
}

namespace {

UserAccessTimes DecodeUserAccess(const std::string& bytes) {
  UserAccessTimes times;
  if (bytes.size() != kUserAccessSize) return times;
  times.last_sent = base::LoadLE<double>(AsBytes(bytes), 0);
  times.last_received = base::LoadLE<double>(AsBytes(bytes), 8);
  times.last_login = base::LoadLE<double>(AsBytes(bytes), 16);
  return times;
}

}  // namespace

UserAccessTimes ReadUserAccess(const UserRecord& record) {
  base::Result<std::string> path = MailboxFile(record, kUserAccessFileName);
  if (!path) return {};
  return DecodeUserAccess(ReadRecordFile(*path, kUserAccessSize));
}

UserAccessTimes ReadUserAccessHeld(int mailbox_dir) {
  return DecodeUserAccess(ReadRecordFile(std::string(kUserAccessFileName), kUserAccessSize, mailbox_dir));
}

StatisticsHold::StatisticsHold(int mailbox_dir, int operation) {
  int locked;
  do {
    locked = ::flock(mailbox_dir, operation);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) dir_ = mailbox_dir;
}

StatisticsHold::~StatisticsHold() {
  // The descriptor stays the caller's: the lock is let go by hand.
  if (dir_ >= 0) (void)::flock(dir_, LOCK_UN);
}

bool TouchUserAccessHeld(int mailbox_dir, int slot) {
  if (slot < 0 || slot > 2) return false;
  base::UniqueFd fd(::openat(mailbox_dir, kUserAccessFileName.data(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  std::array<std::byte, kUserAccessSize> rec{};
  // A short file (or one that cannot be read) counts as never.
  if (base::ReadAt(fd.get(), rec, 0) != static_cast<ssize_t>(rec.size())) rec.fill(std::byte{0});
  base::StoreLE<double>(rec, static_cast<size_t>(slot) * 8, base::LocalNow());
  return base::WriteAllAt(fd.get(), rec, 0);
}

bool TouchUserAccess(const UserRecord& record, int slot) {
  if (slot < 0 || slot > 2) return false;
  base::Result<std::string> folder = MailboxPath(record.MailboxFolder(), false, "");
  if (!folder) return false;
  base::UniqueFd dir(::open(base::NativePath(*folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && TouchUserAccess(dir.get(), slot);
}

bool TouchUserAccess(int mailbox_dir, int slot) {
  if (slot < 0 || slot > 2) return false;
  // Senders, deliveries and logins of one account change the file from
  // several threads and processes: the read-modify-write runs under the
  // mailbox's statistics hold, so no update of another time is lost.
  const StatisticsHold hold(mailbox_dir, LOCK_EX);
  return hold.held() && TouchUserAccessHeld(mailbox_dir, slot);
}

// ---------------------------------------------------------------------------
// Local-address tests

bool IsLocalUser(std::string_view address) {
  UserRecord record;
  if (FindUserByAddress(address, record, true)) return true;
  const std::string domain = AddressDomainPart(address);
  if (domain.empty() || !IsLocalDomain(domain)) return false;
  DomainRecord dom{};
  if (!LoadDomainConfig(domain, dom, true)) return false;
  if (base::LoadLE<uint8_t>(dom, domain_offset::kDomainType) != 2) return false;
  const std::string target = base::Trim(base::LoadShortText(dom, domain_offset::kRealDomain, 62));
  if (target.empty()) return false;
  return FindUserByAddress(AddressLocalPart(address) + "@" + target, record, true);
}

bool IsLocalAddressList(std::string_view list, int32_t count, bool any_mode) {
  if (count <= 0 && !list.empty()) count = 1;
  std::vector<std::string> items;
  (void)base::SplitString(list, ';', items, false);
  const size_t n = std::min(items.size(), static_cast<size_t>(std::max<int32_t>(count, 0)));
  bool tested = false;
  for (size_t i = 0; i < n; ++i) {
    const std::string item = base::Trim(items[i]);
    // An empty item (a count past the end of the list, ";;") is no address:
    // it neither makes the list local nor spoils an otherwise local one.
    if (item.empty()) continue;
    std::string alias;
    std::string domain;
    SplitAddress(item, alias, domain);
    const bool local = IsLocalDomain(domain);
    if (any_mode && local) return true;
    if (!any_mode && !local) return false;
    tested = true;
  }
  return !any_mode && tested;
}

bool FindDomainByBinding(std::string_view ip, int32_t& index) {
  const int32_t n = DomainCount();
  for (int32_t i = 0; i < n; ++i) {
    if (IsMemberOf(ip, GetDomainBinding(i), false)) {
      index = i;
      return true;
    }
  }
  return false;
}

}  // namespace store
