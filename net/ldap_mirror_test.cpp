/*
 * Checks the text functions behind the LDAP mirror on plain strings, with no server involved:
 * reading slapd settings, escaping values for distinguished names, putting a domain into a suffix,
 * and building an account's DN and entry values. Most tests walk a table of inputs and expected
 * results and stream the input into a failure message. Account records come from one helper.
 */
#include "net/ldap_mirror.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/accounts/account_record.h"

namespace net {
namespace {

using store::UserRecord;

// Aliases and name go in raw, semicolons included, because cutting them is part of what the tests
// check.
UserRecord Account(const std::string& aliases, const std::string& name) {
  UserRecord r;
  r.SetByte(store::user_offset::kAccountType, store::kUserAccount);
  r.SetText(store::user_offset::kAliases, store::kAliasesCapacity, aliases);
  r.SetText(store::user_offset::kName, store::kNameCapacity, name);
  return r;
}

// Keywords match in either letter case, a later line replaces an earlier one, and usersuffix wins
// over a suffix line below it. One outer pair of quotes is dropped, so an inner quote survives.
TEST(LdapMirrorTest, SlapdConfValues) {
  const struct Case {
    const char* text;
    SlapdValues want;
  } cases[] = {
      {"suffix \"dc=local\"\r\nrootdn \"cn=Manager,dc=local\"\r\nrootpw secret\r\n",
       {"dc=local", "cn=Manager,dc=local", "secret"}},
      {"usersuffix \"ou=%s,dc=local\"\nsuffix dc=local\n", {"ou=%s,dc=local", "", ""}},
      {"suffix dc=a\n\tSUFFIX\t  \"dc=b\"  \n# suffix dc=c\n", {"dc=b", "", ""}},
      {"rootpw \"a b\"\"\nrootdn\n", {"", "", "a b\""}},
      {"include /etc/ldap/schema/core.schema\ndatabase mdb\n", {"", "", ""}},
      {"", {"", "", ""}},
  };
  for (const Case& c : cases) {
    const SlapdValues got = ParseSlapdConf(c.text);
    EXPECT_EQ(got.suffix, c.want.suffix) << c.text;
    EXPECT_EQ(got.root_dn, c.want.root_dn) << c.text;
    EXPECT_EQ(got.root_pw, c.want.root_pw) << c.text;
  }
  // A value is cut to 255 bytes.
  EXPECT_EQ(ParseSlapdConf("suffix " + std::string(300, 'x')).suffix.size(), 255u);
}

// A leading hash and a leading or trailing blank are escaped, but not the blank inside "#x y ". A
// zero byte becomes \00, and UTF-8 bytes pass unchanged.
TEST(LdapMirrorTest, DnValuesAreEscaped) {
  const struct Case {
    // std::string keeps the full length of the case with a zero byte.
    std::string in, want;
  } cases[] = {
      {"john@example.com", "john@example.com"},
      {"a,b+c\"d\\e<f>g;h=i", "a\\,b\\+c\\\"d\\\\e\\<f\\>g\\;h\\=i"},
      {"#x y ", "\\#x y\\ "},
      {" lead", "\\ lead"},
      {std::string("n\0l", 3), "n\\00l"},
      {"Z\xc3\xb6" "e", "Z\xc3\xb6" "e"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeDNValue(c.in), c.want) << c.in;
}

// One %s is replaced by the escaped domain. A second %s or another percent sign gives nullopt.
TEST(LdapMirrorTest, SuffixTakesTheDomainOnceAsText) {
  const struct Case {
    const char* suffix;
    const char* domain;
    std::optional<std::string> want;
  } cases[] = {
      {"ou=%s,dc=local", "example.com", "ou=example.com,dc=local"},
      {"dc=local", "example.com", "dc=local"},
      {"ou=%s,dc=local", "a,b", "ou=a\\,b,dc=local"},
      {"ou=%s,o=%s", "x", std::nullopt},
      {"ou=%d", "x", std::nullopt},
      {"ou=%n", "x", std::nullopt},
      {"ou=100%", "x", std::nullopt},
      {"ou=%s%", "x", std::nullopt},
      {"ou=%%s", "x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatSuffix(c.suffix, c.domain), c.want) << c.suffix;
}

// The first alias names the entry; if it is empty there is no DN.
TEST(LdapMirrorTest, AccountDn) {
  EXPECT_EQ(BuildAccountDN(Account("john;j", ""), "example.com", "ou=%s,dc=local"),
            "cn=john@example.com,ou=example.com,dc=local");
  EXPECT_EQ(BuildAccountDN(Account("john", ""), "example.com", "dc=local"), "cn=john@example.com,dc=local");
  EXPECT_EQ(BuildAccountDN(Account("#a+b=c", ""), "example.com", "dc=local"), "cn=\\#a\\+b\\=c@example.com,dc=local");
  EXPECT_EQ(BuildAccountDN(Account(";john", ""), "example.com", "dc=local"), std::nullopt);
  EXPECT_EQ(BuildAccountDN(Account("john", ""), "example.com", "cn=%s%s"), std::nullopt);
}

// The first blank splits given name from surname, and a single word is surname only. Without a
// name the first alias stands in.
TEST(LdapMirrorTest, EntryValues) {
  const struct Case {
    const char* aliases;
    const char* name;
    AccountEntry want;
  } cases[] = {
      {"john", "John Ronald Smith;comment", {"John Ronald Smith", "John", "Ronald Smith", {"john@d.org"}}},
      {"john", "Cher", {"Cher", "", "Cher", {"john@d.org"}}},
      {"john", "", {"john", "", "john", {"john@d.org"}}},
      {"john", ";only a comment", {"john", "", "john", {"john@d.org"}}},
      {"a;b;;c", "Zo\xc3\xab  Z", {"Zo\xc3\xab  Z", "Zo\xc3\xab", "Z", {"a@d.org", "b@d.org"}}},
  };
  for (const Case& c : cases) {
    const AccountEntry got = AccountEntryOf(Account(c.aliases, c.name), "d.org");
    EXPECT_EQ(got.cn, c.want.cn) << c.name;
    EXPECT_EQ(got.given_name, c.want.given_name) << c.name;
    EXPECT_EQ(got.sn, c.want.sn) << c.name;
    EXPECT_EQ(got.mail, c.want.mail) << c.name;
  }
}

}  // namespace
}  // namespace net
