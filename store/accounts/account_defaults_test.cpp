/*
 * Checks how "default.ini" text turns into bytes of account and domain records, and which file is
 * picked for a domain. Most tests start from a record of repeatable noise, apply text or a file,
 * and compare raw bytes at literal offsets, so that a wrong offset in the key tables cannot hide
 * behind the same constant here. Two large fixtures compare whole records; tables of small cases
 * cover the conversions, text cuts and ignored lines. The fixture class gives each test its own
 * configuration folder, a clock that stands still and the UTC zone, which makes the expiry dates
 * fixed numbers.
 */
#include "store/accounts/account_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/date_time.h"
#include "base/files/paths.h"
#include "base/test_support.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"

namespace store {
namespace {

// Expected records are built here byte by byte at the offsets of the record
// layouts, independently of the store's accessors.
class Bytes {
 public:
  // Copies the bytes, so the expectation stays put while the record under test is changed.
  explicit Bytes(std::span<const std::byte> from) : b_(from.begin(), from.end()) {}
  void U8(size_t at, uint8_t v) { b_[at] = std::byte{v}; }
  // Low byte first whatever the host's byte order: 4464 is 0x1170 and is laid down as 0x70, 0x11.
  void U16(size_t at, uint16_t v) {
    for (int i = 0; i < 2; ++i) b_[at + i] = std::byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  void U32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b_[at + i] = std::byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  // The double's bit pattern is copied out with memcpy and then written low byte first, like the
  // integers.
  void Date(size_t at, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) b_[at + i] = std::byte(static_cast<uint8_t>(bits >> (8 * i)));
  }
  // A length byte, the text, zeros up to the capacity.
  void Text(size_t at, size_t capacity, std::string_view text) {
    // A fatal assertion leaves only this helper; the calling test is marked failed but runs on.
    ASSERT_LE(text.size(), capacity);
    b_[at] = std::byte(static_cast<uint8_t>(text.size()));
    for (size_t i = 0; i < capacity; ++i) b_[at + 1 + i] = i < text.size() ? std::byte(text[i]) : std::byte{0};
  }
  uint8_t Get(size_t at) const { return std::to_integer<uint8_t>(b_[at]); }
  const std::vector<std::byte>& bytes() const { return b_; }

 private:
  std::vector<std::byte> b_;
};

// "offset: got X, want Y" for the first differing bytes; "" when equal.
std::string Differences(std::span<const std::byte> got, const std::vector<std::byte>& want) {
  // `want` sets the length of the comparison, so `got` must be at least as long. Output stops
  // after 12 differing bytes to keep a failure readable.
  std::string out;
  int shown = 0;
  for (size_t i = 0; i < want.size() && shown < 12; ++i) {
    if (got[i] != want[i]) {
      out += "\n  byte " + std::to_string(i) + ": got " + std::to_string(std::to_integer<int>(got[i])) + ", want " +
             std::to_string(std::to_integer<int>(want[i]));
      ++shown;
    }
  }
  return out;
}

// A record whose every byte is noise, so that a write outside its field, or
// a reserved byte cleared, shows. Text length bytes are kept small so that
// the noise is a valid record.
template <typename Record>
Record Noise(uint32_t seed) {
  // The generator's sequence is fixed by the C++ standard, so a seed gives the same record on each
  // run and a failure can be repeated.
  Record r{};
  std::mt19937 rng(seed);
  for (std::byte& b : std::span(r.data(), sizeof r)) b = std::byte(static_cast<uint8_t>(rng()));
  return r;
}

// The same rounding as the code under test, so it proves little alone; the expiry test also
// compares with calendar dates written out by hand.
double Today() { return std::floor(base::LocalNow()); }

// Members are built in the order of declaration and destroyed in reverse: the clock must come
// before the ScopedClock that refers to it, and the temporary folder, declared first, goes last.
class AccountDefaultsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test writes below an empty path.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    FreshConfigForTest(dir_.path());
    clock_.SetWallUnix(1700000000);  // 2023-11-14 22:13:20 UTC
  }
  // TheConfig() is shared by the tests of the process; without the reset it would still refer to
  // this test's folder.
  void TearDown() override { TheConfig().Reset(); }

