#include "net/mailbox_client.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/crypto/md5.h"
#include "base/files/paths.h"
#include "base/record.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "net/download_ids.h"
#include "net/fake_mail_server_for_test.h"
#include "net/imap_client.h"
#include "net/pop3_client.h"
#include "net/tls.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "store/log/log.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

// Ids are taken whole as the server sent them: what follows the blanks
// after the number, to the line's end; the list holds what arrived.
TEST(UidlTest, ServerAnswers) {
  using V = std::vector<std::pair<int32_t, std::string>>;
  const struct Case {
    const char* why;
    std::string answer;
    int32_t count;
    V want;
  } cases[] = {
      {"numbers past the count, 0, no id and no number are passed over",
       "+OK\r\n1 abc\r\n2 def\r\n5 x\r\n0 y\r\n3\r\nx z\r\n.\r\n", 3, {{1, "abc"}, {2, "def"}}},
      {"blanks after the number", "1  spaced\n", 1, {{1, "spaced"}}},
      {"a blank inside an id", "+OK\r\n1 X def\r\n2 X ghi\r\n.\r\n", 2, {{1, "X def"}, {2, "X ghi"}}},
      {"control bytes and a trailing blank", "1 Y\x01\r\n2 Y\x02 \r\n", 2,
       {{1, "Y\x01"}, {2, "Y\x02 "}}},
      {"a number given again", "1 a\r\n1 b\r\n", 2, {{1, "a"}}},
      {"leading zeros of the number", "001 a\r\n", 2, {{1, "a"}}},
      {"a count below 0", "1 a\r\n", -4, {}},
      {"a number past every bound", "99999999999 a\r\n", 2, {}},
      {"STAT's count bounds nothing", "+OK\r\n.\r\n", 4194304, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseUidlAnswer(c.answer, c.count), c.want) << c.why;
    // Line by line as a download reads it: the ids in the form it keeps.
    UidlLines lines(c.count, /*stored_form=*/true);
    for (const std::string& line : base::SplitTextLines(c.answer)) lines.Add(line);
    V stored = c.want;
    for (auto& [n, id] : stored) id = StoredUidl(id);
    EXPECT_EQ(lines.Take(), stored) << c.why;
  }
}

TEST(SplitServerTextTest, HostsAndPorts) {
  using R = std::optional<std::pair<std::string, uint16_t>>;
  const struct Case {
    const char* text;
    R want;
  } cases[] = {
      {"mail.example.com", R{{"mail.example.com", 110}}},
      {" mail.example.com:995 ", R{{"mail.example.com", 995}}},
      {"192.0.2.1:2110", R{{"192.0.2.1", 2110}}},
      {"[2001:db8::1]:143", R{{"2001:db8::1", 143}}},
      {"2001:db8::1", R{{"2001:db8::1", 110}}},
      {"[::1]", R{{"::1", 110}}},
      {"host:", std::nullopt},
      {"host:0", std::nullopt},
      {"host:70000", std::nullopt},
      {"host:x", std::nullopt},
      {":110", std::nullopt},
      {"", std::nullopt},
      {"[::1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitServerText(c.text, 110), c.want) << c.text;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::FreshConfigForTest(dir_.path());
    mkdir((dir_.path() + "/tmp").c_str(), 0755);
    SetTimeout(1);
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetText(256, 255, base::StoredPath(dir_.path() + "/tmp") + "\\");
      return 0;
    });
  }
  void TearDown() override { store::TheConfig().Reset(); }

  void SetTimeout(uint16_t seconds) {
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      base::StoreLE<uint16_t>(s.span(), store::settings_offset::kNetworkTimeout, seconds);
      return 0;
    });
  }
  static store::RemoteAccountRecord Account(const std::string& user, const std::string& password) {
    store::RemoteAccountRecord ra;
    ra.SetText(store::remote_offset::kAccountName, 63, "test box");
    ra.SetText(store::remote_offset::kRemoteUser, 127, user);
    ra.SetText(store::remote_offset::kRemotePassword, 127, password);
    return ra;
  }
  // Runs a client thread against 127.0.0.1:`port` and waits for it.
  template <typename Client>
  int32_t Run(uint16_t port, const store::RemoteAccountRecord& ra, RunMode mode, double* seconds = nullptr) {
    const auto start = Clock::now();
    Client c("", nullptr, mode, ConnMode::kPlainOnly, ra, port, "127.0.0.1");
    EXPECT_TRUE(c.Start());
    c.WaitFor();
    if (seconds != nullptr) *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return c.ReturnValue();
  }
  size_t TempFiles() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/tmp")) {
      (void)e;
      ++n;
    }
    return n;
  }

  base::TempDirForTest dir_;
};

std::string Tag(const std::string& line) { return line.substr(0, line.find(' ')); }

TEST_F(ClientTest, Pop3LoginAgainstScriptedServers) {
  using R = FakeMailServer::Responder;
  const R good = [](const std::string& l) {
    if (l.rfind("QUIT", 0) == 0) return std::string("+OK bye\r\n");
    return std::string("+ok fine\r\n");
  };
  const struct Case {
    const char* reason;
    std::string greeting;
    R responder;
    std::string password;
    int32_t want;
  } cases[] = {
      {"a lower-case +ok is positive", "+OK ready\r\n", good, "pw", 1},
      {"garbage greeting", std::string("\xff\xfe\0garbage\r\n", 12), good, "pw", 0},
      {"no greeting at all", "", good, "pw", 0},
      {"closed after USER", "+OK ready\r\n", [](const std::string&) { return std::string(FakeMailServer::kClose); },
       "pw", 0},
      {"an answer cut short, then silence", "+OK ready\r\n",
       [](const std::string& l) { return std::string(l.rfind("PASS", 0) == 0 ? "+O" : "+OK\r\n"); }, "pw", 0},
      {"a line without end", "+OK ready\r\n", [](const std::string&) { return std::string(5000, 'A'); }, "pw", 0},
      {"a refused password", "+OK ready\r\n",
       [](const std::string& l) { return std::string(l.rfind("PASS", 0) == 0 ? "-ERR no\r\n" : "+OK\r\n"); }, "pw", 0},
      {"CR LF in the password", "+OK ready\r\n", good, "pw\r\nDELE 1", 0},
  };
  for (const Case& c : cases) {
    FakeMailServer server(c.greeting, c.responder);
    double seconds = 0;
    EXPECT_EQ(Run<Pop3Client>(server.port(), Account("john", c.password), RunMode::kLoginCheck, &seconds), c.want)
        << c.reason;
    EXPECT_LT(seconds, 4.0) << c.reason << ": the network time-out is 1 s";
    for (const std::string& l : server.lines()) EXPECT_EQ(l.find("DELE"), std::string::npos) << c.reason;
  }
}

TEST_F(ClientTest, ImapLoginAgainstScriptedServers) {
  using R = FakeMailServer::Responder;
  const R good = [](const std::string& l) { return Tag(l) + " OK done\r\n"; };
  const struct Case {
    const char* reason;
    std::string greeting;
    R responder;
    std::string password;
    int32_t want;
  } cases[] = {
      {"accepted", "* OK ready\r\n", good, "pa ss\"word", 1},
      {"a lower-case ok is refused", "* OK ready\r\n", [](const std::string& l) { return Tag(l) + " ok\r\n"; }, "pw", 0},
      {"the tag not at a line start", "* OK ready\r\n",
       [](const std::string& l) { return "* x " + Tag(l) + " OK\r\n"; }, "pw", 0},
      {"garbage greeting", "\x01\x02\r\n", good, "pw", 0},
      {"no greeting at all", "", good, "pw", 0},
      {"closed mid-reply", "* OK ready\r\n", [](const std::string&) { return std::string(FakeMailServer::kClose); },
       "pw", 0},
      {"a reply past the bound", "* OK ready\r\n",
       [](const std::string& l) {
         return Tag(l).rfind("a001", 0) == 0 ? std::string(kMaxReplyBytes + 4096, 'x') + "\r\n" : Tag(l) + " OK\r\n";
       },
       "pw", 0},
      {"LF in the password", "* OK ready\r\n", good, "pw\nx", 0},
  };
  for (const Case& c : cases) {
    FakeMailServer server(c.greeting, c.responder);
    double seconds = 0;
    EXPECT_EQ(Run<ImapClient>(server.port(), Account("john", c.password), RunMode::kLoginCheck, &seconds), c.want)
        << c.reason;
    EXPECT_LT(seconds, 4.0) << c.reason;
    if (c.want == 1) {
      ASSERT_GE(server.lines().size(), 1u);
      EXPECT_EQ(server.lines()[0], "a001 LOGIN \"john\" \"pa ss\\\"word\"");
    }
  }
}

// TLS, once the server offers it and the settings allow it, is asked for
// with the starter's own context (no service record), and never given up:
// a refused start or a failed handshake ends the session before the user
// name and password are sent; no reconnect in plain text. Without the offer,
// or with setting 135 off, the login goes out in plain text as before.
TEST_F(ClientTest, TlsOnceAskedForIsNeverGivenUp) {
  using R = FakeMailServer::Responder;
  const std::string close(FakeMailServer::kClose);
  const auto pop3 = [&](std::string capa, std::string stls) -> R {
    return [=](const std::string& l) {
      if (l == "CAPA") return capa;
      if (l == "STLS") return stls;
      if (l.rfind("QUIT", 0) == 0) return std::string("+OK bye\r\n");
      return std::string("+OK\r\n");
    };
  };
  const auto imap = [&](std::string capability, std::string starttls) -> R {
    return [=](const std::string& l) {
      const std::string tag = Tag(l), cmd = l.substr(tag.size() + 1);
      if (cmd == "CAPABILITY") return "* CAPABILITY IMAP4rev1 " + capability + "\r\n" + tag + " OK\r\n";
      if (cmd == "STARTTLS") return tag + " " + starttls;
      return tag + " OK\r\n";
    };
  };
  const struct Case {
    const char* reason;
    bool imap;
    R responder;
    bool allow_starttls;
    bool logs_in;         // the user name and password went out
    const char* failure;  // part of the failure text; "" for none
  } cases[] = {
      {"POP3: STLS refused", false, pop3("+OK\r\nSTLS\r\nUSER\r\n.\r\n", "-ERR not now\r\n"), true, false,
       "the server refused STLS: -ERR not now"},
      {"POP3: the handshake fails", false, pop3("+OK\r\nSTLS\r\n.\r\n", "+OK go ahead\r\n" + close), true, false,
       "TLS could not be established"},
      {"IMAP: STARTTLS refused", true, imap("STARTTLS", "NO not now\r\n"), true, false, "the server refused STARTTLS"},
      {"IMAP: the handshake fails", true, imap("STARTTLS", "OK begin\r\n" + close), true, false,
       "TLS could not be established"},
      {"POP3: no STLS offered", false, pop3("+OK\r\nUSER\r\n.\r\n", "-ERR\r\n"), true, true, ""},
      {"POP3: STARTTLS not allowed by setting 135", false, pop3("+OK\r\nSTLS\r\n.\r\n", "-ERR\r\n"), false, true, ""},
      {"IMAP: no STARTTLS offered", true, imap("", "NO\r\n"), true, true, ""},
  };
  SSL_CTX* ctx = nullptr;
  ASSERT_TRUE(CreateSSLContext(kSslKindFlexible, ctx));
  for (const Case& c : cases) {
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetByte(6888, c.allow_starttls ? 1 : 0);
      return 0;
    });
    FakeMailServer server(c.imap ? "* OK ready\r\n" : "+OK ready\r\n", c.responder);
    std::unique_ptr<MailboxClient> client;
    if (c.imap) {
      client = std::make_unique<ImapClient>("", nullptr, RunMode::kLoginCheck, ConnMode::kPlain,
                                            Account("john", "secret"), server.port(), "127.0.0.1");
    } else {
      client = std::make_unique<Pop3Client>("", nullptr, RunMode::kLoginCheck, ConnMode::kPlain,
                                            Account("john", "secret"), server.port(), "127.0.0.1");
    }
    client->SetTlsContext(ctx);
    ASSERT_TRUE(client->Start());
    client->WaitFor();
    std::string sent;
    for (const std::string& l : server.lines()) sent += l + "\n";
    const bool logged_in = sent.find("secret") != std::string::npos;
    EXPECT_EQ(logged_in, c.logs_in) << c.reason << "; the server got:\n" << sent;
    EXPECT_EQ(client->ReturnValue(), c.logs_in ? 1 : 0) << c.reason;
    EXPECT_NE(client->Failure().find(c.failure), std::string::npos)
        << c.reason << ": got \"" << client->Failure() << "\", want it to hold \"" << c.failure << "\"";
    if (c.logs_in) {
      EXPECT_EQ(client->Failure(), "") << c.reason;
    }
  }
  FreeSSLContext(ctx);
}

