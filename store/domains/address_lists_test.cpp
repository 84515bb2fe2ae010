/*
 * Checks the address lists kept in the configuration folder, along with two text checks,
 * IsIPPattern and CheckSMTPPath, that run here without any configuration. Tests of the lists start
 * from a fresh configuration in a temporary folder: they write list files, add domains or change
 * settings, then call a function and compare its answer or the bytes left on disk. The state lives
 * in the one global configuration, so the fixture resets it after each test. The tarpit tests add
 * a manual clock to that fixture and read the file with a decoder of their own.
 */
#include "store/domains/address_lists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "base/date_time.h"
#include "base/test_support.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"
#include "store/domains/list_match.h"

namespace store {
namespace {

class AddressListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreshConfigForTest(dir_.path());
    // Loads leave the processor affinity alone.
    TheConfig().WriteSettings([](SettingsRecord& s) {
      s.SetByte(settings_offset::kSingleProcessor, 0);
      return 0;
    });
  }
  // gtest calls TearDown before it destroys the fixture, so the configuration is reset while dir_
  // still exists.
  void TearDown() override { TheConfig().Reset(); }

  std::string config() const { return dir_.path() + "/config"; }
  // The text goes to the file as given, so each test picks its own line ends; some use CRLF and
  // some a bare LF.
  void Write(const std::string& name, std::string_view text) { base::WriteFileForTest(config() + "/" + name, text); }
  // Finds the field by its id and writes at that field's offset. ASSERT_NE needs a void function
  // and leaves only this helper, so after an unknown id the calling test goes on with the setting
  // unchanged.
  void SetByteSetting(int32_t id, uint8_t value) {
    const base::FieldDef* f = SettingsRecord::FieldById(id);
    ASSERT_NE(f, nullptr);
    TheConfig().WriteSettings([&](SettingsRecord& s) {
      s.SetByte(f->offset, value);
      return 0;
    });
  }
  // Only the offset is taken from the field definition, so the caller must pick the helper that
  // fits the width of the field.
  void SetI32Setting(int32_t id, int32_t value) {
    const base::FieldDef* f = SettingsRecord::FieldById(id);
    ASSERT_NE(f, nullptr);
    TheConfig().WriteSettings([&](SettingsRecord& s) {
      s.SetI32(f->offset, value);
      return 0;
    });
  }

  base::TempDirForTest dir_;
};

TEST(IPPatternTest, TellsPatternsFromNames) {
  struct Case {
    const char* text;
    bool want;
    // The default lets a case whose text speaks for itself leave the reason out.
    const char* reason = "";
  };
  const Case cases[] = {
      {"192.168.1.1", true},
      {"10.0.*.*", true},
      {"192.168.1.0/24", true},
      {"10.0.0.1-100", true},
      {"*.*.*.*", true},
      {"1.2.3", false, "five characters are not enough"},
      {"1.2.34", true, "six are"},
      {"", false},
      {".1.2.3.4", false, "must start with a digit or \"*\""},
      {"1.2.3.4-", false, "must end with a digit or \"*\""},
      {"1.2.3.4/", false},
      {"example.com", false},
      {"192.168.1.1 ", false, "a blank is no pattern character"},
      {"[192.168.1.1]", false},
      {"fe80::1", false, "IPv6 texts are not patterns"},
  };
  for (const Case& c : cases) {
    // The result is a bool, so on a mismatch the value got can only be the opposite of the one
    // wanted; the other tables print it the same way.
    EXPECT_EQ(IsIPPattern(c.text), c.want) << c.text << " " << c.reason << ": got " << !c.want << ", want " << c.want;
  }
  EXPECT_TRUE(IsIPPattern(std::string(255, '1')));
  // The "x" is byte 256. Within the first 255 bytes the last character is still a digit, so the
  // end rule holds.
  EXPECT_TRUE(IsIPPattern(std::string(255, '1') + "x")) << "only the first 255 bytes count";
}

// --- bind.dat ------------------------------------------------------------------

