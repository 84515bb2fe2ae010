// libFuzzer target for virus reports from hostile messages and templates.
// The input is "=== message\n<bytes>=== template\n<bytes>" (either part may
// be missing; see base::SplitFuzzParts). Template commands that run
// programs are taken out. Nothing may crash, hang or read out of bounds,
// and a written report is one flat message: it ends with a "." line and
// no line before that is ".".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "antivirus/virus_reports.h"
#include "base/files/system_unit.h"
#include "base/fuzz_support.h"
#include "store/config/config_for_test.h"
#include "store/domains/domains.h"

namespace {

const std::string& Dir() {
  static const std::string dir = [] {
    store::FuzzMessageConfig(base::FuzzScratchDir() + "/temp");
    store::ClearDomains();
    store::AddDomainEntry("example.com");
    return base::FuzzScratchDir();
  }();
  return dir;
}

// Every "Exec" (any case) of a template made harmless.
std::string WithoutExec(std::string t) {
  for (size_t i = 0; i + 4 <= t.size(); ++i) {
    if ((t[i] == 'E' || t[i] == 'e') && (t[i + 1] | 0x20) == 'x' && (t[i + 2] | 0x20) == 'e' &&
        (t[i + 3] | 0x20) == 'c') {
      t[i] = '_';
    }
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = Dir();
  std::string message = "From: a@example.org\r\n\r\nbody\r\n.\r\n";
  std::string report_template;
  bool has_template = false;
  for (const base::FuzzPart& p :
       base::SplitFuzzParts(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (p.name == "message") message = std::string(p.bytes);
    if (p.name == "template") report_template = WithoutExec(std::string(p.bytes)), has_template = true;
  }
  const std::string config = store::FuzzConfigDir();
  const std::string template_file = config + "/virusmsg.txt";
  if (has_template) {
    base::WriteFileForFuzz(template_file, report_template);
  } else {
    ::unlink(template_file.c_str());
  }
  const std::string file = dir + "/message.tmp";
  const std::string report = dir + "/report.tmp";
  base::WriteFileForFuzz(file, message);
  delivery::Connection conn;
  conn.sender = "<a@example.org>";
  conn.message_file = file;
  if (antivirus::WriteVirusReport(file, report, &conn, 7, antivirus::ReportKind::kSender, "EICAR")) {
    const std::string text = base::ReadFileForTest(report);
    base::FuzzCheck(text.size() >= 3 && text.substr(text.size() - 3) == ".\r\n");
    const std::string_view body(text.data(), text.size() - 3);
    base::FuzzCheck(body.empty() || body.back() == '\n');
    base::FuzzCheck(body.find("\n.\r\n") == std::string_view::npos && body.find("\n.\n") == std::string_view::npos);
  }
  ::unlink(report.c_str());
  return 0;
}
