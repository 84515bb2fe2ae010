// libFuzzer target for the list files of content conditions: the part
// "=== list" is the file's text (read through the bounded reader from a
// scratch file), every line of "=== values" a value to test. The matcher
// must agree with a plain search for every entry, in both letter-case
// modes, and nothing may crash, hang or grow past the bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/fuzz_support.h"
#include "base/string_unit.h"
#include "delivery/filters/list_file_conditions.h"
#include "store/config/config_for_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string& config = store::FuzzConfigDir();
  std::string_view list, values;
  for (const base::FuzzPart& p : base::SplitFuzzParts(in)) {
    if (p.name == "list") list = p.bytes;
    if (p.name == "values") values = p.bytes;
  }
  const std::string file = config + "/fuzz-list.dat";
  base::WriteFileForFuzz(file, list);
  delivery::MessageListFiles message("fuzz");
  const delivery::ListFileLookup lookup = delivery::LookUpListFile(file);
  FUZZ_CHECK(lookup.state == delivery::ListFileState::kRead);
  FUZZ_CHECK(lookup.matcher != nullptr);
  const delivery::ListFileMatcher& m = *lookup.matcher;
  for (size_t i = 0; i < m.size(); ++i) FUZZ_CHECK(!m.entry(i).empty() && m.entry(i) == base::Trim(m.entry(i)));
  for (const std::string& value : base::SplitTextLines(values)) {
    for (const bool cs : {false, true}) {
      bool want = false;
      for (size_t i = 0; i < m.size(); ++i) {
        const std::string e(m.entry(i));
        want = want || value.find(cs ? e : base::LowerAscii(e)) != std::string::npos;
      }
      FUZZ_CHECK(m.Occurs(value, cs) == want);
      FUZZ_CHECK(delivery::ListFileOccurs(file, value, cs) == (want ? 1 : 0));
    }
  }
  return 0;
}
