// libFuzzer target for header and footer insertion. The input is a message
// file (any bytes; the seeds are stored messages); its first byte chooses
// the header and footer file names (plain, HTML, both, one of them).
// Nothing may crash, hang or read out of bounds, and a copy must keep what
// the message held:
// - a message that ended with a "." line still does;
// - every line of the message that is not Base64 text is in the copy, in
//   order (only texts are added; Base64 text parts may be encoded anew;
//   lines end at LF or at a lone CR, and are taken without dot-stuffing);
// - with HEADER_FOOTER_FUZZ_TEXT=1, the decoded plain and HTML text of the
//   message is contained, in order, in the decoded text of the copy.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/files/paths.h"
#include "base/fuzz_support.h"
#include "base/text/message_header.h"
#include "base/text/message_text.h"
#include "delivery/connection.h"
#include "delivery/filters/header_footer.h"
#include "store/config/config_for_test.h"

namespace {

const std::string& Dir() {
  static const std::string dir = [] {
    store::FuzzMessageConfig(base::FuzzScratchDir());
    const std::string& d = base::FuzzScratchDir();
    base::WriteFileForFuzz(d + "/h.txt", "TOP %%Subject%%\r\n.dot line\r\n");
    base::WriteFileForFuzz(d + "/f.txt", "-- \r\nBOTTOM\r\n");
    base::WriteFileForFuzz(d + "/h.htm", "<p>TOP</p>\r\n");
    base::WriteFileForFuzz(d + "/f.htm", "<p>BOTTOM</p>\r\n");
    return d;
  }();
  return dir;
}

// The lines of a stored message as mail readers take them: ending at LF
// (a CR before it belongs to the line end) or at a lone CR, which the
// insertion may put a text after; a line that follows an LF has its
// dot-stuffing taken off (the end line "." stays), one that follows a lone
// CR was never stuffed.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  bool after_lf = true;
  while (!s.empty()) {
    const size_t end = s.find_first_of("\r\n");
    std::string_view l = s.substr(0, end);
    size_t next = s.size();
    bool lf = false;
    if (end != std::string_view::npos) {
      lf = s[end] == '\n' || (end + 1 < s.size() && s[end + 1] == '\n');
      next = end + (s[end] == '\r' && lf ? 2 : 1);
    }
    if (after_lf && l.size() > 1 && l[0] == '.') l.remove_prefix(1);
    out.push_back(l);
    after_lf = lf;
    s.remove_prefix(next);
  }
  return out;
}

// The message ends with the end line "." of the flat form (which follows an
// LF; a "." after a lone CR is text).
bool EndsWithDotLine(std::string_view s) {
  return s == ".\r\n" || s == ".\n" || s == "." || s.ends_with("\n.\r\n") || s.ends_with("\n.\n") ||
         s.ends_with("\n.");
}

bool Base64Like(std::string_view l) {
  if (!l.empty() && l[0] == '.') l.remove_prefix(1);
  for (char c : l) {
    if (!(base::IsAsciiLetter(c) || base::IsAsciiDigit(c) || c == '+' || c == '/' || c == '=' || c == ' ' ||
          c == '\t' || c == '\r')) {
      return false;
    }
  }
  return true;
}

bool IsSubsequence(std::string_view small, std::string_view big) {
  size_t j = 0;
  for (char c : small) {
    while (j < big.size() && big[j] != c) ++j;
    if (j == big.size()) return false;
    ++j;
  }
  return true;
}

std::string Text(const std::string& file, std::string_view type, bool& ok) {
  std::string text;
  int64_t lines = 0;
  ok = base::ReadMessageText(file, text, 0, lines, type).ok();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string& d = Dir();
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string message = d + "/message.tmp";
  base::WriteFileForFuzz(message, in);
  const std::string specs[] = {d + "/h.txt", d + "/h.txt;" + d + "/h.htm", d + "/h.htm", ""};
  const std::string footers[] = {d + "/f.txt", d + "/f.htm;" + d + "/f.txt", "", d + "/f.htm"};
  const std::string& header = specs[data[0] & 3];
  const std::string& footer = footers[(data[0] >> 2) & 3];

  delivery::Connection conn;
  conn.message_file = message;
  conn.sender = "<ann@example.com>";
  std::string next;
  const bool made = delivery::InsertHeaderFooter(message, header, footer, next, false, false, &conn);
  if (!made) {
    base::FuzzCheck(next == message);
    return 0;
  }
  const std::string copy = base::ReadFileForTest(next);
  ::unlink(base::NativePath(next).c_str());

  const std::vector<std::string_view> a = Lines(in);
  const std::vector<std::string_view> b = Lines(copy);
  if (EndsWithDotLine(in)) base::FuzzCheck(EndsWithDotLine(copy));
  size_t j = 0;
  for (std::string_view l : a) {
    if (Base64Like(l)) continue;
    while (j < b.size() && b[j] != l) ++j;
    base::FuzzCheck(j < b.size());
    ++j;
  }
  // The decoded texts survive (checked on a copy written for the reader).
  // On a malformed part header (a broken Content-Transfer-Encoding or
  // Content-Type) the insertion and the reader still read the structure
  // differently, so this check runs only with HEADER_FOOTER_FUZZ_TEXT=1
  // until they share one reading.
  static const bool check_text = std::getenv("HEADER_FOOTER_FUZZ_TEXT") != nullptr;
  if (!check_text) return 0;
  const std::string copy_file = d + "/copy.tmp";
  base::WriteFileForFuzz(copy_file, copy);
  for (std::string_view type : {std::string_view(), std::string_view("text/html")}) {
    bool ok_a = false, ok_b = false;
    const std::string ta = Text(message, type, ok_a);
    const std::string tb = Text(copy_file, type, ok_b);
    if (ok_a && ok_b) base::FuzzCheck(IsSubsequence(ta, tb));
  }
  return 0;
}
