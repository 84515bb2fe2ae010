// list_confirmations.h - the confirmation file of a list server: new
// subscriptions that wait until the subscriber (mode 1) or an owner (mode
// 2) replies to the confirmation report with its code in the subject.
//
//   std::string code = delivery::NewConfirmationCode(conn.message_file);
//   delivery::AddSubscriptionConfirmation(list_server, "<a@b.com>;4", "news@b.com", code, base::LocalNow());
//   ...
//   auto taken = delivery::TakeSubscriptionConfirmation(list_server, requester, is_owner, subject);
//   if (taken) append taken->member_line to the members file of taken->list_name;
//
// The file is a sequence of 528-byte records (kConfirmationFields): member
// line, code, list address (each a length byte and its text, the rest of
// the field zeroed), the request time as a day number (0 once used) and 8
// unused zero bytes. A record is live while now is at most its time plus
// 23 hours 59 minutes; other records (expired, used or pushed out) are
// dropped whenever the file is written, so it holds only live records after
// every write.
//
// Policies for the whole file:
// - A write changes the file in place, never rewriting the records that
//   stay where they are: the new records and the live records from the end
//   of the file go into the places of those dropped, and the file is cut
//   behind the last one. The records so written, with the new length, go
//   first into a journal beside the file (its name + ".journal", written
//   whole and flushed before the file is touched); the journal goes once
//   the file is flushed. Whoever reads or writes the file next (always
//   under the guard below) applies a journal that a killed writer left, so
//   a kill at any moment leaves the old records or the new ones, never a
//   mix. A write costs the records it changes, not the size of the file.
//   Records are whole: trailing bytes short of a record are ignored and cut
//   by the next write. Records keep no order in the file; a record's age is
//   its time.
// - Bounded: at most kMaxPendingPerAddress live records name one member
//   address (a request past it is refused, nothing stored) and at most
//   kMaxPendingPerList one list: a request past that pushes the list's
//   oldest record out (by time, the first in the file among equals), so a
//   flood of requests delays a real subscriber at most until it asks
//   again, never for a day. A member line longer than its field (127
//   bytes), a code longer than its field or a list address longer than its
//   field is refused, never cut: a record confirms exactly the address that
//   was checked. The requests of one message go through one
//   ConfirmationBatch: the file is read once and written once; a request
//   costs a comparison of address lengths per record the first time its
//   address comes, a hash probe after.
// - Add and Take take lkListFiles themselves (re-entrant: callers that
//   already hold it, as the list server does, keep one hold), so a record
//   is never read and written by two deliveries at once.
// - Codes carry 64 random bits: a reply must quote the code it was sent.
// - Texts are byte strings, cut between UTF-8 characters to their fields.
//   Times go through the injectable clock (base::LocalNow). Nothing throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date_time.h"
#include "base/record.h"
#include "base/result.h"
#include "store/accounts/account_record.h"

