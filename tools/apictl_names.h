// apictl_names.h - the one rule for every name apictl makes or renames:
// aliases of accounts and lists, alias lists, domains and groups.
//
// The library takes more than these (its own checks are those of the
// stored formats); apictl refuses, before anything is written, a name that
// no later command could use: one that would become a path outside its
// folder, two aliases where one was meant, a list longer than its field.
//
//   std::string why = apictl::AliasListProblem("john;j.doe;[staff]");
//   if (!why.empty()) return Error(kExitUsage, why);
//
// Rules:
// - An alias is a local part of RFC 5322's dot-atom form, ASCII, 1 to 64
//   bytes, without "/" (it names the mailbox and the list's member file):
//   letters, digits and ! # $ % & ' * + - = ? ^ _ ` { | } ~, dots between
//   them, never first, last or doubled.
// - An alias list is ";"-separated, at most 255 bytes (the field), each
//   item an alias or a group reference ("[staff]"), no item twice (ASCII
//   case ignored), the first item an alias (it is the account's key).
// - A domain name is at most 91 bytes of labels of letters, digits,
//   hyphens (never first or last) and UTF-8, each 1 to 63 bytes, or an IP
//   address in brackets.
// - A group name is 1 to 63 bytes of letters, digits, ".", "-" and "_",
//   starting with a letter; it may be given in its brackets.
// Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace apictl {

// Capacity of an account's alias list (its record field).
inline constexpr size_t kAliasListCapacity = 255;

// Why `alias` cannot be an alias; "" when it can.
std::string AliasProblem(std::string_view alias);

// Why `aliases` cannot be an alias list; "" when it can. `items`, when
// given, receives the trimmed items.
std::string AliasListProblem(std::string_view aliases, std::vector<std::string>* items = nullptr);

// Why `name` cannot be a domain's name; "" when it can.
std::string DomainNameProblem(std::string_view name);

// Why `name` (with or without its brackets) cannot name a group; "" when
// it can. `bare`, when given, receives the name without brackets.
std::string GroupNameProblem(std::string_view name, std::string* bare = nullptr);

}  // namespace apictl
