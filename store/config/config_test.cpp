#include "store/config/config.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/record.h"
#include "base/test_support.h"
#include "net/dns_config.h"
#include "store/config/config_for_test.h"
#include "store/config/db_library.h"
#include "store/config/locks.h"
#include "store/config/scramble.h"
#include "store/neighbours_fake.h"

namespace store {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { FreshConfigForTest(dir_.path()); }
  void TearDown() override { TheConfig().Reset(); }

  std::string config() const { return dir_.path() + "/config"; }
  std::string Text(uint32_t off, uint32_t cap) {
    return TheConfig().ReadSettings([&](const SettingsRecord& s) { return base::LoadShortText(s.span(), off, cap); });
  }
  uint32_t U16(uint32_t off) {
    return TheConfig().ReadSettings([&](const SettingsRecord& s) { return base::LoadLE<uint16_t>(s.span(), off); });
  }
  int32_t I32(uint32_t off) {
    return TheConfig().ReadSettings([&](const SettingsRecord& s) { return base::LoadLE<int32_t>(s.span(), off); });
  }
  // A stored "settings.cfg" of `size` bytes from a record prepared by `fill`.
  template <typename F>
  void WriteSettingsFile(size_t size, F fill) {
    SettingsRecord rec = InitialSettings();
    fill(rec);
    std::string bytes(reinterpret_cast<const char*>(rec.span().data()), kSettingsSize);
    ScrambleBuffer(std::as_writable_bytes(std::span(bytes)), 0);
    base::WriteFileForTest(config() + "/settings.cfg", bytes.substr(0, size));
  }

  base::TempDirForTest dir_;
};

TEST_F(ConfigTest, FoldersFromInit) {
  Folders f = TheConfig().GetFolders();
  EXPECT_EQ(f.install, base::StoredPath(dir_.path()) + "\\");
  EXPECT_EQ(f.config, f.install + "config\\");
}

TEST_F(ConfigTest, PathFileMovesFolders) {
  base::WriteFileForTest(dir_.path() + "/path.dat",
        "# line 0 is only a comment\r\n"
        "unused\n"
        "\n"
        "  node-7  \n"
        "\n"
        "/srv/spam\n"
        "/srv/calendar/\n"
        "/srv/queue\n"
        "\n"
        "mx.example.com | 192.0.2.10\n"
        "server.example.com\n");
  LoadPathFile();
  Folders f = TheConfig().GetFolders();
  EXPECT_EQ(f.config, base::StoredPath(dir_.path()) + "\\config\\") << "a comment-only line 0 changes nothing";
  EXPECT_EQ(f.node_text, "node-7");
  EXPECT_EQ(f.spam, "/srv/spam\\") << "a trailing \\ is added, / is not turned";
  EXPECT_EQ(f.calendar, "/srv/calendar/");
  EXPECT_EQ(f.path_queue, "/srv/queue\\");
  EXPECT_EQ(f.path_queue_retry, "");
  EXPECT_EQ(f.host_names_override, "mx.example.com");
  EXPECT_EQ(f.outgoing_bind_address, "192.0.2.10");
  EXPECT_EQ(f.server_name_override, "server.example.com");

  ASSERT_FALSE(LoadSettings(true));  // no "settings.cfg" yet
  f = TheConfig().GetFolders();
  EXPECT_EQ(f.queue, "/srv/queue\\");
  EXPECT_EQ(f.queue_retry, base::StoredPath(dir_.path()) + "\\mail\\forward\\retry\\")
      << "the default mail folder \"mail\\\" lies in the installation, not in the working folder";
  EXPECT_EQ(Text(0, 127), "server.example.com");
  EXPECT_EQ(Text(1176, 127), "mx.example.com");
}

TEST_F(ConfigTest, PathFileLineZeroMovesTheConfigFolderAndOldNameIsRenamed) {
  base::WriteFileForTest(dir_.path() + "/path.cfg", "/srv/config\n");
  LoadPathFile();
  EXPECT_EQ(TheConfig().GetFolders().config, "/srv/config\\");
  struct stat st {};
  EXPECT_EQ(stat((dir_.path() + "/path.dat").c_str(), &st), 0);
  EXPECT_NE(stat((dir_.path() + "/path.cfg").c_str(), &st), 0);
}

