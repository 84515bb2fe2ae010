// The POP3 and IMAP client threads against a real Dovecot: one server for
// the whole program on two free loopback ports with its own configuration,
// user store and Maildir folders (tests/dovecot_peer.h). The migration's
// login check answers for good and bad passwords; the download modes fetch
// whole mailboxes (nested folders, long LIST answers, messages over 64 KB)
// into a recording stand-in for message delivery, and what is left on the
// server is read back from Dovecot's Maildir folders. With CI=true a
// missing Dovecot fails the tests.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "base/date_time.h"
#include "base/files/paths.h"
#include "base/record.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "net/fake_mail_server_for_test.h"
#include "net/imap_client.h"
#include "net/mailbox_client.h"
#include "net/pop3_client.h"
#include "net/tls.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "store/log/log.h"
#include "tests/dovecot_peer.h"

namespace {

using dovecot_peer::DovecotPeer;
using net::ConnMode;
using net::RunMode;

// The server and its mailboxes live through the whole program, so tests that store messages use
// users of their own; otherwise mail left by one test would change the counts in another. The
// password of "quote" holds a blank and a double quote, which a client must escape inside a quoted
// IMAP string.
const std::vector<std::pair<std::string, std::string>> kUsers = {
    {"john", "secret"},       {"quote", "pa ss\"word"}, {"imapdl", "pw1"},    {"imapleave", "pw2"},
    {"pop3dl", "pw3"},        {"pop3limit5", "pw4"},    {"pop3limit4", "pw5"}, {"nodeliver", "pw6"},
    {"longid", "pw7"},        {"longfolder", "pw8"},    {"blankfolder", "pw9"}, {"abspop", "pw10"},
    {"absimap", "pw11"},      {"stuckpop", "pw12"},     {"stuckimap", "pw13"},
};

// POP3 message ids: 200 bytes, longer than the work file's field.
const std::string kLongIdPrefix(184, 'L');

// An unknown user gets an empty password rather than a failure, so a misspelt name shows up later
// as a refused login.
std::string PasswordOf(const std::string& user) {
  for (const auto& [u, p] : kUsers) {
    if (u == user) return p;
  }
  return "";
}

// A message of CR LF lines, `size` bytes or a little more, with lines that
// start with "." (dot-stuffed by POP3) and UTF-8 text.
std::string Message(const std::string& subject, size_t size) {
  std::string m = "From: sender@example.org\r\nTo: user@example.com\r\nSubject: " + subject +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  // The size is tested before a line is added, so the text can pass `size` by up to one line, and
  // the closing lines below come on top.
  for (int i = 0; m.size() < size; ++i) {
    m += (i % 7 == 0 ? ".line " : "line ") + std::to_string(i) + " gr\xc3\xbc\xc3\x9f" + std::string(i % 50, 'x') + "\r\n";
  }
  // A line holding a lone "." would end a POP3 transfer early if it were not stuffed. "end"
  // follows it so that the message itself never finishes with the terminator that Unstuffed
  // strips.
  m += ".\r\nend\r\n";
  return m;
}

// The message as POP3 carried it: the final "." line removed and
// dot-stuffing undone.
std::string Unstuffed(const std::string& file) {
  std::string body = file;
  // The terminator is removed before the lines are walked, and at most once; text that lacks it is
  // left as it is.
  if (body.size() >= 3 && body.compare(body.size() - 3, 3, ".\r\n") == 0) body.resize(body.size() - 3);
  std::string out;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find("\r\n", at);
    // A last piece without CR LF is taken up to the end of the text, so `at` reaches body.size()
    // and the loop stops.
    end = end == std::string::npos ? body.size() : end + 2;
    std::string line = body.substr(at, end - at);
    if (line.rfind("..", 0) == 0) line.erase(0, 1);
    out += line;
    at = end;
  }
  return out;
}

