// challenge_race_test - the challenge-response store with processes started
// together: four releases of one folder deliver each held message once and
// answer true once; holds during a release are released with it or stay
// held in a folder whose state names it; sweeps during holds (a clock a day
// ahead, so every age test passes) leave no folder without its record and
// no record without its state. Sender states in db.so on SQLite and on the
// PostgreSQL server of tests/pg_peer.sh (skipped without one, a failure
// under CI=true); accounts in files. Each child loads db.so on its own
// connection, as a process of its own does.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "antispam/challenge/challenge_response.h"
#include "antispam/spam_settings.h"
#include "base/clock.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/local_delivery.h"
#include "store/config/config.h"
#include "store/config/db_library.h"
#include "tests/account_db_peer.h"
#include "tests/challenge_states_for_test.h"

namespace antispam {
namespace {

using account_db_peer::Store;
using delivery::Connection;

class ChallengeRaceTest : public ChallengeStatesTest, public ::testing::WithParamInterface<Store> {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    AddDomain("example.com");
    AddUser("example.com", "john");
    std::string connection = root() + "/states.db";
    if (GetParam() == Store::kPostgres) ACCOUNT_DB_NEW_PG(pg_, connection);
    antispam::LoadSpamSettings("", false);
    settings_.spam_challenge = true;
    settings_.spam_challenge_connection = connection;
    settings_.spam_challenge_groupware = false;
    settings_.spam_challenge_manual = true;  // no challenge messages: only the store is at work
    antispam::SetSpamSettingsForTest(settings_);
    ASSERT_NO_FATAL_FAILURE(LoadChallengeStatesForTest(connection));
    delivery::SetNeighbours(&capture_);
  }

  std::string ChallengeRoot() const { return root() + "/spam/challenge"; }
  // The challenge folders, empty ones too.
  std::vector<std::string> Folders() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(ChallengeRoot(), ec)) {
      out.insert(e.path().filename().string());
    }
    return {out.begin(), out.end()};
  }
  std::map<std::string, std::string> Files(const std::string& folder) const {
    std::map<std::string, std::string> out;
    for (auto& [name, text] : base::FileTreeForTest(ChallengeRoot() + "/" + folder)) out[name.substr(1)] = text;
    return out;
  }
  // john's states as db.so lists them: sender -> (state, folder).
  std::map<std::string, std::pair<std::string, std::string>> States() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const std::string& row : base::SplitTextLines(GetChallengeList("john@example.com", "", 0))) {
      out[base::StrIndex(row, 0, '\t')] = {base::StrIndex(row, 1, '\t'), base::StrIndex(row, 2, '\t')};
    }
    return out;
  }
  // How many of john's messages carry the subject `subject`.
  size_t Delivered(const std::string& subject) {
    size_t n = 0;
    for (const auto& [name, text] : Mailbox("example.com", "john")) {
      n += text.find("Subject: " + subject + "\r\n") != std::string::npos;
    }
    return n;
  }
  // A message from `sender` to john with `subject`, checked once: true when
  // it goes on (and then delivered, as the server would), false when held.
  bool Arrives(const std::string& sender, const std::string& subject) {
    Connection c = Message("<" + sender + ">", "Subject: " + subject + "\r\n\r\nbody\r\n.\r\n",
                           "in-" + std::to_string(::getpid()) + "-" + subject + ".eml");
    delivery::SetRecipients(c, "<john@example.com>");
    bool withhold = false, refuse = false;
    if (!CheckChallenge(c, withhold, refuse, false)) return false;
    (void)delivery::DeliverMessage(c, false);
    return true;
  }

  // Runs `work` in `n` child processes released together (each loads
  // db.so on its own connection first); their exit statuses in order.
  std::vector<int> Together(int n, const std::function<int(int)>& work) {
    const std::string install = store::TheConfig().GetFolders().install;
    store::UnloadDBLibrary();
    int go[2];
    EXPECT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        if (!store::LoadDBLibrary(install)) ::_exit(250);
        char byte;
        (void)!::read(go[0], &byte, 1);  // the parent closes its end: all start at once
        ::_exit(work(i));
      }
      pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    std::vector<int> statuses;
    for (pid_t pid : pids) {
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
      statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    EXPECT_TRUE(store::LoadDBLibrary(install));
    return statuses;
  }

  // Every folder holds its record and whole pairs, and john's state for
  // its sender is pending with that folder: each held message can be
  // released, and is listed.
  void ExpectEveryFolderReleasable() {
    const auto states = States();
    for (const std::string& folder : Folders()) {
      const std::map<std::string, std::string> files = Files(folder);
      ASSERT_EQ(files.count("challenge.dat"), 1u) << folder << ": a folder without its record";
      const std::optional<ChallengeRecord> record = DecodeChallengeRecord(files.at("challenge.dat"));
      ASSERT_TRUE(record);
      const auto state = states.find(record->sender);
      ASSERT_NE(state, states.end()) << folder << ": a record whose sender has no state";
      EXPECT_EQ(state->second, (std::pair<std::string, std::string>{"2", folder}))
          << folder << " is no longer the pending folder of " << record->sender;
      for (const auto& [name, text] : files) {
        EXPECT_FALSE(name.starts_with(".")) << folder << "/" << name;
        if (name.ends_with(".tmp")) {
          EXPECT_EQ(files.count(name.substr(0, name.size() - 4) + ".dat"), 1u) << folder << "/" << name;
        }
      }
    }
    for (const auto& [sender, state] : states) {
      if (state.first != "2") continue;
      EXPECT_TRUE(base::ExistsForTest(ChallengeRoot() + "/" + state.second + "/challenge.dat"))
          << sender << "'s pending folder " << state.second << " is gone";
    }
  }

  std::unique_ptr<account_db_peer::PgDatabase> pg_;
};

