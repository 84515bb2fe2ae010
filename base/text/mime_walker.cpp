#include "base/text/mime_walker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "base/ascii.h"
#include "base/files/paths.h"
#include "base/string_unit.h"

namespace base {

namespace {

constexpr size_t kReadBlock = 64 * 1024;

// In the order of MimeRoad.
constexpr MimeRoadPolicy kPolicies[] = {
    {MimeRoad::kMessageText, "message text", PastLimit::kFail, PastLimit::kGoOn},
    {MimeRoad::kPartScan, "part scan", PastLimit::kGoOn, PastLimit::kGoOn},
    {MimeRoad::kHeaderFooter, "header and footer insertion", PastLimit::kGoOn, PastLimit::kLeaveAlone},
    {MimeRoad::kAttachments, "attachment extraction", PastLimit::kWholeToo, PastLimit::kWholeToo},
    {MimeRoad::kCleaning, "rewrite of infected or stripped parts", PastLimit::kFail, PastLimit::kFail},
};
static_assert(kPolicies[static_cast<size_t>(MimeRoad::kMessageText)].road == MimeRoad::kMessageText);
static_assert(kPolicies[static_cast<size_t>(MimeRoad::kPartScan)].road == MimeRoad::kPartScan);
static_assert(kPolicies[static_cast<size_t>(MimeRoad::kHeaderFooter)].road == MimeRoad::kHeaderFooter);
static_assert(kPolicies[static_cast<size_t>(MimeRoad::kAttachments)].road == MimeRoad::kAttachments);
static_assert(kPolicies[static_cast<size_t>(MimeRoad::kCleaning)].road == MimeRoad::kCleaning);

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool OnlyBlanks(std::string_view s) {
  return std::all_of(s.begin(), s.end(), IsBlank);
}

bool IsRfc822(const MimePartHeaders& f) { return EqualsNoCase(f.content_type, "MESSAGE") && EqualsNoCase(f.sub_type, "RFC822"); }

Error OpenError(std::string_view path, int err) {
  return MakeError(err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIo,
                   "cannot open " + std::string(path) + ": " + strerror(err));
}

}  // namespace

const MimeRoadPolicy& RoadPolicy(MimeRoad road) { return kPolicies[static_cast<size_t>(road)]; }

MimeWalker::MimeWalker(const MimeWalkLimits& limits) : limits_(limits), block_(limits.header) {
  // A zero line limit would hand out empty pieces for ever.
  limits_.max_line_bytes = std::max<size_t>(limits_.max_line_bytes, 1);
  StartBlock(0);
}

MimeWalker::MimeWalker(std::string_view text, const MimeWalkLimits& limits) : MimeWalker(limits) {
  whole_ = text;
  borrowed_ = true;
  finished_ = true;
}

Result<MimeWalker> MimeWalker::Open(std::string_view path, const MimeWalkLimits& limits) {
  const std::string native = NativePath(path);
  struct stat st {};
  UniqueFd fd = OpenRegularFileForReading(native, st);
  if (!fd) return OpenError(path, errno);
  MimeWalker w(limits);
  w.fd_ = std::move(fd);
  return w;
}

void MimeWalker::Feed(std::string_view bytes) {
  if (finished_ || borrowed_) return;
  // The consumed bytes go once they are half the buffer: each byte moves
  // at most once on average.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

void MimeWalker::Finish() {
  finished_ = true;
  fd_.reset();
}

bool MimeWalker::ReadMore() {
  if (!fd_ || finished_) return false;
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + kReadBlock);
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf_.data() + old, kReadBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = MakeError(ErrorCode::kIo, std::string("cannot read the message: ") + strerror(errno));
      buf_.resize(old);
      Finish();
      return true;
    }
    buf_.resize(old + static_cast<size_t>(n));
    if (n == 0) Finish();
    return true;
  }
}

