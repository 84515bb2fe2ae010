// clamav_peer.h - ClamAV for the tests and benchmarks: a tiny signature
// database made with sigtool, and a clamd of their own on a free loopback
// port with its own configuration (never the system's service, never the
// official signatures; freshclam is never run).
//
//   std::string why;
//   if (!ClamAvInstalled(&why)) ... skip, or fail under CI=true
//   ClamDatabase db;
//   if (!MakeClamDatabase(dir + "/db", listed_file, &db, &why)) ...
//   ClamdPeer clamd;
//   if (!clamd.Start(dir, db.folder, &why)) ...
//   RunCapturing({kClamdscan, "--config-file=" + clamd.config(), "--no-summary", file}, &out);  // 1 = found
//
// The database holds two signatures: the MD5 hash of one listed file
// (`sigtool --md5`, renamed) and a body signature for kClamMarker anywhere
// in a file (`sigtool --hex-dump` of the marker). ClamAV reports names of a
// database it did not sign with ".UNOFFICIAL" appended. clamd starts in a
// fraction of a second on it. For tests and benchmarks only; one thread at
// a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "tests/peer_process.h"
#include "tests/run_capture.h"

inline constexpr const char* kClamscan = "/usr/bin/clamscan";
inline constexpr const char* kClamdscan = "/usr/bin/clamdscan";
inline constexpr const char* kClamd = "/usr/sbin/clamd";
inline constexpr const char* kSigtool = "/usr/bin/sigtool";

// A text no ordinary file holds; the body signature finds it anywhere.
inline constexpr const char* kClamMarker = "MAILSUITE-TEST-MARKER-7f3a";
// The names ClamAV reports for the two signatures.
inline constexpr const char* kClamListedName = "Mailsuite.Test.Listed.UNOFFICIAL";
inline constexpr const char* kClamMarkerName = "Mailsuite.Test.Marker.UNOFFICIAL";

// True when the tests run under CI, where a missing ClamAV is a failure.
inline bool ClamInCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// True when every ClamAV program is there; else the missing one in `*why`.
inline bool ClamAvInstalled(std::string* why) {
  for (const char* p : {kClamscan, kClamdscan, kClamd, kSigtool}) {
    if (::access(p, X_OK) != 0) {
      *why = std::string(p) + " is not installed (Debian: clamav clamav-daemon clamdscan)";
      return false;
    }
  }
  return true;
}

// In a test's SetUp: skips the test when ClamAV is missing, or fails it
// under CI=true.
#define SKIP_OR_FAIL_WITHOUT_CLAMAV()                             \
  do {                                                            \
    std::string clamav_missing;                                   \
    if (!ClamAvInstalled(&clamav_missing)) {                      \
      ASSERT_FALSE(ClamInCI()) << clamav_missing << " (CI=true)"; \
      GTEST_SKIP() << clamav_missing;                             \
    }                                                             \
  } while (0)

struct ClamDatabase {
  std::string folder;  // test.hdb and test.ndb
};

// Makes the database in `folder` (created): the hash of `listed_file` and
// the marker signature. False with the reason in `*why`.
inline bool MakeClamDatabase(const std::string& folder, const std::string& listed_file, ClamDatabase* db,
                             std::string* why) {
  if (!base::ForceDirectories(folder)) {
    *why = "cannot create " + folder;
    return false;
  }
  std::string md5;
  if (RunCapturing({kSigtool, "--md5", listed_file}, &md5) != 0) {
    *why = "sigtool --md5: " + md5;
    return false;
  }
  // "hash:size:name" -> the signature's own name.
  const size_t second = md5.find(':', md5.find(':') + 1);
  if (second == std::string::npos) {
    *why = "sigtool --md5 gave " + md5;
    return false;
  }
  base::WriteFileForTest(folder + "/test.hdb", md5.substr(0, second) + ":Mailsuite.Test.Listed\n");
  // sigtool --hex-dump reads the marker from its input.
  const std::string marker_file = folder + "/marker.txt";
  base::WriteFileForTest(marker_file, kClamMarker);
  std::string hex;
  const int rc = RunCapturing({"/bin/sh", "-c", std::string(kSigtool) + " --hex-dump < \"$0\"", marker_file}, &hex);
  ::unlink(marker_file.c_str());
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  if (rc != 0 || hex.empty()) {
    *why = "sigtool --hex-dump: " + hex;
    return false;
  }
  base::WriteFileForTest(folder + "/test.ndb", "Mailsuite.Test.Marker:0:*:" + hex + "\n");
  db->folder = folder;
  return true;
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
inline uint16_t FreeTcpLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

// clamd on 127.0.0.1 with its configuration, log and temporary files in a
// folder of the caller; stopped when the object goes.
class ClamdPeer {
 public:
  // Starts clamd on `db_folder` with `max_threads` scanning threads and
  // waits until it accepts connections. False with the reason (and clamd's
  // log) in `*why`.
  bool Start(const std::string& dir, const std::string& db_folder, std::string* why, int max_threads = 4) {
    config_ = dir + "/clamd.conf";
    const std::string log = dir + "/clamd.log";
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreeTcpLoopbackPort();
      std::string conf = "Foreground yes\nTCPAddr 127.0.0.1\nBytecode no\nSelfCheck 0\n";
      conf += "DatabaseDirectory " + db_folder + "\n";
      conf += "TemporaryDirectory " + dir + "\n";
      conf += "TCPSocket " + std::to_string(port_) + "\n";
      conf += "MaxThreads " + std::to_string(max_threads) + "\n";
      base::WriteFileForTest(config_, conf);
      if (!peer_.Spawn({kClamd, "--config-file=" + config_}, log)) {
        *why = "clamd did not start";
        return false;
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline) {
        if (CanConnectLoopback(port_)) return true;
        if (peer_.Ended()) break;  // the port was taken meanwhile, or a bad database
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      peer_.Stop(std::chrono::seconds(2));
    }
    *why = "clamd did not come up: " + base::ReadFileForTest(log);
    return false;
  }
  void Stop() { peer_.Stop(std::chrono::seconds(5)); }

  // The configuration file, which clamdscan reads for the port.
  const std::string& config() const { return config_; }
  uint16_t port() const { return port_; }

 private:
  PeerProcess peer_;
  std::string config_;
  uint16_t port_ = 0;
};
