// libFuzzer target for the header rewriters: AddHeaderField (at the top and
// at the end), ReplaceHeaderField (found, missing, added when missing) and
// RemoveHeaderField on any message file, those without an empty line and
// those with an end line "." inside what would be the header included.
//
// What must hold, read here with a splitter of its own: lines end at LF,
// CR LF or a CR alone; the header is the lines before the first empty line
// or end line "." (one after a line ended by a CR alone is none); the new field
// lands in the header and nowhere else; everything from the line that ends
// the header to the end of the file is kept byte for byte (after at most
// one empty line put before an end line); the end line stays after every
// header line; a refused file leaves no copy.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "base/text/message_header.h"

namespace {

struct Split {
  std::vector<std::string_view> header;  // lines with their line ends
  std::string_view rest;                 // from the line that ends the header
};

// Where the line that starts at `at` ends, past its line end: LF, CR LF,
// or a CR alone, as mail readers end header lines.
size_t LineEnd(std::string_view m, size_t at) {
  const size_t e = m.find_first_of("\r\n", at);
  if (e == std::string_view::npos) return m.size();
  if (m[e] == '\r' && e + 1 < m.size() && m[e + 1] == '\n') return e + 2;
  return e + 1;
}

// A line without its line end.
std::string_view TextOf(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A line ended by a CR alone: a "." after it is no end line, as the end of
// a transfer is a "." after a line feed.
bool EndsInLoneCr(std::string_view line) { return !line.empty() && line.back() == '\r'; }

// The first line of `m` with its line end (all of `m` when it has none).
std::string_view FirstLine(std::string_view m) { return m.substr(0, LineEnd(m, 0)); }

// Only an empty line or the end line ends a header: a line of blanks
// continues the field before it.
Split SplitMessage(std::string_view m) {
  Split s;
  size_t at = 0;
  bool after_cr = false;
  while (at < m.size()) {
    const size_t end = LineEnd(m, at);
    const std::string_view line = m.substr(at, end - at);
    const std::string_view text = TextOf(line);
    if (text.empty() || (text == "." && !after_cr)) {
      s.rest = m.substr(at);
      return s;
    }
    s.header.push_back(line);
    after_cr = EndsInLoneCr(line);
    at = end;
  }
  return s;
}

size_t FieldLines(const Split& s, std::string_view line) {
  size_t n = 0;
  for (std::string_view l : s.header) n += TextOf(l) == line;
  return n;
}

// The bytes from the first end line "." of the message on; npos when none.
size_t FirstEndLine(std::string_view m) {
  size_t at = 0;
  bool after_cr = false;
  while (at < m.size()) {
    const size_t end = LineEnd(m, at);
    const std::string_view line = m.substr(at, end - at);
    if (!after_cr && TextOf(line) == ".") return at;
    after_cr = EndsInLoneCr(line);
    at = end;
  }
  return std::string_view::npos;
}

}  // namespace

// Every run writes and flushes files: in memory (tmpfs) when the machine
// has one, a run costs no disk flush.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  struct stat st {};
  if (std::getenv("TMPDIR") == nullptr && ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) &&
      ::access("/dev/shm", W_OK) == 0) {
    ::setenv("TMPDIR", "/dev/shm", 0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned op = data[0] % 6;
  const std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string file = base::FuzzScratchDir() + "/m.eml";
  const std::string out = file + ".new";
  base::WriteFileForFuzz(file, message);
  ::unlink(out.c_str());

  base::HeaderLimits limits;
  limits.max_lines = 40;
  limits.max_bytes = 2000;
  static constexpr std::string_view kField = "X-Fuzz: ";
  static constexpr std::string_view kLine = "X-Fuzz: v";
  base::Result<std::string> r = std::string();
  switch (op) {
    case 0: r = base::AddHeaderField(file, kField, " v ", out, true, limits); break;
    case 1: r = base::AddHeaderField(file, kField, "v", out, false, limits); break;
    case 2: r = base::ReplaceHeaderField(file, kField, "v", false, out, false, limits); break;
    case 3: r = base::ReplaceHeaderField(file, kField, "v", true, out, false, limits); break;
    case 4: r = base::RemoveHeaderField(file, kField, out, limits); break;
    default: r = base::ReplaceHeaderField(file, "Subject: ", "v", true, out, false, limits); break;
  }
  if (!r) {
    base::FuzzCheck(::access(out.c_str(), F_OK) != 0);  // nothing written
    return 0;
  }
  base::FuzzCheck(*r == out);
  const std::string written = base::ReadFileForTest(out);
  const Split before = SplitMessage(message);
  const Split after = SplitMessage(written);

  // Nothing outside the header changes: the rest is kept, with at most an
  // empty line put before it when the header had none.
  base::FuzzCheck(after.rest.size() >= before.rest.size());
  base::FuzzCheck(after.rest.substr(after.rest.size() - before.rest.size()) == before.rest);
  const std::string_view added = after.rest.substr(0, after.rest.size() - before.rest.size());
  base::FuzzCheck(added.empty() || added == "\r\n" || added == "\n");
  base::FuzzCheck(added.empty() || before.rest.empty() || TextOf(FirstLine(before.rest)) == ".");

  // The field is where the change puts it, in the header.
  const size_t had = FieldLines(before, kLine);
  const size_t has = FieldLines(after, kLine);
  if (op <= 1 || op == 3) base::FuzzCheck(has >= 1);
  if (op <= 1) base::FuzzCheck(has == had + 1);
  if (op == 5) base::FuzzCheck(FieldLines(after, "Subject: v") >= 1);
  base::FuzzCheck(after.header.size() <= before.header.size() + 1);

  // The end line stays after every header line, and what follows it stays.
  const size_t end_before = FirstEndLine(message);
  const size_t end_after = FirstEndLine(written);
  base::FuzzCheck((end_before == std::string_view::npos) == (end_after == std::string_view::npos));
  if (end_before != std::string_view::npos) {
    base::FuzzCheck(std::string_view(written).substr(end_after) == message.substr(end_before));
    size_t header_bytes = 0;
    for (std::string_view l : after.header) header_bytes += l.size();
    base::FuzzCheck(end_after >= header_bytes);
  }
  return 0;
}
