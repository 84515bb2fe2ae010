// neighbours.h - what the store and the management interface call of message
// delivery and of anti-spam and anti-virus.
//
// Those subsystems sit above the store, so the store reaches them through
// these interfaces, and the account store reaches the LDAP directory mirror
// through DirectoryMirror; the library wires the real implementations at
// load time and tests install recording fakes. Without an implementation the
// defaults answer as an installation without those parts would: no anti-spam
// settings, no spam database, no anti-virus engine, no welcome message; the
// POP3 status is asked of the POP3 component over its pipe. The directory
// mirror's default is the networking layer's (store/network.h).
//
//   store::AntiSpam().LoadSpamSettings("", false);
//   std::array<std::byte, 40> status{};
//   bool got = store::Delivery().GetPOP3ServiceStatus(status);
//   store::Directory().SyncAccountToLDAP(record, "example.com", store::LdapSyncMode::kAdd);
//
// Installing is not synchronised with calls: install before the library
// serves calls (start-up, test set-up) and keep the object alive until after
// the last call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "store/network.h"

namespace store {

class UserRecord;

// The anti-spam settings that the configuration load reads.
struct SpamSettingsSummary {
  bool challenge = false;       // "SpamChallenge=1"
  bool global_list = false;     // "SpamGLActive=1"
  int32_t max_threads = 0;      // "SpamMaxThreads=", the anti-spam gate's limit
  std::string challenge_connection = "TarnollSpamChallenge";
  std::string imap_spam_folder = "Spam";  // "SpamIMAPFolder=", a mailbox's spam folder as IMAP shows it
};

struct AntivirusInfo {
  std::string definitions_date;  // at most 31 bytes
  std::string version;           // at most 63 bytes
  int32_t number = 0;
};

// The message-processing work record of message delivery (4200 bytes). The
// callers here only allocate it zeroed, pass it on and free it.
inline constexpr size_t kSmtpConnectionSize = 4200;
using SmtpConnection = std::array<std::byte, kSmtpConnectionSize>;

// The message a folder rule of "rules.dat" is evaluated for. Message
// delivery hands the store its own derived object (carrying the delivery
// context); the store only passes it on to the rules engine, which alone
// knows what it holds.
class RuleMessage {
 public:
  virtual ~RuleMessage() = default;
};

// The codes the rules engine decodes from the leading characters of a rule
// condition ("rules.dat" lines and the other rule files).
struct RuleConditionCode {
  uint8_t field = 0;     // what the condition looks at
  uint8_t op = 0;        // how it compares
  uint8_t flag_a = 0;
  uint8_t flag_b = 0;    // passed on in the condition record
};

// The 528-byte content-filter condition the rules engine evaluates: byte 6
// 0, byte 7 the field code, byte 8 the operator code, bytes 9-264 the value
// as a short text (length byte, 255 bytes), byte 265 flag_b, the rest 0.
inline constexpr size_t kFilterConditionSize = 528;
using FilterCondition = std::array<std::byte, kFilterConditionSize>;
// A condition record laid out as above; a value longer than 255 bytes is
// cut between UTF-8 characters.
FilterCondition MakeFilterCondition(uint8_t field, uint8_t op, std::string_view value, uint8_t flag_b);

// The rules engine's per-message cache for one pass over a rule file. The
// engine may hand out a derived object of its own; callers only create it
// through NewContentFilterRecord, pass it and let it go.
class ContentFilterRecord {
 public:
  virtual ~ContentFilterRecord() = default;
  bool evaluated = false;  // the message-dependent data were prepared
};

class AntiSpamServices {
 public:
  virtual ~AntiSpamServices() = default;
  // Reads (save false) or rewrites (save true) the anti-spam settings file;
  // an empty `file_name` means "spam.dat" of the anti-spam folder.
  virtual void LoadSpamSettings(std::string_view file_name, bool save) { (void)file_name, (void)save; }
  virtual SpamSettingsSummary SpamSettings() { return {}; }
  // Sets the challenge-response connection ("SpamChallengeConnection=") in
  // memory, for the next rewrite of the file (LoadSpamSettings with save).
  // The default keeps nothing.
  virtual void SetChallengeConnection(std::string_view connection) { (void)connection; }
  // The spam word database's header: `date` (local short date) and `other`.
  virtual bool GetSpamDBInfo(std::string& date, std::string& other) {
    date.clear();
    other.clear();
    return true;
  }
  // Queues for the spam indexer every message file of `folder` whose
  // recorded verdict differs from `as_spam`. The default queues nothing.
  virtual void SpamIndexFolder(SmtpConnection& connection, std::string_view folder, bool as_spam) {
    (void)connection, (void)folder, (void)as_spam;
  }
};

// The anti-virus engines as the management interface and the template
// variables reach them. The defaults: no engine runs.
class AntivirusServices {
 public:
  virtual ~AntivirusServices() = default;
  // True while the engines are started.
  virtual bool AntivirusRunning() { return false; }
  // Starts the switched-on engines; true when one runs.
  virtual bool InitAntivirus() { return false; }
  // Fills `info` (emptied first) from the engines; false when none informs.
  virtual bool GetAntivirusInfo(AntivirusInfo& info) {
    info = {};
    return false;
  }
  // Shuts the engines down; always true.
  virtual bool DoneAntivirus() { return true; }
};

class DeliveryServices {
 public:
  virtual ~DeliveryServices() = default;
  // Zeroes `status` and fills it from the POP3 component when setting 365 is
  // on and the component answers; true when a reply came.
  virtual bool GetPOP3ServiceStatus(Pop3Status& status);
  // Creates the mailbox of the new user account `record` of `domain` and
  // puts the welcome message of `messages_file` (the configuration folder's
  // "messages.dat") into it. True when the message was stored. The default
  // does nothing and answers false.
  virtual bool CreateMailboxWithWelcome(std::string_view messages_file, std::string_view domain,
                                        const UserRecord& record) {
    (void)messages_file, (void)domain, (void)record;
    return false;
  }
  // Releases the lists of a work record (and, unless `stop_after_lists`, its
  // temporary message file). The default does nothing.
  virtual void ResetConnection(SmtpConnection& connection, bool stop_after_lists) {
    (void)connection, (void)stop_after_lists;
  }
  // Converts the message files of the mailbox folder tree `mailbox_path`
  // between the flat (".tmp") and the folder-tree (".imap") forms. Answers
  // false in every case. The default converts nothing.
  virtual bool ConvertMailbox(std::string_view mailbox_path, bool from_imap, bool keep_place, bool no_inbox) {
    (void)mailbox_path, (void)from_imap, (void)keep_place, (void)no_inbox;
    return false;
  }

