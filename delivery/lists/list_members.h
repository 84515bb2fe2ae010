// list_members.h - the members files of mailing lists: reading member
// lines, testing membership, and every change of a members file or of its
// removal file (".rem").
//
//   delivery::MemberLine m = delivery::ParseMemberLine("Ann <Ann@b.org>;4;n=A%20B", true);
//   // m.member == "Ann@b.org", m.flags == "4", m.fields == "n=A%20B"
//   if (delivery::MemberFlagsMatch(m.flags, 1)) { ... receives ... }
//   bool in = delivery::IsListMember(members_file, "ann@b.org");
//   base::Status s = delivery::AppendMemberLine(members_file, "joe@c.org;4");
//   auto r = delivery::RewriteMembersFile(members_file,
//       [](std::string_view line) -> std::optional<std::string> { ... });
//
// A members file holds one member per line (CR LF; LF is read too): the
// line without its comment (store::StripComment) split at ";" gives the
// member (an address, bracketed or not, optionally behind a display name),
// the flags (a decimal number, empty = 0) and the personal fields
// ("name=URL-encoded value" pairs joined by "&"). Flag bit 1 receives, bit
// 2 may post, bit 4 is a digest member; a member whose flags have no bit
// other than 4 both receives and may post.
//
// Policies:
// - File names are in the stored ("\") or native form; every file-system
//   call goes through base::NativePath.
// - Every change of a members file or of its ".rem" file is made under
//   store::lkListFiles by writing the whole new content to a temporary file
//   in the same folder and renaming it over the old one
//   (base::ReplaceFileWith): a failure or a kill at any moment leaves the
//   old or the new file and no temporary. A ".rem" file is deleted only
//   after the members file was replaced (or the database accepted every
//   removal); a failure keeps both old files.
// - Readers take whole files (linear in their size); addresses compare in
//   ASCII case-insensitively.
// - Thread-safe: every function may be called from any thread; changes are
//   serialised by ListFilesGuard: lkListFiles between the threads of this
//   process and, inside it, an exclusive flock of the lock file
//   "listfiles.lock" in the configuration folder between processes, so
//   hosts that share an installation lose no change. Both are re-entrant,
//   so a caller may hold the guard. Lock order: lkGeneral, then the guard,
//   then lkDatabase.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/atomic_file.h"
#include "base/result.h"
#include "store/accounts/account_record.h"
#include "store/config/locks.h"

namespace delivery {

inline constexpr std::string_view kListFilesLockName = "listfiles.lock";

// Holds the list files (members, removal, dead-address, confirmation and
// list-server files) for its scope: lkListFiles, then an exclusive flock of
// the configuration folder's "listfiles.lock" (created when missing, never
// removed). A guard inside another on the same thread takes no second
// flock. When the lock file cannot be opened only the in-process lock is
// held (the configuration folder is then unwritable and nothing of it is
// changed by other hosts either).
class ListFilesGuard {
 public:
  ListFilesGuard();
  ~ListFilesGuard();
  ListFilesGuard(const ListFilesGuard&) = delete;
  ListFilesGuard& operator=(const ListFilesGuard&) = delete;

