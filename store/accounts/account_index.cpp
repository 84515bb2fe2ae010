// account_index.cpp - the per-file index of "users.cfg".
#include "store/accounts/account_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "base/ascii.h"
#include "base/files/fd_io.h"
#include "base/reuse_pool.h"
#include "store/accounts/account_folders.h"
#include "store/accounts/account_record.h"
#include "store/config/config_hold.h"
#include "store/config/record_serial.h"
#include "store/config/scramble.h"

namespace store {

namespace {

constexpr size_t kRecordSize = kUserRecordSize;
// Records per read of a build or an extension (about 730 KB).
constexpr size_t kBlockRecords = 256;

// What a (key, record) pair stands for.
enum : uint8_t {
  kWhole = 1,          // the whole lower-cased alias field of a record without ";"
  kSingle = 2,         // the same, trimmed
  kItem = 4,           // a trimmed item of an alias field with ";"
  kMailbox = 8,        // the lower-cased mailbox name of a user account
  kFolder = 16,        // the folder key of a user account's mailbox folder
  kFolderParent = 32,  // the key of a folder that holds one: "a" and "a\b" of "a\b\c"
};

bool IsTrimByte(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string_view TrimText(std::string_view s) {
  while (!s.empty() && IsTrimByte(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsTrimByte(s.back())) s.remove_suffix(1);
  return s;
}

uint8_t Plain(const std::byte* stored, uint32_t offset) {
  return std::to_integer<uint8_t>(stored[offset] ^ kScrambleTable[offset % kScrambleTable.size()]);
}

// The lower-cased text field at `offset` of a scrambled record; only the
// bytes of the text are unscrambled.
size_t PlainLowerText(const std::byte* stored, uint32_t offset, uint32_t capacity, char* out) {
  const uint32_t length = std::min<uint32_t>(Plain(stored, offset), capacity);
  for (uint32_t i = 0; i < length; ++i) out[i] = base::AsciiLower(static_cast<char>(Plain(stored, offset + 1 + i)));
  return length;
}

// The query text of a serial: its 8 bytes, little-endian.
std::string SerialText(uint64_t serial) {
  std::string out(kSerialSize, '\0');
  for (size_t i = 0; i < kSerialSize; ++i) out[i] = static_cast<char>(serial >> (8 * i));
  return out;
}
uint64_t SerialOfText(std::string_view text) {
  if (text.size() != kSerialSize) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < kSerialSize; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(text[i])) << (8 * i);
  return v;
}

// The keys of one stored record. Views point into the object.
struct RecordKeys {
  char aliases[kAliasesCapacity];
  char mailbox[kMailboxCapacity];
  char folder[kMailboxFolderCapacity];
  std::string_view alias_text;
  bool group = false;
  uint64_t serial = 0;  // the account's serial (UserRecord::Serial)
  size_t count = 0;
  // Alias items (at most one per two bytes), the folder and each folder
  // holding it (at most one per two bytes), the mailbox name, the whole
  // and trimmed alias field.
  std::array<std::pair<std::string_view, uint8_t>, kAliasesCapacity / 2 + kMailboxFolderCapacity / 2 + 6> keys;

  void Add(std::string_view k, uint8_t flags) { keys[count++] = {k, flags}; }

  void From(const std::byte* stored) {
    count = 0;
    alias_text = std::string_view(aliases, PlainLowerText(stored, user_offset::kAliases, kAliasesCapacity, aliases));
    group = alias_text.find('[') != std::string_view::npos;
    std::byte raw[kSerialSize];
    for (uint32_t i = 0; i < kSerialSize; ++i) raw[i] = std::byte{Plain(stored, user_offset::kSerial + i)};
    serial = GetSerial(raw);
    if (serial == 0) serial = AliasSerial(TrimText(alias_text.substr(0, alias_text.find(';'))));
    const std::string_view trimmed = TrimText(alias_text);
    if (!trimmed.empty()) {
      if (alias_text.find(';') == std::string_view::npos) {
        if (trimmed.size() == alias_text.size()) {
          Add(alias_text, kWhole | kSingle);
        } else {
          Add(alias_text, kWhole);
          Add(trimmed, kSingle);
        }
      } else {
        size_t start = 0;
        for (size_t i = 0; i <= alias_text.size(); ++i) {
          if (i < alias_text.size() && alias_text[i] != ';') continue;
          const std::string_view item = TrimText(alias_text.substr(start, i - start));
          if (!item.empty()) Add(item, kItem);
          start = i + 1;
        }
      }
    }
    if (Plain(stored, user_offset::kAccountType) == kUserAccount) {
      const size_t folder_length =
          FolderKeyInPlace(folder, PlainLowerText(stored, user_offset::kMailboxFolder, kMailboxFolderCapacity, folder));
      if (folder_length > 0) {
        const std::string_view key(folder, folder_length);
        Add(key, kFolder);
        for (size_t i = 1; i < folder_length; ++i) {
          if (key[i] == '\\' && key[i - 1] != '\\') Add(key.substr(0, i), kFolderParent);
        }
      }
      const std::string_view box(mailbox, PlainLowerText(stored, user_offset::kMailbox, kMailboxCapacity, mailbox));
      // The mailbox name is mostly an alias item as well: one key, both
      // meanings, one probe fewer per record.
      for (size_t i = 0; i < count; ++i) {
        if (keys[i].first == box) {
          keys[i].second |= kMailbox;
          return;
        }
      }
      Add(box, kMailbox);
    }
  }
};

struct Posting {
  int32_t record;
  int32_t next;  // -1 ends the chain
  uint8_t flags;
};

struct KeyEntry {
  uint32_t offset;  // in names
  uint32_t length;
  int32_t head;  // -1: no record holds the key now
  int32_t tail;
};

// One file's index. Not thread-safe itself: FileIndex holds its lock.
class Table {
 public:
  int32_t records = 0;
  std::vector<std::pair<int32_t, std::string>> groups;  // records naming a group, by position, with their aliases

  void Clear() { *this = Table(); }

  // The serial of each record by position: shared with the callers that
  // were given it (UserIndexLookup::serials) and never changed while they
  // hold it: a change to a shared list is made on a copy.
  std::shared_ptr<const std::vector<uint64_t>> Serials() const { return serials_; }

  // Room for a build of about `keys` keys, `postings` postings and
  // `name_bytes` of key text, so that the build neither grows its arrays
  // nor rehashes step by step.
  void Reserve(size_t keys, size_t postings, size_t name_bytes) {
    keys_.reserve(keys);
    postings_.reserve(postings);
    names_.reserve(name_bytes);
    size_t slots = slots_.empty() ? kMinSlots : slots_.size();
    while (slots < keys * 2) slots *= 2;
    if (slots != slots_.size()) Rehash(slots);
  }

  // Gives back what a build reserved beyond its needs (a guess from an
  // earlier build or a first guess).
  void Fit() {
    auto fit = [](auto& v) {
      if (v.capacity() > v.size() + v.size() / 4 + 64) v.shrink_to_fit();
    };
    fit(keys_);
    fit(postings_);
    fit(names_);
  }

  size_t KeyCount() const { return keys_.size(); }
  size_t PostingCount() const { return postings_.size(); }
  size_t NameBytes() const { return names_.size(); }

  void AddRecord(int32_t position, const RecordKeys& k) {
    std::vector<uint64_t>& serials = OwnSerials();
    if (static_cast<size_t>(position) >= serials.size()) {
      serials.resize(static_cast<size_t>(position) + 1, 0);
      serials[static_cast<size_t>(position)] = k.serial;
      PlaceSerial(position);
    } else if (serials[static_cast<size_t>(position)] != k.serial) {
      // An overwrite that changed a serial (a record stored without one
      // keeps the one it was known by; another writer may not).
      serials[static_cast<size_t>(position)] = k.serial;
      RehashSerials();
    }
    for (size_t i = 0; i < k.count; ++i) AddPosting(k.keys[i].first, position, k.keys[i].second);
    if (k.group) {
      auto at = std::lower_bound(groups.begin(), groups.end(), position,
                                 [](const auto& g, int32_t p) { return g.first < p; });
      groups.insert(at, {position, std::string(k.alias_text)});
    }
  }

  void RemoveRecord(int32_t position, const RecordKeys& k) {
    for (size_t i = 0; i < k.count; ++i) {
      const int32_t key = Find(k.keys[i].first);
      if (key < 0) continue;
      KeyEntry& e = keys_[static_cast<size_t>(key)];
      int32_t prev = -1;
      for (int32_t p = e.head; p >= 0; prev = p, p = postings_[static_cast<size_t>(p)].next) {
        if (postings_[static_cast<size_t>(p)].record != position) continue;
        const int32_t next = postings_[static_cast<size_t>(p)].next;
        if (prev < 0) e.head = next; else postings_[static_cast<size_t>(prev)].next = next;
        if (e.tail == p) e.tail = prev;
        ++removed_;
        break;
      }
    }
    auto at = std::lower_bound(groups.begin(), groups.end(), position,
                               [](const auto& g, int32_t p) { return g.first < p; });
    if (at != groups.end() && at->first == position) groups.erase(at);
  }

  // Takes out the record at `position` and moves every later one down by
  // one, as a delete of the file does.
  void RemovePosition(int32_t position, const RecordKeys& k) {
    RemoveRecord(position, k);
    std::vector<uint64_t>& serials = OwnSerials();
    if (static_cast<size_t>(position) < serials.size()) serials.erase(serials.begin() + position);
    RehashSerials();  // every later position moved
    for (Posting& p : postings_) {
      if (p.record > position) --p.record;
    }
    for (auto& g : groups) {
      if (g.first > position) --g.first;
    }
    --records;
  }

  // Positions of the records holding `key` with one of `flags`, appended.
  void Collect(std::string_view key, uint8_t flags, std::vector<int32_t>& out) const {
    const int32_t k = Find(key);
    if (k < 0) return;
    for (int32_t p = keys_[static_cast<size_t>(k)].head; p >= 0; p = postings_[static_cast<size_t>(p)].next) {
      const Posting& post = postings_[static_cast<size_t>(p)];
      if ((post.flags & flags) != 0) out.push_back(post.record);
    }
  }

  // The positions of the records whose serial is `serial`, ascending,
  // appended to `out`.
  void CollectSerial(uint64_t serial, std::vector<int32_t>& out) const {
    if (serial_slots_.empty()) return;
    const size_t mask = serial_slots_.size() - 1;
    const size_t before = out.size();
    for (size_t i = SerialHash(serial) & mask; serial_slots_[i] != 0; i = (i + 1) & mask) {
      const int32_t at = serial_slots_[i] - 1;
      if ((*serials_)[static_cast<size_t>(at)] == serial) out.push_back(at);
    }
    std::sort(out.begin() + static_cast<ptrdiff_t>(before), out.end());
  }

  // Overwrites leave unreachable postings and keys behind; past this much
  // waste a rebuild is cheaper than the memory.
  bool Wasteful() const { return removed_ > 4096 && removed_ > postings_.size() / 2; }

  void Stats(UserIndexStats& s) const {
    s.records = records;
    s.keys = keys_.size();
    s.postings = postings_.size() - removed_;
    s.name_bytes = names_.capacity();
    s.structure_bytes = keys_.capacity() * sizeof(KeyEntry) + slots_.capacity() * sizeof(uint32_t) +
                        postings_.capacity() * sizeof(Posting) +
                        groups.capacity() * sizeof(std::pair<int32_t, std::string>) +
                        serials_->capacity() * sizeof(uint64_t) + serial_slots_.capacity() * sizeof(int32_t);
    for (const auto& g : groups) s.name_bytes += g.second.capacity();
  }

 private:
  // A slot holds the key's index + 1 in its low kIndexBits bits and a tag
  // of the key's hash above them, so a probe compares key texts (two
  // fetches from memory) almost only for the key it looks for.
  static constexpr unsigned kIndexBits = 25;
  static constexpr uint32_t kIndexMask = (uint32_t{1} << kIndexBits) - 1;
  static constexpr size_t kMinSlots = 1024;

  std::string names_;
  std::shared_ptr<std::vector<uint64_t>> serials_ = std::make_shared<std::vector<uint64_t>>();
  // Open addressing over the positions by their serial: position + 1; 0
  // free. At most half full.
  std::vector<int32_t> serial_slots_;
  std::vector<KeyEntry> keys_;
  std::vector<uint32_t> slots_;  // open addressing; 0 free
  std::vector<Posting> postings_;
  size_t removed_ = 0;

  static size_t SerialHash(uint64_t serial) {
    // New serials are random, derived ones mixed: the low bits spread.
    return static_cast<size_t>(serial ^ (serial >> 32));
  }
  void PlaceSerial(int32_t position) {
    if ((static_cast<size_t>(position) + 1) * 2 > serial_slots_.size()) {
      RehashSerials();
      return;
    }
    const size_t mask = serial_slots_.size() - 1;
    size_t i = SerialHash((*serials_)[static_cast<size_t>(position)]) & mask;
    while (serial_slots_[i] != 0) i = (i + 1) & mask;
    serial_slots_[i] = position + 1;
  }
  void RehashSerials() {
    size_t slots = kMinSlots;
    while (slots < serials_->size() * 2 + 2) slots *= 2;
    serial_slots_.assign(slots, 0);
    const size_t mask = slots - 1;
    for (size_t at = 0; at < serials_->size(); ++at) {
      size_t i = SerialHash((*serials_)[at]) & mask;
      while (serial_slots_[i] != 0) i = (i + 1) & mask;
      serial_slots_[i] = static_cast<int32_t>(at) + 1;
    }
  }

  // The serial list to change: a copy when callers hold the current one.
  std::vector<uint64_t>& OwnSerials() {
    if (serials_.use_count() > 1) serials_ = std::make_shared<std::vector<uint64_t>>(*serials_);
    return *serials_;
  }

  static size_t Hash(std::string_view s) { return std::hash<std::string_view>()(s); }
  static uint32_t Tag(size_t hash) { return static_cast<uint32_t>(hash >> (sizeof(size_t) * 8 - (32 - kIndexBits))); }

  std::string_view KeyText(const KeyEntry& e) const { return std::string_view(names_).substr(e.offset, e.length); }

  int32_t Find(std::string_view key) const { return Find(key, Hash(key)); }

  int32_t Find(std::string_view key, size_t hash) const {
    if (slots_.empty()) return -1;
    const uint32_t tag = Tag(hash);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint32_t s = slots_[i];
      if (s == 0) return -1;
      if ((s >> kIndexBits) != tag) continue;
      const uint32_t k = (s & kIndexMask) - 1;
      if (KeyText(keys_[k]) == key) return static_cast<int32_t>(k);
    }
  }

  void Place(uint32_t key_index, size_t hash) {
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = (Tag(hash) << kIndexBits) | (key_index + 1);
  }

  void Rehash(size_t slots) {
    std::vector<uint32_t>(slots, 0).swap(slots_);
    for (uint32_t k = 0; k < keys_.size(); ++k) Place(k, Hash(KeyText(keys_[k])));
  }

  int32_t FindOrAdd(std::string_view key) {
    const size_t hash = Hash(key);
    const int32_t found = Find(key, hash);
    if (found >= 0) return found;
    // More keys than a slot can name: no index (callers scan).
    if (keys_.size() + 1 >= kIndexMask) throw std::bad_alloc();
    // Load at most one half: probes stay short.
    if ((keys_.size() + 1) * 2 > slots_.size()) Rehash(std::max<size_t>(slots_.size() * 2, kMinSlots));
    keys_.push_back({static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(key.size()), -1, -1});
    names_.append(key);
    Place(static_cast<uint32_t>(keys_.size() - 1), hash);
    return static_cast<int32_t>(keys_.size() - 1);
  }

  void AddPosting(std::string_view key, int32_t position, uint8_t flags) {
    KeyEntry& e = keys_[static_cast<size_t>(FindOrAdd(key))];
    if (e.tail >= 0 && postings_[static_cast<size_t>(e.tail)].record == position) {
      postings_[static_cast<size_t>(e.tail)].flags |= flags;
      return;
    }
    if (e.tail < 0 || postings_[static_cast<size_t>(e.tail)].record < position) {
      postings_.push_back({position, -1, flags});
      const int32_t p = static_cast<int32_t>(postings_.size() - 1);
      if (e.tail < 0) e.head = p; else postings_[static_cast<size_t>(e.tail)].next = p;
      e.tail = p;
      return;
    }
    // An overwrite in the middle: keep the chain in file order.
    int32_t prev = -1, cur = e.head;
    while (cur >= 0 && postings_[static_cast<size_t>(cur)].record < position) {
      prev = cur;
      cur = postings_[static_cast<size_t>(cur)].next;
    }
    if (cur >= 0 && postings_[static_cast<size_t>(cur)].record == position) {
      postings_[static_cast<size_t>(cur)].flags |= flags;
      return;
    }
    postings_.push_back({position, cur, flags});
    const int32_t p = static_cast<int32_t>(postings_.size() - 1);
    if (prev < 0) e.head = p; else postings_[static_cast<size_t>(prev)].next = p;
  }
};

// Reusable read buffers: scans do not allocate per call. Pooled, not per
// thread: a thread-local buffer with a destructor would keep the library
// loaded.
struct ReadBlock {
  std::vector<std::byte> bytes = std::vector<std::byte>(kBlockRecords * kRecordSize);
};
constinit base::ReusePool<ReadBlock, 8> g_read_blocks;

struct FileIndex {
  std::shared_mutex mu;
  bool valid = false;
  IndexStamp stamp;
  // The shared count of rewrites of the file's slot the table was read at
  // (store::UserFileRewrites): a rewrite in the same tick of a coarse file
  // clock leaves the stamp as it was, never the count.
  uint64_t rewrites = 0;
  // The file the look-ups read candidates from, kept open between them.
  // It may be another inode than `stamp` names for a while (a delete of
  // this process noted the new file before anyone opened it).
  std::shared_ptr<const UserIndexFile> file;
  Table table;
  int64_t builds = 0;
  int64_t extensions = 0;
  // Per record in the last whole build (first guesses: an alias and a
  // mailbox name of about a dozen bytes each, mostly the same text).
  double keys_per_record = 2;
  double postings_per_record = 2;
  double name_bytes_per_record = 16;

