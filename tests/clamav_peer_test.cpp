// ClamAV as the real scanner behind the anti-virus checks: libclamav as an
// engine library loaded by the dispatcher (clamav_engine.cpp in the place
// of "QBAV.so"), and clamscan and clamdscan as external scanners judged by
// their exit code, clamdscan against a clamd this test starts on loopback.
// The signatures come from sigtool (clamav_peer.h). Under CI=true a missing
// ClamAV fails; elsewhere the tests skip.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "antivirus/engines.h"
#include "antivirus/external_scanners.h"
#include "base/test_support.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "store/log/log.h"
#include "tests/clamav_peer.h"

namespace antivirus {
namespace {

constexpr uint32_t kQbavSwitch = 22205;
constexpr uint32_t kPasswordIsVirus = 148;

void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xFFFF));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

// A ZIP archive of one member: deflated, so that its content does not show
// in the archive's bytes, or marked encrypted (stored behind the 12-byte
// encryption header; a scanner cannot look inside).
std::string ZipOf(const std::string& name, const std::string& content, bool encrypted) {
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  std::string data;
  uint16_t method = 0;
  if (encrypted) {
    data = std::string("\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC", 12) + content;
  } else {
    method = 8;
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    data.resize(deflateBound(&z, static_cast<uLong>(content.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef*>(data.data());
    z.avail_out = static_cast<uInt>(data.size());
    deflate(&z, Z_FINISH);
    data.resize(z.total_out);
    deflateEnd(&z);
  }
  const uint16_t flags = encrypted ? 1 : 0;
  auto common = [&](std::string& s) {
    Put16(s, 20);
    Put16(s, flags);
    Put16(s, method);
    Put16(s, 0);     // time
    Put16(s, 0x21);  // 1980-01-01
    Put32(s, crc);
    Put32(s, static_cast<uint32_t>(data.size()));
    Put32(s, static_cast<uint32_t>(content.size()));
    Put16(s, static_cast<uint16_t>(name.size()));
    Put16(s, 0);
  };
  std::string zip = "PK\x03\x04";
  common(zip);
  zip += name + data;
  const size_t central_at = zip.size();
  std::string central = "PK\x01\x02";
  Put16(central, 20);
  common(central);
  Put16(central, 0);  // comment
  Put16(central, 0);  // disk
  Put16(central, 0);  // internal attributes
  Put32(central, 0);  // external attributes
  Put32(central, 0);  // offset of the local header
  central += name;
  zip += central;
  zip += "PK\x05\x06";
  Put16(zip, 0);
  Put16(zip, 0);
  Put16(zip, 1);
  Put16(zip, 1);
  Put32(zip, static_cast<uint32_t>(central.size()));
  Put32(zip, static_cast<uint32_t>(central_at));
  Put16(zip, 0);
  return zip;
}

class ClamAvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_OR_FAIL_WITHOUT_CLAMAV();
    std::string why;
    listed_ = dir_.path() + "/listed.bin";
    base::WriteFileForTest(listed_, "a file the signature database lists by its MD5 hash\n");
    ASSERT_TRUE(MakeClamDatabase(dir_.path() + "/db", listed_, &db_, &why)) << why;
    store::FreshConfigForTest(install_.path());
    setenv("MAILSUITE_CLAMAV_DB", db_.folder.c_str(), 1);
    previous_ = store::SetLogSink([this](const store::LogLine& l) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.push_back(l.text);
    });
    sink_set_ = true;
  }
  void TearDown() override {
    DoneAntivirus();
    SetScanConfiguration({});
    if (sink_set_) store::SetLogSink(previous_);
    store::TheConfig().Reset();
  }

  std::string File(const std::string& name, const std::string& content) {
    const std::string path = dir_.path() + "/files/" + name;
    base::PutFileForTest(path, content);
    return path;
  }
  void SetByte(uint32_t offset, uint8_t value) {
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetByte(offset, value);
      return 0;
    });
  }
  bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(log_mu_);
    return std::any_of(log_.begin(), log_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  base::TempDirForTest dir_;
  base::TempDirForTest install_;
  std::string listed_;
  ClamDatabase db_;
  store::LogSink previous_;
  bool sink_set_ = false;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// libclamav in the place of the QBAV engine: the dispatcher loads it from
// the installation, and its verdicts come back as scan results.
TEST_F(ClamAvTest, LibclamavPlugInFindsTheListedFileThroughTheDispatcher) {
  ASSERT_EQ(symlink(MAILSUITE_CLAMAV_ENGINE, (install_.path() + "/QBAV.so").c_str()), 0);
  SetByte(kQbavSwitch, 1);
  const std::string listed_content = base::ReadFileForTest(listed_);
  const std::string marked = std::string("some text ") + kClamMarker + " more text\n";
  const struct {
    std::string file;
    bool password_is_virus;
    bool want;
    std::string want_name;
    uint32_t want_flags;
    const char* why;
  } cases[] = {
      {listed_, false, true, kClamListedName, kScanVirus, "listed by its hash"},
      {File("copy.bin", listed_content), false, true, kClamListedName, kScanVirus, "the same bytes, another name"},
      {File("longer.bin", listed_content + "x"), false, false, "", 0, "one more byte: another hash"},
      {File("marked.txt", marked), false, true, kClamMarkerName, kScanVirus, "the body signature"},
      {File("packed.zip", ZipOf("inner.txt", marked + marked, false)), false, true, kClamMarkerName, kScanVirus,
       "inside a deflated archive: libclamav unpacks it"},
      {File("clean.txt", "Dear Bob, the minutes are attached.\n"), false, false, "", 0, "clean"},
      {File("sealed.zip", ZipOf("secret.txt", "sealed", true)), false, false, "", kScanPasswordProtected,
       "an encrypted archive is flagged; byte 148 off: not infected"},
      {File("sealed2.zip", ZipOf("secret.txt", "sealed", true)), true, true, "Password Protected",
       kScanPasswordProtected, "byte 148 on: infected"},
  };
  for (const auto& c : cases) {
    SetByte(kPasswordIsVirus, c.password_is_virus ? 1 : 0);
    std::string name = "sentinel";
    uint32_t flags = 77;
    EXPECT_EQ(ScanFileForViruses(c.file, name, flags), c.want) << c.why;
    EXPECT_EQ(name, c.want_name) << c.why;
    EXPECT_EQ(flags, c.want_flags) << c.why;
  }
  // A file libclamav cannot open gives no verdict: nothing found.
  std::string name;
  uint32_t flags = 0;
  EXPECT_FALSE(ScanFileForViruses(dir_.path() + "/no-such-file", name, flags));
  EXPECT_EQ(flags, 0u);
  // The engine is unloaded and loaded again with its database.
  EXPECT_TRUE(DoneAntivirus());
  EXPECT_TRUE(ScanFileForViruses(listed_, name, flags));
  EXPECT_EQ(name, kClamListedName);
}

// Scans on several threads share the engine library: every verdict is
// the one a lone scan gives.
TEST_F(ClamAvTest, ConcurrentScansThroughTheLibclamavPlugIn) {
  ASSERT_EQ(symlink(MAILSUITE_CLAMAV_ENGINE, (install_.path() + "/QBAV.so").c_str()), 0);
  SetByte(kQbavSwitch, 1);
  const std::vector<std::pair<std::string, std::string>> files = {
      {listed_, kClamListedName},
      {File("marked.txt", std::string("x ") + kClamMarker), kClamMarkerName},
      {File("packed.zip", ZipOf("inner.txt", std::string(kClamMarker) + kClamMarker, false)), kClamMarkerName},
      {File("clean.txt", "nothing to see\n"), ""},
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const auto& [file, want] = files[static_cast<size_t>(i + t) % files.size()];
        std::string name;
        uint32_t flags = 0;
        const bool infected = ScanFileForViruses(file, name, flags);
        if (infected != !want.empty() || name != want) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// clamscan and clamdscan as external scanners: exit code 1 means infected.
// The file name is one argument whatever it holds: no shell runs it.
TEST_F(ClamAvTest, ClamscanAndClamdscanAsExternalScanners) {
  ClamdPeer clamd;
  std::string why;
  ASSERT_TRUE(clamd.Start(dir_.path(), db_.folder, &why)) << why;

  ExternalScanner clamscan;
  clamscan.command = kClamscan;
  clamscan.parameters = "--no-summary --database=" + db_.folder;
  clamscan.codes = "1";
  ExternalScanner clamscan_template;  // the file in the place of "%s"
  clamscan_template.command = std::string(kClamscan) + " --no-summary %s";
  clamscan_template.parameters = "--database=" + db_.folder;
  clamscan_template.codes = "1;timeout=20";
  ExternalScanner clamdscan;
  clamdscan.command = kClamdscan;
  clamdscan.parameters = "--config-file=" + clamd.config() + " --no-summary";
  clamdscan.codes = "1";

  const std::string listed_content = base::ReadFileForTest(listed_);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string hostile = "x $(touch clamav-pwned) `touch clamav-pwned2` \"q\" 'r'; touch clamav-pwned3.bin";
  const struct {
    std::string file;
    bool want_infected;
    const char* why;
  } files[] = {
      {listed_, true, "listed by its hash"},
      {File("marked.txt", std::string("a ") + kClamMarker + " b"), true, "the body signature"},
      {File("packed.zip", ZipOf("inner.txt", std::string(kClamMarker) + kClamMarker, false)), true,
       "inside an archive"},
      {File("clean.txt", "nothing to see\n"), false, "clean"},
      {File(hostile, listed_content), true, "a name with $(...), backquotes and quotes is one argument"},
      {File("with blanks.bin", listed_content), true, "a name with blanks"},
  };
  const struct {
    const ExternalScanner* scanner;
    const char* name;
  } scanners[] = {{&clamscan, "clamscan"}, {&clamscan_template, "clamscan %s"}, {&clamdscan, "clamdscan"}};
  for (const auto& s : scanners) {
    ScanConfiguration config;
    config.scanners = {*s.scanner};
    SetScanConfiguration(config);
    for (const auto& f : files) {
      std::string name = "sentinel";
      uint32_t flags = 0;
      EXPECT_EQ(RunExternalScanners(1, f.file, name, flags), f.want_infected) << s.name << ": " << f.why;
      EXPECT_EQ(flags, f.want_infected ? kScanVirus : 0u) << s.name << ": " << f.why;
      if (f.want_infected) {
        EXPECT_EQ(name, "Unknown Virus") << s.name << ": " << f.why;
      }
    }
  }
  for (const char* made : {"clamav-pwned", "clamav-pwned2", "clamav-pwned3.bin"}) {
    EXPECT_FALSE(base::ExistsForTest(std::string(cwd) + "/" + made)) << made;
    EXPECT_FALSE(base::ExistsForTest(dir_.path() + "/files/" + made)) << made;
  }

  // clamscan removing what it finds, judged by the file instead of its exit
  // code: a removed (or changed) file is infected.
  ExternalScanner remover;
  remover.command = kClamscan;
  remover.parameters = "--no-summary --remove=yes --database=" + db_.folder;
  remover.check_file = true;
  ScanConfiguration removing;
  removing.scanners = {remover};
  SetScanConfiguration(removing);
  for (const auto& f : files) {
    const std::string copy = File("copy-" + f.file.substr(f.file.rfind('/') + 1), base::ReadFileForTest(f.file));
    std::string name;
    uint32_t flags = 0;
    EXPECT_EQ(RunExternalScanners(1, copy, name, flags), f.want_infected) << "clamscan --remove: " << f.why;
    EXPECT_EQ(base::ExistsForTest(copy), !f.want_infected) << "clamscan --remove: " << f.why;
  }

  // clamdscan without its daemon ends with 2, which is no verdict: the
  // file counts as clean, and the exit code is logged.
  clamd.Stop();
  ScanConfiguration config;
  config.scanners = {clamdscan};
  SetScanConfiguration(config);
  std::string name;
  uint32_t flags = 0;
  EXPECT_FALSE(RunExternalScanners(1, listed_, name, flags));
  EXPECT_EQ(flags, 0u);
  EXPECT_TRUE(Logged("Exit code: 2, Status: 0"));
}

}  // namespace
}  // namespace antivirus
