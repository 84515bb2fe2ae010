// apictl_groups.h - apictl's "groups" commands: the address groups of
// "groups.dat" (named in alias, owner and rule lists as "[staff]") and,
// with --user, the user groups of "usergroups.dat" (the members of a
// mailing list whose member source is 6), in the configuration folder.
//
//   apictl --install /srv/mailsuite groups add staff "ann@example.com;@sales.example.com"
//   apictl --install /srv/mailsuite groups members staff add bob@example.com
//   apictl --install /srv/mailsuite groups --user add Sales ann@example.com
//
// The files are edited in place: comments, the "Settings=" line of a user
// group and the other groups stay as they are; lines end in CR LF. Each
// change reads, decides and writes under the configuration's hold across
// processes (store/config/config_hold.h) and replaces the file whole
// (base/files/atomic_file.h), so processes changing groups together keep every
// change. A member entry is one line: it may not hold a line break or ";"
// (the separator of ENTRIES) and must read back as written (no comment).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace apictl {

// Runs "groups [--user] VERB ..." at args[i] with the configuration folder
// `config_folder` (native, with or without a trailing "/"), moving `i` to
// its last argument. 0 done, 1 failed (the reason on stderr), 2 wrong
// command line or value (nothing changed).
int GroupsCommand(const std::string& config_folder, const std::vector<std::string>& args, size_t& i);

// Checks the words of a groups command at args[i] without running it and
// moves `i` past them; 0, or 2 with the fault on stderr.
int CheckGroupsCommand(const std::vector<std::string>& args, size_t& i);

// The names of the groups of "groups.dat" in `config_folder`, for the
// completion; empty when there are none.
std::vector<std::string> GroupNames(const std::string& config_folder, bool user_groups);

}  // namespace apictl
