// component_requests.h - the command channel to the running components:
// message requests, statistics, the POP3 status and function calls, each
// over its own pipe connection (net/pipe_client.h).
//
// Wire formats (all integers little-endian):
// - message request, 20 bytes: code (PIPE_POST, no reply read, or
//   PIPE_SEND, reply read), message, wparam, lparam, 0. The reply to
//   PIPE_SEND is read once, at most 2048 bytes; its first 4 bytes are the
//   signed result (0 when fewer arrived). The same 20 bytes carry window
//   messages (net/component_control.h).
// - statistics query: PIPE_GETSTATS, the component id byte (5 bytes); the
//   reply's first 120 bytes at most are the statistics record.
// - statistics write: PIPE_SETSTATS, the id byte, the 120-byte record
//   (125 bytes); the reply is read and dropped.
// - POP3 status: PIPE_STATUS alone (4 bytes) to the POP3 pipe; at most 40
//   bytes of the reply are used.
// - function call: PIPE_CALL, a 32-bit length = total message length - 4,
//   then Base64(name) ";" Base64(a1) ";" ... ";" Base64(a4) (one line each,
//   an empty text encodes to nothing); the reply is framed (a 32-bit
//   length, then the bytes; at most kMaxPipeBlock).
//
//   net::NotifyRunningService(net::kComponentControl, net::WM_RELOADSERVICES, 0, 0);
//   net::StatisticsRecord stats;
//   if (net::GetServiceStatistics(net::kComponentSmtp, stats)) use(stats.Counter(5));
//   std::string reply;
//   net::CallGroupWareFunction("IsAddressBookEmail", "john@example.com", "x@y.org", "1", "", reply);
//
// Nothing is kept between requests; every request opens and closes its own
// connection, no request is retried or logged, and no failure is reported as
// success: a request counts as delivered only when all its bytes were
// written. Every reply is bounded in time as a whole, not only per read
// (net/pipe_client.h). Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/record.h"

namespace net {

// Request codes of the pipe.
inline constexpr uint32_t PIPE_POST = 4096;
inline constexpr uint32_t PIPE_GETSTATS = 4098;
inline constexpr uint32_t PIPE_SEND = 4099;
inline constexpr uint32_t PIPE_STATUS = 4100;
inline constexpr uint32_t PIPE_SETSTATS = 4102;
inline constexpr uint32_t PIPE_CALL = 4105;

// The message request.
inline constexpr size_t kPipeRequestSize = 20;
inline constexpr base::FieldDef kPipeRequestFields[] = {
    {0, base::FieldKind::kUInt32, 4, -1, "Code"},   {4, base::FieldKind::kUInt32, 4, -1, "Msg"},
    {8, base::FieldKind::kInt32, 4, -1, "WParam"},  {12, base::FieldKind::kInt32, 4, -1, "LParam"},
    {16, base::FieldKind::kInt32, 4, -1, "Result"},
};
static_assert(base::FieldsFit(kPipeRequestFields, kPipeRequestSize));

using PipeRequest = std::array<std::byte, kPipeRequestSize>;

// The 20 bytes of a request with `code`; wparam and lparam travel as their
// 32 bits.
PipeRequest BuildPipeRequest(uint32_t code, uint32_t msg, uint32_t wparam, uint32_t lparam);

// Reply bytes read at most, and used at most of the POP3 status.
inline constexpr size_t kPipeReplyMax = 2048;
inline constexpr size_t kPop3StatusSize = 40;

// The statistics record. The ids are the statistic ids under which the
// statistics export reads each field; the word at offset 4 has none.
inline constexpr size_t kStatisticsRecordSize = 120;
inline constexpr base::FieldDef kStatisticsFields[] = {
    {0, base::FieldKind::kInt32, 4, 25, "Counter25"},   {4, base::FieldKind::kInt32, 4, -1, "Reserved"},
    {8, base::FieldKind::kDouble, 8, 0, "StartTime"},   {16, base::FieldKind::kInt64, 8, 1, "Bytes1"},
    {24, base::FieldKind::kInt64, 8, 2, "Bytes2"},      {32, base::FieldKind::kInt64, 8, 3, "Bytes3"},
    {40, base::FieldKind::kInt64, 8, 4, "Bytes4"},      {48, base::FieldKind::kInt32, 4, 5, "Counter5"},
    {52, base::FieldKind::kInt32, 4, 6, "Counter6"},    {56, base::FieldKind::kInt32, 4, 7, "Counter7"},
    {60, base::FieldKind::kInt32, 4, 8, "Counter8"},    {64, base::FieldKind::kInt32, 4, 23, "Counter23"},
    {68, base::FieldKind::kInt32, 4, 24, "Counter24"},  {72, base::FieldKind::kInt32, 4, 11, "Counter11"},
    {76, base::FieldKind::kInt32, 4, 12, "Counter12"},  {80, base::FieldKind::kInt32, 4, 13, "Counter13"},
    {84, base::FieldKind::kInt32, 4, 14, "Counter14"},  {88, base::FieldKind::kInt32, 4, 15, "Counter15"},
    {92, base::FieldKind::kInt32, 4, 16, "Counter16"},  {96, base::FieldKind::kInt32, 4, 17, "Counter17"},
    {100, base::FieldKind::kInt32, 4, 18, "Counter18"}, {104, base::FieldKind::kInt32, 4, 19, "Counter19"},
    {108, base::FieldKind::kInt32, 4, 20, "Counter20"}, {112, base::FieldKind::kInt32, 4, 21, "Counter21"},
    {116, base::FieldKind::kInt32, 4, 22, "Counter22"},
};
static_assert(base::FieldsFit(kStatisticsFields, kStatisticsRecordSize));

// A component's counters: 120 bytes, zero when made.
class StatisticsRecord {
 public:
  std::span<std::byte, kStatisticsRecordSize> span() { return bytes_; }
  std::span<const std::byte, kStatisticsRecordSize> span() const { return bytes_; }

