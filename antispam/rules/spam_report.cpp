/*
 * Expands the rule files' templates against a scored message and writes the results into the
 * message file. WriteSpamReport caps the score, expands the added fields in memory, wraps a spam
 * message when report_safe is on, then adds the fields and finally tags the subject. The order
 * matters because each step rewrites the file the step before left, so the fields and the tag land
 * in the outer header of a wrapped message. Field values pass through HeaderSafe and, when the
 * settings ask, FoldSpamText; the report body is returned without these two steps.
 * ExpandSpamTemplate needs msg.rules to be set, and WriteSpamReport returns early without it.
 */
#include "antispam/rules/spam_report.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/files/atomic_file.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "delivery/connection.h"

namespace antispam {
namespace {

constexpr size_t kFoldColumn = 78;
constexpr size_t kPreviewSource = 512;
constexpr size_t kPreviewLength = 256;
constexpr int kMaxStars = 50;

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

// One pass over the source: the search goes on behind each hit and inserted text is not looked at
// again, so with two blanks to one, four blanks become two. `from` must not be empty, or `pos`
// would never move on.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t pos = 0;;) {
    const size_t hit = s.find(from, pos);
    out.append(s, pos, hit == std::string::npos ? std::string::npos : hit - pos);
    if (hit == std::string::npos) break;
    out.append(to);
    pos = hit + from.size();
  }
  s = std::move(out);
}

std::string Preview(const ScoredMessage& msg) {
  std::string text(base::Utf8Cut(msg.plain_text, kPreviewSource));
  std::string clean;
  for (char c : text) {
    if (c == '\r') continue;
    clean += (c == '\n' || c == '\t') ? ' ' : c;
  }
  ReplaceAll(clean, "  ", " ");
  std::string folded = FoldSpamText(clean, ' ');
  // The second cut comes after folding, so the added CR LF pairs count towards the 256 bytes. It
  // can fall inside or just behind a fold, and the loop below then takes the left-over line break
  // off.
  folded = std::string(base::Utf8Cut(folded, kPreviewLength));
  while (!folded.empty() && (folded.back() == '\r' || folded.back() == '\n')) folded.pop_back();
  return folded;
}

// The rules that scored, from the hit list: names, "name=score" pairs, or
// the summary table; items joined by `separator` (the table ends every
// line with it).
std::string FormatTests(const ScoredMessage& msg, bool with_scores, std::string_view separator, bool table) {
  std::string out;
  size_t items = 0;
  for (size_t pos = 0; pos < msg.hit_list.size();) {
    size_t end = msg.hit_list.find("\r\n", pos);
    // A last line without CR LF runs to the end of the list; `pos` then lands past the size, which
    // ends the loop.
    if (end == std::string::npos) end = msg.hit_list.size();
    const std::string_view line = std::string_view(msg.hit_list).substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    // Without a '=' `eq` is npos, so the whole line is the name and the table converts an empty
    // text for the score.
    const std::string_view name = line.substr(0, eq);
    if (table) {
      const double score = base::StrToFloatAny(eq == std::string_view::npos ? "" : line.substr(eq + 1));
      // One decimal, but none from 1000 up, so that large scores stay close to the four columns
      // they are padded to.
      const std::string shown = base::FloatToStrDec(std::fabs(score) >= 1000 ? 0 : 1, score);
      std::string description;
      if (msg.rules) {
        const int at = msg.rules->Find(name);
        if (at >= 0) description = msg.rules->rules[static_cast<size_t>(at)].description;
      }
      out += base::PadLeft(shown, 4, ' ') + " " + base::PadRight(name, 22, ' ') + " " + description;
      out += separator;
      continue;
    }
    // `items` counts only what was written, so empty lines in the hit list leave no doubled
    // separator.
    if (items++ > 0) out += separator;
    out += with_scores ? line : name;
  }
  return out;
}

