/*
 * Runs whole backups and restores on real files and checks what lands on disk, which settings are
 * then in force and which components are told to reload. A demo installation is built under one
 * temporary root, packed, and in some tests unpacked into a second root; others restore over the
 * first. The configuration, its locks and the component channel are process-wide, so switching
 * roots means pointing that one configuration at another folder. A recording channel has to be in
 * place before the restore whose messages are checked.
 */
#include "store/config/config_backup.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/files/package.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "net/component_control.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/config_hold.h"

namespace store {
namespace {

// A position in the settings record, as SetBool takes it, not the setting's number; the first test
// reads the same switch back with SettingOn(254).
constexpr uint32_t kBackupMail = 20857;  // setting 254
constexpr uint32_t kPlatform = 22122;

// Stands in for the process's component channel while it lives, then puts the previous one back.
// Only SendComponentMessage is recorded; the other two calls answer false and leave no trace, so a
// reload sent through them would fail the checks on `sent`.
class Channel final : public net::ComponentChannel {
 public:
  Channel() : previous_(net::SetComponentChannel(this)) {}
  ~Channel() override { net::SetComponentChannel(previous_); }
  bool NotifyService(uint8_t, uint32_t, uint32_t, uint32_t) override { return false; }
  int32_t SendComponentMessage(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t) override {
    sent.emplace_back(component, msg, wparam);
    return 0;
  }
  bool PostComponentMessage(uint8_t, uint32_t, uint32_t, uint32_t) override { return false; }
  // Component, message and wparam in the order sent; the last argument is dropped.
  std::vector<std::tuple<int, uint32_t, uint32_t>> sent;

 private:
  net::ComponentChannel* previous_;
};

class ConfigBackupTest : public ::testing::Test {
 protected:
  base::TempDirForTest dir_;
  std::string a_, b_;

  void SetUp() override {
    // Both roots must exist before FreshConfigForTest, whose mkdir makes only the "config" level
    // and does not report a failure.
    a_ = dir_.path() + "/a";
    b_ = dir_.path() + "/b";
    mkdir(a_.c_str(), 0755);
    mkdir(b_.c_str(), 0755);
  }
  // Runs before dir_ is destroyed, so the configuration is reset while its folders still exist.
  void TearDown() override { TheConfig().Reset(); }

