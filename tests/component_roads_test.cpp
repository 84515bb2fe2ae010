// The roads from the management library to the running components, against
// fake components (tests/fake_component.py) that record every request byte
// for byte, and against dummy programs for start and stop.
//
// This program is also its own dummy component, so that a copy of it has an
// executable of its own (found by its full path):
//   component_roads_test --dummy-component PIDFILE
//       a service: writes its pid to PIDFILE, ignores SIGTERM, lives <= 60 s
//   component_roads_test /systray
//       a windowed program, as a windowed start runs it: serves the window
//       $MAILSUITE_RUN_DIR/window/$MAILSUITE_TEST_DUMMY_WINDOW, answers sent
//       messages with 1 and ends on WM_CLOSE; lives <= 60 s
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/api_object.h"
#include "api/domain_exports.h"
#include "api/library.h"
#include "api/statistics_object.h"
#include "base/files/process.h"
#include "base/test_support.h"
#include "net/component_control.h"
#include "net/component_requests.h"
#include "net/components.h"
#include "net/pipe_client.h"
#include "platform/registry.h"
#include "platform/run_dir.h"
#include "platform/services.h"
#include "platform/unix_socket.h"
#include "store/config/config.h"
#include "store/config/locks.h"
#include "store/domains/remote_accounts.h"
#include "tests/run_capture.h"

