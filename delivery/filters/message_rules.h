// message_rules.h - rule files of the server, a domain and a mailbox
// ("filter.dat") and their bypass lists: per message, accept, reject,
// delete, bypass the spam checks or mark as spam, by sender, group, peer
// address or a condition on the message, with action lists (forward,
// custom message, result, continue).
//
//   bool remove = false;
//   if (!delivery::CheckBypassLists(conn, remove)) reject();
//   else if (remove) drop();
//   std::string line = "!B~cheap;free";
//   delivery::RuleCondition c = delivery::ParseRuleCondition(line);  // line == "cheap;free"
//
// A rule file is a text of lines (comments removed, trimmed, empty lines
// skipped):
//   "0".."4"            a section: the action of the lines that follow
//   "3:" rest           the rest with its own action
//   "1(C,F:x@y) " rest  the rest with its own action and an action list
//   "!B~a;b"            a condition line (one of ! # $ & = ^ { } ~ among
//                       the first four characters)
//   "*@example.com"     a pattern line: IP pattern, [group] or address mask
// Actions: 0 reject, 1 accept as genuine, 2 delete (account/domain: not
// delivered to the recipient), 3 spam, 4 accept.
//
// Policies:
// - Lines and values are byte strings; letter case is ASCII-only.
// - A missing rule file accepts; a missing bypass list lists nothing.
// - A "&" (list file) condition of a mailbox's own rule file only reads a
//   list file inside that mailbox folder or the configuration folder; any
//   other names nothing (the line's list matches nothing), since users edit
//   their own rule files.
// - The context and the record belong to one thread; nothing here keeps
//   state between calls. Nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/connection.h"
#include "delivery/filters/content_filters.h"

namespace delivery {

// What ParseRuleAction found.
enum RuleLineKind : uint8_t {
  kRuleSection = 0,
  kRulePattern = 1,
  kRuleCondition = 2,
};

// The decoded code characters of a condition line.
struct RuleCondition {
  uint8_t header_type = 11;   // HeaderTypeCode (filter_evaluation.h)
  uint8_t contain_type = 8;   // ContainTypeCode, already negated when `negated`
  bool negated = false;
  uint8_t case_flags = 0;     // bit 0 case-sensitive, bit 1 strip HTML tags
};

// The position (1 to 4) of the first of ! # $ & = ^ { } ~ among the first
// four characters of `line`; 0 when none is there.
int RuleLineIsCondition(std::string_view line);

// Classifies a rule line and takes its action prefix off. `current` is the
// running section action: a section line ("0".."4" alone) sets it and
// `action`. A line of three or more characters beginning with a digit
// "0".."4" and ":" or "(" gets that digit as `action`; for "(" `params`
// receives the text between "(" and the first ")", and the digit, the
// list and the one character after ")" are removed; for ":" the first two
// characters. Other lines get `action` = `current`. `line` is trimmed.
// Returns kRuleSection, kRulePattern or kRuleCondition; with `as_pattern`
// always kRulePattern. `params` is "" unless a list was found.
RuleLineKind ParseRuleAction(std::string& line, uint8_t& action, uint8_t& current, bool as_pattern,
                             std::string& params);

// Decodes up to five leading code characters of a condition line and
// leaves the trimmed value in `line`. The scan stops after the first
// operator character and removes what it scanned; with no operator among
// the five, exactly those five are removed (the sixth character is the
// value's). Defaults: header type 11, operator 8 ("contains an item").
RuleCondition ParseRuleCondition(std::string& line);

// Whether a condition on `header_type` needs the message: with `part`,
// true for 6, 8, 11 and 12 (the part scan or the header block); without,
// false only for the envelope-only types 9, 10, 15 and 25.
bool ConditionNeedsMessage(uint8_t header_type, bool part);

// Collects the part keys of every condition line of `rules_file` (with
// `skip_first_item` each line first loses the text up to its first ";",
// the form of the folder rules) into `rec` and scans the message once when
// a key was collected. rec.Prepared is set in every case. A missing file
// collects nothing.
void LoadRuleConditions(Connection& conn, std::string_view rules_file, ContentFilterRecord& rec,
                        bool skip_first_item);

// Where a rule file runs.
enum class RuleLevel : uint8_t { kGlobal, kDomain, kAccount };

struct RuleScope {
  RuleLevel level = RuleLevel::kGlobal;
  int recipient = -1;          // the recipient index of a domain or account level
  // kAccount: the mailbox folder (stored or native form) when the rule
  // file is the mailbox's own, which its user edits: its list files are
  // then confined and bounded (list_file_conditions.h). "" for the
  // administrator's files.
  std::string mailbox_folder;
  // The file that notes the answers of this rule file's custom messages
  // (rule_mail.h): kRuleAnswersName of the account's mailbox folder, of the
  // domain's configuration folder, or, when "", of the configuration
  // folder.
  std::string answers_file;
};

// Runs `rules_file` for the message of `conn`: the first matching line
// decides (unless its action list goes on); its action is applied for the
// level (IsSpam/IsGenuine/SpamReasons and `delete_message` at the global
// level, recipient states at the others). When the file rejects or deletes
// and `bypass_list` (a list file path) lists the envelope, a rejection
// becomes an acceptance and a deletion is cancelled. True: accept.
// A missing rule file accepts and changes nothing.
bool ProcessRulesFile(Connection& conn, std::string_view rules_file, bool& delete_message, const RuleScope& scope,
                      std::string_view bypass_list);

// The three levels for the message of `conn`: the global "filter.dat"
// with "gabypass.dat" and each local recipient domain's "filter.dat" with
// "dabypass.dat" (both while setting 142 is on; a domain file runs once
// per run of consecutive recipients of that domain), then the rule file of
// each recipient's account (its mailbox's "filter.dat", else
// "antispam\NNNNN.dat" of its rule-set number; none for number 0) with
// "uabypass.dat". False at the first level that rejects. `delete_message`
// true: the message is to be deleted.
bool CheckBypassLists(Connection& conn, bool& delete_message);

// Carries out an action list (the text between the parentheses of a rule
// line): C goes on, I sends the following forwards as instant messages, M
// sets a custom text for the following forwards, R:n sets `result`
// (accept for n = 1), S accepts and goes on (ending the list), F forwards.
// An "I" forward stores the message (or the custom text) as an instant
// message for the first address of its argument (SendIMNotification). An
// e-mail forward of a custom text is the rule's own mail (rule_mail.h):
// none for an automatic message, to no list of the server, an answer at
// most once in kRuleAnswerDays days per address (noted in
// scope.answers_file), marked "Auto-Submitted: ", from the sender "<>".
// Returns true when the rule file goes on after the line.
bool ApplyRuleActions(Connection& conn, std::string_view params, bool& result, const RuleScope& scope = {});

}  // namespace delivery
