/*
 * Runs account migration against a scratch configuration and mail folder, with a scripted pipe in
 * place of the POP3 component's window so that wake-ups can be read back as data. A typical test
 * stores records in "migrate.dat", lays out downloaded messages and an id file, fills a client
 * connection by hand and passes it to FinishMigratedAccount. It then reads the outcome from disk:
 * accounts, mailbox contents, the rewritten list, "migrate.err" and the log. The statistics
 * counters belong to the process and the error file is only appended to, so both must be cleared
 * before a check of exact values.
 */
#include "delivery/download/migration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/mailbox_for_test.h"
#include "net/components.h"
#include "net/fake_pipe_server_for_test.h"
#include "platform/run_dir.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_folders.h"
#include "store/accounts/account_record.h"
#include "store/domains/domains.h"
#include "store/domains/remote_accounts.h"

namespace delivery {
namespace {

// The helpers come in pairs: Downloaded and Connection must be given the same folder name, because
// one creates the files that the other's path fields point to. Stored, Accounts and MigrateErr
// read the disk again on each call, so a result taken before an action has to be fetched anew
// after it.
class MigrationTest : public MailboxTest {
 protected:
  // The base set-up runs first because config() and mail() are used below it. The pipe must be
  // listening before a test calls anything that posts WM_WAKEUP, or the message would have no
  // receiver to record it.
  void SetUp() override {
    MailboxTest::SetUp();
    // Counts left by an earlier test in the same process would otherwise be added to this one's.
    ResetMigrationStatsForTest();
    auto path = platform::WindowSocketPath(net::GetComponentWindowClass(net::kComponentPop3));
    ASSERT_TRUE(path);
    pop3_ = std::make_unique<net::ScriptedPipe>(*path, 20, "");
    ASSERT_TRUE(pop3_->listening());
    // Each domain gets a folder under both roots. "elsewhere.net" gets none, which is what lets a
    // later test use it as a domain that is not served here.
    for (const char* d : {"example.com", "example.org"}) {
      ASSERT_TRUE(base::ForceDirectories(config() + "/" + d));
      ASSERT_TRUE(base::ForceDirectories(mail() + "/" + d));
    }
  }
  // Undoes SetUp in reverse: the pipe goes before the base fixture's surroundings do.
  void TearDown() override {
    pop3_.reset();
    MailboxTest::TearDown();
  }

