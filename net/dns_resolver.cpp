/*
 * Builds DNS queries, sends them over UDP and parses the replies, with a cache and a record of
 * lasting failure on top. DnsQuery asks its servers in turn for one question, while QueryAll gives
 * many questions to a Batch that keeps several on the wire. Both use BuildDnsQuery to write and
 * ParseInto to read, and take a datagram only when it repeats the question asked. DnsQueryCache
 * tries the hosts file and the cache before the network and stores what the network returns. The
 * cache and the down state have their own locks; a query object has none.
 */
#include "net/dns_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <random>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/host_address.h"
#include "base/string_unit.h"
#include "base/unload.h"

namespace net {

namespace {

constexpr size_t kHeaderBytes = 12;
constexpr size_t kMaxLabelBytes = 63;
constexpr size_t kMaxWireNameBytes = 255;
constexpr uint16_t kClassIn = 1;
// A reply without answers has no TTL to go by, so Store keeps it for this long.
constexpr int64_t kNoAnswerLifetimeMs = 60 * 1000;
// Failures count as DNS down from 15 s to 25 s after the first one; see NoteDNSResult.
constexpr int64_t kDownAfterMs = 15 * 1000;
constexpr int64_t kDownUntilMs = 25 * 1000;
constexpr int32_t kMaxTimeoutSeconds = 600;  // keeps the wait in milliseconds within int
// A UDP datagram is smaller than 64 KiB, so none is cut short on receipt.
constexpr size_t kReceiveBufferBytes = 65536;

// High byte first, as on the wire. The casts keep a byte such as 0xFF from turning negative, and
// the caller must have checked that pos + 1 lies inside.
uint16_t Load16(std::string_view s, size_t pos) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[pos]) << 8) | static_cast<uint8_t>(s[pos + 1]));
}

uint32_t Load32(std::string_view s, size_t pos) {
  return (static_cast<uint32_t>(Load16(s, pos)) << 16) | Load16(s, pos + 2);
}

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

// Takes off one dot at most, so "example.com." and "example.com" share a cache key and compare
// equal to the name in a reply.
std::string_view StripTrailingDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// Why a reading step stopped: the datagram ended (a truncated reply may end
// anywhere) or its bytes break a rule.
enum class ReadError { kNone, kShort, kMalformed };

// Reads names out of one datagram. The message and the limits are borrowed, so both must outlive
// the reader; after a failure why() holds the reason.
class ReplyReader {
 public:
  ReplyReader(std::string_view msg, const DnsLimits& limits) : msg_(msg), limits_(limits) {}

  // Reads the name at `pos` into `out` and moves `pos` past the name's bytes
  // in place (a compression pointer counts two bytes). Every pointer must
  // point before the start of the labels that led to it, so offsets fall
  // strictly and the walk ends; the jump count is limited as well.
  ReadError ReadName(size_t& pos, std::string& out) {
    out.clear();
    size_t p = pos;
    // Start of the labels now being read. A pointer has to aim below it: labels that begin at 40
    // may lead to 12, but those at 12 may not lead to 12 or beyond.
    size_t run_start = pos;
    bool jumped = false;
    int jumps = 0;
    for (;;) {
      // kShort is kept apart from kMalformed because ParseInto forgives a shortage in a truncated
      // reply.
      if (p >= msg_.size()) return Fail(ReadError::kShort, "a name runs past the end of the reply");
      const auto b = static_cast<uint8_t>(msg_[p]);
      // A zero byte ends the name. If it comes first the name is the root, and out stays empty.
      if (b == 0) {
        if (!jumped) pos = p + 1;
        return ReadError::kNone;
      }
      if ((b & 0xC0) == 0xC0) {
        if (p + 1 >= msg_.size()) return Fail(ReadError::kShort, "a compression pointer is cut off");
        // Two marker bits and a 14-bit offset: the bytes C0 0C give 12, the place right after the
        // header.
        const size_t offset = (static_cast<size_t>(b & 0x3F) << 8) | static_cast<uint8_t>(msg_[p + 1]);
        // The record goes on after the first pointer, so pos is settled here and later jumps do
        // not move it.
        if (!jumped) pos = p + 2;
        if (offset >= run_start) return Fail(ReadError::kMalformed, "a compression pointer does not point backwards");
        if (++jumps > limits_.max_pointer_jumps) return Fail(ReadError::kMalformed, "too many compression pointers");
        run_start = offset;
        p = offset;
        jumped = true;
        continue;
      }
      if ((b & 0xC0) != 0) return Fail(ReadError::kMalformed, "a reserved label type");
      // b <= 63 here; the label's bytes must lie inside the datagram.
      if (b > msg_.size() - p - 1) return Fail(ReadError::kShort, "a label runs past the end of the reply");
      if (!out.empty()) out += '.';
      out.append(msg_.substr(p + 1, b));
      // Checked after each label, so out passes the limit by one label at most before the walk
      // stops.
      if (out.size() > limits_.max_name_bytes) return Fail(ReadError::kMalformed, "a name is too long");
      p += 1 + static_cast<size_t>(b);
    }
  }

