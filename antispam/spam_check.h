// spam_check.h - the anti-spam check of one message: whether it bypasses
// the checks, its score (charset tests, the Bayesian classifier and its
// curve, the HTML tests, the rule engine), the action chosen from the
// score, the log line and auto-learning; the per-recipient anti-spam
// switch and the reason words of "%%SpamReason%%".
//
// The check only scores while the process that hosts the engine has
// switched it on: nothing in the libraries does so by itself. A host (and
// a benchmark) does:
//
//   antispam::InstallAntiSpam();                      // the library does this at start, and
//                                                     // installs antispam::SpamChecks in the seam
//   antispam::EngineState state;
//   state.active = true;                              // AntiSpamActive
//   antispam::SetEngineState(state);
//   delivery::ContentFilterRecord rec;                // handed on to the content filters
//   delivery::TheContentChecks().AntiSpamCheck(conn, rec);
//   if (conn.spam.is_spam) ... conn.spam.action, conn.spam.score (hundredths)
//   bool deleted = false, held = false;               // the actions (spam_finish.h)
//   bool goes_on = delivery::TheContentChecks().AntiSpamFinish(conn, deleted, held);
//
// While the engine is off every check ends at bypass bit 0x1 and, with bit
// 0 of the log setting (id 351) on, logs "... score 0.00 reason
// [Bypass=01] action BYPASS".
//
// Policies for the whole file:
// - One check reads one snapshot of the anti-spam settings, the word
//   database and the rule set it began with; a reload (SetEngineState's
//   word_database_reload, a new "spam.dat", changed rule files) serves the
//   checks that begin after it.
// - The message is outside input: it is read once (parsed_message.h), under
//   the MIME walk's limits, for every test: the words, the charset marks,
//   the form tests, the rule engine and DomainKeys; the same walk runs the
//   content filters' part scan of the scan record. Nothing here throws; a
//   failure inside the tests ends them, and the score gathered so far
//   decides.
// - Thread-safe: checks run on any number of threads; the anti-spam gate
//   (store::kGateAntiSpam, "SpamMaxThreads") bounds how many score at once;
//   the day roll and learning run under lkAntiSpam. Each context belongs to
//   one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "antispam/spam_settings.h"
#include "delivery/connection.h"
#include "delivery/filters/content_filters.h"
#include "store/accounts/account_record.h"

