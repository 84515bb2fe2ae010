// libFuzzer target for what the HTTP client reads from outside: the input
// is taken as a URL (ParseHttpURL), as a response head
// (ParseHttpResponseHead), as a path (NormalizeURLPath) and, split at its
// first line feed, as a request path and a redirect location
// (ResolveRelativeURL). Results keep their bounds: no control byte reaches
// a request, the kept header block ends with one CR LF, normalised paths
// carry no dot segment and normalise to themselves.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "net/http_client.h"

namespace {

bool HasControl(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) return true;
  }
  return false;
}

void CheckNormalised(const std::string& p) {
  base::FuzzCheck(p.find("//") == std::string::npos);
  base::FuzzCheck(p.find("/./") == std::string::npos && p.find("/../") == std::string::npos);
  base::FuzzCheck(!p.ends_with("/") && !p.ends_with("/.") && !p.ends_with("/.."));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (std::optional<net::HttpTarget> t = net::ParseHttpURL(in)) {
    base::FuzzCheck(!t->path.empty() && t->path[0] == '/');
    base::FuzzCheck(!t->host.empty() && !HasControl(t->host) && !HasControl(t->path));
    base::FuzzCheck(t->path.find(' ') == std::string::npos && t->host.find(' ') == std::string::npos);
    base::FuzzCheck(!HasControl(t->user) && !HasControl(t->password));
  }

  if (std::optional<net::HttpResponseHead> h = net::ParseHttpResponseHead(in)) {
    base::FuzzCheck(h->header_block.ends_with("\r\n"));
    base::FuzzCheck(h->header_block.size() + 2 + h->body_start.size() == size);
    base::FuzzCheck(h->status >= 0 && h->status <= 999);
    if (h->cookie) base::FuzzCheck(h->cookie->find_first_of("\r\n") == std::string::npos);
    if (h->location) base::FuzzCheck(h->location->find_first_of("\r\n") == std::string::npos);
  }

  std::string out;
  net::NormalizeURLPath(in, out);
  CheckNormalised(out);
  std::string again;
  net::NormalizeURLPath(out, again);
  base::FuzzCheck(again == out);

  const size_t nl = in.find('\n');
  const std::string_view base_path = in.substr(0, nl);
  const std::string_view location = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  net::ResolveRelativeURL(base_path, location, out);
  CheckNormalised(out.substr(0, out.find('?')));
  return 0;
}
