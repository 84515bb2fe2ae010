// dispatch.cpp - automation objects, class factories, error information
// and self-registration.
#include "platform/dispatch.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/ascii.h"
#include "base/fixed_text.h"
#include "base/text/mime.h"
#include "platform/registry.h"

namespace platform {

namespace {

struct HResultName {
  HRESULT hr;
  const char* text;
};

// HResultText searches this table from the top; a code without an entry is shown in hexadecimal.
constexpr HResultName kHResultTexts[] = {
    {S_OK, "The operation completed successfully."},
    {S_FALSE, "The operation completed with a false answer."},
    {E_UNEXPECTED, "Catastrophic failure"},
    {E_NOTIMPL, "Not implemented"},
    {E_NOINTERFACE, "No such interface supported"},
    {E_POINTER, "Invalid pointer"},
    {E_FAIL, "Unspecified error"},
    {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {E_INVALIDARG, "The parameter is incorrect."},
    {DISP_E_MEMBERNOTFOUND, "Member not found."},
    {DISP_E_TYPEMISMATCH, "Type mismatch."},
    {DISP_E_UNKNOWNNAME, "Unknown name."},
    {DISP_E_OVERFLOW, "Out of present range."},
    {DISP_E_BADPARAMCOUNT, "Invalid number of parameters."},
    {REGDB_E_CLASSNOTREG, "Class not registered"},
    {CLASS_E_CLASSNOTAVAILABLE, "ClassFactory cannot supply requested class"},
    {SELFREG_E_CLASS, "Failed to register/unregister class"},
    {CO_E_DLLNOTFOUND, "DLL for class not found"},
    {CO_E_ERRORINDLL, "Error in the DLL"},
};

// --------------------------------------------------------- error info

// Held in place (no destructor, so no thread keeps the library loaded);
// longer texts are cut.
struct ThreadErrorInfo {
  // Tells "no error" apart from an error whose texts are both empty.
  bool set = false;
  base::FixedText<kErrorDescriptionMax> description;
  base::FixedText<kErrorSourceMax> source;
};

// One record per thread: a failing call fills it and FillExcep copies it out on the same thread,
// so parallel calls don't mix their texts.
thread_local ThreadErrorInfo t_error;

// Counts AutoObject instances from constructor to destructor, proxies for foreign objects
// included. CanUnloadNow needs this and the lock count at zero.
std::atomic<int64_t> g_live_objects{0};
std::atomic<int64_t> g_server_locks{0};

// Uses malloc because the receiver across the C boundary releases the text with free. Returns null
// when memory runs out.
char* DupCString(std::string_view s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (p) {
    if (!s.empty()) memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
  }
  return p;
}

// Copies this thread's error into texts the caller then owns. Without a recorded error both
// pointers stay null.
void FillExcep(MsExcepInfo* excep) {
  if (!excep) return;
  excep->description = nullptr;
  excep->source = nullptr;
  if (!t_error.set) return;
  excep->description = DupCString(t_error.description.view());
  excep->source = DupCString(t_error.source.view());
}

// ------------------------------------------------------- class table

struct FactoryAbi {
  MsFactory base;  // first: the handle given out is &base
  const ClassInfo* cls;
};

// Held while Factories() is searched, copied or extended.
std::mutex g_classes_mu;
// Built on first use, so static initializers in other source files can already register classes.
// Stable addresses matter because GetClassObject hands out pointers to the elements.
std::deque<FactoryAbi>& Factories() {  // addresses stay put as it grows
  static std::deque<FactoryAbi> factories;
  return factories;
}

// Creates an object and runs its Initialize. The object reaches *out only after Initialize
// succeeded; until then *out is empty, and an exception becomes a failure code with its text
// recorded.
HRESULT CreateFromClass(const ClassInfo& cls, Ref<AutoObject>* out) {
  *out = {};
  Ref<AutoObject> obj = cls.create ? cls.create() : Ref<AutoObject>();
  if (!obj) {
    // Error information that the create function left is more exact than the general text, so it
    // is kept.
    if (!t_error.set) SetErrorInfo(HResultText(E_OUTOFMEMORY), cls.prog_id);
    return E_OUTOFMEMORY;
  }
  HRESULT hr;
  try {
    hr = obj->Initialize();
  } catch (const ComError& e) {
    // A ComError may carry a code that isn't negative, which callers would take for success;
    // E_UNEXPECTED replaces it.
    hr = e.hr() < 0 ? e.hr() : E_UNEXPECTED;
    SetErrorInfo(e.what(), cls.prog_id);
  } catch (const std::exception& e) {
    hr = E_UNEXPECTED;
    SetErrorInfo(e.what(), cls.prog_id);
  } catch (...) {
    hr = E_UNEXPECTED;
    SetErrorInfo(HResultText(hr), cls.prog_id);
  }
  if (Failed(hr)) {
    // Covers an Initialize that returned a failure without recording a text.
    if (!t_error.set) SetErrorInfo(HResultText(hr), cls.prog_id);
    return hr;
  }
  *out = std::move(obj);
  return S_OK;
}

// The constant 1 tells callers that the factory still exists; nothing is counted or deleted.
uint32_t FactoryAddRef(MsFactory*) { return 1; }  // factories live as long as the library
uint32_t FactoryRelease(MsFactory*) { return 1; }

int32_t FactoryCreateInstance(MsFactory* self, MsObject** out, MsExcepInfo* excep) {
  if (excep) *excep = MsExcepInfo{nullptr, nullptr};
  if (!self || !out) return E_POINTER;
  *out = nullptr;
  // CreateFromClass tests whether an error is set, so one left by an earlier call on this thread
  // must go first.
  ClearErrorInfo();
  const ClassInfo* cls = reinterpret_cast<FactoryAbi*>(self)->cls;  // base is the first member
  Ref<AutoObject> obj;
  HRESULT hr = CreateFromClass(*cls, &obj);
  if (Failed(hr)) {
    FillExcep(excep);
    return hr;
  }
  *out = obj.Detach()->AbiHandle();  // the handle takes over the reference
  return S_OK;
}

// A nonzero lock adds one to the count that keeps CanUnloadNow at S_FALSE, zero takes one off. An
// unlock while the count is 0 is ignored.
int32_t FactoryLockServer(MsFactory*, int32_t lock) {
  if (lock) {
    ++g_server_locks;
  } else if (g_server_locks.load() > 0) {
    --g_server_locks;
  }
  return S_OK;
}

// The entries are positional and must follow the member order of MsFactoryVtbl.
constexpr MsFactoryVtbl kFactoryVtbl = {FactoryAddRef, FactoryRelease, FactoryCreateInstance, FactoryLockServer};

// ------------------------------------------------ object handle table

uint32_t ObjAddRef(MsObject* h) {
  AutoObject* o = AutoObject::FromAbiHandle(h);
  return o ? o->AddRef() : 0;
}

// The handle lies inside the object, so when this returns 0 for an own object the handle is gone
// as well. A handle that isn't ours also gives 0, without any effect.
uint32_t ObjRelease(MsObject* h) {
  AutoObject* o = AutoObject::FromAbiHandle(h);
  return o ? o->Release() : 0;
}

int32_t ObjGetId(MsObject* h, const char* name, int32_t name_len, int32_t* id) {
  AutoObject* o = AutoObject::FromAbiHandle(h);
  // A null name is accepted only with length 0, where it stands for the empty name.
  if (!o || !id || (!name && name_len != 0) || name_len < 0) return E_POINTER;
  try {
    return o->GetIdOfName(std::string_view(name ? name : "", static_cast<size_t>(name_len)), id);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// Entry point for calls from outside the library: converts the arguments to variants, runs the
// virtual Invoke and converts the result back. Exceptions end here, as the caller may be C code.
int32_t ObjInvoke(MsObject* h, int32_t id, int32_t kind, const MsValue* args, int32_t nargs, MsValue* result,
                  MsExcepInfo* excep) {
  // Both outputs are reset before the first check, so the caller can clear them whichever way the
  // call ends.
  if (excep) *excep = MsExcepInfo{nullptr, nullptr};
  if (result) *result = MsValue{VT_EMPTY, 0, 0, nullptr, 0, nullptr};
  AutoObject* o = AutoObject::FromAbiHandle(h);
  if (!o) return E_POINTER;
  if (nargs < 0 || (nargs > 0 && !args)) return E_INVALIDARG;
  // Checked before the cast to InvokeKind below, so handlers see only the three known kinds.
  if (kind != MS_INVOKE_METHOD && kind != MS_INVOKE_GET && kind != MS_INVOKE_PUT) return E_INVALIDARG;
  try {
    std::vector<Variant> in(static_cast<size_t>(nargs));
    for (int32_t i = 0; i < nargs; ++i) {
      HRESULT hr = VariantFromAbi(args[i], &in[static_cast<size_t>(i)]);
      if (Failed(hr)) return hr;
    }
    Variant out;
    HRESULT hr = o->Invoke(id, static_cast<InvokeKind>(kind), in, &out);
    // The result is passed back on failure too, so the caller has to clear it whatever the code
    // says.
    if (result) VariantToAbi(out, result);
    if (Failed(hr)) FillExcep(excep);
    return hr;
  } catch (...) {  // allocation failures while copying values
    return E_OUTOFMEMORY;
  }
}

// The address of this table also marks handles as ours: FromAbiHandle accepts a handle only if it
// points here.
constexpr MsObjectVtbl kObjectVtbl = {ObjAddRef, ObjRelease, ObjGetId, ObjInvoke, ClearAbiValue};

// An AutoObject standing for an object handle of another library.
class ProxyObject;
// An empty class for the AutoObject base. ProxyObject overrides both the name lookup and Invoke,
// so its member list isn't consulted.
const ClassInfo kProxyClass{"", {}, "", {}, nullptr};

// Forwards name lookups and calls to the foreign handle, converting values on the way, so code
// here can use objects of either kind through AutoObject. It holds one reference on the handle
// from constructor to destructor.
class ProxyObject : public AutoObject {
 public:
  explicit ProxyObject(MsObject* handle) : AutoObject(kProxyClass), handle_(handle) { handle_->vtbl->add_ref(handle_); }
  ~ProxyObject() override { handle_->vtbl->release(handle_); }
  MsObject* handle() const { return handle_; }

  HRESULT GetIdOfName(std::string_view name, int32_t* id) override {
    if (!id) return E_POINTER;
    int32_t got = 0;
    HRESULT hr = handle_->vtbl->get_id(handle_, name.data(), static_cast<int32_t>(name.size()), &got);
    if (Failed(hr)) {
      // get_id has no parameter for error texts, so the description is made here.
      SetErrorInfo("Unknown name: " + std::string(name), "");
      return hr;
    }
    *id = got;
    return hr;
  }

  // Arguments are copied out to the C form and the result is copied back in. The error texts of
  // the other library are taken over into this thread's record.
  HRESULT Invoke(int32_t id, InvokeKind kind, std::span<const Variant> args, Variant* result) override {
    ClearErrorInfo();
    if (!result) return E_POINTER;
    *result = Variant();
    std::vector<MsValue> in(args.size());
    for (size_t i = 0; i < args.size(); ++i) VariantToAbi(args[i], &in[i]);
    MsValue out{VT_EMPTY, 0, 0, nullptr, 0, nullptr};
    MsExcepInfo ex{nullptr, nullptr};
    HRESULT hr = handle_->vtbl->invoke(handle_, id, static_cast<int32_t>(kind), in.data(),
                                       static_cast<int32_t>(in.size()), &out, &ex);
    // The arguments were allocated by VariantToAbi in this library, so they are cleared here and
    // not through the handle's table.
    for (MsValue& v : in) ClearAbiValue(&v);
    // Must precede clear_value, which frees the text and drops the object reference that out
    // holds.
    HRESULT conv = VariantFromAbi(out, result);
    // The result belongs to the library that made it, so that library's own function releases it.
    handle_->vtbl->clear_value(&out);
    // A failure of the call itself outranks a result that could not be converted; the latter is
    // reported only if the call succeeded.
    if (Failed(hr)) {
      SetErrorInfo(ex.description ? ex.description : HResultText(hr), ex.source ? ex.source : "");
    } else if (Failed(conv)) {
      hr = conv;
      SetErrorInfo(HResultText(hr), "");
    }
    // Freed only now, because SetErrorInfo above reads these texts. Both may be null, which free
    // accepts.
    free(ex.description);
    free(ex.source);
    return hr;
  }

 private:
  MsObject* handle_;
};

}  // namespace

std::string HResultText(HRESULT hr) {
  for (const auto& e : kHResultTexts) {
    if (e.hr == hr) return e.text;
  }
  char buf[32];
  // The cast prints the bit pattern of the negative code: -2147024894 becomes "Error 0x80070002".
  std::snprintf(buf, sizeof buf, "Error 0x%08X", static_cast<unsigned>(hr));
  return buf;
}

// ---------------------------------------------------------------- Guid

std::string Guid::ToText() const {
  // The first three groups are stored with the low byte first, so their bytes are printed in
  // reverse; the last eight bytes go in order. The text has 38 characters and fits buf with its
  // terminator.
  const uint8_t* b = bytes;
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

std::optional<Guid> Guid::Parse(std::string_view text) {
  // Braces are optional but only count as a pair; with just one of them the length check below
  // fails.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  // Positions of the 16 bytes' hex pairs in the text, in byte order.
  static constexpr int kPos[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
  // The table of positions skips the dashes, so they need a check of their own.
  for (int dash : {8, 13, 18, 23}) {
    if (text[static_cast<size_t>(dash)] != '-') return std::nullopt;
  }
  Guid g;
  // Each byte is read from its pair of digits: in a text starting with 12345678, byte 0 comes from
  // position 6 and is 0x78, byte 3 from position 0 and is 0x12. Digits of either case are
  // accepted.
  for (int i = 0; i < 16; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = text[static_cast<size_t>(kPos[i] + k)];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return std::nullopt;
      v = v * 16 + d;
    }
    g.bytes[i] = static_cast<uint8_t>(v);
  }
  return g;
}

// ------------------------------------------------------------ errors

void SetErrorInfo(std::string_view description, std::string_view source) {
  // Replaces whatever this thread had recorded; texts beyond the fixed capacity are cut.
  t_error.set = true;
  t_error.description.Assign(description);
  t_error.source.Assign(source);
}

void ClearErrorInfo() {
  t_error.set = false;
  t_error.description.Clear();
  t_error.source.Clear();
}

// Returns copies, so later calls on this thread don't change what the caller holds.
std::optional<ErrorInfo> GetErrorInfo() {
  if (!t_error.set) return std::nullopt;
  return ErrorInfo{std::string(t_error.description.view()), std::string(t_error.source.view())};
}

// -------------------------------------------------------- AutoObject

AutoObject::AutoObject(const ClassInfo& cls) : abi_{MsObject{&kObjectVtbl}, this}, class_(&cls) { ++g_live_objects; }

AutoObject::~AutoObject() { --g_live_objects; }

// Relaxed order is enough: the caller already holds a reference, so the object can't go away
// meanwhile.
uint32_t AutoObject::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

// The last release must see the writes other threads made before theirs, hence acquire and release
// order ahead of the delete. The count is returned from a local, as the member may no longer
// exist.
uint32_t AutoObject::Release() {
  uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

// Returns null for a null handle and for one of another library, whose vtable has a different
// address. Callers use that to tell own objects from foreign ones.
AutoObject* AutoObject::FromAbiHandle(MsObject* handle) {
  if (!handle || handle->vtbl != &kObjectVtbl) return nullptr;
  // The handle is the first member of a standard-layout AbiHeader.
  return reinterpret_cast<AbiHeader*>(handle)->self;
}

// Names match without regard to case, and the first matching member wins. On failure *id is left
// alone.
HRESULT AutoObject::GetIdOfName(std::string_view name, int32_t* id) {
  if (!id) return E_POINTER;
  for (const Member& m : class_->members) {
    if (base::EqualsNoCase(m.name, name)) {
      *id = m.id;
      return S_OK;
    }
  }
  SetErrorInfo("Unknown name: " + std::string(name), class_->prog_id);
  return DISP_E_UNKNOWNNAME;
}

// Finds the member by id and runs its handler. Whatever the handler does, the caller gets a code,
// and a failure leaves this thread with a description.
HRESULT AutoObject::Invoke(int32_t id, InvokeKind kind, std::span<const Variant> args, Variant* result) {
  ClearErrorInfo();
  if (!result) return E_POINTER;
  *result = Variant();
  const Member* member = nullptr;
  for (const Member& m : class_->members) {
    if (m.id == id) {
      member = &m;
      break;
    }
  }
  if (!member) return Fail(HResultText(DISP_E_MEMBERNOTFOUND), DISP_E_MEMBERNOTFOUND);
  HRESULT hr;
  try {
    hr = member->handler(*this, kind, args, result);
  } catch (const ComError& e) {
    // As in CreateFromClass, a code that isn't negative would read as success and is replaced.
    return Fail(e.what(), e.hr() < 0 ? e.hr() : E_UNEXPECTED);
  } catch (const std::exception& e) {
    return Fail(e.what());
  } catch (...) {
    return Fail(HResultText(E_UNEXPECTED));
  }
  if (Failed(hr)) {
    // A handler's own text is kept. Only what is lacking gets filled in: the whole record, or just
    // an empty source.
    if (!t_error.set) {
      SetErrorInfo(HResultText(hr), class_->prog_id);
    } else if (t_error.source.empty()) {
      t_error.source.Assign(class_->prog_id);
    }
  } else {
    // The handler may have made inner calls that failed and that it dealt with; their error must
    // not outlive a successful call.
    ClearErrorInfo();
  }
  return hr;
}

// An unknown name still resets the result, so the caller doesn't read a value from an earlier
// call.
HRESULT AutoObject::InvokeByName(std::string_view name, InvokeKind kind, std::span<const Variant> args,
                                 Variant* result) {
  int32_t id = 0;
  HRESULT hr = GetIdOfName(name, &id);
  if (Failed(hr)) {
    if (result) *result = Variant();
    return hr;
  }
  return Invoke(id, kind, args, result);
}

// Records the error under this class's name and hands the code back, so that a caller can report
// and return in one statement.
HRESULT AutoObject::Fail(std::string_view description, HRESULT hr) const {
  SetErrorInfo(description, class_->prog_id);
  return hr;
}

// ------------------------------------------------------- class table

void RegisterClass(const ClassInfo& cls) {
  std::lock_guard lock(g_classes_mu);
  for (FactoryAbi& f : Factories()) {
    if (f.cls->clsid == cls.clsid) {
      // Registering a class id again redirects the existing factory, so handles already given out
      // stay valid and create the new class. Only the pointer is stored, so the ClassInfo must
      // outlive the table entry.
      f.cls = &cls;
      return;
    }
  }
  Factories().push_back(FactoryAbi{MsFactory{&kFactoryVtbl}, &cls});
}

const ClassInfo* FindClassByProgId(std::string_view prog_id) {
  std::lock_guard lock(g_classes_mu);
  for (const FactoryAbi& f : Factories()) {
    if (base::EqualsNoCase(f.cls->prog_id, prog_id)) return f.cls;
  }
  return nullptr;
}

// At most one entry can match, since RegisterClass keeps class ids unique.
const ClassInfo* FindClassById(const Guid& clsid) {
  std::lock_guard lock(g_classes_mu);
  for (const FactoryAbi& f : Factories()) {
    if (f.cls->clsid == clsid) return f.cls;
  }
  return nullptr;
}

HRESULT CreateObject(std::string_view prog_id, Ref<AutoObject>* out) {
  if (!out) return E_POINTER;
  *out = {};
  // An empty name counts as not registered and is not looked up, so it can't match a class without
  // a ProgID.
  const ClassInfo* cls = prog_id.empty() ? nullptr : FindClassByProgId(prog_id);
  if (!cls) {
    SetErrorInfo(HResultText(REGDB_E_CLASSNOTREG), "");
    return REGDB_E_CLASSNOTREG;
  }
  // The class lock is free again here, so a class may create further objects by name while it is
  // being built.
  return CreateFromClass(*cls, out);
}

int64_t LiveObjectCount() { return g_live_objects.load(); }

// ------------------------------------------------------ the C boundary

HRESULT VariantFromAbi(const MsValue& in, Variant* out) {
  // The type tag decides which field is read: i4 for integers and truth values, r8 for numbers and
  // dates. An unknown tag is refused and *out stays as it was.
  switch (in.vt) {
    case VT_EMPTY:
      *out = Variant();
      return S_OK;
    case VT_NULL:
      *out = Variant::Null();
      return S_OK;
    case VT_I2:
      *out = Variant::I2(static_cast<int16_t>(in.i4));
      return S_OK;
    case VT_I4:
      *out = Variant::I4(in.i4);
      return S_OK;
    case VT_R8:
      *out = Variant::R8(in.r8);
      return S_OK;
    case VT_DATE:
      *out = Variant::Date(in.r8);
      return S_OK;
    case VT_BOOL:
      *out = Variant::Bool(in.i4 != 0);
      return S_OK;
    case VT_BSTR: {
      // The length counts UTF-16 units and alone decides where the text ends, so NULs inside it
      // survive. A null pointer is fine for length 0.
      if (in.text_len < 0 || (in.text_len > 0 && !in.text)) return E_INVALIDARG;
      std::u16string s(static_cast<size_t>(in.text_len), u'\0');
      if (in.text_len > 0) memcpy(s.data(), in.text, static_cast<size_t>(in.text_len) * sizeof(char16_t));
      *out = Variant::Text(std::move(s));
      return S_OK;
    }
    case VT_DISPATCH:
      *out = Variant::Dispatch(in.obj ? WrapAbiObject(in.obj) : Ref<AutoObject>());
      return S_OK;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// Gives *out its own copy of a text or its own reference to an object; ClearAbiValue is the
// counterpart that releases them.
void VariantToAbi(const Variant& in, MsValue* out) {
  *out = MsValue{in.type(), in.i4(), in.r8(), nullptr, 0, nullptr};
  if (in.type() == VT_BSTR) {
    const std::u16string& t = in.text();
    // Must stay new[], as ClearAbiValue uses delete[]. The extra unit is a terminator that
    // text_len doesn't count.
    auto* buf = new uint16_t[t.size() + 1];
    memcpy(buf, t.data(), t.size() * sizeof(char16_t));
    buf[t.size()] = 0;
    out->text = buf;
    out->text_len = static_cast<int32_t>(t.size());
  } else if (in.type() == VT_DISPATCH && in.object()) {
    // A proxy passes on the handle it stands for, so identity survives a
    // round trip through this library.
    if (auto* proxy = dynamic_cast<ProxyObject*>(in.object())) {
      out->obj = proxy->handle();
    } else {
      out->obj = in.object()->AbiHandle();
    }
    out->obj->vtbl->add_ref(out->obj);
  }
}

// Meant for values filled by VariantToAbi. The reset at the end makes a second call harmless.
void ClearAbiValue(MsValue* v) {
  if (!v) return;
  delete[] v->text;
  // Goes through the handle's own table, since a value made from a proxy carries a foreign handle.
  if (v->obj) v->obj->vtbl->release(v->obj);
  *v = MsValue{VT_EMPTY, 0, 0, nullptr, 0, nullptr};
}

Ref<AutoObject> WrapAbiObject(MsObject* handle) {
  if (!handle) return {};
  // An own handle leads back to the original object, so no proxy is put around it.
  if (AutoObject* own = AutoObject::FromAbiHandle(handle)) return Ref<AutoObject>(own);
  return Ref<AutoObject>(new ProxyObject(handle));
}

// ------------------------------------------------- the server's exports

HRESULT GetClassObject(const uint8_t clsid[16], const uint8_t iid[16], void** out) {
  (void)iid;  // every factory serves the one factory interface
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!clsid) return E_POINTER;
  // The caller's 16 bytes are already in the order Guid stores, so they are copied without
  // conversion.
  Guid g;
  memcpy(g.bytes, clsid, 16);
  try {
    std::lock_guard lock(g_classes_mu);
    for (FactoryAbi& f : Factories()) {
      if (f.cls->clsid == g) {
        *out = &f.base;
        return S_OK;
      }
    }
  } catch (...) {  // a failing mutex
    return E_UNEXPECTED;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

// Factory handles held by a host are not counted; a host that needs the library without having
// objects uses the server lock.
HRESULT CanUnloadNow() { return g_live_objects.load() == 0 && g_server_locks.load() == 0 ? S_OK : S_FALSE; }

namespace {

// Returns a copy so that the slow registry work runs without the class lock.
std::vector<const ClassInfo*> AllClasses() {
  std::lock_guard lock(g_classes_mu);
  std::vector<const ClassInfo*> out;
  for (const FactoryAbi& f : Factories()) out.push_back(f.cls);
  return out;
}

// The registry keeps no blanks at the ends of a value.
std::string_view TrimForRegistry(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// Writes two linked keys per class: the ProgID key leads to the class id, and the class id key
// leads to the library path, the order in which ComCreateObject reads them. An empty argument
// means this library's own path.
HRESULT RegisterServerImpl(std::string_view library_path) {
  std::string path = library_path.empty() ? ThisLibraryPath() : std::string(library_path);
  if (path.empty()) return SELFREG_E_CLASS;
  for (const ClassInfo* cls : AllClasses()) {
    std::string prog_key = "HKEY_CLASSES_ROOT\\" + std::string(cls->prog_id);
    std::string clsid = cls->clsid.ToText();
    std::string class_key = "HKEY_CLASSES_ROOT\\CLSID\\" + clsid;
    std::string_view description = TrimForRegistry(cls->description);
    // The chain stops at the first write that fails; entries written before it stay.
    if (!RegistryWriteString(prog_key, "@", description) || !RegistryWriteString(prog_key + "\\CLSID", "@", clsid) ||
        !RegistryWriteString(class_key, "@", description) ||
        !RegistryWriteString(class_key + "\\ProgID", "@", cls->prog_id) ||
        !RegistryWriteString(class_key + "\\InprocServer32", "@", path) ||
        !RegistryWriteString(class_key + "\\InprocServer32", "ThreadingModel", "Free")) {
      return SELFREG_E_CLASS;
    }
  }
  return S_OK;
}

// Goes on after a failed delete so that as much as possible is removed, and reports the failure at
// the end. A key that doesn't exist is no failure, so unregistering twice succeeds.
HRESULT UnregisterServerImpl() {
  HRESULT hr = S_OK;
  for (const ClassInfo* cls : AllClasses()) {
    for (const std::string& key : {"HKEY_CLASSES_ROOT\\" + std::string(cls->prog_id),
                                   "HKEY_CLASSES_ROOT\\CLSID\\" + cls->clsid.ToText()}) {
      base::Status s = RegistryDeleteKey(key);
      if (!s && s.error().code != base::ErrorCode::kNotFound) hr = SELFREG_E_CLASS;
    }
  }
  return hr;
}

}  // namespace

// The exports' workers catch everything: nothing may unwind into a host.
HRESULT RegisterServer(std::string_view library_path) {
  try {
    return RegisterServerImpl(library_path);
  } catch (...) {
    return SELFREG_E_CLASS;
  }
}

HRESULT UnregisterServer() {
  try {
    return UnregisterServerImpl();
  } catch (...) {
    return SELFREG_E_CLASS;
  }
}

std::string ThisLibraryPath() {
  Dl_info info{};
  // dladdr finds the library file that contains the given address; using this function's own
  // address yields the library and not the host program.
  if (!dladdr(reinterpret_cast<void*>(&ThisLibraryPath), &info) || !info.dli_fname) return {};
  char resolved[PATH_MAX];
  // Makes the path absolute and resolves symbolic links. The client runtime refuses a registered
  // path that doesn't begin with a slash.
  if (!realpath(info.dli_fname, resolved)) return {};
  return resolved;
}

}  // namespace platform
