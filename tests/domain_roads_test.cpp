// Whole roads of the domain exports over a fixture installation, checked by
// the independent reader and writer of the domain files
// (tests/domain_reader.py): what the exports write, the reader decodes to
// the expected names, addresses, records and bindings; what the reader
// writes (current and older layouts), the library loads as specified.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/domain_exports.h"
#include "api/library.h"
#include "api/test_installation.h"
#include "base/test_support.h"
#include "store/config/domain_table_damage.h"
#include "tests/run_capture.h"

namespace api {
namespace {

// Drives the domain exports in-process against a temporary installation and checks the files
// through a separate Python script, so a mistake shared by the library's own reading and writing
// code cannot hide itself. RunReader starts that script and returns its exit code, where 0 means
// agreement. Two tests change domains through the exports and hand the script a JSON expectation;
// the other two let the script write the files first and only then call InitLibrary, since the
// fixture has to be there when the library loads. Domains are addressed by position in the table,
// so the order of adds and deletes decides which index means which domain.
int RunReader(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::vector<std::string> argv = {MAILSUITE_PYTHON, MAILSUITE_SOURCE_DIR "/tests/domain_reader.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  const int rc = RunCapturing(argv, &out);
  std::printf("%s\n", out.c_str());
  if (output != nullptr) *output = out;
  return rc;
}

// The reader's dump of `inst` must hold `expect` (a JSON subset).
void ExpectReaderAgrees(const TestInstallation& inst, const std::string& expect) {
  // The expectation goes into the installation's own folder and is overwritten by the next call,
  // so a test can check again after each group of changes.
  const std::string file = inst.file("expect.json");
  base::WriteFileForTest(file, expect);
  EXPECT_EQ(RunReader({"check", inst.path(), file}), 0) << "want " << expect;
}

// The returned count covers the NUL after each name and the extra NUL that ends the list, so the
// whole block is compared, not just the text up to the first NUL.
std::string List() {
  char buf[4096];
  int32_t n = GetDomainListImpl(buf, sizeof buf);
  return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
}

// Returns void because gtest's ASSERT macros need it; a failure leaves this helper, not the
// calling test.
void Set(std::vector<std::byte>& rec, int32_t id, const std::string& text) {
  ASSERT_EQ(SetDomainSettingImpl(rec.data(), 913, id, text.data(), static_cast<int32_t>(text.size())), 0) << id;
}
// The width handed over is sizeof(T), so callers name the type explicitly: a plain 2 would be sent
// as a four-byte int instead of the single byte that SetValue<uint8_t> sends.
template <typename T>
void SetValue(std::vector<std::byte>& rec, int32_t id, T value) {
  ASSERT_EQ(SetDomainSettingImpl(rec.data(), 913, id, &value, sizeof value), 0) << id;
}

TEST(DomainRoadsTest, AddRenameDeleteAgreeWithTheReader) {
  TestInstallation inst;
  ASSERT_EQ(InitLibrary(inst.path()), 0);

  // The vectors start zeroed, so a setting never set is expected to read back as 0 or an empty
  // string, as 24 and 0 do for the first domain.
  std::vector<std::byte> first(913), second(913), third(913);
  SetValue<uint8_t>(first, 1, 2);
  Set(first, 3, "example.org");
  Set(first, 5, "admin@example.com");
  // The surrounding blanks are deliberate: the reader must find the address without them.
  Set(first, 7, "  fwd@example.com  ");
  SetValue<uint8_t>(first, 6, 3);
  SetValue<uint16_t>(first, 9, 513);
  SetValue<int32_t>(first, 11, 4096);
  SetValue<uint8_t>(first, 19, 1);
  SetValue<double>(first, 22, 45000.5);
  SetValue<uint8_t>(first, 25, 1);
  SetValue<int32_t>(first, 12, -1);
  Set(second, 5, "two@second.org");
  SetValue<int32_t>(second, 24, 14);

  ASSERT_EQ(AddDomainImpl("Example.COM", first.data(), 913), 0);
  ASSERT_EQ(AddDomainImpl("second.org", second.data(), 913), 0);
  ASSERT_EQ(AddDomainImpl("third.net", third.data(), 913), 0);
  ASSERT_EQ(SetDomainIPImpl(1, "192.0.2.1;192.0.2.2", 19), 0);
  // Renaming after binding shows that the domain keeps its position, record and both addresses
  // under the new name, which is expected in lower case.
  ASSERT_EQ(RenameDomainImpl("second.org", "Renamed.Org"), 0);
  ASSERT_EQ(SetDomainIPImpl(2, "192.0.2.9", 9), 0);
  ExpectReaderAgrees(inst, R"({"count": 3, "layout": 1, "table_bytes": 288,
    "folders": ["example.com", "renamed.org", "third.net"],
    "domains": [
      {"name": "example.com", "address": "0.0.0.0", "bind": null,
       "record": {"1": 2, "3": "example.org", "5": "admin@example.com", "7": "fwd@example.com", "6": 3,
                  "9": 513, "11": 4096, "19": 1, "22": 45000.5, "25": 1, "12": -1, "24": 0, "0": ""}},
      {"name": "renamed.org", "address": "255.255.255.255", "bind": ["192.0.2.1", "192.0.2.2"],
       "record": {"5": "two@second.org", "24": 14, "1": 0}},
      {"name": "third.net", "address": "255.255.255.255", "bind": ["192.0.2.9"], "record": {"5": ""}}]})");

  // An empty text removes the binding. It has to come before the delete, after which third.net is
  // at index 1 and no longer 2.
  ASSERT_EQ(SetDomainIPImpl(2, "", 0), 0);
  ASSERT_EQ(DeleteDomainImpl(0), 0);
  ExpectReaderAgrees(inst, R"({"count": 2, "layout": 1, "table_bytes": 192,
    "folders": ["renamed.org", "third.net"],
    "domains": [
      {"name": "renamed.org", "address": "255.255.255.255", "bind": ["192.0.2.1", "192.0.2.2"],
       "record": {"5": "two@second.org"}},
      {"name": "third.net", "address": "0.0.0.0", "bind": null, "record": {"5": ""}}]})");
  // The length is given because a plain literal would end at its first NUL: 11 + 1 + 9 + 1 + 1 =
  // 23.
  EXPECT_EQ(List(), std::string("renamed.org\0third.net\0\0", 23));
}

// Each fixture the reader writes loads as specified, and the table the
// library saves afterwards reads back the same.
TEST(DomainRoadsTest, OlderLayoutsMigrate) {
  struct Case {
    const char* kind;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"clamped", {"a.example", "b.example"}},
      {"legacy-list", {"alpha.example", "gamma.example", std::string(91, 'x')}},
      {"old-layout", {"one.example", "two.example", std::string(31, 'l')}},
      {"legacy-tail", {"tail-one.example", "tail-two.example"}},
      {"legacy-tail-old-layout", {"tail-one.example", "tail-two.example"}},
  };
  // One run of the script writes every fixture and one checks them all:
  // starting Python is the slow part of this test.
  std::vector<std::unique_ptr<TestInstallation>> insts;
  // Both argument lists grow by a pair per case: kind and folder for writing, folder and
  // expectation file for checking. The installations stay in insts so their folders still exist at
  // the final check.
  std::vector<std::string> fixture_args = {"fixture"}, check_args = {"check"};
  for (const Case& c : cases) {
    insts.push_back(std::make_unique<TestInstallation>(false));
    fixture_args.insert(fixture_args.end(), {c.kind, insts.back()->path()});
  }
  ASSERT_EQ(RunReader(fixture_args), 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const TestInstallation& inst = *insts[i];
    SCOPED_TRACE(c.kind);
    // Drops what the previous case loaded before this installation is opened.
    ResetLibraryForTest();
    ASSERT_EQ(InitLibrary(inst.path()), 0);
    std::string want, json;
    for (const std::string& n : c.names) {
      want += n + '\0';
      json += std::string(json.empty() ? "" : ", ") + R"({"name": ")" + n + R"(", "address": "0.0.0.0"})";
    }
    want += '\0';
    EXPECT_EQ(List(), want);
    EXPECT_EQ(GetDomainCountImpl(), static_cast<int32_t>(c.names.size()));
    bool written = false;
    // A save that is held back still returns a non-negative result; only `written` tells whether
    // the table went to disk.
    ASSERT_GE(SaveConfigNow(&written), 0);
    if (std::string(c.kind) == "clamped") {
      // Its table ends in 40 bytes of a cut entry: no save writes over it
      // until the repair sets them aside.
      EXPECT_FALSE(written);
      // 2 * 96 + 40 = 232 bytes: the refused save left the file at its full length, cut entry
      // included.
      EXPECT_EQ(base::ReadFileForTest(inst.file("config/domains.cfg")).size(), 2 * 96 + 40u);
      ASSERT_TRUE(store::RepairDomainTable().ok());
      ASSERT_GE(SaveConfigNow(&written), 0);
    }
    EXPECT_TRUE(written);
    const std::string expect = inst.file("expect.json");
    // Whatever layout the fixture had, the saved table must be layout 1 with 96 bytes per name, so
    // three names give 288.
    base::WriteFileForTest(expect, R"({"count": )" + std::to_string(c.names.size()) +
                                       R"(, "layout": 1, "table_bytes": )" + std::to_string(96 * c.names.size()) +
                                       R"(, "domains": [)" + json + "]}");
    check_args.insert(check_args.end(), {inst.path(), expect});
  }
  EXPECT_EQ(RunReader(check_args), 0);
}

