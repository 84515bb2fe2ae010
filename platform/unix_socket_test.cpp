/*
 * Checks the client functions against listeners that the tests bind in their own temporary folder.
 * Both ends live in one thread: a Unix-domain connect completes once the connection is queued, so
 * a test can connect first and accept afterwards. Full buffers and full queues are produced by
 * leaving one end idle. Time-outs are short where a wait is expected to run out and long where it
 * should succeed.
 */
#include "platform/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/test_support.h"

namespace platform {
namespace {

using std::chrono::milliseconds;

// A listening socket made by the test (the library only connects).
UnixSocket Listen(const std::string& path, int backlog) {
  UnixSocket s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // A failure gives an empty socket, which callers see through valid(); the descriptor in `s` is
  // closed on return.
  if (bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s.fd(), backlog) != 0) return {};
  return s;
}

// Blocks until a connection is pending, so the tests connect before they call it. A failed accept4
// gives -1, an empty socket.
UnixSocket Accept(const UnixSocket& listener) {
  return UnixSocket(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
}

// A view into the vector's own memory: `v` must outlive it and not be resized while it is in use.
std::span<std::byte> Bytes(std::vector<char>& v) { return std::as_writable_bytes(std::span<char>(v)); }

class UnixSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string Path(const char* name) const { return dir_.path() + "/" + name; }
  base::TempDirForTest dir_;
};

TEST_F(UnixSocketTest, ConnectFailuresAreTold) {
  // A bound socket that does not listen refuses connections.
  UnixSocket bound(socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string refusing = Path("bound");
  std::memcpy(addr.sun_path, refusing.data(), refusing.size());
  ASSERT_EQ(bind(bound.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  base::WriteFileForTest(Path("file"), "x");

  // The explicit length 8 of the last path counts the zero and the "b" behind it; without it the
  // string would end at "/tmp/a".
  struct Case {
    std::string path;
    base::ErrorCode want;
    const char* why;
  } cases[] = {
      {Path("missing"), base::ErrorCode::kNotFound, "nothing at the path"},
      {refusing, base::ErrorCode::kNotFound, "nobody listens"},
      {Path("file"), base::ErrorCode::kNotFound, "a plain file"},
      {"", base::ErrorCode::kInvalidArgument, "empty path"},
      {"/" + std::string(200, 'x'), base::ErrorCode::kInvalidArgument, "longer than a socket address"},
      {std::string("/tmp/a\0b", 8), base::ErrorCode::kInvalidArgument, "NUL inside"},
  };
  for (const Case& c : cases) {
    // Both ways of connecting are covered: 0 takes the non-blocking socket, 50 ms the blocking one
    // with a send time-out. The error code must not depend on which is used.
    for (milliseconds wait : {milliseconds(0), milliseconds(50)}) {
      auto r = ConnectUnix(c.path, wait);
      ASSERT_FALSE(r.ok()) << c.why;
      EXPECT_EQ(r.error().code, c.want) << c.why << ": got " << r.error().message;
    }
  }
}

TEST_F(UnixSocketTest, BytesTravelBothWays) {
  UnixSocket listener = Listen(Path("s"), 4);
  ASSERT_TRUE(listener.valid());
  auto client = ConnectUnix(Path("s"), milliseconds(1000));
  ASSERT_TRUE(client.ok()) << client.error().message;
  UnixSocket server = Accept(listener);
  ASSERT_TRUE(server.valid());

  // The length keeps the zeros inside the text: 16 written bytes and the literal's terminating
  // zero make 17.
  std::string request("\x03\x10\x00\x00 binary\0data", 17);
  ASSERT_TRUE(SendAll(*client, request, milliseconds(1000)).ok());
  std::vector<char> buf(64, '?');
  auto n = ReadSome(server, Bytes(buf), milliseconds(1000));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf.data(), *n), request);

  ASSERT_TRUE(SendAll(server, std::string_view("reply"), milliseconds(1000)).ok());
  // Closed before the client reads: the queued reply must still arrive, and the end of the stream
  // shows as 0 in the read after it.
  server.Close();
  n = ReadSome(*client, Bytes(buf), milliseconds(1000));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf.data(), *n), "reply");
  n = ReadSome(*client, Bytes(buf), milliseconds(1000));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u) << "the peer closed";
}

