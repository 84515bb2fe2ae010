// header_footer.cpp - header and footer insertion and the domain tags.
//
// The copy is one pass of the MIME walk over the message: the header,
// then either the body of a single part, the top-level parts of a multipart
// message (each part header copied and classified, a text part given its
// texts), or the body of another multipart message with new parts at its
// start and end. A Base64 text part that gets texts is gathered, its
// decoded bytes (the walk's) written again with the texts; everything else
// streams.
#include "delivery/filters/header_footer.h"

#include <unistd.h>

#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/codecs/base64.h"
#include "base/files/atomic_file.h"
#include "base/files/paths.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "base/text/header_fields.h"
#include "base/text/message_header.h"
#include "base/text/mime_walker.h"
#include "delivery/settings.h"
#include "delivery/templates.h"
#include "store/accounts/mailbox_names.h"
#include "store/config/config_text.h"
#include "store/domains/addresses.h"
#include "store/domains/domains.h"

namespace delivery {

namespace {

constexpr size_t kBase64LineChars = 76;
constexpr size_t kTagsLineBytes = 64 * 1024;
constexpr std::string_view kHtmlOpen = "<HTML><BODY><PRE>";
constexpr std::string_view kHtmlClose = "</PRE></BODY></HTML>";

bool HoldsHtm(std::string_view name) { return base::PosNoCase(".htm", name) != 0; }

// Transfer-encoding code of a part that receives text: Base64, QP, or
// written as it is.
int InsertionCode(std::string_view encoding) {
  const int code = base::TransferEncodingCode(encoding);
  return code == base::kEncodingBase64 || code == base::kEncodingQuotedPrintable ? code : base::kEncodingNone;
}

// The lines of a text file, each expanded for `conn` when given; nullopt
// when there is no name or the file cannot be read.
std::optional<std::vector<std::string>> TemplateLines(std::string_view file_name, Connection* conn,
                                                      const HeaderFooterLimits& limits) {
  if (base::Trim(file_name).empty()) return std::nullopt;
  auto reader = base::LineReader::Open(file_name, limits.max_template_bytes);
  if (!reader) return std::nullopt;
  std::vector<std::string> lines;
  size_t total = 0;
  base::MessageLine line;
  while (reader->Next(line)) {
    total += line.raw.size();
    if (total > limits.max_template_bytes) return std::nullopt;
    lines.push_back(conn != nullptr ? ExpandVariables(*conn, line.text, false, false) : std::string(line.text));
  }
  if (reader->error()) return std::nullopt;
  return lines;
}

// The decoded form of a text for a Base64 part: every line with CR LF.
std::string PlainTextOf(std::string_view file_name, Connection* conn, const HeaderFooterLimits& limits) {
  std::string text;
  if (auto lines = TemplateLines(file_name, conn, limits)) {
    for (const std::string& l : *lines) text += l + "\r\n";
  }
  return text;
}

enum class PartKind { kPlain, kHtml, kOther };

// Why a copy ended.
enum class Outcome { kWritten, kNothingToDo, kFailed };

// What the copy needs of a part's head.
struct HeadInfo {
  bool complete = false;    // the header ended with its empty line: a body follows
  bool readable = false;    // read whole and unambiguous, no forwarded message, no multipart
  std::string type;         // lower-case type/subtype
  std::string file_name;
  int code = base::kEncodingNone;
  std::string boundary;     // "--" + the boundary parameter of a multipart whose level is open
};

// The copy walks the message (base::MimeWalker) and writes every line it
// is given as it stands, putting the texts in where they belong. It only
// looks at the message's own header and its top-level parts; what lies
// deeper is copied line by line.
class Copier {
 public:
  Copier(base::MimeWalker& walk, TextOut& out, Connection* conn, std::string_view header_spec,
         std::string_view footer_spec, const HeaderFooterLimits& limits)
      : walk_(walk), out_(out), lines_(out), conn_(conn), header_(header_spec), footer_(footer_spec),
        limits_(limits) {}

  Outcome Run(bool second_pass);
  bool inserted() const { return inserted_; }
  // The message's first Content-Type value ("" before Run read it).
  const std::string& content_type() const { return ct_; }
  // The message's header keeps it from getting texts at all.
  bool refused() const { return refused_; }