TEST(DomainRoadsTest, RecordsAndBindingsTheReaderWrote) {
  TestInstallation inst(false);
  ASSERT_EQ(RunReader({"fixture", "current", inst.path()}), 0);
  ASSERT_EQ(InitLibrary(inst.path()), 0);
  EXPECT_EQ(List(), std::string("example.com\0listed.example\0\0", 28));
  // The lookup ignores letter case.
  EXPECT_EQ(GetDomainIndexImpl("LISTED.example"), 1);

  char buf[512];
  int32_t n = GetDomainIPImpl(0, buf, sizeof buf);
  // A negative result becomes length 0, so an error shows as a failed comparison instead of a huge
  // size.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max(n, 0))), "192.0.2.9");
  n = GetDomainIPImpl(1, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max(n, 0))), "198.51.100.1;198.51.100.2");

  std::vector<std::byte> rec(913);
  ASSERT_EQ(LoadDomainImpl(0, rec.data(), 913), 913);
  // Both lambdas capture `rec` by reference, so after the second LoadDomainImpl they read the
  // other domain's record.
  auto text = [&](int32_t id) {
    int32_t k = GetDomainSettingImpl(rec.data(), 913, id, buf, sizeof buf);
    return std::string(buf, static_cast<size_t>(std::max(k, 0)));
  };
  // Asks for four bytes and expects four back, also for settings that the first test sets from one
  // or two bytes, such as 6 and 9.
  auto number = [&](int32_t id) {
    uint32_t v = 0;
    EXPECT_EQ(GetDomainSettingImpl(rec.data(), 913, id, &v, 4), 4) << id;
    return v;
  };
  EXPECT_EQ(text(5), "admin@example.com");
  EXPECT_EQ(text(7), "unknown@example.com");
  EXPECT_EQ(number(6), 2u);
  EXPECT_EQ(number(9), 513u);
  EXPECT_EQ(number(11), 4096u);
  EXPECT_EQ(text(19), "\x01");
  EXPECT_EQ(text(25), "\x01");
  double date = 0;
  EXPECT_EQ(GetDomainSettingImpl(rec.data(), 913, 22, &date, 8), 8);
  EXPECT_EQ(date, 45000.5);

  ASSERT_EQ(LoadDomainImpl(1, rec.data(), 913), 913);
  EXPECT_EQ(number(1), 2u);
  EXPECT_EQ(text(3), "example.com");
  // The unsigned view of -1.
  EXPECT_EQ(number(12), 0xFFFFFFFFu);
  EXPECT_EQ(number(24), 7u);
}

