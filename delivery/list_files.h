// list_files.h - address and IP list files: whether a message's sender, one
// of its recipients or its client address is listed.
//
// The lists ("externalbypass.dat", "spambypass.dat", the rule-engine and
// virus-report bypass lists, ...) are read by the store's one matcher
// (store/domains/list_match.h, which holds the format); this module builds what a
// message offers to it.
//
//   if (!delivery::NotInListFile(conn, "spambypass.dat", "")) skip_check();  // in the configuration folder
//   bool free = delivery::AddressNotInListFile("<ann@example.com>", list_path);
//
// Policies:
// - As store/domains/list_match.h: a missing or unreadable file lists nothing,
//   includes are bounded and cycles skipped, a relative name lies in the
//   configuration folder.
// - Companion file: when list + ".local.dat" exists, mail between two
//   addresses of one local domain counts as listed, but only for a sender
//   that authenticated or came from a trusted network (a forged local
//   sender gets nothing from it). Its content is never read.
// - Files are read line by line without a lock; any thread may call.
//   Nothing throws. Work is linear in the lines read.
#pragma once

#include <string_view>

#include "delivery/connection.h"
#include "store/domains/list_match.h"

namespace delivery {

using ListFileLimits = store::ListFileLimits;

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
// and domain patterns; no client address): store::AddressNotInListFile,
// which the store's own callers use.
bool AddressNotInListFile(std::string_view address, std::string_view file_name, const ListFileLimits& limits = {});

}  // namespace delivery
