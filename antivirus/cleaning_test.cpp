/*
 * Builds small MIME messages on disk, runs RemoveInfectedParts over them and checks the result
 * twice: as raw bytes and as Python's email package reads it. The virus-mode tests first extract
 * the message, so that the items carry the positions by which the rewrite finds the parts again,
 * then set the statuses a scan would have set. The strip-mode tests mostly build one item by hand,
 * with a name and no position. Tests of a refusal compare the whole file before and after. In the
 * Python view the outermost entity has index 0 and its children follow in reading order, so the
 * first part of a multipart message has index 1.
 */
#include "antivirus/cleaning.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "antivirus/antivirus_for_test.h"
#include "base/codecs/base64.h"
#include "base/string_unit.h"

namespace antivirus {
namespace {

// Ends after a header line, without the empty line that closes the header, so a test can still add
// its own Content-Type or let the body begin in an unusual way.
const char kHead[] = "From: Ann <ann@example.com>\r\nTo: bob@example.com\r\nSubject: parts\r\nMIME-Version: 1.0\r\n";

// The last CRLF belongs to the delimiter that follows, not to the text: Python gives the payload
// back without it.
std::string Body(const std::string& text) {
  return "--b\r\nContent-Type: text/plain\r\n\r\n" + text + "\r\n";
}
// The name parameter goes in as it stands, so the caller supplies the quotes; one test leaves them
// out on purpose.
std::string Attachment(const std::string& name_param, const std::string& bytes) {
  return "--b\r\nContent-Type: application/octet-stream; name=" + name_param +
         "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base::EncodeBase64(bytes) + "\r\n";
}
// Closes the header and adds the final "--b--". The parts must therefore bring their own "--b"
// lines and end with a line end.
std::string Message(const std::string& parts) {
  return std::string(kHead) + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n" + parts + "--b--\r\n";
}

// Scan stands in for extraction plus engine: real extraction gives the items their positions, and
// the test chooses the verdicts. Each test works in the directory that the base fixture gives
// through root() and work().
class CleaningTest : public AntivirusTest {
 protected:
  // Extracts `file` and marks the parts named in `infected` with `status`.
  std::vector<AttachmentObject> Scan(const std::string& file, const std::vector<std::string>& infected,
                                     uint8_t status = kInfectedRemovable) {
    std::vector<AttachmentObject> items = ExtractAttachments(file, work(), {}).items;
    for (AttachmentObject& a : items) {
      for (const std::string& n : infected) {
        // Marks each item of that name, so two parts with equal names cannot be told apart here; a
        // test that needs only one of them sets the status by index.
        if (a.name == n) {
          a.status = status;
          a.virus_name = "EICAR-Test";
        }
      }
    }
    return items;
  }
  // The pointer leads into the vector itself, so a change through it reaches the items passed to
  // the rewrite. It holds only while the vector is not resized.
  static AttachmentObject* Find(std::vector<AttachmentObject>& items, const std::string& name) {
    for (AttachmentObject& a : items) {
      if (a.name == name) return &a;
    }
    return nullptr;
  }
  static bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
};

TEST_F(CleaningTest, RemovableAttachmentBecomesTheNoticeAndTheRestStaysByteForByte) {
  // The body holds a line that begins with a dot, so a copied part also shows whether dot-stuffing
  // survives the rewrite.
  const std::string before = Body("Hello.\r\n.a dotted line") + Attachment("\"run.exe\"", "MZ virus") +
                             Attachment("\"keep.pdf\"", "%PDF kept");
  const std::string file = WriteFlat("m.tmp", Message(before));
  const std::string original = ReadFile(file);
  std::vector<AttachmentObject> items = Scan(file, {"run.exe"});
  ASSERT_TRUE(RemoveInfectedParts(items, false, false, ""));

  const std::string now = ReadFile(file);
  const size_t part = original.find("--b\r\nContent-Type: application/octet-stream; name=\"run.exe\"");
  // The 5 skips this part's own "--b\r\n"; without it the search would find the same delimiter
  // again and the tail would include the part under test.
  const size_t next = original.find("--b\r\n", part + 5);
  ASSERT_NE(next, std::string::npos);
  // The compared prefix reaches through the delimiter line of the replaced part, since the new
  // header has to start right after it.
  EXPECT_EQ(now.substr(0, part + 5), original.substr(0, part + 5)) << "everything before the part";
  EXPECT_TRUE(base::EndsWithStr(original.substr(next), now)) << "everything after the part";

  const PythonView py = Python(file);
  ASSERT_TRUE(py.read);
  EXPECT_TRUE(py.defects.empty()) << py.defects.front();
  EXPECT_EQ(py.Named("run.exe"), nullptr);
  ASSERT_NE(py.Named("keep.pdf"), nullptr);
  EXPECT_EQ(py.Named("keep.pdf")->payload, "%PDF kept");
  // Four entries: the multipart itself, the body, the notice in the place of run.exe, and
  // keep.pdf. The count shows that the part was replaced and not taken out.
  ASSERT_EQ(py.parts.size(), 4u);
  EXPECT_EQ(py.parts[1].payload, "Hello.\r\n.a dotted line");
  EXPECT_EQ(py.parts[2].type, "text/plain");
  EXPECT_TRUE(Contains(py.parts[2].payload, "Warning: antivirus system report")) << py.parts[2].payload;
  EXPECT_TRUE(Contains(py.parts[2].payload, "The file run.exe was removed by the antivirus system."));
  EXPECT_TRUE(Contains(py.parts[2].payload, "The virus found was: EICAR-Test"));
  EXPECT_EQ(py.Header("Subject"), "parts");
}

TEST_F(CleaningTest, RepairedAttachmentIsPutBackInBase64) {
  const std::string file = WriteFlat("m.tmp", Message(Body("x") + Attachment("\"doc.bin\"", "infected bytes")));
  std::vector<AttachmentObject> items = Scan(file, {"doc.bin"});
  AttachmentObject* a = Find(items, "doc.bin");
  ASSERT_NE(a, nullptr);
  // 3000 bytes become 4000 Base64 characters, far more than one mail line of 76, so the content
  // has to survive line breaks too.
  std::string repaired(3000, 'r');
  // A leading NUL would cut the content to nothing if it were handled as zero-terminated text on
  // the way.
  repaired[0] = '\0';
  a->repaired = true;
  a->repaired_file = root() + "/repaired.bin";
  base::WriteFileForTest(a->repaired_file, repaired);
  ASSERT_TRUE(RemoveInfectedParts(items, false, false, ""));
  const PythonView py = Python(file);
  ASSERT_TRUE(py.read);
  EXPECT_TRUE(py.defects.empty());
  ASSERT_NE(py.Named("doc.bin"), nullptr);
  EXPECT_EQ(py.Named("doc.bin")->type, "application/octet-stream");
  EXPECT_EQ(py.Named("doc.bin")->payload, repaired);
}

// All or nothing: an infected part that cannot be removed keeps the whole
// message as it was.
TEST_F(CleaningTest, RemovableWithUnremovableLeavesTheFileUnchanged) {
  const std::string file =
      WriteFlat("m.tmp", Message(Attachment("\"a.exe\"", "one") + Attachment("\"b.exe\"", "two")));
  const std::string original = ReadFile(file);
  std::vector<AttachmentObject> items = Scan(file, {"a.exe"});
  // a.exe alone could be replaced; this one status must stop the rewrite for both parts.
  Find(items, "b.exe")->status = kInfectedUnremovable;
  EXPECT_FALSE(RemoveInfectedParts(items, false, false, ""));
  EXPECT_EQ(ReadFile(file), original);
  EXPECT_FALSE(RemoveInfectedParts({}, false, false, ""));
  EXPECT_EQ(ReadFile(file), original);
  EXPECT_EQ(Entries(root()), (std::set<std::string>{"m.tmp", "work"})) << "no temporary file left";
}

// Parts are found again by where they are, not by name: an encoded name,
// and the second of two parts of one name.
TEST_F(CleaningTest, InfectedPartsAreMatchedByPosition) {
  const struct {
    std::string parts;
    // Also gives the places in the Python view, where the multipart comes first: the infected part
    // is at 1 + infected and the other at 2 - infected. For 0 that is 1 and 2, for 1 it is 2 and
    // 1.
    int infected;  // index among the extracted items
    std::string kept_name;
    const char* what;
  } cases[] = {
      {Attachment("\"=?utf-8?B?w6l0w6kuZXhl?=\"", "evil") + Attachment("\"ok.txt\"", "fine"), 0, "ok.txt",
       "RFC 2047 encoded name"},
      {Attachment("\"twin.exe\"", "first twin") + Attachment("\"twin.exe\"", "second twin"), 1, "twin.exe",
       "the second of two equal names"},
  };
  for (const auto& c : cases) {
    const std::string file = WriteFlat("m.tmp", Message(c.parts));
    std::vector<AttachmentObject> items = ExtractAttachments(file, work(), {}).items;
    ASSERT_EQ(items.size(), 2u) << c.what;
    // Set by index because marking by name would hit both twins, and the test could no longer show
    // that position decides.
    items[static_cast<size_t>(c.infected)].status = kInfectedRemovable;
    ASSERT_TRUE(RemoveInfectedParts(items, false, false, "")) << c.what;
    const PythonView py = Python(file);
    ASSERT_EQ(py.parts.size(), 3u) << c.what;
    const PythonView::Part& removed = py.parts[static_cast<size_t>(1 + c.infected)];
    const PythonView::Part& kept = py.parts[static_cast<size_t>(2 - c.infected)];
    EXPECT_EQ(removed.filename, "") << c.what;
    EXPECT_TRUE(Contains(removed.payload, "was removed by the antivirus system")) << c.what;
    EXPECT_EQ(kept.filename, c.kept_name) << c.what;
    EXPECT_NE(kept.payload, "") << c.what;
    // Looks in the raw file for the encoded bytes of the infected part: a notice placed beside the
    // old content would pass the checks above but not this one.
    EXPECT_FALSE(Contains(ReadFile(file), base::EncodeBase64(c.infected == 0 ? "evil" : "second twin"))) << c.what;
  }
}

// The guessed marker of a message without a Content-Type is found again by
// the rewrite.
TEST_F(CleaningTest, GuessedMarkerIsFollowedByTheRewrite) {
  // The header names no boundary, so "--g" can only be learned from the body. Extraction and
  // rewrite must both arrive at it, or the recorded position would lead nowhere.
  const std::string file = WriteFlat("g.tmp",
                                     "From: a@example.com\r\nSubject: no type\r\n\r\n"
                                     "--g\r\nContent-Type: text/plain; name=\"keep.txt\"\r\n\r\nkeep\r\n"
                                     "--g\r\nContent-Type: application/octet-stream; name=\"bad.exe\"\r\n\r\nbad\r\n"
                                     "--g--\r\n");
  std::vector<AttachmentObject> items = Scan(file, {"bad.exe"});
  ASSERT_EQ(items.size(), 2u);
  ASSERT_TRUE(RemoveInfectedParts(items, false, false, ""));
  const std::string now = ReadFile(file);
  EXPECT_TRUE(Contains(now, "--g\r\nContent-Type: text/plain; name=\"keep.txt\"\r\n\r\nkeep\r\n--g\r\n"));
  // The line ends around the word matter: the notice itself contains "bad.exe", so a search for
  // "bad" alone would always find something.
  EXPECT_FALSE(Contains(now, "\r\nbad\r\n"));
  EXPECT_TRUE(Contains(now, "The file bad.exe was removed"));
}

TEST_F(CleaningTest, ForwardedMessageKeepsBothHeaderBlocks) {
  // Two multiparts with different boundaries, "b" outside and "in" inside the forwarded message;
  // the infected part lies in the inner one.
  const std::string forwarded =
      "--b\r\nContent-Type: message/rfc822\r\nContent-Description: forwarded\r\n\r\n"
      "From: Carl <carl@example.net>\r\nSubject: inner\r\nContent-Type: multipart/mixed; boundary=\"in\"\r\n\r\n"
      "--in\r\nContent-Type: text/plain\r\n\r\ninner body\r\n"
      "--in\r\nContent-Type: application/x-msdownload; name=\"inner.exe\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      base::EncodeBase64("inner virus") + "\r\n--in--\r\n";
  const std::string file = WriteFlat("m.tmp", Message(Body("outer") + forwarded));
  std::vector<AttachmentObject> items = Scan(file, {"inner.exe"});
  ASSERT_TRUE(RemoveInfectedParts(items, false, false, ""));
  const std::string now = ReadFile(file);
  // The forwarded message's own header has to follow the enclosing part's header directly, with
  // its From and Subject untouched.
  EXPECT_TRUE(Contains(now, "--b\r\nContent-Type: message/rfc822\r\nContent-Description: forwarded\r\n\r\n"
                            "From: Carl <carl@example.net>\r\nSubject: inner\r\n"));
  const PythonView py = Python(file);
  EXPECT_TRUE(py.defects.empty());
  std::vector<std::string> types;
  for (const auto& p : py.parts) types.push_back(p.type);
  // Reading order, depth first: outer multipart, outer text, forwarded message, inner multipart,
  // inner text and the notice. The notice is therefore at index 5.
  EXPECT_EQ(types, (std::vector<std::string>{"multipart/mixed", "text/plain", "message/rfc822", "multipart/mixed",
                                             "text/plain", "text/plain"}));
  EXPECT_TRUE(Contains(py.parts[5].payload, "The file inner.exe was removed"));
}

// A part forwarded twice (a message that holds a message) keeps every
// header block but the innermost part's Content- fields: the messages
// around the notice are read as before, and the parts after keep their
// places.
TEST_F(CleaningTest, TwiceForwardedPartKeepsEveryHeaderBlock) {
  // Here the innermost message is itself the attachment, with no multipart around it. Three header
  // blocks follow one another, and only the Content-* fields of the last describe the infected
  // content.
  const std::string twice = "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: outer\r\nContent-Type: message/rfc822\r\n\r\n"
                            "Subject: inner\r\nContent-Type: application/x-msdownload; name=\"in.exe\"\r\n"
                            "Content-Transfer-Encoding: base64\r\n\r\n" +
                            base::EncodeBase64("inner virus") + "\r\n";
  const std::string file = WriteFlat("m.tmp", Message(twice + Attachment("\"after.pdf\"", "%PDF")));
  std::vector<AttachmentObject> items = Scan(file, {"in.exe"});
  ASSERT_TRUE(RemoveInfectedParts(items, false, false, ""));
  const std::string now = ReadFile(file);
  // Subject: inner stands in the same block as the replaced fields, so it shows that the block was
  // rewritten and not thrown away.
  EXPECT_TRUE(Contains(now, "Content-Type: message/rfc822\r\n\r\nSubject: outer\r\nContent-Type: message/rfc822\r\n\r\n"
                            "Subject: inner\r\nContent-Type: text/plain\r\n"))
      << now;
  const PythonView py = Python(file);
  EXPECT_TRUE(py.head_defects.empty());
  std::vector<std::string> heads;
  for (const auto& h : py.heads) heads.push_back(h.type + " " + h.filename);
  // The blank at the end of the first two entries is an empty filename. The twice forwarded part
  // counts as one entry, with the type of its innermost header, and after.pdf still follows it.
  EXPECT_EQ(heads, (std::vector<std::string>{"multipart/mixed ", "text/plain ", "application/octet-stream after.pdf"}));
}

// A line that followed a lone CR was never dot-stuffed; when the rewrite
// puts it after an LF (a new header before it), it is, and it keeps its
// text. The end line stays the end line when the lines before it go.
TEST_F(CleaningTest, LinesAfterALoneCrKeepTheirText) {
  // The lone CR after the part's header is its empty line, so ".dotted" follows a CR and not an
  // LF. Once a new header ending in CRLF stands before it, the line needs a second dot, or a
  // reader would take the first one off and see "dotted".
  const std::string text = std::string(kHead) + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                           "--b\r\nContent-Type: text/plain; name=\"=?utf-8?q?a.txt?=\"\r\n\r.dotted\r\nline\r\n--b--\r\n";
  const std::string file = root() + "/m.tmp";
  // Written with its own "." end line, so that the exact bytes, lone CR included, are under the
  // test's control.
  base::WriteFileForTest(file, text + ".\r\n");
  std::vector<AttachmentObject> items = Scan(file, {"a.txt"});
  // Renamed: an encoded name is written anew in a new header; the body is kept.
  ASSERT_TRUE(RemoveInfectedParts(items, true, false, "x-*"));
  const PythonView py = Python(file);
  ASSERT_EQ(py.heads.size(), 2u);
  EXPECT_EQ(py.heads[1].filename, "x-a.txt");
  EXPECT_EQ(py.heads[1].payload, ".dotted\r\nline") << ReadFile(file);

  const std::string uu = root() + "/uu.tmp";
  // The block has no "end" line and runs up to the end line of the message. With the block
  // dropped, the lone CR would stand directly before ".", which ends a message only at the start
  // of a line after an LF.
  base::WriteFileForTest(uu, std::string(kHead) + "\rbegin 644 v.exe\r\n#0V%T\r\n.\r\n");
  // No name is given, so nothing is marked here; the status is set below on the only item, the
  // uuencoded block.
  items = Scan(uu, {});
  ASSERT_EQ(items.size(), 1u);
  items[0].status = kInfectedRemovable;
  ASSERT_TRUE(RemoveInfectedParts(items, false, false, ""));
  const std::string now = ReadFile(uu);
  EXPECT_TRUE(now.ends_with("\n.\r\n")) << "the end line follows an LF: " << base::ShowForTest(now);
}

// A message that is its own attachment keeps its header fields; only the
// fields that described the content change.
TEST_F(CleaningTest, SinglePartMessageKeepsItsHeaderFields) {
  // There is no multipart: the top-level header is also the header of the infected part, so From
  // and Subject share a block with the fields that must go.
  const std::string file =
      WriteFlat("m.tmp", std::string(kHead) + "Content-Type: application/octet-stream; name=\"solo.exe\"\r\n"
                                              "Content-Transfer-Encoding: base64\r\n\r\n" +
                             base::EncodeBase64("solo virus") + "\r\n");
  std::vector<AttachmentObject> items = Scan(file, {"solo.exe"});
  ASSERT_TRUE(RemoveInfectedParts(items, false, false, ""));
  const PythonView py = Python(file);
  EXPECT_EQ(py.Header("From"), "Ann <ann@example.com>");
  EXPECT_EQ(py.Header("Subject"), "parts");
  ASSERT_EQ(py.parts.size(), 1u);
  EXPECT_EQ(py.parts[0].type, "text/plain");
  EXPECT_TRUE(Contains(py.parts[0].payload, "The file solo.exe was removed"));
}

TEST_F(CleaningTest, NothingChangesWhenAnInfectedItemFindsNoPart) {
  const std::string file = WriteFlat("m.tmp", Message(Attachment("\"a.exe\"", "one")));
  const std::string original = ReadFile(file);
  std::vector<AttachmentObject> items = Scan(file, {"a.exe"});
  // The name still fits the only attachment while the position fits none, so the refusal also
  // shows that the name is no fallback for an item with a position.
  items[0].position = 7;
  EXPECT_FALSE(RemoveInfectedParts(items, false, false, ""));
  EXPECT_EQ(ReadFile(file), original);
}

// The new content is renamed over the message: a second link to the old
// file still holds the old content, and nothing is deleted first.
TEST_F(CleaningTest, TheMessageIsReplacedByRename) {
  const std::string file = WriteFlat("m.tmp", Message(Attachment("\"a.exe\"", "one")));
  const std::string original = ReadFile(file);
  // A hard link names the same inode. Writing in place would change what both names show, while a
  // rename leaves the old inode to the link.
  ASSERT_EQ(::link(file.c_str(), (root() + "/old-link").c_str()), 0);
  std::vector<AttachmentObject> items = Scan(file, {"a.exe"});
  ASSERT_TRUE(RemoveInfectedParts(items, false, false, ""));
  EXPECT_EQ(ReadFile(root() + "/old-link"), original);
  EXPECT_NE(ReadFile(file), original);
}

TEST_F(CleaningTest, CutWalkIsNotRewritten) {
  // a.exe comes before the nested multipart, so the walk has already found the infected part when
  // it meets the limit. A match alone must not be enough for a rewrite.
  std::string m = std::string(kHead) + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n" +
                  Attachment("\"a.exe\"", "one") + "--b\r\nContent-Type: multipart/mixed; boundary=\"c\"\r\n\r\n";
  m += "--c\r\nContent-Type: text/plain; name=\"too-deep.txt\"\r\n\r\nx\r\n--c--\r\n--b--\r\n";
  const std::string file = WriteFlat("m.tmp", m);
  const std::string original = ReadFile(file);
  std::vector<AttachmentObject> items = Scan(file, {"a.exe"});
  // Only the rewrite gets this limit; Scan extracted with the default ones, so the item itself is
  // in order.
  base::MimeWalkLimits shallow;
  shallow.max_depth = 1;
  EXPECT_FALSE(RemoveInfectedParts(items, false, false, "", shallow));
  EXPECT_EQ(ReadFile(file), original);
}

// The content filters' strip: by name (any case) or every named part,
// renamed after a template or emptied.
TEST_F(CleaningTest, StripMode) {
  // The Python view gives index 1 to the plain text, 2 to Run.EXE, 3 to notes.txt and 4 to the
  // text around the uuencoded block. The checks below rely on this order.
  const std::string parts = Body("text stays") + Attachment("\"Run.EXE\"", "program") +
                            Attachment("\"notes.txt\"", "notes") +
                            "--b\r\nContent-Type: text/plain\r\n\r\nuu:\r\nbegin 644 cat.bin\r\n#0V%T\r\n`\r\nend\r\n"
                            "after the block\r\n";
  const struct {
    std::string part_name;
    std::string name_template;
    // Names keep the spelling of the message, not that of the request: "run.exe" with
    // "blocked-*.txt" gives "blocked-Run.EXE.txt". The uuencoded block never shows up here, as
    // Python reads it as plain text.
    std::vector<std::string> want_names;  // the filenames Python finds, in order
    // False only skips the payload check: in the cat.bin case Run.EXE is not touched at all.
    bool renamed_keeps_content;
    bool uu_kept;
    const char* what;
  } cases[] = {
      {"run.exe", "blocked-*.txt", {"blocked-Run.EXE.txt", "notes.txt"}, true, true, "template with a star"},
      {"run.exe", "", {"notes.txt"}, false, true, "no template"},
      {"", "", {}, false, false, "every part"},
      {"cat.bin", "", {"Run.EXE", "notes.txt"}, false, false, "a uuencoded block"},
      {"", "x-*", {"x-Run.EXE", "x-notes.txt"}, true, true, "every part renamed"},
  };
  for (const auto& c : cases) {
    const std::string file = WriteFlat("s.tmp", Message(parts));
    AttachmentObject strip;
    strip.name = c.part_name;
    strip.source_file = file;
    strip.status = kInfectedRemovable;
    // An empty part name in the table stands for all_parts. Parts without a name stay even then,
    // which the check of "text stays" shows.
    ASSERT_TRUE(RemoveInfectedParts({strip}, true, c.part_name.empty(), c.name_template)) << c.what;
    const PythonView py = Python(file);
    ASSERT_TRUE(py.read);
    // The emptied part is a multipart without any body part, which email
    // notes; nothing else may look wrong to it.
    for (const std::string& d : py.defects) {
      EXPECT_EQ(d, "multipart/alternative: StartBoundaryNotFoundDefect") << c.what;
    }
    std::vector<std::string> names;
    for (const auto& p : py.parts) {
      if (!p.filename.empty()) names.push_back(p.filename);
    }
    EXPECT_EQ(names, c.want_names) << c.what;
    if (c.renamed_keeps_content) {
      EXPECT_EQ(py.parts[2].payload, "program") << c.what;
    }
    // Without a template the matched part is emptied, which concerns index 2 except in the cat.bin
    // case, where the match is the block inside the last part.
    if (c.name_template.empty() && c.part_name != "cat.bin") {
      EXPECT_EQ(py.parts[2].type, "multipart/alternative") << c.what;
    }
    EXPECT_EQ(py.parts[1].payload, "text stays") << c.what;
    const std::string now = ReadFile(file);
    // The data line stands for the whole block: it stays when the block is renamed or not matched
    // and goes when the block is dropped.
    EXPECT_EQ(Contains(now, "#0V%T"), c.uu_kept) << c.what;
    // Dropping stops with the "end" line, so the text behind the block has to be there in all
    // cases.
    EXPECT_TRUE(Contains(now, "after the block")) << c.what;
  }
}

TEST_F(CleaningTest, StripRenamesAUuencodedBlockAfterTheTemplate) {
  const std::string file =
      WriteFlat("s.tmp", Message("--b\r\nContent-Type: text/plain\r\n\r\nbegin 644 cat.bin\r\n#0V%T\r\nend\r\n"));
  AttachmentObject strip;
  // Upper case on purpose: the match ignores case, and the new name is still built from the
  // message's "cat.bin".
  strip.name = "CAT.BIN";
  strip.source_file = file;
  strip.status = kInfectedRemovable;
  ASSERT_TRUE(RemoveInfectedParts({strip}, true, false, "old-*"));
  // Only the name in the "begin" line changes; the mode 644, the data and the "end" line stay as
  // they were.
  EXPECT_TRUE(Contains(ReadFile(file), "\r\nbegin 644 old-cat.bin\r\n#0V%T\r\nend\r\n"));
}

// A rename changes the name where the header gives it, nothing else of
// the header; a name the header spells otherwise gets new fields.
TEST_F(CleaningTest, StripRenameTouchesOnlyTheName) {
  // Names chosen to trip a plain text replacement: "a" also occurs in "application" and "name",
  // and "6" occurs in the mode 644 before the name itself.
  const struct {
    std::string part;
    std::string part_name;
    std::string want_name;
    const char* what;
  } cases[] = {
      {Attachment("a", "short"), "a", "old-a", "a name that occurs in other words"},
      {Attachment("\"=?utf-8?B?w6l0w6kuZXhl?=\"", "encoded"), "\xc3\xa9t\xc3\xa9.exe", "old-\xc3\xa9t\xc3\xa9.exe",
       "an encoded name"},
      {"--b\r\nContent-Type: text/plain\r\n\r\nbegin 644 6\r\n#0V%T\r\nend\r\n", "6", "", "a uuencoded name"},
  };
  for (const auto& c : cases) {
    const std::string file = WriteFlat("s.tmp", Message(c.part));
    AttachmentObject strip;
    strip.name = c.part_name;
    strip.source_file = file;
    strip.status = kInfectedRemovable;
    ASSERT_TRUE(RemoveInfectedParts({strip}, true, false, "old-*")) << c.what;
    const std::string now = ReadFile(file);
    const PythonView py = Python(file);
    ASSERT_TRUE(py.read);
    EXPECT_TRUE(py.defects.empty()) << c.what;
    // An empty wanted name marks the uuencoded case. Python reports no filename for it, so the
    // "begin" line is checked in the raw file.
    if (c.want_name.empty()) {
      EXPECT_TRUE(Contains(now, "\r\nbegin 644 old-6\r\n")) << now;
      continue;
    }
    EXPECT_TRUE(Contains(now, "Content-Type: application/octet-stream")) << c.what << now;
    ASSERT_NE(py.Named(c.want_name), nullptr) << c.what << now;
    EXPECT_NE(py.Named(c.want_name)->payload, "") << c.what;
  }
}

// Only the first star is a placeholder; a second one stays as a character. A template without a
// star drops the part's own name, so different parts end up with one name.
TEST_F(CleaningTest, ApplyNameTemplate) {
  EXPECT_EQ(ApplyNameTemplate("blocked-*.txt", "a.exe"), "blocked-a.exe.txt");
  EXPECT_EQ(ApplyNameTemplate("*-*", "a"), "a-*");
  EXPECT_EQ(ApplyNameTemplate("Removed by policy", "a"), "Removed by policy");
}

}  // namespace
}  // namespace antivirus
