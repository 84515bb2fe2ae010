#include "antivirus/message_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "antivirus/antivirus_for_test.h"
#include "antivirus/engines.h"
#include "antivirus/external_scanners.h"
#include "antivirus/install.h"
#include "antivirus/message_scan_for_test.h"
#include "base/base64.h"
#include "base/string_unit.h"
#include "delivery/download/download_checks.h"
#include "delivery/download/download_delivery.h"
#include "delivery/mail_for_test.h"
#include "delivery/text_out.h"
#include "net/mailbox_client.h"
#include "store/locks.h"
#include "store/remote_accounts.h"

// The fake engine libraries (tests/av_engine_fake.cpp), built by tests/.
#ifndef MAILSUITE_AV_FAKE_QBAV
#define MAILSUITE_AV_FAKE_QBAV ""
#endif
#ifndef MAILSUITE_AV_FAKE_AVAST
#define MAILSUITE_AV_FAKE_AVAST ""
#endif

namespace antivirus {
namespace {

class MessageScanTest : public ScanMailTest {
 protected:
  void SetUp() override {
    ScanMailTest::SetUp();
    setenv("MAILSUITE_AV_FAKE_DIR", fake_.path().c_str(), 1);
    ASSERT_EQ(symlink(MAILSUITE_AV_FAKE_QBAV, (root() + "/QBAV.so").c_str()), 0);
    ASSERT_TRUE(base::ForceDirectories(root() + "/avast"));
    ASSERT_EQ(symlink(MAILSUITE_AV_FAKE_AVAST, (root() + "/avast/aswengin.so").c_str()), 0);
    // The fake QBAV engine on, nothing else: no external scanner, no
    // blocked type, named parts only, infected parts are not removed.
    ScanConfiguration none;
    SetScanConfiguration(none);
    Bytes({{kUseQbav, 1}, {kSkipExternal, 1}, {kWholeMessage, 0}});
  }
  void TearDown() override {
    DoneAntivirus();
    SetScanConfiguration({});
    ScanMailTest::TearDown();
  }

  void Block(std::vector<std::string> extensions, bool engines = true) {
    ScanConfiguration c;
    c.blocked_extensions = std::move(extensions);
    c.use_engines = engines;
    SetScanConfiguration(c);
  }
  // The files the fake engines scanned (by name), emptied.
  std::vector<std::string> Scanned() {
    std::vector<std::string> out;
    for (const std::string& line : base::SplitTextLines(base::ReadFileForTest(fake_.path() + "/calls"))) {
      const std::string file = line.substr(line.find(' ') + 1);
      out.push_back(file.substr(file.rfind('/') + 1));
    }
    ::unlink((fake_.path() + "/calls").c_str());
    return out;
  }
  PythonView Python(const std::string& file) { return ReadWithPython(file, root() + "/python-view.txt"); }
  bool TempIsEmpty();
  static bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

