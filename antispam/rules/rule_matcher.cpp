#include "antispam/rules/rule_matcher.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include "base/expressions/regex.h"

#if MAILSUITE_HYPERSCAN
#include <hs/hs.h>
#endif

namespace antispam {
namespace {

// Positions kept of one factor: longer runs help no more.
constexpr size_t kFactorCap = 32;
// Factors an alternation may offer before it says nothing.
constexpr size_t kMaxFactors = 64;
// A requirement worth less than about two bytes (two letters in either
// case) is met by nearly every text: the pattern is always searched.
constexpr double kMinBits = 14;
// Repeats in the expressions for Hyperscan: counts up to kMaxCountedRepeat
// stay as written; a larger or open one becomes "at least
// min(count, kMaxCountedMin)".
constexpr int64_t kMaxCountedRepeat = 4;
constexpr uint32_t kMaxCountedMin = 4;
// Nesting of groups read before the reader gives up (PCRE2's own default
// is 250).
constexpr int kMaxDepth = 200;

double Bits(const ByteSet& s) {
  const size_t n = s.count();
  return n == 0 ? 8.0 : std::log2(256.0 / static_cast<double>(n));
}

double Bits(const Factor& f) {
  double bits = 0;
  for (const ByteSet& s : f) bits += Bits(s);
  return bits;
}

// What a requirement is worth: its weakest factor (0 when there is none).
double Quality(const std::vector<Factor>& any) {
  if (any.empty()) return 0;
  double q = 1e9;
  for (const Factor& f : any) q = std::min(q, Bits(f));
  return q;
}

// The window of at most kFactorCap positions of `f` that is worth most.
Factor Trim(Factor f) {
  if (f.size() <= kFactorCap) return f;
  size_t best_at = 0;
  double best = -1, sum = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    sum += Bits(f[i]);
    if (i >= kFactorCap) sum -= Bits(f[i - kFactorCap]);
    if (i + 1 >= kFactorCap && sum > best) best = sum, best_at = i + 1 - kFactorCap;
  }
  return Factor(f.begin() + static_cast<std::ptrdiff_t>(best_at),
                f.begin() + static_cast<std::ptrdiff_t>(best_at + kFactorCap));
}

Factor Join(const Factor& a, const Factor& b) {
  Factor out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Factor FirstPositions(Factor f) {
  if (f.size() > kFactorCap) f.resize(kFactorCap);
  return f;
}

Factor LastPositions(const Factor& f) {
  if (f.size() <= kFactorCap) return f;
  return Factor(f.end() - static_cast<std::ptrdiff_t>(kFactorCap), f.end());
}

// Hyperscan expressions (bytes only) of anything and of any character.
constexpr std::string_view kAnyString = "[\\x00-\\xff]*";
constexpr std::string_view kAnyByte = "[\\x00-\\xff]";
constexpr std::string_view kAnyUtf8Char = "[\\x00-\\xff]{1,4}";
// The bytes after the first of a UTF-8 character.
constexpr std::string_view kContinuation = "[\\x80-\\xbf]{0,3}";
constexpr std::string_view kMultiByteChar = "[\\xc0-\\xff][\\x80-\\xbf]{1,3}";
// Alternations cost Hyperscan more than classes: "k" with KELVIN SIGN
// (e2 84 aa) and "s" with LONG S (c5 bf) are written as classes with
// optional bytes, which match those and a little more.
constexpr std::string_view kCaselessK = "[\\x4b\\x6b\\xe2]\\x84?\\xaa?";
constexpr std::string_view kCaselessS = "[\\x53\\x73\\xc5]\\xbf?";

// A byte as an expression: an ASCII letter or digit as itself (the
// expressions are long enough as it is), any other as "\xHH".
void AppendByte(std::string& out, uint32_t b) {
  if ((b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z')) {
    out.push_back(static_cast<char>(b));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\x").push_back(kHex[(b >> 4) & 15]);
  out.push_back(kHex[b & 15]);
}

// The members of `s` as the ranges of a class, without the brackets.
std::string ClassRanges(const ByteSet& s) {
  std::string out;
  for (uint32_t b = 0; b < 256; ++b) {
    if (!s.test(b)) continue;
    uint32_t e = b;
    while (e + 1 < 256 && s.test(e + 1)) ++e;
    AppendByte(out, b);
    if (e > b) out.push_back('-'), AppendByte(out, e);
    b = e;
  }
  return out;
}

// One position as an expression: the byte, or a class of bytes (or of the
// bytes it leaves out, when that is shorter).
std::string ClassText(const ByteSet& s) {
  std::string out;
  if (s.count() == 1) {
    for (uint32_t b = 0; b < 256; ++b) {
      if (s.test(b)) AppendByte(out, b);
    }
    return out;
  }
  const std::string members = ClassRanges(s);
  const std::string others = s.all() ? std::string() : ClassRanges(~s);
  if (!s.all() && others.size() < members.size()) return "[^" + others + "]";
  return "[" + members + "]";
}

// What is known of the strings a piece of a pattern matches.
struct Summary {
  bool exact = true;         // every match is `seq`, position for position
  Factor seq;                // exact only
  Factor prefix, suffix;     // inexact only: every match begins / ends with these
  std::vector<Factor> any;   // every match contains one of these (empty: unknown)
  std::vector<int64_t> any_reach;  // per factor of `any`: how far from the start it ends at most
  // A Hyperscan expression of bytes that matches every match of the piece
  // (and maybe more): assertions left out, characters as their bytes.
  std::string hs;
  // The bytes the longest match of the piece consumes; kUnbounded when
  // there is no bound.
  int64_t longest = 0;
  // A piece that matches one character, of bytes among `char_bytes`: its
  // repeats are written as repeats of those bytes (simpler for Hyperscan
  // than repeats of a group, and no narrower).
  bool one_char = false;
  ByteSet char_bytes;

  const Factor& Prefix() const { return exact ? seq : prefix; }
  const Factor& Suffix() const { return exact ? seq : suffix; }
};

Summary Empty() { return Summary{}; }

int64_t AddLengths(int64_t a, int64_t b) { return a < 0 || b < 0 ? kUnbounded : a + b; }

// Strings of which nothing is known for factors, of at most `longest`
// bytes; `hs` matches them all.
Summary Opaque(std::string_view hs = kAnyString, int64_t longest = kUnbounded) {
  Summary s;
  s.exact = false;
  s.hs = std::string(hs);
  s.longest = longest;
  return s;
}

Summary OneByte(const ByteSet& set) {
  Summary s;
  s.seq.push_back(set);
  s.hs = ClassText(set);
  s.longest = 1;
  s.one_char = true;
  s.char_bytes = set;
  return s;
}

// One character of at most `longest` bytes, each of them in `bytes`.
Summary OneChar(std::string_view hs, int64_t longest, const ByteSet& bytes) {
  Summary s = Opaque(hs, longest);
  s.one_char = true;
  s.char_bytes = bytes;
  return s;
}

ByteSet ByteRange(uint32_t lo, uint32_t hi) {
  ByteSet s;
  for (uint32_t b = lo; b <= hi; ++b) s.set(b);
  return s;
}

// Factors one of which every match holds, each with the farthest its end
// may lie from the start of the match (kUnbounded: no bound).
struct Placed {
  std::vector<Factor> factors;
  std::vector<int64_t> reach;
};

// `p` for a piece that starts at most `by` bytes into the match.
Placed Shifted(Placed p, int64_t by) {
  for (int64_t& r : p.reach) r = AddLengths(r, by);
  return p;
}

// Whether `b` tells more than `a`: the stronger factors, or, when
// `reach_first`, factors worth a scan whose every place tells where matches
// may start (each has a reach) before any that do not.
bool Prefer(const Placed& b, const Placed& a, bool reach_first) {
  const double qa = Quality(a.factors), qb = Quality(b.factors);
  auto placed = [](const Placed& p, double q) {
    return q >= kMinBits && std::all_of(p.reach.begin(), p.reach.end(), [](int64_t r) { return r >= 0; });
  };
  const bool pa = reach_first && placed(a, qa), pb = reach_first && placed(b, qb);
  if (pa != pb) return pb;
  return qb > qa;
}

// The best of what `s` tells: its OR of factors, its prefix or its suffix.
// A prefix ends at most its length into the match, a suffix at its end.
Placed Best(const Summary& s, bool reach_first) {
  Placed best{s.any, s.any_reach};
  const Factor* ends[] = {&s.Prefix(), &s.Suffix()};
  const int64_t reach[] = {static_cast<int64_t>(s.Prefix().size()), s.longest};
  for (size_t k = 0; k < 2; ++k) {
    if (ends[k]->empty()) continue;
    Placed one{{Trim(*ends[k])}, {reach[k]}};
    if (Prefer(one, best, reach_first)) best = std::move(one);
  }
  if (Quality(best.factors) <= 0) best = {};
  return best;
}

Placed Better(Placed a, Placed b, bool reach_first) { return Prefer(b, a, reach_first) ? std::move(b) : std::move(a); }

// `reach_first` in the functions below: as for Prefer.
Summary Concat(const Summary& a, const Summary& b, bool reach_first) {
  Summary r;
  r.exact = a.exact && b.exact && a.seq.size() + b.seq.size() <= kFactorCap;
  if (r.exact) {
    r.seq = Join(a.seq, b.seq);
  } else {
    r.prefix = a.exact ? FirstPositions(Join(a.seq, b.Prefix())) : a.prefix;
    r.suffix = b.exact ? LastPositions(Join(a.Suffix(), b.seq)) : b.suffix;
  }
  // `b` starts at most a.longest bytes into the match.
  Placed any = Better(Best(a, reach_first), Shifted(Best(b, reach_first), a.longest), reach_first);
  const Factor joined = Join(a.Suffix(), b.Prefix());
  if (!joined.empty()) {
    any = Better(std::move(any), {{Trim(joined)}, {AddLengths(a.longest, static_cast<int64_t>(b.Prefix().size()))}},
                 reach_first);
  }
  r.any = std::move(any.factors);
  r.any_reach = std::move(any.reach);
  r.hs = a.hs + b.hs;
  r.longest = AddLengths(a.longest, b.longest);
  return r;
}

Summary Alternation(const std::vector<Summary>& alts, bool reach_first) {
  if (alts.size() == 1) return alts[0];
  Summary r;
  r.hs = "(?:";
  for (const Summary& s : alts) {
    r.hs.append(s.hs).push_back('|');
    r.longest = s.longest < 0 || r.longest < 0 ? kUnbounded : std::max(r.longest, s.longest);
  }
  r.hs.back() = ')';
  r.exact = std::all_of(alts.begin(), alts.end(),
                        [&](const Summary& s) { return s.exact && s.seq.size() == alts[0].seq.size(); });
  if (r.exact) {
    r.seq = alts[0].seq;
    for (const Summary& s : alts) {
      for (size_t i = 0; i < s.seq.size(); ++i) r.seq[i] |= s.seq[i];
    }
  } else {
    size_t p = SIZE_MAX, q = SIZE_MAX;
    for (const Summary& s : alts) p = std::min(p, s.Prefix().size()), q = std::min(q, s.Suffix().size());
    r.prefix.assign(p, ByteSet());
    r.suffix.assign(q, ByteSet());
    for (const Summary& s : alts) {
      for (size_t i = 0; i < p; ++i) r.prefix[i] |= s.Prefix()[i];
      const Factor& suf = s.Suffix();
      for (size_t i = 0; i < q; ++i) r.suffix[i] |= suf[suf.size() - q + i];
    }
  }
  // Every match is a match of one alternative, so it holds one of the
  // factors of that alternative, as far into the match as there.
  for (const Summary& s : alts) {
    Placed b = Best(s, reach_first);
    if (b.factors.empty()) {
      r.any.clear();
      r.any_reach.clear();
      break;
    }
    for (size_t k = 0; k < b.factors.size(); ++k) {
      const auto at = std::find(r.any.begin(), r.any.end(), b.factors[k]);
      if (at == r.any.end()) {
        r.any.push_back(std::move(b.factors[k]));
        r.any_reach.push_back(b.reach[k]);
      } else {
        int64_t& reach = r.any_reach[static_cast<size_t>(at - r.any.begin())];
        reach = reach < 0 || b.reach[k] < 0 ? kUnbounded : std::max(reach, b.reach[k]);
      }
    }
    if (r.any.size() > kMaxFactors) {
      r.any.clear();
      r.any_reach.clear();
      break;
    }
  }
  return r;
}

// `a` repeated at least `min` and at most `max` (-1: no bound) times.
Summary Repeat(const Summary& a, uint32_t min, int64_t max, bool reach_first) {
  if (max == 0) return Empty();
  if (a.exact && a.seq.empty()) return Empty();
  // Large counted repeats cost Hyperscan much to compile and little
  // precision when they go: "X{100}" is searched as "X{4,}", which
  // matches more.
  // A character of several bytes repeated: its bytes repeated, at least
  // one and at most `longest` of them a character.
  const bool bytes = a.one_char && a.longest > 1;
  uint32_t hs_min = min;
  int64_t hs_max = bytes && max >= 0 ? max * a.longest : max;
  // The bytes of repeated characters go unbounded: counted repeats of a
  // class cost Hyperscan most of the time it takes to compile.
  if (bytes || hs_max < 0 || hs_max > kMaxCountedRepeat) hs_min = std::min(min, kMaxCountedMin), hs_max = -1;
  std::string hs = bytes ? ClassText(a.char_bytes) : "(?:" + a.hs + ")";
  if (hs_min == 0 && hs_max < 0) hs += "*";
  else if (hs_min == 1 && hs_max < 0) hs += "+";
  else if (hs_min == 0 && hs_max == 1) hs += "?";
  else hs += "{" + std::to_string(hs_min) + (hs_max == hs_min ? "" : "," + (hs_max < 0 ? "" : std::to_string(hs_max))) + "}";
  // At most 65535 copies (Braces) of a piece the pattern spells out: no
  // overflow.
  const int64_t longest = a.longest == 0 ? 0 : (max < 0 || a.longest < 0 ? kUnbounded : a.longest * max);
  if (min == 0) return Opaque(hs, longest);
  Summary r;
  r.hs = std::move(hs);
  r.longest = longest;
  // The first copy holds one of a's factors, as far into the match as in a.
  Placed first = Best(a, reach_first);
  r.any = std::move(first.factors);
  r.any_reach = std::move(first.reach);
  if (!a.exact) {
    r.exact = false;
    r.prefix = a.prefix;
    r.suffix = a.suffix;
    return r;
  }
  // min copies of an exact piece, as many as the cap holds.
  Factor copies;
  for (uint32_t i = 0; i < min && copies.size() < 2 * kFactorCap; ++i) copies = Join(copies, a.seq);
  if (max == min && copies.size() <= kFactorCap) {
    r.seq = std::move(copies);
    return r;
  }
  r.exact = false;
  r.prefix = FirstPositions(copies);
  r.suffix = LastPositions(copies);
  return r;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? true : IsDigit(static_cast<char>(c)); }
bool IsAsciiLetter(uint32_t c) { return c < 128 && (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

void AddRange(ByteSet& set, uint32_t lo, uint32_t hi) {
  for (uint32_t c = lo; c <= hi && c < 256; ++c) set.set(c);
}

ByteSet Digits() {
  ByteSet s;
  AddRange(s, '0', '9');
  return s;
}
ByteSet WordChars() {
  ByteSet s = Digits();
  AddRange(s, 'a', 'z');
  AddRange(s, 'A', 'Z');
  s.set('_');
  return s;
}
ByteSet Spaces() {
  ByteSet s;
  AddRange(s, 9, 13);
  s.set(' ');
  return s;
}

// The POSIX class `name` of "[[:name:]]" as PCRE2 has it without UCP:
// ASCII only.
std::optional<ByteSet> PosixClass(std::string_view name) {
  ByteSet s;
  if (name == "alpha") AddRange(s, 'a', 'z'), AddRange(s, 'A', 'Z');
  else if (name == "digit") s = Digits();
  else if (name == "alnum") s = WordChars(), s.reset('_');
  else if (name == "space") s = Spaces();
  else if (name == "upper") AddRange(s, 'A', 'Z');
  else if (name == "lower") AddRange(s, 'a', 'z');
  else if (name == "word") s = WordChars();
  else if (name == "xdigit") s = Digits(), AddRange(s, 'a', 'f'), AddRange(s, 'A', 'F');
  else if (name == "blank") s.set(' '), s.set('\t');
  else if (name == "punct") {
    for (uint32_t c = 33; c < 127; ++c) {
      if (!IsAlnum(static_cast<unsigned char>(c))) s.set(c);
    }
  } else {
    return std::nullopt;  // the others are rare in rules: not worth the risk of a wrong set
  }
  return s;
}

void AppendUtf8(Factor& out, uint32_t cp) {
  unsigned char b[4];
  size_t n = 0;
  if (cp < 0x80) {
    b[n++] = static_cast<unsigned char>(cp);
  } else if (cp < 0x800) {
    b[n++] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    b[n++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    b[n++] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    b[n++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    b[n++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else {
    b[n++] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    b[n++] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    b[n++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    b[n++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  }
  for (size_t i = 0; i < n; ++i) {
    ByteSet s;
    s.set(b[i]);
    out.push_back(s);
  }
}

// Reads a pattern in PCRE2's syntax for what its matches must contain.
// Any construct it does not know sets `failed`: the caller then knows
// nothing of the pattern. Only what changes which strings can match is
// modelled; zero-width items (anchors, lookarounds) match the empty string.
class PatternReader {
 public:
  PatternReader(std::string_view p, bool utf, bool reach_first) : p_(p), utf_(utf), reach_first_(reach_first) {}

  PatternPrefilter Read(bool caseless) {
    Summary whole = Branches(caseless, 0);
    if (failed_ || at_ != p_.size()) return {};
    PatternPrefilter out;
    Placed best = Best(whole, reach_first_);
    out.factors = std::move(best.factors);
    out.reach = std::move(best.reach);
    if (Quality(out.factors) < kMinBits) out.factors.clear(), out.reach.clear();
    out.expression = std::move(whole.hs);
    return out;
  }

 private:
  bool End() const { return at_ >= p_.size(); }
  char Peek(size_t ahead = 0) const { return at_ + ahead < p_.size() ? p_[at_ + ahead] : '\0'; }
  Summary Fail() {
    failed_ = true;
    return Opaque();
  }

  // One character of the pattern: a UTF-8 sequence in UTF mode, else a
  // byte. nullopt (and failed) when the sequence is broken.
  std::optional<uint32_t> NextChar() {
    const auto lead = static_cast<unsigned char>(p_[at_++]);
    if (!utf_ || lead < 0x80) return lead;
    size_t more = 0;
    uint32_t cp = 0;
    if ((lead & 0xE0) == 0xC0) more = 1, cp = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0) more = 2, cp = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0) more = 3, cp = lead & 0x07;
    else return FailChar();
    for (size_t i = 0; i < more; ++i) {
      if (End() || (static_cast<unsigned char>(p_[at_]) & 0xC0) != 0x80) return FailChar();
      cp = (cp << 6) | (static_cast<unsigned char>(p_[at_++]) & 0x3F);
    }
    return cp;
  }
  std::optional<uint32_t> FailChar() {
    failed_ = true;
    return std::nullopt;
  }

  // The character `cp` as the pattern matches it.
  Summary Char(uint32_t cp, bool caseless) {
    if (!utf_ && cp > 0xFF) return Fail();
    if (utf_ && cp > 0x10FFFF) return Fail();
    if (caseless && IsAsciiLetter(cp)) {
      // In UTF-8 mode "k" and "s" also match KELVIN SIGN and LONG S.
      const uint32_t lower = cp | 0x20;
      if (utf_ && lower == 'k') return OneChar(kCaselessK, 3, CharBytesOf("Kk\xe2\x84\xaa"));
      if (utf_ && lower == 's') return OneChar(kCaselessS, 2, CharBytesOf("Ss\xc5\xbf"));
      ByteSet s;
      s.set(lower);
      s.set(lower & ~0x20u);
      return OneByte(s);
    }
    if (utf_ && cp >= 0x80) {
      if (caseless) return OneChar(kAnyUtf8Char, 4, ~ByteSet());  // other cases are other bytes
      Summary s;
      AppendUtf8(s.seq, cp);
      for (const ByteSet& b : s.seq) s.hs += ClassText(b), s.char_bytes |= b;
      s.longest = static_cast<int64_t>(s.seq.size());
      s.one_char = true;
      return s;
    }
    ByteSet s;
    s.set(cp);
    return OneByte(s);
  }

  // Up to `max_digits` digits of `base` at the reader; the value.
  uint32_t Number(int base, size_t max_digits) {
    uint32_t v = 0;
    for (size_t n = 0; n < max_digits && !End(); ++n) {
      const int d = base == 16 ? HexValue(Peek()) : (Peek() >= '0' && Peek() < '0' + base ? Peek() - '0' : -1);
      if (d < 0) break;
      v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
      if (v > 0x10FFFF) v = 0x110000;  // too large either way
      ++at_;
    }
    return v;
  }

  // The character of an escape that stands for one ("\n", "\x41",
  // "\x{263a}", "\0", "\cA", "\." ...), with the reader after it; nullopt
  // when the escape is not one of those (the reader stays at its letter).
  std::optional<uint32_t> EscapedChar() {
    const char c = Peek();
    switch (c) {
      case 'n': ++at_; return '\n';
      case 'r': ++at_; return '\r';
      case 't': ++at_; return '\t';
      case 'f': ++at_; return '\f';
      case 'e': ++at_; return 0x1B;
      case 'a': ++at_; return 0x07;
      case '0': ++at_; return Number(8, 2);
      case 'x': {
        ++at_;
        if (Peek() != '{') return Number(16, 2);
        ++at_;
        const size_t start = at_;
        const uint32_t v = Number(16, 8);
        if (at_ == start || Peek() != '}') return FailChar();
        ++at_;
        return v;
      }
      case 'c': {
        ++at_;
        const auto x = static_cast<unsigned char>(Peek());
        if (End() || x < 32 || x > 126) return FailChar();
        ++at_;
        return static_cast<uint32_t>((x >= 'a' && x <= 'z' ? x - 32 : x) ^ 0x40);
      }
      default: break;
    }
    if (IsAlnum(static_cast<unsigned char>(c))) return std::nullopt;
    return NextChar();  // an escaped sign is itself
  }

  // An escape outside a class, after its backslash.
  Summary Escape(bool caseless) {
    if (End()) return Fail();
    const char c = Peek();
    switch (c) {
      case 'd': ++at_; return OneByte(Digits());
      case 'w': ++at_; return OneByte(WordChars());
      case 's': ++at_; return OneByte(Spaces());
      case 'b': case 'B': case 'A': case 'z': case 'Z': case 'G': case 'K': ++at_; return Empty();
      case 'D': ++at_; return NotIn(Digits());
      case 'W': ++at_; return NotIn(WordChars());
      case 'S': ++at_; return NotIn(Spaces());
      case 'h':
      case 'H':
      case 'v':
      case 'V': ++at_; return AnyOneChar();
      case 'R': case 'X': ++at_; return Opaque();  // a line end of two characters, a cluster of many
      case 'N': ++at_; return Peek() == '{' ? Fail() : AnyOneChar();
      case 'p': case 'P':
        ++at_;
        if (Peek() == '{') {
          const size_t close = p_.find('}', at_);
          if (close == std::string_view::npos) return Fail();
          at_ = close + 1;
        } else {
          if (End()) return Fail();
          ++at_;
        }
        return AnyOneChar();
      default: break;
    }
    if (c >= '1' && c <= '9') {
      // A backreference (or an octal character): anything. Its digits
      // all go, which at worst also hides literal digits after it.
      while (IsDigit(Peek())) ++at_;
      return Opaque();
    }
    const std::optional<uint32_t> ch = EscapedChar();
    if (failed_) return Opaque();
    if (!ch) return Fail();  // \g, \k, \o, \Q handled by the caller, and letters PCRE2 refuses
    return Char(*ch, caseless);
  }

  // A class "[...]" after its "[".
  Summary Class(bool caseless) {
    bool negated = false;
    if (Peek() == '^') negated = true, ++at_;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    ByteSet sets;             // members from \d, \w, \s, their negations and POSIX classes
    bool multi_byte = false;  // a member of several bytes (UTF-8 mode)
    bool first = true;
    for (;;) {
      if (End()) return Fail();
      if (Peek() == ']' && !first) {
        ++at_;
        break;
      }
      first = false;
      if (Peek() == '[' && (Peek(1) == ':' || Peek(1) == '.' || Peek(1) == '=')) {
        if (Peek(1) != ':') return Fail();
        const size_t close = p_.find(":]", at_ + 2);
        if (close == std::string_view::npos) return Fail();
        const std::optional<ByteSet> posix = PosixClass(p_.substr(at_ + 2, close - at_ - 2));
        if (!posix) return Fail();
        sets |= *posix;
        at_ = close + 2;
        if (Peek() == '-' && Peek(1) != ']') return Fail();
        continue;
      }
      std::optional<uint32_t> lo = ClassChar(sets, multi_byte);
      if (failed_) return Opaque();
      if (!lo) {
        if (Peek() == '-' && Peek(1) != ']') return Fail();  // "[\d-z]"
        continue;
      }
      uint32_t hi = *lo;
      if (Peek() == '-' && Peek(1) != ']' && !(at_ + 1 >= p_.size())) {
        ++at_;
        if (Peek() == '[') return Fail();
        const std::optional<uint32_t> end = ClassChar(sets, multi_byte);
        if (failed_ || !end || *end < *lo) return Fail();
        hi = *end;
      }
      ranges.emplace_back(*lo, hi);
    }
    ByteSet set = sets;
    for (const auto& [lo, hi] : ranges) {
      if (!utf_ && hi > 0xFF) return Fail();
      if (utf_ && hi >= 0x80) multi_byte = true;
      AddRange(set, lo, utf_ ? std::min<uint32_t>(hi, 0x7F) : hi);
    }
    if (caseless) {
      for (uint32_t c = 'a'; c <= 'z'; ++c) {
        if (set.test(c) || set.test(c & ~0x20u)) set.set(c), set.set(c & ~0x20u);
      }
      // KELVIN SIGN and LONG S are the other cases of "k" and "s"; the
      // other way round those two letters stand for them.
      if (utf_ && (set.test('k') || set.test('s'))) multi_byte = true;
      // (A negated class excludes them all the same: what it leaves
      // must not shrink.)
      if (utf_ && multi_byte && !negated) set.set('k'), set.set('K'), set.set('s'), set.set('S');
    }
    if (negated) {
      // Any character but the members: in UTF-8 mode also any character
      // of several bytes, whatever the class holds beyond ASCII.
      return NotIn(set);
    }
    if (set.none() && !multi_byte) return Fail();
    if (!multi_byte) return OneByte(set);
    if (set.none()) return OneChar(kMultiByteChar, 4, ByteRange(0x80, 0xFF));
    // The ASCII members, or the first byte of a longer character and the
    // rest of it.
    for (uint32_t b = 0xC0; b < 256; ++b) set.set(b);
    return OneChar(ClassText(set) + std::string(kContinuation), 4, set | ByteRange(0x80, 0xBF));
  }

  // One character not in `set` (of ASCII members in UTF-8 mode).
  Summary NotIn(const ByteSet& set) {
    const ByteSet others = ~set;
    if (!utf_) return others.none() ? Fail() : OneByte(others);
    return OneChar(ClassText(others) + std::string(kContinuation), 4, others | ByteRange(0x80, 0xBF));
  }

  // The characters not in `set` as class members: in UTF-8 mode the ASCII
  // ones, and those of several bytes.
  ByteSet Others(const ByteSet& set, bool& multi_byte) const {
    ByteSet others = ~set;
    if (utf_) {
      for (uint32_t b = 0x80; b < 256; ++b) others.reset(b);
      multi_byte = true;
    }
    return others;
  }

  std::string_view AnyChar() const { return utf_ ? kAnyUtf8Char : kAnyByte; }
  // Any one character.
  Summary AnyOneChar() const { return OneChar(AnyChar(), utf_ ? 4 : 1, ~ByteSet()); }
  static ByteSet CharBytesOf(std::string_view bytes) {
    ByteSet s;
    for (const char c : bytes) s.set(static_cast<unsigned char>(c));
    return s;
  }

  // One member of a class: the character, or nullopt after adding a set
  // escape (\d, \w, \s and their negations) to `sets` (and setting
  // `multi_byte` when it holds characters of several bytes). Fails on
  // anything else.
  std::optional<uint32_t> ClassChar(ByteSet& sets, bool& multi_byte) {
    if (End()) return FailChar();
    if (Peek() != '\\') return NextChar();
    ++at_;
    if (End()) return FailChar();
    switch (Peek()) {
      case 'd': ++at_; sets |= Digits(); return std::nullopt;
      case 'w': ++at_; sets |= WordChars(); return std::nullopt;
      case 's': ++at_; sets |= Spaces(); return std::nullopt;
      case 'D': ++at_; sets |= Others(Digits(), multi_byte); return std::nullopt;
      case 'W': ++at_; sets |= Others(WordChars(), multi_byte); return std::nullopt;
      case 'S': ++at_; sets |= Others(Spaces(), multi_byte); return std::nullopt;
      case 'b': ++at_; return 0x08;
      default: break;
    }
    const std::optional<uint32_t> ch = EscapedChar();
    if (!ch) return FailChar();
    return ch;
  }

  // A quantifier "{n}", "{n,}" or "{n,m}" at the reader: true with the
  // bounds and the reader after it. False when "{" starts no quantifier
  // (a literal "{"); fails where PCRE2 versions read it differently.
  bool Braces(uint32_t& min, int64_t& max) {
    size_t i = at_ + 1;
    auto digits = [&](uint32_t& v) {
      const size_t start = i;
      v = 0;
      while (i < p_.size() && IsDigit(p_[i]) && i - start < 6) v = v * 10 + static_cast<uint32_t>(p_[i++] - '0');
      return i > start;
    };
    uint32_t lo = 0, hi = 0;
    if (digits(lo)) {
      if (i < p_.size() && p_[i] == '}') {
        at_ = i + 1, min = lo, max = lo;
        return lo <= 65535 || Failed();
      }
      if (i < p_.size() && p_[i] == ',') {
        ++i;
        if (i < p_.size() && p_[i] == '}') {
          at_ = i + 1, min = lo, max = -1;
          return lo <= 65535 || Failed();
        }
        if (digits(hi) && i < p_.size() && p_[i] == '}' && hi >= lo) {
          at_ = i + 1, min = lo, max = hi;
          return hi <= 65535 || Failed();
        }
      }
      return Failed();
    }
    const char next = i < p_.size() ? p_[i] : '\0';
    if (next == ',' || next == ' ') return Failed();  // "{,n}" and "{ 1}" are quantifiers in later PCRE2
    return false;
  }
  bool Failed() {
    failed_ = true;
    return true;
  }

  // A group after its "(": the summary of what it matches, or nullopt
  // when it is an option setting, which changes `caseless` for the rest
  // of the enclosing group.
  std::optional<Summary> Group(bool& caseless, int depth) {
    if (Peek() == '*') return Fail();  // verbs and (*UTF) and the like
    if (Peek() != '?') return Inner(caseless, depth, false);
    ++at_;
    const char c = Peek();
    switch (c) {
      case '#': {
        const size_t close = p_.find(')', at_);
        if (close == std::string_view::npos) return Fail();
        at_ = close + 1;
        return std::nullopt;
      }
      case ':': case '>': case '|': ++at_; return Inner(caseless, depth, false);
      case '=': case '!': ++at_; return Inner(caseless, depth, true);
      case '<':
        ++at_;
        if (Peek() == '=' || Peek() == '!') {
          ++at_;
          return Inner(caseless, depth, true);
        }
        return NamedGroup('>', caseless, depth);
      case 'P':
        ++at_;
        if (Peek() != '<') return Fail();
        ++at_;
        return NamedGroup('>', caseless, depth);
      case '\'': ++at_; return NamedGroup('\'', caseless, depth);
      default: break;
    }
    // Options: (?i) (?-i) (?^) (?i:...) with the letters that do not
    // change what the reader models.
    bool on = true, set = caseless;
    if (Peek() == '^') set = false, ++at_;
    for (;;) {
      if (End()) return Fail();
      const char o = p_[at_++];
      if (o == ')') {
        caseless = set;
        return std::nullopt;
      }
      if (o == ':') return Inner(set, depth, false);
      if (o == '-' && on) on = false;
      else if (o == 'i') set = on;
      else if (o != 'm' && o != 's' && o != 'n' && o != 'U' && o != 'J') return Fail();
    }
  }

  Summary NamedGroup(char close, bool caseless, int depth) {
    while (!End() && (IsAlnum(static_cast<unsigned char>(Peek())) || Peek() == '_')) ++at_;
    if (Peek() != close) return Fail();
    ++at_;
    return Inner(caseless, depth, false);
  }

  // The branches of a group up to its ")"; a lookaround matches the empty
  // string whatever it holds.
  Summary Inner(bool caseless, int depth, bool zero_width) {
    Summary s = Branches(caseless, depth + 1);
    if (failed_ || Peek() != ')') return Fail();
    ++at_;
    return zero_width ? Empty() : s;
  }

  // Alternatives up to the end of the pattern or a ")" (not taken).
  Summary Branches(bool caseless, int depth) {
    if (depth > kMaxDepth) return Fail();
    std::vector<Summary> alts;
    Summary cur = Empty();
    std::optional<Summary> last;  // the item a quantifier would repeat
    bool quoting = false;         // inside \Q...\E
    auto flush = [&] {
      if (last) cur = Concat(cur, *last, reach_first_);
      last.reset();
    };
    while (!End() && !failed_) {
      if (quoting) {
        if (Peek() == '\\' && Peek(1) == 'E') {
          at_ += 2;
          quoting = false;
          continue;
        }
        flush();
        const std::optional<uint32_t> ch = NextChar();
        if (ch) last = Char(*ch, caseless);
        continue;
      }
      const char c = Peek();
      if (c == ')') break;
      if (c == '|') {
        ++at_;
        flush();
        alts.push_back(std::move(cur));
        cur = Empty();
        continue;
      }
      uint32_t min = 0;
      int64_t max = -1;
      bool quantifier = true;
      if (c == '*') ++at_, min = 0, max = -1;
      else if (c == '+') ++at_, min = 1, max = -1;
      else if (c == '?') ++at_, min = 0, max = 1;
      else if (c == '{') quantifier = Braces(min, max);
      else quantifier = false;
      if (failed_) break;
      if (quantifier) {
        if (!last) return Fail();
        last = Repeat(*last, min, max, reach_first_);
        if (Peek() == '?' || Peek() == '+') ++at_;  // lazy or possessive: the same strings or fewer
        if (Peek() == '*' || Peek() == '+' || Peek() == '?' || Peek() == '{') return Fail();
        flush();
        continue;
      }
      flush();
      ++at_;
      switch (c) {
        case '.': last = AnyOneChar(); break;
        case '^': case '$': last = Empty(); break;
        case '[': last = Class(caseless); break;
        case '(': last = Group(caseless, depth); break;
        case '\\':
          if (Peek() == 'Q') {
            ++at_;
            quoting = true;
          } else if (Peek() == 'E') {
            ++at_;
          } else if (Peek() == 'g' || Peek() == 'k' || Peek() == 'o') {
            return Fail();
          } else {
            last = Escape(caseless);
          }
          break;
        default: {
          --at_;
          const std::optional<uint32_t> ch = NextChar();
          if (ch) last = Char(*ch, caseless);
          break;
        }
      }
    }
    if (failed_) return Opaque();
    flush();
    alts.push_back(std::move(cur));
    return Alternation(alts, reach_first_);
  }

  std::string_view p_;
  bool utf_;
  bool reach_first_;
  size_t at_ = 0;
  bool failed_ = false;
};

}  // namespace

// The compiled databases, what their pattern ids stand for, and the
// scratch spaces of the scans.
struct MatcherDatabases {
  struct Entry {
    uint32_t group = 0;
    std::vector<uint32_t> rules;
    // The bytes of the factor whose every place the scan reports; 0 for a
    // pattern's expression or a factor reported once (its first place is
    // all the scan reports).
    uint32_t factor_length = 0;
    std::vector<int64_t> reach;  // per rule of `rules`: the factor's reach in its pattern
  };
  struct Database {
    MatchText text = MatchText::kBody;
    std::vector<Entry> entries;  // by pattern id
#if MAILSUITE_HYPERSCAN
    hs_database_t* db = nullptr;
#endif
  };
  std::vector<Database> dbs;
#if MAILSUITE_HYPERSCAN
  hs_scratch_t* prototype = nullptr;
  std::mutex mu;
  std::vector<hs_scratch_t*> pool;  // scratch spaces of ended states

  ~MatcherDatabases() {
    for (hs_scratch_t* s : pool) hs_free_scratch(s);
    hs_free_scratch(prototype);
    for (Database& d : dbs) hs_free_database(d.db);
  }
#endif
};

// What Build and Deserialize both derive from the rules' groups and the
// databases' entries.
struct MatcherTables {
  // Fills group_dbs_, factors_of_ and prefiltered_ of `m`, whose group_,
  // group tables and databases are set: a rule has places to tell only
  // when every pattern id of its own is a factor whose places are reported.
  static void Finish(RuleMatcher& m) {
    const size_t rules = m.group_.size();
    m.group_dbs_.assign(m.group_text_.size(), {});
    m.factors_of_.assign(rules, {});
    std::vector<uint8_t> unplaced(rules, 0);
    const std::vector<MatcherDatabases::Database>& dbs = m.db_->dbs;
    for (uint32_t k = 0; k < dbs.size(); ++k) {
      for (uint32_t id = 0; id < dbs[k].entries.size(); ++id) {
        const MatcherDatabases::Entry& e = dbs[k].entries[id];
        std::vector<uint32_t>& of_group = m.group_dbs_[e.group];
        if (of_group.empty() || of_group.back() != k) of_group.push_back(k);
        for (size_t i = 0; i < e.rules.size(); ++i) {
          if (e.factor_length > 0) {
            m.factors_of_[e.rules[i]].push_back({k, id, e.reach[i]});
          } else {
            unplaced[e.rules[i]] = 1;
          }
        }
      }
    }
    for (size_t r = 0; r < rules; ++r) {
      if (unplaced[r] != 0 || m.group_[r] == RuleMatcher::kNoGroup) m.factors_of_[r].clear();
    }
    m.prefiltered_ = static_cast<size_t>(
        std::count_if(m.group_.begin(), m.group_.end(), [](uint32_t g) { return g != RuleMatcher::kNoGroup; }));
  }
};

PatternPrefilter ReadPattern(std::string_view pattern, int flags, bool utf, bool reach_first) {
  PatternReader reader(pattern, utf, reach_first);
  return reader.Read((flags & base::kRegexCaseless) != 0);
}

std::vector<Factor> RequiredFactors(std::string_view pattern, int flags, bool utf) {
  return ReadPattern(pattern, flags, utf).factors;
}

bool FactorOccurs(const Factor& factor, std::string_view text) {
  if (factor.empty()) return true;
  if (factor.size() > text.size()) return false;
  for (size_t at = 0; at + factor.size() <= text.size(); ++at) {
    size_t i = 0;
    while (i < factor.size() && factor[i].test(static_cast<unsigned char>(text[at + i]))) ++i;
    if (i == factor.size()) return true;
  }
  return false;
}

RuleMatcher::RuleMatcher() = default;
RuleMatcher::~RuleMatcher() = default;

bool RuleMatcher::active() const {
#if MAILSUITE_HYPERSCAN
  return db_ != nullptr && db_->prototype != nullptr;
#else
  return false;
#endif
}

size_t RuleMatcher::databases() const { return db_ == nullptr ? 0 : db_->dbs.size(); }

std::string RuleMatcher::CompilerIdentity() {
#if MAILSUITE_HYPERSCAN
  hs_platform_info_t platform{};
  if (hs_valid_platform() != HS_SUCCESS || hs_populate_platform(&platform) != HS_SUCCESS) return {};
  return std::string(hs_version()) + " tune " + std::to_string(platform.tune) + " features " +
         std::to_string(platform.cpu_features);
#else
  return {};
#endif
}

#if MAILSUITE_HYPERSCAN
namespace {

// A pattern's own expression longer than this costs Hyperscan more to
// compile (a second or more for the longest of Debian's rules) than its
// searches cost PCRE2: such a pattern is always searched.
constexpr size_t kMaxExpression = 500;

// A factor as an expression.
std::string FactorExpression(const Factor& f) {
  std::string out;
  for (const ByteSet& s : f) out += ClassText(s);
  return out;
}

// Whether `f` stands at nearly every place of ordinary text: each of its
// positions takes at least half of the letters (as "[a-z]{5}" does). The
// places of such a factor are too many to tell where a match may start,
// and reporting each of them costs the scan more than the rest of it.
bool MatchesMostText(const Factor& f) {
  constexpr size_t kHalfTheLetters = 13;
  return std::all_of(f.begin(), f.end(), [](const ByteSet& s) {
    size_t letters = 0;
    for (char c = 'a'; c <= 'z'; ++c) letters += s.test(static_cast<unsigned char>(c)) ? 1 : 0;
    return letters >= kHalfTheLetters;
  });
}

// Whether Hyperscan takes `expression` with `flags` on its own.
bool HyperscanTakes(const std::string& expression, unsigned flags) {
  hs_expr_info_t* info = nullptr;
  hs_compile_error_t* error = nullptr;
  // An expression that matches the empty string would match every text:
  // Hyperscan reports no empty matches, so such a rule is always searched.
  const bool ok =
      hs_expression_info(expression.c_str(), flags, &info, &error) == HS_SUCCESS && info != nullptr && info->min_width > 0;
  std::free(info);
  hs_free_compile_error(error);
  return ok;
}

// What a scan looks for on behalf of one rule: its factors (cheap to
// compile, found at the speed of a literal search), or, for a pattern
// without factors, the pattern's own expression (as a prefilter: Hyperscan
// may widen it further). A rule with neither, or whose choice Hyperscan
// refused, is always searched.
struct Choice {
  struct Expression {
    std::string text;
    unsigned flags = 0;
    uint32_t factor_length = 0;  // a factor's bytes whose places are reported; 0 otherwise
    int64_t reach = kUnbounded;  // a factor's reach (PatternPrefilter::reach)
  };
  std::vector<Expression> expressions;  // empty: always searched
  bool own_expression = false;           // the pattern's expression, not factors
};

// Compiles `db` from the choices of `rules` (all of its text); a rule whose
// expression Hyperscan refuses loses its choice (it is always searched).
// `db` has no database when none of them is left.
void CompileDatabase(MatcherDatabases::Database& db, const std::vector<uint32_t>& rules, std::vector<Choice>& choices,
                     const std::vector<uint32_t>& group_of) {
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    db.entries.clear();
    std::map<std::pair<uint32_t, std::string>, uint32_t> ids;  // (group, expression) -> id
    std::vector<const char*> exprs;
    std::vector<unsigned> flags;
    for (uint32_t r : rules) {
      for (const Choice::Expression& e : choices[r].expressions) {
        auto [it, fresh] = ids.emplace(std::make_pair(group_of[r], e.text), static_cast<uint32_t>(exprs.size()));
        if (fresh) {
          db.entries.push_back({group_of[r], {}, e.factor_length, {}});
          exprs.push_back(it->first.second.c_str());
          flags.push_back(e.flags);
        }
        db.entries[it->second].rules.push_back(r);
        db.entries[it->second].reach.push_back(e.reach);
      }
    }
    if (exprs.empty()) return;
    std::vector<unsigned> hs_ids(exprs.size());
    for (size_t i = 0; i < hs_ids.size(); ++i) hs_ids[i] = static_cast<unsigned>(i);
    hs_compile_error_t* error = nullptr;
    if (hs_compile_multi(exprs.data(), flags.data(), hs_ids.data(), static_cast<unsigned>(exprs.size()), HS_MODE_BLOCK,
                         nullptr, &db.db, &error) == HS_SUCCESS) {
      return;
    }
    const int bad = error != nullptr ? error->expression : -1;
    hs_free_compile_error(error);
    db.db = nullptr;
    if (bad < 0 || static_cast<size_t>(bad) >= exprs.size()) break;
    for (uint32_t r : db.entries[static_cast<size_t>(bad)].rules) choices[r].expressions.clear();
  }
  // No database: every rule of it is always searched.
  db.entries.clear();
  for (uint32_t r : rules) choices[r].expressions.clear();
}

// The choice for pattern `p`.
Choice ChooseFor(const MatcherPattern& p) {
  // The places of factors tell where to search a long text; in a header
  // or a link the search costs less than their reports.
  const bool long_text = p.text == MatchText::kBody || p.text == MatchText::kRawBody || p.text == MatchText::kFull;
  PatternPrefilter read = ReadPattern(p.source, p.flags, p.utf, long_text);
  Choice c;
  // Every place of a factor is reported (a rule's matches start near
  // them); a pattern's expression reports its first match only.
  for (size_t k = 0; k < read.factors.size(); ++k) {
    // The places of a factor without a reach, or of one found nearly
    // everywhere, tell no more than its first one: Hyperscan reports that
    // alone.
    const bool places = long_text && read.reach[k] >= 0 && !MatchesMostText(read.factors[k]);
    c.expressions.push_back({FactorExpression(read.factors[k]), places ? 0u : HS_FLAG_SINGLEMATCH,
                             places ? static_cast<uint32_t>(read.factors[k].size()) : 0u, read.reach[k]});
  }
  if (!c.expressions.empty() && std::all_of(c.expressions.begin(), c.expressions.end(), [](const Choice::Expression& e) {
        return HyperscanTakes(e.text, e.flags);
      })) {
    return c;
  }
  c.expressions.clear();
  if (!read.expression.empty() && read.expression.size() <= kMaxExpression) {
    Choice::Expression e{std::move(read.expression), HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH};
    if (HyperscanTakes(e.text, e.flags)) {
      c.expressions.push_back(std::move(e));
      c.own_expression = true;
    }
  }
  return c;
}

}  // namespace
#endif

std::shared_ptr<const RuleMatcher> RuleMatcher::Build(std::span<const MatcherPattern> patterns) {
  std::shared_ptr<RuleMatcher> m(new RuleMatcher());
  m->group_.assign(patterns.size(), kNoGroup);
  m->factors_of_.assign(patterns.size(), {});
#if MAILSUITE_HYPERSCAN
  if (hs_valid_platform() != HS_SUCCESS) return m;
  m->db_ = std::make_unique<MatcherDatabases>();
  MatcherDatabases& dbs = *m->db_;
  // Groups: one per text, one per header asked.
  std::map<std::pair<MatchText, std::string>, uint32_t> groups;
  std::vector<Choice> choices(patterns.size());
  std::vector<uint32_t> group_of(patterns.size(), kNoGroup);
  std::array<std::vector<uint32_t>, kMatchTexts> factor_rules, expression_rules;
  for (size_t i = 0; i < patterns.size(); ++i) {
    const MatcherPattern& p = patterns[i];
    if (!p.pattern || !p.prefilter) continue;
    choices[i] = ChooseFor(p);
    if (choices[i].expressions.empty()) continue;
    const std::string header = p.text == MatchText::kHeader ? p.header : std::string();
    auto [g, added] = groups.emplace(std::make_pair(p.text, header), static_cast<uint32_t>(m->group_text_.size()));
    if (added) {
      m->group_text_.push_back(p.text);
      m->group_header_.push_back(header);
    }
    group_of[i] = g->second;
    const size_t t = static_cast<size_t>(p.text);
    (choices[i].own_expression ? expression_rules[t] : factor_rules[t]).push_back(static_cast<uint32_t>(i));
  }
  for (size_t t = 0; t < kMatchTexts; ++t) {
    // The factors of the text in one database; the expressions a few at a
    // time, those of one group together (a header's scan then passes over
    // the databases of other headers).
    std::vector<std::vector<uint32_t>> parts;
    if (!factor_rules[t].empty()) parts.push_back(factor_rules[t]);
    std::vector<uint32_t>& own = expression_rules[t];
    std::stable_sort(own.begin(), own.end(), [&](uint32_t a, uint32_t b) { return group_of[a] < group_of[b]; });
    for (size_t at = 0; at < own.size(); at += kExpressionsPerDatabase) {
      parts.emplace_back(own.begin() + static_cast<std::ptrdiff_t>(at),
                         own.begin() + static_cast<std::ptrdiff_t>(std::min(own.size(), at + kExpressionsPerDatabase)));
    }
    for (const std::vector<uint32_t>& rules : parts) {
      MatcherDatabases::Database db;
      db.text = static_cast<MatchText>(t);
      CompileDatabase(db, rules, choices, group_of);
      if (db.db != nullptr && hs_alloc_scratch(db.db, &dbs.prototype) != HS_SUCCESS) {
        hs_free_database(db.db);
        db.db = nullptr;
        db.entries.clear();
        for (uint32_t r : rules) choices[r].expressions.clear();
      }
      if (db.db != nullptr) dbs.dbs.push_back(std::move(db));
    }
  }
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (!choices[i].expressions.empty()) m->group_[i] = group_of[i];
  }
  MatcherTables::Finish(*m);
#endif
  return m;
}

#if MAILSUITE_HYPERSCAN
namespace {

// Little-endian fields of the serialized matcher.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutBytes(std::string& out, std::string_view bytes) {
  PutU64(out, bytes.size());
  out.append(bytes);
}

// Reads the fields PutU32 and its kin wrote; any read past the end fails
// the reader for good (every later read fails too).
class FieldReader {
 public:
  explicit FieldReader(std::string_view bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && at_ == bytes_.size(); }
  size_t left() const { return ok_ ? bytes_.size() - at_ : 0; }
  uint64_t Le(int width) {
    if (!ok_ || left() < static_cast<size_t>(width)) return Fail();
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= uint64_t{static_cast<unsigned char>(bytes_[at_ + static_cast<size_t>(i)])} << (8 * i);
    at_ += static_cast<size_t>(width);
    return v;
  }
  uint32_t U32() { return static_cast<uint32_t>(Le(4)); }
  int64_t I64() { return static_cast<int64_t>(Le(8)); }
  // A count of items of at least `item_bytes` each: it fails when the
  // bytes left cannot hold that many (so no count makes a large allocation).
  uint32_t Count(size_t item_bytes) {
    const uint32_t n = U32();
    if (ok_ && item_bytes > 0 && n > left() / item_bytes) return static_cast<uint32_t>(Fail());
    return n;
  }
  std::string_view Bytes() {
    const uint64_t n = Le(8);
    if (!ok_ || n > left()) {
      Fail();
      return {};
    }
    const std::string_view v = bytes_.substr(at_, static_cast<size_t>(n));
    at_ += static_cast<size_t>(n);
    return v;
  }
  uint64_t Fail() {
    ok_ = false;
    return 0;
  }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

// The fewest bytes an entry's rule and an entry take in the bytes.
constexpr size_t kRuleBytes = 4 + 8;
constexpr size_t kEntryBytes = 4 + 4 + 4;
constexpr size_t kDatabaseBytes = 4 + 4 + 8;
constexpr size_t kGroupBytes = 4 + 8;

}  // namespace
#endif

bool RuleMatcher::Serialize(std::string& out) const {
  out.clear();
#if MAILSUITE_HYPERSCAN
  if (!active() || db_->dbs.empty()) return false;
  PutU32(out, static_cast<uint32_t>(group_.size()));
  PutU32(out, static_cast<uint32_t>(group_text_.size()));
  for (size_t g = 0; g < group_text_.size(); ++g) {
    PutU32(out, static_cast<uint32_t>(group_text_[g]));
    PutBytes(out, group_header_[g]);
  }
  for (uint32_t g : group_) PutU32(out, g);
  PutU32(out, static_cast<uint32_t>(db_->dbs.size()));
  for (const MatcherDatabases::Database& d : db_->dbs) {
    PutU32(out, static_cast<uint32_t>(d.text));
    PutU32(out, static_cast<uint32_t>(d.entries.size()));
    for (const MatcherDatabases::Entry& e : d.entries) {
      PutU32(out, e.group);
      PutU32(out, e.factor_length);
      PutU32(out, static_cast<uint32_t>(e.rules.size()));
      for (size_t i = 0; i < e.rules.size(); ++i) {
        PutU32(out, e.rules[i]);
        PutU64(out, static_cast<uint64_t>(e.reach[i]));
      }
    }
    char* bytes = nullptr;
    size_t length = 0;
    if (hs_serialize_database(d.db, &bytes, &length) != HS_SUCCESS) {
      out.clear();
      return false;
    }
    PutBytes(out, std::string_view(bytes, length));
    std::free(bytes);
  }
  return true;
#else
  return false;
#endif
}

std::shared_ptr<const RuleMatcher> RuleMatcher::Deserialize(std::string_view bytes,
                                                            std::span<const MatcherPattern> patterns) {
#if MAILSUITE_HYPERSCAN
  if (hs_valid_platform() != HS_SUCCESS) return nullptr;
  FieldReader in(bytes);
  std::shared_ptr<RuleMatcher> m(new RuleMatcher());
  m->db_ = std::make_unique<MatcherDatabases>();
  const size_t rules = patterns.size();
  if (in.U32() != rules || !in.ok()) return nullptr;
  const uint32_t groups = in.Count(kGroupBytes);
  for (uint32_t g = 0; g < groups && in.ok(); ++g) {
    const uint32_t text = in.U32();
    if (text >= kMatchTexts) return nullptr;
    m->group_text_.push_back(static_cast<MatchText>(text));
    m->group_header_.emplace_back(in.Bytes());
  }
  if (!in.ok() || in.left() / 4 < rules) return nullptr;
  m->group_.resize(rules);
  for (size_t r = 0; r < rules; ++r) {
    const uint32_t g = in.U32();
    if (g == kNoGroup) {
      m->group_[r] = g;
      continue;
    }
    // A rule scanned for is a pattern rule of its group's text and header.
    const MatcherPattern& p = patterns[r];
    if (g >= groups || !p.pattern || !p.prefilter || p.text != m->group_text_[g] ||
        m->group_header_[g] != (p.text == MatchText::kHeader ? p.header : std::string())) {
      return nullptr;
    }
    m->group_[r] = g;
  }
  // Every rule scanned for is named by at least one pattern id.
  std::vector<uint8_t> named(rules, 0);
  MatcherDatabases& dbs = *m->db_;
  const uint32_t count = in.Count(kDatabaseBytes);
  for (uint32_t k = 0; k < count && in.ok(); ++k) {
    MatcherDatabases::Database& d = dbs.dbs.emplace_back();
    const uint32_t text = in.U32();
    if (text >= kMatchTexts) return nullptr;
    d.text = static_cast<MatchText>(text);
    const uint32_t entries = in.Count(kEntryBytes);
    if (in.ok() && entries == 0) return nullptr;
    for (uint32_t id = 0; id < entries && in.ok(); ++id) {
      MatcherDatabases::Entry& e = d.entries.emplace_back();
      e.group = in.U32();
      e.factor_length = in.U32();
      const uint32_t n = in.Count(kRuleBytes);
      if (!in.ok() || e.group >= groups || m->group_text_[e.group] != d.text || e.factor_length > kFactorCap || n == 0) {
        return nullptr;
      }
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t r = in.U32();
        const int64_t reach = in.I64();
        if (!in.ok() || r >= rules || m->group_[r] != e.group || reach < kUnbounded) return nullptr;
        e.rules.push_back(r);
        e.reach.push_back(reach);
        named[r] = 1;
      }
    }
    const std::string_view blob = in.Bytes();
    if (!in.ok() || hs_deserialize_database(blob.data(), blob.size(), &d.db) != HS_SUCCESS) {
      d.db = nullptr;
      return nullptr;
    }
    if (hs_alloc_scratch(d.db, &dbs.prototype) != HS_SUCCESS) return nullptr;
  }
  if (!in.done() || dbs.dbs.empty()) return nullptr;
  for (size_t r = 0; r < rules; ++r) {
    if (m->group_[r] != kNoGroup && named[r] == 0) return nullptr;
  }
  MatcherTables::Finish(*m);
  return m;
#else
  (void)bytes;
  (void)patterns;
  return nullptr;
#endif
}

RuleMatchState::RuleMatchState(const RuleMatcher* matcher) : matcher_(matcher) {
  if (matcher_ == nullptr || !matcher_->active()) {
    matcher_ = nullptr;
    return;
  }
  scanned_.assign(matcher_->group_text_.size(), 0);
  candidate_.assign(matcher_->group_.size(), 0);
  ends_.resize(matcher_->databases());
}

RuleMatchState::~RuleMatchState() {
#if MAILSUITE_HYPERSCAN
  if (scratch_ == nullptr) return;
  MatcherDatabases& dbs = *matcher_->db_;
  std::lock_guard<std::mutex> lock(dbs.mu);
  dbs.pool.push_back(static_cast<hs_scratch_t*>(scratch_));
#endif
}

#if MAILSUITE_HYPERSCAN
namespace {

struct ScanContext {
  const MatcherDatabases::Database* db;
  uint32_t group;
  std::vector<uint8_t>* candidate;
  std::vector<std::vector<uint32_t>>* ends;
};

int OnFactor(unsigned int id, unsigned long long, unsigned long long to, unsigned int, void* context) {
  const auto& c = *static_cast<ScanContext*>(context);
  if (id >= c.db->entries.size()) return 0;
  const MatcherDatabases::Entry& e = c.db->entries[id];
  if (e.group != c.group) return 0;
  // Past kMaxFactorPlaces a factor's places say nothing worth their cost;
  // its rules were named at its first place.
  std::vector<uint32_t>& ends = (*c.ends)[id];
  if (ends.size() > RuleMatchState::kMaxFactorPlaces) return 0;
  if (ends.empty()) {
    for (uint32_t r : e.rules) (*c.candidate)[r] = 1;
  }
  ends.push_back(e.factor_length > 0 ? static_cast<uint32_t>(to) : 0);
  return 0;
}

}  // namespace
#endif

bool RuleMatchState::MayMatch(size_t index, std::string_view text) {
  if (matcher_ == nullptr || index >= matcher_->group_.size()) return true;
  const uint32_t g = matcher_->group_[index];
  if (g == RuleMatcher::kNoGroup) return true;
#if MAILSUITE_HYPERSCAN
  constexpr uint8_t kScanned = 1, kScanFailed = 2;
  if (scanned_[g] == 0) {
    // A scan that cannot run leaves every rule of the group a candidate.
    scanned_[g] = kScanFailed;
    MatcherDatabases& dbs = *matcher_->db_;
    if (scratch_ == nullptr) {
      std::lock_guard<std::mutex> lock(dbs.mu);
      if (!dbs.pool.empty()) {
        scratch_ = dbs.pool.back();
        dbs.pool.pop_back();
      } else {
        hs_scratch_t* s = nullptr;
        if (hs_clone_scratch(dbs.prototype, &s) == HS_SUCCESS) scratch_ = s;
      }
    }
    if (scratch_ != nullptr && text.size() < UINT_MAX) {
      // Vectorscan 5.4 may miss a match that ends at the last byte of the
      // block it scans (in blocks of up to 32 bytes, and now and then in
      // longer ones among expressions reported once). The text is scanned
      // with a line end after it, so every match of the text ends before
      // the block does; a match the added byte completes only names a rule
      // that PCRE2 then searches in vain, and a place it tells lies at the
      // text's end, where a search may start.
      padded_.assign(text);
      padded_ += '\n';
      bool scanned = true;
      for (const uint32_t k : matcher_->group_dbs_[g]) {
        const MatcherDatabases::Database& db = dbs.dbs[k];
        std::vector<std::vector<uint32_t>>& ends = ends_[k];
        if (ends.size() != db.entries.size()) ends.assign(db.entries.size(), {});
        ScanContext context{&db, g, &candidate_, &ends};
        if (hs_scan(db.db, padded_.data(), static_cast<unsigned>(padded_.size()), 0,
                    static_cast<hs_scratch_t*>(scratch_), OnFactor, &context) != HS_SUCCESS) {
          scanned = false;
          break;
        }
      }
      if (scanned) scanned_[g] = kScanned;
    }
  }
  return scanned_[g] == kScanFailed || candidate_[index] != 0;
#else
  (void)text;
  return true;
#endif
}

bool RuleMatchState::MatchStarts(size_t index, std::vector<std::pair<size_t, size_t>>& starts) const {
  starts.clear();
#if MAILSUITE_HYPERSCAN
  if (matcher_ == nullptr || index >= matcher_->group_.size()) return false;
  const uint32_t g = matcher_->group_[index];
  constexpr uint8_t kScanned = 1;
  if (g == RuleMatcher::kNoGroup || scanned_[g] != kScanned) return false;
  const std::vector<RuleMatcher::FactorRef>& factors = matcher_->factors_of_[index];
  if (factors.empty()) return false;
  for (const RuleMatcher::FactorRef& f : factors) {
    const std::vector<uint32_t>& ends = ends_[f.db][f.id];
    if (ends.size() > kMaxFactorPlaces) {
      starts.clear();
      return false;
    }
    const int64_t length = matcher_->db_->dbs[f.db].entries[f.id].factor_length;
    for (const uint32_t end : ends) {
      // A match holding this place of the factor starts no later than the
      // factor, and no earlier than the factor's reach back from its end.
      const int64_t last = static_cast<int64_t>(end) - length;
      const int64_t first =
          f.reach < 0 ? 0 : std::min(last, std::max<int64_t>(0, static_cast<int64_t>(end) - f.reach));
      if (last >= 0) starts.emplace_back(static_cast<size_t>(first), static_cast<size_t>(last));
    }
  }
  std::sort(starts.begin(), starts.end());
  size_t kept = 0;
  for (const auto& range : starts) {
    if (kept > 0 && range.first <= starts[kept - 1].second + kJoinedGap) {
      starts[kept - 1].second = std::max(starts[kept - 1].second, range.second);
    } else {
      starts[kept++] = range;
    }
  }
  starts.resize(kept);
  return true;
#else
  (void)index;
  return false;
#endif
}

}  // namespace antispam
