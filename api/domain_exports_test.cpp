/*
 * Exercises the domain calls of the library against a test installation on disk and checks both
 * what each call answers and what it leaves behind in "domains.cfg" and the domain folders. The
 * fixture initialises an installation for each test, and its helpers turn buffer results into
 * strings that can be compared. Many tests follow one path: change through an export, then read
 * the result back through another export, through the store or from the raw file. The library
 * keeps its state per process, so InitLibrary has to succeed before the other calls, and
 * LoadSettings(true) is used where the stored table must be compared or picked up after an edit
 * behind the library's back. The last tests cut the table short and check refusal, repair and
 * retry, also between processes.
 */
#include "api/domain_exports.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "api/library.h"
#include "api/marshal.h"
#include "api/settings_exports.h"
#include "api/test_installation.h"
#include "base/codecs/compression.h"
#include "base/failure_note.h"
#include "base/files/record_file.h"
#include "base/files/system_unit.h"
#include "base/record.h"
#include "base/test_support.h"
#include "store/config/config.h"
#include "store/config/domain_table_damage.h"
#include "store/config/locks.h"
#include "store/config/scramble.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"

namespace api {
namespace {

using Record = std::array<std::byte, 913>;

// GoogleTest builds a new fixture object for each test, so every TEST_F starts from its own
// installation with no domains and an all-zero record. Tests that need a failed start, several
// installations or their own processes use plain TEST instead.
class DomainExportsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(InitLibrary(inst_.path()), 0); }

  std::string config() const { return inst_.path() + "/config"; }
  // The record length is fixed at the full 913 bytes, so a refusal seen through this helper comes
  // from the name or the store, not from the record check.
  int32_t Add(const std::string& name) { return AddDomainImpl(name.c_str(), record_.data(), 913); }
  // The string is built from the returned length, which keeps the zero bytes between the names:
  // one domain "example.com" gives 11 + 1 + 1 = 13 bytes. A negative result becomes text such as
  // "<-3>", so a failed call shows up in the comparison instead of being taken for a length.
  std::string List() {
    std::vector<char> buf(4096);
    int32_t n = GetDomainListImpl(buf.data(), static_cast<int32_t>(buf.size()));
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf.data(), static_cast<size_t>(n));
  }
  // An unbound domain gives an empty string and a refusal gives the bracketed number, so the two
  // cannot be confused.
  std::string Binding(int32_t index) {
    char buf[512];
    int32_t n = GetDomainIPImpl(index, buf, sizeof buf);
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, static_cast<size_t>(n));
  }

  TestInstallation inst_;
  // Passed to Add as it stands; a test that wants other contents stored changes it before calling
  // Add.
  Record record_{};
};

// Does not use the fixture, whose SetUp insists that initialising succeeds. Here it fails, and the
// calls that follow get arguments of plausible sizes, so the expected answer can only come from
// the check of the library's state.
TEST(DomainExportsNotInitialisedTest, EveryExportAnswersMinusFive) {
  TestInstallation inst(false);
  ASSERT_EQ(InitLibrary(inst.path()), kResultCannotRead);
  Record rec{};
  char buf[64];
  const int32_t results[] = {
      GetDomainCountImpl(),
      GetDomainListImpl(buf, sizeof buf),
      GetDomainNameImpl(0, buf, sizeof buf),
      GetDomainIndexImpl("a.com"),
      LoadDomainImpl(0, rec.data(), 913),
      SaveDomainImpl(0, rec.data(), 913),
      AddDomainImpl("a.com", rec.data(), 913),
      RenameDomainImpl("a.com", "b.com"),
      DeleteDomainImpl(0),
      GetDomainSettingImpl(rec.data(), 913, 5, buf, sizeof buf),
      SetDomainSettingImpl(rec.data(), 913, 5, "x", 1),
      SetDomainDefaultsImpl(rec.data(), 913, 1),
      GetDomainIPImpl(0, buf, sizeof buf),
      SetDomainIPImpl(0, "1.2.3.4", 7),
  };
  // The number in the message is the position in the array above, counted from 0.
  for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], kResultNotInitialised) << "export #" << i;
}

TEST_F(DomainExportsTest, ListBufferRules) {
  std::array<char, 16> buf;
  // The '#' filler shows which bytes a call wrote, since neither names nor zero padding contain
  // it.
  buf.fill('#');
  EXPECT_EQ(GetDomainListImpl(buf.data(), 0), kResultTooSmall) << "no domains still need one zero byte";
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(GetDomainListImpl(buf.data(), 1), 1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], '#') << "only Length bytes are touched";
  EXPECT_EQ(GetDomainListImpl(nullptr, 10), kResultTooSmall) << "a null buffer holds nothing";

  ASSERT_EQ(Add("alpha"), 0);
  ASSERT_EQ(Add("Bravo"), 0);
  EXPECT_EQ(GetDomainCountImpl(), 2);
  buf.fill('#');
  // Two names with a zero byte each take 6 + 6 = 12 bytes, but the list ends with one more zero
  // byte, so 12 is one short and 13 is the smallest length that works.
  EXPECT_EQ(GetDomainListImpl(buf.data(), 12), kResultTooSmall);
  EXPECT_EQ(buf[0], '#') << "nothing written on -3";
  EXPECT_EQ(GetDomainListImpl(buf.data(), 16), 13);
  // The answer is 13, yet the padding runs to the given length of 16, so a caller's buffer must
  // really have Length bytes. "Bravo" also comes back in lower case, the form in which names are
  // kept.
  EXPECT_EQ(std::string(buf.data(), 16), std::string("alpha\0bravo\0\0\0\0\0", 16)) << "all 16 bytes zeroed";
}

TEST_F(DomainExportsTest, NamesAndIndexes) {
  ASSERT_EQ(Add("example.com"), 0);
  std::array<char, 16> buf;
  buf.fill('#');
  // "example.com" has 11 characters and the answer is the bare length, so a caller has to use the
  // result and not look for a terminator.
  EXPECT_EQ(GetDomainNameImpl(0, buf.data(), 11), 11);
  EXPECT_EQ(std::string(buf.data(), 12), "example.com#") << "no terminator past an exact buffer";
  EXPECT_EQ(GetDomainNameImpl(0, buf.data(), 10), kResultTooSmall);
  EXPECT_EQ(GetDomainNameImpl(1, buf.data(), 16), kResultTooSmall) << "index at the count";
  EXPECT_EQ(GetDomainNameImpl(-1, buf.data(), 16), kResultTooSmall);
  EXPECT_EQ(GetDomainIndexImpl("EXAMPLE.COM"), 0);
  // A name that is not found, or a null one, answers -1, which is distinct from the result codes
  // used for a bad index or buffer.
  EXPECT_EQ(GetDomainIndexImpl("example.org"), -1);
  EXPECT_EQ(GetDomainIndexImpl(nullptr), -1);
}

