// The running size figure of one mailbox ("mailsize.dat") while 2 to 16
// processes deliver into it through the mailbox store and another process
// removes and adds message files behind the library's back (as an IMAP or
// POP3 server expunges and appends), everyone killed at random moments.
//
// Every process logs each change of the mailbox's message bytes in shared
// memory: "started" just before it, "done" right after. So for any quota
// decision the test knows which changes it must have seen (done before the
// decision began), which it cannot have seen (not started when it ended)
// and which it may or may not have seen (the rest). Each delivering process
// takes a decision at the very edge of what it may see - a message size one
// byte inside the limit of the largest size the mailbox may have, or one
// byte past the limit of the smallest - and, when every size the mailbox may
// have had gives the same answer, the decision must be that answer: one
// taken on a figure that misses a store or an outside change fails. After
// every round (all processes killed), the figure must equal a walk of the
// folders, and the two decisions at the exact boundary must be right.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/files/fd_io.h"
#include "base/files/system_unit.h"
#include "base/record.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "delivery/delivery_for_test.h"
#include "delivery/mailbox_store.h"
#include "store/accounts/account_record.h"
#include "store/accounts/mailbox_size.h"
#include "store/accounts/quotas.h"
#include "store/config/config_for_test.h"

namespace delivery {
namespace {

constexpr uint32_t kMaxChanges = 1 << 16;

// One change of the mailbox's message bytes (negative: a removal).
struct Change {
  std::atomic<int64_t> delta;
  std::atomic<int32_t> state;  // 0 not begun, 1 started, 2 done
};

// Shared by the test and its children (an anonymous shared mapping).
struct Log {
  std::atomic<uint32_t> next;
  std::atomic<int64_t> base;  // the mailbox's bytes when the round began
  std::atomic<int64_t> verified_fit, verified_refuse, wrong;
  std::atomic<int32_t> wrong_noted;
  char first_wrong[600];
  Change changes[kMaxChanges];
};
static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free);

// Logs a change about to be made; kMaxChanges when the log is full (the
// caller then makes no change).
uint32_t Begin(Log& log, int64_t delta) {
  const uint32_t i = log.next.fetch_add(1);
  if (i >= kMaxChanges) return kMaxChanges;
  log.changes[i].delta.store(delta);
  log.changes[i].state.store(1);
  return i;
}
void End(Log& log, uint32_t i, int64_t delta) {
  log.changes[i].delta.store(delta);
  log.changes[i].state.store(2);
}

// What the log says at one moment.
struct Snapshot {
  uint32_t next = 0;
  std::vector<uint8_t> done;
  int64_t lo = 0, hi = 0;  // the least and most bytes the mailbox may hold
};
Snapshot Take(Log& log) {
  Snapshot s;
  s.next = std::min(log.next.load(), kMaxChanges);
  s.done.resize(s.next);
  s.lo = s.hi = log.base.load();
  for (uint32_t i = 0; i < s.next; ++i) {
    const int32_t state = log.changes[i].state.load();
    const int64_t d = log.changes[i].delta.load();
    if (state == 2) {
      s.done[i] = 1;
      s.lo += d;
      s.hi += d;
    } else if (state == 1) {
      s.lo += std::min<int64_t>(d, 0);
      s.hi += std::max<int64_t>(d, 0);
    }
  }
  return s;
}
// The least and most bytes a decision taken between `before` and now may
// have seen: what was done before it began, plus any part of what began
// before it ended.
std::pair<int64_t, int64_t> Span(Log& log, const Snapshot& before) {
  const uint32_t next = std::min(log.next.load(), kMaxChanges);
  int64_t lo = log.base.load(), hi = lo;
  for (uint32_t i = 0; i < next; ++i) {
    const bool done_before = i < before.next && before.done[i] != 0;
    const int32_t state = log.changes[i].state.load();
    const int64_t d = log.changes[i].delta.load();
    if (done_before) {
      lo += d;
      hi += d;
    } else if (state != 0) {
      lo += std::min<int64_t>(d, 0);
      hi += std::max<int64_t>(d, 0);
    }
  }
  return {lo, hi};
}

void NoteWrong(Log& log, const std::string& text) {
  log.wrong.fetch_add(1);
  int32_t expected = 0;
  if (log.wrong_noted.compare_exchange_strong(expected, 1)) {
    std::snprintf(log.first_wrong, sizeof log.first_wrong, "%s", text.c_str());
  }
}

bool IsMessageName(const std::string& n) {
  return n.find(".imap") != std::string::npos || n.find(".tmp") != std::string::npos;
}

std::vector<std::string> Names(const std::string& folder, bool folders) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::lstat((folder + "/" + n).c_str(), &st) != 0) continue;
    if (folders ? S_ISDIR(st.st_mode) : (S_ISREG(st.st_mode) && IsMessageName(n))) out.push_back(n);
  }
  ::closedir(d);
  return out;
}

class MailboxSizeRaceTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    store::SetMailFolderForTest(root() + "/mail");
    for (const char* f : {"/inbox", "/Work/2024"}) ASSERT_TRUE(base::ForceDirectories(box() + f));
    ASSERT_TRUE(base::ForceDirectories(root() + "/outside"));
    void* map = ::mmap(nullptr, sizeof(Log), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    log_ = new (map) Log();
  }
  void TearDown() override {
    ::munmap(log_, sizeof(Log));
    DeliveryTest::TearDown();
  }

  std::string box() const { return root() + "/mail/example.com/ann"; }
  int64_t Walked() const {
    int64_t bytes = 0, count = 0, oldest = std::numeric_limits<int64_t>::max();
    store::FolderSize(box(), bytes, count, false, oldest);
    return bytes;
  }
  static store::UserRecord Account(const std::string& default_folder, int32_t limit_kb = 0) {
    store::UserRecord rec;
    rec.SetByte(store::user_offset::kAccountType, 0);
    rec.SetText(store::user_offset::kAliases, store::kAliasesCapacity, "ann");
    rec.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity, "example.com\\ann\\");
    rec.SetByte(store::user_offset::kMailboxType, 1);
    rec.SetText(store::user_offset::kDefaultFolder, store::kDefaultFolderCapacity, default_folder);
    if (limit_kb > 0) {
      rec.SetByte(store::user_offset::kLimitMailboxSize, 1);
      base::StoreLE<int32_t>(rec.span(), store::user_offset::kLimitMailboxSizeValue, limit_kb);
    }
    return rec;
  }
  static bool Fits(int64_t limit_kb, int64_t size) {
    return store::CheckMailboxQuota(Account("", static_cast<int32_t>(limit_kb)), size, "example.com", nullptr, nullptr);
  }

  // A delivering process: decisions at the edge of what it may see, each
  // followed by a store into the inbox, "Work" or the spam folder.
  [[noreturn]] void Deliver(unsigned seed, const std::vector<std::string>& messages,
                            const std::vector<int64_t>& stored_sizes) {
    std::mt19937 rng(seed);
    const store::UserRecord to_inbox = Account("inbox"), to_work = Account("Work");
    for (;;) {
      const Snapshot before = Take(*log_);
      const bool want_fit = rng() % 2 == 0;
      int64_t limit = 0, size = 0;
      if (want_fit) {  // fits for every size up to `hi`; a figure above it refuses
        limit = before.hi / 1024 + 1 + static_cast<int64_t>(rng() % 3);
        size = limit * 1024 + 1023 - before.hi;
      } else {  // refused for every size from `lo`; a figure below it fits
        limit = before.lo / 1024 + static_cast<int64_t>(rng() % 3);
        size = limit * 1024 + 1024 - before.lo;
      }
      const bool fits = Fits(limit, size);
      const auto [lo, hi] = Span(*log_, before);
      const bool at_lo = (lo + size) / 1024 <= limit, at_hi = (hi + size) / 1024 <= limit;
      if (at_lo == at_hi) {
        (at_lo ? log_->verified_fit : log_->verified_refuse).fetch_add(1);
        if (fits != at_lo) {
          NoteWrong(*log_, std::string(fits ? "fits" : "refused") + " with " + std::to_string(size) +
                               " bytes against " + std::to_string(limit) + " KB while the mailbox held " +
                               std::to_string(lo) + ".." + std::to_string(hi) + " bytes");
        }
      }
      const size_t m = rng() % messages.size();
      Connection conn;
      conn.message_file = messages[m];
      const int where = static_cast<int>(rng() % 5);
      const uint32_t i = Begin(*log_, stored_sizes[m]);
      if (i == kMaxChanges) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const bool ok = StoreInImapFolder(conn, "bob@remote.org", where == 4 ? to_work : to_inbox, where == 3);
      End(*log_, i, ok ? stored_sizes[m] : 0);
    }
  }

  // Another program: removes message files, adds whole ones (written aside
  // and renamed in, as mail servers add them), adds other files and
  // folders; often in bursts, so that its changes fall inside the stores'
  // and the decisions' holds.
  [[noreturn]] void Outside(unsigned seed) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const std::string stage = root() + "/outside/stage" + std::to_string(::getpid());
    std::vector<std::string> folders;
    std::vector<std::string> files;  // message files seen in the folders
    // Most changes wait until some process holds the mailbox's lock, so
    // that they fall inside the holds (the lock is only tried, never held
    // while changing).
    const base::UniqueFd probe(::open((box() + "/" + std::string(store::kMailboxSizeFileName)).c_str(), O_RDONLY));
    for (int n = 0;; ++n) {
      if (pick(10) == 0) std::this_thread::sleep_for(std::chrono::microseconds(pick(1500)));
      for (int tries = 0; pick(5) != 0 && tries < 2000; ++tries) {
        if (::flock(probe.get(), LOCK_EX | LOCK_NB) != 0) break;  // held by another: change now
        (void)::flock(probe.get(), LOCK_UN);
        std::this_thread::sleep_for(std::chrono::microseconds(5));
      }
      if (n % 40 == 0 || files.empty()) {
        folders = {box()};
        for (size_t k = 0; k < folders.size() && folders.size() < 16; ++k) {
          for (const std::string& sub : Names(folders[k], true)) folders.push_back(folders[k] + "/" + sub);
        }
        files.clear();
        for (const std::string& f : folders) {
          for (const std::string& name : Names(f, false)) files.push_back(f + "/" + name);
        }
      }
      // Most deliveries go to the inbox; so do most changes.
      const std::string folder = pick(2) == 0 ? box() + "/inbox" : folders[pick(folders.size())];
      const size_t what = pick(10);
      if (what < 4 && !files.empty()) {
        const size_t k = pick(files.size());
        const std::string victim = files[k];
        files[k] = files.back();
        files.pop_back();
        struct stat st {};
        if (::lstat(victim.c_str(), &st) != 0) continue;
        const uint32_t i = Begin(*log_, -static_cast<int64_t>(st.st_size));
        if (i == kMaxChanges) continue;
        const bool removed = ::unlink(victim.c_str()) == 0;
        End(*log_, i, removed ? -static_cast<int64_t>(st.st_size) : 0);
      } else if (what < 8) {
        const size_t size = pick(4) == 0 ? 50000 : 1 + pick(8000);
        base::WriteFileForTest(stage, std::string(size, 'o'));
        const uint32_t i = Begin(*log_, static_cast<int64_t>(size));
        if (i == kMaxChanges) continue;
        const std::string name = folder + "/out" + std::to_string(::getpid()) + "_" + std::to_string(n) + ".imap";
        const bool added = ::rename(stage.c_str(), name.c_str()) == 0;
        End(*log_, i, added ? static_cast<int64_t>(size) : 0);
        if (added) files.push_back(name);
      } else if (what < 9) {
        base::WriteFileForTest(folder + "/note" + std::to_string(n) + ".txt", "not a message");
      } else if (folders.size() < 12) {
        (void)::mkdir((folder + "/f" + std::to_string(::getpid()) + "_" + std::to_string(n)).c_str(), 0700);
      }
    }
  }

  Log* log_ = nullptr;
};

