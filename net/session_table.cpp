#include "net/session_table.h"

#include <unistd.h>

#include <limits>
#include <mutex>
#include <utility>

#include "base/ascii.h"
#include "base/string_unit.h"
#include "store/config/locks.h"

namespace net {
namespace {

constexpr double kLingerDays = kSessionLingerSeconds * 1000.0 / base::kMsPerDay;

// The table and the id counter. Constant-initialised, so a call made while
// other static objects are being constructed finds them ready.
struct Table {
  std::mutex mu;  // taken after lkGeneral, never the other way round
  std::vector<SessionRecord> slots;
  uint32_t counter = 0;
};
constinit Table g_table;

// Holds both locks of the table for a scope: lkGeneral first (it does
// nothing while the store's locks are off), then the private mutex.
class TableLock {
 public:
  TableLock() : general_(store::lkGeneral), lock_(g_table.mu) {}

 private:
  store::LockGuard general_;
  std::lock_guard<std::mutex> lock_;
};

// Needs the table lock.
uint32_t NextId() {
  if (++g_table.counter == 0) ++g_table.counter;  // 0 means "no session"
  return g_table.counter;
}

bool IsFree(const SessionRecord& r, base::DateTime now) {
  if (r.expires == 0) return false;  // running
  // Past, never set properly, or so far ahead that the clock was set back.
  return r.expires < 0 || r.expires < now || r.expires > now + kLingerDays;
}

// Needs the table lock.
int FreeIndex(base::DateTime now) {
  for (size_t i = 0; i < g_table.slots.size(); ++i) {
    if (IsFree(g_table.slots[i], now)) return static_cast<int>(i);
  }
  return -1;
}

// Needs the table lock.
SessionRecord* Find(uint32_t id) {
  if (id == 0) return nullptr;
  for (SessionRecord& r : g_table.slots) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// Needs the table lock. Puts `record` into the first free slot or appends
// it; on an allocation failure the table is unchanged (push_back's strong
// guarantee) and the exception reaches the caller.
void Place(SessionRecord&& record, base::DateTime now) {
  int free = FreeIndex(now);
  if (free >= 0) {
    g_table.slots[static_cast<size_t>(free)] = std::move(record);
  } else {
    g_table.slots.push_back(std::move(record));
  }
}

std::string Cut(std::string_view text, size_t capacity) { return std::string(base::Utf8Cut(text, capacity)); }

// A one-line text for a display field: trimmed, cut before its first line
// feed, trimmed again, cut to `capacity`.
std::string OneLine(std::string_view text, size_t capacity) {
  std::string s = base::Trim(text);
  size_t lf = s.find('\n');
  if (lf != std::string::npos) s = base::Trim(std::string_view(s).substr(0, lf));
  return Cut(s, capacity);
}

}  // namespace

uint32_t RegisterSession(std::string_view remote, std::string_view local, uint8_t kind, const void* owner,
                         uint8_t system) {
  const uint32_t thread_id = static_cast<uint32_t>(::gettid());
  try {
    TableLock lock;
    const base::DateTime now = base::LocalNow();
    SessionRecord r;
    r.remote_address = Cut(remote, kSessionAddressCapacity);
    r.local_address = Cut(local, kSessionAddressCapacity);
    r.id = NextId();
    r.started = now;
    r.thread_id = thread_id;
    r.owner = owner;
    r.kind = kind;
    r.system = system;
    const uint32_t id = r.id;
    Place(std::move(r), now);
    return id;
  } catch (...) {
    return 0;
  }
}

int FindFreeSession() {
  TableLock lock;
  return FreeIndex(base::LocalNow());
}

int FindSession(uint32_t id) {
  TableLock lock;
  SessionRecord* r = Find(id);
  return r == nullptr ? -1 : static_cast<int>(r - g_table.slots.data());
}

void AddSessionBytes(uint32_t id, uint32_t count) {
  TableLock lock;
  if (SessionRecord* r = Find(id)) {
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    r->bytes = count > kMax - r->bytes ? kMax : r->bytes + count;
  }
}

void SetSessionText(uint32_t id, int which, std::string_view text) {
  if (which != kSessionLastCommand && which != kSessionLastReply && which != kSessionInfo) return;
  try {
    std::string line = OneLine(text, which == kSessionInfo ? kSessionInfoCapacity : kSessionLineCapacity);
    TableLock lock;
    SessionRecord* r = Find(id);
    if (r == nullptr) return;
    std::string& field = which == kSessionLastCommand ? r->last_command
                         : which == kSessionLastReply ? r->last_reply
                                                      : r->info;
    field = std::move(line);
  } catch (...) {
    // Out of memory before the table was touched: nothing changed.
  }
}

void SetSessionStatus(uint32_t id, uint8_t status, std::string_view text) {
  try {
    std::string info;
    if (!text.empty()) info = OneLine(text, kSessionInfoCapacity);
    TableLock lock;
    SessionRecord* r = Find(id);
    if (r == nullptr) return;
    r->status = status;
    if (!text.empty()) r->info = std::move(info);
  } catch (...) {
    // Out of memory before the table was touched: nothing changed.
  }
}

void EndSession(uint32_t& id) {
  {
    TableLock lock;
    if (SessionRecord* r = Find(id)) r->expires = base::LocalNow() + kLingerDays;
  }
  id = 0;
}

void AddSystemSessionEntry(uint8_t kind, uint8_t status, std::string_view text) {
  try {
    TableLock lock;
    const base::DateTime now = base::LocalNow();
    SessionRecord r;
    r.remote_address = std::string(kSessionSystemAddress);
    r.info = Cut(text, kSessionInfoCapacity);
    r.id = NextId();
    r.started = now;
    r.kind = kind;
    r.system = kSessionLogEntry;
    r.expires = now + kLingerDays;
    r.status = status;
    Place(std::move(r), now);
  } catch (...) {
    // Out of memory: the line simply has no entry.
  }
}

std::vector<SessionRecord> SessionSnapshot() {
  try {
    TableLock lock;
    return g_table.slots;
  } catch (...) {
    return {};
  }
}

}  // namespace net
