/*
 * Exercises the DNS code from three sides. Small writers assemble wire-format messages byte by
 * byte, independently of the code under test, and these are compared with built queries or fed to
 * the reply parser. The network tests run a UDP server on a loopback port in its own thread, with
 * a per-test handler that turns a received query into datagrams, so strays, losses and broken
 * replies can be staged. Cache and DNS-down tests mostly replace the clock by a manual one, so
 * that lifetimes pass without waiting. The DNS-down state, the shared cache and the server
 * settings belong to the process, so tests that change them reset what would disturb later ones.
 */
#include "net/dns_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/test_support.h"

namespace net {
namespace {

// ---- an independent writer of DNS messages (RFC 1035 section 4) -------------

std::string U16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
// The high half goes first, so the result is in network byte order like U16: 300 becomes 00 00 01
// 2C.
std::string U32(uint32_t v) { return U16(static_cast<uint16_t>(v >> 16)) + U16(static_cast<uint16_t>(v & 0xffff)); }

// Labels of a dotted name, ending with the root byte.
std::string Name(std::string_view dotted) {
  // "a.b" gives 01 'a' 01 'b' 00. A trailing dot adds nothing, because start then equals the size
  // and the loop ends, and an empty name gives the root byte alone. Label lengths are written
  // unchecked, so callers pass labels of at most 63 bytes.
  std::string out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    out += static_cast<char>(dot - start);
    out.append(dotted.substr(start, dot - start));
    start = dot + 1;
  }
  // Adding the char appends a real zero byte; the string literal "\0" would count as empty and
  // append nothing.
  return out + '\0';
}

// The two top bits mark a compression pointer and the other 14 hold the offset from the start of
// the message: Ptr(12) is C0 0C. Offsets must stay at or below 0x3FFF or they would run into the
// marker bits.
std::string Ptr(uint16_t offset) { return U16(static_cast<uint16_t>(0xC000 | offset)); }

// Six 16-bit fields make 12 bytes, which is why the question starts at kQ. The counts are written
// as given and not compared with what follows, so a case can announce more records than it holds.
std::string Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  return U16(id) + U16(flags) + U16(qd) + U16(an) + U16(ns) + U16(ar);
}

// Type and class (1, Internet) add four bytes after the name; the offset sums below rely on that
// 4.
std::string Question(std::string_view name_wire, uint16_t type) { return std::string(name_wire) + U16(type) + U16(1); }

// The data length is taken from rdata, so it always agrees with the data as long as that fits 16
// bits; a case that needs a lying length has to be put together by hand. With a pointer as the
// owner name, the data starts 2 + 2 + 2 + 4 + 2 = 12 bytes into the record.
std::string Rr(std::string_view name_wire, uint16_t type, uint32_t ttl, std::string_view rdata) {
  return std::string(name_wire) + U16(type) + U16(1) + U32(ttl) + U16(static_cast<uint16_t>(rdata.size())) +
         std::string(rdata);
}

// inet_pton stores the address in network order, so its four bytes can be copied out as record
// data unchanged.
std::string Ipv4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

// Each string gets a one-byte length in front, so a string may hold at most 255 bytes; longer text
// has to be split by the caller.
std::string Txt(std::initializer_list<std::string> strings) {
  std::string out;
  for (const auto& s : strings) out += static_cast<char>(s.size()) + s;
  return out;
}

// The low four bits, zero here, carry the response code: kReplyFlags | 3 is a name error. Adding
// 0x200 sets the truncation bit TC.
constexpr uint16_t kReplyFlags = 0x8180;  // QR, RD, RA
constexpr uint16_t kQ = 12;               // offset of the question name

// A reply to `name`/`type` with id 7 and the given answer records.
std::string Reply(std::string_view name, uint16_t type, uint16_t answers, const std::string& records,
                  uint16_t flags = kReplyFlags) {
  // The question is always one entry, and its name starts right after the header, so records can
  // name their owner with Ptr(kQ).
  return Header(7, flags, 1, answers) + Question(Name(name), type) + records;
}

