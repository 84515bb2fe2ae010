// The account store's "users.cfg" against the independent Python reader and
// writer (tests/account_layout.py), which carries its own transcription of
// the record layout and of the scramble table.
//
// - Files made by the store's own operations (appends, an overwrite, a
//   delete, passwords in both stored forms) decode in the script to the
//   records written, with no stray bytes after the last record.
// - A file the script writes is read, searched, enumerated and shortened by
//   the store, and the script reads the result back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "store/accounts/account_file.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"
#include "tests/run_capture.h"

namespace store {
namespace {

// Runs the script with `args`; its standard output (and error) in `output`.
int RunScript(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv = {MAILSUITE_PYTHON, MAILSUITE_SOURCE_DIR "/tests/account_layout.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  const int rc = RunCapturing(argv, &out);
  if (output != nullptr) *output = out;
  if (rc != 0) std::printf("%s\n", out.c_str());
  return rc;
}

class AccountFileCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    FreshConfigForTest(dir_.path());
    ASSERT_TRUE(AddDomainEntry("example.com"));
  }
  void TearDown() override { TheConfig().Reset(); }

  void SetSetting(int32_t id, uint8_t value) {
    const base::FieldDef* f = SettingsRecord::FieldById(id);
    ASSERT_NE(f, nullptr);
    TheConfig().WriteSettings([&](SettingsRecord& s) {
      s.SetByte(f->offset, value);
      return 0;
    });
  }
  std::string users() const { return dir_.path() + "/config/example.com/users.cfg"; }

  base::TempDirForTest dir_;
};

UserRecord User(const std::string& aliases, const std::string& name, const std::string& password) {
  UserRecord r;
  r.SetText(user_offset::kAliases, kAliasesCapacity, aliases);
  r.SetText(user_offset::kName, kNameCapacity, name);
  r.SetText(user_offset::kMailbox, kMailboxCapacity, r.PrimaryAlias());
  r.SetPassword(password);
  return r;
}

TEST_F(AccountFileCheck, TheScriptReadsWhatTheStoreWrites) {
  SetSetting(205, 1);  // passwords in the cipher form
  UserRecord john = User("john;j.doe", "John Doe;sales", "secret");
  UserRecord catalog;
  catalog.SetByte(user_offset::kAccountType, kCatalogAccount);
  catalog.SetText(user_offset::kAliases, kAliasesCapacity, "catalog");
  catalog.SetText(user_offset::kCatalogFile, kSideFileCapacity, "catalog.xml");
  UserRecord mary = User("mary", "Mary", "pw");
  for (UserRecord* r : {&john, &catalog, &mary}) ASSERT_TRUE(WriteUserRecord(0, *r, -1, false));
  SetSetting(205, 0);  // from here on passwords stay plain
  UserRecord zoe = User("zoe", "Zo\xC3\xAB Lee", "plain-pw");
  ASSERT_TRUE(WriteUserRecord(0, zoe, 2, false));  // over mary
  ASSERT_TRUE(DeleteUserRecord(0, 1));             // the catalog

  const std::string want = dir_.path() + "/want.json";
  base::WriteFileForTest(want, R"([
    {"kind": 0, "fields": {"Aliases": "john;j.doe", "Name": "John Doe;sales", "Mailbox": "john"}},
    {"kind": 0, "fields": {"Aliases": "zoe", "Name": "Zoë Lee", "Mailbox": "zoe", "Password": "plain-pw"}}])");
  EXPECT_EQ(RunScript({"check", users(), want}, nullptr), 0);

  std::string decoded;
  ASSERT_EQ(RunScript({"decode", users()}, &decoded), 0);
  EXPECT_NE(decoded.find("\"Password\": \"~#1"), std::string::npos) << "john's password is stored enciphered";
  EXPECT_EQ(decoded.find("secret"), std::string::npos) << "and never in the clear";
  EXPECT_NE(decoded.find("\"trailing_bytes\": 0"), std::string::npos);
}

TEST_F(AccountFileCheck, TheStoreReadsWhatTheScriptWrites) {
  const std::string in = dir_.path() + "/in.json";
  base::WriteFileForTest(in, R"({"records": [
    {"kind": 0, "fields": {"Aliases": "ann;a.smith", "Name": "Ann Smith", "Mailbox": "ann", "Password": "pw1",
                           "MailboxFolder": "example.com\\ann\\", "ExpiresIfInactive": 1966080}},
    {"kind": 4, "fields": {"Aliases": "route", "RouteKind": 2, "RouteTarget": "relay.example.net"}},
    {"kind": 0, "fields": {"Aliases": "bob", "Name": "Bob Jones", "Mailbox": "bob", "Password": "~#2abc"}}]})");
  ASSERT_TRUE(base::ForceDirectories(dir_.path() + "/config/example.com"));
  ASSERT_EQ(RunScript({"encode", in, users()}, nullptr), 0);

  UserRecord r;
  ASSERT_EQ(ReadUserRecord(0, r, 0), 3);
  EXPECT_EQ(r.Aliases(), "ann;a.smith");
  EXPECT_EQ(r.Password(), "pw1");
  EXPECT_EQ(r.MailboxFolder(), "example.com\\ann\\");
  EXPECT_EQ(r.GetU32(user_offset::kExpiresIfInactive) >> 16, 30u);
  ASSERT_EQ(ReadUserRecord(0, r, 1), 3);
  EXPECT_EQ(r.Kind(), kRouteAccount);
  EXPECT_EQ(r.GetText(517, 255), "relay.example.net");
  EXPECT_EQ(FindUserIndex(0, "A.Smith"), 0);
  EXPECT_EQ(FindUserIndex(0, "bob"), 2);
  std::string domain;
  EXPECT_TRUE(FindUserByText("jones", r, domain));
  EXPECT_EQ(r.Password(), "~#2abc") << "\"~#\" with another third byte is a plain password";

  UserEnumHandle h;
  std::vector<std::string> seen;
  ASSERT_TRUE(EnumUsersBegin("example.com", h, "", 0, 0));
  while (!EnumUsersNext(h)) seen.push_back(h.record.PrimaryAlias() + "@" + std::to_string(h.index));
  EnumUsersEnd(h);
  EXPECT_EQ(seen, (std::vector<std::string>{"ann@0", "route@1", "bob@2"}));

  ASSERT_TRUE(DeleteUserRecord(0, 0));
  const std::string want = dir_.path() + "/want.json";
  base::WriteFileForTest(want, R"([
    {"kind": 4, "fields": {"Aliases": "route", "RouteKind": 2, "RouteTarget": "relay.example.net"}},
    {"kind": 0, "fields": {"Aliases": "bob", "Password": "~#2abc"}}])");
  EXPECT_EQ(RunScript({"check", users(), want}, nullptr), 0) << "the delete kept the others byte for byte";
}

}  // namespace
}  // namespace store