 private:
  // Moves to the next event: a line or a head. The bytes of a Base64 group
  // left short at a part's end are kept in tail_. False at the end.
  bool Step() {
    for (;;) {
      e_ = walk_.Next();
      if (e_ == base::MimeEvent::kPartEnd) {
        tail_ += walk_.decoded();
        continue;
      }
      if (e_ == base::MimeEvent::kEnd || e_ == base::MimeEvent::kNeedMore) {
        at_end_ = true;
        return false;
      }
      if (e_ == base::MimeEvent::kHead) {
        head_ = Info(walk_.head());
        // Only a text part of the top level may get texts: its decoded
        // bytes (Base64) and line breaks (quoted-printable) are wanted.
        const base::MimePartHead& h = walk_.head();
        const bool text = h.top || (h.depth == 1 && head_.file_name.empty() &&
                                    (head_.type.find("text/plain") != std::string::npos ||
                                     head_.type.find("text/html") != std::string::npos));
        walk_.DecodeBody(text && head_.code != base::kEncodingNone);
      }
      return true;
    }
  }
  static HeadInfo Info(const base::MimePartHead& h) {
    HeadInfo i;
    i.complete = h.complete;
    // No limit is passed silently: a head read in part gets no text.
    const bool whole = !h.past_limits || base::RoadPolicy(base::MimeRoad::kHeaderFooter).past_fields != base::PastLimit::kLeaveAlone;
    i.readable = whole && !h.ambiguous && !h.embedded && !h.nested;
    i.type = base::LowerAscii(h.fields.content_type + "/" + h.fields.sub_type);
    i.file_name = h.fields.file_name;
    i.code = InsertionCode(h.fields.encoding);
    if (h.nested) i.boundary = "--" + h.fields.boundary;
    return i;
  }
  bool WriteLine(std::string_view s) { return lines_.Write(s) && lines_.Write("\r\n"); }
  // A last line without a line end gets one, so that nothing written
  // after it can join it. A line that ends at a lone CR has its line end
  // (the walk and mail readers end lines there): CR LF after it would add
  // an empty line.
  bool WriteRaw(std::string_view raw, bool stuffed) {
    if (!lines_.CopyLine(raw, stuffed)) return false;
    return (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) || lines_.Write("\r\n");
  }
  // Copies the current line (a head is no line). A body line keeps its
  // text where the texts put before it move it after an LF.
  bool CopyLine() {
    if (e_ == base::MimeEvent::kHead) return true;
    const bool body_line = e_ == base::MimeEvent::kContent && walk_.line_start();
    return (body_line ? lines_.CopyLine(walk_.raw(), walk_.stuffing_point()) : lines_.Write(walk_.raw())) &&
           WriteEnd();
  }
  // A last line without a line end gets one (see WriteRaw).
  bool WriteEnd() {
    const std::string_view raw = walk_.raw();
    return (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) || !walk_.line_end() || lines_.Write("\r\n");
  }
  bool IsTopMarker() const { return e_ == base::MimeEvent::kMarker && walk_.level() == 0; }
  bool IsBoundary() const { return IsTopMarker() && !walk_.closing(); }
  bool IsClose() const { return IsTopMarker() && walk_.closing(); }
  bool IsFinalDot() const { return e_ == base::MimeEvent::kTrailer && walk_.text() == "."; }
  bool ReadError() const { return walk_.error().has_value(); }

