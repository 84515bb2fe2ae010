/*
 * Runs the copy, move, size, date and program-start helpers on real files in a fresh temporary
 * folder and checks the results with plain system calls. Paths are given both in native form and
 * in the stored form from StoredPath or dir.stored(), so the conversion is covered too. The
 * refusal tests check the return value and also that files, dates or a marker file show no effect.
 * Dates are built by two local helpers, one packing DOS values and one giving UTC seconds, so
 * expected values do not depend on the code under test.
 */
#include "base/files/file_unit.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "base/test_support.h"

namespace base {
namespace {

// Names starting with a dot are counted, which matters because CopyToTemp gives its temporary
// files such names. A folder that cannot be opened gives 0, like an empty one.
int EntryCount(const std::string& folder) {
  int n = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") ++n;
    }
    closedir(d);
  }
  return n;
}

// Packs the fields without checking them, so the tests can also build dates that do not exist,
// such as month 13 or hour 24. Seconds are stored halved: 56 becomes 28, and an odd second would
// lose one.
uint32_t Dos(int y, int mo, int d, int h, int mi, int s) {
  return static_cast<uint32_t>(((y - 1980) << 25) | (mo << 21) | (d << 16) | (h << 11) | (mi << 5) | (s / 2));
}

// timegm() reads the fields as UTC whatever TZ is set, which keeps the expected values independent
// of the zone a test selects.
int64_t UtcSeconds(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return timegm(&t);
}

TEST(CopyFileToTest, CopiesAndReplaces) {
  TempDirForTest dir;
  std::string src = dir.path() + "/src.bin";
  std::string dst = dir.path() + "/dst.bin";
  const std::string content("a\0b\r\nc", 6);
  WriteFileForTest(src, content);
  chmod(src.c_str(), 0640);
  // The two times differ, so a copy that mixed up last access and last write would fail the check
  // below.
  const struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
  utimensat(AT_FDCWD, src.c_str(), times, 0);

  ASSERT_TRUE(CopyFileTo(src, dst));
  EXPECT_EQ(ReadFileForTest(dst), content);
  struct stat st {};
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);

  // The old content is longer than the new, so a copy that wrote over it without cutting the file
  // would leave a visible tail.
  WriteFileForTest(dst, "an older and longer content");
  ASSERT_TRUE(CopyFileTo(StoredPath(src), StoredPath(dst))) << "stored paths";
  EXPECT_EQ(ReadFileForTest(dst), content);
  EXPECT_EQ(EntryCount(dir.path()), 2) << "a temporary file was left behind";
}

TEST(CopyFileToTest, FailuresLeaveTheTargetAlone) {
  TempDirForTest dir;
  std::string src = dir.path() + "/src";
  std::string dst = dir.path() + "/dst";
  WriteFileForTest(src, "new");
  WriteFileForTest(dst, "old");
  mkdir((dir.path() + "/folder").c_str(), 0755);
  struct Case {
    std::string from, to;
    const char* why;
  } cases[] = {
      {dir.path() + "/missing", dst, "missing source"},
      {dir.path() + "/folder", dst, "a folder is not a file"},
      {src, dir.path() + "/no/such/folder/dst", "target folder missing"},
      {"", dst, "empty source"},
      {src, "", "empty target"},
  };
  // `dst` is read again after each case, because a refused copy must not have touched it, even
  // when the source could be opened.
  for (const Case& c : cases) {
    EXPECT_FALSE(CopyFileTo(c.from, c.to)) << c.why;
    EXPECT_EQ(ReadFileForTest(dst), "old") << c.why;
  }
  // This works because the source is read completely into the temporary file before the rename
  // replaces it.
  EXPECT_TRUE(CopyFileTo(src, src)) << "a copy onto itself";
  EXPECT_EQ(ReadFileForTest(src), "new");
}

TEST(MoveFileToTest, MovesButNeverReplaces) {
  TempDirForTest dir;
  std::string a = dir.path() + "/a";
  std::string b = dir.path() + "/b";
  std::string c = dir.path() + "/c";
  WriteFileForTest(a, "A");
  WriteFileForTest(b, "B");
  EXPECT_FALSE(MoveFileTo(a, b));
  EXPECT_EQ(ReadFileForTest(a), "A");
  EXPECT_EQ(ReadFileForTest(b), "B");

  EXPECT_TRUE(MoveFileTo(StoredPath(a), StoredPath(c)));
  EXPECT_FALSE(ExistsForTest(a));
  EXPECT_EQ(ReadFileForTest(c), "A");
  EXPECT_FALSE(MoveFileTo(a, dir.path() + "/d")) << "missing source";

  std::string folder = dir.path() + "/f";
  mkdir(folder.c_str(), 0755);
  EXPECT_TRUE(MoveFileTo(folder, dir.path() + "/g")) << "a folder is renamed";
  EXPECT_TRUE(ExistsForTest(dir.path() + "/g"));
}

