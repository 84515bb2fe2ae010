#include "delivery/list_files.h"

#include <gtest/gtest.h>

#include <string>

#include "base/test_support.h"
#include "delivery/delivery_for_test.h"

namespace delivery {
namespace {

class ListFilesTest : public DeliveryTest {
 protected:
  std::string List(const std::string& name, std::string_view text) {
    const std::string path = config() + "/" + name;
    base::WriteFileForTest(path, text);
    return path;
  }
};

class FakePeer : public PeerSocket {
 public:
  explicit FakePeer(std::string a) : address(std::move(a)) {}
  std::string RemoteAddress() override { return address; }
  std::string LocalAddress() override { return "192.0.2.1"; }
  std::string address;
};

TEST_F(ListFilesTest, Lines) {
  struct Case {
    std::string lines;
    std::string sender;
    std::string recipients;
    std::string address;  // given address; "" matches the recipients
    std::string peer;
    bool listed;
    const char* reason;
  };
  const Case cases[] = {
      {"ann@example.com\r\n", "<x@other.net>", "ann@example.com", "", "", true, "the one recipient"},
      {"carl@example.net\r\n", "<x@other.net>", "a@example.com;b@example.org;carl@example.net", "", "", true,
       "only the third recipient"},
      {"carl@example.net\r\n", "<x@other.net>", "a@example.com;b@example.org", "", "", false, "nobody listed"},
      {"@example.org\r\n", "<x@other.net>", "b@example.org", "", "", true, "a domain with a leading @"},
      {"example.org\r\n", "<x@other.net>", "b@example.org", "", "", true, "a bare domain"},
      {"other.net\r\n", "<x@other.net>", "b@example.org", "", "", true, "the sender's domain"},
      {"*.example.org\r\n", "<x@other.net>", "b@sub.example.org", "", "", true, "*. matches a subdomain"},
      {"*.example.org\r\n", "<x@other.net>", "b@example.org", "", "", false, "*. needs a label in front"},
      {"*@example.org\r\n", "<x@other.net>", "b@example.org", "", "", true, "address pattern of a domain"},
      {"*@example.org\r\n", "<x@other.net>", "b@sub.example.org", "", "", false, "only that domain"},
      {"b?@example.org\r\n", "<x@other.net>", "bc@example.org", "", "", true, "? is one character"},
      {"b?@example.org\r\n", "<x@other.net>", "bcd@example.org", "", "", false, "and only one"},
      {"ANN@EXAMPLE.COM\r\n", "<x@other.net>", "ann@example.com", "", "", true, "upper-case lines match"},
      {"ann@example.com\r\n", "<x@other.net>", "ANN@Example.COM", "", "", true, "upper-case addresses match"},
      {"192.168.*.*\r\n", "<x@other.net>", "a@example.com", "", "192.168.1.5", true, "IP pattern, client address"},
      {"192.168.*.*\r\n", "<x@other.net>", "a@example.com", "", "10.1.1.1", false, "another network"},
      {"192.168.*.*\r\n", "<x@other.net>", "a@example.com", "", "", false, "no client address"},
      {"10.*\r\n", "<x@other.net>", "a@example.com", "", "10.1.1.1", false, "five characters: a domain pattern"},
      {"10.*\r\n", "<x@other.net>", "a@10.example", "", "", true, "and it matches such a domain"},
      {"# only a comment\r\n\r\n   \r\n", "<x@other.net>", "a@example.com", "", "", false, "comments only"},
      {"", "<x@other.net>", "a@example.com", "", "", false, "empty file"},
      {"a@example.com # trusted\r\n", "<x@other.net>", "a@example.com", "", "", true, "comment after a line"},
      {"ann@example.com\r\n", "<x@other.net>", "a@example.com", "ann@example.com", "", true, "a given address"},
      {"a@example.com\r\n", "<x@other.net>", "a@example.com", "ann@example.com", "", false,
       "a given address replaces the recipients"},
      {"example.com\r\n", "<>", "a@example.org", "", "", false, "an empty sender has no domain"},
      {"*\r\n", "<>", "a@example.org", "", "", true, "* matches every domain"},
  };
  for (const Case& c : cases) {
    const std::string file = List("list.dat", c.lines);
    Connection conn;
    conn.sender = c.sender;
    SetRecipients(conn, c.recipients);
    FakePeer peer(c.peer);
    if (!c.peer.empty()) conn.socket = &peer;
    EXPECT_EQ(!NotInListFile(conn, file, c.address), c.listed)
        << c.reason << ": got listed=" << !c.listed << ", want " << c.listed;
  }
  Connection conn;
  conn.sender = "<a@example.com>";
  EXPECT_TRUE(NotInListFile(conn, config() + "/missing.dat", "a@example.com")) << "a missing file lists nothing";
}

TEST_F(ListFilesTest, Includes) {
  List("inner.dat", "carl@example.net\r\n");
  List("bare.dat", "{inner.dat}\r\n");
  List("full.dat", "{" + base::StoredPath(config()) + "\\inner.dat}\r\n");
  List("self.dat", "{self.dat}\r\nnobody@example.net\r\n");
  List("a.dat", "{b.dat}\r\nzed@example.net\r\n");
  List("b.dat", "{a.dat}\r\nbea@example.net\r\n");
  List("missing_include.dat", "{nowhere.dat}\r\ncarl@example.net\r\n");
  List("Mixed.Dat", "MIXED@example.net\r\n");
  List("mixed_include.dat", "{Mixed.Dat}\r\n");
  List("deep0.dat", "{deep1.dat}\r\n");
  for (int i = 1; i < 12; ++i) {
    List("deep" + std::to_string(i) + ".dat", "{deep" + std::to_string(i + 1) + ".dat}\r\n");
  }
  List("deep12.dat", "carl@example.net\r\n");
  List("deep5.dat", "{deep6.dat}\r\n");
  struct Case {
    const char* file;
    const char* address;
    bool listed;
    const char* reason;
  };
  const Case cases[] = {
      {"bare.dat", "carl@example.net", true, "a bare name lies in the configuration folder"},
      {"full.dat", "carl@example.net", true, "a name with \\ is used as it stands"},
      {"self.dat", "nobody@example.net", true, "a file including itself goes on after the include"},
      {"self.dat", "x@example.net", false, "and ends"},
      {"a.dat", "bea@example.net", true, "A includes B which includes A: B's own line still counts"},
      {"a.dat", "zed@example.net", true, "and A's"},
      {"a.dat", "nobody@example.net", false, "the cycle lists nothing by itself"},
      {"missing_include.dat", "carl@example.net", true, "a missing include is skipped"},
      {"mixed_include.dat", "mixed@example.net", true, "an included file keeps the letter case of its name"},
      {"deep0.dat", "carl@example.net", false, "includes nest at most eight deep"},
      {"deep5.dat", "carl@example.net", true, "eight files open is allowed"},
  };
  for (const Case& c : cases) {
    Connection conn;
    conn.sender = "<s@other.net>";
    EXPECT_EQ(!NotInListFile(conn, config() + "/" + c.file, c.address), c.listed) << c.reason;
  }
}

TEST_F(ListFilesTest, CompanionFileCountsOnlyForVouchedSenders) {
  const std::string file = List("spambypass.dat", "nobody@example.net\r\n");
  List("spambypass.dat.local.dat", "");
  struct Case {
    bool authenticated;
    bool trusted;
    const char* sender;
    const char* address;
    bool listed;
    const char* reason;
  };
  const Case cases[] = {
      {true, false, "<ann@example.com>", "bob@example.com", true, "authenticated local sender, same local domain"},
      {false, true, "<ann@example.com>", "bob@example.com", true, "trusted network"},
      {false, false, "<ann@example.com>", "bob@example.com", false, "a forged local sender gets nothing"},
      {true, false, "<ann@example.com>", "bob@example.org", false, "another local domain"},
      {true, false, "<ann@other.net>", "bob@other.net", false, "a domain that is not local"},
      {true, false, "<>", "bob@example.com", false, "no sender"},
  };
  for (const Case& c : cases) {
    Connection conn;
    conn.authenticated = c.authenticated;
    conn.trusted_ip = c.trusted;
    conn.sender = c.sender;
    EXPECT_EQ(!NotInListFile(conn, file, c.address), c.listed) << c.reason;
  }
}

TEST_F(ListFilesTest, OneAddressOnItsOwn) {
  const std::string file = List("bypass.dat", "*@example.org\r\nexample.net\r\n");
  EXPECT_FALSE(AddressNotInListFile("<ann@example.org>", file));
  EXPECT_FALSE(AddressNotInListFile("Bob <bob@EXAMPLE.net>", file));
  EXPECT_TRUE(AddressNotInListFile("ann@example.com", file));
  EXPECT_TRUE(AddressNotInListFile("ann@example.org", config() + "/missing.dat"));
  EXPECT_TRUE(AddressNotInListFile("", file));
}

}  // namespace
}  // namespace delivery