// Works on a copy, so the caller's list keeps its order. Comparing two sorted lists checks for the
// same messages, duplicates included, without asking for an order of arrival.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The server and the certificates are static and serve the whole suite, while dir_ belongs to one
// test object, so each test starts with an empty configuration and no work files. Tests fill a
// mailbox through peer_, run a client to its end with Run, then look at the recorded deliveries
// and at what the server still holds.
class RemoteMailboxPeerTest : public ::testing::Test {
 protected:
  // A missing Dovecot is no error here; SetUp decides for each test whether that means a skip or a
  // failure.
  static void SetUpTestSuite() {
    if (!DovecotPeer::Installed()) return;
    // A test CA that only this program trusts, and a certificate for
    // 127.0.0.1 from it, when the openssl program is there.
    certs_ = std::make_unique<base::TempDirForTest>();
    const std::string openssl = dns_peer::FindProgram("openssl");
    const std::string log = certs_->path() + "/certs.log";
    if (!openssl.empty()) {
      setenv("OPENSSL", openssl.c_str(), 1);
      // TLS counts as ready only when the script exits with 0. Without it the server still starts,
      // just without a certificate, and the other tests can run.
      tls_ready_ = slapd_peer::RunArgv({"/bin/sh", MAILSUITE_TLS_CERTS_SCRIPT, certs_->path()}, &log) == 0;
    }
    if (tls_ready_) {
      // OpenSSL takes its default trust locations from these two variables, so they are set before
      // a test creates a client context. The directory is redirected too, which keeps the system's
      // own certificates out.
      setenv("SSL_CERT_FILE", (certs_->path() + "/ca.pem").c_str(), 1);
      setenv("SSL_CERT_DIR", certs_->path().c_str(), 1);
    }
    peer_ = std::make_unique<DovecotPeer>();
    // Dovecot replaces each of the two variables, the UID and the UIDVALIDITY, by eight hex
    // digits, so an id has 184 + 8 + 8 = 200 bytes.
    peer_->SetPop3UidlFormat(kLongIdPrefix + "%08Xu%08Xv");
    const bool started = tls_ready_ ? peer_->Start(kUsers, &start_failure_, certs_->path() + "/good.pem",
                                                   certs_->path() + "/good.key")
                                    : peer_->Start(kUsers, &start_failure_);
    // A null peer_ is how SetUp learns that the start failed; the reason stays in start_failure_
    // for its message.
    if (!started) peer_.reset();
  }
  // The server goes first, because the certificate and key it was started with lie in the folder
  // that certs_ removes.
  static void TearDownTestSuite() {
    peer_.reset();
    certs_.reset();
  }

  void SetUp() override {
    if (!DovecotPeer::Installed()) {
      if (dns_peer::InCI()) FAIL() << "dovecot is missing under CI (install dovecot-pop3d and dovecot-imapd)";
      GTEST_SKIP() << "dovecot is not installed (Debian packages dovecot-pop3d, dovecot-imapd)";
    }
    ASSERT_TRUE(peer_) << start_failure_;
    store::FreshConfigForTest(dir_.path());
    mkdir((dir_.path() + "/tmp").c_str(), 0755);
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetText(256, 255, base::StoredPath(dir_.path() + "/tmp") + "\\");  // the temporary folder
      base::StoreLE<uint16_t>(s.span(), store::settings_offset::kNetworkTimeout, 10);
      return 0;
    });
  }
  // Runs before dir_ is destroyed, so the configuration is let go while its folder still exists.
  void TearDown() override { store::TheConfig().Reset(); }

  // The migration's login check takes no server argument; it finds host and port in this setting,
  // which therefore has to be written before the call.
  void SetMigrationServer(uint16_t port) {
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetText(23405, 255, "127.0.0.1:" + std::to_string(port));
      return 0;
    });
  }

  // Byte 1311 stays 0 here, so a download with this record deletes what was delivered, unless
  // LeaveOnServer is applied to it.
  static store::RemoteAccountRecord Account(const std::string& user) {
    store::RemoteAccountRecord ra;
    ra.SetText(store::remote_offset::kAccountName, 63, "box of " + user);
    ra.SetText(store::remote_offset::kRemoteUser, 127, user);
    ra.SetText(store::remote_offset::kRemotePassword, 127, PasswordOf(user));
    return ra;
  }
  // Keeping messages on the server needs both parts: the flag, and a work file in which the ids
  // already downloaded are remembered between runs.
  static void LeaveOnServer(store::RemoteAccountRecord& ra, const std::string& work) {
    ra.SetByte(1311, 1);
    ra.SetText(store::remote_offset::kWorkFileBase, 255, work);
  }

  template <typename Client>
  int32_t Run(const store::RemoteAccountRecord& ra, RunMode mode, ConnMode conn, uint16_t port = 0,
              std::string* failure = nullptr) {
    // The default is the port that starts in plain text, chosen by the client type. A caller that
    // wants TLS from the first byte has to pass imaps_port() or pop3s_port() itself.
    if (port == 0) port = std::is_same_v<Client, net::ImapClient> ? peer_->imap_port() : peer_->pop3_port();
    Client c("", nullptr, mode, conn, ra, port, "127.0.0.1");
    EXPECT_TRUE(c.Start());
    // The client works in its own thread, so the failure text and the return value are read only
    // after it has ended.
    c.WaitFor();
    if (failure != nullptr) *failure = c.Failure();
    return c.ReturnValue();
  }

  // Makes every line of the work file `work` look downloaded long ago.
  void AgeWorkFile(const std::string& work) {
    const std::string path = dir_.path() + "/config/" + work;
    const std::string old = std::to_string(base::DateTimeToDos(*base::EncodeDate(2020, 1, 1)));
    std::string aged;
    for (const std::string& line : base::SplitTextLines(base::ReadFileForTest(path))) {
      if (line.empty()) continue;
      // Lines are taken as three fields parted by spaces; the first and third are kept and the
      // middle one, the time, is replaced. The client then sees the same ids with an old date.
      aged += base::StrIndexCollapsed(line, 0, ' ') + " " + old + " " + base::StrIndexCollapsed(line, 2, ' ') + "\r\n";
    }
    base::WriteFileForTest(path, aged);
  }
  // The id lines of a work file (its owner line left out).
  size_t WorkLines(const std::string& work) {
    size_t n = 0;
    for (const std::string& line : base::SplitTextLines(base::ReadFileForTest(dir_.path() + "/config/" + work))) {
      // rfind with position 0 tests just the start of the line, so an id that holds "~owner:"
      // further on would still count.
      if (!line.empty() && line.rfind("~owner:", 0) != 0) ++n;
    }
    return n;
  }

  static std::unique_ptr<DovecotPeer> peer_;
  static std::string start_failure_;
  static std::unique_ptr<base::TempDirForTest> certs_;
  static bool tls_ready_;
  base::TempDirForTest dir_;
};

