#include "store/config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/failure_note.h"
#include "base/files/atomic_file.h"
#include "base/files/fd_io.h"
#include "base/files/file_unit.h"
#include "base/files/paths.h"
#include "base/files/record_file.h"
#include "base/files/system_unit.h"
#include "base/record.h"
#include "base/reuse_pool.h"
#include "base/string_unit.h"
#include "base/unload.h"
#include "store/accounts/account_cache.h"
#include "store/config/config_hold.h"
#include "store/config/config_text.h"
#include "store/config/domain_table_damage.h"
#include "store/config/db_library.h"
#include "store/config/locks.h"
#include "store/config/message_texts.h"
#include "store/config/schedule_record.h"
#include "store/config/scramble.h"
#include "store/domains/address_lists.h"
#include "store/neighbours.h"
#include "store/network.h"

namespace store {

namespace {

constexpr size_t kShortPath = 255;
constexpr uint32_t kDomainCountOffset = 7020;
constexpr uint32_t kLayoutFlagOffset = 7001;
constexpr uint32_t kLegacyListOffset = 7024;  // 100 entries of 128 bytes
constexpr uint32_t kMaxLogBuffer = 5242880;

std::string CutPath(std::string s) {
  if (s.size() > kShortPath) s.resize(kShortPath);
  return s;
}

// Lines of a text file (LF or CR LF); empty when it cannot be read.
std::vector<std::string> ReadLines(const std::string& path, bool& opened) {
  base::Result<std::string> text = base::ReadWholeFile(path);
  opened = text.ok();
  if (!opened) return {};
  return base::SplitTextLines(*text);
}

// What a bounded read found.
enum class ReadOutcome { kRead, kMissing, kUnreadable };

// Reads at most `limit` bytes of the native file `path` from `offset` on, in
// blocks, so that a huge or sparse file costs no more than what is asked
// for. A file that is not a regular file counts as unreadable.
ReadOutcome ReadBounded(const std::string& path, off_t offset, size_t limit, std::string& out) {
  constexpr size_t kBlock = 64 * 1024;
  out.clear();
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd && (errno == ENOENT || errno == ENOTDIR)) return ReadOutcome::kMissing;
  // Why a stored file is not read is told to the host (base/failure_note.h).
  auto unreadable = [&](int err) {
    (void)base::NoteSystemFailure(base::FailureKind::kNotRead, "cannot read", path, err);
    return ReadOutcome::kUnreadable;
  };
  if (!fd) return unreadable(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return unreadable(errno);
  if (!S_ISREG(st.st_mode)) {
    base::NoteFailure(base::FailureKind::kNotRead, "cannot read " + path + ": it is not a regular file");
    return ReadOutcome::kUnreadable;
  }
  if (st.st_size <= offset) return ReadOutcome::kRead;
  const size_t wanted = std::min(limit, static_cast<size_t>(st.st_size - offset));
  out.reserve(wanted);
  while (out.size() < wanted) {
    const size_t at = out.size();
    out.resize(std::min(wanted, at + kBlock));
    const ssize_t got =
        base::ReadAt(fd.get(), std::as_writable_bytes(std::span(out)).subspan(at), offset + static_cast<off_t>(at));
    if (got < 0) return unreadable(errno);
    out.resize(at + static_cast<size_t>(got));
    if (at + static_cast<size_t>(got) < std::min(wanted, at + kBlock)) break;  // the file ended early
  }
  return ReadOutcome::kRead;
}

// True when the stored path names anything, a dangling link included.
bool Exists(const std::string& stored) {
  struct stat st {};
  return lstat(base::NativePath(stored).c_str(), &st) == 0;
}

// Record helpers over the raw settings bytes.
struct Fields {
  std::span<std::byte> rec;

  uint8_t Byte(uint32_t off) const { return base::LoadLE<uint8_t>(rec, off); }
  void SetByte(uint32_t off, uint8_t v) const { base::StoreLE<uint8_t>(rec, off, v); }
  uint16_t U16(uint32_t off) const { return base::LoadLE<uint16_t>(rec, off); }
  int32_t I32(uint32_t off) const { return base::LoadLE<int32_t>(rec, off); }
  void SetI32(uint32_t off, int32_t v) const { base::StoreLE<int32_t>(rec, off, v); }
  std::string Text(uint32_t off, uint32_t cap) const { return base::LoadShortText(rec, off, cap); }
  void SetText(uint32_t off, uint32_t cap, std::string_view v) const { base::StoreShortText(rec, off, cap, v); }

