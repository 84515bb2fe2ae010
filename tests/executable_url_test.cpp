// Executable accounts of the URL kind against Python's http.server
// (http_peer.py on loopback, which logs every request line): the values
// taken from the message arrive URL-encoded, the fetched document is
// deleted at once, and the forward list is served. With CI=true a missing
// python3 fails.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "delivery/executables.h"
#include "delivery/mail_for_test.h"
#include "store/log/log.h"
#include "tests/dns_peer.h"
#include "tests/peer_process.h"

namespace delivery {
namespace {

using namespace std::chrono_literals;

// Starts a real HTTP server process for each test and then runs deliveries for an executable
// account against it in the test's own process. SetUp leaves three things for the test body: the
// port the server answers on, the path of its request log, and an empty folder for downloads. The
// test builds the account record by hand, calls DeliverToExecutable, and judges the result from
// the request log, the captured log lines, the download folder and the forward mailbox.
class ExecutableUrlTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    AddDomain("example.com");
    AddUser("example.com", "fwd");
    const std::string python = MAILSUITE_PYTHON;
    if (python.empty() || !base::ExistsForTest(python)) {
      if (dns_peer::InCI()) FAIL() << "no python3, which the URL kind's peer test needs (CI=true)";
      GTEST_SKIP() << "no python3";
    }
    log_ = root() + "/requests.log";
    // The port is picked before the server binds it, so another process can take it in between;
    // each attempt therefore asks for a new one. port_ stays 0 until a connection succeeds, which
    // also ends this loop.
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
      const uint16_t port = dns_peer::FreeLoopbackPort();
      ASSERT_TRUE(server_.Spawn({python, MAILSUITE_HTTP_PEER_SCRIPT, std::to_string(port), log_},
                                root() + "/server.log"));
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      // A server that exits early ends the wait at once instead of using up the 30 seconds.
      while (std::chrono::steady_clock::now() < deadline && !server_.Ended()) {
        if (CanConnectLoopback(port)) {
          port_ = port;
          break;
        }
        std::this_thread::sleep_for(25ms);
      }
      if (port_ == 0) server_.Stop(1s);
    }
    ASSERT_NE(port_, 0) << "http_peer.py did not start; see " << root() << "/server.log";
    downloads_ = root() + "/downloads";
    ASSERT_TRUE(base::ForceDirectories(downloads_));
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped or failed SetUp too, so this can run with no
    // server started.
    server_.Stop(2s);
    MailTest::TearDown();
  }

  PeerProcess server_;
  uint16_t port_ = 0;
  std::string log_;
  std::string downloads_;
};

TEST_F(ExecutableUrlTest, ValuesArriveUrlEncodedAndTheDocumentIsDeleted) {
  base::ScopedEnv tmpdir("TMPDIR", downloads_.c_str());
  store::UserRecord rec;
  rec.SetByte(store::user_offset::kAccountType, store::kExecutableAccount);
  rec.SetText(executable_offset::kPath, 255, "http://127.0.0.1:" + std::to_string(port_) + "/echo?from=");
  rec.SetText(executable_offset::kParameters, 255, "%%From_Email%%&s=%%Subject%%");
  rec.SetText(executable_offset::kForwardTo, 255, "fwd@example.com");
  rec.SetByte(executable_offset::kKind, kExecutableURL);
  Connection conn;
  conn.message_file = WriteMessage("m.tmp", "From: Ann <ann@example.org>\r\nSubject: a b&c=d/\xC3\xA9 $(x)\r\n\r\nb\r\n.\r\n");
  conn.sender = "<ann@example.org>";
  SetRecipients(conn, "hook@example.com");
  std::vector<std::string> lines;
  // The sink captures `lines` by reference, so the previous sink must be put back before `lines`
  // goes out of scope.
  const auto previous = store::SetLogSink([&](const store::LogLine& l) {
    if (l.kind == 0) lines.push_back(l.text);
  });
  EXPECT_TRUE(DeliverToExecutable(conn, rec));
  store::SetLogSink(previous);
  const std::string requests = base::ExistsForTest(log_) ? base::ReadFileForTest(log_) : "";
  // Only the inserted values are encoded: the template's own "&s=" stays, while the subject's "&"
  // becomes %26 and its "=" %3D; "/" passes unchanged. Comparing the whole log also proves there
  // was exactly one request.
  EXPECT_EQ(requests, "GET /echo?from=ann%40example.org&s=a%20b%26c%3Dd/%C3%A9%20%24%28x%29 HTTP/1.0\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Executable  Success [0]") << "the URL kind logs no name";
  EXPECT_TRUE(base::FileTreeForTest(downloads_).empty()) << "the fetched document is deleted";
  EXPECT_EQ(Mailbox("example.com", "fwd").size(), 1u) << "forwarded";
  // A document that cannot be fetched (404): Failure, and still forwarded.
  rec.SetText(executable_offset::kPath, 255, "http://127.0.0.1:" + std::to_string(port_) + "/missing");
  rec.SetText(executable_offset::kParameters, 255, "");
  store::SetLogSink([&](const store::LogLine& l) {
    if (l.kind == 0) lines.push_back(l.text);
  });
  EXPECT_TRUE(DeliverToExecutable(conn, rec));
  store::SetLogSink(previous);
  // `lines` and the mailbox still hold the first delivery's entries, so both counts are totals of
  // two.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Executable  Failure");
  EXPECT_EQ(Mailbox("example.com", "fwd").size(), 2u) << "forwarded after a failure too";
  EXPECT_TRUE(base::FileTreeForTest(downloads_).empty());
}

}  // namespace
}  // namespace delivery
