/*
 * Checks the stored-password field and the password rules against the live configuration, mostly
 * through tables whose rows carry their own reason. Tests that depend on settings write them by id
 * into the shared configuration, and a fixture resets it around each one. Enciphered results are
 * compared with a form built directly from the cipher class, so an error in the shared, copied key
 * schedule cannot hide behind a round trip that merely agrees with itself. The key-text test
 * stands apart: it redirects the registry through an environment variable and puts the old value
 * back.
 */
#include "store/logins/password.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/codecs/base64.h"
#include "base/crypto/cipher.h"
#include "base/test_support.h"
#include "platform/registry.h"
#include "store/config/config.h"
#include "store/config/settings_record.h"

namespace store {
namespace {

// Looks the offset up by id, as the code under test does, so tests name settings by number and do
// not depend on the record's layout.
void SetSetting(int32_t id, uint8_t value) {
  const uint32_t offset = SettingsRecord::FieldById(id)->offset;
  TheConfig().WriteSettings([&](SettingsRecord& s) { s.SetByte(offset, value); });
}

// TheConfig() is shared by the whole process, so a setting left behind by one test would change
// the outcome of the next. The reset runs on both sides to cover tests outside this fixture too.
class PasswordTest : public ::testing::Test {
 protected:
  void SetUp() override { TheConfig().Reset(); }
  void TearDown() override { TheConfig().Reset(); }
};

// The cipher form computed independently with the cipher class as the
// format describes it: chained mode, IV derived, key from the key text.
std::string IndependentCipherForm(std::string_view password) {
  // A new object is keyed through InitKey on each call, while EncipherPassword copies the schedule
  // of a prototype and derives the IV again. Equal output shows that the copy behaves like a
  // freshly keyed cipher.
  base::CipherBlowfish c;
  // Read from the registry now, whereas the prototype keeps the text it saw on first use; the two
  // agree only while the value stays the same during the run.
  c.InitKey(PasswordKeyText());
  std::string out = "~#1" + base::EncodeBase64(c.EncodeString(password));
  c.Done();
  return out;
}

// Needs no fixture, since the mark test reads no setting.
TEST(PasswordForm, IsCipherPasswordTable) {
  struct Case {
    std::string field;
    bool want;
    const char* reason;
  } cases[] = {
      {"~#1", true, "the mark alone (empty password)"},
      {"~#1QUJD", true, ""},
      {"~#2abc", false, "another third character is plain"},
      {"~#", false, "two characters are plain"},
      {"x~#1", false, "mark not at the start"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    // The message can print !c.want as the result because a failed comparison of two bools leaves
    // no other value.
    EXPECT_EQ(IsCipherPassword(c.field), c.want) << c.field << " (" << c.reason << "): got " << !c.want;
  }
}

TEST_F(PasswordTest, RoundTripWithEncryptionOnAndOff) {
  // The explicit length 5 keeps the zero byte inside the string; a plain literal would end at "n".
  // The 93 z's fill the field exactly once enciphered, and "~#2abc" resembles the mark without
  // being it.
  const std::string passwords[] = {"", "a", "secret7890", std::string("n\0ul\xff", 5), "\xC3\xA4pfel!9",
                                   std::string(93, 'z'), "~#2abc"};
  for (const bool on : {false, true}) {
    SetSetting(205, on ? 1 : 0);
    for (const std::string& pw : passwords) {
      std::string field = pw;
      ASSERT_TRUE(PasswordField(field, true).ok()) << pw;
      if (on) {
        EXPECT_EQ(field, IndependentCipherForm(pw)) << pw;
        EXPECT_LE(field.size(), kPasswordFieldCapacity);
      } else {
        EXPECT_EQ(field, pw) << "stored plain with encryption off";
      }
      // Reading does not depend on the setting.
      for (const bool read_on : {false, true}) {
        // Each stored form is read under both values of the setting, so a plain field must survive
        // reading with encryption on, and an enciphered one reading with it off.
        SetSetting(205, read_on ? 1 : 0);
        std::string read = field;
        ASSERT_TRUE(PasswordField(read, false).ok());
        EXPECT_EQ(read, pw) << "written with " << on << ", read with " << read_on;
      }
      // The inner loop leaves the setting on; without this the next password in the unencrypted
      // round would be written enciphered.
      SetSetting(205, on ? 1 : 0);
    }
  }
}

// The cipher text is as long as the password: 10 bytes make 4 Base64 groups, so 16 characters.
// Padding to whole 8-byte blocks would give 16 bytes and 24 characters.
TEST_F(PasswordTest, TenCharactersGiveSixteenBase64Characters) {
  SetSetting(205, 1);
  std::string field = "0123456789";
  ASSERT_TRUE(PasswordField(field, true).ok());
  ASSERT_EQ(field.size(), 3u + 16u) << field;
  EXPECT_EQ(field.substr(0, 3), "~#1");
}

// The third byte is "2", so decoding returns early and never reaches the cipher.
TEST_F(PasswordTest, PlainLookalikeStaysPlainOnRead) {
  std::string field = "~#2abc";
  ASSERT_TRUE(PasswordField(field, false).ok());
  EXPECT_EQ(field, "~#2abc");
}

TEST_F(PasswordTest, UnstorablePasswordsAreRefusedUnchanged) {
  struct Case {
    std::string password;
    bool encrypt;
    bool want_ok;
    const char* reason;
  } cases[] = {
      {std::string(93, 'a'), true, true, "93 fits the cipher form exactly"},
      {std::string(94, 'a'), true, false, "94 would not fit enciphered: never stored cut"},
      {std::string(94, 'a'), false, true, "plain form holds up to 127"},
      {std::string(127, 'a'), false, true, ""},
      {std::string(128, 'a'), false, false, "over the field"},
      {"~#1abc", false, false, "would read back deciphered"},
      {"~#1abc", true, false, ""},
  };
  for (const Case& c : cases) {
    SetSetting(205, c.encrypt ? 1 : 0);
    // Works on a copy, so that the row's password is still there to show that a refused field was
    // left alone.
    std::string field = c.password;
    const base::Status s = PasswordField(field, true);
    EXPECT_EQ(s.ok(), c.want_ok) << c.reason << ": got " << s.ok() << ", want " << c.want_ok;
    if (!s.ok()) {
      EXPECT_EQ(field, c.password) << "left unchanged on failure";
    }
  }
}

TEST_F(PasswordTest, ConcurrentUseGivesTheSameResults) {
  SetSetting(205, 1);
  // Computed without touching the shared prototype, so when this test runs by itself the threads
  // below are the first to use it and its one-time construction is exercised too.
  const std::string want = IndependentCipherForm("parallel-42");
  // One slot per thread, sized before any thread starts: each thread writes its own element, and
  // the counts are read after the joins, so no lock is needed.
  std::vector<int> bad(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run; the
    // rest is shared by reference and outlives them through the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string f = "parallel-42";
        if (!PasswordField(f, true).ok() || f != want) ++bad[t];
        // Decodes what the line above has just encoded, so each round covers both directions.
        if (!PasswordField(f, false).ok() || f != "parallel-42") ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

TEST_F(PasswordTest, RulesTable) {
  // The four numbers are settings 183, 156, 157 and 247, in that order. With 156 at 1 and 157 at 2
  // the counts are skipped, which is why a lone "a" passes despite having neither digit nor
  // symbol.
  struct Case {
    uint8_t not_alias, min_len, min_digits, min_special;
    std::string password, address, aliases;
    bool want;
    const char* reason;
  } cases[] = {
      {0, 8, 2, 1, "abcde12!", "ann@x.com", "", true, "8 chars, 2 digits, one symbol"},
      {0, 8, 2, 1, "abcdef12", "ann@x.com", "", false, "no symbol"},
      {0, 8, 2, 1, "abcd12!", "ann@x.com", "", false, "7 characters"},
      {0, 8, 2, 1, "abcdef1!", "ann@x.com", "", false, "one digit"},
      {0, 8, 2, 0, "abcdef12", "ann@x.com", "", true, "symbol rule off"},
      {0, 1, 2, 1, "a", "ann@x.com", "", true, "156 below 157: no length rules"},
      {0, 0, 0, 1, "", "ann@x.com", "", true, "156 = 0: no length rules"},
      {0, 8, 2, 1, "\xC3\xA4\xC3\xA4\xC3\xA4" "ab12", "", "", false,
       "7 characters in 10 bytes: counted as characters"},
      {0, 7, 2, 3, "\xC3\xA4\xC3\xA4\xC3\xA4" "ab12", "", "", true, "non-ASCII letters count as symbols"},
      {1, 0, 0, 0, "ANN", "ann@x.com", "", false, "equals the local part apart from case"},
      {1, 0, 0, 0, "ann@x.com", "ann@x.com", "", true, "the local part only"},
      {1, 0, 0, 0, "Bob", "bob", "", false, "address without @"},
      {1, 0, 0, 0, "A.Smith", "ann@x.com", "ann;a.smith;annie", false, "equals an alias apart from case"},
      {1, 0, 0, 0, "smith", "ann@x.com", "ann;a.smith", true, "part of an alias only"},
      {1, 0, 0, 0, "x;annie", "ann@x.com", "ann;annie", false, "password read as a list"},
      {0, 0, 0, 0, "ann", "ann@x.com", "ann", true, "alias rule off"},
  };
  // All four settings are written for every row, so no row inherits a value from the one before.
  for (const Case& c : cases) {
    SetSetting(183, c.not_alias);
    SetSetting(156, c.min_len);
    SetSetting(157, c.min_digits);
    SetSetting(247, c.min_special);
    const bool got = CheckPasswordRules(c.password, c.address, c.aliases);
    EXPECT_EQ(got, c.want) << c.reason << ": got " << got << ", want " << c.want;
  }
}

// The cipher form's limits (93 characters, no "~#1" in front) hold only
// while passwords are stored enciphered; a plain password need only fit
// the 127-character field.
TEST_F(PasswordTest, RulesTakeTheStorageLimitsOfTheCipherSetting) {
  struct Case {
    uint8_t cipher;
    std::string password;
    bool want;
    const char* reason;
  } cases[] = {
      {1, std::string(93, 'a'), true, "93 fits the cipher form"},
      {1, std::string(94, 'a'), false, "94 does not fit enciphered"},
      {1, "~#1abc", false, "would be taken for a cipher form"},
      {0, std::string(94, 'a'), true, "plain: fits the field"},
      {0, std::string(127, 'a'), true, "plain: fills the field"},
      {0, std::string(128, 'a'), false, "plain: over the field"},
      {0, "~#1abc", true, "plain: the cipher mark is no rule"},
  };
  for (const Case& c : cases) {
    SetSetting(205, c.cipher);
    const bool got = CheckPasswordRules(c.password, "ann@x.com", "");
    EXPECT_EQ(got, c.want) << c.reason << ": got " << got << ", want " << c.want;
  }
  // What the store can keep: the mark never, the length by the setting.
  struct Storable {
    // These rows go to CheckPasswordStorable, which differs from the rules in one point: with
    // encryption off, a password starting with the mark passes the rules above but is refused
    // here.
    uint8_t cipher;
    std::string password;
    bool want;
  } storable[] = {{1, std::string(93, 'a'), true}, {1, std::string(94, 'a'), false}, {0, std::string(127, 'a'), true},
                  {0, std::string(128, 'a'), false}, {0, "~#1", false},            {1, "~#2", true}};
  for (const Storable& c : storable) {
    SetSetting(205, c.cipher);
    // The braces turn the byte into an int; streamed as uint8_t it would print as a character.
    EXPECT_EQ(CheckPasswordStorable(c.password).ok(), c.want) << c.password.size() << " bytes, cipher " << int{c.cipher};
  }
}

TEST_F(PasswordTest, MaskedPasswordTable) {
  struct Case {
    uint8_t hide, show_flagged;
    bool user, flagged;
    std::string want;
    const char* reason;
  } cases[] = {
      {0, 0, true, false, "pw", "shown"},
      {1, 1, true, false, "*", "248 hides every user's"},
      {0, 0, true, true, "*", "flagged, 249 off"},
      {0, 1, true, true, "pw", "flagged, 249 on"},
      {0, 0, false, false, "", "not a user account"},
      {1, 0, false, false, "", ""},
  };
  // The last two rows pin the order of the tests: a record that is no user account yields an empty
  // text, not "*", even with setting 248 on.
  for (const Case& c : cases) {
    SetSetting(248, c.hide);
    SetSetting(249, c.show_flagged);
    const std::string got = GetMaskedPassword(c.user, "pw", c.flagged);
    EXPECT_EQ(got, c.want) << c.reason << ": got " << got << ", want " << c.want;
  }
}

TEST(PasswordKey, ReadFromTheRegistryWithBuiltInDefault) {
  base::TempDirForTest dir;
  ASSERT_FALSE(dir.path().empty());
  const char* old = std::getenv("MAILSUITE_REGISTRY");
  // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  const std::string file = dir.path() + "/registry.ini";
  setenv("MAILSUITE_REGISTRY", file.c_str(), 1);
  // Nothing has been written to the new registry file yet, so the built-in text must come back.
  EXPECT_EQ(PasswordKeyText(), kDefaultPasswordKeyText);
  EXPECT_EQ(kDefaultPasswordKeyText.size(), 59u);
  // The value goes under both installation keys, so the test holds whichever one InstallationKey()
  // names.
  ASSERT_TRUE(platform::RegistryWriteString("\\Software\\Quillmore\\Brakmont MailServer", "PasswordKey", "k-2").ok());
  ASSERT_TRUE(platform::RegistryWriteString("\\Software\\Tarnoll\\Zorla Mail Server", "PasswordKey", "k-2").ok());
  // The second call sees the new value because PasswordKeyText does not cache. No password is
  // enciphered here, so the prototype is not keyed with this temporary text.
  EXPECT_EQ(PasswordKeyText(), "k-2");
  // A variable that was unset is removed again rather than set to an empty text, which would be a
  // different state.
  if (old != nullptr) {
    setenv("MAILSUITE_REGISTRY", saved.c_str(), 1);
  } else {
    unsetenv("MAILSUITE_REGISTRY");
  }
}

}  // namespace
}  // namespace store
