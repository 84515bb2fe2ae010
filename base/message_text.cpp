/*
 * Extracts the decoded text of a mail message by pulling events from a MimeWalker and keeping the
 * content of the parts whose type is wanted. The readers differ in where the walker gets its bytes
 * and where the lines go: two append to a caller's string and can be resumed through a line count,
 * one hands each line to a callback. All three run the same TextWalk loop, in which a head event
 * decides whether a part is wanted and later content and part-end events obey that decision.
 * Parsing the header of a single part stands apart and shares none of this state.
 */
#include "base/message_text.h"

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
  // The default request compares upper-case names as they stand, while the next line folds case.
  // Only here does a missing type count as plain text: with "text/plain" asked for by name, two
  // empty fields compare as "/" and the part is passed over.
  if (want.empty()) return h.content_type.empty() || (h.content_type == "TEXT" && h.sub_type == "PLAIN");
  return LowerAscii(h.content_type + "/" + h.sub_type) == want;
}

// State of one pass over a message. The walker and the sink are held by reference and pointer, so
// both must outlive the object, and the counters are not reset, so one object serves one Run.
class TextWalk {
 public:
  TextWalk(MimeWalker& walk, std::string_view content_type) : walk_(walk), want_(LowerAscii(content_type)) {}

  // Runs the walk; `skip` wanted lines are passed over first. True when it
  // stopped on `max_size`.
  Result<bool> Run(size_t max_size, int64_t skip) {
    const MimeRoadPolicy& policy = RoadPolicy(MimeRoad::kMessageText);
    for (;;) {
      // Tested between pieces, so the text may exceed max_size by part of the last one: with
      // max_size 10 and pieces of 8 bytes the run stops at 16. With a sink text_ stays empty and
      // this limit does not apply.
      if (max_size != 0 && text_.size() >= max_size) return true;
      const MimeEvent e = walk_.Next();
      // Under the kFail policy a message past a structure limit gives an error instead of a text
      // that silently lacks parts. If both limits were hit, the depth is the one named.
      if (policy.past_structure == PastLimit::kFail && (walk_.cuts() & (kMimeCutDepth | kMimeCutParts)) != 0) {
        return MakeError(ErrorCode::kCorrupt, (walk_.cuts() & kMimeCutDepth) != 0
                                                  ? "MIME parts nested deeper than the limit"
                                                  : "more MIME parts than the limit");
      }
      switch (e) {
        case MimeEvent::kHead:
          wanted_ = Wanted(walk_.head(), want_);
          // A later wanted part replaces the charset of an earlier one, so the last wanted head
          // decides what the caller gets.
          if (wanted_) charset_ = walk_.head().fields.charset;
          walk_.DecodeBody(wanted_);
          break;
        case MimeEvent::kContent:
          if (!wanted_ || !walk_.in_leaf()) break;
          piece_.assign(walk_.decoded());
          // A piece without a hard break gets no CR LF, so it joins the next piece in the text,
          // yet each counts separately for `skip`.
          if (walk_.hard_break()) piece_ += "\r\n";
          if (Status s = Take(skip); !s) return s.error();
          break;
        case MimeEvent::kPartEnd:
          // Content can still be waiting when a part ends. It is taken without a line break; an
          // empty rest is not taken, as it would shift the line count.
          if (wanted_ && !walk_.decoded().empty()) {
            piece_.assign(walk_.decoded());
            if (Status s = Take(skip); !s) return s.error();
          }
          wanted_ = false;
          break;
        case MimeEvent::kTrailer:  // the end of a stored message: the rest is skipped
        case MimeEvent::kEnd:
        case MimeEvent::kNeedMore:  // a walker over a whole text or a file never needs more
          if (walk_.error()) return *walk_.error();
          return false;
        case MimeEvent::kHeaderLine:
        case MimeEvent::kMarker: break;
      }
    }
  }

  std::string& text() { return text_; }
  int64_t appended() const { return appended_; }
  // Hands every decoded line to `sink` instead of keeping it.
  void SetSink(const std::function<bool(std::string_view)>* sink) { sink_ = sink; }
  const std::optional<std::string>& charset() const { return charset_; }

 private:
  Status Take(int64_t skip) {
    // Counting comes first: with skip 2 the third piece is the first one kept. Skipped pieces add
    // nothing to text_ and so do not use up max_size.
    if (++seen_ <= skip) return {};
    ++appended_;
    if (sink_ == nullptr) {
      text_ += piece_;
    } else if (!(*sink_)(piece_)) {
      return MakeError(ErrorCode::kIo, "the text could not be taken");
    }
    return {};
  }

  MimeWalker& walk_;
  const std::string want_;
  bool wanted_ = false;
  std::string piece_;
  std::optional<std::string> charset_;
  std::string text_;
  const std::function<bool(std::string_view)>* sink_ = nullptr;
  int64_t seen_ = 0;
  int64_t appended_ = 0;
};

// `line_count` goes in as the number of pieces to skip and comes out raised by the number
// appended, so passing it back continues the read: 0 becomes 40 after 40 pieces, and the next call
// skips 40. Each call walks the message from its start. On an error the caller's text, count and
// charset stay unchanged.
Result<bool> ReadFrom(MimeWalker& walk, std::string& text, size_t max_size, int64_t& line_count,
                      std::string_view content_type, std::string* charset) {
  TextWalk t(walk, content_type);
  Result<bool> more = t.Run(max_size, line_count);
  if (!more) return more;
  text += t.text();
  line_count += t.appended();
  if (charset != nullptr && t.charset()) *charset = *t.charset();
  return more;
}

}  // namespace

MimePartHeaders ParseMimePartHeaders(LineReader& in, std::optional<std::string_view> first_line,
                                     const HeaderLimits& limits) {
  HeaderFields fields(limits);
  bool ended = false;
  // `first_line` is handled as if it came before the lines of `in`. If it already ends the header,
  // nothing is read from `in`.
  if (first_line) {
    if (IsHeaderEnd(*first_line)) {
      ended = true;
    } else {
      fields.AddLine(*first_line);
    }
  }
  MessageLine line;
  while (!ended && in.Next(line)) {
    if (IsHeaderEnd(line.text)) break;
    fields.AddLine(line.text);
  }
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
  TextWalk t(*walk, content_type);
  t.SetSink(&sink);
  // Without a limit Run cannot return true, so only its error matters. Lines handed out before an
  // error have already reached the sink.
  Result<bool> done = t.Run(0, 0);
  if (!done) return done.error();
  return {};
}

}  // namespace base
