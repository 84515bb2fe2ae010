/*
 * Rewrites message files so that parts marked as removable are replaced by a repaired copy, a
 * notice or an empty body, or are merely renamed. RemoveInfectedParts opens a MimeWalker for each
 * source file and lets a Rewriter turn the walker's events into a new copy: Head decides about
 * MIME parts, Content about uuencoded blocks and about which lines to skip. The `replaced` flags
 * are shared by all files. New copies are committed only after all files are written and each
 * removable item has been flagged.
 */
#include "antivirus/cleaning.h"

#include <cctype>
#include <random>

#include "base/ascii.h"
#include "base/codecs/base64.h"
#include "base/files/atomic_file.h"
#include "base/files/paths.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "delivery/connection.h"
#include "delivery/text_out.h"
#include "store/config/message_texts.h"

namespace antivirus {

namespace {

constexpr size_t kVirusError = store::MessageTextIndex("stVirusError");
constexpr size_t kVirusRemoved = store::MessageTextIndex("stVirusRemoved");
constexpr size_t kVirusName = store::MessageTextIndex("stVirusName");

// A header parameter: quoted when the value is printable ASCII, else in
// the RFC 2231 form (utf-8, percent-encoded).
std::string Param(std::string_view key, std::string_view value) {
  // The value goes between the quotes unescaped, so a '"' has to be taken out beforehand, as
  // NewName does. An empty value counts as ASCII and gives key="".
  bool ascii = true;
  for (char c : value) ascii = ascii && static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) < 127;
  if (ascii) return std::string(key) + "=\"" + std::string(value) + "\"";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = std::string(key) + "*=utf-8''";
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // The listed signs may stand unescaped in an RFC 2231 value; '*', the apostrophe and '%' have
    // a meaning there and are escaped. Escaping goes byte by byte: "é" is C3 A9 in UTF-8 and
    // becomes %C3%A9, the high four bits of each byte first.
    if (std::isalnum(u) || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string NewBoundary() {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::random_device rd;
  // "=_" cannot occur in base64 or in valid quoted-printable text, so the boundary does not
  // collide with such a body. The 24 hex digits add 96 random bits, and the 30 characters stay
  // below the MIME limit of 70.
  std::string b = "----=_";
  for (int i = 0; i < 24; ++i) b.push_back(kHex[rd() & 15]);
  return b;
}

// Writes the new copy of one message file. It keeps references to the file name, the items and the
// flags, which must outlive it, and it counts uuencoded blocks from the start of the file, so each
// file needs a Rewriter of its own.
class Rewriter {
 public:
  Rewriter(const std::string& file, const std::vector<AttachmentObject>& items, std::vector<bool>& replaced,
           bool strip_mode, bool all_parts, std::string_view name_template, const base::MimeWalkLimits& limits)
      : file_(file),
        items_(items),
        replaced_(replaced),
        strip_(strip_mode),
        all_(all_parts),
        template_(name_template),
        limits_(limits) {}

  bool Run(base::MimeWalker& walk, int fd) {
    delivery::FdOut fd_out(fd);
    delivery::LineTrackingOut out(fd_out);
    out_ = &out;
    // Gathered over all heads, since walk.head() describes just the current one when the walk is
    // over.
    bool past_limits = false;
    for (base::MimeEvent e = walk.Next(); e != base::MimeEvent::kEnd && e != base::MimeEvent::kNeedMore;
         e = walk.Next()) {
      switch (e) {
        case base::MimeEvent::kHeaderLine: break;  // the head is written whole at kHead
        case base::MimeEvent::kHead:
          past_limits = past_limits || walk.head().past_limits || walk.head().raw_cut;
          Head(walk.head());
          walk.DecodeBody(false);  // lines are copied as stored
          break;
        case base::MimeEvent::kContent: Content(walk); break;
        case base::MimeEvent::kMarker:
          // A marker ends whatever was being dropped; a uuencoded block without an end line cannot
          // swallow the next part. The marker itself is copied even after a dropped part, so the
          // structure around that part stays whole.
          dropping_ = false;
          uu_dropping_ = false;
          out.Write(walk.raw());
          break;
        case base::MimeEvent::kTrailer:
          // The end line stays the end line when lines before it were dropped.
          if (walk.line_start()) {
            out.CopyLine(walk.raw(), walk.stuffing_point());
          } else {
            out.Write(walk.raw());
          }
          break;
        default: break;
      }
    }
    // Both outputs are locals of this call, so the pointer must not outlast them.
    out_ = nullptr;
    // Past a limit of the walk the parts found may not be the ones a mail
    // program shows: the road's policy leaves the message as it is.
    const base::MimeRoadPolicy& policy = base::RoadPolicy(base::MimeRoad::kCleaning);
    const bool structure_cut = (walk.cuts() & (base::kMimeCutDepth | base::kMimeCutParts)) != 0;
    const bool fields_cut = (walk.cuts() & base::kMimeCutHeader) != 0 || past_limits;
    // The limits are judged only now, when the copy is already written; returning false reports
    // the whole rewrite as failed.
    if (walk.error() || (structure_cut && policy.past_structure == base::PastLimit::kFail) ||
        (fields_cut && policy.past_fields == base::PastLimit::kFail)) {
      return false;
    }
    return fd_out.Flush();
  }

 private:
  // The item that names this part: by position when the item has one,
  // else by name (or every named part with all_parts). -1 for none.
  int Match(PartKind kind, int32_t position, std::string_view name, std::string_view raw_name) const {
    for (size_t i = 0; i < items_.size(); ++i) {
      const AttachmentObject& a = items_[i];
      if (a.status != kInfectedRemovable || a.source_file != file_ || a.kind == PartKind::kWholeMessage) continue;
      // An item with a position is matched by that alone and does not fall back to its name. With
      // two parts called "a.doc", an item for the second leaves the first untouched.
      if (a.position >= 0) {
        if (a.kind == kind && a.position == position) return static_cast<int>(i);
        continue;
      }
      // Without a position the kind is not compared, so such an item can match a MIME part as well
      // as a uuencoded block. The first fitting item wins.
      if (all_ || (!a.name.empty() && (base::EqualsNoCase(a.name, name) || base::EqualsNoCase(a.name, raw_name)))) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  std::string NewName(std::string_view name) const {
    std::string n = delivery::HeaderSafe(ApplyNameTemplate(template_, name));
    // The result is placed between quotes in header fields, so a quote inside it would end the
    // value early.
    std::erase(n, '"');
    return n;
  }

  // The part's header with its name renamed after the template: where the
  // header gives the name as a parameter value ("=" and the name, quoted
  // or ending the parameter). A name the header does not spell out (an
  // encoded one) gets new Content-Type and Content-Disposition fields.
  std::string Renamed(const base::MimePartHead& h, std::string_view name) const {
    std::string out;
    bool renamed = false;
    // Two passes, the first for the name as the head gives it, the second for its sanitised form,
    // working on the first pass's output.
    for (const std::string_view written : {std::string_view(h.names.name), name}) {
      if (written.empty()) continue;
      const std::string src = out.empty() ? h.raw : out;
      out.clear();
      size_t at = 0;
      for (size_t hit; (hit = src.find(written, at)) != std::string::npos; at = hit + written.size()) {
        const size_t end = hit + written.size();
        // Only a whole parameter value is replaced; the same text in a Subject line is copied
        // unchanged. This also prevents a double rename: with the template "*.txt",
        // name="evil.exe" becomes name="evil.exe.txt", and the second pass finds "evil.exe"
        // followed by '.' rather than a quote and leaves it.
        const bool quoted = hit >= 2 && src[hit - 1] == '"' && src[hit - 2] == '=' && end < src.size() && src[end] == '"';
        const bool bare = hit >= 1 && src[hit - 1] == '=' &&
                          (end == src.size() || src[end] == ';' || src[end] == '\r' || src[end] == '\n' ||
                           src[end] == ' ' || src[end] == '\t');
        out.append(src, at, hit - at);
        if (quoted || bare) {
          out.append(NewName(name));
          renamed = true;
        } else {
          out.append(written);
        }
      }
      out.append(src, at, std::string::npos);
    }
    if (renamed) return out;
    const std::string type = base::LowerAscii(h.fields.content_type + "/" + h.fields.sub_type);
    // For an embedded head, the first outer_bytes bytes belong to the enclosing header and are
    // kept as they are; only the rest loses its Content- fields.
    std::string header = h.embedded ? h.raw.substr(0, h.outer_bytes) : std::string();
    header += base::HeaderLinesWithout(std::string_view(h.raw).substr(h.embedded ? h.outer_bytes : 0), "Content-");
    header += "Content-Type: " + (h.fields.content_type.empty() ? std::string("application/octet-stream") : type) +
              "; " + Param("name", NewName(name)) + "\r\n";
    // The body is copied as stored, so the new header has to name the same encoding or the
    // attachment could not be decoded.
    if (!h.fields.encoding.empty()) {
      header += "Content-Transfer-Encoding: " + delivery::HeaderSafe(h.fields.encoding) + "\r\n";
    }
    header += "Content-Disposition: attachment; " + Param("filename", NewName(name)) + "\r\n\r\n";
    return header;
  }

  // A uuencode "begin" line with its name (the item after the mode)
  // renamed after the template.
  std::string RenamedBeginLine(std::string_view raw, std::string_view name) const {
    // For "begin 644 evil.exe" the steps give 5, 6 and 9, and the name is found at 10. Searching
    // only after the mode keeps a file called "644" from matching the mode itself. If the name is
    // not found, the line is returned unchanged.
    size_t at = raw.find_first_of(" \t");                  // after "begin"
    at = raw.find_first_not_of(" \t", at);                 // the mode
    at = at == std::string_view::npos ? at : raw.find_first_of(" \t", at);
    const size_t hit = at == std::string_view::npos ? at : raw.find(name, at);
    if (hit == std::string_view::npos) return std::string(raw);
    return std::string(raw.substr(0, hit)) + NewName(name) + std::string(raw.substr(hit + name.size()));
  }

  void Head(const base::MimePartHead& h) {
    dropping_ = false;
    if (h.nested) {
      out_->Write(h.raw);
      return;
    }
    const std::string& raw_name = h.names.name;
    const std::string name = SanitizeFileName(base::Utf8Cut(raw_name, base::kShortTextMax));
    // A part whose name is empty is not matched, not even by position. An item pointing at such a
    // part stays unflagged, which makes RemoveInfectedParts return false.
    const int i = name.empty() ? -1 : Match(PartKind::kMime, h.position, name, raw_name);
    if (i < 0) {
      out_->Write(h.raw);
      return;
    }
    replaced_[static_cast<size_t>(i)] = true;
    const AttachmentObject& item = items_[static_cast<size_t>(i)];
    // Renaming touches the header only: dropping_ stays false, so the body lines that follow are
    // copied.
    if (strip_ && !template_.empty()) {
      out_->Write(Renamed(h, name));
      return;
    }
    // What stays of a message header: its own fields, without the ones
    // that described the part being replaced.
    std::string kept;
    // For a part that is neither the top nor an embedded message `kept` stays empty, and its old
    // header disappears entirely.
    if (h.top) kept = base::HeaderLinesWithout(h.raw, "Content-");
    if (h.embedded) {
      kept = h.raw.substr(0, h.outer_bytes) +
             base::HeaderLinesWithout(std::string_view(h.raw).substr(h.outer_bytes), "Content-");
    }
    out_->Write(kept);
    // From here on Content skips the body lines, until the next marker or head clears the flag.
    dropping_ = true;
    if (strip_) {
      const std::string nb = NewBoundary();
      // The part becomes a multipart holding nothing but its closing delimiter, an empty body in
      // place of the attachment.
      out_->Write("Content-Type: multipart/alternative; boundary=\"" + nb + "\"\r\n\r\n--" + nb + "--\r\n\r\n");
      return;
    }
    if (item.repaired) {
      base::Result<std::string> b64 = base::EncodeFileBase64(item.repaired_file);
      // Nothing of the new part has been written yet, so if the repaired file cannot be encoded
      // the code can still fall through to the notice.
      if (b64) {
        out_->Write("Content-Type: application/octet-stream; " + Param("name", name) +
                    "\r\nContent-Transfer-Encoding: base64\r\n\r\n");
        out_->Write(*b64);
        out_->Write("\r\n");
        return;
      }
    }
    std::string notice = store::MessageText(kVirusError) + "\r\n";
    std::string removed = store::MessageText(kVirusRemoved);
    const size_t s = removed.find("%s");
    // Only the first "%s" is filled in; a configured text without one is used as it stands.
    if (s != std::string::npos) removed.replace(s, 2, name);
    notice += removed + "\r\n";
    if (!item.virus_name.empty()) {
      notice += store::MessageText(kVirusName) + delivery::HeaderSafe(item.virus_name) + "\r\n";
    }
    notice += "\r\n";
    out_->Write("Content-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\n");
    // The stored message has its lines dot-stuffed, so the notice must match: a line of configured
    // text starting with '.' gets a second one.
    out_->Write(delivery::DotStuffLines(notice));
  }

  void Content(const base::MimeWalker& walk) {
    const std::string_view raw = walk.raw();
    std::string uu_name;
    // The begin test comes before the skipping, so a new block ends the dropping of an earlier one
    // that had no end line.
    const bool begin = IsUuBeginLine(walk, uu_name);
    if (uu_dropping_ && !begin) {
      // The end line belongs to the block and is dropped with it; copying resumes on the next
      // line.
      if (IsUuEndLine(walk)) uu_dropping_ = false;
      return;
    }
    uu_dropping_ = false;
    if (begin) {
      // Each begin line counts, matched or not and also inside a dropped part, because an item's
      // position is the block's number within the file, from 0: the third block is 2.
      const int32_t ordinal = uu_blocks_++;
      const std::string name = UuFileName(uu_name);
      uu_name.resize(base::Utf8Cut(uu_name, base::kShortTextMax).size());  // as stored names are cut
      const int i = Match(PartKind::kUuencoded, ordinal, name, uu_name);
      if (i >= 0) {
        replaced_[static_cast<size_t>(i)] = true;
        // Without a rename the whole block goes, begin line included. Unlike a MIME part, it gets
        // neither a notice nor a repaired copy in its place.
        if (!strip_ || template_.empty()) {
          uu_dropping_ = true;
          return;
        }
        if (!dropping_) out_->Write(RenamedBeginLine(raw, uu_name));
        return;
      }
    }
    // This stands after the block matching on purpose: an infected block inside a part that is
    // being dropped must still be flagged, or its item would count as not removed.
    if (dropping_) return;
    // A line that followed a lone CR was never stuffed; where the copy puts
    // it after an LF (a rewritten header before it), it is.
    if (walk.line_start()) {
      out_->CopyLine(raw, walk.stuffing_point());
    } else {
      out_->Write(raw);
    }
  }

  const std::string& file_;
  const std::vector<AttachmentObject>& items_;
  std::vector<bool>& replaced_;
  bool strip_;
  bool all_;
  std::string template_;
  base::MimeWalkLimits limits_;
  // Set only while Run is working; Head and Content rely on it.
  delivery::LineTrackingOut* out_ = nullptr;
  bool dropping_ = false;
  bool uu_dropping_ = false;
  int32_t uu_blocks_ = 0;
};

}  // namespace

std::string ApplyNameTemplate(std::string_view name_template, std::string_view name) {
  std::string out(name_template);
  const size_t star = out.find('*');
  // Only the template's first '*' is replaced: "*.txt" with "a.exe" gives "a.exe.txt". A template
  // without a star gives the same name for each part.
  if (star != std::string::npos) out.replace(star, 1, name);
  return out;
}

bool RemoveInfectedParts(const std::vector<AttachmentObject>& items, bool strip_mode, bool all_parts,
                         std::string_view name_template, const base::MimeWalkLimits& limits) {
  if (items.empty()) return false;
  bool removable = false;
  bool unremovable = false;
  std::vector<std::string> files;
  for (const AttachmentObject& a : items) {
    if (a.status == kInfectedUnremovable) unremovable = true;
    if (a.status == kInfectedRemovable) removable = true;
    bool known = false;
    for (const std::string& f : files) known = known || f == a.source_file;
    // Each file is listed once, however many items it has, since one pass of a Rewriter handles
    // them all. An item without a source file adds nothing here, so a removable one stays
    // unflagged and fails the check below.
    if (!known && !a.source_file.empty()) files.push_back(a.source_file);
  }
  // A single unremovable item stops the whole job before any file is opened, as the message would
  // stay infected anyway.
  if (!removable || unremovable) return false;
  // Indexed like `items` and shared by all the rewriters, so the final check covers the whole
  // message.
  std::vector<bool> replaced(items.size(), false);
  std::vector<base::PendingReplace> pending;
  pending.reserve(files.size());
  for (const std::string& file : files) {
    base::Result<base::MimeWalker> walk = base::MimeWalker::Open(file, limits);
    if (!walk) return false;
    Rewriter rewriter(file, items, replaced, strip_mode, all_parts, name_template, limits);
    base::PendingReplace next;
    if (!next.Write(base::NativePath(file), [&](int fd) { return rewriter.Run(*walk, fd); }).ok()) return false;
    // Kept back instead of committed at once: if a later file fails, the earlier ones have not
    // been replaced either.
    pending.push_back(std::move(next));
  }
  for (size_t i = 0; i < items.size(); ++i) {
    // An item that matched no part means something infected is still in the message, so nothing is
    // committed.
    if (items[i].status == kInfectedRemovable && !replaced[i]) return false;
  }
  bool all = true;
  // Commit stands left of the && so that it runs for each file even after one has failed; the
  // other way round, the first failure would skip the rest.
  for (base::PendingReplace& p : pending) all = p.Commit().ok() && all;
  return all;
}

}  // namespace antivirus
