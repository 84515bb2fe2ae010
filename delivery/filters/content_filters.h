// content_filters.h - content-filter files and the in-memory filter model:
// filters with their conditions and actions, the process-wide list of
// global filters, and the evaluation record one message carries through
// the condition tests.
//
// A content-filter file is XML: an element "CONTENTFILTER" among the
// children of the document root, whose every child element (whatever its
// name) is one filter. LoadContentFilters turns such a file into
// ContentFilters; filter_evaluation.h decides whether the conditions of a
// filter hold, part_scan.h looks inside the message for them.
//
//   delivery::ContentFilters filters;
//   if (delivery::LoadContentFilters(path, filters)) {
//     delivery::ContentFilterRecord rec;               // one per message
//     bool holds = delivery::EvaluateFilter(conn, filters[0].Conditions, rec);
//   }
//   delivery::ClearContentFilters(filters);
//
// Policies for the whole file:
// - Texts are byte strings (UTF-8, the system's 8-bit code page). Element
//   names are compared exactly (case-sensitive); every value is the
//   decoded, trimmed text of a child element; attributes are not read.
// - Conversions: a Boolean is true only for "true" in any letter case and
//   for "1"; an integer is read with base::StrToNum ("-5" gives -5, "12abc"
//   gives 12, "-5x" gives 5) and kept in the field's width (low bits); the
//   short texts Title (63 bytes), Contain and DummyString (255 bytes) are
//   cut without splitting a UTF-8 sequence. An absent element gives "",
//   false or 0.
// - The loader never fails loudly: a missing, empty, unreadable, too large
//   or malformed file gives an empty list and false. Nothing is logged.
// - Filter lists and records are plain values owned by their user; one
//   thread at a time. The global list is guarded: readers take a snapshot
//   (GlobalContentFilters) that stays valid while they hold it, however the
//   list is replaced meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/xml.h"

