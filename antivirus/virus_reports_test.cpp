#include "antivirus/virus_reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "antivirus/antivirus_for_test.h"
#include "base/codecs/base64.h"
#include "base/record.h"
#include "base/string_unit.h"
#include "delivery/capture_for_test.h"
#include "store/domains/domains.h"

namespace antivirus {
namespace {

// The same offsets into the settings record as the table of kinds in virus_reports.cpp; the two
// must change together.
constexpr uint32_t kAdminSwitch = 1475, kSenderSwitch = 2355, kRecipientSwitch = 1541;

// Its starting state yields three reports, so an absent one is due to what the test changed.
class VirusReportsTest : public AntivirusTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, since the settings, the domain record and the message file
    // below are written on top of it.
    AntivirusTest::SetUp();
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetText(store::settings_offset::kNoticeSenderName, 31, "Virus Guard");
      s.SetText(store::settings_offset::kNoticeSenderAlias, 31, "postmaster");
      for (uint32_t o : {kAdminSwitch, kSenderSwitch, kRecipientSwitch}) s.SetByte(o, 1);
      return 0;
    });
    store::DomainRecord r{};
    base::StoreShortText(r, 0, 56, "example.com");
    // Offset 384 with 255 bytes is where the administrator's address is read from; the name at
    // offset 0 is the domain used in the From of reports.
    base::StoreShortText(r, 384, 255, "admin@example.com");
    ASSERT_TRUE(store::WriteDomainRecord(r, 0));
    // From here on deliveries land in capture_. The former neighbours are kept so that TearDown
    // can put them back.
    previous_ = delivery::SetNeighbours(&capture_);
    // A multipart with its own boundary "orig" and two To addresses, so tests can see the inner
    // multipart closed and both recipients served.
    message_ = WriteFlat("infected.tmp",
                         "From: Ann <ann@example.org>\r\nTo: bob@example.com, carl@example.com\r\n"
                         "Subject: invoice\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"orig\"\r\n"
                         "\r\n--orig\r\nContent-Type: text/plain\r\n\r\nsee attachment\r\n--orig--\r\n");
    // The envelope agrees with the header fields here, so a report goes to the same people
    // whichever of the two is read.
    conn_.sender = "<ann@example.org>";
    delivery::SetRecipients(conn_, "bob@example.com;carl@example.com");
    conn_.message_file = message_;
  }
  void TearDown() override {
    // capture_ is a member and dies with the fixture; leaving it installed would give later
    // deliveries a dangling pointer.
    delivery::SetNeighbours(previous_);
    AntivirusTest::TearDown();
  }
  void Switch(uint32_t offset, bool on) {
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetByte(offset, on ? 1 : 0);
      return 0;
    });
  }
  // One entry for each captured message, in sending order, so a comparison checks the order of the
  // kinds as well as the addresses.
  std::vector<std::string> SentTo() const {
    std::vector<std::string> to;
    for (const auto& m : capture_.messages) to.push_back(m.recipients);
    return to;
  }
  // Python's reading of the report given to delivery as number `i`.
  PythonView Report(size_t i) {
    // Written into root(), which is why these files appear in the folder listing of the first
    // test.
    const std::string file = root() + "/report-" + std::to_string(i) + ".eml";
    base::WriteFileForTest(file, capture_.messages.at(i).text);
    return Python(file);
  }
  static bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

  delivery::CapturingNeighbours capture_;
  delivery::Neighbours* previous_ = nullptr;
  delivery::Connection conn_;
  std::string message_;
};

