// The engine dispatcher against engine libraries built here (Avast,
// Symantec and QBAV forms of av_engine_fake.cpp) placed where the
// installation keeps them, and a scripted AVG daemon.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "antivirus/avg_client.h"
#include "antivirus/avg_daemon_for_test.h"
#include "antivirus/engines.h"
#include "antivirus/install.h"
#include "api/settings_exports.h"
#include "api/test_installation.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/locks.h"
#include "store/config/settings_record.h"
#include "store/log/log.h"

namespace antivirus {
namespace {

// Drives the dispatcher's scan, repair and information calls and checks both the answer and which
// engines were asked for it. The fake libraries act on markers in a scanned file, such as
// "VIRUS:avast:Name;" or "LOCKED:qbav;", and leave traces in a folder named by an environment
// variable, which the tests read back. A test places libraries, writes the switch bytes, then
// scans; loading happens on demand. Loaded engines outlive a scan, so tests that change the set of
// engines often call DoneAntivirus first. The last test reaches the same engines through the
// settings interface.
enum Engine { kAvast, kSymantec, kAvg, kQbav };

// The configuration, log sink, gate limit and AVG endpoint are shared by the whole process, so
// TearDown puts each of them back for the next test.
class EnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::FreshConfigForTest(install_.path());
    setenv("MAILSUITE_AV_FAKE_DIR", fake_.path().c_str(), 1);
    previous_ = store::SetLogSink([this](const store::LogLine& l) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.push_back(l.text);
    });
    // Install() makes symlinks, which need their parent folder to exist. QBAV's library lies
    // directly in the installation folder and needs none.
    mkdir((install_.path() + "/avast").c_str(), 0755);
    mkdir((install_.path() + "/symcsapi").c_str(), 0755);
  }
  void TearDown() override {
    // Engines are stopped first, while the configuration and log sink they may use are still in
    // place. The sink holds `this`, so it has to be replaced before the fixture is destroyed; the
    // temporary folders go after that, with the members.
    DoneAntivirus();
    store::SetLogSink(previous_);
    store::SetGateLimit(store::kGateAntiVirus, 0);
    SetAvgEndpoint({});
    store::TheConfig().Reset();
  }

  // Places the engine's library where the installation keeps it.
  void Install(Engine e) {
    // Indexed by the Engine value, so the rows must keep the enum's order. AVG is a daemon and has
    // no library: its row only fills the slot, and Install(kAvg) must not be called.
    const struct {
      const char* built;
      const char* place;
    } libs[] = {{MAILSUITE_AV_FAKE_AVAST, "/avast/aswengin.so"},
                {MAILSUITE_AV_FAKE_SYMANTEC, "/symcsapi/symcsapi.so"},
                {nullptr, nullptr},
                {MAILSUITE_AV_FAKE_QBAV, "/QBAV.so"}};
    // A failed assertion returns from this helper only; the calling test is marked failed but runs
    // on. Placing the same engine twice in one test fails here, since the link already exists.
    ASSERT_EQ(symlink(libs[e].built, (install_.path() + libs[e].place).c_str()), 0);
  }
  // Switches exactly the engines of `on` on (byte 1); others get `off_value`.
  void Switch(std::initializer_list<Engine> on, uint8_t off_value = 0) {
    // Also indexed by the Engine value, and not in ascending order: kQbav is 3 and gives 22205,
    // while kSymantec is 1 and gives 22206.
    const uint32_t offsets[] = {22204, 22206, 22207, 22205};
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      // All four bytes are written on every call, so nothing stays switched on from an earlier
      // call in the same test.
      for (int e = kAvast; e <= kQbav; ++e) {
        const bool wanted = std::find(on.begin(), on.end(), e) != on.end();
        s.SetByte(offsets[e], wanted ? 1 : off_value);
      }
      return 0;
    });
  }
  void PasswordIsVirus(bool on) {
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetBool(148, on);
      return 0;
    });
  }
  // Each call makes a new file, f1.bin, f2.bin and so on. The counter has no lock, so call this
  // from the test's own thread only.
  std::string File(const std::string& content) {
    const std::string path = files_.path() + "/f" + std::to_string(++files_made_) + ".bin";
    base::WriteFileForTest(path, content);
    return path;
  }
  // The engines that scanned, in order.
  std::vector<std::string> Calls() {
    // Takes the first word of each line in the fakes' "calls" file, then deletes the file, so a
    // call reports only the scans since the one before. Tests that expect no scan rely on a
    // missing file reading as empty.
    std::vector<std::string> out;
    for (const std::string& line : base::SplitTextLines(base::ReadFileForTest(fake_.path() + "/calls"))) {
      out.push_back(line.substr(0, line.find(' ')));
    }
    ::unlink((fake_.path() + "/calls").c_str());
    return out;
  }
  int LogLinesWith(const std::string& text) {
    std::lock_guard<std::mutex> lock(log_mu_);
    return static_cast<int>(std::count_if(log_.begin(), log_.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  // The port is read after Start(). The daemon belongs to the calling test and is gone before
  // TearDown runs.
  void UseAvg(ScriptedAvgDaemon& d) {
    d.Start();
    AvgEndpoint e;
    e.port = d.port();
    e.wait_ms = 3000;
    SetAvgEndpoint(e);
  }

  base::TempDirForTest install_;
  base::TempDirForTest fake_;
  base::TempDirForTest files_;
  int files_made_ = 0;
  store::LogSink previous_;
  // Guards log_, which the sink fills on whatever thread logs and LogLinesWith reads.
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(EnginesTest, AskedInOrderUntilTheFirstPositiveAnswer) {
  Install(kAvast);
  Install(kSymantec);
  Install(kQbav);
  Switch({kAvast, kSymantec, kQbav});
  // Two spaces and 28 letters and dots make up the first 30 bytes, so the expected name ends in
  // "Pa". Trimming before cutting would leave "Past" at the end instead.
  const std::string long_name = "  Win32.Long.Name.That.Runs.Past.Thirty.Characters";
  const struct {
    std::string content;
    bool want;
    std::string want_name;
    std::vector<std::string> want_calls;
    const char* why;
  } cases[] = {
      {"VIRUS:avast:Eicar-A;VIRUS:qbav:Q;", true, "Eicar-A", {"avast"}, "an Avast hit never reaches the others"},
      {"VIRUS:symantec:Sym-B;VIRUS:qbav:Q;", true, "Sym-B", {"avast", "symantec"}, "Symantec second"},
      {"VIRUS:qbav:Q-C;", true, "Q-C", {"avast", "symantec", "qbav"}, "QBAV last"},
      {"clean", false, "", {"avast", "symantec", "qbav"}, "clean: every engine is asked"},
      {"VIRUS:avast:;", true, "Unknown Virus", {"avast"}, "no name from Avast"},
      {"VIRUS:symantec:;", true, "Unknown Virus", {"avast", "symantec"}, "no problem text"},
      {"VIRUS:qbav:;", true, "Unknown Virus", {"avast", "symantec", "qbav"}, "empty QBAV name"},
      {"VIRUS:avast:" + long_name + ";", true, "Win32.Long.Name.That.Runs.Pa", {"avast"},
       "Avast names: the first 30 bytes, trimmed"},
      {"VIRUS:qbav:QBAV_LONGNAME;", true, std::string(1025, 'Q'), {"avast", "symantec", "qbav"},
       "a name buffer without a closing zero ends at its end"},
  };
  for (const auto& c : cases) {
    // Both outputs start with values no case expects, so a clean scan must actively reset them to
    // "" and 0 rather than leave them alone.
    std::string name = "sentinel";
    uint32_t flags = 99;
    EXPECT_EQ(ScanFileForViruses(File(c.content), name, flags), c.want) << c.why;
    EXPECT_EQ(name, c.want_name) << c.why;
    EXPECT_EQ(flags, c.want ? kScanVirus : 0u) << c.why;
    EXPECT_EQ(Calls(), c.want_calls) << c.why;
  }
  std::string name = "sentinel";
  uint32_t flags = 99;
  EXPECT_FALSE(ScanFileForViruses("", name, flags));
  EXPECT_EQ(name, "");
  EXPECT_EQ(flags, 0u);
  // Each Symantec scan starts its own client with the server text, the
  // loopback default while no "symcsapi.dat" lies beside the host program.
  const std::vector<std::string> servers = base::SplitTextLines(base::ReadFileForTest(fake_.path() + "/symantec-server"));
  // Without this check an empty trace file would let the loop below pass with nothing compared.
  ASSERT_FALSE(servers.empty());
  for (const std::string& s : servers) EXPECT_EQ(s, "server:127.0.0.1:1344");
}

TEST_F(EnginesTest, AnAvastHitNeverReachesAvg) {
  Install(kAvast);
  ScriptedAvgDaemon avg;
  avg.scan_reply = "403 File infected: Avg-Name\r\n";
  UseAvg(avg);
  Switch({kAvast, kAvg});
  std::string name;
  uint32_t flags = 0;
  EXPECT_TRUE(ScanFileForViruses(File("VIRUS:avast:First;"), name, flags));
  EXPECT_EQ(name, "First");
  EXPECT_EQ(avg.connections(), 0);
  // This file has no marker for Avast, so the scan goes on to AVG, whose 403 reply supplies the
  // name. The single SCAN line seen afterwards belongs to this file alone, as the first scan made
  // no connection.
  const std::string clean = File("clean for avast");
  EXPECT_TRUE(ScanFileForViruses(clean, name, flags));
  EXPECT_EQ(name, "Avg-Name");
  ASSERT_EQ(avg.lines().size(), 1u);
  EXPECT_EQ(avg.lines()[0], "SCAN \"" + clean + "\"\r\n");
}

TEST_F(EnginesTest, PasswordProtectedFiles) {
  Install(kAvast);
  Install(kQbav);
  Switch({kAvast, kQbav});
  const struct {
    std::string content;
    bool password_is_virus;
    bool want;
    std::string want_name;
    std::vector<std::string> want_calls;
    const char* why;
  } cases[] = {
      {"LOCKED:avast;", false, false, "", {"avast", "qbav"}, "flagged only; the next engine is asked"},
      {"LOCKED:avast;", true, true, "Password Protected", {"avast"}, "counts as infected"},
      {"LOCKED:qbav;", false, false, "", {"avast", "qbav"}, "QBAV status 4, setting off"},
      {"LOCKED:qbav;", true, true, "Password Protected", {"avast", "qbav"}, "QBAV status 4, setting on"},
      {"LOCKED:avast;VIRUS:qbav:Q;", false, true, "Q", {"avast", "qbav"}, "a later engine finds the virus"},
  };
  // The password flag must be set in every row, whatever the verdict. With the setting off it
  // survives the engines asked later, even when one of them reports a virus; with it on, the
  // locked file ends the search at the engine that met it.
  for (const auto& c : cases) {
    PasswordIsVirus(c.password_is_virus);
    std::string name = "sentinel";
    uint32_t flags = 0;
    EXPECT_EQ(ScanFileForViruses(File(c.content), name, flags), c.want) << c.why;
    EXPECT_EQ(name, c.want_name) << c.why;
    EXPECT_TRUE(flags & kScanPasswordProtected) << c.why;
    EXPECT_EQ(Calls(), c.want_calls) << c.why;
  }
}

TEST_F(EnginesTest, SwitchesMustBeExactlyOne) {
  Install(kAvast);
  Install(kSymantec);
  Install(kQbav);
  // The libraries are in place, so only the switch bytes can keep the engines off: 2 and 255 count
  // as off just as 0 does. Three rounds show that a failed start changes nothing for the next try,
  // and that the outputs are reset each time.
  for (uint8_t off : {0, 2, 255}) {
    Switch({}, off);
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(InitAntivirus()) << int(off);
      std::string name = "sentinel";
      uint32_t flags = 9;
      EXPECT_FALSE(ScanFileForViruses(File("VIRUS:avast:X;VIRUS:qbav:Y;"), name, flags));
      EXPECT_EQ(name, "");
      EXPECT_EQ(flags, 0u);
      store::AntivirusInfo info;
      info.number = 5;
      EXPECT_FALSE(GetAntivirusInfo(info));
      EXPECT_EQ(info.number, 0);
    }
    EXPECT_TRUE(Calls().empty());
    EXPECT_FALSE(AntivirusInitialized());
  }
}

TEST_F(EnginesTest, AMissingLibraryIsLoggedOnceAndTheOthersStillWork) {
  Install(kQbav);
  Switch({kAvast, kSymantec, kQbav});
  const std::string avast_path = install_.path() + "/avast/aswengin.so";
  std::string name;
  uint32_t flags = 0;
  EXPECT_TRUE(ScanFileForViruses(File("VIRUS:qbav:Q;"), name, flags));
  EXPECT_EQ(name, "Q");
  // Stopping the engines makes the next scan try the missing libraries again; the counts below
  // show that this second failure adds no log line.
  DoneAntivirus();
  EXPECT_TRUE(ScanFileForViruses(File("VIRUS:qbav:Q;"), name, flags));
  EXPECT_EQ(LogLinesWith("LoadLibrary('" + avast_path + "')"), 1);
  EXPECT_EQ(LogLinesWith("LoadLibrary('" + install_.path() + "/symcsapi/symcsapi.so')"), 1);

  // With nothing loadable every call tries again, and still logs once.
  DoneAntivirus();
  Switch({kAvast});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(InitAntivirus());
  EXPECT_EQ(LogLinesWith("LoadLibrary('" + avast_path + "')"), 1);
  // Once the library is there, the next try loads it.
  Install(kAvast);
  EXPECT_TRUE(InitAntivirus());
  EXPECT_TRUE(ScanFileForViruses(File("VIRUS:avast:A;"), name, flags));
}

TEST_F(EnginesTest, QbavThatIsNotReadyIsNotAsked) {
  Install(kQbav);
  // Written before the first start: the library is there and can be loaded, but the fake then
  // reports itself as not ready.
  base::WriteFileForTest(fake_.path() + "/noinit", "");
  Switch({kQbav});
  EXPECT_FALSE(InitAntivirus());
  std::string name;
  uint32_t flags = 0;
  EXPECT_FALSE(ScanFileForViruses(File("VIRUS:qbav:Q;"), name, flags));
  EXPECT_TRUE(Calls().empty());
}

// Only an engine's verdict examines a file: a daemon that does not answer,
// an error reply or a library call without a verdict gives no answer, and
// in one message's run such an engine is not asked again.
TEST_F(EnginesTest, VerdictsAndEnginesThatGiveNoAnswer) {
  Install(kQbav);
  using Mode = ScriptedAvgDaemon::Mode;
  const struct {
    Mode mode;
    std::string reply;
    bool qbav;           // QBAV on beside AVG
    bool qbav_verdicts;  // QBAV answers (no "noverdict" file)
    Verdict want;        // for each of three files in one run
    int want_avg;        // AVG connections over the three
    int want_qbav;       // QBAV scans over the three
    const char* why;
  } cases[] = {
      {Mode::kScripted, "200 OK\r\n", false, true, Verdict::kClean, 3, 0, "a 2xx reply is clean"},
      {Mode::kScripted, "403 File infected: X\r\n", false, true, Verdict::kInfected, 3, 0, "403"},
      {Mode::kScripted, "503 error: busy\r\n", false, true, Verdict::kNoAnswer, 1, 0,
       "another code is no verdict, and AVG is not asked again"},
      {Mode::kSilent, "", false, true, Verdict::kNoAnswer, 1, 0, "a daemon that never answers is asked once"},
      {Mode::kSilent, "", true, true, Verdict::kClean, 1, 3, "QBAV answers where AVG does not"},
      {Mode::kSilent, "", true, false, Verdict::kNoAnswer, 1, 1, "neither engine answers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case starts with stopped engines and a daemon of its own, so connection counts do not
    // carry over. The short wait of 300 ms keeps the silent cases quick.
    DoneAntivirus();
    ScriptedAvgDaemon avg;
    avg.mode = c.mode;
    avg.scan_reply = c.reply;
    avg.Start();
    AvgEndpoint e;
    e.port = avg.port();
    e.wait_ms = 300;
    SetAvgEndpoint(e);
    if (c.qbav) {
      Switch({kAvg, kQbav});
    } else {
      Switch({kAvg});
    }
    if (!c.qbav_verdicts) base::WriteFileForTest(fake_.path() + "/noverdict", "");
    // One run shared by the three files remembers which engine gave no answer. With a silent AVG
    // and a working QBAV, the first file costs one AVG connection, the other two skip AVG, and
    // QBAV scans all three: 1 and 3.
    EngineRun run;
    for (int i = 0; i < 3; ++i) {
      std::string name;
      uint32_t flags = 0;
      EXPECT_EQ(ScanFile(File("a file"), name, flags, &run), c.want) << "file " << i;
    }
    EXPECT_EQ(avg.connections(), c.want_avg);
    EXPECT_EQ(static_cast<int>(Calls().size()), c.want_qbav);
    ::unlink((fake_.path() + "/noverdict").c_str());
  }
  // Past the run's deadline no engine is asked.
  Switch({kQbav});
  EngineRun late;
  // The deadline is set to the present moment, so it has passed when the scan starts. The file
  // would be a QBAV hit, so kNoAnswer can only come from the deadline.
  base::SetTimeOut(0, late.deadline);
  std::string name;
  uint32_t flags = 0;
  EXPECT_EQ(ScanFile(File("VIRUS:qbav:Q;"), name, flags, &late), Verdict::kNoAnswer);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(EnginesTest, AvastWorkContextsAreClosedAndTheKeptOneAtShutDown) {
  Install(kAvast);
  Switch({kAvast});
  std::string name;
  uint32_t flags = 0;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ScanFileForViruses(File("clean"), name, flags));
  const std::string work = fake_.path() + "/avast-work";
  // Scan one writes "open" and keeps its context; scans two and three each write "open" and
  // "close". Shutting down then adds the third "close", which must come before "cleanup".
  EXPECT_EQ(base::ReadFileForTest(work), "open\nopen\nclose\nopen\nclose\n")
      << "the first scan's context is kept, the others close their own";
  EXPECT_TRUE(DoneAntivirus());
  EXPECT_FALSE(AntivirusInitialized());
  EXPECT_EQ(base::ReadFileForTest(work), "open\nopen\nclose\nopen\nclose\nclose\ncleanup\n");
}

TEST_F(EnginesTest, RepairThroughAvastOnly) {
  Install(kAvast);
  Install(kQbav);
  Switch({kAvast, kQbav});
  const std::string repairable = File("VIRUS:avast:R;REPAIRABLE");
  EXPECT_TRUE(RepairInfectedFile(repairable));
  EXPECT_EQ(base::ReadFileForTest(repairable), "repaired");
  EXPECT_FALSE(RepairInfectedFile(File("VIRUS:avast:R;")));
  EXPECT_FALSE(RepairInfectedFile(File("clean")));
  EXPECT_FALSE(RepairInfectedFile(""));
  // Stopped before the switches change, so that no Avast loaded earlier can still do the repair.
  DoneAntivirus();
  Switch({kQbav});
  EXPECT_FALSE(RepairInfectedFile(File("VIRUS:qbav:Q;REPAIRABLE"))) << "only Avast repairs";
}

// Builds a 23-byte record: version at bytes 4-7 and number at 8-11, both lowest byte first, then
// up to 11 bytes of date, zero-filled. Version 0x12AB3C is stored as 3C AB 12 00. A date of
// exactly 11 bytes fills the field and leaves no closing zero.
std::string VpsRecord(uint32_t version, uint32_t number, const std::string& date) {
  std::string r(23, '\0');
  for (int i = 0; i < 4; ++i) {
    r[4 + i] = static_cast<char>(version >> (8 * i));
    r[8 + i] = static_cast<char>(number >> (8 * i));
  }
  r.replace(12, std::min<size_t>(date.size(), 11), date.substr(0, 11));
  return r;
}

TEST_F(EnginesTest, InformationFromAvastAndAvgReplacingIt) {
  Install(kAvast);
  base::WriteFileForTest(fake_.path() + "/vps.bin", VpsRecord(0x12AB3C, 4711, "14.12.2026"));
  Switch({kAvast});
  store::AntivirusInfo info;
  ASSERT_TRUE(GetAntivirusInfo(info));
  EXPECT_EQ(info.definitions_date, LocalShortDate(2026, 12, 14));
  EXPECT_EQ(info.version, "12.AB.3C");
  EXPECT_EQ(info.number, 4711);
  DoneAntivirus();

  ScriptedAvgDaemon avg;
  // The line with a space after 220 ends the greeting and carries the version and date; the lines
  // with a hyphen only lead up to it. `info` still holds Avast's 4711, so the 0 expected below
  // proves the whole record is replaced.
  avg.greeting = {"220-AVG daemon\r\n", "220-Program\r\n220 avg 7.5 271.1.1/99 2026-12-01\r\n"};
  UseAvg(avg);
  Switch({kAvast, kAvg});
  ASSERT_TRUE(GetAntivirusInfo(info));
  EXPECT_EQ(info.version, "271.1.1/99");
  EXPECT_EQ(info.definitions_date, LocalShortDate(2026, 12, 1));
  EXPECT_EQ(info.number, 0) << "AVG's record replaces Avast's whole";
}

TEST_F(EnginesTest, AvgInformationFailsWhenTheDaemonIsGone) {
  Switch({kAvg});
  AvgEndpoint e;
  // The failed read must also clear the sentinel version, so a caller cannot mistake old data for
  // an answer.
  e.port = 1;  // nothing listens there
  e.wait_ms = 300;
  SetAvgEndpoint(e);
  store::AntivirusInfo info;
  info.version = "sentinel";
  EXPECT_FALSE(GetAntivirusInfo(info));
  EXPECT_EQ(info.version, "");
}

// The version shows the low three bytes in hex, without leading zero bytes but with at least one
// byte: 0xABCDEF12 gives "CD.EF.12", 0x1234 gives "12.34" and 0 gives "00". A date that does not
// exist, such as 31 April, stays as text with its outer spaces removed.
TEST(AvastRecordTest, Versions) {
  const struct {
    uint32_t number;
    std::string date;
    std::string version;
    std::string want_date;
  } cases[] = {
      {0x12AB3C, "14.12.2026", "12.AB.3C", LocalShortDate(2026, 12, 14)},
      {0xABCDEF12, "1.2.2026", "CD.EF.12", LocalShortDate(2026, 2, 1)},
      {0x1234, " 31.4.2026 ", "12.34", "31.4.2026"},
      {0x5, "garbage", "05", "garbage"},
      {0, "", "00", ""},
  };
  for (const auto& c : cases) {
    const std::string r = VpsRecord(c.number, 1, c.date);
    const store::AntivirusInfo info =
        AvastInfoFromRecord(std::span(reinterpret_cast<const uint8_t*>(r.data()), r.size()));
    EXPECT_EQ(info.version, c.version) << std::hex << c.number;
    EXPECT_EQ(info.definitions_date, c.want_date) << c.date;
    EXPECT_EQ(info.number, 1);
  }
}

TEST_F(EnginesTest, TheGateBoundsConcurrentScans) {
  Install(kQbav);
  Switch({kQbav});
  base::WriteFileForTest(fake_.path() + "/slow", "");
  // Runs six scans of one file at once and returns the highest number in the fakes' "peak" file,
  // which is removed first so that an earlier round cannot count. The file to scan is made before
  // the threads start.
  auto peak_with = [&](int32_t limit) {
    store::SetGateLimit(store::kGateAntiVirus, limit);
    ::unlink((fake_.path() + "/peak").c_str());
    const std::string file = File("clean");
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&] {
        std::string name;
        uint32_t flags = 0;
        (void)ScanFileForViruses(file, name, flags);
      });
    }
    for (std::thread& t : threads) t.join();
    int peak = 0;
    for (const std::string& line : base::SplitTextLines(base::ReadFileForTest(fake_.path() + "/peak"))) {
      peak = std::max(peak, std::atoi(line.c_str()));
    }
    return peak;
  };
  // Without a bound the six scans overlap (the fixture can see overlap)...
  EXPECT_GT(peak_with(0), 2);
  // ...with a limit of 2 never more than two run at once.
  const int bounded = peak_with(2);
  // An empty "peak" file would give 0 and pass the upper bound unnoticed. The gate count checked
  // last shows that each scan left the gate again.
  EXPECT_GE(bounded, 1);
  EXPECT_LE(bounded, 2);
  EXPECT_EQ(store::GateCount(store::kGateAntiVirus), 0);
}

}  // namespace
}  // namespace antivirus

