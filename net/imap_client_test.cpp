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

}  // namespace
}  // namespace net
