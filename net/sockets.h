// sockets.h - the blocking TCP/UDP client socket of every network client.
//
// CustomWinSocket connects (it never listens) to a host name or an address
// text, over IPv4 or IPv6, optionally from a local bind address, with a
// time-out, per-direction bandwidth throttles and an optional TLS layer
// (net/tls.h) switched on after connecting. The DNS resolver (UDP), the
// HTTP client and the remote-mailbox client threads are built on it.
//
//   net::CustomWinSocket s;
//   s.set_timeout(30000);
//   if (s.Connect("mail.example.com", "", 995) != 0) return;   // errno-style code
//   if (s.StartSSL(ctx) <= 0) { s.Close(); return; }
//   s.SendAll("USER x\r\n");
//   std::string reply;
//   if (s.ReceiveText(reply)) ...
//
// Policies for the whole file:
// - Binary-safe: bytes pass unchanged.
// - Error codes are the system's errno values (ECONNREFUSED, ETIMEDOUT...),
//   except kSocketErrorHostNotFound for a name or address text that gives no
//   usable address, and -1 for a misuse (already connected, no socket could
//   be made, an unknown protocol). A name that does not resolve, or an
//   address that would reach "this host" by accident (0.0.0.0, ::), fails
//   Connect before any connection is attempted.
// - Nothing throws except Open (ESocketError). Sends never raise SIGPIPE:
//   plain sends use MSG_NOSIGNAL and TLS writes a socket BIO that does.
// - Waits use poll(2); time-outs and throttles run on the monotonic,
//   injectable clock of base/clock.h (the OS time-outs SO_RCVTIMEO and
//   SO_SNDTIMEO bound single TCP calls).
// - Two limits bound a read: the time-out of each wait (timeout()) and,
//   while one is set, the deadline of the whole answer (StartAnswer), which
//   every read honours: WaitForData, ReceiveBuf and ReceiveText, and so
//   every line, byte or literal read a client builds on them. The deadline
//   is the time-out from the answer's start plus the time the bytes that
//   arrived take at the floor rate (base::AnswerDeadline): what the peer
//   announces moves nothing. A peer that sends one byte now and then stays
//   within the first and never within the second:
//
//     s.StartAnswer(s.timeout());
//     while (more_wanted) {
//       if (!s.WaitForData(s.timeout())) break;      // silence or the deadline
//       int32_t n = s.ReceiveBuf(buf, sizeof buf);   // 0: closed, failed, deadline
//       ...
//     }
//     if (s.answer_timed_out()) ... end the session as a time-out ...
//     s.EndAnswer();
//
//   Sends are not bounded by it (a long upload is no answer).
// - Thread safety: a socket belongs to one thread at a time, except that
//   any thread may call Close/CloseSocketHandle, GetLocalAddress,
//   GetRemoteAddress, connected() and handle() at any time. Closing from
//   another thread shuts the socket down (both directions), so a thread
//   blocked in a receive wakes at once and gets 0; the descriptor and the
//   TLS connection are released only after that thread has left the call,
//   so a blocked call never touches a reused descriptor.
// - Name resolution goes through ResolveHost, the one place that turns a
//   host name into an address (the DNS configuration of the settings, else
//   the system resolver).
#pragma once

#include <netinet/in.h>
#include <openssl/types.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/time_out.h"

