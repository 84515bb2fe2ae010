// mime_walker.h - one streaming pass over the MIME structure of a stored
// message, as a series of events: every line of the input (header lines,
// body lines, boundary lines, the trailer of the flat form), the header of
// each part once it is read, and the end of each leaf part; body lines of a
// leaf part come decoded from their transfer encoding.
//
// The roads that read a message's parts (the message text, the part scan
// of content conditions, the header and footer insertion, the extraction
// of attachments and the rewrite that replaces infected parts) take their
// parts and bytes from this walk, so they see the same parts, the same
// names and the same bytes.
//
//   Result<MimeWalker> w = MimeWalker::Open(path);    // or MimeWalker w(text); or Feed()/Finish()
//   for (MimeEvent e = w->Next(); e != MimeEvent::kEnd; e = w->Next()) {
//     if (e == MimeEvent::kHead) use(w->head().fields.file_name, w->head().position);
//     if (e == MimeEvent::kContent && w->in_leaf()) write(w->data());   // the part's bytes
//     copy(w->raw());                                // every line event: the input, byte for byte
//   }
//   if (w->error() || w->cuts() != 0) ...             // a read error; a limit was passed
//
// The walk:
// - Lines end at LF (a CR right before it belongs to the line end). A CR
//   not followed by LF (a lone CR) also ends a header line, and a body
//   line where the text before it or after it (up to the next CR or LF)
//   is a boundary line of an open level, as mail readers read such
//   messages; elsewhere in a body it is a byte of the text. A line that
//   follows a lone CR was never dot-stuffed and is never the end line.
// - The input starts with the message's header block (the top part, depth
//   0). A header block ends at its empty line, which belongs to it; or,
//   without one, before a boundary line of an open level, before the end
//   line "." and at the end of the input. The fields are read as
//   header_fields.h says.
// - A part whose header names a boundary opens a level: its marker is
//   "--" + boundary. A boundary line is the marker of an open level,
//   optionally followed by "--" (the level closes) and then only blanks and
//   TABs (RFC 2046); the innermost level that matches wins, and a marker of
//   an outer level also closes the levels inside it. After a marker that
//   does not close, a part's header block follows; lines before the first
//   marker of a level (preamble) and after its closing one (epilogue)
//   belong to no part. A part without a boundary is a leaf: its body lines
//   are decoded (TransferDecoder) after one leading "." is removed (the
//   flat form is dot-stuffed).
// - A message/rfc822 part is followed by the header block of the embedded
//   message, whose fields stand for the part's; an embedded message that
//   is message/rfc822 again is followed by another block. All blocks are
//   one head (one position). A part of a multipart/digest whose header
//   has no Content-Type field is message/rfc822 (RFC 2046 5.1.5).
// - Names (head().names): the name mail programs show (ReadPartNames) of
//   the effective block is fields.file_name; the other names of that block,
//   and every name of the blocks before it (the forwarding part's own), are
//   names.others. A block past limits.header is read for its names once
//   more, whole as `raw` keeps it: a name cannot hide behind a long header.
//   When some name may still be unread (names_unread), the head says so.
// - Boundary guess (limits.guess_boundary): when the top header has no
//   type and no boundary, a body line that begins with "--", holds no blank
//   after trimming and is longer than 2, followed by a non-empty line that
//   begins with "Content-" (any case), becomes the marker of a level (the
//   trimmed line); the guess is made once.
// - The flat form ends at a line that is exactly "."; it and every line
//   after it are trailer lines.
// - Part data (data()): the bytes a reader of the part gets, as RFC 2046
//   and mail readers have them: decoded lines joined by CR LF, the line end
//   before a boundary line belonging to the boundary, a last line without
//   line end keeping none. decoded() and hard_break() give each line as
//   the line-by-line readers want it.
// - Limits (MimeWalkLimits): levels past max_depth are not opened and
//   header blocks past max_parts are not read as such (their boundary
//   lines are body lines); a head keeps max_header_bytes of raw header; a
//   line longer than max_line_bytes comes in pieces of that size (a piece
//   is never a boundary, an empty line or the end line). Each sets a bit of
//   cuts(). Work is linear in the input; memory is bounded by two lines
//   and one head.
// - Feeding: the walk is the same for any split of the input into Feed()
//   calls. Views handed out stay valid until the next call of Next or
//   Feed. Binary-safe; nothing throws; one walker belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codecs/base64.h"
#include "base/files/fd_io.h"
#include "base/result.h"
#include "base/text/header_fields.h"
#include "base/text/message_header.h"