  // Subtracts after the first test instead of adding, so a large n cannot overflow and appear to
  // fit.
  bool Has(size_t pos, size_t n) const { return pos <= msg_.size() && n <= msg_.size() - pos; }
  ReadError Fail(ReadError e, const char* why) {
    why_ = why;
    return e;
  }
  const std::string& why() const { return why_; }

 private:
  std::string_view msg_;
  const DnsLimits& limits_;
  std::string why_;
};

base::Error Corrupt(const std::string& why) { return base::MakeError(base::ErrorCode::kCorrupt, why); }

// Parses into `out`; `question_read` tells whether the header and the first
// question were read (the resolver tells strays from broken replies by it).
base::Status ParseInto(std::string_view msg, const DnsLimits& limits, DnsReply& out, bool& question_read) {
  question_read = false;
  out = DnsReply{};
  if (msg.size() < kHeaderBytes) return Corrupt("the reply is shorter than a header");
  if (msg.size() > limits.max_reply_bytes) return Corrupt("the reply is longer than the limit");
  out.id = Load16(msg, 0);
  // For example 0x8583 gives rcode 3 and opcode 0, with aa and ra set and tc clear.
  const uint16_t flags = Load16(msg, 2);
  out.rcode = static_cast<uint8_t>(flags & 0xF);
  out.opcode = static_cast<uint8_t>((flags >> 11) & 0xF);
  out.aa = (flags & 0x400) != 0;
  out.tc = (flags & 0x200) != 0;
  out.ra = (flags & 0x80) != 0;
  out.question_count = Load16(msg, 4);
  out.answer_count = Load16(msg, 6);
  out.authority_count = Load16(msg, 8);
  out.additional_count = Load16(msg, 10);

  ReplyReader r(msg, limits);
  size_t pos = kHeaderBytes;
  std::string name;
  // Each question is walked because the answers begin behind the last one, though only the first
  // is kept. A question that is cut off fails the reply even with tc set; truncation is forgiven
  // only in the answers.
  for (uint16_t q = 0; q < out.question_count; ++q) {
    if (r.ReadName(pos, name) != ReadError::kNone) return Corrupt(r.why());
    if (!r.Has(pos, 4)) return Corrupt("a question is cut off");
    if (q == 0) {
      out.question_name = name;
      out.question_type = Load16(msg, pos);
      out.question_class = Load16(msg, pos + 2);
    }
    pos += 4;
  }
  // Set before the answers are read, so a reply that breaks further on is still known to belong to
  // its question.
  question_read = out.question_count > 0;

  // Every record takes at least 11 bytes, so the datagram bounds the count.
  out.answers.reserve(std::min<size_t>(out.answer_count, (msg.size() - pos) / 11 + 1));
  // Only the answer section is read; of the authority and additional records just the header's
  // counts are kept. A record whose list is already full stays in answers without getting an
  // index.
  for (uint16_t i = 0; i < out.answer_count; ++i) {
    DnsAnswer ans;
    ReadError e = r.ReadName(pos, ans.name);
    if (e == ReadError::kNone && !r.Has(pos, 10)) e = r.Fail(ReadError::kShort, "a record is cut off");
    size_t data = 0, data_len = 0;
    if (e == ReadError::kNone) {
      ans.type = Load16(msg, pos);
      ans.klass = Load16(msg, pos + 2);
      ans.ttl = Load32(msg, pos + 4);
      data_len = Load16(msg, pos + 8);
      data = pos + 10;
      if (!r.Has(data, data_len)) e = r.Fail(ReadError::kShort, "a record's data runs past the end of the reply");
    }
    // Without tc the same shortage is an error. With it, three records announced and the third cut
    // off give an answer_count of 2.
    if (e == ReadError::kShort && out.tc) {
      out.answer_count = i;  // a truncated reply keeps its whole records
      break;
    }
    if (e != ReadError::kNone) return Corrupt(r.why());
    const std::string_view rdata = msg.substr(data, data_len);
    // The next record starts where the length field says, however much of the data its type makes
    // use of.
    const size_t data_end = data + data_len;
    pos = data_end;

    // A name inside the record data must start and (in place) end inside it.
    auto read_name_in_data = [&](size_t at, std::string& target) {
      size_t p = at;
      if (at >= data_end) return false;
      if (r.ReadName(p, target) != ReadError::kNone) return false;
      // A pointer may lead back to earlier parts of the message; only the bytes in place count
      // against the end of the data.
      return p <= data_end;
    };

    // The known types are checked before their limit is looked at, so a malformed record fails the
    // reply even when its list is full.
    switch (ans.type) {
      case kDnsTypeA: {
        if (data_len != 4) return Corrupt("an A record's data is not 4 bytes");
        if (out.a.size() < limits.max_a) {
          uint32_t v;
          std::memcpy(&v, rdata.data(), 4);  // stays in network order
          ans.index = static_cast<int32_t>(out.a.size());
          out.a.push_back(v);
        }
        break;
      }
      case kDnsTypeAAAA: {
        if (data_len != 16) return Corrupt("an AAAA record's data is not 16 bytes");
        if (out.aaaa.size() < limits.max_aaaa) {
          Ipv6Address v;
          std::memcpy(v.data(), rdata.data(), 16);
          ans.index = static_cast<int32_t>(out.aaaa.size());
          out.aaaa.push_back(v);
        }
        break;
      }
      case kDnsTypeMX: {
        std::string exchange;
        // Two bytes of preference and at least one of name, the lone zero of the root, make the
        // minimum of 3.
        if (data_len < 3 || !read_name_in_data(data + 2, exchange)) return Corrupt("a bad MX record");
        if (out.mx_names.size() < limits.max_mx) {
          ans.index = static_cast<int32_t>(out.mx_names.size());
          // Preference and name are added together, so one index serves both lists.
          out.mx_preferences.push_back(Load16(msg, data));
          out.mx_names.push_back(std::move(exchange));
        }
        break;
      }
      case kDnsTypeTXT: {
        std::string text;
        // Each string is a length byte and its text, and they are joined without a separator: 3
        // "abc" 2 "de" gives "abcde". p is below the size inside the loop, so the subtraction in
        // the check cannot wrap.
        for (size_t p = 0; p < rdata.size();) {
          const size_t len = static_cast<uint8_t>(rdata[p]);
          if (len > rdata.size() - p - 1) return Corrupt("a TXT string runs past its record");
          text.append(rdata.substr(p + 1, len));
          p += 1 + len;
        }
        if (out.texts.size() < limits.max_texts) {
          ans.index = static_cast<int32_t>(out.texts.size());
          out.texts.push_back(std::move(text));
        }
        break;
      }
      case kDnsTypeNS:
      case kDnsTypeMD:
      case kDnsTypeMF:
      case kDnsTypeCNAME:
      case kDnsTypeSOA:
      case kDnsTypePTR: {
        std::string target;
        if (!read_name_in_data(data, target)) return Corrupt("a bad name in a record");
        if (out.texts.size() < limits.max_texts) {
          ans.index = static_cast<int32_t>(out.texts.size());
          out.texts.push_back(std::move(target));
        }
        break;
      }
      default: {
        // Other types: whatever the data reads as when taken for a name.
        std::string target;
        // A failed read may leave the first labels in target, so it is cleared; data that is no
        // name does not fail the reply.
        if (!read_name_in_data(data, target)) target.clear();
        if (out.texts.size() < limits.max_texts) {
          ans.index = static_cast<int32_t>(out.texts.size());
          out.texts.push_back(std::move(target));
        }
        break;
      }
    }
    out.answers.push_back(std::move(ans));
  }
  return {};
}

