#include "antispam/parsed_message.h"

#include <algorithm>
#include <vector>

#include "base/ascii.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/message_text.h"
#include "base/text/mime.h"
#include "base/text/xml.h"
#include "delivery/filters/part_scan.h"

namespace antispam {
namespace {

// Stops of the text collectors: the rules' limit, then the form tests'.
constexpr size_t kRuleStop = 0;
constexpr size_t kFormStop = 1;

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

// Whether a header line ends the header for the removal of forged
// "X-Spam-" fields: an empty line, one of blanks and TABs only, or the end
// line "." of a flat message.
bool EndsHeader(std::string_view text) {
  return text == "." || text.find_first_not_of(" \t") == std::string_view::npos;
}

// The message's own header block again as fields: the lines the walk kept
// of it, each with CR LF.
base::HeaderFields FieldsOf(std::string_view block, const base::HeaderLimits& limits) {
  base::HeaderFields fields(limits);
  for (size_t at = 0; at < block.size();) {
    const size_t end = std::min(block.find("\r\n", at), block.size());
    fields.AddLine(block.substr(at, end - at));
    at = end + 2;
  }
  return fields;
}

// The words of a message, taken as the content scan took them: the header
// fields of kHeaderWordFields, then every decoded line of the text parts
// that are no attachment.
class WordReader {
 public:
  explicit WordReader(ParsedMessage& m) : m_(m), words_(m.words) {}

  void Head(const base::MimePartHead& h) {
    in_attachment_ = false;
    word_carry_.clear();
    const base::MimePartHeaders& f = h.fields;
    charset_ = f.charset;
    if (h.top) {
      // The message's charset decides before any word is taken.
      if (!words_.SkipCharsets().empty() && CharsetListed(m_.charset, words_.SkipCharsets())) {
        words_.SkipWords = true;
        m_.charset_listed = true;
      }
      for (std::string_view field : kHeaderWordFields) {
        std::string name = base::Trim(field);
        if (!name.empty() && name.back() == ':') name.pop_back();
        const std::optional<std::string_view> v = m_.header.First(name);
        if (v) counter_ += words_.Tokenize(base::DecodeHeader(base::TrimWS(*v)));
      }
      header_words_ = counter_;
    }
    if (CharsetListed(charset_, words_.SkipCharsets())) words_.SkipWords = true;
    html_part_ = base::IsHtmlTextPart(f);
    text_part_ = f.content_type.empty() || base::EqualsNoCase(f.content_type, "text");
    in_body_ = !h.nested;
    if (h.nested) return;
    code_ = base::TransferEncodingCode(f.encoding);
    in_attachment_ = !f.file_name.empty();
  }

  // Whether the body of the part just begun gives words (the walk must
  // decode it).
  bool WantsBody() const { return in_body_ && !in_attachment_ && text_part_; }

  void Content(const base::MimeWalker& walk) {
    if (!WantsBody()) return;
    // Unencoded lines are taken as they stand; a decoded piece keeps the
    // line break its encoding gives it.
    Piece(walk.decoded(), walk.hard_break() && code_ != base::kEncodingNone);
  }

  void PartEnd(const base::MimeWalker& walk) {
    // The bytes of a Base64 group left short are the part's last piece.
    if (WantsBody() && !walk.decoded().empty()) Piece(walk.decoded(), false);
    in_body_ = false;
  }

  bool body_words() const { return counter_ != header_words_; }

 private:
  void Piece(std::string_view decoded, bool text_break) {
    std::string words;
    if (code_ == base::kEncodingNone) {
      words = decoded;
    } else {
      // A word cut by the encoding's line end is carried to the next piece.
      std::string piece(decoded);
      if (text_break) piece += "\r\n";
      words = word_carry_ + piece;
      CutTrailingWord(words, word_carry_);
    }
    if (counter_ > kMaxMessageWords) return;
    if (html_part_ && words.find('<') != std::string::npos) words = base::StripHTMLTags(words, true);
    counter_ += words_.Tokenize(words);
    if (words_.CheckMissingCharset() && words_.EightBit && charset_.empty()) words_.MissingCharset = true;
  }

