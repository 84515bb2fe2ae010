/*
 * Pins down the stamping, rewriting, parsing and reading back of SRS addresses at one fixed noon,
 * so the expected stamps do not depend on the day the tests run. A Python process computes the
 * hashes for the first rewrite checks, which ties the C++ hash to a separate SHA-1 and needs
 * /usr/bin/python3 on the machine. The rewrite table can then fill its expected texts through
 * SrsHash itself. The read-back table gives SrsReverse addresses made by SrsRewrite, altered
 * copies of them and hand-written ones, each with its own secret and time, and expects one status
 * and one address per row.
 */
#include "antispam/sender/srs.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "base/date_time.h"
#include "base/test_support.h"

namespace antispam {
namespace {

// Python's hashlib over secret + stamp + domain + local@forwarder + secret,
// each text on its own line of a file (no shell quoting of the texts).
std::string PythonHash(const std::string& secret, int32_t stamp, const std::string& domain,
                       const std::string& local_at) {
  // Must outlive the Python process, which reads the file below by its path.
  base::TempDirForTest dir;
  const std::string file = dir.path() + "/parts";
  // The script takes the first four lines, so none of the texts may hold a line feed. An empty
  // secret is simply an empty first line and still counts as one.
  base::WriteFileForTest(file, secret + "\n" + std::to_string(stamp) + "\n" + domain + "\n" + local_at + "\n");
  const std::string cmd = "/usr/bin/python3 -c 'import hashlib,sys; s,t,d,l=open(sys.argv[1]).read().split(\"\\n\")[:4];"
                          " print(hashlib.sha1((s+t+d+l+s).encode()).hexdigest())' " + file;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[128] = {};
  // Python prints 40 digits and a line feed, which fits in the buffer. If it prints nothing, the
  // result is an empty string, and the caller's comparison or length check fails.
  std::string out = fgets(buf, sizeof buf, p) ? std::string(buf) : std::string();
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// 2026-12-15 12:00 as a day number: 46371.5.
constexpr base::DateTime kNow = 46371.5;

// The date of kNow is day 20802 since 1970, and 20802 - 20 * 1024 gives stamp 322.
TEST(SrsTest, StampIsTheDayModulo1024AndRepeats) {
  const int32_t s = SrsTimeStamp(kNow);
  EXPECT_EQ(s, (base::DateTimeToUnix(kNow) / 86400) % 1024);
  EXPECT_EQ(SrsTimeStamp(kNow + 1024), s) << "the stamp repeats after 1024 days";
  // The modulo on the expected side matters on the day the stamp is 1023, whose next day is 0.
  EXPECT_EQ(SrsTimeStamp(kNow + 1), (s + 1) % 1024);
  // kNow is noon, so adding 0.4 of a day reaches 21:36 and stays within the same date.
  EXPECT_EQ(SrsTimeStamp(kNow + 0.4), s) << "the time of day does not count";
  // Days before 1970 are negative and C++ remainders keep that sign: -25559 % 1024 is -983, which
  // SrsTimeStamp lifts to 41 by adding 1024 and reducing again.
  const int32_t old = SrsTimeStamp(10.0);  // 1900: before 1970
  EXPECT_GE(old, 0);
  EXPECT_LT(old, 1024);
}

TEST(SrsTest, PlainSenderBecomesSrs0AndThenSrs1WithPythonsHashes) {
  const int32_t s = SrsTimeStamp(kNow);
  const std::string stamp = std::to_string(s);
  const std::string h = PythonHash("s3cret", s, "example.net", "joe@fwd.example");
  // Stops here with Python's output in the message when no hash came back, instead of failing
  // later on long address texts.
  ASSERT_EQ(h.size(), 40u) << h;
  const std::string srs0 = SrsRewrite("s3cret", "<joe@example.net>", "fwd.example", kNow);
  EXPECT_EQ(srs0, "<SRS0=" + h + "=" + stamp + "=example.net=joe@fwd.example>");

  // Forwarded again a day later: the stamp inside is kept, the SRS1 hash
  // covers the stamp, the previous forwarder and local@new forwarder.
  const std::string h2 = PythonHash("s3cret", s, "fwd.example", "joe@second.example");
  const std::string srs1 = SrsRewrite("s3cret", srs0, "second.example", kNow + 1);
  EXPECT_EQ(srs1, "<SRS1=" + h2 + "=fwd.example==" + h + "=" + stamp + "=example.net=joe@second.example>");

  // An SRS1 address changes only its last domain.
  EXPECT_EQ(SrsRewrite("other", srs1, "third.example", kNow + 9),
            "<SRS1=" + h2 + "=fwd.example==" + h + "=" + stamp + "=example.net=joe@third.example>");

  // An empty secret is allowed: the hash covers the other parts alone.
  EXPECT_EQ(SrsRewrite("", "joe@example.net", "fwd.example", kNow),
            "<SRS0=" + PythonHash("", s, "example.net", "joe@fwd.example") + "=" + stamp + "=example.net=joe@fwd.example>");
}

TEST(SrsTest, Table) {
  const std::string stamp = std::to_string(SrsTimeStamp(kNow));
  struct Case {
    std::string sender;
    std::string want;  // {H}: the hash over hash_domain and hash_local_at; {S}: today's stamp
    // The texts SrsHash is given for {H}: the local part is already joined to the new forwarding
    // domain. Both stay empty in rows without {H}.
    std::string hash_domain, hash_local_at;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"<>", "<>", "", "", "the null sender stays"},
      {"", "", "", "", "an empty sender stays"},
      {"srs0=abc=12=example.net=joe@a.example", "<SRS0={H}={S}=a.example=srs0=abc=12=example.net=joe@f.example>",
       "a.example", "srs0=abc=12=example.net=joe@f.example", "lower-case srs0 is a plain sender"},
      {"<a=b@example.net>", "<SRS0={H}={S}=example.net=a=b@f.example>", "example.net", "a=b@f.example",
       "separators in the local part survive"},
      {"SRS0+hh+12+d.example+a-b=c@x.example", "<SRS1={H}=x.example==hh=12=d.example=a-b=c@f.example>", "x.example",
       "a-b=c@f.example", "an SRS0 item runs to its @ whatever separators it holds"},
      {"Joe <joe@example.net>", "<SRS0={H}={S}=example.net=joe@f.example>", "example.net", "joe@f.example",
       "a display name goes"},
  };
  for (const Case& c : cases) {
    std::string want = c.want;
    // An SRS1 hash covers the stamp carried in the SRS0 address, not today's. The "SRS0+" row
    // carries 12, so its hash is made with 12, while the other rows use the stamp of kNow.
    const int32_t hash_stamp = c.sender.rfind("SRS0+", 0) == 0 ? 12 : SrsTimeStamp(kNow);
    if (size_t at = want.find("{H}"); at != std::string::npos) {
      want.replace(at, 3, SrsHash("k", hash_stamp, c.hash_domain, c.hash_local_at));
    }
    if (size_t at = want.find("{S}"); at != std::string::npos) want.replace(at, 3, stamp);
    EXPECT_EQ(SrsRewrite("k", c.sender, "f.example", kNow), want) << c.why;
  }
}

TEST(SrsTest, ParseAndRecognise) {
  EXPECT_TRUE(IsSrsAddress("<SRS0=h=1=d=l@f>"));
  EXPECT_TRUE(IsSrsAddress("SRS1+x"));
  EXPECT_FALSE(IsSrsAddress("SRS2=x"));
  EXPECT_FALSE(IsSrsAddress("srs0=x"));
  // Four characters are too few: a separator must follow the digit.
  EXPECT_FALSE(IsSrsAddress("SRS0"));
  SrsAddress p;
  // The first split stops at four items: "SRS1", "H2", "F" and "=H=77=D=L@G". Dropping the leading
  // "=" of the last and putting "SRS0=" before it gives "SRS0=H=77=D=L@G", which is then split
  // like any SRS0 address.
  ASSERT_TRUE(ParseSrsAddress("<SRS1=H2=F==H=77=D=L@G>", p));
  EXPECT_FALSE(p.srs0);
  EXPECT_EQ(p.srs1_hash, "H2");
  EXPECT_EQ(p.first_forwarder, "F");
  EXPECT_EQ(p.hash, "H");
  EXPECT_EQ(p.stamp, 77);
  EXPECT_EQ(p.sender_domain, "D");
  EXPECT_EQ(p.local_part, "L");
  EXPECT_EQ(p.domain, "G");
  // Reuses the filled `p` on purpose: ParseSrsAddress resets it first, so local_part and domain
  // must now be those of the plain address.
  ASSERT_FALSE(ParseSrsAddress("joe@example.net", p));
  EXPECT_EQ(p.local_part, "joe");
  EXPECT_EQ(p.domain, "example.net");
  // Truncated forms give parts, never a fault.
  for (const char* s : {"SRS0=", "SRS1=", "SRS1=a", "SRS1=a=b", "SRS0=a=b=c", "SRS1===="}) {
    // Only the tag and its separator decide the result, so missing items leave their fields at the
    // defaults and still return true.
    EXPECT_TRUE(ParseSrsAddress(s, p)) << s;
    EXPECT_FALSE(SrsRewrite("k", s, "f", kNow).empty()) << s;
  }
}

// Reading back: what SrsRewrite wrote with the secret resolves while its
// stamp is at most 21 days old; anything else names why it does not.
TEST(SrsTest, ReverseTable) {
  const std::string key = "s3cret";
  const std::string srs0 = SrsRewrite(key, "<joe@example.net>", "fwd.example", kNow);
  // Drops the angle brackets, so positions can be counted from the "S" of the tag.
  const std::string srs0_bare = srs0.substr(1, srs0.size() - 2);
  const std::string today = std::to_string(SrsTimeStamp(kNow));
  // "hh" is no real hash. It still resolves, because reading back an SRS1 address verifies only
  // the outer hash and leaves the inner one to the first forwarder.
  const std::string srs1 = SrsRewrite(key, "<SRS0=hh=" + today + "=first.example=joe@a.example>", "fwd.example", kNow);
  // Rewriting to SRS1 keeps the carried stamp, so this address is already 30 days old when made
  // and its outer hash is still correct. Only the age check can refuse it.
  const std::string srs1_old = SrsRewrite(key, "<SRS0=hh=" + std::to_string(SrsTimeStamp(kNow - 30)) +
                                                   "=first.example=joe@a.example>", "fwd.example", kNow);
  // Changes the first match only, and returns the text as it was when `from` is absent, so a row
  // must name a piece that really occurs in its address.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  auto upper_hash = [](std::string s) {
    for (size_t i = 5; i < 45 && i < s.size(); ++i) s[i] = static_cast<char>(std::toupper(s[i]));
    return s;
  };
  // "SRS0=" takes five characters, and the 40 hex digits follow.
  const std::string hash = srs0_bare.substr(5, 40);
  // Swaps the last digit for one that surely differs: "0" becomes "1", anything else becomes "0".
  // The length stays 40, so the comparison of digits refuses it and not the length check.
  const std::string forged = hash.substr(0, 39) + (hash.back() == '0' ? "1" : "0");
  struct Case {
    std::string address;
    std::string secret;
    base::DateTime now;
    SrsReverseStatus want;
    std::string want_address;
    const char* why;
  };
  // SrsReverse checks the secret, then the form, then the hash, then the age, and a row gets the
  // status of the first check it fails. So "a;b" is kMalformed although its hash is right. Age
  // counts modulo 1024: one day before the stamp gives -1, which wraps to 1023 and is over 21,
  // while 1024 days later gives 0 and resolves again. A stamp written "0322" fails because the
  // address is rebuilt with "322" and compared with the text received.
  const std::vector<Case> cases = {
      {srs0, key, kNow, SrsReverseStatus::kResolved, "joe@example.net", "made today"},
      {srs0_bare, key, kNow, SrsReverseStatus::kResolved, "joe@example.net", "without brackets"},
      {srs0, key, kNow + 21, SrsReverseStatus::kResolved, "joe@example.net", "21 days later"},
      {srs0, key, kNow + 22, SrsReverseStatus::kExpired, "", "22 days later"},
      {srs0, key, kNow - 1, SrsReverseStatus::kExpired, "", "a stamp from the future"},
      {srs0, key, kNow + 1024, SrsReverseStatus::kResolved, "joe@example.net", "the stamp repeats after 1024 days"},
      {upper_hash(srs0), key, kNow, SrsReverseStatus::kResolved, "joe@example.net", "the hash in upper case"},
      {replace(srs0, hash, forged), key, kNow, SrsReverseStatus::kBadHash, "", "one digit of the hash changed"},
      {srs0, "other", kNow, SrsReverseStatus::kBadHash, "", "another secret"},
      {replace(srs0, "=example.net=", "=example.org="), key, kNow, SrsReverseStatus::kBadHash, "", "another domain"},
      {replace(srs0, "=joe@", "=ann@"), key, kNow, SrsReverseStatus::kBadHash, "", "another local part"},
      {replace(srs0, "@fwd.example", "@other.example"), key, kNow, SrsReverseStatus::kBadHash, "",
       "another forwarding domain"},
      {srs0, "", kNow, SrsReverseStatus::kNoSecret, "", "no secret: anyone could make the hash"},
      {SrsRewrite("", "<joe@example.net>", "fwd.example", kNow), "", kNow, SrsReverseStatus::kNoSecret, "",
       "made without a secret"},
      {srs1, key, kNow, SrsReverseStatus::kResolved, "SRS0=hh=" + today + "=first.example=joe@a.example",
       "SRS1 goes back to its SRS0 form at the first forwarder"},
      {srs1_old, key, kNow, SrsReverseStatus::kExpired, "", "SRS1 carrying an old stamp"},
      {replace(srs1, "=a.example==", "=b.example=="), key, kNow, SrsReverseStatus::kBadHash, "",
       "SRS1 with another first forwarder"},
      {SrsRewrite(key, "<a=b@example.net>", "fwd.example", kNow), key, kNow, SrsReverseStatus::kResolved,
       "a=b@example.net", "a separator in the local part"},
      {replace(srs0, "SRS0=", "SRS0+"), key, kNow, SrsReverseStatus::kMalformed, "", "another separator"},
      {replace(srs0, "=" + today + "=", "=0" + today + "="),
       key, kNow, SrsReverseStatus::kMalformed, "", "a stamp with a leading zero"},
      {SrsRewrite(key, "<postmaster>", "fwd.example", kNow), key, kNow, SrsReverseStatus::kMalformed, "",
       "no domain to go back to"},
      {SrsRewrite(key, "<a;b@example.net>", "fwd.example", kNow), key, kNow, SrsReverseStatus::kMalformed, "",
       "a list separator in what it holds"},
      {SrsRewrite(key, "<joe@a@example.net>", "fwd.example", kNow), key, kNow, SrsReverseStatus::kMalformed, "",
       "an @ in the domain it holds"},
      {SrsRewrite(key, "<SRS0=h\x01@h=" + today + "=first.example=joe@a.example>", "fwd.example", kNow), key, kNow,
       SrsReverseStatus::kMalformed, "", "SRS1 carrying a control character and an @ in the SRS0 hash"},
      {"SRS0=", key, kNow, SrsReverseStatus::kMalformed, "", "a bare tag"},
      {"SRS1====", key, kNow, SrsReverseStatus::kMalformed, "", "empty SRS1 items"},
      {"joe@fwd.example", key, kNow, SrsReverseStatus::kNotSrs, "", "a plain address"},
      {"srs0=" + srs0_bare.substr(5), key, kNow, SrsReverseStatus::kNotSrs, "", "the tag in lower case"},
  };
  for (const Case& c : cases) {
    // The valid days are left to the default of 21, which the rows at 21 and 22 days rely on.
    const SrsReversal got = SrsReverse(c.secret, c.address, c.now);
    EXPECT_EQ(got.status, c.want) << c.why << ": got " << SrsReverseStatusText(got.status) << ", want "
                                  << SrsReverseStatusText(c.want) << " for " << c.address;
    // Rows that do not resolve expect an empty address, so a refused address can never carry a
    // target for the bounce.
    EXPECT_EQ(got.address, c.want_address) << c.why;
  }
}

}  // namespace
}  // namespace antispam
