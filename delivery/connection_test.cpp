/*
 * Checks what a delivery Connection and the helpers around it leave behind: recipient lists and
 * their DSN values, resets, message ids, header lines, edits of the message file and the hand-over
 * to local delivery. Tests that need message files or the recorded neighbours run on the
 * DeliveryTest fixture, here called ConnectionTest; the plain ones work on strings or a bare
 * Connection. Texts are mostly compared byte for byte, so a changed separator, bracket or line end
 * fails. Within a test one step often feeds the next, so the order of the calls counts.
 */
#include "delivery/connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/test_support.h"
#include "delivery/delivery_for_test.h"

namespace delivery {
namespace {

using ConnectionTest = DeliveryTest;

TEST(SetRecipientsTest, BuildsTheList) {
  std::string long_list;
  std::string long_want;
  for (int i = 0; i < 40; ++i) {
    std::string a = "user" + std::to_string(i) + "@example.com";
    long_list += a + ";";
    long_want += "<" + a + ">;";
  }
  // Ten items of 18 characters and thirty of 19 make 750, so the long case really passes the 255
  // characters it is about.
  ASSERT_GT(long_list.size(), 600u);
  struct Case {
    std::string list;
    std::string want;
    int count;
    const char* reason;
  };
  const Case cases[] = {
      {"<a@example.com>; ;<>;b@example.org", "<a@example.com>;<b@example.org>;", 2, "empty items and <> skipped"},
      {"", "", 0, "empty list"},
      {"  c@example.com  ", "<c@example.com>;", 1, "trimmed, brackets added"},
      {"John <j@example.com>;", "<j@example.com>;", 1, "display name dropped"},
      {";;;", "", 0, "only separators"},
      {long_list, long_want, 40, "a list past 255 characters keeps every item"},
      {"a@r.org, victim@other.org;<b@r.org>", "<b@r.org>;", 1, "an item of two mailboxes is refused"},
  };
  for (const Case& c : cases) {
    // The context starts with values of an earlier message, so the last check of the loop shows
    // that a new list also clears the envelope id, RET, the keep flag and the DSN entries, even
    // when no item is kept.
    Connection conn;
    conn.env_id = "id";
    conn.ret = "HDRS";
    conn.keep_file = true;
    conn.recipient_dsn.resize(3);
    SetRecipients(conn, c.list);
    EXPECT_EQ(conn.recipients, c.want) << c.reason;
    EXPECT_EQ(conn.recipient_count, c.count) << c.reason;
    EXPECT_EQ(conn.state, ConnectionState::kReady) << c.reason;
    EXPECT_TRUE(conn.env_id.empty() && conn.ret.empty() && !conn.keep_file && conn.recipient_dsn.empty()) << c.reason;
  }
}

// An envelope recipient is one mailbox: no comma, ";" or blank outside a
// quoted local part.
TEST(EnvelopeMailboxTest, Table) {
  // The route rows show the exception to the comma rule: commas may stand in the part before ":",
  // but a route with no mailbox after it is refused, and so is a comma after the ":". A quote that
  // is never closed is refused as well.
  const struct {
    const char* address;
    bool one;
  } cases[] = {
      {"ann@example.com", true},
      {"<ann@example.com>", true},
      {" <ann@example.com> ", true},
      {"\"ann smith, jr\"@example.com", true},
      {"\"a\\\"b c\"@example.com", true},
      {"<@relay.example,@hop.example:joe@x.net>", true},
      {"postmaster", true},
      {"b@c.example>", true},       // malformed, but one address: the queue writes it as it stands
      {"<b\x0B\x0C@x.net>", true},  // control bytes other than line breaks are shown escaped
      {"a@r.org, victim@other.org", false},
      {"<a@r.org,victim@other.org>", false},
      {"<a@r.org>,<b@s.org>", false},
      {"a@r.org victim@other.org", false},
      {"a@r.org\tvictim@other.org", false},
      {"a@r.org;b@s.org", false},
      {"\"open@example.com", false},
      {"<@relay.example,@hop.example>", false},
      {"<@relay.example:a@r.org, b@s.org>", false},
      {"", false},
      {"<>", false},
      {"a\r\n@r.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsEnvelopeMailbox(c.address), c.one) << c.address;
}

// Every system message says it is one (RFC 3834): an answer to a message
// "auto-replied", anything else "auto-generated"; the field stands before
// the Subject, which the caller may write itself.
TEST(WriteMessageHeaderTest, MarksTheMessageAutoSubmitted) {
  StringOut generated, replied, no_subject;
  ASSERT_TRUE(WriteMessageHeader(generated, "<a@example.com>", "<b@example.org>", "S", nullptr, false, false));
  ASSERT_TRUE(WriteMessageHeader(replied, "<a@example.com>", "<b@example.org>", "S", nullptr, false, false,
                                 AutoSubmitted::kAutoReplied));
  ASSERT_TRUE(WriteMessageHeader(no_subject, "<a@example.com>", "<b@example.org>", "S", nullptr, true, true));
  EXPECT_NE(generated.text().find("\r\nAuto-Submitted: auto-generated\r\nSubject: S\r\n"), std::string::npos)
      << generated.text();
  EXPECT_NE(replied.text().find("\r\nAuto-Submitted: auto-replied\r\nSubject: S\r\n"), std::string::npos)
      << replied.text();
  EXPECT_TRUE(no_subject.text().ends_with("\r\nTo: <b@example.org>\r\nAuto-Submitted: auto-generated\r\n"))
      << no_subject.text();
}

TEST(ListItemTest, Items) {
  struct Case {
    std::string list;
    int index;
    std::string want;
    std::string list_after;
  };
  const Case cases[] = {
      {"<a>;<b>;", 0, "<a>", "<a>;<b>;"},
      {"<a>;<b>;", 1, "<b>", "<a>;<b>;"},
      {"<a>;<b>;", 2, "", "<a>;<b>;"},
      {"<a>", 0, "<a>", "<a>;"},          // the caller's text gains a ";"
      {"<a>;<b>", 1, "", "<a>;<b>"},      // an item not followed by ";"
      {"<a>;;<c>;", 1, "", "<a>;;<c>;"},  // an empty item
      {"<a>;;<c>;", 2, "<c>", "<a>;;<c>;"},
      {"", 0, "", ""},
      {"<a>;", -1, "", "<a>;"},
  };
  for (const Case& c : cases) {
    // ListItem takes the list by reference and may append the closing ";", so each case works on a
    // copy and the table entry stays usable in the failure text.
    std::string list = c.list;
    EXPECT_EQ(ListItem(list, c.index), c.want) << c.list << " [" << c.index << "]";
    EXPECT_EQ(list, c.list_after) << c.list;
  }
}

// Values are stored by recipient index, and the vector grows just far enough to hold a value that
// says something. Entries skipped on the way read as state 0 and an empty NOTIFY, the same answer
// as an index outside the vector.
TEST(RecipientDsnTest, GrowsOnlyForValues) {
  Connection conn;
  SetRecipientDsn(conn, 5, DsnKind::kNotify, "");
  EXPECT_TRUE(conn.recipient_dsn.empty()) << "an empty NOTIFY text adds nothing";
  SetRecipientDsn(conn, 5, DsnKind::kState, uint8_t{0});
  EXPECT_TRUE(conn.recipient_dsn.empty()) << "state 0 adds nothing";
  SetRecipientDsn(conn, 5, DsnKind::kState, uint8_t{2});
  // Index 5 needs six entries, 0 to 5; the later writes to 1 and 2 fall inside them and must not
  // change the size.
  ASSERT_EQ(conn.recipient_dsn.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(GetRecipientDsnState(conn, i), 0);
    EXPECT_EQ(GetRecipientDsnNotify(conn, i), "");
  }
  EXPECT_EQ(GetRecipientDsnState(conn, 5), 2);
  SetRecipientDsn(conn, 1, DsnKind::kNotify, "SUCCESS,FAILURE");
  EXPECT_EQ(GetRecipientDsnNotify(conn, 1), "SUCCESS,FAILURE");
  EXPECT_EQ(conn.recipient_dsn.size(), 6u);
  // A NOTIFY text of 200 characters is cut to kNotifyCapacity, neither refused nor stored whole.
  SetRecipientDsn(conn, 2, DsnKind::kNotify, std::string(200, 'N'));
  EXPECT_EQ(GetRecipientDsnNotify(conn, 2).size(), kNotifyCapacity);
  EXPECT_EQ(GetRecipientDsnState(conn, 99), 0);
  EXPECT_EQ(GetRecipientDsnNotify(conn, -1), "");
  SetRecipientDsn(conn, -1, DsnKind::kState, uint8_t{3});
  SetRecipientDsn(conn, 0, DsnKind::kState, "x");  // the kind and the value do not agree: nothing
  EXPECT_EQ(conn.recipient_dsn.size(), 6u);
}

TEST_F(ConnectionTest, ResetDeletesOrKeepsTheOwnedFile) {
  struct Case {
    ConnectionState state;
    bool keep;
    bool lists_only;
    bool file_stays;
    bool sidecar;
    const char* reason;
  };
  const Case cases[] = {
      {ConnectionState::kOwnsTemporaryFile, false, false, false, false, "owned temporary file deleted"},
      {ConnectionState::kOwnsTemporaryFile, true, false, true, true, "kept with its sidecar"},
      {ConnectionState::kOwnsTemporaryFile, false, true, true, false, "lists only never deletes"},
      {ConnectionState::kReady, false, false, true, false, "a file the context does not own stays"},
  };
  for (const Case& c : cases) {
    // Each round writes the message anew because the first case deletes it. The unlink below
    // removes the sidecar left by the second case, which would otherwise fail the third, where
    // none is expected.
    const std::string file = WriteMessage("m.tmp", "Subject: x\r\n\r\nbody\r\n");
    ::unlink((file + ".dat").c_str());
    Connection conn;
    // This must come before the state and the keep flag are set: SetRecipients itself sets the
    // state to kReady and clears keep_file, so in the other order no case would reach the reset as
    // an owned file.
    SetRecipients(conn, "a@example.com;b@example.org");
    conn.message_file = file;
    conn.state = c.state;
    conn.keep_file = c.keep;
    conn.sender = "<s@example.com>";
    conn.helo_name = "peer.example.net";
    conn.spam.score = 500;
    conn.depth = 3;
    conn.written_for = "example.com";
    ResetConnection(conn, c.lists_only);
    EXPECT_EQ(base::ExistsForTest(file), c.file_stays) << c.reason;
    EXPECT_EQ(base::ExistsForTest(file + ".dat"), c.sidecar) << c.reason;
    if (c.sidecar) {
      // The sidecar holds the recipient count on its first line and the list in its bracketed form
      // on the second, so it has to be written before the reset empties the list.
      EXPECT_EQ(base::ReadFileForTest(file + ".dat"), "2\r\n<a@example.com>;<b@example.org>;\r\n") << c.reason;
    }
    EXPECT_TRUE(conn.recipients.empty()) << c.reason;
    EXPECT_EQ(conn.helo_name, "peer.example.net") << "kept by every reset";
    // A lists-only reset empties the recipient text but leaves the count at 2, so after it the
    // count does not tell whether the list holds anything.
    if (c.lists_only) {
      EXPECT_EQ(conn.sender, "<s@example.com>");
      EXPECT_EQ(conn.recipient_count, 2);
    } else {
      EXPECT_EQ(conn.state, ConnectionState::kIdle);
      EXPECT_TRUE(conn.sender.empty() && conn.message_file.empty());
      EXPECT_EQ(conn.recipient_count, 0);
      EXPECT_EQ(conn.spam.score, 0);
      EXPECT_EQ(conn.depth, 0);
      EXPECT_EQ(conn.written_for, "") << "the next message of the context is not the system's";
    }
  }
}

TEST(MessageIdTest, IdsOfOneMillisecondDiffer) {
  // The clock stands still, so the ids can differ only by what NewMessageId itself changes from
  // call to call.
  base::ManualClock clock;
  base::ScopedClock use(clock);
  // 2026-12-15 01:02:03.500 UTC
  clock.SetWall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1797296523500LL)));
  std::set<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    std::string id = NewMessageId();
    ASSERT_EQ(id.size(), 8u) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 300u) << "three hundred ids made in one millisecond";
  // The set is sorted, so this is the smallest id. Letters count from A modulo 26: 2026+15 is
  // 2041, remainder 13, "N"; 12+1 is 13, "N"; 15+2 is 17, "R". The digits are 500*100+3 = 50003.
  EXPECT_EQ(*ids.begin(), "NNR50003") << "letters from year+day, month+hour, day+minute; digits m*100+second";

