#include "store/accounts/mailbox_mirror.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "store/accounts/mailbox_size.h"
#include "store/accounts/quotas.h"

namespace store {
namespace {

class MailboxMirrorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(base::ForceDirectories(box() + "/inbox")); }

  std::string box() const { return dir_.path() + "/box"; }

  // What a walk counts now, and what the mirror says.
  static WalkedSize Walked(const std::string& root) {
    WalkedSize out;
    int64_t oldest = std::numeric_limits<int64_t>::max();
    FolderSize(root, out.bytes, out.count, false, oldest);
    return out;
  }
  static WalkedSize Mirrored(const std::string& root) {
    base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return WalkedSize{-1, -1};
    return MirroredWalk(fd.get(), st);
  }
  // The mirror agrees with a walk, on a first and on a second look.
  static void ExpectAgrees(const std::string& root, const std::string& why) {
    const WalkedSize walked = Walked(root);
    for (int look = 0; look < 2; ++look) {
      const WalkedSize mirrored = Mirrored(root);
      EXPECT_EQ(mirrored.bytes, walked.bytes) << why << " (look " << look << ")";
      EXPECT_EQ(mirrored.count, walked.count) << why << " (look " << look << ")";
    }
  }

  static void Write(const std::string& path, size_t bytes) { base::WriteFileForTest(path, std::string(bytes, 'm')); }
  static void Append(const std::string& path, size_t bytes) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const std::string more(bytes, 'a');
    ASSERT_EQ(::write(fd.get(), more.data(), more.size()), static_cast<ssize_t>(more.size()));
  }
  static void Rename(const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
  }

  base::TempDirForTest dir_;
};

// Every kind of change another program makes shows at the next look: the
// mirror (warm from the case before) says what a walk says.
TEST_F(MailboxMirrorTest, EveryChangeShowsAtTheNextLook) {
  const std::string in = box() + "/inbox", out = dir_.path() + "/outside";
  ASSERT_TRUE(base::ForceDirectories(out));
  Write(in + "/a.imap", 100);
  Write(in + "/b.imap", 200);
  Write(box() + "/c.tmp", 300);
  Write(out + "/far.imap", 5000);
  ExpectAgrees(box(), "the first look walks");
  struct Case {
    const char* why;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a message file made", [&] { Write(in + "/d.imap", 400); }},
      {"one removed", [&] { ASSERT_EQ(::unlink((in + "/a.imap").c_str()), 0); }},
      {"one renamed in its folder", [&] { Rename(in + "/b.imap", in + "/b2.imap"); }},
      {"renamed to no message name", [&] { Rename(in + "/b2.imap", in + "/b2.txt"); }},
      {"a file given a message name", [&] { Rename(in + "/b2.txt", in + "/b3.imap"); }},
      {"moved in from outside the mailbox", [&] { Rename(out + "/far.imap", in + "/far.imap"); }},
      {"moved out of the mailbox", [&] { Rename(in + "/far.imap", out + "/far.imap"); }},
      {"rewritten in place, larger", [&] { Write(in + "/d.imap", 4000); }},
      {"truncated in place", [&] { ASSERT_EQ(::truncate((in + "/d.imap").c_str(), 10), 0); }},
      {"a file being written (appended)", [&] { Append(box() + "/c.tmp", 700); }},
      {"a hard link made inside (a walk counts both names)",
       [&] { ASSERT_EQ(::link((in + "/d.imap").c_str(), (box() + "/d-link.imap").c_str()), 0); }},
      {"a symbolic link under a message name (never counted)",
       [&] { ASSERT_EQ(::symlink((out + "/far.imap").c_str(), (in + "/link.imap").c_str()), 0); }},
      {"a subfolder made, with messages",
       [&] {
         ASSERT_TRUE(base::ForceDirectories(box() + "/Sent"));
         Write(box() + "/Sent/s.imap", 800);
       }},
      {"a message into the new subfolder", [&] { Write(box() + "/Sent/s2.imap", 900); }},
      {"a message moved between folders", [&] { Rename(box() + "/Sent/s.imap", in + "/s.imap"); }},
      {"a folder made under a message name",
       [&] {
         ASSERT_TRUE(base::ForceDirectories(box() + "/Sent/dir.imap"));
         Write(box() + "/Sent/dir.imap/x.imap", 60);
       }},
      {"a subfolder renamed", [&] { Rename(box() + "/Sent", box() + "/Old"); }},
      {"the inbox swapped for another folder of its name",
       [&] {
         Rename(in, box() + "/inbox-was");
         ASSERT_TRUE(base::ForceDirectories(in));
         Write(in + "/new.imap", 1234);
       }},
      {"a subfolder removed", [&] { std::filesystem::remove_all(box() + "/Old"); }},
      {"the mailbox folder itself replaced",
       [&] {
         Rename(box(), dir_.path() + "/box-was");
         ASSERT_TRUE(base::ForceDirectories(in));
         Write(in + "/fresh.imap", 77);
       }},
  };
  for (const Case& c : cases) {
    c.change();
    ExpectAgrees(box(), c.why);
  }
}

