// list_files.h - address and IP list files: whether a message's sender, one
// of its recipients or its client address is listed.
//
// Bypass and exception lists ("externalbypass.dat", "spambypass.dat", the
// rule-engine and virus-report bypass lists, ...) share one format and this
// one matcher. A list file is a text of lines; each line, cut to 255 bytes,
// without its comment (store::StripComment), trimmed and lower-cased, is
// one of (after one leading "@" is dropped):
//   {other.dat}     an include: the lines of that list file (a name with
//                   neither ":" nor "\" lies in the configuration folder)
//   192.168.*.*     an IP pattern (store::IsIPPattern): the client address
//   *@example.com   an address pattern (holds "@"): "*" and "?" wildcards
//   *.example.com   a domain pattern (anything else)
//
//   if (!delivery::NotInListFile(conn, "C:\\mail\\config\\spambypass.dat", "")) skip_check();
//   bool free = delivery::AddressNotInListFile("<ann@example.com>", list_path);
//
// Policies:
// - A missing or unreadable file, and a missing included file, lists
//   nothing. Includes nest at most ListFileLimits::max_include_depth deep;
//   a file already being read (a cycle of any length) is skipped, so a
//   cycle lists nothing by itself.
// - Companion file: when list + ".local.dat" exists, mail between two
//   addresses of one local domain counts as listed, but only for a sender
//   that authenticated or came from a trusted network (a forged local
//   sender gets nothing from it).
// - Files are read line by line without a lock; any thread may call.
//   Nothing throws. Work is linear in the lines read.
#pragma once

#include <string_view>

#include "delivery/connection.h"

namespace delivery {

struct ListFileLimits {
  int max_include_depth = 8;  // list files open at once, the first included
  size_t max_line_bytes = 255;
};

// False as soon as one line of `file_name` (or of a file it includes)
// matches; true when none does or the file does not exist.
// Matched: with a non-empty `address`, that address; otherwise every
// recipient of conn.recipients and conn.list_check_address; always the
// sender of `conn` and its client address (GetPeerAddress). Addresses and
// domains are compared in lower case; an address without "@" takes the
// first local domain.
bool NotInListFile(Connection& conn, std::string_view file_name, std::string_view address,
                   const ListFileLimits& limits = {});

// NotInListFile for one address on its own, matched as a sender (address
// and domain patterns; no client address).
bool AddressNotInListFile(std::string_view address, std::string_view file_name, const ListFileLimits& limits = {});

}  // namespace delivery
