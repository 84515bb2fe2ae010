/*
 * Drives the outgoing queue through its public functions and judges it by what it leaves behind:
 * bytes of queue files, names in the queue and retry folders, counters on disk and messages posted
 * to other components. The plain name functions are tested on strings alone; the rest goes through
 * QueueTest, which prepares one message and one Connection that a test alters before calling
 * QueueOutgoing. Settings and folder contents outlast a single call, so tests with several steps
 * clear or reset them in between. The later tests fork, kill or lock to show what holds between
 * threads and processes, and end with the sweeps that clear leftovers.
 */
#include "delivery/outgoing_queue.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/date_time.h"
#include "base/files/paths.h"
#include "base/string_unit.h"
#include "delivery/content_checks.h"
#include "delivery/mailbox_for_test.h"
#include "store/accounts/mailbox_names.h"
#include "store/accounts/quotas.h"
#include "store/accounts/user_stats.h"

namespace delivery {
namespace {

// Holds a header, the empty line, a dot-stuffed line and the closing "." line. The queue appends a
// message unchanged, so the expected files below end with exactly these 37 bytes, the doubled dot
// included.
constexpr char kMessage[] = "Subject: hello\r\n\r\nline\r\n..dotted\r\n.\r\n";

// Gives each test a small message in a file and a Connection that refers to it, with a sender who
// is not marked local. Tests of counters, statistics or archives must set local_sender and
// sender_account themselves.
class QueueTest : public MailboxTest {
 protected:
  void SetUp() override {
    MailboxTest::SetUp();
    message_ = WriteMessage("in.tmp", kMessage);
    conn_.sender = "<ann@example.com>";
    conn_.message_file = message_;
    // sizeof counts the terminating NUL of the array, which is not in the file, hence the 1 taken
    // off. The value is set by hand and not read from the file, so a test may claim any size.
    conn_.message_size = static_cast<int32_t>(sizeof kMessage - 1);
  }
  // The contents of the published queue files, in the order written.
  std::vector<std::string> Queued(const std::string& folder) {
    // Only published ".tmp" files are read. Callers compare the whole vector with an expected one,
    // so the order of the files matters as much as their contents.
    std::vector<std::string> out;
    for (const std::string& n : Files(folder, ".tmp")) out.push_back(base::ReadFileForTest(folder + "/" + n));
    return out;
  }
  std::string message_;
  Connection conn_;
};

TEST(QueueNames, SourceRoutes) {
  struct Case {
    const char* in;
    bool route;
    const char* host;
    const char* address;
    const char* why;
  } cases[] = {
      {"<joe@x.net>", false, "", "joe@x.net", "no route: the address is only normalised"},
      {"<joe@x.net> NOTIFY=SUCCESS", false, "", "joe@x.net", "the NOTIFY part goes"},
      {"<@relay.example:joe@x.net>", true, "relay.example", "joe@x.net", "one hop"},
      {"<@a.example,@b.example:joe@x.net>", true, "a.example", "@b.example:joe@x.net", "two hops keep the second"},
      {"<@[192.0.2.1]:joe@x.net>", true, "192.0.2.1", "joe@x.net", "an address literal loses its brackets"},
      {"<@a.example :joe,x@y>", true, "a.example", "joe,x@y", "a blank before the comma makes ':' the separator"},
      {"<@relay.example>", false, "", "@relay.example", "no ':' is no route"},
      {"<@:joe@x.net>", false, "", "@:joe@x.net", "an empty hop is no route"},
      {"<@[ ]:joe@x.net>", false, "", "@[ ]:joe@x.net", "nor is an empty address literal"},
      {"<@relay.example:>", false, "", "@relay.example:", "a route to no mailbox is none"},
      {"<@relay.example:  >", false, "", "@relay.example:", "nor to blanks"},
      {"<@@relay.example:joe@x.net>", false, "", "@@relay.example:joe@x.net", "a hop holding '@' names no host"},
      {"<@a.example b:joe@x.net>", false, "", "@a.example b:joe@x.net", "nor one holding a blank"},
  };
  for (const Case& c : cases) {
    std::string address = c.in, host = "sentinel";
    EXPECT_EQ(ParseSourceRoute(address, host), c.route) << c.why;
    EXPECT_EQ(address, c.address) << c.why;
    // The host is compared only when a route was found; this test leaves open what a refused route
    // does to it.
    if (c.route) {
      EXPECT_EQ(host, c.host) << c.why;
    }
  }
}

TEST(QueueNames, NextRecipientOfADomain) {
  std::string list = "<b@x.network>;<c@X.NET>;<d@x.net> NOTIFY=FAILURE;<e@y.org>;";
  std::string next;
  ASSERT_TRUE(NextQueueRecipient(list, "x.net", true, next));
  EXPECT_EQ(next, "d@x.net") << "x.network and X.NET are other domains";
  // The item goes with its NOTIFY part and its ";", and the items around it keep their order.
  EXPECT_EQ(list, "<b@x.network>;<c@X.NET>;<e@y.org>;");
  EXPECT_FALSE(NextQueueRecipient(list, "x.net", true, next));
  ASSERT_TRUE(NextQueueRecipient(list, "x.net", false, next));
  EXPECT_EQ(next, "b@x.network") << "without grouping the next item is taken";
  EXPECT_EQ(list, "<c@X.NET>;<e@y.org>;");
  // The last item may lack its ";": the end of the list closes it just as well, and the list is
  // then empty.
  std::string last = "<f@z.org>";
  ASSERT_TRUE(NextQueueRecipient(last, "z.org", true, next));
  EXPECT_EQ(next, "f@z.org");
  EXPECT_EQ(last, "");
}

TEST(QueueNames, TmpFileNames) {
  EXPECT_EQ(TmpFileName("C:\\q\\a.tm$"), "C:\\q\\a.tmp");
  EXPECT_EQ(TmpFileName("/q.d/abc"), "/q.d/abc.tmp") << "a dot of the folder is no extension";
  EXPECT_EQ(TmpFileName("x.y.imap"), "x.y.tmp");
}

// Each row puts its value into the second header line, so the search has to go past the first. The
// weekday is not checked against the date: 3 January 2026 is a Saturday, yet the row saying "Fri"
// still gives a time.
TEST_F(QueueTest, DeferredDeliveryHeader) {
  struct Case {
    const char* value;
    int y, mo, d, h, mi, s;  // y 0: no time
    const char* why;
  } cases[] = {
      {"Tue, 15 Dec 2026 18:30:07 +0100", 2026, 12, 15, 18, 30, 7, "the zone is ignored"},
      {"15 Dec 26 08:05:09 GMT", 2026, 12, 15, 8, 5, 9, "no weekday; a two-digit year"},
      {"Wed,  1 jan 2025 00:00:00", 2025, 1, 1, 0, 0, 0, "month in any case, blanks collapse"},
      {"Fri, 3 Foo 2026 10:00:00", 2026, 1, 3, 10, 0, 0, "an unknown month counts as January"},
      {"Tue, 31 Feb 2026 10:00:00", 0, 0, 0, 0, 0, 0, "no such day"},
      {"Tue, 15 Dec 2026 18:30", 0, 0, 0, 0, 0, 0, "no seconds"},
      {"soon", 0, 0, 0, 0, 0, 0, "not a date"},
  };
  for (const Case& c : cases) {
    std::string f = WriteMessage("d.tmp", std::string("From: a\r\nDeferred-Delivery: ") + c.value + "\r\n\r\nb\r\n.\r\n");
    base::DateTime want = 0;
    // The results are dereferenced without a test, so a row with a year other than 0 must hold a
    // real date and time. Rows that expect no time leave `want` at 0.
    if (c.y != 0) want = *base::EncodeDate(c.y, c.mo, c.d) + *base::EncodeTime(c.h, c.mi, c.s, 0);
    // Times are counted in days: 1e-9 of a day is under a tenth of a millisecond, while one second
    // is about 1.2e-5, so a result one second off fails.
    EXPECT_NEAR(DeferredDeliveryTime(f), want, 1e-9) << c.why;
  }
  EXPECT_EQ(DeferredDeliveryTime(message_), 0) << "no header";
  EXPECT_EQ(DeferredDeliveryTime(root() + "/missing.tmp"), 0);
}

TEST_F(QueueTest, GoldenEnvelopes) {
  const std::string body = kMessage;
  struct Case {
    const char* why;
    std::function<void(Connection&)> setup;
    bool grouped;
    std::string list;
    std::vector<std::string> want;
  } cases[] = {
      {"3 + 1 recipients of two domains, grouped", nullptr, true,
       "<a@x.net> NOTIFY=SUCCESS,DELAY;<b@y.org>;<c@x.net>;<d@x.net> NOTIFY=NEVER;",
       {"From: <ann@example.com>\r\nTo: <a@x.net> NOTIFY=SUCCESS,DELAY\r\nTo: c@x.net\r\nTo: d@x.net\r\n" + body,
        "From: <ann@example.com>\r\nTo: <b@y.org>\r\n" + body}},
      {"RouteToHost writes its HELO name as the host", [](Connection& c) {
         c.route_to_host = true;
         c.helo_name = "relay.example";
       },
       true, "<a@x.net>;", {"Host: relay.example\r\nFrom: <ann@example.com>\r\nTo: <a@x.net>\r\n" + body}},
      {"a source route gives the host and the bare mailbox", nullptr, true, "<@hop.example:joe@x.net>;",
       {"Host: hop.example\r\nFrom: <ann@example.com>\r\nTo: joe@x.net\r\n" + body}},
      {"the source route wins over RouteToHost", [](Connection& c) {
         c.route_to_host = true;
         c.helo_name = "relay.example";
       },
       true, "<@hop.example:joe@x.net>", {"Host: hop.example\r\nFrom: <ann@example.com>\r\nTo: joe@x.net\r\n" + body}},
      {"list file, ENVID and RET come first", [](Connection& c) {
         c.record_dead_addresses = true;
         c.list_file = "C:\\lists\\members.txt";
         c.env_id = "QQ314159";
         c.ret = "HDRS";
       },
       true, "<a@x.net>;",
       {"LISTFILE=C:\\lists\\members.txt\r\nENVID=QQ314159\r\nRET=HDRS\r\nFrom: <ann@example.com>\r\nTo: <a@x.net>\r\n" +
        body}},
      {"without grouping the domains mix", nullptr, false, "<a@x.net>;<b@y.org>;",
       {"From: <ann@example.com>\r\nTo: <a@x.net>\r\nTo: b@y.org\r\n" + body}},
      {"a recipient with a line break is not written", nullptr, true, "<a@x.net>;<evil@x.net\r\nRCPT TO:<z@q>>;",
       {"From: <ann@example.com>\r\nTo: <a@x.net>\r\n" + body}},
      {"a malformed recipient that looks like no route stays as it stood", nullptr, true, "b@c.example>;",
       {"From: <ann@example.com>\r\nTo: b@c.example>\r\n" + body}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The folder is shared by all rows and Queued reads everything in it, so files of the row
    // before would show up as extra results.
    for (const std::string& n : Files(queue())) std::remove((queue() + "/" + n).c_str());
    // Each row changes its own copy, so a host or list file set by one row does not leak into the
    // next.
    Connection conn = conn_;
    if (c.setup) c.setup(conn);
    SetSetting(41, c.grouped ? 1 : 0);
    const bool clean = c.list.find('\r') == std::string::npos;
    EXPECT_EQ(QueueOutgoing(conn, c.list), clean);
    EXPECT_EQ(Queued(queue()), c.want);
    EXPECT_EQ(Files(queue(), ".tm$"), std::vector<std::string>{});
  }
}

// Control bytes other than line breaks and NUL (which keep a file from
// being written) are shown escaped on the envelope lines.
TEST_F(QueueTest, ControlBytesOfTheEnvelopeAreShownEscaped) {
  Connection conn = conn_;
  conn.sender = std::string("<a\x1B[2J") + "\x07\x7F@example.com>";
  // Escaping is no failure: the call answers true, whereas a CR, LF or NUL in the same places
  // would make it false. Each such byte becomes four characters of text, for example 0x0B the
  // characters \x0B.
  ASSERT_TRUE(QueueOutgoing(conn, "<b\x0B\x0C@x.net>;"));
  EXPECT_EQ(Queued(queue()), std::vector<std::string>{"From: <a\\x1B[2J\\x07\\x7F@example.com>\r\n"
                                                      "To: <b\\x0B\\x0C@x.net>\r\n" +
                                                      std::string(kMessage)});
}

TEST_F(QueueTest, UngroupedFilesCarryUpTo101Recipients) {
  std::string list;
  // The 150 recipients rotate through seven domains, so files of one domain each would come out
  // quite differently from the two expected here.
  for (int i = 0; i < 150; ++i) list += "<r" + std::to_string(i) + "@d" + std::to_string(i % 7) + ".example>;";
  SetSetting(41, 0);
  ASSERT_TRUE(QueueOutgoing(conn_, list));
  std::vector<std::string> files = Queued(queue());
  ASSERT_EQ(files.size(), 2u);
  std::vector<size_t> counts;
  for (const std::string& f : files) {
    size_t n = 0;
    // The first "To: " line is counted too, because the line end of the "From: " line stands
    // before it. The message holds no such text and adds nothing.
    for (size_t p = f.find("\r\nTo: "); p != std::string::npos; p = f.find("\r\nTo: ", p + 1)) ++n;
    counts.push_back(n);
  }
  // One first recipient and 100 more fill the first file, and the remaining 49 go into the second.
  // That one starts with r101, whose domain is d3 because 101 % 7 is 3, and again only its first
  // recipient keeps the brackets.
  EXPECT_EQ(counts, (std::vector<size_t>{101, 49}));
  EXPECT_NE(files[0].find("To: <r0@d0.example>\r\nTo: r1@d1.example\r\n"), std::string::npos);
  EXPECT_NE(files[1].find("To: <r101@d3.example>\r\nTo: r102@d4.example\r\n"), std::string::npos);
}

TEST_F(QueueTest, WakeUpAndEmptyList) {
  // Nothing to write is a success, and the SMTP component is still woken exactly once.
  EXPECT_TRUE(QueueOutgoing(conn_, ""));
  EXPECT_EQ(Files(queue()), std::vector<std::string>{});
  EXPECT_EQ(Posted(net::kComponentSmtp, 1), std::vector<uint32_t>{net::WM_WAKEUP});
  EXPECT_EQ(Posted(net::kComponentControl), std::vector<uint32_t>{}) << "no dial-up setting";
}

TEST_F(QueueTest, ASenderWithALineBreakWritesNothing) {
  conn_.sender = "<ann@example.com>\r\nTo: <victim@x.net>";
  // The recipient is fine, but every queue file needs the "From: " line, so a sender that cannot
  // be written stops all of them.
  EXPECT_FALSE(QueueOutgoing(conn_, "<a@x.net>;"));
  EXPECT_EQ(Files(queue()), std::vector<std::string>{});
}

TEST_F(QueueTest, AMessageThatCannotBeAppendedLeavesNoFile) {
  conn_.message_file = root() + "/gone.tmp";
  EXPECT_FALSE(QueueOutgoing(conn_, "<a@x.net>;<b@y.org>;"));
  // Files is called without an extension, so it would also show a ".tm$" file. Both groups got as
  // far as needing the message, and neither may leave its unfinished file.
  EXPECT_EQ(Files(queue()), std::vector<std::string>{});
}

TEST_F(QueueTest, DialUpByQueueCountAndByHeader) {
  SetSetting(104, 5);
  store::TheConfig().WriteSettings([](store::SettingsRecord& s) {
    s.SetByte(store::settings_offset::kChoice126B, 1);
    return 0;
  });
  ASSERT_TRUE(base::ForceDirectories(retry()));
  for (int i = 0; i < 3; ++i) base::WriteFileForTest(queue() + "/q" + std::to_string(i) + ".tmp", "x");
  base::WriteFileForTest(retry() + "/r0.tmp", "x");
  base::WriteFileForTest(retry() + "/other.tm$", "x");
  // An empty list adds no queue file, so the count the trigger sees is just what this test put
  // there: three in the queue folder and one in the retry folder. "other.tm$" is not counted,
  // otherwise the limit of 5 would be reached here.
  EXPECT_TRUE(QueueOutgoing(conn_, ""));
  EXPECT_EQ(Posted(net::kComponentControl), std::vector<uint32_t>{}) << "3 + 1 files are below 5";
  base::WriteFileForTest(retry() + "/r1.tmp", "x");
  EXPECT_TRUE(QueueOutgoing(conn_, ""));
  EXPECT_EQ(Posted(net::kComponentControl, 1), std::vector<uint32_t>{net::WM_CONNECTNOW}) << "3 + 2 files";

  // With the count limit at 0 the five files no longer dial, so a further post can only come from
  // the header match.
  SetSetting(104, 0);
  SetSetting(112, 1);
  base::WriteFileForTest(config() + "/dialheader.dat", "# urgent mail dials at once\r\nX-Priority: 1\r\n");
  // The header line differs from the list's in case and outer blanks, which the comparison
  // ignores. The second message has the line only after the empty line, where the search has
  // already ended.
  std::string urgent = WriteMessage("u.tmp", "From: a\r\n  x-priority: 1  \r\n\r\nX-Priority: 1\r\n.\r\n");
  std::string later = WriteMessage("l.tmp", "From: a\r\n\r\nX-Priority: 1\r\n.\r\n");
  EXPECT_TRUE(DialHeaderMatch(urgent));
  EXPECT_FALSE(DialHeaderMatch(later)) << "only the header counts";
  conn_.message_file = urgent;
  EXPECT_TRUE(QueueOutgoing(conn_, "<a@x.net>;"));
  // The posts add up over the whole test: one from the file count and one from the header.
  EXPECT_EQ(Posted(net::kComponentControl, 2).size(), 2u);
}

TEST_F(QueueTest, DeferredMessagesGoToTheRetryFolder) {
  SetSetting(89, 1);
  // The date must lie ahead of the clock, since a message whose time has passed goes at once. The
  // seconds are even because DOS times count in steps of two seconds.
  std::string f = WriteMessage("def.tmp", "Deferred-Delivery: Tue, 15 Dec 2026 18:30:08 -0500\r\nSubject: x\r\n\r\nb\r\n.\r\n");
  conn_.message_file = f;
  ASSERT_TRUE(QueueOutgoing(conn_, "<a@x.net>;<b@y.org>;"));
  EXPECT_EQ(Files(queue()), std::vector<std::string>{}) << "no placeholder is left in the queue folder";
  std::vector<std::string> names = Files(retry());
  ASSERT_EQ(names.size(), 2u);
  // The zone "-0500" plays no part, so the name carries 18:30:08 as written. In the usual DOS
  // packing the date word 23951 and the time word 37828 give 1569690564.
  const std::string dos =
      std::to_string(base::DateTimeToDos(*base::EncodeDate(2026, 12, 15) + *base::EncodeTime(18, 30, 8, 0)));
  // Both files end in "_1" although they share one delivery time: their unique names differ before
  // the "-", so there is no clash.
  for (const std::string& n : names) EXPECT_NE(n.find("-" + dos + "_1.tmp"), std::string::npos) << n;
}

TEST_F(QueueTest, DeferredNamesNeverReplaceAFile) {
  // A node text with "-" and a digit looks a little like the start of an added segment. Cutting at
  // the first "-" would damage "mx-1a", which the third call below would show.
  store::TheConfig().UpdateFolders([](store::Folders& f) { f.node_text_trimmed = "mx-1"; });
  const base::DateTime when = *base::EncodeDate(2027, 1, 2) + *base::EncodeTime(3, 4, 6, 0);
  const std::string dos = std::to_string(base::DateTimeToDos(when));
  std::string a = queue() + "/mx-1a.tm$";
  // The call also creates the empty file that reserves the name. That file alone makes the second
  // call, with the same input, step on to "_2".
  ASSERT_TRUE(DeferredQueueName(a, 1, false, when));
  EXPECT_EQ(a, base::StoredPath(retry()) + "\\mx-1a-" + dos + "_1.tm$");
  std::string b = queue() + "/mx-1a.tm$";
  ASSERT_TRUE(DeferredQueueName(b, 1, false, when));
  EXPECT_EQ(b, base::StoredPath(retry()) + "\\mx-1a-" + dos + "_2.tm$") << "a clash takes the next counter";
  std::string again = a;
  // One day later, so the new segment differs from the old one. As the folder is kept and the old
  // segment replaced, the name does not grow with every deferral.
  const base::DateTime later = when + 1;
  ASSERT_TRUE(DeferredQueueName(again, 1, true, later));
  EXPECT_EQ(again, base::StoredPath(retry()) + "\\mx-1a-" + std::to_string(base::DateTimeToDos(later)) + "_1.tm$")
      << "only the segment added before goes; the node text keeps its '-'";

  SetSetting(89, 1);
  std::string f = WriteMessage("def.tmp", "Deferred-Delivery: 2 Jan 2027 03:04:06\r\n\r\nb\r\n.\r\n");
  conn_.message_file = f;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(QueueOutgoing(conn_, "<a@x.net>;"));
  EXPECT_EQ(Files(retry(), ".tmp").size(), 3u) << "three distinct names";
}

TEST_F(QueueTest, DailyCountersOfALocalSender) {
  store::UserRecord sender = Account("ann", false);
  sender.SetU16(store::user_offset::kMegabyteSendLimit, 10);
  ASSERT_TRUE(base::ForceDirectories(MailboxOf("ann")));
  conn_.local_sender = true;
  conn_.sender_account = sender;
  // The message file has only 37 bytes: the counters go by the size stated in the Connection, not
  // by the file.
  conn_.message_size = 3000;
  ASSERT_TRUE(QueueOutgoing(conn_, "<a@x.net>;<b@y.org>;<c@x.net>;"));
  store::UserLimits l = store::ReadUserLimits(sender);
  EXPECT_EQ(l.day, std::floor(base::LocalNow()));
  EXPECT_EQ(l.messages, 3);
  // The size is multiplied before it is divided: 9000 / 1024 gives 8, while rounding each message
  // first would give 2 * 3 = 6.
  EXPECT_EQ(l.kilobytes, 3000 * 3 / 1024);

  // Puts yesterday's record with large sums on disk. The next call must drop both sums and count
  // from 0, not add to them.
  ASSERT_TRUE(store::WriteUserLimits(sender, {l.day - 1, 77, 77}));
  ASSERT_TRUE(QueueOutgoing(conn_, "<a@x.net>"));
  l = store::ReadUserLimits(sender);
  EXPECT_EQ(l.messages, 1) << "a new day starts from 0; a list without ';' counts 1";

  // Two messages exceed the 1 left in the message field. Their 4194303 kilobytes exceed the 5 left
  // in the other, and the product of size and count is already beyond 32 bits before the division.
  ASSERT_TRUE(store::WriteUserLimits(sender, {l.day, INT32_MAX - 1, INT32_MAX - 5}));
  conn_.message_size = INT32_MAX;
  ASSERT_TRUE(QueueOutgoing(conn_, "<a@x.net>;<b@y.org>;"));
  l = store::ReadUserLimits(sender);
  EXPECT_EQ(l.messages, INT32_MAX) << "sums stop at the field's maximum";
  EXPECT_EQ(l.kilobytes, INT32_MAX);

  store::UserRecord unlimited = Account("bob", false);
  ASSERT_TRUE(base::ForceDirectories(MailboxOf("bob")));
  conn_.sender_account = unlimited;
  ASSERT_TRUE(QueueOutgoing(conn_, "<a@x.net>;"));
  EXPECT_FALSE(base::FileExists(MailboxOf("bob") + "/limits.dat")) << "no limit, no setting 160: nothing counted";
}

TEST_F(QueueTest, EightThreadsQueueingForOneSenderLoseNoCount) {
  store::UserRecord sender = Account("ann", false);
  // The limit is what makes this sender's mail counted at all; without one or setting 160 no
  // counter file would be written.
  sender.SetU16(store::user_offset::kNumberSendLimitLow, 1000);
  ASSERT_TRUE(base::ForceDirectories(MailboxOf("ann")));
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread works with its own Connection, so the mailbox's counters and the queue folder
      // are what the threads share.
      Connection conn = conn_;
      conn.local_sender = true;
      conn.sender_account = sender;
      conn.message_size = 2048;
      for (int i = 0; i < kEach; ++i) {
        if (!QueueOutgoing(conn, "<a@x.net>;<b@y.org>;")) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  store::UserLimits l = store::ReadUserLimits(sender);
  EXPECT_EQ(l.messages, kThreads * kEach * 2);
  // Each call adds two messages of 2 kilobytes, so 4, and 200 calls make 800. A read and rewrite
  // that overlapped another thread's would come out lower.
  EXPECT_EQ(l.kilobytes, kThreads * kEach * 4);
  // 400 files also show that no thread published over the file of another.
  EXPECT_EQ(Files(queue(), ".tmp").size(), static_cast<size_t>(kThreads * kEach * 2));
}

// The counters are shared with every other process sending for the same
// account: processes counting at once lose nothing either.
TEST_F(QueueTest, FourProcessesQueueingForOneSenderLoseNoCount) {
  store::UserRecord sender = Account("ann", false);
  sender.SetU16(store::user_offset::kNumberSendLimitLow, 1000);
  ASSERT_TRUE(base::ForceDirectories(MailboxOf("ann")));
  constexpr int kProcesses = 4, kEach = 25;
  Connection conn = conn_;
  conn.local_sender = true;
  conn.sender_account = sender;
  conn.message_size = 2048;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kEach; ++i) failures += QueueOutgoing(conn, "<a@x.net>;") ? 0 : 1;
      // The child leaves through _exit so that it runs neither the fixture's clean-up nor the test
      // runner's ending, which belong to the parent. Its exit status is the way its failures reach
      // the parent.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const store::UserLimits l = store::ReadUserLimits(sender);
  EXPECT_EQ(l.messages, kProcesses * kEach);
  // One recipient of 2048 bytes adds 2 kilobytes, so the 100 calls make 200.
  EXPECT_EQ(l.kilobytes, kProcesses * kEach * 2);
}

TEST_F(QueueTest, StatisticsAndTheSentArchive) {
  SetSetting(116, 1);
  SetSetting(153, 1);
  SetSetting(323, 1);
  // The quoted part of the path is a date pattern: it becomes the current month, and the folders
  // for domain, mailbox and "~sent" follow below it.
  SetSettingText(154, base::StoredPath(root()) + "\\archive\\\"yyyy-mm\"\\");
  store::UserRecord sender = Account("ann", false);
  ASSERT_TRUE(base::ForceDirectories(MailboxOf("ann")));
  conn_.local_sender = true;
  conn_.sender_account = sender;
  conn_.message_size = 1000;
  ASSERT_TRUE(QueueOutgoing(conn_, "<a@x.net>;<b@y.org>;"));
  std::string stats = base::ReadFileForTest(MailboxOf("ann") + "/userstat.dat");
  // The size is asserted first, so that the copy below works on a complete record.
  ASSERT_EQ(stats.size(), store::kUserDailyStatsSize);
  int32_t counters[6];
  std::memcpy(counters, stats.data() + 8, sizeof counters);
  EXPECT_EQ(counters[2], 1) << "one message sent out";
  // The two figures count differently: the message counts once however many queue files it needs,
  // while its 1000 bytes count once for each of the two files.
  EXPECT_EQ(counters[5], 2000) << "its size times the two queue files";

  const std::string month = base::FormatDateTime("yyyy-mm", base::LocalNow());
  std::vector<std::string> queued = Files(queue(), ".tmp");
  std::vector<std::string> archived = Files(root() + "/archive/" + month + "/example.com/ann/~sent", ".tmp");
  EXPECT_EQ(archived, queued) << "each queue file is archived under its own name";

  // A sender who is not local has no mailbox folder in the archive; the copy goes to "outgoing"
  // below the same month.
  conn_.local_sender = false;
  ASSERT_TRUE(QueueOutgoing(conn_, "<c@x.net>;"));
  EXPECT_EQ(Files(root() + "/archive/" + month + "/outgoing", ".tmp").size(), 1u);
}

// Stands in for the anti-spam code: it notes each call with its arguments, in order, and gives
// back results that are easy to recognise in a queue file.
class RecordingHooks : public ContentChecks {
 public:
  std::string SrsRewrite(std::string_view secret, std::string_view from, std::string_view domain) override {
    calls.push_back("srs " + std::string(secret) + " " + std::string(from) + " " + std::string(domain));
    return "<SRS0=x=y=" + std::string(domain) + "=ann@" + std::string(domain) + ">";
  }
  // Makes a real second file, since the queue reads the returned path and deletes it when done.
  // The path is kept in signed_copy so that the test can look for the file afterwards.
  std::string SignOutgoingMessage(const Connection& conn) override {
    calls.push_back("sign " + conn.message_file);
    signed_copy = conn.message_file + ".signed";
    base::WriteFileForTest(signed_copy, "DomainKey-Signature: test\r\n" + base::ReadFileForTest(conn.message_file));
    return signed_copy;
  }
  std::string signed_copy;
  std::vector<std::string> calls;
};

TEST_F(QueueTest, SrsAndSigningHooks) {
  RecordingHooks hooks;
  ContentChecks* previous = SetContentChecks(&hooks);
  SetSetting(318, 1);
  SetSetting(317, 1);
  SetSettingText(319, "s3cret");
  SetSetting(41, 1);
  ASSERT_TRUE(QueueOutgoing(conn_, "<a@x.net>;<b@y.org>;"));
  // The registration refers to `hooks`, which lives only as long as this test, so the previous
  // checks are put back before it ends.
  SetContentChecks(previous);
  // The order shows the flow: the sender is rewritten once for each of the two files, while
  // signing happens with the first and its copy serves the second as well.
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"srs s3cret <ann@example.com> example.com",
                                                    "sign " + message_, "srs s3cret <ann@example.com> example.com"}))
      << "the message is signed once for all files";
  const std::string original = base::ReadFileForTest(message_);
  for (const std::string& f : Queued(queue())) {
    EXPECT_EQ(f.rfind("From: <SRS0=x=y=example.com=ann@example.com>\r\n", 0), 0u) << f;
    EXPECT_NE(f.find("DomainKey-Signature: test\r\n" + original), std::string::npos) << "the signed copy is queued";
  }
  EXPECT_NE(::access(hooks.signed_copy.c_str(), F_OK), 0) << "the signed copy goes with the call";
  EXPECT_EQ(base::ReadFileForTest(message_), original) << "the caller's file is never changed";
}

