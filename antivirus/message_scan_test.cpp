/*
 * Runs whole mail messages through the virus scan against a fresh installation and checks the
 * outcome, the status bits and virus name left in the delivery context, and what the scan leaves
 * behind in the message file, quarantine, mailboxes, log and temp folder. Each test sets settings
 * bytes and the process-wide scan configuration, writes a message and scans it, directly or
 * through the download path. Fake engine libraries stand in for real ones: a marker in a part's
 * content makes them report a virus, and they record their calls in a folder the fixture reads
 * back. Python's email package serves as an independent reader of names and rewritten messages.
 * Settings and configuration must be in place before a scan begins, because a scan keeps those it
 * took at its start.
 */
#include "antivirus/message_scan.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "antivirus/antivirus_for_test.h"
#include "antivirus/engines.h"
#include "antivirus/external_scanners.h"
#include "antivirus/install.h"
#include "antivirus/message_scan_for_test.h"
#include "base/ascii.h"
#include "base/codecs/base64.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "base/text/mime_walker.h"
#include "delivery/download/download_checks.h"
#include "delivery/download/download_delivery.h"
#include "delivery/mail_for_test.h"
#include "delivery/text_out.h"
#include "net/mailbox_client.h"
#include "store/accounts/mailbox_names.h"
#include "store/config/locks.h"
#include "store/domains/remote_accounts.h"
#include "store/log/log.h"

// The fake engine libraries (tests/av_engine_fake.cpp), built by tests/.
#ifndef MAILSUITE_AV_FAKE_QBAV
#define MAILSUITE_AV_FAKE_QBAV ""
#endif
#ifndef MAILSUITE_AV_FAKE_AVAST
#define MAILSUITE_AV_FAKE_AVAST ""
#endif

namespace antivirus {
namespace {

// Joins the mail installation of the base class with the fake engines and a known scan
// configuration. The configuration is global to the process, so a test changes it freely and
// TearDown puts the default back.
class MessageScanTest : public ScanMailTest {
 protected:
  // The base class must run first, since it creates the installation that root() names and that
  // Bytes() writes to. The engine links are laid there before any scan looks for them.
  void SetUp() override {
    ScanMailTest::SetUp();
    // The environment variable tells the fake engines their folder. It has to be set before the
    // first scan, and the same folder is where Scanned() looks for their calls.
    setenv("MAILSUITE_AV_FAKE_DIR", fake_.path().c_str(), 1);
    ASSERT_EQ(symlink(MAILSUITE_AV_FAKE_QBAV, (root() + "/QBAV.so").c_str()), 0);
    ASSERT_TRUE(base::ForceDirectories(root() + "/avast"));
    ASSERT_EQ(symlink(MAILSUITE_AV_FAKE_AVAST, (root() + "/avast/aswengin.so").c_str()), 0);
    // The fake QBAV engine on, nothing else: no external scanner, no
    // blocked type, named parts only, infected parts are not removed.
    ScanConfiguration none;
    // Replaces the whole configuration, so nothing an earlier test in this process configured can
    // answer for a part here.
    SetScanConfiguration(none);
    // Tests that need an external scanner must set kSkipExternal back to 0 themselves. Those that
    // expect an attachment to be replaced must set kRemoveInfected to 2.
    Bytes({{kUseQbav, 1}, {kSkipExternal, 1}, {kWholeMessage, 0}});
  }
  // Runs in the reverse order of SetUp: the engines are shut down and the configuration reset
  // while the installation still exists, and only then does the base class take it down.
  void TearDown() override {
    DoneAntivirus();
    SetScanConfiguration({});
    ScanMailTest::TearDown();
  }

  // Puts a new configuration in force instead of adding to the current one, so scanners set
  // earlier are dropped, and calling it with an empty list clears the blocked types. The list
  // takes effect only together with the kBlockedTypes byte, which callers set separately.
  void Block(std::vector<std::string> extensions, bool engines = true) {
    ScanConfiguration c;
    c.blocked_extensions = std::move(extensions);
    c.use_engines = engines;
    SetScanConfiguration(c);
  }
  // The files the fake engines scanned (by name), emptied.
  std::vector<std::string> Scanned() {
    // A line of the calls file holds a word, a blank and the path scanned, so "x /tmp/w/a.pdf"
    // gives "a.pdf". Order and duplicates are kept, which lets tests check how often and in what
    // order files were scanned. Removing the file afterwards makes the next call report only later
    // scans, so loops call this in each round even when they ignore the result.
    std::vector<std::string> out;
    for (const std::string& line : base::SplitTextLines(base::ReadFileForTest(fake_.path() + "/calls"))) {
      const std::string file = line.substr(line.find(' ') + 1);
      out.push_back(file.substr(file.rfind('/') + 1));
    }
    ::unlink((fake_.path() + "/calls").c_str());
    return out;
  }
  PythonView Python(const std::string& file) { return ReadWithPython(file, root() + "/python-view.txt"); }
  // An external scanner that hangs until it is killed, with `codes`.
  ExternalScanner Hanging(const std::string& codes) {
    // The shell waits on a background sleep, so both the script and a child of it are alive when
    // the scan gives up. Sixty seconds is far above the 15 seconds the timing tests allow, so a
    // scan that waited for the script to end would fail them.
    const std::string script = root() + "/hang.sh";
    base::WriteFileForTest(script, "#!/bin/sh\nsleep 60 & wait\n");
    // The command is the script's own path, so it needs the execute bit. EXPECT is used because an
    // ASSERT cannot return from a function that yields a value.
    EXPECT_EQ(chmod(script.c_str(), 0755), 0);
    ExternalScanner s;
    s.command = script;
    s.codes = codes;
    return s;
  }
  bool TempIsEmpty();
  static bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

