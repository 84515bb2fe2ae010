/*
 * Checks how downloaded messages find their recipients and what becomes of their files. The first
 * tests call the text parsers directly. The fixture then builds local, alias and backup domains
 * with a few accounts, and ResolveRecipients runs over message files written for each case. The
 * later tests pass whole connections to DeliverDownloadedMessage with a recorder in place of the
 * real delivery, so they can compare the recipients handed over, the result and the files left on
 * disk. State kept in the connection and on disk, such as counters and known Message-Ids, carries
 * over between the messages of one test.
 */
#include "delivery/download/download_delivery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/files/paths.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/delivery_for_test.h"
#include "delivery/mail_for_test.h"
#include "delivery/neighbours.h"
#include "net/mailbox_client.h"
#include "store/accounts/account_record.h"
#include "store/domains/remote_accounts.h"

namespace delivery {
namespace {

using net::DownloadResult;
using net::RunMode;

TEST(ReceivedForTest, AddressesInHeaderOrder) {
  const std::string headers =
      "Received: from a by b\r\n\tfor <Ann@Example.COM>; Mon, 1 Jan 2024\r\n\xff"
      "Received: from c by d; no for clause\r\n\xff"
      "Received: from e by f for <not-an-address>; x\r\n\xff"
      "Received: from g by h\r\n for bob@example.org\r\n\xff";
  // The second header does contain "for ", but the text after it is "clause", without "@", so it
  // yields nothing, as does "not-an-address". The fourth has no ";", so its address runs to the
  // end of the header and is trimmed.
  EXPECT_EQ(ReceivedForAddresses(headers), (std::vector<std::string>{"ann@example.com", "bob@example.org"}));
  EXPECT_TRUE(ReceivedForAddresses("").empty());
  // Two empty headers, then one with nothing between "for " and ";": none of them holds an "@".
  EXPECT_TRUE(ReceivedForAddresses("\xff\xff for ;\xff").empty());
}

TEST(CandidateItemsTest, SplitsTrimsAndBounds) {
  // Quotes do not protect a comma: "X, Y" is cut into two items. The CR LF before e@f goes away
  // with the trimming, and the empty items around ";;" and after the last ";" are skipped.
  EXPECT_EQ(CandidateItems(" a@b , \"X, Y\" <c@d>;;\r\n e@f ;", 10),
            (std::vector<std::string>{"a@b", "\"X", "Y\" <c@d>", "e@f"}));
  EXPECT_EQ(CandidateItems("a;b;c;d", 2), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(DisplayNameOf("\"Carl Smith\" <x@y>"), "Carl Smith");
  // No text before "<" must give an empty name, not the address; the resolution table relies on
  // this when it expects "<a@b>" to match no account by name.
  EXPECT_EQ(DisplayNameOf("<a@b>"), "");
  EXPECT_EQ(DisplayNameOf("plain@host"), "plain@host");
}

TEST(RouteLineTest, PatternsTargetsAndFlags) {
  struct Row {
    const char* line;
    const char* address;
    bool local;
    const char* want;  // nullptr: no match
  } rows[] = {
      {"@old.net=example.com;0", "joe@old.net", false, "joe@example.com"},
      {"@old.net = @example.com ; 0 # comment", "joe@old.net", false, "joe@example.com"},
      {"old.net=example.com", "joe@other.net", false, nullptr},
      {"*=%%ALIAS%%@example.org;1", "ann@example.com", true, "ann@example.org"},
      {"*=%%alias%%@example.org;1", "ann@example.com", false, nullptr},  // flag 1: only local accounts
      {"a*@example.com=%%domain%%-%%alias%%@x.org;2", "abc@example.com", false, "example.com-abc@x.org"},
      {"joe@old.net=jim@new.net", "JOE@old.net", false, "jim@new.net"},
      {"no equals sign", "joe@old.net", false, nullptr},
  };
  for (const Row& r : rows) {
    std::optional<RouteLine> line = ParseRouteLine(r.line);
    std::optional<std::string> got;
    // The lambda replaces the account lookup. `got` stays empty both when the line does not parse
    // and when it does not apply, so a nullptr row accepts either cause.
    if (line) got = ApplyRouteLine(*line, r.address, [&] { return r.local; });
    if (r.want == nullptr) {
      EXPECT_FALSE(got) << r.line << ": got " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("(none)"), r.want) << r.line;
    }
  }
}

// UIDL lists as the client threads read them.
TEST(UidlListTest, FileAndServerForms) {
  const net::UidlList list = net::ParseIdFile("a 1 2\r\nb 3 4\r\nc 5 6").ids;
  // ASSERT rather than EXPECT, because the next lines index the list and would read past its end
  // if the unterminated last line were lost.
  ASSERT_EQ(list.size(), 3u) << "a last line without a line feed counts";
  EXPECT_EQ(list[2].id, "c");
  EXPECT_EQ(list[2].size, 6u);
  ASSERT_NE(list.Find("b"), nullptr);
  // The fields of an entry are id, time and size, so "b 3 4" has the file time 3.
  EXPECT_EQ(list.Find("b")->file_time, 3u);
  EXPECT_EQ(list.Find(""), nullptr);
  // The second argument bounds the result: three lines arrive, but with 2 the pair for message 3
  // is left out.
  EXPECT_EQ(net::ParseUidlAnswer("+OK 2 messages\r\n1 one\r\n2 two\r\n3 three\r\n.\r\n", 2),
            (std::vector<std::pair<int32_t, std::string>>{{1, "one"}, {2, "two"}}));
}

// Sets up the domains, accounts and side files shared by the resolution and the delivery tests.
// Side files and the remote account must agree on one base name, "work\acct", or ResolveRecipients
// would not find what SideFile wrote.
class DownloadDeliveryTest : public MailTest {
 public:
  void SideFile(const std::string& suffix, const std::string& text) {
    base::WriteFileForTest(config() + "/work/acct" + suffix, text);
  }

