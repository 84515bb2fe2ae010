// Log lines per second through store::WriteLog into the daily file, with
// holding in memory off (one open, append and close per line) and on (one
// write per 64 KB of held lines), from one thread and from several at once.
// Before timing, each run checks that a line reaches its file whole.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include "base/bench_support.h"
#include "base/paths.h"
#include "base/test_support.h"
#include "store/config.h"
#include "store/locks.h"
#include "store/log.h"
#include "store/log_writer.h"
#include "store/settings_record.h"

namespace {

using base::Require;

namespace so = store::settings_offset;

// The installation folder shared by all runs; removed at exit.
base::TempDirForTest& Install() {
  static base::TempDirForTest* dir = [] {
    auto* d = new base::TempDirForTest;
    Require(!d->path().empty(), "a temporary folder");
    store::CreateLocks(true);
    store::SetInstallFolders(d->stored());
    std::atexit([] {
      store::FlushLogs();
      delete &Install();
    });
    return d;
  }();
  return *dir;
}

// Points the log folder at a fresh folder of this run and sets holding.
std::string Prepare(const std::string& run, int32_t hold) {
  const std::string folder = Install().stored() + run + "\\";
  store::FlushLogs();
  store::ResetLogChannels();
  store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
    s.SetText(so::kLogFolder, 255, folder);
    s.SetByte(2869, 3);  // kind 0 writes every class
    s.SetI32(so::kLogBufferSize, hold);
    return 0;
  });
  // The check: one system line (id 0, so written at once) lands whole.
  store::WriteLog(0, 0, "SYSTEM", "benchmark start", 1);
  store::FlushLogs();
  const std::string content = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(base::NativePath(folder), ec)) {
      return base::ReadFileForTest(e.path().string());
    }
    return std::string();
  }();
  Require(content.size() > 60 && content.ends_with(" benchmark start\r\n"), "a log line reaches its file");
  return folder;
}

void BM_LogLines(benchmark::State& state) {
  const int32_t hold = static_cast<int32_t>(state.range(0));
  if (state.thread_index() == 0) {
    (void)Prepare("run-" + std::to_string(hold) + "-" + std::to_string(state.threads()), hold);
  }
  const std::string text = "250 2.0.0 Ok: queued as 4Fq1xZ0bQ9z thread " + std::to_string(state.thread_index());
  uint32_t id = static_cast<uint32_t>(state.thread_index()) + 1;
  for (auto _ : state) store::WriteLog(id, 0, "192.0.2.7:50123", text, 1);
  if (state.thread_index() == 0) store::FlushLogs();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LogLines)->ArgName("hold")->Arg(0)->Arg(65536)->UseRealTime();
BENCHMARK(BM_LogLines)->ArgName("hold")->Arg(0)->Arg(65536)->Threads(4)->UseRealTime();

}  // namespace
