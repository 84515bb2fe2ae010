// libFuzzer target for the list-file matcher, on the input of
// store/domains/list_match_for_test.h (a first line of sender, addresses, one
// address and client address; the parts "list.dat", "inner.dat" and
// "list.dat.local.dat" as files; includes may name the others or anything
// else). Nothing may crash, hang or read out of bounds; a missing list
// lists nothing, and the companion file is never read as a list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/fuzz_support.h"
#include "base/string_unit.h"
#include "store/config/config_for_test.h"
#include "store/domains/list_match.h"
#include "store/domains/list_match_for_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string& config = store::FuzzConfigDirWithDomain();
  const store::ListFuzzInput input = store::ReadListFuzzInput(in, config);
  const std::string& address = input.address;
  const std::string_view companion = input.companion;

  store::ListSubject s;
  s.SetSender(input.sender);
  for (int i = 0; i < 64; ++i) {
    const std::string item = base::StrIndex(input.matched, i, ';', false, true);
    if (item.empty()) break;
    if (auto a = store::SplitListAddress(item)) s.match.push_back(std::move(*a));
  }
  s.peer = input.peer;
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