std::unique_ptr<DovecotPeer> RemoteMailboxPeerTest::peer_;
std::string RemoteMailboxPeerTest::start_failure_;
std::unique_ptr<base::TempDirForTest> RemoteMailboxPeerTest::certs_;
bool RemoteMailboxPeerTest::tls_ready_ = false;

TEST_F(RemoteMailboxPeerTest, LoginChecks) {
  // "pa ss" is the part of the password before its double quote and must not be enough. The
  // password with CR LF would split a command in two if sent raw; it has to be refused although
  // "secret" before the break is right.
  const struct Case {
    bool imap;
    const char* user;
    const char* password;
    bool want;
  } cases[] = {
      {false, "john", "secret", true},  {false, "john", "wrong", false},        {false, "quote", "pa ss\"word", true},
      {false, "nobody", "secret", false}, {true, "john", "secret", true},       {true, "john", "wrong", false},
      {true, "quote", "pa ss\"word", true}, {true, "quote", "pa ss", false},    {true, "john", "secret\r\nx", false},
  };
  for (const Case& c : cases) {
    // Written anew for each case, since both protocols share the one server setting and differ in
    // the port.
    SetMigrationServer(c.imap ? peer_->imap_port() : peer_->pop3_port());
    EXPECT_EQ(net::CheckMigrationLogin(c.user, c.password, c.imap), c.want)
        << (c.imap ? "IMAP " : "POP3 ") << c.user << " / " << base::ShowForTest(c.password);
  }
  // APOP, over both connection modes: the digest covers the greeting's time stamp.
  for (ConnMode conn : {ConnMode::kPlainOnly, ConnMode::kPlain}) {
    for (const char* password : {"secret", "wrong"}) {
      store::RemoteAccountRecord ra = Account("john");
      ra.SetText(store::remote_offset::kRemotePassword, 127, password);
      // Byte 1310 asks for APOP instead of sending the password. A login check returns 1 for an
      // accepted login and 0 for a refused one.
      ra.SetByte(1310, 1);
      EXPECT_EQ(Run<net::Pop3Client>(ra, RunMode::kLoginCheck, conn), std::string(password) == "secret" ? 1 : 0)
          << "APOP " << password << " mode " << static_cast<int>(conn);
    }
  }
}

