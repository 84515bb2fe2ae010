// The system logon of the outside password check through real PAM, with
// Debian's pam_wrapper standing in for the system's policies so that no
// system account is used or touched. CTest starts this program with
// LD_PRELOAD=libpam_wrapper.so, PAM_WRAPPER=1 and PAM_WRAPPER_SERVICE_DIR
// set to a folder of service files (made by tests/CMakeLists.txt) that use
// pam_matrix.so for both authentication and the account check, with this
// password file ("user:password:allowed service"):
//
//   mary:p\xc3\xa4ss w\xc3\xb6rd:mailsuite
//   john:secret:mailsuite-test
//
// pam_matrix's account check passes only under the user's own service, so
// a right password of the other service's user shows both that the account
// check runs and which service was used. Without the preloaded wrapper the
// tests skip, or fail when CI=true.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "store/logins/external_logon.h"

namespace {

const std::string kMaryPassword = "p\xc3\xa4ss w\xc3\xb6rd";

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// True when pam_wrapper is loaded into this process and switched on.
bool PamWrapperActive() {
  const char* on = std::getenv("PAM_WRAPPER");
  if (on == nullptr || std::string(on) != "1") return false;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libpam_wrapper") != std::string::npos) return true;
  }
  return false;
}

class SystemLogonPamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PamWrapperActive()) {
      if (InCI()) FAIL() << "pam_wrapper is not preloaded under CI (install libpam-wrapper and reconfigure)";
      GTEST_SKIP() << "pam_wrapper is not preloaded (Debian package libpam-wrapper; run through ctest)";
    }
    registry_ = dir_.path() + "/registry.ini";
  }

  // Points the installation's PAM service at `service` ("" = no value).
  void SetService(const std::string& service) {
    std::string text = "[HKEY_LOCAL_MACHINE\\Software\\Quillmore\\Brakmont MailServer]\r\n";
    if (!service.empty()) text += "PamService=" + service + "\r\n";
    base::WriteFileForTest(registry_, text);
  }

  base::TempDirForTest dir_;
  std::string registry_;
};

struct Case {
  std::string service;  // "" = the default
  std::string user;
  std::string domain;
  std::string password;
  bool want;
  const char* reason;
};

TEST_F(SystemLogonPamTest, RightPasswordUnderTheRightService) {
  base::ScopedEnv env("MAILSUITE_REGISTRY", registry_.c_str());
  const std::vector<Case> cases = {
      {"", "mary", "", kMaryPassword, true, "the default service mailsuite"},
      {"", "mary", "", "wrong", false, nullptr},
      {"", "mary", "", "P\xc3\xa4ss w\xc3\xb6rd", false, "passwords are compared with case"},
      {"", "mary", "", "p\xe4ss w\xf6rd", false, "the same password in Latin-1"},
      {"", "mary", "EXAMPLE", kMaryPassword, true, "the Windows domain item is not used"},
      {"", "mary", "", "", false, "an empty password"},
      {"", "nobody-here", "", "secret", false, "an unknown user"},
      {"", "john", "", "secret", false, "right password, but the account check refuses this service"},
      {"mailsuite-test", "john", "", "secret", true, "the service named by the installation"},
      {"mailsuite-test", "john", "", "Secret", false, nullptr},
      {"mailsuite-test", "mary", "", kMaryPassword, false, "mary's account is not allowed under mailsuite-test"},
      {"no-such-service", "john", "", "secret", false, "a service without a policy"},
      {"../mailsuite-test", "john", "", "secret", false, "a service that is not a plain name"},
  };
  for (const Case& c : cases) {
    SetService(c.service);
    const bool got = store::CheckSystemLogon(c.user, c.domain, c.password);
    EXPECT_EQ(got, c.want) << "service \"" << c.service << "\" user " << c.user << " password "
                           << base::ShowForTest(c.password) << ": got " << got << ", want " << c.want
                           << (c.reason ? " (" : "") << (c.reason ? c.reason : "") << (c.reason ? ")" : "");
  }
}

}  // namespace