namespace base {

struct MimeWalkLimits {
  HeaderLimits header;                       // lines and bytes of a header block examined for fields
  size_t max_depth = 64;                     // nested multipart levels that are opened
  size_t max_parts = 100'000;                // header blocks (parts and embedded messages) read as such
  size_t max_header_bytes = kMaxHeaderBytes; // raw header kept per head (MimePartHead::raw)
  size_t max_line_bytes = 16 * 1024 * 1024;  // a longer line comes in pieces
  bool guess_boundary = true;                // the boundary guess of a message without a type
};

// The limits a walk has passed, as bits of cuts().
enum MimeCut : uint8_t {
  kMimeCutDepth = 1,   // a level past max_depth was not opened
  kMimeCutParts = 2,   // a part or embedded message past max_parts was not read as one
  kMimeCutHeader = 4,  // a head's raw header past max_header_bytes was not kept whole
};

// How each road reacts to a limit of the walk. The limits are one record
// with the same defaults for every road, so that all roads split a message
// alike; only what a road does with a part the walk could not split or
// read whole differs, and this table says it.
enum class MimeRoad : uint8_t { kMessageText, kPartScan, kHeaderFooter, kAttachments, kCleaning };

enum class PastLimit : uint8_t {
  kFail,        // the road fails (the message text: kCorrupt; the rewrite of parts: nothing is rewritten)
  kGoOn,        // the road takes what the walk gives (unopened levels are body text)
  kLeaveAlone,  // the road changes nothing in a part it could not read whole
  kWholeToo,    // the road also hands on the whole message, and names it cannot know block it (the virus scan)
};

struct MimeRoadPolicy {
  MimeRoad road;
  std::string_view name;
  PastLimit past_structure;  // cuts() has kMimeCutDepth or kMimeCutParts
  PastLimit past_fields;     // a head is past_limits or raw_cut
};

// The policy of `road`.
const MimeRoadPolicy& RoadPolicy(MimeRoad road);

// One part's header as the walk read it.
struct MimePartHead {
  MimePartHeaders fields;   // the effective fields (the embedded message's for message/rfc822)
  PartNames names;          // names.name == fields.file_name; the others (see the walk's Names)
  std::string raw;          // the header block(s) as stored, empty lines included (at most max_header_bytes)
  size_t outer_bytes = 0;   // embedded: the bytes of `raw` before the last block (the part's own and those of
                            // the messages that hold the last one)
  std::vector<std::string> block_headers;  // each block's lines examined, each with CR LF (the last is fields.header)
  int32_t position = 0;     // 0 for the message, then counting heads in file order
  size_t depth = 0;         // open levels around the part (0: the message itself)
  bool top = false;         // the message's own header
  bool embedded = false;    // a message/rfc822 part: the embedded header was read
  bool nested = false;      // its boundary opened a level (no body of its own)
  bool complete = false;    // every block of the head ended with its empty line
  bool past_limits = false; // a block was past limits.header: later fields were not examined
  bool ambiguous = false;   // the effective block names Content-Type or -Transfer-Encoding twice
  bool raw_cut = false;     // `raw` lacks lines past max_header_bytes
  // Some name of the part, or of the parts inside it, may be unread: a
  // block was past limits.header and either `raw` lacks some of its lines
  // or a Content-Type field stands among the lines past the limits (its
  // type, and with it the parts inside, is unknown).
  bool names_unread = false;
};

enum class MimeEvent : uint8_t {
  kNeedMore,    // fed input is used up: Feed more, or Finish
  kHeaderLine,  // raw() is a line of a header block (the empty line ending it included)
  kHead,        // head() is complete
  kContent,     // raw() is a body line (or a piece of one); in_leaf() tells whether a part owns it
  kPartEnd,     // the leaf part ends here; data() and decoded() hold its last bytes
  kMarker,      // raw() is a boundary line; closing(), level()
  kTrailer,     // raw() is the flat form's "." line or a line after it
  kEnd,         // the walk is over (given again on every later call)
};

class MimeWalker {
 public:
  // A walker to Feed.
  explicit MimeWalker(const MimeWalkLimits& limits = {});
  // A walker over the whole of `text`, which must outlive it.
  explicit MimeWalker(std::string_view text, const MimeWalkLimits& limits = {});
  // A walker that reads the file `path` (stored or native form) as it
  // goes. Fails with kNotFound when it does not exist and kIo when it
  // cannot be opened or is not a regular file. A read error later ends the
  // walk (error()).
  static Result<MimeWalker> Open(std::string_view path, const MimeWalkLimits& limits = {});

