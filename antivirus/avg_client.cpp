// avg_client.cpp - the AVG daemon client.
#include "antivirus/avg_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/numbers.h"
#include "base/string_unit.h"

namespace antivirus {

namespace {

constexpr size_t kChunk = 255;
constexpr size_t kDateCapacity = 31;
constexpr size_t kVersionCapacity = 63;

// Function-local statics are built at first use, so the endpoint can be set or read from another
// static's initialiser. This mutex guards CurrentEndpoint(): take it before touching the reference
// that function returns.
std::mutex& EndpointMutex() {
  static std::mutex m;
  return m;
}
AvgEndpoint& CurrentEndpoint() {
  static AvgEndpoint e;
  return e;
}

// One connection to the daemon, closed with the object.
class Connection {
 public:
  // The exchange ends by four times the endpoint's wait, or by `until`
  // when that comes first.
  explicit Connection(const AvgEndpoint& e, std::chrono::steady_clock::time_point until = {}) : endpoint_(e) {
    // wait_ms is widened to 64 bits before the multiplication, which would wrap in 32 bits for
    // values above 1073741823. The default 30000 gives 120 seconds. The clock starts before the
    // name lookup and the connect, so time spent there is taken from what Read has left.
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(uint64_t{e.wait_ms} * 4);
    // A default-built time point stands for "no limit given"; without that test it would lie in
    // the past and stop each Read at once.
    if (until != std::chrono::steady_clock::time_point{} && until < deadline_) deadline_ = until;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(e.host.c_str(), std::to_string(e.port).c_str(), &hints, &found) != 0) return;
    // Takes the first address that accepts a connection. A failed socket is closed and fd_ goes
    // back to -1, which keeps the loop going and, after the last address, is what open() reports.
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
      fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd_ >= 0 && ::connect(fd_, a->ai_addr, a->ai_addrlen) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }
    ::freeaddrinfo(found);
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool open() const { return fd_ >= 0; }

