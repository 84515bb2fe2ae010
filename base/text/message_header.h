// message_header.h - reading and rewriting the header of message files.
//
// A message file is a header (lines up to the first empty line), the empty
// line, and the body. This is the one header reader of the project: every
// module that wants a header field of a stored message reads it here, and
// every change of a header (a field added, replaced or removed) writes a
// new file through RewriteWithHeader.
//
//   std::string subject = GetFileHeaderStr(path, "Subject: ");
//   Result<HeaderFieldValue> r = ReadFileHeaderField(path, "Received: ", HeaderMode::kAll);
//   Result<std::string> tmp = AddHeaderField(path, "X-Spam: ", "yes", "", /*at_top=*/false);
//   if (tmp) MoveFileTo(*tmp, path);        // the caller puts the new file in place
//   LineReader in(message_text);            // the line reader over memory or a file
//
// Policies for the whole file:
// - Binary-safe byte texts. A line ends at LF (a CR before it belongs to
//   the line end); in a body a lone CR is an ordinary byte, in a header it
//   ends a line too, as mail readers (and the MIME walk) end header lines.
//   Lines are never cut.
// - The header ends at the first line that is empty or holds only blanks
//   and TABs, or at the end line "." of a flat message that has no empty
//   line (the end line is never part of the header). A field name is given with its colon and usually a blank
//   ("Subject: "); it is trimmed and compared at the start of a line
//   without regard to ASCII case. Folded fields are unfolded by removing
//   the line break only: the folding blank or TAB stays ("Hello" and
//   " world" give "Hello world").
// - Readers stop silently after HeaderLimits::max_lines lines or
//   max_bytes bytes of header; the fields read so far are the result.
//   Writers refuse such a header (kCorrupt) and write nothing: no header
//   line is ever moved into the body, and no body byte is lost or moved.
// - Writers keep every byte of the old file they do not change: the other
//   header lines with their own line ends, the empty line and the body from
//   its real byte offset (LF-only files included). An added line ends like
//   the file's first line (CR LF when the header is empty). The new file
//   is written whole and crash-safe (temporary file, flush, rename), with
//   the old file's permission bits; the old file is never changed.
// - No shared state; every function is thread-safe. The caller holds any
//   lock the message file needs.
#pragma once

#include <cstddef>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/files/fd_io.h"
#include "base/result.h"
#include "base/text/header_fields.h"

namespace base {

// --------------------------------------------------------- line reading

// One line: `text` without its line end, `raw` with it (equal at the end
// of a file without a final LF).
struct MessageLine {
  std::string_view text;
  std::string_view raw;
  bool cut = false;  // only the first max_line_bytes of a longer line (CutLongLines)
  bool cr_end = false;  // ended by a lone CR (EndLinesAtLoneCr); the next line was never dot-stuffed
};

// Hands out the lines of a message file or of a text in memory, in order,
// with the byte offset of the next line. Views handed out stay valid until
// the next call of Next. A line longer than `max_line_bytes` stops the
// reading with kCorrupt (error()), unless CutLongLines is on: then its first
// `max_line_bytes` are handed out marked `cut` and the rest of it is passed
// over, so memory stays bounded and the lines after it are read. A read
// error stops the reading with kIo.
class LineReader {
 public:
  static constexpr size_t kDefaultMaxLine = 16 * 1024 * 1024;

  // Reads `text`, which must outlive the reader.
  explicit LineReader(std::string_view text, size_t max_line_bytes = kDefaultMaxLine);
  // Opens `path` (stored or native form): kNotFound when it does not
  // exist, kIo when it cannot be opened or is not a regular file.
  static Result<LineReader> Open(std::string_view path, size_t max_line_bytes = kDefaultMaxLine);

  LineReader(LineReader&&) = default;
  LineReader& operator=(LineReader&&) = default;

  // The next line; false at the end of the input or after an error.
  bool Next(MessageLine& line);
  // Over-long lines are handed out cut (see above) instead of failing.
  void CutLongLines(bool on) { cut_long_ = on; }
  // A CR not followed by LF ends a line too (it is the line's last byte of
  // `raw`, not of `text`), as header lines end; off: a byte of the line.
  void EndLinesAtLoneCr(bool on) { lone_cr_ = on; }
  bool ends_lines_at_lone_cr() const { return lone_cr_; }
  // Byte offset (from the start of the input) of the line Next gives next.
  uint64_t offset() const { return offset_; }
  const std::optional<Error>& error() const { return error_; }

 private:
  LineReader(UniqueFd fd, size_t max_line_bytes, size_t first_read);
  bool Fill();

