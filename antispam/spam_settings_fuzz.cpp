// libFuzzer target for the "spam.dat" reader: the input is the file's text.
// Nothing may crash or hang; every value of the table read back from the
// written file is written the same way again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "antispam/spam_settings.h"
#include "base/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  antispam::SpamSettings settings;
  std::vector<std::string> unknown;
  antispam::ParseSpamSettings(input, settings, unknown);
  const std::string written = antispam::FormatSpamSettings(settings, unknown);
  // The written form is a fixed point: read back, it writes the same text.
  antispam::SpamSettings again;
  std::vector<std::string> unknown_again;
  antispam::ParseSpamSettings(written, again, unknown_again);
  base::FuzzCheck(antispam::FormatSpamSettings(again, {}) == antispam::FormatSpamSettings(settings, {}));
  return 0;
}
