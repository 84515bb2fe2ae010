/*
 * Walks a stored message once and writes its parts and uuencoded blocks into files of one folder,
 * giving back a list that describes them. ExtractAttachments opens the walk and lets an Extractor
 * turn its events into files: a head event may open a part file, content lines feed it and are
 * read a second time for uuencoded blocks, and a part end closes it. The copy of the whole message
 * and the sizes come after the walk has closed its files. GetAttachmentNames runs the same
 * extraction in a throwaway folder just to read the names.
 */
#include "antivirus/attachments.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <unordered_set>

#include "antivirus/part_files.h"
#include "base/ascii.h"
#include "base/codecs/base64.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/text/mime.h"
#include "delivery/connection.h"
#include "delivery/settings.h"

namespace antivirus {

namespace {

// The first limit of the walk that `walk` passed, as the extraction reports it.
ExtractCut FromWalk(const base::MimeWalker& walk, bool fields_past_limits) {
  // Several cuts can be set at once, so the order of these tests is a ranking. Run takes its
  // policy from the single value returned: a depth cut together with a header cut is judged by
  // past_structure.
  if (walk.error()) return ExtractCut::kRead;
  if ((walk.cuts() & base::kMimeCutDepth) != 0) return ExtractCut::kDepth;
  if ((walk.cuts() & base::kMimeCutParts) != 0) return ExtractCut::kParts;
  if ((walk.cuts() & base::kMimeCutHeader) != 0 || fields_past_limits) return ExtractCut::kHeader;
  return ExtractCut::kNone;
}

// Serves one Run, which moves the lists out. part_ and uu_ are separate files, so a uuencoded
// block inside the body of a named part is written twice: as text within the part and decoded on
// its own.
class Extractor {
 public:
  Extractor(std::string_view message_file, std::string_view folder, const ExtractOptions& options,
            const ExtractLimits& limits)
      : message_file_(message_file), folder_(folder), options_(options), limits_(limits) {}

  void Run(base::MimeWalker& walk, ExtractResult& r) {
    for (base::MimeEvent e = walk.Next(); e != base::MimeEvent::kEnd && e != base::MimeEvent::kNeedMore;
         e = walk.Next()) {
      switch (e) {
        case base::MimeEvent::kHead:
          Head(walk);
          walk.DecodeBody(part_.is_open());
          break;
        case base::MimeEvent::kContent:
          if (part_.is_open() && walk.in_leaf()) part_.Write(walk.data());
          Uu(walk);
          break;
        case base::MimeEvent::kPartEnd:
          // The walk can still hand over data at the end of a part, so it is written before the
          // close or the file would lose its tail.
          if (part_.is_open()) part_.Write(walk.data());
          part_.Close();
          break;
        case base::MimeEvent::kMarker:
        case base::MimeEvent::kTrailer: uu_.Close(); break;
        default: break;
      }
    }
    part_.Close();
    uu_.Close();
    // Past a limit of the walk the road's policy holds: the whole message
    // is handed on too, and the names it could not read count as unknown.
    const base::MimeRoadPolicy& policy = base::RoadPolicy(base::MimeRoad::kAttachments);
    const ExtractCut walk_cut = FromWalk(walk, fields_past_limits_);
    const bool structure = walk_cut == ExtractCut::kDepth || walk_cut == ExtractCut::kParts;
    const base::PastLimit reaction = structure ? policy.past_structure : policy.past_fields;
    // A cut set by Room during the walk stands, as it came first. A read error is reported
    // whatever the policy says.
    if (cut_ == ExtractCut::kNone && (walk_cut == ExtractCut::kRead || reaction == base::PastLimit::kWholeToo)) {
      cut_ = walk_cut;
    }
    r.items = std::move(items_);
    for (AttachmentObject& a : uu_items_) r.items.push_back(std::move(a));
    r.cut = cut_;
    // Taken from walk_cut and not from cut_, so that names lost to a depth cut still count when
    // the file limit was reported instead.
    r.names_unknown = names_unread_ || walk_cut == ExtractCut::kDepth || walk_cut == ExtractCut::kParts ||
                      walk_cut == ExtractCut::kRead;
    r.unwritten_names = std::move(unwritten_);
  }

