// library.h - the automation library's load and unload.
//
// Loading runs the shared start-up steps (service framework, random seed,
// the lock table); the three classes are registered by the first export
// that needs them. Loading reads no configuration (an IMMessage object loads it when it is created).
// Unloading flushes held log lines and switches the locks off; when dlclose
// unloads the library (not at the process's exit) it also releases the
// account-database library, and the destructor frees everything the library
// made (base/unload.h), so a later load starts afresh.
//
//   automation::LibraryStartup();    // the shared library's constructor
//   automation::LibraryShutdown();   // its destructor
//   automation::LibraryUnload();     // then, on dlclose only
#pragma once

namespace automation {

void LibraryStartup();
void LibraryShutdown();
void LibraryUnload();

}  // namespace automation
