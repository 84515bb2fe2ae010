// The virus scan of a stored message with ClamAV as the scanner: clamdscan
// as the external scanner (exit code 1 = infected) against a clamd this
// test starts on loopback with signatures made by sigtool; no engine
// library. Cleaned messages and the reports are read back with Python's
// email package. Under CI=true a missing ClamAV fails; elsewhere the tests
// skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "antivirus/antivirus_for_test.h"
#include "antivirus/engines.h"
#include "antivirus/external_scanners.h"
#include "antivirus/install.h"
#include "antivirus/message_scan.h"
#include "antivirus/message_scan_for_test.h"
#include "base/codecs/base64.h"
#include "base/files/paths.h"
#include "delivery/content_checks.h"
#include "delivery/download/download_checks.h"
#include "delivery/mail_for_test.h"
#include "net/mailbox_client.h"
#include "store/domains/domains.h"
#include "tests/clamav_peer.h"

namespace antivirus {
namespace {

// Binary bytes with the signature's marker inside.
std::string Infected() { return std::string("MZ\x90\x00\x03", 5) + "padding " + kClamMarker + " more bytes"; }

// Each test gets its own signature database and its own clamd, on top of the message and mailbox
// set-up of ScanMailTest. Tests write settings with Bytes, store a message with Flat, run
// ScanMessage on it, and then compare the outcome, the connection's virus fields and the log of
// scanned files.
class ClamdScanRoadTest : public ScanMailTest {
 protected:
  void SetUp() override {
    SKIP_OR_FAIL_WITHOUT_CLAMAV();
    std::string why;
    ScanMailTest::SetUp();
    // gtest runs TearDown even after a skipped or failed SetUp. The flag is set once the base
    // SetUp has returned, so a skip for a missing ClamAV leaves nothing to undo, while a failed
    // database or clamd start below is still cleaned up.
    set_up_ = true;
    const std::string listed = clam_.path() + "/listed.bin";
    base::WriteFileForTest(listed, "a file the signature database lists by its MD5 hash\n");
    // The database must exist before clamd starts, because clamd is given its folder.
    ASSERT_TRUE(MakeClamDatabase(clam_.path() + "/db", listed, &db_, &why)) << why;
    ASSERT_TRUE(clamd_.Start(clam_.path(), db_.folder, &why)) << why;
    // clamdscan alone: no engine library, no blocked type yet.
    Configure({});
    // With whole-message scanning off, the log names single attachments, which the expected lists
    // of the tests depend on.
    Bytes({{kSkipExternal, 0}, {kWholeMessage, 0}, {kBlockedTypes, 0}});
  }
  void TearDown() override {
    if (!set_up_) return;
    // The scan configuration is shared by the whole process. Without this reset the next test
    // would inherit a scanner that points at this fixture's clamd configuration.
    DoneAntivirus();
    SetScanConfiguration({});
    ScanMailTest::TearDown();
  }

  // Replaces the whole configuration, so nothing from an earlier call remains. The list of
  // extensions is only half of the blocking: a test that wants it also turns on the kBlockedTypes
  // byte.
  void Configure(std::vector<std::string> blocked) {
    ExternalScanner clamdscan;
    clamdscan.command = kClamdscan;
    clamdscan.parameters = "--config-file=" + clamd_.config() + " --no-summary";
    // Only exit code 1 counts as infected; clamdscan's 2, an error, is not a finding.
    clamdscan.codes = "1";
    ScanConfiguration c;
    c.scanners = {clamdscan};
    c.blocked_extensions = std::move(blocked);
    c.use_engines = false;
    SetScanConfiguration(c);
  }
  // The files clamdscan was run on (by the scan's log), emptied.
  std::vector<std::string> Checked() {
    std::vector<std::string> out;
    for (const std::string& line : log_) {
      const size_t at = line.find("Checking '");
      if (at == std::string::npos) continue;
      // The scanned file must come last in the log line, followed by one closing quote. For
      // "Checking '/t/ok.pdf'" the last slash is at 12 and the size is 20, so 20 - 12 - 2 = 6
      // characters from 13 on give "ok.pdf".
      const std::string command = line.substr(at);
      const size_t slash = command.rfind('/');
      out.push_back(command.substr(slash + 1, command.size() - slash - 2));
    }
    // Reading empties the log, so a second call reports only later scans.
    log_.clear();
    return out;
  }
  PythonView Python(const std::string& file) { return ReadWithPython(file, root() + "/python-view.txt"); }
  static bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

