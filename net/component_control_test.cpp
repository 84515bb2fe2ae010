/*
 * Exercises how commands reach the program's components: through the replaceable process-wide
 * channel, through window sockets, and through the start, stop and kill calls. The fixture gives
 * each test its own run folder and an empty installation folder. On top of that a test makes a
 * component look alive by listening at its window socket or by writing a pid file, or makes it
 * look installed by a registry entry. The channel, the pipe time-outs, the wait limit and the
 * clock are shared by the process, so a test that replaces one puts the old one back for the tests
 * after it.
 */
#include "net/component_control.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/test_support.h"
#include "net/component_requests.h"
#include "net/components.h"
#include "net/fake_pipe_server_for_test.h"
#include "net/pipe_client.h"
#include "platform/registry.h"
#include "platform/run_dir.h"
#include "platform/run_folder_for_test.h"
#include "platform/services.h"
#include "store/config/config.h"

namespace net {
namespace {

// Records the requests given to it.
class RecordingChannel final : public ComponentChannel {
 public:
  bool NotifyService(uint8_t c, uint32_t msg, uint32_t w, uint32_t l) override {
    calls.push_back("notify " + Args(c, msg, w, l));
    return true;
  }
  int32_t SendComponentMessage(uint8_t c, uint32_t msg, uint32_t w, uint32_t l) override {
    calls.push_back("send " + Args(c, msg, w, l));
    // 7 is neither the 0 of a failure nor the 1 of a plain success, so a test that sees it knows
    // the channel's own answer was passed through.
    return 7;
  }
  bool PostComponentMessage(uint8_t c, uint32_t msg, uint32_t w, uint32_t l) override {
    calls.push_back("post " + Args(c, msg, w, l));
    return true;
  }
  // std::to_string takes the uint8_t as an int, so component 2 is written as "2" and not as the
  // character with code 2.
  static std::string Args(uint8_t c, uint32_t msg, uint32_t w, uint32_t l) {
    return std::to_string(c) + " " + std::to_string(msg) + " " + std::to_string(w) + " " + std::to_string(l);
  }
  std::vector<std::string> calls;
};

// A window socket that accepts connections (nobody serves them).
int WindowAt(const std::string& window_class) { return ListenAtForTest(*platform::WindowSocketPath(window_class), 64); }

class ComponentControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // folder path.
    ASSERT_FALSE(dir_.path().empty());
    run_ = dir_.path() + "/run";
    ASSERT_TRUE(platform::UseRunFolderForTest(dir_.path()));
    mkdir((dir_.path() + "/install").c_str(), 0755);
    // Set anew for each test because the setting outlives a test: the kill test below ends with a
    // relative folder in force.
    store::SetInstallFolders(dir_.path() + "/install");
  }
  // Runs before the fixture's members are destroyed, so the run folder is given up while dir_
  // still exists.
  void TearDown() override { platform::ForgetRunFolderForTest(); }
  base::TempDirForTest dir_;
  std::string run_;
};

TEST_F(ComponentControlTest, ChannelSeamRoutesTheRequests) {
  RecordingChannel recording;
  ComponentChannel* previous = SetComponentChannel(&recording);
  EXPECT_EQ(previous, nullptr) << "the default channel is in force";
  EXPECT_TRUE(NotifyService(2, 1299, 0, 0));
  EXPECT_EQ(SendComponentMessage(0, 1280, 1, 2), 7);
  EXPECT_TRUE(PostComponentMessage(1, 1536, 2, 0));
  EXPECT_EQ(recording.calls, (std::vector<std::string>{"notify 2 1299 0 0", "send 0 1280 1 2", "post 1 1536 2 0"}));
  // The recording channel is a local object, so it must be taken out of force before the test
  // returns, or later requests would go to a destroyed object. The returned pointer also shows
  // that it was in force until now.
  EXPECT_EQ(SetComponentChannel(nullptr), &recording);
}

