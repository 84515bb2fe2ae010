/*
 * Evaluates the SPF policy of a sender's domain for one client address, and expands SPF macros.
 * SpfCheck parses the address into a Client, and a Checker derives the domain to ask from the
 * sender or the HELO name. CheckHost fetches that domain's TXT answers and picks the SPF record;
 * EvaluateRecord screens its syntax and walks its terms until one decides. Since "include" and
 * "redirect" lead back into CheckHost, the lookup counters of a Checker run on through nested
 * records, and one object serves one evaluation. ExpandSpfMacros uses the same objects for
 * expansion alone.
 */
#include "antispam/sender/spf.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/host_address.h"
#include "net/dns_config.h"
#include "net/dns_resolver.h"
#include "net/ipv6.h"

namespace antispam {

namespace {

// Turns "example.com." into "example.com". With the dot left on, IsSoundDomain would see an empty
// last label and refuse the name.
std::string TrimDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

// Takes the value as in_addr holds it, without any byte swapping. The buffer starts zeroed, so a
// failed inet_ntop gives an empty text.
std::string Ipv4Text(uint32_t network_order) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = network_order;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Terms that ask DNS, counted over a record and the records it leads to. The eleventh ends the
// evaluation.
constexpr int kMaxQueryingTerms = 10;
// Answers without data that are tolerated; the third one noted ends the evaluation.
constexpr int kMaxVoidLookups = 2;
// Works in two ways: an "mx" with more exchangers than this ends the evaluation, while of a longer
// PTR list only the first ten names are tried.
constexpr size_t kMaxNamesPerTerm = 10;
constexpr int kMaxDepth = 20;
constexpr size_t kMaxDomainLength = 253;

// The client address, parsed once.
struct Client {
  bool v6 = false;
  std::string text;  // dotted IPv4, or the IPv6 text as given
  // In network order. An IPv4 address fills the first four bytes and the rest stay zero;
  // ExpandMacro reads the array for IPv6 only.
  std::array<uint8_t, 16> bytes{};
};

bool ParseClient(std::string_view ip, Client& c) {
  std::string s(ip);
  if (s.rfind("IPv6:", 0) == 0 || s.rfind("ipv6:", 0) == 0) s.erase(0, 5);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    c.text = s;
    std::memcpy(c.bytes.data(), &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  // The prefix of IPv4-mapped addresses. Without this step such a client would count as IPv6, and
  // no "ip4" term or A record could match it.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, kMapped, 12) == 0) {  // an IPv4 client seen through IPv6
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    c.text = Ipv4Text(v4.s_addr);
    std::memcpy(c.bytes.data(), &v4, 4);
    return true;
  }
  c.v6 = true;
  c.text = s;
  std::memcpy(c.bytes.data(), v6.s6_addr, 16);
  return true;
}

// Only one of the two lengths is used, chosen by the family of the client. For an IPv4 client the
// answer must itself parse as IPv4 before it is compared; 32 and 128 ask for the exact address.
bool MatchesAddress(const Client& c, const std::string& answer, int bits4, int bits6) {
  if (c.v6) return net::IPv6InRange(c.text, answer, bits6);
  in_addr a{};
  if (inet_pton(AF_INET, answer.c_str(), &a) != 1) return false;
  return base::InSubnet(c.text, answer, bits4);
}

bool IsAlnum(char ch) { return base::IsAsciiLetter(ch) || base::IsAsciiDigit(ch); }

// strchr also finds the terminating zero of its string, so '\0' has to be ruled out separately.
bool IsDelimiter(char ch) { return std::strchr(".-+,/_=", ch) != nullptr && ch != '\0'; }

bool IsUnreserved(unsigned char ch) {
  return IsAlnum(static_cast<char>(ch)) || ch == '-' || ch == '.' || ch == '_' || ch == '~';
}

// A name over 253 bytes loses labels from the left.
std::string ShortenName(std::string name) {
  // Whole labels go until the rest fits, and the right-hand end, which names the zone, survives. A
  // single label that is too long has no dot to cut at and gives an empty name, which the callers
  // treat as an error.
  while (name.size() > kMaxDomainLength) {
    const size_t dot = name.find('.');
    if (dot == std::string::npos) return {};
    name.erase(0, dot + 1);
  }
  return name;
}

// RFC 7208 4.3: a domain that is not a multi-label name of sound labels.
bool IsSoundDomain(std::string_view d) {
  if (d.empty() || d.size() > kMaxDomainLength || d.find('.') == std::string_view::npos) return false;
  size_t start = 0;
  // The loop also runs with start equal to d.size(), so that a final dot shows as a label of
  // length 0 and is refused. For "example.com" it measures 7 and 3, then start is 12 and it stops.
  while (start <= d.size()) {
    size_t dot = d.find('.', start);
    if (dot == std::string_view::npos) dot = d.size();
    const size_t len = dot - start;
    if (len == 0 || len > 63) return false;
    start = dot + 1;
  }
  return true;
}

// Holds the state of one evaluation. It keeps references to the DNS source and the Client, so both
// must outlive it, and its counters are not reset, so a second check needs a new object.
class Checker {
 public:
  Checker(ScoringDns& dns, const Client& client, std::string_view sender, std::string_view helo)
      : dns_(dns), client_(client), sender_(sender), helo_(helo) {
    // The last "@" is the separator, because a quoted local part may contain one itself.
    size_t at = sender_.rfind('@');
    // A sender without a domain ("joe", "joe@", "") is checked as the HELO
    // identity, postmaster@HELO (RFC 7208 2.3).
    if (at != std::string::npos && at + 1 == sender_.size()) at = std::string::npos;
    local_ = at == std::string::npos ? std::string() : sender_.substr(0, at);
    sender_domain_ = at == std::string::npos ? helo_ : sender_.substr(at + 1);
    if (local_.empty()) local_ = "postmaster";
    if (at == std::string::npos) sender_ = local_ + "@" + sender_domain_;
  }

