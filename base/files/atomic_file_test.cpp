#include "base/files/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/files/fd_io.h"
#include "base/test_support.h"

namespace base {
namespace {

mode_t Mode(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(AtomicFileTest, WritesCreatesAndReplacesWhole) {
  TempDirForTest dir;
  const std::string file = dir.path() + "/settings.cfg";
  std::string binary("a\0b\r\n", 5);
  ASSERT_TRUE(ReplaceFile(file, binary).ok());
  EXPECT_EQ(ReadFileForTest(file), binary);
  EXPECT_EQ(Mode(file), 0600u) << "a new file is private";
  ASSERT_TRUE(ReplaceFile(StoredPath(file), "shorter").ok());  // the stored form works too
  EXPECT_EQ(ReadFileForTest(file), "shorter");
  ASSERT_TRUE(ReplaceFile(file, "").ok());
  EXPECT_EQ(ReadFileForTest(file), "");
}

TEST(AtomicFileTest, ModesKeptOrForcedSecret) {
  TempDirForTest dir;
  const std::string file = dir.path() + "/x.dat";
  ASSERT_TRUE(ReplaceFile(file, "1").ok());
  chmod(file.c_str(), 0640);
  ASSERT_TRUE(ReplaceFile(file, "2").ok());
  EXPECT_EQ(Mode(file), 0640u);
  ASSERT_TRUE(ReplaceFile(file, "secret", FileMode::kSecret).ok());
  EXPECT_EQ(Mode(file), 0600u);
  chmod(file.c_str(), 0644);
  ASSERT_TRUE(ReplaceFile(file, "3").ok());
  EXPECT_EQ(Mode(file), 0644u) << "a file made readable by its owner stays so";
}

TEST(AtomicFileTest, FailureKeepsOldContentAndLeavesNoTemporary) {
  TempDirForTest dir;
  EXPECT_FALSE(ReplaceFile(dir.path() + "/missing/x.dat", "1").ok());
  const std::string file = dir.path() + "/keep.dat";
  ASSERT_TRUE(ReplaceFile(file, "old").ok());
  // A folder in the way of the rename: the write fails and "old" stays.
  const std::string blocked = dir.path() + "/blocked";
  mkdir(blocked.c_str(), 0700);
  mkdir((blocked + "/sub").c_str(), 0700);
  EXPECT_FALSE(ReplaceFile(blocked, "new").ok());
  EXPECT_EQ(ReadFileForTest(file), "old");
  int files = 0;
  DIR* d = opendir(dir.path().c_str());
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") ++files;
  }
  closedir(d);
  EXPECT_EQ(files, 2) << "a temporary file was left behind";
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.insert(std::string(n));
  }
  closedir(d);
  return names;
}

// A replacement written ahead: nothing changes until Commit, a dropped or
// failed one leaves no temporary, and Commit works once.
TEST(AtomicFileTest, PendingReplaceChangesNothingUntilCommit) {
  TempDirForTest dir;
  const std::string file = dir.path() + "/users.cfg";
  ASSERT_TRUE(ReplaceFile(file, "old").ok());
  auto write = [](std::string_view text) { return [text](int fd) { return WriteAll(fd, text); }; };
  {
    PendingReplace dropped;
    ASSERT_TRUE(dropped.Write(file, write("dropped"), FileMode::kSecret).ok());
    EXPECT_TRUE(dropped.ready());
    EXPECT_EQ(ReadFileForTest(file), "old");
  }
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"users.cfg"}) << "the dropped one left its temporary";

  PendingReplace next;
  EXPECT_FALSE(next.Commit().ok()) << "nothing written";
  EXPECT_FALSE(next.Write(file, [](int) { return false; }).ok());
  EXPECT_FALSE(next.ready());
  ASSERT_TRUE(next.Write(file, write("new"), FileMode::kSecret).ok());
  EXPECT_EQ(ReadFileForTest(file), "old");
  ASSERT_TRUE(next.Commit().ok());
  EXPECT_EQ(ReadFileForTest(file), "new");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_FALSE(next.ready());
  EXPECT_FALSE(next.Commit().ok()) << "committed twice";

  // The rename fails (a folder holds the name): the old content and no
  // temporary stay.
  const std::string blocked = dir.path() + "/blocked";
  ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((blocked + "/sub").c_str(), 0700), 0);
  ASSERT_TRUE(next.Write(blocked, write("x")).ok());
  EXPECT_FALSE(next.Commit().ok());
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"users.cfg", "blocked"}));
}

