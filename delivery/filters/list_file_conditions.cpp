// list_file_conditions.cpp - list files of content conditions, read once per
// message, bounded, confined for rule files their users edit.
#include "delivery/filters/list_file_conditions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "base/ascii.h"
#include "base/fd_io.h"
#include "base/paths.h"
#include "base/string_unit.h"
#include "delivery/connection.h"
#include "delivery/settings.h"
#include "store/config_text.h"
#include "store/log.h"

namespace delivery {

// An Aho-Corasick automaton over the entries: one pass over a value finds
// whether any entry occurs in it.
struct ListFileMatcher::Automaton {
  std::unordered_map<uint64_t, uint32_t> next;  // (node << 8 | byte) -> node
  std::vector<uint32_t> fail;
  std::vector<uint8_t> accepts;  // an entry ends here or on the failure chain

  static uint64_t Key(uint32_t node, unsigned char c) { return (static_cast<uint64_t>(node) << 8) | c; }
  // The node after `node` on `c`, or 0 when there is no edge.
  uint32_t Edge(uint32_t node, unsigned char c) const {
    const auto it = next.find(Key(node, c));
    return it == next.end() ? 0 : it->second;
  }

  explicit Automaton(const std::vector<std::string>& entries) {
    std::vector<uint32_t> parent{0};
    std::vector<unsigned char> via{0};
    std::vector<uint32_t> depth{0};
    accepts.push_back(0);
    for (const std::string& entry : entries) {
      uint32_t node = 0;
      for (const char ch : entry) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const auto [it, added] = next.try_emplace(Key(node, c), static_cast<uint32_t>(parent.size()));
        if (added) {
          parent.push_back(node);
          via.push_back(c);
          depth.push_back(depth[node] + 1);
          accepts.push_back(0);
        }
        node = it->second;
      }
      accepts[node] = 1;
    }
    // Failure links in order of depth: a node's link and the links of all
    // shallower nodes are known when it is reached.
    const size_t n = parent.size();
    std::vector<std::vector<uint32_t>> by_depth;
    for (uint32_t v = 1; v < n; ++v) {
      if (by_depth.size() <= depth[v]) by_depth.resize(depth[v] + 1);
      by_depth[depth[v]].push_back(v);
    }
    fail.assign(n, 0);
    for (size_t d = 2; d < by_depth.size(); ++d) {
      for (const uint32_t v : by_depth[d]) {
        uint32_t f = fail[parent[v]];
        uint32_t to = Edge(f, via[v]);
        while (f != 0 && to == 0) {
          f = fail[f];
          to = Edge(f, via[v]);
        }
        fail[v] = to;
        accepts[v] |= accepts[to];
      }
    }
  }

  bool Finds(std::string_view value) const {
    uint32_t s = 0;
    for (const char ch : value) {
      const unsigned char c = static_cast<unsigned char>(ch);
      uint32_t to = Edge(s, c);
      while (s != 0 && to == 0) {
        s = fail[s];
        to = Edge(s, c);
      }
      s = to;
      if (accepts[s] != 0) return true;
    }
    return false;
  }
};

ListFileMatcher::ListFileMatcher() = default;
ListFileMatcher::~ListFileMatcher() = default;
ListFileMatcher::ListFileMatcher(ListFileMatcher&&) noexcept = default;
ListFileMatcher& ListFileMatcher::operator=(ListFileMatcher&&) noexcept = default;

ListFileMatcher ListFileMatcher::FromText(std::string_view text) {
  ListFileMatcher m;
  for (const std::string& raw : base::SplitTextLines(text)) {
    std::string line = base::Trim(store::StripComment(raw));
    if (!line.empty()) m.entries_.push_back(std::move(line));
  }
  return m;
}

const ListFileMatcher::Automaton& ListFileMatcher::AutomatonFor(bool case_sensitive) const {
  std::unique_ptr<Automaton>& slot = case_sensitive ? exact_ : lower_;
  if (!slot) {
    if (case_sensitive) {
      slot = std::make_unique<Automaton>(entries_);
    } else {
      std::vector<std::string> lowered;
      lowered.reserve(entries_.size());
      for (const std::string& e : entries_) lowered.push_back(base::LowerAscii(e));
      slot = std::make_unique<Automaton>(lowered);
    }
  }
  return *slot;
}

