// pg_own_server.h - a PostgreSQL server of one test alone (tests/pg_peer.sh
// with a state file of its own), which the test may shut down, start
// again, kill or signal in the middle of a host's work. Tests that need
// the server of the whole run use account_db_peer.h instead.
//
//   OwnServer server;
//   std::string why;
//   bool missing = false;
//   if (!server.Start(&why, &missing)) ...;          // skip when `missing` (not under CI=true)
//   server.Halt(); server.Resume();                  // a restart, clients' connections lost
//   server.Signal(SIGINT); server.Resume();          // a fast shutdown begun at this instant
//   std::string rows = server.Sql("SELECT 1");
//
// MAILSUITE_PG_PEER must name tests/pg_peer.sh. For tests only; one thread
// at a time.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <string>

#include "base/test_support.h"
#include "tests/run_capture.h"

// Stopped and removed on destruction.
class OwnServer {
 public:
  ~OwnServer() {
    if (!state_.empty()) (void)Peer("stop");
  }
  // False with `why` set when the server did not start (or the binaries
  // are missing: then `why` says so and `missing` is set).
  bool Start(std::string* why, bool* missing) {
    state_ = dir_.path() + "/pg.state";
    std::string out;
    if (RunCapturing({"/bin/bash", MAILSUITE_PG_PEER, "start", state_}, &out) != 0) {
      *why = "pg_peer.sh start: " + out;
      return false;
    }
    if (!base::ExistsForTest(state_)) {
      *missing = true;
      *why = "postgresql is not installed (Debian package postgresql)";
      return false;
    }
    const std::string text = base::ReadFileForTest(state_);
    folder_ = text.substr(0, text.find('\t'));
    connection_ = text.substr(text.find('\t') + 1);
    connection_.resize(connection_.find('\n'));
    return true;
  }
  // A fast shutdown, waited for; the data is kept.
  bool Halt() { return Peer("halt"); }
  // Starts the server again on its port and data, once the last one ended.
  bool Resume() { return Peer("resume"); }
  // SIGKILL to the postmaster (a crash), waited for.
  bool Kill() { return Peer("kill"); }
  // Sends `sig` to the postmaster and returns at once (SIGINT begins a fast
  // shutdown, SIGKILL is a crash); Resume() starts it again once it ended.
  bool Signal(int sig) {
    const std::string pid = base::ReadFileForTest(folder_ + "/data/postmaster.pid");
    const pid_t postmaster = static_cast<pid_t>(std::atol(pid.c_str()));
    const bool sent = postmaster > 0 && kill(postmaster, sig) == 0;
    if (!sent) ADD_FAILURE() << "no postmaster to signal in " << folder_;
    return sent;
  }
  const std::string& connection() const { return connection_; }

  // The rows of `sql` as psql prints them unaligned ("a|b" lines), on the
  // server's database or the one `connection` names.
  std::string Sql(const std::string& sql, const std::string& connection = "") const {
    std::string out;
    const std::string& on = connection.empty() ? connection_ : connection;
    const int rc = RunCapturing({"/usr/bin/psql", on, "-X", "-A", "-t", "-q", "-c", sql}, &out);
    return rc == 0 ? out : "<psql failed: " + out + ">";
  }

 private:
  bool Peer(const std::string& command) {
    std::string out;
    const bool ok = RunCapturing({"/bin/bash", MAILSUITE_PG_PEER, command, state_}, &out) == 0;
    if (!ok) ADD_FAILURE() << "pg_peer.sh " << command << ": " << out;
    return ok;
  }

  base::TempDirForTest dir_;
  std::string state_, folder_;
  std::string connection_;
};
