// http_client.h - a minimal HTTP/1.0 download client (http and https).
//
// Accounts whose action is a URL call, and any other code that needs one
// document from a web server, fetch it with HTTPDownloadToFile: one GET (or
// another method) per request, Basic authorization from the URL's user
// part, an optional proxy, 301 and 302 redirects followed up to 32 times,
// and a cookie carried from a response into the following requests. The
// body lands in a new temporary file that belongs to the caller.
//
//   std::string file;
//   if (net::HTTPDownloadToFile("https://u:pw@www.example.com/feed?x=1", false, "", "", 0, "", file)) {
//     std::string body = base::LoadFileToString(file, true);   // and delete it
//   }
//   std::string p;
//   net::ResolveRelativeURL("/a/b/c?q", "../d?x=1", p);   // "/a/d?x=1"
//
// Policies for the whole file:
// - Binary-safe bodies; URLs and header lines are byte strings. The scheme
//   comes from the URL's prefix only ("https://" or "http://", any letter
//   case, or none at all for "host/path"); any other prefix fails.
// - https uses the TLS layer (net/tls.h): version-flexible, TLS 1.2 at the
//   least, the server's certificate checked against the system's roots and
//   the host name (or address) of the URL, which is also sent as SNI. A
//   failed check fails the download; without TLS an https URL fails rather
//   than going out in the clear. Through a proxy, https runs inside a
//   CONNECT tunnel to the URL's host (the proxy sees only host and port);
//   plain http goes to the proxy with the whole URL.
// - Texts that go into the request line or a header (the URL's path, host,
//   user part after decoding, a redirect's location, a cookie) never carry
//   control bytes: such a URL fails, such a cookie is not carried.
// - Basic credentials and the cookie that this client added travel to a
//   redirect target only when it has the same scheme and host as the URL
//   that produced them (the cookie: the same host).
// - The response head is read up to HttpLimits::max_head_bytes; a body
//   shorter than its Content-Length is a failure; a body without a length
//   ends when the server closes or sends nothing for receive_wait_ms.
// - Besides the wait for each read, a response (its head and its body,
//   with or without a Content-Length), and a proxy's answer to CONNECT,
//   must come whole within receive_wait_ms plus the time the bytes that
//   arrived take at the floor rate (base::AnswerDeadline; what the server
//   announces moves nothing); passing it fails the download.
// - Temporary files: the temporary folder (GetTempDir) + local time
//   "yyyymmddhhnnss" + the download counter as 4 upper-case hexadecimal
//   digits + ".tmp", created exclusively (O_EXCL, O_NOFOLLOW, mode 0600): a
//   name that exists already, or a planted link, steps the counter on. A
//   download that fails, or writes no byte, leaves no file behind.
// - Thread-safe: calls are independent; the counter is atomic. Nothing
//   throws. A call blocks for at most the socket's connect time-out plus
//   the deadlines above per request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time_out.h"

