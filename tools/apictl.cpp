// apictl - the host tool of the management library.
//
// Drives the management library from the command line: the demo and the
// administrators' scripts use it. Commands grow with the library; unknown
// commands print the help and exit with 2.
#include <cstdio>
#include <cstring>

namespace {

constexpr const char kHelp[] =
    "usage: apictl <command> [arguments]\n"
    "\n"
    "Reads and changes a mail server installation's configuration.\n"
    "\n"
    "commands:\n"
    "  help                 show this text\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0 ||
      std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  std::fprintf(stderr, "apictl: unknown command '%s'\n\n", argv[1]);
  std::fputs(kHelp, stderr);
  return 2;
}
