// part_scan.cpp - the streaming part walk of content conditions.
#include "delivery/filters/part_scan.h"

#include <atomic>
#include <optional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/message_header.h"
#include "base/message_text.h"
#include "base/mime.h"
#include "base/regex.h"
#include "base/string_unit.h"
#include "base/xml.h"
#include "delivery/filters/filter_evaluation.h"

namespace delivery {

namespace {

constexpr char kKeyEnd = '\xFF';
constexpr size_t kLineCut = 255;

std::mutex& FactoryMutex() {
  static std::mutex mu;
  return mu;
}
WordCollectorFactory& Factory() {
  static WordCollectorFactory f;
  return f;
}

std::atomic<uint64_t>& FileOpens() {
  static std::atomic<uint64_t> n{0};
  return n;
}

bool IsWordSeparator(unsigned char ch) {
  if (ch <= 32) return true;
  switch (ch) {
    case '.': case ',': case ';': case ':': case '!': case '?': case '"': case '\'': case '(': case ')':
    case '<': case '>': case '[': case ']': case '{': case '}': case '/': case '\\': case '=': case '+':
    case '*': case '&': case '|': case '`': case '~': case '^': case '#':
      return true;
    default:
      return false;
  }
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

enum class LevelEnd { kEof, kClosed, kOuter };

class Scanner {
 public:
  Scanner(Connection& conn, ContentFilterRecord& rec, const PartScanLimits& limits)
      : conn_(conn), rec_(rec), limits_(limits) {
    ParseKeys();
  }
  ~Scanner() {
    for (KeyGroup& g : groups_) base::RegFreePattern(g.regex);
  }
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  void Run() {
    base::Result<base::LineReader> in = base::LineReader::Open(conn_.message_file, limits_.max_line_bytes);
    if (!in) return;
    FileOpens().fetch_add(1, std::memory_order_relaxed);
    in_ = std::move(*in);
    headers_parsed_ = false;
    (void)ScanLevel(0);
    in_.reset();
    rec_.BodyWords = counter_ != header_words_;
    for (const std::string& name : pending_) EvaluatePartLine(name, 0, true, false);
  }

 private:
  struct BoundaryHit {
    size_t level = 0;  // index into boundaries_, valid when found
    bool closing = false;
    bool found = false;
  };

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

  bool ReadLine() {
    base::MessageLine l;
    if (!in_ || !in_->Next(l)) return false;
    line_.assign(l.text);
    return true;
  }

  // The level whose boundary the current line is, innermost first.
  BoundaryHit MatchBoundary() const {
    BoundaryHit hit;
    if (boundaries_.empty() || line_.size() < 3 || line_[0] != '-' || line_[1] != '-') return hit;
    std::string_view rest(line_);
    rest.remove_prefix(2);
    for (size_t i = boundaries_.size(); i-- > 0;) {
      const std::string& b = boundaries_[i];
      if (rest.substr(0, b.size()) != b) continue;
      std::string_view tail = rest.substr(b.size());
      bool closing = false;
      if (tail.substr(0, 2) == "--") {
        closing = true;
        tail.remove_prefix(2);
      }
      if (tail.find_first_not_of(" \t") != std::string_view::npos) continue;
      hit.level = i;
      hit.closing = closing;
      hit.found = true;
      return hit;
    }
    return hit;
  }

  // The walk of one multipart level (`depth` levels are open around it;
  // boundaries_.size() == depth). See the header for the rules.
  LevelEnd ScanLevel(size_t depth) {
    bool in_attachment = false;
    bool html_part = false;
    bool text_part = true;
    const bool first = !headers_parsed_;
    bool pass_first = true;
    bool reread = false;
    for (;;) {
      if (!(pass_first && first) && !reread) {
        if (!ReadLine()) return LevelEnd::kEof;
      }
      pass_first = false;
      reread = false;
      BoundaryHit hit;
      if (parts_ < limits_.max_parts) hit = MatchBoundary();
      if (hit.found && hit.level + 1 < depth) return LevelEnd::kOuter;  // an enclosing level's boundary
      const bool own = hit.found && hit.level + 1 == depth;
      if (own || !headers_parsed_) {
        in_attachment = false;
        line_carry_.clear();
        word_carry_.clear();
        headers_parsed_ = true;
        in_body_ = false;
        if (own && hit.closing) return LevelEnd::kClosed;
        ++parts_;
        const bool top = depth == 0 && parts_ == 1;
        part_ = base::ParseMimePartHeaders(*in_);
        if (top) TokenizeHeaderFields(part_.header);
        CheckPartHeaders();
        const std::string type = base::LowerAscii(part_.content_type + "/" + part_.sub_type);
        if (type == "message/rfc822") {
          ++parts_;
          part_ = base::ParseMimePartHeaders(*in_);
          CheckPartHeaders();
        }
        const std::string inner = base::LowerAscii(part_.content_type + "/" + part_.sub_type);
        html_part = inner == "text/html";
        if (html_part && part_.file_name.empty()) ++rec_.HtmlParts;
        text_part = part_.content_type.empty() || base::EqualsNoCase(part_.content_type, "text");
        if ((inner == "text/plain" || part_.content_type.empty()) && part_.file_name.empty()) ++rec_.PlainParts;
        if (!part_.boundary.empty() && depth < limits_.max_depth && parts_ < limits_.max_parts) {
          boundaries_.push_back(part_.boundary);
          const LevelEnd end = ScanLevel(depth + 1);
          boundaries_.pop_back();
          if (end == LevelEnd::kEof) return end;
          if (end == LevelEnd::kOuter) reread = true;  // the line belongs to this level or one outside
          // What follows a closing line up to the next boundary is the
          // epilogue, which belongs to no part.
          in_body_ = false;
          continue;
        }
        code_ = base::TransferEncodingCode(part_.encoding);
        if (!part_.file_name.empty()) {
          if (rec_.ScanAttachmentNames) EvaluatePartLine(part_.file_name, 0, false, false);
          in_attachment = true;
        }
        in_body_ = true;
        continue;
      }
      if (rec_.ScanAttachmentNames || rec_.ScanBody || rec_.ScanAll || rec_.ScanWords) {
        reread = BodyLine(in_attachment, html_part, text_part);
      }
    }
  }

  // One line of a part body. True when a uuencoded block stopped at a
  // boundary line, which is then the current line and still to be handled.
  bool BodyLine(bool in_attachment, bool html_part, bool text_part) {
    if (!in_body_) return false;
    std::string text;
    std::string words;
    if (code_ == base::kEncodingNone) {
      text = line_;
      if (rec_.ScanWords) words = line_;
    } else {
      std::string piece;
      (void)base::DecodeMimeLine(code_, std::string_view(line_).substr(0, kLineCut), piece);
      if (rec_.ScanWords) {
        words = word_carry_ + piece;
        WordList().CutTrailingWord(words, word_carry_);
      }
      text = line_carry_ + piece;
      line_carry_ = piece.substr(0, kLineCut);
    }
    if (rec_.ScanAll) EvaluatePartLine(text, 2, false, html_part);
    if (rec_.ScanBody && !in_attachment) EvaluatePartLine(text, 1, false, html_part);
    if (rec_.ScanWords && !in_attachment && text_part) TokenizePartText(words, html_part);

    std::string name;
    if (rec_.ScanAttachmentNames && base::IsUUBegin(std::string_view(text).substr(0, kLineCut), name, kLineCut)) {
      EvaluatePartLine(name, 0, false, false);
      while (ReadLine() && !line_.empty()) {
        if (MatchBoundary().found) return true;
        const std::string decoded = base::DecodeBase64Line(line_, true);
        if (rec_.ScanAll) EvaluatePartLine(decoded, 2, false, html_part);
        if (rec_.ScanBody && !in_attachment) EvaluatePartLine(decoded, 1, false, false);
        if (rec_.ScanWords && !in_attachment) TokenizePartText(decoded, false);
      }
    }
    return false;
  }

  void CheckPartHeaders() {
    if (rec_.ScanAll) EvaluatePartLine(part_.header, 2, false, false);
    if (rec_.ScanWords && !part_.charset.empty()) {
      const std::string list = WordList().SkipCharsets();
      if (!list.empty() &&
          (";" + base::LowerAscii(list) + ";").find(";" + base::LowerAscii(part_.charset) + ";") != std::string::npos) {
        WordList().SkipWords = true;
      }
    }
  }

  // The header fields of the word list, from the message's own header
  // (read in the same pass), counted before the body.
  void TokenizeHeaderFields(std::string_view header) {
    if (!rec_.ScanWords) return;
    for (const std::string& field : WordList().HeaderFields()) {
      base::LineReader in(header);
      const base::HeaderFieldValue v = base::ReadHeaderField(in, base::Trim(field));
      if (!v.found) continue;
      counter_ += WordList().Tokenize(base::DecodeHeader(v.value));
    }
    header_words_ = counter_;
  }

  void TokenizePartText(std::string text, bool html_part) {
    if (counter_ > kMaxMessageWords) return;
    if (html_part && text.find('<') != std::string::npos) text = base::StripHTMLTags(text, true);
    WordCollector& words = WordList();
    counter_ += words.Tokenize(text);
    if (words.CheckMissingCharset() && words.EightBit && part_.charset.empty()) words.MissingCharset = true;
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

  WordCollector& WordList() {
    if (!rec_.WordList) rec_.WordList = NewWordCollector();
    return *rec_.WordList;
  }

  Connection& conn_;
  ContentFilterRecord& rec_;
  const PartScanLimits& limits_;
  std::vector<KeyGroup> groups_;
  std::optional<base::LineReader> in_;
  std::string line_;
  std::vector<std::string> boundaries_;  // boundaries of the open levels, outermost first
  base::MimePartHeaders part_;
  bool headers_parsed_ = false;
  bool in_body_ = false;
  int code_ = base::kEncodingNone;
  std::string line_carry_;
  std::string word_carry_;
  int counter_ = 0;
  int header_words_ = 0;
  size_t parts_ = 0;
  std::vector<std::string> pending_;
  // The forms of the line last tested (see Variant).
  const char* variant_line_ = nullptr;
  size_t variant_size_ = 0;
  bool variant_made_[4] = {};
  std::string variants_[4];
};

}  // namespace

int WordCollector::Tokenize(std::string_view text) {
  EightBit = false;
  int words = 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size() || IsWordSeparator(static_cast<unsigned char>(text[i]));
    if (i < text.size() && static_cast<unsigned char>(text[i]) > 127) EightBit = true;
    if (!end) continue;
    if (i - start >= 2) ++words;
    start = i + 1;
  }
  return words;
}

void WordCollector::CutTrailingWord(std::string& text, std::string& rest) {
  rest.clear();
  if (text.empty() || IsWordSeparator(static_cast<unsigned char>(text.back()))) return;
  size_t i = text.size();
  while (i > 0 && !IsWordSeparator(static_cast<unsigned char>(text[i - 1]))) --i;
  if (i == 0) return;  // no separator: the piece stays whole
  rest = text.substr(i);
  text.resize(i - 1);
}

WordCollectorFactory SetWordCollectorFactory(WordCollectorFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  std::swap(Factory(), factory);
  return factory;
}

std::shared_ptr<WordCollector> NewWordCollector() {
  WordCollectorFactory f;
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    f = Factory();
  }
  std::shared_ptr<WordCollector> w = f ? f() : nullptr;
  return w ? w : std::make_shared<WordCollector>();
}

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
      rec.ScanWords = true;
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

void PrepareMessageScan(Connection& conn, ContentFilterRecord& rec, const PartScanLimits& limits) {
  if (rec.Scanned) return;
  rec.Scanned = true;
  // The expressions tested on every line share the message's budget.
  MessageRegexBudget budget(conn.message_id.empty() ? conn.message_file : conn.message_id);
  if (!rec.Prepared) {
    rec.PartResults.clear();
    if (rec.UseGlobalFilters) {
      AddGlobalPartKeys(rec);
    } else if (rec.ConditionList != nullptr) {
      AddPartKeys(*rec.ConditionList, rec);
    }
  }
  if (!rec.PartResults.empty() || rec.ScanWords) ScanMessageParts(conn, rec, limits);
}

void ScanMessageParts(Connection& conn, ContentFilterRecord& rec, const PartScanLimits& limits) {
  if (rec.ScanWords && !rec.WordList) rec.WordList = NewWordCollector();
  Scanner scanner(conn, rec, limits);
  scanner.Run();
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
