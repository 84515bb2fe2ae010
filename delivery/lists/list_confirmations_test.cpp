#include "delivery/lists/list_confirmations.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/date_time.h"
#include "base/files/paths.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "base/text/mime.h"
#include "delivery/delivery_for_test.h"
#include "store/config/config.h"
#include "tests/run_capture.h"

#ifndef MAILSUITE_PYTHON
#define MAILSUITE_PYTHON "/usr/bin/python3"
#endif

namespace delivery {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

class ListConfirmationsTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    // 2026-03-10 10:00:00 local time (UTC).
    clock_.SetWallUnix(1773136800);
    server_.SetByte(store::user_offset::kAccountType, store::kMailingList);
    server_.SetBool(store::user_offset::kListServer, true);
    server_.SetText(store::user_offset::kAliases, 255, "lists;listserv");
    server_.SetByte(773, 1);
  }
  std::string File() const { return config() + "/lists.cfl"; }
  base::DateTime Now() const { return base::LocalNow(); }
  bool Add(std::string_view member, std::string_view code, std::string_view list = "news@example.com") {
    return AddSubscriptionConfirmation(server_, member, list, code, Now());
  }
  std::vector<ConfirmationRecord> Records() const {
    return ReadConfirmationRecords(base::ExistsForTest(File()) ? base::ReadFileForTest(File()) : "");
  }
  std::string Python(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {MAILSUITE_PYTHON, MAILSUITE_LIST_CONFIRMATIONS_CHECK};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(RunCapturing(argv, &out), 0) << out;
    return out;
  }

  base::ScopedTz tz_{"UTC0"};
  base::ManualClock clock_;
  base::ScopedClock use_clock_{clock_};
  store::UserRecord server_;
};

TEST_F(ListConfirmationsTest, RecordsAreReadByAnIndependentReader) {
  // Texts that fill their fields are stored whole; one byte more is refused,
  // never cut (a cut member line would confirm another address).
  const std::string long_member(kConfirmationMemberLineCapacity, 'm');
  ASSERT_TRUE(Add("Ann Smith <ann@example.org>;4", "m1-00ff"));
  ASSERT_TRUE(Add(long_member, "m2-0a0b", std::string(kConfirmationListCapacity, 'l')));
  EXPECT_FALSE(Add(long_member + "m", "m3-0a0b"));
  EXPECT_FALSE(Add("<x@y.org>", "m4-0a0b", std::string(kConfirmationListCapacity + 1, 'l')));
  EXPECT_FALSE(Add("<x@y.org>", std::string(kConfirmationCodeCapacity + 1, 'c')));
  const std::string now = base::FloatToStrDec(6, Now());
  EXPECT_EQ(Python({"read", File()}), "Ann Smith <ann@example.org>;4|m1-00ff|news@example.com|" + now + "\n" +
                                          std::string(127, 'm') + "|m2-0a0b|" + std::string(255, 'l') + "|" + now +
                                          "\n");

  // And what Python writes, we read.
  const std::string other = root() + "/py.cfl";
  Python({"write", other, "x@y.org;2|c-1|big@example.com|46000.5", "|||0"});
  const auto records = ReadConfirmationRecords(base::ReadFileForTest(other));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].MemberLine(), "x@y.org;2");
  EXPECT_EQ(records[0].Code(), "c-1");
  EXPECT_EQ(records[0].ListAddress(), "big@example.com");
  EXPECT_EQ(records[0].Time(), 46000.5);
  EXPECT_EQ(records[1].Time(), 0.0);
}

TEST_F(ListConfirmationsTest, ARequestLivesTwentyThreeHoursFiftyNineMinutes) {
  ASSERT_TRUE(Add("<ann@example.org>", "code-a"));
  clock_.Advance(hours(23) + minutes(59));  // 09:59 the next day
  auto taken = TakeSubscriptionConfirmation(server_, "ann@example.org", false, "Re: code-a");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->member_line, "<ann@example.org>");
  EXPECT_EQ(taken->list_name, "news@example.com");
  EXPECT_TRUE(Records().empty()) << "a used record is dropped";
  // A used record matches no second time.
  EXPECT_FALSE(TakeSubscriptionConfirmation(server_, "ann@example.org", false, "Re: code-a"));

  // A second request at 10:00: at 10:00 the next day it is expired, and the
  // next write drops it.
  clock_.Advance(minutes(1));
  ASSERT_TRUE(Add("<bob@example.org>", "code-b"));
  clock_.Advance(hours(24));
  EXPECT_FALSE(TakeSubscriptionConfirmation(server_, "bob@example.org", false, "code-b")) << "expired";
  ASSERT_TRUE(Add("<carl@example.org>", "code-c"));
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u) << "the expired record is dropped";
  EXPECT_EQ(records[0].MemberLine(), "<carl@example.org>");
}