// The logins of Dovecot's log since `from` that were made over TLS, and all.
std::pair<int, int> TlsLogins(const std::string& log, size_t from) {
  int tls = 0, all = 0;
  // The start is clamped to the log's length because substr throws when it lies beyond the end.
  for (const std::string& line : base::SplitTextLines(log.substr(std::min(from, log.size())))) {
    if (line.find("Login: user=<john>") == std::string::npos) continue;
    ++all;
    if (line.find(", TLS") != std::string::npos) ++tls;
  }
  return {tls, all};
}

// Each case is judged twice: by the client's result and by Dovecot's own log, which shows whether
// the login really went over TLS. The client's result alone could not tell an upgraded connection
// from a plain one.
TEST_F(RemoteMailboxPeerTest, TlsWhenAServiceRecordOffersIt) {
  if (!tls_ready_) {
    if (dns_peer::InCI()) FAIL() << "the openssl program is missing under CI";
    GTEST_SKIP() << "no openssl program for the test certificates";
  }
  SSL_CTX* ctx = nullptr;
  ASSERT_TRUE(net::CreateSSLContext(net::kSslKindFlexible, ctx));
  net::ClientServiceRecord record;
  record.tls_context = ctx;
  // The clients get the TLS context through this installed record rather than as an argument. It
  // is a local object, so the previous record has to be put back before the test returns.
  net::ClientServiceRecord* previous = net::SetClientServiceRecord(&record);
  // kPlain is upgraded only when the setting allows STARTTLS, kTls uses TLS even with the setting
  // off, and kPlainOnly stays in plain text even with it on.
  const struct Case {
    bool imap;
    ConnMode conn;
    bool allow_starttls;
    bool tls;
  } cases[] = {
      {false, ConnMode::kPlain, true, true},  {true, ConnMode::kPlain, true, true},
      {false, ConnMode::kTls, false, true},   {true, ConnMode::kTls, false, true},
      {false, ConnMode::kPlain, false, false}, {true, ConnMode::kPlain, false, false},
      {false, ConnMode::kPlainOnly, true, false},
  };
  for (const Case& c : cases) {
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetByte(6888, c.allow_starttls ? 1 : 0);  // STARTTLS allowed (id 135)
      return 0;
    });
    // Taken before the run, so that logins of earlier cases are not counted again.
    const size_t mark = peer_->Log().size();
    const store::RemoteAccountRecord ra = Account("john");
    const int32_t got =
        c.imap ? Run<net::ImapClient>(ra, RunMode::kLoginCheck, c.conn,
                                      c.conn == ConnMode::kTls ? peer_->imaps_port() : peer_->imap_port())
               : Run<net::Pop3Client>(ra, RunMode::kLoginCheck, c.conn,
                                      c.conn == ConnMode::kTls ? peer_->pop3s_port() : peer_->pop3_port());
    const std::string what = std::string(c.imap ? "IMAP" : "POP3") + " mode " + std::to_string(static_cast<int>(c.conn)) +
                             (c.allow_starttls ? " allowed" : "");
    EXPECT_EQ(got, 1) << what;
    // Dovecot writes the login line as the login is made.
    std::pair<int, int> logins{0, 0};
    // Waits up to 100 times 20 ms, two seconds in all, and stops at the first login line; without
    // the wait, a line written a little late would look like a missing login.
    for (int i = 0; i < 100 && logins.second == 0; ++i) {
      logins = TlsLogins(peer_->Log(), mark);
      if (logins.second == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Exactly one login is expected, so a client that logged in plainly and then again over TLS
    // would give (1, 2) and fail.
    EXPECT_EQ(logins, std::make_pair(c.tls ? 1 : 0, 1)) << what;
  }
  EXPECT_GT(record.pop3.threads_started.load(), 0);
  EXPECT_GT(record.imap.bytes_received.load(), 0u);

  // A context that trusts nothing: the handshake fails and the session
  // ends there; the password never goes out in plain text to a server that
  // offered TLS (Dovecot ends the connection without any login attempt).
  SSL_CTX* untrusting = nullptr;
  ASSERT_TRUE(net::CreateSSLContext(net::kSslKindFlexible, untrusting));
  // The context takes ownership of the new store and drops its old one, so freeing the context
  // later frees the store as well. An empty store has no issuer to verify the server's certificate
  // against.
  SSL_CTX_set_cert_store(untrusting, X509_STORE_new());
  // The record is still the installed one, so changing its pointer is enough for the next clients;
  // `ctx` is kept in its variable to be freed at the end.
  record.tls_context = untrusting;
  store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
    s.SetByte(6888, 1);
    return 0;
  });
  for (bool imap : {false, true}) {
    const size_t mark = peer_->Log().size();
    std::string failure;
    const int32_t got =
        imap ? Run<net::ImapClient>(Account("john"), RunMode::kLoginCheck, ConnMode::kPlain, 0, &failure)
             : Run<net::Pop3Client>(Account("john"), RunMode::kLoginCheck, ConnMode::kPlain, 0, &failure);
    EXPECT_EQ(got, 0) << (imap ? "IMAP" : "POP3");
    EXPECT_NE(failure.find("TLS could not be established"), std::string::npos) << failure;
    std::string log;
    // "Disconnected" marks the end of the session in the log. Waiting for it matters because the
    // checks below also look for something absent, which a log read too early would seem to
    // confirm.
    for (int i = 0; i < 100 && log.find("Disconnected") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      log = peer_->Log().substr(mark);
    }
    EXPECT_NE(log.find("no auth attempts"), std::string::npos) << (imap ? "IMAP" : "POP3") << ":\n" << log;
    EXPECT_EQ(TlsLogins(peer_->Log(), mark), std::make_pair(0, 0)) << (imap ? "IMAP" : "POP3");
  }
  // The record is taken out before the contexts are freed, so it is no longer installed while its
  // pointer goes stale.
  net::SetClientServiceRecord(previous);
  net::FreeSSLContext(ctx);
  net::FreeSSLContext(untrusting);
}

