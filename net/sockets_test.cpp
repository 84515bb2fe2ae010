/*
 * Exercises CustomWinSocket, ThreadSocket and the host lookup functions against real sockets on
 * the loopback interface, with no outside server needed. The tests build on Peer, which binds a
 * free port, and many use ConnectPair, which joins a client under test to a plain descriptor the
 * test reads, writes or breaks at will. Failures are provoked on purpose (resets, silence, slow
 * drips, closes from another thread), and the checks cover both the return values and the state
 * left behind. Upper bounds on waits sit well below the time-outs that must not be what ended
 * them, so a test can tell which mechanism woke a call.
 */
#include "net/sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/files/fd_io.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// A TCP or UDP socket of the test's own on a loopback address and a free port.
class Peer {
 public:
  // `listen` false leaves a TCP socket bound but not listening: a port
  // nobody accepts on.
  explicit Peer(int type = SOCK_STREAM, bool listen = true, bool ipv6 = false) {
    // A failed step leaves `fd_` empty and the constructor returns without throwing, so a test
    // must check ok() before it uses the port.
    fd_.reset(::socket(ipv6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd_) return;
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    } else {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    }
    // The port in the zeroed `ss` is still 0, which makes the kernel pick a free one. Parallel
    // test runs therefore do not collide on a fixed number.
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      fd_.reset();
      return;
    }
    // A bound TCP port without listen() refuses connections, yet stays reserved, so no other
    // program can start to answer on it during the test.
    if (type == SOCK_STREAM && listen && ::listen(fd_.get(), 8) != 0) {
      fd_.reset();
      return;
    }
    // getsockname() takes `len` as the room available and writes back the size used, so it is set
    // to the whole storage again before the chosen port is read.
    len = sizeof ss;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    port_ =
        ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }

  bool ok() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  uint16_t port() const { return port_; }

  // True when a connection is waiting to be accepted (no waiting).
  bool HasPendingConnection() const {
    // A listening socket polls as readable when its queue holds a finished connection. The
    // time-out of 0 makes this a snapshot, and the connection stays queued for AcceptOne().
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // The next connection, waiting up to 5 s; an empty UniqueFd on failure.
  base::UniqueFd AcceptOne() const {
    pollfd p{fd_.get(), POLLIN, 0};
    // Polling first keeps a connection that never comes from blocking accept4() for good. Both a
    // time-out (0) and a poll error (-1) give the empty descriptor.
    if (::poll(&p, 1, 5000) <= 0) return base::UniqueFd();
    return base::UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  base::UniqueFd fd_;
  uint16_t port_ = 0;
};

// Reads what arrives on `fd` within 5 s, at most `n` bytes.
std::string ReadSome(int fd, size_t n) {
  std::string out;
  // The 5 s apply to each wait, not to the whole call. A time-out, a closed peer and an error all
  // end the loop alike, and what came before is returned, so a short or empty result does not say
  // which it was.
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    char buf[4096];
    // The cap keeps bytes beyond `n` in the socket for a later read. For n = 6500 a first read
    // takes at most 4096 bytes, and after a full one the next takes at most 2404.
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// A client socket connected to `peer` over IPv4 and the accepted end.
struct Pair {
  CustomWinSocket client;
  base::UniqueFd server;
};

// Connect can finish before AcceptOne runs because the kernel completes the handshake for a
// listening socket by itself. The function returns void since ASSERT macros need that, and a
// failed ASSERT leaves only this function, not the calling test.
void ConnectPair(const Peer& peer, Pair& pair) {
  pair.client.set_use_ipv6(false);
  ASSERT_EQ(pair.client.Connect("", "127.0.0.1", peer.port()), 0);
  pair.server = peer.AcceptOne();
  ASSERT_TRUE(pair.server);
}

TEST(SocketsTest, TcpRoundTripByAddressAndByName) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  for (const char* name : {"", "localhost"}) {
    SCOPED_TRACE(std::string("host name '") + name + "'");
    CustomWinSocket s;
    s.set_use_ipv6(false);
    // The first argument is a name to resolve, the second an address literal. The loop takes both
    // ways to the same listener, and peer_name() must then give back whichever text was used.
    int32_t r = *name != '\0' ? s.Connect(name, "", peer.port()) : s.Connect("", "127.0.0.1", peer.port());
    ASSERT_EQ(r, 0) << SocketErrorText(r);
    EXPECT_TRUE(s.connected());
    EXPECT_EQ(s.last_result(), 0);
    EXPECT_EQ(s.peer_name(), *name != '\0' ? std::string(name) : "127.0.0.1");
    base::UniqueFd server = peer.AcceptOne();
    ASSERT_TRUE(server);

    // The explicit length 11 (5 + 1 + 5) keeps the NUL in the middle. Built from the literal
    // alone, the string would end after "hello" and the test would not show that received text may
    // hold NUL bytes.
    ASSERT_TRUE(base::WriteAll(server.get(), std::string("hello\0world", 11)));
    std::string got = "sentinel";
    // TCP may deliver the 11 bytes in pieces, so they are gathered over several calls. The loop
    // also stops on an empty `got`, because ReceiveText returns true with no text when the peer
    // has closed.
    std::string all;
    while (all.size() < 11 && s.ReceiveText(got) && !got.empty()) all += got;
    EXPECT_EQ(all, std::string("hello\0world", 11));

    ASSERT_TRUE(s.SendAll("reply\r\n"));
    EXPECT_EQ(ReadSome(server.get(), 7), "reply\r\n");
    EXPECT_EQ(s.GetRemoteAddress(), "127.0.0.1");
    EXPECT_EQ(s.GetLocalAddress(), "127.0.0.1");

    s.Close();
    EXPECT_FALSE(s.connected());
    EXPECT_EQ(s.handle(), -1);
    EXPECT_EQ(s.GetRemoteAddress(), "");
    EXPECT_EQ(s.GetLocalAddress(), "");
    EXPECT_EQ(ReadSome(server.get(), 1), "") << "the peer sees the close";
  }
}

TEST(SocketsTest, ConnectOnConnectedSocketKeepsTheConnection) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  Pair p;
  ConnectPair(peer, p);
  // The handle is kept for comparison, since a socket that closed and reconnected itself would
  // also report connected().
  int handle = p.client.handle();
  EXPECT_EQ(p.client.Connect("", "127.0.0.1", peer.port()), -1);
  EXPECT_TRUE(p.client.connected());
  EXPECT_EQ(p.client.handle(), handle);
  EXPECT_EQ(p.client.last_result(), 0) << "last_result is not touched";
  // ConnectPair has already accepted the first connection, so anything in the queue now could only
  // come from the refused second Connect.
  EXPECT_FALSE(peer.HasPendingConnection());
  EXPECT_TRUE(p.client.SendAll("x"));
  EXPECT_EQ(ReadSome(p.server.get(), 1), "x");
}