// "domains.cfg" replaced by a writer that counted no change (a process
// killed between its rename and its count, a process without the lock
// file, another program): each following add, rename and delete answers 0
// only when the table as stored holds its change.
TEST_F(DomainExportsTest, ChangesAfterAnUncountedReplacementOfTheTableAreStored) {
  ASSERT_EQ(Add("alpha.test"), 0);
  ASSERT_EQ(Add("bravo.test"), 0);
  // Writes the same bytes under a temporary name and renames that over the table. The contents do
  // not change, only the file behind the name does, which is what the next change has to cope
  // with.
  auto replace_table = [&] {
    const std::string table = config() + "/domains.cfg";
    base::WriteFileForTest(table + ".x", base::ReadFileForTest(table));
    ASSERT_EQ(rename((table + ".x").c_str(), table.c_str()), 0);
  };
  struct Step {
    const char* what;
    std::function<int32_t()> run;
    std::vector<std::string> want;
  };
  // The steps run in order on one installation and each expected list builds on the one before.
  // The delete looks its index up when it runs, because it takes a position and not a name.
  const std::vector<Step> steps = {
      {"add", [&] { return Add("new.test"); }, {"alpha.test", "bravo.test", "new.test"}},
      {"rename", [&] { return RenameDomainImpl("bravo.test", "charlie.test"); },
       {"alpha.test", "charlie.test", "new.test"}},
      {"delete", [&] { return DeleteDomainImpl(store::LookupDomainIndex("alpha.test", true)); },
       {"charlie.test", "new.test"}},
  };
  for (const Step& step : steps) {
    replace_table();
    EXPECT_EQ(step.run(), 0) << step.what;
    // Loading again before comparing takes the names from the file; without it the test could pass
    // on what the process merely holds in memory.
    ASSERT_TRUE(store::LoadSettings(true));
    EXPECT_EQ(store::DomainNames(), step.want) << step.what << ": the stored table";
  }
  struct stat st {};
  EXPECT_NE(stat((config() + "/alpha.test").c_str(), &st), 0) << "the deleted domain's folder";
  EXPECT_EQ(stat((config() + "/charlie.test").c_str(), &st), 0) << "the renamed domain's folder";
}

TEST_F(DomainExportsTest, AddRefusals) {
  ASSERT_EQ(Add("example.com"), 0);
  struct Case {
    const char* reason;
    std::string name;
  };
  // The longest name is 91 characters: an entry of 96 bytes has one length byte, 91 for the name
  // and 4 for the address. So 92 is refused with or without a dot. Names that would be a path or
  // climb out of the folder are refused because the name becomes a folder name.
  const Case refused[] = {
      {"96 characters", std::string(92, 'a') + ".com"},
      {"92 characters", std::string(92, 'a')},
      {"an existing name in another case", "EXAMPLE.com"},
      {"a blank", "exa mple.org"},
      {"empty", ""},
      {"dot dot", ".."},
      {"a leading dot", ".example.org"},
      {"a trailing dot", "example.org."},
      {"two dots in a row", "a..b"},
      {"a separator", "a/b"},
      {"a backslash", "a\\b"},
      {"an international name that decodes to no folder name", "xn--\xC3\xA9.com"},
  };
  for (const Case& c : refused) EXPECT_EQ(Add(c.name), kResultUnknown) << c.reason;
  EXPECT_EQ(GetDomainCountImpl(), 1);
  // A short or null record answers "too small", while a null name answers like the bad names
  // above.
  EXPECT_EQ(AddDomainImpl("new.org", record_.data(), 912), kResultTooSmall);
  EXPECT_EQ(AddDomainImpl("new.org", nullptr, 913), kResultTooSmall);
  EXPECT_EQ(AddDomainImpl(nullptr, record_.data(), 913), kResultUnknown);
  EXPECT_EQ(Add(std::string(91, 'b')), 0) << "91 characters fit";
  // The refusals made no folder anywhere.
  std::vector<std::string> entries;
  if (DIR* d = opendir(config().c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") entries.push_back(e->d_name);
    }
    closedir(d);
  }
  // readdir returns entries in no fixed order, so they are sorted before the exact comparison. If
  // the folder could not be opened, the list stays empty and the comparison fails.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{std::string(91, 'b'), "config.lock", "domains.cfg", "example.com",
                                               "settings.cfg"}));
}

TEST_F(DomainExportsTest, AddWritesTheTableAndTheRecord) {
  // Fills the text field at offset 65 as it is stored, a length byte of 3 followed by "abc", so
  // that the comparison after loading is not just zeros against zeros.
  record_[65] = std::byte{3};
  std::memcpy(&record_[66], "abc", 3);
  ASSERT_EQ(Add("Example.COM"), 0);
  EXPECT_EQ(List(), std::string("example.com\0\0", 13));
  EXPECT_EQ(base::ReadFileForTest(config() + "/domains.cfg").size(), 96u);
  EXPECT_EQ(base::ReadFileForTest(config() + "/example.com/domain.cfg").size(), 913u);
  Record back{};
  EXPECT_EQ(LoadDomainImpl(0, back.data(), 913), 913);
  EXPECT_EQ(back, record_);
  EXPECT_EQ(LoadDomainImpl(0, back.data(), 912), kResultTooSmall);
  EXPECT_EQ(LoadDomainImpl(1, back.data(), 913), kResultTooSmall);
  // Add has already written the table itself, so no separate save is needed afterwards.
  EXPECT_FALSE(HasUnsavedChanges());
}

