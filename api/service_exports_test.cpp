/*
 * Runs the exports against fakes and checks their results, the bytes they write and the calls they
 * pass on. The buffer conversions need only memory, so their tests set nothing up. The statistics
 * and spam tests first initialise the library on a temporary installation. In the spam tests one
 * call leaves traces in three places: the fake indexer, the fake delivery connection and a
 * scripted pipe that plays the SMTP component. The fakes and the pipe have to exist before the
 * export is called.
 */
#include "api/service_exports.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/account_exports.h"
#include "api/domain_exports.h"
#include "api/library.h"
#include "api/settings_exports.h"
#include "api/test_installation.h"
#include "base/clock.h"
#include "base/date_time.h"
#include "base/test_support.h"
#include "net/component_requests.h"
#include "net/fake_pipe_server_for_test.h"
#include "net/pipe_client.h"
#include "platform/run_dir.h"
#include "store/accounts/account_record.h"
#include "store/neighbours_fake.h"

namespace api {
namespace {

namespace uo = store::user_offset;

// Copies the bytes instead of casting the pointer, because a byte array need not be aligned for a
// double.
double AsDouble(const std::array<unsigned char, 8>& b) {
  double d;
  std::memcpy(&d, b.data(), 8);
  return d;
}

// Day numbers count from 30 December 1899, so that day is 0.0, the same value a refused date
// gives. The return value is 0 in both cases. Only the low 16 bits of a part count: 65536 + 2008
// becomes 2008, while -1 becomes 65535, which is past year 9999 and gives 0.0.
TEST(BufferDatesTest, SetDateAndTime) {
  struct Case {
    int32_t y, m, d;
    double want;
    const char* why;
  } dates[] = {
      {2008, 2, 29, 39507.0, "a leap day"},
      {2008, 2, 30, 0.0, "no such day"},
      {1899, 12, 30, 0.0, "day 0"},
      {1899, 12, 29, -1.0, "before day 0"},
      {1, 1, 1, -693593.0, "the first day"},
      {9999, 12, 31, 2958465.0, "the last day"},
      {10000, 1, 1, 0.0, "past the last year"},
      {65536 + 2008, 65536 + 2, 65536 + 29, 39507.0, "only the low 16 bits count"},
      {-1, 1, 1, 0.0, "a negative year is 65535"},
  };
  for (const Case& c : dates) {
    std::array<unsigned char, 8> buf;
    // The 0xEE filling proves that an expected 0.0 was really written and was not there before.
    buf.fill(0xEE);
    EXPECT_EQ(SetBufferDateImpl(buf.data(), 8, c.y, c.m, c.d), 0);
    EXPECT_EQ(AsDouble(buf), c.want) << c.why;
  }
  // A time is its milliseconds divided by the 86400000 of a day: noon is 43200000 / 86400000 =
  // 0.5. The rows that expect 0.0, apart from midnight itself, each have one part just past its
  // range.
  struct TimeCase {
    int32_t h, n, s, ms;
    double want;
  } times[] = {
      {12, 0, 0, 0, 0.5},   {0, 0, 0, 0, 0.0},  {23, 59, 59, 999, 86399999.0 / 86400000.0},
      {24, 0, 0, 0, 0.0},   {0, 60, 0, 0, 0.0}, {0, 0, 60, 0, 0.0},
      {0, 0, 0, 1000, 0.0},
  };
  for (const TimeCase& c : times) {
    std::array<unsigned char, 8> buf;
    EXPECT_EQ(SetBufferTimeImpl(buf.data(), 8, c.h, c.n, c.s, c.ms), 0);
    EXPECT_EQ(AsDouble(buf), c.want) << c.h << ":" << c.n << ":" << c.s << "." << c.ms;
  }
  // The buffer really has 8 bytes, so only the stated length of 7 can cause the -3.
  std::array<unsigned char, 8> buf;
  buf.fill(0xEE);
  EXPECT_EQ(SetBufferDateImpl(buf.data(), 7, 2008, 2, 29), -3);
  EXPECT_EQ(SetBufferTimeImpl(buf.data(), 7, 1, 0, 0, 0), -3);
  EXPECT_EQ(SetBufferDateImpl(nullptr, 8, 2008, 2, 29), -3);
  EXPECT_EQ(buf[0], 0xEE) << "nothing written";
}

// Before day 0 the whole part goes backwards but the fraction still counts forward: -1.25 is 29
// December 1899 plus 0.25 day, 6:00. The value 39507.999999999 lies about 0.09 ms before midnight,
// so it rounds to 0:00 and the date has to move to 1 March with it. In the same way 59999.6 ms
// rounds to 60000 ms, which is 0:01:00.000.
TEST(BufferDatesTest, GetDateAndTime) {
  struct Case {
    double value;
    int32_t y, m, d, h, n, s, ms;
    const char* why;
  } cases[] = {
      {39507.0, 2008, 2, 29, 0, 0, 0, 0, ""},
      {0.5, 1899, 12, 30, 12, 0, 0, 0, "noon"},
      {39507.75, 2008, 2, 29, 18, 0, 0, 0, ""},
      {-1.25, 1899, 12, 29, 6, 0, 0, 0, "before day 0 the fraction counts forward"},
      {39507.999999999, 2008, 3, 1, 0, 0, 0, 0, "rounds to the next midnight: never hour 24"},
      {39507.0 + 86399999.4 / 86400000.0, 2008, 2, 29, 23, 59, 59, 999, "just below"},
      {39507.0 + 59999.6 / 86400000.0, 2008, 2, 29, 0, 1, 0, 0, "rounding carries into the minute"},
      {std::nan(""), 0, 0, 0, 0, 0, 0, 0, "not a number"},
      {1e300, 0, 0, 0, 0, 0, 0, 0, "far past the calendar"},
      {2958466.5, 0, 0, 0, 0, 0, 0, 0, "the day after the last"},
  };
  for (const Case& c : cases) {
    std::array<unsigned char, 8> buf;
    std::memcpy(buf.data(), &c.value, 8);
    // No expected part is -9, so an output that was left untouched shows up, even where 0 is
    // expected.
    int32_t y = -9, m = -9, d = -9, h = -9, n = -9, s = -9, ms = -9;
    EXPECT_EQ(GetBufferDateImpl(buf.data(), 8, &y, &m, &d), 0);
    EXPECT_EQ(GetBufferTimeImpl(buf.data(), 8, &h, &n, &s, &ms), 0);
    EXPECT_EQ((std::vector<int32_t>{y, m, d, h, n, s, ms}), (std::vector<int32_t>{c.y, c.m, c.d, c.h, c.n, c.s, c.ms}))
        << c.value << " " << c.why;
  }
  // With a length of 7 the call is refused, yet the outputs must already have gone from -9 to 0.
  std::array<unsigned char, 8> buf{};
  int32_t y = -9, m = -9, d = -9, h = -9, n = -9, s = -9, ms = -9;
  EXPECT_EQ(GetBufferDateImpl(buf.data(), 7, &y, &m, &d), -3);
  EXPECT_EQ(GetBufferTimeImpl(buf.data(), 7, &h, &n, &s, &ms), -3);
  EXPECT_EQ((std::vector<int32_t>{y, m, d, h, n, s, ms}), (std::vector<int32_t>(7, 0))) << "outputs 0 first";
  EXPECT_EQ(GetBufferDateImpl(buf.data(), 8, nullptr, nullptr, nullptr), 0) << "null outputs are skipped";
}

TEST(ServiceExportsTest, NotInitialised) {
  TestInstallation inst(false);
  EXPECT_EQ(BackupConfigImpl("x.pkg"), -5);
  EXPECT_EQ(RestoreConfigImpl("x.pkg"), -5);
  EXPECT_EQ(SpamIndexNowImpl(nullptr), -5);
  std::array<unsigned char, 120> block{};
  int32_t v = 0;
  EXPECT_EQ(GetStatisticsValueImpl(block.data(), 120, 1, &v, 4), -5);
  // The conversion works without a configuration and answers false.
  store::FakeDelivery delivery;
  EXPECT_EQ(MailboxConvertMessagesImpl("mail\\example.com\\john\\", 1, 1), 0);
  // The call passes 1 for `recursive`, but the recorded arguments after from_imap are both 0.
  EXPECT_EQ(delivery.connection_calls, (std::vector<std::string>{"ConvertMailbox(mail\\example.com\\john\\,1,0,0)"}));
}

TEST(ServiceExportsTest, StatisticsValues) {
  TestInstallation inst;
  ASSERT_EQ(InitLibrary(inst.path()), 0);
  std::array<unsigned char, 120> block{};
  // Each byte holds its own offset, so a number read from a wrong place has a wrong value. The two
  // fields overwritten below, bytes 8 to 15 and 24 to 31, are not among those the table reads
  // through u32.
  for (size_t i = 0; i < 120; ++i) block[i] = static_cast<unsigned char>(i);
  // 1536 bytes are one and a half KiB and must read as 1: the half is dropped, not rounded up.
  const uint64_t bytes = 1536;
  std::memcpy(block.data() + 24, &bytes, 8);  // id 2
  base::ManualClock clock;
  base::ScopedClock use(clock);
  // Id 26 must give 90, the whole seconds since the start. The extra half second keeps a tiny
  // rounding error in the day fraction from turning 90 into 89.
  const double start = base::LocalNow() - 90.5 / 86400.0;
  std::memcpy(block.data() + 8, &start, 8);
  auto u32 = [&](size_t off) {
    uint32_t v;
    std::memcpy(&v, block.data() + off, 4);
    return v;
  };
  // A `want` of -1 marks an id that must be refused.
  struct Case {
    int32_t id;
    int64_t want;
  } cases[] = {{2, 1},        {5, u32(48)}, {8, u32(60)}, {11, u32(72)}, {22, u32(116)}, {23, u32(64)},
               {24, u32(68)}, {25, u32(0)}, {26, 90},     {9, -1},       {10, -1},       {27, -1}};
  for (const Case& c : cases) {
    uint32_t v = 0xEEEEEEEE;
    const int32_t r = GetStatisticsValueImpl(block.data(), 120, c.id, &v, 4);
    if (c.want < 0) {
      EXPECT_EQ(r, -1) << c.id;
    } else {
      // Only the sign is checked, because a success returns whatever the Put function answers.
      EXPECT_GE(r, 0) << c.id;
      EXPECT_EQ(v, static_cast<uint32_t>(c.want)) << c.id;
    }
  }
  double d = 0;
  EXPECT_GE(GetStatisticsValueImpl(block.data(), 120, 0, &d, 8), 0);
  EXPECT_EQ(d, start);
  // The block is one byte short while the output buffer is large enough, so the -3 concerns the
  // block.
  EXPECT_EQ(GetStatisticsValueImpl(block.data(), 119, 1, &d, 8), -3);
}

// Gives each test its own run folder for the pipes and one domain with three accounts: john with a
// flat mailbox, mary with a folder tree, and noindex with indexing switched off.
class SpamIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = dir_.path() + "/run";
    // Set before the run folder is made, so that the folder and the pipe's socket path belong to
    // this test.
    setenv("MAILSUITE_RUN_DIR", run_.c_str(), 1);
    ASSERT_TRUE(platform::EnsureRunDir().ok());
    ASSERT_EQ(InitLibrary(inst_.path()), 0);
    const std::string mail = "mail\\";
    // The mail folder is relative; the expected paths below show it joined to the installation's
    // folder.
    ASSERT_EQ(SetConfigSettingImpl(23, mail.data(), static_cast<int32_t>(mail.size())), 0);
    std::array<std::byte, 913> domain{};
    ASSERT_EQ(AddDomainImpl("example.com", domain.data(), 913), 0);
    Add("john", true, 0);
    Add("mary", true, 1);
    Add("noindex", false, 0);
  }
  void TearDown() override { unsetenv("MAILSUITE_RUN_DIR"); }

