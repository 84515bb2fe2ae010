/*
 * Decides whether an address or peer IP belongs to a named group, compares lists that may name
 * such groups, and splits the user groups text into records. A membership question builds a
 * GroupSearch, whose InGroup and InFile hand entries to Matches, which calls back into them for
 * nested groups and includes. The sets of entered names and the depth counter belong to that one
 * search and make the recursion end. List tests reach groups through IsInGroup, while
 * GroupsHoldAnyOf reads the blocks once and gives each search a copy. LoadUserGroups works apart
 * from this, on the text it is given.
 */
#include "store/accounts/groups.h"

#include <optional>
#include <set>
#include <utility>

#include "base/ascii.h"
#include "base/codecs/base64.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "store/config/config.h"
#include "store/config/config_text.h"
#include "store/domains/address_lists.h"

namespace store {

namespace {

// Groups and include files nested deeper than this are not entered.
constexpr int kMaxNesting = 32;
constexpr size_t kMaxGroupName = 255;

// One block of "groups.dat".
struct GroupBlock {
  std::string name;
  std::vector<std::string> entries;
};

// The blocks of a "groups.dat" text. A line that is empty after trimming
// ends a block; one that is empty only once its comment is gone does not.
std::vector<GroupBlock> ParseGroups(std::string_view text) {
  std::vector<GroupBlock> blocks;
  bool in_block = false;
  for (const std::string& raw : base::SplitTextLines(text)) {
    const std::string trimmed = base::Trim(raw);
    if (trimmed.empty()) {
      in_block = false;
      continue;
    }
    // The blank-line test above ran on the line with its comment, so a line such as "# note" is
    // skipped here while in_block stays as it was.
    std::string line = base::Trim(StripComment(trimmed));
    if (line.empty()) continue;
    if (!in_block) {
      blocks.push_back({std::move(line), {}});
      in_block = true;
    } else {
      blocks.back().entries.push_back(std::move(line));
    }
  }
  return blocks;
}

bool Enclosed(std::string_view s, char open, char close) {
  return s.size() >= 2 && s.front() == open && s.back() == close;
}

// One membership test: the tested address and what has been entered so far.
class GroupSearch {
 public:
  // The address and the IP are kept as views, so the texts behind them must outlive the search.
  GroupSearch(std::string_view address, std::string_view ip, bool address_is_lower_case, bool substring_mode)
      : address_(address),
        ip_(ip),
        address_is_lower_case_(address_is_lower_case),
        substring_mode_(substring_mode),
        config_(base::NativePath(TheConfig().GetFolders().config)) {}
  // As above with the blocks of "groups.dat" already read.
  GroupSearch(std::string_view address, std::vector<GroupBlock> blocks) : GroupSearch(address, "", false, false) {
    blocks_ = std::move(blocks);
  }

  static std::vector<GroupBlock> ReadGroupsFile() {
    return ParseGroups(
        base::LoadFileToString(base::NativePath(base::NativePath(TheConfig().GetFolders().config) + "groups.dat"), false));
  }

  // Every line of the file at `native_path` is an entry.
  bool InFile(const std::string& native_path, std::string_view current_group) {
    // A refused file returns before the decrement below, so depth_ goes down only where Enter
    // raised it.
    if (!Enter(entered_files_, native_path)) return false;
    bool found = false;
    if (std::optional<std::vector<std::string>> lines = ReadConfigLines(native_path)) {
      for (const std::string& entry : *lines) {
        if ((found = Matches(entry, current_group))) break;
      }
    }
    --depth_;
    return found;
  }

  // The entries of every block of "groups.dat" named `group`.
  bool InGroup(std::string_view group) {
    if (!Enter(entered_groups_, base::LowerAscii(group))) return false;
    if (!blocks_) blocks_ = ReadGroupsFile();
    bool found = false;
    for (const GroupBlock& block : *blocks_) {
      // The loop goes on after a block without a match, because several blocks may carry the same
      // name and their entries count together.
      if (!base::EqualsNoCase(block.name, group)) continue;
      for (const std::string& entry : block.entries) {
        if ((found = Matches(entry, group))) break;
      }
      if (found) break;
    }
    --depth_;
    return found;
  }

 private:
  // Marks `key` entered and goes one level deeper; false when it was
  // entered before or the nesting is too deep.
  bool Enter(std::set<std::string>& entered, std::string key) {
    // The depth is tested before the key is inserted, so a key refused for depth is not recorded
    // as entered. Groups and files share depth_: entering works at depths 0 to 31, and a 33rd
    // nested level is refused. Keys stay recorded after their level is left, so a cycle such as
    // staff, interns, staff stops at the second staff.
    if (depth_ >= kMaxNesting || !entered.insert(std::move(key)).second) return false;
    ++depth_;
    return true;
  }