// The function token of `name` at `at` when `name` stands there followed by
// "(" or "_": its length and argument (empty optional: none given).
bool FunctionToken(std::string_view templ, size_t at, std::string_view name, size_t& length, std::string& arg,
                   bool& has_arg) {
  if (templ.substr(at, name.size()) != name || at + name.size() >= templ.size()) return false;
  const char next = templ[at + name.size()];
  // This check keeps "_TESTS" from matching the start of "_TESTSSCORES(;)_", where an 'S' follows
  // the name.
  if (next != '(' && next != '_') return false;
  // The token runs to the first '_' after its opening one. In "_STARS(+)_" that is index 9, giving
  // length 10 and argument "+"; in "_STARS_" the '_' right behind the name closes it and has_arg
  // stays false.
  const size_t close = templ.find('_', at + 1);
  if (close == std::string_view::npos) return false;
  const std::string_view token = templ.substr(at, close - at + 1);
  const size_t open = token.find('(');
  has_arg = open != std::string_view::npos;
  if (has_arg) {
    const size_t end = token.find(')', open);
    arg = std::string(token.substr(open + 1, end == std::string_view::npos ? std::string_view::npos : end - open - 1));
  }
  length = token.size();
  return true;
}

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  // A short read counts as a failure too, so the bytes come wholly from one source or the other.
  if (::getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size())) {
    // No entropy source: the time and the address of a local still make
    // a boundary that no ordinary message holds.
    const uint64_t t = static_cast<uint64_t>(::time(nullptr)) ^ reinterpret_cast<uintptr_t>(&raw);
    for (size_t i = 0; i < bytes; ++i) raw[i] = static_cast<char>(t >> (8 * (i % 8)));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : raw) out += kHex[c >> 4], out += kHex[c & 15];
  return out;
}

// True when the file ends with the "." line of the flat form.
bool EndsWithDotLine(int fd, off_t size) {
  char tail[5] = {};
  if (size < 3) return false;
  // From five bytes up the line break before the dot must be there as well, so a line that merely
  // ends in a dot does not count. A three-byte file can be the dot line alone; a four-byte one is
  // read as three bytes and cannot equal the five-byte pattern.
  const off_t from = size >= 5 ? size - 5 : size - 3;
  const ssize_t n = ::pread(fd, tail, static_cast<size_t>(size - from), from);
  if (n != size - from) return false;
  const std::string_view t(tail, static_cast<size_t>(n));
  return size == 3 ? t == ".\r\n" : t == "\r\n.\r\n";
}

