// com_variant.h - the automation value type (VARIANT) and its conversions.
//
// A Variant is one of: empty, null, I2, I4, R8, DATE (day number), BSTR (a
// wide text), BOOL (-1 / 0) or DISPATCH (a counted reference to an
// automation object). The conversions are the OLE ones the objects use
// (VariantChangeType with the en-US locale):
//
//   platform::Variant v = platform::Variant::FromUtf8("42.5");
//   std::optional<int32_t> n = v.ToInt32();        // 42 (half to even)
//   std::optional<double> d = platform::Variant::R8(2).ToDate();  // day 2
//   std::string s = platform::Variant::I4(-7).ToUtf8().value();   // "-7"
//
// Policies for the whole file:
// - Texts are UTF-16; UTF-8 <-> UTF-16 goes through base::UTF8ToWide /
//   WideToUTF8, which round-trip every byte string (a byte that is not
//   valid UTF-8 is U+DC80 + byte).
// - A conversion that cannot be made answers nullopt, never throws.
// - A Variant is a value: copying a DISPATCH takes a reference, destroying
//   one gives it back. Not synchronised: one Variant is not written by two
//   threads at once (the counted object itself is thread-safe).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class AutoObject;

// An intrusive counted reference to an object with AddRef() / Release().
// Ref<T>::Adopt takes over a reference the caller already owns;
// the constructor from a raw pointer takes a new one.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  static Ref Adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <typename U>
  Ref(const Ref<U>& o) : Ref(o.get()) {}  // NOLINT(google-explicit-constructor)
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up the reference without releasing it.
  T* Detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// The OLE VARTYPE numbers of the kinds a Variant holds.
enum VarType : int32_t {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R8 = 5,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_BOOL = 11,
};

class Variant {
 public:
  Variant() = default;  // VT_EMPTY
  Variant(const Variant& o);
  Variant(Variant&& o) noexcept;
  Variant& operator=(const Variant& o);
  Variant& operator=(Variant&& o) noexcept;
  ~Variant();

  static Variant Null();
  static Variant I2(int16_t v);
  static Variant I4(int32_t v);
  static Variant R8(double v);
  static Variant Date(double day_number);
  static Variant Text(std::u16string v);
  static Variant FromUtf8(std::string_view v);  // a BSTR of the UTF-8 text
  static Variant Bool(bool v);                  // -1 or 0
  static Variant Dispatch(Ref<AutoObject> obj);  // an empty Ref gives DISPATCH nothing

  VarType type() const { return vt_; }
  bool empty() const { return vt_ == VT_EMPTY; }
  // Raw fields: i4 for I2/I4/BOOL, r8 for R8/DATE, text for BSTR, object
  // for DISPATCH; the others read 0 / empty / null.
  int32_t i4() const { return i4_; }
  double r8() const { return r8_; }
  const std::u16string& text() const { return text_; }
  AutoObject* object() const { return obj_; }
  Ref<AutoObject> ObjectRef() const;

  // VT_I4: I2, I4, BOOL as they are; R8 and DATE rounded half to even,
  // nullopt outside the int32 range or for NaN; BSTR parsed as a number
  // (see ParseNumber) then rounded; EMPTY gives 0; NULL and DISPATCH nullopt.
  std::optional<int32_t> ToInt32() const;
  // VT_R8: numbers as they are, BOOL -1 / 0, BSTR parsed as a number, EMPTY 0.
  std::optional<double> ToDouble() const;
  // VT_DATE (day number, 0 = 1899-12-30): numbers as they are; BSTR in a
  // date form (ParseDateText) or else a number; EMPTY 0. nullopt for NULL,
  // DISPATCH, NaN and a day outside year 1..9999.
  std::optional<double> ToDate() const;
  // VT_BSTR: I2/I4 in decimal, R8 with up to 15 significant digits, DATE
  // as "M/D/YYYY[ h:mm:ss AM]" (en-US), BOOL "True" / "False", EMPTY "".
  std::optional<std::u16string> ToText() const;
  std::optional<std::string> ToUtf8() const;  // ToText in UTF-8
  // VT_BOOL: numbers non-zero is true; BSTR "true"/"false" (any case) or a
  // number; EMPTY false.
  std::optional<bool> ToBool() const;

 private:
  void Reset();
  VarType vt_ = VT_EMPTY;
  int32_t i4_ = 0;
  double r8_ = 0;
  std::u16string text_;
  AutoObject* obj_ = nullptr;  // owns one reference when set
};

// A number in text form as VarR8FromStr takes it: blanks around, an
// optional sign, digits with an optional decimal point and fraction, an
// optional exponent; or "&H" / "&O" followed by hexadecimal / octal digits.
// nullopt for anything else (an empty text too).
std::optional<double> ParseNumber(std::string_view text);

// A date text as VarDateFromStr takes it in the en-US locale:
// "YYYY-MM-DD", "M/D/YYYY", each optionally followed by a time
// "H:MM[:SS][ AM|PM]", or a time alone (day 0). nullopt when the text has
// none of these forms or names an impossible date.
std::optional<double> ParseDateText(std::string_view text);

// Round half to even, as the OLE conversions to integers do.
double RoundHalfEven(double x);

}  // namespace platform