  std::string config() const { return dir_.path() + "/config"; }
  void WriteConfigFile(const std::string& relative, std::string_view text) {
    const size_t slash = relative.rfind('/');
    // Creates one level only, and an existing folder does no harm as the result is not looked at.
    // For "a/b/default.ini" the folder "a" must have been made by an earlier call.
    if (slash != std::string::npos) mkdir((config() + "/" + relative.substr(0, slash)).c_str(), 0755);
    base::WriteFileForTest(config() + "/" + relative, text);
  }

  base::TempDirForTest dir_;
  base::ScopedTz tz_{"UTC0"};
  base::ManualClock clock_;
  base::ScopedClock use_clock_{clock_};
};

// --- whole records ------------------------------------------------------------

constexpr std::string_view kAccountFixture =
    "# Defaults of new accounts\r\n"
    "[Account]\r\n"
    "AntiSpamIndex=7\r\n"
    "IMAP4=1\r\n"
    "RespondWith=5\r\n"
    "ValidityWarningFile=expiry.txt\r\n"
    "SpamFilter=0\r\n"
    "ForwardTo=boss@example.com;archive@example.com\r\n"
    "MailboxType=1\r\n"
    "limitmailboxsize = 1\r\n"
    "LimitMailboxSizeValue=10240   # ten megabytes\r\n"
    "MegabyteSendLimit=70000\r\n"
    "NumberSendLimit=70000\r\n"
    "MaxMessageSize=2048\r\n"
    "LocalMailOnly=1\r\n"
    "DeleteMailOlder=1\r\n"
    "DeleteMailOlderValue=90\r\n"
    "IncomingCopy=copy@example.com\r\n"
    "OutgoingCopy=sent@example.com\r\n"
    "Responder=6\r\n"
    "RespondWithFile=away.txt;2024/01/01-2024/12/31\r\n"
    "ExpiresIfInactive=30\r\n"
    "DeleteAccountWhenExpired=1\r\n"
    "ExpiresInDays=30\r\n"
    "XEnvelopeTo=1\r\n"
    "NoMailingList=1\n"  // an LF line among CR LF ones
    "AuthMode=2\r\n"
    "AuthModeValue=ldap.example.com:389;cn=admin\r\n"
    "ServicesAccessSMTP=1\r\n"
    "ServicesAccessPOP3IMAP=0\r\n"
    "ServicesAccessIM=0\r\n"
    "ServicesAccessAV=1\r\n"
    "ServicesAccessInstantAntiSpam=1\r\n"
    "ServicesAccessCalendar=0\r\n"
    "ServicesAccessWebMail=1\r\n"
    "ServicesAccessChallengeResponse=0\r\n"
    "SpamFolderMode=2\r\n"
    "DomainDiskQuota=5000\r\n"  // a domain key: not for accounts
    "AdministratorAlias=root\r\n";

