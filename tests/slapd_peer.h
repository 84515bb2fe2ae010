// slapd_peer.h - an OpenLDAP server of its own for the directory tests.
//
// Writes a slapd.conf (core, cosine and inetorgperson schemas, one mdb
// database for "dc=example,dc=com" with the root DN "cn=admin,dc=example,
// dc=com") into a temporary folder, loads the given LDIF into the
// database's own data folder with slapadd, and starts Debian's slapd in the
// foreground on a free loopback port with its own pid and args files. The
// system's slapd service and its cn=config are never touched. The server is
// ended (SIGTERM, then SIGKILL) when the object is stopped or destroyed, and
// the folder goes away with it.
//
//   SlapdPeer peer;
//   std::string why;
//   if (!peer.Start(ldif, {"allow bind_anon_cred"}, "adminpw", &why)) FAIL() << why;
//   CheckDirectoryBind("127.0.0.1", peer.port(), "cn=admin,dc=example,dc=com", "adminpw");
//   int code = RunArgv({SlapdPeer::Tool("ldapwhoami"), "-x", ...}, nullptr);
//
// For tests only; one thread at a time.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "tests/dns_peer.h"

extern char** environ;

namespace slapd_peer {

// Runs `argv` (argv[0] a path) with standard input /dev/null and standard
// output and error appended to `log` (or /dev/null), and waits for it.
// Returns its exit code; -1 when it could not be started or was killed.
inline int RunArgv(const std::vector<std::string>& argv, const std::string* log) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log ? log->c_str() : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when a TCP connection to 127.0.0.1:`port` is accepted.
inline bool Connects(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

class SlapdPeer {
 public:
  static constexpr const char* kSuffix = "dc=example,dc=com";
  static constexpr const char* kRootDn = "cn=admin,dc=example,dc=com";

  SlapdPeer() = default;
  SlapdPeer(const SlapdPeer&) = delete;
  SlapdPeer& operator=(const SlapdPeer&) = delete;
  ~SlapdPeer() { Stop(); }

  static std::string Program() { return dns_peer::FindProgram("slapd"); }
  // A program of slapd or ldap-utils (slapadd, slappasswd, ldapwhoami...).
  static std::string Tool(const std::string& name) { return dns_peer::FindProgram(name); }

  // Loads `ldif` (entries below kSuffix, the suffix entry included) and
  // starts the server; `global_lines` go into the configuration before the
  // database section (e.g. "allow bind_anon_cred"), `root_password` is the
  // root DN's password in the clear. False with `why` set when slapd is not
  // installed, the data did not load or the server did not come up.
  bool Start(const std::string& ldif, const std::vector<std::string>& global_lines, const std::string& root_password,
             std::string* why) {
    const std::string slapd = Program();
    const std::string slapadd = Tool("slapadd");
    if (slapd.empty() || slapadd.empty()) {
      *why = "slapd is not installed (Debian package slapd)";
      return false;
    }
    const std::string dir = dir_.path();
    if (dir.empty() || mkdir((dir + "/data").c_str(), 0700) != 0) {
      *why = "no temporary folder";
      return false;
    }
    std::string conf;
    for (const char* schema : {"core", "cosine", "inetorgperson"}) {
      conf += std::string("include /etc/ldap/schema/") + schema + ".schema\n";
    }
    conf += "pidfile " + dir + "/slapd.pid\n";
    conf += "argsfile " + dir + "/slapd.args\n";
    // Debian builds the database back ends as modules.
    if (access("/usr/lib/ldap/back_mdb.so", F_OK) == 0) {
      conf += "modulepath /usr/lib/ldap\nmoduleload back_mdb\n";
    }
    for (const auto& line : global_lines) conf += line + "\n";
    conf += "database mdb\n";
    conf += "maxsize 16777216\n";
    conf += std::string("suffix \"") + kSuffix + "\"\n";
    conf += std::string("rootdn \"") + kRootDn + "\"\n";
    conf += "rootpw " + root_password + "\n";
    conf += "directory " + dir + "/data\n";
    conf_ = dir + "/slapd.conf";
    log_ = dir + "/slapd.log";
    base::WriteFileForTest(conf_, conf);
    base::WriteFileForTest(dir + "/data.ldif", ldif);
    if (RunArgv({slapadd, "-q", "-f", conf_, "-l", dir + "/data.ldif"}, &log_) != 0) {
      *why = "slapadd failed: " + base::ReadFileForTest(log_);
      return false;
    }
    for (int tries = 0; tries < 5; ++tries) {
      port_ = dns_peer::FreeLoopbackPort();
      if (port_ == 0) continue;
      // "-d 0": stay in the foreground (a child of the test) without debug
      // output; only the loopback listener.
      const std::string url = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
      if (process_.Spawn({slapd, "-d", "0", "-f", conf_, "-h", url}, log_) && WaitReady()) return true;
      Stop();
    }
    *why = "slapd did not start: " + base::ReadFileForTest(log_);
    return false;
  }

  // Ends slapd and waits for it; nothing when it is not running.
  void Stop() { process_.Stop(std::chrono::milliseconds(5000)); }

  uint16_t port() const { return port_; }
  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  const std::string& log() const { return log_; }

 private:
  bool WaitReady() {
    for (int i = 0; i < 200; ++i) {
      if (process_.Ended()) return false;  // the port was taken, or a bad configuration
      if (Connects(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  base::TempDirForTest dir_;
  std::string conf_;
  std::string log_;
  PeerProcess process_;
  uint16_t port_ = 0;
};

}  // namespace slapd_peer
