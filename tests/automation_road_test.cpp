// The typical road of an automation client, driven from outside the library:
// tests/automation_road.py registers libapi.so, creates its objects through
// libcomrt.so and checks the account file with the independent reader
// account_layout.py. This test runs the script and reads its verdict.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

TEST(AutomationRoadTest, AScriptAddsAnAccountLateBoundByName) {
  const std::string command = std::string(MAILSUITE_PYTHON) + " " + MAILSUITE_AUTOMATION_ROAD_SCRIPT + " " +
                              MAILSUITE_API_LIBRARY + " " + MAILSUITE_COMRT_LIBRARY + " " + MAILSUITE_APICONST_FILE +
                              " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr) << command;
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find(" passed, 0 failed"), std::string::npos) << output;
}

}  // namespace