  // The wParams of the WM_WAKEUP messages posted to the POP3 window, waiting
  // up to a second for `at_least`.
  std::vector<uint32_t> Wakeups(size_t at_least) {
    // The pipe keeps every request since SetUp, so each round rebuilds the list from the start
    // instead of adding to it. The result is therefore cumulative over the whole test. After 100
    // rounds of 10 ms it returns what it has, so a missing message shows up as a failed comparison
    // and not as a hang.
    std::vector<uint32_t> out;
    for (int i = 0; i < 100; ++i) {
      out.clear();
      for (const std::string& r : pop3_->requests()) {
        // Only 20-byte requests are read as posted messages: the message number lies at bytes 4-7
        // and the wParam at 8-11. The length check also keeps both copies inside the string, and
        // memcpy avoids reading a uint32_t from an unaligned address.
        if (r.size() != 20) continue;
        uint32_t msg, wparam;
        std::memcpy(&msg, r.data() + 4, 4);
        std::memcpy(&wparam, r.data() + 8, 4);
        if (msg == net::WM_WAKEUP) out.push_back(wparam);
      }
      // Waiting ends at the first round with enough messages, so a surplus one is noticed only if
      // it has arrived by then.
      if (out.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  // Fills the fields directly instead of going through MigrationRecordFromLine, which fixes State
  // at 1 and has no item for the address. The tests need State 0 and 2 and a chosen address as
  // well.
  static MigrationRecord Record(const std::string& login, const std::string& password, uint8_t state,
                                const std::string& target, const std::string& address = "") {
    MigrationRecord r;
    r.SetLogin(login);
    r.SetPassword(password);
    r.SetState(state);
    r.SetTarget(target);
    r.SetAddress(address);
    return r;
  }
  // Parses the file itself, so a test sees what was really written and not what an update function
  // reported.
  std::vector<MigrationRecord> Stored() const {
    return ParseMigrationFile(base::ReadFileForTest(config() + "/migrate.dat"));
  }

  // A connection of a migration thread for `login` whose messages were
  // downloaded into mail/migrate/<folder>.
  net::ClientConnection Connection(const std::string& login, const std::string& password, const std::string& folder) {
    // The two paths look alike but have different roots: for folder "john" the id file is
    // migrate/john.uidl under the configuration folder, while the messages are in migrate/john/
    // under the mail folder. Both are written in the stored form with backslashes. The protocol
    // byte is left alone, so a test of an IMAP source must set it itself.
    net::ClientConnection c;
    c.account.SetText(store::remote_offset::kRemoteUser, 127, login);
    c.account.SetText(store::remote_offset::kRemotePassword, 127, password);
    c.account.SetText(store::remote_offset::kWorkFileBase, 255, "migrate\\" + folder + ".uidl");
    c.account.SetText(store::remote_offset::kDownloadTarget, 255, "migrate\\" + folder + "\\");
    return c;
  }
  std::string Download(const std::string& folder) const { return mail() + "/migrate/" + folder; }
  // Three downloaded messages, an unrelated file and the id file.
  void Downloaded(const std::string& folder) {
    // The digit i keeps the three names apart, and the ending "p.tmp" is what marks a file as a
    // message. "notes.txt" lacks that ending, so it is not counted as one; the first-download test
    // expects the folder to go even with this file in it.
    for (int i = 1; i <= 3; ++i) {
      base::PutFileForTest(Download(folder) + "/2026121501000" + std::to_string(i) + "0000p.tmp",
                             "Subject: m" + std::to_string(i) + "\r\n\r\nbody " + std::to_string(i) + "\r\n");
    }
    base::PutFileForTest(Download(folder) + "/notes.txt", "kept");
    base::PutFileForTest(config() + "/migrate/" + folder + ".uidl", "id1 1 2\r\n");
  }
  // The contents of the messages ("p.tmp" / ".imap") in `folder`, sorted.
  static std::vector<std::string> Messages(const std::string& folder, const std::string& extension) {
    // Compares by content and sorts it, so the check depends neither on the names the files have
    // after the move nor on the order of the directory listing.
    std::vector<std::string> out;
    for (const std::string& f : Files(folder, extension)) out.push_back(base::ReadFileForTest(folder + "/" + f));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The accounts of `domain`.
  static std::vector<store::UserRecord> Accounts(const std::string& domain) {
    // The first read is made for its return value, which serves as the number of accounts; the
    // record it fills is overwritten in the loop. A record is taken only if its own read returns
    // more than i, so an index the list no longer covers adds nothing.
    std::vector<store::UserRecord> out;
    const int32_t d = store::LookupDomainIndex(domain, true);
    store::UserRecord r;
    const int32_t n = store::ReadUserRecord(d, r, 0);
    for (int32_t i = 0; i < n; ++i) {
      if (store::ReadUserRecord(d, r, i) > i) out.push_back(r);
    }
    return out;
  }
  std::string MigrateErr() const { return base::ReadFileForTest(config() + "/migrate.err"); }
  // The first download of `login` into example.com finished (the local
  // parts found in its messages: `local_parts`), its messages downloaded
  // into mail/migrate/<folder>; migrate.err and the counters fresh before.
  bool FinishFirstDownload(const std::string& login, const std::string& local_parts, const std::string& folder) {
    (void)::unlink((config() + "/migrate.err").c_str());
    // The counters and the error file start fresh for each call, so a caller looping over cases
    // can expect accounts_failed to be exactly 1 and compare the whole error text.
    ResetMigrationStatsForTest();
    Downloaded(folder);
    net::ClientConnection c = Connection(login, "pw-remote", folder);
    // The local parts are a list in which each item ends with ";", and they matter only while
    // setting 370 is on. No record is stored for the login by this helper, so a case expected to
    // succeed also shows that an account can be made without one.
    c.migrated_local_parts = local_parts;
    c.migrated_domain = "example.com";
    return FinishMigratedAccount(c, net::RunMode::kMigrate);
  }

  // Held by pointer because the socket path is known only in SetUp and the pipe has to close at a
  // chosen point in TearDown.
  std::unique_ptr<net::ScriptedPipe> pop3_;
};

TEST_F(MigrationTest, AddsSingleAndBulkAccounts) {
  // This is what makes Protocol 1 in every record checked below.
  SetSetting(373, 2);  // the source speaks IMAP
  EXPECT_TRUE(MigrateMessages(true, "john", "s3cret", "example.com", ""));
  EXPECT_TRUE(MigrateMessages(true, "mary", "pw", "m.smith@example.org", ""));
  const std::string bulk = root() + "/bulk.txt";
  // Five lines with text or blanks give three records. The blank line and the one of spaces are
  // skipped, and ":x:y" is dropped for its empty login without stopping the lines before it. CR LF
  // and bare LF both end a line.
  base::PutFileForTest(bulk, "  ann : a1 : example.com \r\n\r\n   \nbob:b2:bob@example.org\nann:other:example.org\n:x:y\n");
  EXPECT_TRUE(MigrateMessages(false, "", "", "", bulk));
  EXPECT_TRUE(MigrateMessages(false, "", "", "", root() + "/missing.txt")) << "always true";

  // The order matters: records are appended, so the two single calls come first and the three
  // lines of the bulk file follow in file order.
  struct Want {
    const char* login;
    const char* password;
    const char* target;
  } want[] = {
      {"john", "s3cret", "john@example.com"},  // a target without "@" is login@target
      {"mary", "pw", "m.smith@example.org"},    // one with "@" stays
      {"ann", "a1", "ann@example.com"},         // items trimmed
      {"bob", "b2", "bob@example.org"},
      {"ann", "other", "ann@example.org"},      // the same login again: a second record
  };
  std::vector<MigrationRecord> stored = Stored();
  ASSERT_EQ(stored.size(), std::size(want));
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].Login(), want[i].login) << i;
    EXPECT_EQ(stored[i].Password(), want[i].password) << i;
    EXPECT_EQ(stored[i].Target(), want[i].target) << i;
    EXPECT_EQ(stored[i].State(), 1) << i;
    EXPECT_EQ(stored[i].Protocol(), 1) << i;
  }
  struct stat st{};
  // The mask removes the file type bits and leaves the permissions: owner read and write, nothing
  // for group and others, since the list holds passwords.
  ASSERT_EQ(stat((config() + "/migrate.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::ReadFileForTest(config() + "/migrate.dat").find("s3cret"), std::string::npos)
      << "the password is stored scrambled";
  // Four calls give four wake-ups. The bulk file with three accounts wakes the component once, not
  // once per record, and the missing file still counts as a call.
  EXPECT_EQ(Wakeups(4), (std::vector<uint32_t>{2, 2, 2, 2})) << "every call wakes the POP3 component";

  // Look-ups and updates hit the first record of the login whose password
  // matches too.
  MigrationRecord found;
  // "ANN" matches the logins of records 2 and 4 because case is ignored, but record 2 has password
  // "a1", so the search goes on to record 4.
  ASSERT_TRUE(FindMigrationRecord("ANN", "other", found));
  EXPECT_EQ(found.Target(), "ann@example.org");
  EXPECT_FALSE(FindMigrationRecord("ann", "A1", found)) << "passwords compare exactly";
  ASSERT_TRUE(UpdateMigrationRecord("ann", "other", 2, "ann@example.net"));
  // Index 2 is ann with "a1" and index 4 is ann with "other". The first must be untouched: an
  // update that went by login alone would have changed it instead.
  stored = Stored();
  EXPECT_EQ(stored[2].State(), 1);
  EXPECT_EQ(stored[4].State(), 2);
  EXPECT_EQ(stored[4].Target(), "ann@example.net");
  // An unknown login and an empty one both end without a write; the empty login is refused even
  // though it could be compared.
  EXPECT_FALSE(UpdateMigrationRecord("nobody", "x", 2, "t"));
  EXPECT_FALSE(UpdateMigrationRecord("", "", 2, "t"));
}

TEST_F(MigrationTest, FinishReportsTheStatesAndWakesThePop3Component) {
  // A single State 0 decides the answer whatever the others hold: {2, 0, 1} gives 1 with one
  // wake-up. Without a 0, any record short of State 2 gives 0 and a second wake-up, as {2, 1}
  // does. No records at all counts as finished.
  struct Case {
    std::vector<uint8_t> states;  // empty: no "migrate.dat"
    uint8_t want;
    std::vector<uint32_t> wakeups;
  } cases[] = {
      {{}, 2, {1}},
      {{2, 1}, 0, {1, 2}},
      {{2, 0, 1}, 1, {1}},
      {{2, 2}, 2, {1}},
      {{1}, 0, {1, 2}},
  };
  // Counts the wake-ups of the cases already done, since the pipe never forgets them. After the
  // first two cases it is 1 + 2 = 3, so the third case compares from index 3 on.
  size_t seen = 0;
  for (const Case& c : cases) {
    (void)::unlink((config() + "/migrate.dat").c_str());
    std::vector<MigrationRecord> records;
    // The current size of the list makes the logins u0, u1, u2, so no two records of a case are
    // alike.
    for (uint8_t s : c.states) records.push_back(Record("u" + std::to_string(records.size()), "p", s, "t@x"));
    if (!records.empty()) {
      ASSERT_TRUE(AppendMigrationRecords(records));
    }
    EXPECT_EQ(MigrationFinish(), c.want) << ::testing::PrintToString(c.states);
    std::vector<uint32_t> all = Wakeups(seen + c.wakeups.size());
    // Guards the iterator arithmetic below: begin() + seen beyond the end would be undefined
    // behaviour, not a failed check.
    ASSERT_GE(all.size(), seen);
    EXPECT_EQ(std::vector<uint32_t>(all.begin() + static_cast<long>(seen), all.end()), c.wakeups)
        << ::testing::PrintToString(c.states);
    seen = all.size();
  }
}

TEST_F(MigrationTest, StatisticsBlock) {
  MigrationStats s;
  s.accounts_migrated = 1;
  s.messages_migrated = 2;
  s.aliases_created = 3;
  s.accounts_created = 4;
  s.accounts_failed = 5;
  // The two times are chosen for the rounding: cut toward zero, 46006.75 reports 46006 and -2.5
  // reports -2, where rounding down would give -3.
  s.reported_time = 46006.75;
  s.last_account_time = -2.5;
  const auto block = EncodeMigrationStats(s);
  // Little-endian throughout. The sixth group is the reserved word that puts the doubles at byte
  // 24. 46006.75 is 0x40E676D800000000 and -2.5 is 0xC004000000000000, each written with its
  // lowest byte first.
  EXPECT_EQ(base::HexForTest(std::span<const std::byte>(block)),
            "01000000" "02000000" "03000000" "04000000" "05000000" "00000000"
            "00000000d876e640" "00000000000004c0");
  // 16 bytes end right after the fourth counter, so the fifth and both times must read zero even
  // though the full block had values there. An empty reply decodes to all zeros instead of
  // failing.
  struct Case {
    size_t length;
    std::vector<uint32_t> want;  // ids 375..381
  } cases[] = {
      {16, {1, 2, 3, 4, 0, 0, 0}},   // the first four counters, the rest zero
      {40, {1, 2, 3, 4, 5, 46006, static_cast<uint32_t>(-2)}},
      {0, {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const MigrationStats d = DecodeMigrationStats(std::span<const std::byte>(block.data(), c.length));
    for (int32_t id = 375; id <= 381; ++id) {
      EXPECT_EQ(MigrationSettingValue(d, id), c.want[static_cast<size_t>(id - 375)]) << c.length << " id " << id;
    }
  }
  MigrationStats odd;
  odd.reported_time = std::numeric_limits<double>::quiet_NaN();
  odd.last_account_time = std::numeric_limits<double>::infinity();
  EXPECT_EQ(MigrationSettingValue(odd, 380), 0u) << "NaN reads 0";
  // Infinity has no integer value and converting it directly is undefined in C++. It is limited to
  // 9.2e18 first, just inside the int64_t range, and then only the low 32 bits are kept.
  EXPECT_EQ(MigrationSettingValue(odd, 381), static_cast<uint32_t>(static_cast<int64_t>(9.2e18)));
  // 374 is just below the range of statistics settings.
  EXPECT_EQ(MigrationSettingValue(odd, 374), 0u);
}

TEST_F(MigrationTest, FirstDownloadCreatesTheAccountAndMovesEverything) {
  SetSetting(370, 1);  // keep the local parts found in the messages
  SetSettingText(368, "migration.log");
  // The target already equals the one the migration will work out; the address is there to prove
  // that rewriting the record leaves the other fields alone.
  ASSERT_TRUE(AppendMigrationRecords(std::vector<MigrationRecord>{Record("John", "pw", 1, "john@example.com", "10.1.2.3")}));
  Downloaded("john");
  net::ClientConnection c = Connection("John", "pw", "john");
  // Two local parts become two aliases, which is why aliases_created is 2 below while
  // accounts_created is 1. The closing ";" does not survive into the stored alias list.
  c.migrated_local_parts = "john;j.doe;";
  c.migrated_domain = "example.com";
  // This number goes into the log line as it stands; the files in the folder are not what the log
  // counts.
  c.migrated_count = 3;

  ASSERT_TRUE(FinishMigratedAccount(c, net::RunMode::kMigrate));

  std::vector<store::UserRecord> accounts = Accounts("example.com");
  ASSERT_EQ(accounts.size(), 1u);
  const store::UserRecord& a = accounts[0];
  EXPECT_EQ(a.Aliases(), "john;j.doe");
  EXPECT_EQ(a.Name(), "John") << "first alias, first letter upper-cased";
  EXPECT_EQ(a.Password(), "pw");
  // The mailbox name keeps the spelling of the login, while the folder below comes from the first
  // alias, "john".
  EXPECT_EQ(a.Mailbox(), "John");
  EXPECT_EQ(a.MailboxFolder(), "example.com\\john\\");
  EXPECT_EQ(a.GetByte(store::user_offset::kMailboxType), 0);

  const std::string box = MailboxOf("john");
  EXPECT_EQ(Messages(box, "p.tmp"), (std::vector<std::string>{"Subject: m1\r\n\r\nbody 1\r\n",
                                                              "Subject: m2\r\n\r\nbody 2\r\n",
                                                              "Subject: m3\r\n\r\nbody 3\r\n"}));
  EXPECT_EQ(base::ReadFileForTest(box + "/migrateuidl.dat"), "id1 1 2\r\n") << "the id file moves along";
  EXPECT_FALSE(base::ExistsForTest(config() + "/migrate/john.uidl"));
  EXPECT_FALSE(base::ExistsForTest(Download("john"))) << "every message placed: the download folder goes";
  EXPECT_FALSE(base::ExistsForTest(config() + "/migrate.err"));

  std::vector<MigrationRecord> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  // State stays 1 after the first download, because only the final download may set it to 2;
  // MigrationFinish relies on that difference.
  EXPECT_EQ(stored[0].State(), 1);
  EXPECT_EQ(stored[0].Target(), "john@example.com");
  EXPECT_EQ(stored[0].Address(), "10.1.2.3") << "only State and Target change";

  const MigrationStats s = MigrationStatsNow();
  EXPECT_EQ(s.accounts_created, 1);
  EXPECT_EQ(s.accounts_migrated, 1);
  EXPECT_EQ(s.aliases_created, 2);
  EXPECT_EQ(s.accounts_failed, 0);
  // The exact time is unknown to the test. The bound only tells a real clock value from the 0 that
  // the reset left.
  EXPECT_GT(s.last_account_time, 40000.0);

  const std::string log = base::ReadFileForTest(config() + "/migration.log");
  EXPECT_TRUE(log.starts_with("[")) << log;
  // "[" is at index 0 and the eight hexadecimal digits fill 1 to 8, so "]" must be at 9.
  EXPECT_EQ(log.substr(9, 2), "] ") << log;
  EXPECT_TRUE(log.ends_with(" 'john@example.com' migrated, 3 messages\r\n")) << log;
  EXPECT_EQ(log.find("pw"), std::string::npos);

  // The final download: State 2, the record's own target, the id file deleted.
  base::PutFileForTest(config() + "/migrate/john.uidl", "id2 1 2\r\n");
  // The id file had to be written again above, because the first download moved it into the
  // mailbox. Now it must be deleted, not moved.
  net::ClientConnection last = Connection("John", "pw", "john");
  // Offset 64 carries the finished local address. The final download uses it as it is and works
  // out no domain or aliases.
  last.account.SetText(64, 191, "john@example.com");
  last.migrated_count = 1;
  // False is the success case here: true is kept for a first download that created an account.
  EXPECT_FALSE(FinishMigratedAccount(last, net::RunMode::kMigrateFinal));
  stored = Stored();
  EXPECT_EQ(stored[0].State(), 2);
  EXPECT_EQ(stored[0].Address(), "10.1.2.3");
  EXPECT_FALSE(base::ExistsForTest(config() + "/migrate/john.uidl"));
  EXPECT_TRUE(base::ReadFileForTest(config() + "/migration.log")
                  .ends_with(" 'john@example.com' migration finished, 1 additional messages\r\n"));
  EXPECT_EQ(Accounts("example.com").size(), 1u) << "no second account";
}

TEST_F(MigrationTest, DomainAliasesAndDefaults) {
  // A login that carries its domain: with settings 115 and 121 "%" becomes
  // "@", the domain is taken from it and the login is shortened; the stored
  // record is still found by the login it was added with.
  SetSetting(115, 1);
  SetSetting(121, 1);
  SetSetting(77, 1);
  // The two settings in this file reappear as mailbox type 1 and the size limit flag of the new
  // account, both checked below.
  base::PutFileForTest(config() + "/default.ini", "IMAP4=1\r\nLimitMailboxSize=1\r\n");
  ASSERT_TRUE(AppendMigrationRecords(std::vector<MigrationRecord>{Record("mary%example.org", "pw", 1, "x@y")}));
  Downloaded("mary");
  net::ClientConnection c = Connection("mary%example.org", "pw", "mary");
  c.migrated_local_parts = "other;";  // setting 370 off: not used
  // Competes with the domain inside the login and must lose: the account is expected in
  // example.org and example.com has to stay empty.
  c.migrated_domain = "example.com";
  ASSERT_TRUE(FinishMigratedAccount(c, net::RunMode::kMigrate));

  std::vector<store::UserRecord> accounts = Accounts("example.org");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].Aliases(), "mary");
  EXPECT_EQ(accounts[0].Name(), "Mary");
  EXPECT_EQ(accounts[0].Mailbox(), "mary");
  EXPECT_EQ(accounts[0].GetByte(store::user_offset::kMailboxType), 1) << "from the defaults file";
  EXPECT_EQ(accounts[0].GetByte(store::user_offset::kLimitMailboxSize), 1);
  EXPECT_TRUE(Accounts("example.com").empty());
  // Mailbox type 1: the messages are converted to the folder form.
  const std::string box = mail() + "/example.org/mary";
  EXPECT_TRUE(Files(box, "p.tmp").empty());
  EXPECT_EQ(Files(box + "/inbox", ".imap").size(), 3u);
  EXPECT_FALSE(base::ExistsForTest(Download("mary")));
  std::vector<MigrationRecord> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Login(), "mary%example.org") << "the record keeps its login";
  // "mary%example.org" is split into login "mary" and domain "example.org", which gives this
  // target. Searching with the shortened "mary" would match no record, so the original login has
  // to be kept for the update.
  EXPECT_EQ(stored[0].Target(), "mary@example.org") << "a shortened login still updates its record";
}

// With setting 372 the stored record's Address picks the domain bound to it.
TEST_F(MigrationTest, TheRecordsAddressPicksTheBoundDomain) {
  SetSetting(372, 1);
  ASSERT_TRUE(store::SetDomainBinding(store::LookupDomainIndex("example.org", true), "10.1.2.3", false));
  ASSERT_TRUE(AppendMigrationRecords(std::vector<MigrationRecord>{Record("ann", "pw", 1, "ann@x", "10.1.2.3"),
                                                                   Record("bob", "pw", 1, "bob@x", "10.9.9.9")}));
  for (const char* login : {"ann", "bob"}) {
    // No messages or id file exist for these logins; the account must be created all the same.
    net::ClientConnection c = Connection(login, "pw", login);
    c.migrated_domain = "example.com";
    ASSERT_TRUE(FinishMigratedAccount(c, net::RunMode::kMigrate)) << login;
  }
  ASSERT_EQ(Accounts("example.org").size(), 1u);
  EXPECT_EQ(Accounts("example.org")[0].Aliases(), "ann");
  ASSERT_EQ(Accounts("example.com").size(), 1u) << "an address bound to no domain keeps the found one";
  EXPECT_EQ(Accounts("example.com")[0].Aliases(), "bob");
  EXPECT_EQ(Stored()[0].Target(), "ann@example.org");
  EXPECT_EQ(Stored()[0].Address(), "10.1.2.3");
}

// An IMAP source: the download folder's tree is copied whole (its folders
// with their messages), then deleted; the account keeps its folders.
TEST_F(MigrationTest, AnImapAccountKeepsItsFolders) {
  // The keys are paths relative to the folder's root with a leading "/", so the same map can both
  // create the download and be compared with the finished mailbox.
  const std::map<std::string, std::string> tree = {
      {"/inbox/1-S.imap", "Subject: a\r\n\r\nx\r\n"},
      {"/Sent/2-S.imap", "Subject: b\r\n\r\ny\r\n"},
      {"/Sent/Old/3-.imap", "Subject: c\r\n\r\nz\r\n"},
  };
  for (const auto& [name, bytes] : tree) base::PutFileForTest(Download("ann") + name, bytes);
  net::ClientConnection c = Connection("ann", "pw", "ann");
  // 1050 is the protocol byte and 1 means IMAP. It is enough to give the account mailbox type 1
  // without any defaults file.
  c.account.SetByte(1050, 1);
  c.migrated_domain = "example.com";
  ASSERT_TRUE(FinishMigratedAccount(c, net::RunMode::kMigrate));
  std::vector<store::UserRecord> accounts = Accounts("example.com");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].GetByte(store::user_offset::kMailboxType), 1);
  // Comparing the whole tree also rules out extra files. No id file was laid out, so no
  // "migrateuidl.dat" may appear, and its absence must not be reported in "migrate.err" either.
  EXPECT_EQ(base::FileTreeForTest(MailboxOf("ann")), tree);
  EXPECT_FALSE(base::ExistsForTest(Download("ann")));
  EXPECT_FALSE(base::ExistsForTest(config() + "/migrate.err"));
}

TEST_F(MigrationTest, AnAccountThatCannotBeMadeKeepsEveryMessage) {
  // This account holds the alias "john" before the migration wants it. The index -1 adds a record
  // instead of replacing one.
  store::UserRecord taken = Account("john", false);
  ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), taken, -1, false));
  struct Case {
    std::string name;
    std::string domain;  // found in the messages
    std::string why;
  } cases[] = {
      {"alias clash", "example.com", "alias or mailbox violation"},
      {"domain not served", "elsewhere.net", "its domain is not served here"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    (void)::unlink((config() + "/migrate.err").c_str());
    ResetMigrationStatsForTest();
    // Written afresh for each case, so the count of three below is about this round alone.
    Downloaded("john");
    net::ClientConnection c = Connection("john", "pw", "john");
    c.migrated_domain = k.domain;
    EXPECT_FALSE(FinishMigratedAccount(c, net::RunMode::kMigrate));
    EXPECT_EQ(Files(Download("john"), "p.tmp").size(), 3u) << "every message stays";
    EXPECT_TRUE(base::ExistsForTest(config() + "/migrate/john.uidl")) << "the id file stays";
    EXPECT_EQ(MigrationStatsNow().accounts_failed, 1);
    EXPECT_EQ(MigrationStatsNow().accounts_created, 0);
    // The text is compared whole: the address that was wanted, the reason, what the administrator
    // has to do, and the download folder in its stored form with backslashes.
    EXPECT_EQ(MigrateErr(), "Error, 'john@" + k.domain + "' cannot be created, " + k.why +
                                "\r\nYou have to create and trim this account manually.\r\n"
                                "Downloaded messages for the account can be found in migrate\\john\\\r\n");
  }
  EXPECT_EQ(Accounts("example.com").size(), 1u);
}

// A name that differs from an account's in place only by what cleaning it
// into a folder name takes away (quotes, "/") gives that account's folder:
// the migrated account is refused, the account in place keeps its mailbox
// as it was, and migrate.err names the clash. Beside each, a control
// migrated as usual.
TEST_F(MigrationTest, AFolderAnAccountHasAlreadyIsRefused) {
  const int32_t d = store::LookupDomainIndex("example.com", true);
  store::UserRecord john = Account("john", false);
  ASSERT_TRUE(store::WriteUserRecord(d, john, -1, false));
  // A message of john's own serves as the marker: if a migrated account were given his folder, the
  // downloaded messages would turn up beside it.
  base::PutFileForTest(MailboxOf("john") + "/20261201000000000001p.tmp", "Subject: john's own\r\n\r\nmine\r\n");
  // Removing the quotes and "/" turns "john", "jo/hn" and the login jo/hn into the folder name
  // john. "JOHN" is reported with its own spelling but still clashes, since case is ignored.
  // "johnny" shows that merely beginning with an existing name is no clash.
  struct Case {
    const char* name;
    std::string login;        // at the source server
    std::string local_parts;  // found in the messages (setting 370 on); "" none
    std::string target;       // the account the migration would make
    std::string folder;       // the folder its name gives
    bool refused;
  } cases[] = {
      {"To: \"john\"@example.com", "jsmith", "\"john\";", "\"john\"@example.com", "john", true},
      {"To: \"jo/hn\"@example.com", "jsmith", "\"jo/hn\";", "\"jo/hn\"@example.com", "john", true},
      {"an administrator's login jo/hn", "jo/hn", "", "jo/hn@example.com", "john", true},
      {"To: \"JOHN\"@example.com, case aside", "jsmith", "\"JOHN\";", "\"JOHN\"@example.com", "JOHN", true},
      {"control: To: \"mary\"@example.com", "msmith", "\"mary\";", "\"mary\"@example.com", "mary", false},
      {"control: a login of its own", "johnny", "", "johnny@example.com", "johnny", false},
  };
  // With the setting on, a case that has local parts takes its name from them; one with "" falls
  // back to the login.
  SetSetting(370, 1);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Taken anew in each case, because a control adds an account that stays for the cases after
    // it.
    const size_t before = Accounts("example.com").size();
    // The pointer difference is the index of the case, giving f0 to f5. Separate folders keep the
    // messages left by a refused case out of the next one.
    const std::string folder = "f" + std::to_string(&k - cases);
    EXPECT_EQ(FinishFirstDownload(k.login, k.local_parts, folder), !k.refused);

    EXPECT_EQ(Messages(MailboxOf("john"), "p.tmp"), std::vector<std::string>{"Subject: john's own\r\n\r\nmine\r\n"})
        << "john's mailbox is as it was";
    EXPECT_FALSE(base::ExistsForTest(MailboxOf("john") + "/migrateuidl.dat"));
    std::vector<store::UserRecord> accounts = Accounts("example.com");
    if (k.refused) {
      EXPECT_EQ(accounts.size(), before) << "no account shares john's folder";
      EXPECT_EQ(Files(Download(folder), "p.tmp").size(), 3u) << "every downloaded message stays";
      EXPECT_EQ(MigrationStatsNow().accounts_failed, 1);
      // The address is quoted as it was found, quotes and slash included, while the folder is
      // shown after cleaning, so the reader can see why two different names collide.
      EXPECT_EQ(MigrateErr(), "Error, '" + k.target +
                                  "' cannot be created, alias or mailbox violation: its mailbox folder "
                                  "example.com\\" + k.folder + "\\ is another account's\r\n"
                                  "You have to create and trim this account manually.\r\n"
                                  "Downloaded messages for the account can be found in migrate\\" +
                                  folder + "\\\r\n");
    } else {
      ASSERT_EQ(accounts.size(), before + 1);
      // Relies on a new account being added at the end of the domain's list.
      EXPECT_EQ(accounts.back().MailboxFolder(), "example.com\\" + k.folder + "\\");
      EXPECT_FALSE(base::ExistsForTest(config() + "/migrate.err"));
      EXPECT_EQ(MigrationStatsNow().accounts_created, 1);
    }
  }
}

