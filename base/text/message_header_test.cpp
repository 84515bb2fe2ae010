/*
 * Runs the header readers and writers on small and over-sized messages and compares what they
 * return or write with values spelled out here. The reader tests without a fixture work mostly on
 * texts in memory, while the tests of HeaderFileTest write a message into a temporary folder, run
 * one change on it and read the copy back. Most copies take the default name, the input's name
 * plus ".tmp", so a later change of the same file replaces the earlier copy. Each copy must
 * therefore be checked before the next change runs.
 */
#include "base/text/message_header.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_support.h"

namespace base {
namespace {

// Runs one search over a text in memory. Each call makes its own LineReader, since a reader moves
// forward as it is used and a second search on it would not start at the first line. The result
// owns its string, so it stays valid when the reader is gone.
HeaderFieldValue Field(std::string_view message, std::string_view name, HeaderMode mode = HeaderMode::kFirst,
                       std::string_view after = {}, const HeaderLimits& limits = {}) {
  LineReader in(message);
  return ReadHeaderField(in, name, mode, after, limits);
}

// Covers matching, folding, the three modes, the start line and the limits in one table. A new
// rule for reading a field usually needs just one more row.
TEST(HeaderFieldTest, Table) {
  std::string long_header, many;
  for (int i = 0; i < 2048; ++i) long_header += "X-Filler: " + std::to_string(i) + "\r\n";
  for (int i = 0; i < 65536; ++i) many += "X: " + std::to_string(i) + "\r\n";
  // `want` is compared byte for byte, so rows for kAll spell out each CR LF and the closing byte
  // 255. A hex escape takes in every hex digit after it: "\xFF" may stand before "received", but
  // before a letter from a to f or a digit the literal would have to be split.
  const struct Case {
    std::string message, name;
    HeaderMode mode;
    std::string after;
    bool found;
    std::string want;
    const char* why;
  } cases[] = {
      {"Subject: Hello\r\n world\r\n\r\nbody", "Subject: ", HeaderMode::kFirst, "", true, "Hello world",
       "unfolding keeps the folding blank"},
      {"Subject: a\r\n\tb\r\n  c\r\nTo: x\r\n\r\n", "subject:", HeaderMode::kFirst, "", true, "a\tb  c", ""},
      {"subject:   Hi  \r\n\r\n", "SUBJECT: ", HeaderMode::kFirst, "", true, "Hi", "case and trimming"},
      {"Subject: one\r\nSubject: two\r\n\r\n", "Subject: ", HeaderMode::kFirst, "", true, "one", ""},
      {"Subject: one\r\nSubject: two\r\n\r\n", "Subject: ", HeaderMode::kLast, "", true, "two", ""},
      {"Received: a\r\n\tb\r\nX: y\r\nreceived:c\r\n\r\n", "Received: ", HeaderMode::kAll, "", true,
       "Received: a\r\n\tb\r\n\xFFreceived:c\r\n\xFF", "raw lines, the name as written"},
      {"X: 1\r\n--part\r\nX: 2\r\n\r\n", "X:", HeaderMode::kFirst, "--PART", true, "2", "after a start line"},
      {"X: 1\r\n\r\n", "X:", HeaderMode::kFirst, "--part", false, "", "the start line never comes"},
      {"From: a\nSubject: lf only\n\nSubject: body\n", "Subject:", HeaderMode::kFirst, "", true, "lf only", ""},
      {"From: a\r\n\r\nSubject: body\r\n", "Subject:", HeaderMode::kFirst, "", false, "", "the body is not header"},
      {"From: a\r\n \t \r\nSubject: x\r\n", "Subject:", HeaderMode::kFirst, "", true, "x",
       "a line of blanks continues the field before it"},
      {long_header + "Subject: late\r\n\r\n", "Subject:", HeaderMode::kFirst, "", true, "late",
       "a long header is read through (2 048 lines, 30 KB)"},
      {many + "Subject: late\r\n\r\n", "Subject:", HeaderMode::kFirst, "", false, "", "65 536 lines at most"},
      {"X-Subject: no\r\n\r\n", "Subject:", HeaderMode::kFirst, "", false, "", "names compare at the line start"},
      {"Subject:", "Subject:", HeaderMode::kFirst, "", true, "", "no line end, no value"},
      {"", "Subject:", HeaderMode::kFirst, "", false, "", ""},
      {"To: a\r\n", "", HeaderMode::kFirst, "", false, "", "an empty name finds nothing"},
  };
  for (const Case& c : cases) {
    const HeaderFieldValue got = Field(c.message, c.name, c.mode, c.after);
    // The message is cut to 60 bytes here because two of the rows hold thousands of lines, which
    // would swamp the failure output.
    EXPECT_EQ(got.found, c.found) << c.why << ": " << ShowForTest(c.message.substr(0, 60));
    EXPECT_EQ(got.value, c.want) << c.why << ": got " << ShowForTest(got.value) << ", want " << ShowForTest(c.want);
  }
  HeaderLimits tight;
  // The X-Long line takes 8 + 13 + 2 = 23 bytes with its line end, which is past 20, so a Subject
  // after it is not reached. In the other order Subject ends at byte 12, inside the limit, and is
  // found.
  tight.max_bytes = 20;
  EXPECT_FALSE(Field("X-Long: 0123456789abc\r\nSubject: x\r\n", "Subject:", HeaderMode::kFirst, "", tight).found);
  EXPECT_TRUE(Field("Subject: x\r\nX-Long: 0123456789abc\r\n", "Subject:", HeaderMode::kFirst, "", tight).found);
}

// A header block without the fields of one prefix: their continuation
// lines go with them, every other line stays with its own line end.
TEST(HeaderFieldTest, HeaderLinesWithout) {
  // `block` may run on past the empty line, as in the first row: neither that line nor the body
  // after it belongs in `want`.
  const struct {
    std::string block, want;
    const char* why;
  } cases[] = {
      {"From: a\r\nContent-Type: text/plain;\r\n\tname=x\r\nSubject: s\n\r\nbody\r\n", "From: a\r\nSubject: s\n",
       "a folded field goes whole; an LF line end stays as it is"},
      {"content-transfer-encoding: base64\r\nX: 1\r\n", "X: 1\r\n", "case ignored, no empty line"},
      {" folded first\r\nContent-ID: <a>\r\n", " folded first\r\n", "a folded first line belongs to no field"},
      {"", "", "empty"},
  };
  for (const auto& c : cases) {
    // The prefix has no colon, so one call drops Content-Type, Content-Transfer-Encoding and
    // Content-ID alike.
    const std::string got = HeaderLinesWithout(c.block, "Content-");
    EXPECT_EQ(got, c.want) << c.why << ": got " << ShowForTest(got) << ", want " << ShowForTest(c.want);
  }
}

// Reads the same text from a file and from memory in step, so any difference comes from refilling
// the file buffer and not from the line rules.
TEST(HeaderFieldTest, LinesAcrossReadBlocks) {
  TempDirForTest dir;
  // Lines of every length around the reader's 64 KiB blocks give the same
  // lines from a file as from memory.
  std::string text;
  // Odd lengths end with LF and even ones with CR LF. The first three lines take 65532 + 2 + 2
  // bytes, so the third line end closes exactly at byte 65536; the lines of 65536 and 131073 bytes
  // are longer than one block or two.
  for (size_t n : {65530u, 1u, 0u, 65536u, 3u, 131073u, 7u}) text += std::string(n, 'x') + (n % 2 ? "\n" : "\r\n");
  text += "tail without line end";
  WriteFileForTest(dir.path() + "/m", text);
  Result<LineReader> file = LineReader::Open(dir.path() + "/m");
  ASSERT_TRUE(file);
  LineReader memory(text);
  MessageLine a, b;
  size_t count = 0;
  while (memory.Next(a)) {
    // The views in `a` and `b` last only until the next call of Next on their reader, so both
    // lines are compared before either reader moves on.
    ASSERT_TRUE(file->Next(b)) << count;
    ASSERT_EQ(a.raw, b.raw) << count;
    ASSERT_EQ(a.text, b.text) << count;
    EXPECT_EQ(memory.offset(), file->offset());
    ++count;
  }
  // The loop ends when the memory reader does; this shows that the file has no further line
  // either.
  EXPECT_FALSE(file->Next(b));
  // Seven lines with a line end, the empty one included, and the tail without one.
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(file->offset(), text.size());

  // The first line has 65530 bytes and CutLongLines is off by default, so the reading stops before
  // any line is handed out.
  LineReader small(text, 1000);
  ASSERT_FALSE(small.Next(a));
  ASSERT_TRUE(small.error());
  EXPECT_EQ(small.error()->code, ErrorCode::kCorrupt) << "a line past the limit stops the reading";
  EXPECT_FALSE(LineReader::Open(dir.path() + "/missing"));
}

// GoogleTest makes a new fixture object for each test, so files written by one test are not in the
// `dir_` of another.
class HeaderFileTest : public ::testing::Test {
 protected:
  // Returns the full path, ready for the functions under test. Loops call it again with the same
  // name and count on the old content being replaced.
  std::string Write(const std::string& name, std::string_view content) {
    const std::string path = dir_.path() + "/" + name;
    WriteFileForTest(path, content);
    return path;
  }
  // Lists the folder in sorted order, because readdir promises none and two listings are compared
  // for equality.
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.path().c_str());
    while (dirent* e = readdir(d)) {
      // Names that begin with a dot are kept, except the two folder entries "." and "..": a hidden
      // temporary file left behind has to show up in the list.
      if (e->d_name[0] != '.' || (std::string(e->d_name) != "." && std::string(e->d_name) != "..")) {
        names.emplace_back(e->d_name);
      }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDirForTest dir_;
};

TEST_F(HeaderFileTest, Readers) {
  const std::string m = Write("m.eml",
                              "Received: from a\r\nSubject: =?koi8-r?B?8NLJ18XU?=\r\n"
                              "Content-Type: text/plain;\r\n charset=\"windows-1251\"\r\n\r\nbody\r\n");
  // The encoded word comes back as written; reading a field does not decode it.
  EXPECT_EQ(GetFileHeaderStr(m, "Subject: "), "=?koi8-r?B?8NLJ18XU?=");
  // Only the line break goes when the field is unfolded, so the single blank before "charset" is
  // the one that began the second line.
  EXPECT_EQ(GetFileHeader(m, "content-type:"), "text/plain; charset=\"windows-1251\"");
  EXPECT_EQ(GetMessageCharset(m), "windows-1251");
  // The '?' of "Why?" comes before "=?" and must not count as one of the two that enclose the
  // charset.
  EXPECT_EQ(GetMessageCharset(Write("s.eml", "Subject: Why? =?koi8-r?B?8NLJ18XU?=\r\n\r\n")), "koi8-r");
  EXPECT_EQ(GetMessageCharset(Write("n.eml", "Subject: plain\r\n\r\n")), "");
  const std::string flat = Write("flat.eml", "Subject: a\r\n.\r\nX-Late: v\r\n\r\n");
  EXPECT_EQ(GetFileHeaderStr(flat, "Subject: "), "a");
  EXPECT_EQ(GetFileHeaderStr(flat, "X-Late: "), "") << "a line after the end line is no field";
  // GetFileHeaderStr gives "" for a missing file as for a missing field; a caller that must tell
  // them apart needs ReadFileHeaderField, whose error is checked next.
  EXPECT_EQ(GetFileHeaderStr(dir_.path() + "/missing", "Subject:"), "");
  Result<HeaderFieldValue> missing = ReadFileHeaderField(dir_.path() + "/missing", "Subject:");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::kNotFound);

