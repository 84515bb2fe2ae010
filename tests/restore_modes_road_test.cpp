// restore_modes_road_test - apictl restore into an installation folder that
// a package manager made (0755), under the umasks 000 and 022: no folder
// or file the restore writes gives other users anything, and the user
// nobody can change nothing in the restored spam folder, whose
// "challenge.txt" template lines run programs for the next held message.
// The nobody step runs through setpriv as root; where the machine cannot
// (not root, no setpriv) it is skipped, a failure under CI=true. A control
// shows that nobody writes where the modes allow it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "tests/run_capture.h"

namespace {

constexpr char kSetpriv[] = "/usr/bin/setpriv";

int Apictl(const std::string& install, const std::vector<std::string>& args, std::string& out) {
  std::vector<std::string> argv = {MAILSUITE_APICTL, "--install", install};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCapturing(argv, &out);
}

// Runs `script` with /bin/sh as the user nobody; its exit status.
int AsNobody(const std::string& script, std::string& out) {
  return RunCapturing({kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script}, &out);
}

// Why the nobody step cannot run here; "" when it can.
std::string NobodyUnavailable() {
  if (::geteuid() != 0) return "not root";
  if (::access(kSetpriv, X_OK) != 0) return "no " + std::string(kSetpriv);
  return "";
}

class RestoreModes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other users reach the installations below (as under /srv).
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    source_ = dir_.path() + "/source";
    ASSERT_EQ(::mkdir(source_.c_str(), 0755), 0);
    std::string out;
    ASSERT_EQ(Apictl(source_, {"create", "domain", "add", "example.com"}, out), 0) << out;
    for (const auto& [path, text] :
         std::vector<std::pair<std::string, std::string>>{{"/spam/spam.dat", "SpamChallenge=1\r\n"},
                                                          {"/spam/challenge.txt", "Confirm %s\r\n\r\nvisit %s\r\n"},
                                                          {"/webmail/config/server.xml", "<server/>"},
                                                          {"/calendar/calendar.dat", "Cache=64\r\n"}}) {
      std::filesystem::create_directories(std::filesystem::path(source_ + path).parent_path());
      base::WriteFileForTest(source_ + path, text);
    }
    package_ = dir_.path() + "/backup.pkg";
    ASSERT_EQ(Apictl(source_, {"backup", package_}, out), 0) << out;
  }

  // A new installation folder as a package manager makes it, restored
  // under `mask`.
  std::string Restored(mode_t mask) {
    const std::string install = dir_.path() + "/install" + std::to_string(mask);
    EXPECT_EQ(::mkdir(install.c_str(), 0755), 0);
    const mode_t old = ::umask(mask);
    std::string out;
    EXPECT_EQ(Apictl(install, {"create"}, out), 0) << out;
    EXPECT_EQ(Apictl(install, {"restore", package_}, out), 0) << out;
    ::umask(old);
    return install;
  }

  base::TempDirForTest dir_;
  std::string source_, package_;
};

TEST_F(RestoreModes, NothingRestoredGivesOtherUsersAnything) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const std::string install = Restored(mask);
    size_t seen = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(install)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07, 0u) << e.path() << " is " << std::oct << (st.st_mode & 0777);
      ++seen;
    }
    EXPECT_GT(seen, 8u) << "the restore wrote the configuration, spam, web-mail and calendar folders";
    EXPECT_EQ(base::ReadFileForTest(install + "/spam/challenge.txt"), "Confirm %s\r\n\r\nvisit %s\r\n");
  }
}

// The user nobody tries to put a "challenge.txt" of its own into the
// restored spam folder (its template lines would run a program as the
// server's user for the next held message), and to add a rule file.
TEST_F(RestoreModes, NobodyChangesNothingInTheRestoredSpamFolder) {
  const std::string why = NobodyUnavailable();
  if (!why.empty()) {
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") FAIL() << why;
    GTEST_SKIP() << why;
  }
  // The control: where the modes let others write, nobody writes.
  const std::string open = dir_.path() + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  std::string out;
  ASSERT_EQ(AsNobody("echo x > '" + open + "/written'", out), 0) << out;
  ASSERT_TRUE(std::filesystem::exists(open + "/written"));

  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const std::string spam = Restored(mask) + "/spam";
    const std::string exec_line = "%%Exec /bin/touch " + open + "/ran%%";
    EXPECT_NE(AsNobody("cd '" + spam + "' && rm -f challenge.txt && printf 'x\\r\\n\\r\\n" + exec_line +
                           "\\r\\n' > challenge.txt",
                       out),
              0)
        << out;
    EXPECT_NE(AsNobody("mkdir -p '" + spam + "/rules' && echo x > '" + spam + "/rules/nobody.cf'", out), 0) << out;
    EXPECT_EQ(base::ReadFileForTest(spam + "/challenge.txt"), "Confirm %s\r\n\r\nvisit %s\r\n");
    EXPECT_FALSE(std::filesystem::exists(spam + "/rules/nobody.cf"));
  }
}

}  // namespace
