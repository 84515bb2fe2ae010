/*
 * Reads and writes the anti-spam settings as "Key=Value" lines and holds the one set of values in
 * force for the process. A single table ties each key to a value type and a struct member, and
 * both parsing and formatting walk it, so the two directions stay in step. Readers get a shared
 * pointer to an immutable snapshot. Changes copy that snapshot, alter the copy and publish it as a
 * new one, under a lock that keeps loaders and setters from overlapping. A write is refused when
 * it would replace a file whose content was not read first.
 */
#include "antispam/spam_settings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/ascii.h"
#include "base/files/atomic_file.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "base/unload.h"
#include "store/config/config.h"

namespace antispam {

using S = SpamSettings;
using T = SpamValueType;

// The row order is the order of keys in a written file. The type and the member pointer of a row
// must agree, because Convert and Format pick the pointer by type with std::get, which throws on a
// mismatch. More rows than kSpamKeyCount do not compile, while fewer would leave value-initialised
// rows at the end.
const std::array<SpamKey, kSpamKeyCount> kSpamKeys = {{
    {"SpamBayesian", T::kSwitch, &S::spam_bayesian},
    {"SpamBayesianNoTag", T::kSwitch, &S::spam_bayesian_no_tag},
    {"SpamBayesianIgnoreMissing", T::kSwitch, &S::spam_bayesian_ignore_missing},
    {"SpamPercentage", T::kPercent, &S::spam_percentage},
    {"AddSubject", T::kSwitch, &S::add_subject},
    {"AddSubjectString", T::kText, &S::add_subject_string},
    {"OutgoingRules", T::kByte, &S::outgoing_rules},
    {"AutoIndexing", T::kSwitch, &S::auto_indexing},
    {"IndexGenuinePercentage", T::kInteger, &S::index_genuine_percentage},
    {"IndexSpamPercentage", T::kInteger, &S::index_spam_percentage},
    {"ArchiveIndexedMessages", T::kSwitch, &S::archive_indexed_messages},
    {"IgnoreMessagesLarger", T::kInteger, &S::ignore_messages_larger},
    {"MessageBalance", T::kInteger, &S::message_balance},
    {"MaxIndexMessagesPerDay", T::kInteger, &S::max_index_messages_per_day},
    {"IndexUsers", T::kList, &S::index_users},
    {"BypassLocalIPs", T::kSwitch, &S::bypass_local_ips},
    {"WordStopList", T::kList, &S::word_stop_list},
    {"UseSpamFolder", T::kSwitch, &S::use_spam_folder},
    {"DeleteSpamMailOlder", T::kInteger, &S::delete_spam_mail_older},
    {"SpamUseIMAP", T::kSwitch, &S::spam_use_imap},
    {"SpamBypassNonUsers", T::kSwitch, &S::spam_bypass_non_users},
    {"SpamCustomUsers", T::kSwitch, &S::spam_custom_users},
    {"SpamIMAPFolder", T::kText, &S::spam_imap_folder},
    {"SpamCustomLow", T::kInteger, &S::spam_custom_low},
    {"SpamCustomMedium", T::kInteger, &S::spam_custom_medium},
    {"SpamCustomHigh", T::kInteger, &S::spam_custom_high},
    {"SpamMaxThreads", T::kInteger, &S::spam_max_threads},
    {"SkipIndexingForCharsets", T::kCharsets, &S::skip_indexing_for_charsets},
    {"CharsetSpam", T::kSwitch, &S::charset_spam},
    {"MissingCharset", T::kSwitch, &S::missing_charset},
    {"SpamUpdate", T::kSwitch, &S::spam_update},
    {"SpamUpdateDays", T::kByte, &S::spam_update_days},
    {"SpamUpdateTime", T::kTime, &S::spam_update_time},
    {"SpamUseCustomDB", T::kSwitch, &S::spam_use_custom_db},
    {"SpamUpdateURL", T::kText, &S::spam_update_url},
    {"SpamUpdateProxy", T::kText, &S::spam_update_proxy},
    {"SpamFilterRecords", T::kText, &S::spam_filter_records},
    {"SpamHTMLPartsOnly", T::kSwitch, &S::spam_html_parts_only},
    {"SpamHTMLExternalURL", T::kSwitch, &S::spam_html_external_url},
    {"SpamHTMLNoText", T::kSwitch, &S::spam_html_no_text},
    {"SpamHTMLScript", T::kSwitch, &S::spam_html_script},
    {"SpamHTMLEqual", T::kSwitch, &S::spam_html_equal},
    {"SpamBlankMail", T::kSwitch, &S::spam_blank_mail},
    {"SpamHTMLOtherFilters", T::kText, &S::spam_html_other_filters},
    {"SpamChallenge", T::kSwitch, &S::spam_challenge},
    {"SpamChallengeAddOutgoing", T::kSwitch, &S::spam_challenge_add_outgoing},
    {"SpamChallengeMarked", T::kSwitch, &S::spam_challenge_marked},
    {"SpamChallengeUnMarked", T::kSwitch, &S::spam_challenge_unmarked},
    {"SpamChallengeManual", T::kSwitch, &S::spam_challenge_manual},
    {"SpamChallengeExpires", T::kInteger, &S::spam_challenge_expires},
    {"SpamChallengeURL", T::kText, &S::spam_challenge_url},
    {"SpamChallengeConnection", T::kText, &S::spam_challenge_connection},
    {"SpamChallengeEmailFrom", T::kText, &S::spam_challenge_email_from},
    {"SpamChallengeMailFrom", T::kText, &S::spam_challenge_mail_from},
    {"SpamChallengePerc", T::kSwitch, &S::spam_challenge_perc},
    {"SpamChallengeSpam", T::kInteger, &S::spam_challenge_spam},
    {"SpamChallengeGenuine", T::kInteger, &S::spam_challenge_genuine},
    {"SpamChallengeSeparateUsers", T::kSwitch, &S::spam_challenge_separate_users},
    {"SpamChallengeSAPerc", T::kSwitch, &S::spam_challenge_sa_perc},
    {"SpamChallengeSASpam", T::kInteger, &S::spam_challenge_sa_spam},
    {"SpamChallengeSAGenuine", T::kInteger, &S::spam_challenge_sa_genuine},
    {"SpamChallengeGroupWare", T::kSwitch, &S::spam_challenge_groupware},
    {"SpamChallengeSendOnce", T::kSwitch, &S::spam_challenge_send_once},
    {"SpamChallengeFont", T::kText, &S::spam_challenge_font},
    {"SpamChallengeFontSize", T::kInteger, &S::spam_challenge_font_size},
    {"SpamAssassinEnabled", T::kSwitch, &S::spam_assassin_enabled},
    {"SpamAssassinMarked", T::kSwitch, &S::spam_assassin_marked},
    {"SpamAssassinRulesPath", T::kText, &S::spam_assassin_rules_path},
    {"SpamAssassinReporting", T::kSwitch, &S::spam_assassin_reporting},
    {"SpamAssassinNoCustom", T::kSwitch, &S::spam_assassin_no_custom},
    {"SpamAssassinMaxScore", T::kPoints, &S::spam_assassin_max_score},
    {"SpamMaxText", T::kInteger, &S::spam_max_text},
    {"SAScore", T::kSwitch, &S::sa_score},
    {"SAQuarantine", T::kSwitch, &S::sa_quarantine},
    {"SAQuarantineScore", T::kDecimal, &S::sa_quarantine_score},
    {"SADelete", T::kSwitch, &S::sa_delete},
    {"SADeleteScore", T::kDecimal, &S::sa_delete_score},
    {"SAScoreValue", T::kDecimal, &S::sa_score_value},
    {"QuarantineAddress", T::kText, &S::quarantine_address},
    {"SpamGLActive", T::kSwitch, &S::spam_gl_active},
    {"SpamGLAllow", T::kInteger, &S::spam_gl_allow},
    {"SpamGLPending", T::kInteger, &S::spam_gl_pending},
    {"SpamGLAuthorized", T::kInteger, &S::spam_gl_authorized},
    {"CharsetSpamScore", T::kDecimal, &S::charset_spam_score},
    {"MissingCharsetScore", T::kDecimal, &S::missing_charset_score},
    {"SpamHTMLPartsOnlyScore", T::kDecimal, &S::spam_html_parts_only_score},
    {"SpamHTMLExternalURLScore", T::kDecimal, &S::spam_html_external_url_score},
    {"SpamHTMLNoTextScore", T::kDecimal, &S::spam_html_no_text_score},
    {"SpamHTMLScriptScore", T::kDecimal, &S::spam_html_script_score},
    {"SpamHTMLEqualScore", T::kDecimal, &S::spam_html_equal_score},
    {"SpamHTMLOtherFiltersScore", T::kDecimal, &S::spam_html_other_filters_score},
    {"SpamBlankMailScore", T::kDecimal, &S::spam_blank_mail_score},
}};

namespace {

// Blanks and every other byte up to 32 (no item of a list holds one, and
// a value's ends are trimmed of them when it is read back).
std::string WithoutBlanks(std::string_view v) {
  std::string out;
  for (char c : v) {
    // The cast matters where char is signed: a byte of 128 or more would be negative there,
    // compare as below 32 and be lost from UTF-8 text.
    if (static_cast<unsigned char>(c) > 32) out += c;
  }
  return out;
}

// Lower case, blanks removed, wrapped in ";"; "" when no item is left.
std::string WrapList(std::string_view v) {
  // " A; b" becomes ";a;b;". Semicolons already in the value are kept, so "a;b;" becomes ";a;b;;".
  std::string items = base::LowerAscii(WithoutBlanks(v));
  if (items.find_first_not_of(';') == std::string::npos) return "";
  return ";" + items + ";";
}

// Strips every semicolon at both ends, not just the one WrapList added, so ";a;b;;" gives "a;b".
// Empty items in the middle stay: ";a;;b;" gives "a;;b".
std::string UnwrapList(std::string_view v) {
  const size_t first = v.find_first_not_of(';');
  if (first == std::string_view::npos) return "";
  const size_t last = v.find_last_not_of(';');
  return std::string(v.substr(first, last - first + 1));
}

// "H:MM" read as hour and minute; false when it is no time of day.
bool ReadTime(std::string_view v, double& out) {
  // Without a colon the whole value is the hour, since substr up to npos takes everything: "7"
  // reads as 7:00.
  const size_t colon = v.find(':');
  const int32_t hour = base::StrToNum(v.substr(0, colon));
  const int32_t minute = colon == std::string_view::npos ? 0 : base::StrToNum(v.substr(colon + 1));
  if (hour < 0 || hour >= 24 || minute < 0 || minute >= 60) return false;
  // Stored as a fraction of a day: "6:30" is 390 minutes, 390 / 1440 = 0.2708. On failure `out` is
  // left untouched.
  out = (hour * 60 + minute) / 1440.0;
  return true;
}

// Inverse of ReadTime. Whole days are dropped, also for negative values: -0.25 minus its floor of
// -1 is 0.75, written "18:00". Infinity and NaN are written "0:00".
std::string WriteTime(double day_fraction) {
  double f = std::isfinite(day_fraction) ? day_fraction - std::floor(day_fraction) : 0;
  // Rounding recovers the exact minute where the fraction is stored slightly too low. It can also
  // reach 1440 (0.9999 * 1440 = 1439.86), and the modulo turns that into 0:00 rather than 24:00,
  // which ReadTime would reject.
  long minutes = std::lround(f * 1440) % 1440;
  const long hour = minutes / 60;
  const long minute = minutes % 60;
  return std::to_string(hour) + ":" + (minute < 10 ? "0" : "") + std::to_string(minute);
}

// Stores one non-empty value into the member its key names. A time that cannot be read leaves the
// member as it was; the other types always overwrite it.
void Convert(const SpamKey& key, std::string_view value, SpamSettings& s) {
  switch (key.type) {
    // Only the number 1 turns a switch on; 0, 2 or -1 turn it off.
    case T::kSwitch: s.*std::get<bool S::*>(key.field) = base::StrToNum(value) == 1; break;
    case T::kInteger:
    case T::kPercent: s.*std::get<int32_t S::*>(key.field) = base::StrToNum(value); break;
    // Keeps the low eight bits instead of clamping: 300 becomes 44 and 256 becomes 0.
    case T::kByte: s.*std::get<uint8_t S::*>(key.field) = static_cast<uint8_t>(base::StrToNum(value) & 0xFF); break;
    case T::kPoints: {
      // Whole points only, kept within what the 32-bit value holds in
      // whole points (so a written value reads back the same).
      constexpr int64_t kMax = INT32_MAX / 100 * 100;
      // The product is formed in 64 bits because it may not fit in 32: 30000000 points would be
      // 3000000000, which is clamped to 2147483600 and written back as 21474836.
      const int64_t v = std::clamp<int64_t>(static_cast<int64_t>(base::StrToNum(value)) * 100, -kMax, kMax);
      s.*std::get<int32_t S::*>(key.field) = static_cast<int32_t>(v);
      break;
    }
    case T::kDecimal: {
      // Kept within what the number reader reads back: a written value
      // reads back the same.
      constexpr double kMax = INT32_MAX;
      s.*std::get<double S::*>(key.field) = std::clamp(base::StrToFloatAny(value), -kMax, kMax);
      break;
    }
    case T::kTime: {
      double t = 0;
      if (ReadTime(value, t)) s.*std::get<double S::*>(key.field) = t;
      break;
    }
    case T::kText: s.*std::get<std::string S::*>(key.field) = std::string(value); break;
    case T::kList: s.*std::get<std::string S::*>(key.field) = WrapList(value); break;
    // Unlike kList, the letter case is kept and no semicolons are put around the value.
    case T::kCharsets: s.*std::get<std::string S::*>(key.field) = WithoutBlanks(value); break;
  }
}

// Inverse of Convert: gives the text that follows "Key=" in the file.
std::string Format(const SpamKey& key, const SpamSettings& s) {
  switch (key.type) {
    case T::kSwitch: return s.*std::get<bool S::*>(key.field) ? "1" : "0";
    case T::kInteger:
    case T::kPercent: return std::to_string(s.*std::get<int32_t S::*>(key.field));
    case T::kByte: return std::to_string(s.*std::get<uint8_t S::*>(key.field));
    // The division drops hundredths, which loses nothing for values stored by Convert, as those
    // are multiples of 100.
    case T::kPoints: return std::to_string(s.*std::get<int32_t S::*>(key.field) / 100);
    case T::kDecimal: return base::FloatToStrDec(2, s.*std::get<double S::*>(key.field));
    case T::kTime: return WriteTime(s.*std::get<double S::*>(key.field));
    case T::kText:
    case T::kCharsets: return s.*std::get<std::string S::*>(key.field);
    case T::kList: {
      // An empty list whose default is not empty is written ";": "Key="
      // would read back as the default (an empty value changes nothing).
      const auto field = std::get<std::string S::*>(key.field);
      // On reading, ";" is not empty and so reaches WrapList, which finds no item in it and stores
      // "".
      if ((s.*field).empty() && !(SpamSettings{}.*field).empty()) return ";";
      return UnwrapList(s.*field);
    }
  }
  return "";
}

// The process-wide value and what the writer needs to know.
struct State {
  // Held by loaders and setters from copying the value until publishing the changed copy, so that
  // no concurrent change is lost. It also guards known_path. Lock order is mu, then value_mu.
  std::mutex mu;  // serialises the loaders; readers only copy `value`
  // Guards only the pointer and is not held during file access, so readers do not wait for the
  // disk.
  std::mutex value_mu;
  // Starts with the defaults, never null, so callers can use the snapshot before any file was
  // loaded.
  std::shared_ptr<const SpamSettingsValue> value = std::make_shared<SpamSettingsValue>();
  // The file the value in force was read from (or found missing at): the
  // only existing file a write may replace.
  std::string known_path;
};

State& TheState() {
  // A static local is initialised once even when several threads make the first call together.
  static State* s = base::FreedAtUnload(new State);
  return *s;
}

// Takes value_mu itself, so a caller must not hold it; callers hold mu. Readers with the previous
// snapshot keep it alive and unchanged through their shared pointer.
void Publish(State& st, SpamSettingsValue next) {
  std::lock_guard lock(st.value_mu);
  // Overrides whatever generation the copy carries, so the number goes up with each publication,
  // even when a reset passes in a fresh value.
  next.generation = st.value->generation + 1;
  st.value = std::make_shared<const SpamSettingsValue>(std::move(next));
}

// Missing and unreadable are kept apart because a later write may create a missing file but must
// not replace one that exists and could not be read.
enum class ReadOutcome { kRead, kMissing, kUnreadable };

// Fills `out` completely only for kRead; after a failure midway it may hold part of the file and
// must be ignored.
ReadOutcome ReadSmallFile(const std::string& path, std::string& out, const SpamSettingsLimits& limits) {
  base::UniqueFd fd(::open(base::NativePath(path).c_str(), O_RDONLY | O_CLOEXEC));
  // ENOTDIR means a parent in the path is not a directory, so the file cannot exist either.
  if (!fd) return errno == ENOENT || errno == ENOTDIR ? ReadOutcome::kMissing : ReadOutcome::kUnreadable;
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the result applies to the very file that
  // is read below.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadOutcome::kUnreadable;
  out.clear();
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal interrupted the read before any data arrived; this is not an error, so try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadOutcome::kUnreadable;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so memory use exceeds the limit by at most one buffer and a file
    // of exactly the limit is accepted.
    if (out.size() > limits.max_file_bytes) return ReadOutcome::kUnreadable;
  }
  return ReadOutcome::kRead;
}

}  // namespace

