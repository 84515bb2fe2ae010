/*
 * Drives PipeClient against fake servers and a bare listening socket, all living under a temporary
 * run folder that the fixture sets up for each test. A test first puts its time limits in force,
 * then starts the listener, then builds the client, because a client copies the limits and
 * connects in its constructor. From there it writes one request, reads the reply and checks both
 * the result and what is left in the output string. The last test uses no client: it forks
 * repeatedly beside a busy worker thread to check the gate that the fake servers' threads rely on.
 */
#include "net/pipe_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "net/fake_pipe_server_for_test.h"
#include "platform/run_dir.h"

namespace net {
namespace {

using std::chrono::milliseconds;

// Copies the integer's bytes in host order, which is also how ReadBlock decodes them. On a
// little-endian host LE32(5) gives 05 00 00 00.
std::string LE32(int32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}

class PipeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty path the run folder below would become "/run" at the root of the file system.
    ASSERT_FALSE(dir_.path().empty());
    setenv("MAILSUITE_RUN_DIR", (dir_.path() + "/run").c_str(), 1);
    ASSERT_TRUE(platform::EnsureRunDir().ok());
    // The limits are process-wide, so the previous ones are kept for TearDown, which also undoes
    // any change a test makes later. Two seconds instead of ten keeps the failing cases short.
    saved_ = SetPipeTimeouts({milliseconds(2000), milliseconds(2000)});
  }
  void TearDown() override {
    SetPipeTimeouts(saved_);
    unsetenv("MAILSUITE_RUN_DIR");
  }
  // Only for plain names: the result is dereferenced unchecked.
  std::string PipePath(const char* name) const { return *platform::PipeSocketPath(name); }

  base::TempDirForTest dir_;
  PipeTimeouts saved_;
};

TEST_F(PipeClientTest, UnconnectedClientsFailEveryCall) {
  ScriptedPipe pipe(PipePath("Real"), 4, "");
  ASSERT_TRUE(pipe.listening());
  // The control: this name connects, so the failures below come from the names and, at the end,
  // from the folder's mode.
  EXPECT_TRUE(PipeClient("Real").Connected());
  for (const char* name : {"Missing", "", "..", "a/b"}) {
    PipeClient c(name);
    EXPECT_FALSE(c.Connected()) << "'" << name << "'";
    std::string s = "sentinel";
    EXPECT_FALSE(c.ReadString(s, 10));
    EXPECT_EQ(s, "");
    EXPECT_FALSE(c.WriteString("x"));
  }
  // Anyone could have put a socket into a folder that others may write to.
  ASSERT_EQ(chmod((dir_.path() + "/run/pipe").c_str(), 0733), 0);
  EXPECT_FALSE(PipeClient("Real").Connected()) << "unsafe pipe folder";
  ASSERT_EQ(chmod((dir_.path() + "/run/pipe").c_str(), 0700), 0);
}

TEST_F(PipeClientTest, ReadStringTakesWhatArrived) {
  const std::string reply(20, 'r');
  ScriptedPipe pipe(PipePath("P"), 4, reply);
  PipeClient c("P");
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.WriteString("ping"));
  std::string s;
  ASSERT_TRUE(c.ReadString(s, 2048));
  EXPECT_EQ(s, reply) << "2048 bytes of room, 20 arrived";
  EXPECT_FALSE(c.ReadString(s, 2048)) << "the component closed: nothing more";
  EXPECT_EQ(s, "");
  // Starts at 7 so that the 0 below proves Read resets the count even when it returns early.
  size_t n = 7;
  std::byte one[1];
  EXPECT_FALSE(c.Read(std::span<std::byte>(one, 0), n)) << "count 0 reads nothing";
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(pipe.requests(), std::vector<std::string>{"ping"});
}

TEST_F(PipeClientTest, EmptyWriteTouchesNothing) {
  ScriptedPipe pipe(PipePath("P"), 4, "");
  {
    PipeClient c("P");
    ASSERT_TRUE(c.Connected());
    EXPECT_TRUE(c.WriteString(""));
  }
  // The server records the request on its own thread, so the test polls for up to 200 x 10 ms = 2
  // s. The client's scope has ended by then, and its closed connection is what tells the server
  // that no bytes will come.
  for (int i = 0; i < 200 && pipe.requests().empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(pipe.requests(), std::vector<std::string>{""});
}

// The 100000-byte body exceeds ReadBlock's 65536-byte chunk, so it takes at least two reads. The
// two-byte reply ends the loop that collects the length at 2 of 4 bytes. The sentinel shows that a
// failed read and a length below 1 both clear the string.
TEST_F(PipeClientTest, ReadBlockFramesAndBounds) {
  struct Case {
    std::string reply;
    bool ok;
    std::string want;
    const char* why;
  } cases[] = {
      {LE32(0), true, "", "length 0"},
      {LE32(-5), true, "", "a negative length"},
      {LE32(5) + "hello", true, "hello", ""},
      {LE32(5) + "helloEXTRA", true, "hello", "bytes after the block are not read"},
      {LE32(100000) + std::string(100000, 'b'), true, std::string(100000, 'b'), "arrives in many reads"},
      {LE32(10) + "abc", false, "", "closed before the block is complete"},
      {std::string("\x05\x00", 2), false, "", "closed inside the length"},
      {"", false, "", "closed without a reply"},
      {LE32(static_cast<int32_t>(kMaxPipeBlock + 1)) + "abc", false, "", "longer than a block may be"},
      {LE32(0x7ffffff0) + "abc", false, "", "a huge length"},
  };
  for (const Case& c : cases) {
    ScriptedPipe pipe(PipePath("B"), 1, c.reply);
    PipeClient client("B");
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.WriteString("?"));
    std::string got = "sentinel";
    EXPECT_EQ(client.ReadBlock(got), c.ok) << c.why;
    EXPECT_EQ(got, c.want) << c.why;
  }
}