TEST_F(AddressListsTest, BindingsFile) {
  // Reads the folders anew on each call, because every LoadBindings below may change them.
  auto bind = [] { return TheConfig().GetFolders().outgoing_bind_address; };
  // A known address is set first, so that "left alone" can be told from "cleared" when bind.dat is
  // missing.
  TheConfig().UpdateFolders([](Folders& f) { f.outgoing_bind_address = "198.51.100.1"; });
  LoadBindings();
  EXPECT_EQ(bind(), "198.51.100.1") << "a missing file changes nothing";

  // The first three lines must be passed over: a comment, another key and a line without "=". From
  // the last one "192.0.2 .10" loses its inner blank, and the ";" ends the first item.
  Write("bind.dat",
        "# outgoing connections\r\n"
        "Other_Key = 1\r\n"
        "no equals sign\r\n"
        "OUTGOING_BIND = 192.0.2 .10 ; 192.0.2.11   // the second is spare\r\n");
  LoadBindings();
  EXPECT_EQ(bind(), "192.0.2.10") << "blanks are removed, the first item is taken, the comment goes";

  // Both spellings of the key count as the same key, so the second line replaces the value of the
  // first.
  Write("bind.dat", "outgoing_bind=192.0.2.1\nOutgoing_Bind=192.0.2.2\n");
  LoadBindings();
  EXPECT_EQ(bind(), "192.0.2.2") << "a later line wins";

  Write("bind.dat", "Outgoing_Bind=\n");
  LoadBindings();
  EXPECT_EQ(bind(), "") << "an empty value clears the address";

  // 300 digits go in and 255 come out: the value is cut, not refused.
  Write("bind.dat", "Outgoing_Bind=" + std::string(300, '9') + "\n");
  LoadBindings();
  EXPECT_EQ(bind(), std::string(255, '9'));
}

TEST_F(AddressListsTest, TheSettingsLoadReadsTheBindingsFile) {
  Write("bind.dat", "Outgoing_Bind=192.0.2.77\n");
  // This load has to come before SaveSettings, which creates the settings.cfg whose absence is
  // tested here.
  ASSERT_FALSE(LoadSettings(true)) << "no settings.cfg yet";
  EXPECT_EQ(TheConfig().GetFolders().outgoing_bind_address, "") << "without settings.cfg bind.dat is not read";
  ASSERT_TRUE(SaveSettings());
  ASSERT_TRUE(LoadSettings(true));
  EXPECT_EQ(TheConfig().GetFolders().outgoing_bind_address, "192.0.2.77");
}

// --- relay lists and the domain shield ---------------------------------------

TEST_F(AddressListsTest, RelayEntries) {
  ASSERT_TRUE(AddDomainEntry("example.com"));
  ASSERT_TRUE(AddDomainEntry("shielded.example"));
  ASSERT_TRUE(AddDomainEntry("192.168.7.7"));  // a domain whose name looks like an address
  Write("domainshield.dat", "shielded.example=10.0.0.*\n");
  // Without its last character the entry would be "10.9.8.", a name.
  const std::string list_255 = std::string(240, 'x') + ";      10.9.8.7";
  // 240 + 1 for the ";" + 6 blanks + 8 for the address make 255. The check guards that sum, since
  // one character more or less would no longer test the limit.
  ASSERT_EQ(list_255.size(), 255u);

  struct Case {
    const char* reason;
    std::string list;
    const char* ip;
    bool relay_local;  // setting 161
    bool want;
  };
  const Case cases[] = {
      {"a wildcard pattern", "192.168.1.*", "192.168.1.20", false, true},
      {"a pattern that does not match", "192.168.1.*", "10.0.0.1", true, false},
      {"a network among other entries", " other.org ; 10.0.0.0/8 ;", "10.2.3.4", false, true},
      {"a range", "10.0.0.1-100", "10.0.0.101", false, false},
      {"a pattern never counts as a domain", "192.168.7.7", "10.0.0.1", true, false},
      {"a local domain with setting 161 on", "example.com", "203.0.113.9", true, true},
      {"a local domain with setting 161 off admits nobody", "example.com", "203.0.113.9", false, false},
      {"an address stands for its domain", "john@Example.COM", "203.0.113.9", true, true},
      {"a domain that is not local", "other.org;nobody@else.example", "203.0.113.9", true, false},
      {"the shield admits its masks", "shielded.example", "10.0.0.5", true, true},
      {"the shield keeps others out", "shielded.example", "203.0.113.9", true, false},
      {"too short to be a pattern: a name, and not local", "1.2.3", "1.2.3", true, false},
      {"an empty list", "", "10.0.0.1", true, false},
      {"blanks and separators only", " ; ;  ", "10.0.0.1", true, false},
      {"an entry of only \"@\"", "@", "10.0.0.1", true, false},
      {"a list of 255 characters keeps its last entry whole", list_255, "10.9.8.7", false, true},
  };
  for (const Case& c : cases) {
    // Written for every case, so that none inherits the setting of the case before it.
    SetByteSetting(161, c.relay_local ? 1 : 0);
    EXPECT_EQ(MatchRelayEntries(c.list, c.ip), c.want)
        << c.reason << ": got " << !c.want << ", want " << c.want << " for " << c.list << " / " << c.ip;
    // With the file switched off, CheckRelayList has only the list to go by and must agree with
    // MatchRelayEntries.
    EXPECT_EQ(CheckRelayList(c.ip, c.list, false, ""), c.want) << c.reason;
  }
}