  // Reads the records from table.records up to the count of `st` from
  // `fd` into the table. False on a read error or when the file is not
  // what `st` says any more (the table is then incomplete: caller clears).
  bool ReadFrom(int fd, const IndexStamp& st) {
    const int64_t total = st.size / static_cast<int64_t>(kRecordSize);
    if (total > INT32_MAX) return false;
    auto read_block = g_read_blocks.Take();
    std::vector<std::byte>& block = read_block->bytes;
    RecordKeys keys;
    while (table.records < total) {
      const int64_t want = std::min<int64_t>(total - table.records, static_cast<int64_t>(kBlockRecords));
      const size_t bytes = static_cast<size_t>(want) * kRecordSize;
      const off_t offset = static_cast<off_t>(table.records) * static_cast<off_t>(kRecordSize);
      size_t done = 0;
      while (done < bytes) {
        const ssize_t got = pread(fd, block.data() + done, bytes - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // shorter than its stamp said: it changed
        done += static_cast<size_t>(got);
      }
      for (int64_t i = 0; i < want; ++i) {
        keys.From(block.data() + static_cast<size_t>(i) * kRecordSize);
        table.AddRecord(table.records, keys);
        ++table.records;
      }
    }
    struct stat after {};
    return fstat(fd, &after) == 0 && StampOf(after) == st;
  }

  // Brings the table to the state `st` of `fd` shows, `count` the rewrites
  // count taken before `st`. Caller holds mu alone. A moved count means a
  // record may have changed in place: the table is read again whole.
  bool Update(int fd, const IndexStamp& st, uint64_t count) {
    if (valid && st == stamp && count == rewrites) return true;
    const bool grew = valid && count == rewrites && st.inode == stamp.inode && st.device == stamp.device &&
                      st.size > stamp.size;
    try {
      if (grew) {
        ++extensions;
      } else {
        table.Clear();
        ++builds;
        const double records = static_cast<double>(st.size / static_cast<int64_t>(kRecordSize));
        table.Reserve(static_cast<size_t>(records * keys_per_record * 1.05) + 16,
                      static_cast<size_t>(records * postings_per_record * 1.05) + 16,
                      static_cast<size_t>(records * name_bytes_per_record * 1.05) + 256);
      }
      valid = false;
      if (!ReadFrom(fd, st)) {
        table.Clear();
        return false;
      }
      if (!grew && table.records > 0) {
        table.Fit();
        const double records = static_cast<double>(table.records);
        keys_per_record = static_cast<double>(table.KeyCount()) / records;
        postings_per_record = static_cast<double>(table.PostingCount()) / records;
        name_bytes_per_record = static_cast<double>(table.NameBytes()) / records;
      }
    } catch (const std::bad_alloc&) {
      table.Clear();
      return false;
    }
    stamp = st;
    rewrites = count;
    valid = true;
    return true;
  }
};

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<FileIndex>> files;
  std::deque<FileIndex*> kept;  // indexes holding an open file, oldest first
};

Registry& TheRegistry() {
  // Never destroyed while the process runs: look-ups may run during exit.
  // Freed when dlclose unloads the library.
  static Registry* const r = base::FreedAtUnload(new Registry);
  return *r;
}

FileIndex& IndexOf(const std::string& path) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::unique_ptr<FileIndex>& slot = r.files[path];
  if (!slot) slot = std::make_unique<FileIndex>();
  return *slot;
}

FileIndex* ExistingIndexOf(const std::string& path) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.files.find(path);
  return it == r.files.end() ? nullptr : it->second.get();
}

