/*
 * Checks the AVG client at two levels. AvgReply and the text parsers get strings directly, while
 * scans and information queries talk to a ScriptedAvgDaemon over loopback. The AvgDaemonTest
 * fixture points the process-wide endpoint at that daemon and restores the default afterwards.
 * Because the daemon records the lines it receives, the tests can check what was sent as well as
 * what was returned.
 */
#include "antivirus/avg_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "antivirus/avg_daemon_for_test.h"
#include "antivirus/engines.h"

namespace antivirus {
namespace {

struct ReplyCase {
  std::string input;
  bool complete;
  int code;
  std::string text;  // the line left, when complete
  const char* why;
};

const ReplyCase kReplies[] = {
    {"220 ready\r\n", true, 220, "220 ready\r\n", "one line"},
    {"220-AVG\r\n220-defs\r\n220 ready\r\n", true, 220, "220 ready\r\n", "continuation lines are dropped"},
    {"220-AVG only\r\n", false, 0, "", "a continuation line alone is not a reply"},
    {"220 no line end", false, 0, "", "the line is not ended"},
    {"abc hello\n", true, 0, "abc hello\n", "no digits: no code"},
    {"403 File infected: Eicar\r\n", true, 403, "403 File infected: Eicar\r\n", "scan reply"},
    {"22", false, 0, "", "too short"},
};

// TCP may cut a reply anywhere, so each input is fed whole, in two pieces at each possible cut,
// and byte by byte, with the same outcome expected. The cut right after a continuation line's line
// feed is the one that would show a reply ending too soon.
TEST(AvgReplyTest, WholeAndSplitAtEveryPositionAgree) {
  for (const ReplyCase& c : kReplies) {
    AvgReply whole;
    whole.Feed(c.input);
    EXPECT_EQ(whole.complete(), c.complete) << c.why;
    EXPECT_EQ(whole.code(), c.code) << c.why << ": got " << whole.code() << ", want " << c.code;
    if (c.complete) {
      EXPECT_EQ(whole.text(), c.text) << c.why;
    }
    // Continuation lines vanish from text() but must stay in whole(), from which the greeting's
    // third line is read.
    EXPECT_EQ(whole.whole(), c.input) << c.why;
    for (size_t cut = 1; cut < c.input.size(); ++cut) {
      AvgReply split;
      split.Feed(c.input.substr(0, cut));
      split.Feed(c.input.substr(cut));
      EXPECT_EQ(split.code(), c.code) << c.why << " split at " << cut;
      EXPECT_EQ(split.complete(), c.complete) << c.why << " split at " << cut;
    }
    AvgReply bytes;
    for (char ch : c.input) bytes.Feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytes.code(), c.code) << c.why << " byte by byte";
  }
}

TEST(AvgReplyTest, SizeIsBounded) {
  AvgReply r;
  // Each line is 4 + 200 + 2 = 206 bytes. 318 of them make 65508 bytes and fit under 65536; the
  // 319th is refused and ends the reading.
  const std::string line = "220-" + std::string(200, 'x') + "\r\n";
  bool stopped = false;
  // The cap of four times the limit lets a broken bound fail the test instead of looping for ever.
  for (size_t fed = 0; fed < 4 * kAvgReplyLimit && !stopped; fed += line.size()) stopped = r.Feed(line);
  EXPECT_TRUE(stopped) << "an endless reply must end the reading";
  EXPECT_FALSE(r.complete());
  EXPECT_EQ(r.code(), 0);
  EXPECT_LE(r.whole().size(), kAvgReplyLimit);
}

TEST(AvgReplyTest, VirusNames) {
  const struct {
    std::string reply;
    std::string want;
  } cases[] = {
      {"403 File infected: Eicar-Test ", "Eicar-Test"},
      {"403 File infected", "Unknown Virus"},
      {"403 File infected:   ", "Unknown Virus"},
      {"403 a: b: c", "b: c"},
  };
  for (const auto& c : cases) EXPECT_EQ(AvgVirusName(c.reply), c.want) << c.reply;
}

// The second row mixes TABs and runs of blanks, which must not count as empty words, and its month
// 13 forces the raw date. The third row has only three words, so neither value is set. Expected
// dates come from LocalShortDate, as the written form is a local one.
TEST(AvgReplyTest, InformationFromTheGreetingsThirdLine) {
  const struct {
    std::string greeting;
    std::string version;
    std::string date;
  } cases[] = {
      {"220-AVG daemon\n220-line one\n220 x y 7.5.1 2026-12-14\n", "7.5.1", LocalShortDate(2026, 12, 14)},
      {"220-a\n220-b\n220\tx  y\t\t4.1 2026-13-40\n", "4.1", "2026-13-40"},
      {"220-a\n220-b\n220 x y\n", "", ""},
      {"220 only one line\n", "", ""},
  };
  for (const auto& c : cases) {
    const store::AntivirusInfo info = AvgInfoFromGreeting(c.greeting);
    EXPECT_EQ(info.version, c.version) << c.greeting;
    EXPECT_EQ(info.definitions_date, c.date) << c.greeting;
    EXPECT_EQ(info.number, 0);
  }
}

// A loopback port that was free a moment ago and is closed now.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 in the zeroed address, so bind picks a free one and getsockname reads it
  // back. The socket is closed without ever listening, and a connection to that port is then
  // refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class AvgDaemonTest : public ::testing::Test {
 protected:
  // The endpoint outlives a test, so the default is put back for whichever test runs next.
  void TearDown() override { SetAvgEndpoint({}); }
  void Use(ScriptedAvgDaemon& d, uint32_t wait_ms = 3000) {
    // Greeting, reply and mode must be set before this call, because the server thread reads them
    // without a lock. The port is known only after it: port() is 0 until Start has bound the
    // socket.
    d.Start();
    AvgEndpoint e;
    e.port = d.port();
    e.wait_ms = wait_ms;
    SetAvgEndpoint(e);
  }
};

