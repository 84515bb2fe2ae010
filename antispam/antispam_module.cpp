/*
 * Joins the anti-spam engine to the two interfaces through which the store and delivery call it.
 * Each method hands its arguments to a free function of the engine, or copies values out of the
 * settings that CurrentSpamSettings returns at that moment, so a later load shows in the next
 * call. InstallAntiSpam registers the one AntiSpamModule with the store; a SpamChecks object is
 * made and registered by the host.
 */
#include "antispam/antispam_module.h"

#include "antispam/bayes/spam_index.h"
#include "antispam/sender/outgoing_signing.h"
#include "antispam/sender/srs.h"
#include "antispam/spam_check.h"
#include "antispam/spam_finish.h"
#include "antispam/spam_settings.h"
#include "base/date_time.h"
#include "base/unload.h"
#include "store/config/config.h"

namespace antispam {

namespace {
constexpr int32_t kSettingSrsSecret = 319;
}  // namespace

void AntiSpamModule::LoadSpamSettings(std::string_view file_name, bool save) {
  // The namespace must be written out: inside the member the bare name finds the member itself,
  // which would call itself without end.
  antispam::LoadSpamSettings(file_name, save);
}

store::SpamSettingsSummary AntiSpamModule::SpamSettings() {
  // One fetch serves all the fields, and value must stay in scope as long as s refers into it.
  const auto value = CurrentSpamSettings();
  const antispam::SpamSettings& s = value->settings;
  store::SpamSettingsSummary out;
  out.challenge = s.spam_challenge;
  out.global_list = s.spam_gl_active;
  out.max_threads = s.spam_max_threads;
  out.challenge_connection = s.spam_challenge_connection;
  out.imap_spam_folder = s.spam_imap_folder;
  return out;
}

void AntiSpamModule::SetChallengeConnection(std::string_view connection) { SetSpamChallengeConnection(connection); }

bool AntiSpamModule::GetSpamDBInfo(std::string& date, std::string& other) {
  // The engine's function takes the info text first and the date second, the reverse of this
  // method; both are strings, so the compiler would not notice a swap.
  return antispam::GetSpamDBInfo(other, date);
}

void AntiSpamModule::SpamIndexFolder(store::SmtpConnection& connection, std::string_view folder, bool as_spam) {
  (void)connection;
  antispam::SpamIndexFolder(folder, as_spam);
}

void SpamChecks::AntiSpamCheck(delivery::Connection& conn, delivery::ContentFilterRecord& rec) {
  antispam::AntiSpamCheck(conn, rec);
}

bool SpamChecks::AntiSpamFinish(delivery::Connection& conn, bool& delete_message, bool& held) {
  return FinishAntiSpam(conn, delete_message, held);
}

bool SpamChecks::AntiSpamEnabledFor(delivery::Connection& conn, const store::UserRecord& account) {
  return antispam::AntiSpamEnabledFor(conn, &account, false);
}

delivery::SpamFolderSettings SpamChecks::SpamFolder() {
  const auto value = CurrentSpamSettings();
  // The values are matched by position, so their order must follow the fields of
  // SpamFolderSettings.
  return {value->settings.use_spam_folder, value->settings.add_subject, value->settings.add_subject_string};
}

std::string SpamChecks::SpamReasonText(const delivery::Connection& conn) {
  return BuildSpamReason(conn.spam.reasons, &conn, 0);
}

std::string SpamChecks::SrsRewrite(std::string_view secret, std::string_view from, std::string_view domain) {
  return antispam::SrsRewrite(secret, from, domain, base::LocalNow());
}

std::string SpamChecks::SignOutgoingMessage(const delivery::Connection& conn) {
  return antispam::SignOutgoingMessage(conn);
}

delivery::SrsRecipient SpamChecks::ReverseSrs(std::string_view address) {
  // SRS keys its hash with the secret, so an address from SrsRewrite is recognised here only if
  // its caller passed the text of this setting.
  return ReverseSrsRecipient(store::SettingText(kSettingSrsSecret), address, base::LocalNow());
}

AntiSpamModule& TheAntiSpam() {
  static AntiSpamModule* module = base::FreedAtUnload(new AntiSpamModule);
  return *module;
}

void InstallAntiSpam() {
  (void)store::SetAntiSpamServices(&TheAntiSpam());
}

}  // namespace antispam