// Wraps the message into the report_safe message, renamed over it.
void MakeReport(ScoredMessage& msg, double score) {
  const std::string native = base::NativePath(msg.file_name);
  base::UniqueFd in(::open(native.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const bool dot_line = EndsWithDotLine(in.get(), st.st_size);
  // The closing dot line is left out of the copy and `tail` writes it again behind the last
  // boundary. Copied in place, it would end the flat form in the middle of the wrapper.
  const off_t copy_size = dot_line ? st.st_size - 3 : st.st_size;
  const int32_t safe = msg.rules->settings.report_safe;
  const std::string boundary = "--=_" + RandomHex(16);
  std::string head;
  for (std::string_view field : {"From: ", "To: ", "Subject: ", "Date: ", "Message-Id: "}) {
    head.append(field).append(base::GetFileHeaderStr(msg.file_name, field)).append("\r\n");
  }
  std::string report = ExpandSpamTemplate(msg, score, msg.rules->settings.report_template, true);
  // Only the new report text is stuffed here. The original's lines are copied as they stand, since
  // in the flat form they already carry their extra dots.
  if (dot_line) report = delivery::DotStuffLines(report);
  head += "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary +
          "\r\nContent-Type: text/plain\r\nContent-Disposition: inline\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" +
          report + "\r\n--" + boundary + "\r\nContent-Type: " + (safe == 2 ? "text/plain" : "message/rfc822") +
          "; x-spam-type=original\r\nContent-Disposition: inline\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n\r\n" + (dot_line ? ".\r\n" : "");
  (void)base::ReplaceFileWith(msg.file_name, [&](int fd) {
    if (!base::WriteAll(fd, head)) return false;
    char block[64 * 1024];
    for (off_t at = 0; at < copy_size;) {
      const size_t want = static_cast<size_t>(std::min<off_t>(sizeof block, copy_size - at));
      const ssize_t n = ::pread(in.get(), block, want, at);
      // Reaching the end before copy_size means the source got shorter while it was read; the
      // callback fails rather than hand over a cut message.
      if (n <= 0) return false;
      if (!base::WriteAll(fd, std::string_view(block, static_cast<size_t>(n)))) return false;
      at += n;
    }
    return base::WriteAll(fd, tail);
  });
}

// Appends `lines` (each ending with CR LF) at the end of the file's header,
// in one rewrite renamed over it.
void AppendHeaderLines(const std::string& file, const std::vector<std::pair<std::string, std::string>>& fields) {
  auto reader = base::LineReader::Open(file);
  if (!reader.ok()) return;
  std::string header;
  base::MessageLine line;
  bool ended = false;
  uint64_t body_at = 0;
  const base::HeaderLimits limits;
  size_t count = 0;
  // The line limit bounds what is held in memory. A header that goes past it counts as not ended
  // and takes the field-by-field path at the bottom.
  while (++count <= limits.max_lines && reader->Next(line)) {
    if (line.text.empty()) {
      ended = true;
      // The offset of the empty line itself, not of the line after it: `header` does not hold the
      // separator, so it has to come from the old file.
      body_at = reader->offset() - line.raw.size();
      break;
    }
    header.append(line.raw);
    if (line.raw.back() != '\n') header += "\r\n";
  }
  if (ended) {
    for (const auto& [name, value] : fields) header += name + value + "\r\n";
    (void)base::RewriteWithHeader(file, file, body_at, header);
    return;
  }
  // A file without the empty line: the field writer keeps it a message.
  for (const auto& [name, value] : fields) (void)base::AddHeaderField(file, name, value, file, false);
}

std::string HeaderSafe(std::string text) {
  // A value may fold (CR LF then a blank or TAB) but never start a line of
  // its own.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') continue;
    if (c == '\n') {
      // An LF with a blank or TAB behind it stays a fold and is written as CR LF; any other, one
      // at the very end included, becomes a blank. So "a\nX: 1" turns into "a X: 1" and cannot
      // start a field.
      const bool folds = i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t');
      out += folds ? "\r\n" : " ";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string FoldSpamText(std::string_view text, char continuation) {
  if (text.size() <= kFoldColumn) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / kFoldColumn * 2);
  // Columns count from the start of the current line: a line break the
  // text already holds (a fold of its own) starts a new one, so its
  // continuation blank is never folded again into an empty line.
  size_t line_start = 0;
  for (const char c : text) {
    // The first blank at or past the limit is the one replaced, so lines can be longer than 78:
    // with blanks at columns 72 and 80 the fold comes at 80.
    if (c == ' ' && out.size() - line_start >= kFoldColumn) {
      out += "\r\n";
      line_start = out.size();
      out += continuation;
      continue;
    }
    out += c;
    if (c == '\n') line_start = out.size();
  }
  return out;
}

// Reads `templ` once from left to right and only appends to `out`, so inserted text, such as a
// preview that holds "_HITS_", is not expanded again. A '_' that starts no known name is copied as
// a single character and the scan goes on behind it. `score` is used as given; the cap is the
// caller's work.
std::string ExpandSpamTemplate(const ScoredMessage& msg, double score, std::string_view templ, bool report_body) {
  const EngineSettings& s = msg.rules->settings;
  const bool spam = score >= s.required_hits;
  std::string out;
  for (size_t i = 0; i < templ.size();) {
    if (templ[i] != '_') {
      out += templ[i++];
      continue;
    }
    struct Simple {
      std::string_view name;
      int id;
    };
    // The names include their closing '_', so "_YESNO_" cannot match the start of "_YESNOCAPS_"
    // and the table may stand in any order.
    static constexpr Simple kVars[] = {
        {"_HOSTNAME_", 0}, {"_AUTOLEARN_", 1}, {"_YESNOCAPS_", 2},  {"_YESNO_", 3}, {"_HITS_", 4},
        {"_REQD_", 5},     {"_VERSION_", 6},   {"_SUBVERSION_", 7}, {"_BAYES_", 8}, {"_CONTACTADDRESS_", 9},
        {"_PREVIEW_", 10}, {"_SUMMARY_", 11},  {"_DATE_", 12}};
    bool matched = false;
    for (const Simple& v : kVars) {
      if (templ.substr(i, v.name.size()) != v.name) continue;
      switch (v.id) {
        case 0: out += s.host_name; break;
        case 1: out += s.bayes_auto_learn ? "Yes" : "No"; break;
        case 2: out += spam ? "YES" : "NO"; break;
        case 3: out += spam ? "Yes" : "No"; break;
        case 4: out += base::FloatToStrDec(2, score); break;
        case 5: out += base::FloatToStrDec(2, s.required_hits); break;
        case 6: out += "3.1"; break;
        case 7: out += "1.5"; break;
        case 8: out += base::FloatToStrDec(2, msg.facts.bayes_probability); break;
        case 9: out += s.report_contact; break;
        case 10: out += Preview(msg); break;
        case 11: out += FormatTests(msg, true, "\r\n", true); break;
        case 12: out += base::RFC822DateNow(); break;
      }
      i += v.name.size();
      matched = true;
      break;
    }
    if (matched) continue;
    size_t length = 0;
    std::string arg;
    bool has_arg = false;
    if (FunctionToken(templ, i, "_STARS", length, arg, has_arg)) {
      const char star = has_arg && !arg.empty() ? arg[0] : '*';
      const double whole = std::trunc(score);
      // The range is tested before the cast because converting a double that does not fit an int
      // is undefined. 7.9 gives 7 stars, -3 none, 80 the cap of 50, and an infinite score none.
      const int n = whole <= 0 || !std::isfinite(whole) ? 0 : whole >= kMaxStars ? kMaxStars : static_cast<int>(whole);
      out.append(static_cast<size_t>(n), star);
    } else if (FunctionToken(templ, i, "_TESTSSCORES", length, arg, has_arg)) {
      out += FormatTests(msg, true, has_arg ? arg : ",", false);
    } else if (FunctionToken(templ, i, "_TESTS", length, arg, has_arg)) {
      out += FormatTests(msg, false, has_arg ? arg : ",", false);
    } else {
      out += templ[i++];
      continue;
    }
    i += length;
  }
  if (!report_body) {
    // Line breaks are settled before folding because FoldSpamText restarts its column count at
    // each one; a break turned into a blank afterwards would have reset the count wrongly.
    out = HeaderSafe(std::move(out));
    if (s.fold_headers) out = FoldSpamText(out, '\t');
  }
  return out;
}

void WriteSpamReport(ScoredMessage& msg, double score) {
  if (!msg.rules) return;
  const EngineSettings& s = msg.rules->settings;
  // Capped before `spam` is worked out, so the verdict, the field values and the report agree.
  // With a maximum of 0, a total of 6 is judged and shown as 0.00.
  if (score > s.maximum_score) score = s.maximum_score;
  const bool spam = score >= s.required_hits;
  std::vector<std::pair<std::string, std::string>> fields;
  for (const AddedHeader& h : s.added_headers) {
    if (h.removed || (h.kind == AddedHeader::kSpam && !spam) || (h.kind == AddedHeader::kHam && spam)) continue;
    std::string name = HeaderSafe(h.name);
    fields.emplace_back("X-Spam-" + name + ": ", ExpandSpamTemplate(msg, score, h.value, false));
  }
  if (spam && s.report_safe > 0) MakeReport(msg, score);
  if (!fields.empty()) AppendHeaderLines(msg.file_name, fields);
  if (spam && s.rewrite_subject) {
    std::string tag(TrimView(s.subject_tag));
    // Read from the file at this point, because MakeReport may have put a new message in its
    // place.
    std::string subject = base::GetFileHeaderStr(msg.file_name, "Subject: ");
    std::string value;
    for (char c : tag + " " + subject) {
      // Dropping only CR and LF unfolds the subject; the blank or TAB that began a continuation
      // line stays as the gap between the words.
      if (c != '\r' && c != '\n') value += c;
    }
    (void)base::ReplaceHeaderField(msg.file_name, "Subject: ", value, true, msg.file_name, false);
  }
}

}  // namespace antispam