TEST_F(AvgDaemonTest, ScanAgainstScriptedDaemons) {
  // The first greeting breaks off inside its second line, after "220-", so the client has to join
  // chunks before it can judge that line.
  const struct {
    std::vector<std::string> greeting;
    std::string reply;
    bool want_infected;
    std::string want_name;
    bool want_scan_sent;
    const char* why;
  } cases[] = {
      {{"220-AVG 7\r\n220-", "defs 2026\r\n", "220 ready\r\n"}, "403 File infected: Eicar\r\n", true, "Eicar", true,
       "multi-line greeting split across reads, 403 with a name"},
      {{"220-AVG 7\r\n", "220 ready\r\n"}, "403 File infected\r\n", true, "Unknown Virus", true, "403 without ':'"},
      {{"421 busy\r\n"}, "403 File infected: X\r\n", false, "", false, "a non-2xx greeting ends the scan"},
      {{"220 ready\r\n"}, "200 OK\r\n", false, "", true, "clean"},
      {{"220 ready\r\n"}, "503 error: x\r\n", false, "", true, "other codes are clean"},
  };
  for (const auto& c : cases) {
    ScriptedAvgDaemon d;
    d.greeting = c.greeting;
    d.scan_reply = c.reply;
    Use(d);
    std::string name = "sentinel";
    uint32_t flags = 0;
    // AvgScanFile returns false for kClean and kNoAnswer alike, so the 200 and 503 rows look the
    // same here; only AvgScan tells them apart.
    EXPECT_EQ(AvgScanFile("/srv/tmp/a b.bin", name, flags), c.want_infected) << c.why;
    if (c.want_infected) {
      EXPECT_EQ(name, c.want_name) << c.why;
      EXPECT_EQ(flags, kScanVirus) << c.why;
    } else {
      EXPECT_EQ(flags, 0u) << c.why;
    }
    // No extra wait is needed: the daemon records a line before it answers it, so a scan that got
    // its answer finds its line in the list.
    const std::vector<std::string> lines = d.lines();
    if (c.want_scan_sent) {
      ASSERT_EQ(lines.size(), 1u) << c.why;
      EXPECT_EQ(lines[0], "SCAN \"/srv/tmp/a b.bin\"\r\n") << c.why;
    } else {
      EXPECT_TRUE(lines.empty()) << c.why;
    }
  }
}

TEST_F(AvgDaemonTest, FileNamesThatWouldEndTheLineAreNeverSent) {
  // The third name needs its explicit length 8 (six characters, the NUL and "b"); without it the
  // string would end at the NUL and be an ordinary name.
  for (const std::string& file : std::vector<std::string>{"/tmp/a\"\r\nSCAN \"/etc/passwd", "/tmp/a\nb", std::string("/tmp/a\0b", 8)}) {
    ScriptedAvgDaemon d;
    // The daemon would answer any SCAN with 403, so a name that slipped through would show up as
    // an infection too.
    d.scan_reply = "403 File infected: X\r\n";
    Use(d);
    std::string name;
    uint32_t flags = 0;
    EXPECT_FALSE(AvgScanFile(file, name, flags));
    EXPECT_TRUE(d.lines().empty());
  }
}

TEST_F(AvgDaemonTest, SilentAndEndlessDaemonsAreBoundedInTime) {
  for (auto mode : {ScriptedAvgDaemon::Mode::kSilent, ScriptedAvgDaemon::Mode::kEndless}) {
    ScriptedAvgDaemon d;
    d.mode = mode;
    // A wait of 300 ms bounds one exchange at 1200 ms. The silent daemon ends a read at the first
    // 300 ms wait; the endless one always has data ready, so there the size bound or the overall
    // deadline must stop it. Two exchanges per mode stay far below the 10 seconds allowed.
    Use(d, 300);
    const auto start = std::chrono::steady_clock::now();
    std::string name;
    uint32_t flags = 0;
    EXPECT_FALSE(AvgScanFile("/tmp/x", name, flags));
    store::AntivirusInfo info;
    EXPECT_TRUE(GetAvgInfo(info));  // it was reached
    EXPECT_TRUE(info.version.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST_F(AvgDaemonTest, InformationAndAnUnreachableDaemon) {
  ScriptedAvgDaemon d;
  d.greeting = {"220-AVG daemon\r\n", "220-Program 7.5\r\n220 avg 7.5 271.1.1/1234 2026-12-14\r\n"};
  Use(d);
  store::AntivirusInfo info;
  // A leftover value that must be gone afterwards, as GetAvgInfo empties the record and the
  // greeting sets only version and date.
  info.number = 99;
  ASSERT_TRUE(GetAvgInfo(info));
  EXPECT_EQ(info.version, "271.1.1/1234");
  EXPECT_EQ(info.definitions_date, LocalShortDate(2026, 12, 14));
  EXPECT_EQ(info.number, 0);

  // A port nothing listens on: the daemon cannot be reached.
  AvgEndpoint e;
  e.port = FreePort();
  e.wait_ms = 300;
  SetAvgEndpoint(e);
  // Emptying must also happen when the connection fails, not just after a greeting.
  info.version = "sentinel";
  EXPECT_FALSE(GetAvgInfo(info));
  EXPECT_TRUE(info.version.empty());
  std::string name;
  uint32_t flags = 0;
  EXPECT_FALSE(AvgScanFile("/tmp/x", name, flags));
}

}  // namespace
}  // namespace antivirus
