/*
 * Tests the message text reader on messages in memory, on files, through a sink and through a
 * collector driven by hand. Several tests run a table of messages through one loop and compare the
 * text byte for byte. Chunked reads and the collector's stops are held against separate reads of
 * the same message, so the different ways in must agree. The tests share one constant message and
 * no changing state.
 */
#include "base/text/message_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/codecs/base64.h"
#include "base/test_support.h"

namespace base {
namespace {

// What one read gave. more is false both at the end of the message and on failure, so ok has to be
// checked first.
struct Read {
  bool ok;
  bool more;
  std::string text;
};

Read ReadAll(std::string_view message, std::string_view type = {}, size_t max_size = 0, const MessageLimits& limits = {}) {
  std::string text;
  int64_t lines = 0;
  Result<bool> r = ReadMessageTextFromString(message, text, max_size, lines, type, nullptr, limits);
  return {r.ok(), r.ok() && *r, text};
}

// Holds a plain and an HTML part under one boundary, with a preamble and an epilogue that must not
// show up in the text. The HTML body breaks after ten Base64 characters, two groups and a half, so
// the last group is finished by the two characters of the next line.
const char kAlternative[] =
    "From: a@example.com\r\n"
    "Content-Type: multipart/alternative;\r\n"
    "\tboundary=\"==alt==\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--==alt==\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Caf=C3=A9 soft=\r\n"
    "break   \r\n"
    "--==alt==\r\n"
    "Content-Type: text/html; charset=\"iso-8859-1\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "PGI+aGk8L2\r\n"
    "I+\r\n"
    "--==alt==--\r\n"
    "epilogue\r\n";

// The first row shows two rules of quoted-printable: the soft break drops the line end after
// "soft", and the blanks after "break" go, which gives "softbreak" and one CR LF. The image/png
// row shows that a message without a wanted part reads as success with empty text, not as an
// error.
TEST(MessageTextTest, WantedParts) {
  const struct Case {
    std::string message, type, want;
    const char* why;
  } cases[] = {
      {kAlternative, "", "Caf\xC3\xA9 soft" "break\r\n", "QP soft break joins; transport blanks go"},
      {kAlternative, "TEXT/HTML", "<b>hi</b>", "Base64 groups may span lines"},
      {kAlternative, "image/png", "", ""},
      {"Subject: plain\r\n\r\nline 1\r\n..dot\r\n.\r\nafter the end\r\n", "", "line 1\r\n.dot\r\n",
       "dot-stuffing; a lone '.' ends the message"},
      {"Subject: lf\n\nline 1\nline 2", "", "line 1\r\nline 2\r\n", "LF-only lines"},
      {"Content-Type: text/html\r\n\r\n<p>x</p>\r\n", "", "", "only text/plain or no type for \"\""},
      {"Content-Type: text\r\n\r\nx\r\n", "", "x\r\n", "a type without '/' is no type"},
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nno header\r\n--b\r\n"
       "Content-Type: text/plain; name=a.txt\r\n\r\nattached\r\n--b\r\n"
       "Content-Disposition: attachment; filename*=utf-8''na%C3%AFve.txt\r\n\r\nattached too\r\n--b\r\n"
       "Content-Type: text/plain\r\n\r\nsecond\r\n--b--\r\n",
       "", "no header\r\nsecond\r\n", "every wanted part, never one with a file name"},
      {"Content-Type: multipart/mixed; boundary=out\r\n\r\n--out\r\n"
       "Content-Type: multipart/alternative; boundary=out-in\r\n\r\n--out-in\r\n"
       "Content-Type: text/plain\r\n\r\ninner\r\n"
       "--out\r\nContent-Type: text/plain\r\n\r\nouter\r\n--out--\r\n",
       "", "inner\r\nouter\r\n", "an outer boundary ends an unclosed inner level"},
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
       "Content-Type: message/rfc822\r\n\r\n"
       "Subject: inner\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\naW5uZXI=\r\n--b--\r\n",
       "", "inner", "through an encapsulated message"},
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b  \r\n\r\nx\r\n--bb\r\n--b-- \r\n", "",
       "x\r\n--bb\r\n", "boundary lines may end in blanks; a longer word is text"},
      {"Content-Type: text/plain\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n#0V%T\r\n", "", "Cat", ""},
  };
  for (const Case& c : cases) {
    const Read got = ReadAll(c.message, c.type);
    ASSERT_TRUE(got.ok) << c.why;
    // max_size is 0 here, so a read can end only at the message's end or with an error, and more
    // has to be false.
    EXPECT_FALSE(got.more) << c.why;
    EXPECT_EQ(got.text, c.want) << c.why << ": got " << ShowForTest(got.text) << ", want " << ShowForTest(c.want);
  }
}

