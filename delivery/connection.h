// connection.h - the delivery context: one message with its envelope on its
// way through delivery, and the small operations every delivery road uses.
//
// Every road that delivers a message (challenge release, list distribution,
// downloaded mail, forwards, copies, routes, notices and replies) builds a
// Connection, fills the envelope, hands it to local delivery and resets it.
// The operations here build the recipient list and the per-recipient
// delivery-status array, reset a context (deleting or keeping the message
// file it owns), make message ids, write the Received line and the head of
// a system message, and edit the header of the message file.
//
//   delivery::Connection conn;
//   conn.message_file = path;                     // stored or native form
//   conn.sender = "<owner@example.com>";
//   delivery::SetRecipients(conn, "ann@example.com; <bob@example.org>");
//   bool ok = delivery::DeliverTo(conn, "ann@example.com", false);
//   delivery::ResetConnection(conn, true);        // lists only: the file stays
//
// Policies for the whole file:
// - Texts are byte strings (UTF-8). Short fields keep the capacities of the
//   context record (kSenderCapacity and the others); the operations here cut
//   what they store without splitting a UTF-8 sequence. The recipient list
//   has no length limit.
// - A value written into a header line (HELO name, From, To, Subject, a
//   field edit) has every CR, LF and NUL replaced by a blank first, so no
//   value can end a line or add a field.
// - A context belongs to the thread that built it; nothing here shares one.
//   NewMessageId is the only operation with process-wide state (the last
//   id's second and millisecond part, guarded by a mutex of its own, not by
//   lkGeneral). Nothing throws; failures show in results only.
// - File names are in the stored ("\") or native form; every file-system
//   call goes through base::NativePath.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/text_out.h"
#include "net/spam_verdict.h"
#include "store/accounts/account_record.h"

namespace net {
class CustomWinSocket;
}

namespace delivery {

// Capacities of the short fields, in bytes.
inline constexpr size_t kSenderCapacity = 127;
inline constexpr size_t kHeloNameCapacity = 63;
inline constexpr size_t kMessageFileCapacity = 255;
inline constexpr size_t kMessageIdCapacity = 31;
inline constexpr size_t kPeerAddressCapacity = 127;
inline constexpr size_t kEnvIdCapacity = 127;
inline constexpr size_t kRetCapacity = 31;
inline constexpr size_t kListFileCapacity = 127;
inline constexpr size_t kVirusNameCapacity = 63;
inline constexpr size_t kNotifyCapacity = 127;
// The longest recipient item a recipient list may hold.
inline constexpr size_t kRecipientItemCapacity = 255;

// Nesting depth at which a nested delivery does nothing.
inline constexpr uint16_t kMaxDeliveryDepth = 32;

// The peer connection of an SMTP session, as far as delivery asks it.
class PeerSocket {
 public:
  virtual ~PeerSocket() = default;
  // The peer's address; "" when it cannot be read.
  virtual std::string RemoteAddress() = 0;
  // This end's address; "" when it cannot be read.
  virtual std::string LocalAddress() = 0;
};

// A PeerSocket over a socket of the networking layer. The socket must
// outlive the adapter.
class WinSocketPeer final : public PeerSocket {
 public:
  explicit WinSocketPeer(net::CustomWinSocket& socket) : socket_(socket) {}
  std::string RemoteAddress() override;
  std::string LocalAddress() override;

