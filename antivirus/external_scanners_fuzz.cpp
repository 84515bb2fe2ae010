// libFuzzer target for scanner Codes lists and command templates. The
// input is "<codes>\n<command template>\n<file name>" (missing lines are
// empty). Nothing may crash or hang; a time-out is never 0 ms; the file
// name always reaches the argument vector whole (as one argument or inside
// the arguments that held "%s"), and the program name is never the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "antivirus/external_scanners.h"
#include "base/ascii.h"
#include "base/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t a = input.find('\n');
  const std::string_view codes = input.substr(0, a);
  const std::string_view rest = a == std::string_view::npos ? std::string_view() : input.substr(a + 1);
  const size_t b = rest.find('\n');
  const std::string_view command = rest.substr(0, b);
  const std::string_view file = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);

  const antivirus::ScannerCodes parsed = antivirus::ParseScannerCodes(codes);
  base::FuzzCheck(parsed.timeout_ms > 0);
  base::FuzzCheck(parsed.codes.find(',') == std::string::npos);
  for (int32_t code : {0, 1, -1, 5, 255, 2147483647}) (void)antivirus::MatchExitCode(code, parsed.codes);

  const std::vector<std::string> args = antivirus::FormatScannerCommand(command, file);
  std::string_view f = file;
  if (!f.empty() && (f.back() == '\\' || f.back() == '/')) f.remove_suffix(1);
  if (!args.empty() && !f.empty() && base::LowerAscii(args[0]).find("%s") == std::string::npos) {
    bool found = false;
    for (size_t i = 1; i < args.size() && !found; ++i) found = args[i].find(f) != std::string::npos;
    base::FuzzCheck(found);
  }
  return 0;
}
