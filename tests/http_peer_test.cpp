// The HTTP client against real servers on loopback: Python's http.server
// (tests/http_peer.py) for plain HTTP, and `openssl s_server -WWW` with the
// test CA of tls_certs.sh for HTTPS. Under CI=true a missing python3 or
// openssl is a failure, elsewhere the tests are skipped.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/codecs/base64.h"
#include "base/date_time.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "net/http_client.h"
#include "tests/dns_peer.h"
#include "tests/peer_process.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// Starts `argv` (with "PORT" replaced by a free port) until it accepts
// connections; returns the port, 0 when it never did. A start is given up
// to 30 s (Python takes seconds on a loaded machine); one that ends (the
// port was taken meanwhile) is tried again on another port.
uint16_t StartServer(PeerProcess& p, std::vector<std::string> argv, const std::string& log) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint16_t port = dns_peer::FreeLoopbackPort();
    std::vector<std::string> args = argv;
    for (std::string& a : args) {
      const size_t at = a.find("PORT");
      if (at != std::string::npos) a.replace(at, 4, std::to_string(port));
    }
    if (!p.Spawn(args, log)) return 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (p.Ended()) break;
      if (CanConnectLoopback(port)) return port;
      std::this_thread::sleep_for(25ms);
    }
    p.Stop(1s);
  }
  return 0;
}

std::string Slurp(const std::string& file) { return base::LoadFileToString(file, false); }

// Files in `dir`, for the "no file left behind" checks.
size_t FileCount(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

class HttpPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    python_ = MAILSUITE_PYTHON;
    if (python_.empty()) return;
    dir_ = std::make_unique<base::TempDirForTest>();
    tmp_ = std::make_unique<base::TempDirForTest>();
    port_ = StartServer(server_, {python_, MAILSUITE_HTTP_PEER_SCRIPT, "PORT", dir_->path() + "/requests.log"},
                        dir_->path() + "/server.log");
    // Downloads land in a folder of their own, so leftovers can be counted.
    setenv("TMPDIR", tmp_->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    server_.Stop(2s);
    unsetenv("TMPDIR");
    tmp_.reset();
    dir_.reset();
  }
  void SetUp() override {
    if (python_.empty()) {
      if (dns_peer::InCI()) FAIL() << "no python3, which the HTTP peer test needs (CI=true)";
      GTEST_SKIP() << "no python3";
    }
    ASSERT_NE(port_, 0) << "http_peer.py did not start; see " << dir_->path() << "/server.log";
  }
  void TearDown() override {
    if (tmp_) {
      EXPECT_EQ(FileCount(tmp_->path()), 0u) << "a download left a file behind";
    }
  }

  static std::string Url(const std::string& path, const std::string& host = "127.0.0.1") {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  // Downloads and returns the content ("" and false when it failed); the
  // file is removed.
  static bool Get(const std::string& url, std::string& content, bool keep_header = false,
                  const HttpLimits& limits = HttpLimits{}) {
    std::string file = "left over";
    const bool ok = HTTPDownloadToFile(url, keep_header, "", "", 0, "", file, limits);
    EXPECT_EQ(ok, !file.empty());
    content = file.empty() ? std::string() : Slurp(file);
    if (!file.empty()) ::unlink(base::NativePath(file).c_str());
    return ok;
  }

  static std::string python_;
  static std::unique_ptr<base::TempDirForTest> dir_;
  static std::unique_ptr<base::TempDirForTest> tmp_;
  static PeerProcess server_;
  static uint16_t port_;
};

std::string HttpPeerTest::python_;
std::unique_ptr<base::TempDirForTest> HttpPeerTest::dir_;
std::unique_ptr<base::TempDirForTest> HttpPeerTest::tmp_;
PeerProcess HttpPeerTest::server_;
uint16_t HttpPeerTest::port_ = 0;

TEST_F(HttpPeerTest, StatusRedirectAndBodyTable) {
  struct Case {
    std::string path;
    bool ok;
    std::string body;  // exact, or with `part` a text the body holds
    bool part;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"/len/5", true, "xxxxx", false, "a body with its length"},
      {"/len/70000", true, std::string(70000, 'x'), false, "a body of many pieces"},
      {"/nolen", true, "no length given\n", false, "a body that ends at the close"},
      {"/empty", false, "", false, "a 200 with nothing to write leaves no file"},
      {"/missing", false, "", false, "404 leaves no file"},
      {"/short", false, "", false, "a body shorter than its Content-Length"},
      {"/bighead", false, "", false, "a head past the limit"},
      {"/hop/32", true, "end of chain", false, "32 redirects are followed"},
      {"/hop/33", false, "", false, "the 33rd redirect is not"},
      {"/moved/a/b/c", true, "GET /echo/d/e?x=1&y=2 HTTP/1.0\r\n", true,
       "\"..\" and \".\" resolved against the request path, the query kept"},
      {"/slash", true, "GET /echo/sub/dir HTTP/1.0\r\n", true, "a trailing '/' of a redirect path is dropped"},
      {"/echo", true, "Host: 127.0.0.1\r\n", true, "the Host line names the host without its port"},
  };
  for (const Case& c : cases) {
    std::string content;
    EXPECT_EQ(Get(Url(c.path), content), c.ok) << c.why;
    if (c.part) {
      EXPECT_NE(content.find(c.body), std::string::npos) << c.why << ": " << content;
    } else {
      EXPECT_EQ(content, c.body) << c.why;
    }
  }
}

