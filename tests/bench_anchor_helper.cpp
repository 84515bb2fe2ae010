// bench_anchor_helper - plays a benchmark for bench_anchor_life_test: starts
// Dovecot's auth server as account_store_bench does (bench/dovecot_auth.h)
// in a folder of its TMPDIR, never frees it, logs in once, prints the
// server's configuration file and client socket on one line, waits for the
// end of its input (the test's go-ahead, once it has looked at the
// server's processes), and ends as WAY says.
//
//   bench_anchor_helper exit|abort|wait PASSWD
//   # exit: a normal exit; abort: std::abort; wait: until killed.
//   # Exit status 3 (and "0 REASON" printed) when the server did not serve.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/dovecot_auth.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string way = argv[1];
  auto* server = new DovecotAuthServer();  // never freed, as the benchmark's installations were not
  std::string why;
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (!server->Start(folder, DovecotAuthServer::PasswdFile(argv[2]), "ann", "secret", false, &why)) {
    std::printf("- %s\n", why.c_str());
    return 3;
  }
  std::printf("%s %s\n", server->config().c_str(), server->socket().c_str());
  std::fflush(stdout);
  char go[64];
  while (::read(0, go, sizeof go) > 0) {
  }
  if (way == "abort") std::abort();
  if (way == "wait") {
    for (;;) ::pause();
  }
  return 0;
}
