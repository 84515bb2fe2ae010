#include "base/text/mailbox_list.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {
namespace {

// The lexical items of an address list once comments and folding blanks
// are gone (RFC 5322 3.2): atoms, quoted strings, domain literals and the
// specials that structure the list.
enum class Kind : uint8_t { kAtom, kQuoted, kLiteral, kSpecial };

struct Token {
  Kind kind;
  std::string_view text;  // a view into the value read; one byte for a special
};

bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// atext (RFC 5322 3.2.3), and the bytes of UTF-8 sequences (RFC 6532).
bool IsAtext(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsSpecial(char c) { return std::string_view("<>:;@,.").find(c) != std::string_view::npos; }

Error Corrupt(std::string_view what) { return MakeError(ErrorCode::kCorrupt, "no address list: " + std::string(what)); }

// The position after the bracketed item that opens at `at` (a quoted
// string up to its '"', a literal up to its ']'), quoted pairs taken
// whole; nullopt when it is not closed or holds a NUL (no obsolete form
// allows one) or, in a literal, another '['.
std::optional<size_t> ItemEnd(std::string_view v, size_t at, char close) {
  for (size_t i = at + 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '\0' || (close == ']' && c == '[')) return std::nullopt;
    if (c == '\\') {
      if (++i == v.size() || v[i] == '\0') return std::nullopt;
    } else if (c == close) {
      return i + 1;
    }
  }
  return std::nullopt;
}

Result<std::vector<Token>> Tokens(std::string_view v, const MailboxListLimits& limits) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < v.size()) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (IsBlank(c)) {
      ++i;
    } else if (c == '(') {
      // A comment, nested ones inside; quoted pairs are taken whole.
      size_t depth = 0;
      do {
        const char d = v[i];
        if (d == '\0') return Corrupt("a NUL in a comment");
        if (d == '\\') {
          if (++i == v.size()) break;
          if (v[i] == '\0') return Corrupt("a NUL in a comment");
        } else if (d == '(') {
          if (++depth > limits.max_comment_depth) {
            return MakeError(ErrorCode::kInvalidArgument,
                             "comments nested deeper than " + std::to_string(limits.max_comment_depth));
          }
        } else if (d == ')') {
          --depth;
        }
        ++i;
      } while (depth > 0 && i < v.size());
      if (depth > 0) return Corrupt("an unclosed comment");
    } else if (c == '"' || c == '[') {
      const char close = c == '"' ? '"' : ']';
      const std::optional<size_t> end = ItemEnd(v, i, close);
      if (!end) return Corrupt(c == '"' ? "an unclosed quoted string" : "an unclosed domain literal");
      out.push_back({c == '"' ? Kind::kQuoted : Kind::kLiteral, v.substr(i, *end - i)});
      i = *end;
    } else if (IsSpecial(static_cast<char>(c))) {
      out.push_back({Kind::kSpecial, v.substr(i, 1)});
      ++i;
    } else if (IsAtext(c)) {
      const size_t start = i;
      while (i < v.size() && IsAtext(static_cast<unsigned char>(v[i]))) ++i;
      out.push_back({Kind::kAtom, v.substr(start, i - start)});
    } else {
      return Corrupt(c == ')'    ? "a \")\" outside a comment"
                     : c == ']'  ? "a \"]\" outside a domain literal"
                     : c == '\\' ? "a \"\\\" outside quotes"
                                 : "a control byte");
    }
  }
  return out;
}

// The grammar of RFC 5322 3.4 with its obsolete forms (4.4), over the
// tokens; every step moves forward, so the work is linear.
class Reader {
 public:
  Reader(const std::vector<Token>& tokens, const MailboxListLimits& limits) : t_(tokens), limits_(limits) {}

  // address-list / obs-addr-list.
  bool List(std::vector<Mailbox>& out) {
    bool any = false;
    for (;;) {
      while (Special(',')) ++pos_;
      if (AtEnd()) break;
      if (!Address(out, false)) return false;
      any = true;
      if (!AtEnd() && !Special(',')) return Fail("text after an address");
    }
    return any || Fail("no address");
  }

  Error error() const { return error_.value_or(Corrupt("no address")); }

 private:
  bool AtEnd() const { return pos_ == t_.size(); }
  bool Special(char c) const { return !AtEnd() && t_[pos_].kind == Kind::kSpecial && t_[pos_].text[0] == c; }
  bool Word(size_t p) const { return p < t_.size() && (t_[p].kind == Kind::kAtom || t_[p].kind == Kind::kQuoted); }
  bool Dot(size_t p) const { return p < t_.size() && t_[p].kind == Kind::kSpecial && t_[p].text[0] == '.'; }
  bool Fail(std::string_view what) {
    if (!error_) error_ = Corrupt(what);
    return false;
  }