  // At the end of a second the millisecond part passes 999: five digits stay.
  clock.SetWall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1797296524999LL)));
  // At 4.999 seconds the first id gives 999*100+4 = 99904. The second, in the same millisecond,
  // counts on to 1000*100+4 = 100004, six digits, and is cut so that the id keeps its eight
  // characters.
  std::string a = NewMessageId();
  std::string b = NewMessageId();
  EXPECT_EQ(a.substr(3), "99904");
  EXPECT_EQ(b.substr(3), "10000") << "the first five of 100004";
  EXPECT_EQ(b.size(), 8u);
}

TEST(SystemMessageIdTest, NeverRepeats) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(SystemMessageId());
  EXPECT_EQ(ids.size(), 1000u);
  // The process id stands between dots in the id, so two processes running at once on one machine
  // do not make the same one.
  EXPECT_NE(ids.begin()->find("." + std::to_string(::getpid()) + "."), std::string::npos);
}

// Stands in for a live socket with fixed addresses. Connection and the header builder take it by
// pointer, so it must outlive their use of it.
class FakePeer : public PeerSocket {
 public:
  std::string RemoteAddress() override { return remote; }
  std::string LocalAddress() override { return "192.0.2.1"; }
  std::string remote = "198.51.100.7";
};

TEST_F(ConnectionTest, ReceivedLines) {
  base::ScopedTz tz("UTC0");
  FakePeer peer;
  Connection conn;
  conn.authenticated = true;
  conn.secure = true;
  // The two flags set above choose the protocol word: authenticated and secure give "ASMTP (SSL)",
  // while the calls below without a Connection give plain "SMTP".
  std::string h = BuildReceivedHeader(&peer, "helo.example.net", "<ann@example.com>", &conn);
  // rfind with position 0 can match only at the start, so this is a test for a prefix; the text
  // after the "(" is left open.
  EXPECT_EQ(h.rfind("Received: from helo.example.net ([198.51.100.7])\r\n        by mail.example.com (", 0), 0u) << h;
  EXPECT_NE(h.find(") with ASMTP (SSL) id " + conn.message_id + "\r\n        for <ann@example.com>; "), std::string::npos)
      << h;
  EXPECT_EQ(h.substr(h.size() - 2), "\r\n");

  // Two recipients: no "for" part, the date alone on the third line.
  std::string two = BuildReceivedHeader(nullptr, "", "<a@example.com>;<b@example.com>;", nullptr);
  // With neither a socket nor a HELO name the server's own name fills the "from" part, and no
  // address in brackets follows.
  EXPECT_EQ(two.rfind("Received: from mail.example.com\r\n        by mail.example.com (", 0), 0u) << two;
  EXPECT_NE(two.find(") with SMTP id "), std::string::npos) << two;
  const size_t third = two.find(";\r\n        ");
  ASSERT_NE(third, std::string::npos) << two;
  EXPECT_EQ(two.find("for "), std::string::npos);

  // A HELO name holding a line break stays on its line.
  std::string forged = BuildReceivedHeader(&peer, "x\r\nX-Injected: yes", "", nullptr);
  EXPECT_EQ(forged.find("\r\nX-Injected"), std::string::npos) << forged;
}