namespace net {

// The code of Connect for a host name or address text without a usable
// address (the Windows Sockets number for "host not found").
inline constexpr int32_t kSocketErrorHostNotFound = 11001;

inline constexpr uint32_t kDefaultSocketTimeoutMs = 60000;
inline constexpr uint8_t kProtocolTcp = 0;
inline constexpr uint8_t kProtocolUdp = 1;

// The one exception of the module, raised by Open only. what() is
// "Socket error: <text> (<code>), on API 'open'".
class ESocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A readable text for a code of Connect: the system's message for an errno
// value, "Host not found" for kSocketErrorHostNotFound, "Socket not usable"
// for -1 and other values.
std::string SocketErrorText(int32_t code);

// "Socket error: <SocketErrorText(code)> (<code>), on API '<api>'".
std::string FormatSocketError(int32_t code, std::string_view api);

// The seam through which the sockets turn a host name into an address: the
// address text of the first IPv6 (want_ipv6) or IPv4 address of `name`, or
// nullopt when there is none. Names are cut to 255 bytes; an empty name or
// one holding a NUL byte has no address. An address literal of the asked
// family is returned as it is. IPv6 names are looked up with ResolveAAAA;
// IPv4 names with an A query over the shared DNS configuration when the
// settings created one with at least one server, and otherwise (or when that
// query gives no address) by the system resolver (getaddrinfo, which reads
// "/etc/hosts" and "/etc/resolv.conf"). Thread-safe.
std::optional<std::string> ResolveHost(std::string_view name, bool want_ipv6);

// The IPv4 address of `name` in network byte order, 0 when it has none.
// With `system_only` the system resolver is asked directly (for the DNS
// resolver's own server names); otherwise ResolveHost. Thread-safe.
uint32_t LookupHost(std::string_view name, bool system_only);

class CustomWinSocket {
 public:
  // With a handle (a socket the caller accepted), the socket is connected
  // from the start and the handle is put into blocking mode with the
  // time-outs; it is owned (closed) by this object from now on. Without
  // one, nothing is opened until Connect. use_ipv6 starts as the settings'
  // SocketIPv6Default.
  explicit CustomWinSocket(int handle = -1);
  // Closes the socket (TLS shut down first). No other thread may still be
  // inside a call of this object.
  virtual ~CustomWinSocket();
  CustomWinSocket(const CustomWinSocket&) = delete;
  CustomWinSocket& operator=(const CustomWinSocket&) = delete;

  // Connects to `host_name` (resolved through ResolveHost) or, when it is
  // empty, to the address text `ip_text`, on `port`. TCP connects at once;
  // UDP only records the target (no OS call), which SendBuf sends to.
  // With use_ipv6 set: an `ip_text` decides the family by containing ':'; a
  // host name with an IPv6 address connects over IPv6 to it, one without
  // over IPv4 (use_ipv6 is cleared). The name (or, without one, the address
  // text) is remembered as the name a TLS server must prove. A local bind
  // address or port is bound first; a failing bind is ignored.
  // Returns 0 on success (connected() true); -1 when already connected
  // (nothing changes, last_result is not set), when no socket could be made
  // or for a protocol other than TCP/UDP; kSocketErrorHostNotFound when no
  // address was found (nothing is sent anywhere); otherwise the errno of the
  // failed connect (ETIMEDOUT when the time-out ran out). On failure the
  // socket is closed again. last_result := the result.
  int32_t Connect(std::string_view host_name, std::string_view ip_text, uint16_t port);

  // Connect; a non-zero result raises ESocketError with
  // FormatSocketError(result, "open"). last_result := the result.
  void Open(std::string_view host_name, std::string_view ip_text, uint16_t port);

  // CloseSocketHandle(handle()).
  void Close();

  // When `h` is this socket's handle (and not -1): shuts down and frees the
  // TLS connection, shuts the socket down in both directions, closes it,
  // handle() := -1, connected() := false. Any other `h` does nothing. Safe
  // from any thread (see the file's policies).
  virtual void CloseSocketHandle(int h);

  // Sends up to `count` bytes: waits for the send throttle first (charged
  // with `count`), then writes through TLS, to the UDP target, or to the
  // TCP stream. Returns the number sent, 0 on any failure (closed socket,
  // peer gone, time-out, count <= 0).
  int32_t SendBuf(const void* buf, int32_t count);

  // Reads up to `count` bytes after the receive throttle (charged with
  // `count`): TLS, UDP (the sender becomes the target of the next send), or
  // TCP. Returns the number read; 0 on failure, time-out or when the peer
  // closed.
  int32_t ReceiveBuf(void* buf, int32_t count);

  // SendBuf until every byte went out. True when all `count` bytes were
  // sent (at once for count 0); false when the socket is or becomes
  // unconnected, or a send sends nothing, with an unknown prefix sent.
  bool SendAll(const void* buf, int32_t count);
  bool SendAll(std::string_view data);

  // s := ''; waits up to timeout() ms for data, then reads what is waiting
  // (at most 1 MiB) with one ReceiveBuf. Returns false when nothing arrived
  // in time or the amount waiting cannot be asked; true otherwise, with `s`
  // holding exactly the bytes read ('' when the peer closed). Under TLS the
  // amount is what is waiting on the socket plus what TLS has decrypted
  // already, and the read may wait for the rest of a record (bounded by the
  // socket's time-out).
  virtual bool ReceiveText(std::string& s);

