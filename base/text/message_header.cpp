#include "base/text/message_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/ascii.h"
#include "base/files/atomic_file.h"
#include "base/files/paths.h"
#include "base/string_unit.h"
#include "base/text/mime.h"

namespace base {

namespace {

constexpr size_t npos = std::string_view::npos;
constexpr size_t kReadBlock = 64 * 1024;
constexpr size_t kCopyBlock = 65535;

Error OpenError(std::string_view path, int err) {
  return MakeError(err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIo,
                   "cannot open " + std::string(path) + ": " + strerror(err));
}

// A header reader's line reader: no header line can be longer than the
// whole header may be, so longer lines stop the reading early.
size_t HeaderLineMax(const HeaderLimits& limits) { return limits.max_bytes + 2; }

// The header of a message file as the writers need it: the raw lines (with
// their own line ends), the raw empty line and where the body starts.
struct HeaderBlock {
  std::vector<std::string> lines;
  std::string separator;     // the empty line as written; "" when the file has none
  uint64_t body_offset = 0;  // the real offset of the first body byte
  std::string eol = "\r\n";  // line end of the first line
  // When a "." line ends the header: the line end the file had before it.
  // The empty line put before the "." ends the same way, so an edit never
  // makes a CR LF "." CR LF end of data that the file did not have (a bare
  // LF before the "." is no end of data to an SMTP peer).
  std::string end_line_eol;
};

Result<HeaderBlock> ReadHeaderBlock(std::string_view file_name, const HeaderLimits& limits) {
  Result<LineReader> in = LineReader::Open(file_name, HeaderLineMax(limits));
  if (!in) return in.error();
  in->EndLinesAtLoneCr(true);
  HeaderBlock block;
  size_t lines = 0, bytes = 0;
  bool after_cr = false;
  MessageLine line;
  auto past_limits = [&] {
    return MakeError(ErrorCode::kCorrupt, "the header of " + std::string(file_name) + " is longer than " +
                                              std::to_string(limits.max_lines) + " lines or " +
                                              std::to_string(limits.max_bytes) + " bytes");
  };
  while (in->Next(line)) {
    if (lines == 0 && line.raw.size() > line.text.size()) {
      block.eol = line.raw.size() - line.text.size() == 1 && line.raw.back() == '\n' ? "\n" : "\r\n";
    }
    if (IsHeaderEnd(line.text)) {
      block.separator.assign(line.raw);
      block.body_offset = in->offset();
      return block;
    }
    if (!after_cr && IsEndLine(line.text)) {
      // A flat message without an empty line: its header ends at the end
      // line, which stays after it (Assemble adds the empty line).
      block.body_offset = in->offset() - line.raw.size();
      const std::string_view last = block.lines.empty() ? std::string_view() : std::string_view(block.lines.back());
      block.end_line_eol = last.size() >= 2 && last.substr(last.size() - 2) == "\r\n" ? "\r\n"
                           : !last.empty() && last.back() == '\n'                      ? "\n"
                                                                                       : block.eol;
      return block;
    }
    ++lines;
    bytes += line.raw.size();
    if (lines > limits.max_lines || bytes > limits.max_bytes) return past_limits();
    block.lines.emplace_back(line.raw);
    after_cr = line.cr_end;
  }
  if (in->error()) {
    if (in->error()->code == ErrorCode::kCorrupt) return past_limits();
    return *in->error();
  }
  block.body_offset = in->offset();  // no empty line: the whole file is header
  return block;
}

// Refuses a CR or LF that does not fold a line (a CR not followed by LF,
// or a line break not followed by a blank or TAB): such text would end the
// header early or start a new field.
Status CheckFieldText(std::string_view s, std::string_view what) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r' && s[i] != '\n') continue;
    size_t next = i + 1;
    if (s[i] == '\r') {
      if (next >= s.size() || s[next] != '\n') return MakeError(ErrorCode::kInvalidArgument, "bare CR in " + std::string(what));
      ++next;
    }
    if (next >= s.size() || (s[next] != ' ' && s[next] != '\t')) {
      return MakeError(ErrorCode::kInvalidArgument, "line break in " + std::string(what));
    }
    i = next - 1;
  }
  return {};
}

// A last header line without its line end gets `eol`. A line that ends
// with a lone CR has its line end: CR LF after it would add an empty line
// that ends the header.
void EndLastLine(std::vector<std::string>& lines, const std::string& eol) {
  if (!lines.empty() && !lines.back().empty() && lines.back().back() != '\n' && lines.back().back() != '\r') {
    lines.back() += eol;
  }
}

