// Download delivery against a real Dovecot: the POP3 and IMAP client
// threads fetch remote mailboxes (one Dovecot for the program on free
// loopback ports, its own user store and Maildir folders, tests/
// dovecot_peer.h) and hand every message to the real download delivery,
// which resolves its recipients and delivers it through the real local
// delivery into real mailboxes, or stores it into the target's folders.
// What Dovecot still holds is read back from its Maildir folders. With
// CI=true a missing Dovecot fails the tests.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/crypto/md5.h"
#include "base/files/paths.h"
#include "base/record.h"
#include "base/test_support.h"
#include "delivery/download/download_delivery.h"
#include "delivery/filters/content_filters.h"
#include "delivery/filters/filters_for_test.h"
#include "delivery/mail_for_test.h"
#include "net/imap_client.h"
#include "net/mailbox_client.h"
#include "net/pop3_client.h"
#include "store/config/settings_record.h"
#include "store/domains/remote_accounts.h"
#include "store/log/log.h"
#include "tests/download_peer_fixture.h"

namespace {

using dovecot_peer::DovecotPeer;
using net::ConnMode;
using net::RunMode;

const std::vector<std::pair<std::string, std::string>> kUsers = {
    {"leave", "pw1"}, {"broken", "pw2"}, {"folders", "pw3"}, {"escape", "pw4"}, {"longbox", "pw5"}, {"tagged", "pw6"}};

std::string PasswordOf(const std::string& user) {
  for (const auto& [u, p] : kUsers) {
    if (u == user) return p;
  }
  return "";
}

std::string Mail(const std::string& to, const std::string& subject) {
  return "From: Sender <sender@remote.net>\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nMessage-Id: <" + subject +
         "@remote.net>\r\n\r\n.leading dot\r\nbody of " + subject + "\r\n";
}

class DownloadDeliveryPeerTest : public DownloadPeerTest {
 protected:
  static void SetUpTestSuite() { StartPeer(kUsers); }
  static void TearDownTestSuite() { StopPeer(); }
  void SetUp() override { SetUpDownloads(10, {"ann", "bob", "post"}); }

  static store::RemoteAccountRecord Account(const std::string& user) { return DovecotAccount(user, PasswordOf(user)); }

  template <typename Client>
  int32_t Run(const store::RemoteAccountRecord& ra, RunMode mode) {
    const uint16_t port = std::is_same_v<Client, net::ImapClient> ? peer_->imap_port() : peer_->pop3_port();
    Client c("", nullptr, mode, ConnMode::kPlainOnly, ra, port, "127.0.0.1");
    EXPECT_TRUE(c.Start());
    c.WaitFor();
    return c.MessagesDownloaded();
  }

