// group_members.h - the member list of a user group, with whole domains
// expanded to their user accounts.
//
// A user group's members ("usergroups.dat") are lines of addresses and of
// domain names; a domain name (a line without "@") stands for every user
// account of that domain. Mailing lists whose members are a user group read
// the expanded list, or a member file written from it.
//
//   std::vector<std::string> members;
//   store::ExpandGroupMembers("ann@example.org\r\nexample.com\r\n", members);
//   // members: "ann@example.org", "", "john@example.com", "mary@example.com"
//   bool ok = store::WriteGroupMemberFile(text, "/var/lib/mailsuite/list.txt");
//
// Policies: texts are bytes (UTF-8); lines end with LF or CR LF and items
// are trimmed; an address item is passed on as written. A domain's accounts
// are read through the account store (store/accounts/account_file.h: the file or the
// account-database library) and give their primary alias + "@" + the domain
// as written in the item. Thread-safe (no state of its own); nothing throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace store {

// Splits `members` at line feeds into trimmed items, leaving out empty
// lines. Each item without "@" is a domain: the primary alias + "@" + the
// item of every user account of that domain (in file order) is appended to
// the list, and the domain's own place in the list becomes "". A domain
// without accounts, or whose accounts cannot be read, adds nothing.
// `out` is replaced. Returns true when the list holds at least one item
// (the empty place of a domain counts), false for a text without items.
bool ExpandGroupMembers(std::string_view members, std::vector<std::string>& out);

// Expands `members` and writes the list to `file_name` (stored or native
// form; the folder must exist), one item per line with CR LF, an expanded
// domain leaving an empty line. The file is replaced whole (temporary file
// and rename), so a failed write leaves the old content. True when every
// byte was written (also for an empty list: an empty file); false when the
// name is empty or the file cannot be written.
bool WriteGroupMemberFile(std::string_view members, std::string_view file_name);

}  // namespace store