// A target without a usable address must never turn into a connection: on
// Linux address 0 (and "::") reaches this host, which would hand whatever
// the client sends to a local service.
TEST(SocketsTest, TargetsWithoutAddressReachNoListener) {
  // The listener is what gives the cases their force: if a target slipped through as address 0,
  // the connection would land here and show up as pending.
  Peer peer;
  ASSERT_TRUE(peer.ok());
  struct Case {
    const char* host;
    const char* ip;
    bool ipv6;
    const char* reason;
  };
  // The name under .invalid belongs to a top-level domain reserved never to exist. The literals
  // that parse as the any-address must end the same way as those that do not parse at all.
  const Case cases[] = {
      {"nonexistent.invalid", "", false, "a name that does not resolve"},
      {"nonexistent.invalid", "", true, "the same with IPv6 on (no AAAA, then no A)"},
      {"", "", false, "neither name nor address"},
      {"", "", true, "neither, IPv6"},
      {"", "0.0.0.0", false, "the any-address"},
      {"", "::", true, "the IPv6 any-address"},
      {"", "::ffff:0.0.0.0", true, "the any-address, IPv4-mapped"},
      {"", "not-an-address", false, "an address text that is no address"},
      {"", "127.1", false, "a shortened form inet_addr would take"},
      {"", "fe80::zz", true, "a malformed IPv6 text"},
      {"0.0.0.0", "", false, "a name that resolves to address 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    CustomWinSocket s;
    s.set_use_ipv6(c.ipv6);
    // The real port of the listener is passed, so the target's missing address is the one reason
    // left for the attempt to fail.
    int32_t r = s.Connect(c.host, c.ip, peer.port());
    EXPECT_EQ(r, kSocketErrorHostNotFound) << "got " << r << ", want " << kSocketErrorHostNotFound;
    EXPECT_EQ(s.last_result(), kSocketErrorHostNotFound);
    EXPECT_FALSE(s.connected());
    EXPECT_EQ(s.handle(), -1) << "the socket made for the attempt is closed again";
    EXPECT_FALSE(peer.HasPendingConnection()) << "the listener on 127.0.0.1 saw a connection";
  }
}

TEST(SocketsTest, OpenRaisesSocketErrorWithCodeAndApi) {
  // Bound but not listening, this port answers a connection attempt with ECONNREFUSED straight
  // away, so the error code is predictable.
  Peer closed(SOCK_STREAM, /*listen=*/false);
  ASSERT_TRUE(closed.ok());
  CustomWinSocket s;
  s.set_use_ipv6(false);
  try {
    s.Open("", "127.0.0.1", closed.port());
    // FAIL() returns from the test rather than throwing, so the catch clause below cannot swallow
    // it.
    FAIL() << "Open to a port nobody listens on did not raise";
  } catch (const ESocketError& e) {
    // The expected text is built from the system's own constant. On Linux, where ECONNREFUSED is
    // 111, it reads "Socket error: Connection refused (111), on API 'open'".
    std::string want =
        "Socket error: " + SocketErrorText(ECONNREFUSED) + " (" + std::to_string(ECONNREFUSED) + "), on API 'open'";
    EXPECT_EQ(std::string(e.what()), want);
  }
  // Raising does not lose the result: last_result() still holds the code after the exception, and
  // the socket made for the attempt is gone.
  EXPECT_EQ(s.last_result(), ECONNREFUSED);
  EXPECT_FALSE(s.connected());
  EXPECT_EQ(s.handle(), -1);

  try {
    // The same object is used again after a failed Open. The port plays no part, because the name
    // already fails to resolve.
    s.Open("nonexistent.invalid", "", 25);
    FAIL() << "Open to an unresolvable name did not raise";
  } catch (const ESocketError& e) {
    EXPECT_STREQ(e.what(), "Socket error: Host not found (11001), on API 'open'");
  }
}

TEST(SocketsTest, ErrorTexts) {
  struct Case {
    int32_t code;
    std::string want;
  };
  // Codes -1 and 0 are no system error numbers here and share one text, while a real errno value
  // gets the system's wording.
  const Case cases[] = {
      {kSocketErrorHostNotFound, "Host not found"},
      {-1, "Socket not usable"},
      {0, "Socket not usable"},
      {ECONNREFUSED, "Connection refused"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SocketErrorText(c.code), c.want) << "code " << c.code;
  }
  EXPECT_EQ(FormatSocketError(ETIMEDOUT, "open"),
            "Socket error: " + SocketErrorText(ETIMEDOUT) + " (" + std::to_string(ETIMEDOUT) + "), on API 'open'");
}

TEST(SocketsTest, UnknownProtocolFailsWithoutHandle) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  CustomWinSocket s;
  s.set_use_ipv6(false);
  s.set_protocol(2);
  EXPECT_EQ(s.Connect("", "127.0.0.1", peer.port()), -1);
  // Here the -1 is also stored in last_result(). That differs from Connect on a connected socket,
  // which returns -1 but leaves the stored result alone.
  EXPECT_EQ(s.last_result(), -1);
  EXPECT_FALSE(s.connected());
  EXPECT_EQ(s.handle(), -1);
  EXPECT_FALSE(peer.HasPendingConnection());
}