namespace net {

class CustomWinSocket;

// Bounds of one download.
struct HttpLimits {
  uint32_t max_head_bytes = 65536;   // status line and header lines together
  uint32_t receive_wait_ms = 300000;  // a silent read ends the transfer
  uint32_t connect_timeout_ms = 60000;
  int32_t max_redirects = 32;
  // The slowest rate at which a response still counts as coming.
  uint32_t floor_bytes_per_second = base::kAnswerFloorBytesPerSecond;
};

// The process-wide download counter: incremented by every request
// (redirects included) and used in the temporary file names.
uint32_t HTTPDownloadCounter();

// Downloads `url` into a new temporary file. `method` "" means "GET";
// `headers` are extra request lines of the caller, each ending with CR LF;
// `depth` counts redirects already followed (callers pass 0); `proxy` is ""
// or "host[:port]" (port 80 by default): an http request then goes to the
// proxy with the whole URL as its path, an https request through a CONNECT
// tunnel that the proxy must open with a 200 answer; no user part is read.
// On success returns true with `file_name` naming the file (in the stored
// form, as GetTempDir gives its folder; NativePath opens it) that holds the
// body, preceded by the response's header block (status line and header
// lines, each ending with CR LF, without the blank line) when `keep_header`
// or when a response of the chain set a cookie. On failure (no connection,
// a failed TLS handshake or certificate check, a status other than 200 at
// the end of the chain, a redirect without Location, more than
// max_redirects redirects, a short body, a bad URL, a file that cannot be
// written, a 200 answer with nothing to write) returns false with
// `file_name` "" and no file left behind.
bool HTTPDownloadToFile(std::string_view url, bool keep_header, std::string_view method, std::string_view headers,
                        int32_t depth, std::string_view proxy, std::string& file_name);
bool HTTPDownloadToFile(std::string_view url, bool keep_header, std::string_view method, std::string_view headers,
                        int32_t depth, std::string_view proxy, std::string& file_name, const HttpLimits& limits);

// Reads from the connected `socket` into `data` (emptied first): while the
// socket is connected, waits up to limits.receive_wait_ms for data and reads
// at most 2048 bytes; a wait that times out or a read of 0 bytes closes the
// socket and stops. Mode 0 stops as soon as `data` holds CR LF CR LF, mode 1
// after one piece, any other mode when the connection ends. Returns false
// when `data` grew past limits.max_head_bytes in mode 0 (the socket is
// closed), true otherwise.
bool HTTPReceive(CustomWinSocket& socket, uint8_t mode, std::string& data, const HttpLimits& limits);

// The parts of a URL as the client reads it (without a proxy).
struct HttpTarget {
  bool https = false;
  std::string host_part;  // the host as the URL has it, with its port ("www.example.com:8080")
  std::string path;       // from the first '/' on; "/" when the URL has none
  std::string user;       // URL-decoded when it holds '%'
  std::string password;
  std::string host;       // the host part without the user part, URL-decoded when it holds '%'
};

// Splits `url`: a prefix "https://" (any letter case) chooses https;
// "http://", "//" or no "//" at all plain http; any other text before the
// first "//" makes the URL unusable. The rest up to the first '/' is the
// host part (a '/' is appended when there is none), the path the text from
// it on. A host part with '@' has its user part before the last '@'; the
// password is the text after the first ':' of it, the user the text before
// (both trimmed); a '%' in the user, the password or the host makes that
// text URL-decoded ('+' read as a blank). nullopt for an unusable scheme,
// an empty host, a control byte or blank in the path, or a control byte in
// the decoded user, password or host.
std::optional<HttpTarget> ParseHttpURL(std::string_view url);

// What the client takes from a response head.
struct HttpResponseHead {
  std::string status_line;   // trimmed, lower-cased
  int32_t status = 0;        // the three-digit code after "http/x.y ", 0 when there is none
  std::string header_block;  // status line and header lines, each with its CR LF
  std::string body_start;    // the bytes after the blank line
  std::optional<std::string> cookie;    // the first Set-Cookie value, trimmed
  std::optional<std::string> location;  // the first Location value, trimmed
  std::optional<uint64_t> content_length;
};

// Reads a head from `data`, which holds at least the bytes up to and
// including the first CR LF CR LF. nullopt when there is no CR LF CR LF.
// Header names are compared without case. A Set-Cookie or Location value
// holding a control byte other than TAB is left out; a Content-Length that
// is not a decimal number, or two that differ, leave the length unknown.
std::optional<HttpResponseHead> ParseHttpResponseHead(std::string_view data);

// Resolves the redirect location `location` against the request path
// `base_path`: the base is `base_path` without its query, cut after its last
// '/'; a location starting with '/' replaces it, any other is appended to
// it; the result goes through NormalizeURLPath, and the location's query
// (the text after its first '?') follows after "?".
void ResolveRelativeURL(std::string_view base_path, std::string_view location, std::string& result);

// Normalises a URL path: runs of '/' collapse into one, "." and ".."
// segments are removed as RFC 3986 (5.2.4) says, and a trailing '/' is
// dropped ("/" gives ""). "/a/b/../c" -> "/a/c", "/a//b/./c/" -> "/a/b/c".
void NormalizeURLPath(std::string_view path, std::string& result);

}  // namespace net
