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
//   api::SaveConfigNow();                              // write and notify
//
// Thread-safe: InitLibrary holds lkGeneral from its first test to its
// return; the flags are atomics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace api {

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
// The packed date and time of "settings.cfg" in the configuration folder, 0
// when it does not exist.
uint32_t SettingsFileStamp();

void DoneLibrary();
int32_t SaveConfigNow();
int32_t UpdateConfigurationNow();
int32_t ReloadServicesNow();

// The start-up steps and the entry (the shared library's constructor), and
// the shut-down steps (its destructor).
void LibraryStartup();
void LibraryShutdown();

// Forgets the loaded state (flags and stamp) and resets the configuration
// store. For tests that drive the library in-process.
void ResetLibraryForTest();

}  // namespace api
