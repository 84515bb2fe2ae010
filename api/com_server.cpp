// The automation server's class table and the conventions its objects share.
#include "api/com_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "api/account_object.h"
#include "api/api_object.h"
#include "api/domain_object.h"
#include "api/remote_account_object.h"
#include "api/schedule_object.h"
#include "api/statistics_object.h"
#include "api/settings_exports.h"
#include "base/ascii.h"
#include "base/date_time.h"
#include "base/record.h"
#include "base/string_unit.h"

namespace api {

namespace {

// GetConfigSettingText: the first buffer, the step and the bound below
// which the buffer may still grow.
constexpr int32_t kFirstBuffer = 255;
constexpr int32_t kBufferStep = 2048;
// The bound is tested before growing, so sizes run 255, 2303, 4351 and so on up to 30975; one more
// step would give 33023, which is past the bound.
constexpr int32_t kBufferBound = 32768;

// Serves only the error text of ResolveCommand; types outside the two cases read as "Unknown".
const char* TypeName(platform::VarType vt) {
  switch (vt) {
    case platform::VT_NULL: return "Null";
    case platform::VT_DISPATCH: return "Dispatch";
    default: return "Unknown";
  }
}

}  // namespace

// The once flag lets any number of callers, on any thread, ask for registration; a concurrent
// caller waits until the whole table is in place.
void EnsureComClassesRegistered() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::RegisterClass(kApiObjectClass);
    platform::RegisterClass(kDomainObjectClass);
    platform::RegisterClass(kAccountObjectClass);
    platform::RegisterClass(kRemoteAccountObjectClass);
    platform::RegisterClass(kScheduleObjectClass);
    platform::RegisterClass(kStatisticsObjectClass);
  });
}

std::string CutText(std::string_view text) { return std::string(base::Utf8Cut(text, kComTextCut)); }

// Both parts are cut separately to kComTextCut. The default applies only when the address yields
// no domain: "john" with default "example.com" gives {"john", "example.com"}.
std::pair<std::string, std::string> SplitAddressDefault(std::string_view address, std::string_view default_domain) {
  std::string alias = CutText(base::StrIndex(address, 0, '@'));
  std::string domain = CutText(base::StrIndex(address, 1, '@'));
  if (domain.empty()) domain = CutText(default_domain);
  return {std::move(alias), std::move(domain)};
}

// Numbers become fixed-width little-endian bytes, the layout SettingBufferToVariant reads back:
// integer 258 is stored as 02 01 00 00. The limit matters for strings only.
std::string VariantToSettingBuffer(const platform::Variant& value, PropertyType type, TextLimit limit) {
  switch (type) {
    case PropertyType::kInteger: {
      // A value that does not convert is stored as 0, not reported.
      const int32_t n = value.ToInt32().value_or(0);
      std::string out(4, '\0');
      base::StoreLE<int32_t>(std::as_writable_bytes(std::span<char>(out)), 0, n);
      return out;
    }
    case PropertyType::kDate: {
      std::optional<double> d = value.ToDate();
      // A value that is no date falls back to the current local time, so the caller gets no sign
      // of the failed conversion.
      const double day = d ? *d : base::LocalNow();
      std::string out(8, '\0');
      base::StoreLE<double>(std::as_writable_bytes(std::span<char>(out)), 0, day);
      return out;
    }
    case PropertyType::kString: break;
  }
  std::string text = value.ToUtf8().value_or(std::string());
  return limit == TextLimit::kWhole ? text : CutText(text);
}

platform::Variant SettingBufferToVariant(PropertyType type, std::string_view bytes) {
  if (type == PropertyType::kString) return platform::Variant::FromUtf8(bytes);
  // Zero padding lets a short buffer be read at full width: the two bytes 02 01 load as integer
  // 258. Bytes past the eighth are ignored.
  std::array<std::byte, 8> padded{};
  std::memcpy(padded.data(), bytes.data(), std::min(bytes.size(), padded.size()));
  if (type == PropertyType::kDate) return platform::Variant::R8(base::LoadLE<double>(padded, 0));
  return platform::Variant::I4(base::LoadLE<int32_t>(padded, 0));
}

std::pair<int32_t, std::string> GetConfigSettingText(int32_t id) {
  return GetConfigSettingText(id, &GetConfigSettingImpl);
}