 protected:
  void SetUp() override {
    MailTest::SetUp();
    AddDomain("example.com");
    AddDomain("example.org");
    // Type 2 is an alias domain whose accounts are those of the named domain, and type 3 a backup
    // domain with the host that serves it.
    AddDomain("alias.com", 2, "example.com");
    AddDomain("backup.net", 3, "mx.backup.net");
    // One account with two names, so the alias domain row can ask for anna and reach it. Further
    // down, bob exists in both example.com and example.org, which lets a test tell from the result
    // which domain an address was resolved to.
    AddUser("example.com", "ann;anna");
    AddUser("example.com", "bob");
    AddUser("example.org", "bob");
    AddUser("example.com", "carl", [](store::UserRecord& r) {
      // The display name that the "Carl Smith" rows look for; the address in those rows is remote,
      // so a match can come from the name alone.
      r.SetText(store::user_offset::kName, store::kNameCapacity, "Carl Smith");
    });
    AddUser("example.com", "post");
    base::ForceDirectories(config() + "/work");
  }

  // A remote account with the work-file base "work\acct" and `bytes` set.
  store::RemoteAccountRecord Account(std::initializer_list<uint32_t> bytes = {}) {
    store::RemoteAccountRecord ra;
    ra.SetText(0, 63, "remote");
    ra.SetText(64, 191, "post@example.com");
    ra.SetText(store::remote_offset::kWorkFileBase, 255, "work\\acct");
    for (uint32_t b : bytes) ra.SetByte(b, 1);
    return ra;
  }
  // `header` must end with CR LF; the CR LF added here is then the blank line before the body, and
  // the "." line closes the message. The counter gives each message its own file name, so a check
  // that one file is gone is not disturbed by the next message.
  std::string Flat(const std::string& header) {
    return WriteMessage("dl" + std::to_string(++n_) + ".tmp", header + "\r\nbody\r\n.\r\n");
  }