TEST_F(AddressListsTest, RelayFile) {
  // With the setting off a domain entry admits nobody, so each match below comes from an IP
  // pattern.
  SetByteSetting(161, 0);
  // Has to run before relay.dat is written: a missing file counts as no match.
  EXPECT_FALSE(CheckRelayList("10.1.2.3", "192.0.2.1", true, "")) << "no relay.dat";

  // Each line is a list of its own, with ";" between entries; comment lines, blank lines and
  // comments after an entry must not disturb the matching.
  Write("relay.dat",
        "# trusted networks\r\n"
        "\r\n"
        "192.0.2.1;198.51.100.0/24\r\n"
        "10.1.*.*   # the office\r\n");
  struct Case {
    const char* reason;
    const char* ip;
    const char* list;
    bool use_file;
    bool want;
  };
  const Case cases[] = {
      {"the list alone", "192.0.2.9", "192.0.2.9", false, true},
      {"the file is not asked without use_file", "10.1.2.3", "192.0.2.9", false, false},
      {"the list matches first", "192.0.2.9", "192.0.2.9", true, true},
      {"a line with a comment", "10.1.2.3", "192.0.2.9", true, true},
      {"a line of several entries", "198.51.100.77", "", true, true},
      {"no line matches", "203.0.113.1", "192.0.2.9", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckRelayList(c.ip, c.list, c.use_file, ""), c.want) << c.reason << ": got " << !c.want;
  }

  // This file lies outside the configuration folder and is passed with its full path.
  const std::string own = dir_.path() + "/own-relay.txt";
  base::WriteFileForTest(own, "203.0.113.*\n");
  EXPECT_TRUE(CheckRelayList("203.0.113.1", "", true, own)) << "a file named by the caller";
  EXPECT_FALSE(CheckRelayList("10.1.2.3", "", true, own)) << "replaces relay.dat";
  // A missing file of the caller does not bring relay.dat back either.
  EXPECT_FALSE(CheckRelayList("10.1.2.3", "", true, own + ".missing"));
}

