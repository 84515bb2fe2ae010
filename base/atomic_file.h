// atomic_file.h - replacing a stored file whole.
//
// Every rewrite of a stored file goes through ReplaceFile(): the new content
// is written to a temporary file in the same folder, flushed to disk and
// renamed over the old file, so a crash or a full disk leaves the old
// content in place. Success is reported only when every byte was written.
//
//   base::Status s = ReplaceFile(config + "settings.cfg", bytes);
//   base::Status t = ReplaceFile(path, secret, FileMode::kSecret);  // 0600
//
// Paths may be in the stored ("\") or native form. Thread-safe; concurrent
// writers of one file each leave a whole file (the last rename wins).
#pragma once

#include <string_view>

#include "base/result.h"

namespace base {

enum class FileMode {
  kKeep,    // an existing file keeps its mode; a new one gets 0644
  kSecret,  // always 0600 (passwords, keys, connection texts)
};

// Writes `data` as the whole new content of `path`. The folder must exist.
// On failure the old file (if any) is unchanged and no temporary file is left.
Status ReplaceFile(std::string_view path, std::string_view data, FileMode mode = FileMode::kKeep);

}  // namespace base