// Relative folders of "path.dat" lie in the installation folder, whatever
// the working folder of the host is.
TEST_F(ConfigTest, PathFileRelativeFoldersLieInTheInstallation) {
  base::WriteFileForTest(dir_.path() + "/path.dat", "conf2\n\n\n\n\nspam2\ncal\\\nqueue\nretry\n");
  LoadPathFile();
  const Folders f = TheConfig().GetFolders();
  const std::string install = base::StoredPath(dir_.path()) + "\\";
  EXPECT_EQ(f.config, install + "conf2\\");
  EXPECT_EQ(f.spam, install + "spam2\\");
  EXPECT_EQ(f.calendar, install + "cal\\");
  EXPECT_EQ(f.path_queue, install + "queue\\");
  EXPECT_EQ(f.path_queue_retry, install + "retry\\");
}

// What "path.dat" replaces is told as the load puts it: the id, the line and
// the value the record holds after a load (a long value cut to the field),
// while "settings.cfg" keeps what was stored.
TEST_F(ConfigTest, PathFileOverridesAreWhatTheLoadPutsAndTheStoredRecordKeepsItsOwn) {
  EXPECT_TRUE(PathFileOverrides(TheConfig().GetFolders().install).empty()) << "no path.dat";
  base::WriteFileForTest(dir_.path() + "/path.dat", "\n\n\n\n\n\n\n\n\n|192.0.2.10\n  # only a comment\n");
  EXPECT_TRUE(PathFileOverrides(TheConfig().GetFolders().install).empty()) << "lines 9 and 10 set nothing";

  const std::string long_name = "server." + std::string(200, 'x') + ".example.com";
  base::WriteFileForTest(dir_.path() + "/path.dat",
                         "\n\n\n\n\n\n\n\n\nmx.example.com | 192.0.2.10\n" + long_name + "  # ours\n");
  WriteSettingsFile(kSettingsSize, [](SettingsRecord& r) { r.SetText(0, 127, "stored.example.com"); });
  const std::vector<PathOverride> overrides = PathFileOverrides(dir_.path());
  ASSERT_EQ(overrides.size(), 2u);
  LoadPathFile();
  ASSERT_TRUE(LoadSettings(true));
  EXPECT_EQ(overrides[0].id, 11);
  EXPECT_EQ(overrides[0].line, 10);
  EXPECT_EQ(overrides[0].value, Text(0, 127)) << "the value in force after a load";
  EXPECT_EQ(overrides[0].value.size(), 127u);
  EXPECT_EQ(overrides[1].id, 39);
  EXPECT_EQ(overrides[1].line, 9);
  EXPECT_EQ(overrides[1].value, Text(1176, 127));
  EXPECT_EQ(overrides[1].value, "mx.example.com");

  const base::Result<SettingsRecord> stored = StoredSettings();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->GetText(0, 127), "stored.example.com") << "settings.cfg as stored, no path.dat value";
  // Control: without "settings.cfg" nothing is read.
  ASSERT_EQ(unlink((config() + "/settings.cfg").c_str()), 0);
  EXPECT_FALSE(StoredSettings().ok());
}

TEST_F(ConfigTest, MissingSettingsKeepsBuiltInContentWithDefaults) {
  EXPECT_FALSE(LoadSettings(true));
  EXPECT_TRUE(LoadSettings(false));
  EXPECT_EQ(Text(256, 255), "temp\\") << "the built-in folders are not empty: no installation folder in front";
  EXPECT_EQ(Text(512, 255), "mail\\");
  EXPECT_EQ(U16(1028), 25u);
  EXPECT_EQ(U16(24755), 5060u);
  EXPECT_EQ(U16(242), 300u);
  EXPECT_EQ(TheConfig().NetworkTimeoutMs(), 300000);
  EXPECT_EQ(TheConfig().ReadDomains([](const DomainTable& t) { return t.Count(); }), 0);
}

// The built-in settings of an installation are what a load of an empty
// "settings.cfg" makes, and asking for them changes nothing loaded.
TEST_F(ConfigTest, DefaultSettingsRecordIsWhatAnEmptyFileLoads) {
  base::WriteFileForTest(dir_.path() + "/config/settings.cfg", "");
  const SettingsRecord before = TheConfig().ReadSettings([](const SettingsRecord& s) { return s; });
  const SettingsRecord defaults = DefaultSettingsRecord();
  EXPECT_TRUE(TheConfig().ReadSettings([&](const SettingsRecord& s) { return s == before; }))
      << "the loaded record is untouched";
  ASSERT_TRUE(LoadSettings(true));
  EXPECT_TRUE(TheConfig().ReadSettings([&](const SettingsRecord& s) { return s == defaults; }))
      << "DefaultSettingsRecord and the load of an empty file differ";
}

