#include "store/logins/authentication.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/crypto/md5.h"
#include "base/date_time.h"
#include "base/files/paths.h"
#include "base/test_support.h"
#include "store/accounts/account_cache.h"
#include "store/accounts/account_file.h"
#include "store/accounts/groups.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/config_hold.h"
#include "store/config/db_library.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"

namespace store {
namespace {

using base::ExistsForTest;
using base::ReadFileForTest;
using base::UnhexForTest;
using base::WriteFileForTest;
using std::chrono::milliseconds;

// --- the method table --------------------------------------------------------

// RFC 2831 section 4.
const char kSaslChallenge[] =
    "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,charset=utf-8";
const char kSaslAnswer[] =
    "charset=utf-8,username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",nc=00000001,"
    "cnonce=\"OA6MHXh6VqTrRk\",digest-uri=\"imap/elwood.innosoft.com\","
    "response=d388dad90d4bbd760a152321f2143af7,qop=auth";

// The HTTP-style digest of the REGISTER method over the parameters of the
// example of RFC 2617 section 3.5 (user "Mufasa", password "Circle Of
// Life"). The response, MD5(HA1 ":" nonce ":" MD5("REGISTER:/dir/index.html"))
// with the RFC's published HA1 939e7578ed9e3c518a452acee763bce9, was
// computed apart from this code with Python's hashlib.
const char kHttpChallenge[] =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
std::string HttpAnswer(const std::string& response) {
  return "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
         "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"" +
         response + "\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
}

TEST(AuthenticationMethodTable, PublishedVectors) {
  // MS-NLMP 4.2.2: password "Password", server challenge 0123456789abcdef.
  const std::string ntlm_challenge = UnhexForTest("0123456789abcdef");
  const std::string ntlm_answer = UnhexForTest(
      "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13"
      "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
  struct Case {
    int32_t method;
    std::string answer, challenge, password;
    bool want;
    const char* reason = "";
  };
  const Case cases[] = {
      {kAuthPlain, "tanstaaf", "", "tanstaaf", true},
      {kAuthPlain, "Tanstaaf", "", "tanstaaf", false, "plain passwords keep their case"},
      {kAuthPlain, "tanstaaf ", "", "tanstaaf", false, "nothing is trimmed"},
      {kAuthPlain, "", "", "", false, "an empty password opens no account"},
      // RFC 1939 (APOP): MD5 of the greeting's timestamp and the secret.
      {kAuthMD5, "c4c9334bac560ecc979e58001b3e22fb", "<1896.697170952@dbc.mtview.ca.us>", "tanstaaf", true},
      {kAuthMD5, "C4C9334BAC560ECC979E58001B3E22FB", "<1896.697170952@dbc.mtview.ca.us>", "tanstaaf", false,
       "an upper-case digest fails"},
      {kAuthMD5, "900150983cd24fb0d6963f7d28e17f72", "a", "bc", true, "RFC 1321: MD5(\"abc\")"},
      {kAuthMD5, "900150983cd24fb0d6963f7d28e17f72", "ab", "bc", false},
      {kAuthMD5, "", "", "", false, "an empty digest"},
      // RFC 2195. The RFC's text shows the challenge with ".com", but its
      // digest is that of ".net" (as Python's hmac confirms; the ".com" form
      // gives da8568ed2db4dbfaeec1cc52bd269ccf).
      {kAuthCramMD5, "b913a602c7eda7a495b4e6e7334d3890", "<1896.697170952@postoffice.reston.mci.net>",
       "tanstaaftanstaaf", true},
      {kAuthCramMD5, "da8568ed2db4dbfaeec1cc52bd269ccf", "<1896.697170952@postoffice.reston.mci.com>",
       "tanstaaftanstaaf", true, "the challenge as the RFC's Base64 text spells it"},
      {kAuthCramMD5, "b913a602c7eda7a495b4e6e7334d3890", "<1896.697170952@postoffice.reston.mci.com>",
       "tanstaaftanstaaf", false},
      {kAuthCramMD5, "B913A602C7EDA7A495B4E6E7334D3890", "<1896.697170952@postoffice.reston.mci.net>",
       "tanstaaftanstaaf", false, "lower-case hex only"},
      {kAuthCramMD5, "b913a602c7eda7a495b4e6e7334d3890", "<1896.697170952@postoffice.reston.mci.net>",
       "tanstaaftanstaag", false},
      {kAuthNTLM, ntlm_answer, ntlm_challenge, "Password", true},
      {kAuthNTLM, ntlm_answer.substr(0, 24), ntlm_challenge, "Password", true, "the LM response alone"},
      {kAuthNTLM, ntlm_answer, ntlm_challenge, "password", false, "the NT part keeps the case"},
      {kAuthDigestMD5, kSaslAnswer, kSaslChallenge, "secret", true},
      {kAuthDigestMD5, kSaslAnswer, kSaslChallenge, "Secret", false},
      {kAuthDigestMD5, kSaslAnswer, "nonce=\"other\"", "secret", false, "another nonce"},
      // FIPS 180: SHA-1("abc"), compared in lower case.
      {kAuthSHA1, "a9993e364706816aba3e25717850c26c9cd0d89d", "ab", "c", true},
      {kAuthSHA1, "A9993E364706816ABA3E25717850C26C9CD0D89D", "ab", "c", false, "the lower-cased form is expected"},
      {kAuthSHA1, "a9993e364706816aba3e25717850c26c9cd0d89d", "ab", "d", false},
      // RFC 2289 appendix C (MD5).
      {kAuthOneTime, "BAIL TUFT BITS GANG CHEF THY", "TeSt 99", "This is a test.", true},
      {kAuthOneTime, "50FE1962C4965880", "TeSt 99", "This is a test.", true, "the hex form"},
      {kAuthOneTime, "bail tuft  bits gang chef thy", "  TeSt    99  extra", "This is a test.", true,
       "runs of blanks; later words ignored"},
      {kAuthOneTime, "FULL PEW DOWN ONCE MORT ARC", "alpha1 0", "AbCdEfGhIjK", true, "count 0"},
      {kAuthOneTime, "BAIL TUFT BITS GANG CHEF THY", "TeSt 98", "This is a test.", false},
      {kAuthOneTime, "BAIL TUFT BITS GANG CHEF THY", "TeSt +99", "This is a test.", false, "not a plain number"},
      {kAuthOneTime, "BAIL TUFT BITS GANG CHEF THY", "TeSt 4294967395", "This is a test.", false,
       "past 32 bits, never wrapped to 99"},
      {kAuthOneTime, "BAIL TUFT BITS GANG CHEF THY", "TeSt", "This is a test.", false, "no count"},
      {kAuthHttpDigest, HttpAnswer("731069449d29ae4d13a1affe4b67ff03"), kHttpChallenge, "Circle Of Life", true},
      {kAuthHttpDigest, HttpAnswer("6629fae49393a05397450978507c4ef1"), kHttpChallenge, "Circle Of Life", false,
       "the RFC's own response is for GET with qop, not REGISTER"},
      {kAuthHttpDigest, HttpAnswer("731069449d29ae4d13a1affe4b67ff03"), kHttpChallenge, "Circle of Life", false},
      {kAuthHttpDigest, kSaslAnswer, kSaslChallenge, "secret", false, "the SASL form is no HTTP digest"},
      {8, "tanstaaf", "", "tanstaaf", false, "an unknown method"},
      {-1, "tanstaaf", "", "tanstaaf", false, "an unknown method"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckAuthResponse(c.method, c.answer, c.challenge, c.password), c.want)
        << "method " << c.method << " answer " << base::ShowForTest(c.answer) << " (" << c.reason << "): got "
        << !c.want << ", want " << c.want;
  }
}

TEST(AuthenticationMethodTable, MethodNamesAndLoginSeparators) {
  const std::pair<const char*, int32_t> names[] = {
      {"MD5", kAuthMD5}, {"md5", kAuthMD5},     {"SHA1", kAuthSHA1},  {"Cram-Md5", kAuthCramMD5}, {"PLAIN", kAuthPlain},
      {"", kAuthPlain},  {"SHA-1", kAuthPlain}, {"NTLM", kAuthPlain}, {" MD5", kAuthPlain},
  };
  for (const auto& [name, want] : names) {
    EXPECT_EQ(ParseAuthMethod(name), want) << "\"" << name << "\": got " << ParseAuthMethod(name) << ", want " << want;
  }
  EXPECT_EQ(NormalizeLoginSeparators("a%b&c/d@e"), "a@b@c@d@e");
  EXPECT_EQ(NormalizeLoginSeparators(""), "");
}

// --- "login.dat" -------------------------------------------------------------

TEST(AuthenticationLoginFile, LayoutBothWays) {
  const LoginFailures f{3, 46037.5};
  const std::string bytes = EncodeLoginFailures(f);
  ASSERT_EQ(bytes.size(), kLoginFailuresSize);
  EXPECT_EQ(base::HexForTest(bytes),
            "03000000"            // count
            "00000000"            // reserved
            "00000000b07ae640"    // 46037.5 as a little-endian double
            "0000000000000000");  // reserved
  EXPECT_EQ(DecodeLoginFailures(bytes), f);
  EXPECT_FALSE(DecodeLoginFailures(bytes.substr(0, 23)).has_value());
  EXPECT_FALSE(DecodeLoginFailures(bytes + "x").has_value());
}

// --- the fixture -------------------------------------------------------------

struct AccountSpec {
  std::string aliases;
  std::string mailbox;
  std::string password;
  uint8_t auth_mode = kAuthModeRecord;
  std::string auth_value = "";
  uint8_t kind = kUserAccount;
  uint16_t inactive_days = 0;
  std::string folder = "";  // below "box\\"; the mailbox name when empty
};

// What one AuthenticateAccount call gave, and the fake time it took.
struct Outcome {
  bool ok;
  std::string domain;
  UserRecord record;
  int64_t waited_ms;
  double started;  // the wall time when the call began (day number)
};

// One call of an outside keeper, as the fakes saw it.
struct KeeperCall {
  std::string text;  // "user|domain|password" or "host|port|bind|password"
  friend bool operator==(const KeeperCall&, const KeeperCall&) = default;
};

class AuthenticationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreshConfigForTest(dir_.path());
    SetSetting(76, 0);   // loads leave the processor affinity alone
    SetSetting(117, 1);  // the file store
    SetText(23, base::StoredPath(dir_.path() + "/mail") + "\\");
    for (const char* d : {"example.com", "other.org", "bound.net"}) ASSERT_TRUE(AddDomainEntry(d));
    ResizeCache(16);
    previous_checks_ = SetExternalPasswordChecks(FakeKeepers());
  }
  void TearDown() override {
    SetExternalPasswordChecks(previous_checks_);
    ResizeCache(kInitialCacheCount);
    TheConfig().Reset();
  }