// An IMAP server with one folder of two messages (the first one 70 000
// bytes of every byte value), and hostile folder names that must never be
// selected; `fetch` answers the RFC822 fetch of message 1.
struct ScriptedImap {
  explicit ScriptedImap(std::function<std::string(const std::string& tag)> fetch_one)
      : server("* OK ready\r\n", [this, fetch_one](const std::string& l) {
          const std::string tag = Tag(l);
          const std::string cmd = l.substr(tag.size() + 1);
          if (cmd.rfind("LIST", 0) == 0) {
            return "* LIST () \"/\" INBOX\r\n* LIST () \"/\" \"..\"\r\n* LIST () \"/\" \"a/../../b\"\r\n"
                   "* LIST () \"/\" \"/etc\"\r\n* LIST () \"/\" {2}\r\nC:\r\n" +
                   tag + " OK\r\n";
          }
          if (cmd.rfind("SELECT", 0) == 0) return "* 2 EXISTS\r\n* OK [UIDVALIDITY 7] x\r\n" + tag + " OK\r\n";
          if (cmd.rfind("FETCH 1:2 (", 0) == 0) {
            return "* 1 FETCH (UID 11 FLAGS (\\Seen))\r\n* 2 FETCH (FLAGS () UID 12 RFC822.SIZE 5)\r\n" + tag +
                   " OK\r\n";
          }
          if (cmd == "UID FETCH 11 RFC822") return fetch_one(tag);
          if (cmd == "UID FETCH 12 RFC822") {
            return "* 2 FETCH (UID 12 RFC822 {5}\r\nhello)\r\n" + tag + " OK\r\n";
          }
          return tag + " OK\r\n";
        }) {}
  FakeMailServer server;
};

// A message literal in the flat form an IMAP download is written in: a
// "." that begins a line doubled, then CR LF "." CR LF.
std::string FlatForm(const std::string& literal) {
  std::string out;
  bool line_start = true;
  for (char c : literal) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  return out + "\r\n.\r\n";
}

// The literal back from its flat form.
std::string LiteralOf(const std::string& flat) {
  std::string body = flat.size() >= 5 ? flat.substr(0, flat.size() - 5) : flat;
  std::string out;
  bool line_start = true;
  for (size_t i = 0; i < body.size(); ++i) {
    if (line_start && body[i] == '.') {
      line_start = false;
      continue;
    }
    out += body[i];
    line_start = body[i] == '\n';
  }
  return out;
}

std::string BigMessage() {
  std::string m;
  for (int i = 0; i < 70000; ++i) m += static_cast<char>(i % 256);
  return m;
}

TEST_F(ClientTest, ImapDownloadKeepsEveryByteAndSelectsOnlySafeFolders) {
  RecordingDelivery delivery;
  const std::string big = BigMessage();
  ScriptedImap imap([&](const std::string& tag) {
    return "* 1 FETCH (UID 11 RFC822 {" + std::to_string(big.size()) + "}\r\n" + big + ")\r\n" + tag + " OK\r\n";
  });
  Run<ImapClient>(imap.server.port(), Account("john", "pw"), RunMode::kDownload);
  ASSERT_EQ(delivery.messages.size(), 2u);
  EXPECT_EQ(delivery.messages[0], FlatForm(big)) << "written once, in the form every check reads";
  EXPECT_EQ(LiteralOf(delivery.messages[0]), big);
  EXPECT_EQ(delivery.messages[1], "hello\r\n.\r\n");
  EXPECT_EQ(delivery.folders[0], "inbox");
  std::vector<std::string> selects;
  for (const std::string& l : imap.server.lines()) {
    if (l.find(" SELECT ") != std::string::npos) selects.push_back(l.substr(l.find(' ') + 1));
  }
  EXPECT_EQ(selects, std::vector<std::string>{"SELECT \"INBOX\""});
  std::vector<std::string> commands;
  for (const std::string& l : imap.server.lines()) commands.push_back(l.substr(l.find(' ') + 1));
  const std::vector<std::string> want = {"LOGIN \"john\" \"pw\"", "CAPABILITY", "LIST \"\" \"*\"",
                                         "SELECT \"INBOX\"", "FETCH 1:2 (UID FLAGS RFC822.SIZE)",
                                         "UID FETCH 11 RFC822", "UID STORE 11 +FLAGS (\\Deleted)",
                                         "UID FETCH 12 RFC822", "UID STORE 12 +FLAGS (\\Deleted)", "EXPUNGE",
                                         // Only counted: what they hold stays on the server.
                                         "STATUS \"..\" (MESSAGES)", "STATUS \"a/../../b\" (MESSAGES)",
                                         "STATUS \"/etc\" (MESSAGES)", "STATUS \"C:\" (MESSAGES)", "LOGOUT"};
  EXPECT_EQ(commands, want);
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(ClientTest, ImapHostileLiteralsLeaveNoFile) {
  const struct Case {
    const char* reason;
    std::function<std::string(const std::string&)> fetch;
    bool goes_on;  // the run goes on (over a new connection where the stream broke): message 2 is downloaded and removed
  } cases[] = {
      {"a literal past every bound",
       [](const std::string&) { return std::string("* 1 FETCH (UID 11 RFC822 {99999999999999}\r\n"); }, true},
      {"a literal cut short, then silence",
       [](const std::string&) { return std::string("* 1 FETCH (RFC822 {100000}\r\n0123456789"); }, false},
      {"no literal, the completion", [](const std::string& tag) { return tag + " NO no such message\r\n"; }, true},
      {"a line without end", [](const std::string&) { return std::string(10000, '*'); }, true},
      {"closed: passed over in this run, the rest over a new connection",
       [](const std::string&) { return std::string(FakeMailServer::kClose); }, true},
  };
  int user = 0;
  for (const Case& c : cases) {
    RecordingDelivery delivery;
    ScriptedImap imap(c.fetch);
    double seconds = 0;
    // A mailbox of its own: what one case remembers is not the next one's.
    Run<ImapClient>(imap.server.port(), Account("john" + std::to_string(++user), "pw"), RunMode::kDownload, &seconds);
    const std::vector<std::string> want_messages =
        c.goes_on ? std::vector<std::string>{"hello\r\n.\r\n"} : std::vector<std::string>{};
    EXPECT_EQ(delivery.messages, want_messages) << c.reason;
    EXPECT_EQ(TempFiles(), 0u) << c.reason;
    EXPECT_LT(seconds, 4.0) << c.reason;
    std::vector<std::string> removed;
    for (const std::string& l : imap.server.lines()) {
      if (l.find(" STORE ") != std::string::npos || l.find(" EXPUNGE") != std::string::npos) {
        removed.push_back(l.substr(l.find(' ') + 1));
      }
    }
    const std::vector<std::string> want_removed =
        c.goes_on ? std::vector<std::string>{"UID STORE 12 +FLAGS (\\Deleted)", "EXPUNGE"} : std::vector<std::string>{};
    EXPECT_EQ(removed, want_removed) << c.reason;
  }
}

TEST_F(ClientTest, ImapUndeliveredMessagesStayOnTheServer) {
  RecordingDelivery delivery;
  delivery.answer = false;
  ScriptedImap imap([](const std::string& tag) { return "* 1 FETCH (UID 11 RFC822 {2}\r\nhi)\r\n" + tag + " OK\r\n"; });
  Run<ImapClient>(imap.server.port(), Account("john", "pw"), RunMode::kDownload);
  EXPECT_EQ(delivery.messages.size(), 2u);
  for (const std::string& l : imap.server.lines()) {
    EXPECT_EQ(l.find("STORE"), std::string::npos);
    EXPECT_EQ(l.find("EXPUNGE"), std::string::npos);
  }
}

// A POP3 server with two messages; `retr_one` answers RETR 1.
FakeMailServer::Responder Pop3Script(std::function<std::string()> retr_one) {
  return [retr_one](const std::string& l) {
    if (l == "STAT") return std::string("+OK 2 320\r\n");
    if (l == "UIDL" || l == "LIST") return std::string("-ERR not here\r\n");
    if (l == "RETR 1") return retr_one();
    if (l == "RETR 2") return std::string("+OK\r\nSubject: two\r\n\r\n..dot\r\n.\r\n");
    return std::string("+OK\r\n");
  };
}

TEST_F(ClientTest, Pop3DownloadRepliesOfEveryShape) {
  const struct Case {
    const char* reason;
    std::function<std::string()> retr_one;
    std::vector<std::string> want;  // the delivered files
    bool deletes_one;
  } cases[] = {
      {"an empty message", [] { return std::string("+OK 0 octets\r\n.\r\n"); },
       {".\r\n", "Subject: two\r\n\r\n..dot\r\n.\r\n"}, true},
      {"a lower-case answer", [] { return std::string("+ok\r\nx\r\n.\r\n"); },
       {"x\r\n.\r\n", "Subject: two\r\n\r\n..dot\r\n.\r\n"}, true},
      {"a refused RETR leaves that one and goes on at once", [] { return std::string("-ERR gone\r\n"); },
       {"Subject: two\r\n\r\n..dot\r\n.\r\n"}, false},
      {"a message cut short", [] { return std::string("+OK\r\npartial"); }, {}, false},
      {"closed", [] { return std::string(FakeMailServer::kClose); }, {}, false},
      {"a first line without end", [] { return std::string(3000, '+'); }, {}, false},
  };
  SetTimeout(3);
  for (const Case& c : cases) {
    RecordingDelivery delivery;
    FakeMailServer server("+OK ready\r\n", Pop3Script(c.retr_one));
    double seconds = 0;
    Run<Pop3Client>(server.port(), Account("john", "pw"), RunMode::kDownload, &seconds);
    EXPECT_EQ(delivery.messages, c.want) << c.reason;
    const std::vector<std::string> lines = server.lines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "DELE 1") != lines.end(), c.deletes_one) << c.reason;
    EXPECT_EQ(TempFiles(), 0u) << c.reason;
    if (std::string(c.reason) == "a refused RETR leaves that one and goes on at once") {
      EXPECT_LT(seconds, 2.0);
    }
  }
}

// Every message the session fetched is counted once by what became of it:
// delivered or stored, refused by the checks (gone from the server), or
// left on the server (not delivered, or not received whole).
TEST_F(ClientTest, Pop3CountsEachMessageByWhatBecameOfIt) {
  using R = DownloadResult;
  const struct Case {
    const char* reason;
    std::vector<R> results;      // what delivery answers, message by message
    const char* retr_three;      // the answer to RETR 3
    int32_t fetched, delivered, refused, left;
    std::vector<int> deleted;    // the messages DELE removes
  } cases[] = {
      {"one of each", {R::kDelivered, R::kStored, R::kDropped, R::kFailed}, "+OK\r\nSubject: 3\r\n\r\nx\r\n.\r\n",
       4, 2, 1, 1, {1, 2, 3}},
      // No QUIT: by RFC 1939 the server keeps all four.
      {"the third cut short ends the session", {R::kDropped, R::kDelivered}, "+OK\r\npartial", 2, 1, 1, 4, {1, 2}},
  };
  for (const Case& c : cases) {
    RecordingDelivery delivery;
    delivery.results = c.results;
    const std::string retr_three = c.retr_three;
    FakeMailServer server("+OK ready\r\n", [retr_three](const std::string& l) {
      if (l == "STAT") return std::string("+OK 4 400\r\n");
      if (l == "UIDL") return std::string("+OK\r\n1 u1\r\n2 u2\r\n3 u3\r\n4 u4\r\n.\r\n");
      if (l == "LIST") return std::string("+OK\r\n1 10\r\n2 10\r\n3 10\r\n4 10\r\n.\r\n");
      if (l == "RETR 3") return retr_three;
      if (l.rfind("RETR ", 0) == 0) return "+OK\r\nSubject: " + l.substr(5) + "\r\n\r\nx\r\n.\r\n";
      return std::string("+OK\r\n");
    });
    Pop3Client client("", nullptr, RunMode::kDownload, ConnMode::kPlainOnly, Account("john", "pw"), server.port(),
                      "127.0.0.1");
    ASSERT_TRUE(client.Start()) << c.reason;
    client.WaitFor();
    EXPECT_EQ(client.MessagesDownloaded(), c.fetched) << c.reason;
    EXPECT_EQ(client.MessagesDelivered(), c.delivered) << c.reason;
    EXPECT_EQ(client.MessagesRefused(), c.refused) << c.reason;
    EXPECT_EQ(client.MessagesLeftOnServer(), c.left) << c.reason;
    std::vector<int> deleted;
    for (const std::string& l : server.lines()) {
      if (l.rfind("DELE ", 0) == 0) deleted.push_back(std::stoi(l.substr(5)));
    }
    EXPECT_EQ(deleted, c.deleted) << c.reason;
  }
}