  MimeWalker(MimeWalker&&) = default;
  MimeWalker& operator=(MimeWalker&&) = default;

  // More input; ignored after Finish.
  void Feed(std::string_view bytes);
  // No more input: the last line may lack its line end.
  void Finish();

  // The next event. kNeedMore only for a walker that is fed.
  MimeEvent Next();

  // After kHead of a leaf part: whether its body is decoded (the default).
  // A road that wants nothing of a part's bytes turns it off: its body
  // lines then come with no decoded(), data() or hard_break().
  void DecodeBody(bool on) { decode_ = on; }

  // Line events: the line as stored (with its line end) and without it.
  std::string_view raw() const { return line_.raw; }
  std::string_view text() const { return line_.text; }
  // The line event's line is whole; or it is a piece of a long line, the
  // first one, the last one.
  bool whole() const { return line_.first && line_.last; }
  bool line_start() const { return line_.first; }
  bool line_end() const { return line_.last; }
  // The line event's line ended at a lone CR (the last byte of raw()).
  bool lone_cr_end() const { return line_.cr_end; }
  // The line event's line begins where the stored form dot-stuffs lines:
  // after an LF or at the start of the input. A line that follows a lone
  // CR was never stuffed: a '.' at its start is text.
  bool stuffing_point() const { return line_.first && !line_.after_cr; }

  // The part being read or whose body the walk is in. During the header
  // lines of a block its fields are not read yet.
  const MimePartHead& head() const { return head_; }
  // kContent: the line belongs to the body of a leaf part.
  bool in_leaf() const { return event_in_leaf_; }
  // kContent in a leaf: the line decoded, without line break. kPartEnd:
  // the bytes of a Base64 group left short.
  std::string_view decoded() const { return std::string_view(out_).substr(out_prefix_); }
  // kContent in a leaf: the decoded text has a line break after this line
  // (see TransferDecoder::Line).
  bool hard_break() const { return hard_break_; }
  // kContent in a leaf: false once the part's Base64 held a byte that
  // decoding dropped (TransferDecoder::clean).
  bool decoded_clean() const { return decoder_.clean(); }
  // From kHead until the next header line: the fields of the head's last
  // block (the embedded message's for message/rfc822), with their look-up
  // index.
  const HeaderFields& fields() const { return block_; }
  // kContent and kPartEnd: what the event adds to the part's data.
  std::string_view data() const { return out_; }
  // kMarker: the level closes; the level's index (0: the outermost).
  bool closing() const { return closing_; }
  size_t level() const { return level_; }
  // Open levels.
  size_t depth() const { return levels_.size(); }
  // True while the boundary guess is still looking for a marker.
  bool guessing() const { return guess_; }

