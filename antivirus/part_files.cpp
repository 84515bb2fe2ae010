/*
 * Gives an extraction its output files and fills them. PartFiles makes its folder at the first
 * request, then opens a file under the wanted name or falls back to a unique one. The caller
 * passes the descriptor on to BufferedFile, or gives the whole NewPartFile to LinkOrCopy, which
 * puts an existing file's content under that path instead. A reserved name that cannot be opened
 * is unlinked again, and the count rises just when a descriptor is handed out.
 */
#include "antivirus/part_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "store/accounts/mailbox_names.h"

namespace antivirus {

namespace {

constexpr size_t kBufferBytes = 64 * 1024;
constexpr int kNewFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

PartFiles::PartFiles(std::string_view folder) : folder_(base::NativePath(folder)) {
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
}

// Only success is remembered: after a failed attempt the next request tries to make the folder
// again.
bool PartFiles::EnsureFolder() {
  if (!made_) made_ = base::ForceDirectories(folder_);
  return made_;
}

std::optional<NewPartFile> PartFiles::CreateGenerated(std::string_view extension) {
  if (!EnsureFolder()) return std::nullopt;
  base::Result<std::string> name = store::UniqueFileName(folder_ + "/", extension);
  if (!name) return std::nullopt;
  // Without O_CREAT the open relies on UniqueFileName having reserved the file on disk; the mode
  // is therefore set by fchmod afterwards.
  base::UniqueFd fd(::open(name->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    ::unlink(name->c_str());
    return std::nullopt;
  }
  (void)::fchmod(fd.get(), 0600);
  ++count_;
  NewPartFile f{std::move(fd), *name, std::string(BaseName(*name))};
  return f;
}

// When the path is refused, or the open fails for another reason than a taken name, the result
// carries the generated name. When the name is taken, it keeps `name` although the path differs.
std::optional<NewPartFile> PartFiles::Create(std::string_view name, bool overwrite) {
  if (!EnsureFolder()) return std::nullopt;
  base::Result<std::string> path = base::ConfinedPath(folder_, name);
  if (!path) return CreateGenerated("");
  base::UniqueFd fd(::open(path->c_str(), kNewFlags | (overwrite ? O_TRUNC : O_EXCL), 0600));
  if (fd) {
    ++count_;
    return NewPartFile{std::move(fd), *path, std::string(name)};
  }
  if (errno != EEXIST) return CreateGenerated("");
  // The name is taken: a unique name reserved in the folder, with the
  // part's name after it.
  base::Result<std::string> unique = store::UniqueFileName(folder_ + "/", "");
  if (!unique) return std::nullopt;
  // With "report.pdf" taken and "X" reserved this gives "X.report.pdf". The bare "X" is unlinked
  // once that file exists, and serves as the fallback when it cannot be made.
  const std::string both = *unique + "." + std::string(name);
  base::UniqueFd named(::open(both.c_str(), kNewFlags | O_EXCL, 0600));
  if (named) {
    ::unlink(unique->c_str());
    ++count_;
    return NewPartFile{std::move(named), both, std::string(name)};
  }
  base::UniqueFd reserved(::open(unique->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (!reserved) {
    ::unlink(unique->c_str());
    return std::nullopt;
  }
  (void)::fchmod(reserved.get(), 0600);
  ++count_;
  return NewPartFile{std::move(reserved), *unique, std::string(name)};
}

void BufferedFile::Open(base::UniqueFd fd) {
  Close();
  fd_ = std::move(fd);
  buffer_.clear();
  failed_ = false;
}

// The size is checked after appending, so 60 KiB held plus a 10 KiB write leave as one 70 KiB
// flush.
void BufferedFile::Write(std::string_view data) {
  if (!fd_ || failed_) return;
  buffer_.append(data);
  if (buffer_.size() >= kBufferBytes) (void)Flush();
}

// The buffer is emptied on failure too; failed_ then stays set until the next Open.
bool BufferedFile::Flush() {
  if (!failed_ && !buffer_.empty() && !base::WriteAll(fd_.get(), buffer_)) failed_ = true;
  buffer_.clear();
  return !failed_;
}

bool BufferedFile::Close() {
  if (!fd_) return true;
  const bool ok = Flush();
  fd_.reset();
  return ok;
}

bool CopyBytes(int from, int to) {
  char buf[kBufferBytes];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!base::WriteAll(to, std::string_view(buf, static_cast<size_t>(n)))) return false;
  }
}

// link() refuses an existing name, so the reserved file has to go first. On success file.fd stays
// empty: the content is reached by path.
bool LinkOrCopy(std::string_view source, NewPartFile& file) {
  const std::string src = base::NativePath(source);
  file.fd.reset();
  // The work folder is the scan's own (mode 0700): the name just made
  // there is taken over by the link.
  if (::unlink(file.path.c_str()) != 0) return false;
  if (::link(src.c_str(), file.path.c_str()) == 0) return true;
  base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  base::UniqueFd out(::open(file.path.c_str(), kNewFlags | O_EXCL, 0600));
  if (in && out && CopyBytes(in.get(), out.get())) return true;
  ::unlink(file.path.c_str());
  return false;
}

}  // namespace antivirus