// Where the message text used to read a message otherwise than the other
// roads, the walk they share decides; each row says why that reading won.
TEST(MessageTextTest, ReadingsSharedWithTheOtherRoads) {
  // The first row would lose the visible part if the reader kept looking for an empty line past
  // the boundary. In the guess row the text before the first boundary line is kept along with the
  // plain part, while the named part is left out. The last row puts the lone dot in an image part,
  // so the end line works even where no text is wanted.
  const struct Case {
    std::string message, want;
    const char* why;
  } cases[] = {
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; name=a.txt\r\n"
       "--b\r\nContent-Type: text/plain\r\n\r\nvisible\r\n--b--\r\n",
       "visible\r\n", "a part header without its empty line ends at the next boundary, which stays one"},
      {"Content-Transfer-Encoding: base64\r\n\r\nQUJDRA\r\n", "ABCD",
       "the bytes of a Base64 group left short at the end count (as mail readers decode it)"},
      {"Content-Transfer-Encoding: base64\r\n\r\nQQ==Qg==\r\n", "AB",
       "'=' ends a group and decoding starts again: nothing after it is hidden from a check"},
      {"Subject: guess\r\n\r\nbefore\r\n--abc\r\nContent-Type: text/plain\r\n\r\nguessed\r\n"
       "--abc\r\nContent-Type: application/octet-stream; name=x.bin\r\n\r\nbinary\r\n--abc--\r\n",
       "before\r\nguessed\r\n", "the boundary guess the virus scan makes: an attachment is no text"},
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: image/png\r\n\r\n.\r\n"
       "--b\r\nContent-Type: text/plain\r\n\r\nafter the end\r\n--b--\r\n",
       "", "the end line of the flat form ends the message wherever it stands"},
  };
  for (const Case& c : cases) {
    const Read got = ReadAll(c.message);
    ASSERT_TRUE(got.ok) << c.why;
    EXPECT_EQ(got.text, c.want) << c.why << ": got " << ShowForTest(got.text) << ", want " << ShowForTest(c.want);
  }
}

// Reading in chunks with max_size and the same line count gives the text
// of one read, whatever the chunk size.
TEST(MessageTextTest, ResumableChunks) {
  std::string body;
  for (int i = 0; i < 100; ++i) body += "line " + std::to_string(i) + " of the long text part\r\n";
  const std::string message = "Subject: long\r\n\r\n" + body;
  const Read whole = ReadAll(message);
  ASSERT_EQ(whole.text, body);
  {
    std::string text;
    int64_t lines = 0;
    Result<bool> more = ReadMessageTextFromString(message, text, 100, lines);
    ASSERT_TRUE(more);
    EXPECT_TRUE(*more);
    // Three lines make 90 bytes, below 100, and the fourth makes 120. Reading stops after a whole
    // line, so the text passes max_size by less than one line.
    EXPECT_GE(text.size(), 100u);
    EXPECT_LT(text.size(), 100u + 40) << "about max_size";
    EXPECT_EQ(lines, 4);
  }
  // A chunk of 1 or 7 still takes one whole line per call, so 100 calls read the text and one more
  // finds the end. A chunk of 999 takes 33 lines in each of three calls, and the fourth gets the
  // last line and the end.
  for (size_t chunk : {1u, 7u, 100u, 999u}) {
    std::string text;
    int64_t lines = 0;
    for (int calls = 0;; ++calls) {
      // The bound turns a read that makes no progress into a failure instead of an endless loop.
      ASSERT_LT(calls, 200);
      std::string piece;
      Result<bool> more = ReadMessageTextFromString(message, piece, chunk, lines);
      ASSERT_TRUE(more);
      text += piece;
      if (!*more) break;
    }
    EXPECT_EQ(text, body) << "chunk " << chunk;
    EXPECT_EQ(lines, 100);
  }
}