// Bumped by every write, delete and drop of an account file this process
// notes: a `stat` kept by a UserLookupScope stands only while it is the same.
std::atomic<uint64_t> g_write_generation{1};

// The `stat`s the current scope of this thread may reuse: one per account
// file looked at (an export's checks look at the domain's file and at the
// others in turn), the oldest given up past a few. A `stat` stands while
// this process wrote no account file, while no process rewrote the file
// (the shared count, UserFileRewrites, read before the `stat`: a delete of
// another process replaces the file, and a `stat` of the file it replaced
// would keep the index answering for records that moved) and within the
// span it was made in (ConfigHoldSpan): one made before a ConfigChangeHold
// is never taken for the file under it, where other processes' writers are
// kept out.
struct ScopeSeen {
  const FileIndex* index = nullptr;  // nullptr: a free slot
  IndexStamp stamp;
  uint64_t generation = 0;
  uint64_t span = 0;
  uint64_t rewrites = 0;
  bool settled = false;  // the stamp's time lay in a second before the `stat`'s
  int64_t seen_ns = 0;   // the coarse clock just before the `stat`
};
struct ScopeState {
  static constexpr size_t kSlots = 4;
  int depth = 0;
  std::array<ScopeSeen, kSlots> seen{};
  size_t next = 0;  // the slot a new file takes

