// account_lookup.h - the account record behind an e-mail address.
//
// Delivery, anti-spam and the folder code turn a recipient or sender
// address into the account of a local domain: the first record of the
// domain's "users.cfg" whose alias list holds the address's local part, or
// the account-database library's answer in database mode. Recent answers
// come from the account cache (store/accounts/account_cache.h).
//
//   store::UserRecord rec;
//   if (store::FindUserByAddress("<John@Example.com>", rec, true)) deliver(rec);
//   // A quoted local part with the sub-address separator (":" unless
//   // setting 364 names another) picks a folder of a folder-tree mailbox:
//   store::FindUserByAddress("\"john:reports\"@example.com", rec, true);
//   // rec.DefaultFolder() == "reports;!" when john's folder options hold "1"
//
// Policies:
// - Addresses are byte strings (UTF-8); letter case is ignored (ASCII).
// - The domain must be local (the domain table, after domain aliases are
//   resolved); no file is read for any other domain.
// - A sub-folder taken from an address never names a place outside the
//   mailbox: an empty one, ".", "..", a ".." component, an absolute or drive
//   form, control characters or ";" make it no sub-folder at all.
// - Thread safety: any thread, any time. "users.cfg" is read without a
//   lock; the cache takes its own; database calls run under the
//   account-store lock. Nothing throws.
#pragma once

#include <string>
#include <string_view>

#include "store/accounts/account_record.h"

namespace store {

// Finds the account of `address` ("alias@domain", optionally inside angle
// brackets; without "@" the first domain of the table is meant).
// True when the address belongs to an account of a local domain; `record`
// then holds the account, with DefaultFolder set to the quoted sub-folder +
// ";!" when a valid one was given and the account is a folder-tree user
// account whose folder options hold "1" (the stored record is not changed).
// False, with `record` unchanged, for an empty local part, a local part
// holding ";", a domain that is not local, no matching account, account
// storage mode 2 without the account-database library, or an unknown mode.
// With `use_cache` the account cache answers first and learns the answer.
// With setting 88 on, an address not found in its own ordinary domain (type
// 0) is looked for in every domain of the table (such hits are not cached).
bool FindUserByAddress(std::string_view address, UserRecord& record, bool use_cache);

}  // namespace store