TEST(MessageTextTest, PartHeaders) {
  LineReader in(
      "Content-Type: MULTIPART/Mixed;\r\n boundary=\"b1\"; charset=koi8-r\r\n"
      "Content-Transfer-Encoding:  Quoted-Printable \r\n"
      "Content-ID: <id@x>\r\n"
      "Content-Disposition: inline;\r\n\tfilename=\"=?utf-8?Q?r=C3=A9sum=C3=A9.txt?=\"\r\n"
      "\r\n"
      "body\r\n");
  const MimePartHeaders h = ParseMimePartHeaders(in);
  EXPECT_EQ(h.content_type, "MULTIPART");
  EXPECT_EQ(h.sub_type, "MIXED");
  EXPECT_EQ(h.boundary, "b1") << "a parameter on a continuation line";
  EXPECT_EQ(h.charset, "koi8-r");
  EXPECT_EQ(h.encoding, "Quoted-Printable");
  EXPECT_EQ(h.content_id, "<id@x>");
  // The encoded word inside the quoted name is decoded, and the name comes back in UTF-8.
  EXPECT_EQ(h.file_name, "r\xC3\xA9sum\xC3\xA9.txt");
  MessageLine next;
  ASSERT_TRUE(in.Next(next));
  EXPECT_EQ(next.text, "body") << "the reader is left at the first body line";

  LineReader disposition_first("Content-Disposition: attachment\r\n\r\n");
  const MimePartHeaders d = ParseMimePartHeaders(disposition_first);
  EXPECT_EQ(d.content_type, "");
  // Without a Content-Type, the disposition fills sub_type and leaves content_type empty.
  EXPECT_EQ(d.sub_type, "ATTACHMENT");

  // RFC 2231: a continued name is read whole, in the charset it names.
  const struct {
    // The first row joins a percent-encoded piece and a quoted one. In the third, the byte E9 of
    // iso-8859-1 comes back as C3 A9, so names are given in UTF-8. In the last, the plain filename
    // wins over filename*.
    const char* header;
    const char* want;
  } names[] = {
      {"Content-Disposition: attachment;\r\n filename*0*=utf-8''%C3%A9vil;\r\n filename*1=\".exe\"\r\n\r\n",
       "\xC3\xA9vil.exe"},
      {"Content-Type: application/octet-stream; name*0=\"ev\"; name*1=\"il.exe\"\r\n\r\n", "evil.exe"},
      {"Content-Type: text/plain; name*=iso-8859-1''%E9t%E9.txt\r\n\r\n", "\xC3\xA9t\xC3\xA9.txt"},
      {"Content-Disposition: attachment; filename=\"plain.txt\"; filename*=utf-8''other.txt\r\n\r\n", "plain.txt"},
  };
  for (const auto& n : names) {
    LineReader part(n.header);
    const std::string got = ParseMimePartHeaders(part).file_name;
    EXPECT_EQ(got, n.want) << ShowForTest(n.header) << ": got " << ShowForTest(got);
  }

  const struct {
    // Case and blanks around the value are ignored, both uuencode spellings share a code, and 7bit
    // and an empty value mean no decoding.
    const char* value;
    int want;
  } codes[] = {{"base64", kEncodingBase64},     {" BASE64 ", kEncodingBase64}, {"x-uuencode", kEncodingUuencode},
               {"uuencode", kEncodingUuencode}, {"Quoted-Printable", kEncodingQuotedPrintable},
               {"7bit", kEncodingNone},         {"", kEncodingNone}};
  for (const auto& c : codes) EXPECT_EQ(TransferEncodingCode(c.value), c.want) << c.value;
}