TEST_F(ListConfirmationsTest, AConfirmedRecordIsDroppedAndTheThirdRequestAppended) {
  ASSERT_TRUE(Add("<a@example.org>", "code-1"));
  clock_.Advance(hours(1));
  ASSERT_TRUE(Add("<b@example.org>", "code-2"));
  ASSERT_EQ(Records().size(), 2u);
  ASSERT_TRUE(TakeSubscriptionConfirmation(server_, "a@example.org", false, "code-1"));
  ASSERT_EQ(Records().size(), 1u);
  ASSERT_TRUE(Add("<c@example.org>", "code-3"));
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].MemberLine(), "<b@example.org>");
  EXPECT_EQ(records[1].MemberLine(), "<c@example.org>");
}

TEST_F(ListConfirmationsTest, WhoMayConfirm) {
  struct Case {
    const char* why;
    uint8_t mode;
    const char* member_line;
    const char* requester;
    bool owner;
    const char* subject;
    bool taken;
  };
  const Case cases[] = {
      {"mode 1, the member itself", 1, "a@b.org;4", "A <A@B.ORG>", false, "Re: [tok-1]", true},
      {"mode 1, a display name in the line", 1, "Ann <a@b.org>;4;x=1", "a@b.org", false, "tok-1", true},
      {"mode 1, another address with the code", 1, "a@b.org;4", "c@b.org", true, "tok-1", false},
      {"mode 1, another domain", 1, "a@b.org", "a@c.org", false, "tok-1", false},
      {"mode 2, an owner", 2, "a@b.org", "owner@example.com", true, "tok-1", true},
      {"mode 2, the member is no owner", 2, "a@b.org", "a@b.org", false, "tok-1", false},
      {"mode 3 counts as 2", 3, "a@b.org", "x@example.com", true, "tok-1", true},
      {"the code in another case", 1, "a@b.org", "a@b.org", false, "TOK-1", false},
      {"no code in the subject", 1, "a@b.org", "a@b.org", false, "tok-", false},
      {"mode 0 takes nothing", 0, "a@b.org", "a@b.org", true, "tok-1", false},
  };
  for (const Case& c : cases) {
    (void)::unlink(File().c_str());
    server_.SetByte(773, 1);
    ASSERT_TRUE(Add(c.member_line, "tok-1"));
    server_.SetByte(773, c.mode);
    auto taken = TakeSubscriptionConfirmation(server_, c.requester, c.owner, c.subject);
    EXPECT_EQ(taken.has_value(), c.taken) << c.why;
    EXPECT_EQ(Records().empty(), c.taken) << c.why << ": a used record is dropped, an unused one stays";
    if (taken) {
      EXPECT_EQ(taken->member_line, c.member_line) << c.why;
    }
  }
}

TEST_F(ListConfirmationsTest, CodesCarryARandomPart) {
  std::set<std::string> codes;
  for (int i = 0; i < 50; ++i) {
    const std::string code = NewConfirmationCode("C:\\mail\\temp\\ab12cd.tmp");
    ASSERT_EQ(code.size(), std::string("ab12cd-").size() + 16) << code;
    EXPECT_EQ(code.rfind("ab12cd-", 0), 0u) << code;
    codes.insert(code);
  }
  EXPECT_EQ(codes.size(), 50u);
  EXPECT_LE(NewConfirmationCode(std::string(300, 'n') + ".tmp").size(), 127u);
}