  Result<std::string> lines = LoadHeaderLines(Write("lf.eml", "A: 1\nB: 2\n\nbody\n"));
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, "A: 1\r\nB: 2\r\n");
  std::string many;
  // 65 600 lines are 64 over the limit, so the count below shows where loading stopped and not
  // where the file ended.
  for (int i = 0; i < 65600; ++i) many += "X: " + std::to_string(i) + "\r\n";
  lines = LoadHeaderLines(Write("many.eml", many + "\r\n"));
  ASSERT_TRUE(lines);
  EXPECT_EQ(std::count(lines->begin(), lines->end(), '\n'), 65537) << "the 65 537th line is still included";
}

// Each shape of message file, each change: the new file is the expected
// header followed by the old body byte for byte.
TEST_F(HeaderFileTest, WritersKeepEveryBodyByte) {
  // The length is given because the text holds a zero byte: built from the literal alone, the
  // string would end after 29 of its 36 bytes.
  const std::string binary_body = std::string("line\r\n\r\nSubject: not header\r\n\0\xFF\r\rend", 36);
  std::string padding;
  for (int i = 0; i < 3000; ++i) padding += "Received: from relay" + std::to_string(i) + ".example.net by mx\r\n";
  padding += "X-Pad: " + std::string(100 * 1024, 'p') + "\r\n";
  // The three parts joined are the file. `separator` is the empty line, or "" where the file has
  // none; an end line "." and all that follows it count as `body`, since writers must keep them
  // behind the header.
  const struct Shape {
    const char* name;
    std::string header, separator, body;
  } shapes[] = {
      {"crlf", "Subject: Old\r\nFrom: a@b\r\n", "\r\n", binary_body},
      {"a long header: 3 000 Received lines and a line of 100 KB", "Subject: Old\r\nFrom: a@b\r\n" + padding,
       "\r\n", "body"},
      {"lf only", "Subject: Old\nFrom: a@b\n", "\n", "body\nmore\n\n"},
      {"folded first line", "Subject: Old\r\n continued\r\nFrom: a@b\r\n", "\r\n", "x"},
      {"a line of blanks continues the header", "Subject: Old\r\nFrom: a@b\r\n  \r\n", "\r\n", "body"},
      {"no body", "Subject: Old\r\nFrom: a@b\r\n", "\r\n", ""},
      {"no empty line", "Subject: Old\r\nFrom: a@b\r\n", "", ""},
      {"no final line end", "Subject: Old\r\nFrom: a@b", "", ""},
      {"empty file", "", "", ""},
      // Flat messages end with a line ".": without an empty line the
      // header ends before it, and the end line stays last.
      {"flat, no empty line", "Subject: Old\r\nFrom: a@b\r\n", "", ".\r\n"},
      {"flat, lf only, no empty line", "Subject: Old\nFrom: a@b\n", "", ".\n"},
      {"end line inside the header", "Subject: Old\r\nFrom: a@b\r\n", "", ".\r\nX-Late: v\r\n\r\nbody\r\n"},
      {"only an end line", "", "", ".\r\n"},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const std::string file = Write("m.eml", s.header + s.separator + s.body);
    // An added line takes the line end of the file's first line. Looking for any CR LF gives the
    // same answer here because no shape mixes line ends; the empty header falls to CR LF.
    const std::string eol = s.header.find("\r\n") != std::string::npos || s.header.empty() ? "\r\n" : "\n";
    // A last header line without a line end is completed before anything follows it: "From: a@b"
    // becomes "From: a@b" with CR LF in the "no final line end" shape.
    const std::string old_lines = s.header.empty() || s.header.back() == '\n' ? s.header : s.header + eol;
    // A file without an empty line gets one in the copy, and this is expected of every change,
    // even one that finds no field to replace.
    const std::string sep = s.separator.empty() ? eol : s.separator;
    std::string rest = old_lines;  // the header without its Subject field
    // Cutting up to "From:" removes Subject together with its continuation lines. This relies on
    // each non-empty header starting with Subject and having From right after it, so a new shape
    // must keep that order.
    rest.erase(0, rest.find("From:"));
    if (s.header.empty()) rest.clear();
    // The lambdas refer to `file` and run only in the loop below. A replaced field carries the
    // name given by the caller, hence "subject: New" although the file says "Subject".
    const struct Change {
      const char* what;
      std::function<Result<std::string>()> run;
      std::string want_header;
    } changes[] = {
        {"add at top", [&] { return AddHeaderField(file, "X-New: ", " v ", "", true); }, "X-New: v" + eol + old_lines},
        {"add at end", [&] { return AddHeaderField(file, "X-New: ", "v", "", false); }, old_lines + "X-New: v" + eol},
        {"replace", [&] { return ReplaceHeaderField(file, "subject: ", "New", false, "", false); },
         s.header.empty() ? "" : rest + "subject: New" + eol},
        {"remove", [&] { return RemoveHeaderField(file, "SUBJECT:", ""); }, rest},
        {"replace missing", [&] { return ReplaceHeaderField(file, "X-None: ", "v", false, "", false); }, old_lines},
        {"add missing", [&] { return ReplaceHeaderField(file, "X-None: ", "v", true, "", false); },
         old_lines + "X-None: v" + eol},
    };
    // All six changes start from the same input, which works only because writers leave the old
    // file alone; the check after the loop confirms it.
    for (const Change& c : changes) {
      Result<std::string> out = c.run();
      ASSERT_TRUE(out) << c.what << ": " << out.error().message;
      EXPECT_EQ(*out, file + ".tmp");
      const std::string got = ReadFileForTest(*out);
      const std::string want = c.want_header + sep + s.body;
      EXPECT_EQ(got, want) << c.what << ": got " << ShowForTest(got) << ", want " << ShowForTest(want);
    }
    EXPECT_EQ(ReadFileForTest(file), s.header + s.separator + s.body) << "the old file is never changed";
  }
}

