// header_fields.h - the fields of one header block, unfolded, looked up by
// name; and what the Content-* fields of a MIME part say.
//
// Every reader of a part's header (the MIME walker, the part-header reader
// over a line reader, the checks that read a message's own header) takes
// the lines of the block through HeaderFields, so a field is unfolded and
// bounded one way everywhere.
//
//   HeaderFields f;
//   f.AddLine("Content-Type: multipart/mixed;");
//   f.AddLine("\tboundary=\"b1\"");
//   std::optional<std::string_view> ct = f.First("content-type");  // " multipart/mixed;\tboundary=\"b1\""
//   MimePartHeaders h = ReadPartHeaders(f);                           // h.boundary == "b1"
//
// Policies for the whole file:
// - Binary-safe byte texts. A line is given without its line end. A line
//   that begins with a blank or TAB continues the field before it: the line
//   break is removed and the folding blank or TAB stays ("Hello" and
//   " world" give "Hello world"); a first line that begins with one is a
//   field of its own.
// - A field's name is the text before its first ':' without the blanks
//   and TABs before the colon ("Content-Type : x" names Content-Type, RFC
//   5322's obsolete syntax that receivers accept); a line without ':' has
//   no name; names are compared without ASCII case.
// - Limits (HeaderLimits): the lines after limits.max_lines lines or
//   limits.max_bytes bytes (counted with a CR LF per line) are counted but
//   neither kept nor examined; past_limits() says so.
// - Look-ups by name go through an index made at the first look-up: each
//   costs a hash probe, not a scan of the block.
// - One object belongs to one thread; the functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>


namespace base {

// The bound of one header block, in bytes: as much as the MIME walk keeps
// of a part's header (MimeWalkLimits::max_header_bytes), so that every
// reader of a header sees the same fields and names up to the same point.
inline constexpr size_t kMaxHeaderBytes = 1024 * 1024;

// The bounds of one header block that readers examine (message_header.h
// reads and rewrites a file's header under the same record; the MIME walk
// reads each part's header under it).
struct HeaderLimits {
  size_t max_lines = 65536;
  size_t max_bytes = kMaxHeaderBytes;  // counted with a CR LF per line
};

class HeaderFields {
 public:
  explicit HeaderFields(const HeaderLimits& limits = {}) : limits_(limits) {}

  // Adds the next line of the block (without its line end). The empty line
  // that ends a block is not a field line: the caller stops before it.
  void AddLine(std::string_view line);

  // The lines kept, each followed by CR LF, in the order given.
  const std::string& text() const { return text_; }
  // True once a line was past the limits (it and every later line were
  // passed over).
  bool past_limits() const { return past_limits_; }

  // The fields in the order of the block, unfolded: "Name: value".
  size_t size() const { return fields_.size(); }
  std::string_view field(size_t i) const { return fields_[i]; }
  // The name of field i: the text of its first line before the first ':',
  // blanks and TABs before the colon left out; "" for a line without one.
  std::string_view name(size_t i) const;
  // The value of field i: the text after its first ':' (untrimmed), or the
  // whole line when it has no ':'.
  std::string_view value(size_t i) const;
  // The lines of field i as kept, each followed by CR LF (its first line,
  // then its continuation lines). Valid until the next AddLine.
  std::string_view lines(size_t i) const;

  // The value of the first field named `name` (ASCII case ignored);
  // nullopt when there is none. Views stay valid until the next AddLine.
  std::optional<std::string_view> First(std::string_view name) const;
  // How many fields are named `name`.
  size_t Count(std::string_view name) const;

 private:
  const std::vector<uint32_t>* Find(std::string_view wanted) const;