// Each account key occurs in the fixture, mixed with two domain keys, so one comparison covers the
// offsets and widths of the whole table and the bytes between the fields.
TEST_F(AccountDefaultsTest, FixtureGivesTheWholeAccountRecord) {
  WriteConfigFile("default.ini", kAccountFixture);
  UserRecord rec = Noise<UserRecord>(1);
  rec.SetText(user_offset::kAliases, 255, "john");  // a new account as the exports build it
  // Taken before the defaults are applied: the bytes not set below keep the noise and so demand
  // that the code leaves them alone.
  Bytes want(rec.span());

  want.U16(2, 7);                      // AntiSpamIndex; SpamFilter=0 leaves it
  // IMAP4=1 stores 1 as it is; the later MailboxType=1 is mapped to 2 and overwrites the same
  // byte.
  want.U8(665, 2);                     // IMAP4=1, then MailboxType=1 gives 2
  want.U8(1293, 6);                    // RespondWith=5, then Responder=6
  want.Text(2064, 255, "expiry.txt");  // ValidityWarningFile
  want.Text(1296, 255, "boss@example.com;archive@example.com");
  want.U8(1285, 1);                                        // LimitMailboxSize
  want.U32(1288, 10240);                                   // LimitMailboxSizeValue
  // 70000 - 65536 = 4464 is left in 16 bits.
  want.U16(1026, 70000 & 0xFFFF);                          // MegabyteSendLimit, 16 bits
  // NumberSendLimit=70000 is split instead of cut: 1 * 65536 + 4464.
  want.U16(1018, 1);                                       // NumberSendLimit high
  want.U16(1024, 4464);                                    // NumberSendLimit low
  want.U32(760, 2048);                                     // MaxMessageSize
  want.U8(2320, 1);                                        // DeleteMailOlder
  want.U32(2324, 90);                                      // DeleteMailOlderValue
  want.Text(1808, 127, "copy@example.com");                // IncomingCopy
  want.Text(1936, 127, "sent@example.com");                // OutgoingCopy
  want.Text(1552, 127, "away.txt;2024/01/01-2024/12/31");  // RespondWithFile
  // 30 * 65536 = 1966080; the noise in the low half must be gone.
  want.U32(660, 30u << 16);                                // ExpiresIfInactive
  want.U8(770, 1);                                         // DeleteAccountWhenExpired
  want.Date(648, *base::EncodeDate(2023, 12, 14));         // ExpirationDate: today + 30
  want.U8(645, 1);                                         // AccountExpires
  want.U8(656, 1);                                         // XEnvelopeTo
  want.U8(765, 1);                                         // NoMailingList
  want.U8(664, 2);                                         // AuthMode
  want.Text(900, 116, "ldap.example.com:389;cn=admin");    // AuthModeValue
  want.U8(259, 1);                                         // ServicesAccessAV
  want.U8(766, 2);                                         // SpamFolderMode
  // ServicesAccess: local mail only, and POP3/IMAP, IM, calendar and
  // challenge-response switched off; SMTP, instant anti-spam and web mail
  // stay as they were.
  want.U8(1294, static_cast<uint8_t>(want.Get(1294) | 0x01 | 0x04 | 0x08 | 0x40 | 0x80));

  // No folder for example.com exists in this test, so the lookup falls back to the global file.
  ApplyDefaultsFile("example.com", rec);
  EXPECT_EQ(Differences(rec.span(), want.bytes()), "");
}

constexpr std::string_view kDomainFixture =
    "AdministratorAlias=postmaster;abuse\r\n"
    "AdministratorEmail=admin@example.net\r\n"
    "InfoToAdmin=1\r\n"
    "ForwardUnknown=2\r\n"
    "ForwardUnknownTo=catchall@example.net\r\n"
    "DomainAdminLimit=70000\r\n"
    "DomainDiskQuota=1048576\r\n"
    "DomainMailboxSize=5000\r\n"
    "DomainMBLimit=100\r\n"
    "DomainNumberLimit=250\r\n"
    "DomainMaxMessageSize=10240\r\n"
    "DomainMIAS=1\r\n"
    "DomainAV=2\r\n"  // a flag is on only for 1
    "DomainGW=1\r\n"
    "DomainIM=1\r\n"
    "DomainChallengeResponse=0\r\n"
    "DomainExpiresInDays=10\r\n"
    "DeleteDomainWhenExpired=1\r\n"
    "DomainNotifyBeforeExpiration=1\r\n"
    "DomainNotifyBeforeExpirationValue=7\r\n"
    "LimitMailboxSize=1\r\n"  // an account key: not for domains
    "ForwardTo=x@example.net\r\n";

// The domain counterpart, with two account keys mixed in that must leave no trace.
TEST_F(AccountDefaultsTest, FixtureGivesTheWholeDomainRecord) {
  WriteConfigFile("default.ini", kDomainFixture);
  DomainRecord rec = Noise<DomainRecord>(2);
  // As above, the copy has to precede the call that changes the record.
  Bytes want(rec);

  want.Text(128, 255, "postmaster;abuse");
  want.Text(384, 255, "admin@example.net");
  want.U8(897, 1);
  want.U8(640, 2);
  // The length byte is at 641 and the text area ends at 875, right before the DomainIM byte at
  // 876.
  want.Text(641, 234, "catchall@example.net");
  want.U16(62, 70000 & 0xFFFF);
  want.U32(57, 1048576);
  want.U32(881, 5000);
  want.U32(885, 100);
  want.U32(889, 250);
  want.U32(893, 10240);
  want.U8(879, 1);
  // DomainAV=2 must write 0 over the noise, not merely skip the byte.
  want.U8(61, 0);
  want.U8(877, 1);
  want.U8(876, 1);
  want.U8(878, 0);
  // 14 November plus 10 days. The Boolean at 898 lies directly before the date, the reverse of
  // their order in the row of the key table.
  want.Date(899, *base::EncodeDate(2023, 11, 24));
  want.U8(898, 1);
  want.U8(912, 1);
  want.U8(907, 1);
  want.U32(908, 7);

  ApplyDefaultsFile("example.net", rec);
  EXPECT_EQ(Differences(rec, want.bytes()), "");
}

