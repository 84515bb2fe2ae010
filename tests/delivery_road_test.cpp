// delivery_road_test - messages through local delivery with the real store
// and queue; every file written (stored copies in both forms, the success
// notice, the responder's reply, the return receipt, the rejection notice,
// the quota warning) is read back by Python's email package
// (delivery_files_check.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "base/string_unit.h"
#include "delivery/local_delivery.h"
#include "delivery/mail_for_test.h"
#include "run_capture.h"

namespace delivery {
namespace {

namespace uo = store::user_offset;

// The deliveries in the first test note each written file and its expected content in manifest_,
// and one run of the Python checker at the end reads them all.
class DeliveryRoadTest : public MailTest {
 protected:
  // The base set-up comes first because the domain and the config() folder used below belong to
  // it. The reply text has a line with a leading dot on purpose: the queue file must carry it in a
  // form that reads back with exactly one dot.
  void SetUp() override {
    MailTest::SetUp();
    AddDomain("example.com");
    ASSERT_TRUE(base::ForceDirectories(config() + "/example.com/autoresp"));
    base::WriteFileForTest(config() + "/example.com/autoresp/away.txt",
                           "$$SetHeader Auto-Submitted: auto-replied$$\r\nI am away until Monday.\r\n"
                           ".leading dot\r\nYou wrote about: %%Subject%%\r\n");
  }

