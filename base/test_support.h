// test_support.h - helpers shared by the tests: a temporary folder that lives
// as long as a test, a scoped time zone and environment variable, whole-file
// read and write, the files of a folder tree, an existence check,
// hexadecimal and printable forms of byte strings, and random bytes.
//
//   TempDirForTest dir;                     // created under $TMPDIR or /tmp
//   std::string file = dir.path() + "/x";   // native path, no trailing "/"
//   WriteFileForTest(file, std::string("a\0b", 3));
//   EXPECT_EQ(ReadFileForTest(file), std::string("a\0b", 3));
//   PutFileForTest(dir.path() + "/a/b", "x");   // folders made as needed
//   EXPECT_EQ(FileTreeForTest(dir.path()).at("/a/b"), "x");
//   EXPECT_TRUE(ExistsForTest(file));       // lstat: links not followed
//   std::string out = CommandOutputForTest("/usr/bin/python3 check.py " + file);
//   ScopedTz tz("UTC0");                    // TZ restored at scope end
//   EXPECT_EQ(HexForTest("\x01\xAB"), "01ab");
//   EXPECT_EQ(UnhexForTest("01AB"), "\x01\xAB");
//   for (int round = 0; round < CrashKillsForTest(60); ++round) ...   // MAILSUITE_CRASH_KILLS
//   WaitForNextFileTimeForTest();           // a folder changed now gets a new time
//
// Files are read and written as bytes (binary-safe, no line-end
// translation). ScopedTz changes the process environment: tests that use it
// must not run other threads that read the time zone meanwhile. Header-only.
// For tests only.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/paths.h"
#include "base/text/mailbox_list.h"