TEST(MessageTextTest, LimitsFailInOrder) {
  std::string deep;
  // Each part is a multipart that names the next boundary, so every turn goes one level deeper: b0
  // holds b1, b1 holds b2, and so on. The outer header that names b0 is put in front afterwards.
  for (int i = 0; i < 100; ++i) deep += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) + "\r\n\r\n";
  deep = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n" + deep;
  Read got = ReadAll(deep);
  EXPECT_FALSE(got.ok) << "nesting past the depth limit";

  std::string many = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  for (int i = 0; i < 50; ++i) many += "--b\r\n\r\nx\r\n";
  MessageLimits few;
  few.max_parts = 20;
  EXPECT_FALSE(ReadAll(many, "", 0, few).ok) << "more parts than allowed";
  EXPECT_TRUE(ReadAll(many).ok);

  // A line past the line limit comes in pieces: its text is kept (each
  // piece counts as a line) and the other lines and parts are read.
  MessageLimits short_lines;
  short_lines.max_line_bytes = 100;
  // Starts non-empty to show that the reader appends and does not replace.
  std::string text = "old";
  int64_t lines = 0;
  Result<bool> r = ReadMessageTextFromString("Subject: x\r\n\r\n" + std::string(200, 'a') + "\r\nafter\r\n", text, 0,
                                             lines, "", nullptr, short_lines);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(text, "old" + std::string(200, 'a') + "\r\nafter\r\n");
  // The third piece has no text of its own, only the CR LF, and still counts. Resumption relies on
  // that, since PassOver counts the same pieces.
  EXPECT_EQ(lines, 4) << "two pieces of 100 bytes, the line end, the next line";
  const std::string attachment = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                                 "the text\r\n--b\r\nContent-Type: application/octet-stream; name=a.bin\r\n"
                                 "Content-Transfer-Encoding: base64\r\n\r\n" +
                                 std::string(300, 'Q') + "\r\n--b--\r\n";
  got = ReadAll(attachment, "", 0, short_lines);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.text, "the text\r\n") << "an attachment line past the limit loses no other part";

  // A header past its limits: the rest of it is passed over, not read as body.
  std::string huge = "Content-Type: text/plain\r\n";
  // Content-Type comes first, so it is read before the header limits are met. If the rest were
  // taken as body, the Received lines would show up in the text.
  for (int i = 0; i < 3000; ++i) huge += "Received: from host" + std::to_string(i) + "\r\n";
  got = ReadAll(huge + "\r\nthe body\r\n");
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.text, "the body\r\n");
}

TEST(MessageTextTest, FilesAndCharset) {
  TempDirForTest dir;
  WriteFileForTest(dir.path() + "/m.eml", kAlternative);
  std::string text, charset = "unset";
  int64_t lines = 0;
  Result<bool> r = ReadMessageText(dir.path() + "/m.eml", text, 0, lines, "text/html", &charset);
  ASSERT_TRUE(r);
  EXPECT_EQ(text, "<b>hi</b>");
  EXPECT_EQ(charset, "iso-8859-1");
  // The first Base64 line gives six bytes from two whole groups and the second gives three from
  // the group it completes, so two lines count although the text has no line end.
  EXPECT_EQ(lines, 2);
  Result<bool> missing = ReadMessageText(dir.path() + "/missing.eml", text, 0, lines);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::kNotFound);
}

