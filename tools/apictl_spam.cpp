/*
 * Judges one message file inside this process and prints what delivery decides about it. The
 * message is copied to the temporary folder and a connection is filled in by hand as though it had
 * been downloaded. That connection goes through the check, which leaves its verdict in conn.spam,
 * and then, for spam or with the challenge setting on, through the finish, which settles the
 * outcome. The installation must be started before the store and delivery calls. The log sink and
 * the engine switch outlive the function, so both are put back after the run. The exit code
 * follows the verdict, not the outcome.
 */
#include "tools/apictl_spam.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "antispam/rules/rule_set.h"
#include "antispam/spam_check.h"
#include "base/files/file_unit.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "delivery/connection.h"
#include "delivery/content_checks.h"
#include "delivery/filters/content_filters.h"
#include "delivery/settings.h"
#include "include/mshost.h"
#include "store/accounts/mailbox_names.h"
#include "store/config/config.h"
#include "store/config/settings_record.h"
#include "store/log/log.h"
#include "store/neighbours.h"
#include "tools/apictl_commands.h"
#include "tools/apictl_in_process.h"

namespace apictl {

namespace {

constexpr uint32_t kSpamLogByte = 22839;  // setting 351: the anti-spam log

}  // namespace

int SpamCheckCommand(const std::string& install, const std::vector<std::string>& args, size_t& i) {
  // Both arguments must exist: with the command at index 3, the list needs at least 6 entries. On
  // failure `i` stays on the command word.
  if (i + 2 >= args.size()) {
    std::fprintf(stderr, "apictl: spam-check needs a message file and a recipient\n");
    return 2;
  }
  const std::string file = args[++i];
  const std::string recipient = args[++i];
  if (install.empty()) {
    std::fprintf(stderr, "apictl: spam-check needs --install DIR\n");
    return 2;
  }
  if (!StartInProcess(install)) {
    return Error(kExitFailed, "spam-check: the installation " + install + " cannot be read (make it with `create`)");
  }
  const base::Result<std::string> read = base::ReadWholeFile(file);
  if (!read.ok()) return Error(kExitNotJudged, "spam-check: not judged: the message file " + file + " cannot be read");
  const std::string& text = *read;
  const base::Result<std::string> copy = store::UniqueFileName(delivery::TempFolder(), ".tmp");
  if (!copy.ok() || !base::SaveStringToFile(text, *copy).ok()) {
    return Error(kExitFailed, "spam-check: no copy can be made in the temporary folder");
  }

  // Every check is logged here, whatever the installation's log setting.
  store::TheConfig().WriteSettings([](store::SettingsRecord& s) {
    // The OR sets the lowest bit and keeps the others, so a stored 4 becomes 5.
    s.SetByte(kSpamLogByte, static_cast<uint8_t>(s.GetByte(kSpamLogByte) | 1));
    return 0;
  });
  std::string log_line;
  // The sink holds a reference to log_line, so it must be taken out before this function returns.
  // A later line of kind 9 overwrites an earlier one.
  const store::LogSink previous = store::SetLogSink([&](const store::LogLine& l) {
    if (l.kind == 9) log_line = l.text;
  });
  // The engine on, as a hosting process switches it on.
  const int32_t engine_before = MsHostGetAntiSpam();
  (void)MsHostSetAntiSpam(engine_before | MSHOST_ANTISPAM_ACTIVE);

  delivery::Connection conn;
  conn.downloaded = true;
  conn.message_file = *copy;
  // Capped before the narrowing cast, so a huge file cannot give a negative size.
  conn.message_size = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  conn.sender = base::NormalizeAddress(base::DecodeHeader(base::GetFileHeader(*copy, "From:")), true, true);
  delivery::SetRecipients(conn, recipient);
  conn.state = delivery::ConnectionState::kReady;
  delivery::ContentFilterRecord rec;
  delivery::TheContentChecks().AntiSpamCheck(conn, rec);
  std::printf("log: %s\n", log_line.c_str());
  const std::string action(antispam::SpamActionWord(conn.spam.action));
  const std::string reasons = antispam::BuildSpamReason(conn.spam.reasons, &conn, 0);
  char score[32];
  // The score is kept in hundredths: 1234 prints as 12.34. The sign is written separately because
  // -5 / 100 is 0 and would lose it; this way -5 prints as -0.05.
  std::snprintf(score, sizeof score, "%s%d.%02d", conn.spam.score < 0 ? "-" : "", std::abs(conn.spam.score) / 100,
                std::abs(conn.spam.score) % 100);
  std::printf("verdict: %s score %s reasons [%s]\n", action.c_str(), score, reasons.c_str());

  bool accepted = true;
  bool drop = false;
  bool held = false;
  const bool finish = conn.spam.is_spam || store::AntiSpam().SpamSettings().challenge;
  if (finish) accepted = delivery::TheContentChecks().AntiSpamFinish(conn, drop, held);
  // The first match wins: a refusal hides a hold, and a hold hides a drop.
  const char* outcome = !accepted ? "refused" : held ? "held" : drop ? "dropped" : "delivered";
  std::printf("outcome: %s%s\n", outcome, finish ? "" : " (no anti-spam actions)");
  // Read after the finish and before the files are removed, so a subject changed on the way shows
  // here.
  const std::string subject = base::GetFileHeader(conn.message_file, "Subject:");
  std::printf("subject: %s\n", subject.c_str());

  store::SetLogSink(previous);
  (void)MsHostSetAntiSpam(engine_before);
  // The finish may leave the connection pointing at another file; then that one and the copy are
  // both removed.
  if (conn.message_file != *copy) (void)::unlink(base::NativePath(conn.message_file).c_str());
  (void)::unlink(base::NativePath(*copy).c_str());
  // A message that no rule could judge is not "clean": without rule files
  // the score says nothing.
  const std::shared_ptr<const antispam::RuleSet> rules = antispam::TheRuleEngine().Current();
  const bool bypassed = log_line.find("action BYPASS") != std::string::npos;
  // A spam verdict or a bypass counts as judged even with no rules loaded.
  const bool judged = conn.spam.is_spam || bypassed || (rules != nullptr && !rules->rules.empty());
  if (g_json_output) {
    AddJsonDocument("{\"file\": " + JsonString(file) + ", \"recipient\": " + JsonString(recipient) + ", \"spam\": " +
                    (conn.spam.is_spam ? "true" : "false") + ", \"judged\": " + (judged ? "true" : "false") +
                    ", \"action\": " + JsonString(action) + ", \"score\": " + score +
                    ", \"reasons\": " + JsonString(reasons) + ", \"outcome\": " + JsonString(outcome) +
                    ", \"subject\": " + JsonString(subject) + ", \"log\": " + JsonString(log_line) + "}");
  }
  if (conn.spam.is_spam) return kExitFound;
  if (!judged) {
    return Error(kExitNotJudged, "spam-check: not judged: no rule file is loaded (put rule files such as local.cf "
                                 "into the spam folder's rules/ folder)");
  }
  return kExitOk;
}

}  // namespace apictl
