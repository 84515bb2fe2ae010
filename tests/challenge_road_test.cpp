// challenge_road_test - challenge-response with its real neighbours: sender
// states in db.so on SQLite (read back by Debian's sqlite3 program), the
// held files and the challenge messages read by the independent Python
// reader (tests/challenge_check.py: the record layout, Python's email and
// urllib.parse), release through the real local delivery into mailboxes,
// and a fake GroupWare component answering the address-book question.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "antispam/challenge/challenge_response.h"
#include "antispam/spam_settings.h"
#include "base/clock.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/capture_for_test.h"
#include "delivery/mail_for_test.h"
#include "delivery/outgoing_queue.h"
#include "net/component_requests.h"
#include "net/components.h"
#include "net/fake_pipe_server_for_test.h"
#include "net/pipe_client.h"
#include "platform/run_dir.h"
#include "store/config/db_library.h"
#include "store/log/log.h"
#include "tests/challenge_states_for_test.h"
#include "tests/run_capture.h"

namespace antispam {
namespace {

using delivery::Connection;

std::string B32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

class ChallengeTest : public ChallengeStatesTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    AddDomain("example.com");
    AddDomain("served.example", 3, "mx.elsewhere.net");
    john_ = AddUser("example.com", "john;jo");
    AddUser("example.com", "mary");
    settings_.spam_challenge = true;
    ASSERT_NO_FATAL_FAILURE(UseChallengeStates());
  }

  std::string ChallengeRoot() const { return root() + "/spam/challenge"; }
  // The folders below the challenge root.
  std::vector<std::string> Folders() const {
    std::vector<std::string> out;
    for (auto& [name, text] : base::FileTreeForTest(ChallengeRoot())) {
      const std::string folder = name.substr(1, name.find('/', 1) - 1);
      if (out.empty() || out.back() != folder) out.push_back(folder);
    }
    return out;
  }
  // The files of a folder by name.
  std::map<std::string, std::string> Files(const std::string& folder) const {
    std::map<std::string, std::string> out;
    for (auto& [name, text] : base::FileTreeForTest(ChallengeRoot() + "/" + folder)) out[name.substr(1)] = text;
    return out;
  }


  std::vector<std::string> Python(const std::string& what, const std::string& file) {
    std::string out;
    const int rc = RunCapturing({MAILSUITE_PYTHON, MAILSUITE_CHALLENGE_CHECK, what, file}, &out);
    EXPECT_EQ(rc, 0) << what << " " << file << ": " << out;
    return base::SplitTextLines(out);
  }

  // A message from `sender` to `recipients`, checked once.
  bool Check(const std::string& sender, const std::string& recipients, Connection* out = nullptr,
             bool* withhold = nullptr, bool* refuse = nullptr, bool lookup_only = false) {
    Connection c = Message(sender, "From: " + sender + "\r\nSubject: lunch\r\n\r\nsee you\r\n.\r\n",
                           "in" + std::to_string(++messages_) + ".eml");
    delivery::SetRecipients(c, recipients);
    bool w = false, r = true;
    const bool result = CheckChallenge(c, w, r, lookup_only);
    if (withhold) *withhold = w;
    if (refuse) *refuse = r;
    if (out) *out = c;
    return result;
  }

  size_t Challenges() {
    std::lock_guard lock(capture_.mu);
    return capture_.messages.size();
  }
  std::string ChallengeText(size_t i) {
    std::lock_guard lock(capture_.mu);
    return capture_.messages.at(i).text;
  }

  store::UserRecord john_;
  int messages_ = 0;
};