  // Message files below a mailbox, by path.
  size_t Count(const std::string& alias) { return Mailbox("example.com", alias).size(); }

};

TEST_F(DownloadDeliveryPeerTest, LeaveOnServerDeliversEachMessageOnce) {
  peer_->MakeMessage("leave", "INBOX", Mail("ann@example.com", "one"));
  peer_->MakeMessage("leave", "INBOX", Mail("ann@example.com, Bob <bob@example.com>", "two"));
  peer_->MakeMessage("leave", "INBOX", Mail("stranger@remote.net", "three"));
  store::RemoteAccountRecord ra = Account("leave");
  ra.SetByte(1311, 1);
  ra.SetText(store::remote_offset::kWorkFileBase, 255, "work\\leave.uid");
  std::vector<store::LogLine> lines;
  store::LogSink previous = store::SetLogSink([&](const store::LogLine& l) { lines.push_back(l); });
  EXPECT_EQ(Run<net::Pop3Client>(ra, RunMode::kDownload), 3);
  store::SetLogSink(previous);
  size_t named = 0;
  for (const store::LogLine& l : lines) {
    if (l.text.find("Message for '") == std::string::npos) continue;
    ++named;
    EXPECT_EQ(l.source, "127.0.0.1") << l.text << ": the server the message came from";
  }
  EXPECT_EQ(named, 3u) << "one line per delivered message";
  EXPECT_EQ(Count("ann"), 2u);
  EXPECT_EQ(Count("bob"), 1u);
  EXPECT_EQ(Count("post"), 1u) << "the unresolved message goes to the account's target";
  for (auto& [name, text] : Mailbox("example.com", "ann")) {
    EXPECT_NE(text.find("\r\n..leading dot\r\n"), std::string::npos) << name << ": flat form, dot-stuffed";
  }
  EXPECT_EQ(peer_->Messages("leave", "INBOX"), 3u) << "left on the server";
  EXPECT_EQ(Run<net::Pop3Client>(ra, RunMode::kDownload), 0) << "a second run fetches nothing";
  EXPECT_EQ(Count("ann"), 2u);
  EXPECT_EQ(Count("bob"), 1u);
  EXPECT_EQ(Count("post"), 1u);
  EXPECT_EQ(peer_->Messages("leave", "INBOX"), 3u);
}

TEST_F(DownloadDeliveryPeerTest, AFailedDeliveryStaysOnTheServer) {
  // A mailbox folder that is a file: every store into it fails.
  AddUser("example.com", "full");
  std::filesystem::remove_all(MailboxDir("example.com", "full"));
  base::WriteFileForTest(MailboxDir("example.com", "full"), "not a folder");
  peer_->MakeMessage("broken", "INBOX", Mail("full@example.com", "lost"));
  peer_->MakeMessage("broken", "INBOX", Mail("ann@example.com", "fine"));
  EXPECT_EQ(Run<net::Pop3Client>(Account("broken"), RunMode::kDownload), 2);
  EXPECT_EQ(Count("ann"), 1u);
  EXPECT_EQ(peer_->Messages("broken", "INBOX"), 1u) << "the failed one is still there";
  EXPECT_EQ(Run<net::ImapClient>(Account("broken"), RunMode::kDownload), 1) << "and is fetched again";
  EXPECT_EQ(peer_->Messages("broken", "INBOX"), 1u);
  EXPECT_EQ(base::FileTreeForTest(temp()).size(), 0u) << "no downloaded file left behind";
}

TEST_F(DownloadDeliveryPeerTest, AnImapAccountStoresIntoTheTargetsSubFolders) {
  peer_->MakeMessage("folders", "INBOX", Mail("x@remote.net", "in-inbox"));
  peer_->MakeMessage("folders", "Work", Mail("x@remote.net", "in-work"));
  peer_->MakeMessage("folders", "Work/2024", Mail("x@remote.net", "in-2024"));
  store::RemoteAccountRecord ra = Account("folders");
  ra.SetByte(924, 0);
  ra.SetByte(1050, 1);
  ra.SetText(64, 191, "ann@example.com");
  EXPECT_EQ(Run<net::ImapClient>(ra, RunMode::kDownload), 3);
  std::vector<std::string> folders;
  for (auto& [name, text] : Mailbox("example.com", "ann")) {
    EXPECT_TRUE(name.ends_with(".imap")) << name;
    EXPECT_EQ(text.substr(0, 26), "000000000000000000000000\r\n") << name;
    EXPECT_NE(text.find("\r\n.leading dot\r\n"), std::string::npos) << name << ": folder form, not stuffed";
    folders.push_back(name.substr(0, name.rfind('/')));
  }
  std::sort(folders.begin(), folders.end());
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0], "/Work");
  EXPECT_EQ(folders[1], "/Work/2024");
  EXPECT_TRUE(base::EqualsNoCase(folders[2], "/inbox")) << folders[2];
  EXPECT_EQ(Count("post"), 0u);
  EXPECT_EQ(peer_->Messages("folders", "INBOX"), 0u);
  EXPECT_EQ(peer_->Messages("folders", "Work/2024"), 0u);
}

// A folder whose name is long enough that its ids are kept in their
// bounded, hashed form (keeping the messages on the server): over three
// runs each message is stored once and fetched only by the first run, into
// one local folder whose name is as much of the long one as a stored path
// holds, "#" and its MD5.
TEST_F(DownloadDeliveryPeerTest, ALongFolderIsStoredOnceOverThreeRuns) {
  const std::string name = "L" + std::string(199, 'o');
  peer_->MakeMessage("longbox", name, Mail("x@remote.net", "long-1"));
  peer_->MakeMessage("longbox", name, Mail("x@remote.net", "long-2"));
  store::RemoteAccountRecord ra = Account("longbox");
  ra.SetByte(924, 0);
  ra.SetByte(1050, 1);
  ra.SetByte(1311, 1);  // leave the messages on the server
  ra.SetText(64, 191, "ann@example.com");
  ra.SetText(store::remote_offset::kWorkFileBase, 255, "work\\longbox.uid");
  std::vector<std::string> lines;
  store::LogSink previous = store::SetLogSink([&](const store::LogLine& l) { lines.push_back(l.text); });
  const int32_t runs[] = {Run<net::ImapClient>(ra, RunMode::kDownload), Run<net::ImapClient>(ra, RunMode::kDownload),
                          Run<net::ImapClient>(ra, RunMode::kDownload)};
  store::SetLogSink(previous);
  EXPECT_EQ(runs[0], 2) << "the first run fetches both";
  EXPECT_EQ(runs[1], 0) << "got a second run fetching again, want nothing new";
  EXPECT_EQ(runs[2], 0) << "got a third run fetching again, want nothing new";
  size_t in_folder = 0;
  std::set<std::string> local_folders;
  for (auto& [file, text] : Mailbox("example.com", "ann")) {
    const std::string local = file.substr(1, file.rfind('/') - 1);
    local_folders.insert(local);
    const size_t hash = local.rfind('#');
    ASSERT_NE(hash, std::string::npos) << local;
    EXPECT_EQ(name.rfind(local.substr(0, hash), 0), 0u) << local << ": not the first bytes of the name";
    EXPECT_EQ(local.substr(hash + 1), base::MD5Str(name, true)) << local;
    EXPECT_LE(MailboxDir("example.com", "ann").size() + file.size(), 255u) << file << ": longer than a stored path";
    ++in_folder;
  }
  EXPECT_EQ(local_folders.size(), 1u) << "one local folder for the long one";
  EXPECT_EQ(in_folder, 2u) << "got " << in_folder << " stored messages, want each stored once";
  EXPECT_EQ(peer_->Messages("longbox", name), 2u) << "left on the server";
  const std::string ids = base::ReadFileForTest(config() + "/work/longbox.uid");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), '\n'), 3) << "the owner line and two ids: " << ids;
  if (HasFailure()) {
    for (const std::string& l : lines) ADD_FAILURE() << "log: " << l;
  }
}

