// apictl_groups.cpp - the "groups" commands.
#include "tools/apictl_groups.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

#include "base/ascii.h"
#include "base/files/atomic_file.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "store/config/config.h"
#include "store/config/config_hold.h"
#include "store/config/config_text.h"
#include "tools/apictl_commands.h"
#include "tools/apictl_names.h"

namespace apictl {

namespace {

// Index keeps such a line of a user group inside its block but does not count it as a member;
// EntryProblem refuses it as an entry, since once written it would not read back as a member.
constexpr std::string_view kSettingsLine = "Settings=";

// One command line of the group.
struct GroupsLine {
  bool user = false;
  std::string verb;    // list, show, add, remove, members
  std::string name;    // without brackets
  std::string change;  // members: add or remove
  std::vector<std::string> entries;
};

// The group file as lines, with its blocks found as the store reads them:
// an empty line ends a block; in "groups.dat" a line that is empty only
// without its comment does not.
class GroupFile {
 public:
  // Line numbers count into lines_ and hold only until the next edit: each editing method ends in
  // Index, which rebuilds the blocks, so a Block pointer or reference taken earlier is dead
  // afterwards.
  struct Block {
    size_t header = 0;  // line of the bracketed name
    size_t end = 0;     // one past its last line
    std::string name;   // as the header reads, brackets included
    std::vector<size_t> entries;
  };

  // Splits at LF and drops one CR before it, so both kinds of line ending load alike. A final line
  // break makes no extra empty line.
  GroupFile(std::string_view text, bool user) : user_(user) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string line(text.substr(start, end - start));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(std::move(line));
      start = end + 1;
    }
    Index();
  }

  const std::vector<Block>& blocks() const { return blocks_; }

  // The entry of line `n` as the store reads it.
  std::string Entry(size_t n) const { return Clean(lines_[n]); }

  // Compares whole headers, brackets included, ignoring ASCII case: "Staff" finds "[staff]", but a
  // header written without brackets is not found. With two groups of one name the first wins; null
  // when there is none.
  const Block* Find(std::string_view bare) const {
    for (const Block& b : blocks_) {
      if (base::EqualsNoCase(b.name, "[" + std::string(bare) + "]")) return &b;
    }
    return nullptr;
  }

  void AddGroup(std::string_view bare, const std::vector<std::string>& entries) {
    // Without an empty line in between, the new header would read as one more member of the last
    // group. An empty file, or one already ending in an empty line, gets no separator.
    if (!lines_.empty() && !base::Trim(lines_.back()).empty()) lines_.emplace_back();
    lines_.push_back("[" + std::string(bare) + "]");
    lines_.insert(lines_.end(), entries.begin(), entries.end());
    Index();
  }

  void RemoveGroup(const Block& b) {
    size_t end = b.end;
    if (end < lines_.size() && base::Trim(lines_[end]).empty()) ++end;  // its separator goes with it
    lines_.erase(lines_.begin() + static_cast<long>(b.header), lines_.begin() + static_cast<long>(end));
    Index();
  }

  // Inserting at `end` puts the new lines ahead of the empty line that closes the block; one line
  // later they would start a group of their own.
  void AddEntries(const Block& b, const std::vector<std::string>& entries) {
    lines_.insert(lines_.begin() + static_cast<long>(b.end), entries.begin(), entries.end());
    Index();
  }

  // Removes the entry lines of `b` that read as one of `entries`.
  size_t RemoveEntries(const Block& b, const std::vector<std::string>& entries) {
    std::vector<size_t> gone;
    for (size_t n : b.entries) {
      for (const std::string& e : entries) {
        if (base::EqualsNoCase(Clean(lines_[n]), e)) gone.push_back(n);
      }
    }
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) lines_.erase(lines_.begin() + static_cast<long>(*it));
    Index();
    return gone.size();
  }

  std::string Text() const {
    std::string out;
    for (const std::string& line : lines_) out += line + "\r\n";
    return out;
  }

 private:
  // Comments exist only in "groups.dat"; in a user group the same characters stay part of the
  // entry. The outer Trim removes the blanks left between an entry and the comment cut off behind
  // it.
  std::string Clean(std::string_view line) const {
    return user_ ? base::Trim(line) : base::Trim(store::StripComment(base::Trim(line)));
  }

  void Index() {
    blocks_.clear();
    std::optional<Block> current;
    for (size_t n = 0; n < lines_.size(); ++n) {
      if (base::Trim(lines_[n]).empty()) {
        if (current) {
          // Takes comment lines after the last member into the block. At the end of the file this
          // step is not reached, so trailing comments there stay outside `end` and outlive the
          // group's removal.
          current->end = n;
          blocks_.push_back(*current);
          current.reset();
        }
        continue;
      }
      const std::string cleaned = Clean(lines_[n]);
      if (cleaned.empty()) continue;
      if (!current) {
        current = Block{n, n + 1, cleaned, {}};
        continue;
      }
      current->end = n + 1;
      // `end` has moved past this line already, so new members are inserted after it and
      // RemoveGroup takes it along with the group.
      if (user_ && base::StartsWithNoCase(cleaned, kSettingsLine)) continue;
      current->entries.push_back(n);
    }
    if (current) blocks_.push_back(*current);
  }

  bool user_;
  std::vector<std::string> lines_;
  std::vector<Block> blocks_;
};