TEST_F(UnixSocketTest, SilentPeerTimesOutAndClosedPeerFailsWithoutSignal) {
  UnixSocket listener = Listen(Path("s"), 4);
  // A zero time-out is enough, because the listener's queue has room.
  auto client = ConnectUnix(Path("s"), milliseconds(0));
  ASSERT_TRUE(client.ok());
  UnixSocket server = Accept(listener);
  std::vector<char> buf(8);
  auto n = ReadSome(*client, Bytes(buf), milliseconds(30));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().code, base::ErrorCode::kUnavailable);
  std::vector<char> empty;
  EXPECT_EQ(ReadSome(*client, Bytes(empty), milliseconds(30)).error().code, base::ErrorCode::kInvalidArgument);

  server.Close();
  size_t sent = 99;
  // Sending to a closed peer would raise SIGPIPE without MSG_NOSIGNAL and end
  // this test program.
  base::Status s = SendAll(*client, std::string(100000, 'x'), milliseconds(100), &sent);
  EXPECT_FALSE(s.ok());
  EXPECT_LT(sent, 100000u);
  // Succeeds although the peer is gone, since with nothing to send the loop in SendAll is never
  // entered.
  EXPECT_TRUE(SendAll(*client, std::string_view(), milliseconds(10)).ok()) << "nothing to send";
}

TEST_F(UnixSocketTest, FullPeerStallsASendUntilItsTimeOut) {
  UnixSocket listener = Listen(Path("s"), 4);
  auto client = ConnectUnix(Path("s"), milliseconds(0));
  ASSERT_TRUE(client.ok());
  UnixSocket server = Accept(listener);
  size_t sent = 0;
  // 8 << 20 is 8388608 bytes, meant to exceed what the socket buffers hold. The server never
  // reads, so the send stalls and its 50 ms run out.
  base::Status s = SendAll(*client, std::string(8 << 20, 'x'), milliseconds(50), &sent);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, base::ErrorCode::kUnavailable);
  EXPECT_GT(sent, 0u) << "the socket buffer took part of it";
}

TEST_F(UnixSocketTest, BusyListenerIsReportedAfterTheWait) {
  UnixSocket listener = Listen(Path("s"), 0);
  ASSERT_TRUE(listener.valid());
  // Fill the queue of pending connections; nobody accepts.
  std::vector<UnixSocket> queued;
  base::Result<UnixSocket> r = ConnectUnix(Path("s"), milliseconds(0));
  // A backlog of 0 still admits a connection on Linux, so the test connects until it is refused
  // instead of assuming a number. 16 successes end the loop, and the assertion below then fails.
  for (int i = 0; i < 16 && r.ok(); ++i) {
    // Moved out before `r` is assigned again; otherwise the assignment would close the connected
    // socket.
    queued.push_back(std::move(*r));
    r = ConnectUnix(Path("s"), milliseconds(0));
  }
  ASSERT_FALSE(r.ok()) << "the queue never filled";
  EXPECT_EQ(r.error().code, base::ErrorCode::kUnavailable) << r.error().message;
  // The attempts so far did not wait. This one blocks in connect until the send time-out ends it,
  // and must give the same code.
  r = ConnectUnix(Path("s"), milliseconds(50));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, base::ErrorCode::kUnavailable) << "still busy after waiting";

  // Room again: the waiting connect goes through.
  UnixSocket taken = Accept(listener);
  ASSERT_TRUE(taken.valid());
  // The single accept above freed one place in the queue, which this connection takes.
  EXPECT_TRUE(ConnectUnix(Path("s"), milliseconds(1000)).ok());
}

TEST_F(UnixSocketTest, MovedSocketKeepsOneOwner) {
  UnixSocket listener = Listen(Path("s"), 4);
  auto client = ConnectUnix(Path("s"), milliseconds(0));
  ASSERT_TRUE(client.ok());
  // The number is noted before the moves, to show that the same descriptor is handed on and not
  // duplicated. Two owners would close it twice.
  int fd = client->fd();
  UnixSocket moved(std::move(*client));
  EXPECT_FALSE(client->valid());
  EXPECT_EQ(moved.fd(), fd);
  UnixSocket other;
  other = std::move(moved);
  EXPECT_EQ(other.fd(), fd);
  EXPECT_FALSE(moved.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
}

}  // namespace
}  // namespace platform
