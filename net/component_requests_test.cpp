/*
 * Tests the request builders byte for byte, then the calls that carry those requests to a
 * component over its pipe. The layout tests need no socket; the others put a scripted or dripping
 * server on the component's pipe path, make the call and compare both the result and the bytes the
 * server recorded. The fixture sets up a run directory before a test body makes its first pipe.
 * Whether a service counts as running is a separate matter, decided by a pid file, so a test can
 * have a pipe without a running service or the reverse.
 */
#include "net/component_requests.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "net/components.h"
#include "net/fake_pipe_server_for_test.h"
#include "net/pipe_client.h"
#include "platform/run_dir.h"

namespace net {
namespace {

using std::chrono::milliseconds;

// Little-endian bytes of a 32-bit value, spelled out byte by byte.
std::string B32(uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
          static_cast<char>((v >> 24) & 0xff)};
}
// The low half goes first, so the eight bytes are little-endian as a whole: 1 gives the byte 01
// and seven zeros.
std::string B64(uint64_t v) { return B32(static_cast<uint32_t>(v)) + B32(static_cast<uint32_t>(v >> 32)); }

// Copies by length and not up to a terminator, so blocks full of zero bytes are compared whole.
std::string Text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Gives each test its own run directory and pipe time-outs of two seconds. The environment
// variable and the time-outs belong to the whole process, so TearDown undoes both; otherwise they
// would leak into later tests.
class RequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty path run_ would become "/run", a directory of the system, so the set-up stops
    // first.
    ASSERT_FALSE(dir_.path().empty());
    run_ = dir_.path() + "/run";
    setenv("MAILSUITE_RUN_DIR", run_.c_str(), 1);
    ASSERT_TRUE(platform::EnsureRunDir().ok());
    saved_ = SetPipeTimeouts({milliseconds(2000), milliseconds(2000)});
  }
  void TearDown() override {
    SetPipeTimeouts(saved_);
    unsetenv("MAILSUITE_RUN_DIR");
  }
  // Makes `component` count as a running service: its pid file names this
  // test program.
  void MarkRunning(uint8_t component) {
    // Kind 0 gives the service name, so ids that share a service name share a pid file: 1 and 8
    // would both write the POP3 one.
    base::WriteFileForTest(run_ + "/" + GetComponentServiceName(component, 0) + ".pid", std::to_string(getpid()));
  }

  base::TempDirForTest dir_;
  std::string run_;
  PipeTimeouts saved_;
};

// A request is five little-endian 32-bit words: code, message, wparam, lparam and a last word that
// stays zero whatever the arguments are. The extreme values in the last case show that all 32 bits
// go out unchanged.
TEST(PipeRequestTest, LayoutOfTheTwentyBytes) {
  struct Case {
    uint32_t code, msg, wparam, lparam;
  } cases[] = {
      {PIPE_POST, 1280, 0, 0},
      {PIPE_SEND, 1280, 3841, 0},
      {PIPE_POST, 1280, 7, (3u << 16) | 9u},
      {PIPE_SEND, 1281, 0xffffffffu, 0x80000000u},  // -1 and the lowest signed value
  };
  for (const Case& c : cases) {
    PipeRequest r = BuildPipeRequest(c.code, c.msg, c.wparam, c.lparam);
    std::string want = B32(c.code) + B32(c.msg) + B32(c.wparam) + B32(c.lparam) + B32(0);
    EXPECT_EQ(Text(r), want) << "msg " << c.msg << " wparam " << c.wparam;
  }
  // The codes are pinned as plain numbers because they travel as the first word. The loop above
  // uses the same constants on both sides and would not notice a changed value.
  EXPECT_EQ(PIPE_POST, 4096u);
  EXPECT_EQ(PIPE_GETSTATS, 4098u);
  EXPECT_EQ(PIPE_SEND, 4099u);
  EXPECT_EQ(PIPE_STATUS, 4100u);
  EXPECT_EQ(PIPE_SETSTATS, 4102u);
  EXPECT_EQ(PIPE_CALL, 4105u);
}

