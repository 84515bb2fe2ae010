// What `apictl virus-scan` and `apictl spam-check` queue goes out as the
// installation says: a quarantine copy to an address has its envelope
// sender rewritten by SRS (setting 318) and the message signed with the
// sender's domain's DomainKeys key (setting 317), as the library does for
// every message it queues. The installation is made with apictl, the fake QBAV engine finds
// the virus, the queue file is read back and its signature verified
// against the public key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "antispam/sender/domain_keys.h"
#include "antispam/sender/rsa_key_for_test.h"
#include "base/codecs/base64.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "tests/run_capture.h"

namespace {

const char kInfected[] =
    "From: Bob <bob@example.com>\r\nTo: ann@example.com\r\nSubject: scan me\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nHello.\r\n"
    "--b\r\nContent-Type: application/octet-stream; name=\"evil.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\n";

class ApictlQuarantineSigning : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MAILSUITE_AV_FAKE_DIR", fake_.path().c_str(), 1);
    setenv("MAILSUITE_REGISTRY", (work_.path() + "/registry.ini").c_str(), 1);
    setenv("MAILSUITE_RUN_DIR", (work_.path() + "/run").c_str(), 1);
    std::string out;
    // The QBAV engine on, no cleaning, infected mail quarantined to an
    // address; SRS with its secret and DomainKeys signing on.
    ASSERT_EQ(Apictl({"create",
                      "set-setting",
                      "312",
                      "1",
                      "set-setting",
                      "14",
                      "0",
                      "set-setting",
                      "51",
                      "1",
                      "set-setting",
                      "125",
                      "quarantine@remote.example",
                      "set-setting",
                      "318",
                      "1",
                      "set-setting",
                      "319",
                      "srs-secret",
                      "set-setting",
                      "317",
                      "1",
                      "domain",
                      "add",
                      "example.com",
                      "accounts",
                      "add",
                      "example.com",
                      "bob",
                      "secret",
                      "save"},
                     out),
              0)
        << out;
    ASSERT_EQ(symlink(MAILSUITE_AV_FAKE_QBAV, (install_.path() + "/QBAV.so").c_str()), 0);
    base::PutFileForTest(install_.path() + "/config/example.com/domainkey.dat",
                         "1\r\nmail\r\n\r\n1\r\n" + key_.private_b64 + "\r\n");
  }
  int Apictl(const std::vector<std::string>& args, std::string& out) {
    std::vector<std::string> argv = {MAILSUITE_APICTL, "--install", install_.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    out.clear();
    return RunCapturing(argv, &out);
  }
  // The queue files of the installation that name `recipient`.
  std::vector<std::string> QueuedFor(const std::string& recipient) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(install_.path())) {
      if (!e.is_regular_file() || e.path().extension() != ".tmp") continue;
      const std::string text = base::ReadFileForTest(e.path().string());
      if (text.rfind("From: ", 0) == 0 && text.find("To: <" + recipient + ">") != std::string::npos) {
        found.push_back(text);
      }
    }
    return found;
  }

  // The one queued copy for quarantine@remote.example: its envelope
  // sender an SRS0 form of bob@example.com, its message signed and
  // verifying with the domain's public key.
  void ExpectOneRewrittenAndSignedCopy(const std::string& said) {
    const std::vector<std::string> queued = QueuedFor("quarantine@remote.example");
    ASSERT_EQ(queued.size(), 1u) << "one quarantine copy queued; apictl said: " << said;
    const std::string& q = queued[0];
    const std::string from_line = q.substr(0, q.find("\r\n"));
    EXPECT_EQ(from_line.rfind("From: <SRS0=", 0), 0u)
        << "got envelope sender line '" << from_line << "', want an SRS0 address (setting 318)";
    EXPECT_NE(from_line.find("=example.com=bob@"), std::string::npos) << from_line;

    const size_t at = q.find("DomainKey-Signature: ");
    ASSERT_NE(at, std::string::npos) << "the queued copy is not signed (setting 317):\n" << q.substr(0, 600);
    const std::string message = work_.path() + "/queued.msg";
    base::WriteFileForTest(message, q.substr(at));
    const size_t end = q.find("\r\nFrom:", at);
    const std::string value = q.substr(at + 21, end - at - 21);
    EXPECT_EQ(
        antispam::DkVerifyMessage(message, value, true,
                                  [&](std::string_view, std::string_view) { return "k=rsa; p=" + key_.public_b64; }),
        0)
        << "the signature verifies with the domain's public key";
  }

  base::TempDirForTest work_;
  base::TempDirForTest install_;
  base::TempDirForTest fake_;
  antispam::TestRsaKey key_ = antispam::MakeTestRsaKey();
};

TEST_F(ApictlQuarantineSigning, VirusScanQuarantineCopyIsRewrittenAndSigned) {
  const std::string file = work_.path() + "/m.tmp";
  base::WriteFileForTest(file, delivery::DotStuffLines(std::string(kInfected) +
                                                       base::EncodeBase64("VIRUS:qbav:Eicar-Test;") + "\r\n--b--\r\n") +
                                   ".\r\n");
  std::string out;
  EXPECT_EQ(Apictl({"virus-scan", "--to", "<ann@example.com>", file}, out), 3) << out;  // found
  EXPECT_NE(out.find("refused"), std::string::npos) << out;
  ExpectOneRewrittenAndSignedCopy(out);
}

// The same for the copy of quarantined spam that spam-check's finish sends.
TEST_F(ApictlQuarantineSigning, SpamCheckQuarantineCopyIsRewrittenAndSigned) {
  base::PutFileForTest(install_.path() + "/spam/rules/local.cf",
                       "body LOTTERY /lottery/i\nscore LOTTERY 8\nrequired_hits 5\n");
  base::PutFileForTest(install_.path() + "/spam/spam.dat",
                       "SAQuarantine=1\r\nSAQuarantineScore=7\r\nQuarantineAddress=quarantine@remote.example\r\n");
  const std::string file = work_.path() + "/spam.eml";
  base::WriteFileForTest(file,
                         "From: Bob <bob@example.com>\r\nTo: ann@example.com\r\nSubject: you won\r\n\r\n"
                         "the lottery\r\n");
  std::string out;
  EXPECT_EQ(Apictl({"spam-check", file, "ann@example.com"}, out), 3) << out;  // spam found
  EXPECT_NE(out.find("action QUARANTINE"), std::string::npos) << out;
  ExpectOneRewrittenAndSignedCopy(out);
}

}  // namespace
