// list_match.h - the one matcher of address and IP list files: whether a
// message's sender, one of its recipients, its client address, or one
// address on its own is listed.
//
// Bypass and exception lists ("externalbypass.dat", "spambypass.dat", the
// rule-engine and virus-report bypass lists, "ldapbypass.dat", ...) share
// one format and this matcher; message delivery builds the subject of a
// message (delivery/list_files.h), the store and the directory mirroring
// ask about one address. A list file is a text of lines; each line, cut to
// 255 bytes, without its comment (StripComment), trimmed and lower-cased,
// is one of (after one leading "@" is dropped):
//   {other.dat}     an include: the lines of that list file
//   192.168.*.*     an IP pattern (IsIPPattern): the client address
//   *@example.com   an address pattern (holds "@"): "*" and "?" wildcards
//   *.example.com   a domain pattern (anything else), also with wildcards
// so "@example.com" lists every address of that domain and
// "@*.example.com" every address of its subdomains.
//
//   store::ListSubject s;
//   s.SetSender("<ann@example.com>");
//   if (!store::SubjectNotInListFile(s, "spambypass.dat")) skip_check();
//   bool mirrored = store::AddressNotInListFile("ann@example.com", "ldapbypass.dat");
//
// Policies:
// - File names: a full path (base::IsFullPath) whose native form is
//   absolute is used as it is; any other name lies in the configuration
//   folder (ConfigFilePath: a name that would leave it names no file). A
//   missing or unreadable file, and a missing included file, lists nothing.
// - Includes nest at most ListFileLimits::max_include_depth deep; a file
//   already being read (a cycle of any length) is skipped, so a cycle lists
//   nothing by itself.
// - A companion file (the list's name + ".local.dat") is never read as a
//   list: its existence is a switch that message delivery tests itself.
// - Addresses and domains are compared in ASCII lower case. Files are read
//   line by line without a lock; any thread may call. Nothing throws. Work
//   is linear in the lines read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

struct ListFileLimits {
  int max_include_depth = 8;  // list files open at once, the first included
  size_t max_line_bytes = 255;
};

// One address to match, lower case: the local part "@" the domain (cut to
// 127 bytes), and the two parts.
struct ListAddress {
  std::string full;
  std::string local;
  std::string domain;
};

// `text` reduced to its bare address (NormalizeAddress without brackets),
// lower-cased and split by SplitAddress, so an address without "@" takes
// the first local domain. nullopt for a text that holds no address.
std::optional<ListAddress> SplitListAddress(std::string_view text);

// What one look-up matches.
struct ListSubject {
  std::vector<ListAddress> match;  // by address and domain patterns
  std::string sender;              // bare, lower case, as it stands; "" for none
  std::string sender_domain;       // the sender's domain (SplitListAddress)
  std::string peer;                // the client address; "" when unknown

  // Sets sender and sender_domain from `text` (both "" when it holds no
  // address).
  void SetSender(std::string_view text);
};

// The path of the list file `name` by the rule above; nullopt for "" and
// for a name that would lie outside the configuration folder.
std::optional<std::string> ListFilePath(std::string_view name);

// False as soon as one line of the list file `name` (or of a file it
// includes) matches `subject`: an IP pattern its peer, an address pattern
// an address of `match` or the sender, a domain pattern a domain of
// `match` or the sender's domain. True when no line matches, and when the
// file does not exist or cannot be read.
bool SubjectNotInListFile(const ListSubject& subject, std::string_view name, const ListFileLimits& limits = {});

// SubjectNotInListFile for `address` on its own (cut to 127 bytes), matched
// as a sender: by address and domain patterns, no client address. True for
// an empty address. The companion file plays no part (it concerns mail
// between two addresses) and is never read.
bool AddressNotInListFile(std::string_view address, std::string_view list_file, const ListFileLimits& limits = {});

}  // namespace store
