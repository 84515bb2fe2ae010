#include "store/accounts/shared_folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "store/accounts/account_cache.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_lookup.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"
#include "store/neighbours_fake.h"

namespace store {
namespace {

struct Account {
  const char* aliases;
  const char* name;
  const char* mailbox;
  const char* default_folder;
};

// An installation with one domain and four folder-tree accounts, whose
// mailboxes are "mail/example.com/<first alias>/".
class SharedFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreshConfigForTest(dir_.path());
    SetByteSetting(76, 0);
    SetByteSetting(117, 1);  // the file store
    SetTextSetting(23, mail());
    ASSERT_TRUE(AddDomainEntry("example.com"));
    for (const Account& a : {Account{"team", "", "teambox", "inbox"}, Account{"boss", "  Sales ", "bossbox", "Reports;!"},
                             Account{"mary", "", "marybox", ""}, Account{"joe", "Joe", "joebox", ""}}) {
      UserRecord r;
      r.SetByte(user_offset::kAccountType, kUserAccount);
      r.SetByte(user_offset::kMailboxType, 1);
      r.SetText(user_offset::kAliases, kAliasesCapacity, a.aliases);
      r.SetText(user_offset::kName, kNameCapacity, a.name);
      r.SetText(user_offset::kMailbox, kMailboxCapacity, a.mailbox);
      r.SetText(user_offset::kDefaultFolder, kDefaultFolderCapacity, a.default_folder);
      r.SetText(user_offset::kMailboxFolder, kMailboxFolderCapacity, std::string("example.com\\") + a.aliases + "\\");
      ASSERT_TRUE(WriteUserRecord(0, r, -1, false)) << a.aliases;
    }
    base::WriteFileForTest(config() + "/sharedimap.dat",
                           "# shared folders\r\n"
                           "team@example.com\\Shared;Team;more;data\r\n"
                           "boss@example.com\r\n"
                           "mary@example.com/Projects\r\n"
                           "nobody@example.com;Ghost\r\n"
                           "team@example.com\\..\\..\\..\\etc;Evil\r\n"
                           "joe@example.com;team\r\n");
  }
  void TearDown() override { TheConfig().Reset(); }

  void SetByteSetting(int32_t id, uint8_t value) {
    const base::FieldDef* f = SettingsRecord::FieldById(id);
    TheConfig().WriteSettings([&](SettingsRecord& s) {
      s.SetByte(f->offset, value);
      return 0;
    });
  }
  void SetTextSetting(int32_t id, const std::string& value) {
    const base::FieldDef* f = SettingsRecord::FieldById(id);
    TheConfig().WriteSettings([&](SettingsRecord& s) {
      s.SetText(f->offset, f->capacity, value);
      return 0;
    });
  }
  std::string config() const { return dir_.path() + "/config"; }
  std::string mail() const { return dir_.path() + "/mail"; }
  // The stored form of a folder below the mail folder, with a trailing "\".
  std::string Stored(const std::string& below_mail) const { return base::StoredPath(mail() + "/" + below_mail) + "\\"; }
  std::string Box(const std::string& alias) const { return mail() + "/example.com/" + alias; }
  // joe's record, with the folder "Invoices" + `below` made in his mailbox.
  UserRecord JoeWithInvoices(const std::string& below = "") {
    UserRecord joe;
    EXPECT_TRUE(FindUserByAddress("joe@example.com", joe, false));
    EXPECT_TRUE(base::ForceDirectories(Box("joe") + "/Invoices" + below));
    return joe;
  }

  base::TempDirForTest dir_;
};