// A migrated address or login that holds "\" would name a folder inside
// another account's ("john\inbox" is john's inbox): the account is refused
// and migrate.err says so; john's mailbox stays byte for byte. Beside it, a
// control migrated as usual.
TEST_F(MigrationTest, ANameThatNamesAFolderInsideAnothersIsRefused) {
  const int32_t d = store::LookupDomainIndex("example.com", true);
  store::UserRecord john = Account("john", false);
  ASSERT_TRUE(store::WriteUserRecord(d, john, -1, false));
  base::PutFileForTest(MailboxOf("john") + "/inbox/20261201000000000001-x.imap",
                       "flags\r\nSubject: own\r\n\r\nmine\r\n");
  base::PutFileForTest(MailboxOf("john") + "/inbox/flagsext.dat", "");
  // A snapshot of every file under john's mailbox, compared after each case, so that an added,
  // changed or missing file anywhere below it is noticed.
  const auto johns = base::FileTreeForTest(MailboxOf("john"));
  // The first two cases would give the folder john\inbox, inside john's mailbox. In the third the
  // separator is in the second alias; the folder is named after the first, "mary", so nothing
  // points into another mailbox.
  struct Case {
    const char* name;
    std::string login;        // at the source server
    std::string local_parts;  // found in the messages (setting 370 on); "" none
    std::string target;       // the account the migration would make
    bool refused;
  } cases[] = {
      {"To: john\\inbox@example.com", "jsmith", "john\\inbox;", "john\\inbox@example.com", true},
      {"an administrator's login john\\inbox", "john\\inbox", "", "john\\inbox@example.com", true},
      {"a second alias with a separator does not name the folder", "msmith", "mary;m\\x;", "mary@example.com", false},
  };
  SetSetting(370, 1);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const size_t before = Accounts("example.com").size();
    const std::string folder = "n" + std::to_string(&k - cases);
    EXPECT_EQ(FinishFirstDownload(k.login, k.local_parts, folder), !k.refused);
    EXPECT_EQ(base::FileTreeForTest(MailboxOf("john")), johns) << "john's mailbox is as it was";
    if (k.refused) {
      EXPECT_EQ(Accounts("example.com").size(), before);
      EXPECT_EQ(Files(Download(folder), "p.tmp").size(), 3u) << "every downloaded message stays";
      EXPECT_EQ(MigrationStatsNow().accounts_failed, 1);
      // This refusal ends at "violation": the name itself is rejected, so no clashing folder is
      // named as it is for two accounts with one folder.
      EXPECT_EQ(MigrateErr(), "Error, '" + k.target +
                                  "' cannot be created, alias or mailbox violation\r\n"
                                  "You have to create and trim this account manually.\r\n"
                                  "Downloaded messages for the account can be found in migrate\\" +
                                  folder + "\\\r\n");
    } else {
      ASSERT_EQ(Accounts("example.com").size(), before + 1);
      EXPECT_FALSE(base::ExistsForTest(config() + "/migrate.err"));
    }
  }
}