namespace {

using std::chrono::milliseconds;

// ---------------------------------------------------------------- frames
// Built from the field list by plain byte arithmetic, independently of the
// library's encoder: lower-case hex of little-endian 32-bit fields.

std::string Hex32(uint32_t v) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    unsigned b = (v >> (8 * i)) & 0xff;
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string HexBytes(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// code, msg, wparam, lparam, result 0
std::string Frame(uint32_t code, uint32_t msg, uint32_t wparam, uint32_t lparam) {
  return Hex32(code) + Hex32(msg) + Hex32(wparam) + Hex32(lparam) + Hex32(0);
}
std::string Pipe(const std::string& hex) { return "pipe " + hex; }
std::string Window(const std::string& hex) { return "window " + hex; }

// ----------------------------------------------------------- processes

bool Eventually(const std::function<bool()>& done, int tries = 2000) {
  for (int i = 0; i < tries; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return done();
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Sends `sig` and waits; a child still there after ten seconds is killed, so
// a stuck fake fails its test instead of hanging the run.
void EndChild(pid_t pid, int sig) {
  if (pid <= 0) return;
  kill(pid, sig);
  if (Eventually([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 1000)) return;
  ADD_FAILURE() << "child " << pid << " ignored signal " << sig;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// One fake component (a child process) recording into its own file.
class FakeComponent {
 public:
  FakeComponent(const std::string& run, const std::string& records, uint8_t id, std::vector<std::string> extra = {})
      : run_(run), service_(net::GetComponentServiceName(id, 0)), window_(net::GetComponentWindowClass(id)) {
    record_ = records + "/" + service_ + ".rec";
    // -I -S: the standard library alone, without site start-up.
    std::vector<std::string> argv = {MAILSUITE_PYTHON, "-I",    "-S",        MAILSUITE_FAKE_COMPONENT,
                                     "--run-dir",      run,     "--service", service_,
                                     "--window",       window_, "--record",  record_};
    bool pid_file = true;
    for (const std::string& e : extra) {
      argv.push_back(e);
      if (e == "--no-pid") pid_file = false;
    }
    pid_ = Spawn(argv);
    // Ready when its pid file names it, or else its window accepts.
    ready_ = Eventually(
        [&] {
          if (pid_file) return base::ReadFileForTest(run + "/" + service_ + ".pid") == std::to_string(pid_) + "\n";
          return platform::ConnectUnix(*platform::WindowSocketPath(window_), milliseconds(0)).ok();
        },
        6000);
  }
  ~FakeComponent() { Stop(); }
  void Stop() {
    EndChild(pid_, SIGTERM);
    pid_ = -1;
  }
  bool ready() const { return ready_; }
  std::vector<std::string> Records() const { return ReadLines(record_); }
  // Waits until at least `n` requests are recorded and returns them.
  std::vector<std::string> RecordsAtLeast(size_t n) const {
    Eventually([&] { return Records().size() >= n; }, 3000);
    return Records();
  }

 private:
  std::string run_, service_, window_, record_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Records the order of the requests and passes them to the real channel.
class OrderChannel final : public net::ComponentChannel {
 public:
  OrderChannel() : previous_(net::SetComponentChannel(this)) {}
  ~OrderChannel() override { net::SetComponentChannel(previous_); }
  bool NotifyService(uint8_t c, uint32_t msg, uint32_t w, uint32_t l) override {
    bool r = net::DefaultComponentChannel().NotifyService(c, msg, w, l);
    calls.push_back(std::to_string(c) + (r ? " reached" : " not reached"));
    return r;
  }
  int32_t SendComponentMessage(uint8_t c, uint32_t msg, uint32_t w, uint32_t l) override {
    calls.push_back(std::to_string(c) + " send");
    return net::DefaultComponentChannel().SendComponentMessage(c, msg, w, l);
  }
  bool PostComponentMessage(uint8_t c, uint32_t msg, uint32_t w, uint32_t l) override {
    calls.push_back(std::to_string(c) + " post");
    return net::DefaultComponentChannel().PostComponentMessage(c, msg, w, l);
  }
  std::vector<std::string> calls;

 private:
  net::ComponentChannel* previous_;
};

// Each test has its own run folder, registry and installation.
class ComponentRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    run_ = dir_.path() + "/run";
    records_ = dir_.path() + "/records";
    install_ = dir_.path() + "/install";
    setenv("MAILSUITE_RUN_DIR", run_.c_str(), 1);
    setenv("MAILSUITE_REGISTRY", (dir_.path() + "/registry.ini").c_str(), 1);
    ASSERT_TRUE(platform::EnsureRunDir().ok());
    mkdir(records_.c_str(), 0700);
    mkdir(install_.c_str(), 0755);
    store::CreateLocks(true);
    store::SetInstallFolders(install_);
    saved_timeouts_ = net::SetPipeTimeouts({milliseconds(5000), milliseconds(5000)});
  }
  void TearDown() override {
    net::SetPipeTimeouts(saved_timeouts_);
    unsetenv("MAILSUITE_RUN_DIR");
    unsetenv("MAILSUITE_REGISTRY");
  }
  std::unique_ptr<FakeComponent> Start(uint8_t id, std::vector<std::string> extra = {}) {
    auto fake = std::make_unique<FakeComponent>(run_, records_, id, std::move(extra));
    EXPECT_TRUE(fake->ready()) << "component " << int{id} << " did not come up";
    return fake;
  }
  // A copy of this program at `path`, to run as a dummy component.
  static void CopySelf(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file("/proc/self/exe", path, std::filesystem::copy_options::overwrite_existing);
    chmod(path.c_str(), 0755);
  }

  base::TempDirForTest dir_;
  std::string run_, records_, install_;
  net::PipeTimeouts saved_timeouts_;
};

TEST_F(ComponentRoads, UpdateConfigurationTellsTheRunningComponentsInOrder) {
  auto smtp = Start(net::kComponentSmtp);
  auto pop3 = Start(net::kComponentPop3);
  auto control = Start(net::kComponentControl);
  auto groupware = Start(net::kComponentGroupWare);
  // IM does not run: it must receive nothing.
  OrderChannel order;
  EXPECT_EQ(api::UpdateConfigurationNow(), 1) << "Control's result";
  EXPECT_EQ(order.calls,
            (std::vector<std::string>{"0 reached", "1 reached", "4 reached", "3 not reached", "2 reached"}));
  const std::string reload = Pipe(Frame(4096, 1280, 0, 0));
  for (FakeComponent* f : {smtp.get(), pop3.get(), control.get(), groupware.get()}) {
    EXPECT_EQ(f->RecordsAtLeast(1), std::vector<std::string>{reload}) << "one posted request by pipe";
  }
  EXPECT_FALSE(std::filesystem::exists(records_ + "/BrakmontIM.rec"));

  EXPECT_EQ(api::ReloadServicesNow(), 1);
  EXPECT_EQ(control->RecordsAtLeast(2), (std::vector<std::string>{reload, Pipe(Frame(4096, 1299, 0, 0))}));

  // Control gone: the others are still told, the result is Control's.
  control->Stop();
  order.calls.clear();
  EXPECT_EQ(api::UpdateConfigurationNow(), 0);
  EXPECT_EQ(order.calls,
            (std::vector<std::string>{"0 reached", "1 reached", "4 reached", "3 not reached", "2 not reached"}));
  EXPECT_EQ(smtp->RecordsAtLeast(2), (std::vector<std::string>{reload, reload}));
  EXPECT_EQ(api::ReloadServicesNow(), 0);
}

// Adding a domain saves the configuration and tells each running component
// once: every notice makes a component reload its whole configuration.
TEST_F(ComponentRoads, AddDomainTellsEachComponentOnce) {
  mkdir((install_ + "/config").c_str(), 0755);
  base::WriteFileForTest(install_ + "/config/settings.cfg", "");
  api::ResetLibraryForTest();
  ASSERT_EQ(api::InitLibrary(install_), 0);
  auto smtp = Start(net::kComponentSmtp);
  auto control = Start(net::kComponentControl);
  std::vector<std::byte> record(913);
  ASSERT_EQ(api::AddDomainImpl("once.example", record.data(), 913), 0);
  const std::string reload = Pipe(Frame(4096, 1280, 0, 0));
  for (FakeComponent* f : {smtp.get(), control.get()}) {
    EXPECT_EQ(f->RecordsAtLeast(1), std::vector<std::string>{reload});
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(f->RecordsAtLeast(1), std::vector<std::string>{reload}) << "no second notice";
  }
  EXPECT_EQ(api::GetDomainIndexImpl("once.example"), 0);
  api::ResetLibraryForTest();
}

TEST_F(ComponentRoads, OnlySmtpRunningGivesFalse) {
  auto smtp = Start(net::kComponentSmtp);
  EXPECT_EQ(api::UpdateConfigurationNow(), 0);
  EXPECT_EQ(smtp->RecordsAtLeast(1), std::vector<std::string>{Pipe(Frame(4096, 1280, 0, 0))});
}

TEST_F(ComponentRoads, WindowedProgramCountsAsRunningAndIsToldByPipe) {
  // Started by hand as a program: no pid file, but a window.
  auto im = Start(net::kComponentIm, {"--no-pid"});
  EXPECT_TRUE(net::IsComponentRunning(net::kComponentIm, net::kServiceRunning));
  EXPECT_TRUE(net::NotifyService(net::kComponentIm, net::WM_IMNEWMESSAGE, 77, 0));
  EXPECT_EQ(im->RecordsAtLeast(1), std::vector<std::string>{Pipe(Frame(4096, 1281, 77, 0))})
      << "the window probe sends nothing and is not recorded";
}

TEST_F(ComponentRoads, PostedAndWindowMessagesReachTheWindow) {
  auto smtp = Start(net::kComponentSmtp, {"--window-result", "77"});
  auto pop3 = Start(net::kComponentPop3);
  auto control = Start(net::kComponentControl);
  auto im = Start(net::kComponentIm);
  auto groupware = Start(net::kComponentGroupWare);

  EXPECT_TRUE(net::PostComponentMessage(net::kComponentSmtp, net::WM_WAKEUP, 0, 0));
  ASSERT_EQ(smtp->RecordsAtLeast(1).size(), 1u);
  EXPECT_TRUE(net::PostComponentMessage(net::kComponentPop3, net::WM_WAKEUP, 2, 0));
  ASSERT_EQ(pop3->RecordsAtLeast(1).size(), 1u);
  EXPECT_TRUE(net::PostComponentMessage(net::kComponentControl, net::WM_CONNECTNOW, 0, 0));
  ASSERT_EQ(control->RecordsAtLeast(1).size(), 1u);
  EXPECT_EQ(net::SendComponentMessage(net::kComponentSmtp, net::WM_SPAMINDEX, 3, 0), 77);

  // After a configuration restore: window messages only, Control included.
  store::NotifyServices(true);
  const std::string reload = Window(Frame(4099, 1280, 0, 0));
  EXPECT_EQ(smtp->Records(),
            (std::vector<std::string>{Window(Frame(4096, 1536, 0, 0)), Window(Frame(4099, 1440, 3, 0)), reload}));
  EXPECT_EQ(pop3->Records(), (std::vector<std::string>{Window(Frame(4096, 1536, 2, 0)), reload}));
  EXPECT_EQ(control->Records(), (std::vector<std::string>{Window(Frame(4096, 1290, 0, 0)), reload}));
  EXPECT_EQ(im->Records(), std::vector<std::string>{reload});
  EXPECT_EQ(groupware->Records(), std::vector<std::string>{reload});

  // The pipe road for the same component.
  EXPECT_TRUE(net::NotifyService(net::kComponentControl, net::WM_SERVERCOMMAND, 7, (3u << 16) | 9u));
  EXPECT_EQ(control->RecordsAtLeast(3).back(), Pipe(Frame(4096, 1280, 7, 0x00030009)));
}

TEST_F(ComponentRoads, NothingGoesThroughAnUnsafeRunFolder) {
  auto control = Start(net::kComponentControl);
  ASSERT_EQ(chmod(run_.c_str(), 0777), 0);
  EXPECT_FALSE(net::IsComponentRunning(net::kComponentControl, net::kServiceRunning));
  EXPECT_FALSE(net::NotifyService(net::kComponentControl, net::WM_RELOADSERVICES, 0, 0));
  EXPECT_FALSE(net::PostComponentMessage(net::kComponentControl, net::WM_CONNECTNOW, 0, 0));
  ASSERT_EQ(chmod(run_.c_str(), 0700), 0);
  ASSERT_EQ(chmod((run_ + "/pipe").c_str(), 0707), 0);
  EXPECT_EQ(net::SendPipeRequest(net::kComponentControl, 1299, 0, 0, false), 0);
  ASSERT_EQ(chmod((run_ + "/pipe").c_str(), 0700), 0);
  EXPECT_TRUE(net::NotifyService(net::kComponentControl, net::WM_RELOADSERVICES, 0, 0));
  EXPECT_EQ(control->RecordsAtLeast(1), std::vector<std::string>{Pipe(Frame(4096, 1299, 0, 0))})
      << "only the request made through a safe folder arrived";
}

// The statistics block the SMTP fake serves, from the field list.
struct StatsCase {
  int32_t id;
  size_t offset;
  size_t width;
  int64_t value;
};
const StatsCase kStats[] = {
    {25, 0, 4, 0x01020304},
    {1, 16, 8, int64_t{5} << 33},
    {2, 24, 8, 1023},
    {3, 32, 8, int64_t{1} << 50},
    {4, 40, 8, 4096},
    {5, 48, 4, -5},
    {6, 52, 4, 6},
    {7, 56, 4, 7},
    {8, 60, 4, 8},
    {23, 64, 4, 23},
    {24, 68, 4, 24},
    {11, 72, 4, 11},
    {12, 76, 4, 12},
    {13, 80, 4, 13},
    {14, 84, 4, 14},
    {15, 88, 4, 15},
    {16, 92, 4, 16},
    {17, 96, 4, 17},
    {18, 100, 4, 18},
    {19, 104, 4, 19},
    {20, 108, 4, 20},
    {21, 112, 4, 21},
    {22, 116, 4, 0x7fffffff},
};

std::string StatsBlockHex(int64_t bump, double start) {
  std::string block(120, '\0');
  for (const StatsCase& s : kStats) {
    uint64_t v = static_cast<uint64_t>(s.value + bump);
    for (size_t i = 0; i < s.width; ++i) block[s.offset + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
  uint64_t bits = std::bit_cast<uint64_t>(start);
  for (size_t i = 0; i < 8; ++i) block[8 + i] = static_cast<char>((bits >> (8 * i)) & 0xff);
  block[4] = 'R';  // the word nobody reads
  return HexBytes(block);
}

TEST_F(ComponentRoads, StatisticsBlockIsReadAndWritten) {
  auto smtp = Start(net::kComponentSmtp, {"--stats-hex", StatsBlockHex(0, 45123.5)});
  net::StatisticsRecord rec;
  ASSERT_TRUE(net::GetServiceStatistics(net::kComponentSmtp, rec));
  for (const StatsCase& s : kStats) {
    EXPECT_EQ(rec.Counter(s.id), s.value) << "statistic " << s.id;
  }
  EXPECT_EQ(rec.StartTime(), 45123.5);
  EXPECT_EQ(smtp->Records(), std::vector<std::string>{Pipe(Hex32(4098) + "00")});

  // Written back with every counter one higher: the bytes are as listed,
  // and the component serves them from then on.
  for (const StatsCase& s : kStats) ASSERT_TRUE(rec.SetCounter(s.id, s.value + 1));
  rec.SetStartTime(45200.25);
  ASSERT_TRUE(net::SetServiceStatistics(net::kComponentSmtp, rec));
  std::string written = StatsBlockHex(1, 45200.25);
  EXPECT_EQ(smtp->Records().back(), Pipe(Hex32(4102) + "00" + written));
  net::StatisticsRecord again;
  ASSERT_TRUE(net::GetServiceStatistics(net::kComponentSmtp, again));
  EXPECT_EQ(HexBytes(std::string(reinterpret_cast<const char*>(again.span().data()), 120)), written);
}

TEST_F(ComponentRoads, FunctionCallFraming) {
  auto groupware = Start(net::kComponentGroupWare, {"--call-reply", "1"});
  EXPECT_TRUE(net::IsAddressBookEmail("john@example.com", "x@y.org", 2));
  // Base64 of the texts, as Python's base64 module writes them.
  const std::string text = "SXNBZGRyZXNzQm9va0VtYWls;am9obkBleGFtcGxlLmNvbQ==;eEB5Lm9yZw==;Mg==;";
  EXPECT_EQ(
      groupware->Records(),
      std::vector<std::string>{Pipe(Hex32(4105) + Hex32(static_cast<uint32_t>(4 + text.size())) + HexBytes(text))});
  std::string reply = "sentinel";
  ASSERT_TRUE(net::CallGroupWareFunction("F", "", "", "", "", reply));
  EXPECT_EQ(reply, "1");
  EXPECT_EQ(groupware->Records().back(), Pipe(Hex32(4105) + Hex32(12) + HexBytes("Rg==;;;;")))
      << "empty arguments: consecutive semicolons";
  groupware->Stop();
  auto empty = Start(net::kComponentGroupWare, {"--call-reply", ""});
  EXPECT_TRUE(net::CallGroupWareFunction("F", "", "", "", "", reply));
  EXPECT_EQ(reply, "");
  EXPECT_FALSE(net::IsAddressBookEmail("john@example.com", "x@y.org", 2));
}

TEST_F(ComponentRoads, Pop3StatusUsesAtMostFortyBytes) {
  std::string status_hex;
  for (int i = 0; i < 64; ++i) status_hex += HexBytes(std::string(1, static_cast<char>('a' + i % 26)));
  auto pop3 = Start(net::kComponentPop3, {"--status-hex", status_hex});
  std::array<std::byte, 40> status{};
  ASSERT_TRUE(net::QueryPop3Status(status));
  EXPECT_EQ(HexBytes(std::string(reinterpret_cast<const char*>(status.data()), 40)), status_hex.substr(0, 80));
  EXPECT_EQ(pop3->Records(), std::vector<std::string>{Pipe(Hex32(4100))});
}

TEST_F(ComponentRoads, MisbehavingComponentsFailWithinTheirTimeOut) {
  net::SetPipeTimeouts({milliseconds(300), milliseconds(300)});
  struct Case {
    const char* mode;
    int32_t send;    // SendPipeRequest with reply
    bool stats;      // GetServiceStatistics
    bool call;       // PipeStringQuery
    int32_t window;  // SendComponentMessage
  } cases[] = {
      {"garbage", 0, true, false, 0},                 // 3 bytes: too short for an answer or a length
      {"close", 0, false, false, 0},                  // closed without a word
      {"huge", 0x7ffffff0, true, false, 0x7ffffff0},  // a length far beyond the bound
      {"silent", 0, false, false, 0},                 // never answers
  };
  for (const Case& c : cases) {
    auto smtp = Start(net::kComponentSmtp, {"--mode", c.mode});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net::SendPipeRequest(net::kComponentSmtp, 1280, 0, 0, true), c.send) << c.mode;
    net::StatisticsRecord rec;
    EXPECT_EQ(net::GetServiceStatistics(net::kComponentSmtp, rec), c.stats) << c.mode;
    std::string reply = "sentinel";
    EXPECT_EQ(net::PipeStringQuery(net::PIPE_CALL, net::kComponentSmtp, "F", "", "", "", "", reply), c.call) << c.mode;
    EXPECT_EQ(reply, "") << c.mode;
    EXPECT_EQ(net::SendComponentMessage(net::kComponentSmtp, 1280, 0, 0), c.window) << c.mode;
    EXPECT_TRUE(net::NotifyService(net::kComponentSmtp, 1280, 0, 0)) << c.mode << ": a post needs no answer";
    // Each of the four waits ends at its 300 ms time-out at the latest.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.mode;
    smtp->Stop();
  }
}

// A component that answers short and keeps the connection open: the reply
// is one read, so no request waits for more bytes until the I/O time-out
// (here the library's own 10 s).
TEST_F(ComponentRoads, AShortReplyOnAHeldConnectionIsTakenAtOnce) {
  net::SetPipeTimeouts({net::kComponentIoTimeout, net::kPipeBusyWait});
  auto smtp = Start(net::kComponentSmtp, {"--mode", "short", "--send-result", "77"});
  const auto elapsed_since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t);
  };

  auto start = std::chrono::steady_clock::now();
  net::StatisticsRecord rec;
  rec.SetCounter(25, -1);  // sentinel: the block is zeroed, then filled
  ASSERT_TRUE(net::GetServiceStatistics(net::kComponentSmtp, rec));
  const milliseconds stats_took = elapsed_since(start);
  EXPECT_LT(stats_took, milliseconds(1000)) << "statistics took " << stats_took.count() << " ms";
  // The fake's block is the bytes 0..119: 8 of them arrived, the rest is 0.
  std::string want(120, '\0');
  for (int i = 0; i < 8; ++i) want[static_cast<size_t>(i)] = static_cast<char>(i);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.span().data()), 120), want);

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(net::SendPipeRequest(net::kComponentSmtp, 1280, 0, 0, true), 77);
  EXPECT_LT(elapsed_since(start), milliseconds(1000)) << "a sent request";

  smtp->Stop();
  std::printf("statistics from a component replying 8 bytes and holding: %lld ms\n",
              static_cast<long long>(stats_took.count()));
}

TEST_F(ComponentRoads, ServiceStartWaitsAndATimedOutStopKillsByFullPath) {
  const std::string exe = install_ + "/smtp.exe";
  const std::string elsewhere = dir_.path() + "/elsewhere/smtp.exe";
  CopySelf(exe);
  CopySelf(elsewhere);
  ASSERT_TRUE(platform::RegistryWriteString(std::string(platform::kServicesKey) + "BrakmontSMTP", "ImagePath",
                                            exe + " --dummy-component " + run_ + "/BrakmontSMTP.pid")
                  .ok());
  // The same short name, another folder: must survive the kill.
  const std::string other_pid_file = dir_.path() + "/elsewhere.pid";
  pid_t other = Spawn({elsewhere, "--dummy-component", other_pid_file});
  ASSERT_TRUE(Eventually([&] { return !base::ReadFileForTest(other_pid_file).empty(); }));

  net::StartStopComponent(net::kComponentSmtp, 0, true);
  EXPECT_TRUE(net::IsComponentRunning(net::kComponentSmtp, net::kServiceRunning)) << "the start waited";
  std::optional<pid_t> service = platform::ServicePid("BrakmontSMTP");
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(platform::FindProcessesByExePath(exe), std::vector<pid_t>{*service});

  // The dummy ignores SIGTERM: the stop runs out of time and kills.
  uint32_t previous = net::SetComponentWaitMs(200);
  net::StartStopComponent(net::kComponentSmtp, 1, true);
  net::SetComponentWaitMs(previous);
  EXPECT_TRUE(Eventually([] { return !platform::ServiceRunning("BrakmontSMTP"); }));
  EXPECT_TRUE(platform::ProcessAlive(other)) << "same short name elsewhere: left alone";
  EndChild(other, SIGKILL);
}

TEST_F(ComponentRoads, StopWithoutWaitNeverKills) {
  const std::string exe = install_ + "/pop3.exe";
  CopySelf(exe);
  ASSERT_TRUE(platform::RegistryWriteString(std::string(platform::kServicesKey) + "BrakmontPOP3", "ImagePath",
                                            exe + " --dummy-component " + run_ + "/BrakmontPOP3.pid")
                  .ok());
  net::SetComponentRunning(net::kComponentImap, true, false);  // IMAP: the POP3 program
  ASSERT_TRUE(Eventually([] { return platform::ServiceRunning("BrakmontPOP3"); }));
  net::SetComponentRunning(net::kComponentImap, false, false);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(platform::ServiceRunning("BrakmontPOP3")) << "SIGTERM is ignored and nothing else happens";
  EXPECT_TRUE(net::KillProcessByName("POP3")) << "capitals, no extension: pop3.exe";
  EXPECT_TRUE(Eventually([] { return !platform::ServiceRunning("BrakmontPOP3"); }));
}

TEST_F(ComponentRoads, WindowedStartAndStop) {
  CopySelf(install_ + "/im.exe");
  setenv("MAILSUITE_TEST_DUMMY_WINDOW", "TIMForm", 1);
  net::StartStopComponent(net::kComponentIm, 0, true);
  EXPECT_TRUE(net::FindComponentWindow(net::kComponentIm)) << "the start waited for the window";
  EXPECT_TRUE(net::IsComponentRunning(net::kComponentIm, net::kServiceRunning));
  EXPECT_EQ(net::SendComponentMessage(net::kComponentIm, 1280, 0, 0), 1);
  net::StartStopComponent(net::kComponentIm, 1, true);
  EXPECT_FALSE(net::FindComponentWindow(net::kComponentIm)) << "the stop waited for the window to go";
  unsetenv("MAILSUITE_TEST_DUMMY_WINDOW");
}

TEST_F(ComponentRoads, HostToolTalksToTheComponents) {
  auto control = Start(net::kComponentControl);
  auto smtp = Start(net::kComponentSmtp, {"--stats-hex", StatsBlockHex(0, 45123.5)});
  auto run = [&](const std::string& args, std::string& out) {
    uint32_t code = 0;
    out.clear();
    EXPECT_TRUE(
        base::RunProcessCapture(std::string(MAILSUITE_APICTL) + " --install " + install_ + " " + args, code, 0, out));
    return code;
  };
  std::string out;
  EXPECT_EQ(run("running control running im", out), 1u) << out;
  EXPECT_EQ(out, "control: running\nim: not running\n");
  EXPECT_EQ(run("notify control 1280 6", out), 0u) << out;
  EXPECT_EQ(out, "notify control 1280 6 0: delivered\n");
  EXPECT_EQ(control->RecordsAtLeast(1), std::vector<std::string>{Pipe(Frame(4096, 1280, 6, 0))});
  EXPECT_EQ(run("notify 3 1281 5", out), 1u) << "IM does not run";
  EXPECT_EQ(run("stats smtp", out), 0u) << out;
  EXPECT_NE(out.find("Counter25  (id 25) = 16909060\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Bytes3     (id  3) = 1125899906842624\n"), std::string::npos) << out;
  EXPECT_NE(out.find("StartTime  (id  0) = 45123.500000\n"), std::string::npos) << out;
  EXPECT_EQ(run("running nosuch", out), 2u);
}

// ------------------------------------------------------------- dummies

int DummyService(const char* pid_file) {
  signal(SIGTERM, SIG_IGN);
  std::string tmp = std::string(pid_file) + ".tmp";
  {
    std::ofstream out(tmp);
    out << getpid() << "\n";
  }
  if (rename(tmp.c_str(), pid_file) != 0) return 1;
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(milliseconds(100));
  return 0;
}

int DummyWindow() {
  const char* cls = std::getenv("MAILSUITE_TEST_DUMMY_WINDOW");
  if (cls == nullptr) return 1;
  auto path = platform::WindowSocketPath(cls);
  if (!path) return 1;
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path->data(), path->size());
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 64) != 0) return 1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    platform::UnixSocket conn(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    std::string request;
    std::byte buf[20];
    while (request.size() < 20) {
      auto n = platform::ReadSome(conn, std::span<std::byte>(buf, 20 - request.size()), milliseconds(1000));
      if (!n || *n == 0) break;
      request.append(reinterpret_cast<const char*>(buf), *n);
    }
    if (request.size() < 20) continue;  // a probe
    uint32_t code, msg;
    std::memcpy(&code, request.data(), 4);
    std::memcpy(&msg, request.data() + 4, 4);
    if (code == 4099)
      (void)platform::SendAll(conn, std::string_view(msg == net::WM_CLOSE ? "\0\0\0\0" : "\1\0\0\0", 4),
                              milliseconds(1000));
    if (msg == net::WM_CLOSE) {
      unlink(path->c_str());
      return 0;
    }
  }
  unlink(path->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--dummy-component") == 0) return DummyService(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "/systray") == 0) return DummyWindow();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

namespace {

// Regular files below `root`, relative path -> bytes.
std::map<std::string, std::string> FilesBelow(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[e.path().string().substr(root.size())] = base::ReadFileForTest(e.path().string());
  }
  return out;
}

}  // namespace

