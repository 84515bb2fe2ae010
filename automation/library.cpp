#include "automation/library.h"

#include <cstdlib>
#include <ctime>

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
  store::FlushLogs();
  store::CreateLocks(false);
}

}  // namespace automation
