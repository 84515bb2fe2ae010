/*
 * Checks the group tests and the user group parser against files and texts built here. The
 * GroupsTest fixture writes a new configuration for every test, with groups that name each other,
 * include files and repeat a name, so that one setup reaches nesting, cycles and the limits on
 * includes. Tables of cases are run through one function each, and the message on failure tells
 * which row it was. GroupReferenceTest and UserGroupsTest work on strings alone and need no
 * fixture.
 */
#include "store/accounts/groups.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/codecs/base64.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"

namespace store {
namespace {

class GroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreshConfigForTest(dir_.path());
    // The folder is made before files are written into it below. mkdir does not create parents, so
    // the configuration folder has to exist by now.
    mkdir((config() + "/extra").c_str(), 0755);
    // The layout of the blocks is part of the test: [Staff] comes back at the end in other letter
    // case, and [interns] names it in turn. Both CR LF and LF line ends occur, and the line of
    // blanks and a tab ends the [B] block just as an empty line would.
    std::string groups =
        "# address groups of the installation\r\n"
        "[Staff]\r\n"
        "john@example.com\r\n"
        "<ann@example.com>\r\n"
        "*@staff.example\r\n"
        "sales.example          # every address of the domain\r\n"
        "@support.example\r\n"
        "192.168.1.*\r\n"
        "[interns]\r\n"
        "{extra\\staff-extra.dat}\r\n"
        "{missing.dat}\r\n"
        "{..\\outside.dat}\r\n"
        "{OUTSIDE}\r\n"
        "{ABSOLUTE}\r\n"
        "\r\n"
        "[interns]\r\n"
        "intern?@example.com\r\n"
        "[staff]\r\n"  // back to the group that named this one
        "\r\n"
        "[Loop]\r\n"
        "[Loop]\r\n"  // names itself
        "{loop.dat}\r\n"
        "\r\n"
        "[A]\r\n"
        "[B]\r\n"
        "a-only@example.com\r\n"
        "\n"
        "[B]\n"
        "[A]\n"
        "b-only@example.com\n"
        "   \t\n"
        "[Comment]\n"
        "# a line that is empty only without its comment does not end the block\n"
        "after-comment@example.com\n"
        "\n"
        "[staff]\n"
        "second-block@example.com\n";
    // The temporary folder is known only at run time, so the two absolute includes start as
    // placeholders and are filled in here: the first leads out of the configuration folder, the
    // second into it.
    base::StrReplace(groups, "OUTSIDE", dir_.path() + "/outside.dat", true, false);
    base::StrReplace(groups, "ABSOLUTE", config() + "/extra/absolute.dat", true, false);
    Write("groups.dat", groups);
    Write("extra/staff-extra.dat", "# included\nextra@example.com\n");
    Write("extra/absolute.dat", "absolute@example.com\n");
    Write("loop.dat", "{loop.dat}\n{extra/../loop.dat}\nlooped@example.com\n");
    base::WriteFileForTest(dir_.path() + "/outside.dat", "outsider@example.com\n");
  }
  // Resets the shared configuration while dir_ still exists, since the fixture's members are
  // destroyed only after TearDown.
  void TearDown() override { TheConfig().Reset(); }

  std::string config() const { return dir_.path() + "/config"; }
  void Write(const std::string& name, std::string_view text) { base::WriteFileForTest(config() + "/" + name, text); }

  base::TempDirForTest dir_;
};

TEST(GroupReferenceTest, Forms) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"[staff]", true}, {"[S]", true},       {"[1.2.3.4]", false}, {"[]", false},
      {"[", false},      {"staff", false},    {"[staff", false},    {"staff]", false},
      {"", false},       {" [staff]", false}, {"[_x]", false},      {"[z9]", true},
  };
  for (const Case& c : cases) {
    // When two bools differ, the result was the opposite of the wanted one, so the message prints
    // !c.want as the value got.
    EXPECT_EQ(IsGroupReference(c.text), c.want) << c.text << ": got " << !c.want << ", want " << c.want;
  }
}

