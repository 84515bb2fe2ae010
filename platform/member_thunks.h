// member_thunks.h - member handlers made from ordinary member functions.
//
// An automation class writes its methods as plain C++ member functions
// (`bool Save()`, `std::string GetName(int32_t i)`, `Outcome<Variant> F()`)
// and lists them in its member table through these thunks, which convert
// the caller's variants into the parameters and the answer back:
//
//   constexpr platform::Member kMembers[] = {
//       {"Save", 201, platform::MethodThunk<Obj, &Obj::Save>},
//       {"Name", 202, platform::PropertyThunk<Obj, &Obj::GetName, &Obj::SetName>},
//   };
//
// The class T must offer `std::mutex& mutex()` (held for the whole call, so
// calls on one object run one at a time) and `HRESULT Raise(const
// MethodFailure&) const` (sets this thread's error information).
//
// Policies for the whole file:
// - Arguments convert from text, 32-bit integer, Boolean or the variant
//   itself; a missing argument or one that does not convert fails the call
//   (DISP_E_BADPARAMCOUNT / DISP_E_TYPEMISMATCH) before the method runs.
// - The answer becomes VT_BOOL, VT_I4, VT_BSTR, the value itself, or
//   VT_EMPTY for void. Methods answer calls made as methods or property
//   gets; property puts reach only the setter of a get/put pair.
// - Header-only; nothing throws beyond what the method itself throws (the
//   dispatch layer turns that into E_UNEXPECTED).
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/com_variant.h"
#include "platform/dispatch.h"

namespace platform {

// A failure that the calling convention raises from a method.
struct MethodFailure {
  std::string message;
  HRESULT hr = E_UNEXPECTED;
};

// A method's answer or the failure it raises.
template <typename T>
struct Outcome {
  Outcome(T v) : value(std::move(v)) {}                // NOLINT(google-explicit-constructor)
  Outcome(MethodFailure f) : failure(std::move(f)) {}  // NOLINT(google-explicit-constructor)
  T value{};
  std::optional<MethodFailure> failure;
};

// ---------------------------------------------------------------------
// Member thunks: adapt `R (T::*)(Args...)` to a MemberHandler.
// Arguments convert from the caller's values (text, 32-bit integer,
// Boolean, or the value itself); a missing argument or one that does not
// convert fails the call (DISP_E_BADPARAMCOUNT / DISP_E_TYPEMISMATCH). The
// answer becomes VT_BOOL, VT_I4, VT_BSTR, the value itself, or VT_EMPTY for
// void. Methods answer calls made as methods or property gets; property
// puts reach only the setter of a get/put pair.

namespace com_detail {

template <typename A>
std::optional<A> ConvertArg(const Variant& v) {
  if constexpr (std::is_same_v<A, std::string>) {
    if (v.type() == VT_EMPTY) return std::string();
    return v.ToUtf8();
  } else if constexpr (std::is_same_v<A, int32_t>) {
    return v.ToInt32();
  } else if constexpr (std::is_same_v<A, bool>) {
    return v.ToBool();
  } else {
    static_assert(std::is_same_v<A, Variant>, "unsupported argument type");
    return v;
  }
}

template <typename R>
Variant ConvertResult(R r) {
  if constexpr (std::is_same_v<R, bool>) {
    return Variant::Bool(r);
  } else if constexpr (std::is_same_v<R, int32_t>) {
    return Variant::I4(r);
  } else if constexpr (std::is_same_v<R, std::string>) {
    return Variant::FromUtf8(r);
  } else {
    static_assert(std::is_same_v<R, Variant>, "unsupported result type");
    return r;
  }
}

template <typename R>
struct IsOutcome : std::false_type {};
template <typename R>
struct IsOutcome<Outcome<R>> : std::true_type {};

template <typename T, typename R, typename... Args, size_t... I>
HRESULT CallWith(T& obj, R (T::*fn)(Args...), std::span<const Variant> args,
                           Variant* result, std::index_sequence<I...>) {
  if (args.size() != sizeof...(Args))
    return obj.Raise({HResultText(DISP_E_BADPARAMCOUNT), DISP_E_BADPARAMCOUNT});
  std::tuple<std::optional<std::decay_t<Args>>...> converted{ConvertArg<std::decay_t<Args>>(args[I])...};
  if (!(std::get<I>(converted).has_value() && ...)) {
    return obj.Raise({HResultText(DISP_E_TYPEMISMATCH), DISP_E_TYPEMISMATCH});
  }
  std::lock_guard<std::mutex> lock(obj.mutex());
  if constexpr (std::is_void_v<R>) {
    (obj.*fn)(*std::get<I>(converted)...);
  } else if constexpr (IsOutcome<R>::value) {
    auto out = (obj.*fn)(*std::get<I>(converted)...);
    if (out.failure) return obj.Raise(*out.failure);
    *result = ConvertResult(std::move(out.value));
  } else {
    *result = ConvertResult((obj.*fn)(*std::get<I>(converted)...));
  }
  return S_OK;
}

}  // namespace com_detail

template <typename T, auto Fn>
HRESULT MethodThunk(AutoObject& self, InvokeKind kind,
                              std::span<const Variant> args, Variant* result) {
  if (kind == InvokeKind::kPut) return DISP_E_MEMBERNOTFOUND;
  return [&]<typename R, typename... Args>(R (T::*fn)(Args...)) {
    return com_detail::CallWith(static_cast<T&>(self), fn, args, result, std::index_sequence_for<Args...>{});
  }(Fn);
}

// A property with a getter (no arguments) and a setter (one argument).
template <typename T, auto Get, auto Put>
HRESULT PropertyThunk(AutoObject& self, InvokeKind kind,
                                std::span<const Variant> args, Variant* result) {
  if (kind == InvokeKind::kPut) {
    return [&]<typename R, typename... Args>(R (T::*fn)(Args...)) {
      return com_detail::CallWith(static_cast<T&>(self), fn, args, result, std::index_sequence_for<Args...>{});
    }(Put);
  }
  return MethodThunk<T, Get>(self, kind, args, result);
}

}  // namespace platform
