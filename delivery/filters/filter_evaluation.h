// filter_evaluation.h - whether the conditions of a content filter hold for
// one message in its delivery context.
//
// EvaluateFilter combines the conditions of one filter with AND, OR, NOT and
// parentheses; EvaluateCondition evaluates one condition by its kind (text
// test, size, program, DNS block list, local addresses, file defects, spam
// values, time window); MatchHeaderCondition carries out the text tests on
// header fields, envelope values and the lines the part scan (part_scan.h)
// hands in. Content filters, route and notification accounts, rule files
// and the anti-spam decision share this evaluation.
//
//   delivery::ContentFilterRecord rec;                // one per message
//   bool holds = delivery::EvaluateFilter(conn, filter.Conditions, rec);
//   bool night = delivery::TimeWindowCondition(coded);
//   bool bad = delivery::CheckMessageFile(conn.message_file, 2);  // an inner "."
//
// Policies for the whole file:
// - Without parentheses the conditions are combined strictly left to right
//   ((A and B) or C); a condition that cannot change the running value (AND
//   after false, OR after true) is not evaluated, but the loop goes on, so
//   later conditions still count. From the first condition with an opening
//   parenthesis on, every condition is evaluated and the whole is computed
//   from the flag expression.
// - Letter case is ASCII-only; texts are byte strings. The name of a list
//   file (operators 12 and 13) is opened as written, whatever the case
//   flag; only the comparison with its lines ignores letter case. List
//   files are looked up once per message; the administrator's are read
//   once per change of the file, those of rule files users edit per
//   message, bounded in size and confined (list_file_conditions.h). Patterns
//   holding "%%" are expanded for the message (templates.h); the expanded
//   value of a list-file name follows the file-name rule of the expander
//   (a message value that brings "..", "/", "\" or ":" names no file).
// - Every condition evaluation passes the content-filter gate (its limit is
//   the settings' bound; 0 bounds nothing). Nothing throws; an error inside
//   a condition gives false.
// - Programs run without a shell (base::RunProcess rules) and are logged in
//   the SMTP log ("Executable ... Success [code]" / "... Failure") with the
//   logon part of a command line masked (executables.h).
// - "Now" is read through base::CurrentClock() in the process's TZ.
// - The record and the context belong to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/expressions/regex.h"
#include "delivery/connection.h"
#include "delivery/filters/content_filters.h"
#include "delivery/filters/list_file_conditions.h"
#include "store/accounts/account_record.h"

namespace delivery {

// Header types of a text test (HeaderType).
enum HeaderTypeCode : uint8_t {
  kHeaderFrom = 0,
  kHeaderTo = 1,
  kHeaderSubject = 2,
  kHeaderCc = 3,
  kHeaderRecipientsField = 4,
  kHeaderDate = 5,
  kHeaderBody = 6,             // part scan
  kHeaderReplyTo = 7,
  kHeaderAttachmentName = 8,   // part scan
  kHeaderEnvelopeRecipients = 9,
  kHeaderEnvelopeSender = 10,
  kHeaderNamedField = 11,
  kHeaderWholeHeader = 12,
  kHeaderAnyLine = 13,         // part scan
  kHeaderHasAttachment = 14,   // part scan
  kHeaderPeerAddress = 15,
  kHeaderHeloName = 16,
  kHeaderRemoveAttachment = 17,   // part scan
  kHeaderReplaceAttachment = 18,  // part scan
  kHeaderPeerName = 19,
  kHeaderIsSpam = 20,
  kHeaderWords = 21,           // part scan
  kHeaderCharset = 22,
  kHeaderAuthenticated = 23,
  kHeaderVirusStatus = 24,
  kHeaderAlways = 25,
  kHeaderAtMostBytes = 26,
  kHeaderAtLeastBytes = 27,
  kHeaderTrustedIP = 28,
};

// Operators of a text test (ContainType).
enum ContainTypeCode : uint8_t {
  kEquals = 0,
  kDiffers = 1,
  kBeginsWith = 2,
  kEndsWith = 3,
  kContains = 4,
  kNotContains = 5,
  kNotBeginsWith = 6,
  kNotEndsWith = 7,
  kContainsListItem = 8,
  kContainsNoListItem = 9,
  kRegexMatches = 10,
  kRegexNotMatches = 11,
  kListFileLine = 12,
  kNoListFileLine = 13,
};

// The regular-expression work of the content conditions of one message.
// Each search is bounded by itself (base/expressions/regex.h); together they may take
// at most kRegexTimePerMessage. Past it the remaining expression
// conditions of the message do not hold (operators 10 and 11 alike), and
// one log line names the message. A budget is opened by local delivery for
// a whole incoming message (nested deliveries share it) and by
// EvaluateCondition when none is open; budgets opened inside an open one
// share it. Per thread. The same scope keeps the list files the message's
// conditions read (MessageListFiles, list_file_conditions.h): each is read
// once per message.
inline constexpr std::chrono::milliseconds kRegexTimePerMessage{2000};
class MessageRegexBudget {
 public:
  // `label` names the message in the log line (its id or file).
  explicit MessageRegexBudget(std::string_view label);
  ~MessageRegexBudget();
  MessageRegexBudget(const MessageRegexBudget&) = delete;
  MessageRegexBudget& operator=(const MessageRegexBudget&) = delete;

