// library.h - the automation library's load and unload.
//
// Loading runs the shared start-up steps (service framework, random seed,
// the lock table); the three classes are registered by the first export
// that needs them. Loading reads no configuration (an IMMessage object loads it when it is created).
// Unloading flushes held log lines and switches the locks off.
//
//   automation::LibraryStartup();    // the shared library's constructor
//   automation::LibraryShutdown();   // its destructor
#pragma once

namespace automation {

void LibraryStartup();
void LibraryShutdown();

}  // namespace automation
