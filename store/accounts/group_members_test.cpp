/*
 * Exercises the expansion of domain items into user accounts and the file written from the result,
 * against an account store in a temporary folder. The fixture sets up two domains and four
 * accounts, of which two are user accounts. Both tests compare whole lists or whole file contents,
 * so order and empty places count as well.
 */
#include "store/accounts/group_members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_support.h"
#include "store/accounts/account_file.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/domains/domains.h"

namespace store {
namespace {

// Sets only the account kind and the alias list; the other fields keep what the default
// constructor gives them.
UserRecord Account(uint8_t kind, const std::string& aliases) {
  UserRecord r;
  r.SetByte(user_offset::kAccountType, kind);
  r.SetText(user_offset::kAliases, kAliasesCapacity, aliases);
  return r;
}

class GroupMembersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreshConfigForTest(dir_.path());
    ASSERT_TRUE(AddDomainEntry("example.com"));
    ASSERT_TRUE(AddDomainEntry("empty.org"));
    for (UserRecord r : {Account(kUserAccount, "john;j.doe"), Account(kMailingList, "list"),
                         Account(kUserAccount, " mary ;m"), Account(kRouteAccount, "route")}) {
      ASSERT_TRUE(WriteUserRecord(0, r, -1, false));
    }
  }
  void TearDown() override { TheConfig().Reset(); }

  base::TempDirForTest dir_;
};

TEST_F(GroupMembersTest, DomainsExpandToTheirUserAccounts) {
  struct Case {
    const char* reason;
    std::string text;
    bool want_result;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"addresses pass as they are, a domain leaves an empty place and its accounts follow",
       "ann@x.org\r\n  example.com \r\n\r\nbob@y\n",
       true,
       {"ann@x.org", "", "bob@y", "john@example.com", "mary@example.com"}},
      {"a domain without accounts adds nothing", "empty.org\nnowhere.test", true, {"", ""}},
      {"two domain items are expanded in their order",
       "example.com\nexample.com",
       true,
       {"", "", "john@example.com", "mary@example.com", "john@example.com", "mary@example.com"}},
      {"the domain is written as the item gives it", "Example.COM", true, {"", "john@Example.COM", "mary@Example.COM"}},
      {"no items", " \r\n\n\t", false, {}},
      {"nothing", "", false, {}},
      {"an unsafe domain name reads no file", "../config", true, {""}},
  };
  for (const Case& c : cases) {
    // The sentinel shows that old content of the list is dropped, also in the cases that return
    // false.
    std::vector<std::string> out = {"sentinel"};
    EXPECT_EQ(ExpandGroupMembers(c.text, out), c.want_result) << c.reason;
    EXPECT_EQ(out, c.want) << c.reason;
  }
}

TEST_F(GroupMembersTest, TheMemberFileHasOneLinePerItem) {
  const std::string file = dir_.path() + "/members.txt";
  base::WriteFileForTest(file, "old content that is longer than the new one\r\n");
  ASSERT_TRUE(WriteGroupMemberFile("ann@x.org\nexample.com\n", file));
  EXPECT_EQ(base::ReadFileForTest(file), "ann@x.org\r\n\r\njohn@example.com\r\nmary@example.com\r\n");
  // The empty list goes over a file that has content from the write above, so reading back nothing
  // proves the replacement.
  ASSERT_TRUE(WriteGroupMemberFile("", base::StoredPath(file)));
  EXPECT_EQ(base::ReadFileForTest(file), "") << "an empty list writes an empty file";
  EXPECT_FALSE(WriteGroupMemberFile("a@b", ""));
  EXPECT_FALSE(WriteGroupMemberFile("a@b", dir_.path() + "/no/such/folder/m.txt"));
}

}  // namespace
}  // namespace store