  const std::string& sender_domain() const { return sender_domain_; }

  // Gives the verdict for one domain, be it the sender's or the target of an "include" or
  // "redirect". Only the domain, and with it %{d}, changes in a nested call; sender, HELO name and
  // client remain those of the message.
  int CheckHost(const std::string& domain_in, int depth) {
    // A backstop: each nested call is preceded by a successful CountLookup, so the limit of ten
    // terms stops a loop of records before this depth is reached.
    if (depth >= kMaxDepth) return kSpfNothing;
    const std::string domain = TrimDot(domain_in);
    if (!IsSoundDomain(domain)) return kSpfNoRecord;
    const DnsAnswers& a = dns_.Ask(domain, net::kDnsTypeTXT);
    // Rcode 2 is a server failure. It is kept apart from "no record", since it says nothing about
    // whether the domain has a policy.
    if (!a.responded || a.rcode == 2) return kSpfNoAnswer;
    if (a.rcode != 0) return kSpfNoRecord;
    const std::string* record = nullptr;
    for (const std::string& text : a.items) {
      // The blank after the version matters: a text starting with "v=spf10" is not an SPF record
      // and is passed over.
      if (base::EqualsNoCase(text, "v=spf1") || base::StartsWithNoCase(text, "v=spf1 ")) {
        if (record != nullptr) return kSpfNothing;  // two records
        record = &text;
      }
    }
    if (record == nullptr) return kSpfNoRecord;
    return EvaluateRecord(*record, domain, depth);
  }

  bool Expand(std::string_view text, const std::string& domain, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
      const char ch = text[i];
      if (ch != '%') {
        out += ch;
        continue;
      }
      if (i + 1 >= text.size()) return false;
      const char next = text[++i];
      if (next == '%') {
        out += '%';
      } else if (next == '_') {
        out += ' ';
      } else if (next == '-') {
        out += "%20";
      } else if (next == '{') {
        const size_t close = text.find('}', i);
        // Here i stands on "{", so close == i + 1 is the empty "%{}". It must be refused because
        // ExpandMacro reads m[0] without a check.
        if (close == std::string_view::npos || close == i + 1) return false;
        std::string part;
        if (!ExpandMacro(text.substr(i + 1, close - i - 1), domain, part)) return false;
        out += part;
        i = close;
      } else {
        return false;
      }
    }
    return true;
  }

