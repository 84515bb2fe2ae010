/*
 * Runs the library's whole life against throwaway installations on disk: load, change through the
 * setting, domain and account calls, save, reload, done. Results are judged from outside, by file
 * sizes, modes and folder snapshots, and by the messages a recording channel collects. The loaded
 * configuration and the component channel belong to the process, so a test that needs a first load
 * calls ResetLibraryForTest, and the memory test loads in a forked child. Setting 11 holds the
 * server name, and a saved "settings.cfg" is 24758 bytes long.
 */
#include "api/library.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "api/account_exports.h"
#include "api/domain_exports.h"
#include "api/marshal.h"
#include "api/settings_exports.h"
#include "api/test_installation.h"
#include "base/test_support.h"
#include "net/component_control.h"

namespace api {
namespace {

// Records every request to a component; Control answers `control_reached`.
class RecordingChannel final : public net::ComponentChannel {
 public:
  // Installs itself on construction and puts the earlier channel back on destruction, so channels
  // must end in the reverse order of their making.
  RecordingChannel() : previous_(net::SetComponentChannel(this)) {}
  ~RecordingChannel() override { net::SetComponentChannel(previous_); }

  bool NotifyService(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) override {
    // The text holds component, message and both parameters, so one string comparison checks them
    // all, as in "notify 2 1299 0 0".
    calls.push_back("notify " + std::to_string(component) + " " + std::to_string(msg) + " " + std::to_string(wparam) +
                    " " + std::to_string(lparam));
    // Only component 2 can succeed. The refusals of the others also show that a failed
    // notification does not end the round.
    return component == 2 && control_reached;
  }
  int32_t SendComponentMessage(uint8_t component, uint32_t msg, uint32_t, uint32_t) override {
    calls.push_back("send " + std::to_string(component) + " " + std::to_string(msg));
    return 0;
  }
  bool PostComponentMessage(uint8_t, uint32_t, uint32_t, uint32_t) override { return false; }

  std::vector<std::string> calls;
  bool control_reached = true;

