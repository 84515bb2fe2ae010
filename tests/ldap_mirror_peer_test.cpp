// The directory mirror of the account store against a real OpenLDAP server:
// slapd is started once for the program on a free loopback port with its own
// configuration and data (tests/slapd_peer.h); accounts are written and
// deleted through the account store with both mirror settings on, and the
// directory is read back with ldapsearch (OpenLDAP's own client), whose
// LDIF output is decoded here. With CI=true a missing slapd or ldapsearch
// fails the tests.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/codecs/base64.h"
#include "base/record.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "net/ldap_mirror.h"
#include "platform/registry.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_record.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"
#include "tests/slapd_peer.h"

namespace {

using slapd_peer::SlapdPeer;
using store::UserRecord;

// The same password starts the server, goes into the slapd.conf the tests write, and binds
// ldapsearch, so all three uses must agree.
const std::string kRootPassword = "m1rror-root";
// Directory() and the expected DNs in the tests spell this suffix out literally, so a change here
// has to be made there too.
const std::string kSuffix = "dc=example,dc=com";

// The starting data holds the parents only. An LDAP server refuses an entry whose parent is
// absent, so both the suffix entry and ou=example.com must exist before an account can be added
// below them.
std::string Directory() {
  return "dn: dc=example,dc=com\n"
         "objectClass: dcObject\n"
         "objectClass: organization\n"
         "o: Example\n"
         "dc: example\n"
         "\n"
         "dn: ou=example.com,dc=example,dc=com\n"
         "objectClass: organizationalUnit\n"
         "ou: example.com\n";
}

// One entry as ldapsearch shows it: attribute name (lower case) to values.
using Entry = std::map<std::string, std::vector<std::string>>;

// One server serves all the tests while the configuration folder is new for each, so directory
// entries outlive a test and account records do not. Tests expect an empty directory at the start,
// which is why each one removes what it mirrored.
class LdapMirrorPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (SlapdPeer::Program().empty() || SlapdPeer::Tool("ldapsearch").empty()) return;
    peer_ = std::make_unique<SlapdPeer>();
    std::string why;
    // A failed start leaves peer_ null and keeps the reason, which SetUp reports for each test.
    if (!peer_->Start(Directory(), {}, kRootPassword, &why)) {
      start_failure_ = why;
      peer_.reset();
    }
  }
  static void TearDownTestSuite() { peer_.reset(); }

  void SetUp() override {
    if (SlapdPeer::Program().empty() || SlapdPeer::Tool("ldapsearch").empty()) {
      if (dns_peer::InCI()) FAIL() << "slapd or ldapsearch is missing under CI (install slapd and ldap-utils)";
      GTEST_SKIP() << "slapd is not installed (Debian packages slapd, ldap-utils)";
    }
    ASSERT_TRUE(peer_) << start_failure_;
    // The fresh configuration comes first because the steps below write into it. The domain added
    // next is the only one, hence the domain index 0 in the account calls.
    store::FreshConfigForTest(dir_.path());
    ASSERT_TRUE(store::AddDomainEntry("example.com"));
    // 214 and 109 are the ids of the two mirror settings. Both are on here; a later test turns off
    // 109 alone and expects nothing to be mirrored.
    SetByte(214, 1);
    SetByte(109, 1);
    SetPort(peer_->port());
    ASSERT_TRUE(platform::RegistryWriteString(platform::InstallationKey(), "InstallDir", dir_.path()).ok());
    WriteSlapdConf("usersuffix \"ou=%s," + kSuffix + "\"");
    // The mirror object outlives a test, so it must drop what it knew of the previous test's
    // folder once the new slapd.conf is in place.
    net::TheLdapMirror().ForgetConfiguration();
  }
  void TearDown() override {
    net::TheLdapMirror().ForgetConfiguration();
    store::TheConfig().Reset();
  }

  void SetByte(int32_t id, uint8_t value) {
    // Settings are stored by offset, so the id is looked up first. On an unknown id the assertion
    // returns from this helper before the null pointer is used.
    const base::FieldDef* f = store::SettingsRecord::FieldById(id);
    ASSERT_NE(f, nullptr);
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetByte(f->offset, value);
      return 0;
    });
  }
  void SetPort(uint16_t port) {
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      base::StoreLE<uint16_t>(s.span(), store::settings_offset::kLDAPPort, port);
      return 0;
    });
  }
  void WriteSlapdConf(const std::string& suffix_line) {
    // The result is ignored because a test may call this again when the folder already exists.
    mkdir((dir_.path() + "/ldap").c_str(), 0755);
    base::WriteFileForTest(dir_.path() + "/ldap/slapd.conf",
                           "include /etc/ldap/schema/core.schema\r\n" + suffix_line + "\r\nsuffix \"" + kSuffix +
                               "\"\r\nrootdn\t\"cn=admin," + kSuffix + "\"\r\nrootpw " + kRootPassword + "\r\n");
  }

  static UserRecord Account(const std::string& aliases, const std::string& name) {
    UserRecord r;
    r.SetByte(store::user_offset::kAccountType, store::kUserAccount);
    r.SetText(store::user_offset::kAliases, store::kAliasesCapacity, aliases);
    r.SetText(store::user_offset::kName, store::kNameCapacity, name);
    // The mailbox is the first alias: "john;jr;;x" gives "john". Without a semicolon find returns
    // npos and the whole text is taken.
    r.SetText(store::user_offset::kMailbox, store::kMailboxCapacity, aliases.substr(0, aliases.find(';')));
    return r;
  }

  // The entries below the suffix as ldapsearch reads them, keyed by DN.
  std::map<std::string, Entry> Search(const std::string& base = kSuffix, const std::string& scope = "sub") {
    const std::string out = dir_.path() + "/search.ldif";
    // Removed first so that an earlier search's output cannot be read as this one's.
    unlink(out.c_str());
    // Line wrapping is off because the parser below takes one line per value. The filter hides the
    // suffix and ou entries, so an empty result means that no account is mirrored.
    const int rc = slapd_peer::RunArgv({SlapdPeer::Tool("ldapsearch"), "-x", "-LLL", "-o", "ldif-wrap=no", "-H",
                                        peer_->url(), "-D", "cn=admin," + kSuffix, "-w", kRootPassword, "-b", base,
                                        "-s", scope, "(objectClass=inetOrgPerson)"},
                                       &out);
    std::map<std::string, Entry> entries;
    if (rc != 0) {
      // 32 is LDAP's "no such object": the search base is absent, which counts as no entries. Any
      // other failure is recorded, and the map is still returned empty.
      if (rc != 32) ADD_FAILURE() << "ldapsearch failed (" << rc << "): " << base::ReadFileForTest(out);
      return entries;
    }
    std::string dn;
    for (const std::string& line : base::SplitTextLines(base::ReadFileForTest(out))) {
      if (line.empty()) continue;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value;
      // A double colon marks a base64 value, used for non-ASCII text: in "cn:: Wm/Dqw==" the colon
      // is at 2 and the data starts at 5.
      if (line.compare(colon, 2, "::") == 0) {
        value = base::DecodeBase64(line.substr(colon + 3));
      } else {
        value = line.size() > colon + 2 ? line.substr(colon + 2) : "";
      }
      // Attribute names are case-insensitive in LDAP, so tests look up "givenname" however the
      // server spells it.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "dn") {
        dn = value;
        entries[dn];
      } else if (!dn.empty()) {
        // Values keep the order in which the server returned them, and the tests compare that
        // order as well.
        entries[dn][name].push_back(value);
      }
    }
    return entries;
  }

  static std::unique_ptr<SlapdPeer> peer_;
  static std::string start_failure_;
  base::TempDirForTest dir_;
  // Must stay declared after dir_, whose path it uses while the members are being initialised.
  base::ScopedEnv registry_{"MAILSUITE_REGISTRY", (dir_.path() + "/registry.ini").c_str()};
};

