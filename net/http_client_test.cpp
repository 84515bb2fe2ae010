// The URL, path and response-head rules of the HTTP client; the downloads
// themselves are checked against real servers in tests/http_peer_test.cpp.

#include "net/http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace net {
namespace {

// Each row is parsed once. A refused row is checked only for its refusal, an accepted one field by
// field.
TEST(HttpClientTest, ParseHttpURLTable) {
  struct Case {
    std::string url;
    bool ok;
    bool https;
    // The host keeps its port and the path keeps its query. User and password are expected with
    // their escapes undone, so "p%3Aw+x" is compared as "p:w x".
    std::string host, path, user, password;
  };
  // Control bytes must be refused raw and percent-encoded alike: a host with "%0D%0A" and a user
  // with "%0A" both fail. User and password part at the first plain colon, so "joe:p:w" gives
  // "joe" and "p:w".
  const std::vector<Case> cases = {
      {"http://www.example.com", true, false, "www.example.com", "/", "", ""},
      {"HTTPS://www.example.com:8443/a?b", true, true, "www.example.com:8443", "/a?b", "", ""},
      {"www.example.com/x", true, false, "www.example.com", "/x", "", ""},
      {"//www.example.com/x", true, false, "www.example.com", "/x", "", ""},
      {"http://joe:pw@h/p", true, false, "h", "/p", "joe", "pw"},
      {"http://joe:p:w@h/p", true, false, "h", "/p", "joe", "p:w"},
      {"http://j%40e:p%3Aw+x@h/p", true, false, "h", "/p", "j@e", "p:w x"},
      {"http://joe:p@ss@h/p", true, false, "h", "/p", "joe", "p@ss"},  // the host follows the last '@'
      {"http://joe@h/p", true, false, "h", "/p", "joe", ""},
      {"http://h/a/https://x", true, false, "h", "/a/https://x", "", ""},  // the scheme is the prefix only
      {"ftp://h/x", false, false, "", "", "", ""},
      {"javascript://h/x", false, false, "", "", "", ""},
      {"http:///x", false, false, "", "", "", ""},
      {"http://h/a b", false, false, "", "", "", ""},
      {"http://h/a\r\nX-Injected: 1", false, false, "", "", "", ""},
      {"http://h%0D%0AX:1/", false, false, "", "", "", ""},
      {"http://u%0Ax:p@h/", false, false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    std::optional<HttpTarget> t = ParseHttpURL(c.url);
    // A wrong verdict ends the whole test here, while a wrong field below lets the remaining rows
    // run.
    ASSERT_EQ(t.has_value(), c.ok) << c.url;
    if (!t) continue;
    EXPECT_EQ(t->https, c.https) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->path, c.path) << c.url;
    EXPECT_EQ(t->user, c.user) << c.url;
    EXPECT_EQ(t->password, c.password) << c.url;
  }
}

TEST(HttpClientTest, NormalizeAndResolveTable) {
  // Results carry no trailing slash, so the root becomes the empty string. In "/a/b/../../../c"
  // two ".." remove b and a, and the third finds nothing left, giving "/c". Segments such as "..."
  // and "..b" are ordinary names.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"/a/b/../c", "/a/c"}, {"/a//b", "/a/b"},     {"/a/./b", "/a/b"},   {"/a/b/..", "/a"},
      {"/a/b/.", "/a/b"},    {"/../a", "/a"},       {"/", ""},            {"/a/b/", "/a/b"},
      {"/a/.../b", "/a/.../b"}, {"/a/..b/c", "/a/..b/c"}, {"/a/b/../../../c", "/c"}, {"", ""},
  };
  for (const auto& [in, want] : paths) {
    // Starts non-empty so that appending to the output instead of replacing it fails, even for the
    // "" row.
    std::string out = "junk";
    NormalizeURLPath(in, out);
    EXPECT_EQ(out, want) << in;
  }
  struct Case {
    std::string base, location, want;
  };
  // A relative location replaces the base's last segment: "/a/b/c" with "../d?x=1&y=2" drops c,
  // then b, and gives "/a/d" with the query unchanged. An empty location therefore gives "/a/b",
  // not the base itself.
  const std::vector<Case> cases = {
      {"/a/b/c", "../d?x=1&y=2", "/a/d?x=1&y=2"},
      {"/a/b/c?q=/z/", "d", "/a/b/d"},  // the base's query does not count
      {"/a/b/c", "/abs/./p/", "/abs/p"},
      {"/a/b/c", "", "/a/b"},
      {"/a/b/c", "?only", "/a/b?only"},
      {"/a/b/c", "./x/../y?a?b", "/a/b/y?a?b"},
      {"/", "x", "/x"},
  };
  for (const Case& c : cases) {
    std::string out;
    ResolveRelativeURL(c.base, c.location, out);
    EXPECT_EQ(out, c.want) << c.base << " + " << c.location;
  }
}

TEST(HttpClientTest, ParseHttpResponseHeadTable) {
  struct Case {
    std::string data;
    bool ok;
    // 0 marks a complete head whose status line is not usable, such as "HTTP/1.0 2000 OK"; ok
    // turns false only where the blank line is absent.
    int32_t status;
    std::string cookie, location, body;
    int64_t length;  // -1 unknown
  };
  // The first Set-Cookie wins, but a Location holding a bare CR is passed over for the next one.
  // Conflicting or negative Content-Length values leave the length unknown.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, 200, "", "", "abc", 3},
      {"HTTP/1.0 404 Not 200\r\n\r\n", true, 404, "", "", "", -1},  // a " 200" elsewhere is no 200
      {"http/1.0 302 Found\r\nlocation:  /x \r\nSET-COOKIE: a=b; Path=/\r\nSet-Cookie: c=d\r\n\r\n", true, 302,
       "a=b; Path=/", "/x", "", -1},
      {"HTTP/1.0 302 Found\r\nLocation: /x\rY: z\r\nLocation: /y\r\n\r\n", true, 302, "", "/y", "", -1},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", true, 200, "", "", "", -1},
      {"HTTP/1.0 200 OK\r\nContent-Length: -3\r\n\r\n", true, 200, "", "", "", -1},
      {"HTTP/1.0 2000 OK\r\n\r\n", true, 0, "", "", "", -1},
      {"200 OK\r\n\r\n", true, 0, "", "", "", -1},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n", false, 0, "", "", "", -1},
  };
  for (const Case& c : cases) {
    std::optional<HttpResponseHead> h = ParseHttpResponseHead(c.data);
    ASSERT_EQ(h.has_value(), c.ok) << c.data;
    if (!h) continue;
    EXPECT_EQ(h->status, c.status) << c.data;
    // An absent cookie and an empty one compare alike here, as do locations on the next line.
    EXPECT_EQ(h->cookie.value_or(""), c.cookie) << c.data;
    EXPECT_EQ(h->location.value_or(""), c.location) << c.data;
    EXPECT_EQ(h->body_start, c.body) << c.data;
    EXPECT_EQ(h->content_length ? static_cast<int64_t>(*h->content_length) : -1, c.length) << c.data;
    // Both conditions together demand exactly one CR LF at the end: the last header line keeps its
    // own, and the blank line belongs to neither block nor body.
    EXPECT_TRUE(h->header_block.ends_with("\r\n") && !h->header_block.ends_with("\r\n\r\n")) << c.data;
  }
}

}  // namespace
}  // namespace net
