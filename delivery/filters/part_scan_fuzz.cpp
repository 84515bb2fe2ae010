// libFuzzer target for the part scan of content conditions: the input is a
// message file, scanned with conditions of every part type (body, any line,
// attachment names, attachment presence, removals, the word collection).
// Nothing may crash, hang or read out of bounds; every condition answers
// from the one scan; the part counts stay within the number of lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "delivery/connection.h"
#include "delivery/filters/part_scan.h"

namespace {

delivery::ContentFilterConditions Conditions() {
  struct C {
    uint8_t h, op;
    const char* pattern;
    uint8_t flags;
  };
  const C list[] = {{6, 4, "invoice", 2}, {6, 5, "x", 0},   {13, 10, "^content-[a-z]+:", 0}, {8, 3, ".exe", 0},
                    {14, 1, "", 0},       {17, 4, ".", 0},  {18, 3, "removed; .zip", 1},    {21, 0, "", 0},
                    {13, 8, "a;b;;c", 1}, {6, 12, "", 0}};
  delivery::ContentFilterConditions out;
  for (const C& c : list) {
    delivery::ContentFilterCondition x;
    x.HeaderType = c.h;
    x.ContainType = c.op;
    x.Contain = c.pattern;
    x.CaseFlags = c.flags;
    out.push_back(x);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const delivery::ContentFilterConditions conditions = Conditions();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string path = base::FuzzScratchDir() + "/message.eml";
  base::WriteFileForFuzz(path, in);
  delivery::Connection conn;
  conn.message_file = path;
  delivery::ContentFilterRecord rec;
  rec.ConditionList = &conditions;
  delivery::PartScanLimits limits;
  limits.max_depth = 1 + size % 40;
  limits.max_parts = 1 + size % 300;
  delivery::PrepareMessageScan(conn, rec, limits);
  const uint64_t opens = delivery::PartScanFileOpens();
  for (const delivery::ContentFilterCondition& c : conditions) {
    (void)delivery::MatchPartCondition(conn, c.HeaderType, c.ContainType, rec, c.Contain, c.CaseFlags);
  }
  base::FuzzCheck(delivery::PartScanFileOpens() == opens);
  size_t lines = 1;
  for (char ch : in) lines += ch == '\n';
  base::FuzzCheck(rec.HtmlParts >= 0 && rec.PlainParts >= 0);
  base::FuzzCheck(static_cast<size_t>(rec.HtmlParts + rec.PlainParts) <= 2 * lines);
  return 0;
}