// The kernel's random bytes are used when both arrive; otherwise a generator kept for each thread
// steps in, so a query gets an id either way.
uint16_t RandomQueryId() {
  uint16_t id = 0;
  if (getrandom(&id, sizeof id, 0) == static_cast<ssize_t>(sizeof id)) return id;
  thread_local std::mt19937 fallback{std::random_device{}()};
  return static_cast<uint16_t>(fallback());
}

// The address and port of one server entry. An IP literal first ("2001:db8::a"
// is an address), then "address:port", "[address]:port" or "host[:port]"; a
// host name goes to the system resolver. A port in the entry becomes the
// default for the entries after it within the same query.
struct ServerAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Fills out with the first IPv4 or IPv6 result and leaves it untouched on failure. With
// numeric_only a host name fails at once; without it getaddrinfo may wait for the system resolver,
// and that wait is not covered by the query's own time-out.
bool NumericAddress(const std::string& host, uint16_t port, ServerAddress& out, bool numeric_only,
                    int family = AF_UNSPEC) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = numeric_only ? AI_NUMERICHOST : 0;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  bool ok = false;
  for (addrinfo* p = res; p != nullptr && !ok; p = p->ai_next) {
    if ((p->ai_family != AF_INET && p->ai_family != AF_INET6) || p->ai_addrlen > sizeof out.addr) continue;
    std::memcpy(&out.addr, p->ai_addr, p->ai_addrlen);
    out.len = p->ai_addrlen;
    // getaddrinfo was given no service, so the port has to be filled in here, in network order.
    if (p->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&out.addr)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&out.addr)->sin6_port = htons(port);
    }
    ok = true;
  }
  freeaddrinfo(res);
  return ok;
}

bool ResolveServerEntry(std::string_view entry, uint16_t& port, ServerAddress& out) {
  const std::string trimmed = base::Trim(entry);
  // The lookup takes a C string, which an inner zero byte would cut to a shorter name than the
  // entry holds.
  if (trimmed.empty() || trimmed.find('\0') != std::string::npos) return false;
  if (NumericAddress(trimmed, port, out, true)) return true;
  const base::HostPort hp = base::ParseHostPort(trimmed, 0);
  if (hp.port != 0) port = hp.port;
  if (!hp.address.empty()) return NumericAddress(hp.address, port, out, true);
  // A host name: its IPv4 address first, as the system's servers are
  // usually reached; any address when it has none.
  if (!hp.host_name.empty()) {
    return NumericAddress(hp.host_name, port, out, false, AF_INET) || NumericAddress(hp.host_name, port, out, false);
  }
  return false;
}

// Compares the family's own fields and not the whole storage, where unused bytes could differ. The
// scope and flow label of an IPv6 address are left out.
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

enum class Exchange { kAccepted, kNoReply, kRefused, kBroken };

