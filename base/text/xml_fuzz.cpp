// libFuzzer target for the XML parser and readers: LoadFromString (the
// written tree must be well-formed XML and read back into the same text),
// IsWellFormedXML on the input itself, the flat reader over
// every element of one name, the attribute reader, XMLDecode and
// StripHTMLTags. Nothing may crash, hang, recurse without bound or read out
// of bounds.
//
// Built by hand against a normal build's libbase.a (one command line):
//   clang++ -std=c++20 -g -fsanitize=fuzzer,address,undefined -I.
//     base/text/xml_fuzz.cpp base/text/xml.cpp base/text/mime.cpp base/edition_api.cpp
//     build/base/libbase.a -lz -lpam -lpcre2-8 -o xml_fuzz
//   ./xml_fuzz -dict=base/text/xml_fuzz.dict tests/fuzz_seeds/xml
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "base/text/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  base::XMLLimits limits;
  limits.max_depth = 64;

  base::XMLObject root;
  if (root.LoadFromString(in, limits)) {
    // What the parser kept is written and reads back into the same tree
    // (inside an element: text after the last tag of a document is not
    // kept, so the nameless root's own text needs a closing tag behind it).
    const std::string written = "<r>" + root.SaveToString(false) + "</r>";
    // Whatever was read, what is written is well-formed XML (the same
    // check agrees with xmllint over the corpus in tests/xml_check.py).
    base::FuzzCheck(base::IsWellFormedXML(written, true));
    base::XMLObject back;
    base::XMLLimits deeper = limits;
    deeper.max_depth = limits.max_depth + 1;
    base::FuzzCheck(back.LoadFromString(written, deeper).ok());
    base::FuzzCheck(back.SaveToString(false) == (written == "<r></r>" ? "<r/>" : written));
  }

  (void)base::IsWellFormedXML(in, in.size() % 2 == 0);

  base::XMLType x = base::XMLOpenText(in, in.size() > 1 ? in.substr(1, 1) : "a");
  size_t last = std::string::npos;
  for (size_t reads = 0; reads <= in.size(); ++reads) {
    if (!base::XMLNextValue(x, reads % 2 == 0, reads % 3 == 0)) break;
    base::FuzzCheck(last == std::string::npos || x.Position > last);  // the cursor always moves on
    last = x.Position;
  }

  const std::vector<base::XMLAttribute> attrs = base::ParseXMLAttributes(in);
  for (const base::XMLAttribute& a : attrs) base::FuzzCheck(a.Value.size() <= in.size());
  base::FuzzCheck(base::XMLDecode(in).size() <= in.size());
  base::FuzzCheck(base::XMLDecode(base::XMLEncode(in)) == in);
  base::FuzzCheck(base::StripHTMLTags(in).size() <= in.size());
  return 0;
}