  static void ResizeCache(int32_t accounts) {
    SetConfiguredCacheCounts(0, 0);
    SizeCaches();
    SetConfiguredCacheCounts(accounts, accounts);
    SizeCaches();
  }
  static void SetSetting(int32_t id, int64_t value) {
    const base::FieldDef* f = SettingsRecord::FieldById(id);
    ASSERT_NE(f, nullptr) << id;
    TheConfig().WriteSettings([&](SettingsRecord& s) { return s.Set(*f, value); });
  }
  static void SetText(int32_t id, const std::string& value) {
    const base::FieldDef* f = SettingsRecord::FieldById(id);
    ASSERT_NE(f, nullptr) << id;
    TheConfig().WriteSettings([&](SettingsRecord& s) { return s.Set(*f, value); });
  }

  ExternalPasswordChecks FakeKeepers() {
    ExternalPasswordChecks c;
    c.system_logon = [this](std::string_view user, std::string_view domain, std::string_view password) {
      keeper_calls_.push_back({std::string(user) + "|" + std::string(domain) + "|" + std::string(password)});
      if (during_check_) during_check_();
      return password == keeper_password_;
    };
    c.directory_bind = [this](std::string_view host, uint16_t port, std::string_view bind, std::string_view password) {
      keeper_calls_.push_back(
          {std::string(host) + "|" + std::to_string(port) + "|" + std::string(bind) + "|" + std::string(password)});
      if (during_check_) during_check_();
      return password == keeper_password_;
    };
    return c;
  }

