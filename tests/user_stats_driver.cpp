// user_stats_driver - runs the statistics files' writer and the statistics
// report over an installation laid out by user_stats_check.py, which
// checks the files and the report with its own reader and Python's csv
// module.
//
//   user_stats_driver export <root> <accounts file> <from> <to> <filter> <out file> <mode>
//   user_stats_driver add <root> <accounts file> <mailbox field> <yyyy/mm/dd> <six increments>
//
// <root> is an existing absolute folder: the installation folder, with the
// configuration in "config/" and the mail folder "mail/" (the mailbox
// folders, statistics and message files are the script's). Each line of
// the accounts file is one account: domain, account kind (decimal), alias
// list and mailbox folder field, separated by TABs; the driver makes the
// domain table and each domain's "users.cfg" from them. "add" sets a manual
// clock to noon of the date (in the process's TZ) and adds the increments
// to the account whose mailbox folder field is given. Exit status 0 on
// success, 1 when the operation reported failure, 2 on a usage or input
// error.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/date_time.h"
#include "base/files/paths.h"
#include "store/accounts/account_record.h"
#include "store/accounts/mailbox_names.h"
#include "store/accounts/user_stats.h"
#include "store/config/config.h"
#include "store/config/locks.h"
#include "store/config/scramble.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"

namespace {

struct AccountLine {
  std::string domain;
  uint8_t kind = 0;
  std::string aliases;
  std::string mailbox_field;
};

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string f;
  while (std::getline(in, f, '\t')) fields.push_back(f);
  return fields;
}

bool ReadAccounts(const std::string& file, std::vector<AccountLine>& out) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f = SplitTabs(line);
    if (f.size() != 4) return false;
    out.push_back({f[0], static_cast<uint8_t>(std::atoi(f[1].c_str())), f[2], f[3]});
  }
  return true;
}

store::UserRecord Record(const AccountLine& a) {
  store::UserRecord r;
  r.SetByte(store::user_offset::kAccountType, a.kind);
  r.SetText(store::user_offset::kAliases, store::kAliasesCapacity, a.aliases);
  r.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity, a.mailbox_field);
  return r;
}

// The configuration in memory: folders, the mail folder setting, the domain
// table; and each domain's "users.cfg" on disk.
bool SetUp(const std::string& root, const std::vector<AccountLine>& accounts) {
  store::CreateLocks(true);
  store::SetInstallFolders(base::StoredPath(root));
  const base::FieldDef* mail = store::SettingsRecord::FieldById(23);
  store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
    s.SetText(mail->offset, mail->capacity, base::StoredPath(root) + "\\mail\\");
    return 0;
  });
  std::map<std::string, std::string> files;
  std::vector<std::string> order;
  for (const AccountLine& a : accounts) {
    if (files.find(a.domain) == files.end()) {
      order.push_back(a.domain);
      files[a.domain];
    }
    store::UserRecord r = Record(a);
    store::ScrambleBuffer(r.span(), 0);
    files[a.domain].append(reinterpret_cast<const char*>(r.data()), store::kUserRecordSize);
  }
  for (const std::string& domain : order) {
    if (!store::AddDomainEntry(domain)) return false;
    const std::string folder = root + "/config/" + domain;
    mkdir((root + "/config").c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    std::ofstream out(folder + "/users.cfg", std::ios::binary | std::ios::trunc);
    out << files[domain];
    if (!out) return false;
  }
  return true;
}

int Usage() {
  std::cerr << "usage: user_stats_driver export <root> <accounts> <from> <to> <filter> <out> <mode>\n"
               "       user_stats_driver add <root> <accounts> <mailbox field> <yyyy/mm/dd> <6 increments>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  tzset();
  const std::string command = argv[1];
  const std::string root = argv[2];
  std::vector<AccountLine> accounts;
  if (!ReadAccounts(argv[3], accounts)) {
    std::cerr << "cannot read the accounts file " << argv[3] << "\n";
    return 2;
  }
  if (!SetUp(root, accounts)) {
    std::cerr << "cannot lay out the configuration\n";
    return 2;
  }

  if (command == "export" && argc == 9) {
    return store::ExportUserStatistics(argv[4], argv[5], argv[6], argv[7], std::atoi(argv[8])) ? 0 : 1;
  }
  if (command == "add" && argc == 12) {
    const AccountLine* account = nullptr;
    for (const AccountLine& a : accounts) {
      if (a.mailbox_field == argv[4]) account = &a;
    }
    const base::DateTime day = store::ParseSlashDate(argv[5]);
    if (account == nullptr || day == 0) return Usage();
    base::ManualClock clock;
    clock.SetWallUnix(base::DateTimeToUnixLocal(day + 0.5));
    base::ScopedClock use(clock);
    store::UserStatIncrements inc;
    inc.received = std::atoi(argv[6]);
    inc.sent = std::atoi(argv[7]);
    inc.sent_out = std::atoi(argv[8]);
    inc.received_bytes = std::atoi(argv[9]);
    inc.sent_bytes = std::atoi(argv[10]);
    inc.sent_out_bytes = std::atoi(argv[11]);
    return store::UpdateUserStatistics(Record(*account), inc) ? 0 : 1;
  }
  return Usage();
}