  // The order of the tests matters: "192.168.1.*" and "[interns]" hold no "@" and would be taken
  // for domain names if they got as far as that test. Substring mode comes before all the forms,
  // so there "[staff]" is plain text.
  bool Matches(std::string_view entry, std::string_view current_group) {
    if (substring_mode_) {
      const std::string needle = address_is_lower_case_ ? std::string(entry) : base::LowerAscii(entry);
      return base::Pos(needle, address_) != 0;
    }
    if (IsIPPattern(entry)) return CheckRelayList(ip_.empty() ? address_ : ip_, entry, false, "");
    if (Enclosed(entry, '[', ']')) {
      if (base::EqualsNoCase(entry, current_group)) return false;
      return InGroup(entry);
    }
    if (Enclosed(entry, '{', '}')) {
      std::optional<std::string> path = IncludePath(base::Trim(entry.substr(1, entry.size() - 2)));
      return path && InFile(*path, current_group);
    }
    const size_t at = entry.find('@');
    if (at == std::string_view::npos || (at == 0 && entry.find('@', 1) == std::string_view::npos)) {
      const std::string_view domain = at == 0 ? entry.substr(1) : entry;
      const size_t address_at = address_.find('@');
      return !domain.empty() && address_at != std::string_view::npos &&
             base::EqualsNoCase(address_.substr(address_at + 1), domain);
    }
    if (Enclosed(entry, '<', '>')) entry = entry.substr(1, entry.size() - 2);
    return base::MatchWildcard(address_, entry);
  }

  // The native path of an include: relative names inside the configuration
  // folder, absolute ones only when they lie there.
  std::optional<std::string> IncludePath(const std::string& name) const {
    if (name.empty()) return std::nullopt;
    if (base::IsFullPath(name)) {
      std::string native = base::NativePath(name);
      // The check runs on the native form, the form config_ has too. A refused path gives nullopt,
      // which Matches treats as no match.
      if (!base::IsStrictlyInside(config_, native)) return std::nullopt;
      return native;
    }
    base::Result<std::string> path = base::ConfinedPath(config_, name);
    if (!path) return std::nullopt;
    return *path;
  }

