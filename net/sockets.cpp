#include "net/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/clock.h"
#include "net/dns_config.h"
#include "net/dns_resolver.h"
#include "net/ipv6.h"
#include "net/tls.h"
#include "store/config/config.h"

namespace net {

namespace {

constexpr size_t kMaxHostNameLength = 255;
constexpr int32_t kMaxReceiveTextBytes = 1 << 20;

// getaddrinfo results, freed on scope exit.
struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

// The system resolver: the first address of the family asked for.
std::optional<std::string> SystemResolve(std::string_view name, bool want_ipv6) {
  if (name.size() > kMaxHostNameLength) name = name.substr(0, kMaxHostNameLength);
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string host(name);
  addrinfo hints{};
  hints.ai_family = want_ipv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfoList list;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list.head) != 0) return std::nullopt;
  for (addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET && !want_ipv6) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) return std::string(text);
    } else if (ai->ai_family == AF_INET6 && want_ipv6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text) != nullptr) return std::string(text);
    }
  }
  return std::nullopt;
}

// The text form of a socket address of either family; '' for others.
std::string FormatSockAddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    char text[INET_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr ? std::string(text) : std::string();
  }
  if (ss.ss_family == AF_INET6) return FormatIPv6(*reinterpret_cast<const sockaddr_in6*>(&ss));
  return std::string();
}

bool PollFd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r >= 0) return r > 0;
    if (errno != EINTR) return false;
  }
}

int PollMs(uint32_t ms) { return ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms); }

}  // namespace

std::string SocketErrorText(int32_t code) {
  if (code == kSocketErrorHostNotFound) return "Host not found";
  if (code <= 0) return "Socket not usable";
  return std::error_code(code, std::system_category()).message();
}

std::string FormatSocketError(int32_t code, std::string_view api) {
  return "Socket error: " + SocketErrorText(code) + " (" + std::to_string(code) + "), on API '" + std::string(api) +
         "'";
}

// IPv6 names go through the AAAA lookup of the IPv6 helpers. IPv4 names go
// through the shared DNS configuration when the settings made one with a
// server (the first A answer of a successful query), else, or when that
// finds nothing, through the system resolver.
std::optional<std::string> ResolveHost(std::string_view name, bool want_ipv6) {
  std::string literal(name.substr(0, std::min(name.size(), kMaxHostNameLength)));
  in6_addr a6{};
  in_addr a4{};
  if (literal.find('\0') == std::string::npos &&
      inet_pton(want_ipv6 ? AF_INET6 : AF_INET, literal.c_str(), want_ipv6 ? static_cast<void*>(&a6) : &a4) == 1) {
    return literal;  // an address literal of the family asked for
  }
  if (want_ipv6) {
    std::string address = ResolveAAAA(name);
    if (address.empty()) return std::nullopt;
    return address;
  }
  DnsServerConfig shared = DnsConfigSnapshot();
  if (shared.created && !shared.servers.empty()) {
    DnsQueryCache query;
    if (query.UseSharedConfig() && query.QueryA(name.substr(0, kMaxHostNameLength)) && query.RCode() == 0 &&
        query.AnswerCount() > 0) {
      uint32_t address = query.GetAddress(0);
      if (address != 0) {
        char text[INET_ADDRSTRLEN];
        in_addr a{};
        a.s_addr = address;
        if (inet_ntop(AF_INET, &a, text, sizeof text) != nullptr) return std::string(text);
      }
    }
  }
  return SystemResolve(name, false);
}

uint32_t LookupHost(std::string_view name, bool system_only) {
  std::optional<std::string> text = system_only ? SystemResolve(name, false) : ResolveHost(name, false);
  in_addr a{};
  if (!text || inet_pton(AF_INET, text->c_str(), &a) != 1) return 0;
  return a.s_addr;
}

// ---- CustomWinSocket ----------------------------------------------------

// Marks one call as using the descriptor and TLS connection it started
// with, so that a close from another thread defers releasing them.
class CustomWinSocket::IoScope {
 public:
  explicit IoScope(CustomWinSocket& s) : s_(s), io_(s.BeginIo()) {}
  ~IoScope() {
    if (io_.fd != -1) s_.EndIo();
  }
  IoScope(const IoScope&) = delete;
  IoScope& operator=(const IoScope&) = delete;
  int fd() const { return io_.fd; }
  SSL* ssl() const { return io_.ssl; }

 private:
  CustomWinSocket& s_;
  Io io_;
};