TEST_F(ConnectionTest, HeaderEditsWriteANewCopy) {
  // Edits go to a new file and conn.message_file is moved to it, so every step below must read the
  // name from conn again. A failed edit leaves both the name and the old file as they were.
  const std::string original = "From: a@example.com\r\nSubject: old\r\n\r\nbody\r\n";
  const std::string file = WriteMessage("m.tmp", original);
  Connection conn;
  conn.message_file = file;

  // The last two arguments are delete_old and the leave to add a missing field. Even with
  // delete_old set the file stays, as no new copy was made.
  EXPECT_FALSE(SetMessageHeader(conn, "X-Missing: ", "v", true, false)) << "missing field, may not add";
  EXPECT_EQ(conn.message_file, file);
  EXPECT_EQ(base::ReadFileForTest(file), original);

  // The line break in the value must not start a header field of its own: CR and LF each become a
  // blank, hence the two blanks after "new" in the expected text.
  ASSERT_TRUE(SetMessageHeader(conn, "Subject: ", "new\r\nBcc: x@evil.example", false, true));
  EXPECT_NE(conn.message_file, file);
  EXPECT_EQ(base::ReadFileForTest(file), original) << "without delete_old the old file stays";
  EXPECT_EQ(base::ReadFileForTest(conn.message_file),
            "From: a@example.com\r\nSubject: new  Bcc: x@evil.example\r\n\r\nbody\r\n");

  const std::string second = conn.message_file;
  // An added field goes to the end of the header, after Subject and before the blank line, as the
  // text compared below shows.
  ASSERT_TRUE(AddMessageHeader(conn, "X-Spam: ", "yes", true));
  EXPECT_FALSE(base::ExistsForTest(base::NativePath(second))) << "delete_old removes the previous copy";
  ASSERT_TRUE(RemoveMessageHeader(conn, "From: ", true));
  EXPECT_EQ(base::ReadFileForTest(base::NativePath(conn.message_file)),
            "Subject: new  Bcc: x@evil.example\r\nX-Spam: yes\r\n\r\nbody\r\n");

  Connection missing;
  missing.message_file = root() + "/nothing.tmp";
  EXPECT_FALSE(AddMessageHeader(missing, "X-A: ", "b", true));
  EXPECT_EQ(missing.message_file, root() + "/nothing.tmp");
}