std::unique_ptr<SlapdPeer> LdapMirrorPeerTest::peer_;
std::string LdapMirrorPeerTest::start_failure_;

const std::string kJohnDn = "cn=john@example.com,ou=example.com,dc=example,dc=com";

TEST_F(LdapMirrorPeerTest, AddChangeAndDeleteFollowTheAccount) {
  UserRecord john = Account("john;jr;;x", "John Ronald Smith;the boss");
  // Index -1 adds a record; the write with index 0 further down replaces this same one.
  ASSERT_TRUE(store::WriteUserRecord(0, john, -1, false));
  std::map<std::string, Entry> got = Search();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got.count(kJohnDn), 1u) << got.begin()->first;
  Entry e = got[kJohnDn];
  EXPECT_EQ(e["objectclass"], std::vector<std::string>{"inetOrgPerson"});
  // The address is a cn value too, because the entry is named by it. The full name stops at the
  // semicolon; its first word becomes givenname and the rest sn.
  EXPECT_EQ(e["cn"], (std::vector<std::string>{"John Ronald Smith", "john@example.com"}));
  EXPECT_EQ(e["givenname"], std::vector<std::string>{"John"});
  EXPECT_EQ(e["sn"], std::vector<std::string>{"Ronald Smith"});
  EXPECT_EQ(e["mail"], (std::vector<std::string>{"john@example.com", "jr@example.com"})) << "up to the empty item";

  // A one-word non-ASCII name: no given name any more, values replaced.
  john = Account("john;j2", "Zo\xc3\xab");
  ASSERT_TRUE(store::WriteUserRecord(0, john, 0, false));
  got = Search();
  ASSERT_EQ(got.count(kJohnDn), 1u);
  e = got[kJohnDn];
  EXPECT_EQ(e["cn"], (std::vector<std::string>{"Zo\xc3\xab", "john@example.com"}));
  // inetOrgPerson requires an sn, so a single word goes there rather than into givenname.
  EXPECT_EQ(e["sn"], std::vector<std::string>{"Zo\xc3\xab"});
  EXPECT_EQ(e.count("givenname"), 0u) << "the old given name is removed";
  EXPECT_EQ(e["mail"], (std::vector<std::string>{"john@example.com", "j2@example.com"}));

  ASSERT_TRUE(store::DeleteUserRecord(0, 0));
  EXPECT_TRUE(Search().empty());
}