TEST(MoveFileToTest, AcrossFileSystems) {
  TempDirForTest dir;
  struct stat here {
  }, shm{};
  // The test means something only across two devices. On one device the rename would succeed
  // directly and the copy, link and delete path of MoveAcrossDevices would not run.
  if (stat("/dev/shm", &shm) != 0 || stat(dir.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev ||
      access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
  }
  // The process id in the name keeps test runs at the same time apart, as /dev/shm is shared.
  std::string other = "/dev/shm/mailsuite-move-" + std::to_string(getpid());
  WriteFileForTest(other, "payload");
  std::string taken = dir.path() + "/taken";
  WriteFileForTest(taken, "keep");
  EXPECT_FALSE(MoveFileTo(other, taken));
  EXPECT_EQ(ReadFileForTest(taken), "keep");
  EXPECT_TRUE(ExistsForTest(other));

  std::string target = dir.path() + "/moved";
  EXPECT_TRUE(MoveFileTo(other, target));
  EXPECT_EQ(ReadFileForTest(target), "payload");
  EXPECT_FALSE(ExistsForTest(other));
  EXPECT_EQ(EntryCount(dir.path()), 2) << "a temporary file was left behind";
  // After a successful move there is nothing left to delete. This clears /dev/shm when one of the
  // expectations above failed.
  unlink(other.c_str());
}

TEST(FileSizeTest, FirstMatchingEntry) {
  TempDirForTest dir;
  WriteFileForTest(dir.path() + "/b.txt", "bbb");
  WriteFileForTest(dir.path() + "/a.txt", "aaaaa");
  WriteFileForTest(dir.path() + "/c.log", "ccccccc");
  WriteFileForTest(dir.path() + "/noext", "nn");
  mkdir((dir.path() + "/sub").c_str(), 0755);
  symlink("nowhere", (dir.path() + "/dangling").c_str());
  const std::string d = dir.stored();
  // The files have the sizes 5, 3, 7 and 2, so the number returned shows which entry was chosen.
  // In byte order a.txt comes before b.txt, so "*.txt" must give 5 and not 3.
  struct Case {
    std::string name;
    int64_t want;
    const char* why;
  } cases[] = {
      {d + "a.txt", 5, ""},
      {dir.path() + "/a.txt", 5, "native form"},
      {d + "*.txt", 5, "first in byte order"},
      {d + "b*", 3, ""},
      {d + "?.log", 7, ""},
      {d + "*.*", 5, "'*.*' also matches names without a dot; a.txt comes first"},
      {d + "no*", 2, ""},
      {d + "sub", 0, "a folder counts 0"},
      {d + "s*", 0, "a matching folder counts 0"},
      {d + "*.TXT", -1, "case-sensitive"},
      {d + "missing", -1, ""},
      {d + "x*", -1, ""},
      {d + "dangling", -1, "a dangling link matches nothing"},
      {d + "nosuchdir\\*.txt", -1, ""},
      {"", -1, ""},
  };
  for (const Case& c : cases) {
    int64_t got = GetFileSizeByName(c.name);
    EXPECT_EQ(got, c.want) << c.name << " (" << c.why << "): got " << got << ", want " << c.want;
    // GetFileLength folds "nothing matches" into 0, so -1 becomes 0 and looks the same as a folder
    // or an empty file.
    int64_t length = GetFileLength(c.name);
    EXPECT_EQ(length, c.want < 0 ? 0 : c.want) << c.name << ": GetFileLength";
  }
}

TEST(FileSizeTest, SizesAbove4GiB) {
  TempDirForTest dir;
  std::string big = dir.path() + "/big";
  int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // 5 GiB + 3 is 5368709123. Cut to 32 bits it would become 1073741827, so a narrow type anywhere
  // on the way shows up.
  const off_t size = 5LL * 1024 * 1024 * 1024 + 3;
  ASSERT_EQ(ftruncate(fd, size), 0);  // sparse
  close(fd);
  EXPECT_EQ(GetFileSizeByName(big), size);
  EXPECT_EQ(GetFileLength(big), size);
}

TEST(FileDateTest, SetAndReadBackInLocalTime) {
  // The zone is spelled out as a rule (UTC+1, summer time from the last Sunday of March to the
  // last Sunday of October), so the result depends neither on the machine's zone nor on its zone
  // database.
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  TempDirForTest dir;
  std::string file = dir.path() + "/f";
  WriteFileForTest(file, "x");
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, file.c_str(), times, 0);
  struct Case {
    uint32_t dos;
    int64_t want_utc;
    const char* why;
  } cases[] = {
      {Dos(2024, 7, 1, 12, 34, 56), UtcSeconds(2024, 7, 1, 10, 34, 56), "summer time, UTC+2"},
      {Dos(2024, 1, 15, 8, 0, 0), UtcSeconds(2024, 1, 15, 7, 0, 0), "winter time, UTC+1"},
      {Dos(1980, 1, 1, 0, 0, 0), UtcSeconds(1979, 12, 31, 23, 0, 0), "the first DOS date"},
  };
  // Each date makes a round trip: SetFileDate turns local time into UTC, stat shows the UTC
  // seconds, and GetFileAge must return the same DOS value. 12:34:56 in July is 10:34:56 UTC; the
  // even second survives the two-second steps.
  for (const Case& c : cases) {
    ASSERT_TRUE(SetFileDate(StoredPath(file), c.dos)) << c.why;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, c.want_utc) << c.why << ": got " << st.st_mtim.tv_sec << ", want " << c.want_utc;
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000) << c.why << ": the last-access time must stay";
    EXPECT_EQ(GetFileAge(file), c.dos) << c.why;
  }
}