TEST_F(ConfigTest, LoadDefaultsAndNormalisation) {
  WriteSettingsFile(kSettingsSize, [](SettingsRecord& r) {
    base::StoreShortText(r.span(), 256, 255, "");  // empty folder: takes the installation folder
    base::StoreShortText(r.span(), 2356, 255, "Server=db, Port=5432");
    base::StoreLE<int32_t>(r.span(), 2878, 5242881);  // log buffer above the limit
    base::StoreLE<uint16_t>(r.span(), 1028, 0);       // a port saved as 0
    base::StoreLE<int32_t>(r.span(), 22142, -5);      // a negative DNS cache size
  });
  ASSERT_TRUE(LoadSettings(true));
  EXPECT_EQ(Text(256, 255), TheConfig().GetFolders().install + "temp\\");
  EXPECT_EQ(Text(2356, 255), "Server=db;Port=5432");
  EXPECT_EQ(I32(2878), 0);
  EXPECT_EQ(U16(1028), 25u);
  EXPECT_GT(I32(22142), 0);
}

TEST_F(ConfigTest, DnsCacheSizeOfZeroOrBelowTakesTheDefaultWhateverTheLastLoadSet) {
  struct Case {
    int32_t stored, want;
  } cases[] = {{500, 500}, {0, 128}, {700, 700}, {-5, 128}, {1, 1}, {0, 128}};
  for (const Case& c : cases) {
    WriteSettingsFile(kSettingsSize, [&](SettingsRecord& r) { base::StoreLE<int32_t>(r.span(), 22142, c.stored); });
    ASSERT_TRUE(LoadSettings(true));
    EXPECT_EQ(I32(22142), c.want) << "stored " << c.stored;
    EXPECT_EQ(net::DnsCacheSize(), c.want) << "stored " << c.stored;
  }
}

TEST_F(ConfigTest, ShortAndLongSettingsFiles) {
  // An older 20344-byte file fills the start; the rest keeps what it had.
  WriteSettingsFile(kSettingsSize, [](SettingsRecord& r) {
    base::StoreShortText(r.span(), 0, 127, "first.example");
    base::StoreLE<int32_t>(r.span(), 22831, 777);
  });
  ASSERT_TRUE(LoadSettings(true));
  WriteSettingsFile(20344, [](SettingsRecord& r) {
    base::StoreShortText(r.span(), 0, 127, "second.example");
    base::StoreLE<int32_t>(r.span(), 22831, 999);
  });
  ASSERT_TRUE(LoadSettings(true));
  EXPECT_EQ(Text(0, 127), "second.example");
  EXPECT_EQ(I32(22831), 777) << "bytes past an older file keep the previous load's values";

  // A longer file: only the record's bytes count; a garbage file never crashes.
  base::WriteFileForTest(config() + "/settings.cfg", std::string(kSettingsSize + 5000, '\xA5'));
  EXPECT_TRUE(LoadSettings(true));
  base::WriteFileForTest(config() + "/settings.cfg", std::string(3, '\x01'));
  EXPECT_TRUE(LoadSettings(true));
}

TEST_F(ConfigTest, SaveWritesBothFilesScrambled) {
  ASSERT_TRUE(LoadSettings(false));
  TheConfig().WriteSettings([](SettingsRecord& r) {
    base::StoreShortText(r.span(), 0, 127, "saved.example");
    return 0;
  });
  ASSERT_TRUE(SaveSettings());
  std::string bytes = base::ReadFileForTest(config() + "/settings.cfg");
  ASSERT_EQ(bytes.size(), kSettingsSize);
  EXPECT_EQ(bytes.find("saved.example"), std::string::npos) << "stored unscrambled";
  ScrambleBuffer(std::as_writable_bytes(std::span(bytes)), 0);
  EXPECT_EQ(bytes.substr(1, 13), "saved.example");
  EXPECT_EQ(base::ReadFileForTest(config() + "/domains.cfg"), "") << "an empty table writes an empty file";
}