// A child queues messages in a loop and is killed at random moments: what
// is published must always be whole, and only ".tm$" files may be left.
TEST_F(QueueTest, AKillNeverPublishesAPartialFile) {
  // A large message makes the append long enough for a kill to land in the middle of it; with the
  // header and the end it comes to 200021 bytes.
  std::string big(200000, 'x');
  for (size_t i = 100; i < big.size(); i += 100) big[i] = '\n';
  const std::string text = "Subject: big\r\n\r\n" + big + "\r\n.\r\n";
  conn_.message_file = WriteMessage("big.tmp", text);
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  // The seed is shown with a failure so that the same delays can be tried again, though not the
  // same scheduling.
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 20; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child loops without end and leaves only by the kill, so it never gets to the checks
      // below.
      for (;;) (void)QueueOutgoing(conn_, "<a@x.net>;<b@y.org>;");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting makes sure the child is gone, with its files closed and its locks released, before
    // the folder is read and swept.
    waitpid(pid, &status, 0);
    for (const std::string& n : Files(queue(), ".tmp")) {
      std::string f = base::ReadFileForTest(queue() + "/" + n);
      // Must stop the test, since the subtraction below would wrap around for a shorter file.
      ASSERT_GE(f.size(), text.size()) << n;
      EXPECT_EQ(f.substr(f.size() - text.size()), text) << n << " is cut short";
    }
    // The files of one call are written one after the other, and every round starts with an
    // emptied folder, so a kill can strand no more than one.
    EXPECT_LE(Files(queue(), ".tm$").size(), 1u) << "at most the file being written";
    // The next start clears what the killed writer left.
    (void)RemoveLeftoverDeliveryFiles();
    EXPECT_EQ(Files(queue(), ".tm$").size(), 0u) << "a temporary outlives the next start";
    for (const std::string& n : Files(queue())) {
      EXPECT_FALSE(n.starts_with(".")) << n << " is a hidden temporary left after the next start";
      std::remove((queue() + "/" + n).c_str());
    }
  }
}

