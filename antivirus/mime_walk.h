// mime_walk.h - one pass over the MIME structure of a stored message, as a
// stream of events: part headers, content lines, marker lines and the
// trailer of the flat form.
//
// The extraction of attachments and the rewrite of a message with parts
// replaced walk a message the same way, so a part found by one is found at
// the same position by the other. The walk reads line by line and never
// holds more than one header block in memory.
//
//   auto in = base::LineReader::Open(path);
//   antivirus::MimeWalk walk(*in);
//   for (auto e = walk.Next(); e != MimeWalk::Event::kEnd; e = walk.Next()) {
//     if (e == MimeWalk::Event::kHead) use(walk.head().names.name);
//     else use(walk.raw());   // the line as stored, with its line end
//   }
//
// The walk:
// - The message starts with its header block (the top-level part). A part
//   whose header declares a boundary opens a nested level; its marker is
//   "--" + boundary. A marker line is the marker, optionally followed by
//   "--" (the level ends) and blanks or TABs (RFC 2046); a marker of an
//   enclosing level also ends the levels inside it. A message/rfc822 part
//   is followed by the header block of the embedded message, whose fields
//   stand for the part's (both blocks are one head event).
// - A part's name is read as mail programs read it (PartNames): the
//   Content-Disposition filename, else the Content-Type name (RFC 2231
//   forms and RFC 2047 words decoded), from the whole header block; the
//   other names the block gives are kept beside it.
// - A top-level header without type and boundary enables the boundary
//   guess: a line beginning with "--", longer than 2 without blanks after
//   trimming, followed by a non-empty line that begins with "Content-"
//   (any case), becomes the marker.
// - The flat form ends at a line that is exactly "."; it and everything
//   after it are trailer lines.
// - Limits (WalkLimits): levels deeper than max_depth are not opened (their
//   markers are content); a header block longer than max_header_bytes, or a
//   line longer than the reader's maximum, ends the structure: the rest of
//   the file comes as content (a read error ends the walk). Each sets
//   cut(). Work is linear in the file; memory is bounded by one header
//   block and one line.
// - Binary-safe; nothing throws; one walk belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/header_fields.h"
#include "base/message_header.h"
#include "base/mime.h"
#include "base/message_text.h"

namespace antivirus {

struct WalkLimits {
  size_t max_depth = 64;                     // nested multipart levels
  size_t max_header_bytes = 1024 * 1024;     // one header block (with an embedded one)
  base::HeaderLimits header;                 // fields examined per block
};

enum class WalkCut : uint8_t {
  kNone = 0,
  kDepth,   // a level past max_depth was not opened
  kHeader,  // a header block past max_header_bytes
  kRead,    // a line past the reader's maximum, or a read error
};

// The names one part's header gives (base/header_fields.h).
using PartNames = base::PartNames;

// The names the header block `block` (raw lines, with their line ends)
// gives, every field of the block read whatever its size. Linear in the
// block.
PartNames ReadPartNames(std::string_view block);

// One part's header as the walk met it.
struct PartHead {
  std::string raw;         // the header block(s) as stored, empty lines included
  size_t outer_bytes = 0;  // for message/rfc822: the bytes of `raw` that are the part's own block
  base::MimePartHeaders fields;  // the effective fields (the embedded message's for message/rfc822)
  // The effective names (the embedded message's for message/rfc822; the
  // names of the part's own block are then among `names.others`).
  PartNames names;
  bool top = false;              // the message's own header
  bool embedded = false;         // a message/rfc822 part with the embedded header read
  bool nested = false;           // its boundary opened a level
  int32_t position = 0;          // 0 for the top level, then counting in file order
};

class MimeWalk {
 public:
  enum class Event : uint8_t {
    kHead,     // head() is the next part's header
    kContent,  // raw()/text() is a line of the current part (or a preamble/epilogue)
    kMarker,   // raw()/text() is a marker line; closing() when it ends its level
    kTrailer,  // raw() is the flat form's "." line or a line after it
    kEnd,
  };

  explicit MimeWalk(base::LineReader& in, const WalkLimits& limits = {});

  Event Next();

  const PartHead& head() const { return head_; }
  // The current line: raw with its line end, text without. Valid until the
  // next call of Next.
  std::string_view raw() const { return raw_; }
  std::string_view text() const { return text_; }
  bool closing() const { return closing_; }
  // Open levels (0 at the top level).
  size_t depth() const { return markers_.size(); }
  WalkCut cut() const { return cut_; }
  // True while the boundary guess is still looking for a marker.
  bool guessing() const { return guess_; }

 private:
  bool ReadLine();
  void ReadHead(bool top);
  bool ReadBlock(std::string& raw);
  int MatchMarker(std::string_view text, bool& closing) const;
  bool GuessMarker(std::string& marker);

  base::LineReader& in_;
  WalkLimits limits_;
  PartHead head_;
  std::string raw_, text_;
  bool have_kept_ = false;  // a line read ahead waits in kept_raw_/kept_text_
  std::string kept_raw_, kept_text_;
  std::vector<std::string> markers_;
  bool started_ = false;
  bool head_pending_ = false;  // the marker just given is followed by a head
  bool guess_ = false;
  bool trailer_ = false;
  bool flat_ = false;  // the structure ended: every line is content
  bool closing_ = false;
  int32_t positions_ = 0;
  WalkCut cut_ = WalkCut::kNone;
};

// True when `line` begins a uuencoded block ("begin", three octal digits, a
// name); `name` is the name as written, cut to `max_name` bytes.
bool IsUuBeginLine(std::string_view line, std::string& name, size_t max_name = base::kShortTextMax);
// True for the line that ends a uuencoded block: "end" in any case, with
// blanks around it.
bool IsUuEndLine(std::string_view line);
// The text after the last "/" or "\\" of a name (a uuencoded block's).
std::string_view LastPathComponent(std::string_view name);
// A stored line without its dot-stuffing (one leading "." removed).
std::string_view Unstuffed(std::string_view text);

}  // namespace antivirus
