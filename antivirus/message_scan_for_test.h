// message_scan_for_test.h - what the tests of the virus scan of a message
// share: small multipart messages and an installation with the users the
// scan's reports and quarantine reach.
//
//   class MyTest : public antivirus::ScanMailTest {};
//   TEST_F(MyTest, X) {
//     const std::string file = Flat("m.tmp", Mixed(Text("Hello") + Named("\"a.bin\"", bytes)));
//     delivery::Connection conn = Conn(file);     // from bob, to ann
//     Bytes({{245, 2}});                          // settings bytes by offset
//     EXPECT_EQ(antivirus::ScanMessage(&conn, file, 0, 1), antivirus::ScanOutcome::kCleaned);
//   }
//
// Header-only; for tests only. Not thread-safe: set up before threads start.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>

#include "base/codecs/base64.h"
#include "delivery/connection.h"
#include "delivery/mail_for_test.h"
#include "store/config/config.h"
#include "store/config/settings_record.h"

namespace delivery {
// gtest prints an outcome by its text.
inline void PrintTo(VirusScanOutcome outcome, std::ostream* os) { *os << VirusScanOutcomeText(outcome); }
}  // namespace delivery

namespace antivirus {

// Setting bytes the scan reads, by offset.
enum : uint32_t {
  kDetailLog = 3635,
  kWholeMessage = 246,
  kUseEngines = 247,
  kSkipExternal = 237,
  kBlockedTypes = 21383,
  kRemoveInfected = 245,
  kRepair = 6997,
  kQuarantine = 1445,
  kQuarantineParts = 210,
  kSelectOnly = 239,
  kUseQbav = 22205,
  kUseAvast = 22204,
  kDownloadScan = 1464,
};

inline constexpr char kScanTestHead[] =
    "From: Bob <bob@example.com>\r\nTo: ann@example.com\r\nSubject: parts\r\nMIME-Version: 1.0\r\n";

// Parts of a multipart/mixed message with the boundary "b".
inline std::string Text(const std::string& text) {
  return "--b\r\nContent-Type: text/plain\r\n\r\n" + text + "\r\n";
}
inline std::string Html(const std::string& html) { return "--b\r\nContent-Type: text/html\r\n\r\n" + html + "\r\n"; }
// A Base64 attachment: its bytes show only decoded.
inline std::string Named(const std::string& name_param, const std::string& bytes) {
  return "--b\r\nContent-Type: application/octet-stream; name=" + name_param +
         "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base::EncodeBase64(bytes) + "\r\n";
}
inline std::string Plain(const std::string& name, const std::string& text) {
  return "--b\r\nContent-Type: text/plain; name=\"" + name + "\"\r\n\r\n" + text + "\r\n";
}
inline std::string Mixed(const std::string& parts) {
  return std::string(kScanTestHead) + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n" + parts + "--b--\r\n";
}

// An attachment's name as the Content-Type parameter gives it and as it
// reads decoded: plain, and RFC 2047-encoded.
struct AttachmentName {
  std::string param;
  std::string name;
};
inline const AttachmentName kAttachmentNames[] = {{"\"evil.bin\"", "evil.bin"},
                                                  {"\"=?utf-8?B?w6l2aWwuYmlu?=\"", "\xc3\xa9vil.bin"}};

// Local delivery in a fresh installation with the domain example.com and
// the users ann, bob, postmaster and quarantine.
class ScanMailTest : public delivery::MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    AddDomain("example.com");
    for (const char* user : {"ann", "bob", "postmaster", "quarantine"}) AddUser("example.com", user);
  }

  // Sets settings bytes by offset.
  void Bytes(std::initializer_list<std::pair<uint32_t, uint8_t>> bytes) {
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      for (const auto& [offset, value] : bytes) s.SetByte(offset, value);
      return 0;
    });
  }
  // `text` (CR LF lines) stored in the flat form under `name`.
  std::string Flat(const std::string& name, const std::string& text) {
    return WriteMessage(name, delivery::DotStuffLines(text) + ".\r\n");
  }
  // A context for `file` from bob to ann.
  delivery::Connection Conn(const std::string& file) {
    delivery::Connection c;
    c.sender = "<bob@example.com>";
    c.message_file = file;
    delivery::SetRecipients(c, "<ann@example.com>");
    return c;
  }
};

}  // namespace antivirus