MimeWalker::Peek MimeWalker::PeekLine(size_t skip, bool first, Line& line) {
  // Lone CRs end header lines, and body lines next to a boundary line.
  const bool cr_splits = mode_ == Mode::kHeader || (mode_ == Mode::kBody && !levels_.empty());
  for (;;) {
    const std::string_view d = Data().substr(pos_ + skip);
    const size_t window = std::min(d.size(), limits_.max_line_bytes + 1);
    // A search that found no line end is not repeated over the same bytes
    // when more input comes (feeding byte by byte stays linear).
    const bool cached = scan_valid_ && scan_skip_ == skip;
    if (!cached) {
      cr_from_ = 0;
      cr_seen_ = false;
    }
    const size_t from = cached ? std::min(scan_len_, window) : 0;
    const void* lf = window > from ? memchr(d.data() + from, '\n', window - from) : nullptr;
    const size_t lf_at = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - d.data()) : window;
    line = Line{};
    line.first = first;
    line.after_cr = skip == 0 && after_cr_;
    CrEnd cr = CrEnd::kNone;
    size_t cr_at = 0;
    if (cr_splits) cr = LoneCrEnd(d, lf_at, lf != nullptr, first, cr_at);
    if (cr == CrEnd::kLine) {
      line.raw = d.substr(0, cr_at);
      line.text = line.raw.substr(0, cr_at - 1);
      line.cr_end = true;
      return Peek::kLine;
    }
    if (lf != nullptr && cr == CrEnd::kNone) {
      line.raw = d.substr(0, lf_at + 1);
      line.text = line.raw.substr(0, lf_at);
      if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
      return Peek::kLine;
    }
    scan_valid_ = true;
    scan_skip_ = skip;
    scan_len_ = window;
    if (cr == CrEnd::kNone && d.size() > limits_.max_line_bytes) {
      line.raw = line.text = d.substr(0, limits_.max_line_bytes);
      line.last = false;
      return Peek::kLine;
    }
    if (cr == CrEnd::kNone && finished_) {
      if (d.empty()) return Peek::kEnd;
      line.raw = line.text = d;
      return Peek::kLine;
    }
    if (!ReadMore()) return Peek::kNeedMore;
  }
}

MimeWalker::CrEnd MimeWalker::LoneCrEnd(std::string_view d, size_t limit, bool lf, bool first, size_t& end) {
  bool closing = false;
  size_t i = cr_from_;
  while (i < limit) {
    const void* cr = memchr(d.data() + i, '\r', limit - i);
    if (cr == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(cr) - d.data());
    cr_from_ = i;
    if (i + 1 < d.size() && d[i + 1] == '\n') return CrEnd::kNone;  // CR LF: the line ends at the LF
    if (i + 1 >= d.size() && !finished_) return CrEnd::kNeedMore;    // what follows the CR is not known yet
    end = i + 1;
    if (mode_ == Mode::kHeader) return CrEnd::kLine;
    // In a body: the text before the CR is a boundary line...
    if (!cr_seen_ && first && MatchMarker(d.substr(0, i), closing) >= 0) return CrEnd::kLine;
    cr_seen_ = true;
    // ... or the text after it, up to the next CR or LF.
    const size_t next = i + 1;
    const void* more = next < limit ? memchr(d.data() + next, '\r', limit - next) : nullptr;
    size_t stop = limit;
    if (more != nullptr) {
      stop = static_cast<size_t>(static_cast<const char*>(more) - d.data());
    } else if (!lf && d.size() > limits_.max_line_bytes) {
      break;  // it runs past the longest line: no boundary line
    } else if (!lf && !finished_) {
      return CrEnd::kNeedMore;
    }
    if (MatchMarker(d.substr(next, stop - next), closing) >= 0) return CrEnd::kLine;
    i = stop;
  }
  cr_from_ = limit;
  return CrEnd::kNone;
}

void MimeWalker::Consume(const Line& line) {
  pos_ += line.raw.size();
  mid_line_ = !line.last;
  after_cr_ = line.last && line.cr_end;
  scan_valid_ = false;
  line_ = line;
}

void MimeWalker::StartBlock(size_t depth) {
  head_ = MimePartHead{};
  head_.position = static_cast<int32_t>(std::min<size_t>(heads_, INT32_MAX));
  head_.depth = depth;
  head_.top = heads_ == 0;
  ++heads_;
  block_ = HeaderFields(limits_.header);
  block_start_ = 0;
  mode_ = Mode::kHeader;
}