TEST_F(VirusReportsTest, AdministratorRecipientsAndSenderInThatOrder) {
  // One call must give three messages: the administrator's, a single one for both recipients, and
  // the sender's.
  SendVirusReports(message_, &conn_, "EICAR-Test", 0);
  EXPECT_EQ(SentTo(), (std::vector<std::string>{"<admin@example.com>;", "<bob@example.com>;<carl@example.com>;",
                                                "<ann@example.org>;"}));
  for (size_t i = 0; i < capture_.messages.size(); ++i) {
    EXPECT_EQ(capture_.messages[i].sender, "<>");
    const PythonView py = Report(i);
    ASSERT_TRUE(py.read);
    // The original's header declares a multipart whose body the report
    // leaves out: email notes that, and nothing else.
    for (const std::string& d : py.defects) EXPECT_EQ(d, "multipart/mixed: StartBoundaryNotFoundDefect");
    // Part 0 is the report as a whole, part 1 the explanation and part 2 the original header.
    ASSERT_GE(py.parts.size(), 3u);
    EXPECT_EQ(py.parts[0].type, "multipart/report");
    EXPECT_EQ(py.parts[1].type, "text/plain");
    EXPECT_EQ(py.parts[2].type, "message/rfc822");
    EXPECT_EQ(py.Header("From"), "Virus Guard <postmaster@example.com>");
    EXPECT_EQ(py.Header("Subject"), "Warning: antivirus system report");
    // Each report shows the To of the infected message, even the one that went to the
    // administrator.
    EXPECT_EQ(py.Header("To"), "bob@example.com, carl@example.com");
    EXPECT_TRUE(Contains(py.parts[1].payload, "The message was sent from: Ann <ann@example.org>"));
    EXPECT_TRUE(Contains(capture_.messages[i].text, "\r\nSubject: invoice\r\n")) << "the original header";
  }
  // The report-N.eml files and the Python view come from this test. A ".tmp" name other than
  // infected.tmp would be a report that was not deleted.
  EXPECT_EQ(Entries(root()), (std::set<std::string>{"infected.tmp", "work", "report-0.eml", "report-1.eml",
                                                    "report-2.eml", "python-view.txt"}))
      << "no report file left beside the message";
}

// A bounce display name with specials is quoted: the From of a report is
// read as the one bounce address, never as an address list of its own.
TEST_F(VirusReportsTest, TheFromNamesTheBounceAddressWhateverTheName) {
  // "@" and "," may not stand in an unquoted display name; without quotes "Guard, Virus <...>"
  // would read as two list items.
  for (const char* name : {"postmaster@corp", "Guard, Virus"}) {
    SCOPED_TRACE(name);
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetText(store::settings_offset::kNoticeSenderName, 31, name);
      return 0;
    });
    capture_.messages.clear();
    SendVirusReports(message_, &conn_, "EICAR-Test", 0);
    // Without this check the loop below would pass with nothing sent.
    ASSERT_FALSE(capture_.messages.empty());
    for (const auto& m : capture_.messages) EXPECT_EQ(base::FromMailboxesForTest(m.text), "postmaster@example.com");
  }
}

// Each case switches one kind off and expects exactly the other two, still in their order.
TEST_F(VirusReportsTest, EachKindHasItsSwitch) {
  const struct {
    uint32_t off;
    std::vector<std::string> sent;
  } cases[] = {
      {kAdminSwitch, {"<bob@example.com>;<carl@example.com>;", "<ann@example.org>;"}},
      {kRecipientSwitch, {"<admin@example.com>;", "<ann@example.org>;"}},
      {kSenderSwitch, {"<admin@example.com>;", "<bob@example.com>;<carl@example.com>;"}},
  };
  for (const auto& c : cases) {
    capture_.messages.clear();
    Switch(c.off, false);
    SendVirusReports(message_, &conn_, "EICAR-Test", 0);
    EXPECT_EQ(SentTo(), c.sent) << c.off;
    // Switched back on, so that the next case again lacks only its own kind.
    Switch(c.off, true);
  }
}

TEST_F(VirusReportsTest, NoReportGoesToTheNullSender) {
  // Both spellings of "no sender" must drop the sender's report and leave the other two alone.
  for (const char* sender : {"<>", ""}) {
    capture_.messages.clear();
    conn_.sender = sender;
    SendVirusReports(message_, &conn_, "EICAR-Test", 0);
    EXPECT_EQ(SentTo(), (std::vector<std::string>{"<admin@example.com>;", "<bob@example.com>;<carl@example.com>;"}))
        << sender;
  }
}

// A bypass list that names the sender keeps back only its own kind.
TEST_F(VirusReportsTest, BypassListSuppressesOnlyItsKind) {
  const struct {
    const char* file;
    std::vector<std::string> sent;
  } cases[] = {
      {"virusmsgadminbypass.txt", {"<bob@example.com>;<carl@example.com>;", "<ann@example.org>;"}},
      {"virusmsgrecipientbypass.txt", {"<admin@example.com>;", "<ann@example.org>;"}},
      {"virusmsgsenderbypass.txt", {"<admin@example.com>;", "<bob@example.com>;<carl@example.com>;"}},
  };
  for (const auto& c : cases) {
    capture_.messages.clear();
    const std::string list = config() + "/" + c.file;
    // The matching address is on the second line, so the lookup has to read past the first. It is
    // listed without angle brackets, while the envelope sender has them.
    base::WriteFileForTest(list, "someone@else.net\r\nann@example.org\r\n");
    SendVirusReports(message_, &conn_, "EICAR-Test", 0);
    // The list names the sender, yet it can keep back the administrator's or the recipients'
    // report: what matters is whose message it is, not who gets the report.
    EXPECT_EQ(SentTo(), c.sent) << c.file;
    ::unlink(list.c_str());
  }
}