TEST(SocketsTest, ReceiveTextReportsClosedPeerAndTimeOut) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  {
    Pair p;
    ConnectPair(peer, p);
    p.client.set_timeout(20);  // only the waits of ReceiveText
    std::string s = "sentinel";
    // ReceiveText tells silence from a close by its return value: false when nothing came in time,
    // true with empty text once the peer has closed. Both clear the string, which the "sentinel"
    // value proves, so a reading loop has to check for empty text as well.
    EXPECT_FALSE(p.client.ReceiveText(s)) << "nothing arrived";
    EXPECT_EQ(s, "");
    p.server.reset();
    s = "sentinel";
    EXPECT_TRUE(p.client.ReceiveText(s)) << "a closed peer reads as true";
    EXPECT_EQ(s, "");
  }
  {
    // The OS time-out set when the handle is made bounds a plain receive.
    CustomWinSocket s;
    s.set_use_ipv6(false);
    // Set before Connect, because the time-out reaches the operating system when the handle is
    // made. In the block above it is set afterwards and so shortens only the waits of ReceiveText.
    s.set_timeout(50);
    ASSERT_EQ(s.Connect("", "127.0.0.1", peer.port()), 0);
    base::UniqueFd server = peer.AcceptOne();
    char c = 'x';
    // A time-out comes back as 0, not as a negative number, so a caller of ReceiveBuf cannot tell
    // it from a closed connection by the result alone.
    EXPECT_EQ(s.ReceiveBuf(&c, 1), 0) << "returns after the time-out";
    EXPECT_FALSE(s.WaitForData(10));
  }
}

