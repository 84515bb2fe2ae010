// dns_peer.h - a dnsmasq of its own for the DNS tests and benchmarks.
//
// Starts dnsmasq in the foreground on a free loopback port with no upstream
// servers, no system hosts file and no configuration file, serving only the
// records given on its command line; its pid file, lease file and log live
// in a temporary folder that goes away with the object, and the process is
// ended (SIGTERM, then SIGKILL) when the object is stopped or destroyed.
//
//   DnsmasqPeer peer;
//   std::string why;
//   if (!peer.Start({"--host-record=host.test,192.0.2.10"}, &why)) FAIL() << why;
//   net::DnsQueryOptions o; o.server = "127.0.0.1"; o.port = peer.port();
//
// For tests and benchmarks only; one thread at a time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "tests/peer_process.h"

extern char** environ;

namespace dns_peer {

// The path of a program found in PATH or in the system folders that PATH of
// an ordinary user may lack; "" when there is none.
inline std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    const std::string dir = path.substr(start, colon - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = colon + 1;
  }
  return "";
}

// True when the tests run under CI, where a missing peer is a failure.
inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// A loopback port free for both UDP and TCP right now (dnsmasq binds both).
inline uint16_t FreeLoopbackPort() {
  for (int tries = 0; tries < 20; ++tries) {
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (udp < 0 || bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(udp, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      if (udp >= 0) close(udp);
      continue;
    }
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    const bool tcp_free = tcp >= 0 && bind(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (tcp >= 0) close(tcp);
    close(udp);
    if (tcp_free) return ntohs(sa.sin_port);
  }
  return 0;
}

// One A query for `name` to 127.0.0.1:`port`; true when any reply came
// within `ms` milliseconds.
inline bool Probe(uint16_t port, const std::string& name, int ms) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += std::string("\0\0\x01\0\x01", 5);
  bool ok =
      sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == static_cast<ssize_t>(q.size());
  if (ok) {
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    ok = poll(&p, 1, ms) == 1 && recv(fd, buf, sizeof buf, 0) > 0;
  }
  close(fd);
  return ok;
}

class DnsmasqPeer {
 public:
  DnsmasqPeer() = default;
  DnsmasqPeer(const DnsmasqPeer&) = delete;
  DnsmasqPeer& operator=(const DnsmasqPeer&) = delete;
  ~DnsmasqPeer() { Stop(); }

  static std::string Program() { return FindProgram("dnsmasq"); }

  // Starts dnsmasq with `records` (options such as --host-record=...) and
  // waits until it answers. False with `why` set when it is not installed or
  // did not come up.
  bool Start(const std::vector<std::string>& records, std::string* why) {
    const std::string program = Program();
    if (program.empty()) {
      *why = "dnsmasq is not installed (Debian package dnsmasq-base)";
      return false;
    }
    if (dir_.path().empty()) {
      *why = "no temporary folder";
      return false;
    }
    for (int tries = 0; tries < 5; ++tries) {
      port_ = FreeLoopbackPort();
      if (port_ == 0) continue;
      std::vector<std::string> args = {program,
                                       "--no-daemon",
                                       "--port=" + std::to_string(port_),
                                       "--listen-address=127.0.0.1",
                                       "--bind-interfaces",
                                       "--no-resolv",
                                       "--no-hosts",
                                       "--no-poll",
                                       "--conf-file=/dev/null",
                                       "--pid-file=" + dir_.path() + "/dnsmasq.pid",
                                       "--dhcp-leasefile=" + dir_.path() + "/dnsmasq.leases",
                                       "--log-facility=" + dir_.path() + "/dnsmasq.log",
                                       "--host-record=ready.probe,127.0.0.1"};
      args.insert(args.end(), records.begin(), records.end());
      if (process_.Spawn(args, dir_.path() + "/dnsmasq.out") && WaitReady()) return true;
      Stop();
    }
    *why = "dnsmasq did not start: " + base::ReadFileForTest(dir_.path() + "/dnsmasq.log") +
           base::ReadFileForTest(dir_.path() + "/dnsmasq.out");
    return false;
  }

  // Ends dnsmasq and waits for it; nothing when it is not running.
  void Stop() { process_.Stop(std::chrono::milliseconds(2000)); }

  uint16_t port() const { return port_; }
  // Where dnsmasq logs (the queries too when started with --log-queries).
  std::string log_path() const { return dir_.path() + "/dnsmasq.log"; }
  bool running() const { return process_.running(); }

 private:
  bool WaitReady() {
    for (int i = 0; i < 50; ++i) {
      if (process_.Ended()) return false;  // the port was taken, or a bad option
      if (Probe(port_, "ready.probe", 100)) return true;
    }
    return false;
  }

  base::TempDirForTest dir_;
  PeerProcess process_;
  uint16_t port_ = 0;
};

}  // namespace dns_peer
