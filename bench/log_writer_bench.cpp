// Log lines per second through store::WriteLog into the daily file, with
// holding in memory off (one open, append and close per line) and on (one
// write per 64 KB of held lines), from one thread and from several at once.
// Before timing, each run checks that a line reaches its file whole.
// Two comparisons of equal work take turns, in batches, with an anchor in
// the same run (bench_support.h): holding off beside a syslog(3)-style
// datagram to a local rsyslogd (started by scripts/bench.sh on its own
// socket, MAILSUITE_RSYSLOG_SOCKET), every line handed on at once; and
// holding on beside fprintf of the same line to a file kept open, lines
// gathered in memory. Each ratio is the anchor's time over ours.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include "base/files/paths.h"
#include "base/test_support.h"
#include "bench/bench_support.h"
#include "store/config/config.h"
#include "store/config/locks.h"
#include "store/config/settings_record.h"
#include "store/log/log.h"
#include "store/log/log_writer.h"

namespace {

using base::Require;

namespace so = store::settings_offset;

constexpr int kBatch = 500;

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

// What syslog(3) does per message: the local time stamp, the priority and
// tag, one datagram on a connected Unix socket.
class SyslogAnchor {
 public:
  SyslogAnchor() {
    const char* path = std::getenv("MAILSUITE_RSYSLOG_SOCKET");
    if (path == nullptr || *path == '\0') return;
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~SyslogAnchor() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Log(const std::string& text) {
    const time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%h %e %T", &tm);
    char msg[512];
    const int n = std::snprintf(msg, sizeof msg, "<14>%s bench[%d]: %s", stamp, static_cast<int>(getpid()), text.c_str());
    (void)send(fd_, msg, static_cast<size_t>(n), MSG_NOSIGNAL);
  }

 private:
  int fd_ = -1;
};

// Holding off, every line reaches its file at once (open, append, close);
// syslog(3) hands every line to rsyslogd at once. Neither flushes.
void BM_LogLinesHoldingOffVsSyslog(benchmark::State& state) {
  (void)Prepare("syslog", 0);
  const std::string text = "250 2.0.0 Ok: queued as 4Fq1xZ0bQ9z";
  SyslogAnchor syslog_anchor;
  if (!bench::Have(state, syslog_anchor.ok(), "rsyslogd's socket (MAILSUITE_RSYSLOG_SOCKET; run scripts/bench.sh)")) {
    return;
  }
  bench::Sides("log lines, each handed on at once", "lines", kBatch)
      .Ours({"ours", "WriteLog holding off: the line appended to the day's file", bench::kOneProcess,
             bench::kNotFlushed},
            [&] {
              for (int i = 0; i < kBatch; ++i) store::WriteLog(7, 0, "192.0.2.7:50123", text, 1);
            })
      .Anchor({"syslog", "a syslog(3) datagram to rsyslogd, which writes it to its file", bench::kOneProcess,
               bench::kNotFlushed},
              [&] {
                for (int i = 0; i < kBatch; ++i) syslog_anchor.Log(text);
              })
      .Run(state);
  store::FlushLogs();
}
BENCHMARK(BM_LogLinesHoldingOffVsSyslog)->Iterations(200)->UseManualTime();

// Holding on, lines gather in memory and are written 64 KB at a time;
// fprintf gathers them in its buffer. Neither flushes.
void BM_LogLinesHoldingOnVsFprintf(benchmark::State& state) {
  const std::string folder = Prepare("fprintf", 65536);
  const std::string text = "250 2.0.0 Ok: queued as 4Fq1xZ0bQ9z";
  FILE* f = std::fopen((base::NativePath(folder) + "fprintf.log").c_str(), "a");
  Require(f != nullptr, "the fprintf anchor's file");
  bench::Sides("log lines, held in memory", "lines", kBatch)
      .Ours({"ours", "WriteLog holding 64 KB", bench::kOneProcess, bench::kNotFlushed},
            [&] {
              for (int i = 0; i < kBatch; ++i) store::WriteLog(7, 0, "192.0.2.7:50123", text, 1);
            })
      .Anchor({"fprintf", "fprintf of the same line, its date made per line, to a file kept open",
               bench::kOneProcess, bench::kNotFlushed},
              [&] {
                for (int i = 0; i < kBatch; ++i) {
                  const time_t now = time(nullptr);
                  struct tm tm {};
                  localtime_r(&now, &tm);
                  char date[64];
                  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &tm);
                  std::fprintf(f, "%-16s[%08X] %s %s\r\n", "192.0.2.7:50123", 7u, date, text.c_str());
                }
              })
      .Run(state);
  std::fclose(f);
  store::FlushLogs();
}
BENCHMARK(BM_LogLinesHoldingOnVsFprintf)->Iterations(200)->UseManualTime();

}  // namespace