TEST_F(ClientTest, Pop3MailboxSizeThatIsNoNumberKeepsTheIdList) {
  base::WriteFileForTest(dir_.path() + "/config/ids.dat", "a 1 2\r\n");
  store::RemoteAccountRecord ra = Account("john", "pw");
  ra.SetText(store::remote_offset::kWorkFileBase, 255, "ids.dat");
  for (const char* stat : {"+OK lots\r\n", "+OK 99999999999 1\r\n", "-ERR\r\n"}) {
    FakeMailServer server("+OK ready\r\n", [stat](const std::string& l) {
      return std::string(l == "STAT" ? stat : "+OK\r\n");
    });
    Run<Pop3Client>(server.port(), ra, RunMode::kDownload);
    EXPECT_TRUE(base::ExistsForTest(dir_.path() + "/config/ids.dat")) << stat;
  }
  FakeMailServer empty("+OK ready\r\n", [](const std::string& l) {
    return std::string(l == "STAT" ? "+OK 0 0\r\n" : "+OK\r\n");
  });
  Run<Pop3Client>(empty.port(), ra, RunMode::kDownload);
  EXPECT_FALSE(base::ExistsForTest(dir_.path() + "/config/ids.dat")) << "an empty mailbox drops the list";
}

TEST_F(ClientTest, IdListsRoundTripThroughTheWorkFile) {
  const std::string long_folder(150, 'f');
  const struct Case {
    std::string id;
    uint32_t time, size;
  } kept[] = {
      {"INBOX/1", 1234, 56},
      {"INBOX/2", 0, 0},
      {"Sent Items/5", 1, 1},                          // a blank in an IMAP folder name
      {"tab\there", 2, 2},
      {std::string(200, 'u'), 3, 3},                   // longer than the stored field
      {long_folder + "/41", 4, 4},                     // two long ids sharing their first 150 bytes
      {long_folder + "/42", 5, 5},
      {std::string(126, 'a') + " b", 6, 6},
      {"~owner:x", 7, 7},                              // a UIDL that looks like an owner line
  };
  const std::string path = dir_.path() + "/config/work/box.uid";
  for (const IdFileOwner& owner : {IdFileOwner{"john", "pop.example.com"}, IdFileOwner{}}) {
    SCOPED_TRACE(owner.user.empty() ? "without an owner line" : "with an owner line");
    std::string why;
    {
      DownloadIds ids;
      ASSERT_EQ(ids.Start(path, owner, "", &why), DownloadIds::Opened::kOk) << why;
      // The UIDL that looks like an owner line comes first.
      for (size_t i = std::size(kept); i-- > 0;) {
        EXPECT_TRUE(ids.Record(StoredUidl(kept[i].id), kept[i].time, kept[i].size)) << kept[i].id;
      }
    }  // killed before Finish: the appended lines are what stays
    for (const bool finished : {false, true}) {
      DownloadIds ids;
      ASSERT_EQ(ids.Start(path, owner, "", &why), DownloadIds::Opened::kOk) << why;
      for (const Case& c : kept) {
        const UidlItem* item = ids.Find(StoredUidl(c.id));
        ASSERT_NE(item, nullptr) << "recorded, found again" << (finished ? " after the rewrite: " : ": ") << c.id;
        EXPECT_EQ(item->file_time, c.time) << c.id;
        EXPECT_EQ(item->size, c.size) << c.id;
        EXPECT_LE(item->id.size(), kMaxStoredIdBytes);
        EXPECT_EQ(item->id.find(' '), std::string::npos);
        ids.Hold(StoredUidl(c.id));
      }
      for (const std::string& other : {std::string("inbox/1"), std::string("Sent_Items/5"), std::string(199, 'u'),
                                       long_folder + "/43", std::string(126, 'a') + "_b", std::string("x")}) {
        EXPECT_EQ(ids.Find(StoredUidl(other)), nullptr) << "not recorded: " << other;
      }
      ids.CoverAll();
      ASSERT_TRUE(ids.Finish(&why)) << why;
    }
    std::filesystem::remove(path);
  }
}

// Messages that cannot be taken are remembered on lines of their own:
// "~" + id, the time, 0 and the reason. They are found again after a kill
// and after the rewrite, never taken for delivered (by this reader or one
// of the three-item form), kept while the server holds them, dropped for a
// delivered id, and forgotten on request with the owner line kept.
TEST_F(ClientTest, PassedOverMessagesRoundTripThroughTheWorkFile) {
  const std::string path = dir_.path() + "/config/work/skip.uid";
  const IdFileOwner owner{"john", "pop.example.com"};
  const std::string long_id = StoredUidl(std::string(200, 'x'));
  std::string why;
  {
    DownloadIds ids;
    ASSERT_EQ(ids.Start(path, owner, "", &why), DownloadIds::Opened::kOk) << why;
    EXPECT_TRUE(ids.Record("a", 1, 1));
    EXPECT_TRUE(ids.PassOver("b", "is answered with\ta line\r\nof junk", 1234));
    EXPECT_TRUE(ids.PassOver(long_id, std::string(300, 'r'), 5));
    EXPECT_TRUE(ids.PassOver("owner:x", "looks like an owner line", 6));
  }  // killed before Finish
  const std::string written = base::ReadFileForTest(path);
  for (const std::string& line : base::SplitTextLines(written)) {
    if (line.empty()) continue;
    // What a reader of the three-item form takes for the line's id.
    const std::string id = base::StrIndexCollapsed(line, 0, ' ');
    EXPECT_TRUE(id == "a" || id.starts_with("~")) << "read as a delivered message: " << line;
  }
  for (const bool finished : {false, true}) {
    SCOPED_TRACE(finished ? "after the rewrite" : "after a kill");
    DownloadIds ids;
    ASSERT_EQ(ids.Start(path, owner, "", &why), DownloadIds::Opened::kOk) << why;
    const PassedOverItem* b = ids.FindPassedOver("b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->since, 1234u);
    EXPECT_EQ(b->reason, "is answered with?a line??of junk");
    EXPECT_EQ(ids.Find("b"), nullptr) << "never a delivered message";
    ASSERT_NE(ids.FindPassedOver(long_id), nullptr);
    EXPECT_EQ(ids.FindPassedOver(long_id)->reason, std::string(kMaxPassedOverReasonBytes, 'r'));
    EXPECT_NE(ids.FindPassedOver("owner:x"), nullptr);
    EXPECT_EQ(ids.FindPassedOver("a"), nullptr);
    for (const char* held : {"a", "b", "owner:x"}) ids.Hold(held);
    if (finished) {
      EXPECT_TRUE(ids.Record("owner:x", 9, 9)) << "delivered after all";
    } else {
      ids.Hold(long_id);  // then no longer on the server
    }
    ids.CoverAll();
    ASSERT_TRUE(ids.Finish(&why)) << why;
  }
  {
    DownloadIds ids;
    ASSERT_EQ(ids.Start(path, owner, "", &why), DownloadIds::Opened::kOk) << why;
    EXPECT_EQ(ids.FindPassedOver(long_id), nullptr) << "no longer on the server: dropped";
    EXPECT_EQ(ids.FindPassedOver("owner:x"), nullptr) << "delivered: no longer passed over";
    EXPECT_NE(ids.Find("owner:x"), nullptr);
    ASSERT_NE(ids.FindPassedOver("b"), nullptr);
    std::string ignored;
    ASSERT_TRUE(ids.Finish(&ignored));
  }
  // Forgotten by one that does not check the owner: the owner line stays.
  DownloadIds clear;
  ASSERT_EQ(clear.Start(path, IdFileOwner{}, "", &why), DownloadIds::Opened::kOk) << why;
  EXPECT_EQ(clear.ForgetPassedOver(), 1u);
  ASSERT_TRUE(clear.Finish(&why)) << why;
  const std::string after = base::ReadFileForTest(path);
  EXPECT_EQ(after.substr(0, after.find('\n') + 1), OwnerLine(owner)) << after;
  EXPECT_EQ(after.find("\r\n~b "), std::string::npos) << after;
  EXPECT_NE(after.find("\r\na 1 1\r\n"), std::string::npos) << after;
  // A first line of four items is never an owner line.
  const IdFileContent first = ParseIdFile("~owner:x 1 0 a reason\r\nb 1 1\r\n");
  EXPECT_FALSE(first.owner);
  ASSERT_EQ(first.passed_over.size(), 1u);
  EXPECT_EQ(first.passed_over[0].id, "owner:x");
  EXPECT_EQ(first.passed_over[0].reason, "a reason");
}

// Only a file's first line names its owner: the remote user and the
// server's host; the older line that names the user only is taken for any
// host. A download finds a file of another account claimed.
TEST_F(ClientTest, IdFileOwners) {
  const std::string path = dir_.path() + "/config/owned.uid";
  const IdFileOwner john{"john", "pop.example.com"};
  const struct Case {
    const char* why;
    std::string text;
    DownloadIds::Opened want;
  } cases[] = {
      {"its own", OwnerLine(john) + "a 1 1\r\n", DownloadIds::Opened::kOk},
      {"another user", OwnerLine({"mary", "pop.example.com"}) + "a 1 1\r\n", DownloadIds::Opened::kClaimed},
      {"the same user of another server", OwnerLine({"john", "mail.other.net"}) + "a 1 1\r\n",
       DownloadIds::Opened::kClaimed},
      {"the user-only line of before", "~owner:john 0 0\r\na 1 1\r\n", DownloadIds::Opened::kOk},
      {"the user-only line of another user", "~owner:mary 0 0\r\na 1 1\r\n", DownloadIds::Opened::kClaimed},
      {"no owner line: written before", "a 1 1\r\n", DownloadIds::Opened::kOk},
      {"an owner line after the first is an id", "a 1 1\r\n" + OwnerLine({"mary", "x"}), DownloadIds::Opened::kOk},
  };
  for (const Case& c : cases) {
    base::WriteFileForTest(path, c.text);
    DownloadIds ids;
    std::string why;
    EXPECT_EQ(ids.Start(path, john, "", &why), c.want) << c.why << ": " << why;
    if (c.want != DownloadIds::Opened::kOk) continue;
    EXPECT_NE(ids.Find("a"), nullptr) << c.why;
    ids.Hold("a");
    ASSERT_TRUE(ids.Finish(&why)) << why;
    const std::string rewritten = base::ReadFileForTest(path);
    EXPECT_EQ(rewritten.substr(0, rewritten.find('\n') + 1), OwnerLine(john)) << c.why << ": " << rewritten;
  }
  const IdFileContent later = ParseIdFile("a 1 1\r\n" + OwnerLine({"mary", "x"}));
  EXPECT_FALSE(later.owner);
  EXPECT_EQ(later.ids.size(), 2u);
}

// The locks of a download: taken at Start, given up at Finish (the object
// may live on); a second download of the account, by another id file of
// the same account lock too, is busy meanwhile.
TEST_F(ClientTest, IdFileLocksLastFromStartToFinish) {
  const std::string config = dir_.path() + "/config/";
  const std::string account = config + "downloads/box.account.lock";
  std::string why;
  DownloadIds first;
  ASSERT_EQ(first.Start(config + "a.uid", {"john", "localhost"}, account, &why), DownloadIds::Opened::kOk) << why;
  DownloadIds same_file, same_account;
  EXPECT_EQ(same_file.Start(config + "a.uid", {"john", "localhost"}, "", &why), DownloadIds::Opened::kBusy);
  EXPECT_EQ(same_account.Start(config + "b.uid", {"john", "127.0.0.1"}, account, &why), DownloadIds::Opened::kBusy)
      << "another spelling of the server, another id file: the same account";
  ASSERT_TRUE(first.Finish(&why)) << why;
  DownloadIds after;
  EXPECT_EQ(after.Start(config + "a.uid", {"john", "localhost"}, account, &why), DownloadIds::Opened::kOk)
      << "the lock ends with the run, not with the object: " << why;
}

// What a killed download left in the temporary folder goes with the
// account's next run: files and a virus scan's work folder whose names hold
// the account's tag, never another account's, never through a link.
TEST_F(ClientTest, LeftoversOfAKilledDownloadAreRemovedByTag) {
  const std::string temp = dir_.path() + "/leftovers";
  ASSERT_TRUE(base::ForceDirectories(temp + "/scan.0123456789abcdef-x1/parts"));
  ASSERT_TRUE(base::ForceDirectories(temp + "/scan.fedcba9876543210-x2"));
  ASSERT_TRUE(base::ForceDirectories(dir_.path() + "/elsewhere"));
  base::WriteFileForTest(temp + "/scan.0123456789abcdef-x1/parts/a.exe", "part");
  base::WriteFileForTest(temp + "/2026.0123456789abcdefp.tmp", "message");
  base::WriteFileForTest(temp + "/20261216F160.tmp", "untagged");
  base::WriteFileForTest(dir_.path() + "/elsewhere/kept", "kept");
  ASSERT_EQ(symlink((dir_.path() + "/elsewhere").c_str(), (temp + "/link.0123456789abcdef").c_str()), 0);
  EXPECT_EQ(RemoveDownloadLeftovers(temp, ".0123456789abcdef"), 2);
  EXPECT_FALSE(base::FileExists(temp + "/2026.0123456789abcdefp.tmp"));
  EXPECT_FALSE(std::filesystem::exists(temp + "/scan.0123456789abcdef-x1"));
  EXPECT_TRUE(std::filesystem::exists(temp + "/scan.fedcba9876543210-x2")) << "another account's";
  EXPECT_TRUE(base::FileExists(temp + "/20261216F160.tmp"));
  EXPECT_TRUE(base::FileExists(dir_.path() + "/elsewhere/kept")) << "a link is not followed";
}

// Ids of the older IMAP form are adopted for the UIDVALIDITY of the first
// run that selects their folder, and written in the new form then: a
// later change of UIDVALIDITY voids them.
TEST_F(ClientTest, OlderImapIdsAreAdoptedOnce) {
  const std::string path = dir_.path() + "/config/old.uid";
  base::WriteFileForTest(path, LegacyImapMessageId("inbox", "1") + " 5 6\r\n" + LegacyImapMessageId("inbox", "2") +
                                   " 7 8\r\n" + LegacyImapMessageId("Other", "1") + " 9 9\r\n");
  std::string why;
  {
    DownloadIds ids;
    ASSERT_EQ(ids.Start(path, {"john", "imap.example.com"}, "", &why), DownloadIds::Opened::kOk) << why;
    ids.AdoptLegacy("inbox", "INBOX", 100);
    ASSERT_NE(ids.Find(ImapMessageId("INBOX", 100, "1")), nullptr);
    EXPECT_EQ(ids.Find(ImapMessageId("INBOX", 100, "1"))->size, 6u);
    ASSERT_NE(ids.Find(ImapMessageId("INBOX", 100, "2")), nullptr) << "adopted, listed or not";
    ASSERT_TRUE(ids.Finish(&why)) << why;
  }
  const std::string text = base::ReadFileForTest(path);
  EXPECT_EQ(text.find("inbox/1 "), std::string::npos) << "rewritten in the new form:\n" << text;
  EXPECT_NE(text.find("Other/1 "), std::string::npos) << "a folder not selected keeps its older ids:\n" << text;
  DownloadIds ids;
  ASSERT_EQ(ids.Start(path, {"john", "imap.example.com"}, "", &why), DownloadIds::Opened::kOk) << why;
  ids.AdoptLegacy("inbox", "INBOX", 200);
  EXPECT_EQ(ids.Find(ImapMessageId("INBOX", 200, "1")), nullptr) << "a new UIDVALIDITY: the folder's ids are void";
  EXPECT_NE(ids.Find(ImapMessageId("INBOX", 100, "2")), nullptr);
}

TEST_F(ClientTest, StoredIdForms) {
  const struct Case {
    std::string id;
    std::string stored;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {std::string(127, 'x'), std::string(127, 'x')},
      {std::string(128, 'x'), std::string(94, 'x') + "#" + base::MD5Str(std::string(128, 'x'), true)},
      {"a b", "a_b#" + base::MD5Str("a b", true)},
  };
  for (const Case& c : cases) EXPECT_EQ(StoredUidl(c.id), c.stored) << c.id;
}

TEST_F(ClientTest, KeptThreadsEndAtStop) {
  FakeMailServer silent("", [](const std::string&) { return std::string(FakeMailServer::kSilent); });
  SetTimeout(60);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(StartClientThread(std::make_unique<Pop3Client>("", nullptr, RunMode::kDownload, ConnMode::kPlainOnly,
                                                               Account("john", "pw"), silent.port(), "127.0.0.1")));
  }
  const auto start = Clock::now();
  StopClientThreads();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "stopped, not timed out";
  EXPECT_EQ(ClientThreadCount(MailProtocol::kPop3), 0);
}

