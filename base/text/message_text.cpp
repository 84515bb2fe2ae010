/*
 * Turns the events of a MIME walk into the text of the wanted parts. The read functions build a
 * walker, and Collect passes each event to a collector, whose view of a part's head decides
 * whether the walker decodes the body that follows. The collector keeps one growing text and each
 * stop records where its prefix ends, so results are read once a stop is decided.
 * ParseMimePartHeaders stands apart and reads one header from a line reader.
 */
#include "base/text/message_text.h"

#include <utility>

#include "base/ascii.h"

namespace base {

namespace {

// Whether the part of `head` is one whose text is wanted: a leaf without a
// file name whose type/subtype is `want` (lower case), or, for "", text/plain
// or no type.
bool Wanted(const MimePartHead& head, std::string_view want) {
  const MimePartHeaders& h = head.fields;
  if (head.nested || !h.file_name.empty()) return false;
  if (want.empty()) return IsPlainTextPart(h);
  return LowerAscii(h.content_type + "/" + h.sub_type) == want;
}

// Drives a walk over one collector with one stop, as ReadMessageText and
// StreamMessageText read.
Result<bool> Collect(MimeWalker& walk, MessageTextCollector& c) {
  while (c.open()) {
    const MimeEvent e = walk.Next();
    c.Take(walk, e);
    // DecodeBody must come after Take, since wants_body() rests on the head that Take has just
    // examined.
    if (e == MimeEvent::kHead) walk.DecodeBody(c.wants_body());
  }
  return c.Outcome(0);
}

Result<bool> ReadFrom(MimeWalker& walk, std::string& text, size_t max_size, int64_t& line_count,
                      std::string_view content_type, std::string* charset) {
  MessageTextCollector c(content_type, {max_size});
  // Each call walks the message from its start, so the pieces counted by earlier calls have to be
  // passed over again.
  c.PassOver(line_count);
  Result<bool> more = Collect(walk, c);
  // Returning before the first write is what leaves the caller's text, count and charset unchanged
  // on failure.
  if (!more) return more;
  text += c.Text(0);
  line_count += c.Lines(0);
  if (charset != nullptr && c.Charset(0)) *charset = *c.Charset(0);
  return more;
}

}  // namespace

MessageTextCollector::MessageTextCollector(std::string_view content_type, std::vector<size_t> stops)
    : want_(LowerAscii(content_type)) {
  // Without a stop, Outcome(0) would index an empty vector and the first piece would close the
  // collector.
  if (stops.empty()) stops.push_back(0);
  for (size_t max : stops) {
    Stop s;
    s.max = max;
    stops_.push_back(std::move(s));
  }
}

void MessageTextCollector::Take(const MimeWalker& walk, MimeEvent e) {
  if (!open_) return;
  const MimeRoadPolicy& policy = RoadPolicy(MimeRoad::kMessageText);
  // Cuts are checked before the event is handled, so no text that comes with or after a cut is
  // added. Stops already decided keep their results.
  if (policy.past_structure == PastLimit::kFail && (walk.cuts() & (kMimeCutDepth | kMimeCutParts)) != 0) {
    Decide(false, MakeError(ErrorCode::kCorrupt, (walk.cuts() & kMimeCutDepth) != 0
                                                     ? "MIME parts nested deeper than the limit"
                                                     : "more MIME parts than the limit"));
    return;
  }
  switch (e) {
    case MimeEvent::kHead:
      wanted_ = Wanted(walk.head(), want_);
      if (wanted_) charset_ = walk.head().fields.charset;
      break;
    case MimeEvent::kContent:
      if (!wanted_ || !walk.in_leaf()) break;
      piece_.assign(walk.decoded());
      // The line end is added in the member buffer, so a line and its CR LF count as one piece.
      if (walk.hard_break()) piece_ += "\r\n";
      Piece(piece_);
      break;
    case MimeEvent::kPartEnd:
      // A Base64 body of QUJDRA yields ABC with its line and D here, from the two characters left
      // over.
      if (wanted_ && !walk.decoded().empty()) Piece(walk.decoded());
      wanted_ = false;
      break;
    case MimeEvent::kTrailer:  // the end of a stored message: the rest is skipped
    case MimeEvent::kEnd:
    case MimeEvent::kNeedMore:  // a walker over a whole text or a file never needs more
      Decide(false, walk.error());
      break;
    case MimeEvent::kHeaderLine:
    case MimeEvent::kMarker: break;
  }
}

void MessageTextCollector::Piece(std::string_view piece) {
  // Empty pieces count too. With skip_ at 4, pieces 1 to 4 return here and the fifth is the first
  // one kept.
  if (++seen_ <= skip_) return;
  ++appended_;
  if (sink_ == nullptr) {
    text_ += piece;
  } else if (!(*sink_)(piece)) {
    Decide(false, MakeError(ErrorCode::kIo, "the text could not be taken"));
    return;
  }
  // A stop is reached once the text holds its max_size: reading stops
  // before the next line.
  bool all = true;
  for (Stop& s : stops_) {
    // With max 100 and lines of 30 bytes, 90 bytes leave the stop open and the fourth line decides
    // it at 120. A max of 0 is never reached here, and with a sink text_ stays empty.
    if (!s.decided && s.max != 0 && text_.size() >= s.max) {
      s.decided = true;
      s.end = text_.size();
      s.lines = appended_;
      s.more = true;
      s.charset = charset_;
    }
    all = all && s.decided;
  }
  if (all) open_ = false;
}

void MessageTextCollector::Decide(bool more, const std::optional<Error>& error) {
  // A stop that was reached earlier keeps its prefix, so a later error fails just the ones still
  // open.
  for (Stop& s : stops_) {
    if (s.decided) continue;
    s.decided = true;
    s.error = error;
    s.more = more;
    s.end = error ? 0 : text_.size();
    s.lines = error ? 0 : appended_;
    if (!error) s.charset = charset_;
  }
  open_ = false;
}

Result<bool> MessageTextCollector::Outcome(size_t i) const {
  const Stop& s = stops_[i];
  if (!s.decided) return MakeError(ErrorCode::kUnavailable, "the walk has not ended");
  if (s.error) return *s.error;
  return s.more;
}

std::string_view MessageTextCollector::Text(size_t i) const {
  const Stop& s = stops_[i];
  if (!s.decided || s.error) return {};
  return std::string_view(text_).substr(0, s.end);
}

MimePartHeaders ParseMimePartHeaders(LineReader& in, std::optional<std::string_view> first_line,
                                     const HeaderLimits& limits) {
  HeaderFields fields(limits);
  bool ended = false;
  if (first_line) {
    if (IsHeaderEnd(*first_line)) {
      ended = true;
    } else {
      fields.AddLine(*first_line);
    }
  }
  MessageLine line;
  const bool lone_cr = in.ends_lines_at_lone_cr();
  in.EndLinesAtLoneCr(true);  // header lines end at a lone CR too
  while (!ended && in.Next(line)) {
    if (IsHeaderEnd(line.text)) break;
    fields.AddLine(line.text);
  }
  // Restored before the first body line is read, since the same reader goes on to the body.
  in.EndLinesAtLoneCr(lone_cr);
  return ReadPartHeaders(fields);
}

Result<bool> ReadMessageText(std::string_view file_name, std::string& text, size_t max_size, int64_t& line_count,
                             std::string_view content_type, std::string* charset, const MessageLimits& limits) {
  Result<MimeWalker> walk = MimeWalker::Open(file_name, limits);
  if (!walk) return walk.error();
  return ReadFrom(*walk, text, max_size, line_count, content_type, charset);
}

Result<bool> ReadMessageTextFromString(std::string_view message, std::string& text, size_t max_size,
                                       int64_t& line_count, std::string_view content_type, std::string* charset,
                                       const MessageLimits& limits) {
  MimeWalker walk(message, limits);
  return ReadFrom(walk, text, max_size, line_count, content_type, charset);
}

Status StreamMessageText(std::string_view file_name, const std::function<bool(std::string_view)>& sink,
                         std::string_view content_type, const MessageLimits& limits) {
  Result<MimeWalker> walk = MimeWalker::Open(file_name, limits);
  if (!walk) return walk.error();
  MessageTextCollector c(content_type, {0});
  c.SendTo(&sink);
  Result<bool> done = Collect(*walk, c);
  if (!done) return done.error();
  return {};
}

}  // namespace base