TEST_F(HttpPeerTest, CookieTravelsAndTheHeaderBlockIsKept) {
  std::string content;
  ASSERT_TRUE(Get(Url("/cookie"), content));
  EXPECT_TRUE(content.starts_with("HTTP/1.0 200 OK\r\n")) << content;
  EXPECT_NE(content.find("Cookie: session=abc123\r\n"), std::string::npos) << content;
  EXPECT_NE(content.find("GET /echo-after-cookie HTTP/1.0\r\n"), std::string::npos);
  // The header block ends before the blank line; the body follows at once.
  const size_t head_end = content.find("\r\n\r\n");
  EXPECT_EQ(head_end, std::string::npos) << "the blank line is not part of the kept block";
}

TEST_F(HttpPeerTest, KeepHeaderWritesTheHeaderBlockFirst) {
  std::string content;
  ASSERT_TRUE(Get(Url("/len/3"), content, true));
  EXPECT_TRUE(content.starts_with("HTTP/1.0 200 OK\r\n")) << content;
  EXPECT_TRUE(content.ends_with("Content-Length: 3\r\nxxx")) << content;
}

TEST_F(HttpPeerTest, BasicAuthorizationFromTheUserPart) {
  std::string content;
  EXPECT_TRUE(Get(Url("/auth", "joe:s3cret:x@127.0.0.1"), content));
  EXPECT_EQ(content, "welcome joe");
  EXPECT_TRUE(Get(Url("/auth", "joe:s3cret%3Ax@127.0.0.1"), content)) << "an escaped password is decoded";
  EXPECT_FALSE(Get(Url("/auth", "joe:wrong@127.0.0.1"), content)) << "401 is a failure";
  EXPECT_FALSE(Get(Url("/auth"), content));

  // One Authorization line, a Host line without the user part.
  ASSERT_TRUE(Get(Url("/echo", "joe:s3cret:x@127.0.0.1"), content));
  const std::string auth = "Authorization: Basic " + base::EncodeBase64("joe:s3cret:x") + "\r\n";
  EXPECT_NE(content.find(auth), std::string::npos) << content;
  EXPECT_EQ(content.find("Authorization", content.find(auth) + 1), std::string::npos) << content;
  EXPECT_NE(content.find("Host: 127.0.0.1\r\n"), std::string::npos) << content;
}

TEST_F(HttpPeerTest, CredentialsFollowARedirectOnlyToTheSameHost) {
  const std::string auth = "Authorization: Basic " + base::EncodeBase64("joe:s3cret:x");
  std::string content;
  ASSERT_TRUE(Get(Url("/cross?to=/echo-same", "joe:s3cret:x@127.0.0.1"), content));
  EXPECT_NE(content.find(auth), std::string::npos) << "same host: " << content;
  ASSERT_TRUE(Get(Url("/cross?to=" + Url("/echo-other", "localhost"), "joe:s3cret:x@127.0.0.1"), content));
  EXPECT_NE(content.find("GET /echo-other"), std::string::npos) << content;
  EXPECT_EQ(content.find("Authorization"), std::string::npos) << "another host: " << content;
}

