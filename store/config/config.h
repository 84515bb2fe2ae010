// store/config/ - the configuration itself: installation paths and loading,
// the settings record and its text helpers, the hold across processes, the
// lock table, the scramble of stored records, message texts, calendar
// settings, schedules, the backup and the account-database library's
// loader. Uses base/, platform/, the store's seams and store/log/; loading
// also fills the domains' lists and the account cache, so store/domains/ and
// store/accounts/ are used back.
//
// config.h - the installation's configuration held in memory.
//
// The store keeps, for the life of the library, the installation's folders,
// the global settings record (24758 bytes, stored scrambled as
// "settings.cfg"), the domain table ("domains.cfg") and the run-time values
// derived from the settings. "path.dat" in the installation folder may move
// the configuration, anti-spam, calendar and queue folders.
//
//   store::SetInstallFolders("\\srv\\mailsuite\\");   // and "...\config\"
//   store::LoadPathFile();
//   if (!store::LoadSettings(true)) return -4;       // no "settings.cfg"
//   std::string name = store::TheConfig().ReadSettings(
//       [](const store::SettingsRecord& s) { return s.GetText(0, 127); });
//   bool saved = store::SaveSettings();
//
// Folder texts are in the stored form ("\" separators, trailing "\"). The
// record, the table and the folders are guarded by one reader-writer lock
// inside Config: any thread may read them at any time; loading and saving
// are serialised by the caller (the management interface holds lkGeneral).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "store/config/config_hold.h"
#include "store/config/settings_record.h"
#include "store/domains/domain_table.h"

namespace store {

struct Folders {
  std::string install;    // installation folder, ends with "\"
  std::string config;     // configuration folder, ends with "\"
  std::string spam;       // "path.dat" line 5; '' = installation folder + "spam\"
  std::string calendar;   // "path.dat" line 6; '' = installation folder + "calendar\"
  std::string queue;      // outgoing queue
  std::string queue_retry;
  std::string node_text;          // "path.dat" line 3 as read
  std::string node_text_trimmed;  // used in log and unique file names
  std::string host_names_override;
  std::string outgoing_bind_address;
  std::string server_name_override;
  std::string path_queue;        // "path.dat" line 7 as formatted, '' when not set
  std::string path_queue_retry;  // line 8
};

class Config {
 public:
  Config();

  // Runs `f(const SettingsRecord&)` under the shared lock and returns its result.
  template <typename F>
  auto ReadSettings(F&& f) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(f)(settings_);
  }
  // Runs `f(SettingsRecord&)` under the exclusive lock.
  template <typename F>
  auto WriteSettings(F&& f) {
    std::unique_lock lock(mu_);
    return std::forward<F>(f)(settings_);
  }
  template <typename F>
  auto ReadDomains(F&& f) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(f)(domains_);
  }
  // Runs `f(DomainTable&, SettingsRecord&)` under the exclusive lock, so that
  // a change of the table and of its count in the record land together.
  template <typename F>
  auto WriteDomains(F&& f) {
    std::unique_lock lock(mu_);
    return std::forward<F>(f)(domains_, settings_);
  }

  Folders GetFolders() const;
  template <typename F>
  void UpdateFolders(F&& f) {
    std::unique_lock lock(mu_);
    folders_generation_.fetch_add(1);
    std::forward<F>(f)(folders_);
  }
  // Changes (before the change lands) whenever the folders may change, so
  // that a reader can keep what it derived from them while it is the same.
  uint64_t FoldersGeneration() const { return folders_generation_.load(); }

  // Run-time values copied from the settings at each load.
  int32_t NetworkTimeoutMs() const { return network_timeout_ms_.load(); }
  char LookupSeparator() const { return lookup_separator_.load(); }
  bool SubdomainsFileExists() const { return subdomains_exists_.load(); }
  bool SocketIPv6Default() const { return socket_ipv6_default_.load(); }
  std::string IPv6DNSServers() const;
  uint8_t PlatformCopy() const { return platform_copy_.load(); }
  bool DomainRefreshPending() const { return domain_refresh_.load(); }
  // True once after each load that connected the account-database library:
  // the caller then refreshes the domain table from it.
  bool TakeDomainRefresh() { return domain_refresh_.exchange(false); }

  // Back to the state at library load: built-in record, empty table and
  // folders, run-time values at their first values. For tests.
  void Reset();

 private:
  friend bool LoadSettings(bool);
  friend void ApplySettingDefaults();
  friend bool SaveSettings();
  friend bool ConfigurationLoaded();
  friend bool DomainTableUnreadable();

  // Whether SaveSettings may write: only once a configuration was loaded
  // from "settings.cfg", and not after a later load found the stored file
  // unreadable (until a load succeeds again).
  enum class SaveState { kNothingLoaded, kAllowed, kStoredUnreadable };

  void LoadDomains(const std::string& config_folder, const std::string& settings_path);

  mutable std::shared_mutex mu_;
  SettingsRecord settings_;
  DomainTable domains_;
  Folders folders_;
  std::atomic<uint64_t> folders_generation_{1};
  std::string ipv6_dns_servers_;
  std::atomic<int32_t> network_timeout_ms_{300000};
  std::atomic<char> lookup_separator_{':'};
  std::atomic<bool> subdomains_exists_{false};
  std::atomic<bool> socket_ipv6_default_{false};
  std::atomic<uint8_t> platform_copy_{0};
  std::atomic<bool> domain_refresh_{false};
  std::atomic<bool> dns_created_{false};
  SaveState save_state_ = SaveState::kNothingLoaded;  // under mu_
  bool table_unreadable_ = false;                     // under mu_: "domains.cfg" exists but could not be read
};

