// templates.cpp - the template expander.
//
// The text being expanded is held as a list of pieces: pieces of the
// template's own text, which the steps search, and inserted values, which
// no step searches again. So a subject that holds "%%Exec ...%%" is text,
// never a form, and a value inside a command line is known for what it is
// and quoted as one argument.
#include "delivery/templates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <functional>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/codecs/base64.h"
#include "base/date_time.h"
#include "base/files/atomic_file.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/process.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/message_text.h"
#include "base/text/mime.h"
#include "delivery/content_checks.h"
#include "delivery/neighbours.h"
#include "store/domains/addresses.h"
#include "store/log/log.h"
#include "store/neighbours.h"

namespace delivery {

namespace {

constexpr size_t kCommandValueCapacity = 255;
constexpr size_t kShortCapacity = 255;

struct Piece {
  std::string text;
  bool inserted = false;
  bool stuffed = false;  // an included file's lines, dot-stuffed already
};

// Position of a byte in the piece list.
struct Where {
  size_t piece = 0;
  size_t offset = 0;
};

class Pieces {
 public:
  explicit Pieces(std::string_view text) {
    if (!text.empty()) list_.push_back({std::string(text), false, false});
  }

  // First occurrence of `needle` (ASCII case ignored) in the template's own
  // text at or after `from`.
  std::optional<Where> Find(std::string_view needle, Where from = {}) const {
    for (size_t i = from.piece; i < list_.size(); ++i) {
      if (list_[i].inserted) continue;
      const size_t start = i == from.piece ? from.offset : 0;
      const size_t p = base::PosNoCase(needle, list_[i].text, start + 1);
      if (p != 0) return Where{i, p - 1};
    }
    return std::nullopt;
  }
  // First occurrence of the byte `c` in the template's own text at or after `from`.
  std::optional<Where> FindChar(char c, Where from) const {
    for (size_t i = from.piece; i < list_.size(); ++i) {
      if (list_[i].inserted) continue;
      const size_t start = i == from.piece ? from.offset : 0;
      const size_t p = list_[i].text.find(c, start);
      if (p != std::string::npos) return Where{i, p};
    }
    return std::nullopt;
  }
  bool Contains(std::string_view needle) const { return Find(needle).has_value(); }

  // The pieces strictly between `from` and `to` (the parameter of a form).
  std::vector<Piece> Between(Where from, Where to) const {
    std::vector<Piece> out;
    for (size_t i = from.piece; i <= to.piece && i < list_.size(); ++i) {
      const size_t start = i == from.piece ? from.offset : 0;
      const size_t end = i == to.piece ? to.offset : list_[i].text.size();
      if (end > start) out.push_back({list_[i].text.substr(start, end - start), list_[i].inserted, list_[i].stuffed});
    }
    return out;
  }

  // Replaces the bytes from `from` up to (not including) `to` with
  // `value` as an inserted piece (nothing inserted when `value` is null).
  void Replace(Where from, Where to, const Piece* value) {
    std::vector<Piece> next;
    next.reserve(list_.size() + 2);
    for (size_t i = 0; i < from.piece; ++i) next.push_back(std::move(list_[i]));
    Piece head = list_[from.piece];
    head.text.resize(from.offset);
    next.push_back(std::move(head));
    if (value != nullptr) next.push_back(*value);
    if (to.piece < list_.size()) {
      Piece tail = list_[to.piece];
      tail.text.erase(0, to.offset);
      next.push_back(std::move(tail));
      for (size_t i = to.piece + 1; i < list_.size(); ++i) next.push_back(std::move(list_[i]));
    }
    list_.clear();
    for (Piece& p : next) {
      if (p.text.empty() && !p.inserted) continue;
      if (!p.inserted && !list_.empty() && !list_.back().inserted) {
        list_.back().text += p.text;
      } else {
        list_.push_back(std::move(p));
      }
    }
  }