  // Copies every remaining line.
  bool CopyRest() {
    while (Step()) {
      if (!CopyLine()) return false;
    }
    return !ReadError();
  }
  // Writes the text of the part file for a part of `kind` (`spec` the
  // header or footer setting: one or two file names) in `code` (not Base64).
  bool WriteText(std::string_view spec, PartKind kind, int code) {
    if (kind == PartKind::kHtml) {
      const std::string html = SelectPartFile(true, spec);
      if (!html.empty()) return AppendTemplateFile(html, lines_, conn_, code, limits_);
      if (!WriteLine(DotStuffLines(base::EncodeMimeText(code, kHtmlOpen)))) return false;
      if (!AppendTemplateFile(SelectPartFile(false, spec), lines_, conn_, code, limits_)) return false;
      return WriteLine(DotStuffLines(base::EncodeMimeText(code, kHtmlClose)));
    }
    return AppendTemplateFile(SelectPartFile(false, spec), lines_, conn_, code, limits_);
  }
  // The decoded text of the part file, for a Base64 part.
  std::string DecodedText(std::string_view spec, PartKind kind) {
    if (kind == PartKind::kHtml) {
      const std::string html = SelectPartFile(true, spec);
      if (!html.empty()) return PlainTextOf(html, conn_, limits_);
      return std::string(kHtmlOpen) + "\r\n" + PlainTextOf(SelectPartFile(false, spec), conn_, limits_) +
             std::string(kHtmlClose) + "\r\n";
    }
    return PlainTextOf(SelectPartFile(false, spec), conn_, limits_);
  }
  // Writes the headers of a new text part and its text.
  bool WriteNewPart(std::string_view spec) {
    const bool html = HasPartFile(true, spec);
    const std::string file = SelectPartFile(html, spec);
    if (!WriteLine(boundary_)) return false;
    if (!WriteLine(html ? "Content-Type: text/html" : "Content-Type: text/plain")) return false;
    if (!WriteLine("Content-Transfer-Encoding: 7bit") || !WriteLine("")) return false;
    return AppendTemplateFile(file, lines_, conn_, base::kEncodingNone, limits_);
  }

  // The body of one text part (or of a single-part message) up to the
  // line that ends it, which is the current event after it (at_end_ when
  // none came).
  bool TextBody(PartKind kind, int code, bool with_header, bool with_footer, bool multipart);
  bool Base64Body(PartKind kind, bool with_header, bool with_footer, bool multipart);
  bool EndsBody(bool multipart) const {
    return IsFinalDot() || (multipart && (IsBoundary() || IsClose()));
  }

  Outcome SinglePart(int code);
  Outcome Parts(bool mixed);
  Outcome NewParts();

