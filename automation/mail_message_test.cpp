/*
 * Compares built messages and helper results with expected text, in most places byte for byte. The
 * date and the boundary are passed in as fixed arguments, so the output repeats and whole messages
 * can be compared. Most tests fill a MailContent directly or through AddAddressToList, build it,
 * then search or split the text. No Mailer or network takes part, so a test that needs a stuffed
 * body calls DotStuff itself, as PutBodyText would.
 */
#include "automation/mail_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_support.h"

namespace automation {
namespace {

constexpr char kDate[] = "Mon, 14 Dec 2026 10:00:00 +0100";

// Splits at CR LF only, so a bare CR or LF stays inside its line. Empty lines are kept, and a CR
// LF at the very end adds no further line: "a\r\n\r\nb\r\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// The header block (up to the first empty line) of a built message.
std::string Header(const std::string& text) { return text.substr(0, text.find("\r\n\r\n") + 2); }

TEST(MailMessageTest, Addresses) {
  struct Case {
    const char* why;
    std::string email, name;
    AddressKind kind;
    std::string recipients, to, cc, reply_to;
  };
  // Each row runs on a new MailContent, so it shows the whole effect of one call. The last four
  // columns keep envelope and header apart: Bcc may fill only the first of them, Reply-To only the
  // last. The ", " behind a header entry is part of the stored text.
  const Case cases[] = {
      {"plain", "john@example.com", "John", AddressKind::kTo, "<john@example.com>;", "John <john@example.com>, ", "", ""},
      {"empty email takes the name", "", "john@example.com", AddressKind::kTo, "<john@example.com>;",
       "<john@example.com>, ", "", ""},
      {"name holding the address is swapped", "John Smith", "john@example.com", AddressKind::kTo,
       "<john@example.com>;", "John Smith <john@example.com>, ", "", ""},
      {"cc", "<mary@example.com>", "", AddressKind::kCc, "<mary@example.com>;", "", "<mary@example.com>, ", ""},
      {"bcc: envelope only", "x@example.com", "X", AddressKind::kBcc, "<x@example.com>;", "", "", ""},
      {"reply-to: header only", "r@example.com", "R", AddressKind::kReplyTo, "", "", "", "R <r@example.com>, "},
  };
  for (const Case& c : cases) {
    MailContent m;
    AddAddressToList(m, c.email, c.name, c.kind);
    EXPECT_EQ(m.recipients, c.recipients) << c.why;
    EXPECT_EQ(m.to_list, c.to) << c.why;
    EXPECT_EQ(m.cc_list, c.cc) << c.why;
    EXPECT_EQ(m.reply_to_list, c.reply_to) << c.why;
  }
}

TEST(MailMessageTest, TextHelpers) {
  struct Stuff {
    std::string in;
    bool at_start;
    std::string out;
  };
  // For DotStuff a line begins only behind a LF. In the last row the "." follows a bare CR and
  // stays single; CrLfLines doubles such a dot later, when the message is laid out.
  const Stuff stuff[] = {
      {".\r\n", true, "..\r\n"},
      {"a\r\n.b\n.c", true, "a\r\n..b\n..c"},
      {".tail", false, ".tail"},  // appended text that does not begin a line
      {"a.b\r.c", true, "a.b\r.c"},
  };
  for (const Stuff& s : stuff) EXPECT_EQ(DotStuff(s.in, s.at_start), s.out) << s.in;

  EXPECT_EQ(EncodeHeader("Hello", ""), "=?us-ascii?Q?Hello?=");
  EXPECT_EQ(EncodeHeader("a b=c?d_e", ""), "=?us-ascii?Q?a=20b=3Dc=3Fd=5Fe?=");
  // The Q encoding works on bytes, not characters: "ü" is C3 BC in UTF-8 and becomes two escapes,
  // and the tab is escaped as a control byte.
  EXPECT_EQ(EncodeHeader("Grüße\t", "utf-8"), "=?utf-8?Q?Gr=C3=BC=C3=9Fe=09?=");

  struct Fold {
    std::string in, out;
  };
  // The blank behind a kept break makes the next text a continuation line. So "." goes out as "
  // .", which does not end the data, and "Bcc:" starts no field of its own.
  const Fold folds[] = {
      {"plain", "plain"},
      {"a\r\nBcc: evil@x", "a\r\n Bcc: evil@x"},
      {"a\nb\rc", "a\r\n b\r\n c"},
      {"a\r\n\r\n.\r\nQUIT", "a\r\n .\r\n QUIT"},  // empty and blank segments dropped
      {"a\r\n\tb", "a\r\n\tb"},                    // an existing fold stays
      {"a\r\n   \r\n", "a"},
  };
  for (const Fold& f : folds) EXPECT_EQ(FoldHeaderText(f.in), f.out) << base::ShowForTest(f.in);
}

TEST(MailMessageTest, PlainMessageLayout) {
  MailContent m;
  m.subject = "Hi";
  m.from_name = "Me";
  m.from_address = "me@example.com";
  m.charset = "utf-8";
  AddAddressToList(m, "a@example.com", "A", AddressKind::kTo);
  AddAddressToList(m, "b@example.com", "", AddressKind::kCc);
  m.body_text = DotStuff("Hello\r\n.\r\n", true);
  const std::string text = BuildMessageText(m, "--=1", kDate);
  // The body already ends in CR LF, yet two more follow before the end line, and its lone "." goes
  // out as "..". Reply-To and Content-Transfer-Encoding were not set, so they get no line at all.
  EXPECT_EQ(text,
            "Date: Mon, 14 Dec 2026 10:00:00 +0100\r\nMIME-Version: 1.0\r\nSubject: Hi\r\n"
            "From: Me <me@example.com>\r\nTo: A <a@example.com>\r\nCc: <b@example.com>\r\n"
            "Content-Type: text/plain; charset=\"utf-8\"\r\n\r\nHello\r\n..\r\n\r\n\r\n.\r\n");
  // The lists were trimmed and lost their last ","; building again gives
  // the same text.
  EXPECT_EQ(m.to_list, "A <a@example.com>");
  EXPECT_EQ(BuildMessageText(m, "--=1", kDate), text);
}

// Every line of the body goes out ended by CR LF (RFC 5321 section
// 2.3.8), and a "." that begins a line there is doubled, whatever line
// ends the script used; a body with CR LF ends goes out byte for byte.
TEST(MailMessageTest, BodyLinesEndInCrLf) {
  struct Case {
    const char* why;
    std::string body;  // as the script put it (BodyText stuffs it)
    std::string sent;  // the body as it goes out
  };
  // The mixed row passes through both steps. DotStuff doubles the dots before b and c, which
  // follow a LF; CrLfLines then doubles the one before d, which follows a bare CR. In "d\r\r\ne"
  // the first CR is a line end by itself and the CR LF a second one, so an empty line stands
  // between d and e.
  const Case cases[] = {
      {"CR LF ends as they are (the control)", "one\r\ntwo\r\n.\r\nthree\r\n", "one\r\ntwo\r\n..\r\nthree\r\n"},
      {"LF ends", "one\ntwo\n.\nthree\n", "one\r\ntwo\r\n..\r\nthree\r\n"},
      {"a first line \".\" and LF", ".\n..x\n", "..\r\n...x\r\n"},
      {"bare CR ends", "one\r.\rtwo", "one\r\n..\r\ntwo"},
      {"mixed ends, CR CR LF is two", "a\n.b\r\n.c\r.d\r\r\ne", "a\r\n..b\r\n..c\r\n..d\r\n\r\ne"},
      {"no line end", "plain", "plain"},
  };
  for (const Case& c : cases) {
    MailContent m;
    m.body_text = DotStuff(c.body, true);
    const std::string text = BuildMessageText(m, "--=1", kDate);
    // The first empty line ends the header, so the body starts 4 bytes after the match.
    const size_t start = text.find("\r\n\r\n") + 4;
    EXPECT_EQ(text.substr(start), c.sent + "\r\n\r\n.\r\n") << c.why;
    size_t bare = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      // The size and zero tests come first in each half, so neither neighbour is read outside the
      // text.
      bare += (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) ||
              (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'));
    }
    EXPECT_EQ(bare, 0u) << c.why << ": bare CR or LF in " << base::ShowForTest(text);
  }
}

TEST(MailMessageTest, NoSenderGivesBrackets) {
  MailContent m;
  // The From line is written even when neither name nor address was set.
  EXPECT_NE(BuildMessageText(m, "b", kDate).find("\r\nFrom: <>\r\n"), std::string::npos);
}

TEST(MailMessageTest, AttachmentsAndEmbeddedImages) {
  base::TempDirForTest dir;
  base::WriteFileForTest(dir.path() + "/report.bin", std::string(100, '\x01'));
  base::WriteFileForTest(dir.path() + "/Logo.GIF", "GIF89a");
  MailContent m;
  m.is_html = true;
  m.body_text = "<p>x</p>";
  // The three entries cover a plain attachment, an embedded image (its cid is not empty) and a
  // file that does not exist. The parts name only the file, without its directory.
  m.attachments = {{dir.path() + "/report.bin", ""},
                   {dir.path() + "/Logo.GIF", "<logo@x>"},
                   {dir.path() + "/missing.txt", ""}};
  const std::string text = BuildMessageText(m, "--=42", kDate);
  const std::vector<std::string> lines = Lines(text);
  int delimiters = 0, closing = 0;
  for (const std::string& l : lines) {
    if (l == "----=42") ++delimiters;
    if (l == "----=42--") ++closing;
  }
  // A delimiter line is "--" plus the boundary, so "--=42" shows up as "----=42". The unreadable
  // file still gets its part and counts here.
  EXPECT_EQ(delimiters, 4) << "one before the text, one before each attachment";
  EXPECT_EQ(closing, 1);
  EXPECT_NE(text.find("Content-Type: multipart/mixed; boundary=\"--=42\"\r\n\r\n----=42\r\n"
                      "Content-Type: text/html\r\n\r\n<p>x</p>\r\n\r\n"),
            std::string::npos);
  // "AQEB" is the Base64 of three 01 bytes, the start of the 100 written above.
  EXPECT_NE(text.find("Content-Type: application/octet-stream; name=\"report.bin\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\nAQEB"),
            std::string::npos);
  // The upper-case extension still gives image/gif, and a cid that already has its angle brackets
  // does not get a second pair.
  EXPECT_NE(text.find("Content-Type: image/gif; name=\"Logo.GIF\"\r\nContent-Transfer-Encoding: base64\r\n"
                      "Content-ID: <logo@x>\r\n\r\nR0lGODlh\r\n\r\n"),
            std::string::npos);
  // A file that cannot be read gives its headers and no content.
  EXPECT_NE(text.find("name=\"missing.txt\"\r\nContent-Transfer-Encoding: base64\r\n\r\n\r\n----=42--\r\n.\r\n"),
            std::string::npos);
}

TEST(MailMessageTest, CallerTextsCannotEndTheHeaderOrTheMessage) {
  MailContent m;
  m.subject = "x\r\n\r\n.\r\nMAIL FROM:<evil>";
  m.from_name = "Eve\nBcc: all@example.com";
  m.charset = "utf-8\"\r\nX: y";
  // Set directly, without the folding in AddCustomHeader, so that the builder's own dot-stuffing
  // of the custom lines is what gets tested.
  m.custom_headers = "X-A: 1\r\n.\r\n";
  // The path does not exist, so this part consists of headers only. Its name carries a quote to be
  // escaped and a line break to be folded.
  m.attachments = {{"/nonexistent/a\"b\r\n.txt", "<c\r\n.>"}};
  AddAddressToList(m, "a@example.com", "A\r\n\r\nbody", AddressKind::kTo);
  const std::string text = BuildMessageText(m, "b", kDate);
  const std::string header = Header(text);
  // Injected text may still appear in the header, but only behind a blank on a continuation line.
  // That is why the checks look at how each line starts and not at whether the text occurs.
  for (const std::string& line : Lines(header)) {
    EXPECT_NE(line, ".") << "a lone dot would end the data";
    EXPECT_FALSE(line.empty()) << "an empty line would end the header";
    EXPECT_FALSE(line.starts_with("Bcc:")) << line;
    EXPECT_FALSE(line.starts_with("X: ")) << line;
  }
  // Dropping the last 3 bytes removes the real end line, so a "." line found in the rest would end
  // the data too early.
  for (const std::string& line : Lines(text.substr(0, text.size() - 3))) EXPECT_NE(line, ".");
  EXPECT_NE(header.find("\r\n..\r\n"), std::string::npos) << "the custom line is dot-stuffed";
  EXPECT_NE(text.find("name=\"a\\\"b\r\n .txt\""), std::string::npos) << text;
  // Every CR is followed by LF, every LF preceded by CR.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      EXPECT_EQ(text[i + 1], '\n') << i;
    }
    if (text[i] == '\n') {
      EXPECT_EQ(text[i - 1], '\r') << i;
    }
  }
}

// The charset alone is longer than the limit. The type line must stop at 255 bytes, not counting
// its CR LF, and that line end must still be whole, or the search for it would run on into later
// text.
TEST(MailMessageTest, TypeBlockIsCutWithoutABrokenLineEnd) {
  MailContent m;
  m.charset = std::string(300, 'c');
  m.content_transfer_encoding = "8bit";
  const std::string header = Header(BuildMessageText(m, "b", kDate));
  const size_t at = header.find("Content-Type: ");
  const size_t end = header.find("\r\n", at);
  EXPECT_EQ(end - at, 255u);
}

TEST(MailMessageTest, BoundariesDiffer) {
  const std::string a = NewBoundary();
  EXPECT_TRUE(a.starts_with("--="));
  EXPECT_GT(a.size(), 4u);
  // Two boundaries could be equal only if the random numbers came out the same both times.
  EXPECT_NE(a, NewBoundary());
}

}  // namespace
}  // namespace automation
