// antispam_module.h - the anti-spam module as the rest of the system
// reaches it: the store's AntiSpamServices (settings loads, the challenge
// table's connection, the "spam.db" query, the mailbox spam index), and
// the anti-spam half of delivery's content checks (SpamChecks: the check and its actions, the switches of
// user delivery, the reason words, SRS and DomainKeys of the outgoing
// queue).
//
//   antispam::InstallAntiSpam();      // at library start, before any thread
//   store::AntiSpam().LoadSpamSettings("", false);
//   static antispam::SpamChecks spam; // or composed with the anti-virus half
//   delivery::SetContentChecks(&spam);
//
// Installing is not synchronised with calls (the store's and delivery's
// rule): install before the library serves calls. SpamChecks keeps no
// state; any thread may call it.
#pragma once

#include <string>
#include <string_view>

#include "delivery/content_checks.h"
#include "store/neighbours.h"

namespace antispam {

class AntiSpamModule final : public store::AntiSpamServices {
 public:
  // LoadSpamSettings of spam_settings.h.
  void LoadSpamSettings(std::string_view file_name, bool save) override;
  // The values the store reads, from the settings in force.
  store::SpamSettingsSummary SpamSettings() override;
  // The connection in force from now on, written by the next save.
  void SetChallengeConnection(std::string_view connection) override;
  // The date and the info text of the header of "spam.db"; always true.
  bool GetSpamDBInfo(std::string& date, std::string& other) override;
  // SpamIndexFolder of spam_index.h; `connection` is not needed.
  void SpamIndexFolder(store::SmtpConnection& connection, std::string_view folder, bool as_spam) override;
};

// The anti-spam half of delivery's content checks; the virus scan and the
// attachments keep delivery's defaults until a class that also derives
// from the anti-virus half (antivirus::VirusChecks) composes both. The
// base is virtual so that one object can hold both halves.
class SpamChecks : public virtual delivery::ContentChecks {
 public:
  // AntiSpamCheck of spam_check.h.
  void AntiSpamCheck(delivery::Connection& conn, delivery::ContentFilterRecord& rec) override;
  // FinishAntiSpam of spam_finish.h.
  bool AntiSpamFinish(delivery::Connection& conn, bool& delete_message, bool& held) override;
  // AntiSpamEnabledFor of spam_check.h for the one account.
  bool AntiSpamEnabledFor(delivery::Connection& conn, const store::UserRecord& account) override;
  // The spam-folder switches of the settings in force.
  delivery::SpamFolderSettings SpamFolder() override;
  // BuildSpamReason of spam_check.h for conn.spam.reasons.
  std::string SpamReasonText(const delivery::Connection& conn) override;
  // SrsRewrite of srs.h at the current local time.
  std::string SrsRewrite(std::string_view secret, std::string_view from, std::string_view domain) override;
  // SignOutgoingMessage of outgoing_signing.h.
  std::string SignOutgoingMessage(const delivery::Connection& conn) override;
  // ReverseSrsRecipient of outgoing_signing.h with the secret of setting
  // 319 and the current local time.
  delivery::SrsRecipient ReverseSrs(std::string_view address) override;
};

AntiSpamModule& TheAntiSpam();

// Installs the module as the store's AntiSpamServices. The content checks
// are installed apart (see the example above; the management library
// composes both halves). The engine stays off until the host calls
// antispam::SetEngineState.
void InstallAntiSpam();

}  // namespace antispam
