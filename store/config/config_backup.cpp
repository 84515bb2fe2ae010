#include "store/config/config_backup.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/package.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "store/config/calendar_settings.h"
#include "store/config/config.h"
#include "store/config/config_hold.h"
#include "store/config/locks.h"

namespace store {

namespace {

constexpr uint8_t kCompressed = 1;
constexpr int32_t kBackupMailSetting = 254;
constexpr uint32_t kTempFolder = 256, kMailFolder = 512, kLogFolder = 768;  // ids 22, 23, 24
constexpr uint32_t kFolderCapacity = 255;
constexpr char kMailSkipList[] = "*.tmp;*.tm$;*.imap;index.dat";
constexpr char kRulesFolder[] = "rules\\";  // the rule files in the spam folder

struct Part {
  std::string folder;  // stored form, trailing "\"
  const char* prefix;
  bool recursive;
  const char* skip;
};

std::string SpamFolder(const Folders& f) { return f.spam.empty() ? f.install + "spam\\" : f.spam; }

}  // namespace

bool BackupConfigWorker(std::string_view package_path, base::Error* error) {
  const std::string path = base::ExpandQuotedDateFormat(package_path);
  const Folders folders = TheConfig().GetFolders();
  auto fail = [&](const base::Error& e) {
    if (error != nullptr) *error = e;
    return false;
  };
  auto writer = base::PackageWriter::Open(path, kCompressed, false);
  if (!writer) return fail(writer.error());
  // The spam folder's own files, and its rule files: a restored
  // installation scores mail as this one does (the rules folder with its
  // subfolders; the spam folder's other subfolders hold mail: archives,
  // the index queue, challenged messages).
  std::vector<Part> parts = {
      {folders.install + "webmail\\config\\", "..\\webmail\\config\\", true, ""},
      {SpamFolder(folders), "..\\spam\\", false, ""},
      {SpamFolder(folders) + kRulesFolder, "..\\spam\\rules\\", true, ""},
      {ResolveCalendarFolder(), "..\\calendar\\", false, ""},
  };
  // The mail folder comes last, once the configuration is read.
  if (SettingOn(kBackupMailSetting)) {
    if (auto mail = MailRoot()) parts.push_back({*mail, "..\\mail\\", true, kMailSkipList});
  }
  const size_t configuration_parts = 4;
  bool result = true;
  {
    // The configuration in the package is one state of the store: no
    // change of any process (a domain renamed with its folder and its table
    // entry, an account file rewritten) lands while its files are read.
    // Other readers go on; changes wait until the configuration's parts are
    // read (not the mail folder, which delivery changes without the hold).
    std::optional<ConfigReadHold> hold(std::in_place);
    // The lock file of the running processes is theirs, not configuration.
    base::Status first = writer->Add(folders.config, "", kConfigLockName, true);
    if (!first) result = fail(first.error());
    for (size_t i = 0; i < parts.size(); ++i) {
      if (!result) break;
      if (i == configuration_parts) hold.reset();
      const Part& p = parts[i];
      if (!base::FolderExists(p.folder)) continue;
      if (base::Status s = writer->Add(p.folder, p.prefix, p.skip, p.recursive); !s) result = fail(s.error());
    }
  }
  if (base::Status s = writer->Commit(); !s) return fail(s.error());
  return result;
}

bool RestoreConfigWorker(std::string_view package_path, base::Error* error) {
  // No other process changes the configuration meanwhile, and each loads
  // the restored one before it uses its copy again.
  ConfigChangeHold hold;
  const Folders folders = TheConfig().GetFolders();
  // The folders a backup writes beside the configuration folder.
  base::RestoreOptions options;
  for (const char* sibling : {"..\\webmail\\config", "..\\spam", "..\\calendar", "..\\mail"}) {
    options.extra_roots.push_back(base::NativePath(folders.config + sibling));
  }
  // The running processes' lock file is never replaced (a package made
  // without leaving it out may hold one): they would lock different files.
  options.skip_names.push_back(std::string(kConfigLockName));
  auto restored = base::PackageRestore(package_path, folders.config, options);
  if (!restored && error != nullptr) *error = restored.error();

  (void)LoadSettings(false);
  if (restored) NoteSettingsReplaced();
  if (TheConfig().PlatformCopy() != 0) {
    // A package of another platform: its folder settings mean nothing here.
    TheConfig().WriteSettings([](SettingsRecord& s) {
      s.SetText(kTempFolder, kFolderCapacity, "");
      s.SetText(kMailFolder, kFolderCapacity, "");
      s.SetText(kLogFolder, kFolderCapacity, "");
    });
    (void)SaveSettings();
    ApplySettingDefaults();
  }
  NotifyServices(false);
  return restored.ok();
}

}  // namespace store
