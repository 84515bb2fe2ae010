// The typical road of an automation client, driven from outside the library:
// tests/automation_road.py registers libapi.so, creates its objects through
// libcomrt.so and checks the account file with the independent reader
// account_layout.py. This test runs the script and reads its verdict.
#include <gtest/gtest.h>

#include <string>

#include "tests/run_capture.h"

namespace {

TEST(AutomationRoadTest, AScriptAddsAnAccountLateBoundByName) {
  std::string output;
  const int rc = RunCapturing({MAILSUITE_PYTHON, MAILSUITE_AUTOMATION_ROAD_SCRIPT, MAILSUITE_API_LIBRARY,
                               MAILSUITE_COMRT_LIBRARY, MAILSUITE_APICONST_FILE},
                              &output);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find(" passed, 0 failed"), std::string::npos) << output;
}

}  // namespace
