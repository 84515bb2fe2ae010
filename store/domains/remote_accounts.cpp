#include "store/domains/remote_accounts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/failure_note.h"
#include "base/files/atomic_file.h"
#include "base/files/paths.h"
#include "base/files/record_file.h"
#include "base/files/system_unit.h"
#include "store/accounts/account_file.h"
#include "store/config/config.h"
#include "store/config/config_hold.h"
#include "store/config/locks.h"
#include "store/config/record_serial.h"
#include "store/config/scramble.h"
#include "store/network.h"

namespace store {

namespace {

constexpr uint32_t kWorkFileCapacity = 255;

std::string RemoteFilePath() { return TheConfig().GetFolders().config + std::string(kRemoteAccountsFile); }

// The content of "remote.cfg": empty when the file does not exist, nullopt
// when it exists but cannot be read.
std::optional<std::string> ReadRemoteFile() {
  const std::string path = RemoteFilePath();
  struct stat st {};
  if (lstat(base::NativePath(path).c_str(), &st) != 0 && errno == ENOENT) return std::string();
  base::Result<std::string> bytes = base::ReadWholeFile(path);
  // Why the file is not read (whole) is told to the host (base/failure_note.h).
  if (!bytes) {
    base::NoteFailure(base::FailureKind::kNotRead, bytes.error().message);
    return std::nullopt;
  }
  if (const std::string damage = base::CutRecordDamage(path, static_cast<int64_t>(bytes->size()), kRemoteAccountSize);
      !damage.empty()) {
    base::NoteFailure(base::FailureKind::kNotRead, damage + ": they were not read");
  }
  return std::move(*bytes);
}

// The content of "remote.cfg" for a change, as ReadRemoteFile reads it;
// nullopt, with the reason noted, also for a damaged file (a size that is
// not a whole number of records): it is never written over, since what
// would be written drops its cut bytes.
std::optional<std::string> ReadRemoteFileForChange() {
  std::optional<std::string> file = ReadRemoteFile();
  if (!file) return std::nullopt;
  if (const std::string damage =
          base::CutRecordDamage(RemoteFilePath(), static_cast<int64_t>(file->size()), kRemoteAccountSize);
      !damage.empty()) {
    base::NoteFailure(base::FailureKind::kNotStored, damage + "; it is not changed");
    return std::nullopt;
  }
  return file;
}

void TellPop3() { (void)Network().NotifyComponent(Component::kPop3, 0); }

// Unlinks a plain file (or a link itself); folders are left alone.
void UnlinkWorkFile(const std::string& name) {
  base::Result<std::string> path = WorkFilePath(name);
  if (!path || path->empty()) return;
  const std::string native = base::NativePath(*path);
  struct stat st {};
  if (lstat(native.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) (void)unlink(native.c_str());
}

// The file a work-file name stands for, as a key to compare: the absolute
// native path (a relative name in the configuration folder) with empty and
// "." components dropped and ".." taking back the component before it, so
// "work//a.uid", "./work/a.uid" and "work/x/../a.uid" give one key; "" for
// an empty name. Lexical only: the file need not exist.
std::string WorkFileKey(std::string_view name) {
  if (name.empty()) return {};
  std::string native = base::NativePath(name);
  if (native.front() != '/') native = base::NativePath(TheConfig().GetFolders().config) + "/" + native;
  std::vector<std::string_view> parts;
  std::string_view rest = native;
  while (!rest.empty()) {
    const size_t end = rest.find('/');
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string key;
  for (const std::string_view part : parts) {
    key += '/';
    key += part;
  }
  return key;
}

// The index of the account `serial` in `file`: `index` while it is that
// account, else the first record that is; -1 when none is.
int32_t FindAccount(std::string_view file, uint64_t serial, int32_t index) {
  RemoteAccountRecord at;
  if (RemoteAccountAt(file, index, at) && at.Serial() == serial) return index;
  const int32_t count = static_cast<int32_t>(RemoteAccountCount(file));
  for (int32_t k = 0; k < count; ++k) {
    if (RemoteAccountAt(file, k, at) && at.Serial() == serial) return k;
  }
  return -1;
}

}  // namespace

uint64_t RemoteAccountRecord::StoredSerial() const { return GetSerial(data() + remote_offset::kSerial); }

void RemoteAccountRecord::SetStoredSerial(uint64_t serial) { PutSerial(data() + remote_offset::kSerial, serial); }

uint64_t RemoteAccountRecord::Serial() const {
  const uint64_t stored = StoredSerial();
  if (stored != 0) return stored;
  return DerivedSerial(GetText(remote_offset::kAccountName, 63) + '\0' +
                       GetText(remote_offset::kWorkFileBase, kWorkFileCapacity));
}

bool MergeRemoteAccountChanges(const RemoteAccountRecord& loaded, const RemoteAccountRecord& mine,
                               RemoteAccountRecord& stored) {
  static const std::vector<base::MergeUnit> units = [] {
    std::vector<base::MergeUnit> all = base::MergeUnitsOf(kRemoteAccountFields, kRemoteAccountSize);
    std::erase_if(all, [](const base::MergeUnit& u) { return u.offset == remote_offset::kSchedule; });
    return all;
  }();
  (void)base::MergeChangedUnits(units, loaded.span(), mine.span(), stored.span());
  auto schedule_of = [](const RemoteAccountRecord& r) {
    ScheduleRecord s;
    std::memcpy(s.data(), r.data() + remote_offset::kSchedule, kScheduleSize);
    return s;
  };
  ScheduleRecord merged = schedule_of(stored);
  const bool fits = MergeScheduleChanges(schedule_of(loaded), schedule_of(mine), merged);
  std::memcpy(stored.data() + remote_offset::kSchedule, merged.data(), kScheduleSize);
  return fits;
}

base::Result<std::string> WorkFilePath(std::string_view name) {
  if (name.empty()) return std::string();
  const std::string native = base::NativePath(name);
  if (native.empty() || native.front() != '/') return ConfigFilePath(name);
  if (native.find('\0') != std::string::npos) {
    return base::MakeError(base::ErrorCode::kUnsafePath, "a work file name holds a NUL byte");
  }
  for (size_t at = 1; at <= native.size();) {
    size_t end = native.find('/', at);
    if (end == std::string::npos) end = native.size();
    const std::string_view part = std::string_view(native).substr(at, end - at);
    if (part.empty() || part == "." || part == "..") {
      return base::MakeError(base::ErrorCode::kUnsafePath, "a work file name is not a plain path");
    }
    at = end + 1;
  }
  return base::StoredPath(native);
}

size_t RemoteAccountCount(std::string_view file) { return file.size() / kRemoteAccountSize; }

bool RemoteAccountAt(std::string_view file, int32_t index, RemoteAccountRecord& out) {
  if (index < 0 || static_cast<size_t>(index) >= RemoteAccountCount(file)) return false;
  std::memcpy(out.data(), file.data() + static_cast<size_t>(index) * kRemoteAccountSize, kRemoteAccountSize);
  ScrambleBuffer(out.span(), 0);
  return true;
}

std::string RemoteAccountStored(const RemoteAccountRecord& record) {
  RemoteAccountRecord copy = record;
  ScrambleBuffer(copy.span(), 0);
  return std::string(reinterpret_cast<const char*>(copy.data()), kRemoteAccountSize);
}

std::vector<std::string> RemoteAccountWorkFiles(const RemoteAccountRecord& record) {
  const std::string base_name = record.GetText(remote_offset::kWorkFileBase, kWorkFileCapacity);
  if (base_name.empty()) return {};
  return {base_name, base_name + ".hdr", base_name + ".dom", base_name + ".rt"};
}

int32_t WorkFileNameUsedBy(std::string_view file, const RemoteAccountRecord& record, int32_t index) {
  const std::string name = record.GetText(remote_offset::kWorkFileBase, kWorkFileCapacity);
  if (name.empty()) return -1;
  // One file by its normalised path, or, where it exists, by its device
  // and inode (a link or another route to it).
  const std::string own = WorkFileKey(name);
  struct stat own_st {};
  const bool own_exists = stat(own.c_str(), &own_st) == 0;
  const int32_t count = static_cast<int32_t>(RemoteAccountCount(file));
  for (int32_t k = 0; k < count; ++k) {
    RemoteAccountRecord other;
    if (k == index || !RemoteAccountAt(file, k, other)) continue;
    const std::string other_name = other.GetText(remote_offset::kWorkFileBase, kWorkFileCapacity);
    if (other_name.empty()) continue;
    if (other_name == name) return k;
    const std::string theirs = WorkFileKey(other_name);
    if (theirs == own) return k;
    struct stat st {};
    if (own_exists && stat(theirs.c_str(), &st) == 0 && st.st_dev == own_st.st_dev && st.st_ino == own_st.st_ino) {
      return k;
    }
  }
  return -1;
}

int32_t WorkFileNameUsedBy(const RemoteAccountRecord& record, int32_t index) {
  std::optional<std::string> file = ReadRemoteFile();
  return file ? WorkFileNameUsedBy(*file, record, index) : -1;
}

int32_t ReadRemoteAccount(RemoteAccountRecord& record, int32_t index) {
  std::optional<std::string> file = ReadRemoteFile();
  if (!file) return 0;
  (void)RemoteAccountAt(*file, index, record);
  return static_cast<int32_t>(RemoteAccountCount(*file));
}

int32_t ReadRemoteAccounts(std::vector<RemoteAccountRecord>& records) {
  records.clear();
  std::optional<std::string> file = ReadRemoteFile();
  if (!file) return 0;
  const int32_t count = static_cast<int32_t>(RemoteAccountCount(*file));
  records.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) (void)RemoteAccountAt(*file, i, records[static_cast<size_t>(i)]);
  return count;
}

bool WriteRemoteAccount(const RemoteAccountRecord& record, int32_t index, int32_t* written_at, int32_t* used_by,
                        const RemoteAccountTarget& target) {
  const std::optional<uint64_t> account = target.serial != nullptr   ? std::optional<uint64_t>(*target.serial)
                                          : target.loaded != nullptr ? std::optional<uint64_t>(target.loaded->Serial())
                                                                     : std::nullopt;
  bool ok = false;
  {
    // The file is read, the record placed and the file replaced under one
    // hold across processes, so no other process's change is lost.
    ConfigChangeHold hold;
    std::optional<std::string> file = ReadRemoteFileForChange();
    RemoteAccountRecord placed = record;
    bool placeable = file.has_value() && index >= -1;
    if (placeable && account) {
      // The account the caller loaded, wherever it is now, with only what
      // the caller changed written onto it.
      index = FindAccount(*file, *account, index);
      if (index < 0 && target.gone != nullptr) *target.gone = true;
      placeable = index >= 0;
      if (placeable && target.loaded != nullptr) {
        placeable = RemoteAccountAt(*file, index, placed) && MergeRemoteAccountChanges(*target.loaded, record, placed);
      }
    }
    if (placeable) {
      const size_t count = RemoteAccountCount(*file);
      const size_t at = index == -1 ? count : static_cast<size_t>(index);
      const int32_t other = at <= count ? WorkFileNameUsedBy(*file, placed, static_cast<int32_t>(at)) : -1;
      if (other >= 0 && used_by != nullptr) *used_by = other;
      if (at <= count && other < 0) {
        // The serial is the file's: a new one for an append, the record's
        // own for an overwrite (one stored without gets the one it is
        // known by).
        RemoteAccountRecord old;
        const uint64_t serial = at == count                                             ? NewRecordSerial()
                                : RemoteAccountAt(*file, static_cast<int32_t>(at), old) ? old.Serial()
                                                                                        : NewRecordSerial();
        placed.SetStoredSerial(serial);
        const std::string stored = RemoteAccountStored(placed);
        if (at == count) {
          file->append(stored);
        } else {
          file->replace(at * kRemoteAccountSize, kRemoteAccountSize, stored);
        }
        ok = base::ReplaceFile(RemoteFilePath(), *file, base::FileMode::kSecret).ok();
        if (ok && written_at != nullptr) *written_at = static_cast<int32_t>(at);
        if (ok && target.written_serial != nullptr) *target.written_serial = serial;
        if (ok && target.appended != nullptr) *target.appended = at == count;
      }
    }
  }
  TellPop3();
  return ok;
}

bool DeleteRemoteAccountRecord(int32_t index, const uint64_t* serial, bool* gone, RemoteAccountRecord* removed) {
  bool ok = false;
  {
    ConfigChangeHold hold;
    std::optional<std::string> file = ReadRemoteFileForChange();
    if (file && serial != nullptr) {
      index = FindAccount(*file, *serial, index);
      if (index < 0 && gone != nullptr) *gone = true;
    }
    RemoteAccountRecord rec;
    if (file && RemoteAccountAt(*file, index, rec)) {
      const size_t count = RemoteAccountCount(*file);
      const size_t at = static_cast<size_t>(index) * kRemoteAccountSize;
      std::string rest = file->substr(0, at) +
                         file->substr(at + kRemoteAccountSize, count * kRemoteAccountSize - at - kRemoteAccountSize);
      ok = base::ReplaceFile(RemoteFilePath(), rest, base::FileMode::kSecret).ok();
      // The files go only once the account is gone from the new file.
      if (ok) {
        for (const std::string& name : RemoteAccountWorkFiles(rec)) UnlinkWorkFile(name);
        if (removed != nullptr) *removed = rec;
      }
    }
  }
  TellPop3();
  return ok;
}

base::Result<base::CutRecordAside> RepairRemoteAccountsFile() {
  base::Result<base::CutRecordAside> done = [] {
    ConfigChangeHold hold;
    return base::SetCutRecordAside(RemoteFilePath(), kRemoteAccountSize, base::FileMode::kSecret);
  }();
  if (done && done->cut_bytes > 0) TellPop3();
  return done;
}

}  // namespace store
