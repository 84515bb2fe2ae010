// address_lists.h - the small lists that decide which peers are trusted or
// slowed down: the outgoing bind address ("bind.dat"), relay lists
// ("relay.dat" and lists given by callers), the domain shield
// ("domainshield.dat"), the tarpit ("tarpit.dat"), and the syntax check of
// an SMTP path with its standard replies.
//
//   store::LoadBindings();                                   // at each settings load
//   bool relay = store::CheckRelayList(peer, "10.0.0.0/8;example.com", true, "");
//   if (!store::DomainShieldAllows("example.com", peer)) ...  // refuse the sender
//   store::AddTarpitEntry(peer);
//   std::string reply;
//   if (!store::CheckSMTPPath("<john@example.com>", reply, true)) send(reply);
//
// Policies for the whole file:
// - All files lie in the configuration folder (stored form, "\"
//   separators, made native by base::NativePath); a caller-given file name
//   of CheckRelayList is trusted (it comes from the configuration) and used
//   as it is. Text lines end in LF or CR LF and lose their comments through
//   StripComment. A missing or unreadable file is answered as each function
//   says, never with an error.
// - Texts are byte strings (UTF-8); letter case is ASCII-only. IP masks are
//   IPv4 masks of base::MatchIPMask.
// - Only "tarpit.dat" is written, in place, one 64-byte record at a time,
//   under an exclusive flock of the file (so threads and processes that
//   record peers at once keep every record); the other files are read
//   without a lock. Every
//   function may be called from any thread; nothing is cached, so a changed
//   file counts from the next call on.
// - Nothing throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace store {

// True when `text` (cut to 255 bytes) is longer than 5 bytes, holds only
// digits, "*", "-", "." and "/", and starts and ends with a digit or "*":
// the rule that tells address patterns ("10.0.*.*", "192.168.1.0/24") from
// names in relay lists and groups.
bool IsIPPattern(std::string_view text);

// Reads "bind.dat" of the configuration folder: in each line, comment
// stripped and every blank removed, a key "Outgoing_Bind" (any letter case)
// before "=" sets the outgoing bind address of the configuration's folders
// to the first ";" item of its value, trimmed and cut to 255 bytes; a later
// such line wins. Other lines are ignored; a missing file changes nothing.
void LoadBindings();

// True when the peer address `ip` is admitted by the ";"-separated relay
// list `list`. Entries are trimmed and tested in order: an IP pattern
// (IsIPPattern) admits when base::MatchIPMask(ip, entry) holds and is never
// taken for a domain; any other entry, reduced to the text after its first
// "@" when it has one, admits when it is not empty, setting 161 (relay for
// local domains) is on, it is a local domain (IsLocalDomain) and
// DomainShieldAllows(entry, ip). False for a list that is empty after
// trimming.
bool MatchRelayEntries(std::string_view list, std::string_view ip);

// MatchRelayEntries(list, ip) when it is true or `use_file` is false.
// Otherwise each line of the file `file_name` ("" = "relay.dat" of the
// configuration folder), without its comment and trimmed, that is not empty
// is a relay list: true at the first one that admits `ip`. False when none
// does and when the file is missing or unreadable.
bool CheckRelayList(std::string_view ip, std::string_view list, bool use_file, std::string_view file_name);

// Whether the domain shield lets the peer `ip` send as `domain`. The first
// line of "domainshield.dat" (comment stripped, trimmed, empty lines
// skipped) whose text before "=" (the whole line without "=") equals
// `domain`, both lower-cased and trimmed, decides: true when one of the
// non-empty ";" items after the "=" matches `ip` (base::MatchIPMask), false
// when none does (so a domain listed with no masks admits nobody). True when
// no line names the domain and when the file is missing or unreadable.
bool DomainShieldAllows(std::string_view domain, std::string_view ip);

// "tarpit.dat": records of 64 bytes, little-endian.
inline constexpr size_t kTarpitRecordSize = 64;
inline constexpr size_t kTarpitAddressOffset = 0;  // short text: length byte + 55 bytes
inline constexpr size_t kTarpitAddressCapacity = 55;
inline constexpr size_t kTarpitTimeOffset = 56;  // 8-byte day number, local time

// Records the peer `ip` in "tarpit.dat" with the current local time
// (base::LocalNow), under the file's flock (which keeps out other threads
// and processes; no lock of locks.h is held). Nothing is done, and the
// answer is false, when `ip` is empty or setting 307 (no tarpit) is on. The file is
// opened for reading and writing, or created (0600). The record to
// overwrite is the first one that holds the same address (cut to 55 bytes,
// compared exactly); when there is none, the first one whose time plus the
// tarpit time (setting 29, in minutes) lies before now; when there is none
// either, the place after the last whole record (a partial record at the end
// of the file is overwritten). That record is written whole: 64 zero bytes
// holding the address and the time. True when the record was written
// completely; false when the file could not be opened or the write failed
// (the other records are left as they were).
bool AddTarpitEntry(std::string_view ip);

// Checks the path of an SMTP MAIL or RCPT command. The first rule that
// applies decides; PATH in a reply is `path` as given, and a reply is cut
// to 255 bytes without splitting a UTF-8 sequence:
// 1. empty path: false, "501 5.5.4 Syntax error in parameters scanning"
//    (the syntax-error reply);
// 2. "<" or ">" present in different counts: false,
//    "501 5.5.2 PATH... Unbalanced \"<\"" with "<" when "<" is the more
//    frequent, else ">";
// 3. only one of "[" and "]" present: false, the same reply naming "]" when
//    "]" is present, else "[";
// 4. with `require_domain`, no "@" and an address (the text between the
//    angle brackets) that is not empty, so that the null path "<>" passes:
//    false, "501 5.5.2 PATH... Domain name required";
// 5. the path's last byte, or its address's, is "@": false, the
//    syntax-error reply;
// 6. a path with "@" whose domain part (AddressDomainPart) holds no ":" and
//    fails IsValidDomainChars: false, the syntax-error reply;
// 7. otherwise true, with `reply` cleared.
bool CheckSMTPPath(std::string_view path, std::string& reply, bool require_domain);

}  // namespace store
