// mailer_peer_test - the Mailer against Debian's aiosmtpd on loopback
// (tests/smtp_peer.py serve, a child process), a server that takes its
// time: it answers the end of a message's data, or each RCPT, a set number
// of seconds late, and records every message it took.
//
// The Mailer waits 10 minutes for the reply to the end of the data (RFC
// 5321 section 4.5.3.2.6), a constant no limit shortens, and the limits'
// figure (60 s in the product) for every other reply. The test shortens
// that figure to kOtherReplyWait and lets the server answer the data
// kServerLate after it: so a server that answers the data later than any
// other reply may come (70 s against 60 s in the product) is checked in a
// few seconds. Under CI=true a missing aiosmtpd is a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "automation/mailer.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "tests/peer_process.h"
#include "tests/run_capture.h"

namespace automation {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kOtherReplyWaitMs = 3000;
constexpr const char* kServerLate = "5";  // seconds, past kOtherReplyWaitMs

class MailerPeerTest : public ::testing::Test {
 protected:
  // Starts the server with `options` ("--data-delay", "5", ...); skips the
  // test (fails it under CI=true) when aiosmtpd is missing.
  void Start(const std::vector<std::string>& options) {
    std::string out;
    if (RunCapturing({MAILSUITE_PYTHON, "-c", "import aiosmtpd"}, &out) != 0) {
      const char* ci = std::getenv("CI");
      ASSERT_FALSE(ci != nullptr && std::string(ci) == "true") << "aiosmtpd is missing under CI=true:\n" << out;
      GTEST_SKIP() << "aiosmtpd is not installed (Debian: python3-aiosmtpd)";
    }
    record_ = dir_.path() + "/arrived";
    ASSERT_TRUE(base::ForceDirectories(record_));
    const std::string port_file = dir_.path() + "/port";
    std::vector<std::string> argv = {MAILSUITE_PYTHON, MAILSUITE_SOURCE_DIR "/tests/smtp_peer.py", "serve", port_file,
                                     "--record", record_};
    argv.insert(argv.end(), options.begin(), options.end());
    ASSERT_TRUE(server_.Spawn(argv, dir_.path() + "/server.log"));
    for (int i = 0; i < 300 && port_ == 0 && !server_.Ended(); ++i) {
      const std::string text = base::ExistsForTest(port_file) ? base::ReadFileForTest(port_file) : std::string();
      if (!text.empty()) port_ = std::stoi(text);
      if (port_ == 0) std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(port_, 0) << "the server did not start:\n" << base::ReadFileForTest(dir_.path() + "/server.log");
  }
  void TearDown() override { server_.Stop(std::chrono::seconds(5)); }

  // A Mailer with one recipient and the test's figure for the other replies.
  void Compose(Mailer& m) {
    SmtpLimits limits;
    limits.reply_wait_ms = kOtherReplyWaitMs;
    m.set_limits(limits);
    m.remote_host_ = "127.0.0.1:" + std::to_string(port_);
    m.mail_from_ = "me@example.org";
    m.AddRecipient("you@example.com", "You");
    m.PutContent<&MailContent::subject>("late");
    m.PutBodyText("one\r\ntwo\r\n");
  }
  // The messages the server took, by their number.
  std::vector<std::string> Arrived() const {
    std::vector<std::string> out;
    for (int n = 1; base::ExistsForTest(record_ + "/" + std::to_string(n) + ".eml"); ++n) {
      out.push_back(base::ReadFileForTest(record_ + "/" + std::to_string(n) + ".eml"));
    }
    return out;
  }

  base::TempDirForTest dir_;
  PeerProcess server_;
  std::string record_;
  int port_ = 0;
};

// The server takes the message and answers its end later than any other
// reply may come: the Mailer waits for that answer, reports the message
// sent (Result 1), and the recipient has it once.
TEST_F(MailerPeerTest, AReplyToTheEndOfDataLaterThanAnyOtherWaitIsTaken) {
  Start({"--data-delay", kServerLate});
  Mailer m;
  Compose(m);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(m.SendMail());
  EXPECT_EQ(m.GetResult(), 1) << m.GetResponse();
  EXPECT_EQ(m.GetResponse(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kOtherReplyWaitMs))
      << "the server answered in time: nothing was shown";
  EXPECT_EQ(Arrived().size(), 1u) << "the message arrived once";
}

// The control: a reply to RCPT as late is a failed dialogue (Result -3,
// the time-out in Response), and nothing arrives.
TEST_F(MailerPeerTest, AReplyToRcptLaterThanItsWaitFails) {
  Start({"--rcpt-delay", kServerLate});
  Mailer m;
  Compose(m);
  EXPECT_FALSE(m.SendMail());
  EXPECT_EQ(m.GetResult(), -3);
  // The wait ends with the reply's deadline: the time-out, or (a wait that
  // ran out a moment before it) the last reply, MAIL's.
  const std::string response = m.GetResponse();
  EXPECT_TRUE(response == "Timed out: no complete reply from the server within 3 s" || response.starts_with("250"))
      << response;
  EXPECT_TRUE(Arrived().empty());
}

}  // namespace
}  // namespace automation
