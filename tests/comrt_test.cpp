// The client runtime libcomrt.so driving the test server library
// (com_test_server) through a temporary registry file, as a host does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "comrt.h"
#include "platform/registry.h"

namespace {

// Drives the flat COM client calls against one test library, which the suite loads and registers
// once in a temporary registry file. Each test starts with a new MailsuiteTest.Echo object that
// SetUp creates through that registry, and TearDown releases it. The server counts its live
// objects across tests, so every object or value a test receives has to be given back, or the
// counts in DispatchResultsHoldAReference go wrong. The constants are HRESULTs cast to int32_t,
// the signed type the calls return, so failures compare as negative numbers.
constexpr int32_t kClassNotReg = static_cast<int32_t>(0x80040154u);
constexpr int32_t kClassNotAvailable = static_cast<int32_t>(0x80040111u);
constexpr int32_t kUnknownName = static_cast<int32_t>(0x80020006u);
constexpr int32_t kUnexpected = static_cast<int32_t>(0x8000FFFFu);
constexpr int32_t kDllNotFound = static_cast<int32_t>(0x8004015Cu);
constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057u);
constexpr int32_t kPointer = static_cast<int32_t>(0x80004003u);

// Borrows s: the text must outlive the call.
ComValue Text(std::string_view s) { return ComValue{8, 0, 0, s.data(), static_cast<int32_t>(s.size()), nullptr}; }
// The initialisers are positional: vt, i4, r8, text, text_len, obj. Only the field that belongs to
// vt carries data, and the others stay zero.
ComValue I4(int32_t v) { return ComValue{3, v, 0, nullptr, 0, nullptr}; }

// Joins description and source as "description | source", so one comparison checks both; an empty
// source leaves "Unknown name: Ecko | ". The sentinels show up in the result if ComLastError
// reports an error without writing a buffer.
std::string LastDescription() {
  char d[256] = "sentinel";
  char s[256] = "sentinel";
  if (!ComLastError(d, sizeof d, s, sizeof s)) return "<none>";
  return std::string(d) + " | " + s;
}