TEST_F(SharedFoldersTest, SharedFolderPaths) {
  struct Case {
    std::string name;
    std::string want;  // below the mail folder; "" for none
    std::string owner;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"Team", "example.com/team/Shared", "team", "the line's folder"},
      {"team\\2026\\ Q1 ", "example.com/team/Shared/2026/ Q1", "team", "a deeper path; the shared name without case"},
      {"TEAM/2026", "example.com/team/Shared/2026", "team", "'/' between levels"},
      {"Sales", "example.com/boss/Reports", "boss", "no shared name: the account's Name; its DefaultFolder"},
      {"marybox\\x", "example.com/mary/Projects/x", "mary", "no shared name and no Name: the Mailbox"},
      {"Unknown", "", "", "not shared"},
      {"Ghost", "", "", "the account is unknown"},
      {"Evil", "", "", "a line whose folder leaves the mailbox"},
      {"Team\\..\\..\\boss", "", "", "'..' in the sub-folders"},
      {"Team\\a\tb", "", "", "a control byte"},
      {"Team\\/etc", "", "", "an empty component"},
      {"", "", "", "no name"},
  };
  for (const Case& c : cases) {
    UserRecord owner;
    const std::string path = SharedFolderPath(c.name, owner);
    EXPECT_EQ(path, c.want.empty() ? "" : Stored(c.want)) << c.why;
    EXPECT_EQ(owner.PrimaryAlias(), c.owner) << c.why;
    EXPECT_EQ(IsSharedFolder(c.name), c.name != "Unknown" && !c.name.empty()) << c.why;
  }
  // A one-level name has its folder made; the explicit "Team" line comes
  // before joe's later "team" line.
  EXPECT_TRUE(base::FolderExists(Box("team") + "/Shared"));
  EXPECT_FALSE(base::FolderExists(Box("team") + "/Shared/2026")) << "deeper folders are not made";
  std::string line;
  ASSERT_TRUE(FindSharedFolder("team\\x", line));
  EXPECT_EQ(line, "team@example.com\\Shared;Team;more;data");
  const SharedFolderLine split = ParseSharedFolderLine(line);
  EXPECT_EQ(split.address, "team@example.com");
  EXPECT_EQ(split.account_folder, "Shared");
  EXPECT_EQ(split.shared_name, "Team");
  EXPECT_EQ(split.rest, "more;data");
  EXPECT_EQ(ParseSharedFolderLine("boss@example.com").shared_name, "Sales");

  // A rewritten file is read again.
  base::WriteFileForTest(config() + "/sharedimap.dat", "joe@example.com\\Box;Fresh\r\n");
  EXPECT_EQ(SharedFolderMailboxPath("fresh"), Stored("example.com/joe/Box"));
  EXPECT_EQ(SharedFolderMailboxPath("Team"), "");
}

TEST_F(SharedFoldersTest, FolderRightsTable) {
  struct Case {
    std::string acl;  // "" for no file
    std::string folder, user;
    bool found;
    std::string rights;
    const char* why;
  };
  const std::string mixed = "anyone;Team=lr\r\njoe@example.com;*=lrswipcda\r\n";
  const std::vector<Case> cases = {
      {mixed, "team", "joe@example.com", true, "lrswipcda", "the user's '*=' over anyone's folder entry"},
      {mixed, "team", "ann@example.com", true, "lr", "any other user gets anyone's letters"},
      {"", "team", "joe@example.com", false, "lrswipcda", "no file: every right, not found"},
      {"joe@example.com;Other=lr\r\n", "team", "joe@example.com", false, "", "no entry for the folder"},
      {"Joe@Example.com,TEAM=LRP\r\n", "team", "joe@example.com", true, "lrp", "',' as ';'; case ignored"},
      {"joe@example.com;team=lr;team/sub=lrp\r\n", "team\\sub", "joe@example.com", true, "lrp", "the deeper entry"},
      {"joe@example.com;team=lr\r\n", "Team\\sub\\deep", "joe@example.com", true, "lr", "a parent level"},
      {"joe@example.com;team=l\r\njoe@example.com;team=lrp\r\n", "team", "joe@example.com", true, "l",
       "the user's first line ends the reading"},
      {"anyone;team=l\r\nanyone;team=lr\r\n", "team", "joe@example.com", true, "lr", "anyone lines do not"},
      {"anyone;*=lr\r\n", "team", "joe@example.com", true, "lr", "anyone's '*=' counts"},
      {"anyone;team=lr\r\nanyone;*=lrswipcda\r\n", "team", "joe@example.com", true, "lr",
       "anyone's folder entry is not undone by anyone's '*='"},
      {"ann@example.com;*=lrp\r\n", "team", "joe@example.com", false, "", "another user's line"},
      {"garbage\r\n;;;==\r\n\r\n", "team", "joe@example.com", false, "", "lines of no use"},
  };
  const std::string acl = dir_.path() + "/acl.dat";
  for (const Case& c : cases) {
    ::unlink(acl.c_str());
    if (!c.acl.empty()) base::WriteFileForTest(acl, c.acl);
    std::string rights = "stale";
    EXPECT_EQ(GetFolderRights(acl, c.folder, c.user, rights), c.found) << c.why;
    EXPECT_EQ(rights, c.rights) << c.why;
  }
  // Through the shared name: the owner's "acl.dat" in its mailbox root.
  ASSERT_TRUE(base::ForceDirectories(Box("team")));
  base::WriteFileForTest(Box("team") + "/acl.dat", "joe@example.com;team=lr\r\n");
  std::string rights;
  EXPECT_TRUE(CheckSharedFolderRights("Team\\2026", "joe@example.com", rights));
  EXPECT_EQ(rights, "lr");
  EXPECT_FALSE(CheckSharedFolderRights("Unknown", "joe@example.com", rights));
  EXPECT_EQ(rights, "");
}

