// list_match_for_test.h - the input of the list-file fuzz targets.
//
// The input's first line holds four TAB-separated fields: the sender, the
// addresses to match (";"-separated), one address on its own and the
// client address; the parts "=== list.dat", "=== inner.dat" and
// "=== list.dat.local.dat" become files of the configuration folder, and a
// file whose part is missing is removed.
//
//   const store::ListFuzzInput input = store::ReadListFuzzInput(in, config);
//   store::SubjectNotInListFile(subject, "list.dat");
//
// Header-only; for fuzz targets only. The views point into the input.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "base/string_unit.h"

namespace store {

struct ListFuzzInput {
  std::string sender, matched, address, peer;
  std::string_view companion;  // the bytes of "list.dat.local.dat"; empty when absent
};

inline ListFuzzInput ReadListFuzzInput(std::string_view in, const std::string& config) {
  const char* names[] = {"list.dat", "inner.dat", "list.dat.local.dat"};
  for (const char* name : names) unlink((config + "/" + name).c_str());
  std::string_view head;
  ListFuzzInput out;
  for (const base::FuzzPart& part : base::SplitFuzzParts(in)) {
    if (part.name.empty()) head = part.bytes;
    if (part.name == "list.dat.local.dat") out.companion = part.bytes;
    for (const char* name : names) {
      if (part.name == name) base::WriteFileForFuzz(config + "/" + name, part.bytes);
    }
  }
  head = head.substr(0, head.find('\n'));
  out.sender = base::StrIndex(head, 0, '\t', false, true);
  out.matched = base::StrIndex(head, 1, '\t', false, true);
  out.address = base::StrIndex(head, 2, '\t', false, true);
  out.peer = base::StrIndex(head, 3, '\t', false, true);
  return out;
}

}  // namespace store