// --- servers the RFCs allow, and hostile ones ---------------------------------

// An IMAP mailbox of one folder served the way RFC 3501 lets a server
// answer: a test sets which answers name the capabilities, the names LIST
// gives the inbox, and what the server says or does while it answers a
// message's fetch (another client's EXPUNGE, a hostile literal). Messages
// are numbered by their place; EXPUNGE removes the \Deleted ones and says
// so with "* n EXPUNGE".
struct ImapBox {
  struct Message {
    uint32_t uid;
    std::string body;
    bool deleted = false;
    std::string listed_uid;  // how the listing writes the UID ("" : as a number)
    uint64_t announced = 0;  // the RFC822.SIZE the listing gives (0 : the body's)
  };
  std::mutex mu;
  std::vector<Message> messages;                       // the inbox
  std::map<std::string, std::vector<Message>> others;  // folders besides the inbox, by name (listed after it)
  std::string selected;                                // the folder selected ("" or any inbox name: the inbox)
  std::string greeting_prefix;                       // put before the greeting (FakeMailServer::kDrip)
  std::string greeting_code;                         // e.g. "[CAPABILITY IMAP4rev1 UIDPLUS] "
  std::string login_code;                            // the same in the LOGIN answer
  std::string capabilities = "IMAP4rev1";            // the CAPABILITY answer
  std::vector<std::string> listed = {"INBOX"};       // what LIST names (all the same mailbox)
  bool others_first = false;                         // LIST names the other folders before the inbox
  std::string delimiter = "/";                       // the hierarchy delimiter LIST gives
  std::string namespaces;                            // the NAMESPACE answer's groups ("" : none)
  std::string pad_listing_of;                        // the folder whose listing answers come padded past 16 MiB
  int64_t exists_said = -1;                          // the count SELECT announces (-1 : the true one)
  std::string refuse_list;                           // the LIST pattern refused ("" : none)
  // Answers the fetch of `uid` instead of the server ("" : the server answers).
  std::function<std::string(ImapBox&, uint32_t uid, const std::string& tag)> fetch;
  int connections = 0;

  // The messages of the folder `name` (any inbox name: the inbox).
  std::vector<Message>& Folder(const std::string& name) {
    const auto it = others.find(name);
    return it == others.end() ? messages : it->second;
  }
  std::vector<Message>& Current() { return Folder(selected); }
  size_t Find(uint32_t uid) {
    std::vector<Message>& box = Current();
    for (size_t i = 0; i < box.size(); ++i) {
      if (box[i].uid == uid) return i;
    }
    return box.size();
  }
  // Removes `i`, as the answer says it.
  std::string Expunge(size_t i) {
    Current().erase(Current().begin() + static_cast<long>(i));
    return "* " + std::to_string(i + 1) + " EXPUNGE\r\n";
  }
  std::string Answer(const std::string& l) {
    std::lock_guard<std::mutex> lock(mu);
    const std::string tag = Tag(l), cmd = l.substr(tag.size() + 1);
    const std::string ok = tag + " OK done\r\n";
    if (cmd == "CAPABILITY") return "* CAPABILITY " + capabilities + "\r\n" + ok;
    if (cmd.rfind("LOGIN", 0) == 0) return tag + " OK " + login_code + "logged in\r\n";
    if (cmd == "NAMESPACE" && !namespaces.empty()) return "* NAMESPACE " + namespaces + "\r\n" + ok;
    if (cmd.rfind("LIST", 0) == 0) {
      // LIST "" "pattern": "*" matches anything.
      std::string pattern = cmd.substr(cmd.rfind(' ') + 1);
      if (pattern.size() >= 2 && pattern.front() == '"') pattern = pattern.substr(1, pattern.size() - 2);
      if (!refuse_list.empty() && pattern == refuse_list) return tag + " NO not now\r\n";
      std::replace(pattern.begin(), pattern.end(), '%', '*');
      std::string mine, theirs;
      for (const std::string& name : listed) {
        if (base::MatchWildcard(name, pattern)) mine += "* LIST () \"" + delimiter + "\" \"" + name + "\"\r\n";
      }
      for (const auto& [name, box] : others) {
        if (base::MatchWildcard(name, pattern)) theirs += "* LIST () \"" + delimiter + "\" \"" + name + "\"\r\n";
      }
      return (others_first ? theirs + mine : mine + theirs) + ok;
    }
    if (cmd.rfind("SELECT", 0) == 0 || cmd.rfind("STATUS", 0) == 0) {
      const size_t open = cmd.find('"'), close = cmd.find('"', open + 1);
      const std::string name = cmd.substr(open + 1, close - open - 1);
      if (cmd[0] == 'S' && cmd[1] == 'T') {
        return "* STATUS x (MESSAGES " + std::to_string(Folder(name).size()) + ")\r\n" + ok;
      }
      selected = name;
      const std::string exists = exists_said >= 0 ? std::to_string(exists_said) : std::to_string(Current().size());
      return "* " + exists + " EXISTS\r\n* OK [UIDVALIDITY 7] x\r\n" + ok;
    }
    std::vector<Message>& messages = Current();
    std::smatch range;
    static const std::regex kListing("FETCH ([0-9]+):([0-9]+) \\(UID( FLAGS)?( RFC822.SIZE)?\\)");
    static const std::regex kWholeListing("UID FETCH 1:\\* \\(UID( FLAGS)?( RFC822.SIZE)?\\)");
    if (std::regex_match(cmd, range, kListing) || std::regex_match(cmd, range, kWholeListing)) {
      // A piece of the listing by message numbers, or all of it.
      const bool whole = range.size() == 3;
      const size_t from = whole ? 1 : std::stoul(range[1]);
      const size_t to = whole ? messages.size() : std::min<size_t>(std::stoul(range[2]), messages.size());
      const bool flags = range[range.size() - 2].matched, sizes = range[range.size() - 1].matched;
      std::string out;
      if (selected == pad_listing_of) {
        for (size_t at = 0; at <= kMaxReplyBytes; at += 1024) out += "* OK " + std::string(1017, 'p') + "\r\n";
      }
      for (size_t i = from - 1; i < to; ++i) {
        const Message& m = messages[i];
        out += "* " + std::to_string(i + 1) + " FETCH (UID " +
               (m.listed_uid.empty() ? std::to_string(m.uid) : m.listed_uid) +
               (flags ? std::string(" FLAGS (") + (m.deleted ? "\\Deleted" : "") + ")" : std::string()) +
               (sizes ? " RFC822.SIZE " + std::to_string(m.announced != 0 ? m.announced : m.body.size())
                      : std::string()) +
               ")\r\n";
      }
      return out + ok;
    }
    if (cmd.rfind("UID FETCH ", 0) == 0 && cmd.ends_with(" RFC822")) {
      const uint32_t uid = static_cast<uint32_t>(std::stoul(cmd.substr(10)));
      if (fetch) {
        std::string special = fetch(*this, uid, tag);
        if (!special.empty()) return special;
      }
      std::string out;
      for (size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].uid != uid) continue;
        out += "* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(uid) + " RFC822 {" +
               std::to_string(messages[i].body.size()) + "}\r\n" + messages[i].body + ")\r\n";
      }
      return out + ok;
    }
    if (cmd.rfind("FETCH ", 0) == 0 && cmd.ends_with(" RFC822")) {
      const size_t n = std::stoul(cmd.substr(6));
      if (n < 1 || n > messages.size()) return tag + " NO no such message\r\n";
      if (fetch) {
        std::string special = fetch(*this, messages[n - 1].uid, tag);
        if (!special.empty()) return special;
      }
      const Message& m = messages[n - 1];
      return "* " + std::to_string(n) + " FETCH (UID " + std::to_string(m.uid) + " RFC822 {" +
             std::to_string(m.body.size()) + "}\r\n" + m.body + ")\r\n" + ok;
    }
    if (cmd.rfind("UID STORE ", 0) == 0 || cmd.rfind("STORE ", 0) == 0) {
      const bool by_uid = cmd[0] == 'U';
      const uint32_t key = static_cast<uint32_t>(std::stoul(cmd.substr(by_uid ? 10 : 6)));
      std::string out;
      for (size_t i = 0; i < messages.size(); ++i) {
        if (by_uid ? messages[i].uid != key : i + 1 != key) continue;
        messages[i].deleted = true;
        out += "* " + std::to_string(i + 1) + " FETCH (FLAGS (\\Deleted))\r\n";
      }
      return out + ok;
    }
    if (cmd == "EXPUNGE" || cmd.rfind("UID EXPUNGE ", 0) == 0) {
      std::vector<uint32_t> set;
      if (cmd != "EXPUNGE") {
        std::stringstream in(cmd.substr(12));
        for (std::string item; std::getline(in, item, ',');) set.push_back(static_cast<uint32_t>(std::stoul(item)));
      }
      std::string out;
      for (size_t i = messages.size(); i-- > 0;) {
        const bool named = set.empty() || std::find(set.begin(), set.end(), messages[i].uid) != set.end();
        if (messages[i].deleted && named) out += Expunge(i);
      }
      return out + ok;
    }
    if (cmd == "LOGOUT") return "* BYE\r\n" + ok + FakeMailServer::kClose;
    return tag + " BAD what\r\n";
  }
};

