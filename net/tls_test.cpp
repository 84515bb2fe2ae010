/*
 * Exercises the client TLS layer without a real TLS peer: no test here completes a handshake.
 * Contexts and connections are checked in memory for their settings and for how they answer bad
 * arguments. The two socket tests connect a client socket to a loopback listener and look at what
 * happens when the handshake cannot write, or when TLS is switched off. The off switch belongs to
 * the whole process, so a scoped guard holds it and each test leaves TLS on for the next.
 */
#include "net/tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "base/files/fd_io.h"
#include "net/sockets.h"

namespace net {
namespace {

// Switches TLS off for a scope.
class TlsOff {
 public:
  // The destructor turns TLS on again even when a failed ASSERT returns early from the test body,
  // so the switch cannot leak into later tests.
  TlsOff() { SetTlsDisabledForTest(true); }
  ~TlsOff() { SetTlsDisabledForTest(false); }
};

TEST(TlsTest, EveryKindGivesTls12OrLaterWithVerification) {
  for (uint8_t kind = 0; kind <= kSslKindTLSv1; ++kind) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    SSL_CTX* ctx = reinterpret_cast<SSL_CTX*>(&kind);  // sentinel: must be replaced
    ASSERT_TRUE(CreateSSLContext(kind, ctx));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx), SSL_SESS_CACHE_OFF);
    EXPECT_NE(SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER, 0);
    SSL* ssl = SSLNew(ctx);
    ASSERT_NE(ssl, nullptr);
    // No certificate has been checked yet, so X509_V_OK here is only the starting value and proves
    // nothing about a peer.
    EXPECT_EQ(SSLVerifyResult(ssl), X509_V_OK);
    SSLFree(ssl);
    FreeSSLContext(ctx);
  }
}

TEST(TlsTest, UnknownKindAndDisabledTlsGiveNoContext) {
  struct Case {
    uint8_t kind;
    bool disabled;
    const char* reason;
  };
  const Case cases[] = {
      {4, false, "kind 4"},
      {255, false, "kind 255"},
      {kSslKindFlexible, true, "TLS unavailable"},
      {kSslKindTLSv1, true, "TLS unavailable, every time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Filled only for the disabled cases and destroyed at the end of each pass, so TLS is on again
    // before the next case and before the final LoadOpenSSL check.
    std::optional<TlsOff> off;
    if (c.disabled) off.emplace();
    int dummy = 0;
    // A non-null start value makes the clearing on failure visible; the pointer is only compared,
    // never followed.
    SSL_CTX* ctx = reinterpret_cast<SSL_CTX*>(&dummy);
    EXPECT_FALSE(CreateSSLContext(c.kind, ctx));
    EXPECT_EQ(ctx, nullptr) << "the context is cleared on failure";
    EXPECT_EQ(LoadOpenSSL(), !c.disabled);
  }
  EXPECT_TRUE(LoadOpenSSL()) << "switched on again";
}

TEST(TlsTest, NullAndInvalidArgumentsFailQuietly) {
  EXPECT_EQ(SSLNew(nullptr), nullptr);
  EXPECT_FALSE(SSLAttach(nullptr, 0, "x"));
  EXPECT_EQ(SSLConnect(nullptr), 0);
  char buf[4];
  EXPECT_EQ(SSLRead(nullptr, buf, 4), 0);
  EXPECT_EQ(SSLWrite(nullptr, buf, 4), 0);
  EXPECT_FALSE(SSLWaitForData(nullptr, 0));
  EXPECT_EQ(SSLPending(nullptr), 0);
  EXPECT_EQ(SSLVerifyResult(nullptr), -1);
  SSLFree(nullptr);
  SSLFreeQuiet(nullptr);

  SSL_CTX* ctx = nullptr;
  ASSERT_TRUE(CreateSSLContext(kSslKindFlexible, ctx));
  struct Case {
    int fd;
    // A std::string, because the NUL case needs its explicit length of 17 (4 + 1 + 12); built from
    // a plain C string it would stop at "good", an acceptable name.
    std::string name;
    const char* reason;
  };
  const Case cases[] = {
      {-1, "localhost", "no socket"},
      {0, "", "no name to verify"},
      {0, std::string("good\0evil.example", 17), "a NUL inside the name"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh connection, since a refused attach leaves the old one unusable for a
    // handshake.
    SSL* ssl = SSLNew(ctx);
    ASSERT_NE(ssl, nullptr);
    EXPECT_FALSE(SSLAttach(ssl, c.fd, c.name)) << c.reason;
    EXPECT_EQ(SSLConnect(ssl), 0) << c.reason << ": no handshake without a socket";
    EXPECT_EQ(SSLRead(ssl, buf, 4), 0);
    SSLFree(ssl);
  }
  FreeSSLContext(ctx);
}

// A loopback listener of the test.
struct Listener {
  base::UniqueFd fd;
  uint16_t port = 0;
  // Binds to port 0 so that the kernel picks a free port, which getsockname then reads back. On
  // any failure fd is left empty, which the tests assert on before using port.
  Listener() {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), len) != 0 || ::listen(fd.get(), 4) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
      fd.reset();
      return;
    }
    port = ntohs(sin.sin_port);
  }
};

