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
// - The parts are those of the MIME walk (base/text/mime_walker.h), as every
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
//   was collected. A file that cannot be opened leaves every key at its
//   starting result. A reader that walks the message anyway can drive the
//   scan with its own walk (PartScan), so the file is read once for both.
// - One thread per record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/header_fields.h"
#include "base/text/mime_walker.h"
#include "delivery/connection.h"
#include "delivery/filters/content_filters.h"
#include "delivery/filters/filter_evaluation.h"

namespace delivery {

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

// The scan of one record, driven by a walk: its own (Read), or one that
// another reader of the message runs (the anti-spam check walks the
// message once for itself and for the content filters' scan of its
// record), event by event.
//
//   std::unique_ptr<delivery::PartScan> scan = delivery::PartScan::Begin(conn, rec);
//   for (e = walk.Next(); e != base::MimeEvent::kEnd; e = walk.Next()) if (scan) scan->Take(walk, e);
//   (close the file) if (scan) scan->Finish();
class PartScan {
 public:
  // Begins the scan of `rec` as PrepareMessageScan does: marks the record
  // scanned and collects its keys (unless rec.Prepared) from the global
  // filters (rec.UseGlobalFilters) or rec.ConditionList. Null when the
  // record was scanned already. The message's expression budget is open
  // while the scan lives. `rec` and `conn` must outlive the scan.
  static std::unique_ptr<PartScan> Begin(Connection& conn, ContentFilterRecord& rec);
  // A scan of rec.PartResults as they stand (ScanMessageParts).
  PartScan(Connection& conn, ContentFilterRecord& rec, PartScanListener* listener);
  ~PartScan();
  PartScan(const PartScan&) = delete;
  PartScan& operator=(const PartScan&) = delete;

  // Whether the scan needs the message's lines (a key was collected);
  // without, the part counts are all it takes from a walk.
  bool wanted() const { return wanted_; }
  // Takes one event of the walk, right after Next gave it. The walk must
  // decode every leaf body (its default).
  void Take(const base::MimeWalker& walk, base::MimeEvent e);
  // After the last event, once the walk's file is closed: the pending
  // attachment names are tested again, removing those that types 17 and
  // 18 match (conn.message_file may then name a new file).
  void Finish();
  // Walks `file_name` itself and finishes; a file that cannot be opened is
  // not scanned.
  void Read(std::string_view file_name, const PartScanLimits& limits = {});

 private:
  class Scanner;
  std::unique_ptr<MessageRegexBudget> budget_;
  std::unique_ptr<Scanner> scanner_;
  bool wanted_ = false;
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
// scans when a key was collected.
void PrepareMessageScan(Connection& conn, ContentFilterRecord& rec, const PartScanLimits& limits = {});

// The scan itself of rec.PartResults as they stand: counts the text parts,
// updates the key results, then tests the pending attachment names again
// (removing those that types 17 and 18 match).
// `listener`, when given, hears every part and decoded piece as the scan
// takes it.
void ScanMessageParts(Connection& conn, ContentFilterRecord& rec, const PartScanLimits& limits = {},
                      PartScanListener* listener = nullptr);

// The result of a part condition: scans once (PrepareMessageScan), then the
// result byte of the condition's key; the negative-operator default when
// the key is not among the results. Header type 21 answers the default.
bool MatchPartCondition(Connection& conn, uint8_t header_type, uint8_t contain_type, ContentFilterRecord& rec,
                        std::string_view contain, uint8_t case_flags);

}  // namespace delivery
