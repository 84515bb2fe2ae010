/*
 * Splits a mail message into a stream of events, one per call to Next(): a part's headers, a
 * boundary line, a content line, a trailer line or the end. The open boundaries form a stack in
 * markers_, which header blocks extend and boundary lines cut back. One line of lookahead, the
 * kept line, lets a line be examined and then read again. Once flat_ is set, boundaries are no
 * longer looked for, and cut_ holds the first reason why the walk fell short. The free functions
 * at the end work on single lines and names.
 */
#include "antivirus/mime_walk.h"

#include "base/ascii.h"
#include "base/base64.h"
#include "base/header_fields.h"
#include "base/mime.h"
#include "base/string_unit.h"

namespace antivirus {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool OnlyBlanks(std::string_view s) {
  for (char c : s) {
    if (!IsBlank(c)) return false;
  }
  return true;
}

base::MimePartHeaders ParseBlock(std::string_view raw, const base::HeaderLimits& limits) {
  base::LineReader in(raw);
  return base::ParseMimePartHeaders(in, std::nullopt, limits);
}

}  // namespace

// Splits at LF and drops one CR before it, so both line endings work; a last line without LF still
// counts.
PartNames ReadPartNames(std::string_view block) {
  // Names past the header limits of the part reader count too: a name
  // must not hide behind a long header.
  base::HeaderFields fields(base::HeaderLimits{SIZE_MAX, SIZE_MAX});
  while (!block.empty()) {
    const size_t lf = block.find('\n');
    std::string_view line = block.substr(0, lf);
    block.remove_prefix(lf == std::string_view::npos ? block.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fields.AddLine(line);
  }
  return base::ReadPartNames(fields);
}

MimeWalk::MimeWalk(base::LineReader& in, const WalkLimits& limits) : in_(in), limits_(limits) {}

// A kept line is handed out before the input is read again. At the end or on an error raw_ and
// text_ keep the previous line.
bool MimeWalk::ReadLine() {
  if (have_kept_) {
    have_kept_ = false;
    raw_.swap(kept_raw_);
    text_.swap(kept_text_);
    return true;
  }
  base::MessageLine line;
  if (!in_.Next(line)) {
    if (in_.error() && cut_ == WalkCut::kNone) cut_ = WalkCut::kRead;
    return false;
  }
  raw_.assign(line.raw);
  text_.assign(line.text);
  return true;
}

bool MimeWalk::ReadBlock(std::string& raw) {
  while (ReadLine()) {
    if (text_ == ".") {  // the end of the flat form: not part of any header
      kept_raw_ = raw_;
      kept_text_ = text_;
      have_kept_ = true;
      return true;
    }
    raw += raw_;
    if (base::IsHeaderEnd(text_)) return true;
    // Tested after the line is appended, so a block can exceed the limit by its last line. An
    // embedded header is appended to the same string, so the outer header's bytes count too.
    if (raw.size() > limits_.max_header_bytes) {
      if (cut_ == WalkCut::kNone) cut_ = WalkCut::kHeader;
      flat_ = true;
      return false;
    }
  }
  return false;
}

void MimeWalk::ReadHead(bool top) {
  head_ = PartHead{};
  head_.top = top;
  head_.position = positions_++;
  (void)ReadBlock(head_.raw);
  head_.fields = ParseBlock(head_.raw, limits_.header);
  head_.names = ReadPartNames(head_.raw);
  const std::string type = base::LowerAscii(head_.fields.content_type + "/" + head_.fields.sub_type);
  // An embedded message brings a second header block, which is appended to the first; outer_bytes
  // marks the seam. Its fields replace the outer ones, so a multipart inside the message opens its
  // own boundary below.
  if (type == "message/rfc822" && !flat_) {
    head_.outer_bytes = head_.raw.size();
    head_.embedded = true;
    (void)ReadBlock(head_.raw);
    const std::string_view inner = std::string_view(head_.raw).substr(head_.outer_bytes);
    head_.fields = ParseBlock(inner, limits_.header);
    // The embedded message's names stand for the part's; the names its own
    // header gave stay among the others.
    PartNames outer = std::move(head_.names);
    head_.names = ReadPartNames(inner);
    if (!outer.name.empty()) outer.others.insert(outer.others.begin(), std::move(outer.name));
    for (std::string& n : outer.others) {
      if (n != head_.names.name) head_.names.others.push_back(std::move(n));
    }
  }
  if (top && head_.fields.content_type.empty() && head_.fields.boundary.empty() && markers_.empty()) guess_ = true;
  if (!head_.fields.boundary.empty() && !flat_) {
    // At full depth the boundary is not pushed, so its lines come out as content unless an outer
    // marker matches them.
    if (markers_.size() < limits_.max_depth) {
      markers_.push_back("--" + head_.fields.boundary);
      head_.nested = true;
    } else if (cut_ == WalkCut::kNone) {
      cut_ = WalkCut::kDepth;
    }
  }
}

// Searches from the innermost marker outwards. With "--a" and "--ab" open, "--ab--" gives level 1
// and closing; against "--a" alone it would leave "b--", which is not blank, so no match.
int MimeWalk::MatchMarker(std::string_view text, bool& closing) const {
  for (size_t i = markers_.size(); i-- > 0;) {
    const std::string& m = markers_[i];
    if (text.size() < m.size() || text.compare(0, m.size(), m) != 0) continue;
    std::string_view rest = text.substr(m.size());
    const bool ends = rest.size() >= 2 && rest[0] == '-' && rest[1] == '-';
    if (ends) rest.remove_prefix(2);
    if (!OnlyBlanks(rest)) continue;
    closing = ends;
    return static_cast<int>(i);
  }
  return -1;
}

bool MimeWalk::GuessMarker(std::string& marker) {
  if (text_.size() < 3 || text_[0] != '-' || text_[1] != '-') return false;
  const std::string trimmed = base::Trim(text_);
  if (trimmed.size() <= 2) return false;
  for (char c : trimmed) {
    if (IsBlank(c)) return false;
  }
  std::string raw = raw_, text = text_;
  if (!ReadLine()) {
    raw_.swap(raw);
    text_.swap(text);
    return false;
  }
  // The three swap pairs put the line that followed into the kept slot and the candidate back into
  // raw_ and text_, so Next() reports them in order.
  kept_raw_.swap(raw_);
  kept_text_.swap(text_);
  have_kept_ = true;
  raw_.swap(raw);
  text_.swap(text);
  if (kept_text_.empty() || !base::StartsWithNoCase(kept_text_, "Content-")) return false;
  marker = trimmed;
  return true;
}

MimeWalk::Event MimeWalk::Next() {
  closing_ = false;
  if (!started_) {
    started_ = true;
    ReadHead(true);
    return Event::kHead;
  }
  if (head_pending_) {
    head_pending_ = false;
    ReadHead(false);
    return Event::kHead;
  }
  if (!ReadLine()) return Event::kEnd;
  if (trailer_) return Event::kTrailer;
  if (text_ == ".") {
    trailer_ = true;
    return Event::kTrailer;
  }
  if (flat_) return Event::kContent;
  if (!markers_.empty() && text_.size() >= 2 && text_[0] == '-' && text_[1] == '-') {
    bool closing = false;
    const int level = MatchMarker(text_, closing);
    if (level >= 0) {
      // With three markers open, a closing line at level 1 leaves one, while an opening line there
      // leaves two: deeper parts end either way, even if their own closing lines never came.
      markers_.resize(closing ? static_cast<size_t>(level) : static_cast<size_t>(level) + 1);
      closing_ = closing;
      head_pending_ = !closing;
      return Event::kMarker;
    }
  }
  std::string marker;
  // Stays armed until a guess succeeds, so ordinary text may come before the first boundary.
  if (guess_ && GuessMarker(marker)) {
    guess_ = false;
    markers_.push_back(std::move(marker));
    head_pending_ = true;
    return Event::kMarker;
  }
  return Event::kContent;
}

bool IsUuBeginLine(std::string_view line, std::string& name, size_t max_name) {
  if (line.size() < 6 || !base::StartsWithNoCase(line, "begin ")) return false;
  return base::IsUUBegin(line, name, max_name);
}

bool IsUuEndLine(std::string_view line) { return base::EqualsNoCase(base::Trim(line), "end"); }

// Cuts at whichever separator comes last, so "a\b/c.txt" gives "c.txt"; a name ending in a
// separator gives an empty view.
std::string_view LastPathComponent(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// Removes a single leading dot, undoing SMTP dot-stuffing: "..x" becomes ".x".
std::string_view Unstuffed(std::string_view text) {
  if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  return text;
}

}  // namespace antivirus