CustomWinSocket::CustomWinSocket(int handle) : use_ipv6_(store::TheConfig().SocketIPv6Default()) {
  if (handle >= 0) {
    handle_ = handle;
    connected_ = true;
    ConfigureHandle(handle);
  }
}

CustomWinSocket::~CustomWinSocket() {
  std::lock_guard lock(mu_);
  if (handle_ != -1) CloseLocked(handle_);
  // Nobody may still be inside a call now; release whatever was deferred.
  in_flight_ = 0;
  ReleaseDeferredLocked();
}

int CustomWinSocket::handle() const {
  std::lock_guard lock(mu_);
  return handle_;
}

SSL* CustomWinSocket::ssl() const {
  std::lock_guard lock(mu_);
  return ssl_;
}

CustomWinSocket::Io CustomWinSocket::BeginIo() {
  std::lock_guard lock(mu_);
  if (handle_ == -1) return Io{};
  ++in_flight_;
  return Io{handle_, ssl_};
}

void CustomWinSocket::EndIo() {
  std::lock_guard lock(mu_);
  if (--in_flight_ == 0) ReleaseDeferredLocked();
}

void CustomWinSocket::ReleaseDeferredLocked() {
  for (SSL* s : deferred_ssl_) SSLFreeQuiet(s);
  deferred_ssl_.clear();
  for (int fd : deferred_fds_) ::close(fd);
  deferred_fds_.clear();
}

void CustomWinSocket::CloseLocked(int h) {
  SSL* ssl = std::exchange(ssl_, nullptr);
  if (in_flight_ == 0) {
    SSLFree(ssl);  // close notification while the socket still takes it
    ::shutdown(h, SHUT_RDWR);
    ::close(h);
  } else {
    // Another thread is inside a call on this descriptor: wake it (its
    // receive returns 0, its send fails) and release both when it leaves.
    ::shutdown(h, SHUT_RDWR);
    if (ssl != nullptr) deferred_ssl_.push_back(ssl);
    deferred_fds_.push_back(h);
  }
  handle_ = -1;
  connected_ = false;
}

void CustomWinSocket::CloseSocketHandle(int h) {
  std::lock_guard lock(mu_);
  if (h == -1 || h != handle_) return;
  CloseLocked(h);
}

void CustomWinSocket::Close() {
  std::lock_guard lock(mu_);  // recursive: CloseSocketHandle takes it again
  CloseSocketHandle(handle_);
}