  const ScopeSeen* Find(const FileIndex* idx, uint64_t generation, uint64_t span, uint64_t rewrites) const {
    for (const ScopeSeen& s : seen) {
      if (s.index == idx) {
        return s.generation == generation && s.span == span && s.rewrites == rewrites ? &s : nullptr;
      }
    }
    return nullptr;
  }
  void Keep(const ScopeSeen& kept) {
    for (ScopeSeen& s : seen) {
      if (s.index == kept.index) {
        s = kept;
        return;
      }
    }
    seen[next] = kept;
    next = (next + 1) % kSlots;
  }
  void Forget(const FileIndex* idx) {
    for (ScopeSeen& s : seen) {
      if (s.index == idx) s = {};
    }
  }
  void Clear() {
    seen = {};
    next = 0;
  }
};
thread_local ScopeState t_scope;

// `idx` opened its file: it goes to the end of the kept list and the
// oldest ones past the limit close theirs. Called with no index lock held
// (an index lock is taken here, one at a time).
void NoteKept(FileIndex* idx) {
  std::vector<FileIndex*> close_these;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    r.kept.erase(std::remove(r.kept.begin(), r.kept.end(), idx), r.kept.end());
    r.kept.push_back(idx);
    while (r.kept.size() > kKeptUserFiles) {
      close_these.push_back(r.kept.front());
      r.kept.pop_front();
    }
  }
  for (FileIndex* victim : close_these) {
    std::unique_lock lock(victim->mu);
    victim->file.reset();  // look-ups still reading it keep it open until they finish
    // Once nothing holds the file, its inode number may be given to the
    // next file put in its place; a stamp of equal inode, size and time
    // then proves nothing. The table goes with the file and is rebuilt at
    // the next use (which also bounds the memory of files not in use).
    victim->valid = false;
    victim->table.Clear();
  }
}