// --- single keys --------------------------------------------------------------

struct NumberCase {
  const char* reason;  // on rows whose point is not plain
  std::string ini;
  uint32_t offset;
  int width;  // 1, 2 or 4 bytes
  // Put into the field before the text is applied. It shows whether a key left the field alone,
  // cleared it or kept its other bits.
  uint32_t initial;
  uint32_t want;
};

// Reads low byte first, matching StoreN, and widens to 32 bits so that one comparison serves all
// three widths.
uint32_t LoadN(std::span<const std::byte> r, uint32_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::to_integer<uint32_t>(r[at + i]) << (8 * i);
  return v;
}
void StoreN(std::span<std::byte> r, uint32_t at, int width, uint32_t v) {
  for (int i = 0; i < width; ++i) r[at + i] = std::byte(static_cast<uint8_t>(v >> (8 * i)));
}

// Each row sets one field to a known value and applies a line or two. For example,
// ServicesAccessSMTP=0 on 0x01 must give 0x01 | 0x02 = 0x03, while AntiSpamIndex=513 is 0x0201 and
// so shows that both bytes are stored in the right order.
TEST_F(AccountDefaultsTest, AccountNumberKeys) {
  const NumberCase cases[] = {
      {"lower-case key, blanks around '='", "limitmailboxsize = 1", 1285, 1, 0, 1},
      {"a flag is false for any value but 1", "LimitMailboxSize=2", 1285, 1, 1, 0},
      {"", "LimitMailboxSize=0", 1285, 1, 1, 0},
      {"an empty value skips the line", "LimitMailboxSize=", 1285, 1, 1, 1},
      {"value 1 leaves the SMTP bit clear", "ServicesAccessSMTP=1", 1294, 1, 0x00, 0x00},
      {"value 1 leaves the SMTP bit set", "ServicesAccessSMTP=1", 1294, 1, 0x02, 0x02},
      {"value 0 sets the SMTP bit", "ServicesAccessSMTP=0", 1294, 1, 0x01, 0x03},
      {"any value but 1 sets the bit", "ServicesAccessWebMail=7", 1294, 1, 0x00, 0x10},
      {"", "ServicesAccessPOP3IMAP=0", 1294, 1, 0x00, 0x04},
      {"", "ServicesAccessIM=0", 1294, 1, 0x00, 0x08},
      {"", "ServicesAccessInstantAntiSpam=0", 1294, 1, 0x00, 0x20},
      {"", "ServicesAccessCalendar=0", 1294, 1, 0x00, 0x40},
      {"", "ServicesAccessChallengeResponse=0", 1294, 1, 0x00, 0x80},
      {"LocalMailOnly=1 sets bit 0x01, keeps the others", "LocalMailOnly=1", 1294, 1, 0x80, 0x81},
      {"LocalMailOnly=0 never clears it", "LocalMailOnly=0", 1294, 1, 0x01, 0x01},
      {"MailboxType 5 changes nothing", "MailboxType=5", 665, 1, 7, 7},
      {"", "MailboxType=-1", 665, 1, 7, 7},
      {"", "MailboxType=0", 665, 1, 1, 0},
      {"MailboxType 1 is stored as 2", "MailboxType=1", 665, 1, 0, 2},
      {"MailboxType 2 is stored as 1", "MailboxType=2", 665, 1, 0, 1},
      {"IMAP4 stores the number as it is", "IMAP4=5", 665, 1, 0, 5},
      {"SpamFilter=1 sets the anti-spam word to 2", "SpamFilter=1", 2, 2, 0x0909, 2},
      {"SpamFilter=0 leaves it", "SpamFilter=0", 2, 2, 0x0909, 0x0909},
      {"", "AntiSpamIndex=513", 2, 2, 0, 513},
      {"days of inactivity in the high word, low word cleared", "ExpiresIfInactive=30", 660, 4, 0x1234ABCD, 0x001E0000},
      {"the send limit's high half", "NumberSendLimit=70000", 1018, 2, 0xFFFF, 1},
      {"the send limit's low half", "NumberSendLimit=70000", 1024, 2, 0xFFFF, 4464},
      {"16 bits only", "MegabyteSendLimit=70000", 1026, 2, 0, 4464},
      {"the whole byte", "RespondWith=300", 1293, 1, 0, 300 & 0xFF},
      {"the last line wins", "RespondWith=1\r\nResponder=3", 1293, 1, 0, 3},
      {"", "AntiSpamIndex=3\r\nantispamindex=4", 2, 2, 0, 4},
      {"a negative number", "MaxMessageSize=-5", 760, 4, 0, 0xFFFFFFFB},
      {"StrToNum stops at the first non-digit", "MaxMessageSize=12abc", 760, 4, 0, 12},
      {"a comment after the value", "LimitMailboxSizeValue=500 # half a megabyte", 1288, 4, 0, 500},
      {"", "LimitMailboxSizeValue=500 // half a megabyte", 1288, 4, 0, 500},
      {"a byte-order mark before the first key", "\xEF\xBB\xBFLimitMailboxSize=1", 1285, 1, 0, 1},
      {"", "DeleteMailOlder=1", 2320, 1, 0, 1},
      {"", "DeleteMailOlderValue=14", 2324, 4, 0, 14},
      {"", "DeleteAccountWhenExpired=1", 770, 1, 0, 1},
      {"", "XEnvelopeTo=1", 656, 1, 0, 1},
      {"", "NoMailingList=1", 765, 1, 0, 1},
      {"", "AuthMode=3", 664, 1, 0, 3},
      {"", "ServicesAccessAV=1", 259, 1, 0, 1},
      {"", "SpamFolderMode=1", 766, 1, 0, 1},
  };
  for (const NumberCase& c : cases) {
    // A fresh record for each row keeps the rows independent of their order.
    UserRecord rec = Noise<UserRecord>(3);
    StoreN(rec.span(), c.offset, c.width, c.initial);
    ApplyDefaultsText(c.ini, rec);
    // Looks at the row's own field only; stray writes elsewhere are the business of the
    // whole-record tests.
    const uint32_t got = LoadN(rec.span(), c.offset, c.width);
    EXPECT_EQ(got, c.want) << c.reason << " [" << c.ini << "]: got " << got << ", want " << c.want;
  }
}

