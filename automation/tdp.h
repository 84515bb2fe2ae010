// tdp.h - "TarnollCOM.TDP", the data packager: a script packs a folder tree
// or one file into a package file, lists a package and restores it.
//
//   p = CreateObject("TarnollCOM.TDP")
//   ok = p.AddFiles("/srv/backup/site.pkg", "/srv/site")     ' new, compressed, recursive
//   text = p.ListFiles("/srv/backup/site.pkg")               ' "index.html;512" CR LF ...
//   ok = p.RestoreFiles("/srv/backup/site.pkg", "/srv/copy")
//
// Packing and restoring are those of the package format (base/files/package.h):
// a restore stays inside its target folder and is all or nothing. Listing
// (ListPackageFiles) reads only the entry heads and accepts every form of
// the format: with the "TLDS" head or without it, 1-byte names (version 2
// and later) or 256-byte name fields (older versions and packages without
// the head).
//
// Policies:
// - Conventions of the automation server (automation/com_classes.h). The
//   object has no state; calls on one or several objects are independent.
// - Paths are used whole (never cut: a cut path would name another file).
// - The listing is bounded by the file: an entry whose name, size or data
//   runs past the end, or whose size is negative, ends the listing; the
//   lines before it stay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "automation/com_classes.h"

namespace automation {

extern const platform::ClassInfo kTDPClass;

// The listing of a package: "name;size" CR LF per entry, in file order (the
// size is the stored size, the compressed one in a compressed package).
// False (and `text` "") when the package cannot be opened; true otherwise,
// also for an empty or damaged file (with the lines before the damage).
bool ListPackageFiles(std::string_view package_file, std::string& text);

class TDP : public AutomationObject {
 public:
  TDP();

  // The members of ITDP.
  bool AddFiles(std::string package_file, std::string directory);
  bool RestoreFiles(std::string package_file, std::string directory);
  // "" when the package cannot be opened.
  std::string ListFiles(std::string package_file);
  bool RestoreFilesEx(std::string package_file, std::string directory, bool overwrite, std::string keep_list,
                      int32_t file_seek, std::string files_list);
  bool AddFilesEx(std::string package_file, std::string directory, bool append, std::string prefix, bool zlib,
                  std::string skip_list);
};

}  // namespace automation