TEST_F(ComponentControlTest, NothingRunsNothingIsReached) {
  for (uint8_t id : {0, 1, 2, 3, 4, 5, 6, 8, 10, 12, 200}) {
    // int{id} makes a failure print the number; a uint8_t would be streamed as a character.
    EXPECT_FALSE(IsComponentRunning(id, kServiceRunning)) << "id " << int{id};
    EXPECT_FALSE(FindComponentWindow(id)) << "id " << int{id};
    EXPECT_FALSE(NotifyService(id, WM_SERVERCOMMAND, 0, 0)) << "id " << int{id};
    EXPECT_EQ(SendComponentMessage(id, WM_SERVERCOMMAND, 0, 0), 0) << "id " << int{id};
    EXPECT_FALSE(PostComponentMessage(id, WM_WAKEUP, 0, 0)) << "id " << int{id};
  }
  // Two calls must give the same object, not a new channel each time.
  EXPECT_EQ(&DefaultComponentChannel(), &DefaultComponentChannel());
}

TEST_F(ComponentControlTest, WindowOrServiceMakesAComponentRun) {
  int window = WindowAt("TPOP3Form");
  ASSERT_GE(window, 0);
  EXPECT_TRUE(FindComponentWindow(kComponentPop3));
  EXPECT_TRUE(FindComponentWindow(kComponentImap)) << "IMAP is served by the POP3 program";
  EXPECT_TRUE(IsComponentRunning(kComponentPop3, kServiceRunning)) << "started by hand as a program";
  EXPECT_FALSE(IsComponentRunning(kComponentSmtp, kServiceRunning));

  // The folder of the windows may be written by others: nothing there counts.
  ASSERT_EQ(chmod((run_ + "/window").c_str(), 0777), 0);
  // The socket found a few lines above is still listening, so only the mode of the folder can turn
  // the answer to false.
  EXPECT_FALSE(FindComponentWindow(kComponentPop3));
  ASSERT_EQ(chmod((run_ + "/window").c_str(), 0700), 0);
  close(window);

  // The test's own process id is sure to belong to a live process. SMTP has no window here, so the
  // pid file alone makes it count as running.
  base::WriteFileForTest(run_ + "/BrakmontSMTP.pid", std::to_string(getpid()));
  EXPECT_TRUE(IsComponentRunning(kComponentSmtp, kServiceRunning));
  EXPECT_FALSE(IsComponentRunning(kComponentSmtp, kServiceStopped));
  // An entry with an ImagePath and no pid file is the installed but stopped case: the stopped
  // query is true and the running query false.
  ASSERT_TRUE(
      platform::RegistryWriteString(std::string(platform::kServicesKey) + "BrakmontIM", "ImagePath", "/bin/true").ok());
  EXPECT_TRUE(IsComponentRunning(kComponentIm, kServiceStopped)) << "installed, not running";
  EXPECT_FALSE(IsComponentRunning(kComponentIm, kServiceRunning));
  EXPECT_FALSE(IsComponentRunning(kComponentIm, 2)) << "other states only test the window";
}

TEST_F(ComponentControlTest, PostAndSendNeedAWindow) {
  EXPECT_FALSE(PostWindowMessage(kComponentSmtp, WM_WAKEUP, 0, 0));
  EXPECT_EQ(SendWindowMessage(kComponentSmtp, WM_SERVERCOMMAND, 0, 0), 0);
}

