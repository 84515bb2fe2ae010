// The set-up of the delivery benchmarks (bench/bench_support.h: the
// installation local_delivery_bench delivers into, Dovecot's LMTP server
// and dovecot-lda), with the flush calls of each side counted by strace
// (tests/flush_count.h): every side makes a delivered message durable
// before it answers, its file and the folder that names it, so the
// benchmarks compare equal flushing. Ours also for a download stored into
// its target folder. With CI=true a missing Dovecot or strace is a failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bench/bench_support.h"
#include "delivery/connection.h"
#include "delivery/download/download_delivery.h"
#include "net/mailbox_client.h"
#include "store/domains/remote_accounts.h"
#include "tests/flush_count.h"

namespace {

using flush_count::CountFlushes;
using flush_count::FlushCount;

// The expected counts are multiples of this number. One flush for each message gives 10, while a
// single flush for the whole batch would give 1 and fail the comparison.
constexpr int kMessages = 10;

// The result is always true, so a call can stand at the end of a condition and lead straight to
// leaving the test. Under CI the recorded failure stays in force even though the caller then skips
// or returns.
bool Missing(const std::string& why) {
  if (bench::InCi()) {
    ADD_FAILURE() << why << " is missing under CI";
  } else {
    std::printf("skipped: %s is missing\n", why.c_str());
  }
  return true;
}

// Per message: of files, of folders, other.
std::string PerMessage(const FlushCount& c) {
  char text[128];
  // The casts keep the fraction: 15 flushes for 10 messages show as 1.50, where integer division
  // would show 1.
  std::snprintf(text, sizeof text, "got %.2f of files, %.2f of folders, %.2f other a message",
                static_cast<double>(c.files) / kMessages, static_cast<double>(c.folders) / kMessages,
                static_cast<double>(c.other) / kMessages);
  return text;
}

// googletest builds a new fixture for each test, so every test gets its own installation and the
// stored counts do not carry over from one test to the next.
class DeliveryFlushes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/strace", X_OK) != 0 && Missing("strace")) GTEST_SKIP();
  }
  // local_delivery_bench's installation: 50 users, statistics, a quota.
  bench::DeliveryInstallation inst_{{.users = 50, .statistics = true, .mailbox_limit = 1 << 30}};
  std::string plain_ = bench::PlainMessage("user@example.com");

  bool DeliverOurs(const std::string& file) {
    delivery::Connection c;
    c.sender = "<bob@remote.org>";
    c.message_file = file;
    // The 3 extra bytes are the closing ".\r\n" line of the flat form, the same ending that is
    // appended by hand for LMTP further down.
    c.message_size = static_cast<int32_t>(plain_.size() + 3);
    delivery::SetRecipients(c, "<user0@example.com>");
    return delivery::DeliverMessage(c, false);
  }
};

TEST_F(DeliveryFlushes, OursFlushesEachMessageAndItsFolder) {
  const std::string message = inst_.FlatFile("message.eml", plain_);
  // This delivery stays outside the count so that first-time work on the mailbox cannot add
  // flushes to the batch. It is also the 1 in the expected 1 + 10 stored messages.
  ASSERT_TRUE(DeliverOurs(message));  // the mailbox holds mail already
  const std::optional<FlushCount> got = CountFlushes({}, [&] {
    // A failed ASSERT_TRUE leaves only the lambda, not the test, so the checks below still run
    // with the lower counts.
    for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(DeliverOurs(message));
  });
  ASSERT_TRUE(got) << "strace did not attach";
  EXPECT_EQ(inst_.Stored("user0"), 1u + kMessages);
  EXPECT_EQ(got->files, kMessages) << PerMessage(*got) << ": want 1 of files (the message)";
  EXPECT_EQ(got->folders, kMessages) << PerMessage(*got) << ": want 1 of folders (the one it is named in)";
  EXPECT_EQ(got->other, 0) << PerMessage(*got);
}

TEST_F(DeliveryFlushes, ADownloadStoredIntoItsTargetFlushesItsFolder) {
  store::RemoteAccountRecord ra;
  ra.SetText(store::remote_offset::kAccountName, 63, "box");
  // The target is the domain, one backslash and the user. user1 has received nothing before, so
  // exactly 10 messages are expected, without the extra one of the other tests.
  ra.SetText(store::remote_offset::kDownloadTarget, 255, "example.com\\user1");
  const std::optional<FlushCount> got = CountFlushes({}, [&] {
    for (int i = 0; i < kMessages; ++i) {
      net::ClientConnection c;
      c.account = ra;
      // Each round gets its own source file, download-0.tmp to download-9.tmp, so none depends on
      // what the previous delivery did with its file.
      c.file_name = inst_.FlatFile("download-" + std::to_string(i) + ".tmp", plain_);
      ASSERT_EQ(delivery::DeliverDownloadedMessage(c, false, net::RunMode::kDownload), net::DownloadResult::kStored);
    }
  });
  ASSERT_TRUE(got) << "strace did not attach";
  EXPECT_EQ(inst_.Stored("user1"), static_cast<size_t>(kMessages));
  // This is a lower bound, so additional file flushes on the download path are accepted, while the
  // folder count below must match exactly.
  EXPECT_GE(got->files, kMessages) << PerMessage(*got) << ": the message is flushed";
  EXPECT_EQ(got->folders, kMessages) << PerMessage(*got) << ": want 1 of folders (the one it is named in)";
}

TEST_F(DeliveryFlushes, TheDovecotAnchorsFlushEachMessageAndItsFolderToo) {
  if (!bench::DovecotLmtp::Installed() && Missing("Dovecot's LMTP server (dovecot-lmtpd)")) return;
  bench::DovecotLmtp lmtp;
  std::string why;
  ASSERT_TRUE(lmtp.Start(inst_.path() + "/lmtp", &why)) << why;
  // LMTP ends the data at a line holding a single dot, so leading dots in the text are doubled
  // first and the end line is added after that.
  const std::string flat = delivery::DotStuffLines(plain_) + ".\r\n";
  ASSERT_TRUE(lmtp.Send(flat, {"user0@example.com"}));
  // The server is a separate process that was already running, so its pid has to be named for its
  // flushes to be counted.
  const std::optional<FlushCount> by_lmtp = CountFlushes({lmtp.pid()}, [&] {
    for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(lmtp.Send(flat, {"user0@example.com"}));
  });
  ASSERT_TRUE(by_lmtp) << "strace did not attach";
  EXPECT_EQ(lmtp.Stored("user0"), 1u + kMessages);
  // Dovecot may flush files besides the message itself, so only too few file flushes are an error.
  EXPECT_GE(by_lmtp->files, kMessages) << PerMessage(*by_lmtp);
  EXPECT_EQ(by_lmtp->folders, kMessages) << PerMessage(*by_lmtp);

  bench::DovecotLda lda(inst_.path() + "/lda");
  lda.MakeHomes(1);
  // dovecot-lda reads the message up to the end of the file, so it gets the plain text without
  // doubled dots or an end line.
  const std::string plain_file = inst_.PlainFile("lda.eml", plain_);
  ASSERT_TRUE(lda.Deliver("user0", plain_file));
  const std::optional<FlushCount> by_lda = CountFlushes({}, [&] {
    for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(lda.Deliver("user0", plain_file));
  });
  ASSERT_TRUE(by_lda) << "strace did not attach";
  EXPECT_EQ(lda.Stored("user0"), 1u + kMessages);
  EXPECT_GE(by_lda->files, kMessages) << PerMessage(*by_lda);
  EXPECT_EQ(by_lda->folders, kMessages) << PerMessage(*by_lda);
}

}  // namespace