  static UserRecord MakeAccount(const AccountSpec& a) {
    UserRecord r;
    r.SetByte(user_offset::kAccountType, a.kind);
    r.SetText(user_offset::kAliases, kAliasesCapacity, a.aliases);
    if (a.kind != kUserAccount) return r;
    r.SetText(user_offset::kMailbox, kMailboxCapacity, a.mailbox);
    r.SetPassword(a.password);
    r.SetByte(user_offset::kAuthMode, a.auth_mode);
    r.SetText(user_offset::kAuthModeValue, 116, a.auth_value);
    r.SetText(user_offset::kMailboxFolder, kMailboxFolderCapacity,
              "box\\" + (a.folder.empty() ? a.mailbox : a.folder) + "\\");
    r.SetU32(user_offset::kExpiresIfInactive, static_cast<uint32_t>(a.inactive_days) << 16);
    return r;
  }
  void Store(int32_t domain, const AccountSpec& a) {
    UserRecord r = MakeAccount(a);
    ASSERT_TRUE(WriteUserRecord(domain, r, -1, false)) << a.aliases;
  }
  // Every record of the domain, as stored.
  static std::vector<UserRecord> Records(int32_t domain) {
    std::vector<UserRecord> out;
    UserRecord r;
    const int32_t n = ReadUserRecord(domain, r, 0);
    for (int32_t i = 0; i < n; ++i) {
      EXPECT_GT(ReadUserRecord(domain, r, i), i);
      out.push_back(r);
    }
    return out;
  }

  Outcome Auth(const std::string& login, const std::string& password, int32_t method = kAuthPlain,
               const std::string& challenge = "", const std::string& ip = "", bool use_cache = true,
               bool require_domain = false, bool no_delay = false) {
    const UserRecord sentinel = MakeAccount({"untouched", "untouched", "x"});
    Outcome o{false, challenge, sentinel, 0, base::LocalNow()};
    const auto before = clock_.MonotonicNow();
    o.ok = AuthenticateAccount(method, login, password, o.record, o.domain, ip, no_delay, use_cache, require_domain);
    o.waited_ms = std::chrono::duration_cast<milliseconds>(clock_.MonotonicNow() - before).count();
    if (!o.ok) {
      EXPECT_EQ(o.record, sentinel) << login << ": a refusal leaves the record";
      EXPECT_EQ(o.domain, challenge) << login << ": a refusal leaves the domain text";
    }
    return o;
  }

  std::string Box(const std::string& mailbox) const { return dir_.path() + "/mail/box/" + mailbox; }
  std::optional<LoginFailures> Failures(const std::string& mailbox) const {
    const std::string path = Box(mailbox) + "/login.dat";
    if (!ExistsForTest(path)) return std::nullopt;
    return DecodeLoginFailures(ReadFileForTest(path));
  }

