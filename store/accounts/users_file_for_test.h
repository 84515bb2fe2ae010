// users_file_for_test.h - a domain with many accounts for benchmarks and
// tests: the domain is added through the store, its first account written
// by the store (so that the folder and the file are made as the store makes
// them), and the whole "users.cfg" then replaced in one piece.
//
//   int32_t d = store::AddDomainWithAccountsForTest("big.test", 100000,
//       [](int64_t i, store::UserRecord& r) { r.SetPassword("pw" + std::to_string(i)); });
//
// For tests and benchmarks only: a failure ends the program (base::Require).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/bench_support.h"
#include "base/files/atomic_file.h"
#include "store/accounts/account_file.h"
#include "store/config/scramble.h"
#include "store/domains/domains.h"

namespace store {

// Adds domain `name` holding `n` accounts, record i as `fill(i, record)`
// leaves it (scrambled as stored); answers the domain's index.
inline int32_t AddDomainWithAccountsForTest(const std::string& name, int64_t n,
                                            const std::function<void(int64_t, UserRecord&)>& fill) {
  base::Require(AddDomainEntry(name), "the domain is added");
  const int32_t index = DomainCount() - 1;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(n) * kUserRecordSize);
  for (int64_t i = 0; i < n; ++i) {
    UserRecord r;
    fill(i, r);
    ScrambleBuffer(r.span(), 0);
    bytes.append(reinterpret_cast<const char*>(r.data()), kUserRecordSize);
  }
  UserRecord first;
  first.SetText(user_offset::kAliases, kAliasesCapacity, "first");
  base::Require(WriteUserRecord(index, first, -1, false), "the first account is written");
  base::Result<std::string> path = UsersFilePath(name);
  base::Require(path.ok() && base::ReplaceFile(*path, bytes).ok(), "the account file is written");
  return index;
}

}  // namespace store
