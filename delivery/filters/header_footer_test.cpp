/*
 * Exercises the insertion of header and footer texts from the bottom up: the choice of a file by
 * part type, the writing of a template in one transfer encoding, the insertion into whole
 * messages, and the tags of "tags.dat", first called directly and then through a delivery. Most
 * message tests go through Insert(), which runs the insertion on a fresh message file and returns
 * the copy, or "" after checking that nothing was changed or left behind. An expected "" therefore
 * stands for a full refusal, not for an empty copy. The tag tests write their "tags.dat" first and
 * then send messages from local and remote senders past it.
 */
#include "delivery/filters/header_footer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/codecs/base64.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "delivery/delivery_for_test.h"
#include "delivery/mail_for_test.h"
#include "delivery/text_out.h"

namespace delivery {
namespace {

// A spec is a list of names split at ";", with the blanks around each name dropped. The name's
// ending decides, in either letter case: "b.HTML" serves an HTML part. An empty item is passed
// over, so " ; x.txt" gives "x.txt".
TEST(SelectPartFileTest, Table) {
  struct Row {
    bool html;
    const char* spec;
    const char* want;
  } rows[] = {
      {false, "a.txt;b.htm", "a.txt"},
      {true, "a.txt;b.htm", "b.htm"},
      {true, "b.HTML ; a.txt", "b.HTML"},
      {false, "one.txt;two.txt", "one.txt"},  // both qualify: item 0 wins
      {true, "one.html;two.htm", "one.html"},
      {true, "a.txt", ""},
      {false, "", ""},
      {false, " ; x.txt", "x.txt"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(SelectPartFile(r.html, r.spec), r.want) << r.spec << " html=" << r.html;
    // HasPartFile must agree with SelectPartFile on each row: true exactly where a name comes
    // back.
    EXPECT_EQ(HasPartFile(r.html, r.spec), std::string(r.want) != "") << r.spec;
  }
  // The sentinel shows that the result is really written. Letter case and parameters of the type
  // do not matter: "text/HTML; charset=x" takes the HTML file.
  std::string f = "sentinel";
  EXPECT_TRUE(PartFileForType("text/HTML; charset=x", "a.txt;b.htm", f));
  EXPECT_EQ(f, "b.htm");
  // The result still holds "b.htm" from the call before, so a refusal has to clear it; a caller
  // that ignored the return value would otherwise use the wrong file.
  EXPECT_FALSE(PartFileForType("text/html", "a.txt", f));
  EXPECT_EQ(f, "");
}

class HeaderFooterTest : public DeliveryTest {
 protected:
  // Templates are written the same way as messages and must lie outside temp(), because Insert()
  // counts the entries there to prove that no copy stayed.
  std::string File(const std::string& name, std::string_view text) { return WriteMessage(name, text); }
  // Runs InsertHeaderFooter on `message` and returns the copy ("" when none).
  std::string Insert(const std::string& message, const std::string& header, const std::string& footer,
                     Connection* conn = nullptr) {
    const std::string path = WriteMessage("msg.tmp", message);
    // The result must be set on failure too: it then names the unchanged message, so a caller can
    // go on with `next` either way.
    std::string next = "sentinel";
    // The second flag is the one that deletes the old message (see DeleteOldAndUnreadableMessage);
    // with false the source can still be compared below.
    const bool made = InsertHeaderFooter(path, header, footer, next, false, false, conn);
    if (!made) {
      EXPECT_EQ(next, path);
      EXPECT_EQ(base::CountEntriesForTest(temp()), 0) << "no copy may stay behind";
      EXPECT_EQ(base::ReadFileForTest(path), message);
      return "";
    }
    EXPECT_NE(next, path);
    // Read before it is unlinked. The copy has to go, or the next Insert() of the same test that
    // makes none would find temp() not empty.
    const std::string copy = base::ReadFileForTest(next);
    ::unlink(next.c_str());
    return copy;
  }
};

// The template mixes CRLF and a bare LF, and both come out as CRLF. Plain and quoted-printable
// output double the leading dot; Base64 does not need to, as "." is not in its alphabet.
// Quoted-printable also escapes "=" as "=3D". In Base64 each line is encoded by itself without its
// line end: ".dot" is 4 bytes and gives "LmRvdA==", "ca=f\xC3\xA9" is 6 bytes and gives "Y2E9ZsOp"
// without padding.
TEST_F(HeaderFooterTest, AppendTemplateFileEncodesEachLine) {
  const std::string f = File("t.txt", "one\r\n.dot\nca=f\xC3\xA9\r\n");
  struct Row {
    int encoding;
    std::string want;
  } rows[] = {
      {base::kEncodingNone, "one\r\n..dot\r\nca=f\xC3\xA9\r\n"},
      {base::kEncodingQuotedPrintable, "one\r\n..dot\r\nca=3Df=C3=A9\r\n"},
      {base::kEncodingBase64, "b25l\r\nLmRvdA==\r\nY2E9ZsOp\r\n"},
  };
  for (const Row& r : rows) {
    StringOut out;
    EXPECT_TRUE(AppendTemplateFile(f, out, nullptr, r.encoding));
    EXPECT_EQ(out.text(), r.want) << "encoding " << r.encoding;
  }
  // No name and a missing file both count as success and write nothing. Both calls share one
  // output, so the single check at the end covers them.
  StringOut none;
  EXPECT_TRUE(AppendTemplateFile("", none, nullptr, 2));
  EXPECT_TRUE(AppendTemplateFile(root() + "/missing.txt", none, nullptr, 2));
  EXPECT_EQ(none.text(), "");
}

TEST_F(HeaderFooterTest, AppendTemplateFileExpandsAndStuffsInsertedLines) {
  // A value that brings its own lines cannot end the message early.
  Connection conn;
  conn.sender = "<a@example.org>";
  conn.message_file = WriteMessage("m.tmp", "Subject: s\r\n\r\nline\r\n.\r\n");
  const std::string f = File("t.txt", "From %%Sender%%\r\n%%Body%%\r\n");
  StringOut out;
  EXPECT_TRUE(AppendTemplateFile(f, out, &conn, base::kEncodingNone));
  // The body arrives as "line\r\n" without the end line ".", and the template's own line end after
  // %%Body%% then makes the empty line.
  EXPECT_EQ(out.text(), "From <a@example.org>\r\nline\r\n\r\n");
  const std::string g = File("g.txt", "x%%Subject%%\r\n");
  conn.message_file = WriteMessage("m2.tmp", "Subject: a\r\n\r\nb\r\n.\r\n");
  StringOut out2;
  EXPECT_TRUE(AppendTemplateFile(g, out2, &conn, base::kEncodingNone));
  EXPECT_EQ(out2.text(), "xa\r\n");
}

TEST_F(HeaderFooterTest, PlainSinglePartGetsTextsAfterHeaderAndBeforeFinalDot) {
  const std::string h = File("a.txt", "TOP\r\n");
  const std::string f = File("b.txt", "BOTTOM\r\n.x\r\n");
  // The footer's ".x" goes out as "..x"; left as it is, a reader would take the dot off and show
  // "x".
  EXPECT_EQ(Insert("Subject: s\r\n\r\nbody\r\n.\r\n", h, f),
            "Subject: s\r\n\r\nTOP\r\nbody\r\nBOTTOM\r\n..x\r\n.\r\n");
  // Header only, footer only.
  EXPECT_EQ(Insert("Subject: s\r\n\r\nbody\r\n.\r\n", h, ""), "Subject: s\r\n\r\nTOP\r\nbody\r\n.\r\n");
  // The same file serves as header and as footer: the argument decides the place, not the file.
  EXPECT_EQ(Insert("Subject: s\r\n\r\nbody\r\n.\r\n", "", h), "Subject: s\r\n\r\nbody\r\nTOP\r\n.\r\n");
  // Without a final "." nothing follows to put a footer before.
  EXPECT_EQ(Insert("Subject: s\r\n\r\nbody\r\n", "", h), "");
}

TEST_F(HeaderFooterTest, EncodedSinglePartsFollowTheirEncoding) {
  const std::string h = File("a.txt", "caf\xC3\xA9\r\n");
  // The body's last line ends in the soft break "=", which would join the footer to "body". An
  // extra CRLF is put between them, so the footer starts on its own line.
  EXPECT_EQ(Insert("Content-Transfer-Encoding: quoted-printable\r\n\r\nbody=\r\n.\r\n", h, h),
            "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=C3=A9\r\nbody=\r\n\r\ncaf=C3=A9\r\n.\r\n");
  // "abc\r\n" is 5 bytes, so its Base64 ends in "=" padding, and text encoded separately could not
  // simply be put after it.
  const std::string body = base::EncodeBase64("abc\r\n");
  const std::string got = Insert("Content-Transfer-Encoding: Base64\r\n\r\n" + body + "\r\n.\r\n", h, h);
  // The body is decoded, joined with both texts and encoded anew as one run: 7 + 5 + 7 = 19 bytes,
  // which make 28 characters with padding only at the end.
  EXPECT_EQ(got, "Content-Transfer-Encoding: Base64\r\n\r\n" +
                     base::EncodeBase64("caf\xC3\xA9\r\nabc\r\ncaf\xC3\xA9\r\n") + "\r\n.\r\n");
}

// Each row is a message that must stay byte for byte as it was, because no file fits its type or
// its structure has no clear reading. Two fields of the same kind that disagree belong here: to
// trust either could put plain text into encoded or binary data.
TEST_F(HeaderFooterTest, WhatGetsNothing) {
  const std::string plain = File("a.txt", "TOP\r\n");
  const std::string html = File("a.htm", "<b>TOP</b>\r\n");
  struct Row {
    const char* why;
    std::string message;
    std::string header;
  } rows[] = {
      {"html message, plain file only", "Content-Type: text/html\r\n\r\n<p>x</p>\r\n.\r\n", plain},
      {"plain message, html file only", "Subject: s\r\n\r\nx\r\n.\r\n", html},
      {"an attachment alone", "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nAAAA\r\n.\r\n",
       plain},
      {"no end of header", "Subject: s\r\n", plain},
      {"multipart without a boundary", "Content-Type: multipart/alternative\r\n\r\nx\r\n.\r\n", plain},
      {"alternative without text parts",
       "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: image/png\r\n\r\nx\r\n--b--\r\n.\r\n",
       plain},
      {"two transfer encodings", "Content-Transfer-Encoding: base64\r\nContent-Transfer-Encoding: 7bit\r\n\r\nx\r\n.\r\n",
       plain},
      {"a text part with two types",
       "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n"
       "Content-type: image/png\r\n\r\nx\r\n--b--\r\n.\r\n",
       plain},
      {"boundary line never comes", "Content-Type: multipart/related; boundary=b\r\n\r\n--c\r\n\r\nx\r\n.\r\n", plain},
  };
  for (const Row& r : rows) EXPECT_EQ(Insert(r.message, r.header, ""), "") << r.why;
  // This message would take a plain text, so the empty names alone are the reason for the refusal.
  EXPECT_EQ(Insert("Subject: s\r\n\r\nx\r\n.\r\n", "", ""), "") << "no header or footer named";
}

TEST_F(HeaderFooterTest, BoundaryParameterIsReadAsRfc2045Says) {
  const std::string h = File("a.txt", "TOP\r\n");
  // The part ends with its own CRLF, so the boundary line appended after it starts a new line.
  const std::string part = "Content-Type: text/plain\r\n\r\nx\r\n";
  // The boundary is the one every road reads (the MIME walk's); where this
  // road used to read it its own way, the row says which reading holds.
  struct Row {
    const char* field;
    const char* boundary;
    // False means that the walk finds no part under this boundary, and Insert() must then give "".
    bool parts;  // the walk finds the parts
    const char* why;
  } rows[] = {
      {"Content-Type: multipart/alternative; boundary=abc; charset=x", "abc", true, ""},
      {"Content-Type: multipart/alternative;\r\n\tboundary=abc format=flowed", "abc", false,
       "the value runs to the ';' (as Python's email reads it too): \"--abc\" is no boundary line"},
      {"Content-Type: multipart/alternative; boundary = \"a b\\\"c\"", "a b\"c", true,
       "blanks around '=' and a backslash escape in the quoted value, as RFC 2045 allows"},
      {"Content-Type: multipart/alternative; xboundary=no; BOUNDARY=\"yes\"", "yes", true, ""},
  };
  for (const Row& r : rows) {
    // The boundary lines are built from the row, not from the field. In the row with
    // "format=flowed" they differ on purpose: the field sets the boundary "abc format=flowed",
    // while the body holds "--abc".
    const std::string b = std::string("--") + r.boundary;
    const std::string got = Insert(std::string(r.field) + "\r\n\r\n" + b + "\r\n" + part + b + "--\r\n.\r\n", h, "");
    // In multipart/alternative the text goes into the existing text part, after that part's own
    // empty line; no new part is made, unlike in multipart/related below.
    const std::string want = !r.parts ? "" : std::string(r.field) + "\r\n\r\n" + b +
                                                 "\r\nContent-Type: text/plain\r\n\r\nTOP\r\nx\r\n" + b + "--\r\n.\r\n";
    EXPECT_EQ(got, want) << r.field << " " << r.why;
  }
  // A folded Subject that mentions a boundary sets none.
  EXPECT_EQ(Insert("Subject: a\r\n boundary=zz\r\n\r\nx\r\n.\r\n", h, ""), "Subject: a\r\n boundary=zz\r\n\r\nTOP\r\nx\r\n.\r\n");
}

// Where this road read a message otherwise than the MIME walk all roads
// share, the walk's reading holds; each row says why.
TEST_F(HeaderFooterTest, ReadingsSharedWithTheOtherRoads) {
  // The non-ASCII letter makes the encoding visible: "caf=C3=A9" in quoted-printable, other
  // characters in Base64.
  const std::string h = File("a.txt", "caf\xC3\xA9\r\n");
  // A soft break with transport blanks after it is still a soft break: the
  // footer must not join the last line.
  EXPECT_EQ(Insert("Content-Transfer-Encoding: quoted-printable\r\n\r\nbody=  \r\n.\r\n", "", h),
            "Content-Transfer-Encoding: quoted-printable\r\n\r\nbody=  \r\n\r\ncaf=C3=A9\r\n.\r\n");
  // A header past the walk's limits was read only in part: a Content-Type
  // after the limit would be missed, and the texts put into data they
  // would corrupt. Such a message is left as it is.
  const std::string part = "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD\r\n.\r\n";
  std::string huge = "Subject: big\r\n";
  // The count only has to pass the walk's limits; the 2100 lines further down must stay within
  // them. A change of those limits has to keep both true.
  for (int i = 0; i < 66000; ++i) huge += "Received: by hop" + std::to_string(i) + "\r\n";
  EXPECT_EQ(Insert(huge + part, h, ""), "");
  // A line after a lone CR was never stuffed: put after the text, it is.
  const std::string top = File("top.txt", "TOP\r\n");
  // The empty line that ends the header is the lone CR here. Once "TOP\r\n" stands before it,
  // ".dot" follows an LF, and without the second dot a reader would show "dot".
  EXPECT_EQ(Insert("Subject: s\r\n\r.dot\r\n.\r\n", top, ""), "Subject: s\r\n\rTOP\r\n..dot\r\n.\r\n");
  // A long header within them (2 100 lines) is read whole.
  std::string long_header = "Subject: long\r\n";
  for (int i = 0; i < 2100; ++i) long_header += "Received: by hop" + std::to_string(i) + "\r\n";
  // "QUJD" is "ABC". With the header's 7 bytes before it that makes 10 bytes, hence 16 characters
  // ending in "==". A refused insertion returns "" and fails this check as well.
  EXPECT_TRUE(Insert(long_header + part, h, "").ends_with("\r\n\r\nY2Fmw6kNCkFCQw==\r\n.\r\n"));
}

// In multipart/related the texts become parts of their own, each with the type its file name
// gives: the header before the first part, the footer before the closing boundary line. So an HTML
// footer can join a message whose one part is plain.
TEST_F(HeaderFooterTest, OtherMultipartGetsNewPartsAndKeepsItsEpilogue) {
  const std::string h = File("a.txt", "TOP\r\n");
  const std::string f = File("b.htm", "<i>END</i>\r\n");
  const std::string msg =
      "Content-Type: multipart/related; boundary=\"r\"\r\n\r\npre\r\n--r\r\nContent-Type: text/plain\r\n\r\nx\r\n"
      "--r--\r\nepilogue\r\n.\r\n";
  // Each new part has an extra CRLF after its text, because the line end before a boundary line
  // belongs to the boundary; "TOP" keeps its own line end that way. The lines before the first
  // boundary and after the last stay where they were.
  EXPECT_EQ(Insert(msg, h, f),
            "Content-Type: multipart/related; boundary=\"r\"\r\n\r\npre\r\n--r\r\n"
            "Content-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\nTOP\r\n\r\n--r\r\n"
            "Content-Type: text/plain\r\n\r\nx\r\n"
            "--r\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: 7bit\r\n\r\n<i>END</i>\r\n\r\n--r--\r\n"
            "epilogue\r\n.\r\n");
}

TEST_F(HeaderFooterTest, DeleteOldAndUnreadableMessage) {
  const std::string h = File("a.txt", "TOP\r\n");
  const std::string path = WriteMessage("m.tmp", "Subject: s\r\n\r\nx\r\n.\r\n");
  std::string next;
  // ASSERT rather than EXPECT, since the checks below use the copy's name, which would not name a
  // copy after a failure.
  ASSERT_TRUE(InsertHeaderFooter(path, h, "", next, false, true, nullptr));
  EXPECT_FALSE(base::FileExists(path));
  EXPECT_EQ(base::ReadFileForTest(next), "Subject: s\r\n\r\nTOP\r\nx\r\n.\r\n");
  std::string again = "sentinel";
  // A message that cannot be read gives false and its own name back, even when deletion was asked
  // for.
  EXPECT_FALSE(InsertHeaderFooter(root() + "/gone.tmp", h, "", again, false, true, nullptr));
  EXPECT_EQ(again, root() + "/gone.tmp");
}

class DomainTagsTest : public HeaderFooterTest {
 protected:
  void Tags(const std::string& folder, const std::string& flags) {
    base::ForceDirectories(folder);
    const std::string h = File("tag_h.txt", "TAGGED\r\n");
    base::WriteFileForTest(folder + "/tags.dat", h + "  # header\r\n\r\nline 3\r\nline 4\r\n" + flags + "\r\n");
  }
  bool Tagged(const std::string& recipient, const std::string& sender) {
    const std::string path = WriteMessage("m.tmp", "Subject: s\r\n\r\nx\r\n.\r\n");
    std::string next;
    // Unlike the insertion with its delete flag, this leaves the old file in place; the caller
    // still needs it for copies without tags.
    const bool made = ApplyDomainTags(recipient, sender, path, next, nullptr);
    EXPECT_TRUE(base::FileExists(path)) << "the old file stays";
    if (made) {
      EXPECT_EQ(base::ReadFileForTest(next), "Subject: s\r\n\r\nTAGGED\r\nx\r\n.\r\n");
    }
    return made;
  }
};

// Flag 1 tags mail from local senders and flag 4 mail from remote ones, and they add up: 5 = 1 + 4
// tags both. An empty flags line counts as 0.
TEST_F(DomainTagsTest, FlagsChooseLocalAndRemoteSenders) {
  struct Row {
    const char* flags;
    bool local;
    bool remote;
  } rows[] = {{"0", false, false}, {"1", true, false}, {"4", false, true}, {"5", true, true}, {"", false, false}};
  for (const Row& r : rows) {
    // The file is rewritten for each row, so flags remembered from an earlier row would fail the
    // next one.
    Tags(config() + "/example.com", r.flags);
    EXPECT_EQ(Tagged("<ann@example.com>", "<bob@example.org>"), r.local) << "flags " << r.flags;
    EXPECT_EQ(Tagged("<ann@example.com>", "<eve@elsewhere.net>"), r.remote) << "flags " << r.flags;
    EXPECT_EQ(Tagged("<ann@example.com>", "<>"), r.local) << "no sender domain: the first domain";
  }
}

TEST_F(DomainTagsTest, DomainFileFirstThenGlobal) {
  Tags(config(), "4");
  EXPECT_TRUE(Tagged("<ann@example.com>", "<eve@elsewhere.net>"));
  EXPECT_FALSE(Tagged("<ann@example.com>", "<bob@example.org>"));
  // From here on the domain has its own file, which replaces the global one instead of adding to
  // it: the remote sender is no longer tagged, although the global flags still say 4.
  Tags(config() + "/example.com", "1");
  EXPECT_FALSE(Tagged("<ann@example.com>", "<eve@elsewhere.net>"));
  EXPECT_TRUE(Tagged("<ann@example.com>", "<bob@example.org>"));
  EXPECT_TRUE(Tagged("<ann@example.org>", "<eve@elsewhere.net>")) << "example.org has none: the global file";
  // Joined to the configuration folder, ".." would name its parent, so such a domain must not be
  // used as a folder.
  EXPECT_TRUE(Tagged("<ann@..>", "<eve@elsewhere.net>")) << "a domain that is no name: the global file";
}

// Per-user tags through user delivery: the stored copy carries the tags of
// "tags.dat", the forwarded copy does not.
class DomainTagsRoadTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    AddDomain("example.com");
    AddDomain("example.org");
    SetSettingForTest(60, 1);
    // The forward address gives each delivery two copies to compare, one in ann's mailbox and one
    // in the queue.
    AddUser("example.com", "ann", [](store::UserRecord& r) {
      r.SetText(store::user_offset::kForwardTo, 255, "fwd@remote.org");
    });
    tag_ = root() + "/tag.txt";
    base::WriteFileForTest(tag_, "TAGGED\r\n");
  }
  // Delivers a message from `sender` to ann; whether the stored copy and
  // the forwarded copy carry the tag.
  std::pair<bool, bool> Deliver(const std::string& flags, const std::string& sender) {
    base::ForceDirectories(config() + "/example.com");
    base::WriteFileForTest(config() + "/example.com/tags.dat", tag_ + "\r\n\r\n\r\n\r\n" + flags + "\r\n");
    // Mailbox and queue are emptied first, because the counts below expect exactly one message in
    // each and Deliver() runs several times in a test.
    for (const auto& [name, text] : Mailbox("example.com", "ann")) ::unlink((MailboxDir("example.com", "ann") + name).c_str());
    for (const auto& [name, text] : Queue()) ::unlink((root() + "/queue" + name).c_str());
    Connection c = Message(sender, "From: " + sender + "\r\nSubject: s\r\n\r\nhello\r\n.\r\n");
    SetRecipients(c, "<ann@example.com>");
    EXPECT_TRUE(DeliverMessage(c, false));
    auto box = Mailbox("example.com", "ann");
    auto queued = Queue();
    EXPECT_EQ(box.size(), 1u);
    EXPECT_EQ(queued.size(), 1u);
    // The stored copy must have the tag at the start of the body, right before "hello"; the
    // forwarded copy is searched for it anywhere, which makes its absence the stronger claim. The
    // checks for empty are needed because a failed EXPECT above does not stop the function.
    const bool stored = !box.empty() && box.begin()->second.find("\r\nTAGGED\r\nhello") != std::string::npos;
    const bool forwarded = !queued.empty() && queued.begin()->second.find("TAGGED") != std::string::npos;
    EXPECT_TRUE(base::FileTreeForTest(temp()).empty()) << "the tagged copy is removed";
    return {stored, forwarded};
  }
  std::string tag_;
};

TEST_F(DomainTagsRoadTest, StoredCopyTaggedForwardedCopyNot) {
  struct Row {
    const char* flags;
    bool local;
    bool remote;
  } rows[] = {{"1", true, false}, {"4", false, true}, {"5", true, true}, {"0", false, false}};
  // The second value of each pair stays false whatever the flags say: tags are for the mailbox,
  // not for what is sent on.
  for (const Row& r : rows) {
    EXPECT_EQ(Deliver(r.flags, "<bob@example.org>"), std::make_pair(r.local, false)) << "local sender, flags " << r.flags;
    EXPECT_EQ(Deliver(r.flags, "<eve@remote.net>"), std::make_pair(r.remote, false)) << "remote sender, flags " << r.flags;
  }
}

}  // namespace
}  // namespace delivery
