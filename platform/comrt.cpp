// comrt.cpp - libcomrt.so, the client runtime of the automation objects.
//
// A ComObject* is the server library's MsObject handle itself
// (platform/dispatch_abi.h); this library adds no wrapper, so a DISPATCH
// value handed back to a server is that server's own handle again.
// Server libraries stay loaded while this runtime is; when dlclose unloads
// it, each server library without live objects is unloaded too (one whose
// objects may still be referenced never is).
#include "comrt.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/fixed_text.h"
#include "base/string_unit.h"
#include "base/text/mime.h"
#include "base/unload.h"
#include "platform/dispatch.h"
#include "platform/dispatch_abi.h"
#include "platform/registry.h"

#define COMRT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using platform::HRESULT;

// The IClassFactory interface id, asked of DllGetClassObject.
constexpr uint8_t kIidClassFactory[16] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};

// This thread's error information of the last failed call, held in place
// (no destructor, so no thread keeps the library loaded); longer texts are
// cut as the servers' own error information is.
struct LastError {
  bool set = false;
  base::FixedText<platform::kErrorDescriptionMax> description;
  base::FixedText<platform::kErrorSourceMax> source;
};

thread_local LastError t_last;

void ClearLast() {
  t_last.set = false;
  t_last.description.Clear();
  t_last.source.Clear();
}

HRESULT SetLast(HRESULT hr, std::string_view description, std::string_view source) {
  t_last.set = true;
  t_last.description.Assign(description);
  t_last.source.Assign(source);
  return hr;
}

// Takes the server's error information (malloc'ed texts) into this thread's.
HRESULT TakeExcep(HRESULT hr, MsExcepInfo* ex, std::string_view fallback_source) {
  std::string desc = ex->description ? ex->description : platform::HResultText(hr);
  std::string source = ex->source && *ex->source ? ex->source : std::string(fallback_source);
  free(ex->description);
  free(ex->source);
  *ex = MsExcepInfo{nullptr, nullptr};
  return SetLast(hr, desc, source);
}

// A ProgID becomes part of a registry key path: no separators, brackets
// or control characters, so it names exactly one key.
bool IsPlainProgId(std::string_view p) {
  if (p.empty() || p.size() > 255) return false;
  for (char c : p) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == '[' || c == ']' || c == '=') return false;
  }
  return true;
}

// The server libraries this runtime loaded: one handle per path, kept while
// the runtime is loaded.
struct ServerLibraries {
  std::mutex mu;
  std::map<std::string, void*> handles;
};

ServerLibraries& Servers() {
  static ServerLibraries* const servers = base::FreedAtUnload(new ServerLibraries);
  return *servers;
}

// dlopen by absolute path, once per path.
void* LoadServer(const std::string& path, std::string* error) {
  ServerLibraries& servers = Servers();
  std::lock_guard lock(servers.mu);
  auto it = servers.handles.find(path);
  if (it != servers.handles.end()) return it->second;
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    *error = e ? e : "cannot load " + path;
    return nullptr;
  }
  servers.handles.emplace(path, h);
  return h;
}

// When dlclose unloads this runtime, its server libraries go with it unless
// one still has live objects (a host that never released them): that one
// stays loaded, as a server whose objects may be referenced always does.
void ReleaseServers() {
  ServerLibraries& servers = Servers();
  std::lock_guard lock(servers.mu);
  for (const auto& [path, handle] : servers.handles) {
    auto can_unload = reinterpret_cast<MsDllCanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
    if (can_unload != nullptr && can_unload() == platform::S_OK) dlclose(handle);
  }
  servers.handles.clear();
}

__attribute__((constructor)) void OnLoad() { base::WatchForProcessExit("ComCreateObject"); }

__attribute__((destructor)) void OnUnload() {
  if (!base::UnloadedByDlclose()) return;
  try {
    ReleaseServers();
  } catch (...) {
  }
  base::RunUnloadSteps();
}