TEST(SocketsTest, SendAllNeedsAConnectedSocket) {
  CustomWinSocket s;
  // With a length of 0 there is nothing left to send, so this succeeds even without a connection.
  // The next check shows that one real byte or more makes it fail.
  EXPECT_TRUE(s.SendAll("", 0)) << "nothing to send";
  EXPECT_FALSE(s.SendAll("abc")) << "an unconnected socket sends nothing, which is not success";
  EXPECT_EQ(s.SendBuf("abc", 3), 0);
  char buf[4];
  EXPECT_EQ(s.ReceiveBuf(buf, 4), 0);
  EXPECT_FALSE(s.WaitForData(0));
  std::string text = "sentinel";
  EXPECT_FALSE(s.ReceiveText(text));
  EXPECT_EQ(text, "");
}

// The test is only meaningful with the default SIGPIPE disposition, which
// ends the process on a write to a broken connection.
void ExpectDefaultSigpipe() {
  struct sigaction sa {};
  // A null new action makes sigaction() only report the current disposition without changing it.
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
  ASSERT_EQ(sa.sa_handler, SIG_DFL) << "the test runs with SIGPIPE ignored, it proves nothing";
}

TEST(SocketsTest, PeerClosingMidSendDoesNotKillTheProcess) {
  ExpectDefaultSigpipe();
  Peer peer;
  ASSERT_TRUE(peer.ok());
  Pair p;
  ConnectPair(peer, p);
  // An abortive close: the client's next sends meet a reset connection.
  linger lg{1, 0};
  // Lingering switched on with a time of 0 makes close() drop the connection with a reset instead
  // of the orderly shutdown, so the client is not merely told that the stream ended.
  ASSERT_EQ(::setsockopt(p.server.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  p.server.reset();
  std::string block(64 * 1024, 'x');
  bool failed = false;
  // The first sends may still succeed if the reset has not been noticed, so success is allowed for
  // a while. The limit of 200 blocks of 64 KiB, 12.5 MiB in all, keeps the loop finite should no
  // failure ever be reported.
  for (int i = 0; i < 200 && !failed; ++i) failed = !p.client.SendAll(block);
  EXPECT_TRUE(failed) << "SendAll kept reporting success to a closed peer";

  // A socket whose own sending side is shut: every send is EPIPE.
  Pair q;
  ConnectPair(peer, q);
  // The shutdown goes to the raw handle, past the socket class, so the failure is found by the
  // send itself. SendBuf reports it as 0 and SendAll as false.
  ASSERT_EQ(::shutdown(q.client.handle(), SHUT_WR), 0);
  EXPECT_EQ(q.client.SendBuf("abc", 3), 0);
  EXPECT_FALSE(q.client.SendAll("abc"));
}

TEST(SocketsTest, CloseFromAnotherThreadWakesABlockedReader) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  Pair p;
  ConnectPair(peer, p);  // default time-out: 60 s
  // The lambda holds `p` by reference. That is sound because the future is declared after `p`, and
  // the destructor of a future from std::async waits for its thread before `p` goes away.
  auto reader = std::async(std::launch::async, [&p] {
    char buf[16];
    return p.client.ReceiveBuf(buf, sizeof buf);
  });
  std::this_thread::sleep_for(50ms);  // let the reader block (if it has not, it sees no handle)
  p.client.Close();
  // The 20 s limit lies well below the default time-out of 60 s, so a reader that is ready by then
  // was woken by Close and not by its own time-out.
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready) << "the reader stayed blocked after Close";
  EXPECT_EQ(reader.get(), 0);
  EXPECT_FALSE(p.client.connected());
  EXPECT_FALSE(p.client.SendAll("x"));
}

