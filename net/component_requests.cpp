/*
 * Carries requests to the components over their pipes. Each exchange opens a PipeClient on the
 * component's service name, writes one request, reads the reply if one is wanted, and drops the
 * connection when the function returns. Message, statistics and status replies are plain single
 * reads, of which the leading bytes are used. Function calls go through Query, which reads a
 * framed reply and tells how the exchange ended; its callers reduce that to a bool or to an
 * AddressBookAnswer.
 */
#include "net/component_requests.h"

#include <algorithm>
#include <cstring>

#include "base/codecs/base64.h"
#include "base/numbers.h"
#include "net/component_control.h"
#include "net/components.h"
#include "net/pipe_client.h"

namespace net {

namespace {

// The field of statistic `id`, or nullptr (id 0 is the start time, not a
// counter).
const base::FieldDef* CounterField(int32_t id) {
  // This also keeps out -1, the id under which the table lists the reserved word. Ids that the
  // table lacks, such as 9 and 10, are left to the lookup.
  if (id <= 0) return nullptr;
  return base::FindFieldById(kStatisticsFields, id);
}

// Appends the four bytes as the machine holds them: on a little-endian machine 4105 (0x1009)
// becomes 09 10 00 00.
void PutLE32(std::string& out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

// A reply is one read of at most kPipeReplyMax bytes, whatever it holds:
// a component that answers short and keeps the connection open costs no
// wait for more. False when the read failed.
bool ReadReply(PipeClient& pipe, std::string& reply) { return pipe.ReadString(reply, kPipeReplyMax); }

// A view, not a copy: the bytes must outlive the use of the result.
std::string_view AsText(std::span<const std::byte> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

PipeRequest BuildPipeRequest(uint32_t code, uint32_t msg, uint32_t wparam, uint32_t lparam) {
  PipeRequest r{};
  base::StoreLE<uint32_t>(r, 0, code);
  base::StoreLE<uint32_t>(r, 4, msg);
  base::StoreLE<uint32_t>(r, 8, wparam);
  base::StoreLE<uint32_t>(r, 12, lparam);
  base::StoreLE<uint32_t>(r, 16, 0);
  return r;
}

std::optional<int64_t> StatisticsRecord::Counter(int32_t id) const {
  const base::FieldDef* f = CounterField(id);
  if (f == nullptr) return std::nullopt;
  // std::get throws when the value is of another type. CounterField lets only the 32-bit and
  // 64-bit integer fields through, not the double at id 0, and both are read here as int64_t.
  return std::get<int64_t>(base::ReadField(bytes_, *f));
}

bool StatisticsRecord::SetCounter(int32_t id, int64_t value) {
  const base::FieldDef* f = CounterField(id);
  if (f == nullptr) return false;
  if (f->kind == base::FieldKind::kInt32) {
    // Keeps the low 32 bits: 4294967301 (2^32 + 5) is stored as 5. Writing eight bytes here would
    // overwrite the next counter.
    base::StoreLE<uint32_t>(bytes_, f->offset, static_cast<uint32_t>(value));
  } else {
    base::StoreLE<int64_t>(bytes_, f->offset, value);
  }
  return true;
}

// Offset 8 is that of StartTime in kStatisticsFields; the two must change together.
double StatisticsRecord::StartTime() const { return base::LoadLE<double>(bytes_, 8); }
void StatisticsRecord::SetStartTime(double day_number) { base::StoreLE<double>(bytes_, 8, day_number); }

int32_t SendPipeRequest(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam, bool want_reply) {
  PipeClient pipe(GetComponentServiceName(component, 0));
  if (!pipe.Connected()) return 0;
  PipeRequest request = BuildPipeRequest(want_reply ? PIPE_SEND : PIPE_POST, msg, wparam, lparam);
  if (!pipe.WriteString(AsText(request))) return 0;
  // 1 says that the bytes were written, not that the component has acted on them.
  if (!want_reply) return 1;
  std::string reply;
  // The size is tested before the copy below, which always takes four bytes. A component that
  // really answers 0 looks the same to the caller as a failure.
  if (!ReadReply(pipe, reply) || reply.size() < 4) return 0;
  int32_t result;
  std::memcpy(&result, reply.data(), 4);
  return result;
}

bool NotifyRunningService(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) {
  if (!IsComponentRunning(component, kServiceRunning)) return false;
  // The component may stop after the check above; the request then cannot be delivered, and the 0
  // becomes false.
  return SendPipeRequest(component, msg, wparam, lparam, false) == 1;
}

int32_t SendServiceMessage(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) {
  if (!IsComponentRunning(component, kServiceRunning)) return 0;
  return SendPipeRequest(component, msg, wparam, lparam, true);
}

bool GetServiceStatistics(uint8_t component, StatisticsRecord& block) {
  // Cleared before anything can fail, so no early return leaves old counters in the block.
  block.Clear();
  PipeClient pipe(GetComponentServiceName(component, 0));
  if (!pipe.Connected()) return false;
  std::string query;
  PutLE32(query, PIPE_GETSTATS);
  query.push_back(static_cast<char>(component));
  if (!pipe.WriteString(query)) return false;
  std::string reply;
  if (!ReadReply(pipe, reply)) return false;
  // The smaller size guards both ends: a 50-byte reply fills bytes 0 to 49 and leaves the rest
  // zero, and a 2048-byte reply is cut to 120.
  std::memcpy(block.span().data(), reply.data(), std::min(reply.size(), kStatisticsRecordSize));
  return true;
}

bool SetServiceStatistics(uint8_t component, const StatisticsRecord& block) {
  PipeClient pipe(GetComponentServiceName(component, 0));
  if (!pipe.Connected()) return false;
  std::string request;
  PutLE32(request, PIPE_SETSTATS);
  request.push_back(static_cast<char>(component));
  request.append(AsText(block.span()));
  if (!pipe.WriteString(request)) return false;
  std::string reply;
  // The content is not looked at, so true means that the component replied, not that it accepted
  // the record.
  return ReadReply(pipe, reply);
}

// Base64 has no ';' in its alphabet, so the separators cannot be confused with data. Empty
// arguments keep their separators, so the text has four of them whatever is passed.
std::string BuildPipeCall(uint32_t code, std::string_view func_name, std::string_view a1, std::string_view a2,
                          std::string_view a3, std::string_view a4) {
  std::string text = base::EncodeBase64(func_name);
  for (std::string_view a : {a1, a2, a3, a4}) {
    text += ';';
    text += base::EncodeBase64(a);
  }
  std::string message;
  PutLE32(message, code);
  // The length counts its own four bytes and the text, but not the code. For the name "A" and four
  // empty arguments the text is "QQ==;;;;", 8 bytes, so the length is 12 and the message 16 bytes.
  PutLE32(message, static_cast<uint32_t>(4 + text.size()));
  message += text;
  return message;
}

namespace {

// Keeps a question that never went out apart from one left unanswered; AskAddressBook passes the
// difference on, PipeStringQuery does not.
enum class QueryEnd : uint8_t { kAnswered, kNotSent, kNoAnswer, kTimedOut };

QueryEnd Query(uint32_t code, uint8_t component, std::string_view func_name, std::string_view a1, std::string_view a2,
               std::string_view a3, std::string_view a4, size_t max_reply, std::string& reply) {
  reply.clear();
  PipeClient pipe(GetComponentServiceName(component, 0));
  if (!pipe.Connected()) return QueryEnd::kNotSent;
  // A request that did not go out whole has no reply to wait for.
  if (!pipe.WriteString(BuildPipeCall(code, func_name, a1, a2, a3, a4))) return QueryEnd::kNotSent;
  if (pipe.ReadBlock(reply, max_reply)) return QueryEnd::kAnswered;
  // The reason must be fetched here, because the pipe that knows it is destroyed on return.
  return pipe.answer_timed_out() ? QueryEnd::kTimedOut : QueryEnd::kNoAnswer;
}

}  // namespace

bool PipeStringQuery(uint32_t code, uint8_t component, std::string_view func_name, std::string_view a1,
                     std::string_view a2, std::string_view a3, std::string_view a4, std::string& reply) {
  return Query(code, component, func_name, a1, a2, a3, a4, kMaxPipeBlock, reply) == QueryEnd::kAnswered;
}

bool CallGroupWareFunction(std::string_view func_name, std::string_view a1, std::string_view a2, std::string_view a3,
                           std::string_view a4, std::string& reply) {
  return PipeStringQuery(PIPE_CALL, kComponentGroupWare, func_name, a1, a2, a3, a4, reply);
}

AddressBookAnswer AskAddressBook(std::string_view recipient, std::string_view address, int32_t mode) {
  std::string reply;
  // The string made from mode is a temporary that lives until the call has returned, which is long
  // enough for the view passed on.
  switch (Query(PIPE_CALL, kComponentGroupWare, "IsAddressBookEmail", recipient, address, std::to_string(mode), "",
                kAddressBookReplyMax, reply)) {
    case QueryEnd::kAnswered: break;
    case QueryEnd::kNotSent: return AddressBookAnswer::kNoComponent;
    case QueryEnd::kNoAnswer: return AddressBookAnswer::kNoAnswer;
    case QueryEnd::kTimedOut: return AddressBookAnswer::kTimedOut;
  }
  // Only the number 1 means found; a reply of 0 or 2 counts as not found, though the call itself
  // succeeded.
  return base::StrToNum(reply) == 1 ? AddressBookAnswer::kFound : AddressBookAnswer::kNotFound;
}

bool IsAddressBookEmail(std::string_view recipient, std::string_view address, int32_t mode) {
  return AskAddressBook(recipient, address, mode) == AddressBookAnswer::kFound;
}

bool QueryPop3Status(std::array<std::byte, kPop3StatusSize>& status) {
  // Zeroed before connecting, so a failed query cannot pass off an earlier status as a new one.
  status.fill(std::byte{0});
  PipeClient pipe(GetComponentServiceName(kComponentPop3, 0));
  if (!pipe.Connected()) return false;
  std::string request;
  PutLE32(request, PIPE_STATUS);
  if (!pipe.WriteString(request)) return false;
  std::string reply;
  if (!ReadReply(pipe, reply)) return false;
  std::memcpy(status.data(), reply.data(), std::min(reply.size(), kPop3StatusSize));
  return true;
}

}  // namespace net