// The value has the same memory layout as the bytes of Ipv4(), not host order. Comparing it with
// parsed addresses therefore holds on little-endian and big-endian machines alike.
uint32_t NetOrder(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// ---- building queries --------------------------------------------------------

TEST(DnsQueryPacketTest, BuildsHeaderAndQuestion) {
  // The name is passed with mixed case and a trailing dot: the case must survive, the dot must not
  // show up in the packet.
  base::Result<std::string> q = BuildDnsQuery(0x1234, "Mail.Example.com.", kDnsTypeMX);
  ASSERT_TRUE(q.ok()) << q.error().message;
  // Explicit lengths keep the embedded zero bytes. The literals are split after \x07 and \x03
  // because the E and the c that follow are hex digits and would be taken into the escape. The
  // last five bytes are the root byte, type 15 and class 1.
  const std::string want = std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                           "\x04Mail\x07"
                           "Example\x03"
                           "com" +
                           std::string("\0\0\x0f\0\x01", 5);
  EXPECT_EQ(*q, want);
}

TEST(DnsQueryPacketTest, RefusesBadNames) {
  const std::string label63(63, 'a');
  // Each 63-byte label takes 64 bytes on the wire and the last one 62, so with the root byte the
  // sum is 3 * 64 + 62 + 1 = 255. One more letter lengthens the last label to 62, still a legal
  // label, so the 256-byte case can fail only on the total.
  const std::string name255 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 255 in wire form
  const struct {
    std::string name;
    bool ok;
    const char* why;
  } cases[] = {
      {"example.com", true, ""},
      {"example.com.", true, "one trailing dot is dropped"},
      {label63 + ".com", true, "a 63-byte label is allowed"},
      {name255, true, "255 bytes in wire form"},
      {"", false, "empty name"},
      {".", false, "only the root"},
      {"a..b", false, "empty label"},
      {".a", false, "empty first label"},
      {"a.b..", false, "two trailing dots"},
      {std::string(64, 'a') + ".com", false, "a 64-byte label"},
      {name255 + "b", false, "256 bytes in wire form"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildDnsQuery(1, c.name, kDnsTypeA).ok(), c.ok) << c.name << " " << c.why;
  }
}

TEST(DnsQueryPacketTest, ReversesAddresses) {
  // An IPv4 address is reversed part by part without asking for four parts, as "10.1" shows. An
  // IPv6 address is first expanded to its 32 hex digits, then each digit becomes a label, last
  // digit first; text that cannot be expanded gives an empty string.
  const struct {
    const char* address;
    const char* want;
  } cases[] = {
      {"192.0.2.1", "1.2.0.192"},
      {"10.1", "1.10"},
      {"2001:db8::567:89ab", "b.a.9.8.7.6.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2"},
      {"::1", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0"},
      {"1::2::3", ""},  // no IPv6 address
  };
  for (const auto& c : cases) EXPECT_EQ(ReverseIPAddress(c.address), c.want) << c.address;
}

// ---- parsing replies ---------------------------------------------------------

struct ParseCase {
  // Printed when a check on this case fails, so it should tell the cases apart.
  const char* why;
  std::string reply;
  bool ok;
  // The expectations from here on have defaults, so a rejected case names only its text, its bytes
  // and false; CraftedReplies does not look at the rest for such a case.
  size_t answers = 0;
  // Addresses in the form NetOrder gives.
  std::vector<uint32_t> a = {};
  std::vector<std::string> texts = {};
  std::vector<std::string> mx = {};
  uint8_t rcode = 0;
};

// The index passed to f runs from 0 to n - 1, so records can be made different from one another.
std::string Many(int n, const std::function<std::string(int)>& f) {
  std::string out;
  for (int i = 0; i < n; ++i) out += f(i);
  return out;
}

// Returns the table for CraftedReplies. A rejected message is meant to be wrong in one respect
// only, so that it cannot be refused for some other reason; keep the rest of the message valid
// when adding one.
std::vector<ParseCase> ParseCases() {
  const std::string q = "example.com";
  // Header 12, name 13 (1 + 7 + 1 + 3 + 1) and type with class 4 make 29, the offset of the first
  // answer. The CNAME case does the same sum with its 17-byte name and 12 more for the fixed part
  // of the first record: 12 + 17 + 4 + 12 = 45 is where the target name is written, so the A
  // record is owned by that target.
  const size_t after_question = 12 + Name(q).size() + 4;
  std::vector<ParseCase> cases;
  cases.push_back({"one A record, owner name by pointer",
                   Reply(q, 1, 1, Rr(Ptr(kQ), 1, 300, Ipv4("192.0.2.1"))),
                   true,
                   1,
                   {NetOrder("192.0.2.1")}});
  // A reply with an error code still parses: the code is reported in rcode and ok() stays true.
  cases.push_back({"name error without answers", Reply(q, 1, 0, "", kReplyFlags | 3), true, 0, {}, {}, {}, 3});
  // 60 A records: the first 51 are kept.
  {
    // The answer list keeps all 60 entries; only the typed address list is capped by the default
    // limits.
    ParseCase c{
        "60 A records",
        Reply(q, 1, 60,
              Many(60, [](int i) { return Rr(Ptr(kQ), 1, 60, Ipv4(("10.0.0." + std::to_string(i)).c_str())); })),
        true, 60};
    for (int i = 0; i < 51; ++i) c.a.push_back(NetOrder(("10.0.0." + std::to_string(i)).c_str()));
    cases.push_back(c);
  }
  {
    // Texts have a smaller default cap than addresses: of 15 records, t0 to t10 stay in the text
    // list, while the answer list still has 15 entries.
    ParseCase c{"15 TXT records",
                Reply(q, 16, 15, Many(15, [](int i) { return Rr(Ptr(kQ), 16, 60, Txt({"t" + std::to_string(i)})); })),
                true, 15};
    for (int i = 0; i < 11; ++i) c.texts.push_back("t" + std::to_string(i));
    cases.push_back(c);
  }
  {
    // The lengths 200 + 200 + 1 give 401 bytes, more than one length byte can express, so the
    // value can only come from joining the strings, with nothing put between them.
    const std::string s1(200, 'x'), s2(200, 'y'), s3 = "z";
    cases.push_back({"a TXT record of three strings, 401 bytes joined",
                     Reply(q, 16, 1, Rr(Ptr(kQ), 16, 60, Txt({s1, s2, s3}))),
                     true,
                     1,
                     {},
                     {s1 + s2 + s3}});
  }
  // A record without data still yields an entry, an empty string, rather than being left out of
  // the list.
  cases.push_back({"an empty TXT record", Reply(q, 16, 1, Rr(Ptr(kQ), 16, 60, "")), true, 1, {}, {""}});
  // CNAME then A in an A reply: the target goes to the texts.
  cases.push_back({"CNAME followed by A",
                   Reply("www.example.com", 1, 2,
                         Rr(Ptr(kQ), 5, 60, Name("host.example.com")) +
                             Rr(Ptr(static_cast<uint16_t>(12 + Name("www.example.com").size() + 4 + 12)), 1, 60,
                                Ipv4("192.0.2.7"))),
                   true,
                   2,
                   {NetOrder("192.0.2.7")},
                   {"host.example.com"}});
  // The first exchange name is compressed inside its record data: the label mx1 followed by a
  // pointer to the question name. The parser has to follow the pointer out of the record and still
  // take the record's end from its length. The preferences 20 and 10 show that the list is not
  // sorted.
  cases.push_back({"MX order kept, preferences descending",
                   Reply(q, 15, 2,
                         Rr(Ptr(kQ), 15, 60, U16(20) + std::string("\x03mx1") + Ptr(kQ)) +
                             Rr(Ptr(kQ), 15, 60, U16(10) + Name("mx2.example.com"))),
                   true,
                   2,
                   {},
                   {},
                   {"mx1.example.com", "mx2.example.com"}});
  cases.push_back({"PTR",
                   Reply("1.2.0.192.in-addr.arpa", 12, 1, Rr(Ptr(kQ), 12, 60, Name("host.test"))),
                   true,
                   1,
                   {},
                   {"host.test"}});
  cases.push_back(
      {"an unknown type read as a name", Reply(q, 99, 1, Rr(Ptr(kQ), 99, 60, Name("x.y"))), true, 1, {}, {"x.y"}});
  // Type 13 holds character strings, so reading it as a name the way type 99 is read would give
  // nonsense; it still takes a slot in the texts.
  cases.push_back(
      {"HINFO is no name: empty text", Reply(q, 13, 1, Rr(Ptr(kQ), 13, 60, Txt({"x86", "linux"}))), true, 1, {}, {""}});
  // Truncation.
  const std::string two_a =
      Reply(q, 1, 2, Rr(Ptr(kQ), 1, 60, Ipv4("192.0.2.1")) + Rr(Ptr(kQ), 1, 60, Ipv4("192.0.2.2")));
  // The whole message has 29 + 2 * 16 = 61 bytes. Cut to 58, the second record keeps its 12 fixed
  // bytes and one of the four address bytes.
  cases.push_back({"cut inside the second record", two_a.substr(0, two_a.size() - 3), false});
  // The flags do not change the length, so the size of two_a serves for this cut as well. The only
  // difference from the case before is the TC bit, which turns the missing end from an error into
  // an expected cut.
  cases.push_back({"cut inside the second record, TC set: the whole first record stays",
                   Reply(q, 1, 2, Rr(Ptr(kQ), 1, 60, Ipv4("192.0.2.1")) + Rr(Ptr(kQ), 1, 60, Ipv4("192.0.2.2")),
                         kReplyFlags | 0x200)
                       .substr(0, two_a.size() - 3),
                   true,
                   1,
                   {NetOrder("192.0.2.1")}});
  // The message ends exactly after a whole record, so only the count in the header shows that
  // something is missing.
  cases.push_back(
      {"more answers announced than present", Reply(q, 1, 3, Rr(Ptr(kQ), 1, 60, Ipv4("192.0.2.1"))), false});
  cases.push_back({"shorter than a header", std::string(11, '\0'), false});
  // The label announces seven bytes and four follow.
  cases.push_back({"question cut off",
                   Header(7, kReplyFlags, 1, 0) + "\x07"
                                                  "exam",
                   false});
  // Written without Rr because the length field has to say 40 while only four bytes of data
  // follow.
  cases.push_back({"record data past the end",
                   Reply(q, 1, 1, Ptr(kQ) + U16(1) + U16(1) + U32(60) + U16(40) + Ipv4("192.0.2.1")), false});
  // Compression pointers.
  cases.push_back({"a pointer to itself",
                   Reply(q, 1, 1, Rr(Ptr(static_cast<uint16_t>(after_question)), 1, 60, Ipv4("192.0.2.1"))), false});
  // The question name at offset 12 is a pointer to 14, and there stands a pointer back to 12. Both
  // targets lie inside the message, so a bounds check alone would not end the loop.
  cases.push_back({"two pointers pointing at each other",
                   Header(7, kReplyFlags, 1, 0) + Ptr(14) + Ptr(12) + U16(1) + U16(1), false});
  // 0x3FFF is the largest offset a pointer can hold, far beyond this short message.
  cases.push_back({"a pointer past the end", Reply(q, 1, 1, Rr(Ptr(0x3FFF), 1, 60, Ipv4("192.0.2.1"))), false});
  // The label takes bytes 12 and 13, the pointer 14 and 15, type and class 16 to 19, so offset 20
  // is the well-formed name "b". The target lies within the message and would end properly; what
  // is wrong is the forward direction.
  cases.push_back({"a label then a pointer forwards",
                   Header(7, kReplyFlags, 1, 0) +
                       "\x01"
                       "a" +
                       Ptr(20) + U16(1) + U16(1) +
                       std::string("\x01"
                                   "b\0",
                                   3),
                   false});
  // 0x40 is 64, and its top bits are 01, which is neither the 00 of a label nor the 11 of a
  // pointer.
  cases.push_back({"a label over 63 bytes",
                   Header(7, kReplyFlags, 1, 0) + "\x40" + std::string(64, 'a') + '\0' + U16(1) + U16(1), false});
  // Five labels of 63 bytes with their length bytes and the root make 5 * 64 + 1 = 321 bytes. Each
  // label is legal by itself, so the refusal has to come from the total.
  cases.push_back({"a name over 255 bytes",
                   Header(7, kReplyFlags, 1, 0) + Many(5, [](int) { return "\x3f" + std::string(63, 'a'); }) + '\0' +
                       U16(1) + U16(1),
                   false});
  // Record data of the wrong shape.
  cases.push_back({"an A record of 5 bytes", Reply(q, 1, 1, Rr(Ptr(kQ), 1, 60, Ipv4("192.0.2.1") + "x")), false});
  // The record is whole and its length is true; it just does not match the 16 bytes that the type
  // calls for.
  cases.push_back({"an AAAA record of 4 bytes", Reply(q, 28, 1, Rr(Ptr(kQ), 28, 60, Ipv4("192.0.2.1"))), false});
  // The string claims five bytes where its record has three.
  cases.push_back({"a TXT string past its record",
                   Reply(q, 16, 1,
                         Rr(Ptr(kQ), 16, 60,
                            "\x05"
                            "abc")),
                   false});
  // The record data is U16(10) and the label, six bytes, without a root byte. A zero byte follows
  // the record, so a parser that checked names only against the end of the message would accept
  // this one.
  cases.push_back({"an MX name leaving its record",
                   Reply(q, 15, 1,
                         Rr(Ptr(kQ), 15, 60,
                            U16(10) + "\x03"
                                      "mx1") +
                             std::string(1, '\0')),
                   false});
  return cases;
}

TEST(DnsReplyParseTest, CraftedReplies) {
  for (const ParseCase& c : ParseCases()) {
    base::Result<DnsReply> r = ParseDnsReply(c.reply);
    // This has to be an ASSERT: after a mismatch the code below would read the value or the error
    // of a result that holds the other one.
    ASSERT_EQ(r.ok(), c.ok) << c.why << ": got " << (r.ok() ? "accepted" : r.error().message) << ", want "
                            << (c.ok ? "accepted" : "rejected");
    if (!r.ok()) {
      EXPECT_EQ(r.error().code, base::ErrorCode::kCorrupt) << c.why;
      continue;
    }
    EXPECT_EQ(r->answers.size(), c.answers) << c.why;
    // The count is that of the records kept, not the number in the header: the truncated case
    // announces two and expects one.
    EXPECT_EQ(r->answer_count, c.answers) << c.why;
    EXPECT_EQ(r->a, c.a) << c.why;
    EXPECT_EQ(r->texts, c.texts) << c.why;
    EXPECT_EQ(r->mx_names, c.mx) << c.why;
    EXPECT_EQ(r->rcode, c.rcode) << c.why;
  }
}

TEST(DnsReplyParseTest, IndexesPointIntoTheTypedLists) {
  base::Result<DnsReply> r = ParseDnsReply(
      Reply("example.com", 1, 60,
            Many(60, [](int i) { return Rr(Ptr(kQ), 1, 60, Ipv4(("10.0.0." + std::to_string(i)).c_str())); })));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->answers.size(), 60u);
  // An answer past the cap of 51 stays in the list with index -1, so callers must test the index
  // before using it on a typed list.
  for (int i = 0; i < 60; ++i) EXPECT_EQ(r->answers[i].index, i < 51 ? i : -1) << "answer " << i;
  EXPECT_EQ(r->answers[0].name, "example.com");
  EXPECT_EQ(r->answers[0].ttl, 60u);
  EXPECT_EQ(r->question_name, "example.com");
  EXPECT_EQ(r->question_type, 1);
  EXPECT_EQ(r->id, 7);
  EXPECT_TRUE(r->ra);
}

TEST(DnsReplyParseTest, EveryPrefixOfAReplyEndsCleanly) {
  // Three kinds of record data, one of them with a compressed name, so that the cuts below fall
  // inside many different fields.
  const std::string full =
      Reply("example.com", 15, 3,
            Rr(Ptr(kQ), 15, 60, U16(20) + std::string("\x03mx1") + Ptr(kQ)) +
                Rr(Ptr(kQ), 16, 60, Txt({"v=spf1", "-all"})) + Rr(Ptr(kQ), 28, 60, std::string(16, '\x01')));
  ASSERT_TRUE(ParseDnsReply(full).ok());
  // Every n is smaller than the full size, so at least the last byte is missing and, without TC,
  // the announced three records cannot be complete.
  for (size_t n = 0; n < full.size(); ++n) {
    base::Result<DnsReply> r = ParseDnsReply(full.substr(0, n));
    EXPECT_FALSE(r.ok()) << "a reply cut to " << n << " bytes was accepted";
  }
  // With TC set, each cut keeps the whole records before it.
  std::string tc = full;
  // Byte 2 is the upper half of the flags; 0x02 there is 0x0200 in the whole field, the TC bit.
  tc[2] = static_cast<char>(tc[2] | 0x02);
  size_t last = 0;
  // Starts at 29, so header and question are complete in each cut. The records take 20, 24 and 28
  // bytes and end at 49, 73 and 101: a cut at 60, for instance, falls inside the second one.
  for (size_t n = 12 + Name("example.com").size() + 4; n <= tc.size(); ++n) {
    base::Result<DnsReply> r = ParseDnsReply(tc.substr(0, n));
    ASSERT_TRUE(r.ok()) << n;
    // A longer cut may not yield fewer records than a shorter one.
    EXPECT_GE(r->answers.size(), last) << n;
    last = r->answers.size();
  }
  EXPECT_EQ(last, 3u);
}

TEST(DnsReplyParseTest, LimitsAreNamed) {
  DnsLimits limits;
  // Two addresses fit; the third record stays in the answers with index -1 instead of failing the
  // reply.
  limits.max_a = 2;
  limits.max_reply_bytes = 200;
  const std::string three =
      Reply("example.com", 1, 3, Many(3, [](int) { return Rr(Ptr(kQ), 1, 60, Ipv4("192.0.2.1")); }));
  base::Result<DnsReply> r = ParseDnsReply(three, limits);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->a.size(), 2u);
  EXPECT_EQ(r->answers[2].index, -1);
  // The reply alone has 29 + 3 * 16 = 77 bytes, below the limit of 200; with 200 zero bytes
  // appended it has 277.
  EXPECT_FALSE(ParseDnsReply(three + std::string(200, '\0'), limits).ok()) << "a reply over max_reply_bytes";
  // The same bytes were accepted above, so this refusal can only come from the owner names, which
  // are pointers.
  limits.max_pointer_jumps = 0;
  EXPECT_FALSE(ParseDnsReply(three, limits).ok()) << "a pointer beyond max_pointer_jumps";
}

