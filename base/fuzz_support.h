// fuzz_support.h - helpers shared by the libFuzzer targets: a scratch folder
// for the life of the process, whole-file writes, the split of one input
// into named parts, and a result check that stops the run.
//
//   const std::string& dir = base::FuzzScratchDir();   // made once, removed at exit
//   for (const base::FuzzPart& p : base::SplitFuzzParts(input)) {
//     // "=== users.cfg\n<bytes>=== groups.dat\n<bytes>" gives two parts
//     base::WriteFileForFuzz(dir + "/config/" + p.name, p.bytes);
//   }
//   base::FuzzCheck(result.size() <= input.size());      // abort() otherwise
//   FUZZ_CHECK(result.size() <= input.size());            // the same, saying which
//
// Parsers that read their input from a file get it through a file in the
// scratch folder, written anew for every input. Header-only; for the fuzz
// targets only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/test_support.h"

namespace base {

// Whether `m` is one whole message file of the flat form: it ends with the
// line "." and holds no other (an empty message is ".\r\n" alone).
inline bool WholeFlatMessageForFuzz(std::string_view m) {
  if (m == ".\r\n") return true;
  return m.size() >= 5 && m.ends_with("\r\n.\r\n") && m.find("\r\n.\r\n") == m.size() - 5 && !m.starts_with(".\r\n");
}

// `bytes` as a receiving component stores a message in the flat form: up
// to its first line "." (with or without a line end), which ends it; the
// line is added when there is none.
inline std::string FlatMessageForFuzz(std::string_view bytes) {
  for (size_t start = 0;;) {
    const size_t eol = bytes.find("\r\n", start);
    if (bytes.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start) == ".") {
      return std::string(bytes.substr(0, start)) + ".\r\n";
    }
    if (eol == std::string_view::npos) break;
    start = eol + 2;
  }
  std::string out(bytes);
  if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
  return out + ".\r\n";
}

// Stops the run (libFuzzer keeps the input) when a result breaks a bound.
inline void FuzzCheck(bool ok) {
  if (!ok) std::abort();
}

// FuzzCheck that first prints the condition and its place, so that a
// failed input tells at once which property it broke.
inline void FuzzCheckAt(bool ok, const char* condition, const char* file, int line) {
  if (ok) return;
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}
#define FUZZ_CHECK(condition) ::base::FuzzCheckAt((condition), #condition, __FILE__, __LINE__)

// The scratch folder of the process, made at the first call under $TMPDIR
// or /tmp and removed with its content when the process ends normally.
inline const std::string& FuzzScratchDir() {
  static TempDirForTest dir;
  if (dir.path().empty()) std::abort();
  return dir.path();
}

// Replaces the file `path` with `bytes` (made 0644 when missing).
inline void WriteFileForFuzz(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// One named part of a fuzz input.
struct FuzzPart {
  std::string name;
  std::string_view bytes;
};

// Splits `input` at lines "=== NAME" (the line end LF): each part is the
// bytes up to the next such line or the end. Bytes before the first such
// line form a part with an empty name. NAME is taken as it stands; the
// caller keeps only the names it knows.
inline std::vector<FuzzPart> SplitFuzzParts(std::string_view input) {
  constexpr std::string_view kMark = "=== ";
  std::vector<FuzzPart> parts;
  std::string name;
  size_t start = 0;
  size_t pos = 0;
  while (pos <= input.size()) {
    const bool at_line = pos == 0 || input[pos - 1] == '\n';
    if (at_line && input.substr(pos, kMark.size()) == kMark) {
      const size_t eol = input.find('\n', pos);
      if (eol == std::string_view::npos) break;
      if (pos > start || !name.empty()) parts.push_back({name, input.substr(start, pos - start)});
      name = std::string(input.substr(pos + kMark.size(), eol - pos - kMark.size()));
      start = pos = eol + 1;
      continue;
    }
    const size_t next = input.find('\n', pos);
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  if (start < input.size() || !name.empty()) parts.push_back({name, input.substr(start)});
  return parts;
}

}  // namespace base