  // Channel between the tests and the fake engines: they append to "calls" here, and a test can
  // place a "noverdict" file to make them give no answer. As a member it outlives TearDown, so it
  // is still there while the engines shut down.
  base::TempDirForTest fake_;
};

// Any entry counts, file or folder, so a work folder that was emptied but not removed fails the
// check as well.
bool MessageScanTest::TempIsEmpty() { return FolderEntriesForTest(temp()).empty(); }

// Each row is one message under one setting, checked on the outcome, the status bits and the virus
// name together. In the rows bit 1 means scanned, 2 infected, 4 password-protected and 8 clean. A
// locked archive thus gives 1 | 4 | 8, and a message with nothing to extract gives just 1.
TEST_F(MessageScanTest, OutcomeByPartAndSettings) {
  // The marker carries the name to report: the text between "VIRUS:qbav:" and the semicolon, here
  // Eicar-Test, is what the context must hold afterwards.
  const std::string evil = "MZ VIRUS:qbav:Eicar-Test; payload";
  const struct {
    std::string message;
    uint8_t remove;          // byte 245
    bool blocked_exe;        // ".exe" blocked, engines off
    ScanOutcome want;
    uint8_t want_status;
    std::string want_virus;  // the context's virus name
    const char* why;
  } cases[] = {
      {Mixed(Text("Hello") + Named("\"ok.pdf\"", "%PDF")), 0, false, ScanOutcome::kClean, 1 | 8, "", "clean"},
      {Mixed(Text("Hello") + Named("\"evil.bin\"", evil)), 0, false, ScanOutcome::kRefused, 1 | 2, "Eicar-Test",
       "infected and not to be removed: refused"},
      {Mixed(Text("Hello") + Named("\"evil.bin\"", evil)), 2, false, ScanOutcome::kCleaned, 1 | 2, "Eicar-Test",
       "byte 245 at 2: the named attachment is replaced, the message goes on"},
      {Mixed(Text("Hello") + Named("\"=?utf-8?B?w6l2aWwuYmlu?=\"", evil)), 2, false, ScanOutcome::kCleaned, 1 | 2,
       "Eicar-Test", "an RFC 2047 name is a name too"},
      {Mixed(Text("Hello") + Named("\"run.exe\"", "MZ harmless")), 0, true, ScanOutcome::kRefused, 1 | 2,
       "Blocked File Type", "a blocked extension needs no engine"},
      {Mixed(Text("Hello") + Named("\"run.exe\"", "MZ harmless")), 2, true, ScanOutcome::kCleaned, 1 | 2,
       "Blocked File Type", "a blocked attachment is removed like an infected one"},
      {Mixed(Text("Hello") + Named("\"empty.exe\"", "")), 0, true, ScanOutcome::kRefused, 1 | 2, "Blocked File Type",
       "a zero-byte part is never scanned, but its name is checked: an empty part hides no blocked type"},
      {Mixed(Text("Hello") + Named("\"empty.pdf\"", "")), 0, true, ScanOutcome::kNotScanned, 0, "",
       "a zero-byte part of a harmless type: with the engines off nothing says clean"},
      {Mixed(Text("Hello") + Named("\"a.zip\"", "LOCKED:qbav;")), 0, false, ScanOutcome::kClean, 1 | 4 | 8, "",
       "password-protected is not infected while setting 172 is off"},
      {std::string(kScanTestHead) + "\r\nJust text, no parts.\r\n", 0, false, ScanOutcome::kNotScanned, 1, "",
       "nothing extracted: scanned, neither clean nor infected"},
  };
  // The rows share one installation, so each sets every setting it depends on and none relies on
  // the row before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes({{kRemoveInfected, c.remove}});
    if (c.blocked_exe) {
      // Engines are off here, so a refusal can come only from the name. The list and the settings
      // byte are both needed for blocking.
      Block({".exe"}, false);
      Bytes({{kBlockedTypes, 1}});
    } else {
      // Besides emptying the list this turns the engines back on, through the default argument,
      // after a row that had them off.
      Block({});
      Bytes({{kBlockedTypes, 0}});
    }
    const std::string file = Flat("m.tmp", c.message);
    delivery::Connection conn = Conn(file);
    EXPECT_EQ(ScanMessage(&conn, file, 0, 1), c.want);
    EXPECT_EQ(conn.virus.status, c.want_status);
    EXPECT_EQ(conn.virus.name, c.want_virus);
    EXPECT_TRUE(TempIsEmpty()) << "work files are removed";
    // Read in every row, not just the blocked ones, because reading also empties the record for
    // the next row.
    const std::vector<std::string> scanned = Scanned();
    if (c.blocked_exe) {
      EXPECT_TRUE(scanned.empty()) << "no engine was asked";
    }
  }
}

// Checks the rewritten message with Python's parser, so the result must be a well-formed message
// to a reader that shares no code with the scan. It runs once with a plain name and once with an
// RFC 2047 name, which the notice must show decoded.
TEST_F(MessageScanTest, ReplacedAttachmentReadsAsTheNoticeAndTheRestIsUnchanged) {
  Bytes({{kRemoveInfected, 2}});
  for (const AttachmentName& n : kAttachmentNames) {
    SCOPED_TRACE(n.name);
    // The text has a line that begins with a dot. The flat form stuffs such a line, so a rewrite
    // that lost or doubled the dot would show in the payload check below.
    const std::string file =
        Flat("m.tmp", Mixed(Text("Hello.\r\n.dotted") + Named(n.param, "VIRUS:qbav:Eicar-Test;") +
                            Named("\"keep.pdf\"", "%PDF kept")));
    delivery::Connection conn = Conn(file);
    ASSERT_EQ(ScanMessage(&conn, file, 0, 1), ScanOutcome::kCleaned);
    const PythonView py = Python(file);
    ASSERT_TRUE(py.read);
    EXPECT_TRUE(py.defects.empty()) << py.defects.front();
    EXPECT_EQ(py.Header("Subject"), "parts");
    // Python counts the multipart container as well: index 0 is the container, 1 the text, 2 the
    // notice in place of the attachment and 3 the kept PDF.
    ASSERT_EQ(py.parts.size(), 4u);
    EXPECT_EQ(py.parts[1].payload, "Hello.\r\n.dotted") << "the body keeps its bytes";
    EXPECT_EQ(py.parts[2].type, "text/plain");
    EXPECT_TRUE(Has(py.parts[2].payload, "Warning: antivirus system report")) << py.parts[2].payload;
    EXPECT_TRUE(Has(py.parts[2].payload, "The file " + n.name + " was removed")) << py.parts[2].payload;
    EXPECT_TRUE(Has(py.parts[2].payload, "The virus found was: Eicar-Test")) << py.parts[2].payload;
    // The search is for the encoded form because the attachment was stored as Base64; searching
    // for the plain marker would find nothing even if the attachment were still there.
    EXPECT_FALSE(Has(base::ReadFileForTest(file), base::EncodeBase64("VIRUS:qbav:Eicar-Test;")));
    // The check must stop the test on a null result, since the next line dereferences it.
    ASSERT_NE(py.Named("keep.pdf"), nullptr);
    EXPECT_EQ(py.Named("keep.pdf")->payload, "%PDF kept");
  }
}

// The HTML part carries no file name, so the scan works on it under a name it generates. Such a
// part is not replaced by a notice even with byte 245 at 2, so the whole message is refused.
TEST_F(MessageScanTest, InfectedGeneratedPartRefusesAndEndsTheWalk) {
  Bytes({{kRemoveInfected, 2}});
  // The attachment after the HTML part is infected too and could be removed by itself. It must be
  // neither scanned nor named, because the refusal is already settled before the walk gets to it.
  const std::string message = Mixed(Text("Hello") + Html("<p>VIRUS:qbav:Html-Worm;</p>") +
                                    Named("\"later.bin\"", "VIRUS:qbav:Later;") + Named("\"last.pdf\"", "%PDF"));
  const std::string file = Flat("m.tmp", message);
  // Taken before the scan, so the comparison at the end covers every byte of the stored file.
  const std::string before = base::ReadFileForTest(file);
  delivery::Connection conn = Conn(file);
  EXPECT_EQ(ScanMessage(&conn, file, 0, 1), ScanOutcome::kRefused) << "a part with a generated name cannot be removed";
  EXPECT_EQ(conn.virus.status, 1 | 2);
  EXPECT_EQ(conn.virus.name, "Html-Worm");
  const std::vector<std::string> scanned = Scanned();
  // The one call is for the HTML part: the nameless plain text before it was not given to the
  // engine, as byte 246 is 0, and the two parts after it were not reached.
  ASSERT_EQ(scanned.size(), 1u) << "the walk ends at the unremovable part";
  EXPECT_TRUE(scanned[0].ends_with(".html")) << scanned[0];
  EXPECT_EQ(base::ReadFileForTest(file), before) << "a refused message is not rewritten";
}

// A message with more parts than the scan extracts must not pass on the strength of the first ones
// alone, so the message file itself is scanned too. The virus sits in the last of 250 parts, and
// the refusal stands although byte 245 allows removal.
TEST_F(MessageScanTest, VirusPastTheExtractionLimitStillRefusesTheMessage) {
  Bytes({{kRemoveInfected, 2}});
  // The value 0 matches no part, since they count from 1, and so gives the control case: the same
  // 250 parts with no virus, which must come out clean.
  for (int infected_part : {250, 0}) {
    SCOPED_TRACE(infected_part);
    std::string parts;
    for (int i = 1; i <= 250; ++i) {
      // The parts are plain text without an encoding, so the marker is readable in the message
      // file itself. In a Base64 part it would show only after extraction.
      parts += Plain("p" + std::to_string(i) + ".txt", i == infected_part ? "VIRUS:qbav:Deep-Down;" : "fine");
    }
    const std::string file = Flat("big.tmp", Mixed(parts));
    delivery::Connection conn = Conn(file);
    EXPECT_EQ(ScanMessage(&conn, file, 0, 1), infected_part != 0 ? ScanOutcome::kRefused : ScanOutcome::kClean);
    EXPECT_EQ(conn.virus.status, infected_part != 0 ? 1 | 2 : 1 | 8);
    const std::vector<std::string> scanned = Scanned();
    // Byte 246 is 0 here, so the scan of the message file is owed to the number of parts and not
    // to the setting.
    EXPECT_EQ(std::count(scanned.begin(), scanned.end(), "big.tmp"), 1) << "the whole message is scanned once";
    EXPECT_TRUE(TempIsEmpty());
  }
}

// The names of parts past the extraction limit are checked even though their content is not
// extracted. The engines are on and find nothing in "harmless", so the refusal can come only from
// the extension.
TEST_F(MessageScanTest, BlockedTypePastTheExtractionLimitRefusesTheMessage) {
  Bytes({{kRemoveInfected, 2}, {kBlockedTypes, 1}});
  Block({".exe"});
  for (const std::string last : {"p250.exe", "p250.txt"}) {
    SCOPED_TRACE(last);
    std::string parts;
    // Makes parts 1 to 249, so the part added after the loop is number 250. It is the sole
    // difference between the blocked message and its clean twin.
    for (int i = 1; i < 250; ++i) parts += Plain("p" + std::to_string(i) + ".txt", "fine");
    parts += Plain(last, "harmless");
    const std::string file = Flat("big.tmp", Mixed(parts));
    delivery::Connection conn = Conn(file);
    const bool blocked = last.ends_with(".exe");
    EXPECT_EQ(ScanMessage(&conn, file, 0, 1), blocked ? ScanOutcome::kRefused : ScanOutcome::kClean);
    EXPECT_EQ(conn.virus.status, blocked ? 1 | 2 : 1 | 8);
    EXPECT_EQ(conn.virus.name, blocked ? "Blocked File Type" : "");
    Scanned();
  }
}

// A part header longer than the fields the walk examines may hide the
// boundary of the parts inside it, and with it their names: the message
// is refused while blocked types are checked, and scanned whole besides
// its parts when they are not. A long header whose names the walk read
// (within the header bound, or past its lines with no type after them)
// refuses nothing.
TEST_F(MessageScanTest, APartHeaderPastTheFieldsExaminedHidesNoName) {
  // The first filler is many very short lines: 66 000 times 6 bytes is 396 000 bytes, well below 1
  // MiB, so it can only exceed a limit on lines. The second comes to 840 000 bytes of fixed text
  // plus 338 890 digits, 1 178 890 in all, which is past the 1 048 576 bytes of 1 MiB.
  std::string past_lines, past_bytes, long_header;
  for (int i = 0; i < 66000; ++i) past_lines += "X: 1\r\n";  // 396 KB: past the lines examined
  for (int i = 0; i < 70000; ++i) past_bytes += "X-Filler: " + std::to_string(i) + "\r\n";  // past 1 MiB
  for (int i = 0; i < 1100; ++i) long_header += "Received: from relay" + std::to_string(i) + ".example.net\r\n";
  // A nested multipart with its own boundary. A reader that misses the outer part's Content-Type
  // does not learn the boundary "in", takes all of this for plain content and never sees the name
  // evil.exe.
  const std::string inner = "--in\r\nContent-Type: application/octet-stream; name=\"evil.exe\"\r\n\r\nMZ\r\n--in--\r\n";
  const std::string type = "Content-Type: multipart/mixed; boundary=\"in\"\r\n";
  // Each row is scanned twice from the same file: first with the type blocked, to see whether the
  // message is refused, then with blocking off, to see whether the message file is scanned besides
  // its parts.
  const struct {
    std::string part;
    bool refused;      // with ".exe" blocked
    bool whole_too;    // scanned whole besides its parts
    const char* why;
  } cases[] = {
      {"--b\r\n" + past_lines + type + "\r\n" + inner, true, true, "a type past the lines examined"},
      {"--b\r\n" + past_bytes + type + "\r\n" + inner, true, true, "a type past the bytes kept"},
      {"--b\r\n" + type + past_lines + "\r\n" + inner.substr(0, inner.find("evil")) + "name=\"fine.txt\"\r\n\r\nok\r\n--in--\r\n",
       false, true, "past the lines examined, but no type after them: every name was read"},
      {"--b\r\n" + long_header + "Content-Type: text/plain; name=\"ok.txt\"\r\n\r\nok\r\n", false, false,
       "1 100 header lines (72 KB): read whole"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The number in the file name keeps the rows apart, and it is also how the calls record tells
    // a scan of the whole message from a scan of one of its parts.
    const std::string file = Flat("long" + std::to_string(++n) + ".tmp", Mixed(Text("Hello") + c.part));
    Block({".exe"});
    Bytes({{kBlockedTypes, 1}});
    delivery::Connection conn = Conn(file);
    EXPECT_EQ(ScanMessage(&conn, file, 0, 1), c.refused ? ScanOutcome::kRefused : ScanOutcome::kClean);
    EXPECT_EQ(conn.virus.status, c.refused ? 1 | 2 : 1 | 8);
    EXPECT_EQ(conn.virus.name, c.refused ? "Blocked File Type" : "");
    (void)Scanned();

    // The record was emptied just above, so the count below covers only this second scan. With
    // blocking off the same long header no longer refuses the message.
    Block({});
    Bytes({{kBlockedTypes, 0}});
    delivery::Connection plain = Conn(file);
    EXPECT_EQ(ScanMessage(&plain, file, 0, 1), ScanOutcome::kClean);
    const std::vector<std::string> scanned = Scanned();
    EXPECT_EQ(std::count(scanned.begin(), scanned.end(), "long" + std::to_string(n) + ".tmp"), c.whole_too ? 1 : 0)
        << "the whole message is scanned too past a limit";
    EXPECT_TRUE(TempIsEmpty());
  }
}

// A scan keeps the settings it took when it began: a change made while it
// runs (here between the start of the run and the check of the parts)
// reaches the next scan, never half of this one.
TEST_F(MessageScanTest, TheSettingsOfAScanAreTakenWhenItBegins) {
  // Byte 148 decides whether a password-protected file counts as a virus; it starts at 0 and is
  // turned on after the run has begun. All three settings and the list are changed in the opposite
  // direction from what the run took.
  Bytes({{kRemoveInfected, 2}, {kBlockedTypes, 1}, {148, 0}});
  Block({".exe"});
  // Constructing the run is the moment the settings are taken. Everything changed between here and
  // ScanAttachments must leave this run as it is.
  ScanRun run(ScanLimits{});
  Bytes({{kRemoveInfected, 0}, {kBlockedTypes, 0}, {148, 1}});
  Block({});
  EXPECT_TRUE(run.blocked_types);
  const std::string file = Flat("m.tmp", Mixed(Named("\"run.exe\"", "MZ harmless") + Named("\"a.zip\"", "LOCKED:qbav;")));
  // Extraction and the check of the parts are called by hand, because a change of settings cannot
  // be placed between the steps of one ScanMessage call. The items keep message order: index 0 is
  // run.exe and index 1 is a.zip.
  std::vector<AttachmentObject> items = ExtractAttachments(file, root() + "/parts", {}).items;
  ASSERT_EQ(items.size(), 2u);
  delivery::Connection conn = Conn(file);
  std::string virus;
  const PartsChecked checked = ScanAttachments(1, &conn, virus, items, run);
  EXPECT_TRUE(checked.infected);
  EXPECT_EQ(items[0].status, kInfectedRemovable) << "blocked by the list and removable by byte 245 as they were";
  EXPECT_EQ(items[0].virus_name, "Blocked File Type");
  EXPECT_EQ(items[1].status, kNotInfected) << "a password-protected file is no virus under the setting taken";
  // Masked to one bit: the locked file is still noted in the context even though the run does not
  // treat it as infected.
  EXPECT_EQ(conn.virus.status & delivery::kVirusPasswordProtected, delivery::kVirusPasswordProtected);
  (void)Scanned();

  // Built after the changes, so it must show the opposite values. This proves that the changes
  // were really in force and that the first run did not simply miss a failed write.
  ScanRun next(ScanLimits{});
  EXPECT_FALSE(next.blocked_types) << "the next scan takes the settings in force";
  EXPECT_TRUE(next.settings.engines.password_is_virus);
  EXPECT_FALSE(next.settings.remove_infected);
  (void)base::DeleteTreeConfined(root(), root() + "/parts");
}

// With byte 246 on, a small clean message causes three scans: the nameless text, the attachment
// and the message file. With the byte at 0 only the attachment would reach the engine.
TEST_F(MessageScanTest, ByteTwoHundredFortySixScansNamelessPartsAndTheWholeMessage) {
  Bytes({{kWholeMessage, 1}});
  const std::string file = Flat("w.tmp", Mixed(Text("Hello") + Named("\"a.pdf\"", "%PDF")));
  delivery::Connection conn = Conn(file);
  EXPECT_EQ(ScanMessage(&conn, file, 0, 1), ScanOutcome::kClean);
  const std::vector<std::string> scanned = Scanned();
  ASSERT_EQ(scanned.size(), 3u) << "text part, attachment, whole message";
  EXPECT_EQ(std::count(scanned.begin(), scanned.end(), "a.pdf"), 1);
  EXPECT_EQ(scanned.back(), "w.tmp") << "the whole message comes last";
}

// A scan inside a download's delivery names its work folder with the
// download's tag, so that a kill leaves nothing the next run keeps.
TEST_F(MessageScanTest, TheWorkFolderOfADownloadsScanCarriesItsTag) {
  const std::string file = Flat("t.tmp", Mixed(Text("Hello") + Named("\"a.pdf\"", "%PDF")));
  delivery::Connection conn = Conn(file);
  // The scan removes its work folder before it returns, so a listing afterwards would show
  // nothing. The kernel queues the names as they are created, and the non-blocking flag lets the
  // reader stop at an empty queue instead of waiting.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // A watch on a folder reports only entries made directly in it, so the names seen are those in
  // the temp folder itself and not the files inside a work folder. It must be set before the scan
  // starts.
  ASSERT_GE(inotify_add_watch(watch, temp().c_str(), IN_CREATE), 0);
  {
    // The tag applies while this object lives, so the scan has to run inside the block.
    const store::TempFileTag tagged(temp(), ".0123456789abcdef");
    EXPECT_EQ(ScanMessage(&conn, file, 0, 1), ScanOutcome::kClean);
  }
  const std::vector<std::string> made = base::InotifyNamesForTest(watch);
  ASSERT_FALSE(made.empty()) << "the scan made its work folder";
  for (const std::string& name : made) EXPECT_NE(name.find(".0123456789abcdef"), std::string::npos) << name;
  EXPECT_TRUE(TempIsEmpty());
}

// A message that is not selected stays at status 0, without even the scanned bit. That differs
// from a selected message with nothing to extract, which gets status 1.
TEST_F(MessageScanTest, SelectionOffLeavesTheMessageUnscanned) {
  Bytes({{kSelectOnly, 1 | 2}});  // only selected recipients, remote ones select nothing
  const std::string file = Flat("m.tmp", Mixed(Named("\"evil.bin\"", "VIRUS:qbav:X;")));
  // Built by hand because Conn() addresses ann, a local user, and this case needs a recipient in a
  // domain the installation does not have.
  delivery::Connection conn;
  conn.message_file = file;
  delivery::SetRecipients(conn, "<someone@remote.org>");
  EXPECT_EQ(ScanMessage(&conn, file, 0, 1), ScanOutcome::kNotScanned);
  EXPECT_EQ(conn.virus.status, 0);
  EXPECT_TRUE(Scanned().empty());
}

TEST_F(MessageScanTest, ExternalScannerAlone) {
  // With -q grep reports through its exit code alone: 0 when the text is found, 1 when it is not.
  // Listing 0 as the infected code therefore turns grep into a scanner for one word.
  ExternalScanner grep;
  grep.command = "/bin/grep -q";
  grep.parameters = "VIRUS:ext";
  grep.codes = "0";  // grep finds the text: infected
  ScanConfiguration c;
  c.scanners = {grep};
  c.use_engines = false;
  SetScanConfiguration(c);
  // SetUp switched external scanners off; without this line nothing would examine the part.
  Bytes({{kSkipExternal, 0}});
  const std::string file = Flat("m.tmp", Mixed(Text("Hello") + Named("\"x.bin\"", "VIRUS:ext")));
  // The attachment is Base64 in the message, so grep can find the word only in the extracted,
  // decoded file. An exit code names no virus, hence the general name expected below.
  delivery::Connection conn = Conn(file);
  EXPECT_EQ(ScanMessage(&conn, file, 0, 1), ScanOutcome::kRefused);
  EXPECT_EQ(conn.virus.name, "Unknown Virus");
  EXPECT_TRUE(Scanned().empty()) << "engines off";
}

// Byte 245 is 0, so without the repair the virus would refuse the message as in the table test.
// With it the part keeps its name and gets the repaired content instead of a notice.
TEST_F(MessageScanTest, RepairedAttachmentIsPutBackRepaired) {
  // Swaps the engines: the first fake is turned off and the second on, so its marker is the one
  // that counts in this message.
  Bytes({{kUseQbav, 0}, {kUseAvast, 1}, {kRepair, 1}, {kRemoveInfected, 0}});
  const std::string file =
      Flat("m.tmp", Mixed(Text("Hello") + Named("\"fixme.doc\"", "VIRUS:avast:Macro-Virus;REPAIRABLE")));
  delivery::Connection conn = Conn(file);
  EXPECT_EQ(ScanMessage(&conn, file, 0, 1), ScanOutcome::kCleaned) << "a repaired attachment counts as removed";
  EXPECT_EQ(conn.virus.status, 1 | 2);
  const PythonView py = Python(file);
  ASSERT_TRUE(py.read);
  // The name must survive: a part replaced by the notice would no longer be found under it.
  ASSERT_NE(py.Named("fixme.doc"), nullptr);
  EXPECT_EQ(py.Named("fixme.doc")->payload, "repaired");
  EXPECT_TRUE(TempIsEmpty()) << "the repaired copy is removed too";
}

// The infected message is held in each place the setting lists, and a second message with the same
// file name must end up beside the first copy, not over it.
TEST_F(MessageScanTest, QuarantineToFoldersAndAnAddressNeverReplacesAFile) {
  const std::string folder = root() + "/quarantine";
  const std::string relative = "held\\virus";
  // The list is separated by semicolons and mixes an absolute folder, an address and a folder
  // relative to the installation. The blanks around entries and the empty entry between two
  // semicolons must be skipped without losing a neighbour.
  delivery::SetSettingTextForTest(125, " " + base::StoredPath(folder) + " ; quarantine@example.com;; " + relative);
  Bytes({{kQuarantine, 1}});
  const std::string message = Mixed(Text("Hello") + Named("\"evil.bin\"", "VIRUS:qbav:Eicar-Test;"));
  // Both rounds write the same text under the same name, so the second copy collides with the
  // first in each folder. The number of files held must equal the round.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const std::string file = Flat("m.tmp", message);
    delivery::Connection conn = Conn(file);
    EXPECT_EQ(ScanMessage(&conn, file, 0, 1), ScanOutcome::kRefused);
    const std::set<std::string> held = FolderEntriesForTest(folder);
    ASSERT_EQ(held.size(), static_cast<size_t>(round)) << "a second copy never replaces the first";
    // The first copy has the message's own name; in round 2 the other entry therefore carries a
    // different one.
    EXPECT_EQ(held.count("m.tmp"), 1u);
    for (const std::string& name : held) {
      EXPECT_EQ(base::ReadFileForTest(folder + "/" + name), base::ReadFileForTest(file));
    }
    EXPECT_EQ(FolderEntriesForTest(root() + "/held/virus").size(), static_cast<size_t>(round))
        << "a relative folder lies in the installation folder";
    // One message per round reaches the mailbox, so an address in the list is served by delivery
    // and the folders by copying.
    EXPECT_EQ(Mailbox("example.com", "quarantine").size(), static_cast<size_t>(round));
    EXPECT_TRUE(base::FileExists(file)) << "the copy to the address leaves the message file";
  }
  // With setting 217 the extracted files are held instead of the message.
  Bytes({{kQuarantineParts, 1}});
  // The new file name makes the two kinds of hold distinguishable: parts.tmp would appear in the
  // folder if the message itself were still being held.
  const std::string file = Flat("parts.tmp", message);
  delivery::Connection conn = Conn(file);
  EXPECT_EQ(ScanMessage(&conn, file, 0, 1), ScanOutcome::kRefused);
  const std::set<std::string> held = FolderEntriesForTest(folder);
  EXPECT_EQ(held.count("evil.bin"), 1u);
  EXPECT_EQ(held.count("parts.tmp"), 0u);
  // The held file is the decoded attachment, not its Base64 text.
  EXPECT_EQ(base::ReadFileForTest(folder + "/evil.bin"), "VIRUS:qbav:Eicar-Test;");
}

TEST_F(MessageScanTest, ReportsAreDelivered) {
  // The administrator of the first domain, the recipients and the sender.
  store::DomainRecord d{};
  // The domain record is loaded, given the administrator's address and written back under its own
  // index. This has to happen before the scan, which needs that address to send the first of the
  // three reports.
  ASSERT_TRUE(store::LoadDomainConfig("example.com", d, true));
  base::StoreShortText(d, 384, 255, "postmaster@example.com");
  ASSERT_TRUE(store::WriteDomainRecord(d, store::LookupDomainIndex("example.com", true)));
  // These three settings turn on the reports. Together they account for the three mailboxes
  // checked below.
  delivery::SetSettingForTest(71, 1);
  delivery::SetSettingForTest(75, 1);
  delivery::SetSettingForTest(96, 1);
  Bytes({{kRemoveInfected, 2}});
  const std::string file = Flat(
      "m.tmp", Mixed(Text("Hello") + Named("\"evil.bin\"", "VIRUS:qbav:Eicar-Test;") + Named("\"ok.pdf\"", "%PDF")));
  delivery::Connection conn = Conn(file);
  // ScanMessage does not deliver the message itself, so the single message found in each mailbox
  // afterwards is the report.
  EXPECT_EQ(ScanMessage(&conn, file, 0, 1), ScanOutcome::kCleaned) << "delivered with the notice";
  for (const char* who : {"postmaster", "ann", "bob"}) {
    SCOPED_TRACE(who);
    const auto box = Mailbox("example.com", who);
    ASSERT_EQ(box.size(), 1u);
    const std::string report = box.begin()->second;
    EXPECT_TRUE(Has(report, "Subject: Warning: antivirus system report")) << report;
    // The clean ok.pdf follows the infected part in the message. A report built from the last part
    // scanned would have lost the virus name.
    EXPECT_TRUE(Has(report, "The virus found was: Eicar-Test")) << "a clean part scanned later keeps the name";
  }
}

// The same infected message is checked twice: with the setting off it is accepted without any
// engine being asked, with it on it is rejected after a single scan.
TEST_F(MessageScanTest, DownloadedMailIsScannedWhenSettingSixtyOneIsOn) {
  // The download path reaches the scan through what is registered here and through the scoped
  // checks below. The checks object is declared before the scope that refers to it, so it is
  // destroyed after it.
  InstallAntivirus();
  VirusChecks virus;
  delivery::ScopedContentChecks use(&virus);
  const std::string message = Mixed(Text("Hello") + Named("\"evil.bin\"", "VIRUS:qbav:Eicar-Test;"));
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    Bytes({{kDownloadScan, on}});
    net::ClientConnection download;
    download.file_name = Flat("dl.tmp", message);
    // True means the message may go on. With no removal set, an infected attachment refuses the
    // message, so the expected result is the opposite of the setting.
    EXPECT_EQ(delivery::CheckDownloadedMessage(download, "<bob@example.com>", "<ann@example.com>;"), !on);
    EXPECT_EQ(Scanned().size(), on ? 1u : 0u);
  }
  // Unregisters the services, which are global, so that later tests in this process start without
  // them.
  store::SetAntivirusServices(nullptr);
}

