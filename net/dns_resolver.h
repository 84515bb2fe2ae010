// dns_resolver.h - the system's own DNS stub resolver and its answer cache.
//
// DnsQuery builds one query, sends it over UDP to the configured servers in
// turn and parses the reply into typed lists (MX, A, AAAA and texts) that
// callers read by index. DnsQueryCache adds the process-wide answer cache,
// the hosts file for A look-ups and the "DNS down" state that skips the
// network for a while after repeated failures.
//
//   net::DnsQueryCache q;                 // no cache list of its own
//   q.UseSharedConfig();                  // servers, time-out, cache from the settings
//   if (q.QueryMX("example.com") && q.RCode() == 0 && q.AnswerCount() > 0)
//     for (size_t i = 0; i < q.reply().mx_names.size(); ++i) Use(q.GetMX(i));
//   uint32_t ip = q.QueryA("mail.example.com") ? q.GetAddress(0) : 0;  // network order
//
// Policies for the whole file:
// - Names are byte strings; letter case is ASCII-only. A query name loses
//   one trailing '.'; an empty name, an empty label or a label over 63
//   bytes, or a name over 255 bytes in wire form, fails the query without
//   sending anything.
// - Replies are untrusted input: ParseDnsReply reads within the datagram
//   only, follows compression pointers only backwards (so every name ends)
//   and within DnsLimits; a reply that breaks a rule is rejected whole
//   (except that a reply with the TC flag keeps the whole records it has).
// - A reply is accepted only from the server asked (address and port), with
//   the query's random 16-bit id, the QR bit and the same question; any other
//   datagram is ignored and the wait goes on until the time-out.
// - Time: cache expiry and the "DNS down" window are measured on the
//   injectable monotonic clock (base/clock.h); waits for a datagram use the
//   real monotonic clock with poll.
// - Thread safety: a query object belongs to one thread at a time. The
//   shared cache, its hosts entries and the "DNS down" state are guarded by
//   locks and may be used from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/dns_config.h"
#include "net/ipv6.h"

namespace net {

// Record types the system asks for.
inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypeNS = 2;
inline constexpr uint16_t kDnsTypeMD = 3;
inline constexpr uint16_t kDnsTypeMF = 4;
inline constexpr uint16_t kDnsTypeCNAME = 5;
inline constexpr uint16_t kDnsTypeSOA = 6;
inline constexpr uint16_t kDnsTypePTR = 12;
inline constexpr uint16_t kDnsTypeHINFO = 13;
inline constexpr uint16_t kDnsTypeMX = 15;
inline constexpr uint16_t kDnsTypeTXT = 16;
inline constexpr uint16_t kDnsTypeAAAA = 28;

// The limits of the reply parser. The typed lists keep the first records of
// their kind up to their limit; later ones get the index -1.
struct DnsLimits {
  size_t max_reply_bytes = 65535;  // a longer datagram is rejected
  size_t max_name_bytes = 255;     // text length of a name read from a reply; longer is rejected
  int max_pointer_jumps = 64;      // compression pointers followed while reading one name
  size_t max_a = 51;
  size_t max_mx = 51;
  size_t max_aaaa = 51;
  size_t max_texts = 11;  // TXT, CNAME, PTR and every other type share this list
};

// One record of the answer section.
struct DnsAnswer {
  std::string name;  // owner name, no trailing '.'
  uint16_t type = 0;
  uint16_t klass = 0;
  uint32_t ttl = 0;    // seconds
  int32_t index = -1;  // position in its typed list, -1 when the list was full
};

// A parsed reply. The typed lists keep the order of the answer section.
struct DnsReply {
  uint16_t id = 0;
  uint8_t rcode = 0;  // response code: 0 no error, 3 name error, ...
  uint8_t opcode = 0;
  bool aa = false, tc = false, ra = false;
  uint16_t question_count = 0, answer_count = 0, authority_count = 0, additional_count = 0;
  std::string question_name;  // the first question; '' with type and class 0 when there is none
  uint16_t question_type = 0, question_class = 0;
  std::vector<DnsAnswer> answers;        // answer_count entries
  std::vector<uint16_t> mx_preferences;  // parallel to mx_names
  std::vector<std::string> mx_names;
  std::vector<uint32_t> a;  // IPv4 addresses in network order
  std::vector<Ipv6Address> aaaa;
  // TXT: all character-strings of one record joined, of any length; CNAME,
  // NS, MD, MF, PTR: the target name; SOA: the primary server name; other
  // types: the record data read as a name ('' when it is not one).
  std::vector<std::string> texts;
};

// Parses the DNS reply `datagram` (header, first question, answer section;
// authority and additional records are not read). Returns the reply, or
// kCorrupt with a message when: the datagram is shorter than a header or
// longer than limits.max_reply_bytes; a name runs past the datagram, has a
// label over 63 bytes or a reserved label type, is longer than
// limits.max_name_bytes, points forwards or at itself, or follows more than
// limits.max_pointer_jumps pointers; a record's fixed fields or data run
// past the datagram (tolerated with the TC flag: the whole records read
// stay and answer_count becomes their number); an A record's data is not 4
// bytes, an AAAA record's not 16; the name inside a CNAME, NS, MD, MF, PTR,
// SOA or MX record is bad or leaves the record's data; a TXT record's
// character-strings do not fill its data exactly.
base::Result<DnsReply> ParseDnsReply(std::string_view datagram, const DnsLimits& limits = {});

// The query packet for `name` (one trailing '.' dropped) and `qtype`,
// class IN, with the flags RD and opcode 0. kInvalidArgument for an empty
// name, an empty label, a label over 63 bytes or a name over 255 bytes in
// wire form.
base::Result<std::string> BuildDnsQuery(uint16_t id, std::string_view name, uint16_t qtype);

// The reversed form of an address for reverse and list look-ups, without
// suffix: for a text with ':' the 32 nibbles of the IPv6 address, last
// first, separated by '.' ("" when the text is no IPv6 address); for any
// other text its '.'-separated labels in reverse order ("192.0.2.1" ->
// "1.2.0.192").
std::string ReverseIPAddress(std::string_view address);

// The answer cache: replies by lower-case name and type, at most a set
// number of entries (the oldest is overwritten), and the hosts file entries
// for A look-ups, read once on first use. Thread-safe.
class DnsCache {
 public:
  // `hosts_file` is read on the first A look-up. `max_entries` 0 follows the
  // cache size setting (DnsCacheSize) at each store.
  explicit DnsCache(std::string hosts_file = "/etc/hosts", int32_t max_entries = 0);
  DnsCache(const DnsCache&) = delete;
  DnsCache& operator=(const DnsCache&) = delete;