// A "." line stays in the header only after a line ended by a lone CR. When
// the lines before it went, it would now read as the end line and cut the
// header: it is written "..", as a line that starts with "." is sent.
void KeepDotLineInHeader(std::vector<std::string>& lines, size_t i) {
  if (i >= lines.size()) return;
  std::string_view text = lines[i];
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const bool after_lone_cr = i > 0 && !lines[i - 1].empty() && lines[i - 1].back() == '\r';
  if (IsEndLine(text) && !after_lone_cr) lines[i].insert(0, ".");
}

std::string Assemble(const HeaderBlock& block, std::vector<std::string> lines) {
  EndLastLine(lines, block.eol);
  std::string h;
  for (const std::string& l : lines) h += l;
  const std::string& ending = !block.separator.empty() ? block.separator
                              : !block.end_line_eol.empty() ? block.end_line_eol
                                                            : block.eol;
  // A line ended by a lone CR that now comes before an empty line of a bare
  // LF (the line after it was removed) would join it as CR LF, and the
  // header would lose its end: that line ends in CR LF.
  if (!h.empty() && h.back() == '\r' && ending.front() == '\n') h += '\n';
  h += ending;
  return h;
}

std::string TargetName(std::string_view file_name, std::string_view out_name) {
  return out_name.empty() ? std::string(file_name) + ".tmp" : std::string(out_name);
}

}  // namespace

// --------------------------------------------------------- line reading

LineReader::LineReader(std::string_view text, size_t max_line_bytes)
    : data_(text), max_line_(max_line_bytes), eof_(true) {}

LineReader::LineReader(UniqueFd fd, size_t max_line_bytes, size_t first_read)
    : fd_(std::move(fd)), next_read_(first_read), max_line_(max_line_bytes) {}

Result<LineReader> LineReader::Open(std::string_view path, size_t max_line_bytes) {
  const std::string native = NativePath(path);
  struct stat st {};
  UniqueFd fd = OpenRegularFileForReading(native, st);
  if (!fd) return OpenError(path, errno);
  // A small file is read in one call of its own size (one more byte shows
  // that it did not grow); larger ones in blocks.
  const size_t first_read = std::min(kReadBlock, static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1);
  return LineReader(std::move(fd), max_line_bytes, first_read);
}

bool LineReader::Fill() {
  // The unread bytes move to the front of the buffer; the read grows with
  // them, so a long line costs linear time.
  const size_t keep = data_.size();
  const size_t want = std::max(next_read_, keep);
  next_read_ = kReadBlock;
  if (keep + want > capacity_) {
    const size_t capacity = std::max(keep + want, 2 * capacity_);
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (keep > 0) memcpy(grown.get(), data_.data(), keep);
    buffer_ = std::move(grown);
    capacity_ = capacity;
  } else if (keep > 0 && data_.data() != buffer_.get()) {
    memmove(buffer_.get(), data_.data(), keep);
  }
  ssize_t got;
  do {
    got = ::read(fd_.get(), buffer_.get() + keep, want);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    error_ = MakeError(ErrorCode::kIo, std::string("read failed: ") + strerror(errno));
    got = 0;
  }
  data_ = std::string_view(buffer_.get(), keep + static_cast<size_t>(got));
  if (got == 0) eof_ = true;
  return got > 0;
}

bool LineReader::Next(MessageLine& line) {
  if (error_) return false;
  line.cut = false;
  line.cr_end = false;
  while (skipping_) {
    const size_t lf = data_.find('\n');
    const size_t drop = lf == npos ? data_.size() : lf + 1;
    data_.remove_prefix(drop);
    offset_ += drop;
    if (lf != npos) {
      skipping_ = false;
    } else if (eof_) {
      skipping_ = false;
      return false;
    } else {
      Fill();
      if (error_) return false;
    }
  }
  size_t scanned = 0;     // bytes of data_ known to hold no LF
  size_t cr_scanned = 0;  // bytes of data_ known to hold no lone CR
  for (;;) {
    const size_t lf = data_.find('\n', scanned);
    size_t end = lf == npos ? (eof_ ? data_.size() : npos) : lf + 1;
    bool cr_end = false;
    if (lone_cr_) {
      const size_t limit = lf == npos ? data_.size() : lf;
      size_t cr = data_.find('\r', cr_scanned);
      cr_scanned = limit;
      for (; cr < limit; cr = data_.find('\r', cr + 1)) {
        if (cr + 1 < data_.size() && data_[cr + 1] == '\n') continue;  // CR LF: the line ends at the LF
        if (cr + 1 == data_.size() && !eof_) {
          end = npos;  // what follows the CR is not read yet
          cr_scanned = cr;
        } else {
          end = cr + 1;
          cr_end = true;
        }
        break;
      }
    }
    if (end != npos && end > 0) {
      if (end > max_line_) break;
      line.raw = data_.substr(0, end);
      line.text = line.raw;
      if (cr_end) {
        line.text.remove_suffix(1);
        line.cr_end = true;
      } else if (lf != npos) {
        line.text.remove_suffix(1);
        if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
      }
      data_.remove_prefix(end);
      offset_ += end;
      return true;
    }
    if (data_.size() > max_line_) break;
    if (eof_) return false;
    scanned = data_.size();
    Fill();
    if (error_) return false;
  }
  if (cut_long_) {
    line.raw = data_.substr(0, max_line_);
    line.text = line.raw;
    line.cut = true;
    data_.remove_prefix(max_line_);
    offset_ += max_line_;
    skipping_ = true;
    return true;
  }
  error_ = MakeError(ErrorCode::kCorrupt, "a line longer than " + std::to_string(max_line_) + " bytes");
  return false;
}

