/*
 * Scores one message and turns the score into an action. AntiSpamCheck zeroes conn.spam.score,
 * takes a settings snapshot and asks BypassBits whether to stop there. Otherwise Check::Tests,
 * inside the anti-spam gate, loads the word database and rules, reads the message once and lets
 * each test add hundredths to conn.spam.score and bits to its reasons. SpamAction then caps the
 * score and picks the action, the log line is written, and the words may be learned. Process-wide
 * switches sit in Flags(), set by SetEngineState and read by checks on other threads.
 */
#include "antispam/spam_check.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "antispam/bayes/spam_index.h"
#include "antispam/bayes/word_database.h"
#include "antispam/bayes/word_list.h"
#include "antispam/html_checks.h"
#include "antispam/parsed_message.h"
#include "antispam/rules/rule_scoring.h"
#include "antispam/rules/rule_set.h"
#include "base/files/file_unit.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "base/text/mime.h"
#include "base/unload.h"
#include "delivery/download/download_checks.h"
#include "delivery/filters/part_scan.h"
#include "delivery/list_files.h"
#include "store/accounts/account_lookup.h"
#include "store/accounts/quotas.h"
#include "store/config/config.h"
#include "store/config/locks.h"
#include "store/domains/addresses.h"
#include "store/domains/domains.h"
#include "store/log/log.h"

