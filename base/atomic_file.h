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

#include <functional>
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

// The same for content that is produced piece by piece: `write` receives
// the descriptor of the temporary file (already given its mode) and writes
// the whole content; it returns false on any failure, with errno set. Only
// when it returns true is the file flushed and renamed over `path`; on
// failure the old file is unchanged and no temporary file is left.
Status ReplaceFileWith(std::string_view path, const std::function<bool(int fd)>& write,
                       FileMode mode = FileMode::kKeep);

}  // namespace base