bool IsHeaderEnd(std::string_view line_text) { return line_text.empty(); }

bool IsEndLine(std::string_view line_text) { return line_text == "."; }

// ------------------------------------------------------------ readers

HeaderFieldValue ReadHeaderField(LineReader& in, std::string_view field_name, HeaderMode mode,
                                 std::string_view start_after, const HeaderLimits& limits) {
  // The fields are unfolded and bounded by the one field reader; the name
  // is then compared with the start of each field's first line.
  HeaderFields fields(limits);
  MessageLine line;
  const bool lone_cr = in.ends_lines_at_lone_cr();
  in.EndLinesAtLoneCr(true);
  bool after_cr = false;
  while (!fields.past_limits() && in.Next(line)) {
    if (IsHeaderEnd(line.text) || (!after_cr && IsEndLine(line.text))) break;
    fields.AddLine(line.text);
    after_cr = line.cr_end;
  }
  in.EndLinesAtLoneCr(lone_cr);
  const std::string field = TrimWS(field_name);
  const std::string after = TrimWS(start_after);
  auto first_line = [&fields](size_t i) {
    const std::string_view l = fields.lines(i);
    return l.substr(0, l.find("\r\n"));
  };
  HeaderFieldValue result;
  size_t i = 0;
  if (!after.empty()) {
    while (i < fields.size() && !StartsWithNoCase(first_line(i), after)) ++i;
    ++i;  // the search begins below the start line
  }
  for (; !field.empty() && i < fields.size(); ++i) {
    if (!StartsWithNoCase(first_line(i), field)) continue;
    result.found = true;
    if (mode == HeaderMode::kAll) {
      result.value += fields.lines(i);
      result.value += '\xFF';
      continue;
    }
    result.value = TrimWS(fields.field(i).substr(field.size()));
    if (mode == HeaderMode::kFirst) break;
  }
  return result;
}

Result<HeaderFieldValue> ReadFileHeaderField(std::string_view file_name, std::string_view field_name, HeaderMode mode,
                                             std::string_view start_after, const HeaderLimits& limits) {
  Result<LineReader> in = LineReader::Open(file_name, HeaderLineMax(limits));
  if (!in) return in.error();
  return ReadHeaderField(*in, field_name, mode, start_after, limits);
}

std::string GetFileHeader(std::string_view file_name, std::string_view field_name, HeaderMode mode,
                          std::string_view start_after) {
  Result<HeaderFieldValue> r = ReadFileHeaderField(file_name, field_name, mode, start_after);
  return r ? std::move(r->value) : std::string();
}

std::string GetFileHeaderStr(std::string_view file_name, std::string_view field_name) {
  return GetFileHeader(file_name, field_name, HeaderMode::kFirst);
}

std::string GetMessageCharset(std::string_view file_name) {
  std::string charset = MessageCharset(GetFileHeader(file_name, "Content-Type:"), "");
  return charset.empty() ? MessageCharset("", GetFileHeader(file_name, "Subject:")) : charset;
}

std::string MessageCharset(std::string_view content_type, std::string_view subject) {
  std::string charset = GetHeaderParam("charset", content_type);
  if (!charset.empty()) return charset;
  const size_t word = subject.find("=?");
  if (word == npos) return "";
  const size_t end = subject.find('?', word + 2);
  return end == npos ? "" : std::string(subject.substr(word + 2, end - word - 2));
}

std::string HeaderLinesWithout(std::string_view block, std::string_view prefix) {
  std::string out;
  bool dropping = false;
  std::string_view text, raw;
  while (NextHeaderLine(block, text, raw)) {
    if (IsHeaderEnd(text)) break;
    if (!IsFoldedLine(text)) dropping = StartsWithNoCase(text, prefix);
    if (!dropping) out.append(raw);
  }
  return out;
}

Result<std::string> LoadHeaderLines(std::string_view file_name, const HeaderLimits& limits) {
  Result<LineReader> in = LineReader::Open(file_name, HeaderLineMax(limits));
  if (!in) return in.error();
  in->EndLinesAtLoneCr(true);
  std::string header;
  size_t lines = 0;
  bool after_cr = false;
  MessageLine line;
  while (in->Next(line) && !IsHeaderEnd(line.text) && (after_cr || !IsEndLine(line.text))) {
    header.append(line.text);
    header += "\r\n";
    after_cr = line.cr_end;
    if (header.size() > limits.max_bytes || ++lines > limits.max_lines) break;
  }
  if (in->error() && in->error()->code == ErrorCode::kIo) return *in->error();
  return header;
}