 private:
  store::LockGuard in_process_;
  base::HeldFlock file_;
};

// Byte offsets of the mailing-list fields of an account record (kind 1),
// as store::kMailingListFields describes them.
namespace list_field {
inline constexpr uint32_t kName = 4;                // text 254: full name ";" comment
inline constexpr uint32_t kAliases = 260;           // text 255: ";" list, item 0 primary
inline constexpr uint32_t kOwners = 516;            // text 255: ";" list of owner addresses
inline constexpr uint32_t kCopyToOwner = 772;       // bool
inline constexpr uint32_t kArchive = 773;           // byte
inline constexpr uint32_t kMembers = 774;           // text 255: item 0 source, item 1 allowed subscribers
inline constexpr uint32_t kListServer = 1030;       // bool
inline constexpr uint32_t kCopyToSender = 1031;     // bool: the poster gets a copy too
inline constexpr uint32_t kMemberKind = 1288;       // byte 0..6
inline constexpr uint32_t kHeaderFile = 1289;       // text 255
inline constexpr uint32_t kFooterFile = 1545;       // text 255
inline constexpr uint32_t kModerated = 1801;        // bool
inline constexpr uint32_t kPassword = 1802;         // text 127
inline constexpr uint32_t kLimitSize = 1931;        // bool
inline constexpr uint32_t kMaxSize = 1932;          // i32, kilobytes
inline constexpr uint32_t kSetAddresses = 1936;     // byte 0..2
inline constexpr uint32_t kAddressValues = 1937;    // text 127: item 0 "|" item 1
inline constexpr uint32_t kMembersOnly = 2321;      // bool
inline constexpr uint32_t kPosterFrom = 2322;       // byte 0..2
inline constexpr uint32_t kSwapField = 2323;        // byte
inline constexpr uint32_t kPrefixAndFields = 2324;  // text 127: prefix, then extra lines (byte 255 or "|")
inline constexpr uint32_t kExpandMessage = 2457;    // bool
inline constexpr uint32_t kCopySender = 2458;       // byte: 0 "<>", 1 poster, 2 first owner
inline constexpr uint32_t kPersonalTo = 2459;       // bool
inline constexpr uint32_t kOwnerApproval = 2460;    // bool
inline constexpr uint32_t kReportFlags = 2461;      // byte
inline constexpr uint32_t kRecordDead = 2462;       // bool
inline constexpr uint32_t kRemotePerMinute = 2464;  // i32, 0 no limit
inline constexpr uint32_t kPersonalise = 2468;      // byte, not zero: personalise
}  // namespace list_field

// Member kinds (byte list_field::kMemberKind).
enum class MemberKind : uint8_t {
  kFile = 0,         // the lines of the members file
  kDomainUsers = 1,  // the user accounts of the list's own domain
  kAllUsers = 2,     // the user accounts of every domain
  kAllUsersA = 3,    // as 2, accounts with byte 1022 set
  kAllUsersB = 4,    // as 2, accounts with byte 1284 set
  kDatabase = 5,     // the export of db.so
  kUserGroup = 6,    // the members of a user group of "usergroups.dat"
};

// One member line taken apart. Every view-free: the strings are copies.
struct MemberLine {
  std::string member;  // item 0, trimmed; with normalise the bare address
  std::string flags;   // item 1 as it stands (not trimmed)
  std::string fields;  // item 2 (the personal fields), as it stands
};

// Limits of the members-file parsers (outside input).
struct MemberLimits {
  size_t max_line_bytes = 4096;  // a longer line is cut to this many bytes before it is parsed
};

// `line` without its comment, split at ";". With `normalise` the member is
// reduced to its bare address (MemberAddress; "" for an empty member).
// Never fails: any bytes give some MemberLine (an empty member for a blank
// or comment line).
MemberLine ParseMemberLine(std::string_view line, bool normalise, const MemberLimits& limits = {});

// The bare address of a member text (item 0 of a member line): a member
// holds one mailbox, so a text that names several ("a@r.org,
// b@s.org", a line a host wrote by hand) is read as its first, as mail
// readers read an address list (base::ReadMailboxList); a text that is no
// address list is reduced by base::NormalizeAddress with the brackets
// stripped. "" for an empty text.
std::string MemberAddress(std::string_view member);

// Whether `address` names the list `list` of the domain `domain` itself:
// its local part is one of the list's aliases and its domain is `domain`
// (the same entry of the domain table), ASCII case ignored. A list never
// sends a copy to itself: this is the test, a string comparison for every
// address that is no alias of the list.
bool IsListItself(const store::UserRecord& list, std::string_view domain, std::string_view address);

// The flags text as a number (base::StrToNum of the trimmed text).
int32_t MemberFlagsValue(std::string_view flags);

// Whether a member with `flags` passes `mask`: when `mask` is not 4 and the
// flags have no bit other than 4 set, true; otherwise true exactly when all
// bits of `mask` are set in the flags. Masks: 1 receives, 2 may post, 4 is
// a digest member.
bool MemberFlagsMatch(std::string_view flags, int32_t mask);

// Whether `address` (any form; reduced to its bare address) is listed in
// the members file `file_name` with any flags, ignoring case. False when
// the file does not exist or cannot be read.
bool IsListMember(std::string_view file_name, std::string_view address);

// Whether the envelope sender `sender` may post to a members-only list
// whose members are listed in `file_name`: the first line whose member
// matches the sender's bare address (lower case) decides, through
// MemberFlagsMatch(flags, 2). A member holding "*" is a wildcard pattern
// (base::MatchWildcard, lower case), so "*@example.com" matches every
// address of that domain. False for an empty name, an unreadable file or
// no matching line.
bool SenderInMemberFile(std::string_view file_name, std::string_view sender);

// The two halves of a database member source (member kind 5): `a` is items
// 0, 1 and 2 of `source` (split at ",") joined by ";", `b` is item 3 and
// everything behind it (commas kept). Both go to db.so unchanged.
struct DatabaseListSource {
  std::string a;
  std::string b;
};
DatabaseListSource SplitDatabaseListSource(std::string_view source);

// The dead-address file of a database list (kind 5): the mail folder +
// `domain` + "/" + the primary alias (item 0 of `aliases`, ";") +
// "/deadaddresses", native form. kUnsafePath when the domain or the alias
// is not a plain name, kNotFound when no mail folder is set.
base::Result<std::string> DeadAddressesFile(std::string_view domain, std::string_view aliases);

// What a rewrite did.
struct RewriteResult {
  size_t kept = 0;     // lines written unchanged
  size_t changed = 0;  // lines written in a changed form
  size_t dropped = 0;  // lines left out
};

// Decides the fate of one line of a members file (the line as stored,
// without its line end): nullopt drops it, otherwise the returned text is
// written in its place (the same text keeps it).
using MemberLineEdit = std::function<std::optional<std::string>(std::string_view line)>;

// Rewrites the members file `file_name` under lkListFiles: every line passes
// through `edit`; the new content (CR LF lines) replaces the old file by a
// temporary file renamed over it. When nothing was dropped or changed the
// file is left untouched (no write). kNotFound when the file does not exist
// (nothing is created), kIo when it cannot be read or written; after any
// failure the old file is unchanged and no temporary is left.
base::Result<RewriteResult> RewriteMembersFile(std::string_view file_name, const MemberLineEdit& edit);

// Appends `line` (a member line; its line ends and control characters
// other than tab are removed first) to the members file `file_name` under
// lkListFiles, creating the file (not its folder) when missing. The file is
// replaced whole (old content + the line + CR LF); a last line without
// CR LF gets one first. kInvalidArgument for a line that is empty after
// cleaning, or whose member is not one mailbox (names several, or its
// address holds a comma or blank: IsEnvelopeMailbox); kIo when the file
// cannot be read or written (the old file stays).
base::Status AppendMemberLine(std::string_view file_name, std::string_view line);

// Applies the removal file of a list: when `members_file` + ".rem" exists,
// under lkListFiles, every line of it (a bare address, any case; read as a
// member is, MemberAddress) is removed from the list, and then the ".rem"
// file is deleted.
// - Without `database`: the members file is rewritten without the lines
//   whose bare address (normalised, lower case) is listed; a members file
//   that does not exist counts as done.
// - With `database` (kind 5, `members_file` is then the dead-address file):
//   db.so's DBRemoveEmailList(a, b, address) for every listed address,
//   under lkDatabase; the library must be loaded (store::LoadDBLibrary).
// Success: OK (also when there is no ".rem" file or it is empty).
// kUnavailable when db.so is not loaded, kIo when a file cannot be read or
// written or the database refused a removal; the ".rem" file then stays
// (the members file old or new, never partial), to be applied next time.
base::Status ProcessMemberRemovals(std::string_view members_file, const DatabaseListSource* database = nullptr);

// Records dead addresses of a list: under lkListFiles, each non-empty
// trimmed item of `addresses` (split at ";") is added as a bare address on
// its own line to `list_file` + ".rem" (the file and its folder created
// when missing; the file replaced whole). Returns true when the file was
// written (or there was nothing to add); false for an empty `list_file` or
// a write failure (the old ".rem" file then stays).
bool AppendDeadAddresses(std::string_view list_file, std::string_view addresses);

// Copies the members file `file_name` to `copy` (a new file name, native or
// stored; replaced whole) under lkListFiles, so the copy is one consistent
// state of the file. kNotFound when the members file does not exist (no copy
// is made), kIo when it cannot be read or the copy not written.
base::Status CopyMembersFile(std::string_view file_name, std::string_view copy);

}  // namespace delivery
