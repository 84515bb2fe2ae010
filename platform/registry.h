// registry.h - the registry of the host system, kept in a text file.
//
// Installation folders, service command lines and the registration of the
// automation objects are registry values. On Linux they live in one text
// file of "[key path]" sections and "name=value" lines, at the path in the
// environment variable MAILSUITE_REGISTRY (default
// "/etc/mailsuite/registry.ini"):
//
//   [HKEY_LOCAL_MACHINE\Software\Quillmore\Brakmont MailServer]
//   InstallDir=/opt/brakmont/
//
//   auto dir = platform::RegistryReadString("\\Software\\Quillmore\\Brakmont MailServer", "InstallDir");
//   base::Status s = platform::RegistryWriteString("HKLM\\Software\\X", "Path", "/srv/x");
//
// Policies for the whole file:
// - Key paths and value names are matched without ASCII letter case. A
//   leading "\" of a key path is ignored, "HKLM\" is "HKEY_LOCAL_MACHINE\",
//   and a path that does not start with a hive ("HKEY_...") lies in
//   HKEY_LOCAL_MACHINE. Empty components ("a\\b", a trailing "\") do not
//   count. The default value of a key is named "@" (an empty name means it
//   too).
// - The file: lines starting with ";" or "#" are comments; blanks around
//   names, values and section headers are trimmed; a name ends at the first
//   "="; LF and CR LF line ends are read, CR LF is written. Lines outside a
//   section, after a malformed header ("[" without a closing "]") and
//   without "=" are ignored and kept as they are on a write. When a name
//   occurs more than once in a key, the first one counts. Bytes are taken
//   as they are (UTF-8 expected, anything else harmless).
// - A missing file reads as empty. Readers parse the whole file on every call
//   and take no lock (writers replace the file whole by a rename). Writers
//   hold an exclusive flock on "<file>.lock" for their read-modify-write,
//   create the folder when it is missing, and replace the file through
//   base::ReplaceFile, keeping comments and the order of lines.
// - A file larger than 16 MiB, or one that cannot be read, reads as empty and
//   refuses writes (kCorrupt or kIo), so it is never overwritten blindly.
// - Thread-safe and safe between processes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// The registry file: $MAILSUITE_REGISTRY when set and not empty, else
// "/etc/mailsuite/registry.ini". Reads the environment on every call.
// The installation key of this edition: "\Software\Quillmore\Brakmont
// MailServer" for the management library, "\Software\Tarnoll\Zorla Mail
// Server" for the automation library. Installation values ("InstallDir",
// "PasswordKey", "PamService", ...) live there.
std::string_view InstallationKey();

std::string RegistryPath();

// The value `name` of `key`; nullopt when the key or the value does not
// exist, or the file cannot be read.
std::optional<std::string> RegistryReadString(std::string_view key, std::string_view name);

// Sets the value `name` of `key` to `value`, creating the key (and the file
// and its folder) when needed. Fails with kInvalidArgument, changing
// nothing, when `value` holds a line break or blanks at either end (it
// would not read back the same), when `name` is empty after the "@" rule,
// holds "=" or a line break, starts with "[", ";" or "#" or has blanks at
// either end, or when `key` names no key below a hive or holds a line
// break or "]". Fails with kIo or kCorrupt when the file cannot be read
// or written; the old file is then unchanged.
base::Status RegistryWriteString(std::string_view key, std::string_view name, std::string_view value);

// Deletes `key`, its values and all its sub-keys. kNotFound when there was
// no such key (nothing changes); kInvalidArgument for a hive itself or an
// empty path; kIo or kCorrupt as for RegistryWriteString.
base::Status RegistryDeleteKey(std::string_view key);

// True when `key` or one of its sub-keys has a section in the file.
bool RegistryKeyExists(std::string_view key);

}  // namespace platform