// A call is the code, a length and a text in which the name and the four arguments are each Base64
// encoded and joined by four semicolons. Base64 has no semicolon among its characters, so an
// argument "a;b" travels as YTti and cannot be taken for two arguments.
TEST(PipeCallTest, FramingOfTheFunctionCall) {
  struct Case {
    std::string name, a1, a2, a3, a4, text;
    const char* why;
  } cases[] = {
      {"IsAddressBookEmail", "john@example.com", "x@y.org", "2", "",
       "SXNBZGRyZXNzQm9va0VtYWls;am9obkBleGFtcGxlLmNvbQ==;eEB5Lm9yZw==;Mg==;", "the address-book test"},
      {"F", "", "", "", "", "Rg==;;;;", "empty arguments leave their places empty"},
      {"", "", "", "", "", ";;;;", "nothing at all"},
      {"GetFreeBusy", "a;b", std::string("\xff\x00", 2), "", "F",
       "R2V0RnJlZUJ1c3k=;YTti;/wA=;;Rg==", "separators and binary bytes inside arguments are encoded"},
  };
  for (const Case& c : cases) {
    std::string msg = BuildPipeCall(PIPE_CALL, c.name, c.a1, c.a2, c.a3, c.a4);
    // With everything empty the text is just the four separators, so the length word reads 4 + 4 =
    // 8.
    EXPECT_EQ(msg, B32(4105) + B32(static_cast<uint32_t>(4 + c.text.size())) + c.text) << c.why;
  }
  // The length counts itself and the text, not the code.
  std::string forty = BuildPipeCall(PIPE_CALL, "F", "john@example.com", "", "", "");
  // "F" encodes to 4 characters and the address to 24; with 4 separators the text has 32. Code and
  // length add 8 bytes, which makes 40, while the length word holds 4 + 32 = 36.
  ASSERT_EQ(forty.size(), 40u);
  EXPECT_EQ(forty.substr(4, 4), B32(36));
}

// Builds the expected 120 bytes by hand beside the record and compares the whole block, so a
// counter that spills into its neighbour shows up even if it reads back well. Bytes 4 to 7 belong
// to no listed field and have to stay zero.
TEST(StatisticsRecordTest, FieldsSitWhereListed) {
  StatisticsRecord rec;
  EXPECT_EQ(Text(rec.span()), std::string(120, '\0')) << "zero when made";
  // id -> offset and width, as listed for the block.
  struct Slot {
    int32_t id;
    size_t offset;
    size_t width;
  } slots[] = {{25, 0, 4},   {1, 16, 8},   {2, 24, 8},   {3, 32, 8},   {4, 40, 8},  {5, 48, 4},
               {6, 52, 4},   {7, 56, 4},   {8, 60, 4},   {23, 64, 4},  {24, 68, 4}, {11, 72, 4},
               {12, 76, 4},  {13, 80, 4},  {14, 84, 4},  {15, 88, 4},  {16, 92, 4}, {17, 96, 4},
               {18, 100, 4}, {19, 104, 4}, {20, 108, 4}, {21, 112, 4}, {22, 116, 4}};
  std::string want(120, '\0');
  for (const Slot& s : slots) {
    // Eight-byte values use both halves, id 1 giving 2^36 + 7, so a counter cut to 32 bits would
    // not read back. Four-byte values are negative, id 25 giving -25000, so a lost sign would
    // show.
    int64_t value = s.width == 8 ? (int64_t{s.id} << 36) + 7 : -1000 * s.id;
    ASSERT_TRUE(rec.SetCounter(s.id, value)) << "id " << s.id;
    std::string bytes = s.width == 8 ? B64(static_cast<uint64_t>(value)) : B32(static_cast<uint32_t>(value));
    want.replace(s.offset, s.width, bytes);
    EXPECT_EQ(rec.Counter(s.id), value) << "id " << s.id;
  }
  // The start time sits at offset 8 as the bit pattern of a double, low byte first, and is not
  // converted to a whole number.
  rec.SetStartTime(45000.25);
  want.replace(8, 8, B64(std::bit_cast<uint64_t>(45000.25)));
  EXPECT_EQ(Text(rec.span()), want);
  EXPECT_EQ(rec.StartTime(), 45000.25);
  // The ids in use are 1 to 8 and 11 to 25, so this tries the gap at 9 and 10 as well as values
  // beyond both ends.
  for (int32_t id : {0, 9, 10, 26, 27, -1}) {
    EXPECT_FALSE(rec.Counter(id).has_value()) << "id " << id << " has no counter";
    EXPECT_FALSE(rec.SetCounter(id, 1)) << "id " << id;
  }
  EXPECT_EQ(Text(rec.span()), want) << "refused ids change nothing";
}

