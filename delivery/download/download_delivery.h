// download_delivery.h - delivery of the messages that the POP3 and IMAP
// client threads fetch for remote accounts.
//
// For every downloaded message the client thread calls
// DeliverDownloadedMessage: it finds who the message is for (header rules,
// Received "for" addresses, To and Cc, display names, the account's ".rt"
// route file and ".dom" domain map, alias and backup domains), runs the
// content checks (download_checks.h), and then delivers it locally or
// queues it, or stores it into the target account's mailbox folder (IMAP
// accounts keep the remote folder as a sub-folder; migrated accounts store
// everything). The client thread learns what became of the message: only
// kFailed keeps it on the server.
//
//   delivery::InstallDownloadDelivery();          // at library start
//   ...                                           // the client threads call it:
//   net::DownloadResult r = net::Downloads().DeliverDownloadedMessage(conn, find, net::RunMode::kDownload);
//
//   std::vector<std::string> fors = delivery::ReceivedForAddresses(all_received_headers);
//   delivery::Resolution res = delivery::ResolveRecipients(file, account, true, net::RunMode::kDownload);
//
// Policies for the whole file:
// - Texts are bytes (UTF-8); address and domain comparisons ignore ASCII
//   case. Header values come from the message file (first occurrence
//   unless said otherwise), decoded (RFC 2047) where they are addresses.
// - The resolved recipient list has no length bound (no cut at 255
//   bytes); the number of candidate items taken from one message is
//   bounded by DownloadLimits::max_candidates, the side files by
//   max_side_file_bytes (a longer file counts as missing).
// - Names that become paths (the account's mailbox, the IMAP folder) pass
//   the confinement helpers: a name that would leave the mail folder
//   stores nothing and the message stays on the server (kFailed).
// - The message file belongs to DeliverDownloadedMessage: on every result
//   but kFailed it has been moved into a mailbox or removed.
// - Runs on the client thread that fetched the message; the connection is
//   that thread's. The migration steps are reached through MigrationSteps.
//   Nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/mailbox_client.h"
#include "store/domains/remote_accounts.h"