// A ".tm$" file held by its writer stays through a sweep and a queue count;
// one nobody holds (its writer was killed) goes; published files stay.
TEST_F(QueueTest, SweepsTakeOnlyTemporariesNobodyHolds) {
  const std::string held = queue() + "/held.tm$";
  const std::string left = queue() + "/left.tm$";
  const std::string done = queue() + "/done.tmp";
  ASSERT_TRUE(base::ForceDirectories(queue()));
  for (const std::string& f : {held, left, done}) base::WriteFileForTest(f, "From: <a@b>\r\n");
  const int fd = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A flock belongs to the opened file and not to the process, so the sweep, which opens the file
  // anew, meets this lock even though it runs in the same process.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  struct Sweep {
    const char* what;
    std::function<void()> run;
  } sweeps[] = {{"queue count", [&] { EXPECT_EQ(CountQueueFiles(queue()), 1); }},
                {"start", [&] { (void)RemoveQueueTemporaries(queue()); }}};
  for (const Sweep& s : sweeps) {
    SCOPED_TRACE(s.what);
    // Each sweep removes this file, so it is made again to give the second one the same start.
    base::WriteFileForTest(left, "From: <a@b>\r\n");
    s.run();
    EXPECT_TRUE(base::ExistsForTest(held)) << "a file being written was removed";
    EXPECT_FALSE(base::ExistsForTest(left)) << "a killed writer's file stays";
    EXPECT_TRUE(base::ExistsForTest(done));
  }
  close(fd);
  // Closing the descriptor released the lock. "left.tm$" is already gone, so the 1 stands for the
  // file held until now.
  EXPECT_EQ(RemoveQueueTemporaries(queue()), 1) << "once its writer lets go, it is a leftover";
}