  base::TempDirForTest dir_;
  base::ScopedTz tz_{"UTC0"};
  base::ManualClock clock_;
  base::ScopedClock use_clock_{clock_};
  ExternalPasswordChecks previous_checks_;
  std::vector<KeeperCall> keeper_calls_;
  std::string keeper_password_ = "outside";
  std::function<void()> during_check_;
};

// Accounts of the login-form tests.
class AuthenticationLoginTest : public AuthenticationTest {
 protected:
  void SetUp() override {
    AuthenticationTest::SetUp();
    Store(0, {"john;j.doe", "john", "pw-john"});
    Store(0, {"ann", "ann@example.com", "pw-ann"});
    Store(0, {"staff", "staff", "pw-staff", kAuthModeRecord, "", kMailingList});
    Store(0, {"off", "off", "pw-off", kAuthModeDisabled});
    Store(1, {"john", "john", "pw-johnny"});
    Store(1, {"carl", "carl@example.com", "pw-carl"});
    Store(1, {"zed", "zed@nowhere.test", "pw-zed"});
    Store(1, {"kim;kimberly", "kim.o", "pw-kim"});
  }
};

TEST_F(AuthenticationLoginTest, LoginForms) {
  struct Case {
    std::string login, password;
    std::string want_domain;  // "" = refused
    std::string want_alias = "";
    int setting115 = 0, setting121 = 0;
    bool require_domain = false;
    const char* reason = "";
  };
  const Case cases[] = {
      {"john", "pw-john", "example.com", "john;j.doe", 0, 0, false, "by mailbox name, first domain"},
      {"  JOHN\t", "pw-john", "example.com", "john;j.doe", 0, 0, false, "trimmed and lower-cased"},
      {"john", "pw-johnny", "other.org", "john", 0, 0, false, "all domains: the first whose password matches"},
      {"john", "PW-JOHN", "", "", 0, 0, false, "the password keeps its case"},
      {"j.doe", "pw-john", "", "", 0, 0, false, "an alias is no mailbox name"},
      {"ann@example.com", "pw-ann", "example.com", "ann", 0, 0, false, "a known domain: mailbox = whole login"},
      {"carl@example.com", "pw-carl", "other.org", "carl", 0, 0, false, "then every domain"},
      {"zed@nowhere.test", "pw-zed", "", "", 0, 0, false, "an unknown domain searches nothing"},
      {"staff", "pw-staff", "", "", 0, 0, false, "a mailing list never logs in"},
      {"off", "pw-off", "", "", 0, 0, false, "AuthMode 3 never logs in"},
      {"j.doe@example.com", "pw-john", "example.com", "john;j.doe", 1, 0, false, "115: alias + domain"},
      {"J.Doe@Example.COM", "pw-john", "example.com", "john;j.doe", 1, 0, false, "115: any letter case"},
      {"john@other.org", "pw-johnny", "other.org", "john", 1, 0, false, "115: the named domain"},
      {"john@other.org", "pw-john", "", "", 1, 0, false, "115: the named domain only"},
      {"kimberly@other.org", "pw-kim", "other.org", "kim;kimberly", 1, 0, false, "115: any alias"},
      {"john", "pw-john", "", "", 1, 0, false, "115: a login without domain"},
      {"ann@example.com", "pw-ann", "example.com", "ann", 1, 0, false, "115: the alias, not the mailbox"},
      {"carl@example.com", "pw-carl", "", "", 1, 0, false, "115: no second pass"},
      {"john;ann@example.com", "pw-ann", "", "", 1, 0, false, "115: a list is no alias"},
      {"j.doe@example.com", "pw-john", "example.com", "john;j.doe", 0, 0, true, "required by the caller"},
      {"john", "pw-john", "", "", 0, 0, true, "required by the caller, no domain"},
      {"ann%example.com", "pw-ann", "", "", 0, 0, false, "121 off: '%' is part of the name"},
      {"ann%example.com", "pw-ann", "example.com", "ann", 0, 1, false, "121: '%' for '@'"},
      {"ann&example.com", "pw-ann", "example.com", "ann", 0, 1, false, "121: '&' for '@'"},
      {"ann/example.com", "pw-ann", "example.com", "ann", 0, 1, false, "121: '/' for '@'"},
      {"j.doe%example.com", "pw-john", "example.com", "john;j.doe", 1, 1, false, "121 with 115"},
  };
  for (bool use_cache : {false, true}) {
    // Twice with the cache: the second round is answered from it.
    for (int round = 0; round < (use_cache ? 2 : 1); ++round) {
      for (const Case& c : cases) {
        SetSetting(115, c.setting115);
        SetSetting(121, c.setting121);
        const std::string where = "\"" + c.login + "\" (" + c.reason + (use_cache ? ", cache round " : ", no cache") +
                                  (use_cache ? std::to_string(round) : "") + ")";
        const Outcome o = Auth(c.login, c.password, kAuthPlain, "", "", use_cache, c.require_domain);
        ASSERT_EQ(o.ok, !c.want_domain.empty()) << where;
        if (!o.ok) {
          EXPECT_EQ(o.waited_ms, 3000) << where << ": a refusal waits 3 s";
          continue;
        }
        EXPECT_EQ(o.domain, c.want_domain) << where;
        EXPECT_EQ(o.record.Aliases(), c.want_alias) << where;
        EXPECT_EQ(o.waited_ms, 0) << where;
      }
    }
  }
}

TEST_F(AuthenticationLoginTest, ChallengeMethodsFindTheAccount) {
  Store(0, {"tim", "tim", "tanstaaftanstaaf"});
  Store(0, {"otp", "otp", "This is a test."});
  struct Case {
    int32_t method;
    std::string login, answer, challenge;
    bool want;
  };
  const Case cases[] = {
      {kAuthCramMD5, "tim", "b913a602c7eda7a495b4e6e7334d3890", "<1896.697170952@postoffice.reston.mci.net>", true},
      {kAuthCramMD5, "tim", "b913a602c7eda7a495b4e6e7334d3890", "<1896.697170952@postoffice.reston.mci.org>", false},
      {kAuthMD5, "john", base::MD5Str("<1.2@x>pw-john", true), "<1.2@x>", true},
      {kAuthMD5, "john", base::UpperAscii(base::MD5Str("<1.2@x>pw-john", true)), "<1.2@x>", false},
      {kAuthOneTime, "otp", "BAIL TUFT BITS GANG CHEF THY", "TeSt 99", true},
      {kAuthOneTime, "otp", "BAIL TUFT BITS GANG CHEF THY", "TeSt 98", false},
      {kAuthMD5, "off", base::MD5Str("<1.2@x>pw-off", true), "<1.2@x>", false},
  };
  for (const Case& c : cases) {
    const Outcome o = Auth(c.login, c.answer, c.method, c.challenge);
    EXPECT_EQ(o.ok, c.want) << "method " << c.method << " " << c.login << " " << c.challenge;
    if (o.ok) {
      EXPECT_EQ(o.domain, "example.com") << "the challenge is replaced by the domain";
    }
  }
}

// A login by alias and domain (setting 115) names the account whose alias
// list holds the alias as the store answers it (IsAliasMemberOf): also
// through a group the list names that holds the alias's address in the
// domain; not through a group that holds only the bare alias (groups hold
// addresses: the store answers "no member"), nor one that holds neither.
// Beside the plain alias.
TEST_F(AuthenticationTest, ALoginByAliasFindsTheAccountThroughAGroupAsTheStoreDoes) {
  base::WriteFileForTest(dir_.path() + "/config/groups.dat",
                         "[byaddress]\r\nold.ann@example.com\r\n\r\n"
                         "[bare]\r\nold.bob\r\n\r\n"
                         "[neither]\r\nold.cid@other.org\r\nsomeone\r\n");
  Store(0, {"ann;[byaddress]", "ann", "pw-ann"});
  Store(0, {"bob;[bare]", "bob", "pw-bob"});
  Store(0, {"cid;[neither]", "cid", "pw-cid"});
  SetSetting(115, 1);
  // The store's answers the login must give.
  ASSERT_TRUE(IsAliasMemberOf("old.ann", "ann;[byaddress]", "example.com"));
  ASSERT_FALSE(IsAliasMemberOf("old.bob", "bob;[bare]", "example.com"));
  ASSERT_FALSE(IsAliasMemberOf("old.cid", "cid;[neither]", "example.com"));
  struct Case {
    const char* login;
    const char* password;
    const char* want;  // the account's aliases; nullptr: refused
    const char* reason;
  };
  const Case cases[] = {
      {"ann@example.com", "pw-ann", "ann;[byaddress]", "the plain alias"},
      {"old.ann@example.com", "pw-ann", "ann;[byaddress]", "the group holds the address"},
      {"Old.Ann@Example.com", "pw-ann", "ann;[byaddress]", "letter case ignored"},
      {"old.bob@example.com", "pw-bob", nullptr, "the group holds only the bare alias"},
      {"cid@example.com", "pw-cid", "cid;[neither]", "the plain alias"},
      {"old.cid@example.com", "pw-cid", nullptr, "the group holds the address in another domain only"},
      {"someone@example.com", "pw-cid", nullptr, "the group holds only the bare alias"},
      {"old.ann@example.com", "pw-bob", nullptr, "another account's password"},
      {"nobody@example.com", "pw-ann", nullptr, "in no list and no group"},
  };
  for (const bool use_cache : {false, true, true}) {
    for (const Case& c : cases) {
      const Outcome o = Auth(c.login, c.password, kAuthPlain, "", "", use_cache);
      EXPECT_EQ(o.ok, c.want != nullptr) << c.login << " (" << c.reason << (use_cache ? ", cache)" : ")");
      if (o.ok && c.want != nullptr) {
        EXPECT_EQ(o.record.Aliases(), c.want) << c.login;
        EXPECT_EQ(o.domain, "example.com") << c.login;
      }
    }
  }
}

TEST_F(AuthenticationTest, DomainBindingsDecideAndRefuse) {
  Store(0, {"john", "john", "same"});
  Store(1, {"john", "john", "same"});
  Store(2, {"bob", "bob", "pw-bob"});
  ASSERT_TRUE(SetDomainBinding(2, "192.0.2.10;192.0.2.11", false));
  struct Case {
    std::string login, ip, want_domain;
    const char* reason;
  };
  std::vector<Case> cases = {
      {"bob", "192.0.2.10", "bound.net", "an address of the binding"},
      {"bob", "192.0.2.11", "bound.net", "the second item"},
      {"bob", "198.51.100.1", "", "another address is refused"},
      {"bob", "", "bound.net", "no address: no test"},
      {"john", "198.51.100.1", "example.com", "unbound domains take any address"},
  };
  for (const Case& c : cases) {
    const Outcome o = Auth(c.login, c.login == "bob" ? "pw-bob" : "same", kAuthPlain, "", c.ip, false);
    EXPECT_EQ(o.ok ? o.domain : "", c.want_domain) << c.login << " from " << c.ip << " (" << c.reason << ")";
  }

  // With a binding on the primary domain, the domain bound to the address
  // is searched first.
  ASSERT_TRUE(SetDomainBinding(0, "192.0.2.1", false));
  ASSERT_TRUE(SetDomainBinding(1, "192.0.2.2", false));
  cases = {
      {"john", "192.0.2.2", "other.org", "the bound domain first"},
      {"john", "192.0.2.1", "example.com", "the bound domain first"},
      {"john", "198.51.100.1", "", "an address of no binding: every bound domain refuses it"},
      {"bob", "192.0.2.2", "", "found in the second pass, refused by its binding"},
  };
  for (bool use_cache : {false, true}) {
    for (const Case& c : cases) {
      const Outcome o = Auth(c.login, c.login == "bob" ? "pw-bob" : "same", kAuthPlain, "", c.ip, use_cache);
      EXPECT_EQ(o.ok ? o.domain : "", c.want_domain)
          << c.login << " from " << c.ip << " (" << c.reason << (use_cache ? ", cached)" : ")");
    }
  }
}

// A login remembers a domain's binding (mostly: that there is none) while
// the domain table and the stored configuration stay as they were: a
// binding another process sets or removes is saved with the configuration
// (the shared count moves) and the next login of this one keeps to it; a
// "bind.dat" edited by hand counts from the next save or load, as a
// hand-edited "domains.cfg" does.
TEST_F(AuthenticationTest, ABindingSetByAnotherProcessHoldsForTheNextLogin) {
  Store(2, {"bob", "bob", "pw-bob"});
  base::Result<std::string> folder = DomainConfigFolder("bound.net");
  ASSERT_TRUE(folder.ok());
  const std::string bind = *folder + "/bind.dat";
  auto from = [&](const std::string& ip) { return Auth("bob", "pw-bob", kAuthPlain, "", ip, false).ok; };
  ASSERT_TRUE(CountSettingsChange()) << "the configuration folder has its shared counts";

  EXPECT_TRUE(from("198.51.100.1")) << "no binding yet";
  base::WriteFileForTest(bind, "192.0.2.10\r\n");
  (void)CountSettingsChange();  // the other process's save of its change
  EXPECT_FALSE(from("198.51.100.1")) << "bound by another process";
  EXPECT_TRUE(from("192.0.2.10"));
  ASSERT_EQ(unlink(bind.c_str()), 0);
  (void)CountSettingsChange();
  EXPECT_TRUE(from("198.51.100.1")) << "the binding removed by another process";

  ASSERT_TRUE(SetDomainBinding(2, "192.0.2.11", false));
  EXPECT_FALSE(from("198.51.100.1")) << "bound by this process";
  EXPECT_TRUE(from("192.0.2.11"));

  base::WriteFileForTest(bind, "192.0.2.12\r\n");
  EXPECT_TRUE(from("192.0.2.11")) << "a hand edit, no save: the binding as loaded";
  (void)CountSettingsChange();
  EXPECT_FALSE(from("192.0.2.11")) << "taken up at the next save";
  EXPECT_TRUE(from("192.0.2.12"));
}

// --- outside password keepers ------------------------------------------------

TEST_F(AuthenticationTest, OutsideKeepersAreAskedAsTheRecordSays) {
  struct Case {
    uint8_t mode;
    std::string value, password;
    std::vector<KeeperCall> want_calls;
    bool want;
    const char* reason = "";
  };
  const Case cases[] = {
      {kAuthModeSystem,
       "",
       "outside",
       {{"john|"
         "|outside"}},
       true,
       "the mailbox, no domain"},
      {kAuthModeSystem, "CORP;jdoe", "outside", {{"jdoe|CORP|outside"}}, true},
      {kAuthModeSystem, "CORP", "outside", {{"john|CORP|outside"}}, true, "no user item: the mailbox"},
      {kAuthModeSystem, "", "wrong", {{"john||wrong"}}, false},
      {kAuthModeSystem, "", "", {}, false, "an empty password asks no one"},
      {kAuthModeDirectory, "", "outside", {{"localhost|389|john@example.com|outside"}}, true},
      {kAuthModeDirectory,
       "ldap.example.net:1389;cn=john",
       "outside",
       {{"ldap.example.net|1389|cn=john@example.com|outside"}},
       true,
       "'@' + domain appended"},
      {kAuthModeDirectory,
       "192.0.2.5;uid=j@corp.test",
       "outside",
       {{"192.0.2.5|389|uid=j@corp.test|outside"}},
       true,
       "an address; a bind name with '@' kept"},
      {kAuthModeDirectory, "[2001:db8::1]:636", "outside", {{"2001:db8::1|636|john@example.com|outside"}}, true},
      {kAuthModeDirectory, "ldap:99999", "outside", {}, false, "no port 0 or wrapped port"},
      {kAuthModeDirectory, "::1", "outside", {}, false, "no host"},
      {kAuthModeDisabled, "", "outside", {}, false},
      {kAuthModeRecord, "", "outside", {}, false, "the record's keeper is no outside one"},
      {9, "", "outside", {}, false, "an unknown keeper"},
  };
  for (const Case& c : cases) {
    keeper_calls_.clear();
    const UserRecord rec = MakeAccount({"john;j.doe", "john", "local", c.mode, c.value});
    EXPECT_EQ(CheckExternalPassword(rec, c.password, "example.com"), c.want) << int(c.mode) << " " << c.value;
    EXPECT_EQ(keeper_calls_, c.want_calls) << int(c.mode) << " " << c.value << " (" << c.reason << ")";
  }
}

TEST_F(AuthenticationTest, AnOutsidePasswordIsKeptInTheRecordAlone) {
  Store(0, {"before", "before", "pw-before"});
  Store(0, {"john;j.doe", "john", "old", kAuthModeSystem});
  Store(0, {"after", "after", "pw-after"});
  std::vector<UserRecord> want = Records(0);

  Outcome o = Auth("john", "outside");
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.record.Password(), "outside") << "the caller gets the checked password";
  want[1].SetPassword("outside");
  EXPECT_EQ(Records(0), want) << "only the password field of that record changed";

