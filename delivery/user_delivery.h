// user_delivery.h - delivery of one message to one user account: limits
// and quota warnings, statistics, per-user tags, the envelope header, the
// spam folder, storing (flat or folder form), forwards, copies and the
// automatic reply.
//
// Local delivery (DeliverToAccount) calls DeliverToUser for a user account,
// or DeliverToEnvelopeMailbox when the account's mailbox keeps the envelope
// lines. Every edit of the message for this recipient (tags, envelope
// header, subject without the spam tag) is made on a temporary copy that is
// deleted before the call returns; conn.message_file names the original
// again afterwards, so other recipients see it unchanged.
//
//   bool stored = delivery::DeliverToUser(conn, account, "<ann@example.com>", state);
//
// Policies: the account record is only read. "flags.dat" (the quota
// warning flag) is read, decided on and rewritten under one hold of the
// mailbox folder's flock (no lock of store/config/locks.h held), so concurrent
// deliveries, in this process or in others, send one warning per
// crossing; it is replaced crash-safe. Nothing throws.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/connection.h"
#include "store/accounts/account_record.h"
#include "store/domains/domains.h"

namespace delivery {

// Delivers the message of `conn` to the user `account` at `address` (in
// angle brackets); `state` is the recipient's state byte (2 spam, 3
// genuine). False when storing into the mailbox failed (flat or folder
// form); true otherwise, also when the message was refused by a limit (the
// sender then got the rejection notice) or was not to be stored. A forward
// that could not be made (a full queue folder) is logged and leaves the
// result as it is: when the message then reached nothing for the account,
// the recipient is refused; the sender of an envelope recipient gets one
// failure notice as its NOTIFY words allow (FailureNoticeAsked), about
// the refused recipient, or else about the forward targets that failed.
bool DeliverToUser(Connection& conn, const store::UserRecord& account, std::string_view address, uint8_t state);

// An account whose mailbox keeps the envelope lines: after the limits,
// forwards and copies, a new ".tmp" file in the mailbox holds "From: " +
// sender, "To: " + the current recipient and the message. False when that
// file could not be written whole (nothing is then left of it). A forward
// that failed is reported as by DeliverToUser for the account at
// `address`.
bool DeliverToEnvelopeMailbox(Connection& conn, const store::UserRecord& account, std::string_view address);

// The limits of the account for the message of `conn`: the mailbox and
// domain quotas and the message size limit. True when the message fits
// (a quota warning may be sent); false after the rejection notice for the
// cause that stopped it was sent.
// `mailbox_dir`, when not -1, is the account's mailbox folder open already;
// `mailbox_status` gets its status when the quota's look read one.
bool CheckQuota(Connection& conn, const store::UserRecord& account, int mailbox_dir = -1,
                std::optional<struct stat>* mailbox_status = nullptr);

// Whether a message of `size` bytes is within the account's message size
// limit (KB; with none and setting 160 on, the domain's, from
// `domain_record` or read for `domain`). With `no_size`, false whenever a
// limit applies.
bool MessageSizeAllowed(const store::UserRecord& account, int64_t size, std::string_view domain, bool no_size,
                        const store::DomainRecord* domain_record);

// Sends the mailbox quota warning once per crossing of `threshold` percent
// (at most 100) by `percent`, to the account's primary alias @ `domain`
// and the account's extra warning address.
void CheckQuotaWarning(Connection& conn, const store::UserRecord& account, int threshold, std::string_view domain,
                       int percent);

// "flags.dat": with `write`, replaces `file` with the decimal `value`;
// otherwise whether its first line is the number 1. The caller holds the
// mailbox folder's flock (CheckQuotaWarning).
// Errors: a read gives false, a write is ignored (the result is false).
bool QuotaFlagFile(std::string_view file, bool write, int value);

// The quota warning (mailbox or domain) from the bounce sender to `to`
// (a ";" list), delivered from "<>"; `parent` (may be null) gives the depth.
// Written From the server's bounce address, it is the server's mail,
// written for the primary domain (Connection::written_for) whatever the
// domain of the mailbox it is about.
void SendQuotaWarning(const Connection* parent, std::string_view to, bool mailbox_warning);

}  // namespace delivery
