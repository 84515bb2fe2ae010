// mailbox_queue_peer_test.cpp - the mailbox store and the outgoing queue
// checked from outside:
// - message_forms_check.py: the folder form of a corpus of received
//   messages against a byte-by-byte reading of the form, smtplib.quotedata
//   and Python's email package; the flat form made again is the same;
// - queue_runner.py: every queue file, read from the envelope table and
//   sent with its envelope to Debian's aiosmtpd, arrives with the original
//   message;
// - deferred_names_check.py: the delivery time in the names of deferred
//   queue files is the one email.utils.parsedate_tz reads.
// A Python check that exits 77 (aiosmtpd missing) skips the test, and
// fails it under CI=true.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/string_unit.h"
#include "base/text/mime.h"
#include "delivery/mailbox_for_test.h"
#include "delivery/mailbox_store.h"
#include "delivery/outgoing_queue.h"
#include "run_capture.h"

namespace delivery {
namespace {

// Runs the mailbox store and the outgoing queue on real files and leaves the verdict to Python
// scripts. Each test sets up inputs under the fixture's folders, calls the C++ code, writes down
// what it expects or which file belongs to which input, and hands the paths to RunCheck. The
// corpus of received messages feeds both the storage test and the queue test, which picks its
// messages by position.
std::string Script(const char* name) { return std::string(MAILSUITE_SOURCE_DIR) + "/tests/" + name; }

// The ASSERT and the skip return from this function only, not from the test that called it, so
// each test makes this call its last step.
void RunCheck(const std::vector<std::string>& argv) {
  std::string out;
  const int rc = RunCapturing(argv, &out);
  if (rc == 77) {
    const char* ci = std::getenv("CI");
    ASSERT_FALSE(ci != nullptr && std::string(ci) == "true") << "a peer is missing under CI=true:\n" << out;
    GTEST_SKIP() << out;
  }
  EXPECT_EQ(rc, 0) << out;
}

// Received messages as the SMTP component stores them.
std::vector<std::pair<std::string, std::string>> Corpus() {
  std::string edge = "Subject: edge\r\n\r\n";
  // The header is 17 bytes, so 65518 letters follow and the line feed is byte 65536. The next
  // block then opens with the doubled dot, and only the last byte of the block before tells that
  // it stands at a line start.
  edge += std::string(65535 - edge.size(), 'e');  // the line feed ends the first 64 KB block read
  edge += "\n..dot at the block edge\r\n.\r\n";
  std::string big = "Subject: big\r\nX-Long: " + std::string(900, 'h') + "\r\n\r\n";
  for (int i = 0; i < 5000; ++i) big += (i % 7 == 0 ? ".." : "") + std::to_string(i) + " line of text\r\n";
  big += ".\r\n";
  return {
      {"plain", "From: Ann <ann@example.net>\r\nTo: joe@example.com\r\nSubject: hi\r\n\r\nHello Joe.\r\n.\r\n"},
      {"dots", "Subject: dots\r\n\r\n..\r\n...\r\n..leading\r\nmiddle . dot\r\n.\r\n"},
      {"empty", "\r\n.\r\n"},
      {"bare_cr", "Subject: cr\r\n\r\nx\ry\r\n..z\r.w\r\n.\r\n"},
      {"block_edge", edge},
      {"big", big},
      {"mime",
       "MIME-Version: 1.0\r\nSubject: parts\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
       "Content-Type: text/plain\r\n\r\n..one\r\n--b1\r\nContent-Type: text/plain\r\n\r\ntwo\r\n--b1--\r\n.\r\n"},
      {"folded", "Subject: a long\r\n folded subject\r\nX-A: 1\r\n\r\nbody\r\n.\r\n"},
      {"first_dot", "..first line\r\n\r\nbody\r\n.\r\n"},
      {"only_dots", "..\r\n.\r\n"},
  };
}

class MailboxQueuePeerTest : public MailboxTest {};

TEST_F(MailboxQueuePeerTest, MessageFormsAgreeWithPython) {
  const std::string cases = root() + "/forms";
  ASSERT_TRUE(base::ForceDirectories(cases));
  const store::UserRecord joe = Account("joe", true);
  // Each message leaves three files under one name for the script: .flat as received, .imap as
  // stored, and .back made again from the stored form.
  for (const auto& [name, flat] : Corpus()) {
    const std::string inbox = MailboxOf("joe") + "/inbox";
    // Whatever the previous message left is removed, so the single .imap file found below belongs
    // to this one.
    for (const std::string& n : Files(inbox)) std::remove((inbox + "/" + n).c_str());
    Connection conn;
    conn.message_file = cases + "/" + name + ".flat";
    base::WriteFileForTest(conn.message_file, flat);
    ASSERT_TRUE(StoreInImapFolder(conn, "ann@example.net", joe, false)) << name;
    std::vector<std::string> stored = Files(inbox, ".imap");
    ASSERT_EQ(stored.size(), 1u) << name;
    ASSERT_EQ(std::rename((inbox + "/" + stored[0]).c_str(), (cases + "/" + name + ".imap").c_str()), 0);
    ASSERT_TRUE(ImapToTmpFile(cases + "/" + name + ".imap", cases + "/" + name + ".back")) << name;
  }
  RunCheck({MAILSUITE_PYTHON, Script("message_forms_check.py"), cases});
}

TEST_F(MailboxQueuePeerTest, EveryQueueFileReachesAiosmtpd) {
  struct Send {
    std::string sender, list;
    bool grouped = true, route = false, list_file = false, dsn = false;
    std::vector<std::vector<std::string>> files;  // bare recipients of each queue file
    std::string host;
  };
  std::vector<Send> sends = {
      {"<ann@example.com>", "<a@x.net> NOTIFY=SUCCESS;<b@y.org>;<c@x.net>;<d@x.net>;", true, false, false, false,
       {{"a@x.net", "c@x.net", "d@x.net"}, {"b@y.org"}}, ""},
      {"<>", "<@hop.example:joe@x.net>;", true, false, false, false, {{"joe@x.net"}}, "hop.example"},
      {"<list-owner@example.com>", "<m@x.net>;", true, true, true, true, {{"m@x.net"}}, "relay.example"},
  };
  Send many{"<bulk@example.com>", "", false, false, false, false, {}, ""};
  std::vector<std::string> first, second;
  for (int i = 0; i < 150; ++i) {
    std::string a = "r" + std::to_string(i) + "@d" + std::to_string(i % 5) + ".example";
    many.list += "<" + a + ">;";
    (i < 101 ? first : second).push_back(a);
  }
  // Without grouping the five domains are mixed and only the count splits the list: 150 recipients
  // give a file of 101, r0 to r100, and one of 49, r101 to r149.
  many.files = {first, second};
  sends.push_back(many);

  std::string json = "[";
  int n = 0;
  for (size_t s = 0; s < sends.size(); ++s) {
    const Send& send = sends[s];
    // Indexes into Corpus() by position: the sends get "plain", "dots", "mime" and "big" in turn.
    // Inserting an entry before "mime" would change which messages are sent.
    const std::string original = WriteMessage("m" + std::to_string(s) + ".tmp", Corpus()[s == 2 ? 6 : (s == 3 ? 5 : s)].second);
    Connection conn;
    conn.sender = send.sender;
    conn.message_file = original;
    conn.message_size = static_cast<int32_t>(base::ReadFileForTest(original).size());
    conn.route_to_host = send.route;
    conn.helo_name = send.route ? "relay.example" : "";
    conn.record_dead_addresses = send.list_file;
    conn.list_file = send.list_file ? "C:\\lists\\news.txt" : "";
    conn.env_id = send.dsn ? "ID42" : "";
    conn.ret = send.dsn ? "FULL" : "";
    // Set on every pass, because the value would otherwise carry over from the send before.
    SetSetting(41, send.grouped ? 1 : 0);
    ASSERT_TRUE(QueueOutgoing(conn, send.list));
    for (const std::vector<std::string>& to : send.files) {
      std::string rcpts;
      for (const std::string& t : to) rcpts += (rcpts.empty() ? "\"" : ", \"") + t + "\"";
      auto text = [](const std::string& v) { return v.empty() ? std::string("null") : "\"" + v + "\""; };
      // One entry per expected queue file, all files of a send naming the same original. The
      // counter n runs across the sends, so only the very first entry goes without a comma.
      json += std::string(n++ == 0 ? "" : ",\n") + "{\"from\": \"" +
              base::NormalizeAddress(send.sender, true) + "\", \"to\": [" + rcpts + "], \"host\": " +
              text(send.host) + ", \"listfile\": " + (send.list_file ? "\"C:\\\\lists\\\\news.txt\"" : "null") +
              ", \"envid\": " + text(conn.env_id) + ", \"ret\": " + text(conn.ret) + ", \"original\": \"" +
              original + "\"}";
    }
  }
  json += "]\n";
  const std::string expect = root() + "/expect.json";
  // Six entries in all: two for the first send, one each for the next two, and two for the 150
  // recipients.
  base::WriteFileForTest(expect, json);
  // A file that is still being written is never taken.
  base::WriteFileForTest(queue() + "/zz-being-written.tm$", "From: <x@y>\r\nTo: <z@q>\r\n");
  RunCheck({MAILSUITE_PYTHON, Script("queue_runner.py"), queue(), expect});
}

TEST_F(MailboxQueuePeerTest, DeferredNamesAgreeWithParsedate) {
  SetSetting(89, 1);
  // The values vary the zone form, leave out the weekday, use a leap day, and combine a two-digit
  // year with a lower-case month. The second crosses a month end: 23:59:59 -0700 on 30 June is
  // 06:59:59 UTC on 1 July.
  const std::vector<std::string> values = {
      "Tue, 15 Dec 2026 18:30:07 +0100", "Wed, 30 Jun 2027 23:59:59 -0700", "1 Jan 2030 00:00:00 GMT",
      "Sat, 29 Feb 2028 12:01:02 +0000", "Mon, 7 jun 26 06:05:04 EST",
  };
  std::string table;
  for (const std::string& v : values) {
    // The folder is emptied for each value, so the one name found below can be paired with it.
    for (const std::string& n : Files(retry())) std::remove((retry() + "/" + n).c_str());
    Connection conn;
    conn.sender = "<ann@example.com>";
    conn.message_file = WriteMessage("d.tmp", "Deferred-Delivery: " + v + "\r\nSubject: later\r\n\r\nb\r\n.\r\n");
    ASSERT_TRUE(QueueOutgoing(conn, "<a@x.net>;"));
    std::vector<std::string> names = Files(retry(), ".tmp");
    ASSERT_EQ(names.size(), 1u) << v;
    // A tab separates the value from the file name, as the dates themselves contain spaces and
    // commas.
    table += v + "\t" + names[0] + "\n";
  }
  // Deferred messages must wait in the retry folder alone; a copy here would mean one was also
  // queued for sending at once.
  EXPECT_EQ(Files(queue(), ".tmp"), std::vector<std::string>{});
  base::WriteFileForTest(root() + "/deferred.tsv", table);
  RunCheck({MAILSUITE_PYTHON, Script("deferred_names_check.py"), root() + "/deferred.tsv"});
}

}  // namespace
}  // namespace delivery
