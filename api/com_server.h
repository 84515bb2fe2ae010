// com_server.h - the automation server of the management library: the
// classes "ZorlaCOM.APIObject", "ZorlaCOM.DomainObject" and
// "ZorlaCOM.AccountObject" (and the remote-account, schedule and statistics objects),
// and what their methods share (calling frame,
// LastErr, property read and write, child creation, address splitting).
//
//   api::EnsureComClassesRegistered();              // once per process, idempotent
//   platform::Ref<platform::AutoObject> o;
//   platform::CreateObject("ZorlaCOM.APIObject", &o);
//   auto [alias, domain] = api::SplitAddressDefault(" john @ a.com ", "b.com");  // "john", "a.com"
//   platform::Variant v = api::SettingBufferToVariant(api::PropertyType::kDate, bytes);  // VT_R8
//
// Policies for the whole file:
// - Texts cross as UTF-8 bytes (the dispatch layer converts UTF-16 losslessly);
//   "cut to 255 characters" never splits a UTF-8 sequence.
// - Every method answers S_OK with its outcome in the result, except the
//   failures the calling convention raises (an unknown property name, a
//   child that cannot be created, an argument of the wrong count or kind):
//   then the HRESULT is E_UNEXPECTED (or the system's code) and this
//   thread's error information holds the message and the class's ProgID.
// - Thread safety: each object serialises the calls on itself with its own
//   mutex (taken by the member thunks), so two threads sharing one object
//   see whole calls one after another. The functions here are thread-safe.
//   Lock order: an object's mutex, then the store's locks; no store lock is
//   ever held while an object's mutex is taken.
// - Nothing throws out of these functions or the objects' members.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "api/property_names.h"
#include "platform/com_variant.h"
#include "platform/dispatch.h"
#include "platform/member_thunks.h"

namespace api {

inline constexpr std::string_view kApiObjectProgId = "ZorlaCOM.APIObject";
inline constexpr std::string_view kDomainObjectProgId = "ZorlaCOM.DomainObject";
inline constexpr std::string_view kAccountObjectProgId = "ZorlaCOM.AccountObject";

// Texts of callers are cut to this many bytes (whole UTF-8 characters).
inline constexpr size_t kComTextCut = 255;

// Registers the classes with the dispatch layer (order APIObject,
// DomainObject, AccountObject, RemoteAccountObject, ScheduleObject,
// StatisticsObject). Runs
// once; later calls do nothing.
void EnsureComClassesRegistered();

// `text` cut to 255 bytes without splitting a UTF-8 sequence.
std::string CutText(std::string_view text);

// Alias := item 0, Domain := item 1 of `address` split at "@" (items
// trimmed; a missing item is empty); an empty Domain becomes
// `default_domain`. Both cut to 255 bytes.
std::pair<std::string, std::string> SplitAddressDefault(std::string_view address, std::string_view default_domain);

// How much of a text value VariantToSettingBuffer passes on.
enum class TextLimit : uint8_t {
  kCut255,  // cut to 255 bytes: every field a text fills is that short or shorter
  kWhole,   // a whole-record text: cut, it would no longer decode, and the
            // record would be overwritten with the broken bytes
};

// The bytes a setting accessor takes for `value` of `type`: integer -> 4
// bytes little-endian (0 when the value does not convert); date -> the
// 8-byte day number (now, local, when it does not convert); text -> the
// value as text cut to 255 bytes, or whole with TextLimit::kWhole (empty
// when it does not convert).
std::string VariantToSettingBuffer(const platform::Variant& value, PropertyType type,
                                   TextLimit limit = TextLimit::kCut255);

// The value of a setting's bytes: date -> VT_R8 of the first 8 bytes
// (missing bytes read as 0); integer -> VT_I4 of the first 4 bytes; text ->
// VT_BSTR of the bytes.
platform::Variant SettingBufferToVariant(PropertyType type, std::string_view bytes);

// A reader of one global setting by id with the flat interface's results:
// the value's length, or -1 / -3 (buffer too short) / -5.
using SettingReader = int32_t (*)(int32_t id, void* buffer, int32_t length);

// GetConfigSetting into zero-filled buffers of 255, 2303, ... up to 30975
// bytes while it answers -3 (16 calls at most); any other negative result
// stops at once. Returns the last result and, when it is 0 or more, the
// value (empty otherwise). The second form reads through `read` instead.
std::pair<int32_t, std::string> GetConfigSettingText(int32_t id);
std::pair<int32_t, std::string> GetConfigSettingText(int32_t id, SettingReader read);

// The first `r` bytes of a list answer ("a\0b\0\0") with every zero byte
// among the first r - 1 turned into ";" ("a;b;\0"); empty when r < 1.
std::string ZeroListToText(std::string_view buffer, int32_t r);

// A fresh opaque handle for an object's `Data` (never 0, unique in the
// process while fewer than 2^31 objects were made). It names no address.
int32_t NewObjectHandle();

// Failures, answers and member thunks of the objects' methods
// (platform/member_thunks.h), by their names in this library.
using platform::MethodFailure;
using platform::MethodThunk;
using platform::Outcome;
using platform::PropertyThunk;

// Resolves a property given as `command` (a name, a number, or with an
// empty name the number `command` converts to) into a setting id and type.
// `value` is the value about to be set (nullptr for a read). The failure
// "Property <name> not found" for a name the table does not hold.
Outcome<std::pair<int32_t, PropertyType>> ResolveCommand(const platform::Variant& command,
                                                         const platform::Variant* value);

// Creates the object of `prog_id`, calls its `method` late-bound with the
// one text `arg`, and copies its LastErr into `last_err`. Returns the object
// (VT_DISPATCH) when the method answered true, VT_EMPTY (the object
// released) when it answered false; the failure (with the system's HRESULT)
// when the object cannot be created. `last_err` is untouched then.
Outcome<platform::Variant> CreateChild(std::string_view prog_id, std::string_view method, std::string_view arg,
                                       int32_t& last_err);

// The base of the library's objects: the object's mutex, LastErr and Data
// handle, and the member thunks' access to the error information.
class ComObject : public platform::AutoObject {
 public:
  std::mutex& mutex() { return mutex_; }
  // LastErr as the property reads it: every positive value reads 0.
  int32_t LastErrValue() const { return last_err_ > 0 ? 0 : last_err_; }
  // Sets this thread's error information (source: the class's ProgID).
  platform::HRESULT Raise(const MethodFailure& f) const { return Fail(f.message, f.hr); }

 protected:
  explicit ComObject(const platform::ClassInfo& cls) : AutoObject(cls) {}

  int32_t last_err_ = 0;
  const int32_t handle_ = NewObjectHandle();

 private:
  std::mutex mutex_;
};

}  // namespace api
