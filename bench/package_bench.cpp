// Packing and restoring a 200 MB folder tree with the package format beside
// tar and gzip on the same tree, taking turns (bench_support.h): the ratio
// is the anchor's wall time over ours (above 1: we are faster), and
// "cpu_ratio" that of processor times (ours: this process; the anchor: tar
// and gzip), which a loaded machine disturbs less.
//
//   pack, compressed   PackageAdd(flag 1)             tar -cf - | gzip -6 > file
//   pack, raw          PackageAdd(flag 0)             tar -cf file
//   restore, compressed PackageRestore                gzip -dc file | tar -xf -
//   restore, raw       PackageRestore                 tar -xf file
//
// Both sides flush what they write, or neither: packing ends with the
// archive flushed (ours before its rename, tar's by sync); restores run
// flushed (ours as shipped, before the renames; tar's files by sync -f
// after it) and not flushed.
// The tree: 800 files of 256 KiB in 40 folders, three quarters mail-like
// text, one quarter random bytes. Before timing, each benchmark checks that
// its restore gives the tree back. Needs tar and gzip on the PATH.
//
//   cmake -DMAILSUITE_BENCH=ON ... && build/bench/package_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <string>

#include "base/files/package.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "bench/bench_support.h"

namespace {

using base::Require;

constexpr int kFolders = 40;
constexpr int kFilesPerFolder = 20;
constexpr size_t kFileBytes = 256 * 1024;

struct Tree {
  base::TempDirForTest dir;
  std::string src, work;
  int64_t bytes = 0;
  Tree() {
    src = dir.path() + "/src";
    work = dir.path() + "/work";
    mkdir(work.c_str(), 0755);
    std::mt19937 rng(200);
    static const char* const kWords[] = {"Received:", "from",     "mail.example.com", "by",     "the",  "message",
                                         "and",       "Subject:", "report",           "of",     "2026", "delivery",
                                         "=?utf-8?",  "user",     "attachment",       "base64", "\r\n", "quota",
                                         "list",      "server"};
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = src + "/domain" + std::to_string(f) + "/user";
      Require(base::ForceDirectories(folder), "the tree's folders are made");
      for (int i = 0; i < kFilesPerFolder; ++i) {
        std::string data;
        data.reserve(kFileBytes);
        if (i % 4 == 3) {
          data = base::RandomBytesForTest(rng, kFileBytes);
        } else {
          while (data.size() < kFileBytes) {
            data += kWords[rng() % std::size(kWords)];
            data += ' ';
          }
          data.resize(kFileBytes);
        }
        base::WriteFileForTest(folder + "/" + std::to_string(i) + ".msg", data);
        bytes += static_cast<int64_t>(data.size());
      }
    }
  }
};

Tree& TheTree() {
  static Tree tree;
  return tree;
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

void Clear(const std::string& path) { (void)base::DeleteTreeConfined(TheTree().work, path); }

// Files and bytes below `root`.
std::pair<int, int64_t> Count(const std::string& root) {
  std::pair<int, int64_t> n{0, 0};
  DIR* d = opendir(root.c_str());
  if (d == nullptr) return n;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    lstat((root + "/" + name).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      auto inner = Count(root + "/" + name);
      n.first += inner.first;
      n.second += inner.second;
    } else {
      n.first += 1;
      n.second += st.st_size;
    }
  }
  closedir(d);
  return n;
}

void RequireWholeTree(const std::string& root, const char* what) {
  Require(Count(root) == std::make_pair(kFolders * kFilesPerFolder, TheTree().bytes), what);
}