  // Every occurrence of `name` in the template's own text replaced by
  // `value` (computed once, only when there is an occurrence), in one pass
  // over the pieces. Returns false when `value` declined (the name then
  // stays).
  bool ReplaceAll(std::string_view name, const std::function<std::optional<std::string>()>& value) {
    if (!Contains(name)) return true;
    std::optional<std::string> v = value();
    if (!v) return false;
    std::vector<Piece> next;
    next.reserve(list_.size() + 2);
    for (Piece& p : list_) {
      if (p.inserted) {
        next.push_back(std::move(p));
        continue;
      }
      size_t start = 0;
      while (true) {
        const size_t hit = base::PosNoCase(name, p.text, start + 1);
        const size_t end = hit == 0 ? p.text.size() : hit - 1;
        if (end > start) next.push_back({p.text.substr(start, end - start), false, false});
        if (hit == 0) break;
        next.push_back({*v, true, false});
        start = end + name.size();
      }
    }
    list_ = std::move(next);
    return true;
  }

  // The position just after the piece that Replace put in at `hit`: the
  // list before `hit` is unchanged, and a non-empty head of the hit piece
  // stays in front of the inserted one.
  static Where AfterInserted(Where hit) { return Where{hit.offset == 0 ? hit.piece + 1 : hit.piece + 2, 0}; }

  // True when the template's own text has the byte `c` at `w`.
  bool LiteralCharIs(Where w, char c) const {
    return w.piece < list_.size() && !list_[w.piece].inserted && w.offset < list_[w.piece].text.size() &&
           list_[w.piece].text[w.offset] == c;
  }

  const std::vector<Piece>& All() const { return list_; }

  void Clear() { list_.clear(); }

  // The text: inserted pieces URL-encoded with `url_encode`; with
  // `dot_stuff` a "." at the start of a line gets a second one, unless it is
  // the very first byte of the template's own text (that one was stuffed by
  // whoever wrote the text). A "." of the template's text that follows an
  // empty value starts the line too, and is stuffed.
  std::string Join(bool url_encode, bool dot_stuff) const {
    std::string out;
    bool own_start = true;  // nothing came before the next byte, not even an empty value
    for (const Piece& p : list_) {
      std::string t = url_encode && p.inserted ? base::URLEncode(p.text) : p.text;
      if (!dot_stuff || p.stuffed) {
        out += t;
        own_start = false;
        continue;
      }
      for (char c : t) {
        const bool line_start = out.empty() || out.back() == '\n';
        if (c == '.' && line_start && (p.inserted || !own_start)) out += '.';
        out += c;
        own_start = false;
      }
      own_start = false;
    }
    return out;
  }

 private:
  std::vector<Piece> list_;
};

// ------------------------------------------------------- command lines

std::string Concat(const std::vector<Piece>& parts) {
  std::string s;
  for (const Piece& p : parts) s += p.text;
  return s;
}

// Why a command line with values is not run, logged with the template's
// own text (each value shown as "..."; never its bytes, never the logon
// part after "|").
void LogRefusedCommand(const std::vector<Piece>& parts, std::string_view why) {
  std::string shown;
  for (const Piece& p : parts) {
    if (p.inserted) {
      shown += "...";
      continue;
    }
    const size_t bar = p.text.find('|');
    shown += p.text.substr(0, bar);
    if (bar != std::string::npos) {
      shown += "|***";
      break;
    }
  }
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  }
  store::WriteLog(static_cast<uint32_t>(::gettid()), 0, "SYSTEM",
                  base::Utf8Cut("Command not run, " + std::string(why) + ": " + base::Trim(shown), 255), 1);
}

// The command line of `parts`: the template's own text read by the rules
// of base::SplitCommandLine, each value one argument's bytes wherever it
// stands (base::SplitCommandLineParts), written out again so that the
// splitter gives exactly those arguments (base::JoinCommandLine); the
// logon part from the template's first "|" on follows as written. A line
// without values is the template's text unchanged. nullopt, logged, when
// a value would name the program or stand in the logon part, or holds "|"
// or NUL.
std::optional<std::string> BuildCommandLine(const std::vector<Piece>& parts) {
  std::vector<base::CommandLinePart> line;
  std::string logon;  // from the template's first "|" on
  bool values = false;
  bool in_logon = false;
  for (const Piece& p : parts) {
    if (p.inserted) {
      values = true;
      if (in_logon) {
        LogRefusedCommand(parts, "a message value would stand in its logon part");
        return std::nullopt;
      }
      if (p.text.find('|') != std::string::npos || p.text.find('\0') != std::string::npos) {
        LogRefusedCommand(parts, "a message value holds \"|\" or NUL");
        return std::nullopt;
      }
      line.push_back({p.text, true});
      continue;
    }
    if (in_logon) {
      logon += p.text;
      continue;
    }
    const size_t bar = p.text.find('|');
    line.push_back({std::string_view(p.text).substr(0, bar), false});
    if (bar != std::string::npos) {
      logon = p.text.substr(bar);
      in_logon = true;
    }
  }
  if (!values) return Concat(parts);
  const std::optional<std::vector<std::string>> args = base::SplitCommandLineParts(line);
  if (!args) {
    LogRefusedCommand(parts, "a message value would name the program");
    return std::nullopt;
  }
  std::optional<std::string> joined = base::JoinCommandLine(*args);
  if (!joined) {
    LogRefusedCommand(parts, "its program cannot be written");
    return std::nullopt;
  }
  return *joined + logon;
}


bool UnsafeInFileName(std::string_view v) {
  return v.find('\\') != std::string_view::npos || v.find('/') != std::string_view::npos ||
         v.find(':') != std::string_view::npos || v.find("..") != std::string_view::npos ||
         v.find('\0') != std::string_view::npos;
}

// ------------------------------------------------------------ expander

struct IncludeStack {
  std::vector<std::string> open;  // resolved paths of the files being included
  // Text written into a flat-form message gets its leading "." doubled;
  // the folder form and plain texts take lines as they are.
  bool flat_form = true;
};

class Expander {
 public:
  Expander(Connection& conn, const TemplateLimits& limits, IncludeStack& stack)
      : conn_(conn), limits_(limits), stack_(stack) {}