  // True when the socket becomes readable (or, under TLS, decrypted bytes
  // are buffered) within `ms` milliseconds; false on time-out or without a
  // socket. A peer that closed counts as readable.
  bool WaitForData(uint32_t ms);

  // Switches the connected socket to TLS with a connection made from `ctx`
  // and runs the client handshake, which checks the server's certificate
  // against the name given to Connect (see net/tls.h). Returns > 0 on
  // success; 0 on any failure (no socket, no context, no name to check, a
  // failed handshake or certificate check). After a failed handshake the
  // failed connection stays in place: sends and receives return 0 until the
  // caller closes the socket.
  int StartSSL(SSL_CTX* ctx);
  // As StartSSL, with the server proving `peer_name` instead of the name
  // given to Connect: for a TLS connection carried through a tunnel (an
  // HTTP proxy's CONNECT), where the socket is connected to the proxy.
  int StartSSL(SSL_CTX* ctx, std::string_view peer_name);

  // The local address ("192.0.2.7", or eight IPv6 groups as FormatIPv6
  // writes them); '' without a socket or when the system cannot say.
  std::string GetLocalAddress();
  // The peer's address in the same form: for UDP the current target (the
  // last sender after a receive); '' unless connected or when unknown.
  std::string GetRemoteAddress();

  // Starts the deadline of the whole answer now awaited: `timeout_ms`
  // milliseconds from now (monotonic, injectable clock), growing with every
  // byte ReceiveBuf takes by the time it takes at `floor_bytes_per_second`
  // (base::AnswerDeadline); answer_timed_out() := false. Until EndAnswer or
  // the next StartAnswer, WaitForData waits at most to the deadline, and
  // ReceiveBuf (and so ReceiveText) waits at most to it for the first byte
  // of each read, and under TLS for the rest of a record that has begun as
  // well (net/tls.h SSLReadWithin). Once it has passed, or when a wait ends
  // at it with nothing read, they fail as on a time-out (false, 0) and
  // answer_timed_out() becomes true. `timeout_ms` = 0 sets no deadline (a
  // socket without a time-out). A deadline belongs to the thread that
  // reads.
  void StartAnswer(uint32_t timeout_ms, uint32_t floor_bytes_per_second = base::kAnswerFloorBytesPerSecond);
  // The bytes of the answer received so far and the whole time it may take
  // as it stands (0 without an answer).
  uint64_t answer_received() const { return answer_.received(); }
  uint32_t answer_allowed_ms() const { return answer_.active() ? answer_.AllowedMs() : 0; }
  // Removes the deadline; answer_timed_out() := false.
  void EndAnswer();
  // True when a read failed because the answer's deadline had passed; it
  // stays true until StartAnswer or EndAnswer.
  bool answer_timed_out() const { return answer_timed_out_; }

  // The same rate for both throttles; 0 switches throttling off.
  void SetThrottle(uint32_t bytes_per_second);

  // Accepts a connection on a listening handle owned by the caller. Returns
  // the new handle (close-on-exec), or -1 on failure. The peer address is
  // not kept.
  virtual int Accept(int listen_handle);

  // Does nothing; a hook for derived classes.
  virtual void EmptyHook() {}

  // The socket's lock (recursive), which closing and the address queries
  // take.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  int handle() const;
  bool connected() const { return connected_.load(); }
  uint8_t protocol() const { return protocol_; }
  void set_protocol(uint8_t p) { protocol_ = p; }
  const std::string& bind_address() const { return bind_address_; }
  void set_bind_address(std::string_view a) { bind_address_ = std::string(a); }
  uint16_t bind_port() const { return bind_port_; }
  void set_bind_port(uint16_t p) { bind_port_ = p; }
  bool use_ipv6() const { return use_ipv6_; }
  void set_use_ipv6(bool v) { use_ipv6_ = v; }
  // The TLS connection, nullptr when plain. Owned by the socket.
  SSL* ssl() const;
  base::ThrottleRecord& send_limit() { return send_limit_; }
  base::ThrottleRecord& receive_limit() { return receive_limit_; }
  // Milliseconds. Applied to a TCP handle (SO_RCVTIMEO, SO_SNDTIMEO, and the
  // connect) when it is made; later changes affect only the waits of
  // ReceiveText. 0 means no time-out.
  uint32_t timeout() const { return timeout_; }
  void set_timeout(uint32_t ms) { timeout_ = ms; }
  int32_t last_result() const { return last_result_; }
  // The name a TLS server must prove: the host name of the last Connect, or
  // its address text when no name was given ('' before any Connect).
  const std::string& peer_name() const { return peer_name_; }