// The answer is a signed little-endian word. Too few bytes, no reply and no pipe all give 0 as
// well, so a caller cannot tell an answer of 0 from a failure.
TEST_F(RequestsTest, SendReplyGivesItsFirstFourBytes) {
  struct Case {
    std::string reply;
    int32_t want;
    const char* why;
  } cases[] = {
      {B32(1), 1, ""},
      {B32(static_cast<uint32_t>(-7)), -7, "signed"},
      {B32(42) + "xy", 42, "6 bytes: the first 4 count"},
      {"\x01\x02\x03", 0, "3 bytes are too few"},
      {"", 0, "no reply"},
  };
  for (const Case& c : cases) {
    // The 20 is the length of the whole request. Other tests pass 4, 5 or 125 in the same place,
    // to match what their calls send.
    ScriptedPipe pipe(*platform::PipeSocketPath("BrakmontSMTP"), 20, c.reply);
    EXPECT_EQ(SendPipeRequest(kComponentSmtp, 1280, 1, 5, true), c.want) << c.why;
    EXPECT_EQ(pipe.requests(), std::vector<std::string>{B32(4099) + B32(1280) + B32(1) + B32(5) + B32(0)}) << c.why;
  }
  EXPECT_EQ(SendPipeRequest(kComponentSmtp, 1280, 0, 0, true), 0) << "no pipe";
  EXPECT_EQ(SendPipeRequest(kComponentSmtp, 1280, 0, 0, false), 0) << "no pipe";
  // Id 5 has no table row, so its service name is empty and leads to no pipe.
  EXPECT_EQ(SendPipeRequest(5, 1280, 0, 0, false), 0) << "an id without a component";
}

// Delivery needs both a running service and a pipe, and the test takes each away in turn.
// SendPipeRequest itself does not need the pid file, as the test before this one shows;
// NotifyRunningService and SendServiceMessage do.
TEST_F(RequestsTest, NotifyReachesOnlyARunningComponent) {
  ScriptedPipe pipe(*platform::PipeSocketPath("BrakmontControl"), 20, "");
  EXPECT_FALSE(NotifyRunningService(kComponentControl, 1299, 0, 0)) << "the pipe exists, the service does not run";
  EXPECT_EQ(SendServiceMessage(kComponentControl, 1280, 0, 0), 0);
  EXPECT_TRUE(pipe.requests().empty()) << "nothing sent";

  MarkRunning(kComponentControl);
  EXPECT_TRUE(NotifyRunningService(kComponentControl, 1299, 0, 0));
  // Posted: the component need not answer, and the caller does not wait.
  EXPECT_EQ(SendPipeRequest(kComponentControl, 1280, 0, 0, false), 1);
  // No pipe although the service runs: not delivered.
  MarkRunning(kComponentSmtp);
  EXPECT_FALSE(NotifyRunningService(kComponentSmtp, 1280, 0, 0));
}

// GroupWare's pipe is named BrakmontCalendar, so a lookup that used the display name would miss
// the server.
TEST_F(RequestsTest, ServiceMessageReturnsTheAnswer) {
  MarkRunning(kComponentGroupWare);
  ScriptedPipe pipe(*platform::PipeSocketPath("BrakmontCalendar"), 20, B32(1));
  EXPECT_EQ(SendServiceMessage(kComponentGroupWare, 1280, 3841, 0), 1);
  EXPECT_EQ(pipe.requests(), std::vector<std::string>{B32(4099) + B32(1280) + B32(3841) + B32(0) + B32(0)});
}