TEST_F(RemoteMailboxPeerTest, ImapDownloadsNestedFoldersWhole) {
  std::vector<std::string> sent;
  const std::string big = Message("big", 70000);
  peer_->MakeMessage("imapdl", "INBOX", big);
  sent.push_back(big);
  // i / 10 spreads the folders over Area 0, 1 and 2, ten in each: number 15 lies in Area 1 and
  // number 29 in Area 2, as looked up below. Thirty long names make the LIST answer long.
  for (int i = 0; i < 30; ++i) {
    const std::string folder = "Projects/Area " + std::to_string(i / 10) + "/Sub folder with a long name " +
                               std::to_string(i);
    const std::string m = Message("folder " + std::to_string(i), 300);
    peer_->MakeMessage("imapdl", folder, m);
    sent.push_back(m);
  }
  // The recorder is not handed to the client; it takes the deliveries for as long as the object
  // lives, so it is created before the run.
  net::RecordingDelivery delivery;
  Run<net::ImapClient>(Account("imapdl"), RunMode::kDownload, ConnMode::kPlain);
  std::vector<std::string> got;
  for (const std::string& m : delivery.messages) {
    // Written once in the flat form: the literal dot-stuffed, then CR LF "." CR LF.
    ASSERT_TRUE(m.ends_with("\r\n.\r\n"));
    const std::string literal = Unstuffed(m);
    // Unstuffed removes only the "." line, and the CR LF written before it is still there: "end",
    // CR LF, CR LF, ".", CR LF becomes "end", CR LF, CR LF. Cutting two bytes gives the message as
    // sent.
    got.push_back(literal.substr(0, literal.size() - 2));
  }
  EXPECT_EQ(Sorted(got), Sorted(sent));
  // The server's "/" between folder levels reaches delivery as a backslash.
  EXPECT_NE(std::find(delivery.folders.begin(), delivery.folders.end(),
                      "Projects\\Area 2\\Sub folder with a long name 29"),
            delivery.folders.end());
  EXPECT_EQ(peer_->Messages("imapdl", "INBOX"), 0u) << "delivered messages are deleted";
  EXPECT_EQ(peer_->Messages("imapdl", "Projects/Area 1/Sub folder with a long name 15"), 0u);
}

