/*
 * Checks that mailbox folders reduce to the right comparison keys and that a folder which equals,
 * lies inside or holds another user account's folder is reported. The fixture gives each test a
 * fresh configuration with two domains. A test then writes account records, asks about candidate
 * folders under a configuration hold, and compares the answers with a table of cases. Record
 * positions matter, since later overwrites and deletes address the accounts by the order in which
 * they were appended.
 */
#include "store/accounts/account_folders.h"

#include <gtest/gtest.h>

#include <string>

#include "base/test_support.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_record.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/config_hold.h"
#include "store/config/db_library.h"
#include "store/domains/domains.h"

namespace store {
namespace {

// Alias and mailbox get the same text, and the folder is stored exactly as given, so any
// normalising has to happen in the code under test. The type is a plain byte, which lets a test
// turn the record into another kind afterwards.
UserRecord User(const std::string& alias, const std::string& folder) {
  UserRecord r;
  r.SetByte(user_offset::kAccountType, kUserAccount);
  r.SetText(user_offset::kAliases, kAliasesCapacity, alias);
  r.SetText(user_offset::kMailbox, kMailboxCapacity, alias);
  r.SetText(user_offset::kMailboxFolder, kMailboxFolderCapacity, folder);
  return r;
}

TEST(MailboxFolderKeyTest, CaseSeparatorsAndTrailingSeparatorsAside) {
  const struct {
    const char* folder;
    const char* key;
  } cases[] = {
      {"example.com\\john\\", "example.com\\john"},
      {"Example.COM\\John", "example.com\\john"},
      {"example.com/john/", "example.com\\john"},
      {"example.com\\john\\\\", "example.com\\john"},
      {"example.com\\jo hn\\", "example.com\\jo hn"},  // a blank is part of a name
      {"\\", ""},
      {"", ""},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch. In the fourth case
  // both trailing separators go, not just one; a lone separator shrinks to the empty key, which
  // clashes with nothing.
  for (const auto& c : cases) EXPECT_EQ(MailboxFolderKey(c.folder), c.key) << "folder " << c.folder;
}

class MailboxFolderClashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreshConfigForTest(dir_.path());
    // Both names must be in the domain table: a folder is checked against a second domain only
    // when its first component is found there.
    for (const char* n : {"example.com", "other.org"}) ASSERT_TRUE(AddDomainEntry(n));
  }
  // The configuration and the bound library outlive a fixture object, so both are put back before
  // the next test.
  void TearDown() override {
    UnloadDBLibrary();
    TheConfig().Reset();
  }
  // An index of -1 appends a record; 0 or more overwrites the record at that position.
  static bool Write(int32_t d, UserRecord rec, int32_t index) { return WriteUserRecord(d, rec, index, false); }
  static FolderClash Clash(const std::string& domain, const std::string& folder, const std::string& own = "") {
    // Held until the return, so the whole check runs under one hold, and it is released before the
    // test's next write.
    const ConfigChangeHold hold;  // as the writers ask
    return MailboxFolderClash(domain, folder, own);
  }
  static bool Taken(const std::string& domain, const std::string& folder) {
    return Clash(domain, folder) != FolderClash::kNone;
  }
  base::TempDirForTest dir_;
};

TEST_F(MailboxFolderClashTest, AUserAccountsFolderInAnyFormIsTaken) {
  const int32_t d = LookupDomainIndex("example.com", true);
  EXPECT_FALSE(Taken("example.com", "example.com\\john\\")) << "no account file yet";
  // ann lands at position 0 and john at position 1, which the overwrite and the delete further
  // down rely on.
  ASSERT_TRUE(Write(d, User("ann", "example.com\\ann\\"), -1));
  ASSERT_TRUE(Write(d, User("john", "example.com\\john\\"), -1));
  // Another kind keeps other data at the folder's bytes: never a folder.
  UserRecord list = User("news", "example.com\\news\\");
  list.SetByte(user_offset::kAccountType, kMailingList);
  ASSERT_TRUE(Write(d, list, -1));

  const struct {
    const char* domain;
    const char* folder;
    bool taken;
  } cases[] = {
      {"example.com", "example.com\\john\\", true},
      {"example.com", "EXAMPLE.COM/John", true},
      {"EXAMPLE.com", "example.com\\john", true},
      {"other.org", "example.com\\john\\", true},  // set by hand into another domain's mail folder
      {"example.com", "example.com\\johnny\\", false},
      {"example.com", "example.com\\jo\\", false},
      {"example.com", "example.com\\news\\", false},  // a list's bytes
      {"example.com", "other.org\\john\\", false},
      {"other.org", "other.org\\john\\", false},
      {"example.com", "", false},
  };
  // The row asked from other.org finds nothing there, then takes the first component
  // "example.com", looks that domain up and meets john. The "jo" row stays free because in
  // "example.com\john" the character after "example.com\jo" is "h", not a separator.
  for (const auto& c : cases) {
    EXPECT_EQ(Taken(c.domain, c.folder), c.taken) << c.folder << " asked from " << c.domain;
  }

  // The index follows every write: an overwrite frees the old folder and
  // takes the new one, a delete frees it.
  ASSERT_TRUE(Write(d, User("john", "example.com\\j2\\"), 1));
  EXPECT_FALSE(Taken("example.com", "example.com\\john\\"));
  EXPECT_TRUE(Taken("example.com", "example.com\\j2\\"));
  ASSERT_TRUE(DeleteUserRecord(d, 1));
  EXPECT_FALSE(Taken("example.com", "example.com\\j2\\"));
  // Removing position 1 must leave the record before it findable.
  EXPECT_TRUE(Taken("example.com", "example.com\\ann\\"));
}

// A change another process made to the file (here: the file replaced
// behind the index's back) is seen by the next check.
TEST_F(MailboxFolderClashTest, AFileChangedBehindTheIndexIsReadAnew) {
  const int32_t d = LookupDomainIndex("example.com", true);
  ASSERT_TRUE(Write(d, User("ann", "example.com\\ann\\"), -1));
  EXPECT_FALSE(Taken("example.com", "example.com\\john\\"));
  const std::string path = *UsersFilePath("example.com");
  // This copy holds ann alone; the one taken after the next write holds ann and john. Swapping
  // them changes the accounts without going through the record writer.
  const std::string kept = base::ReadFileForTest(path);
  ASSERT_TRUE(Write(d, User("john", "example.com\\john\\"), -1));
  const std::string both = base::ReadFileForTest(path);
  base::WriteFileForTest(path, kept);
  EXPECT_FALSE(Taken("example.com", "example.com\\john\\"));
  base::WriteFileForTest(path + ".new", both);
  // Renaming puts a different file under the same path, a second kind of change beside the direct
  // rewrite above.
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  EXPECT_TRUE(Taken("example.com", "example.com\\john\\"));
}

// A folder inside another account's, or one that holds another's, clashes
// as the same folder does, in both directions and across the domain the
// folder names; the account's own folder (a save) counts for nothing.
TEST_F(MailboxFolderClashTest, FoldersInsideOrAroundAnothersClash) {
  const int32_t d = LookupDomainIndex("example.com", true);
  ASSERT_TRUE(Write(d, User("john", "example.com\\john\\"), -1));
  ASSERT_TRUE(Write(d, User("deep", "example.com\\de\\deep\\"), -1));  // a prefix folder (setting 303)
  const int32_t o = LookupDomainIndex("other.org", true);
  // Gives other.org an account, without which the row asking for "other.org\" would find nothing
  // to hold.
  ASSERT_TRUE(Write(o, User("sam", "other.org\\sam\\"), -1));

  const struct {
    const char* domain;
    const char* folder;
    // The folder the account has now; empty stands for a new account.
    const char* own;
    FolderClash want;
    const char* why;
  } cases[] = {
      {"example.com", "example.com\\john\\inbox\\", "", FolderClash::kInside, "john's inbox"},
      {"example.com", "Example.com/JOHN/inbox/sub", "", FolderClash::kInside, "deeper, in the other form"},
      {"other.org", "example.com\\john\\x\\", "", FolderClash::kInside, "from another domain"},
      {"example.com", "example.com\\", "", FolderClash::kHolds, "the domain's folder holds them all"},
      {"example.com", "example.com\\de\\", "", FolderClash::kHolds, "the prefix folder holds deep's"},
      {"other.org", "example.com", "", FolderClash::kHolds, "from another domain"},
      {"example.com", "other.org\\", "", FolderClash::kHolds, "the domain its first component names is asked"},
      {"example.com", "another.net\\x\\", "", FolderClash::kNone, "below no domain of the table"},
      {"example.com", "example.com\\john\\inbox\\", "example.com\\john\\", FolderClash::kNone,
       "john moving below his own folder"},
      {"example.com", "example.com\\", "example.com\\john\\", FolderClash::kHolds, "still holds deep's"},
      {"example.com", "example.com\\johnny\\", "", FolderClash::kNone, "a name that starts alike"},
      {"example.com", "example.com\\jo\\", "", FolderClash::kNone, "a prefix of a name is no folder above it"},
      {"example.com", "example.com\\de\\deeper\\", "", FolderClash::kNone, "beside deep's"},
  };
  // With john's own folder given, "example.com\" skips his record yet still holds
  // "example.com\de\deep", so the answer stays kHolds. "de\deeper" starts with "de\deep", but the
  // next character is "e", so the two are neighbours.
  for (const auto& c : cases) {
    EXPECT_EQ(Clash(c.domain, c.folder, c.own), c.want) << c.why << ": " << c.folder << " from " << c.domain;
  }
}

}  // namespace
}  // namespace store