TEST_F(ListConfirmationsTest, FileNamesAndBadFiles) {
  EXPECT_EQ(base::NativePath(*ConfirmationFilePath(server_)), base::NativePath(File()));
  server_.SetText(774, 255, "served\\lists.txt;allowed.txt");
  EXPECT_EQ(base::NativePath(*ConfirmationFilePath(server_)), base::NativePath(config() + "/served/lists.txt.cfl"));
  server_.SetText(774, 255, "..\\..\\etc\\lists");
  EXPECT_FALSE(ConfirmationFilePath(server_).ok());
  EXPECT_FALSE(Add("a@b.org", "x")) << "no file outside the configuration folder";
  server_.SetText(774, 255, "");

  // A torn tail is dropped by the next write; whole records stay.
  ASSERT_TRUE(Add("<a@b.org>", "k1"));
  base::WriteFileForTest(File(), base::ReadFileForTest(File()) + "torn");
  EXPECT_EQ(Records().size(), 1u);
  ASSERT_TRUE(Add("<c@b.org>", "k2"));
  EXPECT_EQ(base::ReadFileForTest(File()).size(), 2 * kConfirmationRecordSize);
  EXPECT_EQ(Python({"read", File()}).find("PROBLEM"), std::string::npos);

  // A file that cannot be read is never replaced.
  (void)::unlink(File().c_str());
  ASSERT_EQ(::mkdir(File().c_str(), 0755), 0);
  const int entries = base::CountEntriesForTest(config());
  EXPECT_FALSE(Add("<a@b.org>", "k3"));
  EXPECT_FALSE(TakeSubscriptionConfirmation(server_, "a@b.org", false, "k3"));
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(base::CountEntriesForTest(config()), entries) << "no temporary left";
}

// The file holds live records only after any write: expired and used
// records are dropped, however many there are.
TEST_F(ListConfirmationsTest, EveryWriteDropsWhatIsNoLongerLive) {
  std::string old;
  for (int i = 0; i < 20000; ++i) {
    ConfirmationRecord r;
    r.SetMemberLine("<u" + std::to_string(i) + "@remote.org>");
    r.SetCode("old-" + std::to_string(i));
    r.SetListAddress("news@example.com");
    r.SetTime(i % 2 == 0 ? Now() - 2.0 : 0.0);  // expired two days ago, or used
    old.append(reinterpret_cast<const char*>(r.data()), kConfirmationRecordSize);
  }
  base::WriteFileForTest(File(), old);
  ASSERT_TRUE(Add("<new@remote.org>", "code-new"));
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Code(), "code-new");

  // A take drops them too.
  base::WriteFileForTest(File(), old + base::ReadFileForTest(File()));
  ASSERT_TRUE(Add("<second@remote.org>", "code-2"));
  ASSERT_TRUE(TakeSubscriptionConfirmation(server_, "new@remote.org", false, "Re: code-new"));
  records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Code(), "code-2");
}

// At most kMaxPendingPerAddress live requests name one address (in any
// spelling): past it nothing is stored. At most kMaxPendingPerList name
// one list: past it the list's oldest request gives way, so a flood never
// shuts a real subscriber out. An expired request no longer counts.
TEST_F(ListConfirmationsTest, PendingRequestsAreLimitedPerAddressAndPerList) {
  static_assert(kMaxPendingPerAddress == 3);
  auto codes = [&] {
    std::set<std::string> out;
    for (const ConfirmationRecord& r : Records()) out.insert(r.Code());
    return out;
  };
  // Each request a millisecond after the one before: the age decides.
  auto add = [&](std::string_view member, std::string_view code, std::string_view list = "news@example.com") {
    clock_.Advance(std::chrono::milliseconds(1));
    return Add(member, code, list);
  };
  const char* spellings[] = {"<ann@remote.org>", "Ann <ANN@Remote.org>;4", "ann@REMOTE.ORG"};
  for (const char* s : spellings) ASSERT_TRUE(add(s, std::string("c-") + s)) << s;
  EXPECT_FALSE(add("<Ann@remote.org>", "c-4")) << "a fourth request for the address";
  EXPECT_FALSE(add("<ann@remote.org>", "c-5", "other@example.com")) << "the limit is per address, any list";
  EXPECT_TRUE(add("<bob@remote.org>", "c-6")) << "another address";
  EXPECT_EQ(Records().size(), 4u);

  // The list's limit, filled in one batch (one write).
  {
    ConfirmationBatch batch(server_);
    for (int i = 0; Records().size() + static_cast<size_t>(i) < static_cast<size_t>(kMaxPendingPerList); ++i) {
      clock_.Advance(std::chrono::milliseconds(1));
      ASSERT_EQ(
          batch.Add("<m" + std::to_string(i) + "@remote.org>", "news@example.com", "k" + std::to_string(i), Now()),
          ConfirmationAdd::kStored);
    }
    EXPECT_EQ(batch.Add("<late@remote.org>", "NEWS@example.com", "k-late", Now()), ConfirmationAdd::kStored);
    EXPECT_EQ(batch.pushed_out(), 1u);
    EXPECT_EQ(Records().size(), 4u) << "nothing is written before the commit";
    ASSERT_TRUE(batch.Commit());
  }
  std::set<std::string> now = codes();
  ASSERT_EQ(now.size(), static_cast<size_t>(kMaxPendingPerList));
  EXPECT_EQ(now.count("c-<ann@remote.org>"), 0u) << "the oldest request is gone";
  EXPECT_EQ(now.count("c-Ann <ANN@Remote.org>;4"), 1u);
  EXPECT_EQ(now.count("k-late"), 1u);
  // The pushed-out address may ask again; another request of a full list
  // pushes the next oldest out, one of another list none.
  EXPECT_TRUE(add("<ann@remote.org>", "c-8"));
  EXPECT_TRUE(add("<late@remote.org>", "k-late2", "other@example.com")) << "another list";
  now = codes();
  ASSERT_EQ(now.size(), static_cast<size_t>(kMaxPendingPerList) + 1);
  EXPECT_EQ(now.count("c-Ann <ANN@Remote.org>;4"), 0u) << "the next oldest is gone";
  EXPECT_EQ(now.count("c-ann@REMOTE.ORG") + now.count("c-8") + now.count("k-late2"), 3u);

  // A day later every request expired: the address and the list are free.
  clock_.Advance(hours(24));
  EXPECT_TRUE(Add("<ann@remote.org>", "c-7"));
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].Code(), "c-7");
}

