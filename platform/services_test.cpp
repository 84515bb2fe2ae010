/*
 * Runs the service and process functions against real children, pid files and registry values,
 * since their answers depend on /proc and on signals. The fixture gives a test its own run folder;
 * a test puts a pid file there or an ImagePath in the registry and then asks what the functions
 * make of it. The test program's own pid stands for a process that surely lives, forked children
 * for ones that end. What happens in another process takes time, so it is awaited with Eventually.
 * Children forked here are reaped with waitpid, because an unreaped one stays in the process
 * table.
 */
#include "platform/services.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/test_support.h"
#include "platform/registry.h"
#include "platform/run_dir.h"
#include "platform/run_folder_for_test.h"

namespace platform {
namespace {

// Polls `done` every 10 ms for at most 10 s: the processes of these tests
// need real time to start and end. True when `done` held.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return done();
}

// Starts `program` with one argument as a child of the test.
pid_t Spawn(const std::string& program, const char* arg) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(program.c_str(), program.c_str(), arg, static_cast<char*>(nullptr));
    // Reached when execl fails. _exit ends the child without running the exit handlers or flushing
    // the buffered output it inherited from the test program.
    _exit(127);
  }
  return pid;
}

// Follows the kernel's link to the executable. Right after a fork the link still names the test
// program and changes with the exec, so comparing it with the wanted path shows whether the exec
// has happened. Empty when the link cannot be read.
std::string ExeOf(pid_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : target.string();
}

// A run folder and a registry file of the test's own.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    run_ = dir_.path() + "/run";
    ASSERT_TRUE(UseRunFolderForTest(dir_.path()));
  }
  void TearDown() override { ForgetRunFolderForTest(); }
  void WritePidFile(const std::string& service, const std::string& content) {
    base::WriteFileForTest(run_ + "/" + service + ".pid", content);
  }

  base::TempDirForTest dir_;
  std::string run_;
};

TEST_F(ServicesTest, PidFileDecidesWhetherTheServiceRuns) {
  // A child that has ended and been reaped: its pid names no process.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  // Reaping takes the child out of the process table; until then it would be a zombie, which
  // ZombieCountsAsGone covers.
  waitpid(gone, nullptr, 0);

  const std::string self = std::to_string(getpid());
  struct Case {
    std::string content;
    bool running;
    const char* why;
  } cases[] = {
      {self, true, "this process"},
      {self + "\r\n", true, "with a line end"},
      {"  " + self + " \n", true, "with blanks around"},
      {std::to_string(gone), false, "a stale file"},
      {"", false, "empty"},
      {"abc", false, "not a number"},
      {self + "x", false, "trailing junk"},
      {"-" + self, false, "negative"},
      {"0", false, "pid 0 would signal the process group"},
      {"1", false, "pid 1 is never a component"},
      {"99999999999", false, "out of range"},
      {self + " " + self, false, "two numbers"},
      {std::string(40, ' ') + self, false, "longer than a pid file may be"},
  };
  // The same file is rewritten for each content, and the two questions are kept apart: "abc"
  // leaves the service known but not running. The last content has 40 blanks before the pid, so it
  // breaks the 32-byte limit although its number is good.
  for (const Case& c : cases) {
    WritePidFile("Svc", c.content);
    EXPECT_EQ(ServiceRunning("Svc"), c.running) << c.why << ": got " << !c.running << ", want " << c.running;
    EXPECT_TRUE(ServiceExists("Svc")) << c.why << ": a pid file makes the service known";
  }
  unlink((run_ + "/Svc.pid").c_str());
  EXPECT_FALSE(ServiceRunning("Svc"));
  EXPECT_FALSE(ServiceExists("Svc"));
  EXPECT_FALSE(ServiceRunning("../Svc")) << "not a plain name";
}

TEST_F(ServicesTest, ZombieCountsAsGone) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  WritePidFile("Svc", std::to_string(child));
  // Not reaped yet: the process table still lists it as a zombie.
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(child); }));
  EXPECT_FALSE(ServiceRunning("Svc"));
  // Reaped last, since waiting earlier would remove the zombie that the checks above need.
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(ProcessAlive(getpid()));
  // For kill, 0 means the caller's process group and -1 every process it may signal, so a plain
  // probe with these values could succeed though neither names one process.
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-1));
}

TEST_F(ServicesTest, PidFileIsIgnoredInAnUnsafeFolderOrThroughALink) {
  WritePidFile("Svc", std::to_string(getpid()));
  // Shows that the file is accepted as it stands, so the refusal below can only come from the
  // folder's mode.
  ASSERT_TRUE(ServiceRunning("Svc"));
  ASSERT_EQ(chmod(run_.c_str(), 0777), 0);
  EXPECT_FALSE(ServiceRunning("Svc")) << "others could have planted the file";
  EXPECT_FALSE(StopService("Svc").ok());
  // The folder is made private again; otherwise its mode would hide whether the link is refused.
  ASSERT_EQ(chmod(run_.c_str(), 0700), 0);

  base::WriteFileForTest(dir_.path() + "/elsewhere.pid", std::to_string(getpid()));
  unlink((run_ + "/Svc.pid").c_str());
  ASSERT_EQ(symlink((dir_.path() + "/elsewhere.pid").c_str(), (run_ + "/Svc.pid").c_str()), 0);
  EXPECT_FALSE(ServiceRunning("Svc")) << "a linked pid file";
}