  base::TempDirForTest fake_;
};

bool MessageScanTest::TempIsEmpty() { return FolderEntriesForTest(temp()).empty(); }

TEST_F(MessageScanTest, OutcomeByPartAndSettings) {
  const std::string evil = "MZ VIRUS:qbav:Eicar-Test; payload";
  const struct {
    std::string message;
    uint8_t remove;          // byte 245
    bool blocked_exe;        // ".exe" blocked, engines off
    bool want_refused;
    uint8_t want_status;
    std::string want_virus;  // the context's virus name
    const char* why;
  } cases[] = {
      {Mixed(Text("Hello") + Named("\"ok.pdf\"", "%PDF")), 0, false, false, 1 | 8, "", "clean"},
      {Mixed(Text("Hello") + Named("\"evil.bin\"", evil)), 0, false, true, 1 | 2, "Eicar-Test",
       "infected and not to be removed: refused"},
      {Mixed(Text("Hello") + Named("\"evil.bin\"", evil)), 2, false, false, 1 | 2, "Eicar-Test",
       "byte 245 at 2: the named attachment is replaced, the message goes on"},
      {Mixed(Text("Hello") + Named("\"=?utf-8?B?w6l2aWwuYmlu?=\"", evil)), 2, false, false, 1 | 2, "Eicar-Test",
       "an RFC 2047 name is a name too"},
      {Mixed(Text("Hello") + Named("\"run.exe\"", "MZ harmless")), 0, true, true, 1 | 2, "Blocked File Type",
       "a blocked extension needs no engine"},
      {Mixed(Text("Hello") + Named("\"run.exe\"", "MZ harmless")), 2, true, false, 1 | 2, "Blocked File Type",
       "a blocked attachment is removed like an infected one"},
      {Mixed(Text("Hello") + Named("\"empty.exe\"", "")), 0, true, false, 1 | 8, "",
       "a zero-byte part is never scanned, not even for its type"},
      {Mixed(Text("Hello") + Named("\"a.zip\"", "LOCKED:qbav;")), 0, false, false, 1 | 4 | 8, "",
       "password-protected is not infected while setting 172 is off"},
      {std::string(kScanTestHead) + "\r\nJust text, no parts.\r\n", 0, false, false, 1, "",
       "nothing extracted: scanned, neither clean nor infected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes({{kRemoveInfected, c.remove}});
    if (c.blocked_exe) {
      Block({".exe"}, false);
      Bytes({{kBlockedTypes, 1}});
    } else {
      Block({});
      Bytes({{kBlockedTypes, 0}});
    }
    const std::string file = Flat("m.tmp", c.message);
    delivery::Connection conn = Conn(file);
    EXPECT_EQ(ScanMessage(&conn, file, 0, 1), c.want_refused);
    EXPECT_EQ(conn.virus_status, c.want_status);
    EXPECT_EQ(conn.virus_name, c.want_virus);
    EXPECT_TRUE(TempIsEmpty()) << "work files are removed";
    const std::vector<std::string> scanned = Scanned();
    if (c.blocked_exe) {
      EXPECT_TRUE(scanned.empty()) << "no engine was asked";
    }
  }
}

TEST_F(MessageScanTest, ReplacedAttachmentReadsAsTheNoticeAndTheRestIsUnchanged) {
  Bytes({{kRemoveInfected, 2}});
  for (const AttachmentName& n : kAttachmentNames) {
    SCOPED_TRACE(n.name);
    const std::string file =
        Flat("m.tmp", Mixed(Text("Hello.\r\n.dotted") + Named(n.param, "VIRUS:qbav:Eicar-Test;") +
                            Named("\"keep.pdf\"", "%PDF kept")));
    delivery::Connection conn = Conn(file);
    ASSERT_FALSE(ScanMessage(&conn, file, 0, 1));
    const PythonView py = Python(file);
    ASSERT_TRUE(py.read);
    EXPECT_TRUE(py.defects.empty()) << py.defects.front();
    EXPECT_EQ(py.Header("Subject"), "parts");
    ASSERT_EQ(py.parts.size(), 4u);
    EXPECT_EQ(py.parts[1].payload, "Hello.\r\n.dotted") << "the body keeps its bytes";
    EXPECT_EQ(py.parts[2].type, "text/plain");
    EXPECT_TRUE(Has(py.parts[2].payload, "Warning: antivirus system report")) << py.parts[2].payload;
    EXPECT_TRUE(Has(py.parts[2].payload, "The file " + n.name + " was removed")) << py.parts[2].payload;
    EXPECT_TRUE(Has(py.parts[2].payload, "The virus found was: Eicar-Test")) << py.parts[2].payload;
    EXPECT_FALSE(Has(base::ReadFileForTest(file), base::EncodeBase64("VIRUS:qbav:Eicar-Test;")));
    ASSERT_NE(py.Named("keep.pdf"), nullptr);
    EXPECT_EQ(py.Named("keep.pdf")->payload, "%PDF kept");
  }
}

TEST_F(MessageScanTest, InfectedGeneratedPartRefusesAndEndsTheWalk) {
  Bytes({{kRemoveInfected, 2}});
  const std::string message = Mixed(Text("Hello") + Html("<p>VIRUS:qbav:Html-Worm;</p>") +
                                    Named("\"later.bin\"", "VIRUS:qbav:Later;") + Named("\"last.pdf\"", "%PDF"));
  const std::string file = Flat("m.tmp", message);
  const std::string before = base::ReadFileForTest(file);
  delivery::Connection conn = Conn(file);
  EXPECT_TRUE(ScanMessage(&conn, file, 0, 1)) << "a part with a generated name cannot be removed";
  EXPECT_EQ(conn.virus_status, 1 | 2);
  EXPECT_EQ(conn.virus_name, "Html-Worm");
  const std::vector<std::string> scanned = Scanned();
  ASSERT_EQ(scanned.size(), 1u) << "the walk ends at the unremovable part";
  EXPECT_TRUE(scanned[0].ends_with(".html")) << scanned[0];
  EXPECT_EQ(base::ReadFileForTest(file), before) << "a refused message is not rewritten";
}

TEST_F(MessageScanTest, VirusPastTheExtractionLimitStillRefusesTheMessage) {
  Bytes({{kRemoveInfected, 2}});
  for (int infected_part : {250, 0}) {
    SCOPED_TRACE(infected_part);
    std::string parts;
    for (int i = 1; i <= 250; ++i) {
      parts += Plain("p" + std::to_string(i) + ".txt", i == infected_part ? "VIRUS:qbav:Deep-Down;" : "fine");
    }
    const std::string file = Flat("big.tmp", Mixed(parts));
    delivery::Connection conn = Conn(file);
    EXPECT_EQ(ScanMessage(&conn, file, 0, 1), infected_part != 0);
    EXPECT_EQ(conn.virus_status, infected_part != 0 ? 1 | 2 : 1 | 8);
    const std::vector<std::string> scanned = Scanned();
    EXPECT_EQ(std::count(scanned.begin(), scanned.end(), "big.tmp"), 1) << "the whole message is scanned once";
    EXPECT_TRUE(TempIsEmpty());
  }
}

TEST_F(MessageScanTest, BlockedTypePastTheExtractionLimitRefusesTheMessage) {
  Bytes({{kRemoveInfected, 2}, {kBlockedTypes, 1}});
  Block({".exe"});
  for (const std::string last : {"p250.exe", "p250.txt"}) {
    SCOPED_TRACE(last);
    std::string parts;
    for (int i = 1; i < 250; ++i) parts += Plain("p" + std::to_string(i) + ".txt", "fine");
    parts += Plain(last, "harmless");
    const std::string file = Flat("big.tmp", Mixed(parts));
    delivery::Connection conn = Conn(file);
    const bool blocked = last.ends_with(".exe");
    EXPECT_EQ(ScanMessage(&conn, file, 0, 1), blocked);
    EXPECT_EQ(conn.virus_status, blocked ? 1 | 2 : 1 | 8);
    EXPECT_EQ(conn.virus_name, blocked ? "Blocked File Type" : "");
    Scanned();
  }
}

TEST_F(MessageScanTest, ByteTwoHundredFortySixScansNamelessPartsAndTheWholeMessage) {
  Bytes({{kWholeMessage, 1}});
  const std::string file = Flat("w.tmp", Mixed(Text("Hello") + Named("\"a.pdf\"", "%PDF")));
  delivery::Connection conn = Conn(file);
  EXPECT_FALSE(ScanMessage(&conn, file, 0, 1));
  const std::vector<std::string> scanned = Scanned();
  ASSERT_EQ(scanned.size(), 3u) << "text part, attachment, whole message";
  EXPECT_EQ(std::count(scanned.begin(), scanned.end(), "a.pdf"), 1);
  EXPECT_EQ(scanned.back(), "w.tmp") << "the whole message comes last";
}

TEST_F(MessageScanTest, SelectionOffLeavesTheMessageUnscanned) {
  Bytes({{kSelectOnly, 1 | 2}});  // only selected recipients, remote ones select nothing
  const std::string file = Flat("m.tmp", Mixed(Named("\"evil.bin\"", "VIRUS:qbav:X;")));
  delivery::Connection conn;
  conn.message_file = file;
  delivery::SetRecipients(conn, "<someone@remote.org>");
  EXPECT_FALSE(ScanMessage(&conn, file, 0, 1));
  EXPECT_EQ(conn.virus_status, 0);
  EXPECT_TRUE(Scanned().empty());
}

TEST_F(MessageScanTest, ExternalScannerAlone) {
  ExternalScanner grep;
  grep.command = "/bin/grep -q";
  grep.parameters = "VIRUS:ext";
  grep.codes = "0";  // grep finds the text: infected
  ScanConfiguration c;
  c.scanners = {grep};
  c.use_engines = false;
  SetScanConfiguration(c);
  Bytes({{kSkipExternal, 0}});
  const std::string file = Flat("m.tmp", Mixed(Text("Hello") + Named("\"x.bin\"", "VIRUS:ext")));
  delivery::Connection conn = Conn(file);
  EXPECT_TRUE(ScanMessage(&conn, file, 0, 1));
  EXPECT_EQ(conn.virus_name, "Unknown Virus");
  EXPECT_TRUE(Scanned().empty()) << "engines off";
}

TEST_F(MessageScanTest, RepairedAttachmentIsPutBackRepaired) {
  Bytes({{kUseQbav, 0}, {kUseAvast, 1}, {kRepair, 1}, {kRemoveInfected, 0}});
  const std::string file =
      Flat("m.tmp", Mixed(Text("Hello") + Named("\"fixme.doc\"", "VIRUS:avast:Macro-Virus;REPAIRABLE")));
  delivery::Connection conn = Conn(file);
  EXPECT_FALSE(ScanMessage(&conn, file, 0, 1)) << "a repaired attachment counts as removed";
  EXPECT_EQ(conn.virus_status, 1 | 2);
  const PythonView py = Python(file);
  ASSERT_TRUE(py.read);
  ASSERT_NE(py.Named("fixme.doc"), nullptr);
  EXPECT_EQ(py.Named("fixme.doc")->payload, "repaired");
  EXPECT_TRUE(TempIsEmpty()) << "the repaired copy is removed too";
}

TEST_F(MessageScanTest, QuarantineToFoldersAndAnAddressNeverReplacesAFile) {
  const std::string folder = root() + "/quarantine";
  const std::string relative = "held\\virus";
  delivery::SetSettingTextForTest(125, " " + base::StoredPath(folder) + " ; quarantine@example.com;; " + relative);
  Bytes({{kQuarantine, 1}});
  const std::string message = Mixed(Text("Hello") + Named("\"evil.bin\"", "VIRUS:qbav:Eicar-Test;"));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const std::string file = Flat("m.tmp", message);
    delivery::Connection conn = Conn(file);
    EXPECT_TRUE(ScanMessage(&conn, file, 0, 1));
    const std::set<std::string> held = FolderEntriesForTest(folder);
    ASSERT_EQ(held.size(), static_cast<size_t>(round)) << "a second copy never replaces the first";
    EXPECT_EQ(held.count("m.tmp"), 1u);
    for (const std::string& name : held) {
      EXPECT_EQ(base::ReadFileForTest(folder + "/" + name), base::ReadFileForTest(file));
    }
    EXPECT_EQ(FolderEntriesForTest(root() + "/held/virus").size(), static_cast<size_t>(round))
        << "a relative folder lies in the installation folder";
    EXPECT_EQ(Mailbox("example.com", "quarantine").size(), static_cast<size_t>(round));
    EXPECT_TRUE(base::FileExists(file)) << "the copy to the address leaves the message file";
  }
  // With setting 217 the extracted files are held instead of the message.
  Bytes({{kQuarantineParts, 1}});
  const std::string file = Flat("parts.tmp", message);
  delivery::Connection conn = Conn(file);
  EXPECT_TRUE(ScanMessage(&conn, file, 0, 1));
  const std::set<std::string> held = FolderEntriesForTest(folder);
  EXPECT_EQ(held.count("evil.bin"), 1u);
  EXPECT_EQ(held.count("parts.tmp"), 0u);
  EXPECT_EQ(base::ReadFileForTest(folder + "/evil.bin"), "VIRUS:qbav:Eicar-Test;");
}

TEST_F(MessageScanTest, ReportsAreDelivered) {
  // The administrator of the first domain, the recipients and the sender.
  store::DomainRecord d{};
  ASSERT_TRUE(store::LoadDomainConfig("example.com", d, true));
  base::StoreShortText(d, 384, 255, "postmaster@example.com");
  ASSERT_TRUE(store::WriteDomainRecord(d, store::LookupDomainIndex("example.com", true)));
  delivery::SetSettingForTest(71, 1);
  delivery::SetSettingForTest(75, 1);
  delivery::SetSettingForTest(96, 1);
  Bytes({{kRemoveInfected, 2}});
  const std::string file = Flat(
      "m.tmp", Mixed(Text("Hello") + Named("\"evil.bin\"", "VIRUS:qbav:Eicar-Test;") + Named("\"ok.pdf\"", "%PDF")));
  delivery::Connection conn = Conn(file);
  EXPECT_FALSE(ScanMessage(&conn, file, 0, 1)) << "cleaned: delivered with the notice";
  for (const char* who : {"postmaster", "ann", "bob"}) {
    SCOPED_TRACE(who);
    const auto box = Mailbox("example.com", who);
    ASSERT_EQ(box.size(), 1u);
    const std::string report = box.begin()->second;
    EXPECT_TRUE(Has(report, "Subject: Warning: antivirus system report")) << report;
    EXPECT_TRUE(Has(report, "The virus found was: Eicar-Test")) << "a clean part scanned later keeps the name";
  }
}

TEST_F(MessageScanTest, DownloadedMailIsScannedWhenSettingSixtyOneIsOn) {
  InstallAntivirus();
  const std::string message = Mixed(Text("Hello") + Named("\"evil.bin\"", "VIRUS:qbav:Eicar-Test;"));
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    Bytes({{kDownloadScan, on}});
    net::ClientConnection download;
    download.file_name = Flat("dl.tmp", message);
    EXPECT_EQ(delivery::CheckDownloadedMessage(download, "<bob@example.com>", "<ann@example.com>;"), !on);
    EXPECT_EQ(Scanned().size(), on ? 1u : 0u);
  }
  delivery::SetVirusScanHooks(nullptr);
  store::SetAntivirusServices(nullptr);
}

TEST_F(MessageScanTest, DownloadedMailArrivesCleanedOrIsDropped) {
  InstallAntivirus();
  Bytes({{kDownloadScan, 1}, {kRemoveInfected, 2}});
  store::RemoteAccountRecord account;
  account.SetText(0, 63, "remote");
  account.SetText(64, 191, "bob@example.com");
  account.SetText(store::remote_offset::kWorkFileBase, 255, "work\\acct");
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
    const auto before = Mailbox("example.com", "ann");
    net::ClientConnection download;
    download.account = account;
    download.file_name = Flat("dl" + std::to_string(++n) + ".tmp", Mixed(c.parts));
    EXPECT_EQ(delivery::DeliverDownloadedMessage(download, true, net::RunMode::kDownload), c.want);
    const auto after = Mailbox("example.com", "ann");
    ASSERT_EQ(after.size(), before.size() + (c.want_notice ? 1 : 0));
    for (const auto& [name, text] : after) {
      if (before.count(name) != 0) continue;
      EXPECT_TRUE(Has(text, "The file evil.bin was removed by the antivirus system.")) << text;
      EXPECT_FALSE(Has(text, base::EncodeBase64("VIRUS:qbav:Eicar-Test;"))) << text;
    }
  }
  delivery::SetVirusScanHooks(nullptr);
  store::SetAntivirusServices(nullptr);
}

