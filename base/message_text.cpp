#include "base/message_text.h"

#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/mime.h"
#include "base/string_unit.h"

namespace base {

namespace {

constexpr size_t npos = std::string_view::npos;

bool IsContinuation(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// The file name a Content-Type or Content-Disposition value gives; "" when
// it names none. The plain forms first, as they always were read; then the
// RFC 2231 forms whole (continuations joined, charset converted).
std::string FileNameParam(std::string_view v) {
  for (std::string_view name : {"filename", "name"}) {
    std::string f = GetHeaderParam(name, v);
    if (!f.empty()) return DecodeHeader(f);
  }
  for (std::string_view name : {"filename", "name"}) {
    for (std::string& f : GetHeaderParamValues(name, v)) {
      if (!f.empty()) return std::move(f);
    }
  }
  return "";
}

// The first word of a structured value, ';' counting as a blank.
std::string_view FirstWord(std::string_view v) {
  const size_t end = v.find_first_of(" \t;");
  return v.substr(0, end);
}

void ReadField(std::string_view field, MimePartHeaders& h) {
  auto rest = [field](std::string_view name) { return TrimWS(field.substr(name.size())); };
  if (StartsWithNoCase(field, "Content-ID:")) {
    h.content_id = rest("Content-ID:");
  } else if (StartsWithNoCase(field, "Content-Transfer-Encoding:")) {
    h.encoding = rest("Content-Transfer-Encoding:");
  } else if (StartsWithNoCase(field, "Content-Type:")) {
    const std::string v = rest("Content-Type:");
    const std::string word = UpperAscii(FirstWord(v));
    const size_t slash = word.find('/');
    h.content_type = slash == npos ? "" : word.substr(0, slash);
    h.sub_type = slash == npos ? word : word.substr(slash + 1);
    if (std::string f = FileNameParam(v); !f.empty()) h.file_name = std::move(f);
    if (std::string b = GetHeaderParam("boundary", v); !b.empty()) h.boundary = std::move(b);
    if (std::string c = GetHeaderParam("charset", v); !c.empty()) h.charset = std::move(c);
  } else if (StartsWithNoCase(field, "Content-Disposition:")) {
    const std::string v = rest("Content-Disposition:");
    if (h.content_type.empty()) h.sub_type = UpperAscii(FirstWord(v));
    if (std::string f = FileNameParam(v); !f.empty()) h.file_name = std::move(f);
  }
}

// Where a line stands among the boundaries of the open levels.
struct BoundaryMatch {
  size_t level;
  bool closes;
};

// The innermost open level whose boundary line `text` is ("--" boundary,
// optionally "--" after it, then only blanks and TABs).
std::optional<BoundaryMatch> MatchBoundary(const std::vector<std::string>& levels, std::string_view text) {
  if (text.size() < 2 || text[0] != '-' || text[1] != '-') return std::nullopt;
  const size_t last = text.find_last_not_of(" \t");
  text = text.substr(0, last + 1);
  for (size_t k = levels.size(); k-- > 0;) {
    const std::string& b = levels[k];
    if (text.size() < b.size() || text.compare(0, b.size(), b) != 0) continue;
    if (text.size() == b.size()) return BoundaryMatch{k, false};
    if (text.size() == b.size() + 2 && text.ends_with("--")) return BoundaryMatch{k, true};
  }
  return std::nullopt;
}

bool IsBase64Char(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '+' || c == '/'; }

// Decodes one Base64 line as part of a stream: characters of an incomplete
// group wait in `carry` for the next line; '=' ends the data.
std::string DecodeBase64Stream(std::string& carry, std::string_view line) {
  bool end = false;
  for (char c : line) {
    if (IsBase64Char(c)) {
      carry.push_back(c);
    } else if (c == '=') {
      end = true;
      break;
    }
  }
  const size_t usable = end ? carry.size() : carry.size() - carry.size() % 4;
  std::string out = DecodeBase64(std::string_view(carry).substr(0, usable));
  carry.erase(0, usable);
  return out;
}

class PartWalk {
 public:
  PartWalk(LineReader& in, std::string_view content_type, const MessageLimits& limits)
      : in_(in), want_(LowerAscii(content_type)), limits_(limits) {}

  // Runs the walk; `skip` wanted lines are passed over first. True when it
  // stopped on `max_size`.
  Result<bool> Run(size_t max_size, int64_t skip) {
    if (Status s = StartPart(); !s) return s.error();
    bool stopped = false;
    MessageLine line;
    for (;;) {
      if (max_size != 0 && text_.size() >= max_size) {
        stopped = true;
        break;
      }
      if (!in_.Next(line)) break;
      // A line past the reader's limit is lost alone: it is no boundary and
      // no text of any part; the parts around it are read as they are.
      if (line.cut) continue;
      if (!levels_.empty()) {
        if (std::optional<BoundaryMatch> m = MatchBoundary(levels_, line.text)) {
          levels_.resize(m->level + 1);
          wanted_ = false;
          if (m->closes) {
            levels_.pop_back();
          } else if (Status s = StartPart(); !s) {
            return s.error();
          }
          continue;
        }
      }
      if (!wanted_) continue;
      std::string_view t = line.text;
      if (t == ".") break;  // the end of a stored message
      if (!t.empty() && t[0] == '.') t.remove_prefix(1);
      std::string piece = Decode(t);
      if (++seen_ > skip) {
        if (sink_ != nullptr) {
          if (!(*sink_)(piece)) return MakeError(ErrorCode::kIo, "the text could not be taken");
        } else {
          text_ += piece;
        }
        ++appended_;
      }
    }
    if (in_.error()) return *in_.error();
    return stopped;
  }

  std::string& text() { return text_; }
  int64_t appended() const { return appended_; }
  // Hands every decoded line to `sink` instead of keeping it.
  void SetSink(const std::function<bool(std::string_view)>* sink) { sink_ = sink; }
  const std::optional<std::string>& charset() const { return charset_; }

 private:
  Status StartPart() {
    wanted_ = false;
    carry_.clear();
    MimePartHeaders h;
    for (;;) {
      if (++parts_ > limits_.max_parts) {
        return MakeError(ErrorCode::kCorrupt, "more than " + std::to_string(limits_.max_parts) + " MIME parts");
      }
      h = ParseMimePartHeaders(in_, std::nullopt, limits_.header);
      if (in_.error()) return *in_.error();
      // An encapsulated message: its own header says what follows.
      if (!(EqualsNoCase(h.content_type, "MESSAGE") && EqualsNoCase(h.sub_type, "RFC822"))) break;
    }
    if (!h.boundary.empty()) {
      if (levels_.size() >= limits_.max_depth) {
        return MakeError(ErrorCode::kCorrupt, "MIME parts nested deeper than " + std::to_string(limits_.max_depth));
      }
      levels_.push_back("--" + h.boundary);
      return {};
    }
    if (!h.file_name.empty()) return {};
    const bool match = want_.empty() ? (h.content_type.empty() || (h.content_type == "TEXT" && h.sub_type == "PLAIN"))
                                     : LowerAscii(h.content_type + "/" + h.sub_type) == want_;
    if (!match) return {};
    wanted_ = true;
    encoding_ = TransferEncodingCode(h.encoding);
    charset_ = h.charset;
    return {};
  }

  std::string Decode(std::string_view t) {
    switch (encoding_) {
      case kEncodingBase64: return DecodeBase64Stream(carry_, t);
      case kEncodingQuotedPrintable: {
        // RFC 2045: blanks at the end of an encoded line were added in
        // transport and are removed before decoding.
        const size_t last = t.find_last_not_of(" \t");
        return QPDecodeLine(t.substr(0, last == npos ? 0 : last + 1));
      }
      case kEncodingUuencode: return DecodeBase64Line(t, true);
      default: {
        std::string out(t);
        out += "\r\n";
        return out;
      }
    }
  }

  LineReader& in_;
  const std::string want_;
  const MessageLimits& limits_;
  std::vector<std::string> levels_;  // "--" + boundary of each open multipart level
  size_t parts_ = 0;
  bool wanted_ = false;
  int encoding_ = kEncodingNone;
  std::string carry_;
  std::optional<std::string> charset_;
  std::string text_;
  const std::function<bool(std::string_view)>* sink_ = nullptr;
  int64_t seen_ = 0;
  int64_t appended_ = 0;
};

Result<bool> ReadFrom(LineReader& in, std::string& text, size_t max_size, int64_t& line_count,
                      std::string_view content_type, std::string* charset, const MessageLimits& limits) {
  PartWalk walk(in, content_type, limits);
  Result<bool> more = walk.Run(max_size, line_count);
  if (!more) return more;
  text += walk.text();
  line_count += walk.appended();
  if (charset != nullptr && walk.charset()) *charset = *walk.charset();
  return more;
}

}  // namespace

MimePartHeaders ParseMimePartHeaders(LineReader& in, std::optional<std::string_view> first_line,
                                     const HeaderLimits& limits) {
  MimePartHeaders h;
  std::vector<std::string> fields;  // unfolded
  size_t lines = 0, bytes = 0;
  bool past_limits = false;
  auto take = [&](std::string_view text) {
    if (past_limits) return;
    ++lines;
    bytes += text.size() + 2;
    if (lines > limits.max_lines || bytes > limits.max_bytes) {
      past_limits = true;
      return;
    }
    h.header.append(text);
    h.header += "\r\n";
    if (IsContinuation(text) && !fields.empty()) {
      fields.back().append(text);
    } else {
      fields.emplace_back(text);
    }
  };
  bool ended = false;
  if (first_line) {
    if (IsHeaderEnd(*first_line)) {
      ended = true;
    } else {
      take(*first_line);
    }
  }
  MessageLine line;
  while (!ended && in.Next(line)) {
    if (IsHeaderEnd(line.text)) break;
    take(line.text);
  }
  for (const std::string& f : fields) ReadField(f, h);
  return h;
}

int TransferEncodingCode(std::string_view encoding) {
  const std::string e = LowerAscii(TrimWS(encoding));
  if (e == "base64") return kEncodingBase64;
  if (e == "uuencode" || e == "x-uuencode") return kEncodingUuencode;
  if (e == "quoted-printable") return kEncodingQuotedPrintable;
  return kEncodingNone;
}

Result<bool> ReadMessageText(std::string_view file_name, std::string& text, size_t max_size, int64_t& line_count,
                             std::string_view content_type, std::string* charset, const MessageLimits& limits) {
  Result<LineReader> in = LineReader::Open(file_name, limits.max_line_bytes);
  if (!in) return in.error();
  in->CutLongLines(true);
  return ReadFrom(*in, text, max_size, line_count, content_type, charset, limits);
}

Result<bool> ReadMessageTextFromString(std::string_view message, std::string& text, size_t max_size,
                                       int64_t& line_count, std::string_view content_type, std::string* charset,
                                       const MessageLimits& limits) {
  LineReader in(message, limits.max_line_bytes);
  in.CutLongLines(true);
  return ReadFrom(in, text, max_size, line_count, content_type, charset, limits);
}

Status StreamMessageText(std::string_view file_name, const std::function<bool(std::string_view)>& sink,
                         std::string_view content_type, const MessageLimits& limits) {
  Result<LineReader> in = LineReader::Open(file_name, limits.max_line_bytes);
  if (!in) return in.error();
  PartWalk walk(*in, content_type, limits);
  walk.SetSink(&sink);
  Result<bool> done = walk.Run(0, 0);
  if (!done) return done.error();
  return {};
}

}  // namespace base