TEST_F(MigrationTest, AMessageThatCannotBeMovedKeepsTheDownloadFolder) {
  // A file stands where the new mailbox folder goes: no message can be
  // placed, so none may be deleted.
  base::PutFileForTest(mail() + "/example.com/ann", "in the way");
  Downloaded("ann");
  net::ClientConnection c = Connection("ann", "pw", "ann");
  c.migrated_domain = "example.com";
  // The return value tells only whether the account was created. Messages that could not be moved
  // are reported through "migrate.err", not through it.
  EXPECT_TRUE(FinishMigratedAccount(c, net::RunMode::kMigrate)) << "the account itself was made";
  EXPECT_EQ(Files(Download("ann"), "p.tmp").size(), 3u);
  // The id file is reported before the messages. The count is 3 although the folder holds four
  // files, as "notes.txt" is no message. Unlike the refusal text, these lines give full native
  // paths.
  EXPECT_EQ(MigrateErr(), "Migration of 'ann@example.com': the id file " + config() +
                              "/migrate/ann.uidl could not be moved\r\n"
                              "Migration of 'ann@example.com': 3 message(s) could not be moved; downloaded messages "
                              "stay in " +
                              Download("ann") + "\r\n");
  EXPECT_TRUE(base::ExistsForTest(config() + "/migrate/ann.uidl"));

  // A download folder outside the mail folder: the messages move, the folder
  // stays and "migrate.err" says so.
  const std::string outside = root() + "/outside";
  base::PutFileForTest(outside + "/1p.tmp", "Subject: o\r\n\r\nx\r\n");
  (void)::unlink((config() + "/migrate.err").c_str());
  net::ClientConnection o = Connection("bob", "pw", "bob");
  // An absolute folder, converted to the stored form and closed with a backslash like the relative
  // ones.
  o.account.SetText(store::remote_offset::kDownloadTarget, 255, base::StoredPath(outside) + "\\");
  o.migrated_domain = "example.com";
  ASSERT_TRUE(FinishMigratedAccount(o, net::RunMode::kMigrate));
  // Being outside the mail folder prevents only the deletion; the message itself must still
  // arrive.
  EXPECT_EQ(Files(MailboxOf("bob"), "p.tmp").size(), 1u);
  EXPECT_TRUE(base::ExistsForTest(outside));
  EXPECT_EQ(MigrateErr(), "Migration of 'bob@example.com': the folder is not inside the mail folder and was not "
                          "deleted; downloaded messages stay in " +
                              outside + "\r\n");
}