// A read sends the code and one id byte, 5 bytes; a write adds the 120-byte block, which makes
// 125. For a read, a reply of 20 bytes is still a success, and only an empty one or a missing pipe
// fails.
TEST_F(RequestsTest, StatisticsAreReadAndWritten) {
  std::string block;
  for (int i = 0; i < 200; ++i) block.push_back(static_cast<char>(i));
  {
    // IMAP is asked through the POP3 pipe, so the id byte alone tells the program whose statistics
    // are meant. It has to stay 8 and not become 1.
    ScriptedPipe pipe(*platform::PipeSocketPath("BrakmontPOP3"), 5, block);
    StatisticsRecord rec;
    rec.SetCounter(5, 99);  // sentinel: must be overwritten
    ASSERT_TRUE(GetServiceStatistics(kComponentImap, rec));
    EXPECT_EQ(Text(rec.span()), block.substr(0, 120)) << "200 bytes: the first 120 fill the block";
    EXPECT_EQ(pipe.requests(), std::vector<std::string>{B32(4098) + std::string(1, '\x08')})
        << "the id byte is the one asked for";
  }
  {
    ScriptedPipe pipe(*platform::PipeSocketPath("BrakmontSMTP"), 5, block.substr(0, 20));
    StatisticsRecord rec;
    ASSERT_TRUE(GetServiceStatistics(kComponentSmtp, rec));
    EXPECT_EQ(Text(rec.span()), block.substr(0, 20) + std::string(100, '\0')) << "a short reply leaves zeros";
  }
  {
    ScriptedPipe pipe(*platform::PipeSocketPath("BrakmontSMTP"), 5, "");
    StatisticsRecord rec;
    // Set beforehand to show that a failed read clears the record too; a caller cannot count on
    // keeping the old values.
    rec.SetCounter(5, 99);
    EXPECT_FALSE(GetServiceStatistics(kComponentSmtp, rec)) << "no reply";
    EXPECT_EQ(Text(rec.span()), std::string(120, '\0')) << "zeroed first";
  }
  {
    ScriptedPipe pipe(*platform::PipeSocketPath("BrakmontIM"), 125, "ok");
    StatisticsRecord rec;
    rec.SetCounter(25, 3);
    rec.SetCounter(1, int64_t{1} << 40);
    ASSERT_TRUE(SetServiceStatistics(kComponentIm, rec));
    EXPECT_EQ(pipe.requests(), std::vector<std::string>{B32(4102) + std::string(1, '\x03') + Text(rec.span())});
  }
  StatisticsRecord rec;
  EXPECT_FALSE(GetServiceStatistics(kComponentWebMail, rec)) << "no pipe";
  EXPECT_FALSE(SetServiceStatistics(kComponentWebMail, rec));
}

// The request is the bare four-byte code. The buffer starts filled with 0x55, so a byte the call
// leaves untouched would show: a long reply is cut at 40, a short one is padded with zeros, and a
// failed call leaves zeros throughout.
TEST_F(RequestsTest, Pop3StatusUsesAtMostFortyBytes) {
  std::string reply;
  for (int i = 0; i < 50; ++i) reply.push_back(static_cast<char>('A' + i % 26));
  {
    ScriptedPipe pipe(*platform::PipeSocketPath("BrakmontPOP3"), 4, reply);
    std::array<std::byte, 40> status;
    status.fill(std::byte{0x55});
    ASSERT_TRUE(QueryPop3Status(status));
    EXPECT_EQ(Text(status), reply.substr(0, 40));
    EXPECT_EQ(pipe.requests(), std::vector<std::string>{B32(4100)});
  }
  {
    ScriptedPipe pipe(*platform::PipeSocketPath("BrakmontPOP3"), 4, "up");
    std::array<std::byte, 40> status;
    status.fill(std::byte{0x55});
    ASSERT_TRUE(QueryPop3Status(status));
    EXPECT_EQ(Text(status), "up" + std::string(38, '\0'));
  }
  std::array<std::byte, 40> status;
  status.fill(std::byte{0x55});
  EXPECT_FALSE(QueryPop3Status(status));
  EXPECT_EQ(Text(status), std::string(40, '\0'));
}

