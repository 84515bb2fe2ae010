/*
 * Runs the list-file checks end to end: each test writes real list files, fills a Connection and
 * asks whether the message counts as listed. The entry points return true for "not listed", so the
 * table tests negate the result and compare it with a column that says "listed". One test covers
 * line patterns and where the offered addresses come from, one covers includes, one the companion
 * switch, and the last two the single-address call and its agreement with the store's matcher.
 * Files are written before the call that reads them, and the loops reuse one file name from row to
 * row.
 */
#include "delivery/list_files.h"

#include <gtest/gtest.h>

#include <string>

#include "base/test_support.h"
#include "delivery/delivery_for_test.h"
#include "store/domains/list_match.h"

namespace delivery {
namespace {

// Adds a file writer to the delivery fixture. Lists go into the folder config() names, because
// bare list names and bare include names are looked up there.
class ListFilesTest : public DeliveryTest {
 protected:
  // Returns the full path, which can be passed straight to the functions under test. Callers that
  // want the lookup by bare name ignore it and pass the name instead.
  std::string List(const std::string& name, std::string_view text) {
    const std::string path = config() + "/" + name;
    // The table loops call this repeatedly with the same name, so each write has to replace the
    // old text. If lines of an earlier row stayed, a later "not listed" row could match them.
    base::WriteFileForTest(path, text);
    return path;
  }
};

// Stands in for the client's socket, so a test can choose the client address that NotInListFile
// obtains through GetPeerAddress. The connection holds only a pointer to it, so it must outlive
// the call.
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
    // Offered to the matcher in every row, whatever the address column holds. A row that expects
    // no match therefore needs a sender its list does not cover either.
    std::string sender;
    std::string recipients;
    std::string address;  // given address; "" matches the recipients
    std::string peer;
    // The opposite of what NotInListFile returns.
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
    // Rewritten for every row, so the matcher has to see the new content under an unchanged path.
    const std::string file = List("list.dat", c.lines);
    Connection conn;
    conn.sender = c.sender;
    // NotInListFile counts only items closed by ";" and stops at recipient_count, while the
    // table's text has no closing ";". The connection is therefore filled through SetRecipients,
    // not by assigning the text directly.
    SetRecipients(conn, c.recipients);
    FakePeer peer(c.peer);
    // With an empty peer column the socket is left unset, so these rows also cover a connection
    // without a client address.
    if (!c.peer.empty()) conn.socket = &peer;
    // A failing bool comparison has only one possible wrong value, so the message can print
    // !c.listed as the result without calling the function again.
    EXPECT_EQ(!NotInListFile(conn, file, c.address), c.listed)
        << c.reason << ": got listed=" << !c.listed << ", want " << c.listed;
  }
  // The given address and the sender are the same here, yet nothing is listed: NotInListFile
  // returns true as soon as the file is found missing, before any address is split.
  Connection conn;
  conn.sender = "<a@example.com>";
  EXPECT_TRUE(NotInListFile(conn, config() + "/missing.dat", "a@example.com")) << "a missing file lists nothing";
}

TEST_F(ListFilesTest, Includes) {
  // This address stands in an included file and not in the files that include it, so finding it
  // through bare.dat or full.dat proves that the include was followed.
  List("inner.dat", "carl@example.net\r\n");
  List("bare.dat", "{inner.dat}\r\n");
  // The braces hold the folder in its stored form and a backslash, which makes the name a full
  // path instead of one looked up in the configuration folder.
  List("full.dat", "{" + base::StoredPath(config()) + "\\inner.dat}\r\n");
  // The include comes before the address on purpose. The address is found only if the matcher
  // skips the repeated file and then carries on with the next line.
  List("self.dat", "{self.dat}\r\nnobody@example.net\r\n");
  // a.dat and b.dat include each other, each before its own address. Asking a.dat for bea goes a,
  // b, skips the second a, then reads b's own line; zed is reached after returning from b.
  List("a.dat", "{b.dat}\r\nzed@example.net\r\n");
  List("b.dat", "{a.dat}\r\nbea@example.net\r\n");
  List("missing_include.dat", "{nowhere.dat}\r\ncarl@example.net\r\n");
  // On a file system that tells letter case apart, this file opens only if the include name is not
  // lower-cased along with the patterns. The upper-case address in it still has to match a
  // lower-case one.
  List("Mixed.Dat", "MIXED@example.net\r\n");
  List("mixed_include.dat", "{Mixed.Dat}\r\n");
  List("deep0.dat", "{deep1.dat}\r\n");
  // Links each file to the next; the last pass, i = 11, makes deep11.dat include deep12.dat.
  for (int i = 1; i < 12; ++i) {
    List("deep" + std::to_string(i) + ".dat", "{deep" + std::to_string(i + 1) + ".dat}\r\n");
  }
  // The only address of the chain stands at its end. From deep0.dat it is in the thirteenth nested
  // file, past the limit of eight; from deep5.dat it is in the eighth (5 to 12), so it is found.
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
    // No list here holds this sender or its domain, so the given address alone decides the result.
    conn.sender = "<s@other.net>";
    EXPECT_EQ(!NotInListFile(conn, config() + "/" + c.file, c.address), c.listed) << c.reason;
  }
}