// Four runs share one account and one work file: the first downloads and notes three ids, the
// second fetches nothing, the third has a day limit that is not yet reached, and the fourth finds
// the ids aged and deletes the messages.
TEST_F(RemoteMailboxPeerTest, ImapLeaveOnServerSecondRunAndDayLimit) {
  peer_->MakeMessage("imapleave", "INBOX", Message("one", 500));
  peer_->MakeMessage("imapleave", "INBOX", Message("two", 500));
  peer_->MakeMessage("imapleave", "Archive/2024", Message("three", 500));
  store::RemoteAccountRecord ra = Account("imapleave");
  LeaveOnServer(ra, "work\\imapleave.uid");
  {
    net::RecordingDelivery delivery;
    Run<net::ImapClient>(ra, RunMode::kDownload, ConnMode::kPlainOnly);
    EXPECT_EQ(delivery.messages.size(), 3u);
    // The folder as listed, its UIDVALIDITY and the UID.
    std::vector<std::string> ids;
    for (const std::string& id : Sorted(delivery.ids)) {
      // An id is folder, UIDVALIDITY and UID parted by "/". A slash within the folder name is
      // written as %2F, so the first and last slash bound the middle part; if they are equal, a
      // part is missing.
      const size_t first = id.find('/'), second = id.rfind('/');
      ASSERT_NE(first, second) << id;
      EXPECT_TRUE(net::DecimalValue(id.substr(first + 1, second - first - 1), 0xFFFFFFFFu)) << id;
      // The server chooses the UIDVALIDITY, so it is checked as a 32-bit number and then cut out:
      // "INBOX/1700000000/2" becomes "INBOX/2", which can be compared with a fixed list.
      ids.push_back(id.substr(0, first) + id.substr(second));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"Archive%2F2024/1", "INBOX/1", "INBOX/2"}));
  }
  EXPECT_EQ(peer_->Messages("imapleave", "INBOX"), 2u);
  EXPECT_EQ(WorkLines("work/imapleave.uid"), 3u);
  {
    net::RecordingDelivery delivery;
    Run<net::ImapClient>(ra, RunMode::kDownload, ConnMode::kPlainOnly);
    EXPECT_TRUE(delivery.messages.empty()) << "a second run downloads nothing new";
  }
  EXPECT_EQ(peer_->Messages("imapleave", "INBOX"), 2u);
  // Offset 1274 holds the number of days a downloaded message may stay. The ids were noted moments
  // ago, so a limit of 1 deletes nothing yet.
  base::StoreLE<uint16_t>(ra.span(), 1274, 1);
  {
    net::RecordingDelivery delivery;
    Run<net::ImapClient>(ra, RunMode::kDownload, ConnMode::kPlainOnly);
    EXPECT_TRUE(delivery.messages.empty()) << "a day after the download, still kept";
  }
  EXPECT_EQ(peer_->Messages("imapleave", "INBOX"), 2u);
  AgeWorkFile("work/imapleave.uid");
  {
    net::RecordingDelivery delivery;
    Run<net::ImapClient>(ra, RunMode::kDownload, ConnMode::kPlainOnly);
    EXPECT_TRUE(delivery.messages.empty());
  }
  // The messages go although this run delivered nothing: the deletion follows from the dates in
  // the work file, not from a new download.
  EXPECT_EQ(peer_->Messages("imapleave", "INBOX"), 0u) << "past the day limit";
  EXPECT_EQ(peer_->Messages("imapleave", "Archive/2024"), 0u);
}

TEST_F(RemoteMailboxPeerTest, Pop3DownloadsAndDeletes) {
  std::vector<std::string> sent = {Message("big", 70000), Message("small", 100), Message("dots", 2000)};
  for (const std::string& m : sent) peer_->MakeMessage("pop3dl", "INBOX", m);
  net::RecordingDelivery delivery;
  Run<net::Pop3Client>(Account("pop3dl"), RunMode::kDownload, ConnMode::kPlain);
  std::vector<std::string> got;
  // Unlike in the IMAP test, no CR LF is cut after unstuffing, since POP3 puts its final "." line
  // directly after the message's last line.
  for (const std::string& m : delivery.messages) got.push_back(Unstuffed(m));
  EXPECT_EQ(Sorted(got), Sorted(sent));
  EXPECT_EQ(peer_->Messages("pop3dl", "INBOX"), 0u);
}

