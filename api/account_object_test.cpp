/*
 * Drives account objects through calls by member name and compares what they store with the
 * records read back through the flat export functions. An object first gets a record from New,
 * Open, FindNext or a login, SetProperty changes the object's own copy, and Save puts it into the
 * domain's account file. LastErr belongs to the latest call on that object, so the tests read it
 * before making another. Objects share the stored accounts, which is why some tests use several of
 * them and let one delete accounts that another still holds.
 */
#include "api/account_object.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api/account_exports.h"
#include "api/com_objects_for_test.h"
#include "api/service_exports.h"
#include "base/clock.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_record.h"
#include "store/config/config_text.h"
#include "store/neighbours_fake.h"

namespace api {
namespace {

using platform::Ref;
using platform::Variant;
using store::UserRecord;
namespace uo = store::user_offset;
// LoadUserImpl answers with this same length when it succeeds, which is what Stored checks.
constexpr int32_t kLen = kAccountRecordLength;

// The tests count on "example.com" being the first domain of the table and on "other.org" existing
// too. Records are read by position, so index 0 is the first account in the file.
class AccountObjectTest : public ComObjectsTest {
 protected:
  // Adds an account `alias` of example.com through an object; true when
  // stored.
  bool AddAccount(const std::string& alias, const std::string& domain = "example.com") {
    auto acc = Create(kAccountObjectProgId);
    EXPECT_TRUE(B(acc, "New", {T(alias + "@" + domain)}));
    // The password is built from the alias so that a test can tell whose record it read: "john"
    // gets "pw-john".
    EXPECT_TRUE(B(acc, "SetProperty", {T("u_Password"), T("pw-" + alias)}));
    return B(acc, "Save");
  }
  // A failed load is reported with its index but does not end the test, because EXPECT_EQ lets the
  // helper go on and return the record as it is.
  UserRecord Stored(int32_t index, const char* domain = "example.com") {
    UserRecord rec;
    EXPECT_EQ(LoadUserImpl(domain, index, rec.data(), kLen), kLen) << "index " << index;
    return rec;
  }
  // Joins the aliases in file order, each followed by a comma. One comparison with "b,c,d," thus
  // checks the number of accounts, their order and that none was added or lost.
  std::string Aliases(const char* domain = "example.com") {
    std::string out;
    const int32_t n = GetUserCountImpl(domain);
    for (int32_t i = 0; i < n; ++i) out += Stored(i, domain).Aliases() + ",";
    return out;
  }
  // The 77 is the id of the setting that turns the defaults on; it has nothing to do with the
  // message size of 77 that the tests write into the text. A failing ASSERT_EQ leaves just this
  // helper, not the test that called it.
  void UseDefaults(const std::string& text) {
    const uint8_t on = 1;
    ASSERT_EQ(SetConfigSettingImpl(77, &on, 1), 0);
    base::WriteFileForTest(config() + "/default.ini", text);
  }
};

TEST_F(AccountObjectTest, NewSetPropertySaveStoresTheRecord) {
  auto acc = Create(kAccountObjectProgId);
  EXPECT_TRUE(B(acc, "New", {T(" john @ example.com ")}));
  EXPECT_TRUE(B(acc, "SetProperty", {T("u_FullName"), T("John Doe")}));
  EXPECT_TRUE(B(acc, "SetProperty", {T("u_Password"), T("s3cret")}));
  EXPECT_EQ(S(acc, "EmailAddress"), "john@example.com");
  EXPECT_TRUE(B(acc, "Save"));
  EXPECT_EQ(LastErr(acc), 0);
  ASSERT_EQ(GetUserCountImpl("example.com"), 1);
  const UserRecord rec = Stored(0);
  EXPECT_EQ(rec.Aliases(), "john");
  EXPECT_EQ(rec.Password(), "s3cret");
  EXPECT_EQ(store::FirstItem(rec.Name()), "John Doe");
  // Saved again, the object rewrites its account rather than adding one.
  EXPECT_TRUE(B(acc, "SetProperty", {T("u_FullName"), T("J. Doe")}));
  EXPECT_TRUE(B(acc, "Save"));
  ASSERT_EQ(GetUserCountImpl("example.com"), 1);
  EXPECT_EQ(store::FirstItem(Stored(0).Name()), "J. Doe");
}

// Without an "@" the domain has to come from somewhere: an object created on its own takes the
// first of the table, a child made by a domain object takes that domain.
TEST_F(AccountObjectTest, ABareAliasTakesTheFirstDomainOrTheParents) {
  auto acc = Create(kAccountObjectProgId);
  EXPECT_TRUE(B(acc, "New", {T("ann")}));
  EXPECT_EQ(S(acc, "Domain"), "example.com") << "the first domain of the table";
  auto dom = Child(Create(kApiObjectProgId), "OpenDomain", "other.org");
  ASSERT_TRUE(dom);
  auto child = Child(dom, "NewAccount", "ann");
  ASSERT_TRUE(child);
  EXPECT_EQ(S(child, "EmailAddress"), "ann@other.org");
}

// The defaults of "default.ini" go in once, before the client's values:
// whatever the client set wins, also when it was the first property.
TEST_F(AccountObjectTest, DefaultsAppliedOnceAndTheClientsValueWins) {
  UseDefaults("MaxMessageSize=77\r\nLimitMailboxSizeValue=10240\r\n");
  struct Case {
    const char* alias;
    std::vector<std::pair<const char*, Variant>> props;
    int32_t want_max, want_limit;
    const char* why;
  };
  // In "a1" the first SetProperty brings in 77 and 10240, then 5 replaces the 77, so the untouched
  // limit still shows that the defaults arrived. "a4" sets a size of 0 to show that zero counts as
  // a client's value and is not filled up with 77.
  const Case cases[] = {
      {"a1",
       {{"u_MaxMessageSize", Variant::I4(5)}, {"u_Password", Variant::FromUtf8("p")}},
       5,
       10240,
       "first property set by the client"},
      {"a2", {{"u_Password", Variant::FromUtf8("p")}, {"u_MaxMessageSize", Variant::I4(6)}}, 6, 10240, ""},
      {"a3", {}, 77, 10240, "no property: the defaults come in Save"},
      {"a4",
       {{"u_LimitMailboxSizeValue", Variant::FromUtf8("12")}, {"u_MaxMessageSize", Variant::I4(0)}},
       0,
       12,
       "a text for an integer property converts"},
  };
  // Each case adds one more account to the same domain, so the record is looked up by alias and
  // not by a fixed position.
  for (const Case& c : cases) {
    auto acc = Create(kAccountObjectProgId);
    ASSERT_TRUE(B(acc, "New", {T(c.alias)}));
    for (const auto& [name, value] : c.props) EXPECT_TRUE(B(acc, "SetProperty", {T(name), value}));
    ASSERT_TRUE(B(acc, "Save")) << c.alias << " LastErr " << LastErr(acc);
    const UserRecord rec = Stored(GetUserIndexImpl("example.com", c.alias));
    EXPECT_EQ(rec.GetI32(uo::kMaxMessageSize), c.want_max) << c.alias << " " << c.why;
    EXPECT_EQ(rec.GetI32(uo::kLimitMailboxSizeValue), c.want_limit) << c.alias << " " << c.why;
  }
}

TEST_F(AccountObjectTest, AFirstPropertyMakingAListMeansNoDefaults) {
  UseDefaults("MaxMessageSize=77\r\nLimitMailboxSizeValue=10240\r\n");
  auto acc = Create(kAccountObjectProgId);
  ASSERT_TRUE(B(acc, "New", {T("news")}));
  // This has to be the first property set: it is the call at which the defaults would otherwise go
  // in, and the type it sets keeps them out.
  EXPECT_TRUE(B(acc, "SetProperty", {T("u_AccountType"), I(store::kMailingList)}));
  EXPECT_TRUE(B(acc, "SetProperty", {T("u_FullName"), T("News")}));
  ASSERT_TRUE(B(acc, "Save"));
  // The expected record is built by hand from a fresh one with the alias, the list type and the
  // name. Comparing whole records catches a default in any field, not just in the two that the
  // text names.
  UserRecord want;
  want.SetText(uo::kAliases, store::kAliasesCapacity, "news");
  const int32_t list = store::kMailingList;
  ASSERT_EQ(SetUserSettingImpl(want.data(), kLen, 0, &list, 4), 0);
  // The 4 is the length of "News" without its ending zero; in the call above it is the size of the
  // integer.
  ASSERT_EQ(SetUserSettingImpl(want.data(), kLen, 2, "News", 4), 0);
  EXPECT_NE(Stored(0).StoredSerial(), 0u) << "and the serial the store gave it";
  // The store chooses the serial when it saves, so the test cannot know it beforehand and copies
  // it before comparing.
  want.SetStoredSerial(Stored(0).StoredSerial());
  EXPECT_EQ(Stored(0), want) << "the record holds only what the client set";
}

TEST_F(AccountObjectTest, OpenOfAMissingAccountAndSaveAfterIt) {
  ASSERT_TRUE(AddAccount("john"));
  auto acc = Create(kAccountObjectProgId);
  // The address is matched in any letter case, for the alias as well as for the domain.
  EXPECT_TRUE(B(acc, "Open", {T("JOHN@Example.com")}));
  EXPECT_EQ(LastErr(acc), 0) << "the record length reads as 0";
  EXPECT_EQ(Call(acc, "GetProperty", {T("u_Password")}).value.ToUtf8(), "pw-john");
  // A failed Open also takes away the account opened before. The Save after it must fail and not
  // write to "john", which the object held until now.
  EXPECT_FALSE(B(acc, "Open", {T("nobody@example.com")}));
  EXPECT_EQ(LastErr(acc), -1);
  EXPECT_FALSE(B(acc, "Save"));
  EXPECT_EQ(LastErr(acc), -1);
  EXPECT_EQ(Aliases(), "john,");
}

TEST_F(AccountObjectTest, FindWalksTheAccountsAndSaveRewritesTheOneRead) {
  // The accounts are added before the defaults are turned on, so their message size is still 0.
  // The later check for 0 would prove nothing if they had been created with 77.
  for (const char* a : {"a", "b", "c"}) ASSERT_TRUE(AddAccount(a));
  UseDefaults("MaxMessageSize=77\r\n");
  auto acc = Create(kAccountObjectProgId);
  EXPECT_FALSE(B(acc, "FindNext")) << "no walk yet";
  EXPECT_TRUE(B(acc, "FindInit", {T("example.com")}));
  // During a walk LastErr does not tell success from failure: it is -1 after a FindInit or
  // FindNext that worked and 0 once the walk has run out. The returned value is what ends the
  // loop.
  EXPECT_EQ(LastErr(acc), -1);
  std::string seen;
  while (B(acc, "FindNext")) {
    EXPECT_EQ(LastErr(acc), -1);
    seen += S(acc, "EmailAddress") + ",";
  }
  EXPECT_EQ(LastErr(acc), 0);
  EXPECT_EQ(seen, "a@example.com,b@example.com,c@example.com,");

  // A second FindInit starts again from the first account, so two steps lead to "b" at index 1.
  ASSERT_TRUE(B(acc, "FindInit", {T("example.com")}));
  ASSERT_TRUE(B(acc, "FindNext"));
  ASSERT_TRUE(B(acc, "FindNext"));
  EXPECT_TRUE(B(acc, "SetProperty", {T("u_FullName"), T("Bee")}));
  EXPECT_TRUE(B(acc, "Save"));
  EXPECT_EQ(Aliases(), "a,b,c,");
  EXPECT_EQ(store::FirstItem(Stored(1).Name()), "Bee");
  EXPECT_EQ(Stored(1).GetI32(uo::kMaxMessageSize), 0) << "no defaults for an existing account";
  Call(acc, "FindDone");
  // After FindDone the object is back where it began: FindNext fails until another FindInit.
  EXPECT_FALSE(B(acc, "FindNext"));
  EXPECT_FALSE(B(acc, "FindInit", {T("nosuch.net")}));
  EXPECT_EQ(LastErr(acc), 0);
}

// FindInitQuery walks the accounts its query selects; the index of each
// record delivered stays its place in the file, so Save rewrites the record
// the walk stopped at even when the query passed over others.
TEST_F(AccountObjectTest, FindInitQueryWalksTheMatchesAndSaveRewritesTheOneRead) {
  for (const char* a : {"a", "b", "c", "d"}) ASSERT_TRUE(AddAccount(a));
  auto acc = Create(kAccountObjectProgId);
  // Neither field names nor values depend on letter case: "u_Aliases" and "u_aliases" name the
  // same field, and 'D' finds the account "d".
  ASSERT_TRUE(B(acc, "FindInitQuery", {T("example.com"), T("(u_Aliases = 'b') or (u_aliases = 'D')")}));
  std::string seen;
  while (B(acc, "FindNext")) seen += S(acc, "EmailAddress") + ",";
  EXPECT_EQ(seen, "b@example.com,d@example.com,");

  // The first record delivered is "d", the fourth account in the file. If Save used the count of
  // matches as the index it would write to index 0, so the checks below look at index 3.
  ASSERT_TRUE(B(acc, "FindInitQuery", {T("example.com"), T("u_aliases like 'd%'")}));
  ASSERT_TRUE(B(acc, "FindNext"));
  EXPECT_TRUE(B(acc, "SetProperty", {T("u_FullName"), T("Dee")}));
  EXPECT_TRUE(B(acc, "Save"));
  EXPECT_EQ(Aliases(), "a,b,c,d,");
  EXPECT_EQ(store::FirstItem(Stored(3).Name()), "Dee");
  EXPECT_EQ(store::FirstItem(Stored(2).Name()), "") << "the record before it is untouched";
  Call(acc, "FindDone");
}

// Another object deletes an account in front of the one this object holds:
// Save and Delete reach the intended account, never its new neighbour.
TEST_F(AccountObjectTest, SaveAndDeleteFollowTheAccountWhenItMoves) {
  for (const char* a : {"a", "b", "c", "d"}) ASSERT_TRUE(AddAccount(a));
  auto opened = Create(kAccountObjectProgId);
  ASSERT_TRUE(B(opened, "Open", {T("c@example.com")}));
  auto walked = Create(kAccountObjectProgId);
  ASSERT_TRUE(B(walked, "FindInit", {T("example.com")}));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(B(walked, "FindNext"));  // "d", index 3
  auto doomed = Create(kAccountObjectProgId);
  ASSERT_TRUE(B(doomed, "Open", {T("b@example.com")}));

  auto other = Create(kAccountObjectProgId);
  ASSERT_TRUE(B(other, "Open", {T("a@example.com")}));
  // With "a" gone the others move up: "b" from 1 to 0, "c" from 2 to 1, "d" from 3 to 2. Had
  // "opened" kept its old index 2, its Save would now overwrite "d".
  ASSERT_TRUE(B(other, "Delete"));
  EXPECT_EQ(Aliases(), "b,c,d,");

  EXPECT_TRUE(B(opened, "SetProperty", {T("u_FullName"), T("Cee")}));
  EXPECT_TRUE(B(opened, "Save"));
  EXPECT_TRUE(B(walked, "SetProperty", {T("u_FullName"), T("Dee")}));
  // "walked" came to its account by FindNext and "opened" by Open; both ways of loading must
  // survive the move.
  EXPECT_TRUE(B(walked, "Save")) << LastErr(walked);
  EXPECT_EQ(Aliases(), "b,c,d,");
  EXPECT_EQ(store::FirstItem(Stored(0).Name()), "");
  EXPECT_EQ(store::FirstItem(Stored(1).Name()), "Cee");
  EXPECT_EQ(store::FirstItem(Stored(2).Name()), "Dee");

  // An account deleted by another object is gone: Save and Delete fail and
  // change nothing.
  ASSERT_TRUE(B(other, "Open", {T("b@example.com")}));
  ASSERT_TRUE(B(other, "Delete"));
  // SetProperty still works, since it changes the object's own copy of the record; the missing
  // account is noticed in Save.
  EXPECT_TRUE(B(doomed, "SetProperty", {T("u_FullName"), T("Bee")}));
  EXPECT_FALSE(B(doomed, "Save"));
  EXPECT_EQ(LastErr(doomed), -1);
  // "doomed" gets a live account again so that Delete can be tested the same way: it holds "c",
  // another object removes "c", and "d" has moved into that place. A Delete by position would
  // remove "d".
  ASSERT_TRUE(B(doomed, "Open", {T("c@example.com")}));
  ASSERT_TRUE(B(other, "Open", {T("c@example.com")}));
  ASSERT_TRUE(B(other, "Delete"));
  EXPECT_FALSE(B(doomed, "Delete"));
  EXPECT_EQ(Aliases(), "d,");
  EXPECT_EQ(store::FirstItem(Stored(0).Name()), "Dee");
}

TEST_F(AccountObjectTest, PropertyValuesConvertByType) {
  auto acc = Create(kAccountObjectProgId);
  ASSERT_TRUE(B(acc, "New", {T("john")}));
  struct Case {
    const char* name;
    Variant value;
    platform::VarType want_type;
    std::string want_text;
    const char* why;
  };
  // Dates are counted in days, with the time as a fraction, so 46000.25 is six in the morning of
  // 2025-12-09. The 300 letters are cut to 255 and then to the 254 that the field holds. 41.5
  // gives 42 both when halves go up and when they go to the even number, so this row does not
  // settle which rule applies.
  const Case cases[] = {
      {"u_ExpirationDate", Variant::Date(46000.25), platform::VT_R8, "46000.25", "a date reads back as a double"},
      {"u_ExpirationDate", Variant::FromUtf8("2025-12-09"), platform::VT_R8, "46000", ""},
      {"u_MaxMessageSize", Variant::FromUtf8("abc"), platform::VT_I4, "0", "not a number: 0"},
      {"u_MaxMessageSize", Variant::R8(41.5), platform::VT_I4, "42", ""},
      {"u_FullName", Variant::FromUtf8(std::string(300, 'x')), platform::VT_BSTR, std::string(254, 'x'),
       "cut to 255, then to the field"},
      {"27", Variant::I4(9), platform::VT_I4, "9", "a property by number"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(B(acc, "SetProperty", {T(c.name), c.value})) << c.name;
    // Reading back under the same name checks the type as well as the text: the value comes in the
    // property's type, not in the type the client passed.
    CallResult got = Call(acc, "GetProperty", {T(c.name)});
    EXPECT_EQ(got.hr, platform::S_OK);
    EXPECT_EQ(got.value.type(), c.want_type) << c.name << " " << c.why;
    EXPECT_EQ(got.value.ToUtf8().value_or("?"), c.want_text) << c.name << " " << c.why;
  }
  // A value that does not convert to a date stores the current day.
  EXPECT_TRUE(B(acc, "SetProperty", {T("u_ExpirationDate"), T("no date")}));
  EXPECT_GT(Call(acc, "GetProperty", {T("u_ExpirationDate")}).value.r8(), 45000.0);
}

TEST_F(AccountObjectTest, AMisspelledPropertyFailsTheCall) {
  auto acc = Create(kAccountObjectProgId);
  ASSERT_TRUE(B(acc, "New", {T("john")}));
  for (const char* method : {"GetProperty", "SetProperty"}) {
    // Error information left by an earlier call would satisfy the checks below, so it is cleared
    // for each method.
    platform::ClearErrorInfo();
    CallResult r = std::string_view(method) == "GetProperty" ? Call(acc, method, {T("u_Pasword")})
                                                             : Call(acc, method, {T("u_Pasword"), T("x")});
    EXPECT_EQ(r.hr, platform::E_UNEXPECTED) << method;
    EXPECT_TRUE(r.value.empty()) << method;
    std::optional<platform::ErrorInfo> info = platform::GetErrorInfo();
    ASSERT_TRUE(info.has_value()) << method;
    // The message gives the name in lower case, although the client wrote "u_Pasword".
    EXPECT_EQ(info->description, "Property u_pasword not found") << method;
    EXPECT_EQ(info->source, "ZorlaCOM.AccountObject") << method;
  }
  // Texts that do not compress make the whole-record text long.
  std::string noise;
  // A fixed starting value makes the same text in each run. The unsigned product wraps at 32 bits,
  // and the remainder keeps the characters between '!' (33) and 'z' (122), so all are printable.
  for (uint32_t x = 12345; noise.size() < 250;) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>('!' + (x >> 16) % 90);
  }
  ASSERT_TRUE(B(acc, "SetProperty", {T("u_FullName"), T(noise)}));
  ASSERT_TRUE(B(acc, "SetProperty", {T("u_Mailbox"), T(noise.substr(0, 120))}));
  ASSERT_TRUE(B(acc, "SetProperty", {T("u_Password"), T(noise.substr(100, 120))}));
  ASSERT_TRUE(B(acc, "SetProperty", {T("u_Aliases"), T(noise.substr(30))}));
  EXPECT_EQ(Call(acc, "GetProperty", {T("u_Record")}).value.type(), platform::VT_EMPTY)
      << "a value longer than 255 bytes";
  // Here the property exists and its value is too long, so the call gives an empty value and a
  // negative LastErr. A misspelled name, as above, fails the call itself.
  EXPECT_EQ(LastErr(acc), -3);

  // The text from the flat export, set back by name, goes in whole (cut to
  // 255 bytes it would no longer decode, and its broken bytes would
  // overwrite the record).
  const auto* obj = static_cast<const AccountObject*>(acc.get());
  std::vector<char> big(8192);
  const int32_t n =
      GetUserSettingImpl(obj->record().data(), kAccountRecordLength, 6, big.data(), static_cast<int32_t>(big.size()));
  // Makes sure the test means something: a text of 255 bytes or less would pass even if it were
  // cut.
  ASSERT_GT(n, 255);
  const std::string name = S(acc, "GetProperty", {T("u_FullName")});
  // The name is changed first, so that finding the old one again proves the record text was
  // decoded and stored.
  ASSERT_TRUE(B(acc, "SetProperty", {T("u_FullName"), T("changed")}));
  EXPECT_TRUE(B(acc, "SetProperty", {T("u_Record"), T(std::string(big.data(), static_cast<size_t>(n)))}));
  EXPECT_EQ(S(acc, "GetProperty", {T("u_FullName")}), name);
  // A wrong number of arguments is refused with an error code for the call, not with a returned
  // false.
  EXPECT_EQ(Call(acc, "New", {}).hr, platform::DISP_E_BADPARAMCOUNT);
}

TEST_F(AccountObjectTest, SmallMembers) {
  auto a = Create(kAccountObjectProgId);
  auto b = Create(kAccountObjectProgId);
  // Data gives each living object a number of its own, never 0 here, so two objects can be told
  // apart by it.
  const int32_t ha = N(a, "Data"), hb = N(b, "Data");
  EXPECT_NE(ha, 0);
  EXPECT_NE(ha, hb);
  EXPECT_FALSE(B(a, "CanCreateMailbox", {T("x"), T("x"), T("pw"), T("nosuch.net")}));
  // LastErr stays 0 although the answer is no; the returned value alone carries the refusal.
  EXPECT_EQ(LastErr(a), 0);
  EXPECT_TRUE(B(a, "CanCreateMailbox", {T("x"), T("x"), T("pw"), T("example.com")}));
  EXPECT_FALSE(B(a, "MailboxConvertMessages", {T("mail\\x\\"), Variant::Bool(true), Variant::Bool(false)}));
}

// The object's conversion takes the export's road with the same
// arguments, and answers as the export does.
TEST_F(AccountObjectTest, MailboxConvertMessagesConvertsAsTheExportDoes) {
  struct Case {
    const char* path;
    bool from_imap, recursive;
  } cases[] = {
      {"example.com\\joe\\", true, false},
      {"example.com\\joe\\", false, false},
      {"example.com\\ann\\", true, true},
      {"", false, true},
  };
  auto a = Create(kAccountObjectProgId);
  for (const Case& c : cases) {
    std::vector<std::string> by_export, by_object;
    uint8_t export_answer = 0;
    {
      // Each side gets its own fake in its own block, so that the recorded calls are those of one
      // side. They are copied out before the fake goes away.
      store::FakeDelivery delivery;
      export_answer = MailboxConvertMessagesImpl(c.path, c.from_imap ? 1 : 0, c.recursive ? 1 : 0);
      by_export = delivery.connection_calls;
    }
    bool object_answer = true;
    {
      store::FakeDelivery delivery;
      object_answer =
          B(a, "MailboxConvertMessages", {T(c.path), Variant::Bool(c.from_imap), Variant::Bool(c.recursive)});
      by_object = delivery.connection_calls;
    }
    // Two empty lists would be equal too, so this makes sure that the conversion reached the
    // connection at all.
    EXPECT_FALSE(by_export.empty()) << c.path;
    EXPECT_EQ(by_object, by_export) << c.path;
    EXPECT_EQ(object_answer, export_answer != 0) << c.path;
  }
}

TEST_F(AccountObjectTest, AuthenticateUserLoadsTheAccount) {
  base::ManualClock clock;  // failed logins wait on this clock
  base::ScopedClock use(clock);
  {
    // The account is stored by an object that is gone before the logins, so the address read later
    // can only have come from the login.
    auto acc = Create(kAccountObjectProgId);
    ASSERT_TRUE(B(acc, "New", {T("john@example.com")}));
    // The mailbox name equals the alias, and both equal the user name that the logins below give
    // without a domain.
    ASSERT_TRUE(B(acc, "SetProperty", {T("u_Mailbox"), T("john")}));
    ASSERT_TRUE(B(acc, "SetProperty", {T("u_Password"), T("pw-john")}));
    ASSERT_TRUE(B(acc, "Save"));
  }
  auto acc = Create(kAccountObjectProgId);
  EXPECT_FALSE(B(acc, "AuthenticateUser", {T("john"), T("wrong"), T("192.0.2.1")}));
  EXPECT_EQ(LastErr(acc), -1);
  EXPECT_TRUE(B(acc, "AuthenticateUser", {T("john"), T("pw-john"), T("192.0.2.1")}));
  EXPECT_EQ(S(acc, "EmailAddress"), "john@example.com");
  auto other = Create(kAccountObjectProgId);
  EXPECT_TRUE(B(other, "AuthenticateUserHash", {T("john"), T("pw-john"), T("192.0.2.1"), T("NOSUCH")}))
      << "an unknown method name checks as a plain password";
  EXPECT_EQ(S(other, "Domain"), "example.com");
  // For a method name that is known, the text after "|" is the challenge and the password argument
  // must be the digest made from it. The plain password is no such digest, so the login fails.
  EXPECT_FALSE(B(other, "AuthenticateUserHash", {T("john"), T("pw-john"), T("192.0.2.1"), T("CRAM-MD5|<1.2@x>")}));
}

}  // namespace
}  // namespace api