TEST_F(PipeClientTest, SilentComponentTimesOut) {
  // Must precede the client, which copies its I/O time-out when constructed. The two reads below
  // then wait about 50 ms each.
  SetPipeTimeouts({milliseconds(50), milliseconds(50)});
  ScriptedPipe pipe(PipePath("S"), 4, "", /*hold=*/true);
  PipeClient c("S");
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.WriteString("ping"));
  std::string s;
  EXPECT_FALSE(c.ReadString(s, 2048));
  EXPECT_FALSE(c.ReadBlock(s));
}

// How long `f` took.
template <typename F>
std::chrono::milliseconds Timed(F f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

// Each pause is shorter than the 2 s I/O time-out, so no single read would fail by itself; only
// the deadline over the whole reply can end it. The announced 16000000 is below kMaxPipeBlock
// (16777216), so the length is accepted and the body is really read.
TEST_F(PipeClientTest, DrippingReplyEndsAtItsDeadline) {
  struct Case {
    int32_t announced;
    size_t body;         // bytes the component drips before it closes
    milliseconds pause;  // between two of them, always below the I/O time-out
    uint32_t floor;
    const char* why;
  } cases[] = {
      // Deadline 2 s + 10 ms at the default floor, whatever the length
      // announced (16 MB would be 65 minutes); the 40 bytes would take 20 s.
      {16000000, 40, milliseconds(500), 0, "16 MB announced, one byte sent every 0.5 s"},
      // Deadline 2 s + 5 ms at the default floor; the reply would take 10 s.
      {20, 20, milliseconds(500), 0, "a short reply dripped"},
  };
  for (const Case& c : cases) {
    SetPipeTimeouts({milliseconds(2000), milliseconds(2000), c.floor});
    DrippingPipe pipe(PipePath("D"), 1, LE32(c.announced), std::string(c.body, '1'), c.pause);
    ASSERT_TRUE(pipe.listening());
    PipeClient client("D");
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.WriteString("?"));
    std::string got = "sentinel";
    bool ok = true;
    const milliseconds took = Timed([&] { ok = client.ReadBlock(got); });
    EXPECT_FALSE(ok) << c.why;
    EXPECT_EQ(got, "") << c.why;
    EXPECT_TRUE(client.answer_timed_out()) << c.why;
    EXPECT_GE(took, milliseconds(1900)) << c.why << ": ended before its deadline";
    // The bound lies below the 10 s that the shorter reply needs, so a reader that waited for all
    // of it would fail here.
    EXPECT_LT(took, milliseconds(8000)) << c.why << ": the dripping component held the reader past the deadline";
  }
}

TEST_F(PipeClientTest, ReplyWithinItsDeadlineIsRead) {
  // The control: 40 bytes at one every 10 ms, well within 2 s + 40 bytes at
  // the floor.
  SetPipeTimeouts({milliseconds(2000), milliseconds(2000)});
  DrippingPipe pipe(PipePath("Q"), 1, LE32(40), std::string(40, 'q'), milliseconds(10));
  PipeClient client("Q");
  // Also covers the connection, since writing a non-empty string fails on an unconnected client.
  ASSERT_TRUE(client.WriteString("?"));
  std::string got;
  EXPECT_TRUE(client.ReadBlock(got));
  EXPECT_EQ(got, std::string(40, 'q'));
  EXPECT_FALSE(client.answer_timed_out());
}