// A backup of a demo installation, made and restored with the host tool,
// gives the same files in an empty installation, and the restore tells the
// running components to reload.
TEST_F(ComponentRoads, BackupRestoredIntoAnEmptyInstallationNotifiesTheComponents) {
  auto apictl = [&](const std::string& install, const std::vector<std::string>& args, std::string& out) {
    std::vector<std::string> argv = {MAILSUITE_APICTL, "--install", install};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCapturing(argv, &out);
  };
  std::string out;
  ASSERT_EQ(apictl(install_, {"create", "domain", "add", "example.com", "accounts", "add", "example.com", "john",
                              "Secret-12345"},
                   out),
            0)
      << out;
  for (const auto& [path, text] : std::map<std::string, std::string>{{"/webmail/config/server.xml", "<server/>"},
                                                                      {"/spam/spam.dat", "SpamChallenge=0\r\n"},
                                                                      {"/calendar/calendar.dat", "Cache=64\r\n"}}) {
    std::filesystem::create_directories(std::filesystem::path(install_ + path).parent_path());
    base::WriteFileForTest(install_ + path, text);
  }
  const std::string backups = dir_.path() + "/backups";
  mkdir(backups.c_str(), 0700);
  ASSERT_EQ(apictl(install_, {"backup", backups + "/demo-\"yyyy\".pkg"}, out), 0) << out;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const std::string package = backups + "/demo-" + std::to_string(tm.tm_year + 1900) + ".pkg";
  ASSERT_TRUE(std::filesystem::exists(package)) << "the quoted date format expands: " << out;
  ASSERT_EQ(apictl(install_, {"package-list", package}, out), 0) << out;
  EXPECT_NE(out.find("..\\spam\\spam.dat"), std::string::npos) << out;

  const std::string empty = dir_.path() + "/empty";
  mkdir(empty.c_str(), 0755);
  ASSERT_EQ(apictl(empty, {"create"}, out), 0) << out;
  auto smtp = Start(net::kComponentSmtp);
  auto pop3 = Start(net::kComponentPop3);
  auto im = Start(net::kComponentIm);
  auto groupware = Start(net::kComponentGroupWare);
  ASSERT_EQ(apictl(empty, {"restore", package}, out), 0) << out;
  for (const char* folder : {"/config", "/webmail", "/spam", "/calendar"}) {
    EXPECT_EQ(FilesBelow(empty + folder), FilesBelow(install_ + folder)) << folder;
  }
  const std::string reload = Window(Frame(4099, 1280, 0, 0));
  for (auto* fake : {smtp.get(), pop3.get(), im.get(), groupware.get()}) {
    EXPECT_EQ(fake->RecordsAtLeast(1), std::vector<std::string>{reload});
  }

  // A package cut short restores nothing and says so.
  std::string bytes = base::ReadFileForTest(package);
  base::WriteFileForTest(package, bytes.substr(0, bytes.size() / 2));
  const auto before = FilesBelow(empty);
  EXPECT_EQ(apictl(empty, {"restore", package}, out), 1) << out;
  EXPECT_EQ(FilesBelow(empty), before);
}