TEST_F(LdapMirrorPeerTest, AModifyOfAMissingEntryAddsIt) {
  // With the setting off the account is stored but not mirrored, so the later rewrite of record 0
  // is a change to an entry the directory lacks.
  SetByte(109, 0);
  UserRecord mary = Account("mary", "Mary Roe");
  ASSERT_TRUE(store::WriteUserRecord(0, mary, -1, false));
  EXPECT_TRUE(Search().empty()) << "mirror off";
  SetByte(109, 1);
  ASSERT_TRUE(store::WriteUserRecord(0, mary, 0, false));
  std::map<std::string, Entry> got = Search();
  const std::string dn = "cn=mary@example.com,ou=example.com,dc=example,dc=com";
  ASSERT_EQ(got.count(dn), 1u);
  EXPECT_EQ(got[dn]["sn"], std::vector<std::string>{"Roe"});
  ASSERT_TRUE(store::DeleteUserRecord(0, 0));
}

TEST_F(LdapMirrorPeerTest, NamesThatNeedEscapingAndThePlainSuffix) {
  WriteSlapdConf("");  // only "suffix": the entry sits right below it
  net::TheLdapMirror().ForgetConfiguration();
  // With no name given, the alias stands in for both cn and sn.
  UserRecord odd = Account("#sales+eu=1", "");
  ASSERT_TRUE(store::WriteUserRecord(0, odd, -1, false));
  // The server finds the entry by the escaped name we built.
  const std::string dn = "cn=\\#sales\\+eu\\=1@example.com,dc=example,dc=com";
  // The server parses the DN itself, so the search works however it prints the escapes. The result
  // is taken with begin() for that reason, not by this key.
  std::map<std::string, Entry> got = Search(dn, "base");
  ASSERT_EQ(got.size(), 1u);
  Entry e = got.begin()->second;
  EXPECT_EQ(e["cn"], (std::vector<std::string>{"#sales+eu=1", "#sales+eu=1@example.com"}));
  EXPECT_EQ(e["sn"], std::vector<std::string>{"#sales+eu=1"});
  EXPECT_EQ(e.count("givenname"), 0u);
  ASSERT_TRUE(store::DeleteUserRecord(0, 0));
  EXPECT_TRUE(Search().empty());
}

