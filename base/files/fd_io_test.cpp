/*
 * Checks the descriptor owner and the reading, writing and folder-listing helpers against real
 * pipes, files and folders. The UniqueFd tests look at descriptor numbers through fcntl, and the
 * later tests rely on that same owner to close what they open. What the write helpers produce is
 * compared through ReadFileForTest, so their result is not judged by the read helpers under test.
 * Failure cases set errno to 0 just before the call, so the value compared afterwards was set by
 * that call.
 */
#include "base/files/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "base/test_support.h"

namespace base {
namespace {

// F_GETFD fails for a number that is not open. The answer holds only until another open reuses the
// number, so the tests ask right after the close they check.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceAndKeepsErrno) {
  int raw[2];
  ASSERT_EQ(pipe(raw), 0);
  {
    UniqueFd a(raw[0]);
    UniqueFd b(raw[1]);
    EXPECT_TRUE(a);
    EXPECT_EQ(a.get(), raw[0]);
    // Set as the last statement of the scope, so the two destructors at the closing brace are all
    // that runs between here and the check.
    errno = ENOSPC;
  }
  EXPECT_EQ(errno, ENOSPC) << "closing changed errno";
  EXPECT_FALSE(IsOpen(raw[0]));
  EXPECT_FALSE(IsOpen(raw[1]));