TEST_F(RemoteMailboxPeerTest, Pop3CountLimitSecondRunAndDayLimit) {
  for (int i = 0; i < 5; ++i) peer_->MakeMessage("pop3limit5", "INBOX", Message("m" + std::to_string(i), 200));
  for (int i = 0; i < 4; ++i) peer_->MakeMessage("pop3limit4", "INBOX", Message("m" + std::to_string(i), 200));
  for (const char* user : {"pop3limit5", "pop3limit4"}) {
    store::RemoteAccountRecord ra = Account(user);
    LeaveOnServer(ra, std::string("work\\") + user + ".uid");
    // Offset 1276 holds the count limit. Reaching it is enough: with a limit of 5, five messages
    // are downloaded and then deleted, while four are downloaded and stay.
    base::StoreLE<uint16_t>(ra.span(), 1276, 5);
    net::RecordingDelivery delivery;
    Run<net::Pop3Client>(ra, RunMode::kDownload, ConnMode::kPlainOnly);
    EXPECT_EQ(delivery.messages.size(), std::string(user) == "pop3limit5" ? 5u : 4u) << user;
  }
  EXPECT_EQ(peer_->Messages("pop3limit5", "INBOX"), 0u) << "five messages reach the count limit";
  EXPECT_EQ(peer_->Messages("pop3limit4", "INBOX"), 4u) << "four do not";

  // A fresh record with the same user and work file name, so what the first run downloaded is
  // known from the file alone.
  store::RemoteAccountRecord ra = Account("pop3limit4");
  LeaveOnServer(ra, "work\\pop3limit4.uid");
  base::StoreLE<uint16_t>(ra.span(), 1276, 5);
  {
    net::RecordingDelivery delivery;
    Run<net::Pop3Client>(ra, RunMode::kDownload, ConnMode::kPlainOnly);
    EXPECT_TRUE(delivery.messages.empty()) << "a second run downloads nothing new";
  }
  EXPECT_EQ(peer_->Messages("pop3limit4", "INBOX"), 4u);
  // The count limit of 5 stays in force, but four messages do not reach it, so their deletion
  // below can come only from the day limit of 3.
  base::StoreLE<uint16_t>(ra.span(), 1274, 3);
  AgeWorkFile("work/pop3limit4.uid");
  {
    net::RecordingDelivery delivery;
    Run<net::Pop3Client>(ra, RunMode::kDownload, ConnMode::kPlainOnly);
    EXPECT_TRUE(delivery.messages.empty());
  }
  EXPECT_EQ(peer_->Messages("pop3limit4", "INBOX"), 0u) << "past the day limit";
}

// One recorder serves all five runs, so its count adds up: 2 after the first pair, 4 after the
// second and 5 after the last run.
TEST_F(RemoteMailboxPeerTest, UndeliveredMessagesStay) {
  peer_->MakeMessage("nodeliver", "INBOX", Message("kept", 300));
  net::RecordingDelivery delivery;
  // The recorder still notes each message but reports the delivery as failed. The IMAP run can
  // therefore fetch the same message that the POP3 run had to leave.
  delivery.answer = false;
  Run<net::Pop3Client>(Account("nodeliver"), RunMode::kDownload, ConnMode::kPlainOnly);
  Run<net::ImapClient>(Account("nodeliver"), RunMode::kDownload, ConnMode::kPlainOnly);
  EXPECT_EQ(delivery.messages.size(), 2u) << "one download by each protocol";
  EXPECT_EQ(peer_->Messages("nodeliver", "INBOX"), 1u);
  // Left on the server by choice, an undelivered message is not taken for
  // downloaded: the next run fetches it again.
  store::RemoteAccountRecord ra = Account("nodeliver");
  LeaveOnServer(ra, "work\\nodeliver.uid");
  Run<net::Pop3Client>(ra, RunMode::kDownload, ConnMode::kPlainOnly);
  Run<net::ImapClient>(ra, RunMode::kDownload, ConnMode::kPlainOnly);
  EXPECT_EQ(delivery.messages.size(), 4u);
  // No id was worth noting, so not even an empty work file is made.
  EXPECT_FALSE(base::ExistsForTest(dir_.path() + "/config/work/nodeliver.uid"));
  delivery.answer = true;
  Run<net::ImapClient>(ra, RunMode::kDownload, ConnMode::kPlainOnly);
  EXPECT_EQ(delivery.messages.size(), 5u);
  EXPECT_EQ(WorkLines("work/nodeliver.uid"), 1u);
  // This time the message stays because the account asks for it, and its id is now in the work
  // file.
  EXPECT_EQ(peer_->Messages("nodeliver", "INBOX"), 1u);
}