// Four processes release one folder of 12 held messages at once: each
// message reaches john once, one release answers true, the folder goes and
// the sender is genuine. Three rounds.
TEST_P(ChallengeRaceTest, FourProcessesReleasingOneFolderDeliverEachMessageOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string sender = "r" + std::to_string(round) + "@remote.org";
    for (int k = 0; k < 12; ++k) ASSERT_FALSE(Arrives(sender, "r" + std::to_string(round) + "m" + std::to_string(k)));
    ASSERT_EQ(Folders().size(), 1u);
    const std::string folder = Folders().front();
    ASSERT_EQ(Files(folder).size(), 25u) << "the record and 12 pairs";
    const std::vector<int> answers = Together(4, [&](int) { return AuthorizeChallengeFolder(folder) ? 1 : 0; });
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 1), 1) << "one release answers true";
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 0), 3);
    for (int k = 0; k < 12; ++k) {
      EXPECT_EQ(Delivered("r" + std::to_string(round) + "m" + std::to_string(k)), 1u) << "message " << k;
    }
    EXPECT_TRUE(Folders().empty());
    EXPECT_EQ(States().at(sender).first, "1");
  }
}

// One process releases a folder of 12 while three hold 4 more messages of
// the same sender each: every message reaches john once, now (released
// with the folder, or let through as the sender became genuine) or after
// the folders left are released; none is left in a folder no state names.
TEST_P(ChallengeRaceTest, HoldsDuringAReleaseAreReleasedWithItOrStayReleasable) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string sender = "h" + std::to_string(round) + "@remote.org";
    const std::string tag = "h" + std::to_string(round);
    for (int k = 0; k < 12; ++k) ASSERT_FALSE(Arrives(sender, tag + "m" + std::to_string(k)));
    const std::string folder = Folders().front();
    (void)Together(4, [&](int i) {
      if (i == 0) return AuthorizeChallengeFolder(folder) ? 0 : 1;
      for (int k = 0; k < 4; ++k) (void)Arrives(sender, tag + "p" + std::to_string(i) + "-" + std::to_string(k));
      return 0;
    });
    ExpectEveryFolderReleasable();
    for (const std::string& left : Folders()) EXPECT_TRUE(AuthorizeChallengeFolder(left)) << left;
    EXPECT_TRUE(Folders().empty());
    for (int k = 0; k < 12; ++k) EXPECT_EQ(Delivered(tag + "m" + std::to_string(k)), 1u) << "held " << k;
    for (int i = 1; i < 4; ++i) {
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(Delivered(tag + "p" + std::to_string(i) + "-" + std::to_string(k)), 1u) << i << "-" << k;
      }
    }
  }
}

// Three processes hold the first messages of new senders while a fourth
// sweeps again and again with a clock a day ahead: no folder is left
// without its record, no record without its pending state, no pending
// state without its folder, and every message reported held is held.
TEST_P(ChallengeRaceTest, SweepsDuringHoldsLeaveNoOrphanFolderOrRecord) {
  int reported_held = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<int> held = Together(4, [&](int i) {
      if (i == 3) {
        base::ManualClock later;
        later.SetWall(std::chrono::system_clock::now() + std::chrono::hours(25));
        base::ScopedClock use(later);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
        while (std::chrono::steady_clock::now() < end) (void)RemoveUnfinishedChallengeHolds();
        return 0;
      }
      int n = 0;
      for (int k = 0; k < 6; ++k) {
        const std::string name = "s" + std::to_string(round) + "-" + std::to_string(i) + "-" + std::to_string(k);
        n += !Arrives(name + "@remote.org", name);
      }
      return n;
    });
    ExpectEveryFolderReleasable();
    reported_held += held[0] + held[1] + held[2];
    size_t pairs = 0;
    for (const std::string& folder : Folders()) pairs += (Files(folder).size() - 1) / 2;
    EXPECT_EQ(pairs, static_cast<size_t>(reported_held)) << "every message reported held is held";
    EXPECT_EQ(Folders().size(), pairs) << "one folder per new sender";
  }
}

INSTANTIATE_TEST_SUITE_P(States, ChallengeRaceTest, ::testing::Values(Store::kSqlite, Store::kPostgres),
                         [](const ::testing::TestParamInfo<Store>& p) { return account_db_peer::StoreName(p.param); });

}  // namespace
}  // namespace antispam
