// The settings exports of libapi.so against the independent reader and
// writer of "settings.cfg" (tests/settings_reader.py), both ways.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "tests/run_capture.h"

namespace {

using GetFn = int32_t (*)(int32_t, void*, int32_t);
using SetFn = int32_t (*)(int32_t, const void*, int32_t);

// Ids the exports compute instead of reading one field of the record.
const std::set<int32_t> kComputed = {170, 210, 266, 326, 327, 328, 329, 330, 331,
                                     364, 375, 376, 377, 378, 379, 380, 381};

// Entry points are looked up by name once, in the constructor, and the library stays loaded until
// the process ends. The tests assert `handle` before calling through the pointers.
struct Library {
  void* handle;
  int32_t (*Init)(const char*);
  int32_t (*SaveConfig)();
  GetFn Get;
  SetFn Set;

  // The variable has to be set before dlopen, because the library looks for an installation
  // through the registry while it loads. The tests here name a file that does not exist, so the
  // installation is chosen by their own call to Init.
  explicit Library(const std::string& registry) {
    setenv("MAILSUITE_REGISTRY", registry.c_str(), 1);
    handle = dlopen(MAILSUITE_API_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    Init = reinterpret_cast<int32_t (*)(const char*)>(dlsym(handle, "Init"));
    SaveConfig = reinterpret_cast<int32_t (*)()>(dlsym(handle, "SaveConfig"));
    Get = reinterpret_cast<GetFn>(dlsym(handle, "GetConfigSetting"));
    Set = reinterpret_cast<SetFn>(dlsym(handle, "SetConfigSetting"));
  }
  // A negative result becomes an empty string, so a caller cannot tell a refused id from an empty
  // value. The buffer has room for the whole record of id 4097: 24758 bytes make 33012 Base64
  // characters even before compression.
  std::string Bytes(int32_t id) {
    std::vector<char> buf(64 * 1024);
    int32_t n = Get(id, buf.data(), static_cast<int32_t>(buf.size()));
    return n < 0 ? std::string() : std::string(buf.data(), static_cast<size_t>(n));
  }
  // A failed ASSERT leaves only this helper; the test goes on with the failure recorded.
  void SetText(int32_t id, const std::string& v) {
    ASSERT_EQ(Set(id, v.data(), static_cast<int32_t>(v.size())), 0) << id;
  }
  // Four bytes are passed whatever the width of the field, so 200 for the 8-bit id 72 arrives as
  // C8 00 00 00 on a little-endian machine.
  void SetInt(int32_t id, int32_t v) { ASSERT_EQ(Set(id, &v, 4), 0) << id; }
};

// Two lowercase digits per byte keep tabs and line ends in a value from breaking the TSV. The loop
// variable is unsigned because a negative char would index before `digits`; byte 0xAF gives "af".
std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The script's output is printed even on success, so its report of a mismatch lands in the test
// log.
int RunPython(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::vector<std::string> argv = {MAILSUITE_PYTHON, MAILSUITE_SOURCE_DIR "/tests/api_settings_agree.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  const int rc = RunCapturing(argv, &out);
  std::printf("%s", out.c_str());
  if (output != nullptr) *output = out;
  return rc;
}

// The file may be empty but must exist, since Init answers -4 without it.
std::string Install(const base::TempDirForTest& dir) {
  mkdir((dir.path() + "/config").c_str(), 0755);
  std::ofstream(dir.path() + "/config/settings.cfg");
  return dir.path();
}

TEST(ApiSettingsAgreeTest, ReaderReadsWhatSaveConfigWrote) {
  base::TempDirForTest dir, nowhere;
  Library lib(nowhere.path() + "/registry.ini");
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  std::string install = Install(dir);
  ASSERT_EQ(lib.Init(install.c_str()), 0);

  // The fixed seed makes each run write the same values.
  std::mt19937 rnd(4103);
  auto text = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + rnd() % 26);
    return s;
  };
  lib.SetText(11, text(127));   // text 127
  lib.SetText(73, text(31));    // text 31
  lib.SetText(319, text(63));   // text 63
  lib.SetText(366, text(255));  // text 255
  lib.SetInt(230, 1);           // on/off byte
  lib.SetInt(72, 200);          // 8-bit
  lib.SetInt(27, 2525);         // 16-bit
  lib.SetInt(29, -7);           // 32-bit signed
  lib.SetInt(126, 2);           // the two-byte choice
  // Random bytes include zeros, so these two settings are passed with explicit lengths.
  std::string block(2048, '\0'), schedule(284, '\0');
  for (char& c : block) c = static_cast<char>(rnd());
  for (char& c : schedule) c = static_cast<char>(rnd());
  ASSERT_EQ(lib.Set(148, block.data(), 2048), 0);
  ASSERT_EQ(lib.Set(149, schedule.data(), 284), 0);
  // The script reads the file on disk, so the changes must be saved before it runs.
  lib.SaveConfig();