TEST_F(AddressListsTest, DomainShield) {
  // Asked before domainshield.dat exists; from the next line on there is a file.
  EXPECT_TRUE(DomainShieldAllows("example.com", "192.0.2.1")) << "no file lets everyone pass";
  // The first domain line has blanks around the name, mixed case, an empty item between two ";"
  // and a comment at the end. The second line for example.com must never be reached.
  Write("domainshield.dat",
        "# who may send as our domains\r\n"
        "\r\n"
        "  Example.COM = 10.0.0.*; ; 192.0.2.0/24  # offices\r\n"
        "example.com=203.0.113.1\r\n"
        "empty.example=\r\n"
        "bare.example\r\n");
  struct Case {
    const char* reason;
    const char* domain;
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {"a mask of the domain's line", "example.com", "10.0.0.9", true},
      {"the domain in other letter case", "EXAMPLE.com", "192.0.2.200", true},
      {"no mask matches", "example.com", "198.51.100.1", false},
      {"the first line of the domain decides", "example.com", "203.0.113.1", false},
      {"an empty mask list admits nobody", "empty.example", "10.0.0.9", false},
      {"a line without \"=\" lists the domain with no masks", "bare.example", "10.0.0.9", false},
      {"a domain without a line passes", "other.org", "198.51.100.1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DomainShieldAllows(c.domain, c.ip), c.want) << c.reason << ": got " << !c.want << ", want " << c.want;
  }
}

// --- tarpit.dat --------------------------------------------------------------

struct TarpitRecord {
  std::string address;
  // Counted in days, with the time of day as the fraction: noon is .5 and one minute is 1/1440.
  double time = 0;
};

// Decodes the 64-byte records from the bytes of the file, independently of
// the code under test: a length byte, the address bytes, zeros up to 56,
// and the day number as a little-endian double at 56.
std::vector<TarpitRecord> ReadTarpit(const std::string& bytes) {
  std::vector<TarpitRecord> out;
  // Only whole records are decoded; a shorter rest at the end of the file is left out.
  for (size_t off = 0; off + 64 <= bytes.size(); off += 64) {
    const std::string rec = bytes.substr(off, 64);
    // Without the unsigned cast a byte above 127 could be negative as a char and turn into a huge
    // size_t.
    const size_t len = static_cast<unsigned char>(rec[0]);
    // Byte 0 is the length and the time starts at 56, which leaves bytes 1 to 55 for the text.
    EXPECT_LE(len, 55u);
    TarpitRecord r;
    r.address = rec.substr(1, len);
    // A 9-byte address ends at byte 9, so the 46 bytes from 10 to 55 must be zero.
    EXPECT_EQ(rec.substr(1 + len, 55 - len), std::string(55 - len, '\0')) << "bytes after the address are zero";
    // Copies the bytes in the order of the host, so the value is right on a little-endian machine.
    std::memcpy(&r.time, rec.data() + 56, 8);
    out.push_back(r);
  }
  return out;
}

TEST_F(AddressListsTest, AddressListFiles) {
  // A name in braces includes another file. This list includes itself and a file above the
  // configuration folder, so the reader must both end the loop and refuse the way out.
  Write("bypass.dat",
        "# comment\r\nJohn@Example.com\r\n@lists.example.org\nother.net\n*-bot@*\n10.0.0.*\n{more.dat}\n{../escape.dat}\n{bypass.dat}\n");
  Write("more.dat", "included@example.com\n{more.dat}\n");
  // Both likely spellings of a companion name are written, so that reading either of them would
  // list the twin address.
  Write("bypass.local.dat", "twin@example.com\n");
  Write("bypass.dat.local.dat", "twin@example.com\n");
  // The file really exists, so the outside address stays unlisted because of where the file lies
  // and not because it is missing.
  base::WriteFileForTest(dir_.path() + "/escape.dat", "outside@example.com\n");
  const struct Case {
    const char* address;
    bool listed;
    const char* reason;
  } cases[] = {
      {"john@example.com", true, "the address, letter case aside"},
      {"mary@example.com", false, ""},
      {"a@lists.example.org", true, "\"@domain\""},
      {"a@sub.lists.example.org", false, "only that domain"},
      {"x@other.net", true, "a bare domain"},
      {"build-bot@ci.example.com", true, "a wildcard"},
      {"10.0.0.5", false, "IP patterns never match an address"},
      {"included@example.com", true, "an include, once though it includes itself"},
      {"outside@example.com", false, "an include outside the configuration folder"},
      {"twin@example.com", false, "a companion file's lines are no list"},
  };
  // The function answers whether the address is not in the list, hence the negated expectation.
  for (const Case& c : cases) EXPECT_EQ(AddressNotInListFile(c.address, "bypass.dat"), !c.listed) << c.address << " " << c.reason;
  // A missing file lists nobody, which here means true.
  EXPECT_TRUE(AddressNotInListFile("john@example.com", "missing.dat"));
  EXPECT_TRUE(AddressNotInListFile("john@example.com", "../escape.dat"));
}

class TarpitTest : public AddressListsTest {
 protected:
  void SetUp() override {
    // The base SetUp makes the configuration that the two settings below are written to, so it
    // must run first.
    AddressListsTest::SetUp();
    SetI32Setting(29, 30);  // minutes a peer stays in the tarpit
    SetByteSetting(307, 0);
  }
  std::string file() const { return config() + "/tarpit.dat"; }
  std::vector<TarpitRecord> Records() const { return ReadTarpit(base::ReadFileForTest(file())); }
  // Moves only the manual clock; no test waits in real time.
  void Minutes(int n) { clock_.Advance(std::chrono::minutes(n)); }

  // The stored time is local time, so the zone is pinned to make the expected day numbers the same
  // on every machine.
  base::ScopedTz tz_{"UTC0"};
  base::ManualClock clock_;
  // Initialised from clock_, so it must be declared after it; members are destroyed in reverse
  // order, which ends this one before the clock goes.
  base::ScopedClock use_clock_{clock_};
};

TEST_F(TarpitTest, RecordsAndSlots) {
  // The manual clock stands still until Minutes moves it, so the time read here and the time
  // stored by the next call are compared for exact equality.
  const double t0 = base::LocalNow();
  ASSERT_TRUE(AddTarpitEntry("192.0.2.1"));
  const std::string bytes = base::ReadFileForTest(file());
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(base::HexForTest(bytes.substr(0, 10)), "093139322e302e322e31") << "length byte, then the text";
  double stored = 0;
  std::memcpy(&stored, bytes.data() + 56, 8);
  EXPECT_EQ(stored, t0);
  EXPECT_NEAR(t0, 46037.5, 1e-9) << "the manual clock's instant, 2026-01-15 12:00 UTC, as a day number";

  Minutes(5);
  const double t1 = base::LocalNow();
  ASSERT_TRUE(AddTarpitEntry("198.51.100.2"));
  Minutes(5);
  const double t2 = base::LocalNow();
  // Minute 10 of the test: the first peer's record moves from minute 0 to minute 10, while the
  // second keeps minute 5.
  ASSERT_TRUE(AddTarpitEntry("192.0.2.1"));
  std::vector<TarpitRecord> r = Records();
  ASSERT_EQ(r.size(), 2u) << "the same peer twice keeps one record";
  EXPECT_EQ(r[0].address, "192.0.2.1");
  EXPECT_EQ(r[0].time, t2) << "with the newer time";
  EXPECT_EQ(r[1].address, "198.51.100.2");
  EXPECT_EQ(r[1].time, t1);

  // 40 minutes on, the second record is older than the tarpit time.
  Minutes(30);
  const double t3 = base::LocalNow();
  // At minute 40 the first record is just 30 minutes old and stays; the second, from minute 5, is
  // 35 minutes old and gives up its slot.
  ASSERT_TRUE(AddTarpitEntry("203.0.113.3"));
  r = Records();
  ASSERT_EQ(r.size(), 2u) << "an expired record is reused";
  EXPECT_EQ(r[0].address, "192.0.2.1");
  EXPECT_EQ(r[1].address, "203.0.113.3");
  EXPECT_EQ(r[1].time, t3);

  // Now the first record has expired too, and a peer with a record later in
  // the file comes back: its own record is updated, not the expired one.
  Minutes(25);
  const double t4 = base::LocalNow();
  // At minute 65 the first record is 55 minutes old and the peer's own is 25. Taking the first
  // expired slot without searching the rest of the file would leave this peer with two records.
  ASSERT_TRUE(AddTarpitEntry("203.0.113.3"));
  r = Records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].address, "192.0.2.1");
  EXPECT_EQ(r[0].time, t2);
  EXPECT_EQ(r[1].time, t4);
}

