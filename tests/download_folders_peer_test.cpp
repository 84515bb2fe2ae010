// The account's own folders, of any size, downloaded from a real Dovecot on
// loopback (tests/dovecot_peer.h) into the real download delivery, in two
// layouts, one Dovecot after the other:
// - an "INBOX." prefix with "." as the separator (as Cyrus keeps folders):
//   INBOX.Arbeit's messages land in the local inbox's folder Arbeit, and
//   no second top folder "INBOX" appears beside it;
// - Dovecot's own prefix "" with "/", where the folders are listed before
//   INBOX: a folder of 330 000 messages (tiny, marked \Deleted, made as
//   names of one file) whose listing answer passes 16 MiB holds nothing
//   back, and the peak memory of the run stays far below that answer.
// Each layout has a public namespace of 5 messages that every user may
// read and delete from: a run in delete mode leaves them on the server and
// delivers none of them, while the account's own folders are delivered
// and emptied as before.
//
// With CI=true a missing Dovecot fails the tests.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "delivery/mail_for_test.h"
#include "net/imap_client.h"
#include "net/mailbox_client.h"
#include "net/pop3_client.h"
#include "store/domains/remote_accounts.h"
#include "store/log/log.h"
#include "tests/download_peer_fixture.h"

namespace {

namespace fs = std::filesystem;
using net::ConnMode;
using net::RunMode;

const std::vector<std::pair<std::string, std::string>> kUsers = {{"arbeit", "pw1"}, {"own", "pw2"}, {"big", "pw3"}};

std::string PasswordOf(const std::string& user) {
  for (const auto& [u, p] : kUsers) {
    if (u == user) return p;
  }
  return "";
}

std::string Mail(const std::string& subject) {
  return "From: Sender <sender@remote.net>\r\nTo: ann@example.com\r\nSubject: " + subject + "\r\nMessage-Id: <" +
         subject + "@remote.net>\r\n\r\nbody of " + subject + "\r\n";
}

// What one download said.
struct Outcome {
  bool ended_well = false;
  int delivered = 0, left = 0;
  bool exact = false;
  std::string failure;
};

// A figure of this process from /proc/self/status ("VmRSS", "VmHWM"), in kB.
long StatusKb(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

class DownloadFoldersTest : public DownloadPeerTest {
 protected:
  void SetUp() override { SetUpDownloads(60, {"ann", "post"}); }

  static store::RemoteAccountRecord Account(const std::string& user) { return DovecotAccount(user, PasswordOf(user)); }

  static Outcome Run(const store::RemoteAccountRecord& ra) {
    net::ImapClient c("", nullptr, RunMode::kDownload, ConnMode::kPlainOnly, ra, peer_->imap_port(), "127.0.0.1");
    EXPECT_TRUE(c.Start());
    c.WaitFor();
    return Outcome{c.EndedWell(), c.MessagesDelivered(), c.MessagesLeftOnServer(), c.LeftOnServerExact(),
                   c.Failure()};
  }

  // How many messages of ann's and post's mailboxes hold `subject`.
  size_t Delivered(const std::string& subject) {
    size_t n = 0;
    for (const char* alias : {"ann", "post"}) {
      for (auto& [name, text] : Mailbox("example.com", alias)) {
        (void)name;
        if (text.find("\r\nSubject: " + subject + "\r\n") != std::string::npos) ++n;
      }
    }
    return n;
  }

  // The messages Dovecot keeps in the Maildir folder `path`.
  static size_t FilesIn(const std::string& path) {
    size_t n = 0;
    for (const char* sub : {"/cur", "/new"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(path + sub, ec)) n += e.is_regular_file() ? 1 : 0;
    }
    return n;
  }

  // A public namespace of 5 messages beside the account's own inbox (2)
  // and folder "Arbeit" (1): a run in delete mode delivers and removes the
  // account's 3, and leaves the 5 as they are, none delivered.
  void PublicMessagesStayOnTheServer() {
    const std::string user = "own";
    for (int i = 1; i <= 5; ++i) peer_->MakeMessageAt(peer_->PublicFolderPath("helpdesk"), Mail("public-" + std::to_string(i)));
    peer_->MakeMessage(user, "INBOX", Mail("own-1"));
    peer_->MakeMessage(user, "INBOX", Mail("own-2"));
    peer_->MakeMessage(user, "Arbeit", Mail("own-arbeit"));
    const Outcome o = Run(Account(user));
    EXPECT_TRUE(o.ended_well) << o.failure;
    EXPECT_EQ(FilesIn(peer_->PublicFolderPath("helpdesk")), 5u) << "the public messages stay on the server";
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(Delivered("public-" + std::to_string(i)), 0u) << i;
    // Control: the account's own folders as before.
    EXPECT_EQ(o.delivered, 3);
    for (const char* subject : {"own-1", "own-2", "own-arbeit"}) EXPECT_EQ(Delivered(subject), 1u) << subject;
    EXPECT_EQ(FilesIn(peer_->FolderPath(user, "INBOX")), 0u);
    EXPECT_EQ(FilesIn(peer_->FolderPath(user, "Arbeit")), 0u);
    EXPECT_EQ(o.left, 0) << "what the account's own folders hold";
    EXPECT_TRUE(o.exact);
  }
};

// Dovecot keeping the account's folders below "INBOX." (separator "."),
// beside a public namespace "Public.".
class PrefixedInboxTest : public DownloadFoldersTest {
 protected:
  static void SetUpTestSuite() {
    StartPeer(kUsers, [](dovecot_peer::DovecotPeer& p) { p.SetNamespaces("INBOX.", ".", true); });
  }
  static void TearDownTestSuite() { StopPeer(); }
};

// INBOX.Arbeit and INBOX.Arbeit.2024 are stored below the local inbox, and
// no folder "INBOX" appears beside it (control: the inbox's own message in
// inbox/, as before).
TEST_F(PrefixedInboxTest, TheInboxsSubFoldersAreStoredBelowTheLocalInbox) {
  peer_->MakeMessage("arbeit", "INBOX", Mail("in-inbox"));
  peer_->MakeMessage("arbeit", "Arbeit", Mail("in-arbeit-1"));
  peer_->MakeMessage("arbeit", "Arbeit", Mail("in-arbeit-2"));
  peer_->MakeMessage("arbeit", "Arbeit/2024", Mail("in-2024"));
  store::RemoteAccountRecord ra = Account("arbeit");
  ra.SetByte(924, 0);   // no recipients from the message: stored into the target's folders
  ra.SetByte(1050, 1);  // an IMAP account
  ra.SetText(64, 191, "ann@example.com");
  const Outcome o = Run(ra);
  EXPECT_TRUE(o.ended_well) << o.failure;
  std::map<std::string, int> folders;
  for (auto& [name, text] : Mailbox("example.com", "ann")) {
    (void)text;
    ++folders[name.substr(0, name.rfind('/'))];
  }
  EXPECT_EQ(folders, (std::map<std::string, int>{{"/inbox", 1}, {"/inbox/Arbeit", 2}, {"/inbox/Arbeit/2024", 1}}));
  EXPECT_FALSE(fs::exists(MailboxDir("example.com", "ann") + "/INBOX")) << "no second top folder";
}

TEST_F(PrefixedInboxTest, APublicNamespaceIsLeftAlone) { PublicMessagesStayOnTheServer(); }

// Dovecot's own prefix "" with "/" (it lists INBOX after the other
// folders), beside a public namespace "Public/".
class PlainPrefixTest : public DownloadFoldersTest {
 protected:
  static void SetUpTestSuite() {
    StartPeer(kUsers, [](dovecot_peer::DovecotPeer& p) { p.SetNamespaces("", "/", true); });
  }
  static void TearDownTestSuite() { StopPeer(); }
};

TEST_F(PlainPrefixTest, APublicNamespaceIsLeftAlone) { PublicMessagesStayOnTheServer(); }

// A folder of 330 000 messages listed before INBOX: its listing answer
// would be 22 MB, past the 16 MiB an answer may have; it is listed in
// pieces, and INBOX's messages arrive in the first run. The peak memory
// of the run grows by far less than that answer.
TEST_F(PlainPrefixTest, AFolderOfAnySizeHoldsBackNoOther) {
  constexpr size_t kMessages = 330000;
  for (int i = 1; i <= 3; ++i) peer_->MakeMessage("big", "INBOX", Mail("inbox-" + std::to_string(i)));
  ASSERT_TRUE(peer_->MakeDeletedMessages("big", "Archive", kMessages));
  std::vector<std::string> selects;
  std::mutex mu;
  const store::LogSink previous = store::SetLogSink([&](const store::LogLine& l) {
    if (l.text.find(">>> ") == std::string::npos || l.text.find(" SELECT ") == std::string::npos) return;
    std::lock_guard<std::mutex> lock(mu);
    selects.push_back(l.text.substr(l.text.find(" SELECT ") + 8));
  });
  // The measure starts here: what the test process held before is not the
  // run's.
  malloc_trim(0);
  const int clear = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(clear, 0);
  ASSERT_EQ(write(clear, "5", 1), 1);
  close(clear);
  const long before_kb = StatusKb("VmRSS");
  const Outcome o = Run(Account("big"));
  const long peak_kb = StatusKb("VmHWM");
  store::SetLogSink(previous);
  EXPECT_EQ(selects, (std::vector<std::string>{"\"Archive\"", "\"INBOX\""})) << "the large folder is listed first";
  EXPECT_TRUE(o.ended_well) << o.failure;
  EXPECT_EQ(o.delivered, 3);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Delivered("inbox-" + std::to_string(i)), 1u) << i;
  EXPECT_EQ(o.left, static_cast<int>(kMessages)) << "another's marks are not this run's to expunge";
  EXPECT_TRUE(o.exact);
  ASSERT_GT(before_kb, 0);
  ASSERT_GT(peak_kb, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer keeps freed blocks and shadow memory: the bound holds for
  // the plain build only.
  (void)peak_kb;
#else
  EXPECT_LT(peak_kb - before_kb, 10 * 1024) << "got a peak " << (peak_kb - before_kb) / 1024
                                           << " MB above the start, want under 10 MB (the listing answer is 22 MB)";
#endif
}

}  // namespace
