#include "net/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/time_out.h"
#include "base/unload.h"

namespace net {

namespace {

// Bounds of the handshake and transfer loop on non-blocking sockets.
constexpr uint32_t kTlsLoopDeadlineMs = 300000;
constexpr int kTlsRetryWaitMs = 10000;

std::atomic<bool> g_disabled{false};

bool InitOnce() {
  static const bool ok =
      OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
  return ok;
}

// ---- The socket BIO that never raises SIGPIPE -----------------------------
//
// OpenSSL's own socket BIO writes with write(2)/send() without
// MSG_NOSIGNAL, so a peer that has gone away would raise SIGPIPE and kill a
// host that keeps the default disposition. This BIO does what the socket
// BIO does, with send(..., MSG_NOSIGNAL). The descriptor lives in the BIO's
// data pointer; the BIO never closes it (the socket object owns it).

int BioFd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

bool ShouldRetry(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == EALREADY; }

int NoSigWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  for (;;) {
    ssize_t n = ::send(BioFd(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (ShouldRetry(errno)) BIO_set_retry_write(b);
    return -1;
  }
}

int NoSigRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  for (;;) {
    ssize_t n = ::recv(BioFd(b), data, static_cast<size_t>(len), 0);
    if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);  // the peer closed
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (ShouldRetry(errno)) BIO_set_retry_read(b);
    return -1;
  }
}

int NoSigPuts(BIO* b, const char* text) {
  size_t n = std::char_traits<char>::length(text);
  return NoSigWrite(b, text, n > INT_MAX ? INT_MAX : static_cast<int>(n));
}

long NoSigCtrl(BIO* b, int cmd, long /*num*/, void* ptr) {
  switch (cmd) {
    case BIO_C_SET_FD:  // BIO_set_fd: `num` is the close flag, `ptr` points at the descriptor
      if (ptr == nullptr) return 0;
      BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(ptr))));
      BIO_set_init(b, 1);
      return 1;
    case BIO_C_GET_FD:
      if (BIO_get_init(b) == 0) return -1;
      if (ptr != nullptr) *static_cast<int*>(ptr) = BioFd(b);
      return BioFd(b);
    case BIO_CTRL_EOF: return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_CTRL_GET_CLOSE: return BIO_NOCLOSE;
    case BIO_CTRL_SET_CLOSE:
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP: return 1;
    default: return 0;
  }
}

int NoSigCreate(BIO* b) {
  BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(-1)));
  BIO_set_init(b, 0);
  return 1;
}

int NoSigDestroy(BIO* b) { return b != nullptr ? 1 : 0; }

// The method table, made once and kept while the library is loaded (its
// functions are the library's).
const BIO_METHOD* NoSigMethod() {
  static BIO_METHOD* method = [] {
    int index = BIO_get_new_index();
    if (index == -1) return static_cast<BIO_METHOD*>(nullptr);
    BIO_METHOD* m = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "mailsuite socket");
    if (m == nullptr) return m;
    if (BIO_meth_set_write(m, NoSigWrite) != 1 || BIO_meth_set_read(m, NoSigRead) != 1 ||
        BIO_meth_set_puts(m, NoSigPuts) != 1 || BIO_meth_set_ctrl(m, NoSigCtrl) != 1 ||
        BIO_meth_set_create(m, NoSigCreate) != 1 || BIO_meth_set_destroy(m, NoSigDestroy) != 1) {
      BIO_meth_free(m);
      return static_cast<BIO_METHOD*>(nullptr);
    }
    base::AtUnload([](void* p) { BIO_meth_free(static_cast<BIO_METHOD*>(p)); }, m);
    return m;
  }();
  return method;
}

// ---- Transfers ---------------------------------------------------------

bool IsNonBlocking(int fd) {
  int flags = fd < 0 ? -1 : ::fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_NONBLOCK) != 0;
}

bool PollFor(int fd, short events, int ms) {
  if (fd < 0) return false;
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r >= 0) return r > 0;
    if (errno != EINTR) return false;
  }
}