TEST_F(DomainExportsTest, AFailedRecordWriteLeavesNoHalfAddedDomain) {
  ASSERT_EQ(Add("first.org"), 0);
  // A file where the domain's folder would go makes the record write fail.
  base::WriteFileForTest(config() + "/blocked.org", "not a folder");
  // The entry must not outlive the failed record write, neither in memory, where the count and
  // look-up are checked, nor in the file, where 96 bytes is the one entry of "first.org".
  EXPECT_EQ(Add("blocked.org"), kResultUnknown);
  EXPECT_EQ(GetDomainCountImpl(), 1);
  EXPECT_EQ(GetDomainIndexImpl("blocked.org"), -1);
  EXPECT_EQ(base::ReadFileForTest(config() + "/domains.cfg").size(), 96u) << "saved without the entry";
  EXPECT_EQ(base::ReadFileForTest(config() + "/blocked.org"), "not a folder") << "what was there stays";
}

TEST_F(DomainExportsTest, SaveDomain) {
  ASSERT_EQ(Add("example.com"), 0);
  Record rec{};
  rec[400] = std::byte{7};
  EXPECT_EQ(SaveDomainImpl(0, rec.data(), 912), kResultTooSmall);
  EXPECT_EQ(SaveDomainImpl(1, rec.data(), 913), kResultTooSmall);
  EXPECT_EQ(SaveDomainImpl(0, rec.data(), 913), 0);
  Record back{};
  // The length only has to reach 913; with a larger one the answer is still the size of the
  // record.
  EXPECT_EQ(LoadDomainImpl(0, back.data(), 2000), 913);
  EXPECT_EQ(back, rec);
  ASSERT_EQ(chmod(config().c_str(), 0755), 0);
  base::WriteFileForTest(config() + "/other.org", "x");
  // Adds the table entry alone, without a folder or record, which makes index 1 valid. The save
  // then gets past the index check and fails on the plain file that occupies the folder's path.
  ASSERT_TRUE(store::AddDomainEntry("other.org"));
  EXPECT_EQ(SaveDomainImpl(1, rec.data(), 913), kResultUnknown) << "a failed write";
}

TEST_F(DomainExportsTest, Rename) {
  ASSERT_EQ(Add("example.com"), 0);
  ASSERT_EQ(Add("other.org"), 0);
  ASSERT_EQ(SetDomainIPImpl(1, "192.0.2.1;192.0.2.2", 19), 0);
  const char* same = "x.org";
  // This refusal compares the pointers, not the text. The call further down with two buffers that
  // both hold "other.org" succeeds, so renaming a domain to its own name is allowed.
  EXPECT_EQ(RenameDomainImpl(same, same), kResultTooSmall) << "one pointer twice";
  EXPECT_EQ(RenameDomainImpl(nullptr, "x.org"), kResultTooSmall);
  EXPECT_EQ(RenameDomainImpl("other.org", nullptr), kResultTooSmall);
  EXPECT_EQ(RenameDomainImpl("unknown.org", "x.org"), kResultUnknown);
  EXPECT_EQ(RenameDomainImpl("other.org", "bad name.org"), kResultUnknown);
  EXPECT_EQ(RenameDomainImpl("other.org", "Example.Com"), kResultUnknown) << "another domain's name";
  EXPECT_EQ(RenameDomainImpl("other.org", ".."), kResultUnknown);
  EXPECT_EQ(RenameDomainImpl("other.org", ""), kResultUnknown);
  EXPECT_EQ(RenameDomainImpl("other.org", std::string(92, 'r').c_str()), kResultUnknown);
  std::string a = "other.org", b = "other.org";
  EXPECT_EQ(RenameDomainImpl(a.c_str(), b.c_str()), 0) << "two buffers of one text are no refusal";

  EXPECT_EQ(RenameDomainImpl("OTHER.ORG", "Renamed.Org"), 0);
  // Both names have 11 characters, so the list is 12 + 12 + 1 = 25 bytes. The renamed domain keeps
  // its index 1, and the new name is stored in lower case.
  EXPECT_EQ(List(), std::string("example.com\0renamed.org\0\0", 25));
  EXPECT_EQ(Binding(1), "192.0.2.1;192.0.2.2") << "the binding goes with the domain";
  EXPECT_EQ(base::ReadFileForTest(config() + "/renamed.org/bind.dat"), "192.0.2.1;192.0.2.2\r\n");
  EXPECT_TRUE(base::ExistsForTest(config() + "/renamed.org/domain.cfg"));
  EXPECT_FALSE(base::ExistsForTest(config() + "/other.org"));
  // The second entry starts at byte 96 with its length byte, so the name begins at 97.
  EXPECT_EQ(base::ReadFileForTest(config() + "/domains.cfg").substr(97, 11), "renamed.org");
}

TEST_F(DomainExportsTest, DeleteRemovesTheDomainsFoldersOnly) {
  ASSERT_EQ(Add("example.com"), 0);
  ASSERT_EQ(Add("victim.org"), 0);
  const std::string mail = inst_.path() + "/mail";
  ASSERT_TRUE(base::ForceDirectories(mail + "/example.com/john"));
  base::WriteFileForTest(mail + "/example.com/john/1.eml", "x");
  const std::string outside = inst_.path() + "/outside";
  ASSERT_TRUE(base::ForceDirectories(outside));
  base::WriteFileForTest(outside + "/keep", "keep");
  // Links to an outside folder are placed in both trees that the delete removes. It has to remove
  // the links themselves; if it followed them, the "keep" file checked below would be gone.
  ASSERT_EQ(symlink(outside.c_str(), (mail + "/example.com/link").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (config() + "/example.com/link").c_str()), 0);
  ASSERT_TRUE(base::ForceDirectories(mail + "/victim.org"));

  // With two domains the valid indexes are 0 and 1, so 2 is the first one refused.
  EXPECT_EQ(DeleteDomainImpl(2), kResultTooSmall);
  EXPECT_EQ(DeleteDomainImpl(-1), kResultTooSmall);
  EXPECT_EQ(DeleteDomainImpl(0), 0);
  // The remaining domain moves down to index 0, so an index held by a caller is no longer valid
  // after a delete.
  EXPECT_EQ(List(), std::string("victim.org\0\0", 12));
  EXPECT_FALSE(base::ExistsForTest(mail + "/example.com"));
  EXPECT_FALSE(base::ExistsForTest(config() + "/example.com"));
  EXPECT_EQ(base::ReadFileForTest(outside + "/keep"), "keep");
  EXPECT_TRUE(base::ExistsForTest(mail + "/victim.org"));
  EXPECT_TRUE(base::ExistsForTest(config() + "/victim.org/domain.cfg"));
  EXPECT_EQ(base::ReadFileForTest(config() + "/domains.cfg").size(), 96u);

  // A domain without folders of its own deletes as well.
  ASSERT_TRUE(store::AddDomainEntry("bare.org"));
  // Only the table entry exists here, so missing folders must not count as a failed delete.
  EXPECT_EQ(DeleteDomainImpl(1), 0);
  EXPECT_EQ(GetDomainCountImpl(), 1);
}