namespace base {

// A fresh folder made with mkdtemp; path() is empty when it could not be
// made. The folder and everything in it is removed (without following
// links) when the object is destroyed.
class TempDirForTest {
 public:
  TempDirForTest() {
    const char* tmp = std::getenv("TMPDIR");
    parent_ = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    std::string templ = parent_ + "/mailsuite-test-XXXXXX";
    if (mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~TempDirForTest() {
    if (!path_.empty()) (void)DeleteTreeConfined(parent_, path_);
  }
  TempDirForTest(const TempDirForTest&) = delete;
  TempDirForTest& operator=(const TempDirForTest&) = delete;

  const std::string& path() const { return path_; }
  // The folder in the stored form with a trailing "\".
  std::string stored() const { return StoredPath(path_) + "\\"; }

 private:
  std::string parent_;
  std::string path_;
};

// Sets TZ (a rule string such as "UTC0" or "CET-1CEST,M3.5.0,M10.5.0/3"
// needs no zone files) and calls tzset; the destructor puts back the earlier
// value, or unsets TZ when it was unset, and calls tzset again.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// Sets (or, with nullptr, unsets) the environment variable `name` for the
// life of the object; the destructor puts back the earlier value or unsets
// it when it was unset. Same thread caveat as ScopedTz.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// True when anything (file, folder, link, even a dangling one) stands at
// native `path`; links are not followed.
inline bool ExistsForTest(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The whole content of the file at native `path`; "" when it cannot be
// opened (a test that cares checks existence separately).
// What the shell command `command` prints on its standard output ("" when
// it cannot be started). Only for commands the test builds from its own
// paths and literals.
inline std::string CommandOutputForTest(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string ReadFileForTest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates or truncates the file at native `path` and writes `data` to it.
// Failures are silent; the test's later reads show them.
inline void WriteFileForTest(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Writes `data` to the file at native `path`, making its folders first.
// Failures are silent, as for WriteFileForTest.
inline void PutFileForTest(const std::string& path, std::string_view data) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    (void)mkdir(path.substr(0, slash).c_str(), 0755);
  }
  WriteFileForTest(path, data);
}

// Every file below native folder `root` that is not a folder, as its path
// from `root` ("/sub/name") -> its bytes (links are followed when read).
inline std::map<std::string, std::string> FileTreeForTest(const std::string& root, const std::string& sub = "") {
  std::map<std::string, std::string> out;
  DIR* d = opendir((root + sub).c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string rel = sub + "/" + e->d_name;
    if (std::string_view(e->d_name) == "." || std::string_view(e->d_name) == "..") continue;
    struct stat st {};
    lstat((root + rel).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out.merge(FileTreeForTest(root, rel));
    } else {
      out[rel] = ReadFileForTest(root + rel);
    }
  }
  closedir(d);
  return out;
}

// The number of entries of native folder `folder` other than "." and
// ".."; -1 when it cannot be opened.
inline int CountEntriesForTest(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++n;
  }
  closedir(d);
  return n;
}

// The names the events waiting on inotify descriptor `watch` (opened
// with IN_NONBLOCK) carry, in their order; the descriptor is closed.
inline std::vector<std::string> InotifyNamesForTest(int watch) {
  std::vector<std::string> names;
  alignas(inotify_event) char buf[64 * 1024];
  for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
    for (char* at = buf; at < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(at);
      if (e->len > 0) names.emplace_back(e->name);
      at += sizeof(inotify_event) + e->len;
    }
  }
  close(watch);
  return names;
}

// Two hexadecimal digits per byte, lower case unless `upper`; "" for no
// bytes.
inline std::string HexForTest(std::string_view s, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(2 * s.size());
  for (char c : s) {
    out.push_back(digits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(digits[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}
inline std::string HexForTest(std::span<const std::byte> d, bool upper = false) {
  return HexForTest(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()), upper);
}

// The bytes that hexadecimal text `h` (either case, no separators) spells;
// nullopt when its length is odd or it holds anything but hex digits.
inline std::optional<std::string> TryUnhexForTest(std::string_view h) {
  if (h.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(h.size() / 2);
  for (size_t i = 0; i < h.size(); i += 2) {
    const int hi = digit(h[i]);
    const int lo = digit(h[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// As TryUnhexForTest for texts written into a test; a malformed text throws
// std::invalid_argument, which fails the test that wrote it.
inline std::string UnhexForTest(std::string_view h) {
  std::optional<std::string> bytes = TryUnhexForTest(h);
  if (!bytes) throw std::invalid_argument("malformed hexadecimal text in a test: " + std::string(h));
  return *bytes;
}

// A printable, quoted form of a byte string for failure messages: printable
// ASCII stays, '"', '\' and every other byte become "\xHH".
inline std::string ShowForTest(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 32 && b < 127 && c != '"' && c != '\\') {
      out.push_back(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    }
  }
  return out + "\"";
}

// The mailboxes that the From field of the message text `message` names
// (base::ReadMailboxList), as "local@domain" joined by " | "; the reader's
// error when the field is no address list; "" without a From field in the
// header.
inline std::string FromMailboxesForTest(std::string_view message) {
  const std::string head = "\r\n" + std::string(message.substr(0, message.find("\r\n\r\n")));
  const size_t at = head.find("\r\nFrom: ");
  if (at == std::string::npos) return {};
  const size_t start = at + 8;
  const Result<std::vector<Mailbox>> list = ReadMailboxList(head.substr(start, head.find("\r\n", start) - start));
  if (!list) return list.error().message;
  std::string out;
  for (const Mailbox& m : *list) out += (out.empty() ? "" : " | ") + m.local_part + "@" + m.domain;
  return out;
}

// `n` bytes drawn uniformly from `rng`.
inline std::string RandomBytesForTest(std::mt19937& rng, size_t n) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(byte(rng));
  return s;
}

// Waits until the kernel's coarse clock, from which file times are taken
// on older kernels, has moved on: a folder changed after this gets a time
// that differs from every time it had before the call. (Newer kernels give
// observed files fine-grained times; there this returns within a tick.)
inline void WaitForNextFileTimeForTest() {
  timespec start{}, now{};
  (void)clock_gettime(CLOCK_REALTIME_COARSE, &start);
  do {
    (void)clock_gettime(CLOCK_REALTIME_COARSE, &now);
  } while (now.tv_sec == start.tv_sec && now.tv_nsec == start.tv_nsec);
}

// The number of kills of a kill test: MAILSUITE_CRASH_KILLS when set (at
// least 1), else `default_kills`, a quarter of it (at least 5) in a
// sanitizer build: there every child starts and runs several times slower,
// and the pass looks for memory and thread faults, which a few kills show
// as well as many.
inline int CrashKillsForTest(int default_kills) {
  const char* env = std::getenv("MAILSUITE_CRASH_KILLS");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  if (env == nullptr) return default_kills / 4 < 5 ? std::min(default_kills, 5) : default_kills / 4;
#endif
  if (env == nullptr) return default_kills;
  const int kills = std::atoi(env);
  return kills < 1 ? 1 : kills;
}

// The two highest processors the calling thread may run on, lower first;
// fewer when the thread has fewer. On a machine of more than two, the
// first of them is not processor 0.
inline std::vector<int> TwoHighestCpusForTest() {
  cpu_set_t allowed;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cpus;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && cpus.size() < 2; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.insert(cpus.begin(), cpu);
  }
  return cpus;
}

// Forks `count` processes that start together (each waits on one pipe
// until all are forked) and run body(k), exiting with its answer; gives
// each one's exit status in order, -1 for one that did not exit.
template <typename Body>
std::vector<int> ExitCodesOfProcessesStartedTogether(int count, Body body) {
  int go[2];
  if (pipe(go) != 0) return std::vector<int>(static_cast<size_t>(count), -1);
  std::vector<pid_t> children;
  for (int k = 0; k < count; ++k) {
    const pid_t child = fork();
    if (child == 0) {
      close(go[1]);
      char byte;
      (void)!read(go[0], &byte, 1);  // the end of the pipe starts them all
      _exit(body(k));
    }
    children.push_back(child);
  }
  close(go[0]);
  close(go[1]);
  std::vector<int> codes;
  for (const pid_t child : children) {
    int status = 0;
    const bool exited = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status);
    codes.push_back(exited ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

}  // namespace base
