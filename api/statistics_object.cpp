/*
 * Answers automation calls about one service's statistics by turning the service word into a
 * component id, then asking the net layer about that component. Poll and Reset fill a block held
 * in the object, and GetProperty decodes values from that block without contacting the component,
 * so a script polls first and reads afterwards. Each method that takes a word chooses the
 * component anew, while the block stays as it was until the next Poll or successful Reset.
 */
#include "api/statistics_object.h"

#include <array>
#include <cstring>

#include "api/service_exports.h"
#include "base/ascii.h"
#include "net/component_control.h"
#include "net/components.h"

namespace api {

namespace {

constexpr int32_t kGetBuffer = 255;
// The start time fills bytes 8 to 15 of the statistics record; Reset carries exactly these over.
constexpr size_t kStartTimeAt = 8;
constexpr size_t kStartTimeSize = 8;

struct ServiceWord {
  std::string_view word;
  uint8_t component;
};
constexpr ServiceWord kServiceWords[] = {
    {"SMTP", net::kComponentSmtp},    {"POP3", net::kComponentPop3},       {"IMAP", net::kComponentImap},
    {"IM", net::kComponentIm},        {"GW", net::kComponentGroupWare},    {"CONTROL", net::kComponentControl},
    {"FTP", net::kComponentFtp},
};

template <auto Fn>
constexpr platform::MemberHandler M = MethodThunk<StatisticsObject, Fn>;

constexpr platform::Member kMembers[] = {
    {"IsRunning", 201, M<&StatisticsObject::IsRunning>}, {"Reset", 202, M<&StatisticsObject::Reset>},
    {"Poll", 203, M<&StatisticsObject::Poll>},           {"GetProperty", 204, M<&StatisticsObject::GetProperty>},
    {"Start", 205, M<&StatisticsObject::Start>},         {"Stop", 206, M<&StatisticsObject::Stop>},
};

// A value that can't be turned into text becomes "?", which matches no service word, so Start and
// Stop fail. An empty string here would select SMTP instead.
std::string WordOf(const platform::Variant& v) { return v.ToUtf8().value_or(std::string("?")); }

}  // namespace

const platform::ClassInfo kStatisticsObjectClass{
    kStatisticsObjectProgId, *platform::Guid::Parse("{8E3A5D17-2B6C-4F90-A4D8-71C2E0B95F63}"),
    "Statistics Object", kMembers, platform::CreateInstanceOf<StatisticsObject>};

// The empty word yields SMTP without a lookup. Any other word must match the table and also have a
// component that net::FindComponent knows, so a listed word can still give nullopt.
std::optional<uint8_t> ServiceComponent(std::string_view word) {
  if (word.empty()) return net::kComponentSmtp;
  for (const ServiceWord& w : kServiceWords) {
    if (base::EqualsNoCase(w.word, word) && net::FindComponent(w.component) != nullptr) return w.component;
  }
  return std::nullopt;
}

StatisticsObject::StatisticsObject() : ComObject(kStatisticsObjectClass) {}

// On an unknown word component_ keeps its earlier value, so callers must stop on false or they
// would act on the previous service.
bool StatisticsObject::Choose(std::string_view service) {
  std::optional<uint8_t> c = ServiceComponent(service);
  if (!c) return false;
  component_ = *c;
  return true;
}

bool StatisticsObject::IsRunning(std::string service) {
  return Choose(service) && net::IsComponentRunning(component_, net::kServiceRunning);
}

bool StatisticsObject::PollChosen() {
  // Cleared before the running check, so polling a stopped component leaves a blank block, not the
  // figures of an earlier poll.
  block_ = net::StatisticsRecord();
  if (!net::IsComponentRunning(component_, net::kServiceRunning)) return false;
  return net::GetServiceStatistics(component_, block_);
}

bool StatisticsObject::Poll(std::string service) {
  if (!Choose(service)) {
    // No component answers an unknown word: nothing of an earlier poll
    // stays readable as if it were its answer.
    block_ = net::StatisticsRecord();
    return false;
  }
  return PollChosen();
}

// An unknown word or a stopped component returns before the block is touched, so earlier figures
// stay readable, unlike in Poll. Otherwise the fresh poll must come first, since the start time is
// saved from it before the block is blanked and written back.
bool StatisticsObject::Reset(std::string service) {
  if (!Choose(service) || !net::IsComponentRunning(component_, net::kServiceRunning)) return false;
  (void)PollChosen();
  std::array<std::byte, kStartTimeSize> start{};
  std::memcpy(start.data(), block_.span().data() + kStartTimeAt, kStartTimeSize);
  block_ = net::StatisticsRecord();
  std::memcpy(block_.span().data() + kStartTimeAt, start.data(), kStartTimeSize);
  return net::SetServiceStatistics(component_, block_);
}

Outcome<platform::Variant> StatisticsObject::GetProperty(platform::Variant command) {
  // Statistics are numbered: a number is the id itself; a name goes through
  // the property-name table.
  int32_t id = -1;
  if (command.type() == platform::VT_I4 || command.type() == platform::VT_I2) {
    id = command.i4();
  } else {
    auto resolved = ResolveCommand(command, nullptr);
    if (resolved.failure) return *resolved.failure;
    id = resolved.value.first;
  }
  // The statistic's id fixes its kind: 0 is the start time (a day number),
  // every other one a number.
  const PropertyType type = id == 0 ? PropertyType::kDate : PropertyType::kInteger;
  std::array<char, kGetBuffer> buffer{};
  const int32_t r = GetStatisticsValueImpl(block_.span().data(), static_cast<int32_t>(net::kStatisticsRecordSize), id,
                                           buffer.data(), kGetBuffer);
  // A negative result is an error code, and the script gets an empty variant, not a failed call.
  // Otherwise r is the number of bytes written, which bounds the view below.
  if (r < 0) return platform::Variant();
  return SettingBufferToVariant(type, std::string_view(buffer.data(), static_cast<size_t>(r)));
}

bool StatisticsObject::Start(platform::Variant service) {
  if (!Choose(WordOf(service))) return false;
  // A running component is not started a second time.
  if (net::IsComponentRunning(component_, net::kServiceRunning)) return true;
  net::SetComponentRunning(component_, true, true);
  return net::IsComponentRunning(component_, net::kServiceRunning);
}

bool StatisticsObject::Stop(platform::Variant service) {
  if (!Choose(WordOf(service))) return false;
  // No running check comes first: the answer depends only on the state afterwards.
  net::SetComponentRunning(component_, false, true);
  return !net::IsComponentRunning(component_, net::kServiceRunning);
}

}  // namespace api