TEST_F(VirusReportsTest, BuiltInTextWithAndWithoutVirusName) {
  // The code is 17 in both calls and only the virus name differs, so the name alone decides which
  // of the two lines appears.
  ASSERT_TRUE(WriteVirusReport(message_, root() + "/a.eml", &conn_, 17, ReportKind::kAdministrator, ""));
  const std::string without = ReadFile(root() + "/a.eml");
  EXPECT_TRUE(Contains(without, "The antivirus module has responded with the following error code: 17\r\n"));
  EXPECT_FALSE(Contains(without, "The virus found was"));
  ASSERT_TRUE(WriteVirusReport(message_, root() + "/b.eml", &conn_, 17, ReportKind::kAdministrator, "W32/Worm"));
  const std::string with = ReadFile(root() + "/b.eml");
  EXPECT_FALSE(Contains(with, "error code"));
  EXPECT_TRUE(Contains(with, "\r\nThe virus found was: W32/Worm\r\n"));
  EXPECT_TRUE(Contains(with, "\r\n--orig--\r\n")) << "the original's own multipart is closed";
  // The suffix is the first argument. It checks the tail in one go: closing delimiter, blank line,
  // final ".".
  EXPECT_TRUE(base::EndsWithStr("--\r\n\r\n.\r\n", with));
}

// Template lines are expanded and dot-stuffed; the kind's own template wins
// over the common one.
TEST_F(VirusReportsTest, TemplateLinesAreExpandedAndDotStuffed) {
  // Both templates exist at once, so the sender's report has to choose between them, while the
  // administrator's has only the common one.
  base::WriteFileForTest(config() + "/virusmsg.txt", "common template\r\n");
  base::WriteFileForTest(config() + "/virusmsgsender.txt",
                         "Found %%VirusName%% in your message.\r\n.hidden line\r\n.\r\nlast\r\n");
  ASSERT_TRUE(WriteVirusReport(message_, root() + "/s.eml", &conn_, 0, ReportKind::kSender, "EICAR-Test"));
  const std::string sender = ReadFile(root() + "/s.eml");
  // ".hidden line" becomes "..hidden line" and the lone "." becomes ".."; left single, it would
  // end the report before "last".
  EXPECT_TRUE(Contains(sender, "\r\nFound EICAR-Test in your message.\r\n..hidden line\r\n..\r\nlast\r\n"));
  EXPECT_FALSE(Contains(sender, "common template"));
  ASSERT_TRUE(WriteVirusReport(message_, root() + "/a.eml", &conn_, 0, ReportKind::kAdministrator, "EICAR-Test"));
  EXPECT_TRUE(Contains(ReadFile(root() + "/a.eml"), "\r\ncommon template\r\n"));
  const PythonView py = Python(root() + "/s.eml");
  ASSERT_TRUE(py.read);
  EXPECT_EQ(py.parts.at(0).type, "multipart/report");
  // Read back, the lines have their single dots again, so the stuffing changes nothing for the
  // reader.
  EXPECT_TRUE(Contains(py.parts.at(1).payload, "\r\n.hidden line\r\n.\r\nlast\r\n"));
}

// A template with commands makes the report its own message.
TEST_F(VirusReportsTest, TemplateCommandsMakeThePlainReport) {
  // The "$$" on the first line triggers the second pass, which replaces the multipart version of
  // the file.
  base::WriteFileForTest(config() + "/virusmsgadmin.txt",
                         "$$SetSubject Virus %%VirusName%%$$\r\nThe message held %%VirusName%%.\r\n.dot\r\n");
  conn_.virus.name = "EICAR-Test";  // the scan has named it in the scanned context
  ASSERT_TRUE(WriteVirusReport(message_, root() + "/a.eml", &conn_, 0, ReportKind::kAdministrator, "EICAR-Test"));
  const std::string text = ReadFile(root() + "/a.eml");
  // The command line leaves no trace in the body, and ".dot" is doubled once, to "..dot".
  EXPECT_TRUE(base::EndsWithStr("\r\nThe message held EICAR-Test.\r\n..dot\r\n.\r\n", text)) << text;
  const PythonView py = Python(root() + "/a.eml");
  ASSERT_TRUE(py.read);
  EXPECT_EQ(py.Header("Subject"), "Virus EICAR-Test");
  EXPECT_EQ(py.Header("From"), "Virus Guard <postmaster@example.com>");
  // Nothing of the first pass may remain in the file.
  EXPECT_FALSE(Contains(text, "multipart/report"));
}