namespace delivery {

struct DownloadLimits {
  size_t max_candidates = 4096;           // recipient items read from one message
  size_t max_side_file_bytes = 1u << 20;  // ".hdr", ".rt" and ".dom" files
};

// The "for" addresses of Received headers. `headers` is the text of every
// Received header, each (its name and its lines) ended by the byte 255 (as
// base::GetFileHeader kAll gives them). Per header, in lower case with CR
// removed and LF and TAB turned into blanks: the text after the first
// "for " up to the first ";", trimmed and without its angle brackets, when
// it holds "@". In header order.
std::vector<std::string> ReceivedForAddresses(std::string_view headers);

// The items of a candidate list: "," counts as ";"; per item the first
// CR LF is removed, the item trimmed; empty items are skipped. At most
// `max` items.
std::vector<std::string> CandidateItems(std::string_view list, size_t max);

// The display name of an item: the text before the first "<" (the whole
// item without one), double quotes removed, trimmed.
std::string DisplayNameOf(std::string_view item);

// One line of a ".rt" route file.
struct RouteLine {
  std::string pattern;  // lower case, leading "@" dropped
  std::string target;   // trimmed
  uint32_t flags = 0;   // bit 1: only for existing local accounts
};
// The line without its comment, or nullopt when it holds no "=" (or
// nothing is left).
std::optional<RouteLine> ParseRouteLine(std::string_view line);
// Whether `line` applies to `address` (bare, lower case); when it does,
// the new address: the target with "%%alias%%" and "%%domain%%" (any case)
// replaced by the address's local part and domain; a domain target (no
// "@") keeps the local part, a leading "@" is dropped unless the target
// holds "%%". `is_local_account` answers bit 1 and is asked at most once.
std::optional<std::string> ApplyRouteLine(const RouteLine& line, std::string_view address,
                                          const std::function<bool()>& is_local_account);

// Rewrites `address` (bare) by the first matching line of the route file
// `route_file` (native path); true when one matched. A missing, unreadable
// or too large file changes nothing.
bool ApplyRecipientRoutes(std::string& address, const std::string& route_file, const DownloadLimits& limits = {});
// Rewrites the domain of `address` (bare) by the first line of the domain
// map `map_file` whose domain equals it (any case); an empty new domain
// means `default_domain`. True when a line matched.
bool ApplyDomainMap(std::string& address, const std::string& map_file, std::string_view default_domain,
                    const DownloadLimits& limits = {});

// Who a downloaded message is for.
struct Resolution {
  std::string sender;        // "<address>" from Reply-To or From, "<>" without
  std::string peer_address;  // the first Received line's "[address]" when it is an IP address
  std::string recipients;    // the resolved list R, each item + ";"
  bool matched = false;      // some item reached a local account or a served domain
  std::string route_host;    // a domain served by another host: the host
  std::string message_for;   // the bare candidate addresses, each + ";" (the log line)
};

// Steps 2 to 6 of the delivery: the sender, the peer address and, with
// `resolve`, the recipients of the message file `message_file` for the
// remote account `account` in run mode `mode`.
Resolution ResolveRecipients(const std::string& message_file, const store::RemoteAccountRecord& account, bool resolve,
                             net::RunMode mode, const DownloadLimits& limits = {});

// What the delivery of a downloaded message reaches of account migration.
// The defaults are the migration module's (delivery/download/migration.h:
// CountMigratedMessage, FinishMigratedAccount); tests install recording
// steps (SetMigrationSteps).
class MigrationSteps {
 public:
  virtual ~MigrationSteps() = default;
  // One more message handled by the first pass of a migrated account.
  virtual void CountMigratedMessage() {}
  // The end of a migration pass of the client thread.
  virtual void FinishMigratedAccount(const net::ClientConnection& connection, net::RunMode mode) {
    (void)connection, (void)mode;
  }
};
// Installs `steps` (nullptr restores the defaults); returns the previous
// one. Install before client threads run; keep it alive until they ended.
MigrationSteps* SetMigrationSteps(MigrationSteps* steps);

// The local folder of the account's download target: the mailbox (account
// byte 1568: below the mail folder; an absolute one only inside it) and,
// for an IMAP account, the current IMAP folder (connection.imap_folder,
// "\" or "/" separated) below it; stored form with a trailing "\". A
// folder too long for a message file's stored path (255 bytes) to fit
// keeps its first bytes, "#" and the MD5 of its whole name in hexadecimal,
// as long as fits: the same folder for the same name on every run.
// kUnsafePath when a name would leave the mail folder; kNotFound when the
// mailbox is empty or no mail folder is set; kInvalidArgument when the
// mailbox leaves no room for a folder.
// `mailbox_out` and `below_out`, when given, receive the download mailbox's
// folder (native) and the folder's part below it (native, "" for itself).
base::Result<std::string> DownloadFolder(const net::ClientConnection& connection, std::string* mailbox_out = nullptr,
                                         std::string* below_out = nullptr);

// Zeroes the spam verdict of the connection (before each message).
void ResetDownloadState(net::ClientConnection& connection);

// Delivers, stores or drops the downloaded message `connection.file_name`
// (the flat form the client threads write; a folder-form ".imap" file is
// read through a flat copy). `resolve` asks for
// the recipients to be found in the message (Mode kMigrate always does).
// Modes kMigrate and kMigrateFinal count the message in
// connection.migrated_count.
// kDelivered: delivered or queued to its recipients; kStored: stored into
// the download folder (the copy address may have got it too); kDropped: a repeated Message-Id, or refused by a check
// (the sender gets a notice), a virus, deleted or held by a check; kFailed:
// the delivery, the store or the working copy failed, a name would leave
// the mail folder, or the message has no recipient and the account no
// target. On kFailed the file is left for the caller to remove; on every
// other result it is gone.
net::DownloadResult DeliverDownloadedMessage(net::ClientConnection& connection, bool resolve, net::RunMode mode);

// Makes this module the client threads' message delivery
// (net::SetDownloadDelivery); the libraries call it at start.
void InstallDownloadDelivery();

}  // namespace delivery
