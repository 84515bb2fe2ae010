/*
 * Tests the folder key on its own, then the taken check against account files written through the
 * store's own writers. A check may go on from the asking domain to the one named by the folder's
 * first component, so the tests ask across two registered domains. Later steps overwrite, delete
 * and swap records, where an answer remembered from an earlier state would be wrong.
 */
#include "store/account_folders.h"

#include <gtest/gtest.h>

#include <string>

#include "base/test_support.h"
#include "store/account_file.h"
#include "store/account_record.h"
#include "store/config.h"
#include "store/config_for_test.h"
#include "store/config_hold.h"
#include "store/db_library.h"
#include "store/domains.h"

namespace store {
namespace {

// The alias doubles as the mailbox name, and the folder is stored as given, so normalising is left
// to the check.
UserRecord User(const std::string& alias, const std::string& folder) {
  UserRecord r;
  r.SetByte(user_offset::kAccountType, kUserAccount);
  r.SetText(user_offset::kAliases, kAliasesCapacity, alias);
  r.SetText(user_offset::kMailbox, kMailboxCapacity, alias);
  r.SetText(user_offset::kMailboxFolder, kMailboxFolderCapacity, folder);
  return r;
}

// A lone separator strips down to the empty key, which MailboxFolderTaken answers with false
// before any probe.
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
  for (const auto& c : cases) EXPECT_EQ(MailboxFolderKey(c.folder), c.key) << "folder " << c.folder;
}

class MailboxFolderTakenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreshConfigForTest(dir_.path());
    // Both names must be in the domain table, since the check looks up a folder's first component
    // there.
    for (const char* n : {"example.com", "other.org"}) ASSERT_TRUE(AddDomainEntry(n));
  }
  void TearDown() override {
    UnloadDBLibrary();
    TheConfig().Reset();
  }
  static bool Write(int32_t d, UserRecord rec, int32_t index) { return WriteUserRecord(d, rec, index, false); }
  static bool Taken(const std::string& domain, const std::string& folder) {
    const ConfigChangeHold hold;  // as the writers ask
    return MailboxFolderTaken(domain, folder);
  }
  // As a member it outlives TearDown, so the configuration is reset before this object is
  // destroyed.
  base::TempDirForTest dir_;
};

TEST_F(MailboxFolderTakenTest, AUserAccountsFolderInAnyFormIsTaken) {
  const int32_t d = LookupDomainIndex("example.com", true);
  EXPECT_FALSE(Taken("example.com", "example.com\\john\\")) << "no account file yet";
  ASSERT_TRUE(Write(d, User("ann", "example.com\\ann\\"), -1));
  ASSERT_TRUE(Write(d, User("john", "example.com\\john\\"), -1));
  // Another kind keeps other data at the folder's bytes: never a folder.
  UserRecord list = User("news", "example.com\\news\\");
  // The folder text stays in the record, so only the kind test keeps it from matching.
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
  // Asked from other.org, the john folder is not found in that domain, which has no accounts, and
  // is then found through its first component. The johnny and jo folders stay free because whole
  // keys are compared, not prefixes.
  for (const auto& c : cases) {
    EXPECT_EQ(Taken(c.domain, c.folder), c.taken) << c.folder << " asked from " << c.domain;
  }

  // The index follows every write: an overwrite frees the old folder and
  // takes the new one, a delete frees it.
  ASSERT_TRUE(Write(d, User("john", "example.com\\j2\\"), 1));
  // The john record was appended second, so it is index 1 and ann keeps index 0.
  EXPECT_FALSE(Taken("example.com", "example.com\\john\\"));
  EXPECT_TRUE(Taken("example.com", "example.com\\j2\\"));
  ASSERT_TRUE(DeleteUserRecord(d, 1));
  EXPECT_FALSE(Taken("example.com", "example.com\\j2\\"));
  EXPECT_TRUE(Taken("example.com", "example.com\\ann\\"));
}

// A change another process made to the file (here: the file replaced
// behind the index's back) is seen by the next check.
TEST_F(MailboxFolderTakenTest, AFileChangedBehindTheIndexIsReadAnew) {
  const int32_t d = LookupDomainIndex("example.com", true);
  ASSERT_TRUE(Write(d, User("ann", "example.com\\ann\\"), -1));
  EXPECT_FALSE(Taken("example.com", "example.com\\john\\"));
  const std::string path = *UsersFilePath("example.com");
  const std::string kept = base::ReadFileForTest(path);
  ASSERT_TRUE(Write(d, User("john", "example.com\\john\\"), -1));
  const std::string both = base::ReadFileForTest(path);
  // Puts back the one-record file, 2848 bytes instead of 5696, without telling the index.
  base::WriteFileForTest(path, kept);
  EXPECT_FALSE(Taken("example.com", "example.com\\john\\"));
  base::WriteFileForTest(path + ".new", both);
  // The rename gives the path another inode, so the larger file counts as replaced, not grown, and
  // its index is rebuilt.
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  EXPECT_TRUE(Taken("example.com", "example.com\\john\\"));
}

}  // namespace
}  // namespace store
