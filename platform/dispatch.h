// dispatch.h - automation objects: counted objects callable by name, their
// class factories, per-thread error information and self-registration.
//
// A class is a subclass of AutoObject plus one static ClassInfo naming its
// ProgID, class id and member table (names -> dispatch ids -> handlers):
//
//   class Echo : public platform::AutoObject {
//    public:
//     Echo() : AutoObject(kEchoClass) {}
//     platform::HRESULT Say(platform::InvokeKind, std::span<const platform::Variant> a, platform::Variant* r) {
//       if (a.size() != 1) return platform::DISP_E_BADPARAMCOUNT;
//       *r = a[0];
//       return platform::S_OK;
//     }
//   };
//   constexpr platform::Member kEchoMembers[] = {{"Say", 1, platform::MemberThunk<Echo, &Echo::Say>}};
//   const platform::ClassInfo kEchoClass{"Lib.Echo", *platform::Guid::Parse("{...}"), "Echo",
//                                        kEchoMembers, platform::CreateInstanceOf<Echo>};
//   platform::RegisterClass(kEchoClass);     // at library start-up
//   platform::Ref<platform::AutoObject> o;
//   platform::CreateObject("Lib.Echo", &o);  // S_OK
//   o->InvokeByName("say", platform::InvokeKind::kMethod, args, &result);
//
// A server library's four exports are thin shims over GetClassObject,
// CanUnloadNow, RegisterServer and UnregisterServer; its objects cross to
// other libraries as MsObject handles (platform/dispatch_abi.h).
//
// Policies for the whole file:
// - Member names are matched without ASCII case. HRESULTs are the OLE
//   numbers (int32_t). Nothing here throws: a handler's exception is
//   caught by Invoke and turned into E_UNEXPECTED (or ComError's code).
// - A failed Invoke leaves this thread's error information set:
//   description = the failure's message, source = the object's ProgID. A
//   successful one clears it.
// - Reference counts are atomic; objects take no lock of their own (one
//   object is not used by two threads at once). The class table, the live
//   object count and the server lock count are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/com_variant.h"
#include "platform/dispatch_abi.h"

namespace platform {

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
inline constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000Au);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);
inline constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x8004015Cu);
inline constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);

inline bool Failed(HRESULT hr) { return hr < 0; }

// The text of an HRESULT for error information ("Class not registered",
// "Unknown name.", ...); "Error 0x8XXXXXXX" for a code not in the table.
std::string HResultText(HRESULT hr);

enum class InvokeKind : int32_t { kMethod = 1, kGet = 2, kPut = 4 };

// A 16-byte class id, written "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with
// the first three groups little-endian in the bytes (Windows GUID layout).
struct Guid {
  uint8_t bytes[16] = {};
  // Upper-case text with braces.
  std::string ToText() const;
  // Accepts the braced or bare form, any case; nullopt otherwise.
  static std::optional<Guid> Parse(std::string_view text);
  bool operator==(const Guid&) const = default;
};

// A failure a handler may throw: Invoke returns `hr` (E_UNEXPECTED unless
// given; a non-negative code becomes E_UNEXPECTED) with what() as the
// description. Any other std::exception gives E_UNEXPECTED too.
class ComError : public std::runtime_error {
 public:
  explicit ComError(const std::string& message, HRESULT hr = E_UNEXPECTED) : std::runtime_error(message), hr_(hr) {}
  HRESULT hr() const { return hr_; }

 private:
  HRESULT hr_;
};

// A member's handler: the object, the kind of call, the arguments in
// natural order (args[0] is the first parameter) and the result (never
// null; empty on entry). Returns an HRESULT; a property member sees kGet
// and kPut and answers DISP_E_MEMBERNOTFOUND for a kind it does not have.
using MemberHandler = HRESULT (*)(AutoObject& self, InvokeKind kind, std::span<const Variant> args, Variant* result);

struct Member {
  std::string_view name;  // matched without case
  int32_t id;             // the dispatch id, unique in the class
  MemberHandler handler;
};

struct ClassInfo {
  std::string_view prog_id;      // "Library.Class"
  Guid clsid;
  std::string_view description;  // the registry's description of the class
  std::span<const Member> members;
  // A new object (one reference owned by the Ref), or an empty Ref when it
  // cannot be made (then error information may be set).
  Ref<AutoObject> (*create)();
};

// The base of every automation object: counted, callable by name.
// Objects are created on the heap and destroyed by their last Release.
class AutoObject {
 public:
  AutoObject(const AutoObject&) = delete;
  AutoObject& operator=(const AutoObject&) = delete;

  // The new count. The object is deleted when Release reaches 0.
  uint32_t AddRef();
  uint32_t Release();

  const ClassInfo& Class() const { return *class_; }

  // S_OK and the member's dispatch id; DISP_E_UNKNOWNNAME (with error
  // information) for a name the class does not have. *id is untouched on
  // failure.
  virtual HRESULT GetIdOfName(std::string_view name, int32_t* id);
  // Runs the member `id`. DISP_E_MEMBERNOTFOUND for an unknown id, E_POINTER
  // for a null result, else the handler's code. *result is cleared first and
  // holds the handler's answer on success (what the handler set on failure).
  virtual HRESULT Invoke(int32_t id, InvokeKind kind, std::span<const Variant> args, Variant* result);
  // GetIdOfName then Invoke.
  HRESULT InvokeByName(std::string_view name, InvokeKind kind, std::span<const Variant> args, Variant* result);