  HeaderLimits limits_;
  std::string text_;
  std::vector<std::string> fields_;
  std::vector<uint32_t> name_ends_;  // where each field's first ':' stands (UINT32_MAX: none)
  std::vector<size_t> starts_;       // where each field's lines begin in text_
  size_t lines_ = 0;
  size_t bytes_ = 0;
  bool past_limits_ = false;
  // Lower-case name -> field indexes, made at the first look-up.
  mutable std::unordered_map<std::string, std::vector<uint32_t>> index_;
  mutable size_t indexed_ = 0;  // fields_[0, indexed_) are in index_
};

// True for a header line (given without its line end) that continues the
// field before it: it begins with a blank or TAB (RFC 5322 folding). The
// one test of folding that every reader and writer of header lines uses.
bool IsFoldedLine(std::string_view line);

// The next line of `rest`, a header block held in memory: `raw` with its
// line end, `text` without it; `rest` moves past it. False when `rest` is
// empty. A header line ends at LF (a CR right before it belongs to the
// line end) or at a CR not followed by LF, as mail readers (and the MIME
// walk) end header lines.
bool NextHeaderLine(std::string_view& rest, std::string_view& text, std::string_view& raw);

// What the header of one MIME part says.
struct MimePartHeaders {
  std::string content_type;  // upper case before '/', "" without '/'  ("TEXT")
  std::string sub_type;      // upper case after '/', the whole word without '/'  ("PLAIN")
  std::string encoding;      // Content-Transfer-Encoding as written, trimmed
  std::string charset;       // the charset parameter
  std::string content_id;    // Content-ID, trimmed
  std::string file_name;     // filename or name parameter, encoded words decoded
  std::string boundary;      // the boundary parameter
  std::string header;        // the header lines as read, each with CR LF
};

// What the fields of `fields` say about their part, read in the order of
// the block (a later field of a kind overrides an earlier one):
// - Content-Type: ';' become blanks, the first word (upper case) splits at
//   its first '/' into content_type and sub_type; the parameters name,
//   boundary and charset are read from the whole value (the RFC 2231 forms
//   as GetHeaderParamValues reads them, continuations joined and the
//   charset converted to UTF-8).
// - Content-Disposition: when no type is known yet, its first word goes to
//   sub_type (content_type stays "").
// - file_name: the name mail programs show (ReadPartNames), whichever of
//   the two fields comes first.
// - Content-Transfer-Encoding and Content-ID: the value, trimmed.
// `header` is fields.text().
MimePartHeaders ReadPartHeaders(const HeaderFields& fields);

// The text kinds the readers of a message's text count and read (the
// part scan, the message text, the anti-spam check): text/plain or no
// type at all ("Content-Type" missing or without "/"), and text/html;
// ASCII case ignored. Whether the part is an attachment (a file name) is
// the caller's test.
bool IsPlainTextPart(const MimePartHeaders& fields);
bool IsHtmlTextPart(const MimePartHeaders& fields);

// The names one part's header block gives.
struct PartNames {
  // The name mail programs show: the first Content-Disposition field's
  // "filename", else the first Content-Type field's "name", else its
  // "filename", else the disposition's "name"; each the first value
  // GetHeaderParamValues gives, with encoded words decoded and trimmed. ""
  // when the block names none. Uncut.
  std::string name;
  // Every other non-empty value of those parameters, in any Content-Type
  // or Content-Disposition field of the block, that differs from `name`:
  // what other readers of the message might take as its name. Each value
  // once, however often the block repeats it.
  std::vector<std::string> others;
};

// The names the fields of `fields` give. Linear in the block.
PartNames ReadPartNames(const HeaderFields& fields);

// True when the block names its Content-Type or its
// Content-Transfer-Encoding more than once: readers disagree on which one
// counts (this one takes the last type, a mail client may take the first).
bool AmbiguousPartHeader(const HeaderFields& fields);

// The value of parameter `name` in a structured field value (Content-Type,
// Content-Disposition): the one place where part headers read parameters
// (the first of base::GetHeaderParamValues: quoted strings with their
// escapes, RFC 2231 forms joined). "" when absent.
std::string PartParameter(std::string_view value, std::string_view name);

// The transfer-encoding code (base64.h) of a Content-Transfer-Encoding
// value: kEncodingBase64 for "base64", kEncodingUuencode for "uuencode" and
// "x-uuencode", kEncodingQuotedPrintable for "quoted-printable" (any case,
// blanks around ignored), kEncodingNone for anything else.
int TransferEncodingCode(std::string_view encoding);

}  // namespace base