TEST(SocketsTest, ThrottleWaitsOnTheInjectedClock) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  Pair p;
  ConnectPair(peer, p);
  // The clock is declared before the ScopedClock that uses it, so it is destroyed after it. The
  // connection is already made at this point and ran on the ordinary clock.
  base::ManualClock clock;
  base::ScopedClock use(clock);
  // `start` is fixed once, when the lambda is created, so later calls give the total time since
  // then and not the time since the previous call.
  auto elapsed = [&clock, start = clock.MonotonicNow()] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.MonotonicNow() - start).count();
  };

  std::string block(2000, 'b');
  EXPECT_EQ(p.client.SendBuf(block.data(), 2000), 2000);
  EXPECT_EQ(p.client.SendBuf(block.data(), 2000), 2000) << "no rate set: no wait";
  EXPECT_EQ(elapsed(), 0);

  p.client.SetThrottle(1000);
  EXPECT_EQ(p.client.send_limit().bytes_per_second, 1000u);
  EXPECT_EQ(p.client.receive_limit().bytes_per_second, 1000u);
  // This send books its cost for the next one: 2000 bytes at 1000 per second make 2000 ms. The
  // wait shows up on the manual clock, so the exact comparison below holds whatever the speed of
  // the machine.
  EXPECT_EQ(p.client.SendBuf(block.data(), 2000), 2000);
  EXPECT_EQ(elapsed(), 0) << "the first send does not wait";
  EXPECT_EQ(p.client.SendBuf(block.data(), 500), 500);
  EXPECT_EQ(elapsed(), 2000) << "2000 bytes at 1000 bytes per second hold the next send 2 s";
  // 6500 is the sum of the sends so far, 3 x 2000 + 500. Draining them also shows that throttled
  // bytes are delayed and not lost.
  EXPECT_EQ(ReadSome(p.server.get(), 6500).size(), 6500u);

  // Receiving is charged with the count asked for.
  ASSERT_TRUE(base::WriteAll(p.server.get(), std::string(300, 'r')));
  char buf[300];
  int32_t got = 0;
  while (got < 300) {
    // The stream may split the 300 bytes over several reads. A further call may wait 300 ms for
    // the one before it, since 300 bytes at 1000 per second were asked for, so the time afterwards
    // has only a lower bound.
    int32_t n = p.client.ReceiveBuf(buf, 300);
    ASSERT_GT(n, 0);
    got += n;
  }
  int64_t after_first = elapsed();
  EXPECT_GE(after_first, 2000);
  // The last receive has been charged 300 ms that nothing has waited for yet. The unchanged time
  // below shows that setting the rate to 0 drops such a debt too.
  p.client.SetThrottle(0);
  ASSERT_TRUE(base::WriteAll(p.server.get(), "z"));
  EXPECT_EQ(p.client.ReceiveBuf(buf, 1), 1);
  EXPECT_EQ(elapsed(), after_first) << "rate 0 switches the throttle off";
}