// Ignores letter case. The result points into the static table, so it needs no freeing; nullptr
// means the key is unknown.
const SpamKey* FindSpamKey(std::string_view name) {
  for (const SpamKey& k : kSpamKeys) {
    if (base::EqualsNoCase(k.name, name)) return &k;
  }
  return nullptr;
}

// Applies the text on top of what `settings` already holds: keys that do not appear keep their
// value, and of repeated keys the last non-empty one wins. Unknown lines are appended to
// `unknown`, which is not cleared here.
void ParseSpamSettings(std::string_view text, SpamSettings& settings, std::vector<std::string>& unknown) {
  for (const std::string& raw : base::SplitTextLines(text)) {
    if (base::Trim(raw).empty()) continue;
    const size_t eq = raw.find('=');
    // Splits at the first "=", so a value may contain more of them. Without one, the whole line is
    // taken as the key.
    const std::string key = base::Trim(std::string_view(raw).substr(0, eq));
    const SpamKey* k = FindSpamKey(key);
    if (k == nullptr) {
      // Keeps the line as read, untrimmed, so that FormatSpamSettings can write it back.
      unknown.push_back(raw);
      continue;
    }
    if (eq == std::string::npos) continue;
    const std::string value = base::Trim(std::string_view(raw).substr(eq + 1));
    if (value.empty()) continue;  // "Key=" never clears a value
    Convert(*k, value, settings);
  }
}

