// part_scan.cpp - the part scan of content conditions, on the MIME walk.
#include "delivery/filters/part_scan.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/ascii.h"
#include "base/codecs/base64.h"
#include "base/expressions/regex.h"
#include "base/string_unit.h"
#include "base/text/header_fields.h"
#include "base/text/mime.h"
#include "base/text/mime_walker.h"
#include "base/text/xml.h"
#include "delivery/filters/filter_evaluation.h"

namespace delivery {

namespace {

constexpr char kKeyEnd = '\xFF';
constexpr size_t kLineCut = 255;

std::atomic<uint64_t>& FileOpens() {
  static std::atomic<uint64_t> n{0};
  return n;
}

bool IsAttachmentType(uint8_t h) {
  return h == kHeaderAttachmentName || h == kHeaderHasAttachment || h == kHeaderRemoveAttachment ||
         h == kHeaderReplaceAttachment;
}

// One distinct key of the results: where its result bytes are, and what it
// tests.
struct KeyGroup {
  std::vector<size_t> positions;  // result bytes in rec.PartResults
  uint8_t header_type = 0;
  uint8_t contain_type = 0;
  uint8_t flags = 0;
  std::string pattern;
  // The direct test of a line (see Scanner::Test), when the key allows it:
  // the pattern as the test compares it, and a compiled expression.
  bool direct = false;
  std::string prepared;
  base::RegexPattern* regex = nullptr;
};

}  // namespace

class PartScan::Scanner {
 public:
  Scanner(Connection& conn, ContentFilterRecord& rec, PartScanListener* listener)
      : conn_(conn), rec_(rec), listener_(listener) {
    ParseKeys();
  }
  ~Scanner() {
    for (KeyGroup& g : groups_) base::RegFreePattern(g.regex);
  }
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // One event of the walk. The walk's own limits decide what is split;
  // past them the lines are body lines of the part that holds them (the
  // road's policy).
  void Take(const base::MimeWalker& walk, base::MimeEvent e) {
    switch (e) {
      case base::MimeEvent::kHead: Head(walk.head()); break;
      case base::MimeEvent::kContent:
        if (walk.in_leaf()) Body(walk);
        break;
      case base::MimeEvent::kPartEnd:
        // The bytes of a Base64 group left short are the part's last piece.
        if (in_body_ && !walk.decoded().empty()) {
          if (listener_ != nullptr) listener_->Text(walk.decoded(), false);
          if (Scanning()) Piece(walk.decoded(), false);
        }
        uu_block_ = false;
        in_body_ = false;
        break;
      default: break;
    }
  }

  // After the walk, with the file closed: the pending attachment names.
  void Finish() {
    for (const std::string& name : pending_) EvaluatePartLine(name, 0, true, false);
    pending_.clear();
  }

 private:
  void ParseKeys() {
    std::unordered_map<std::string_view, size_t> seen;
    const std::string& r = rec_.PartResults;
    size_t at = 0;
    while (at < r.size()) {
      const size_t end = r.find(kKeyEnd, at);
      const size_t stop = end == std::string::npos ? r.size() : end;
      // result byte, ";", H, ";", C, ";", F, ";", pattern
      if (stop - at >= 8) {
        const std::string_view body(r.data() + at + 1, stop - at - 1);
        auto [it, fresh] = seen.emplace(body, groups_.size());
        if (fresh) {
          KeyGroup g;
          g.header_type = static_cast<uint8_t>(r[at + 2]);
          g.contain_type = static_cast<uint8_t>(r[at + 4]);
          g.flags = static_cast<uint8_t>(r[at + 6]);
          g.pattern.assign(r, at + 8, stop - at - 8);
          Prepare(g);
          groups_.push_back(std::move(g));
        }
        groups_[it->second].positions.push_back(at);
      }
      at = stop + 1;
    }
  }