 private:
  net::CustomWinSocket& socket_;
};

enum class ConnectionState : uint8_t {
  kIdle = 0,
  kOwnsTemporaryFile = 3,  // the message file is a temporary file of the context
  kReady = 4,              // set by SetRecipients; local delivery acts only now
};

// Per-recipient delivery-status request and state.
enum class RecipientState : uint8_t {
  kNone = 0,
  kHeldByChallenge = 1,  // local delivery skips the recipient
  kSpam = 2,
  kGenuine = 3,
};

struct RecipientDsn {
  std::string notify;  // the NOTIFY words of the RCPT command, at most kNotifyCapacity
  uint8_t state = 0;   // a RecipientState value
};

// Kinds of SetRecipientDsn/GetRecipientDsn.
enum class DsnKind : int { kNotify = 0, kState = 1 };

// Virus status bits. "Clean" (8) is set only when every part of the
// message that had bytes was examined by an engine or external scanner and
// none found a virus; "scanned" (1) with it, with "infected" (2), when
// some part was examined, when the scan found nothing to examine while an
// engine or scanner was there to ask, or when the message could not be
// read. A message nothing examined keeps neither: it was not scanned.
inline constexpr uint8_t kVirusScanned = 1;
inline constexpr uint8_t kVirusInfected = 2;
inline constexpr uint8_t kVirusPasswordProtected = 4;
inline constexpr uint8_t kVirusClean = 8;

// The outcome of the virus scan of a message (antivirus::ScanMessage).
// Only kRefused keeps a message from being delivered; a message that was
// not scanned (or whose scan failed) goes on without the clean bit.
enum class VirusScanOutcome : uint8_t {
  kNotScanned = 0,  // scanning does not apply, or not every part was examined (nothing found)
  kClean,           // every part examined, no virus: status bit 8
  kCleaned,         // infected, and every infected part was replaced or repaired
  kRefused,         // infected and not cleaned: must not be delivered
  kFailed,          // the message could not be read, or there was no work folder
};
// "not scanned", "clean", "infected and cleaned", "infected and refused",
// "failed": the outcome as the log and the host tool write it.
std::string_view VirusScanOutcomeText(VirusScanOutcome outcome);

// The virus verdict of a message, as one value: what the scan of the
// context's message answered, the status bits it set and the virus it
// named. antivirus::ScanMessage fills it; content filters read the bits
// (VirusStatusMatches), templates the name ("%%VirusName%%").
struct VirusVerdict {
  VirusScanOutcome outcome = VirusScanOutcome::kNotScanned;  // the last scan's answer
  uint8_t status = 0;  // kVirus... bits, only ever added during a scan (antivirus::SetVirusStatus)
  std::string name;    // the virus found, at most kVirusNameCapacity bytes
};

// The delivery context. A default-constructed context is idle and empty.
// Copying is allowed (nested deliveries copy what they need by hand).
struct Connection {
  ConnectionState state = ConnectionState::kIdle;
  std::string sender;     // envelope sender in angle brackets; "<>" for system messages
  // Set only when the library wrote this message itself: the local domain
  // it was written for, as the writer decides it (an automatic reply: the
  // domain of the account that replies; what the server writes From its
  // bounce address, such as a delivery notice, a quota warning or a
  // rejection notice, and a virus report: the primary domain). DomainKeys
  // signs such a message, even with the null sender, only when the domain
  // of its Sender (else From) is this one: a From a template or an account
  // field wrote for another domain leaves it unsigned. Nothing a message
  // or a peer carries sets it, and nested contexts (routes, copies) do not
  // inherit it.
  std::string written_for;
  std::string helo_name;  // HELO/EHLO name, or the target host(s) with route_to_host
  bool authenticated = false;
  bool local_sender = false;  // sender_account is valid
  bool outgoing = false;
  bool trusted_ip = false;
  bool non_user_recipient = false;
  store::UserRecord sender_account{};
  bool envelope_in_file = false;  // the file starts with queue envelope lines
  std::string message_file;       // full path of the message file
  int32_t message_size = 0;
  bool extended = false;       // EHLO: "ESMTP" in the Received line
  bool route_to_host = false;  // the queue envelope gets "Host: " + helo_name
  uint16_t recipient_count = 0;
  std::string recipients;  // each address in angle brackets followed by ";"
  uint16_t current_recipient = 0;
  std::vector<RecipientDsn> recipient_dsn;
  uint16_t depth = 0;
  // The lowest depth at which a delivery of this context refused its
  // recipient (a limit, an unknown address dropped, the work bound); 0 for
  // none. Local delivery sends no success notice for such a recipient.
  uint16_t refused_depth = 0;
  // Items of the last SetRecipients list that name no deliverable address
  // (longer than kRecipientItemCapacity, or nothing left once normalised),
  // each followed by ";". Local delivery refuses them with a failure notice.
  std::string refused_recipients;
  PeerSocket* socket = nullptr;  // not owned; never released by the context
  std::string message_id;        // set by BuildReceivedHeader with a context
  bool downloaded = false;       // peer_address is valid
  std::string peer_address;
  std::string env_id;
  std::string ret;
  bool keep_file = false;  // reset keeps an owned file and writes its sidecar
  net::SpamVerdict spam;  // the anti-spam verdict, the spam and genuine marks
  bool record_dead_addresses = false;
  std::string list_file;
  std::string list_check_address;
  VirusVerdict virus;
  bool secure = false;  // TLS: "(SSL)" in the Received line
};

// The text with every CR, LF and NUL replaced by a blank: the form of any
// value written into a header line.
std::string HeaderSafe(std::string_view value);

// Makes the ";"-separated `list` the recipient list of `conn`: env_id, ret
// and keep_file are cleared, recipient_dsn emptied; each item, trimmed and
// reduced by base::NormalizeAddress to the address in angle brackets, is
// appended with ";" unless it is "<>" (empty items give "<>"), and counted.
// An item that is not empty but longer than kRecipientItemCapacity, that
// is not "<>" itself yet normalises to "<>", or whose address is no single
// mailbox (IsEnvelopeMailbox: "a@r.org, b@s.org"), goes to
// refused_recipients instead (cut to kRecipientItemCapacity, without line
// breaks).
// The count saturates at 65535 (items past it are still in the text). The
// state becomes kReady, also for an empty list.
void SetRecipients(Connection& conn, std::string_view list);

// Releases the lists (recipients, their count stays, recipient_dsn). With
// `lists_only` that is all. Otherwise, in state kOwnsTemporaryFile the
// message file is deleted, or kept with its sidecar (WriteRecipientSidecar)
// when keep_file is set; then the envelope, the session facts that belong
// to one message, the spam verdict and the virus verdict's outcome and
// status are cleared. helo_name, authenticated, trusted_ip,
// non_user_recipient, sender_account, current_recipient, socket,
// message_id, downloaded, peer_address, list_check_address and the virus
// verdict's name keep their values.
void ResetConnection(Connection& conn, bool lists_only);

// Writes `file_name` + ".dat": the recipient count in decimal and the
// recipient text, each line ended by CR LF, replacing the file crash-safe.
// False when it could not be written (nothing is then changed).
bool WriteRecipientSidecar(const Connection& conn, std::string_view file_name);

// `text` with a second "." before every line that starts with "." (the
// first line too; lines end at LF): the flat message form of text lines,
// in which no line of the text can end the message early.
std::string DotStuffLines(std::string_view text);

// Sets the NOTIFY text (kNotify, cut to kNotifyCapacity) or the state byte
// (kState) of recipient `index`. An empty value for an index past the end
// changes nothing; otherwise the array grows to index + 1 entries (new ones
// empty, state 0). Negative indexes and other kinds do nothing.
void SetRecipientDsn(Connection& conn, int index, DsnKind kind, std::string_view value);
void SetRecipientDsn(Connection& conn, int index, DsnKind kind, uint8_t state);
// The NOTIFY text of recipient `index`, "" past the end.
std::string GetRecipientDsnNotify(const Connection& conn, int index);
// The state byte of recipient `index`, 0 past the end.
uint8_t GetRecipientDsnState(const Connection& conn, int index);

// Item `index` (from 0) of a ";"-terminated list: the text after the
// index-th ";" up to the next ";". A non-empty list without any ";" gets
// one appended (the caller's text changes). "" when the item is not
// followed by ";", is empty, or does not exist. Items are not trimmed.
std::string ListItem(std::string& list, int index);

// "From: " gives the sender, "To: " the current recipient (ListItem);
// any other field name the value of that field of the message file (first
// occurrence, unfolded, trimmed). "" when absent or unreadable.
std::string GetConnectionField(Connection& conn, std::string_view name);

// The peer address: the socket's remote address when there is a socket,
// peer_address of a downloaded message, else "".
std::string GetPeerAddress(const Connection& conn);

// A new message id of eight characters: three letters and five digits from
// the current UTC time. Two ids made in one second get different digits
// (the millisecond part moves on past the last one given), up to a thousand
// ids per second.
std::string NewMessageId();

// The Received line ("Received: from ... by ... with ... id ...", folded,
// ended by CR LF). `socket` and `conn` may be null. helo_name and
// for_address are cut to 127 bytes and made header-safe; a for_address
// that is not empty and holds no ";" gets a "for <address>;" part. With a
// context its message_id is set to the new id and its protocol facts
// (authenticated, extended, secure) choose the protocol word.
std::string BuildReceivedHeader(PeerSocket* socket, std::string_view helo_name, std::string_view for_address,
                                Connection* conn);

// The "Message-Id: " value of a system message: "<" + the DOS date-time
// number + "." + the process id + "." + a running counter + "@" + server
// name + ">". Never repeats within a process, nor across processes.
std::string SystemMessageId();

// What a message the server makes on its own says of itself in its
// "Auto-Submitted: " field (RFC 3834 section 5): an answer to one message
// (an automatic reply, a rejection or delivery notice, a list-server
// report) or a message of the server's own (a warning, a notification, a
// moderation request).
enum class AutoSubmitted : uint8_t {
  kAutoGenerated,  // "auto-generated"
  kAutoReplied,    // "auto-replied"
};

// "auto-generated" or "auto-replied".
std::string_view AutoSubmittedText(AutoSubmitted kind);

// Writes the head of a system message to `out`: the Received line for
// `socket` (no HELO name, `to` as the for-address, no context), "Date: ",
// "From: ", "To: ", unless `no_message_id` a "Message-Id: " line,
// "Auto-Submitted: " with the text of `kind`, and unless `no_subject`
// "Subject: ". Every message the server makes on its own is marked so, that
// responders and list servers (this one too) never answer it. Values are
// made header-safe. False when `out` failed.
bool WriteMessageHeader(TextOut& out, std::string_view from, std::string_view to, std::string_view subject,
                        PeerSocket* socket, bool no_subject, bool no_message_id,
                        AutoSubmitted kind = AutoSubmitted::kAutoGenerated);

// Whether `address` (a bare envelope address, "local@domain", or one in
// angle brackets) is one mailbox as an envelope carries it: not empty, no
// comma, ";", blank or TAB outside a quoted local part, no CR, LF or NUL
// (other control bytes are shown escaped where it is written), and behind
// an obsolete source route ("@relay:" ...) the same of the mailbox. False for "a@r.org, b@s.org", "a@r.org b@s.org" and
// "<a@r.org>,<b@s.org>"; true for "\"ann smith\"@example.com".
bool IsEnvelopeMailbox(std::string_view address);

// Header edits through a new copy: a unique ".tmp" file in the temporary
// folder receives the edited message; then, when `delete_old`, the old file
// is deleted, and message_file names the copy. When no copy is written
// (unreadable file; a missing field that may not be added; a header past
// the reader's limits) nothing changes and false is returned.
// SetMessageHeader replaces the field (moving it to the end of the header),
// adding it when missing only with `add_if_missing`. Field and value are
// made header-safe.
bool SetMessageHeader(Connection& conn, std::string_view field, std::string_view value, bool delete_old,
                      bool add_if_missing);
bool RemoveMessageHeader(Connection& conn, std::string_view field, bool delete_old);
// Adds the field as the last header line.
bool AddMessageHeader(Connection& conn, std::string_view field, std::string_view value, bool delete_old);

// SetRecipients(conn, list), then local delivery of the message (deleting
// the message file afterwards when `delete_file`); its result.
bool DeliverTo(Connection& conn, std::string_view list, bool delete_file);

}  // namespace delivery