// In the plain report a value that begins a line with "." is doubled once,
// as the template's own lines are.
TEST_F(VirusReportsTest, PlainReportStuffsValuesOnce) {
  // The value itself begins with a dot, and the template puts it at the start of a line.
  const std::string file = WriteFlat("dot.tmp", "From: a@example.org\r\nSubject: .dotted\r\n\r\nbody\r\n");
  base::WriteFileForTest(config() + "/virusmsgadmin.txt", "$$SetSubject x$$\r\n%%Subject%%\r\n.own\r\n");
  ASSERT_TRUE(WriteVirusReport(file, root() + "/a.eml", nullptr, 0, ReportKind::kAdministrator, "V"));
  // The dots are doubled in two places, the value's by the expander and the template's before
  // expansion, and neither may be doubled twice: "..dotted", not "...dotted". The empty line in
  // front is the end of the header.
  EXPECT_TRUE(base::EndsWithStr("\r\n\r\n..dotted\r\n..own\r\n.\r\n", ReadFile(root() + "/a.eml")))
      << ReadFile(root() + "/a.eml");
}

// Values from the message cannot add header lines or end the report.
TEST_F(VirusReportsTest, HostileFromAndToStayInTheirLines) {
  // Base64 hides the line breaks and the lone "." until the word is decoded, so a filter on the
  // raw header would not see them.
  const std::string evil = "=?utf-8?B?" + base::EncodeBase64("x\r\n.\r\nBcc: evil@example.net") + "?=";
  const std::string file =
      WriteFlat("hostile.tmp", "From: " + evil + " <ann@example.org>\r\nTo: " + evil + "\r\nSubject: s\r\n\r\nbody\r\n");
  ASSERT_TRUE(WriteVirusReport(file, root() + "/h.eml", nullptr, 0, ReportKind::kAdministrator, "EICAR-Test"));
  const std::string text = ReadFile(root() + "/h.eml");
  EXPECT_FALSE(Contains(text, "\r\n.\r\nBcc")) << text;
  EXPECT_FALSE(Contains(text, "\nBcc:")) << text;
  const PythonView py = Python(root() + "/h.eml");
  ASSERT_TRUE(py.read);
  // This message is not a multipart, so unlike in the first test there is no missing inner body to
  // be noted.
  EXPECT_TRUE(py.defects.empty());
  EXPECT_EQ(py.Header("Bcc"), "<none>");
  ASSERT_GE(py.parts.size(), 3u);
  EXPECT_EQ(py.parts[2].type, "message/rfc822") << "the report is whole";
  // Only the control characters are gone: the text that was to become a Bcc line stays, as
  // harmless words in the sender line.
  EXPECT_TRUE(Contains(py.parts[1].payload, "The message was sent from: x.Bcc: evil@example.net <ann@example.org>"));
}

// Without a context: the From address gets only the sender report, the
// administrator the administrator report, no recipients report goes.
TEST_F(VirusReportsTest, WithoutAContext) {
  SendVirusReports(message_, nullptr, "EICAR-Test", 0);
  EXPECT_EQ(SentTo(), (std::vector<std::string>{"<admin@example.com>;", "<ann@example.org>;"}));
  capture_.messages.clear();
  base::WriteFileForTest(config() + "/virusmsgsenderbypass.txt", "ann@example.org\r\n");
  SendVirusReports(message_, nullptr, "EICAR-Test", 0);
  EXPECT_EQ(SentTo(), (std::vector<std::string>{"<admin@example.com>;"}));
}

TEST_F(VirusReportsTest, NothingForAMessageThatIsGone) {
  // The switches are on and the context names every addressee, so only the missing file can be
  // what stops the reports.
  SendVirusReports(root() + "/gone.tmp", &conn_, "EICAR-Test", 0);
  EXPECT_TRUE(capture_.messages.empty());
}

}  // namespace
}  // namespace antivirus
