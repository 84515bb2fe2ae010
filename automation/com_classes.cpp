// The automation server's class table.
#include "automation/com_classes.h"

#include "automation/im_message.h"
#include "automation/mailer.h"
#include "automation/tdp.h"

namespace automation {

void EnsureClassesRegistered() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until all three classes are in. If a
  // registration throws, the flag stays unset and the next call runs the whole list again.
  std::call_once(once, [] {
    platform::RegisterClass(kMailerClass);
    platform::RegisterClass(kIMMessageClass);
    platform::RegisterClass(kTDPClass);
  });
}

}  // namespace automation