TEST_F(ServicesTest, StartRefusals) {
  const std::string key = std::string(kServicesKey) + "Svc";
  // The order of the steps matters: this needs a registry without an ImagePath, and the steps
  // below replace the value one after another.
  EXPECT_EQ(StartService("Svc").error().code, base::ErrorCode::kNotFound) << "no ImagePath";
  EXPECT_EQ(StartService("a/b").error().code, base::ErrorCode::kInvalidArgument);
  ASSERT_TRUE(RegistryWriteString(key, "ImagePath", "sleep 30").ok());
  EXPECT_EQ(StartService("Svc").error().code, base::ErrorCode::kInvalidArgument) << "a program along PATH";
  EXPECT_EQ(*ServiceImagePath("Svc"), "sleep 30");
  EXPECT_TRUE(ServiceExists("Svc")) << "an ImagePath makes the service known";
  ASSERT_TRUE(RegistryWriteString(key, "ImagePath", dir_.path() + "/missing-program").ok());
  EXPECT_EQ(StartService("Svc").error().code, base::ErrorCode::kIo);
  ASSERT_TRUE(RegistryWriteString(key, "ImagePath", "/bin/true").ok());
  // The pid file names the test program, so the service counts as running and the valid command
  // line above must not be started.
  WritePidFile("Svc", std::to_string(getpid()));
  EXPECT_EQ(StartService("Svc").error().code, base::ErrorCode::kUnavailable) << "runs already";
  EXPECT_EQ(StopService("Nothing").error().code, base::ErrorCode::kNotFound);
  // The pid file still names the test program, which a delivered SIGTERM would end.
  EXPECT_FALSE(StopService("Svc").ok()) << "never signals the caller itself";
}

TEST_F(ServicesTest, StartRunsTheImagePathAndStopEndsIt) {
  const std::string pid_file = run_ + "/Svc.pid";
  // The shell is the program of the command line; nothing wraps it in
  // another shell. It writes its pid and becomes "sleep".
  ASSERT_TRUE(RegistryWriteString(std::string(kServicesKey) + "Svc", "ImagePath",
                                  "/bin/sh -c \"echo $$ > " + pid_file + "; exec sleep 30\"")
                  .ok());
  ASSERT_FALSE(ServiceRunning("Svc"));
  ASSERT_TRUE(StartService("Svc").ok());
  // StartService returns before the shell has written its pid file, so the test has to wait. The
  // exec in the command line keeps the shell's pid, so the file goes on naming the process that
  // becomes "sleep".
  ASSERT_TRUE(Eventually([] { return ServiceRunning("Svc"); }));
  std::optional<pid_t> pid = ServicePid("Svc");
  ASSERT_TRUE(pid.has_value());
  // The leader of a new session also leads a new process group, so a group shared with the test
  // would mean the process was not detached.
  EXPECT_NE(getpgid(*pid), getpgid(0)) << "started detached";
  ASSERT_TRUE(StopService("Svc").ok());
  EXPECT_TRUE(Eventually([] { return !ServiceRunning("Svc"); }));
}

TEST_F(ServicesTest, ProcessesAreFoundAndKilledByTheirFullPathOnly) {
  char* real = realpath("/bin/sleep", nullptr);
  ASSERT_NE(real, nullptr);
  std::string sleep_program = real;
  free(real);
  const std::string mine = dir_.path() + "/install/worker.exe";
  const std::string other = dir_.path() + "/other/worker.exe";
  // Two copies with the same file name in different folders, so a match by name alone would find
  // both processes.
  for (const std::string& copy : {mine, other}) {
    std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
    std::filesystem::copy_file(sleep_program, copy);
    chmod(copy.c_str(), 0755);
  }
  pid_t a = Spawn(mine, "30");
  pid_t b = Spawn(other, "30");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // Until both execs are done, the children still show the test program as their executable and a
  // search by path would miss them.
  ASSERT_TRUE(Eventually([&] { return ExeOf(a) == mine && ExeOf(b) == other; }));

  EXPECT_EQ(FindProcessesByExePath(mine), std::vector<pid_t>{a});
  EXPECT_EQ(FindProcessesByExePath(dir_.path() + "/install/../install/worker.exe"), std::vector<pid_t>{a})
      << "the path is resolved first";
  EXPECT_TRUE(FindProcessesByExePath("worker.exe").empty()) << "a short name finds nothing";
  EXPECT_TRUE(FindProcessesByExePath("").empty());
  EXPECT_TRUE(FindProcessesByExePath(dir_.path() + "/none.exe").empty());
  EXPECT_FALSE(KillProcessByExePath(dir_.path() + "/none.exe")) << "nothing matched";

  EXPECT_TRUE(KillProcessByExePath(mine));
  int status = 0;
  // The signal is delivered asynchronously; waitpid blocks until the child has ended and tells
  // how.
  ASSERT_EQ(waitpid(a, &status, 0), a);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(ProcessAlive(b)) << "the same file name elsewhere is left alone";
  // The survivor is ended here, or it would sleep on for up to 30 s after the test.
  kill(b, SIGKILL);
  waitpid(b, nullptr, 0);
}

}  // namespace
}  // namespace platform