// A last header line without its line end that ends with a lone CR keeps
// its text when it is completed: it must not turn into the empty line that
// ends the header, with the new field after it.
TEST_F(HeaderFileTest, ACompletedLastLineKeepsItsLoneCr) {
  // The first two texts end in a line of one blank or TAB and a CR, the third in the field line
  // itself.
  for (const char* text : {"Subject: v\n \r", "Subject: v\r\n\t\r", "Subject: v\r"}) {
    SCOPED_TRACE(ShowForTest(text));
    const std::string file = Write("cr.eml", text);
    for (bool at_top : {false, true}) {
      Result<std::string> out = AddHeaderField(file, "X-New: ", "v", "", at_top);
      ASSERT_TRUE(out) << out.error().message;
      // The copy is read back instead of compared by bytes: if the completed line ended the
      // header, a field added after it would belong to the body and read as "".
      EXPECT_EQ(GetFileHeaderStr(*out, "X-New: "), "v") << "got " << ShowForTest(ReadFileForTest(*out));
    }
    Result<std::string> out = ReplaceHeaderField(file, "X-New: ", "v", true, "", false);
    ASSERT_TRUE(out);
    EXPECT_EQ(GetFileHeaderStr(*out, "X-New: "), "v") << "got " << ShowForTest(ReadFileForTest(*out));
  }
}