  // A key whose test needs no template expansion, no list file and no
  // removal is tested here directly, with the same rules as
  // MatchHeaderCondition: the pattern cut to 255 bytes, lower-cased unless
  // case-sensitive (never for expressions), expressions compiled once.
  static void Prepare(KeyGroup& g) {
    const uint8_t op = g.contain_type;
    const bool removal = g.header_type == kHeaderRemoveAttachment || g.header_type == kHeaderReplaceAttachment;
    if (removal || op > kRegexNotMatches || g.pattern.find("%%") != std::string::npos) return;
    g.prepared = std::string(base::Utf8Cut(g.pattern, kConditionTextCapacity));
    if (op == kRegexMatches || op == kRegexNotMatches) {
      g.regex = base::RegComp(g.prepared, base::kRegexBase | ((g.flags & 1) != 0 ? 0 : base::kRegexCaseless));
    } else if ((g.flags & 1) == 0) {
      g.prepared = base::LowerAscii(g.prepared);
    }
    g.direct = true;
  }

  // The test of one key on one line (flags already masked for the part).
  bool Test(const KeyGroup& g, std::string_view line, uint8_t flags) {
    if (!g.direct) return MatchHeaderCondition(conn_, g.header_type, g.contain_type, g.pattern, line, flags);
    const bool strip = (flags & 2) != 0 && line.find('<') != std::string_view::npos;
    if (g.contain_type == kRegexMatches || g.contain_type == kRegexNotMatches) {
      const int rc = g.regex != nullptr ? ContentRegexSearch(g.regex, Variant(line, strip, false)) : 0;
      if (rc < 0) return false;
      return (rc == 1) == (g.contain_type == kRegexMatches);
    }
    return TestContainType(g.contain_type, Variant(line, strip, (flags & 1) == 0), g.prepared, flags);
  }

  // The line as a test sees it (HTML tags stripped, lower-cased), made once
  // per line and form; EvaluatePartLine forgets them for each new line.
  const std::string& Variant(std::string_view line, bool strip, bool lower) {
    const int form = (strip ? 2 : 0) + (lower ? 1 : 0);
    if (variant_line_ != line.data() || variant_size_ != line.size()) {
      variant_line_ = line.data();
      variant_size_ = line.size();
      for (bool& m : variant_made_) m = false;
    }
    if (!variant_made_[form]) {
      std::string v = strip ? base::StripHTMLTags(line) : std::string(line);
      variants_[form] = lower ? base::LowerAscii(v) : std::move(v);
      variant_made_[form] = true;
    }
    return variants_[form];
  }

  // A part's header: the header lines are tested and counted, the part
  // classified; a leaf part's body follows.
  void Head(const base::MimePartHead& h) {
    in_attachment_ = false;
    line_carry_.clear();
    uu_block_ = false;
    const base::MimePartHeaders& f = h.fields;
    // A forwarded message's own header is a part header too.
    if (rec_.ScanAll) {
      for (const std::string& block : h.block_headers) EvaluatePartLine(block, 2, false, false);
    }
    html_part_ = base::IsHtmlTextPart(f);
    if (html_part_ && f.file_name.empty()) ++rec_.HtmlParts;
    if (base::IsPlainTextPart(f) && f.file_name.empty()) ++rec_.PlainParts;
    if (listener_ != nullptr) listener_->Part(h.position, h.nested, f);
    in_body_ = !h.nested;
    if (h.nested) return;
    code_ = base::TransferEncodingCode(f.encoding);
    if (!f.file_name.empty()) {
      if (rec_.ScanAttachmentNames) EvaluatePartLine(f.file_name, 0, false, false);
      in_attachment_ = true;
    }
  }

  // One body line (or piece of a long one) of a leaf part.
  bool Scanning() const { return rec_.ScanAttachmentNames || rec_.ScanBody || rec_.ScanAll; }

  void Body(const base::MimeWalker& walk) {
    if (!in_body_) return;
    if (listener_ != nullptr) listener_->Text(walk.decoded(), walk.hard_break());
    if (!Scanning()) return;
    if (uu_block_) {
      UuLine(walk);
      return;
    }
    // Unencoded lines are tested as they stand; a decoded piece keeps the
    // line break its encoding gives it.
    const bool text_break = walk.hard_break() && code_ != base::kEncodingNone;
    Piece(walk.decoded(), text_break);
  }