Result<HeaderFields> LoadHeaderFields(std::string_view file_name, const HeaderLimits& limits) {
  const Result<std::string> header = LoadHeaderLines(file_name, limits);
  if (!header) return header.error();
  HeaderFields fields(limits);
  std::string_view rest = *header, text, raw;
  while (NextHeaderLine(rest, text, raw)) fields.AddLine(text);
  return fields;
}

// ------------------------------------------------------------ writers

Result<std::string> AddHeaderField(std::string_view file_name, std::string_view field, std::string_view value,
                                   std::string_view out_name, bool at_top, const HeaderLimits& limits) {
  if (TrimWS(field).empty()) return MakeError(ErrorCode::kInvalidArgument, "no field name");
  const std::string trimmed = TrimWS(value);
  if (Status s = CheckFieldText(field, "the field name"); !s) return s.error();
  if (Status s = CheckFieldText(trimmed, "the field value"); !s) return s.error();
  Result<HeaderBlock> block = ReadHeaderBlock(file_name, limits);
  if (!block) return block.error();
  std::string added = std::string(field) + trimmed + block->eol;
  std::vector<std::string> lines = std::move(block->lines);
  if (at_top) {
    lines.insert(lines.begin(), std::move(added));
  } else {
    EndLastLine(lines, block->eol);
    lines.push_back(std::move(added));
  }
  const std::string target = TargetName(file_name, out_name);
  if (Status s = RewriteWithHeader(file_name, target, block->body_offset, Assemble(*block, std::move(lines))); !s) return s.error();
  return target;
}

Result<std::string> ReplaceHeaderField(std::string_view file_name, std::string_view field, std::string_view value,
                                       bool add_if_missing, std::string_view out_name, bool remove,
                                       const HeaderLimits& limits) {
  const std::string name = TrimWS(field);
  if (name.empty()) return MakeError(ErrorCode::kInvalidArgument, "no field name");
  const std::string trimmed = TrimWS(value);
  if (Status s = CheckFieldText(field, "the field name"); !s) return s.error();
  if (Status s = CheckFieldText(trimmed, "the field value"); !s) return s.error();
  Result<HeaderBlock> block = ReadHeaderBlock(file_name, limits);
  if (!block) return block.error();
  std::vector<std::string> lines = std::move(block->lines);
  bool found = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!StartsWithNoCase(lines[i], name)) continue;
    size_t end = i + 1;
    while (end < lines.size() && IsFoldedLine(lines[end])) ++end;
    lines.erase(lines.begin() + static_cast<ptrdiff_t>(i), lines.begin() + static_cast<ptrdiff_t>(end));
    KeepDotLineInHeader(lines, i);
    found = true;
    break;
  }
  if (!remove && (found || add_if_missing)) {
    EndLastLine(lines, block->eol);
    lines.push_back(std::string(field) + trimmed + block->eol);
  }
  const std::string target = TargetName(file_name, out_name);
  if (Status s = RewriteWithHeader(file_name, target, block->body_offset, Assemble(*block, std::move(lines))); !s) return s.error();
  return target;
}

Result<std::string> RemoveHeaderField(std::string_view file_name, std::string_view field, std::string_view out_name,
                                      const HeaderLimits& limits) {
  return ReplaceHeaderField(file_name, field, "", false, out_name, true, limits);
}

Status RewriteWithHeader(std::string_view old_file, std::string_view new_file, uint64_t offset,
                         std::string_view header) {
  const std::string native = NativePath(old_file);
  UniqueFd in(::open(native.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return OpenError(old_file, errno);
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return OpenError(old_file, errno);
  if (S_ISDIR(st.st_mode)) return OpenError(old_file, EISDIR);
  bool read_failed = false;
  Status s = ReplaceFileWith(new_file, [&](int fd) {
    if (fchmod(fd, st.st_mode & 07777) != 0 || !WriteAll(fd, header)) return false;
    std::vector<char> block(kCopyBlock);
    for (off_t at = static_cast<off_t>(offset);;) {
      const ssize_t got = ::pread(in.get(), block.data(), block.size(), at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        read_failed = true;
        return false;
      }
      if (got == 0) return true;
      if (!WriteAll(fd, std::string_view(block.data(), static_cast<size_t>(got)))) return false;
      at += got;
    }
  });
  if (!s && read_failed) return MakeError(ErrorCode::kIo, "cannot read " + std::string(old_file));
  return s;
}

}  // namespace base
