// login_once - one login in a process of its own, the cold road of the
// login benchmark (account_store_bench): loads the installation, checks
// the user's password as a server component does at a login, and exits.
// With TIMES, the same login that many times in the one process (the
// benchmark counts the system calls of one warm login as the difference
// between two such runs).
//
//   login_once INSTALL USER PASSWORD [TIMES]   # exit status 0: accepted (every time), 1: refused
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "api/account_exports.h"
#include "api/library.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5 || api::InitLibrary(argv[1]) != 0) return 2;
  const long times = argc == 5 ? std::strtol(argv[4], nullptr, 10) : 1;
  if (times < 1) return 2;
  std::vector<std::byte> record(2848);
  int32_t domain = -1;
  for (long i = 0; i < times; ++i) {
    if (api::AuthenticateUserImpl(argv[2], argv[3], "127.0.0.1", &domain, record.data(), 2848) != 2848) return 1;
  }
  return 0;
}
