/*
 * Pins the text, byte and path formats of held-message challenges: one-time codes, the fixed-size
 * record, the three-line envelope, folder names and the default link. The tests of codes, records
 * and envelopes are plain calls on values, mostly tables of cases plus an encode-then-decode pass.
 * The folder and URL tests run in a fixture that points the process-wide config and spam settings
 * at a temporary directory and resets both afterwards. One test stands outside that fixture
 * because it needs the settings to be absent.
 */
#include "antispam/challenge/challenge_response.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "antispam/spam_settings.h"
#include "base/test_support.h"
#include "delivery/mail_for_test.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"

namespace antispam {
namespace {

// Accepts two groups of four characters with one blank at index 4, such as "ABCD 2F3H". The size
// is tested first, so the indexing that follows stays in range.
bool HasCodeForm(const std::string& code) {
  if (code.size() != 9 || code[4] != ' ') return false;
  int digits = 0;
  for (size_t i = 0; i < 9; ++i) {
    if (i == 4) continue;
    const char c = code[i];
    if (c >= '2' && c <= '9') {
      ++digits;
    } else if (c < 'A' || c > 'Z' || c == 'I' || c == 'O') {
      return false;
    }
  }
  // Exactly two digits over both groups: "ABCD 2F3H" has 2 and 3. The form leaves 28 * 8^2 * 24^6,
  // about 3.4e11, different codes.
  return digits == 2;
}

TEST(ChallengeCodeTest, FormAndFreshness) {
  // Made back to back, within one clock tick: never the same.
  const std::string a = GenerateChallengeCode(), b = GenerateChallengeCode();
  EXPECT_NE(a, b);
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::string c = GenerateChallengeCode();
    ASSERT_TRUE(HasCodeForm(c)) << "got " << c;
    seen.insert(c);
  }
  // Up to nine repeats in 10000 draws pass, so a chance collision cannot fail the test, while a
  // generator with a small range does.
  EXPECT_GT(seen.size(), 9990u) << "codes repeat far more than chance allows";
  const std::string f1 = NewChallengeFolderName(), f2 = NewChallengeFolderName();
  EXPECT_NE(f1, f2);
  EXPECT_EQ(f1.size(), 32u);
  EXPECT_EQ(f1.find_first_not_of("0123456789abcdef"), std::string::npos) << f1;
}

TEST(ChallengeCodeTest, TypedCodes) {
  struct Case {
    const char* typed;
    bool match;
    const char* why;
  } cases[] = {
      {"ABCD 2F3H", true, "as stored"},
      {"abcd 2f3h", true, "lower case"},
      {"abcd-2f3h", true, "a dash for the blank"},
      {"ABCD2F3H", true, "without the blank"},
      {"  ABCD 2F3H \r\n", true, "blanks and a line end around it"},
      {"A-B-C-D 2F3H", true, "dashes anywhere"},
      {"ABCD 2F3J", false, "one character off"},
      {"ABCD 2F3", false, "too short"},
      {"", false, "nothing typed"},
      {" - ", false, "only separators"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChallengeCodeMatches(c.typed, "ABCD 2F3H"), c.match) << c.why;
  }
  // Once separators are dropped both sides are empty and would compare equal, so an empty code
  // needs its own refusal.
  EXPECT_FALSE(ChallengeCodeMatches("", "")) << "a record without a code is never released by no code";
  EXPECT_FALSE(ChallengeCodeMatches("-", " ")) << "nor by separators alone";
}

TEST(ChallengeRecordTest, LayoutAndRoundTrip) {
  const ChallengeRecord r{"bob@remote.org", "john@example.com", "ABCD 2F3H", "192.0.2.7"};
  const std::string bytes = EncodeChallengeRecord(r);
  ASSERT_EQ(bytes.size(), kChallengeRecordSize);
  EXPECT_EQ(bytes[0], static_cast<char>(14));
  EXPECT_EQ(bytes.substr(1, 14), "bob@remote.org");
  EXPECT_EQ(bytes[15], '\0');
  EXPECT_EQ(bytes[256], static_cast<char>(16));
  EXPECT_EQ(bytes.substr(513, 9), "ABCD 2F3H");
  EXPECT_EQ(bytes.substr(769, 9), "192.0.2.7");
  const auto back = DecodeChallengeRecord(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sender, r.sender);
  EXPECT_EQ(back->owner, r.owner);
  EXPECT_EQ(back->code, r.code);
  EXPECT_EQ(back->peer, r.peer);

  // A long value is cut to 255 bytes without splitting a character.
  const std::string long_sender = std::string(254, 'a') + "\xc3\xa9";
  // The sender is 254 + 2 = 256 bytes, one too many. A plain cut at 255 would keep only the first
  // byte of the two-byte character, so the whole character goes and 254 bytes remain.
  const auto cut = DecodeChallengeRecord(EncodeChallengeRecord({long_sender, "", "", ""}));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->sender, std::string(254, 'a'));
  EXPECT_FALSE(DecodeChallengeRecord(bytes.substr(0, 1023)).has_value()) << "a short file is no record";
}