namespace delivery {

inline constexpr size_t kConfirmationRecordSize = 528;

namespace confirmation_offset {
inline constexpr uint32_t kMemberLine = 0;     // text 127
inline constexpr uint32_t kCode = 128;         // text 127
inline constexpr uint32_t kListAddress = 256;  // text 255
inline constexpr uint32_t kTime = 512;         // day number, 0 once used
inline constexpr uint32_t kUnused = 520;       // 8 zero bytes
}  // namespace confirmation_offset

inline constexpr base::FieldDef kConfirmationFields[] = {
    {confirmation_offset::kMemberLine, base::FieldKind::kShortText, 127, -1, "MemberLine"},
    {confirmation_offset::kCode, base::FieldKind::kShortText, 127, -1, "Code"},
    {confirmation_offset::kListAddress, base::FieldKind::kShortText, 255, -1, "ListAddress"},
    {confirmation_offset::kTime, base::FieldKind::kDouble, 8, -1, "RequestTime"},
    {confirmation_offset::kUnused, base::FieldKind::kRaw, 8, -1, "Unused"},
};
static_assert(base::FieldsFit(kConfirmationFields, kConfirmationRecordSize));
static_assert(confirmation_offset::kUnused + 8 == kConfirmationRecordSize);

class ConfirmationRecord : public base::FixedRecord<kConfirmationRecordSize> {
 public:
  std::string MemberLine() const { return GetText(confirmation_offset::kMemberLine, 127); }
  void SetMemberLine(std::string_view s) { SetText(confirmation_offset::kMemberLine, 127, s); }
  std::string Code() const { return GetText(confirmation_offset::kCode, 127); }
  void SetCode(std::string_view s) { SetText(confirmation_offset::kCode, 127, s); }
  std::string ListAddress() const { return GetText(confirmation_offset::kListAddress, 255); }
  void SetListAddress(std::string_view s) { SetText(confirmation_offset::kListAddress, 255, s); }
  base::DateTime Time() const { return GetDate(confirmation_offset::kTime); }
  void SetTime(base::DateTime t) { SetDate(confirmation_offset::kTime, t); }
};
static_assert(sizeof(ConfirmationRecord) == kConfirmationRecordSize);

// Whether a record made at `time` is still live at `now`: now <= time +
// 23:59, compared in whole milliseconds (so 10:00 is live until 09:59:00.000
// the next day). A time that is not a finite number is never live.
bool ConfirmationLive(base::DateTime time, base::DateTime now);

// The whole records of a confirmation file's bytes, in file order; a
// trailing part shorter than a record is left out.
std::vector<ConfirmationRecord> ReadConfirmationRecords(std::string_view bytes);

// The confirmation file of `list_server`, stored form: the served-lists
// file (item 0 of byte 774, ConfigFilePath) + ".cfl" when it names one,
// else the configuration folder + the primary alias + ".cfl". kUnsafePath
// for names that would leave the configuration folder; kInvalidArgument
// for a list server without alias.
base::Result<std::string> ConfirmationFilePath(const store::UserRecord& list_server);

// A new confirmation code: the name (without folder and extension) of
// `message_file`, "-" and 16 hexadecimal digits from the system's random
// source; at most 127 bytes.
std::string NewConfirmationCode(std::string_view message_file);

// Live records that may name one member address (bare, any case) and one
// list address.
inline constexpr int kMaxPendingPerAddress = 3;
inline constexpr int kMaxPendingPerList = 1000;

// The most records a confirmation file is read with: a larger file counts
// as one that cannot be read (nothing is stored or taken).
inline constexpr uint64_t kMaxConfirmationRecords = 1'000'000;

// The longest texts a record holds whole.
inline constexpr size_t kConfirmationMemberLineCapacity = 127;
inline constexpr size_t kConfirmationCodeCapacity = 127;
inline constexpr size_t kConfirmationListCapacity = 255;

// What a request to store a pending subscription came to.
enum class ConfirmationAdd : uint8_t {
  kStored,        // kept for the batch's write (the list's oldest pushed out when it was full)
  kAddressLimit,  // the member address has kMaxPendingPerAddress live records
  kTooLong,       // the member line, code or list address does not fit its field
  kUnreadable,    // the file exists and cannot be read: nothing is stored
};

// The pending subscriptions one message asks for, written in one write.
// The first Add reads the file under the list files' guard and groups its
// live records by list (oldest first); an address's live records are
// counted the first time it comes. Commit (or the destructor, when Commit was not called)
// writes the file once, under the guard: the records live then, and the
// new ones as far as the limit per address still allows (another process
// may have added some meanwhile), each list's oldest records pushed out
// past kMaxPendingPerList. One batch belongs to one thread.
class ConfirmationBatch {
 public:
  explicit ConfirmationBatch(const store::UserRecord& list_server);
  ~ConfirmationBatch();
  ConfirmationBatch(const ConfirmationBatch&) = delete;
  ConfirmationBatch& operator=(const ConfirmationBatch&) = delete;

  // Decides one request made at `time`; kStored keeps it for Commit.
  ConfirmationAdd Add(std::string_view member_line, std::string_view list_name, std::string_view code,
                      base::DateTime time);
  // Writes what Add kept. True when there was nothing to write or the file
  // was written; false when it could not be read or written: the old
  // records stay, unless the journal was written and the file could not be
  // (a full disk), when the next reader or writer applies it. The kept
  // requests are gone from the batch either way.
  bool Commit();
  // Records of other requests that this batch's requests pushed out so far.
  size_t pushed_out() const;

  // The file's records with the limits applied as requests come (defined
  // with the batch).
  class Pending;

 private:
  std::string path_;  // "" when the list server names no usable file
  bool loaded_ = false;
  bool readable_ = true;
  base::DateTime now_ = 0;
  std::unique_ptr<Pending> set_;
  std::vector<ConfirmationRecord> fresh_;  // the requests taken since the last Commit
  // The identity of the file the set was loaded from (device, inode, size,
  // change time; all 0 for a missing file): Commit writes the set without
  // reading the file again when it is still that file.
  std::array<int64_t, 5> identity_{};
};

// The key under which a member line or list address is counted: its bare
// address in lower case.
std::string ConfirmationKey(std::string_view address);

// Stores one pending subscription (a batch of one): the records that are
// not live at `time` are dropped and the new one appended (the list's
// oldest pushed out when it is full). False when the file cannot be read
// or written, or the record is refused (nothing is then changed).
bool AddSubscriptionConfirmation(const store::UserRecord& list_server, std::string_view member_line,
                                 std::string_view list_name, std::string_view code, base::DateTime time);

struct TakenConfirmation {
  std::string member_line;
  std::string list_name;
};

// Finds, in file order, the first live record (at base::LocalNow()) that
// the reply may confirm and consumes it (the file is written without it and
// without the records that are no longer live):
// - confirmation mode 1 (byte 773 = 1): the address of the record's member
//   line (item 0 of the line) and `requester` agree in local part and
//   domain, ignoring case;
// - mode 2 and above: `is_owner`;
// - and the record's code (not empty) stands in `subject` (exact case).
// nullopt when nothing matches, the mode is 0, the file is missing or
// unreadable, or the consumed record could not be written back (then the
// record stays live).
std::optional<TakenConfirmation> TakeSubscriptionConfirmation(const store::UserRecord& list_server,
                                                              std::string_view requester, bool is_owner,
                                                              std::string_view subject);

}  // namespace delivery
