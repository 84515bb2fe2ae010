// library.h - the management library's life: start-up, Init, Done, saving
// and telling the components to reload.
//
// When the shared library is loaded, LibraryStartup() runs the modules'
// start-up steps and then loads the configuration from the host
// executable's folder, or, when that fails, from the folder that the
// registry value "InstallDir" names. Until a load succeeds every export that
// needs the configuration answers -5.
//
//   int32_t r = api::InitLibrary("/srv/mailsuite");   // 0 or -4
//   api::MarkUnsaved();                                // after a change
//   bool written = false;
//   api::SaveConfigNow(&written);                      // write and notify
//
// Thread-safe: InitLibrary holds lkGeneral from its first test to its
// return; the flags are atomics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace api {

// True once a configuration is loaded. Every export asks it before it uses
// the configuration: when another process saved the settings or the domain
// table since, they are loaded first (store::RefreshSettingsWhenChanged,
// keeping this process's changes not saved yet).
bool IsInitialised();
void MarkUnsaved();
bool HasUnsavedChanges();

// Loads the configuration of `path` (nullopt: the registry's folder) unless
// it is loaded and "settings.cfg" is unchanged. 0 loaded or unchanged; -4
// "settings.cfg" could not be read.
int32_t InitLibrary(std::optional<std::string_view> path);
int32_t InitFromRegistry();
// InitLibrary(nullopt) == 0.
bool InitDefault();

// Saves the settings when a change is pending, then releases the
// account-database library. The property-name table stays loaded.
void DoneLibrary();
// Writes "settings.cfg" and "domains.cfg" and tells the components to
// reload. Returns UpdateConfigurationNow()'s result (what the SaveConfig
// export reports), whatever the write did. `written`, when given, receives
// this save's own outcome: true only when both files were written. A failed
// write keeps the changes marked unsaved.
int32_t SaveConfigNow(bool* written = nullptr);
int32_t UpdateConfigurationNow();
int32_t ReloadServicesNow();

// The start-up steps and the entry (the shared library's constructor), and
// the shut-down steps (its destructor), which free the property-name table
// and switch the locks off; no other thread may call into the library then.
// StartModules is the first part of LibraryStartup, without the load of a
// configuration: the locks and every module behind its seam (anti-spam,
// local and download delivery, the anti-virus engines, and delivery's
// content checks composed of the anti-spam and anti-virus halves: the
// virus scan, the spam check, attachments, SRS and DomainKeys signing of
// queued mail). A program that runs the library's
// code in its own process (apictl) starts it so, then calls InitLibrary.
void StartModules();
void LibraryStartup();
void LibraryShutdown();
// The rest of an unload by dlclose, after LibraryShutdown (never at the
// process's exit): the account-database library is released; then the
// library's destructor frees everything it made (base/unload.h).
void LibraryUnload();

// Forgets the loaded state (flags and stamp) and resets the configuration
// store. For tests that drive the library in-process.
void ResetLibraryForTest();

}  // namespace api