TEST_F(DomainExportsTest, SettingsOfACallersRecord) {
  Record rec{};
  char buf[1400];
  // The record length is checked before the id: with 912 bytes even ids that do not exist, such as
  // -1 and 40, answer "too small".
  for (int32_t id = -1; id <= 40; ++id) {
    EXPECT_EQ(GetDomainSettingImpl(rec.data(), 912, id, buf, sizeof buf), kResultTooSmall) << id;
    EXPECT_EQ(SetDomainSettingImpl(rec.data(), 912, id, "1", 1), kResultTooSmall) << id;
  }
  // Ids without a field. 32 is left out on purpose: it stands for the whole record as text and has
  // its own test.
  for (int32_t id : {2, 26, 27, 28, 29, 30, 31, 33, -1, 4096}) {
    EXPECT_EQ(GetDomainSettingImpl(rec.data(), 913, id, buf, sizeof buf), kResultUnknown) << id;
    EXPECT_EQ(SetDomainSettingImpl(rec.data(), 913, id, "1", 1), kResultUnknown) << id;
  }

  // Each id reaches its offset with its kind.
  struct Case {
    int32_t id;
    uint32_t offset;
    int width;  // bytes of an integer; 0 text, -1 Boolean, 8 date
  };
  // Ids do not follow the order of the offsets, so the pairs are spelled out. The fields adjoin:
  // the date at 899 takes 8 bytes and the next field is at 907, and id 25 at 912 is the last byte
  // of the 913. A shifted offset would therefore touch a neighbour.
  const Case cases[] = {
      {0, 0, 0},    {1, 64, 1},    {3, 65, 0},    {4, 128, 0},   {5, 384, 0},   {6, 640, 1},   {7, 641, 0},
      {8, 897, -1}, {9, 62, 2},    {10, 61, -1},  {11, 57, 4},   {12, 881, 4},  {13, 885, 4},  {14, 889, 4},
      {15, 893, 4}, {16, 880, -1}, {17, 879, -1}, {18, 877, -1}, {19, 876, -1}, {20, 878, -1}, {21, 898, -1},
      {22, 899, 8}, {23, 907, -1}, {24, 908, 4},  {25, 912, -1},
  };
  for (const Case& c : cases) {
    // A fresh record for each id keeps bytes left by an earlier case from hiding a write to the
    // wrong place.
    Record r{};
    SCOPED_TRACE("id " + std::to_string(c.id));
    if (c.width == 0) {
      const base::FieldDef* f = store::DomainFieldById(c.id);
      std::string long_text(300, 't');
      // A text field starts with a single length byte, so no field can hold 300 characters. The
      // call still succeeds, and the stored length equals the capacity.
      ASSERT_EQ(SetDomainSettingImpl(r.data(), 913, c.id, long_text.data(), 300), 0);
      EXPECT_EQ(std::to_integer<uint32_t>(r[c.offset]), f->capacity) << "cut to the field";
      // The 9 bytes are a blank, "value", a zero byte and two blanks. Trimming has to drop the
      // zero byte as well as the blanks for "value" to remain.
      ASSERT_EQ(SetDomainSettingImpl(r.data(), 913, c.id, " value\0  ", 9), 0);
      EXPECT_EQ(base::LoadShortText(r, c.offset, f->capacity), "value") << "trimmed";
      EXPECT_EQ(GetDomainSettingImpl(r.data(), 913, c.id, buf, 5), 5);
      EXPECT_EQ(std::string(buf, 5), "value");
      EXPECT_EQ(GetDomainSettingImpl(r.data(), 913, c.id, buf, 4), kResultTooSmall);
    } else if (c.width == -1) {
      // In little-endian order 256 is the bytes 00 01 00 00. Testing only the first byte would
      // store false, so the whole 4-byte value has to be looked at.
      int32_t v = 256;
      ASSERT_EQ(SetDomainSettingImpl(r.data(), 913, c.id, &v, 4), 0);
      EXPECT_EQ(std::to_integer<int>(r[c.offset]), 1) << "a 4-byte value that is not 0";
      ASSERT_EQ(SetDomainSettingImpl(r.data(), 913, c.id, "\x02", 1), 0);
      EXPECT_EQ(std::to_integer<int>(r[c.offset]), 2) << "a single byte is stored as it is";
      EXPECT_EQ(GetDomainSettingImpl(r.data(), 913, c.id, buf, 10), 1);
      EXPECT_EQ(buf[0], 2);
      EXPECT_EQ(GetDomainSettingImpl(r.data(), 913, c.id, buf, 0), kResultTooSmall);
    } else if (c.width == 8) {
      double d = 45000.25;
      ASSERT_EQ(SetDomainSettingImpl(r.data(), 913, c.id, &d, 8), 0);
      EXPECT_EQ(base::LoadLE<double>(r, c.offset), 45000.25);
      double back = 0;
      EXPECT_EQ(GetDomainSettingImpl(r.data(), 913, c.id, &back, 7), kResultTooSmall);
      EXPECT_EQ(GetDomainSettingImpl(r.data(), 913, c.id, &back, 8), 8);
      EXPECT_EQ(back, 45000.25);
      // Setting a date from fewer than 8 bytes is not refused: the call answers 0 and the earlier
      // date is overwritten with -3. Reading with 7 bytes, in contrast, is refused.
      ASSERT_EQ(SetDomainSettingImpl(r.data(), 913, c.id, &d, 4), 0);
      EXPECT_EQ(base::LoadLE<double>(r, c.offset), -3.0) << "a short date stores -3";
    } else {
      // All four bytes differ and the high bits are set. Width 1 keeps 0xEF and width 2 keeps
      // 0xCDEF; a sign-extending read would give 0xFFFFFFEF for the first and fail.
      uint32_t v = 0x89ABCDEFu;
      ASSERT_EQ(SetDomainSettingImpl(r.data(), 913, c.id, &v, 4), 0);
      // Width 4 is handled apart because shifting a 32-bit value by 32 is undefined in C++.
      uint32_t want = c.width == 4 ? v : (v & ((1u << (8 * c.width)) - 1));
      // Starts as all ones so that high bytes the call failed to clear would show.
      uint32_t back = 0xFFFFFFFFu;
      EXPECT_EQ(GetDomainSettingImpl(r.data(), 913, c.id, &back, 4), 4);
      EXPECT_EQ(back, want) << "low bytes kept, zero-extended on the way out";
      // Each byte outside the field must still be zero, which catches a 4-byte store into a 1-byte
      // or 2-byte field.
      for (size_t i = 0; i < 913; ++i) {
        if (i < c.offset || i >= c.offset + static_cast<size_t>(c.width)) {
          ASSERT_EQ(std::to_integer<int>(r[i]), 0) << i;
        }
      }
    }
  }
}