// A write changes only the records it must, through a journal: a kill at
// any moment leaves every batch's requests all stored or none, once the
// next reader has applied what a killed writer left (the journal is gone
// then). A list kept full makes every batch push records out, and takes
// move records from the end of the file into the places they free.
TEST_F(ListConfirmationsTest, KillsLeaveEveryBatchWholeOrAbsent) {
  constexpr int kFull = kMaxPendingPerList - 5;
  {
    ConfirmationBatch seed(server_);
    for (int i = 0; i < kFull; ++i) {
      ASSERT_EQ(seed.Add("<f" + std::to_string(i) + "@r.org>", "full@example.com", "f" + std::to_string(i), Now()),
                ConfirmationAdd::kStored);
    }
    for (int i = 0; i < 400; ++i) {
      ASSERT_EQ(seed.Add("<s" + std::to_string(i) + "@r.org>", "seed@example.com", "s" + std::to_string(i), Now()),
                ConfirmationAdd::kStored);
    }
    ASSERT_TRUE(seed.Commit());
  }
  // The batches found after a kill: batch -> its requests of its own list.
  auto batches = [&] {
    std::map<int, int> found;
    size_t full = 0;
    std::set<std::string> codes;
    for (const ConfirmationRecord& r : Records()) {
      EXPECT_TRUE(codes.insert(r.Code()).second) << "a record twice: " << r.Code();
      if (r.ListAddress() == "full@example.com") ++full;
      if (r.Code().starts_with("b") && r.ListAddress().starts_with("own")) ++found[std::stoi(r.Code().substr(1))];
    }
    EXPECT_LE(full, static_cast<size_t>(kMaxPendingPerList));
    return found;
  };
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const int rounds = base::CrashKillsForTest(30);
  int next = 0, journals = 0;
  for (int round = 0; round < rounds; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int b = next;; ++b) {
        ConfirmationBatch batch(server_);
        const std::string own = "own" + std::to_string(b % 40) + "@example.com";
        for (int i = 0; i < 10; ++i) {
          (void)batch.Add("<b" + std::to_string(b) + "-" + std::to_string(i) + "@r.org>", own,
                          "b" + std::to_string(b) + "-" + std::to_string(i), Now());
        }
        (void)batch.Add("<x" + std::to_string(b) + "@r.org>", "full@example.com", "x" + std::to_string(b), Now());
        (void)batch.Commit();
        (void)TakeSubscriptionConfirmation(server_, "s" + std::to_string(b % 400) + "@r.org", false,
                                           "s" + std::to_string(b % 400));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    journals += base::ExistsForTest(File() + ".journal") ? 1 : 0;
    (void)store::RemoveLeftoverTemporaries();  // the next start
    // A reader applies a journal left behind; then every batch is whole.
    ASSERT_FALSE(TakeSubscriptionConfirmation(server_, "nobody@r.org", false, "none"));
    EXPECT_FALSE(base::ExistsForTest(File() + ".journal")) << "after kill " << round;
    for (const auto& [b, n] : batches()) {
      ASSERT_EQ(n, 10) << "after kill " << round << ": batch " << b << " holds " << n << " of its 10 requests";
      next = std::max(next, b + 1);
    }
    EXPECT_EQ(base::ReadFileForTest(File()).size() % kConfirmationRecordSize, 0u);
  }
  EXPECT_EQ(base::CountEntriesForTest(config()) - (base::ExistsForTest(config() + "/listfiles.lock") ? 1 : 0), 1)
      << "only the confirmation file stays";
  std::printf("%d of %d kills left a journal to apply; %d batches stored\n", journals, rounds, next);
}

