// The account migration through APIObject's methods: the list "migrate.dat"
// read back by an independent Python reader (tests/migration_reader.py),
// the POP3 component faked on the run folder's sockets (wake-ups posted to
// its window, its status reply to pipe request 4100), the login checks
// against a real Dovecot on loopback, and a kill test of the list's writer.
// With CI=true a missing Dovecot fails the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/api_object.h"
#include "api/com_objects_for_test.h"
#include "base/record.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/download/download_delivery.h"
#include "delivery/download/migration.h"
#include "delivery/local_delivery.h"
#include "net/components.h"
#include "net/fake_pipe_server_for_test.h"
#include "net/pop3_client.h"
#include "platform/run_dir.h"
#include "platform/run_folder_for_test.h"
#include "store/accounts/account_file.h"
#include "store/config/config.h"
#include "store/domains/domains.h"
#include "store/domains/remote_accounts.h"
#include "tests/dovecot_peer.h"
#include "tests/run_capture.h"

namespace api {
namespace {

using platform::Variant;

// Gives the four bytes of `v` as they lie in memory, for comparing with raw requests. The explicit
// length keeps zero bytes: 4100 becomes 04 10 00 00 on a little-endian machine, which a plain C
// string would cut after two.
std::string B32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Points the run folder at the test's own installation and listens where the POP3 component's
// window would, so that each wake-up the API posts is recorded by `window_` and can be compared by
// the tests.
class MigrationRoad : public ComObjectsTest {
 protected:
  void SetUp() override {
    ComObjectsTest::SetUp();
    // Comes before the socket path is asked for, since the fake window has to listen inside this
    // test's run folder.
    ASSERT_TRUE(platform::UseRunFolderForTest(inst_.path()));
    auto window = platform::WindowSocketPath(net::GetComponentWindowClass(net::kComponentPop3));
    ASSERT_TRUE(window);
    // 20 is the length of one posted message, the same length Wakeups() demands; the reply is
    // empty because a posted message gets no answer.
    window_ = std::make_unique<net::ScriptedPipe>(*window, 20, "");
    ASSERT_TRUE(window_->listening());
  }
  void TearDown() override {
    // The fake window goes first, while the run folder it listens in is still set.
    window_.reset();
    platform::ForgetRunFolderForTest();
    ComObjectsTest::TearDown();
  }