namespace antispam {

namespace {

// Settings record ids read here.
constexpr int32_t kSettingAntiSpamOptions = 188;  // byte 166: bit 0 per-domain/account switches, bits 2-3 the mode
constexpr int32_t kSettingContentFilters = 119;   // byte 3636
constexpr int32_t kSettingSpamLog = 351;          // byte 22839: the log's message class, bit 0 logs everything
// Fields of the account and domain records.
constexpr uint32_t kAccountSpamLevel = 767;       // account setting 67
constexpr uint32_t kAccountServices = 1294;       // account setting 72 is bit 0x20
// A set bit means off, so the test for an enabled account compares with 0.
constexpr uint8_t kAccountSpamOff = 0x20;
constexpr size_t kDomainSpamSwitch = 879;         // domain setting 17
constexpr uint8_t kSpamLogKind = 9;
constexpr size_t kReasonTextBytes = 255;

// The atomics are stored and read one by one, so a check running during SetEngineState can see
// some old and some new values. The function and its context must match, which is why those two
// share a lock instead.
struct EngineFlags {
  std::atomic<bool> active{false};
  std::atomic<bool> auto_learn_off{false};
  std::atomic<std::atomic<uint64_t>*> statistics{nullptr};
  // The host's counting function: called under the shared lock, replaced
  // under the exclusive one, so a replaced function is never called after
  // SetEngineState returned (its context may go then).
  std::shared_mutex counted_mu;
  void (*counted)(void*) = nullptr;
  void* counted_context = nullptr;
};

// Built on first use; the language makes that initialization thread-safe, so concurrent first
// calls get the same object.
EngineFlags& Flags() {
  static EngineFlags* flags = base::FreedAtUnload(new EngineFlags);
  return *flags;
}

// Callers append a file name directly to the result, so the folder has to end with its separator.
std::string SpamFolderOf(const SpamSettingsValue& value) {
  return value.spam_folder.empty() ? ResolveSpamFolder() : value.spam_folder;
}

// Adds in 64 bits and clamps, so extreme rule scores saturate at the int32 limits instead of
// wrapping round. A negative amount takes points back out.
void AddScore(delivery::Connection& conn, int64_t hundredths) {
  const int64_t sum = static_cast<int64_t>(conn.spam.score) + hundredths;
  conn.spam.score = static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

// Hundredths as points with two decimals: 1234 -> "12.34", -5 -> "-0.05".
std::string PointsText(int64_t hundredths) {
  const bool negative = hundredths < 0;
  // Adding 1 before negating keeps the most negative int64 value from overflowing. For -5: -(-5 +
  // 1) is 4, plus 1 is 5, which prints as "-0.05" with the padding zero below.
  const uint64_t v = negative ? static_cast<uint64_t>(-(hundredths + 1)) + 1 : static_cast<uint64_t>(hundredths);
  const uint64_t cents = v % 100;
  return std::string(negative ? "-" : "") + std::to_string(v / 100) + "." + (cents < 10 ? "0" : "") +
         std::to_string(cents);
}

// `text` without control characters (bytes below 32 and 127), so a log line
// stays one line whatever a peer wrote.
std::string WithoutControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 128 up would compare as negative and be dropped; the cast
    // keeps them, so UTF-8 text survives.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 32 && u != 127) out += c;
  }
  return out;
}

// 0 logs nothing, an odd value logs each checked message, and an even one such as 2 logs spam
// only.
bool SpamLogOn(uint8_t log, bool is_spam) { return log != 0 && (is_spam || (log & 1) != 0); }

void WriteSpamLog(const delivery::Connection& conn, uint16_t reasons, uint32_t bypass_bits, uint16_t action,
                  uint8_t log) {
  store::WriteLog(static_cast<uint32_t>(gettid()), kSpamLogKind, "SYSTEM",
                  SpamLogText(conn, reasons, bypass_bits, action), log);
}

// Whether anti-spam applies to the recipient at conn.current_recipient.
bool EnabledForCurrent(const delivery::Connection& conn, const store::UserRecord* account) {
  const std::string address = base::StrIndex(conn.recipients, conn.current_recipient, ';');
  store::UserRecord found_record;
  bool found = account != nullptr;
  // A record passed in spares the lookup. found_record is declared outside this block because
  // account points to it until the end of the function.
  if (!found) {
    found = store::FindUserByAddress(address, found_record, true);
    account = &found_record;
  }
  std::string domain = store::AddressDomainPart(address);
  // An address without a domain part is judged by the first domain entry.
  if (domain.empty()) domain = store::GetDomainEntryName(0);
  store::DomainRecord domain_record{};
  const int32_t index = store::LookupDomainIndex(domain, true);
  // An unknown or unreadable domain gets a zeroed record, so its switch reads as off.
  if (index < 0 || !store::ReadDomainRecord(domain_record, index)) domain_record.fill(std::byte{0});
  const bool d = domain_record[kDomainSpamSwitch] != std::byte{0};
  // Off for an unknown address and for any account that is not a user account, whatever its
  // service bits say.
  const bool u = found && account->Kind() == store::kUserAccount &&
                 (account->GetByte(kAccountServices) & kAccountSpamOff) == 0;
  // The mode is taken from bits 2-3: a byte of 0x08 gives 2, the account's switch alone.
  switch ((store::SettingByte(kSettingAntiSpamOptions) >> 2) & 3) {
    case 0: return d == u;
    case 1: return d;
    case 2: return u;
    default: return false;
  }
}

// The spam level of the first recipient's account (0 without one).
uint8_t AccountSpamLevel(const delivery::Connection& conn) {
  store::UserRecord r;
  if (!store::FindUserByAddress(base::StrIndex(conn.recipients, 0, ';'), r, true)) return 0;
  return r.GetByte(kAccountSpamLevel);
}

// The size in kilobytes the bypass compares: the context's, or the file's
// when the caller did not set it (a downloaded message).
int64_t MessageKilobytes(const delivery::Connection& conn) {
  int64_t size = conn.message_size;
  // A failed size lookup (negative) counts as 0. The division below rounds down, so 2047 bytes are
  // 1 kilobyte.
  if (size <= 0 && !conn.message_file.empty()) size = std::max<int64_t>(base::GetFileSizeByName(conn.message_file), 0);
  return size / 1024;
}

// The state of one check: the snapshots it began with, and the message as
// it read it.
struct Check {
  delivery::Connection& conn;
  delivery::ContentFilterRecord& rec;
  std::shared_ptr<const SpamSettingsValue> value;
  const SpamSettings& s;
  std::shared_ptr<WordDatabase> db;          // the word database of this check, once taken
  std::shared_ptr<const RuleSet> rules;      // the rule set of this check, once taken
  ParsedMessage message;                     // the one reading of the message
  bool has_words = false;                    // the reading was made: its word list is the check's
  CharsetState charset_state;
  int32_t bayes_score = 0;
  bool html_hit = false;
  uint16_t reasons = 0;