// A lone CR ends a header line, as mail readers (and the MIME walk) end
// header lines: the fields read and rewritten are the ones they see, and a
// "." after a lone CR (never dot-stuffed) is no end line.
TEST_F(HeaderFileTest, ALoneCrEndsAHeaderLine) {
  // The header is "From: a@b", "Subject: old" and " X", each ended by a lone CR; the next CR alone
  // is the empty line, and the second Subject is body.
  const std::string file = Write("cr.eml", "From: a@b\rSubject: old\r X\r\rSubject: body\r\nmore\r\n");
  EXPECT_EQ(GetFileHeaderStr(file, "From: "), "a@b");
  EXPECT_EQ(GetFileHeaderStr(file, "Subject: "), "old X") << "folded across a lone CR";
  EXPECT_EQ(GetFileHeader(file, "Subject: ", HeaderMode::kLast), "old X") << "the body begins after the lone CR";
  EXPECT_EQ(GetFileHeaderStr(Write("dot.eml", "X: 1\r.\r\nSubject: s\r\n\r\n"), "Subject: "), "s");
  Result<std::string> lines = LoadHeaderLines(file);
  ASSERT_TRUE(lines);
  // Loaded lines get CR LF in place of the lone CR, while the writers below keep the CR of lines
  // they do not change.
  EXPECT_EQ(*lines, "From: a@b\r\nSubject: old\r\n X\r\n");

  Result<std::string> out = ReplaceHeaderField(file, "Subject: ", "[Spam] old", true, "", false);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(ReadFileForTest(*out), "From: a@b\rSubject: [Spam] old\r\n\rSubject: body\r\nmore\r\n")
      << "the lines kept keep their line ends, the body its bytes";
  out = AddHeaderField(Write("last.eml", "From: a@b\r"), "X-New: ", "v", "", false);
  ASSERT_TRUE(out);
  EXPECT_EQ(ReadFileForTest(*out), "From: a@b\rX-New: v\r\n\r\n") << "a last line ended by a lone CR is whole";

  // Removing the field between a lone-CR line and a bare-LF empty line
  // keeps the empty line: the header still ends where it ended.
  for (const char* end_of_header : {"\n", "\n.\n"}) {
    SCOPED_TRACE(end_of_header);
    // Dropping the X-Old line alone would put the CR after "a@b" next to the LF of the empty line.
    // The two would read as one CR LF, the empty line would be gone and "Subject: body" would
    // become a header field.
    const std::string removed = Write("removed.eml", std::string("From: a@b\rX-Old: v\n") + end_of_header + "Subject: body\n");
    out = RemoveHeaderField(removed, "X-Old: ", "");
    ASSERT_TRUE(out) << out.error().message;
    // The copy ends the From line with a full CR LF, so the LF after it is still an empty line of
    // its own.
    EXPECT_EQ(ReadFileForTest(*out), std::string("From: a@b\r\n") + end_of_header + "Subject: body\n");
    EXPECT_EQ(GetFileHeaderStr(*out, "Subject: "), "");
  }

  // A "." after a lone CR is a header line; removing the field before it
  // must not make it the end line, which would cut the header there.
  out = RemoveHeaderField(Write("dotted.eml", "X-Old: v\r.\nSubject: s\n\nbody\n"), "X-Old: ", "");
  ASSERT_TRUE(out) << out.error().message;
  // With X-Old gone the "." is the first line of the file, so it is written as ".."; the Subject
  // after it can still be read.
  EXPECT_EQ(ReadFileForTest(*out), "..\nSubject: s\n\nbody\n");
  EXPECT_EQ(GetFileHeaderStr(*out, "Subject: "), "s");
}