  // Runs the steps over `text`. `out` may be null.
  // With `dot_stuff` a line that an inserted value starts with "." gets a
  // second one.
  std::string Run(std::string_view text, bool& write_line, TextOut* out, bool no_includes, bool url_encode,
                  bool dot_stuff);
  // Runs the variable and form steps and hands back the pieces (for
  // command lines).
  Pieces Expand(std::string_view text, bool& write_line, TextOut* out, bool no_includes, bool url_encode,
                bool* had_dollars);

 private:
  std::string Field(std::string_view name) {
    if (conn_.message_file.empty()) return {};
    return base::DecodeHeader(base::GetFileHeader(conn_.message_file, name));
  }
  const std::string& From() { return Cached(from_, "From:"); }
  const std::string& To() { return Cached(to_, "To:"); }
  const std::string& Cached(std::optional<std::string>& slot, std::string_view name) {
    if (!slot) slot = Field(name);
    return *slot;
  }
  std::string Body(std::string_view type, int64_t max) {
    if (conn_.message_file.empty() || max <= 0) return {};
    std::string text;
    int64_t lines = 0;
    (void)base::ReadMessageText(conn_.message_file, text, static_cast<size_t>(max), lines, type);
    if (text.size() > static_cast<size_t>(max)) text.resize(static_cast<size_t>(max));
    return text;
  }
  std::string Include(const std::vector<Piece>& parts, bool& empty_value, bool& read_file);

  void SimpleVariables(Pieces& t);
  void Forms(Pieces& t, bool& write_line, TextOut* out, bool no_includes, bool url_encode);

  Connection& conn_;
  const TemplateLimits& limits_;
  IncludeStack& stack_;
  std::optional<std::string> from_, to_;
};

std::string DisplayName(std::string_view field) {
  const size_t lt = field.find('<');
  if (lt == std::string_view::npos || lt == 0) return {};
  std::string name = base::Trim(field.substr(0, lt));
  if (!name.empty() && name.front() == '"') name.erase(0, 1);
  if (!name.empty() && name.back() == '"') name.pop_back();
  return name;
}

std::string Bare(std::string_view address) { return base::NormalizeAddress(address, true); }

std::string FirstItem(std::string_view list) { return std::string(list.substr(0, list.find(';'))); }

std::string TwoDecimals(double x) { return base::FloatToStrDec(2, x); }

void Expander::SimpleVariables(Pieces& t) {
  using Value = std::function<std::optional<std::string>()>;
  auto text = [](auto f) -> Value { return [f]() -> std::optional<std::string> { return f(); }; };
  const struct {
    std::string_view name;
    Value value;
  } table[] = {
      {"%%From%%", text([&] { return From(); })},
      {"%%To%%", text([&] { return To(); })},
      {"%%Sender%%", text([&] { return conn_.sender; })},
      {"%%Recipient%%", text([&] { return conn_.recipients; })},
      {"%%Current_Recipient%%", text([&] { return Bare(ListItem(conn_.recipients, conn_.current_recipient)); })},
      {"%%From_Email%%", text([&] { return Bare(From()); })},
      {"%%To_Email%%", text([&] { return Bare(To()); })},
      {"%%Sender_Email%%", text([&] { return Bare(conn_.sender); })},
      {"%%Recipient_Email%%", text([&] { return Bare(FirstItem(conn_.recipients)); })},
      {"%%Message-Id%%", text([&] { return Field("Message-Id:"); })},
      {"%%MessageFile%%", text([&] { return conn_.message_file; })},
      {"%%VirusName%%", text([&] { return conn_.virus.name; })},
      {"%%Subject%%", text([&] { return Field("Subject:"); })},
      {"%%VirusDBDate%%",
       [&]() -> std::optional<std::string> {
         store::AntivirusInfo info;
         if (!store::Antivirus().GetAntivirusInfo(info)) return std::nullopt;
         return info.definitions_date;
       }},
      {"%%SpamProbability%%", text([&] { return TwoDecimals(conn_.spam.bayes_value / 10000.0); })},
      {"%%SpamPercentage%%", text([&] { return TwoDecimals(conn_.spam.bayes_value / 100.0); })},
      {"%%SpamHits%%", text([&] { return TwoDecimals(conn_.spam.score / 100.0); })},
      {"%%SpamScore%%", text([&] { return TwoDecimals(conn_.spam.score / 100.0); })},
      {"%%SpamReason%%", text([&] { return TheContentChecks().SpamReasonText(conn_); })},
      {"%%From_Alias%%", text([&] { return store::AddressLocalPart(From()); })},
      {"%%Sender_Alias%%", text([&] { return store::AddressLocalPart(conn_.sender); })},
      {"%%From_Domain%%", text([&] { return store::AddressDomainPart(From()); })},
      {"%%Sender_Domain%%", text([&] { return store::AddressDomainPart(conn_.sender); })},
      {"%%To_Alias%%", text([&] { return store::AddressLocalPart(To()); })},
      {"%%Recipient_Alias%%", text([&] { return store::AddressLocalPart(FirstItem(conn_.recipients)); })},
      {"%%To_Domain%%", text([&] { return store::AddressDomainPart(To()); })},
      {"%%Recipient_Domain%%", text([&] { return store::AddressDomainPart(FirstItem(conn_.recipients)); })},
      {"%%From_Name%%", text([&] { return DisplayName(From()); })},
      {"%%To_Name%%", text([&] { return DisplayName(To()); })},
      {"%%Date%%", text([] { return base::FormatDateTime("yyyy-mm-dd", base::LocalNow()); })},
      {"%%RFC822_Date%%", text([] { return base::RFC822DateNow(); })},
      {"%%Time%%", text([] { return base::FormatDateTime("hh:nn:ss", base::LocalNow()); })},
      {"%%Size%%", text([&] { return TwoDecimals(conn_.message_size / 1024.0); })},
      {"%%IP%%", text([&] { return GetPeerAddress(conn_); })},
      {"%%Header%%",
       text([&] {
         if (conn_.message_file.empty()) return std::string();
         auto h = base::LoadHeaderLines(conn_.message_file);
         return h ? *h : std::string();
       })},
      {"%%Body%%", text([&] { return Body("", static_cast<int64_t>(limits_.max_body_bytes)); })},
      {"%%Body_HTML%%", text([&] { return Body("text/html", static_cast<int64_t>(limits_.max_body_bytes)); })},
  };
  for (const auto& row : table) (void)t.ReplaceAll(row.name, row.value);
}

std::string Expander::Include(const std::vector<Piece>& parts, bool& empty_value, bool& read_file) {
  empty_value = false;
  read_file = false;
  for (const Piece& p : parts) {
    if (p.inserted && UnsafeInFileName(p.text)) {
      empty_value = true;
      return {};
    }
  }
  const std::string path = base::Trim(Concat(parts));
  if (path.empty()) return {};
  if (static_cast<int>(stack_.open.size()) >= limits_.max_include_depth) {
    empty_value = true;
    return {};
  }
  std::string id = base::FileIdentity(path);
  for (const std::string& o : stack_.open) {
    if (o == id) {
      empty_value = true;
      return {};
    }
  }
  auto reader = base::LineReader::Open(path);
  // A file that cannot be read leaves its name, which may hold message
  // values: it is stuffed as any inserted value, not as file lines.
  if (!reader) return path;
  read_file = true;
  stack_.open.push_back(std::move(id));
  std::string value;
  base::MessageLine line;
  while (reader->Next(line)) {
    Expander inner(conn_, limits_, stack_);
    bool ignored = true;
    std::string expanded = inner.Run(line.text, ignored, nullptr, false, false, stack_.flat_form);
    if (stack_.flat_form && !expanded.empty() && expanded[0] == '.') value += '.';
    value += expanded;
    value += "\r\n";
  }
  stack_.open.pop_back();
  return value;
}

void Expander::Forms(Pieces& t, bool& write_line, TextOut* out, bool no_includes, bool url_encode) {
  enum Kind { kBodyHtml, kBody, kHeader, kAttachments, kDelete, kCopy, kFormatDate, kInclude, kIncludeBase64, kExec };
  const struct {
    std::string_view opening;
    Kind kind;
  } forms[] = {
      {"%%Body_HTML ", kBodyHtml},   {"%%Body ", kBody},  {"%%Header ", kHeader},
      {"%%AttachmentNames%%", kAttachments}, {"%%Delete ", kDelete}, {"%%Copy ", kCopy},
      {"%%FormatDateTime", kFormatDate},     {"%%Include ", kInclude}, {"%%Include_Base64 ", kIncludeBase64},
      {"%%Exec", kExec},
  };
  for (const auto& form : forms) {
    if (form.kind == kAttachments) {
      (void)t.ReplaceAll(form.opening, [&]() -> std::optional<std::string> {
        return conn_.message_file.empty() ? std::string() : TheContentChecks().AttachmentNames(conn_.message_file);
      });
      continue;
    }
    if (no_includes && (form.kind == kInclude || form.kind == kIncludeBase64 || form.kind == kExec)) continue;
    if (form.kind == kIncludeBase64 && out == nullptr) continue;
    Where from{};
    while (auto open = t.Find(form.opening, from)) {
      const Where param_start{open->piece, open->offset + form.opening.size()};
      auto close = t.FindChar('%', param_start);
      if (!close) break;
      const std::vector<Piece> parts = t.Between(param_start, *close);
      const std::string param = Concat(parts);
      // The closing is two bytes: the '%' and the one after it in the same text.
      Where end{close->piece, close->offset + 1};
      if (t.LiteralCharIs(end, '%')) ++end.offset;
      Piece value{"", true, false};
      bool insert = true;
      switch (form.kind) {
        case kBodyHtml:
          value.text = Body("text/html", base::StrToNum(base::Trim(param)));
          break;
        case kBody:
          value.text = Body("", base::StrToNum(base::Trim(param)));
          break;
        case kHeader: {
          std::string name = base::Trim(param);
          if (name.empty() || name.back() != ':') name += ':';
          value.text = Field(name);
          break;
        }
        case kDelete:
        case kCopy: {
          std::string name = base::StrIndexCollapsed(param, 0, ' ');
          if (name.empty() || name.back() != ':') name += ':';
          const int32_t start = base::StrToNum(base::StrIndexCollapsed(param, 1, ' '));
          const int32_t count = base::StrToNum(base::StrIndexCollapsed(param, 2, ' '));
          std::string v = Field(name);
          if (v.empty() || start < 0) {
            value.text = v;
          } else if (form.kind == kDelete) {
            if (static_cast<size_t>(start) < v.size() && count > 0) v.erase(static_cast<size_t>(start), static_cast<size_t>(count));
            value.text = v;
          } else if (static_cast<size_t>(start) < v.size() && count > 0) {
            value.text = v.substr(static_cast<size_t>(start), static_cast<size_t>(count));
          }
          break;
        }
        case kFormatDate:
          value.text = base::FormatDateTime(param, base::LocalNow());
          break;
        case kInclude: {
          bool empty = false, read_file = false;
          value.text = Include(parts, empty, read_file);
          value.stuffed = read_file && !empty && !value.text.empty();
          break;
        }
        case kIncludeBase64: {
          t.Replace(*open, end, nullptr);
          const bool unsafe = [&] {
            for (const Piece& p : parts) {
              if (p.inserted && UnsafeInFileName(p.text)) return true;
            }
            return false;
          }();
          (void)out->Write(t.Join(url_encode, stack_.flat_form));
          if (!unsafe) {
            auto encoded = base::EncodeFileBase64(base::Trim(param));
            if (encoded) (void)out->Write(*encoded);
          }
          write_line = false;
          t.Clear();
          insert = false;
          break;
        }
        case kExec: {
          auto line = BuildCommandLine(parts);
          if (line) {
            uint32_t code = 0;
            std::string output;
            if (base::RunProcessCapture(*line, code, 0, output)) value.text = std::move(output);
          }
          break;
        }
        case kAttachments:
          break;
      }
      if (!insert) break;
      t.Replace(*open, end, &value);
      from = t.AfterInserted(*open);
    }
  }
}

Pieces Expander::Expand(std::string_view text, bool& write_line, TextOut* out, bool no_includes, bool url_encode,
                        bool* had_dollars) {
  write_line = true;
  Pieces t(text);
  const bool percents = text.find("%%") != std::string_view::npos;
  const bool dollars = text.find("$$") != std::string_view::npos;
  if (had_dollars != nullptr) *had_dollars = dollars;
  if (!percents) return t;
  SimpleVariables(t);
  Forms(t, write_line, out, no_includes, url_encode);
  // "%%\" writes a literal "%%".
  (void)t.ReplaceAll("%%\\", []() -> std::optional<std::string> { return std::string("%%"); });
  return t;
}

std::string Expander::Run(std::string_view text, bool& write_line, TextOut* out, bool no_includes, bool url_encode,
                          bool dot_stuff) {
  bool dollars = false;
  write_line = true;
  if (text.find("%%") == std::string_view::npos && text.find("$$") == std::string_view::npos) return std::string(text);
  Pieces t = Expand(text, write_line, out, no_includes, url_encode, &dollars);
  if (dollars) {
    if (auto open = t.Find("$$Set")) {
      if (auto close = t.FindChar('$', Where{open->piece, open->offset + 5})) {
        Where end{close->piece, close->offset + 1};
        if (t.LiteralCharIs(end, '$')) ++end.offset;
        t.Replace(*open, end, nullptr);
        write_line = false;
      }
    }
  }
  return t.Join(url_encode, dot_stuff);
}

// Template commands and their raw values.
struct RawCommand {
  bool found = false;
  std::vector<std::string> values;
};

RawCommand FindCommand(std::string_view text, std::string_view name, bool collect) {
  RawCommand r;
  size_t from = 1;
  while (true) {
    const size_t hit = base::PosNoCase(name, text, from);
    if (hit == 0) break;
    const size_t p = hit - 1;
    const size_t dollar = text.find('$', p + 2);
    if (dollar == std::string_view::npos) break;
    const size_t start = p + name.size() + 1;
    std::string value = start < dollar ? std::string(text.substr(start, dollar - start)) : std::string();
    r.values.push_back(std::string(base::Utf8Cut(value, kCommandValueCapacity)));
    r.found = true;
    if (!collect) break;
    from = p + 2 + 1;
  }
  return r;
}

}  // namespace

namespace {

std::string ExpandInForm(Connection& conn, std::string_view text, bool& write_line, TextOut* out, bool no_includes,
                         bool url_encode, const TemplateLimits& limits, bool flat_form) {
  IncludeStack stack;
  stack.flat_form = flat_form;
  Expander e(conn, limits, stack);
  return e.Run(text, write_line, out, no_includes, url_encode, out != nullptr && flat_form);
}

}  // namespace

std::string ExpandSystemVariables(Connection& conn, std::string_view text, bool& write_line, TextOut* out,
                                  bool no_includes, bool url_encode, const TemplateLimits& limits) {
  return ExpandInForm(conn, text, write_line, out, no_includes, url_encode, limits, true);
}

std::string ExpandVariables(Connection& conn, std::string_view text, bool no_includes, bool url_encode,
                            const TemplateLimits& limits) {
  bool ignored = true;
  return ExpandSystemVariables(conn, text, ignored, nullptr, no_includes, url_encode, limits);
}

std::string ExpandFileNameVariables(Connection& conn, std::string_view text, const TemplateLimits& limits) {
  if (text.find("%%") == std::string_view::npos) return std::string(text);
  IncludeStack stack;
  Expander e(conn, limits, stack);
  bool ignored = true;
  const Pieces p = e.Expand(text, ignored, nullptr, true, false, nullptr);
  std::string name;
  for (const Piece& piece : p.All()) {
    if (!(piece.inserted && UnsafeInFileName(piece.text))) name += piece.text;
  }
  return name;
}

std::optional<std::string> ExpandCommandLine(Connection& conn, std::string_view program, std::string_view arguments,
                                             bool no_includes, const TemplateLimits& limits) {
  // A program gets the message file as a native path it can open.
  const std::string stored_file = conn.message_file;
  conn.message_file = base::NativePath(stored_file);
  IncludeStack stack;
  Expander e(conn, limits, stack);
  bool ignored = true;
  Pieces expanded = e.Expand(arguments, ignored, nullptr, no_includes, false, nullptr);
  conn.message_file = stored_file;
  std::vector<Piece> parts;
  if (!program.empty()) {
    const bool blank = program.find_first_of(" \t") != std::string_view::npos;
    const bool quote = blank && program.find('"') == std::string_view::npos;
    std::string head = quote ? "\"" + std::string(program) + "\"" : std::string(program);
    parts.push_back({head + " ", false, false});
  }
  for (const Piece& p : expanded.All()) parts.push_back(p);
  return BuildCommandLine(parts);
}

bool ReadTemplateCommand(std::string_view template_text, std::string_view name, std::string& value, bool collect,
                         Connection* source, bool no_includes) {
  value.clear();
  RawCommand r = FindCommand(template_text, name, collect);
  if (!r.found) return false;
  for (const std::string& v : r.values) {
    value += source != nullptr ? ExpandVariables(*source, v, no_includes, false) : v;
    if (collect) value += "\r\n";
  }
  return true;
}