bool ListFileMatcher::Occurs(std::string_view value, bool case_sensitive) const {
  if (entries_.empty() || value.empty()) return false;
  return AutomatonFor(case_sensitive).Finds(value);
}

namespace {

struct ListFilesState {
  std::string label;
  std::unordered_map<std::string, ListFileLookup> files;
};
thread_local ListFilesState* open_files = nullptr;
thread_local std::string* own_folder = nullptr;  // native, without a trailing "/"

std::string WithoutTrailingSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

bool StrictlyInside(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

bool HasDotDot(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Reads a list file within the bound. kTooLarge also for anything that is
// not a regular file or a folder (a FIFO would block, a device never end).
ListFileState ReadBounded(const std::string& native_path, std::string& text) {
  text.clear();
  base::UniqueFd fd(::open(native_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return ListFileState::kRead;  // missing or unreadable: no entries
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return ListFileState::kRead;
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxListFileBytes)) return ListFileState::kTooLarge;
  text.resize(kMaxListFileBytes + 1);
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxListFileBytes) return ListFileState::kTooLarge;  // it grew while read
  text.resize(got);
  return ListFileState::kRead;
}

ListFileLookup ReadLookup(const std::string& native_path) {
  ListFileLookup out;
  std::string text;
  out.state = ReadBounded(native_path, text);
  if (out.state == ListFileState::kRead) {
    out.matcher = std::make_shared<const ListFileMatcher>(ListFileMatcher::FromText(text));
  } else {
    store::WriteLog(static_cast<uint32_t>(::gettid()), 0, "SYSTEM",
                    "List file " + HeaderSafe(native_path) + " is over " + std::to_string(kMaxListFileBytes) +
                        " bytes or no regular file; its conditions do not hold" +
                        (open_files != nullptr ? " for message " + HeaderSafe(open_files->label) : std::string()),
                    1);
  }
  return out;
}

}  // namespace

bool ListFileAllowedHere(const std::string& native_path) {
  if (own_folder == nullptr) return true;
  if (HasDotDot(native_path)) return false;
  return StrictlyInside(native_path, WithoutTrailingSlash(base::NativePath(ConfigFolder()))) ||
         StrictlyInside(native_path, *own_folder);
}

ListFileLookup LookUpListFile(const std::string& native_path) {
  if (!ListFileAllowedHere(native_path)) return {ListFileState::kRefused, nullptr};
  if (open_files == nullptr) return ReadLookup(native_path);
  const auto found = open_files->files.find(native_path);
  if (found != open_files->files.end()) return found->second;
  return open_files->files.emplace(native_path, ReadLookup(native_path)).first->second;
}

int ListFileOccurs(const std::string& native_path, std::string_view value, bool case_sensitive) {
  const ListFileLookup lookup = LookUpListFile(native_path);
  switch (lookup.state) {
    case ListFileState::kRefused: return 0;
    case ListFileState::kTooLarge: return -1;
    case ListFileState::kRead: return lookup.matcher->Occurs(value, case_sensitive) ? 1 : 0;
  }
  return 0;
}

MessageListFiles::MessageListFiles(std::string_view label) {
  if (open_files != nullptr) return;
  open_files = new ListFilesState{std::string(label), {}};
  outer_ = true;
}

MessageListFiles::~MessageListFiles() {
  if (!outer_) return;
  delete open_files;
  open_files = nullptr;
}

OwnRuleFileScope::OwnRuleFileScope(std::string_view folder)
    : previous_(own_folder),
      folder_(folder.empty() ? std::string() : WithoutTrailingSlash(base::NativePath(folder))) {
  own_folder = &folder_;
}

OwnRuleFileScope::~OwnRuleFileScope() { own_folder = previous_; }

}  // namespace delivery