  // A demo installation: configuration, web-mail configuration, spam and
  // calendar folders, mail with message files the backup leaves out.
  void MakeDemo(bool backup_mail, uint8_t platform = 0) {
    FreshConfigForTest(a_);
    // An empty file is enough for LoadSettings to succeed; without one it returns false, as the
    // first test asserts for the second root.
    base::PutFileForTest(a_ + "/config/settings.cfg", "");
    ASSERT_TRUE(LoadSettings(true));
    TheConfig().WriteSettings([&](SettingsRecord& s) {
      s.SetBool(kBackupMail, backup_mail);
      s.SetByte(kPlatform, platform);
    });
    ASSERT_TRUE(SaveSettings());
    base::PutFileForTest(a_ + "/config/users.dat", "users");
    // The explicit length of 9 (three control bytes and "binary") keeps the leading zero byte;
    // built from the bare literal, the string would end there and be empty.
    base::PutFileForTest(a_ + "/config/example.com/users.cfg", std::string("\0\1\2binary", 9));
    base::PutFileForTest(a_ + "/config/strings.dat", "stRRC='x'\r\n");
    base::PutFileForTest(a_ + "/webmail/config/server.xml", "<xml/>");
    base::PutFileForTest(a_ + "/webmail/config/skins/default.ini", "skin");
    base::PutFileForTest(a_ + "/spam/spam.dat", "SpamChallenge=0");
    base::PutFileForTest(a_ + "/spam/index/queued.tmp", "not packed: mail queued for indexing");
    base::PutFileForTest(a_ + "/spam/rules/local.cf", "score LOTTERY 5\n");
    base::PutFileForTest(a_ + "/spam/rules/custom/10_ours.cf", "body LOTTERY /lottery/i\n");
    base::PutFileForTest(a_ + "/calendar/calendar.dat", "Cache=64");
    // Of the four mail files only this one is expected in a package; the other three cover the
    // names left out: "1.tmp", "2.imap" and "index.dat".
    base::PutFileForTest(a_ + "/mail/example.com/john/keep.txt", "kept");
    base::PutFileForTest(a_ + "/mail/example.com/john/1.tmp", "message");
    base::PutFileForTest(a_ + "/mail/example.com/john/inbox/2.imap", "message");
    base::PutFileForTest(a_ + "/mail/example.com/john/index.dat", "index");
  }
};

TEST_F(ConfigBackupTest, BackupRestoredIntoAnEmptyInstallation) {
  MakeDemo(true);
  const std::string mail_setting = SettingText(23);
  base::ManualClock clock;
  clock.SetWallUnix(1797206400);  // 2026-12-14 00:00 UTC
  // Midnight UTC is still the 13th in a zone west of Greenwich, so the zone is pinned to make the
  // name come out as 20261214.
  base::ScopedTz tz("UTC0");
  base::ScopedClock use(clock);
  // The target folder has to be there already: a backup into a missing one fails, as the last test
  // shows.
  mkdir((a_ + "/backups").c_str(), 0755);
  ASSERT_TRUE(BackupConfigWorker(base::StoredPath(a_) + "\\backups\\cfg-\"yyyymmdd\".pkg"));
  const std::string pkg = a_ + "/backups/cfg-20261214.pkg";
  ASSERT_TRUE(base::ExistsForTest(pkg)) << "the quoted date format expands";
  struct stat st {};
  ASSERT_EQ(stat(pkg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto list = base::PackageList(pkg);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->flag, 1);
  std::vector<std::string> names;
  for (const auto& e : list->entries) names.push_back(e.name);
  // Order counts here: the configuration folder's entries come first, then the folders beside it.
  // The lock file, the queued spam file and three of the mail files must be absent.
  EXPECT_EQ(names, (std::vector<std::string>{"domains.cfg", "example.com\\users.cfg", "settings.cfg", "strings.dat",
                                             "users.dat", "..\\webmail\\config\\server.xml",
                                             "..\\webmail\\config\\skins\\default.ini", "..\\spam\\spam.dat",
                                             "..\\spam\\rules\\custom\\10_ours.cf", "..\\spam\\rules\\local.cf",
                                             "..\\calendar\\calendar.dat", "..\\mail\\example.com\\john\\keep.txt"}));

  // Into an empty installation.
  TheConfig().Reset();
  FreshConfigForTest(b_);
  ASSERT_FALSE(LoadSettings(true));
  Channel channel;
  ASSERT_TRUE(RestoreConfigWorker(pkg));
  for (const char* folder : {"/config", "/webmail", "/calendar"}) {
    EXPECT_EQ(base::FileTreeForTest(b_ + folder), base::FileTreeForTest(a_ + folder)) << folder;
  }
  // Compared with literals, because the first root's spam and mail folders also hold files that
  // were not packed.
  EXPECT_EQ(base::FileTreeForTest(b_ + "/spam"),
            (std::map<std::string, std::string>{{"/spam.dat", "SpamChallenge=0"},
                                                {"/rules/local.cf", "score LOTTERY 5\n"},
                                                {"/rules/custom/10_ours.cf", "body LOTTERY /lottery/i\n"}}))
      << "the spam folder's files and its rule files; not the mail queued in it";
  EXPECT_EQ(base::FileTreeForTest(b_ + "/mail"),
            (std::map<std::string, std::string>{{"/example.com/john/keep.txt", "kept"}}));
  // Reloaded: the restored record is in force, its folders as packed.
  EXPECT_TRUE(SettingOn(254));
  // The value was read while the first root was in force, so the restore keeps the packed folder
  // when the platform byte is 0; the test with byte 1 shows the other case.
  EXPECT_EQ(SettingText(23), mail_setting);
  // SMTP, POP3, IM and GroupWare are told to reload.
  EXPECT_EQ(channel.sent,
            (std::vector<std::tuple<int, uint32_t, uint32_t>>{{0, 1280, 0}, {1, 1280, 0}, {3, 1280, 0}, {4, 1280, 0}}));
}

// A package that holds a "config.lock" (made by PackageAdd of the whole
// folder, not by the backup) restores everything but it: the running
// processes keep locking the file they have open.
TEST_F(ConfigBackupTest, ARestoreLeavesTheRunningLockFile) {
  MakeDemo(false);
  const std::string lock = a_ + "/config/" + std::string(kConfigLockName);
  struct stat before {};
  ASSERT_EQ(stat(lock.c_str(), &before), 0) << "made by the save";
  const std::string pkg = dir_.path() + "/whole.pkg";
  // The empty name before the last argument leaves nothing out; the next test passes
  // kConfigLockName there to keep the lock file out.
  ASSERT_TRUE(base::PackageAdd(pkg, a_ + "/config", false, "", 1, "", true));
  auto list = base::PackageList(pkg);
  ASSERT_TRUE(list);
  ASSERT_TRUE(std::any_of(list->entries.begin(), list->entries.end(),
                          [](const base::PackageEntryInfo& e) { return e.name == kConfigLockName; }));
  ASSERT_TRUE(RestoreConfigWorker(pkg));
  struct stat after {};
  ASSERT_EQ(stat(lock.c_str(), &after), 0);
  // Equal content would not be enough. A file renamed into place has another inode, and a flock on
  // the old one would not exclude a process that opens the new one.
  EXPECT_EQ(after.st_ino, before.st_ino) << "config.lock was replaced";
  EXPECT_EQ(base::ReadFileForTest(a_ + "/config/strings.dat"), "stRRC='x'\r\n") << "the rest is restored";
}

// A package of an earlier backup holds no rule files: it restores whole, and
// the rule files the installation has stay as they are.
TEST_F(ConfigBackupTest, AnOlderPackageWithoutRuleFilesStillRestores) {
  MakeDemo(false);
  const std::string pkg = dir_.path() + "/older.pkg";
  // What the backup packed before: the configuration, the spam folder's
  // own files.
  ASSERT_TRUE(base::PackageAdd(pkg, a_ + "/config", false, "", 1, kConfigLockName, true));
  // The prefix turns "spam.dat" into "..\spam\spam.dat", which unpacks beside the configuration
  // folder.
  ASSERT_TRUE(base::PackageAdd(pkg, a_ + "/spam", true, "..\\spam\\", 1, "", false));
  TheConfig().Reset();
  FreshConfigForTest(b_);
  base::PutFileForTest(b_ + "/config/settings.cfg", "");
  ASSERT_TRUE(LoadSettings(true));
  // Differs from the first root's "score LOTTERY 5", so an overwritten rule file would show.
  base::PutFileForTest(b_ + "/spam/rules/local.cf", "score OURS 1\n");
  Channel channel;
  ASSERT_TRUE(RestoreConfigWorker(pkg));
  EXPECT_EQ(base::ReadFileForTest(b_ + "/config/strings.dat"), "stRRC='x'\r\n");
  EXPECT_EQ(base::FileTreeForTest(b_ + "/spam"),
            (std::map<std::string, std::string>{{"/spam.dat", "SpamChallenge=0"}, {"/rules/local.cf", "score OURS 1\n"}}));
}

TEST_F(ConfigBackupTest, WithoutSetting254TheMailFolderStaysOut) {
  MakeDemo(false);
  ASSERT_TRUE(BackupConfigWorker(dir_.path() + "/x.pkg"));
  auto list = base::PackageList(dir_.path() + "/x.pkg");
  ASSERT_TRUE(list);
  // rfind with position 0 tests only the start of the name: it gives 0 for an entry under the mail
  // folder and npos otherwise.
  for (const auto& e : list->entries) EXPECT_NE(e.name.rfind("..\\mail\\", 0), 0u) << e.name;
}

TEST_F(ConfigBackupTest, AForeignPlatformsFoldersGiveWayToThisInstallations) {
  // Saves platform byte 1, while this installation's own value is 0, as the final check shows.
  MakeDemo(false, 1);
  ASSERT_TRUE(BackupConfigWorker(dir_.path() + "/x.pkg"));
  TheConfig().Reset();
  FreshConfigForTest(b_);
  Channel channel;
  ASSERT_TRUE(RestoreConfigWorker(dir_.path() + "/x.pkg"));
  const std::string b = base::StoredPath(b_);
  EXPECT_EQ(SettingText(22), b + "\\temp\\");
  EXPECT_EQ(SettingText(23), b + "\\mail\\");
  EXPECT_EQ(SettingText(24), b + "\\logs\\");
  // The file holds them empty; a later load fills the same defaults.
  ASSERT_TRUE(LoadSettings(true));
  EXPECT_EQ(SettingText(23), b + "\\mail\\");
  EXPECT_EQ(TheConfig().PlatformCopy(), 0);
}

TEST_F(ConfigBackupTest, ABrokenPackageChangesNothingButStillReloadsAndNotifies) {
  MakeDemo(false);
  ASSERT_TRUE(BackupConfigWorker(dir_.path() + "/x.pkg"));
  std::string bytes = base::ReadFileForTest(dir_.path() + "/x.pkg");
  // Cutting three bytes off the end leaves a file that opens but is incomplete, hence kCorrupt
  // below.
  bytes.resize(bytes.size() - 3);
  base::WriteFileForTest(dir_.path() + "/cut.pkg", bytes);
  // Both packages lie outside this tree, so the comparison sees only what the restore touched.
  const auto before = base::FileTreeForTest(a_);
  Channel channel;
  base::Error error;
  EXPECT_FALSE(RestoreConfigWorker(dir_.path() + "/cut.pkg", &error));
  EXPECT_EQ(error.code, base::ErrorCode::kCorrupt) << error.message;
  EXPECT_EQ(base::FileTreeForTest(a_), before);
  // Counted before the next restore, which notifies as well although its package does not exist.
  EXPECT_EQ(channel.sent.size(), 4u);
  EXPECT_FALSE(RestoreConfigWorker(dir_.path() + "/none.pkg"));
}

TEST_F(ConfigBackupTest, BackupIntoAMissingFolderFails) {
  MakeDemo(false);
  base::Error error;
  EXPECT_FALSE(BackupConfigWorker(dir_.path() + "/no/such/x.pkg", &error));
  EXPECT_EQ(error.code, base::ErrorCode::kIo);
}

}  // namespace
}  // namespace store
