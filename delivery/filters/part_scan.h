// part_scan.h - one streaming pass over a message for the content
// conditions that look inside it: body text (header type 6), attachment
// names (8, 14, 17, 18), every line including part headers (13) and the
// word collection of the anti-spam test (21).
//
// The conditions of one evaluation are first collected as part keys in the
// evaluation record; the message file is then read once, part by part and
// line by line, each decoded line tested against all keys at once, and
// every key's result byte updated in place. MatchPartCondition answers
// from the keys; attachments that a condition orders removed (17, 18) are
// removed after the scan, when the file is closed.
//
//   delivery::ContentFilterRecord rec;
//   rec.ConditionList = &filter.Conditions;     // EvaluateFilter sets it
//   bool hit = delivery::MatchPartCondition(conn, 6, 4, rec, "invoice", 0);
//   bool again = delivery::MatchPartCondition(conn, 8, 3, rec, ".exe", 0);  // no second read
//
// Part keys: a result byte ('\1' holds, '\0' does not; it starts as '\1'
// for a negative operator), then ";" header type ";" operator ";" case
// flags ";" as one byte each, the pattern, and the terminator byte 255.
// Identical conditions share one key and one result.
//
// Policies for the whole file:
// - The parts are those of the MIME walk (base/mime_walker.h), as every
//   other road reads them: nested levels, forwarded messages, the boundary
//   guess, the end line "." of the flat form and dot-stuffing; body lines
//   come decoded by its one decoder, Base64 as one stream over a part's
//   lines (a group may span lines).
// - Binary-safe byte texts. Every body test sees the decoded line joined to
//   the decoded line before it, cut to 255 bytes (a window of two pieces),
//   so a word split by a quoted-printable soft break or a Base64 line end
//   is found; unencoded parts are tested line by line. A line longer than
//   the walk's line limit comes in pieces, each tested as a line.
// - Limits (PartScanLimits, the walk's limits): multipart levels deeper
//   than max_depth and parts past max_parts are not split: their lines are
//   scanned as body text of the part that holds them (the road's policy,
//   RoadPolicy(base::MimeRoad::kPartScan)). Work is linear in the file and
//   in the number of keys.
// - The file is read at most once per record, and not at all when no key
//   was collected and the words are not wanted. A file that cannot be
//   opened leaves every key at its starting result.
// - One thread per record; the word-list factory is process-wide (install
//   it before threads start).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/header_fields.h"
#include "base/mime_walker.h"
#include "delivery/connection.h"
#include "delivery/filters/content_filters.h"

namespace delivery {

// The word list of the anti-spam word test, as the scan uses it. The
// anti-spam code installs a factory that makes its own word list; without
// one the scan makes a plain counter (words of 2 to 50 bytes between
// separators), enough for the scan's bookkeeping.
class WordCollector {
 public:
  virtual ~WordCollector() = default;
  // Adds the words of `text`; returns the number added, repeats included.
  // Sets EightBit when the text held a byte above 127, clears it otherwise.
  virtual int Tokenize(std::string_view text);
  // When `text` ends inside a word, moves the part after its last separator
  // into `rest` and cuts `text` before that separator; otherwise `rest` is
  // emptied and `text` stays whole.
  virtual void CutTrailingWord(std::string& text, std::string& rest);
  // The header fields whose values are tokenized before the body.
  virtual std::vector<std::string> HeaderFields() const { return {"Subject:", "From:"}; }
  // The charsets whose text is reduced to link hosts (";" list, any case).
  virtual std::string SkipCharsets() const { return "gb2312;big5"; }
  // Whether 8-bit text in a part without a declared charset is noted.
  virtual bool CheckMissingCharset() const { return true; }

  bool SkipWords = false;       // the message's charset is one of SkipCharsets
  bool MissingCharset = false;  // 8-bit text appeared in a part without a charset
  bool EightBit = false;        // the last Tokenize saw a byte above 127
};

using WordCollectorFactory = std::function<std::shared_ptr<WordCollector>()>;
// Installs the factory of the word lists the scan makes (an empty function
// restores the plain counter); returns the previous one.
WordCollectorFactory SetWordCollectorFactory(WordCollectorFactory factory);
// A new word list from the factory in force.
std::shared_ptr<WordCollector> NewWordCollector();

// The scan stops adding text to a word list once it holds more words.
inline constexpr int kMaxMessageWords = 1024;

// The limits of the scan are those of the MIME walk.
using PartScanLimits = base::MimeWalkLimits;

// What the scan sees of a message, part by part (the differential check of
// the roads listens to it): each head, then the decoded pieces of a leaf
// part's body that its tests are given.
class PartScanListener {
 public:
  virtual ~PartScanListener() = default;
  // A part's head: its position in the walk, whether it is a multipart
  // whose parts follow, and its fields.
  virtual void Part(int32_t position, bool nested, const base::MimePartHeaders& fields) = 0;
  // A decoded line (or piece of a long one) of the current leaf part's
  // body as the walk gives it, and whether its text has a line break after
  // it (base::MimeWalker::decoded() and hard_break()); the bytes of a Base64
  // group left short come last, without one.
  virtual void Text(std::string_view decoded, bool line_break) = 0;
};

// Message files opened by scans since the process started (diagnostics and
// tests: the file is read once per record).
uint64_t PartScanFileOpens();

// Appends the part key of a condition to `key` (see the file comment).
void BuildPartKey(uint8_t header_type, uint8_t contain_type, std::string_view contain, uint8_t case_flags,
                  std::string& key);

// Appends the keys of every condition of `conditions` (whatever its kind)
// to rec.PartResults and sets the Scan... flags their header types need.
void AddPartKeys(const ContentFilterConditions& conditions, ContentFilterRecord& rec);
// AddPartKeys for the conditions of every active global filter.
void AddGlobalPartKeys(ContentFilterRecord& rec);

// Runs the scan once per record: collects the keys (unless rec.Prepared)
// from the global filters (rec.UseGlobalFilters) or rec.ConditionList, then
// scans when a key was collected or the words are wanted.
void PrepareMessageScan(Connection& conn, ContentFilterRecord& rec, const PartScanLimits& limits = {});

// The scan itself (PrepareMessageScan calls it): counts the text parts,
// collects words, updates the key results, then tests the pending
// attachment names again (removing those that types 17 and 18 match).
// `listener`, when given, hears every part and decoded piece as the scan
// takes it.
void ScanMessageParts(Connection& conn, ContentFilterRecord& rec, const PartScanLimits& limits = {},
                      PartScanListener* listener = nullptr);

// The result of a part condition: scans once (PrepareMessageScan), then the
// result byte of the condition's key; the negative-operator default when
// the key is not among the results. Header type 21 only runs the word
// collection and answers the default.
bool MatchPartCondition(Connection& conn, uint8_t header_type, uint8_t contain_type, ContentFilterRecord& rec,
                        std::string_view contain, uint8_t case_flags);

}  // namespace delivery