TEST_F(MessageScanTest, LogLines) {
  Bytes({{kDetailLog, 2}});
  const std::string file =
      Flat("m.tmp", Mixed(Named("\"ok.pdf\"", std::string(2048, 'x')) + Named("\"evil.bin\"", "VIRUS:qbav:Eicar-Test;")));
  delivery::Connection conn = Conn(file);
  conn.message_id = "A1B2";
  EXPECT_TRUE(ScanMessage(&conn, file, 0, 1));
  EXPECT_EQ(LogCount("Antivirus - Virus found 'Eicar-Test'"), 1u);
  EXPECT_EQ(LogCount("No virus in 'ok.pdf' (2.00kB)"), 1u);
  EXPECT_EQ(LogCount("Virus 'Eicar-Test' in 'evil.bin' (0.02kB), A1B2 '<bob@example.com>' '<ann@example.com>'"), 1u);
  Bytes({{kDetailLog, 0}});
  EXPECT_TRUE(ScanMessage(&conn, Flat("m.tmp", Mixed(Named("\"evil.bin\"", "VIRUS:qbav:Eicar-Test;"))), 0, 1));
  EXPECT_EQ(LogCount("Antivirus - Virus found 'Eicar-Test'"), 2u);
  EXPECT_EQ(LogCount("in 'evil.bin'"), 1u) << "no detail lines with setting 151 off";
}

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
  for (const std::string& f : files) conns.push_back(Conn(f));
  std::vector<int> refused(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { refused[t] = ScanMessage(&conns[t], files[t], 0, 1) ? 1 : 0; });
  }
  for (std::thread& th : threads) th.join();
  store::SetGateLimit(store::kGateAntiVirus, 0);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(refused[t], 0);
    EXPECT_EQ(conns[t].virus_status, t % 2 == 0 ? 1 | 2 : 1 | 8);
    EXPECT_EQ(conns[t].virus_name, t % 2 == 0 ? "Even-" + std::to_string(t) : "");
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