  // Members initialize in declaration order, so value already holds the snapshot when s binds to
  // it. The shared pointer then keeps s valid for the whole check, even if the settings are
  // replaced meanwhile.
  Check(delivery::Connection& c, delivery::ContentFilterRecord& r, std::shared_ptr<const SpamSettingsValue> v)
      : conn(c), rec(r), value(std::move(v)), s(value->settings) {}

  // Kilobytes to bytes, multiplied in 64 bits: a negative setting gives 0, and 3000000 would pass
  // the int32 range and gives INT32_MAX.
  int32_t TextLimit() const {
    return static_cast<int32_t>(std::clamp<int64_t>(int64_t{s.spam_max_text} * 1024, 0, INT32_MAX));
  }

  // Reads the message once for every test, and for the content filters'
  // scan of its record: the words, part counts and charset marks, the form
  // tests' texts, and what the rules need.
  void Read() {
    ParseOptions options;
    options.settings = &s;
    options.rule_texts = false;
    // The rule set adds what its scoring needs to the options, so rules has to be taken before
    // Read is called.
    if (rules) AddScoringNeeds(options, *rules, TextLimit());
    std::unique_ptr<delivery::PartScan> scan = delivery::PartScan::Begin(conn, rec);
    has_words = true;
    message = ParseMessage(conn.message_file, options, scan.get());
  }

  bool BayesTest() {
    // Without a database there is no hit, and bayes_value keeps its earlier value.
    if (!db) return false;
    const double p = ComputeSpamScore(message.words, *db, s.spam_bayesian_ignore_missing);
    // Stored in ten-thousandths, truncated: 0.98765 becomes 9876. The threshold below is compared
    // with the untruncated p.
    conn.spam.bayes_value = static_cast<uint32_t>(std::clamp(std::trunc(p * 10000), 0.0, 10000.0));
    return p >= s.SpamPercentageFraction();
  }

  bool RuleEngineCheck() {
    if (!rules) return false;
    ScoringFacts facts;
    // Bayes counts in the rules only once its database has learned enough
    // mail; until then its 0.5 would hit BAYES_50 in every message.
    facts.bayes_in_use = s.spam_bayesian && db != nullptr && LearnedEnoughForRules(*db);
    facts.text_limit = TextLimit();
    // Taken from the stored value, so BayesTest has to run before this.
    facts.bayes_probability = conn.spam.bayes_value / 10000.0;
    facts.html_parts = message.html_parts;
    facts.text_parts = message.plain_parts;
    facts.charset = s.skip_indexing_for_charsets.empty() ? std::string() : base::NormalizeCharsetName(message.charset);
    facts.sender = conn.sender;
    facts.helo = conn.helo_name;
    facts.label = conn.message_id.empty() ? conn.message_file : conn.message_id;
    const ScoreOutcome out = ScoreMessage(message, conn.message_file, facts, s.spam_assassin_reporting, rules);
    // The points join the message's total, but the hit returned below depends on the engine's own
    // total against its own threshold.
    AddScore(conn, ScoreHundredths(out.total));
    return out.total >= rules->settings.required_hits;
  }

  // The tests, run inside the gate.
  void Tests(bool& auto_learn) {
    // What this check scores with, whatever a reload brings meanwhile.
    if (s.spam_bayesian) db = EnsureWordDatabase();
    if (s.spam_assassin_enabled) rules = RulesForSettings(*value);
    // Has to be set before Read, which hands rec to the part scan.
    rec.UseGlobalFilters = store::SettingOn(kSettingContentFilters);
    Read();
    CharsetTestBeforeScan(conn, s, message, charset_state);
    // BayesTest stands before the no-tag switch on purpose: it fills bayes_value for the rule
    // engine even when its hit is not to count.
    if (s.spam_bayesian && BayesTest() && !s.spam_bayesian_no_tag) {
      reasons |= kReasonBayes;
      bayes_score = BayesScoreHundredths(conn.spam.bayes_value / 10000.0, s.spam_percentage);
      AddScore(conn, bayes_score);
    }
    CharsetTestsAfterScan(conn, s, message, charset_state);
    if (charset_state.reason) reasons |= kReasonCharset;
    // Tests only ever turns learning off; it never enables it against the setting.
    if (charset_state.no_learning) auto_learn = false;
    // Messages without an HTML part skip the form tests unless blank mail is to be examined.
    if ((message.html_parts > 0 || s.spam_blank_mail) && HTMLChecks(conn, s, message)) {
      html_hit = true;
      reasons |= kReasonBody;
    }
    // Unless spam_assassin_marked is set, the rules run only while the score is below the spam
    // threshold: with a threshold of 5 points, a message at 650 hundredths skips them.
    if (s.spam_assassin_enabled && (s.spam_assassin_marked || ScoreHundredths(s.sa_score_value) > conn.spam.score)) {
      // The rule engine gets the probability as a fact of its own, so the Bayes points come out
      // first or they would count twice. bayes_score is 0 when Bayes did not hit.
      if (s.spam_bayesian) AddScore(conn, -int64_t{bayes_score});
      if (RuleEngineCheck()) reasons |= kReasonRuleEngine;
    }
  }
};

}  // namespace