// Another writer's save between this process's load and its save: the
// settings this process did not change keep the other's values, those it
// changed get its own, and the table follows the stored one.
TEST_F(ConfigTest, SaveWritesOnlyThisProcesssChangesOntoAnotherWritersRecord) {
  WriteSettingsFile(kSettingsSize, [](SettingsRecord& r) {
    base::StoreShortText(r.span(), 0, 127, "first.example");  // id 11
    base::StoreShortText(r.span(), 22845, 255, "theirs-0");   // id 354
    base::StoreShortText(r.span(), 23661, 255, "mine-0");     // id 367
  });
  ASSERT_TRUE(LoadSettings(true));
  TheConfig().WriteSettings([](SettingsRecord& r) {
    base::StoreShortText(r.span(), 23661, 255, "mine-1");
    return 0;
  });
  // The other writer: another value of 354 and a domain, saved whole.
  WriteSettingsFile(kSettingsSize, [](SettingsRecord& r) {
    base::StoreShortText(r.span(), 0, 127, "first.example");
    base::StoreShortText(r.span(), 22845, 255, "theirs-1");
    base::StoreShortText(r.span(), 23661, 255, "mine-0");
    base::StoreLE<int32_t>(r.span(), 7020, 1);
    base::StoreLE<uint8_t>(r.span(), 7001, 1);
  });
  std::string entry(96, '\0');
  entry[0] = 11;
  entry.replace(1, 11, "their.model");
  base::WriteFileForTest(config() + "/domains.cfg", entry);
  // A writer outside the library counts no change; the save compares the
  // files' stamps as well ("domains.cfg" is new).
  EXPECT_FALSE(SettingsChangedElsewhere());
  ASSERT_TRUE(SaveSettings());

  ASSERT_TRUE(LoadSettings(true));
  EXPECT_EQ(Text(22845, 255), "theirs-1") << "a setting this process did not change keeps the other's value";
  EXPECT_EQ(Text(23661, 255), "mine-1") << "this process's change is saved";
  EXPECT_EQ(DomainNames(), std::vector<std::string>{"their.model"}) << "the stored table is kept";
}

// A change this process has not saved survives a reload of another
// writer's files: it goes onto what is loaded.
TEST_F(ConfigTest, AReloadKeepsTheChangesNotSavedYet) {
  WriteSettingsFile(kSettingsSize, [](SettingsRecord& r) { base::StoreShortText(r.span(), 22845, 255, "a"); });
  ASSERT_TRUE(LoadSettings(true));
  TheConfig().WriteSettings([](SettingsRecord& r) {
    base::StoreShortText(r.span(), 23661, 255, "pending");
    return 0;
  });
  WriteSettingsFile(kSettingsSize, [](SettingsRecord& r) { base::StoreShortText(r.span(), 22845, 255, "b"); });
  ASSERT_TRUE(ReloadSettingsKeepingChanges(true));
  EXPECT_EQ(Text(22845, 255), "b");
  EXPECT_EQ(Text(23661, 255), "pending");
}

// Inside a change (which loaded the files at its start) a writer outside
// the hold replaces the table while this process adds an entry: the save
// neither writes over their table nor drops the entry it was asked to
// store and answers success; it fails, and their table stays.
TEST_F(ConfigTest, AnEditedTableIsNotSavedOverATableReplacedDuringTheChange) {
  WriteSettingsFile(kSettingsSize, [](SettingsRecord&) {});
  ASSERT_TRUE(LoadSettings(true));
  ASSERT_TRUE(AddDomainEntry("mine.example"));
  ASSERT_TRUE(SaveSettings());
  auto their_table = [&] {
    std::string table(96 * 2, '\0');
    table[0] = 12;
    table.replace(1, 12, "mine.example");
    table[96] = 13;
    table.replace(97, 13, "their.example");
    base::WriteFileForTest(config() + "/domains.x", table);
    WriteSettingsFile(kSettingsSize, [](SettingsRecord& r) {
      base::StoreLE<int32_t>(r.span(), 7020, 2);
      base::StoreLE<uint8_t>(r.span(), 7001, 1);
    });
    ASSERT_EQ(rename((config() + "/domains.x").c_str(), (config() + "/domains.cfg").c_str()), 0);
  };
  {
    const ConfigChange change;
    ASSERT_TRUE(AddDomainEntry("added.example"));
    their_table();
    EXPECT_FALSE(SaveSettings()) << "the entry would be lost, or their table overwritten";
  }
  ASSERT_TRUE(LoadSettings(true));
  EXPECT_EQ(DomainNames(), (std::vector<std::string>{"mine.example", "their.example"})) << "their table stays";
  // A change that edits no table goes onto what another writer stored.
  {
    const ConfigChange change;
    their_table();
    TheConfig().WriteSettings([](SettingsRecord& r) {
      base::StoreShortText(r.span(), 23661, 255, "mine");
      return 0;
    });
    EXPECT_TRUE(SaveSettings());
  }
  ASSERT_TRUE(LoadSettings(true));
  EXPECT_EQ(Text(23661, 255), "mine");
  EXPECT_EQ(DomainNames(), (std::vector<std::string>{"mine.example", "their.example"}));
}