  // The words and dots from here on: a display name or a local part.
  size_t Words() {
    while (Word(pos_) || Dot(pos_)) ++pos_;
    return pos_;
  }
  // phrase / obs-phrase: a word, then words and dots.
  bool Phrase(size_t from, size_t to) const { return from < to && Word(from); }
  // local-part / obs-local-part: words joined by single dots.
  bool LocalPart(size_t from, size_t to, Mailbox& m) {
    if (from == to) return Fail("an empty local part");
    for (size_t p = from; p < to; ++p) {
      if (((p - from) % 2 == 0) != Word(p)) return Fail("a local part that is not words joined by \".\"");
      m.local_part += t_[p].text;
    }
    return Word(to - 1) || Fail("a local part that ends in \".\"");
  }
  // domain / obs-domain: atoms joined by dots, or a domain literal.
  bool Domain(Mailbox& m) {
    if (!AtEnd() && t_[pos_].kind == Kind::kLiteral) {
      m.domain = t_[pos_++].text;
      m.domain_literal = true;
      return true;
    }
    for (;;) {
      if (AtEnd() || t_[pos_].kind != Kind::kAtom) return Fail("a domain without its name");
      m.domain += t_[pos_++].text;
      if (!Special('.')) return true;
      m.domain += '.';
      ++pos_;
    }
  }
  // addr-spec.
  bool AddrSpec(Mailbox& m) {
    const size_t from = pos_;
    if (!LocalPart(from, Words(), m)) return false;
    if (!Special('@')) return Fail("an address without \"@\"");
    ++pos_;
    return Domain(m);
  }
  // obs-route: obs-domain-list ":"; the domains are read and dropped.
  bool Route() {
    while (Special(',')) ++pos_;
    for (bool first = true;; first = false) {
      if (Special('@')) {
        ++pos_;
        Mailbox relay;
        if (!Domain(relay)) return false;
      } else if (first) {
        return Fail("a source route without a domain");
      }
      if (!Special(',')) break;
      ++pos_;
    }
    if (!Special(':')) return Fail("a source route without its \":\"");
    ++pos_;
    return true;
  }
  bool Add(std::vector<Mailbox>& out, Mailbox&& m) {
    if (out.size() >= limits_.max_mailboxes) {
      if (!error_) {
        error_ =
            MakeError(ErrorCode::kInvalidArgument, "more than " + std::to_string(limits_.max_mailboxes) + " mailboxes");
      }
      return false;
    }
    out.push_back(std::move(m));
    return true;
  }
  // address: a mailbox (name-addr or addr-spec) or, outside a group, a
  // group.
  bool Address(std::vector<Mailbox>& out, bool in_group) {
    const size_t from = pos_;
    const size_t to = Words();
    Mailbox m;
    if (Special('<')) {
      if (from != to && !Phrase(from, to)) return Fail("a display name that begins with \".\"");
      ++pos_;
      if (Special('@') || Special(',')) {
        if (!Route()) return false;
        m.routed = true;
      }
      if (!AddrSpec(m)) return false;
      if (!Special('>')) return Fail("an unclosed \"<\"");
      ++pos_;
      return Add(out, std::move(m));
    }
    if (Special('@')) {
      if (!LocalPart(from, to, m)) return false;
      ++pos_;
      return Domain(m) && Add(out, std::move(m));
    }
    if (Special(':')) {
      if (in_group) return Fail("a group inside a group");
      if (!Phrase(from, to)) return Fail("a group without a name");
      ++pos_;
      for (;;) {
        while (Special(',')) ++pos_;
        if (Special(';')) {
          ++pos_;
          return true;
        }
        if (AtEnd()) return Fail("a group without its \";\"");
        if (!Address(out, true)) return false;
        if (!Special(',') && !Special(';'))
          return Fail(AtEnd() ? "a group without its \";\"" : "text after an address");
      }
    }
    return Fail(from == to ? "a special where an address belongs" : "a word that is no address");
  }

  const std::vector<Token>& t_;
  const MailboxListLimits& limits_;
  size_t pos_ = 0;
  std::optional<Error> error_;
};

}  // namespace

std::string MailboxText(std::string_view name, std::string_view address) {
  std::string phrase;
  bool blank = true, atoms = true;
  for (const char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const char put = c < 0x20 || c == 0x7F ? ' ' : ch;
    blank = blank && put == ' ';
    atoms = atoms && (put == ' ' || IsAtext(static_cast<unsigned char>(put)));
    phrase += put;
  }
  if (blank) return "<" + std::string(address) + ">";
  if (!atoms) {
    std::string quoted = "\"";
    for (const char c : phrase) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    phrase = quoted + "\"";
  }
  return phrase + " <" + std::string(address) + ">";
}

Result<std::vector<Mailbox>> ReadMailboxList(std::string_view value, const MailboxListLimits& limits) {
  if (value.size() > limits.max_bytes) {
    return MakeError(ErrorCode::kInvalidArgument, "a list longer than " + std::to_string(limits.max_bytes) + " bytes");
  }
  Result<std::vector<Token>> tokens = Tokens(value, limits);
  if (!tokens) return tokens.error();
  Reader reader(*tokens, limits);
  std::vector<Mailbox> out;
  if (!reader.List(out)) return reader.error();
  return out;
}

}  // namespace base
