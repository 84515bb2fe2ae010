// config_backup.h - the whole configuration in one package file, and back.
//
// A backup packs the configuration folder and, beside it, the web-mail
// configuration, the anti-spam folder's files with its rule files (the
// folder "rules\" and below), the calendar folder and (when setting 254 is
// on) the mail folder, with entry names relative to the configuration
// folder ("..\spam\spam.dat", "..\spam\rules\local.cf"). A restore
// unpacks the package into the configuration folder, reloads the settings
// and tells the running components to reload; a package made before the
// rule files were added restores as it did.
//
//   bool ok = store::BackupConfigWorker("\\srv\\backup-\"yyyymmdd\".pkg");
//   bool back = store::RestoreConfigWorker("/srv/backup-20261214.pkg");
//
// Policies:
// - The first double-quoted part of a backup path is replaced by the date
//   and time of the backup formatted with it.
// - The package is written compressed, with mode 0600, through a temporary
//   file renamed into place; it never contains itself.
// - A restore is all or nothing (base::PackageRestore): entries may land
//   only in the configuration folder and the folders beside it that a
//   backup writes ("..\webmail\config\", "..\spam\", "..\calendar\",
//   "..\mail\"); a broken package changes no file. Reload and notification
//   run whatever the unpack gave.
// - A backup reads under a ConfigReadHold (store/config/config_hold.h): the
//   package holds one state of the configuration, never half of another
//   process's change; a restore unpacks and reloads under a
//   ConfigChangeHold. Both take lkGeneral (re-entrant: callers may hold
//   it already).
#pragma once

#include <string_view>

#include "base/result.h"

namespace store {

// True when every part that was attempted was added; `error`, when given,
// receives the first failure.
bool BackupConfigWorker(std::string_view package_path, base::Error* error = nullptr);

// True when the package was unpacked completely; `error`, when given,
// receives the failure.
bool RestoreConfigWorker(std::string_view package_path, base::Error* error = nullptr);

}  // namespace store