// Many changes at random, by this process and by a child, each followed by
// a look: the mirror agrees with a walk every time, also past its bounds of
// folders and files.
TEST_F(MailboxMirrorTest, RandomChangesAgreeWithAWalk) {
  std::mt19937 rng(91);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<std::string> folders = {box(), box() + "/inbox"};
  for (int step = 0; step < 600; ++step) {
    const std::string folder = folders[pick(static_cast<int>(folders.size()))];
    const std::string name = folder + "/" + std::to_string(pick(40)) + (pick(4) == 0 ? ".tmp" : ".imap");
    switch (pick(8)) {
      case 0:
      case 1:
        Write(name, 1 + pick(3000));
        break;
      case 2:
        (void)::unlink(name.c_str());
        break;
      case 3:
        (void)::rename(name.c_str(), (folders[pick(static_cast<int>(folders.size()))] + "/r" +
                                      std::to_string(pick(40)) + ".imap")
                                         .c_str());
        break;
      case 4:
        if (base::ExistsForTest(name)) Append(name, 1 + pick(500));
        break;
      case 5:
        if (folders.size() < kMirrorFolders + 6 && pick(3) == 0) {
          folders.push_back(folder + "/f" + std::to_string(step));
          ASSERT_TRUE(base::ForceDirectories(folders.back()));
        }
        break;
      case 6: {
        // Many files at once now and then: past the mirror's bound.
        const int n = pick(10) == 0 ? static_cast<int>(kMirrorFiles) + 10 : 3;
        for (int i = 0; i < n; ++i) Write(folder + "/bulk" + std::to_string(i) + ".imap", 10);
        if (n > 3) {
          ExpectAgrees(box(), "past the bound of files");
          for (int i = 0; i < n; ++i) (void)::unlink((folder + "/bulk" + std::to_string(i) + ".imap").c_str());
        }
        break;
      }
      case 7: {
        // Another process changes the mailbox.
        const pid_t child = ::fork();
        if (child == 0) {
          base::WriteFileForTest(name, std::string(1 + step % 900, 'c'));
          ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        break;
      }
    }
    ExpectAgrees(box(), "step " + std::to_string(step));
    if (HasFailure()) return;
  }
}

// The kernel's queue overflows (more events than it keeps): what came after
// is lost, so the next look walks again.
TEST_F(MailboxMirrorTest, AQueueThatOverflowedIsWalkedAgain) {
  Write(box() + "/inbox/a.imap", 100);
  ExpectAgrees(box(), "warm");
  int max_events = 16384;
  if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(f, "%d", &max_events) != 1) max_events = 16384;
    std::fclose(f);
  }
  if (max_events > 200000) GTEST_SKIP() << "the kernel keeps " << max_events << " events";
  const std::string flood = box() + "/inbox/flood.imap";
  for (int i = 0; i < max_events / 2 + 100; ++i) {
    base::WriteFileForTest(flood, "x");
    ASSERT_EQ(::unlink(flood.c_str()), 0);
  }
  Write(box() + "/inbox/after.imap", 777);  // its event is lost
  ExpectAgrees(box(), "after the overflow");
}

