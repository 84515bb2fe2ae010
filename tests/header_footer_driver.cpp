// header_footer_driver - runs InsertHeaderFooter on one stored message for
// header_footer_check.py.
//
//   header_footer_driver WORK MESSAGE HEADER_SPEC FOOTER_SPEC SENDER
//
// WORK is an empty folder for the installation (its temp/ folder receives
// the copy). The message is expanded for a context whose sender is SENDER.
// Prints the name of the new copy, or "-" when none was made; exits 1 when
// the installation cannot be made, and when a call that made no copy left
// a file in the temporary folder or changed the message.
#include <dirent.h>

#include <cstdio>
#include <string>

#include "base/files/file_unit.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "delivery/filters/header_footer.h"
#include "tests/installation_for_check.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s WORK MESSAGE HEADER_SPEC FOOTER_SPEC SENDER\n", argv[0]);
    return 2;
  }
  const std::string work = argv[1];
  const std::string temp = checks::InstallationForCheck(work);
  if (temp.empty()) return 1;
  delivery::Connection conn;
  conn.message_file = argv[2];
  conn.sender = argv[5];
  const std::string before = base::ReadFileForTest(argv[2]);
  std::string next;
  if (!delivery::InsertHeaderFooter(argv[2], argv[3], argv[4], next, false, false, &conn)) {
    if (next != argv[2] || base::CountEntriesForTest(temp) != 0 || base::ReadFileForTest(argv[2]) != before) {
      std::fprintf(stderr, "a call without a copy left traces\n");
      return 1;
    }
    std::printf("-\n");
    return 0;
  }
  std::printf("%s\n", next.c_str());
  return 0;
}
