// antispam_module.h - the anti-spam module as the rest of the system
// reaches it: the store's AntiSpamServices (settings loads, the challenge
// table's connection, the "spam.db" query, the mailbox spam index), the
// word lists of the content scan, the spam-folder switches of user
// delivery and the anti-spam check of downloaded messages.
//
//   antispam::InstallAntiSpam();      // at library start, before any thread
//   store::AntiSpam().LoadSpamSettings("", false);
//
// Installing is not synchronised with calls (the store's and delivery's
// rule): install before the library serves calls.
#pragma once

#include <string>
#include <string_view>

#include "delivery/delivery_hooks.h"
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

// Delivery hooks that give user delivery the spam-folder switches of the
// settings in force and the per-recipient anti-spam switch
// (spam_check.h); every other hook keeps delivery's default.
class SpamDeliveryHooks final : public delivery::DeliveryHooks {
 public:
  delivery::SpamFolderSettings SpamFolder() override;
  bool AntiSpamEnabledFor(delivery::Connection& conn, const store::UserRecord& account) override;
};

AntiSpamModule& TheAntiSpam();

// Installs the module as the store's AntiSpamServices, the content scan's
// word-list factory, the delivery hooks, the outgoing queue's SRS and
// DomainKeys hooks, and the anti-spam check behind the download checks and
// "%%SpamReason%%" (InstallSpamCheck, spam_check.h). The engine stays off
// until the host calls antispam::SetEngineState.
void InstallAntiSpam();

}  // namespace antispam