namespace api {
namespace {

// The management interface reads the definitions through the installed
// engines: a read while they are stopped starts them for the read and
// stops them again.
TEST(EngineSettingsTest, SettingIdsStartTheEnginesForTheRead) {
  TestInstallation inst;
  ASSERT_EQ(InitLibrary(inst.path()), 0);
  base::TempDirForTest fake;
  setenv("MAILSUITE_AV_FAKE_DIR", fake.path().c_str(), 1);
  mkdir((inst.path() + "/avast").c_str(), 0755);
  ASSERT_EQ(symlink(MAILSUITE_AV_FAKE_AVAST, (inst.path() + "/avast/aswengin.so").c_str()), 0);
  // Same layout as VpsRecord: bytes 4-6 hold 3C AB 12, read back as "12.AB.3C", and byte 8 holds
  // the number 42.
  std::string vps(23, '\0');
  vps[4] = 0x3C, vps[5] = static_cast<char>(0xAB), vps[6] = 0x12;
  vps[8] = 42;
  vps.replace(12, 10, "14.12.2026");
  base::WriteFileForTest(fake.path() + "/vps.bin", vps);
  store::TheConfig().WriteSettings([](store::SettingsRecord& s) {
    s.SetByte(22204, 1);
    return 0;
  });
  // Takes out whatever services are installed, so the first read finds none and returns -1. The
  // old pointer is put back at the end because it is shared by the process.
  store::AntivirusServices* previous = store::SetAntivirusServices(nullptr);
  uint32_t number = 0;
  EXPECT_EQ(GetConfigSettingImpl(330, &number, 4), -1) << "no engine installed: nothing starts";
  antivirus::InstallAntivirus();
  char buf[64];
  // The result is the text's length, or negative on failure, so the string is built from that
  // count and not from a closing zero.
  const int32_t n = GetConfigSettingImpl(331, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "12.AB.3C");
  EXPECT_EQ(GetConfigSettingImpl(330, &number, 4), 4);
  EXPECT_EQ(number, 42u);
  const int32_t d = GetConfigSettingImpl(329, buf, sizeof buf);
  // A negative result would turn into a huge size; held at 0 it gives an empty string, and the
  // comparison fails cleanly.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max(d, 0))), antivirus::LocalShortDate(2026, 12, 14));
  EXPECT_FALSE(antivirus::AntivirusInitialized()) << "started for the read only";
  store::SetAntivirusServices(previous);
}

}  // namespace
}  // namespace api