  // The local copy now answers the challenge methods.
  o = Auth("john", base::MD5Str("<9@x>outside", true), kAuthMD5, "<9@x>");
  EXPECT_TRUE(o.ok);
  keeper_calls_.clear();
  o = Auth("john", "outside");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(keeper_calls_.size(), 1u) << "plain logins still ask the keeper";
  EXPECT_EQ(Records(0), want) << "an unchanged password is not written";
  // A wrong outside password changes nothing.
  EXPECT_FALSE(Auth("john", "local-guess").ok);
  EXPECT_EQ(Records(0), want);
}

TEST_F(AuthenticationTest, TheWriteBackNeverOverwritesAConcurrentChange) {
  Store(0, {"before", "before", "pw-before"});
  Store(0, {"john;j.doe", "john", "old", kAuthModeSystem});
  Store(0, {"after", "after", "pw-after"});
  const std::vector<UserRecord> start = Records(0);

  // The account is deleted while the keeper checks the password.
  during_check_ = [] { ASSERT_TRUE(DeleteUserRecord(0, 1)); };
  ASSERT_TRUE(Auth("john", "outside", kAuthPlain, "", "", false).ok);
  EXPECT_EQ(Records(0), (std::vector<UserRecord>{start[0], start[2]})) << "the deleted account stays deleted";

  // Another account takes the place and the alias meanwhile.
  Store(0, {"john;j.doe", "john", "old", kAuthModeSystem});
  UserRecord changed = MakeAccount({"johnny;john", "john", "admin-set", kAuthModeSystem});
  during_check_ = [&] { ASSERT_TRUE(WriteUserRecord(0, changed, 2, false)); };
  ASSERT_TRUE(Auth("john", "outside", kAuthPlain, "", "", false).ok);
  EXPECT_EQ(Records(0), (std::vector<UserRecord>{start[0], start[2], changed}))
      << "a record with another primary alias is not written";

  // The keeper changed to the record's own password meanwhile.
  UserRecord outside = MakeAccount({"john;j.doe", "john", "old", kAuthModeSystem});
  ASSERT_TRUE(WriteUserRecord(0, outside, 2, false));
  UserRecord switched = MakeAccount({"john;j.doe", "john", "admin-set", kAuthModeRecord});
  during_check_ = [&] { ASSERT_TRUE(WriteUserRecord(0, switched, 2, false)); };
  ASSERT_TRUE(Auth("john", "outside", kAuthPlain, "", "", false).ok);
  EXPECT_EQ(Records(0), (std::vector<UserRecord>{start[0], start[2], switched}));
}