// Retries with a fresh, larger buffer until the reader answers something other than -3 or the
// bound stops growth. The reader is a parameter, so this loop works with any function of that
// shape.
std::pair<int32_t, std::string> GetConfigSettingText(int32_t id, SettingReader read) {
  int32_t size = kFirstBuffer;
  for (;;) {
    std::vector<char> buffer(static_cast<size_t>(size), '\0');
    const int32_t r = read(id, buffer.data(), size);
    // The text is clamped to the buffer, but the returned count is the reader's own r, so it can
    // exceed the text's length.
    if (r >= 0) return {r, std::string(buffer.data(), static_cast<size_t>(std::min(r, size)))};
    // Only -3 leads to another try; any other negative code, or -3 at the largest size, goes back
    // to the caller with empty text.
    if (r != -3 || size + kBufferStep >= kBufferBound) return {r, {}};
    size += kBufferStep;
  }
}

std::string ZeroListToText(std::string_view buffer, int32_t r) {
  if (r < 1) return {};
  std::string text(buffer.substr(0, std::min(static_cast<size_t>(r), buffer.size())));
  // The last byte is left alone, so a closing zero does not become a trailing semicolon: "a\0b"
  // with r = 3 gives "a;b", while a fourth zero byte stays in the text as a zero.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '\0') text[i] = ';';
  }
  return text;
}

int32_t NewObjectHandle() {
  static std::atomic<uint32_t> next{0};
  // Skips 0 on wrap-around; a handle is never 0 or negative.
  for (;;) {
    // The mask keeps 31 bits so the result fits a positive int32_t. The first handle is 1; after
    // 0x7FFFFFFF the masked value is 0, and the next round gives 1 again, so handles can repeat
    // after a full cycle.
    const uint32_t h = (next.fetch_add(1, std::memory_order_relaxed) + 1) & 0x7FFFFFFFu;
    if (h != 0) return static_cast<int32_t>(h);
  }
}

// A null value pointer means no value takes part, and the kind stays kNone; otherwise the
// variant's type is passed on to help resolve the property.
Outcome<std::pair<int32_t, PropertyType>> ResolveCommand(const platform::Variant& command,
                                                         const platform::Variant* value) {
  std::optional<std::string> name = command.ToUtf8();
  if (!name) {
    return MethodFailure{std::string("Could not convert variant of type (") + TypeName(command.type()) +
                         ") into type (String)"};
  }
  PropertyValueKind kind = PropertyValueKind::kNone;
  if (value != nullptr) {
    kind = value->type() == platform::VT_DATE   ? PropertyValueKind::kDate
           : value->type() == platform::VT_BSTR ? PropertyValueKind::kString
                                                : PropertyValueKind::kOther;
  }
  // An id the conversion could not give stays unknown to every accessor.
  int32_t id = -1;
  PropertyType type = PropertyType::kInteger;
  // The numeric reading is tried only when the command's text is empty; a non-empty name is
  // resolved by name alone.
  std::optional<int32_t> empty_name_id = name->empty() ? command.ToInt32() : std::nullopt;
  base::Status s = ResolveProperty(*name, empty_name_id, kind, id, type);
  if (!s) return MethodFailure{s.error().message};
  return std::make_pair(id, type);
}

// Has three outcomes: a MethodFailure when creation or the call fails, an empty variant when the
// method answers false, and the child itself when it answers true.
Outcome<platform::Variant> CreateChild(std::string_view prog_id, std::string_view method, std::string_view arg,
                                       int32_t& last_err) {
  EnsureComClassesRegistered();
  platform::Ref<platform::AutoObject> child;
  const platform::HRESULT hr = platform::CreateObject(prog_id, &child);
  if (platform::Failed(hr) || !child) {
    std::optional<platform::ErrorInfo> info = platform::GetErrorInfo();
    // A success code that came with no object is turned into E_UNEXPECTED, so a failure never
    // carries a success code.
    return MethodFailure{info ? info->description : platform::HResultText(hr),
                         platform::Failed(hr) ? hr : platform::E_UNEXPECTED};
  }
  const platform::Variant args[] = {platform::Variant::FromUtf8(arg)};
  platform::Variant answer;
  const platform::HRESULT called = child->InvokeByName(method, platform::InvokeKind::kMethod, args, &answer);
  if (platform::Failed(called)) {
    std::optional<platform::ErrorInfo> info = platform::GetErrorInfo();
    return MethodFailure{info ? info->description : platform::HResultText(called), called};
  }
  const bool ok = answer.ToBool().value_or(false);
  platform::Variant err;
  // Read before the answer is judged, so the caller also learns the child's error when the method
  // said false and the child is about to be released. If this read fails, last_err keeps its
  // earlier value.
  if (!platform::Failed(child->InvokeByName("LastErr", platform::InvokeKind::kGet, {}, &err))) {
    last_err = err.ToInt32().value_or(0);
  }
  if (!ok) return platform::Variant();
  return platform::Variant::Dispatch(std::move(child));
}

}  // namespace api
