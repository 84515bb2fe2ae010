// spam_settings.h - the anti-spam settings of "spam.dat": one immutable
// value per read, swapped in whole, with a generation that every read bumps.
//
// "spam.dat" is a text file of "Key=Value" lines. A read builds a new
// SpamSettings from the value in force and the file's lines, swaps it in and
// bumps the generation; a check takes one snapshot (CurrentSpamSettings())
// and reads only it, and the rule loader compares the generation to know
// when to load the rule files again. A write puts the 92 keys in table
// order, then the lines of keys outside the table as the last read found
// them, through base::ReplaceFile.
//
//   antispam::LoadSpamSettings("", false);                 // at every settings load
//   std::shared_ptr<const antispam::SpamSettingsValue> s = antispam::CurrentSpamSettings();
//   if (s->settings.spam_bayesian && p >= s->settings.SpamPercentageFraction()) ...
//   if (s->generation != loaded_generation) ReloadRules();
//
// Policies for the whole file:
// - Values are converted by the key's type (kSpamKeys): switches are on only
//   for the number 1 ("yes" is off); numbers are read as StrToNum reads
//   them; "Key=" never clears a value; "=" inside a value belongs to it;
//   decimals take "." or ","; the later of two lines wins. Percentages keep
//   the whole number read (written back as read). A time whose hour is 24
//   or more or whose minute is 60 or more keeps the previous value.
// - A file that cannot be opened changes nothing. A write replaces an
//   existing file only when the value in force was read from it (or it was
//   missing at that read): after a read that found the file but could not
//   read it (or found it larger than SpamSettingsLimits::max_file_bytes),
//   or before any read of it, nothing is written, so settings this process
//   does not hold are never replaced by defaults.
// - Decimals are written with "." whatever the locale; lines end in CR LF.
//   The file is written with mode 0600: the challenge table's connection
//   text may hold a password.
// - Thread-safe: values are immutable and shared; LoadSpamSettings and
//   SetChallengeConnection are serialised among themselves.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace antispam {

struct SpamSettings {
  bool spam_bayesian = true;
  bool spam_bayesian_no_tag = false;
  bool spam_bayesian_ignore_missing = true;
  int32_t spam_percentage = 90;  // whole percent
  bool add_subject = true;
  std::string add_subject_string = "[Spam]";
  uint8_t outgoing_rules = 0;
  bool auto_indexing = false;
  int32_t index_genuine_percentage = 30;
  int32_t index_spam_percentage = 99;
  bool archive_indexed_messages = true;
  int32_t ignore_messages_larger = 96;  // kilobytes
  int32_t message_balance = 100;
  int32_t max_index_messages_per_day = 1000;
  std::string index_users;  // ";a@b;c@d;" (lower case, wrapped) or ""
  bool bypass_local_ips = true;
  std::string word_stop_list = ";fw;re;";  // wrapped as index_users
  bool use_spam_folder = false;
  int32_t delete_spam_mail_older = 3;
  bool spam_use_imap = true;
  bool spam_bypass_non_users = true;
  bool spam_custom_users = true;
  std::string spam_imap_folder = "Spam";
  int32_t spam_custom_low = 9;
  int32_t spam_custom_medium = 6;
  int32_t spam_custom_high = 3;
  int32_t spam_max_threads = 0;
  std::string skip_indexing_for_charsets = "gb2312;big5";  // blanks removed, case kept
  bool charset_spam = true;
  bool missing_charset = true;
  bool spam_update = false;
  uint8_t spam_update_days = 0;
  double spam_update_time = 0;  // fraction of a day
  bool spam_use_custom_db = true;
  std::string spam_update_url = "http://update.invalid/update/spam.xml";
  std::string spam_update_proxy;
  std::string spam_filter_records = "7,0,1";
  bool spam_html_parts_only = true;
  bool spam_html_external_url = true;
  bool spam_html_no_text = true;
  bool spam_html_script = true;
  bool spam_html_equal = true;
  bool spam_blank_mail = true;
  std::string spam_html_other_filters;
  bool spam_challenge = false;
  bool spam_challenge_add_outgoing = true;
  bool spam_challenge_marked = false;
  bool spam_challenge_unmarked = false;
  bool spam_challenge_manual = false;
  int32_t spam_challenge_expires = 7;
  std::string spam_challenge_url;
  std::string spam_challenge_connection = "TarnollSpamChallenge";
  std::string spam_challenge_email_from = "<>";
  std::string spam_challenge_mail_from = "Challenge Response <challenge@localhost.invalid>";
  bool spam_challenge_perc = false;
  int32_t spam_challenge_spam = 90;
  int32_t spam_challenge_genuine = 30;
  bool spam_challenge_separate_users = false;
  bool spam_challenge_sa_perc = false;
  int32_t spam_challenge_sa_spam = 3;
  int32_t spam_challenge_sa_genuine = 2;
  bool spam_challenge_groupware = true;
  bool spam_challenge_send_once = true;
  std::string spam_challenge_font = "Arial";
  int32_t spam_challenge_font_size = 22;
  bool spam_assassin_enabled = true;
  bool spam_assassin_marked = true;
  std::string spam_assassin_rules_path;
  bool spam_assassin_reporting = false;
  bool spam_assassin_no_custom = false;
  int32_t spam_assassin_max_score = 1000;  // hundredths of a point
  int32_t spam_max_text = 4;               // kilobytes
  bool sa_score = true;
  bool sa_quarantine = false;
  double sa_quarantine_score = 7.0;
  bool sa_delete = false;
  double sa_delete_score = 10.0;
  double sa_score_value = 3.0;
  std::string quarantine_address;
  bool spam_gl_active = false;
  int32_t spam_gl_allow = 120;
  int32_t spam_gl_pending = 4;
  int32_t spam_gl_authorized = 30;
  double charset_spam_score = 3.0;
  double missing_charset_score = 3.0;
  double spam_html_parts_only_score = 3.0;
  double spam_html_external_url_score = 3.0;
  double spam_html_no_text_score = 3.0;
  double spam_html_script_score = 3.0;
  double spam_html_equal_score = 3.0;
  double spam_html_other_filters_score = 3.0;
  double spam_blank_mail_score = 3.0;