// One send of `packet` and the wait for its reply: datagrams from another
// address, with another id, without QR or with another question are
// ignored until the time-out.
Exchange SendAndParse(int fd, const ServerAddress& server, const std::string& packet, uint16_t id,
                      std::string_view qname, uint16_t qtype, int timeout_ms, const DnsLimits& limits,
                      std::string& buffer, DnsReply& reply) {
  // On a connected socket the report of an unreachable port can surface at a later send, so
  // refusal is looked for here as well as at the receive.
  if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size())) {
    return errno == ECONNREFUSED ? Exchange::kRefused : Exchange::kNoReply;
  }
  // One fixed end for the whole wait: ignored datagrams and interrupted calls go round the loop
  // without extending it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return Exchange::kNoReply;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Exchange::kNoReply;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      // poll can announce a datagram that the kernel then drops, so an empty read goes back to
      // waiting.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno == ECONNREFUSED ? Exchange::kRefused : Exchange::kNoReply;
    }
    const std::string_view dgram(buffer.data(), static_cast<size_t>(n));
    if (!SameAddress(from, server.addr)) continue;
    if (dgram.size() < kHeaderBytes || Load16(dgram, 0) != id || (Load16(dgram, 2) & 0x8000) == 0) continue;
    bool question_read = false;
    const base::Status parsed = ParseInto(dgram, limits, reply, question_read);
    const bool same_question = question_read && reply.question_type == qtype && reply.question_class == kClassIn &&
                               base::EqualsNoCase(reply.question_name, qname);
    if (!same_question) continue;
    // Tested only after the question matched, so a broken datagram that answers something else is
    // skipped and does not end the attempt.
    if (!parsed.ok()) {
      reply = DnsReply{};
      return Exchange::kBroken;
    }
    return Exchange::kAccepted;
  }
}

// Both fields change under mu. An empty first_failure_ms means no run of failures is being
// counted, and down is false then.
struct DownState {
  std::mutex mu;
  bool down = false;
  std::optional<int64_t> first_failure_ms;
};

DownState& Down() {
  static DownState* state = base::FreedAtUnload(new DownState);  // lives as long as the library
  return *state;
}

}  // namespace

// Takes a message as it is: the QR bit and the id are not compared with anything, which
// SendAndParse and Accept do for their own datagrams.
base::Result<DnsReply> ParseDnsReply(std::string_view datagram, const DnsLimits& limits) {
  DnsReply reply;
  bool question_read = false;
  base::Status s = ParseInto(datagram, limits, reply, question_read);
  if (!s.ok()) return s.error();
  return reply;
}