TEST(HeldEnvelopeTest, Parse) {
  struct Case {
    std::string text;
    bool ok;
    std::string sender, recipients;
    int32_t count;
  } cases[] = {
      {"bob@r.org\r\n<a@x.com>;<b@x.com>;\r\n2\r\n", true, "bob@r.org", "<a@x.com>;<b@x.com>;", 2},
      {"bob@r.org\na@x.com;\n1", true, "bob@r.org", "a@x.com;", 1},  // LF lines, no last line end
      {"\r\na@x.com;\r\n1\r\n", true, "", "a@x.com;", 1},              // the null sender
      {"bob@r.org\r\na@x.com;\r\n", false, "", "", 0},                  // no count
      {"bob@r.org\r\na@x.com;\r\n0\r\n", false, "", "", 0},
      {"bob@r.org\r\na@x.com;\r\n-1\r\n", false, "", "", 0},
      {"bob@r.org\r\na@x.com;\r\n99999999999\r\n", false, "", "", 0},
      {"bob@r.org\r\na@x.com;\r\n2x\r\n", false, "", "", 0},
      {"", false, "", "", 0},
  };
  for (const Case& c : cases) {
    const auto env = ParseHeldEnvelope(c.text);
    // ASSERT rather than EXPECT: the lines below dereference the envelope, which must not happen
    // when an accepted case fails to parse.
    ASSERT_EQ(env.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(env->sender, c.sender);
    EXPECT_EQ(env->recipients, c.recipients);
    EXPECT_EQ(env->count, c.count);
    EXPECT_EQ(ParseHeldEnvelope(FormatHeldEnvelope(*env))->recipients, c.recipients) << "round trip";
  }
  // Written through unchanged, these line breaks would push the count off the third line, and the
  // parser would find "x;" in its place.
  HeldEnvelope broken{"a\r\nb", "x;\ny;", 1};
  EXPECT_EQ(ParseHeldEnvelope(FormatHeldEnvelope(broken))->count, 1) << "a value cannot add a line";
  // The NUL is appended as a single char because a string built from a literal would end at it.
  HeldEnvelope controls{std::string("b\x1B[2J") + '\0' + "\x7F@r.org", "<a@x.com>;", 1};
  EXPECT_EQ(FormatHeldEnvelope(controls), "b\\x1B[2J\\x00\\x7F@r.org\r\n<a@x.com>;\r\n1\r\n")
      << "control bytes are shown escaped";
}

class ChallengeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::FreshConfigForTest(dir_.path());
    LoadSpamSettings("", false);
  }
  // Both resets matter to later tests: the state is process-wide and would still name this
  // directory, which is removed when the fixture object is destroyed after this call.
  void TearDown() override {
    ResetSpamSettingsForTest();
    store::TheConfig().Reset();
  }
  base::TempDirForTest dir_;
};

TEST_F(ChallengeFolderTest, NamesStayBelowTheRoot) {
  // Stored paths use backslashes and end in one, whatever the platform. In the table separators
  // are dropped and a run of dots shrinks to one: "../x" becomes "..x", then ".x". A name left as
  // a lone dot is refused.
  const std::string root = base::StoredPath(dir_.path()) + "\\spam\\challenge\\";
  struct Case {
    const char* name;
    std::string path;  // "" refused
  } cases[] = {
      {"", root},  // the root itself
      {"0123abcd", root + "0123abcd\\"},
      {"a\\b", root + "ab\\"},
      {"a/b", root + "ab\\"},
      {"../x", root + ".x\\"},
      {"..\\..\\etc", root + ".etc\\"},
      {".", ""},
      {"..", ""},
      {"...", ""},
      {"\\", ""},
      {"/../", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetChallengeFolderPath(c.name), c.path) << "name \"" << c.name << "\"";
    // The two functions part on the empty name: the first returns the root, the second refuses it,
    // so an operation on one message's folder cannot be handed the root.
    EXPECT_EQ(ChallengeFolderPath(c.name).ok(), !c.path.empty() && *c.name != '\0') << c.name;
  }
  // No operation on a refused name touches the root.
  ASSERT_TRUE(base::ForceDirectories(dir_.path() + "/spam/challenge/keep"));
  // The empty name is included although it has a valid path, since that path is the root holding
  // every challenge folder. The "keep" folder shows whether a call removed anything there.
  for (const char* name : {"", ".", "..", "...", "/"}) {
    EXPECT_FALSE(AuthorizeChallenge(name, "", true)) << name;
    EXPECT_FALSE(DeleteChallengeSender("john@example.com", "bob@remote.org", name)) << name;
  }
  EXPECT_TRUE(base::ExistsForTest(dir_.path() + "/spam/challenge/keep"));
}

// Before the settings name a spam folder nothing is made or removed: a
// relative root would lie in the working folder.
TEST(ChallengeNoSpamFolderTest, EveryNameRefused) {
  // Resets explicitly instead of counting on test order, as an earlier test may have loaded
  // settings.
  ResetSpamSettingsForTest();
  for (const char* name : {"", "abc", "0123456789abcdef0123456789abcdef"}) {
    EXPECT_EQ(GetChallengeFolderPath(name), "") << name;
    EXPECT_FALSE(ChallengeFolderPath(name).ok()) << name;
    EXPECT_FALSE(AuthorizeChallenge(name, "", true)) << name;
  }
}

TEST_F(ChallengeFolderTest, DefaultURL) {
  struct Case {
    std::string server;
    int64_t port;
    std::string want;
  } cases[] = {
      {"mail.example.com", 80, "http://mail.example.com/challenge/"},
      {"mail.example.com", 8080, "http://mail.example.com:8080/challenge/"},
      {std::string(127, 'm'), 80, "http://" + std::string(127, 'm') + "/challenge/"},
  };
  for (const Case& c : cases) {
    // Text setting 11 supplies the host and setting 30 the port. Port 80 is left out of the link
    // while 8080 is written, and a 127-character host must come through whole.
    delivery::SetSettingTextForTest(11, c.server);
    delivery::SetSettingForTest(30, c.port);
    EXPECT_EQ(DefaultChallengeURL(), c.want);
  }
}

}  // namespace
}  // namespace antispam
