// libFuzzer target for the list-file matcher. The input's first line holds
// the sender, the addresses to match (";"-separated), one address on its
// own and the client address, separated by TABs; parts "=== list.dat",
// "=== inner.dat" and "=== list.dat.local.dat" become files of the
// configuration folder (the first is the list that is read; includes may
// name the others or anything else). Nothing may crash, hang or read out
// of bounds; a missing list lists nothing, and the companion file is never
// read as a list.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/fuzz_support.h"
#include "base/string_unit.h"
#include "store/config_for_test.h"
#include "store/list_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string& config = store::FuzzConfigDirWithDomain();
  const char* names[] = {"list.dat", "inner.dat", "list.dat.local.dat"};
  for (const char* name : names) unlink((config + "/" + name).c_str());
  std::string_view head;
  std::string_view companion;
  for (const base::FuzzPart& part : base::SplitFuzzParts(in)) {
    if (part.name.empty()) head = part.bytes;
    if (part.name == "list.dat.local.dat") companion = part.bytes;
    for (const char* name : names) {
      if (part.name == name) base::WriteFileForFuzz(config + "/" + name, part.bytes);
    }
  }
  head = head.substr(0, head.find('\n'));
  const std::string sender = base::StrIndex(head, 0, '\t', false, true);
  const std::string matched = base::StrIndex(head, 1, '\t', false, true);
  const std::string address = base::StrIndex(head, 2, '\t', false, true);

  store::ListSubject s;
  s.SetSender(sender);
  for (int i = 0; i < 64; ++i) {
    const std::string item = base::StrIndex(matched, i, ';', false, true);
    if (item.empty()) break;
    if (auto a = store::SplitListAddress(item)) s.match.push_back(std::move(*a));
  }
  s.peer = base::StrIndex(head, 3, '\t', false, true);
  (void)store::SubjectNotInListFile(s, "list.dat");
  (void)store::SubjectNotInListFile(s, config + "/list.dat");
  (void)store::AddressNotInListFile(address, "list.dat");
  base::FuzzCheck(store::SubjectNotInListFile(s, "missing.dat"));
  base::FuzzCheck(store::AddressNotInListFile(address, "missing.dat"));
  // The companion alone, read as the list itself, may list something;
  // beside an empty list it must list nothing.
  if (!companion.empty()) {
    base::WriteFileForFuzz(config + "/list.dat", "");
    base::FuzzCheck(store::SubjectNotInListFile(s, "list.dat"));
    base::FuzzCheck(store::AddressNotInListFile(address, "list.dat"));
  }
  return 0;
}