// The start clears the hidden temporaries of writers that are gone, at
// every depth where delivery writes (mail folder, domain, mailbox, mailbox
// folder, queue and retry folders), and keeps those of live processes and
// every other file.
TEST_F(QueueTest, TheStartClearsHiddenTemporariesOfGoneWritersOnly) {
  // Yields a process number that no longer belongs to anyone: the child ends at once, and the wait
  // is needed because an ended child keeps its number until it is collected.
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone), live = std::to_string(getpid());
  const std::vector<std::string> folders = {mail(), mail() + "/example.com", mail() + "/example.com/ann",
                                            mail() + "/example.com/ann/inbox", queue(), retry()};
  std::vector<std::string> stay, go;
  for (const std::string& f : folders) {
    ASSERT_TRUE(base::ForceDirectories(f));
    go.push_back(f + "/.limits.dat." + dead + ".Ab12Cd");
    go.push_back(f + "/.new." + dead + ".xY34zW");
    stay.push_back(f + "/.limits.dat." + live + ".Ab12Cd");
    stay.push_back(f + "/message.tmp");
    stay.push_back(f + "/.hidden");
  }
  for (const std::string& f : go) base::WriteFileForTest(f, "x");
  for (const std::string& f : stay) base::WriteFileForTest(f, "x");
  // Two files in each of the six folders make 12. The exact count also shows that nothing outside
  // the two lists was taken.
  EXPECT_EQ(RemoveLeftoverDeliveryFiles(), static_cast<int>(go.size()));
  for (const std::string& f : go) EXPECT_FALSE(base::ExistsForTest(f)) << f << " stays, want removed";
  for (const std::string& f : stay) EXPECT_TRUE(base::ExistsForTest(f)) << f << " was removed, want kept";
}