TEST(SocketsTest, UdpRoundTrip) {
  Peer server(SOCK_DGRAM);
  ASSERT_TRUE(server.ok());
  CustomWinSocket s;
  s.set_use_ipv6(false);
  s.set_protocol(kProtocolUdp);
  s.set_timeout(5000);
  ASSERT_EQ(s.Connect("", "127.0.0.1", server.port()), 0);
  EXPECT_TRUE(s.connected());
  EXPECT_EQ(s.GetRemoteAddress(), "127.0.0.1");
  ASSERT_EQ(s.SendBuf("ping", 4), 4);

  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  char buf[16];
  pollfd pf{server.fd(), POLLIN, 0};
  ASSERT_GT(::poll(&pf, 1, 5000), 0);
  // The server learns the client's address and port from the datagram itself, and the reply goes
  // back there. The poll before it keeps a lost datagram from blocking this call for good.
  ssize_t n = ::recvfrom(server.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  ASSERT_EQ(std::string(buf, static_cast<size_t>(n)), "ping");
  ASSERT_EQ(::sendto(server.fd(), "pong!", 5, 0, reinterpret_cast<sockaddr*>(&from), from_len), 5);

  std::string got = "sentinel";
  ASSERT_TRUE(s.ReceiveText(got));
  EXPECT_EQ(got, "pong!") << "one datagram, whole";
  EXPECT_EQ(s.GetRemoteAddress(), "127.0.0.1") << "the sender of the last datagram";

  // The time-out of ReceiveText holds for UDP as well.
  s.set_timeout(20);
  EXPECT_FALSE(s.ReceiveText(got));
}

TEST(SocketsTest, UdpConnectMakesNoSystemCall) {
  CustomWinSocket s;
  s.set_use_ipv6(false);
  s.set_protocol(kProtocolUdp);
  // The target lies in a range reserved for documentation. Connect for UDP only has to note it
  // down, so success says nothing about whether the target can be reached.
  EXPECT_EQ(s.Connect("", "192.0.2.1", 9), 0) << "an unreachable target is fine until something is sent";
  EXPECT_TRUE(s.connected());
  EXPECT_EQ(s.GetRemoteAddress(), "192.0.2.1");
}

TEST(SocketsTest, IPv6ChoosesTheFamilyByTarget) {
  Peer peer4;
  ASSERT_TRUE(peer4.ok());
  {
    CustomWinSocket s;
    // The flag is a wish, not a demand. Connect turns it off when the target has only an IPv4
    // address, so use_ipv6() afterwards tells the family in use.
    s.set_use_ipv6(true);
    ASSERT_EQ(s.Connect("", "127.0.0.1", peer4.port()), 0) << "an IPv4 literal";
    EXPECT_FALSE(s.use_ipv6());
    EXPECT_EQ(s.GetRemoteAddress(), "127.0.0.1");
    // The accepted end is a temporary and closes at once. Taking it off the queue leaves the
    // listener empty for the next block.
    EXPECT_TRUE(peer4.AcceptOne());
  }
  {
    // A name with no IPv6 address (an IPv4 literal given as the name).
    CustomWinSocket s;
    s.set_use_ipv6(true);
    ASSERT_EQ(s.Connect("127.0.0.1", "", peer4.port()), 0) << "falls back to IPv4";
    EXPECT_FALSE(s.use_ipv6());
    EXPECT_EQ(s.peer_name(), "127.0.0.1");
    EXPECT_TRUE(peer4.AcceptOne());
  }
  Peer peer6(SOCK_STREAM, true, /*ipv6=*/true);
  // The skip comes after the IPv4 blocks, so those are still checked on a machine without IPv6.
  if (!peer6.ok()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  {
    CustomWinSocket s;
    s.set_use_ipv6(true);
    ASSERT_EQ(s.Connect("", "::1", peer6.port()), 0) << "an IPv6 literal";
    EXPECT_TRUE(s.use_ipv6());
    // Addresses are given back as eight groups of two digits here, not in the compressed form
    // passed to Connect, so the two texts cannot be compared directly.
    EXPECT_EQ(s.GetRemoteAddress(), "00:00:00:00:00:00:00:01");
    EXPECT_EQ(s.GetLocalAddress(), "00:00:00:00:00:00:00:01");
    EXPECT_TRUE(peer6.AcceptOne());
  }
}

TEST(SocketsTest, BindAddressIsUsedAndABadOneIgnored) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  {
    CustomWinSocket s;
    s.set_use_ipv6(false);
    s.set_bind_address("127.0.0.1");
    ASSERT_EQ(s.Connect("", "127.0.0.1", peer.port()), 0);
    EXPECT_EQ(s.GetLocalAddress(), "127.0.0.1");
    EXPECT_TRUE(peer.AcceptOne());
  }
  {
    CustomWinSocket s;
    s.set_use_ipv6(false);
    s.set_bind_address("192.0.2.77");  // not an address of this machine: bind fails, ignored
    // With the bind refused, the kernel chooses the local address by itself and the connection
    // still succeeds.
    ASSERT_EQ(s.Connect("", "127.0.0.1", peer.port()), 0);
    EXPECT_TRUE(peer.AcceptOne());
  }
}

TEST(SocketsTest, AcceptAndWrapAHandle) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  CustomWinSocket client;
  client.set_use_ipv6(false);
  ASSERT_EQ(client.Connect("", "127.0.0.1", peer.port()), 0);
  CustomWinSocket acceptor;
  // The client has connected first, so a connection is already queued and Accept returns without
  // waiting. It hands back a bare handle, which a second CustomWinSocket then wraps as connected.
  int h = acceptor.Accept(peer.fd());
  ASSERT_GE(h, 0);
  EXPECT_EQ(acceptor.Accept(-1), -1);
  CustomWinSocket wrapped(h);
  EXPECT_TRUE(wrapped.connected());
  EXPECT_EQ(wrapped.handle(), h);
  ASSERT_TRUE(client.SendAll("over"));
  std::string got;
  ASSERT_TRUE(wrapped.ReceiveText(got));
  EXPECT_EQ(got, "over");
  EXPECT_EQ(wrapped.GetRemoteAddress(), "127.0.0.1");
  EXPECT_EQ(wrapped.StartSSL(nullptr), 0);
}

