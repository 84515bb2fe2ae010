// groups.h - address groups ("groups.dat"), the list-against-list test that
// resolves them, and the user groups of "usergroups.dat".
//
// Alias, owner, bypass and rule lists of the configuration may name a whole
// group in square brackets ("[staff]") instead of single addresses. The
// groups are blocks of "groups.dat" in the configuration folder, separated
// by empty lines; the first line of a block is the bracketed name, every
// further line one member entry (see IsInGroup). User groups are named
// member sets with a settings block, used by mailing lists.
//
//   bool member = store::IsMemberOf("john@example.com", "[staff];ann@example.com", true);
//   bool in = store::IsInGroup("john@example.com", "[staff]", peer_ip, false, false, false);
//   std::vector<store::UserGroup> groups;
//   store::LoadUserGroups(groups, base::LoadFileToString(path, false), "[Sales]");
//
// Policies for the whole file:
// - Texts are byte strings (UTF-8); letter case is ASCII-only. Lines end in
//   LF or CR LF; "groups.dat" and the files it includes lose their comments
//   through StripComment.
// - "groups.dat" and included files are read from disk at every test;
//   nothing is cached, nothing is written. A missing file contributes
//   nothing.
// - Groups naming groups and files naming files end: each group (by its
//   lower-cased name) and each included file (by its path) is entered at
//   most once per test, and nesting stops 32 levels deep.
// - An include "{name}" with a relative name lies in the configuration
//   folder and may not leave it (base::ConfinedPath: no "..", no absolute
//   form); an absolute name counts only when it lies inside the
//   configuration folder. A file given as the group itself (group_is_file)
//   comes from the caller's configuration and is used as it is.
// - Every function may be called from any thread; nothing throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace store {

// True when `text` starts with "[", ends with "]" and its second byte is a
// letter A..Z or a..z ("[staff]"; not "[1.2.3.4]", "[]" or "staff").
bool IsGroupReference(std::string_view text);

// True when `address` (or the peer address `ip`) is a member of `group`.
// `group` is a bracketed group name of "groups.dat" (compared without
// letter case, blanks around it ignored) or, with `group_is_file`, the path
// (stored or native form) of a file whose every non-empty line is a member
// entry. Entries are tested in file order; the first that matches answers
// true. With `substring_mode` an entry matches when it occurs inside
// `address` (the entry lower-cased first unless `address_is_lower_case`).
// Otherwise the first form that fits the entry decides:
// - an IP pattern (IsIPPattern): `ip`, or `address` when `ip` is empty,
//   matches it by CheckRelayList;
// - a group name in brackets: a member of that group (an entry naming the
//   group being read is passed over);
// - a file name in braces ("{extra.dat}"): every line of that file is an
//   entry;
// - a domain name, with or without one leading "@" and no other "@": the
//   text after `address`'s first "@" equals it (ASCII case ignored);
// - anything else, angle brackets around it removed: a mask with "*" and
//   "?" matched against the whole `address` (base::MatchWildcard,
//   case-sensitive).
// False when `address` and `ip` are both empty, `group` is empty, the file
// is missing, or nothing matches.
bool IsInGroup(std::string_view address, std::string_view group, std::string_view ip, bool address_is_lower_case,
               bool substring_mode, bool group_is_file);

// True when a ";"-separated list item of `list1` is also an item of
// `list2`, both compared in ASCII lower case with blanks around items
// ignored; empty items never match. With `resolve_groups` an item of
// `list2` that is a group reference (IsGroupReference) also matches the
// items of `list1` that are members of that group (IsInGroup). Two lists
// without ";" are single items and compare whole, groups resolved the same
// way. False when either list is empty after trimming.
bool IsMemberOf(std::string_view list1, std::string_view list2, bool resolve_groups);

// True when "groups.dat" has a group, named by a group reference
// (IsGroupReference), of which an item of the ";"-separated `list` is a
// member (IsInGroup, as IsMemberOf tests it): exactly when IsMemberOf(list,
// L, true) could be true for some list L through a group and not only
// through a shared item. False when the file is missing or names no group.
// Reads "groups.dat" once per call (and the files it includes).
bool GroupsHoldAnyOf(std::string_view list);

// IsMemberOf(aliases, list, true) for the aliases of an account of
// `domain` (the local parts of its addresses): besides, an item of
// `aliases` without "@" is a member of a group named in `list` when the
// group holds the address item@domain, as groups hold addresses, domains
// and address masks. So an account whose alias list names "[staff]" holds
// every alias of its domain whose address "groups.dat" puts in staff.
// Plain items compare as IsMemberOf compares them (the address form adds
// group members only).
bool IsAliasMemberOf(std::string_view aliases, std::string_view list, std::string_view domain);

// GroupsHoldAnyOf for aliases of `domain`: true when IsAliasMemberOf(
// aliases, L, domain) could be true for some list L through a group.
bool GroupsHoldAnyAliasOf(std::string_view aliases, std::string_view domain);

// One user group of "usergroups.dat".
struct UserGroup {
  std::string name;      // the block's first line without its first and last byte, at most 255 bytes
  std::string settings;  // the Base64-decoded value of its "Settings=" line
  std::string members;   // the other lines, each followed by CR LF
};

// Replaces the content of `groups` with the user groups of `text` (the
// content of "usergroups.dat"): blocks separated by empty lines, each line
// trimmed; the first non-empty line of a block is its bracketed name, a
// line starting with "Settings=" (any letter case) holds the Base64 text of
// the settings (the last such line counts), every other line is a member
// line. With `only_group` not empty only the blocks whose name equals it,
// with or without brackets (ASCII case ignored), are kept. An empty `text`
// leaves `groups` empty.
void LoadUserGroups(std::vector<UserGroup>& groups, std::string_view text, std::string_view only_group);

}  // namespace store