TEST_F(MailboxSizeRaceTest, TheFigureAndEveryDecisionHoldWhileProcessesDeliverAndOthersChangeTheMailbox) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  // A mailbox of some size, so that its figure is kept.
  for (int i = 0; i < 400; ++i) {
    const char* folder = i % 8 == 0 ? "/Work" : i % 8 == 1 ? "/Work/2024" : "/inbox";
    base::WriteFileForTest(box() + folder + "/pre" + std::to_string(i) + ".imap",
                           std::string(static_cast<size_t>(uniform(100, 6000)), 'p'));
  }
  ASSERT_EQ(store::MailboxUsedBytes(box()), Walked());
  ASSERT_TRUE(base::ExistsForTest(box() + "/" + std::string(store::kMailboxSizeFileName)))
      << "a mailbox of 400 messages keeps its figure";

  // The messages (flat form, no line starting with "."), and the bytes each
  // takes in the folder form: the flags line, without the final "\r\n.\r\n".
  std::vector<std::string> messages;
  std::vector<int64_t> stored;
  for (const size_t body : {300u, 1500u, 4000u, 9000u, 30000u}) {
    std::string text = "From: bob@remote.org\r\nSubject: m\r\n\r\n";
    while (text.size() < body) text += "line of the body\r\n";
    messages.push_back(WriteMessage("m" + std::to_string(body) + ".tmp", text + ".\r\n"));
    stored.push_back(static_cast<int64_t>(kFlagsLineSize + text.size() - 2));
  }
  for (size_t m = 0; m < messages.size(); ++m) {
    const int64_t before = Walked();
    Connection conn;
    conn.message_file = messages[m];
    ASSERT_TRUE(StoreInImapFolder(conn, "bob@remote.org", Account("inbox"), false));
    ASSERT_EQ(Walked() - before, stored[m]) << "the stored size of message " << m;
  }

  int64_t verified_fit = 0, verified_refuse = 0;
  // Hundreds of decisions of each kind are checked in a plain build; a
  // sanitizer's slower stores leave more of them in flight, and a busy
  // machine more still, so rounds with two delivering processes are added
  // (at most three times as many) until a few of each kind were checked.
  const int rounds = base::CrashKillsForTest(14);
  const int64_t least_checked = rounds / 5 + 1;
  auto checked_enough = [&] { return verified_fit >= least_checked && verified_refuse >= least_checked; };
  for (int round = 0; round < rounds || (!checked_enough() && round < rounds * 4); ++round) {
    const int processes = round == 0 || round >= rounds ? 2 : round == 1 ? 16 : uniform(2, 16);
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(processes) + " delivering processes");
    // A fresh log on the mailbox as it is now.
    std::memset(static_cast<void*>(log_->changes), 0, sizeof(Change) * std::min(log_->next.load(), kMaxChanges));
    log_->next = 0;
    log_->base = Walked();
    log_->verified_fit = log_->verified_refuse = log_->wrong = 0;
    log_->wrong_noted = 0;

    std::vector<pid_t> children;
    for (int k = 0; k < processes + 1; ++k) {
      const unsigned child_seed = static_cast<unsigned>(rng());
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (k == processes) Outside(child_seed);
        Deliver(child_seed, messages, stored);
      }
      children.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(uniform(30, 250)));
    std::shuffle(children.begin(), children.end(), rng);
    for (const pid_t pid : children) {
      std::this_thread::sleep_for(std::chrono::microseconds(uniform(0, 3000)));
      ::kill(pid, SIGKILL);
    }
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "a child ended on its own: " << status;
    }

    EXPECT_EQ(log_->wrong.load(), 0) << "first wrong decision: " << log_->first_wrong;
    verified_fit += log_->verified_fit;
    verified_refuse += log_->verified_refuse;
    const int64_t walked = Walked();
    ASSERT_EQ(store::MailboxUsedBytes(box()), walked) << "the figure after the round";
    // The two decisions at the exact boundary: the largest message that
    // fits, and one byte more.
    const int64_t limit = walked / 1024 + 2;
    EXPECT_TRUE(Fits(limit, limit * 1024 + 1023 - walked)) << "the largest message that fits";
    EXPECT_FALSE(Fits(limit, limit * 1024 + 1024 - walked)) << "one byte more";
    if (HasFailure()) break;
  }
  std::printf("decisions checked at the edge: %lld that must fit, %lld that must be refused\n",
              static_cast<long long>(verified_fit), static_cast<long long>(verified_refuse));
  EXPECT_GE(verified_fit, least_checked) << "too few decisions that must fit could be checked";
  EXPECT_GE(verified_refuse, least_checked) << "too few decisions that must be refused could be checked";
}

}  // namespace
}  // namespace delivery
