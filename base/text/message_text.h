// message_text.h - the MIME part headers and the decoded text of a message.
//
// Message delivery, content filters and the spam checks read the text of a
// message: the first text/plain part (or another wanted type) that is not
// an attachment, decoded from its transfer encoding, in chunks that can be
// resumed.
//
//   std::string text;
//   int64_t lines = 0;
//   Result<bool> more = ReadMessageText(path, text, 64 * 1024, lines);
//   if (more && *more) { /* call again with the same `lines` for the next chunk */ }
//   Result<bool> html = ReadMessageText(path, text, 0, lines, "text/html");
//
// Policies for the whole file:
// - Binary-safe; lines end at LF (CR LF or LF); decoded text is given in
//   the part's own charset (no conversion).
// - The parts are those of the MIME walk (mime_walker.h): the boundaries of
//   every enclosing level, message/rfc822 parts read through to the
//   encapsulated message, the boundary guess of a message without a type,
//   the end line "." of the flat form; and its one decoder (base64.h,
//   TransferDecoder).
// - Limits (MessageLimits, the walk's limits): a part header is read as
//   its limits say (lines past them are passed over, not examined, and
//   never taken as body text); multipart levels deeper than max_depth or
//   more than max_parts parts stop the reading with kCorrupt (the road's
//   policy, RoadPolicy(MimeRoad::kMessageText)). A line longer than
//   max_line_bytes comes in pieces and costs no other line. Work is
//   linear in the file.
// - No shared state; every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text/header_fields.h"
#include "base/text/message_header.h"
#include "base/text/mime_walker.h"

namespace base {

// The limits of the message text are those of the MIME walk.
using MessageLimits = MimeWalkLimits;

// Reads the header of one part from `in` up to and including its empty
// line (or the end of the input) and returns what it says (ReadPartHeaders
// of header_fields.h); `in` is left at the first body line. `first_line`,
// when given, is taken as the first header line (already read by the
// caller). After limits.max_lines lines or limits.max_bytes bytes, the
// header's remaining lines are read and passed over. Its lines end at a
// lone CR too, as header lines do (`in` keeps its own setting after).
MimePartHeaders ParseMimePartHeaders(LineReader& in, std::optional<std::string_view> first_line = std::nullopt,
                                     const HeaderLimits& limits = {});

// Appends to `text` the decoded lines of the wanted parts of the message in
// `file_name`, in the order of the file: every part that has no file name
// and whose type/subtype equals `content_type` (ASCII case ignored), or,
// for "", is text/plain or has no type.
// - `line_count` lines of the wanted part are passed over first and the
//   count is raised by one for each line appended, so calling again with
//   the same variable continues where the last call stopped.
// - With `max_size` > 0, reading stops before the next line once `text`
//   holds at least `max_size` bytes of this call's text.
// - Lines: a line of only "." ends the message; a leading "." is removed
//   (dot-stuffing); then the line is decoded (TransferDecoder): none ->
//   the line + CR LF; quoted-printable -> trailing blanks and TABs
//   removed, then QPDecodeLine (CR LF unless a soft break); Base64 -> the
//   bytes, decoded as one stream over the part's lines (a group of four
//   characters may span lines, '=' ends a group and decoding starts again
//   after it, the bytes of a group left short at the part's end count as
//   one more line); uuencode -> DecodeBase64Line.
// - `charset`, when given, receives the last wanted part's charset
//   parameter.
// Returns true when reading stopped before the end of the file (more text
// may follow), false when the file was read to its end. Fails with
// kNotFound/kIo when the file cannot be read and kCorrupt past a limit;
// `text`, `line_count` and `charset` are then unchanged.
Result<bool> ReadMessageText(std::string_view file_name, std::string& text, size_t max_size, int64_t& line_count,
                             std::string_view content_type = {}, std::string* charset = nullptr,
                             const MessageLimits& limits = {});

// The same on a message held in memory.
Result<bool> ReadMessageTextFromString(std::string_view message, std::string& text, size_t max_size,
                                       int64_t& line_count, std::string_view content_type = {},
                                       std::string* charset = nullptr, const MessageLimits& limits = {});

// The text of the wanted parts taken from a walk that the caller drives,
// so that one walk serves several readers (the anti-spam check reads its
// texts, words, links and canonical text in one walk). What is wanted,
// how lines are decoded and when reading stops are ReadMessageText's; the
// collector answers for each of its `stops` (a max_size of
// ReadMessageText, 0 for no limit) what ReadMessageText with that max_size
// and a line count of 0 gives, while keeping the text only once (the
// shorter stops' texts are prefixes of the longer ones').
//
//   MessageTextCollector html("text/html", {4096, 65536});
//   for (MimeEvent e = walk.Next(); e != MimeEvent::kEnd; e = walk.Next()) {
//     html.Take(walk, e);
//     if (e == MimeEvent::kHead) walk.DecodeBody(html.wants_body());
//   }
//   Result<bool> more = html.Outcome(1);  std::string_view text = html.Text(1);
//
// Memory: the text up to the largest stop and one line. One collector
// belongs to one thread.
class MessageTextCollector {
 public:
  // A collector of the parts of `content_type` ("" for text/plain or no
  // type) for each of `stops` (at least one; an empty list means {0}).
  MessageTextCollector(std::string_view content_type, std::vector<size_t> stops);

