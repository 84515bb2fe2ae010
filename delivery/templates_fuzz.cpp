// libFuzzer target for the template expander. The input is a template
// text, optionally followed by a part "=== message" holding the message
// file the variables read. Every template line is expanded (includes and
// commands off, as for text from outside; URL encoding by the input's
// length), the whole text is used as a user's template for a system
// message head, and the message file is expanded in place. Nothing may
// crash, hang or read out of bounds; a line without "%%" and "$$" must come
// back unchanged and a head must hold no empty line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "base/string_unit.h"
#include "delivery/connection.h"
#include "delivery/templates.h"
#include "delivery/text_out.h"
#include "store/config/config_for_test.h"

namespace {

const std::string& Dir() {
  static const std::string dir = [] {
    store::FuzzMessageConfig(base::FuzzScratchDir());
    return base::FuzzScratchDir();
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string message = Dir() + "/message.tmp";
  std::string_view text;
  std::string_view body = "Subject: none\r\n\r\nbody\r\n";
  for (const base::FuzzPart& part : base::SplitFuzzParts(in)) {
    if (part.name.empty()) text = part.bytes;
    if (part.name == "message") body = part.bytes;
  }
  base::WriteFileForFuzz(message, body);

  delivery::Connection conn;
  conn.message_file = message;
  conn.sender = "<ann@example.com>";
  delivery::SetRecipients(conn, "bob@example.org;carl@example.com");
  conn.message_size = static_cast<int32_t>(size);
  delivery::StringOut out;
  for (const std::string& line : base::SplitTextLines(text)) {
    bool write_line = true;
    std::string r = delivery::ExpandSystemVariables(conn, line, write_line, &out, true, (size & 1) != 0);
    if (line.find("%%") == std::string::npos && line.find("$$") == std::string::npos) {
      base::FuzzCheck(r == line && write_line);
    }
  }

  delivery::Connection reply;
  std::string subject = "s", to = "<a@example.com>", from = "<>";
  delivery::TemplateOptions user;
  user.source = delivery::TemplateSource::kFileOnly;
  user.user_template = true;
  delivery::StringOut head;
  // A template name that is not a file gives an empty template.
  (void)delivery::WriteTemplateMessage(reply, text.substr(0, 200), &conn, false, nullptr, subject, to, from, head,
                                       user);
  delivery::TemplateOptions as_text;
  as_text.user_template = true;
  (void)delivery::WriteTemplateMessage(reply, text, &conn, false, nullptr, subject, to, from, head, as_text);
  base::FuzzCheck(head.text().find("\r\n\r\n") == std::string::npos);

  // The in-place expansion flushes the file to disk; one input in four
  // takes that road, so the others run fast.
  if ((size & 3) == 0) (void)delivery::ExpandMessageFile(conn, true);
  return 0;
}