// A "." after a bare LF is no end of data to an SMTP peer; an edit must not
// make one (CR LF "." CR LF) that the file did not have, or what follows
// would be read as a new SMTP dialogue.
TEST_F(HeaderFileTest, EditsMakeNoNewEndOfData) {
  const auto ends = [](const std::string& t) {
    // A "." line at the very start counts too, as no CR LF stands before it for the search to
    // match.
    size_t n = t.rfind(".\r\n", 0) == 0 ? 1 : 0;
    // The search goes on one byte after each match, so two end lines that share a CR LF are both
    // counted.
    for (size_t at = t.find("\r\n.\r\n"); at != std::string::npos; at = t.find("\r\n.\r\n", at + 1)) ++n;
    return n;
  };
  // In the first text, dropping "To: b" with its LF and nothing more would join "From: a" CR LF to
  // the "." line and raise the count from 1 to 2.
  for (const char* text : {"From: a\r\nTo: b\n.\r\nRCPT TO:<x@evil>\r\n\r\nbody\r\n.\r\n", "To: b\n.\r\n",
                           "From: a\r\nTo: b\r\n.\r\n", "To: b\n.\nx\n"}) {
    SCOPED_TRACE(ShowForTest(text));
    const std::string file = Write("dot.eml", text);
    const size_t before = ends(text);
    for (int kind = 0; kind < 4; ++kind) {
      Result<std::string> out = kind == 0   ? AddHeaderField(file, "X-New: ", "v", "", false)
                                : kind == 1 ? AddHeaderField(file, "X-New: ", "v", "", true)
                                : kind == 2 ? ReplaceHeaderField(file, "To: ", "new", true, "", false)
                                            : RemoveHeaderField(file, "To: ", "");
      ASSERT_TRUE(out) << kind << ": " << out.error().message;
      const std::string got = ReadFileForTest(*out);
      // The count may fall but not rise, so this does not fix how a writer keeps the "." apart
      // from a CR LF.
      EXPECT_LE(ends(got), before) << kind << " got " << ShowForTest(got);
    }
  }
}

