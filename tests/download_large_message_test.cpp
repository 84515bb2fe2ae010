// A downloaded message of 10^9 bytes (a Base64 attachment of about
// 0.74 GB in it), by POP3 and by IMAP from Dovecot, through the virus scan
// (blocked extensions checked, so the attachment is decoded; with setting
// 246 the whole message is scanned too) into a local mailbox, with the
// temporary folder on a file system of 2 GiB of its own: the message is
// written to disk once and read from there by the scan and the delivery,
// so it is delivered, and the temporary folder's peak (measured every
// 20 ms) stays below twice the message.
//
// Opt-in: it writes some 4 GB to disk and holds up to 2 GiB of memory in
// the tmpfs. Run it as
//
//   tests/small_fs.sh 2G build/tests/download_large_message_test
//
// Without MAILSUITE_SMALL_FS (tests/small_fs.sh) it is skipped.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "antivirus/external_scanners.h"
#include "antivirus/install.h"
#include "antivirus/message_scan_for_test.h"
#include "base/codecs/base64.h"
#include "base/files/paths.h"
#include "base/record.h"
#include "net/imap_client.h"
#include "net/pop3_client.h"
#include "store/config/settings_record.h"
#include "tests/download_peer_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMessageBytes = 1000000000;

// The bytes the file system of `folder` holds in use.
uint64_t UsedBytes(const std::string& folder) {
  struct statvfs st {};
  if (statvfs(folder.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
}

// The highest UsedBytes of `folder` while it lives, every 20 ms.
class PeakWatch {
 public:
  explicit PeakWatch(std::string folder) : folder_(std::move(folder)), base_(UsedBytes(folder_)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max<uint64_t>(peak_, UsedBytes(folder_));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~PeakWatch() { Stop(); }
  // The peak above what the file system held at the start.
  uint64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_ > base_ ? peak_ - base_ : 0;
  }

 private:
  std::string folder_;
  uint64_t base_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_{0};
  std::thread thread_;
};

class LargeMessageTest : public DownloadPeerTest {
 protected:
  static void SetUpTestSuite() { StartPeer({{"big-pop3", "pw"}, {"big-imap", "pw"}}); }
  static void TearDownTestSuite() { StopPeer(); }
  void SetUp() override {
    const char* small = std::getenv("MAILSUITE_SMALL_FS");
    if (small == nullptr || *small == '\0') GTEST_SKIP() << "run through tests/small_fs.sh 2G";
    small_ = small;
    SetUpDownloads(120, {"ann", "post"});
    ASSERT_TRUE(base::ForceDirectories(small_ + "/temp"));
    static antivirus::VirusChecks virus;
    previous_checks_ = delivery::SetContentChecks(&virus);
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetText(store::settings_offset::kTempFolder, 255, base::StoredPath(small_ + "/temp") + "\\");
      s.SetByte(antivirus::kDownloadScan, 1);
      return 0;
    });
    antivirus::ScanConfiguration scan;
    scan.blocked_extensions = {".exe"};
    scan.use_engines = false;
    scan.check_blocked = true;
    antivirus::SetScanConfiguration(scan);
  }
  void TearDown() override {
    if (small_.empty()) return;
    antivirus::SetScanConfiguration({});
    delivery::SetContentChecks(previous_checks_);
    DownloadPeerTest::TearDown();
  }

  // Puts a message of about kMessageBytes into `user`'s INBOX, written in
  // pieces: a text part and the Base64 attachment "data.bin".
  void MakeLargeMessage(const std::string& user, const std::string& subject) {
    peer_->MakeMessage(user, "INBOX", "Subject: small\r\nTo: post@example.com\r\n\r\nhands the folder over\r\n");
    const std::string file = peer_->FolderPath(user, "INBOX") + "/new/1600000000.M1P1.large";
    std::ofstream out(file, std::ios::binary);
    out << "From: Bob <bob@remote.net>\r\nTo: ann@example.com\r\nSubject: " << subject
        << "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
        << "--b\r\nContent-Type: text/plain\r\n\r\nthe data follows\r\n"
        << "--b\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
        << "Content-Transfer-Encoding: base64\r\n\r\n";
    std::string chunk(57 * 1000, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7 + 3);
    std::string lines;
    const std::string encoded = base::EncodeBase64(chunk);
    for (size_t at = 0; at < encoded.size(); at += 76) lines += encoded.substr(at, 76) + "\r\n";
    while (static_cast<uint64_t>(out.tellp()) + lines.size() + 16 < kMessageBytes) out << lines;
    out << "--b--\r\n";
    out.close();
    peer_->MakeMessage(user, "Other", "Subject: owner\r\n\r\nhands the new file over\r\n");
    ASSERT_GT(fs::file_size(file), kMessageBytes * 99 / 100);
  }

  // The size of the file in ann's mailbox that holds `subject`, 0 when
  // there is none.
  uint64_t DeliveredSize(const std::string& subject) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root(), ec)) {
      if (!e.is_regular_file() || e.file_size() < kMessageBytes / 2) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string head(4096, '\0');
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      if (head.find("Subject: " + subject + "\r\n") != std::string::npos) return e.file_size();
    }
    return 0;
  }

  std::string small_;
  delivery::ContentChecks* previous_checks_ = nullptr;
};

