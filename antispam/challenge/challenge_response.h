// challenge_response.h - challenge-response: mail from senders a local
// owner does not know yet is held in a challenge folder until the sender
// confirms a code, or an administrator authorises the folder; mail a local
// user sends makes its remote recipients trusted.
//
//   bool withhold = false, refuse = false;
//   if (!antispam::CheckChallenge(conn, withhold, refuse, false)) return;  // held
//   ...
//   antispam::AuthorizeChallenge(folder, "abcd-2fgh", false);  // the typed code
//   antispam::TrustOutgoingRecipients(outgoing_conn);
//
// Sender states live in db.so (the "spam.dat" key SpamChallengeConnection
// names the database, handed over as stored; a text over 255 bytes fails
// every call instead of naming another database). A state's first
// character: "0" spam, "1" genuine, "2" challenged (also any other
// character), "3" refused, "4" withheld.
//
// Files: spam folder + "challenge\" + folder name + "\" holds
// "challenge.dat" (one 1024-byte record: sender, owner, code, peer address,
// each a length byte and up to 255 bytes) and per held message a pair
// NAME.tmp (the message) and NAME.dat (its envelope: sender, recipient list,
// recipient count, CR LF lines). The ".dat" is written after the ".tmp",
// crash-safe, so a pair counts only once its envelope exists. Folder names
// made here are 32 lower-case hexadecimal digits from getrandom; a name
// from a caller is cleaned (every "\" and "/" removed, ".." made "." until
// none is left) and refused when that leaves "" or "."; every path goes
// through base::ConfinedPath below the challenge root, every removal
// through base::DeleteTreeConfined.
//
// Processes and threads: the store is shared by every process that loads
// the library, so it is changed under holds that span processes: flocks of
// lock files in "challenge.locks" beside the root (64 for folders, 64 for
// sender and owner pairs, chosen by a hash of the name; two names of one
// file only wait for each other). Holding into a folder, releasing it, removing
// it and the sweep of it exclude each other: a release delivers each held
// message once and answers true in one caller only, and a hold that comes
// during a release is released with it or finds the sender released. The
// look-up, hold and store of one sender and owner are one step under the
// pair's hold, so two first messages of one sender share one folder, and a
// new folder's state "2" and then its record are written under the
// folder's hold: no other process sees the record without its state. Lock order: pair, folder, the account store's
// (db.so calls); none of them while lkGeneral is held, except by the
// sweep, which waits for no folder. Every function may be called from any
// thread. Nothing throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "delivery/connection.h"
#include "store/accounts/account_record.h"