struct ImapBoxServer {
  explicit ImapBoxServer(ImapBox& box)
      : server("", [&box](const std::string& l) { return box.Answer(l); }, [&box] {
          std::lock_guard<std::mutex> lock(box.mu);
          ++box.connections;
          box.selected.clear();
          return box.greeting_prefix + "* OK " + box.greeting_code + "ready\r\n";
        }) {}
  FakeMailServer server;
};

std::vector<std::string> Commands(FakeMailServer& server) {
  std::vector<std::string> out;
  for (const std::string& l : server.lines()) out.push_back(l.substr(l.find(' ') + 1));
  return out;
}

// A POP3 maildrop served the way RFC 1939 lets a server answer (and as a
// hostile one does): the UIDL lines a test writes, DELE taking effect at
// QUIT, and the answer to a RETR a test chooses.
struct Pop3Box {
  struct Message {
    std::string uidl;  // the rest of its UIDL line
    std::string body;
    bool deleted = false;
    uint64_t announced = 0;  // the size LIST gives (0 : the body's)
  };
  std::mutex mu;
  std::vector<Message> messages;
  std::function<std::string(size_t n)> retr;  // "" : the server answers
  std::string stat;                            // "" : the true count
  int connections = 0;

  std::string Answer(const std::string& l) {
    std::lock_guard<std::mutex> lock(mu);
    if (l == "STAT") return stat.empty() ? "+OK " + std::to_string(messages.size()) + " 0\r\n" : stat;
    if (l == "UIDL" || l == "LIST") {
      std::string out = "+OK\r\n";
      for (size_t i = 0; i < messages.size() && stat.empty(); ++i) {
        const Message& m = messages[i];
        out += std::to_string(i + 1) + " " +
               (l == "UIDL" ? m.uidl : std::to_string(m.announced != 0 ? m.announced : m.body.size())) + "\r\n";
      }
      return out + ".\r\n";
    }
    if (l.rfind("RETR ", 0) == 0) {
      const size_t n = std::stoul(l.substr(5));
      if (retr) {
        std::string special = retr(n);
        if (!special.empty()) return special;
      }
      if (n < 1 || n > messages.size()) return "-ERR no such message\r\n";
      return "+OK\r\n" + messages[n - 1].body + ".\r\n";
    }
    if (l.rfind("DELE ", 0) == 0) {
      const size_t n = std::stoul(l.substr(5));
      if (n < 1 || n > messages.size()) return "-ERR no such message\r\n";
      messages[n - 1].deleted = true;
      return "+OK\r\n";
    }
    if (l == "QUIT") {
      std::vector<Message> kept;
      for (Message& m : messages) {
        if (!m.deleted) kept.push_back(std::move(m));
      }
      messages.swap(kept);
      return std::string("+OK bye\r\n") + FakeMailServer::kClose;
    }
    return "+OK\r\n";
  }
  // Ends a connection without QUIT: nothing DELE took effect (RFC 1939).
  void Undelete() {
    for (Message& m : messages) m.deleted = false;
  }
};

struct Pop3BoxServer {
  explicit Pop3BoxServer(Pop3Box& box, std::string greeting = "+OK ready\r\n")
      : server("", [&box](const std::string& l) { return box.Answer(l); }, [&box, greeting] {
          std::lock_guard<std::mutex> lock(box.mu);
          box.Undelete();
          ++box.connections;
          return greeting;
        }) {}
  FakeMailServer server;
};

std::string Mail(const std::string& subject) { return "Subject: " + subject + "\r\n\r\nbody of " + subject + "\r\n"; }

// Row by row: a server answering as RFC 3501 allows, or as a hostile one
// does, never costs a message: nothing lost, nothing delivered twice,
// nothing removed undelivered, the messages after a bad one delivered in
// the same run, the counts what the server holds.
class ImapRoadTest : public ClientTest {
 protected:
  struct Outcome {
    std::vector<std::string> delivered;  // the files' bodies (head line removed)
    std::vector<std::string> folders;    // the local folder of each
    int32_t left = -1;
    bool exact = false;
    std::string failure;
  };
  Outcome Download(ImapBox& box, store::RemoteAccountRecord ra, std::vector<std::string>* commands = nullptr) {
    RecordingDelivery delivery;
    ImapBoxServer s(box);
    ImapClient client("", nullptr, RunMode::kDownload, ConnMode::kPlainOnly, ra, s.server.port(), "127.0.0.1");
    EXPECT_TRUE(client.Start());
    client.WaitFor();
    Outcome out;
    for (const std::string& m : delivery.messages) out.delivered.push_back(LiteralOf(m));
    out.folders = delivery.folders;
    out.left = client.MessagesLeftOnServer();
    out.exact = client.LeftOnServerExact();
    out.failure = client.Failure();
    if (commands != nullptr) *commands = Commands(s.server);
    return out;
  }
  static ImapBox::Message M(uint32_t uid, const std::string& subject, bool deleted = false) {
    return ImapBox::Message{uid, Mail(subject), deleted, ""};
  }
};

// Row 1: capabilities named only when asked (after the login), in the
// LOGIN answer or in the greeting: UIDPLUS is used wherever it is offered,
// so what another client flagged \Deleted is not expunged by this one.
TEST_F(ImapRoadTest, CapabilitiesAreAskedForAfterTheLogin) {
  const struct Case {
    const char* why;
    std::string greeting_code, login_code, capabilities;
    bool uid_expunge;
  } cases[] = {
      {"named only when asked", "", "", "IMAP4rev1 UIDPLUS", true},
      {"named in the LOGIN answer", "", "[CAPABILITY IMAP4rev1 UIDPLUS] ", "IMAP4rev1", true},
      {"control: named in the greeting and after the login", "[CAPABILITY IMAP4rev1 UIDPLUS] ", "",
       "IMAP4rev1 UIDPLUS", true},
      {"without UIDPLUS: EXPUNGE, the documented limit", "", "", "IMAP4rev1", false},
  };
  for (const Case& c : cases) {
    ImapBox box;
    box.greeting_code = c.greeting_code;
    box.login_code = c.login_code;
    box.capabilities = c.capabilities;
    box.messages = {M(1, "a"), M(2, "b", true), M(3, "c"), M(4, "d", true)};  // 2 and 4 flagged by another client
    std::vector<std::string> commands;
    const Outcome got = Download(box, Account("john", "pw"), &commands);
    EXPECT_EQ(got.delivered, (std::vector<std::string>{Mail("a"), Mail("c")})) << c.why;
    const bool uid_expunge = std::find(commands.begin(), commands.end(), "UID EXPUNGE 1,3") != commands.end();
    EXPECT_EQ(uid_expunge, c.uid_expunge) << c.why;
    if (c.uid_expunge) {
      EXPECT_EQ(std::find(commands.begin(), commands.end(), "EXPUNGE"), commands.end()) << c.why;
      ASSERT_EQ(box.messages.size(), 2u) << c.why << ": what another client flagged stays";
      EXPECT_EQ(got.left, 2) << c.why;
    }
  }
}

// Rows 3 and 10: by UID throughout. Another client expunges a message
// while this one fetches (RFC 3501 7.4.1 lets the EXPUNGE come then); a
// FETCH answer for another UID is not taken for the message asked for;
// UIDs with leading zeros are the same UIDs.
TEST_F(ImapRoadTest, MessagesAreFollowedByUid) {
  {
    SCOPED_TRACE("an EXPUNGE inside the answer to a fetch");
    ImapBox box;
    box.messages = {M(1, "a"), M(2, "b"), M(3, "c")};
    box.fetch = [](ImapBox& b, uint32_t uid, const std::string&) -> std::string {
      if (uid == 2 && b.Find(1) < b.messages.size()) {
        // Another client removed message 1 (already delivered and marked).
        const std::string expunged = b.Expunge(b.Find(1));
        const ImapBox::Message& m = b.messages[b.Find(2)];
        return expunged + "* 1 FETCH (UID 2 RFC822 {" + std::to_string(m.body.size()) + "}\r\n" + m.body + ")\r\n";
      }
      return "";
    };
    box.fetch = [f = box.fetch](ImapBox& b, uint32_t uid, const std::string& tag) -> std::string {
      std::string out = f(b, uid, tag);
      return out.empty() ? out : out + tag + " OK done\r\n";
    };
    const Outcome got = Download(box, Account("john", "pw"));
    EXPECT_EQ(got.delivered, (std::vector<std::string>{Mail("a"), Mail("b"), Mail("c")}));
    EXPECT_TRUE(box.messages.empty()) << "every message delivered, removed; none left flagged";
    EXPECT_EQ(got.left, 0);
    EXPECT_TRUE(got.exact);
  }
  {
    SCOPED_TRACE("a FETCH answer for another UID first");
    ImapBox box;
    box.messages = {M(1, "a"), M(2, "b")};
    box.fetch = [](ImapBox& b, uint32_t uid, const std::string& tag) -> std::string {
      if (uid != 1) return "";
      const std::string other = b.messages[1].body, mine = b.messages[0].body;
      return "* 2 FETCH (UID 2 RFC822 {" + std::to_string(other.size()) + "}\r\n" + other + ")\r\n" +
             "* 1 FETCH (RFC822 {" + std::to_string(mine.size()) + "}\r\n" + mine + " UID 1)\r\n" + tag + " OK\r\n";
    };
    const Outcome got = Download(box, Account("john", "pw"));
    EXPECT_EQ(got.delivered, (std::vector<std::string>{Mail("a"), Mail("b")}));
    EXPECT_TRUE(box.messages.empty());
  }
  {
    SCOPED_TRACE("leading zeros");
    base::WriteFileForTest(dir_.path() + "/config/z.uid", "");
    store::RemoteAccountRecord ra = Account("john", "pw");
    ra.SetText(store::remote_offset::kWorkFileBase, 255, "z.uid");
    ra.SetByte(store::remote_offset::kLeaveOnServer, 1);
    ImapBox box;
    box.messages = {M(1562912231, "a")};
    box.messages[0].listed_uid = "0001562912231";
    EXPECT_EQ(Download(box, ra).delivered, std::vector<std::string>{Mail("a")});
    box.messages[0].listed_uid = "";
    EXPECT_TRUE(Download(box, ra).delivered.empty()) << "the same UID, written without zeros: known";
  }
}