// The query's keys: (text, flags) pairs a record must hold one of.
template <typename Visit>
void QueryKeys(const UserIndexQuery& q, const std::string& text, Visit&& visit) {
  if (q.kind != UserIndexQuery::Kind::kAliases) {
    const uint8_t flags = q.kind == UserIndexQuery::Kind::kMailbox  ? kMailbox
                          : q.kind == UserIndexQuery::Kind::kFolder ? kFolder
                                                                    : kFolderParent;
    visit(std::string_view(text), flags);
    return;
  }
  const std::string_view trimmed = TrimText(text);
  if (trimmed.empty()) return;
  if (text.find(';') == std::string::npos) {
    visit(std::string_view(text), kWhole);
    visit(trimmed, kItem);
    return;
  }
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ';') continue;
    const std::string_view item = TrimText(std::string_view(text).substr(start, i - start));
    if (!item.empty()) visit(item, kSingle | kItem);
    start = i + 1;
  }
}

void Candidates(const Table& t, const UserIndexQuery& q, int32_t limit, std::vector<IndexCandidate>& out) {
  out.clear();
  std::vector<int32_t> keyed;
  const std::string text = base::LowerAscii(q.text);
  if (q.kind == UserIndexQuery::Kind::kSerial) {
    t.CollectSerial(SerialOfText(q.text), keyed);
  } else {
    QueryKeys(q, text, [&](std::string_view key, uint8_t flags) { t.Collect(key, flags, keyed); });
  }
  std::sort(keyed.begin(), keyed.end());
  keyed.erase(std::unique(keyed.begin(), keyed.end()), keyed.end());
  const bool groups = q.kind == UserIndexQuery::Kind::kAliases && !TrimText(text).empty();
  // Merge the keyed records with those naming a group, in file order.
  size_t g = 0;
  const size_t group_count = groups ? t.groups.size() : 0;
  for (size_t k = 0; k < keyed.size() || g < group_count;) {
    const int32_t kp = k < keyed.size() ? keyed[k] : INT32_MAX;
    const int32_t gp = g < group_count ? t.groups[g].first : INT32_MAX;
    // A newer state of the same file may hold records this caller's file
    // does not have yet.
    if (std::min(kp, gp) >= limit) break;
    if (kp <= gp) {
      out.push_back({kp, true});
      ++k;
      if (gp == kp) ++g;
    } else {
      out.push_back({gp, false});
      ++g;
    }
  }
}

}  // namespace

