// crash_driver.cpp - a host program that changes an installation through the
// flat exports of libapi.so without pause, for a test that kills it at
// random moments (tests/crash_safety_test.cpp).
//
//   crash_driver INSTALL SEED FIRST_ID [a|b]
//
// Loads INSTALL with Init, writes "READY" and waits for one byte on stdin;
// then loops over SaveConfig (after a change of setting 11), AddUser,
// DeleteUser, AddDomain and DeleteDomain, chosen by SEED. With "a" or "b"
// the host is one of two that write at once: it changes only domains whose
// names start with its letter (and their accounts); "b" changes setting
// 354 instead of 11 and deletes no domain, so the other host's domains keep
// their places in the table. Each change is
// announced before it starts and its result after it ends, one line each
// on stdout, written straight to the descriptor so that a kill loses no
// line that was written:
//   B save NAME            setting 11 := NAME, then SaveConfig
//   B adduser DOMAIN ALIAS
//   B deluser DOMAIN INDEX ALIAS
//   B adddomain NAME MARKER   (MARKER is text 0 of its record)
//   B deldomain INDEX NAME
//   E RESULT
// New names are made from FIRST_ID upwards, so runs never reuse one.
// Exits 1 (after an "X reason" line) when the installation does not load.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api.h"
#include "driver_output.h"

namespace {

std::vector<std::string> DomainList() {
  std::vector<char> buffer(1 << 16);
  const int32_t n = GetDomainList(buffer.data(), static_cast<int32_t>(buffer.size()));
  return n < 0 ? std::vector<std::string>{} : ZeroSeparatedNames(buffer, n);
}

std::vector<std::string> UserList(const std::string& domain) {
  std::vector<char> buffer(1 << 20);
  const int32_t n = GetUserList(domain.c_str(), buffer.data(), static_cast<int32_t>(buffer.size()));
  return n < 0 ? std::vector<std::string>{} : ZeroSeparatedNames(buffer, n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: crash_driver INSTALL SEED FIRST_ID [a|b]\n");
    return 2;
  }
  const std::string host = argc == 5 ? argv[4] : "";
  const std::string prefix = host.empty() ? "d" : host;
  const int32_t setting = host == "b" ? 354 : 11;
  const bool deletes_domains = host != "b";
  const std::string install = argv[1];
  std::mt19937 rng(static_cast<uint32_t>(std::stoul(argv[2])));
  uint64_t next_id = std::stoull(argv[3]);
  if (Init(install.c_str()) != API_OK) {
    Say("X Init failed");
    return 1;
  }
  std::vector<std::string> domains;
  for (const std::string& d : DomainList()) {
    if (host.empty() || d.rfind(prefix, 0) == 0) domains.push_back(d);
  }
  std::vector<std::vector<std::string>> accounts;
  for (const std::string& d : domains) accounts.push_back(UserList(d));
  Say("READY");
  char go = 0;
  if (read(0, &go, 1) != 1) return 0;

  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (;;) {
    const unsigned roll = rng() % 100;
    const std::string id = std::to_string(next_id++);
    if (roll < 15) {
      const std::string name = "host-" + id;
      Say("B save " + name);
      int32_t r = SetConfigSetting(setting, name.data(), static_cast<int32_t>(name.size()));
      if (r == API_OK) {
        SaveConfig();
        Say("E 0");
      } else {
        Say("E " + std::to_string(r));
      }
    } else if (roll < 30 && domains.size() < 6) {
      const std::string name = prefix + id + ".test", marker = "m" + id;
      unsigned char rec[API_DOMAIN_SIZE] = {};
      (void)SetDomainSetting(rec, API_DOMAIN_SIZE, 0, marker.data(), static_cast<int32_t>(marker.size()));
      Say("B adddomain " + name + " " + marker);
      const int32_t r = AddDomain(name.c_str(), rec, API_DOMAIN_SIZE);
      Say("E " + std::to_string(r));
      if (r == API_OK) {
        domains.push_back(name);
        accounts.emplace_back();
      }
    } else if (roll < 40 && domains.size() > 2 && deletes_domains) {
      // K is the place among this host's domains; the table's is looked up
      // (the other host only appends).
      const size_t k = pick(domains.size());
      Say("B deldomain " + std::to_string(k) + " " + domains[k]);
      const int32_t r = DeleteDomain(GetDomainIndex(domains[k].c_str()));
      Say("E " + std::to_string(r));
      if (r == API_OK) {
        domains.erase(domains.begin() + static_cast<std::ptrdiff_t>(k));
        accounts.erase(accounts.begin() + static_cast<std::ptrdiff_t>(k));
      }
    } else if (!domains.empty()) {
      const size_t k = pick(domains.size());
      std::vector<std::string>& list = accounts[k];
      if (roll < 75 && list.size() < 30) {
        const std::string alias = "u" + id;
        unsigned char rec[API_ACCOUNT_SIZE] = {};
        (void)SetUserSetting(rec, API_ACCOUNT_SIZE, 3, alias.data(), static_cast<int32_t>(alias.size()));
        const std::string password = "Pw-" + id + "!";
        (void)SetUserSetting(rec, API_ACCOUNT_SIZE, 33, password.data(), static_cast<int32_t>(password.size()));
        Say("B adduser " + domains[k] + " " + alias);
        const int32_t r = AddUser(domains[k].c_str(), rec, API_ACCOUNT_SIZE);
        Say("E " + std::to_string(r));
        if (r == API_OK) list.push_back(alias);
      } else if (!list.empty()) {
        const size_t i = pick(list.size());
        Say("B deluser " + domains[k] + " " + std::to_string(i) + " " + list[i]);
        // The index of a look-up: one this host handed out before names the
        // account it named then (its own delete leaves it naming that one).
        const int32_t r = DeleteUser(domains[k].c_str(), GetUserIndex(domains[k].c_str(), list[i].c_str()));
        Say("E " + std::to_string(r));
        if (r == API_OK) list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
}
