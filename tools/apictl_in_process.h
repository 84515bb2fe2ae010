// apictl_in_process.h - the library's code in apictl's own process, for the
// commands that check a message here (spam-check, virus-scan).
//
// Started as libapi.so starts itself (api::StartModules: the locks, the
// anti-spam module with SRS and DomainKeys signing of queued mail, local and
// download delivery, attachments, anti-virus), then the installation loaded
// (api::InitLibrary); the engines are then set through the host interface
// (include/mshost.h), as any host sets them:
//
//   if (!apictl::StartInProcess("/srv/mailsuite")) ... cannot be read
//   MsHostSetAntiSpam(MSHOST_ANTISPAM_ACTIVE);
//
// Once per process: later calls answer what the first did. The library's
// shut-down steps run when apictl exits.
#pragma once

#include <string>

namespace apictl {

// True when the installation `install` is loaded in this process.
bool StartInProcess(const std::string& install);

}  // namespace apictl