struct TextCase {
  const char* reason;
  std::string ini;
  uint32_t offset;
  // Used twice: as the limit for reading the text back and as the end of the zero padding.
  uint32_t capacity;
  std::string want;
};

TEST_F(AccountDefaultsTest, AccountTextKeys) {
  // Two bytes in UTF-8. Behind 126 letters the text is 128 bytes long, and a cut at 127 would
  // split the character, so it is dropped whole and 126 letters remain.
  const std::string e_acute = "\xC3\xA9";
  const TextCase cases[] = {
      {"the whole text behind the first '='", "ForwardTo=a@example.com=b", 1296, 255, "a@example.com=b"},
      {"trimmed at both ends only", "ForwardTo =  a@x.com ; b@y.com  ", 1296, 255, "a@x.com ; b@y.com"},
      {"cut to 127", "IncomingCopy=" + std::string(200, 'c'), 1808, 127, std::string(127, 'c')},
      {"cut between UTF-8 characters", "OutgoingCopy=" + std::string(126, 'o') + e_acute, 1936, 127,
       std::string(126, 'o')},
      {"", "RespondWithFile=" + std::string(130, 'r'), 1552, 127, std::string(127, 'r')},
      {"cut to 116", "AuthModeValue=" + std::string(130, 'a'), 900, 116, std::string(116, 'a')},
      {"", "ValidityWarningFile=" + std::string(300, 'v'), 2064, 255, std::string(255, 'v')},
      {"an empty value keeps the text", "ForwardTo=a@x.com\r\nForwardTo=", 1296, 255, "a@x.com"},
  };
  for (const TextCase& c : cases) {
    UserRecord rec = Noise<UserRecord>(4);
    ApplyDefaultsText(c.ini, rec);
    const std::string got = rec.GetText(c.offset, c.capacity);
    EXPECT_EQ(got, c.want) << c.reason << ": got '" << got << "', want '" << c.want << "'";
    // The bytes after the text are zeroed up to the capacity.
    for (uint32_t i = 1 + static_cast<uint32_t>(got.size()); i <= c.capacity; ++i) {
      // `i` counts from the length byte, so 1 + size is the first byte behind the text. A text
      // that fills its capacity leaves nothing to test. The assertion is fatal, which avoids a
      // message for every byte of a long remainder.
      ASSERT_EQ(std::to_integer<int>(rec.span()[c.offset + i]), 0) << c.reason << ": byte " << i;
    }
  }
}

