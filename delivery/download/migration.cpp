/*
 * Keeps a list of logins whose mail is being fetched from another server, and turns each one into
 * a local account when its download ends. Management calls add records to the list file and wake
 * the POP3 component. Later FinishMigratedAccount takes what a connection brought back, updates
 * the matching record, creates the account and moves the messages into its mailbox. Login and
 * password together are the key of a record, and its state goes from 1 to 2 with the final pass.
 * The list is rewritten whole on each change, so reading, changing and writing must happen under
 * one configuration hold.
 */
#include "delivery/download/migration.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "base/ascii.h"
#include "base/date_time.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/text/mime.h"
#include "delivery/mailbox_store.h"
#include "net/component_control.h"
#include "net/components.h"
#include "store/accounts/account_defaults.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_folders.h"
#include "store/accounts/account_record.h"
#include "store/accounts/mailbox_names.h"
#include "store/accounts/quotas.h"
#include "store/config/config.h"
#include "store/config/config_text.h"
#include "store/config/locks.h"
#include "store/config/scramble.h"
#include "store/domains/domains.h"
#include "store/domains/remote_accounts.h"
#include "store/logins/authentication.h"

namespace delivery {

namespace {

// Setting ids.
constexpr int32_t kIdUseDefaultsFile = 77;
constexpr int32_t kIdLoginNeedsDomain = 115;
constexpr int32_t kIdLoginSubstitutes = 121;
constexpr int32_t kIdMigrationLog = 368;
constexpr int32_t kIdKeepFoundLocalParts = 370;
constexpr int32_t kIdDomainByBinding = 372;
// The value 2 stands for IMAP: new records then get protocol 1, and login checks ask for IMAP.
constexpr int32_t kIdSourceProtocol = 373;
// Ids 375 to 379 are the five integer counters, 380 is the reported time and 381 the last account
// time. MigrationSettingValue computes its index from this order.
constexpr int32_t kStatsIdFirst = 375;
constexpr int32_t kStatsIdLast = 381;

// Remote-account bytes read here (store/domains/remote_accounts.h has the table).
constexpr uint32_t kRemoteTarget = 64;
// FinishMigratedAccount copies this byte into the record's protocol, where 1 selects the IMAP
// handling of folders and mailbox type.
constexpr uint32_t kRemoteImap = 1050;
constexpr uint32_t kRemoteTextCapacity = 127;
constexpr uint32_t kRemoteLongText = 255;

// WM_WAKEUP's wParam for the POP3 component: accounts were added (go on),
// the migration is to finish.
constexpr uint32_t kWakeGoOn = 2;
constexpr uint32_t kWakeFinish = 1;

// Counted in bytes before the line end is added, so a line in the log can take up 257 bytes.
constexpr size_t kLogLineMax = 255;
constexpr std::string_view kUidlFileName = "migrateuidl.dat";
constexpr std::string_view kDownloadExtension = "p.tmp";

// Shared by the client threads without a lock. Each field is atomic by itself, so a reader may see
// one counter already raised and a related one not yet.
struct Counters {
  std::atomic<int32_t> accounts_migrated{0};
  std::atomic<int32_t> messages_migrated{0};
  std::atomic<int32_t> aliases_created{0};
  std::atomic<int32_t> accounts_created{0};
  std::atomic<int32_t> accounts_failed{0};
  std::atomic<double> last_account_time{0};
};
Counters g_counters;

// An empty result means that no configuration folder is set. The path functions pass the emptiness
// on, and ReadList and AppendLine then fail instead of using a path below the root.
std::string ConfigNative() {
  const std::string config = store::TheConfig().GetFolders().config;
  return config.empty() ? std::string() : base::NativePath(config);
}

// Changes the password field in place, including the one byte after its capacity. Reading and
// writing both call this, so it relies on the scrambling undoing itself when applied twice with
// the same second argument. The buffer must hold a whole record, because the span is made without
// a check.
void ScramblePassword(std::string& stored) {
  std::span<std::byte> bytes(reinterpret_cast<std::byte*>(stored.data()) + migration_offset::kPassword,
                             kMigrationPasswordCapacity + 1);
  store::ScrambleBuffer(bytes, 0);
}

// The records of "migrate.dat"; nullopt when it exists and cannot be read.
// A missing file is an empty list with `exists` false.
std::optional<std::vector<MigrationRecord>> ReadList(const std::string& path, bool* exists) {
  if (exists != nullptr) *exists = false;
  if (path.empty()) return std::nullopt;
  base::Result<std::string> content = base::ReadWholeFile(path);
  if (!content) {
    // Missing and unreadable must stay apart: the callers write the whole list back, and an
    // unreadable file taken for an empty one would be replaced, losing its records.
    if (content.error().code == base::ErrorCode::kNotFound) return std::vector<MigrationRecord>{};
    return std::nullopt;
  }
  if (exists != nullptr) *exists = true;
  return ParseMigrationFile(*content);
}

// The caller must already have the configuration hold under which it read the list. The file is
// replaced in one step and with the secret mode, since it carries the passwords of the source
// accounts.
bool WriteList(const std::string& path, const std::vector<MigrationRecord>& records) {
  std::string content;
  content.reserve(records.size() * kMigrationRecordSize);
  for (const MigrationRecord& r : records) content += MigrationRecordStored(r);
  return base::ReplaceFile(path, content, base::FileMode::kSecret).ok();
}

// The index of the first record of `login` (ASCII case ignored) with
// exactly `password`; -1 for none.
int FindIndex(const std::vector<MigrationRecord>& records, std::string_view login, std::string_view password) {
  // Appending does not look for duplicates, so the same login and password can be listed twice.
  // The first one is then found and updated, and the later one is not reached.
  for (size_t i = 0; i < records.size(); ++i) {
    if (base::EqualsNoCase(records[i].Login(), login) && records[i].Password() == password) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The caller supplies the line end. FinishMigratedAccount can get here through ReportFailedAccount
// while its own ConfigChange is still in force, so this hold has to nest inside that one.
bool AppendLine(const std::string& path, std::string_view line) {
  if (path.empty()) return false;
  const store::ConfigChangeHold hold;
  base::UniqueFd out(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  return out && base::WriteAll(out.get(), line);
}

// The lines of the text file `name` (caller's path, native or stored);
// nullopt when it cannot be read.
std::optional<std::vector<std::string>> ReadTextLines(std::string_view name) {
  if (name.empty()) return std::nullopt;
  base::Result<std::string> content = base::ReadWholeFile(name);
  if (!content) return std::nullopt;
  return base::SplitTextLines(*content);
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::gettid()); }

// The result of the post is dropped: the list file is the lasting state, and the message only
// prompts the component to look at it.
void Wake(uint32_t wparam) { (void)net::PostComponentMessage(net::kComponentPop3, net::WM_WAKEUP, wparam, 0); }

std::string CutText(std::string_view s, size_t capacity) { return std::string(base::Utf8Cut(s, capacity)); }

// The download folder of the record's Mailbox (byte 1568): a full path as it
// stands, otherwise below the mail folder. nullopt when it cannot be named.
std::optional<std::string> DownloadFolder(std::string_view mailbox, const std::string& mail_root) {
  const std::string trimmed = base::Trim(mailbox);
  if (trimmed.empty()) return std::nullopt;
  if (base::IsFullPath(trimmed)) {
    // Trailing slashes go, because PlaceMessages compares this path with the mailbox path as text.
    // "/var/in//" becomes "/var/in", while "/" alone stays.
    std::string native = base::NativePath(trimmed);
    while (native.size() > 1 && native.back() == '/') native.pop_back();
    return native;
  }
  if (mail_root.empty()) return std::nullopt;
  // A relative name has to resolve below the mail folder. If it does not, there is no download
  // folder and no message is moved.
  base::Result<std::string> confined = base::ConfinedPath(mail_root, trimmed);
  if (!confined) return std::nullopt;
  return *confined;
}

// The plain files of `folder` whose names end with `suffix`, sorted.
std::vector<std::string> FilesEndingWith(const std::string& folder, std::string_view suffix) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    // The name needs at least one character before the suffix: "1p.tmp" is taken, a bare "p.tmp"
    // is not.
    if (name.size() <= suffix.size() || !base::EndsWithNoCase(name, suffix)) continue;
    struct stat st{};
    // Symbolic links are not followed, so a link counts as no plain file even when it points to
    // one.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  // The directory is read in no defined order; sorting makes the messages move in the order of
  // their names.
  std::sort(names.begin(), names.end());
  return names;
}

// The reason an account could not be created, for the log and "migrate.err".
void ReportFailedAccount(std::string_view target, std::string_view download, std::string_view why) {
  g_counters.accounts_failed.fetch_add(1);
  // The target comes from the source server's messages and logins: its
  // control bytes are shown escaped, as in every log line.
  const std::string e =
      "Error, '" + base::ShowControlBytes(target) + "' cannot be created, " + base::ShowControlBytes(why);
  (void)WriteMigrationLog(CurrentThreadId(), e);
  (void)AppendMigrationError(e + "\r\nYou have to create and trim this account manually.\r\n" +
                             "Downloaded messages for the account can be found in " + std::string(download));
}

// Moves the downloaded messages of `download` into the new mailbox folder
// `mailbox_native` (the record's field `mailbox_folder`) and deletes `download` when everything was placed and it
// lies inside the mail folder. Problems go to "migrate.err".
void PlaceMessages(const std::string& download, const std::string& mailbox_native, const std::string& mailbox_folder,
                   bool imap, uint8_t mailbox_type, const std::string& mail_root, std::string_view target) {
  if (!base::FolderExists(download)) return;  // nothing was downloaded
  bool all_placed = true;
  std::string trouble;
  if (imap) {
    // The IMAP download is a tree of folders and is copied as a whole. The source stays complete
    // until the deletion below, so a partial copy loses nothing.
    all_placed = base::CopyDirectory(download, mailbox_native);
    if (!all_placed) trouble = "not every folder or message could be copied";
  } else {
    size_t failed = 0;
    for (const std::string& name : FilesEndingWith(download, kDownloadExtension)) {
      const std::string source = download + "/" + name;
      // The source is unlinked only after its copy succeeded. If one of three files fails, two are
      // moved, the third stays in the download folder, and that folder is kept.
      if (CopyIntoFolder(source, mailbox_native, kDownloadExtension)) {
        (void)::unlink(source.c_str());
      } else {
        ++failed;
      }
    }
    if (failed > 0) {
      all_placed = false;
      trouble = std::to_string(failed) + " message(s) could not be moved";
    }
    // This takes the folder name as the account record has it, not the native path.
    // FinishMigratedAccount sets the type itself only for IMAP, so a type other than 0 comes from
    // the record's defaults here.
    if (mailbox_type != 0) (void)ConvertMailbox(mailbox_folder, /*to_flat=*/false, false, false);
  }
  if (all_placed) {
    // This test must come before the deletion. With the download in "/mail/a" and the mailbox in
    // "/mail/a/box", removing the download folder would take the new mailbox with it.
    if (download == mailbox_native || base::IsStrictlyInside(download, mailbox_native)) {
      trouble = "the folder holds the new mailbox and was not deleted";
    } else if (!mail_root.empty() && base::IsStrictlyInside(mail_root, download)) {
      // Leaving here skips the entry in the error file. Every path that falls through has set
      // `trouble`, which the entry below needs.
      if (base::DeleteTreeConfined(mail_root, download).ok()) return;
      trouble = "the folder could not be deleted";
    } else {
      trouble = "the folder is not inside the mail folder and was not deleted";
    }
  }
  (void)AppendMigrationError("Migration of '" + std::string(target) + "': " + trouble + "; downloaded messages stay in " +
                             download);
}

}  // namespace

// ---------------------------------------------------------------------------
// Records and "migrate.dat"

std::string MigrationRecordStored(const MigrationRecord& record) {
  // The scrambling is done on a copy, so the caller's record keeps its readable password.
  std::string stored(reinterpret_cast<const char*>(record.data()), kMigrationRecordSize);
  ScramblePassword(stored);
  return stored;
}

// The division counts whole records only. A file of two records and five more bytes gives two
// records, and the rest is ignored and disappears with the next rewrite.
std::vector<MigrationRecord> ParseMigrationFile(std::string_view content) {
  std::vector<MigrationRecord> records(content.size() / kMigrationRecordSize);
  for (size_t i = 0; i < records.size(); ++i) {
    std::string bytes(content.substr(i * kMigrationRecordSize, kMigrationRecordSize));
    ScramblePassword(bytes);
    std::memcpy(records[i].data(), bytes.data(), kMigrationRecordSize);
  }
  return records;
}

std::string MigrationFilePath() {
  const std::string config = ConfigNative();
  return config.empty() ? config : config + "/" + std::string(kMigrationFile);
}

std::string MigrationErrorPath() {
  const std::string config = ConfigNative();
  return config.empty() ? config : config + "/" + std::string(kMigrationErrorFile);
}

// Takes the records all together or not at all: one empty login refuses the batch before the file
// is touched. A missing list file counts as an empty list, so the first append creates it.
bool AppendMigrationRecords(std::span<const MigrationRecord> records) {
  for (const MigrationRecord& r : records) {
    if (r.Login().empty()) return false;
  }
  const std::string path = MigrationFilePath();
  // Taken before the read and kept until the write is done. Otherwise a record added by another
  // thread in between would be overwritten by the older list.
  const store::ConfigChangeHold hold;
  std::optional<std::vector<MigrationRecord>> list = ReadList(path, nullptr);
  if (!list) return false;
  list->insert(list->end(), records.begin(), records.end());
  return WriteList(path, *list);
}

// `out` is written only on success, so a caller's record stays as it was when nothing matches.
bool FindMigrationRecord(std::string_view login, std::string_view password, MigrationRecord& out) {
  if (login.empty()) return false;
  store::LockGuard general(store::lkGeneral);
  std::optional<std::vector<MigrationRecord>> list = ReadList(MigrationFilePath(), nullptr);
  if (!list) return false;
  const int i = FindIndex(*list, login, password);
  if (i < 0) return false;
  out = (*list)[static_cast<size_t>(i)];
  return true;
}

// Changes state and target of the first matching record and rewrites the list. Unlike an append it
// needs an existing file. `stored` may be null; otherwise it receives the record as it was before
// the change, and only once the write succeeded.
bool UpdateMigrationRecord(std::string_view login, std::string_view password, uint8_t state, std::string_view target,
                           MigrationRecord* stored) {
  if (login.empty()) return false;
  const std::string path = MigrationFilePath();
  const store::ConfigChangeHold hold;
  bool exists = false;
  std::optional<std::vector<MigrationRecord>> list = ReadList(path, &exists);
  if (!list || !exists) return false;
  const int i = FindIndex(*list, login, password);
  if (i < 0) return false;
  MigrationRecord& r = (*list)[static_cast<size_t>(i)];
  // `r` refers into the list, so the old values have to be copied before the setters run.
  const MigrationRecord before = r;
  r.SetState(state);
  r.SetTarget(target);
  if (!WriteList(path, *list)) return false;
  if (stored != nullptr) *stored = before;
  return true;
}

bool MigrationRecordFromLine(std::string_view line, MigrationRecord& out) {
  out = MigrationRecord{};
  out.SetState(1);
  out.SetLogin(base::StrIndex(line, 0, ':'));
  out.SetPassword(base::StrIndex(line, 1, ':'));
  std::string target = base::StrIndex(line, 2, ':');
  if (target.find('@') == std::string::npos) target = out.Login() + "@" + target;
  out.SetTarget(target);
  if (store::SettingNumber(kIdSourceProtocol) == 2) out.SetProtocol(1);
  return !out.Login().empty();
}

// The result is the reverse of AppendMigrationRecords: true reports a failure, either a line
// without a login or a list that could not be written.
bool AddMigrationAccount(std::string_view line, MigrationRecord& rec) {
  if (!MigrationRecordFromLine(line, rec)) return true;
  return !AppendMigrationRecords(std::span<const MigrationRecord>(&rec, 1));
}

// ---------------------------------------------------------------------------
// The management object's methods

bool MigrateMessages(bool single, std::string_view user, std::string_view password, std::string_view domain,
                     std::string_view bulk_file) {
  if (single) {
    MigrationRecord rec;
    (void)AddMigrationAccount(std::string(user) + ":" + std::string(password) + ":" + std::string(domain), rec);
  } else if (std::optional<std::vector<std::string>> lines = ReadTextLines(bulk_file)) {
    // One rewrite of the list for the whole file: the work grows with the
    // file, not with its square.
    std::vector<MigrationRecord> records;
    for (const std::string& line : *lines) {
      const std::string trimmed = base::Trim(line);
      if (trimmed.empty()) continue;
      MigrationRecord rec;
      // Lines without a login are left out here, because a single one would make
      // AppendMigrationRecords refuse the whole file.
      if (MigrationRecordFromLine(trimmed, rec)) records.push_back(rec);
    }
    if (!records.empty()) (void)AppendMigrationRecords(records);
  }
  // Sent even when nothing was added, and the result is true in every case, so a caller learns
  // nothing here about refused lines or a failed write.
  Wake(kWakeGoOn);
  return true;
}

// True means that the login failed, the same sense as in MigrateMessagesAccounts.
bool CheckMigrationAccount(std::string_view user, std::string_view password) {
  const bool imap = store::SettingNumber(kIdSourceProtocol) == 2;
  return !net::CheckMigrationLoginAt(store::DefaultHostName(), user, password, imap);
}

bool MigrateMessagesAccounts(bool single, std::string_view user, std::string_view password,
                             std::string_view bulk_file) {
  if (single) return CheckMigrationAccount(base::Utf8Cut(user, 255), base::Utf8Cut(password, 255));
  // An unreadable file is reported as a failure, while a file without usable lines is not.
  std::optional<std::vector<std::string>> lines = ReadTextLines(bulk_file);
  if (!lines) return true;
  bool failed = false;
  for (const std::string& line : *lines) {
    // Without a colon there is no password to try, so blank lines and plain text are passed over.
    if (line.find(':') == std::string::npos) continue;
    // The loop goes on after a failure, so the remaining logins are still tried against the
    // server.
    if (CheckMigrationAccount(base::StrIndex(line, 0, ':'), base::StrIndex(line, 1, ':'))) failed = true;
  }
  return failed;
}

// Gives 1 when a record has state 0, 2 when all records have state 2, and 0 otherwise. States 2
// and 1 together give 0, states 2 and 0 give 1, and a missing or empty list gives 2. The finish
// message goes out before the list is read; the result 0 follows it with the message to go on.
uint8_t MigrationFinish() {
  Wake(kWakeFinish);
  std::optional<std::vector<MigrationRecord>> list;
  {
    store::LockGuard general(store::lkGeneral);
    list = ReadList(MigrationFilePath(), nullptr);
  }
  bool any_zero = false;
  bool all_done = true;
  if (list) {
    for (const MigrationRecord& r : *list) {
      if (r.State() == 0) any_zero = true;
      if (r.State() != 2) all_done = false;
    }
  }
  if (any_zero) return 1;
  if (all_done) return 2;
  Wake(kWakeGoOn);
  return 0;
}

// ---------------------------------------------------------------------------
// Statistics

MigrationStats DecodeMigrationStats(std::span<const std::byte> reply) {
  // The reply is copied into a zeroed block first, so a short reply reads as zeros at its end and
  // a longer one is cut.
  std::array<std::byte, kMigrationStatsSize> block{};
  std::memcpy(block.data(), reply.data(), std::min(reply.size(), block.size()));
  MigrationStats s;
  s.accounts_migrated = base::LoadLE<int32_t>(block, 0);
  s.messages_migrated = base::LoadLE<int32_t>(block, 4);
  s.aliases_created = base::LoadLE<int32_t>(block, 8);
  s.accounts_created = base::LoadLE<int32_t>(block, 12);
  s.accounts_failed = base::LoadLE<int32_t>(block, 16);
  // The five integers end at byte 20. Bytes 20 to 23 are skipped so that the doubles start at a
  // multiple of eight.
  s.reported_time = base::LoadLE<double>(block, 24);
  s.last_account_time = base::LoadLE<double>(block, 32);
  return s;
}

// The offsets must match DecodeMigrationStats. The gap at bytes 20 to 23 stays zero.
std::array<std::byte, kMigrationStatsSize> EncodeMigrationStats(const MigrationStats& s) {
  std::array<std::byte, kMigrationStatsSize> block{};
  base::StoreLE<int32_t>(block, 0, s.accounts_migrated);
  base::StoreLE<int32_t>(block, 4, s.messages_migrated);
  base::StoreLE<int32_t>(block, 8, s.aliases_created);
  base::StoreLE<int32_t>(block, 12, s.accounts_created);
  base::StoreLE<int32_t>(block, 16, s.accounts_failed);
  base::StoreLE<double>(block, 24, s.reported_time);
  base::StoreLE<double>(block, 32, s.last_account_time);
  return block;
}

uint32_t MigrationSettingValue(const MigrationStats& s, int32_t id) {
  if (id < kStatsIdFirst || id > kStatsIdLast) return 0;
  const int32_t counters[] = {s.accounts_migrated, s.messages_migrated, s.aliases_created, s.accounts_created,
                              s.accounts_failed};
  // Id 377, for example, gives index 2, the number of aliases created.
  if (id - kStatsIdFirst < 5) return static_cast<uint32_t>(counters[id - kStatsIdFirst]);
  const double d = id == kStatsIdLast - 1 ? s.reported_time : s.last_account_time;
  // A peer's block may hold any bits: NaN reads 0, the rest saturates
  // before the conversion (out-of-range conversions are undefined).
  if (std::isnan(d)) return 0;
  // The limit lies just below the largest 64-bit signed value, about 9.223e18, so the conversion
  // that follows is defined for infinities too.
  const double clamped = std::clamp(std::trunc(d), -9.2e18, 9.2e18);
  // Only the low 32 bits are returned: 4294967297.0 gives 1, and -1.5 is cut to -1 and gives
  // 4294967295.
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(clamped)));
}