void CustomWinSocket::ConfigureHandle(int h) const {
  if (protocol_ != kProtocolTcp) return;  // UDP keeps the system defaults
  int flags = ::fcntl(h, F_GETFL);
  if (flags != -1 && (flags & O_NONBLOCK) != 0) (void)::fcntl(h, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout_ / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout_ % 1000) * 1000);
  (void)::setsockopt(h, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(h, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int CustomWinSocket::CreateHandle() {
  int type = protocol_ == kProtocolUdp ? SOCK_DGRAM : SOCK_STREAM;
  int h = ::socket(use_ipv6_ ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  if (h != -1) ConfigureHandle(h);
  return h;
}

void CustomWinSocket::PrepareIPv6(std::string& host_name, std::string& ip_text) {
  if (!ip_text.empty()) {
    use_ipv6_ = IsIPv6Text(ip_text);
  } else if (!host_name.empty()) {
    std::optional<std::string> a = ResolveHost(host_name, true);
    if (a) {
      ip_text = *a;
      host_name.clear();
    } else {
      use_ipv6_ = false;  // no IPv6 address: fall back to IPv4
    }
  }
}

void CustomWinSocket::BindLocal(int fd) {
  if (use_ipv6_) {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = protocol_ == kProtocolUdp ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    AddrInfoList list;
    std::string port = std::to_string(bind_port_);
    if (getaddrinfo(bind_address_.empty() ? nullptr : bind_address_.c_str(), port.c_str(), &hints, &list.head) == 0 &&
        list.head != nullptr) {
      (void)::bind(fd, list.head->ai_addr, list.head->ai_addrlen);
    }
    return;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(bind_port_);
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!bind_address_.empty() && inet_pton(AF_INET, bind_address_.c_str(), &sin.sin_addr) != 1) return;
  (void)::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
}

bool CustomWinSocket::BuildTarget(const std::string& host_name, const std::string& ip_text, uint16_t port) {
  sockaddr_storage target{};
  socklen_t target_len = 0;
  if (!BuildAddress(host_name, ip_text, port, target, target_len)) return false;
  std::lock_guard lock(mu_);  // GetRemoteAddress may read it from another thread
  peer_ = target;
  peer_len_ = target_len;
  return true;
}

bool CustomWinSocket::BuildAddress(const std::string& host_name, const std::string& ip_text, uint16_t port,
                                   sockaddr_storage& peer, socklen_t& peer_len) const {
  if (use_ipv6_) {
    // Only an address text is used here: a host name was turned into one
    // by PrepareIPv6, or use_ipv6 was cleared.
    if (ip_text.empty() || ip_text.find('\0') != std::string::npos) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = protocol_ == kProtocolUdp ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    AddrInfoList list;
    std::string service = std::to_string(port);
    if (getaddrinfo(ip_text.c_str(), service.c_str(), &hints, &list.head) != 0 || list.head == nullptr ||
        list.head->ai_addrlen > sizeof peer) {
      return false;
    }
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(list.head->ai_addr);
    // "::" and "::ffff:0.0.0.0" would reach this host.
    static const uint8_t kMappedAny[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    if (IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr) || std::memcmp(&sin6->sin6_addr, kMappedAny, 16) == 0) return false;
    std::memcpy(&peer, list.head->ai_addr, list.head->ai_addrlen);
    peer_len = list.head->ai_addrlen;
    return true;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  if (!host_name.empty()) {
    sin.sin_addr.s_addr = LookupHost(host_name, false);
  } else if (!ip_text.empty()) {
    if (ip_text.find('\0') != std::string::npos || inet_pton(AF_INET, ip_text.c_str(), &sin.sin_addr) != 1) {
      return false;
    }
  }
  // Address 0 (a name that did not resolve, no name and no address, or
  // "0.0.0.0") would connect to this host: refuse it.
  if (sin.sin_addr.s_addr == htonl(INADDR_ANY)) return false;
  std::memcpy(&peer, &sin, sizeof sin);
  peer_len = sizeof sin;
  return true;
}

int32_t CustomWinSocket::ConnectHandle() {
  IoScope io(*this);
  if (io.fd() == -1) return -1;  // closed by another thread meanwhile
  if (::connect(io.fd(), reinterpret_cast<const sockaddr*>(&peer_), peer_len_) == 0) return 0;
  int err = errno;
  if (err == EINPROGRESS) return ETIMEDOUT;  // a blocking connect that ran out of SO_SNDTIMEO
  if (err != EINTR) return err;
  // Interrupted: the connection goes on in the background; wait for it.
  if (!PollFd(io.fd(), POLLOUT, timeout_ == 0 ? -1 : PollMs(timeout_))) return ETIMEDOUT;
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(io.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return errno;
  return so_error;
}

int32_t CustomWinSocket::Connect(std::string_view host_name_in, std::string_view ip_text_in, uint16_t port) {
  if (connected_) return -1;
  std::string host_name(host_name_in);
  std::string ip_text(ip_text_in);
  // Remembered before PrepareIPv6 may replace the name by its address.
  peer_name_ = !host_name.empty() ? host_name : ip_text;
  if (use_ipv6_) PrepareIPv6(host_name, ip_text);
  int fd = CreateHandle();
  if (fd == -1) return -1;
  {
    std::lock_guard lock(mu_);
    if (handle_ != -1) CloseLocked(handle_);  // a stale handle of an unconnected socket
    handle_ = fd;
  }
  if (!bind_address_.empty() || bind_port_ != 0) BindLocal(fd);
  int32_t result;
  if (protocol_ != kProtocolTcp && protocol_ != kProtocolUdp) {
    result = -1;
  } else if (!BuildTarget(host_name, ip_text, port)) {
    result = kSocketErrorHostNotFound;
  } else if (protocol_ == kProtocolUdp) {
    result = 0;  // stays unconnected; SendBuf sends to peer_
  } else {
    result = ConnectHandle();
  }
  last_result_ = result;
  std::lock_guard lock(mu_);
  if (result == 0) {
    connected_ = handle_ != -1;
  } else if (handle_ == fd) {
    CloseLocked(fd);
  }
  return result;
}

void CustomWinSocket::Open(std::string_view host_name, std::string_view ip_text, uint16_t port) {
  int32_t result = Connect(host_name, ip_text, port);
  last_result_ = result;
  if (result != 0) throw ESocketError(FormatSocketError(result, "open"));
}

int32_t CustomWinSocket::SendBuf(const void* buf, int32_t count) {
  if (buf == nullptr || count <= 0) return 0;
  if (send_limit_.bytes_per_second != 0) base::Throttle(count, send_limit_);
  IoScope io(*this);
  if (io.fd() == -1) return 0;
  if (io.ssl() != nullptr) return SSLWrite(io.ssl(), buf, count);
  for (;;) {
    ssize_t n = protocol_ == kProtocolUdp ? ::sendto(io.fd(), buf, static_cast<size_t>(count), MSG_NOSIGNAL,
                                                     reinterpret_cast<const sockaddr*>(&peer_), peer_len_)
                                          : ::send(io.fd(), buf, static_cast<size_t>(count), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno != EINTR) return 0;
  }
}

int32_t CustomWinSocket::ReceiveBuf(void* buf, int32_t count) {
  if (buf == nullptr || count <= 0) return 0;
  if (receive_limit_.bytes_per_second != 0) base::Throttle(count, receive_limit_);
  IoScope io(*this);
  if (io.fd() == -1) return 0;
  if (answer_.active()) {
    const int32_t n = ReceiveWithinAnswer(io.fd(), io.ssl(), buf, count);
    if (n > 0) answer_.Arrived(static_cast<uint64_t>(n));  // the deadline grows with what came
    return n;
  }
  if (io.ssl() != nullptr) return SSLRead(io.ssl(), buf, count);
  return ReceivePlain(io.fd(), buf, count);
}

int32_t CustomWinSocket::ReceivePlain(int fd, void* buf, int32_t count) {
  for (;;) {
    ssize_t n;
    if (protocol_ == kProtocolUdp) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      n = ::recvfrom(fd, buf, static_cast<size_t>(count), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n >= 0 && from_len > 0 && from_len <= sizeof from) {
        std::lock_guard lock(mu_);  // GetRemoteAddress may read it from another thread
        peer_ = from;
        peer_len_ = from_len;
      }
    } else {
      n = ::recv(fd, buf, static_cast<size_t>(count), 0);
    }
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno != EINTR) return 0;
  }
}

int32_t CustomWinSocket::ReceiveWithinAnswer(int fd, SSL* ssl, void* buf, int32_t count) {
  // Bytes TLS has decrypted already are read without a wait.
  if (ssl != nullptr && SSLPending(ssl) > 0) return SSLRead(ssl, buf, count);
  bool capped = false;
  const std::optional<int> wait = AnswerPollMs(timeout_ == 0 ? -1 : PollMs(timeout_), capped);
  if (!wait) return 0;
  if (!PollFd(fd, POLLIN, *wait)) {
    if (capped) answer_timed_out_ = true;
    return 0;
  }
  if (ssl == nullptr) return ReceivePlain(fd, buf, count);
  // The rest of a TLS record may come slowly: the whole read waits at most
  // to the answer's deadline, and no longer than the time-out.
  base::Deadline until = answer_.At();
  if (timeout_ != 0) {
    base::Deadline per_read;
    base::SetTimeOut(timeout_, per_read);
    until.at = std::min(until.at, per_read.at);
  }
  const int32_t n = SSLReadWithin(ssl, buf, count, until);
  if (n <= 0 && answer_.Passed()) answer_timed_out_ = true;
  return n;
}

bool CustomWinSocket::SendAll(const void* buf, int32_t count) {
  if (count <= 0) return true;
  if (buf == nullptr) return false;
  const char* p = static_cast<const char*>(buf);
  int32_t done = 0;
  while (done < count) {
    if (!connected_) return false;
    int32_t n = SendBuf(p + done, count - done);
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

bool CustomWinSocket::SendAll(std::string_view data) {
  // In pieces a 32-bit count can hold.
  while (!data.empty()) {
    size_t piece = std::min<size_t>(data.size(), static_cast<size_t>(INT32_MAX));
    if (!SendAll(data.data(), static_cast<int32_t>(piece))) return false;
    data.remove_prefix(piece);
  }
  return true;
}

bool CustomWinSocket::WaitForData(uint32_t ms) {
  IoScope io(*this);
  if (io.fd() == -1) return false;
  int wait = PollMs(ms);
  bool capped = false;
  if (answer_.active()) {
    // Decrypted bytes waiting are there at once, whatever the deadline.
    if (io.ssl() != nullptr && SSLPending(io.ssl()) > 0) return true;
    const std::optional<int> w = AnswerPollMs(wait, capped);
    if (!w) return false;
    wait = *w;
  }
  const bool ready = io.ssl() != nullptr ? SSLWaitForData(io.ssl(), static_cast<uint32_t>(wait))
                                         : PollFd(io.fd(), POLLIN, wait);
  if (!ready && capped) answer_timed_out_ = true;
  return ready;
}

void CustomWinSocket::StartAnswer(uint32_t timeout_ms, uint32_t floor_bytes_per_second) {
  answer_timed_out_ = false;
  answer_.Start(timeout_ms, floor_bytes_per_second);
}

void CustomWinSocket::EndAnswer() {
  answer_timed_out_ = false;
  answer_.Stop();
}

std::optional<int> CustomWinSocket::AnswerPollMs(int poll_ms, bool& capped) {
  capped = false;
  // Rounded up, so a wait that ends at the cap has reached the deadline.
  const int64_t left_ms = answer_.LeftMs();
  if (left_ms <= 0) {
    answer_timed_out_ = true;
    return std::nullopt;
  }
  if (poll_ms >= 0 && poll_ms <= left_ms) return poll_ms;
  capped = true;
  return static_cast<int>(std::min<int64_t>(left_ms, INT_MAX));
}

bool CustomWinSocket::ReceiveText(std::string& s) {
  s.clear();
  if (!WaitForData(timeout_)) return false;
  int64_t want = 0;
  {
    IoScope io(*this);
    if (io.fd() == -1) return false;
    int waiting = 0;
    if (::ioctl(io.fd(), FIONREAD, &waiting) != 0) return false;
    want = waiting;
    // Bytes waiting on the socket decrypt to no more than their number;
    // bytes decrypted before come on top.
    if (io.ssl() != nullptr) want += SSLPending(io.ssl());
  }
  // Nothing waiting on a readable socket: the peer closed (or an empty
  // datagram arrived); one read of one byte takes that in.
  want = std::clamp<int64_t>(want, 1, kMaxReceiveTextBytes);
  std::string buf(static_cast<size_t>(want), '\0');
  int32_t n = ReceiveBuf(buf.data(), static_cast<int32_t>(want));
  buf.resize(static_cast<size_t>(n));
  s = std::move(buf);
  return true;
}

int CustomWinSocket::StartSSL(SSL_CTX* ctx) { return StartSSL(ctx, peer_name_); }

int CustomWinSocket::StartSSL(SSL_CTX* ctx, std::string_view peer_name) {
  const std::string name(peer_name);  // peer_name may be our own member
  IoScope io(*this);
  if (io.fd() == -1 || ctx == nullptr) return 0;
  SSL* s = SSLNew(ctx);
  if (s == nullptr) return 0;
  SSL* old = nullptr;
  {
    std::lock_guard lock(mu_);
    if (handle_ != io.fd()) {  // closed by another thread meanwhile
      SSLFreeQuiet(s);
      return 0;
    }
    old = std::exchange(ssl_, s);
  }
  SSLFreeQuiet(old);
  if (!SSLAttach(s, io.fd(), name)) return 0;
  return SSLConnect(s);
}

std::string CustomWinSocket::GetLocalAddress() {
  std::lock_guard lock(mu_);
  if (handle_ == -1) return std::string();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::string();
  return FormatSockAddr(ss);
}

std::string CustomWinSocket::GetRemoteAddress() {
  std::lock_guard lock(mu_);
  if (!connected_ || handle_ == -1) return std::string();
  if (protocol_ == kProtocolUdp) return FormatSockAddr(peer_);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(handle_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::string();
  return FormatSockAddr(ss);
}

void CustomWinSocket::SetThrottle(uint32_t bytes_per_second) {
  send_limit_.bytes_per_second = bytes_per_second;
  receive_limit_.bytes_per_second = bytes_per_second;
}

int CustomWinSocket::Accept(int listen_handle) {
  if (listen_handle < 0) return -1;
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int h = ::accept4(listen_handle, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (h >= 0) return h;
    if (errno != EINTR) return -1;
  }
}

// ---- ThreadSocket -------------------------------------------------------

ThreadSocket::~ThreadSocket() {
  if (thread_.joinable()) {
    Terminate();
    thread_.join();
  }
}

bool ThreadSocket::Start() {
  if (started_) return false;
  try {
    thread_ = std::thread([this] {
      // Nothing may leave the thread: an escaping exception would end the
      // host process.
      try {
        Execute();
      } catch (...) {
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  started_ = true;
  return true;
}

void ThreadSocket::Terminate() {
  terminated_ = true;
  socket_.Close();
}

void ThreadSocket::WaitFor() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace net