  // A hosts file entry whose name equals `name` exactly (case-sensitive),
  // the first in file order: true and `out` holds one A answer with TTL 0;
  // false and `out` untouched when there is none. Hosts entries never
  // expire. Lines are "address name [aliases] [# comment]"; only the first
  // name counts, and lines whose address is not a dotted IPv4 address are
  // skipped. A missing file gives no entries and is not read again.
  bool LookupHostsFile(std::string_view name, DnsReply& out);

  // The stored reply for `name` (compared in lower case) and `qtype` when it
  // has not expired: true and `out` holds it with every TTL reduced by the
  // whole seconds since storing (0 when nothing would remain); false and
  // `out` untouched otherwise.
  bool Lookup(std::string_view name, uint16_t qtype, DnsReply& out);

  // Stores `reply` for `name` and `qtype`, living for the TTL of its first
  // answer (60 seconds when it has none): into the entry of the same name
  // and type, else into an expired entry, else a new one, else (when the
  // cache is full) over the entry stored earliest.
  void Store(std::string_view name, uint16_t qtype, const DnsReply& reply);

  size_t size() const;  // stored entries, hosts entries not counted

 private:
  struct Entry {
    std::string name;
    uint16_t type = 0;
    int64_t stored_ms = 0;  // monotonic
    int64_t lifetime_ms = 0;
    DnsReply reply;
  };
  void LoadHostsFileLocked();
  size_t Capacity() const;

  mutable std::mutex mu_;
  std::string hosts_file_;
  int32_t max_entries_;
  bool hosts_loaded_ = false;
  std::vector<Entry> hosts_;
  std::vector<Entry> entries_;
};

// The process-wide cache (hosts file "/etc/hosts", size from the settings).
DnsCache& SharedDnsCache();

// The "DNS down" state. A success clears it. Failures: the first one starts
// the window; up to 15 s after it nothing changes, from 15 s to 25 s DNS
// counts as down, later the state is cleared (and the next failure starts
// a new window). Thread-safe.
void NoteDNSResult(bool success);
bool DNSDown();
void ResetDNSDownState();

// How one query object reaches its server when no configuration is set.
struct DnsQueryOptions {
  std::string server;           // an entry as in the server list; '' = none
  uint16_t port = 53;           // used when an entry names no port
  int32_t timeout_seconds = 5;  // per reply; below 1 counts as 1
  int32_t attempts = 1;         // sends per server; below 1 counts as 1
};

// One question of a batch asked side by side.
struct DnsQuestion {
  std::string name;  // one trailing '.' is dropped
  uint16_t qtype = 0;
};

// Asks every question of `questions` side by side over the network, with
// the servers, attempts and time-out of `config` as DnsQuery::Query uses
// them for each question (the servers in turn, each up to its attempts,
// each attempt waiting up to the time-out): up to 64 questions are on the
// wire at once, a question that ends makes room for the next, so they
// share their waits, and no wait runs past `deadline`. Replies are
// accepted as DnsQuery::Query accepts them (the server asked, the id of
// the question, the QR bit, the same question; a reply that ParseDnsReply
// rejects, or a refusal, leaves that question to the next server). No
// cache, hosts file or "DNS down" state is consulted. Returns one entry
// per question, in order: the reply (any response code), or nullopt when
// the name is invalid (nothing is sent), no server is configured, or no
// acceptable reply came by the deadline.
std::vector<std::optional<DnsReply>> QueryAll(const DnsServerConfig& config, const std::vector<DnsQuestion>& questions,
                                              std::chrono::steady_clock::time_point deadline,
                                              const DnsLimits& limits = {});

// One network query at a time; the readers see the last reply.
class DnsQuery {
 public:
  explicit DnsQuery(DnsQueryOptions options = {});
  virtual ~DnsQuery() = default;