void SetEngineState(const EngineState& state) {
  EngineFlags& f = Flags();
  f.active.store(state.active, std::memory_order_release);
  f.auto_learn_off.store(state.auto_learn_off, std::memory_order_release);
  f.statistics.store(state.spam_statistics, std::memory_order_release);
  {
    // Waits for calls in progress to end, which is what lets the host release the old context once
    // SetEngineState returns.
    std::unique_lock lock(f.counted_mu);
    f.counted = state.spam_counted;
    f.counted_context = state.spam_counted_context;
  }
  if (state.word_database_reload) RequestWordDatabaseReload();
}

EngineState CurrentEngineState() {
  EngineFlags& f = Flags();
  EngineState s;
  s.active = f.active.load(std::memory_order_acquire);
  s.auto_learn_off = f.auto_learn_off.load(std::memory_order_acquire);
  s.spam_statistics = f.statistics.load(std::memory_order_acquire);
  // One lock covers both reads, so the function and context returned belong together.
  std::shared_lock lock(f.counted_mu);
  s.spam_counted = f.counted;
  s.spam_counted_context = f.counted_context;
  return s;
}

void CountSpamMessage() {
  EngineFlags& f = Flags();
  // Loaded once into a local, so a concurrent SetEngineState cannot turn it null between test and
  // use.
  if (std::atomic<uint64_t>* counter = f.statistics.load(std::memory_order_acquire)) {
    counter->fetch_add(1, std::memory_order_relaxed);
  }
  std::shared_lock lock(f.counted_mu);
  // Runs with the shared lock held, so the host's function must not call SetEngineState: that
  // would wait for this very lock.
  if (f.counted != nullptr) f.counted(f.counted_context);
}

uint32_t BypassBits(delivery::Connection& conn, const SpamSettingsValue& value) {
  const SpamSettings& s = value.settings;
  // The first three tests read only flags; list files, addresses and accounts are consulted after
  // them, and an early return spares that work.
  if (!Flags().active.load(std::memory_order_acquire)) return kBypassEngineOff;
  if (conn.spam.is_genuine) return kBypassGenuine;
  if (s.bypass_local_ips && (conn.trusted_ip || conn.authenticated)) return kBypassLocalClient;
  if (s.outgoing_rules == 1 && !store::IsLocalAddressList(conn.recipients, conn.recipient_count, false)) {
    return kBypassOutgoing;
  }
  // A limit of 0 or less disables the test. With a limit of 100, 102400 bytes bypass and 102399
  // (99 kilobytes) do not.
  if (s.ignore_messages_larger > 0 && MessageKilobytes(conn) >= s.ignore_messages_larger) return kBypassSize;
  // The call answers "not in the list", so false is the match.
  if (!delivery::NotInListFile(conn, SpamFolderOf(value) + "spambypass.dat", "")) return kBypassList;
  if (s.spam_bypass_non_users && conn.recipient_count == 1 && conn.non_user_recipient) return kBypassNonUser;
  if ((store::SettingByte(kSettingAntiSpamOptions) & 1) != 0 && !AntiSpamEnabledFor(conn, nullptr, true)) {
    return kBypassNoRecipient;
  }
  return 0;
}