 private:
  net::ComponentChannel* previous_;
};

// A missing file gives -1, which keeps it apart from an empty one with 0.
off_t SizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(LibraryTest, UpdateConfigurationTellsEveryComponentInOrder) {
  RecordingChannel channel;
  EXPECT_EQ(UpdateConfigurationNow(), 1);
  // The whole list is compared, so a message too many or out of order fails as well.
  EXPECT_EQ(channel.calls, (std::vector<std::string>{"notify 0 1280 0 0", "notify 1 1280 0 0", "notify 4 1280 0 0",
                                                     "notify 3 1280 0 0", "notify 2 1280 0 0"}));
  channel.control_reached = false;
  EXPECT_EQ(UpdateConfigurationNow(), 0) << "the result is Control's";
  // The second update added five more entries; without this the reload's list would hold them too.
  channel.calls.clear();
  channel.control_reached = true;
  EXPECT_EQ(ReloadServicesNow(), 1);
  EXPECT_EQ(channel.calls, (std::vector<std::string>{"notify 2 1299 0 0"}));
}

TEST(LibraryTest, DoneSavesOnlyUnsavedChanges) {
  TestInstallation inst;
  RecordingChannel channel;
  ASSERT_EQ(InitLibrary(inst.path()), 0);
  const std::string settings = inst.file("config/settings.cfg");
  DoneLibrary();
  // The size 0 also proves the file is there: a default TestInstallation starts with an empty
  // "settings.cfg", which Init accepts.
  EXPECT_EQ(SizeOf(settings), 0) << "nothing to save: nothing written";
  EXPECT_TRUE(channel.calls.empty()) << "and nobody told";

  // The length 12 counts the letters of the name without the terminating zero.
  ASSERT_EQ(SetConfigSettingImpl(11, "done.example", 12), 0);
  EXPECT_TRUE(HasUnsavedChanges());
  DoneLibrary();
  EXPECT_EQ(SizeOf(settings), 24758);
  EXPECT_FALSE(HasUnsavedChanges());
  // One message for each of the five components the update test lists.
  EXPECT_EQ(channel.calls.size(), 5u);
}

TEST(LibraryTest, FailedSaveKeepsTheChangesUnsaved) {
  TestInstallation inst;
  ASSERT_EQ(InitLibrary(inst.path()), 0);
  ASSERT_EQ(SetConfigSettingImpl(11, "kept.example", 12), 0);
  // The configuration folder is replaced by a file: nothing can be written.
  ASSERT_EQ(std::rename(inst.file("config").c_str(), inst.file("config.moved").c_str()), 0);
  std::ofstream(inst.file("config")) << "not a folder";
  SaveConfigNow();
  EXPECT_TRUE(HasUnsavedChanges());
  // The plain file has to go first, because rename cannot put a folder in the place of a file.
  std::remove(inst.file("config").c_str());
  ASSERT_EQ(std::rename(inst.file("config.moved").c_str(), inst.file("config").c_str()), 0);
  // Nothing was set since the failed save: the changes still marked as unsaved are what gets
  // written now.
  SaveConfigNow();
  EXPECT_FALSE(HasUnsavedChanges());
  EXPECT_EQ(SizeOf(inst.file("config/settings.cfg")), 24758);
}

TEST(LibraryTest, InitRetriesAfterAFailedLoad) {
  // With `false` the installation has no "settings.cfg", which makes Init answer -4
  // (kResultCannotRead).
  TestInstallation inst(false);
  EXPECT_EQ(InitLibrary(inst.path()), -4);
  EXPECT_FALSE(IsInitialised());
  // The unnamed stream closes at the end of the statement and leaves an empty file, enough for the
  // retry to load.
  std::ofstream(inst.file("config/settings.cfg"));
  EXPECT_EQ(InitLibrary(inst.path()), 0);
  EXPECT_TRUE(IsInitialised());
}

TEST(LibraryTest, InitReloadsAFileReplacedWithinTheSameSecond) {
  TestInstallation inst;
  ASSERT_EQ(InitLibrary(inst.path()), 0);
  const std::string settings = inst.file("config/settings.cfg");
  // Reads the server name from memory, not from the file; a negative result becomes an empty
  // string.
  auto server_name = [] {
    char buf[256] = {};
    const int32_t n = GetConfigSettingImpl(11, buf, sizeof buf);
    return std::string(buf, static_cast<size_t>(n > 0 ? n : 0));
  };
  ASSERT_EQ(SetConfigSettingImpl(11, "first.example", 13), 0);
  SaveConfigNow();
  std::string first;
  {
    // Keeps the bytes of the first save, to be put back below as another program's file.
    std::ifstream in(settings, std::ios::binary);
    first.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(SetConfigSettingImpl(11, "other.example", 13), 0);
  SaveConfigNow();
  EXPECT_EQ(InitLibrary(inst.path()), 0);
  EXPECT_EQ(server_name(), "other.example") << "the library's own save is no change";

  // Another program puts the first file back by rename, with the same size
  // and the same modification time as the file the library wrote.
  struct stat saved {};
  ASSERT_EQ(stat(settings.c_str(), &saved), 0);
  // The stream is closed within this statement, so its bytes are out before the times are set; a
  // later flush would move the modification time again.
  std::ofstream(settings + ".new", std::ios::binary) << first;
  // Both times are copied with their nanoseconds. The replacement still has an inode of its own,
  // since both files exist until the rename.
  const timespec times[2] = {saved.st_atim, saved.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (settings + ".new").c_str(), times, 0), 0);
  ASSERT_EQ(std::rename((settings + ".new").c_str(), settings.c_str()), 0);
  EXPECT_EQ(InitLibrary(inst.path()), 0);
  EXPECT_EQ(server_name(), "first.example");
}

// Every entry of a folder, one level down too: a file as its bytes, a link
// as its target, a folder as a marker.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> out;
  // A std::function, because the walk calls itself by name for each folder it meets.
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                          const std::string& prefix) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = dir + "/" + name;
      struct stat st {};
      // lstat looks at the link and not at its target; the links to themselves made below could
      // not be followed at all.
      lstat(path.c_str(), &st);
      if (S_ISLNK(st.st_mode)) {
        char target[512] = {};
        out[prefix + name] = "link:" + std::string(target, static_cast<size_t>(readlink(path.c_str(), target, 511)));
      } else if (S_ISDIR(st.st_mode)) {
        out[prefix + name] = "folder";
        // The prefix grows with the depth, so a file of a domain gets a key such as
        // "a.test/users.cfg".
        walk(path, prefix + name + "/");
      } else {
        const std::string bytes = base::ReadFileForTest(path);
        // Size, content hash and mode are compared, so even a bare chmod by a save would show;
        // times play no part.
        out[prefix + name] = "file of " + std::to_string(bytes.size()) + " bytes, hash " +
                             std::to_string(std::hash<std::string>{}(bytes)) + ", mode " +
                             std::to_string(st.st_mode & 07777);
      }
    }
    closedir(d);
  };
  walk(folder, "");
  return out;
}