class ComrtTest : public ::testing::Test {
 protected:
  // The environment variable has to be set before DllRegisterServer runs, so that registration and
  // the later lookups use the temporary file.
  static void SetUpTestSuite() {
    dir_ = new base::TempDirForTest();
    setenv("MAILSUITE_REGISTRY", (dir_->path() + "/registry.ini").c_str(), 1);
    server_ = dlopen(MAILSUITE_COM_TEST_SERVER, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(server_, nullptr) << dlerror();
    auto reg = reinterpret_cast<int32_t (*)()>(dlsym(server_, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), 0);
  }
  static void TearDownTestSuite() {
    unsetenv("MAILSUITE_REGISTRY");
    delete dir_;
  }
  // Asks the library directly, not through the client runtime. A missing export gives -1, which
  // differs from both S_OK (0) and S_FALSE (1).
  static int32_t CanUnloadNow() {
    auto fn = reinterpret_cast<int32_t (*)()>(dlsym(server_, "DllCanUnloadNow"));
    return fn ? fn() : -1;
  }
  void SetUp() override {
    ASSERT_EQ(ComCreateObject("MailsuiteTest.Echo", &obj_), 0) << LastDescription();
  }
  // Also runs after a test that released obj_ itself. Such a test must set obj_ to null, or the
  // same reference would be released twice.
  void TearDown() override { ComRelease(obj_); }

  static base::TempDirForTest* dir_;
  static void* server_;
  ComObject* obj_ = nullptr;
};

base::TempDirForTest* ComrtTest::dir_ = nullptr;
void* ComrtTest::server_ = nullptr;

TEST_F(ComrtTest, RegistrationPointsAtTheLibrary) {
  auto clsid = platform::RegistryReadString("HKEY_CLASSES_ROOT\\MailsuiteTest.Echo\\CLSID", "@");
  ASSERT_TRUE(clsid);
  EXPECT_EQ(*clsid, "{6A0C2B1E-93D4-4F7A-B1C5-2E8D0F4A7C31}");
  auto path = platform::RegistryReadString("HKEY_CLASSES_ROOT\\CLSID\\" + *clsid + "\\InprocServer32", "@");
  // The registered path is expected in its resolved form, so the build's path goes through
  // realpath before the comparison.
  char resolved[4096];
  ASSERT_NE(realpath(MAILSUITE_COM_TEST_SERVER, resolved), nullptr);
  EXPECT_EQ(path.value_or(""), resolved);
  EXPECT_EQ(platform::RegistryReadString("HKEY_CLASSES_ROOT\\CLSID\\" + *clsid + "\\InprocServer32", "ThreadingModel"),
            "Free");
}

TEST_F(ComrtTest, CreationFailures) {
  // Broken registrations made by hand beside the real one.
  ASSERT_TRUE(platform::RegistryWriteString("HKEY_CLASSES_ROOT\\MailsuiteTest.Ghost\\CLSID", "@",
                                            "{11111111-2222-3333-4444-555555555555}").ok());
  // Ghost borrows the real library's path, so loading succeeds and the failure can only come from
  // asking for a class it does not have.
  ASSERT_TRUE(platform::RegistryWriteString(
      "HKEY_CLASSES_ROOT\\CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32", "@",
      platform::RegistryReadString("HKEY_CLASSES_ROOT\\CLSID\\{6A0C2B1E-93D4-4F7A-B1C5-2E8D0F4A7C31}\\InprocServer32", "@")
          .value_or("")).ok());
  ASSERT_TRUE(platform::RegistryWriteString("HKEY_CLASSES_ROOT\\MailsuiteTest.Relative\\CLSID", "@",
                                            "{22222222-2222-3333-4444-555555555555}").ok());
  // A bare name that dlopen would find on its search path, so kDllNotFound shows that the name was
  // refused and not looked up.
  ASSERT_TRUE(platform::RegistryWriteString(
      "HKEY_CLASSES_ROOT\\CLSID\\{22222222-2222-3333-4444-555555555555}\\InprocServer32", "@", "libc.so.6").ok());
  struct Case {
    const char* progid;
    int32_t want;
    const char* why;
  };
  const Case cases[] = {
      {"MailsuiteTest.Nothing", kClassNotReg, "no registration"},
      {"", kClassNotReg, "empty ProgID"},
      {"MailsuiteTest.Echo\\CLSID", kClassNotReg, "a ProgID cannot reach into another key"},
      {"MailsuiteTest.Ghost", kClassNotAvailable, "the library has no such class"},
      {"MailsuiteTest.Relative", kDllNotFound, "never the library search path"},
  };
  for (const Case& c : cases) {
    // Starts as a non-null marker, so the null check below proves that a failed creation writes
    // the out pointer.
    ComObject* o = reinterpret_cast<ComObject*>(0x1);
    int32_t hr = ComCreateObject(c.progid, &o);
    // std::hex stays in force for both numbers, and a negative int32_t prints as its bit pattern,
    // such as 80040154.
    EXPECT_EQ(hr, c.want) << c.why << ": got " << std::hex << hr << ", want " << c.want;
    EXPECT_EQ(o, nullptr) << c.why;
    EXPECT_NE(LastDescription(), "<none>") << c.why << ": error information is set";
  }
  // Only has to return without crashing; the result is not checked.
  ComCreateObject("MailsuiteTest.Nothing", nullptr);
  EXPECT_EQ(ComCreateObject(nullptr, nullptr), kPointer);
  ComObject* o = nullptr;
  ASSERT_EQ(ComCreateObject("MailsuiteTest.Nothing", &o), kClassNotReg);
  EXPECT_EQ(LastDescription(), "Class not registered: MailsuiteTest.Nothing | MailsuiteTest.Nothing");
}

TEST_F(ComrtTest, CallsByNameWithoutCase) {
  ComValue r{};
  ComValue arg = Text("hello");
  for (const char* name : {"Echo", "echo", "ECHO", "eChO"}) {
    ASSERT_EQ(ComCall(obj_, name, 1, &arg, 1, &r), 0) << name;
    EXPECT_EQ(r.vt, 8);
    EXPECT_EQ(std::string(r.text, static_cast<size_t>(r.text_len)), "hello") << name;
    ComValueClear(&r);
    EXPECT_EQ(r.vt, 0);
    EXPECT_EQ(r.text, nullptr);
  }
  EXPECT_EQ(LastDescription(), "<none>") << "successful calls leave no error information";

  // Kind 4 puts a property, 2 gets it and 1 calls a method. A put may pass null for the result.
  ComValue put = I4(41);
  ASSERT_EQ(ComCall(obj_, "value", 4, &put, 1, nullptr), 0);
  ASSERT_EQ(ComCall(obj_, "VALUE", 2, nullptr, 0, &r), 0);
  EXPECT_EQ(r.vt, 3);
  EXPECT_EQ(r.i4, 41);
}

TEST_F(ComrtTest, FailuresReachComLastError) {
  // Starts with vt 7, so reading 0 afterwards proves that the failed call reset it.
  ComValue r{7, 7, 7, nullptr, 0, nullptr};
  EXPECT_EQ(ComCall(obj_, "Ecko", 1, nullptr, 0, &r), kUnknownName);
  EXPECT_EQ(r.vt, 0) << "the result is written even on failure";
  EXPECT_EQ(LastDescription(), "Unknown name: Ecko | ");

  ComValue msg = Text("Property Nope not found");
  EXPECT_EQ(ComCall(obj_, "Fail", 1, &msg, 1, &r), kUnexpected);
  EXPECT_EQ(r.vt, 0);
  EXPECT_EQ(LastDescription(), "Property Nope not found | MailsuiteTest.Echo");

  char small[8] = "xxxxxxx";
  // Eight bytes hold seven characters and the NUL, so "Property Nope not found" becomes "Propert".
  // A null buffer of size 0 skips the source.
  EXPECT_NE(ComLastError(small, sizeof small, nullptr, 0), 0);
  EXPECT_STREQ(small, "Propert") << "cut to the buffer with a terminator";

  // The next successful call clears it.
  ComValue arg = I4(1);
  ASSERT_EQ(ComCall(obj_, "Echo", 1, &arg, 1, &r), 0);
  // With no error to report, the call still writes an empty string over the earlier "Propert".
  EXPECT_EQ(ComLastError(small, sizeof small, nullptr, 0), 0);
  EXPECT_STREQ(small, "");

  EXPECT_EQ(ComCall(obj_, "Echo", 3, &arg, 1, &r), kInvalidArg) << "kind is 1, 2 or 4";
  EXPECT_EQ(ComCall(obj_, "Echo", 1, nullptr, 1, &r), kInvalidArg);
  // A null text pointer with length 5 must be refused before anything reads from it.
  ComValue bad_text{8, 0, 0, nullptr, 5, nullptr};
  EXPECT_EQ(ComCall(obj_, "Echo", 1, &bad_text, 1, &r), kInvalidArg);
  EXPECT_EQ(ComCall(nullptr, "Echo", 1, &arg, 1, &r), kPointer);
  EXPECT_EQ(ComCall(obj_, nullptr, 1, &arg, 1, &r), kPointer);
}

TEST_F(ComrtTest, DispatchResultsHoldAReference) {
  ComValue put = Text("parent");
  ASSERT_EQ(ComCall(obj_, "Value", 4, &put, 1, nullptr), 0);
  ComValue child{};
  ASSERT_EQ(ComCall(obj_, "Child", 1, nullptr, 0, &child), 0);
  ASSERT_EQ(child.vt, 9);
  ASSERT_NE(child.obj, nullptr);
  ComValue live{};
  ASSERT_EQ(ComCall(obj_, "Live", 1, nullptr, 0, &live), 0);
  EXPECT_EQ(live.i4, 2) << "the parent and the child";

  // The child goes back into the server as an argument and comes out again.
  ComValue echoed{};
  ASSERT_EQ(ComCall(obj_, "Echo", 1, &child, 1, &echoed), 0);
  EXPECT_EQ(echoed.vt, 9);
  EXPECT_EQ(echoed.obj, child.obj) << "the same object, not a copy or proxy";
  // echoed holds a reference of its own. Giving it back leaves child usable for the next call;
  // keeping it would hold Live at 2 after child is cleared.
  ComValueClear(&echoed);

  ComValue got{};
  ASSERT_EQ(ComCall(child.obj, "Value", 2, nullptr, 0, &got), 0);
  EXPECT_EQ(std::string(got.text, static_cast<size_t>(got.text_len)), "parent");
  ComValueClear(&got);

  EXPECT_EQ(CanUnloadNow(), 1) << "S_FALSE while objects live";
  ComValueClear(&child);
  ASSERT_EQ(ComCall(obj_, "Live", 1, nullptr, 0, &live), 0);
  EXPECT_EQ(live.i4, 1) << "ComValueClear gave the child's reference back";
  ComRelease(obj_);
  obj_ = nullptr;
  EXPECT_EQ(CanUnloadNow(), 0) << "S_OK with no object alive";
}

TEST_F(ComrtTest, ValuesCrossTheBoundary) {
  struct Case {
    ComValue in;
    int32_t want_vt;
  };
  // Named here because Text keeps only a pointer, so the string has to outlive the table.
  const std::string t = "x";
  // 70000 does not fit in 16 bits, so a narrowed integer would show. 2.5 and 45000.5 are exact in
  // binary, which allows comparing doubles with ==.
  const Case cases[] = {
      {ComValue{0, 0, 0, nullptr, 0, nullptr}, 0}, {ComValue{1, 0, 0, nullptr, 0, nullptr}, 1},
      {ComValue{2, -5, 0, nullptr, 0, nullptr}, 2}, {I4(70000), 3},
      {ComValue{5, 0, 2.5, nullptr, 0, nullptr}, 5}, {ComValue{7, 0, 45000.5, nullptr, 0, nullptr}, 7},
      {Text(t), 8},                                  {ComValue{11, -1, 0, nullptr, 0, nullptr}, 11},
  };
  for (const Case& c : cases) {
    ComValue r{};
    ASSERT_EQ(ComCall(obj_, "Echo", 1, &c.in, 1, &r), 0) << "vt " << c.in.vt;
    EXPECT_EQ(r.vt, c.want_vt);
    // Both number fields are compared for every type, so a field the type does not use must come
    // back as 0.
    EXPECT_EQ(r.i4, c.in.i4) << "vt " << c.in.vt;
    EXPECT_EQ(r.r8, c.in.r8) << "vt " << c.in.vt;
    ComValueClear(&r);
  }
  ComValue unknown{12, 0, 0, nullptr, 0, nullptr};
  ComValue r{};
  EXPECT_EQ(ComCall(obj_, "Echo", 1, &unknown, 1, &r), static_cast<int32_t>(0x80020005u));
}

// Every byte value, texts with NUL and broken UTF-8 survive the trip into
// the server's wide texts and back.
TEST_F(ComrtTest, EveryByteRoundTrips) {
  std::vector<std::string> samples;
  std::string all;
  // An int counter, because an 8-bit one could never reach 256 and end the loop.
  for (int b = 0; b < 256; ++b) {
    samples.push_back(std::string(1, static_cast<char>(b)));
    all += static_cast<char>(b);
  }
  samples.push_back(all);
  // Holds a cut-off three-byte sequence, "A", a NUL, a valid four-byte character, an overlong form
  // and a lone surrogate: 2+1+1+4+2+3 = 13 bytes. The explicit length keeps the NUL from ending
  // the text, and the literal is split so that "A" is not read as part of the hex escape.
  samples.push_back(std::string("\xE2\x82" "A\0\xF0\x9F\x98\x80\xC0\xAF\xED\xB0\x80", 13));
  for (const std::string& s : samples) {
    ComValue arg = Text(s);
    ComValue r{};
    ASSERT_EQ(ComCall(obj_, "Echo", 1, &arg, 1, &r), 0);
    ASSERT_EQ(r.vt, 8);
    // Built from text_len, since a text may contain NUL; the terminator checked below is not
    // counted in that length.
    std::string back(r.text, static_cast<size_t>(r.text_len));
    EXPECT_EQ(back, s) << "got " << base::HexForTest(back) << ", want " << base::HexForTest(s);
    EXPECT_EQ(r.text[r.text_len], '\0') << "result texts are also terminated";
    ComValueClear(&r);
  }
}

}  // namespace
