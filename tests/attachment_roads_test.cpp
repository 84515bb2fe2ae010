// The roads by which delivery reaches the attachment code: the template
// variable, the content filters' save and strip actions and their
// remove/replace-attachment conditions, with the implementation the
// management library installs when it starts.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "antivirus/antivirus_for_test.h"
#include "antivirus/install.h"
#include "api/library.h"
#include "base/codecs/base64.h"
#include "delivery/content_checks.h"
#include "delivery/filters/content_filters.h"
#include "delivery/filters/filter_actions.h"
#include "delivery/templates.h"

namespace antivirus {
namespace {

// Runs one three-part message through the attachment code and looks at what comes out: text, saved
// files or the rewritten message. The fixture writes the message to a flat file, installs its own
// checks object globally and hands a connection naming that file to the delivery functions. Filter
// tests build a single filter, run it with Apply() and then examine the disk, because Apply()'s
// result is ignored. The base64 part decodes to "MZ program", and the first text part has no name,
// so name-based handling should pass it by.
const char kMessage[] =
    "From: Ann <ann@example.org>\r\nTo: bob@example.com\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nbody text\r\n"
    "--b\r\nContent-Type: application/octet-stream; name=\"setup.exe\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "TVogcHJvZ3JhbQ==\r\n"
    "--b\r\nContent-Type: text/plain; name=\"notes.txt\"\r\n\r\nsome notes\r\n"
    "--b--\r\n";

class AttachmentRoadsTest : public AntivirusTest {
 protected:
  void SetUp() override {
    AntivirusTest::SetUp();
    // The global pointer now refers to a member of this fixture, so TearDown must put the previous
    // one back before the fixture is destroyed.
    previous_checks_ = delivery::SetContentChecks(&virus_);
    conn_.message_file = WriteFlat("m.tmp", kMessage);
    conn_.sender = "<ann@example.org>";
  }
  void TearDown() override {
    delivery::SetGlobalContentFilters({});
    delivery::SetContentChecks(previous_checks_);
    AntivirusTest::TearDown();
  }
  // Replaces the whole global filter list with this one filter, so nothing from an earlier call
  // takes part. The response and both flags are dropped; effects show in the files.
  bool Apply(const delivery::ContentFilterItem& f) {
    delivery::SetGlobalContentFilters({f});
    std::string response;
    bool deleted = false, custom = false;
    return delivery::ApplyFilterActions(conn_, response, deleted, nullptr, custom);
  }
  static delivery::ContentFilterItem Filter(delivery::ContentFilterCondition c) {
    delivery::ContentFilterItem f;
    f.Active = 1;
    f.Title = "attachments";
    f.Conditions.push_back(c);
    f.Actions.ContinueAfterMatch = 1;
    return f;
  }
  static delivery::ContentFilterCondition Always() {
    delivery::ContentFilterCondition c;
    c.Expression = delivery::kConditionAlways;
    return c;
  }
  delivery::Connection conn_;
  VirusChecks virus_;
  delivery::ContentChecks* previous_checks_ = nullptr;
};

// The management library installs the attachment code when it starts, in
// one object with the anti-spam half of the content checks.
TEST_F(AttachmentRoadsTest, LibraryStartupInstallsTheAttachments) {
  // With nothing installed the name list is empty, which proves that the names found later come
  // from the library's startup and not from the fixture.
  delivery::SetContentChecks(nullptr);
  ASSERT_EQ(delivery::TheContentChecks().AttachmentNames(conn_.message_file), "");
  const std::string registry = root() + "/registry.ini";
  base::WriteFileForTest(registry, "");
  ::setenv("MAILSUITE_REGISTRY", registry.c_str(), 1);
  ::setenv("MAILSUITE_RUN_DIR", root().c_str(), 1);
  api::LibraryStartup();
  // Calls the base class version on purpose: this class's override would install virus_ again and
  // hide the object that the library installed.
  AntivirusTest::SetUp();  // the test's configuration again
  EXPECT_EQ(delivery::TheContentChecks().AttachmentNames(conn_.message_file), "setup.exe, notes.txt");
  delivery::Connection scored;
  // The value is in hundredths: 9750 is reported as 97.50.
  scored.spam.bayes_value = 9750;
  scored.spam.reasons = 0x2;  // the Bayesian classifier
  EXPECT_EQ(delivery::TheContentChecks().SpamReasonText(scored), "Bayes=97.50") << "the anti-spam half answers too";
  api::LibraryShutdown();
  store::CreateLocks(true);
}

TEST_F(AttachmentRoadsTest, TemplateVariableListsTheNames) {
  EXPECT_EQ(delivery::ExpandVariables(conn_, "Attached: %%AttachmentNames%%.", true, false),
            "Attached: setup.exe, notes.txt.");
}

TEST_F(AttachmentRoadsTest, ExtractActionSavesTheNamedParts) {
  delivery::ContentFilterItem f = Filter(Always());
  f.Actions.HasExtract = 1;
  f.Actions.ExtractTo = root() + "/saved";
  (void)Apply(f);
  // Comparing the whole set also shows that the unnamed body part is not saved.
  EXPECT_EQ(Entries(root() + "/saved"), (std::set<std::string>{"setup.exe", "notes.txt"}));
  EXPECT_EQ(ReadFile(root() + "/saved/setup.exe"), "MZ program");
  EXPECT_EQ(ReadFile(root() + "/saved/notes.txt"), "some notes");
}

TEST_F(AttachmentRoadsTest, StripActionEmptiesEveryNamedPart) {
  delivery::ContentFilterItem f = Filter(Always());
  f.Actions.StripAll = 1;
  (void)Apply(f);
  const PythonView py = Python(conn_.message_file);
  ASSERT_TRUE(py.read);
  EXPECT_EQ(py.Named("setup.exe"), nullptr);
  EXPECT_EQ(py.Named("notes.txt"), nullptr);
  // Index 0 is the multipart container, 1 the body text and 2 the former setup.exe, which keeps
  // its place in the structure under another type.
  EXPECT_EQ(py.parts.at(1).payload, "body text");
  EXPECT_EQ(py.parts.at(2).type, "multipart/alternative");
}

// Remove-attachment and replace-attachment conditions strip or rename the
// parts whose names they match, after the scan.
TEST_F(AttachmentRoadsTest, AttachmentConditionsRemoveAndRename) {
  // In the second row the text before the semicolon is the new name, with "*" standing for the old
  // one: setup.exe becomes blocked-setup.exe.bin. What follows, ".exe", selects the parts, so
  // notes.txt stays.
  const struct {
    uint8_t header_type;
    uint8_t op;
    const char* pattern;
    const char* exe_name;    // what Python finds in place of setup.exe ("" for none)
    const char* notes_name;
  } cases[] = {
      {17, 3, ".exe", "", "notes.txt"},
      {18, 3, "blocked-*.bin; .exe", "blocked-setup.exe.bin", "notes.txt"},
  };
  for (const auto& c : cases) {
    // The previous row changed the file in place, so each row starts from a fresh copy.
    conn_.message_file = WriteFlat("m.tmp", kMessage);
    // Filter() sets no extract or strip action, so a change to the message comes from the
    // condition itself.
    delivery::ContentFilterCondition cond;
    cond.HeaderType = c.header_type;
    cond.ContainType = c.op;
    cond.Contain = c.pattern;
    (void)Apply(Filter(cond));
    const PythonView py = Python(conn_.message_file);
    ASSERT_TRUE(py.read);
    std::vector<std::string> names;
    for (const auto& p : py.parts) {
      if (!p.filename.empty()) names.push_back(p.filename);
    }
    std::vector<std::string> want;
    if (*c.exe_name != '\0') want.push_back(c.exe_name);
    want.push_back(c.notes_name);
    EXPECT_EQ(names, want) << c.pattern;
    // The comparison above does not end the test on failure, so the part may be absent here.
    // Renaming must leave the content as it was.
    if (*c.exe_name != '\0' && py.Named(c.exe_name) != nullptr) {
      EXPECT_EQ(py.Named(c.exe_name)->payload, "MZ program");
    }
  }
}

}  // namespace
}  // namespace antivirus