// ---- a fake server on loopback ------------------------------------------------

// Answers each query with what `handler` returns: datagrams to send from the
// server's own socket or from a second socket (another source port).
class FakeDnsServer {
 public:
  // One datagram to send back. The flag makes it arrive from the same address but a different
  // port, as a forged reply might.
  struct Send {
    std::string bytes;
    bool from_other_socket = false;
  };
  using Handler = std::function<std::vector<Send>(const std::string& query)>;

  // The thread starts only after both sockets are bound, and not at all if one failed, so tests
  // check ok() first. The handler runs on that thread: whatever it captures by reference must be
  // declared before the server, so as to outlive it, and must be fit for use from two threads.
  explicit FakeDnsServer(Handler handler, int family = AF_INET) : handler_(std::move(handler)) {
    fd_ = Bound(family);
    other_fd_ = Bound(family);
    if (fd_ >= 0 && other_fd_ >= 0) thread_ = std::thread([this] { Run(); });
  }
  // The thread must be joined before the sockets are closed, or Run could poll a closed
  // descriptor, or one whose number has been given out again. The poll time-out in Run bounds the
  // wait.
  ~FakeDnsServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    if (other_fd_ >= 0) close(other_fd_);
  }
  bool ok() const { return fd_ >= 0 && other_fd_ >= 0; }
  // The port of the main socket, in host order; the second socket's port is not kept.
  uint16_t port() const { return port_; }
  int queries() const { return queries_.load(); }
  // Returns a copy made under the lock, because the server thread may append while a test reads.
  std::vector<std::string> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  // Opens a UDP socket on the loopback address and returns -1 on failure. The port is left at
  // zero, so the system picks a free one and tests do not clash over fixed ports.
  int Bound(int family) {
    const int fd = socket(family, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      close(fd);
      return -1;
    }
    // Only the first call finds port_ at zero, so the number recorded is that of fd_ and the later
    // call for other_fd_ leaves it alone.
    if (port_ == 0) {
      // Replaces the zero port in ss by the one that the system picked at bind.
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                      : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    return fd;
  }
  void Run() {
    // Larger than a UDP datagram can be, so no query is cut short.
    std::string buf(65536, '\0');
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop look at stop_ again when nothing arrives; a wait without end
      // would hang the destructor.
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) continue;
      const std::string query(buf.data(), static_cast<size_t>(n));
      {
        // The lock covers only the append and is released before the handler runs, so a slow
        // handler does not block received().
        std::lock_guard lock(mu_);
        received_.push_back(query);
      }
      // Recorded and counted before the replies go out, so a test that has its answer already sees
      // the query in both received() and queries().
      ++queries_;
      // Datagrams leave in the order the handler lists them; the tests with stray replies put the
      // stray first.
      for (const Send& s : handler_(query)) {
        sendto(s.from_other_socket ? other_fd_ : fd_, s.bytes.data(), s.bytes.size(), 0,
               reinterpret_cast<sockaddr*>(&from), from_len);
      }
    }
  }

  Handler handler_;
  int fd_ = -1, other_fd_ = -1;
  // Zero doubles as "not bound yet" for Bound.
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// A reply to `query` (same id and question) with the given answer records.
std::string Answer(const std::string& query, uint16_t answers, const std::string& records, uint16_t rcode = 0) {
  // Copying the query brings its id and question along. The records are appended at the end, so
  // the query must stop after its question, as the packets checked in these tests do.
  std::string r = query;
  // Sets QR and RD, and the next byte sets RA next to the response code.
  r[2] = static_cast<char>(0x81);
  r[3] = static_cast<char>(0x80 | rcode);
  // Bytes 6 and 7 are the answer count in the header; it must match the number of records passed
  // in.
  r[6] = static_cast<char>(answers >> 8);
  r[7] = static_cast<char>(answers & 0xff);
  return r + records;
}