  bool set_up_ = false;
  // Declared before clamd_, so it is destroyed after it: the folder outlives the daemon object
  // that was started in it.
  base::TempDirForTest clam_;
  ClamDatabase db_;
  ClamdPeer clamd_;
};

// The cases vary the removal byte and the blocking against the same kinds of parts. The text part
// "Hello" appears in no expected list, so only the attachments count as scanner runs.
TEST_F(ClamdScanRoadTest, OutcomeByPart) {
  const struct {
    std::string message;
    uint8_t remove;  // byte 245
    bool block_exe;  // ".exe" blocked (byte 21383)
    ScanOutcome want;
    // 1 | 8 = 9 for a clean message and 1 | 2 = 3 for a finding. Refused and cleaned messages both
    // end with 3, so only the outcome tells them apart.
    uint8_t want_status;
    std::string want_virus;
    std::vector<std::string> want_checked;  // the parts clamdscan saw, in order
    const char* why;
  } cases[] = {
      {Mixed(Text("Hello") + Named("\"ok.pdf\"", "%PDF-1.4 fine")), 0, false, ScanOutcome::kClean, 1 | 8, "",
       {"ok.pdf"}, "clean"},
      {Mixed(Text("Hello") + Named("\"evil.bin\"", Infected())), 0, false, ScanOutcome::kRefused, 1 | 2,
       "Unknown Virus", {"evil.bin"}, "an infected attachment, not to be removed: refused"},
      {Mixed(Text("Hello") + Named("\"evil.bin\"", Infected()) + Named("\"ok.pdf\"", "%PDF")), 2, false,
       ScanOutcome::kCleaned, 1 | 2, "Unknown Virus", {"evil.bin", "ok.pdf"},
       "byte 245 at 2: replaced, delivered, the walk goes on"},
      {Mixed(Text("Hello") + Named("\"run.exe\"", "MZ harmless")), 0, true, ScanOutcome::kRefused, 1 | 2,
       "Blocked File Type", {}, "a blocked extension needs no scanner"},
      {Mixed(Text("Hello") + Named("\"empty.bin\"", "") + Named("\"ok.pdf\"", "%PDF")), 0, true,
       ScanOutcome::kClean, 1 | 8, "", {"ok.pdf"}, "zero-byte parts are never scanned"},
      {Mixed(Text("Hello") + Named("\"empty.bin\"", "") + Named("\"empty.exe\"", "") +
             Named("\"ok.pdf\"", "%PDF")),
       0, true, ScanOutcome::kRefused, 1 | 2, "Blocked File Type", {},
       "but their names are checked: an empty part of a blocked type is refused unscanned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Both the bytes and the configuration are written for each case, or a case would run with the
    // blocking or removal of the one before.
    Bytes({{kRemoveInfected, c.remove}, {kBlockedTypes, c.block_exe ? uint8_t{1} : uint8_t{0}}});
    Configure(c.block_exe ? std::vector<std::string>{".exe"} : std::vector<std::string>{});
    const std::string file = Flat("m.tmp", c.message);
    delivery::Connection conn = Conn(file);
    // Cleared right before the scan, so that Checked() returns this case's files alone.
    log_.clear();
    EXPECT_EQ(ScanMessage(&conn, file, 0, 1), c.want);
    EXPECT_EQ(conn.virus.status, c.want_status);
    EXPECT_EQ(conn.virus.name, c.want_virus);
    EXPECT_EQ(Checked(), c.want_checked);
  }
}

TEST_F(ClamdScanRoadTest, InfectedNamedAttachmentIsReplacedByTheNotice) {
  Bytes({{kRemoveInfected, 2}});
  // n.param is the name as written into the message's header, n.name the form the notice must
  // show.
  for (const AttachmentName& n : kAttachmentNames) {
    SCOPED_TRACE(n.name);
    const std::string file =
        Flat("m.tmp", Mixed(Text("Hello.") + Named(n.param, Infected()) + Named("\"keep.pdf\"", "%PDF kept")));
    delivery::Connection conn = Conn(file);
    ASSERT_EQ(ScanMessage(&conn, file, 0, 1), ScanOutcome::kCleaned) << "to be delivered";
    EXPECT_EQ(conn.virus.status, 1 | 2);
    const PythonView py = Python(file);
    ASSERT_TRUE(py.read);
    EXPECT_TRUE(py.defects.empty()) << py.defects.front();
    // The multipart container is parts[0], followed by the text, the notice and keep.pdf: 1 + 3 =
    // 4. The notice takes the place of the infected part, so the order stays.
    ASSERT_EQ(py.parts.size(), 4u);
    EXPECT_EQ(py.parts[1].payload, "Hello.");
    EXPECT_EQ(py.parts[2].type, "text/plain");
    EXPECT_TRUE(Has(py.parts[2].payload, "The file " + n.name + " was removed")) << py.parts[2].payload;
    ASSERT_NE(py.Named("keep.pdf"), nullptr);
    EXPECT_EQ(py.Named("keep.pdf")->payload, "%PDF kept");
    // clamd finds nothing in what is delivered.
    std::string out;
    // Exit code 0 also shows that clamd answered, since an unreachable daemon would give 2.
    EXPECT_EQ(RunCapturing({kClamdscan, "--config-file=" + clamd_.config(), "--no-summary", file}, &out), 0)
        << out;
  }
}

// Removal is on here, yet the message is refused: the infected HTML part has no file name of its
// own.
TEST_F(ClamdScanRoadTest, InfectedGeneratedPartRefusesAndEndsTheWalk) {
  Bytes({{kRemoveInfected, 2}});
  const std::string file =
      Flat("m.tmp", Mixed(Text("Hello") + Html(std::string("<p>") + kClamMarker + "</p>") +
                          Named("\"later.bin\"", Infected()) + Named("\"last.pdf\"", "%PDF")));
  const std::string before = base::ReadFileForTest(file);
  delivery::Connection conn = Conn(file);
  log_.clear();
  EXPECT_EQ(ScanMessage(&conn, file, 0, 1), ScanOutcome::kRefused) << "a part with a generated name cannot be removed";
  EXPECT_EQ(conn.virus.status, 1 | 2);
  const std::vector<std::string> checked = Checked();
  // One entry, not three: neither later.bin, though infected too, nor last.pdf is reached.
  ASSERT_EQ(checked.size(), 1u) << "the walk ends at the unremovable part";
  EXPECT_TRUE(checked[0].ends_with(".html")) << checked[0];
  EXPECT_EQ(base::ReadFileForTest(file), before) << "a refused message is not rewritten";
}

TEST_F(ClamdScanRoadTest, QuarantineToAFolderAndAnAddress) {
  const std::string folder = root() + "/quarantine";
  // One setting holds both targets, separated by a semicolon: the folder in its stored path form,
  // then the address.
  delivery::SetSettingTextForTest(125, base::StoredPath(folder) + ";quarantine@example.com");
  Bytes({{kQuarantine, 1}});
  const std::string file = Flat("m.tmp", Mixed(Text("Hello") + Named("\"evil.bin\"", Infected())));
  // Read before the scan, so the quarantined copy is compared with the message as it first was.
  const std::string stored = base::ReadFileForTest(file);
  delivery::Connection conn = Conn(file);
  EXPECT_EQ(ScanMessage(&conn, file, 0, 1), ScanOutcome::kRefused);
  EXPECT_EQ(base::ReadFileForTest(folder + "/m.tmp"), stored);
  const auto held = Mailbox("example.com", "quarantine");
  ASSERT_EQ(held.size(), 1u);
  // The search needs the encoded attachment to stand unbroken in the mail, so Infected() has to
  // stay short.
  EXPECT_TRUE(Has(held.begin()->second, base::EncodeBase64(Infected()))) << "the infected message itself";
  EXPECT_TRUE(Mailbox("example.com", "ann").empty()) << "nothing reaches the recipient";
}

TEST_F(ClamdScanRoadTest, ReportsAreDelivered) {
  store::DomainRecord d{};
  // The record is loaded, changed in one field and written back, which keeps the domain's other
  // settings.
  ASSERT_TRUE(store::LoadDomainConfig("example.com", d, true));
  base::StoreShortText(d, 384, 255, "postmaster@example.com");  // the domain's administrator
  ASSERT_TRUE(store::WriteDomainRecord(d, store::LookupDomainIndex("example.com", true)));
  delivery::SetSettingForTest(71, 1);  // report to the administrator
  delivery::SetSettingForTest(75, 1);  // to the recipients
  delivery::SetSettingForTest(96, 1);  // to the sender
  Bytes({{kRemoveInfected, 2}});
  const std::string file = Flat("m.tmp", Mixed(Text("Hello") + Named("\"evil.bin\"", Infected())));
  delivery::Connection conn = Conn(file);
  EXPECT_EQ(ScanMessage(&conn, file, 0, 1), ScanOutcome::kCleaned);
  // One mailbox for each setting above: postmaster is the administrator, ann the recipient and bob
  // the sender. Exactly one mail in each means that ScanMessage sends the report but does not
  // itself deliver the cleaned message.
  for (const char* who : {"postmaster", "ann", "bob"}) {
    SCOPED_TRACE(who);
    const auto box = Mailbox("example.com", who);
    ASSERT_EQ(box.size(), 1u);
    const std::string& report = box.begin()->second;
    EXPECT_TRUE(Has(report, "Subject: Warning: antivirus system report")) << report;
    EXPECT_TRUE(Has(report, "The virus found was: Unknown Virus")) << report;
  }
}

// Past the parts the extraction writes, the message is scanned whole:
// clamd decodes the mail and finds the virus in part 250.
TEST_F(ClamdScanRoadTest, VirusInPartTwoHundredFiftyStillRefusesTheMessage) {
  Bytes({{kRemoveInfected, 2}});
  // The loop below counts from 1, so 0 matches no part and gives the clean counterpart of the same
  // size. It shows that the refusal comes from the virus and not from the number of parts.
  for (int infected_part : {250, 0}) {
    SCOPED_TRACE(infected_part);
    std::string parts;
    for (int i = 1; i <= 250; ++i) {
      // The other parts are empty, which the scan skips: one clamdscan run
      // per part would be slow, and the extraction counts them all the same.
      parts += Named("\"p" + std::to_string(i) + ".bin\"", i == infected_part ? Infected() : "");
    }
    const std::string file = Flat("big.tmp", Mixed(parts));
    delivery::Connection conn = Conn(file);
    log_.clear();
    // Refused although removal is on: a finding in the whole message is not tied to a part that
    // could be replaced.
    EXPECT_EQ(ScanMessage(&conn, file, 0, 1), infected_part != 0 ? ScanOutcome::kRefused : ScanOutcome::kClean);
    EXPECT_EQ(conn.virus.status, infected_part != 0 ? 1 | 2 : 1 | 8);
    const std::vector<std::string> checked = Checked();
    // Counted by name, so the check holds whether or not single parts were scanned as well.
    EXPECT_EQ(std::count(checked.begin(), checked.end(), "big.tmp"), 1) << "the whole message is scanned once";
  }
}

// The download road: with setting 61 on, a downloaded message goes
// through clamdscan and an infected one is not delivered.
TEST_F(ClamdScanRoadTest, DownloadedMailIsScanned) {
  VirusChecks virus;
  delivery::ScopedContentChecks use(&virus);
  // The services in place are kept here and put back at the end, as they are shared beyond this
  // test.
  store::AntivirusServices* previous_engines = store::SetAntivirusServices(nullptr);
  InstallAntivirus();
  Bytes({{kDownloadScan, 1}});
  const struct {
    std::string message;
    bool want_delivered;
  } cases[] = {
      {Mixed(Text("Hello") + Named("\"ok.pdf\"", "%PDF")), true},
      {Mixed(Text("Hello") + Named("\"evil.bin\"", Infected())), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_delivered);
    net::ClientConnection download;
    download.file_name = Flat("dl.tmp", c.message);
    log_.clear();
    // The sender comes first, then the recipient list with its closing semicolon. The result is
    // true when the message may be delivered.
    EXPECT_EQ(delivery::CheckDownloadedMessage(download, "<bob@example.com>", "<ann@example.com>;"),
              c.want_delivered);
    // Holds for both cases: the clean message is delivered because it was scanned, not because the
    // scan was passed over.
    EXPECT_EQ(Checked().size(), 1u) << "clamdscan ran on the attachment";
  }
  // The loop uses EXPECT and not ASSERT, so a failed case cannot return before this line.
  store::SetAntivirusServices(previous_engines);
}

}  // namespace
}  // namespace antivirus