namespace delivery {

// Capacities of the short texts, in bytes.
inline constexpr size_t kFilterTitleCapacity = 63;
inline constexpr size_t kConditionTextCapacity = 255;

// Kinds of condition (Expression).
enum ConditionKind : uint8_t {
  kConditionText = 0,         // a text test (HeaderType, ContainType, Contain)
  kConditionNever = 1,
  kConditionSize = 2,         // message size against Threshold
  kConditionAlways = 3,
  kConditionProgram = 4,      // an external program; Threshold's low byte is its kind
  kConditionBlockList = 5,    // the peer address on a DNS block list
  kConditionLocalAddress = 6, // local or remote sender or recipients (flags in Threshold)
  kConditionFileDefects = 7,  // defects of the message file (mask in CaseFlags)
  kConditionBayes = 8,        // Bayesian value in percent against Threshold
  kConditionSpamScore = 9,    // spam score x 100 against Threshold
  kConditionTimeWindow = 10,  // Contain holds a coded time window
};

// One condition, in the order of the file's children. Plain value.
struct ContentFilterCondition {
  uint8_t JoinAnd = 0;         // "AND": joined to the ones before with AND (else OR)
  uint8_t LogicalNot = 0;      // "LOGICALNOT": the result is inverted
  uint16_t BracketsLeft = 0;   // "BRACKETSLEFT": "(" before the condition
  uint16_t BracketsRight = 0;  // "BRACKETSRIGHT": ")" after it
  uint8_t Expression = 0;      // "EXPRESSION": a ConditionKind
  uint8_t HeaderType = 0;      // "HEADERTYPE": what a text test reads
  uint8_t ContainType = 0;     // "CONTAINTYPE": the operator of a text test
  std::string Contain;         // "CONTAIN": the pattern, command or coded time window (<= 255 bytes)
  uint8_t CaseFlags = 0;       // "CASE": bit 0 case-sensitive, bit 1 strip HTML; masks of type 24 and kind 7
  uint8_t MessageSizeSmaller = 0;  // "MESSAGESIZESMALLER": compare "smaller than" (else "greater than")
  int32_t Threshold = 0;       // "MESSAGESIZE": threshold, program kind or address flags
  std::string DummyString;     // "DUMMYSTRING": the block-list entry of kind 5 (<= 255 bytes)
};

using ContentFilterConditions = std::vector<ContentFilterCondition>;

// What a filter does when its conditions hold (carried out by the filter
// actions). The Has... bytes are 1 when the optional element exists.
struct ContentFilterActions {
  uint8_t Accept = 0;
  uint8_t Delete = 0;
  uint8_t Reject = 0;
  uint8_t MarkGenuine = 0;
  uint8_t MarkSpam = 0;
  uint8_t ContinueAfterMatch = 0;  // 1 when "STOP" is false or absent
  uint8_t Execute = 0;
  std::string ExecuteFilter;
  uint8_t ExternalFilterType = 0;  // 0 library (standard call), 1 library (C call), 2 program, 3 URL
  std::string Forward;
  uint8_t TarpitSender = 0;
  uint8_t FixRFC822 = 0;
  uint8_t SMTPResponse = 0;
  std::string SMTPMessage;
  uint8_t StripAll = 0;
  uint8_t HasRespond = 0;
  std::string RespondFrom;
  std::string RespondSubject;
  uint8_t RespondIsFile = 0;
  std::string RespondMessage;
  uint8_t RespondSendType = 0;  // 0 e-mail, 1 instant message, 2 both
  uint8_t HasSendMessage = 0;
  std::string SendFrom;
  std::string SendTo;
  std::string SendSubject;
  uint8_t SendIsFile = 0;
  std::string SendMessageText;
  uint8_t SendSendType = 0;  // no element sets it: always 0
  uint8_t HasHeader = 0;
  std::string HeaderEdits;  // "VAL", or "VALUE" when "VAL" is absent or empty
  uint8_t HasHeaderFooter = 0;
  std::string HeaderFile;
  std::string FooterFile;
  uint8_t HasCopyMessage = 0;
  std::string CopyMessageTo;
  uint8_t HasAppend = 0;
  std::string AppendText;
  std::string AppendFileName;
  uint8_t AppendRewrite = 0;
  uint8_t HasExtract = 0;
  std::string ExtractTo;
  uint8_t ExtractPackage = 0;  // bit 0 unpack packages, bit 1 passed to the extraction
};

// One filter.
struct ContentFilterItem {
  uint8_t Active = 0;
  std::string Title;  // <= 63 bytes
  uint8_t ReadOnly = 0;
  int32_t ID = 0;
  ContentFilterConditions Conditions;
  ContentFilterActions Actions;
};

// Filters in file order.
using ContentFilters = std::vector<ContentFilterItem>;

// The evaluation state of one message, shared by every condition evaluated
// for it. Start each message with a fresh (value-initialised) record; the
// record owns its part results and frees them itself.
struct ContentFilterRecord {
  bool Prepared = false;  // PartResults was filled by the caller (rules engine); the scan keeps it
  bool Scanned = false;   // the message parts were scanned (at most once per record)
  bool UseGlobalFilters = false;  // part keys come from the active global filters
  // The conditions being evaluated (set by EvaluateFilter); not owned, must
  // outlive the evaluation.
  const ContentFilterConditions* ConditionList = nullptr;
  bool ScanAttachmentNames = false;  // a condition tests attachment names (types 8, 14, 17, 18)
  bool ScanBody = false;             // a condition tests body lines (type 6)
  bool ScanAll = false;              // a condition tests every line (type 13)
  std::string PartResults;             // the part keys with their result bytes (part_scan.h)
  int32_t HtmlParts = 0;   // text/html parts that are not attachments
  int32_t PlainParts = 0;  // text/plain or untyped parts that are not attachments
};

// Limits of the loader.
struct ContentFilterLimits {
  base::XMLLimits xml;        // file size and element nesting of the XML reader
  size_t max_filters = 100'000;        // filters past this are not read
  size_t max_conditions = 100'000;     // conditions of one filter past this are not read
};

// Empties `filters`, then fills it from the XML file `file_name` (stored or
// native form). True when at least one filter was read. A missing, empty,
// unreadable or too large file, one without "CONTENTFILTER" or one whose
// "CONTENTFILTER" has no child element gives false and an empty list.
bool LoadContentFilters(std::string_view file_name, ContentFilters& filters, const ContentFilterLimits& limits = {});

// The same from an XML text in memory.
bool LoadContentFiltersFromString(std::string_view xml, ContentFilters& filters,
                                  const ContentFilterLimits& limits = {});

// Sets the length of `filters` to 0, releasing every item.
void ClearContentFilters(ContentFilters& filters);

// The process-wide global filters: empty when the library starts. Readers
// get a snapshot that is never changed afterwards (never null).
std::shared_ptr<const ContentFilters> GlobalContentFilters();
// Replaces the global filters (an empty list clears them). Nothing in the
// library calls it by itself; hosts and tests fill the list.
void SetGlobalContentFilters(ContentFilters filters);

}  // namespace delivery
