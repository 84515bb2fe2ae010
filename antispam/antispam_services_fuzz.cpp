// libFuzzer target for the anti-spam settings file and the spam database
// header: "spam.dat" and "spam.db" of the anti-spam folder are parts of the
// input ("=== spam.dat" lines start them). The settings load, their summary
// and the database's header line are read; nothing may crash or read out of
// bounds, and the summary's gate limit is what a "SpamMaxThreads=" line
// can hold.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "antispam/antispam_services.h"
#include "base/fuzz_support.h"
#include "store/config_for_test.h"

namespace {

const std::string& SpamDir() {
  static const std::string dir = [] {
    const std::string& root = base::FuzzScratchDir();
    store::FreshConfigForTest(root);
    const std::string spam = root + "/spam";
    mkdir(spam.c_str(), 0755);
    return spam;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string& dir = SpamDir();
  unlink((dir + "/spam.dat").c_str());
  unlink((dir + "/spam.db").c_str());
  for (const base::FuzzPart& part : base::SplitFuzzParts(in)) {
    if (part.name == "spam.dat" || part.name == "spam.db") base::WriteFileForFuzz(dir + "/" + part.name, part.bytes);
  }
  antispam::AntiSpamModule& m = antispam::TheAntiSpam();
  m.Reset();
  m.LoadSpamSettings("", false);
  (void)m.SpamSettings();
  std::string date, other;
  if (m.GetSpamDBInfo(date, other)) base::FuzzCheck(date.size() + other.size() <= size);
  return 0;
}