  ParsedMessage& m_;
  WordList& words_;
  std::string charset_;  // the current part's charset parameter
  bool in_body_ = false;
  bool in_attachment_ = false;
  bool html_part_ = false;
  bool text_part_ = true;
  int code_ = base::kEncodingNone;
  std::string word_carry_;
  int counter_ = 0;
  int header_words_ = 0;
};

// The forged "X-Spam-" fields of the header as it stands in the file (the
// removal reads it line by line to its first line that EndsHeader).
class SpamFieldWatch {
 public:
  void Line(const base::MimeWalker& walk) {
    if (!open_) return;
    if (!walk.whole()) {
      // A line the removal's reader cannot take: it leaves the file alone.
      open_ = false;
      found_ = false;
      return;
    }
    const std::string_view text = walk.text();
    if (EndsHeader(text)) {
      open_ = false;
      return;
    }
    if (text.front() != ' ' && text.front() != '\t') found_ = found_ || base::StartsWithNoCase(text, "X-Spam-");
  }
  void HeaderEnded() { open_ = false; }
  bool found() const { return found_; }

 private:
  bool open_ = true;
  bool found_ = false;
};

class Reader {
 public:
  Reader(std::string_view file_name, const ParseOptions& opt, delivery::PartScan* scan)
      : opt_(opt),
        scan_(scan),
        plain_("", {opt.text_limit, kHtmlTextBytes}),
        html_("text/html", {opt.text_limit, kHtmlTextBytes}),
        words_(m_) {
    m_.file_name = std::string(file_name);
    if (opt.settings != nullptr) m_.words = WordList(*opt.settings);
  }

  ParsedMessage Run() {
    {
      base::Result<base::MimeWalker> walk = base::MimeWalker::Open(m_.file_name, opt_.limits);
      if (walk) {
        m_.read = true;
        Walk(*walk);
      }
    }
    // The file is closed: the scan's removals may replace it.
    if (scan_ != nullptr) scan_->Finish();
    if (!m_.read) return std::move(m_);
    Finish();
    return std::move(m_);
  }

 private:
  bool Texts() const { return opt_.rule_texts || opt_.form_texts; }

  void Walk(base::MimeWalker& walk) {
    for (;;) {
      const base::MimeEvent e = walk.Next();
      if (Texts()) {
        plain_.Take(walk, e);
        html_.Take(walk, e);
      }
      // A walker over a file never needs more.
      if (e == base::MimeEvent::kEnd || e == base::MimeEvent::kNeedMore) break;
      if (scan_ != nullptr) scan_->Take(walk, e);
      switch (e) {
        case base::MimeEvent::kHead:
          if (walk.head().top) Top(walk.head());
          if (opt_.words) words_.Head(walk.head());
          if (walk.head().top) forged_.HeaderEnded();
          CountPart(walk.head().fields);
          // A body nobody reads is not decoded.
          walk.DecodeBody((scan_ != nullptr && scan_->wanted()) || (opt_.words && words_.WantsBody()) ||
                          (Texts() && (plain_.wants_body() || html_.wants_body())));
          break;
        case base::MimeEvent::kContent:
          Line(walk);
          if (opt_.words && walk.in_leaf()) words_.Content(walk);
          break;
        case base::MimeEvent::kPartEnd:
          if (opt_.words) words_.PartEnd(walk);
          break;
        case base::MimeEvent::kHeaderLine:
          forged_.Line(walk);
          Line(walk);
          break;
        case base::MimeEvent::kMarker:
        case base::MimeEvent::kTrailer: Line(walk); break;
        default: break;
      }
    }
    if (digest_ && !digest_line_.empty()) digest_->AddLine(digest_line_, digest_line_.size());
    if (walk.error() && digest_) digest_->Fail(*walk.error());
    m_.full_text_whole = !walk.error() && m_.full_text.size() < opt_.full_text_bytes;
  }

