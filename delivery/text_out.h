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

// Passes everything on to another output and knows whether what was
// written so far ends with an LF (or nothing was written): where the
// stored form of a message dot-stuffs the next line. A rewrite that copies
// the lines of a stored message among text of its own copies them through
// CopyLine, so that each line keeps its text in the copy.
class LineTrackingOut final : public TextOut {
 public:
  explicit LineTrackingOut(TextOut& next) : next_(next) {}
  bool Write(std::string_view text) override {
    if (!text.empty()) at_line_start_ = text.back() == '\n';
    return next_.Write(text);
  }
  // Copies `raw`, a line of a stored message that began where the store
  // stuffs (`stuffed`: after an LF) or not (after a lone CR). A leading '.'
  // is stuffing (or the end line) only after an LF: a line that began
  // after a lone CR gets the stuffing where the copy puts it after an LF,
  // and one that began after an LF, now put after a lone CR (lines
  // dropped before it), gets a CR LF first, so that its '.' reads as
  // before.
  bool CopyLine(std::string_view raw, bool stuffed) {
    if (raw.empty() || raw.front() != '.' || stuffed == at_line_start_) return Write(raw);
    if (at_line_start_) return Write(".") && Write(raw);
    return Write("\r\n") && Write(raw);
  }

 private:
  TextOut& next_;
  bool at_line_start_ = true;
};

}  // namespace delivery