// A journal that is not one a writer left whole (cut, of another kind, or
// one that would grow the file past what it writes) is removed, logged and
// never applied; the file stays as it was.
TEST_F(ListConfirmationsTest, AJournalThatIsNotWholeIsNeverApplied) {
  ASSERT_TRUE(Add("<a@r.org>", "k1"));
  const std::string file = base::ReadFileForTest(File());
  std::string grow("MSCFLJ01", 8);
  for (uint64_t v : {uint64_t{1} << 40, uint64_t{0}}) {
    for (int i = 0; i < 8; ++i) grow.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  for (const std::string& journal : {std::string("MSCFLJ01"), std::string("garbage"), grow}) {
    base::WriteFileForTest(File() + ".journal", journal);
    EXPECT_FALSE(TakeSubscriptionConfirmation(server_, "nobody@r.org", false, "none"));
    EXPECT_FALSE(base::ExistsForTest(File() + ".journal"));
    EXPECT_EQ(base::ReadFileForTest(File()), file);
  }
}

// Processes that write at once lose no request: a batch whose file another
// process wrote since it counted counts again before it writes.
TEST_F(ListConfirmationsTest, FourProcessesLoseNoRequest) {
  constexpr int kProcesses = 4, kBatches = 15, kEach = 5;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int b = 0; b < kBatches; ++b) {
        ConfirmationBatch batch(server_);
        for (int i = 0; i < kEach; ++i) {
          const std::string n = std::to_string(p) + "-" + std::to_string(b) + "-" + std::to_string(i);
          ok = batch.Add("<m" + n + "@r.org>", "news@example.com", "c" + n, Now()) == ConfirmationAdd::kStored && ok;
        }
        ok = batch.Commit() && ok;
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> codes;
  for (const ConfirmationRecord& r : Records()) codes.insert(r.Code());
  EXPECT_EQ(codes.size(), static_cast<size_t>(kProcesses * kBatches * kEach));
  EXPECT_EQ(Records().size(), codes.size());
}

// The key a record is counted by reads its address as the address
// normaliser does, in lower case, whatever the text.
TEST(ConfirmationKeyTest, ReadsAsTheAddressNormaliser) {
  const std::string long_text = std::string(200, 'x') + "@" + std::string(120, 'y');
  for (std::string_view text : std::initializer_list<std::string_view>{
           "<A@B.org>", " Ann <Ann@B.org> ", "a@b", "x<y@z", "x>y@z", "ab@c>", ">", "<", "<>", "  ", "",
           "Ann <a@b> <c@d>", "<a@b>>", "\t<A@b>\r", "\xC3\x84 <\xC3\x84@x>", "< a@b >", std::string_view(long_text)}) {
    EXPECT_EQ(ConfirmationKey(text), base::LowerAscii(base::NormalizeAddress(base::Trim(text), true))) << text;
  }
}

TEST(ConfirmationLiveTest, Boundaries) {
  const double ten = 46000.0 + 10.0 / 24;
  const double minute = 1.0 / 1440;
  EXPECT_TRUE(ConfirmationLive(ten, ten));
  EXPECT_TRUE(ConfirmationLive(ten, ten + 1439 * minute));
  EXPECT_FALSE(ConfirmationLive(ten, ten + 1439 * minute + 1.0 / 86400000 * 2));
  EXPECT_FALSE(ConfirmationLive(0, ten));
  EXPECT_FALSE(ConfirmationLive(std::numeric_limits<double>::quiet_NaN(), ten));
  EXPECT_FALSE(ConfirmationLive(1e300, ten));
}

}  // namespace
}  // namespace delivery