TEST_F(AuthenticationTest, ASuccessfulLoginWithInactivityExpiryRewritesTheMarkerOnly) {
  Store(0, {"john", "john", "old", kAuthModeSystem, "", kUserAccount, 30});
  const std::vector<UserRecord> want = Records(0);
  const std::string marker = Box("john") + "/active.dat";
  ASSERT_TRUE(ExistsForTest(marker)) << "the store made it with the account";
  WriteFileForTest(marker, "stale");
  ASSERT_TRUE(Auth("john", "outside").ok);
  EXPECT_EQ(ReadFileForTest(marker), "") << "written anew";
  EXPECT_EQ(Records(0), want) << "no record is written then";

  ASSERT_TRUE(base::DeleteTreeConfined(dir_.path() + "/mail", Box("john")).ok());
  ASSERT_FALSE(ExistsForTest(Box("john")));
  ASSERT_TRUE(Auth("john", "outside").ok);
  EXPECT_TRUE(ExistsForTest(marker)) << "the folder is made when missing";
  EXPECT_FALSE(Auth("john", "wrong").ok);
}

// --- lockout -----------------------------------------------------------------

class AuthenticationLockoutTest : public AuthenticationTest {
 protected:
  void SetUp() override {
    AuthenticationTest::SetUp();
    SetSetting(243, 1);
    SetSetting(244, 3);
    SetSetting(245, 10);
    Store(0, {"john;j.doe", "john", "right"});
    Store(1, {"john", "john2", "right2"});
    Store(1, {"twin", "john", "other", kAuthModeRecord, "", kUserAccount, 0, "twin"});
  }
};

