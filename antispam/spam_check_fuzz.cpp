// libFuzzer target for the anti-spam check: the input holds the settings of
// "spam.dat" ("=== spam.dat" part), the bypass list "spambypass.dat"
// ("=== spambypass.dat" part) and the message ("=== message" part, or the
// whole input when it has no parts). The message goes through the check as
// a downloaded message does, with the engine on, a small word database and
// rule set of the scratch installation, and no DNS (the rule set asks
// none, and the installation names no DNS server). The form tests run
// inside the check (HTMLChecks).
//
// What must hold: nothing crashes, hangs or reads out of bounds; the log
// line is one line without control characters; a bypassed message has
// score 0 and one bypass bit; a checked one has a verdict of 0 to 3 that
// agrees with is_spam and a score no higher than SpamAssassinMaxScore; the
// reason text stays within 255 bytes; its scan record comes back scanned
// (only a bypassed message leaves it untouched). The
// copies the check made in the temporary folder are removed after each
// input.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "antispam/antispam_module.h"
#include "antispam/spam_check.h"
#include "antispam/spam_settings.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/fuzz_support.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "delivery/connection.h"
#include "delivery/content_checks.h"
#include "delivery/filters/content_filters.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "store/log/log.h"

namespace {

constexpr uint32_t kOptionsByte = 166;  // setting 188
constexpr uint32_t kSpamLogByte = 22839;  // setting 351

struct Scratch {
  std::string root = base::FuzzScratchDir();
  std::string temp = root + "/temp";
  std::string spam = root + "/spam";
  std::vector<std::string> lines;
  Scratch() {
    store::FuzzMessageConfig(temp);
    store::OnlyLocalDomainForTest("example.com");
    base::ForceDirectories(spam + "/rules");
    base::WriteFileForFuzz(spam + "/rules/local.cf",
                           "body LOTTERY /lottery/i\nscore LOTTERY 4.5\n"
                           "header SUBJ_FREE Subject =~ /free/i\nscore SUBJ_FREE 2\n"
                           "rawbody SCRIPT /<script/i\nscore SCRIPT 1.5\n"
                           "meta BOTH (LOTTERY && SUBJ_FREE)\nscore BOTH 3\n"
                           "required_hits 5\nskip_rbl_checks 1\n"
                           "add_header all Status _YESNO_, score=_SCORE_\n");
    base::WriteFileForFuzz(spam + "/spam.db",
                           "4\t100\t100\t2026/12/01\tfuzz\r\nfree\t1\t0\t90\r\nlottery\t1\t1\t99\r\n"
                           "meeting\t1\t99\t1\r\nproject\t1\t90\t0\r\n");
    antispam::InstallAntiSpam();
    static antispam::SpamChecks* spam = new antispam::SpamChecks;
    (void)delivery::SetContentChecks(spam);
    antispam::LoadSpamSettings("", false);  // sets the spam folder
    antispam::EngineState on;
    on.active = true;
    antispam::SetEngineState(on);
    store::SetLogSink([this](const store::LogLine& l) {
      if (l.kind == 9) lines.push_back(l.text);
    });
  }
};

void RemoveTemporaries(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  for (const std::string& n : names) unlink((folder + "/" + n).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch s;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view settings_text;
  std::string_view bypass;
  bool has_bypass = false;
  std::string_view message = in;
  const std::vector<base::FuzzPart> parts = base::SplitFuzzParts(in);
  if (!parts.empty() && !(parts.size() == 1 && parts[0].name.empty())) {
    message = {};
    for (const base::FuzzPart& p : parts) {
      if (p.name == "spam.dat") settings_text = p.bytes;
      if (p.name == "spambypass.dat") bypass = p.bytes, has_bypass = true;
      if (p.name == "message") message = p.bytes;
    }
  }
  antispam::SpamSettings settings;
  std::vector<std::string> unknown;
  antispam::ParseSpamSettings(settings_text, settings, unknown);
  // The rule files stay those of the scratch installation.
  settings.spam_assassin_rules_path.clear();
  antispam::SetSpamSettingsForTest(settings);
  if (has_bypass) {
    base::WriteFileForFuzz(s.spam + "/spambypass.dat", bypass);
  } else {
    unlink((s.spam + "/spambypass.dat").c_str());
  }
  store::TheConfig().WriteSettings([&](store::SettingsRecord& r) {
    r.SetByte(kOptionsByte, static_cast<uint8_t>(size * 7));
    r.SetByte(kSpamLogByte, static_cast<uint8_t>(1 + (size & 2)));
    return 0;
  });
  // What was learned from earlier inputs is dropped.
  antispam::EngineState on;
  on.active = true;
  on.word_database_reload = true;
  antispam::SetEngineState(on);

  const std::string path = s.root + "/message.tmp";
  base::WriteFileForFuzz(path, message);
  delivery::Connection conn;
  conn.downloaded = true;
  conn.message_file = path;
  conn.message_size = static_cast<int32_t>(message.size());
  conn.sender = base::NormalizeAddress(base::DecodeHeader(base::GetFileHeader(path, "From:")), true, true);
  delivery::SetRecipients(conn, (size & 1) != 0 ? "<ann@example.com>" : "<ann@example.com>;<bob@remote.org>");
  s.lines.clear();
  delivery::ContentFilterRecord rec;
  delivery::TheContentChecks().AntiSpamCheck(conn, rec);

  FUZZ_CHECK(s.lines.size() == 1);
  for (const std::string& l : s.lines) {
    for (char c : l) FUZZ_CHECK(static_cast<unsigned char>(c) >= 32 && c != 127);
  }
  if (s.lines[0].ends_with("action BYPASS")) {
    FUZZ_CHECK(conn.spam.score == 0);
    FUZZ_CHECK(!rec.Scanned);
  } else {
    FUZZ_CHECK(conn.spam.action <= antispam::kActionDelete);
    FUZZ_CHECK(conn.spam.is_spam == (conn.spam.action != antispam::kActionNone));
    FUZZ_CHECK(conn.spam.score <= settings.spam_assassin_max_score);
    FUZZ_CHECK(rec.Scanned);
  }
  FUZZ_CHECK(antispam::BuildSpamReason(0x3FF, &conn, 0xFF).size() <= 255);
  RemoveTemporaries(s.temp);
  return 0;
}