namespace antispam {

inline constexpr size_t kChallengeRecordSize = 1024;

// The content of "challenge.dat".
struct ChallengeRecord {
  std::string sender;  // without angle brackets
  std::string owner;   // the local owner, without angle brackets
  std::string code;    // "ABCD EFGH"
  std::string peer;    // the peer address of the held message, or ""
};

// The 1024 bytes of `record`: four slots of 256 bytes, each a length byte
// and the text cut to 255 bytes (UTF-8 safe), the rest zero.
std::string EncodeChallengeRecord(const ChallengeRecord& record);
// The record in the first 1024 bytes of `bytes`; nullopt when fewer bytes
// are given. A slot's length byte is taken as it stands (at most 255).
std::optional<ChallengeRecord> DecodeChallengeRecord(std::string_view bytes);

// A held message's envelope.
struct HeldEnvelope {
  std::string sender;      // without angle brackets
  std::string recipients;  // ";"-separated
  int32_t count = 0;
};
// The three CR LF lines of an envelope file; control bytes of the sender
// and the recipient list (line breaks too) are shown as "\xHH".
std::string FormatHeldEnvelope(const HeldEnvelope& envelope);
// The envelope of `text` (LF or CR LF lines); the sender is cut to 127
// bytes; a count that is no number in 1..65535 gives nullopt, as do a
// missing line and a text over 1 MiB.
std::optional<HeldEnvelope> ParseHeldEnvelope(std::string_view text);

// A new code: four characters, a blank, four; six letters of
// "ABCDEFGHJKLMNPQRSTUVWXYZ" and two digits of "23456789" at random places.
std::string GenerateChallengeCode();
// A new folder name: 32 lower-case hexadecimal digits.
std::string NewChallengeFolderName();
// `name` with every "\" and "/" removed and every ".." made "." until none
// is left.
std::string CleanChallengeFolderName(std::string_view name);
// True when the typed code matches the stored one: blanks and "-" removed,
// letter case ignored, surrounding control bytes trimmed.
bool ChallengeCodeMatches(std::string_view typed, std::string_view stored);

// The native path of challenge folder `name` (cleaned); kUnsafePath when
// the cleaned name is "" or ".", or is not a plain name.
base::Result<std::string> ChallengeFolderPath(std::string_view name);
// The stored form (trailing "\") of folder `name` below the spam folder,
// the challenge root for an empty name; "" for a name that is refused.
std::string GetChallengeFolderPath(std::string_view name);

// "http://" + server name + ":" + web port (unless 80) + "/challenge/".
std::string DefaultChallengeURL();

// The incoming decision (see the module's contract). True: the message
// goes on (spam.is_spam or per-recipient states set); false: it was held
// for a challenge. `refuse` is cleared on entry; `withhold` is only ever
// set.
// With `lookup_only` known states apply but nothing is held or sent.
bool CheckChallenge(delivery::Connection& conn, bool& withhold, bool& refuse, bool lookup_only);

// Whether challenge-response is on for recipient `index` of `conn` (or,
// with `any_recipient`, for any of them) by the selection mode of setting
// 181. `account` may be null (the recipient's own is looked up).
bool ChallengeEnabledFor(delivery::Connection& conn, const store::UserRecord* account, bool any_recipient,
                         int index = 0);

// Outgoing mail of a local user: each remote recipient becomes "1" for the
// sender's owner address; a pending one has its folder released. The
// result of the last store; false when nothing was stored (also when any
// recipient is local or the sender has no domain).
bool TrustOutgoingRecipients(delivery::Connection& conn);

// Releases folder `folder` when `code` matches its record or `force`: the
// sender becomes "1" and every held pair is delivered through local
// delivery. Pairs whose delivery fails stay (the answer is then false);
// the folder goes once no pair is left. False for a refused or empty name,
// a missing or short "challenge.dat", a wrong code or a failed store.
bool AuthorizeChallenge(std::string_view folder, std::string_view code, bool force);

// The management operations. Each answers false or "" when db.so is not
// loaded.
// The owner's list as db.so gives it.
std::string GetChallengeList(std::string_view recipient, std::string_view flags, int32_t mode);
bool AddChallengeSender(std::string_view recipient, std::string_view email, std::string_view state);
// Removes the state; then, when `folder` is not empty, the folder (a
// refused name removes nothing, the answer stays the store's).
bool DeleteChallengeSender(std::string_view recipient, std::string_view email, std::string_view folder);
bool AuthorizeChallengeFolder(std::string_view folder);

// What killed holds and releases left, in every folder below the
// challenge root whose hold no one has at the moment (a busy folder is left
// for the next sweep), once older than a hold could be (ten minutes): the
// held copies without an envelope (as a release of the folder removes
// them), the hidden temporaries of a hold's writes, and a whole folder
// that never got its record (a first hold killed before it: never reported
// held, never releasable). A new folder gets its pending state before its
// record, so a kill never leaves a record whose sender has no state.
// Folders with their record and whole pairs stay. Returns how many files
// and folders were removed.
int RemoveUnfinishedChallengeHolds();

// RemoveUnfinishedChallengeHolds as the library's start runs it: at most
// once a day across processes (the time of the last sweep is kept in the
// spam folder's "challenge.locks\sweep"; one process sweeps while the
// others go on at once), so that a start, and a hold after it, costs the
// same however many messages are held. 0 when no sweep was due or the root
// does not exist.
int SweepChallengeHoldsWhenDue();

}  // namespace antispam