// Messages left on the server reach delivery once over three runs, however
// their ids look and wherever the work file lies; a work file that cannot
// be written stops the run before anything is downloaded, and says so.
TEST_F(RemoteMailboxPeerTest, LeftMessagesComeOnceWhateverTheirIds) {
  // "Folder " and 191 letters make 198 bytes; with "/" and a one-digit UID that is 200. The two
  // messages in it differ only at the very end of their ids, so an id cut short would make the
  // second look downloaded.
  const std::string long_folder = "Folder " + std::string(191, 'x');  // ids of 200 bytes: folder, "/", UID
  peer_->MakeMessage("longid", "INBOX", Message("long id", 300));
  peer_->MakeMessage("longfolder", long_folder, Message("long folder 1", 300));
  peer_->MakeMessage("longfolder", long_folder, Message("long folder 2", 300));
  // Work file lines are split at blanks, so a blank in the folder name must not break the id. The
  // subfolder "5" looks like one of the numbers that follow a folder in an id.
  peer_->MakeMessage("blankfolder", "Sent Items", Message("sent", 300));
  peer_->MakeMessage("blankfolder", "Sent Items/5", Message("sent 5", 300));
  peer_->MakeMessage("abspop", "INBOX", Message("absolute pop3", 300));
  peer_->MakeMessage("absimap", "INBOX", Message("absolute imap", 300));
  peer_->MakeMessage("stuckpop", "INBOX", Message("stuck pop3", 300));
  peer_->MakeMessage("stuckimap", "INBOX", Message("stuck imap", 300));
  base::TempDirForTest elsewhere;
  // Neither stuck path can be written, even by root: one needs a folder where a plain file lies,
  // and the other names a folder instead of a file.
  base::WriteFileForTest(elsewhere.path() + "/plain", "a file, not a folder\n");
  mkdir((elsewhere.path() + "/folder.uid").c_str(), 0755);
  const struct Case {
    const char* user;
    bool imap;
    std::string work;         // the work file's name in the account
    size_t messages;          // delivered in the first run, none later
    std::string absolute;     // the work file's place when it is absolute
  } cases[] = {
      {"longid", false, "work\\longid.uid", 1, ""},
      {"longfolder", true, "work\\longfolder.uid", 2, ""},
      {"blankfolder", true, "work\\blank.uid", 2, ""},
      {"abspop", false, elsewhere.path() + "/pop/ids.uid", 1, elsewhere.path() + "/pop/ids.uid"},
      {"absimap", true, elsewhere.path() + "/imap.uid", 1, elsewhere.path() + "/imap.uid"},
      {"stuckpop", false, elsewhere.path() + "/plain/ids.uid", 0, ""},
      {"stuckimap", true, elsewhere.path() + "/folder.uid", 0, ""},
  };
  for (const Case& c : cases) {
    store::RemoteAccountRecord ra = Account(c.user);
    LeaveOnServer(ra, c.work);
    std::vector<std::string> lines;
    // The sink holds a reference to `lines`, which ends with this pass of the loop, so the
    // previous sink is put back below before that happens.
    store::LogSink previous = store::SetLogSink([&](const store::LogLine& l) { lines.push_back(l.text); });
    size_t delivered = 0;
    for (int run = 0; run < 3; ++run) {
      // A new recorder for each run, so its size is the number delivered in that run alone.
      net::RecordingDelivery delivery;
      if (c.imap) {
        Run<net::ImapClient>(ra, RunMode::kDownload, ConnMode::kPlainOnly);
      } else {
        Run<net::Pop3Client>(ra, RunMode::kDownload, ConnMode::kPlainOnly);
      }
      EXPECT_EQ(delivery.messages.size(), run == 0 ? c.messages : 0u) << c.user << " run " << run;
      delivered += delivery.messages.size();
    }
    store::SetLogSink(previous);
    EXPECT_EQ(delivered, c.messages) << c.user;
    if (!c.absolute.empty()) {
      // Counted here by the rule of WorkLines, which cannot be used because it puts the
      // configuration folder in front of the name.
      size_t ids = 0;
      for (const std::string& line : base::SplitTextLines(base::ReadFileForTest(c.absolute))) {
        ids += line.empty() || line.rfind("~owner:", 0) == 0 ? 0 : 1;
      }
      EXPECT_EQ(ids, c.messages) << c.user << ": the ids went to the absolute work file";
    }
    // A run that delivers nothing could also mean an empty mailbox or a failed login, so the log
    // must give the reason and the message must still be on the server.
    if (c.messages == 0) {
      EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("nothing is downloaded") != std::string::npos; }),
                lines.end())
          << c.user << ": the log says why nothing came";
      EXPECT_EQ(peer_->Messages(c.user, "INBOX"), 1u) << c.user << ": still on the server";
    }
  }
}

}  // namespace
