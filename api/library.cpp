#include "api/library.h"

#include <atomic>

#include "antispam/antispam_module.h"
#include "antispam/challenge/challenge_response.h"
#include "antivirus/install.h"
#include "api/property_names.h"
#include "api/user_query.h"
#include "base/edition.h"
#include "base/files/file_unit.h"
#include "base/files/system_unit.h"
#include "base/unload.h"
#include "delivery/content_checks.h"
#include "delivery/download/download_delivery.h"
#include "delivery/lists/list_thread.h"
#include "delivery/local_delivery.h"
#include "delivery/outgoing_queue.h"
#include "delivery/store_services.h"
#include "net/component_control.h"
#include "net/components.h"
#include "net/mailbox_client.h"
#include "net/service_mode.h"
#include "net/store_network.h"
#include "platform/host.h"
#include "platform/registry.h"
#include "store/accounts/account_cache.h"
#include "store/config/config.h"
#include "store/config/db_library.h"
#include "store/config/locks.h"
#include "store/config/settings_record.h"
#include "store/log/log.h"

namespace api {

namespace {

std::atomic<bool> g_initialised{false};

// Setting 176: calls into the account-database library run without the
// database lock.
bool NoDatabaseLock() {
  return store::TheConfig().ReadSettings(
      [](const store::SettingsRecord& s) { return s.GetByte(store::settings_offset::kNoDatabaseLock) != 0; });
}
std::atomic<bool> g_unsaved{false};
// The stamp of "settings.cfg" as last loaded or saved; under lkGeneral.
store::FileStamp g_stamp;

// The stamp (time to the nanosecond, size, inode) of "settings.cfg" in the
// configuration folder; zeros when it does not exist. Any write or
// replacement of the file changes it, also within the same second.
store::FileStamp SettingsFileStamp() {
  return store::GetFileStamp(store::TheConfig().GetFolders().config + "settings.cfg");
}

// Delivery's content checks: the anti-spam half and the anti-virus half in
// one object (both derive virtually from delivery::ContentChecks, so each
// answers its own calls).
class LibraryContentChecks final : public antispam::SpamChecks, public antivirus::VirusChecks {};

}  // namespace

bool IsInitialised() {
  if (!g_initialised.load(std::memory_order_acquire)) return false;
  // Another process's save is loaded before this one's copy is used; an
  // unchanged configuration costs one load from shared memory.
  if (store::RefreshSettingsWhenChanged()) {
    store::LockGuard general(store::lkGeneral);
    g_stamp = SettingsFileStamp();
  }
  return true;
}
void MarkUnsaved() { g_unsaved = true; }
bool HasUnsavedChanges() { return g_unsaved.load(); }

int32_t InitLibrary(std::optional<std::string_view> path) {
  store::LockGuard general(store::lkGeneral);
  const bool initialised = g_initialised.load(std::memory_order_acquire);
  // After a reload that failed, the same file as at the last good load is
  // read again: it must be readable before saving is allowed once more.
  if (initialised && SettingsFileStamp() == g_stamp && store::ConfigurationLoaded()) {
    // Another process of this library saved with a stamp the file had
    // before (within the clock's step): the shared count tells.
    if (store::RefreshSettingsWhenChanged()) g_stamp = SettingsFileStamp();
    // Done released the account-database library: the unchanged
    // configuration binds it again, as its load did.
    (void)store::ReconnectDatabaseWhenNeeded();
    return 0;
  }
  // The caches are sized from the settings alone.
  store::SetConfiguredCacheCounts(0, 0);
  if (!path) return InitFromRegistry();
  // A reload that fails keeps the configuration the library had, its
  // folders included, so that a later save does not go elsewhere.
  const store::Folders previous = store::TheConfig().GetFolders();
  store::SetInstallFolders(*path);
  store::LoadPathFile();
  // A reload of the same configuration keeps what this process set and has
  // not saved yet: it goes onto what the other writer saved.
  const bool same = initialised && store::TheConfig().GetFolders().config == previous.config;
  if (!(same ? store::ReloadSettingsKeepingChanges(true) : store::LoadSettings(true))) {
    if (initialised) store::TheConfig().UpdateFolders([&](store::Folders& f) { f = previous; });
    return -4;
  }
  g_stamp = SettingsFileStamp();
  g_initialised.store(true, std::memory_order_release);
  // What writers of this library killed half-way left behind.
  (void)store::RemoveLeftoverTemporaries();
  (void)delivery::RemoveLeftoverDeliveryFiles();
  (void)antispam::SweepChallengeHoldsWhenDue();
  return 0;
}

int32_t InitFromRegistry() {
  store::LockGuard general(store::lkGeneral);
  std::string folder = platform::RegistryReadString(platform::InstallationKey(), "InstallDir").value_or("");
  // An empty value is passed on as an empty folder, not as "no folder".
  std::string install = base::FormatPath(folder, true, false).substr(0, 255);
  return InitLibrary(std::string_view(install));
}

bool InitDefault() { return InitLibrary(std::nullopt) == 0; }

void DoneLibrary() {
  // Open enumerations stay: their database cursors end with the library and
  // open again at their place once Init binds it anew.
  if (HasUnsavedChanges()) (void)SaveConfigNow();
  if (store::IsDBLibraryLoaded()) store::UnloadDBLibrary();
  // Held log lines reach their files; none that was accepted is lost.
  store::FlushLogs();
}

int32_t SaveConfigNow(bool* written) {
  bool saved = false;
  {
    // Changes take lkGeneral too: no change falls between clearing the flag
    // and the snapshot, and two saves never write an older snapshot last.
    store::LockGuard general(store::lkGeneral);
    g_unsaved = false;
    saved = store::SaveSettings();
    // A save that did not write both files keeps the changes marked unsaved.
    if (!saved) g_unsaved = true;
    // The library's own write is not a change made by someone else: a later
    // Init must not reload (nor fail on a bad folder) because of it.
    if (saved) g_stamp = SettingsFileStamp();
  }
  if (written != nullptr) *written = saved;
  return UpdateConfigurationNow();
}

int32_t UpdateConfigurationNow() {
  bool last = false;
  for (uint8_t id : {net::kComponentSmtp, net::kComponentPop3, net::kComponentGroupWare, net::kComponentIm,
                     net::kComponentControl}) {
    last = net::NotifyService(id, net::WM_SERVERCOMMAND, 0, 0);
  }
  return last ? 1 : 0;
}

int32_t ReloadServicesNow() { return net::NotifyService(net::kComponentControl, net::WM_RELOADSERVICES, 0, 0) ? 1 : 0; }

void StartModules() {
  // The processors the host was given, before anything of the library runs:
  // SingleProcessor binds to the first of them, and off gives them back.
  base::NoteHostCPUSet();
  net::InstallStoreNetwork();
  net::InitServiceFramework();
  // No srand: the library draws from generators of its own, and the C
  // library's sequence is the host's.
  store::CreateLocks(true);
  store::SetNoDatabaseLockProvider(&NoDatabaseLock);
  antispam::InstallAntiSpam();
  store::SetDeliveryServices(&delivery::TheStoreServices());
  delivery::InstallLocalDelivery();
  delivery::InstallDownloadDelivery();
  static LibraryContentChecks* checks = base::FreedAtUnload(new LibraryContentChecks);
  (void)delivery::SetContentChecks(checks);
  antivirus::InstallAntivirus();
}

void LibraryStartup() {
  StartModules();
  std::string folder = platform::HostExecutableFolder();
  (void)InitLibrary(std::string_view(folder));
  if (!IsInitialised()) (void)InitFromRegistry();
}

void LibraryShutdown() {
  // Reverse order of start-up: the automation side first. The property-name
  // table is freed here, not by Done; no call can reach it any more.
  ResetPropertyTable();
  // Client threads that free themselves end before the code they run goes.
  net::StopClientThreads();
  delivery::WaitForListThreads();
  antivirus::ShutDownAntivirus();
  store::FlushLogs();
  store::CreateLocks(false);
}

void LibraryUnload() {
  if (store::IsDBLibraryLoaded()) store::UnloadDBLibrary();
}

void ResetLibraryForTest() {
  g_initialised = false;
  g_unsaved = false;
  g_stamp = {};
  store::TheConfig().Reset();
}

}  // namespace api