TEST_F(MessageScanTest, CopyWithoutReplacingKeepsWhatIsThere) {
  const std::string src = WriteMessage("src.bin", "new");
  const std::string dir = root() + "/held";
  ASSERT_TRUE(base::ForceDirectories(dir));
  base::WriteFileForTest(dir + "/x.bin", "old");
  const std::string placed = CopyWithoutReplacing(src, dir, "x.bin");
  ASSERT_FALSE(placed.empty());
  EXPECT_NE(placed, dir + "/x.bin");
  EXPECT_TRUE(placed.ends_with(".x.bin")) << placed;
  EXPECT_EQ(base::ReadFileForTest(dir + "/x.bin"), "old");
  EXPECT_EQ(base::ReadFileForTest(placed), "new");
  EXPECT_EQ(FolderEntriesForTest(dir).size(), 2u) << "no staging file is left";
  EXPECT_EQ(CopyWithoutReplacing(root() + "/missing", dir, "y.bin"), "");
  EXPECT_EQ(CopyWithoutReplacing(src, dir, "../y.bin"), "") << "a name never leaves the folder";
  EXPECT_EQ(CopyWithoutReplacing(src, dir, ".."), "");
  EXPECT_EQ(FolderEntriesForTest(dir).size(), 2u);
}

}  // namespace
}  // namespace antivirus