TEST(SocketsTest, LookupHostAndResolveHost) {
  // LookupHost returns the address in network byte order, hence htonl() on the expected side, and
  // 0 stands for failure.
  EXPECT_EQ(LookupHost("127.0.0.1", false), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(LookupHost("127.0.0.1", true), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(LookupHost("localhost", true), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(LookupHost("nonexistent.invalid", false), 0u);
  EXPECT_EQ(LookupHost("", false), 0u);
  // The length 14 is 9 + 1 + 4. A lookup that passed the text on as a C string would stop at the
  // NUL and resolve the harmless-looking front part.
  EXPECT_EQ(LookupHost(std::string("127.0.0.1\0evil", 14), false), 0u) << "a NUL inside the name";
  // A DNS label holds at most 63 characters, so 300 in a row cannot be a valid name.
  EXPECT_EQ(LookupHost(std::string(300, 'a'), false), 0u);
  EXPECT_EQ(ResolveHost("::1", true), std::optional<std::string>("::1"));
  EXPECT_EQ(ResolveHost("127.0.0.1", true), std::nullopt) << "no IPv6 address for an IPv4 literal";
  EXPECT_EQ(ResolveHost("::1", false), std::nullopt);
}

// Sends one byte every `every` on `fd` until `stop` is set or the peer is
// gone: a peer that never stays silent for a whole time-out and never ends
// its answer.
class Dripper {
 public:
  Dripper(int fd, std::chrono::milliseconds every)
      : thread_([this, fd, every] {
          while (!stop_) {
            // MSG_NOSIGNAL turns a write to a departed reader into an error result that ends this
            // thread, where SIGPIPE would end the process.
            if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
            // The pause is cut into slices of 10 ms, five for a pause of 50 ms, so that the
            // destructor need not wait for a whole long pause before the thread sees `stop_`.
            for (auto slept = 0ms; slept < every && !stop_; slept += 10ms) std::this_thread::sleep_for(10ms);
          }
        }) {}
  // The thread uses this object and the descriptor until it is joined, so the descriptor's owner
  // must outlive the Dripper. In the test below the Pair is declared first for that.
  ~Dripper() {
    stop_ = true;
    thread_.join();
  }
  Dripper(const Dripper&) = delete;
  Dripper& operator=(const Dripper&) = delete;

 private:
  // Members are initialised in order of declaration, so this must stay ahead of `thread_`: the new
  // thread reads the flag at once.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads as a line reader does (wait, then read) until `want` bytes came or
// a read fails; how long it took.
std::chrono::milliseconds ReadAnswer(CustomWinSocket& s, size_t want, std::string& got) {
  // Real time is measured on purpose, since the callers check how long the reader was actually
  // held.
  const auto start = std::chrono::steady_clock::now();
  char buf[64];
  while (got.size() < want) {
    if (!s.WaitForData(s.timeout())) break;
    const int32_t n = s.ReceiveBuf(buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(SocketsTest, AnswerDeadlineEndsADrippingPeer) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  Pair p;
  // With a byte every 50 ms no single wait of 2000 ms can run out, which leaves the deadline of
  // the answer as the thing that ends the reading.
  p.client.set_timeout(2000);  // each wait: far longer than the drip's pause
  ConnectPair(peer, p);
  Dripper drip(p.server.get(), 50ms);
  p.client.StartAnswer(600);
  std::string got;
  const auto took = ReadAnswer(p.client, 1000, got);  // 1000 bytes would take 50 s
  EXPECT_TRUE(p.client.answer_timed_out());
  EXPECT_LT(got.size(), 1000u);
  // The bound is 100 ms below the deadline because StartAnswer began counting slightly before
  // ReadAnswer took its own start time.
  EXPECT_GE(took, 500ms) << "ended before its deadline";
  EXPECT_LT(took, 5s) << "the dripping peer held the reader past the deadline";
  // Once passed, every read fails at once.
  char c;
  // The peer is still dripping, so data may well be ready to read. A passed deadline wins over it
  // until the answer is ended or a new one is started.
  EXPECT_FALSE(p.client.WaitForData(2000));
  EXPECT_EQ(p.client.ReceiveBuf(&c, 1), 0);
  std::string text = "sentinel";
  EXPECT_FALSE(p.client.ReceiveText(text));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(p.client.answer_timed_out());
  // The next answer starts afresh.
  p.client.EndAnswer();
  EXPECT_FALSE(p.client.answer_timed_out());
  EXPECT_TRUE(p.client.WaitForData(2000)) << "without a deadline the drip is read again";
  EXPECT_GT(p.client.ReceiveBuf(&c, 1), 0);
}

TEST(SocketsTest, AnswerDeadlineBoundsEveryKindOfRead) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  struct Case {
    const char* read;
    bool (*run)(CustomWinSocket&);
  };
  const Case cases[] = {
      {"ReceiveBuf without a wait first", [](CustomWinSocket& s) {
         char c;
         return s.ReceiveBuf(&c, 1) > 0;
       }},
      {"WaitForData", [](CustomWinSocket& s) { return s.WaitForData(30000); }},
      {"ReceiveText", [](CustomWinSocket& s) {
         std::string t;
         return s.ReceiveText(t);
       }},
  };
  // A new pair for each case, because a deadline that has passed would stay in force on the old
  // socket and make the next read fail without testing it.
  for (const Case& c : cases) {
    Pair p;
    ConnectPair(peer, p);  // the default time-out: 60 s for each wait
    p.client.StartAnswer(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.run(p.client)) << c.read << ": a silent peer gave data";
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(p.client.answer_timed_out()) << c.read;
    // The limit of 10 s separates the 300 ms deadline from the longer waits, 60 s by default and
    // 30 s in the WaitForData case.
    EXPECT_LT(took, 10s) << c.read << ": waited for the time-out, not the deadline";
  }
}

TEST(SocketsTest, AnswerWithinItsDeadlineReadsNormally) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  Pair p;
  p.client.set_timeout(2000);
  ConnectPair(peer, p);
  const std::string answer = "+OK 2 messages\r\n";
  ASSERT_EQ(::send(p.server.get(), answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
  p.client.StartAnswer(p.client.timeout());
  // The 16 bytes have been sent already but not read. Only what the client has read counts towards
  // the allowed time, so it is still the bare 2000 ms.
  EXPECT_EQ(p.client.answer_allowed_ms(), 2000u) << "nothing arrived: the time-out alone";
  std::string got;
  (void)ReadAnswer(p.client, answer.size(), got);
  EXPECT_EQ(got, answer);
  EXPECT_FALSE(p.client.answer_timed_out());
  EXPECT_EQ(p.client.answer_received(), answer.size());
  EXPECT_EQ(p.client.answer_allowed_ms(), base::AnswerTimeMs(2000, answer.size())) << "grown by what arrived";
  // A silent peer within the deadline is the time-out's business: the read
  // fails without calling it the deadline.
  p.client.StartAnswer(60000);
  // The wait of 100 ms ends long before the deadline of 60 s, so a failed wait alone must not set
  // answer_timed_out().
  EXPECT_FALSE(p.client.WaitForData(100));
  EXPECT_FALSE(p.client.answer_timed_out());
  // 0 sets no deadline.
  p.client.StartAnswer(0);
  ASSERT_EQ(::send(p.server.get(), "y", 1, MSG_NOSIGNAL), 1);
  char c = 0;
  EXPECT_EQ(p.client.ReceiveBuf(&c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_FALSE(p.client.answer_timed_out());
}

class EchoThread : public ThreadSocket {
 public:
  EchoThread(uint16_t port) : port_(port) {}
  // WaitFor has to run here and not only in the base class: Execute uses the members of this
  // class, which are gone by the time a base destructor runs.
  ~EchoThread() override { WaitFor(); }
  std::promise<void> connected;
  // -2 marks a read that never happened, so the 0 expected at the end proves that ReceiveBuf was
  // reached and returned.
  int32_t received = -2;

 protected:
  void Execute() override {
    Socket().set_use_ipv6(false);
    if (Socket().Connect("", "127.0.0.1", port_) != 0) {
      // The promise is kept on the failing path too, otherwise the test would sit out its whole
      // wait. `received` then stays at -2 and the final check fails.
      connected.set_value();
      return;
    }
    connected.set_value();
    char buf[8];
    received = Socket().ReceiveBuf(buf, sizeof buf);  // blocks until terminated
  }

 private:
  uint16_t port_;
};

TEST(SocketsTest, ThreadSocketTerminateWakesExecute) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  EchoThread t(peer.port());
  std::future<void> up = t.connected.get_future();
  ASSERT_TRUE(t.Start());
  EXPECT_FALSE(t.Start()) << "started once only";
  ASSERT_EQ(up.wait_for(20s), std::future_status::ready);
  // Held open to the end of the test, since closing it would wake the reader with an end of stream
  // and hide whether Terminate did.
  base::UniqueFd server = peer.AcceptOne();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(t.Terminated());
  t.Terminate();
  EXPECT_TRUE(t.Terminated());
  // WaitFor takes no time limit, so it runs in a thread of its own and the test can bound the wait
  // through the future.
  auto done = std::async(std::launch::async, [&t] { t.WaitFor(); });
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "Execute stayed blocked after Terminate";
  // Read only once WaitFor has returned, when Execute no longer writes to it.
  EXPECT_EQ(t.received, 0);
}

}  // namespace
}  // namespace net