// The lines fail for different reasons: no such key in the account table, no "=", a blank key or
// value, or a comment or bracket around a real key.
TEST_F(AccountDefaultsTest, LinesThatChangeNothing) {
  const std::string lines[] = {
      "Unknown=1",
      "DomainIM=1",            // a domain key
      "LimitMailboxSize",      // no "="
      "=1",                    // no key
      "Limit MailboxSize=1",   // a blank inside the key
      "LimitMailboxSize=   ",  // blanks only
      "# LimitMailboxSize=1",  // comment lines
      "// LimitMailboxSize=1",
      "/* LimitMailboxSize=1 */",
      "[LimitMailboxSize=1]",
  };
  for (const std::string& line : lines) {
    UserRecord rec = Noise<UserRecord>(5);
    // 7 is neither of the values that a flag can store, so a write of 0 as well as of 1 would be
    // noticed.
    rec.SetByte(1285, 7);
    const UserRecord before = rec;
    ApplyDefaultsText(line, rec);
    EXPECT_TRUE(rec == before) << "[" << line
                               << "] changed the record:" << Differences(rec.span(), Bytes(before.span()).bytes());
  }
}

// Runs both record kinds through the same dates, since each has its own key and its own offsets.
TEST_F(AccountDefaultsTest, ExpiryIsTodayAtMidnightInLocalTime) {
  struct Case {
    const char* reason;
    const char* tz;
    int days;
    int y, m, d;
  };
  // The fixed instant is 22:13 UTC. In "JST-9", where POSIX notation means nine hours east, it is
  // already 07:13 on 15 November, so 30 days lead to 15 December. Going back 14 days from 14
  // November gives 31 October.
  const Case cases[] = {
      {"UTC: 2023-11-14 + 30", "UTC0", 30, 2023, 12, 14},
      {"east of UTC it is already 15 November", "JST-9", 30, 2023, 12, 15},
      {"0 days: today", "UTC0", 0, 2023, 11, 14},
      {"negative days go back", "UTC0", -14, 2023, 10, 31},
  };
  for (const Case& c : cases) {
    // Replaces the fixture's UTC zone for this round only; the destructor ends it before the next
    // row.
    base::ScopedTz tz(c.tz);
    UserRecord user = Noise<UserRecord>(6);
    ApplyDefaultsText("ExpiresInDays=" + std::to_string(c.days), user);
    const double want = *base::EncodeDate(c.y, c.m, c.d);
    EXPECT_EQ(user.GetDate(648), want) << c.reason;
    EXPECT_EQ(user.GetByte(645), 1) << c.reason;
    // Ties the stored date to the clock in the same zone, as a cross-check of the calendar date
    // above.
    EXPECT_EQ(user.GetDate(648), Today() + c.days) << c.reason;

    DomainRecord dom = Noise<DomainRecord>(7);
    ApplyDefaultsText("DomainExpiresInDays=" + std::to_string(c.days), dom);
    EXPECT_EQ(base::LoadLE<double>(dom, 899), want) << c.reason;
    EXPECT_EQ(base::LoadLE<uint8_t>(dom, 898), 1) << c.reason;
  }
}

