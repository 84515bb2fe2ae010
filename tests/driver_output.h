// driver_output.h - what the test drivers built on include/api.h share:
// a line written straight to standard output (so a kill loses no line that
// was written) and the names of a zero-separated list of the exports.
//
//   Say("READY");
//   std::vector<std::string> domains = ZeroSeparatedNames(buffer, GetDomainList(buffer.data(), size));
//
// For test programs only.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

// Writes `line` and a line end to descriptor 1; ends the program (status 3)
// when that fails.
inline void Say(const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(1, text.data() + done, text.size() - done);
    if (n <= 0) _exit(3);
    done += static_cast<size_t>(n);
  }
}

// The names of a list of `length` bytes (a name, a zero byte, ..., an empty
// name); none for a negative length.
inline std::vector<std::string> ZeroSeparatedNames(const std::vector<char>& buffer, int32_t length) {
  std::vector<std::string> names;
  size_t at = 0;
  while (length > 0 && at < static_cast<size_t>(length) && buffer[at] != '\0') {
    std::string name(&buffer[at]);
    at += name.size() + 1;
    names.push_back(name);
  }
  return names;
}
