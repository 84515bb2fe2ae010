// libFuzzer target for the offline instant-message element: the input is
// split into named parts ("=== raw", "=== subject", "=== body", "=== name",
// "=== attribute", "=== value"; see base/fuzz_support.h). Whatever they
// hold, the element is one well-formed XML element of the given name, and
// it holds no control byte other than TAB, CR and LF.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/fuzz_support.h"
#include "base/text/xml.h"
#include "delivery/instant_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw, subject, body, name, attribute, value;
  for (const base::FuzzPart& p : base::SplitFuzzParts(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (p.name == "raw" || p.name.empty()) raw = p.bytes;
    if (p.name == "subject") subject = p.bytes;
    if (p.name == "body") body = p.bytes;
    if (p.name == "name") name = p.bytes;
    if (p.name == "attribute") attribute = p.bytes;
    if (p.name == "value") value = p.bytes;
  }
  const std::string element = delivery::BuildInstantMessageElement(
      "from@example.com", "to@example.com", subject, {{attribute, value}}, name, raw, "chat", body, "20261214T10:00:00");
  if (element.empty()) return 0;
  for (char c : element) {
    const auto b = static_cast<unsigned char>(c);
    base::FuzzCheck(b >= 32 || c == '\t' || c == '\r' || c == '\n');
  }
  // One well-formed element of that name, as an outside XML reader (the
  // IM component, xmllint) reads it: raw content may hold comments and
  // such, which the system's own simple reader does not take apart.
  base::FuzzCheck(base::IsWellFormedXML(element, true));
  const std::string want = name.empty() ? "message" : name;
  base::FuzzCheck(element.rfind("<" + want + " ", 0) == 0 && element.ends_with("</" + want + ">"));
  base::XMLObject root;
  base::FuzzCheck(root.LoadFromString(element).ok());
  return 0;
}