// Writes a 12-byte header, the name as labels with a length byte before each, and then type and
// class. "a.bc" becomes 01 'a' 02 'b' 'c' 00.
base::Result<std::string> BuildDnsQuery(uint16_t id, std::string_view name, uint16_t qtype) {
  name = StripTrailingDot(name);
  if (name.empty()) return base::MakeError(base::ErrorCode::kInvalidArgument, "empty name");
  std::string packet;
  // On the wire a name is two bytes longer than its text, for the first length and the final zero;
  // type and class take the other four.
  packet.reserve(kHeaderBytes + name.size() + 6);
  Put16(packet, id);
  Put16(packet, 0x0100);  // opcode 0, RD
  // One question, and no answer, authority or additional records.
  Put16(packet, 1);
  Put16(packet, 0);
  Put16(packet, 0);
  Put16(packet, 0);
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    // An empty label, as in "a..b", would write a zero byte and end the name early.
    if (label.empty()) return base::MakeError(base::ErrorCode::kInvalidArgument, "empty label in a name");
    // A greater length would reach the two top bits, which readers take for a pointer or a
    // reserved type.
    if (label.size() > kMaxLabelBytes) return base::MakeError(base::ErrorCode::kInvalidArgument, "label over 63 bytes");
    packet += static_cast<char>(label.size());
    packet.append(label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  packet += '\0';
  // Counts the length bytes and the final zero, so the text itself can have at most 253
  // characters.
  if (packet.size() - kHeaderBytes > kMaxWireNameBytes) {
    return base::MakeError(base::ErrorCode::kInvalidArgument, "name over 255 bytes");
  }
  Put16(packet, qtype);
  Put16(packet, kClassIn);
  return packet;
}

std::string ReverseIPAddress(std::string_view address) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (IsIPv6Text(address)) {
    Ipv6Address a;
    if (!ParseIPv6(address, a)) return "";
    std::string out;
    for (size_t i = a.size(); i-- > 0;) {
      // The low half of the byte goes first: 0x2f gives "f.2".
      out += kHex[a[i] & 0xf];
      out += '.';
      out += kHex[a[i] >> 4];
      if (i > 0) out += '.';
    }
    return out;
  }
  std::vector<std::string_view> labels;
  size_t start = 0;
  for (;;) {
    const size_t dot = address.find('.', start);
    labels.push_back(address.substr(start, dot == std::string_view::npos ? address.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string out;
  for (size_t i = labels.size(); i-- > 0;) {
    out.append(labels[i]);
    if (i > 0) out += '.';
  }
  return out;
}

// ---- DnsCache --------------------------------------------------------------

DnsCache::DnsCache(std::string hosts_file, int32_t max_entries)
    : hosts_file_(std::move(hosts_file)), max_entries_(max_entries) {}

// A positive size from the constructor wins; otherwise the configured size is read at each call,
// so a change takes effect on the next Store. Lowering it removes no entries. At least 1 is
// returned, because Store picks an existing entry to replace once this size is reached.
size_t DnsCache::Capacity() const {
  const int32_t n = max_entries_ > 0 ? max_entries_ : DnsCacheSize();
  return static_cast<size_t>(std::max<int32_t>(n, 1));
}

void DnsCache::LoadHostsFileLocked() {
  hosts_loaded_ = true;  // a missing file is not tried again
  std::ifstream in(hosts_file_, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::replace(line.begin(), line.end(), '\t', ' ');
    // Field 0 is the address and field 1 the name. Further names on the line are not read, and
    // inet_pton below passes over lines whose address is not IPv4.
    const std::string address = base::StrIndexCollapsed(line, 0, ' ');
    const std::string name = base::StrIndexCollapsed(line, 1, ' ');
    if (address.empty() || name.empty()) continue;
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) continue;
    Entry e;
    e.name = name;
    e.type = kDnsTypeA;
    DnsAnswer ans;
    ans.type = kDnsTypeA;
    ans.klass = kClassIn;
    // Points at the single address added below, so the entry reads like a network reply with one A
    // record.
    ans.index = 0;
    e.reply.answers.push_back(ans);
    e.reply.answer_count = 1;
    e.reply.a.push_back(a.s_addr);
    hosts_.push_back(std::move(e));
  }
}

// Reads the file at the first lookup and keeps the result, so later edits to it are not seen by
// this cache object.
bool DnsCache::LookupHostsFile(std::string_view name, DnsReply& out) {
  std::lock_guard lock(mu_);
  if (!hosts_loaded_) LoadHostsFileLocked();
  for (const Entry& e : hosts_) {
    if (e.name == name) {
      out = e.reply;
      return true;
    }
  }
  return false;
}

bool DnsCache::Lookup(std::string_view name, uint16_t qtype, DnsReply& out) {
  const std::string key = base::LowerAscii(StripTrailingDot(name));
  std::lock_guard lock(mu_);
  const int64_t now = base::MonotonicMs();
  for (const Entry& e : entries_) {
    if (e.type != qtype || e.name != key) continue;
    // Only passed over, not removed; Store takes such a place again.
    if (e.stored_ms + e.lifetime_ms < now) continue;  // expired
    out = e.reply;
    // The copy's TTLs go down by the entry's age: 300 read 20 s after storing gives 280. The first
    // answer alone sets the entry's lifetime, so another record may have run out sooner, hence the
    // floor at 0.
    const int64_t age_s = (now - e.stored_ms) / 1000;
    for (DnsAnswer& a : out.answers) {
      a.ttl = static_cast<int64_t>(a.ttl) > age_s ? a.ttl - static_cast<uint32_t>(age_s) : 0;
    }
    return true;
  }
  return false;
}

// Looks for a place in this order: the entry with the same name and type, the first expired one,
// the oldest one if the cache is full, and otherwise a new one. A question therefore has one entry
// at most.
void DnsCache::Store(std::string_view name, uint16_t qtype, const DnsReply& reply) {
  const std::string key = base::LowerAscii(StripTrailingDot(name));
  std::lock_guard lock(mu_);
  const int64_t now = base::MonotonicMs();
  auto save = [&](Entry& e) {
    e.name = key;
    e.type = qtype;
    e.stored_ms = now;
    e.lifetime_ms = reply.answers.empty() ? kNoAnswerLifetimeMs : static_cast<int64_t>(reply.answers[0].ttl) * 1000;
    e.reply = reply;
  };
  for (Entry& e : entries_) {
    if (e.type == qtype && e.name == key) return save(e);
  }
  // Oldest means stored longest ago; a Lookup does not make an entry younger.
  size_t oldest = 0;
  int64_t oldest_ms = now;
  for (size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (e.stored_ms + e.lifetime_ms < now) return save(e);
    if (e.stored_ms < oldest_ms) {
      oldest_ms = e.stored_ms;
      oldest = i;
    }
  }
  if (entries_.size() >= Capacity()) return save(entries_[oldest]);
  entries_.emplace_back();
  save(entries_.back());
}

size_t DnsCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

DnsCache& SharedDnsCache() {
  static DnsCache* cache = base::FreedAtUnload(new DnsCache("/etc/hosts", 0));  // lives as long as the library
  return *cache;
}

// ---- DNS down --------------------------------------------------------------

void NoteDNSResult(bool success) {
  DownState& s = Down();
  std::lock_guard lock(s.mu);
  if (success) {
    s.first_failure_ms.reset();
    s.down = false;
    return;
  }
  // With the first failure at 0 s, failures before 15 s change nothing, one from 15 s to 25 s sets
  // down, and one after 25 s clears it and forgets the first, so the next failure starts a new
  // count. Time alone changes nothing: the state moves only when a result is noted.
  const int64_t now = base::MonotonicMs();
  if (!s.first_failure_ms) s.first_failure_ms = now;
  const int64_t since = now - *s.first_failure_ms;
  if (since < kDownAfterMs) return;
  if (since <= kDownUntilMs) {
    s.down = true;
  } else {
    s.down = false;
    s.first_failure_ms.reset();
  }
}

bool DNSDown() {
  DownState& s = Down();
  std::lock_guard lock(s.mu);
  return s.down;
}

// A noted success clears both the flag and the first failure, which is all a reset needs.
void ResetDNSDownState() { NoteDNSResult(true); }

// ---- DnsQuery --------------------------------------------------------------

DnsQuery::DnsQuery(DnsQueryOptions options) : options_(std::move(options)) {}

// Takes a copy, so later changes to the shared settings reach this query only when it is called
// again. A refusal leaves an earlier configuration in place.
bool DnsQuery::UseSharedConfig() {
  DnsServerConfig c = DnsConfigSnapshot();
  if (!c.created) return false;
  config_ = std::move(c);
  return true;
}

bool DnsQuery::Query(std::string_view name, uint16_t qtype) { return NetworkQuery(name, qtype); }

// Asks the servers in order and stops at the first accepted reply; true means that a reply came,
// whatever its rcode. Every attempt sends the same id and packet, so a late reply to an earlier
// attempt on the same server still counts.
bool DnsQuery::NetworkQuery(std::string_view name, uint16_t qtype) {
  reply_ = DnsReply{};
  const std::string_view qname = StripTrailingDot(name);
  const uint16_t id = RandomQueryId();
  const base::Result<std::string> packet = BuildDnsQuery(id, qname, qtype);
  if (!packet.ok()) return false;

  std::vector<std::string> servers;
  int32_t attempts = options_.attempts;
  int32_t timeout_s = options_.timeout_seconds;
  // A configuration replaces the server, attempts and time-out of the options even if its own list
  // is empty, in which case the query fails. The starting port still comes from the options.
  if (config_) {
    servers = config_->servers;
    attempts = config_->attempts;
    timeout_s = config_->timeout_seconds;
  } else if (!options_.server.empty()) {
    servers.push_back(options_.server);
  }
  if (servers.empty()) return false;
  attempts = std::max(attempts, 1);
  const int timeout_ms = std::clamp(timeout_s, 1, kMaxTimeoutSeconds) * 1000;

  std::string buffer(kReceiveBufferBytes, '\0');
  uint16_t port = options_.port;
  for (const std::string& entry : servers) {
    ServerAddress server;
    if (!ResolveServerEntry(entry, port, server)) continue;
    const int fd = socket(server.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // A connected datagram socket: the kernel reports an unreachable port
    // at once, and the source check below is kept as well.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&server.addr), server.len) != 0) {
      close(fd);
      continue;
    }
    Exchange result = Exchange::kNoReply;
    // Silence uses up the full time-out, so two silent servers with 3 attempts of 5 s take 30 s. A
    // refusal goes to the next server at once, while a broken reply costs one attempt.
    for (int32_t a = 0; a < attempts; ++a) {
      result = SendAndParse(fd, server, *packet, id, qname, qtype, timeout_ms, limits, buffer, reply_);
      if (result == Exchange::kAccepted || result == Exchange::kRefused) break;
    }
    close(fd);
    if (result == Exchange::kAccepted) return true;
  }
  // SendAndParse reads ignored datagrams into reply_ as well, so it is emptied again before
  // failure is reported.
  reply_ = DnsReply{};
  return false;
}

namespace {

// Questions of one QueryAll on the wire at once: more would overrun the
// receive buffers of a server (and ours) and be dropped unanswered.
constexpr size_t kMaxInFlight = 64;

// The questions of one QueryAll and their state.
class Batch {
 public:
  Batch(const std::vector<DnsQuestion>& questions, std::vector<ServerAddress> servers, int32_t attempts,
        int timeout_ms, const DnsLimits& limits)
      : questions_(questions),
        servers_(std::move(servers)),
        sockets_(servers_.size(), -1),
        attempts_(attempts),
        timeout_(timeout_ms),
        limits_(limits),
        replies_(questions.size()),
        state_(questions.size()) {
    // The ids must differ within the batch, because by_id_ is what leads a datagram back to its
    // question.
    for (size_t i = 0; i < questions.size(); ++i) {
      uint16_t id = RandomQueryId();
      while (by_id_.count(id) != 0) id = RandomQueryId();
      base::Result<std::string> packet = BuildDnsQuery(id, StripTrailingDot(questions[i].name), questions[i].qtype);
      if (!packet.ok() || servers_.empty()) continue;  // never sent: stays unanswered
      by_id_[id] = i;
      state_[i].packet = std::move(*packet);
      ready_.push_back(i);
    }
  }
  ~Batch() {
    for (int fd : sockets_) {
      if (fd >= 0) close(fd);
    }
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Each round sends what there is room for, waits for a datagram or the earliest time-out, reads
  // the sockets and moves overdue questions on. It ends when nothing is waiting or in flight, when
  // poll fails, or at the deadline; whatever is open then stays unanswered.
  void Run(std::chrono::steady_clock::time_point deadline) {
    std::string buffer(kReceiveBufferBytes, '\0');
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return;
      while (in_flight_ < kMaxInFlight && !ready_.empty()) {
        const size_t i = ready_.front();
        // Taken off before Send, which may put the same question back at the end for its next
        // server.
        ready_.pop_front();
        Send(i, now);
      }
      if (in_flight_ == 0 && ready_.empty()) return;
      if (in_flight_ == 0) continue;  // what was ready went to the next server
      auto wake = deadline;
      for (const State& q : state_) {
        if (q.flying) wake = std::min(wake, q.sent + timeout_);
      }
      std::vector<pollfd> fds;
      for (int fd : sockets_) {
        if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
      // The cast to milliseconds rounds down, so one is added to keep poll from returning just
      // short of the time-out.
      const int ready = left > 0 ? poll(fds.data(), fds.size(), static_cast<int>(left) + 1) : 0;
      if (ready < 0 && errno != EINTR) return;
      for (const pollfd& p : fds) {
        if (p.revents != 0) Receive(p.fd, buffer);
      }
      // The sockets have been read before time-outs are judged, so a reply that arrived while the
      // loop was busy still counts.
      now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < state_.size(); ++i) {
        State& q = state_[i];
        if (!q.flying || now < q.sent + timeout_) continue;
        Land(i);
        // Send has already counted this attempt: with 3 allowed, the third time-out moves the
        // question on.
        if (q.attempt < attempts_) {
          ready_.push_back(i);  // another attempt on the same server
        } else {
          NextServer(i);
        }
      }
    }
  }

  // Moves the list out, so it is meant to be called once, after Run.
  std::vector<std::optional<DnsReply>> TakeReplies() { return std::move(replies_); }

 private:
  struct State {
    std::string packet;
    size_t server = 0;
    int32_t attempt = 0;  // attempts made on `server`
    bool flying = false;
    std::chrono::steady_clock::time_point sent;
  };

  // Opens a server's socket at its first use and keeps it for later questions. Send treats -1 like
  // a refusal; after Refused has closed a socket, the next question for that server opens a new
  // one.
  int Socket(size_t server) {
    if (sockets_[server] >= 0) return sockets_[server];
    const ServerAddress& a = servers_[server];
    const int fd = socket(a.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // Connected, as DnsQuery does: an unreachable port is reported at once.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
      close(fd);
      return -1;
    }
    sockets_[server] = fd;
    return fd;
  }

  void Send(size_t i, std::chrono::steady_clock::time_point now) {
    State& q = state_[i];
    const int fd = Socket(q.server);
    if (fd < 0 ||
        (send(fd, q.packet.data(), q.packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(q.packet.size()) &&
         errno == ECONNREFUSED)) {
      // Moves the questions already in flight on this server. Question i is not flying yet, so
      // Refused passes it over and NextServer has to be called for it.
      Refused(q.server);
      NextServer(i);
      return;
    }
    // Any other send failure counts as a datagram lost on the way.
    q.flying = true;
    q.sent = now;
    ++q.attempt;
    ++in_flight_;
  }

  // A second call does nothing. That lets callers land a question without knowing whether it is in
  // flight, and keeps in_flight_ from wrapping below zero.
  void Land(size_t i) {
    if (!state_[i].flying) return;
    state_[i].flying = false;
    --in_flight_;
  }

  // Question `i` goes to the next server, or stays unanswered.
  void NextServer(size_t i) {
    State& q = state_[i];
    Land(i);
    q.attempt = 0;
    // After the last server the question is neither queued nor in flight, so Run no longer waits
    // for it.
    if (++q.server < servers_.size()) ready_.push_back(i);
  }

  // The server refuses: what it holds goes to the next one.
  void Refused(size_t server) {
    // Questions still waiting in ready_ are left alone and will try this server again through a
    // new socket.
    for (size_t i = 0; i < state_.size(); ++i) {
      if (state_[i].flying && state_[i].server == server) NextServer(i);
    }
    // Send also comes here when no socket could be opened, so there may be nothing to close.
    if (sockets_[server] >= 0) close(sockets_[server]);
    sockets_[server] = -1;
  }

  // Reads until the socket is empty, since one wake-up can stand for several datagrams.
  void Receive(int fd, std::string& buffer) {
    for (;;) {
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) {
        Accept(fd, std::string_view(buffer.data(), static_cast<size_t>(n)));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == ECONNREFUSED) {
        // The error names no server, so the owner is found by its descriptor. Refused closes fd,
        // which is why the method returns afterwards and does not read on.
        for (size_t s = 0; s < sockets_.size(); ++s) {
          if (sockets_[s] == fd) Refused(s);
        }
      }
      return;
    }
  }

  // A datagram from the server on `fd`: the reply of the question in
  // flight there with its id and question, or nothing.
  void Accept(int fd, std::string_view dgram) {
    if (dgram.size() < kHeaderBytes || (Load16(dgram, 2) & 0x8000) == 0) return;
    const auto it = by_id_.find(Load16(dgram, 0));
    if (it == by_id_.end()) return;
    const size_t i = it->second;
    State& q = state_[i];
    // Ids stay in the map after an answer, so this test turns away repeated replies, as well as
    // those from a server the question has already left.
    if (!q.flying || sockets_[q.server] != fd) return;
    DnsReply reply;
    bool question_read = false;
    const base::Status parsed = ParseInto(dgram, limits_, reply, question_read);
    const DnsQuestion& question = questions_[i];
    const bool same_question = question_read && reply.question_type == question.qtype &&
                               reply.question_class == kClassIn &&
                               base::EqualsNoCase(reply.question_name, StripTrailingDot(question.name));
    if (!same_question) return;
    if (!parsed.ok()) {
      NextServer(i);  // a reply that cannot be read: the next server is asked
      return;
    }
    Land(i);
    replies_[i] = std::move(reply);
  }

  // Borrowed, like limits_, so the caller's list has to outlive the batch.
  const std::vector<DnsQuestion>& questions_;
  std::vector<ServerAddress> servers_;
  std::vector<int> sockets_;  // by server, opened when first needed
  int32_t attempts_;
  std::chrono::milliseconds timeout_;
  const DnsLimits& limits_;
  std::vector<std::optional<DnsReply>> replies_;
  std::vector<State> state_;
  std::deque<size_t> ready_;  // questions to send next
  // Equals the number of states with flying set. Send raises it and Land lowers it; a change
  // elsewhere would upset the limit and the end of Run.
  size_t in_flight_ = 0;
  std::map<uint16_t, size_t> by_id_;
};

}  // namespace

std::vector<std::optional<DnsReply>> QueryAll(const DnsServerConfig& config, const std::vector<DnsQuestion>& questions,
                                              std::chrono::steady_clock::time_point deadline,
                                              const DnsLimits& limits) {
  std::vector<ServerAddress> servers;
  // The configuration has no port of its own, so entries start from the standard DNS port until
  // one of them names another.
  uint16_t port = 53;
  for (const std::string& entry : config.servers) {
    ServerAddress server;
    if (ResolveServerEntry(entry, port, server)) servers.push_back(server);
  }
  // Entries that could not be resolved are left out by now. Looking them up is not cut short by
  // the deadline, which only Run checks, so a slow host name uses up part of the time for the
  // questions.
  Batch batch(questions, std::move(servers), std::max(config.attempts, 1),
              std::clamp(config.timeout_seconds, 1, kMaxTimeoutSeconds) * 1000, limits);
  batch.Run(deadline);
  return batch.TakeReplies();
}

bool DnsQuery::QueryPTR(std::string_view address) {
  const std::string trimmed = base::Trim(address);
  const std::string reversed = ReverseIPAddress(trimmed);
  if (reversed.empty()) {
    ClearAnswers();
    return false;
  }
  return Query(reversed + (IsIPv6Text(trimmed) ? ".ip6.arpa" : ".in-addr.arpa"), kDnsTypePTR);
}

std::string DnsQuery::GetMX(size_t i) const { return i < reply_.mx_names.size() ? reply_.mx_names[i] : ""; }
uint32_t DnsQuery::GetAddress(size_t i) const { return i < reply_.a.size() ? reply_.a[i] : 0; }
Ipv6Address DnsQuery::GetIPv6(size_t i) const { return i < reply_.aaaa.size() ? reply_.aaaa[i] : Ipv6Address{}; }
std::string DnsQuery::GetText(size_t i) const { return i < reply_.texts.size() ? reply_.texts[i] : ""; }

// ---- DnsQueryCache ---------------------------------------------------------

DnsQueryCache::DnsQueryCache(DnsCache* cache, DnsQueryOptions options) : DnsQuery(std::move(options)), cache_(cache) {}

bool DnsQueryCache::Query(std::string_view name, uint16_t qtype) {
  last_source_ = Source::kNone;
  reply_ = DnsReply{};
  const std::string_view qname = StripTrailingDot(name);
  if (!BuildDnsQuery(0, qname, qtype).ok()) return false;  // an invalid name says nothing about DNS
  DnsCache* list = cache_;
  // The shared cache takes the place of the one given to the constructor when the configuration
  // asks for it. With neither, list is null and the question goes straight to the network.
  if (config() && config()->use_cache && config()->created) list = &SharedDnsCache();
  if (list != nullptr) {
    // An answer from the hosts file leaves the DNS-down state alone, while a cache hit below
    // clears it.
    if (qtype == kDnsTypeA && list->LookupHostsFile(qname, reply_)) {
      last_source_ = Source::kHostsFile;
      return true;
    }
    if (list->Lookup(qname, qtype, reply_)) {
      NoteDNSResult(true);
      last_source_ = Source::kCache;
      return true;
    }
  }
  // While DNS counts as down the network is not tried, but the call is still noted as a failure.
  // Those notes carry the count past 25 s, where NoteDNSResult clears the state and later queries
  // go out again.
  if (DNSDown() || !NetworkQuery(qname, qtype)) {
    NoteDNSResult(false);
    return false;
  }
  // A reply from the network leaves the DNS-down state as it is: only a
  // cache hit clears it, so failures keep counting towards the window.
  if (list != nullptr) list->Store(qname, qtype, reply_);
  last_source_ = Source::kNetwork;
  return true;
}

}  // namespace net
