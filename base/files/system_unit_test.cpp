#include "base/files/system_unit.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files/process.h"
#include "base/test_support.h"

namespace base {
namespace {

// lstat does not follow links, so a symbolic link to a folder gives false here, where FolderExists
// gives true. The tests use it to prove that a real folder was made.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder that cannot be opened gives an empty list, the same as an empty folder. Names are
// sorted because readdir promises no order and callers compare whole vectors.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // The self and parent entries are in the listing of ordinary folders and would spoil the
      // exact comparisons.
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The order of the steps shows in ("a/b/", false, true): conversion gives "a\b\", the end is
// already a separator, so its last character goes and "a\b" remains. The lone "\" without a
// trailing separator becomes "", so a root loses its meaning in that form.
TEST(FormatPathTest, Table) {
  struct Case {
    std::string_view s;
    bool trailing, convert;
    std::string_view want;
  } cases[] = {
      {"C:/mail", true, true, "C:\\mail\\"},
      {"C:\\mail\\", false, false, "C:\\mail"},
      {"", true, true, ""},
      {"", false, false, ""},
      {"C:\\mail", true, false, "C:\\mail\\"},
      {"C:\\mail", false, false, "C:\\mail"},
      {"C:/mail/", false, false, "C:/mail"},  // an unconverted '/' is removed as the separator
      {"C:/mail/", true, false, "C:/mail/"},
      {"a/b/", false, true, "a\\b"},
      {"\\", false, false, ""},
  };
  for (const Case& c : cases) {
    std::string got = FormatPath(c.s, c.trailing, c.convert);
    EXPECT_EQ(got, c.want) << "FormatPath('" << c.s << "', " << c.trailing << ", " << c.convert << "): got '" << got
                           << "', want '" << c.want << "'";
  }
}

// The literals are escaped: "mail\\\\x" is mail\\x and counts as full because of the doubled
// backslash in its middle, while "mail\\x" holds a single one and is relative. "x:" passes on its
// colon alone.
TEST(IsFullPathTest, Table) {
  struct Case {
    std::string_view s;
    bool want;
  } cases[] = {
      {"C:\\mail", true}, {"\\\\server\\share", true}, {"mail\\\\x", true}, {"\\srv\\mail", true}, {"/srv/mail", true},
      {"mail\\x", false}, {"mail/x", false},           {"", false},         {"x:", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsFullPath(c.s), c.want) << "'" << c.s << "'";
}

TEST(FolderExistsTest, Table) {
  TempDirForTest dir;
  WriteFileForTest(dir.path() + "/file", "x");
  // The link points back to the folder that holds it, so following it always reaches an existing
  // folder and never a file.
  symlink(dir.path().c_str(), (dir.path() + "/link").c_str());
  EXPECT_TRUE(FolderExists(dir.path()));
  EXPECT_TRUE(FolderExists(dir.stored()));
  EXPECT_TRUE(FolderExists(dir.stored() + "link"));
  EXPECT_FALSE(FolderExists(dir.stored() + "file"));
  EXPECT_FALSE(FolderExists(dir.stored() + "missing"));
  EXPECT_FALSE(FolderExists(""));
  EXPECT_TRUE(FileExists(dir.stored() + "file"));
  EXPECT_FALSE(FileExists(dir.stored() + "link")) << "a folder is no file";
  EXPECT_FALSE(FileExists(dir.stored() + "missing"));
  EXPECT_FALSE(FileExists(""));
}

TEST(ForceDirectoriesTest, CreatesEveryMissingParent) {
  TempDirForTest dir;
  // One path without and one with a trailing separator; both must create the last component, not
  // just its parents.
  for (std::string_view tail : {"a\\b\\c", "x\\y\\z\\"}) {
    std::string path = dir.stored() + std::string(tail);
    ASSERT_TRUE(ForceDirectories(path)) << path;
    std::string native = NativePath(path);
    EXPECT_TRUE(IsFolder(native)) << native;
    // A repeated call has nothing to create, and success means that the folder exists, not that it
    // was made now.
    EXPECT_TRUE(ForceDirectories(path)) << "an existing folder";
  }
  EXPECT_TRUE(IsFolder(dir.path() + "/a/b"));
  EXPECT_TRUE(IsFolder(dir.path() + "/x/y"));
  EXPECT_TRUE(ForceDirectories(dir.path() + "/n1/n2")) << "native form";
}

TEST(ForceDirectoriesTest, Failures) {
  TempDirForTest dir;
  WriteFileForTest(dir.path() + "/file", "x");
  EXPECT_FALSE(ForceDirectories(""));
  EXPECT_FALSE(ForceDirectories(dir.stored() + "file"));
  // The walk up meets a regular file where a folder is needed. The call must fail without
  // replacing that file, which the content check below confirms.
  EXPECT_FALSE(ForceDirectories(dir.stored() + "file\\sub\\deeper"));
  EXPECT_EQ(ReadFileForTest(dir.path() + "/file"), "x");
}

TEST(WholeFileTest, LoadEdgeCases) {
  TempDirForTest dir;
  std::string missing = dir.path() + "/missing";
  std::string empty = dir.path() + "/empty";
  std::string data = dir.path() + "/data";
  WriteFileForTest(empty, "");
  // The length is given because the text starts with a NUL byte, where a plain literal constructor
  // would stop and leave an empty string. The ten bytes also cover an invalid UTF-8 byte and both
  // line endings, so any text conversion would show.
  const std::string bytes("\0\x01\xff\r\nline\n", 10);
  WriteFileForTest(data, bytes);

  EXPECT_EQ(LoadFileToString(missing, true), "");
  EXPECT_FALSE(ExistsForTest(missing)) << "a missing file with DeleteAfter leaves nothing";
  EXPECT_EQ(LoadFileToString(empty, false), "");
  EXPECT_EQ(LoadFileToString("", true), "");
  EXPECT_EQ(LoadFileToString(dir.path(), false), "") << "a folder";
  EXPECT_EQ(LoadFileToString(StoredPath(data), false), bytes) << "bytes unchanged, stored path";
  EXPECT_TRUE(ExistsForTest(data));
  // This has to follow the loads that keep the file, since it removes it. The content must still
  // be delivered in full before the delete.
  EXPECT_EQ(LoadFileToString(data, true), bytes);
  EXPECT_FALSE(ExistsForTest(data)) << "DeleteAfter";
  EXPECT_EQ(LoadFileToString(empty, true), "");
  EXPECT_FALSE(ExistsForTest(empty));
}

// LoadFileToString answers "" for each of these failures; here the error codes keep a missing
// file, a folder and an empty name distinct.
TEST(WholeFileTest, ReadWholeFileTellsFailuresApart) {
  TempDirForTest dir;
  WriteFileForTest(dir.path() + "/f", "abc");
  auto ok = ReadWholeFile(dir.stored() + "f");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "abc");
  EXPECT_EQ(ReadWholeFile(dir.stored() + "missing").error().code, ErrorCode::kNotFound);
  EXPECT_EQ(ReadWholeFile(dir.path()).error().code, ErrorCode::kIo);
  EXPECT_EQ(ReadWholeFile("").error().code, ErrorCode::kInvalidArgument);
  // A reader that sized its buffer from the file's reported length would return nothing here, so a
  // non-empty result proves that it reads until the end of the data.
  auto proc = ReadWholeFile("/proc/self/cmdline");  // reports size 0
  ASSERT_TRUE(proc);
  EXPECT_FALSE(proc->empty());
}

TEST(WholeFileTest, StoredPathReachesTheNativeFile) {
  TempDirForTest dir;
  std::string name = dir.stored() + "mail\\example.com\\john\\" + "msg.txt";
  ASSERT_TRUE(SaveStringToFile("hello\r\n", name));
  EXPECT_EQ(ReadFileForTest(dir.path() + "/mail/example.com/john/msg.txt"), "hello\r\n");
  EXPECT_EQ(LoadFileToString(name, false), "hello\r\n");
  // The atomic replacement may work through a second file in the same folder; the exact listing
  // shows that nothing but the target remains.
  EXPECT_EQ(Entries(dir.path() + "/mail/example.com/john"), std::vector<std::string>{"msg.txt"})
      << "a temporary file was left behind";
}

TEST(WholeFileTest, SaveEdgeCases) {
  TempDirForTest dir;
  std::string empty = dir.stored() + "new\\folder\\empty.txt";
  ASSERT_TRUE(SaveStringToFile("", empty));
  EXPECT_TRUE(ExistsForTest(NativePath(empty)));
  EXPECT_EQ(ReadFileForTest(NativePath(empty)), "");

  std::string file = dir.path() + "/f";
  ASSERT_TRUE(SaveStringToFile("a longer first content", file));
  // The second text is shorter on purpose: 5 bytes over 22. Writing in place without truncation
  // would leave "shortger first content".
  ASSERT_TRUE(SaveStringToFile("short", file));
  EXPECT_EQ(ReadFileForTest(file), "short");

  ASSERT_TRUE(SaveStringToFile("secret", dir.path() + "/key", FileMode::kSecret));
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + "/key").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Status s = SaveStringToFile("x", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, ErrorCode::kInvalidArgument);
  // The existing regular file stands where the parent folder would have to be, so the save fails
  // at folder creation and the file keeps "short", as checked at the end.
  EXPECT_FALSE(SaveStringToFile("x", file + "\\below.txt")) << "the folder would be a file";
  EXPECT_FALSE(SaveStringToFile("x", dir.path() + "/new")) << "the name is a folder";
  EXPECT_EQ(ReadFileForTest(file), "short");
}

// Two links lead out of the tree, one to a folder and one level down, one to a file at the top. A
// delete that followed the first would empty the outside folder; the listing and the content there
// must both survive.
TEST(DeleteDirectoryTest, NeverFollowsLinksOut) {
  TempDirForTest dir;
  std::string outside = dir.path() + "/outside";
  std::string tree = dir.path() + "/tree";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  WriteFileForTest(outside + "/precious", "keep me");
  ASSERT_TRUE(ForceDirectories(tree + "/sub/deeper"));
  WriteFileForTest(tree + "/a", "a");
  WriteFileForTest(tree + "/sub/b", "b");
  WriteFileForTest(tree + "/sub/deeper/c", "c");
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub/link-to-outside").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/precious").c_str(), (tree + "/file-link").c_str()), 0);

  EXPECT_TRUE(DeleteDirectory(StoredPath(tree) + "\\"));
  EXPECT_FALSE(ExistsForTest(tree));
  EXPECT_EQ(ReadFileForTest(outside + "/precious"), "keep me");
  EXPECT_EQ(Entries(outside), std::vector<std::string>{"precious"});
}