  UniqueFd fd_;
  std::unique_ptr<char[]> buffer_;  // files only; never zero-filled
  size_t capacity_ = 0;
  size_t next_read_ = 0;   // bytes the next read asks for, at least
  std::string_view data_;  // unread bytes: in buffer_ for files, in the caller's text otherwise
  uint64_t offset_ = 0;
  size_t max_line_ = kDefaultMaxLine;
  bool eof_ = false;
  bool cut_long_ = false;
  bool lone_cr_ = false;
  bool skipping_ = false;  // the rest of a cut line is still to be passed over
  std::optional<Error> error_;
};

// True for a line that ends a header: an empty one. A line of blanks and
// TABs only is a continuation of the field before it (RFC 5322 folding).
bool IsHeaderEnd(std::string_view line_text);
// True for the end line "." of a flat message. A header without an empty
// line ends before it: readers stop there and writers put new fields
// before it (with an empty line after them), so the end line stays last.
// A "." that follows a lone CR is no end line (the store never stuffs
// there): readers ask only of a line that follows an LF.
bool IsEndLine(std::string_view line_text);

// ------------------------------------------------------------ readers

enum class HeaderMode {
  kFirst = 0,  // the first occurrence, trimmed
  kLast = 1,   // the last occurrence, trimmed
  kAll = 2,    // every occurrence raw: name as written + value lines with CR LF + byte 255
};

struct HeaderFieldValue {
  bool found = false;
  std::string value;
};

// The field `field_name` of a header read from `in`:
// - With a non-empty `start_after` (trimmed), the search begins only after
//   a line that begins with it (ASCII case ignored).
// - kFirst and kLast: the rest of the line after the name and the unfolded
//   continuation lines, trimmed of blanks, TABs, CRs and LFs.
// - kAll: for each occurrence the field name as written in the file, the
//   rest of its first line and each continuation line, each line followed
//   by CR LF, then the byte 255.
// found is false when no line matched; value is then "".
HeaderFieldValue ReadHeaderField(LineReader& in, std::string_view field_name, HeaderMode mode = HeaderMode::kFirst,
                                 std::string_view start_after = {}, const HeaderLimits& limits = {});

// ReadHeaderField on the file `file_name`; kNotFound or kIo when it cannot
// be opened.
Result<HeaderFieldValue> ReadFileHeaderField(std::string_view file_name, std::string_view field_name,
                                             HeaderMode mode = HeaderMode::kFirst, std::string_view start_after = {},
                                             const HeaderLimits& limits = {});

// The value of ReadFileHeaderField; "" when the file cannot be opened or
// has no such field.
std::string GetFileHeader(std::string_view file_name, std::string_view field_name,
                          HeaderMode mode = HeaderMode::kFirst, std::string_view start_after = {});

// GetFileHeader(file_name, field_name, kFirst).
std::string GetFileHeaderStr(std::string_view file_name, std::string_view field_name);

// The "charset" parameter of the Content-Type field (GetHeaderParam), or,
// without one, the charset of the first encoded word of the Subject field
// (the text between the first and second '?' after "=?"); "" otherwise and
// when the file cannot be opened.
std::string GetMessageCharset(std::string_view file_name);
// The same from the values of the first Content-Type and Subject fields
// (as GetFileHeader gives them), for a reader that has the header already.
std::string MessageCharset(std::string_view content_type, std::string_view subject);

// The header lines of `file_name`, each with CR LF (LF-only lines too).
// Reading stops at the empty line, at the end of the file, or after the
// line that took the text past limits.max_bytes or was line
// limits.max_lines + 1 (that line is still included). kNotFound or kIo
// when the file cannot be opened.
Result<std::string> LoadHeaderLines(std::string_view file_name, const HeaderLimits& limits = {});

// The fields of the header of `file_name`, read from LoadHeaderLines'
// lines (past_limits() tells when the header went past `limits`). Errors
// as LoadHeaderLines.
Result<HeaderFields> LoadHeaderFields(std::string_view file_name, const HeaderLimits& limits = {});

// The raw lines of the header block `block` (each with its line end, up
// to the empty line that ends it, which is left out) without the fields
// whose first line begins with `prefix` (ASCII case ignored) and without
// their continuation lines. "" for an empty block. The block is a part's
// header as the MIME walk keeps it: its lines end as NextHeaderLine
// (header_fields.h) ends them, a lone CR included.
std::string HeaderLinesWithout(std::string_view block, std::string_view prefix);

// ------------------------------------------------------------ writers

// Writes a copy of `file_name` with the line `field` + `value` (value
// trimmed of blanks, TABs, CRs and LFs) as the first header line
// (`at_top`) or after the last one. The copy is `out_name`, or
// `file_name` + ".tmp" when `out_name` is empty; returns its name.
// Fails, writing nothing, with kNotFound/kIo when the file cannot be read,
// kCorrupt when its header is past the limits, kInvalidArgument when
// `field` is empty or field or value hold a line break that is not
// folding (CR or LF not followed by a blank or TAB), and kIo when the
// copy cannot be written.
Result<std::string> AddHeaderField(std::string_view file_name, std::string_view field, std::string_view value,
                                   std::string_view out_name, bool at_top, const HeaderLimits& limits = {});

// Writes a copy of `file_name` without the first occurrence of `field`
// (its first line and continuation lines) and, unless `remove`, with
// `field` + `value` after the last header line: always when the field was
// there, only with `add_if_missing` when it was not (then the copy equals
// the file). So a replaced field moves to the end of the header. The copy,
// result and failures are those of AddHeaderField.
Result<std::string> ReplaceHeaderField(std::string_view file_name, std::string_view field, std::string_view value,
                                       bool add_if_missing, std::string_view out_name, bool remove,
                                       const HeaderLimits& limits = {});

// ReplaceHeaderField(file_name, field, "", false, out_name, true).
Result<std::string> RemoveHeaderField(std::string_view file_name, std::string_view field, std::string_view out_name,
                                      const HeaderLimits& limits = {});

// Writes `new_file` (replacing an existing one) as `header` followed by the
// bytes of `old_file` from byte `offset` (counted from 0) to its end;
// nothing of the old file when `offset` is at or past its end. The new file
// gets the old one's permission bits and is written crash-safe. Fails with
// kNotFound/kIo when `old_file` cannot be opened (nothing is written) and
// kIo when `new_file` cannot be written (it is then unchanged).
Status RewriteWithHeader(std::string_view old_file, std::string_view new_file, uint64_t offset,
                         std::string_view header);

}  // namespace base