  int n_ = 0;
};

// Each row sets switch bytes, writes side files, and compares the resolved list, the match flag
// and the route host. Most rows set byte 1051, which turns the Received search off, so that To and
// Cc or the display names decide. The Received rows leave it at 0, and byte 1270 chooses between
// the first address of a local domain and the last address found.
TEST_F(DownloadDeliveryTest, ResolutionTable) {
  struct Row {
    const char* why;
    std::vector<uint32_t> bytes;
    std::function<void(DownloadDeliveryTest&, store::RemoteAccountRecord&)> setup;
    std::string header;
    RunMode mode;
    std::string want_recipients;
    bool want_matched;
    std::string want_route_host;
  };
  auto none = [](DownloadDeliveryTest&, store::RemoteAccountRecord&) {};
  // A remote address that resolves to nobody. Rows add it so that a recipient in the result must
  // come from the field under test, and so that an ignored field leaves an empty list.
  const std::string to_other = "To: other@remote.net\r\n";
  const Row rows[] = {
      {"header rules: the .hdr file's field first", {1052},
       [](DownloadDeliveryTest& t, store::RemoteAccountRecord&) { t.SideFile(".hdr", "; fields\r\nX-Missing:\r\nX-Orig-To: \r\n"); },
       "X-Orig-To: bob@example.org\r\nX-Envelope-To: ann@example.com\r\n" + to_other, RunMode::kDownload,
       "bob@example.org;", true, ""},
      {"header rules: X-Envelope-To without a .hdr file", {1052}, none,
       "X-Envelope-To: ann@example.com\r\n" + to_other, RunMode::kDownload, "ann@example.com;", true, ""},
      {"header rules off: X-Envelope-To is not read", {1051}, none, "X-Envelope-To: ann@example.com\r\n" + to_other,
       RunMode::kDownload, "", false, ""},
      {"Received for, byte 1270: the first of a local domain", {1270}, none,
       "Received: from x by y for <z@remote.net>; d\r\nReceived: from x by y for <ann@example.com>; d\r\n"
       "Received: from x by y for <bob@example.org>; d\r\n" + to_other,
       RunMode::kDownload, "ann@example.com;", true, ""},
      {"Received for without byte 1270: the last one", {}, none,
       "Received: from x by y for <ann@example.com>; d\r\nReceived: from x by y for <bob@example.org>; d\r\n" +
           to_other,
       RunMode::kDownload, "bob@example.org;", true, ""},
      {"To and Cc, remote ones dropped", {1051}, none,
       "To: Ann <ann@example.com>, x@remote.net\r\nCc: bob@example.org\r\n", RunMode::kDownload,
       "ann@example.com;bob@example.org;", true, ""},
      {"a display name contained in an account's name, no collector", {1051}, none,
       "To: \"Carl Smith\" <whatever@remote.net>\r\n", RunMode::kDownload, "carl@example.com;", true, ""},
      {"display names switched off", {1051, 1053}, none, "To: \"Carl Smith\" <whatever@remote.net>\r\n",
       RunMode::kDownload, "", false, ""},
      {"a collector that differs from the item's address", {1051},
       [](DownloadDeliveryTest&, store::RemoteAccountRecord& ra) { ra.SetText(989, 60, "box@remote.net"); },
       "To: \"Carl Smith\" <whatever@remote.net>\r\n", RunMode::kDownload, "", false, ""},
      {"a collector equal to the item's address", {1051},
       [](DownloadDeliveryTest&, store::RemoteAccountRecord& ra) { ra.SetText(989, 60, " <Box@Remote.net> "); },
       "To: \"Carl Smith\" <box@remote.net>\r\n", RunMode::kDownload, "carl@example.com;", true, ""},
      {"\"<a@b>\" has no name to match", {1051}, none, "To: <a@b>\r\n", RunMode::kDownload, "", false, ""},
      {".rt: a domain moves to another", {1051, 1272},
       [](DownloadDeliveryTest& t, store::RemoteAccountRecord&) { t.SideFile(".rt", "@old.net=example.com;0\r\n"); },
       "To: ann@old.net\r\n", RunMode::kDownload, "ann@example.com;", true, ""},
      {".rt flag 1 rewrites existing local accounts only", {1051, 1272},
       [](DownloadDeliveryTest& t, store::RemoteAccountRecord&) {
         t.SideFile(".rt", "*=%%alias%%@example.org;1\r\n");
       },
       "To: bob@example.com, bob@remote.net\r\n", RunMode::kDownload, "bob@example.org;", true, ""},
      {".dom: a mapped domain, and the default domain for an empty one", {1051, 1271},
       [](DownloadDeliveryTest& t, store::RemoteAccountRecord& ra) {
         t.SideFile(".dom", "old.org = example.org\r\nx@older.org=\r\n");
         ra.SetText(1182, 63, "example.com");
       },
       "To: bob@OLD.org, ann@older.org\r\n", RunMode::kDownload, "bob@example.org;ann@example.com;", true, ""},
      {"alias domain: the target domain's account", {1051}, none, "To: anna@alias.com, nobody@alias.com\r\n",
       RunMode::kDownload, "anna@example.com;", true, ""},
      {"backup domain: queued for its host", {1051}, none, "To: someone@backup.net\r\n", RunMode::kDownload,
       "someone@backup.net;", true, "mx.backup.net"},
      {"Mode 2: both recipients, a local domain without account too", {1051}, none,
       "To: ann@example.com, ghost@example.com\r\n", RunMode::kMigrate, "ann@example.com;ghost@example.com;", true,
       ""},
      {"Mode 3: an unknown address of a local domain stays, matched only by the account", {1051}, none,
       "To: ghost@example.com\r\n", RunMode::kMigrateFinal, "ghost@example.com;", false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // The rows share one work folder. Without this the ".hdr" file of the first row would still be
    // there for the second, which checks the behaviour without one.
    for (const char* s : {".hdr", ".rt", ".dom"}) unlink((config() + "/work/acct" + s).c_str());
    store::RemoteAccountRecord ra = Account();
    for (uint32_t b : r.bytes) ra.SetByte(b, 1);
    // Runs after the switches are set and before the message is resolved, so a row can add texts
    // to the record and write its side files in time.
    r.setup(*this, ra);
    // The From line is appended to each row's header, which is why one expected sender serves the
    // whole table.
    const Resolution got = ResolveRecipients(Flat(r.header + "From: Sender <s@remote.net>\r\n"), ra, true, r.mode);
    EXPECT_EQ(got.recipients, r.want_recipients);
    EXPECT_EQ(got.matched, r.want_matched);
    EXPECT_EQ(got.route_host, r.want_route_host);
    EXPECT_EQ(got.sender, "<s@remote.net>");
  }
}

// Reply-To wins over From, and its encoded display name and trailing comment are stripped, leaving
// the bare address in angle brackets. The bracketed text of the Received line counts as the peer
// address if it parses as an IP address. With `resolve` false the recipients stay empty.
TEST_F(DownloadDeliveryTest, SenderAndPeerAddress) {
  const Resolution a = ResolveRecipients(
      Flat("Received: from h ([192.0.2.7]) by me\r\nReply-To: =?utf-8?Q?R=C3=A9ply?= <r@remote.net> (note)\r\n"
           "From: f@remote.net\r\n"),
      Account(), false, RunMode::kDownload);
  EXPECT_EQ(a.sender, "<r@remote.net>");
  EXPECT_EQ(a.peer_address, "192.0.2.7");
  EXPECT_EQ(a.recipients, "");
  const Resolution b = ResolveRecipients(Flat("Received: from h ([not an ip]) by me\r\n"), Account(), false,
                                         RunMode::kDownload);
  EXPECT_EQ(b.sender, "<>");
  EXPECT_EQ(b.peer_address, "");
}

// Records the deliveries DeliverDownloadedMessage asks for.
class DeliveringTest : public DownloadDeliveryTest {
 protected:
  // Once the recorder is installed, a delivery ends in recorder_.calls, and recorder_.answer
  // decides whether it is reported as successful.
  void SetUp() override {
    DownloadDeliveryTest::SetUp();
    SetNeighbours(&recorder_);
  }
  net::ClientConnection Conn(const store::RemoteAccountRecord& ra, const std::string& header) {
    net::ClientConnection c;
    c.account = ra;
    c.file_name = Flat(header);
    return c;
  }
  RecordingNeighbours recorder_;
};

// Byte 1273 turns on the check for repeated Message-Ids. Ids 1, 1 and 2 arrive in turn: the second
// message is dropped and its file removed, so the recorder sees two calls.
TEST_F(DeliveringTest, ARepeatedMessageIdIsDroppedOnce) {
  net::ClientConnection c = Conn(Account({1051, 1273}), "Message-Id: <1@x>\r\nTo: ann@example.com\r\n");
  EXPECT_EQ(DeliverDownloadedMessage(c, true, RunMode::kDownload), DownloadResult::kDelivered);
  EXPECT_FALSE(base::FileExists(c.file_name)) << "the file is delivery's";
  c.file_name = Flat("Message-Id: <1@x>\r\nTo: ann@example.com\r\n");
  EXPECT_EQ(DeliverDownloadedMessage(c, true, RunMode::kDownload), DownloadResult::kDropped);
  EXPECT_FALSE(base::FileExists(c.file_name));
  c.file_name = Flat("Message-Id: <2@x>\r\nTo: ann@example.com\r\n");
  EXPECT_EQ(DeliverDownloadedMessage(c, true, RunMode::kDownload), DownloadResult::kDelivered);
  ASSERT_EQ(recorder_.calls.size(), 2u);
  EXPECT_EQ(recorder_.calls[0].recipients, "<ann@example.com>;");
  // The receiver is not asked to delete the file. DeliverDownloadedMessage keeps that decision,
  // which lets it leave the file in place when the delivery fails.
  EXPECT_FALSE(recorder_.calls[0].delete_file);
}

// The same file is delivered twice, first with a failing receiver. An id that stayed recorded
// after the failure would make the retry a duplicate, and the message would be lost, since
// kDropped does not keep it on the server.
TEST_F(DeliveringTest, AFailedDeliveryStaysOnTheServer) {
  recorder_.answer = false;
  net::ClientConnection c = Conn(Account({1051, 1273}), "Message-Id: <1@x>\r\nTo: ann@example.com\r\n");
  EXPECT_EQ(DeliverDownloadedMessage(c, true, RunMode::kDownload), DownloadResult::kFailed);
  EXPECT_TRUE(base::FileExists(c.file_name)) << "the caller removes it";
  recorder_.answer = true;
  EXPECT_EQ(DeliverDownloadedMessage(c, true, RunMode::kDownload), DownloadResult::kDelivered)
      << "a failed message is no duplicate the next time";
}

TEST_F(DeliveringTest, TargetCopyAndTheRecipientTextIsNotCut) {
  std::string to = "To: ";
  std::string want;
  // Ten items of 38 bytes and twenty of 39 make a list of 1160 bytes, far beyond the 255 bytes at
  // which it must not be cut.
  for (int i = 0; i < 30; ++i) {
    AddUser("example.com", "user-with-a-long-name-" + std::to_string(i));
    to += (i ? ", " : "") + std::string("user-with-a-long-name-") + std::to_string(i) + "@example.com";
    want += "<user-with-a-long-name-" + std::to_string(i) + "@example.com>;";
  }
  net::ClientConnection c = Conn(Account({1051}), to + "\r\n");
  EXPECT_EQ(DeliverDownloadedMessage(c, true, RunMode::kDownload), DownloadResult::kDelivered);
  ASSERT_EQ(recorder_.calls.size(), 1u);
  EXPECT_GT(want.size(), 255u);
  EXPECT_EQ(recorder_.calls[0].recipients, want);
  EXPECT_EQ(recorder_.calls[0].count, 30);

  store::RemoteAccountRecord ra = Account({1051});
  // Byte 925 holds the copy address. The message's own recipient is remote and resolves to nobody,
  // so the target from byte 64 comes first in the list and the copy address second.
  ra.SetText(925, 63, "bob@example.org");
  c = Conn(ra, "To: nobody@remote.net\r\n");
  EXPECT_EQ(DeliverDownloadedMessage(c, true, RunMode::kDownload), DownloadResult::kDelivered);
  EXPECT_EQ(recorder_.calls.back().recipients, "<post@example.com>;<bob@example.org>;") << "target and copy";

  // With both addresses cleared nobody is left to deliver to, and the result must be kFailed so
  // that the message is not lost.
  ra.SetText(64, 191, "");
  ra.SetText(925, 63, "");
  c = Conn(ra, "To: nobody@remote.net\r\n");
  EXPECT_EQ(DeliverDownloadedMessage(c, true, RunMode::kDownload), DownloadResult::kFailed)
      << "no recipient and no target: kept on the server";
}

TEST_F(DeliveringTest, Mode3FallsBackToTheTarget) {
  net::ClientConnection c = Conn(Account({1051}), "To: ghost@example.com\r\n");
  EXPECT_EQ(DeliverDownloadedMessage(c, true, RunMode::kMigrateFinal), DownloadResult::kDelivered);
  EXPECT_EQ(recorder_.calls.back().recipients, "<post@example.com>;");
  // bob is a real account, so the message is matched and the list is used as it stands, with ghost
  // still in it.
  c.file_name = Flat("To: ghost@example.com, bob@example.com\r\n");
  EXPECT_EQ(DeliverDownloadedMessage(c, true, RunMode::kMigrateFinal), DownloadResult::kDelivered);
  EXPECT_EQ(recorder_.calls.back().recipients, "<ghost@example.com>;<bob@example.com>;");
  EXPECT_EQ(c.migrated_count, 2) << "the final pass counts its messages too";
}

// Counts the messages of the first migration pass; the end-of-pass step keeps its empty default.
class CountingSteps : public MigrationSteps {
 public:
  void CountMigratedMessage() override { ++counted; }
  int counted = 0;
};

// The first pass stores messages in the download mailbox whatever their recipients are, and notes
// the local part when there is exactly one recipient. Even with `resolve` false the recipients are
// looked up, since kMigrate needs them for that note.
TEST_F(DeliveringTest, Mode2StoresIntoTheMailboxAndRecordsSingleRecipients) {
  CountingSteps steps;
  MigrationSteps* before = SetMigrationSteps(&steps);
  store::RemoteAccountRecord ra = Account({1051});
  ra.SetText(store::remote_offset::kDownloadTarget, 255, "example.com\\ann");
  net::ClientConnection c = Conn(ra, "To: Ann@Example.com\r\n");
  EXPECT_EQ(DeliverDownloadedMessage(c, false, RunMode::kMigrate), DownloadResult::kStored);
  c.file_name = Flat("To: ann@example.com, bob@example.com\r\n");
  EXPECT_EQ(DeliverDownloadedMessage(c, false, RunMode::kMigrate), DownloadResult::kStored);
  c.file_name = Flat("To: bob@example.com\r\n");
  EXPECT_EQ(DeliverDownloadedMessage(c, false, RunMode::kMigrate), DownloadResult::kStored);
  // `steps` is a local object, so the previous steps must be back before the test returns. An
  // ASSERT added above this line could return early and leave a pointer to a destroyed object
  // behind.
  SetMigrationSteps(before);
  EXPECT_TRUE(recorder_.calls.empty()) << "nothing delivered in the first pass";
  EXPECT_EQ(steps.counted, 3);
  EXPECT_EQ(c.migrated_count, 3);
  // The first message adds "ann;" in lower case, the second has two recipients and adds nothing,
  // the third adds "bob;".
  EXPECT_EQ(c.migrated_local_parts, "ann;bob;") << "two recipients record no local part";
  EXPECT_EQ(c.migrated_domain, "example.com");
  size_t stored = 0;
  for (auto& [name, text] : Mailbox("example.com", "ann")) {
    EXPECT_TRUE(name.ends_with("p.tmp")) << name;
    EXPECT_TRUE(text.ends_with("\r\n.\r\n"));
    ++stored;
  }
  EXPECT_EQ(stored, 3u);
}

TEST_F(DeliveringTest, ImapAccountsStoreIntoTheTargetsSubFolders) {
  store::RemoteAccountRecord ra = Account({1051, 1050});
  ra.SetText(64, 191, "ann@example.com");
  net::ClientConnection c;
  c.account = ra;
  c.imap_folder = "Work\\2024";
  c.file_name = WriteMessage("dl.imap", "000000000000000000000000\r\nTo: x@remote.net\r\nSubject: s\r\n\r\n.body\r\n");
  EXPECT_EQ(DeliverDownloadedMessage(c, true, RunMode::kDownload), DownloadResult::kStored);
  EXPECT_FALSE(base::FileExists(c.file_name));
  const auto box = Mailbox("example.com", "ann");
  ASSERT_EQ(box.size(), 1u);
  EXPECT_TRUE(box.begin()->first.starts_with("/Work/2024/")) << box.begin()->first;
  EXPECT_TRUE(box.begin()->first.ends_with(".imap"));
  // The first line, 24 characters and CR LF, is left out of the comparison. The rest must be
  // unchanged: ".body" keeps its dot and no closing "." line is added, unlike in the flat form.
  EXPECT_EQ(box.begin()->second.substr(26), "To: x@remote.net\r\nSubject: s\r\n\r\n.body\r\n");
  EXPECT_TRUE(base::FileExists(MailboxDir("example.com", "ann") + "/Work/2024/flagsext.dat"));
  EXPECT_TRUE(recorder_.calls.empty());
  EXPECT_EQ(c.account.GetText(store::remote_offset::kDownloadTarget, 255), "example.com\\ann");
}

// The user of the download mailbox replaces the folder an IMAP download
// goes to (or one on the way) by a link to a folder that is not theirs:
// nothing is written there, not the message, not "flagsext.dat", not a
// figure; the message stays on the server. The control stores into a real
// folder in its place.
TEST_F(DeliveringTest, ALinkInTheDownloadMailboxLeadsNothingElsewhere) {
  store::RemoteAccountRecord ra = Account({1051, 1050});
  ra.SetText(64, 191, "ann@example.com");
  const std::string outside = root() + "/outside";
  ASSERT_TRUE(base::ForceDirectories(outside + "/2024"));
  // An empty size file already present in the outside folder, so that an update written through
  // the link would show up in the tree comparison.
  base::WriteFileForTest(outside + "/mailsize.dat", "");
  const auto before = base::FileTreeForTest(outside);
  const std::string box = MailboxDir("example.com", "ann");
  ASSERT_TRUE(base::ForceDirectories(box));
  // The link is tried at both levels. As "Work" it leads to a folder that has a 2024 of its own,
  // so the path below it exists; as "Work/2024" it is the last step below a real folder.
  for (const char* link : {"Work", "Work/2024"}) {
    SCOPED_TRACE(link);
    // Clears what the previous round left. For a symbolic link remove_all deletes the link and not
    // the folder it points to, so `outside` stays intact.
    std::filesystem::remove_all(box + "/Work");
    if (std::string(link) == "Work/2024") {
      ASSERT_TRUE(base::ForceDirectories(box + "/Work"));
    }
    ASSERT_EQ(
        ::symlink((std::string(link) == "Work" ? outside : outside + "/2024").c_str(), (box + "/" + link).c_str()), 0);
    net::ClientConnection c;
    c.account = ra;
    c.imap_folder = "Work\\2024";
    c.file_name = WriteMessage("dl.imap", "000000000000000000000000\r\nTo: x@remote.net\r\n\r\nb\r\n");
    EXPECT_EQ(DeliverDownloadedMessage(c, true, RunMode::kDownload), DownloadResult::kFailed);
    EXPECT_EQ(base::FileTreeForTest(outside), before);

    // The control: real folders in the link's place.
    ASSERT_EQ(::unlink((box + "/" + link).c_str()), 0);
    ASSERT_TRUE(base::ForceDirectories(box + "/Work/2024"));
    c.file_name = WriteMessage("dl.imap", "000000000000000000000000\r\nTo: x@remote.net\r\n\r\nb\r\n");
    EXPECT_EQ(DeliverDownloadedMessage(c, true, RunMode::kDownload), DownloadResult::kStored);
    EXPECT_TRUE(base::FileExists(box + "/Work/2024/flagsext.dat"));
  }
}

// Neither the IMAP folder nor the mailbox name may lead out. Even "..\x" is refused, though from
// example.com\ann it would end at example.com\x, still below the mail folder but outside the
// mailbox.
TEST_F(DeliveringTest, FolderNamesThatLeaveTheMailFolderStoreNothing) {
  store::RemoteAccountRecord ra = Account({1051, 1050});
  ra.SetText(64, 191, "ann@example.com");
  for (const char* folder : {"..\\x", "..\\..\\x", "a\\..\\..\\..\\x", "\\abs"}) {
    net::ClientConnection c;
    c.account = ra;
    c.imap_folder = folder;
    c.file_name = WriteMessage("dl.imap", "000000000000000000000000\r\nTo: x@remote.net\r\n\r\nb\r\n");
    EXPECT_FALSE(DownloadFolder(c)) << folder;
    EXPECT_EQ(DeliverDownloadedMessage(c, true, RunMode::kDownload), DownloadResult::kFailed) << folder;
  }
  // The address is cleared and byte 1050 is off, so the path comes from the mailbox name alone.
  // "example.com\..\..\x" starts inside the mail folder, but its second ".." climbs above it.
  for (const char* mailbox : {"..\\..\\outside", "\\etc", "example.com\\..\\..\\x"}) {
    net::ClientConnection c;
    c.account = Account({1051});
    c.account.SetText(64, 191, "");
    c.account.SetText(store::remote_offset::kDownloadTarget, 255, mailbox);
    c.file_name = Flat("To: x@remote.net\r\n");
    EXPECT_EQ(DeliverDownloadedMessage(c, true, RunMode::kMigrate), DownloadResult::kFailed) << mailbox;
  }
  // Walks the whole test root for stray files. Configuration and temporary files are expected, and
  // so are .tmp and .imap files directly below the root: those are the input messages, which
  // kFailed leaves for the caller.
  for (auto& [name, text] : base::FileTreeForTest(root())) {
    (void)text;
    if (name.starts_with("/config/") || name.starts_with("/temp/")) continue;
    if (name.find('/', 1) == std::string::npos && (name.ends_with(".tmp") || name.ends_with(".imap"))) continue;
    ADD_FAILURE() << "written: " << name;
  }
}

}  // namespace
}  // namespace delivery