// Row 2 (IMAP): one UID given to several messages of a folder. Each is
// delivered once, none is removed, and they are counted as left.
TEST_F(ImapRoadTest, RepeatedUidsCostNoMessage) {
  ImapBox box;
  box.messages = {M(7, "a"), M(7, "b"), M(8, "c")};
  const Outcome got = Download(box, Account("john", "pw"));
  EXPECT_EQ(got.delivered, (std::vector<std::string>{Mail("a"), Mail("b"), Mail("c")}));
  ASSERT_EQ(box.messages.size(), 2u) << "the two that share UID 7 stay";
  EXPECT_EQ(got.left, 2);
}

// Row 4 (IMAP): a message sent with a literal that cannot be read, or one
// far over the bound while RFC822.SIZE announced it small: it stays, is
// counted left, and the messages after it arrive in the same run over a
// new connection. A refused one needs no new connection (control).
TEST_F(ImapRoadTest, ABadMessageIsPassedOverAndTheWalkGoesOn) {
  const struct Case {
    const char* why;
    std::string literal_line;  // the answer to the fetch of UID 2 ("" : refused)
    int connections;
  } cases[] = {
      {"a length past every bound", "* 2 FETCH (UID 2 RFC822 {1000000000000}\r\nxx", 2},
      {"a negative length", "* 2 FETCH (UID 2 RFC822 {-5}\r\nxx", 2},
      {"2 000 000 000 bytes", "* 2 FETCH (UID 2 RFC822 {2000000000}\r\nxxxxxxxx", 2},
      {"a line without end", std::string(10000, '*'), 2},
      {"control: refused", "", 1},
  };
  int user = 0;
  for (const Case& c : cases) {
    ImapBox box;
    box.messages = {M(1, "a"), M(2, "b"), M(3, "c"), M(4, "d")};
    const std::string line = c.literal_line;
    box.fetch = [line](ImapBox&, uint32_t uid, const std::string& tag) -> std::string {
      if (uid != 2) return "";
      return line.empty() ? tag + " NO cannot\r\n" : line;
    };
    // A mailbox of its own: what one case remembers is not the next one's.
    const Outcome got = Download(box, Account("john" + std::to_string(++user), "pw"));
    EXPECT_EQ(got.delivered, (std::vector<std::string>{Mail("a"), Mail("c"), Mail("d")})) << c.why;
    ASSERT_EQ(box.messages.size(), 1u) << c.why;
    EXPECT_EQ(box.messages[0].uid, 2u) << c.why;
    EXPECT_FALSE(box.messages[0].deleted) << c.why;
    EXPECT_EQ(got.left, 1) << c.why;
    EXPECT_EQ(box.connections, c.connections) << c.why;
    EXPECT_NE(got.failure.find("message 2"), std::string::npos) << c.why << ": " << got.failure;
    EXPECT_EQ(TempFiles(), 0u) << c.why;
  }
}

// Row 6: INBOX in any letter case is one mailbox.
TEST_F(ImapRoadTest, TheInboxIsOneFolderWhateverItsCase) {
  for (const std::vector<std::string>& listed :
       {std::vector<std::string>{"INBOX", "Inbox"}, std::vector<std::string>{"inbox", "INBOX", "InBoX"},
        std::vector<std::string>{"INBOX"}}) {
    ImapBox box;
    box.listed = listed;
    box.messages = {M(1, "a"), M(2, "b")};
    store::RemoteAccountRecord ra = Account("john", "pw");
    ra.SetByte(store::remote_offset::kLeaveOnServer, 1);
    ra.SetText(store::remote_offset::kWorkFileBase, 255, "inbox.uid");
    const Outcome got = Download(box, ra);
    EXPECT_EQ(got.delivered, (std::vector<std::string>{Mail("a"), Mail("b")})) << listed.size();
    EXPECT_EQ(got.left, 2) << listed.size();
    std::filesystem::remove(dir_.path() + "/config/inbox.uid");
  }
}

// Where the server names its namespaces (RFC 2342), only the account's
// own folders are listed, downloaded and emptied: other users' folders and
// shared ones the account may read stay as they are, never selected. The
// inbox's sub-folders go below the local inbox. Without NAMESPACE (or with
// an answer that does not read) every folder is walked, as before.
TEST_F(ImapRoadTest, OnlyTheAccountsOwnNamespacesAreWalked) {
  const struct Case {
    const char* why;
    std::string capabilities, namespaces, delimiter;
    std::vector<std::string> own, theirs;  // folders besides the inbox
    std::vector<std::string> own_local;    // the local folders of `own`
  } cases[] = {
      {"Cyrus: other users' and shared folders beside an INBOX. prefix", "IMAP4rev1 NAMESPACE UIDPLUS",
       "((\"INBOX.\" \".\")) ((\"user.\" \".\")) ((\"\" \".\"))", ".", {"INBOX.Arbeit", "INBOX.Arbeit.2024"},
       {"user.gina.Arbeit.2024", "shared.helpdesk"}, {"inbox\\Arbeit", "inbox\\Arbeit\\2024"}},
      {"Dovecot: a public namespace beside the personal one", "IMAP4rev1 NAMESPACE",
       "((\"\" \"/\")) NIL ((\"Public/\" \"/\"))", "/", {"Arbeit"}, {"Public/helpdesk"}, {"Arbeit"}},
      {"control: no NAMESPACE, every folder walked", "IMAP4rev1 UIDPLUS", "", "/", {"Arbeit", "shared/helpdesk"}, {},
       {"Arbeit", "shared\\helpdesk"}},
      {"control: a NAMESPACE answer that does not read, as without it", "IMAP4rev1 NAMESPACE", "((broken", "/",
       {"Arbeit", "Public/helpdesk"}, {}, {"Arbeit", "Public\\helpdesk"}},
  };
  int user = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ImapBox box;
    box.capabilities = c.capabilities;
    box.namespaces = c.namespaces;
    box.delimiter = c.delimiter;
    box.messages = {M(1, "in-1"), M(2, "in-2")};
    std::vector<std::string> want = {Mail("in-1"), Mail("in-2")};
    std::vector<std::string> want_folders = {"inbox", "inbox"};
    uint32_t uid = 10;
    for (size_t i = 0; i < c.own.size(); ++i) {
      box.others[c.own[i]] = {M(++uid, c.own[i])};
      want.push_back(Mail(c.own[i]));
      want_folders.push_back(c.own_local[i]);
    }
    for (const std::string& name : c.theirs) box.others[name] = {M(++uid, name), M(++uid, name + "-2")};
    std::vector<std::string> commands;
    const Outcome got = Download(box, Account("ns" + std::to_string(++user), "pw"), &commands);
    std::vector<std::pair<std::string, std::string>> arrived, wanted;
    for (size_t i = 0; i < got.delivered.size(); ++i) arrived.emplace_back(got.delivered[i], got.folders[i]);
    for (size_t i = 0; i < want.size(); ++i) wanted.emplace_back(want[i], want_folders[i]);
    std::sort(arrived.begin(), arrived.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(arrived, wanted);
    EXPECT_TRUE(box.messages.empty()) << "the inbox is emptied";
    for (const std::string& name : c.own) EXPECT_TRUE(box.others[name].empty()) << name;
    for (const std::string& name : c.theirs) {
      EXPECT_EQ(box.others[name].size(), 2u) << name << ": not the account's, left as it is";
      for (const ImapBox::Message& m : box.others[name]) EXPECT_FALSE(m.deleted) << name;
      for (const std::string& command : commands) {
        EXPECT_EQ(command.find(name), std::string::npos) << command << ": nothing is asked of " << name;
      }
    }
    EXPECT_EQ(got.left, 0) << "what the account's own folders hold";
    EXPECT_TRUE(got.exact);
    EXPECT_EQ(got.failure, "");
  }
  {
    SCOPED_TRACE("the LIST of a personal namespace refused");
    ImapBox box;
    box.capabilities = "IMAP4rev1 NAMESPACE UIDPLUS";
    box.namespaces = "((\"INBOX.\" \".\")) ((\"user.\" \".\")) ((\"\" \".\"))";
    box.delimiter = ".";
    box.refuse_list = "INBOX.*";
    box.messages = {M(1, "in-1")};
    box.others["INBOX.Arbeit"] = {M(2, "arbeit")};
    const Outcome got = Download(box, Account("refused", "pw"));
    EXPECT_EQ(got.delivered, std::vector<std::string>{Mail("in-1")});
    EXPECT_EQ(box.others["INBOX.Arbeit"].size(), 1u);
    EXPECT_NE(got.failure.find("refused LIST"), std::string::npos) << got.failure;
    EXPECT_FALSE(got.exact) << "what it would have named is not counted";
  }
}

// A folder whose listing is larger than any one answer may be (330 000
// messages marked \Deleted give 19 MB), listed before the inbox: it is
// listed in pieces and the inbox's messages arrive in the same run. An
// answer that still passes the bound ends only the folder it came in,
// with the reason, and the walk goes on with the next folder (control:
// the same box without padding).
TEST_F(ImapRoadTest, ALargeFolderIsListedInPiecesAndHoldsBackNoOther) {
  // A test of sizes, not of time: the fake server's pauses on a loaded
  // machine are no time-out.
  SetTimeout(30);
  {
    SCOPED_TRACE("330 000 messages marked \\Deleted before the inbox");
    ImapBox box;
    box.others_first = true;
    box.messages = {M(1, "in-1"), M(2, "in-2")};
    std::vector<ImapBox::Message>& archive = box.others["Archive"];
    archive.reserve(330000);
    for (uint32_t uid = 1; uid <= 330000; ++uid) archive.push_back(ImapBox::Message{uid, "", true, ""});
    std::vector<std::string> commands;
    const Outcome got = Download(box, Account("big", "pw"), &commands);
    EXPECT_EQ(got.delivered, (std::vector<std::string>{Mail("in-1"), Mail("in-2")}));
    EXPECT_EQ(got.failure, "");
    EXPECT_EQ(got.left, 330000);
    std::vector<std::string> listings;
    for (const std::string& c : commands) {
      if (c.rfind("FETCH ", 0) == 0 && c.find(" (UID FLAGS") != std::string::npos) listings.push_back(c);
    }
    EXPECT_EQ(listings.size(), 34u);
    if (listings.size() == 34u) {
      EXPECT_EQ(listings[0], "FETCH 1:10000 (UID FLAGS RFC822.SIZE)");
      EXPECT_EQ(listings[32], "FETCH 320001:330000 (UID FLAGS RFC822.SIZE)");
      EXPECT_EQ(listings[33], "FETCH 1:2 (UID FLAGS RFC822.SIZE)") << "the inbox";
    }
  }
  {
    SCOPED_TRACE("a count of 2^31 - 1 announced, 2 messages listed");
    ImapBox box;
    box.messages = {M(1, "in-1"), M(2, "in-2")};
    box.exists_said = 2147483647;
    std::vector<std::string> commands;
    const Outcome got = Download(box, Account("claims", "pw"), &commands);
    EXPECT_EQ(got.delivered, (std::vector<std::string>{Mail("in-1"), Mail("in-2")}));
    size_t listings = 0;
    for (const std::string& c : commands) listings += c.rfind("FETCH ", 0) == 0 && c.find(" (UID") != std::string::npos;
    EXPECT_LE(listings, 4u) << "asked for no more pieces than it gives messages";
  }
  for (const bool padded : {true, false}) {
    SCOPED_TRACE(padded ? "a listing answer past 16 MiB" : "control: the same box, answered plainly");
    ImapBox box;
    box.others_first = true;
    box.messages = {M(1, "in-1")};
    box.others["Archive"] = {M(5, "archived")};
    box.others["Later"] = {M(6, "later")};
    if (padded) box.pad_listing_of = "Archive";
    const Outcome got = Download(box, Account(padded ? "padded" : "plain", "pw"));
    std::vector<std::string> want = {Mail("later"), Mail("in-1")};
    if (!padded) want.insert(want.begin(), Mail("archived"));
    EXPECT_EQ(got.delivered, want);
    EXPECT_EQ(box.others["Archive"].size(), padded ? 1u : 0u);
    EXPECT_EQ(got.left, padded ? 1 : 0);
    if (padded) {
      EXPECT_NE(got.failure.find("larger than 16 MiB"), std::string::npos) << got.failure;
      EXPECT_EQ(box.connections, 2) << "the walk goes on over a new connection";
    } else {
      EXPECT_EQ(got.failure, "");
    }
  }
}

