// cleaning.h - a stored message rewritten with parts replaced: infected
// attachments become a notice or the engine's repaired file (virus mode),
// and the content filters' strip mode renames parts or empties them.
//
//   // virus mode: items from ExtractAttachments, status set by the scan
//   bool cleaned = antivirus::RemoveInfectedParts(items, false, false, "");
//   // strip mode: every part named "run.exe" renamed after the template
//   antivirus::AttachmentObject strip{.name = "run.exe", .source_file = conn.message_file,
//                                     .status = antivirus::kInfectedRemovable};
//   antivirus::RemoveInfectedParts({strip}, true, false, "blocked-*.txt");
//
// Policies for the whole file:
// - The message is walked exactly as the extraction walks it (the shared
//   walk, base/text/mime_walker.h, with the same limits), so a part is found
//   again by the position the extraction recorded, whatever its name.
//   Items without a position (strip mode) match parts by name, without
//   regard to case.
// - Every line that is not replaced is copied byte for byte, line ends
//   included. A replaced message header (the top level, or a forwarded
//   message's own header) keeps its fields other than the Content-* ones.
// - All or nothing: the message files are rewritten only when every item
//   of status 2 (kInfectedRemovable) found its part and the walk passed no
//   limit (the road's policy, base::RoadPolicy(kCleaning): a part header
//   past the fields examined included); each new file is written whole,
//   flushed and renamed over the old one (base::PendingReplace), never
//   deleted first.
// - Texts written into the message are header-safe (no CR, LF or NUL in a
//   name) and dot-stuffed.
// - No shared state; the caller holds whatever lock the message needs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "antivirus/attachments.h"

namespace antivirus {

// The template with its first "*" replaced by `name`; the template itself
// when it has no "*".
std::string ApplyNameTemplate(std::string_view name_template, std::string_view name);

// Rewrites the message files of `items` (their distinct source_file values)
// with the matched parts replaced:
// - virus mode (`strip_mode` false): a part whose item has status 2 becomes
//   a text/plain notice (stVirusError, stVirusRemoved with the name, the
//   virus name), or, when the item is `repaired`, an application/octet-
//   stream part holding repaired_file in Base64;
// - strip mode: a named part (every named part with `all_parts`) keeps its
//   content under a header with the name replaced by
//   ApplyNameTemplate(name_template, name), or without a template becomes
//   an empty multipart/alternative.
// A uuencoded block is matched like a part: renamed in its "begin" line in
// strip mode with a template, otherwise dropped through its "end" line.
// True when the files were rewritten. False, with every file unchanged,
// when `items` is empty, when an item has status 1 or none has status 2,
// when an item of status 2 matched no part, when a walk was cut, or when a
// file could not be read or written.
bool RemoveInfectedParts(const std::vector<AttachmentObject>& items, bool strip_mode, bool all_parts,
                         std::string_view name_template, const base::MimeWalkLimits& limits = {});

}  // namespace antivirus
