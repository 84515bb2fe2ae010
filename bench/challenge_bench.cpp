// CheckChallenge for senders with a known state ("1"), 10 000 messages per
// pass over 100 000 sender states in db.so on SQLite, beside Python's
// sqlite3 module making the same look-ups on the same file (a process that
// stays up and times its own pass), both reading only. The passes take
// turns (bench_support.h); the ratio is Python's time over ours. Before
// timing, both sides must find every sender genuine.
//
// A start of the library (what Init runs of the challenge store: the sweep
// when due) and one hold into a pending sender's folder of 100 000 held
// messages, beside the same into a folder that holds none, in one process
// and one challenge root (the full folder is moved out of the root for the
// anchor's turns); ratio near 1: a hold costs the same however many are
// held. Both hold a message (flushed); each must report it held.
//
//   cmake -DMAILSUITE_BENCH=ON ... && build/bench/challenge_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "antispam/challenge/challenge_response.h"
#include "antispam/spam_settings.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "bench/bench_support.h"
#include "bench/message_corpus.h"
#include "dbstore/sql_backend.h"
#include "delivery/connection.h"
#include "store/config/db_library.h"

namespace {

using base::Require;

constexpr int kStates = 100000, kLookups = 10000, kOwners = 100;

std::string Sender(int i) { return "known" + std::to_string(i) + "@remote.example"; }
std::string Owner(int i) { return "user" + std::to_string(i % kOwners) + "@example.com"; }

struct Installation {
  bench::DeliveryInstallation inst{{.users = kOwners}};
  std::string db;
  std::string message;

  Installation() {
    antispam::LoadSpamSettings("", false);
    db = inst.path() + "/states.db";
    antispam::SpamSettings s;
    s.spam_challenge = true;
    s.spam_challenge_connection = db;
    s.spam_challenge_groupware = false;
    antispam::SetSpamSettingsForTest(s);
    std::filesystem::create_symlink(MAILSUITE_DB_SO, inst.path() + "/db.so");
    Require(store::LoadDBLibrary(store::TheConfig().GetFolders().install), "db.so loads");
    Require(antispam::AddChallengeSender(Owner(0), Sender(0), "1"), "the tables are made");
    auto sql = dbstore::OpenBackend(db, inst.path() + "/");
    Require(sql.ok(), "the SQLite file opens");
    Require((*sql)->Exec("BEGIN", {}).ok(), "begin");
    for (int i = 1; i < kStates; ++i) {
      // Held-back states of other senders fill the table; the first
      // kLookups are the known senders.
      Require((*sql)->Exec("INSERT INTO ms_challenge (sender, owner, state, folder, changed) VALUES ($1, $2, $3, $4, 0)",
                           {dbstore::Blob(Sender(i)), dbstore::Blob(Owner(i)), dbstore::Blob(i < kLookups ? "1" : "2"),
                            dbstore::Blob(i < kLookups ? "" : "f" + std::to_string(i))})
                  .ok(),
              "insert");
    }
    Require((*sql)->Exec("COMMIT", {}).ok(), "commit");
    message = inst.path() + "/m.eml";
    base::WriteFileForTest(message, "Subject: x\r\n\r\nhi\r\n.\r\n");
  }
  ~Installation() { store::UnloadDBLibrary(); }
};

int OursPass(const Installation& inst) {
  int genuine = 0;
  for (int i = 0; i < kLookups; ++i) {
    delivery::Connection c;
    c.sender = "<" + Sender(i) + ">";
    c.message_file = inst.message;
    delivery::SetRecipients(c, "<" + Owner(i) + ">");
    c.spam.is_spam = true;
    bool withhold = false, refuse = false;
    genuine += antispam::CheckChallenge(c, withhold, refuse, false) && !c.spam.is_spam;
  }
  return genuine;
}

struct PythonPass {
  double seconds = 0;
  long genuine = 0;
};

PythonPass Parse(const std::string& line) {
  PythonPass p;
  Require(std::sscanf(line.c_str(), "%lf %ld", &p.seconds, &p.genuine) == 2, "the Python anchor answers");
  return p;
}

void BM_CheckChallengeKnownSenders(benchmark::State& state) {
  Installation inst;
  PythonAnchor python("bench/challenge_python.py", inst.db);
  Require(OursPass(inst) == kLookups, "every known sender passes as genuine");
  Require(Parse(python.Pass()).genuine == kLookups, "Python finds every sender genuine");
  bench::Sides("CheckChallenge of known senders, " + std::to_string(kStates) + " states", "checks", kLookups)
      .Ours({"ours", "CheckChallenge through db.so on SQLite", bench::kOneProcess, bench::kNotFlushed},
            [&] { Require(OursPass(inst) == kLookups, "every sender genuine"); })
      .AnchorTimingItself({"python", "the same SELECT through Python's sqlite3 (a process kept up)", bench::kOneProcess,
                           bench::kNotFlushed},
                          [&] { return bench::OwnSeconds{Parse(python.Pass()).seconds}; })
      .Run(state);
}
BENCHMARK(BM_CheckChallengeKnownSenders)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

constexpr int kHeld = 100000;

// One installation whose challenge root holds a pending sender's folder of
// kHeld held messages ("full") and another pending sender's folder with
// none ("empty").
struct HoldInstallation {
  bench::DeliveryInstallation inst{{.users = 1}};
  std::string message, root, full, empty, aside;

