// How the roads that read a message's parts read the shapes mail readers
// agree on: every road that decodes quoted-printable for reading (the
// extraction of attachments, whose files the virus scan examines, the
// message text and the anti-spam check's one reading) decodes it alike.
#include <gtest/gtest.h>

#include <string>

#include "antispam/parsed_message.h"
#include "antivirus/antivirus_for_test.h"
#include "antivirus/attachments.h"
#include "base/test_support.h"
#include "base/text/message_text.h"

namespace antivirus {
namespace {

class MimeReadingsTest : public AntivirusTest {};

// A message with the same quoted-printable line in a text part and in a
// named attachment.
std::string QuotedPrintableMessage(const std::string& line) {
  const std::string part = "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + line + "\r\n";
  return "From: a@example.org\r\nSubject: qp\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
         "--b\r\nContent-Type: text/plain; charset=utf-8\r\n" + part +
         "--b\r\nContent-Type: text/plain; name=\"data.txt\"\r\n" + part + "--b--\r\n";
}

TEST_F(MimeReadingsTest, QuotedPrintableDecodesAlikeOnEveryRoad) {
  const struct {
    std::string line;
    std::string want;  // the part's bytes; the text roads add CR LF
    const char* why;
  } cases[] = {
      {"a=zz b=4", "a=zz b=4", "an '=' without two hex digits stays as written (RFC 2045 6.7, note 1)"},
      {"x=4 y", "x=4 y", "the blank after one digit is no digit"},
      {"=zz", "=zz", "never a NUL byte"},
      {"caf=C3=A9 caf=c3=a9", "caf\xC3\xA9 caf\xC3\xA9", "hex digits in either case"},
      {"one =3D41", "one =41", "a decoded '=' is not read again"},
      {"a==41", "a=A", "the first '=' has no digits, the second is an escape"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string file = WriteFlat("qp" + std::to_string(++n) + ".tmp", QuotedPrintableMessage(c.line));
    const std::string folder = work() + "/" + std::to_string(n);

    const ExtractResult r = ExtractAttachments(file, folder, {});
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(ReadFile(r.items[0].file_name), c.want) << "the extracted attachment (the virus scan's part file)";

    std::string text;
    int64_t lines = 0;
    ASSERT_TRUE(base::ReadMessageText(file, text, 0, lines).ok());
    EXPECT_EQ(text, c.want + "\r\n") << "the message text";

    antispam::ParseOptions options;
    const antispam::ParsedMessage m = antispam::ParseMessage(file, options);
    EXPECT_EQ(m.plain_text, c.want + "\r\n") << "the anti-spam check's rule text";
    EXPECT_EQ(m.form_plain, c.want + "\r\n") << "the anti-spam check's form text";
  }
}

}  // namespace
}  // namespace antivirus
