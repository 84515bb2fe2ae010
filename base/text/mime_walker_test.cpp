/*
 * Walks small messages held as literals and compares the parts, events, cut bits and names with
 * expected ones. A table of cases feeds two tests: one checks the parts and that the line events
 * give the input back, the other that cutting the same input into pieces leaves the trace
 * unchanged. Most checks go through WalkForTest, which sums up a walk; tests that need the order
 * of events, a call between two events or a field the summary lacks step a MimeWalker themselves.
 * The later tests set small limits, read from files, feed by hand, switch decoding off and read
 * the table of road policies.
 */
#include "base/text/mime_walker.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/codecs/base64.h"
#include "base/test_support.h"
#include "base/text/mime_walker_for_test.h"

namespace base {
namespace {

// A part as a case expects it: "POSITION DEPTH TYPE[;name=N][;nested]" and
// its data.
std::vector<std::string> Parts(const WalkedMessage& m) {
  // Gives the parts one string each, in the order of their heads, so that a whole walk compares
  // with a list in one EXPECT_EQ. Encoding, embedded, complete and ambiguous are not in the
  // string: a case cannot see them change.
  std::vector<std::string> out;
  for (const WalkedPart& p : m.parts) {
    std::string s = std::to_string(p.position) + " " + std::to_string(p.depth) + " " + p.type;
    if (!p.name.empty()) s += ";name=" + p.name;
    // A part that opened a level has no body of its own, so no data is shown for it. A leaf gets
    // its brackets even when empty: "1 1 text/plain;name=a.txt []" is a part without bytes.
    if (p.nested) s += ";nested";
    else s += " [" + p.data + "]";
    out.push_back(s);
  }
  return out;
}

// Puts one entry on a line, for failure messages. Got and want go through the same function, so
// they can be compared line by line.
std::string Show(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += "  " + ShowForTest(s) + "\n";
  return out;
}

// One message and the parts it must give under the default limits. The positions in `want` need
// not be consecutive: the digest case expects 0, 1, 3 and 4, with an embedded header block read
// after the head at 1.
struct Case {
  const char* why;
  std::string message;
  std::vector<std::string> want;
};

// Append new cases at the end: FilesAndFeeding takes kCases[2] by its index. Keep them short, as
// SameWalkForEverySplit walks a message of n bytes more than n times. In the third case the empty
// line before "--b  " leaves one CR LF in the data, because only the last line end goes to the
// boundary, and "JVBE" and "Rg==" decode to "%PD" and "F".
const Case kCases[] = {
    {"a single part: the last line end is the part's",
     "Subject: s\r\n\r\nline 1\r\nline 2\r\n",
     {"0 0 text/plain [line 1\r\nline 2\r\n]"}},
    {"a last line without line end keeps none; LF-only lines",
     "Subject: s\n\nline 1\nline 2",
     {"0 0 text/plain [line 1\r\nline 2]"}},
    {"preamble and epilogue belong to no part; the line end before a boundary is the boundary's",
     "Content-Type: multipart/mixed; boundary=b\r\n\r\npre\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n\r\n"
     "--b  \r\nContent-Type: application/pdf; name=\"a.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBE\r\nRg==\r\n"
     "--b--\r\nepilogue\r\n",
     {"0 0 multipart/mixed;nested", "1 1 text/html [<p>x</p>\r\n]", "2 1 application/pdf;name=a.pdf [%PDF]"}},
    {"an outer boundary closes the inner level",
     "Content-Type: multipart/mixed; boundary=out\r\n\r\n--out\r\n"
     "Content-Type: multipart/alternative; boundary=in\r\n\r\n--in\r\nContent-Type: text/plain\r\n\r\ninner\r\n"
     "--out\r\nContent-Type: text/plain\r\n\r\nouter\r\n--out--\r\n",
     {"0 0 multipart/mixed;nested", "1 1 multipart/alternative;nested", "2 2 text/plain [inner]",
      "3 1 text/plain [outer]"}},
    {"a forwarded message: the embedded header stands for the part, also twice over",
     "Content-Type: multipart/mixed; boundary=f\r\n\r\n--f\r\nContent-Type: message/rfc822\r\n\r\n"
     "Subject: inner\r\nContent-Type: message/rfc822\r\n\r\nSubject: innermost\r\n"
     "Content-Type: text/plain; name=deep.txt\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
     "caf=C3=A9 soft=\r\nbreak  \r\n--f--\r\n",
     {"0 0 multipart/mixed;nested", "1 1 text/plain;name=deep.txt [caf\xC3\xA9 softbreak]"}},
    {"a part header without its empty line ends at the next boundary line",
     "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; name=a.txt\r\n"
     "--b\r\nContent-Type: text/plain\r\n\r\nvisible\r\n--b--\r\n",
     {"0 0 multipart/mixed;nested", "1 1 text/plain;name=a.txt []", "2 1 text/plain [visible]"}},
    {"the boundary guess of a message without a type",
     "Subject: guess\r\n\r\nbefore\r\n--abc\r\nContent-Type: text/plain; name=g.txt\r\n\r\nguessed\r\n--abc--\r\n",
     {"0 0 text/plain [before]", "1 1 text/plain;name=g.txt [guessed]"}},
    {"no guess: the next line is no Content- field, or the line holds a blank",
     "Subject: s\r\n\r\n--abc\r\nX-Other: 1\r\n-- abc\r\nContent-Type: text/plain\r\n",
     {"0 0 text/plain [--abc\r\nX-Other: 1\r\n-- abc\r\nContent-Type: text/plain\r\n]"}},
    {"no guess under a typed header",
     "Content-Type: text/plain\r\n\r\n--abc\r\nContent-Type: text/plain\r\n",
     {"0 0 text/plain [--abc\r\nContent-Type: text/plain\r\n]"}},
    {"the flat form: dot-stuffing and the end line; the line end before it is the part's",
     "Subject: s\r\n\r\n..dot\r\nx\r\n.\r\nafter the end\r\n",
     {"0 0 text/plain [.dot\r\nx\r\n]"}},
    {"Base64: groups span lines, '=' ends a group and decoding starts again, a group left short counts",
     "Content-Transfer-Encoding: base64\r\n\r\nQU\r\nJD\r\nQQ==Qg==\r\nQUI\r\n",
     {"0 0 text/plain [ABCABAB]"}},
    {"uuencode line by line",
     "Content-Transfer-Encoding: x-uuencode\r\n\r\nbegin 644 c.txt\r\n#0V%T\r\n`\r\nend\r\n",
     {"0 0 text/plain [Cat]"}},
    {"an empty message is one empty part", "", {"0 0 text/plain []"}},
    {"a boundary on any type opens a level, closing lines with blanks",
     "Content-Type: text/plain; boundary=\"x y\"\r\n\r\n--x y\r\n\r\none\r\n--x y-- \t\r\n",
     {"0 0 text/plain;nested", "1 1 text/plain [one]"}},
    // Lone CRs end lines as mail readers end them.
    {"a lone CR ends a boundary line and header lines",
     "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\rContent-Type: text/plain; name=a.exe\r"
     "Content-Transfer-Encoding: base64\r\rQUJD\r\n--b--\r\n",
     {"0 0 multipart/mixed;nested", "1 1 text/plain;name=a.exe [ABC]"}},
    {"a lone CR is the empty line that ends a header",
     "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: application/octet-stream; name=x.exe\r\n"
     "Content-Transfer-Encoding: base64\r\n\rQUJD\r\n--b--\r\n",
     {"0 0 multipart/mixed;nested", "1 1 application/octet-stream;name=x.exe [ABC]"}},
    {"every line ended by a lone CR; the CR before a boundary is the boundary's",
     "Content-Type: multipart/mixed; boundary=b\r\r--b\rContent-Type: text/plain\r\rl1\rl2\r--b\r\rl3\r--b--\r",
     {"0 0 multipart/mixed;nested", "1 1 text/plain [l1\rl2]", "2 1 text/plain [l3]"}},
    {"text and a boundary line on one line, a lone CR between",
     "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\ntext\r--b--\r\n",
     {"0 0 multipart/mixed;nested", "1 1 text/plain [text]"}},
    {"elsewhere a lone CR is a byte of the text",
     "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r--bb\ry\r\n--b--\r\n",
     {"0 0 multipart/mixed;nested", "1 1 text/plain [x\r--bb\ry]"}},
    {"a lone CR in a body without levels", "Subject: s\r\n\r\na\rb\r\n", {"0 0 text/plain [a\rb\r\n]"}},
    {"a '.' after a lone CR was never stuffed: no end line",
     "Subject: s\r.\r\n\r\nbody\r\n", {"0 0 text/plain [body\r\n]"}},
    // RFC 2046 5.1.5: in a digest a part without a type is a message.
    {"a part of a digest without Content-Type is message/rfc822",
     "Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nSubject: one\r\n"
     "Content-Type: application/octet-stream; name=x.exe\r\nContent-Transfer-Encoding: base64\r\n\r\nTVqQ\r\n"
     "--d\r\nContent-Type: text/plain\r\n\r\nplain\r\n--d\r\n\r\nSubject: bare\r\n\r\ntext\r\n--d--\r\n",
     {"0 0 multipart/digest;nested", "1 1 application/octet-stream;name=x.exe [MZ\x90]", "3 1 text/plain [plain]",
      "4 1 text/plain [text]"}},
    {"only the digest's own parts: a multipart inside it types its parts as text",
     "Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n"
     "--m\r\n\r\nFrom: x\r\n--m--\r\n--d--\r\n",
     {"0 0 multipart/digest;nested", "1 1 multipart/mixed;nested", "2 2 text/plain [From: x]"}},
};

// The parts alone would not show a lost preamble, epilogue or trailer line, since these belong to
// no part. Comparing the joined raw() with the message covers them, and the boundary lines as
// well.
TEST(MimeWalkerTest, PartsOfMessages) {
  for (const Case& c : kCases) {
    const WalkedMessage m = WalkForTest(c.message);
    EXPECT_EQ(Parts(m), c.want) << c.why << "\ngot\n" << Show(Parts(m)) << "want\n" << Show(c.want);
    EXPECT_EQ(m.raw, c.message) << c.why << ": the line events give the input back";
  }
}

// The walk is the same for every split of the input into pieces: one byte
// at a time, every split point in two, and random pieces.
TEST(MimeWalkerTest, SameWalkForEverySplit) {
  // The fixed seed gives the same numbers on every run, so a failure can be repeated. The
  // generator runs on from case to case, so a case added before others changes their pieces.
  std::mt19937 rng(20261214);
  for (const Case& c : kCases) {
    const WalkedMessage whole = WalkForTest(c.message);
    EXPECT_EQ(WalkForTest(c.message, {1}).trace, whole.trace) << c.why << ": byte by byte";
    // Both ends are included. A cut of 0 is fed as a piece of 1 byte, the same as a cut of 1; a
    // cut at the full size feeds the message in one go, and the end is known only from Finish.
    for (size_t cut = 0; cut <= c.message.size(); ++cut) {
      // The second size is larger than what remains, so the list is used once and never starts
      // over. An ASSERT is used because a broken case would otherwise fail again at nearly every
      // cut.
      const WalkedMessage two = WalkForTest(c.message, {cut, c.message.size() + 1});
      ASSERT_EQ(two.trace, whole.trace) << c.why << ": split at " << cut;
    }
    // Pieces of 1 to 17 bytes are shorter than most header lines, so cuts fall inside markers,
    // field names and CR LF pairs. The 32 sizes start over when a message is longer than their
    // sum.
    std::uniform_int_distribution<size_t> size(1, 17);
    std::vector<size_t> pieces;
    for (int i = 0; i < 32; ++i) pieces.push_back(size(rng));
    EXPECT_EQ(WalkForTest(c.message, pieces).trace, whole.trace) << c.why << ": random pieces";
  }
}

TEST(MimeWalkerTest, EventsAroundAPart) {
  // The walker keeps a view of the text and not a copy; a string literal lives long enough for
  // that. The second part has an empty header, so its first line is already the empty line that
  // ends it.
  MimeWalker w("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n.\r\n");
  std::vector<std::string> got;
  for (MimeEvent e = w.Next(); e != MimeEvent::kEnd; e = w.Next()) {
    switch (e) {
      case MimeEvent::kHeaderLine: got.push_back("header " + std::string(w.raw())); break;
      case MimeEvent::kHead: got.push_back("head " + std::to_string(w.head().position)); break;
      case MimeEvent::kContent: got.push_back("content " + std::string(w.raw())); break;
      case MimeEvent::kPartEnd: got.push_back("end"); break;
      case MimeEvent::kMarker: got.push_back(std::string("marker") + (w.closing() ? " closing" : "")); break;
      case MimeEvent::kTrailer: got.push_back("trailer"); break;
      // kNeedMore would end up here: a walker that has its whole text must not ask for more, and a
      // "?" in the list makes the comparison fail.
      default: got.push_back("?");
    }
  }
  // The order is what callers build on: the empty line comes before its head, and a part's end
  // before the boundary line that ended it. The top part has no "end", because it opened a level.
  // The content event keeps its CR LF in raw(), even though that line end is not part of the data.
  const std::vector<std::string> want = {
      "header Content-Type: multipart/mixed; boundary=b\r\n", "header \r\n", "head 0", "marker", "header \r\n",
      "head 1", "content x\r\n", "end", "marker closing", "trailer"};
  EXPECT_EQ(got, want) << Show(got);
  EXPECT_EQ(w.Next(), MimeEvent::kEnd) << "the end stays";
}

TEST(MimeWalkerTest, LimitsAndTheirCuts) {
  std::string deep = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  // The top header names b0 and each round opens one level more, up to b5, which makes six levels.
  // With max_depth 3, b0, b1 and b2 are opened; the part at index 3 names b3 and becomes a leaf
  // that holds the rest.
  for (int i = 0; i < 5; ++i) {
    deep += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) +
            "\r\n\r\n";
  }
  deep += "--b5\r\nContent-Type: text/plain\r\n\r\ndeep\r\n";
  MimeWalkLimits shallow;
  shallow.max_depth = 3;
  WalkedMessage m = WalkForTest(deep, {}, shallow);
  // Equality, not a bit test: passing one limit must not set the bit of another.
  EXPECT_EQ(m.cuts, kMimeCutDepth);
  ASSERT_EQ(m.parts.size(), 4u);
  EXPECT_FALSE(m.parts[3].nested) << "the fourth level is not opened";
  EXPECT_EQ(m.parts[3].data, "--b3\r\nContent-Type: multipart/mixed; boundary=b4\r\n\r\n--b4\r\n"
                             "Content-Type: multipart/mixed; boundary=b5\r\n\r\n--b5\r\n"
                             "Content-Type: text/plain\r\n\r\ndeep\r\n")
      << "its lines are body lines";

