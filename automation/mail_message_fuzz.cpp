// libFuzzer target for the message the Mailer builds from what a script
// sets. The input's parts are the script's calls, in order: "=== subject",
// "=== fromname", "=== fromaddress", "=== charset", "=== encoding" and
// "=== body" set those properties; "=== append" appends a file of those
// bytes to the body; "=== to", "=== cc", "=== bcc" and "=== replyto" add
// one address per line ("email|name"); "=== custom" adds one custom header
// per line; "=== attach" attaches a file of those bytes, "=== image" embeds
// one with the part's first line as its Content-ID; "=== html" switches
// HTML on.
//
// What must hold: every line of the text ends in CR LF (no bare CR or LF,
// after which a "." would begin no line a server reads); the text ends with
// the one end line of SMTP data and holds no other; the header ends at its first empty line, and no script
// text starts a header field of its own: the fields are the fixed ones plus
// at most one per custom header added; a subject without line breaks stands
// as it was given.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "automation/mail_message.h"
#include "automation/mailer.h"
#include "base/fuzz_support.h"
#include "base/string_unit.h"

namespace {

// Fields the builder writes itself: Date, MIME-Version, Subject, From, To,
// Cc, Reply-To, Content-Type (twice with attachments: the message's and the
// body part's are apart, only the first is in the header) and
// Content-Transfer-Encoding.
constexpr size_t kFixedFields = 9;

void AddAddresses(automation::Mailer& m, std::string_view part, void (automation::Mailer::*add)(std::string, std::string)) {
  for (const std::string& line : base::SplitTextLines(part)) {
    const size_t bar = line.find('|');
    (m.*add)(line.substr(0, bar), bar == std::string::npos ? std::string() : line.substr(bar + 1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = base::FuzzScratchDir();
  automation::Mailer m;
  size_t customs = 0, files = 0;
  std::string subject;
  bool subject_set = false;
  for (const base::FuzzPart& p : base::SplitFuzzParts(std::string_view(reinterpret_cast<const char*>(data), size))) {
    const std::string bytes(p.bytes);
    if (p.name == "subject") {
      m.PutContent<&automation::MailContent::subject>(bytes);
      subject = bytes;
      subject_set = true;
    } else if (p.name == "fromname") {
      m.PutContent<&automation::MailContent::from_name>(bytes);
    } else if (p.name == "fromaddress") {
      m.PutContent<&automation::MailContent::from_address>(bytes);
    } else if (p.name == "charset") {
      m.PutContent<&automation::MailContent::charset>(bytes);
    } else if (p.name == "encoding") {
      m.PutContent<&automation::MailContent::content_transfer_encoding>(bytes);
    } else if (p.name == "body") {
      m.PutBodyText(bytes);
    } else if (p.name == "html") {
      m.PutIsHTML(true);
    } else if (p.name == "append" || p.name == "attach" || p.name == "image") {
      const std::string file = dir + "/file" + std::to_string(files++) + ".bin";
      base::WriteFileForFuzz(file, bytes);
      if (p.name == "append") (void)m.AppendBodyFromFile(file);
      if (p.name == "attach") m.AddAttachment(file);
      if (p.name == "image") m.AddEmbeddedImage(file, bytes.substr(0, bytes.find('\n')));
    } else if (p.name == "to") {
      AddAddresses(m, bytes, &automation::Mailer::AddRecipient);
    } else if (p.name == "cc") {
      AddAddresses(m, bytes, &automation::Mailer::AddCc);
    } else if (p.name == "bcc") {
      AddAddresses(m, bytes, &automation::Mailer::AddBcc);
    } else if (p.name == "replyto") {
      AddAddresses(m, bytes, &automation::Mailer::AddReplyTo);
    } else if (p.name == "custom") {
      for (const std::string& line : base::SplitTextLines(bytes)) {
        m.AddCustomHeader(line);
        ++customs;
      }
    }
  }
  automation::MailContent content = m.content();
  const std::string text = automation::BuildMessageText(content, "=_b0undary", "Tue, 15 Dec 2026 12:00:00 +0000");

  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') FUZZ_CHECK(i + 1 < text.size() && text[i + 1] == '\n');
    if (text[i] == '\n') FUZZ_CHECK(i > 0 && text[i - 1] == '\r');
  }
  FUZZ_CHECK(text.ends_with("\r\n.\r\n") && text.find("\r\n.\r\n") == text.size() - 5);
  FUZZ_CHECK(!text.starts_with(".\r\n"));
  const size_t header_end = text.find("\r\n\r\n");
  FUZZ_CHECK(header_end != std::string::npos);
  size_t fields = 0;
  bool subject_seen = false;
  for (size_t at = 0; at <= header_end;) {
    const size_t eol = text.find("\r\n", at);
    const std::string_view line = std::string_view(text).substr(at, eol - at);
    FUZZ_CHECK(!line.empty());
    if (line.front() != ' ' && line.front() != '\t') ++fields;
    // The builder's own Subject comes before any custom line (which may
    // name the field again).
    if (subject_set && !subject_seen && line.starts_with("Subject: ") &&
        subject.find_first_of("\r\n") == std::string::npos) {
      FUZZ_CHECK(line.substr(9) == subject);
    }
    subject_seen = subject_seen || line.starts_with("Subject: ");
    at = eol + 2;
  }
  FUZZ_CHECK(fields <= kFixedFields + customs);
  for (size_t i = 0; i < files; ++i) ::unlink((dir + "/file" + std::to_string(i) + ".bin").c_str());
  return 0;
}