UserIndexQuery UserIndexQuery::Serial(uint64_t serial) { return {Kind::kSerial, SerialText(serial)}; }

IndexStamp StampOf(const struct stat& st) {
  IndexStamp s;
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.size = static_cast<int64_t>(st.st_size);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.device = static_cast<uint64_t>(st.st_dev);
  return s;
}

namespace {

bool SameFile(const UserIndexFile& f, const IndexStamp& st) { return f.inode == st.inode && f.device == st.device; }

enum class Refresh { kDone, kAgain, kUnavailable };

// Brings `idx` to the file `path` names, which `stat` showed as `want`:
// opens it when the kept file is another one, and reads what the index
// lacks. Caller holds idx.mu alone. On kDone `now` is the state the index
// and the kept file are at; kAgain asks the caller to look at the path
// again (it changed meanwhile). `opened` is set when a file was opened.
Refresh RefreshIndex(FileIndex& idx, const std::string& path, const IndexStamp& want, uint64_t rewrites,
                     IndexStamp& now, bool& opened) {
  if (!idx.file || !SameFile(*idx.file, want)) {
    // Non-blocking: a FIFO put in the file's place must not hang the
    // caller (reads of a regular file are not affected by the flag).
    base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Refresh::kAgain;
    auto file = std::make_shared<UserIndexFile>();
    file->fd = std::move(fd);
    file->inode = static_cast<uint64_t>(st.st_ino);
    file->device = static_cast<uint64_t>(st.st_dev);
    idx.file = std::move(file);
    opened = true;
  }
  struct stat st {};
  if (fstat(idx.file->fd.get(), &st) != 0) return Refresh::kUnavailable;
  now = StampOf(st);
  if (idx.Update(idx.file->fd.get(), now, rewrites)) return Refresh::kDone;
  // Changed while it was read: worth another look at the new state.
  struct stat after {};
  if (fstat(idx.file->fd.get(), &after) == 0 && !(StampOf(after) == now)) return Refresh::kAgain;
  return Refresh::kUnavailable;
}

int32_t RecordLimit(const IndexStamp& st) {
  return static_cast<int32_t>(std::min<int64_t>(st.size / static_cast<int64_t>(kRecordSize), INT32_MAX));
}

// The coarse real-time clock, the one the kernel stamps file times with.
int64_t CoarseNowNs() {
  timespec t{};
  (void)::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// What a look at the path of `idx` showed: the stamp of its `stat` (made
// now, or one a look-up of this thread's scope made and may lend), or why
// there is none. `rewrites` is the shared count read before.
enum class Look { kSeen, kNoFile, kUnavailable };
Look LookAt(FileIndex& idx, const std::string& path, bool may_reuse, uint64_t rewrites, ScopeSeen& out) {
  if (may_reuse && t_scope.depth > 0) {
    if (const ScopeSeen* seen = t_scope.Find(&idx, g_write_generation.load(), ConfigHoldSpan(), rewrites)) {
      out = *seen;
      return Look::kSeen;
    }
  }
  // The generation is read first: a write after it shows in the stat or
  // moves the generation, so the kept stat is never newer than it. So is
  // the clock: a time stamped after it is at least its second.
  out = ScopeSeen{&idx, {}, g_write_generation.load(), ConfigHoldSpan(), rewrites};
  out.seen_ns = CoarseNowNs();
  struct stat st {};
  const bool stated = stat(path.c_str(), &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    t_scope.Forget(&idx);
    // Only a path that names nothing (or no regular file) is "no file";
    // any other failure leaves the answer to the caller's own read.
    if (!stated && errno != ENOENT && errno != ENOTDIR) return Look::kUnavailable;
    return Look::kNoFile;
  }
  out.stamp = StampOf(st);
  constexpr int64_t kNsPerSecond = 1000000000;
  out.settled = out.stamp.mtime_ns < out.seen_ns / kNsPerSecond * kNsPerSecond;
  if (t_scope.depth > 0) t_scope.Keep(out);
  return Look::kSeen;
}

// The index of `path` up to date, with the query's candidates when `query`
// is given. Tries a few times when the file keeps changing under it.
IndexAnswer FindOrPrepare(const std::string& path, const UserIndexQuery* query, UserIndexLookup* out) {
  FileIndex& idx = IndexOf(path);
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Taken before the file is looked at: a rewrite after it moves it.
    const uint64_t rewrites = UserFileRewrites(path);
    // A fresh answer takes only a `stat` made under the hold it is asked in.
    const bool may_reuse = attempt == 0 && !(query != nullptr && query->fresh && !InConfigChangeHold());
    ScopeSeen seen;
    const Look look = LookAt(idx, path, may_reuse, rewrites, seen);
    if (look == Look::kNoFile) return IndexAnswer::kNoFile;
    if (look == Look::kUnavailable) return IndexAnswer::kUnavailable;
    const IndexStamp& want = seen.stamp;
    auto answer = [&](const IndexStamp& at, bool settled) {
      if (query == nullptr) return;
      Candidates(idx.table, *query, RecordLimit(at), out->candidates);
      out->serials = idx.table.Serials();
      out->file = idx.file;
      out->state = {at, rewrites};
      out->settled = settled;
      out->looked_ns = seen.seen_ns;
    };
    bool opened = false;
    Refresh refresh = Refresh::kUnavailable;
    try {
      {
        std::shared_lock lock(idx.mu);
        // Only the very state the `stat` showed: a state the index reached
        // later (a write noted meanwhile) is not taken on the strength of a
        // later time, since file times may step back (a clock set back, a
        // copy that keeps its time) and a smaller, older-looking file may
        // hold records the index never saw. RefreshIndex settles it.
        if (idx.valid && idx.file && SameFile(*idx.file, want) && idx.stamp == want && idx.rewrites == rewrites) {
          answer(want, seen.settled);
          return IndexAnswer::kOk;
        }
      }
      std::unique_lock lock(idx.mu);
      IndexStamp now;
      refresh = RefreshIndex(idx, path, want, rewrites, now, opened);
      // A state other than the `stat`'s was read after it: not settled.
      if (refresh == Refresh::kDone) answer(now, seen.settled && now == want);
    } catch (const std::bad_alloc&) {
      refresh = Refresh::kUnavailable;
    }
    if (opened) NoteKept(&idx);
    if (refresh == Refresh::kDone) return IndexAnswer::kOk;
    if (out != nullptr) {
      out->candidates.clear();
      out->file.reset();
      out->serials.reset();
    }
    if (refresh == Refresh::kUnavailable) return IndexAnswer::kUnavailable;
  }
  return IndexAnswer::kUnavailable;
}

}  // namespace