  // Uses `config` (its servers in order, attempts, time-out) instead of the
  // options' server.
  void SetConfig(const DnsServerConfig& config) { config_ = config; }
  // Uses a snapshot of the shared configuration; false (and no change) when
  // it has not been created yet.
  bool UseSharedConfig();

  // Asks for `name` and `qtype`: the servers in order, each up to its
  // attempts (below 1 counts as 1), each attempt waiting up to the time-out
  // (clamped to 1..600 s) for an acceptable reply. A server that refuses
  // (an ICMP port unreachable) or sends a reply with the right id and
  // question that ParseDnsReply rejects is left at once for the next one.
  // A port given in an entry is the default for the later entries of this
  // query. True when a reply was accepted (any response code; test RCode
  // and AnswerCount). False when the name is invalid, no server is
  // configured, or no server gave an acceptable reply; the readers then see
  // no answers.
  virtual bool Query(std::string_view name, uint16_t qtype);

  bool QueryMX(std::string_view name) { return Query(name, kDnsTypeMX); }
  bool QueryA(std::string_view name) { return Query(name, kDnsTypeA); }
  bool QueryAAAA(std::string_view name) { return Query(name, kDnsTypeAAAA); }
  bool QueryCNAME(std::string_view name) { return Query(name, kDnsTypeCNAME); }
  bool QueryNS(std::string_view name) { return Query(name, kDnsTypeNS); }
  bool QueryMD(std::string_view name) { return Query(name, kDnsTypeMD); }
  bool QueryMF(std::string_view name) { return Query(name, kDnsTypeMF); }
  bool QuerySOA(std::string_view name) { return Query(name, kDnsTypeSOA); }
  bool QueryHINFO(std::string_view name) { return Query(name, kDnsTypeHINFO); }
  bool QueryTXT(std::string_view name) { return Query(name, kDnsTypeTXT); }
  // The PTR record of an address text: "d.c.b.a.in-addr.arpa" for IPv4, the
  // 32 reversed nibbles + ".ip6.arpa" for a text with ':' (false without
  // sending when that text is no IPv6 address).
  bool QueryPTR(std::string_view address);

  uint8_t RCode() const { return reply_.rcode; }
  size_t AnswerCount() const { return reply_.answers.size(); }
  // The i-th entry of a typed list; '' / 0 / all zeros when out of range.
  std::string GetMX(size_t i) const;
  uint32_t GetAddress(size_t i) const;  // network order
  Ipv6Address GetIPv6(size_t i) const;
  std::string GetText(size_t i) const;
  const DnsReply& reply() const { return reply_; }
  // Forgets the answers (the readers see none).
  void ClearAnswers() { reply_ = DnsReply{}; }

  DnsLimits limits;

 protected:
  // The network road: the servers in turn, each up to its attempts.
  bool NetworkQuery(std::string_view name, uint16_t qtype);
  const std::optional<DnsServerConfig>& config() const { return config_; }
  DnsReply reply_;

 private:
  DnsQueryOptions options_;
  std::optional<DnsServerConfig> config_;
};

// A query that goes through the answer cache, the hosts file (A only) and
// the "DNS down" state before the network.
class DnsQueryCache : public DnsQuery {
 public:
  // `cache` (not owned, may be null) is used unless a configuration with
  // the cache switched on supplies the shared one.
  explicit DnsQueryCache(DnsCache* cache = nullptr, DnsQueryOptions options = {});

  // As DnsQuery::Query, and: with a cache, an A query found in the hosts
  // file or any query found unexpired in the cache is answered from there
  // (a cache hit clears "DNS down"); while DNS is down the network is not
  // asked and the result is false. A network failure is noted towards
  // "DNS down"; an accepted reply is stored in the cache and leaves the
  // "DNS down" state as it was.
  bool Query(std::string_view name, uint16_t qtype) override;

  // Where the last true result came from.
  enum class Source { kNone, kHostsFile, kCache, kNetwork };
  Source last_source() const { return last_source_; }

 private:
  DnsCache* cache_;
  Source last_source_ = Source::kNone;
};

}  // namespace net
