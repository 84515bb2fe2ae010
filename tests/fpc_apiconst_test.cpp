// The generated constants unit "apiconst.pas" against Free Pascal: the unit
// compiles, and the constants that a Pascal program sees are the ids that
// the library's property-name table resolves from the same file. Needs fpc
// (Debian fp-compiler); without it the test is skipped, except under
// CI=true, where that is a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "api/property_names.h"
#include "base/test_support.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"

namespace {

// The program's exit status, or -1 when it could not be run.
int RunCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FindFpc() {
  for (const char* candidate : {"/usr/bin/fpc", "/usr/local/bin/fpc"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

TEST(FpcApiconstTest, PascalSeesTheIdsTheLibraryResolves) {
  const std::string fpc = FindFpc();
  if (fpc.empty()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "fpc (Debian fp-compiler) is missing";
    GTEST_SKIP() << "fpc (Debian fp-compiler) is not installed";
  }
  const std::string unit = base::ReadFileForTest(MAILSUITE_APICONST_FILE);
  ASSERT_FALSE(unit.empty()) << "the build should have generated " << MAILSUITE_APICONST_FILE;

  base::TempDirForTest dir;
  const std::string work = dir.path() + "/fpc";
  mkdir(work.c_str(), 0755);
  base::WriteFileForTest(work + "/apiconst.pas", unit);
  base::WriteFileForTest(work + "/apiconst_probe.pas", base::ReadFileForTest(MAILSUITE_APICONST_PROBE));
  const std::string log = work + "/fpc.log";
  ASSERT_EQ(RunCommand(fpc + " -v0 -FE" + work + " -FU" + work + " -Fu" + work + " " + work + "/apiconst_probe.pas > " +
                log + " 2>&1"),
            0)
      << "fpc failed:\n"
      << base::ReadFileForTest(log);
  const std::string out = work + "/probe.out";
  ASSERT_EQ(RunCommand(work + "/apiconst_probe > " + out), 0);

  // The library reads the same unit from an installation's "api\delphi\".
  const std::string inst = dir.path() + "/inst";
  mkdir(inst.c_str(), 0755);
  store::FreshConfigForTest(inst);
  mkdir((inst + "/api").c_str(), 0755);
  mkdir((inst + "/api/delphi").c_str(), 0755);
  base::WriteFileForTest(inst + "/api/delphi/apiconst.pas", unit);
  api::ResetPropertyTable();

  std::map<std::string, int32_t> printed;
  std::istringstream lines(base::ReadFileForTest(out));
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) printed[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  }
  // The ids the tables give these settings; the Pascal side must agree with
  // them and with the library's reading.
  const std::map<std::string, int32_t> want = {
      {"ServerName", 11},           {"SMTPPort", 27},  {"MailFolder", 23},       {"AdministratorEmail", 5},
      {"DomainExpirationDate", 22}, {"u_Password", 33}, {"u_ExpirationDate", 19}, {"u_ListMembers", 115},
  };
  EXPECT_EQ(printed.size(), want.size());
  for (const auto& [name, id] : want) {
    SCOPED_TRACE(name);
    ASSERT_EQ(printed.count(name), 1u) << "the program printed no " << name;
    int32_t resolved = -1;
    api::PropertyType type = api::PropertyType::kInteger;
    base::Status s = api::ResolveProperty(name, std::nullopt, api::PropertyValueKind::kNone, resolved, type);
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(printed[name], resolved) << "Pascal got " << printed[name] << ", the library " << resolved;
    EXPECT_EQ(printed[name], id) << "got " << printed[name] << ", want " << id;
  }
  api::ResetPropertyTable();
  store::TheConfig().Reset();
}

}  // namespace
