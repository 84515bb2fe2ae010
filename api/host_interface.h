// host_interface.h - the core of the host interface (include/mshost.h): what
// a process that hosts the anti-spam and anti-virus engines sets, and the
// download of a remote account it runs.
//
// The exports of mshost.h (api/host_exports.cpp) are thin shims over these
// functions; apictl calls the same exports in its own process.
//
//   api::HostSetAntiSpam(MSHOST_ANTISPAM_ACTIVE);          // the engine scores
//   api::HostSetScanConfiguration(&scan);                   // scanners, extensions, byte 247
//   int32_t fetched = 0;
//   api::HostDownloadRemoteAccount(0, "127.0.0.1:1110", MSHOST_POP3, &fetched);
//   api::DownloadCounts counts;                              // delivered, refused, left on the server
//   api::HostDownloadRemoteAccount(0, "127.0.0.1:1110", MSHOST_POP3, &counts);
//
// Policies for the whole file:
// - Results and argument checks are those mshost.h documents; nothing
//   throws on bad input (an exception from below is left to the shims).
// - Thread-safe: the engine state is changed read-modify-write under one
//   mutex of this module, so two hosts' threads changing different
//   switches never undo each other; the scan configuration is replaced
//   whole (antivirus/external_scanners.h).
#pragma once

#include <cstdint>
#include <vector>

#include "include/mshost.h"
#include "net/download_ids.h"
#include "net/mailbox_client.h"
#include "store/domains/remote_accounts.h"

namespace api {

int32_t HostSetAntiSpam(int32_t flags);
int32_t HostGetAntiSpam();
int32_t HostReloadWordDatabase();
int32_t HostSetSpamCounter(MsHostSpamCounter counter, void* context);
int32_t HostHasSpamCounter();

int32_t HostSetScanConfiguration(const MsHostScanConfiguration* config);
int32_t HostGetScanSummary(MsHostScanSummary* out);
int32_t HostGetScanner(int32_t index, MsHostScannerInfo* out);
int32_t HostGetBlockedExtension(int32_t index, char* buffer, int32_t length);

int32_t HostDownloadRemoteAccount(int32_t index, const char* server, int32_t protocol, int32_t* downloaded);
// MsHostLastFailure: this thread's note of `kind` (base/failure_note.h).
int32_t HostLastFailure(int32_t kind, char* buffer, int32_t length);

// What one download did with the messages it fetched (net::MailboxClient):
// the last three count each message once by its outcome;
// MsHostDownloadRemoteAccount writes delivered + refused (the messages
// placed) into *downloaded.
struct DownloadCounts {
  int32_t fetched = 0;         // received whole
  int32_t delivered = 0;       // delivered, queued or stored into a mailbox folder
  int32_t refused = 0;         // not delivered by a check's verdict (virus, filter, rule, anti-spam
                               // action) or as a repeated Message-Id; removed from the server
  int32_t left_on_server = 0;  // what the server holds after the session ...
  bool left_exact = false;     // ... exactly; false: at least that many (not all could be counted)
};
// The download of MsHostDownloadRemoteAccount with its counts (all zero on
// every early result); `counts` may be null. apictl prints them. The
// download connects as the account's connection mode says
// (AccountConnMode); without a port in `server`, TLS from the first byte
// goes to port 995 (POP3) or 993 (IMAP), the others to 110 or 143.
int32_t HostDownloadRemoteAccount(int32_t index, const char* server, int32_t protocol, DownloadCounts* counts);

// The connection mode of a remote account (byte 1269, setting 247): 1 TLS
// from the first byte, 2 plain without TLS, anything else plain with TLS
// where the server offers it.
net::ConnMode AccountConnMode(const store::RemoteAccountRecord& account);

// Forgets the messages that downloads of remote account `index` from
// `server` (its host; a port is not needed) by `protocol` remember as ones
// that cannot be taken (net::ForgetPassedOver), so that the next download
// tries them again; `forgotten` (may be null) gets them. MSHOST_OK (also
// when none were remembered), MSHOST_BAD_ARGUMENT for no such account,
// server or protocol, MSHOST_NOT_INITIALISED, MSHOST_BUSY while a download
// of the account runs, MSHOST_FAILED when its id file cannot be read or
// rewritten (the error log says why; nothing is forgotten).
int32_t HostForgetPassedOver(int32_t index, const char* server, int32_t protocol,
                             std::vector<net::PassedOverItem>* forgotten);

}  // namespace api