namespace {

// Every change of "remote.cfg" tells the POP3 component to reload: a posted
// WM_SERVERCOMMAND with 0, 0 through its pipe, also when the change was
// refused.
TEST_F(ComponentRoads, RemoteAccountChangesReachThePop3Component) {
  ASSERT_EQ(mkdir((install_ + "/config").c_str(), 0755), 0);
  auto pop3 = Start(net::kComponentPop3);
  auto smtp = Start(net::kComponentSmtp);
  store::RemoteAccountRecord rec;
  rec.SetText(store::remote_offset::kAccountName, 63, "box");
  ASSERT_TRUE(store::WriteRemoteAccount(rec, -1));
  ASSERT_TRUE(store::WriteRemoteAccount(rec, 0));
  EXPECT_FALSE(store::WriteRemoteAccount(rec, 5));
  ASSERT_TRUE(store::DeleteRemoteAccountRecord(0));
  const std::string reload = Pipe(Frame(4096, 1280, 0, 0));
  EXPECT_EQ(pop3->RecordsAtLeast(4), std::vector<std::string>(4, reload));
  EXPECT_TRUE(smtp->Records().empty()) << "only POP3 is told";
}

// The statistics object against the fake SMTP component's block and a
// dummy IM program: the values of the statistics export, a reset that keeps
// the start time, service words in any case, unknown words refused, and
// Start/Stop answering what became of the component.
TEST_F(ComponentRoads, StatisticsObjectReadsResetsStartsAndStops) {
  ASSERT_EQ(mkdir((install_ + "/config").c_str(), 0755), 0);
  base::WriteFileForTest(install_ + "/config/settings.cfg", "");
  ASSERT_EQ(api::InitLibrary(install_), 0);
  auto smtp = Start(net::kComponentSmtp, {"--stats-hex", StatsBlockHex(0, 45123.5)});
  api::StatisticsObject st;
  EXPECT_TRUE(st.IsRunning("smtp"));
  EXPECT_TRUE(st.IsRunning("SMTP"));
  EXPECT_TRUE(st.IsRunning(""));
  EXPECT_FALSE(st.IsRunning("pop3"));
  EXPECT_FALSE(st.IsRunning("mail")) << "an unknown word is not SMTP";
  ASSERT_TRUE(st.Poll("Smtp"));
  auto value = [&](int32_t id) {
    api::Outcome<platform::Variant> v = st.GetProperty(platform::Variant::I4(id));
    EXPECT_FALSE(v.failure.has_value()) << id;
    return v.value;
  };
  struct Want {
    int32_t id;
    int32_t value;
  };
  // Byte counters in whole kilobytes, low 32 bits; the others as stored.
  const Want wants[] = {{25, 0x01020304}, {1, 5 << 23}, {2, 0}, {3, 0}, {4, 4},
                        {5, -5},          {8, 8},       {23, 23}, {11, 11}, {22, 0x7fffffff}};
  for (const Want& w : wants) EXPECT_EQ(value(w.id).ToInt32(), w.value) << "statistic " << w.id;
  EXPECT_EQ(value(0).type(), platform::VT_R8);
  EXPECT_EQ(value(0).r8(), 45123.5);
  EXPECT_TRUE(value(9).empty());
  EXPECT_FALSE(st.Poll("nothing"));
  EXPECT_EQ(value(25).ToInt32(), 0) << "an unknown word leaves no earlier statistics behind";
  EXPECT_EQ(value(0).r8(), 0.0);
  ASSERT_TRUE(st.Poll("smtp"));

  // Reset: zero counters go to the component, the start time stays.
  ASSERT_TRUE(st.Reset("SMTP"));
  std::string zero(120, '\0');
  const uint64_t bits = std::bit_cast<uint64_t>(45123.5);
  for (size_t i = 0; i < 8; ++i) zero[8 + i] = static_cast<char>((bits >> (8 * i)) & 0xff);
  EXPECT_EQ(smtp->Records().back(), Pipe(Hex32(4102) + "00" + HexBytes(zero)));
  ASSERT_TRUE(st.Poll("smtp"));
  EXPECT_EQ(value(25).ToInt32(), 0);
  EXPECT_EQ(value(0).r8(), 45123.5);

  // Start and Stop of a windowed program, by the words "IM" and "im".
  CopySelf(install_ + "/im.exe");
  setenv("MAILSUITE_TEST_DUMMY_WINDOW", "TIMForm", 1);
  EXPECT_FALSE(st.Start(platform::Variant::FromUtf8("instant")));
  EXPECT_TRUE(st.Start(platform::Variant::FromUtf8("IM")));
  EXPECT_TRUE(st.IsRunning("im"));
  EXPECT_TRUE(st.Start(platform::Variant::FromUtf8("im"))) << "already running";
  EXPECT_TRUE(st.Stop(platform::Variant::FromUtf8("im")));
  EXPECT_FALSE(st.IsRunning("IM"));
  unsetenv("MAILSUITE_TEST_DUMMY_WINDOW");
  api::DoneLibrary();
}

// The groupware tables are made and dropped by the GroupWare component: the
// management object stores the connection in "calendar.dat" and asks the
// component, whose answer 1 means done.
TEST_F(ComponentRoads, GroupWareTablesAreTheComponentsWork) {
  ASSERT_EQ(mkdir((install_ + "/config").c_str(), 0755), 0);
  base::WriteFileForTest(install_ + "/config/settings.cfg", "");
  ASSERT_EQ(api::InitLibrary(install_), 0);
  api::ApiObject api_object;
  EXPECT_FALSE(api_object.CreateTables(2, "DSN=none")) << "the component does not run";
  auto groupware = Start(net::kComponentGroupWare);
  EXPECT_TRUE(api_object.CreateTables(2 + 256, "DSN=calendar;UID=cal"));
  const std::vector<std::string> want_create = {Pipe(Frame(4099, 1280, 0, 0)), Pipe(Frame(4099, 1280, 3841, 0)),
                                                Pipe(Frame(4099, 1280, 3843, 0))};
  EXPECT_EQ(groupware->RecordsAtLeast(3), want_create);
  EXPECT_NE(base::ReadFileForTest(install_ + "/calendar/calendar.dat").find("ConnectionString=DSN=calendar;UID=cal\r\n"),
            std::string::npos);
  // Dropping binds db.so first, releases it for the component and binds it
  // again: without db.so in the installation nothing is asked.
  EXPECT_FALSE(api_object.DropTables(2)) << "no db.so";
  EXPECT_EQ(groupware->Records().size(), 3u) << "nothing asked without the library";
  api::DoneLibrary();
}

}  // namespace
