/*
 * Gathers header lines into unfolded fields, finds them by name and reads the MIME fields of a
 * message part out of them. AddLine takes the lines in order and stops at the limits;
 * ReadPartHeaders then passes each field to ReadField, which fills one MimePartHeaders. First and
 * Count go through Find, which extends its index on demand, so even these const calls change
 * shared state and need outside locking between threads.
 */
#include "base/header_fields.h"

#include <utility>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/mime.h"
#include "base/numbers.h"
#include "base/string_unit.h"

namespace base {

namespace {

constexpr size_t npos = std::string_view::npos;
// Marks a field without a colon. An offset of 0 is another case: for ":x" the name is empty and
// the value is "x", while a field without a colon is all value.
constexpr uint32_t kNoName = UINT32_MAX;

bool IsHex(char c) { return IsAsciiDigit(c) || (AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f'); }

bool IsContinuation(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// The value of an RFC 2231 parameter "charset'language'%xx...": the text
// after the second apostrophe (when there are two), percent-decoded.
std::string DecodeExtendedValue(std::string_view v) {
  // "utf-8'en'a%20b" leaves "a%20b", which gives "a b". With fewer than two apostrophes the whole
  // text is decoded. The charset is dropped, so the bytes returned are still in it.
  const size_t first = v.find('\'');
  const size_t second = first == npos ? npos : v.find('\'', first + 1);
  if (second != npos) v.remove_prefix(second + 1);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // Both digits must lie inside the text; a cut "%4" or a "%zz" is copied unchanged.
    if (v[i] == '%' && i + 2 < v.size() && IsHex(v[i + 1]) && IsHex(v[i + 2])) {
      out.push_back(static_cast<char>(HexDigitValue(v[i + 1]) * 16 + HexDigitValue(v[i + 2])));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// The file name a Content-Type or Content-Disposition value gives; "" when
// it names none.
std::string FileNameParam(std::string_view v) {
  for (std::string_view name : {"filename", "name"}) {
    std::string f = PartParameter(v, name);
    if (!f.empty()) return DecodeHeader(f);
  }
  // The last '*' tells a percent-encoded value from a plain one: "filename*0*" is decoded,
  // "filename*0" is returned as it stands.
  static constexpr std::string_view kExtended[] = {"filename*", "filename*0*", "filename*0",
                                                   "name*",     "name*0*",     "name*0"};
  for (std::string_view name : kExtended) {
    std::string f = PartParameter(v, name);
    if (!f.empty()) return name.back() == '*' ? DecodeExtendedValue(f) : f;
  }
  return "";
}

// The first word of a structured value, ';' counting as a blank.
std::string_view FirstWord(std::string_view v) {
  const size_t end = v.find_first_of(" \t;");
  return v.substr(0, end);
}

// Fields come in message order, so a repeated one overwrites the earlier. File name, boundary and
// charset are replaced only by a non-empty value.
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
    // "text/plain; charset=x" gives "TEXT" and "PLAIN"; a lone "text" goes into sub_type and
    // leaves content_type empty.
    h.content_type = slash == npos ? "" : word.substr(0, slash);
    h.sub_type = slash == npos ? word : word.substr(slash + 1);
    if (std::string f = FileNameParam(v); !f.empty()) h.file_name = std::move(f);
    if (std::string b = PartParameter(v, "boundary"); !b.empty()) h.boundary = std::move(b);
    if (std::string c = PartParameter(v, "charset"); !c.empty()) h.charset = std::move(c);
  } else if (StartsWithNoCase(field, "Content-Disposition:")) {
    const std::string v = rest("Content-Disposition:");
    // The disposition word stands in only while no main type is known; a Content-Type further down
    // overwrites it.
    if (h.content_type.empty()) h.sub_type = UpperAscii(FirstWord(v));
    if (std::string f = FileNameParam(v); !f.empty()) h.file_name = std::move(f);
  }
}

}  // namespace

void HeaderFields::AddLine(std::string_view line) {
  // The limit is final: the line that passes it and all later ones are dropped, even short ones
  // that would still fit, and the earlier lines stay.
  if (past_limits_) return;
  ++lines_;
  // The 2 counts the CRLF that text_ gets after each line.
  bytes_ += line.size() + 2;
  if (lines_ > limits_.max_lines || bytes_ > limits_.max_bytes) {
    past_limits_ = true;
    return;
  }
  text_.append(line);
  text_ += "\r\n";
  // "A: b" and then " c" become the field "A: b c", while text_ keeps the fold. A continuation
  // with no field before it starts a field of its own.
  if (IsContinuation(line) && !fields_.empty()) {
    fields_.back().append(line);
  } else {
    fields_.emplace_back(line);
    const size_t colon = line.find(':');
    // Added together with the field, so both lists share one index. Joining appends at the end and
    // leaves this offset valid.
    name_ends_.push_back(colon == npos ? kNoName : static_cast<uint32_t>(colon));
  }
}

std::string_view HeaderFields::name(size_t i) const {
  return name_ends_[i] == kNoName ? std::string_view() : std::string_view(fields_[i]).substr(0, name_ends_[i]);
}

std::string_view HeaderFields::value(size_t i) const {
  const std::string_view f = fields_[i];
  // The blank after the colon stays: "A: b" gives " b". The view points into fields_, so a further
  // AddLine can invalidate it.
  return name_ends_[i] == kNoName ? f : f.substr(name_ends_[i] + 1);
}

const std::vector<uint32_t>* HeaderFields::Find(std::string_view wanted) const {
  // Resumes where the last lookup stopped, so lines added between lookups are found and no field
  // is indexed twice.
  for (; indexed_ < fields_.size(); ++indexed_) {
    const std::string_view n = name(indexed_);
    if (!n.empty()) index_[LowerAscii(n)].push_back(static_cast<uint32_t>(indexed_));
  }
  if (wanted.empty()) return nullptr;
  const auto it = index_.find(LowerAscii(wanted));
  return it == index_.end() ? nullptr : &it->second;
}

std::optional<std::string_view> HeaderFields::First(std::string_view name) const {
  const std::vector<uint32_t>* hits = Find(name);
  if (hits == nullptr) return std::nullopt;
  // An index entry is created only together with its first position, so front() has an element.
  return value(hits->front());
}

size_t HeaderFields::Count(std::string_view name) const {
  const std::vector<uint32_t>* hits = Find(name);
  return hits == nullptr ? 0 : hits->size();
}

MimePartHeaders ReadPartHeaders(const HeaderFields& fields) {
  MimePartHeaders h;
  for (size_t i = 0; i < fields.size(); ++i) ReadField(fields.field(i), h);
  h.header = fields.text();
  return h;
}

// With duplicates, First returns the earliest field but ReadField keeps the last, so readers could
// disagree about the part.
bool AmbiguousPartHeader(const HeaderFields& fields) {
  return fields.Count("Content-Type") > 1 || fields.Count("Content-Transfer-Encoding") > 1;
}

std::string PartParameter(std::string_view value, std::string_view name) { return GetHeaderParam(name, value); }

int TransferEncodingCode(std::string_view encoding) {
  const std::string e = LowerAscii(TrimWS(encoding));
  if (e == "base64") return kEncodingBase64;
  if (e == "uuencode" || e == "x-uuencode") return kEncodingUuencode;
  if (e == "quoted-printable") return kEncodingQuotedPrintable;
  // Anything else, such as "7bit" or an empty text, counts as no encoding.
  return kEncodingNone;
}

}  // namespace base