// Runs `op` (one SSL_connect, SSL_read or SSL_write) until it succeeds or
// fails for good. Only a non-blocking socket is ever retried: on a blocking
// socket "want read/write" means the socket's own time-out expired.
template <typename Op>
int TlsLoop(SSL* ssl, Op op) {
  base::Deadline deadline;
  base::SetTimeOut(kTlsLoopDeadlineMs, deadline);
  for (;;) {
    ERR_clear_error();
    int r = op();
    if (r > 0) return r;
    int err = SSL_get_error(ssl, r);
    int fd = SSL_get_fd(ssl);
    bool retry =
        (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && IsNonBlocking(fd) && !base::TimedOut(deadline);
    if (!retry) return 0;
    if (!PollFor(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, kTlsRetryWaitMs) && base::TimedOut(deadline)) {
      return 0;
    }
  }
}

bool IsIpLiteral(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

bool LoadOpenSSL() {
  if (g_disabled.load()) return false;
  return InitOnce();
}

void SetTlsDisabledForTest(bool disabled) { g_disabled.store(disabled); }

bool CreateSSLContext(uint8_t kind, SSL_CTX*& ctx) {
  ctx = nullptr;
  if (!LoadOpenSSL()) return false;
  if (kind > kSslKindTLSv1) return false;
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  if (c == nullptr) return false;
  bool ok = SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) == 1 && SSL_CTX_set_default_verify_paths(c) == 1 &&
            NoSigMethod() != nullptr;
  if (!ok) {
    SSL_CTX_free(c);
    ERR_clear_error();
    return false;
  }
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  ctx = c;
  return true;
}

void FreeSSLContext(SSL_CTX* ctx) { SSL_CTX_free(ctx); }

SSL* SSLNew(SSL_CTX* ctx) {
  if (ctx == nullptr) return nullptr;
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  SSL_set_connect_state(ssl);
  return ssl;
}

bool SSLAttach(SSL* ssl, int fd, std::string_view peer_name) {
  if (ssl == nullptr || fd < 0 || peer_name.empty() || peer_name.find('\0') != std::string_view::npos) return false;
  const BIO_METHOD* method = NoSigMethod();
  if (method == nullptr) return false;
  std::string name(peer_name);
  // A name that the server must prove: an address literal is matched
  // against the certificate's IP addresses, anything else against its DNS
  // names (no partial wildcards such as "w*.example.com").
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (IsIpLiteral(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return false;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, name.c_str()) != 1) return false;
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return false;
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return false;
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl, bio, bio);  // one reference, owned by the connection from now on
  return true;
}

int SSLConnect(SSL* ssl) {
  if (ssl == nullptr || SSL_get_fd(ssl) < 0) return 0;
  return TlsLoop(ssl, [ssl] { return SSL_connect(ssl); });
}

long SSLVerifyResult(const SSL* ssl) { return ssl == nullptr ? -1 : SSL_get_verify_result(ssl); }

int SSLRead(SSL* ssl, void* buf, int count) {
  if (ssl == nullptr || buf == nullptr || count <= 0) return 0;
  return TlsLoop(ssl, [=] { return SSL_read(ssl, buf, count); });
}

int SSLReadWithin(SSL* ssl, void* buf, int count, const base::Deadline& deadline) {
  if (ssl == nullptr || buf == nullptr || count <= 0) return 0;
  const int fd = SSL_get_fd(ssl);
  if (fd < 0) return 0;
  const int flags = ::fcntl(fd, F_GETFL);
  const bool was_blocking = flags != -1 && (flags & O_NONBLOCK) == 0;
  if (was_blocking) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int result = 0;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_read(ssl, buf, count);
    if (r > 0) {
      result = r;
      break;
    }
    const int err = SSL_get_error(ssl, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
    const int64_t left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline.at - base::CurrentClock().MonotonicNow()).count();
    if (left <= 0) break;
    const int wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    if (!PollFor(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, wait)) break;
  }
  if (was_blocking) (void)::fcntl(fd, F_SETFL, flags);
  return result;
}

int SSLWrite(SSL* ssl, const void* buf, int count) {
  if (ssl == nullptr || buf == nullptr || count <= 0) return 0;
  return TlsLoop(ssl, [=] { return SSL_write(ssl, buf, count); });
}

bool SSLWaitForData(SSL* ssl, uint32_t ms) {
  if (ssl == nullptr) return false;
  if (SSL_pending(ssl) > 0) return true;
  return PollFor(SSL_get_fd(ssl), POLLIN, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
}

int SSLPending(const SSL* ssl) { return ssl == nullptr ? 0 : SSL_pending(ssl); }

void SSLFree(SSL* ssl) {
  if (ssl == nullptr) return;
  // A close notification only after a finished handshake, and only once:
  // the peer's answer is not awaited.
  if (SSL_is_init_finished(ssl) && SSL_get_fd(ssl) >= 0) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ERR_clear_error();
}

void SSLFreeQuiet(SSL* ssl) {
  if (ssl == nullptr) return;
  SSL_set_quiet_shutdown(ssl, 1);
  SSL_free(ssl);
  ERR_clear_error();
}

}  // namespace net