  HoldInstallation() {
    antispam::LoadSpamSettings("", false);
    antispam::SpamSettings s;
    s.spam_challenge = true;
    s.spam_challenge_connection = inst.path() + "/states.db";
    s.spam_challenge_groupware = false;
    s.spam_challenge_manual = true;  // no challenge messages: the hold alone
    antispam::SetSpamSettingsForTest(s);
    std::filesystem::create_symlink(MAILSUITE_DB_SO, inst.path() + "/db.so");
    Require(store::LoadDBLibrary(store::TheConfig().GetFolders().install), "db.so loads");
    Require(antispam::AddChallengeSender("user0@example.com", "nobody@remote.example", "1"), "the tables are made");
    message = inst.path() + "/m.eml";
    base::WriteFileForTest(message, "Subject: x\r\n\r\nhi\r\n.\r\n");
    Require(!Hold("full@remote.example") && !Hold("empty@remote.example"), "the first messages are held");
    for (const std::string& row : base::SplitTextLines(antispam::GetChallengeList("user0@example.com", "2", 0))) {
      const std::string folder = base::StrIndex(row, 2, '\t');
      (base::StrIndex(row, 0, '\t') == "full@remote.example" ? full : empty) = folder;
    }
    root = inst.path() + "/spam/challenge";
    aside = inst.path() + "/aside";
    Require(!full.empty() && !empty.empty(), "two pending folders");
    const std::string envelope = "full@remote.example\r\n<user0@example.com>;\r\n1\r\n";
    for (int i = 0; i < kHeld; ++i) {
      const std::string base = root + "/" + full + "/held" + std::to_string(i);
      base::WriteFileForTest(base + ".tmp", "Subject: x\r\n\r\nhi\r\n.\r\n");
      base::WriteFileForTest(base + ".dat", envelope);
    }
    (void)antispam::SweepChallengeHoldsWhenDue();  // the day's sweep, before any timing
    ::sync();                                       // the set-up's files on disk before any timing
  }
  ~HoldInstallation() { store::UnloadDBLibrary(); }

  // A message from `sender` to user0 checked once; true when it went on.
  bool Hold(const std::string& sender) const {
    delivery::Connection c;
    c.sender = "<" + sender + ">";
    c.message_file = message;
    delivery::SetRecipients(c, "<user0@example.com>");
    bool withhold = false, refuse = false;
    return antispam::CheckChallenge(c, withhold, refuse, false);
  }
  // A start and a hold, as a process that loads the library and holds one
  // message does.
  void StartAndHold(const std::string& sender) const {
    (void)antispam::SweepChallengeHoldsWhenDue();
    Require(!Hold(sender), "the message is held");
  }
};

void BM_HoldIntoAFolderOf100000(benchmark::State& state) {
  HoldInstallation inst;
  bench::Sides("a start and a hold into a pending folder of " + std::to_string(kHeld) + " held messages", "holds", 1)
      .Ours({"ours", "a start and a hold into the folder of 100 000", bench::kOneProcess, bench::kFlushed},
            [&] { inst.StartAndHold("full@remote.example"); })
      .Anchor({"empty", "a start and a hold into a folder of none", bench::kOneProcess, bench::kFlushed},
              [&] { inst.StartAndHold("empty@remote.example"); })
      .BeforeSide([&](size_t side) {
        // The anchor's root holds no full folder.
        const std::string in = inst.root + "/" + inst.full;
        if (side == 0 && std::filesystem::exists(inst.aside)) std::filesystem::rename(inst.aside, in);
        if (side == 1 && std::filesystem::exists(in)) std::filesystem::rename(in, inst.aside);
      })
      .Run(state);
}
BENCHMARK(BM_HoldIntoAFolderOf100000)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace
