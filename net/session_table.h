// session_table.h - the process's table of live sessions.
//
// Every connection of a mail client thread registers an entry (who is
// connected, since when, for which service, bytes moved, last command and
// reply, a status text) and ends it when it closes; the log writer adds one
// short-lived entry per line of the first log kinds. Ended entries stay
// visible for 5 seconds, then their slots are reused in place. Nothing in
// this library reads the table; SessionSnapshot() is for tests and tools.
//
//   uint32_t id = net::RegisterSession("192.0.2.7:50123", "192.0.2.1:110",
//                                      net::kSessionPop3, this);
//   net::AddSessionBytes(id, 512);
//   net::SetSessionText(id, net::kSessionLastCommand, "USER anna");
//   net::SetSessionStatus(id, net::kSessionEndedOk, "");
//   net::EndSession(id);                                 // id is 0 now
//
// Policies:
// - Ids come from one process-wide 32-bit counter, raised before every new
//   entry (connections and log entries alike), so they keep rising and are
//   never reused; 0 is never an id (the counter skips it should it wrap),
//   and every update with id 0 or an unknown id changes nothing.
// - Texts are bytes (UTF-8 expected), stored cut to the field's capacity in
//   bytes without splitting a UTF-8 sequence (base::Utf8Cut).
// - The table is a process-wide array that grows by one slot when no slot is
//   free and never shrinks while the process runs. A slot is free when its
//   entry has ended (Expires not 0) and Expires is negative or already past.
//   An Expires more than 5 seconds ahead of now can only come from a clock
//   set back since the end; such a slot is free too, so a clock change does
//   not hold slots for hours.
// - Times are local day numbers read through the injectable clock
//   (base::LocalNow()).
// - Thread-safe: every operation runs entirely under store::lkGeneral and,
//   in addition, under a private mutex, so the table is race-free even while
//   the store's locks are switched off. Callers may hold lkGeneral. No
//   operation throws; an allocation failure leaves the table as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/date_time.h"

namespace net {

// Field capacities in bytes.
inline constexpr size_t kSessionAddressCapacity = 31;  // RemoteAddress, LocalAddress
inline constexpr size_t kSessionLineCapacity = 63;     // LastReply, LastCommand
inline constexpr size_t kSessionInfoCapacity = 123;    // Info
// How long an ended entry stays visible.
inline constexpr int kSessionLingerSeconds = 5;

// Kind of a connection; log entries carry their log kind instead.
inline constexpr uint8_t kSessionPop3 = 1;
inline constexpr uint8_t kSessionImap = 2;

// Status: 0 while the session runs; the client threads set 1 or 2 at the end.
inline constexpr uint8_t kSessionRunning = 0;
inline constexpr uint8_t kSessionEndedOk = 1;
inline constexpr uint8_t kSessionEndedError = 2;

// System: 0 for connections, 1 for log entries.
inline constexpr uint8_t kSessionConnection = 0;
inline constexpr uint8_t kSessionLogEntry = 1;

// Which text SetSessionText sets.
inline constexpr int kSessionLastCommand = 0;
inline constexpr int kSessionLastReply = 1;
inline constexpr int kSessionInfo = 2;

// The remote address of every log entry.
inline constexpr std::string_view kSessionSystemAddress = "SYSTEM";

// One slot of the table. An in-memory record: it is never stored or sent.
struct SessionRecord {
  uint8_t status = kSessionRunning;
  base::DateTime started = 0;  // the moment of registration
  base::DateTime expires = 0;  // 0 while running; end + 5 s once ended
  uint32_t id = 0;
  uint32_t thread_id = 0;  // kernel thread id of the registering thread; 0 for log entries
  uint8_t system = kSessionConnection;
  uint8_t kind = 0;
  uint32_t bytes = 0;           // sent and received; stays at 0xFFFFFFFF once reached
  std::string remote_address;   // at most 31 bytes; "SYSTEM" for log entries
  std::string local_address;    // at most 31 bytes
  std::string last_reply;       // at most 63 bytes
  std::string last_command;     // at most 63 bytes
  std::string info;             // at most 123 bytes: account name or status text
  const void* owner = nullptr;  // token of the registering thread object; null for log entries

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

// Registers a running entry: raises the id counter, takes the first free
// slot or appends one, and fills it with the new id, Started = now, the two
// addresses cut to 31 bytes, the calling thread's id, `owner`, `kind` and
// `system`, Expires 0, Bytes 0, empty texts and status 0. Returns the new id
// (never 0); returns 0 and leaves the table unchanged when memory runs out.
uint32_t RegisterSession(std::string_view remote, std::string_view local, uint8_t kind, const void* owner,
                         uint8_t system = kSessionConnection);

// Index (0-based) of the first free slot; -1 when there is none. The index
// describes the table at the moment of the call; hold lkGeneral (with the
// store's locks switched on) around the call and its use to keep it so.
int FindFreeSession();

// Index of the entry with `id` (ended entries included until their slot is
// reused); -1 when there is none, and always for id 0. Same lifetime as above.
int FindSession(uint32_t id);

// Adds `count` to the entry's byte count, which stops at 0xFFFFFFFF instead
// of wrapping. An unknown id changes nothing.
void AddSessionBytes(uint32_t id, uint32_t count);

// Sets one text of the entry: the text is trimmed (bytes 0..32 at both ends),
// cut before its first line feed, trimmed again and cut to the field's
// capacity. `which` is kSessionLastCommand (63 bytes), kSessionLastReply
// (63) or kSessionInfo (123); any other value, and an unknown id, change
// nothing.
void SetSessionText(uint32_t id, int which, std::string_view text);

// Sets the entry's status; when `text` is not empty it also sets Info as
// SetSessionText(id, kSessionInfo, text) does (an empty text keeps Info).
// An unknown id changes nothing.
void SetSessionStatus(uint32_t id, uint8_t status, std::string_view text);

// Ends the entry: Expires = now + 5 s, after which its slot may be reused.
// `id` is set to 0 in every case, so the caller's handle is spent; an
// unknown id changes nothing in the table.
void EndSession(uint32_t& id);

// Adds the entry of one log line: raises the id counter, takes a free slot
// or appends one, and fills it with the new id, Started = now,
// RemoteAddress "SYSTEM", empty LocalAddress, thread id 0, no owner, `kind`,
// System 1, Expires = now + 5 s (born ended), Bytes 0, empty LastCommand and
// LastReply, Info = `text` cut to 123 bytes (not trimmed), and `status`.
// Does nothing when memory runs out.
void AddSystemSessionEntry(uint8_t kind, uint8_t status, std::string_view text);

// A copy of every slot, free ones included, in table order; empty when
// memory runs out. For tests and tools; the copy does not follow later
// changes.
std::vector<SessionRecord> SessionSnapshot();

}  // namespace net