  // The wParams of WM_WAKEUP posted to the POP3 window, waiting up to two
  // seconds for `at_least`.
  std::vector<uint32_t> Wakeups(size_t at_least) {
    // Polls up to 200 times, 10 ms apart. The result covers the whole test so far, not just what
    // came since the last call, so callers pass and expect running totals: 4, then 6, then 9.
    std::vector<uint32_t> out;
    for (int i = 0; i < 200; ++i) {
      // `requests()` returns everything recorded so far, so each try starts from an empty list;
      // otherwise earlier wake-ups would be counted again.
      out.clear();
      for (const std::string& r : window_->requests()) {
        // The message number is at byte 4 and the wParam at byte 8. The size is tested first, so
        // `substr` and the 20-byte span stay within the string.
        if (r.size() == 20 && r.substr(4, 4) == B32(net::WM_WAKEUP)) out.push_back(base::LoadLE<uint32_t>(
            std::span<const std::byte>(reinterpret_cast<const std::byte*>(r.data()), 20), 8));
      }
      if (out.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After a time-out the list is returned as it is, short; the caller's comparison then shows
    // which wake-ups did not come.
    return out;
  }
  // Runs the reader as a separate process, so the file is checked by code that shares nothing with
  // its writer. A failed run is noted with the reader's output, and the test goes on.
  std::string Decoded() {
    std::string out;
    EXPECT_EQ(RunCapturing({MAILSUITE_PYTHON, MAILSUITE_MIGRATION_READER, "decode", config() + "/migrate.dat"}, &out), 0)
        << out;
    return out;
  }

  std::unique_ptr<net::ScriptedPipe> window_;
};

// The text the reader prints for one record, with its keys in alphabetical order. The values are
// put in unescaped, so a login or password with a quote or backslash would not match.
std::string RecordJson(const std::string& login, const std::string& password, int state, const std::string& target,
                       int protocol = 0) {
  return "{\"address\": \"\", \"login\": \"" + login + "\", \"padding_zero\": true, \"password\": \"" + password +
         "\", \"protocol\": " + std::to_string(protocol) + ", \"state\": " + std::to_string(state) +
         ", \"target\": \"" + target + "\"}";
}

TEST_F(MigrationRoad, AddsAreReadByAnIndependentReader) {
  auto api = Create(kApiObjectProgId);
  EXPECT_TRUE(B(api, "Migration_MigrateMessages", {Variant::Bool(true), T("john"), T("s3cret"), T("example.com"), T("")}));
  EXPECT_TRUE(B(api, "Migration_MigrateMessages",
                {Variant::Bool(true), T("mary"), T("p:w"), T("m.smith@other.org"), T("")}));
  const std::string bulk = inst_.path() + "/bulk.txt";
  // Two records come from these three lines: the empty one is skipped and the blanks around the
  // fields are dropped. The second "john" has another password and becomes a record of its own.
  base::WriteFileForTest(bulk, "ann:a1:example.com\r\n\r\n  john : again : other.org  \r\n");
  EXPECT_TRUE(B(api, "Migration_MigrateMessages", {I(0), T(""), T(""), T(""), T(bulk)}));
  // A missing bulk file is no error here: the answer is still true, the last error stays 0 and no
  // record is added.
  EXPECT_TRUE(B(api, "Migration_MigrateMessages", {I(0), T(""), T(""), T(""), T(bulk + ".missing")}));
  EXPECT_EQ(LastErr(api), 0);

  // "p:w" splits at its ":": the password is "p", the target "w" (login@w).
  EXPECT_EQ(Decoded(), "{\"mode\": \"600\", \"records\": [" + RecordJson("john", "s3cret", 1, "john@example.com") + ", " +
                           RecordJson("mary", "p", 1, "mary@w") + ", " + RecordJson("ann", "a1", 1, "ann@example.com") +
                           ", " + RecordJson("john", "again", 1, "john@other.org") + "], \"trailing_bytes\": 0}\n");
  EXPECT_EQ(Wakeups(4), (std::vector<uint32_t>{2, 2, 2, 2}));

  // Every record waits (State 1): the component is told to finish, then to
  // go on, and the answer is 0.
  EXPECT_EQ(N(api, "Migration_Finish"), 0);
  // The list keeps growing: the first four entries are from the adds, and the 1 (finish) and 2 (go
  // on) at the end are from this one Migration_Finish.
  EXPECT_EQ(Wakeups(6), (std::vector<uint32_t>{2, 2, 2, 2, 1, 2}));
  // Sets three of the four records to State 2. "john" occurs twice, so the password decides which
  // record is found and updated; john/again stays at State 1 and holds back the next
  // Migration_Finish.
  for (const std::string login : {"john", "mary", "ann"}) {
    delivery::MigrationRecord r;
    ASSERT_TRUE(delivery::FindMigrationRecord(login, login == "john" ? "s3cret" : login == "mary" ? "p" : "a1", r));
    ASSERT_TRUE(delivery::UpdateMigrationRecord(login, r.Password(), 2, r.Target()));
  }
  EXPECT_EQ(N(api, "Migration_Finish"), 0) << "john/again still waits";
  // The login is given in capitals, yet the record stored as "john" must be found: logins are
  // compared without regard to case.
  ASSERT_TRUE(delivery::UpdateMigrationRecord("JOHN", "again", 2, "john@other.org"));
  EXPECT_EQ(N(api, "Migration_Finish"), 2);
  // The three Finish calls added 1, 2, then 1, 2, then 1 alone: once every record is at State 2
  // the component is no longer told to go on.
  EXPECT_EQ(Wakeups(9), (std::vector<uint32_t>{2, 2, 2, 2, 1, 2, 1, 2, 1}));
}

// The statistics settings ask the POP3 component's pipe (request 4100) on
// every read while setting 365 is on; a short reply leaves the rest zero.
TEST_F(MigrationRoad, StatusRepliesOf16And40Bytes) {
  auto api = Create(kApiObjectProgId);
  delivery::MigrationStats s;
  s.accounts_migrated = 3;
  s.messages_migrated = 120;
  s.aliases_created = 4;
  s.accounts_created = 3;
  s.accounts_failed = 1;
  // Both times have a fraction so that the expected 46006 and 46005 show it is cut off; rounding
  // would turn 46006.75 into 46007.
  s.reported_time = 46006.75;
  s.last_account_time = 46005.5;
  const auto block = delivery::EncodeMigrationStats(s);
  const std::string full(reinterpret_cast<const char*>(block.data()), block.size());
  // Properties are asked for by name and by number; `want` in each case below follows this order.
  const char* names[] = {"MigrationAccountsMigrated", "375", "376", "377", "378", "MigrationAccountsFailed", "380", "381"};
  // The 16-byte reply ends after the first four figures (3, 120, 4, 3), so the failed count and
  // both times must read 0 although the full block holds values for them.
  struct Case {
    std::string reply;
    bool on;
    std::vector<int32_t> want;  // per name
  } cases[] = {
      {full.substr(0, 16), true, {3, 3, 120, 4, 3, 0, 0, 0}},
      {full, true, {3, 3, 120, 4, 3, 1, 46006, 46005}},
      {full + std::string(60, '\x7f'), true, {3, 3, 120, 4, 3, 1, 46006, 46005}},  // cut at 40 bytes
      {full, false, {0, 0, 0, 0, 0, 0, 0, 0}},                                      // not asked
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(B(api, "SetProperty", {T("365"), I(c.on ? 1 : 0)}));
    // A new fake for each case, so that its `requests()` counts this case's reads only. It also
    // listens when the setting is off, which makes an unwanted question visible.
    net::ScriptedPipe pop3(*platform::PipeSocketPath("BrakmontPOP3"), 4, c.reply);
    ASSERT_TRUE(pop3.listening());
    for (size_t i = 0; i < std::size(names); ++i) {
      EXPECT_EQ(N(api, "GetProperty", {T(names[i])}), c.want[i]) << c.reply.size() << " bytes, " << names[i];
    }
    const std::vector<std::string> asked = pop3.requests();
    // Eight reads make eight requests: no reply is kept for the next property. With the setting
    // off there must be none.
    EXPECT_EQ(asked.size(), c.on ? std::size(names) : 0u);
    for (const std::string& r : asked) EXPECT_EQ(r, B32(4100));
  }
}

// Logins are checked against this server (its first host name, here with
// the port of a Dovecot on loopback); the migration server setting stays.
TEST_F(MigrationRoad, LoginChecksAgainstDovecot) {
  if (!dovecot_peer::DovecotPeer::Installed()) {
    if (dns_peer::InCI()) FAIL() << "dovecot is missing under CI (install dovecot-pop3d and dovecot-imapd)";
    GTEST_SKIP() << "dovecot is not installed (Debian packages dovecot-pop3d, dovecot-imapd)";
  }
  dovecot_peer::DovecotPeer peer;
  std::string why;
  ASSERT_TRUE(peer.Start({{"john", "secret"}, {"mary", "pw2"}}, &why)) << why;
  auto api = Create(kApiObjectProgId);
  // A server name other than the one the checks are to use; reading it back at the end shows that
  // the checks did not overwrite the setting.
  ASSERT_TRUE(B(api, "SetProperty", {T("366"), T("source.example:995")}));
  ASSERT_TRUE(B(api, "SetProperty", {T("70"), I(1)}));
  const std::string good = inst_.path() + "/good.txt";
  const std::string one_bad = inst_.path() + "/one_bad.txt";
  const std::string no_lines = inst_.path() + "/none.txt";
  // Must pass as a whole: the blanks around "mary" and "pw2" are dropped, the target may be left
  // out, and the line without a colon is skipped instead of counting as a failed login.
  base::WriteFileForTest(good, "john:secret:example.com\r\n mary : pw2 \r\nno colon here\r\n");
  // The first login is right and the second wrong: one bad line is enough for the whole file to be
  // reported as failed.
  base::WriteFileForTest(one_bad, "john:secret\r\nmary:wrong\r\n");
  base::WriteFileForTest(no_lines, "nothing\r\n");
  for (const bool imap : {false, true}) {
    SCOPED_TRACE(imap ? "IMAP" : "POP3");
    ASSERT_TRUE(B(api, "SetProperty", {T("373"), I(imap ? 2 : 0)}));
    const uint16_t port = imap ? peer.imap_port() : peer.pop3_port();
    // Only the part before the ";" is used for the check; its port changes with the protocol, so
    // each pass of the loop reaches the matching Dovecot listener.
    ASSERT_TRUE(B(api, "SetProperty", {T("39"), T("127.0.0.1:" + std::to_string(port) + ";mail.example.com")}));
    struct Case {
      bool single;
      std::string user, pass, file;
      bool failed;
    } cases[] = {
        {true, "john", "secret", "", false},
        {true, "john", "wrong", "", true},
        {true, "", "secret", "", true},
        {false, "", "", good, false},
        {false, "", "", one_bad, true},
        {false, "", "", no_lines, false},
        {false, "", "", good + ".missing", true},
    };
    for (const Case& c : cases) {
      // The method answers true when a check failed, so the result is compared with `failed`
      // directly. An empty user name and a missing file count as failures, a file without any
      // usable line does not.
      EXPECT_EQ(B(api, "Migration_MigrateMessagesAccounts", {Variant::Bool(c.single), T(c.user), T(c.pass), T(c.file)}),
                c.failed)
          << c.user << "/" << c.pass << " " << c.file;
    }
  }
  EXPECT_EQ(S(api, "GetProperty", {T("366")}), "source.example:995") << "the shared settings are not changed";
  // Save and Init read the settings back from disk, so a value changed only in the saved copy
  // would show here too.
  ASSERT_TRUE(B(api, "Save"));
  ASSERT_TRUE(B(api, "Init", {T(inst_.path())}));
  EXPECT_EQ(S(api, "GetProperty", {T("366")}), "source.example:995") << "kept after the save";
}

// The first download of a migrated account from Dovecot: the POP3 client
// thread in migration mode stores each message through download delivery,
// which collects the recipients' local parts and domain; when it ends, the
// account is created with those aliases and receives the messages and the
// id list.
TEST_F(MigrationRoad, AFirstDownloadFromDovecotBecomesAnAccount) {
  if (!dovecot_peer::DovecotPeer::Installed()) {
    if (dns_peer::InCI()) FAIL() << "dovecot is missing under CI (install dovecot-pop3d and dovecot-imapd)";
    GTEST_SKIP() << "dovecot is not installed (Debian packages dovecot-pop3d, dovecot-imapd)";
  }
  dovecot_peer::DovecotPeer peer;
  std::string why;
  ASSERT_TRUE(peer.Start({{"carol", "pw3"}}, &why)) << why;
  const std::vector<std::string> messages = {
      "From: a@example.net\r\nTo: Carol <Carol@Example.com>\r\nSubject: one\r\n\r\nbody one\r\n",
      "From: b@example.net\r\nTo: c.smith@example.com\r\nSubject: two\r\n\r\nbody two\r\n",
      "From: c@example.net\r\nTo: carol@example.com, x@example.com\r\nSubject: three\r\n\r\nbody three\r\n",
  };
  for (const std::string& m : messages) peer.MakeMessage("carol", "INBOX", m);

  auto api = Create(kApiObjectProgId);
  ASSERT_TRUE(base::ForceDirectories(inst_.path() + "/tmp"));
  ASSERT_TRUE(B(api, "SetProperty", {T("22"), T(base::StoredPath(inst_.path() + "/tmp") + "\\")}));
  ASSERT_TRUE(B(api, "SetProperty", {T("370"), I(1)}));
  ASSERT_TRUE(B(api, "SetProperty", {T("368"), T("migration.log")}));
  ASSERT_TRUE(B(api, "Migration_MigrateMessages", {Variant::Bool(true), T("carol"), T("pw3"), T("example.com"), T("")}));
  // The figures are kept for the whole process, so those of an earlier test would add to the exact
  // counts expected below.
  delivery::ResetMigrationStatsForTest();
  delivery::InstallLocalDelivery();
  delivery::InstallDownloadDelivery();

  store::RemoteAccountRecord ra;
  ra.SetText(store::remote_offset::kRemoteUser, 127, "carol");
  ra.SetText(store::remote_offset::kRemotePassword, 127, "pw3");
  // Stored paths use backslashes; on disk this is config()/migrate/carol.uidl, the file the second
  // pass is given further down.
  ra.SetText(store::remote_offset::kWorkFileBase, 255, "migrate\\carol.uidl");
  ra.SetText(store::remote_offset::kDownloadTarget, 255, "migrate\\carol\\");
  ra.SetByte(1311, 1);  // leave on server: the final download fetches only what is new
  {
    net::Pop3Client client("", nullptr, net::RunMode::kMigrate, net::ConnMode::kPlainOnly, ra, peer.pop3_port(),
                           "127.0.0.1");
    ASSERT_TRUE(client.Start());
    // Waits for the client's thread to end, so that the figures, the account and the files are
    // read only when nothing changes them any more.
    client.WaitFor();
  }
  net::SetDownloadDelivery(nullptr);

  const delivery::MigrationStats s = delivery::MigrationStatsNow();
  EXPECT_EQ(s.messages_migrated, 3);
  EXPECT_EQ(s.accounts_created, 1);
  EXPECT_EQ(s.aliases_created, 2);
  const int32_t domain = store::LookupDomainIndex("example.com", true);
  store::UserRecord account;
  ASSERT_EQ(store::ReadUserRecord(domain, account, 0), 1);
  EXPECT_EQ(account.Aliases(), "carol;c.smith");
  EXPECT_EQ(account.Name(), "Carol");
  EXPECT_EQ(account.Mailbox(), "carol");
  EXPECT_EQ(account.Password(), "pw3");
  const std::string box = inst_.path() + "/mail/example.com/carol";
  std::vector<std::string> got;
  for (const auto& [name, bytes] : base::FileTreeForTest(box)) {
    // The first pass's files end in "p.tmp"; the count after the final download takes every ".tmp"
    // instead, so that it covers both passes.
    if (name.ends_with("p.tmp")) got.push_back(bytes);
  }
  ASSERT_EQ(got.size(), 3u);
  for (const std::string& m : messages) {
    // Compares from "Subject" to the end only, leaving out the header lines above it. Exactly one
    // stored file must match: 0 would be a lost message, 2 a doubled one.
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [&](const std::string& g) { return g.find(m.substr(m.find("Subject"))) != std::string::npos; }), 1)
        << m;
  }
  EXPECT_EQ(base::SplitTextLines(base::ReadFileForTest(box + "/migrateuidl.dat")).size(), 3u);
  EXPECT_FALSE(base::ExistsForTest(inst_.path() + "/mail/migrate/carol"));
  EXPECT_FALSE(base::ExistsForTest(config() + "/migrate.err"));
  delivery::MigrationRecord stored;
  ASSERT_TRUE(delivery::FindMigrationRecord("carol", "pw3", stored));
  EXPECT_EQ(stored.Target(), "carol@example.com");
  // The first pass creates the account but leaves the record at State 1; only the final download
  // moves it to 2, which is why Migration_Finish still answers 0.
  EXPECT_EQ(stored.State(), 1);
  EXPECT_TRUE(base::ReadFileForTest(config() + "/migration.log").ends_with(" 'carol@example.com' migrated, 3 messages\r\n"));
  EXPECT_EQ(N(api, "Migration_Finish"), 0) << "the final download is still to come";