// The pieces of a listing keep their numbers right while the walk
// expunges between them (a plain EXPUNGE also removes what another client
// marked; UID EXPUNGE only this walk's), and a UID that does not rise
// above the pieces before (a server that gives one UID twice) costs no
// message: each arrives once and neither is removed.
TEST_F(ImapRoadTest, PiecesOfAListingFollowTheExpungesBetweenThem) {
  const struct Case {
    const char* why;
    bool uidplus;
    bool repeat;  // message 10 001 has message 9 999's UID
    std::vector<std::string> listings;
    size_t left;
  } cases[] = {
      {"EXPUNGE: what another client marked goes too", false, false,
       {"FETCH 1:10000 (UID)", "FETCH 10001:10003 (UID)", "FETCH 1:10000 (UID FLAGS RFC822.SIZE)",
        "FETCH 1:2 (UID FLAGS RFC822.SIZE)"},
       0},
      {"UID EXPUNGE: only this walk's", true, false,
       {"FETCH 1:10000 (UID)", "FETCH 10001:10003 (UID)", "FETCH 1:10000 (UID FLAGS RFC822.SIZE)",
        "FETCH 9999:10001 (UID FLAGS RFC822.SIZE)"},
       9999},
      {"a UID given twice across two pieces", true, true,
       {"FETCH 1:10000 (UID)", "FETCH 10001:10003 (UID)", "FETCH 1:10000 (UID FLAGS RFC822.SIZE)",
        "FETCH 10000:10002 (UID FLAGS RFC822.SIZE)"},
       9999 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ImapBox box;
    box.capabilities = c.uidplus ? "IMAP4rev1 UIDPLUS" : "IMAP4rev1";
    // 10 003 messages: 9 999, 10 000, 10 001 and 10 003 to download, the
    // others marked \Deleted by another client.
    std::vector<std::string> want;
    for (uint32_t n = 1; n <= 10003; ++n) {
      const bool mine = n == 9999 || n == 10000 || n == 10001 || n == 10003;
      box.messages.push_back(M(n, "m" + std::to_string(n), !mine));
      if (mine) want.push_back(Mail("m" + std::to_string(n)));
    }
    if (c.repeat) box.messages[10000].uid = 9999;
    std::vector<std::string> commands;
    const Outcome got = Download(box, Account(c.uidplus ? (c.repeat ? "rep" : "plus") : "plain", "pw"), &commands);
    EXPECT_EQ(got.delivered, want);
    std::vector<std::string> listings;
    for (const std::string& command : commands) {
      if (command.rfind("FETCH ", 0) == 0 && command.find(" (UID") != std::string::npos) listings.push_back(command);
    }
    EXPECT_EQ(listings, c.listings);
    EXPECT_EQ(box.messages.size(), c.left);
    EXPECT_EQ(got.left, static_cast<int32_t>(c.left));
    if (c.repeat) {
      size_t kept = 0;
      for (const ImapBox::Message& m : box.messages) kept += m.uid == 9999 && !m.deleted ? 1 : 0;
      EXPECT_EQ(kept, 2u) << "the two that share UID 9999 stay, unmarked";
    }
  }
}

// Issue 82: the greeting is bounded as the header says (kMaxLineBytes).
TEST_F(ClientTest, TheImapGreetingIsBounded) {
  const auto good = [](const std::string& l) { return Tag(l) + " OK done\r\n"; };
  FakeMailServer long_one("* OK " + std::string(2 * kMaxLineBytes, 'x') + "\r\n", good);
  EXPECT_EQ(Run<ImapClient>(long_one.port(), Account("john", "pw"), RunMode::kLoginCheck), 0);
  FakeMailServer control("* OK " + std::string(kMaxLineBytes / 2, 'x') + "\r\n", good);
  EXPECT_EQ(Run<ImapClient>(control.port(), Account("john", "pw"), RunMode::kLoginCheck), 1);
}

class Pop3RoadTest : public ClientTest {
 protected:
  struct Outcome {
    std::vector<std::string> delivered;
    int32_t left = -1;
    bool ended_well = false;
    std::string failure;
  };
  Outcome Download(Pop3Box& box, const store::RemoteAccountRecord& ra) {
    RecordingDelivery delivery;
    Pop3BoxServer s(box);
    Pop3Client client("", nullptr, RunMode::kDownload, ConnMode::kPlainOnly, ra, s.server.port(), "127.0.0.1");
    EXPECT_TRUE(client.Start());
    client.WaitFor();
    Outcome out;
    for (const std::string& m : delivery.messages) out.delivered.push_back(m.substr(0, m.size() - 3));  // ".\r\n"
    out.left = client.MessagesLeftOnServer();
    out.ended_well = client.EndedWell();
    out.failure = client.Failure();
    return out;
  }
};

// Row 2 (POP3): ids taken whole and compared byte for byte; an id given
// to several messages makes them indistinguishable: each delivered once,
// none removed, counted left.
TEST_F(Pop3RoadTest, IdsAreTakenWhole) {
  const std::vector<std::string> all = {Mail("1"), Mail("2"), Mail("3"), Mail("4"), Mail("5"), Mail("6")};
  for (const bool leave : {false, true}) {
    SCOPED_TRACE(leave ? "leave on server" : "delete mode");
    Pop3Box box;
    const char* uidls[] = {"X def", "X ghi", "Y\x01", "Y\x02", "Z", "Z"};
    for (int i = 0; i < 6; ++i) box.messages.push_back({uidls[i], all[static_cast<size_t>(i)], false});
    store::RemoteAccountRecord ra = Account("john", "pw");
    ra.SetByte(store::remote_offset::kLeaveOnServer, leave ? 1 : 0);
    ra.SetText(store::remote_offset::kWorkFileBase, 255, "whole.uid");
    const Outcome first = Download(box, ra);
    EXPECT_EQ(first.delivered, all);
    EXPECT_EQ(box.messages.size(), leave ? 6u : 2u) << "the two that share \"Z\" stay";
    EXPECT_EQ(first.left, leave ? 6 : 2);
    const Outcome second = Download(box, ra);
    EXPECT_TRUE(second.delivered.empty()) << "known, every one of them";
    EXPECT_EQ(box.messages.size(), leave ? 6u : 2u);
    std::filesystem::remove(dir_.path() + "/config/whole.uid");
  }
}

// Row 4 (POP3): a RETR whose answer cannot be read to its end: the
// message stays, and the ones after it arrive in the same run over a new
// connection; the deletions of the first connection, never made good by a
// QUIT, are made again without delivering twice.
TEST_F(Pop3RoadTest, ABadMessageIsPassedOverAndTheWalkGoesOn) {
  Pop3Box box;
  for (const char* n : {"1", "2", "3", "4"}) box.messages.push_back({std::string("u") + n, Mail(n), false});
  box.retr = [](size_t n) { return n == 2 ? std::string(3000, '+') : std::string(); };
  const Outcome got = Download(box, Account("john", "pw"));
  EXPECT_EQ(got.delivered, (std::vector<std::string>{Mail("1"), Mail("3"), Mail("4")}));
  ASSERT_EQ(box.messages.size(), 1u);
  EXPECT_EQ(box.messages[0].uidl, "u2");
  EXPECT_EQ(got.left, 1);
  EXPECT_EQ(box.connections, 2);
  EXPECT_FALSE(got.ended_well);
}

// More messages whose answer cannot be read than any constant bound (17
// before the good ones, 40 among 100), POP3 (a RETR whose first line is
// 3 000 bytes) and IMAP (a literal {-5}; the good ones of a later folder
// too), leaving mail on the server and deleting it. The first run
// delivers every good message once, each unreadable one costing one new
// connection, and remembers those in the work file with the reason; the
// second passes them over at once (no new connection, never asked for),
// delivers nothing and removes nothing twice, and says they stay; once
// the list is cleared a run asks for them again.
TEST_F(ClientTest, UnreadableMessagesArePassedOverAndRemembered) {
  struct Case {
    int bad, good;
    bool interleaved;  // the bad ones among the good ones, else all of them first
  };
  for (const bool imap : {false, true}) {
    for (const bool leave : {true, false}) {
      for (const Case& c : {Case{17, 2, false}, Case{40, 100, true}}) {
        const std::string what = std::string(imap ? "IMAP" : "POP3") + (leave ? ", leave" : ", delete") + ", " +
                                 std::to_string(c.bad) + " unreadable, " + std::to_string(c.good) + " good";
        SCOPED_TRACE(what);
        // Message k (from 1) is bad when it is among the first `bad`, or
        // interleaved: every third up to the `bad`-th.
        std::set<int> bad;
        for (int k = 1; static_cast<int>(bad.size()) < c.bad; ++k) {
          if (!c.interleaved || k % 3 == 2) bad.insert(k);
        }
        const int total = c.bad + c.good;
        std::vector<std::string> good_subjects;
        Pop3Box pop3;
        ImapBox box;
        for (int k = 1; k <= total; ++k) {
          const std::string subject = "m" + std::to_string(k);
          if (!bad.contains(k)) good_subjects.push_back(subject);
          pop3.messages.push_back({"u" + std::to_string(k), Mail(subject), false});
          box.messages.push_back(ImapBox::Message{static_cast<uint32_t>(k), Mail(subject), false, ""});
        }
        if (imap) {
          // Good messages of a folder listed after the inbox.
          for (uint32_t k = 1; k <= 3; ++k) {
            box.others["Later"].push_back(ImapBox::Message{k, Mail("later" + std::to_string(k)), false, ""});
            good_subjects.push_back("later" + std::to_string(k));
          }
        }
        // By the message, not its number: numbers move once messages go.
        pop3.retr = [&](size_t n) {
          const bool is_bad =
              n >= 1 && n <= pop3.messages.size() && bad.contains(std::stoi(pop3.messages[n - 1].uidl.substr(1)));
          return is_bad ? std::string(3000, '+') : std::string();
        };
        box.fetch = [&](ImapBox& b, uint32_t uid, const std::string&) -> std::string {
          if (b.selected == "Later" || !bad.contains(static_cast<int>(uid))) return "";
          return "* " + std::to_string(b.Find(uid) + 1) + " FETCH (UID " + std::to_string(uid) + " RFC822 {-5}\r\nxx";
        };
        store::RemoteAccountRecord ra = Account("john", "pw");
        ra.SetByte(store::remote_offset::kLeaveOnServer, leave ? 1 : 0);
        ra.SetText(store::remote_offset::kWorkFileBase, 255, leave ? "bad.uid" : "");
        const MailProtocol protocol = imap ? MailProtocol::kImap : MailProtocol::kPop3;
        const std::string ids_file = DownloadIdFilePath(ra, "127.0.0.1", protocol, RunMode::kDownload);
        struct Run {
          std::vector<std::string> subjects;
          int connections = 0;
          int32_t left = -1;
          bool exact = false;
          std::string failure;
          std::vector<std::string> commands;
        };
        const auto run = [&] {
          Run out;
          RecordingDelivery delivery;
          const int before = imap ? box.connections : pop3.connections;
          Pop3BoxServer pop3_server(pop3);
          ImapBoxServer imap_server(box);
          FakeMailServer& server = imap ? imap_server.server : pop3_server.server;
          std::unique_ptr<MailboxClient> client;
          if (imap) {
            client = std::make_unique<ImapClient>("", nullptr, RunMode::kDownload, ConnMode::kPlainOnly, ra,
                                                  server.port(), "127.0.0.1");
          } else {
            client = std::make_unique<Pop3Client>("", nullptr, RunMode::kDownload, ConnMode::kPlainOnly, ra,
                                                  server.port(), "127.0.0.1");
          }
          EXPECT_TRUE(client->Start());
          client->WaitFor();
          for (const std::string& m : delivery.messages) {
            const size_t at = m.find("Subject: ") + 9;
            out.subjects.push_back(m.substr(at, m.find('\r', at) - at));
          }
          std::sort(out.subjects.begin(), out.subjects.end());
          out.connections = (imap ? box.connections : pop3.connections) - before;
          out.left = client->MessagesLeftOnServer();
          out.exact = client->LeftOnServerExact();
          out.failure = client->Failure();
          out.commands = imap ? Commands(server) : server.lines();
          return out;
        };
        const auto held = [&] {
          return imap ? box.messages.size() + box.others["Later"].size() : pop3.messages.size();
        };
        const size_t held_after = leave ? static_cast<size_t>(total) + (imap ? 3 : 0) : bad.size();
        std::sort(good_subjects.begin(), good_subjects.end());

        const Run first = run();
        EXPECT_EQ(first.subjects, good_subjects) << "every good message, once, in the first run: " << first.failure;
        EXPECT_EQ(first.connections, 1 + c.bad) << "one new connection per unreadable message";
        EXPECT_EQ(held(), held_after);
        EXPECT_TRUE(first.exact);
        EXPECT_EQ(static_cast<size_t>(first.left), held()) << "the count is what the server holds";
        EXPECT_NE(first.failure, "");
        const std::string ids = base::ReadFileForTest(ids_file);
        size_t remembered = 0;
        for (const std::string& line : base::SplitTextLines(ids)) {
          if (line.rfind("~", 0) == 0 && line.rfind("~owner:", 0) != 0) {
            ++remembered;
            EXPECT_NE(line.find(imap ? " literal length " : " first line of more than 1000 bytes"), std::string::npos)
                << line;
          }
        }
        EXPECT_EQ(remembered, bad.size()) << "remembered in the work file with the reason:\n" << ids.substr(0, 400);

        const Run second = run();
        EXPECT_TRUE(second.subjects.empty()) << "nothing delivered twice";
        EXPECT_EQ(second.connections, 1) << "passed over at once";
        for (const std::string& command : second.commands) {
          const bool fetch = command.rfind("RETR ", 0) == 0 || command.ends_with(" RFC822");
          EXPECT_FALSE(fetch) << "asked for again: " << command;
        }
        EXPECT_EQ(held(), held_after) << "nothing removed that was not delivered";
        EXPECT_EQ(static_cast<size_t>(second.left), held());
        EXPECT_NE(second.failure.find("stays on the server"), std::string::npos) << second.failure;

        std::vector<PassedOverItem> forgotten;
        std::string why;
        ASSERT_EQ(ForgetPassedOver(ra, "127.0.0.1", protocol, forgotten, &why), DownloadIds::Opened::kOk) << why;
        EXPECT_EQ(forgotten.size(), bad.size());
        const Run third = run();
        EXPECT_TRUE(third.subjects.empty());
        EXPECT_EQ(third.connections, 1 + c.bad) << "asked for again once the list is cleared";
        std::filesystem::remove(ids_file);
      }
    }
  }
}

// A maildrop whose UIDL answer passes 16 MiB (220 000 ids of 70 bytes,
// the most RFC 1939 allows; Dovecot's shorter ids pass it at about
// 676 000 messages), all but ten of them delivered before: the ten arrive,
// the run ends well, and a second run fetches nothing (control: the same
// for a maildrop of 1 000). An answer that still cannot be read (a line
// past the bound) names why the run failed.
TEST_F(Pop3RoadTest, AMaildropOfAnySizeDeliversItsMessages) {
  // A test of sizes, not of time: the fake server's pauses on a loaded
  // machine are no time-out.
  SetTimeout(30);
  for (const size_t count : {size_t{220000}, size_t{1000}}) {
    SCOPED_TRACE(std::to_string(count) + " messages");
    Pop3Box box;
    box.messages.reserve(count);
    std::string known;
    std::vector<std::string> want;
    for (size_t i = 1; i <= count; ++i) {
      std::string id = "uid-" + std::to_string(i) + "-";
      id += std::string(70 - id.size(), 'x');
      const bool fresh = i % (count / 10) == 0;
      box.messages.push_back({id, fresh ? Mail("new " + std::to_string(i)) : std::string(), false});
      if (fresh) {
        want.push_back(Mail("new " + std::to_string(i)));
      } else {
        known += id + " 0 0\r\n";
      }
    }
    base::WriteFileForTest(dir_.path() + "/config/many.uid", known);
    store::RemoteAccountRecord ra = Account("john", "pw");
    ra.SetByte(store::remote_offset::kLeaveOnServer, 1);
    ra.SetText(store::remote_offset::kWorkFileBase, 255, "many.uid");
    const Outcome first = Download(box, ra);
    EXPECT_EQ(first.delivered, want);
    EXPECT_TRUE(first.ended_well) << first.failure;
    EXPECT_EQ(first.left, static_cast<int32_t>(count));
    const Outcome second = Download(box, ra);
    EXPECT_TRUE(second.delivered.empty());
    EXPECT_TRUE(second.ended_well) << second.failure;
    std::filesystem::remove(dir_.path() + "/config/many.uid");
  }
  {
    SCOPED_TRACE("a UIDL line past the bound");
    Pop3Box box;
    box.messages = {{"a", Mail("a"), false}, {std::string(kMaxListingLineBytes, 'b'), Mail("b"), false}};
    store::RemoteAccountRecord ra = Account("john", "pw");
    ra.SetByte(store::remote_offset::kLeaveOnServer, 1);
    ra.SetText(store::remote_offset::kWorkFileBase, 255, "long.uid");
    const Outcome got = Download(box, ra);
    EXPECT_TRUE(got.delivered.empty());
    EXPECT_FALSE(got.ended_well);
    EXPECT_NE(got.failure.find("the server's UIDL answer cannot be read"), std::string::npos) << got.failure;
  }
}

// Row 9: what a server announces bounds nothing it has not sent.
TEST_F(Pop3RoadTest, StatBoundsNothing) {
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  Pop3Box box;
  box.stat = "+OK 4194304 1\r\n";
  const auto start = Clock::now();
  const Outcome got = Download(box, Account("john", "pw"));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_TRUE(got.delivered.empty());
  EXPECT_EQ(got.left, 4194304);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kB more at the peak";
  EXPECT_LT(seconds, 3.0) << "about 110 bytes were sent";
}

// Row 8: no secret and nothing derived from one in the log.
TEST_F(ClientTest, NoSecretInTheLog) {
  std::vector<std::string> log;
  std::mutex mu;
  const store::LogSink previous = store::SetLogSink([&](const store::LogLine& l) {
    std::lock_guard<std::mutex> lock(mu);
    log.push_back(l.text);
  });
  const std::string password = "Geheim-123";
  const std::string stamp = "<1896.697170952@dbc.mtview.ca.us>";
  for (const bool apop : {true, false}) {
    FakeMailServer server("+OK POP3 server ready " + stamp + "\r\n", [](const std::string& l) {
      return std::string(l == "QUIT" ? "+OK bye\r\n" : "+OK\r\n");
    });
    store::RemoteAccountRecord ra = Account("john", password);
    ra.SetByte(store::remote_offset::kUseApop, apop ? 1 : 0);
    EXPECT_EQ(Run<Pop3Client>(server.port(), ra, RunMode::kLoginCheck), 1);
    const std::vector<std::string> sent = server.lines();
    ASSERT_FALSE(sent.empty());
    const std::string digest = base::MD5Str(stamp + password, true);
    if (apop) {
      EXPECT_EQ(sent[0], "APOP john " + digest) << "the control: the server got it";
    }
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& line : log) {
      for (const std::string& secret : {password, digest, stamp, std::string(password.size(), '*')}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << (apop ? "APOP: " : "USER/PASS: ") << line;
      }
    }
    log.clear();
  }
  FakeMailServer imap("* OK ready\r\n", [](const std::string& l) { return Tag(l) + " OK done\r\n"; });
  EXPECT_EQ(Run<ImapClient>(imap.port(), Account("john", password), RunMode::kLoginCheck), 1);
  store::SetLogSink(previous);
  for (const std::string& line : log) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find(std::string(password.size(), '*')), std::string::npos) << line;
  }
}

