/*
 * Feeds canned server answers and names to the readers of net/imap_client.h and compares the
 * results with fixed expectations. Most tests hold a table of rows and run one loop over it, so a
 * new rule is usually a new row. Refused input shows up as nullopt, false or a missing entry, and
 * the rows set accepted and refused forms side by side. The tests share no state and can run in
 * any order.
 */
#include "net/imap_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace net {
namespace {

// Of the answer's lines only five give a folder. The OK line, the LIST line without its parts, the
// one with an unclosed quote and the tagged line are passed over without ending the list, since
// Sent.2024 after them is still found. Indexes into got therefore count readable folders, not
// lines.
TEST(ImapReadersTest, ListAnswers) {
  const std::string answer =
      "* LIST (\\HasChildren) \"/\" INBOX\r\n"
      "* LIST (\\HasNoChildren) \"/\" \"INBOX/a \\\"quoted\\\" name\"\r\n"
      "* list () NIL flat\r\n"
      "* LIST () \"/\" {9}\r\nlit/er al\r\n"
      "* OK unrelated\r\n"
      "* LIST broken\r\n"
      "* LIST () \"/\" \"unclosed\r\n"
      "* LIST () \".\" Sent.2024\r\n"
      "a002 OK List completed.\r\n";
  const std::vector<ListedFolder> got = ParseListAnswer(answer);
  // Must be an ASSERT: the lines below index got[0] to got[4], which would run past a shorter
  // vector.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].name, "INBOX");
  EXPECT_EQ(got[0].delimiter, "/");
  EXPECT_EQ(got[1].name, "INBOX/a \"quoted\" name");
  EXPECT_EQ(got[2].name, "flat");
  // A NIL delimiter reads as the empty string, meaning a flat name without levels.
  EXPECT_EQ(got[2].delimiter, "");
  // The size {9} counts the bytes of "lit/er al", so the space and the slash belong to the name.
  // Changing that name means changing the number too.
  EXPECT_EQ(got[3].name, "lit/er al");
  EXPECT_EQ(got[4].name, "Sent.2024");
  EXPECT_EQ(got[4].delimiter, ".");
  // A literal that runs past the answer ends the list.
  EXPECT_EQ(ParseListAnswer("* LIST () \"/\" a\r\n* LIST () \"/\" {50}\r\nshort\r\n").size(), 1u);
}

// The delimiter decides what splits a name: a/b becomes a\b when it is "/", but is refused when it
// is empty, because a slash may not stay inside a local name. For the same reason inbox.a/b fails
// with ".": the split leaves the part a/b. Empty, "." and ".." parts, colons and control
// characters refuse the whole name; nothing is repaired.
TEST(ImapReadersTest, LocalFolderNames) {
  const struct Case {
    const char* name;
    const char* delimiter;
    std::optional<std::string> want;
  } cases[] = {
      {"INBOX", "/", "inbox"},
      {"inbox\\Sub", "", "inbox\\Sub"},
      {"INBOX*x", "/", "inbox*x"},
      {"Inbox/Sub", "/", "inbox\\Sub"},
      {"a/b/c", "/", "a\\b\\c"},
      {"Sent.2024", ".", "Sent\\2024"},
      {"a/b", "", std::nullopt},
      {"..", "/", std::nullopt},
      {"a/../b", "/", std::nullopt},
      {"a/./b", "/", std::nullopt},
      {"a//b", "/", std::nullopt},
      {"/abs", "/", std::nullopt},
      {"\\abs", "/", std::nullopt},
      {"x\\..", "/", std::nullopt},
      {"C:", "/", std::nullopt},
      {"c:/windows", "/", std::nullopt},
      {"tab\there", "/", std::nullopt},
      {"", "/", std::nullopt},
      {"caf\xc3\xa9", "/", "caf\xc3\xa9"},
      // The inbox's sub-folders go below the one local inbox, whatever the
      // separator and the letter case of "INBOX".
      {"INBOX.Arbeit", ".", "inbox\\Arbeit"},
      {"Inbox.Arbeit.2024", ".", "inbox\\Arbeit\\2024"},
      {"inbox.a/b", ".", std::nullopt},
      {"INBOX.", ".", std::nullopt},
      {"INBOX", ".", "inbox"},
      {"INBOXES.x", ".", "INBOXES\\x"},  // control: another top folder
      {"Archive.INBOX.x", ".", "Archive\\INBOX\\x"},
  };
  // Only the name is printed on a failure, and INBOX stands in two rows with different delimiters.
  for (const Case& c : cases) EXPECT_EQ(LocalFolderName(c.name, c.delimiter), c.want) << c.name;
}

// NAMESPACE answers (RFC 2342) as Dovecot, Cyrus and the RFC's examples
// write them, and ones that do not read.
TEST(ImapReadersTest, NamespaceAnswers) {
  using N = std::vector<std::pair<std::string, std::string>>;
  // Turns a group into plain pairs, which can be compared with == and keep the order of the
  // answer, so the order of the namespaces is tested as well.
  const auto flat = [](const std::vector<ImapNamespace>& group) {
    N out;
    for (const ImapNamespace& ns : group) out.emplace_back(ns.prefix, ns.delimiter);
    return out;
  };
  const struct Case {
    const char* why;
    std::string answer;
    // False means that the whole answer is refused, even if its first groups were readable. The
    // three expected groups are then left empty and not looked at.
    bool reads;
    N personal, others, shared;
  } cases[] = {
      {"Dovecot, an INBOX. prefix and a public namespace",
       "* NAMESPACE ((\"INBOX.\" \".\")) NIL ((\"Public.\" \".\"))\r\na3 OK Namespace completed.\r\n", true,
       {{"INBOX.", "."}}, {}, {{"Public.", "."}}},
      {"Cyrus: other users' and shared folders",
       "* NAMESPACE ((\"INBOX.\" \".\")) ((\"user.\" \".\")) ((\"\" \".\"))\r\n", true, {{"INBOX.", "."}},
       {{"user.", "."}}, {{"", "."}}},
      {"two personal namespaces, lower-case keyword, a NIL delimiter",
       "* namespace ((\"\" \"/\")(\"#mh/\" NIL)) NIL NIL\r\n", true, {{"", "/"}, {"#mh/", ""}}, {}, {}},
      {"response extensions are read over",
       "* NAMESPACE ((\"\" \"/\" \"X-PARAM\" (\"FLAG1\" \"FLAG2\"))) NIL ((\"#public/\" \"/\"))\r\n", true,
       {{"", "/"}}, {}, {{"#public/", "/"}}},
      {"a literal prefix", "* NAMESPACE (({6}\r\nMine/x \"/\")) NIL NIL\r\n", true, {{"Mine/x", "/"}}, {}, {}},
      {"after other untagged lines", "* OK hello\r\n* NAMESPACE NIL NIL ((\"S/\" \"/\"))\r\n", true, {}, {},
       {{"S/", "/"}}},
      {"no NAMESPACE line", "a3 NO no\r\n", false, {}, {}, {}},
      {"two groups only", "* NAMESPACE ((\"\" \"/\")) NIL\r\n", false, {}, {}, {}},
      {"an unclosed group", "* NAMESPACE ((\"\" \"/\") NIL NIL\r\n", false, {}, {}, {}},
      {"an empty group", "* NAMESPACE () NIL NIL\r\n", false, {}, {}, {}},
      {"an atom prefix", "* NAMESPACE ((INBOX. \".\")) NIL NIL\r\n", false, {}, {}, {}},
      {"a literal past the answer", "* NAMESPACE (({60}\r\nx \"/\")) NIL NIL\r\n", false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    const std::optional<ImapNamespaces> got = ParseNamespaceAnswer(c.answer);
    // Ends the test on a mismatch. The check after it leaves out refused rows, so got is
    // dereferenced only when it holds a value.
    ASSERT_EQ(got.has_value(), c.reads) << c.why;
    if (!got) continue;
    EXPECT_EQ(flat(got->personal), c.personal) << c.why;
    EXPECT_EQ(flat(got->other_users), c.others) << c.why;
    EXPECT_EQ(flat(got->shared), c.shared) << c.why;
  }
  std::string many = "* NAMESPACE (";
  // The <= makes one namespace more than kMaxNamespacesPerGroup. The rest of the answer is well
  // formed, so the bound alone is the reason for nullopt: a group that is too long is refused, not
  // cut down.
  for (size_t i = 0; i <= kMaxNamespacesPerGroup; ++i) many += "(\"p" + std::to_string(i) + "/\" \"/\")";
  EXPECT_EQ(ParseNamespaceAnswer(many + ") NIL NIL\r\n"), std::nullopt) << "past the bound of a group";
  // The answer read a byte short at every place never reads past its end.
  const std::string whole = cases[4].answer;
  // The longest piece is whole.size() - 3 bytes, which lacks the CRLF and the last letter of the
  // third NIL. A piece need not be refused, but one that reads must give the full six-byte prefix
  // Mine/x and never a shortened one. The text comes from row 4 of the table, counted from 0, so a
  // row put in before it changes what is cut here.
  for (size_t cut = 0; cut + 2 < whole.size(); ++cut) {
    const std::optional<ImapNamespaces> got = ParseNamespaceAnswer(whole.substr(0, cut));
    if (got) {
      EXPECT_EQ(flat(got->personal), (N{{"Mine/x", "/"}})) << cut;
    }
  }
}

// Which listed folders are the account's own, and how they are listed.
TEST(ImapReadersTest, PersonalFolders) {
  // The groups stand in the order personal, other users, shared. The empty shared prefix here fits
  // every name, yet INBOX.Arbeit is expected to be own, because the personal prefix "INBOX." that
  // fits it is longer; shared.helpdesk fits only the empty one and is not.
  const ImapNamespaces cyrus{{{"INBOX.", "."}}, {{"user.", "."}}, {{"", "."}}};
  const ImapNamespaces dovecot{{{"", "/"}}, {}, {{"Public/", "/"}}};
  const ImapNamespaces two{{{"", "/"}, {"Archive/", "/"}}, {{"Other Users/", "/"}}, {{"Shared Folders/", "/"}}};
  const struct Case {
    const ImapNamespaces* ns;
    const char* name;
    // For dovecot, "Public" is not own although the empty personal prefix fits it: a name equal to
    // a prefix without its delimiter counts as part of that namespace. "Publications" only shares
    // its first letters with "Public/" and stays own.
    bool own;
  } cases[] = {
      {&cyrus, "INBOX", true},
      {&cyrus, "inbox", true},
      {&cyrus, "INBOX.Arbeit", true},
      {&cyrus, "Inbox.Arbeit", true},
      {&cyrus, "user.gina.Arbeit.2024", false},
      {&cyrus, "user", false},
      {&cyrus, "shared.helpdesk", false},
      {&dovecot, "Arbeit/2024", true},
      {&dovecot, "Public", false},
      {&dovecot, "Public/helpdesk", false},
      {&dovecot, "Publications", true},
      {&two, "Archive/2019", true},
      {&two, "Other Users/gina/x", false},
      {&two, "Shared Folders", false},
      {&two, "Shared", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPersonalFolder(c.name, *c.ns), c.own) << c.name;
  const ImapNamespaces none{{{"INBOX.", "."}}, {}, {}};
  EXPECT_FALSE(IsPersonalFolder("Elsewhere", none)) << "a name in no namespace is not the account's";
  const ImapNamespaces shadowed{{{"Team/", "/"}}, {}, {{"Team/", "/"}}};
  EXPECT_FALSE(IsPersonalFolder("Team/x", shadowed)) << "of equal prefixes, the shared one keeps it out";

  // The pattern INBOX.* needs the dot and so does not match INBOX itself, which is why INBOX gets
  // a command of its own.
  EXPECT_EQ(PersonalListCommands(cyrus), (std::vector<std::string>{"LIST \"\" \"INBOX\"", "LIST \"\" \"INBOX.*\""}));
  // The empty prefix gives the pattern *, which already covers INBOX, so no separate command is
  // expected. Without any namespace, as in the next check, INBOX is still asked for.
  EXPECT_EQ(PersonalListCommands(two), (std::vector<std::string>{"LIST \"\" \"*\"", "LIST \"\" \"Archive/*\""}));
  EXPECT_EQ(PersonalListCommands(ImapNamespaces{}), (std::vector<std::string>{"LIST \"\" \"INBOX\""}));
  EXPECT_EQ(PersonalListCommands(ImapNamespaces{{{"a\rb", "/"}}, {}, {}}),
            (std::vector<std::string>{"LIST \"\" \"INBOX\""}))
      << "a prefix that cannot be sent is left out";
}

TEST(ImapReadersTest, CountsUidsQuotesAndLiterals) {
  EXPECT_EQ(ExistsCount("* FLAGS (\\Seen)\r\n* 172 EXISTS\r\n* 1 RECENT\r\na002 OK\r\n"), 172);
  // An empty folder gives 0, which callers must keep apart from the nullopt of an answer without a
  // count.
  EXPECT_EQ(ExistsCount("* 0 EXISTS\r\n"), 0);
  EXPECT_EQ(ExistsCount("* OK [UIDVALIDITY 1]\r\na002 OK\r\n"), std::nullopt);
  // Larger than an int32_t can hold (2147483647), so there is no count rather than a wrapped or
  // clamped one.
  EXPECT_EQ(ExistsCount("* 99999999999 EXISTS\r\n"), std::nullopt);
  EXPECT_EQ(ExistsCount("* -1 EXISTS\r\n"), std::nullopt);

  EXPECT_EQ(StatusMessages("* STATUS \"Work: 2024\" (MESSAGES 3 UIDNEXT 9)\r\na005 OK\r\n"), 3);
  // {7} covers "a (b) c", so the parentheses in the name are stepped over by length and not taken
  // for the start of the list.
  EXPECT_EQ(StatusMessages("* STATUS {7}\r\na (b) c (uidnext 4 messages 12)\r\na005 OK\r\n"), 12)
      << "a literal name, then the list; any letter case";
  EXPECT_EQ(StatusMessages("* STATUS \"(MESSAGES 5)\" (UIDNEXT 2)\r\n"), std::nullopt)
      << "a name that looks like the list is no count";
  EXPECT_EQ(StatusMessages("* STATUS x (MESSAGES -1)\r\n"), std::nullopt);
  EXPECT_EQ(StatusMessages("a005 NO no such folder\r\n"), std::nullopt);

  EXPECT_EQ(ImapQuoted("pa ss\"word\\"), "\"pa ss\\\"word\\\\\"");
  EXPECT_EQ(ImapQuoted("a\rb"), std::nullopt);
  EXPECT_EQ(ImapQuoted("a\nb"), std::nullopt);
  // The explicit length 3 is needed: built from the bare literal, the string would end at the NUL
  // and hold just "a".
  EXPECT_EQ(ImapQuoted(std::string("a\0b", 3)), std::nullopt);

  EXPECT_EQ(LiteralSize("* 1 FETCH (RFC822 {123}\r\n", 1000), 123u);
  EXPECT_EQ(LiteralSize("* 1 FETCH (RFC822 {1001}\r\n", 1000), std::nullopt);
  // The limit is the largest uint64_t, so it cannot be what refuses the size; the 20 digits
  // themselves exceed 18446744073709551615.
  EXPECT_EQ(LiteralSize("* 1 FETCH (RFC822 {99999999999999999999}\r\n", ~0ull), std::nullopt);
  EXPECT_EQ(LiteralSize("* 1 FETCH (RFC822 {12\r\n", 1000), std::nullopt);
  EXPECT_EQ(LiteralSize("* 1 FETCH (RFC822 {}\r\n", 1000), std::nullopt);
}

// The listing of a folder's messages keeps the numbers right through the
// untagged EXPUNGE and EXISTS lines among its FETCH lines, and reads UIDs
// as the numbers they are.
TEST(ImapReadersTest, ListingsFollowExpungeAndExists) {
  const auto uids = [](const std::vector<FetchedItem>& items) {
    std::vector<std::pair<int32_t, uint32_t>> out;
    for (const FetchedItem& i : items) out.emplace_back(i.number, i.uid);
    return out;
  };
  using V = std::vector<std::pair<int32_t, uint32_t>>;
  const struct Case {
    const char* why;
    std::string answer;
    // The number of messages known before the answer is read. EXPUNGE lowers it and EXISTS raises
    // it along the way. In the third row it falls from 3 to 2, so the later FETCH of message 3 is
    // dropped.
    int32_t count;
    V want;
  } cases[] = {
      {"plain", "* 1 FETCH (UID 10)\r\n* 2 FETCH (UID 11)\r\n* 3 FETCH (UID 12)\r\n", 3, {{1, 10}, {2, 11}, {3, 12}}},
      {"message 1 expunged after it was listed: the others move down",
       "* 1 FETCH (UID 10)\r\n* 2 FETCH (UID 11)\r\n* 1 EXPUNGE\r\n* 2 FETCH (UID 12)\r\n", 3, {{1, 11}, {2, 12}}},
      {"an EXPUNGE before any FETCH lowers the count",
       "* 3 EXPUNGE\r\n* 1 FETCH (UID 10)\r\n* 2 FETCH (UID 11)\r\n* 3 FETCH (UID 12)\r\n", 3, {{1, 10}, {2, 11}}},
      {"EXISTS raises the count", "* 1 FETCH (UID 10)\r\n* 2 EXISTS\r\n* 2 FETCH (UID 11)\r\n", 1, {{1, 10}, {2, 11}}},
      {"leading zeros", "* 1 FETCH (UID 0001562912231)\r\n", 1, {{1, 1562912231}}},
      {"UID 0 and past 2^32-1 are no UIDs", "* 1 FETCH (UID 0)\r\n* 2 FETCH (UID 4294967296)\r\n* 3 FETCH (UID 4294967295)\r\n",
       3, {{1, 0}, {2, 0}, {3, 4294967295u}}},
  };
  // In the second row UIDs 10 and 11 are listed as 1 and 2; EXPUNGE 1 removes 10 and moves 11 to
  // number 1, so the next FETCH 2 is a new message. In the last row a bad UID becomes 0 but the
  // message keeps its place.
  for (const Case& c : cases) EXPECT_EQ(uids(ParseFetchListing(c.answer, c.count)), c.want) << c.why;
  std::string many;
  for (int i = 0; i < 300; ++i) many += "* 1 EXPUNGE\r\n";
  EXPECT_TRUE(ParseFetchListing("* 1 FETCH (UID 5)\r\n" + many, 1000).empty()) << "past the bound of EXPUNGE lines";
}

TEST(ImapReadersTest, LiteralsAtTheEndOfALine) {
  const struct Case {
    const char* line;
    // Kept apart from size: present without a size means a literal is announced whose length
    // cannot be used, such as {-5} or one above the limit of 1000 passed below. {maintenance} and
    // {} are ordinary text, so neither is set.
    bool present;
    std::optional<uint64_t> size;
  } cases[] = {
      {"* 1 FETCH (UID 4 RFC822 {123}\r\n", true, 123},
      {"* 1 FETCH (RFC822 {00123}\r\n", true, 123},
      {"* 1 FETCH (RFC822 {-5}\r\n", true, std::nullopt},
      {"* 1 FETCH (RFC822 {1000000000000}\r\n", true, std::nullopt},
      {"* 1 FETCH (RFC822 {1001}", true, std::nullopt},
      {"* OK [ALERT] {maintenance}\r\n", false, std::nullopt},
      {"* 1 FETCH (RFC822 {12\r\n", false, std::nullopt},
      {"{}\r\n", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const LiteralEnd got = LiteralAtEnd(c.line, 1000);
    EXPECT_EQ(got.present, c.present) << c.line;
    EXPECT_EQ(got.size, c.size) << c.line;
  }
  EXPECT_EQ(ParseUid("007"), 7u);
  EXPECT_EQ(ParseUid("0"), std::nullopt);
  // This is 2^32, which would wrap to 0 in 32 bits; the largest UID is one less.
  EXPECT_EQ(ParseUid("4294967296"), std::nullopt);
  EXPECT_EQ(ParseUid("-1"), std::nullopt);
}

}  // namespace
}  // namespace net