TEST_F(GroupsTest, Members) {
  struct Case {
    const char* reason;
    const char* address;
    const char* group;
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {"an address", "john@example.com", "[staff]", "", true},
      {"the group name in other letter case", "john@example.com", "[STAFF]", "", true},
      {"angle brackets around an entry", "ann@example.com", "[staff]", "", true},
      {"a mask", "bob@staff.example", "[staff]", "", true},
      {"masks are case-sensitive", "bob@Staff.example", "[staff]", "", false},
      {"a domain entry", "x@sales.example", "[staff]", "", true},
      {"a domain entry ignores letter case", "x@SALES.Example", "[staff]", "", true},
      {"a domain entry is exactly that domain", "x@sub.sales.example", "[staff]", "", false},
      {"a domain entry with \"@\"", "x@support.example", "[staff]", "", true},
      {"an IP pattern against the peer", "x@elsewhere.example", "[staff]", "192.168.1.5", true},
      {"an IP pattern, no address", "", "[staff]", "192.168.1.5", true},
      {"an IP pattern against the text when no IP is given", "192.168.1.9", "[staff]", "", true},
      {"a peer outside the pattern", "x@elsewhere.example", "[staff]", "10.0.0.1", false},
      {"a nested group", "intern7@example.com", "[staff]", "", true},
      {"an include in a subfolder", "extra@example.com", "[staff]", "", true},
      {"an absolute include inside the configuration folder", "absolute@example.com", "[staff]", "", true},
      {"includes outside the configuration folder count for nothing", "outsider@example.com", "[staff]", "", false},
      {"a second block of the same name", "second-block@example.com", "[staff]", "", true},
      {"nobody, through the cycle staff-interns-staff", "nobody@example.com", "[staff]", "", false},
      {"a nested member is found from the inner group", "intern1@example.com", "[interns]", "", true},
      {"the outer group's member through the cycle", "john@example.com", "[interns]", "", true},
      {"a group naming itself, with a file including itself", "looped@example.com", "[loop]", "", true},
      {"the self-naming group ends", "x@example.com", "[loop]", "", false},
      {"groups naming each other", "b-only@example.com", "[a]", "", true},
      {"groups naming each other end", "x@example.com", "[b]", "", false},
      {"a comment line keeps the block open", "after-comment@example.com", "[comment]", "", true},
      {"a blank line ends a block", "b-only@example.com", "[comment]", "", false},
      {"an unknown group", "john@example.com", "[nobody]", "", false},
      {"blanks around the group name", "john@example.com", " [staff] ", "", true},
      {"no address and no IP", "", "[staff]", "", false},
      {"no group", "john@example.com", "", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsInGroup(c.address, c.group, c.ip, false, false, false), c.want)
        << c.reason << ": got " << !c.want << ", want " << c.want;
  }
}

TEST_F(GroupsTest, MissingFileMeansNoMembers) {
  ASSERT_EQ(unlink((config() + "/groups.dat").c_str()), 0);
  EXPECT_FALSE(IsInGroup("john@example.com", "[staff]", "", false, false, false));
  EXPECT_FALSE(IsMemberOf("john@example.com", "[staff]", true));
}