UserLookupScope::UserLookupScope() { ++t_scope.depth; }

UserLookupScope::~UserLookupScope() {
  if (--t_scope.depth == 0) t_scope.Clear();
}

IndexAnswer UserIndexFind(const std::string& path, const UserIndexQuery& query, UserIndexLookup& out) {
  out = UserIndexLookup{};
  return FindOrPrepare(path, &query, &out);
}

std::optional<UserFileState> UserFileStateNow(const std::string& path) {
  FileIndex& idx = IndexOf(path);
  const uint64_t rewrites = UserFileRewrites(path);
  ScopeSeen seen;
  if (LookAt(idx, path, true, rewrites, seen) != Look::kSeen) return std::nullopt;
  return UserFileState{seen.stamp, rewrites};
}

// --- records kept in memory ------------------------------------------------

// The records of one open account file that look-ups read in settled
// states, each with the state it was read in: a record is served again only
// in that very state (so a change of the file by anyone, or a rewrite of
// this library in the same clock tick, leaves it unused), and only while
// the clock has not gone back behind the look that read it. At most
// kCachedUserRecords records are kept by the whole process; a full cache
// replaces a record of the same file picked at random (a least recently
// used one would be the wrong one for logins that come round in turn).
struct UserRecordCache {
  struct Kept {
    int32_t position = -1;
    UserFileState state;
    int64_t looked_ns = 0;
    std::array<std::byte, kRecordSize> bytes;
  };
  std::mutex mu;
  std::unordered_map<int32_t, size_t> slot_of;  // position -> index in kept
  std::vector<std::unique_ptr<Kept>> kept;
  uint64_t random = 0x9e3779b97f4a7c15ull;
};

namespace {
// Records kept by every file of the process together.
std::atomic<size_t> g_kept_records{0};
}  // namespace

UserIndexFile::UserIndexFile() : records(std::make_unique<UserRecordCache>()) {}

UserIndexFile::~UserIndexFile() { g_kept_records.fetch_sub(records->kept.size()); }

bool UserIndexReadRecord(const UserIndexLookup& lookup, int32_t position, std::span<std::byte, kRecordSize> out) {
  if (!lookup.file || position < 0) return false;
  UserRecordCache& cache = *lookup.file->records;
  if (lookup.settled) {
    std::lock_guard lock(cache.mu);
    const auto it = cache.slot_of.find(position);
    if (it != cache.slot_of.end()) {
      const UserRecordCache::Kept& k = *cache.kept[it->second];
      if (k.state == lookup.state && k.looked_ns <= lookup.looked_ns) {
        std::memcpy(out.data(), k.bytes.data(), kRecordSize);
        return true;
      }
    }
  }
  const off_t offset = static_cast<off_t>(position) * static_cast<off_t>(kRecordSize);
  if (base::ReadAt(lookup.fd(), out, offset) != static_cast<ssize_t>(kRecordSize)) return false;
  if (!lookup.settled) return true;
  try {
    auto fresh = std::make_unique<UserRecordCache::Kept>();
    fresh->position = position;
    fresh->state = lookup.state;
    fresh->looked_ns = lookup.looked_ns;
    std::memcpy(fresh->bytes.data(), out.data(), kRecordSize);
    std::lock_guard lock(cache.mu);
    if (const auto it = cache.slot_of.find(position); it != cache.slot_of.end()) {
      cache.kept[it->second] = std::move(fresh);
    } else if (g_kept_records.fetch_add(1) < kCachedUserRecords) {
      try {
        cache.kept.reserve(cache.kept.size() + 1);
        cache.slot_of.emplace(position, cache.kept.size());
        cache.kept.push_back(std::move(fresh));
      } catch (const std::bad_alloc&) {
        g_kept_records.fetch_sub(1);
        throw;
      }
    } else {
      g_kept_records.fetch_sub(1);
      if (cache.kept.empty()) return true;
      // xorshift: a victim picked at random among this file's records.
      cache.random ^= cache.random << 13;
      cache.random ^= cache.random >> 7;
      cache.random ^= cache.random << 17;
      const size_t victim = static_cast<size_t>(cache.random % cache.kept.size());
      cache.slot_of.erase(cache.kept[victim]->position);
      cache.slot_of.emplace(position, victim);
      cache.kept[victim] = std::move(fresh);
    }
  } catch (const std::bad_alloc&) {
    // Not kept: the read stands.
  }
  return true;
}