// Client threads finish accounts at the same time: no record update and no
// count is lost, and of two accounts wanting one alias exactly one is made.
TEST_F(MigrationTest, ThreadsFinishingAtOnceLoseNothing) {
  constexpr int kThreads = 8;
  std::vector<MigrationRecord> records;
  for (int i = 0; i < kThreads; ++i) records.push_back(Record("user" + std::to_string(i), "pw", 1, "t@x"));
  // Same login, different passwords: two separate records whose accounts both want the alias
  // "twin" in example.com, so the second to arrive has to be refused.
  records.push_back(Record("twin", "a", 1, "t@x"));
  records.push_back(Record("twin", "b", 1, "t@x"));
  ASSERT_TRUE(AppendMigrationRecords(records));
  std::vector<net::ClientConnection> conns;
  for (int i = 0; i < kThreads; ++i) conns.push_back(Connection("user" + std::to_string(i), "pw", "u" + std::to_string(i)));
  conns.push_back(Connection("twin", "a", "ta"));
  conns.push_back(Connection("twin", "b", "tb"));
  // All connections are complete before the first thread starts. The threads keep references into
  // this vector, so it must not grow or change until they are joined.
  for (net::ClientConnection& c : conns) {
    c.migrated_domain = "example.com";
    c.migrated_count = 1;
  }
  std::vector<std::thread> threads;
  std::atomic<int> made{0};
  for (const net::ClientConnection& c : conns) {
    threads.emplace_back([&c, &made] {
      if (FinishMigratedAccount(c, net::RunMode::kMigrate)) made.fetch_add(1);
    });
  }
  for (std::thread& t : threads) t.join();
  // Eight users and one of the twins make nine. Which twin wins is left to chance, so only the
  // number is checked.
  EXPECT_EQ(made.load(), kThreads + 1);
  EXPECT_EQ(Accounts("example.com").size(), static_cast<size_t>(kThreads + 1));
  // This includes the refused twin: its record also gets the new target, although no account was
  // made for it. An update lost between threads would leave "t@x" somewhere.
  for (const MigrationRecord& r : Stored()) {
    EXPECT_EQ(r.Target(), r.Login() + "@example.com") << r.Login() << "/" << r.Password();
  }
  const MigrationStats s = MigrationStatsNow();
  EXPECT_EQ(s.accounts_created, kThreads + 1);
  // Each created account has one alias, and the refused one must not add to the count.
  EXPECT_EQ(s.aliases_created, kThreads + 1);
  EXPECT_EQ(s.accounts_failed, 1);
}