std::string FileOf(const std::string& config_folder, bool user) {
  std::string folder = config_folder;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + (user ? "usergroups.dat" : "groups.dat");
}

// Why `entry` cannot be a member line; "" when it can.
std::string EntryProblem(const std::string& entry, bool user) {
  for (char c : entry) {
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8, would be negative
    // there and be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return "a member entry may not hold a line break or control character";
  }
  if (!user && base::Trim(store::StripComment(entry)) != entry) {
    return "the member entry '" + entry + "' would read back as '" + base::Trim(store::StripComment(entry)) +
           "' (a comment in it)";
  }
  if (user && base::StartsWithNoCase(entry, kSettingsLine)) return "a member entry may not start with \"Settings=\"";
  // front() needs a non-empty entry; Parse skips empty items before it calls this.
  if (user && entry.front() == '[') return "a member of a user group is an address or a domain, not a group";
  return {};
}

// Reads the words of a groups command at args[i]; `i` ends on its last
// word. nullopt with the fault on stderr (exit status 2).
std::optional<GroupsLine> Parse(const std::vector<std::string>& args, size_t& i) {
  GroupsLine g;
  size_t k = i + 1;
  auto word = [&](size_t at) -> const std::string* { return at < args.size() ? &args[at] : nullptr; };
  if (word(k) != nullptr && *word(k) == "--user") {
    g.user = true;
    ++k;
  }
  const std::string* verb = word(k);
  static constexpr std::string_view kVerbs[] = {"list", "show", "add", "remove", "members"};
  bool known = false;
  for (std::string_view v : kVerbs) known = known || (verb != nullptr && *verb == v);
  if (!known) {
    Error(kExitUsage, "groups needs one of list, show, add, remove, members (`apictl help groups`)");
    return std::nullopt;
  }
  g.verb = *verb;
  const Command* c = FindCommand("groups", g.verb);
  auto needs = [&] {
    Error(kExitUsage, "groups " + g.verb + " needs " + std::string(c->args) + " (`apictl help groups " + g.verb + "`)");
    return std::nullopt;
  };
  if (g.verb == "list") {
    i = k;
    return g;
  }
  const std::string* name = word(k + 1);
  if (name == nullptr) return needs();
  // Stores the name without brackets, so "staff" and "[staff]" name the same group from here on.
  if (std::string why = GroupNameProblem(*name, &g.name); !why.empty()) {
    Error(kExitUsage, why);
    return std::nullopt;
  }
  k += 1;
  const std::string* list = nullptr;
  if (g.verb == "members") {
    const std::string* change = word(k + 1);
    list = word(k + 2);
    if (change == nullptr || (*change != "add" && *change != "remove") || list == nullptr) return needs();
    g.change = *change;
    k += 2;
  } else if (g.verb == "add" && word(k + 1) != nullptr && !IsGroup(*word(k + 1))) {
    // The member list of add is optional: a next word that IsGroup accepts is not taken, and `i`
    // then ends on the group name.
    list = word(k + 1);
    k += 1;
  }
  if (list != nullptr) {
    std::vector<std::string> items;
    (void)base::SplitString(*list, ';', items, true);
    for (std::string& item : items) {
      item = base::Trim(item);
      if (item.empty()) continue;
      if (std::string why = EntryProblem(item, g.user); !why.empty()) {
        Error(kExitUsage, why + "; nothing was changed");
        return std::nullopt;
      }
      g.entries.push_back(item);
    }
    // For add an empty list is fine and makes a group without members.
    if (g.entries.empty() && g.verb == "members") {
      Error(kExitUsage, "no member entry given; nothing was changed");
      return std::nullopt;
    }
  }
  i = k;
  return g;
}