TEST_F(SharedFoldersTest, SelectRuleFolderTable) {
  FakeDelivery engine;
  engine.message = "Subject: invoice from ACME";
  RuleMessage message;
  const UserRecord joe = JoeWithInvoices("/2026");
  ASSERT_TRUE(base::ForceDirectories(Box("team")));
  base::WriteFileForTest(Box("team") + "/acl.dat", "boss@example.com;team=lrp\r\nanyone;team=lr\r\n");
  struct Case {
    std::string rules;
    bool want;
    std::string folder;  // below the mail folder, "" for an empty path
    const char* why;
  };
  const std::vector<Case> cases = {
      {"Invoices;1 invoice\r\n", true, "example.com/joe/Invoices", "an existing folder"},
      {"# comment\r\n;1 invoice\r\nInvoices/2026 ; 1 ACME\r\n", true, "example.com/joe/Invoices/2026",
       "comments and lines without a folder skipped; '/' between levels"},
      {"Invoices;1 nothing\r\nInvoices\\2026;1 ACME\r\n", true, "example.com/joe/Invoices/2026", "a later rule"},
      {"Missing;1 invoice\r\nInvoices;1 invoice\r\n", false, "", "a missing folder stops the search"},
      {"Invoices;1 nothing\r\n", false, "", "no condition holds"},
      {"..\\boss;1 invoice\r\nInvoices;1 invoice\r\n", false, "", "'..' is refused and stops the search"},
      {"\\etc;1 invoice\r\n", false, "", "an absolute folder"},
      {"c:\\x;1 invoice\r\n", false, "", "a drive form"},
      {"In\x01voices;1 invoice\r\n", false, "", "a control byte"},
      {"Team\\2026;1 invoice\r\n", true, "", "a shared folder whose rights for the sender lack p"},
  };
  for (const Case& c : cases) {
    base::WriteFileForTest(Box("joe") + "/rules.dat", c.rules);
    std::string path = "stale";
    EXPECT_EQ(SelectRuleFolder(joe, message, "joe@example.com", path), c.want) << c.why;
    EXPECT_EQ(path, c.folder.empty() ? "" : Stored(c.folder)) << c.why;
  }
  std::string path;
  base::WriteFileForTest(Box("joe") + "/rules.dat", "Team\\2026;1 invoice\r\n");
  EXPECT_TRUE(SelectRuleFolder(joe, message, "boss@example.com", path));
  EXPECT_EQ(path, Stored("example.com/team/Shared/2026")) << "the sender may post there";

  // Posting needs an entry that grants "p": a sender the owner's "acl.dat"
  // does not name (no "anyone" line, or no file at all) is refused too.
  const std::vector<std::pair<std::string, const char*>> unnamed = {
      {"boss@example.com;team=lrp\r\n", "only another user is named"},
      {"", "no acl.dat"},
      {"garbage\r\n", "no line of use"},
  };
  for (const auto& [acl, why] : unnamed) {
    ::unlink((Box("team") + "/acl.dat").c_str());
    if (!acl.empty()) base::WriteFileForTest(Box("team") + "/acl.dat", acl);
    path = "stale";
    EXPECT_TRUE(SelectRuleFolder(joe, message, "stranger@example.org", path)) << why;
    EXPECT_EQ(path, "") << why;
  }
  base::WriteFileForTest(Box("team") + "/acl.dat", "boss@example.com;team=lrp\r\nanyone;team=lr\r\n");

  // The message data are prepared once, before the first condition that
  // needs them (field 6 does, field 1 does not).
  engine.rule_calls.clear();
  base::WriteFileForTest(Box("joe") + "/rules.dat", "Invoices;1 no\r\nInvoices;6 no\r\nInvoices;8 no\r\n");
  EXPECT_FALSE(SelectRuleFolder(joe, message, "x@y", path));
  const std::string rules_file = base::StoredPath(Box("joe")) + "\\rules.dat";
  EXPECT_EQ(engine.rule_calls,
            (std::vector<std::string>{"Eval(1,no)", "Load(" + rules_file + ")", "Eval(6,no)", "Eval(8,no)"}));
  // Only the folder is a path: a "/" of the condition reaches the engine
  // as written, as the engine reads the line when it loads the file.
  engine.rule_calls.clear();
  base::WriteFileForTest(Box("joe") + "/rules.dat", "Invoices/2026;1 http://acme/x\r\n");
  EXPECT_FALSE(SelectRuleFolder(joe, message, "x@y", path));
  EXPECT_EQ(engine.rule_calls, (std::vector<std::string>{"Eval(1,http://acme/x)"}));

  ::unlink((Box("joe") + "/rules.dat").c_str());
  EXPECT_FALSE(SelectRuleFolder(joe, message, "x@y", path)) << "no rules.dat";
}