TEST_F(ConnectionTest, FieldsAndPeer) {
  const std::string file = WriteMessage("m.tmp", "Subject: Hello\r\n world\r\n\r\nbody\r\n");
  Connection conn;
  conn.message_file = file;
  conn.sender = "<s@example.com>";
  SetRecipients(conn, "a@example.com;b@example.com");
  // The index counts from 0, so "To: " gives the second recipient. Sender and recipient come from
  // the Connection, as the message file has no such fields; Subject is read from the file and its
  // folded line joined.
  conn.current_recipient = 1;
  EXPECT_EQ(GetConnectionField(conn, "From: "), "<s@example.com>");
  EXPECT_EQ(GetConnectionField(conn, "To: "), "<b@example.com>");
  EXPECT_EQ(GetConnectionField(conn, "Subject: "), "Hello world");
  EXPECT_EQ(GetConnectionField(conn, "X-None: "), "");

  EXPECT_EQ(GetPeerAddress(conn), "");
  conn.peer_address = "203.0.113.9";
  EXPECT_EQ(GetPeerAddress(conn), "") << "only a downloaded message's address counts";
  conn.downloaded = true;
  EXPECT_EQ(GetPeerAddress(conn), "203.0.113.9");
  // The stored address and the downloaded flag are still set, so this shows that a live socket
  // goes before them.
  FakePeer peer;
  conn.socket = &peer;
  EXPECT_EQ(GetPeerAddress(conn), "198.51.100.7");
}

TEST_F(ConnectionTest, DeliverToSetsTheListAndCallsLocalDelivery) {
  Connection conn;
  // Local delivery receives the list already normalised, without the "<>" item, and the last
  // argument arrives as delete_file.
  EXPECT_TRUE(DeliverTo(conn, "a@example.com;<>;b@example.com", true));
  ASSERT_EQ(neighbours_.calls.size(), 1u);
  EXPECT_EQ(neighbours_.calls[0].recipients, "<a@example.com>;<b@example.com>;");
  EXPECT_EQ(neighbours_.calls[0].count, 2);
  EXPECT_TRUE(neighbours_.calls[0].delete_file);

  SetNeighbours(nullptr);
  EXPECT_FALSE(DeliverTo(conn, "a@example.com", false)) << "without local delivery nothing is delivered";
}

}  // namespace
}  // namespace delivery
