// The virus scan of a message through the host tool: an installation made
// with apictl, the fake QBAV engine (av_engine_fake.cpp) where the
// installation keeps it, and `apictl --install DIR virus-scan FILE`
// printing the status bits, the virus name and the outcome. A message
// cleaned in place is read back with Python's email package.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "antivirus/antivirus_for_test.h"
#include "base/base64.h"
#include "base/test_support.h"
#include "delivery/text_out.h"
#include "tests/run_capture.h"

namespace {

const char kHead[] = "From: Bob <bob@example.com>\r\nTo: ann@example.com\r\nSubject: scan me\r\nMIME-Version: 1.0\r\n";

std::string Mixed(const std::string& parts) {
  return std::string(kHead) + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n" +
         "Content-Type: text/plain\r\n\r\nHello.\r\n" + parts + "--b--\r\n";
}
std::string Named(const std::string& name_param, const std::string& bytes) {
  return "--b\r\nContent-Type: application/octet-stream; name=" + name_param +
         "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base::EncodeBase64(bytes) + "\r\n";
}
std::string Html(const std::string& html) { return "--b\r\nContent-Type: text/html\r\n\r\n" + html + "\r\n"; }

class VirusScanApictl : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MAILSUITE_AV_FAKE_DIR", fake_.path().c_str(), 1);
    std::string out;
    // The QBAV engine on, infected named attachments replaced, named parts only.
    ASSERT_EQ(Apictl({"create", "set-setting", "312", "1", "set-setting", "14", "2", "set-setting", "15", "0",
                      "save"},
                     out),
              0)
        << out;
    ASSERT_EQ(symlink(MAILSUITE_AV_FAKE_QBAV, (install_.path() + "/QBAV.so").c_str()), 0);
  }
  int Apictl(const std::vector<std::string>& args, std::string& out) {
    std::vector<std::string> argv = {MAILSUITE_APICTL, "--install", install_.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    out.clear();
    return RunCapturing(argv, &out);
  }
  std::string Flat(const std::string& name, const std::string& text) {
    const std::string path = files_.path() + "/" + name;
    base::WriteFileForTest(path, delivery::DotStuffLines(text) + ".\r\n");
    return path;
  }

  base::TempDirForTest install_;
  base::TempDirForTest fake_;
  base::TempDirForTest files_;
};

TEST_F(VirusScanApictl, PrintsStatusVirusAndOutcome) {
  const struct {
    std::string message;
    std::vector<std::string> options;
    int want_exit;
    std::string want_line;
    const char* why;
  } cases[] = {
      {Mixed(Named("\"ok.pdf\"", "%PDF")), {}, 0, "status 9 (scanned clean), virus '', delivered", "clean"},
      {Mixed(Named("\"evil.bin\"", "VIRUS:qbav:Eicar-Test;")), {}, 0,
       "status 3 (scanned infected), virus 'Eicar-Test', delivered", "a named attachment is replaced"},
      {Mixed(Html("<p>VIRUS:qbav:Html-Worm;</p>")), {}, 1, "status 3 (scanned infected), virus 'Html-Worm', refused",
       "a generated part cannot be replaced"},
      {Mixed(Named("\"run.exe\"", "MZ")), {"--block", ".scr,.exe"}, 0,
       "status 3 (scanned infected), virus 'Blocked File Type', delivered", "a blocked extension"},
      {Mixed(Named("\"x.bin\"", "MZ")), {"--scanner", "/bin/grep -q MZ", "0"}, 0,
       "status 3 (scanned infected), virus 'Unknown Virus', delivered", "an external scanner"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string file = Flat("m" + std::to_string(++n) + ".tmp", c.message);
    std::vector<std::string> args = {"virus-scan"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(file);
    std::string out;
    EXPECT_EQ(Apictl(args, out), c.want_exit) << out;
    EXPECT_EQ(out, "virus-scan " + file + ": " + c.want_line + "\n");
  }
}

TEST_F(VirusScanApictl, CleanedMessageReadsAsMailWithTheNotice) {
  const std::string file =
      Flat("m.tmp", Mixed(Named("\"=?utf-8?B?w6l2aWwuYmlu?=\"", "VIRUS:qbav:Eicar-Test;") + Named("\"k.pdf\"", "%PDF")));
  std::string out;
  ASSERT_EQ(Apictl({"virus-scan", file}, out), 0) << out;
  const antivirus::PythonView py = antivirus::ReadWithPython(file, files_.path() + "/view.txt");
  ASSERT_TRUE(py.read);
  EXPECT_TRUE(py.defects.empty()) << py.defects.front();
  ASSERT_EQ(py.parts.size(), 4u);
  EXPECT_EQ(py.parts[1].payload, "Hello.");
  EXPECT_NE(py.parts[2].payload.find("The file \xc3\xa9vil.bin was removed"), std::string::npos) << py.parts[2].payload;
  ASSERT_NE(py.Named("k.pdf"), nullptr);
  EXPECT_EQ(py.Named("k.pdf")->payload, "%PDF");
}

TEST_F(VirusScanApictl, WrongCommandLines) {
  std::string out;
  EXPECT_EQ(Apictl({"virus-scan"}, out), 2) << out;
  EXPECT_EQ(Apictl({"virus-scan", "--bogus", "x"}, out), 2) << out;
  std::vector<std::string> argv = {MAILSUITE_APICTL, "virus-scan", "/nonexistent"};
  EXPECT_EQ(RunCapturing(argv, &out), 2) << "no installation: " << out;
}

}  // namespace