HRESULT CreateObject(const char* progid, ComObject** out) {
  if (!out) return SetLast(platform::E_POINTER, platform::HResultText(platform::E_POINTER), "");
  *out = nullptr;
  if (!progid) return SetLast(platform::E_POINTER, platform::HResultText(platform::E_POINTER), "");
  std::string prog(progid);
  auto not_registered = [&] {
    return SetLast(platform::REGDB_E_CLASSNOTREG, platform::HResultText(platform::REGDB_E_CLASSNOTREG) + ": " + prog,
                   prog);
  };
  if (!IsPlainProgId(prog)) return not_registered();
  auto clsid_text = platform::RegistryReadString("HKEY_CLASSES_ROOT\\" + prog + "\\CLSID", "@");
  if (!clsid_text) return not_registered();
  auto clsid = platform::Guid::Parse(base::Trim(*clsid_text));
  if (!clsid) return not_registered();
  auto path = platform::RegistryReadString("HKEY_CLASSES_ROOT\\CLSID\\" + clsid->ToText() + "\\InprocServer32", "@");
  if (!path || path->empty()) return not_registered();
  if ((*path)[0] != '/') {  // never the library search path
    return SetLast(platform::CO_E_DLLNOTFOUND, "The server library of " + prog + " is not an absolute path", prog);
  }
  std::string error;
  void* lib = LoadServer(*path, &error);
  if (!lib) return SetLast(platform::CO_E_DLLNOTFOUND, error, prog);
  auto get_class = reinterpret_cast<MsDllGetClassObjectFn>(dlsym(lib, "DllGetClassObject"));
  if (!get_class) {
    return SetLast(platform::CO_E_ERRORINDLL, "DllGetClassObject not found in " + *path, prog);
  }
  void* factory_ptr = nullptr;
  HRESULT hr = get_class(clsid->bytes, kIidClassFactory, &factory_ptr);
  if (platform::Failed(hr) || !factory_ptr) {
    if (!platform::Failed(hr)) hr = platform::CLASS_E_CLASSNOTAVAILABLE;
    return SetLast(hr, platform::HResultText(hr), prog);
  }
  auto* factory = static_cast<MsFactory*>(factory_ptr);
  MsObject* obj = nullptr;
  MsExcepInfo ex{nullptr, nullptr};
  hr = factory->vtbl->create_instance(factory, &obj, &ex);
  factory->vtbl->release(factory);
  if (platform::Failed(hr) || !obj) {
    if (!platform::Failed(hr)) hr = platform::E_UNEXPECTED;
    return TakeExcep(hr, &ex, prog);
  }
  free(ex.description);
  free(ex.source);
  *out = reinterpret_cast<ComObject*>(obj);
  return platform::S_OK;
}