  // The bits of MimeCut the walk has set so far.
  uint8_t cuts() const { return cuts_; }
  // A read error of a walker that reads a file; the walk ended there.
  const std::optional<Error>& error() const { return error_; }

 private:
  struct Line {
    std::string_view raw, text;
    bool first = true, last = true;
    bool cr_end = false;    // ends at a lone CR (the last byte of raw)
    bool after_cr = false;  // begins right after a lone CR
  };
  enum class Mode : uint8_t { kHeader, kBody, kTrailer };
  enum class Peek : uint8_t { kLine, kNeedMore, kEnd };
  enum class CrEnd : uint8_t { kNone, kLine, kNeedMore };
  // An open multipart level.
  struct Level {
    std::string marker;   // "--" + boundary
    bool digest = false;  // multipart/digest: a part without a type is a message
  };

  std::string_view Data() const { return borrowed_ ? whole_ : std::string_view(buf_); }
  // The line (or piece) that starts `skip` bytes after the first byte not
  // consumed; `first` when it starts a line.
  Peek PeekLine(size_t skip, bool first, Line& line);
  // Whether a lone CR in the first `limit` bytes of `d` (the line being
  // peeked; `limit` is its LF when `lf` is set) ends the line, and where
  // (`end`, its raw length). Resumes where the last call stopped.
  CrEnd LoneCrEnd(std::string_view d, size_t limit, bool lf, bool first, size_t& end);
  // A part of a digest without a Content-Type field: an embedded message.
  bool DigestMessage() const;
  bool ReadMore();
  // The line is the event's and the walk moves past it.
  void Consume(const Line& line);

  void StartBlock(size_t depth);
  MimeEvent HeaderLine(const Line& line);
  MimeEvent EmitHead(bool complete);
  // The names of the block just ended, merged with those of the blocks
  // before it in the head.
  void TakeBlockNames();
  MimeEvent BodyLine(const Line& line);
  // A body line: decoded when a leaf part's.
  MimeEvent Content(const Line& line);
  MimeEvent EndLeaf(bool at_end);
  MimeEvent AtEnd();
  // The level whose boundary line `text` is; -1 when none (or the part
  // limit keeps boundaries from counting).
  int MatchMarker(std::string_view text, bool& closing);
  bool Guessable(std::string_view text) const;

  MimeWalkLimits limits_;
  // Input: fed or read bytes in buf_, or the caller's text.
  std::string buf_;
  std::string_view whole_;
  bool borrowed_ = false;
  UniqueFd fd_;
  size_t pos_ = 0;          // first byte not consumed
  bool scan_valid_ = false; // a search for LF from pos_ + scan_skip_ found none in scan_len_ bytes
  size_t scan_skip_ = 0;
  size_t scan_len_ = 0;
  size_t cr_from_ = 0;      // ... and every lone CR before this offset was judged no line end
  bool cr_seen_ = false;    // ... and one of them was
  bool after_cr_ = false;   // the last line consumed ended at a lone CR
  bool finished_ = false;
  bool mid_line_ = false;   // the next bytes continue a line given in pieces
  std::optional<Error> error_;

  Mode mode_ = Mode::kHeader;
  bool done_ = false;
  bool head_due_ = false;   // the empty line ending a head was given: kHead is next
  HeaderFields block_;
  size_t block_start_ = 0;  // where the block being read begins in head_.raw
  MimePartHead head_;
  std::vector<Level> levels_;
  size_t heads_ = 0;        // header blocks begun
  bool in_leaf_ = false;
  bool decode_ = true;      // the leaf's body is decoded
  TransferDecoder decoder_;
  bool held_eol_ = false;   // the last line's line break waits: it belongs to a boundary after it
  bool guess_ = false;
  uint8_t cuts_ = 0;

  // The current event.
  Line line_;
  bool event_in_leaf_ = false;
  std::string out_;
  size_t out_prefix_ = 0;
  bool hard_break_ = false;
  bool closing_ = false;
  size_t level_ = 0;
};

}  // namespace base
