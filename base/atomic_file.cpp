/*
 * Replaces a file by writing a temporary one beside it and renaming that over the target. Both
 * entry points share one path, the plain one passing a writer that stores its data.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/fd_io.h"
#include "base/paths.h"

namespace base {

Status ReplaceFile(std::string_view path, std::string_view data, FileMode mode) {
  return ReplaceFileWith(path, [data](int fd) { return WriteAll(fd, data); }, mode);
}

Status ReplaceFileWith(std::string_view path, const std::function<bool(int fd)>& write, FileMode mode) {
  std::string target = NativePath(path);
  size_t slash = target.rfind('/');
  // The slash stays in the folder, so "/x" gives "/" and not an empty name. The temporary file
  // must be here because rename cannot cross file systems.
  std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
  std::string base_name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base_name.empty()) return MakeError(ErrorCode::kInvalidArgument, "no file name in " + target);

  mode_t final_mode = 0644;
  struct stat st {};
  if (mode == FileMode::kSecret) {
    final_mode = 0600;
  } else if (stat(target.c_str(), &st) == 0) {
    final_mode = st.st_mode & 07777;
  }

  std::string temp = folder + "." + base_name + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return MakeError(ErrorCode::kIo, "cannot create a file in " + folder + ": " + strerror(errno));
  errno = 0;
  bool ok = fchmod(fd, final_mode) == 0 && write(fd) && fsync(fd) == 0;
  int saved = errno;
  // close comes first in the test so that the descriptor is released even after a failed write.
  ok = (close(fd) == 0) && ok;
  if (ok && rename(temp.c_str(), target.c_str()) == 0) return {};
  // Zero means that close or rename failed; errno is read before unlink can change it.
  if (saved == 0) saved = errno;
  unlink(temp.c_str());
  return MakeError(ErrorCode::kIo, "cannot write " + target + ": " + strerror(saved));
}

}  // namespace base