  std::string many = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  for (int i = 0; i < 5; ++i) many += "--b\r\n\r\npart " + std::to_string(i) + "\r\n";
  MimeWalkLimits few;
  // The message's own header counts too, so 3 leaves room for "part 0" and "part 1". The line end
  // before the next "--b" stays in the data, since that line no longer counts as a boundary.
  few.max_parts = 3;
  m = WalkForTest(many, {}, few);
  EXPECT_EQ(m.cuts, kMimeCutParts);
  ASSERT_EQ(m.parts.size(), 3u);
  EXPECT_EQ(m.parts[2].data, "part 1\r\n--b\r\n\r\npart 2\r\n--b\r\n\r\npart 3\r\n--b\r\n\r\npart 4\r\n");

  MimeWalkLimits small_head;
  // The first two lines take 14 + 25 = 39 bytes and fit into 40; the X-Long line does not, which
  // sets the cut bit. The type line is thus kept raw but, being the second line, lies past
  // max_lines.
  small_head.max_header_bytes = 40;
  small_head.header.max_lines = 1;
  m = WalkForTest("Subject: one\r\nContent-Type: text/html\r\nX-Long: 0123456789012345678901234567890\r\n\r\nbody\r\n",
                  {}, small_head);
  EXPECT_EQ(m.cuts, kMimeCutHeader);
  ASSERT_EQ(m.parts.size(), 1u);
  EXPECT_EQ(m.parts[0].type, "text/plain") << "fields past the header limits are not examined";
  EXPECT_EQ(m.parts[0].data, "body\r\n") << "...and never taken as body";