namespace {

// The state WriteTemplateMessage keeps while it writes one header.
struct HeaderState {
  std::string header_to;
  std::string extra;
  bool content_type_set = false;
  bool gave_message_id = false;
};

// One command value, expanded and made fit for a header line.
std::optional<std::string> CommandValue(std::string_view text, std::string_view name, Connection* source,
                                        bool no_includes) {
  std::string v;
  if (!ReadTemplateCommand(text, name, v, false, source, no_includes)) return std::nullopt;
  return HeaderSafe(base::Utf8Cut(v, kShortCapacity));
}

void RunTemplateExec(std::string_view text, Connection* source, const TemplateLimits& limits) {
  RawCommand r = FindCommand(text, "$$Exec", false);
  if (!r.found) return;
  std::optional<std::string> line;
  if (source != nullptr) {
    IncludeStack stack;
    Expander e(*source, limits, stack);
    bool ignored = true;
    Pieces p = e.Expand(r.values[0], ignored, nullptr, false, false, nullptr);
    line = BuildCommandLine(p.All());
  } else {
    line = r.values[0];
  }
  if (!line) return;
  int32_t code = 0;
  (void)base::RunProcess(*line, code, 0, base::kWaitForever);
}

void ApplyTemplateCommands(std::string_view text, Connection* source, const TemplateOptions& options,
                           HeaderState& h, std::string& subject, std::string& from) {
  if (text.find("$$") == std::string_view::npos) return;
  const bool no_includes = options.user_template;
  if (!options.user_template) RunTemplateExec(text, source, options.limits);
  if (auto v = CommandValue(text, "$$SetActualTo", source, no_includes)) h.header_to = *v;
  if (auto v = CommandValue(text, "$$SetActualFrom", source, no_includes)) from = *v;
  if (auto v = CommandValue(text, "$$SetSubject", source, no_includes)) subject = *v;
  if (auto v = CommandValue(text, "$$SetReplyTo", source, no_includes)) h.extra += "Reply-To: " + *v + "\r\n";
  {
    RawCommand r = FindCommand(text, "$$SetHeader", true);
    std::string lines;
    for (const std::string& raw : r.values) {
      std::string v = HeaderSafe(source != nullptr ? ExpandVariables(*source, raw, no_includes, false) : raw);
      // An empty or blank line would end the header: such a value adds nothing.
      if (base::Trim(v).empty()) continue;
      // The message is the server's own: WriteMessageHeader marks it so.
      const size_t colon = v.find(':');
      if (colon != std::string::npos && base::EqualsNoCase(base::Trim(v.substr(0, colon)), "Auto-Submitted")) continue;
      // The header is part of a flat message file: a line that begins with
      // "." (a lone one would end the message) is stuffed like any other.
      if (v[0] == '.') v.insert(0, 1, '.');
      // All header lines together stay within 255 bytes; a line that does
      // not fit whole is left out.
      if (lines.size() + v.size() + 2 > kShortCapacity) break;
      lines += v + "\r\n";
    }
    h.extra += lines;
  }
  if (auto v = CommandValue(text, "$$SetMessageID", source, no_includes)) {
    h.extra += "Message-Id: " + *v + "\r\n";
    h.gave_message_id = true;
  }
  std::string pending;
  if (auto v = CommandValue(text, "$$SetContentType", source, no_includes)) {
    h.content_type_set = true;
    pending = "Content-Type: " + *v;
  }
  if (auto v = CommandValue(text, "$$SetPartBoundary", source, no_includes)) {
    h.content_type_set = true;
    std::string line = pending.empty() ? std::string("Content-Type: multipart/mixed") : pending;
    line = line.substr(0, line.find(';'));
    h.extra += line + "; boundary=\"" + *v + "\"\r\n";
    pending.clear();
  }
  if (!pending.empty()) h.extra += pending + "\r\n";
}

// The whole template file, or nullopt when it cannot be read.
std::optional<std::string> ReadTemplateFile(std::string_view name, size_t max_bytes) {
  base::UniqueFd fd(::open(base::NativePath(name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > max_bytes) {
    return std::nullopt;
  }
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size) + 1);
  if (!base::ReadAll(fd.get(), text) || text.size() > max_bytes) return std::nullopt;
  return text;
}

}  // namespace