// Deleting the first of three bound domains moves the other two down one
// place: each keeps its binding, on its own "bind.dat", with the listed
// mark in its entry.
TEST(DomainRoadsTest, DeletingABoundDomainLeavesEveryOtherBindingOnItsOwn) {
  TestInstallation inst;
  ASSERT_EQ(InitLibrary(inst.path()), 0);
  std::vector<std::byte> rec(913);
  const char* names[] = {"one.test", "two.test", "three.test"};
  const char* bindings[] = {"192.0.2.1", "192.0.2.2;192.0.2.22", "192.0.2.3"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(AddDomainImpl(names[i], rec.data(), 913), 0);
    ASSERT_EQ(SetDomainIPImpl(i, bindings[i], static_cast<int32_t>(std::strlen(bindings[i]))), 0);
  }
  ASSERT_EQ(DeleteDomainImpl(0), 0);
  char buf[256];
  for (int i = 0; i < 2; ++i) {
    const int32_t n = GetDomainIPImpl(i, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max(n, 0))), bindings[i + 1]) << i;
  }
  // The domains are expected in table order, the folders by name, which puts three.test ahead of
  // two.test.
  ExpectReaderAgrees(inst, R"({"count": 2, "domains": [
      {"name": "two.test", "address": "255.255.255.255", "bind": ["192.0.2.2", "192.0.2.22"]},
      {"name": "three.test", "address": "255.255.255.255", "bind": ["192.0.2.3"]}],
    "folders": ["three.test", "two.test"]})");
}

}  // namespace
}  // namespace api
