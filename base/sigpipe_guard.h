// sigpipe_guard.h - SIGPIPE kept from the host while an outside library
// writes to a socket.
//
//   { base::SigpipeGuard no_sigpipe; ldap_add_ext(...); }
//
// Client libraries that write to sockets without MSG_NOSIGNAL (libldap)
// would raise SIGPIPE in the host when the peer is gone. The guard blocks
// the signal in the calling thread for its scope. Header-only; thread-safe
// (it touches only the calling thread's mask).
#pragma once

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace base {

// Keeps SIGPIPE away from the host while libldap writes to a socket whose
// peer may be gone (the library writes without MSG_NOSIGNAL): the signal is
// blocked in this thread for the guard's life, and one raised meanwhile by
// this thread's writes is taken off the pending set before the old mask
// returns. A SIGPIPE that was already pending is left alone.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      const timespec no_wait{0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &no_wait) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

}  // namespace base
