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
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "delivery/filters/filter_actions.h"
#include "delivery/lists/list_server_for_test.h"
#include "delivery/local_delivery.h"
#include "delivery/mail_for_test.h"
#include "store/address_lists.h"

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

}  // namespace
}  // namespace delivery