  bool Send(std::string_view text) {
    while (!text.empty()) {
      // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the daemon into an error return instead of a SIGPIPE that could end the process.
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Collects one reply in a fresh AvgReply and returns whatever arrived. Failure has no signal of
  // its own: the caller sees it as code() 0.
  AvgReply Read() {
    AvgReply reply;
    char buf[kChunk];
    while (fd_ >= 0 && !reply.complete()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                              std::chrono::steady_clock::now());
      // Each wait is the smaller of the endpoint's time-out and the time left: with wait_ms 30000
      // and 12000 ms to go, poll gets 12000. A daemon that keeps trickling bytes is therefore
      // still cut off at the deadline.
      const int64_t wait = std::min<int64_t>(endpoint_.wait_ms, left.count());
      // This must come before poll, which takes a negative time-out as a wait without end.
      if (wait <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait)) <= 0) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (reply.Feed(std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    return reply;
  }

 private:
  AvgEndpoint endpoint_;
  std::chrono::steady_clock::time_point deadline_;
  int fd_ = -1;
};

// Integer division maps 200 to 299 onto 2. Code 0, an incomplete reply, fails here too.
bool Is2xx(int code) { return code / 100 == 2; }

// A line of a multi-line reply that more lines follow.
bool Continued(std::string_view line) { return line.size() > 3 && line[3] == '-' && line.find('\n') > 3; }

}  // namespace

void SetAvgEndpoint(const AvgEndpoint& endpoint) {
  std::lock_guard<std::mutex> lock(EndpointMutex());
  CurrentEndpoint() = endpoint;
}

AvgEndpoint GetAvgEndpoint() {
  std::lock_guard<std::mutex> lock(EndpointMutex());
  return CurrentEndpoint();
}

bool AvgReply::Feed(std::string_view chunk) {
  if (complete_ || full_) return true;
  // A chunk that would pass the limit is refused whole, so whole_ stays within the bound. full_
  // makes later calls return true at once, while complete_ stays false and code() stays 0.
  if (whole_.size() + chunk.size() > kAvgReplyLimit) {
    full_ = true;
    return true;
  }
  text_.append(chunk);
  whole_.append(chunk);
  // Drop continuation lines ("250-...") while another line follows them.
  for (;;) {
    // A continuation line goes only when the line after it has ended too. "220-a\r\n220 re" is
    // kept as it is; once "ady\r\n" arrives the first line is erased and "220 ready\r\n" completes
    // the reply.
    const size_t lf = text_.find('\n');
    if (lf == std::string::npos || !Continued(text_) || text_.find('\n', lf + 1) == std::string::npos) break;
    text_.erase(0, lf + 1);
  }
  // Complete: one line left, ended by its line feed, and not itself a
  // continuation line (a reply split right after one is not over yet).
  complete_ = !text_.empty() && text_.find('\n') == text_.size() - 1 && !Continued(text_);
  return complete_;
}

int AvgReply::code() const {
  if (!complete_ || text_.size() < 3) return 0;
  int v = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (!base::IsAsciiDigit(text_[i])) return 0;
    v = v * 10 + (text_[i] - '0');
  }
  return v;
}

std::string AvgVirusName(std::string_view reply) {
  const size_t colon = reply.find(':');
  std::string name = colon == std::string_view::npos ? std::string() : base::Trim(reply.substr(colon + 1));
  return name.empty() ? std::string(kUnknownVirusName) : name;
}

store::AntivirusInfo AvgInfoFromGreeting(std::string_view greeting) {
  store::AntivirusInfo info;
  // Indexes count from 0, so 2 is the third line. The caller must pass whole(), since Feed erases
  // the earlier lines from text().
  std::string line = base::StrIndex(greeting, 2, '\n');
  for (char& c : line) {
    // A CR left in place would stick to the last word and make the date "2026-12-14\r".
    if (c == '\t' || c == '\r') c = ' ';
  }
  std::vector<std::string> words;
  (void)base::SplitString(line, ' ', words, true);
  if (words.size() > 3) info.version = std::string(base::Utf8Cut(words[3], kVersionCapacity));
  if (words.size() > 4) {
    const std::string& date = words[4];
    info.definitions_date = LocalShortDate(base::StrToNum(base::StrIndex(date, 0, '-')),
                                           base::StrToNum(base::StrIndex(date, 1, '-')),
                                           base::StrToNum(base::StrIndex(date, 2, '-')));
    // An empty result means the numbers made no date, as with "2026-13-40"; the word is then kept
    // as received.
    if (info.definitions_date.empty()) info.definitions_date = std::string(base::Utf8Cut(date, kDateCapacity));
  }
  return info;
}

Verdict AvgScan(std::string_view file, std::string& virus_name, uint32_t& flags, base::Deadline deadline) {
  // The explicit length 4 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  if (file.empty() || file.find_first_of(std::string_view("\r\n\"\0", 4)) != std::string_view::npos) {
    return Verdict::kNoAnswer;
  }
  if (base::TimedOut(deadline)) return Verdict::kNoAnswer;
  // `deadline` is on the monotonic clock of base/clock.h, the connection's
  // waits on the steady clock: the two meet through the time left.
  std::chrono::steady_clock::time_point until{};
  // The maximum means no deadline. It is left out of the sum, which could overflow, and `until`
  // keeps its "no limit" value.
  if (deadline.at != std::chrono::steady_clock::time_point::max()) {
    until = std::chrono::steady_clock::now() + (deadline.at - base::CurrentClock().MonotonicNow());
  }
  // One copy serves the whole exchange, so a SetAvgEndpoint call from another thread cannot mix an
  // old host with a new PARM text.
  const AvgEndpoint endpoint = GetAvgEndpoint();
  Connection c(endpoint, until);
  if (!c.open() || !Is2xx(c.Read().code())) return Verdict::kNoAnswer;
  if (!endpoint.parm.empty()) {
    // A line break inside the text would end the PARM line early and send the rest as a command of
    // its own.
    if (endpoint.parm.find_first_of("\r\n") != std::string::npos) return Verdict::kNoAnswer;
    if (!c.Send("PARM " + endpoint.parm + "\r\n") || !Is2xx(c.Read().code())) return Verdict::kNoAnswer;
  }
  if (!c.Send("SCAN \"" + std::string(file) + "\"\r\n")) return Verdict::kNoAnswer;
  const AvgReply reply = c.Read();
  if (Is2xx(reply.code())) return Verdict::kClean;
  if (reply.code() != 403) return Verdict::kNoAnswer;
  // Only this bit is added; flags the caller already holds stay set.
  flags |= kScanVirus;
  virus_name = AvgVirusName(base::TrimRight(reply.text()));
  return Verdict::kInfected;
}

bool AvgScanFile(std::string_view file, std::string& virus_name, uint32_t& flags) {
  return AvgScan(file, virus_name, flags, base::Deadline{std::chrono::steady_clock::time_point::max()}) ==
         Verdict::kInfected;
}

Verdict AvgEngine::Scan(const std::string& file, const EngineSettings& /*settings*/, base::Deadline deadline,
                        std::string& virus_name, uint32_t& flags) {
  return ready_ ? AvgScan(file, virus_name, flags, deadline) : Verdict::kNoAnswer;
}

bool GetAvgInfo(store::AntivirusInfo& info) {
  // Emptied before the connection is tried, so a failure leaves no values from an earlier query.
  info = {};
  Connection c(GetAvgEndpoint());
  if (!c.open()) return false;
  const AvgReply greeting = c.Read();
  if (Is2xx(greeting.code())) info = AvgInfoFromGreeting(greeting.whole());
  return true;
}

}  // namespace antivirus