TEST(AtomicFileTest, TemporaryNames) {
  constexpr std::string_view kOlder[] = {"settings.cfg"};
  struct Case {
    const char* name;
    bool temporary;
    long pid;
  };
  const Case cases[] = {
      {".settings.cfg.1234.aB3xYz", true, 1234},
      {".users.cfg.77.000000", true, 77},
      {".settings.cfg.aB3xYz", true, 0},     // the older form, of a listed name
      {".users.cfg.aB3xYz", false, 0},       // the older form of a name not listed
      {".profile.backup", false, 0},         // an ordinary hidden file
      {"settings.cfg.1234.aB3xYz", false, 0},
      {".settings.cfg.1234.aB3xY", false, 0},  // suffix too short
      {".settings.cfg.1234.aB3x-z", false, 0},
      {"..1234.abcdef", false, 0},           // no name
      {".x.1234567890.abcdef", false, 0},    // not a process id
  };
  for (const Case& c : cases) {
    long pid = -1;
    EXPECT_EQ(IsReplaceTemporaryName(c.name, kOlder, &pid), c.temporary) << c.name;
    if (c.temporary) {
      EXPECT_EQ(pid, c.pid) << c.name;
    }
  }
}

// The sweep removes what gone writers left and nothing else: not a live
// writer's file (another process's or this one's), not other files, not
// what a link points at.
TEST(AtomicFileTest, SweepRemovesOnlyLeftoversOfGoneWriters) {
  TempDirForTest dir;
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  pid_t alive = fork();
  if (alive == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(alive, 0);
  const std::string self = std::to_string(getpid());
  const std::string dead = ".settings.cfg." + std::to_string(gone) + ".aaaaaa";
  const std::string live = ".settings.cfg." + std::to_string(alive) + ".bbbbbb";
  const std::string own = ".users.cfg." + self + ".cccccc";
  const std::string older = ".domains.cfg.dddddd";
  const std::string other = ".keep.me";
  for (const std::string& n : {dead, live, own, older, other, std::string("settings.cfg")}) {
    WriteFileForTest(dir.path() + "/" + n, "x");
  }
  TempDirForTest outside;
  WriteFileForTest(outside.path() + "/target", "kept");
  const std::string link = ".bind.dat." + std::to_string(gone) + ".eeeeee";
  ASSERT_EQ(symlink((outside.path() + "/target").c_str(), (dir.path() + "/" + link).c_str()), 0);

  constexpr std::string_view kOlder[] = {"settings.cfg", "domains.cfg"};
  EXPECT_EQ(RemoveStaleTemporaries(dir.path(), kOlder), 2);
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{live, own, other, "settings.cfg", link}));
  EXPECT_EQ(ReadFileForTest(outside.path() + "/target"), "kept");
  EXPECT_EQ(RemoveStaleTemporaries(dir.path() + "/missing"), 0);
  kill(alive, SIGKILL);
  waitpid(alive, nullptr, 0);
  EXPECT_EQ(RemoveStaleTemporaries(dir.path()), 1) << "its writer is gone now";
}

// A writer killed at random moments while it replaces a file leaves the
// old or the new content, and a temporary only for the sweep to take.
TEST(AtomicFileTest, KilledWriterLeavesWholeFile) {
  // The writer by path, and the one through an open folder.
  const std::function<Status(const std::string&, const std::string&, const std::string&)> writers[] = {
      [](const std::string&, const std::string& file, const std::string& data) {
        return ReplaceFile(file, data, FileMode::kSecret);
      },
      [](const std::string& folder, const std::string&, const std::string& data) {
        UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return ReplaceFileAt(dir.get(), "settings.cfg", data, FileMode::kSecret);
      },
  };
  for (const auto& write : writers) {
    TempDirForTest dir;
    const std::string file = dir.path() + "/settings.cfg";
    const std::string a(300000, 'a'), b(200000, 'b');
    ASSERT_TRUE(write(dir.path(), file, a).ok());
    for (int round = 0; round < 20; ++round) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        for (int i = 0;; ++i) (void)write(dir.path(), file, i % 2 == 0 ? b : a);
      }
      usleep(static_cast<useconds_t>(1000 + round * 700));
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      const std::string now = ReadFileForTest(file);
      EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
      (void)RemoveStaleTemporaries(dir.path());
      EXPECT_EQ(Names(dir.path()), std::set<std::string>{"settings.cfg"}) << "round " << round;
    }
    EXPECT_EQ(Mode(file), 0600u);
  }
}

// Through an open folder a link planted at the name is replaced, never
// followed; a name that is not a plain name is refused.
TEST(AtomicFileTest, ReplaceAtAnOpenFolderReplacesALinkAndNeverFollowsIt) {
  TempDirForTest dir, outside;
  const std::string target = outside.path() + "/theirs.dat";
  ASSERT_TRUE(ReplaceFile(target, "theirs").ok());
  ASSERT_EQ(symlink(target.c_str(), (dir.path() + "/flags.dat").c_str()), 0);
  UniqueFd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(ReplaceFileAt(folder.get(), "flags.dat", "ours").ok());
  EXPECT_EQ(ReadFileForTest(target), "theirs");
  EXPECT_EQ(ReadFileForTest(dir.path() + "/flags.dat"), "ours");
  struct stat st {};
  ASSERT_EQ(lstat((dir.path() + "/flags.dat").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_FALSE(ReplaceFileAt(folder.get(), "../escape.dat", "x").ok());
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"flags.dat"});
}

}  // namespace
}  // namespace base