void UserIndexPrepare(const std::string& path) { (void)FindOrPrepare(path, nullptr, nullptr); }

void UserIndexPrepareBeforeHold(const std::string& path) {
  // An index that was whole and that no process rewrote since is as good
  // as a `stat` could make it before the hold: what was appended since
  // (or any other change) is seen by the first look-up under the hold,
  // which always `stat`s, and reads only what is new.
  if (FileIndex* idx = ExistingIndexOf(path)) {
    const uint64_t rewrites = UserFileRewrites(path);
    std::shared_lock lock(idx->mu);
    if (idx->valid && idx->file && idx->rewrites == rewrites) return;
  }
  (void)FindOrPrepare(path, nullptr, nullptr);
}

void UserIndexNoteWrite(const std::string& path, const IndexStamp& before, const IndexStamp& after,
                        int32_t position, const std::byte* old_stored, const std::byte* stored,
                        const UserFileCounts& counts) {
  g_write_generation.fetch_add(1);
  FileIndex* idx = ExistingIndexOf(path);
  if (idx == nullptr) return;
  std::unique_lock lock(idx->mu);
  if (!idx->valid || idx->stamp != before || idx->rewrites != counts.before) return;
  try {
    RecordKeys keys;
    if (old_stored == nullptr) {
      if (position != idx->table.records) {
        idx->valid = false;
        return;
      }
      keys.From(stored);
      idx->table.AddRecord(position, keys);
      ++idx->table.records;
    } else {
      if (position < 0 || position >= idx->table.records) {
        idx->valid = false;
        return;
      }
      keys.From(old_stored);
      idx->table.RemoveRecord(position, keys);
      keys.From(stored);
      idx->table.AddRecord(position, keys);
    }
  } catch (const std::bad_alloc&) {
    idx->valid = false;
    idx->table.Clear();
    return;
  }
  if (idx->table.Wasteful()) {
    idx->valid = false;
    idx->table.Clear();
    return;
  }
  idx->stamp = after;
  idx->rewrites = counts.after;
}

void UserIndexNoteDelete(const std::string& path, const IndexStamp& before, const IndexStamp& after,
                         int32_t position, const std::byte* removed_stored, const UserFileCounts& counts) {
  g_write_generation.fetch_add(1);
  FileIndex* idx = ExistingIndexOf(path);
  if (idx == nullptr) return;
  std::unique_lock lock(idx->mu);
  if (!idx->valid || idx->stamp != before || idx->rewrites != counts.before) return;
  if (position < 0 || position >= idx->table.records) {
    idx->valid = false;
    idx->table.Clear();
    return;
  }
  RecordKeys keys;
  keys.From(removed_stored);
  idx->table.RemovePosition(position, keys);
  if (idx->table.Wasteful()) {
    idx->valid = false;
    idx->table.Clear();
    return;
  }
  // The kept file is the old one; the next look-up opens the new one and
  // finds the index at its stamp.
  idx->stamp = after;
  idx->rewrites = counts.after;
}

uint64_t UserFilesGeneration() { return g_write_generation.load(); }

void UserIndexInvalidate(const std::string& path) {
  g_write_generation.fetch_add(1);
  FileIndex* idx = ExistingIndexOf(path);
  if (idx == nullptr) return;
  std::unique_lock lock(idx->mu);
  idx->valid = false;
  idx->table.Clear();
  idx->file.reset();
}

bool UserIndexKeyHolds(const std::byte* stored, const UserIndexQuery& query) {
  RecordKeys keys;
  keys.From(stored);
  if (query.kind == UserIndexQuery::Kind::kSerial) return keys.serial == SerialOfText(query.text);
  const std::string text = base::LowerAscii(query.text);
  bool holds = false;
  QueryKeys(query, text, [&](std::string_view key, uint8_t flags) {
    for (size_t i = 0; i < keys.count && !holds; ++i) holds = keys.keys[i].first == key && (keys.keys[i].second & flags);
  });
  return holds;
}

uint64_t StoredUserSerial(const std::byte* stored) {
  RecordKeys keys;
  keys.From(stored);
  return keys.serial;
}

UserIndexStats GetUserIndexStats(const std::string& path) {
  UserIndexStats s;
  FileIndex* idx = ExistingIndexOf(path);
  if (idx == nullptr) return s;
  std::shared_lock lock(idx->mu);
  if (idx->valid) idx->table.Stats(s);
  s.builds = idx->builds;
  s.extensions = idx->extensions;
  return s;
}

}  // namespace store