TEST_F(DomainExportsTest, WholeRecordText) {
  Record rec{};
  // The pattern repeats every 251 bytes, not every 256, so data displaced by a block of 256 bytes
  // would not match by chance.
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<std::byte>(i % 251);
  std::vector<char> buf(4000);
  int32_t n = GetDomainSettingImpl(rec.data(), 913, 32, buf.data(), static_cast<int32_t>(buf.size()));
  ASSERT_GT(n, 0);
  std::string text(buf.data(), static_cast<size_t>(n));
  EXPECT_EQ(GetDomainSettingImpl(rec.data(), 913, 32, buf.data(), n - 1), kResultTooSmall);
  Record other{};
  ASSERT_EQ(SetDomainSettingImpl(other.data(), 913, 32, text.data(), n), 0);
  EXPECT_EQ(other, rec);
  // A shorter record replaces only its bytes.
  std::string short_text = base::RecordToText(std::string("\x01\x02\x03", 3));
  // Three bytes 1, 2, 3 go over the start of a record that began 0, 1, 2, 3. Byte 0 becomes 1,
  // while byte 3 keeps its old 3 because the rest of the record is not cleared.
  ASSERT_EQ(SetDomainSettingImpl(other.data(), 913, 32, short_text.data(), static_cast<int32_t>(short_text.size())), 0);
  EXPECT_EQ(std::to_integer<int>(other[0]), 1);
  EXPECT_EQ(std::to_integer<int>(other[3]), 3 % 251);
}

TEST_F(DomainExportsTest, Defaults) {
  Record rec{};
  // Byte 57 is the low byte of the 4-byte number of id 11. Starting it at 9 shows that the
  // defaults replace a value already set, here with 1000.
  rec[57] = std::byte{9};
  Record before = rec;
  base::WriteFileForTest(config() + "/default.ini", "DomainDiskQuota=1000\r\nDomainIM=1\r\n");
  EXPECT_EQ(SetDomainDefaultsImpl(rec.data(), 912, 1), kResultTooSmall);
  // The last argument 1 applies the defaults regardless of the setting, and 0 leaves the choice to
  // the setting. The defaults file already exists here, so the answer 0 with an unchanged record
  // is due to the setting alone.
  EXPECT_EQ(SetDomainDefaultsImpl(rec.data(), 913, 0), 0) << "the defaults setting is off";
  EXPECT_EQ(rec, before);
  EXPECT_EQ(SetDomainDefaultsImpl(rec.data(), 913, 1), 913);
  EXPECT_EQ(base::LoadLE<int32_t>(rec, 57), 1000);
  EXPECT_EQ(std::to_integer<int>(rec[876]), 1);
  // Turns on the setting that the next call, with 0 as its last argument, goes by. The answer is
  // then 913, the size of the record, instead of 0.
  store::TheConfig().WriteSettings([](store::SettingsRecord& s) {
    s.SetByte(store::SettingsRecord::FieldById(77)->offset, 1);
    return 0;
  });
  Record fresh{};
  EXPECT_EQ(SetDomainDefaultsImpl(fresh.data(), 913, 0), 913) << "the defaults setting is on";
  EXPECT_EQ(base::LoadLE<int32_t>(fresh, 57), 1000);
}

TEST_F(DomainExportsTest, Bindings) {
  ASSERT_EQ(Add("example.com"), 0);
  const std::string bind = config() + "/example.com/bind.dat";
  EXPECT_EQ(SetDomainIPImpl(1, "192.0.2.1", 9), kResultTooSmall);
  EXPECT_EQ(SetDomainIPImpl(0, "192.0.2.1;192.0.2.2", 19), 0);
  EXPECT_EQ(store::GetDomainEntryIP(0), "255.255.255.255");
  // Offset 92 is where the name area ends: 1 length byte + 91 characters. The last four bytes of
  // the entry hold the address.
  EXPECT_EQ(base::ReadFileForTest(config() + "/domains.cfg").substr(92, 4), "\xFF\xFF\xFF\xFF") << "saved";
  char buf[64];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(GetDomainIPImpl(0, buf, 19), 19);
  EXPECT_EQ(std::string(buf, 20), "192.0.2.1;192.0.2.2#");
  EXPECT_EQ(GetDomainIPImpl(0, buf, 18), kResultTooSmall);
  EXPECT_EQ(GetDomainIPImpl(1, buf, 64), kResultTooSmall);
  EXPECT_EQ(SetDomainIPImpl(0, "192.0.2.3 and more", 9), 0) << "Length bytes only";
  EXPECT_EQ(Binding(0), "192.0.2.3");
  // The length decides, not the pointer: with 0 the text "ignored" is not read, and the binding is
  // cleared in the file and in the table entry.
  EXPECT_EQ(SetDomainIPImpl(0, "ignored", 0), 0);
  EXPECT_FALSE(base::ExistsForTest(bind)) << "an empty text removes the binding";
  EXPECT_EQ(store::GetDomainEntryIP(0), "");
  EXPECT_EQ(Binding(0), "");
}