  // The message's own header, once the walk has read it.
  void Top(const base::MimePartHead& h) {
    const std::string& block = h.block_headers.front();
    m_.header = FieldsOf(block, opt_.limits.header);
    m_.top = base::ReadPartHeaders(m_.header);
    m_.header_block = "\r\n" + block + "\r\n";
    m_.header_index = HeaderBlockIndex(m_.header_block);
    m_.charset = base::MessageCharset(m_.Field("Content-Type"), m_.Field("Subject"));
    if (opt_.domain_keys) StartDomainKeys(h);
  }

  void StartDomainKeys(const base::MimePartHead& h) {
    bool found = false;
    DkReadMessage dk;
    dk.signature = m_.header_index.Value(m_.header_block, "DomainKey-Signature:", false, found);
    dk.sender = DkSenderField(m_.header);
    if (dk.signature.empty()) {
      m_.domain_keys = std::move(dk);  // verifies as "no signature"; nothing to digest
      return;
    }
    // The lines before this event are those of the head, kept whole unless
    // past the walk's header bytes: then the verification reads the file.
    if (h.raw_cut) return;
    m_.domain_keys = std::move(dk);
    digest_.emplace(DkCanonicalDigest::ForSignature(m_.domain_keys->signature, true));
    base::LineReader lines(h.raw);
    base::MessageLine line;
    while (lines.Next(line)) {
      // A header that ends at a lone CR leaves its last line open: the
      // body's first line ends it.
      if (line.raw.empty() || line.raw.back() != '\n') {
        digest_line_.assign(line.raw);
        break;
      }
      digest_->AddLine(line.text, line.raw.size());
    }
  }

  void CountPart(const base::MimePartHeaders& f) {
    if (!f.file_name.empty()) return;
    if (base::IsHtmlTextPart(f)) ++m_.html_parts;
    if (base::IsPlainTextPart(f)) ++m_.plain_parts;
  }

  // Every line of the file comes through here once, in order.
  void Line(const base::MimeWalker& walk) {
    const std::string_view raw = walk.raw();
    if (m_.full_text.size() < opt_.full_text_bytes) {
      m_.full_text.append(raw.substr(0, opt_.full_text_bytes - m_.full_text.size()));
    }
    if (!digest_) return;
    if (!walk.whole()) {
      digest_->Fail(base::MakeError(base::ErrorCode::kCorrupt, "a line longer than the reader's limit"));
      return;
    }
    // The signature covers lines ended by LF: lines the walk ended at a
    // lone CR are joined again, as a reader of the file has them.
    if (walk.lone_cr_end() || !digest_line_.empty()) {
      if (digest_line_.size() + raw.size() > opt_.limits.max_line_bytes) {
        digest_->Fail(base::MakeError(base::ErrorCode::kCorrupt, "a line longer than the reader's limit"));
        return;
      }
      digest_line_.append(walk.lone_cr_end() ? raw : walk.text());
      if (walk.lone_cr_end()) return;
      digest_->AddLine(digest_line_, digest_line_.size() + (raw.size() - walk.text().size()));
      digest_line_.clear();
      return;
    }
    digest_->AddLine(walk.text(), raw.size());
  }

  void Finish() {
    m_.forged_spam_fields = forged_.found();
    m_.body_words = words_.body_words();
    if (Texts()) {
      const auto text = [](const base::MessageTextCollector& c, size_t stop) {
        return c.Outcome(stop).ok() ? std::string(c.Text(stop)) : std::string();
      };
      if (opt_.rule_texts) {
        const std::string type = base::LowerAscii(m_.top.content_type), sub = base::LowerAscii(m_.top.sub_type);
        if (type == "multipart" || sub == "html") m_.html_text = text(html_, kRuleStop);
        if (sub != "html") m_.plain_text = text(plain_, kRuleStop);
        m_.links = LinksOf(m_.plain_text + "\r\n" + m_.html_text);
      }
      if (opt_.form_texts) {
        m_.form_plain = text(plain_, kFormStop);
        m_.form_html = text(html_, kFormStop);
      }
    }
    if (digest_ && m_.domain_keys) m_.domain_keys->digest = digest_->Finish();
  }