TEST_F(AuthenticationLockoutTest, TheThirdFailureWithinThePeriodCostsTwentyThreeSeconds) {
  struct Step {
    std::string password;
    int advance_s;  // before the call
    bool want_ok;
    int64_t want_wait_ms;
    std::optional<int32_t> want_count;
    const char* reason;
  };
  const Step steps[] = {
      {"bad", 0, false, 3000, 1, "first failure"},
      {"bad", 60, false, 3000, 2, "second failure"},
      {"bad", 120, false, 23000, 3, "third within 10 minutes of the second: locked"},
      {"bad", 0, false, 23000, 4, "still locked"},
      {"right", 0, true, 0, std::nullopt, "a correct password succeeds and deletes the file"},
      {"bad", 0, false, 3000, 1, "counting starts again"},
      {"bad", 0, false, 3000, 2, ""},
      {"bad", 601, false, 3000, 3, "past the period after the previous failure: no lock"},
      {"bad", 0, false, 23000, 4, "within it again"},
  };
  for (const Step& s : steps) {
    clock_.Advance(std::chrono::seconds(s.advance_s));
    const Outcome o = Auth("j.doe@example.com", s.password, kAuthPlain, "", "", true, true);
    EXPECT_EQ(o.ok, s.want_ok) << s.reason;
    EXPECT_EQ(o.waited_ms, s.want_wait_ms) << s.reason;
    const std::optional<LoginFailures> f = Failures("john");
    EXPECT_EQ(f.has_value(), s.want_count.has_value()) << s.reason;
    if (f && s.want_count) {
      EXPECT_EQ(f->count, *s.want_count) << s.reason;
      EXPECT_EQ(f->last_failure, o.started) << s.reason << ": the time of the failure, before the wait";
    }
  }
  // NoDelay spares the 3 s, not the lockout's 20 s.
  EXPECT_EQ(Auth("j.doe@example.com", "bad", kAuthPlain, "", "", true, true, true).waited_ms, 20000);
}

TEST_F(AuthenticationLockoutTest, OneCountPerFailedCallAndAccount) {
  // "john" is the mailbox of two accounts (example.com and other.org); the
  // first is in the cache after a success, and is met again by the search
  // of the files; the login with "@" makes two passes.
  ASSERT_TRUE(Auth("john", "right").ok);
  ASSERT_TRUE(Auth("john@example.com", "right", kAuthPlain, "", "", true, true).ok);
  for (const char* login : {"john", "john"}) {
    EXPECT_FALSE(Auth(login, "bad").ok);
  }
  EXPECT_EQ(Failures("john").value_or(LoginFailures{}).count, 2) << "once per call, cache and file";
  EXPECT_EQ(Failures("john2"), std::nullopt) << "its mailbox name differs";
  EXPECT_EQ(Failures("twin")->count, 2) << "the other account named john counts once per call too";

  EXPECT_FALSE(Auth("john@example.com", "bad", kAuthPlain, "", "", true, true).ok);
  EXPECT_EQ(Failures("john")->count, 3) << "alias login: one count";
  EXPECT_EQ(Failures("twin")->count, 2) << "not this account's identity";
}

