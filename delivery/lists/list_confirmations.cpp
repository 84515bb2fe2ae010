// list_confirmations.cpp - the confirmation file of a list server.
#include "delivery/lists/list_confirmations.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/ascii.h"
#include "base/atomic_file.h"
#include "base/mime.h"
#include "base/paths.h"
#include "base/string_unit.h"
#include "base/system_unit.h"
#include "delivery/lists/list_members.h"
#include "store/account_file.h"
#include "store/addresses.h"
#include "store/locks.h"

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

std::string Records(const std::vector<ConfirmationRecord>& records) {
  std::string out(records.size() * kConfirmationRecordSize, '\0');
  for (size_t i = 0; i < records.size(); ++i) {
    std::memcpy(out.data() + i * kConfirmationRecordSize, records[i].data(), kConfirmationRecordSize);
  }
  return out;
}

// The records of the file; an empty list for a missing file, nullopt when
// it exists and cannot be read (it must then not be replaced).
std::optional<std::vector<ConfirmationRecord>> LoadRecords(const std::string& path) {
  auto bytes = base::ReadWholeFile(path);
  if (!bytes) {
    if (bytes.error().code == base::ErrorCode::kNotFound) return std::vector<ConfirmationRecord>{};
    return std::nullopt;
  }
  return ReadConfirmationRecords(*bytes);
}

// The identity of the file `path` (device, inode, size, change time in
// seconds and nanoseconds); all 0 when it does not exist, nullopt when it
// cannot be looked at. Every rewrite renames a new file in, so a file that
// was rewritten never keeps its identity.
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
  return base::LowerAscii(base::NormalizeAddress(base::Trim(address), true));
}

namespace {

std::string AddressKey(const ConfirmationRecord& r) { return ConfirmationKey(base::StrIndex(r.MemberLine(), 0, ';')); }

}  // namespace

void PendingConfirmations::Load(const std::vector<ConfirmationRecord>& records, base::DateTime now) {
  records_.clear();
  gone_.clear();
  per_address_.clear();
  per_list_.clear();
  pushed_out_ = 0;
  records_.reserve(records.size());
  for (const ConfirmationRecord& r : records) {
    if (!ConfirmationLive(r.Time(), now)) continue;
    ++per_address_[AddressKey(r)];
    per_list_[ConfirmationKey(r.ListAddress())].indexes.push_back(records_.size());
    records_.push_back(r);
  }
  gone_.assign(records_.size(), false);
}

ConfirmationAdd PendingConfirmations::Admit(const ConfirmationRecord& fresh) {
  const std::string address = AddressKey(fresh);
  int& count = per_address_[address];
  if (count >= kMaxPendingPerAddress) return ConfirmationAdd::kAddressLimit;
  ListRecords& list = per_list_[ConfirmationKey(fresh.ListAddress())];
  if (list.indexes.size() - list.front >= static_cast<size_t>(kMaxPendingPerList)) {
    // The list is full: its oldest request gives way (that address may ask
    // again), so that a flood never shuts a real subscriber out.
    const size_t oldest = list.indexes[list.front++];
    gone_[oldest] = true;
    --per_address_[AddressKey(records_[oldest])];
    ++pushed_out_;
  }
  ++count;
  list.indexes.push_back(records_.size());
  records_.push_back(fresh);
  gone_.push_back(false);
  return ConfirmationAdd::kStored;
}

std::vector<ConfirmationRecord> PendingConfirmations::Kept() const {
  std::vector<ConfirmationRecord> out;
  out.reserve(records_.size() - pushed_out_);
  for (size_t i = 0; i < records_.size(); ++i) {
    if (!gone_[i]) out.push_back(records_[i]);
  }
  return out;
}

ConfirmationBatch::ConfirmationBatch(const store::UserRecord& list_server) {
  auto path = ConfirmationFilePath(list_server);
  if (path) path_ = *path;
}

ConfirmationBatch::~ConfirmationBatch() { (void)Commit(); }

ConfirmationAdd ConfirmationBatch::Add(std::string_view member_line, std::string_view list_name,
                                       std::string_view code, base::DateTime time) {
  // A text cut to its field would confirm another address than the one
  // checked, or file the request under another list.
  if (member_line.size() > kConfirmationMemberLineCapacity || code.size() > kConfirmationCodeCapacity ||
      list_name.size() > kConfirmationListCapacity) {
    return ConfirmationAdd::kTooLong;
  }
  now_ = time;
  if (!loaded_) {
    loaded_ = true;
    std::optional<std::vector<ConfirmationRecord>> records;
    std::optional<std::array<int64_t, 5>> identity;
    if (!path_.empty()) {
      ListFilesGuard hold;
      identity = FileIdentity(path_);
      records = LoadRecords(path_);
    }
    readable_ = records.has_value();
    if (records) {
      identity_ = identity.value_or(std::array<int64_t, 5>{-1, -1, -1, -1, -1});
      set_.Load(*records, time);
    }
  }
  if (!readable_) return ConfirmationAdd::kUnreadable;
  ConfirmationRecord fresh;
  fresh.SetMemberLine(member_line);
  fresh.SetCode(code);
  fresh.SetListAddress(list_name);
  fresh.SetTime(time);
  const ConfirmationAdd added = set_.Admit(fresh);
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
  // Nobody rewrote the file since it was counted: the set, with what it
  // took and pushed out, is written as it stands (records that expired
  // meanwhile left out).
  if (readable_ && FileIdentity(path_) == identity_) {
    std::vector<ConfirmationRecord> kept;
    for (const ConfirmationRecord& r : set_.Kept()) {
      if (ConfirmationLive(r.Time(), now_)) kept.push_back(r);
    }
    return base::ReplaceFile(path_, Records(kept)).ok();
  }
  auto records = LoadRecords(path_);
  if (!records) return false;
  // What is stored now decides: another process may have added records
  // since the counts were made. The requests are taken again on it.
  PendingConfirmations now;
  now.Load(*records, now_);
  for (const ConfirmationRecord& r : fresh) (void)now.Admit(r);
  return base::ReplaceFile(path_, Records(now.Kept())).ok();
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
  auto records = LoadRecords(*path);
  if (!records) return std::nullopt;
  const base::DateTime now = base::LocalNow();
  for (ConfirmationRecord& r : *records) {
    if (!ConfirmationLive(r.Time(), now)) continue;
    const std::string line = r.MemberLine();
    if (mode == 1 && !SameAddress(base::StrIndex(line, 0, ';'), requester)) continue;
    if (mode > 1 && !is_owner) continue;
    const std::string code = r.Code();
    if (code.empty() || subject.find(code) == std::string_view::npos) continue;
    TakenConfirmation taken{line, r.ListAddress()};
    // The used record goes, and with it every record no longer live.
    r.SetTime(0);
    std::vector<ConfirmationRecord> kept;
    kept.reserve(records->size());
    for (const ConfirmationRecord& other : *records) {
      if (ConfirmationLive(other.Time(), now)) kept.push_back(other);
    }
    if (!base::ReplaceFile(*path, Records(kept)).ok()) return std::nullopt;
    return taken;
  }
  return std::nullopt;
}

}  // namespace delivery