TEST_F(GroupsTest, GroupFiles) {
  // The list lies outside the configuration folder, which is allowed for a file given as the group
  // itself. The include inside it is still looked up in the configuration folder and not beside
  // the list, so it finds the file written by SetUp.
  const std::string list = dir_.path() + "/list.txt";
  base::WriteFileForTest(list,
                         "# a list, not blocks\n"
                         "first@example.com\n"
                         "\n"
                         "list.example\n"
                         "[staff]\n"
                         "{extra/staff-extra.dat}\n");
  struct Case {
    const char* reason;
    const char* address;
    bool want;
  };
  const Case cases[] = {
      {"the first line is an entry, not a name", "first@example.com", true},
      {"an empty line ends nothing", "x@list.example", true},
      {"a group named in the file", "john@example.com", true},
      {"an include named in the file", "extra@example.com", true},
      {"not listed", "x@example.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsInGroup(c.address, list, "", false, false, true), c.want) << c.reason << ": got " << !c.want;
  }
  EXPECT_FALSE(IsInGroup("first@example.com", list + ".missing", "", false, false, true));
  EXPECT_FALSE(IsInGroup("first@example.com", "[staff]", "", false, false, true))
      << "with group_is_file the group is a file name";
}

TEST_F(GroupsTest, SubstringMode) {
  const std::string words = dir_.path() + "/words.txt";
  base::WriteFileForTest(words, "Cheap Pills\n[staff]\n");
  struct Case {
    const char* reason;
    const char* text;
    bool address_is_lower_case;
    bool want;
  };
  // The flag changes only the entry, not the text. With false, "Cheap Pills" becomes "cheap
  // pills", which occurs in "buy cheap pills now" but not in "buy CHEAP pills now"; with true it
  // is searched for as written.
  const Case cases[] = {
      {"the entry is lower-cased", "buy cheap pills now", false, true},
      {"the text itself is taken as given", "buy CHEAP pills now", false, false},
      {"entries stay as written for a lower-case address", "buy cheap pills now", true, false},
      {"as written", "buy Cheap Pills now", true, true},
      {"a group entry is only a text here", "john@example.com", false, false},
      {"a group entry as a text", "see [staff] list", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsInGroup(c.text, words, "", c.address_is_lower_case, true, true), c.want)
        << c.reason << ": got " << !c.want;
  }
}

TEST_F(GroupsTest, ListAgainstList) {
  struct Case {
    const char* reason;
    const char* list1;
    const char* list2;
    bool resolve_groups;
    bool want;
  };
  const Case cases[] = {
      {"single items differing in case", "John@Example.com", "john@example.COM", false, true},
      {"a shared item with blanks around it", "a@x.example;b@x.example", "c@x.example;  b@x.example  ;", false, true},
      {"a shared item in the first list's middle", "a@x.example; b@x.example ;c@x.example", "b@x.example;", false,
       true},
      {"nothing shared", "a@x.example", "b@x.example;c@x.example", false, false},
      {"an empty first list", "", "a@x.example", false, false},
      {"a blank second list", "a@x.example", "  ", true, false},
      {"empty items never match", "a@x.example;;", " ;;b@x.example", false, false},
      {"a single group item, resolved", "john@example.com", "[staff]", true, true},
      {"a single group item, not resolved", "john@example.com", "[staff]", false, false},
      {"a group item among others", "john@example.com", "x@y.example; [Staff]", true, true},
      {"a group item among others, not resolved", "john@example.com", "x@y.example;[staff]", false, false},
      {"a member of a nested group", "zz@x.example;intern3@example.com", "[staff];", true, true},
      {"groups in a cycle end", "nobody@example.com", "[staff];[a];[loop]", true, false},
      {"groups are looked up in the second list only", "[staff]", "john@example.com", true, false},
      {"equal group names", "[staff]", "[STAFF]", false, true},
      {"an address literal is no group", "x@[192.0.2.1]", "[192.0.2.1]", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsMemberOf(c.list1, c.list2, c.resolve_groups), c.want)
        << c.reason << ": got " << !c.want << ", want " << c.want;
  }
}

TEST(UserGroupsTest, Blocks) {
  const std::string settings_a = "Mode=1\r\nModerated=0\r\n";
  // The text mixes what the parser has to cope with: blank lines before and between blocks, both
  // line ends, indented lines, the settings line before or after a member, and a last block closed
  // only by the end of the text.
  const std::string text = "\r\n  \r\n[Sales]\r\n  Settings=" + base::EncodeBase64(settings_a) +
                           "\r\nalice@example.com\r\n  example.org  \r\n\r\n\r\n"
                           "[Support]\n"
                           "bob@example.com\n"
                           "settings=" +
                           base::EncodeBase64("x") +
                           "\n"
                           "\n"
                           "[" +
                           std::string(300, 'n') +
                           "]\n"
                           "carol@example.com";  // the last block needs no empty line
  struct Want {
    std::string name;
    std::string settings;
    std::string members;
  };
  const Want sales{"Sales", settings_a, "alice@example.com\r\nexample.org\r\n"};
  const Want support{"Support", "x", "bob@example.com\r\n"};
  // The name has 300 bytes between its brackets and is cut to 255. The block has no settings line,
  // so its settings stay empty.
  const Want long_name{std::string(255, 'n'), "", "carol@example.com\r\n"};
  struct Case {
    const char* reason;
    const char* only_group;
    std::vector<Want> want;
  };
  // The filter is compared with the name bare and in one pair of brackets; "[[sales]]" equals
  // neither "Sales" nor "[Sales]".
  const Case cases[] = {
      {"every block", "", {sales, support, long_name}},
      {"one name in brackets and other letter case", "[SALES]", {sales}},
      {"one name without brackets", "support", {support}},
      {"an unknown name", "[nothing]", {}},
      {"brackets are part of the name only once", "[[sales]]", {}},
  };
  for (const Case& c : cases) {
    // The three stale records would show up as extra groups if the call added to the vector and
    // did not replace its content.
    std::vector<UserGroup> groups(3, UserGroup{"stale", "stale", "stale"});
    LoadUserGroups(groups, text, c.only_group);
    // Has to end the test on a mismatch, because the loop below uses the positions in groups to
    // index c.want.
    ASSERT_EQ(groups.size(), c.want.size()) << c.reason;
    for (size_t i = 0; i < groups.size(); ++i) {
      EXPECT_EQ(groups[i].name, c.want[i].name) << c.reason;
      EXPECT_EQ(groups[i].settings, c.want[i].settings) << c.reason << ": settings of " << groups[i].name;
      EXPECT_EQ(groups[i].members, c.want[i].members) << c.reason << ": members of " << groups[i].name;
    }
  }

  std::vector<UserGroup> groups(2);
  LoadUserGroups(groups, "", "");
  EXPECT_TRUE(groups.empty()) << "an empty text clears the collection";
  // This text is not empty, so it gets past the early return and through the line loop, where no
  // block is opened.
  LoadUserGroups(groups, " \r\n \r\n", "");
  EXPECT_TRUE(groups.empty()) << "blank lines hold no block";
}

}  // namespace
}  // namespace store