TEST(FileDateTest, Failures) {
  TempDirForTest dir;
  std::string file = dir.path() + "/f";
  WriteFileForTest(file, "x");
  struct stat before {};
  stat(file.c_str(), &before);
  // A valid date for the cases that must fail because of the name, so the date cannot be the
  // cause.
  const uint32_t good = Dos(2024, 7, 1, 12, 0, 0);
  struct Case {
    std::string name;
    uint32_t dos;
    const char* why;
  } cases[] = {
      {file, Dos(2024, 13, 1, 0, 0, 0), "month 13"},
      {file, 0, "month and day 0"},
      {file, Dos(2023, 2, 29, 0, 0, 0), "29 February of a common year"},
      {file, Dos(2024, 1, 1, 24, 0, 0), "hour 24"},
      {dir.path() + "/missing", good, "missing file"},
      {dir.path(), good, "a folder"},
      {"", good, "empty name"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(SetFileDate(c.name, c.dos)) << c.why;
  }
  struct stat after {};
  stat(file.c_str(), &after);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "a refused date changed the file";
  EXPECT_EQ(GetFileAge(dir.path() + "/missing"), 0u);
  EXPECT_EQ(GetFileAge(""), 0u);
}

TEST(ShellExecTest, StartsDetachedInTheFolder) {
  TempDirForTest dir;
  // A longer folder text would be refused by the 79-byte limit, and the test would fail for a
  // reason that has nothing to do with starting programs.
  ASSERT_LE(dir.stored().size(), 79u);
  // The output name is relative, so the file appears in the temporary folder only if the program
  // was started there.
  EXPECT_TRUE(ShellExec("open", "/bin/sh", "-c \"pwd > out\"", dir.stored(), 1));
  std::string out = dir.path() + "/out";
  bool done = false;
  // The program is detached, so there is no child to wait for. The loop polls up to 1000 times 10
  // ms, about 10 seconds, and looks for the newline because the shell creates the file before pwd
  // writes to it.
  for (int i = 0; i < 1000 && !done; ++i) {
    done = ReadFileForTest(out).find('\n') != std::string::npos;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(done) << "the program did not run";
  char real[4096];
  // Links in the temporary path are resolved before comparing, since the program may report its
  // folder in resolved form.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(ReadFileForTest(out), std::string(real) + "\n");
}

TEST(ShellExecTest, RefusedTextsStartNothing) {
  TempDirForTest dir;
  const std::string marker = dir.stored() + "m";
  const std::string touch = "-c \"touch " + NativePath(marker) + "\"";
  ASSERT_LT(touch.size(), 79u);
  // Padded with spaces to exactly 79 bytes, the longest text accepted. One more space makes 80,
  // the shortest one refused.
  std::string long79 = touch + std::string(79 - touch.size(), ' ');
  std::string long80 = long79 + " ";
  // The refused calls that name /bin/sh carry a command creating the marker file, so a call that
  // ran in spite of returning false would leave a trace. The two accepted calls use /bin/true,
  // which ignores its arguments.
  struct Case {
    std::string operation, file, params, directory;
    bool want;
    const char* why;
  } cases[] = {
      {"", "/bin/true", long79, "", true, "79 bytes pass"},
      {"OPEN", "/bin/true", "", "", true, "the verb in any case"},
      {"", "/bin/sh", long80, "", false, "80 bytes are refused"},
      {std::string(80, 'o'), "/bin/sh", touch, "", false, ""},
      {"", "/bin/sh" + std::string(73, ' '), touch, "", false, "program text too long"},
      {"", "/bin/sh", touch, "/" + std::string(79, 'd'), false, "folder text too long"},
      {"print", "/bin/sh", touch, "", false, "a verb without meaning here"},
      {"", "/no/such/program", "", "", false, ""},
      {"", "/bin/sh", touch, dir.stored() + "missing", false, "folder missing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShellExec(c.operation, c.file, c.params, c.directory, 0), c.want) << c.why;
  }
  EXPECT_FALSE(ExistsForTest(NativePath(marker))) << "a refused call ran the program";
}

}  // namespace
}  // namespace base
