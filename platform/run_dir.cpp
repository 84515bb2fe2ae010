/*
 * Builds the paths of the run folder and makes or checks the folders behind them. The path
 * functions test the name first and then join text without touching the disk, so a returned path
 * need not exist. EnsureRunDir makes the folders and leaves the verdict to CheckRunDirSafe, which
 * other code can also call before it uses a path. Each of these calls asks RunDir anew and so
 * follows the environment variable.
 */
#include "platform/run_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files/paths.h"

namespace platform {

namespace {

bool NameOk(std::string_view name) { return base::IsPlainName(name) && name.size() <= kMaxRunName; }

base::Error BadName(std::string_view what, std::string_view name) {
  return base::MakeError(base::ErrorCode::kInvalidArgument,
                         std::string("not a usable ") + std::string(what) + ": '" + std::string(name) + "'");
}

// One folder of the run tree: a directory owned by us or by root that group
// and others cannot write to. `follow` allows a symbolic link to it.
base::Status CheckFolder(const std::string& path, bool follow) {
  struct stat st {};
  int r = follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
  if (r != 0) {
    // Kept at once, because building the message may change errno.
    int err = errno;
    return base::MakeError(err == ENOENT ? base::ErrorCode::kNotFound : base::ErrorCode::kIo,
                           path + ": " + std::strerror(err));
  }
  if (!S_ISDIR(st.st_mode)) return base::MakeError(base::ErrorCode::kUnsafePath, path + " is not a directory");
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    return base::MakeError(base::ErrorCode::kUnsafePath, path + " is owned by another user");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::MakeError(base::ErrorCode::kUnsafePath, path + " is writable by group or others");
  }
  return {};
}

base::Status MakeFolder(const std::string& path) {
  // EEXIST passes whatever kind of entry stands at the path; EnsureRunDir has it checked
  // afterwards.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::MakeError(base::ErrorCode::kIo, "cannot create " + path + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace

std::string RunDir() {
  const char* env = std::getenv("MAILSUITE_RUN_DIR");
  // The loop below keeps at least one character, so "/tmp/x//" becomes "/tmp/x" while "/" stays.
  std::string dir = (env != nullptr && *env != '\0') ? env : std::string(kDefaultRunDir);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

base::Result<std::string> PipeSocketPath(std::string_view name) {
  if (!NameOk(name)) return BadName("pipe name", name);
  return RunDir() + "/" + std::string(kRunSubPipe) + "/" + std::string(name);
}

base::Result<std::string> WindowSocketPath(std::string_view window_class) {
  if (!NameOk(window_class)) return BadName("window class", window_class);
  return RunDir() + "/" + std::string(kRunSubWindow) + "/" + std::string(window_class);
}

base::Result<std::string> PidFilePath(std::string_view service) {
  if (!NameOk(service)) return BadName("service name", service);
  return RunDir() + "/" + std::string(service) + ".pid";
}

base::Status EnsureRunDir() {
  const std::string run = RunDir();
  // RUN comes first because mkdir makes one level only.
  for (const std::string& path : {run, run + "/" + std::string(kRunSubPipe), run + "/" + std::string(kRunSubWindow)}) {
    if (base::Status s = MakeFolder(path); !s) return s;
  }
  if (base::Status s = CheckRunDirSafe(kRunSubPipe); !s) return s;
  return CheckRunDirSafe(kRunSubWindow);
}

base::Status CheckRunDirSafe(std::string_view sub) {
  const std::string run = RunDir();
  // RUN is checked even when a subfolder is asked for: whoever can write to RUN could replace the
  // subfolder.
  if (base::Status s = CheckFolder(run, true); !s) return s;
  if (sub.empty()) return {};
  if (!base::IsPlainName(sub)) return BadName("run subfolder", sub);
  return CheckFolder(run + "/" + std::string(sub), false);
}

}  // namespace platform