HRESULT Call(ComObject* obj, const char* name, int32_t kind, const ComValue* args, int32_t nargs, ComValue* result) {
  if (result) *result = ComValue{0, 0, 0, nullptr, 0, nullptr};
  if (!obj || !name) return SetLast(platform::E_POINTER, platform::HResultText(platform::E_POINTER), "");
  if ((kind != MS_INVOKE_METHOD && kind != MS_INVOKE_GET && kind != MS_INVOKE_PUT) || nargs < 0 ||
      (nargs > 0 && !args)) {
    return SetLast(platform::E_INVALIDARG, platform::HResultText(platform::E_INVALIDARG), "");
  }
  auto* h = reinterpret_cast<MsObject*>(obj);
  int32_t id = 0;
  HRESULT hr = h->vtbl->get_id(h, name, static_cast<int32_t>(strlen(name)), &id);
  if (platform::Failed(hr)) return SetLast(hr, "Unknown name: " + std::string(name), "");

  std::vector<std::u16string> texts(static_cast<size_t>(nargs));
  std::vector<MsValue> in(static_cast<size_t>(nargs));
  for (int32_t i = 0; i < nargs; ++i) {
    const ComValue& a = args[i];
    MsValue& m = in[static_cast<size_t>(i)];
    m = MsValue{a.vt, a.i4, a.r8, nullptr, 0, nullptr};
    switch (a.vt) {
      case platform::VT_EMPTY:
      case platform::VT_NULL:
      case platform::VT_I2:
      case platform::VT_I4:
      case platform::VT_R8:
      case platform::VT_DATE:
      case platform::VT_BOOL:
        break;
      case platform::VT_BSTR: {
        if (a.text_len < 0 || (a.text_len > 0 && !a.text)) {
          return SetLast(platform::E_INVALIDARG, "Argument " + std::to_string(i + 1) + ": bad text length", "");
        }
        texts[static_cast<size_t>(i)] = base::UTF8ToWide(std::string_view(a.text ? a.text : "", static_cast<size_t>(a.text_len)));
        const std::u16string& t = texts[static_cast<size_t>(i)];
        m.text = reinterpret_cast<const uint16_t*>(t.data());
        m.text_len = static_cast<int32_t>(t.size());
        break;
      }
      case platform::VT_DISPATCH:
        m.obj = reinterpret_cast<MsObject*>(a.obj);  // borrowed for the call
        break;
      default:
        return SetLast(platform::DISP_E_TYPEMISMATCH,
                       "Argument " + std::to_string(i + 1) + ": " + platform::HResultText(platform::DISP_E_TYPEMISMATCH), "");
    }
  }

  MsValue out{0, 0, 0, nullptr, 0, nullptr};
  MsExcepInfo ex{nullptr, nullptr};
  hr = h->vtbl->invoke(h, id, kind, in.data(), nargs, &out, &ex);
  if (result) {
    result->vt = out.vt;
    result->i4 = out.i4;
    result->r8 = out.r8;
    if (out.vt == platform::VT_BSTR) {
      std::string s = base::WideToUTF8(
          std::u16string_view(reinterpret_cast<const char16_t*>(out.text), out.text ? static_cast<size_t>(out.text_len) : 0));
      char* buf = static_cast<char*>(malloc(s.size() + 1));
      if (!buf) {
        h->vtbl->clear_value(&out);
        free(ex.description);
        free(ex.source);
        *result = ComValue{0, 0, 0, nullptr, 0, nullptr};
        return SetLast(platform::E_OUTOFMEMORY, platform::HResultText(platform::E_OUTOFMEMORY), "");
      }
      memcpy(buf, s.data(), s.size());
      buf[s.size()] = '\0';
      result->text = buf;
      result->text_len = static_cast<int32_t>(s.size());
    } else if (out.vt == platform::VT_DISPATCH && out.obj) {
      out.obj->vtbl->add_ref(out.obj);  // the result's own reference
      result->obj = reinterpret_cast<ComObject*>(out.obj);
    }
  }
  h->vtbl->clear_value(&out);
  if (platform::Failed(hr)) return TakeExcep(hr, &ex, "");
  free(ex.description);
  free(ex.source);
  return hr;
}

void CopyOut(std::string_view s, char* buf, int32_t len) {
  if (!buf || len <= 0) return;
  std::string_view cut = base::Utf8Cut(s, static_cast<size_t>(len - 1));
  if (!cut.empty()) memcpy(buf, cut.data(), cut.size());  // an empty view may have no data
  buf[cut.size()] = '\0';
}

}  // namespace

COMRT_EXPORT int32_t ComCreateObject(const char* progid, ComObject** out) {
  ClearLast();
  try {
    return CreateObject(progid, out);
  } catch (...) {
    if (out) *out = nullptr;
    return SetLast(platform::E_OUTOFMEMORY, platform::HResultText(platform::E_OUTOFMEMORY), "");
  }
}

COMRT_EXPORT int32_t ComCall(ComObject* obj, const char* name, int32_t kind, const ComValue* args, int32_t nargs,
                             ComValue* result) {
  ClearLast();
  try {
    return Call(obj, name, kind, args, nargs, result);
  } catch (...) {
    return SetLast(platform::E_OUTOFMEMORY, platform::HResultText(platform::E_OUTOFMEMORY), "");
  }
}

COMRT_EXPORT void ComValueClear(ComValue* v) {
  if (!v) return;
  if (v->vt == platform::VT_BSTR) free(const_cast<char*>(v->text));
  if (v->vt == platform::VT_DISPATCH && v->obj) {
    auto* h = reinterpret_cast<MsObject*>(v->obj);
    h->vtbl->release(h);
  }
  *v = ComValue{0, 0, 0, nullptr, 0, nullptr};
}

COMRT_EXPORT void ComRelease(ComObject* obj) {
  if (!obj) return;
  auto* h = reinterpret_cast<MsObject*>(obj);
  h->vtbl->release(h);
}

COMRT_EXPORT int32_t ComLastError(char* desc, int32_t desc_len, char* source, int32_t source_len) {
  if (!t_last.set) {
    CopyOut({}, desc, desc_len);
    CopyOut({}, source, source_len);
    return 0;
  }
  try {
    CopyOut(t_last.description.view(), desc, desc_len);
    CopyOut(t_last.source.view(), source, source_len);
  } catch (...) {
    return 0;
  }
  return 1;
}