// The detail line of a downloaded message names it by its Message-Id, read
// from its header as the download reads it (field name in any case).
TEST_F(MessageScanTest, TheDetailLineOfADownloadedMessageNamesItsMessageId) {
  InstallAntivirus();
  VirusChecks virus;
  delivery::ScopedContentChecks use(&virus);
  Bytes({{kDownloadScan, 1}, {kDetailLog, 2}});
  net::ClientConnection download;
  // The field is written "Message-ID" here and placed before the usual head, so the lookup must
  // work whatever the case of the name.
  download.file_name = Flat("dl.tmp", "Message-ID: <4711.x@remote.example>\r\n" +
                                          Mixed(Named("\"evil.bin\"", "VIRUS:qbav:Eicar-Test;")));
  EXPECT_FALSE(delivery::CheckDownloadedMessage(download, "<bob@example.com>", "<ann@example.com>;"));
  // The size is that of the decoded content: 22 bytes divided by 1024 is 0.021, shown as 0.02kB.
  // The envelope addresses are those passed to the check.
  EXPECT_EQ(LogCount("Virus 'Eicar-Test' in 'evil.bin' (0.02kB), <4711.x@remote.example> '<bob@example.com>' "
                     "'<ann@example.com>'"),
            1u);
  store::SetAntivirusServices(nullptr);
}