TEST_F(HeaderFileTest, WritersRefuse) {
  std::string many;
  // One line more than the limit of 65 536. A reader would stop there and return what it has, but
  // a writer must refuse.
  for (int i = 0; i < 65537; ++i) many += "X: " + std::to_string(i) + "\r\n";
  const std::string big = Write("big.eml", many + "\r\nbody");
  // A single line can break the byte limit: with "X: " and CR LF this one is 5 bytes over
  // kMaxHeaderBytes.
  const std::string wide = Write("wide.eml", "X: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\nbody");
  const std::string ok = Write("ok.eml", "Subject: a\r\n\r\nbody");
  // Each row fails for one reason and names no output file, so a copy written by mistake would
  // appear in the folder as a new ".tmp" name.
  const struct Case {
    const char* why;
    std::function<Result<std::string>()> run;
    ErrorCode code;
  } cases[] = {
      {"too many header lines", [&] { return AddHeaderField(big, "X-New: ", "v", "", false); }, ErrorCode::kCorrupt},
      {"a header line past the byte limit", [&] { return ReplaceHeaderField(wide, "X:", "v", true, "", false); },
       ErrorCode::kCorrupt},
      {"a value that would end the header", [&] { return AddHeaderField(ok, "X: ", "a\r\n\r\nb", "", true); },
       ErrorCode::kInvalidArgument},
      {"a value that would start a field", [&] { return AddHeaderField(ok, "X: ", "a\nBcc: c", "", true); },
       ErrorCode::kInvalidArgument},
      {"a bare CR", [&] { return ReplaceHeaderField(ok, "X: ", "a\rb", true, "", false); },
       ErrorCode::kInvalidArgument},
      {"a field name with a line break", [&] { return AddHeaderField(ok, "X:\r\nY: ", "v", "", true); },
       ErrorCode::kInvalidArgument},
      {"no field name", [&] { return RemoveHeaderField(ok, "  ", ""); }, ErrorCode::kInvalidArgument},
      {"a missing file", [&] { return AddHeaderField(dir_.path() + "/missing", "X: ", "v", "", true); },
       ErrorCode::kNotFound},
  };
  // Taken after the input files are written and before the first change, so the comparison below
  // sees only what the refused changes left.
  const std::vector<std::string> before = Files();
  for (const Case& c : cases) {
    Result<std::string> r = c.run();
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().code, c.code) << c.why << ": " << r.error().message;
  }
  EXPECT_EQ(Files(), before) << "a refused change writes nothing";

  // The line break is followed by a TAB and so counts as folding. An explicit output name is used
  // as given, without ".tmp".
  Result<std::string> folded = AddHeaderField(ok, "X: ", "a\r\n\tb", dir_.path() + "/out.eml", false);
  ASSERT_TRUE(folded) << "a folded value is fine";
  EXPECT_EQ(*folded, dir_.path() + "/out.eml");
  EXPECT_EQ(ReadFileForTest(*folded), "Subject: a\r\nX: a\r\n\tb\r\n\r\nbody");
}