 private:
  MessageListFiles list_files_;
  bool outer_ = false;
};

// One expression search of a content condition under the open budget: 1
// match, 0 no match, a negative value when the search failed on its limit
// or the budget is spent (the condition then does not hold). Without an
// open budget the search runs unbounded by any budget.
int ContentRegexSearch(const base::RegexPattern* pattern, std::string_view text);

// True for the negative operators 1, 5, 6, 7, 9, 11 and 13.
bool IsNegativeOperator(uint8_t contain_type);

// Operators 0 to 11 on a value and a pattern as they stand (the caller
// lower-cases both unless case-sensitive; flags bit 0 chooses the
// regular expressions' case). False for 12, 13 and unknown operators.
bool TestContainType(uint8_t contain_type, std::string_view value, std::string_view pattern, uint8_t flags);

// Combines `conditions` for the message of `conn` (see the file policies);
// Rec.ConditionList is set to `conditions`, which must outlive the record's
// use. False for an empty list and for a flag expression that does not
// evaluate (unbalanced parentheses).
bool EvaluateFilter(Connection& conn, const ContentFilterConditions& conditions, ContentFilterRecord& rec);

// One condition by its kind (Expression), inside the content-filter gate.
// Kinds outside 0..10 and kind 1 are false.
bool EvaluateCondition(Connection& conn, const ContentFilterCondition& condition, ContentFilterRecord& rec);

// The text test `header_type`/`contain_type` with `pattern` (at most 255
// bytes are used) on the value the header type names; `line` is the value
// of the part-scan types (6, 8, 13, 17, 18). `flags`: bit 0 case-sensitive,
// bit 1 strip HTML tags from the value. Types 17 and 18 remove a matching
// attachment named `line` through StripMessageParts (18 with the notice
// before the pattern's first ";"). Unknown types test the empty text.
bool MatchHeaderCondition(Connection& conn, uint8_t header_type, uint8_t contain_type, std::string_view pattern,
                          std::string_view line, uint8_t flags);

// The external condition of `kind`: 0 and 1 a filter library (standard or
// C calling convention), 2 a program, 3 a URL; other kinds false. A program
// runs with the command line built from `command`: with "%" its variables
// expanded, every message value one argument (ExpandCommandLine; nothing
// runs, and "Failure" is logged, when a value would name the program or
// brings a logon part); else the text before a "|"; else `command`, a blank
// and the quoted message file. It runs without a shell, waiting without
// limit, logged with its logon part masked; true when it ran and its exit
// code is not 0.
bool RunProgramCondition(Connection& conn, uint8_t kind, std::string_view command);

// The filter-library, URL and program calls of program conditions. The
// defaults are those of executable accounts (executables.h,
// filter_plugins.h); tests install recording fakes. An installed object
// must outlive every call.
class ProgramConditionCalls {
 public:
  virtual ~ProgramConditionCalls() = default;
  // The library's entry was called and answered non-zero (CallFilterDll).
  virtual bool CallFilterDll(Connection& conn, std::string_view library, bool c_convention);
  // The account URL was fetched (CallAccountURL).
  virtual bool CallAccountURL(Connection& conn, std::string_view url);
  // Runs `command_line`, waiting without limit, and logs the outcome
  // (RunLoggedProgram); true when it was started, with its exit code.
  virtual bool RunProgram(std::string_view command_line, int32_t& exit_code);
};
ProgramConditionCalls& TheProgramConditionCalls();
// Installs `calls` (nullptr restores the defaults); returns the previous one.
ProgramConditionCalls* SetProgramConditionCalls(ProgramConditionCalls* calls);

// Whether `address` belongs to an account (flags bit 3 set) or does not
// (bit 3 clear).
bool LocalUserCondition(std::string_view address, int32_t flags);

// The time-window record of kind 10: 42 bytes.
struct TimeWindow {
  bool weekdays_on = false;
  uint8_t weekdays[7] = {};  // Sunday first; non-zero: the day is allowed
  bool time_on = false;
  double start = 0;  // fraction of a day
  double end = 0;
  bool dates_on = false;
  double first_day = 0;  // day numbers
  double last_day = 0;
};
inline constexpr size_t kTimeWindowBytes = 42;

// Decode: `coded` (Base64 of the record; a shorter decoding is zero-filled)
// into `window`. Encode (decode false): the Base64 text of `window` into
// `coded`.
void CodeTimeWindow(std::string& coded, TimeWindow& window, bool decode);

// True when the local "now" lies in the window: the weekday allowed (when
// weekdays are on), the time of day inside start..end, or, for a window
// past midnight (start >= end), at or after start or at or before end (when
// the time range is on), and today within first..last day (when the date
// range is on).
bool TimeWindowCondition(std::string_view coded);

// Defects of a message file, tested in blocks of 2048 bytes. Flags: 1 the
// counts of CR and LF differ, 2 a CR LF "." CR LF before the end of the
// file, 4 a ^Z byte, 8 a NUL byte. True when a selected defect is found;
// false for flags 0 and for a file that cannot be opened.
bool CheckMessageFile(std::string_view file_name, uint8_t flags);

// The condition of a route account (type 4) for the message of `conn`, by
// its condition kind: 0 the content-filter file of the account (holds when
// its first filter holds, and also when it does not but the file is
// missing or empty), 1 RunProgramCondition with the account's program, any
// other kind true.
bool RouteConditionHolds(Connection& conn, const store::UserRecord& account);

}  // namespace delivery