  void Piece(std::string_view decoded, bool text_break) {
    if (!in_body_) return;
    std::string text;
    if (code_ == base::kEncodingNone) {
      text = decoded;
    } else {
      std::string piece(decoded);
      if (text_break) piece += "\r\n";
      text = line_carry_ + piece;
      line_carry_ = piece.substr(0, kLineCut);
    }
    if (rec_.ScanAll) EvaluatePartLine(text, 2, false, html_part_);
    if (rec_.ScanBody && !in_attachment_) EvaluatePartLine(text, 1, false, html_part_);

    std::string name;
    if (rec_.ScanAttachmentNames && base::IsUUBegin(std::string_view(text).substr(0, kLineCut), name, kLineCut)) {
      EvaluatePartLine(name, 0, false, false);
      uu_block_ = true;
    }
  }

  // A line of a uuencoded block in text: up to an empty line (which is
  // passed over), the part's end or the end of the file.
  void UuLine(const base::MimeWalker& walk) {
    std::string_view line = walk.text();
    if (walk.line_start() && !line.empty() && line[0] == '.') line.remove_prefix(1);  // dot-stuffing
    if (walk.whole() && line.empty()) {
      uu_block_ = false;
      return;
    }
    const std::string decoded = base::DecodeBase64Line(line, true);
    if (rec_.ScanAll) EvaluatePartLine(decoded, 2, false, html_part_);
    if (rec_.ScanBody && !in_attachment_) EvaluatePartLine(decoded, 1, false, false);
  }

  // Tests `line` against every key of its mode: 0 attachment names, 1 body
  // lines, 2 any line.
  void EvaluatePartLine(std::string_view line, int mode, bool after_scan, bool html_part) {
    variant_line_ = nullptr;  // the forms of an earlier line never serve this one
    for (KeyGroup& g : groups_) {
      const uint8_t h = g.header_type;
      if (mode == 0 && !after_scan && (h == kHeaderRemoveAttachment || h == kHeaderReplaceAttachment)) {
        pending_.push_back(base::Trim(line));
        continue;
      }
      const bool applies = (mode == 0 && IsAttachmentType(h)) || (mode == 2 && h == kHeaderAnyLine) ||
                           (mode == 1 && h == kHeaderBody);
      if (!applies) continue;
      const bool negative = IsNegativeOperator(g.contain_type);
      char& r = rec_.PartResults[g.positions.front()];
      if (h == kHeaderHasAttachment) {
        // Any attachment decides: it holds for a positive operator and
        // ends a negative one.
        SetResult(g, negative ? '\0' : '\1');
        continue;
      }
      // A decided result cannot change any more; removals still need the
      // test of every name.
      const bool removal = h == kHeaderRemoveAttachment || h == kHeaderReplaceAttachment;
      if (!removal && r == (negative ? '\0' : '\1')) continue;
      const uint8_t flags = html_part ? g.flags : static_cast<uint8_t>(g.flags & ~2u);
      const bool matched = Test(g, line, flags);
      if (negative && !matched) SetResult(g, '\0');
      if (!negative && matched) SetResult(g, '\1');
    }
  }

  void SetResult(const KeyGroup& g, char value) {
    for (size_t p : g.positions) rec_.PartResults[p] = value;
  }