// A child forked from a process that keeps a mirror keeps its own: its
// looks do not take the parent's events, and both agree with a walk.
TEST_F(MailboxMirrorTest, AForkedChildDoesNotTakeTheParentsEvents) {
  Write(box() + "/inbox/a.imap", 100);
  ExpectAgrees(box(), "warm");
  const pid_t child = ::fork();
  if (child == 0) {
    Write(box() + "/inbox/child.imap", 333);
    const WalkedSize walked = Walked(box()), mirrored = Mirrored(box());
    ::_exit(walked.bytes == mirrored.bytes && walked.count == mirrored.count && walked.bytes == 433 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's look";
  ExpectAgrees(box(), "the parent after the child's change");
  EXPECT_EQ(Mirrored(box()).bytes, 433);
}

// A file written through a hard link in another folder queues nothing
// here; a mirror older than the recheck period is walked again all the same.
TEST_F(MailboxMirrorTest, AMirrorPastTheRecheckIsWalkedAgain) {
  const std::string elsewhere = dir_.path() + "/elsewhere";
  ASSERT_TRUE(base::ForceDirectories(elsewhere));
  Write(box() + "/inbox/a.imap", 100);
  ASSERT_EQ(::link((box() + "/inbox/a.imap").c_str(), (elsewhere + "/a").c_str()), 0);
  ExpectAgrees(box(), "warm");
  Append(elsewhere + "/a", 50);
  base::ManualClock later;
  later.SetWall(std::chrono::system_clock::now() + kMailboxSizeRecheck + std::chrono::minutes(1));
  base::ScopedClock use(later);
  ExpectAgrees(box(), "an hour later");
}

// A file system mounted over a folder of the mailbox tells the folder's
// watch nothing: the look finds another folder under the name, and walks.
// (In a child of its own user and mount namespaces.)
TEST_F(MailboxMirrorTest, AFolderMountedOverIsWalkedAgain) {
  Write(box() + "/inbox/a.imap", 100);
  const pid_t child = ::fork();
  if (child == 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(2);
    // This user and group are root in the namespace (files made there
    // need a mapped owner).
    base::WriteFileForTest("/proc/self/setgroups", "deny");
    base::WriteFileForTest("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    base::WriteFileForTest("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
    const WalkedSize warm = Mirrored(box());
    if (warm.bytes != 100) ::_exit(3);
    if (::mount("tmpfs", (box() + "/inbox").c_str(), "tmpfs", 0, "size=1m") != 0) ::_exit(2);
    Write(box() + "/inbox/mounted.imap", 4321);
    const WalkedSize walked = Walked(box()), mirrored = Mirrored(box());
    ::_exit(walked.bytes == 4321 && mirrored.bytes == walked.bytes && mirrored.count == walked.count ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no user and mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// More mailboxes than the mirror keeps: the ones dropped are walked again.
TEST_F(MailboxMirrorTest, MailboxesPastTheBoundAreWalkedAgain) {
  const int n = static_cast<int>(kMirroredMailboxes) + 20;
  const auto mailbox = [&](int i) { return dir_.path() + "/m" + std::to_string(i); };
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < n; ++i) {
      if (round == 0) {
        ASSERT_TRUE(base::ForceDirectories(mailbox(i) + "/inbox"));
      }
      Write(mailbox(i) + "/inbox/" + std::to_string(round) + ".imap", 10 + i);
      const WalkedSize m = Mirrored(mailbox(i));
      ASSERT_EQ(m.bytes, (10 + i) * (round + 1)) << i;
      ASSERT_EQ(m.count, round + 1) << i;
    }
  }
}

// Threads store into their own mailboxes and into a shared one, each
// looking after each store, while the shared one is also looked at (and
// walked) by others: every look agrees with what is there.
TEST_F(MailboxMirrorTest, ThreadsStoringAndLookingAgree) {
  constexpr int kThreads = 6, kStores = 60;
  const std::string shared = dir_.path() + "/shared";
  ASSERT_TRUE(base::ForceDirectories(shared + "/inbox"));
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = dir_.path() + "/own" + std::to_string(t);
      (void)base::ForceDirectories(own + "/inbox");
      for (int i = 0; i < kStores; ++i) {
        base::WriteFileForTest(own + "/inbox/" + std::to_string(i) + ".imap", std::string(10, 'x'));
        const WalkedSize m = Mirrored(own);
        if (m.bytes != 10 * (i + 1) || m.count != i + 1) ++wrong[t];
        base::WriteFileForTest(shared + "/inbox/" + std::to_string(t) + "-" + std::to_string(i) + ".imap", "y");
        // Others store into it meanwhile: at least this thread's own files.
        if (Mirrored(shared).count < i + 1) {
          ++wrong[t];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  ExpectAgrees(shared, "after the threads");
  EXPECT_EQ(Mirrored(shared).count, kThreads * kStores);
}

// Processes started together store into one mailbox, each keeping its own
// mirror and looking after each of its stores; when all are done, each
// one's look agrees with a walk.
TEST_F(MailboxMirrorTest, ProcessesStoringTogetherAgree) {
  constexpr int kProcesses = 4, kStores = 80;
  int done[2], go[2];
  ASSERT_EQ(::pipe(done), 0);
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    if (child == 0) {
      int bad = 0;
      for (int i = 0; i < kStores; ++i) {
        Write(box() + "/inbox/" + std::to_string(p) + "-" + std::to_string(i) + ".imap", 10 + p);
        if (Mirrored(box()).count < i + 1) ++bad;
      }
      char c = 'd';
      if (::write(done[1], &c, 1) != 1) ::_exit(3);
      if (::read(go[0], &c, 1) != 1) ::_exit(3);  // every process has stored
      const WalkedSize walked = Walked(box()), mirrored = Mirrored(box());
      ::_exit(bad == 0 && mirrored.bytes == walked.bytes && mirrored.count == walked.count &&
                      walked.count == kProcesses * kStores
                  ? 0
                  : 1);
    }
    children.push_back(child);
  }
  for (int p = 0; p < kProcesses; ++p) {
    char c;
    ASSERT_EQ(::read(done[0], &c, 1), 1);
  }
  const std::string go_all(kProcesses, 'g');
  ASSERT_EQ(::write(go[1], go_all.data(), go_all.size()), kProcesses);
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << child;
  }
  for (int fd : {done[0], done[1], go[0], go[1]}) ::close(fd);
  ExpectAgrees(box(), "the parent");
}

}  // namespace
}  // namespace store
