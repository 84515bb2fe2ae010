/*
 * Tests the property-name table from the outside: how lines of a constants file are read, where
 * the file is looked for, when it is loaded, and what answers without a file. Each test runs in a
 * temporary installation folder and starts with an empty table, so its first lookup triggers the
 * load. A file must therefore be installed before that lookup, or the table reset afterwards. When
 * the build supplies a generated constants file, two more tests compare it with the field tables
 * and with the built-in list.
 */
#include "api/property_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/account_exports.h"
#include "api/property_constants.h"
#include "api/settings_exports.h"
#include "base/ascii.h"
#include "base/record.h"
#include "base/test_support.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/schedule_record.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"
#include "store/domains/remote_accounts.h"

namespace api {
namespace {

// An installation at <root>/inst, so that "..\api\" is <root>/api; the
// table is emptied before and after each test.
class PropertyNamesTest : public ::testing::Test {
 protected:
  // The folder is created before the configuration is pointed at it. The reset comes last and
  // drops whatever an earlier user of the process-wide table left loaded.
  void SetUp() override {
    mkdir(inst().c_str(), 0755);
    store::FreshConfigForTest(inst());
    ResetPropertyTable();
  }
  // The table outlives the test object, so without this reset the next user in the process would
  // still see this test's entries.
  void TearDown() override {
    ResetPropertyTable();
    store::TheConfig().Reset();
  }

  std::string inst() const { return dir_.path() + "/inst"; }
  // The three places of the file, in search order.
  std::string Place(int n) const {
    // Written with forward slashes, while the searched places are built with backslashes, so a
    // match also depends on the path conversion.
    switch (n) {
      case 0: return inst() + "/api/delphi/apiconst.pas";
      case 1: return inst() + "/apiconst.pas";
      default: return dir_.path() + "/api/apiconst.pas";
    }
  }
  // Creates the parent folders of all three places on each call; mkdir fails when they exist
  // already, and that is ignored. It does not reset the table, so after a lookup the new text
  // stays unseen until ResetPropertyTable is called.
  void Install(int place, const std::string& text) {
    mkdir((inst() + "/api").c_str(), 0755);
    mkdir((inst() + "/api/delphi").c_str(), 0755);
    mkdir((dir_.path() + "/api").c_str(), 0755);
    base::WriteFileForTest(Place(place), text);
  }