TEST_F(HttpPeerTest, ThroughAProxy) {
  const std::string proxy = "127.0.0.1:" + std::to_string(port_);
  std::string file;
  // The whole URL is the request path; the Host line is the URL's host
  // with its port; the user part is not read.
  ASSERT_TRUE(HTTPDownloadToFile("http://joe:pw@origin.invalid:81/echo/x?y=1", false, "", "", 0, proxy, file));
  std::string content = Slurp(file);
  ::unlink(base::NativePath(file).c_str());
  EXPECT_NE(content.find("GET http://joe:pw@origin.invalid:81/echo/x?y=1 HTTP/1.0\r\n"), std::string::npos) << content;
  EXPECT_NE(content.find("Host: origin.invalid:81\r\n"), std::string::npos) << content;
  EXPECT_EQ(content.find("Authorization"), std::string::npos) << content;
  // A relative redirect stays on the URL's host, asked through the proxy.
  ASSERT_TRUE(HTTPDownloadToFile("http://origin.invalid/hop/3", false, "", "", 0, proxy, file));
  EXPECT_EQ(Slurp(file), "end of chain");
  ::unlink(base::NativePath(file).c_str());
}

TEST_F(HttpPeerTest, ASilentServerEndsTheBodyShortAndFails) {
  HttpLimits limits;
  limits.receive_wait_ms = 300;
  std::string content;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Get(Url("/silent"), content, false, limits)) << "2 of 5 bytes";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(HttpPeerTest, ADrippingServerEndsAtTheAnswersDeadline) {
  // One byte (or header line) every 0.5 s: no wait for data reaches its
  // 2 s, so only the deadline of the whole answer ends the download: 2 s
  // plus the bytes that arrived at the floor rate, whatever length the
  // server announced (10^9 bytes would be 68 hours), and also for a body
  // without one (which would end only when the server stops, 20 s on).
  HttpLimits limits;
  limits.receive_wait_ms = 2000;
  for (const char* path : {"/drip", "/driphead", "/dripbig", "/dripnolen"}) {
    std::string content;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Get(Url(path), content, false, limits)) << path;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 10s) << path << ": the dripping server held the download past its deadline";
    EXPECT_GE(took, 1900ms) << path << ": ended before its deadline";
  }
  // The controls: servers that answer at once, with and without a length,
  // are read under the same limits.
  std::string content;
  EXPECT_TRUE(Get(Url("/echo"), content, false, limits));
  EXPECT_TRUE(Get(Url("/nolen"), content, false, limits));
  EXPECT_TRUE(Get(Url("/len/300000"), content, false, limits));
  EXPECT_EQ(content.size(), 300000u);
}

TEST_F(HttpPeerTest, BadUrlsAndPeersFailWithoutAFile) {
  std::string content;
  for (const std::string& url : {std::string("ftp://127.0.0.1/x"), Url("/echo with blank"), Url("/echo\r\nX: 1"),
                                 std::string("http://127.0.0.1:1/"), std::string("http:///nohost"),
                                 std::string("http://no-such-host.invalid/")}) {
    EXPECT_FALSE(Get(url, content)) << url;
  }
}

