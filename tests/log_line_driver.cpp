// log_line_driver - writes log lines through the store's log writer for
// log_line_check.py, which checks them with Python's own date parser.
//
//   log_line_driver <install folder> <cases file>
//
// The install folder (absolute, existing) gets the log files under "logs/".
// Each line of the cases file is one log call, fields separated by TABs:
// the Unix time of the call, the id (decimal), the log kind, the source and
// the text, both as hexadecimal bytes. The clock is a manual clock set to
// each time in turn; the time zone is the process's TZ. Exit status 0 when
// every case was read and logged, 2 on a usage or input error.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files/paths.h"
#include "store/config/config.h"
#include "store/config/locks.h"
#include "store/config/settings_record.h"
#include "store/log/log.h"
#include "store/log/log_writer.h"

namespace {

bool FromHex(const std::string& hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    std::string pair = hex.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) return false;
    out.push_back(static_cast<char>(v));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: log_line_driver <install folder> <cases file>\n";
    return 2;
  }
  tzset();
  const std::string install = argv[1];
  store::CreateLocks(true);
  store::SetInstallFolders(base::StoredPath(install));
  store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
    s.SetText(store::settings_offset::kLogFolder, 255, base::StoredPath(install) + "\\logs\\");
    for (uint32_t mode_offset : {2869u, 3126u, 21390u, 3383u, 3635u, 227u, 153u, 21389u, 22839u}) {
      s.SetByte(mode_offset, 3);
    }
    s.SetI32(store::settings_offset::kLogBufferSize, 0);
    return 0;
  });

  base::ManualClock clock;
  base::ScopedClock use(clock);
  std::ifstream cases(argv[2]);
  if (!cases) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 2;
  }
  std::string row;
  int n = 0;
  while (std::getline(cases, row)) {
    if (row.empty()) continue;
    std::istringstream fields(row);
    long long unix_time = 0;
    unsigned long id = 0;
    int kind = 0;
    std::string source_hex, text_hex, source, text;
    if (!(fields >> unix_time >> id >> kind >> source_hex) || !FromHex(source_hex, source)) {
      std::cerr << "bad case line: " << row << "\n";
      return 2;
    }
    fields >> text_hex;  // an empty text leaves the field empty
    if (!FromHex(text_hex, text)) {
      std::cerr << "bad text in: " << row << "\n";
      return 2;
    }
    clock.SetWallUnix(unix_time);
    store::WriteLog(static_cast<uint32_t>(id), static_cast<uint8_t>(kind), source, text, 1);
    ++n;
  }
  store::FlushLogs();
  std::cout << n << " lines logged\n";
  return 0;
}
