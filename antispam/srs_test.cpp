/*
 * Checks how a sender address is turned into SRS0 and SRS1 form and taken apart again. Expected
 * stamps derive from one fixed time, so the results do not change with the day of the run. The
 * digest is compared with Python's hashlib in one test; the table test then takes its hashes from
 * SrsHash itself, so it covers the layout of the address and the choice of hashed parts rather
 * than the digest.
 */
#include "antispam/srs.h"

#include <gtest/gtest.h>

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
  base::TempDirForTest dir;
  const std::string file = dir.path() + "/parts";
  // The texts are split at line ends again, so none may hold one; an empty secret still gives its
  // own empty first line and keeps the other three in place.
  base::WriteFileForTest(file, secret + "\n" + std::to_string(stamp) + "\n" + domain + "\n" + local_at + "\n");
  // The slice [:4] drops the empty fifth item that follows the last line end. The file path goes
  // to the shell unquoted, so the temporary folder's path must hold no blanks.
  const std::string cmd = "/usr/bin/python3 -c 'import hashlib,sys; s,t,d,l=open(sys.argv[1]).read().split(\"\\n\")[:4];"
                          " print(hashlib.sha1((s+t+d+l+s).encode()).hexdigest())' " + file;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[128] = {};
  std::string out = fgets(buf, sizeof buf, p) ? std::string(buf) : std::string();
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// 2026-12-15 12:00 as a day number: 46371.5.
constexpr base::DateTime kNow = 46371.5;

TEST(SrsTest, StampIsTheDayModulo1024AndRepeats) {
  // 15 December 2026 is day 20802 counted from 1 January 1970, and 20802 - 20 * 1024 gives the
  // stamp 322.
  const int32_t s = SrsTimeStamp(kNow);
  EXPECT_EQ(s, (base::DateTimeToUnix(kNow) / 86400) % 1024);
  EXPECT_EQ(SrsTimeStamp(kNow + 1024), s) << "the stamp repeats after 1024 days";
  EXPECT_EQ(SrsTimeStamp(kNow + 1), (s + 1) % 1024);
  EXPECT_EQ(SrsTimeStamp(kNow + 0.4), s) << "the time of day does not count";
  // Days before 1970 count as negative, and % in C++ keeps the sign of the dividend, so a bare
  // remainder could fall below 0; the range is what is tested here, not a value.
  const int32_t old = SrsTimeStamp(10.0);  // 1900: before 1970
  EXPECT_GE(old, 0);
  EXPECT_LT(old, 1024);
}

TEST(SrsTest, PlainSenderBecomesSrs0AndThenSrs1WithPythonsHashes) {
  const int32_t s = SrsTimeStamp(kNow);
  const std::string stamp = std::to_string(s);
  const std::string h = PythonHash("s3cret", s, "example.net", "joe@fwd.example");
  // A failed Python run yields a text of another length, so the test stops here and prints it.
  ASSERT_EQ(h.size(), 40u) << h;
  const std::string srs0 = SrsRewrite("s3cret", "<joe@example.net>", "fwd.example", kNow);
  EXPECT_EQ(srs0, "<SRS0=" + h + "=" + stamp + "=example.net=joe@fwd.example>");

  // Forwarded again a day later: the stamp inside is kept, the SRS1 hash
  // covers the stamp, the previous forwarder and local@new forwarder.
  const std::string h2 = PythonHash("s3cret", s, "fwd.example", "joe@second.example");
  // A stamp made afresh at this time would be 323, so a kept 322 can be told from a new one.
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
    // The SRS0+ row carries its own stamp 12, which the SRS1 hash covers; the rows that get {H}
    // from a plain sender are hashed with today's stamp.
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
  EXPECT_FALSE(IsSrsAddress("SRS0"));
  SrsAddress p;
  ASSERT_TRUE(ParseSrsAddress("<SRS1=H2=F==H=77=D=L@G>", p));
  EXPECT_FALSE(p.srs0);
  EXPECT_EQ(p.srs1_hash, "H2");
  EXPECT_EQ(p.first_forwarder, "F");
  EXPECT_EQ(p.hash, "H");
  EXPECT_EQ(p.stamp, 77);
  EXPECT_EQ(p.sender_domain, "D");
  EXPECT_EQ(p.local_part, "L");
  EXPECT_EQ(p.domain, "G");
  // p still holds the parts of the SRS1 address, so the two checks below also show that a failed
  // parse stores the plain address's own parts.
  ASSERT_FALSE(ParseSrsAddress("joe@example.net", p));
  EXPECT_EQ(p.local_part, "joe");
  EXPECT_EQ(p.domain, "example.net");
  // Truncated forms give parts, never a fault.
  for (const char* s : {"SRS0=", "SRS1=", "SRS1=a", "SRS1=a=b", "SRS0=a=b=c", "SRS1===="}) {
    EXPECT_TRUE(ParseSrsAddress(s, p)) << s;
    EXPECT_FALSE(SrsRewrite("k", s, "f", kNow).empty()) << s;
  }
}

}  // namespace
}  // namespace antispam