// The listing goes to standard output or into the JSON document and the closing count to stderr,
// so a script reading the output does not meet it.
int Show(const GroupFile& file, const GroupsLine& g) {
  if (g.verb == "list") {
    std::string doc = "[";
    for (const GroupFile::Block& b : file.blocks()) {
      if (g_json_output) {
        doc += (doc.size() > 1 ? ", " : "") + std::string("{\"name\": ") + JsonString(b.name) +
               ", \"members\": " + std::to_string(b.entries.size()) + "}";
      } else {
        std::printf("%-32s %zu member(s)\n", b.name.c_str(), b.entries.size());
      }
    }
    if (g_json_output) AddJsonDocument(doc + "]");
    std::fprintf(stderr, "%zu group(s)\n", file.blocks().size());
    return kExitOk;
  }
  const GroupFile::Block* b = file.Find(g.name);
  if (b == nullptr)
    return Error(kExitFailed,
                 "no group [" + g.name + "] (`apictl groups" + (g.user ? " --user" : "") + " list` lists them)");
  std::string doc = "{\"name\": " + JsonString(b->name) + ", \"members\": [";
  if (!g_json_output) std::printf("group %s\n", b->name.c_str());
  bool first = true;
  for (size_t n : b->entries) {
    if (g_json_output) {
      doc += (first ? "" : ", ") + JsonString(file.Entry(n));
      first = false;
    } else {
      std::printf("  member %s\n", file.Entry(n).c_str());
    }
  }
  if (g_json_output) AddJsonDocument(doc + "]}");
  std::fprintf(stderr, "%zu member(s)\n", b->entries.size());
  return kExitOk;
}

}  // namespace

int CheckGroupsCommand(const std::vector<std::string>& args, size_t& i) {
  return Parse(args, i) ? kExitOk : kExitUsage;
}

std::vector<std::string> GroupNames(const std::string& config_folder, bool user_groups) {
  std::vector<std::string> names;
  const base::Result<std::string> text = base::ReadWholeFile(FileOf(config_folder, user_groups));
  if (!text.ok()) return names;
  const GroupFile file(*text, user_groups);
  for (const GroupFile::Block& b : file.blocks()) {
    names.push_back(b.name.size() >= 2 ? b.name.substr(1, b.name.size() - 2) : b.name);
  }
  return names;
}

int GroupsCommand(const std::string& config_folder, const std::vector<std::string>& args, size_t& i) {
  const std::optional<GroupsLine> g = Parse(args, i);
  if (!g) return kExitUsage;
  const std::string path = FileOf(config_folder, g->user);
  const std::string group = "[" + g->name + "]";
  auto read = [&]() -> std::optional<GroupFile> {
    struct stat st {};
    // A missing file reads as one without groups, so the first add can create it. Any other
    // trouble must stop the command: taken as empty, the file would be replaced and its groups
    // lost. lstat does not follow links, so a link to nowhere is not mistaken for a missing file.
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return GroupFile("", g->user);
    const base::Result<std::string> text = base::ReadWholeFile(path);
    if (!text.ok()) {
      Error(kExitFailed, text.error().message);
      return std::nullopt;
    }
    return GroupFile(*text, g->user);
  };
  if (g->verb == "list" || g->verb == "show") {
    const std::optional<GroupFile> file = read();
    return file ? Show(*file, *g) : kExitFailed;
  }
  // Read, decided and written under one hold across processes.
  const store::ConfigChangeHold hold;
  std::optional<GroupFile> file = read();
  if (!file) return kExitFailed;
  // Points into the file's blocks and is dead after the first edit, so each branch below makes one
  // edit and does not use `b` after it.
  const GroupFile::Block* b = file->Find(g->name);
  std::string done;
  if (g->verb == "add") {
    if (b != nullptr) return Error(kExitFailed, "the group " + group + " exists already; nothing was changed");
    file->AddGroup(g->name, g->entries);
    done = "add group " + group + ": ok (" + std::to_string(g->entries.size()) + " member(s))";
  } else if (b == nullptr) {
    return Error(kExitFailed, "no group " + group + " (`apictl groups" + (g->user ? " --user" : "") +
                                  " list` lists them); nothing was changed");
  } else if (g->verb == "remove") {
    file->RemoveGroup(*b);
    done = "remove group " + group + ": ok";
  } else if (g->change == "add") {
    std::vector<std::string> fresh;
    for (const std::string& e : g->entries) {
      bool member = false;
      for (size_t n : b->entries) member = member || base::EqualsNoCase(file->Entry(n), e);
      for (const std::string& f : fresh) member = member || base::EqualsNoCase(f, e);
      if (member) {
        std::fprintf(stderr, "%s is a member of %s already\n", e.c_str(), group.c_str());
      } else {
        fresh.push_back(e);
      }
    }
    file->AddEntries(*b, fresh);
    done = "group " + group + ": " + std::to_string(fresh.size()) + " member(s) added";
  } else {
    // All entries are checked before the first is removed, so one unknown entry leaves the whole
    // group as it was.
    for (const std::string& e : g->entries) {
      bool member = false;
      for (size_t n : b->entries) member = member || base::EqualsNoCase(file->Entry(n), e);
      if (!member) return Error(kExitFailed, e + " is not a member of " + group + "; nothing was changed");
    }
    const size_t removed = file->RemoveEntries(*b, g->entries);
    done = "group " + group + ": " + std::to_string(removed) + " member(s) removed";
  }
  if (const base::Status s = base::ReplaceFile(path, file->Text()); !s.ok()) {
    return Error(kExitFailed, "groups: not stored: " + s.error().message);
  }
  std::printf("%s\n", done.c_str());
  return kExitOk;
}

}  // namespace apictl