// The ".." row names a folder that exists, so its refusal comes from the form of the path and not
// from a failed lookup.
TEST(DeleteDirectoryTest, RefusedTargets) {
  TempDirForTest dir;
  WriteFileForTest(dir.path() + "/file", "x");
  std::string real = dir.path() + "/real";
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  WriteFileForTest(real + "/inside", "y");
  ASSERT_EQ(symlink(real.c_str(), (dir.path() + "/link").c_str()), 0);
  struct Case {
    std::string dir;
    const char* why;
  } cases[] = {
      {"", "empty"},     {dir.path() + "/file", "a file is not a folder"},   {dir.path() + "/missing", "missing"},
      {"/", "the root"}, {dir.path() + "/real/../real", "a '..' component"},
  };
  for (const Case& c : cases) EXPECT_FALSE(DeleteDirectory(c.dir)) << c.why;
  EXPECT_EQ(ReadFileForTest(dir.path() + "/file"), "x");

  // Runs after the table because it needs the target folder still in place: the link goes, the
  // folder behind it and its content stay.
  EXPECT_TRUE(DeleteDirectory(dir.path() + "/link")) << "a link to a folder loses only the link";
  EXPECT_FALSE(ExistsForTest(dir.path() + "/link"));
  EXPECT_EQ(ReadFileForTest(real + "/inside"), "y");
}

