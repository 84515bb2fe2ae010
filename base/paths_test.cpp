/*
 * Checks the path helpers from two sides: the text functions, which convert between backslash and
 * slash forms and judge whether a name is plain or a path lies inside a root, and the confined
 * delete, which works on real directories. The text tests only pass literals. The delete tests
 * build trees under TempDirForTest folders, then check the returned status together with the files
 * that are left.
 */
#include "base/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "base/test_support.h"

namespace base {
namespace {

void Touch(const std::string& p) { std::ofstream(p) << "x"; }

TEST(PathsTest, NativeAndStoredForms) {
  EXPECT_EQ(NativePath("mail\\example.com\\john\\"), "mail/example.com/john/");
  // Converting twice must equal converting once, so a path that is already native passes through
  // unchanged.
  EXPECT_EQ(NativePath(NativePath("a\\b")), "a/b");
  EXPECT_EQ(StoredPath("/opt/suite/config/"), "\\opt\\suite\\config\\");
}

TEST(PathsTest, PlainNames) {
  for (std::string_view good : {"john", "example.com", "a..b", ".hidden", "x y"}) {
    EXPECT_TRUE(IsPlainName(good)) << good;
  }
  // The last entry needs its explicit length of 3: built from the literal alone, the view would
  // end at the NUL and test the plain name "a".
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"),
                                std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(IsPlainName(bad)) << bad;
  }
}

TEST(PathsTest, ConfinedPathJoinsPlainComponentsOnly) {
  struct Case {
    std::string_view relative;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"example.com\\john\\", "/srv/mail/example.com/john"},
      {"example.com/john", "/srv/mail/example.com/john"},
      {"john", "/srv/mail/john"},
      {"", nullptr},
      {"..", nullptr},
      {"example.com\\..\\..\\etc", nullptr},
      {"\\etc\\passwd", nullptr},
      {"/etc/passwd", nullptr},
      {"c:\\windows", nullptr},
      {"a\\\\b", nullptr},  // an empty component
      {".\\john", nullptr},
      {std::string_view("jo\0hn", 5), nullptr},
  };
  for (const Case& c : cases) {
    auto got = ConfinedPath("/srv/mail/", c.relative);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << "'" << c.relative << "' was accepted as " << (got ? *got : "");
      if (!got) {
        EXPECT_EQ(got.error().code, ErrorCode::kUnsafePath);
      }
    } else {
      ASSERT_TRUE(got) << c.relative << ": " << got.error().message;
      EXPECT_EQ(*got, c.want);
    }
  }
  // A root in the stored form without a closing separator must join like the one above.
  EXPECT_EQ(*ConfinedPath("\\srv\\mail", "x"), "/srv/mail/x");
}

TEST(PathsTest, StrictlyInside) {
  EXPECT_TRUE(IsStrictlyInside("/srv/mail", "/srv/mail/a"));
  EXPECT_TRUE(IsStrictlyInside("/srv/mail/", "/srv//mail/./a/b/"));
  EXPECT_FALSE(IsStrictlyInside("/srv/mail", "/srv/mail"));
  EXPECT_FALSE(IsStrictlyInside("/srv/mail", "/srv/mail/"));
  // A bare text prefix would match here, since "/srv/mailx/a" begins with "/srv/mail"; the match
  // has to end at a component boundary.
  EXPECT_FALSE(IsStrictlyInside("/srv/mail", "/srv/mailx/a"));
  EXPECT_FALSE(IsStrictlyInside("/srv/mail", "/srv/mail/../etc"));
  EXPECT_FALSE(IsStrictlyInside("/srv/mail", "srv/mail/a"));
}

TEST(PathsTest, ConfinedDeleteNeverFollowsLinks) {
  TempDirForTest root;
  TempDirForTest outside;
  Touch(outside.path() + "/keep.txt");
  const std::string tree = root.path() + "/example.com";
  ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tree + "/john").c_str(), 0700), 0);
  Touch(tree + "/john/1.tmp");
  // Two links lead out of the tree, one to a folder and one to a file. A delete that followed the
  // first would take keep.txt with it.
  ASSERT_EQ(symlink(outside.path().c_str(), (tree + "/john/link").c_str()), 0);
  ASSERT_EQ(symlink((outside.path() + "/keep.txt").c_str(), (tree + "/filelink").c_str()), 0);

  ASSERT_TRUE(DeleteTreeConfined(root.path(), tree).ok());
  EXPECT_FALSE(ExistsForTest(tree));
  EXPECT_TRUE(ExistsForTest(outside.path() + "/keep.txt"));

  // A link on the way from the root to the target is not walked through.
  ASSERT_EQ(symlink(outside.path().c_str(), (root.path() + "/via").c_str()), 0);
  Status s = DeleteTreeConfined(root.path(), root.path() + "/via/keep.txt");
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(ExistsForTest(outside.path() + "/keep.txt"));
  // The link itself is a leaf inside the root: removing it removes the link only.
  EXPECT_TRUE(DeleteTreeConfined(root.path(), root.path() + "/via").ok());
  EXPECT_TRUE(ExistsForTest(outside.path() + "/keep.txt"));
}

TEST(PathsTest, ConfinedDeleteRefusesTheRootAndOutsiders) {
  TempDirForTest root;
  EXPECT_EQ(DeleteTreeConfined(root.path(), root.path()).error().code, ErrorCode::kUnsafePath);
  // The test creates no x, yet kUnsafePath is expected and not kNotFound, so confinement is judged
  // before existence.
  EXPECT_EQ(DeleteTreeConfined(root.path(), root.path() + "/../x").error().code, ErrorCode::kUnsafePath);
  EXPECT_EQ(DeleteTreeConfined(root.path(), root.path() + "/missing").error().code, ErrorCode::kNotFound);
  EXPECT_TRUE(ExistsForTest(root.path()));
}

}  // namespace
}  // namespace base
