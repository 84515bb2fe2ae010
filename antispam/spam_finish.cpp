#include "antispam/spam_finish.h"

#include <algorithm>
#include <memory>
#include <string>

#include "antispam/challenge/challenge_response.h"
#include "antispam/spam_check.h"
#include "antispam/spam_settings.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "delivery/delivery_hooks.h"
#include "delivery/list_files.h"
#include "delivery/local_delivery.h"
#include "delivery/templates.h"
#include "store/config/config.h"

namespace antispam {
namespace {

using delivery::Connection;

// Setting 181 bit 0: challenge-response only for chosen domains and users.
bool ChallengesLimited() { return (store::SettingByte(181) & 1) != 0; }
// Setting 188 bit 0: anti-spam only for chosen domains and users.
bool AntiSpamLimited() { return (store::SettingByte(188) & 1) != 0; }

bool InBand(int32_t value, int32_t low, int32_t high) { return low <= value && value <= high; }

// Whether challenge-response applies to the local sender of an outgoing
// message. The sender's account is judged with the sender's own domain: the
// recipients of outgoing mail are remote, and a remote domain's switch says
// nothing about a local user.
bool ChallengesOnForSender(const Connection& conn) {
  Connection self;
  self.recipients = base::NormalizeAddress(conn.sender, false, true) + ";";
  self.recipient_count = 1;
  return ChallengeEnabledFor(self, &conn.sender_account, false, 0);
}

// The incoming side of challenge-response. Returns false when the message
// is refused; sets `goes_on` false when it was held.
bool ChallengeIncoming(Connection& conn, const SpamSettings& s, bool& drop, bool& goes_on) {
  const bool selected =
      (s.spam_challenge_marked && conn.spam.is_spam) || (s.spam_challenge_unmarked && !conn.spam.is_spam) ||
      (s.spam_challenge_perc &&
       InBand(static_cast<int32_t>(conn.spam.bayes_value / 100), s.spam_challenge_genuine, s.spam_challenge_spam)) ||
      (s.spam_challenge_sa_perc && InBand(conn.spam.score / 100, s.spam_challenge_sa_genuine, s.spam_challenge_sa_spam));
  bool lookup_only = false;
  if (!selected) {
    if (!conn.spam.is_spam) return true;
    lookup_only = true;  // known states only: nothing held, no challenge sent
  }
  if (ChallengesLimited() &&
      !ChallengeEnabledFor(conn, nullptr, s.spam_challenge_separate_users, conn.current_recipient)) {
    return true;
  }
  bool refuse = false;
  goes_on = CheckChallenge(conn, drop, refuse, lookup_only);
  return !(goes_on && refuse);
}

// Puts the tag in front of the subject (a missing Subject is added).
void TagSubject(Connection& conn, const SpamSettings& s) {
  const std::string tag = delivery::SpamSubjectTag(conn, s.add_subject_string);
  if (tag.empty()) return;
  // The first Subject field, its continuation lines joined with their
  // leading blanks (the reader unfolds so); encoded words stay encoded.
  std::string old;
  if (auto field = base::ReadFileHeaderField(conn.message_file, "Subject: ", base::HeaderMode::kFirst); field) {
    old = field->value;
  }
  (void)delivery::SetMessageHeader(conn, "Subject: ", tag + " " + old, true, true);
}

}  // namespace

bool FinishAntiSpam(Connection& conn, bool& delete_message, bool& held) {
  held = false;
  const std::shared_ptr<const SpamSettingsValue> value = CurrentSpamSettings();
  const SpamSettings& s = value->settings;
  const std::string spam_folder = value->spam_folder.empty() ? ResolveSpamFolder() : value->spam_folder;
  if (!delivery::NotInListFile(conn, spam_folder + "spambypass.dat", "")) return true;
  if (conn.spam.is_genuine) conn.spam.is_spam = false;

  bool result = true, goes_on = true;
  if (s.spam_challenge) {
    if (!conn.outgoing) {
      if (conn.spam.is_genuine) return true;
      result = ChallengeIncoming(conn, s, delete_message, goes_on);
      if (!goes_on) delete_message = held = true;
    } else if (s.spam_challenge_add_outgoing && conn.local_sender &&
               (!ChallengesLimited() || ChallengesOnForSender(conn))) {
      (void)TrustOutgoingRecipients(conn);
    }
  }
  if (conn.spam.is_genuine) return result;

  if (goes_on && conn.spam.is_spam) {
    if (conn.spam.action == 2 || conn.spam.action == 3) delete_message = true;
    if (conn.spam.action != 3 && s.add_subject && (!AntiSpamLimited() || AntiSpamEnabledFor(conn, nullptr, true))) {
      TagSubject(conn, s);
    }
    if (conn.spam.action == 2 && !s.quarantine_address.empty()) {
      delivery::ForwardToAddresses(conn, s.quarantine_address);
    }
  }
  if (conn.spam.is_spam) CountSpamMessage();
  return result;
}

}  // namespace antispam
