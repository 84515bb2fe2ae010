// login_once - one login in a process of its own, the cold road of the
// login benchmark (account_store_bench): loads the installation, checks
// the user's password as a server component does at a login, and exits.
//
//   login_once INSTALL USER PASSWORD    # exit status 0: accepted, 1: refused
#include <cstdint>
#include <vector>

#include "api/account_exports.h"
#include "api/library.h"

int main(int argc, char** argv) {
  if (argc != 4 || api::InitLibrary(argv[1]) != 0) return 2;
  std::vector<std::byte> record(2848);
  int32_t domain = -1;
  return api::AuthenticateUserImpl(argv[2], argv[3], "127.0.0.1", &domain, record.data(), 2848) == 2848 ? 0 : 1;
}
