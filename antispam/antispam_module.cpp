#include "antispam/antispam_module.h"

#include "antispam/sender/outgoing_signing.h"

#include "antispam/bayes/spam_index.h"
#include "antispam/bayes/word_list.h"
#include "antispam/spam_check.h"
#include "antispam/spam_settings.h"

namespace antispam {

void AntiSpamModule::LoadSpamSettings(std::string_view file_name, bool save) {
  antispam::LoadSpamSettings(file_name, save);
}

store::SpamSettingsSummary AntiSpamModule::SpamSettings() {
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
  return antispam::GetSpamDBInfo(other, date);
}

void AntiSpamModule::SpamIndexFolder(store::SmtpConnection& connection, std::string_view folder, bool as_spam) {
  (void)connection;
  antispam::SpamIndexFolder(folder, as_spam);
}

delivery::SpamFolderSettings SpamDeliveryHooks::SpamFolder() {
  const auto value = CurrentSpamSettings();
  return {value->settings.use_spam_folder, value->settings.add_subject, value->settings.add_subject_string};
}

bool SpamDeliveryHooks::AntiSpamEnabledFor(delivery::Connection& conn, const store::UserRecord& account) {
  return antispam::AntiSpamEnabledFor(conn, &account, false);
}

AntiSpamModule& TheAntiSpam() {
  static AntiSpamModule* module = new AntiSpamModule;
  return *module;
}

void InstallAntiSpam() {
  static SpamDeliveryHooks* hooks = new SpamDeliveryHooks;
  (void)store::SetAntiSpamServices(&TheAntiSpam());
  (void)delivery::SetDeliveryHooks(hooks);
  InstallQueueHooks();
  InstallSpamCheck();
}

}  // namespace antispam