  const ParseOptions& opt_;
  delivery::PartScan* scan_;
  ParsedMessage m_;
  base::MessageTextCollector plain_;
  base::MessageTextCollector html_;
  WordReader words_;
  SpamFieldWatch forged_;
  std::optional<DkCanonicalDigest> digest_;
  std::string digest_line_;  // lines ended at a lone CR, waiting for the LF that ends them for the digest
};

}  // namespace

HeaderBlockIndex::HeaderBlockIndex(std::string_view block) {
  for (size_t nl = block.find('\n'); nl != std::string_view::npos; nl = block.find('\n', nl + 1)) {
    const size_t start = nl + 1;
    const size_t end = std::min(block.find('\n', start), block.size());
    const size_t colon = block.find(':', start);
    if (colon == std::string_view::npos || colon >= end) continue;
    first_.try_emplace(base::LowerAscii(block.substr(start, colon + 1 - start)), start);
  }
}

std::string HeaderBlockIndex::Value(std::string_view block, std::string_view name, bool raw, bool& found) const {
  const auto it = first_.find(base::LowerAscii(name));
  found = it != first_.end();
  if (!found) return {};
  size_t pos = it->second + name.size();
  std::string value;
  for (bool first = true;; first = false) {
    if (!first) {
      if (pos >= block.size() || (block[pos] != ' ' && block[pos] != '\t')) break;
    }
    if (pos < block.size() && block[pos] == ' ') ++pos;
    size_t end = block.find('\n', pos);
    if (end == std::string_view::npos) end = block.size();
    value.append(TrimView(block.substr(pos, end - pos))).append(" ");
    pos = end + 1;
  }
  if (!value.empty()) value.pop_back();
  if (!raw && value.find("=?") != std::string::npos) value = base::DecodeHeader(value);
  return value;
}

std::string ParsedMessage::Field(std::string_view name) const {
  // As GetFileHeaderStr matches: the field's line starts with `name` and
  // its colon. HeaderFields also names "Subject : x" Subject, which the
  // other roads of the message do not; this reading must not differ.
  for (size_t i = 0; i < header.size(); ++i) {
    const std::string_view f = header.field(i);
    if (f.size() > name.size() && f[name.size()] == ':' && base::StartsWithNoCase(f, name)) {
      return base::TrimWS(f.substr(name.size() + 1));
    }
  }
  return std::string();
}

ParsedMessage ParseMessage(std::string_view file_name, const ParseOptions& options, delivery::PartScan* scan) {
  return Reader(file_name, options, scan).Run();
}

std::string LinksOf(std::string_view raw) {
  std::string list;
  const size_t capacity = std::max(kUriListMinBytes, raw.size());
  for (std::string_view prefix : {"https://", "http://", "ftp://", "mailto:"}) {
    size_t link_end = 0;
    for (size_t at = raw.find(prefix); at != std::string_view::npos; at = raw.find(prefix, at + prefix.size())) {
      if (at + prefix.size() >= raw.size()) break;  // nothing after the prefix
      if (at >= link_end) {
        link_end = raw.find_first_of("\n \"<", at + prefix.size());
        if (link_end == std::string_view::npos) link_end = raw.size();
      }
      const std::string url = base::Trim(base::URLDecode(raw.substr(at, link_end - at)));
      if (url.empty()) continue;
      if (list.size() + url.size() + 2 > capacity) return list;
      list.append(url).append("\r\n");
    }
  }
  if (!list.empty()) return list;
  const size_t www = raw.find("www");
  if (www == std::string_view::npos) return list;
  const size_t lf = raw.find('\n', www);
  const std::string host = base::ExtractURL(
      "http://" + std::string(raw.substr(www, lf == std::string_view::npos ? std::string_view::npos : lf - www)),
      "http://", 1);
  const size_t first = host.find('.'), last = host.rfind('.');
  if (first != std::string::npos && first + 1 >= 3 && host.size() - last - 1 >= 2) list.append(host);
  return list;
}

}  // namespace antispam
