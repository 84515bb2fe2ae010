// attachments.h - a stored message's attachments decoded into files, the
// list that describes them, and the virus status of a delivery context.
//
// The virus scan, the content filters' save action and the template
// variable "%%AttachmentNames%%" need a message's parts as separate files.
// ExtractAttachments walks the message (base/text/mime_walker.h, the walk every
// road that reads parts shares: nested multiparts, forwarded messages, the
// boundary guess) and its uuencoded blocks, and writes each part that has
// a file name (with include_whole_message also the nameless ones and a
// copy of the whole message) into a work folder.
//
//   antivirus::ExtractResult r = antivirus::ExtractAttachments(conn.message_file, work + "\\", {});
//   for (const antivirus::AttachmentObject& a : r.items) scan(a.file_name);
//   if (r.cut != antivirus::ExtractCut::kNone) scan(conn.message_file);  // not every part was written
//   std::string names = antivirus::GetAttachmentNames(conn.message_file);   // "a.pdf, b.zip"
//
// Policies for the whole file:
// - The message is the flat stored form (dot-stuffed, ended by a "." line).
//   Part files are written as the walk goes; the message is never held in
//   memory.
// - A part file holds the part's bytes as the walk gives them
//   (MimeWalker::data(): Base64 as one stream, quoted-printable and
//   unencoded lines joined by CR LF, the line end before a boundary line
//   belonging to the boundary, RFC 2046). A uuencoded block is any run of
//   body lines from a "begin" line (base::IsUUBegin, on the line as stored
//   without its dot-stuffing) to an "end" line, the next "begin" line, a
//   boundary line or the end of the message, each line decoded alone.
// - Every file is created inside the work folder: names are sanitised
//   (SanitizeFileName), "" "." and ".." count as no name, the path is built
//   by base::ConfinedPath, files are created with O_EXCL and O_NOFOLLOW, and
//   an existing file is never replaced unless overwrite_existing (MIME parts
//   only). A name that cannot be used as given gets a unique generated one.
// - Names: a part's name is the one mail programs show (the walk's
//   names.name); an item also carries every other name the part's header
//   gives, uncut, so that a check of names sees each of them.
// - Limits (ExtractLimits): at most max_files part files; the walk's limits
//   (base::MimeWalkLimits, shared by every road). Past a limit of the walk
//   the road's policy (base::RoadPolicy(kAttachments): kWholeToo) holds:
//   the result's `cut` says which limit was passed, and the caller scans the
//   whole message too; `names_unknown` says whether some name could not be
//   read (the structure cut, a read error, a head whose names the walk
//   could not all read), which the caller counts as unknown. A long header
//   whose names the walk read is no such cut.
//   A part past max_files is not written and `cut` says so.
//   Every name given to a part or uuencoded block that no item carries
//   (past max_files, a file that could not be made, the own header of a
//   forwarded message) is listed: names cost only their bytes.
// - No shared state; concurrent calls need different work folders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/mime_walker.h"

namespace delivery {
struct Connection;
}

namespace antivirus {

// Where an extracted file came from in its message.
enum class PartKind : uint8_t {
  kMime = 0,        // a MIME part; position is its head's walk position
  kUuencoded = 1,   // a uuencoded block; position counts the "begin" lines from 0
  kWholeMessage = 2,
};

// Status of an item, set by the virus scan.
inline constexpr uint8_t kNotInfected = 0;
inline constexpr uint8_t kInfectedUnremovable = 1;
inline constexpr uint8_t kInfectedRemovable = 2;

struct AttachmentObject {
  std::string name;         // the part's name (sanitised), a generated name, or "" for a uuencoded block
  std::string file_name;    // full native path of the extracted file
  std::string virus_name;   // the virus found in it
  std::string source_file;  // the message file it was taken from
  bool generated = false;   // the name was made up (nameless part, uuencoded block, whole message)
  uint8_t status = kNotInfected;
  int64_t size = 0;         // bytes of the extracted file (0 when it cannot be found)
  bool repaired = false;    // repaired_file holds the engine's repaired copy
  std::string repaired_file;
  PartKind kind = PartKind::kMime;
  int32_t position = -1;    // see PartKind; -1 for an item that names a part only by `name`
  // Every name the message gives the part, sanitised and uncut: its name
  // before the cut to 255 bytes, the other names of its header, and the
  // name of a uuencoded block's begin line.
  std::vector<std::string> header_names;
};

enum class ExtractCut : uint8_t {
  kNone = 0,
  kFiles,   // more parts than max_files
  kDepth,   // multipart levels past the walk's max_depth
  kHeader,  // a header block past the walk's header limits or max_header_bytes
  kRead,    // a read error
  kParts,   // header blocks past the walk's max_parts
};

struct ExtractLimits {
  size_t max_files = 201;  // part files per call; the whole-message copy comes on top
  base::MimeWalkLimits walk;
};

struct ExtractOptions {
  bool include_whole_message = false;  // nameless parts (other than text/html) too, and a copy of the message
  bool overwrite_existing = false;     // a MIME part replaces a file of its name instead of getting a unique one
};

struct ExtractResult {
  bool opened = false;  // false: the message file could not be read (no items)
  std::vector<AttachmentObject> items;  // MIME parts in file order, then uuencoded blocks, then the copy
  ExtractCut cut = ExtractCut::kNone;   // the first limit that kept a part from being written
  // Some name of a part may be unread: levels or parts past the walk's
  // limits, a read error, or a head with names_unread (base/text/mime_walker.h).
  bool names_unknown = false;
  // The sanitised, uncut names given to parts and uuencoded blocks that no
  // item carries, in file order: every one of them.
  std::vector<std::string> unwritten_names;
};

// The name with every byte below 32, '"' and each of * / : < > ? \ |
// removed; "" when what is left is "", "." or "..".
std::string SanitizeFileName(std::string_view name);

// The text after the last "/" or "\" of a name (a uuencoded block's, a
// path). The view points into `name`.
std::string_view LastPathComponent(std::string_view name);

// The uuencoded blocks of a message, as the extraction and the rewrite of
// parts both read them from the walk's body lines (kContent events).
// True when the line is a whole "begin" line of a uuencoded block (as
// stored, without its dot-stuffing); `name` is then its name as written,
// uncut.
bool IsUuBeginLine(const base::MimeWalker& walk, std::string& name);
// True for a whole line that ends a uuencoded block: "end" in any case,
// with blanks around it.
bool IsUuEndLine(const base::MimeWalker& walk);
// The file name a block's begin-line name gives: cut as stored names are
// (kShortTextMax), its last path component, sanitised.
std::string UuFileName(std::string_view begin_name);
// The text of the line (or of the first piece of a long one) without its
// dot-stuffing; "" for the later pieces of a long line.
std::string_view UnstuffedText(const base::MimeWalker& walk);

// Decodes the attachments of `message_file` into `folder` (stored or native
// form, made when missing). See the file's policies. A message that cannot
// be opened gives `opened` false and no items; files that cannot be created
// are skipped; what was written before a failure stays listed. The caller
// deletes the listed files (and the folder).
ExtractResult ExtractAttachments(std::string_view message_file, std::string_view folder,
                                 const ExtractOptions& options, const ExtractLimits& limits = {});

// The names of the message's attachments (items with a name) joined by
// ", ", extracted into a fresh folder below the temporary folder that is
// removed again. "" when there are none or the message cannot be read.
std::string GetAttachmentNames(std::string_view message_file);

// ORs `bits` (delivery::kVirus... of connection.h) into the context's virus
// status; nothing without a context.
void SetVirusStatus(delivery::Connection* conn, uint8_t bits);

}  // namespace antivirus
