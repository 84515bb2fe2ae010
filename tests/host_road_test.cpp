// A C host built against the installed tree only, through the host
// interface: `cmake --install` with DESTDIR into a temporary stage,
// tests/host_road.c compiled with pkg-config's flags for mailsuite-api,
// the installation made with the installed apictl. The host switches the
// anti-spam engine on, sets clamdscan (against a clamd of the test) and a
// blocked extension, and has the library download from a Dovecot of the
// test a spam message, a clean one, an infected one and one with a blocked
// attachment: the spam is scored and tagged, the clean one delivered as it
// was, the infected one refused (the copy of the whole message is scanned
// too, setting 15, and cannot be cleaned) and the blocked attachment
// replaced by the notice (setting 14 = 2). With the engine off and no scan
// configuration the same download logs "[Bypass=01] action BYPASS" for each
// and delivers all four untouched. With CI=true a missing peer or tool is a
// failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/codecs/base64.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "tests/clamav_peer.h"
#include "tests/dovecot_peer.h"
#include "tests/run_capture.h"

namespace {

namespace fs = std::filesystem;
using dovecot_peer::DovecotPeer;

// One remote mailbox per test: each is filled before its first login.
const char kBoxOn[] = "box-on";
const char kBoxOff[] = "box-off";
const char kBoxExample[] = "box-example";
const char kBoxKept[] = "box-kept";
const char kBoxPassword[] = "pw-of-box";

std::string Plain(const std::string& subject, const std::string& body) {
  return "From: Bob <bob@remote.org>\r\nTo: ann@example.com\r\nSubject: " + subject + "\r\nMessage-Id: <" + subject +
         "@remote.org>\r\n\r\n" + body + "\r\n";
}
std::string WithAttachment(const std::string& subject, const std::string& name, const std::string& bytes) {
  return "From: Bob <bob@remote.org>\r\nTo: ann@example.com\r\nSubject: " + subject + "\r\nMessage-Id: <" + subject +
         "@remote.org>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nSee the file.\r\n--b\r\nContent-Type: application/octet-stream; "
         "name=\"" +
         name + "\"\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base::EncodeBase64(bytes) + "\r\n--b--\r\n";
}

// Runs argv with the environment variables `env` ("NAME=value") set for it.
int RunWith(const std::vector<std::string>& env, const std::vector<std::string>& argv, std::string* out) {
  std::vector<std::pair<std::string, std::string>> saved;
  for (const std::string& e : env) {
    const std::string name = e.substr(0, e.find('='));
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old == nullptr ? std::string("\x01") : std::string(old));
    setenv(name.c_str(), e.substr(e.find('=') + 1).c_str(), 1);
  }
  const int rc = RunCapturing(argv, out);
  for (const auto& [name, value] : saved) {
    if (value == "\x01") {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  return rc;
}

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

class HostRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = std::make_unique<base::TempDirForTest>();
    if (!Prepare(&start_failure_)) {
      peer_.reset();
      clamd_.reset();
    }
  }
  static void TearDownTestSuite() {
    clamd_.reset();
    peer_.reset();
    work_.reset();
  }

