#include "automation/library.h"

#include <cstdlib>
#include <ctime>

#include "delivery/lists/list_thread.h"
#include "net/service_mode.h"
#include "store/locks.h"
#include "store/log.h"

namespace automation {

void LibraryStartup() {
  net::InitServiceFramework();
  std::srand(static_cast<unsigned>(std::time(nullptr)));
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

}  // namespace automation