  // The object's C-level handle (same lifetime as the object; the handle's
  // add_ref / release count the object itself).
  MsObject* AbiHandle() { return &abi_.base; }
  // The AutoObject behind a handle made by this library, or nullptr for a
  // handle of another library (see WrapAbiObject).
  static AutoObject* FromAbiHandle(MsObject* handle);

  // Runs once after construction through CreateObject / the factory; a
  // failure code there destroys the object and fails the creation.
  virtual HRESULT Initialize() { return S_OK; }

 protected:
  explicit AutoObject(const ClassInfo& cls);
  virtual ~AutoObject();

  // Sets this thread's error information (description, this class's
  // ProgID) and returns hr; for handlers: `return Fail("...")`.
  HRESULT Fail(std::string_view description, HRESULT hr = E_UNEXPECTED) const;

 private:
  struct AbiHeader {
    MsObject base;
    AutoObject* self;
  };
  AbiHeader abi_;
  const ClassInfo* class_;
  std::atomic<uint32_t> refs_{0};
};

// Adapts a member function to a MemberHandler.
template <typename T, HRESULT (T::*M)(InvokeKind, std::span<const Variant>, Variant*)>
HRESULT MemberThunk(AutoObject& self, InvokeKind kind, std::span<const Variant> args, Variant* result) {
  return (static_cast<T&>(self).*M)(kind, args, result);
}

// A ClassInfo::create for a default-constructible T; an empty Ref when the
// constructor throws.
template <typename T>
Ref<AutoObject> CreateInstanceOf() {
  try {
    return Ref<AutoObject>(new T());
  } catch (...) {
    return {};
  }
}

// ---------------------------------------------------------------- errors

struct ErrorInfo {
  std::string description;
  std::string source;
};

// This thread's error information: set by a failing call, cleared by
// ClearErrorInfo and at the start of every Invoke. It is held per thread
// in place (no thread keeps the library loaded): a description is cut to
// kErrorDescriptionMax bytes and a source to kErrorSourceMax, never inside
// a UTF-8 sequence.
inline constexpr size_t kErrorDescriptionMax = 1024;
inline constexpr size_t kErrorSourceMax = 256;
void SetErrorInfo(std::string_view description, std::string_view source);
void ClearErrorInfo();
// The current error information, nullopt when none is set.
std::optional<ErrorInfo> GetErrorInfo();

// ---------------------------------------------------------- class table

// Adds a class (the ClassInfo must live as long as the library; a second
// registration of the same class id replaces the first). Thread-safe.
void RegisterClass(const ClassInfo& cls);
// The class by ProgID (without case) or by class id; nullptr when absent.
const ClassInfo* FindClassByProgId(std::string_view prog_id);
const ClassInfo* FindClassById(const Guid& clsid);

// Creates an object of a class of this library by ProgID: S_OK and *out;
// REGDB_E_CLASSNOTREG with error information "Class not registered" for an
// unknown ProgID; the Initialize failure's code. *out is empty on failure.
HRESULT CreateObject(std::string_view prog_id, Ref<AutoObject>* out);

// Number of AutoObjects of this library alive now.
int64_t LiveObjectCount();

// ------------------------------------------------------ the C boundary

// A Variant from a C-level value: texts copied; an object handle of this
// library gives its AutoObject, another library's handle a proxy that
// holds a reference to it. Unknown vt gives DISP_E_TYPEMISMATCH.
HRESULT VariantFromAbi(const MsValue& in, Variant* out);
// A C-level value owning its text (and one reference to its object's
// handle), to be given back with ClearAbiValue.
void VariantToAbi(const Variant& in, MsValue* out);
void ClearAbiValue(MsValue* v);
// An AutoObject proxy for a handle of any library (takes a reference);
// for a handle of this library the object itself.
Ref<AutoObject> WrapAbiObject(MsObject* handle);

// ------------------------------------------------- the server's exports

// DllGetClassObject: S_OK and *out = an MsFactory* of the class; E_POINTER
// for null pointers; CLASS_E_CLASSNOTAVAILABLE for an unknown class id.
HRESULT GetClassObject(const uint8_t clsid[16], const uint8_t iid[16], void** out);
// DllCanUnloadNow: S_OK when no object is alive and no lock_server lock is
// held, else S_FALSE.
HRESULT CanUnloadNow();
// DllRegisterServer: for every registered class writes
//   HKEY_CLASSES_ROOT\<ProgID>              @ = description
//   HKEY_CLASSES_ROOT\<ProgID>\CLSID        @ = {class id}
//   HKEY_CLASSES_ROOT\CLSID\{class id}      @ = description
//   HKEY_CLASSES_ROOT\CLSID\{class id}\ProgID          @ = ProgID
//   HKEY_CLASSES_ROOT\CLSID\{class id}\InprocServer32  @ = library path,
//                                                      ThreadingModel = Free
// with `library_path` (empty: the file of the library this code is linked
// into). S_OK, or SELFREG_E_CLASS when a write fails (what was written
// stays; UnregisterServer removes it).
HRESULT RegisterServer(std::string_view library_path = {});
// DllUnregisterServer: deletes the keys above of every registered class;
// S_OK (also when they were not there), SELFREG_E_CLASS on a write failure.
HRESULT UnregisterServer();
// The absolute path of the shared object (or program) this code is in.
std::string ThisLibraryPath();

}  // namespace platform