  // The installed stage, the host built against it, Dovecot and clamd.
  static bool Prepare(std::string* why) {
    for (const char* tool : {"/usr/bin/cc", "/usr/bin/pkg-config"}) {
      if (access(tool, X_OK) != 0) {
        *why = std::string(tool) + " is missing (scripts/deps.sh installs it)";
        missing_ = true;
        return false;
      }
    }
    if (!DovecotPeer::Installed() || !ClamAvInstalled(why)) {
      if (why->empty()) *why = "dovecot is not installed (Debian packages dovecot-pop3d, dovecot-imapd)";
      missing_ = true;
      return false;
    }
    const std::string stage = work_->path() + "/stage";
    std::string out;
    if (RunWith({"DESTDIR=" + stage}, {MAILSUITE_CMAKE, "--install", MAILSUITE_BUILD_DIR, "--prefix", "/usr/local"},
                &out) != 0) {
      *why = "cmake --install: " + out;
      return false;
    }
    for (const auto& e : fs::recursive_directory_iterator(stage)) {
      if (e.path().filename() == "libapi.so") libdir_ = e.path().parent_path().string();
    }
    if (libdir_.empty()) {
      *why = "no libapi.so in the stage";
      return false;
    }
    apictl_ = stage + "/usr/local/bin/apictl";
    installed_header_ = stage + "/usr/local/include/mailsuite/mshost.h";
    std::string flags;
    if (RunWith({"PKG_CONFIG_PATH=" + libdir_ + "/pkgconfig"},
                {"/usr/bin/pkg-config", "--cflags", "--libs", "mailsuite-api"}, &flags) != 0) {
      *why = "pkg-config: " + flags;
      return false;
    }
    host_ = work_->path() + "/host_road";
    std::vector<std::string> cc = {"/usr/bin/cc", "-Wall", "-Wextra", "-Werror", "-o", host_, MAILSUITE_HOST_ROAD_C};
    std::string word;
    for (char c : flags + " ") {
      if (c == ' ' || c == '\n') {
        if (!word.empty()) cc.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    if (RunCapturing(cc, &out) != 0) {
      *why = "building the host with pkg-config's flags: " + out;
      return false;
    }
    cflags_ = std::move(cc);
    cflags_.erase(cflags_.begin() + 1, cflags_.begin() + 7);  // /usr/bin/cc, then the flags of pkg-config
    peer_ = std::make_unique<DovecotPeer>();
    if (!peer_->Start({{kBoxOn, kBoxPassword}, {kBoxOff, kBoxPassword}, {kBoxExample, kBoxPassword},
                       {kBoxKept, kBoxPassword}},
                      why)) {
      return false;
    }
    const std::string clam = work_->path() + "/clam";
    const std::string listed = work_->path() + "/listed.bin";
    base::WriteFileForTest(listed, "a file no message carries");
    ClamDatabase db;
    if (!MakeClamDatabase(clam + "/db", listed, &db, why)) return false;
    clamd_ = std::make_unique<ClamdPeer>();
    return clamd_->Start(clam, db.folder, why);
  }

  void SetUp() override {
    if (!peer_ || !clamd_) {
      if (missing_ && !InCI()) GTEST_SKIP() << start_failure_;
      FAIL() << start_failure_;
    }
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    box_ = test.find("EngineOn") == 0 ? kBoxOn : kBoxOff;
    env_ = {"LD_LIBRARY_PATH=" + libdir_, "MAILSUITE_REGISTRY=" + install_.path() + "/registry.ini",
            "MAILSUITE_RUN_DIR=" + install_.path() + "/run"};
    std::string out;
    // Downloaded mail is scanned (61) and checked for spam (253); every
    // check is logged (351); blocked types on (267), external scanners
    // asked (159 = 0), infected named attachments replaced (14 = 2), the
    // whole message scanned too (15).
    ASSERT_EQ(Apictl({"create",      "set-setting", "61",          "1",           "set-setting",
                      "253",         "1",           "set-setting", "351",         "1",
                      "set-setting", "267",         "1",           "set-setting", "159",
                      "0",           "set-setting", "14",          "2",           "set-setting",
                      "12",          "20",          "domain",      "add",         "example.com",
                      "accounts",    "add",         "example.com", "ann",         "secret",
                      "remote",      "add",         "box",         box_,          kBoxPassword,
                      "remote",      "set",         "0",           "225",         "ann@example.com",
                      "save"},
                     out),
              0)
        << out;
    base::PutFileForTest(install_.path() + "/spam/rules/local.cf",
                         "body LOTTERY /lottery/i\nscore LOTTERY 5\nrequired_hits 5\n");
    messages_ = {
        {"spam", Plain("spam", "you won the lottery")},
        {"clean", Plain("clean", "the minutes of the meeting")},
        {"infected", WithAttachment("infected", "report.doc", std::string("data ") + kClamMarker + " data")},
        {"blocked", WithAttachment("blocked", "setup.exe", "MZ harmless bytes")},
    };
    for (const auto& [name, text] : messages_) peer_->MakeMessage(box_, "INBOX", text);
  }

  int Apictl(const std::vector<std::string>& args, std::string& out) {
    std::vector<std::string> argv = {apictl_, "--install", install_.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunWith(env_, argv, &out);
  }
  int Host(const std::vector<std::string>& args, std::string& out) {
    return HostAt("127.0.0.1:" + std::to_string(peer_->pop3_port()), "pop3", args, out);
  }
  int HostAt(const std::string& server, const std::string& protocol, const std::vector<std::string>& args,
             std::string& out, const std::vector<std::string>& more_env = {}) {
    std::vector<std::string> argv = {host_, install_.path(), server, protocol};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = env_;
    env.insert(env.end(), more_env.begin(), more_env.end());
    return RunWith(env, argv, &out);
  }
  // The lines of the installation's error log ("e" files).
  std::string ErrorLog() {
    std::string text;
    const std::string folder = install_.path() + "/logs";
    if (!fs::exists(folder)) return text;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.is_regular_file() && e.path().filename().string().rfind("e", 0) == 0) {
        text += base::ReadFileForTest(e.path().string());
      }
    }
    return text;
  }

  // ann's messages by their subject line's last word.
  std::map<std::string, std::string> Delivered() {
    std::map<std::string, std::string> out;
    const std::string box = install_.path() + "/mail/example.com/ann";
    if (!fs::exists(box)) return out;
    for (const auto& e : fs::recursive_directory_iterator(box)) {
      if (!e.is_regular_file() || e.path().extension() != ".tmp") continue;
      const std::string text = base::ReadFileForTest(e.path().string());
      const size_t at = text.find("\r\nSubject: ");
      if (at == std::string::npos) continue;
      const std::string subject = text.substr(at + 11, text.find("\r\n", at + 11) - at - 11);
      out[subject.substr(subject.rfind(' ') + 1)] = text;
    }
    return out;
  }
  // What lies in the installation, for failure messages.
  std::string Listing() {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(install_.path())) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().string().substr(install_.path().size());
      out += name + "\n";
      if (name.rfind("/logs/", 0) == 0) out += base::ReadFileForTest(e.path().string());
    }
    return out;
  }
  // The anti-spam log lines of the installation.
  std::vector<std::string> SpamLog() {
    std::vector<std::string> lines;
    const std::string folder = install_.path() + "/logs/antispam";
    if (!fs::exists(folder)) return lines;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string text = base::ReadFileForTest(e.path().string());
      size_t start = 0;
      for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
      }
    }
    return lines;
  }
  // The anti-virus log of the installation, "" when none.
  std::string AntivirusLog() {
    std::string text;
    const std::string folder = install_.path() + "/logs/antivirus";
    if (!fs::exists(folder)) return text;
    for (const auto& e : fs::directory_iterator(folder)) text += base::ReadFileForTest(e.path().string());
    return text;
  }
  // How many anti-spam log lines end in `ending`.
  size_t LogLinesEndingIn(const std::string& ending) {
    size_t n = 0;
    for (const std::string& l : SpamLog()) {
      if (l.size() >= ending.size() && l.compare(l.size() - ending.size(), ending.size(), ending) == 0) ++n;
    }
    return n;
  }

  static std::unique_ptr<base::TempDirForTest> work_;
  static std::unique_ptr<DovecotPeer> peer_;
  static std::unique_ptr<ClamdPeer> clamd_;
  static std::string start_failure_, libdir_, apictl_, host_, installed_header_;
  static std::vector<std::string> cflags_;  // the compiler and pkg-config's flags for mailsuite-api
  static bool missing_;
  base::TempDirForTest install_;
  std::string box_;
  std::vector<std::string> env_;
  std::vector<std::pair<std::string, std::string>> messages_;
};