TEST_F(TarpitTest, LongAddressesAndDamagedFiles) {
  const std::string long_ip(70, '1');
  ASSERT_TRUE(AddTarpitEntry(long_ip));
  // The second call must compare the cut form; 70 characters would never equal the 55 stored, and
  // a second record would be added.
  ASSERT_TRUE(AddTarpitEntry(long_ip));
  std::vector<TarpitRecord> r = Records();
  ASSERT_EQ(r.size(), 1u) << "an address over 55 bytes is cut, and the cut form is found again";
  EXPECT_EQ(r[0].address, std::string(55, '1'));

  // A partial record at the end (a crash while the file grew) is written over.
  std::string bytes = base::ReadFileForTest(file());
  // The file is now 64 + 7 = 71 bytes. The new record has to start at 64, giving 128 bytes; added
  // at the very end it would give 135 and break the 64-byte grid.
  base::WriteFileForTest(file(), bytes + "partial");
  ASSERT_TRUE(AddTarpitEntry("192.0.2.8"));
  bytes = base::ReadFileForTest(file());
  ASSERT_EQ(bytes.size(), 128u);
  EXPECT_EQ(Records()[1].address, "192.0.2.8");

  // A record whose length byte is too large is clamped and never crashes.
  bytes[0] = static_cast<char>(200);
  base::WriteFileForTest(file(), bytes);
  ASSERT_TRUE(AddTarpitEntry("192.0.2.9"));
  // Three records of 64 bytes: the clock has not moved, so no slot has expired and the new one is
  // added. Only the size is checked, because ReadTarpit expects lengths of at most 55.
  EXPECT_EQ(base::ReadFileForTest(file()).size(), 192u);
}