  // The rules engine, as the folder rules of "rules.dat" use it.
  //
  // Whether a condition on `field` needs the message's data prepared (with
  // `body` true: fields 6, 8, 11 and 12; with `body` false: every field but
  // 9, 10, 15 and 25). The default answers so.
  virtual bool ConditionNeedsMessage(uint8_t field, bool body);
  // Decodes the leading code characters of the condition `text` into
  // `code` and leaves the value in `text`. The default decodes nothing:
  // `code` all 0, `text` unchanged.
  virtual void ParseRuleCondition(std::string& text, RuleConditionCode& code) {
    (void)text;
    code = RuleConditionCode{};
  }
  // A fresh per-message cache. The default is a plain ContentFilterRecord.
  virtual std::unique_ptr<ContentFilterRecord> NewContentFilterRecord() {
    return std::make_unique<ContentFilterRecord>();
  }
  // Prepares the message-dependent data of the conditions of `rules_file`
  // for `message` in `record` (its evaluated flag set); with
  // `skip_first_item` each line loses its folder (the text up to the first
  // ";") first. The default only sets the flag.
  virtual void LoadRuleConditions(RuleMessage& message, std::string_view rules_file, ContentFilterRecord& record,
                                  bool skip_first_item) {
    (void)message, (void)rules_file, (void)skip_first_item;
    record.evaluated = true;
  }
  // True when `message` meets `condition`. The default (no rules engine)
  // is false for every condition.
  virtual bool EvaluateCondition(RuleMessage& message, const FilterCondition& condition, ContentFilterRecord& record) {
    (void)message, (void)condition, (void)record;
    return false;
  }
};

// What a change of an account does to its entry in the LDAP directory.
enum class LdapSyncMode : uint8_t {
  kAdd,     // a new account
  kModify,  // an account written over
  kDelete,  // an account removed
};

// The LDAP mirror of the accounts. The account store calls it after a
// stored write or delete while settings 214 and 109 are both on; the mirror
// itself needs no other test.
class DirectoryMirror {
 public:
  virtual ~DirectoryMirror() = default;
  // Brings the directory entry of `record` (plain, any kind) of `domain` in
  // line with the change `mode`. Failures stay inside the mirror. This base
  // does nothing; Directory() answers the networking layer's mirror
  // (store/network.h) while no other mirror is installed.
  virtual void SyncAccountToLDAP(const UserRecord& record, std::string_view domain, LdapSyncMode mode) {
    (void)record, (void)domain, (void)mode;
  }
};

AntiSpamServices& AntiSpam();
AntivirusServices& Antivirus();
DeliveryServices& Delivery();
DirectoryMirror& Directory();
// Install an implementation (nullptr restores the default); returns the previous one.
AntiSpamServices* SetAntiSpamServices(AntiSpamServices* services);
AntivirusServices* SetAntivirusServices(AntivirusServices* services);
DeliveryServices* SetDeliveryServices(DeliveryServices* services);
DirectoryMirror* SetDirectoryMirror(DirectoryMirror* mirror);

}  // namespace store