  Connection& conn_;
  ContentFilterRecord& rec_;
  PartScanListener* listener_;
  std::vector<KeyGroup> groups_;
  bool in_body_ = false;       // inside the body of a leaf part
  bool in_attachment_ = false;
  bool html_part_ = false;
  bool uu_block_ = false;      // inside a uuencoded block of text
  int code_ = base::kEncodingNone;
  std::string line_carry_;
  std::vector<std::string> pending_;
  // The forms of the line last tested (see Variant).
  const char* variant_line_ = nullptr;
  size_t variant_size_ = 0;
  bool variant_made_[4] = {};
  std::string variants_[4];
};

uint64_t PartScanFileOpens() { return FileOpens().load(std::memory_order_relaxed); }

void BuildPartKey(uint8_t header_type, uint8_t contain_type, std::string_view contain, uint8_t case_flags,
                  std::string& key) {
  key += IsNegativeOperator(contain_type) ? '\1' : '\0';
  key += ';';
  key += static_cast<char>(header_type);
  key += ';';
  key += static_cast<char>(contain_type);
  key += ';';
  key += static_cast<char>(case_flags);
  key += ';';
  key += contain;
  key += kKeyEnd;
}

void AddPartKeys(const ContentFilterConditions& conditions, ContentFilterRecord& rec) {
  for (const ContentFilterCondition& c : conditions) {
    const uint8_t h = c.HeaderType;
    if (IsAttachmentType(h)) {
      rec.ScanAttachmentNames = true;
    } else if (h == kHeaderBody) {
      rec.ScanBody = true;
    } else if (h == kHeaderAnyLine) {
      rec.ScanAll = true;
    } else if (h == kHeaderWords) {
      // The anti-spam word test decides nothing here; its key still asks
      // for the scan, as any part condition does.
    } else {
      continue;  // other header types have no key
    }
    BuildPartKey(h, c.ContainType, c.Contain, c.CaseFlags, rec.PartResults);
  }
}

void AddGlobalPartKeys(ContentFilterRecord& rec) {
  const std::shared_ptr<const ContentFilters> filters = GlobalContentFilters();
  for (const ContentFilterItem& f : *filters) {
    if (f.Active != 0) AddPartKeys(f.Conditions, rec);
  }
}

PartScan::PartScan(Connection& conn, ContentFilterRecord& rec, PartScanListener* listener)
    : scanner_(std::make_unique<Scanner>(conn, rec, listener)), wanted_(!rec.PartResults.empty()) {}

PartScan::~PartScan() = default;

std::unique_ptr<PartScan> PartScan::Begin(Connection& conn, ContentFilterRecord& rec) {
  if (rec.Scanned) return nullptr;
  rec.Scanned = true;
  // The expressions tested on every line share the message's budget, for
  // as long as the scan lives.
  auto budget = std::make_unique<MessageRegexBudget>(conn.message_id.empty() ? conn.message_file : conn.message_id);
  if (!rec.Prepared) {
    rec.PartResults.clear();
    if (rec.UseGlobalFilters) {
      AddGlobalPartKeys(rec);
    } else if (rec.ConditionList != nullptr) {
      AddPartKeys(*rec.ConditionList, rec);
    }
  }
  std::unique_ptr<PartScan> scan(new PartScan(conn, rec, nullptr));
  scan->budget_ = std::move(budget);
  return scan;
}

void PartScan::Take(const base::MimeWalker& walk, base::MimeEvent e) { scanner_->Take(walk, e); }

void PartScan::Finish() { scanner_->Finish(); }

void PartScan::Read(std::string_view file_name, const PartScanLimits& limits) {
  {
    base::Result<base::MimeWalker> walk = base::MimeWalker::Open(file_name, limits);
    if (!walk) return;
    FileOpens().fetch_add(1, std::memory_order_relaxed);
    for (base::MimeEvent e = walk->Next(); e != base::MimeEvent::kEnd && e != base::MimeEvent::kNeedMore;
         e = walk->Next()) {
      Take(*walk, e);
    }
  }
  // The file is closed: removals may replace it.
  Finish();
}

void PrepareMessageScan(Connection& conn, ContentFilterRecord& rec, const PartScanLimits& limits) {
  std::unique_ptr<PartScan> scan = PartScan::Begin(conn, rec);
  if (scan && scan->wanted()) scan->Read(conn.message_file, limits);
}

void ScanMessageParts(Connection& conn, ContentFilterRecord& rec, const PartScanLimits& limits,
                      PartScanListener* listener) {
  PartScan(conn, rec, listener).Read(conn.message_file, limits);
}

bool MatchPartCondition(Connection& conn, uint8_t header_type, uint8_t contain_type, ContentFilterRecord& rec,
                        std::string_view contain, uint8_t case_flags) {
  const bool negative = IsNegativeOperator(contain_type);
  PrepareMessageScan(conn, rec);
  if (header_type == kHeaderWords) return negative;
  std::string key;
  BuildPartKey(header_type, contain_type, contain, case_flags, key);
  const std::string_view body = std::string_view(key).substr(1);
  // Keys are compared whole, from key start to key start, so a pattern
  // that holds another key's bytes is never taken for that key.
  const std::string_view results(rec.PartResults);
  size_t at = 0;
  while (at < results.size()) {
    size_t end = results.find(kKeyEnd, at);
    end = end == std::string_view::npos ? results.size() : end + 1;
    if (results.substr(at + 1, end - at - 1) == body) return results[at] == '\1';
    at = end;
  }
  return negative;
}

}  // namespace delivery