// The old name is found as every look-up finds a domain: in its
// international, address-literal and sub-domain forms.
TEST_F(DomainExportsTest, RenameFindsTheOldNameAsLookupsDo) {
  ASSERT_EQ(Add("example.com"), 0);
  // The literal is split because a hex escape takes in all hex digits that follow: the "c" of
  // "cher" would otherwise become part of it.
  ASSERT_EQ(Add("b\xC3\xBC" "cher.test"), 0);  // "bücher.test"
  ASSERT_EQ(Add("bound.test"), 0);
  ASSERT_EQ(SetDomainIPImpl(0, "192.0.2.5", 9), 0);
  ASSERT_EQ(SetDomainIPImpl(2, "192.0.2.7", 9), 0);
  const uint8_t on = 1;
  ASSERT_EQ(SetConfigSettingImpl(173, &on, 1), 0);  // decode international names
  ASSERT_EQ(SetConfigSettingImpl(179, &on, 1), 0);  // map address literals
  (void)SaveConfigNow();
  base::WriteFileForTest(config() + "/subdomains.dat", "*.example.com=example.com\r\n");
  {
    // The table and the sub-domain file written above are loaded under the general lock. The inner
    // block releases it before the renames below run.
    store::LockGuard general(store::lkGeneral);
    ASSERT_TRUE(store::LoadSettings(true));
  }
  struct Case {
    const char* old_name;
    int32_t index;
  };
  // Each old name reaches its domain another way: by decoding the "xn--" form, by the address
  // bound to the domain, and by the "*.example.com" line. A rename keeps the index, so the numbers
  // stay valid through the loop.
  const Case cases[] = {
      {"xn--bcher-kva.test", 1},
      {"[192.0.2.7]", 2},
      {"mail.example.com", 0},
  };
  for (const Case& c : cases) {
    const std::string target = "renamed" + std::to_string(c.index) + ".test";
    EXPECT_EQ(RenameDomainImpl(c.old_name, target.c_str()), 0) << c.old_name;
    char name[128] = {};
    const int32_t n = GetDomainNameImpl(c.index, name, sizeof name);
    // A negative result is raised to 0 before the conversion, since as a size_t it would be
    // enormous. The check then fails on an empty name.
    EXPECT_EQ(std::string(name, static_cast<size_t>(std::max(n, 0))), target) << c.old_name;
  }
  EXPECT_EQ(Binding(2), "192.0.2.7") << "the binding went with the rename";
}

// Eight threads look domains up through the exports while another adds and
// deletes domains.
TEST_F(DomainExportsTest, LookupsWhileAddingAndDeleting) {
  // These ten keep the indexes 0 to 9 for the whole test, because the writer only adds and removes
  // a domain after them, at index 10. That is what lets the readers expect exact answers.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Add("d" + std::to_string(i) + ".test"), 0);
  std::atomic<bool> stop{false};
  // Readers only count mismatches; the total is checked once after they have all been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      char buf[2048];
      int rounds = 0;
      // At least 20 rounds are run even if the writer finishes before a reader gets going.
      while (!stop.load() || rounds < 20) {
        ++rounds;
        const int k = (r + rounds) % 10;
        if (GetDomainIndexImpl(("D" + std::to_string(k) + ".Test").c_str()) != k) ++wrong;
        if (GetDomainCountImpl() < 10) ++wrong;
        if (GetDomainListImpl(buf, sizeof buf) < 0) ++wrong;
        // "d0.test" to "d9.test" have 7 characters each. The binding of index 10 is read only to
        // run alongside the writer: that domain comes and goes, so its answer is not judged.
        if (GetDomainNameImpl(k, buf, sizeof buf) != 7) ++wrong;
        (void)GetDomainIPImpl(10, buf, sizeof buf);
      }
    });
  }
  for (int n = 0; n < 8; ++n) {
    ASSERT_EQ(Add("extra.test"), 0);
    ASSERT_EQ(SetDomainIPImpl(10, "192.0.2.1", 9), 0);
    ASSERT_EQ(RenameDomainImpl("extra.test", "moved.test"), 0);
    ASSERT_EQ(DeleteDomainImpl(10), 0);
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(GetDomainCountImpl(), 10);
}

