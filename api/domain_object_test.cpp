/*
 * Drives domain objects by member name, as a script would, and checks the outcome in the stored
 * table as well as in the object. The fixture starts with two domains, example.com at index 0 and
 * other.org at index 1, and the expected indexes and lists below depend on that order. Several
 * tests bring in a second writer, either another object or direct calls to the flat functions, to
 * show what Save and Delete do when the table changes after Open. Others cover a damaged table
 * file, the account calls and the size limit of a property read.
 */
#include "api/domain_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <array>
#include <string>
#include <vector>

#include "api/account_exports.h"
#include "api/com_objects_for_test.h"
#include "api/domain_exports.h"
#include "base/test_support.h"
#include "store/config/config.h"
#include "store/config/domain_table_damage.h"
#include "store/domains/domains.h"

namespace api {
namespace {

using platform::Variant;

// Repeats the text of kAdminAliases in domain_object.cpp; a change there has to be made here too.
constexpr std::string_view kPresetAdmins = "postmaster;admin;administrator;supervisor;hostmaster;webmaster;abuse";

class DomainObjectTest : public ComObjectsTest {
 protected:
  // Reads the stored record and not an object's copy, so it shows only what a Save has written. An
  // error comes back as text such as "<-3>", which cannot be mistaken for an empty address.
  std::string AdminEmail(int32_t index) {
    store::DomainRecord rec{};
    EXPECT_EQ(LoadDomainImpl(index, rec.data(), 913), 913);
    char buf[256] = {};
    const int32_t n = GetDomainSettingImpl(rec.data(), 913, 5, buf, sizeof buf);
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, static_cast<size_t>(n));
  }
  // Joins the names in table order, so one comparison covers names, order and count; an empty
  // table gives "".
  std::string Domains() {
    std::string out;
    for (const std::string& n : store::DomainNames()) out += n + ",";
    return out;
  }
};

TEST_F(DomainObjectTest, AFreshObjectIsANewDomainWithThePresets) {
  auto dom = Create(kDomainObjectProgId);
  EXPECT_EQ(Call(dom, "Name", {}, platform::InvokeKind::kGet).value.ToUtf8(), "");
  EXPECT_EQ(Call(dom, "GetProperty", {T("AdministratorAlias")}).value.ToUtf8(), std::string(kPresetAdmins));
  EXPECT_FALSE(B(dom, "Save")) << "an empty name is refused";
  EXPECT_EQ(LastErr(dom), -1);
  // The failed first Save has already cleared new_, so this one looks for an existing domain and
  // its error changes from -1 to -3.
  EXPECT_FALSE(B(dom, "Save")) << "now an existing domain without an index";
  EXPECT_EQ(LastErr(dom), -3);
  EXPECT_EQ(Domains(), "example.com,other.org,");
}

TEST_F(DomainObjectTest, NewSetPropertySaveAddsTheDomain) {
  auto dom = Create(kDomainObjectProgId);
  ASSERT_TRUE(B(dom, "New", {T("third.net")}));
  EXPECT_TRUE(B(dom, "SetProperty", {T("AdministratorEmail"), T("boss@third.net")}));
  ASSERT_EQ(Call(dom, "IPAddress", {T("192.0.2.7")}, platform::InvokeKind::kPut).hr, platform::S_OK);
  EXPECT_TRUE(B(dom, "Save")) << LastErr(dom);
  EXPECT_EQ(Domains(), "example.com,other.org,third.net,");
  // The new domain is appended after the fixture's two, hence index 2.
  EXPECT_EQ(AdminEmail(2), "boss@third.net");
  EXPECT_EQ(store::GetDomainBinding(2), "192.0.2.7");
  // Saved again it rewrites the domain in place.
  EXPECT_TRUE(B(dom, "SetProperty", {T("AdministratorEmail"), T("chief@third.net")}));
  EXPECT_TRUE(B(dom, "Save"));
  // An unchanged list shows that the second Save did not add the domain again.
  EXPECT_EQ(Domains(), "example.com,other.org,third.net,");
  EXPECT_EQ(AdminEmail(2), "chief@third.net");
}

// A cut "domains.cfg": no object changes a domain (LastErr -1, every byte
// of the table kept) until the repair sets its cut bytes aside; then the
// same calls succeed.
TEST_F(DomainObjectTest, ACutTableRefusesEveryObjectsChangeUntilItIsRepaired) {
  const std::string table = config() + "/domains.cfg";
  const std::string whole = base::ReadFileForTest(table);
  ASSERT_EQ(whole.size(), 2 * store::kDomainEntrySize);
  // One byte less leaves example.com whole and other.org one byte short.
  const std::string damaged = whole.substr(0, whole.size() - 1);
  base::WriteFileForTest(table, damaged);
  // Makes the store read the damaged file in place of the table it has already loaded.
  ASSERT_TRUE(store::LoadSettings(true));
  auto api = Create(kApiObjectProgId);
  struct Change {
    const char* what;
    std::function<bool()> run;
    std::function<int32_t()> last_err;
  };
  // Declared outside the lambdas because last_err reads the object that run created. They capture
  // it by reference, so it has to outlive the list.
  platform::Ref<platform::AutoObject> dom;
  // The list is run twice, on the damaged and on the repaired table, so the order matters. The &&
  // chains stop at the first refusal, which leaves that step's error in LastErr.
  const std::vector<Change> changes = {
      {"a new domain",
       [&] {
         dom = Create(kDomainObjectProgId);
         return B(dom, "New", {T("third.net")}) && B(dom, "Save");
       },
       [&] { return LastErr(dom); }},
      {"a domain's record",
       [&] {
         dom = Create(kDomainObjectProgId);
         return B(dom, "Open", {T("example.com")}) &&
                B(dom, "SetProperty", {T("AdministratorEmail"), T("boss@example.com")}) && B(dom, "Save");
       },
       [&] { return LastErr(dom); }},
      {"a rename (and back)",
       [&] {
         // Renaming back gives the delete below its example.com again.
         return B(api, "RenameDomain", {T("example.com"), T("renamed.net")}) &&
                B(api, "RenameDomain", {T("renamed.net"), T("example.com")});
       },
       [&] { return LastErr(api); }},
      {"a delete", [&] { return B(api, "DeleteDomain", {T("example.com")}); }, [&] { return LastErr(api); }},
  };
  for (const Change& c : changes) {
    EXPECT_FALSE(c.run()) << c.what;
    EXPECT_EQ(c.last_err(), -1) << c.what;
    EXPECT_EQ(base::ReadFileForTest(table), damaged) << c.what << ": every byte kept";
  }
  // The cut entry of other.org is left out of the list.
  EXPECT_EQ(Domains(), "example.com,") << "the whole entries are read";

  base::Result<base::CutRecordAside> repaired = store::RepairDomainTable();
  ASSERT_TRUE(repaired.ok()) << repaired.error().message;
  // All that remained of other.org is set aside: one entry less the missing byte.
  EXPECT_EQ(repaired->cut_bytes, static_cast<int64_t>(store::kDomainEntrySize - 1));
  for (const Change& c : changes) {
    EXPECT_TRUE(c.run()) << c.what << " after the repair: " << c.last_err();
  }
  // other.org went with the repair, third.net was added and example.com was deleted last.
  EXPECT_EQ(Domains(), "third.net,");
}

TEST_F(DomainObjectTest, OpenFindsAnyLetterCaseAndKeepsTheClientsName) {
  auto dom = Create(kDomainObjectProgId);
  EXPECT_TRUE(B(dom, "Open", {T("OTHER.ORG")}));
  EXPECT_EQ(LastErr(dom), 0);
  EXPECT_EQ(Call(dom, "Name", {}, platform::InvokeKind::kGet).value.ToUtf8(), "OTHER.ORG");
  EXPECT_FALSE(B(dom, "Open", {T("nosuch.net")}));
  EXPECT_EQ(LastErr(dom), -1);
  // The failed Open left index -1 and no serial, so Save reports a missing domain and does not
  // create nosuch.net.
  EXPECT_FALSE(B(dom, "Save"));
  EXPECT_EQ(LastErr(dom), -3);
}

// Another caller deletes the domain in front of the one this object holds:
// Save reaches the intended domain; a deleted domain is never replaced by
// its neighbour.
TEST_F(DomainObjectTest, SaveAndDeleteFollowTheDomainWhenItMoves) {
  auto dom = Create(kDomainObjectProgId);
  // Opened at index 1; the deletion below moves it to 0.
  ASSERT_TRUE(B(dom, "Open", {T("other.org")}));
  auto gone = Create(kDomainObjectProgId);
  ASSERT_TRUE(B(gone, "Open", {T("example.com")}));
  auto api = Create(kApiObjectProgId);
  ASSERT_TRUE(B(api, "DeleteDomain", {T("example.com")}));
  EXPECT_EQ(Domains(), "other.org,");

  EXPECT_TRUE(B(dom, "SetProperty", {T("AdministratorEmail"), T("boss@other.org")}));
  EXPECT_TRUE(B(dom, "Save")) << LastErr(dom);
  // Index 0 proves that Save followed the domain by its serial and did not use the remembered 1.
  EXPECT_EQ(AdminEmail(0), "boss@other.org");

  EXPECT_TRUE(B(gone, "SetProperty", {T("AdministratorEmail"), T("x@example.com")}));
  // This object remembers index 0, where other.org now stands. The serials differ and its own is
  // nowhere in the table, so the result is -3.
  EXPECT_FALSE(B(gone, "Save"));
  EXPECT_EQ(LastErr(gone), -3);
  EXPECT_FALSE(B(gone, "Delete"));
  EXPECT_EQ(Domains(), "other.org,");
  // The neighbour's record still has its own address after both refused calls.
  EXPECT_EQ(AdminEmail(0), "boss@other.org");

  EXPECT_TRUE(B(dom, "Delete"));
  EXPECT_EQ(Domains(), "");
  EXPECT_FALSE(B(dom, "Save")) << "Delete then Save adds a domain of the empty name";
}

// Save writes the properties changed since Open onto the record as stored
// now: what another writer saved meanwhile keeps its value.
TEST_F(DomainObjectTest, SaveWritesOnlyThePropertiesChangedSinceOpen) {
  auto dom = Create(kDomainObjectProgId);
  ASSERT_TRUE(B(dom, "Open", {T("other.org")}));
  store::DomainRecord theirs{};
  // Loaded and saved after the object's Open, so the object's copy is out of date when it saves.
  ASSERT_EQ(LoadDomainImpl(1, theirs.data(), 913), 913);
  ASSERT_EQ(SetDomainSettingImpl(theirs.data(), 913, 7, "catchall@other.org", 18), 0);
  ASSERT_EQ(SaveDomainImpl(1, theirs.data(), 913), 0);
  EXPECT_TRUE(B(dom, "SetProperty", {T("AdministratorEmail"), T("boss@other.org")}));
  EXPECT_TRUE(B(dom, "Save")) << LastErr(dom);
  store::DomainRecord now{};
  ASSERT_EQ(LoadDomainImpl(1, now.data(), 913), 913);
  char buf[256] = {};
  const int32_t n = GetDomainSettingImpl(now.data(), 913, 7, buf, sizeof buf);
  // The max keeps a negative result from turning into a huge length when cast to size_t.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max(n, 0))), "catchall@other.org") << "the other writer's";
  EXPECT_EQ(AdminEmail(1), "boss@other.org");
}

TEST_F(DomainObjectTest, AccountsOfTheDomain) {
  auto dom = Create(kDomainObjectProgId);
  ASSERT_TRUE(B(dom, "Open", {T("example.com")}));
  // Built by count, because a plain literal would end at the NUL and compare as empty.
  EXPECT_EQ(S(dom, "GetAccountList"), std::string(1, '\0')) << "no accounts: the single NUL";
  EXPECT_EQ(N(dom, "GetAccountCount"), 0);
  for (const char* alias : {"ann", "bob"}) {
    auto acc = Child(dom, "NewAccount", alias);
    ASSERT_TRUE(acc);
    EXPECT_EQ(LastErr(dom), 0);
    EXPECT_EQ(S(acc, "EmailAddress"), std::string(alias) + "@example.com");
    // NewAccount only makes the child; the account joins the domain's list once the child is
    // saved.
    ASSERT_TRUE(B(acc, "Save"));
  }
  EXPECT_EQ(S(dom, "GetAccountList"), std::string("ann;bob;") + '\0');
  EXPECT_EQ(LastErr(dom), 0);
  EXPECT_EQ(N(dom, "GetAccountCount"), 2);
  EXPECT_EQ(S(dom, "GetAccount", {I(1)}), "bob");
  // The two accounts have indexes 0 and 1, so 2 is the first one past the end.
  EXPECT_EQ(S(dom, "GetAccount", {I(2)}), "");
  EXPECT_LT(LastErr(dom), 0);
  // Found in another letter case, at the second position after ann.
  EXPECT_EQ(N(dom, "GetAccountIndexByAlias", {T("BOB")}), 1);
  EXPECT_EQ(N(dom, "GetAccountIndexByAlias", {T("bob@other.org")}), -1);

  auto opened = Child(dom, "OpenAccount", "bob");
  ASSERT_TRUE(opened);
  // No account has this alias, so the child's Open fails and no object is handed out.
  EXPECT_FALSE(Child(dom, "OpenAccount", "carl"));
  EXPECT_EQ(LastErr(dom), -1) << "the child's LastErr";

  EXPECT_TRUE(B(dom, "DeleteAccount", {T("ann")}));
  EXPECT_EQ(S(dom, "GetAccountList"), std::string("bob;") + '\0');
  // The alias is gone by now, so the look-up inside DeleteAccount finds no index to delete.
  EXPECT_FALSE(B(dom, "DeleteAccount", {T("ann")}));
  EXPECT_EQ(LastErr(dom), -1);
}

// The property read's buffer never grows: the whole record as a text,
// longer than 255 bytes, answers empty with LastErr -3, where the flat
// export with a larger buffer reads it.
TEST_F(DomainObjectTest, GetPropertyOfAValueLongerThan255AnswersEmpty) {
  auto dom = Create(kDomainObjectProgId);
  ASSERT_TRUE(B(dom, "Open", {T("example.com")}));
  // Texts that do not compress make the record's text long.
  std::string noise;
  // A fixed seed gives the same text on each run, and unsigned overflow simply wraps. The
  // remainder is 0 to 89, so the characters run from '!' (33) to 'z' (122).
  for (uint32_t x = 4711; noise.size() < 255;) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>('!' + (x >> 16) % 90);
  }
  ASSERT_TRUE(B(dom, "SetProperty", {T("AdministratorAlias"), T(noise)}));
  // The reversed text fills a second field without repeating the first one's sequences, which
  // would compress.
  ASSERT_TRUE(B(dom, "SetProperty", {T("AdministratorEmail"), T(std::string(noise.rbegin(), noise.rend()))}));
  EXPECT_EQ(LastErr(dom), 0);