std::string WithId(std::string reply, uint16_t id) {
  reply[0] = static_cast<char>(id >> 8);
  reply[1] = static_cast<char>(id & 0xff);
  return reply;
}

uint16_t IdOf(const std::string& packet) {
  // Going through uint8_t matters where char is signed: a byte of 0x80 or more would otherwise
  // widen to a negative number and set the upper bits of the result.
  return static_cast<uint16_t>((static_cast<uint8_t>(packet[0]) << 8) | static_cast<uint8_t>(packet[1]));
}

std::string OneA(const std::string& query, const char* ip = "192.0.2.1", uint32_t ttl = 300) {
  return Answer(query, 1, Rr(Ptr(kQ), 1, ttl, Ipv4(ip)));
}

// A loopback port with nothing behind it: a query there is refused at once.
uint16_t ClosedPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port zero in sa lets the system choose. The number has to be read back before the socket is
  // closed, since it cannot be asked for afterwards.
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// One second keeps the tests that run into the time-out short. Passing an empty server leaves the
// choice to a configuration set later.
DnsQueryOptions To(uint16_t port, const std::string& server = "127.0.0.1") {
  DnsQueryOptions o;
  o.server = server;
  o.port = port;
  o.timeout_seconds = 1;
  return o;
}

TEST(DnsQueryTest, AsksWithRandomIdsAndTheQuestion) {
  FakeDnsServer server([](const std::string& q) { return std::vector<FakeDnsServer::Send>{{OneA(q)}}; });
  ASSERT_TRUE(server.ok());
  DnsQuery query(To(server.port()));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(query.QueryA("Host.Example.com."));
  EXPECT_EQ(query.GetAddress(0), NetOrder("192.0.2.1"));
  // Indexes past the end give a zero or empty value, so callers need not check the count first.
  EXPECT_EQ(query.GetAddress(1), 0u);
  EXPECT_EQ(query.GetText(0), "");
  EXPECT_EQ(query.GetMX(0), "");
  EXPECT_EQ(query.GetIPv6(0), Ipv6Address{});
  const std::vector<std::string> sent = server.received();
  ASSERT_EQ(sent.size(), 8u);
  std::set<uint16_t> ids;
  for (const std::string& p : sent) {
    ids.insert(IdOf(p));
    // Skips the id and compares the rest byte for byte: only RD set, one question, the letter case
    // kept and the trailing dot gone.
    EXPECT_EQ(p.substr(2),
              std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10) + Name("Host.Example.com") + U16(1) + U16(1));
  }
  // Eight draws from 65536 values seldom collide, and asking for six distinct ones tolerates a
  // rare clash. A counter would pass this check too, which is why the next line looks for 1, 2 and
  // 3 together.
  EXPECT_GE(ids.size(), 6u) << "ids should be random, not a counter from one";
  EXPECT_FALSE(ids.count(1) == 1 && ids.count(2) == 1 && ids.count(3) == 1);
}

TEST(DnsQueryTest, StrayDatagramsDoNotEndTheWait) {
  const struct {
    const char* why;
    std::function<std::string(const std::string&)> stray;
    bool from_other_socket;
  } cases[] = {
      {"wrong id", [](const std::string& q) { return WithId(OneA(q, "203.0.113.9"), IdOf(q) ^ 0x5a5a); }, false},
      {"wrong source port", [](const std::string& q) { return OneA(q, "203.0.113.9"); }, true},
      {"wrong question",
       [](const std::string& q) {
         // Everything but the question fits the query, including the id, which is copied in over
         // the zero.
         return WithId(
             Header(0, 0x8180, 1, 1) + Question(Name("evil.example"), 1) + Rr(Ptr(kQ), 1, 60, Ipv4("203.0.113.9")),
             IdOf(q));
       },
       false},
      {"no QR bit",
       [](const std::string& q) {
         std::string r = OneA(q, "203.0.113.9");
         // Keeps RD but clears QR, so the datagram looks like a query rather than a reply.
         r[2] = 0x01;
         return r;
       },
       false},
      {"empty datagram", [](const std::string&) { return std::string(); }, false},
  };
  for (const auto& c : cases) {
    FakeDnsServer server([&](const std::string& q) {
      // The stray leaves first, so the query has to pass over it and go on waiting for the second
      // datagram.
      return std::vector<FakeDnsServer::Send>{{c.stray(q), c.from_other_socket}, {OneA(q, "192.0.2.1")}};
    });
    ASSERT_TRUE(server.ok());
    DnsQuery query(To(server.port()));
    ASSERT_TRUE(query.QueryA("host.example.com")) << c.why;
    EXPECT_EQ(query.reply().a, std::vector<uint32_t>{NetOrder("192.0.2.1")}) << c.why;
  }
  // Only a stray: nothing is accepted, and the query fails at the time-out.
  FakeDnsServer server(
      [](const std::string& q) { return std::vector<FakeDnsServer::Send>{{WithId(OneA(q), IdOf(q) + 1)}}; });
  DnsQuery query(To(server.port()));
  // The client waits out the one second from To(), and the ignored datagram must not leave answers
  // behind.
  EXPECT_FALSE(query.QueryA("host.example.com"));
  EXPECT_EQ(query.AnswerCount(), 0u);
}

