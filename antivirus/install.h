// install.h - puts the attachment code behind delivery's seam and the
// anti-virus engines behind the store's.
//
// Delivery reaches the attachments of a message (the template variable
// "%%AttachmentNames%%", the content filters' save and strip actions and
// their remove/replace-attachment conditions) only through
// delivery::AttachmentHooks; the management library installs this
// implementation when it starts.
//
//   antivirus::InstallAttachments();   // once, before messages are handled
//   antivirus::InstallAntivirus();     // the engines for settings 329-331 and %%VirusDBDate%%,
//                                      // and the virus scan of downloaded messages
//   antivirus::ShutDownAntivirus();    // at unload: the engine libraries go
//
// The installed object lives as long as the process; installing again is
// harmless. Thread-safe: the implementation keeps no state.
#pragma once

namespace antivirus {

void InstallAttachments();
// Installs the engines (engines.h) as store::Antivirus() and the message
// scan (message_scan.h) as delivery's virus scan of downloaded messages.
void InstallAntivirus();
// Shuts the engines down (DoneAntivirus).
void ShutDownAntivirus();

}  // namespace antivirus
