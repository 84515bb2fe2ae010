// spam_report.h - what the rule engine writes into a scored message when
// reporting is on: the "X-Spam-" fields the rule files add, the report_safe
// message that wraps a spam message, and the subject tag.
//
//   antispam::ScoredMessage msg;                   // from ParseScoredMessage, scored
//   antispam::WriteSpamReport(msg, total);         // the file now carries the fields
//   std::string v = antispam::ExpandSpamTemplate(msg, total, "_STARS(+)_ _TESTS(;)_", false);
//
// Templates know the variables _HOSTNAME_, _AUTOLEARN_, _YESNOCAPS_,
// _YESNO_, _HITS_, _REQD_, _VERSION_, _SUBVERSION_, _BAYES_,
// _CONTACTADDRESS_, _PREVIEW_, _SUMMARY_, _DATE_ and the functions
// _STARS(c)_, _TESTS(sep)_ and _TESTSSCORES(sep)_ (a function name counts
// only when "(" or "_" follows it).
//
// Policies for the whole file:
// - Every rewrite of the message file (the report, the fields, the subject)
//   writes a new file and renames it over the message, never deleting
//   first; a step that cannot be written leaves the file as the step before
//   left it.
// - Text from the message (header values, the preview) never ends a field
//   or the message early: line breaks in values are removed or folded, and
//   when the file is kept in the flat form (ending with a "." line) the
//   report's lines are dot-stuffed and the "." line stays last.
// - The report boundary is random; a report_safe value above 2 wraps as 1.
// - No shared state; thread-safe for different files.
#pragma once

#include <string>
#include <string_view>

#include "antispam/rules/scored_message.h"

namespace antispam {

// `text` folded at blanks from column 78 on: each fold puts CR LF and
// `continuation` in place of the blank. Columns count from the last line
// break, the text's own ones included. Texts of 78 characters or less,
// and stretches without a blank, stay as they are.
std::string FoldSpamText(std::string_view text, char continuation);

// The template `templ` expanded for the scored message and `score`; in
// header mode (`report_body` false) folded with a TAB when fold_headers is
// set.
std::string ExpandSpamTemplate(const ScoredMessage& msg, double score, std::string_view templ, bool report_body);

// Writes the fields, the report and the subject tag into msg.file_name as
// the engine settings ask (see the header's contract).
void WriteSpamReport(ScoredMessage& msg, double score);

}  // namespace antispam