TEST_F(DownloadDeliveryPeerTest, AMailboxOutsideTheMailFolderStoresNothing) {
  peer_->MakeMessage("escape", "INBOX", Mail("ann@example.com", "kept-1"));
  peer_->MakeMessage("escape", "Sub", Mail("ann@example.com", "kept-2"));
  for (const char* mailbox : {"..\\x", "example.com\\..\\..\\x", "\\x"}) {
    store::RemoteAccountRecord ra = Account("escape");
    ra.SetByte(1050, 1);
    ra.SetText(store::remote_offset::kDownloadTarget, 255, mailbox);
    EXPECT_EQ(Run<net::ImapClient>(ra, RunMode::kMigrate), 2) << mailbox;
    EXPECT_EQ(Run<net::Pop3Client>(ra, RunMode::kMigrate), 1) << mailbox;
  }
  EXPECT_EQ(peer_->Messages("escape", "INBOX"), 1u) << "nothing stored, nothing removed";
  EXPECT_EQ(peer_->Messages("escape", "Sub"), 1u);
  for (auto& [name, text] : base::FileTreeForTest(root())) {
    (void)text;
    if (name.starts_with("/config/") || name.starts_with("/temp/")) continue;
    ADD_FAILURE() << "written: " << name;
  }
  EXPECT_FALSE(base::ExistsForTest(root() + "/x"));
  EXPECT_FALSE(base::ExistsForTest("/x"));
}

// A download killed in the middle of a delivery leaves what that delivery
// made in the temporary folder; the account's next run removes what holds
// the account's tag. So every file a delivery makes there, whatever step
// makes it (a filter's rewrite of the message, the rejection notice),
// carries the tag of the download's own message file. The folder is
// watched with inotify while a real download runs the content filters.
TEST_F(DownloadDeliveryPeerTest, EveryFileADeliveryMakesInTheTemporaryFolderCarriesTheAccountsTag) {
  store::TheConfig().WriteSettings([](store::SettingsRecord& s) {
    base::StoreLE<uint8_t>(s.span(), 3636, 1);  // content filters on
    return 0;
  });
  delivery::ContentFilterItem rewrite = delivery::EveryMessageFilterForTest("rewrite");
  rewrite.Actions.ContinueAfterMatch = 1;
  rewrite.Actions.HasHeader = 1;
  rewrite.Actions.HeaderEdits = "0X-Seen: yes";
  delivery::ContentFilterItem refuse = rewrite;
  refuse.Title = "refuse";
  refuse.Actions = {};
  refuse.Actions.Reject = 1;
  delivery::SetGlobalContentFilters({rewrite, refuse});

  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, temp().c_str(), IN_CREATE | IN_MOVED_TO), 0);
  peer_->MakeMessage("tagged", "INBOX", Mail("ann@example.com", "refused"));
  const int32_t got = Run<net::Pop3Client>(Account("tagged"), RunMode::kDownload);
  delivery::SetGlobalContentFilters({});

  const std::vector<std::string> made = base::InotifyNamesForTest(watch);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(peer_->Messages("tagged", "INBOX"), 0u) << "refused by the filter, and removed";
  ASSERT_GE(made.size(), 3u) << "the download's file, the rewrite and the notice";
  // The download's own file is made first and names the tag: "." and 16
  // hexadecimal digits.
  const std::string& first = made.front();
  const size_t dot = first.find('.');
  ASSERT_NE(dot, std::string::npos) << first;
  const std::string tag = first.substr(dot, 17);
  ASSERT_EQ(tag.find_first_not_of(".0123456789abcdef"), std::string::npos) << first;
  for (const std::string& name : made) EXPECT_NE(name.find(tag), std::string::npos) << name << " holds no tag " << tag;
}

}  // namespace