 private:
  void Head(const base::MimeWalker& walk) {
    part_.Close();
    const base::MimePartHead& h = walk.head();
    // Noted before any early return, so a head that gets no file still counts towards the cut and
    // the unknown names.
    fields_past_limits_ = fields_past_limits_ || h.past_limits || h.raw_cut;
    names_unread_ = names_unread_ || h.names_unread;
    if (h.nested) return;
    std::vector<std::string> header_names = SanitizedNames(h.names);
    // The file name is cut and header_names is not: a plain name of 300 bytes gives at most 255
    // here and stays whole there.
    std::string name = SanitizeFileName(base::Utf8Cut(h.names.name, base::kShortTextMax));
    // A part without a name of its own may still have been given one (the
    // own header of a forwarded message).
    if (name.empty()) {
      Unwritten(header_names);
      header_names.clear();
    }
    bool generated = false;
    std::string extension;
    if (name.empty()) {
      const std::string type = base::LowerAscii(h.fields.content_type + "/" + h.fields.sub_type);
      if (type == "text/html") {
        extension = ".html";
      } else if (options_.include_whole_message && !walk.guessing()) {
        extension = ".tmp";
      } else {
        return;
      }
      generated = true;
    }
    if (!Room()) {
      Unwritten(header_names);
      return;
    }
    std::optional<NewPartFile> f = generated ? files_.CreateGenerated(extension)
                                             : files_.Create(name, options_.overwrite_existing);
    if (!f) {
      Unwritten(header_names);
      return;
    }
    // A named part keeps the name from its header even if its file had to be stored under another
    // one.
    if (generated) name = f->name;
    part_.Open(std::move(f->fd));
    Add(items_, std::move(name), std::move(f->path), generated, PartKind::kMime, h.position);
    items_.back().header_names = std::move(header_names);
  }

  // Every name of `names`, sanitised; "" and duplicates left out.
  static std::vector<std::string> SanitizedNames(const base::PartNames& names) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    auto add = [&](const std::string& n) {
      std::string s = SanitizeFileName(n);
      // Duplicates are judged after sanitising: a:b.exe and ab.exe both become ab.exe and are
      // listed once.
      if (!s.empty() && seen.insert(s).second) out.push_back(std::move(s));
    };
    add(names.name);
    for (const std::string& n : names.others) add(n);
    return out;
  }

  // A body line as the uuencoded blocks read it.
  void Uu(const base::MimeWalker& walk) {
    std::string uu_name;
    if (IsUuBeginLine(walk, uu_name)) {
      // A new begin line ends an open block before anything can fail below; otherwise its lines
      // would run on into the earlier file.
      uu_.Close();
      // Counts begin lines, not files: when the second block gets no file, the third still has
      // position 2.
      ++uu_blocks_;
      // The file is made under the name cut as stored names are; the name
      // as written is kept for the checks of names.
      const std::string full = SanitizeFileName(LastPathComponent(uu_name));
      const std::string name = UuFileName(uu_name);
      std::vector<std::string> header_names;
      if (!full.empty()) header_names.push_back(full);
      if (!Room()) {
        Unwritten(header_names);
        return;
      }
      std::optional<NewPartFile> f = name.empty() ? files_.CreateGenerated(".tmp") : files_.Create(name, false);
      if (!f) {
        Unwritten(header_names);
        return;
      }
      uu_.Open(std::move(f->fd));
      Add(uu_items_, "", std::move(f->path), true, PartKind::kUuencoded, uu_blocks_ - 1);
      uu_items_.back().header_names = std::move(header_names);
      return;
    }
    if (!uu_.is_open() || !walk.line_start()) return;
    if (IsUuEndLine(walk)) {
      uu_.Close();
      return;
    }
    uu_.Write(base::DecodeBase64Line(UnstuffedText(walk), true));
  }

  bool Room() {
    if (files_.count() < limits_.max_files) return true;
    if (cut_ == ExtractCut::kNone) cut_ = ExtractCut::kFiles;
    return false;
  }

  void Unwritten(std::vector<std::string>& names) {
    for (std::string& n : names) unwritten_.push_back(std::move(n));
    names.clear();
  }

  void Add(std::vector<AttachmentObject>& list, std::string name, std::string path, bool generated, PartKind kind,
           int32_t position) {
    AttachmentObject a;
    a.name = std::move(name);
    a.file_name = std::move(path);
    a.source_file = message_file_;
    a.generated = generated;
    a.kind = kind;
    a.position = position;
    list.push_back(std::move(a));
  }

 public:
  PartFiles& files() { return files_; }