// Row 5: a deadline for the whole answer besides the time-out of each
// read. A server that sends a byte every 250 ms never trips the 1 s
// time-out; the session ends as a time-out within its deadline (the
// time-out plus what arrived at the floor rate, whatever size the server
// announced: 10^9 bytes would be 68 hours), the account's lock is
// released (the next run goes at once) and the run says so. Controls: the
// same servers without the drip.
TEST_F(ClientTest, ADrippingServerEndsWithinTheDeadline) {
  const std::string drip = FakeMailServer::kDrip;
  const std::string filler(40, 'x');
  const struct Case {
    const char* why;
    bool imap;
    bool greeting;       // the greeting drips, else the first message
    uint64_t announced;  // the size the listing and the answer give the message (0: its own)
  } cases[] = {
      {"POP3 greeting", false, true, 0},
      {"POP3 RETR", false, false, 0},
      {"POP3 RETR of 10^9 bytes announced", false, false, 1000000000},
      {"IMAP greeting", true, true, 0},
      {"IMAP FETCH", true, false, 0},
      {"IMAP FETCH of 10^9 bytes announced", true, false, 1000000000},
  };
  for (const Case& c : cases) {
    for (const bool dripping : {true, false}) {
      SCOPED_TRACE(std::string(c.why) + (dripping ? "" : " (control)"));
      store::RemoteAccountRecord ra = Account("john", "pw");
      ra.SetByte(store::remote_offset::kLeaveOnServer, 1);
      ra.SetText(store::remote_offset::kWorkFileBase, 255, "drip.uid");
      Pop3Box pop3;
      ImapBox imap;
      pop3.messages = {{"u1", Mail("1"), false, c.announced}};
      imap.messages = {ImapBox::Message{1, Mail("1"), false, "", c.announced}};
      std::atomic<bool> drip_now{dripping};
      if (!c.greeting && dripping) {
        const std::string octets = c.announced != 0 ? " " + std::to_string(c.announced) + " octets" : "";
        const uint64_t literal = c.announced != 0 ? c.announced : filler.size();
        pop3.retr = [&, octets](size_t) {
          return drip_now ? drip + "+OK" + octets + "\r\nSubject: " + filler + "\r\n\r\nx\r\n.\r\n" : std::string();
        };
        imap.fetch = [&, literal](ImapBox&, uint32_t, const std::string& tag) {
          return drip_now ? drip + "* 1 FETCH (UID 1 RFC822 {" + std::to_string(literal) + "}\r\n" + filler + ")\r\n" +
                                tag + " OK\r\n"
                          : std::string();
        };
      }
      if (c.greeting && dripping) imap.greeting_prefix = drip;
      Pop3BoxServer pop3_server(pop3, (c.greeting && dripping ? drip : "") + "+OK ready " + filler + "\r\n");
      ImapBoxServer imap_server(imap);
      const uint16_t port = c.imap ? imap_server.server.port() : pop3_server.server.port();
      const auto run = [&](double& seconds) {
        RecordingDelivery delivery;
        std::unique_ptr<MailboxClient> client;
        if (c.imap) {
          client = std::make_unique<ImapClient>("", nullptr, RunMode::kDownload, ConnMode::kPlainOnly, ra, port,
                                                "127.0.0.1");
        } else {
          client = std::make_unique<Pop3Client>("", nullptr, RunMode::kDownload, ConnMode::kPlainOnly, ra, port,
                                                "127.0.0.1");
        }
        const auto start = Clock::now();
        EXPECT_TRUE(client->Start());
        client->WaitFor();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return std::make_tuple(client->EndedWell(), client->Busy(), client->Failure(), delivery.messages.size());
      };
      double seconds = 0;
      const auto [ended_well, busy, failure, delivered] = run(seconds);
      EXPECT_LT(seconds, 4.0) << "the network time-out is 1 s; the answer is some 50 bytes";
      EXPECT_FALSE(busy);
      if (dripping) {
        EXPECT_FALSE(ended_well);
        EXPECT_NE(failure.find("time-out"), std::string::npos) << failure;
        EXPECT_EQ(delivered, 0u);
        // At once: the lock went with the run. (The drip no longer comes.)
        drip_now = false;
        if (c.greeting) continue;  // the dripping greeting is the server's
        double again = 0;
        const auto [well, busy_again, why, delivered_again] = run(again);
        EXPECT_FALSE(busy_again) << why;
        EXPECT_TRUE(well) << why;
        EXPECT_EQ(delivered_again, 1u);
      } else {
        EXPECT_TRUE(ended_well) << failure;
        EXPECT_EQ(delivered, 1u);
      }
      std::filesystem::remove(dir_.path() + "/config/drip.uid");
    }
  }
}

}  // namespace
}  // namespace net