  // The counter with statistic id 1 to 8 or 11 to 25 (the byte counters
  // 1 to 4 as they are stored, in bytes); nullopt for any other id.
  std::optional<int64_t> Counter(int32_t id) const;
  // Stores `value` in the counter `id` (cut to 32 bits for the 32-bit
  // ones); false, changing nothing, for an id without a counter.
  bool SetCounter(int32_t id, int64_t value);

  // The start time (statistic id 0), a day-number date.
  double StartTime() const;
  void SetStartTime(double day_number);

  void Clear() { bytes_.fill(std::byte{0}); }

 private:
  std::array<std::byte, kStatisticsRecordSize> bytes_{};
};

// Sends the message request to the pipe of `component` (its service name),
// whether or not the component is known to run. Without `want_reply`: 1 when
// all 20 bytes were written, else 0. With `want_reply`: the first 4 bytes
// of the reply as a signed number; 0 when the pipe cannot be opened, the
// write fails, the read fails or times out, or fewer than 4 bytes arrive.
int32_t SendPipeRequest(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam, bool want_reply);

// A fire-and-forget command: when IsComponentRunning(component, 4), the
// request without reply, and true when it was written; false, sending
// nothing, when the component does not run. (The process-wide
// net::NotifyService of component_control.h reaches this through its
// default channel.)
bool NotifyRunningService(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam);

// A command whose 32-bit answer the caller needs: the request with reply
// when the component runs, else 0.
int32_t SendServiceMessage(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam);

// Zeroes `block`, then asks `component` for its counters. True when the
// query was written and a reply read; `block` then holds the reply's first
// bytes (at most 120, the rest zero). False when the pipe cannot be opened
// or the write or read fails; `block` is then all zero.
bool GetServiceStatistics(uint8_t component, StatisticsRecord& block);

// Writes `block` to `component`. True when the request was written and a
// reply (dropped) was read.
bool SetServiceStatistics(uint8_t component, const StatisticsRecord& block);

// The function-call request with `code` to `component`: `reply` is cleared,
// then receives the framed reply. True when the request was written in full
// and the framed reply read (an empty reply counts); false when the pipe
// cannot be opened, the write fails or ReadBlock fails (`reply` is "" then).
bool PipeStringQuery(uint32_t code, uint8_t component, std::string_view func_name, std::string_view a1,
                     std::string_view a2, std::string_view a3, std::string_view a4, std::string& reply);

// PipeStringQuery(PIPE_CALL, GroupWare, ...).
bool CallGroupWareFunction(std::string_view func_name, std::string_view a1, std::string_view a2, std::string_view a3,
                           std::string_view a4, std::string& reply);

// The message of a function call: code, length, the five Base64 fields.
std::string BuildPipeCall(uint32_t code, std::string_view func_name, std::string_view a1, std::string_view a2,
                          std::string_view a3, std::string_view a4);

// The answers to the address-book question.
enum class AddressBookAnswer : uint8_t {
  kFound,        // the reply reads as the number 1
  kNotFound,     // the reply reads as another number (or none)
  kNoComponent,  // the pipe could not be opened or the question not written
  kNoAnswer,     // the reply failed: cut short, too long, the pipe broke
  kTimedOut,     // the reply did not come whole within its deadline
};

// The longest reply the address-book question reads: its answer is a
// number, so a longer reply is refused without reading it (kNoAnswer), and
// the deadline of the reply is the I/O time-out and about a second at most.
inline constexpr size_t kAddressBookReplyMax = 4096;

// Asks the GroupWare component whether `address` is in the address book of
// the local recipient `recipient`; `mode` is the anti-spam setting passed
// along in decimal. Everything but kFound means the address is not known
// to be in the book; the caller may log kNoAnswer and kTimedOut, which
// come from a component that is there but did not answer.
AddressBookAnswer AskAddressBook(std::string_view recipient, std::string_view address, int32_t mode);

// AskAddressBook(...) == kFound: true when the call succeeded and its reply
// reads as the number 1.
bool IsAddressBookEmail(std::string_view recipient, std::string_view address, int32_t mode);

// Asks the POP3 component for its status. `status` is zeroed first, then
// receives at most the first 40 bytes of the reply. True when the request
// was written and a reply read; false otherwise (`status` all zero).
bool QueryPop3Status(std::array<std::byte, kPop3StatusSize>& status);

}  // namespace net