 private:
  std::string message_file_;
  std::string folder_;
  ExtractOptions options_;
  ExtractLimits limits_;
  // Built from folder_, so folder_ must stay declared above it: members are initialised in order
  // of declaration.
  PartFiles files_{folder_};
  BufferedFile part_;
  BufferedFile uu_;
  int32_t uu_blocks_ = 0;
  bool fields_past_limits_ = false;  // some head was past the walk's header limits
  bool names_unread_ = false;        // some head's names may be unread
  std::vector<AttachmentObject> items_;
  std::vector<AttachmentObject> uu_items_;
  std::vector<std::string> unwritten_;
  ExtractCut cut_ = ExtractCut::kNone;
};

}  // namespace

std::string SanitizeFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Where char is signed, the bytes of a UTF-8 sequence are negative and would pass as control
    // bytes without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 32) continue;
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|': continue;
      default: out.push_back(c);
    }
  }
  // Tested after the removal, since a name such as ../ turns into .. only then.
  if (out == "." || out == "..") out.clear();
  return out;
}

ExtractResult ExtractAttachments(std::string_view message_file, std::string_view folder,
                                 const ExtractOptions& options, const ExtractLimits& limits) {
  ExtractResult r;
  base::Result<base::MimeWalker> walk = base::MimeWalker::Open(message_file, limits.walk);
  if (!walk) return r;
  r.opened = true;
  Extractor x(message_file, folder, options, limits);
  // The parts are written first, so the copy made below gives way when a part already took its
  // name.
  x.Run(*walk, r);
  if (options.include_whole_message) {
    const std::string base_name = SanitizeFileName(LastPathComponent(base::NativePath(message_file)));
    std::optional<NewPartFile> f =
        base_name.empty() ? x.files().CreateGenerated(".tmp") : x.files().Create(base_name, false);
    if (f && LinkOrCopy(message_file, *f)) {
      AttachmentObject a;
      a.name = f->name;
      a.file_name = f->path;
      a.source_file = std::string(message_file);
      a.generated = true;
      a.kind = PartKind::kWholeMessage;
      r.items.push_back(std::move(a));
    }
  }
  for (AttachmentObject& a : r.items) {
    struct stat st;
    a.size = ::stat(a.file_name.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  }
  return r;
}

std::string_view LastPathComponent(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

std::string_view UnstuffedText(const base::MimeWalker& walk) {
  if (!walk.line_start()) return {};
  std::string_view text = walk.text();
  if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  return text;
}

bool IsUuBeginLine(const base::MimeWalker& walk, std::string& name) {
  // A line that came in pieces is not taken as a begin line, as its name would be incomplete.
  if (!walk.whole()) return false;
  const std::string_view text = UnstuffedText(walk);
  return base::IsUUBegin(text, name, text.size());
}

bool IsUuEndLine(const base::MimeWalker& walk) {
  return walk.whole() && base::EqualsNoCase(base::Trim(UnstuffedText(walk)), "end");
}

std::string UuFileName(std::string_view begin_name) {
  return SanitizeFileName(LastPathComponent(base::Utf8Cut(begin_name, base::kShortTextMax)));
}

std::string GetAttachmentNames(std::string_view message_file) {
  const std::string temp = base::NativePath(delivery::TempFolder());
  // With an empty setting the pattern below would have no folder to stand in.
  if (base::Trim(temp).empty() || !base::ForceDirectories(temp)) return {};
  std::string pattern = temp;
  if (pattern.back() != '/') pattern.push_back('/');
  pattern += "parts-XXXXXX";
  // mkdtemp replaces the six X in place, so from here on pattern is the path of a new folder that
  // no other call shares.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  const ExtractResult r = ExtractAttachments(message_file, pattern, {});
  std::string names;
  for (const AttachmentObject& a : r.items) {
    // Passes over nameless HTML parts and uuencoded blocks, whose names are made up or empty.
    if (a.name.empty() || a.generated) continue;
    if (!names.empty()) names += ", ";
    names += a.name;
  }
  (void)base::DeleteTreeConfined(temp, pattern);
  return names;
}

void SetVirusStatus(delivery::Connection* conn, uint8_t bits) {
  // The OR yields an int, hence the cast; bits set earlier stay.
  if (conn != nullptr) conn->virus.status = static_cast<uint8_t>(conn->virus.status | bits);
}

}  // namespace antivirus