TEST(DnsQueryTest, BrokenReplyFailsTheServerAndTheNextIsAsked) {
  FakeDnsServer broken([](const std::string& q) {
    // Right id and question, then a record whose owner name points at itself.
    const uint16_t self = static_cast<uint16_t>(q.size());
    // The record starts right behind the copied query, so its offset is the query's size, and the
    // pointer written there refers to itself.
    return std::vector<FakeDnsServer::Send>{{Answer(q, 1, Rr(Ptr(self), 1, 60, Ipv4("203.0.113.9")))}};
  });
  FakeDnsServer good([](const std::string& q) { return std::vector<FakeDnsServer::Send>{{OneA(q)}}; });
  ASSERT_TRUE(broken.ok() && good.ok());
  DnsServerConfig config;
  // With a single attempt and five seconds per wait, finishing within four shows that the
  // unreadable reply itself moved the query on.
  config.attempts = 1;
  config.timeout_seconds = 5;
  config.servers = {"127.0.0.1:" + std::to_string(broken.port()), "127.0.0.1:" + std::to_string(good.port())};
  DnsQuery query;
  query.SetConfig(config);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(query.QueryA("host.example.com"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "a broken reply ends the wait";
  EXPECT_EQ(query.GetAddress(0), NetOrder("192.0.2.1"));
  EXPECT_EQ(broken.queries(), 1);
  EXPECT_EQ(good.queries(), 1);
}

TEST(DnsQueryTest, ServerEntries) {
  FakeDnsServer server([](const std::string& q) { return std::vector<FakeDnsServer::Send>{{OneA(q)}}; });
  ASSERT_TRUE(server.ok());
  const std::string port = std::to_string(server.port());
  const std::string closed = std::to_string(ClosedPort());
  const struct {
    std::vector<std::string> servers;
    bool ok;
    const char* why;
  } cases[] = {
      {{"127.0.0.1:" + port}, true, "address and port"},
      {{"localhost:" + port}, true, "a host name through the system resolver"},
      {{"127.0.0.1:" + closed, "127.0.0.1:" + port}, true, "a refused server, then the next"},
      // The port of an entry stays the default for the entries after it.
      {{"127.0.0.2:" + port, "127.0.0.1"}, true, "the port carries to the next entry"},
      {{"127.0.0.1:" + closed}, false, "only a refused server"},
      {{}, false, "no server"},
  };
  for (const auto& c : cases) {
    DnsServerConfig config;
    config.servers = c.servers;
    config.timeout_seconds = 1;
    DnsQuery query(To(53, ""));
    query.SetConfig(config);
    EXPECT_EQ(query.QueryA("host.example.com"), c.ok) << c.why;
  }
}

TEST(DnsQueryTest, IPv6ServerLiteral) {
  FakeDnsServer server([](const std::string& q) { return std::vector<FakeDnsServer::Send>{{OneA(q)}}; }, AF_INET6);
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  // The bare literal takes its port from the options; the brackets are needed to tell the port
  // from the colons of the address.
  for (const std::string& entry : std::vector<std::string>{"::1", "[::1]:" + std::to_string(server.port())}) {
    DnsQuery query(To(server.port(), entry));
    EXPECT_TRUE(query.QueryA("host.example.com")) << entry;
  }
}

TEST(DnsQueryTest, RetriesWithinAttempts) {
  // Atomic because the handler runs on the server thread, and declared before the server so that
  // it is still there until that thread is joined.
  std::atomic<int> seen{0};
  FakeDnsServer server([&](const std::string& q) {
    if (seen++ == 0) return std::vector<FakeDnsServer::Send>{};  // the first query is lost
    return std::vector<FakeDnsServer::Send>{{OneA(q)}};
  });
  DnsQueryOptions o = To(server.port());
  // The first attempt runs out after the one second set by To(), then the same server is asked
  // again.
  o.attempts = 2;
  DnsQuery query(o);
  ASSERT_TRUE(query.QueryA("host.example.com"));
  EXPECT_EQ(server.queries(), 2);
}

TEST(DnsQueryTest, PtrAsksForTheReversedName) {
  FakeDnsServer server([](const std::string& q) {
    return std::vector<FakeDnsServer::Send>{{Answer(q, 1, Rr(Ptr(kQ), 12, 60, Name("host.test")))}};
  });
  DnsQuery query(To(server.port()));
  ASSERT_TRUE(query.QueryPTR("192.0.2.1"));
  EXPECT_EQ(query.GetText(0), "host.test");
  ASSERT_TRUE(query.QueryPTR("2001:db8::1"));
  // An address that cannot be reversed fails before anything is sent, hence only two queries
  // below.
  EXPECT_FALSE(query.QueryPTR("1::2::3"));
  const std::vector<std::string> sent = server.received();
  ASSERT_EQ(sent.size(), 2u);
  // Skips the 12-byte header, whose id is not predictable, and compares the question alone.
  EXPECT_EQ(sent[0].substr(12), Name("1.2.0.192.in-addr.arpa") + U16(12) + U16(1));
  EXPECT_EQ(sent[1].substr(12),
            Name("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa") + U16(12) + U16(1));
}

// ---- questions side by side -------------------------------------------------

// The question name of a query packet, dotted.
std::string QuestionName(const std::string& packet) {
  // Walks the labels from offset 12 up to the root byte: 01 'a' 01 'b' 00 gives "a.b". Pointers
  // are not handled, which suffices for the queries here, as they carry their single name in full.
  // The length goes through uint8_t so that it cannot turn negative.
  std::string name;
  for (size_t at = 12; at < packet.size() && packet[at] != 0;) {
    const size_t len = static_cast<uint8_t>(packet[at]);
    if (!name.empty()) name += '.';
    name += packet.substr(at + 1, len);
    at += 1 + len;
  }
  return name;
}

// Many questions at once: the answered ones are answered while a silent
// one still waits, each goes out once, nothing waits past the deadline,
// and an invalid name is never sent.
TEST(DnsQueryAllTest, QuestionsShareTheWaitUpToTheDeadline) {
  FakeDnsServer server([](const std::string& q) {
    if (QuestionName(q).find("silent") != std::string::npos) return std::vector<FakeDnsServer::Send>{};
    return std::vector<FakeDnsServer::Send>{{OneA(q)}};
  });
  ASSERT_TRUE(server.ok());
  DnsServerConfig config;
  config.attempts = 2;
  // Far longer than the deadline of 1.5 s, so the end of the wait below can come only from the
  // deadline.
  config.timeout_seconds = 30;
  config.servers = {"127.0.0.1:" + std::to_string(server.port())};
  // Replies are matched by position: 0 is the silent question, 1 the invalid one, and the answered
  // ones start at 2.
  std::vector<DnsQuestion> questions = {{"silent.example", kDnsTypeA}, {"a..b", kDnsTypeA}};
  for (int i = 0; i < 300; ++i) questions.push_back({"h" + std::to_string(i) + ".example.", kDnsTypeA});
  const auto start = std::chrono::steady_clock::now();
  const auto replies = QueryAll(config, questions, start + std::chrono::milliseconds(1500));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1400)) << "the silent question was waited for up to the deadline";
  EXPECT_LT(took, std::chrono::seconds(3)) << "and not past it";
  ASSERT_EQ(replies.size(), questions.size());
  EXPECT_FALSE(replies[0].has_value()) << "got a reply for the silent question";
  EXPECT_FALSE(replies[1].has_value()) << "got a reply for an invalid name";
  for (size_t i = 2; i < replies.size(); ++i) {
    ASSERT_TRUE(replies[i].has_value()) << questions[i].name;
    EXPECT_EQ(replies[i]->a, std::vector<uint32_t>{NetOrder("192.0.2.1")}) << questions[i].name;
    // The names were given with a trailing dot, which the parsed question name does not have.
    EXPECT_EQ(replies[i]->question_name, questions[i].name.substr(0, questions[i].name.size() - 1));
  }
  std::map<std::string, int> asked;
  for (const std::string& q : server.received()) ++asked[QuestionName(q)];
  // The 300 answered names and the silent one; the name with an empty label must not appear.
  EXPECT_EQ(asked.size(), 301u) << "every valid name was asked, the invalid one never";
  for (const auto& [name, n] : asked) EXPECT_EQ(n, 1) << name << ": one attempt runs up to the deadline";
}

