/*
 * Takes stored messages apart through ExtractAttachments and checks the files, names, order and
 * cut that come back. A typical test writes a hand-made message under root(), extracts it into
 * work() and reads the files back from the paths in the result. Part and Multipart build messages
 * that share the boundary b, so parts written by hand for them must use that marker too. Some
 * tests also hold the result against Python's reading, and the last ones call the name list, the
 * sanitiser and the status setter directly.
 */
#include "antivirus/attachments.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "antivirus/antivirus_for_test.h"
#include "base/codecs/base64.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/connection.h"

namespace antivirus {
namespace {

class AttachmentsTest : public AntivirusTest {};

// The message of Python's corpus (nested multipart, a forwarded message
// with its own attachments, Base64 of two line widths, quoted-printable,
// 8-bit lines far over 255 bytes, lines beginning with ".", a uuencoded
// block whose last line begins with ".") decodes to the bytes Python's
// email package and uudecode give.
TEST_F(AttachmentsTest, CorpusMatchesPythonEmailAndUudecode) {
  const std::string ref = root() + "/corpus";
  ASSERT_EQ(RunTool({MAILSUITE_PYTHON, MAILSUITE_ATTACHMENT_CORPUS, ref}), 0)
      << "the corpus needs python3 and uuencode/uudecode (sharutils)";
  const std::string message = ReadFile(ref + "/message.eml");
  ASSERT_FALSE(message.empty());
  const std::string file = WriteFlat("corpus.tmp", message);

  const ExtractResult r = ExtractAttachments(file, work(), {});
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.cut, ExtractCut::kNone);
  std::vector<std::string> names;
  std::vector<const AttachmentObject*> named, uu;
  // Parts written under a generated name are passed over, because the reference lists hold named
  // parts alone. The pointers stay valid since r is const and outlives both vectors.
  for (const AttachmentObject& a : r.items) {
    if (a.kind == PartKind::kUuencoded) uu.push_back(&a);
    if (a.kind == PartKind::kMime && !a.generated) named.push_back(&a);
  }
  const std::vector<std::string> want_names = base::SplitTextLines(ReadFile(ref + "/names.txt"));
  ASSERT_EQ(named.size(), want_names.size());
  for (size_t i = 0; i < named.size(); ++i) {
    char n[32];
    // Reference files are numbered from 000 in the order of names.txt, so the third named part is
    // compared with named/002 and a swapped order fails too.
    std::snprintf(n, sizeof n, "%03zu", i);
    EXPECT_EQ(named[i]->name, want_names[i]);
    EXPECT_EQ(ReadFile(named[i]->file_name), ReadFile(ref + "/named/" + n)) << want_names[i];
    EXPECT_EQ(named[i]->size, static_cast<int64_t>(ReadFile(ref + "/named/" + n).size()));
    EXPECT_EQ(named[i]->source_file, file);
  }
  ASSERT_EQ(uu.size(), 1u);
  EXPECT_EQ(ReadFile(uu[0]->file_name), ReadFile(ref + "/uu/000"));
  // A uuencoded block comes back with an empty name and as generated, although its begin line
  // carries one, so it has to be recognised by its kind.
  EXPECT_TRUE(uu[0]->name.empty());
  EXPECT_TRUE(uu[0]->generated);
  for (const AttachmentObject& a : r.items) EXPECT_TRUE(base::IsStrictlyInside(work(), a.file_name)) << a.file_name;
}

// A message whose header has no Content-Type: the first "--word" line
// followed by a "Content-" line is taken as the marker.
TEST_F(AttachmentsTest, BoundaryIsGuessedWithoutTopLevelContentType) {
  // Two decoys precede the real marker: one has a space after the dashes, the other is followed by
  // a line that is no Content- field. Taking either would leave both parts unfound.
  const std::string file = WriteFlat("guess.tmp",
                                     "From: a@example.com\r\nSubject: no type\r\n\r\n"
                                     "-- not a marker\r\n"
                                     "--ab12\r\nnot a header line\r\n"
                                     "--guess\r\nContent-Type: text/plain; name=\"one.txt\"\r\n\r\nfirst\r\n"
                                     "--guess\r\nContent-Type: application/octet-stream; name=\"two.bin\"\r\n"
                                     "Content-Transfer-Encoding: base64\r\n\r\nQUJD\r\n"
                                     "--guess--\r\n");
  const ExtractResult r = ExtractAttachments(file, work(), {});
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].name, "one.txt");
  // The line break before a marker belongs to the marker, so the content is five bytes without a
  // CRLF.
  EXPECT_EQ(ReadFile(r.items[0].file_name), "first");
  EXPECT_EQ(r.items[1].name, "two.bin");
  EXPECT_EQ(ReadFile(r.items[1].file_name), "ABC");
}