  void Add(const std::string& alias, bool indexing, uint8_t mailbox_type) {
    store::UserRecord rec;
    rec.SetByte(uo::kAccountType, store::kUserAccount);
    rec.SetText(uo::kAliases, store::kAliasesCapacity, alias);
    rec.SetPassword("Secret-12345");
    rec.SetText(uo::kMailboxFolder, store::kMailboxFolderCapacity, "example.com\\" + alias + "\\");
    // This flag is what sets noindex apart from john, and it alone must turn the result into -1.
    rec.SetBool(764, indexing);
    rec.SetByte(uo::kMailboxType, mailbox_type);
    ASSERT_EQ(AddUserImpl("example.com", rec.data(), kAccountRecordLength), 0) << alias;
  }

  // The requests the pipe has recorded once `n` arrived (or after 5 s): a
  // request without reply may still be on its way when the call returns.
  static std::vector<std::string> Requests(net::ScriptedPipe& pipe, size_t n) {
    // 250 waits of 20 ms make the 5 s. With n == 0 the loop ends at once and returns what has
    // arrived so far.
    for (int i = 0; i < 250 && pipe.requests().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pipe.requests();
  }
  static std::string B32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
  // Five 32-bit numbers, 20 bytes together, the same size that the tests give to ScriptedPipe. The
  // second is the request number, 1440.
  std::string Request() { return B32(4096) + B32(1440) + B32(0) + B32(0) + B32(0); }

  base::TempDirForTest dir_;
  std::string run_;
  TestInstallation inst_;
};

TEST_F(SpamIndexTest, IndexesBothFoldersThenAsksSmtp) {
  // The last argument of each expected call is 0 for the inbox and 1 for the spam folder. A flat
  // mailbox has its inbox in the account's folder itself, a folder tree in a subfolder. Mary's
  // address also shows that a display name and upper case do not prevent the look-up.
  const std::string box = base::StoredPath(inst_.path()) + "\\mail\\example.com\\";
  struct Case {
    const char* email;
    int32_t want;
    std::vector<std::string> index_calls;
    const char* why;
  } cases[] = {
      {"john@example.com",
       0,
       {"SpamIndexFolder(" + box + "john\\,0)", "SpamIndexFolder(" + box + "john\\~spam\\,1)"},
       "flat mailbox"},
      {"Mary <MARY@Example.com>",
       0,
       {"SpamIndexFolder(" + box + "mary\\inbox\\,0)", "SpamIndexFolder(" + box + "mary\\~spam\\,1)"},
       "folder tree: the inbox folder"},
      {"noindex@example.com", -1, {}, "indexing off"},
      {"nobody@example.com", -1, {}, "no such account"},
      {"john@nosuch.org", -1, {}, "no such domain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Fresh fakes for each row, so the calls of one account are not counted for the next.
    store::FakeAntiSpam spam;
    store::FakeDelivery delivery;
    net::ScriptedPipe pipe(*platform::PipeSocketPath("BrakmontSMTP"), 20, "");
    EXPECT_EQ(SpamIndexNowImpl(c.email), c.want);
    EXPECT_EQ(spam.calls, c.index_calls);
    const bool indexed = c.want == 0;
    // The connection reset and the request belong to a successful run; a refused account must
    // cause neither.
    EXPECT_EQ(delivery.connection_calls,
              indexed ? std::vector<std::string>{"ResetConnection(1)"} : std::vector<std::string>{});
    EXPECT_EQ(Requests(pipe, indexed ? 1 : 0),
              indexed ? std::vector<std::string>{Request()} : std::vector<std::string>{});
  }
}

TEST_F(SpamIndexTest, WithoutAnAddressOnlyAsks) {
  store::FakeAntiSpam spam;
  {
    // The inner block destroys the pipe at its end, so the second call below finds no server.
    net::ScriptedPipe pipe(*platform::PipeSocketPath("BrakmontSMTP"), 20, "");
    EXPECT_EQ(SpamIndexNowImpl(nullptr), 0);
    EXPECT_EQ(Requests(pipe, 1), std::vector<std::string>{Request()});
  }
  // Even when the component does not run.
  EXPECT_EQ(SpamIndexNowImpl(nullptr), 0);
  EXPECT_TRUE(spam.calls.empty());
}

// The indexer throws on its first call, for the inbox, so the spam folder is not tried and one
// call is recorded. The reset, the request and the result 0 must still follow, and the exception
// must not reach the caller.
TEST_F(SpamIndexTest, AFailureInsideTheIndexerEndsTheIndexingOnly) {
  store::FakeAntiSpam spam;
  spam.throw_in_index = true;
  store::FakeDelivery delivery;
  net::ScriptedPipe pipe(*platform::PipeSocketPath("BrakmontSMTP"), 20, "");
  EXPECT_EQ(SpamIndexNowImpl("john@example.com"), 0);
  EXPECT_EQ(spam.calls.size(), 1u);
  EXPECT_EQ(delivery.connection_calls, std::vector<std::string>{"ResetConnection(1)"});
  EXPECT_EQ(Requests(pipe, 1), std::vector<std::string>{Request()});
}

}  // namespace
}  // namespace api
