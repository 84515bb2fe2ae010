#include "net/pipe_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/run_dir.h"

namespace net {

namespace {

std::atomic<int64_t> g_io_ms{kComponentIoTimeout.count()};
std::atomic<int64_t> g_busy_ms{kPipeBusyWait.count()};
std::atomic<uint32_t> g_floor{base::kAnswerFloorBytesPerSecond};

// Serialises the wait for a busy pipe: one waiting thread per process.
std::mutex g_busy_lock;

platform::UnixSocket OpenPipe(std::string_view name, std::chrono::milliseconds busy_wait) {
  auto path = platform::PipeSocketPath(name);
  if (!path || !platform::CheckRunDirSafe(platform::kRunSubPipe)) return {};
  auto sock = platform::ConnectUnix(*path, std::chrono::milliseconds(0));
  if (sock) return std::move(*sock);
  if (sock.error().code != base::ErrorCode::kUnavailable) return {};
  // Busy: wait for room once, then give up.
  std::lock_guard<std::mutex> lock(g_busy_lock);
  auto again = platform::ConnectUnix(*path, busy_wait);
  if (again) return std::move(*again);
  return {};
}

}  // namespace

PipeTimeouts GetPipeTimeouts() {
  return PipeTimeouts{std::chrono::milliseconds(g_io_ms.load()), std::chrono::milliseconds(g_busy_ms.load()),
                      g_floor.load()};
}

PipeTimeouts SetPipeTimeouts(PipeTimeouts timeouts) {
  PipeTimeouts previous = GetPipeTimeouts();
  g_io_ms = std::max<int64_t>(1, timeouts.io.count());
  g_busy_ms = std::max<int64_t>(1, timeouts.busy_wait.count());
  g_floor = timeouts.floor_bytes_per_second == 0 ? base::kAnswerFloorBytesPerSecond : timeouts.floor_bytes_per_second;
  return previous;
}

PipeClient::PipeClient(std::string_view name) {
  const PipeTimeouts t = GetPipeTimeouts();
  io_timeout_ = t.io;
  floor_bytes_per_second_ = t.floor_bytes_per_second;
  sock_ = OpenPipe(name, t.busy_wait);
}

bool PipeClient::Read(std::span<std::byte> buffer, size_t& bytes_read) {
  bytes_read = 0;
  if (buffer.empty() || !Connected()) return false;
  std::chrono::milliseconds wait = io_timeout_;
  bool capped = false;
  if (answer_.active()) {
    const std::chrono::milliseconds left(answer_.LeftMs());
    if (left.count() <= 0) {
      answer_timed_out_ = true;
      return false;
    }
    if (left < wait) {
      wait = left;
      capped = true;
    }
  }
  auto n = platform::ReadSome(sock_, buffer, wait);
  if (!n && capped && n.error().code == base::ErrorCode::kUnavailable) answer_timed_out_ = true;
  if (!n || *n == 0) return false;
  bytes_read = *n;
  if (answer_.active()) answer_.Arrived(*n);  // the deadline grows with what came
  return true;
}

bool PipeClient::Write(std::span<const std::byte> data, size_t& bytes_written) {
  bytes_written = 0;
  if (!Connected()) return false;
  return platform::SendAll(sock_, data, io_timeout_, &bytes_written).ok();
}

bool PipeClient::ReadString(std::string& s, size_t count) {
  s.assign(count, '\0');
  size_t got = 0;
  bool ok = Read(std::as_writable_bytes(std::span<char>(s.data(), s.size())), got);
  s.resize(ok ? got : 0);
  return ok;
}

bool PipeClient::ReadBlock(std::string& s, size_t max_bytes) {
  s.clear();
  answer_timed_out_ = false;
  // The reply's deadline, from now: the I/O time-out, grown by the bytes
  // that arrive at the floor rate (the length the component announces
  // moves nothing). Whatever the outcome, later reads have only their own
  // time-out.
  const uint32_t io_ms = static_cast<uint32_t>(std::min<int64_t>(io_timeout_.count(), UINT32_MAX));
  struct EndOfAnswer {
    PipeClient& c;
    ~EndOfAnswer() { c.answer_.Stop(); }
  } end_of_answer{*this};
  answer_.Start(io_ms, floor_bytes_per_second_);
  std::byte head[4];
  size_t have = 0;
  while (have < sizeof head) {
    size_t n = 0;
    if (!Read(std::span<std::byte>(head + have, sizeof head - have), n)) return false;
    have += n;
  }
  int32_t length;
  std::memcpy(&length, head, sizeof length);
  if (length < 1) return true;
  if (static_cast<uint64_t>(length) > std::min(max_bytes, kMaxPipeBlock)) return false;
  // The block grows as bytes arrive, so a length that promises more than
  // the component sends never costs the whole allocation.
  const size_t want = static_cast<size_t>(length);
  std::string block;
  std::byte chunk[65536];
  while (block.size() < want) {
    size_t n = 0;
    if (!Read(std::span<std::byte>(chunk, std::min(sizeof chunk, want - block.size())), n)) return false;
    block.append(reinterpret_cast<const char*>(chunk), n);
  }
  s = std::move(block);
  return true;
}

bool PipeClient::WriteString(std::string_view s) {
  if (s.empty()) return true;
  size_t written = 0;
  return Write(std::as_bytes(std::span<const char>(s.data(), s.size())), written);
}

}  // namespace net
