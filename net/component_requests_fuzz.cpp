// libFuzzer target for the reply frames of the components: the input is
// what a component answers on its pipe, served by a thread of this program
// for every connection; the 32-bit answer of a message, the statistics
// block, the POP3 status and the framed reply of a function call are read
// from it. Nothing may crash, read out of bounds or wait past the input.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fuzz_support.h"
#include "net/component_requests.h"
#include "net/components.h"
#include "net/pipe_client.h"
#include "platform/run_dir.h"

namespace {

std::mutex g_mu;
std::string g_reply;

int Listen(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) std::abort();
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) std::abort();
  return fd;
}

// Serves every connection of the listeners: reads what the client sent,
// writes the current reply whole (or until the client closes) and closes.
void Serve(std::vector<int> listeners) {
  std::vector<pollfd> fds;
  for (int fd : listeners) fds.push_back({fd, POLLIN, 0});
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) <= 0) continue;
    for (const pollfd& p : fds) {
      if ((p.revents & POLLIN) == 0) continue;
      const int conn = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      pollfd c{conn, POLLIN, 0};
      char buf[65536];
      if (poll(&c, 1, 1000) > 0) (void)read(conn, buf, sizeof buf);
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(g_mu);
        reply = g_reply;
      }
      size_t done = 0;
      while (done < reply.size()) {
        const ssize_t n = send(conn, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(conn);
    }
  }
}

void Setup() {
  static const bool done = [] {
    const std::string run = base::FuzzScratchDir() + "/run";
    setenv("MAILSUITE_RUN_DIR", run.c_str(), 1);
    if (!platform::EnsureRunDir().ok()) std::abort();
    net::SetPipeTimeouts({std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)});
    std::vector<int> listeners;
    for (uint8_t id : {net::kComponentSmtp, net::kComponentPop3, net::kComponentGroupWare}) {
      const auto path = platform::PipeSocketPath(net::GetComponentServiceName(id, 0));
      if (!path.ok()) std::abort();
      listeners.push_back(Listen(*path));
    }
    std::thread(Serve, listeners).detach();
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_reply.assign(in);
  }
  const int32_t answer = net::SendPipeRequest(net::kComponentSmtp, 1280, 0, 0, true);
  if (size < 4) base::FuzzCheck(answer == 0);

  net::StatisticsRecord stats;
  if (net::GetServiceStatistics(net::kComponentSmtp, stats)) {
    const size_t n = std::min(size, net::kStatisticsRecordSize);
    base::FuzzCheck(std::memcmp(stats.span().data(), data, n) == 0);
  }
  std::array<std::byte, net::kPop3StatusSize> status{};
  (void)net::QueryPop3Status(status);

  std::string reply;
  if (net::CallGroupWareFunction("IsAddressBookEmail", "john@example.com", "ann@example.org", "1", "", reply)) {
    // A frame: a 4-byte length, then that many bytes.
    base::FuzzCheck(size >= 4 && reply.size() + 4 <= size);
  } else {
    base::FuzzCheck(reply.empty());
  }
  (void)net::IsAddressBookEmail("john@example.com", "ann@example.org", 1);
  return 0;
}
