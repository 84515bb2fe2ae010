/*
 * Checks the path helpers, first on texts alone and then against real files, folders and links in
 * temporary folders. The text tests run tables of accepted and refused names. The file-system
 * tests plant links that lead out of the root, run the delete or the open, and then look at both
 * sides: what was asked for happened, and the folder outside is untouched.
 */
#include "base/files/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "base/test_support.h"

namespace base {
namespace {

void Touch(const std::string& p) { std::ofstream(p) << "x"; }

TEST(PathsTest, NativeAndStoredForms) {
  EXPECT_EQ(NativePath("mail\\example.com\\john\\"), "mail/example.com/john/");
  // A second conversion finds no "\" left and changes nothing.
  EXPECT_EQ(NativePath(NativePath("a\\b")), "a/b");
  EXPECT_EQ(StoredPath("/opt/suite/config/"), "\\opt\\suite\\config\\");
}

TEST(PathsTest, PlainNames) {
  // "a..b" and ".hidden" are good because dots matter only when they are the whole component.
  for (std::string_view good : {"john", "example.com", "a..b", ".hidden", "x y"}) {
    EXPECT_TRUE(IsPlainName(good)) << good;
  }
  // The NUL case needs its explicit length 3; from the bare literal it would be read as the good
  // name "a".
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
    // The root's trailing "/" must not show up doubled in the result.
    auto got = ConfinedPath("/srv/mail/", c.relative);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << "'" << c.relative << "' was accepted as " << (got ? *got : "");
      // EXPECT_FALSE does not end the test, so the error is read only when there is one.
      if (!got) {
        EXPECT_EQ(got.error().code, ErrorCode::kUnsafePath);
      }
    } else {
      ASSERT_TRUE(got) << c.relative << ": " << got.error().message;
      EXPECT_EQ(*got, c.want);
    }
  }
  // The root may be in stored form too; it passes through NativePath before the join.
  EXPECT_EQ(*ConfinedPath("\\srv\\mail", "x"), "/srv/mail/x");
}

TEST(PathsTest, StrictlyInside) {
  EXPECT_TRUE(IsStrictlyInside("/srv/mail", "/srv/mail/a"));
  // Both sides reduce to components: [srv, mail] against [srv, mail, a, b], so the doubled "/",
  // the "." and the trailing "/" do not count.
  EXPECT_TRUE(IsStrictlyInside("/srv/mail/", "/srv//mail/./a/b/"));
  EXPECT_FALSE(IsStrictlyInside("/srv/mail", "/srv/mail"));
  EXPECT_FALSE(IsStrictlyInside("/srv/mail", "/srv/mail/"));
  // Whole components are compared, so "mailx" is no match for "mail" although the text begins the
  // same.
  EXPECT_FALSE(IsStrictlyInside("/srv/mail", "/srv/mailx/a"));
  // Refused for the ".." itself, before any component is compared.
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
  // One link to a folder and one to a file, at different depths: the folder link must be unlinked
  // and not entered, and the file link must not cost its target.
  ASSERT_EQ(symlink(outside.path().c_str(), (tree + "/john/link").c_str()), 0);
  ASSERT_EQ(symlink((outside.path() + "/keep.txt").c_str(), (tree + "/filelink").c_str()), 0);

  // Success also shows that both links went away, since the folders holding them could not be
  // removed otherwise.
  ASSERT_TRUE(DeleteTreeConfined(root.path(), tree).ok());
  EXPECT_FALSE(ExistsForTest(tree));
  EXPECT_TRUE(ExistsForTest(outside.path() + "/keep.txt"));

  // A link on the way from the root to the target is not walked through.
  ASSERT_EQ(symlink(outside.path().c_str(), (root.path() + "/via").c_str()), 0);
  // "via" lies inside the root as far as the text goes, so the lexical check passes and it is the
  // O_NOFOLLOW open of "via" that fails.
  Status s = DeleteTreeConfined(root.path(), root.path() + "/via/keep.txt");
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(ExistsForTest(outside.path() + "/keep.txt"));
  // The link itself is a leaf inside the root: removing it removes the link only.
  EXPECT_TRUE(DeleteTreeConfined(root.path(), root.path() + "/via").ok());
  EXPECT_TRUE(ExistsForTest(outside.path() + "/keep.txt"));
}