// A "domains.cfg" cut short (a torn copy, a disk that filled up): its whole
// entries are read, no change of the domains (nor any save of the
// settings, which writes the table) writes over it, the damage is named,
// and the repair keeps the whole entries and sets the cut bytes aside,
// after which the same changes succeed. Control: on the whole file every
// change succeeds.
TEST(DomainTableDamageTest, ACutTableIsNeverWrittenOverUntilItsCutBytesAreSetAside) {
  struct Writer {
    const char* what;
    std::function<int32_t(Record&)> run;
  };
  // All of them act on "alpha.test", index 0 or a new name. Each cut leaves at least the first
  // entry whole, so the same calls are valid again after the repair.
  const std::vector<Writer> writers = {
      {"add", [](Record& r) { return AddDomainImpl("new.test", r.data(), 913); }},
      {"save", [](Record& r) { return SaveDomainImpl(0, r.data(), 913); }},
      {"rename", [](Record&) { return RenameDomainImpl("alpha.test", "renamed.test"); }},
      {"delete", [](Record&) { return DeleteDomainImpl(0); }},
      {"set ip", [](Record&) { return SetDomainIPImpl(0, "192.0.2.1", 9); }},
      {"save settings",
       [](Record&) {
         // This writer reports through the written flag, which is turned into a result code so
         // that all writers can be checked alike.
         bool written = false;
         (void)SaveConfigNow(&written);
         return written ? kResultOk : kResultUnknown;
       }},
  };
  struct Cut {
    const char* what;
    size_t cut;     // bytes cut off the end of a three-entry table
    size_t whole;   // whole entries left
  };
  // Three entries are 288 bytes. Cutting 1 leaves 287, two entries and 95 bytes; cutting 95 leaves
  // 193, two entries and a single byte; cutting 136 leaves 152, one entry and 56 bytes.
  const Cut cuts[] = {
      {"1 byte", 1, 2},
      {"one entry less one byte", 95, 2},
      {"a whole entry and a part", 96 + 40, 1},
      {"nothing (control)", 0, 3},
  };
  const std::vector<std::string> names = {"alpha.test", "bravo.test", "charlie.test"};
  for (const Cut& cut : cuts) {
    for (const Writer& writer : writers) {
      SCOPED_TRACE(std::string(cut.what) + " x " + writer.what);
      // Every pair of cut and writer gets its own installation, because a writer that succeeds
      // changes the table and the folders.
      TestInstallation inst;
      ASSERT_EQ(InitLibrary(inst.path()), 0);
      Record record{};
      for (const std::string& name : names) ASSERT_EQ(AddDomainImpl(name.c_str(), record.data(), 913), 0);
      const std::string table = inst.path() + "/config/domains.cfg";
      const std::string stored = base::ReadFileForTest(table);
      ASSERT_EQ(stored.size(), 3 * store::kDomainEntrySize);
      const std::string damaged = stored.substr(0, stored.size() - cut.cut);
      base::WriteFileForTest(table, damaged);
      // Loading succeeds on a cut table too: the damage does not stop reads, it only bars changes.
      ASSERT_TRUE(store::LoadSettings(true));
      MarkUnsaved();

      // Reads take the whole entries; the listings name the damage.
      base::ClearFailureNotes();
      EXPECT_EQ(GetDomainCountImpl(), static_cast<int32_t>(cut.whole));
      std::vector<std::string> listed;
      char buf[256];
      ASSERT_GT(GetDomainListImpl(buf, sizeof buf, &listed), 0);
      EXPECT_EQ(listed, std::vector<std::string>(names.begin(), names.begin() + static_cast<ptrdiff_t>(cut.whole)));
      EXPECT_EQ(GetDomainIndexImpl("alpha.test"), 0);
      // Reads and writes leave separate kinds of notes. They are cleared before each group of
      // calls so that a text found afterwards belongs to those calls.
      const std::string read_note(base::FailureNote(base::FailureKind::kNotRead));
      // The control shows that the refusals below come from the damage: with nothing cut there is
      // no note and every writer succeeds.
      if (cut.cut == 0) {
        EXPECT_EQ(read_note, "");
        base::ClearFailureNotes();
        EXPECT_EQ(writer.run(record), kResultOk) << base::FailureNote(base::FailureKind::kNotStored);
        continue;
      }
      EXPECT_NE(read_note.find("domains.cfg holds " + std::to_string(damaged.size()) + " bytes"), std::string::npos)
          << read_note;

      base::ClearFailureNotes();
      EXPECT_EQ(writer.run(record), kResultUnknown);
      const std::string note(base::FailureNote(base::FailureKind::kNotStored));
      EXPECT_NE(note.find("domains.cfg holds " + std::to_string(damaged.size()) + " bytes"), std::string::npos)
          << note;
      EXPECT_NE(note.find("(a damaged file); it is not changed"), std::string::npos) << note;
      EXPECT_EQ(base::ReadFileForTest(table), damaged) << "every byte kept";
      // The refusal has to come before any folder is made, renamed or removed. Otherwise the
      // folders would no longer agree with the table, which keeps its old entries.
      EXPECT_FALSE(base::ExistsForTest(inst.path() + "/config/new.test")) << "no half-added domain";
      EXPECT_FALSE(base::ExistsForTest(inst.path() + "/config/renamed.test")) << "no half-renamed domain";
      EXPECT_TRUE(base::ExistsForTest(inst.path() + "/config/alpha.test/domain.cfg")) << "no half-deleted domain";

      // The repair: the whole entries stay, the cut bytes go beside them.
      base::Result<base::CutRecordAside> repaired = store::RepairDomainTable();
      ASSERT_TRUE(repaired.ok()) << repaired.error().message;
      // For the cut of 136 bytes the damaged file has 152: one record stays, 152 % 96 = 56 bytes
      // are cut, the table shrinks to 96 bytes and the ".cut" file holds the 56.
      EXPECT_EQ(repaired->records, static_cast<int64_t>(cut.whole));
      EXPECT_EQ(repaired->cut_bytes, static_cast<int64_t>(damaged.size() % store::kDomainEntrySize));
      EXPECT_EQ(base::ReadFileForTest(table), stored.substr(0, cut.whole * store::kDomainEntrySize));
      EXPECT_EQ(base::ReadFileForTest(table + ".cut"), damaged.substr(cut.whole * store::kDomainEntrySize));
      base::ClearFailureNotes();
      // The same call that was refused is repeated in the same process, so the repair has to take
      // effect without initialising the library again.
      EXPECT_EQ(writer.run(record), kResultOk) << "after the repair: "
                                               << base::FailureNote(base::FailureKind::kNotStored);
      EXPECT_EQ(base::ReadFileForTest(table).size() % store::kDomainEntrySize, 0u);
    }
  }
}

// Processes started together on a cut table: one sets its cut bytes aside
// once every other has tried to add its domain, while they try again after
// a refusal. The cut bytes are set aside once, and the table ends with
// every whole entry and every added domain: no add wrote over the cut
// table, none was lost.
TEST(DomainTableDamageTest, ProcessesStartedTogetherLoseNoEntryAndSetTheCutAsideOnce) {
  TestInstallation inst;
  ASSERT_EQ(InitLibrary(inst.path()), 0);
  Record record{};
  for (const char* name : {"alpha.test", "bravo.test", "charlie.test"}) {
    ASSERT_EQ(AddDomainImpl(name, record.data(), 913), 0);
  }
  const std::string table = inst.path() + "/config/domains.cfg";
  const std::string stored = base::ReadFileForTest(table);
  // 288 - 40 = 248 bytes, which is two whole entries and 56 bytes of "charlie.test".
  base::WriteFileForTest(table, stored.substr(0, stored.size() - 40));
  // The first pipe is a starting gate, opened by closing it. The second carries one byte from each
  // adder after its first attempt.
  int go[2], tried[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(tried), 0);
  constexpr int kAdders = 5;
  std::vector<pid_t> children;
  // Child 0 does the repair and children 1 to 5 add one domain each.
  for (int k = 0; k <= kAdders; ++k) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A read sees the end of a pipe only when no process holds its write end. Each child must
      // drop its copy, or it would wait at the gate for ever.
      close(go[1]);
      // The repairer keeps the read end and the adders keep the write end. Without a write end of
      // its own, the repairer's read ends when the adders are gone, even if one died before
      // reporting.
      close(tried[k == 0 ? 1 : 0]);
      // The fork copied the parent's initialised library. Resetting and initialising again gives
      // the child a start of its own, like a separately launched process.
      ResetLibraryForTest();
      // _exit skips the exit handlers and the buffered output copied from the parent. The codes
      // tell failures apart: 2 for initialising, 3 for the repair, 4 for an add that never
      // succeeded.
      if (InitLibrary(inst.path()) != 0) _exit(2);
      char byte = 0;
      (void)!read(go[0], &byte, 1);  // every process starts when the pipe closes
      if (k == 0) {
        // Waits for five bytes, so every adder has made its first attempt on the table while it
        // was still cut.
        for (int n = 0; n < kAdders && read(tried[0], &byte, 1) == 1;) ++n;
        _exit(store::RepairDomainTable().ok() ? 0 : 3);
      }
      const std::string name = "p" + std::to_string(k) + ".test";
      for (int tries = 0; tries < 5000; ++tries) {
        const int32_t r = AddDomainImpl(name.c_str(), record.data(), 913);
        // Reported after the first attempt whatever its result. Sending it only on success would
        // block the test, since adds are refused until the repairer has moved on.
        if (tries == 0) (void)!write(tried[1], "t", 1);
        if (r == kResultOk) _exit(0);
        // With 5000 tries and a pause of at least 1 ms, an adder waits about 5 seconds or more for
        // the repair before it gives up.
        usleep(1000);
      }
      _exit(4);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(tried[0]);
  close(tried[1]);
  // Closing the last write end in the parent opens the gate, and this happens after all children
  // have been forked.
  close(go[1]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << pid << " status " << status;
  }
  // The children changed the files, not this process's memory, so the table is loaded before it is
  // compared.
  ASSERT_TRUE(store::LoadSettings(true));
  std::vector<std::string> names = store::DomainNames();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2),
            (std::vector<std::string>{"alpha.test", "bravo.test"}));
  // The order in which the adders got through is open, so only the part after the two original
  // entries is sorted. Those two must still come first, in their old order.
  std::sort(names.begin() + 2, names.end());
  EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
            (std::vector<std::string>{"p1.test", "p2.test", "p3.test", "p4.test", "p5.test"}));
  // The cut entry begins at byte 192 and 96 - 40 = 56 bytes of it were left.
  EXPECT_EQ(base::ReadFileForTest(table + ".cut"), stored.substr(2 * store::kDomainEntrySize, 56));
  EXPECT_FALSE(base::ExistsForTest(table + ".cut.2")) << "the cut bytes are set aside once";
}

