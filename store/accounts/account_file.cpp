// account_file.cpp - "users.cfg" and the account-database library's
// account entry points.
#include "store/accounts/account_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/failure_note.h"
#include "base/files/atomic_file.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/record_file.h"
#include "base/files/system_unit.h"
#include "base/reuse_pool.h"
#include "base/string_unit.h"
#include "base/unload.h"
#include "include/db_entry.h"
#include "store/accounts/account_cache.h"
#include "store/accounts/account_index.h"
#include "store/accounts/groups.h"
#include "store/accounts/mailbox_names.h"
#include "store/config/config.h"
#include "store/config/config_hold.h"
#include "store/config/config_text.h"
#include "store/config/db_library.h"
#include "store/config/locks.h"
#include "store/config/record_serial.h"
#include "store/config/scramble.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"
#include "store/logins/password.h"
#include "store/neighbours.h"

// Records cross to the account-database library plain (not scrambled) with
// the password field of a user account in its stored form; the library keeps
// them as it likes. Texts are short strings (include/db_entry.h).

namespace store {

struct UserEnumDbState {
  DbUserEnum c{};
  // Where the walk goes on when its cursor ended with a released library:
  // a domain walk at account `next` (the start count until the first
  // record); a candidate walk after the candidate (`last_domain`,
  // `last_position`) once `delivered` (the library gives candidates in
  // that order).
  int32_t next = 0;
  bool delivered = false;
  std::string last_domain;
  int32_t last_position = -1;
};

namespace {

constexpr int32_t kIdWelcome = 69;
constexpr int32_t kIdLdapMirror = 109;
constexpr int32_t kIdLoginNeedsDomain = 115;
constexpr int32_t kIdAccountStorage = 117;
constexpr int32_t kIdLdapAccounts = 214;
constexpr int32_t kIdPlatform = 4098;

constexpr size_t kRecordSize = kUserRecordSize;
constexpr size_t kEnumDomainMax = 95;
constexpr size_t kEnumQueryMax = 255;
constexpr size_t kFolderTextMax = 63;
// Records per read of a whole-file scan: about 730 KB.
constexpr size_t kScanBlockRecords = 256;
// The responder mode (bits 0-1 of byte 1293) whose history is kept.
constexpr uint8_t kRespondOncePerSender = 2;
constexpr uint8_t kRespondOncePerPeriod = 3;

enum class StoreKind { kFile, kDatabase, kNone };

// Storage modes 0 and 1 are the file; 2 is the library, and nothing while
// it is not bound.
StoreKind CurrentStore() {
  if (SettingByte(kIdAccountStorage) != 2) return StoreKind::kFile;
  return IsDBLibraryLoaded() ? StoreKind::kDatabase : StoreKind::kNone;
}

bool LdapMirrorOn() { return SettingByte(kIdLdapAccounts) != 0 && SettingByte(kIdLdapMirror) != 0; }

// --- the stored form ---------------------------------------------------------

// The password field of a user account from its stored form to plain. Other
// kinds hold other fields at those bytes and are left alone.
void DecodePassword(UserRecord& r) {
  if (r.Kind() != kUserAccount) return;
  std::string field = r.Password();
  if (!IsCipherPassword(field)) return;
  if (PasswordField(field, false).ok()) r.SetPassword(field);
}

// The password field of a user account to its stored form; false when the
// password cannot be stored so that it reads back as it is.
bool EncodePassword(UserRecord& r) {
  if (r.Kind() != kUserAccount) return true;
  std::string field = r.Password();
  const std::string before = field;
  if (!PasswordField(field, true).ok()) return false;
  if (field != before) r.SetPassword(field);
  return true;
}

void FromStored(UserRecord& r) {
  ScrambleBuffer(r.span(), 0);
  DecodePassword(r);
}

// --- file helpers ------------------------------------------------------------

// The whole record at `offset`; false at the end of the file or on an error.
bool ReadRecordAt(int fd, std::span<std::byte, kRecordSize> record, off_t offset) {
  return base::ReadAt(fd, record, offset) == static_cast<ssize_t>(kRecordSize);
}

// Reads up to `n` bytes; fewer only at the end of the file. -1 on an error.
ssize_t ReadUpTo(int fd, std::byte* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = read(fd, buf + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

int32_t RecordCount(off_t size) {
  const off_t n = size / static_cast<off_t>(kRecordSize);
  return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

// Opens the domain's account file read-only: a regular file or nothing.
// Non-blocking open: a FIFO in the file's place is refused at once, not waited on
// (reads of a regular file are not affected by the flag).
// On failure errno tells why: ENOENT or ENOTDIR when there is no file, 0
// when something that is not a regular file stands in its place (no file
// either), other values when a file is there but could not be opened.
base::UniqueFd OpenUsersFile(std::string_view domain, int32_t* count) {
  base::Result<std::string> path = UsersFilePath(domain);
  if (!path) {
    errno = ENOENT;
    return base::UniqueFd();
  }
  base::UniqueFd fd(open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // Why a file that is there is not read (whole) is told to the host
  // (base/failure_note.h): a damaged file never reads as an empty one.
  if (!fd) {
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR)
      (void)base::NoteSystemFailure(base::FailureKind::kNotRead, "cannot read", *path, err);
    errno = err;
    return base::UniqueFd();
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    const int err = errno;
    (void)base::NoteSystemFailure(base::FailureKind::kNotRead, "cannot read", *path, err);
    errno = err;
    return base::UniqueFd();
  }
  if (!S_ISREG(st.st_mode)) {
    errno = 0;
    return base::UniqueFd();
  }
  if (const std::string damage = base::CutRecordDamage(*path, st.st_size, kRecordSize); !damage.empty()) {
    base::NoteFailure(base::FailureKind::kNotRead, damage + ": they were not read");
  }
  if (count != nullptr) *count = RecordCount(st.st_size);
  return fd;
}

// The text field at `offset` of a still scrambled record, unscrambled alone.
std::string StoredText(const std::byte* stored, uint32_t offset, uint32_t capacity) {
  std::byte field[256];
  assert(capacity < sizeof field && offset + capacity < kRecordSize);
  std::memcpy(field, stored + offset, capacity + 1);
  ScrambleBuffer(std::span<std::byte>(field, capacity + 1), offset);
  return base::LoadShortText(std::span<const std::byte>(field, capacity + 1), 0, capacity);
}

uint8_t StoredByte(const std::byte* stored, uint32_t offset) {
  return std::to_integer<uint8_t>(stored[offset] ^ kScrambleTable[offset % kScrambleTable.size()]);
}

// IsAliasMemberOf(list, the record's aliases, domain) over stored records
// of `domain` (groups resolved, the list's items also as addresses of the
// domain), with a quick test first that rules out most records of a scan
// without building texts: a record can share an item only when one of the
// list's items (lower case, trimmed) occurs in its lower-cased alias field,
// and can hold a group only when that field has a "[".
class AliasFilter {
 public:
  AliasFilter(std::string_view list, std::string_view domain) : list_(list), domain_(domain) {
    (void)base::SplitString(base::LowerAscii(list), ';', items_, true);
  }

  bool Matches(const std::byte* stored) const {
    constexpr uint32_t kOffset = user_offset::kAliases;
    // Only the bytes of the text are unscrambled, not the whole field.
    const uint32_t length = std::min<uint32_t>(StoredByte(stored, kOffset), kAliasesCapacity);
    char field[kAliasesCapacity];
    for (uint32_t i = 0; i < length; ++i) {
      field[i] = base::AsciiLower(static_cast<char>(StoredByte(stored, kOffset + 1 + i)));
    }
    const std::string_view text(field, length);
    bool may = text.find('[') != std::string_view::npos;
    for (size_t i = 0; !may && i < items_.size(); ++i) may = text.find(items_[i]) != std::string_view::npos;
    return may && IsAliasMemberOf(list_, text, domain_);
  }

 private:
  std::string_view list_;
  std::string_view domain_;
  std::vector<std::string> items_;
};

constexpr int32_t kScanNoFile = -2;  // the domain has no account file
constexpr int32_t kScanFailed = -3;  // it has one that could not be read whole

// Block buffers of whole-file scans, taken for one scan and kept for the
// next (a thread-local buffer with a destructor would keep the library
// loaded, and one per thread would grow with the host's threads).
struct ScanBlock {
  std::vector<std::byte> bytes = std::vector<std::byte>(kScanBlockRecords * kRecordSize);
};
constinit base::ReusePool<ScanBlock, 8> g_scan_blocks;

// Blocks of finished enumerations, kept for the next ones.
struct BlockPool {
  std::mutex mu;
  std::vector<std::vector<std::byte>> free;
};
BlockPool& TheBlockPool() {
  // Never destroyed while the process runs: enumerations may end during
  // exit. Freed when dlclose unloads the library.
  static BlockPool* const pool = base::FreedAtUnload(new BlockPool);
  return *pool;
}
constexpr size_t kPooledBlocks = 8;

std::vector<std::byte> TakeBlock() {
  BlockPool& p = TheBlockPool();
  {
    std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      std::vector<std::byte> b = std::move(p.free.back());
      p.free.pop_back();
      return b;
    }
  }
  return std::vector<std::byte>(kScanBlockRecords * kRecordSize);
}

void GiveBackBlock(std::vector<std::byte>& block) {
  if (block.size() != kScanBlockRecords * kRecordSize) return;
  BlockPool& p = TheBlockPool();
  std::lock_guard lock(p.mu);
  if (p.free.size() < kPooledBlocks) p.free.push_back(std::move(block));
  block = std::vector<std::byte>();
}

// Calls visit(index, stored bytes of the record) for every whole record of
// the domain's file in order, reading large blocks, until visit answers
// true. Returns that index, -1 when it never did, kScanNoFile when there is
// no account file, kScanFailed when there is one that could not be opened
// or read to its end (so "no record matched" is never claimed unseen).
template <typename Visit>
int32_t ScanUsersFile(std::string_view domain, Visit&& visit) {
  base::UniqueFd fd = OpenUsersFile(domain, nullptr);
  if (!fd) return errno == ENOENT || errno == ENOTDIR || errno == 0 ? kScanNoFile : kScanFailed;
  auto scan_block = g_scan_blocks.Take();
  std::vector<std::byte>& block = scan_block->bytes;
  int32_t index = 0;
  while (true) {
    const ssize_t got = ReadUpTo(fd.get(), block.data(), block.size());
    if (got < 0) return kScanFailed;
    if (got == 0) return -1;
    const size_t whole = static_cast<size_t>(got) / kRecordSize;
    for (size_t i = 0; i < whole; ++i, ++index) {
      if (visit(index, block.data() + i * kRecordSize)) return index;
    }
    if (static_cast<size_t>(got) < block.size()) return -1;
  }
}

// The first record of the domain's file that `test(index, stored bytes)`
// accepts, among the records the index proposes for `query`; `test` is the
// whole rule (the index only narrows the records it is asked about). -1
// when none does, kScanNoFile when the domain has no file, kScanFailed when
// its file could not be read. A proposed
// record that does not hold the query's key proves the index stale: it is
// rebuilt and asked again. Without an index the file is scanned.
// `state`, when given, gets the state of the file the answer was read in
// (nullopt after a scan without the index).
template <typename Test>
int32_t IndexedFind(std::string_view domain, const UserIndexQuery& query, Test&& test,
                    std::optional<UserFileState>* state = nullptr) {
  if (state != nullptr) state->reset();
  base::Result<std::string> path = UsersFilePath(domain);
  if (!path) return kScanNoFile;
  UserIndexLookup found;  // not shared: `test` may search again
  std::array<std::byte, kRecordSize> stored;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const IndexAnswer answer = UserIndexFind(*path, query, found);
    if (answer == IndexAnswer::kNoFile) return kScanNoFile;
    if (answer == IndexAnswer::kUnavailable) break;
    if (state != nullptr) *state = found.state;
    // The index takes the whole records only: a damaged file is told to the
    // host, as a read of the file tells it (OpenUsersFile).
    if (found.state.stamp.size % static_cast<int64_t>(kRecordSize) != 0) {
      base::NoteFailure(base::FailureKind::kNotRead,
                        base::CutRecordDamage(*path, found.state.stamp.size, kRecordSize) + ": they were not read");
    }
    bool stale = false;
    for (const IndexCandidate& c : found.candidates) {
      if (!UserIndexReadRecord(found, c.position, stored) || (c.by_key && !UserIndexKeyHolds(stored.data(), query))) {
        stale = true;
        break;
      }
      if (test(c.position, stored.data())) return c.position;
    }
    if (!stale) return -1;
    UserIndexInvalidate(*path);
  }
  if (state != nullptr) state->reset();
  return ScanUsersFile(domain, std::forward<Test>(test));
}

// The domains whose accounts could be logged into with the same mailbox
// name as an account of `domain_index`, in table order, each with whether
// it is that domain: every domain while it has no binding; otherwise it
// and the domains whose bindings share an address with it.
std::vector<std::pair<std::string, bool>> ClashDomains(int32_t domain_index) {
  const std::string binding = GetDomainBinding(domain_index);
  const std::vector<std::string> names = DomainNames();
  std::vector<std::pair<std::string, bool>> out;
  for (int32_t d = 0; d < static_cast<int32_t>(names.size()); ++d) {
    if (!binding.empty() && d != domain_index && !IsMemberOf(binding, GetDomainBinding(d), false)) continue;
    out.emplace_back(names[static_cast<size_t>(d)], d == domain_index);
  }
  return out;
}

// Writes the account file at `path` without its record `index` as a
// pending replacement in `out` (with what the index needs to hear of it).
// False when the file cannot be read, holds no record `index` or the copy
// fails, and for a damaged file (a length that is not a whole number of
// records: a rewrite would drop its cut bytes), whose damage then goes to
// `damage` when given.
bool WriteWithout(const std::string& path, int32_t index, PreparedUserDelete& out, std::string* damage = nullptr) {
  // Read before the file is: a change after this moves them.
  out.generation = UserFilesGeneration();
  out.rewrites = UserFileRewrites(path);
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (std::string cut = base::CutRecordDamage(path, st.st_size, kRecordSize); !cut.empty()) {
    if (damage != nullptr) *damage = std::move(cut);
    return false;
  }
  const int32_t count = RecordCount(st.st_size);
  if (index >= count) return false;
  const off_t at = static_cast<off_t>(index) * static_cast<off_t>(kRecordSize);
  const off_t rest = at + static_cast<off_t>(kRecordSize);
  const off_t end = static_cast<off_t>(count) * static_cast<off_t>(kRecordSize);
  if (!ReadRecordAt(fd.get(), out.removed_stored, at)) return false;
  out.before = StampOf(st);
  const base::Status written = out.replace.Write(
      path,
      [&](int target) {
        if (!base::CopyFileRange(fd.get(), 0, at, target) || !base::CopyFileRange(fd.get(), rest, end - rest, target))
          return false;
        // Flushing and the rename change neither time nor size.
        struct stat now {};
        if (fstat(target, &now) != 0) return false;
        out.after = StampOf(now);
        return true;
      },
      base::FileMode::kSecret);
  if (!written.ok()) return false;
  out.path = path;
  out.index = index;
  return true;
}

// --- follow-up work of a stored write ----------------------------------------

void AfterUserAccountStored(const UserRecord& record, std::string_view domain, bool appended) {
  if (appended && SettingByte(kIdWelcome) != 0 && !record.GetBool(user_offset::kForwardOnly)) {
    (void)Delivery().CreateMailboxWithWelcome(TheConfig().GetFolders().config + "messages.dat", domain, record);
  }
  base::Result<std::string> box = MailboxPath(record.MailboxFolder(), false, "");
  if (!box) return;  // a folder outside the mail folder is not touched
  const std::string folder = base::NativePath(*box);
  const uint8_t mode = record.GetByte(user_offset::kRespondWith) & 3;
  if (mode != kRespondOncePerSender && mode != kRespondOncePerPeriod) {
    (void)unlink((folder + "respond.dat").c_str());
  }
  if ((record.GetU32(user_offset::kExpiresIfInactive) >> 16) > 0) {
    const std::string marker = folder + "active.dat";
    struct stat st {};
    if (lstat(marker.c_str(), &st) != 0 && base::ForceDirectories(folder)) {
      base::UniqueFd fd(open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    }
  }
}

// Deletes the file a notification, route or catalog account owns.
void DeleteSideFile(const UserRecord& record) {
  std::string name;
  switch (record.Kind()) {
    case kNotificationAccount: name = record.GetText(user_offset::kNotifyFilterFile, kSideFileCapacity); break;
    case kRouteAccount: name = record.GetText(user_offset::kRouteFilterFile, kSideFileCapacity); break;
    case kCatalogAccount: name = record.GetText(user_offset::kCatalogFile, kSideFileCapacity); break;
    default: return;
  }
  base::Result<std::string> path = ConfigFilePath(name);
  if (!path || path->empty()) return;
  const std::string native = base::NativePath(*path);
  struct stat st {};
  if (lstat(native.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) (void)unlink(native.c_str());
}

// --- database mode -------------------------------------------------------------

DbShortString Short(std::string_view s) { return MakeDbShortString(s); }

// The library's candidate walk (DB_WALK_MAILBOX or DB_WALK_ALIASES) for
// `key` in `domain`, whole, under one hold of the database lock. Records
// keep their password in its stored form. Nullopt when the library is not
// bound or the walk cannot be opened.
std::optional<std::vector<UserCandidate>> DbCandidates(std::string_view domain, bool by_alias, std::string_view key) {
  std::vector<UserCandidate> out;
  bool opened = false;
  auto state = std::make_unique<UserEnumDbState>();
  DbUserEnum& c = state->c;
  c.flags = by_alias ? DB_WALK_ALIASES : DB_WALK_MAILBOX;
  c.query = Short(key);
  c.domain = Short(base::LowerAscii(domain));
  const DbShortString d = c.domain;
  (void)WithDBLibrary([&](const DbEntryPoints& db) {
    opened = db.init_users(&d, &c, -1, 0) != 0;
    if (!opened) return;
    while (db.next_user(&c) == 0) {
      UserCandidate one;
      std::memcpy(one.record.data(), c.record, kRecordSize);
      one.position = c.index;
      one.domain = domain.empty() ? base::LowerAscii(DbShortStringText(c.domain)) : base::LowerAscii(domain);
      out.push_back(std::move(one));
    }
    db.done_users(&c);
  });
  if (!opened) return std::nullopt;
  return out;
}

// Database mode: the first account of `domain` whose alias list shares an
// item with `aliases` as IsAliasMemberOf tests it (groups resolved),
// through the candidate walk; -1 when none, -2 when the walk cannot be had.
int32_t DbFindByAliases(std::string_view domain, std::string_view aliases, UserRecord* record) {
  const std::optional<std::vector<UserCandidate>> found = DbCandidates(domain, true, aliases);
  if (!found) return -2;
  for (const UserCandidate& c : *found) {
    if (!IsAliasMemberOf(aliases, c.record.Aliases(), domain)) continue;
    if (record != nullptr) {
      *record = c.record;
      DecodePassword(*record);
    }
    return c.position;
  }
  return -1;
}

int32_t DbGetUsers(bool real, const std::string& domain, UserRecord& record, int32_t index, int32_t missing) {
  int32_t result = missing;
  UserRecord got = record;
  const DbShortString d = Short(domain);
  if (!WithDBLibrary([&](const DbEntryPoints& db) {
        result = (real ? db.get_users_real : db.get_users)(&d, reinterpret_cast<uint8_t*>(got.data()), index);
      })) {
    return missing;
  }
  if (index >= 0 && index < result) {
    DecodePassword(got);
    record = got;
  }
  return result;
}

bool DbWrite(const std::string& domain, const UserRecord& stored, const UserRecord& plain, int32_t index,
             bool refresh_cache) {
  bool saved = false;
  const DbShortString d = Short(domain);
  (void)WithDBLibrary([&](const DbEntryPoints& db) {
    saved = db.save_users(&d, reinterpret_cast<const uint8_t*>(stored.data()), index) != 0;
    if (saved && index != -1 && refresh_cache) {
      // The cache entry is replaced while the database lock is held, so no
      // other writer's record can slip in between.
      UserRecord copy = plain;
      (void)AccountCacheLookup(base::LowerAscii(plain.PrimaryAlias()), base::LowerAscii(domain), copy, true, false);
    }
  });
  return saved;
}

// --- the file store's write ----------------------------------------------------

enum class WriteOutcome { kFailed, kOverwritten, kAppended };

// Puts `serial` into the scrambled record `stored`.
void PutStoredSerial(UserRecord& stored, uint64_t serial) {
  std::byte plain[kSerialSize];
  PutSerial(plain, serial);
  for (uint32_t i = 0; i < kSerialSize; ++i) {
    const uint32_t at = user_offset::kSerial + i;
    stored.data()[at] = plain[i] ^ kScrambleTable[at % kScrambleTable.size()];
  }
}

// Writes the scrambled record `stored` at `index`, with its serial: a new
// one for an append, the stored record's for an overwrite (which gives a
// record stored without one the serial it is known by); `*serial` := it.
WriteOutcome FileWrite(const std::string& domain, UserRecord& stored, int32_t index, uint64_t* serial) {
  // The record count (the append slot) is taken and the record written under
  // one hold across processes.
  ConfigChangeHold hold;
  base::Result<std::string> users = UsersFilePath(domain);
  if (!users) return WriteOutcome::kFailed;
  const std::string& path = *users;
  // Why the record was not stored is told to the host (base/failure_note.h).
  auto failed = [&](int err) {
    (void)base::NoteSystemFailure(base::FailureKind::kNotStored, "cannot write", path, err);
    return WriteOutcome::kFailed;
  };
  base::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd && errno == ENOENT) {
    // The domain's folder is made by its first account (the folder the
    // file's path names).
    base::Result<std::string> folder = DomainConfigFolder(base::LowerAscii(domain));
    if (!folder || !base::ForceDirectories(*folder)) return WriteOutcome::kFailed;
    fd = base::UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  }
  if (!fd) return failed(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return failed(EISDIR);
  // A damaged file is never written over: an append would land on its cut
  // record, and the records after an overwrite would stay misplaced.
  if (const std::string damage = base::CutRecordDamage(path, st.st_size, kRecordSize); !damage.empty()) {
    base::NoteFailure(base::FailureKind::kNotStored, damage + "; it is not changed");
    return WriteOutcome::kFailed;
  }
  // The file holds passwords: an older one made with another mode is
  // brought to 0600 by its next write.
  if ((st.st_mode & 07777) != 0600 && fchmod(fd.get(), 0600) != 0) return failed(errno);
  const int32_t count = RecordCount(st.st_size);
  if (index < -1 || index > count) return WriteOutcome::kFailed;
  const bool append = index == -1 || index == count;
  if (append && count == INT32_MAX) return WriteOutcome::kFailed;
  const int32_t at = append ? count : index;
  const off_t offset = static_cast<off_t>(at) * static_cast<off_t>(kRecordSize);
  const IndexStamp before = StampOf(st);
  UserFileCounts counts;
  counts.before = counts.after = UserFileRewrites(path);
  // The index learns what was written, so this write costs it no read.
  auto note = [&](const std::byte* old_stored) {
    struct stat now {};
    if (fstat(fd.get(), &now) == 0) {
      UserIndexNoteWrite(path, before, StampOf(now), at, old_stored, stored.data(), counts);
    } else {
      UserIndexInvalidate(path);
    }
  };
  if (append) {
    *serial = NewRecordSerial();
    PutStoredSerial(stored, *serial);
    // The file grows: its stamp tells, no count is needed.
    errno = 0;
    if (base::WriteAllAt(fd.get(), stored.span(), offset)) {
      note(nullptr);
      return WriteOutcome::kAppended;
    }
    const int err = errno != 0 ? errno : EIO;
    // No half record stays behind: the file ends at its old last record.
    (void)ftruncate(fd.get(), offset);
    return failed(err);
  }
  std::array<std::byte, kRecordSize> old;
  if (!ReadRecordAt(fd.get(), old, offset)) return WriteOutcome::kFailed;
  *serial = StoredUserSerial(old.data());
  PutStoredSerial(stored, *serial);
  // An overwrite keeps the size, and where the file clock is coarse it may
  // keep the time: the shared count tells other processes.
  (void)CountUserFileRewrite(path);
  errno = 0;
  const bool written = base::WriteAllAt(fd.get(), stored.span(), offset);
  const int write_error = errno != 0 ? errno : EIO;
  if (!written) (void)base::WriteAllAt(fd.get(), old, offset);  // put the old record back as far as it goes
  counts.after = CountUserFileRewrite(path);
  if (written) {
    note(old.data());
    return WriteOutcome::kOverwritten;
  }
  UserIndexInvalidate(path);
  return failed(write_error);
}

}  // namespace

// ---------------------------------------------------------------------------

base::Result<std::string> UsersFilePath(std::string_view domain) {
  base::Result<std::string> folder = DomainConfigFolder(base::LowerAscii(domain));
  if (!folder) return folder.error();
  return *folder + "/" + std::string(kUsersFileName);
}

int32_t ReadUserRecord(int32_t domain_index, UserRecord& record, int32_t index) {
  const StoreKind kind = CurrentStore();
  if (kind == StoreKind::kNone) return 0;
  const std::string domain = GetDomainEntryName(domain_index);
  if (domain.empty()) return 0;
  if (kind == StoreKind::kDatabase) return DbGetUsers(false, domain, record, index, 0);
  int32_t count = 0;
  base::UniqueFd fd = OpenUsersFile(domain, &count);
  if (!fd) return 0;
  if (index >= 0 && index < count) {
    UserRecord got;
    if (ReadRecordAt(fd.get(), got.span(), static_cast<off_t>(index) * static_cast<off_t>(kRecordSize))) {
      FromStored(got);
      record = got;
    }
  }
  return count;
}

int32_t ReadUserRecordDirect(int32_t domain_index, UserRecord& record, int32_t index) {
  const StoreKind kind = CurrentStore();
  if (kind == StoreKind::kFile) return ReadUserRecord(domain_index, record, index);
  if (kind == StoreKind::kNone) return -1;
  const std::string domain = GetDomainEntryName(domain_index);
  if (domain.empty()) return -1;
  return DbGetUsers(true, domain, record, index, -1);
}

int32_t FindUserIndex(int32_t domain_index, std::string_view aliases) {
  const StoreKind kind = CurrentStore();
  if (kind == StoreKind::kNone) return -1;
  const std::string domain = GetDomainEntryName(domain_index);
  if (domain.empty()) return -1;
  if (kind == StoreKind::kDatabase) {
    // The library compares items; a group reference in an account's list
    // is resolved here, as the file store resolves it.
    if (GroupsHoldAnyAliasOf(aliases, domain)) return std::max(DbFindByAliases(domain, aliases, nullptr), -1);
    int32_t result = -1;
    const DbShortString d = Short(domain), a = Short(aliases);
    if (!WithDBLibrary([&](const DbEntryPoints& db) { result = db.get_users_index(&d, &a); })) {
      return -1;
    }
    return result < 0 ? -1 : result;
  }
  const AliasFilter filter(aliases, domain);
  const int32_t found = IndexedFind(domain, UserIndexQuery::Aliases(aliases),
                                    [&](int32_t, const std::byte* stored) { return filter.Matches(stored); });
  return found < 0 ? -1 : found;
}

int32_t FindUserInDomain(std::string_view domain, std::string_view aliases, UserRecord& record,
                         std::optional<UserFileState>* state) {
  if (state != nullptr) state->reset();
  if (CurrentStore() != StoreKind::kFile) return -1;
  const AliasFilter filter(aliases, domain);
  UserRecord got;
  const int32_t found = IndexedFind(
      domain, UserIndexQuery::Aliases(aliases),
      [&](int32_t, const std::byte* stored) {
        if (!filter.Matches(stored)) return false;
        std::memcpy(got.data(), stored, kRecordSize);
        return true;
      },
      state);
  if (found < 0) return -1;
  FromStored(got);
  record = got;
  return found;
}

namespace {

// The serial lists of the database's domains this process read, each with
// the library's state it was read in: a list is read again only after a
// delete (or for the positions an append added).
struct DbSerialLists {
  struct Kept {
    int64_t state = 0;
    std::shared_ptr<const std::vector<uint64_t>> serials;
  };
  std::mutex mu;
  std::unordered_map<std::string, Kept> by_domain;
};
DbSerialLists& TheDbSerialLists() {
  // Never destroyed while the process runs; freed when dlclose unloads it.
  static DbSerialLists* const lists = base::FreedAtUnload(new DbSerialLists);
  return *lists;
}

// The serials of the database's domain `domain` through the library's walk
// (a library without the serial answers): one pass, nothing kept.
std::shared_ptr<const std::vector<uint64_t>> DbSerialsByWalk(const std::string& domain) {
  auto out = std::make_shared<std::vector<uint64_t>>();
  UserEnumHandle h;
  if (!EnumUsersBegin(domain, h, "", 0, 0)) {
    UserRecord scratch;
    return DbGetUsers(true, domain, scratch, -1, -1) == 0 ? out : nullptr;
  }
  while (!EnumUsersNext(h)) {
    if (h.index != static_cast<int32_t>(out->size())) {
      EnumUsersEnd(h);
      return nullptr;  // moved under the walk
    }
    out->push_back(h.record.Serial());
  }
  EnumUsersEnd(h);
  return out;
}

std::shared_ptr<const std::vector<uint64_t>> DbSerials(const std::string& domain) {
  // By installation too: a process may Init another one, whose database
  // may show the same state for a domain of the same name.
  const std::string key = TheConfig().GetFolders().config + '\0' + base::LowerAscii(domain);
  DbSerialLists& lists = TheDbSerialLists();
  DbSerialLists::Kept kept;
  {
    std::lock_guard lock(lists.mu);
    if (auto it = lists.by_domain.find(key); it != lists.by_domain.end()) kept = it->second;
  }
  const DbShortString d = Short(domain);
  bool walk = false;
  std::shared_ptr<const std::vector<uint64_t>> result;
  for (int attempt = 0; attempt < 4 && !result && !walk; ++attempt) {
    int64_t state = 0;
    int32_t count = -1;
    // First the state and the count alone: while they are the kept list's,
    // it is the domain's now.
    if (!WithDBLibrary([&](const DbEntryPoints& db) {
          if (db.get_user_serials == nullptr) {
            walk = true;
            return;
          }
          count = db.get_user_serials(&d, 0, nullptr, 0, &state);
        })) {
      return nullptr;
    }
    if (walk) break;
    if (count < 0) return nullptr;
    if (kept.serials && kept.state == state && static_cast<int32_t>(kept.serials->size()) == count) return kept.serials;
    // Appends only: the new positions are read; otherwise all of them.
    const bool grew = kept.serials && kept.state == state && static_cast<int32_t>(kept.serials->size()) < count;
    const int32_t from = grew ? static_cast<int32_t>(kept.serials->size()) : 0;
    std::vector<uint64_t> tail(static_cast<size_t>(count - from) + 64);
    int64_t state_after = 0;
    int32_t count_after = -1;
    if (!WithDBLibrary([&](const DbEntryPoints& db) {
          count_after = db.get_user_serials(&d, from, tail.data(), static_cast<int32_t>(tail.size()), &state_after);
        })) {
      return nullptr;
    }
    if (count_after < 0) return nullptr;
    if (state_after != state || count_after - from > static_cast<int32_t>(tail.size())) continue;  // moved again
    tail.resize(static_cast<size_t>(count_after - from));
    auto list = std::make_shared<std::vector<uint64_t>>();
    list->reserve(static_cast<size_t>(count_after));
    if (grew) list->assign(kept.serials->begin(), kept.serials->end());
    list->insert(list->end(), tail.begin(), tail.end());
    result = list;
    kept = {state_after, result};
    std::lock_guard lock(lists.mu);
    lists.by_domain[key] = kept;
  }
  if (walk) return DbSerialsByWalk(domain);
  return result;
}

}  // namespace

std::shared_ptr<const std::vector<uint64_t>> UserSerialsNow(int32_t domain_index) {
  const StoreKind kind = CurrentStore();
  if (kind == StoreKind::kNone) return nullptr;
  const std::string domain = GetDomainEntryName(domain_index);
  if (domain.empty()) return nullptr;
  if (kind == StoreKind::kDatabase) return DbSerials(domain);
  base::Result<std::string> path = UsersFilePath(domain);
  if (!path) return nullptr;
  UserIndexLookup found;
  // The look-up of a serial no record has asks for no candidate's read.
  const IndexAnswer answer = UserIndexFind(*path, UserIndexQuery::Serial(0), found);
  if (answer == IndexAnswer::kNoFile) return std::make_shared<const std::vector<uint64_t>>();
  if (answer == IndexAnswer::kOk && found.serials &&
      static_cast<int64_t>(found.serials->size()) == found.state.stamp.size / static_cast<int64_t>(kRecordSize)) {
    return found.serials;
  }
  // Without an index: one pass over the file.
  auto out = std::make_shared<std::vector<uint64_t>>();
  const int32_t scanned = ScanUsersFile(domain, [&](int32_t at, const std::byte* stored) {
    if (at != static_cast<int32_t>(out->size())) return true;
    out->push_back(StoredUserSerial(stored));
    return false;
  });
  if (scanned == kScanFailed) return nullptr;
  return out;
}

int32_t FindUserBySerial(int32_t domain_index, uint64_t serial, UserRecord& record) {
  const StoreKind kind = CurrentStore();
  if (kind == StoreKind::kNone || serial == 0) return -1;
  const std::string domain = GetDomainEntryName(domain_index);
  if (domain.empty()) return -1;
  if (kind == StoreKind::kDatabase) {
    int32_t at = -1;
    bool walk = false;
    UserRecord got;
    const DbShortString d = Short(domain);
    if (!WithDBLibrary([&](const DbEntryPoints& db) {
          if (db.get_user_by_serial == nullptr) {
            walk = true;
            return;
          }
          at = db.get_user_by_serial(&d, serial, reinterpret_cast<uint8_t*>(got.data()));
        })) {
      return -1;
    }
    if (walk) {
      UserEnumHandle h;
      if (!EnumUsersBegin(domain, h, "", 0, 0)) return -1;
      while (at < 0 && !EnumUsersNext(h)) {
        if (h.record.Serial() == serial) {
          at = h.index;
          record = h.record;
        }
      }
      EnumUsersEnd(h);
      return at;
    }
    if (at < 0) return -1;
    DecodePassword(got);
    record = got;
    return at;
  }
  UserRecord got;
  const int32_t found = IndexedFind(domain, UserIndexQuery::Serial(serial), [&](int32_t, const std::byte* stored) {
    if (StoredUserSerial(stored) != serial) return false;
    std::memcpy(got.data(), stored, kRecordSize);
    return true;
  });
  if (found < 0) return -1;
  FromStored(got);
  record = got;
  return found;
}

std::optional<std::vector<UserCandidate>> DatabaseUserCandidates(std::string_view domain, bool by_alias,
                                                                 std::string_view key) {
  if (CurrentStore() != StoreKind::kDatabase) return std::nullopt;
  return DbCandidates(domain, by_alias, key);
}

bool FindDatabaseUserByAlias(std::string_view domain, std::string_view alias, UserRecord& record) {
  if (CurrentStore() != StoreKind::kDatabase) return false;
  return DbFindByAliases(domain, alias, &record) >= 0;
}

int32_t VisitUserCandidates(std::string_view domain, bool by_alias, std::string_view key,
                            const std::function<bool(int32_t, UserRecord&)>& visit,
                            std::optional<UserFileState>* state) {
  if (state != nullptr) state->reset();
  const StoreKind kind = CurrentStore();
  if (kind == StoreKind::kDatabase) {
    std::optional<std::vector<UserCandidate>> found = DbCandidates(domain, by_alias, key);
    if (!found) return -1;
    for (UserCandidate& c : *found) {
      if (visit(c.position, c.record)) return c.position;
    }
    return -1;
  }
  if (kind != StoreKind::kFile) return -1;
  const UserIndexQuery query = by_alias ? UserIndexQuery::Aliases(key) : UserIndexQuery::Mailbox(key);
  UserRecord rec;
  const int32_t found = IndexedFind(
      domain, query,
      [&](int32_t position, const std::byte* stored) {
        std::memcpy(rec.data(), stored, kRecordSize);
        ScrambleBuffer(rec.span(), 0);
        return visit(position, rec);
      },
      state);
  return found < -1 ? -1 : found;
}

void DecodeStoredPassword(UserRecord& record) { DecodePassword(record); }

void PrepareUserLookups(int32_t domain_index) {
  if (CurrentStore() != StoreKind::kFile) return;
  const std::string domain = GetDomainEntryName(domain_index);
  if (domain.empty()) return;
  if (base::Result<std::string> path = UsersFilePath(domain)) UserIndexPrepare(*path);
}

void PrepareAccountChecks(int32_t domain_index) {
  if (CurrentStore() != StoreKind::kFile) return;
  const std::string domain = GetDomainEntryName(domain_index);
  if (domain.empty()) return;
  if (base::Result<std::string> path = UsersFilePath(domain)) UserIndexPrepareBeforeHold(*path);
  if (SettingByte(kIdLoginNeedsDomain) != 0) return;
  for (const auto& [name, in_own] : ClashDomains(domain_index)) {
    if (in_own) continue;
    if (base::Result<std::string> path = UsersFilePath(name)) UserIndexPrepareBeforeHold(*path);
  }
}

namespace {

// The place of a candidate walk's current account in the library's order:
// its domain (named by each step when the walk covers every domain), then
// its number.
std::pair<std::string, int32_t> CandidateKey(const DbUserEnum& c, std::string_view walk_domain) {
  return {base::LowerAscii(walk_domain.empty() ? DbShortStringText(c.domain) : std::string(walk_domain)), c.index};
}

}  // namespace

bool EnumUsersBegin(std::string_view domain, UserEnumHandle& handle, std::string_view query, uint8_t flags,
                    int32_t start_count) {
  EnumUsersEnd(handle);
  handle = UserEnumHandle();
  handle.flags = flags;
  handle.query = std::string(base::Utf8Cut(query, kEnumQueryMax));
  const StoreKind kind = CurrentStore();
  if (kind == StoreKind::kNone) return false;
  if (kind == StoreKind::kDatabase) {
    auto state = std::make_shared<UserEnumDbState>();
    state->c.index = -1;
    state->c.flags = flags;
    state->c.domain = Short(base::Utf8Cut(domain, kEnumDomainMax));
    state->c.query = Short(handle.query);
    state->next = std::max(start_count, 0);
    const DbShortString d = Short(base::LowerAscii(domain));
    bool opened = false;
    if (!WithDBLibrary([&](const DbEntryPoints& db) {
          opened = db.init_users(&d, &state->c, -1, start_count) != 0;
          if (opened) RegisterDbWalk(&state->c);
        })) {
      return false;
    }
    if (!opened) return false;
    handle.db = std::move(state);
    handle.domain = std::string(base::Utf8Cut(domain, kEnumDomainMax));
    handle.open = true;
    return true;
  }
  int32_t count = 0;
  handle.fd = OpenUsersFile(domain, &count);
  if (!handle.fd) return false;
  handle.count = count;
  handle.index = -1;
  handle.domain = std::string(base::Utf8Cut(domain, kEnumDomainMax));
  handle.open = true;
  for (int32_t i = 0; i < start_count; ++i) {
    if (EnumUsersNext(handle)) break;
  }
  return true;
}

bool EnumUsersNext(UserEnumHandle& handle) {
  if (!handle.open) return true;
  if (handle.db) {
    // The library walks every account; the query is ours to apply, so the
    // library never receives query text to interpret. A candidate walk's
    // query is its key, which the library applies.
    UserEnumDbState& st = *handle.db;
    const bool candidates = (st.c.flags & (DB_WALK_MAILBOX | DB_WALK_ALIASES)) != 0;
    while (true) {
      bool end = true;
      if (!WithDBLibrary([&](const DbEntryPoints& db) {
            DbUserEnum& c = st.c;
            if (c.cursor == nullptr) {
              // The library was released and bound again since the last
              // step: the walk opens again where it was, in the library
              // bound now.
              const DbShortString d = Short(base::LowerAscii(handle.domain));
              if (db.init_users(&d, &c, candidates ? -1 : st.next - 1, 0) == 0) return;
              c.index = handle.index;
              if (candidates && st.delivered) {
                // Past the candidates delivered already.
                const std::pair<std::string, int32_t> last(st.last_domain, st.last_position);
                do {
                  end = db.next_user(&c) != 0;
                } while (!end && CandidateKey(c, handle.domain) <= last);
                return;
              }
            }
            end = db.next_user(&c) != 0;
          })) {
        return true;
      }
      if (end) return true;
      DbUserEnum& c = st.c;
      std::memcpy(handle.record.data(), c.record, kRecordSize);
      DecodePassword(handle.record);
      handle.index = c.index;
      st.next = c.index + 1;
      if (candidates) {
        st.delivered = true;
        std::tie(st.last_domain, st.last_position) = CandidateKey(c, handle.domain);
      }
      return false;
    }
  }
  while (true) {
    if (handle.index == INT32_MAX - 1) return true;
    const int32_t next = handle.index + 1;
    if (next < handle.block_first || next >= handle.block_first + handle.block_records) {
      if (handle.block.empty()) handle.block = TakeBlock();
      const off_t offset = static_cast<off_t>(next) * static_cast<off_t>(kRecordSize);
      ssize_t got;
      do {
        got = pread(handle.fd.get(), handle.block.data(), handle.block.size(), offset);
      } while (got < 0 && errno == EINTR);
      if (got < static_cast<ssize_t>(kRecordSize)) return true;  // end of file (or a torn tail) or a read error
      handle.block_first = next;
      handle.block_records = static_cast<int32_t>(static_cast<size_t>(got) / kRecordSize);
    }
    const size_t at = static_cast<size_t>(next - handle.block_first) * kRecordSize;
    std::memcpy(handle.record.data(), handle.block.data() + at, kRecordSize);
    if (handle.keep_stored_password) {
      ScrambleBuffer(handle.record.span(), 0);
    } else {
      FromStored(handle.record);
    }
    handle.index = next;
    return false;
  }
}

void EnumUsersEnd(UserEnumHandle& handle) {
  if (!handle.open) return;
  if (handle.db) {
    const bool bound = WithDBLibrary([&](const DbEntryPoints& db) {
      UnregisterDbWalk(&handle.db->c);
      db.done_users(&handle.db->c);
    });
    // Without a library the cursor already ended with the last one.
    if (!bound) UnregisterDbWalk(&handle.db->c);
    handle.db.reset();
  }
  handle.fd.reset();
  GiveBackBlock(handle.block);
  handle.block_records = 0;
  handle.open = false;
}

bool WriteUserRecord(int32_t domain_index, UserRecord& record, int32_t index, bool refresh_cache) {
  if (base::Trim(record.Aliases()).empty()) return false;
  if (index < -1) return false;
  const StoreKind kind = CurrentStore();
  if (kind == StoreKind::kNone) return false;
  const std::string domain = GetDomainEntryName(domain_index);
  if (domain.empty()) return false;

  // The caller's record is not changed but for its serial: the stored form
  // is made on a copy.
  UserRecord stored = record;
  if (!EncodePassword(stored)) return false;
  bool appended = false;
  uint64_t serial = 0;
  if (kind == StoreKind::kDatabase) {
    // The database keeps an overwritten account's serial and takes this
    // one for an append.
    serial = NewRecordSerial();
    stored.SetStoredSerial(serial);
    if (!DbWrite(domain, stored, record, index, refresh_cache)) return false;
    appended = index == -1;
    if (!appended) serial = 0;
  } else {
    ScrambleBuffer(stored.span(), 0);
    const WriteOutcome outcome = FileWrite(domain, stored, index, &serial);
    if (outcome == WriteOutcome::kFailed) return false;
    appended = outcome == WriteOutcome::kAppended;
  }
  if (serial != 0) record.SetStoredSerial(serial);
  if (record.Kind() == kUserAccount) AfterUserAccountStored(record, domain, appended);
  if (LdapMirrorOn())
    Directory().SyncAccountToLDAP(record, domain, appended ? LdapSyncMode::kAdd : LdapSyncMode::kModify);
  return true;
}

void PrepareUserDelete(int32_t domain_index, int32_t index, PreparedUserDelete& out) {
  out.path.clear();
  out.index = -1;
  if (index < 0 || CurrentStore() != StoreKind::kFile) return;
  const std::string domain = GetDomainEntryName(domain_index);
  if (domain.empty()) return;
  if (base::Result<std::string> path = UsersFilePath(domain)) (void)WriteWithout(*path, index, out);
}

bool DeleteUserRecord(int32_t domain_index, int32_t index, PreparedUserDelete* prepared) {
  if (index < 0) return false;
  const StoreKind kind = CurrentStore();
  if (kind == StoreKind::kNone) return false;
  const std::string domain = GetDomainEntryName(domain_index);
  if (domain.empty()) return false;

  UserRecord removed;
  bool have_record = false;
  if (kind == StoreKind::kDatabase) {
    bool deleted = false;
    const DbShortString d = Short(domain);
    if (!WithDBLibrary([&](const DbEntryPoints& db) {
          const int32_t count = db.get_users(&d, reinterpret_cast<uint8_t*>(removed.data()), index);
          have_record = index < count;
          deleted = db.delete_users(index) != 0;
        })) {
      return false;
    }
    if (!deleted) return false;
    if (have_record) DecodePassword(removed);
  } else {
    ConfigChangeHold hold;
    base::Result<std::string> path = UsersFilePath(domain);
    if (!path) return false;
    // The copy made before the lock stands while the file is as it was
    // then and this process changed no account file since.
    PreparedUserDelete here;
    PreparedUserDelete* use = prepared;
    struct stat st {};
    // The count tells a rewrite by another process that left the stamp as
    // it was (a coarse file clock); this process holds the hold, so the
    // count cannot move between the look and the rename.
    if (use == nullptr || !use->replace.ready() || use->path != *path || use->index != index ||
        use->generation != UserFilesGeneration() || use->rewrites != UserFileRewrites(*path) ||
        stat(path->c_str(), &st) != 0 || StampOf(st) != use->before) {
      std::string damage;
      if (!WriteWithout(*path, index, here, &damage)) {
        if (!damage.empty()) base::NoteFailure(base::FailureKind::kNotStored, damage + "; it is not changed");
        return false;
      }
      use = &here;
    }
    (void)CountUserFileRewrite(*path);
    const bool committed = use->replace.Commit().ok();
    const UserFileCounts counts{use->rewrites, CountUserFileRewrite(*path)};
    if (!committed) return false;
    std::memcpy(removed.data(), use->removed_stored.data(), kRecordSize);
    FromStored(removed);
    have_record = true;
    // Every later record moved down by one; the index learns it without a read.
    UserIndexNoteDelete(*path, use->before, use->after, index, use->removed_stored.data(), counts);
  }
  if (have_record) {
    DeleteSideFile(removed);
    if (LdapMirrorOn()) Directory().SyncAccountToLDAP(removed, domain, LdapSyncMode::kDelete);
  }
  return true;
}

base::Result<base::CutRecordAside> RepairUsersFile(std::string_view domain) {
  ConfigChangeHold hold;
  base::Result<std::string> path = UsersFilePath(domain);
  if (!path) return base::MakeError(base::ErrorCode::kNotFound, path.error().message);
  // A rewrite like a delete's, counted before and after (config_hold.h):
  // other processes and this one's index read the file anew.
  (void)CountUserFileRewrite(*path);
  base::Result<base::CutRecordAside> done = base::SetCutRecordAside(*path, kRecordSize, base::FileMode::kSecret);
  (void)CountUserFileRewrite(*path);
  UserIndexInvalidate(*path);
  return done;
}

bool FindUserByText(std::string_view text, UserRecord& record, std::string& domain) {
  const StoreKind kind = CurrentStore();
  if (kind == StoreKind::kNone) return false;
  if (kind == StoreKind::kDatabase) {
    bool found = false;
    UserRecord got;
    DbShortString dn{};
    const DbShortString t = Short(text);
    if (!WithDBLibrary([&](const DbEntryPoints& db) {
          found = db.find_user_string(&t, reinterpret_cast<uint8_t*>(got.data()), &dn) != 0;
        })) {
      return false;
    }
    if (!found) return false;
    DecodePassword(got);
    record = got;
    domain = DbShortStringText(dn);
    return true;
  }
  const std::string needle = base::LowerAscii(text);
  if (needle.empty()) return false;
  for (const std::string& name : DomainNames()) {
    UserRecord got;
    const int32_t hit = ScanUsersFile(name, [&](int32_t, const std::byte* stored) {
      if (base::Pos(needle, base::LowerAscii(StoredText(stored, user_offset::kName, kNameCapacity))) == 0) {
        return false;
      }
      std::memcpy(got.data(), stored, kRecordSize);
      return true;
    });
    if (hit >= 0) {
      FromStored(got);
      record = got;
      domain = name;
      return true;
    }
  }
  return false;
}

bool IsAliasFree(std::string_view domain, std::string_view aliases) {
  const StoreKind kind = CurrentStore();
  if (kind == StoreKind::kNone) return false;
  if (kind == StoreKind::kDatabase) {
    if (GroupsHoldAnyAliasOf(aliases, domain)) return DbFindByAliases(domain, aliases, nullptr) == -1;
    bool free = false;
    const DbShortString d = Short(base::LowerAscii(domain)), a = Short(aliases);
    if (!WithDBLibrary([&](const DbEntryPoints& db) { free = db.check_new_alias(&d, &a) != 0; })) {
      return false;
    }
    return free;
  }
  const AliasFilter filter(aliases, domain);
  // The answer decides whether a record is added: it is for the file as a
  // `stat` of this call shows it, and a file that is there but cannot be
  // read frees no alias.
  UserIndexQuery query = UserIndexQuery::Aliases(aliases);
  query.fresh = true;
  const int32_t found =
      IndexedFind(domain, query, [&](int32_t, const std::byte* stored) { return filter.Matches(stored); });
  return found == -1 || found == kScanNoFile;
}

bool MailboxLoginConflict(std::string_view mailbox, std::string_view password, std::string_view aliases,
                          int32_t domain_index) {
  if (SettingByte(kIdLoginNeedsDomain) != 0) return false;
  const StoreKind kind = CurrentStore();
  if (kind == StoreKind::kNone) return false;
  const std::string own = GetDomainEntryName(domain_index);
  if (kind == StoreKind::kDatabase) {
    bool conflict = false;
    const uint8_t bound = PrimaryDomainHasBinding() ? 1 : 0;
    const DbShortString m = Short(mailbox), p = Short(password), a = Short(aliases), d = Short(own);
    (void)WithDBLibrary([&](const DbEntryPoints& db) { conflict = db.check_for_mailbox(&m, &p, &a, bound, &d) != 0; });
    return conflict;
  }
  const std::string wanted = base::LowerAscii(mailbox);
  for (const auto& domain : ClashDomains(domain_index)) {
    const bool in_own = domain.second;
    UserIndexQuery query = UserIndexQuery::Mailbox(wanted);
    query.fresh = true;
    const int32_t hit = IndexedFind(domain.first, query, [&](int32_t, const std::byte* stored) {
      if (StoredByte(stored, user_offset::kAccountType) != kUserAccount) return false;
      if (base::LowerAscii(StoredText(stored, user_offset::kMailbox, kMailboxCapacity)) != wanted) return false;
      UserRecord r;
      std::memcpy(r.data(), stored, kRecordSize);
      FromStored(r);
      if (r.Password() != password) return false;
      return !(in_own && IsMemberOf(aliases, r.Aliases(), false));
    });
    // An account file that cannot be read may hold the clash: refused.
    if (hit >= 0 || hit == kScanFailed) return true;
  }
  return false;
}

void NormalizeSeparators(std::string& path) {
  if (SettingByte(kIdPlatform) != 0) return;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
}

base::Result<std::string> MailboxPath(std::string_view mailbox_folder, bool folder_tree, std::string_view folder_text) {
  std::string field(mailbox_folder);
  NormalizeSeparators(field);
  if (field.empty() || base::IsFullPath(field)) {
    return base::MakeError(base::ErrorCode::kUnsafePath, "the mailbox folder is not a path below the mail folder");
  }
  base::Result<std::string> root = MailRoot();
  if (!root) return root.error();
  base::Result<std::string> native = MailboxFolder(*root, field);
  if (!native) return native.error();
  if (folder_tree) {
    std::string item = base::Trim(FirstItem(base::Utf8Cut(folder_text, kFolderTextMax)));
    if (item.empty()) item = "inbox";
    native = MailboxItemPath(*root, field, item);
    if (!native) return native.error();
  }
  return base::StoredPath(*native) + "\\";
}

base::Result<std::string> ConfigFilePath(std::string_view path) {
  if (path.empty()) return std::string();
  std::string text(path);
  NormalizeSeparators(text);
  const std::string root = base::NativePath(TheConfig().GetFolders().config);
  if (base::IsFullPath(text)) {
    const std::string native = base::NativePath(text);
    if (!base::IsStrictlyInside(root, native)) {
      return base::MakeError(base::ErrorCode::kUnsafePath, "the file lies outside the configuration folder");
    }
    return base::StoredPath(native);
  }
  base::Result<std::string> native = base::ConfinedPath(root, text);
  if (!native) return native.error();
  return base::StoredPath(*native);
}

base::Result<std::string> ResolveRelativePath(std::string_view base_folder, std::string_view path) {
  if (base::IsFullPath(path)) {
    std::string text(path);
    NormalizeSeparators(text);
    return text;
  }
  return ConfigFilePath(std::string(base_folder) + std::string(path));
}

}  // namespace store