// The switch needs all of its conditions at once, and the rows that expect "not listed" each break
// one of them.
TEST_F(ListFilesTest, CompanionFileCountsOnlyForVouchedSenders) {
  // The list names nobody from the table, so a "listed" result can come only from the companion
  // file.
  const std::string file = List("spambypass.dat", "nobody@example.net\r\n");
  // The companion's name is the full list name plus ".local.dat", so "spambypass.dat" keeps its
  // own extension inside it. It is left empty because existence is enough.
  List("spambypass.dat.local.dat", "");
  struct Case {
    bool authenticated;
    bool trusted;
    const char* sender;
    const char* address;
    bool listed;
    const char* reason;
  };
  // In the other.net row both domains are equal and the sender is authenticated, so only the
  // local-domain check can refuse it. In the example.org row the domains already differ.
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
  // False means listed: the address inside the brackets fits "*@example.org". The next check
  // reaches the bare domain line through a display name and upper-case letters.
  EXPECT_FALSE(AddressNotInListFile("<ann@example.org>", file));
  EXPECT_FALSE(AddressNotInListFile("Bob <bob@EXAMPLE.net>", file));
  EXPECT_TRUE(AddressNotInListFile("ann@example.com", file));
  EXPECT_TRUE(AddressNotInListFile("ann@example.org", config() + "/missing.dat"));
  EXPECT_TRUE(AddressNotInListFile("", file));
}

// The store's callers ("ldapbypass.dat" of the directory mirroring, by a
// name in the configuration folder) and delivery's read a list alike: one
// table through store::AddressNotInListFile, delivery's AddressNotInListFile
// and NotInListFile with a given address.
TEST_F(ListFilesTest, OneMatcherForTheStoreAndDelivery) {
  // Needed by the "{inner.dat}" row. It also gives the "{../inner.dat}" row something to find by
  // mistake, since that include must not lead here.
  List("inner.dat", "in@example.net\r\n");
  struct Case {
    std::string lines;
    std::string address;
    bool listed;
    const char* reason;
  };
  const Case cases[] = {
      {"@*.example.org\r\n", "joe@sub.example.org", true, "\"@\" before a domain pattern of subdomains"},
      {"@*.example.org\r\n", "joe@a.b.example.org", true, "any depth"},
      {"@*.example.org\r\n", "joe@example.org", false, "\"*.\" needs a label in front"},
      {"@example.org\r\n", "joe@example.org", true, "\"@\" before a domain"},
      {"@example.org\r\n", "joe@sub.example.org", false, "only that domain"},
      {"example.org\r\n", "joe@example.org", true, "a bare domain"},
      {"*.example.org\r\n", "joe@sub.example.org", true, "a domain pattern"},
      {"joe@example.org\r\n", "JOE@Example.ORG", true, "an address, letter case aside"},
      {"Joe@Example.org // who\r\n", "Joe <joe@example.org>", true, "comment, case, display name"},
      {"joe@example.org\r\n", "jo@example.org", false, "another address"},
      {"*@example.org\r\n", "x@example.org", true, "an address pattern of a domain"},
      {"*@example.org\r\n", "x@sub.example.org", false, "of that domain only"},
      {"j?e@example.org\r\n", "joe@example.org", true, "? is one character"},
      {"j?e@example.org\r\n", "jooe@example.org", false, "and only one"},
      {"*-bot@*\r\n", "build-bot@ci.example.com", true, "wildcards on both sides"},
      {"10.0.0.*\r\n", "joe@example.org", false, "an IP pattern never lists an address"},
      {"10.*\r\n", "joe@10.example", true, "five characters: a domain pattern"},
      {"{inner.dat}\r\n", "in@example.net", true, "an include in the configuration folder"},
      {"{../inner.dat}\r\n{/nowhere/x.dat}\r\n", "in@example.net", false, "includes that lead nowhere"},
      {"# only a comment\r\n\r\n", "joe@example.org", false, "comments only"},
      {"joe@example.org\r\n", "", false, "no address"},
  };
  for (const Case& c : cases) {
    const std::string file = List("bypass.dat", c.lines);
    Connection conn;
    // NotInListFile also offers the sender, which the two single-address calls do not have. An
    // empty one keeps it from adding a match of its own, so the three results can be compared.
    conn.sender = "<>";
    // Given the bare name, while the two calls below get the full path; both must lead to the same
    // file in the configuration folder.
    const bool store_listed = !store::AddressNotInListFile(c.address, "bypass.dat");
    const bool one_listed = !AddressNotInListFile(c.address, file);
    // In the last row the address is empty, so NotInListFile turns to the recipients; none were
    // set, and the result must still be "not listed".
    const bool given_listed = !NotInListFile(conn, file, c.address);
    EXPECT_EQ(store_listed, c.listed) << "store: " << c.reason << " (" << c.address << ")";
    EXPECT_EQ(one_listed, c.listed) << "delivery, one address: " << c.reason << " (" << c.address << ")";
    EXPECT_EQ(given_listed, c.listed) << "delivery, given address: " << c.reason << " (" << c.address << ")";
  }

  // A companion file is a switch, never a list: what it holds lists
  // nobody, whatever it is called.
  List("bypass.dat", "nobody@example.net\r\n");
  List("bypass.dat.local.dat", "joe@example.org\r\n@example.org\r\n");
  // A similar name with ".local" before the extension. NotInListFile does not look for it, and its
  // lines must not count either.
  List("bypass.local.dat", "joe@example.org\r\n@example.org\r\n");
  Connection conn;
  // The test does not mark this sender as vouched for, and other.net differs from example.org, so
  // the companion's switch cannot apply. A match could then come only from reading the contents.
  conn.sender = "<x@other.net>";
  EXPECT_TRUE(store::AddressNotInListFile("joe@example.org", "bypass.dat"));
  EXPECT_TRUE(AddressNotInListFile("joe@example.org", config() + "/bypass.dat"));
  EXPECT_TRUE(NotInListFile(conn, config() + "/bypass.dat", "joe@example.org"));
}

}  // namespace
}  // namespace delivery