void MimeWalker::TakeBlockNames() {
  PartNames names;
  if (!block_.past_limits()) {
    names = ReadPartNames(block_);
  } else {
    // The fields past the limits are not examined for the part's type, but
    // a name there still names the part: the block is read again whole, as
    // far as `raw` holds it (at most max_header_bytes).
    HeaderFields all(HeaderLimits{SIZE_MAX, SIZE_MAX});
    std::string_view rest = std::string_view(head_.raw).substr(std::min(block_start_, head_.raw.size()));
    std::string_view line, raw;
    while (NextHeaderLine(rest, line, raw) && !line.empty()) all.AddLine(line);
    names = ReadPartNames(all);
    // What `raw` lacks may name a part; a type past the limits (or the end
    // of one cut by them) may hide the parts inside, and their names.
    const size_t seen = block_.size();
    bool unread = head_.raw_cut || all.size() < seen;
    if (!unread && seen > 0) {
      unread = EqualsNoCase(all.name(seen - 1), "Content-Type") && all.field(seen - 1) != block_.field(seen - 1);
    }
    for (size_t i = seen; i < all.size() && !unread; ++i) unread = EqualsNoCase(all.name(i), "Content-Type");
    head_.names_unread = head_.names_unread || unread;
  }
  // The names of an earlier block (the forwarding part's own header) stay
  // among the others of the embedded message's.
  PartNames& before = head_.names;
  if (!before.name.empty() || !before.others.empty()) {
    std::unordered_set<std::string> given(names.others.begin(), names.others.end());
    given.insert(names.name);
    if (!before.name.empty()) before.others.insert(before.others.begin(), std::move(before.name));
    for (std::string& n : before.others) {
      if (given.insert(n).second) names.others.push_back(std::move(n));
    }
  }
  head_.names = std::move(names);
}

MimeEvent MimeWalker::Next() {
  line_ = Line{};
  event_in_leaf_ = false;
  out_.clear();
  out_prefix_ = 0;
  hard_break_ = false;
  closing_ = false;
  level_ = 0;
  if (done_) return MimeEvent::kEnd;
  if (head_due_) {
    head_due_ = false;
    return EmitHead(true);
  }
  Line line;
  switch (PeekLine(0, !mid_line_, line)) {
    case Peek::kNeedMore: return MimeEvent::kNeedMore;
    case Peek::kEnd: return AtEnd();
    case Peek::kLine: break;
  }
  switch (mode_) {
    case Mode::kHeader: return HeaderLine(line);
    case Mode::kBody: return BodyLine(line);
    case Mode::kTrailer: break;
  }
  Consume(line);
  return MimeEvent::kTrailer;
}

MimeEvent MimeWalker::HeaderLine(const Line& line) {
  if (line.first && line.last) {
    bool closing = false;
    // The block ends before the end line or a boundary line, which are
    // then read as such: a part header without its empty line cannot take
    // the parts after it.
    if ((!line.after_cr && IsEndLine(line.text)) || MatchMarker(line.text, closing) >= 0) return EmitHead(false);
  }
  Consume(line);
  if (!head_.raw_cut && head_.raw.size() + line.raw.size() <= limits_.max_header_bytes) {
    head_.raw.append(line.raw);
  } else {
    head_.raw_cut = true;
    cuts_ |= kMimeCutHeader;
  }
  if (line.first && line.last && line.text.empty()) {
    const MimePartHeaders f = ReadPartHeaders(block_);
    if (!IsRfc822(f) && !DigestMessage()) {
      head_due_ = true;
      return MimeEvent::kHeaderLine;
    }
    if (heads_ >= limits_.max_parts) {
      cuts_ |= kMimeCutParts;
      head_due_ = true;
      return MimeEvent::kHeaderLine;
    }
    // The embedded message's header follows; its fields stand for the part.
    head_.outer_bytes = head_.raw.size();
    head_.embedded = true;
    head_.past_limits = head_.past_limits || block_.past_limits();
    head_.block_headers.push_back(block_.text());
    TakeBlockNames();
    ++heads_;
    block_ = HeaderFields(limits_.header);
    block_start_ = head_.raw.size();
    return MimeEvent::kHeaderLine;
  }
  // Only the first piece of a line too long to be held is examined.
  if (line.first) block_.AddLine(line.text);
  return MimeEvent::kHeaderLine;
}

MimeEvent MimeWalker::EmitHead(bool complete) {
  head_.fields = ReadPartHeaders(block_);
  head_.ambiguous = AmbiguousPartHeader(block_);
  head_.past_limits = head_.past_limits || block_.past_limits();
  head_.complete = complete;
  head_.block_headers.push_back(block_.text());
  TakeBlockNames();
  head_.fields.file_name = head_.names.name;
  const MimePartHeaders& f = head_.fields;
  if (head_.top && f.content_type.empty() && f.boundary.empty() && limits_.guess_boundary) guess_ = true;
  if (!f.boundary.empty()) {
    if (levels_.size() >= limits_.max_depth) {
      cuts_ |= kMimeCutDepth;
    } else if (heads_ >= limits_.max_parts) {
      cuts_ |= kMimeCutParts;
    } else {
      levels_.push_back({"--" + f.boundary, EqualsNoCase(f.content_type, "MULTIPART") && EqualsNoCase(f.sub_type, "DIGEST")});
      head_.nested = true;
    }
  }
  in_leaf_ = !head_.nested;
  decode_ = true;
  held_eol_ = false;
  if (in_leaf_) decoder_.Reset(TransferEncodingCode(f.encoding));
  mode_ = Mode::kBody;
  return MimeEvent::kHead;
}