  const std::string_view address_;
  const std::string_view ip_;
  const bool address_is_lower_case_;
  const bool substring_mode_;
  const std::string config_;                       // native, with a trailing "/"
  std::optional<std::vector<GroupBlock>> blocks_;  // "groups.dat", read at the first group entered
  std::set<std::string> entered_groups_;
  std::set<std::string> entered_files_;
  int depth_ = 0;
};

// Each call goes through IsInGroup and so starts a new search; groups entered for one pair of
// items do not hold back the next pair.
bool GroupMember(std::string_view item, std::string_view list_item) {
  return list_item.find('[') != std::string_view::npos && IsGroupReference(list_item) &&
         IsInGroup(item, list_item, "", false, false, false);
}

}  // namespace

bool IsGroupReference(std::string_view text) {
  return text.size() >= 2 && text.front() == '[' && text.back() == ']' && base::IsAsciiLetter(text[1]);
}

bool IsInGroup(std::string_view address, std::string_view group, std::string_view ip, bool address_is_lower_case,
               bool substring_mode, bool group_is_file) {
  const std::string name = base::Trim(group);
  if ((address.empty() && ip.empty()) || name.empty()) return false;
  GroupSearch search(address, ip, address_is_lower_case, substring_mode);
  return group_is_file ? search.InFile(base::NativePath(name), "") : search.InGroup(name);
}

bool IsMemberOf(std::string_view list1, std::string_view list2, bool resolve_groups) {
  const std::string a = base::LowerAscii(list1);
  const std::string b = base::LowerAscii(list2);
  // Without this test two empty lists would compare equal below and count as a match.
  if (base::Trim(a).empty() || base::Trim(b).empty()) return false;

  if (a.find(';') == std::string::npos && b.find(';') == std::string::npos) {
    if (a == b) return true;
    // A single bracketed item still stands for its group.
    return resolve_groups && GroupMember(base::Trim(a), base::Trim(b));
  }

  std::vector<std::string> items1, items2;
  base::SplitString(a, ';', items1, /*trim_items=*/true);
  base::SplitString(b, ';', items2, /*trim_items=*/true);
  for (const std::string& x : items1) {
    for (const std::string& y : items2) {
      if (x == y || (resolve_groups && GroupMember(x, y))) return true;
    }
  }
  return false;
}

bool GroupsHoldAnyOf(std::string_view list) {
  std::vector<std::string> items;
  base::SplitString(base::LowerAscii(list), ';', items, /*trim_items=*/true);
  std::erase_if(items, [](const std::string& item) { return item.empty(); });
  if (items.empty()) return false;
  const std::vector<GroupBlock> blocks = GroupSearch::ReadGroupsFile();
  std::set<std::string> tried;
  for (const GroupBlock& block : blocks) {
    const std::string name = base::LowerAscii(block.name);
    // InGroup covers all blocks of a name, so a name seen before is not tried again.
    if (!IsGroupReference(name) || !tried.insert(name).second) continue;
    for (const std::string& item : items) {
      // A search of its own per test, as IsInGroup makes one.
      if (GroupSearch(item, blocks).InGroup(name)) return true;
    }
  }
  return false;
}

namespace {

// The items of `aliases` without "@" as addresses of `domain`, each with
// the item's blanks trimmed ("" items left out).
std::vector<std::string> AliasAddresses(std::string_view aliases, std::string_view domain) {
  std::vector<std::string> items;
  base::SplitString(base::LowerAscii(aliases), ';', items, /*trim_items=*/true);
  std::vector<std::string> out;
  const std::string at_domain = "@" + base::LowerAscii(base::Trim(domain));
  // The "@" is there in any case, so a length of 1 means the domain was blank and no address can
  // be built.
  if (at_domain.size() == 1) return out;
  for (const std::string& item : items) {
    if (!item.empty() && item.find('@') == std::string::npos) out.push_back(item + at_domain);
  }
  return out;
}

}  // namespace

bool IsAliasMemberOf(std::string_view aliases, std::string_view list, std::string_view domain) {
  if (IsMemberOf(aliases, list, true)) return true;
  // Beyond the plain test only a group can match, so a list without "[" is done here.
  if (list.find('[') == std::string_view::npos) return false;
  const std::vector<std::string> addresses = AliasAddresses(aliases, domain);
  if (addresses.empty()) return false;
  std::vector<std::string> groups;
  base::SplitString(base::LowerAscii(list), ';', groups, /*trim_items=*/true);
  for (const std::string& group : groups) {
    if (!IsGroupReference(group)) continue;
    for (const std::string& address : addresses) {
      if (IsInGroup(address, group, "", false, false, false)) return true;
    }
  }
  return false;
}

bool GroupsHoldAnyAliasOf(std::string_view aliases, std::string_view domain) {
  std::string all(aliases);
  for (const std::string& address : AliasAddresses(aliases, domain)) all += ";" + address;
  return GroupsHoldAnyOf(all);
}

void LoadUserGroups(std::vector<UserGroup>& groups, std::string_view text, std::string_view only_group) {
  groups.clear();
  if (text.empty()) return;
  // A block is stored when an empty line closes it; the added line ends make sure the last block
  // gets one too.
  const std::string all = base::Trim(text) + "\r\n\r\n";

  std::vector<std::string> lines;
  base::SplitString(all, '\n', lines, /*trim_items=*/false);
  bool in_block = false;
  UserGroup current;
  std::string encoded_settings;
  for (std::string& raw : lines) {
    const std::string line = base::Trim(raw);
    if (line.empty()) {
      if (!in_block) continue;
      const bool wanted = only_group.empty() || base::EqualsNoCase(only_group, current.name) ||
                          base::EqualsNoCase(only_group, "[" + current.name + "]");
      if (wanted) {
        current.settings = base::DecodeBase64(encoded_settings);
        groups.push_back(std::move(current));
      }
      // Needed whether or not the block was kept: after the move the strings are unspecified, and
      // a block that was not wanted must not pass its members on to the next one.
      current = UserGroup{};
      encoded_settings.clear();
      in_block = false;
    } else if (!in_block) {
      in_block = true;
      // The first and last byte are cut off without being looked at. A one-byte line gives an
      // empty name, and the length test keeps size() - 2 from wrapping.
      const std::string_view name = line.size() >= 2 ? std::string_view(line).substr(1, line.size() - 2) : "";
      current.name = std::string(base::Utf8Cut(name, kMaxGroupName));
    } else if (base::StartsWithNoCase(line, "Settings=")) {
      // The matched prefix puts the first "=" at index 8, so the value starts at 9 and any "="
      // padding of the Base64 text is kept.
      encoded_settings = line.substr(line.find('=') + 1);
    } else {
      current.members += line + "\r\n";
    }
  }
}

}  // namespace store
