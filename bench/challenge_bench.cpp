// CheckChallenge for senders with a known state ("1"), 10 000 messages per
// pass over 100 000 sender states in db.so on SQLite, beside Python's
// sqlite3 module making the same look-ups on the same file (a process that
// stays up). Each iteration times one pass of ours and then one of Python,
// interleaved; the counters give both rates and the ratio. Before timing,
// both sides must find every sender genuine.
//
//   cmake -DMAILSUITE_BENCH=ON ... && build/bench/challenge_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "antispam/challenge_response.h"
#include "antispam/spam_settings.h"
#include "base/bench_support.h"
#include "base/system_unit.h"
#include "base/test_support.h"
#include "bench/message_corpus.h"
#include "dbstore/sql_backend.h"
#include "delivery/connection.h"
#include "store/account_file.h"
#include "store/config.h"
#include "store/config_for_test.h"
#include "store/db_library.h"
#include "store/domains.h"
#include "store/settings_record.h"

namespace {

using base::Require;

constexpr int kStates = 100000, kLookups = 10000, kOwners = 100;

std::string Sender(int i) { return "known" + std::to_string(i) + "@remote.example"; }
std::string Owner(int i) { return "user" + std::to_string(i % kOwners) + "@example.com"; }

struct Installation {
  base::TempDirForTest dir;
  std::string db;
  std::string message;

  Installation() {
    store::FreshConfigForTest(dir.path());
    const base::FieldDef* mode = store::SettingsRecord::FieldById(117);
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.Set(*mode, int64_t{1});  // accounts in "users.cfg"
      return 0;
    });
    store::ClearDomains();
    Require(store::AddDomainEntry("example.com"), "domain");
    store::DomainRecord d{};
    base::StoreShortText(d, 0, 56, "example.com");
    Require(store::WriteDomainRecord(d, store::LookupDomainIndex("example.com", true)), "domain record");
    for (int i = 0; i < kOwners; ++i) {
      store::UserRecord r;
      r.SetByte(store::user_offset::kAccountType, store::kUserAccount);
      r.SetText(store::user_offset::kAliases, store::kAliasesCapacity, "user" + std::to_string(i));
      Require(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), r, -1, false), "account");
    }
    antispam::LoadSpamSettings("", false);
    db = dir.path() + "/states.db";
    antispam::SpamSettings s;
    s.spam_challenge = true;
    s.spam_challenge_connection = db;
    s.spam_challenge_groupware = false;
    antispam::SetSpamSettingsForTest(s);
    std::filesystem::create_symlink(MAILSUITE_DB_SO, dir.path() + "/db.so");
    Require(store::LoadDBLibrary(store::TheConfig().GetFolders().install), "db.so loads");
    Require(antispam::AddChallengeSender(Owner(0), Sender(0), "1"), "the tables are made");
    auto sql = dbstore::OpenBackend(db, dir.path() + "/");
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
    message = dir.path() + "/m.eml";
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
    c.is_spam = true;
    bool withhold = false, refuse = false;
    genuine += antispam::CheckChallenge(c, withhold, refuse, false) && !c.is_spam;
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
  double ours_total = 0, python_total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(OursPass(inst));
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(ours);
    ours_total += ours;
    python_total += Parse(python.Pass()).seconds;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_checks_per_s"] = kLookups * n / ours_total;
  state.counters["python_lookups_per_s"] = kLookups * n / python_total;
  state.counters["python_over_ours"] = python_total / ours_total;
  std::cout << "CheckChallenge, known senders, " << kStates << " states: ours " << kLookups * n / ours_total
            << " checks/s, Python sqlite3 " << kLookups * n / python_total
            << " look-ups/s; Python/ours = " << python_total / ours_total << "\n";
}
BENCHMARK(BM_CheckChallengeKnownSenders)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