  base::TempDirForTest dir_;
};

// Outcome of one lookup. WithoutFileTheBuiltInConstantsAnswer also uses it for expected values,
// with the name to look up in the error field.
struct Resolved {
  bool ok;
  int32_t id;
  PropertyType type;
  std::string error;
};

Resolved Resolve(std::string_view name) {
  // The preset -99 is an id that no fixture contains, so finding it afterwards shows that a failed
  // lookup did not write the id.
  Resolved r{false, -99, PropertyType::kInteger, ""};
  base::Status s = ResolveProperty(name, std::nullopt, PropertyValueKind::kNone, r.id, r.type);
  r.ok = s.ok();
  if (!s) r.error = s.error().message;
  return r;
}

// Serves the failure messages only; "?" stands for a value outside the enum.
const char* TypeName(PropertyType t) {
  switch (t) {
    case PropertyType::kInteger: return "integer";
    case PropertyType::kDate: return "date";
    case PropertyType::kString: return "string";
  }
  return "?";
}

// --- the reader's rules on a fixture file ---------------------------------

TEST_F(PropertyNamesTest, ReadsLinesByTheFileRules) {
  // Three bytes longer than the 127 a stored name may have, so the entry is kept in cut form.
  const std::string long_name(130, 'n');
  // Mixes both line endings so that a carriage return before the line feed is covered too. "Plain"
  // occurs twice with different values and types, and one line has the digits "33" as its name, to
  // settle which entry a lookup picks.
  Install(0,
          "unit apiconst;\r\n"
          "interface\r\n"
          "const\r\n"
          "  NoComment = 5;\r\n"
          "  Plain = 10; // integer\r\n"
          "  WhenSent = 11; // the date of sending\r\n"
          "  Both = 12; // a string or a date\r\n"
          "  Word = 13; //string\r\n"
          "  Upper = $1F; // integer\r\n"
          "  Lower = $1f; // integer\n"
          "  MixedCase = 14; // integer\n"
          "  ThirtyThree = 33; // integer\n"
          "  33 = 99; // integer\n"
          "  Plain = 15; // string\n"
          "  Junk = 12x; // integer\n"
          "  Twice = 16 = 17; // integer\n"
          "  Negative = -7; // integer\n"
          "  " + long_name + " = 18; // integer\n"
          "  Tail = 19 // integer; no semicolon before the comment\n"
          "implementation\n"
          "end.\n");
  struct Case {
    const char* reason;
    std::string name;
    bool ok;
    int32_t id;
    PropertyType type;
    std::string error;
  };
  const std::string cut = std::string(127, 'n');
  // "33" and "99" belong together. The text "33" starts with a digit, so it finds ThirtyThree by
  // its value and not the entry named 33. The text "99" then finds that entry, because 99 is its
  // value. "junk" gives 12 because reading "12x" stops at the first character that is no digit.
  const Case cases[] = {
      {"a line without \"//\" is not taken", "NoComment", false, 0, PropertyType::kInteger,
       "Property nocomment not found"},
      {"a plain integer constant", "Plain", true, 10, PropertyType::kInteger, ""},
      {"\" date\" without \" string\" types date", "WhenSent", true, 11, PropertyType::kDate, ""},
      {"\" string\" wins over \" date\"", "Both", true, 12, PropertyType::kString, ""},
      {"\"string\" without a blank before it is no type", "Word", true, 13, PropertyType::kInteger, ""},
      {"$1F is hexadecimal", "Upper", true, 31, PropertyType::kInteger, ""},
      {"$1f is hexadecimal too", "Lower", true, 31, PropertyType::kInteger, ""},
      {"mixed case finds the lower-case entry", "mIXEDcase", true, 14, PropertyType::kInteger, ""},
      {"a text of digits is looked up by value, not by name", "33", true, 33, PropertyType::kInteger, ""},
      {"no entry has the value 99 as a name", "99", true, 99, PropertyType::kInteger, ""},
      {"by value, leading zeros", "033", true, 33, PropertyType::kInteger, ""},
      {"a value nobody has", "4711", false, 0, PropertyType::kInteger, "Property 4711 not found"},
      {"the first of two equal names wins", "PLAIN", true, 10, PropertyType::kInteger, ""},
      {"junk after digits gives the digits read", "junk", true, 12, PropertyType::kInteger, ""},
      {"the value ends at the second \"=\"", "twice", true, 16, PropertyType::kInteger, ""},
      {"a negative value", "negative", true, -7, PropertyType::kInteger, ""},
      {"a 130-byte name is not found whole", std::string(130, 'N'), false, 0, PropertyType::kInteger,
       "Property " + long_name + " not found"},
      {"its 127-byte cut form is found", cut, true, 18, PropertyType::kInteger, ""},
      {"without \";\" the value text runs to the comment", "tail", true, 19, PropertyType::kInteger, ""},
      {"lines without \"=\" are not taken", "unit apiconst;", false, 0, PropertyType::kInteger,
       "Property unit apiconst; not found"},
      {"the error names the lower-cased text", "NoSuchThing", false, 0, PropertyType::kInteger,
       "Property nosuchthing not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Resolved r = Resolve(c.name);
    // Stops the test on a wrong outcome, since the checks below read fields that have a meaning
    // only for the expected one.
    ASSERT_EQ(r.ok, c.ok) << "got ok=" << r.ok << " (" << r.error << "), want " << c.ok;
    if (c.ok) {
      EXPECT_EQ(r.id, c.id) << "got id " << r.id << ", want " << c.id;
      EXPECT_EQ(r.type, c.type) << "got " << TypeName(r.type) << ", want " << TypeName(c.type);
    } else {
      EXPECT_EQ(r.error, c.error) << "got \"" << r.error << "\", want \"" << c.error << "\"";
      EXPECT_EQ(r.id, -99) << "a failed lookup must leave the id as it was";
    }
  }
  base::Result<int32_t> at = FindProperty("MixedCase");
  // The index is dereferenced in the next line, which is valid only for a successful result.
  ASSERT_TRUE(at.ok());
  std::optional<PropertyEntry> e = PropertyAt(*at);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->name, "mixedcase");
  // Indexes start at 0, so the count itself is the first one out of range.
  EXPECT_FALSE(PropertyAt(static_cast<int32_t>(PropertyCount())).has_value());
  EXPECT_FALSE(PropertyAt(-1).has_value());
}

TEST_F(PropertyNamesTest, EntriesKeepFileOrder) {
  // A and A2 share the value 1 at positions 0 and 2. Looking up "1" must give 0, which shows that
  // a scan by value runs from the front and stops at the first match.
  Install(0, "A = 1; // integer\nB = 2; // integer\nA2 = 1; // string\n");
  ASSERT_EQ(PropertyCount(), 3u);
  base::Result<int32_t> by_value = FindProperty("1");
  ASSERT_TRUE(by_value.ok());
  EXPECT_EQ(*by_value, 0) << "the first entry with the value wins";
  base::Result<int32_t> b = FindProperty("b");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, 1);
}

// Without a constants file the table is the one the library was built
// with: names resolve on an installation made without the file.
TEST_F(PropertyNamesTest, WithoutFileTheBuiltInConstantsAnswer) {
  // An empty name is no error: it succeeds with -1, which ResolveProperty takes as the sign to use
  // the caller's id.
  base::Result<int32_t> empty = FindProperty("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, -1);
  // The last field holds the name to look up, not an error text. The spellings vary in letter case
  // because names are compared in lower case.
  const Resolved found[] = {
      {true, 11, PropertyType::kString, "ServerName"},
      {true, 33, PropertyType::kString, "U_PASSWORD"},
      {true, 19, PropertyType::kDate, "u_ExpirationDate"},
      {true, 27, PropertyType::kInteger, "smtpport"},
      {true, 11, PropertyType::kString, "11"},  // by value: the global setting comes first
  };
  for (const Resolved& want : found) {
    const Resolved got = Resolve(want.error);
    EXPECT_TRUE(got.ok) << want.error << ": " << got.error;
    EXPECT_EQ(got.id, want.id) << want.error << ": got " << got.id << ", want " << want.id;
    EXPECT_EQ(got.type, want.type) << want.error << ": got " << TypeName(got.type) << ", want " << TypeName(want.type);
  }
  // The single blank is not trimmed from a looked-up text, so the message has three blanks in a
  // row: one from each side of the text and the text itself.
  const std::pair<std::string, std::string> cases[] = {
      {"NoSuchThing", "Property nosuchthing not found"},
      {"u_pasword", "Property u_pasword not found"},
      {" ", "Property   not found"},
  };
  for (const auto& [name, want] : cases) {
    base::Result<int32_t> r = FindProperty(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().code, base::ErrorCode::kNotFound);
    EXPECT_EQ(r.error().message, want) << "got \"" << r.error().message << "\", want \"" << want << "\"";
  }
  // Equal counts show that each built-in constant became exactly one entry, including those that
  // share an id.
  EXPECT_EQ(PropertyCount(), BuiltInConstants().size());
}

TEST_F(PropertyNamesTest, EmptyNameTakesIdFromCallerAndTypeFromValue) {
  Install(0, "Plain = 10; // integer\n");
  struct Case {
    const char* reason;
    std::optional<int32_t> empty_name_id;
    PropertyValueKind value;
    int32_t want_id;
    PropertyType want_type;
  };
  const Case cases[] = {
      {"no value: string", 0, PropertyValueKind::kNone, 0, PropertyType::kString},
      {"a date value", 7, PropertyValueKind::kDate, 7, PropertyType::kDate},
      {"a text value", 8, PropertyValueKind::kString, 8, PropertyType::kString},
      {"any other value: integer", 9, PropertyValueKind::kOther, 9, PropertyType::kInteger},
      {"the name does not convert: id and type stay", std::nullopt, PropertyValueKind::kDate, 42,
       PropertyType::kDate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // No case passes 42 as the id, so it can remain only where the caller's conversion failed and
    // the id was not written.
    int32_t id = 42;
    PropertyType type = PropertyType::kDate;
    ASSERT_TRUE(ResolveProperty("", c.empty_name_id, c.value, id, type).ok());
    EXPECT_EQ(id, c.want_id) << "got " << id << ", want " << c.want_id;
    EXPECT_EQ(type, c.want_type) << "got " << TypeName(type) << ", want " << TypeName(c.want_type);
  }
}

// --- where the file is found ----------------------------------------------

TEST_F(PropertyNamesTest, FirstExistingPlaceWins) {
  struct Case {
    const char* reason;
    std::vector<int> places;  // where a file is installed; place n names value n+1
    int32_t want;             // 0: not found
  };
  const Case cases[] = {
      {"api\\delphi\\ first", {0, 1, 2}, 1},
      {"then the installation folder", {1, 2}, 2},
      {"then ..\\api\\", {2}, 3},
      {"api\\delphi\\ over ..\\api\\", {0, 2}, 1},
      {"none", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Clears the files of the previous case. Removing one that does not exist fails, and that
    // result is ignored.
    for (int n = 0; n < 3; ++n) std::remove(Place(n).c_str());
    for (int n : c.places) Install(n, "Where = " + std::to_string(n + 1) + "; // integer\n");
    // The table still holds the entries of the previous case; without the reset this lookup would
    // not search for the file again.
    ResetPropertyTable();
    Resolved r = Resolve("where");
    // The installed files give 1 to 3, so 0 can stand for a failed lookup. In the last case the
    // built-in list answers, and it must not contain this name.
    EXPECT_EQ(r.ok ? r.id : 0, c.want) << "got " << r.id << ", want " << c.want;
  }
}

TEST_F(PropertyNamesTest, AFolderInThePlaceOfTheFileIsSkipped) {
  mkdir((inst() + "/api").c_str(), 0755);
  mkdir((inst() + "/api/delphi").c_str(), 0755);
  // Puts a folder named apiconst.pas at the first place. The existence check has to accept files
  // only, or the search would stop here and never reach the second place.
  mkdir(Place(0).c_str(), 0755);
  base::WriteFileForTest(Place(1), "Where = 2; // integer\n");
  EXPECT_EQ(Resolve("where").id, 2);
}

// --- loading once -----------------------------------------------------------

TEST_F(PropertyNamesTest, ChangesAfterTheFirstLookupAreNotSeen) {
  // This lookup fails but still loads the table, here from the built-in constants, because no file
  // is installed yet. That load is what hides the file written next.
  EXPECT_FALSE(FindProperty("late").ok());
  Install(0, "Late = 1; // integer\n");
  EXPECT_FALSE(FindProperty("late").ok()) << "a file installed after the first lookup must not be seen";

  ResetPropertyTable();
  EXPECT_EQ(Resolve("late").id, 1);
  // Overwrites the file behind a loaded table: the old value must stay, and the added name must
  // remain unknown.
  Install(0, "Late = 2; // integer\nNew = 3; // integer\n");
  EXPECT_EQ(Resolve("late").id, 1) << "a changed file must not be seen";
  EXPECT_FALSE(FindProperty("new").ok());
}

TEST_F(PropertyNamesTest, ConcurrentFirstLookupsReadTheFileOnce) {
  // Line i gives the name "Name<i>" the value i, so each thread can check its answer without
  // shared data.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "Name" + std::to_string(i) + " = " + std::to_string(i) + "; // integer\n";
  Install(0, text);
  // The counter runs for the whole process and earlier tests have raised it, so only the
  // difference counts.
  const int loads_before = PropertyTableLoadsForTest();
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread reports in and then waits for the rest, so the eight first lookups start close
      // together instead of one after another.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      // The threads look for entries 1999 down to 1992, the last ones read. A table published
      // before it was full would lack exactly these.
      const int i = 1999 - t;
      // Both presets differ from the expected result, so a thread counts as good only if the
      // lookup wrote the id and the type.
      int32_t id = -1;
      PropertyType type = PropertyType::kString;
      if (ResolveProperty("NAME" + std::to_string(i), std::nullopt, PropertyValueKind::kNone, id, type).ok() &&
          id == i && type == PropertyType::kInteger) {
        good.fetch_add(1);
      }
    });
  }
  // All threads must have ended before the counts are compared; destroying a thread that was not
  // joined would end the process.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads) << "every thread must see the whole table";
  EXPECT_EQ(PropertyTableLoadsForTest() - loads_before, 1) << "the file must be read once";
}

// --- the generated unit reads back to the field tables -----------------------

#ifdef MAILSUITE_APICONST_FILE
PropertyType TypeOfField(base::FieldKind kind) {
  // Repeats the mapping that property_constants.cpp keeps to itself. The two must agree: a kind
  // changed in one place only makes the type check below fail.
  switch (kind) {
    case base::FieldKind::kShortText:
    case base::FieldKind::kZText:
    case base::FieldKind::kRaw: return PropertyType::kString;
    case base::FieldKind::kDouble: return PropertyType::kDate;
    default: return PropertyType::kInteger;
  }
}

// Builds the expected constants from the field tables, then compares the position, id and type of
// each with the generated file. The blocks follow the order used by MakeConstants, so a table
// added or moved there needs the same change here.
TEST_F(PropertyNamesTest, GeneratedUnitGivesEveryTableRowItsIdAndType) {
  const std::string text = base::ReadFileForTest(MAILSUITE_APICONST_FILE);
  ASSERT_FALSE(text.empty()) << "the build should have generated " << MAILSUITE_APICONST_FILE;
  Install(0, text);

  struct Want {
    std::string name;
    int32_t id;
    PropertyType type;
  };
  std::vector<Want> wants;
  // Lower-case names used so far, for the same reason as in the constants list: names that differ
  // only in letter case count as equal.
  std::set<std::string> seen;
  // A later table's name that an earlier one has taken carries its id.
  auto add = [&](std::string name, int32_t id, PropertyType type) {
    // A second "Port" with id 5 would be expected as "Port_5". Characters are not replaced,
    // reserved words are not checked and no further counter is added, so this matches the
    // generated names only while the tables need none of that.
    if (!seen.insert(base::LowerAscii(name)).second) {
      name += "_" + std::to_string(id);
      seen.insert(base::LowerAscii(name));
    }
    wants.push_back({name, id, type});
  };
  // The settings' names and order; which ids the settings exports take and
  // in what form is checked against the exports themselves
  // (settings_exports_test.cpp).
  for (const base::FieldDef& f : store::kSettingsFields) {
    // Same choices as in MakeConstants: rows with a negative id are left out, and a computed
    // setting replaces the field's type and, if it has one, the name.
    if (f.id < 0) continue;
    const ComputedSetting* c = FindComputedSetting(f.id);
    if (c == nullptr) {
      add(std::string(f.name), f.id, TypeOfField(f.kind));
    } else {
      add(std::string(c->name.empty() ? f.name : c->name), f.id,
          c->form == SettingForm::kText ? PropertyType::kString : PropertyType::kInteger);
    }
  }
  for (const ComputedSetting& c : kComputedSettings) {
    // Takes only the computed ids that are no record field; the others were added in the loop
    // above.
    if (store::SettingsRecord::FieldById(c.id) == nullptr) {
      add(std::string(c.name), c.id, c.form == SettingForm::kText ? PropertyType::kString : PropertyType::kInteger);
    }
  }
  for (const base::FieldDef& f : store::kDomainFields) {
    if (f.id >= 0) add(std::string(f.name), f.id, TypeOfField(f.kind));
  }
  add("DomainRecord", store::kDomainWholeRecordId, PropertyType::kString);
  for (const UserSettingRow& row : kUserSettingRows) {
    const UserValueKind k = ValueKindOf(row);
    const PropertyType type = k == UserValueKind::kDate                                         ? PropertyType::kDate
                              : k == UserValueKind::kText || k == UserValueKind::kRecordText ? PropertyType::kString
                                                                                              : PropertyType::kInteger;
    add("u_" + std::string(row.name), row.id, type);
  }
  for (const base::FieldDef& f : store::kRemoteAccountFields) {
    if (f.id >= 0) add("ra_" + std::string(f.name), f.id, TypeOfField(f.kind));
  }
  // The id is written out here, while the constants list takes it from the store's named constant.
  // A changed constant is therefore noticed instead of being followed silently.
  add("ra_RemoteAccountRecord", 248, PropertyType::kString);
  // Written out instead of looping over the schedule table, so that table is expected to publish
  // just this one setting, with id 0.
  add("sch_Enabled", 0, PropertyType::kInteger);
  for (const base::FieldDef& f : store::kScheduleItemFields) {
    if (f.id >= 0) add("sch_" + std::string(f.name), f.id, PropertyType::kInteger);
  }
  add("sch_ScheduleRecord", 15, PropertyType::kString);

  // The loop below visits only expected names, so this count is what reveals extra entries in the
  // file.
  EXPECT_EQ(PropertyCount(), wants.size()) << "one constant per setting id of the tables";
  for (size_t i = 0; i < wants.size(); ++i) {
    const Want& w = wants[i];
    base::Result<int32_t> at = FindProperty(w.name);
    ASSERT_TRUE(at.ok()) << w.name << ": " << at.error().message;
    // FindProperty returns the first match, so an equal index proves the order and also that no
    // earlier entry has the same name.
    EXPECT_EQ(*at, static_cast<int32_t>(i)) << w.name << ": the constants follow the tables' order";
    std::optional<PropertyEntry> e = PropertyAt(*at);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->value, w.id) << w.name << ": got " << e->value << ", want " << w.id;
    EXPECT_EQ(e->type, w.type) << w.name << ": got " << TypeName(e->type) << ", want " << TypeName(w.type);
  }
  // Spot checks against ids that other parts of the system rely on.
  EXPECT_EQ(Resolve("ServerName").id, 11);
  // These checks use fixed names and values, so they fail even if the field tables and the
  // generated file change together.
  EXPECT_EQ(Resolve("ServerName").type, PropertyType::kString);
  EXPECT_EQ(Resolve("SMTPPort").id, 27);
  EXPECT_EQ(Resolve("DomainExpirationDate").type, PropertyType::kDate);
  EXPECT_EQ(Resolve("u_ExpirationDate").id, 19);
  EXPECT_EQ(Resolve("u_ExpirationDate").type, PropertyType::kDate);
  EXPECT_EQ(Resolve("u_Password").id, 33);
}