  // The queue files that `send` adds.
  std::vector<std::string> NewQueueFiles(const std::function<void()>& send) {
    // Files are compared by name with the state before `send`, so a file rewritten under its old
    // name does not count as added. The names begin with a slash, which is why none is inserted
    // when the path is built.
    auto before = Queue();
    send();
    std::vector<std::string> added;
    for (auto& [name, text] : Queue()) {
      if (!before.contains(name)) added.push_back(root() + "/queue" + name);
    }
    return added;
  }
  // The NOTIFY words go to recipient 0 only, so with ann and carl as recipients just ann asks for
  // a report. SetRecipientDsn addresses a recipient by position and therefore has to follow
  // SetRecipients.
  void Deliver(const std::string& text, const std::string& recipients, const std::string& notify = "") {
    Connection c = Message("<bob@remote.org>", text);
    SetRecipients(c, recipients);
    if (!notify.empty()) SetRecipientDsn(c, 0, DsnKind::kNotify, notify);
    ASSERT_TRUE(DeliverMessage(c, false));
  }
  // A line holds three fields separated by tabs, and several expectations are joined with ";;". A
  // tab or line break inside a value would break the format, and the line count is compared at the
  // end.
  void Add(const std::string& kind, const std::string& path, const std::string& expect) {
    manifest_ += kind + "\t" + path + "\t" + expect + "\n";
  }
  std::string manifest_;
};

// The text is in the form with doubled dots: the body line starts with two dots and must read back
// with one, and the last line is the end mark. The encoded subject decodes to "Café plans", which
// the reply has to repeat.
const char kMessage[] =
    "From: Bob <bob@remote.org>\r\nTo: ann@example.com\r\nSubject: =?utf-8?q?Caf=C3=A9_plans?=\r\n"
    "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-Id: <m1@remote.org>\r\n\r\nHello Ann,\r\n"
    "..a line that starts with a dot\r\nBob\r\n.\r\n";

TEST_F(DeliveryRoadTest, EveryWrittenFileReadsInPython) {
  AddUser("example.com", "ann", [](store::UserRecord& r) {
    r.SetByte(uo::kXEnvelopeTo, 1);
    r.SetByte(uo::kRespondWith, 1);
    r.SetText(uo::kRespondWithFile, 127, "away.txt");
    r.SetText(uo::kName, store::kNameCapacity, "Ann Smith");
  });
  AddUser("example.com", "carl", [](store::UserRecord& r) { r.SetByte(uo::kMailboxType, 1); });
  // The size limit of 1 makes dora refuse the message that is lengthened by 2000 bytes below.
  AddUser("example.com", "dora", [](store::UserRecord& r) { base::StoreLE<int32_t>(r.span(), uo::kMaxMessageSize, 1); });

  auto first = NewQueueFiles([&] { Deliver(kMessage, "<ann@example.com>;<carl@example.com>", "SUCCESS"); });
  ASSERT_EQ(first.size(), 2u) << "the notice and the reply";
  for (const std::string& f : first) {
    const std::string text = base::ReadFileForTest(f);
    // The order of the two new files is not fixed, so the report is recognised by its content type
    // and the other file is taken as the reply.
    if (text.find("multipart/report") != std::string::npos) {
      Add("queue", f, "dsn=ann@example.com;;envelope=From: <>;;envelope=To: <bob@remote.org>");
    } else {
      Add("queue", f,
          "header=Subject:Re: Café plans;;header=From:Ann Smith <ann@example.com>;;"
          "header=Auto-Submitted:auto-replied;;bodyline=I am away until Monday.;;bodyline=.leading dot;;"
          "bodyline=You wrote about: Café plans;;envelope=To: <bob@remote.org>");
    }
  }
  for (auto& [name, text] : Mailbox("example.com", "ann")) {
    Add("flat", MailboxDir("example.com", "ann") + name,
        "header=X-Envelope-To:<ann@example.com>;;bodyline=.a line that starts with a dot");
  }
  // carl has the other mailbox form and no X-Envelope-To setting, so the header must be absent
  // here while the dotted line reads the same as in ann's copy.
  for (auto& [name, text] : Mailbox("example.com", "carl")) {
    Add("imap", MailboxDir("example.com", "carl") + name, "absent=X-Envelope-To;;bodyline=.a line that starts with a dot");
  }

  // Offset 120 falls inside the Date line, just after the plus sign of the time zone. The body and
  // the end mark stay intact, and only the length changes in a way that matters for the limit.
  auto rejected = NewQueueFiles([&] { Deliver(std::string(kMessage).insert(120, std::string(2000, 'x')), "<dora@example.com>"); });
  ASSERT_EQ(rejected.size(), 1u);
  Add("queue", rejected[0],
      "header=Subject:Delivery unsuccessful: The message is too long;;header=From:Mail Delivery Subsystem "
      "<MAILER-DAEMON@example.com>;;body=<dora@example.com>");

  SetSettingForTest(89, 1);  // return receipts for every account
  AddUser("example.com", "fay");
  auto receipt = NewQueueFiles([&] {
    // The receipt address differs from the sender's, so the envelope check shows that the receipt
    // follows the Return-Receipt-To header and not the sender.
    Deliver("From: bob@remote.org\r\nSubject: Contract\r\nReturn-Receipt-To: Bob <rr@remote.org>\r\n\r\nSee.\r\n.\r\n",
            "<fay@example.com>");
  });
  ASSERT_EQ(receipt.size(), 1u);
  Add("queue", receipt[0],
      "header=Subject:Return Receipt: Contract;;envelope=To: <rr@remote.org>;;body=Message Recipient: "
      "<fay@example.com>");
  // Receipts are switched off again so that the quota part below runs without them.
  SetSettingForTest(89, 0);

  SetSettingForTest(211, 90);
  AddUser("example.com", "eve", [](store::UserRecord& r) {
    r.SetByte(uo::kLimitMailboxSize, 1);
    base::StoreLE<int32_t>(r.span(), uo::kLimitMailboxSizeValue, 10);
  });
  // The filler of 9 * 1024 = 9216 bytes has to be in place before the delivery, so that the
  // mailbox is already close to its limit value of 10 when the small message arrives.
  base::WriteFileForTest(MailboxDir("example.com", "eve") + "/filler.tmp", std::string(9 * 1024, 'f'));
  Deliver("From: bob@remote.org\r\nSubject: fill\r\n\r\nx\r\n.\r\n", "<eve@example.com>");
  bool warned = false;
  for (auto& [name, text] : Mailbox("example.com", "eve")) {
    // The mailbox also holds the message just delivered, so other files are passed over. The flag
    // makes the test fail if the loop finds no warning at all, since nothing would then reach the
    // manifest.
    if (text.find("Subject: Warning: mailbox close to quota") == std::string::npos) continue;
    warned = true;
    Add("flat", MailboxDir("example.com", "eve") + name,
        "header=To:eve@example.com;;header=Subject:Warning: mailbox close to quota;;body=Your mailbox is close");
  }
  EXPECT_TRUE(warned);

  const std::string manifest_file = root() + "/manifest.tsv";
  base::WriteFileForTest(manifest_file, manifest_);
  std::string out;
  int rc = RunCapturing({MAILSUITE_PYTHON, MAILSUITE_SOURCE_DIR "/tests/delivery_files_check.py", manifest_file}, &out);
  EXPECT_EQ(rc, 0) << out;
  // The checker must print as many lines as the manifest has. Without this a run that stopped
  // early or skipped entries could pass on its exit code alone.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), std::count(manifest_.begin(), manifest_.end(), '\n')) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
}

// The queue files that local delivery writes for remote recipients (a
// forward of a local user, a group of remote recipients with their NOTIFY
// words, a route to a host) are sent by tests/queue_runner.py to Debian's
// aiosmtpd; each arrives with its envelope and the original message.
TEST_F(DeliveryRoadTest, QueuedRecipientsReachAiosmtpd) {
  AddUser("example.com", "ann", [](store::UserRecord& r) { r.SetText(uo::kForwardTo, 255, "away@elsewhere.net"); });
  store::UserRecord route;
  route.SetByte(uo::kAccountType, store::kRouteAccount);
  route.SetText(uo::kAliases, store::kAliasesCapacity, "relay");
  route.SetByte(516, 2);
  // This host is the one expected for the relay entry below, while the other two entries expect
  // none.
  route.SetText(517, 255, "smarthost.example");
  route.SetByte(1029, 2);
  ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), route, -1, false));
  Connection c = Message("<bob@remote.org>", kMessage);
  // The entries name this file as the original, so it must still be readable and unchanged when
  // the runner compares the received messages with it.
  const std::string original = c.message_file;
  SetRecipients(c, "<ann@example.com>;<relay@example.com>;<x@remote.net>;<y@remote.net>");
  SetRecipientDsn(c, 2, DsnKind::kNotify, "success");
  ASSERT_TRUE(DeliverMessage(c, false));
  // Four recipients make three files: the forward, the routed address with its host, and one
  // shared by x and y, which go out together.
  ASSERT_EQ(Queue().size(), 3u);
  // `to` is pasted in as it is, so it must already consist of quoted JSON strings. An empty host
  // becomes null, and no value is escaped.
  auto entry = [&](const std::string& to, const std::string& host) {
    return "{\"from\": \"bob@remote.org\", \"to\": [" + to + "], \"host\": " +
           (host.empty() ? std::string("null") : "\"" + host + "\"") +
           ", \"listfile\": null, \"envid\": null, \"ret\": null, \"original\": \"" + original + "\"}";
  };
  const std::string expect = root() + "/expect.json";
  base::WriteFileForTest(expect, "[" + entry("\"away@elsewhere.net\"", "") + ",\n" +
                                     entry("\"relay@example.com\"", "smarthost.example") + ",\n" +
                                     entry("\"x@remote.net\", \"y@remote.net\"", "") + "]\n");
  bool notify = false;
  // The two lines must stand together in one file, which shows that x and y share it and that the
  // NOTIFY word belongs to x alone.
  for (auto& [name, text] : Queue()) notify = notify || text.find("To: <x@remote.net> NOTIFY=SUCCESS\r\nTo: y@remote.net\r\n") != std::string::npos;
  EXPECT_TRUE(notify);
  std::string out;
  const int rc = RunCapturing({MAILSUITE_PYTHON, MAILSUITE_SOURCE_DIR "/tests/queue_runner.py", root() + "/queue", expect}, &out);
  // Exit code 77 means that aiosmtpd is not installed. The test is then skipped, except with
  // CI=true, where it fails.
  if (rc == 77) {
    const char* ci = std::getenv("CI");
    ASSERT_FALSE(ci != nullptr && std::string(ci) == "true") << "aiosmtpd is missing under CI=true:\n" << out;
    GTEST_SKIP() << out;
  }
  EXPECT_EQ(rc, 0) << out;
}

}  // namespace
}  // namespace delivery