int32_t BayesScoreHundredths(double p, int32_t spam_percentage) {
  // NaN would fail the comparison below and fall into the lower branch, so non-finite values end
  // here.
  if (!std::isfinite(p)) return 0;
  const double p0 = spam_percentage / 100.0;
  double points;
  if (p >= p0) {
    // With a threshold of 50 percent, p = 0.75 gives 3 + 0.25 x 7 / 0.5 = 6.5 points (650), and p
    // = 0.25 gives 3 x 0.25 / 0.5 = 1.5 points (150). Both forms meet at 3 points, so the curve
    // has no jump at the threshold.
    points = p0 >= 1 ? 10.0 : 3 + (p - p0) * (10 - 3) / (1 - p0);
  } else {
    points = 3 * p / p0;  // p0 > p >= 0 here, so p0 > 0
  }
  return ScoreHundredths(points);
}

uint16_t SpamAction(delivery::Connection& conn, const SpamSettings& s) {
  // The cap is already in hundredths, while the thresholds below are points and need converting.
  // Capping comes first, so a threshold above the cap is never reached: with a cap of 1000, a
  // delete score of 12 points has no effect.
  if (conn.spam.score > s.spam_assassin_max_score) conn.spam.score = s.spam_assassin_max_score;
  const int32_t x = conn.spam.score;
  uint16_t action = kActionNone;
  // Severest first. A switched-off action falls through to the next: a score past all three
  // thresholds with delete off is quarantined.
  if (s.sa_delete && x >= ScoreHundredths(s.sa_delete_score)) {
    action = kActionDelete;
  } else if (s.sa_quarantine && x >= ScoreHundredths(s.sa_quarantine_score)) {
    action = kActionQuarantine;
  } else if (s.sa_score && x >= ScoreHundredths(s.sa_score_value)) {
    action = kActionSpam;
  }
  // Limited to one recipient because the action applies to the whole message, and recipients could
  // have different levels.
  if (action <= kActionSpam && s.spam_custom_users && (store::SettingByte(kSettingAntiSpamOptions) & 1) != 0 &&
      conn.recipient_count == 1) {
    const int32_t levels[] = {s.spam_custom_low, s.spam_custom_medium, s.spam_custom_high};
    const uint8_t level = AccountSpamLevel(conn);
    // Other levels keep the action found above. Levels are whole points: level 2 with a medium
    // value of 5 marks spam from 500 on, and can thus raise none to spam as well as lower spam to
    // none.
    if (level >= 1 && level <= 3) {
      action = int64_t{x} >= int64_t{levels[level - 1]} * 100 ? kActionSpam : kActionNone;
    }
  }
  return action;
}

bool AntiSpamEnabledFor(delivery::Connection& conn, const store::UserRecord* account, bool any_recipient) {
  if (!any_recipient) return EnabledForCurrent(conn, account);
  // EnabledForCurrent finds its recipient through this field, so the loop moves it and the old
  // value is put back afterwards.
  const uint16_t kept = conn.current_recipient;
  bool enabled = false;
  for (uint16_t i = 0; i < conn.recipient_count && !enabled; ++i) {
    conn.current_recipient = i;
    // The same account serves each recipient, so asking about any recipient of several calls for
    // null here, as BypassBits passes.
    enabled = EnabledForCurrent(conn, account);
  }
  conn.current_recipient = kept;
  return enabled;
}

std::string BuildSpamReason(uint16_t reasons, const delivery::Connection* conn, uint32_t bypass_bits) {
  struct Word {
    uint16_t bit;
    std::string_view word;
  };
  // The order here is the order of the output. Bayes and Body with a bayes_value of 9876 and a
  // tests byte of 3 give "Bayes=98.76,Body=03".
  static constexpr Word kWords[] = {
      {kReasonRuleEngine, "SpamAssassin"}, {kReasonBayes, "Bayes"},           {kReasonBody, "Body"},
      {kReasonCharset, "Charset"},         {kReasonStaticFilter, "StaticFilter"},
      {kReasonContentFilter, "ContentFilter"}, {kReasonAntiSpam, "AntiSpam"}, {kReasonBlockList, "BW"},
      {kReasonAntiVirus, "AntiVirus"},     {kReasonBypass, "Bypass"},
  };
  std::string text;
  for (const Word& w : kWords) {
    if ((reasons & w.bit) == 0) continue;
    text += w.word;
    if (conn != nullptr) {
      switch (w.bit) {
        case kReasonRuleEngine: text += "=" + PointsText(conn->spam.score); break;
        // Ten-thousandths of a probability are hundredths of a percent, so the points format
        // prints the percentage.
        case kReasonBayes: text += "=" + PointsText(conn->spam.bayes_value); break;
        case kReasonBody: text += "=" + base::IntToHexStr(static_cast<int32_t>(conn->spam.tests & 0xFF)); break;
        case kReasonCharset:
          text += "=" + base::IntToHexStr(static_cast<int32_t>((conn->spam.tests >> 8) & 0xFF));
          break;
        case kReasonBypass: text += "=" + base::IntToHexStr(static_cast<int32_t>(bypass_bits)); break;
        default: break;
      }
    }
    text += ",";
  }
  if (!text.empty()) text.pop_back();
  if (text.size() > kReasonTextBytes) text.resize(kReasonTextBytes);
  return text;
}