// A refusing server and one whose reply cannot be read leave their
// questions to the next server; stray replies are ignored.
TEST(DnsQueryAllTest, NextServerTakesWhatOneCouldNotAnswer) {
  FakeDnsServer broken([](const std::string& q) {
    // Tests for the prefix "bad". Other names get a stray with one bit of the id flipped, then the
    // real reply, with an address that differs from the one the good server gives.
    if (QuestionName(q).rfind("bad", 0) != 0) {
      return std::vector<FakeDnsServer::Send>{{WithId(OneA(q, "203.0.113.9"), IdOf(q) ^ 1)}, {OneA(q, "192.0.2.7")}};
    }
    const uint16_t self = static_cast<uint16_t>(q.size());
    return std::vector<FakeDnsServer::Send>{{Answer(q, 1, Rr(Ptr(self), 1, 60, Ipv4("203.0.113.9")))}};
  });
  FakeDnsServer good([](const std::string& q) { return std::vector<FakeDnsServer::Send>{{OneA(q)}}; });
  ASSERT_TRUE(broken.ok() && good.ok());
  DnsServerConfig config;
  config.timeout_seconds = 5;
  // The order matters: both questions are refused by the first server and pass to the second, and
  // only "bad.example" should reach the third.
  config.servers = {"127.0.0.1:" + std::to_string(ClosedPort()), "127.0.0.1:" + std::to_string(broken.port()),
                    "127.0.0.1:" + std::to_string(good.port())};
  const std::vector<DnsQuestion> questions = {{"bad.example", kDnsTypeA}, {"fine.example", kDnsTypeA}};
  const auto start = std::chrono::steady_clock::now();
  const auto replies = QueryAll(config, questions, start + std::chrono::seconds(20));
  // Below the five seconds of a single wait, so neither the refusal nor the unreadable reply may
  // cost a time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "no question waited for a time-out";
  ASSERT_TRUE(replies[0].has_value() && replies[1].has_value());
  EXPECT_EQ(replies[0]->a, std::vector<uint32_t>{NetOrder("192.0.2.1")}) << "the unreadable reply went to the next server";
  EXPECT_EQ(replies[1]->a, std::vector<uint32_t>{NetOrder("192.0.2.7")}) << "the stray with another id was ignored";
  EXPECT_EQ(good.queries(), 1) << "only the question the second server could not answer";
}

// ---- cache, hosts file, DNS down ---------------------------------------------

DnsReply ReplyWithTtl(uint32_t ttl, const char* ip = "192.0.2.1") {
  // Goes through the real parser, so the answer list, the typed list and the indexes agree as in a
  // reply from the network.
  base::Result<DnsReply> r = ParseDnsReply(Reply("example.com", 1, 1, Rr(Ptr(kQ), 1, ttl, Ipv4(ip))));
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : DnsReply{};
}

TEST(DnsCacheTest, LooksUpByLowerCaseNameAndTypeUntilExpiry) {
  base::ManualClock clock;
  // Puts the manual clock in place until the end of the scope; it is declared after the clock so
  // that it is destroyed before it.
  base::ScopedClock use(clock);
  DnsCache cache("/nonexistent/hosts", 8);
  cache.Store("Example.COM", 1, ReplyWithTtl(100));
  DnsReply out;
  out.rcode = 9;  // sentinel
  EXPECT_FALSE(cache.Lookup("example.com", 15, out));
  EXPECT_EQ(out.rcode, 9) << "a miss leaves the output alone";
  // Letter case and a trailing dot make no difference to the key, whereas the type does, as the
  // miss above shows.
  ASSERT_TRUE(cache.Lookup("EXAMPLE.com.", 1, out));
  EXPECT_EQ(out.answers[0].ttl, 100u);
  // 30.5 s have passed and count as 30, so 100 becomes 70.
  clock.Advance(std::chrono::milliseconds(30500));
  ASSERT_TRUE(cache.Lookup("example.com", 1, out));
  EXPECT_EQ(out.answers[0].ttl, 70u) << "whole seconds since storing are taken off";
  // 30.5 + 69.5 is exactly 100 s, the last moment at which the entry counts; one millisecond more
  // ends it.
  clock.Advance(std::chrono::milliseconds(69500));
  ASSERT_TRUE(cache.Lookup("example.com", 1, out)) << "at exactly the lifetime the entry still holds";
  EXPECT_EQ(out.answers[0].ttl, 0u);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(cache.Lookup("example.com", 1, out)) << "expired";
  // A reply without answers lives 60 seconds.
  DnsReply nx;
  nx.rcode = 3;
  cache.Store("gone.example", 1, nx);
  clock.Advance(std::chrono::seconds(59));
  ASSERT_TRUE(cache.Lookup("gone.example", 1, out));
  EXPECT_EQ(out.rcode, 3);
  clock.Advance(std::chrono::seconds(2));
  EXPECT_FALSE(cache.Lookup("gone.example", 1, out));
}

TEST(DnsCacheTest, FullCacheReplacesExpiredThenEarliestEntry) {
  base::ManualClock clock;
  base::ScopedClock use(clock);
  DnsCache cache("/nonexistent/hosts", 3);
  cache.Store("a", 1, ReplyWithTtl(1000));
  clock.Advance(std::chrono::seconds(1));
  cache.Store("b", 1, ReplyWithTtl(5));
  clock.Advance(std::chrono::seconds(1));
  cache.Store("c", 1, ReplyWithTtl(1000));
  clock.Advance(std::chrono::seconds(1));
  // Now t = 3. Overwriting does not use up a slot, and it renews the time of storing, which
  // decides the last step of this test.
  cache.Store("a", 1, ReplyWithTtl(1000, "192.0.2.99"));  // same name and type: in place
  EXPECT_EQ(cache.size(), 3u);
  DnsReply out;
  ASSERT_TRUE(cache.Lookup("a", 1, out));
  EXPECT_EQ(out.a[0], NetOrder("192.0.2.99"));
  // Now t = 13. "b" was stored at 1 for 5 s, so it ended at 6 and its slot goes to "d" although
  // "c" and "a" are full of life.
  clock.Advance(std::chrono::seconds(10));  // "b" has expired
  cache.Store("d", 1, ReplyWithTtl(1000));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_TRUE(cache.Lookup("a", 1, out));
  EXPECT_TRUE(cache.Lookup("c", 1, out));
  EXPECT_TRUE(cache.Lookup("d", 1, out));
  // The stored times are "c" 2, "a" 3 and "d" 13. Had the second store of "a" kept its first time
  // 0, "a" would have been dropped instead.
  cache.Store("e", 1, ReplyWithTtl(1000));  // full, none expired: "c" was stored earliest
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.Lookup("c", 1, out));
  EXPECT_TRUE(cache.Lookup("a", 1, out));
  EXPECT_TRUE(cache.Lookup("e", 1, out));
}