TEST_F(HttpPeerTest, APlantedLinkUnderTheNextNameIsNotFollowed) {
  // Names of this second and the next for the next counter values point
  // at a file outside; the download must take another name and leave the
  // target alone.
  const std::string target = dir_->path() + "/victim";
  base::WriteFileForTest(target, "untouched");
  std::vector<std::string> links;
  const double now = base::LocalNow();
  for (int second = 0; second < 3; ++second) {
    const std::string stamp = base::FormatDateTime("yyyymmddhhnnss", now + second / 86400.0);
    for (uint32_t k = 1; k <= 4; ++k) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04X", (HTTPDownloadCounter() + k) & 0xFFFF);
      const std::string link = tmp_->path() + "/" + stamp + hex + ".tmp";
      if (::symlink(target.c_str(), link.c_str()) == 0) links.push_back(link);
    }
  }
  std::string file;
  ASSERT_TRUE(HTTPDownloadToFile(Url("/len/4"), false, "", "", 0, "", file));
  EXPECT_EQ(Slurp(target), "untouched");
  EXPECT_EQ(Slurp(file), "xxxx");
  struct stat st {};
  ASSERT_EQ(::lstat(base::NativePath(file).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::unlink(base::NativePath(file).c_str());
  for (const std::string& l : links) ::unlink(l.c_str());
}

// HTTPS against `openssl s_server -WWW`, which serves the files of its
// working folder.
class HttpsPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    openssl_ = dns_peer::FindProgram("openssl");
    if (openssl_.empty()) return;
    dir_ = std::make_unique<base::TempDirForTest>();
    // http_peer.py as the proxy that opens CONNECT tunnels.
    const std::string python = MAILSUITE_PYTHON;
    if (!python.empty()) {
      proxy_port_ = StartServer(proxy_, {python, MAILSUITE_HTTP_PEER_SCRIPT, "PORT", dir_->path() + "/proxy.log"},
                                dir_->path() + "/proxy-server.log");
    }
    setenv("OPENSSL", openssl_.c_str(), 1);
    certs_ok_ = std::system(("/bin/sh " MAILSUITE_TLS_CERTS_SCRIPT " " + dir_->path() + " >" + dir_->path() +
                             "/certs.log 2>&1")
                                .c_str()) == 0;
    setenv("SSL_CERT_FILE", (dir_->path() + "/ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", dir_->path().c_str(), 1);
    base::WriteFileForTest(dir_->path() + "/doc.txt", "served over TLS\n");
  }
  static void TearDownTestSuite() {
    proxy_.Stop(std::chrono::seconds(2));
    dir_.reset();
  }
  void SetUp() override {
    if (openssl_.empty()) {
      if (dns_peer::InCI()) FAIL() << "no openssl program, which the HTTPS peer test needs (CI=true)";
      GTEST_SKIP() << "no openssl program";
    }
    ASSERT_TRUE(certs_ok_) << "tls_certs.sh failed; see " << dir_->path() << "/certs.log";
  }

  // Serves dir_ with the certificate `name` and fetches /doc.txt from it
  // by `host`.
  bool Fetch(const std::string& name, const std::string& host, std::string& content, bool via_proxy = false) {
    PeerProcess p;
    const std::string cmd = "cd '" + dir_->path() + "' && exec '" + openssl_ + "' s_server -WWW -quiet -accept 127.0.0.1:PORT -cert " +
                            name + ".pem -key " + name + ".key";
    const uint16_t port = StartServer(p, {"/bin/sh", "-c", cmd}, dir_->path() + "/s_server.log");
    EXPECT_NE(port, 0u);
    if (port == 0) return false;
    std::string file;
    const std::string proxy = via_proxy ? "127.0.0.1:" + std::to_string(proxy_port_) : "";
    const bool ok =
        HTTPDownloadToFile("https://" + host + ":" + std::to_string(port) + "/doc.txt", false, "", "", 0, proxy, file);
    EXPECT_EQ(ok, !file.empty());
    content = file.empty() ? std::string() : Slurp(file);
    if (!file.empty()) ::unlink(base::NativePath(file).c_str());
    p.Stop(1s);
    return ok;
  }

  static std::string openssl_;
  static std::unique_ptr<base::TempDirForTest> dir_;
  static bool certs_ok_;
  static PeerProcess proxy_;
  static uint16_t proxy_port_;
};

std::string HttpsPeerTest::openssl_;
std::unique_ptr<base::TempDirForTest> HttpsPeerTest::dir_;
bool HttpsPeerTest::certs_ok_ = false;
PeerProcess HttpsPeerTest::proxy_;
uint16_t HttpsPeerTest::proxy_port_ = 0;

TEST_F(HttpsPeerTest, VerificationTable) {
  struct Case {
    std::string cert;
    std::string host;
    bool via_proxy;
    bool ok;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"good", "localhost", false, true, "a trusted certificate for the name (sent as SNI)"},
      {"good", "127.0.0.1", false, true, "a trusted certificate for the address"},
      {"other", "localhost", false, false, "a certificate for another name"},
      {"untrusted", "localhost", false, false, "a certificate of no trusted issuer"},
      {"good", "localhost", true, true, "through a proxy's CONNECT tunnel, checked for the URL's host"},
      {"other", "localhost", true, false, "through the tunnel, a certificate for another name"},
  };
  for (const Case& c : cases) {
    if (c.via_proxy && proxy_port_ == 0) {
      ADD_FAILURE() << "http_peer.py did not start as the proxy";
      continue;
    }
    std::string content;
    EXPECT_EQ(Fetch(c.cert, c.host, content, c.via_proxy), c.ok) << c.why;
    if (c.via_proxy) {
      EXPECT_NE(Slurp(dir_->path() + "/proxy.log").find("CONNECT localhost:"), std::string::npos) << c.why;
    }
    if (c.ok) {
      EXPECT_NE(content.find("served over TLS\n"), std::string::npos) << c.why << ": " << content;
    }
  }
}

}  // namespace
}  // namespace net
