#include "antivirus/attachments.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <unordered_set>

#include "antivirus/part_files.h"
#include "base/ascii.h"
#include "base/base64.h"
#include "base/mime.h"
#include "base/fd_io.h"
#include "base/paths.h"
#include "base/string_unit.h"
#include "base/system_unit.h"
#include "delivery/connection.h"
#include "delivery/settings.h"

namespace antivirus {

namespace {

// Base64 values of the alphabet; kSkip for every other byte, kPad for '='.
constexpr int8_t kSkip = -1, kPad = -2;
struct Base64Table {
  int8_t v[256];
  constexpr Base64Table() : v() {
    for (int c = 0; c < 256; ++c) v[c] = kSkip;
    for (int c = 'A'; c <= 'Z'; ++c) v[c] = static_cast<int8_t>(c - 'A');
    for (int c = 'a'; c <= 'z'; ++c) v[c] = static_cast<int8_t>(c - 'a' + 26);
    for (int c = '0'; c <= '9'; ++c) v[c] = static_cast<int8_t>(c - '0' + 52);
    v[static_cast<int>('+')] = 62;
    v[static_cast<int>('/')] = 63;
    v[static_cast<int>('=')] = kPad;
  }
};


ExtractCut FromWalk(WalkCut c) {
  switch (c) {
    case WalkCut::kNone: return ExtractCut::kNone;
    case WalkCut::kDepth: return ExtractCut::kDepth;
    case WalkCut::kHeader: return ExtractCut::kHeader;
    case WalkCut::kRead: return ExtractCut::kRead;
  }
  return ExtractCut::kRead;
}

class Extractor {
 public:
  Extractor(std::string_view message_file, std::string_view folder, const ExtractOptions& options,
            const ExtractLimits& limits)
      : message_file_(message_file), folder_(folder), options_(options), limits_(limits) {}

  void Run(base::LineReader& in, ExtractResult& r) {
    MimeWalk walk(in, limits_.walk);
    for (;;) {
      const MimeWalk::Event e = walk.Next();
      if (e == MimeWalk::Event::kEnd) break;
      switch (e) {
        case MimeWalk::Event::kHead: Head(walk); break;
        case MimeWalk::Event::kContent: Content(Unstuffed(walk.text())); break;
        case MimeWalk::Event::kMarker:
          ClosePart(false);
          uu_.Close();
          break;
        case MimeWalk::Event::kTrailer:
        case MimeWalk::Event::kEnd:
          ClosePart(true);
          uu_.Close();
          break;
      }
    }
    ClosePart(true);
    uu_.Close();
    if (cut_ == ExtractCut::kNone) cut_ = FromWalk(walk.cut());
    r.items = std::move(items_);
    for (AttachmentObject& a : uu_items_) r.items.push_back(std::move(a));
    r.cut = cut_;
    r.unwritten_names = std::move(unwritten_);
  }

  std::vector<AttachmentObject>& items() { return items_; }

 private:
  void Head(const MimeWalk& walk) {
    ClosePart(false);
    const PartHead& h = walk.head();
    if (h.nested) return;
    std::vector<std::string> header_names = SanitizedNames(h.names);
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
    if (generated) name = f->name;
    part_.Open(std::move(f->fd));
    code_ = base::TransferEncodingCode(h.fields.encoding);
    group_ = 0;
    group_chars_ = 0;
    pending_eol_.clear();
    Add(items_, std::move(name), std::move(f->path), generated, PartKind::kMime, h.position);
    items_.back().header_names = std::move(header_names);
  }

  // Every name of `names`, sanitised; "" and duplicates left out.
  static std::vector<std::string> SanitizedNames(const PartNames& names) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    auto add = [&](const std::string& n) {
      std::string s = SanitizeFileName(n);
      if (!s.empty() && seen.insert(s).second) out.push_back(std::move(s));
    };
    add(names.name);
    for (const std::string& n : names.others) add(n);
    return out;
  }

  void Content(std::string_view text) {
    if (part_.is_open()) WritePartLine(text);
    std::string uu_name;
    if (IsUuBeginLine(text, uu_name, text.size())) {
      uu_.Close();
      ++uu_blocks_;
      // The file is made under the name cut as stored names are; the name
      // as written is kept for the checks of names.
      const std::string full = SanitizeFileName(LastPathComponent(uu_name));
      const std::string name = SanitizeFileName(LastPathComponent(base::Utf8Cut(uu_name, base::kShortTextMax)));
      std::vector<std::string> header_names;
      if (!full.empty()) header_names.push_back(full);
      if (!Room()) {
        Unwritten(header_names);
        return;
      }
      std::optional<NewPartFile> f;
      f = name.empty() ? files_.CreateGenerated(".tmp") : files_.Create(name, false);
      if (!f) {
        Unwritten(header_names);
        return;
      }
      uu_.Open(std::move(f->fd));
      Add(uu_items_, "", std::move(f->path), true, PartKind::kUuencoded, uu_blocks_ - 1);
      uu_items_.back().header_names = std::move(header_names);
      return;
    }
    if (!uu_.is_open()) return;
    if (IsUuEndLine(text)) {
      uu_.Close();
      return;
    }
    uu_.Write(base::DecodeBase64Line(text, true));
  }