// A reply is a length word and that many bytes of text. Unlike the request's length, this one does
// not count itself: "1" is announced as 1. A length of 0 is a good, empty answer, while 3
// announced and 1 delivered is a failure.
TEST_F(RequestsTest, FunctionCallReadsTheFramedReply) {
  const std::string request = BuildPipeCall(PIPE_CALL, "IsAddressBookEmail", "john@example.com", "x@y.org", "2", "");
  struct Case {
    std::string reply;
    bool ok;
    std::string want;
    bool found;
  } cases[] = {
      {B32(1) + "1", true, "1", true},
      {B32(1) + "0", true, "0", false},
      {B32(0), true, "", false},
      {B32(3) + "1", false, "", false},  // closed early
  };
  for (const Case& c : cases) {
    {
      // The inner block ends this server before the next one is made on the same path.
      ScriptedPipe pipe(*platform::PipeSocketPath("BrakmontCalendar"), request.size(), c.reply);
      std::string got = "sentinel";
      EXPECT_EQ(CallGroupWareFunction("IsAddressBookEmail", "john@example.com", "x@y.org", "2", "", got), c.ok);
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(pipe.requests(), std::vector<std::string>{request});
    }
    ScriptedPipe pipe(*platform::PipeSocketPath("BrakmontCalendar"), request.size(), c.reply);
    // Only the text "1" counts as found; "0", an empty text and a failed call all come out false.
    EXPECT_EQ(IsAddressBookEmail("john@example.com", "x@y.org", 2), c.found) << "reply " << c.want;
  }
  // Filled beforehand, because a failed call must also clear the output and not leave text from an
  // earlier one.
  std::string got = "sentinel";
  EXPECT_FALSE(CallGroupWareFunction("IsAddressBookEmail", "", "", "", "", got)) << "no pipe";
  EXPECT_EQ(got, "");
}

// Checks the time for a whole question, not for one read. A server that sends a byte each second
// stays within the two-second time-out of every read, so only a limit on the total can end the
// wait.
TEST_F(RequestsTest, AddressBookQuestionEndsWithinItsDeadline) {
  const std::string request = BuildPipeCall(PIPE_CALL, "IsAddressBookEmail", "john@example.com", "x@y.org", "1", "");
  const std::string pipe_path = *platform::PipeSocketPath("BrakmontCalendar");
  struct Case {
    std::string head;
    std::string body;
    milliseconds pause;
    AddressBookAnswer want;
    const char* why;
  } cases[] = {
      // Would take 3 s a byte for ever; refused on its announced length.
      {B32(1000000), std::string(20, '1'), milliseconds(3000), AddressBookAnswer::kNoAnswer,
       "a million bytes announced, one sent every 3 s"},
      // Each byte within the 2 s I/O time-out; the 20 bytes would take 20 s.
      {B32(20), "1" + std::string(19, ' '), milliseconds(1000), AddressBookAnswer::kTimedOut,
       "a short answer dripped a byte a second"},
      // The controls: answers that come whole in time.
      {B32(1), "1", milliseconds(10), AddressBookAnswer::kFound, "found"},
      {B32(1), "0", milliseconds(10), AddressBookAnswer::kNotFound, "not found"},
      {B32(5), "1    ", milliseconds(150), AddressBookAnswer::kFound, "slow, within the deadline"},
  };
  for (const Case& c : cases) {
    DrippingPipe pipe(pipe_path, request.size(), c.head, c.body, c.pause);
    // Without a listener the question would end as kNoComponent, so the case stops here and does
    // not report a misleading answer.
    ASSERT_TRUE(pipe.listening());
    AddressBookAnswer got = AddressBookAnswer::kFound;
    const auto start = std::chrono::steady_clock::now();
    got = AskAddressBook("john@example.com", "x@y.org", 1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.want)) << c.why;
    // The dripped answer would need about 20 s, so a bound of 8 s can be met only if the question
    // is cut off as a whole.
    EXPECT_LT(took, milliseconds(8000)) << c.why << ": the question outlived its deadline";
  }
  // The yes-or-no form: only an answer that came says "found".
  DrippingPipe drip(pipe_path, request.size(), B32(20), "1" + std::string(19, ' '), milliseconds(1000));
  EXPECT_FALSE(IsAddressBookEmail("john@example.com", "x@y.org", 1));
  // Both addresses encode to 24 characters, so this request has the length the server was told to
  // expect.
  EXPECT_EQ(AskAddressBook("nobody@example.com", "x@y.org", 1), AddressBookAnswer::kTimedOut);
}

// No server was made here. The detailed form keeps a missing component apart from a component that
// gives no usable answer, while the yes-or-no form turns both into false.
TEST_F(RequestsTest, AddressBookQuestionWithoutComponent) {
  EXPECT_EQ(AskAddressBook("john@example.com", "x@y.org", 1), AddressBookAnswer::kNoComponent);
  EXPECT_FALSE(IsAddressBookEmail("john@example.com", "x@y.org", 1));
}

}  // namespace
}  // namespace net