// An unknown sender's message is held: the record, the pair and the state;
// the challenge names the folder, from the built-in text and from
// "challenge.txt".
TEST_F(ChallengeTest, UnknownSenderIsHeldAndChallenged) {
  struct Case {
    const char* what;
    std::string challenge_txt;  // "" for none
    std::string want_subject_start;
    std::string want_body_part;
  } cases[] = {
      {"built-in texts", "", "[Challenge Response] Confirm your email by visiting http://mail.example.com:",
       "has been just received by Example.com mailserver."},
      {"challenge.txt", "Please confirm: %s\r\n\r\nHello %%sender%%,\r\n.a dotted line\r\nvisit %s\r\n",
       "Please confirm: http://", "Hello <bob2@remote.org>,"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.challenge_txt.empty()) base::WriteFileForTest(root() + "/spam/challenge.txt", c.challenge_txt);
    const std::string sender = "bob" + std::to_string(++n) + "@remote.org";
    EXPECT_FALSE(Check("<" + sender + ">", "<John@Example.com>;<mary@example.com>")) << "held";
    const std::vector<std::string> folders = Folders();
    ASSERT_EQ(folders.size(), static_cast<size_t>(n));
    std::string folder;
    for (const std::string& row : States()) {
      if (row.rfind(sender + "|", 0) == 0) folder = base::StrIndex(row, 3, '|');
    }
    ASSERT_EQ(folder.size(), 32u) << "32 hexadecimal digits";
    EXPECT_EQ(folder.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(StateOf(sender, "john@example.com"), "2") << "only the first recipient decides";
    EXPECT_EQ(StateOf(sender, "mary@example.com"), "none");

    const std::string path = ChallengeRoot() + "/" + folder;
    struct stat st {};
    ASSERT_EQ(stat((path + "/challenge.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1024);
    const std::vector<std::string> record = Python("record", path + "/challenge.dat");
    ASSERT_EQ(record.size(), 4u);
    EXPECT_EQ(record[0], sender);
    EXPECT_EQ(record[1], "john@example.com");
    EXPECT_EQ(record[3], "") << "no connection, no peer address";

    std::map<std::string, std::string> files = Files(folder);
    ASSERT_EQ(files.size(), 3u) << "challenge.dat, .tmp and .dat";
    std::string tmp, dat;
    for (auto& [name, text] : files) {
      if (name.ends_with(".tmp")) tmp = name;
      if (name.ends_with(".dat") && name != "challenge.dat") dat = name;
    }
    ASSERT_FALSE(tmp.empty());
    EXPECT_EQ(dat, tmp.substr(0, tmp.size() - 4) + ".dat") << "one pair";
    EXPECT_NE(files[tmp].find("see you"), std::string::npos);
    EXPECT_EQ(files[dat], sender + "\r\n<John@Example.com>;<mary@example.com>;\r\n2\r\n") << "the whole envelope";

    ASSERT_EQ(Challenges(), static_cast<size_t>(n));
    {
      std::lock_guard lock(capture_.mu);
      EXPECT_EQ(capture_.messages.back().sender, "<>");
      EXPECT_EQ(capture_.messages.back().recipients, "<" + sender + ">;");
    }
    const std::string file = root() + "/challenge.eml";
    base::WriteFileForTest(file, ChallengeText(static_cast<size_t>(n - 1)));
    const std::vector<std::string> m = Python("message", file);
    ASSERT_GE(m.size(), 7u);
    EXPECT_EQ(m[0], sender);
    EXPECT_EQ(m[2].rfind(c.want_subject_start, 0), 0u) << m[2];
    EXPECT_TRUE(m[3].ends_with("/?folder=" + folder)) << m[3];
    EXPECT_EQ(m[4], folder) << "urllib.parse reads the folder back";
    EXPECT_EQ(m[5], "subject-url");
    EXPECT_NE(m[6].find(c.want_body_part), std::string::npos) << m[6];
    if (!c.challenge_txt.empty()) {
      EXPECT_NE(m[6].find("\\n.a dotted line\\n"), std::string::npos) << m[6];
    }
  }
}

// A typed code releases every held message and removes the folder, however
// it is typed; a wrong one changes nothing; an authorisation needs none.
TEST_F(ChallengeTest, CodeReleasesTheFolder) {
  struct Case {
    const char* what;
    std::function<std::string(std::string)> typed;  // from the stored code
    bool force;
    bool released;
  } cases[] = {
      {"as stored", [](std::string c) { return c; }, false, true},
      {"lower case", [](std::string c) { return base::LowerAscii(c); }, false, true},
      {"a dash for the blank", [](std::string c) { return c.replace(4, 1, "-"); }, false, true},
      {"without the blank", [](std::string c) { return c.erase(4, 1); }, false, true},
      {"blanks around", [](std::string c) { return "  " + c + " "; }, false, true},
      {"one character wrong", [](std::string c) { return c.replace(0, 1, c[0] == 'A' ? "B" : "A"); }, false, false},
      {"empty", [](std::string) { return std::string(); }, false, false},
      {"an administrator's authorisation", [](std::string) { return std::string(); }, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sender = "s" + std::to_string(++n) + "@remote.org";
    ASSERT_FALSE(Check("<" + sender + ">", "<john@example.com>"));
    ASSERT_FALSE(Check("<" + sender + ">", "<john@example.com>")) << "the second message joins the folder";
    std::string folder;
    for (const std::string& row : States()) {
      if (row.rfind(sender + "|", 0) == 0) folder = base::StrIndex(row, 3, '|');
    }
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(Files(folder).size(), 5u);
    const std::vector<std::string> record = Python("record", ChallengeRoot() + "/" + folder + "/challenge.dat");
    ASSERT_EQ(record.size(), 4u);
    const size_t before = Mailbox("example.com", "john").size();
    EXPECT_EQ(AuthorizeChallenge(folder, c.typed(record[2]), c.force), c.released);
    if (c.released) {
      EXPECT_EQ(Mailbox("example.com", "john").size(), before + 2) << "both held messages delivered";
      EXPECT_FALSE(base::ExistsForTest(ChallengeRoot() + "/" + folder));
      EXPECT_EQ(StateOf(sender, "john@example.com"), "1");
      EXPECT_TRUE(Check("<" + sender + ">", "<john@example.com>")) << "a genuine sender passes";
    } else {
      EXPECT_EQ(Mailbox("example.com", "john").size(), before);
      EXPECT_EQ(Files(folder).size(), 5u);
      EXPECT_EQ(StateOf(sender, "john@example.com"), "2");
    }
  }
  EXPECT_FALSE(AuthorizeChallenge("", "", true)) << "no folder, nothing to release";
  EXPECT_FALSE(AuthorizeChallenge("0123456789abcdef0123456789abcdef", "", true)) << "no such folder";
}

// A held message whose delivery fails stays with its envelope and the
// authorisation answers false; once it can be delivered, the folder goes.
TEST_F(ChallengeTest, FailedReleaseKeepsThePair) {
  struct Case {
    const char* what;
    std::string envelope;  // replaces the held envelope
  } cases[] = {
      {"a recipient item local delivery refuses",
       "f@remote.org\r\n<john@example.com>;<" + std::string(300, 'a') + "@example.com>;\r\n2\r\n"},
      {"an envelope without its count", "f@remote.org\r\n<john@example.com>;\r\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sender = "f" + std::to_string(++n) + "@remote.org";
    ASSERT_FALSE(Check("<" + sender + ">", "<john@example.com>"));
    const std::string folder = Folders().back();
    std::string dat;
    for (auto& [name, text] : Files(folder)) {
      if (name.ends_with(".dat") && name != "challenge.dat") dat = ChallengeRoot() + "/" + folder + "/" + name;
    }
    ASSERT_FALSE(dat.empty());
    const std::string good = base::ReadFileForTest(dat);
    base::WriteFileForTest(dat, c.envelope);
    EXPECT_FALSE(AuthorizeChallenge(folder, "", true));
    EXPECT_EQ(Files(folder).size(), 3u) << "the pair and the record stay";
    EXPECT_EQ(StateOf(sender, "john@example.com"), "1") << "the sender is released all the same";
    base::WriteFileForTest(dat, good);
    EXPECT_TRUE(AuthorizeChallenge(folder, "", true));
    EXPECT_FALSE(base::ExistsForTest(ChallengeRoot() + "/" + folder));
  }
}

// A held copy without its envelope is what a killed hold or release left.
// A release takes it away once it is older than any hold in another
// process could be; a fresh one stays, and so does the folder.
TEST_F(ChallengeTest, AReleaseRemovesWhatAKilledHoldLeft) {
  ASSERT_FALSE(Check("<k@remote.org>", "<john@example.com>"));
  const std::string folder = Folders().back();
  const std::string path = ChallengeRoot() + "/" + folder;
  base::WriteFileForTest(path + "/left.tmp", "Subject: half held\r\n\r\n.\r\n");
  const size_t before = Mailbox("example.com", "john").size();
  EXPECT_TRUE(AuthorizeChallenge(folder, "", true));
  EXPECT_EQ(Mailbox("example.com", "john").size(), before + 1) << "only the whole pair is delivered";
  EXPECT_TRUE(base::ExistsForTest(path + "/left.tmp")) << "a fresh copy may be another process's hold";

  base::ManualClock later;
  later.SetWall(std::chrono::system_clock::now() + std::chrono::minutes(11));
  base::ScopedClock use(later);
  EXPECT_TRUE(AuthorizeChallenge(folder, "", true));
  EXPECT_FALSE(base::ExistsForTest(path)) << "the copy and then the folder went";
  EXPECT_EQ(Mailbox("example.com", "john").size(), before + 1);
}

// The start clears what killed holds left once it is older than a hold in
// another process could be: a held copy without its envelope, a hidden
// temporary, a folder that never got its record. Whole pairs and young
// leftovers stay.
TEST_F(ChallengeTest, TheStartClearsOnlyOldUnfinishedHolds) {
  ASSERT_FALSE(Check("<s@remote.org>", "<john@example.com>"));
  const std::string folder = ChallengeRoot() + "/" + Folders().back();
  const std::string orphan = ChallengeRoot() + "/0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(base::ForceDirectories(orphan));
  base::WriteFileForTest(orphan + "/202601010000000001.tmp", "Subject: never reported held\r\n\r\n.\r\n");
  base::WriteFileForTest(folder + "/left.tmp", "Subject: half held\r\n\r\n.\r\n");
  base::WriteFileForTest(folder + "/.left.tmp.Ab12Cd", "Subject: half cop");
  const size_t files = Files(Folders().front()).size() + Files(Folders().back()).size();
  EXPECT_EQ(RemoveUnfinishedChallengeHolds(), 0) << "everything is young";
  EXPECT_EQ(Files(Folders().front()).size() + Files(Folders().back()).size(), files);

  base::ManualClock later;
  later.SetWall(std::chrono::system_clock::now() + std::chrono::minutes(11));
  base::ScopedClock use(later);
  EXPECT_EQ(RemoveUnfinishedChallengeHolds(), 3);
  EXPECT_FALSE(base::ExistsForTest(orphan)) << "a folder without its record";
  EXPECT_FALSE(base::ExistsForTest(folder + "/left.tmp")) << "a held copy without its envelope";
  EXPECT_FALSE(base::ExistsForTest(folder + "/.left.tmp.Ab12Cd")) << "a hidden temporary";
  EXPECT_EQ(Files(Folders().back()).size(), 3u) << "the record and the whole pair stay";
}

// A child holds the messages of new senders without pause and is killed at
// random moments. The next start, a day later, leaves in the challenge
// folders no held copy without its envelope, no folder without its record
// and no temporary, and in the temporary folder no working copy; whole
// pairs stay.
TEST_F(ChallengeTest, KillsLeaveNothingUnfinishedAfterTheNextStart) {
  const std::string install = store::TheConfig().GetFolders().install;
  const int rounds = base::CrashKillsForTest(20);
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  size_t pairs = 0;
  for (int round = 0; round < rounds; ++round) {
    store::UnloadDBLibrary();  // the child opens the sender states on its own connection
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!store::LoadDBLibrary(install)) _exit(1);
      (void)!::write(ready[1], "r", 1);
      for (int n = 0;; ++n) {
        (void)Check("<k" + std::to_string(round) + "x" + std::to_string(n) + "@remote.org>", "<john@example.com>");
        if (n == 0) (void)!::write(ready[1], "h", 1);
      }
    }
    // The kill comes at a random moment of the holds (one takes some tens
    // of milliseconds, seconds in a sanitizer build on a busy machine), once
    // the child runs; every other round only after its first hold ended,
    // so that whole pairs are there to keep however slow a hold is.
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child did not start";
    if (round % 2 == 1) {
      ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child did not hold";
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 250000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ::close(ready[0]);
    ::close(ready[1]);
    {
      base::ManualClock later;
      later.SetWall(std::chrono::system_clock::now() + delivery::kStaleWorkingCopyAge + std::chrono::hours(1));
      base::ScopedClock use(later);
      (void)delivery::RemoveLeftoverDeliveryFiles();
      (void)RemoveUnfinishedChallengeHolds();
    }
    pairs = 0;
    for (const std::string& folder : Folders()) {
      const std::map<std::string, std::string> files = Files(folder);
      EXPECT_EQ(files.count("challenge.dat"), 1u) << folder << ": a folder without its record";
      for (const auto& [name, text] : files) {
        EXPECT_FALSE(name.starts_with(".")) << folder << "/" << name << ": a temporary";
        if (!name.ends_with(".tmp")) continue;
        EXPECT_EQ(files.count(name.substr(0, name.size() - 4) + ".dat"), 1u)
            << folder << "/" << name << ": a held copy without its envelope";
        ++pairs;
      }
    }
    for (const auto& [name, text] : base::FileTreeForTest(temp())) {
      const std::string file = name.substr(name.rfind('/') + 1);
      EXPECT_FALSE(delivery::IsWorkingCopyName(file) || file.starts_with(".")) << name << " in the temporary folder";
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(pairs, 0u) << "the children held nothing";
}

// With setting 181's bit 0, only selected recipients are challenged: by
// the selection mode (bits 2-3) from the domain's switch (byte 878) and the
// account's (bit 0x80 of byte 1294 marks the account the other way).
TEST_F(ChallengeTest, SelectedDomainsAndUsers) {
  AddDomain("on.example", 0, "", [](store::DomainRecord& r) { r[878] = std::byte{1}; });
  AddDomain("off.example");
  for (const char* d : {"on.example", "off.example"}) {
    AddUser(d, "plain");
    AddUser(d, "marked", [](store::UserRecord& u) { u.SetByte(store::user_offset::kServicesAccess, 0x80); });
  }
  struct Case {
    int mode;
    const char* recipient;
    bool challenged;
  } cases[] = {
      {0, "plain@on.example", true},    {0, "marked@on.example", false},
      {0, "plain@off.example", false},  {0, "marked@off.example", true},
      {1, "plain@on.example", true},    {1, "marked@on.example", true},
      {1, "plain@off.example", false},  {2, "plain@off.example", true},
      {2, "marked@on.example", false},  {3, "plain@on.example", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("mode ") + std::to_string(c.mode) + ", " + c.recipient);
    delivery::SetSettingForTest(181, 1 | (c.mode << 2));
    const std::string sender = "sel" + std::to_string(++n) + "@remote.org";
    EXPECT_EQ(Check("<" + sender + ">", std::string("<") + c.recipient + ">"), !c.challenged);
  }
  delivery::SetSettingForTest(181, 0);
  EXPECT_FALSE(Check("<sel0@remote.org>", "<plain@off.example>")) << "without the selection every user is challenged";
}

// The peer address of the held message's connection goes into the record.
TEST_F(ChallengeTest, RecordKeepsThePeerAddress) {
  struct Peer : delivery::PeerSocket {
    std::string RemoteAddress() override { return "192.0.2.7"; }
    std::string LocalAddress() override { return "192.0.2.1"; }
  } peer;
  Connection c = Message("<peer@remote.org>", "Subject: p\r\n\r\nx\r\n.\r\n", "peer.eml");
  delivery::SetRecipients(c, "<john@example.com>");
  c.socket = &peer;
  bool w = false, r = false;
  ASSERT_FALSE(CheckChallenge(c, w, r, false));
  const std::vector<std::string> record = Python("record", ChallengeRoot() + "/" + Folders().at(0) + "/challenge.dat");
  ASSERT_EQ(record.size(), 4u);
  EXPECT_EQ(record[3], "192.0.2.7");
}

// Known states without and with separate users; the state table's
// characters and one the table does not name.
TEST_F(ChallengeTest, StateTable) {
  struct Case {
    const char* state;
    bool result;
    bool spam;
    bool withhold;
    bool refuse;
    bool held;
    uint8_t separate_state;  // john's recipient state with separate users
  } cases[] = {
      {"0", true, true, false, false, false, 2},   {"1", true, false, false, false, false, 3},
      {"3", true, true, false, true, false, 0},    {"4", true, true, true, false, false, 1},
      {"2", false, false, false, false, true, 1},  {"x", false, false, false, false, true, 1},
  };
  for (bool separate : {false, true}) {
    Use([&](SpamSettings& s) { s.spam_challenge_separate_users = separate; });
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("state ") + c.state + (separate ? ", separate users" : ""));
      const std::string sender = std::string("k") + c.state + (separate ? "s" : "") + "@remote.org";
      ASSERT_TRUE(AddChallengeSender("john@example.com", sender, c.state));
      // mary does not know the sender: with separate users she is held.
      Connection conn;
      bool withhold = false, refuse = false;
      const bool result = Check("<" + sender + ">", "<john@example.com>;<mary@example.com>", &conn, &withhold, &refuse);
      if (!separate) {
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(conn.spam.is_spam, c.spam);
        EXPECT_EQ(withhold, c.withhold);
        EXPECT_EQ(refuse, c.refuse);
        EXPECT_EQ(StateOf(sender, "mary@example.com"), "none") << "only the first recipient counts";
      } else {
        EXPECT_TRUE(result);
        EXPECT_EQ(refuse, c.refuse);
        if (std::string(c.state) == "3") continue;  // refused whole: the walk ends
        EXPECT_EQ(delivery::GetRecipientDsnState(conn, 0), c.separate_state);
        EXPECT_EQ(delivery::GetRecipientDsnState(conn, 1), 1) << "mary is held";
        EXPECT_EQ(StateOf(sender, "mary@example.com"), "2");
      }
      if (c.held) {
        EXPECT_NE(StateOf(sender, "john@example.com").find_first_of("2x"), std::string::npos);
      }
    }
  }
}

// With separate users an unknown sender for two owners gives two folders,
// two challenges and two envelopes naming one owner each; local delivery
// then skips both recipients.
TEST_F(ChallengeTest, SeparateUsersHoldPerRecipient) {
  Use([](SpamSettings& s) { s.spam_challenge_separate_users = true; });
  Connection conn;
  EXPECT_TRUE(Check("<bob@remote.org>", "<john@example.com>;<mary@example.com>", &conn));
  EXPECT_EQ(delivery::GetRecipientDsnState(conn, 0), 1);
  EXPECT_EQ(delivery::GetRecipientDsnState(conn, 1), 1);
  const std::vector<std::string> folders = Folders();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(Challenges(), 2u);
  std::vector<std::string> envelopes;
  for (const std::string& f : folders) {
    for (auto& [name, text] : Files(f)) {
      if (name.ends_with(".dat") && name != "challenge.dat") envelopes.push_back(text);
    }
  }
  std::sort(envelopes.begin(), envelopes.end());
  EXPECT_EQ(envelopes, (std::vector<std::string>{"bob@remote.org\r\njohn@example.com;\r\n1\r\n",
                                                 "bob@remote.org\r\nmary@example.com;\r\n1\r\n"}));
  EXPECT_TRUE(delivery::DeliverMessage(conn, false));
  EXPECT_EQ(Mailbox("example.com", "john").size(), 0u) << "held recipients are skipped";
  EXPECT_EQ(Mailbox("example.com", "mary").size(), 0u);
  for (const std::string& f : folders) EXPECT_TRUE(AuthorizeChallengeFolder(f));
  EXPECT_EQ(Mailbox("example.com", "john").size(), 1u);
  EXPECT_EQ(Mailbox("example.com", "mary").size(), 1u);
}

// What is never challenged: a remote recipient in the list, an empty
// sender, a domain without the account, and everything without db.so.
TEST_F(ChallengeTest, NotChallenged) {
  struct Case {
    const char* what;
    std::string sender, recipients;
  } cases[] = {
      {"a remote recipient", "<bob@remote.org>", "<john@example.com>;<ann@other.org>"},
      {"the null sender", "<>", "<john@example.com>"},
      {"no account in a standard domain", "<bob@remote.org>", "<nobody@example.com>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(Check(c.sender, c.recipients));
  }
  EXPECT_TRUE(Folders().empty());
  EXPECT_EQ(Challenges(), 0u);
  EXPECT_TRUE(States().empty());

  // A domain served elsewhere: the recipient is its own owner.
  EXPECT_FALSE(Check("<bob@remote.org>", "<someone@served.example>"));
  EXPECT_EQ(StateOf("bob@remote.org", "someone@served.example"), "2");

  store::UnloadDBLibrary();
  EXPECT_TRUE(Check("<new@remote.org>", "<john@example.com>")) << "without db.so everything passes";
  EXPECT_EQ(Folders().size(), 1u);
  EXPECT_EQ(GetChallengeList("john@example.com", "", 0), "");
  EXPECT_FALSE(AddChallengeSender("john@example.com", "x@y.org", "1"));
  EXPECT_FALSE(AuthorizeChallengeFolder(Folders().front()));
}

// One challenge per sender with SendOnce, one per message without; none
// with Manual (the message is still held); LookupOnly holds nothing.
TEST_F(ChallengeTest, SendOnceManualAndLookupOnly) {
  struct Case {
    const char* what;
    bool send_once, manual;
    size_t challenges;
  } cases[] = {{"SendOnce", true, false, 1}, {"every time", false, false, 2}, {"Manual", true, true, 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Use([&](SpamSettings& s) {
      s.spam_challenge_send_once = c.send_once;
      s.spam_challenge_manual = c.manual;
    });
    const size_t before = Challenges();
    const std::string sender = "<p" + std::to_string(++n) + "@remote.org>";
    EXPECT_FALSE(Check(sender, "<john@example.com>"));
    EXPECT_FALSE(Check(sender, "<john@example.com>"));
    EXPECT_EQ(Challenges() - before, c.challenges);
    EXPECT_EQ(Folders().size(), static_cast<size_t>(n)) << "one folder per sender";
  }
  EXPECT_TRUE(Check("<look@remote.org>", "<john@example.com>", nullptr, nullptr, nullptr, true));
  EXPECT_EQ(StateOf("look@remote.org", "john@example.com"), "none");
}

// The address-book test through the GroupWare component.
TEST_F(ChallengeTest, AddressBook) {
  const std::string run = root() + "/run";
  setenv("MAILSUITE_RUN_DIR", run.c_str(), 1);
  ASSERT_TRUE(platform::EnsureRunDir().ok());
  const std::string pipe = *platform::PipeSocketPath(net::GetComponentServiceName(net::kComponentGroupWare, 0));
  Use([](SpamSettings& s) { s.spam_challenge_groupware = true; });
  struct Case {
    const char* what;
    std::string reply;
    int skip_setting;  // setting 185
    bool passes;
    bool asked;
  } cases[] = {
      {"in the address book", B32(1) + "1", 0, true, true},
      {"not in it", B32(1) + "0", 0, false, true},
      // The reply is read as a number, as the GroupWare component writes it.
      {"a leading zero", B32(2) + "01", 0, true, true},
      {"a sign", B32(2) + "+1", 0, true, true},
      {"a line end after it", B32(3) + "1\r\n", 0, true, true},
      {"another number", B32(2) + "10", 0, false, true},
      {"minus one", B32(2) + "-1", 0, false, true},
      {"no number", B32(3) + "yes", 0, false, true},
      {"the test skipped", B32(1) + "1", 1, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    delivery::SetSettingForTest(185, c.skip_setting);
    const std::string sender = "a" + std::to_string(++n) + "@remote.org";
    const std::string request =
        net::BuildPipeCall(net::PIPE_CALL, "IsAddressBookEmail", "john@example.com", sender, "0", "");
    net::ScriptedPipe fake(pipe, request.size(), c.reply);
    ASSERT_TRUE(fake.listening());
    Connection conn;
    EXPECT_EQ(Check("<" + sender + ">", "<john@example.com>", &conn), c.passes);
    if (c.passes) {
      EXPECT_FALSE(conn.spam.is_spam);
    }
    EXPECT_EQ(fake.requests(), c.asked ? std::vector<std::string>{request} : std::vector<std::string>{});
  }
  unsetenv("MAILSUITE_RUN_DIR");
}

// A GroupWare component that answers the address-book question one byte a
// second: the question ends within its deadline, the sender is not known
// (the message is held and challenged, as without a component), and the
// log says why.
TEST_F(ChallengeTest, DrippingAddressBookAnswerIsNotKnown) {
  const std::string run = root() + "/run";
  setenv("MAILSUITE_RUN_DIR", run.c_str(), 1);
  ASSERT_TRUE(platform::EnsureRunDir().ok());
  const net::PipeTimeouts saved =
      net::SetPipeTimeouts({std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)});
  const std::string pipe = *platform::PipeSocketPath(net::GetComponentServiceName(net::kComponentGroupWare, 0));
  Use([](SpamSettings& s) { s.spam_challenge_groupware = true; });
  delivery::SetSettingForTest(185, 0);
  std::vector<std::string> lines;
  std::mutex lines_mu;
  store::LogSink previous = store::SetLogSink([&](const store::LogLine& l) {
    std::lock_guard lock(lines_mu);
    lines.push_back(l.text);
  });
  struct Case {
    const char* what;
    std::string head, body;
    std::chrono::milliseconds pause;
    bool passes;
    bool logged;
  } cases[] = {
      // 20 bytes at one a second: every read within the 2 s time-out.
      {"dripped", B32(20), "1" + std::string(19, ' '), std::chrono::milliseconds(1000), false, true},
      {"a million bytes announced", B32(1000000), std::string(20, '1'), std::chrono::milliseconds(3000), false, true},
      {"the control: in the book", B32(1), "1", std::chrono::milliseconds(10), true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(lines_mu);
      lines.clear();
    }
    const std::string sender = "drip" + std::to_string(++n) + "@remote.org";
    const std::string request =
        net::BuildPipeCall(net::PIPE_CALL, "IsAddressBookEmail", "john@example.com", sender, "0", "");
    net::DrippingPipe fake(pipe, request.size(), c.head, c.body, c.pause);
    ASSERT_TRUE(fake.listening());
    const size_t held_before = Folders().size();
    Connection conn;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Check("<" + sender + ">", "<john@example.com>", &conn), c.passes);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
        << "the question outlived its deadline";
    EXPECT_EQ(Folders().size(), held_before + (c.passes ? 0 : 1)) << "a sender not known is challenged";
    std::lock_guard lock(lines_mu);
    bool logged = false;
    for (const std::string& l : lines) logged = logged || (l.find(sender) != std::string::npos &&
                                                           l.find("taken as not known") != std::string::npos);
    EXPECT_EQ(logged, c.logged);
  }
  store::SetLogSink(previous);
  net::SetPipeTimeouts(saved);
  unsetenv("MAILSUITE_RUN_DIR");
}

// A local user's outgoing mail makes every remote recipient "1" for the
// user, whatever its place in the list, and releases a pending one.
TEST_F(ChallengeTest, OutgoingMailTrustsItsRecipients) {
  ASSERT_FALSE(Check("<pend@remote.org>", "<john@example.com>"));
  ASSERT_TRUE(AddChallengeSender("john@example.com", "known@remote.org", "1"));
  ASSERT_TRUE(AddChallengeSender("john@example.com", "spammy@remote.org", "0"));
  Connection out = Message("<john@example.com>", "Subject: hi\r\n\r\nhello\r\n.\r\n", "out.eml");
  out.local_sender = true;
  out.sender_account = john_;
  delivery::SetRecipients(out, "<known@remote.org>;<pend@remote.org>;<new@remote.org>;<spammy@remote.org>");
  EXPECT_TRUE(TrustOutgoingRecipients(out));
  for (const char* r : {"known@remote.org", "pend@remote.org", "new@remote.org", "spammy@remote.org"}) {
    EXPECT_EQ(StateOf(r, "john@example.com"), "1") << r;
  }
  EXPECT_EQ(Mailbox("example.com", "john").size(), 1u) << "the pending sender's message released";
  EXPECT_TRUE(Folders().empty());

  delivery::SetRecipients(out, "<mary@example.com>;<x@remote.org>");
  EXPECT_FALSE(TrustOutgoingRecipients(out)) << "a local recipient: nothing stored";
  EXPECT_EQ(StateOf("x@remote.org", "john@example.com"), "none");
}

// The management operations on db.so: list, add, delete with its folder.
TEST_F(ChallengeTest, ManagementOperations) {
  ASSERT_FALSE(Check("<bob@remote.org>", "<john@example.com>"));
  const std::string folder = Folders().at(0);
  EXPECT_TRUE(AddChallengeSender("john@example.com", "ann@remote.org", "1"));
  const std::string list = GetChallengeList("john@example.com", "", 0);
  EXPECT_NE(list.find("bob@remote.org\t2\t" + folder + "\r\n"), std::string::npos) << list;
  EXPECT_NE(list.find("ann@remote.org\t1\t\r\n"), std::string::npos) << list;
  EXPECT_EQ(GetChallengeList("john@example.com", "1", 0), "ann@remote.org\t1\t\r\n");
  EXPECT_FALSE(DeleteChallengeSender("john@example.com", "nobody@remote.org", folder)) << "no such state";
  EXPECT_TRUE(base::ExistsForTest(ChallengeRoot() + "/" + folder)) << "the folder stays with a failed delete";
  EXPECT_TRUE(DeleteChallengeSender("john@example.com", "bob@remote.org", "/" + folder + "\\"))
      << "separators are removed from the name";
  EXPECT_FALSE(base::ExistsForTest(ChallengeRoot() + "/" + folder));
  EXPECT_TRUE(DeleteChallengeSender("john@example.com", "ann@remote.org", ".."));
  EXPECT_TRUE(base::ExistsForTest(ChallengeRoot())) << "no name removes the challenge root";

  // A connection text over 255 bytes is never cut into another name.
  Use([](SpamSettings& s) { s.spam_challenge_connection = std::string(300, 'c'); });
  EXPECT_FALSE(AddChallengeSender("john@example.com", "z@remote.org", "1"));
  EXPECT_TRUE(Check("<fresh@remote.org>", "<john@example.com>")) << "a failed look-up lets the message go on";
}

// A state that cannot be stored leaves no copy behind: the message goes on
// (with separate users, the recipient is delivered).
TEST_F(ChallengeTest, StateNotStoredLeavesNoCopy) {
  // A database whose table refuses new rows: look-ups answer, stores fail.
  const std::string refusing = root() + "/refusing.db";
  Use([&](SpamSettings& s) { s.spam_challenge_connection = refusing; });
  ASSERT_TRUE(AddChallengeSender("john@example.com", "warm@remote.org", "1")) << "the tables are made";
  std::string out;
  ASSERT_EQ(RunCapturing({"/usr/bin/sqlite3", refusing,
                          "CREATE TRIGGER refuse BEFORE INSERT ON ms_challenge BEGIN SELECT RAISE(ABORT, 'no'); END;"},
                         &out),
            0)
      << out;
  ASSERT_FALSE(AddChallengeSender("john@example.com", "cold@remote.org", "1"));
  for (bool separate : {false, true}) {
    SCOPED_TRACE(separate ? "separate users" : "one decides");
    Use([&](SpamSettings& s) { s.spam_challenge_separate_users = separate; });
    Connection conn;
    EXPECT_TRUE(Check("<cold@remote.org>", "<john@example.com>", &conn));
    EXPECT_EQ(delivery::GetRecipientDsnState(conn, 0), 0) << "not left held";
    EXPECT_TRUE(Folders().empty()) << "the copy is removed";
    EXPECT_EQ(Challenges(), 0u);
    EXPECT_TRUE(delivery::DeliverMessage(conn, false));
  }
  EXPECT_EQ(Mailbox("example.com", "john").size(), 2u);
}

// Holding and authorising one sender from 8 threads loses no message.
TEST_F(ChallengeTest, ConcurrentHoldAndAuthorise) {
  constexpr int kThreads = 8, kPerThread = 6;
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Connection c = Message("<racer@remote.org>", "Subject: r\r\n\r\nbody\r\n.\r\n",
                               "race" + std::to_string(t) + "_" + std::to_string(i) + ".eml");
        delivery::SetRecipients(c, "<john@example.com>");
        bool w = false, r = false;
        if (CheckChallenge(c, w, r, false)) {
          if (delivery::DeliverMessage(c, false)) passed.fetch_add(1);
        }
        if ((t + i) % 3 == 0) {
          std::string folders = GetChallengeList("john@example.com", "2", 0);
          const std::string folder = base::StrIndex(folders, 2, '\t');
          if (!folder.empty()) (void)AuthorizeChallenge(base::Trim(folder), "", true);
          // Back to pending, so later messages are held again.
          (void)AddChallengeSender("john@example.com", "racer@remote.org", "2");
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Release what is still held in any folder.
  for (const std::string& f : Folders()) (void)AuthorizeChallenge(f, "", true);
  EXPECT_EQ(Mailbox("example.com", "john").size(), static_cast<size_t>(kThreads * kPerThread))
      << passed.load() << " passed at once";
}

}  // namespace
}  // namespace antispam