// A mailbox found without "rules.dat" is remembered against the folder's
// status change time, and only a settled one (before the kernel's current
// clock tick, and before the look's second for a whole-second time): a
// file made later in the same tick could leave the folder that very time
// (the statuses below are given as such a kernel would report them). The
// folder's real status after the file is made differs, and the file is
// read.
TEST_F(SharedFoldersTest, AMissingRulesFileIsRememberedOnlyAgainstASettledTime) {
  FakeDelivery engine;
  engine.message = "Subject: invoice";
  RuleMessage message;
  const UserRecord joe = JoeWithInvoices();
  const base::UniqueFd dir(::open(Box("joe").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  const std::string rules = Box("joe") + "/rules.dat";
  auto coarse_now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return t;
  };
  auto select = [&](const struct stat& status) {
    std::string path;
    return SelectRuleFolder(joe, message, "x@y", path, nullptr, dir.get(), &status);
  };
  struct stat status {};
  ASSERT_EQ(::fstat(dir.get(), &status), 0);

  // Settled: a time a second before the look is remembered.
  ::unlink(rules.c_str());
  status.st_ctim = coarse_now();
  status.st_ctim.tv_sec -= 1;
  EXPECT_FALSE(select(status));
  base::WriteFileForTest(rules, "Invoices;1 invoice\r\n");
  EXPECT_FALSE(select(status)) << "the folder at the time it was seen without the file";
  struct stat now {};
  ASSERT_EQ(::fstat(dir.get(), &now), 0);
  EXPECT_TRUE(select(now)) << "the folder's time moved when the file was made";

  // Unsettled: a whole second of the look's own second, as a file system
  // with whole-second times stamps every change in that second.
  ::unlink(rules.c_str());
  status.st_ctim = {coarse_now().tv_sec, 0};
  EXPECT_FALSE(select(status));
  base::WriteFileForTest(rules, "Invoices;1 invoice\r\n");
  EXPECT_TRUE(select(status)) << "a file made in the second of the look, the folder's whole-second time the same";

  // Unsettled: a time of the look's own tick is not remembered. (A round
  // whose look fell into the next tick proves nothing and is made again.)
  bool checked = false;
  for (int round = 0; round < 100 && !checked; ++round) {
    ::unlink(rules.c_str());
    status.st_ctim = coarse_now();
    EXPECT_FALSE(select(status));
    const timespec after = coarse_now();
    if (after.tv_sec != status.st_ctim.tv_sec || after.tv_nsec != status.st_ctim.tv_nsec) continue;
    base::WriteFileForTest(rules, "Invoices;1 invoice\r\n");
    EXPECT_TRUE(select(status)) << "a file made in the tick of the look, the folder's time the same";
    checked = true;
  }
  EXPECT_TRUE(checked) << "no look fell within one clock tick";
}

TEST(FolderNamesTest, NormalizeFolderNameAndMatchParenthesis) {
  FakeAntiSpam antispam;
  antispam.summary.imap_spam_folder = "Junk";
  const std::vector<std::tuple<std::string, bool, std::string>> names = {
      {"INBOX", false, "inbox"},          {"InBox\\Sub", false, "inbox\\Sub"}, {"INBOX*", false, "inbox*"},
      {"Inboxes", false, "Inboxes"},      {"INBOX.x", false, "INBOX.x"},       {"junk", true, "~spam"},
      {"junk", false, "junk"},            {"Junk\\x", true, "Junk\\x"},        {"", true, ""},
  };
  for (const auto& [in, spam, want] : names) {
    std::string n = in;
    NormalizeFolderName(n, spam);
    EXPECT_EQ(n, want) << in;
  }
  const std::vector<std::pair<std::string, size_t>> parens = {
      {"(a)", 3}, {"(a(b)c)d", 7}, {"(a(b)", 0}, {"(", 0}, {"", 0}, {"x)", 2}, {"())", 2},
  };
  for (const auto& [text, want] : parens) EXPECT_EQ(MatchParenthesis(text), want) << text;
}

}  // namespace
}  // namespace store
