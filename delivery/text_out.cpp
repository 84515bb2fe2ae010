/*
 * Batches small writes in memory before they reach the descriptor; the first failure makes later
 * calls return false without writing.
 */
#include "delivery/text_out.h"

#include "base/files/fd_io.h"

namespace delivery {

namespace {
constexpr size_t kBufferBytes = 64 * 1024;
}

bool FdOut::Write(std::string_view text) {
  if (failed_) return false;
  if (buffer_.size() + text.size() > kBufferBytes) {
    // Earlier bytes must go out first, so that text of 65536 bytes or more, written directly
    // below, stays in order.
    if (!Flush()) return false;
    if (text.size() >= kBufferBytes) {
      if (!base::WriteAll(fd_, text)) failed_ = true;
      return !failed_;
    }
  }
  buffer_.append(text);
  return true;
}

bool FdOut::Flush() {
  if (failed_) return false;
  if (!buffer_.empty()) {
    if (!base::WriteAll(fd_, buffer_)) failed_ = true;
    buffer_.clear();
  }
  return !failed_;
}

}  // namespace delivery