TEST(TlsTest, HandshakeWritesNeverRaiseSigpipe) {
  struct sigaction sa {};
  // A null new action only queries the current disposition. It must be the default one, which ends
  // the process, so that getting past the handshake is itself the proof.
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
  ASSERT_EQ(sa.sa_handler, SIG_DFL) << "the test runs with SIGPIPE ignored, it proves nothing";
  Listener l;
  ASSERT_TRUE(l.fd);
  CustomWinSocket s;
  s.set_use_ipv6(false);
  ASSERT_EQ(s.Connect("localhost", "", l.port), 0);
  // With the sending side shut, the handshake's first write is EPIPE,
  // which a plain write(2) would turn into SIGPIPE.
  ASSERT_EQ(::shutdown(s.handle(), SHUT_WR), 0);
  SSL_CTX* ctx = nullptr;
  ASSERT_TRUE(CreateSSLContext(kSslKindFlexible, ctx));
  EXPECT_EQ(s.StartSSL(ctx), 0);
  ASSERT_NE(s.ssl(), nullptr) << "the failed connection stays in place";
  EXPECT_EQ(SSL_get_fd(s.ssl()), s.handle()) << "the connection writes to the socket";
  EXPECT_EQ(s.SendBuf("abc", 3), 0);
  char buf[4];
  EXPECT_EQ(s.ReceiveBuf(buf, 4), 0);
  s.Close();
  EXPECT_EQ(s.ssl(), nullptr);
  FreeSSLContext(ctx);
}

TEST(TlsTest, NoTlsLeavesPlainSocketsWorking) {
  Listener l;
  ASSERT_TRUE(l.fd);
  TlsOff off;
  SSL_CTX* ctx = nullptr;
  EXPECT_FALSE(CreateSSLContext(kSslKindFlexible, ctx));
  CustomWinSocket s;
  s.set_use_ipv6(false);
  ASSERT_EQ(s.Connect("", "127.0.0.1", l.port), 0);
  EXPECT_EQ(s.StartSSL(ctx), 0) << "no TLS socket can be started";
  EXPECT_EQ(s.ssl(), nullptr);
  // The kernel completes the connection from the listen queue, so Connect could succeed before
  // this accept.
  base::UniqueFd server(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server);
  EXPECT_TRUE(s.SendAll("plain"));
  char buf[8] = {};
  pollfd p{server.get(), POLLIN, 0};
  // Bounds the wait to 5 s, so that lost data fails the test instead of blocking it in recv.
  ASSERT_GT(::poll(&p, 1, 5000), 0);
  EXPECT_EQ(::recv(server.get(), buf, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(buf, 5), "plain");
}

}  // namespace
}  // namespace net