TEST(CopyDirectoryTest, CopiesFilesAndFoldersSkipsLinks) {
  TempDirForTest dir;
  std::string src = dir.path() + "/src";
  std::string outside = dir.path() + "/outside";
  ASSERT_TRUE(ForceDirectories(src + "/sub/deeper"));
  ASSERT_TRUE(ForceDirectories(src + "/empty"));
  ASSERT_TRUE(ForceDirectories(outside));
  WriteFileForTest(outside + "/secret", "not to be copied");
  WriteFileForTest(src + "/a", "A");
  WriteFileForTest(src + "/sub/b", "B");
  WriteFileForTest(src + "/sub/deeper/c", std::string("C\0C", 3));
  ASSERT_EQ(symlink(outside.c_str(), (src + "/link-dir").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/secret").c_str(), (src + "/link-file").c_str()), 0);

  std::string dst = dir.path() + "/copy/of/src";
  ASSERT_TRUE(ForceDirectories(dst));
  // An older file under the same name is put in place first, so that the copy has something to
  // replace.
  WriteFileForTest(dst + "/a", "old");
  ASSERT_TRUE(CopyDirectory(StoredPath(src) + "\\", StoredPath(dst) + "\\"));
  // The exact list also proves the absence of link-dir and link-file, which the source holds
  // beside these three entries.
  EXPECT_EQ(Entries(dst), (std::vector<std::string>{"a", "empty", "sub"}));
  EXPECT_EQ(ReadFileForTest(dst + "/a"), "A") << "existing files are replaced";
  EXPECT_EQ(ReadFileForTest(dst + "/sub/b"), "B");
  EXPECT_EQ(ReadFileForTest(dst + "/sub/deeper/c"), std::string("C\0C", 3));
  EXPECT_TRUE(IsFolder(dst + "/empty"));

  std::string fresh = dir.path() + "/fresh";
  // The same source again, now without trailing separators and with a target that does not exist
  // yet.
  EXPECT_TRUE(CopyDirectory(src, fresh)) << "a missing target folder is created";
  EXPECT_EQ(ReadFileForTest(fresh + "/sub/b"), "B");
}

TEST(CopyDirectoryTest, TargetInsideTheSourceAndFailures) {
  TempDirForTest dir;
  std::string src = dir.path() + "/src";
  ASSERT_TRUE(ForceDirectories(src + "/sub"));
  WriteFileForTest(src + "/a", "A");
  // The target lies two levels below the source. Copying "sub" meets "backup", the target itself,
  // and must leave it out; otherwise the copy would contain sub/backup again and could go on
  // without end.
  ASSERT_TRUE(CopyDirectory(src, src + "/sub/backup"));
  EXPECT_EQ(ReadFileForTest(src + "/sub/backup/a"), "A");
  EXPECT_FALSE(ExistsForTest(src + "/sub/backup/sub/backup")) << "the copy went into itself";

  EXPECT_FALSE(CopyDirectory(dir.path() + "/missing", dir.path() + "/x"));
  EXPECT_FALSE(CopyDirectory("", dir.path() + "/x"));
  WriteFileForTest(dir.path() + "/file", "f");
  EXPECT_FALSE(CopyDirectory(src, dir.path() + "/file")) << "the target is a file";
}

// Each setting has its own block, so one ScopedEnv is destroyed before the next is made. The cases
// cover trimming of blanks and tabs, a separator that must not be doubled, and a value of blanks
// alone, which counts as not set.
TEST(SpecialFoldersTest, TempAndSystem) {
  {
    ScopedEnv env("TMPDIR", " /var/tmp/x \t");
    EXPECT_EQ(GetTempDir(), "\\var\\tmp\\x\\");
  }
  {
    ScopedEnv env("TMPDIR", "/var/tmp/y/");
    EXPECT_EQ(GetTempDir(), "\\var\\tmp\\y\\");
  }
  {
    ScopedEnv env("TMPDIR", nullptr);
    EXPECT_EQ(GetTempDir(), "\\tmp\\");
  }
  {
    ScopedEnv env("TMPDIR", "  ");
    EXPECT_EQ(GetTempDir(), "\\tmp\\");
  }
  EXPECT_EQ(GetSystemDir(), "\\etc\\");
}

TEST(PlatformTest, FixedAnswers) {
  EXPECT_FALSE(ConnectNetworkShare("\\\\server\\share", "u", "p"));
  EXPECT_TRUE(EnablePrivilege("SeDebugPrivilege"));
  EXPECT_TRUE(IsWinNT());
  // There is no result to compare; the call merely has to return.
  SetMultiThread(true);
}

TEST(PlatformTest, CheckWindowsLogonIgnoresTheDomain) {
  std::string seen;
  LogonCheck previous = SetLogonCheck([&](std::string_view user, std::string_view password) {
    seen = std::string(user) + "/" + std::string(password);
    return password == "right";
  });
  EXPECT_TRUE(CheckWindowsLogon("john", "EXAMPLE", "right"));
  EXPECT_EQ(seen, "john/right");
  EXPECT_FALSE(CheckWindowsLogon("john", "", "wrong"));
  SetLogonCheck(previous);
}

// The processors of thread `tid` (0: the caller), as "a,b".
std::string CpusOf(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The text for a failed call matches no list of numbers, so an unreadable thread shows up as a
  // mismatch instead of passing as an empty set.
  if (sched_getaffinity(tid, sizeof set, &set) != 0) return "(unreadable)";
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    // Numbers are added in ascending order, so callers must build the expected text with the lower
    // processor first.
    if (CPU_ISSET(cpu, &set)) out += (out.empty() ? "" : ",") + std::to_string(cpu);
  }
  return out;
}

cpu_set_t SetOf(std::initializer_list<int> cpus) {
  cpu_set_t set;
  // The set starts with undefined content, and CPU_SET only adds bits.
  CPU_ZERO(&set);
  for (const int cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

// A thread that waits until told to end and tells its id; its set may be
// its own.
class ParkedThread {
 public:
  // The constructor returns after the thread has applied `own` and stored its id, so the
  // pointed-to set need not outlive the construction. Without `own` the thread inherits the set of
  // its creator.
  explicit ParkedThread(const cpu_set_t* own = nullptr) {
    thread_ = std::thread([this, own] {
      // Comes before the id is published: whoever gets the id can rely on the set being in place.
      if (own != nullptr) (void)sched_setaffinity(0, sizeof *own, own);
      std::unique_lock lock(mu_);
      tid_ = gettid();
      cv_.notify_all();
      cv_.wait(lock, [&] { return end_; });
    });
    std::unique_lock lock(mu_);
    // The predicate covers the case where the thread notified before this wait began; a bare wait
    // would then sleep for good.
    cv_.wait(lock, [&] { return tid_ != 0; });
  }
  ~ParkedThread() {
    {
      std::lock_guard lock(mu_);
      // Set under the mutex so that the change cannot fall between the thread's test of the flag
      // and its sleep, which would lose the wake-up. The join then keeps the mutex and the
      // condition alive until the thread is done with them.
      end_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Needs no lock: the id is written once, before the constructor returns.
  pid_t tid() const { return tid_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  pid_t tid_ = 0;
  bool end_ = false;
  std::thread thread_;
};

// Runs `body` in a child process (the host's set is noted once per
// process) and returns what it reported, one problem a line.
std::string InChild(const std::function<std::string()>& body) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // The body reports by text because a failed expectation in the child would be recorded in the
    // child's copy of the test state and never reach the parent.
    const std::string report = body();
    (void)!write(out[1], report.data(), report.size());
    // Leaves without the exit handlers and stream flushing that the child inherited from the test
    // program.
    _exit(0);
  }
  // The parent must give up its own write end, or read would never see the end of the data and the
  // loop would hang.
  close(out[1]);
  std::string report;
  char buf[512];
  ssize_t got;
  while ((got = read(out[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(got));
  close(out[0]);
  int status = 0;
  // Waiting comes after the pipe is drained; a child with a report larger than the pipe's buffer
  // would otherwise block in write while the parent waits for it.
  waitpid(pid, &status, 0);
  // A child that died before writing leaves an empty report, which would pass for success without
  // this line.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "the child ended abnormally\n";
  return report;
}

// A host placed on two processors (as taskset does) keeps them while
// SingleProcessor is off, runs every thread on the first of them while it
// is on, and has its sets back when it is off again: each thread its own,
// a thread begun meanwhile the host's.
TEST(SingleProcessorTest, BindsToTheFirstOfTheHostsSetAndGivesItBack) {
  const std::vector<int> cpus = TwoHighestCpusForTest();
  if (cpus.size() < 2) GTEST_SKIP() << "one processor: nothing to place";
  // Relies on the two processors coming in ascending order. With 6 and 7, for example, the host's
  // set reads "6,7", binding gives "6", and the thread with its own set goes from "7" to "6" and
  // back to "7".
  const std::string both = std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
  const std::string first = std::to_string(cpus[0]), second = std::to_string(cpus[1]);
  const std::string report = InChild([&] {
    std::string problems;
    auto want = [&](const char* step, const char* who, pid_t tid, const std::string& expected) {
      const std::string got = CpusOf(tid);
      if (got != expected) problems += std::string(step) + ": " + who + " on " + got + ", want " + expected + "\n";
    };
    const cpu_set_t host = SetOf({cpus[0], cpus[1]});
    if (sched_setaffinity(0, sizeof host, &host) != 0) return std::string("cannot place the child\n");
    const cpu_set_t only_second = SetOf({cpus[1]});
    // Made after the child was placed, so the plain thread inherits both processors, and before
    // the first binding, so each has a set of its own to be remembered.
    ParkedThread plain, own(&only_second);
    // Has to follow the placement above, since the first call fixes the host's set for the rest of
    // the process.
    NoteHostCPUSet();
    if (!SetSingleProcessor(false)) problems += "off answered false\n";
    want("off", "the main thread", 0, both);
    want("off", "a thread", plain.tid(), both);
    want("off", "a thread with its own set", own.tid(), second);
    if (!SetSingleProcessor(true)) problems += "on answered false\n";
    want("on", "the main thread", 0, first);
    want("on", "a thread", plain.tid(), first);
    want("on", "a thread with its own set", own.tid(), first);
    {
      // Inherits the single processor of the bound main thread. No earlier set was remembered for
      // it, so release must give it the host's two.
      ParkedThread later;  // begun while bound
      want("on", "a thread begun since", later.tid(), first);
      // A second binding must not remember the sets as they are now; if it did, the release below
      // would leave the older threads on one processor.
      if (!SetSingleProcessor(true)) problems += "on again answered false\n";
      if (!SetSingleProcessor(false)) problems += "off again answered false\n";
      want("off again", "a thread begun while bound", later.tid(), both);
    }
    want("off again", "the main thread", 0, both);
    want("off again", "a thread", plain.tid(), both);
    want("off again", "a thread with its own set", own.tid(), second);
    return problems;
  });
  EXPECT_EQ(report, "");
}

// Without an earlier binding, off changes nothing: a thread the host moved
// after the library noted its set stays where the host put it.
TEST(SingleProcessorTest, OffLeavesTheHostsPlacementAlone) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    // Ends as the highest permitted processor. Binding would pick the lowest and restoring the
    // host's set would give several, so with two or more processors either mistake differs from
    // this one.
    if (CPU_ISSET(cpu, &allowed)) last = cpu;
  }
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one processor: nothing to place";
  const std::string report = InChild([&] {
    NoteHostCPUSet();
    const cpu_set_t moved = SetOf({last});
    if (sched_setaffinity(0, sizeof moved, &moved) != 0) return std::string("cannot move the child\n");
    (void)SetSingleProcessor(false);
    const std::string got = CpusOf(0);
    return got == std::to_string(last) ? std::string() : "off moved the thread to " + got + "\n";
  });
  EXPECT_EQ(report, "");
}

// In "-/mode=a=b" the two signs are dropped and the rest splits at the first "=", giving "mode"
// and "a=b". "---systray" keeps its third sign, so the name compared is "-systray" and does not
// match.
TEST(GetCmdLineSwitchTest, Table) {
  struct Case {
    std::vector<std::string> params;
    std::string_view name;
    bool want;
    std::string_view want_value;
    const char* why;
  } cases[] = {
      {{"-x", "/NoDaemon"}, "nodaemon", true, "", ""},
      {{"-systray"}, "systray", true, "", ""},
      {{"/systray"}, "systray", true, "", ""},
      {{"--SysTray=1"}, "systray", true, "1", ""},
      {{"//port=25"}, "port", true, "25", "a doubled '/'"},
      {{"-/mode=a=b"}, "mode", true, "a=b", "the value runs past a second '='"},
      {{"-name="}, "name", true, "", "an empty value"},
      {{"-a=1", "-a=2"}, "a", true, "1", "the first match wins"},
      {{"-", "x", "systray"}, "systray", false, "", "too short or no switch sign"},
      {{"---systray"}, "systray", false, "", "only two signs are dropped"},
      {{"-systray2"}, "systray", false, "", ""},
      {{}, "systray", false, "", ""},
  };
  for (const Case& c : cases) {
    // Starts with a value that no case expects, so a miss that left the variable untouched would
    // be noticed.
    std::string value = "sentinel";
    bool got = GetCmdLineSwitch(c.name, value, c.params);
    EXPECT_EQ(got, c.want) << c.name << " (" << c.why << ")";
    EXPECT_EQ(value, c.want_value) << c.name << " (" << c.why << "): got '" << value << "', want '" << c.want_value
                                   << "'";
  }
}

TEST(GetCmdLineSwitchTest, HostCommandLine) {
  std::string value = "sentinel";
  // The parameters of the test program depend on how it is started, so only a name that is not
  // expected among them can be checked here.
  EXPECT_FALSE(GetCmdLineSwitch("no-such-switch-of-the-test-program", value));
  EXPECT_EQ(value, "");
}

}  // namespace
}  // namespace base
