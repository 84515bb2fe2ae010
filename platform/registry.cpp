/*
 * Reads and edits a text file of sections and entries as a registry. Readers and writers share one
 * path: Load fetches the bytes, Parse classifies the lines, and keys are compared in the folded
 * form that NormalizeKey gives both callers' paths and section headers. Writers hand a change on
 * the parsed lines to Modify, which locks, loads, applies it and replaces the file; a failed
 * change stores nothing. Only the text of a line goes back to disk, so untouched lines keep their
 * wording.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/ascii.h"
#include "base/edition.h"
#include "base/files/atomic_file.h"
#include "base/string_unit.h"

namespace platform {

namespace {

constexpr std::string_view kDefaultPath = "/etc/mailsuite/registry.ini";
constexpr std::string_view kLocalMachine = "HKEY_LOCAL_MACHINE";
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

using base::ErrorCode;
using base::MakeError;

struct KeyPath {
  std::string display;  // as written into a section header
  std::string folded;   // lower case, for comparisons
  size_t depth = 0;     // components, the hive included
};

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The canonical form of a key path: hive first, "\" between non-empty
// components. Never fails; an empty text gives depth 0.
KeyPath NormalizeKey(std::string_view key) {
  // The parts are views into trimmed or into the constant hive name, so trimmed must live until
  // display is built.
  std::vector<std::string_view> parts;
  std::string trimmed = base::TrimWS(key);
  std::string_view rest(trimmed);
  while (!rest.empty()) {
    size_t sep = rest.find('\\');
    std::string_view part = rest.substr(0, sep);
    if (!part.empty()) parts.push_back(part);
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  KeyPath out;
  if (parts.empty()) return out;
  if (base::EqualsNoCase(parts[0], "HKLM") || base::EqualsNoCase(parts[0], kLocalMachine)) {
    parts[0] = kLocalMachine;
  } else if (!base::StartsWithNoCase(parts[0], "HKEY_")) {
    // A path without a hive gains one here, so "\Software\X" becomes
    // "HKEY_LOCAL_MACHINE\Software\X" with depth 3. Depth 1 therefore means a bare hive, which is
    // why writers ask for at least 2.
    parts.insert(parts.begin(), kLocalMachine);
  }
  for (std::string_view part : parts) {
    if (!out.display.empty()) out.display += '\\';
    out.display += part;
  }
  out.folded = base::LowerAscii(out.display);
  out.depth = parts.size();
  return out;
}

// The character after the shared prefix must be a separator; otherwise "...\software\ab" would
// count as lying below "...\software\a". The size test comes first and keeps that index in range.
bool SameOrBelow(const std::string& folded, const KeyPath& key) {
  return folded == key.folded ||
         (folded.size() > key.folded.size() && folded.compare(0, key.folded.size(), key.folded) == 0 &&
          folded[key.folded.size()] == '\\');
}

std::string ValueName(std::string_view name) { return name.empty() ? std::string("@") : std::string(name); }

// One line of the file, classified.
struct Line {
  enum Kind { kOther, kSection, kBadSection, kEntry };
  // The only field Serialize writes; a change to name or value alone would not reach the file.
  std::string text;  // without its line end
  Kind kind = kOther;
  std::string key;   // kSection: folded key path
  std::string name;  // kEntry
  std::string value;
};

std::vector<Line> Parse(std::string_view content) {
  std::vector<Line> lines;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view raw = content.substr(0, nl);
    // A last line without a line end is still taken, and a final line end adds no empty line:
    // "a\nb" and "a\nb\n" both give two lines.
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    Line line;
    line.text = std::string(raw);
    std::string t = base::TrimWS(raw);
    if (t.empty() || t[0] == ';' || t[0] == '#') {
      line.kind = Line::kOther;
    } else if (t[0] == '[') {
      if (t.size() >= 2 && t.back() == ']') {
        line.kind = Line::kSection;
        // Headers pass through the same normalisation as callers' keys, so "[HKLM\Software\X]" and
        // "[\software\x]" name one key. An empty "[]" gives an empty key, as if its lines stood
        // outside any section.
        line.key = NormalizeKey(std::string_view(t).substr(1, t.size() - 2)).folded;
      } else {
        line.kind = Line::kBadSection;
      }
    } else if (size_t eq = t.find('='); eq != std::string::npos) {
      line.kind = Line::kEntry;
      line.name = base::TrimWS(std::string_view(t).substr(0, eq));
      line.value = base::TrimWS(std::string_view(t).substr(eq + 1));
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// For each line, the folded key of the section it belongs to; "" outside
// any section and after a malformed header.
std::vector<std::string> Owners(const std::vector<Line>& lines) {
  // Runs parallel to lines: entry i belongs to line i. Inserting or removing lines makes it stale.
  std::vector<std::string> owners;
  owners.reserve(lines.size());
  std::string current;
  for (const Line& line : lines) {
    if (line.kind == Line::kSection) current = line.key;
    if (line.kind == Line::kBadSection) current.clear();
    owners.push_back(current);
  }
  return owners;
}

std::string Serialize(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& line : lines) {
    out += line.text;
    out += "\r\n";
  }
  return out;
}

// The file's content; "" when it does not exist.
base::Result<std::string> Load(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return MakeError(ErrorCode::kIo, "cannot open " + path + ": " + strerror(errno));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return MakeError(ErrorCode::kIo, path + " is not a readable file");
  }
  if (st.st_size > kMaxFileSize) {
    close(fd);
    return MakeError(ErrorCode::kCorrupt, path + " is larger than 16 MiB");
  }
  std::string content;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int saved = errno;
      close(fd);
      return MakeError(ErrorCode::kIo, "cannot read " + path + ": " + strerror(saved));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    // Checked again while reading, since the file can grow after fstat. Exactly 16 MiB still
    // passes both tests.
    if (content.size() > static_cast<size_t>(kMaxFileSize)) {
      close(fd);
      return MakeError(ErrorCode::kCorrupt, path + " is larger than 16 MiB");
    }
  }
  close(fd);
  return content;
}

// Holds the exclusive lock of the registry file while it lives.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    // The lock sits on a separate file because the registry file itself is replaced by a rename; a
    // lock on the old file would not hold back a writer that opens the new one.
    std::string lock_path = path + ".lock";
    fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error_ = "cannot open " + lock_path + ": " + strerror(errno);
      return;
    }
    // Waits without a time limit until the other holder lets go; a signal only restarts the wait.
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      error_ = "cannot lock " + lock_path + ": " + strerror(errno);
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~WriteLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

base::Status EnsureFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  // A bare file name or a file directly under "/" has no folder to create.
  if (slash == std::string::npos || slash == 0) return {};
  std::error_code ec;
  std::filesystem::create_directories(path.substr(0, slash), ec);
  if (ec) return MakeError(ErrorCode::kIo, "cannot create the folder of " + path + ": " + ec.message());
  return {};
}

// Runs `change` on the parsed file under the write lock and stores the
// result. `change` returns a failure to leave the file as it is.
template <typename Change>
base::Status Modify(Change change) {
  // Read once, so that the lock, the load and the replacement concern the same file even if the
  // environment changes meanwhile.
  const std::string path = RegistryPath();
  // Must precede the lock, whose file lies in the same folder.
  if (base::Status s = EnsureFolder(path); !s) return s;
  WriteLock lock(path);
  if (!lock.ok()) return MakeError(ErrorCode::kIo, lock.error());
  // Loaded only under the lock; content read earlier could miss another writer's change and undo
  // it.
  base::Result<std::string> content = Load(path);
  if (!content) return content.error();
  std::vector<Line> lines = Parse(*content);
  if (base::Status s = change(lines); !s) return s;
  return base::ReplaceFile(path, Serialize(lines));
}

// Refuses names that Parse would read back differently: "a=b" would split at the "=", and ";a"
// would become a comment. Needs a non-empty name, as it looks at the first character; ValueName
// sees to that by turning "" into "@".
base::Status CheckName(std::string_view name) {
  if (name.find('=') != std::string_view::npos || HasLineBreak(name) || name[0] == '[' || name[0] == ';' ||
      name[0] == '#' || base::TrimWS(name) != name) {
    return MakeError(ErrorCode::kInvalidArgument, "registry value name not storable: " + std::string(name));
  }
  return {};
}

}  // namespace

std::string RegistryPath() {
  const char* env = std::getenv("MAILSUITE_REGISTRY");
  return (env != nullptr && *env != '\0') ? std::string(env) : std::string(kDefaultPath);
}

std::optional<std::string> RegistryReadString(std::string_view key, std::string_view name) {
  const KeyPath want = NormalizeKey(key);
  const std::string value_name = ValueName(name);
  // Without this test the empty folded key would match the empty owner of entries outside any
  // section.
  if (want.depth == 0) return std::nullopt;
  base::Result<std::string> content = Load(RegistryPath());
  if (!content) return std::nullopt;
  std::vector<Line> lines = Parse(*content);
  std::vector<std::string> owners = Owners(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind == Line::kEntry && owners[i] == want.folded && base::EqualsNoCase(lines[i].name, value_name)) {
      return lines[i].value;
    }
  }
  return std::nullopt;
}

base::Status RegistryWriteString(std::string_view key, std::string_view name, std::string_view value) {
  const KeyPath want = NormalizeKey(key);
  const std::string value_name = ValueName(name);
  if (want.depth < 2 || HasLineBreak(key)) {
    return MakeError(ErrorCode::kInvalidArgument, "not a registry key below a hive: " + std::string(key));
  }
  if (base::Status s = CheckName(value_name); !s) return s;
  if (HasLineBreak(value) || base::TrimWS(value) != value) {
    return MakeError(ErrorCode::kInvalidArgument, "registry value not storable for " + value_name);
  }
  const std::string entry = value_name + "=" + std::string(value);
  return Modify([&](std::vector<Line>& lines) -> base::Status {
    // Taken before any change; the loop only reads by index, and the insertion comes after it, so
    // the indexes still agree.
    std::vector<std::string> owners = Owners(lines);
    size_t insert_at = std::string::npos;  // after the last non-blank line of the key's first section
    bool in_first_section = false;
    // Runs through the whole file even after the first section is found, since the value may stand
    // in a later section of the same key and must be changed there, not added twice.
    for (size_t i = 0; i < lines.size(); ++i) {
      Line& line = lines[i];
      if (line.kind == Line::kSection) {
        if (line.key == want.folded && insert_at == std::string::npos) {
          insert_at = i + 1;
          in_first_section = true;
        } else {
          in_first_section = false;
        }
        continue;
      }
      if (line.kind == Line::kBadSection) in_first_section = false;
      if (owners[i] != want.folded) continue;
      if (line.kind == Line::kEntry && base::EqualsNoCase(line.name, value_name)) {
        // Blanks around "=" are lost: "Path = /a" set to "/b" becomes "Path=/b". Stopping at the
        // first match changes the entry that a reader would find.
        line.text = line.name + "=" + std::string(value);  // keeps the stored spelling of the name
        return {};
      }
      // Skips trailing blank lines: with the header at 0, entries at 1 and 2 and a blank at 3,
      // insert_at ends as 3 and the new entry goes before the blank.
      if (in_first_section && !base::TrimWS(line.text).empty()) insert_at = i + 1;
    }
    Line added;
    added.text = entry;
    if (insert_at != std::string::npos) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_at), std::move(added));
      return {};
    }
    // Sets the new section apart with one blank line, unless the file is empty or already ends in
    // one.
    if (!lines.empty() && !base::TrimWS(lines.back().text).empty()) lines.push_back(Line{});
    Line header;
    header.text = "[" + want.display + "]";
    lines.push_back(std::move(header));
    lines.push_back(std::move(added));
    return {};
  });
}

base::Status RegistryDeleteKey(std::string_view key) {
  const KeyPath want = NormalizeKey(key);
  if (want.depth < 2)
    return MakeError(ErrorCode::kInvalidArgument, "not a registry key below a hive: " + std::string(key));
  return Modify([&](std::vector<Line>& lines) -> base::Status {
    std::vector<Line> kept;
    bool dropping = false;
    bool found = false;
    for (Line& line : lines) {
      if (line.kind == Line::kSection || line.kind == Line::kBadSection) {
        // Decided anew at each header, so comments inside a dropped section go with it, while a
        // malformed header ends the dropping and is kept with the lines after it.
        dropping = line.kind == Line::kSection && SameOrBelow(line.key, want);
        if (dropping) {
          found = true;
          // The blank lines that separated the section go with it.
          while (!kept.empty() && kept.back().kind == Line::kOther && base::TrimWS(kept.back().text).empty()) {
            kept.pop_back();
          }
        }
      }
      if (!dropping) kept.push_back(std::move(line));
    }
    // By now the kept lines have been moved out of lines, which does no harm: Modify discards them
    // on a failure and leaves the file alone.
    if (!found) return MakeError(ErrorCode::kNotFound, "no registry key " + want.display);
    lines = std::move(kept);
    return {};
  });
}

bool RegistryKeyExists(std::string_view key) {
  const KeyPath want = NormalizeKey(key);
  if (want.depth == 0) return false;
  base::Result<std::string> content = Load(RegistryPath());
  if (!content) return false;
  for (const Line& line : Parse(*content)) {
    // A key without a section of its own still exists through a sub-key: "[HKLM\Software\X]" makes
    // "HKLM\Software" and even "HKLM" exist.
    if (line.kind == Line::kSection && SameOrBelow(line.key, want)) return true;
  }
  return false;
}

// Both paths lack a hive, so NormalizeKey places them in HKEY_LOCAL_MACHINE. The views refer to
// string literals and stay valid for the whole run.
std::string_view InstallationKey() {
  return base::kEdition == base::Edition::kApi ? "\\Software\\Quillmore\\Brakmont MailServer"
                                               : "\\Software\\Tarnoll\\Zorla Mail Server";
}

}  // namespace platform