// Failed logins of one account counted by several processes at once (forked
// from this one, started together when the start pipe closes) each count
// once. The control: one process counting as many in turn.
TEST_F(AuthenticationLockoutTest, FailuresCountedByProcessesAtOnceEachCountOnce) {
  constexpr int kProcesses = 4, kFailures = 40;
  struct Case {
    const char* what;
    int processes, each;
  };
  const Case cases[] = {{"one process (control)", 1, kProcesses * kFailures},
                        {"processes at once", kProcesses, kFailures}};
  for (const Case& c : cases) {
    (void)unlink((Box("john") + "/login.dat").c_str());
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < c.processes; ++p) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(start[1]);
        char byte;
        if (read(start[0], &byte, 1) != 0) _exit(3);  // end of file: everyone starts
        bool refused = true;
        for (int k = 0; k < c.each; ++k) {
          UserRecord rec;
          std::string domain;
          refused = refused &&
                    !AuthenticateAccount(kAuthPlain, "j.doe@example.com", "bad", rec, domain, "", true, false, true);
        }
        _exit(refused ? 0 : 1);
      }
      children.push_back(pid);
    }
    close(start[0]);
    close(start[1]);
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": a process's logins";
    }
    const std::optional<LoginFailures> f = Failures("john");
    ASSERT_TRUE(f.has_value()) << c.what;
    EXPECT_EQ(f->count, kProcesses * kFailures)
        << c.what << ": got " << f->count << ", want " << kProcesses * kFailures;
  }
}

TEST_F(AuthenticationLockoutTest, SettingsOffCountNothing) {
  SetSetting(243, 0);
  EXPECT_FALSE(Auth("john", "bad").ok);
  EXPECT_EQ(Failures("john"), std::nullopt) << "lockout off";
  SetSetting(243, 1);
  SetSetting(244, 0);
  EXPECT_FALSE(Auth("john", "bad").ok);
  EXPECT_EQ(Failures("john"), std::nullopt) << "no count limit";
}

TEST_F(AuthenticationLockoutTest, BrokenFilesCountFromZero) {
  const std::string file = Box("john") + "/login.dat";
  const std::string cases[] = {"", "short", std::string(25, '\x01'), EncodeLoginFailures({-7, 1.0})};
  for (const std::string& content : cases) {
    WriteFileForTest(file, content);
    EXPECT_FALSE(Auth("j.doe@example.com", "bad", kAuthPlain, "", "", true, true).ok);
    EXPECT_EQ(Failures("john")->count, 1) << base::HexForTest(content);
  }
  WriteFileForTest(file, EncodeLoginFailures({INT32_MAX, base::LocalNow()}));
  EXPECT_EQ(Auth("j.doe@example.com", "bad", kAuthPlain, "", "", true, true).waited_ms, 23000);
  EXPECT_EQ(Failures("john")->count, INT32_MAX) << "the count never wraps";
}

TEST_F(AuthenticationLockoutTest, AMailboxOutsideTheMailFolderHasNoCount) {
  UserRecord rec = MakeAccount({"eve", "eve", "right"});
  rec.SetText(user_offset::kMailboxFolder, kMailboxFolderCapacity, "..\\..\\elsewhere\\");
  ASSERT_TRUE(WriteUserRecord(0, rec, -1, false));
  EXPECT_FALSE(Auth("eve", "bad").ok);
  EXPECT_FALSE(LoginFailuresPath(rec).has_value());
  EXPECT_FALSE(ExistsForTest(dir_.path() + "/elsewhere"));
}

// --- database mode -----------------------------------------------------------

// Database mode: the stand-in library (tests/fake_db) offers one candidate
// account for every walk and records what it was asked; the checks are the
// store's own, as in the file store.
TEST_F(AuthenticationTest, DatabaseModeChecksTheLibrarysCandidates) {
  base::WriteFileForTest(dir_.path() + "/db.so", base::ReadFileForTest(FAKE_DB_PATH));
  SetSetting(117, 2);
  ASSERT_TRUE(SaveSettings());
  ASSERT_TRUE(LoadSettings(true));
  ASSERT_TRUE(IsDatabaseMode());
  void* lib = dlopen(DBLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto set_answer = reinterpret_cast<void (*)(const uint8_t*, const char*)>(dlsym(lib, "FakeDbSetAnswer"));
  auto log = reinterpret_cast<int32_t (*)(char*, int32_t)>(dlsym(lib, "FakeDbLog"));
  dlclose(lib);
  ASSERT_TRUE(set_answer != nullptr && log != nullptr);
  UserRecord answer = MakeAccount({"dbuser;bob", "bob", "db-right"});
  set_answer(reinterpret_cast<const uint8_t*>(answer.data()), "db2.example");
  char buf[8192];
  const size_t mark = static_cast<size_t>(log(buf, sizeof buf));

  Outcome o = Auth(" Bob@DB2.example ", "db-right", kAuthPlain, "", "192.0.2.1", true, true);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.domain, "db2.example");
  EXPECT_EQ(o.record.Aliases(), "dbuser;bob");
  o = Auth("bob", "wrong");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.waited_ms, 3000);
  o = Auth("bob", "db-right");
  EXPECT_TRUE(o.ok) << "by mailbox name in every domain";
  EXPECT_EQ(o.domain, "db2.example");
  o = Auth("bob@db3.example", "db-right", kAuthPlain, "", "", true, true);
  EXPECT_FALSE(o.ok) << "the candidate is not of the named domain";
  const int32_t n = log(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::min<int32_t>(n, sizeof buf))).substr(mark),
            "DBGetDomains(7);DBInitUsers(db2.example|32|bob);DBInitUsers(|16|bob);DBInitUsers(|16|bob);"
            "DBInitUsers(db3.example|32|bob);");
  UnloadDBLibrary();
}

}  // namespace
}  // namespace store