 private:
  struct Io {
    int fd = -1;
    SSL* ssl = nullptr;
  };
  class IoScope;

  Io BeginIo();
  void EndIo();
  void ReleaseDeferredLocked();
  void CloseLocked(int h);
  int CreateHandle();
  void ConfigureHandle(int h) const;
  void PrepareIPv6(std::string& host_name, std::string& ip_text);
  void BindLocal(int fd);
  bool BuildTarget(const std::string& host_name, const std::string& ip_text, uint16_t port);
  bool BuildAddress(const std::string& host_name, const std::string& ip_text, uint16_t port, sockaddr_storage& peer,
                    socklen_t& peer_len) const;
  int32_t ConnectHandle();
  // poll's wait for a wait of `poll_ms` (-1: no limit) capped by the
  // answer's deadline; `capped` tells whether the deadline decided it.
  // nullopt, with answer_timed_out_ set, once the deadline has passed.
  std::optional<int> AnswerPollMs(int poll_ms, bool& capped);
  // ReceiveBuf's read while an answer's deadline is set.
  int32_t ReceiveWithinAnswer(int fd, SSL* ssl, void* buf, int32_t count);
  int32_t ReceivePlain(int fd, void* buf, int32_t count);

  mutable std::recursive_mutex mu_;
  int handle_ = -1;                 // guarded by mu_
  SSL* ssl_ = nullptr;              // guarded by mu_
  int in_flight_ = 0;               // calls using handle_/ssl_ now; guarded by mu_
  std::vector<int> deferred_fds_;   // closed once in_flight_ drops to 0
  std::vector<SSL*> deferred_ssl_;  // freed once in_flight_ drops to 0
  std::atomic<bool> connected_{false};

  sockaddr_storage peer_{};  // the target of Connect; for UDP also the last sender. Written under mu_
  socklen_t peer_len_ = 0;
  uint8_t protocol_ = kProtocolTcp;
  std::string bind_address_;
  uint16_t bind_port_ = 0;
  bool use_ipv6_ = false;
  base::ThrottleRecord send_limit_;
  base::ThrottleRecord receive_limit_;
  uint32_t timeout_ = kDefaultSocketTimeoutMs;
  int32_t last_result_ = 0;
  std::string peer_name_;
  base::AnswerDeadline answer_;  // the reading thread's
  bool answer_timed_out_ = false;
};

// A thread that owns a socket: the base of the remote-mailbox client
// threads, which implement Execute. The socket is made (unconnected) with
// the object and closed with it.
//
//   class Poller : public net::ThreadSocket {
//     void Execute() override { if (Socket().Connect(...) == 0) ... }
//    public:
//     ~Poller() override { WaitFor(); }
//   };
//   Poller p; p.Start(); ... p.Terminate(); p.WaitFor();
//
// A derived class must make sure Execute has ended before its own members
// go away (call WaitFor in its destructor); the base destructor terminates
// and joins a thread that is still running only as a last resort. Start,
// WaitFor and the destructor belong to the owning thread; Terminate,
// Terminated and closing the socket may come from any thread.
class ThreadSocket {
 public:
  ThreadSocket() = default;
  virtual ~ThreadSocket();
  ThreadSocket(const ThreadSocket&) = delete;
  ThreadSocket& operator=(const ThreadSocket&) = delete;

  // Starts Execute on a new thread (an exception escaping Execute is
  // swallowed). Returns false when it was started before or the thread
  // could not be made.
  bool Start();
  // Asks Execute to end: Terminated() becomes true and the socket is
  // closed, so a blocked receive returns at once. Any thread.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  // Waits until Execute has returned (at once when never started or when
  // called from Execute itself).
  void WaitFor();

  CustomWinSocket& Socket() { return socket_; }

 protected:
  virtual void Execute() = 0;

 private:
  CustomWinSocket socket_;
  std::atomic<bool> terminated_{false};
  bool started_ = false;
  std::thread thread_;
};

}  // namespace net
