/*
 * Checks the catalog commands from the inside out: first the splitting of a line into words, then
 * the reading of the catalog XML, then whole sessions over the fixture's folder tree. The session
 * tests feed command lines to ProcessCommand and compare the recorded statuses with the reply
 * text, the attachments and the reply address. They stop at the session's state, so no connection
 * or outgoing message takes part. A session gathers results over its commands, which is why the
 * table tests build a new one for each case.
 */
#include "delivery/catalogs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/catalogs_for_test.h"

namespace delivery {
namespace {

// Blanks are reduced before quotes are looked at, so "a  b" in quotes comes out as "a b". An empty
// pair of quotes still yields a word, which keeps later words in their positions; an empty line
// yields none.
TEST(SplitCatalogCommandTest, Table) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
    const char* reason;
  };
  const Case cases[] = {
      {"GET docs a.txt", {"GET", "docs", "a.txt"}, "plain"},
      {"GET   docs    a.txt", {"GET", "docs", "a.txt"}, "runs of blanks"},
      {"GET docs \"two words.txt\"", {"GET", "docs", "two words.txt"}, "quoted name keeps its blank"},
      {"GET docs \"a  b\"", {"GET", "docs", "a b"}, "double blanks are reduced inside quotes too"},
      {"GET \"\" x", {"GET", "", "x"}, "an empty quoted word"},
      {"GET docs \"unclosed name", {"GET", "docs", "unclosed name"}, "an unclosed quote runs to the end"},
      {"  DIR docs  ", {"DIR", "docs"}, "trimmed"},
      {"", {}, "empty"},
      {"GET do\"c\"s", {"GET", "docs"}, "quotes inside a word are dropped"},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCatalogCommand(c.line), c.want) << c.reason;
}

TEST(ReadCatalogItemsTest, Fields) {
  const auto items = ReadCatalogItems(
      "<CATALOGS><CATALOG><NAME>A &amp; B</NAME><PASS>pw</PASS><PATHENABLED>TRUE</PATHENABLED>"
      "<PATH>/srv/a</PATH><RECURSIVE>1</RECURSIVE><PACKAGE>yes</PACKAGE><ITEMS>x|/y\ny|/z</ITEMS>"
      "<PACKAGENAME>p</PACKAGENAME></CATALOG><CATALOG/><CATALOG><NAME>C</NAME></CATALOG></CATALOGS>");
  // The self-closing CATALOG counts as an element with empty fields, hence three. The check must
  // stop the test here, since the lines below index into the vector.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "A &amp; B") << "inner text as it stands";
  EXPECT_EQ(items[0].pass, "pw");
  EXPECT_TRUE(items[0].path_enabled);
  EXPECT_TRUE(items[0].recursive);
  EXPECT_FALSE(items[0].package) << "only \"true\" and \"1\" are true";
  EXPECT_EQ(items[0].path, "/srv/a");
  // The lines stay joined in one string; the reader neither splits them nor changes their line
  // ends.
  EXPECT_EQ(items[0].items, "x|/y\ny|/z");
  EXPECT_EQ(items[0].package_name, "p");
  EXPECT_EQ(items[1].name, "");
  EXPECT_EQ(items[2].name, "C");
  EXPECT_TRUE(ReadCatalogItems("no catalogs here").empty());
}

using CatalogSessionTest = CatalogFixture;