TEST_F(PipeClientTest, ReadBlockHonoursTheCallersBound) {
  ScriptedPipe pipe(PipePath("M"), 1, LE32(10) + "0123456789");
  PipeClient client("M");
  ASSERT_TRUE(client.WriteString("?"));
  std::string got = "sentinel";
  EXPECT_FALSE(client.ReadBlock(got, 9)) << "a reply longer than the caller reads";
  EXPECT_EQ(got, "");
  // Tells a refused length from a missed deadline: 10 > 9 fails straight after the four length
  // bytes.
  EXPECT_FALSE(client.answer_timed_out());
  // A fresh pipe and client, because the refused body was never read from the first connection. A
  // bound equal to the length is accepted.
  ScriptedPipe again(PipePath("N"), 1, LE32(10) + "0123456789");
  PipeClient exact("N");
  ASSERT_TRUE(exact.WriteString("?"));
  EXPECT_TRUE(exact.ReadBlock(got, 10));
  EXPECT_EQ(got, "0123456789");
}

TEST_F(PipeClientTest, BusyPipeIsWaitedForOnce) {
  SetPipeTimeouts({milliseconds(2000), milliseconds(50)});
  int listener = ListenAtForTest(PipePath("Busy"), 0);
  ASSERT_GE(listener, 0);
  // Nobody accepts: fill the queue of pending connections.
  std::vector<PipeClient*> queued;
  for (int i = 0; i < 16; ++i) {
    // On the heap because a PipeClient can be neither copied nor moved. Each connected one
    // occupies a place in the queue until it is deleted; the first to find no room gives up after
    // the 50 ms busy wait and ends the loop.
    auto* c = new PipeClient("Busy");
    if (!c->Connected()) {
      delete c;
      break;
    }
    queued.push_back(c);
  }
  ASSERT_LT(queued.size(), 16u) << "the queue never filled";
  EXPECT_FALSE(PipeClient("Busy").Connected()) << "busy for longer than the wait";

  // Room appears during the wait: the client gets through.
  SetPipeTimeouts({milliseconds(2000), milliseconds(5000)});
  std::thread taker([&] {
    // The delay lets the client below meet the full queue first, so that it connects through the
    // waiting retry. Accepting one pending connection then frees a place.
    std::this_thread::sleep_for(milliseconds(50));
    int conn = accept(listener, nullptr, nullptr);
    if (conn >= 0) close(conn);
  });
  EXPECT_TRUE(PipeClient("Busy").Connected());
  // Joined before the listener is closed, as the thread uses it by reference.
  taker.join();
  for (PipeClient* c : queued) delete c;
  close(listener);
}

TEST_F(PipeClientTest, TimeoutsAreAtLeastOneMillisecond) {
  // Both values are raised by max(1, value), so 0 and -3 become 1 ms. The returned limits are
  // those from SetUp.
  PipeTimeouts previous = SetPipeTimeouts({milliseconds(0), milliseconds(-3)});
  EXPECT_EQ(previous.io, milliseconds(2000));
  EXPECT_EQ(GetPipeTimeouts().io, milliseconds(1));
  EXPECT_EQ(GetPipeTimeouts().busy_wait, milliseconds(1));
  EXPECT_EQ(GetPipeTimeouts().floor_bytes_per_second, base::kAnswerFloorBytesPerSecond) << "floor 0 is the default";
}

// The tests fork while the fake servers run: a child must never find a
// server thread stopped in the middle of its work (an allocator lock it held
// would stay held in the child for good). Each fork waits until the thread
// stands at a checkpoint.
TEST(ForkGateTest, AForkFindsTheServerThreadAtACheckpoint) {
  std::atomic<bool> stop{false}, busy{false};
  ForkGate gate;
  std::thread worker([&] {
    while (!stop) {
      gate.Checkpoint();
      busy = true;
      std::vector<std::string> work;
      // Strings of 100 to 299 bytes, long enough to need the heap, keep the allocator busy between
      // checkpoints.
      for (int i = 0; i < 200; ++i) work.emplace_back(100 + i, 'x');
      busy = false;
    }
    // Without this the final fork could wait for a checkpoint that a finished thread never
    // reaches.
    gate.Ended();
  });
  // Repeated because a single fork could miss the busy stretch by luck.
  for (int round = 0; round < 50; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child sees its own copy of the flag, frozen at the fork. Exit code 1 means caught
      // mid-work, 2 that the nested fork or its wait failed; _exit keeps the child from running
      // the test program's exit handlers.
      if (busy) _exit(1);
      // A fork in the child waits for no thread: the child has none.
      alarm(10);
      // If this fork hangs, the alarm kills the child by signal, and the parent's WIFEXITED check
      // fails instead of the test blocking.
      const pid_t grandchild = fork();
      if (grandchild == 0) _exit(0);
      int status = 0;
      _exit(grandchild > 0 && waitpid(grandchild, &status, 0) == grandchild ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "round " << round << ": forked mid-work, or the child could not fork";
  }
  stop = true;
  worker.join();
  const pid_t after = fork();
  ASSERT_GE(after, 0);
  if (after == 0) _exit(0);
  int status = 0;
  EXPECT_EQ(waitpid(after, &status, 0), after) << "an ended thread holds no fork back";
}

}  // namespace
}  // namespace net