TEST_F(ConfigTest, SaveFailureIsReported) {
  SetInstallFolders(dir_.path() + "/missing-parent-is-a-file");
  base::WriteFileForTest(dir_.path() + "/missing-parent-is-a-file", "x");
  EXPECT_FALSE(SaveSettings());
}

TEST_F(ConfigTest, DomainTableLoadClampsToTheFile) {
  std::string table(96 * 2, '\0');
  table[0] = 11;
  std::memcpy(&table[1], "EXAMPLE.COM", 11);
  table[96] = 7;
  std::memcpy(&table[97], "b.local", 7);
  base::WriteFileForTest(config() + "/domains.cfg", table);
  WriteSettingsFile(kSettingsSize, [](SettingsRecord& r) { base::StoreLE<int32_t>(r.span(), 7020, 5); });
  ASSERT_TRUE(LoadSettings(true));
  EXPECT_EQ(TheConfig().ReadDomains([](const DomainTable& t) { return t.Count(); }), 2);
  EXPECT_EQ(TheConfig().ReadDomains([](const DomainTable& t) { return t.Name(0); }), "example.com");
  EXPECT_EQ(I32(7020), 2);
  ASSERT_TRUE(SaveSettings());
  std::string saved = base::ReadFileForTest(config() + "/domains.cfg");
  EXPECT_EQ(saved.size(), 192u);
  EXPECT_EQ(saved.substr(1, 11), "example.com");
}

}  // namespace
}  // namespace store

namespace store {
namespace {

// The account-database library is bound when the storage mode or the
// anti-spam switches ask for it, and gets the normalised connection text.
class ConfigDatabaseTest : public ConfigTest {
 protected:
  void InstallFakeDb() {
    std::string target = dir_.path() + "/db.so";
    base::WriteFileForTest(target, base::ReadFileForTest(FAKE_DB_PATH));
  }
  std::string FakeLog() {
    void* h = dlopen((dir_.path() + "/db.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return "<not loaded>";
    auto fn = reinterpret_cast<int32_t (*)(char*, int32_t)>(dlsym(h, "FakeDbLog"));
    char buf[8192];
    int32_t n = fn(buf, sizeof buf);
    dlclose(h);
    return std::string(buf, static_cast<size_t>(std::min<int32_t>(n, sizeof buf)));
  }
  void TearDown() override {
    UnloadDBLibrary();
    ConfigTest::TearDown();
  }
};

TEST_F(ConfigDatabaseTest, StorageModeTwoConnects) {
  InstallFakeDb();
  FakeAntiSpam spam;
  WriteSettingsFile(kSettingsSize, [](SettingsRecord& r) {
    base::StoreLE<uint8_t>(r.span(), 3633, 2);
    base::StoreShortText(r.span(), 2356, 255, "Server=db, Port=5432");
  });
  ASSERT_TRUE(LoadSettings(true));
  EXPECT_EQ(spam.calls, (std::vector<std::string>{"LoadSpamSettings(,0)"}));
  ASSERT_TRUE(IsDBLibraryLoaded());
  EXPECT_TRUE(TheConfig().DomainRefreshPending());
  EXPECT_NE(FakeLog().find("DBSetConnection(Server=db;Port=5432);DBReloadConfig;"), std::string::npos)
      << FakeLog();
}

TEST_F(ConfigDatabaseTest, ChallengeSwitchConnectsAndFilesModeDoesNot) {
  InstallFakeDb();
  FakeAntiSpam spam;
  ASSERT_FALSE(LoadSettings(true));
  EXPECT_FALSE(IsDBLibraryLoaded()) << "files mode without anti-spam switches needs no database";
  spam.summary.challenge = true;
  ASSERT_FALSE(LoadSettings(true));
  EXPECT_TRUE(IsDBLibraryLoaded());
}

TEST_F(ConfigTest, GateLimitsFollowTheSettingsAndSpamFile) {
  FakeAntiSpam spam;
  spam.summary.max_threads = 3;
  WriteSettingsFile(kSettingsSize, [](SettingsRecord& r) { base::StoreLE<int32_t>(r.span(), 21392, 2); });
  ASSERT_TRUE(LoadSettings(true));
  // Gate 0 (anti-virus) now admits two callers at once, the third waits.
  uint32_t a = 0, b = 0;
  ConcurrencyGate(0, a, true);
  ConcurrencyGate(0, b, true);
  EXPECT_EQ(GateCount(0), 2);
  ConcurrencyGate(0, b, false);
  ConcurrencyGate(0, a, false);
  EXPECT_EQ(GateCount(0), 0);
}

}  // namespace
}  // namespace store