  void WritePartLine(std::string_view text) {
    switch (code_) {
      case base::kEncodingBase64: {
        // One stream over the part's lines: a group of four may span lines,
        // '=' ends the data of a group.
        static constexpr Base64Table kTable;
        scratch_.clear();
        for (unsigned char c : text) {
          const int8_t v = kTable.v[c];
          if (v == kSkip) continue;
          if (v == kPad) {
            FlushBase64Group();
            continue;
          }
          group_ = (group_ << 6) | static_cast<uint32_t>(v);
          if (++group_chars_ == 4) {
            scratch_.push_back(static_cast<char>(group_ >> 16));
            scratch_.push_back(static_cast<char>(group_ >> 8));
            scratch_.push_back(static_cast<char>(group_));
            group_ = 0;
            group_chars_ = 0;
          }
        }
        part_.Write(scratch_);
        return;
      }
      case base::kEncodingUuencode: part_.Write(base::DecodeBase64Line(text, true)); return;
      case base::kEncodingQuotedPrintable: {
        // RFC 2045: blanks at the end of an encoded line are padding.
        std::string decoded;
        (void)base::DecodeMimeLine(base::kEncodingQuotedPrintable, StripTrailingBlanks(text), decoded);
        WriteHeld(decoded);
        return;
      }
      default: {
        part_.Write(pending_eol_);
        part_.Write(text);
        pending_eol_ = "\r\n";
        return;
      }
    }
  }

  // The complete bytes of a group cut short by '=' or by the end of the part.
  void FlushBase64Group() {
    if (group_chars_ == 2) scratch_.push_back(static_cast<char>(group_ >> 4));
    if (group_chars_ == 3) {
      scratch_.push_back(static_cast<char>(group_ >> 10));
      scratch_.push_back(static_cast<char>(group_ >> 2));
    }
    group_ = 0;
    group_chars_ = 0;
  }

  static std::string_view StripTrailingBlanks(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }

  // Writes a decoded line whose CR LF (when it has one) waits for the next
  // line: before a marker it belongs to the marker.
  void WriteHeld(std::string_view decoded) {
    part_.Write(pending_eol_);
    if (decoded.size() >= 2 && decoded.substr(decoded.size() - 2) == "\r\n") {
      part_.Write(decoded.substr(0, decoded.size() - 2));
      pending_eol_ = "\r\n";
    } else {
      part_.Write(decoded);
      pending_eol_.clear();
    }
  }

  void ClosePart(bool at_end) {
    if (!part_.is_open()) return;
    if (at_end) part_.Write(pending_eol_);
    if (code_ == base::kEncodingBase64) {
      scratch_.clear();
      FlushBase64Group();
      part_.Write(scratch_);
    }
    pending_eol_.clear();
    part_.Close();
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
  PartFiles files_{folder_};
  BufferedFile part_;
  BufferedFile uu_;
  int code_ = base::kEncodingNone;
  uint32_t group_ = 0;  // Base64 bits of the group being read
  int group_chars_ = 0;
  std::string scratch_;
  std::string pending_eol_;
  int32_t uu_blocks_ = 0;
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
  if (out == "." || out == "..") out.clear();
  return out;
}

ExtractResult ExtractAttachments(std::string_view message_file, std::string_view folder,
                                 const ExtractOptions& options, const ExtractLimits& limits) {
  ExtractResult r;
  auto in = base::LineReader::Open(message_file);
  if (!in) return r;
  r.opened = true;
  Extractor x(message_file, folder, options, limits);
  x.Run(*in, r);
  if (options.include_whole_message) {
    base::UniqueFd src(::open(base::NativePath(message_file).c_str(), O_RDONLY | O_CLOEXEC));
    const std::string base_name = SanitizeFileName(LastPathComponent(base::NativePath(message_file)));
    std::optional<NewPartFile> f;
    if (src) f = base_name.empty() ? x.files().CreateGenerated(".tmp") : x.files().Create(base_name, false);
    if (f && CopyBytes(src.get(), f->fd.get())) {
      AttachmentObject a;
      a.name = f->name;
      a.file_name = f->path;
      a.source_file = std::string(message_file);
      a.generated = true;
      a.kind = PartKind::kWholeMessage;
      r.items.push_back(std::move(a));
    } else if (f) {
      ::unlink(f->path.c_str());
    }
  }
  for (AttachmentObject& a : r.items) {
    struct stat st;
    a.size = ::stat(a.file_name.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  }
  return r;
}

std::string GetAttachmentNames(std::string_view message_file) {
  const std::string temp = base::NativePath(delivery::TempFolder());
  if (base::Trim(temp).empty() || !base::ForceDirectories(temp)) return {};
  std::string pattern = temp;
  if (pattern.back() != '/') pattern.push_back('/');
  pattern += "parts-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  const ExtractResult r = ExtractAttachments(message_file, pattern, {});
  std::string names;
  for (const AttachmentObject& a : r.items) {
    if (a.name.empty() || a.generated) continue;
    if (!names.empty()) names += ", ";
    names += a.name;
  }
  (void)base::DeleteTreeConfined(temp, pattern);
  return names;
}

void SetVirusStatus(delivery::Connection* conn, uint8_t bits) {
  if (conn != nullptr) conn->virus_status = static_cast<uint8_t>(conn->virus_status | bits);
}

}  // namespace antivirus