// Runs each command in its own session and checks status, reply text and attachments together.
// Refusals must name the item as typed, while a success shows the typed item, the file's own name
// in brackets and the catalog name as stored: "get DOCS readme.txt" reports "Docs".
TEST_F(CatalogSessionTest, CommandTable) {
  using S = CatalogStatus;
  struct Case {
    // A std::string rather than a char pointer, because some lines hold a NUL. Those are built
    // with an explicit length, such as 14 for "GET pack sub", the NUL and "x"; without it the
    // literal would end at the NUL.
    std::string line;
    S status;
    std::string text;  // expected in the reply text
    const char* reason;
  };
  // Package names come from the last part of PACKAGENAME plus ".tdp", so "out/bundle" gives
  // "bundle.tdp"; with no name set it is "package.tdp". "GET pack" without an item asks for the
  // whole published folder.
  const Case cases[] = {
      {"GET docs readme.txt", S::kFound, "Enclosed item readme.txt [readme.txt] from the catalog Docs", "a file"},
      {"get DOCS readme.txt", S::kFound, "from the catalog Docs", "lower-case command, catalog in other case"},
      {"GET docs REPORT", S::kFound, "Enclosed item REPORT [report.pdf] from the catalog Docs",
       "named item, name without case"},
      {"GET docs gone", S::kNoFile, "File gone not found", "named file missing: the item asked, not its path"},
      {"GET docs ../outside/secret.txt", S::kNoFile, "File ../outside/secret.txt not found", "\"..\""},
      {"GET docs /etc/passwd", S::kNoFile, "File /etc/passwd not found", "absolute name, RECURSIVE off"},
      {"GET deep /etc/passwd", S::kNoFile, "not found", "absolute name stays below PATH, RECURSIVE on"},
      {"GET docs link_out", S::kNoFile, "File link_out not found", "a link out of PATH"},
      {"GET docs link_in", S::kFound, "[link_in]", "a link inside PATH"},
      {"GET deep dir_out/secret.txt", S::kNoFile, "not found", "through a linked folder out of PATH"},
      {"GET docs sub/inner.txt", S::kNoFile, "File sub/inner.txt not found", "\"a/b\" with RECURSIVE off"},
      {"GET docs sub\\inner.txt", S::kNoFile, "File sub\\inner.txt not found", "\"a\\b\" with RECURSIVE off"},
      {"GET docs \\readme.txt", S::kFound, "[readme.txt]", "one leading backslash is a file of PATH"},
      {"GET deep sub/inner.txt", S::kFound, "[inner.txt] from the catalog Deep", "RECURSIVE on"},
      {"GET docs \"two words.txt\"", S::kFound, "Enclosed item two words.txt [two words.txt]", "quoted name"},
      {"GET docs sub", S::kNoFile, "not found", "a folder is no file"},
      {"GET nosuch x", S::kNoCatalog, "Catalog or item nosuch not found", "names the catalog asked for"},
      {"GET locked readme.txt", S::kBadCatalogPassword, "Incorrect password", "catalog password missing"},
      {"GET locked readme.txt \"open sesame\"", S::kBadCatalogPassword, "Incorrect password", "exact password"},
      {"GET locked readme.txt \"Open Sesame\"", S::kFound, "from the catalog Locked", "catalog password"},
      {"GET itemsonly other", S::kNoItem, "Catalog or item other not found", "folder not published"},
      {"DIR nosuch", S::kNoCatalog, "Catalog or item nosuch not found", "DIR of an unknown catalog"},
      {"DIR deep dir_out", S::kNoFile, "not found", "DIR of a linked folder out of PATH"},
      {"GET pack", S::kFound, "Enclosed item bundle.tdp [bundle.tdp] from the catalog Pack", "package"},
      {"GET packplain b", S::kFound, "Enclosed item package.tdp [package.tdp]", "package without a name"},
      {"GET pack leakdir", S::kNoFile, "not found", "a packed folder reached through a link out of PATH"},
      // A name reaches the file system up to its first NUL: "sub\0x" would
      // be packed as "sub", each of its names again as "sub".
      {std::string("GET pack sub\0x", 14), S::kNoFile, "not found", "a folder name holding a NUL"},
      {std::string("GET deep sub\0/inner.txt", 24), S::kNoFile, "not found", "a path holding a NUL"},
      {"GET deep sub\x01/inner.txt", S::kNoFile, "not found", "a path holding a control byte"},
      {std::string("DIR deep sub\0x", 14), S::kNoFile, "not found", "DIR of a folder name holding a NUL"},
  };
  for (const Case& c : cases) {
    CatalogSession s = Session();
    s.ProcessCommand(c.line);
    ASSERT_EQ(s.statuses().size(), 1u) << c.reason;
    // The cast to int makes a failure print the status numbers.
    EXPECT_EQ(static_cast<int>(s.statuses()[0]), static_cast<int>(c.status)) << c.reason << ": " << s.reply_text();
    EXPECT_NE(s.reply_text().find(c.text), std::string::npos) << c.reason << ": " << s.reply_text();
    // The published folders, outside/ and named/ all lie below root(), so this one search covers
    // each of their paths, in successful replies too.
    EXPECT_EQ(s.reply_text().find(root()), std::string::npos) << c.reason << ": the reply names a server path";
    // A packed folder counts as one attachment, like a single file; every other status must attach
    // nothing.
    EXPECT_EQ(s.attachments().size(), c.status == S::kFound ? 1u : 0u) << c.reason;
  }
}

TEST_F(CatalogSessionTest, IgnoredLinesGiveNoReply) {
  CatalogSession s = Session();
  // One session takes all four lines, so an answer to any of them would show below. "GETX" proves
  // that the whole word is compared, not its beginning.
  for (const char* line : {"PUT docs x", "hello", "", "GETX docs a"}) s.ProcessCommand(line);
  EXPECT_FALSE(s.pending());
  EXPECT_EQ(s.reply_text(), "");
}