TEST_F(LargeMessageTest, AGigabyteMessageNeedsAtMostTwiceItsSizeOfTemporarySpace) {
  std::printf("the temporary folder's file system: %.2f GB\n", static_cast<double>([&] {
                                                                 struct statvfs st {};
                                                                 statvfs(small_.c_str(), &st);
                                                                 return static_cast<uint64_t>(st.f_blocks) *
                                                                        st.f_frsize;
                                                               }()) /
                                                                   1e9);
  const struct Row {
    const char* why;
    bool imap;
    bool whole;  // setting 246: the scan examines the whole message too
  } rows[] = {
      {"POP3, the attachment scanned (control: one copy of the message never was)", false, false},
      {"POP3, the attachment and the whole message scanned", false, true},
      {"IMAP, the attachment and the whole message scanned", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const bool imap = row.imap;
    const std::string user = imap ? "big-imap" : "big-pop3";
    const std::string subject = "large by " + std::string(imap ? "IMAP" : "POP3") + (row.whole ? " whole" : "");
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetByte(antivirus::kWholeMessage, row.whole ? 1 : 0);
      return 0;
    });
    MakeLargeMessage(user, subject);
    const store::RemoteAccountRecord ra = DovecotAccount(user, "pw");
    std::unique_ptr<net::MailboxClient> client;
    const uint16_t port = imap ? peer_->imap_port() : peer_->pop3_port();
    if (imap) {
      client = std::make_unique<net::ImapClient>("", nullptr, net::RunMode::kDownload, net::ConnMode::kPlainOnly, ra,
                                                 port, "127.0.0.1");
    } else {
      client = std::make_unique<net::Pop3Client>("", nullptr, net::RunMode::kDownload, net::ConnMode::kPlainOnly, ra,
                                                 port, "127.0.0.1");
    }
    const auto start = std::chrono::steady_clock::now();
    PeakWatch watch(small_);
    ASSERT_TRUE(client->Start());
    client->WaitFor();
    const uint64_t peak = watch.Stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %.0f s, peak of the temporary folder %.2f GB (%.2f times the message)\n", row.why, seconds,
                static_cast<double>(peak) / 1e9, static_cast<double>(peak) / static_cast<double>(kMessageBytes));
    EXPECT_TRUE(client->EndedWell()) << client->Failure();
    EXPECT_GT(DeliveredSize(subject), kMessageBytes * 99 / 100) << "delivered whole";
    EXPECT_LE(peak, 2 * kMessageBytes + (64u << 20)) << "about twice the message at most";
    EXPECT_EQ(base::FileTreeForTest(small_ + "/temp").size(), 0u) << "nothing left in the temporary folder";
    EXPECT_EQ(peer_->Messages(user, "INBOX"), 0u);
  }
}

}  // namespace