 private:
  bool ExpandMacro(std::string_view m, const std::string& domain, std::string& out) {
    const char letter = m[0];
    const bool escape = letter >= 'A' && letter <= 'Z';
    std::string value;
    switch (base::AsciiLower(letter)) {
      case 's': value = sender_; break;
      case 'l': value = local_; break;
      case 'o': value = sender_domain_; break;
      case 'd': value = domain; break;
      case 'h': value = helo_; break;
      case 'v': value = client_.v6 ? "ip6" : "in-addr"; break;
      case 'i':
        if (client_.v6) {
          static constexpr char kHex[] = "0123456789abcdef";
          for (uint8_t b : client_.bytes) {
            value += kHex[b >> 4];
            value += '.';
            value += kHex[b & 15];
            value += '.';
          }
          value.pop_back();
        } else {
          value = client_.text;
        }
        break;
      // The one macro letter that asks DNS.
      case 'p': value = ValidatedName(domain); break;
      default: return false;  // c, r and t belong to explanations only
    }
    size_t pos = 1;
    size_t digits_at = pos;
    while (pos < m.size() && base::IsAsciiDigit(m[pos])) ++pos;
    size_t keep = 0;
    const bool has_count = pos > digits_at;
    if (has_count) {
      const std::string_view digits = m.substr(digits_at, pos - digits_at);
      if (digits.size() > 3) {
        keep = 1000;
      } else {
        // Reached with one to three digits only, so stoi can neither overflow nor throw.
        keep = static_cast<size_t>(std::stoi(std::string(digits)));
      }
      if (keep == 0) return false;
    }
    bool reverse = false;
    if (pos < m.size() && (m[pos] == 'r' || m[pos] == 'R')) {
      reverse = true;
      ++pos;
    }
    std::string delimiters;
    for (; pos < m.size(); ++pos) {
      if (!IsDelimiter(m[pos])) return false;
      delimiters += m[pos];
    }
    // Given delimiters replace the dot and do not add to it: "%{l-}" on "ann-list.x" cuts at the
    // hyphen alone and gives "ann.list.x".
    if (delimiters.empty()) delimiters = ".";
    std::vector<std::string> parts;
    std::string cur;
    for (char ch : value) {
      if (delimiters.find(ch) != std::string::npos) {
        parts.push_back(cur);
        cur.clear();
      } else {
        cur += ch;
      }
    }
    parts.push_back(cur);
    if (reverse) std::reverse(parts.begin(), parts.end());
    // Must follow the reversal, because the count keeps the right-hand parts of the reversed list:
    // "d1r" on mail.example.com yields com, example, mail and keeps "mail". A count not smaller
    // than the list leaves it whole.
    if (has_count && keep < parts.size()) parts.erase(parts.begin(), parts.end() - static_cast<ptrdiff_t>(keep));
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) joined += '.';
      joined += parts[i];
    }
    if (escape) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::string e;
      for (unsigned char ch : joined) {
        if (IsUnreserved(ch)) {
          e += static_cast<char>(ch);
        } else {
          e += '%';
          e += kHex[ch >> 4];
          e += kHex[ch & 15];
        }
      }
      joined = e;
    }
    out = joined;
    return true;
  }

  // The reverse name of the client address, for PTR questions.
  std::string ReverseName() const {
    // ParseClient has already turned a mapped address into IPv4, so such a client is asked about
    // under in-addr.arpa.
    return net::ReverseIPAddress(client_.text) + (client_.v6 ? ".ip6.arpa" : ".in-addr.arpa");
  }

  // Whether `name` has an address record equal to the client address.
  bool NameHasClient(const std::string& name) {
    // The forward half of the PTR check. Whoever runs the reverse zone of an address can enter any
    // name there, so a name counts only when its own address records lead back to the client.
    const DnsAnswers& a = dns_.Ask(name, client_.v6 ? net::kDnsTypeAAAA : net::kDnsTypeA);
    if (!a.HasAnswers()) return false;
    for (const std::string& addr : a.items) {
      if (MatchesAddress(client_, addr, 32, 128)) return true;
    }
    return false;
  }

  // Whether `name` is `target` or lies below it, with a final dot on `name` ignored. The character
  // before the suffix must be a dot: "mail.example.com" is within "example.com", "badexample.com"
  // is not. The size test comes first, as it keeps the subtraction from wrapping.
  static bool NameWithin(std::string_view name, std::string_view target) {
    name = name.empty() || name.back() != '.' ? name : name.substr(0, name.size() - 1);
    if (target.empty()) return false;
    if (base::EqualsNoCase(name, target)) return true;
    return name.size() > target.size() && name[name.size() - target.size() - 1] == '.' &&
           base::EndsWithNoCase(name, target);
  }

  // The PTR names of the client (the first ten) that point back at it and
  // lie within `target`; "unknown" when none.
  std::string ValidatedName(const std::string& target) {
    const DnsAnswers& ptr = dns_.Ask(ReverseName(), net::kDnsTypePTR);
    if (!ptr.HasAnswers()) return "unknown";
    // Copied, so that the loop does not depend on the answer reference while NameHasClient asks
    // further questions.
    const std::vector<std::string> names = ptr.items;
    for (size_t i = 0; i < names.size() && i < kMaxNamesPerTerm; ++i) {
      if (NameWithin(names[i], target) && NameHasClient(names[i])) return TrimDot(names[i]);
    }
    return "unknown";
  }

  // kMatch leaves the verdict to the qualifier of the term, kNoMatch moves on to the next term,
  // and kEnd says that a final code has been stored in `result`.
  enum class Outcome { kMatch, kNoMatch, kEnd };

  // Splits "domain/24//64" into its parts; false on a malformed length.
  static bool SplitCidr(std::string_view value, std::string& domain, int& bits4, int& bits6, bool allow6) {
    // Takes one to three digits without a leading zero, up to max: "0" passes, "08" does not.
    // `out` is written on success only, and when no length is present the caller's default of 32
    // or 128 stays.
    auto number = [](std::string_view s, int max, int& out) {
      if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
      int n = 0;
      for (char ch : s) {
        if (!base::IsAsciiDigit(ch)) return false;
        n = n * 10 + (ch - '0');
      }
      if (n > max) return false;
      out = n;
      return true;
    };
    // The lengths are taken from the right: "/" digits, then "//" digits;
    // any other "/" belongs to the domain ("foo:bar/baz.example.test").
    auto digits_at_end = [](std::string_view s) {
      size_t i = s.size();
      while (i > 0 && base::IsAsciiDigit(s[i - 1])) --i;
      return i;
    };
    domain = std::string(value);
    std::string_view rest = value;
    size_t d = digits_at_end(rest);
    // The double slash has to be tried first, or the single-slash step would read "//64" as an
    // IPv4 length and refuse it. "mail.example.com/24//64" yields 64 here and leaves
    // "mail.example.com/24" for the next step.
    if (d < rest.size() && d >= 2 && rest.substr(d - 2, 2) == "//") {
      if (!allow6 || !number(rest.substr(d), 128, bits6)) return false;
      rest = rest.substr(0, d - 2);
    }
    d = digits_at_end(rest);
    if (d < rest.size() && d >= 1 && rest[d - 1] == '/') {
      if (!number(rest.substr(d), 32, bits4)) return false;
      rest = rest.substr(0, d - 1);
    } else if (!rest.empty() && rest.back() == '/') {
      return false;  // a "/" without a length
    }
    domain = std::string(rest);
    return true;
  }

  // RFC 7208 7.1: a macro-string; "c", "r" and "t" only in explanations.
  static bool MacroStringOk(std::string_view s) {
    // Follows the grammar of Expand and ExpandMacro without computing values, so checking a "%{p}"
    // asks no DNS question. The letters accepted below are the cases of ExpandMacro's switch; a
    // change to one list needs the same change in the other.
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '%') continue;
      if (++i >= s.size()) return false;
      if (s[i] == '%' || s[i] == '_' || s[i] == '-') continue;
      if (s[i] != '{') return false;
      const size_t close = s.find('}', i);
      if (close == std::string_view::npos || close == i + 1) return false;
      const char letter = base::AsciiLower(s[i + 1]);
      if (std::string_view("slodiphv").find(letter) == std::string_view::npos) return false;
      size_t p = i + 2;
      size_t digits = p;
      while (p < close && base::IsAsciiDigit(s[p])) ++p;
      // A count written in zeros is refused, as ExpandMacro refuses a count of 0. No digits at all
      // is fine and keeps all parts.
      if (p > digits && s.substr(digits, p - digits).find_first_not_of('0') == std::string_view::npos) return false;
      if (p < close && (s[p] == 'r' || s[p] == 'R')) ++p;
      for (; p < close; ++p) {
        if (!IsDelimiter(s[p])) return false;
      }
      i = close;
    }
    return true;
  }

  // RFC 7208 4.6.1 and 7.1: a domain-spec ends with a macro or with "."
  // and a top label (letters, digits and inner hyphens, not all digits).
  static bool DomainSpecOk(std::string_view spec) {
    if (spec.empty() || !MacroStringOk(spec)) return false;
    // What a closing macro will yield is not known before expansion; the expanded name is tested
    // later with IsSoundDomain.
    if (spec.back() == '}') return true;
    std::string_view tail = spec;
    // Only the literal text after the last macro can be judged: "%{i}._spf.example.test" leaves
    // "._spf.example.test" with the top label "test", while "%{d}com" leaves "com", has no dot and
    // is refused.
    const size_t macro_end = spec.rfind('}');
    if (macro_end != std::string_view::npos) tail = spec.substr(macro_end + 1);
    if (!tail.empty() && tail.back() == '.') tail.remove_suffix(1);
    const size_t dot = tail.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view top = tail.substr(dot + 1);
    if (top.empty() || top.front() == '-' || top.back() == '-') return false;
    // Becomes true at the first character that is no digit, so "example.123" is refused.
    bool letter = false;
    for (char ch : top) {
      if (!IsAlnum(ch) && ch != '-') return false;
      letter = letter || !base::IsAsciiDigit(ch);
    }
    return letter;
  }

  // The whole record's syntax, checked before any term is evaluated, so an
  // error after a matching term still makes the record unusable.
  static bool RecordSyntaxOk(std::string_view record) {
    bool redirect = false, exp = false;
    for (unsigned char ch : record) {
      if (ch < 32 || ch > 126) return false;
    }
    // The length of "v=spf1", which CheckHost has matched before the record gets here.
    size_t pos = 6;
    while (pos < record.size()) {
      while (pos < record.size() && record[pos] == ' ') ++pos;
      if (pos >= record.size()) break;
      size_t end = record.find(' ', pos);
      if (end == std::string_view::npos) end = record.size();
      std::string_view term = record.substr(pos, end - pos);
      pos = end;
      const bool qualified = std::string_view("+-?~").find(term[0]) != std::string_view::npos;
      if (qualified) term.remove_prefix(1);
      size_t n = 0;
      while (n < term.size() && (IsAlnum(term[n]) || term[n] == '-' || term[n] == '_' || term[n] == '.')) ++n;
      // The test for n == 0 must come first: after a lone "+" the term is empty and term[0] may
      // not be read.
      if (n == 0 || !base::IsAsciiLetter(term[0])) return false;
      const std::string name = base::LowerAscii(term.substr(0, n));
      const char sep = n < term.size() ? term[n] : '\0';
      if (sep == '=') {
        // A qualifier gives a mechanism its verdict; on a modifier, as in "-redirect=example.com",
        // it is an error.
        if (qualified) return false;
        const std::string_view value = term.substr(n + 1);
        if (name == "redirect" || name == "exp") {
          bool& seen = name == "redirect" ? redirect : exp;
          if (seen || !DomainSpecOk(value)) return false;
          seen = true;
        } else if (!MacroStringOk(value)) {
          return false;
        }
        continue;
      }
      if (sep != '\0' && sep != ':' && sep != '/') return false;
      // In "a/24" the slash stays in the value, because SplitCidr needs it to recognise the
      // length. In "a:example.com/24" just the colon is dropped.
      const std::string_view value = sep == ':' ? term.substr(n + 1) : term.substr(n);
      if (sep == ':' && value.empty()) return false;
      std::string domain;
      int b4 = 32, b6 = 128;
      if (name == "all") {
        if (!value.empty()) return false;
      } else if (name == "ip4" || name == "ip6") {
        if (sep != ':') return false;
      } else if (name == "a" || name == "mx") {
        if (!SplitCidr(value, domain, b4, b6, true)) return false;
        if (!domain.empty() && !DomainSpecOk(domain)) return false;
      } else if (name == "include" || name == "exists" || name == "ptr") {
        if (sep == '/') return false;
        // SplitCidr hands back a shorter domain when it has cut off a length, so comparing it with
        // the value finds "include:example.com/24".
        if (!SplitCidr(value, domain, b4, b6, true) || domain != value) return false;  // no CIDR length here
        if (name != "ptr" && value.empty()) return false;
        if (!value.empty() && !DomainSpecOk(value)) return false;
      } else {
        return false;  // an unknown mechanism
      }
    }
    return true;
  }

  // Counts before it compares: ten calls return true and the eleventh returns false.
  bool CountLookup() { return ++lookups_ <= kMaxQueryingTerms; }
  // A void answer is a name that does not exist (rcode 3) or one without records of the type asked
  // for. Silence and other errors are not counted. The return value is false from the third void
  // answer on.
  bool NoteVoid(const DnsAnswers& a) {
    if (a.responded && (a.rcode == 3 || (a.rcode == 0 && a.items.empty()))) return ++voids_ <= kMaxVoidLookups;
    return true;
  }

  // One mechanism; sets `result` when the evaluation ends without a match.
  Outcome Mechanism(const std::string& name, std::string_view raw_value, bool has_value, const std::string& domain,
                    int depth, int& result) {
    auto fail = [&](int code) {
      result = code;
      return Outcome::kEnd;
    };
    if (name == "all") return has_value ? fail(kSpfNothing) : Outcome::kMatch;
    if (name == "ip4" || name == "ip6") {
      const bool six = name == "ip6";
      const size_t slash = raw_value.find('/');
      const std::string net(raw_value.substr(0, slash));
      int bits = six ? 128 : 32;
      if (slash != std::string_view::npos) {
        const std::string_view b = raw_value.substr(slash + 1);
        if (b.empty() || b.size() > 3 || !std::all_of(b.begin(), b.end(), base::IsAsciiDigit) ||
            (b.size() > 1 && b[0] == '0'))
          return fail(kSpfNothing);
        bits = std::stoi(std::string(b));
        if (bits > (six ? 128 : 32)) return fail(kSpfNothing);
      }
      uint8_t buf[16];
      // The network is parsed before the families are compared, so a malformed "ip6" network ends
      // the evaluation for an IPv4 client too.
      if (inet_pton(six ? AF_INET6 : AF_INET, net.c_str(), buf) != 1) return fail(kSpfNothing);
      if (six != client_.v6) return Outcome::kNoMatch;
      const bool in = six ? net::IPv6InRange(client_.text, net, bits) : base::InSubnet(client_.text, net, bits);
      return in ? Outcome::kMatch : Outcome::kNoMatch;
    }
    const bool known = name == "include" || name == "a" || name == "mx" || name == "ptr" || name == "exists";
    if (!known) return fail(kSpfNothing);
    // "all", "ip4" and "ip6" have returned above, so they use up none of the ten lookups.
    if (!CountLookup()) return fail(kSpfNothing);
    std::string spec;
    int bits4 = 32, bits6 = 128;
    const bool cidr = name == "a" || name == "mx";
    if (cidr) {
      if (!SplitCidr(raw_value, spec, bits4, bits6, true)) return fail(kSpfNothing);
    } else {
      spec = std::string(raw_value);
    }
    if ((name == "include" || name == "exists") && spec.empty()) return fail(kSpfNothing);
    // Without a name the term speaks of the current domain: a plain "mx" in the record of
    // example.com asks for the exchangers of example.com.
    std::string target = domain;
    if (!spec.empty()) {
      if (!Expand(spec, domain, target)) return fail(kSpfNothing);
      target = ShortenName(TrimDot(target));
      if (target.empty()) return fail(kSpfNothing);
      // Macros can expand to something that is no domain name. A broken "include" then ends the
      // evaluation, whereas the other mechanisms simply do not match.
      if (!IsSoundDomain(target)) return name == "include" ? fail(kSpfNothing) : Outcome::kNoMatch;
    } else if (has_value) {
      if (!cidr) return fail(kSpfNothing);  // "ptr:" without a name
    }
    const uint16_t address_type = client_.v6 ? net::kDnsTypeAAAA : net::kDnsTypeA;
    if (name == "include") {
      const int r = CheckHost(target, depth + 1);
      if (r == kSpfPass) return Outcome::kMatch;
      // The inner verdict only says whether the term matches, so an included "-all" does not fail
      // the outer record; the walk goes on with the next term.
      if (r == kSpfFail || r == kSpfNeutral || r == kSpfSoftFail) return Outcome::kNoMatch;
      return fail(r);
    }
    if (name == "exists") {
      // Asks for an A record even when the client is IPv6: the question is whether the name
      // exists, and the address in the answer is not compared.
      const DnsAnswers& a = dns_.Ask(target, net::kDnsTypeA);
      if (!a.responded) return fail(kSpfNoAnswer);
      if (!NoteVoid(a)) return fail(kSpfNothing);
      return a.HasAnswers() ? Outcome::kMatch : Outcome::kNoMatch;
    }
    if (name == "a") {
      const DnsAnswers& a = dns_.Ask(target, address_type);
      if (!a.responded) return fail(kSpfNoAnswer);
      if (!NoteVoid(a)) return fail(kSpfNothing);
      if (a.rcode != 0) return Outcome::kNoMatch;
      for (const std::string& addr : a.items) {
        if (MatchesAddress(client_, addr, bits4, bits6)) return Outcome::kMatch;
      }
      return Outcome::kNoMatch;
    }
    if (name == "mx") {
      const DnsAnswers& mx = dns_.Ask(target, net::kDnsTypeMX);
      if (!mx.responded) return fail(kSpfNoAnswer);
      if (!NoteVoid(mx)) return fail(kSpfNothing);
      if (mx.rcode != 0) return Outcome::kNoMatch;
      if (mx.items.size() > kMaxNamesPerTerm) return fail(kSpfNothing);
      // Copied, because the loop asks for the addresses of each host while the list is still being
      // read.
      const std::vector<std::string> exchangers = mx.items;
      for (const std::string& host : exchangers) {
        const DnsAnswers& a = dns_.Ask(host, address_type);
        if (!a.responded) return fail(kSpfNoAnswer);
        // An exchanger whose name gives an error is passed over, so the remaining ones can still
        // match.
        if (a.rcode != 0) continue;
        for (const std::string& addr : a.items) {
          if (MatchesAddress(client_, addr, bits4, bits6)) return Outcome::kMatch;
        }
      }
      return Outcome::kNoMatch;
    }
    // ptr
    const DnsAnswers& ptr = dns_.Ask(ReverseName(), net::kDnsTypePTR);
    // Silence counts as no match here, unlike for "a" and "mx", so trouble in the client's reverse
    // zone does not end the evaluation.
    if (!ptr.responded) return Outcome::kNoMatch;
    if (!ptr.HasAnswers()) return Outcome::kNoMatch;
    const std::vector<std::string> names = ptr.items;
    for (size_t i = 0; i < names.size() && i < kMaxNamesPerTerm; ++i) {
      if (NameWithin(names[i], target) && NameHasClient(names[i])) return Outcome::kMatch;
    }
    return Outcome::kNoMatch;
  }

  int EvaluateRecord(const std::string& record, const std::string& domain, int depth) {
    if (!RecordSyntaxOk(record)) return kSpfNothing;
    int result = kSpfNeutral;
    bool seen_redirect = false, seen_exp = false;
    size_t pos = 6;  // after "v=spf1"
    while (pos < record.size()) {
      while (pos < record.size() && record[pos] == ' ') ++pos;
      if (pos >= record.size()) break;
      size_t end = record.find(' ', pos);
      if (end == std::string::npos) end = record.size();
      std::string_view term = std::string_view(record).substr(pos, end - pos);
      pos = end;
      // A mechanism without a sign counts as "+", so this value stands when the switch finds none.
      int qualifier = kSpfPass;
      bool qualified = true;
      switch (term[0]) {
        case '+': qualifier = kSpfPass; break;
        case '-': qualifier = kSpfFail; break;
        case '?': qualifier = kSpfNeutral; break;
        case '~': qualifier = kSpfSoftFail; break;
        default: qualified = false; break;
      }
      if (qualified) term.remove_prefix(1);
      size_t n = 0;
      while (n < term.size() && (IsAlnum(term[n]) || term[n] == '-' || term[n] == '_' || term[n] == '.')) ++n;
      if (n == 0 || !base::IsAsciiLetter(term[0])) return kSpfNothing;
      const std::string name = base::LowerAscii(term.substr(0, n));
      const char sep = n < term.size() ? term[n] : '\0';
      if (sep == '=') {
        if (qualified) return kSpfNothing;
        const std::string_view value = term.substr(n + 1);
        std::string expanded;
        if (!Expand(value, domain, expanded)) return kSpfNothing;
        if (name == "redirect") {
          if (seen_redirect || value.empty()) return kSpfNothing;
          seen_redirect = true;
          if (!CountLookup()) return kSpfNothing;
          const std::string target = ShortenName(TrimDot(expanded));
          if (target.empty()) return kSpfNothing;
          return CheckHost(target, depth + 1);
        }
        if (name == "exp") {
          if (seen_exp) return kSpfNothing;
          seen_exp = true;
        }
        continue;  // other modifiers are ignored
      }
      std::string_view value;
      bool has_value = false;
      if (sep == ':') {
        value = term.substr(n + 1);
        has_value = true;
      } else if (sep == '/') {
        value = term.substr(n);
      } else if (sep != '\0') {
        return kSpfNothing;
      }
      if (sep == ':' && value.empty()) return kSpfNothing;
      switch (Mechanism(name, value, has_value, domain, depth, result)) {
        case Outcome::kMatch: return qualifier;
        case Outcome::kEnd: return result;
        case Outcome::kNoMatch: break;
      }
    }
    // Mechanism writes `result` only together with kEnd, so when the terms run out it is still
    // kSpfNeutral.
    return result;
  }

  ScoringDns& dns_;
  const Client& client_;
  // Set by the constructor and left alone in nested records, since %{s}, %{l}, %{o} and %{h}
  // describe the message and not the record being read.
  std::string sender_, helo_, local_, sender_domain_;
  // Not reset by CheckHost; otherwise each included record would start with a fresh allowance.
  int lookups_ = 0, voids_ = 0;
};

}  // namespace

// The client must be declared before the checker, which keeps a reference to it. An address that
// does not parse, or a sender and HELO name that yield no domain, gives kSpfNothing without any
// DNS question.
int SpfCheck(ScoringDns& dns, std::string_view ip, std::string_view sender, std::string_view helo) {
  Client client;
  if (!ParseClient(ip, client)) return kSpfNothing;
  Checker checker(dns, client, sender, helo);
  if (checker.sender_domain().empty()) return kSpfNothing;
  return checker.CheckHost(checker.sender_domain(), 0);
}

bool ExpandSpfMacros(ScoringDns& dns, std::string_view text, std::string_view ip, std::string_view sender,
                     std::string_view helo, std::string_view domain, std::string& out) {
  Client client;
  if (!ParseClient(ip, client)) return false;
  Checker checker(dns, client, sender, helo);
  // `domain` supplies %{d} as given and is not checked for soundness. When the address above does
  // not parse, `out` keeps its old content; when the expansion fails, it may hold partial text.
  return checker.Expand(text, std::string(domain), out);
}

}  // namespace antispam