  // Any negative number counts as empty and is normalised: -5 goes in, get() gives -1.
  UniqueFd failed(-5);
  EXPECT_FALSE(failed) << "a failed open holds nothing";
  EXPECT_EQ(failed.get(), -1);
}

TEST(UniqueFdTest, MoveAndRelease) {
  int raw[2];
  ASSERT_EQ(pipe(raw), 0);
  UniqueFd a(raw[0]);
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(b.get(), raw[0]);

  UniqueFd c(raw[1]);
  c = std::move(b);  // closes raw[1], takes raw[0]
  EXPECT_FALSE(IsOpen(raw[1])) << "the descriptor replaced by a move was not closed";
  EXPECT_EQ(c.get(), raw[0]);

  // After release() the test owns the descriptor, which is why it has to close it by hand at the
  // end.
  int kept = c.release();
  EXPECT_EQ(kept, raw[0]);
  EXPECT_FALSE(c);
  EXPECT_TRUE(IsOpen(kept)) << "release closed the descriptor";
  close(kept);
}

TEST(FdIoTest, WriteAllThenReadAllRoundTrip) {
  TempDirForTest dir;
  const std::string file = dir.path() + "/data";
  // Larger than the first room ReadAll offers, with NULs and CR LF.
  std::string data;
  // The byte values cycle through 0 to 255, so a helper that treats text or NUL bytes specially
  // would change the content. 100000 is not a multiple of 256: the last byte is 159.
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i % 256);
  {
    UniqueFd out(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(out);
    EXPECT_TRUE(WriteAll(out.get(), data));
    EXPECT_TRUE(WriteAll(out.get(), "")) << "empty data";
  }
  EXPECT_EQ(ReadFileForTest(file), data);

  struct Case {
    std::string before;
    size_t reserve;
    const char* why;
  } cases[] = {
      {"", 0, "no room reserved"},
      {"head", 0, "appends after what is there"},
      {"", data.size() + 1, "exactly the room a file's size asks for"},
  };
  for (const Case& c : cases) {
    UniqueFd in(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(in);
    std::string got = c.before;
    // reserve() sets the capacity without changing the content. The last case gives room for
    // 100001 bytes, one more than the file holds, while the first two start with little or no
    // spare room.
    got.reserve(c.reserve);
    EXPECT_TRUE(ReadAll(in.get(), got)) << c.why;
    EXPECT_EQ(got.size(), c.before.size() + data.size()) << c.why;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 100000 bytes.
    EXPECT_TRUE(got == c.before + data) << c.why << ": content differs";
  }
}

TEST(FdIoTest, PipeLargerThanItsBuffer) {
  int raw[2];
  ASSERT_EQ(pipe2(raw, O_CLOEXEC), 0);
  UniqueFd in(raw[0]);
  const std::string data(1 << 20, 'p');  // far above the 64 KiB pipe buffer
  bool wrote = false;
  // The write must run beside the read: 1 MiB is sixteen times the pipe's buffer, so a single
  // thread would block in WriteAll. The closure owns the write end and closes it when the thread
  // ends; if this scope kept it open, ReadAll would wait for the end of the data without return.
  std::thread writer([&, out = UniqueFd(raw[1])] { wrote = WriteAll(out.get(), data); });
  std::string got;
  EXPECT_TRUE(ReadAll(in.get(), got));
  // join() must come before `wrote` is read, because the other thread sets it without a lock.
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(FdIoTest, FailuresReportErrno) {
  TempDirForTest dir;
  const std::string file = dir.path() + "/f";
  WriteFileForTest(file, "abc");
  UniqueFd read_only(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only);
  errno = 0;
  EXPECT_FALSE(WriteAll(read_only.get(), "x"));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(ReadFileForTest(file), "abc");

  // Opening a folder read-only works, and it is the read itself that fails with EISDIR. That puts
  // the failure inside ReadAll.
  UniqueFd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  std::string out = "kept";
  errno = 0;
  EXPECT_FALSE(ReadAll(folder.get(), out));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(out, "kept") << "a failed read must leave the earlier content alone";
}

TEST(FdIoTest, ReadAtAndWriteAllAtKeepTheRestOfTheFile) {
  TempDirForTest dir;
  const std::string file = dir.path() + "/records";
  WriteFileForTest(file, "aaaabbbbcc");
  UniqueFd fd(open(file.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // The span points into the string literal, which lives as long as the program, so it stays valid
  // after the string_view is gone.
  auto bytes = [](std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); };

  ASSERT_TRUE(WriteAllAt(fd.get(), bytes("XXXX"), 4));
  EXPECT_EQ(ReadFileForTest(file), "aaaaXXXXcc");
  // The file has 10 bytes, so a write at 12 leaves bytes 10 and 11 unwritten and makes the size
  // 14. The expected string needs its explicit length, or it would end at the first NUL.
  ASSERT_TRUE(WriteAllAt(fd.get(), bytes("yy"), 12)) << "past the end: the gap reads as zeros";
  EXPECT_EQ(ReadFileForTest(file), std::string("aaaaXXXXcc\0\0yy", 14));
  EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0) << "the file position stays";

  std::array<std::byte, 4> buf{};
  EXPECT_EQ(ReadAt(fd.get(), buf, 4), 4);
  EXPECT_EQ(std::memcmp(buf.data(), "XXXX", 4), 0);
  // Of the 14 bytes, offset 12 leaves 2 to read. An offset past the end gives 0, which callers can
  // tell from the -1 of an error.
  EXPECT_EQ(ReadAt(fd.get(), buf, 12), 2) << "short only at the end";
  EXPECT_EQ(ReadAt(fd.get(), buf, 100), 0);
  EXPECT_EQ(ReadAt(fd.get(), std::span<std::byte>(), 0), 0);

  UniqueFd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  errno = 0;
  EXPECT_EQ(ReadAt(folder.get(), buf, 0), -1);
  EXPECT_EQ(errno, EISDIR);
  UniqueFd read_only(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  errno = 0;
  EXPECT_FALSE(WriteAllAt(read_only.get(), bytes("z"), 0));
  EXPECT_EQ(errno, EBADF);
}

// Every entry once with its type, "." and ".." never, past what one read
// of the kernel holds (3 000 names of about 100 bytes: several reads).
TEST(ReadFolderEntriesTest, GivesEachEntryOnceWithItsType) {
  TempDirForTest dir;
  const std::string root = dir.path();
  std::map<std::string, unsigned char> want;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = std::to_string(i) + std::string(96, 'm') + ".imap";
    WriteFileForTest(root + "/" + name, "x");
    want[name] = DT_REG;
  }
  ASSERT_EQ(mkdir((root + "/inbox").c_str(), 0700), 0);
  want["inbox"] = DT_DIR;
  // The link points to a folder but is expected as DT_LNK: the type is that of the entry itself,
  // not of its target.
  ASSERT_EQ(symlink("inbox", (root + "/link").c_str()), 0);
  want["link"] = DT_LNK;
  ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);
  want["pipe"] = DT_FIFO;
  WriteFileForTest(root + "/.hidden", "");
  want[".hidden"] = DT_REG;

  UniqueFd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  std::map<std::string, unsigned char> got;
  int repeated = 0;
  ASSERT_TRUE(ReadFolderEntries(fd.get(), [&](const char* name, unsigned char type) {
    // Counted before the insertion, since the map alone would hide a name delivered twice.
    repeated += got.count(name) != 0 ? 1 : 0;
    got[name] = type;
  }));
  EXPECT_EQ(repeated, 0);
  // Equal sizes together with the lookup of each wanted name below also rule out extra entries
  // such as "." and "..".
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, type] : want) {
    ASSERT_TRUE(got.count(name)) << name;
    // A file system that keeps no types tells DT_UNKNOWN, which is allowed.
    EXPECT_TRUE(got[name] == type || got[name] == DT_UNKNOWN) << name << ": " << int{got[name]};
  }

  // A descriptor already read to its end gives nothing more.
  int more = 0;
  EXPECT_TRUE(ReadFolderEntries(fd.get(), [&](const char*, unsigned char) { ++more; }));
  EXPECT_EQ(more, 0);

  // O_NONBLOCK is needed because opening a FIFO for reading would otherwise wait for a writer.
  UniqueFd file(open((root + "/inbox/../pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  errno = 0;
  EXPECT_FALSE(ReadFolderEntries(file.get(), [](const char*, unsigned char) {}));
  EXPECT_EQ(errno, ENOTDIR);
  errno = 0;
  EXPECT_FALSE(ReadFolderEntries(-1, [](const char*, unsigned char) {}));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace base