namespace api {
namespace {

// Calls on one object from several threads run one at a time: every
// thread's own property ends with its last value (run under the thread
// sanitizer build to see the object's fields are never raced on).
TEST_F(AccountObjectTest, CallsOnOneObjectFromManyThreads) {
  auto acc = Create(kAccountObjectProgId);
  ASSERT_TRUE(B(acc, "New", {T("john")}));
  // Each thread has one property to itself, which makes the end value certain in whatever order
  // the calls run. The integer 199 is kept as text in the first three and as a number in the last;
  // all read back as "199".
  const char* props[] = {"u_FullName", "u_Mailbox", "u_Password", "u_MaxMessageSize"};
  std::vector<std::thread> threads;
  for (const char* prop : props) {
    // The property name is captured by value because the loop variable changes. The object is
    // captured by reference, which holds because the threads are joined before it goes out of
    // scope.
    threads.emplace_back([&acc, prop] {
      for (int i = 0; i < 200; ++i) {
        // SetProperty gets both arguments, GetProperty just the first of them, the name.
        std::vector<Variant> args = {Variant::FromUtf8(prop), Variant::I4(i)};
        Variant r;
        (void)acc->InvokeByName("SetProperty", platform::InvokeKind::kMethod, args, &r);
        (void)acc->InvokeByName("GetProperty", platform::InvokeKind::kMethod, std::span(args).first(1), &r);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const char* prop : props) {
    EXPECT_EQ(Call(acc, "GetProperty", {T(prop)}).value.ToUtf8(), "199") << prop;
  }
}

}  // namespace
}  // namespace api
