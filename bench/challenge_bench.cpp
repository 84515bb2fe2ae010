// CheckChallenge for senders with a known state ("1"), 10 000 messages per
// pass over 100 000 sender states in db.so on SQLite, beside Python's
// sqlite3 module making the same look-ups on the same file (a process that
// stays up and times its own pass), both reading only. The passes take
// turns (bench_support.h); the ratio is Python's time over ours. Before
// timing, both sides must find every sender genuine.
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
#include "bench/bench_support.h"
#include "bench/message_corpus.h"
#include "dbstore/sql_backend.h"
#include "delivery/connection.h"
#include "store/db_library.h"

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

}  // namespace