// With no boundary, the message's own header describes the one part. Decoding runs on across the
// line break: UEsD gives 50 4B 03 and BA== gives 04.
TEST_F(AttachmentsTest, SinglePartMessageWithItsOwnNameIsOneFile) {
  const std::string file = WriteFlat("single.tmp",
                                     "From: a@example.com\r\nContent-Type: application/zip; name=\"a.zip\"\r\n"
                                     "Content-Transfer-Encoding: base64\r\n\r\nUEsD\r\nBA==\r\n");
  const ExtractResult r = ExtractAttachments(file, work(), {});
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].name, "a.zip");
  EXPECT_EQ(ReadFile(r.items[0].file_name), "PK\x03\x04");
  EXPECT_EQ(r.items[0].position, 0);
}

// Builds one part for Multipart. The name goes in as written, so a caller that needs quotes passes
// them itself. No transfer encoding is set, so the body is taken as it stands, and the CRLF after
// it is not content.
std::string Part(const std::string& disposition_name, const std::string& body) {
  return "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=" +
         disposition_name + "\r\n\r\n" + body + "\r\n";
}

// Each part must end in a line break, or the closing --b-- would not start a line of its own and
// would be read as content.
std::string Multipart(const std::string& parts) {
  return "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n" + parts + "--b--\r\n";
}

// Names from the message never lead a file out of the work folder and
// never replace another part's file.
TEST_F(AttachmentsTest, HostileNamesStayInsideTheWorkFolder) {
  // The quoted text is unescaped before it is cleaned, so the doubled backslash counts as one
  // character of the name, and the last case holds a real tab between "tab" and "here.txt".
  // Dropping only the slashes from ../../escape.txt leaves its two pairs of dots, hence four dots
  // in front.
  struct Case {
    std::string written;
    std::string name;  // "" when the part has no usable name
    const char* what;
  } cases[] = {
      {"\"same.txt\"", "same.txt", "first of two equal names"},
      {"\"same.txt\"", "same.txt", "second of two equal names"},
      {"\"../../escape.txt\"", "....escape.txt", "parent folders"},
      {"\"a/b:c?d*e<f>g|h\\\\i.txt\"", "abcdefghi.txt", "path and reserved characters"},
      {"\"..\"", "", "a name of two dots"},
      {"\".\"", "", "a name of one dot"},
      {"\"/etc/passwd\"", "etcpasswd", "absolute path"},
      {"\"=?utf-8?B?w6l0w6kucGRm?=\"", "\xc3\xa9t\xc3\xa9.pdf", "RFC 2047 encoded"},
      {"\"tab\there.txt\"", "tabhere.txt", "control character"},
  };
  std::string parts;
  int n = 0;
  for (const Case& c : cases) parts += Part(c.written, "content " + std::to_string(n++));
  // In the uuencoded line, # is 35 - 32 = 3 bytes, and 0V%T stands for 16, 54, 5 and 52, which
  // pack into 43 61 74, the text Cat.
  parts += "--b\r\nContent-Type: text/plain\r\n\r\nbegin 644 ../../../tmp/uu-escape\r\n#0V%T\r\n`\r\nend\r\n";
  const std::string file = WriteFlat("names.tmp", Multipart(parts));
  const ExtractResult r = ExtractAttachments(file, work(), {});
  std::vector<std::string> got;
  std::set<std::string> paths;
  for (const AttachmentObject& a : r.items) {
    EXPECT_TRUE(base::IsStrictlyInside(work(), a.file_name)) << a.file_name;
    paths.insert(a.file_name);
    // Generated names are not filtered out here, so the two dot-only cases must yield no item at
    // all: nine cases give seven names, and the uuencoded block makes eight files.
    if (a.kind == PartKind::kMime) got.push_back(a.name);
  }
  std::vector<std::string> want;
  for (const Case& c : cases) {
    if (!c.name.empty()) want.push_back(c.name);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(paths.size(), r.items.size()) << "every part has a file of its own";
  ASSERT_EQ(r.items.back().kind, PartKind::kUuencoded);
  EXPECT_EQ(ReadFile(r.items.back().file_name), "Cat");
  EXPECT_EQ(ReadFile(r.items[0].file_name), "content 0");
  EXPECT_EQ(ReadFile(r.items[1].file_name), "content 1");
  EXPECT_EQ(Entries(root()), (std::set<std::string>{"names.tmp", "work"})) << "nothing beside the work folder";
  EXPECT_EQ(Entries(work()).size(), r.items.size()) << "no reserved name left behind";
}

// A uuencoded block never replaces a file, not even a MIME part's of the
// same name, and ends at its "end" line.
TEST_F(AttachmentsTest, UuencodedBlockGetsAUniqueName) {
  // The same data line follows once more after "end"; the expected content Cat, not CatCat, shows
  // where the block stops.
  const std::string file = WriteFlat(
      "uu.tmp", Multipart(Part("cat.txt", "mime") + "--b\r\nContent-Type: text/plain\r\n\r\nbegin 644 cat.txt\r\n"
                                                      "#0V%T\r\n`\r\nend\r\n#0V%T\r\n"));
  const ExtractResult r = ExtractAttachments(file, work(), {});
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(ReadFile(r.items[0].file_name), "mime");
  EXPECT_EQ(ReadFile(r.items[1].file_name), "Cat");
  EXPECT_NE(r.items[0].file_name, r.items[1].file_name);
}

// With overwrite_existing the part takes over the exact path. The second run uses the defaults,
// finds a.txt taken, and must choose another path without touching what the first run wrote.
TEST_F(AttachmentsTest, OverwriteReplacesAnExistingFile) {
  base::WriteFileForTest(work() + "/a.txt", "old");
  const std::string file = WriteFlat("o.tmp", Multipart(Part("a.txt", "new")));
  ExtractOptions o;
  o.overwrite_existing = true;
  ExtractResult r = ExtractAttachments(file, work(), o);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].file_name, work() + "/a.txt");
  EXPECT_EQ(ReadFile(work() + "/a.txt"), "new");
  r = ExtractAttachments(file, work(), {});
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_NE(r.items[0].file_name, work() + "/a.txt");
  EXPECT_EQ(ReadFile(work() + "/a.txt"), "new");
}

// The parts are p0 to p201. The default limit lets p0 to p200 through, which are 201 files, so one
// name is left over.
TEST_F(AttachmentsTest, A202ndPartIsNotWrittenAndTheCutIsReported) {
  std::string parts;
  for (int i = 0; i < 202; ++i) parts += Part("p" + std::to_string(i) + ".bin", "x");
  const ExtractResult r = ExtractAttachments(WriteFlat("many.tmp", Multipart(parts)), work(), {});
  EXPECT_EQ(r.items.size(), 201u);
  EXPECT_EQ(r.items.back().name, "p200.bin");
  EXPECT_EQ(r.cut, ExtractCut::kFiles);
  EXPECT_EQ(r.unwritten_names, std::vector<std::string>{"p201.bin"});
}

// Every name past the file limit is listed, however many: a check of names
// must see the last one too.
TEST_F(AttachmentsTest, EveryNamePastTheFileLimitIsListed) {
  std::string parts;
  for (int i = 0; i < 6; ++i) parts += Part("p" + std::to_string(i) + ".bin", "x");
  parts += "--b\r\nContent-Type: text/plain\r\n\r\nbegin 644 /tmp/uu:name.exe\r\n`\r\nend\r\n";
  ExtractLimits limits;
  // With room for two files, p0 and p1 are written and the rest only named. The block's name loses
  // its folders first, giving uu:name.exe, and then the colon.
  limits.max_files = 2;
  const ExtractResult r = ExtractAttachments(WriteFlat("many.tmp", Multipart(parts)), work(), {}, limits);
  EXPECT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.unwritten_names, (std::vector<std::string>{"p2.bin", "p3.bin", "p4.bin", "p5.bin", "uuname.exe"}))
      << "a uuencoded block by the last component of its name, sanitised";
  std::string many;
  for (int i = 0; i < 1300; ++i) many += Part("q" + std::to_string(i) + ".bin", "x");
  const ExtractResult big = ExtractAttachments(WriteFlat("many2.tmp", Multipart(many)), work() + "2", {});
  ASSERT_EQ(big.unwritten_names.size(), 1300u - 201u);
  EXPECT_EQ(big.unwritten_names.back(), "q1299.bin");
}