// The one configuration of the process (of this library).
Config& TheConfig();

// Global settings by id, each read under the shared lock. The id must name a
// field of the settings record (a programming error otherwise: asserted,
// and read as 0 or "" in release builds).
uint8_t SettingByte(int32_t id);
bool SettingOn(int32_t id);
// Any number or on/off field, widened; 0 for a text field.
int64_t SettingNumber(int32_t id);
// A text field; "" for a number field.
std::string SettingText(int32_t id);

// The mail folder (setting 23) as a native path without a trailing "/"; a
// relative setting lies in the installation folder. kNotFound when the
// setting is empty.
base::Result<std::string> MailRoot();

// A folder setting as it is used: a relative `folder` ("mail\", "temp\")
// lies in the installation folder, never in the host's working folder; a
// full path and "" come back unchanged. Stored settings keep their own
// text; only their use resolves them.
std::string InstallRelative(std::string_view folder);
// The text setting `id` (a folder) through InstallRelative.
std::string SettingFolder(int32_t id);

// Sets the installation folder (FormatPath with a trailing "\", "/" turned
// into "\", cut to 255) and the configuration folder (installation folder +
// "config\").
void SetInstallFolders(std::string_view install_folder);

// Reads "path.dat" of the installation folder (after renaming a "path.cfg"
// to it when there is none); a missing file changes nothing.
void LoadPathFile();

// A setting that "path.dat" replaces at every load (LoadSettings): its id,
// the line of "path.dat" (counted from 0) and the value the load puts in
// its place, as the record holds it.
struct PathOverride {
  int32_t id;
  int line;
  std::string value;
};
// The settings that "path.dat" in `install_folder` (stored or native form)
// replaces: the server name (id 11, line 10) and the host names (id 39,
// line 9, the part before "|"), each only when its line is set. Reads the
// file; nothing of the configuration in memory changes. Empty when there
// is no "path.dat".
std::vector<PathOverride> PathFileOverrides(std::string_view install_folder);

// The record "settings.cfg" of the configuration folder holds, as stored:
// no load defaults and no "path.dat" values (a shorter file of an older
// version leaves the rest at the built-in content), read under a
// ConfigReadHold. An error naming the file when it is missing or cannot be
// read. The configuration in memory is not touched.
base::Result<SettingsRecord> StoredSettings();

// Loads "settings.cfg" and everything that depends on it. True when the file
// was read; when it could not be opened, !fail_when_missing. The record is
// read with one bounded read of its 24758 bytes and "domains.cfg" in
// blocks up to the entry count, so a huge or sparse file costs no more than
// the record and the table. Paths in "path.dat" and the folder settings
// that are relative lie in the installation folder. The shared change
// count and the files are read under one ConfigReadHold: never half of
// another process's save, and every save that returned before the load
// began is in what it reads. A process loads on its first Init and after
// a change elsewhere; an unchanged configuration is never loaded again.
bool LoadSettings(bool fail_when_missing);

// LoadSettings, and then the changes this process made to the record since
// its last load or save (the fields in which the record in memory differs
// from what was loaded or saved then) are put back onto the record loaded,
// so that a reload keeps what this process set and has not saved yet. The
// domain table's entry count and layout flag follow the table loaded.
bool ReloadSettingsKeepingChanges(bool fail_when_missing);