TEST_F(LdapMirrorPeerTest, BypassedAddressesAndOtherKindsAreLeftAlone) {
  // This file is rewritten several times below without ForgetConfiguration, so the expectations
  // also require the mirror to notice each new content.
  base::WriteFileForTest(dir_.path() + "/config/ldapbypass.dat", "# not mirrored\r\nbot@example.com\r\n");
  UserRecord bot = Account("bot", "Bot");
  ASSERT_TRUE(store::WriteUserRecord(0, bot, -1, false));
  UserRecord list = Account("list", "List");
  list.SetByte(store::user_offset::kAccountType, 1);
  ASSERT_TRUE(store::WriteUserRecord(0, list, -1, false));
  EXPECT_TRUE(Search().empty());

  // Added while not listed, then listed: the delete leaves it in place.
  base::WriteFileForTest(dir_.path() + "/config/ldapbypass.dat", "");
  UserRecord ann = Account("ann", "Ann");
  ASSERT_TRUE(store::WriteUserRecord(0, ann, -1, false));
  ASSERT_EQ(Search().size(), 1u);
  base::WriteFileForTest(dir_.path() + "/config/ldapbypass.dat", "@example.com\r\n");
  // Index 2, since bot and list hold records 0 and 1.
  ASSERT_TRUE(store::DeleteUserRecord(0, 2));
  EXPECT_EQ(Search().size(), 1u) << "a domain line lists the whole domain";
  // A companion file is no list: what it holds bypasses nothing.
  base::WriteFileForTest(dir_.path() + "/config/ldapbypass.dat", "");
  for (const char* twin : {"/config/ldapbypass.dat.local.dat", "/config/ldapbypass.local.dat"}) {
    base::WriteFileForTest(dir_.path() + twin, "@example.com\r\n");
  }
  ann = Account("ann", "Ann");
  // Ann's entry is still in the directory from the bypassed delete, so this add meets an existing
  // entry. The delete after it then clears both the record and the entry.
  ASSERT_TRUE(store::WriteUserRecord(0, ann, -1, false));
  ASSERT_TRUE(store::DeleteUserRecord(0, 2));
  EXPECT_TRUE(Search().empty());
}

TEST_F(LdapMirrorPeerTest, ADeadOrSilentServerCostsTheChangeNothing) {
  // A port nobody listens on, then one that accepts and never answers.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Nothing ever calls accept: the kernel completes the connection from the backlog, so the client
  // connects and then waits for a reply that never comes.
  ASSERT_EQ(listen(silent, 4), 0);
  // The bind used port 0, so the port the system chose is read back here.
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  SetPort(dns_peer::FreeLoopbackPort());
  auto start = std::chrono::steady_clock::now();
  UserRecord r = Account("dead", "Dead Server");
  EXPECT_TRUE(store::WriteUserRecord(0, r, -1, false));
  EXPECT_TRUE(store::DeleteUserRecord(0, 0));
  // The limit covers two changes, the write and the delete, at one timeout each.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2 * net::kLdapMirrorTimeoutSeconds));

  SetPort(ntohs(sa.sin_port));
  start = std::chrono::steady_clock::now();
  r = Account("silent", "Silent Server");
  EXPECT_TRUE(store::WriteUserRecord(0, r, -1, false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3 * net::kLdapMirrorTimeoutSeconds))
      << "every wait is bounded";
  close(silent);
  // Search reports only what the real server holds; pointing the setting back at it restores the
  // usual configuration.
  SetPort(peer_->port());
  EXPECT_TRUE(Search().empty());
}

}  // namespace
