// paths.h - stored paths, native paths, confinement and the confined delete.
//
// Stored data and in-memory path texts use "\" as the separator, as the
// installation's files hold them ("mail\example.com\john\"). NativePath() is
// the one boundary where such a text becomes a Linux path: every file-system
// call of the system goes through it. Names that come from callers, records,
// messages or peers and become part of a path pass ConfinedPath() first, and
// every recursive delete goes through DeleteTreeConfined().
//
//   std::string file = NativePath(config_folder + "domains.cfg");
//   auto box = ConfinedPath(mail_root, domain + "\\" + user);   // refuses ".."
//   if (!box) return box.error();
//   base::Status s = DeleteTreeConfined(mail_root, *box);       // never follows links
//
// Thread-safe; binary-safe except that NUL bytes are refused in names.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// "\" -> "/". Native paths pass unchanged, so calling it twice is harmless.
std::string NativePath(std::string_view stored);
// "/" -> "\": the stored form of a native path.
std::string StoredPath(std::string_view native);
// The identity of the file `path` (stored or native form) for cycle checks
// of files that name other files: its resolved path (links and "." and
// ".." followed), or its native form when it cannot be resolved.
std::string FileIdentity(std::string_view path);

// True for one plain path component: not empty, not "." or "..", and free
// of "/", "\" and NUL.
bool IsPlainName(std::string_view component);

// Joins the relative path `relative` ("\" or "/" separated; one trailing
// separator allowed) below `root` and returns the native result, without a
// trailing "/". Fails with kUnsafePath when `relative` is empty, absolute
// (leading separator or a drive colon), or has a component that is not a
// plain name. The result is lexically inside `root`.
Result<std::string> ConfinedPath(std::string_view root, std::string_view relative);

// True when native `path` lies strictly below native `root`, compared
// lexically after removing "." components and duplicate separators; a ".."
// component in either makes the answer false.
bool IsStrictlyInside(std::string_view root, std::string_view path);

// Removes `target` (a file, a symbolic link or a folder with its content)
// when it lies strictly inside `root`. Symbolic links are removed as links
// and never followed, neither inside the tree nor on the way from `root` to
// `target`. Entries that cannot be removed are skipped; the result is an
// error when `target` still exists afterwards, is outside `root` (kUnsafePath)
// or does not exist (kNotFound).
Status DeleteTreeConfined(std::string_view root, std::string_view target);

}  // namespace base