  // Takes one event of the walk, right after Next gave it. Events after the
  // last stop was decided are passed over.
  void Take(const MimeWalker& walk, MimeEvent e);
  // After kHead: whether the body of this part is wanted (the walk must
  // decode it for the collector).
  bool wants_body() const { return open() && wanted_; }
  // Whether some stop is not decided yet (the walk has not ended for it).
  bool open() const { return open_; }

  // What ReadMessageText gives for stop `i`: true when reading stopped on
  // its max_size, false when the message was read to its end; kCorrupt
  // past a limit and the walk's read error, as ReadMessageText. Before the
  // walk ended, an undecided stop reads as kUnavailable.
  Result<bool> Outcome(size_t i) const;
  // The text of stop `i`; "" when its outcome is a failure. Valid until
  // the next Take.
  std::string_view Text(size_t i) const;
  // The lines of stop `i`'s text (the count ReadMessageText adds).
  int64_t Lines(size_t i) const { return stops_[i].lines; }
  // The charset parameter of the last wanted part within stop `i`; nullopt
  // when no wanted part was met.
  const std::optional<std::string>& Charset(size_t i) const { return stops_[i].charset; }

  // ReadMessageText's resumption: the first `lines` wanted lines are passed
  // over (not kept, not counted).
  void PassOver(int64_t lines) { skip_ = lines; }
  // Every line is handed to `sink` instead of kept (StreamMessageText);
  // false from the sink fails the undecided stops with kIo. The function
  // must outlive the collector.
  void SendTo(const std::function<bool(std::string_view)>* sink) { sink_ = sink; }

 private:
  struct Stop {
    size_t max = 0;
    bool decided = false;
    size_t end = 0;
    int64_t lines = 0;
    bool more = false;
    std::optional<Error> error;
    std::optional<std::string> charset;
  };
  void Piece(std::string_view piece);
  void Decide(bool more, const std::optional<Error>& error);

  std::string want_;
  std::vector<Stop> stops_;
  bool open_ = true;
  bool wanted_ = false;
  std::optional<std::string> charset_;
  std::string text_;
  int64_t seen_ = 0;
  int64_t appended_ = 0;
  int64_t skip_ = 0;
  const std::function<bool(std::string_view)>* sink_ = nullptr;
  std::string piece_;
};

// ReadMessageText of the whole file, in one pass, with every decoded line
// handed to `sink` as it is read instead of kept: a text of any size costs
// one line of memory. `sink` returns false to stop (kIo). Other failures
// as ReadMessageText; lines already handed over stay with the sink.
Status StreamMessageText(std::string_view file_name, const std::function<bool(std::string_view)>& sink,
                         std::string_view content_type = {}, const MessageLimits& limits = {});

}  // namespace base