// A download folder that holds the new mailbox (here: the domain's folder)
// is never deleted: the account and the other mailboxes in it stay.
TEST_F(MigrationTest, ADownloadFolderAroundTheMailboxStays) {
  base::PutFileForTest(mail() + "/example.com/1p.tmp", "Subject: a\r\n\r\nx\r\n");
  // Neither its place in a subfolder nor its name makes this one of the downloaded messages; it
  // would be lost if the folder were deleted.
  base::PutFileForTest(mail() + "/example.com/other/kept.tmp", "Subject: b\r\n\r\ny\r\n");
  net::ClientConnection c = Connection("ann", "pw", "ann");
  // This folder lies inside the mail folder, so that test alone would allow the deletion. It also
  // contains the new mailbox example.com/ann, and deleting it would take the message just moved
  // along with it.
  c.account.SetText(store::remote_offset::kDownloadTarget, 255, "example.com\\");
  c.migrated_domain = "example.com";
  ASSERT_TRUE(FinishMigratedAccount(c, net::RunMode::kMigrate));
  EXPECT_EQ(Files(MailboxOf("ann"), "p.tmp").size(), 1u);
  EXPECT_TRUE(base::ExistsForTest(mail() + "/example.com/other/kept.tmp"));
  EXPECT_EQ(MigrateErr(), "Migration of 'ann@example.com': the folder holds the new mailbox and was not deleted; "
                          "downloaded messages stay in " +
                              mail() + "/example.com\r\n");
}