  // A zero field of 1, 2 or 4 bytes takes `value`.
  void ZeroTo(uint32_t off, int width, int32_t value) const {
    switch (width) {
      case 1:
        if (Byte(off) == 0) SetByte(off, static_cast<uint8_t>(value));
        break;
      case 2:
        if (U16(off) == 0) base::StoreLE<uint16_t>(rec, off, static_cast<uint16_t>(value));
        break;
      default:
        if (I32(off) == 0) SetI32(off, value);
        break;
    }
  }
};

struct ZeroDefault {
  uint32_t offset;
  int width;
  int32_t value;
};

// Ports and limits that take a value when they are zero at load, in the
// order the load applies them.
constexpr ZeroDefault kPortDefaults[] = {
    {1028, 2, 25},   {252, 2, 366},   {1461, 2, 465},   {1024, 2, 110},  {1026, 2, 995},
    {1038, 2, 143},  {1030, 2, 993},  {1036, 2, 32000}, {1040, 2, 32001}, {250, 2, 389},
    {248, 2, 636},   {228, 2, 5222},  {230, 2, 5223},   {167, 2, 5269},  {160, 2, 5229},
    {21384, 2, 21},  {21386, 2, 990}, {22217, 2, 161},  {24755, 2, 5060}, {22219, 2, 13},
};
constexpr ZeroDefault kLimitDefaults[] = {
    {7016, 4, 4},     {7012, 4, 8},
    {21396, 4, 256},  {21400, 4, 256}, {21404, 4, 256}, {21408, 4, 256},
    {21412, 4, 256},  {21416, 4, 256}, {21420, 4, 256}, {21424, 4, 256},
    {1552, 4, 256},   {1548, 4, 1},    {22128, 4, 1},
    {1556, 4, 40},    {1560, 4, 40},   {1564, 2, 40},   {22124, 4, 40},
    {21372, 4, 40},   {222, 4, 40},    {21752, 4, 40},
    {1566, 2, 5000},  {233, 4, 10},    {1544, 4, 8},    {7008, 1, 20},
    {1476, 1, 5},     {242, 2, 300},
};

// Texts that hold lists: trimmed, "," -> ";", no blanks.
struct ListText {
  uint32_t offset, capacity;
};
constexpr ListText kListTexts[] = {{0, 127}, {1048, 127}, {1304, 127}, {1176, 127},
                                   {2356, 255}, {3641, 127}, {4577, 255}};

}  // namespace

Config::Config() : settings_(InitialSettings()) {}

Folders Config::GetFolders() const {
  std::shared_lock lock(mu_);
  return folders_;
}

std::string Config::IPv6DNSServers() const {
  std::shared_lock lock(mu_);
  return ipv6_dns_servers_;
}

namespace {
void ForgetKnownState();
}  // namespace

void Config::Reset() {
  ForgetKnownState();
  std::unique_lock lock(mu_);
  settings_ = InitialSettings();
  domains_.Clear();
  folders_generation_.fetch_add(1);
  folders_ = Folders{};
  ipv6_dns_servers_.clear();
  network_timeout_ms_ = 300000;
  lookup_separator_ = ':';
  subdomains_exists_ = false;
  socket_ipv6_default_ = false;
  platform_copy_ = 0;
  domain_refresh_ = false;
  save_state_ = SaveState::kNothingLoaded;
  table_unreadable_ = false;
}

Config& TheConfig() {
  // Never destroyed while the process runs: other threads may read it
  // during exit. Freed when dlclose unloads the library.
  static Config* config = base::FreedAtUnload(new Config);
  return *config;
}

namespace {

// The row of each setting id, by id: the readers below run on every
// look-up and login, where a walk of the whole table costs more than the
// rest of the look-up.
// Kept until dlclose, never destroyed at exit: threads may still read
// settings while the process's exit handlers run.
const base::FieldDef* SettingField(int32_t id) {
  static const std::vector<const base::FieldDef*>& by_id = *base::FreedAtUnload([] {
    int32_t top = 0;
    for (const base::FieldDef& f : kSettingsFields) top = std::max(top, f.id);
    auto* v = new std::vector<const base::FieldDef*>(static_cast<size_t>(top) + 1, nullptr);
    // The first row of an id, as FieldById finds it.
    for (const base::FieldDef& f : kSettingsFields) {
      if (f.id >= 0 && (*v)[static_cast<size_t>(f.id)] == nullptr) (*v)[static_cast<size_t>(f.id)] = &f;
    }
    return v;
  }());
  const base::FieldDef* f =
      id >= 0 && static_cast<size_t>(id) < by_id.size() ? by_id[static_cast<size_t>(id)] : nullptr;
  assert(f != nullptr && "setting id without a field");
  return f;
}

// What this process last loaded or saved of "settings.cfg" and
// "domains.cfg", to tell its own changes from another process's: the record
// as it was then (after the load defaults), the domain table's generation
// then (DomainTable::Generation: another one in memory means the table was
// edited since), the shared change count then and the two files' stamps.
struct KnownState {
  std::mutex mu;
  bool valid = false;
  SettingsRecord base;
  uint64_t table_generation = 0;
  FileStamp settings_stamp, domains_stamp;
  // For the look before every use, without the mutex.
  std::atomic<bool> counted{false};
  std::atomic<uint64_t> changes{0};
};
KnownState& Known() {
  static auto* known = base::FreedAtUnload(new KnownState);  // as TheConfig()
  return *known;
}

FileStamp StampOf(const Folders& folders, const char* name) { return GetFileStamp(folders.config + name); }

// Remembers the record in memory as what the files hold with `stamps`.
struct StoredStamps {
  std::optional<uint64_t> changes;
  FileStamp settings, domains;
};

uint64_t TableGeneration() {
  return TheConfig().ReadDomains([](const DomainTable& t) { return t.Generation(); });
}
// Taken before the files are read, so that a change during the read shows
// as a change afterwards.
StoredStamps TakeStoredStamps(const Folders& folders) {
  return {SettingsChangeCount(), StampOf(folders, "settings.cfg"), StampOf(folders, "domains.cfg")};
}

// `written`, when given, is the record as a save wrote it (what the memory
// held at that moment) and `written_table` the generation of the table it
// wrote; otherwise the record and the table in memory now.
void RememberKnown(const StoredStamps& stamps, const SettingsRecord* written = nullptr,
                   uint64_t written_table = 0) {
  KnownState& k = Known();
  const SettingsRecord now =
      written != nullptr ? *written : TheConfig().ReadSettings([](const SettingsRecord& s) { return s; });
  const uint64_t table = written != nullptr ? written_table : TableGeneration();
  const std::optional<uint64_t> changes = stamps.changes;
  std::lock_guard lock(k.mu);
  k.base = now;
  k.table_generation = table;
  k.settings_stamp = stamps.settings;
  k.domains_stamp = stamps.domains;
  k.valid = true;
  k.changes.store(changes.value_or(0), std::memory_order_relaxed);
  k.counted.store(changes.has_value(), std::memory_order_release);
}

void ForgetKnownState() {
  KnownState& k = Known();
  std::lock_guard lock(k.mu);
  k.valid = false;
  k.counted.store(false);
}

// The units of the record a save merges: every field but the domain table's
// entry count and layout flag, which always follow the table in memory.
const std::vector<base::MergeUnit>& SettingsMergeUnits() {
  static const std::vector<base::MergeUnit>& units = *base::FreedAtUnload([] {
    auto* all = new std::vector<base::MergeUnit>(base::MergeUnitsOf(kSettingsFields, kSettingsSize));
    std::erase_if(
        *all, [](const base::MergeUnit& u) { return u.offset == kDomainCountOffset || u.offset == kLayoutFlagOffset; });
    return all;
  }());
  return units;
}

// Whether the domain table in memory was edited since this process last
// loaded or saved it.
bool TableEditedSinceKnown() {
  const uint64_t now = TableGeneration();
  KnownState& k = Known();
  std::lock_guard lock(k.mu);
  return k.valid && k.table_generation != now;
}

// The native paths of the stored settings and table files, kept while the
// folders stay (a change compares them, so they cost no copy of the
// folders and no path conversion). Pooled, not per thread: a thread-local
// object with a destructor would keep the library loaded.
struct StampPaths {
  uint64_t generation = UINT64_MAX;
  std::string settings, domains;
};
constinit base::ReusePool<StampPaths> g_stamp_paths;

// The stamps of the stored settings and table files now: two stats.
std::pair<FileStamp, FileStamp> StoredFileStamps() {
  auto leased = g_stamp_paths.Take();
  StampPaths& paths = *leased;
  const uint64_t generation = TheConfig().FoldersGeneration();
  if (paths.generation != generation) {
    const Folders folders = TheConfig().GetFolders();
    paths = {generation, base::NativePath(folders.config + "settings.cfg"),
             base::NativePath(folders.config + "domains.cfg")};
  }
  auto stamp = [](const std::string& native) {
    struct stat st {};
    FileStamp s;
    if (native.empty() || stat(native.c_str(), &st) != 0) return s;
    s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.size = static_cast<int64_t>(st.st_size);
    s.inode = static_cast<uint64_t>(st.st_ino);
    return s;
  };
  return {stamp(paths.settings), stamp(paths.domains)};
}

// Whether the stored files are no longer those this process last loaded or
// saved: by the shared count when there is one (no system call), else, or
// with `stamps_too`, by the files' stamps.
bool StoredSettingsChanged(bool stamps_too) {
  KnownState& k = Known();
  if (k.counted.load(std::memory_order_acquire)) {
    const std::optional<uint64_t> now = SettingsChangeCount();
    if (now && *now != k.changes.load(std::memory_order_relaxed)) return true;
    if (now && !stamps_too) return false;
  }
  const auto [settings, domains] = StoredFileStamps();
  std::lock_guard lock(k.mu);
  if (!k.valid) return false;
  return settings != k.settings_stamp || domains != k.domains_stamp;
}

}  // namespace

uint8_t SettingByte(int32_t id) {
  const base::FieldDef* f = SettingField(id);
  if (f == nullptr) return 0;
  return TheConfig().ReadSettings([f](const SettingsRecord& s) { return s.GetByte(f->offset); });
}

bool SettingOn(int32_t id) { return SettingNumber(id) != 0; }

int64_t SettingNumber(int32_t id) {
  const base::FieldDef* f = SettingField(id);
  if (f == nullptr) return 0;
  return TheConfig().ReadSettings([f](const SettingsRecord& s) {
    const base::FieldValue v = s.Get(*f);
    const int64_t* n = std::get_if<int64_t>(&v);
    return n != nullptr ? *n : int64_t{0};
  });
}

std::string SettingText(int32_t id) {
  const base::FieldDef* f = SettingField(id);
  if (f == nullptr || f->kind != base::FieldKind::kShortText) return {};
  return TheConfig().ReadSettings([f](const SettingsRecord& s) { return s.GetText(f->offset, f->capacity); });
}

std::string InstallRelative(std::string_view folder) {
  if (folder.empty() || base::IsFullPath(folder)) return std::string(folder);
  return TheConfig().GetFolders().install + std::string(folder);
}

std::string SettingFolder(int32_t id) { return InstallRelative(SettingText(id)); }

base::Result<std::string> MailRoot() {
  constexpr int32_t kIdMailFolder = 23;
  std::string mail = SettingFolder(kIdMailFolder);
  if (mail.empty()) return base::MakeError(base::ErrorCode::kNotFound, "no mail folder is set");
  std::string native = base::NativePath(mail);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  return native;
}

void SetInstallFolders(std::string_view install_folder) {
  std::string install = CutPath(base::FormatPath(install_folder, true, true));
  TheConfig().UpdateFolders([&](Folders& f) {
    f.install = install;
    f.config = CutPath(install + "config\\");
  });
}

namespace {

// The values of "path.dat" in the folder `install` (stored form), by line
// counted from 0: each without its comment and trimmed (a line left out or
// empty gives ""); nullopt when the file cannot be opened.
std::optional<std::vector<std::string>> PathFileValues(const std::string& install) {
  bool opened = false;
  std::vector<std::string> lines = ReadLines(base::NativePath(install + "path.dat"), opened);
  if (!opened) return std::nullopt;
  for (std::string& line : lines) line = base::Trim(StripComment(line));
  return lines;
}

// Line 9 of "path.dat": the host names and the outgoing bind address.
std::string HostNamesOf(const std::string& line9) { return base::StrIndex(line9, 0, '|').substr(0, kShortPath); }

}  // namespace

void LoadPathFile() {
  Folders f = TheConfig().GetFolders();
  // An older installation names the file "path.cfg"; the rename leaves it
  // when a "path.dat" exists already.
  if (base::FileExists(f.install + "path.cfg")) (void)base::MoveFileTo(f.install + "path.cfg", f.install + "path.dat");
  const std::optional<std::vector<std::string>> lines = PathFileValues(f.install);
  if (!lines) return;

  for (size_t n = 0; n < lines->size(); ++n) {
    const std::string& value = (*lines)[n];
    if (value.empty()) continue;
    // A relative folder lies in the installation folder, never in the
    // working folder of the host.
    auto folder = [&] {
      std::string v = base::FormatPath(value, true, false);
      if (!base::IsFullPath(v)) v = f.install + v;
      return CutPath(v);
    };
    switch (n) {
      case 0: f.config = folder(); break;
      case 3: f.node_text = CutPath(value); break;
      case 4: {
        std::vector<std::string> items;
        base::SplitString(value, '|', items, true);
        for (const std::string& item : items) {
          std::string share = base::StrIndex(item, 0, ';').substr(0, kShortPath);
          std::string user = base::StrIndex(item, 1, ';').substr(0, kShortPath);
          std::string password = base::StrIndex(item, 2, ';').substr(0, kShortPath);
          (void)base::ConnectNetworkShare(share, user, password);
        }
        break;
      }
      case 5: f.spam = folder(); break;
      case 6: f.calendar = folder(); break;
      case 7: f.path_queue = folder(); break;
      case 8: f.path_queue_retry = folder(); break;
      case 9:
        f.host_names_override = HostNamesOf(value);
        f.outgoing_bind_address = base::StrIndex(value, 1, '|').substr(0, kShortPath);
        break;
      case 10: f.server_name_override = CutPath(value); break;
      default: break;  // lines 1 and 2 are not used
    }
  }
  TheConfig().UpdateFolders([&](Folders& target) { target = f; });
}

std::vector<PathOverride> PathFileOverrides(std::string_view install_folder) {
  std::string install(install_folder);
  if (!install.empty() && install.back() != '\\' && install.back() != '/') install += '\\';
  const std::optional<std::vector<std::string>> lines = PathFileValues(install);
  std::vector<PathOverride> out;
  if (!lines) return out;
  auto line = [&](size_t n) { return n < lines->size() ? (*lines)[n] : std::string(); };
  // Each as the load puts it into the record (a text of 127 bytes).
  SettingsRecord r;
  if (const std::string name = CutPath(line(10)); !name.empty()) {
    r.SetText(settings_offset::kServerName, 127, name);
    out.push_back({11, 10, r.GetText(settings_offset::kServerName, 127)});
  }
  if (const std::string hosts = HostNamesOf(line(9)); !hosts.empty()) {
    r.SetText(settings_offset::kHostNames, 127, hosts);
    out.push_back({39, 9, r.GetText(settings_offset::kHostNames, 127)});
  }
  return out;
}

base::Result<SettingsRecord> StoredSettings() {
  const Folders folders = TheConfig().GetFolders();
  if (folders.config.empty()) return base::MakeError(base::ErrorCode::kNotFound, "no configuration folder is known");
  const std::string path = base::NativePath(folders.config + "settings.cfg");
  std::string bytes;
  ReadOutcome outcome = ReadOutcome::kMissing;
  {
    // Never half of another process's save.
    const ConfigReadHold hold;
    outcome = ReadBounded(path, 0, kSettingsSize, bytes);
  }
  if (outcome != ReadOutcome::kRead) {
    return base::MakeError(base::ErrorCode::kNotFound, path + (outcome == ReadOutcome::kMissing ? " does not exist"
                                                                                                 : " cannot be read"));
  }
  SettingsRecord record = InitialSettings();
  (void)record.LoadStored(std::as_bytes(std::span(bytes)));
  return record;
}

namespace {

// The load's defaults in the record alone: what a load makes of the stored
// (or built-in) bytes with the folders `f` and the system's DNS servers.
void FillRecordDefaults(Fields r, const Folders& f, const std::string& system_dns) {
  r.ZeroTo(22205, 1, 1);
  r.SetByte(22121, '\\');
  r.SetByte(22122, 0);

  static constexpr std::pair<uint32_t, const char*> kFolders[] = {{256, "temp\\"}, {512, "mail\\"}, {768, "logs\\"}};
  for (auto [off, name] : kFolders) {
    if (r.Text(off, 255).empty()) r.SetText(off, 255, f.install + name);
    r.SetText(off, 255, base::FormatPath(r.Text(off, 255), true, false));
  }
  r.SetText(3385, 240, base::FormatPath(r.Text(3385, 240), true, false));

  if (static_cast<uint32_t>(r.I32(2878)) > kMaxLogBuffer) r.SetI32(2878, 0);
  r.ZeroTo(1458, 2, 32768);
  if (r.Text(1304, 127).empty()) r.SetText(1304, 127, system_dns);
  r.ZeroTo(22136, 4, 3);
  // A cache size of zero or below takes the resolver's default, not the size
  // an earlier load left.
  if (r.I32(22142) <= 0) r.SetI32(22142, kDefaultDnsCacheEntries);
  for (const ZeroDefault& d : kPortDefaults) r.ZeroTo(d.offset, d.width, d.value);
  if (r.Text(1477, 31).empty()) r.SetText(1477, 31, "MAILER-DAEMON");
  if (r.Text(1509, 31).empty()) r.SetText(1509, 31, "Mail Delivery Subsystem");
  for (const ZeroDefault& d : kLimitDefaults) r.ZeroTo(d.offset, d.width, d.value);
  if (r.Byte(1464) != 0) r.SetByte(1444, 0);

  for (const ListText& t : kListTexts) r.SetText(t.offset, t.capacity, NormalizeListText(r.Text(t.offset, t.capacity)));
  if (!f.server_name_override.empty()) r.SetText(0, 127, f.server_name_override);
  if (!f.host_names_override.empty()) r.SetText(1176, 127, f.host_names_override);
  if (r.Byte(255) != 1) r.SetByte(3633, 1);
  r.ZeroTo(22831, 4, 1000);
}

}  // namespace

SettingsRecord DefaultSettingsRecord() {
  SettingsRecord record = InitialSettings();
  FillRecordDefaults(Fields{record.span()}, TheConfig().GetFolders(), Network().SystemDNSServers());
  return record;
}

void ApplySettingDefaults() {
  Config& c = TheConfig();
  // Values from outside the record, read before taking the lock.
  const std::string system_dns = Network().SystemDNSServers();
  const int32_t spam_threads = AntiSpam().SpamSettings().max_threads;

  std::unique_lock lock(c.mu_);
  Fields r{c.settings_.span()};
  Folders& f = c.folders_;
  c.folders_generation_.fetch_add(1);

  c.platform_copy_ = r.Byte(22122);
  FillRecordDefaults(r, f, system_dns);
  Network().SetDnsCacheSize(r.I32(22142));
  c.network_timeout_ms_ = static_cast<int32_t>(r.U16(242)) * 1000;
  f.node_text_trimmed = base::Trim(f.node_text);

  SetGateLimit(0, r.I32(21392));
  SetGateLimit(1, spam_threads);
  SetGateLimit(2, r.I32(22213));
  SetGateLimit(3, r.I32(23386));

  if (r.Byte(24186) != 0) c.lookup_separator_ = static_cast<char>(r.Byte(24186));

  // The raw setting may be relative ("mail\"): the queue lies in the
  // installation's mail folder whatever the host's working folder is.
  std::string mail = r.Text(512, 255);
  if (!mail.empty() && !base::IsFullPath(mail)) mail = f.install + mail;
  f.queue = f.path_queue.empty() ? CutPath(mail + "forward\\") : f.path_queue;
  f.queue_retry = f.path_queue_retry.empty() ? CutPath(mail + "forward\\retry\\") : f.path_queue_retry;
  c.ipv6_dns_servers_ = r.Text(1304, 127);
  c.socket_ipv6_default_ = r.Byte(156) != 0;
}

// Reads the domain table from "domains.cfg", or from the tail of an old
// "settings.cfg" when there is none, and converts older layouts. The count
// from the settings is clamped to the entries the bytes hold, so a table
// written before its count (a save that was cut short) loads whole. Only as
// many bytes as the count asks for are read. A "domains.cfg" that exists but
// cannot be read leaves the table empty and marked unreadable: no save
// replaces the stored one then.
void Config::LoadDomains(const std::string& config_folder, const std::string& settings_path) {
  Config& c = *this;
  int32_t count = 0;
  bool old_layout = false;
  std::vector<std::string> legacy_names;
  c.ReadSettings([&](const SettingsRecord& s) {
    auto rec = s.span();
    count = base::LoadLE<int32_t>(rec, kDomainCountOffset);
    old_layout = base::LoadLE<uint8_t>(rec, kLayoutFlagOffset) == 0;
    for (uint32_t i = 0; i < 100; ++i) legacy_names.push_back(base::LoadShortText(rec, kLegacyListOffset + i * 128, 127));
    return 0;
  });
  const size_t wanted = static_cast<size_t>(std::clamp(count, 0, kMaxDomainEntries)) * kDomainEntrySize;

  std::string bytes;
  bool readable = true;
  switch (ReadBounded(base::NativePath(config_folder + "domains.cfg"), 0, wanted, bytes)) {
    case ReadOutcome::kRead: break;
    case ReadOutcome::kUnreadable: readable = false; break;
    case ReadOutcome::kMissing:
      if (ReadBounded(settings_path, static_cast<off_t>(kLegacyDomainTableOffset), wanted, bytes) != ReadOutcome::kRead) {
        bytes.clear();
      }
      ScrambleBuffer(std::as_writable_bytes(std::span(bytes)), 8);
      break;
  }

  DomainTable table;
  if (readable) table = LoadDomainTable({std::as_bytes(std::span(bytes)), count, old_layout, legacy_names});
  std::unique_lock lock(c.mu_);
  base::StoreLE<int32_t>(c.settings_.span(), kDomainCountOffset, table.Count());
  base::StoreLE<uint8_t>(c.settings_.span(), kLayoutFlagOffset, 1);
  c.domains_ = std::move(table);
  c.table_unreadable_ = !readable;
}

bool LoadSettings(bool fail_when_missing) {
  Config& c = TheConfig();
  c.UpdateFolders([](Folders& f) {
    if (f.install.empty()) f.install = CutPath(f.config + "..\\");
  });
  const Folders folders = c.GetFolders();
  StoredStamps stamps;
  ReadOutcome outcome = ReadOutcome::kMissing;
  bool result = !fail_when_missing;
  {
    // The count, "settings.cfg", "domains.cfg" and "bind.dat" are read as one
    // state: no save of another process lands between them, so the count
    // remembered is that of the files read, and a save that returned before
    // this load began is in them (or moved the count past the one
    // remembered: the next use loads again).
    const ConfigReadHold hold;
    stamps = TakeStoredStamps(folders);
    // One bounded read of the record: a longer file (a huge or sparse one
    // included) costs no more than the record.
    const std::string settings_path = base::NativePath(folders.config + "settings.cfg");
    std::string bytes;
    outcome = ReadBounded(settings_path, 0, kSettingsSize, bytes);
    if (outcome == ReadOutcome::kRead) {
      auto read = std::as_writable_bytes(std::span(bytes));
      ScrambleBuffer(read, 0);
      c.WriteSettings([&](SettingsRecord& s) {
        std::memcpy(s.span().data(), read.data(), read.size());
        return 0;
      });
      ApplySettingDefaults();
      c.LoadDomains(folders.config, settings_path);
      LoadBindings();
      std::unique_lock lock(c.mu_);
      c.save_state_ = Config::SaveState::kAllowed;
      result = true;
    } else {
      ApplySettingDefaults();
      // A stored file that could not be read is never replaced by what is in
      // memory; a missing one may be written again once a configuration was
      // loaded.
      std::unique_lock lock(c.mu_);
      if (outcome == ReadOutcome::kUnreadable) c.save_state_ = Config::SaveState::kStoredUnreadable;
    }
  }

  AntiSpam().LoadSpamSettings("", false);
  (void)LoadStringsFile();
  c.subdomains_exists_ = base::FileExists(folders.config + "subdomains.dat");

  bool use_cache = false;
  int32_t attempts = 0, timeout = 0;
  bool pin_first_cpu = false;
  std::string servers;
  c.ReadSettings([&](const SettingsRecord& s) {
    Fields r{std::span(const_cast<std::byte*>(s.span().data()), kSettingsSize)};
    use_cache = r.Byte(238) != 0;
    attempts = r.I32(22136);
    timeout = r.Byte(1476);
    servers = r.Text(1304, 127);
    pin_first_cpu = r.Byte(1542) != 0;
    return 0;
  });
  if (!c.dns_created_.exchange(true)) Network().CreateDNSCache();
  Network().SetDNSServers(use_cache, attempts, timeout, servers);

  if (SettingsUseDatabase()) {
    c.domain_refresh_ = true;
    ConnectDatabase();
  }
  // Switched on, the process's threads run on the first processor of the
  // set it had when the library loaded; off, that set is theirs (it is
  // given back when an earlier load bound them).
  (void)base::SetSingleProcessor(pin_first_cpu);
  SizeCaches();
  // A stored file that could not be read is not what the memory holds.
  if (outcome != ReadOutcome::kUnreadable) RememberKnown(stamps);
  return result;
}

bool ReloadSettingsKeepingChanges(bool fail_when_missing) {
  KnownState& k = Known();
  std::optional<SettingsRecord> base;
  {
    std::lock_guard lock(k.mu);
    if (k.valid) base = k.base;
  }
  const SettingsRecord mine = TheConfig().ReadSettings([](const SettingsRecord& s) { return s; });
  const bool result = LoadSettings(fail_when_missing);
  if (base) {
    TheConfig().WriteSettings([&](SettingsRecord& s) {
      const SettingsRecord stored = s;
      bool changed = base::MergeChangedUnits(SettingsMergeUnits(), base->span(), mine.span(), s.span());
      // A schedule merges item by item: processes that each add an item
      // keep every one.
      for (const int32_t id : kSettingsScheduleIds) {
        const uint32_t offset = SettingsRecord::FieldById(id)->offset;
        changed |= MergeScheduleAt(offset, base->span(), mine.span(), stored.span(), s.span());
      }
      return changed;
    });
  }
  return result;
}

bool SettingsChangedElsewhere() { return StoredSettingsChanged(false); }

ConfigChange::ConfigChange() {
  // Under the hold. The stamps are compared too (two stats per change, none
  // per read): a writer that moved no count (a process killed before it
  // counted, one without the lock file, another program) shows in them.
  if (StoredSettingsChanged(true)) (void)ReloadSettingsKeepingChanges(true);
}

void NoteSettingsReplaced() {
  const Folders folders = TheConfig().GetFolders();
  RememberKnown({CountSettingsChange(), StampOf(folders, "settings.cfg"), StampOf(folders, "domains.cfg")});
}

bool RefreshSettingsWhenChanged() {
  if (!StoredSettingsChanged(false)) return false;
  // The two files are read as one process wrote them, not half-way: the
  // load waits for a save in progress (processes that load share the hold).
  const ConfigReadHold hold;
  if (!StoredSettingsChanged(false)) return false;
  (void)ReloadSettingsKeepingChanges(true);
  return true;
}

namespace {

// Notes why a save wrote nothing (base/failure_note.h); false.
bool NotSaved(const std::string& why) {
  base::NoteFailure(base::FailureKind::kNotStored, why);
  return false;
}

}  // namespace

bool SaveSettings() {
  Config& c = TheConfig();
  if (c.GetFolders().config.empty()) return false;
  // Decided and written on the files as they are now: another process's
  // save since this one's last load or save is loaded first, with this
  // process's own changes put back onto it.
  const bool inside_change = InConfigChangeHold();
  ConfigChangeHold hold;
  if (StoredSettingsChanged(true)) {
    // A change (ConfigChange) loaded the files at its start; when they
    // changed since, a writer outside the hold replaced them meanwhile.
    // An edit of the table in memory made on the table as it was cannot be
    // put onto theirs (entries are found by index): loading theirs would
    // drop the edit and writing ours would drop theirs. The save fails and
    // the caller's change with it.
    if (inside_change && TableEditedSinceKnown()) {
      return NotSaved("another program replaced settings.cfg or domains.cfg meanwhile; nothing was written");
    }
    (void)ReloadSettingsKeepingChanges(true);
  }
  // A damaged table is never written over: what would be written drops its
  // cut entry (and the count with it).
  if (const std::string damage = DomainTableDamage(); !damage.empty()) return NotSaved(damage + "; it is not changed");
  const Folders folders = c.GetFolders();
  if (folders.config.empty()) return false;
  const std::string settings_path = folders.config + "settings.cfg", domains_path = folders.config + "domains.cfg";
  std::string settings(kSettingsSize, '\0');
  std::string domains;
  SettingsRecord written;
  uint64_t written_table = 0;
  {
    std::shared_lock lock(c.mu_);
    // Without a loaded configuration the record holds defaults, and a table
    // that could not be read is empty: neither replaces what is stored.
    // Defaults may only make a new configuration where there is none.
    switch (c.save_state_) {
      case Config::SaveState::kAllowed: break;
      case Config::SaveState::kStoredUnreadable:
        return NotSaved(base::NativePath(settings_path) + " could not be read when it was loaded; it is not replaced");
      case Config::SaveState::kNothingLoaded:
        if (Exists(settings_path) || Exists(domains_path)) {
          return NotSaved("the stored settings were never loaded; " + base::NativePath(settings_path) +
                          " is not replaced");
        }
        break;
    }
    if (c.table_unreadable_) {
      return NotSaved(base::NativePath(domains_path) + " could not be read when it was loaded; it is not replaced");
    }
    written = c.settings_;
    std::memcpy(settings.data(), c.settings_.span().data(), kSettingsSize);
    domains = c.domains_.Serialize();
    written_table = c.domains_.Generation();
  }
  (void)base::ForceDirectories(folders.config);
  ScrambleBuffer(std::as_writable_bytes(std::span(settings)), 0);
  // The table goes first. The loader takes min(count, entries in the file),
  // so a kill between the two writes loads the old table when an entry was
  // added (the new file's first entries are the old table) and the new one
  // when an entry was removed (the file holds fewer entries than the old
  // count): never a table that lost a domain. When the table could not be
  // written the count is not written either.
  // The shared count moves before the first file does: a save cut short
  // between the two files (a killed process) still shows to the others.
  const std::optional<uint64_t> count = CountSettingsChange();
  if (!base::ReplaceFile(domains_path, domains).ok()) return false;
  // The record holds the database connection text with its password.
  if (!base::ReplaceFile(settings_path, settings, base::FileMode::kSecret).ok()) return false;
  // Other processes saw the count move and load the files before they use
  // their copies again.
  StoredStamps stamps{count, StampOf(folders, "settings.cfg"), StampOf(folders, "domains.cfg")};
  RememberKnown(stamps, &written, written_table);
  return true;
}

bool ConfigurationLoaded() {
  Config& c = TheConfig();
  std::shared_lock lock(c.mu_);
  return c.save_state_ == Config::SaveState::kAllowed;
}

bool DomainTableUnreadable() {
  Config& c = TheConfig();
  std::shared_lock lock(c.mu_);
  return c.table_unreadable_;
}

namespace {

// The entry size of the stored "domains.cfg": 32 bytes while the stored
// settings' layout flag says the older layout (no save converted it yet),
// else 96. One bounded read of the record's start.
size_t StoredDomainEntrySize(const std::string& config) {
  std::string bytes;
  if (ReadBounded(base::NativePath(config + "settings.cfg"), 0, kLayoutFlagOffset + 1, bytes) != ReadOutcome::kRead ||
      bytes.size() <= kLayoutFlagOffset) {
    return kDomainEntrySize;
  }
  ScrambleBuffer(std::as_writable_bytes(std::span(bytes)), 0);
  return static_cast<uint8_t>(bytes[kLayoutFlagOffset]) == 0 ? kOldDomainEntrySize : kDomainEntrySize;
}

}  // namespace

std::string DomainTableDamage() {
  const std::string config = TheConfig().GetFolders().config;
  if (config.empty()) return {};
  const std::string path = config + "domains.cfg";
  struct stat st {};
  if (stat(base::NativePath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Whole entries in either layout (96 bytes are three older entries): the
  // stat is all a whole table costs.
  if (st.st_size % static_cast<off_t>(kDomainEntrySize) == 0) return {};
  return base::CutRecordDamage(path, st.st_size, StoredDomainEntrySize(config));
}

bool RefuseDamagedDomainTable() {
  const std::string damage = DomainTableDamage();
  if (damage.empty()) return false;
  base::NoteFailure(base::FailureKind::kNotStored, damage + "; it is not changed");
  return true;
}

void NoteDomainTableDamage() {
  if (const std::string damage = DomainTableDamage(); !damage.empty()) {
    base::NoteFailure(base::FailureKind::kNotRead, damage + ": they were not read");
  }
}

base::Result<base::CutRecordAside> RepairDomainTable() {
  ConfigChangeHold hold;
  const std::string config = TheConfig().GetFolders().config;
  if (config.empty()) return base::MakeError(base::ErrorCode::kNotFound, "no configuration folder");
  const std::string path = config + "domains.cfg";
  // As a save does: the count moves before the file, so a process that
  // loaded the damaged table loads it again before its next change.
  if (!DomainTableDamage().empty()) (void)CountSettingsChange();
  return base::SetCutRecordAside(path, StoredDomainEntrySize(config), base::FileMode::kKeep);
}

int RemoveLeftoverTemporaries() {
  static constexpr std::string_view kOlderNames[] = {"settings.cfg", "domains.cfg", "domain.cfg", "users.cfg",
                                                     "bind.dat"};
  const std::string config = base::NativePath(TheConfig().GetFolders().config);
  if (config.empty()) return 0;
  int removed = base::RemoveStaleTemporaries(config, kOlderNames);
  // Every folder of the configuration folder, not only the listed domains':
  // a new domain's folder gets its record before the table names it.
  DIR* dir = opendir(config.c_str());
  if (dir == nullptr) return removed;
  std::vector<std::string> folders;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (lstat((config + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folders.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : folders) removed += base::RemoveStaleTemporaries(config + "/" + name, kOlderNames);
  return removed;
}

bool SettingsUseDatabase() {
  int32_t storage_mode = 0;
  bool db_logging = false;
  TheConfig().ReadSettings([&](const SettingsRecord& s) {
    storage_mode = s.GetByte(3633);
    db_logging = s.GetByte(3381) != 0;
    return 0;
  });
  SpamSettingsSummary spam = AntiSpam().SpamSettings();
  return storage_mode == 2 || db_logging || spam.challenge || spam.global_list;
}

bool ReconnectDatabaseWhenNeeded() {
  if (!SettingsUseDatabase() || IsDBLibraryLoaded()) return true;
  ConnectDatabase();
  return IsDBLibraryLoaded();
}

void ConnectDatabase() {
  const Folders folders = TheConfig().GetFolders();
  if (!LoadDBLibrary(folders.install)) return;
  std::string connection = TheConfig().ReadSettings([](const SettingsRecord& s) {
    std::string text = base::LoadShortText(s.span(), 2356, 255);
    return text.substr(0, text.find('\0'));
  });
  AccountStoreGuard guard;
  DBSetConnectionText(connection);
  DBReloadConfigNow();
}

void NotifyServices(bool include_control) {
  for (Component id : {Component::kSmtp, Component::kPop3, Component::kIm, Component::kGroupWare}) {
    Network().SendServerCommand(id);
  }
  if (include_control) Network().SendServerCommand(Component::kControl);
}

}  // namespace store