std::string_view SpamActionWord(uint16_t action) {
  // Indexed by the action value, so the order must follow the kAction constants.
  static constexpr std::string_view kWords[] = {"NONE", "SPAM", "QUARANTINE", "DELETE", "BYPASS"};
  return action < std::size(kWords) ? kWords[action] : std::string_view();
}

std::string SpamLogText(const delivery::Connection& conn, uint16_t reasons, uint32_t bypass_bits, uint16_t action) {
  // Only these three texts come from the peer; the rest of the line is built here and needs no
  // filtering.
  return WithoutControls(conn.message_id) + " '" + WithoutControls(base::StrIndex(conn.sender, 0, ';')) + "' '" +
         WithoutControls(base::StrIndex(conn.recipients, 0, ';')) + "' score " + PointsText(conn.spam.score) +
         " reason [" + BuildSpamReason(reasons, &conn, bypass_bits) + "] action " +
         std::string(SpamActionWord(action));
}

void AntiSpamCheck(delivery::Connection& conn, delivery::ContentFilterRecord& rec) {
  // Reset ahead of the bypass test, so a bypassed message is logged with 0.00 and not with an
  // earlier score.
  conn.spam.score = 0;
  Check check(conn, rec, CurrentSpamSettings());
  const SpamSettings& s = check.s;
  bool auto_learn = s.auto_indexing;
  const uint8_t log = store::SettingByte(kSettingSpamLog);

  const uint32_t bypass = BypassBits(conn, *check.value);
  if (bypass != 0) {
    // Bypass lines need bit 0 of the setting. The bypass reason goes only into the line;
    // conn.spam.reasons stays as it was.
    if ((log & 1) != 0) WriteSpamLog(conn, conn.spam.reasons | kReasonBypass, bypass, kActionBypass, log);
    return;
  }

  {
    // Held for the tests alone: the guard's scope ends before the action, the log and learning, so
    // those do not occupy a scoring place.
    store::GateGuard gate(store::kGateAntiSpam);
    try {
      // Reasons and points gathered before an exception stay. If the HTML tests throw after a
      // Bayes hit, the Bayes points count and the rule engine is not run.
      check.Tests(auto_learn);
    } catch (...) {
      // The score gathered so far decides.
    }
  }

  // Comes before the log line because it may lower the score to the cap, and the line shows the
  // capped one.
  conn.spam.action = SpamAction(conn, s);
  conn.spam.is_spam = conn.spam.action != kActionNone;
  // Joined to the bits already there, so reasons set before this check are kept.
  conn.spam.reasons |= check.reasons;
  if (SpamLogOn(log, conn.spam.is_spam)) WriteSpamLog(conn, conn.spam.reasons, 0, conn.spam.action, log);

  // Runs for each message that was not bypassed, even when nothing will be learned from it.
  RollIndexDay();
  // With the Bayesian test off, the check took no database, so learning asks for the loaded one
  // and is skipped if there is none.
  std::shared_ptr<WordDatabase> db = check.db ? check.db : LoadedWordDatabase();
  if (db && check.has_words && auto_learn && !Flags().auto_learn_off.load(std::memory_order_acquire)) {
    (void)AutoLearnMessage(conn, check.message.words, check.html_hit, *check.value, db);
  }
}

}  // namespace antispam