// True when another process saved the settings record or the domain table
// since this process last loaded or saved them: one load of the shared
// change count ("config.lock"), or, where there is none, the stamps of
// "settings.cfg" and "domains.cfg".
bool SettingsChangedElsewhere();
// When SettingsChangedElsewhere(): loads the files again under a
// ConfigReadHold (so as another process wrote them, not half-way; processes
// that load share it, a save in progress is waited for), keeping this
// process's unsaved changes (ReloadSettingsKeepingChanges). True when it
// reloaded. Called before a copy in memory is used; while nothing changed
// it costs one load from shared memory and takes no lock.
bool RefreshSettingsWhenChanged();

// Counts a replacement of "settings.cfg" and "domains.cfg" made other than
// by SaveSettings (a restore), inside a ConfigChangeHold and after the
// files were loaded: other processes load them before they use their
// copies again.
void NoteSettingsReplaced();

// One change of the configuration store: a ConfigChangeHold, under which
// the settings record and the domain table are first loaded again when
// another process saved them, or any writer replaced either file (the
// shared count and the files' stamps are compared: two stats per change),
// keeping this process's unsaved changes of the record
// (ReloadSettingsKeepingChanges), so the change is decided on the files as
// they are now. Exports that change stored files hold one from their first
// check to their return.
class ConfigChange {
 public:
  ConfigChange();
  ConfigChange(const ConfigChange&) = delete;
  ConfigChange& operator=(const ConfigChange&) = delete;

 private:
  ConfigChangeHold hold_;
};

// Fills the load defaults into zero fields and copies the run-time values.
// Called by LoadSettings.
void ApplySettingDefaults();

// The record a load of an empty "settings.cfg" gives with the folders in
// force (the installation's built-in settings: InitialSettings with the
// load's defaults); the loaded configuration is not touched.
SettingsRecord DefaultSettingsRecord();

// Writes "domains.cfg" and then "settings.cfg" (scrambled, mode 0600: it
// holds the database connection text) into the configuration folder, each
// through a temporary file renamed into place, under a ConfigChangeHold.
// When another process (or any writer: the stamps are compared too) changed
// the files since this process last loaded or saved them, they are loaded
// first and this process's changes put back onto them
// (ReloadSettingsKeepingChanges): a setting this process did not change
// keeps the value the other saved. Inside a ConfigChange (which loaded the
// files at its start), files replaced since by a writer outside the hold
// while the domain table in memory was edited fail the save instead: the
// edit is neither written over their table nor dropped by loading it (the
// table in memory stays as it is; the next ConfigChange loads theirs). A
// save counts one up on the shared change count before it replaces the
// first file, so a save cut short still shows. The order makes a save cut
// short at any point load as the old or the new table. True only when both
// files were written completely; a failure leaves the old files (or the
// new table with the old count, which loads as the old table). Writes
// nothing and answers false after a load that found "settings.cfg"
// unreadable (until a load succeeds), while the stored "domains.cfg" could
// not be read, and, while no configuration was loaded at all, when either
// file exists: the stored files are never replaced by defaults or by an
// empty table (defaults only make a new configuration where there is none).
bool SaveSettings();

// True once "settings.cfg" was read, until a later load finds it unreadable.
bool ConfigurationLoaded();
// True when the last load found a "domains.cfg" it could not read (the
// table is empty in memory; changes of the table are refused).
bool DomainTableUnreadable();

// Removes the temporary files that killed writers of this library left in
// the configuration folder and in each folder directly inside it (the
// domains' folders, listed or not yet): only the library's own temporary
// names, only of processes that are gone. Returns how many were removed.
int RemoveLeftoverTemporaries();

// Binds the account-database library and hands it the connection text.
void ConnectDatabase();
// True when the loaded settings use the account-database library (account
// storage mode 2, log lines into the database, challenge-response or the
// global list of anti-spam).
bool SettingsUseDatabase();
// ConnectDatabase when the settings use the library and none is bound (it
// was released by Done, say). True when a library is bound afterwards or
// none is needed.
bool ReconnectDatabaseWhenNeeded();

// Tells the running components to reload their configuration (message 1280,
// command 0, to SMTP, POP3, IM, GroupWare and, with include_control, Control).
void NotifyServices(bool include_control);

}  // namespace store