MimeEvent MimeWalker::BodyLine(const Line& line) {
  if (line.first && line.last) {
    if (!line.after_cr && IsEndLine(line.text)) {
      if (in_leaf_) return EndLeaf(true);
      mode_ = Mode::kTrailer;
      Consume(line);
      return MimeEvent::kTrailer;
    }
    bool closing = false;
    const int level = MatchMarker(line.text, closing);
    if (level >= 0) {
      if (in_leaf_) return EndLeaf(false);
      levels_.resize(closing ? static_cast<size_t>(level) : static_cast<size_t>(level) + 1);
      Consume(line);
      closing_ = closing;
      level_ = static_cast<size_t>(level);
      if (!closing) StartBlock(levels_.size());
      return MimeEvent::kMarker;
    }
    if (guess_ && Guessable(line.text)) {
      Line next;
      const Peek p = PeekLine(line.raw.size(), true, next);
      if (p == Peek::kNeedMore) return MimeEvent::kNeedMore;
      const bool confirmed = p == Peek::kLine && !next.text.empty() && StartsWithNoCase(next.text, "Content-");
      // Reading ahead may have moved the bytes: the line is taken again.
      Line again;
      (void)PeekLine(0, true, again);
      if (confirmed) {
        if (heads_ >= limits_.max_parts || limits_.max_depth == 0) {
          cuts_ |= heads_ >= limits_.max_parts ? kMimeCutParts : kMimeCutDepth;
        } else {
          if (in_leaf_) return EndLeaf(false);
          guess_ = false;
          levels_.push_back({Trim(again.text), false});
          Consume(again);
          StartBlock(levels_.size());
          return MimeEvent::kMarker;
        }
      }
      return Content(again);
    }
  }
  return Content(line);
}

MimeEvent MimeWalker::Content(const Line& line) {
  Consume(line);
  event_in_leaf_ = in_leaf_;
  if (in_leaf_ && decode_) {
    std::string_view t = line.text;
    if (line.first && !line.after_cr && !t.empty() && t[0] == '.') t.remove_prefix(1);  // dot-stuffing
    if (held_eol_) {
      out_ = "\r\n";
      out_prefix_ = 2;
    }
    hard_break_ = decoder_.Line(t, line.first, line.last, out_);
    held_eol_ = hard_break_ && (line.cr_end || (!line.raw.empty() && line.raw.back() == '\n'));
  }
  return MimeEvent::kContent;
}

MimeEvent MimeWalker::EndLeaf(bool at_end) {
  // Before a boundary line the last line break is the boundary's; at the
  // end of the message it is the part's.
  if (at_end && held_eol_) {
    out_ = "\r\n";
    out_prefix_ = 2;
  }
  if (decode_) decoder_.Finish(out_);
  in_leaf_ = false;
  held_eol_ = false;
  return MimeEvent::kPartEnd;
}

MimeEvent MimeWalker::AtEnd() {
  if (mode_ == Mode::kHeader) return EmitHead(false);
  if (in_leaf_) return EndLeaf(true);
  done_ = true;
  return MimeEvent::kEnd;
}

int MimeWalker::MatchMarker(std::string_view text, bool& closing) {
  if (levels_.empty() || text.size() < 2 || text[0] != '-' || text[1] != '-') return -1;
  for (size_t i = levels_.size(); i-- > 0;) {
    const std::string& m = levels_[i].marker;
    if (!text.starts_with(m)) continue;
    std::string_view rest = text.substr(m.size());
    const bool ends = rest.starts_with("--");
    if (ends) rest.remove_prefix(2);
    if (!OnlyBlanks(rest)) continue;
    if (heads_ >= limits_.max_parts) {
      cuts_ |= kMimeCutParts;
      return -1;
    }
    closing = ends;
    return static_cast<int>(i);
  }
  return -1;
}

bool MimeWalker::DigestMessage() const {
  // The part's level is the innermost: header lines never open or close one.
  return !head_.top && !head_.embedded && !levels_.empty() && levels_.back().digest &&
         block_.Count("Content-Type") == 0;
}

bool MimeWalker::Guessable(std::string_view text) const {
  if (!levels_.empty() || text.size() < 3 || text[0] != '-' || text[1] != '-') return false;
  const std::string trimmed = Trim(text);
  return trimmed.size() > 2 && std::none_of(trimmed.begin(), trimmed.end(), IsBlank);
}

}  // namespace base