  // spam_percentage / 100, the Bayesian threshold as a probability.
  double SpamPercentageFraction() const { return spam_percentage / 100.0; }
};

// How a key's value is converted (see the file comment).
enum class SpamValueType : uint8_t {
  kSwitch,    // "1" / "0"
  kInteger,   // decimal
  kByte,      // decimal, low 8 bits kept
  kPercent,   // whole percent
  kPoints,    // held in hundredths, written and read in whole points
  kDecimal,   // two decimals
  kTime,      // "H:MM"
  kText,      // as it stands
  kList,      // lower case, blanks removed, wrapped in ";"
  kCharsets,  // blanks removed, case kept
};

using SpamField = std::variant<bool SpamSettings::*, int32_t SpamSettings::*, uint8_t SpamSettings::*,
                               double SpamSettings::*, std::string SpamSettings::*>;

struct SpamKey {
  std::string_view name;
  SpamValueType type;
  SpamField field;
};

inline constexpr size_t kSpamKeyCount = 92;
// Every key of "spam.dat" in the order they are written.
extern const std::array<SpamKey, kSpamKeyCount> kSpamKeys;

// The key of `name` (any case, no blanks), or nullptr.
const SpamKey* FindSpamKey(std::string_view name);

struct SpamSettingsLimits {
  size_t max_file_bytes = 1 << 20;  // a larger file counts as unreadable
};

// Reads the lines of `text` over `settings` (see the file comment);
// appends to `unknown` the lines whose key is not in the table, as read
// (without their line end).
void ParseSpamSettings(std::string_view text, SpamSettings& settings, std::vector<std::string>& unknown);
// The file text of `settings` followed by the `unknown` lines.
std::string FormatSpamSettings(const SpamSettings& settings, const std::vector<std::string>& unknown);

// One value in force.
struct SpamSettingsValue {
  SpamSettings settings;
  std::vector<std::string> unknown_lines;  // lines of keys outside the table, as last read
  std::string spam_folder;                 // stored form with a trailing "\"; "" until set
  uint64_t generation = 0;                 // bumped by every read and change
};

// The value in force; never null. Keep it for one check.
std::shared_ptr<const SpamSettingsValue> CurrentSpamSettings();

// The spam folder: "path.dat" line 5 when set, else the installation folder
// + "spam\" (stored form, trailing "\").
std::string ResolveSpamFolder();

// Reads (`write` false) or writes (`write` true) `file_name`; an empty name
// sets the spam folder again (ResolveSpamFolder) and means its "spam.dat".
// Reading swaps in a new value and bumps the generation when the file was
// read; writing replaces the file crash-safe (see the file comment). No
// result: failures leave the value and the file as they were.
void LoadSpamSettings(std::string_view file_name, bool write);

// Swaps in a value whose spam_challenge_connection is `connection` (to be
// written by the next LoadSpamSettings(…, true)).
void SetSpamChallengeConnection(std::string_view connection);

// Swaps in `settings` as the value in force (tests and hosts); the spam
// folder and the unknown lines stay.
void SetSpamSettingsForTest(const SpamSettings& settings);
// Back to the defaults, no spam folder, no refused file.
void ResetSpamSettingsForTest();

}  // namespace antispam