// The fields are loaded one after another and need not belong to the same moment. `reported_time`
// is not filled in here.
MigrationStats MigrationStatsNow() {
  MigrationStats s;
  s.accounts_migrated = g_counters.accounts_migrated.load();
  s.messages_migrated = g_counters.messages_migrated.load();
  s.aliases_created = g_counters.aliases_created.load();
  s.accounts_created = g_counters.accounts_created.load();
  s.accounts_failed = g_counters.accounts_failed.load();
  s.last_account_time = g_counters.last_account_time.load();
  return s;
}

void CountMigratedMessage() { g_counters.messages_migrated.fetch_add(1); }

void ResetMigrationStatsForTest() {
  g_counters.accounts_migrated = 0;
  g_counters.messages_migrated = 0;
  g_counters.aliases_created = 0;
  g_counters.accounts_created = 0;
  g_counters.accounts_failed = 0;
  g_counters.last_account_time = 0;
}

// ---------------------------------------------------------------------------
// Logs

bool WriteMigrationLog(uint32_t thread_id, std::string_view text) {
  const std::string name = base::Trim(store::SettingText(kIdMigrationLog));
  // An empty setting turns the log off; false then means that nothing was written.
  if (name.empty()) return false;
  base::Result<std::string> path = store::ResolveRelativePath("", name);
  if (!path || path->empty()) return false;
  const size_t lf = text.find('\n');
  // Only the text before the first line feed is kept, so that one call makes one line of the log.
  if (lf != std::string_view::npos) text = text.substr(0, lf);
  char id[16];
  // Eight hexadecimal digits with leading zeros: 0x1A2B is shown as "00001A2B".
  std::snprintf(id, sizeof id, "%08X", thread_id);
  std::string line =
      "[" + std::string(id) + "] " + base::RFC822DateNow() + " " + base::ShowControlBytes(base::Trim(text));
  // The text is cut before the line end is added; the other way round a long entry would lose its
  // line end and run into the next one.
  line = CutText(line, kLogLineMax) + "\r\n";
  return AppendLine(base::NativePath(*path), line);
}