// The working copies of the temporary folder that killed deliveries left:
// the start takes those older than a running delivery could keep them
// (kStaleWorkingCopyAge) and held by nobody, and nothing else.
TEST_F(QueueTest, TheStartClearsOldWorkingCopiesNobodyHolds) {
  // Creates an empty file under a real working-copy name. A failure is reported with EXPECT and an
  // empty string, because ASSERT cannot be used in a function that returns a value.
  auto made = [](const std::string& folder) {
    base::Result<std::string> name = store::UniqueFileName(folder, ".tmp");
    EXPECT_TRUE(name.ok());
    return name.ok() ? base::NativePath(*name) : std::string();
  };
  const std::string young = made(temp());
  const std::string old = made(temp());
  const std::string held = made(temp());
  const std::string other = temp() + "/report.tmp";  // no working-copy name: another program's
  base::WriteFileForTest(other, "x");
  const std::string link = made(temp());
  ::unlink(link.c_str());
  // The link takes over a proper working-copy name, as the folder below does. Both pass the name
  // check and become old enough, so only their file type keeps them.
  ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
  const std::string folder = made(temp());
  ::unlink(folder.c_str());
  ASSERT_TRUE(base::ForceDirectories(folder));
  struct Case {
    std::string file;
    bool stays;
    const char* why;
  };
  const Case cases[] = {
      {young, true, "made now: a running delivery's"},
      {old, false, "a day old and held by nobody: a killed delivery's"},
      {held, true, "a day old but held (a distribution still pacing its members)"},
      {other, true, "another program's name"},
      {link, true, "a link is never followed or taken"},
      {folder, true, "a folder"},
  };
  // Must be taken before the sweep and stay open through it, as the hold lasts only as long as the
  // descriptor.
  base::UniqueFd hold = HoldWorkingCopy(held);
  ASSERT_TRUE(hold);
  EXPECT_TRUE(IsWorkingCopyName(young.substr(young.rfind('/') + 1)));
  EXPECT_FALSE(IsWorkingCopyName("report.tmp"));
  base::ManualClock later;
  // 25 hours ahead, one more than the limit, so files made just now count as old without any
  // waiting.
  later.SetWall(std::chrono::system_clock::now() + kStaleWorkingCopyAge + std::chrono::hours(1));
  {
    // The start runs a day later; only `young` was changed since.
    base::ScopedClock use(later);
    // Sets only the time of last change, to the shifted clock's now, and leaves the access time
    // alone. This makes `young` the one working copy with an age near 0.
    struct timespec now_times[2] = {{0, UTIME_OMIT}, {std::chrono::system_clock::to_time_t(later.WallNow()), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, young.c_str(), now_times, 0), 0);
    EXPECT_EQ(RemoveLeftoverDeliveryFiles(), 1);
  }
  for (const Case& c : cases) {
    EXPECT_EQ(base::ExistsForTest(c.file) || ::access(c.file.c_str(), F_OK) == 0, c.stays)
        << c.why << ": got " << (c.stays ? "removed" : "kept");
  }
  hold.reset();
  {
    base::ScopedClock use(later);
    // `old` went in the first sweep and `young` is still new by this clock, so the single file
    // removed is the one just let go.
    EXPECT_EQ(RemoveStaleWorkingCopies(temp()), 1) << "once let go, the held copy is a leftover too";
  }
  EXPECT_FALSE(base::ExistsForTest(held));
}

}  // namespace
}  // namespace delivery
