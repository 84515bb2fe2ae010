/*
 * Runs one table of address forms through the three helpers and checks that they agree on the
 * local part. The domain table is filled first, because SplitAddress falls back on its first entry
 * when there is no "@".
 */
#include "store/domains/addresses.h"

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/domains/domains.h"

namespace store {
namespace {

class AddressesTest : public ::testing::Test {
 protected:
  void SetUp() override { FreshConfigForTest(dir_.path()); }
  void TearDown() override { TheConfig().Reset(); }

  base::TempDirForTest dir_;
};

TEST_F(AddressesTest, Parts) {
  // The order matters: the domain added first becomes entry 0, the one an alias without "@" is
  // given.
  ASSERT_TRUE(AddDomainEntry("primary.example"));
  ASSERT_TRUE(AddDomainEntry("second.example"));
  struct Case {
    const char* reason;
    std::string_view address;
    std::string local;
    std::string domain;        // AddressDomainPart
    std::string split_domain;  // SplitAddress
  };
  // The two domain columns differ only where there is no "@": "postmaster" gives an empty text and
  // primary.example. "john@" has an "@" with nothing after it, so both stay empty. Quotes do not
  // protect an "@", so "a@b" in quotes is split inside them.
  const Case cases[] = {
      {"a bare address", "john@example.com", "john", "example.com", "example.com"},
      {"a display name and brackets", "John Smith <John@Example.COM>", "John", "Example.COM", "Example.COM"},
      {"brackets only", "<ann@example.org>", "ann", "example.org", "example.org"},
      {"the first \"@\" splits", "\"a@b\"@example.com", "\"a", "b\"@example.com", "b\"@example.com"},
      {"no \"@\": the whole text is local, the domain empty or the first", "postmaster", "postmaster", "",
       "primary.example"},
      {"a bracketed alias", "<postmaster>", "postmaster", "", "primary.example"},
      {"blanks inside brackets go", "< ann@example.org >", "ann", "example.org", "example.org"},
      {"an empty text", "", "", "", "primary.example"},
      {"the null path", "<>", "", "", "primary.example"},
      {"a trailing \"@\"", "john@", "john", "", ""},
      {"a leading \"@\"", "@example.com", "", "example.com", "example.com"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddressLocalPart(c.address), c.local) << c.reason << ": got " << AddressLocalPart(c.address);
    EXPECT_EQ(AddressDomainPart(c.address), c.domain) << c.reason << ": got " << AddressDomainPart(c.address);
    // Old contents show that both outputs are overwritten, even with an empty text.
    std::string alias = "stale", domain = "stale";
    SplitAddress(c.address, alias, domain);
    EXPECT_EQ(alias, c.local) << c.reason << ": got alias " << alias << ", want " << c.local;
    EXPECT_EQ(domain, c.split_domain) << c.reason << ": got domain " << domain << ", want " << c.split_domain;
  }
}

TEST_F(AddressesTest, WithoutDomainsAnAliasGetsNoDomain) {
  std::string alias = "stale", domain = "stale";
  // No domain has been added in this test.
  SplitAddress("john", alias, domain);
  EXPECT_EQ(alias, "john");
  EXPECT_EQ(domain, "") << "an empty table has no first domain";
}

}  // namespace
}  // namespace store
