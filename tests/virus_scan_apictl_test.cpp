// The virus scan of a message through the host tool: an installation made
// with apictl, the fake QBAV engine (av_engine_fake.cpp) where the
// installation keeps it, and `apictl --install DIR virus-scan FILE`
// printing the status bits, the virus name and the outcome. A message
// cleaned in place is read back with Python's email package. A fresh
// installation is checked with clamscan as the scanner that finds the
// EICAR test text (under CI=true a missing ClamAV fails).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "antivirus/antivirus_for_test.h"
#include "base/codecs/base64.h"
#include "base/test_support.h"
#include "base/text/mime_walker_for_test.h"
#include "delivery/text_out.h"
#include "tests/clamav_peer.h"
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
      {Mixed(Named("\"evil.bin\"", "VIRUS:qbav:Eicar-Test;")), {}, 3,
       "status 3 (scanned infected), virus 'Eicar-Test', delivered", "a named attachment is replaced"},
      {Mixed(Html("<p>VIRUS:qbav:Html-Worm;</p>")), {}, 3, "status 3 (scanned infected), virus 'Html-Worm', refused",
       "a generated part cannot be replaced"},
      {Mixed(Named("\"run.exe\"", "MZ")), {"--block", ".scr,.exe"}, 3,
       "status 3 (scanned infected), virus 'Blocked File Type', delivered", "a blocked extension"},
      {Mixed(Named("\"x.bin\"", "MZ")), {"--scanner", "/bin/grep -q MZ", "0"}, 3,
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

// `text` with CR LF turned into LF, for comparing the bytes of text parts.
std::string Lf(std::string text) {
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
  return text;
}

// Messages built to hide an attachment's name, each beside a look-alike
// that names no blocked type: mail readers show the name, so the scan
// refuses the one and delivers the other. Where Python's email (default
// policy) reads the message without a defect, the walk's parts are its
// parts.
TEST_F(VirusScanApictl, HiddenNamesAreRefusedAndTheirLookAlikesDelivered) {
  std::string out;
  ASSERT_EQ(Apictl({"set-setting", "14", "0", "save"}, out), 0) << out;  // blocked parts are not replaced
  const std::string b64 = base::EncodeBase64("MZ harmless") + "\r\n";
  const std::string mixed = std::string(kHead) + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                            "--b\r\nContent-Type: text/plain\r\n\r\nHello.\r\n";
  const struct {
    std::function<std::string(const std::string&)> message;  // of the attachment's name
    bool python_reads_it;  // without a defect
    const char* why;
  } shapes[] = {
      {[&](const std::string& n) {
         return std::string(kHead) + "Content-Type: multipart/digest; boundary=\"d\"\r\n\r\n--d\r\n\r\n"
                "From: c@example.com\r\nSubject: fwd\r\nContent-Type: application/octet-stream; name=\"" + n +
                "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 + "--d--\r\n";
       },
       true, "a part of a digest without Content-Type is a message (RFC 2046 5.1.5)"},
      {[&](const std::string& n) {
         return mixed + "--b\rContent-Type: application/octet-stream; name=\"" + n +
                "\"\rContent-Transfer-Encoding: base64\r\r" + b64 + "--b--\r\n";
       },
       true, "boundary and header lines ended by a lone CR"},
      {[&](const std::string& n) {
         return mixed + "--b\r\nContent-Type: application/octet-stream; name=\"" + n +
                "\"\r\nContent-Transfer-Encoding: base64\r\n\r" + b64 + "--b--\r\n";
       },
       true, "the empty line ending a part header is a lone CR"},
      {[&](const std::string& n) {
         return mixed + "--b\r\nContent-Type : application/octet-stream; name=\"" + n +
                "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 + "--b--\r\n";
       },
       false, "blanks before the colon (RFC 5322 4.5.8)"},
      {[&](const std::string& n) {
         return mixed + "--b\r\nContent-Type: application/octet-stream; name=\"" + n +
                "\"\r\nContent-Transfer-Encoding: base64\r\n" + b64 + "--b--\r\n";
       },
       false, "a part header running into its Base64 body: a named part left empty"},
  };
  int n = 0;
  for (const auto& shape : shapes) {
    for (const bool hidden : {true, false}) {
      SCOPED_TRACE(std::string(shape.why) + (hidden ? "" : ", the look-alike"));
      const std::string file = Flat("h" + std::to_string(++n) + ".tmp", shape.message(hidden ? "x.exe" : "x.txt"));
      EXPECT_EQ(Apictl({"virus-scan", "--block", ".exe", file}, out), hidden ? 3 : 0) << out;  // 3: found
      EXPECT_TRUE(out.ends_with(hidden ? "virus 'Blocked File Type', refused\n" : "virus '', delivered\n")) << out;

      const antivirus::PythonView py = antivirus::ReadWithPython(file, files_.path() + "/view.txt");
      ASSERT_TRUE(py.read);
      EXPECT_EQ(py.head_defects.empty(), shape.python_reads_it)
          << (py.head_defects.empty() ? "no defect" : py.head_defects.front());
      if (!py.head_defects.empty()) continue;
      const std::optional<base::WalkedMessage> walk = base::WalkFileForTest(file);
      ASSERT_TRUE(walk);
      ASSERT_EQ(walk->parts.size(), py.heads.size());
      for (size_t i = 0; i < py.heads.size(); ++i) {
        const base::WalkedPart& ours = walk->parts[i];
        const antivirus::PythonView::Head& theirs = py.heads[i];
        EXPECT_EQ(ours.depth, theirs.depth) << "head " << i;
        EXPECT_EQ(ours.type, theirs.type) << "head " << i;
        EXPECT_EQ(ours.name, theirs.filename) << "head " << i;
        EXPECT_EQ(ours.nested, theirs.nested) << "head " << i;
        if (!ours.nested) {
          EXPECT_EQ(Lf(ours.data), Lf(theirs.payload)) << "head " << i;
        }
      }
    }
  }
}

// A long header hides no name: a plain message with 1 100 header lines
// (72 KB) is delivered with blocked types on. A header past the walk's
// bound (100 000 lines, 3 MB) cannot be read for its names, and such a
// message is refused while blocked types are on.
TEST_F(VirusScanApictl, LongHeaders) {
  std::string long_header, past_bound;
  for (int i = 0; i < 1100; ++i) {
    long_header += "Received: from relay" + std::to_string(i) + ".example.net ([192.0.2.7]) by mx.example.com\r\n";
  }
  for (int i = 0; i < 100000; ++i) past_bound += "X-Pad-" + std::to_string(i) + ": padding padding\r\n";
  ASSERT_GT(long_header.size(), 72000u);
  const struct {
    std::string header;
    int want_exit;
    std::string want_end;
    const char* why;
  } cases[] = {
      {long_header, 0, "virus '', delivered\n", "1 100 header lines: every name read"},
      {past_bound, 3, "virus 'Blocked File Type', refused\n", "100 000 header lines: past the bound"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string file = Flat("long" + std::to_string(++n) + ".tmp", std::string(kHead) + c.header + "\r\nJust text.\r\n");
    std::string out;
    EXPECT_EQ(Apictl({"virus-scan", "--block", ".exe", file}, out), c.want_exit) << out;
    EXPECT_TRUE(out.ends_with(c.want_end)) << out;
  }
}

TEST_F(VirusScanApictl, CleanedMessageReadsAsMailWithTheNotice) {
  const std::string file =
      Flat("m.tmp", Mixed(Named("\"=?utf-8?B?w6l2aWwuYmlu?=\"", "VIRUS:qbav:Eicar-Test;") + Named("\"k.pdf\"", "%PDF")));
  std::string out;
  ASSERT_EQ(Apictl({"virus-scan", file}, out), 3) << out;  // found (and cleaned)
  const antivirus::PythonView py = antivirus::ReadWithPython(file, files_.path() + "/view.txt");
  ASSERT_TRUE(py.read);
  EXPECT_TRUE(py.defects.empty()) << py.defects.front();
  ASSERT_EQ(py.parts.size(), 4u);
  EXPECT_EQ(py.parts[1].payload, "Hello.");
  EXPECT_NE(py.parts[2].payload.find("The file \xc3\xa9vil.bin was removed"), std::string::npos) << py.parts[2].payload;
  ASSERT_NE(py.Named("k.pdf"), nullptr);
  EXPECT_EQ(py.Named("k.pdf")->payload, "%PDF");
}

// A fresh installation (no engine library, QBAV switched on by default)
// never calls a message clean that nothing scanned: the EICAR test text is
// not scanned without an engine, with engines that fail to load and with a
// scanner that times out, and infected once clamscan looks.
TEST(FreshInstallationScan, NeverCleanWithoutAScan) {
  SKIP_OR_FAIL_WITHOUT_CLAMAV();
  base::TempDirForTest install, files;
  auto apictl = [&](std::vector<std::string> args, std::string& out) {
    args.insert(args.begin(), {MAILSUITE_APICTL, "--install", install.path()});
    return RunCapturing(args, &out);
  };
  std::string out;
  ASSERT_EQ(apictl({"create", "save"}, out), 0) << out;
  const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  const std::string file = files.path() + "/eicar.tmp";
  base::WriteFileForTest(file, delivery::DotStuffLines(Mixed(Named("\"eicar.com\"", eicar))) + ".\r\n");
  // clamscan with a database of one signature: the test text anywhere.
  const std::string db = files.path() + "/db";
  ASSERT_TRUE(base::ForceDirectories(db));
  base::WriteFileForTest(db + "/eicar.txt", eicar);
  std::string hex;
  ASSERT_EQ(RunCapturing({"/bin/sh", "-c", std::string(kSigtool) + " --hex-dump < \"$0\"", db + "/eicar.txt"}, &hex),
            0)
      << hex;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  ::unlink((db + "/eicar.txt").c_str());
  base::WriteFileForTest(db + "/eicar.ndb", "Mailsuite.Eicar:0:*:" + hex + "\n");
  const std::string hang = files.path() + "/hang.sh";
  base::WriteFileForTest(hang, "#!/bin/sh\nsleep 60 & wait\n");
  ASSERT_EQ(chmod(hang.c_str(), 0755), 0);

  const struct {
    std::vector<std::string> setup;  // apictl commands run before the scan
    std::string broken_library;      // a file that is no library, placed where an engine is loaded from
    std::vector<std::string> options;
    std::string want_status;
    const char* why;
  } cases[] = {
      {{}, "", {}, "status 0 (not scanned), virus '', delivered", "no engine"},
      {{"set-setting", "309", "1", "save"}, "QBAV.so", {}, "status 0 (not scanned), virus '', delivered",
       "engines that fail to load (QBAV and Avast)"},
      {{}, "", {"--scanner", hang, "1;timeout=1"}, "status 0 (not scanned), virus '', delivered",
       "a scanner that times out"},
      {{"set-setting", "14", "0", "save"}, "", {"--scanner", std::string(kClamscan) + " --no-summary -d " + db, "1"},
       "status 3 (scanned infected), virus 'Unknown Virus', refused", "clamscan finds the test text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (!c.setup.empty()) {
      ASSERT_EQ(apictl(c.setup, out), 0) << out;
    }
    if (!c.broken_library.empty()) {
      base::WriteFileForTest(install.path() + "/" + c.broken_library, "not a library");
      ASSERT_TRUE(base::ForceDirectories(install.path() + "/avast"));
      base::WriteFileForTest(install.path() + "/avast/aswengin.so", "not a library either");
    }
    std::vector<std::string> args = {"virus-scan"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(file);
    const int status = apictl(args, out);
    // The status line on stdout; a message that was not scanned is not
    // clean: its own exit code and a line on stderr say so.
    EXPECT_TRUE(out.starts_with("virus-scan " + file + ": " + c.want_status + "\n")) << out;
    const bool scanned = c.want_status.find("(not scanned)") == std::string::npos;
    EXPECT_EQ(status, scanned ? 3 : 4) << out;
    EXPECT_EQ(out.find("not judged") != std::string::npos, !scanned) << out;
  }
}

TEST_F(VirusScanApictl, WrongCommandLines) {
  std::string out;
  EXPECT_EQ(Apictl({"virus-scan"}, out), 2) << out;
  EXPECT_EQ(Apictl({"virus-scan", "--bogus", "x"}, out), 2) << out;
  std::vector<std::string> argv = {MAILSUITE_APICTL, "virus-scan", "/nonexistent"};
  EXPECT_EQ(RunCapturing(argv, &out), 2) << "no installation: " << out;
}

}  // namespace
