/*
 * Exercises the automation object layer end to end through a small counter class that lives only
 * in these tests. The fixture registers that class before each test, and most tests then create
 * objects by ProgID and call members by name, checking the code, the result and this thread's
 * error information. One test drives the same class through the C function tables instead, and
 * another writes and deletes its registry keys. Live objects, server locks and error information
 * outlast a single test, so each test has to give back the references and locks it takes.
 */
#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "platform/registry.h"

namespace platform {
namespace {

// Declared ahead because the constructor below needs the class information, while the class
// information needs member handlers that exist only once the class is complete.
extern const ClassInfo kCounterClass;

// A small class: a property, a method returning a child, failing members.
class Counter : public AutoObject {
 public:
  Counter() : AutoObject(kCounterClass) {}

  // One handler serves both directions of the property and tells them apart by kind. A put that
  // fails returns before the assignment, so the old value stays.
  HRESULT Value(InvokeKind kind, std::span<const Variant> args, Variant* result) {
    if (kind == InvokeKind::kGet) {
      *result = Variant::I4(value_);
      return S_OK;
    }
    if (kind == InvokeKind::kPut) {
      if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
      // The conversion takes text as well as numbers: "5" stores 5, while "five" gives no value
      // and ends in the type mismatch.
      auto v = args[0].ToInt32();
      if (!v) return Fail("Value is not a number", DISP_E_TYPEMISMATCH);
      value_ = *v;
      return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }
  // Makes the child through the class table rather than with new, so the class must be registered
  // first. The returned value holds its own reference, which keeps the child alive once the local
  // Ref is gone.
  HRESULT Child(InvokeKind, std::span<const Variant>, Variant* result) {
    Ref<AutoObject> child;
    HRESULT hr = CreateObject("Test.Counter", &child);
    if (Failed(hr)) return hr;
    // The cast holds because this ProgID's create function makes a Counter. A parent at 0 gives a
    // child at 1.
    static_cast<Counter*>(child.get())->value_ = value_ + 1;
    *result = Variant::Dispatch(child);
    return S_OK;
  }
  // The argument count picks the exception: none throws a plain runtime_error, one or more a
  // ComError carrying its own code.
  HRESULT Throws(InvokeKind, std::span<const Variant> args, Variant*) {
    if (args.empty()) throw std::runtime_error("Property x not found");
    throw ComError("no such class", REGDB_E_CLASSNOTREG);
  }
  // Returns a failure code without calling Fail, so the description has to come from the code's
  // standard text.
  HRESULT Plain(InvokeKind, std::span<const Variant>, Variant*) { return DISP_E_OVERFLOW; }

  int32_t value_ = 0;
};

// The class information keeps only a span over this table, so the table needs static lifetime.
constexpr Member kCounterMembers[] = {
    {"Value", 1, MemberThunk<Counter, &Counter::Value>},
    {"Child", 2, MemberThunk<Counter, &Counter::Child>},
    {"Throws", 3, MemberThunk<Counter, &Counter::Throws>},
    {"Plain", 4, MemberThunk<Counter, &Counter::Plain>},
};
// The blank at the end of the description is deliberate: the registry test expects it to be gone
// when the value is read back.
const ClassInfo kCounterClass{"Test.Counter", *Guid::Parse("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"), "Counter Object ",
                              kCounterMembers, CreateInstanceOf<Counter>};

class DispatchTest : public ::testing::Test {
 protected:
  // Registering again for every test is harmless, since the same class id replaces its earlier
  // entry. Clearing matters because error information belongs to the thread and would carry over
  // from the previous test.
  void SetUp() override {
    RegisterClass(kCounterClass);
    ClearErrorInfo();
  }
};

TEST_F(DispatchTest, GuidText) {
  auto g = Guid::Parse("{00000001-0000-0000-c000-000000000046}");
  ASSERT_TRUE(g);
  // The first three groups are stored little-endian, so 00000001 becomes 1, 0, 0, 0. The last two
  // keep their written order, so c000 becomes C0, 0.
  const uint8_t want[16] = {1, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  EXPECT_EQ(0, memcmp(g->bytes, want, 16)) << "got " << base::HexForTest(std::string(reinterpret_cast<char*>(g->bytes), 16));
  EXPECT_EQ(g->ToText(), "{00000001-0000-0000-C000-000000000046}");
  EXPECT_EQ(Guid::Parse("00000001-0000-0000-C000-000000000046"), g) << "the bare form";
  // In order: empty text, one digit short, a plus where a hyphen belongs, and a G that is no hex
  // digit.
  for (const char* bad : {"", "{00000001-0000-0000-C000-00000000004}", "{00000001+0000-0000-C000-000000000046}",
                          "{0000000G-0000-0000-C000-000000000046}"}) {
    EXPECT_FALSE(Guid::Parse(bad)) << bad;
  }
}

TEST_F(DispatchTest, CallsByNameWithoutCase) {
  Ref<AutoObject> o;
  ASSERT_EQ(CreateObject("test.COUNTER", &o), S_OK) << "ProgIDs are matched without case";
  Variant r;
  Variant five = Variant::FromUtf8("5");
  EXPECT_EQ(o->InvokeByName("vAlUe", InvokeKind::kPut, {&five, 1}, &r), S_OK);
  EXPECT_EQ(o->InvokeByName("VALUE", InvokeKind::kGet, {}, &r), S_OK);
  EXPECT_EQ(r.type(), VT_I4);
  EXPECT_EQ(r.i4(), 5);
  EXPECT_FALSE(GetErrorInfo()) << "a successful call leaves no error information";
}

TEST_F(DispatchTest, FailuresSetErrorInfo) {
  Ref<AutoObject> o;
  ASSERT_EQ(CreateObject("Test.Counter", &o), S_OK);
  // Starts non-empty so that the first case, an unknown name that never reaches a handler, still
  // has to show the result being cleared.
  Variant r = Variant::I4(99);
  Variant one = Variant::I4(1);
  Variant word = Variant::FromUtf8("five");
  struct Case {
    const char* name;
    InvokeKind kind;
    std::vector<Variant> args;
    HRESULT want;
    const char* description;
  };
  const std::vector<Case> cases = {
      {"Valeu", InvokeKind::kGet, {}, DISP_E_UNKNOWNNAME, "Unknown name: Valeu"},
      {"Value", InvokeKind::kPut, {word}, DISP_E_TYPEMISMATCH, "Value is not a number"},
      {"Value", InvokeKind::kPut, {}, DISP_E_BADPARAMCOUNT, "Invalid number of parameters."},
      {"Throws", InvokeKind::kMethod, {}, E_UNEXPECTED, "Property x not found"},  // an exception is E_UNEXPECTED
      {"Throws", InvokeKind::kMethod, {one}, REGDB_E_CLASSNOTREG, "no such class"},  // ComError keeps its code
      {"Plain", InvokeKind::kMethod, {}, DISP_E_OVERFLOW, "Out of present range."},  // a bare code gets its text
  };
  for (const Case& c : cases) {
    // Without this, information left by the previous case could pass for this one's.
    ClearErrorInfo();
    HRESULT hr = o->InvokeByName(c.name, c.kind, c.args, &r);
    EXPECT_EQ(hr, c.want) << c.name << ": got " << std::hex << hr << ", want " << c.want;
    EXPECT_EQ(r.type(), VT_EMPTY) << c.name << ": the result is cleared";
    auto info = GetErrorInfo();
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->description, c.description) << c.name;
    EXPECT_EQ(info->source, "Test.Counter") << c.name;
  }
  // Skips the name lookup, to test an id outside the table's 1 to 4.
  EXPECT_EQ(o->Invoke(77, InvokeKind::kMethod, {}, &r), DISP_E_MEMBERNOTFOUND);
}

TEST_F(DispatchTest, UnknownProgIdFails) {
  Ref<AutoObject> o;
  EXPECT_EQ(CreateObject("Test.Nothing", &o), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(o);
  auto info = GetErrorInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->description, "Class not registered");
}

TEST_F(DispatchTest, DispatchValuesHoldReferences) {
  // Counts are compared with this starting number, so objects already alive in the process do not
  // disturb the test.
  int64_t before = LiveObjectCount();
  {
    Ref<AutoObject> o;
    ASSERT_EQ(CreateObject("Test.Counter", &o), S_OK);
    Variant child;
    ASSERT_EQ(o->InvokeByName("Child", InvokeKind::kMethod, {}, &child), S_OK);
    ASSERT_EQ(child.type(), VT_DISPATCH);
    EXPECT_EQ(LiveObjectCount(), before + 2);
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    Variant copy = child;  // a second reference
    child = Variant();
    EXPECT_EQ(LiveObjectCount(), before + 2) << "the copy keeps the child alive";
    Variant got;
    ASSERT_EQ(copy.object()->InvokeByName("Value", InvokeKind::kGet, {}, &got), S_OK);
    EXPECT_EQ(got.i4(), 1);
    copy = Variant();
    EXPECT_EQ(LiveObjectCount(), before + 1) << "the last reference destroys the child";
  }
  EXPECT_EQ(LiveObjectCount(), before);
  EXPECT_EQ(CanUnloadNow(), before == 0 ? S_OK : S_FALSE);
}

// The C-level road: factory, handle, invoke with C values and exception
// information, and a handle of "another library" wrapped in a proxy.
TEST_F(DispatchTest, AbiRoad) {
  void* fp = nullptr;
  const uint8_t iid[16] = {};
  Guid missing{};
  EXPECT_EQ(GetClassObject(missing.bytes, iid, &fp), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(fp, nullptr);
  EXPECT_EQ(GetClassObject(kCounterClass.clsid.bytes, iid, nullptr), E_POINTER);
  ASSERT_EQ(GetClassObject(kCounterClass.clsid.bytes, iid, &fp), S_OK);
  auto* factory = static_cast<MsFactory*>(fp);

  // The lock count is shared by the whole process. Each lock needs its unlock, or later checks of
  // CanUnloadNow would keep answering S_FALSE.
  factory->vtbl->lock_server(factory, 1);
  EXPECT_EQ(CanUnloadNow(), S_FALSE) << "a server lock keeps the library";
  factory->vtbl->lock_server(factory, 0);

  MsObject* h = nullptr;
  // The handle arrives with one reference, which this test owns until the release at its end.
  ASSERT_EQ(factory->vtbl->create_instance(factory, &h, nullptr), S_OK);
  ASSERT_NE(h, nullptr);
  int32_t id = -1;
  EXPECT_EQ(h->vtbl->get_id(h, "Nope", 4, &id), DISP_E_UNKNOWNNAME);
  ASSERT_EQ(h->vtbl->get_id(h, "value", 5, &id), S_OK);
  // The text is only borrowed for the call, and its length of 2 leaves out the terminating NUL.
  MsValue arg{VT_BSTR, 0, 0, reinterpret_cast<const uint16_t*>(u"12"), 2, nullptr};
  MsValue out{};
  MsExcepInfo ex{};
  EXPECT_EQ(h->vtbl->invoke(h, id, MS_INVOKE_PUT, &arg, 1, &out, &ex), S_OK);
  EXPECT_EQ(h->vtbl->invoke(h, id, MS_INVOKE_GET, nullptr, 0, &out, &ex), S_OK);
  EXPECT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.i4, 12);
  h->vtbl->clear_value(&out);
  // 3 is the method and get bits together; kinds cannot be combined.
  EXPECT_EQ(h->vtbl->invoke(h, id, 3, nullptr, 0, &out, &ex), E_INVALIDARG) << "kind must be 1, 2 or 4";

  int32_t throws = 0;
  ASSERT_EQ(h->vtbl->get_id(h, "Throws", 6, &throws), S_OK);
  EXPECT_EQ(h->vtbl->invoke(h, throws, MS_INVOKE_METHOD, nullptr, 0, &out, &ex), E_UNEXPECTED);
  ASSERT_NE(ex.description, nullptr);
  EXPECT_STREQ(ex.description, "Property x not found");
  EXPECT_STREQ(ex.source, "Test.Counter");
  // The receiver owns these texts, which come from malloc.
  free(ex.description);
  free(ex.source);

  // A foreign handle: same functions under another table, so this library
  // treats it as an object of another library and goes through a proxy.
  MsObjectVtbl other = *h->vtbl;
  // The base must stay the first member, because the functions below cast the handle back to
  // Foreign. The inner handle is borrowed without a reference, so h has to outlive this object.
  struct Foreign {
    MsObject base;
    MsObject* inner;
  };
  // Static storage lets the lambdas use the counter without a capture, which they need to convert
  // to plain function pointers. Reaching 0 destroys nothing, as the foreign object sits on the
  // stack.
  static thread_local int foreign_refs = 0;
  other.add_ref = [](MsObject*) -> uint32_t { return static_cast<uint32_t>(++foreign_refs); };
  other.release = [](MsObject*) -> uint32_t { return static_cast<uint32_t>(--foreign_refs); };
  other.get_id = [](MsObject* self, const char* n, int32_t l, int32_t* i) {
    MsObject* in = reinterpret_cast<Foreign*>(self)->inner;
    return in->vtbl->get_id(in, n, l, i);
  };
  // Passes on the inner handle, never self, since the real functions expect their own object's
  // layout. The copied table keeps the original clear_value, so results are still freed by the
  // library that filled them.
  other.invoke = [](MsObject* self, int32_t i, int32_t k, const MsValue* a, int32_t n, MsValue* r, MsExcepInfo* e) {
    MsObject* in = reinterpret_cast<Foreign*>(self)->inner;
    return in->vtbl->invoke(in, i, k, a, n, r, e);
  };
  Foreign foreign{MsObject{&other}, h};
  {
    Ref<AutoObject> proxy = WrapAbiObject(&foreign.base);
    EXPECT_EQ(foreign_refs, 1) << "the proxy holds a reference";
    Variant v;
    EXPECT_EQ(proxy->InvokeByName("VALUE", InvokeKind::kGet, {}, &v), S_OK);
    // The 12 put earlier through the C table shows that the proxy reaches the same object.
    EXPECT_EQ(v.i4(), 12);
    EXPECT_EQ(proxy->InvokeByName("Throws", InvokeKind::kMethod, {}, &v), E_UNEXPECTED);
    ASSERT_TRUE(GetErrorInfo());
    EXPECT_EQ(GetErrorInfo()->description, "Property x not found");
    MsValue back{};
    VariantToAbi(Variant::Dispatch(proxy), &back);
    EXPECT_EQ(back.obj, &foreign.base) << "a proxy passes on the handle it stands for";
    // Gives back the reference VariantToAbi took; otherwise the count below would not return to 0.
    ClearAbiValue(&back);
  }
  EXPECT_EQ(foreign_refs, 0) << "the proxy gave its reference back";
  EXPECT_EQ(WrapAbiObject(h).get(), AutoObject::FromAbiHandle(h)) << "our own handle is not wrapped";
  h->vtbl->release(h);
}

TEST_F(DispatchTest, RegisterAndUnregister) {
  base::TempDirForTest dir;
  std::string reg = dir.path() + "/registry.ini";
  base::ScopedEnv env("MAILSUITE_REGISTRY", reg.c_str());
  // A key of some other class, planted to prove that unregistering leaves it alone.
  ASSERT_TRUE(RegistryWriteString("HKEY_CLASSES_ROOT\\Other.Thing\\CLSID", "@", "{x}").ok());
  ASSERT_EQ(RegisterServer("/opt/lib/libtest.so"), S_OK);
  const std::string clsid = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
  struct Want {
    std::string key, name, value;
  };
  const std::vector<Want> wants = {
      {"HKEY_CLASSES_ROOT\\Test.Counter", "@", "Counter Object"},  // the registry keeps no trailing blank
      {"HKEY_CLASSES_ROOT\\Test.Counter\\CLSID", "@", clsid},
      {"HKEY_CLASSES_ROOT\\CLSID\\" + clsid, "@", "Counter Object"},
      {"HKEY_CLASSES_ROOT\\CLSID\\" + clsid + "\\ProgID", "@", "Test.Counter"},
      {"HKEY_CLASSES_ROOT\\CLSID\\" + clsid + "\\InprocServer32", "@", "/opt/lib/libtest.so"},
      {"HKEY_CLASSES_ROOT\\CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel", "Free"},
  };
  for (const Want& w : wants) {
    auto got = RegistryReadString(w.key, w.name);
    EXPECT_EQ(got.value_or("<none>"), w.value) << w.key << " " << w.name;
  }
  // Looks into the file itself, so the check does not depend on the registry's own read function.
  EXPECT_NE(base::ReadFileForTest(reg).find("[HKEY_CLASSES_ROOT\\CLSID\\" + clsid + "\\InprocServer32]"),
            std::string::npos);

  // The second registration must overwrite the /opt path written by the first.
  ASSERT_EQ(RegisterServer(), S_OK) << "registering again with this program's own path";
  EXPECT_EQ(RegistryReadString("HKEY_CLASSES_ROOT\\CLSID\\" + clsid + "\\InprocServer32", "@"), ThisLibraryPath());
  EXPECT_EQ(ThisLibraryPath().front(), '/');

  ASSERT_EQ(UnregisterServer(), S_OK);
  EXPECT_FALSE(RegistryKeyExists("HKEY_CLASSES_ROOT\\Test.Counter"));
  EXPECT_FALSE(RegistryKeyExists("HKEY_CLASSES_ROOT\\CLSID\\" + clsid));
  EXPECT_EQ(RegistryReadString("HKEY_CLASSES_ROOT\\Other.Thing\\CLSID", "@"), "{x}") << "others' keys stay";
  EXPECT_EQ(UnregisterServer(), S_OK) << "unregistering twice is no failure";
}

}  // namespace
}  // namespace platform