TEST_F(ComponentControlTest, SentMessageAnswerComesWithinItsDeadline) {
  // The 4-byte answer, one byte every `pause`: each within the 1 s I/O
  // time-out, but the whole answer must come within about that time too.
  const PipeTimeouts saved = SetPipeTimeouts({std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)});
  const std::string window = *platform::WindowSocketPath(GetComponentWindowClass(kComponentSmtp));
  // The length must be given: built from the literal alone, the string would end at the first zero
  // byte and hold one byte instead of four.
  const std::string seven("\x07\x00\x00\x00", 4);
  struct Case {
    std::chrono::milliseconds pause;
    int32_t want;
    const char* why;
  } cases[] = {
      {std::chrono::milliseconds(800), 0, "dripped over 2.4 s: no answer"},
      {std::chrono::milliseconds(10), 7, "the control: the answer in time"},
  };
  // Four bytes have three pauses between them. At 800 ms each gap stays below the 1000 ms limit
  // but the whole takes 2400 ms, so only a limit on the total can stop it; at 10 ms the whole
  // takes about 30 ms.
  for (const Case& c : cases) {
    DrippingPipe pipe(window, kPipeRequestSize, "", seven, c.pause);
    // With no listener the call would return 0 as well, and the slow case would pass without
    // testing the deadline.
    ASSERT_TRUE(pipe.listening());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendWindowMessage(kComponentSmtp, WM_SERVERCOMMAND, 0, 0), c.want) << c.why;
    // 2000 ms lies between the 1000 ms limit and the 2400 ms of the full drip, so a client that
    // waits for the last byte fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000)) << c.why;
  }
  SetPipeTimeouts(saved);
}

TEST_F(ComponentControlTest, StartWithoutProgramStartsNothingAndWaitsOnTheClock) {
  base::ManualClock clock;
  // Declared after the clock and so destroyed before it: the manual clock is never in force once
  // it is gone.
  base::ScopedClock use(clock);
  const auto before = clock.MonotonicNow();
  // Action 0 starts and action 1 stops. An unchanged reading of the manual clock afterwards shows
  // that no time was spent waiting on it.
  StartStopComponent(kComponentFtp, 0, true);  // no executable
  EXPECT_EQ(clock.MonotonicNow(), before) << "nothing started, nothing waited for";
  StartStopComponent(kComponentSmtp, 0, true);  // "smtp.exe" missing in the installation
  EXPECT_EQ(clock.MonotonicNow(), before);
  StartStopComponent(kComponentSmtp, 1, true);  // no window: nothing to stop
  StartStopComponent(kComponentSmtp, 7, true);  // no such action
  EXPECT_EQ(clock.MonotonicNow(), before);
  EXPECT_FALSE(IsComponentRunning(kComponentSmtp, kServiceRunning));
}

TEST_F(ComponentControlTest, WindowThatNeverClosesIsWaitedForUntilTheDeadline) {
  // The socket stays open for the whole test, so the window never goes away and the stop can end
  // only by its deadline.
  int window = WindowAt("TControlForm");
  ASSERT_GE(window, 0);
  base::ManualClock clock;
  base::ScopedClock use(clock);
  uint32_t previous = SetComponentWaitMs(500);
  EXPECT_EQ(previous, kComponentWaitMs);
  const auto before = clock.MonotonicNow();
  // Nobody answers the WM_CLOSE: shorten the I/O limit as well.
  PipeTimeouts saved = SetPipeTimeouts({std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
  StartStopComponent(kComponentControl, 1, true);
  SetPipeTimeouts(saved);
  // Measured on the manual clock, not in real time. A result from 500 to 520 ms passes, which
  // leaves room for a small overshoot but not for a second round of waiting.
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock.MonotonicNow() - before);
  EXPECT_GE(waited.count(), 500);
  EXPECT_LE(waited.count(), 520) << "the wait ends at the deadline";
  SetComponentWaitMs(previous);
  close(window);
}

TEST_F(ComponentControlTest, KillByNameRefusesWhatIsNotAFullPath) {
  EXPECT_FALSE(KillProcessByName(""));
  EXPECT_FALSE(KillProcessByName("../smtp.exe"));
  EXPECT_FALSE(KillProcessByName("a/b"));
  // This name passes as a bare file name, unlike the ones above, and fails only because no such
  // program runs from the installation folder. The two cases below take away a usable folder
  // instead.
  EXPECT_FALSE(KillProcessByName("smtp.exe")) << "nothing runs from the installation";
  store::SetInstallFolders("");
  EXPECT_FALSE(KillProcessByName("smtp.exe")) << "no installation folder";
  store::SetInstallFolders("relative\\folder");
  EXPECT_FALSE(KillProcessByName("smtp.exe")) << "a relative folder";
}

}  // namespace
}  // namespace net