// The streamed text is the text, piece by piece in file order; a sink
// that refuses stops the walk with an error.
TEST(MessageTextTest, StreamedTextInPieces) {
  TempDirForTest dir;
  const struct Case {
    std::string message, type, want;
  } cases[] = {
      {kAlternative, "", "Caf\xC3\xA9 soft" "break\r\n"},
      {kAlternative, "text/html", "<b>hi</b>"},
      {"Subject: plain\r\n\r\nline 1\r\n..dot\r\n.\r\nafter the end\r\n", "", "line 1\r\n.dot\r\n"},
      {"Subject: none\r\n", "", ""},
  };
  for (const Case& c : cases) {
    WriteFileForTest(dir.path() + "/m.eml", c.message);
    std::string got = "sentinel:";
    Status s = StreamMessageText(dir.path() + "/m.eml", [&](std::string_view piece) {
      got += piece;
      return true;
    }, c.type);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(got, "sentinel:" + c.want) << "got " << ShowForTest(got) << ", want " << ShowForTest(c.want);
  }
  WriteFileForTest(dir.path() + "/m.eml", "Subject: x\r\n\r\na\r\nb\r\n");
  int calls = 0;
  // The sink returns false on its first call, as calls is already 1 when compared. Had the walk
  // gone on, the second body line would have raised it to 2.
  Status refused = StreamMessageText(dir.path() + "/m.eml", [&](std::string_view) { return ++calls < 1; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::kIo);
  EXPECT_EQ(calls, 1) << "the walk goes on after a refusal";
  Status missing = StreamMessageText(dir.path() + "/missing.eml", [](std::string_view) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::kNotFound);
}

// A collector that shares its walk answers for each stop what
// ReadMessageText with that max_size gives: text, outcome, lines and
// charset, also when a limit the road fails on comes after a stop.
TEST(MessageTextTest, CollectorStopsAreReadMessageTextsMaxSizes) {
  std::string text_then_deep = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n"
                               "--b0\r\nContent-Type: text/plain; charset=latin1\r\n\r\n";
  for (int i = 0; i < 40; ++i) text_then_deep += "line number " + std::to_string(i) + "\r\n";
  for (int i = 0; i < 70; ++i) {
    text_then_deep += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" +
                      std::to_string(i + 1) + "\r\n\r\n";
  }
  const std::string messages[] = {kAlternative, text_then_deep, "Subject: x\r\n\r\nshort\r\n.\r\nafter\r\n",
                                  "Subject: empty\r\n"};
  const std::vector<size_t> stops = {1, 30, 200, 4096, 0};
  for (const std::string& message : messages) {
    for (const std::string_view type : {std::string_view(), std::string_view("text/html")}) {
      MessageTextCollector c(type, stops);
      MimeWalker walk(message);
      while (c.open()) {
        const MimeEvent e = walk.Next();
        c.Take(walk, e);
        if (e == MimeEvent::kHead) walk.DecodeBody(c.wants_body());
      }
      for (size_t i = 0; i < stops.size(); ++i) {
        std::string want;
        // The read leaves want_charset alone when no wanted part was met, which value_or("none")
        // mirrors on the collector's side.
        std::string want_charset = "none";
        int64_t want_lines = 0;
        const Result<bool> r = ReadMessageTextFromString(message, want, stops[i], want_lines, type, &want_charset);
        const Result<bool> got = c.Outcome(i);
        ASSERT_EQ(got.ok(), r.ok()) << "stop " << stops[i] << " of " << message.substr(0, 60);
        if (!r.ok()) {
          EXPECT_EQ(got.error().code, r.error().code);
          // A failed stop gives empty text even when the collector has gathered bytes for it, such
          // as the 630 above.
          EXPECT_EQ(c.Text(i), "");
          continue;
        }
        EXPECT_EQ(*got, *r) << "stop " << stops[i];
        EXPECT_EQ(c.Text(i), want) << "stop " << stops[i];
        EXPECT_EQ(c.Lines(i), want_lines) << "stop " << stops[i];
        EXPECT_EQ(c.Charset(i).value_or("none"), want_charset) << "stop " << stops[i];
      }
    }
  }
  // The depth limit comes after the first 30 bytes of text: those stops
  // read, the whole text fails.
  MessageTextCollector c("", {30, 0});
  MimeWalker walk(text_then_deep);
  while (c.open()) c.Take(walk, walk.Next());
  EXPECT_TRUE(c.Outcome(0).ok());
  EXPECT_FALSE(c.Outcome(1).ok());
}

}  // namespace
}  // namespace base
