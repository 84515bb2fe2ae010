// http_client.cpp - the HTTP/1.0 download client.

#include "net/http_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "base/ascii.h"
#include "base/codecs/base64.h"
#include "base/date_time.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/host_address.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "base/text/mime.h"
#include "net/sockets.h"
#include "net/tls.h"

namespace net {
namespace {

std::atomic<uint32_t> g_download_counter{0};

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr int32_t kReadPiece = 2048;

bool IsControl(char c) { return static_cast<unsigned char>(c) < 32 || c == 127; }

bool HasControl(std::string_view s) {
  for (char c : s) {
    if (IsControl(c)) return true;
  }
  return false;
}

bool HasControlOrBlank(std::string_view s) {
  for (char c : s) {
    if (IsControl(c) || c == ' ') return true;
  }
  return false;
}

// A header value that may go into a request line of ours: no control byte
// other than TAB.
bool IsSafeHeaderValue(std::string_view s) {
  for (char c : s) {
    if (IsControl(c) && c != '\t') return false;
  }
  return true;
}

std::string DecodeWhenEscaped(std::string_view s) {
  return s.find('%') != std::string_view::npos ? base::URLDecode(s) : std::string(s);
}

// The host of a URL for the comparisons of carried header lines.
std::string OriginHost(std::string_view url) {
  std::optional<HttpTarget> t = ParseHttpURL(url);
  if (!t) return std::string();
  base::HostPort hp = base::ParseHostPort(t->host, t->https ? 443 : 80);
  return base::LowerAscii(hp.host_name.empty() ? hp.address : hp.host_name);
}

bool OriginHttps(std::string_view url) {
  std::optional<HttpTarget> t = ParseHttpURL(url);
  return t && t->https;
}

// A header line this client added, with the URL that produced it.
struct CarriedLine {
  std::string line;   // with its CR LF
  std::string host;   // lower case
  bool https = false;
  bool needs_same_scheme = false;  // credentials travel only to the same scheme
};

// An address literal as it stands in a URL or a Host line.
std::string AuthorityHost(const base::HostPort& hp) {
  if (!hp.host_name.empty()) return hp.host_name;
  if (hp.address.find(':') != std::string::npos) return "[" + hp.address + "]";
  return hp.address;
}

// The file of one download, removed again unless it was kept.
class DownloadFile {
 public:
  DownloadFile() = default;
  ~DownloadFile() {
    if (!name_.empty() && !kept_) (void)::unlink(base::NativePath(name_).c_str());
  }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Creates a new file under the download name pattern. False when no name
  // could be taken.
  bool Create() {
    const std::string dir = base::GetTempDir();
    (void)base::ForceDirectories(dir);
    // Names of one second and one counter value collide (the counter shows
    // only 4 digits); every collision, and any entry planted under the
    // name, steps the counter on.
    for (int attempt = 0; attempt < 70000; ++attempt) {
      const uint32_t n = attempt == 0 ? g_download_counter.load() : ++g_download_counter;
      std::string name = dir + base::FormatDateTime("yyyymmddhhnnss", base::LocalNow()) +
                         base::PadLeft(base::IntToHexStr(static_cast<int32_t>(n)), 4, '0') + ".tmp";
      base::UniqueFd fd(::open(base::NativePath(name).c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd) {
        fd_ = std::move(fd);
        name_ = std::move(name);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  bool Write(std::string_view bytes) {
    if (bytes.empty()) return true;
    if (!base::WriteAll(fd_.get(), bytes)) return false;
    written_ += bytes.size();
    return true;
  }

  // Closes the file; true when the close reported no error.
  bool Close() { return ::close(fd_.release()) == 0; }

  uint64_t written() const { return written_; }
  const std::string& name() const { return name_; }
  void Keep() { kept_ = true; }

 private:
  base::UniqueFd fd_;
  std::string name_;
  uint64_t written_ = 0;
  bool kept_ = false;
};

struct SslContext {
  SSL_CTX* ctx = nullptr;
  ~SslContext() { FreeSSLContext(ctx); }
};

// What one request ended with.
struct Outcome {
  enum Kind { kFailed, kDone, kRedirect } kind = kFailed;
  std::string new_url;              // kRedirect
  std::optional<std::string> cookie;  // set by this response
};

// HTTPReceive of a response head, which must come whole within its
// deadline: a server that sends a header line now and then is no answer.
// The answer's deadline starts here and stays for its body (SaveBody).
// False when the head grew too long or the deadline passed.
bool ReceiveHead(CustomWinSocket& socket, std::string& data, const HttpLimits& limits) {
  socket.StartAnswer(limits.receive_wait_ms, limits.floor_bytes_per_second);
  return HTTPReceive(socket, 0, data, limits) && !socket.answer_timed_out();
}

// Writes the response into a new file and reads the rest of the body.
bool SaveBody(CustomWinSocket& socket, const HttpResponseHead& head, bool keep_header, const HttpLimits& limits,
              std::string& file_name) {
  DownloadFile file;
  if (!file.Create()) return false;
  if (keep_header && !file.Write(head.header_block)) return false;
  uint64_t body = 0;
  const std::optional<uint64_t> length = head.content_length;
  auto write_body = [&](std::string_view piece) {
    if (length && body + piece.size() > *length) piece = piece.substr(0, *length - body);
    body += piece.size();
    return file.Write(piece);
  };
  if (!write_body(head.body_start)) return false;
  // The body comes within the deadline of the answer its head began, with
  // or without a length: a server that drips it is no answer either.
  std::string piece;
  while ((!length || body < *length) && socket.connected()) {
    if (!HTTPReceive(socket, 1, piece, limits) || piece.empty()) break;
    if (!write_body(piece)) return false;
  }
  const bool timed_out = socket.answer_timed_out();
  socket.EndAnswer();
  if (!file.Close() || timed_out) return false;
  if (length && body < *length) return false;  // the server stopped short
  if (file.written() == 0) return false;
  file_name = file.name();
  file.Keep();
  return true;
}

Outcome FetchOnce(std::string_view url, bool keep_header, std::string_view method, const std::string& headers,
                  std::string_view proxy, const HttpLimits& limits, std::string& file_name,
                  std::vector<CarriedLine>& carried) {
  Outcome out;
  std::optional<HttpTarget> target = ParseHttpURL(url);
  if (!target) return out;
  // https through a proxy goes through a CONNECT tunnel to the URL's host,
  // so the proxy carries TLS it cannot read.
  const bool https = target->https;
  const bool tunnel = !proxy.empty() && https;
  base::HostPort peer;
  base::HostPort origin;
  std::string request_path;
  std::string host_value;
  if (!proxy.empty()) {
    if (HasControlOrBlank(url)) return out;
    peer = base::ParseHostPort(proxy, 80);
    request_path = std::string(url);
    host_value = base::HostFromURL(url);
    if (host_value.empty()) host_value = target->host;
    if (tunnel) {
      origin = base::ParseHostPort(target->host, 443);
      if (origin.port == 0 || (origin.address.empty() && origin.host_name.empty())) return out;
      request_path = target->path;
    }
  } else {
    peer = base::ParseHostPort(target->host, https ? 443 : 80);
    request_path = target->path;
    host_value = AuthorityHost(peer);
    if (!target->user.empty()) {
      CarriedLine auth;
      auth.line = "Authorization: Basic " + base::EncodeBase64(target->user + ":" + target->password) + "\r\n";
      auth.host = base::LowerAscii(peer.host_name.empty() ? peer.address : peer.host_name);
      auth.https = https;
      auth.needs_same_scheme = true;
      // The URL's own credentials replace any carried from earlier requests.
      std::erase_if(carried, [](const CarriedLine& c) { return c.needs_same_scheme; });
      carried.push_back(std::move(auth));
    }
  }
  if (peer.port == 0 || (peer.address.empty() && peer.host_name.empty())) return out;
  if (method.empty()) method = "GET";
  if (HasControlOrBlank(method)) return out;

  CustomWinSocket socket;
  socket.set_timeout(limits.connect_timeout_ms);
  if (socket.Connect(peer.host_name, peer.address, peer.port) != 0) return out;
  SslContext tls;
  if (https) {
    // Without TLS an https URL is not fetched at all: never in the clear.
    if (!CreateSSLContext(kSslKindSSLv3, tls.ctx)) return out;
    if (tunnel) {
      const std::string authority = AuthorityHost(origin) + ":" + std::to_string(origin.port);
      if (!socket.SendAll("CONNECT " + authority + " HTTP/1.0\r\nHost: " + authority + "\r\n\r\n")) return out;
      std::string reply;
      if (!ReceiveHead(socket, reply, limits)) return out;
      socket.EndAnswer();
      std::optional<HttpResponseHead> opened = ParseHttpResponseHead(reply);
      if (!opened || opened->status != 200 || !opened->body_start.empty()) return out;
      const std::string& name = origin.host_name.empty() ? origin.address : origin.host_name;
      if (socket.StartSSL(tls.ctx, name) <= 0) return out;
    } else if (socket.StartSSL(tls.ctx) <= 0) {
      return out;
    }
  }

  std::string request = std::string(method) + " " + request_path + " HTTP/1.0\r\nHost: " + host_value + "\r\n";
  request += headers;
  for (const CarriedLine& c : carried) request += c.line;
  request += kCrLf;
  if (!socket.SendAll(request)) return out;

  std::string data;
  if (!ReceiveHead(socket, data, limits)) return out;
  std::optional<HttpResponseHead> head = ParseHttpResponseHead(data);
  if (!head) return out;
  if (head->cookie) {
    out.cookie = head->cookie;
    keep_header = true;
  }
  if (head->status == 200) {
    if (SaveBody(socket, *head, keep_header, limits, file_name)) out.kind = Outcome::kDone;
    return out;
  }
  if (head->status != 301 && head->status != 302) return out;
  if (!head->location || head->location->empty()) return out;
  const std::string& location = *head->location;
  if (location.find("://") != std::string::npos) {
    out.new_url = location;
  } else {
    std::string resolved;
    ResolveRelativeURL(target->path, location, resolved);
    if (!resolved.empty() && resolved[0] == '/') resolved.erase(0, 1);
    std::string authority;
    if (!proxy.empty()) {
      authority = base::HostFromURL(url);
      if (authority.empty()) authority = target->host;
    } else {
      authority = AuthorityHost(peer) + ":" + std::to_string(peer.port);
    }
    out.new_url = std::string(target->https ? "https://" : "http://") + authority + "/" + resolved;
  }
  out.kind = Outcome::kRedirect;
  return out;
}

}  // namespace

uint32_t HTTPDownloadCounter() { return g_download_counter.load(); }

bool HTTPReceive(CustomWinSocket& socket, uint8_t mode, std::string& data, const HttpLimits& limits) {
  data.clear();
  char buf[kReadPiece];
  while (socket.connected()) {
    if (!socket.WaitForData(limits.receive_wait_ms)) {
      socket.Close();
      break;
    }
    const int32_t n = socket.ReceiveBuf(buf, kReadPiece);
    if (n <= 0) {
      socket.Close();
      break;
    }
    const size_t before = data.size();
    data.append(buf, static_cast<size_t>(n));
    if (mode == 0) {
      const size_t from = before >= 3 ? before - 3 : 0;
      if (data.find(kBlankLine, from) != std::string::npos) break;
      if (data.size() > limits.max_head_bytes) {
        socket.Close();
        return false;
      }
    } else if (mode == 1) {
      break;
    }
  }
  return true;
}

std::optional<HttpTarget> ParseHttpURL(std::string_view url) {
  HttpTarget t;
  std::string_view rest = url;
  const size_t slashes = url.find("//");
  if (slashes != std::string_view::npos) {
    const std::string_view scheme = url.substr(0, slashes);
    if (base::EqualsNoCase(scheme, "https:")) {
      t.https = true;
    } else if (!scheme.empty() && !base::EqualsNoCase(scheme, "http:")) {
      return std::nullopt;
    }
    rest = url.substr(slashes + 2);
  }
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    t.host_part = std::string(rest);
    t.path = "/";
  } else {
    t.host_part = std::string(rest.substr(0, slash));
    t.path = std::string(rest.substr(slash));
  }
  if (HasControlOrBlank(t.path)) return std::nullopt;
  std::string_view host = t.host_part;
  const size_t at = host.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view user_part = host.substr(0, at);
    host = host.substr(at + 1);
    const size_t colon = user_part.find(':');
    if (colon != std::string_view::npos) {
      t.user = base::Trim(user_part.substr(0, colon));
      t.password = base::Trim(user_part.substr(colon + 1));
    } else {
      t.user = base::Trim(user_part);
    }
    t.user = DecodeWhenEscaped(t.user);
    t.password = DecodeWhenEscaped(t.password);
    t.host = DecodeWhenEscaped(base::Trim(host));
  } else {
    t.host = DecodeWhenEscaped(host);
  }
  if (t.host.empty() || HasControlOrBlank(t.host) || HasControl(t.user) || HasControl(t.password)) {
    return std::nullopt;
  }
  return t;
}

std::optional<HttpResponseHead> ParseHttpResponseHead(std::string_view data) {
  const size_t p = data.find(kBlankLine);
  if (p == std::string_view::npos) return std::nullopt;
  HttpResponseHead h;
  h.header_block = std::string(data.substr(0, p + 2));
  h.body_start = std::string(data.substr(p + 4));
  std::string_view block(h.header_block);
  size_t line_start = 0;
  bool first = true;
  bool length_conflict = false;
  while (line_start < block.size()) {
    size_t end = block.find(kCrLf, line_start);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view line = block.substr(line_start, end - line_start);
    line_start = end + 2;
    if (first) {
      first = false;
      h.status_line = base::LowerAscii(base::Trim(line));
      // "http/1.1 200 ok": the code is the three digits after the version.
      const std::string_view s = h.status_line;
      const size_t sp = s.find(' ');
      if (s.starts_with("http/") && sp != std::string_view::npos && s.size() >= sp + 4 &&
          base::IsAsciiDigit(s[sp + 1]) && base::IsAsciiDigit(s[sp + 2]) && base::IsAsciiDigit(s[sp + 3]) &&
          (s.size() == sp + 4 || s[sp + 4] == ' ')) {
        h.status = (s[sp + 1] - '0') * 100 + (s[sp + 2] - '0') * 10 + (s[sp + 3] - '0');
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string value = base::Trim(line.substr(colon + 1));
    if (base::EqualsNoCase(name, "Set-Cookie")) {
      if (!h.cookie && !value.empty() && IsSafeHeaderValue(value)) h.cookie = value;
    } else if (base::EqualsNoCase(name, "Location")) {
      if (!h.location && IsSafeHeaderValue(value)) h.location = value;
    } else if (base::EqualsNoCase(name, "Content-Length")) {
      bool digits = !value.empty() && value.size() <= 19;
      for (char c : value) digits = digits && base::IsAsciiDigit(c);
      if (!digits) {
        length_conflict = true;
        continue;
      }
      const uint64_t n = std::stoull(value);
      if (h.content_length && *h.content_length != n) length_conflict = true;
      h.content_length = n;
    }
  }
  if (length_conflict) h.content_length.reset();
  return h;
}

void NormalizeURLPath(std::string_view path, std::string& result) {
  // Segments between '/' (the empty ones of doubled slashes dropped); "."
  // stays where it is and ".." removes the segment kept before it. A
  // trailing '/' is dropped with the empty segment after it.
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(i, end - i);
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    i = end + 1;
  }
  result.clear();
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0 || absolute) result += '/';
    result += kept[k];
  }
}

void ResolveRelativeURL(std::string_view base_path, std::string_view location, std::string& result) {
  std::string_view base = base_path.substr(0, base_path.find('?'));
  const size_t last_slash = base.rfind('/');
  base = last_slash == std::string_view::npos ? std::string_view() : base.substr(0, last_slash + 1);
  std::optional<std::string_view> query;
  const size_t q = location.find('?');
  if (q != std::string_view::npos) {
    query = location.substr(q + 1);
    location = location.substr(0, q);
  }
  const std::string joined =
      (!location.empty() && location[0] == '/') ? std::string(location) : std::string(base) + std::string(location);
  NormalizeURLPath(joined, result);
  if (query) result += "?" + std::string(*query);
}

bool HTTPDownloadToFile(std::string_view url, bool keep_header, std::string_view method, std::string_view headers,
                        int32_t depth, std::string_view proxy, std::string& file_name) {
  return HTTPDownloadToFile(url, keep_header, method, headers, depth, proxy, file_name, HttpLimits{});
}

bool HTTPDownloadToFile(std::string_view url, bool keep_header, std::string_view method, std::string_view headers,
                        int32_t depth, std::string_view proxy, std::string& file_name, const HttpLimits& limits) {
  file_name.clear();
  std::string current(url);
  const std::string caller_headers(headers);
  std::vector<CarriedLine> carried;
  while (true) {
    ++depth;
    ++g_download_counter;
    Outcome o = FetchOnce(current, keep_header, method, caller_headers, proxy, limits, file_name, carried);
    if (o.kind == Outcome::kDone) return true;
    file_name.clear();
    if (o.kind != Outcome::kRedirect) return false;
    if (o.cookie) {
      keep_header = true;
      CarriedLine c;
      c.line = "Cookie: " + *o.cookie + "\r\n";
      c.host = OriginHost(current);
      carried.push_back(std::move(c));
    }
    if (depth > limits.max_redirects) return false;
    // Lines this client added go on only to the host (credentials: the
    // host and scheme) that they came from.
    const std::string next_host = OriginHost(o.new_url);
    const bool next_https = OriginHttps(o.new_url);
    std::erase_if(carried, [&](const CarriedLine& c) {
      return c.host != next_host || (c.needs_same_scheme && c.https != next_https);
    });
    current = std::move(o.new_url);
  }
}

}  // namespace net