TEST(DnsCacheTest, HostsFile) {
  base::TempDirForTest dir;
  const std::string hosts = dir.path() + "/hosts";
  // Mixes tabs, leading blanks, a carriage return, a trailing comment, an IPv6 line, an address
  // out of range and an address without a name. Lines that give no usable IPv4 entry must be
  // passed over without hiding the good ones.
  base::WriteFileForTest(hosts,
                         "# a comment line\n"
                         "127.0.0.1\tlocalhost\n"
                         "  192.0.2.5   Mail.Example   mail alias # trailing comment\n"
                         "192.0.2.6 mail.example\r\n"
                         "2001:db8::1 v6only.example\n"
                         "192.0.2.300 bad.example\n"
                         "192.0.2.7\n"
                         "#192.0.2.8 commented.example\n");
  DnsCache cache(hosts, 8);
  const struct {
    const char* name;
    const char* want;  // "" = no entry
  } cases[] = {
      {"localhost", "127.0.0.1"},
      {"Mail.Example", "192.0.2.5"},
      {"mail.example", "192.0.2.6"},  // case-sensitive
      {"mail", ""},                   // only the first name of a line
      {"v6only.example", ""},
      {"bad.example", ""},
      {"commented.example", ""},
  };
  for (const auto& c : cases) {
    DnsReply out;
    const bool found = cache.LookupHostsFile(c.name, out);
    // An empty want means that the lookup has to fail.
    EXPECT_EQ(found, *c.want != '\0') << c.name;
    if (found) {
      EXPECT_EQ(out.a, std::vector<uint32_t>{NetOrder(c.want)}) << c.name;
      ASSERT_EQ(out.answers.size(), 1u);
      EXPECT_EQ(out.answers[0].ttl, 0u);
    }
  }
  // A hosts file that cannot be opened acts like an empty one.
  DnsCache missing(dir.path() + "/none", 8);
  DnsReply out;
  EXPECT_FALSE(missing.LookupHostsFile("localhost", out));
}

// The down state is shared by the whole process, so it is reset on both sides of each test. The
// clock is declared before the object that installs it, and both exist before SetUp and until
// after TearDown, so the resets run under the manual clock.
class DnsDownTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDNSDownState(); }
  void TearDown() override { ResetDNSDownState(); }
  base::ManualClock clock_;
  base::ScopedClock use_{clock_};
};

TEST_F(DnsDownTest, WindowFollowsTheClock) {
  // The first failure, at t = 0, only starts the count. DNS counts as down once another failure
  // comes more than about 15 s later.
  NoteDNSResult(false);
  EXPECT_FALSE(DNSDown());
  clock_.Advance(std::chrono::seconds(14));
  NoteDNSResult(false);
  EXPECT_FALSE(DNSDown()) << "14 s after the first failure";
  clock_.Advance(std::chrono::seconds(2));
  NoteDNSResult(false);
  EXPECT_TRUE(DNSDown()) << "16 s after the first failure";
  clock_.Advance(std::chrono::seconds(9));
  NoteDNSResult(false);
  EXPECT_TRUE(DNSDown()) << "25 s after the first failure";
  // The failure at 26 s closes the window and clears the start instead of becoming a new one.
  clock_.Advance(std::chrono::seconds(1));
  NoteDNSResult(false);
  EXPECT_FALSE(DNSDown()) << "26 s: the window closes";
  // Now t = 42. Had the count started again at 26 s, this failure would come 16 s later and mean
  // down; it is the first of a new run instead, and the one at 58 s opens the window.
  clock_.Advance(std::chrono::seconds(16));
  NoteDNSResult(false);
  EXPECT_FALSE(DNSDown()) << "the failure after the window starts a new one";
  clock_.Advance(std::chrono::seconds(16));
  NoteDNSResult(false);
  EXPECT_TRUE(DNSDown());
  NoteDNSResult(true);
  EXPECT_FALSE(DNSDown()) << "a success clears the state";
}

TEST_F(DnsDownTest, CachedQueriesSkipTheNetworkWhileDown) {
  FakeDnsServer server(
      [](const std::string& q) { return std::vector<FakeDnsServer::Send>{{OneA(q, "192.0.2.1", 300)}}; });
  ASSERT_TRUE(server.ok());
  DnsCache cache("/nonexistent/hosts", 16);
  // Both clients share one cache and the process-wide down state but ask different ports, so the
  // failures of one can stop the other.
  DnsQueryCache refused(&cache, To(ClosedPort()));
  DnsQueryCache live(&cache, To(server.port()));

  ASSERT_TRUE(live.QueryA("cached.example"));
  EXPECT_EQ(live.last_source(), DnsQueryCache::Source::kNetwork);
  EXPECT_FALSE(refused.QueryA("a.example"));  // t = 0: the first failure
  clock_.Advance(std::chrono::seconds(16));
  EXPECT_FALSE(refused.QueryA("b.example"));
  ASSERT_TRUE(DNSDown());
  // Down: the live server is not asked.
  clock_.Advance(std::chrono::seconds(2));
  // The name is not cached and DNS is down, so the query fails at once; the server's count stays
  // at the one query from the start.
  EXPECT_FALSE(live.QueryA("c.example"));
  EXPECT_EQ(server.queries(), 1);
  // A cache hit clears the state, and the network is asked again.
  ASSERT_TRUE(live.QueryA("CACHED.example"));
  EXPECT_EQ(live.last_source(), DnsQueryCache::Source::kCache);
  EXPECT_FALSE(DNSDown());
  ASSERT_TRUE(live.QueryA("c.example"));
  EXPECT_EQ(server.queries(), 2);
}

TEST_F(DnsDownTest, WindowEndsAfter25Seconds) {
  FakeDnsServer server([](const std::string& q) { return std::vector<FakeDnsServer::Send>{{OneA(q)}}; });
  // Without a cache no hit can clear the state, so only the clock and the failures decide here.
  DnsQueryCache refused(nullptr, To(ClosedPort()));
  DnsQueryCache live(nullptr, To(server.port()));
  EXPECT_FALSE(refused.QueryA("a.example"));
  clock_.Advance(std::chrono::seconds(16));
  EXPECT_FALSE(refused.QueryA("a.example"));
  ASSERT_TRUE(DNSDown());
  clock_.Advance(std::chrono::seconds(8));
  EXPECT_FALSE(live.QueryA("b.example"));  // 24 s: still down, noted as a failure
  EXPECT_EQ(server.queries(), 0);
  clock_.Advance(std::chrono::seconds(2));
  // The window is still open when this query is made, so it is not sent. Its own failure, noted at
  // 26 s, closes the window, and the next query reaches the server.
  EXPECT_FALSE(live.QueryA("b.example"));  // 26 s: this failure closes the window
  EXPECT_FALSE(DNSDown());
  EXPECT_TRUE(live.QueryA("b.example"));
  EXPECT_EQ(server.queries(), 1);
}