  // The final download: only the message that arrived since (the id list
  // of the first pass is its work file), delivered to the record's target;
  // the record reaches State 2 and the work file goes.
  peer.MakeMessage("carol", "INBOX", "From: d@example.net\r\nTo: carol@example.com\r\nSubject: four\r\n\r\nlate\r\n");
  // Gives the second pass the ids already fetched. The three old messages are still on the server,
  // so without this list they would count as new.
  base::PutFileForTest(config() + "/migrate/carol.uidl", base::ReadFileForTest(box + "/migrateuidl.dat"));
  ra.SetText(64, 191, "carol@example.com");
  // Installed again because it was taken out after the first client ended.
  delivery::InstallDownloadDelivery();
  {
    net::Pop3Client client("", nullptr, net::RunMode::kMigrateFinal, net::ConnMode::kPlainOnly, ra, peer.pop3_port(),
                           "127.0.0.1");
    ASSERT_TRUE(client.Start());
    client.WaitFor();
  }
  net::SetDownloadDelivery(nullptr);
  size_t late = 0, all = 0;
  for (const auto& [name, bytes] : base::FileTreeForTest(box)) {
    if (!name.ends_with(".tmp")) continue;
    ++all;
    if (bytes.find("Subject: four") != std::string::npos) ++late;
  }
  // One late message and four in all: the three of the first pass plus this one.
  EXPECT_EQ(late, 1u);
  EXPECT_EQ(all, 4u) << "nothing of the first pass fetched again";
  ASSERT_TRUE(delivery::FindMigrationRecord("carol", "pw3", stored));
  EXPECT_EQ(stored.State(), 2);
  EXPECT_EQ(stored.Target(), "carol@example.com");
  EXPECT_FALSE(base::ExistsForTest(config() + "/migrate/carol.uidl"));
  EXPECT_NE(base::ReadFileForTest(config() + "/migration.log").find(" 'carol@example.com' migration finished, "),
            std::string::npos)
      << base::ReadFileForTest(config() + "/migration.log");
  EXPECT_EQ(N(api, "Migration_Finish"), 2);
  EXPECT_EQ(store::ReadUserRecord(domain, account, 0), 1) << "no second account";
}

// A child adds accounts without pause and is killed at random moments:
// "migrate.dat" holds whole records, every account whose add returned and
// at most the one in progress, and no temporary file once the leftovers of
// killed writers are swept.
TEST(MigrationKillTest, AKillDuringAnAddLosesNothingAdded) {
  TestInstallation inst;
  ASSERT_EQ(InitLibrary(inst.path()), 0);
  const std::string config = inst.path() + "/config";
  std::mt19937 rng(20261215);
  // The number of records on disk, which is also the number of the next account. It is taken from
  // the file after each round because a killed add may or may not have been written.
  int next = 0;
  for (int round = 0; round < 20; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int first = next;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      // Each add is framed by two lines in the pipe, "B n" before it and "E n" after it returned,
      // so the parent knows what was begun and what was finished. Lines this short are written to
      // a pipe whole, so a kill cannot leave half of one.
      for (int i = first;; ++i) {
        const std::string b = "B " + std::to_string(i) + "\n";
        if (write(fds[1], b.data(), b.size()) < 0) _exit(3);
        delivery::MigrationRecord rec;
        // A result other than zero means the add failed; the child then exits by itself, which the
        // parent's WIFSIGNALED check reports.
        if (delivery::AddMigrationAccount("u" + std::to_string(i) + ":pw" + std::to_string(i) + ":example.com", rec)) {
          _exit(4);
        }
        const std::string e = "E " + std::to_string(i) + "\n";
        if (write(fds[1], e.data(), e.size()) < 0) _exit(3);
      }
    }
    // The parent must not keep the writing end: the read loop after the kill ends only when no
    // process has it open.
    close(fds[1]);
    // Let the child finish a few adds whatever the machine's speed, then
    // kill it at a random moment of the next ones.
    const size_t ends_wanted = static_cast<size_t>(std::uniform_int_distribution<int>(1, 3)(rng));
    std::string said;
    char buf[4096];
    ssize_t n;
    auto ends = [&] {
      size_t count = 0;
      for (size_t at = said.find("E "); at != std::string::npos; at = said.find("E ", at + 1)) ++count;
      return count;
    };
    while (ends() < ends_wanted && (n = read(fds[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    // What the child wrote stays in the pipe after its death, so the rest is read after waitpid()
    // and the last "B" and "E" are not missed.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    // Start one below the round's first number, so that with no line read the bounds below still
    // equal the records already there.
    int last_begun = first - 1, last_ended = first - 1;
    for (const std::string& line : base::SplitTextLines(said)) {
      if (line.size() < 3) continue;
      const int i = std::stoi(line.substr(2));
      (line[0] == 'B' ? last_begun : last_ended) = i;
    }
    const std::string content = base::ReadFileForTest(config + "/migrate.dat");
    ASSERT_EQ(content.size() % delivery::kMigrationRecordSize, 0u) << "round " << round;
    const std::vector<delivery::MigrationRecord> records = delivery::ParseMigrationFile(content);
    // With "E 6" and "B 7" as the last lines, accounts 0 to 6 must be there and 7 may be: the file
    // holds 7 or 8 records.
    ASSERT_GE(static_cast<int>(records.size()), last_ended + 1) << "round " << round;
    ASSERT_LE(static_cast<int>(records.size()), last_begun + 1) << "round " << round;
    for (size_t i = 0; i < records.size(); ++i) {
      // Record i must be account i, which rules out gaps, doubles and a changed order across all
      // rounds, not just the last one.
      ASSERT_EQ(records[i].Login(), "u" + std::to_string(i));
      ASSERT_EQ(records[i].Password(), "pw" + std::to_string(i));
    }
    next = static_cast<int>(records.size());
    (void)store::RemoveLeftoverTemporaries();
    for (const auto& [name, bytes] : base::FileTreeForTest(config)) {
      // `rfind` with position 0 tests for a prefix; names in the tree start with "/", so this
      // matches hidden files beside "migrate.dat" but not the list itself.
      EXPECT_NE(name.rfind("/.migrate.dat", 0), 0u) << "a temporary is left: " << name << " (round " << round << ")";
    }
  }
  EXPECT_GE(next, 20) << "every round adds at least one account";
}

}  // namespace
}  // namespace api