TEST_F(AccountDefaultsTest, DomainKeys) {
  // Starting from 0xFFFFFFFF shows that all four bytes are rewritten; DomainAV starts at 1 so that
  // the expected 0 must come from a write.
  const NumberCase cases[] = {
      {"the edge case of the notice value", "DomainNotifyBeforeExpirationValue=7", 908, 4, 0xFFFFFFFF, 7},
      {"16 bits only", "DomainAdminLimit=70000", 62, 2, 0, 4464},
      {"", "domaindiskquota = 2048", 57, 4, 0, 2048},
      {"a flag is on only for 1", "DomainAV=2", 61, 1, 1, 0},
      {"", "DomainMIAS=1", 879, 1, 0, 1},
      {"", "ForwardUnknown=3", 640, 1, 0, 3},
  };
  for (const NumberCase& c : cases) {
    DomainRecord rec = Noise<DomainRecord>(8);
    StoreN(rec, c.offset, c.width, c.initial);
    ApplyDefaultsText(c.ini, rec);
    const uint32_t got = LoadN(rec, c.offset, c.width);
    EXPECT_EQ(got, c.want) << c.reason << " [" << c.ini << "]: got " << got << ", want " << c.want;
  }
  // The reverse of the mix-up test for accounts. ExpiresInDays matters here because the domain
  // table has an expiry key too, under another name.
  DomainRecord noise = Noise<DomainRecord>(9);
  const DomainRecord before = noise;
  ApplyDefaultsText("LimitMailboxSize=1\r\nForwardTo=x@example.com\r\nExpiresInDays=3\r\nUnknown=1\r\n", noise);
  EXPECT_EQ(Differences(noise, Bytes(before).bytes()), "") << "account keys change no domain record";

  // Zeroed instead of noise, because the check of byte 876 below needs a known value there.
  DomainRecord rec{};
  // 300 letters are cut to 234, which fill bytes 642 to 875 behind the length at 641.
  ApplyDefaultsText("ForwardUnknownTo=" + std::string(300, 'f'), rec);
  EXPECT_EQ(base::LoadShortText(rec, 641, 234), std::string(234, 'f'));
  EXPECT_EQ(std::to_integer<int>(rec[876]), 0) << "the byte after the text is DomainIM";
}

// --- which file ---------------------------------------------------------------

TEST_F(AccountDefaultsTest, TheDomainsOwnFileReplacesTheGlobalOne) {
  // The global file sets a flag that the domain's file does not name, so merging the two would
  // show up as that flag being 1 for example.com.
  WriteConfigFile("default.ini", "LimitMailboxSize=1\r\nLimitMailboxSizeValue=100\r\nDomainIM=1\r\n");
  WriteConfigFile("example.com/default.ini", "LimitMailboxSizeValue=200\r\nDomainGW=1\r\n");

  struct Case {
    const char* reason;
    std::string domain;
    uint8_t want_flag;
    uint32_t want_value;
  };
  const Case cases[] = {
      {"the domain's file alone: the global keys are not merged in", "example.com", 0, 200},
      {"the domain name in any letter case", "Example.COM", 0, 200},
      {"a domain without a file of its own", "other.com", 1, 100},
      {"no domain", "", 1, 100},
  };
  for (const Case& c : cases) {
    // No noise here: the expected 0 for a key that the chosen file lacks relies on the new record
    // starting out with zeros.
    UserRecord rec;
    ApplyDefaultsFile(c.domain, rec);
    EXPECT_EQ(rec.GetByte(1285), c.want_flag) << c.reason;
    EXPECT_EQ(rec.GetU32(1288), c.want_value) << c.reason;

    DomainRecord dom{};
    ApplyDefaultsFile(c.domain, dom);
    // Only the domain's own file holds 200, so this value tells which file was read. That file
    // sets byte 877 and the global one byte 876.
    const bool own = c.want_value == 200;
    EXPECT_EQ(std::to_integer<int>(dom[876]), own ? 0 : 1) << c.reason << " (domain record)";
    EXPECT_EQ(std::to_integer<int>(dom[877]), own ? 1 : 0) << c.reason << " (domain record)";
  }
}

