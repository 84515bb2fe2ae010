// The directory bind of the outside password check against a real OpenLDAP
// server: slapd started on a free loopback port with a small directory of
// its own (tests/slapd_peer.h). Each answer is compared with a fixed
// expectation and, where ldap-utils is installed, with what ldapwhoami
// (OpenLDAP's own client) gets from the same server for the same name and
// password. With CI=true a missing slapd fails the tests.
//
// The server allows unauthenticated and anonymous binds with credentials
// ("allow bind_anon_cred bind_anon_dn"), as some directories do: a name
// without a password, or a password without a name, then binds anonymously
// with success, and the check must still refuse them.
//
// OpenLDAP takes only DNs as simple-bind names, so the accounts' bind names
// are DNs holding the address ("uid=john@example.com,ou=people,..."), the
// form an installation sets as the account's bind name where the directory
// is OpenLDAP; the bare "alias@domain" form, which Active Directory
// accepts, is refused by slapd as an invalid DN.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "store/logins/external_logon.h"
#include "tests/slapd_peer.h"

namespace {

using slapd_peer::SlapdPeer;

const std::string kJohn = "uid=john@example.com,ou=people,dc=example,dc=com";
const std::string kMary = "uid=mary@example.com,ou=people,dc=example,dc=com";
const std::string kAdminPassword = "adm1n-pw";
// "p\xc3\xa4ss w\xc3\xb6rd" (UTF-8, with a blank), the userPassword of mary.
const std::string kMaryPassword = "p\xc3\xa4ss w\xc3\xb6rd";

std::string Directory() {
  // john's password "secret" is stored hashed ("slappasswd -s secret"),
  // mary's in the clear as Base64 of its UTF-8 bytes.
  return "dn: dc=example,dc=com\n"
         "objectClass: dcObject\n"
         "objectClass: organization\n"
         "o: Example\n"
         "dc: example\n"
         "\n"
         "dn: ou=people,dc=example,dc=com\n"
         "objectClass: organizationalUnit\n"
         "ou: people\n"
         "\n"
         "dn: " +
         kJohn +
         "\n"
         "objectClass: inetOrgPerson\n"
         "uid: john@example.com\n"
         "cn: John\n"
         "sn: Doe\n"
         "userPassword: {SSHA}cyJkL+Azevo6h6vlV3bzrc5I/77pEFmr\n"
         "\n"
         "dn: " +
         kMary +
         "\n"
         "objectClass: inetOrgPerson\n"
         "uid: mary@example.com\n"
         "cn: Mary\n"
         "sn: Roe\n"
         "userPassword:: cMOkc3Mgd8O2cmQ=\n";
}

class DirectoryBindPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (SlapdPeer::Program().empty()) {
      if (dns_peer::InCI()) FAIL() << "slapd is missing under CI (install slapd)";
      GTEST_SKIP() << "slapd is not installed (Debian package slapd)";
    }
    std::string why;
    ASSERT_TRUE(peer_.Start(Directory(), {"allow bind_anon_cred bind_anon_dn"}, kAdminPassword, &why)) << why;
  }
  void TearDown() override { peer_.Stop(); }

  // ldapwhoami's answer for a simple bind of `name` with `password`:
  // 1 bound, 0 refused; -1 when ldap-utils is not installed.
  int ServerAccepts(const std::string& name, const std::string& password) const {
    const std::string tool = SlapdPeer::Tool("ldapwhoami");
    if (tool.empty()) return -1;
    const int code = slapd_peer::RunArgv({tool, "-x", "-H", peer_.url(), "-D", name, "-w", password}, nullptr);
    return code == 0 ? 1 : 0;
  }

  SlapdPeer peer_;
};

TEST_F(DirectoryBindPeerTest, BindsOnlyWithTheRightPassword) {
  struct Case {
    std::string name;
    std::string password;
    bool want;
    bool server_binds;  // what the server itself answers to this bind
    const char* reason;
  };
  const std::vector<Case> cases = {
      {kJohn, "secret", true, true, nullptr},
      {kJohn, "wrong", false, false, nullptr},
      {kJohn, "Secret", false, false, "passwords are compared with case"},
      {kJohn, "secret ", false, false, "a trailing blank is part of the password"},
      {kJohn, "secre", false, false, nullptr},
      {kMary, kMaryPassword, true, true, "a UTF-8 password with a blank reaches the server as it is"},
      {kMary, "p\xe4ss w\xf6rd", false, false, "the same password in Latin-1"},
      {SlapdPeer::kRootDn, kAdminPassword, true, true, nullptr},
      {"uid=nobody@example.com,ou=people,dc=example,dc=com", "secret", false, false, "no such entry"},
      {"john@example.com", "secret", false, false, "slapd takes only DNs as bind names"},
      {kJohn, "", false, true, "the server binds anonymously without a password; the check refuses"},
      {"", "secret", false, true, "the server binds anonymously without a name; the check refuses"},
  };
  for (const Case& c : cases) {
    const bool got = store::CheckDirectoryBind("127.0.0.1", peer_.port(), c.name, c.password);
    EXPECT_EQ(got, c.want) << c.name << " / " << base::ShowForTest(c.password) << ": got " << got << ", want " << c.want
                           << (c.reason ? " (" : "") << (c.reason ? c.reason : "") << (c.reason ? ")" : "");
    const int server = ServerAccepts(c.name, c.password);
    if (server >= 0) {
      EXPECT_EQ(server == 1, c.server_binds)
          << c.name << " / " << base::ShowForTest(c.password) << ": ldapwhoami got " << server << ", want "
          << c.server_binds << " (the directory is not set up as this table expects)";
    } else if (dns_peer::InCI()) {
      ADD_FAILURE() << "ldapwhoami is missing under CI (install ldap-utils)";
    }
  }
}

TEST_F(DirectoryBindPeerTest, HostByName) {
  EXPECT_TRUE(store::CheckDirectoryBind("localhost", peer_.port(), kJohn, "secret"))
      << "localhost must reach the loopback listener";
  EXPECT_FALSE(store::CheckDirectoryBind("localhost", peer_.port(), kJohn, "wrong"));
}

// Binds from several threads at once, each on its own connection, keep
// their answers apart.
TEST_F(DirectoryBindPeerTest, ParallelBindsKeepTheirAnswers) {
  std::atomic<int> wrong_answers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const bool right = (i + t) % 2 == 0;
        if (store::CheckDirectoryBind("127.0.0.1", peer_.port(), right ? kMary : kJohn,
                                      right ? kMaryPassword : kMaryPassword + "x") != right) {
          ++wrong_answers;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong_answers.load(), 0) << "got " << wrong_answers.load() << " wrong answers of 80, want none";
}

TEST_F(DirectoryBindPeerTest, StoppedServerFailsAtOnce) {
  ASSERT_TRUE(store::CheckDirectoryBind("127.0.0.1", peer_.port(), kJohn, "secret"));
  peer_.Stop();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(store::CheckDirectoryBind("127.0.0.1", peer_.port(), kJohn, "secret"));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(seconds, 30) << "got " << seconds << " s for a refused connection";
}

}  // namespace