// An installation without the file resolves every name as one with the
// generated file does: the same entries in the same order.
TEST_F(PropertyNamesTest, BuiltInTableIsTheGeneratedUnitAsRead) {
  std::vector<PropertyEntry> built_in;
  // No file is installed yet, so the first PropertyCount call loads the built-in constants. The
  // entries are copied because the reset below empties the table.
  for (size_t i = 0; i < PropertyCount(); ++i) built_in.push_back(*PropertyAt(static_cast<int32_t>(i)));
  ASSERT_FALSE(built_in.empty());
  Install(0, base::ReadFileForTest(MAILSUITE_APICONST_FILE));
  // Needed for the installed file to be read, since the table is already loaded with the built-in
  // constants.
  ResetPropertyTable();
  // Stops on different sizes, because the loop below dereferences an entry for each index and a
  // shorter table would have none.
  ASSERT_EQ(PropertyCount(), built_in.size());
  for (size_t i = 0; i < built_in.size(); ++i) {
    const PropertyEntry e = *PropertyAt(static_cast<int32_t>(i));
    EXPECT_EQ(e.name, built_in[i].name) << "entry " << i;
    EXPECT_EQ(e.value, built_in[i].value) << e.name;
    EXPECT_EQ(e.type, built_in[i].type) << e.name;
  }
}
#endif

}  // namespace
}  // namespace api
