#include "net/imap_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace net {
namespace {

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
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].name, "INBOX");
  EXPECT_EQ(got[0].delimiter, "/");
  EXPECT_EQ(got[1].name, "INBOX/a \"quoted\" name");
  EXPECT_EQ(got[2].name, "flat");
  EXPECT_EQ(got[2].delimiter, "");
  EXPECT_EQ(got[3].name, "lit/er al");
  EXPECT_EQ(got[4].name, "Sent.2024");
  EXPECT_EQ(got[4].delimiter, ".");
  // A literal that runs past the answer ends the list.
  EXPECT_EQ(ParseListAnswer("* LIST () \"/\" a\r\n* LIST () \"/\" {50}\r\nshort\r\n").size(), 1u);
}

TEST(ImapReadersTest, LocalFolderNames) {
  const struct Case {
    const char* name;
    const char* delimiter;
    std::optional<std::string> want;
  } cases[] = {
      {"INBOX", "/", "inbox"},
      {"inbox\\Sub", "", "inbox\\Sub"},
      {"INBOX*x", "/", "inbox*x"},
      {"Inbox/Sub", "/", "Inbox\\Sub"},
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
  };
  for (const Case& c : cases) EXPECT_EQ(LocalFolderName(c.name, c.delimiter), c.want) << c.name;
}

TEST(ImapReadersTest, CountsUidsQuotesAndLiterals) {
  EXPECT_EQ(ExistsCount("* FLAGS (\\Seen)\r\n* 172 EXISTS\r\n* 1 RECENT\r\na002 OK\r\n"), 172);
  EXPECT_EQ(ExistsCount("* 0 EXISTS\r\n"), 0);
  EXPECT_EQ(ExistsCount("* OK [UIDVALIDITY 1]\r\na002 OK\r\n"), std::nullopt);
  EXPECT_EQ(ExistsCount("* 99999999999 EXISTS\r\n"), std::nullopt);
  EXPECT_EQ(ExistsCount("* -1 EXISTS\r\n"), std::nullopt);

  EXPECT_EQ(StatusMessages("* STATUS \"Work: 2024\" (MESSAGES 3 UIDNEXT 9)\r\na005 OK\r\n"), 3);
  EXPECT_EQ(StatusMessages("* STATUS {7}\r\na (b) c (uidnext 4 messages 12)\r\na005 OK\r\n"), 12)
      << "a literal name, then the list; any letter case";
  EXPECT_EQ(StatusMessages("* STATUS \"(MESSAGES 5)\" (UIDNEXT 2)\r\n"), std::nullopt)
      << "a name that looks like the list is no count";
  EXPECT_EQ(StatusMessages("* STATUS x (MESSAGES -1)\r\n"), std::nullopt);
  EXPECT_EQ(StatusMessages("a005 NO no such folder\r\n"), std::nullopt);

  EXPECT_EQ(ImapQuoted("pa ss\"word\\"), "\"pa ss\\\"word\\\\\"");
  EXPECT_EQ(ImapQuoted("a\rb"), std::nullopt);
  EXPECT_EQ(ImapQuoted("a\nb"), std::nullopt);
  EXPECT_EQ(ImapQuoted(std::string("a\0b", 3)), std::nullopt);

  EXPECT_EQ(LiteralSize("* 1 FETCH (RFC822 {123}\r\n", 1000), 123u);
  EXPECT_EQ(LiteralSize("* 1 FETCH (RFC822 {1001}\r\n", 1000), std::nullopt);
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
  for (const Case& c : cases) EXPECT_EQ(uids(ParseFetchListing(c.answer, c.count)), c.want) << c.why;
  std::string many;
  for (int i = 0; i < 300; ++i) many += "* 1 EXPUNGE\r\n";
  EXPECT_TRUE(ParseFetchListing("* 1 FETCH (UID 5)\r\n" + many, 1000).empty()) << "past the bound of EXPUNGE lines";
}

TEST(ImapReadersTest, LiteralsAtTheEndOfALine) {
  const struct Case {
    const char* line;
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
  EXPECT_EQ(ParseUid("4294967296"), std::nullopt);
  EXPECT_EQ(ParseUid("-1"), std::nullopt);
}

}  // namespace
}  // namespace net
