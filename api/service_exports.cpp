/*
 * Flat service calls: configuration backup and restore, on-demand spam indexing, mailbox
 * conversion, reading values out of a statistics block, and packing dates and times into 8-byte
 * buffers. Those that need the library's state check first that it is initialised; the date calls
 * work on the caller's buffer alone. Indexing looks the account up, indexes its two folders in
 * this process and then asks the SMTP component to go on. Date reads share one decoder that turns
 * away numbers which are no calendar date.
 */
#include "api/service_exports.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "api/account_exports.h"
#include "api/library.h"
#include "api/marshal.h"
#include "base/clock.h"
#include "base/date_time.h"
#include "base/failure_note.h"
#include "base/record.h"
#include "net/component_requests.h"
#include "net/components.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_record.h"
#include "store/config/config_backup.h"
#include "store/config/locks.h"
#include "store/domains/addresses.h"
#include "store/neighbours.h"

namespace api {

namespace {

// The end of the last field read below: id 22 starts at 72 + 4 * 11 = 116 and takes four bytes.
constexpr int32_t kStatisticsBlockLength = 120;
constexpr uint32_t kSpamIndexEnabled = 764;  // account setting 63

// The answer is dropped, so callers report success whether or not the SMTP component took the
// request.
void AskSmtpToIndex() { (void)net::SendPipeRequest(net::kComponentSmtp, net::WM_SPAMINDEX, 0, 0, false); }

// The 8-byte day number at `buffer`; nullopt when it is no calendar date.
std::optional<base::DateParts> DecodeBuffer(const void* buffer) {
  // Copied bytewise because the caller's buffer need not be aligned for a double.
  double value;
  std::memcpy(&value, buffer, sizeof value);
  // Comes before the decode so that it never sees NaN, infinity or a number far outside the
  // calendar.
  if (!std::isfinite(value) || std::fabs(value) >= base::kMaxDayNumber + 1.0) return std::nullopt;
  base::DateParts p = base::DecodeDateTime(value);
  if (p.year < 1 || p.year > 9999) return std::nullopt;
  return p;
}

// Null pointers are skipped, which lets callers leave out parts they do not want and the date call
// pass only three.
void Zero(int32_t* a, int32_t* b, int32_t* c, int32_t* d = nullptr) {
  for (int32_t* p : {a, b, c, d}) {
    if (p != nullptr) *p = 0;
  }
}

void Put(int32_t* out, int value) {
  if (out != nullptr) *out = value;
}

}  // namespace

int32_t BackupConfigImpl(const char* path) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (path == nullptr) return kResultUnknown;
  // Held until the function returns, so it covers the backup and the failure note.
  store::LockGuard general(store::lkGeneral);
  // Why a backup or restore failed is told to the host
  // (base/failure_note.h).
  base::Error error{base::ErrorCode::kIo, ""};
  if (store::BackupConfigWorker(path, &error)) return kResultOk;
  base::NoteFailure(base::FailureKind::kNotStored, error.message);
  return kResultUnknown;
}

int32_t RestoreConfigImpl(const char* path) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (path == nullptr) return kResultUnknown;
  base::Error error{base::ErrorCode::kIo, ""};
  if (store::RestoreConfigWorker(path, &error)) return kResultOk;
  base::NoteFailure(base::FailureKind::kNotStored, error.message);
  return kResultUnknown;
}

// A null address names no account and only passes the request on. With an address the account must
// exist and have indexing switched on, otherwise nothing is indexed or sent.
int32_t SpamIndexNowImpl(const char* email) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (email == nullptr) {
    AskSmtpToIndex();
    return kResultOk;
  }
  // Taken before the lookup and kept to the end, because the index found is used again to load the
  // record.
  store::LockGuard general(store::lkGeneral);
  std::string alias, domain;
  store::SplitAddress(email, alias, domain);
  const int32_t index = GetUserIndexImpl(domain.c_str(), alias.c_str());
  if (index < 0) return kResultUnknown;
  store::UserRecord record;
  if (LoadUserImpl(domain.c_str(), index, record.data(), kAccountRecordLength) < 0) return kResultUnknown;
  if (!record.GetBool(kSpamIndexEnabled)) return kResultUnknown;
  // The inbox path follows the account's mailbox type, while the root is built with false for
  // every account and gets the spam folder appended.
  const bool folder_tree = record.GetByte(store::user_offset::kMailboxType) != 0;
  auto inbox = store::MailboxPath(record.MailboxFolder(), folder_tree, "");
  auto root = store::MailboxPath(record.MailboxFolder(), false, "");
  if (!inbox || !root) return kResultUnknown;

  auto connection = std::make_unique<store::SmtpConnection>();
  // The structure is zeroed as a whole before the indexer uses it, and its reset below relies on
  // it whether or not indexing got far.
  connection->fill(std::byte{0});
  try {
    store::AntiSpam().SpamIndexFolder(*connection, *inbox, false);
    store::AntiSpam().SpamIndexFolder(*connection, *root + "~spam\\", true);
  } catch (...) {
    // A failure inside the indexer ends the indexing; what was queued stays.
  }
  // Stands after the catch so that the connection is reset on both paths. The call then still asks
  // the SMTP component and answers 0, even when indexing broke off.
  store::Delivery().ResetConnection(*connection, true);
  connection.reset();
  AskSmtpToIndex();
  return kResultOk;
}

