// list_confirmations.cpp - the confirmation file of a list server.
#include "delivery/lists/list_confirmations.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <unordered_map>
#include <utility>

#include "base/ascii.h"
#include "base/files/atomic_file.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/reuse_pool.h"
#include "base/string_unit.h"
#include "base/text/mime.h"
#include "delivery/lists/list_members.h"
#include "store/accounts/account_file.h"
#include "store/config/locks.h"
#include "store/domains/addresses.h"
#include "store/log/log.h"

namespace delivery {

namespace {

constexpr uint32_t kServedListsField = 774;  // item 0: the served-lists file
constexpr uint32_t kConfirmModeField = 773;
constexpr int64_t kMsPerDay = 86'400'000;
constexpr int64_t kLifetimeMs = (23 * 60 + 59) * 60'000;

std::optional<int64_t> DayMs(base::DateTime t) {
  if (!std::isfinite(t) || std::fabs(t) > 1e7) return std::nullopt;
  return std::llround(t * static_cast<double>(kMsPerDay));
}

// The address of `text` as base::NormalizeAddress(text, true) gives it for
// a trimmed text (before its cut to kShortTextMax): what the last "<" and
// the first ">" after it enclose, trimmed; "" when a "<" is not closed
// after it; the text itself without "<" or ">"; and, with a ">" but no "<",
// the text without its first and last byte. A view into `text`, made
// without copying: the key of every record of a file is read this way.
std::string_view BareAddressView(std::string_view text) {
  text = base::TrimView(text);
  const size_t lt = text.rfind('<');
  const size_t gt = text.find('>');
  if (lt != std::string_view::npos) {
    return gt == std::string_view::npos || gt < lt ? std::string_view()
                                                   : base::TrimView(text.substr(lt + 1, gt - lt - 1));
  }
  if (gt == std::string_view::npos) return text;
  return text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string_view();
}

constexpr std::string_view kJournalSuffix = ".journal";
constexpr std::string_view kJournalMagic = "MSCFLJ01";
constexpr size_t kJournalHead = 8 + 8 + 8;  // magic, record count after the write, number of entries
constexpr size_t kJournalEntry = 8 + kConfirmationRecordSize;

void Log(std::string_view text) { store::WriteLog(static_cast<uint32_t>(::gettid()), 0, "SYSTEM", text, 1); }

uint64_t LoadU64(std::string_view bytes, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

void AppendU64(std::string& out, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// One write of the file in place: whole records at their places, then the
// file cut to `count` records.
struct FileWrite {
  std::vector<std::pair<uint64_t, ConfirmationRecord>> records;  // place (index), record
  uint64_t count = 0;
};

std::string EncodeJournal(const FileWrite& w) {
  std::string out(kJournalMagic);
  AppendU64(out, w.count);
  AppendU64(out, w.records.size());
  out.reserve(kJournalHead + w.records.size() * kJournalEntry);
  for (const auto& [place, record] : w.records) {
    AppendU64(out, place);
    out.append(reinterpret_cast<const char*>(record.data()), kConfirmationRecordSize);
  }
  return out;
}

// nullopt for bytes that are no whole journal, one whose places lie past
// the records it leaves, or one that would leave more records than a file
// of `file_records` can have after a write (those and the ones it writes).
std::optional<FileWrite> DecodeJournal(std::string_view bytes, uint64_t file_records) {
  if (bytes.size() < kJournalHead || bytes.substr(0, 8) != kJournalMagic) return std::nullopt;
  FileWrite w;
  w.count = LoadU64(bytes, 8);
  const uint64_t entries = LoadU64(bytes, 16);
  if (entries > (bytes.size() - kJournalHead) / kJournalEntry ||
      bytes.size() != kJournalHead + entries * kJournalEntry || w.count > file_records + entries) {
    return std::nullopt;
  }
  w.records.resize(entries);
  for (uint64_t i = 0; i < entries; ++i) {
    const size_t at = kJournalHead + i * kJournalEntry;
    w.records[i].first = LoadU64(bytes, at);
    if (w.records[i].first >= w.count) return std::nullopt;
    std::memcpy(w.records[i].second.data(), bytes.data() + at + 8, kConfirmationRecordSize);
  }
  return w;
}

std::string FolderOf(const std::string& native) {
  const size_t slash = native.rfind('/');
  return slash == std::string::npos ? std::string(".") : native.substr(0, slash);
}

// Writes `w` into the file (made when missing) and flushes it.
bool ApplyWrite(const std::string& native, const FileWrite& w) {
  base::UniqueFd fd(::open(native.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  for (const auto& [place, record] : w.records) {
    if (!base::WriteAllAt(fd.get(), record.span(), static_cast<off_t>(place * kConfirmationRecordSize))) return false;
  }
  return ::ftruncate(fd.get(), static_cast<off_t>(w.count * kConfirmationRecordSize)) == 0 && ::fsync(fd.get()) == 0;
}

// Applies `w` and removes the journal that holds it; the removal is flushed
// before anything else may change the file, so the journal is never applied
// over a later state.
bool ApplyAndForget(const std::string& native, const FileWrite& w) {
  if (!ApplyWrite(native, w)) return false;
  const std::string journal = native + std::string(kJournalSuffix);
  if (::unlink(journal.c_str()) != 0 && errno != ENOENT) return false;
  return base::FlushFolder(FolderOf(native));
}

// Applies the journal a killed writer left beside the file at `path`. True
// when there is none or it was applied; false when it could not be (the
// file must then not be read or written). A journal that is not whole
// cannot be ours (ours is renamed into place whole): it is removed and
// logged.
bool Recover(const std::string& path) {
  const std::string native = base::NativePath(path);
  const std::string journal = native + std::string(kJournalSuffix);
  base::Result<std::string> bytes = base::ReadWholeFile(journal);
  if (!bytes) return bytes.error().code == base::ErrorCode::kNotFound;
  struct stat st {};
  const uint64_t file_records =
      ::stat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode)
          ? (static_cast<uint64_t>(st.st_size) + kConfirmationRecordSize - 1) / kConfirmationRecordSize
          : 0;
  const std::optional<FileWrite> w = DecodeJournal(*bytes, file_records);
  if (!w) {
    Log("Confirmation file " + path + ": a journal that is not whole was removed");
    return ::unlink(journal.c_str()) == 0 && base::FlushFolder(FolderOf(native));
  }
  return ApplyAndForget(native, *w);
}

// Writes `w` through the journal (see the file comment). Nothing to do for
// a write that changes nothing.
bool CommitWrite(const std::string& path, const FileWrite& w, uint64_t file_bytes) {
  if (w.records.empty() && w.count * kConfirmationRecordSize == file_bytes) return true;
  const std::string native = base::NativePath(path);
  if (!base::ReplaceFile(native + std::string(kJournalSuffix), EncodeJournal(w)).ok()) return false;
  return ApplyAndForget(native, w);
}

// Memory for the records of a file, kept between reads: a file of many
// records is read into pages a reader had already.
constexpr size_t kSpareRecords = 200'000;  // about 100 MiB; a larger file's memory is not kept
constinit base::ReusePool<std::vector<ConfirmationRecord>, 4> g_spare_records;
std::vector<ConfirmationRecord> TakeSpareRecords() { return std::move(*g_spare_records.Take()); }
void GiveBackRecords(std::vector<ConfirmationRecord> records) {
  if (records.capacity() > kSpareRecords) return;
  auto spare = g_spare_records.Take();
  if (records.capacity() > spare->capacity()) *spare = std::move(records);
}

// The whole records of the file and its length in bytes, after a journal a
// killed writer left was applied; no records for a missing file; nullopt
// when it exists and cannot be read (it must then not be written).
struct FileState {
  std::vector<ConfirmationRecord> records;
  uint64_t bytes = 0;
};
std::optional<FileState> ReadState(const std::string& path) {
  if (!Recover(path)) return std::nullopt;
  base::UniqueFd fd(::open(base::NativePath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? std::optional<FileState>(FileState{}) : std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The records are read straight into their places: a file of many costs
  // one pass over its bytes.
  // A file past the bound is not read (nor written): no list server keeps
  // so many requests waiting.
  if (static_cast<uint64_t>(st.st_size) / kConfirmationRecordSize > kMaxConfirmationRecords) {
    Log("Confirmation file " + path + " holds more than " + std::to_string(kMaxConfirmationRecords) +
        " records; it is not read");
    return std::nullopt;
  }
  FileState state;
  state.bytes = static_cast<uint64_t>(st.st_size);
  state.records = TakeSpareRecords();
  state.records.resize(state.bytes / kConfirmationRecordSize);
  const size_t want = state.records.size() * kConfirmationRecordSize;
  auto* into = reinterpret_cast<std::byte*>(state.records.data());
  for (size_t got = 0; got < want;) {
    const ssize_t n = base::ReadAt(fd.get(), std::span(into + got, want - got), static_cast<off_t>(got));
    if (n <= 0) return std::nullopt;  // the file shrank or cannot be read: no state to write over
    got += static_cast<size_t>(n);
  }
  return state;
}

// The write that leaves the records (by index, through `record`) whose
// `keep` is set: the first `in_file` of the `total` are the file's records,
// the rest new ones. The places of the file's records not kept (and of a
// torn tail) below the new count are filled with the kept records from
// behind that count, then with the new ones (appended where no place is
// left); the file is cut after the last.
FileWrite PlanWrite(size_t total, const std::vector<bool>& keep, size_t in_file,
                    const std::function<const ConfirmationRecord&(size_t)>& record) {
  size_t kept = 0;
  for (size_t i = 0; i < total; ++i) kept += keep[i] ? 1 : 0;
  FileWrite w;
  w.count = kept;
  // The records to move: the file's kept records behind the new count,
  // then every new one.
  std::vector<size_t> sources;
  for (size_t i = w.count; i < in_file; ++i) {
    if (keep[i]) sources.push_back(i);
  }
  for (size_t i = in_file; i < total; ++i) {
    if (keep[i]) sources.push_back(i);
  }
  size_t next = 0;
  for (uint64_t place = 0; place < w.count && next < sources.size(); ++place) {
    if (place < in_file && keep[place]) continue;
    w.records.emplace_back(place, record(sources[next++]));
  }
  return w;
}

// The identity of the file `path` (device, inode, size, change time in
// seconds and nanoseconds); all 0 when it does not exist, nullopt when it
// cannot be looked at. Every write changes the change time (and a journal
// not yet applied is applied before the file is looked at).
std::optional<std::array<int64_t, 5>> FileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(base::NativePath(path).c_str(), &st) != 0) {
    if (errno == ENOENT) return std::array<int64_t, 5>{};
    return std::nullopt;
  }
  return std::array<int64_t, 5>{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                                static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_ctim.tv_sec),
                                static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

bool SameAddress(std::string_view a, std::string_view b) {
  std::string alias_a, domain_a, alias_b, domain_b;
  store::SplitAddress(a, alias_a, domain_a);
  store::SplitAddress(b, alias_b, domain_b);
  return !alias_a.empty() && base::EqualsNoCase(alias_a, alias_b) && base::EqualsNoCase(domain_a, domain_b);
}

}  // namespace

bool ConfirmationLive(base::DateTime time, base::DateTime now) {
  const auto t = DayMs(time);
  const auto n = DayMs(now);
  if (!t || !n) return false;
  return *n <= *t + kLifetimeMs;
}

std::vector<ConfirmationRecord> ReadConfirmationRecords(std::string_view bytes) {
  std::vector<ConfirmationRecord> out(bytes.size() / kConfirmationRecordSize);
  for (size_t i = 0; i < out.size(); ++i) {
    std::memcpy(out[i].data(), bytes.data() + i * kConfirmationRecordSize, kConfirmationRecordSize);
  }
  return out;
}

base::Result<std::string> ConfirmationFilePath(const store::UserRecord& list_server) {
  const std::string served = base::StrIndex(list_server.GetText(kServedListsField, 255), 0, ';');
  if (!served.empty()) {
    auto path = store::ConfigFilePath(served);
    if (!path) return path.error();
    return *path + ".cfl";
  }
  const std::string alias = list_server.PrimaryAlias();
  if (alias.empty()) return base::MakeError(base::ErrorCode::kInvalidArgument, "list server without alias");
  return store::ConfigFilePath(alias + ".cfl");
}

std::string NewConfirmationCode(std::string_view message_file) {
  std::string_view name = message_file;
  if (const size_t cut = name.find_last_of("\\/"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    // No random source: the code is still unique by its name; the clock
    // adds what it can.
    bits = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string random(16, '0');
  for (int i = 15; i >= 0; --i, bits >>= 4) random[static_cast<size_t>(i)] = kHex[bits & 0xF];
  std::string stem(base::Utf8Cut(name, 127 - 17));
  return stem + "-" + random;
}

std::string ConfirmationKey(std::string_view address) {
  if (address.size() > base::MimeLimits{}.max_header_bytes) return {};
  std::string key(base::Utf8Cut(BareAddressView(address), base::kShortTextMax));
  for (char& c : key) c = base::AsciiLower(c);
  return key;
}

namespace {

// The text of the short-text field at `offset` of `r`, as a view into it.
std::string_view FieldText(const ConfirmationRecord& r, uint32_t offset, size_t capacity) {
  const auto* bytes = reinterpret_cast<const char*>(r.data());
  const size_t length = std::min<size_t>(static_cast<unsigned char>(bytes[offset]), capacity);
  return std::string_view(bytes + offset + 1, length);
}

// The member address of a record (item 0 of its member line) and its list
// address, as ConfirmationKey reads them but without the case folding: views
// into the record.
std::string_view AddressView(const ConfirmationRecord& r) {
  const std::string_view line = FieldText(r, confirmation_offset::kMemberLine, kConfirmationMemberLineCapacity);
  return BareAddressView(line.substr(0, line.find(';')));
}
std::string_view ListView(const ConfirmationRecord& r) {
  return BareAddressView(FieldText(r, confirmation_offset::kListAddress, kConfirmationListCapacity));
}

}  // namespace

// The records of a file with the limits applied as new requests come: every
// record of the file (the live ones kept), the count of records per member
// address, and each list's records by age (the oldest first), so that a
// request costs hash probes only. The requests taken follow the file's
// records.
class ConfirmationBatch::Pending {
 public:
  ~Pending() { GiveBackRecords(std::move(file_)); }

  // Starts anew from the whole records of a file, at `now`.
  void Load(std::vector<ConfirmationRecord> records, base::DateTime now) {
    GiveBackRecords(std::move(file_));
    file_ = std::move(records);
    fresh_.clear();
    keep_.assign(file_.size(), false);
    addresses_.assign(file_.size(), std::string_view());
    per_address_.clear();
    per_list_.clear();
    pushed_out_ = 0;
    for (size_t i = 0; i < file_.size(); ++i) {
      const ConfirmationRecord& r = file_[i];
      if (!ConfirmationLive(r.Time(), now)) continue;
      keep_[i] = true;
      addresses_[i] = AddressView(r);
      per_list_[ListView(r)].places.push_back(i);
    }
    for (auto& [key, list] : per_list_) {
      std::stable_sort(list.places.begin(), list.places.end(),
                       [&](size_t a, size_t b) { return Record(a).Time() < Record(b).Time(); });
    }
  }

  // Takes the record `fresh` unless its member address has
  // kMaxPendingPerAddress records (kAddressLimit); a list with
  // kMaxPendingPerList records gives up its oldest one for it.
  ConfirmationAdd Admit(const ConfirmationRecord& fresh) {
    // The keys are views into the records: the new one is kept first (a
    // deque moves none of its records).
    fresh_.push_back(fresh);
    const ConfirmationRecord& kept = fresh_.back();
    int& count = AddressCount(AddressView(kept));
    if (count >= kMaxPendingPerAddress) {
      keep_.push_back(false);  // the record stays, unkept: a key may view it
      return ConfirmationAdd::kAddressLimit;
    }
    ListRecords& list = per_list_[ListView(kept)];
    if (list.places.size() - list.front >= static_cast<size_t>(kMaxPendingPerList)) {
      // The list is full: its oldest request gives way (that address may
      // ask again), so that a flood never shuts a real subscriber out.
      const size_t oldest = list.places[list.front++];
      keep_[oldest] = false;
      --AddressCount(AddressView(Record(oldest)));
      ++pushed_out_;
    }
    ++count;
    list.places.push_back(file_.size() + fresh_.size() - 1);
    keep_.push_back(true);
    return ConfirmationAdd::kStored;
  }

  // The write that leaves the records kept.
  FileWrite Plan() const {
    return PlanWrite(file_.size() + fresh_.size(), keep_, file_.size(),
                     [&](size_t i) -> const ConfirmationRecord& { return Record(i); });
  }

  size_t pushed_out() const { return pushed_out_; }

 private:
  // Record i: the file's, then the new ones.
  const ConfirmationRecord& Record(size_t i) const { return i < file_.size() ? file_[i] : fresh_[i - file_.size()]; }

  // The live records of the member address `address` (and those taken
  // since), counted at the first question about it: a pass over the
  // addresses of the file that compares lengths first.
  int& AddressCount(std::string_view address) {
    const auto known = per_address_.find(address);
    if (known != per_address_.end()) return known->second;
    int n = 0;
    for (size_t i = 0; i < file_.size(); ++i) {
      n += keep_[i] && addresses_[i].size() == address.size() && base::EqualsNoCase(addresses_[i], address);
    }
    return per_address_.emplace(address, n).first->second;
  }

  // ASCII case is no part of an address or list key.
  struct NoCaseHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      uint64_t h = 1469598103934665603ull;
      for (char c : s) h = (h ^ static_cast<unsigned char>(base::AsciiLower(c))) * 1099511628211ull;
      return static_cast<size_t>(h);
    }
  };
  struct NoCaseEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return base::EqualsNoCase(a, b); }
  };
  struct ListRecords {
    std::vector<size_t> places;  // record indexes, oldest first
    size_t front = 0;            // the places before it are gone
  };

  // The file's records stay where they are read, and the new ones where
  // they are kept: the keys and addresses are views into them.
  std::vector<ConfirmationRecord> file_;
  std::deque<ConfirmationRecord> fresh_;
  std::vector<bool> keep_;                   // by record index
  std::vector<std::string_view> addresses_;  // of the live records of the file
  std::unordered_map<std::string_view, int, NoCaseHash, NoCaseEqual> per_address_;
  std::unordered_map<std::string_view, ListRecords, NoCaseHash, NoCaseEqual> per_list_;
  size_t pushed_out_ = 0;
};

ConfirmationBatch::ConfirmationBatch(const store::UserRecord& list_server) : set_(std::make_unique<Pending>()) {
  auto path = ConfirmationFilePath(list_server);
  if (path) path_ = *path;
}

ConfirmationBatch::~ConfirmationBatch() { (void)Commit(); }

size_t ConfirmationBatch::pushed_out() const { return set_->pushed_out(); }

ConfirmationAdd ConfirmationBatch::Add(std::string_view member_line, std::string_view list_name, std::string_view code,
                                       base::DateTime time) {
  // A text cut to its field would confirm another address than the one
  // checked, or file the request under another list.
  if (member_line.size() > kConfirmationMemberLineCapacity || code.size() > kConfirmationCodeCapacity ||
      list_name.size() > kConfirmationListCapacity) {
    return ConfirmationAdd::kTooLong;
  }
  now_ = time;
  if (!loaded_) {
    loaded_ = true;
    std::optional<FileState> state;
    std::optional<std::array<int64_t, 5>> identity;
    if (!path_.empty()) {
      ListFilesGuard hold;
      state = ReadState(path_);
      identity = FileIdentity(path_);
    }
    readable_ = state.has_value() && identity.has_value();
    if (readable_) {
      identity_ = *identity;
      set_->Load(std::move(state->records), time);
    }
  }
  if (!readable_) return ConfirmationAdd::kUnreadable;
  ConfirmationRecord fresh;
  fresh.SetMemberLine(member_line);
  fresh.SetCode(code);
  fresh.SetListAddress(list_name);
  fresh.SetTime(time);
  const ConfirmationAdd added = set_->Admit(fresh);
  if (added == ConfirmationAdd::kStored) fresh_.push_back(fresh);
  return added;
}

bool ConfirmationBatch::Commit() {
  std::vector<ConfirmationRecord> fresh = std::move(fresh_);
  fresh_.clear();
  if (fresh.empty()) return true;
  if (path_.empty()) return false;
  // The next Add of this batch counts anew from the file.
  loaded_ = false;
  ListFilesGuard hold;
  // Nobody wrote the file since it was counted: the set, with what it took
  // and pushed out, is written as it stands (records that expired meanwhile
  // are written as they are, and dropped by the next write).
  if (readable_ && Recover(path_) && FileIdentity(path_) == identity_) {
    return CommitWrite(path_, set_->Plan(), static_cast<uint64_t>(identity_[2]));
  }
  std::optional<FileState> state = ReadState(path_);
  if (!state) return false;
  // What is stored now decides: another process may have added records
  // since the counts were made. The requests are taken again on it.
  Pending now;
  const uint64_t bytes = state->bytes;
  now.Load(std::move(state->records), now_);
  for (const ConfirmationRecord& r : fresh) (void)now.Admit(r);
  return CommitWrite(path_, now.Plan(), bytes);
}

bool AddSubscriptionConfirmation(const store::UserRecord& list_server, std::string_view member_line,
                                 std::string_view list_name, std::string_view code, base::DateTime time) {
  ConfirmationBatch batch(list_server);
  if (batch.Add(member_line, list_name, code, time) != ConfirmationAdd::kStored) return false;
  return batch.Commit();
}

std::optional<TakenConfirmation> TakeSubscriptionConfirmation(const store::UserRecord& list_server,
                                                              std::string_view requester, bool is_owner,
                                                              std::string_view subject) {
  const uint8_t mode = list_server.GetByte(kConfirmModeField);
  if (mode == 0) return std::nullopt;
  auto path = ConfirmationFilePath(list_server);
  if (!path) return std::nullopt;
  ListFilesGuard hold;
  std::optional<FileState> state = ReadState(*path);
  if (!state) return std::nullopt;
  const base::DateTime now = base::LocalNow();
  std::vector<bool> keep(state->records.size());
  for (size_t i = 0; i < keep.size(); ++i) keep[i] = ConfirmationLive(state->records[i].Time(), now);
  for (size_t i = 0; i < keep.size(); ++i) {
    if (!keep[i]) continue;
    const ConfirmationRecord& r = state->records[i];
    const std::string line = r.MemberLine();
    if (mode == 1 && !SameAddress(base::StrIndex(line, 0, ';'), requester)) continue;
    if (mode > 1 && !is_owner) continue;
    const std::string code = r.Code();
    if (code.empty() || subject.find(code) == std::string_view::npos) continue;
    // The used record goes, and with it every record no longer live.
    keep[i] = false;
    const auto& records = state->records;
    const FileWrite w = PlanWrite(records.size(), keep, records.size(),
                                  [&](size_t k) -> const ConfirmationRecord& { return records[k]; });
    TakenConfirmation taken{line, r.ListAddress()};
    const bool written = CommitWrite(*path, w, state->bytes);
    GiveBackRecords(std::move(state->records));
    if (!written) return std::nullopt;
    return taken;
  }
  GiveBackRecords(std::move(state->records));
  return std::nullopt;
}

}  // namespace delivery