bool WriteTemplateMessage(Connection& conn, std::string_view template_name, Connection* source, bool no_subject,
                          PeerSocket* socket, std::string& subject, std::string& to, std::string& from, TextOut& out,
                          const TemplateOptions& options) {
  HeaderState h;
  h.header_to = std::string(base::Utf8Cut(to, kShortCapacity));
  std::string text;
  if (!template_name.empty()) {
    if (auto file = ReadTemplateFile(template_name, options.limits.max_template_bytes)) {
      text = std::move(*file);
    } else if (options.source == TemplateSource::kFileOrText) {
      text = std::string(template_name);
    }
  }
  if (!text.empty()) ApplyTemplateCommands(text, source, options, h, subject, from);
  bool ok = WriteMessageHeader(out, from, h.header_to, subject, socket, no_subject, h.gave_message_id,
                               options.auto_submitted);
  if (!h.extra.empty()) {
    if (h.content_type_set && ("\n" + h.extra).find("\nMIME-Version: 1.0") == std::string::npos) {
      h.extra += "MIME-Version: 1.0\r\n";
    }
    ok = out.Write(h.extra) && ok;
  }
  if (text.find("$$") != std::string::npos) {
    const bool no_includes = options.user_template;
    if (auto v = CommandValue(text, "$$SetSender", source, no_includes)) {
      conn.sender = std::string(base::Utf8Cut(*v, kSenderCapacity));
    }
    if (auto v = CommandValue(text, "$$SetRecipient", source, no_includes)) to = *v;
  }
  return ok;
}

bool ExpandMessageFile(Connection& conn, bool no_includes, const TemplateLimits& limits, MessageForm form) {
  if (conn.message_file.empty()) return false;
  auto reader = base::LineReader::Open(conn.message_file);
  if (!reader) return false;
  base::Status s = base::ReplaceFileWith(conn.message_file, [&](int fd) {
    FdOut out(fd);
    base::MessageLine line;
    while (reader->Next(line)) {
      bool write_line = true;
      std::string expanded =
          ExpandInForm(conn, line.text, write_line, &out, no_includes, false, limits, form == MessageForm::kFlat);
      if (write_line && !out.Write(expanded + "\r\n")) return false;
    }
    if (reader->error()) {
      errno = EIO;
      return false;
    }
    return out.Flush();
  });
  return s.ok();
}

}  // namespace delivery
