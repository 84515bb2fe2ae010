// The TLS layer of the sockets against a real peer: `openssl s_server` on
// loopback, with a test CA and server certificates made by tls_certs.sh in
// a temporary folder. The CA is trusted through SSL_CERT_FILE (and
// SSL_CERT_DIR points at the empty-of-hashes temporary folder, so nothing
// of the machine's own trust store takes part).
//
// Without an `openssl` program the tests are skipped, except when CI=true:
// then that is a failure.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files/fd_io.h"
#include "base/test_support.h"
#include "net/sockets.h"
#include "net/tls.h"
#include "tests/peer_process.h"

extern char** environ;

namespace net {
namespace {

using namespace std::chrono_literals;

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::string();
}

bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Starts `argv` with standard input from /dev/null and its output appended
// to `log`. Returns the process id, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int RunAndWait(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = Spawn(argv, log);
  if (pid == -1) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

uint16_t FreePort() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    return 0;
  }
  return ntohs(sin.sin_port);
}

// One `openssl s_server -rev` (it answers every line with the line
// reversed) on 127.0.0.1, stopped when the object goes away.
class SServer {
 public:
  SServer(const std::string& openssl, const std::string& dir, std::vector<std::string> cert_args) {
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      uint16_t port = FreePort();
      if (port == 0) continue;
      std::vector<std::string> argv = {openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                       "-rev",  "-quiet"};
      argv.insert(argv.end(), cert_args.begin(), cert_args.end());
      pid_ = Spawn(argv, dir + "/s_server.log");
      if (pid_ == -1) return;
      // Ready once it accepts; a process that ended (port taken meanwhile)
      // is tried again on another port.
      for (int i = 0; i < 200; ++i) {
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        if (CanConnectLoopback(port)) {
          port_ = port;
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      if (port_ == 0) Stop();
    }
  }
  ~SServer() { Stop(); }
  SServer(const SServer&) = delete;
  SServer& operator=(const SServer&) = delete;

  uint16_t port() const { return port_; }

  // Ends the server at once (SIGKILL): its connections die without a word.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

class TlsPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    openssl_ = FindProgram("openssl");
    if (openssl_.empty()) return;
    dir_ = std::make_unique<base::TempDirForTest>();
    if (dir_->path().empty()) return;
    std::string log = dir_->path() + "/certs.log";
    certs_ok_ = RunAndWait({"/bin/sh", MAILSUITE_TLS_CERTS_SCRIPT, dir_->path()}, log) == 0;
    setenv("OPENSSL", openssl_.c_str(), 1);
    setenv("SSL_CERT_FILE", (dir_->path() + "/ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", dir_->path().c_str(), 1);
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override {
    if (openssl_.empty()) {
      if (InCi()) FAIL() << "no openssl program, which the TLS peer test needs (CI=true)";
      GTEST_SKIP() << "no openssl program";
    }
    ASSERT_TRUE(certs_ok_) << "tls_certs.sh failed; see " << (dir_ ? dir_->path() : "") << "/certs.log";
    ASSERT_TRUE(CreateSSLContext(kSslKindFlexible, ctx_));
  }
  void TearDown() override { FreeSSLContext(ctx_); }

  std::string Path(const std::string& file) const { return dir_->path() + "/" + file; }
  std::vector<std::string> CertArgs(const std::string& name) const {
    return {"-cert", Path(name + ".pem"), "-key", Path(name + ".key")};
  }

  // Connects `s` to the server by `host` (or by the address 127.0.0.1 when
  // host is empty) and runs the handshake; returns its result.
  int ConnectTls(CustomWinSocket& s, const SServer& server, const std::string& host) {
    s.set_use_ipv6(false);
    s.set_timeout(10000);
    int32_t r = host.empty() ? s.Connect("", "127.0.0.1", server.port()) : s.Connect(host, "", server.port());
    if (r != 0) {
      ADD_FAILURE() << "TCP connect failed: " << SocketErrorText(r);
      return -100;
    }
    return s.StartSSL(ctx_);
  }

  // Reads until a line end arrives or nothing more comes.
  static std::string ReadLine(CustomWinSocket& s) {
    std::string all;
    std::string piece;
    while (all.find('\n') == std::string::npos && s.ReceiveText(piece) && !piece.empty()) all += piece;
    return all;
  }

  static std::string openssl_;
  static std::unique_ptr<base::TempDirForTest> dir_;
  static bool certs_ok_;
  SSL_CTX* ctx_ = nullptr;
};

std::string TlsPeerTest::openssl_;
std::unique_ptr<base::TempDirForTest> TlsPeerTest::dir_;
bool TlsPeerTest::certs_ok_ = false;

TEST_F(TlsPeerTest, TrustedCertificateByNameAndByAddress) {
  SServer server(openssl_, dir_->path(), CertArgs("good"));
  ASSERT_NE(server.port(), 0) << "s_server did not start; see s_server.log";
  for (const std::string host : {"localhost", ""}) {
    SCOPED_TRACE(host.empty() ? "by address" : "by name");
    CustomWinSocket s;
    int r = ConnectTls(s, server, host);
    ASSERT_GT(r, 0) << "verify result " << SSLVerifyResult(s.ssl());
    EXPECT_EQ(SSLVerifyResult(s.ssl()), X509_V_OK);
    EXPECT_GE(SSL_version(s.ssl()), TLS1_2_VERSION);
    ASSERT_TRUE(s.SendAll("hello mail\n"));
    EXPECT_EQ(ReadLine(s), "liam olleh\n");
    s.Close();
  }
}

TEST_F(TlsPeerTest, UntrustedCertificateFailsTheHandshake) {
  SServer server(openssl_, dir_->path(), CertArgs("untrusted"));
  ASSERT_NE(server.port(), 0);
  CustomWinSocket s;
  EXPECT_LE(ConnectTls(s, server, "localhost"), 0);
  ASSERT_NE(s.ssl(), nullptr);
  EXPECT_EQ(SSLVerifyResult(s.ssl()), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  EXPECT_EQ(s.SendBuf("x\n", 2), 0) << "the failed connection carries nothing";
  char buf[8];
  EXPECT_EQ(s.ReceiveBuf(buf, sizeof buf), 0);
}

TEST_F(TlsPeerTest, CertificateForAnotherNameFailsTheHandshake) {
  SServer server(openssl_, dir_->path(), CertArgs("other"));  // DNS:mail.wrong.example only
  ASSERT_NE(server.port(), 0);
  struct Case {
    std::string host;
    long want;
  };
  const Case cases[] = {
      {"localhost", X509_V_ERR_HOSTNAME_MISMATCH}, {"", X509_V_ERR_IP_ADDRESS_MISMATCH},  // by address 127.0.0.1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.empty() ? "by address" : "by name");
    CustomWinSocket s;
    EXPECT_LE(ConnectTls(s, server, c.host), 0);
    long got = SSLVerifyResult(s.ssl());
    EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
  }
}

// The server picks its certificate by the SNI name: only a client that
// sends "localhost" gets the certificate that is valid for it.
TEST_F(TlsPeerTest, HostNameIsSentAsSni) {
  std::vector<std::string> args = CertArgs("other");
  for (const std::string& a :
       std::vector<std::string>{"-servername", "localhost", "-cert2", Path("good.pem"), "-key2", Path("good.key")}) {
    args.push_back(a);
  }
  SServer server(openssl_, dir_->path(), args);
  ASSERT_NE(server.port(), 0);
  CustomWinSocket s;
  ASSERT_GT(ConnectTls(s, server, "localhost"), 0) << "verify result " << SSLVerifyResult(s.ssl());
  ASSERT_TRUE(s.SendAll("sni\n"));
  EXPECT_EQ(ReadLine(s), "ins\n");
}

TEST_F(TlsPeerTest, BufferedBytesCountAsData) {
  SServer server(openssl_, dir_->path(), CertArgs("good"));
  ASSERT_NE(server.port(), 0);
  CustomWinSocket s;
  ASSERT_GT(ConnectTls(s, server, "localhost"), 0);
  ASSERT_TRUE(s.SendAll("abcdef\n"));
  ASSERT_TRUE(s.WaitForData(10000));
  char first = 0;
  ASSERT_EQ(s.ReceiveBuf(&first, 1), 1);
  EXPECT_EQ(first, 'f');
  // s_server answers the line with one record, so the rest of it is
  // decrypted and buffered now while the socket itself has nothing.
  ASSERT_EQ(SSLPending(s.ssl()), 6);
  EXPECT_TRUE(s.WaitForData(0)) << "decrypted bytes are waiting";
  std::string rest = "sentinel";
  ASSERT_TRUE(s.ReceiveText(rest));
  EXPECT_EQ(rest, "edcba\n") << "one ReceiveText hands out all that TLS had buffered";
}

TEST_F(TlsPeerTest, PeerGoneMidSendDoesNotKillTheProcess) {
  struct sigaction sa {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
  ASSERT_EQ(sa.sa_handler, SIG_DFL) << "the test runs with SIGPIPE ignored, it proves nothing";
  SServer server(openssl_, dir_->path(), CertArgs("good"));
  ASSERT_NE(server.port(), 0);
  CustomWinSocket s;
  ASSERT_GT(ConnectTls(s, server, "localhost"), 0);
  server.Stop();
  std::string block(64 * 1024, 'x');
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i) failed = !s.SendAll(block);
  EXPECT_TRUE(failed) << "SendAll kept reporting success to a peer that is gone";
  s.Close();  // the close notification meets the broken connection too
}

}  // namespace
}  // namespace net
