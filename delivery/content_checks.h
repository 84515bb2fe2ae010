// content_checks.h - the one seam through which delivery reaches the
// content checks built above it: the virus scan of a message, the anti-spam
// check and its actions, the per-recipient anti-spam switch and the spam
// folder's switches, the words of the spam reasons, the attachments of a
// message (names, extraction, removal), and what the anti-spam code adds to
// the outgoing queue (SRS rewriting and reading back, DomainKeys signing).
//
// Delivery knows neither antispam/ nor antivirus/: each provides its half
// of this interface (antispam::SpamChecks, antivirus::VirusChecks), the
// management library composes both into one object and installs it once
// when it starts. Tests install recording fakes that override only what
// they fake, or one module's half. Without an implementation the defaults
// answer as an installation without those parts: nothing is scanned,
// scored or signed, anti-spam applies to every recipient, the spam folder
// and subject tag are off, no reason words, no attachment names, nothing
// extracted or removed, senders and recipients stay as they are.
//
//   class Scan : public delivery::ContentChecks {
//     delivery::VirusScanOutcome ScanMessage(delivery::Connection* c, std::string_view file) override { ... }
//   } scan;
//   delivery::ScopedContentChecks use(&scan);        // tests; the library calls SetContentChecks once
//   delivery::TheContentChecks().ScanMessage(&conn, conn.message_file);
//
// Policies for the whole file:
// - Installing is atomic, but an installed object must stay alive until
//   the last call that may use it has returned: install before calls are
//   served, and before client threads run.
// - Implementations are called from any delivering thread and keep no
//   state of one message between calls; nothing throws through the seam.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "delivery/connection.h"

namespace store {
class UserRecord;
}  // namespace store

namespace delivery {

struct ContentFilterRecord;

// The anti-spam switches of "spam.dat" that user delivery reads.
struct SpamFolderSettings {
  bool use_spam_folder = false;    // "UseSpamFolder"
  bool add_subject = false;        // "AddSubject"
  std::string add_subject_string;  // "AddSubjectString", variables not yet expanded
};

// A recipient read back from the SRS form (ContentChecks::ReverseSrs).
struct SrsRecipient {
  bool is_srs = false;  // the address is in SRS form
  std::string target;   // the address it holds; "" when it is not taken back
  std::string why;      // why it is not taken back (for the log)
};

class ContentChecks {
 public:
  virtual ~ContentChecks() = default;

  // --- The virus scan.
  // Scans the message for viruses (log kind 1). `conn` is the scan context,
  // null when the message has no recipients. kRefused when it is infected
  // and must not be delivered; any other outcome lets it go on. Default:
  // kNotScanned (an installation without the anti-virus code).
  virtual VirusScanOutcome ScanMessage(Connection* conn, std::string_view message_file);

  // --- The anti-spam check.
  // Scores the message of `conn`: its spam fields carry the verdict, `rec`
  // the scan state handed on to the content filters. Default: no score.
  virtual void AntiSpamCheck(Connection& conn, ContentFilterRecord& rec);
  // The anti-spam actions (challenge-response, quarantine, deletion): false
  // when the message is refused; `delete_message` or `held` set when it
  // goes no further. Default: true, nothing set.
  virtual bool AntiSpamFinish(Connection& conn, bool& delete_message, bool& held);
  // Whether the anti-spam rules apply to `account` for the message of
  // `conn` (asked per recipient when setting 188 bit 1 is on). Default:
  // true.
  virtual bool AntiSpamEnabledFor(Connection& conn, const store::UserRecord& account);
  // The spam-folder switches of the settings in force. Default: all off.
  virtual SpamFolderSettings SpamFolder();
  // The reason words of conn.spam.reasons with their values, as the
  // template variable "%%SpamReason%%" shows them. Default: "".
  virtual std::string SpamReasonText(const Connection& conn);

  // --- Attachments.
  // The names of the attachments of the message file, joined by ", ".
  // Default: "".
  virtual std::string AttachmentNames(std::string_view message_file);
  // Writes the named parts of the message file (with
  // `include_whole_message` also the nameless ones and a copy of the whole
  // message) as files into `folder` (stored form, ending with "\", made
  // when missing; part names confined to it); an existing file is replaced
  // with `overwrite`, else the part gets a unique name. Returns the full
  // paths of the files written. Default: none.
  virtual std::vector<std::string> ExtractAttachments(std::string_view message_file, std::string_view folder,
                                                      bool include_whole_message, bool overwrite);
  // Removes the attachment `part_name` (every attachment when empty) from
  // the message file of `conn`, leaving `notice` in its place. Default:
  // nothing.
  virtual void RemoveAttachments(Connection& conn, std::string_view part_name, std::string_view notice);

  // --- The outgoing queue.
  // The SRS form of the envelope sender `from` (in angle brackets), with
  // `secret` (setting 319) and the forwarding domain `domain` (the first
  // local domain). Default: `from` unchanged.
  virtual std::string SrsRewrite(std::string_view secret, std::string_view from, std::string_view domain);
  // Writes a signed copy of conn.message_file and returns its name, or ""
  // when the message is not signed. The caller's file and `conn` stay as
  // they are (nested deliveries share their parent's file); QueueOutgoing
  // appends the copy to the queue files of its call and then deletes it.
  // Default: "".
  virtual std::string SignOutgoingMessage(const Connection& conn);
  // Local delivery asks for a recipient of a local domain that no account
  // holds: a bounce to an SRS address this server wrote goes to the
  // address it holds (`target`); an SRS address it cannot vouch for (a
  // forged hash, an old stamp) has `is_srs` set and no target. Default:
  // no address is in SRS form.
  virtual SrsRecipient ReverseSrs(std::string_view address);
};

// The checks in force (the defaults when none is installed).
ContentChecks& TheContentChecks();
// Installs `checks` (nullptr restores the defaults); returns the one
// installed before (nullptr for the defaults).
ContentChecks* SetContentChecks(ContentChecks* checks);

// Hands the message to the removal of attachments of the checks in force
// (all parts when `part_name` is empty) with `notice` as the replacement
// text. Always true.
bool StripMessageParts(Connection& conn, std::string_view part_name, std::string_view notice);

// Installs `checks` for its own lifetime and puts back what was installed
// before (for tests and tools that run one piece of the checks).
class ScopedContentChecks {
 public:
  explicit ScopedContentChecks(ContentChecks* checks) : previous_(SetContentChecks(checks)) {}
  ~ScopedContentChecks() { (void)SetContentChecks(previous_); }
  ScopedContentChecks(const ScopedContentChecks&) = delete;
  ScopedContentChecks& operator=(const ScopedContentChecks&) = delete;

 private:
  ContentChecks* previous_;
};

}  // namespace delivery
