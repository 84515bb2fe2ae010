// Account exports on many threads while other threads delete and add the
// domains in front of theirs.
//
// Four domains stay for the whole run; each has two threads that add
// accounts named after it, and one of them also saves and deletes its own
// accounts. Readers list and load accounts of every domain. Meanwhile a
// churn thread deletes domains that lie before the four in the table and
// adds new ones behind them, and another saves the configuration, so every
// domain's index keeps changing. Every account must end in the domain it was
// added to: the readers check each account they see, and at the end the
// independent reader (tests/account_layout.py) decodes every "users.cfg"
// and must find exactly the accounts each domain's threads kept. Run in the
// thread-sanitizer build too (build-thread).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/account_exports.h"
#include "api/domain_exports.h"
#include "api/library.h"
#include "api/test_installation.h"
#include "base/test_support.h"
#include "tests/run_capture.h"

namespace api {
namespace {

constexpr int kDomains = 4;
#if defined(__SANITIZE_THREAD__)
constexpr int kAddsPerThread = 15;  // the thread sanitizer runs the same roads many times slower
#else
constexpr int kAddsPerThread = 60;
#endif

std::string Kept(int d) { return "keep" + std::to_string(d) + ".test"; }
// Aliases carry their domain's number: "k<domain>x<thread>x<n>".
std::string Alias(int d, int t, int n) {
  return "k" + std::to_string(d) + "x" + std::to_string(t) + "x" + std::to_string(n);
}
int DomainOfAlias(const std::string& alias) { return alias.size() > 1 ? alias[1] - '0' : -1; }

std::vector<std::string> Split(const char* buf, int32_t n) {
  std::vector<std::string> out;
  for (int32_t at = 0; at < n && buf[at] != '\0';) {
    out.emplace_back(buf + at);
    at += static_cast<int32_t>(out.back().size()) + 1;
  }
  return out;
}

int32_t AddDomainNamed(const std::string& name) {
  std::vector<std::byte> rec(913);
  return AddDomainImpl(name.c_str(), rec.data(), 913);
}

std::vector<std::byte> Account(const std::string& alias) {
  std::vector<std::byte> rec(kAccountRecordLength);
  EXPECT_EQ(SetUserSettingImpl(rec.data(), kAccountRecordLength, 3, alias.data(), static_cast<int32_t>(alias.size())),
            0);
  const std::string password = "Pw-" + alias + "!";
  EXPECT_EQ(
      SetUserSettingImpl(rec.data(), kAccountRecordLength, 33, password.data(), static_cast<int32_t>(password.size())),
      0);
  return rec;
}

TEST(AccountRaceTest, EveryAccountStaysInTheDomainItWasAddedTo) {
  TestInstallation inst;
  ASSERT_EQ(InitLibrary(inst.path()), 0);
  int churn_id = 0;
  std::vector<std::string> churn;  // churn domains in table order, owned by the churn thread after the start
  for (int i = 0; i < 6; ++i) {
    churn.push_back("c" + std::to_string(churn_id++) + ".test");
    ASSERT_EQ(AddDomainNamed(churn.back()), 0);
  }
  for (int d = 0; d < kDomains; ++d) ASSERT_EQ(AddDomainNamed(Kept(d)), 0);

  std::atomic<int> wrong{0}, failed{0};
  std::atomic<bool> stop{false};
  // Writers go on past their adds until the churn has changed the table
  // this often, so fast adds cannot finish before the table moves.
  constexpr int kMinChurns = 5;
  std::atomic<int> churns{0};
  std::mutex report_mu;
  std::vector<std::string> reports;
  auto report = [&](const std::string& what) {
    ++wrong;
    std::lock_guard lock(report_mu);
    if (reports.size() < 20) reports.push_back(what);
  };
  // What each writer thread kept: [domain][thread] -> aliases.
  std::vector<std::vector<std::set<std::string>>> kept(kDomains, std::vector<std::set<std::string>>(2));

  std::vector<std::thread> threads;
  for (int d = 0; d < kDomains; ++d) {
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, d, t] {
        std::mt19937 rng(static_cast<unsigned>(d * 10 + t));
        const std::string domain = Kept(d);
        std::set<std::string>& mine = kept[static_cast<size_t>(d)][static_cast<size_t>(t)];
        for (int n = 0; n < kAddsPerThread || churns.load() < kMinChurns; ++n) {
          const std::string alias = Alias(d, t, n);
          std::vector<std::byte> rec = Account(alias);
          if (AddUserImpl(domain.c_str(), rec.data(), kAccountRecordLength) != 0) {
            ++failed;
            continue;
          }
          mine.insert(alias);
          if (t != 0 || rng() % 3 != 0) continue;
          // Thread 0 alone deletes and saves in its domain, so the index it
          // finds stays the account's until it acts (the other thread only
          // appends).
          const std::string victim = *std::next(mine.begin(), static_cast<long>(rng() % mine.size()));
          const int32_t index = GetUserIndexImpl(domain.c_str(), victim.c_str());
          if (index < 0) {
            report("thread 0 of " + domain + " lost " + victim);
            continue;
          }
          if (rng() % 2 == 0) {
            if (DeleteUserImpl(domain.c_str(), index) != 0) ++failed;
            mine.erase(victim);
          } else {
            std::vector<std::byte> got(kAccountRecordLength);
            if (LoadUserImpl(domain.c_str(), index, got.data(), kAccountRecordLength) != kAccountRecordLength) {
              ++failed;
              continue;
            }
            const std::string comment = "saved";
            (void)SetUserSettingImpl(got.data(), kAccountRecordLength, 5, comment.data(), 5);
            if (SaveUserImpl(domain.c_str(), index, got.data(), kAccountRecordLength) != 0) ++failed;
          }
        }
      });
    }
  }
  // Readers: every account seen in a domain must be named after it.
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      std::vector<char> buf(1 << 16);
      std::vector<std::byte> rec(kAccountRecordLength);
      for (int round = 0; !stop.load(); ++round) {
        const int d = (r + round) % kDomains;
        const std::string domain = Kept(d);
        const int32_t n = GetUserListImpl(domain.c_str(), buf.data(), static_cast<int32_t>(buf.size()));
        if (n < 0) {
          report("GetUserList of " + domain + " answered " + std::to_string(n));
          continue;
        }
        for (const std::string& alias : Split(buf.data(), n)) {
          if (DomainOfAlias(alias) != d) report(alias + " listed in " + domain);
        }
        const int32_t count = GetUserCountImpl(domain.c_str());
        if (count > 0 && LoadUserImpl(domain.c_str(), count - 1, rec.data(), kAccountRecordLength) > 0) {
          char alias[300] = {};
          (void)GetUserSettingImpl(rec.data(), kAccountRecordLength, 3, alias, sizeof alias - 1);
          const std::string first(alias, strcspn(alias, ";"));
          if (DomainOfAlias(first) != d) report(first + " loaded from " + domain);
        }
      }
    });
  }
  // The churn: domains before the four go, new ones come behind them.
  std::thread churner([&] {
    while (!stop.load()) {
      if (!churn.empty()) {
        const int32_t index = GetDomainIndexImpl(churn.front().c_str());
        if (index < 0 || DeleteDomainImpl(index) != 0) report("the churn could not delete " + churn.front());
        churn.erase(churn.begin());
      }
      churn.push_back("c" + std::to_string(churn_id++) + ".test");
      if (AddDomainNamed(churn.back()) != 0) report("the churn could not add " + churn.back());
      (void)SaveConfigNow();
      ++churns;
    }
  });
  for (size_t i = 0; i < static_cast<size_t>(kDomains) * 2; ++i) threads[i].join();
  stop = true;
  for (size_t i = static_cast<size_t>(kDomains) * 2; i < threads.size(); ++i) threads[i].join();
  churner.join();

  EXPECT_EQ(wrong.load(), 0) << [&] {
    std::string all;
    for (const std::string& s : reports) all += s + "\n";
    return all;
  }();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GE(churns.load(), kMinChurns) << "the table changed while the accounts were written";

  // The independent reader: each domain's file holds exactly what its
  // threads kept, in no other domain.
  for (int d = 0; d < kDomains; ++d) {
    std::string out;
    const std::string file = inst.file("config/" + Kept(d) + "/users.cfg");
    ASSERT_EQ(RunCapturing({MAILSUITE_PYTHON, MAILSUITE_SOURCE_DIR "/tests/account_layout.py", "decode", file}, &out), 0)
        << out;
    std::set<std::string> want = kept[static_cast<size_t>(d)][0];
    want.insert(kept[static_cast<size_t>(d)][1].begin(), kept[static_cast<size_t>(d)][1].end());
    std::set<std::string> found;
    size_t records = 0;
    for (size_t at = out.find("\"Aliases\": \""); at != std::string::npos; at = out.find("\"Aliases\": \"", at + 1)) {
      const size_t start = at + 12;
      found.insert(out.substr(start, out.find('"', start) - start));
      ++records;
    }
    EXPECT_EQ(records, found.size()) << Kept(d) << ": an account is there twice";
    EXPECT_EQ(found, want) << Kept(d);
  }
}

}  // namespace
}  // namespace api