  // A line past the line limit comes in pieces; pieces are never
  // boundaries, so a long line cannot hide one either.
  MimeWalkLimits short_lines;
  // 48 is long enough for the header lines here (the longest is 43 bytes with its line end) and
  // too short for the Base64 line: 40 bytes encode to 56 characters, which come as 48 and then 8.
  short_lines.max_line_bytes = 48;
  const std::string long_b64 = EncodeBase64(std::string(40, 'z'));
  const std::string msg = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Transfer-Encoding: base64\r\n"
                          "\r\n" + long_b64 + "\r\n--b--\r\n";
  m = WalkForTest(msg, {}, short_lines);
  ASSERT_EQ(m.parts.size(), 2u);
  EXPECT_EQ(m.parts[1].data, std::string(40, 'z')) << "Base64 streams through the pieces";
  EXPECT_EQ(m.raw, msg);
  // The trace marks pieces and shows the text of each, so this also demands that a long line is
  // cut at the same places however the input arrives.
  EXPECT_EQ(WalkForTest(msg, {3}, short_lines).trace, m.trace);
}

TEST(MimeWalkerTest, FilesAndFeeding) {
  TempDirForTest dir;
  const std::string& text = kCases[2].message;
  WriteFileForTest(dir.path() + "/m.eml", text);
  Result<MimeWalker> w = MimeWalker::Open(dir.path() + "/m.eml");
  ASSERT_TRUE(w);
  std::string raw;
  for (MimeEvent e = w->Next(); e != MimeEvent::kEnd; e = w->Next()) {
    ASSERT_NE(e, MimeEvent::kNeedMore) << "a file walker reads by itself";
    // kHead and kPartEnd are not line events and bring no input of their own; adding raw() for
    // them would spoil the copy.
    if (e != MimeEvent::kHead && e != MimeEvent::kPartEnd) raw += w->raw();
  }
  EXPECT_EQ(raw, text);
  // A read error also ends the walk with kEnd, so the loop cannot tell it from the end of the
  // file. A caller has to ask error() afterwards.
  EXPECT_FALSE(w->error());
  Result<MimeWalker> missing = MimeWalker::Open(dir.path() + "/missing.eml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::kNotFound);
  Result<MimeWalker> folder = MimeWalker::Open(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, ErrorCode::kIo);

  MimeWalker fed;
  // Without input the walker waits; it does not take the message for empty until Finish is called.
  EXPECT_EQ(fed.Next(), MimeEvent::kNeedMore);
  fed.Feed("Subject: x\r\n");
  EXPECT_EQ(fed.Next(), MimeEvent::kHeaderLine);
  EXPECT_EQ(fed.Next(), MimeEvent::kNeedMore) << "the header may go on";
  // Finish ends the header without its empty line: the head comes, marked as not complete. The
  // part is a leaf, so its end follows although it had no body line.
  fed.Finish();
  EXPECT_EQ(fed.Next(), MimeEvent::kHead);
  EXPECT_FALSE(fed.head().complete);
  EXPECT_EQ(fed.Next(), MimeEvent::kPartEnd);
  EXPECT_EQ(fed.Next(), MimeEvent::kEnd);
}

TEST(MimeWalkerTest, ARoadMayLeaveABodyUndecoded) {
  const std::string text = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                           "QUJD\r\nRA\r\n--b\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD\r\n--b--\r\n";
  MimeWalker w(text);
  std::string raw, data;
  int heads = 0;
  for (MimeEvent e = w.Next(); e != MimeEvent::kEnd; e = w.Next()) {
    // The first head is the message's own, so the second is the first part. The call has to come
    // between this kHead and the next Next(). It holds for that part alone: the second part is
    // decoded without switching decoding on again.
    if (e == MimeEvent::kHead && ++heads == 2) w.DecodeBody(false);  // the first part's bytes are not wanted
    // "RA" is a Base64 group left short, whose byte "D" would come with kPartEnd. Adding the data
    // of both events shows that neither gives bytes for the part switched off; decoding everything
    // would give "ABCDABC".
    if (e == MimeEvent::kContent || e == MimeEvent::kPartEnd) data += w.data();
    if (e != MimeEvent::kHead && e != MimeEvent::kPartEnd) raw += w.raw();
  }
  EXPECT_EQ(data, "ABC") << "only the second part is decoded";
  EXPECT_EQ(raw, text) << "every line is given all the same";
}

// The boundary guess reads a line ahead; where that line lies beyond the
// bytes read so far from a file, reading it must not lose the line before.
TEST(MimeWalkerTest, GuessAcrossTheReadsOfAFile) {
  TempDirForTest dir;
  // The shifts move the end of the block through the line after the candidate: at 0 that line lies
  // wholly beyond it, at 7 the block ends after "Content", one byte short of the "Content-" the
  // guess looks for, and at 20 the prefix is complete but the line is not.
  for (size_t shift : {0u, 1u, 2u, 7u, 20u}) {
    std::string text = "Subject: guess\r\n\r\n";
    const std::string candidate = "--guessed-boundary\r\n";
    const size_t block = 64 * 1024;
    while (text.size() + candidate.size() + 80 < block - shift) text += std::string(70, 'f') + "\r\n";
    // Fills up so that the candidate's LF is exactly `shift` bytes before the end of the block;
    // the 2 is this line's own CR LF. The loop above stops with 29 to 100 bytes left, so after the
    // 20 of the candidate and these 2 the count is 7 to 78 and the unsigned subtraction cannot
    // wrap. A longer candidate needs the 80 in the loop looked at again.
    text += std::string(block - shift - candidate.size() - text.size() - 2, 'g') + "\r\n";
    text += candidate + "Content-Type: text/plain; name=x.txt\r\n\r\nguessed\r\n--guessed-boundary--\r\n";
    WriteFileForTest(dir.path() + "/m.eml", text);
    const WalkedMessage whole = WalkForTest(text);
    // Shows that the guess was made at all: two walks that both missed the marker would have equal
    // traces too.
    ASSERT_EQ(whole.parts.size(), 2u);
    EXPECT_EQ(whole.parts[1].name, "x.txt");
    EXPECT_EQ(whole.parts[1].data, "guessed");
    const std::optional<WalkedMessage> read = WalkFileForTest(dir.path() + "/m.eml");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->trace, whole.trace) << "candidate ending " << shift << " bytes before the end of the first read";
  }
}

// Every name a head's blocks give: the embedded message's name stands for
// a forwarded part, the forwarding part's own names stay among the others;
// a name past the limits of the fields examined is still read.
TEST(MimeWalkerTest, NamesOfAHead) {
  std::string filler;
  // 30 lines are well past the 10 that some cases allow for examined fields, and their 410 bytes
  // are past the 200 kept in the last case.
  for (int i = 0; i < 30; ++i) filler += "X-Filler: " + std::to_string(i) + "\r\n";
  const std::string part = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n";
  // A limit of 0 means that the default stays, so these cases cannot test a limit of zero itself.
  // `others` is compared in order: the name from Content-Disposition is expected before the one
  // from Content-Type, although it stands later in the header.
  const struct {
    const char* why;
    std::string message;
    std::string name;
    std::vector<std::string> others;
    size_t max_lines;  // of the fields examined (0: the default)
    size_t max_header_bytes;  // 0: the default
    bool unread;       // names_unread
  } cases[] = {
      {"a forwarded message names itself; the part's own names stay",
       part + "Content-Type: message/rfc822; name=outer.eml\r\n"
       "Content-Disposition: attachment; filename=fwd.eml\r\n\r\n"
       "Subject: inner\r\nContent-Type: application/pdf; name=inner.pdf\r\n\r\n%PDF\r\n--b--\r\n",
       "inner.pdf", {"fwd.eml", "outer.eml"}, 0, 0, false},
      {"the same name in both blocks is given once",
       part + "Content-Type: message/rfc822; name=same.eml\r\n\r\n"
       "Content-Type: text/plain; name=same.eml\r\n\r\nx\r\n--b--\r\n",
       "same.eml", {}, 0, 0, false},
      {"a long header (2 100 lines) is examined whole",
       part + [] {
         std::string lines;
         for (int i = 0; i < 2100; ++i) lines += "X-Filler: " + std::to_string(i) + "\r\n";
         return lines;
       }() + "Content-Disposition: attachment; filename=late.exe\r\n\r\nMZ\r\n--b--\r\n",
       "late.exe", {}, 0, 0, false},
      {"a name after more lines than the fields examined is read again from the raw header",
       part + filler + "Content-Disposition: attachment; filename=late.exe\r\n\r\nMZ\r\n--b--\r\n",
       "late.exe", {}, 10, 0, false},
      {"a type after them may hide parts and their names",
       part + filler + "Content-Type: application/octet-stream; name=late.exe\r\n\r\nMZ\r\n--b--\r\n",
       "late.exe", {}, 10, 0, true},
      {"the end of a type folded past them too",
       part + "Content-Type: multipart/mixed;\r\n" + [] {
         std::string folded;
         for (int i = 0; i < 30; ++i) folded += " p" + std::to_string(i) + "=1;\r\n";
         return folded;
       }() + " boundary=in\r\n\r\nx\r\n--b--\r\n", "", {}, 10,
       0, true},
      {"a name past the bytes kept cannot be read",
       part + filler + "Content-Disposition: attachment; filename=late.exe\r\n\r\nMZ\r\n--b--\r\n", "", {}, 10, 200,
       true},
  };
  for (const auto& c : cases) {
    MimeWalkLimits limits;
    if (c.max_lines != 0) limits.header.max_lines = c.max_lines;
    if (c.max_header_bytes != 0) limits.max_header_bytes = c.max_header_bytes;
    MimeWalker w(c.message, limits);
    std::vector<MimePartHead> leaves;
    for (MimeEvent e = w.Next(); e != MimeEvent::kEnd; e = w.Next()) {
      // Copies the head, since head() refers to the walker's own record, which later parts reuse.
      // Heads that opened a level are left out: here that is the outer multipart, so one leaf
      // remains to be checked.
      if (e == MimeEvent::kHead && !w.head().nested) leaves.push_back(w.head());
    }
    ASSERT_EQ(leaves.size(), 1u) << c.why;
    EXPECT_EQ(leaves[0].names.name, c.name) << c.why;
    EXPECT_EQ(leaves[0].fields.file_name, c.name) << c.why << ": the fields name the part alike";
    EXPECT_EQ(leaves[0].names.others, c.others) << c.why;
    EXPECT_EQ(leaves[0].names_unread, c.unread) << c.why;
  }
}

// Pins one column of the table for each road, so the other one can change without a failure here.
// A changed entry changes what that road does with a message past the limits.
TEST(MimeWalkerTest, RoadPolicies) {
  EXPECT_EQ(RoadPolicy(MimeRoad::kMessageText).past_structure, PastLimit::kFail);
  EXPECT_EQ(RoadPolicy(MimeRoad::kPartScan).past_structure, PastLimit::kGoOn);
  EXPECT_EQ(RoadPolicy(MimeRoad::kHeaderFooter).past_fields, PastLimit::kLeaveAlone);
  EXPECT_EQ(RoadPolicy(MimeRoad::kAttachments).past_structure, PastLimit::kWholeToo);
  EXPECT_EQ(RoadPolicy(MimeRoad::kCleaning).past_fields, PastLimit::kFail);
}

}  // namespace
}  // namespace base
