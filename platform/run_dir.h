// run_dir.h - the run folder where the server components meet the library.
//
// A running component publishes itself in the run folder RUN: its named pipe
// "\\.\pipe\NAME" is the Unix-domain socket RUN/pipe/NAME, its main window
// (found by the window class) the socket RUN/window/CLASS, and a component
// running as a service names its process in RUN/NAME.pid. RUN is the
// environment variable MAILSUITE_RUN_DIR, default "/run/mailsuite".
//
//   auto pipe = platform::PipeSocketPath("BrakmontSMTP");   // RUN/pipe/BrakmontSMTP
//   if (!pipe) return pipe.error();                        // not a plain name
//   if (!platform::CheckRunDirSafe(platform::kRunSubPipe)) return;  // refuse to connect
//   base::Status made = platform::EnsureRunDir();          // 0700, owned by us
//
// Policies for the whole file:
// - Trust: whatever is found in the run folder is believed (a socket there is
//   the component, a pid file names its process). So a folder that could be
//   planted by another local user is refused: the folder and the
//   subfolder in use must be directories owned by the effective user or by
//   root and must not be writable by group or others. Callers check with
//   CheckRunDirSafe before they connect or read a pid file through it.
// - Names: a name that becomes part of a path must be a plain name
//   (base::IsPlainName) of at most 100 bytes; anything else is refused.
// - Paths are native and carry no trailing "/". The environment is read on
//   every call, so tests give each process its own folder.
// - Thread-safe: no state of its own.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

inline constexpr std::string_view kDefaultRunDir = "/run/mailsuite";
inline constexpr std::string_view kRunSubPipe = "pipe";
inline constexpr std::string_view kRunSubWindow = "window";

// Longest name accepted for a pipe, a window class or a service.
inline constexpr size_t kMaxRunName = 100;

// $MAILSUITE_RUN_DIR when set and not empty (trailing "/" removed), else
// "/run/mailsuite".
std::string RunDir();

// RUN/pipe/NAME, RUN/window/CLASS and RUN/NAME.pid. Fail with
// kInvalidArgument when the name is not a plain name or is longer than
// kMaxRunName bytes.
base::Result<std::string> PipeSocketPath(std::string_view name);
base::Result<std::string> WindowSocketPath(std::string_view window_class);
base::Result<std::string> PidFilePath(std::string_view service);

// Creates RUN and its "pipe" and "window" subfolders where they are missing,
// with mode 0700 (the parent of RUN must exist), then checks all three as CheckRunDirSafe does. Success when
// all three exist and are safe; kIo when one cannot be made, kUnsafePath
// when one exists but is not safe (it is left as it is).
base::Status EnsureRunDir();

// Checks RUN, and `sub` below it when `sub` is not empty ("pipe" or
// "window"): each must be a directory (RUN may be reached through a
// symbolic link, a subfolder may not be one) owned by the effective user or
// by root, without write permission for group or others. Success when all
// are safe; kNotFound when one does not exist; kUnsafePath otherwise.
base::Status CheckRunDirSafe(std::string_view sub = {});

}  // namespace platform
