// libFuzzer target of the anti-spam finish: a message (flat form, as the
// client threads store it), "spam.dat" and "spambypass.dat" from the input,
// and the verdict the check left, run through FinishAntiSpam. The input is
// split into parts by lines "=== NAME" (base::SplitFuzzParts): "spam.dat",
// "spambypass.dat", "verdict" (bytes: spam mark, action, Bayes value, score,
// genuine mark, outgoing, local sender, settings 181 and 188) and
// "message". No account database is loaded (challenge-response holds
// nothing) and no name is looked up in the DNS.
//
// What must hold: the message is never refused nor held; it is dropped only
// as spam with action 2 or 3; a message that is not rewritten keeps every
// byte; a rewritten one (never for action 3) is one whole flat message
// whose last Subject field (the one written) starts with the tag and whose body is the
// original's, byte for byte, and the original file is gone; nothing else is
// left in the temporary folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "antispam/spam_finish.h"
#include "antispam/spam_settings.h"
#include "base/ascii.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/fuzz_support.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "delivery/connection.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"

namespace {

struct Scratch {
  std::string temp = base::FuzzScratchDir() + "/temp";
  std::string spam = base::FuzzScratchDir() + "/spam";
  Scratch() {
    store::FuzzMessageConfig(temp);
    store::AddDomainEntry("example.com");
    base::ForceDirectories(spam);
    antispam::LoadSpamSettings("", false);
  }
};

uint8_t Byte(std::string_view v, size_t i) { return i < v.size() ? static_cast<uint8_t>(v[i]) : 0; }

void SetSettingByte(int32_t id, uint8_t value) {
  const base::FieldDef* f = store::SettingsRecord::FieldById(id);
  store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
    s.SetByte(f->offset, value);
    return 0;
  });
}

// The settings of the input; the tag may not run programs or read files
// (an administrator's text may, a fuzzer's may not).
antispam::SpamSettings SettingsOf(std::string_view text) {
  antispam::SpamSettings s;
  std::vector<std::string> unknown;
  antispam::ParseSpamSettings(text, s, unknown);
  std::string& tag = s.add_subject_string;
  for (size_t at = 0; (at = tag.find("%%", at)) != std::string::npos;) {
    const char next = at + 2 < tag.size() ? base::AsciiLower(tag[at + 2]) : '\0';
    if (next == 'e' || next == 'i') {
      tag.erase(at, 2);
    } else {
      at += 2;
    }
  }
  s.quarantine_address = base::Trim(s.quarantine_address).empty() ? "" : "quarantine@example.com";
  return s;
}

std::string BodyOf(const std::string& m) {
  const size_t at = m.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : m.substr(at + 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch s;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view settings_text, bypass, verdict, message_bytes;
  for (const base::FuzzPart& p : base::SplitFuzzParts(input)) {
    if (p.name == "spam.dat") settings_text = p.bytes;
    if (p.name == "spambypass.dat") bypass = p.bytes;
    if (p.name == "verdict") verdict = p.bytes;
    if (p.name == "message") message_bytes = p.bytes;
  }
  const antispam::SpamSettings settings = SettingsOf(settings_text);
  antispam::SetSpamSettingsForTest(settings);
  base::WriteFileForFuzz(s.spam + "/spambypass.dat", bypass);
  SetSettingByte(181, Byte(verdict, 8));
  SetSettingByte(188, Byte(verdict, 9));

  const std::string message = base::FlatMessageForFuzz(message_bytes);
  const std::string file = base::FuzzScratchDir() + "/in.tmp";
  base::WriteFileForFuzz(file, message);
  delivery::Connection conn;
  conn.sender = "<bob@remote.org>";
  conn.message_file = file;
  delivery::SetRecipients(conn, "<ann@example.com>;<carl@remote.org>");
  conn.spam.is_spam = (Byte(verdict, 0) & 1) != 0;
  conn.spam.action = Byte(verdict, 1) % 5;
  conn.spam.bayes_value = Byte(verdict, 2) * 40u;
  conn.spam.score = (static_cast<int8_t>(Byte(verdict, 3))) * 10;
  conn.spam.is_genuine = (Byte(verdict, 4) & 1) != 0;
  conn.outgoing = (Byte(verdict, 5) & 1) != 0;
  conn.local_sender = (Byte(verdict, 6) & 1) != 0;
  const bool spam_before = conn.spam.is_spam && !conn.spam.is_genuine;
  const uint16_t action = conn.spam.action;

  bool drop = false, held = true;
  FUZZ_CHECK(antispam::FinishAntiSpam(conn, drop, held));
  FUZZ_CHECK(!held);
  if (drop) FUZZ_CHECK(spam_before && (action == 2 || action == 3));
  if (conn.message_file == file) {
    FUZZ_CHECK(base::LoadFileToString(file, true) == message);
  } else {
    FUZZ_CHECK(spam_before && action != 3 && settings.add_subject);
    // The replaced field moves to the end of the header.
    const std::string subject = base::GetFileHeader(conn.message_file, "Subject:", base::HeaderMode::kLast);
    const std::string tagged = base::LoadFileToString(conn.message_file, true);
    FUZZ_CHECK(base::WholeFlatMessageForFuzz(tagged));
    FUZZ_CHECK(!base::FileExists(file));
    const std::string body = BodyOf(message);
    // The header keeps the line end its first line had (a header of LF
    // lines ends in "\n" before the empty line).
    if (!body.empty()) FUZZ_CHECK(tagged.ends_with("\n\r\n" + body));
    if (settings.add_subject_string.find_first_of(std::string("%\0", 2)) == std::string::npos) {
      std::string want = settings.add_subject_string;
      std::erase_if(want, [](char c) { return c == '\r' || c == '\n'; });
      FUZZ_CHECK(subject.starts_with(base::Trim(want)));
    }
  }
  FUZZ_CHECK(base::FileTreeForTest(s.temp).empty());
  return 0;
}
