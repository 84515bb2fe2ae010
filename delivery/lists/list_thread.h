// list_thread.h - the distribution of one mailing-list message to the
// list's members, on a thread of its own.
//
// Mailing-list delivery hands its private copy of a message here; the
// thread reads the members (a members file, the accounts of one or every
// domain, the export of db.so or a user group), skips the poster, and
// delivers copies in batches of at most 100 recipients through local
// delivery. It can give every member a copy with a personal "To: " line,
// fill "{{name}}" placeholders from the member's personal fields, and cap
// the remote recipients per minute.
//
//   delivery::ListThreadParams p;
//   p.message_file = copy;                 // owned by the thread from now on
//   p.sender = conn.sender;
//   p.members_source = members_file;       // kind 0: the full path
//   p.domain = "example.com";
//   p.list = list_record;
//   { store::LockGuard g(store::lkGeneral); delivery::StartListThread(std::move(p)); }
//   ...
//   delivery::WaitForListThreads();        // before the code goes away
//
// Policies:
// - The thread works on its own copies: the message copy it was given and
//   a copy of the members file taken under lkListFiles when it is created
//   (after the list's removal file was applied). Both, and every other
//   temporary file it makes, are deleted when it ends, whatever happened.
// - A posting is never expanded with includes or commands: personal
//   values come from the member's fields ("{{name}}", URL-decoded) or from
//   template variables ("{{%%Name%%}}") expanded without "%%Include" and
//   "%%Exec". A value is written with its CR, LF and NUL replaced by
//   blanks, so it cannot end a line of the message or the message itself.
// - Pacing waits through base::CurrentClock() in one-second sleeps, so a
//   test clock makes the waits instant.
// - A member is one mailbox: a members line that names several is read as
//   its first (MemberAddress), and a member whose address is no single
//   envelope mailbox (IsEnvelopeMailbox), or is the list itself
//   (IsListItself), gets no copy.
// - Errors end the run quietly; deliveries already made stay made.
// - Threads are joined: WaitForListThreads returns when every thread has
//   ended and been joined (a later start joins those that ended before).
//   The library waits for them before it unloads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/connection.h"
#include "store/accounts/account_record.h"

namespace delivery {

// At most this many recipients go into one delivery.
inline constexpr uint16_t kListBatchSize = 100;

struct ListThreadParams {
  std::string message_file;    // the thread's own copy; deleted when the run ends
  std::string sender;          // the poster's envelope sender
  std::string members_source;  // kind 0 (and 1-4): the members file; 5: the database source; 6: the group name
  std::string domain;          // the list's domain
  uint16_t depth = 0;
  store::UserRecord list{};
  bool is_spam = false;
  bool digest_run = false;   // deliver to digest members only
  bool all_members = false;  // deliver to every member whatever its flags
};

// One prepared distribution: the creation steps done (removals applied,
// members copied). Move-only through the unique temporary files it owns.
struct ListDistribution {
  ListThreadParams params;
  std::string members_source;  // the thread's own members copy (kinds 0-4), or the source text (5, 6)
  std::string list_file;       // where dead addresses go ("" when not recorded)
  bool personalise = false;
  bool account_members = false;
};

// The creation steps on the caller's thread: applies the list's removal
// file (ProcessMemberRemovals; for kind 5 through db.so), copies the
// members file of kinds 0-4 to a new temporary file, and decides the
// dead-address file. A failure to copy leaves an empty source: the run
// then delivers nothing (and still deletes the message copy).
ListDistribution PrepareListDistribution(ListThreadParams params);

// The thread body: every pass over the members, the batches, the cleanup.
// Runs on the calling thread; used by the list thread and by tests.
void RunListDistribution(ListDistribution& run);

// PrepareListDistribution, then RunListDistribution on a new thread of the
// library's own that first takes and releases lkGeneral (so it starts only after
// its creator has left the lock). The caller should hold lkGeneral. False
// when no thread could be started (the temporary files are then deleted).
bool StartListThread(ListThreadParams params);

// Waits until every list thread has ended, and joins them.
void WaitForListThreads();

// The personal fields named in the message: the trimmed names between
// "{{" and "}}" of every line that holds both, in order, each once; names
// longer than 255 bytes are left out. Empty when the file cannot be read.
std::vector<std::string> CollectPersonalFields(std::string_view message_file);

// The value of placeholder `name` for one member: with "%%" in the name,
// the name expanded (ExpandVariables, no includes or commands) for the
// member's delivery `conn`; otherwise the value of `name` (ASCII case
// ignored) in `fields` ("&name=value&..."), URL-decoded with "+" as a
// blank; "" when absent. CR, LF and NUL come out as blanks.
std::string PersonalFieldValue(Connection& conn, std::string_view fields, std::string_view name);

// Writes a copy of `message_file` (new unique ".tmp" file in the temporary
// folder) in which every "{{name}}" of `names` (exact case) is replaced by
// its value (PersonalFieldValue). True with `new_file` set on success;
// false when the file cannot be read or the copy not written (nothing is
// left behind).
bool PersonaliseMessage(Connection& conn, std::string_view message_file, const std::vector<std::string>& names,
                        std::string_view fields, std::string& new_file);

}  // namespace delivery