// Ten thousand nested levels: the walk opens as many as its limit allows,
// the deeper markers are content, and the cut is reported.
TEST_F(AttachmentsTest, DeepNestingIsCutNotFollowed) {
  std::string m = "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=l0\r\n\r\n";
  // Each level opens the next one inside itself, so deep.txt ends up within 10001 levels, counted
  // from l0 to l10000.
  for (int i = 1; i <= 10000; ++i) {
    m += "--l" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=l" + std::to_string(i) +
         "\r\n\r\n";
  }
  m += "--l10000\r\nContent-Type: text/plain; name=\"deep.txt\"\r\n\r\ndeep\r\n--l10000--\r\n";
  // The outermost marker must still be recognised after the cut, where it ends everything left
  // open below it.
  m += "--l0\r\nContent-Type: text/plain; name=\"shallow.txt\"\r\n\r\nshallow\r\n--l0--\r\n";
  const ExtractResult r = ExtractAttachments(WriteFlat("deep.tmp", m), work(), {});
  EXPECT_EQ(r.cut, ExtractCut::kDepth);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].name, "shallow.txt");
  EXPECT_EQ(ReadFile(r.items[0].file_name), "shallow");
}

// A marker must stand alone on its line: a longer boundary that begins
// with an enclosing level's one is a level of its own.
TEST_F(AttachmentsTest, BoundaryThatExtendsTheOuterOneIsItsOwnLevel) {
  // The boundary x-1 begins with x, so a comparison by prefix would take --x-1 for a marker of the
  // outer level. The last marker has two blanks after it and must still close its level, or it
  // would end up in out.txt.
  const std::string m =
      "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=\"x\"\r\n\r\n"
      "--x\r\nContent-Type: multipart/mixed; boundary=\"x-1\"\r\n\r\n"
      "--x-1\r\nContent-Type: text/plain; name=\"in.txt\"\r\n\r\ninner\r\n--x-1--\r\n"
      "--x\r\nContent-Type: text/plain; name=\"out.txt\"\r\n\r\nouter\r\n--x--  \r\n";
  const ExtractResult r = ExtractAttachments(WriteFlat("x.tmp", m), work(), {});
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(ReadFile(r.items[0].file_name), "inner");
  EXPECT_EQ(ReadFile(r.items[1].file_name), "outer");
}

// A level left open ends at a marker of the level around it (RFC 2046),
// as Python's email reads it.
TEST_F(AttachmentsTest, OuterMarkerEndsAnOpenInnerLevel) {
  // No --in-- line exists, so the second --out has to end both a.txt and the level that holds it.
  const std::string m =
      "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=\"out\"\r\n\r\n"
      "--out\r\nContent-Type: multipart/alternative; boundary=\"in\"\r\n\r\n"
      "--in\r\nContent-Type: text/plain; name=\"a.txt\"\r\n\r\nA\r\n"
      "--out\r\nContent-Type: text/plain; name=\"b.txt\"\r\n\r\nB\r\n--out--\r\n";
  const std::string file = WriteFlat("open.tmp", m);
  const ExtractResult r = ExtractAttachments(file, work(), {});
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(ReadFile(r.items[0].file_name), "A");
  EXPECT_EQ(ReadFile(r.items[1].file_name), "B");
  const PythonView py = Python(file);
  ASSERT_NE(py.Named("a.txt"), nullptr);
  ASSERT_NE(py.Named("b.txt"), nullptr);
  EXPECT_EQ(py.Named("a.txt")->payload, "A");
  EXPECT_EQ(py.Named("b.txt")->payload, "B");
}

// A part header without its empty line ends before the next boundary
// line, as mail programs read it: the part after it is a part of its own,
// not more header of the first one.
TEST_F(AttachmentsTest, AHeaderWithoutItsEmptyLineEndsAtTheNextBoundary) {
  // Reading on to the first empty line would give the Base64 text to a.txt and hide the
  // executable. TVo= decodes to 4D 5A, the letters MZ.
  const std::string file = WriteFlat("open.tmp", Multipart(
      "--b\r\nContent-Type: text/plain; name=\"a.txt\"\r\n"
      "--b\r\nContent-Type: application/octet-stream; name=\"b.exe\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "TVo=\r\n"));
  const ExtractResult r = ExtractAttachments(file, work(), {});
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].name, "a.txt");
  EXPECT_EQ(ReadFile(r.items[0].file_name), "") << "a part without body";
  EXPECT_EQ(r.items[1].name, "b.exe");
  EXPECT_EQ(ReadFile(r.items[1].file_name), "MZ");
  const PythonView py = Python(file);
  ASSERT_NE(py.Named("b.exe"), nullptr);
  EXPECT_EQ(py.Named("b.exe")->payload, "MZ");
}