uint8_t MailboxConvertMessagesImpl(const char* mailbox_path, uint8_t from_imap, uint8_t recursive) {
  (void)recursive;
  if (mailbox_path == nullptr) return 0;
  (void)store::Delivery().ConvertMailbox(mailbox_path, from_imap != 0, false, false);
  return 0;
}

int32_t GetStatisticsValueImpl(const void* block, int32_t block_length, int32_t id, void* buffer, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (block == nullptr || block_length < kStatisticsBlockLength) return kResultTooSmall;
  // Always the first 120 bytes; a longer block is accepted and its tail ignored.
  const std::span<const std::byte> b(static_cast<const std::byte*>(block), kStatisticsBlockLength);
  auto u32 = [&](size_t offset) { return base::LoadLE<uint32_t>(b, offset); };
  if (id == 0) return PutDate(base::LoadLE<double>(b, 8), buffer, length);
  if (id >= 1 && id <= 4) {
    // Ids 1 to 4 are 64-bit counters at bytes 16, 24, 32 and 40, given in units of 1024: 5000
    // gives 4. Only the low 32 bits of the quotient are returned.
    const uint64_t kb = base::LoadLE<uint64_t>(b, 16 + 8 * static_cast<size_t>(id - 1)) / 1024;
    return PutInteger(static_cast<uint32_t>(kb), buffer, length);
  }
  // Ids 5 to 8 lie at 48 to 60 and ids 23 and 24 at 64 and 68, before the run of ids 11 to 22 from
  // 72. Ids 9 and 10 fall through to the unknown answer.
  if (id >= 5 && id <= 8) return PutInteger(u32(48 + 4 * static_cast<size_t>(id - 5)), buffer, length);
  if (id >= 11 && id <= 22) return PutInteger(u32(72 + 4 * static_cast<size_t>(id - 11)), buffer, length);
  if (id == 23 || id == 24) return PutInteger(u32(64 + 4 * static_cast<size_t>(id - 23)), buffer, length);
  if (id == 25) return PutInteger(u32(0), buffer, length);
  if (id == 26) {
    // Days since the start time turned into seconds: half a day gives 43200, and a start in the
    // future gives a negative number.
    const double seconds = (base::LocalNow() - base::LoadLE<double>(b, 8)) * 86400.0;
    // Truncated towards zero; a value beyond 32 bits (a corrupt start time)
    // is clamped instead of overflowing.
    const double t = std::trunc(std::isfinite(seconds) ? seconds : 0.0);
    // Limited while still a double, because converting one outside the 32-bit range is undefined
    // in C++.
    const auto clamped = static_cast<int32_t>(std::fmax(std::fmin(t, 2147483647.0), -2147483648.0));
    return PutInteger(static_cast<uint32_t>(clamped), buffer, length);
  }
  return kResultUnknown;
}

int32_t SetBufferDateImpl(void* buffer, int32_t length, int32_t year, int32_t month, int32_t day) {
  if (buffer == nullptr || length < 8) return kResultTooSmall;
  // Only the low 16 bits of each part count, so -1 becomes 65535. Parts that form no date store
  // 0.0 and the call still answers 0.
  const double value = base::EncodeDate(year & 0xFFFF, month & 0xFFFF, day & 0xFFFF).value_or(0.0);
  std::memcpy(buffer, &value, sizeof value);
  return kResultOk;
}

int32_t SetBufferTimeImpl(void* buffer, int32_t length, int32_t hour, int32_t minute, int32_t second,
                          int32_t millisecond) {
  if (buffer == nullptr || length < 8) return kResultTooSmall;
  const double value =
      base::EncodeTime(hour & 0xFFFF, minute & 0xFFFF, second & 0xFFFF, millisecond & 0xFFFF).value_or(0.0);
  std::memcpy(buffer, &value, sizeof value);
  return kResultOk;
}

int32_t GetBufferDateImpl(const void* buffer, int32_t length, int32_t* year, int32_t* month, int32_t* day) {
  // Cleared before the buffer check, so the caller finds zeros and not old values after a failure
  // as well.
  Zero(year, month, day);
  if (buffer == nullptr || length < 8) return kResultTooSmall;
  // A number that is no date also answers 0. The year tells the cases apart: it is at least 1 for
  // a decoded date and stays 0 otherwise.
  if (auto p = DecodeBuffer(buffer)) {
    Put(year, p->year);
    Put(month, p->month);
    Put(day, p->day);
  }
  return kResultOk;
}

int32_t GetBufferTimeImpl(const void* buffer, int32_t length, int32_t* hour, int32_t* minute, int32_t* second,
                          int32_t* millisecond) {
  Zero(hour, minute, second, millisecond);
  if (buffer == nullptr || length < 8) return kResultTooSmall;
  // The year limits of the decoder apply to times too. All zeros can mean midnight as well as a
  // number that did not decode.
  if (auto p = DecodeBuffer(buffer)) {
    Put(hour, p->hour);
    Put(minute, p->minute);
    Put(second, p->second);
    Put(millisecond, p->millisecond);
  }
  return kResultOk;
}

}  // namespace api
