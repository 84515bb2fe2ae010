// Files that several delivering processes share, changed by 8 processes at
// once (every server component delivers in its own), beside one process
// doing the same work as the control: each decision and its write are one
// hold of a lock that holds between processes, so
// - a quota warning crossing ("flags.dat") sends one warning;
// - a SUBSCRIBE delivered several times adds one member line;
// - the content-filter action "append to file" on a new file keeps every
//   line;
// - the tarpit ("tarpit.dat") keeps every peer's record.
// The processes wait on a pipe that the test closes, so they start together.
// A thread that waits for another process's hold of such a lock holds no
// lock of its own process meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/record.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "delivery/filters/filter_actions.h"
#include "delivery/lists/list_server_for_test.h"
#include "delivery/local_delivery.h"
#include "delivery/mail_for_test.h"
#include "store/config/locks.h"
#include "store/domains/address_lists.h"

namespace delivery {
namespace {

namespace uo = store::user_offset;

// Runs `work` (given the process's number) in `processes` child processes
// that start at the same moment, and waits for all of them. False when a
// child did not end with status 0.
bool Together(int processes, const std::function<void(int)>& work) {
  int gate[2];
  if (::pipe(gate) != 0) return false;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      ::close(gate[1]);
      char c = 0;
      (void)!::read(gate[0], &c, 1);  // returns when the test closes its end
      work(p);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  bool ok = static_cast<int>(children.size()) == processes;
  for (const pid_t pid : children) {
    int status = 0;
    ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

// How the work of one run is shared out: 8 processes at once, or the same
// work in one process (the control).
struct Split {
  const char* name;
  int processes;
  int calls_per_process;
};
constexpr Split kSplits[] = {{"8 processes at once", 8, 1}, {"one process (the control)", 1, 8}};

class SharedFilesRaceTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    AddDomain("example.com");
  }
};

// A mailbox at 95 % of its limit, the warning threshold at 90 %: each round
// is one crossing (the flag cleared as when the mailbox fell below), in
// which 8 messages arrive; one warning per round, to the account and its
// extra warning address (queued).
TEST_F(SharedFilesRaceTest, OneQuotaWarningPerCrossing) {
  SetSettingForTest(211, 90);
  AddUser("example.com", "ann", [](store::UserRecord& r) {
    r.SetByte(uo::kLimitMailboxSize, 1);
    base::StoreLE<int32_t>(r.span(), uo::kLimitMailboxSizeValue, 1000);
    r.SetText(uo::kQuotaWarningCopy, store::kQuotaWarningCopyCapacity, "watch@remote.org");
  });
  const std::string box = MailboxDir("example.com", "ann");
  base::WriteFileForTest(box + "/filler.tmp", std::string(950 * 1024, 'f'));
  const std::string message = WriteMessage("in.eml", "From: bob@remote.org\r\nSubject: Lunch\r\n\r\n" +
                                                         std::string(1000, 'x') + "\r\n.\r\n");
  auto warnings = [&] {
    int n = 0;
    for (const auto& [name, text] : Queue()) {
      if (text.find("Subject: Warning: mailbox close to quota\r\n") != std::string::npos &&
          text.find("To: <watch@remote.org>") != std::string::npos) {
        ++n;
      }
    }
    return n;
  };
  constexpr int kRounds = 3;
  for (const Split& s : kSplits) {
    SCOPED_TRACE(s.name);
    const int before = warnings();
    for (int round = 0; round < kRounds; ++round) {
      base::WriteFileForTest(box + "/flags.dat", "0\r\n");
      ASSERT_TRUE(Together(s.processes, [&](int) {
        for (int i = 0; i < s.calls_per_process; ++i) {
          Connection c;
          c.sender = "<bob@remote.org>";
          c.message_file = message;
          c.message_size = static_cast<int32_t>(base::ReadFileForTest(message).size());
          SetRecipients(c, "<ann@example.com>");
          if (!DeliverMessage(c, false)) ::_exit(1);
        }
      }));
      EXPECT_EQ(warnings() - before, round + 1) << "warnings after crossing " << round + 1;
      EXPECT_EQ(base::ReadFileForTest(box + "/flags.dat"), "1\r\n");
    }
  }
}

class SharedListFilesRaceTest : public ListServerFixture {};

// The same SUBSCRIBE delivered 8 times at once (each round another
// address): one member line each. (Without the one hold, about every
// other round added two lines or more.)
TEST_F(SharedListFilesRaceTest, OneMemberLinePerSubscribe) {
  constexpr int kRounds = 10;
  int n = 0;
  for (const Split& s : kSplits) {
    SCOPED_TRACE(s.name);
    SetMembers("news.txt", "");
    std::string want;
    for (int round = 0; round < kRounds; ++round, ++n) {
      const std::string address = "<carl" + std::to_string(n) + "@remote.org>";
      ASSERT_TRUE(Together(s.processes, [&](int p) {
        for (int i = 0; i < s.calls_per_process; ++i) {
          (void)Send("From: " + address + "\r\n", "subscribe news\r\n", nullptr,
                     "in" + std::to_string(p) + "_" + std::to_string(i) + ".tmp");
        }
      }));
      want += address + "\r\n";
      EXPECT_EQ(Members("news.txt"), want) << "after round " << round + 1;
    }
  }
}

// The filter action "append to file" on a file that does not exist yet,
// 5 lines from each of 8 writers at once: all 40 lines are kept.
TEST_F(SharedFilesRaceTest, AppendToFileKeepsEveryLine) {
  constexpr int kLines = 5;
  int n = 0;
  for (const Split& s : kSplits) {
    SCOPED_TRACE(s.name);
    const std::string file = root() + "/append" + std::to_string(n++) + ".log";
    ASSERT_TRUE(Together(s.processes, [&](int p) {
      Connection c;
      c.sender = "<bob@remote.org>";
      c.message_file = WriteMessage("msg" + std::to_string(p) + ".eml", "Subject: x\r\n\r\nbody\r\n.\r\n");
      for (int i = 0; i < s.calls_per_process * kLines; ++i) {
        if (!AppendToFile(file, "line " + std::to_string(p) + "." + std::to_string(i), false, c)) ::_exit(1);
      }
    }));
    std::set<std::string> want, got;
    for (int p = 0; p < s.processes; ++p) {
      for (int i = 0; i < s.calls_per_process * kLines; ++i) want.insert("line " + std::to_string(p) + "." + std::to_string(i));
    }
    const std::string text = base::ReadFileForTest(file);
    const std::vector<std::string> lines = base::SplitTextLines(text);
    got.insert(lines.begin(), lines.end());
    EXPECT_EQ(lines.size(), want.size()) << text;
    EXPECT_EQ(got, want);
  }
}

// 8 processes record 60 peers each in the tarpit at once: 480 records,
// one for each peer.
TEST_F(SharedFilesRaceTest, TarpitKeepsEveryRecord) {
  SetSettingForTest(29, 60);  // minutes a peer stays: no record expires meanwhile
  SetSettingForTest(307, 0);
  constexpr int kPeers = 60;
  const std::string file = config() + "/tarpit.dat";
  int run = 0;
  for (const Split& s : kSplits) {
    SCOPED_TRACE(s.name);
    (void)::unlink(file.c_str());
    ++run;
    ASSERT_TRUE(Together(s.processes, [&](int p) {
      for (int i = 0; i < s.calls_per_process * kPeers; ++i) {
        const int peer = p * s.calls_per_process * kPeers + i;
        if (!store::AddTarpitEntry("10." + std::to_string(run) + "." + std::to_string(peer / 250) + "." +
                                   std::to_string(peer % 250))) {
          ::_exit(1);
        }
      }
    }));
    const std::string bytes = base::ReadFileForTest(file);
    ASSERT_EQ(bytes.size() % store::kTarpitRecordSize, 0u);
    std::set<std::string> got;
    for (size_t at = 0; at < bytes.size(); at += store::kTarpitRecordSize) {
      got.insert(bytes.substr(at + 1, static_cast<unsigned char>(bytes[at])));
    }
    EXPECT_EQ(bytes.size() / store::kTarpitRecordSize, static_cast<size_t>(8 * kPeers));
    EXPECT_EQ(got.size(), static_cast<size_t>(8 * kPeers));
  }
}

// Whether a thread of this process waits for a flock of the file or folder
// whose inode is `inode` (a "->" line of /proc/locks).
bool WaitsForFlock(ino_t inode) {
  const std::string mark = ":" + std::to_string(inode) + " ";
  for (const std::string& line : base::SplitTextLines(base::ReadFileForTest("/proc/locks"))) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Another process holds the flock of a shared file (the mailbox folder of
// "flags.dat", "tarpit.dat") while a thread of this one needs it: that
// thread waits, holding no lock of the process, so another thread takes
// lkAntiSpam (the word database, learning) meanwhile. The other process
// lets go when the test tells it, or by itself after kHoldLimit: had the
// test waited for that, the other process ends with status 3.
TEST_F(SharedFilesRaceTest, AWaitForAnotherProcessStallsNoOtherThread) {
  constexpr int kHoldLimitMs = 10000;
  SetSettingForTest(211, 90);
  SetSettingForTest(29, 60);
  SetSettingForTest(307, 0);
  AddUser("example.com", "ann", [](store::UserRecord& r) {
    r.SetByte(uo::kLimitMailboxSize, 1);
    base::StoreLE<int32_t>(r.span(), uo::kLimitMailboxSizeValue, 1000);
  });
  const std::string box = MailboxDir("example.com", "ann");
  base::WriteFileForTest(box + "/filler.tmp", std::string(950 * 1024, 'f'));
  const std::string message = WriteMessage("in.eml", "From: bob@remote.org\r\nSubject: Lunch\r\n\r\nhi\r\n.\r\n");
  const std::string tarpit = config() + "/tarpit.dat";
  base::WriteFileForTest(tarpit, "");
  struct Case {
    const char* why;
    std::string locked;  // the folder or file the other process holds
    std::function<bool()> work;
  };
  const Case cases[] = {
      {"a quota warning crossing (the mailbox folder's flock)", box,
       [&] {
         Connection c;
         c.sender = "<bob@remote.org>";
         c.message_file = message;
         c.message_size = 1000;
         SetRecipients(c, "<ann@example.com>");
         return DeliverMessage(c, false) && base::ReadFileForTest(box + "/flags.dat") == "1\r\n";
       }},
      {"a tarpit record (the flock of tarpit.dat)", tarpit,
       [&] {
         return store::AddTarpitEntry("192.0.2.7") &&
                base::ReadFileForTest(tarpit).find("192.0.2.7") != std::string::npos;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    int held[2], release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      const int fd = ::open(c.locked.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(held[1], "h", 1) != 1) ::_exit(2);
      pollfd told{release[0], POLLIN, 0};
      const int r = ::poll(&told, 1, kHoldLimitMs);
      ::_exit(r == 1 ? 0 : 3);
    }
    ::close(held[1]);
    ::close(release[0]);
    char h = 0;
    ASSERT_EQ(::read(held[0], &h, 1), 1) << "the other process took the flock";
    struct stat st {};
    ASSERT_EQ(::stat(c.locked.c_str(), &st), 0);
    bool done = false;
    std::thread waiting([&] { done = c.work(); });
    bool waits = false;
    for (int i = 0; i < 2000 && !(waits = WaitsForFlock(st.st_ino)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(waits) << "the thread waits for the other process";
    {
      store::LockGuard anti_spam(store::lkAntiSpam);  // another thread's turn
    }
    // (The other process may have let go and ended by itself already.)
    const sighandler_t previous = ::signal(SIGPIPE, SIG_IGN);
    (void)!::write(release[1], "r", 1);
    ::signal(SIGPIPE, previous);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "lkAntiSpam was taken only once the other process let go (status " << status << ")";
    waiting.join();
    EXPECT_TRUE(done) << "the waiting thread did its work";
    ::close(held[0]);
    ::close(release[1]);
  }
}

}  // namespace
}  // namespace delivery