// Follows a download through to the recipient's mailbox. A removable virus still results in a
// delivery, with the notice inside; one that cannot be removed gives kDropped and leaves the
// mailbox as it was.
TEST_F(MessageScanTest, DownloadedMailArrivesCleanedOrIsDropped) {
  InstallAntivirus();
  VirusChecks virus;
  delivery::ScopedContentChecks use(&virus);
  Bytes({{kDownloadScan, 1}, {kRemoveInfected, 2}});
  store::RemoteAccountRecord account;
  account.SetText(0, 63, "remote");
  account.SetText(64, 191, "bob@example.com");
  account.SetText(store::remote_offset::kWorkFileBase, 255, "work\\acct");
  // The account's work file base lies in this folder, so it has to exist before the first
  // delivery.
  ASSERT_TRUE(base::ForceDirectories(config() + "/work"));
  const struct {
    std::string parts;
    net::DownloadResult want;
    bool want_notice;
    const char* why;
  } cases[] = {
      {Text("Hello") + Named("\"evil.bin\"", "VIRUS:qbav:Eicar-Test;"), net::DownloadResult::kDelivered, true,
       "the infected attachment is replaced and the message delivered"},
      {Text("Hello") + Html("<p>VIRUS:qbav:Html-Worm;</p>"), net::DownloadResult::kDropped, false,
       "an infected generated part drops the message"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The mailbox keeps its messages across the rows, so each row compares against a listing taken
    // just before its own delivery.
    const auto before = Mailbox("example.com", "ann");
    net::ClientConnection download;
    download.account = account;
    download.file_name = Flat("dl" + std::to_string(++n) + ".tmp", Mixed(c.parts));
    EXPECT_EQ(delivery::DeliverDownloadedMessage(download, true, net::RunMode::kDownload), c.want);
    const auto after = Mailbox("example.com", "ann");
    ASSERT_EQ(after.size(), before.size() + (c.want_notice ? 1 : 0));
    for (const auto& [name, text] : after) {
      // Skips messages that were already there; only the new one is checked for the notice and for
      // the absence of the encoded virus.
      if (before.count(name) != 0) continue;
      EXPECT_TRUE(Has(text, "The file evil.bin was removed by the antivirus system.")) << text;
      EXPECT_FALSE(Has(text, base::EncodeBase64("VIRUS:qbav:Eicar-Test;"))) << text;
    }
  }
  store::SetAntivirusServices(nullptr);
}

// Two kinds of line are checked: the short one that a virus was found and the detail line for each
// file. Only the detail lines depend on the setting.
TEST_F(MessageScanTest, LogLines) {
  Bytes({{kDetailLog, 2}});
  const std::string file =
      Flat("m.tmp", Mixed(Named("\"ok.pdf\"", std::string(2048, 'x')) + Named("\"evil.bin\"", "VIRUS:qbav:Eicar-Test;")));
  delivery::Connection conn = Conn(file);
  conn.message_id = "A1B2";
  EXPECT_EQ(ScanMessage(&conn, file, 0, 1), ScanOutcome::kRefused);
  EXPECT_EQ(LogCount("Antivirus - Virus found 'Eicar-Test'"), 1u);
  // 2048 bytes are exactly 2.00 kB at 1024 bytes each, which fixes the unit; the 22-byte marker
  // file shows as 0.02.
  EXPECT_EQ(LogCount("No virus in 'ok.pdf' (2.00kB)"), 1u);
  EXPECT_EQ(LogCount("Virus 'Eicar-Test' in 'evil.bin' (0.02kB), A1B2 '<bob@example.com>' '<ann@example.com>'"), 1u);
  Bytes({{kDetailLog, 0}});
  EXPECT_EQ(ScanMessage(&conn, Flat("m.tmp", Mixed(Named("\"evil.bin\"", "VIRUS:qbav:Eicar-Test;"))), 0, 1),
            ScanOutcome::kRefused);
  // The counts run over the whole test, so after the second scan the short line stands at 2 while
  // the detail line for evil.bin stays at 1.
  EXPECT_EQ(LogCount("Antivirus - Virus found 'Eicar-Test'"), 2u);
  EXPECT_EQ(LogCount("in 'evil.bin'"), 1u) << "no detail lines with setting 151 off";
}

// A sender's raw From address with ESC and NUL (and BEL, VT, FF, DEL)
// reaches the anti-virus log file with those bytes shown escaped; the
// control line of a plain sender is as before.
TEST_F(MessageScanTest, ControlBytesOfTheSenderReachTheLogEscaped) {
  Bytes({{kDetailLog, 2}});
  const std::string logs = root() + "/logs";
  // The real log writer is used here, so the logs are sent to a folder inside the installation
  // where the test can read the bytes as written.
  delivery::SetSettingTextForTest(24, base::StoredPath(logs) + "\\");
  const store::LogSink previous = store::SetLogSink({});  // the real writer
  // The NUL is added as a single character: a string made from a literal ends at its first NUL,
  // which would cut off the rest of the address without notice.
  const std::string hostile = std::string("<b\x1B[2J\x1B]0x\a") + '\0' + "\v\f\x7F@example.com>";
  for (const std::string& sender : {hostile, std::string("<bob@example.com>")}) {
    const std::string file = Flat("m.tmp", Mixed(Named("\"evil.bin\"", "VIRUS:qbav:Eicar-Test;")));
    delivery::Connection conn = Conn(file);
    conn.sender = sender;
    conn.message_id = "A1B2";
    EXPECT_EQ(ScanMessage(&conn, file, 0, 1), ScanOutcome::kRefused);
  }
  // Flushing comes first, while the real writer is still in use, so that every line is on disk
  // before the files are read.
  store::FlushLogs();
  store::SetLogSink(previous);
  std::string text;
  // All files below the folder are joined, so the test does not depend on how the log files are
  // named.
  for (const auto& [name, content] : base::FileTreeForTest(logs + "/antivirus")) text += content;
  // Each control byte is expected as a backslash, x and two upper-case hex digits: BEL as \x07,
  // NUL as \x00, VT as \x0B. The text around them, such as "[2J" after an ESC, is left alone.
  EXPECT_NE(text.find("A1B2 '<b\\x1B[2J\\x1B]0x\\x07\\x00\\x0B\\x0C\\x7F@example.com>' '<ann@example.com>'\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("A1B2 '<bob@example.com>' '<ann@example.com>'\r\n"), std::string::npos) << text;
  for (char c : text) {
    // Converted to unsigned first, because a byte above 0x7F may be negative as a char and would
    // then look like a control byte. CR and LF are let through as line ends.
    const auto b = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n') continue;
    EXPECT_TRUE(b >= 0x20 && b != 0x7F) << "a raw control byte " << int{b} << " in the log";
  }
}

// Six threads scan at once while the gate admits fewer, so scans both overlap and have to wait.
// Messages with even numbers are infected and odd ones clean, so a mix-up between neighbours shows
// in the outcome, the virus name or the attachment kept.
TEST_F(MessageScanTest, ConcurrentScansKeepTheirOwnFilesAndVerdicts) {
  Bytes({{kRemoveInfected, 2}});
  store::SetGateLimit(store::kGateAntiVirus, 2);
  constexpr int kThreads = 6;
  std::vector<std::string> files;
  for (int t = 0; t < kThreads; ++t) {
    // Every part has the same name in every message: work folders must not meet.
    const std::string part = t % 2 == 0 ? "VIRUS:qbav:Even-" + std::to_string(t) + ";" : "clean " + std::to_string(t);
    files.push_back(Flat("c" + std::to_string(t) + ".tmp", Mixed(Text("Hi") + Named("\"same.bin\"", part))));
  }
  std::vector<delivery::Connection> conns;
  // The vector is complete before any thread starts. Adding an element later could move the others
  // while a scan is using one of them.
  for (const std::string& f : files) conns.push_back(Conn(f));
  // Starts at a value no message should end with, so a thread that did not store its result fails
  // the comparison. Each thread writes its own element, which needs no lock.
  std::vector<ScanOutcome> outcomes(kThreads, ScanOutcome::kFailed);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while threads already run; the
    // vectors are shared by reference.
    threads.emplace_back([&, t] { outcomes[t] = ScanMessage(&conns[t], files[t], 0, 1); });
  }
  for (std::thread& th : threads) th.join();
  // Sets the global gate back for later tests, once all threads have been joined.
  store::SetGateLimit(store::kGateAntiVirus, 0);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(outcomes[t], t % 2 == 0 ? ScanOutcome::kCleaned : ScanOutcome::kClean);
    EXPECT_EQ(conns[t].virus.status, t % 2 == 0 ? 1 | 2 : 1 | 8);
    EXPECT_EQ(conns[t].virus.name, t % 2 == 0 ? "Even-" + std::to_string(t) : "");
    const PythonView py = Python(files[t]);
    ASSERT_TRUE(py.read);
    if (t % 2 == 0) {
      EXPECT_EQ(py.Named("same.bin"), nullptr) << "replaced by the notice";
    } else {
      ASSERT_NE(py.Named("same.bin"), nullptr);
      EXPECT_EQ(py.Named("same.bin")->payload, "clean " + std::to_string(t));
    }
  }
  EXPECT_TRUE(TempIsEmpty());
}

// A part with raw header lines and Base64 content.
std::string RawPart(const std::string& headers, const std::string& bytes) {
  // The encoding field follows the given headers directly, so these must be complete lines that
  // each end in CR LF.
  return "--b\r\n" + headers + "Content-Transfer-Encoding: base64\r\n\r\n" + base::EncodeBase64(bytes) + "\r\n";
}

// The names the walk gives the parts of `file`, in order (named leaves).
std::vector<std::string> ProjectNames(const std::string& file) {
  std::vector<std::string> names;
  // A file that cannot be opened yields an empty list. The caller sees this as a mismatch, because
  // it first makes sure that Python's list is not empty.
  base::Result<base::MimeWalker> walk = base::MimeWalker::Open(file);
  if (!walk) return names;
  for (auto e = walk->Next(); e != base::MimeEvent::kEnd; e = walk->Next()) {
    // Container parts and parts without a name are passed over, so the list can be compared one to
    // one with the names Python reports.
    if (e == base::MimeEvent::kHead && !walk->head().nested && !walk->head().names.name.empty()) {
      names.push_back(walk->head().names.name);
    }
  }
  return names;
}

// A blocked type cannot hide behind the way its name is written; each
// evasion is refused and its harmless look-alike delivered clean, and
// Python's email package names every part as the project does.
TEST_F(MessageScanTest, BlockedNamesCannotBeDodged) {
  // Byte 245 stays at 0, so a blocked name refuses the message instead of being replaced by a
  // notice. The content is harmless to the engine, which leaves the name as the only reason.
  Block({".exe"});
  Bytes({{kBlockedTypes, 1}, {kRemoveInfected, 0}});
  const std::string bytes = "MZ harmless";
  // 1 299 harmless parts come first, so the given name belongs to part 1 300.
  auto many = [&](const std::string& last) {
    std::string parts;
    for (int i = 1; i < 1300; ++i) parts += Plain("p" + std::to_string(i) + ".txt", "fine");
    return Mixed(parts + Plain(last, "harmless"));
  };
  // Each pair differs little beyond the extension, which shows that the name decides and not the
  // unusual header form. For instance, pieces 0 and 1 join to a name ending in ".exe", and
  // "evil.exe." counts as ".exe" while "evil.exe.txt" does not.
  const struct {
    std::string evasion, look_alike;
    const char* why;
  } cases[] = {
      {Mixed(RawPart("Content-Disposition: attachment; filename=\"evil.exe\"\r\n"
                     "Content-Type: application/octet-stream; name=\"evil.txt\"\r\n",
                     bytes)),
       Mixed(RawPart("Content-Disposition: attachment; filename=\"evil.txt\"\r\n"
                     "Content-Type: application/octet-stream; name=\"notes.txt\"\r\n",
                     bytes)),
       "Content-Disposition written first"},
      {Mixed(RawPart("Content-Type: application/octet-stream\r\nContent-Disposition: attachment;\r\n"
                     " filename*0*=utf-8''%C3%A9vil;\r\n filename*1=\".exe\"\r\n",
                     bytes)),
       Mixed(RawPart("Content-Type: application/octet-stream\r\nContent-Disposition: attachment;\r\n"
                     " filename*0*=utf-8''%C3%A9vil;\r\n filename*1=\".txt\"\r\n",
                     bytes)),
       "an RFC 2231 name continued, with a charset"},
      {Mixed(RawPart("Content-Type: application/octet-stream\r\nContent-Disposition: attachment;"
                     " filename*0=invoice; filename*0000000001=.exe\r\n",
                     bytes)),
       Mixed(RawPart("Content-Type: application/octet-stream\r\nContent-Disposition: attachment;"
                     " filename*0=invoice; filename*0000000001=.txt\r\n",
                     bytes)),
       "an RFC 2231 piece number of ten digits, leading zeros"},
      {Mixed(RawPart("Content-Type: application/octet-stream; name=\"evil.exe.\"\r\n", bytes)),
       Mixed(RawPart("Content-Type: application/octet-stream; name=\"evil.exe.txt\"\r\n", bytes)),
       "a trailing dot"},
      {Mixed(RawPart("Content-Disposition: attachment; filename=\"evil.exe .\"\r\n", bytes)),
       Mixed(RawPart("Content-Disposition: attachment; filename=\"evil.exe .txt\"\r\n", bytes)),
       "a trailing blank and dot"},
      {Mixed(RawPart("Content-Type: application/octet-stream; name=\"evil.exe\"\r\n"
                     "Content-Disposition: attachment; filename=\"readme.txt\"\r\n",
                     bytes)),
       Mixed(RawPart("Content-Type: application/octet-stream; name=\"readme.pdf\"\r\n"
                     "Content-Disposition: attachment; filename=\"readme.txt\"\r\n",
                     bytes)),
       "type and disposition names that differ: both are checked"},
      {many("p1300.exe"), many("p1300.txt"), "the name in part 1 300"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    for (const bool evasion : {true, false}) {
      const std::string file = Flat("e" + std::to_string(++n) + ".tmp", evasion ? c.evasion : c.look_alike);
      const std::vector<std::string> python = Python(file).names;
      // Without this check two empty lists would compare as equal and the test would pass without
      // having read a name.
      ASSERT_FALSE(python.empty()) << "Python's email read no name";
      EXPECT_EQ(ProjectNames(file), python) << "the parts are named as Python's email names them";
      delivery::Connection conn = Conn(file);
      EXPECT_EQ(ScanMessage(&conn, file, 0, 1), evasion ? ScanOutcome::kRefused : ScanOutcome::kClean)
          << (evasion ? "the evasion" : "the look-alike");
      EXPECT_EQ(conn.virus.status, evasion ? 1 | 2 : 1 | 8);
      EXPECT_EQ(conn.virus.name, evasion ? "Blocked File Type" : "");
      (void)Scanned();
    }
  }
}

// RFC 2231 pieces that share a number, and white space or a format
// character after ".exe": Python's email (get_filename) reads an ".exe",
// and so does the block, whichever way a reader joins the pieces; each
// beside a look-alike that Python reads as a ".txt" and that is delivered.
TEST_F(MessageScanTest, TwinPiecesAndTrailingBlanksCannotDodgeABlock) {
  Block({".exe"});
  Bytes({{kBlockedTypes, 1}, {kRemoveInfected, 0}});
  // The Content-Type carries no name here, so the disposition alone names the attachment and each
  // row tests just that.
  auto part = [](const std::string& disposition) {
    return Mixed(
        RawPart("Content-Type: application/octet-stream\r\nContent-Disposition: attachment; " + disposition + "\r\n",
                "MZ harmless"));
  };
  // In the first row the pieces in written order give "x.exinvoicee", which has no blocked ending.
  // Taking the first piece 0 gives "x.exe", and Python's order gives "invoicex.exe". The message
  // must be refused because some reader arrives at ".exe".
  const struct {
    std::string evasion, look_alike;
    const char* why;
  } cases[] = {
      {part("filename*0=x.ex; filename*0=invoice; filename*1=e"),
       part("filename*0=x.tx; filename*0=invoice; filename*1=t"), "twin pieces 0, read invoicex.exe"},
      {part("filename*0=inv; filename*1=oice.ex; filename*1=e; filename*2=e"),
       part("filename*0=inv; filename*1=oice.tx; filename*1=a; filename*2=t"), "twin pieces 1, read inveoice.exe"},
      {part("filename*0*=utf-8''x.ex; filename*0=invoice; filename*1=e"),
       part("filename*0*=utf-8''x.tx; filename*0=invoice; filename*1=t"), "an encoded twin, read x.exe"},
      {part("filename*=utf-8''invoice.exe%C2%A0"), part("filename*=utf-8''invoice.txt%C2%A0"),
       "a trailing U+00A0, RFC 2231 encoded"},
      {part("filename*=utf-8''invoice.exe%E3%80%80"), part("filename*=utf-8''invoice.txt%E3%80%80"),
       "a trailing U+3000, RFC 2231 encoded"},
      {part("filename*=utf-8''invoice.exe%E2%80%8B"), part("filename*=utf-8''invoice.txt%E2%80%8B"),
       "a trailing zero-width space, a format character"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    for (const bool evasion : {true, false}) {
      const std::string file = Flat("t" + std::to_string(++n) + ".tmp", evasion ? c.evasion : c.look_alike);
      const PythonView python = Python(file);
      ASSERT_TRUE(python.read);
      std::string shown;
      for (const auto& p : python.parts) {
        // The container is in Python's list too, so the attachment is picked out by its type.
        if (p.type == "application/octet-stream") shown = p.filename;
      }
      // The trailing blanks and format characters are invisible to a user, so the ending is judged
      // without them: "invoice.exe" followed by U+00A0 still reads as ".exe".
      const std::string_view visible = base::TrimTrailingBlanksAndFormats(shown);
      EXPECT_TRUE(visible.ends_with(evasion ? ".exe" : ".txt")) << "Python's get_filename reads " << shown;
      delivery::Connection conn = Conn(file);
      EXPECT_EQ(ScanMessage(&conn, file, 0, 1), evasion ? ScanOutcome::kRefused : ScanOutcome::kClean)
          << (evasion ? "the evasion" : "the look-alike");
      EXPECT_EQ(conn.virus.name, evasion ? "Blocked File Type" : "");
      (void)Scanned();
    }
  }
}

// A scanner that hangs costs its time-out once per message, not once per
// part; the parts it leaves are not examined, and the message is not
// scanned, never clean.
TEST_F(MessageScanTest, AHangingScannerIsAskedOncePerMessage) {
  ScanConfiguration c;
  // Exit code 1 would mean infected, and the scanner's own time-out is 2 seconds. With the engines
  // off nothing else can examine the parts.
  c.scanners = {Hanging("1;timeout=2")};
  c.use_engines = false;
  SetScanConfiguration(c);
  Bytes({{kSkipExternal, 0}});
  std::string parts;
  for (int i = 1; i <= 20; ++i) parts += Named("\"p" + std::to_string(i) + ".bin\"", "data " + std::to_string(i));
  const std::string file = Flat("m.tmp", Mixed(parts));
  delivery::Connection conn = Conn(file);
  // The steady clock is not affected by changes of the system time. Twenty time-outs of 2 seconds
  // would take 40, so the 15-second bound tells them from a single one and still leaves room for a
  // slow machine.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ScanMessage(&conn, file, 0, 1), ScanOutcome::kNotScanned);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(15)) << "one time-out of 2 s, not 20";
  // Not even the scanned bit is set, so the context cannot be taken for that of a clean message.
  EXPECT_EQ(conn.virus.status, 0) << "nothing examined: not scanned";
  EXPECT_EQ(LogCount("Antivirus - Checking '"), 1u) << "the scanner is asked once";
  EXPECT_EQ(LogCount("Antivirus - Not scanned '" + file + "'"), 1u) << "the cause is logged once";
  EXPECT_EQ(LogCount("ran past the time-out"), 1u);
  EXPECT_TRUE(TempIsEmpty());
}

// A scanner without a time-out of its own over 250 parts: the message's
// deadline ends the scan.
TEST_F(MessageScanTest, TheDeadlineEndsTheScanOfAMessage) {
  ScanConfiguration c;
  // With the scanner's own limit off and the engine off as well, the deadline of the whole scan is
  // the only thing that can end it before the script's 60 seconds are over.
  c.scanners = {Hanging("1;timeout=0")};  // no limit of its own
  SetScanConfiguration(c);
  Bytes({{kSkipExternal, 0}, {kUseQbav, 0}});
  std::string parts;
  for (int i = 1; i <= 250; ++i) parts += Named("\"p" + std::to_string(i) + ".bin\"", "data " + std::to_string(i));
  const std::string file = Flat("m.tmp", Mixed(parts));
  delivery::Connection conn = Conn(file);
  ScanLimits limits;
  // Shortened for the test and passed with the call, so it affects this scan alone.
  limits.deadline = std::chrono::seconds(2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ScanMessage(&conn, file, 0, 1, limits), ScanOutcome::kNotScanned);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << "ended by the 2 s deadline";
  EXPECT_EQ(conn.virus.status, 0);
  EXPECT_EQ(LogCount("Antivirus - Checking '"), 1u);
  EXPECT_EQ(LogCount("the scan's deadline of 2 s passed"), 1u);
  EXPECT_TRUE(TempIsEmpty());
}

// An engine that answers no verdict examines nothing; an engine that
// answers for every part while a scanner hangs makes the message clean.
TEST_F(MessageScanTest, CleanOnlyWhenEveryPartWasExamined) {
  const std::string message = Mixed(Text("Hello") + Named("\"a.bin\"", "one") + Named("\"b.bin\"", "two"));
  // While this file exists the fake engine records its calls but gives no verdict, so having been
  // asked does not count as having examined a part.
  base::WriteFileForTest(fake_.path() + "/noverdict", "");
  std::string file = Flat("m.tmp", message);
  delivery::Connection conn = Conn(file);
  EXPECT_EQ(ScanMessage(&conn, file, 0, 1), ScanOutcome::kNotScanned);
  EXPECT_EQ(conn.virus.status, 0);
  EXPECT_EQ(Scanned().size(), 1u) << "an engine without an answer is not asked again for the message";
  // The nameless text is not counted among the parts, as byte 246 is 0; the two are a.bin and
  // b.bin. Neither counts as examined, though only one was handed to the engine.
  EXPECT_EQ(LogCount("Antivirus - Not scanned '" + file + "': 2 of 2 parts were not examined"), 1u);
  ::unlink((fake_.path() + "/noverdict").c_str());

  ScanConfiguration c;
  // The engine answers again from here on, beside a scanner that hangs for one second. One source
  // that examined every part is enough for a clean result.
  c.scanners = {Hanging("1;timeout=1")};
  SetScanConfiguration(c);
  Bytes({{kSkipExternal, 0}});
  file = Flat("m2.tmp", message);
  // A fresh context replaces the old one, so the status checked below comes from the second scan
  // alone.
  conn = Conn(file);
  EXPECT_EQ(ScanMessage(&conn, file, 0, 1), ScanOutcome::kClean) << "the engine examined both parts";
  EXPECT_EQ(conn.virus.status, 1 | 8);
  EXPECT_EQ(Scanned().size(), 2u);
}

TEST_F(MessageScanTest, QuarantineCopiesArePrivate) {
  const std::string folder = root() + "/quarantine";
  delivery::SetSettingTextForTest(125, base::StoredPath(folder));
  Bytes({{kQuarantine, 1}});
  const std::string message = Mixed(Text("Hello") + Named("\"evil.bin\"", "VIRUS:qbav:Eicar-Test;"));
  // The two kinds of hold, the message and its extracted files, are checked separately, since both
  // must end with the same mode.
  for (const bool parts : {false, true}) {
    SCOPED_TRACE(parts ? "the extracted files" : "the message");
    Bytes({{kQuarantineParts, parts}});
    const std::string file = Flat(parts ? "p.tmp" : "m.tmp", message);
    // The source is made readable for everyone on purpose: a copy that took over its mode would
    // show 0644 and fail.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    delivery::Connection conn = Conn(file);
    EXPECT_EQ(ScanMessage(&conn, file, 0, 1), ScanOutcome::kRefused);
    const std::string copy = folder + "/" + (parts ? "evil.bin" : "m.tmp");
    struct stat st {};
    ASSERT_EQ(stat(copy.c_str(), &st), 0) << copy;
    // The mask removes the file type bits that stat also reports, which leaves the permissions to
    // compare with owner-only 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "got " << std::oct << (st.st_mode & 0777);
  }
}

// The function returns the path it used, or an empty string when nothing was copied. Callers must
// use that path, because a name already taken gives a different one.
TEST_F(MessageScanTest, CopyWithoutReplacingKeepsWhatIsThere) {
  const std::string src = WriteMessage("src.bin", "new");
  const std::string dir = root() + "/held";
  ASSERT_TRUE(base::ForceDirectories(dir));
  base::WriteFileForTest(dir + "/x.bin", "old");
  const std::string placed = CopyWithoutReplacing(src, dir, "x.bin");
  ASSERT_FALSE(placed.empty());
  EXPECT_NE(placed, dir + "/x.bin");
  // The new name puts something in front of the original, so the extension at the end is kept.
  EXPECT_TRUE(placed.ends_with(".x.bin")) << placed;
  EXPECT_EQ(base::ReadFileForTest(dir + "/x.bin"), "old");
  EXPECT_EQ(base::ReadFileForTest(placed), "new");
  EXPECT_EQ(FolderEntriesForTest(dir).size(), 2u) << "no staging file is left";
  // A missing source, a name with a path in it and ".." itself all yield the empty string. The
  // last check shows that these failed calls left nothing in the folder.
  EXPECT_EQ(CopyWithoutReplacing(root() + "/missing", dir, "y.bin"), "");
  EXPECT_EQ(CopyWithoutReplacing(src, dir, "../y.bin"), "") << "a name never leaves the folder";
  EXPECT_EQ(CopyWithoutReplacing(src, dir, ".."), "");
  EXPECT_EQ(FolderEntriesForTest(dir).size(), 2u);
}

}  // namespace
}  // namespace antivirus