TEST(PathsTest, ConfinedDeleteRefusesTheRootAndOutsiders) {
  TempDirForTest root;
  // The first two are refused by text with kUnsafePath before anything is opened; the third passes
  // that check and fails on the missing leaf.
  EXPECT_EQ(DeleteTreeConfined(root.path(), root.path()).error().code, ErrorCode::kUnsafePath);
  EXPECT_EQ(DeleteTreeConfined(root.path(), root.path() + "/../x").error().code, ErrorCode::kUnsafePath);
  EXPECT_EQ(DeleteTreeConfined(root.path(), root.path() + "/missing").error().code, ErrorCode::kNotFound);
  EXPECT_TRUE(ExistsForTest(root.path()));
}

// A folder below a root is opened only when no component below the root
// is a link; the root itself may be reached through one. Missing folders
// are made with `create`, closed to other users whatever the umask.
TEST(PathsTest, FolderBeneathFollowsNoLinkBelowTheRoot) {
  TempDirForTest dir;
  const std::string outside = dir.path() + "/outside";
  const std::string root = dir.path() + "/box";
  // Parents stand before their children because mkdir makes one level at a time.
  for (const std::string& f : {outside, outside + "/x", root, root + "/a", root + "/a/b"}) {
    ASSERT_EQ(mkdir(f.c_str(), 0700), 0) << f;
  }
  ASSERT_EQ(symlink(outside.c_str(), (root + "/l").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (root + "/a/l").c_str()), 0);
  // The dangling link checks that `create` does not take a link without a target for a missing
  // folder and make something there.
  ASSERT_EQ(symlink((dir.path() + "/nowhere").c_str(), (root + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink(root.c_str(), (dir.path() + "/root-link").c_str()), 0);
  WriteFileForTest(root + "/file", "x");
  // With the umask at 0 the folders made below keep exactly the mode they were asked for, so the
  // 0700 checked at the end comes from the code and not from the environment.
  const mode_t old_umask = umask(0);
  const struct {
    std::string root, below;
    bool create;
    std::optional<ErrorCode> want;  // nullopt: opened
    std::string same_as;            // the folder it opens (native)
  } cases[] = {
      {root, "", false, std::nullopt, root},
      {root, "a\\b", false, std::nullopt, root + "/a/b"},
      {root, "a/b/", false, std::nullopt, root + "/a/b"},
      {dir.path() + "/root-link", "a", false, std::nullopt, root + "/a"},  // the root's own link is the administrator's
      {root, "l", false, ErrorCode::kUnsafePath, ""},
      {root, "l\\x", true, ErrorCode::kUnsafePath, ""},
      {root, "a\\l", true, ErrorCode::kUnsafePath, ""},
      {root, "dangling", true, ErrorCode::kUnsafePath, ""},
      {root, "dangling\\y", true, ErrorCode::kUnsafePath, ""},
      {root, "file", false, ErrorCode::kUnsafePath, ""},
      {root, "..\\outside", false, ErrorCode::kUnsafePath, ""},
      {root, "a\\..\\..\\outside", false, ErrorCode::kUnsafePath, ""},
      {root, "new", false, ErrorCode::kNotFound, ""},
      {root, "new\\deeper", true, std::nullopt, root + "/new/deeper"},
      {dir.path() + "/missing", "", true, ErrorCode::kNotFound, ""},
  };
  // The order of the cases matters: "new" must be found missing before the "new\deeper" case makes
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " + " + c.below);
    Result<UniqueFd> got = OpenFolderBeneath(c.root, c.below, c.create);
    if (c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, *c.want) << got.error().message;
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    struct stat opened {
    }, wanted{};
    ASSERT_EQ(fstat(got->get(), &opened), 0);
    ASSERT_EQ(stat(c.same_as.c_str(), &wanted), 0);
    // Equal inode numbers show that the descriptor is the expected folder and not merely some
    // folder; all of them are made under the same temporary folder.
    EXPECT_EQ(opened.st_ino, wanted.st_ino);
  }
  umask(old_umask);
  struct stat st {};
  // Both levels are checked, since each missing component gets its own mkdirat.
  for (const std::string& made : {root + "/new", root + "/new/deeper"}) {
    ASSERT_EQ(lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  EXPECT_EQ(lstat((outside + "/y").c_str(), &st), -1) << "nothing made where a link leads";
}

}  // namespace
}  // namespace base