// Only a cache hit ends a run of failures: a reply from the network in
// between leaves the first failure's time, so the window still opens 15 s
// after it.
TEST_F(DnsDownTest, ANetworkReplyLeavesTheStateAsItWas) {
  FakeDnsServer server([](const std::string& q) { return std::vector<FakeDnsServer::Send>{{OneA(q)}}; });
  ASSERT_TRUE(server.ok());
  DnsQueryCache refused(nullptr, To(ClosedPort()));
  DnsQueryCache live(nullptr, To(server.port()));
  EXPECT_FALSE(refused.QueryA("a.example"));  // t = 0: the first failure
  clock_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(live.QueryA("b.example"));
  EXPECT_EQ(live.last_source(), DnsQueryCache::Source::kNetwork);
  EXPECT_FALSE(DNSDown());
  clock_.Advance(std::chrono::seconds(6));
  // If the reply at 10 s had cleared the state, this would be a first failure and DNS would not
  // count as down.
  EXPECT_FALSE(refused.QueryA("c.example"));  // 16 s after the first failure
  EXPECT_TRUE(DNSDown()) << "the network reply at 10 s must not have restarted the count";
  EXPECT_FALSE(live.QueryA("d.example")) << "down: the network is not asked";
  EXPECT_EQ(server.queries(), 1);
}

TEST_F(DnsDownTest, NameErrorIsCachedForSixtySeconds) {
  FakeDnsServer server([](const std::string& q) { return std::vector<FakeDnsServer::Send>{{Answer(q, 0, "", 3)}}; });
  DnsCache cache("/nonexistent/hosts", 16);
  DnsQueryCache query(&cache, To(server.port()));
  // A name error is a valid reply: the query succeeds and the caller reads the outcome from
  // RCode().
  ASSERT_TRUE(query.QueryMX("nowhere.example"));
  EXPECT_EQ(query.RCode(), 3);
  EXPECT_EQ(query.AnswerCount(), 0u);
  clock_.Advance(std::chrono::seconds(59));
  ASSERT_TRUE(query.QueryMX("NoWhere.example"));
  EXPECT_EQ(query.RCode(), 3);
  EXPECT_EQ(query.last_source(), DnsQueryCache::Source::kCache);
  EXPECT_EQ(server.queries(), 1);
  // Now 61 s after storing, one second past the lifetime of a reply without answers, so the
  // network is asked again.
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(query.QueryMX("nowhere.example"));
  EXPECT_EQ(query.last_source(), DnsQueryCache::Source::kNetwork);
  EXPECT_EQ(server.queries(), 2);
}

TEST_F(DnsDownTest, HostsFileAnswersAQueriesOnly) {
  base::TempDirForTest dir;
  base::WriteFileForTest(dir.path() + "/hosts", "192.0.2.5 intranet.example\n");
  FakeDnsServer server([](const std::string& q) { return std::vector<FakeDnsServer::Send>{{Answer(q, 0, "", 3)}}; });
  DnsCache cache(dir.path() + "/hosts", 16);
  DnsQueryCache query(&cache, To(server.port()));
  ASSERT_TRUE(query.QueryA("intranet.example"));
  EXPECT_EQ(query.last_source(), DnsQueryCache::Source::kHostsFile);
  EXPECT_EQ(query.GetAddress(0), NetOrder("192.0.2.5"));
  // The hosts file can only give addresses, so an MX question for the same name goes to the
  // server.
  ASSERT_TRUE(query.QueryMX("intranet.example"));
  EXPECT_EQ(query.last_source(), DnsQueryCache::Source::kNetwork);
  EXPECT_EQ(server.queries(), 1);
  // Without a cache list the hosts file is not read.
  DnsQueryCache bare(nullptr, To(server.port()));
  // The server answers each query with a name error, so code 3 shows that the hosts entry was not
  // used.
  ASSERT_TRUE(bare.QueryA("intranet.example"));
  EXPECT_EQ(bare.RCode(), 3);
}

TEST_F(DnsDownTest, SharedConfigurationBringsTheSharedCache) {
  FakeDnsServer server([](const std::string& q) { return std::vector<FakeDnsServer::Send>{{OneA(q, "192.0.2.44")}}; });
  CreateDNSCache();
  SetDNSServers(true, 1, 1, "127.0.0.1:" + std::to_string(server.port()));
  DnsQueryCache query;
  ASSERT_TRUE(query.UseSharedConfig());
  ASSERT_TRUE(query.QueryA("shared.cache.example"));
  DnsReply out;
  // Looks in the shared cache directly: the query object was given no cache itself, so the entry
  // can only have got there through the shared configuration.
  ASSERT_TRUE(SharedDnsCache().Lookup("shared.cache.example", 1, out));
  EXPECT_EQ(out.a, std::vector<uint32_t>{NetOrder("192.0.2.44")});
  // Takes the server out of the process-wide settings, since its port goes away with this test.
  SetDNSServers(false, 1, 1, "");
}

TEST_F(DnsDownTest, ResolveAAAAGivesTheFirstAddressInTheSystemForm) {
  FakeDnsServer server([](const std::string& q) {
    std::string aaaa(16, '\0');
    // The bytes of 2001:db8::a; the positions not set stay zero.
    aaaa[0] = 0x20, aaaa[1] = 0x01, aaaa[2] = 0x0d, aaaa[3] = static_cast<char>(0xb8), aaaa[15] = 0x0a;
    // The query ends with type and class, two bytes each, so the type starts four bytes from the
    // end. Questions of other types get a name error.
    if (q.substr(q.size() - 4, 2) != U16(28)) return std::vector<FakeDnsServer::Send>{{Answer(q, 0, "", 3)}};
    return std::vector<FakeDnsServer::Send>{
        {Answer(q, 2, Rr(Ptr(kQ), 28, 60, aaaa) + Rr(Ptr(kQ), 28, 60, std::string(16, '\1')))}};
  });
  const std::string entry = "127.0.0.1:" + std::to_string(server.port());
  CreateDNSCache();
  SetDNSServers(false, 1, 1, entry);
  // In this form a group with a zero upper byte is written with two digits, so 000a becomes 0a,
  // and runs of zeros are not shortened to "::". The second record must not be used.
  EXPECT_EQ(ResolveAAAA("v6.example", entry), "2001:0db8:00:00:00:00:00:0a");
  EXPECT_EQ(ResolveAAAA("v6.example", ""), "") << "no server setting: nothing is resolved";
  EXPECT_EQ(server.queries(), 1);
  SetDNSServers(false, 1, 1, "");
}

TEST(DnsCacheTest, ThreadsShareOneCache) {
  base::TempDirForTest dir;
  base::WriteFileForTest(dir.path() + "/hosts", "192.0.2.5 fixed.example\n");
  DnsCache cache(dir.path() + "/hosts", 16);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string name = "n" + std::to_string((i * 7 + t) % 40) + ".example";
        const std::string ip = "10.0." + std::to_string((i * 7 + t) % 40) + ".1";
        DnsReply out;
        if (i % 3 == 0) {
          // A miss is no error here, since another thread may have displaced the entry.
          cache.Store(name, 1, ReplyWithTtl(600, ip.c_str()));
        } else if (cache.Lookup(name, 1, out) && out.a != std::vector<uint32_t>{NetOrder(ip.c_str())}) {
          ++wrong;
        }
        if (!cache.LookupHostsFile("fixed.example", out)) ++wrong;
        // The threads change and read the down state together. Its value depends on their timing,
        // so it is not checked.
        NoteDNSResult(i % 2 == 0);
        (void)DNSDown();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.size(), 16u);
  // This test has no fixture to do it, and a leftover down state would keep later cached queries
  // off the network.
  ResetDNSDownState();
}

TEST(DnsQueryTest, InvalidNamesSendNothing) {
  FakeDnsServer server([](const std::string& q) { return std::vector<FakeDnsServer::Send>{{OneA(q)}}; });
  DnsQueryCache query(nullptr, To(server.port()));
  // Needed for the last check to mean something: if DNS counted as down, the queries would not be
  // sent whatever their names.
  ResetDNSDownState();
  EXPECT_FALSE(query.QueryA("a..b"));
  EXPECT_FALSE(query.QueryA(""));
  EXPECT_FALSE(query.QueryA(std::string(64, 'a')));
  EXPECT_EQ(server.queries(), 0);
}

}  // namespace
}  // namespace net