bool AppendMigrationError(std::string_view text) {
  return AppendLine(MigrationErrorPath(), std::string(text) + "\r\n");
}

// ---------------------------------------------------------------------------
// The end of a migration client thread

bool FinishMigratedAccount(const net::ClientConnection& conn, net::RunMode mode) {
  // Both passes of a migration end here, and any other mode is ignored. The first pass creates the
  // account, the final one only closes the record. True is returned only when an account was
  // created, so the final pass gives false even when it went well.
  if (mode != net::RunMode::kMigrate && mode != net::RunMode::kMigrateFinal) return false;
  const store::RemoteAccountRecord& account = conn.account;
  const std::string original_login = base::Trim(account.GetText(store::remote_offset::kRemoteUser, kRemoteTextCapacity));
  if (original_login.empty()) return false;

  MigrationRecord rec;
  rec.SetLogin(original_login);
  rec.SetPassword(account.GetText(store::remote_offset::kRemotePassword, kRemoteTextCapacity));
  rec.SetProtocol(account.GetByte(kRemoteImap));
  // The stored record is found by the login and password it was added
  // with, whatever the domain steps make of the login below.
  const std::string lookup_login = rec.Login();
  // Both keys are read back from `rec`, whose setters also filled the stored record, so the two
  // sides compare alike.
  const std::string lookup_password = rec.Password();

  const bool first = mode == net::RunMode::kMigrate;
  std::string domain = conn.migrated_domain;
  std::string local_parts = conn.migrated_local_parts;
  if (first) {
    if (store::SettingOn(kIdLoginNeedsDomain)) {
      std::string login = rec.Login();
      if (store::SettingOn(kIdLoginSubstitutes)) login = CutText(store::NormalizeLoginSeparators(login), 63);
      const size_t at = login.find('@');
      if (at != std::string::npos) {
        domain = login.substr(at + 1);
        rec.SetLogin(base::Trim(login.substr(0, at)));
      }
    }
    // Comes after the login step on purpose: a domain found by binding replaces one taken from the
    // login. The address is read from the stored record, since `rec` was built from the connection
    // and has none set.
    if (store::SettingOn(kIdDomainByBinding)) {
      MigrationRecord stored;
      int32_t index = -1;
      if (FindMigrationRecord(lookup_login, lookup_password, stored) &&
          store::FindDomainByBinding(stored.Address(), index)) {
        domain = store::GetDomainEntryName(index);
      }
    }
    // Last resort when neither the connection, the login nor the binding named a domain: the first
    // entry of the domain table.
    if (domain.empty()) domain = store::GetDomainEntryName(0);
    // The local parts found during the download are used only with the setting on and at least one
    // found. Otherwise the account gets a single alias, the login up to its "@".
    if (local_parts.empty() || !store::SettingOn(kIdKeepFoundLocalParts)) {
      local_parts = rec.Login();
      const size_t at = local_parts.find('@');
      if (at != std::string::npos) local_parts = base::Trim(local_parts.substr(0, at));
    }
    // A closing separator would count as one more alias below and leave an empty item in the alias
    // list.
    if (!local_parts.empty() && local_parts.back() == ';') local_parts.pop_back();
    rec.SetState(1);
    rec.SetTarget(store::FirstItem(local_parts) + "@" + domain);
  } else {
    rec.SetState(2);
    rec.SetTarget(account.GetText(kRemoteTarget, kMigrationTargetCapacity));
  }
  // One more than the number of separators: "anna;a.smith" counts as two aliases.
  const int32_t alias_count = 1 + static_cast<int32_t>(std::count(local_parts.begin(), local_parts.end(), ';'));
  (void)UpdateMigrationRecord(lookup_login, lookup_password, rec.State(), rec.Target());

  const std::string target = rec.Target();
  (void)WriteMigrationLog(CurrentThreadId(),
                          first ? "'" + target + "' migrated, " + std::to_string(conn.migrated_count) + " messages"
                                : "'" + target + "' migration finished, " + std::to_string(conn.migrated_count) +
                                      " additional messages");

  base::Result<std::string> uidl =
      store::WorkFilePath(account.GetText(store::remote_offset::kWorkFileBase, kRemoteLongText));
  const std::string uidl_native = uidl && !uidl->empty() ? base::NativePath(*uidl) : std::string();
  // The final pass stops here. It needs no account, and the file of message ids has served its
  // purpose.
  if (!first) {
    if (!uidl_native.empty()) (void)::unlink(uidl_native.c_str());
    return false;
  }

  // The account.
  const std::string download_text = account.GetText(store::remote_offset::kDownloadTarget, kRemoteLongText);
  store::UserRecord user;
  // The defaults come first, so that the fields set below win over them.
  if (store::SettingOn(kIdUseDefaultsFile)) store::ApplyDefaultsFile(domain, user);
  user.SetText(store::user_offset::kAliases, store::kAliasesCapacity, local_parts);
  std::string name = store::FirstItem(local_parts);
  // Only the first local part is used for the display name: "anna;a.smith" gives "Anna".
  if (!name.empty()) name[0] = base::AsciiUpper(name[0]);
  user.SetText(store::user_offset::kName, store::kNameCapacity, name);
  user.SetPassword(rec.Password());
  user.SetText(store::user_offset::kMailbox, store::kMailboxCapacity, rec.Login());
  if (rec.Protocol() == 1) user.SetByte(store::user_offset::kMailboxType, 1);

  // An early test outside the hold, which spares the path work for an unknown domain. The index
  // itself is not used for writing.
  const int32_t domain_index = store::LookupDomainIndex(domain, true);
  if (domain_index < 0) {
    ReportFailedAccount(target, download_text, "its domain is not served here");
    return false;
  }
  base::Result<std::string> box_path = store::DefaultMailboxPath(domain, local_parts);
  if (!box_path) {
    ReportFailedAccount(target, download_text, "alias or mailbox violation");
    return false;
  }
  user.SetText(store::user_offset::kMailboxFolder, store::kMailboxCapacity, *box_path);
  // Uses the folder as the record gives it back after SetText, so the path checked is the one the
  // stored account will lead to.
  base::Result<std::string> mailbox = store::MailboxPath(user.MailboxFolder(), false, "");
  if (!mailbox) {
    ReportFailedAccount(target, download_text, "alias or mailbox violation");
    return false;
  }
  {
    // The alias test and the append under one hold: a second thread
    // finishing an account with the same alias waits for this one.
    // Across processes too, on the domain table as it is now.
    const store::ConfigChange change;
    // Looked up again under the hold, because the table may have changed since the first test and
    // the old index could then name another domain.
    const int32_t domain_now = store::LookupDomainIndex(domain, true);
    if (domain_now < 0) {
      ReportFailedAccount(target, download_text, "its domain is not served here");
      return false;
    }
    if (!store::IsAliasFree(domain, local_parts)) {
      ReportFailedAccount(target, download_text, "alias or mailbox violation");
      return false;
    }
    // Names that differ only in what the folder name cleans away ("\"john\"",
    // "jo/hn") give the folder of an account in place: never shared, and
    // never one inside another account's or holding one.
    const store::FolderClash clash = store::MailboxFolderClash(domain, user.MailboxFolder());
    if (clash != store::FolderClash::kNone) {
      ReportFailedAccount(target, download_text,
                          "alias or mailbox violation: its mailbox folder " + user.MailboxFolder() + " " +
                              std::string(store::FolderClashText(clash)));
      return false;
    }
    if (!store::WriteUserRecord(domain_now, user, -1, true)) {
      ReportFailedAccount(target, download_text, "the account could not be written");
      return false;
    }
    // Counted only after the record was written, so a refused account raises the failure counter
    // alone.
    g_counters.accounts_created.fetch_add(1);
    g_counters.accounts_migrated.fetch_add(1);
    g_counters.aliases_created.fetch_add(alias_count);
    g_counters.last_account_time.store(base::LocalNow());
  }
  // From here on the configuration hold is released, so moving a large download does not keep
  // other threads waiting. The trailing slashes go for the path comparison in PlaceMessages.
  std::string mailbox_native = base::NativePath(*mailbox);
  while (mailbox_native.size() > 1 && mailbox_native.back() == '/') mailbox_native.pop_back();
  (void)base::ForceDirectories(*mailbox);

  // Done after the folder was created, since a rename needs its target directory. It cannot cross
  // file systems either; the file then stays where it is and the error file names it.
  if (!uidl_native.empty() && base::FileExists(uidl_native)) {
    const std::string moved = mailbox_native + "/" + std::string(kUidlFileName);
    if (::rename(uidl_native.c_str(), moved.c_str()) != 0) {
      (void)AppendMigrationError("Migration of '" + target + "': the id file " + uidl_native + " could not be moved");
    }
  }

  base::Result<std::string> mail_root = store::MailRoot();
  // Without a mail folder the root stays empty: a relative download name is then refused, and a
  // download given by a full path is moved but its folder is not deleted.
  const std::string root = mail_root ? *mail_root : std::string();
  std::optional<std::string> download = DownloadFolder(download_text, root);
  if (download) {
    PlaceMessages(*download, mailbox_native, user.MailboxFolder(), rec.Protocol() == 1,
                  user.GetByte(store::user_offset::kMailboxType), root, target);
  }
  // The account exists by now, so the result is true even when messages could not be placed; that
  // trouble is recorded in the error file.
  return true;
}

}  // namespace delivery