  const std::string tsv = dir.path() + "/got.tsv";
  {
    // The inner scope closes the stream, which flushes the rows before the script opens the file.
    std::ofstream out(tsv);
    for (int32_t id = 0; id <= 400; ++id) {
      if (kComputed.count(id) != 0) continue;
      std::vector<char> buf(64 * 1024);
      int32_t n = lib.Get(id, buf.data(), static_cast<int32_t>(buf.size()));
      // Ids in the range that the getter refuses are left out; an empty value still gets a row,
      // with nothing after the tab.
      if (n < 0) continue;
      out << id << '\t' << Hex(std::string(buf.data(), static_cast<size_t>(n))) << '\n';
    }
  }
  EXPECT_EQ(RunPython({"compare", install + "/config/settings.cfg", tsv}), 0);

  // The whole record as text: Base64 of a zlib stream of the 24758 bytes.
  std::ofstream(dir.path() + "/record.txt") << lib.Bytes(4097);
  EXPECT_EQ(RunPython({"record", install + "/config/settings.cfg", dir.path() + "/record.txt"}), 0);
}

// Loads the file the reader wrote and compares the exports with the TSV of
// what they must give.
void ExpectExportsMatch(Library& lib, const std::string& tsv) {
  std::ifstream in(tsv);
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    int32_t id = std::stoi(line.substr(0, tab));
    EXPECT_EQ(Hex(lib.Bytes(id)), line.substr(tab + 1)) << "id " << id;
    ++rows;
  }
  // Without a minimum, a missing or empty TSV would pass with no comparison made.
  EXPECT_GT(rows, 20);
}

TEST(ApiSettingsAgreeTest, ExportsReadWhatTheReaderWrote) {
  base::TempDirForTest dir, nowhere;
  Library lib(nowhere.path() + "/registry.ini");
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  std::string install = Install(dir);
  const std::string file = install + "/config/settings.cfg";
  // The script writes both the settings file and the values expected from it, so it must run
  // before Init loads the file.
  ASSERT_EQ(RunPython({"write", file, dir.path() + "/full.tsv"}), 0);
  ASSERT_EQ(lib.Init(install.c_str()), 0);
  ExpectExportsMatch(lib, dir.path() + "/full.tsv");

  // An older, 20344-byte file: its fields are read, the rest keep the values
  // of the previous load.
  std::string beyond = lib.Bytes(366);  // a text past byte 20344
  ASSERT_EQ(RunPython({"write", file, dir.path() + "/short.tsv", "--size", "20344", "--seed", "99"}), 0);
  struct stat st {};
  stat(file.c_str(), &st);
  // Init returns at once while the file's stamp is unchanged, and the second write may fall within
  // the same second as the first. Moving the stamp on by ten seconds forces the reload.
  struct utimbuf t {
    st.st_atime, st.st_mtime + 10
  };
  utime(file.c_str(), &t);
  ASSERT_EQ(lib.Init(install.c_str()), 0);
  ExpectExportsMatch(lib, dir.path() + "/short.tsv");
  // The short file ends before this field, so the value can only come from the first load; that is
  // why the same loaded library is used for both.
  EXPECT_EQ(lib.Bytes(366), beyond);
}

}  // namespace