// A line longer than the walk holds comes in pieces: the part's bytes are
// all written, and nothing is cut.
TEST_F(AttachmentsTest, ALongLineIsWrittenWhole) {
  // This is one line of 20971520 bytes. The size check catches a lost piece as well as a line
  // break added between two pieces.
  const std::string line(20 * 1024 * 1024, 'x');
  const std::string file = WriteFlat("long.tmp", Multipart(Part("long.txt", line)));
  const ExtractResult r = ExtractAttachments(file, work(), {});
  EXPECT_EQ(r.cut, ExtractCut::kNone);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].size, static_cast<int64_t>(line.size()));
}

TEST_F(AttachmentsTest, WholeMessageOptionAddsNamelessPartsAndTheCopy) {
  const std::string m = Multipart(
      "--b\r\nContent-Type: text/plain\r\n\r\nplain body\r\n--b\r\nContent-Type: text/html\r\n\r\n<b>x</b>\r\n" +
      Part("a.bin", "A"));
  const std::string file = WriteFlat("whole.tmp", m);
  ExtractOptions o;
  o.include_whole_message = true;
  const ExtractResult r = ExtractAttachments(file, work(), o);
  // The nameless text parts become files too, and the copy of the message comes last, after the
  // parts.
  ASSERT_EQ(r.items.size(), 4u);
  EXPECT_TRUE(r.items[0].generated);
  EXPECT_EQ(ReadFile(r.items[0].file_name), "plain body");
  EXPECT_TRUE(base::EndsWithStr(".html", r.items[1].name));
  EXPECT_EQ(r.items[2].name, "a.bin");
  EXPECT_EQ(r.items[3].kind, PartKind::kWholeMessage);
  EXPECT_EQ(ReadFile(r.items[3].file_name), ReadFile(file));

  // Without the option only the named part and the html body are written.
  base::TempDirForTest other;
  // A fresh folder keeps names taken by the first run from altering this result. The plain text
  // body is the part that drops out.
  const ExtractResult plain = ExtractAttachments(file, other.path(), {});
  ASSERT_EQ(plain.items.size(), 2u);
  EXPECT_TRUE(plain.items[0].generated);
  EXPECT_EQ(plain.items[1].name, "a.bin");
}

// The opened field tells a message that could not be read from one without attachments, since
// items may be empty in both cases.
TEST_F(AttachmentsTest, UnreadableMessageGivesNoList) {
  const ExtractResult r = ExtractAttachments(root() + "/missing.tmp", work(), {});
  EXPECT_FALSE(r.opened);
  EXPECT_TRUE(r.items.empty());
}

TEST_F(AttachmentsTest, AttachmentNamesListNamedPartsAndLeaveNoFiles) {
  // The html body has only a generated name and the uuencoded block is no named MIME part, so
  // neither is listed. The quotes around b c.zip are header syntax and do not come back.
  const std::string m = Multipart("--b\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n" + Part("a.pdf", "1") +
                                  Part("\"b c.zip\"", "2") +
                                  "--b\r\nContent-Type: text/plain\r\n\r\nbegin 644 u.bin\r\n#0V%T\r\nend\r\n");
  EXPECT_EQ(GetAttachmentNames(WriteFlat("n.tmp", m)), "a.pdf, b c.zip");
  EXPECT_TRUE(Entries(temp()).empty());
  EXPECT_EQ(GetAttachmentNames(root() + "/missing.tmp"), "");
}

TEST_F(AttachmentsTest, SanitizeFileName) {
  // Characters are dropped before the dot check: "./" turns into "." and is then refused. Three
  // dots are an ordinary name and stay. An empty result stands for no usable name.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"report.pdf", "report.pdf"}, {"a/b\\c", "abc"}, {"..", ""}, {".", ""}, {"./", ""},
      {"...", "..."},               {"\"*?<>|:", ""}, {"x\x01y", "xy"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeFileName(c.in), c.out) << c.in;
}

TEST_F(AttachmentsTest, VirusStatusBitsAreOnlyAdded) {
  // The two calls set different bits and both must remain; a plain assignment would leave only the
  // second.
  delivery::Connection conn;
  SetVirusStatus(&conn, delivery::kVirusScanned);
  SetVirusStatus(&conn, delivery::kVirusClean);
  EXPECT_EQ(conn.virus.status, delivery::kVirusScanned | delivery::kVirusClean);
  SetVirusStatus(nullptr, delivery::kVirusInfected);  // no context: nothing
}

}  // namespace
}  // namespace antivirus