TEST_F(MigrationTest, TheLogKeepsOneLine) {
  // Without setting 368 there is nowhere to write, and the caller learns it from the return value.
  EXPECT_FALSE(WriteMigrationLog(0x1a2b, "no log set"));
  SetSettingText(368, "logs\\migration.log");
  ASSERT_TRUE(base::ForceDirectories(config() + "/logs"));
  ASSERT_TRUE(WriteMigrationLog(0x1a2b, "  first line\nsecond line"));
  // The 255 bytes include the thread number and the time, so fewer than 255 of the 400 characters
  // are kept. The CR LF is not part of the limit.
  ASSERT_TRUE(WriteMigrationLog(7, std::string(400, 'x')));
  std::vector<std::string> lines = base::SplitTextLines(base::ReadFileForTest(config() + "/logs/migration.log"));
  // Two lines also show that the text after the line feed was dropped and not written as a line of
  // its own.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[00001A2B] ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" first line")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[00000007] ")) << lines[1];
  EXPECT_EQ(lines[1].size(), 255u);
  // Unlike the log, the error file keeps line breaks inside the text, which the three-line report
  // of a refused account needs.
  EXPECT_TRUE(AppendMigrationError("a\r\nb"));
  EXPECT_EQ(MigrateErr(), "a\r\nb\r\n");
}

}  // namespace
}  // namespace delivery
