// text_out.h - where delivery writes the text of a message it composes or
// rewrites: a string in memory or a file descriptor.
//
//   delivery::StringOut head;
//   delivery::WriteMessageHeader(head, from, to, subject, nullptr, false, false);
//   base::Status s = base::ReplaceFileWith(path, [&](int fd) {
//     delivery::FdOut out(fd);
//     return out.Write(head.text()) && out.Flush();
//   });
//
// Binary-safe: bytes pass unchanged, no line-end translation. An output is
// used by one thread at a time. Once a write has failed, every later write
// fails too, so a caller may check once at the end.
#pragma once

#include <string>
#include <string_view>

namespace delivery {

class TextOut {
 public:
  virtual ~TextOut() = default;
  // Appends `text`; false when this or an earlier write failed.
  virtual bool Write(std::string_view text) = 0;
};

// Collects everything in a string.
class StringOut final : public TextOut {
 public:
  bool Write(std::string_view text) override {
    text_.append(text);
    return true;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Writes to a descriptor it does not own, through a 64 KiB buffer. Flush
// (or destruction, which ignores the result) empties the buffer.
class FdOut final : public TextOut {
 public:
  explicit FdOut(int fd) : fd_(fd) {}
  ~FdOut() override { (void)Flush(); }
  FdOut(const FdOut&) = delete;
  FdOut& operator=(const FdOut&) = delete;
  bool Write(std::string_view text) override;
  // Writes what is buffered; false when any write failed (errno from it).
  [[nodiscard]] bool Flush();

 private:
  int fd_;
  bool failed_ = false;
  std::string buffer_;
};

}  // namespace delivery