  CallResult got = Call(dom, "GetProperty", {T("DomainRecord")});
  EXPECT_EQ(got.hr, platform::S_OK);
  EXPECT_EQ(got.value.type(), platform::VT_EMPTY) << "got " << got.value.ToUtf8().value_or("?").size() << " bytes";
  EXPECT_EQ(LastErr(dom), -3);

  // The cast holds because Create was given the domain object's ProgId. It reaches the very record
  // that the property read above could not return.
  const auto* obj = static_cast<const DomainObject*>(dom.get());
  std::vector<char> big(4096);
  // Id 32 is the property read above by the name DomainRecord.
  const int32_t n = GetDomainSettingImpl(obj->record().data(), 913, 32, big.data(), static_cast<int32_t>(big.size()));
  EXPECT_GT(n, 255) << "the text fits a larger buffer";

  // Set back by name, the whole text goes in (cut to 255 bytes it would no
  // longer decode, and its broken bytes would overwrite the record).
  const std::string whole(big.data(), static_cast<size_t>(std::max(n, 0)));
  const std::string alias = S(dom, "GetProperty", {T("AdministratorAlias")});
  // Changed first, so the old aliases can only come back out of the whole-record text.
  ASSERT_TRUE(B(dom, "SetProperty", {T("AdministratorAlias"), T("changed")}));
  EXPECT_TRUE(B(dom, "SetProperty", {T("DomainRecord"), T(whole)}));
  EXPECT_EQ(S(dom, "GetProperty", {T("AdministratorAlias")}), alias);
}

}  // namespace
}  // namespace api