// Writes every known key, defaults included, in table order and spelling, then the unknown lines.
// A file that mixed the two is therefore reordered when rewritten.
std::string FormatSpamSettings(const SpamSettings& settings, const std::vector<std::string>& unknown) {
  std::string out;
  for (const SpamKey& k : kSpamKeys) {
    out.append(k.name).append("=").append(Format(k, settings)).append("\r\n");
  }
  for (const std::string& line : unknown) out.append(line).append("\r\n");
  return out;
}

// A caller should take one snapshot and use it throughout; a second call may return newer values.
std::shared_ptr<const SpamSettingsValue> CurrentSpamSettings() {
  State& st = TheState();
  std::lock_guard lock(st.value_mu);
  return st.value;
}

// Callers append a file name directly, so the folder has to end in a separator, as the fallback
// does.
std::string ResolveSpamFolder() {
  const store::Folders f = store::TheConfig().GetFolders();
  return f.spam.empty() ? f.install + "spam\\" : f.spam;
}

// With `write` the values in memory go to the file and nothing is read; otherwise the file is read
// into a copy, which is then published. An empty name means "spam.dat" in the spam folder and also
// refreshes the stored folder; an explicit name leaves that folder alone.
void LoadSpamSettings(std::string_view file_name, bool write) {
  State& st = TheState();
  std::lock_guard lock(st.mu);
  SpamSettingsValue next = *CurrentSpamSettings();
  bool changed = false;
  if (file_name.empty()) {
    const std::string folder = ResolveSpamFolder();
    changed = folder != next.spam_folder;
    next.spam_folder = folder;
  }
  const std::string path = file_name.empty() ? next.spam_folder + "spam.dat" : std::string(file_name);
  if (write) {
    // Published before the file is touched, because the new folder applies even if the write is
    // refused below.
    if (changed) Publish(st, next);
    // An existing file whose content this process does not hold (never
    // read, or found but not readable at the last read) is never replaced:
    // its keys would be lost.
    struct stat existing {};
    if (path != st.known_path && ::stat(base::NativePath(path).c_str(), &existing) == 0) return;
    // The challenge table's connection text may hold a password: 0600.
    (void)base::ReplaceFile(path, FormatSpamSettings(next.settings, next.unknown_lines), base::FileMode::kSecret);
    return;
  }
  std::string text;
  switch (ReadSmallFile(path, text, SpamSettingsLimits{})) {
    case ReadOutcome::kUnreadable:
      // Forgets an earlier successful read of this path, so that a later write does not replace
      // content that can no longer be checked. The settings in force stay.
      if (st.known_path == path) st.known_path.clear();
      break;
    case ReadOutcome::kMissing:
      // No file means no content to lose, so a later write may create it. The settings in force
      // stay; they do not fall back to defaults.
      st.known_path = path;
      break;
    case ReadOutcome::kRead:
      st.known_path = path;
      // Without this, each reload would add the file's unknown lines again. The settings are not
      // reset in the same way, so a key removed from the file keeps its last value.
      next.unknown_lines.clear();
      ParseSpamSettings(text, next.settings, next.unknown_lines);
      changed = true;
      break;
  }
  // After a missing or unreadable file this publishes only if the spam folder changed.
  if (changed) Publish(st, std::move(next));
}

// Changes the value in memory only; it reaches the file with the next LoadSpamSettings call that
// writes.
void SetSpamChallengeConnection(std::string_view connection) {
  State& st = TheState();
  std::lock_guard lock(st.mu);
  SpamSettingsValue next = *CurrentSpamSettings();
  next.settings.spam_challenge_connection = std::string(connection);
  Publish(st, std::move(next));
}

// Replaces all settings but keeps the folder, the unknown lines and the known path.
void SetSpamSettingsForTest(const SpamSettings& settings) {
  State& st = TheState();
  std::lock_guard lock(st.mu);
  SpamSettingsValue next = *CurrentSpamSettings();
  next.settings = settings;
  Publish(st, std::move(next));
}

void ResetSpamSettingsForTest() {
  State& st = TheState();
  std::lock_guard lock(st.mu);
  // With no known path, a write cannot replace an existing file until that file has been read
  // again.
  st.known_path.clear();
  Publish(st, SpamSettingsValue{});
}

}  // namespace antispam