// With an account password set, the word after the command is taken as that password. In "GET docs
// readme.txt" the word "docs" therefore fails as a password and is not looked up as a catalog.
TEST_F(CatalogSessionTest, AccountPasswordShiftsTheWords) {
  using S = CatalogStatus;
  struct Case {
    std::string line;
    S status;
    const char* reason;
  };
  const Case cases[] = {
      {"GET s3cret docs readme.txt", S::kFound, "password first, the rest shifted"},
      {"GET docs readme.txt", S::kBadAccountPassword, "without the password"},
      {"GET S3CRET docs readme.txt", S::kBadAccountPassword, "exact comparison"},
      {"GET s3cret locked readme.txt \"Open Sesame\"", S::kFound, "both passwords"},
      {"DIR s3cret docs", S::kListing, "DIR shifted"},
      {"SENDTO s3cret x@example.org", S::kSent, "SENDTO shifted"},
  };
  for (const Case& c : cases) {
    CatalogSession s = Session("s3cret");
    s.ProcessCommand(c.line);
    ASSERT_EQ(s.statuses().size(), 1u) << c.reason;
    EXPECT_EQ(static_cast<int>(s.statuses()[0]), static_cast<int>(c.status)) << c.reason << ": " << s.reply_text();
  }
  CatalogSession s = Session("s3cret");
  // The quotes keep name and address together as one word; unquoted, the blank would make "Bob" a
  // word of its own. The display name is then dropped and the angle brackets stay.
  s.ProcessCommand("SENDTO s3cret \"Bob <bob@example.org>\"");
  EXPECT_EQ(s.reply_address(), "<bob@example.org>");
}

TEST_F(CatalogSessionTest, CommandsTheAccountDoesNotAllow) {
  for (const char* line : {"GET docs readme.txt", "DIR docs", "SENDTO a@example.org", "MAILTO a@example.org"}) {
    // The second argument clears all three permission bytes, so each command meets its own one
    // switched off.
    CatalogSession s = Session("", false);
    s.ProcessCommand(line);
    ASSERT_EQ(s.statuses().size(), 1u) << line;
    EXPECT_EQ(s.statuses()[0], CatalogStatus::kNotAllowed) << line;
    // Compares the whole reply, so a refusal cannot carry a file name or part of a listing as
    // well.
    EXPECT_EQ(s.reply_text(), "Insufficient rights\r\n\r\n") << line;
    // A refused SENDTO or MAILTO must not redirect the reply either.
    EXPECT_EQ(s.reply_address(), "") << line;
  }
}

TEST_F(CatalogSessionTest, Listings) {
  CatalogSession s = Session();
  s.ProcessCommand("DIR docs");
  const std::string& t = s.reply_text();
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(t.rfind("The Docs catalog contains the following files:\r\n", 0), 0u) << t;
  // An entry gives the item name, the file name and the size; the text after the size is left
  // unchecked. "hello catalog" and its CR LF make 15 bytes. link_in also shows 15, the size of its
  // target, not 10, the length of the link text "readme.txt".
  for (const char* want : {"Report, report.pdf, 16 bytes, ", "readme.txt, readme.txt, 15 bytes, ",
                           ".profile, .profile, 9 bytes, ", "two words.txt, two words.txt, 7 bytes, ",
                           "link_in, link_in, 15 bytes, "}) {
    EXPECT_NE(t.find(want), std::string::npos) << want << " in " << t;
  }
  // Left out are a named item whose file is missing, links leading out of PATH, the name with a
  // line feed, and the subfolder with its contents. "passwd" would show a link listed under its
  // target's name.
  for (const char* absent : {"Gone", "link_out", "bad", "inner", "sub,", "dir_out", "passwd"}) {
    EXPECT_EQ(t.find(absent), std::string::npos) << absent << " in " << t;
  }
  CatalogSession d = Session();
  d.ProcessCommand("DIR deep sub");
  EXPECT_NE(d.reply_text().find("inner.txt, inner.txt, 6 bytes"), std::string::npos) << d.reply_text();
  // Listing a subfolder must not add the files of PATH itself.
  EXPECT_EQ(d.reply_text().find("readme"), std::string::npos) << d.reply_text();
  // RECURSIVE off: the subfolder is ignored and PATH itself is listed.
  CatalogSession r = Session();
  // DIR differs from GET here: GET of sub/inner.txt in this catalog answers kNoFile, while DIR
  // still gives a listing.
  r.ProcessCommand("DIR docs sub");
  EXPECT_NE(r.reply_text().find("readme.txt"), std::string::npos) << r.reply_text();
  EXPECT_EQ(r.reply_text().find("inner.txt"), std::string::npos) << r.reply_text();
}

}  // namespace
}  // namespace delivery
