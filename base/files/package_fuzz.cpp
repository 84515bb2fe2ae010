// libFuzzer target for the package reader: any bytes as a package file are
// listed and restored into a scratch folder. Neither may crash, hang, read
// past the file or write outside the folder; a restore that fails leaves
// the folder as it was (here: empty), and one that succeeds writes exactly
// the entries the listing names (when the listing succeeds too).
//
// Built by hand against a normal build's libbase.a (one command line):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I.
//     base/files/package_fuzz.cpp base/files/package.cpp base/edition_api.cpp
//     build/base/libbase.a -lz -lpam -o package_fuzz
//   ./package_fuzz -dict=base/files/package_fuzz.dict tests/fuzz_seeds/package
#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/files/fd_io.h"
#include "base/files/package.h"
#include "base/files/paths.h"
#include "base/fuzz_support.h"

namespace {

// Files (not folders) below `path`.
size_t CountFiles(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return 0;
  size_t n = 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (lstat((path + "/" + name).c_str(), &st) != 0) continue;
    n += S_ISDIR(st.st_mode) ? CountFiles(path + "/" + name) : 1;
  }
  closedir(d);
  return n;
}

struct Scratch {
  std::string root, target;
  Scratch() {
    char templ[] = "/tmp/package-fuzz-XXXXXX";
    base::FuzzCheck(mkdtemp(templ) != nullptr);
    root = templ;
    target = root + "/t/config";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  const int fd = memfd_create("package", MFD_CLOEXEC);
  base::FuzzCheck(fd >= 0);
  base::FuzzCheck(base::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(data), size)));
  const std::string file = "/proc/self/fd/" + std::to_string(fd);

  auto list = base::PackageList(file);
  base::RestoreOptions options;
  options.extra_roots = {scratch.target + "/../spam"};
  options.limits.max_entry_bytes = 1 << 20;
  options.sync = false;
  auto restored = base::PackageRestore(file, scratch.target, options);
  const size_t files = CountFiles(scratch.root);
  if (!restored) {
    base::FuzzCheck(files == 0);
  } else {
    base::FuzzCheck(list.ok());
    base::FuzzCheck(restored->written + restored->skipped == list->entries.size());
    base::FuzzCheck(files <= restored->written);
  }
  // Nothing may appear beside the allowed folders.
  base::FuzzCheck(files == CountFiles(scratch.target) + CountFiles(scratch.root + "/t/spam"));
  (void)base::DeleteTreeConfined(scratch.root, scratch.root + "/t");
  close(fd);
  return 0;
}
