/*
 * Gathers header lines into fields and reads a MIME part's type, encoding, boundary, charset and
 * file names from them. NextHeaderLine cuts a block into lines that can go to AddLine in order;
 * AddLine joins folded lines to the field before them and also keeps each line unjoined in text_.
 * The lists fields_, starts_ and name_ends_ grow together, so one number picks the same field in
 * all three. First and Count go through an index that Find extends on demand, while
 * ReadPartHeaders and ReadPartNames walk the fields in order.
 */
#include "base/text/header_fields.h"

#include <unordered_set>
#include <utility>

#include "base/ascii.h"
#include "base/codecs/base64.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "base/text/mime.h"

namespace base {

namespace {

constexpr size_t npos = std::string_view::npos;
// Marks a field whose first line has no colon; it has an empty name and stays out of the index.
constexpr uint32_t kNoName = UINT32_MAX;

// The first word of a structured value, ';' counting as a blank.
std::string_view FirstWord(std::string_view v) {
  // A leading blank would give an empty word, so callers trim first.
  const size_t end = v.find_first_of(" \t;");
  return v.substr(0, end);
}

// Called once per field in header order, so a repeated field overwrites what an earlier one set.
void ReadField(std::string_view name, std::string_view value, MimePartHeaders& h) {
  if (EqualsNoCase(name, "Content-ID")) {
    h.content_id = TrimWS(value);
  } else if (EqualsNoCase(name, "Content-Transfer-Encoding")) {
    h.encoding = TrimWS(value);
  } else if (EqualsNoCase(name, "Content-Type")) {
    const std::string v = TrimWS(value);
    const std::string word = UpperAscii(FirstWord(v));
    // "text/html; charset=x" gives "TEXT" and "HTML"; a bare "text" leaves content_type empty and
    // puts "TEXT" in sub_type.
    const size_t slash = word.find('/');
    h.content_type = slash == npos ? "" : word.substr(0, slash);
    h.sub_type = slash == npos ? word : word.substr(slash + 1);
    // An absent or empty parameter keeps the value from an earlier Content-Type.
    if (std::string b = PartParameter(v, "boundary"); !b.empty()) h.boundary = std::move(b);
    if (std::string c = PartParameter(v, "charset"); !c.empty()) h.charset = std::move(c);
  } else if (EqualsNoCase(name, "Content-Disposition")) {
    const std::string v = TrimWS(value);
    // The disposition word stands in only while no full type has been read; a later Content-Type
    // replaces it.
    if (h.content_type.empty()) h.sub_type = UpperAscii(FirstWord(v));
  }
}

}  // namespace

void HeaderFields::AddLine(std::string_view line) {
  if (past_limits_) return;
  ++lines_;
  // The 2 counts the CRLF added below, whatever line end the input had.
  bytes_ += line.size() + 2;
  if (lines_ > limits_.max_lines || bytes_ > limits_.max_bytes) {
    // Once set, this refuses every later line, even a short one; the fields gathered before stay
    // readable.
    past_limits_ = true;
    return;
  }
  const size_t start = text_.size();
  text_.append(line);
  text_ += "\r\n";
  if (IsFoldedLine(line) && !fields_.empty()) {
    // The fold's leading blank is kept and no CRLF goes in, so the value reads as one line.
    fields_.back().append(line);
  } else {
    fields_.emplace_back(line);
    starts_.push_back(start);
    // Only the first line is searched, so a colon in a folded line never ends a name.
    const size_t colon = line.find(':');
    name_ends_.push_back(colon == npos ? kNoName : static_cast<uint32_t>(colon));
  }
}

std::string_view HeaderFields::name(size_t i) const {
  if (name_ends_[i] == kNoName) return {};
  std::string_view n = std::string_view(fields_[i]).substr(0, name_ends_[i]);
  // Blanks before the colon belong to no name (RFC 5322 4.5.8: obsolete
  // syntax receivers accept).
  while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
  return n;
}

// Blanks after the colon stay in the value; without a colon the whole field is the value.
std::string_view HeaderFields::value(size_t i) const {
  const std::string_view f = fields_[i];
  return name_ends_[i] == kNoName ? f : f.substr(name_ends_[i] + 1);
}

std::string_view HeaderFields::lines(size_t i) const {
  const size_t end = i + 1 < starts_.size() ? starts_[i + 1] : text_.size();
  return std::string_view(text_).substr(starts_[i], end - starts_[i]);
}

const std::vector<uint32_t>* HeaderFields::Find(std::string_view wanted) const {
  // Indexes only the fields added since the last call. A fold joined later cannot make an entry
  // stale, because the name's end is fixed by the first line.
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
  // A list in the index is created by the push that fills it, so it has a first entry.
  return value(hits->front());
}

size_t HeaderFields::Count(std::string_view name) const {
  const std::vector<uint32_t>* hits = Find(name);
  return hits == nullptr ? 0 : hits->size();
}

bool IsFoldedLine(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

bool NextHeaderLine(std::string_view& rest, std::string_view& text, std::string_view& raw) {
  if (rest.empty()) return false;
  const size_t end = rest.find_first_of("\r\n");
  size_t len = rest.size();  // no line end: the rest is the last line
  // CRLF counts as one line end, a lone CR or LF also as one. For "A: 1\r\nB", end is 4 and len 6:
  // text is "A: 1", raw includes the CRLF, and "B" remains. A blank line returns true with empty
  // text.
  if (end != npos) len = end + (rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n' ? 2 : 1);
  raw = rest.substr(0, len);
  text = rest.substr(0, end == npos ? len : end);
  rest.remove_prefix(len);
  return true;
}

MimePartHeaders ReadPartHeaders(const HeaderFields& fields) {
  MimePartHeaders h;
  for (size_t i = 0; i < fields.size(); ++i) ReadField(fields.name(i), fields.value(i), h);
  h.file_name = ReadPartNames(fields).name;
  h.header = fields.text();
  return h;
}

PartNames ReadPartNames(const HeaderFields& fields) {
  // By preference: the first disposition's filename, the first type's name
  // and filename, the first disposition's name; then the later fields'.
  std::vector<std::string> ranked[4], later;
  bool seen_type = false, seen_disposition = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    const bool type = EqualsNoCase(fields.name(i), "Content-Type");
    if (!type && !EqualsNoCase(fields.name(i), "Content-Disposition")) continue;
    bool& seen = type ? seen_type : seen_disposition;
    for (const bool filename : {true, false}) {
      // With a type name "a.txt" and a disposition filename "b.txt", ranks 1 and 0 make "b.txt"
      // the name and "a.txt" one of the others.
      const int rank = type ? (filename ? 2 : 1) : (filename ? 0 : 3);
      std::vector<std::string>& into = seen ? later : ranked[rank];
      for (std::string& v : GetHeaderParamValues(filename ? "filename" : "name", fields.value(i))) {
        into.push_back(Trim(DecodeHeader(v)));
      }
    }
    // Set after both passes, so the filename and name of one field are ranked alike as first; even
    // a field without either counts as seen.
    seen = true;
  }
  PartNames names;
  std::unordered_set<std::string> given;  // a hostile block may repeat one name many times
  auto add = [&](std::string& n) {
    // The set takes its copy before the string is moved out below; names are compared exactly,
    // after decoding and trimming.
    if (n.empty() || !given.insert(n).second) return;
    if (names.name.empty()) {
      names.name = std::move(n);
    } else {
      names.others.push_back(std::move(n));
    }
  };
  for (std::vector<std::string>& r : ranked) {
    for (std::string& n : r) add(n);
  }
  for (std::string& n : later) add(n);
  return names;
}

// ReadField lets the last of repeated fields win, so with two of either the result depends on
// their order.
bool AmbiguousPartHeader(const HeaderFields& fields) {
  return fields.Count("Content-Type") > 1 || fields.Count("Content-Transfer-Encoding") > 1;
}

std::string PartParameter(std::string_view value, std::string_view name) {
  return GetHeaderParamValue(name, value).value_or("");
}

int TransferEncodingCode(std::string_view encoding) {
  const std::string e = LowerAscii(TrimWS(encoding));
  if (e == "base64") return kEncodingBase64;
  if (e == "uuencode" || e == "x-uuencode") return kEncodingUuencode;
  if (e == "quoted-printable") return kEncodingQuotedPrintable;
  // Any other word, such as "7bit", and an empty encoding land here.
  return kEncodingNone;
}

bool IsPlainTextPart(const MimePartHeaders& fields) {
  // An empty type covers both a missing Content-Type and one without a slash.
  return fields.content_type.empty() ||
         (EqualsNoCase(fields.content_type, "text") && EqualsNoCase(fields.sub_type, "plain"));
}

bool IsHtmlTextPart(const MimePartHeaders& fields) {
  return EqualsNoCase(fields.content_type, "text") && EqualsNoCase(fields.sub_type, "html");
}

}  // namespace base