// The older layout (32-byte entries, named by the stored settings' layout
// flag until a save converts the table) counts in its own entries: two of
// them (64 bytes) are whole and a change succeeds, writing the table in the
// current layout; two and a part are refused, and the repair keeps the two.
TEST(DomainTableDamageTest, AnOlderLayoutTableCountsInItsOwnEntries) {
  // 0 leaves the table whole in the older layout, and 10 adds a part of an entry.
  for (const size_t tail : {size_t{0}, size_t{10}}) {
    SCOPED_TRACE("tail " + std::to_string(tail));
    TestInstallation inst;
    ASSERT_EQ(InitLibrary(inst.path()), 0);
    bool written = false;
    // Saves first so that a complete "settings.cfg" exists whose bytes can be edited below.
    ASSERT_GE(SaveConfigNow(&written), 0);
    ASSERT_TRUE(written);
    const std::string settings_path = inst.path() + "/config/settings.cfg";
    std::string settings = base::ReadFileForTest(settings_path);
    ASSERT_GT(settings.size(), 7024u);
    // The same call with the same arguments is used both to make the stored bytes readable and to
    // scramble them again before writing, so the edits in between must stay between the two calls.
    store::ScrambleBuffer(std::as_writable_bytes(std::span(settings)), 0);
    settings[7001] = '\0';                              // the older layout
    settings.replace(7020, 4, std::string("\2\0\0\0", 4));  // two entries
    store::ScrambleBuffer(std::as_writable_bytes(std::span(settings)), 0);
    base::WriteFileForTest(settings_path, settings);
    // An older entry is a length byte, the name and zeros up to 32 bytes: "one.test" puts 8 in
    // byte 0 and fills bytes 1 to 8.
    auto entry = [](const std::string& name) {
      std::string e(store::kOldDomainEntrySize, '\0');
      e[0] = static_cast<char>(name.size());
      e.replace(1, name.size(), name);
      return e;
    };
    const std::string table = inst.path() + "/config/domains.cfg";
    const std::string stored = entry("one.test") + entry("two.test") + std::string(tail, 'x');
    base::WriteFileForTest(table, stored);
    // Both files were replaced on disk, so they are loaded again. The layout flag must be in place
    // by now, because 64 bytes counted in 96-byte entries would hold no whole one.
    ASSERT_TRUE(store::LoadSettings(true));
    EXPECT_EQ(store::DomainNames(), (std::vector<std::string>{"one.test", "two.test"}));

    Record record{};
    base::ClearFailureNotes();
    if (tail == 0) {
      EXPECT_EQ(AddDomainImpl("new.test", record.data(), 913), kResultOk)
          << base::FailureNote(base::FailureKind::kNotStored);
      // The two older entries are rewritten together with the new one, 3 x 96 = 288 bytes.
      // Appending a 96-byte entry to the 64 bytes would mix the layouts.
      EXPECT_EQ(base::ReadFileForTest(table).size(), 3 * store::kDomainEntrySize) << "the current layout";
      continue;
    }
    EXPECT_EQ(AddDomainImpl("new.test", record.data(), 913), kResultUnknown);
    const std::string note(base::FailureNote(base::FailureKind::kNotStored));
    // The table has 74 bytes and 74 - 2 x 32 = 10. The note has to count in 32-byte records, the
    // layout the file is in.
    EXPECT_NE(note.find("10 bytes past the last whole 32-byte record"), std::string::npos) << note;
    EXPECT_EQ(base::ReadFileForTest(table), stored);
    base::Result<base::CutRecordAside> repaired = store::RepairDomainTable();
    ASSERT_TRUE(repaired.ok()) << repaired.error().message;
    EXPECT_EQ(repaired->records, 2);
    // The repair only takes off the tail and leaves the entries in the older layout, still 2 x 32
    // bytes. The add that follows has to work from there.
    EXPECT_EQ(base::ReadFileForTest(table), stored.substr(0, 64));
    EXPECT_EQ(base::ReadFileForTest(table + ".cut"), std::string(tail, 'x'));
    EXPECT_EQ(AddDomainImpl("new.test", record.data(), 913), kResultOk);
    EXPECT_EQ(store::DomainNames(), (std::vector<std::string>{"one.test", "two.test", "new.test"}));
  }
}

}  // namespace
}  // namespace api
