#include "automation/library.h"

#include "base/files/system_unit.h"
#include "delivery/lists/list_thread.h"
#include "net/service_mode.h"
#include "net/store_network.h"
#include "store/config/db_library.h"
#include "store/config/locks.h"
#include "store/log/log.h"

namespace automation {

void LibraryStartup() {
  // The processors the host was given (see api::StartModules).
  base::NoteHostCPUSet();
  net::InstallStoreNetwork();
  net::InitServiceFramework();
  // No srand: the library draws from generators of its own, and the C
  // library's sequence is the host's.
  store::CreateLocks(true);
  // The classes are registered by the first export that needs them: the
  // class tables are initialised after this constructor runs.
}

void LibraryShutdown() {
  // List threads that free themselves end before the code they run goes.
  delivery::WaitForListThreads();
  store::FlushLogs();
  store::CreateLocks(false);
}

void LibraryUnload() {
  if (store::IsDBLibraryLoaded()) store::UnloadDBLibrary();
}

}  // namespace automation