// The record is 913 zero bytes and the name goes in as a separate argument; 0 means the domain was
// added.
int32_t AddDomainNamed(const char* name) {
  std::vector<std::byte> rec(913);
  return AddDomainImpl(name, rec.data(), 913);
}

// An installation whose "settings.cfg" (or "domains.cfg") cannot be read,
// or is missing while other files are there: a save must leave every stored
// file as it was, byte for byte.
TEST(LibraryTest, SaveAfterAFailedLoadLeavesTheStoredFilesAsTheyAre) {
  struct Case {
    const char* what;
    // Changes a saved installation with two domains; says what Init must
    // answer afterwards.
    std::function<int32_t(const std::string& config)> spoil;
  };
  // Opening a link to itself fails for root too, where taking away the read permission would not.
  // The assertion ends only this lambda, not the test.
  auto loop = [](const std::string& file) { ASSERT_EQ(symlink(file.c_str(), file.c_str()), 0); };
  const Case cases[] = {
      {"settings.cfg missing, domains.cfg there",
       [](const std::string& config) {
         std::remove((config + "/settings.cfg").c_str());
         return -4;
       }},
      {"settings.cfg a link to itself",
       [&](const std::string& config) {
         std::remove((config + "/settings.cfg").c_str());
         loop(config + "/settings.cfg");
         return -4;
       }},
      {"domains.cfg a link to itself (the settings load)",
       [&](const std::string& config) {
         std::remove((config + "/domains.cfg").c_str());
         loop(config + "/domains.cfg");
         return 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case spoils an installation of its own, so no damage carries over to the next.
    TestInstallation inst;
    ASSERT_EQ(InitLibrary(inst.path()), 0);
    ASSERT_EQ(SetConfigSettingImpl(11, "stored.example", 14), 0);
    ASSERT_EQ(AddDomainNamed("a.test"), 0);
    ASSERT_EQ(AddDomainNamed("b.test"), 0);
    // Drops the configuration in memory, so that the Init below is a first load with nothing older
    // to fall back on.
    ResetLibraryForTest();
    const int32_t want = c.spoil(inst.file("config"));
    // Taken after the damage: the spoilt state is what the save has to preserve.
    const std::map<std::string, std::string> before = Snapshot(inst.file("config"));

    EXPECT_EQ(InitLibrary(inst.path()), want);
    // Starts as true, so the check passes only if SaveConfigNow itself reports that it wrote
    // nothing.
    bool written = true;
    (void)SaveConfigNow(&written);
    EXPECT_FALSE(written);
    // Only the "domains.cfg" case gets here. Init succeeded there, so adding a domain and
    // DoneLibrary are two more ways in which the stored table could be overwritten.
    if (want == 0) {
      EXPECT_EQ(GetDomainCountImpl(), 0) << "an unreadable table loads empty";
      EXPECT_EQ(AddDomainNamed("c.test"), kResultUnknown) << "and is not changed";
      DoneLibrary();
    }
    EXPECT_EQ(Snapshot(inst.file("config")), before);
  }
}

// A reload that finds "settings.cfg" unreadable keeps the configuration in
// memory, but a save does not put it over the stored file.
TEST(LibraryTest, SaveAfterAFailedReloadLeavesTheStoredFileAsItIs) {
  TestInstallation inst;
  ASSERT_EQ(InitLibrary(inst.path()), 0);
  ASSERT_EQ(AddDomainNamed("a.test"), 0);
  const std::string settings = inst.file("config/settings.cfg");
  // Moved aside instead of deleted, because the end of the test puts it back.
  ASSERT_EQ(std::rename(settings.c_str(), (settings + ".aside").c_str()), 0);
  ASSERT_EQ(symlink("settings.cfg", settings.c_str()), 0);  // a link to itself: unreadable
  const std::map<std::string, std::string> before = Snapshot(inst.file("config"));
  // No reset comes before this Init, unlike in the test above, so the domain added earlier is
  // still in memory.
  EXPECT_EQ(InitLibrary(inst.path()), -4);
  EXPECT_EQ(GetDomainCountImpl(), 1) << "the loaded configuration stays";
  bool written = true;
  (void)SaveConfigNow(&written);
  EXPECT_FALSE(written);
  EXPECT_EQ(Snapshot(inst.file("config")), before);
  // Readable again: the next load succeeds and saving works again.
  ASSERT_EQ(std::remove(settings.c_str()), 0);
  ASSERT_EQ(std::rename((settings + ".aside").c_str(), settings.c_str()), 0);
  // `written` is still false here, so the last check holds only if the next save sets it.
  EXPECT_EQ(InitLibrary(inst.path()), 0);
  (void)SaveConfigNow(&written);
  EXPECT_TRUE(written);
}

// Init removes what killed writers of the library left: its own temporary
// names of processes that are gone, in the configuration folder and the
// domains' folders (listed or not); nothing else.
TEST(LibraryTest, InitRemovesTheLeftoversOfKilledWriters) {
  TestInstallation inst;
  ASSERT_EQ(InitLibrary(inst.path()), 0);
  ASSERT_EQ(AddDomainNamed("a.test"), 0);
  ResetLibraryForTest();
  // The child ends at once and lends its process number as that of a dead writer. It must be
  // waited for: until then it stays a zombie and its number still counts as in use.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  const std::string config = inst.file("config");
  // The current form is a dot, the file name, the writer's process number and six characters; the
  // older form has no number.
  const std::vector<std::string> leftovers = {config + "/.settings.cfg." + dead + ".Ab12Cd",
                                              config + "/.domains.cfg.Zz9Yy8",  // the older form
                                              config + "/a.test/.users.cfg." + dead + ".qwerty",
                                              config + "/a.test/.users.cfg.QWERTY",
                                              // a domain whose add was cut short before its entry
                                              config + "/b.test/.domain.cfg." + dead + ".zxcvbn"};
  // Made by hand and never added, so "domains.cfg" does not list this folder.
  ASSERT_EQ(mkdir((config + "/b.test").c_str(), 0755), 0);
  // Three names that must stay: one of another shape, one with "keep" where the process number
  // would be, and one carrying the number of this running process.
  const std::vector<std::string> others = {config + "/.hidden", config + "/a.test/.users.cfg.keep.me",
                                           config + "/a.test/.users.cfg." + std::to_string(getpid()) + ".live00"};
  for (const std::string& f : leftovers) base::WriteFileForTest(f, "x");
  for (const std::string& f : others) base::WriteFileForTest(f, "x");
  ASSERT_EQ(InitLibrary(inst.path()), 0);
  for (const std::string& f : leftovers) EXPECT_FALSE(base::ExistsForTest(f)) << f;
  for (const std::string& f : others) EXPECT_TRUE(base::ExistsForTest(f)) << f;
}

// A new installation with no files at all may be written from defaults.
TEST(LibraryTest, SaveWithoutALoadMakesOnlyANewConfiguration) {
  TestInstallation inst(false);
  EXPECT_EQ(InitLibrary(inst.path()), -4);
  // Starts as false here, since this time the save is expected to report success.
  bool written = false;
  (void)SaveConfigNow(&written);
  EXPECT_TRUE(written) << "nothing stored, nothing replaced";
  EXPECT_EQ(SizeOf(inst.file("config/settings.cfg")), 24758);
  // No domains means an empty file, but one that exists: a missing file would give -1.
  EXPECT_EQ(SizeOf(inst.file("config/domains.cfg")), 0);
}

// The mask drops the file type and keeps the permission bits; a missing file gives 0, which no
// check here expects.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// "settings.cfg" (the database connection text) and "users.cfg"
// (passwords) are 0600 after every create, save and delete, also when an
// older installation made them readable to others.
TEST(LibraryTest, SecretFilesAre0600AfterCreateSaveAndDelete) {
  TestInstallation inst;
  const std::string settings = inst.file("config/settings.cfg");
  const std::string users = inst.file("config/a.test/users.cfg");
  // Plays the older installation whose file others could read.
  chmod(settings.c_str(), 0644);
  ASSERT_EQ(InitLibrary(inst.path()), 0);
  ASSERT_EQ(AddDomainNamed("a.test"), 0);
  EXPECT_EQ(ModeOf(settings), 0600u) << "saved by AddDomain";
  std::vector<std::byte> rec(kAccountRecordLength);
  // Both accounts come from the same record; only the alias differs between the calls.
  auto add = [&](const std::string& alias) {
    ASSERT_EQ(SetUserSettingImpl(rec.data(), kAccountRecordLength, 3, alias.data(), static_cast<int32_t>(alias.size())),
              0);
    ASSERT_EQ(SetUserSettingImpl(rec.data(), kAccountRecordLength, 33, "Pw-12345!", 9), 0);
    ASSERT_EQ(AddUserImpl("a.test", rec.data(), kAccountRecordLength), 0);
  };
  add("john");
  EXPECT_EQ(ModeOf(users), 0600u) << "created";
  add("mary");
  // Opened up again before the save and before the delete; otherwise the 0600 of the step before
  // would pass the check for them.
  chmod(users.c_str(), 0644);
  // A successful load returns the record's length, not 0.
  ASSERT_EQ(LoadUserImpl("a.test", 0, rec.data(), kAccountRecordLength), kAccountRecordLength);
  ASSERT_EQ(SaveUserImpl("a.test", 0, rec.data(), kAccountRecordLength), 0);
  EXPECT_EQ(ModeOf(users), 0600u) << "saved";
  chmod(users.c_str(), 0644);
  // Deletes the second account, so the file still has one to hold when its mode is read.
  ASSERT_EQ(DeleteUserImpl("a.test", 1), 0);
  EXPECT_EQ(ModeOf(users), 0600u) << "deleted";
  chmod(settings.c_str(), 0644);
  ASSERT_EQ(SetConfigSettingImpl(11, "mode.example", 12), 0);
  (void)SaveConfigNow();
  EXPECT_EQ(ModeOf(settings), 0600u) << "saved by SaveConfig";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Init in a child process of its own, so that its peak memory is its own:
// "result count server-name peak-kB growth-kB".
std::string InitInAChild(const std::string& install) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    // The fork copies the parent's loaded state; without the reset this would not be a first load.
    ResetLibraryForTest();
    rusage before {}, after {};
    // ru_maxrss is a high-water mark in kB that never falls, so the difference is how far Init
    // pushed the peak up.
    getrusage(RUSAGE_SELF, &before);
    const int32_t r = InitLibrary(install);
    getrusage(RUSAGE_SELF, &after);
    char name[256] = {};
    const int32_t n = GetConfigSettingImpl(11, name, sizeof name - 1);
    const std::string line = std::to_string(r) + " " + std::to_string(GetDomainCountImpl()) + " " +
                             std::string(name, static_cast<size_t>(std::max(n, 0))) + " " +
                             std::to_string(after.ru_maxrss) + " " + std::to_string(after.ru_maxrss - before.ru_maxrss);
    (void)!write(fds[1], line.data(), line.size());
    // Leaves without returning into the test runner, which would otherwise go on in two processes.
    _exit(0);
  }
  // The parent must close its copy of the write end, or the read loop would never see the end of
  // the data.
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t k; (k = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(k));
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return out;
}

// A "settings.cfg" of 1 GiB (allocated) and of 64 GiB (sparse) behind its
// record loads as the record alone would, reading no more than it.
TEST(LibraryTest, HugeOrSparseSettingsFileCostsOnlyItsRecord) {
  TestInstallation inst;
  ASSERT_EQ(InitLibrary(inst.path()), 0);
  ASSERT_EQ(SetConfigSettingImpl(11, "big.example", 11), 0);
  ASSERT_EQ(AddDomainNamed("a.test"), 0);
  ASSERT_EQ(AddDomainNamed("b.test"), 0);
  ResetLibraryForTest();
  const std::string settings = inst.file("config/settings.cfg");
  // Cuts off the last two fields, the memory figures: "0 2 big.example 9000 300" becomes "0 2
  // big.example".
  auto answers = [](const std::string& line) { return line.substr(0, line.rfind(' ', line.rfind(' ') - 1)); };
  const std::string normal = InitInAChild(inst.path());
  ASSERT_EQ(answers(normal), "0 2 big.example") << normal;

  // 65536 kB, a sixteenth of the 1 GiB file, so reading that file whole into memory would go far
  // over it.
  constexpr long kLimitKb = 64 * 1024;
  struct Size {
    const char* what;
    off_t bytes;
    bool sparse;
  };
  for (const Size& size : {Size{"1 GiB", off_t{1} << 30, false}, Size{"64 GiB sparse", off_t{64} << 30, true}}) {
    SCOPED_TRACE(size.what);
    // Opened without O_TRUNC, because the saved record has to stay at the start of the file.
    const int fd = open(settings.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // ftruncate only moves the end and leaves a hole, posix_fallocate reserves the blocks; both
    // return 0 on success.
    ASSERT_EQ(size.sparse ? ftruncate(fd, size.bytes) : posix_fallocate(fd, 0, size.bytes), 0);
    close(fd);
    ASSERT_EQ(SizeOf(settings), size.bytes);
    const std::string line = InitInAChild(inst.path());
    EXPECT_EQ(answers(line), "0 2 big.example") << line;
    // Starts behind the last space but one; stol stops at the space that follows the number.
    const long peak = std::stol(line.substr(line.rfind(' ', line.rfind(' ') - 1) + 1));
    const long growth = std::stol(line.substr(line.rfind(' ') + 1));
    std::printf("%s: peak %ld kB, growth during Init %ld kB\n", size.what, peak, growth);
    EXPECT_LT(growth, kLimitKb);
    // A sanitizer's own memory counts towards the peak, so the absolute limit holds for plain
    // builds only.
    if (!kSanitized) {
      EXPECT_LT(peak, kLimitKb);
    }
    // Back to the bare record, which frees the blocks and gives the next size the same start.
    ASSERT_EQ(truncate(settings.c_str(), 24758), 0);
  }
}

}  // namespace
}  // namespace api
