// base/files/ - files, folders and processes: the one boundary from stored
// "\" texts to native paths and the confinement of names below a root,
// whole-file replacement (atomic_file), descriptor I/O, the file and folder
// helpers, processes, package files. Uses base/'s root only.
//
// paths.h - stored paths, native paths, confinement, the confined delete
// and folders opened beneath a root without following links.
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
//   auto inbox = OpenFolderBeneath(mailbox_root, "inbox", true);  // a planted link fails
//
// Thread-safe; binary-safe except that NUL bytes are refused in names.
#pragma once

#include <string>
#include <string_view>

#include "base/files/fd_io.h"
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

// Opens the folder `below` (components separated by "\" or "/", each a
// plain name; "" for the root itself) beneath the folder `root` (stored or
// native form, reached as its path says, links included: it is the
// administrator's) without following a symbolic link in any component
// below `root`, so that a link a user plants inside a folder handed to
// them (a mailbox) never leads a write elsewhere. With `create`, missing
// components are made (mode 0700 less the umask) on the way.
// Costs one open of `root` and one openat2 (RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS) for the whole of `below`; where the kernel has no
// openat2, and for the components to make, one openat (O_NOFOLLOW) or
// mkdirat per component.
// Success: the folder open for reading (O_DIRECTORY, close-on-exec), to be
// used with openat, linkat and fsync. Errors: kUnsafePath when a component
// of `below` is not a plain name, or is a symbolic link or no folder;
// kNotFound when `root` or (without `create`) a component is missing; kIo
// for other failures.
Result<UniqueFd> OpenFolderBeneath(std::string_view root, std::string_view below, bool create);
// The same beneath the open folder `root` (not taken over; it stays open):
// no path above it is looked up again. "" for `below` gives a descriptor
// of `root` itself.
Result<UniqueFd> OpenFolderBeneath(int root, std::string_view below, bool create);

}  // namespace base
