#include "store/accounts/user_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/date_time.h"
#include "base/files/atomic_file.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/record.h"
#include "base/string_unit.h"
#include "store/accounts/account_file.h"
#include "store/accounts/groups.h"
#include "store/accounts/mailbox_names.h"
#include "store/accounts/quotas.h"
#include "store/config/config.h"
#include "store/config/settings_record.h"
#include "store/domains/addresses.h"
#include "store/domains/domains.h"

namespace store {
namespace {

constexpr size_t kRecordSize = kUserDailyStatsSize;
constexpr size_t kCounters = 6;
// Counter positions in a record, in record order.
enum Counter : size_t { kReceived, kSent, kSentOut, kReceivedBytes, kSentBytes, kSentOutBytes };

// Records are read in chunks of this many.
constexpr size_t kReadChunkRecords = 2048;

constexpr std::string_view kReportHeader =
    "[Domain],[Alias],[Received Messages],[Received Amount],[Sent Messages],[Sent Amount],"
    "[Sent Out Messages],[Sent Out Amount],[Last Sent],[Last Received],[Last Login],"
    "[Messages Count],[Messages Amount]";

struct DailyStats {
  double day = 0;
  std::array<int32_t, kCounters> counters{};
};

DailyStats DecodeRecord(std::span<const std::byte> bytes) {
  DailyStats s;
  s.day = base::LoadLE<double>(bytes, 0);
  for (size_t i = 0; i < kCounters; ++i) s.counters[i] = base::LoadLE<int32_t>(bytes, 8 + 4 * i);
  return s;
}

std::array<std::byte, kRecordSize> EncodeRecord(const DailyStats& s) {
  std::array<std::byte, kRecordSize> bytes{};
  base::StoreLE<double>(bytes, 0, s.day);
  for (size_t i = 0; i < kCounters; ++i) base::StoreLE<int32_t>(bytes, 8 + 4 * i, s.counters[i]);
  return bytes;
}

int32_t SaturatingAdd(int32_t a, int32_t b) {
  const int64_t sum = static_cast<int64_t>(a) + b;
  return static_cast<int32_t>(
      std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// The whole day of a stored day number; nullopt for a value that is no
// calendar day (not finite, or outside the years 1..9999).
std::optional<double> CalendarDay(double day) {
  if (!std::isfinite(day) || day < base::kMinDayNumber || day >= base::kMaxDayNumber + 1) return std::nullopt;
  return std::floor(day);
}

int YearOf(double day) { return base::DecodeDateTime(day).year; }

std::string YearFileName(int year) {
  char name[16];
  std::snprintf(name, sizeof name, "%04d.dat", year);
  return name;
}

// ---------------------------------------------------------------------------
// Files

// The regular file `name` of the open folder `dir`, read-only, or (with
// `create`) read-write and made when missing; never through a symbolic
// link, and never blocking on a special file. `st` gets its status. An
// invalid descriptor when it is missing (without `create`), is no regular
// file, or cannot be opened.
base::UniqueFd OpenRecordFile(int dir, const std::string& name, bool create, struct stat& st) {
  base::UniqueFd fd(::openat(dir, name.c_str(),
                             O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? (O_RDWR | O_CREAT) : O_RDONLY), 0600));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return fd;
}

// Calls `f(const DailyStats&)` for every whole record of the open file `fd`
// from its start. False when a read fails (the records before were given).
template <typename F>
bool ForEachRecord(int fd, F&& f) {
  std::vector<std::byte> buffer(kReadChunkRecords * kRecordSize);
  size_t filled = 0;
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data() + filled, buffer.size() - filled, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;  // a partial record at the end is not a record
    offset += n;
    filled += static_cast<size_t>(n);
    const size_t whole = filled / kRecordSize * kRecordSize;
    for (size_t at = 0; at < whole; at += kRecordSize) {
      f(DecodeRecord(std::span<const std::byte>(buffer.data() + at, kRecordSize)));
    }
    std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(whole), buffer.begin() + static_cast<std::ptrdiff_t>(filled),
              buffer.begin());
    filled -= whole;
  }
}

// The whole-record bytes of the regular file at native `path`, appended to
// `out`. True also when the file does not exist.
bool AppendWholeRecords(const std::string& path, std::string& out, int dir = AT_FDCWD) {
  base::UniqueFd fd(::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return errno == ENOENT;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string bytes;
  if (!base::ReadAll(fd.get(), bytes)) return false;
  out.append(bytes, 0, bytes.size() / kRecordSize * kRecordSize);
  return true;
}

// Moves "userstat.dat" (`fd`) of the mailbox folder open as `dir`, under
// its statistics hold, into "~stat/<year>.dat", the year folder opened
// beneath it without following a link. A missing year file is made by renaming (never
// replacing one that appears meanwhile); an existing one gets the file's
// whole records appended (the year file is replaced as a whole), after
// which "userstat.dat" is removed. False when nothing was moved: then both
// files are as they were.
bool MoveToYearFile(int dir, int fd, int year) {
  const std::string folder_name(kUserStatYearFolder);
  const std::string name(kUserStatFileName);
  base::Result<base::UniqueFd> year_folder = base::OpenFolderBeneath(dir, folder_name, true);
  if (!year_folder) return false;
  const std::string target = YearFileName(year);
  if (::renameat2(dir, name.c_str(), year_folder->get(), target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) return false;

  std::string merged;
  if (!AppendWholeRecords(target, merged, year_folder->get())) return false;
  struct stat own {};
  if (fstat(fd, &own) != 0) return false;
  std::string current(static_cast<size_t>(own.st_size) / kRecordSize * kRecordSize, '\0');
  const std::span<std::byte> wanted = std::as_writable_bytes(std::span(current));
  if (base::ReadAt(fd, wanted, 0) != static_cast<ssize_t>(wanted.size())) return false;
  merged += current;
  if (!base::ReplaceFileAt(year_folder->get(), target, merged).ok()) return false;
  // The records are in the year file now; the old file must not count
  // them a second time.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && ::ftruncate(fd, 0) != 0) return false;
  return true;
}

// Adds `inc` to today's record of "userstat.dat" in the mailbox folder
// open as `dir`, whose statistics hold the caller holds exclusive: no one
// else changes or moves the file meanwhile.
bool AddToStatFileHeld(int dir, const UserStatIncrements& inc) {
  const std::optional<double> today = CalendarDay(base::LocalNow());
  if (!today) return false;
  const std::string name(kUserStatFileName);
  const std::array<int32_t, kCounters> add = {inc.received,       inc.sent,       inc.sent_out,
                                              inc.received_bytes, inc.sent_bytes, inc.sent_out_bytes};
  bool moved = false;
  for (;;) {
    struct stat st {};
    const base::UniqueFd fd = OpenRecordFile(dir, name, true, st);
    if (!fd) return false;
    const off_t size = st.st_size;
    const off_t whole = size / static_cast<off_t>(kRecordSize) * static_cast<off_t>(kRecordSize);
    off_t position = (size + static_cast<off_t>(kRecordSize) - 1) / static_cast<off_t>(kRecordSize) *
                     static_cast<off_t>(kRecordSize);
    DailyStats record;
    if (whole > 0) {
      std::array<std::byte, kRecordSize> last_bytes{};
      if (base::ReadAt(fd.get(), last_bytes, whole - static_cast<off_t>(kRecordSize)) !=
          static_cast<ssize_t>(kRecordSize)) {
        return false;
      }
      const DailyStats last = DecodeRecord(last_bytes);
      const std::optional<double> last_day = CalendarDay(last.day);
      if (last_day && *last_day == *today) {
        record = last;
        position = whole - static_cast<off_t>(kRecordSize);
      } else if (last_day && !moved && YearOf(*last_day) != YearOf(*today)) {
        // One move per call: afterwards "userstat.dat" is a new file, read
        // from the start.
        moved = true;
        if (MoveToYearFile(dir, fd.get(), YearOf(*last_day))) continue;
      }
    }
    record.day = *today;
    for (size_t i = 0; i < kCounters; ++i) record.counters[i] = SaturatingAdd(record.counters[i], add[i]);
    const std::array<std::byte, kRecordSize> bytes = EncodeRecord(record);
    if (position > size) {
      // A partial record at the end: the new one starts at the next
      // boundary, the gap is zero-filled.
      std::vector<std::byte> padded(static_cast<size_t>(position - size), std::byte{0});
      padded.insert(padded.end(), bytes.begin(), bytes.end());
      return base::WriteAllAt(fd.get(), padded, size);
    }
    return base::WriteAllAt(fd.get(), bytes, position);
  }
}

// ---------------------------------------------------------------------------
// Reading a range

struct Sums {
  std::array<int64_t, kCounters> v{};
  void Add(const DailyStats& s) {
    for (size_t i = 0; i < kCounters; ++i) v[i] += s.counters[i];
  }
  void Add(const Sums& o) {
    for (size_t i = 0; i < kCounters; ++i) v[i] += o.v[i];
  }
};

struct Range {
  double from = 0;
  double to = 0;
  bool per_day = false;
};

// The records of the mailbox folder open as `dir` whose day lies in the
// range: their sums, and with `range.per_day` the sums of each day. The
// caller holds the folder's statistics hold, which keeps a rollover from
// moving records between the files while they are read. Missing or
// unreadable files add nothing.
Sums ReadMailboxStatsHeld(int dir, const Range& range, std::map<double, Sums>* days) {
  Sums total;
  auto take = [&](const DailyStats& s) {
    const std::optional<double> day = CalendarDay(s.day);
    if (!day || *day < range.from || *day > range.to) return;
    total.Add(s);
    if (days != nullptr) (*days)[*day].Add(s);
  };
  struct stat st {};
  if (const base::UniqueFd current = OpenRecordFile(dir, std::string(kUserStatFileName), false, st)) {
    (void)ForEachRecord(current.get(), take);
  }
  if (range.from > range.to) return total;

  const int first_year = YearOf(range.from);
  const int last_year = YearOf(range.to);
  const int year_fd =
      ::openat(dir, std::string(kUserStatYearFolder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (year_fd < 0) return total;
  DIR* years = ::fdopendir(year_fd);
  if (years == nullptr) {
    ::close(year_fd);
    return total;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(years)) {
    const std::string_view name = e->d_name;
    if (name.size() != 8 || name.substr(4) != ".dat") continue;
    if (!std::all_of(name.begin(), name.begin() + 4, base::IsAsciiDigit)) continue;
    const int year = std::stoi(std::string(name.substr(0, 4)));
    if (year >= first_year && year <= last_year) names.emplace_back(name);
  }
  for (const std::string& name : names) {
    if (const base::UniqueFd fd = OpenRecordFile(::dirfd(years), name, false, st)) (void)ForEachRecord(fd.get(), take);
  }
  ::closedir(years);
  return total;
}

// The counters (and the times, when `times` is given) of the mailbox
// folder `folder` (native), read under one shared statistics hold: one
// state of both files. Nothing is read when the folder cannot be opened
// or held.
Sums ReadMailboxStats(const std::string& folder, const Range& range, std::map<double, Sums>* days,
                      UserAccessTimes* times) {
  const base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  const StatisticsHold hold(dir.get(), LOCK_SH);
  if (!hold.held()) return {};
  if (times != nullptr) *times = ReadUserAccessHeld(dir.get());
  return ReadMailboxStatsHeld(dir.get(), range, days);
}

// ---------------------------------------------------------------------------
// The report

// A report line's values before formatting.
struct LineValues {
  Sums sums;
  std::array<double, 3> times{};  // last sent, last received, last login
  int64_t message_count = 0;
  int64_t message_bytes = 0;
};

// Domain and alias texts: quoted only when they would break the line.
std::string CsvText(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string TimeText(double t) {
  if (t == 0) return "";
  return base::FormatDateTime("yyyy/mm/dd hh:nn:ss", t);
}

bool IsAmount(size_t counter) { return counter >= kReceivedBytes; }

int64_t Shown(size_t counter, int64_t value) { return IsAmount(counter) ? value / 1024 : value; }

// The six counter columns in report order (received, received amount,
// sent, sent amount, sent out, sent-out amount) as record counter indexes.
constexpr std::array<size_t, kCounters> kColumnOrder = {kReceived,  kReceivedBytes, kSent,
                                                        kSentBytes, kSentOut,       kSentOutBytes};

std::string FormatLine(std::string_view domain, std::string_view alias, const LineValues& v,
                       const std::map<double, Sums>* days, const Range& range) {
  std::string line = CsvText(domain) + "," + CsvText(alias);
  for (size_t counter : kColumnOrder) {
    line += ',';
    if (days == nullptr) {
      line += std::to_string(Shown(counter, v.sums.v[counter]));
      continue;
    }
    for (double d = range.from; d <= range.to; d += 1) {
      auto it = days->find(d);
      line += std::to_string(it == days->end() ? 0 : Shown(counter, it->second.v[counter]));
      line += ';';
    }
  }
  for (double t : v.times) line += "," + TimeText(t);
  line += "," + std::to_string(v.message_count) + "," + std::to_string(v.message_bytes / 1024);
  return line;
}

struct FilterItem {
  std::string domain_pattern;
  bool has_alias = false;
  std::string alias;
};

struct Filter {
  bool all = false;
  std::vector<FilterItem> items;

  bool SelectsDomain(std::string_view domain) const {
    if (all) return true;
    return std::any_of(items.begin(), items.end(),
                       [&](const FilterItem& i) { return base::MatchWildcard(domain, i.domain_pattern); });
  }
  bool SelectsAccount(std::string_view domain, const UserRecord& record) const {
    if (all) return true;
    const std::string aliases = record.Aliases();
    return std::any_of(items.begin(), items.end(), [&](const FilterItem& i) {
      return base::MatchWildcard(domain, i.domain_pattern) && (!i.has_alias || IsAliasMemberOf(i.alias, aliases, domain));
    });
  }
};

Filter ParseFilter(std::string_view text) {
  Filter f;
  const std::string trimmed = base::Trim(text);
  if (trimmed.empty() || trimmed == "*") {
    f.all = true;
    return f;
  }
  std::vector<std::string> parts;
  (void)base::SplitString(trimmed, ';', parts, true);
  for (const std::string& part : parts) {
    std::string item = base::LowerAscii(part);
    if (!item.empty() && item.front() == '@') item.erase(0, 1);
    if (item.empty()) continue;
    FilterItem fi;
    if (item.find('@') == std::string::npos) {
      fi.domain_pattern = item;
    } else {
      fi.has_alias = true;
      SplitAddress(item, fi.alias, fi.domain_pattern);
    }
    f.items.push_back(std::move(fi));
  }
  return f;
}

// The mail folder (setting 23; a relative one lies in the installation
// folder), native, ending in "/"; nullopt when it is not set.
std::optional<std::string> MailRootFolder() {
  base::Result<std::string> root = MailRoot();
  if (!root) return std::nullopt;
  return *root + "/";
}

// The report's text, written to a temporary file beside its target and
// renamed over the target when complete.
class ReportFile {
 public:
  ~ReportFile() {
    if (fd_) {
      fd_.reset();
      ::unlink(temp_.c_str());
    }
  }

  bool Open(const std::string& target) {
    target_ = target;
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string("./") : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty()) return false;
    temp_ = folder + "." + name + ".XXXXXX";
    fd_.reset(::mkstemp(temp_.data()));
    return static_cast<bool>(fd_);
  }

  void Line(std::string_view text) {
    buffer_.append(text);
    buffer_.append("\r\n");
    if (buffer_.size() >= kFlushBytes) Flush();
  }

  bool Commit() {
    Flush();
    struct stat st {};
    const mode_t mode = ::stat(target_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
    ok_ = ok_ && ::fchmod(fd_.get(), mode) == 0 && ::fsync(fd_.get()) == 0;
    ok_ = ::close(fd_.release()) == 0 && ok_;
    if (ok_ && ::rename(temp_.c_str(), target_.c_str()) == 0) return true;
    ::unlink(temp_.c_str());
    return false;
  }

 private:
  static constexpr size_t kFlushBytes = 1 << 16;

  void Flush() {
    if (ok_ && !buffer_.empty()) ok_ = base::WriteAll(fd_.get(), buffer_);
    buffer_.clear();
  }

  std::string target_;
  std::string temp_;
  base::UniqueFd fd_;
  std::string buffer_;
  bool ok_ = true;
};

}  // namespace

bool UpdateUserStatistics(const UserRecord& record, const UserStatIncrements& increments) {
  return UpdateMailboxStatistics(record, increments, -1);
}

bool UpdateUserStatistics(int mailbox_dir, const UserStatIncrements& increments) {
  return UpdateMailboxStatistics(mailbox_dir, increments, -1);
}

bool UpdateMailboxStatistics(const UserRecord& record, const UserStatIncrements& increments, int access_slot) {
  const std::string field = record.MailboxFolder();
  if (field.empty()) return false;
  base::Result<std::string> box = MailboxPath(field, false, "");
  if (!box) return false;
  const std::string folder = base::NativePath(*box);
  if (folder.empty()) return false;
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && UpdateMailboxStatistics(dir.get(), increments, access_slot);
}

bool UpdateMailboxStatistics(int mailbox_dir, const UserStatIncrements& increments, int access_slot) {
  const StatisticsHold hold(mailbox_dir, LOCK_EX);
  if (!hold.held()) return false;
  const bool counted = AddToStatFileHeld(mailbox_dir, increments);
  const bool touched = access_slot < 0 || access_slot > 2 || TouchUserAccessHeld(mailbox_dir, access_slot);
  return counted && touched;
}

bool ExportUserStatistics(std::string_view from, std::string_view to, std::string_view filter,
                          std::string_view out_file, int mode) {
  if (out_file.empty()) return false;
  ReportFile out;
  if (!out.Open(base::NativePath(out_file))) return false;

  const Range range{ParseSlashDate(from), ParseSlashDate(to), mode == 1};
  const Filter selection = ParseFilter(filter);
  out.Line(kReportHeader);

  LineValues all;
  auto add_to_all = [&all](const LineValues& v) {
    all.sums.Add(v.sums);
    for (size_t i = 0; i < all.times.size(); ++i) all.times[i] = std::max(all.times[i], v.times[i]);
    all.message_count = AddSizes(all.message_count, v.message_count);
    all.message_bytes = AddSizes(all.message_bytes, v.message_bytes);
  };

  (void)DomainCount();  // takes up the database's table when it is due
  for (const std::string& domain : DomainNames()) {
    if (!selection.SelectsDomain(domain)) continue;
    UserEnumHandle handle;
    if (!EnumUsersBegin(domain, handle, "", 0, 0)) continue;
    while (!EnumUsersNext(handle)) {
      const UserRecord& account = handle.record;
      if (account.Kind() != kUserAccount || !selection.SelectsAccount(domain, account)) continue;
      LineValues v;
      std::map<double, Sums> days;
      UserAccessTimes times;
      base::Result<std::string> box = MailboxPath(account.MailboxFolder(), false, "");
      if (box) {
        v.sums = ReadMailboxStats(base::NativePath(*box), range, range.per_day ? &days : nullptr, &times);
        int64_t oldest = std::numeric_limits<int64_t>::max();
        FolderSize(*box, v.message_bytes, v.message_count, false, oldest);
      }
      v.times = {times.last_sent, times.last_received, times.last_login};
      out.Line(FormatLine(domain, account.PrimaryAlias(), v, range.per_day ? &days : nullptr, range));
      add_to_all(v);
    }
    EnumUsersEnd(handle);
  }

  if (base::Trim(filter).empty()) {
    LineValues v;
    if (std::optional<std::string> root = MailRootFolder()) v.sums = ReadMailboxStats(*root, range, nullptr, nullptr);
    out.Line(FormatLine("-", "-", v, nullptr, range));
    add_to_all(v);
  }
  out.Line(FormatLine("*", "*", all, nullptr, range));
  return out.Commit();
}

}  // namespace store