std::unique_ptr<base::TempDirForTest> HostRoad::work_;
std::unique_ptr<DovecotPeer> HostRoad::peer_;
std::unique_ptr<ClamdPeer> HostRoad::clamd_;
std::string HostRoad::start_failure_, HostRoad::libdir_, HostRoad::apictl_, HostRoad::host_,
    HostRoad::installed_header_;
std::vector<std::string> HostRoad::cflags_;
bool HostRoad::missing_ = false;

TEST_F(HostRoad, EngineOnScoresTagsAndCleansAsTheSettingsSay) {
  std::string out;
  const std::string params = "--config-file=" + clamd_->config() + " --no-summary";
  ASSERT_EQ(Host({"on", kClamdscan, params, "1", "EXE"}, out), 0) << out;
  EXPECT_NE(out.find("antispam 3 counter 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("scan 1 1 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("scanner ") + kClamdscan + "|" + params + "|1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("blocked .exe\n"), std::string::npos) << out;
  EXPECT_NE(out.find("download 0 downloaded 4 spam-counted 1\n"), std::string::npos) << out;

  const std::map<std::string, std::string> got = Delivered();
  ASSERT_EQ(got.size(), 3u) << "spam, clean and blocked placed with ann; host said:\n" << out << Listing();
  EXPECT_NE(got.at("spam").find("\r\nSubject: [Spam] spam\r\n"), std::string::npos) << got.at("spam");
  EXPECT_EQ(LogLinesEndingIn("'<ann@example.com>' score 5.00 reason [SpamAssassin=5.00] action SPAM"), 1u)
      << Listing();
  EXPECT_NE(got.at("clean").find("\r\n\r\nthe minutes of the meeting\r\n"), std::string::npos) << got.at("clean");
  EXPECT_EQ(got.at("clean").find("[Spam]"), std::string::npos);
  EXPECT_EQ(LogLinesEndingIn("'<ann@example.com>' score 0.00 reason [] action NONE"), 2u)
      << "the clean message and the cleaned one\n" << Listing();
  EXPECT_EQ(got.count("infected"), 0u) << "the infected message is refused";
  EXPECT_EQ(got.at("blocked").find(base::EncodeBase64("MZ harmless bytes")), std::string::npos)
      << "the blocked attachment is gone:\n" << got.at("blocked");
  EXPECT_NE(got.at("blocked").find("setup.exe"), std::string::npos) << "the notice names it:\n" << got.at("blocked");
  const std::string av_log = AntivirusLog();
  EXPECT_NE(av_log.find("in 'report.doc'"), std::string::npos) << av_log;
  EXPECT_NE(av_log.find("Virus 'Blocked File Type' in 'setup.exe'"), std::string::npos) << av_log;
  EXPECT_EQ(peer_->Messages(box_, "INBOX"), 0u) << "every placed or refused message left the server";
}

TEST_F(HostRoad, EngineOffLogsBypassAndDeliversAllFourUnscored) {
  std::string out;
  ASSERT_EQ(Host({"off"}, out), 0) << out;
  EXPECT_NE(out.find("antispam 0 counter 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("scan 0 0 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("download 0 downloaded 4 spam-counted 0\n"), std::string::npos) << out;
  const std::map<std::string, std::string> got = Delivered();
  ASSERT_EQ(got.size(), 4u) << out << Listing();
  for (const auto& [name, text] : messages_) {
    SCOPED_TRACE(name);
    ASSERT_EQ(got.count(name), 1u);
    EXPECT_EQ(got.at(name).find("[Spam]"), std::string::npos) << "not tagged";
    EXPECT_EQ(got.at(name).find("X-Spam-"), std::string::npos) << "not scored";
    const std::string body = text.substr(text.find("\r\n\r\n"));
    EXPECT_NE(got.at(name).find(body), std::string::npos) << "delivered as sent:\n" << got.at(name);
  }
  EXPECT_EQ(LogLinesEndingIn("'<ann@example.com>' score 0.00 reason [Bypass=01] action BYPASS"), 4u) << Listing();
  EXPECT_EQ(SpamLog().size(), 4u) << Listing();
  EXPECT_EQ(AntivirusLog(), "") << "nothing found";
}

// A fresh installation: only the domain, ann's account and remote account
// 0 that a download needs; every setting as `apictl create` makes it.
class FreshHostRoad : public HostRoad {
 protected:
  void SetUp() override {
    if (!peer_ || !clamd_) {
      if (missing_ && !InCI()) GTEST_SKIP() << start_failure_;
      FAIL() << start_failure_;
    }
    env_ = {"LD_LIBRARY_PATH=" + libdir_, "MAILSUITE_REGISTRY=" + install_.path() + "/registry.ini",
            "MAILSUITE_RUN_DIR=" + install_.path() + "/run"};
  }
  void MakeInstallation(const std::string& box) {
    std::string out;
    ASSERT_EQ(Apictl({"create", "domain", "add", "example.com", "accounts", "add", "example.com", "ann", "secret",
                      "remote", "add", "box", box, kBoxPassword, "remote", "set", "0", "225", "ann@example.com"},
                     out),
              0)
        << out;
  }
  // The openssl program's test CA and a certificate for 127.0.0.1 in
  // `folder` (tests/tls_certs.sh); false when openssl is missing.
  static bool MakeCertificates(const std::string& folder, std::string* why) {
    const std::string openssl = dns_peer::FindProgram("openssl");
    if (openssl.empty()) {
      *why = "the openssl program is missing";
      return false;
    }
    std::string out;
    if (RunWith({"OPENSSL=" + openssl}, {"/bin/sh", MAILSUITE_TLS_CERTS_SCRIPT, folder}, &out) != 0) {
      *why = "tls_certs.sh: " + out;
      return false;
    }
    return true;
  }
};

// The example at the top of the installed mshost.h, compiled as written and
// run against a fresh installation: only the installation folder, the
// server and the clamd of the test (clamdscan's --config-file) are put in.
// The scanner and the blocked extensions it sets are used, and a rule in
// the rules folder the header names tags spam.
TEST_F(FreshHostRoad, TheHeadersExampleWorksOnAFreshInstallation) {
  MakeInstallation(kBoxExample);
  const std::string header = base::ReadFileForTest(installed_header_);
  const size_t from = header.find("Init(\"/srv/mailsuite\");");
  const size_t to = header.find("Done();", from);
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << "no example in " << installed_header_;
  std::string example;
  for (const std::string& line : base::SplitTextLines(header.substr(from, to + 7 - from))) {
    example += "  " + line.substr(line.find_first_not_of(" *")) + "\n";
  }
  const struct {
    std::string from, to;
  } replacements[] = {
      {"\"/srv/mailsuite\"", "\"" + install_.path() + "\""},
      {"\"pop.example.com\"", "\"127.0.0.1:" + std::to_string(peer_->pop3_port()) + "\""},
      {"\"--no-summary\"", "\"--config-file=" + clamd_->config() + " --no-summary\""},
  };
  for (const auto& r : replacements) {
    const size_t at = example.find(r.from);
    ASSERT_NE(at, std::string::npos) << "the example no longer holds " << r.from << ":\n" << example;
    example.replace(at, r.from.size(), r.to);
  }
  ASSERT_NE(example.find(kClamdscan), std::string::npos) << example;
  const std::string source = work_->path() + "/example.c";
  base::WriteFileForTest(source, "#include <api.h>\n#include <mshost.h>\n#include <stdio.h>\n\nint main(void) {\n" +
                                     example +
                                     "  printf(\"result %d fetched %d\\n\", (int)result, (int)fetched);\n"
                                     "  return 0;\n}\n");
  const std::string program = work_->path() + "/example";
  std::vector<std::string> cc = {cflags_[0], "-Wall", "-Wextra", "-Werror", "-o", program, source};
  cc.insert(cc.end(), cflags_.begin() + 1, cflags_.end());
  std::string out;
  ASSERT_EQ(RunCapturing(cc, &out), 0) << out << "\n" << base::ReadFileForTest(source);

  base::PutFileForTest(install_.path() + "/spam/rules/local.cf", "body LOTTERY /lottery/i\nscore LOTTERY 5\n");
  messages_ = {
      {"spam", Plain("spam", "you won the lottery")},
      {"clean", Plain("clean", "the minutes of the meeting")},
      {"infected", WithAttachment("infected", "report.doc", std::string("data ") + kClamMarker + " data")},
      {"blocked", WithAttachment("blocked", "setup.exe", "MZ harmless bytes")},
  };
  for (const auto& [name, text] : messages_) peer_->MakeMessage(kBoxExample, "INBOX", text);
  ASSERT_EQ(RunWith(env_, {program}, &out), 0) << out;
  EXPECT_NE(out.find("result 0 fetched 4\n"), std::string::npos) << out << Listing();

  const std::map<std::string, std::string> got = Delivered();
  ASSERT_EQ(got.count("clean"), 1u) << Listing();
  EXPECT_NE(got.at("clean").find("\r\nSubject: clean\r\n"), std::string::npos) << got.at("clean");
  ASSERT_EQ(got.count("spam"), 1u) << Listing();
  EXPECT_NE(got.at("spam").find("\r\nSubject: [Spam] spam\r\n"), std::string::npos) << got.at("spam");
  EXPECT_EQ(got.count("infected"), 0u) << "clamdscan finds the marker:\n" << got.at("infected");
  if (got.count("blocked") != 0) {
    EXPECT_EQ(got.at("blocked").find(base::EncodeBase64("MZ harmless bytes")), std::string::npos)
        << "the .exe is not delivered:\n"
        << got.at("blocked");
  }
  EXPECT_EQ(peer_->Messages(kBoxExample, "INBOX"), 0u) << "every message placed or refused";
}

// The host's download switches to TLS where the server offers it, here a
// Dovecot that takes no login without TLS, POP3 (STLS) and IMAP
// (STARTTLS), or speaks it from the first byte where the account's
// connection mode says so (POP3S, IMAPS), the server's certificate checked
// against the roots the host trusts (SSL_CERT_FILE: the test CA), with the
// settings of a fresh installation. Without that trust the session ends before the password is
// sent, and the error log says why.
TEST_F(FreshHostRoad, DownloadsOverTlsFromAServerThatRequiresIt) {
  const std::string certs = work_->path() + "/certs";
  fs::create_directories(certs);
  std::string why;
  if (!MakeCertificates(certs, &why)) {
    if (!InCI()) GTEST_SKIP() << why;
    FAIL() << why;
  }
  const char kBoxTls[] = "box-tls";
  DovecotPeer tls_peer;
  tls_peer.RequireTls();
  ASSERT_TRUE(tls_peer.Start({{kBoxTls, kBoxPassword}}, &why, certs + "/good.pem", certs + "/good.key")) << why;
  MakeInstallation(kBoxTls);
  const std::vector<std::string> trust = {"SSL_CERT_FILE=" + certs + "/ca.pem", "SSL_CERT_DIR=" + certs};
  // The message of `subject` delivered, its login (in Dovecot's log from
  // `mark` on) made over TLS.
  const auto DeliveredOverTls = [&](const std::string& subject, size_t mark) {
    EXPECT_EQ(Delivered().count(subject), 1u) << Listing();
    const std::string log = tls_peer.Log().substr(mark);
    const size_t login = log.find("Login: user=<box-tls>");
    ASSERT_NE(login, std::string::npos) << log;
    EXPECT_NE(log.find(", TLS", login), std::string::npos) << "the login was made over TLS:\n" << log;
  };
  const std::string pop3_server = std::string(DovecotPeer::tls_address()) + ":" + std::to_string(tls_peer.pop3_port());
  const struct {
    const char* protocol;
    uint16_t port;
  } servers[] = {{"pop3", tls_peer.pop3_port()}, {"imap", tls_peer.imap_port()}};
  for (const auto& server : servers) {
    SCOPED_TRACE(server.protocol);
    const std::string subject = std::string("over-") + server.protocol;
    tls_peer.MakeMessage(kBoxTls, "INBOX", Plain(subject, "carried over TLS"));
    const size_t mark = tls_peer.Log().size();
    std::string out;
    EXPECT_EQ(HostAt(std::string(DovecotPeer::tls_address()) + ":" + std::to_string(server.port), server.protocol,
                     {"off"}, out, trust),
              0)
        << out;
    EXPECT_NE(out.find("download 0 downloaded 1 "), std::string::npos) << out << tls_peer.Log().substr(mark);
    DeliveredOverTls(subject, mark);
  }

  // TLS from the first byte (POP3S, IMAPS) where the account's connection
  // mode (setting 247) says so, by the host's download and by apictl's;
  // the same account does not talk plain text to the STARTTLS port.
  {
    std::string out;
    ASSERT_EQ(Apictl({"remote", "set", "0", "247", "1"}, out), 0) << out;
    const struct {
      const char* protocol;
      uint16_t tls_port, plain_port;
    } implicit[] = {{"pop3", tls_peer.pop3s_port(), tls_peer.pop3_port()},
                    {"imap", tls_peer.imaps_port(), tls_peer.imap_port()}};
    for (const auto& server : implicit) {
      for (const bool by_apictl : {false, true}) {
        SCOPED_TRACE(std::string(server.protocol) + (by_apictl ? ", apictl download" : ", the host's download"));
        const std::string subject = std::string("implicit-") + server.protocol + (by_apictl ? "-apictl" : "-host");
        tls_peer.MakeMessage(kBoxTls, "INBOX", Plain(subject, "carried over TLS from the first byte"));
        const size_t mark = tls_peer.Log().size();
        const std::string at = std::string(DovecotPeer::tls_address()) + ":" + std::to_string(server.tls_port);
        if (by_apictl) {
          std::vector<std::string> env = env_;
          env.insert(env.end(), trust.begin(), trust.end());
          EXPECT_EQ(RunWith(env, {apictl_, "--install", install_.path(), "download", "0", at, server.protocol}, &out),
                    0)
              << out;
          EXPECT_NE(out.find("ended well; messages: 1 delivered"), std::string::npos) << out;
        } else {
          EXPECT_EQ(HostAt(at, server.protocol, {"off"}, out, trust), 0) << out;
          EXPECT_NE(out.find("download 0 downloaded 1 "), std::string::npos) << out << tls_peer.Log().substr(mark);
        }
        DeliveredOverTls(subject, mark);
      }
      // The control: the plain port does not speak TLS from the first byte.
      const std::string plain = std::string(DovecotPeer::tls_address()) + ":" + std::to_string(server.plain_port);
      EXPECT_EQ(HostAt(plain, server.protocol, {"off"}, out, trust), 1) << out;
    }
    ASSERT_EQ(Apictl({"remote", "set", "0", "247", "0"}, out), 0) << out;
  }

  {
    // The server does require TLS: with TLS switched off (setting 135) the
    // login is refused before the password would go out.
    std::string out;
    ASSERT_EQ(Apictl({"set-setting", "135", "0", "save"}, out), 0) << out;
    EXPECT_EQ(HostAt(pop3_server, "pop3", {"off"}, out, trust), 1) << out;
    EXPECT_NE(ErrorLog().find("failed: the server refused USER: -ERR"), std::string::npos) << Listing();
    ASSERT_EQ(Apictl({"set-setting", "135", "1", "save"}, out), 0) << out;
  }
  // The test CA not trusted: no login at all, and the reason in the log.
  tls_peer.MakeMessage(kBoxTls, "INBOX", Plain("untrusted", "never fetched"));
  const size_t mark = tls_peer.Log().size();
  std::string out;
  EXPECT_EQ(HostAt(pop3_server, "pop3", {"off"}, out), 1) << out;
  EXPECT_NE(out.find("download -2 downloaded 0 "), std::string::npos) << out;
  EXPECT_NE(ErrorLog().find("failed: TLS could not be established"), std::string::npos) << Listing();
  std::string log;
  for (int i = 0; i < 100 && log.find("Disconnected") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = tls_peer.Log().substr(mark);
  }
  EXPECT_NE(log.find("no auth attempts"), std::string::npos) << log;
  EXPECT_EQ(log.find("Login:"), std::string::npos) << log;
}

// A download that fails says why in the error log of a fresh installation,
// whose session logs (kinds 1 and 2) are off.
TEST_F(FreshHostRoad, AFailedDownloadSaysWhyInTheLog) {
  MakeInstallation(kBoxOff);
  const std::string nobody_listens = "127.0.0.1:" + std::to_string(dns_peer::FreeLoopbackPort());
  const struct {
    const char* reason;
    std::string server;
    const char* protocol;
    const char* password;
    std::string want;
  } cases[] = {
      {"a wrong password, POP3", "127.0.0.1:" + std::to_string(peer_->pop3_port()), "pop3", "wrong",
       "failed: the server refused PASS: -ERR "},
      {"a wrong password, IMAP", "127.0.0.1:" + std::to_string(peer_->imap_port()), "imap", "wrong",
       "failed: the server refused LOGIN: "},
      {"nobody listens", nobody_listens, "pop3", kBoxPassword,
       "from 127.0.0.1 port " + nobody_listens.substr(10) + " failed: could not connect to 127.0.0.1 port " +
           nobody_listens.substr(10)},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_EQ(Apictl({"remote", "set", "0", "234", c.password}, out), 0) << out;
    const size_t mark = ErrorLog().size();
    EXPECT_EQ(HostAt(c.server, c.protocol, {"off"}, out), 1) << c.reason << ": " << out;
    EXPECT_NE(out.find("download -2 "), std::string::npos) << c.reason << ": " << out;
    const std::string log = ErrorLog().substr(mark);
    EXPECT_NE(log.find(std::string(c.protocol == std::string("pop3") ? "POP3" : "IMAP") +
                       " download of remote account 0 \"box\""),
              std::string::npos)
        << c.reason << ": " << log;
    EXPECT_NE(log.find(c.want), std::string::npos) << c.reason << ": got\n" << log << "want a line holding\n" << c.want;
    EXPECT_EQ(log.find(kBoxPassword), std::string::npos) << "no password in the log";
    EXPECT_EQ(log.find("wrong"), std::string::npos) << "no password in the log";
  }
}

// MsHostDownloadRemoteAccount counts the messages placed: delivered,
// stored or deliberately dropped. Without the account's target the
// messages have no recipient, are not placed and stay on the server; the
// download says it failed.
TEST_F(FreshHostRoad, MessagesLeftOnTheServerAreNotCountedAsPlaced) {
  MakeInstallation(kBoxKept);
  std::string out;
  ASSERT_EQ(Apictl({"remote", "set", "0", "225", ""}, out), 0) << out;
  peer_->MakeMessage(kBoxKept, "INBOX", Plain("first", "one"));
  peer_->MakeMessage(kBoxKept, "INBOX", Plain("second", "two"));
  EXPECT_EQ(Host({"off"}, out), 1) << out;
  EXPECT_NE(out.find("download -2 downloaded 0 "), std::string::npos) << out;
  EXPECT_NE(ErrorLog().find("could not be delivered; it stays on the server"), std::string::npos) << ErrorLog();
  EXPECT_EQ(Delivered().size(), 0u) << Listing();
  EXPECT_EQ(peer_->Messages(kBoxKept, "INBOX"), 2u);
}

// How many times `needle` occurs in `text`.
size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The delivery step of `make demo`: the installed apictl's download of a
// remote account from the demo's POP3 server (scripts/demo_pop3.py) with
// the anti-spam engine on and a scanner script, on a fresh installation.
// Its line counts each message once as the mailbox, the anti-virus log and
// the server show it: delivered into ann's mailbox, refused (a "Virus" line
// in the anti-virus log, gone from the server), left on the server. Without
// the account's target no message but the refused one has a recipient: the
// other two stay on the server.
TEST_F(FreshHostRoad, ApictlDownloadsAsTheDemoShows) {
  MakeInstallation("demo");
  const std::string box = work_->path() + "/demo-box";
  fs::create_directories(box);
  base::WriteFileForTest(box + "/1.eml", Plain("plain", "the minutes of the meeting"));
  base::WriteFileForTest(box + "/2.eml", Plain("lottery", "you won the lottery"));
  base::WriteFileForTest(box + "/3.eml", WithAttachment("marked", "invoice.doc", "DEMO-VIRUS-MARKER"));
  base::PutFileForTest(install_.path() + "/spam/rules/local.cf", "body LOTTERY /lottery/i\nscore LOTTERY 5\n");
  const std::string scanner = work_->path() + "/scan-demo.sh";
  base::WriteFileForTest(scanner, "#!/bin/sh\nif grep -q DEMO-VIRUS-MARKER \"$1\"; then exit 1; fi\nexit 0\n");
  ASSERT_EQ(chmod(scanner.c_str(), 0755), 0);

  const struct {
    const char* target;  // setting 225 of the remote account
    const char* want;    // the result and the counts of the line
    int delivered, refused, left;
  } cases[] = {
      {"ann@example.com", "ended well; messages: 2 delivered, 1 refused, 0 left on the server", 2, 1, 0},
      // Two messages nobody can take: the download says it failed.
      {"", "failed (the error log says why); messages: 0 delivered, 1 refused, 2 left on the server", 0, 1, 2},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("target '") + c.target + "'");
    std::string out;
    ASSERT_EQ(Apictl({"remote", "set", "0", "225", c.target}, out), 0) << out;
    const size_t had = Delivered().size();
    const size_t had_viruses = Occurrences(AntivirusLog(), "Virus '");

    // The server prints its port, serves one session and says what went.
    const std::string server_out = work_->path() + "/pop3-" + std::to_string(++run) + ".out";
    const pid_t server = fork();
    if (server == 0) {
      const int fd = ::open(server_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(111);
      execl(MAILSUITE_PYTHON, MAILSUITE_PYTHON, MAILSUITE_DEMO_POP3, "demo", kBoxPassword, (box + "/1.eml").c_str(),
            (box + "/2.eml").c_str(), (box + "/3.eml").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(server, 0);
    std::string port;
    for (int i = 0; i < 200 && port.empty(); ++i) {
      const std::string text = base::ReadFileForTest(server_out);
      if (text.rfind("port ", 0) == 0 && text.find('\n') != std::string::npos) {
        port = text.substr(5, text.find('\n') - 5);
      }
      if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(port.empty()) << base::ReadFileForTest(server_out);
    EXPECT_EQ(Apictl({"download", "0", "127.0.0.1:" + port, "pop3", "--spam", "--scanner", scanner, "1"}, out),
              c.left == 0 ? 0 : 1)
        << out;
    int status = 0;
    ASSERT_EQ(waitpid(server, &status, 0), server);
    // The line, then (on stderr) a failure's reasons, the error log's lines.
    const std::string line = "download 0 from 127.0.0.1:" + port + ": " + c.want + "\n";
    EXPECT_EQ(out.substr(0, line.size()), line);
    if (c.left == 0) {
      EXPECT_EQ(out, line);
    } else {
      EXPECT_NE(out.find("apictl: download: POP3 download of remote account 0 \"box\" from 127.0.0.1 port " + port +
                         " failed: message 1 could not be delivered; it stays on the server\n"),
                std::string::npos)
          << out;
      EXPECT_NE(ErrorLog().find("failed: message 1 could not be delivered"), std::string::npos) << ErrorLog();
    }

    // What the mailbox, the anti-virus log and the server show.
    const std::string said = base::ReadFileForTest(server_out);
    EXPECT_EQ(Delivered().size() - had, static_cast<size_t>(c.delivered)) << Listing();
    EXPECT_EQ(Occurrences(AntivirusLog(), "Virus '") - had_viruses, static_cast<size_t>(c.refused)) << AntivirusLog();
    EXPECT_EQ(Occurrences(said, ": fetched and deleted on the server"), static_cast<size_t>(c.delivered + c.refused))
        << said;
    EXPECT_EQ(Occurrences(said, ": still on the server"), static_cast<size_t>(c.left)) << said;
    EXPECT_NE(said.find("3.eml: fetched and deleted on the server"), std::string::npos) << said;
  }
  const std::map<std::string, std::string> got = Delivered();
  EXPECT_EQ(got.count("plain"), 1u) << Listing();
  ASSERT_EQ(got.count("lottery"), 1u) << Listing();
  EXPECT_NE(got.at("lottery").find("\r\nSubject: [Spam] lottery\r\n"), std::string::npos) << got.at("lottery");
  EXPECT_EQ(got.count("marked"), 0u) << "the scanner script refuses it:\n" << Listing();
}

}  // namespace