void BM_Pack(benchmark::State& state) {
  Tree& t = TheTree();
  const bool compressed = state.range(0) != 0;
  const std::string pkg = t.work + "/tree.pkg", tarball = t.work + (compressed ? "/tree.tgz" : "/tree.tar");
  const std::string tar_cmd = compressed ? "tar -cf - -C '" + t.src + "' . | gzip -6 > '" + tarball + "'"
                                         : "tar -cf '" + tarball + "' -C '" + t.src + "' .";
  Require(Shell("command -v tar >/dev/null && command -v gzip >/dev/null") == 0, "tar and gzip are installed");
  // The package file is flushed once before its rename; so is tar's file.
  bench::Sides(compressed ? "packing, compressed" : "packing, raw", "trees", 1)
      .ProcessorTime()
      .Ours({"ours", compressed ? "PackageAdd, zlib" : "PackageAdd", bench::kOneProcess, bench::kFlushed},
            [&] { Require(base::PackageAdd(pkg, t.src, false, "", compressed ? 1 : 0, "", true).ok(), "packed"); })
      .Anchor({"tar", (compressed ? "tar -c | gzip -6" : "tar -c") + std::string(", then sync of the file"),
               bench::kProcessPerTurn, bench::kFlushed},
              [&] { Require(Shell(tar_cmd + " && sync -- '" + tarball + "'") == 0, "tar packed"); })
      .Run(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * t.bytes);
  struct stat a {
  }, b{};
  stat(pkg.c_str(), &a);
  stat(tarball.c_str(), &b);
  state.counters["package_MB"] = static_cast<double>(a.st_size) / 1e6;
  state.counters["tar_MB"] = static_cast<double>(b.st_size) / 1e6;
}

void BM_Restore(benchmark::State& state) {
  Tree& t = TheTree();
  const bool compressed = state.range(0) != 0;
  const bool sync = state.range(1) != 0;
  const std::string pkg = t.work + (compressed ? "/r.pkg" : "/r-raw.pkg");
  const std::string tarball = t.work + (compressed ? "/r.tgz" : "/r.tar");
  const std::string out = t.work + "/out";
  Require(base::PackageAdd(pkg, t.src, false, "", compressed ? 1 : 0, "", true).ok(), "packed");
  Require(Shell(compressed ? "tar -cf - -C '" + t.src + "' . | gzip -6 > '" + tarball + "'"
                           : "tar -cf '" + tarball + "' -C '" + t.src + "' .") == 0,
          "tar packed");
  base::RestoreOptions options;
  options.sync = sync;
  Require(base::PackageRestore(pkg, out, options).ok(), "restored");
  RequireWholeTree(out, "our restore gives the tree back");
  Clear(out);
  const std::string tar_cmd = "mkdir -p '" + out + "' && " +
                              (compressed ? "gzip -dc '" + tarball + "' | tar -xf - -C '" + out + "'"
                                          : "tar -xf '" + tarball + "' -C '" + out + "'");
  Require(Shell(tar_cmd) == 0, "tar restored");
  RequireWholeTree(out, "tar's restore gives the tree back");
  // Flushed: ours flushes the restored files once per file system before
  // the renames; tar's files are flushed the same way after it (sync -f).
  bench::Sides(std::string(compressed ? "restoring, compressed" : "restoring, raw") + (sync ? ", flushed" : ""),
               "trees", 1)
      .ProcessorTime()
      .Before([&] { Clear(out); })
      .Ours({"ours", "PackageRestore", bench::kOneProcess, sync ? bench::kFlushed : bench::kNotFlushed},
            [&] { Require(base::PackageRestore(pkg, out, options).ok(), "restored"); })
      .Anchor({"tar", std::string(compressed ? "gzip -dc | tar -x" : "tar -x") + (sync ? ", then sync -f" : ""),
               bench::kProcessPerTurn, sync ? bench::kFlushed : bench::kNotFlushed},
              [&] { Require(Shell(sync ? tar_cmd + " && sync -f '" + out + "'" : tar_cmd) == 0, "tar restored"); })
      .Run(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * t.bytes);
  Clear(out);
}

BENCHMARK(BM_Pack)->ArgNames({"compressed"})->Arg(1)->Arg(0)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Restore)
    ->ArgNames({"compressed", "sync"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