namespace antispam {

// What the hosting process tells the engine. Defaults: all off.
struct EngineState {
  bool active = false;          // the engine runs in this process (AntiSpamActive)
  bool auto_learn_off = false;  // auto-learning is suppressed in this process
  // Once: the next Bayesian test loads "spam.db" again (what was learned
  // in memory is dropped). Checks already running keep their database.
  bool word_database_reload = false;
  // The host's spam counter, raised by the finish for each spam message
  // (CountSpamMessage); null: no statistics. Not owned; it must outlive
  // every check, or be replaced by another SetEngineState first.
  std::atomic<uint64_t>* spam_statistics = nullptr;
  // Or besides it: a function of the host raised with `spam_counted_context`
  // for each spam message, on the checking thread (a C host's counter).
  // Once SetEngineState has replaced it, it is never called again.
  void (*spam_counted)(void* context) = nullptr;
  void* spam_counted_context = nullptr;
};

// Sets the engine state of the process. Any thread, any time: checks that
// run take the new state at their next step that reads it.
void SetEngineState(const EngineState& state);
// The state in force (word_database_reload always reads false: it is
// consumed by SetEngineState).
EngineState CurrentEngineState();
// Raises the host's spam counter by 1 and calls its function, each when set.
void CountSpamMessage();

// Bypass bits, tested in this order; the first that holds is the only one
// set (so a message logged while the engine is off shows "Bypass=01").
inline constexpr uint32_t kBypassEngineOff = 0x1;
inline constexpr uint32_t kBypassGenuine = 0x2;        // a bypass list of the message rules matched
inline constexpr uint32_t kBypassLocalClient = 0x4;    // BypassLocalIPs and a trusted or authenticated client
inline constexpr uint32_t kBypassOutgoing = 0x8;       // OutgoingRules 1 and a recipient outside the local domains
inline constexpr uint32_t kBypassSize = 0x10;          // IgnoreMessagesLarger reached
inline constexpr uint32_t kBypassList = 0x20;          // "spambypass.dat" of the spam folder matched
inline constexpr uint32_t kBypassNonUser = 0x40;       // SpamBypassNonUsers and the one recipient is no user
inline constexpr uint32_t kBypassNoRecipient = 0x80;   // setting 188 bit 0 and anti-spam off for every recipient

// Reason bits of SpamVerdict::reasons (Connection::spam).
inline constexpr uint16_t kReasonRuleEngine = 0x1;
inline constexpr uint16_t kReasonBayes = 0x2;
inline constexpr uint16_t kReasonBody = 0x4;
inline constexpr uint16_t kReasonCharset = 0x8;
inline constexpr uint16_t kReasonStaticFilter = 0x10;
inline constexpr uint16_t kReasonContentFilter = 0x20;
inline constexpr uint16_t kReasonAntiSpam = 0x40;
inline constexpr uint16_t kReasonBlockList = 0x80;
inline constexpr uint16_t kReasonAntiVirus = 0x100;
inline constexpr uint16_t kReasonBypass = 0x200;

// Actions (SpamVerdict::action); kActionBypass is only a log word.
inline constexpr uint16_t kActionNone = 0;
inline constexpr uint16_t kActionSpam = 1;
inline constexpr uint16_t kActionQuarantine = 2;
inline constexpr uint16_t kActionDelete = 3;
inline constexpr uint16_t kActionBypass = 4;

// Scores the message of `conn` (see the file comment): conn.spam (score,
// bayes_value, reasons, tests, action and is_spam) carries the outcome.
// Unless the message bypassed the checks, `rec` is the scan record of the
// message (UseGlobalFilters from setting 119, its part conditions scanned
// in the check's reading of the message, the part counts), ready for the
// content filters. A bypassed message leaves `rec` and every field of
// conn.spam but its score (0) as they were.
void AntiSpamCheck(delivery::Connection& conn, delivery::ContentFilterRecord& rec);

// The bypass bit of the message under `settings` (0 when it is checked).
// conn.current_recipient is the same afterwards.
uint32_t BypassBits(delivery::Connection& conn, const SpamSettingsValue& settings);

// The Bayesian score in hundredths for the probability `p` (0..1) with the
// threshold `spam_percentage` (whole percent, P0 = spam_percentage / 100):
// 100 x (3 + (p - P0) x 7 / (1 - P0)) for p >= P0 (3 at P0 to 10 at 1),
// 100 x 3 p / P0 below it, truncated. With P0 of 1 or more, p >= P0 gives
// 1000; with P0 of 0 or less every p takes the first form. Never divides
// by zero.
int32_t BayesScoreHundredths(double p, int32_t spam_percentage);

// The action for conn.spam.score under `settings`, after capping the score
// at SpamAssassinMaxScore (the cap stays in conn.spam.score): delete,
// quarantine, spam or none by their switches and thresholds; then, for
// one recipient with SpamCustomUsers and setting 188 bit 0, the account's
// spam level (1 low, 2 medium, 3 high) decides between spam and none -
// a quarantine or delete is never lowered.
uint16_t SpamAction(delivery::Connection& conn, const SpamSettings& settings);

// Whether anti-spam applies to the recipient at conn.current_recipient
// (`any_recipient` false) or to at least one recipient (true; false with
// none). `account` is the recipient's account record, or null to look it
// up. By bits 2-3 of setting 188: 0 the domain switch (domain setting 17)
// equals the account's (a user account without ServicesAccess bit 0x20),
// 1 the domain switch, 2 the account's, 3 never. conn.current_recipient is
// the same afterwards.
bool AntiSpamEnabledFor(delivery::Connection& conn, const store::UserRecord* account, bool any_recipient);

// The reason words of `reasons` in bit order, joined by ",", at most 255
// bytes: "SpamAssassin=" score, "Bayes=" probability in percent,
// "Body=" / "Charset=" the first / second byte of spam.tests in hex,
// "StaticFilter", "ContentFilter", "AntiSpam", "BW", "AntiVirus",
// "Bypass=" `bypass_bits` in hex. Without `conn` the value parts are
// empty. Hex is upper case with an even number of digits.
std::string BuildSpamReason(uint16_t reasons, const delivery::Connection* conn, uint32_t bypass_bits);

// "NONE", "SPAM", "QUARANTINE", "DELETE", "BYPASS"; "" for other values.
std::string_view SpamActionWord(uint16_t action);

// The text of the check's log line: "ID 'SENDER' 'RECIPIENT' score S
// reason [REASONS] action WORD" with the message id, the first items of the
// sender and recipient lists (control characters removed from the three)
// and the score in points with two decimals.
std::string SpamLogText(const delivery::Connection& conn, uint16_t reasons, uint32_t bypass_bits, uint16_t action);

}  // namespace antispam