TEST_F(TarpitTest, NothingIsRecordedWhenOffOrEmpty) {
  EXPECT_FALSE(AddTarpitEntry("")) << "an empty address";
  // A refused call must not even create the file.
  EXPECT_FALSE(base::ExistsForTest(file()));
  SetByteSetting(307, 1);
  EXPECT_FALSE(AddTarpitEntry("192.0.2.1")) << "setting 307 switches the tarpit off";
  EXPECT_FALSE(base::ExistsForTest(file()));
  // The tarpit is switched on again, so that the next refusal can only come from the file.
  SetByteSetting(307, 0);
  // A folder in the file's place makes opening it for writing fail even for root, which permission
  // bits would not.
  ASSERT_EQ(mkdir(file().c_str(), 0755), 0);
  EXPECT_FALSE(AddTarpitEntry("192.0.2.1")) << "a file that cannot be opened";
}

// --- SMTP paths --------------------------------------------------------------

TEST(SMTPPathTest, Replies) {
  const std::string syntax = "501 5.5.4 Syntax error in parameters scanning";
  struct Case {
    const char* reason;
    std::string path;
    bool require_domain;
    bool want;
    std::string reply;
  };
  // The Unbalanced and Domain name required replies quote the path as it was given; a bad
  // character or a missing part gets the fixed syntax text. In the last case the "c" is written as
  // \x63, because a plain "c" after \xBC would be read as one more hex digit.
  const Case cases[] = {
      {"an empty path", "", false, false, syntax},
      {"a plain address", "<john@example.com>", true, true, ""},
      {"two \"<\" and one \">\"", "<<john@example.com>", false, false,
       "501 5.5.2 <<john@example.com>... Unbalanced \"<\""},
      {"more \">\"", "<john@example.com>>", false, false, "501 5.5.2 <john@example.com>>... Unbalanced \">\""},
      {"\">\" alone", "john@example.com>", false, false, "501 5.5.2 john@example.com>... Unbalanced \">\""},
      {"\"[\" without \"]\"", "<john@[192.0.2.1>", false, false, "501 5.5.2 <john@[192.0.2.1>... Unbalanced \"[\""},
      {"\"]\" without \"[\"", "<john@192.0.2.1]>", false, false, "501 5.5.2 <john@192.0.2.1]>... Unbalanced \"]\""},
      {"an address literal", "<john@[192.0.2.1]>", true, true, ""},
      {"no domain while one is required", "<john>", true, false, "501 5.5.2 <john>... Domain name required"},
      {"no domain while none is required", "<john>", false, true, ""},
      {"a bare alias", "postmaster", false, true, ""},
      {"the null path needs no domain", "<>", true, true, ""},
      {"a trailing \"@\"", "john@", false, false, syntax},
      {"a trailing \"@\" inside brackets", "<john@>", false, false, syntax},
      {"a bad character in the domain", "<john@exa_mple.com>", false, false, syntax},
      {"a blank in the domain", "<john@exa mple.com>", false, false, syntax},
      {"a source route", "<@relay.example:john@example.com>", true, true, ""},
      {"an international domain", "<john@b\xC3\xBC\x63her.example>", true, true, ""},
  };
  for (const Case& c : cases) {
    // The old text must be replaced even on success, where the reply becomes empty.
    std::string reply = "stale";
    EXPECT_EQ(CheckSMTPPath(c.path, reply, c.require_domain), c.want) << c.reason << ": got " << !c.want;
    EXPECT_EQ(reply, c.reply) << c.reason << ": got " << reply << ", want " << c.reply;
  }

  std::string reply;
  // 1 + 300 + 12 = 313 characters with a "<" that is never closed, so the reply quotes the path
  // and must be cut.
  const std::string long_path = "<" + std::string(300, 'a') + "@example.com";
  EXPECT_FALSE(CheckSMTPPath(long_path, reply, false));
  EXPECT_EQ(reply.size(), 255u) << "a reply is a short text";
  EXPECT_EQ(reply.substr(0, 11), "501 5.5.2 <");
}

}  // namespace
}  // namespace store