TEST_F(HeaderFileTest, RewriteWithHeader) {
  const std::string old_file = Write("old.eml", "0123456789");
  chmod(old_file.c_str(), 0600);
  // Offset 4 skips "0123", so the copy is the new header and the six bytes "456789".
  ASSERT_TRUE(RewriteWithHeader(old_file, dir_.path() + "/new.eml", 4, "H\r\n"));
  EXPECT_EQ(ReadFileForTest(dir_.path() + "/new.eml"), "H\r\n456789");
  struct stat st {};
  ASSERT_EQ(stat((dir_.path() + "/new.eml").c_str(), &st), 0);
  // st_mode also holds the file type, which the mask 0777 removes.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the copy keeps the old file's permission bits";
  // The file has 10 bytes; an offset past them is no error and leaves only the header.
  ASSERT_TRUE(RewriteWithHeader(old_file, dir_.path() + "/past.eml", 99, "H"));
  EXPECT_EQ(ReadFileForTest(dir_.path() + "/past.eml"), "H");
  // With one path for both, the tail "89" has to be read before the new file takes the old one's
  // place.
  ASSERT_TRUE(RewriteWithHeader(old_file, old_file, 8, "in place:")) << "the old file may be the new one";
  EXPECT_EQ(ReadFileForTest(old_file), "in place:89");
  // A body longer than one copy block.
  const std::string body(200000, 'b');
  const std::string big = Write("big.eml", "X: 1\r\n\r\n" + body);
  Result<std::string> out = AddHeaderField(big, "Y: ", "2", "", true);
  ASSERT_TRUE(out);
  EXPECT_EQ(ReadFileForTest(*out), "Y: 2\r\nX: 1\r\n\r\n" + body);
  EXPECT_FALSE(RewriteWithHeader(dir_.path() + "/missing", dir_.path() + "/x.eml", 0, "H"));
  EXPECT_FALSE(ExistsForTest(dir_.path() + "/x.eml")) << "nothing is written without the old file";
  // The old file can be read here, so the failure comes from the target folder, which does not
  // exist.
  EXPECT_FALSE(RewriteWithHeader(old_file, dir_.path() + "/no/folder/x.eml", 0, "H"));
  // Runs last, so it covers the failed rewrites above as well as the successful ones.
  for (const std::string& f : Files()) EXPECT_NE(f[0], '.') << "no temporary file is left: " << f;
}

}  // namespace
}  // namespace base