// Each reachable file holds its own number, so a wrong result also tells which file was opened;
// 100 stands for the fallback to the global file.
TEST_F(AccountDefaultsTest, UnsafeDomainNamesReachNoOtherFile) {
  WriteConfigFile("default.ini", "LimitMailboxSizeValue=100\r\n");
  // Files that the names below would reach if they were joined as they are.
  base::WriteFileForTest(dir_.path() + "/default.ini", "LimitMailboxSizeValue=666\r\n");
  // Must come before the next line, as it creates the folder "a" in which "b" is then made.
  WriteConfigFile("a/default.ini", "LimitMailboxSizeValue=667\r\n");
  WriteConfigFile("a/b/default.ini", "LimitMailboxSizeValue=668\r\n");
  mkdir((config() + "/folder.com").c_str(), 0755);
  // A folder that bears the file's name: the path exists but is no file, so folder.com must count
  // as a domain without its own.
  mkdir((config() + "/folder.com/default.ini").c_str(), 0755);

  // The explicit length 3 keeps the zero byte inside the name; built from the bare literal, the
  // string would end after "a".
  const std::string names[] = {"..", "../config", "a/b", "a\\b", ".", std::string("a\0b", 3), "/", "folder.com"};
  for (const std::string& name : names) {
    UserRecord rec;
    ApplyDefaultsFile(name, rec);
    EXPECT_EQ(rec.GetU32(1288), 100u) << "domain '" << base::ShowForTest(name) << "'";
  }
}

// Three files with different numbers make the order of priority visible; 0 means that nothing was
// read and the new record kept its zeros.
TEST_F(AccountDefaultsTest, PathAndExactPath) {
  WriteConfigFile("default.ini", "LimitMailboxSizeValue=100\r\n");
  WriteConfigFile("example.com/default.ini", "LimitMailboxSizeValue=200\r\n");
  const std::string other = dir_.path() + "/other.ini";
  base::WriteFileForTest(other, "LimitMailboxSizeValue=300\r\n");

  struct Case {
    const char* reason;
    std::string domain, path;
    bool exact;
    uint32_t want;
  };
  // The two rows with `other` and example.com differ only in `exact`: 200 from the domain's file
  // becomes 300 from the given path. In the last row the path can be opened, but it is a folder
  // and is refused as not regular.
  const Case cases[] = {
      {"a path replaces the global file", "", other, false, 300},
      {"a path in the stored form", "", base::StoredPath(other), false, 300},
      {"the domain's file still wins over a path", "example.com", other, false, 200},
      {"an exact path is taken as it is", "example.com", other, true, 300},
      {"an exact empty path reads nothing", "example.com", "", true, 0},
      {"a missing file changes nothing", "", dir_.path() + "/missing.ini", false, 0},
      {"a folder changes nothing", "", dir_.path(), true, 0},
  };
  for (const Case& c : cases) {
    UserRecord rec;
    ApplyDefaultsFile(c.domain, rec, c.path, c.exact);
    EXPECT_EQ(rec.GetU32(1288), c.want) << c.reason;
  }
  // Checks the path itself, as equal contents could otherwise hide a wrong choice.
  EXPECT_EQ(DefaultsFilePath("", ""), config() + "/default.ini");
  EXPECT_EQ(DefaultsFilePath("example.com", ""), config() + "/example.com/default.ini");
}

TEST_F(AccountDefaultsTest, OversizedFileIsNotRead) {
  std::string big = "LimitMailboxSizeValue=100\r\n";
  // Pads the file to one byte over the limit. The "#" run forms a comment line, so the setting in
  // the first line stays the only one.
  big.append(kMaxDefaultsFileBytes + 1 - big.size(), '#');
  WriteConfigFile("default.ini", big);
  UserRecord rec;
  ApplyDefaultsFile("", rec);
  // The valid first line must not take effect either: an oversized file is dropped whole, not cut
  // at the limit.
  EXPECT_EQ(rec.GetU32(1288), 0u);

  big.pop_back();  // exactly the limit: read
  WriteConfigFile("default.ini", big);
  // The record can be used again because the first attempt left the field at 0, so 100 can only
  // come from this second read.
  ApplyDefaultsFile("", rec);
  EXPECT_EQ(rec.GetU32(1288), 100u);
}

}  // namespace
}  // namespace store