  base::MimeWalker& walk_;
  TextOut& out_;
  LineTrackingOut lines_;  // out_, knowing where lines start
  Connection* conn_;
  std::string_view header_;
  std::string_view footer_;
  const HeaderFooterLimits& limits_;
  base::MimeEvent e_ = base::MimeEvent::kNeedMore;
  HeadInfo head_;
  std::string tail_;
  std::string ct_;
  bool at_end_ = false;
  bool body_got_text_ = false;  // the last TextBody or Base64Body put texts in
  std::string boundary_;
  bool inserted_ = false;
  bool refused_ = false;
};

Outcome Copier::Run(bool second_pass) {
  // The header, up to the message's head.
  while (Step() && e_ != base::MimeEvent::kHead) {
    if (!CopyLine()) return Outcome::kFailed;
  }
  if (ReadError()) return Outcome::kFailed;
  if (at_end_) return Outcome::kNothingToDo;
  ct_ = base::TrimWS(walk_.fields().First("Content-Type").value_or(""));
  const HeadInfo top = head_;
  if (!top.complete) return Outcome::kNothingToDo;
  const base::MimePartHead& h = walk_.head();
  if (h.ambiguous || h.embedded || (h.past_limits && base::RoadPolicy(base::MimeRoad::kHeaderFooter).past_fields ==
                                                         base::PastLimit::kLeaveAlone)) {
    refused_ = true;
    return Outcome::kNothingToDo;
  }
  const std::string lower = base::LowerAscii(ct_);
  const bool mixed = !second_pass && lower.find("multipart/mixed") != std::string::npos;
  const bool multi = mixed || lower.find("multipart/alternative") != std::string::npos;
  boundary_ = top.boundary;
  if (multi) return boundary_.empty() ? Outcome::kNothingToDo : Parts(mixed);
  if (!boundary_.empty()) return NewParts();
  // A boundary whose level the walk could not open: nothing is known of
  // where the parts are.
  if (!h.fields.boundary.empty()) return Outcome::kNothingToDo;
  return SinglePart(top.code);
}

Outcome Copier::SinglePart(int code) {
  const std::string lower = base::LowerAscii(ct_);
  PartKind kind = PartKind::kOther;
  if (lower.find("text/html") != std::string::npos) {
    kind = PartKind::kHtml;
  } else if (lower.empty() || lower.find("text/plain") != std::string::npos) {
    kind = PartKind::kPlain;
  }
  if (kind == PartKind::kOther) return Outcome::kNothingToDo;
  const bool html = kind == PartKind::kHtml;
  const bool with_header = !header_.empty() && HasPartFile(html, header_);
  const bool with_footer = !footer_.empty() && HasPartFile(html, footer_);
  if (!with_header && !with_footer) return Outcome::kNothingToDo;
  const bool ok = code == base::kEncodingBase64 ? Base64Body(kind, with_header, with_footer, false)
                                                : TextBody(kind, code, with_header, with_footer, false);
  if (!ok) return Outcome::kFailed;
  // No final "." came for the footer to precede and there is no header, or
  // the Base64 body was kept as it stood.
  if ((at_end_ && !with_header) || !body_got_text_) return Outcome::kNothingToDo;
  if (!at_end_ && !CopyLine()) return Outcome::kFailed;
  if (!CopyRest()) return Outcome::kFailed;
  inserted_ = true;
  return Outcome::kWritten;
}

bool Copier::TextBody(PartKind kind, int code, bool with_header, bool with_footer, bool multipart) {
  // A single part takes only the file of its own type; a text part of a
  // multipart message may get the plain file wrapped for HTML.
  auto write = [&](std::string_view spec) {
    if (multipart) return WriteText(spec, kind, code);
    return AppendTemplateFile(SelectPartFile(kind == PartKind::kHtml, spec), lines_, conn_, code, limits_);
  };
  body_got_text_ = true;
  if (with_header && !write(header_)) return false;
  bool soft_break = false;
  while (Step()) {
    if (EndsBody(multipart)) break;
    if (!CopyLine()) return false;
    if (e_ != base::MimeEvent::kHead) {
      soft_break = code == base::kEncodingQuotedPrintable && e_ == base::MimeEvent::kContent && walk_.in_leaf() &&
                   !walk_.hard_break();
    }
  }
  if (ReadError()) return false;
  // Without its end line the body gets no footer (nothing follows to put
  // it before).
  if (!with_footer || (at_end_ && !multipart)) return true;
  // A last line ending in a soft break would join the footer's first line.
  if (soft_break && !WriteLine("")) return false;
  return write(footer_);
}

bool Copier::Base64Body(PartKind kind, bool with_header, bool with_footer, bool multipart) {
  std::vector<std::pair<std::string, bool>> raw;  // each line, and whether it began after an LF
  std::string decoded;
  size_t bytes = 0;
  bool keep = false;
  tail_.clear();
  while (Step()) {
    if (EndsBody(multipart)) break;
    bytes += walk_.raw().size();
    // A part past the limit, a part with bytes that are no Base64 (which
    // decoding would drop), and lines that are not the part's own (a part
    // the boundary guess found in a message without a type) are copied as
    // they stand.
    if (bytes > limits_.max_base64_part_bytes || e_ != base::MimeEvent::kContent || !walk_.in_leaf() ||
        !walk_.decoded_clean()) {
      keep = true;
      break;
    }
    raw.emplace_back(walk_.raw(), walk_.stuffing_point());
    decoded += walk_.decoded();
  }
  if (ReadError()) return false;
  body_got_text_ = !keep;
  if (keep) {
    for (const auto& [line, stuffed] : raw) {
      if (!WriteRaw(line, stuffed)) return false;
    }
    if (!CopyLine()) return false;
    while (Step()) {
      if (EndsBody(multipart)) return true;
      if (!CopyLine()) return false;
    }
    return !ReadError();
  }
  decoded += tail_;
  const bool footer = with_footer && !(at_end_ && !multipart);
  std::string text;
  if (with_header) {
    text = multipart ? DecodedText(header_, kind)
                     : PlainTextOf(SelectPartFile(kind == PartKind::kHtml, header_), conn_, limits_);
  }
  text += decoded;
  if (footer) {
    text += multipart ? DecodedText(footer_, kind)
                      : PlainTextOf(SelectPartFile(kind == PartKind::kHtml, footer_), conn_, limits_);
  }
  const std::string out = base::EncodeBase64(text);
  for (size_t i = 0; i < out.size(); i += kBase64LineChars) {
    if (!WriteLine(std::string_view(out).substr(i, kBase64LineChars))) return false;
  }
  return true;
}

Outcome Copier::Parts(bool mixed) {
  // The preamble, up to the first part.
  bool found = false;
  while (Step()) {
    if (IsBoundary()) {
      found = true;
      break;
    }
    if (IsClose() || IsFinalDot()) break;
    if (!CopyLine()) return Outcome::kFailed;
  }
  if (ReadError()) return Outcome::kFailed;
  if (!found) return Outcome::kNothingToDo;
  // The current line is a boundary line: a part starts.
  while (true) {
    if (!CopyLine()) return Outcome::kFailed;
    // Its header lines, up to its head.
    while (Step() && e_ != base::MimeEvent::kHead) {
      if (!CopyLine()) return Outcome::kFailed;
    }
    if (ReadError()) return Outcome::kFailed;
    if (at_end_) break;
    const HeadInfo h = head_;
    PartKind kind = PartKind::kOther;
    int code = base::kEncodingNone;
    if (h.complete && h.readable && !(mixed && inserted_)) {
      if (h.file_name.empty()) {
        if (h.type.find("text/plain") != std::string::npos) kind = PartKind::kPlain;
        else if (h.type.find("text/html") != std::string::npos) kind = PartKind::kHtml;
      }
      code = h.code;
    }
    if (h.complete) {
      const bool with_header = kind != PartKind::kOther && !header_.empty();
      const bool with_footer = kind != PartKind::kOther && !footer_.empty();
      bool ok = true;
      if (!with_header && !with_footer) {
        while (Step()) {
          if (EndsBody(true)) break;
          if (!CopyLine()) return Outcome::kFailed;
        }
        ok = !ReadError();
      } else if (code == base::kEncodingBase64) {
        ok = Base64Body(kind, with_header, with_footer, true);
      } else {
        ok = TextBody(kind, code, with_header, with_footer, true);
      }
      if (!ok) return Outcome::kFailed;
      if ((with_header || with_footer) && body_got_text_) inserted_ = true;
    } else if (!Step() && ReadError()) {
      // A header without its empty line ends at the line that follows it.
      return Outcome::kFailed;
    }
    if (at_end_) break;
    if (IsBoundary()) continue;
    // The closing line or the final ".": the rest stays as it is.
    if (!CopyLine() || !CopyRest()) return Outcome::kFailed;
    break;
  }
  return inserted_ ? Outcome::kWritten : Outcome::kNothingToDo;
}

Outcome Copier::NewParts() {
  if (!header_.empty()) {
    bool found = false;
    while (Step()) {
      if (!CopyLine()) return Outcome::kFailed;
      if (IsBoundary()) {
        found = true;
        break;
      }
    }
    if (ReadError()) return Outcome::kFailed;
    if (!found) return Outcome::kNothingToDo;
    // The boundary line just copied opens the new part; the message's own
    // first part follows under a second one.
    if (!WriteLine("Content-Type: " + std::string(HasPartFile(true, header_) ? "text/html" : "text/plain")) ||
        !WriteLine("Content-Transfer-Encoding: 7bit") || !WriteLine("")) {
      return Outcome::kFailed;
    }
    if (!AppendTemplateFile(SelectPartFile(HasPartFile(true, header_), header_), lines_, conn_, base::kEncodingNone,
                            limits_) ||
        !WriteLine("") || !WriteLine(boundary_)) {
      return Outcome::kFailed;
    }
  }
  if (!footer_.empty()) {
    bool found = false;
    while (Step()) {
      if (IsClose()) {
        found = true;
        break;
      }
      if (!CopyLine()) return Outcome::kFailed;
    }
    if (ReadError()) return Outcome::kFailed;
    if (!found) return Outcome::kNothingToDo;
    if (!WriteNewPart(footer_) || !WriteLine("") || !CopyLine()) return Outcome::kFailed;
  }
  if (!CopyRest()) return Outcome::kFailed;
  inserted_ = true;
  return Outcome::kWritten;
}

void RemoveFile(std::string_view name) { ::unlink(base::NativePath(name).c_str()); }

}  // namespace

std::string SelectPartFile(bool html, std::string_view spec) {
  const std::string items[2] = {base::StrIndex(spec, 0, ';'), base::StrIndex(spec, 1, ';')};
  std::string chosen;
  for (int i = 1; i >= 0; --i) {
    if (items[i].empty()) continue;
    if (HoldsHtm(items[i]) == html) chosen = items[i];
  }
  return chosen;
}

bool HasPartFile(bool html, std::string_view spec) { return !SelectPartFile(html, spec).empty(); }

bool PartFileForType(std::string_view content_type, std::string_view spec, std::string& file_name) {
  file_name = SelectPartFile(base::PosNoCase("text/html", content_type) != 0, spec);
  return !file_name.empty();
}

bool AppendTemplateFile(std::string_view file_name, TextOut& out, Connection* conn, int encoding,
                        const HeaderFooterLimits& limits) {
  auto lines = TemplateLines(file_name, conn, limits);
  if (!lines) return true;
  for (const std::string& l : *lines) {
    const std::string text = encoding == base::kEncodingNone ? l : base::EncodeMimeText(encoding, l);
    if (!out.Write(DotStuffLines(text)) || !out.Write("\r\n")) return false;
  }
  return true;
}

bool InsertHeaderFooter(std::string_view message_file, std::string_view header_spec, std::string_view footer_spec,
                        std::string& new_file, bool second_pass, bool delete_old, Connection* conn,
                        const HeaderFooterLimits& limits) {
  new_file = std::string(message_file);
  if (header_spec.empty() && footer_spec.empty()) return false;
  auto walk = base::MimeWalker::Open(message_file, limits.walk);
  if (!walk) return false;
  const std::string temp = TempFolder();
  if (temp.empty()) return false;
  auto name = store::UniqueFileName(temp, ".tmp");
  if (!name) return false;
  Outcome outcome = Outcome::kFailed;
  bool inserted = false, refused = false;
  std::string ct;
  const base::Status written = base::ReplaceFileWith(*name, [&](int fd) {
    FdOut out(fd);
    Copier c(*walk, out, conn, header_spec, footer_spec, limits);
    outcome = c.Run(second_pass);
    inserted = c.inserted();
    refused = c.refused();
    ct = c.content_type();
    return outcome == Outcome::kWritten && out.Flush();
  });
  if (!written.ok()) {
    RemoveFile(*name);
    // A mixed message without a text part at its top level gets the texts
    // as parts of their own.
    if (outcome == Outcome::kNothingToDo && !second_pass && !inserted && !refused &&
        base::PosNoCase("multipart/mixed", ct) != 0) {
      return InsertHeaderFooter(message_file, header_spec, footer_spec, new_file, true, delete_old, conn, limits);
    }
    return false;
  }
  if (delete_old) RemoveFile(message_file);
  new_file = *name;
  return true;
}

DomainTags ReadDomainTags(std::string_view domain) {
  const std::string config = ConfigFolder();
  std::optional<base::LineReader> reader;
  if (base::IsPlainName(domain)) {
    if (auto r = base::LineReader::Open(config + std::string(domain) + "\\tags.dat", kTagsLineBytes)) {
      reader.emplace(std::move(*r));
    }
  }
  if (!reader) {
    if (auto r = base::LineReader::Open(config + "tags.dat", kTagsLineBytes)) reader.emplace(std::move(*r));
  }
  DomainTags tags;
  if (!reader) return tags;
  std::string lines[5];
  base::MessageLine line;
  for (int i = 0; i < 5 && reader->Next(line); ++i) lines[i] = store::StripComment(line.text);
  if (reader->error()) return tags;
  tags.header_spec = lines[0];
  tags.footer_spec = lines[1];
  tags.flags = base::StrToNum(lines[4]);
  return tags;
}

bool ApplyDomainTags(std::string_view recipient, std::string_view sender, std::string_view message_file,
                     std::string& new_file, Connection* conn) {
  new_file = std::string(message_file);
  std::string domain = store::AddressDomainPart(recipient);
  if (domain.empty()) domain = store::GetDomainEntryName(0);
  const DomainTags tags = ReadDomainTags(domain);
  if (tags.flags == 0) return false;
  std::string from = store::AddressDomainPart(sender);
  if (from.empty()) from = store::GetDomainEntryName(0);
  const bool local = store::IsLocalDomain(from);
  const bool tag = (local && (tags.flags & kTagLocalSenders) != 0) || (!local && (tags.flags & kTagRemoteSenders) != 0);
  if (!tag || (tags.header_spec.empty() && tags.footer_spec.empty())) return false;
  return InsertHeaderFooter(message_file, tags.header_spec, tags.footer_spec, new_file, false, false, conn);
}

}  // namespace delivery
