#include "antispam/rules/rule_set.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "antispam/rules/rule_cache.h"
#include "antispam/rules/rule_matcher.h"
#include "antispam/spam_settings.h"
#include "base/ascii.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "store/config/config.h"
#include "store/log/log.h"

namespace antispam {
namespace {

constexpr size_t kDescriptionCapacity = 50;
constexpr std::string_view kIfUnset = "[if-unset: ";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = base::AsciiLower(c);
  return out;
}

// The blank-separated words of a line (runs of blanks are one separator),
// with the rest of the line from any word on, as written.
class Words {
 public:
  explicit Words(std::string_view line) : line_(line) {
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && IsBlank(line[i])) ++i;
      if (i >= line.size()) break;
      const size_t start = i;
      while (i < line.size() && !IsBlank(line[i])) ++i;
      words_.push_back(line.substr(start, i - start));
      starts_.push_back(start);
    }
  }
  std::string_view operator[](size_t n) const { return n < words_.size() ? words_[n] : std::string_view(); }
  std::string_view From(size_t n) const { return n < words_.size() ? TrimView(line_.substr(starts_[n])) : ""; }
  size_t size() const { return words_.size(); }

 private:
  std::string_view line_;
  std::vector<std::string_view> words_;
  std::vector<size_t> starts_;
};

bool IsOne(std::string_view word) { return base::StrToNum(word) == 1 && !word.empty(); }

// The locales "ok_locales" knows and their charsets.
struct LocaleRow {
  std::string_view locale;
  std::string_view charsets;
};
constexpr std::string_view kCyrillic = "KOI8R KOI8U KOI8T ISOIR111 CP1251 GEORGIANPS CP1251 PT154 CP866";
constexpr LocaleRow kOkLocales[] = {
    {"en", ""},
    {"ja",
     "EUCJP JISX020119760 JISX020819830 JISX020819900 JISX020819970 JISX021219900 JISX021320001 JISX021320002 "
     "SHIFT_JIS SHIFTJIS ISO2022JP SJIS JIS7 JISX0201 JISX0208 JISX0212"},
    {"ko", "EUCKR KSC56011987"},
    {"th", "TIS620"},
    {"zh", "GB1988 GB2312 GB231219800 GB18030 GBK BIG5HKSCS BIG5 EUCTW ISO2022CN"},
    {"ru", kCyrillic},
    {"ka", kCyrillic},
    {"tg", kCyrillic},
    {"be", kCyrillic},
    {"uk", kCyrillic},
    {"bg", kCyrillic},
};

// A trusted_networks item as a mask for base::MatchIPMask.
std::string TrustedMask(std::string_view item) {
  const size_t dots = static_cast<size_t>(std::count(item.begin(), item.end(), '.'));
  const size_t slash = item.find('/');
  if (slash != std::string_view::npos && dots != 3) {
    // "192.168/24" is 192.168.0.0/24: the prefix length stays, the missing
    // octets are zero.
    std::string net(item.substr(0, slash));
    while (!net.empty() && net.back() == '.') net.pop_back();
    for (size_t n = static_cast<size_t>(std::count(net.begin(), net.end(), '.')); n < 3; ++n) net += ".0";
    return net + "/" + std::string(item.substr(slash + 1));
  }
  std::string mask(item);
  if (!mask.empty() && mask.back() == '.' && dots >= 1 && dots <= 3) {
    // "10." is 10.*.*.*, "172.16." is 172.16.*.*.
    for (size_t n = dots; n < 4; ++n) mask += "*.";
    mask.pop_back();
  }
  return mask;
}

}  // namespace

int RuleSet::Find(std::string_view name) const {
  auto it = index.find(std::string(name));
  return it == index.end() ? -1 : static_cast<int>(it->second);
}

std::string StripRuleComment(std::string_view line) {
  const size_t first = line.find('#');
  if (first == std::string_view::npos) return std::string(line);
  if (first == 0) return {};
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '#') {
      out += '#';
      ++i;
      continue;
    }
    if (line[i] == '#') break;
    out += line[i];
  }
  return out;
}

RuleSetBuilder::RuleSetBuilder() : set_(std::make_shared<RuleSet>()) {}

namespace {

// The closing delimiter of a pattern opened by "m" + `open` (Perl's
// bracketing pairs close with their partner, any other character with
// itself); '\0' when `open` cannot delimit a pattern.
char ClosingDelimiter(char open) {
  switch (open) {
    case '{': return '}';
    case '(': return ')';
    case '[': return ']';
    case '<': return '>';
    default: break;
  }
  const unsigned char u = static_cast<unsigned char>(open);
  if (u <= 32 || u >= 127 || std::isalnum(u) || open == '\\') return '\0';
  return open;
}

// Reads the definition `text` of a rule of `kind` into `r` (a fresh rule
// that carries only its name). False when the definition is invalid.
bool ReadDefinition(Rule& r, RuleKind kind, std::string text, RuleSubKind sub_kind) {
  r.kind = kind;
  r.text = text;
  bool multi_line = kind == RuleKind::kUri;
  if (kind == RuleKind::kHeader && text.rfind("exists:", 0) != 0 && text.rfind("eval:", 0) != 0) {
    const Words w(text);
    r.target = std::string(w[0]);
    r.negate = w[1] == "!~";
    std::string rest(w.From(2));
    const size_t marker = text.find(kIfUnset);
    if (marker != std::string::npos) {
      const size_t value = marker + kIfUnset.size();
      const size_t close = text.find(']', value);
      r.argument = std::string(TrimView(std::string_view(text).substr(value, close == std::string::npos ? std::string::npos : close - value)));
      const size_t own = rest.find(kIfUnset);
      if (own != std::string::npos) rest = std::string(TrimView(std::string_view(rest).substr(0, own)));
    }
    text = rest;
    if (r.target == "MESSAGEID") multi_line = true;
  }

  if (sub_kind != RuleSubKind::kNone) {
    r.sub_kind = sub_kind;
    r.zone_text = text;
    r.test = RuleTest::kEval;
    return true;
  }
  if (kind == RuleKind::kMeta) return true;  // the expression compiles when the set is finished
  if (text.empty()) return false;
  if (text.rfind("exists:", 0) == 0) {
    r.test = RuleTest::kExists;
    const size_t second = text.find(':', 7);
    r.target = std::string(TrimView(std::string_view(text).substr(7, second == std::string::npos ? std::string::npos : second - 7)));
    return true;
  }
  if (text.rfind("eval:", 0) == 0) {
    r.test = RuleTest::kEval;
    const size_t second = text.find(':', 5);
    const std::string call = text.substr(5, second == std::string::npos ? std::string::npos : second - 5);
    const size_t open = call.find('(');
    r.target = std::string(TrimView(std::string_view(call).substr(0, open)));
    const size_t close = call.rfind(')');
    r.argument = open != std::string::npos && close != std::string::npos && close > open
                     ? call.substr(open + 1, close - open - 1)
                     : std::string();
    return true;
  }
  // A pattern: "/.../flags", or "m" and any delimiter as Perl reads it
  // ("m{...}", "m%...%", "m,...,", "m!...!").
  size_t start = 0;
  char close = '\0';
  if (text[0] == '/') {
    start = 1;
    close = '/';
  } else if (text[0] == 'm' && text.size() >= 2) {
    start = 2;
    close = ClosingDelimiter(text[1]);
  }
  if (close == '\0') return false;
  const size_t end = text.rfind(close);
  if (end == std::string::npos || end < start) return false;
  const std::string pattern(TrimView(std::string_view(text).substr(start, end - start)));
  const std::string flags = text.substr(end + 1);
  int f = base::kRegexBase;
  if (flags.find('i') != std::string::npos) f |= base::kRegexCaseless;
  if (flags.find('s') != std::string::npos) f |= base::kRegexDotAll;
  if (flags.find('m') != std::string::npos || multi_line) f |= base::kRegexMultiline;
  r.text = "/" + pattern + "/" + flags;
  r.pattern_flags = f;
  // Body and rawbody rules are tested line by line, as the rule language
  // has it: "^" and "$" hold at each line of their text, not only at its
  // ends. Searching the text once with '^' and '$' at line ends does the
  // same, and '.' never crosses a line in either. Lines of every text end
  // in CR LF or LF alike.
  int compile_flags = f | base::kRegexCrlf;
  if (kind == RuleKind::kBody || kind == RuleKind::kRawBody) compile_flags |= base::kRegexMultiline;
  // Rule patterns are kept for the life of the set and searched in every
  // message: worth the JIT's longer compile.
  base::RegexLimits limits;
  limits.jit = true;
  base::RegexPattern* p = base::RegComp(pattern, compile_flags, limits);
  if (p == nullptr) return false;
  r.pattern = std::make_shared<const CompiledPattern>(p, pattern, compile_flags);
  r.test = RuleTest::kPattern;
  return true;
}

}  // namespace

void RuleSetBuilder::AddRule(RuleKind kind, std::string_view name, std::string_view text, RuleSubKind sub_kind) {
  RuleSet& set = *set_;
  const int at = set.Find(name);
  if (at >= 0 && sub_kind != RuleSubKind::kNone) {
    // A URI list line for a rule that exists describes the list its eval
    // test asks ("uridnsbl X zone. A" beside "body X eval:check_uridnsbl('X')"):
    // the rule's own definition stays.
    Rule& r = set.rules[static_cast<size_t>(at)];
    r.sub_kind = sub_kind;
    r.zone_text = std::string(text);
    return;
  }
  Rule fresh;
  fresh.name = std::string(name);
  const bool valid = ReadDefinition(fresh, kind, std::string(text), sub_kind);
  if (at < 0) {
    if (!valid || (kind != RuleKind::kMeta && fresh.test == RuleTest::kNone)) return;
    set.index[fresh.name] = set.rules.size();
    set.rules.push_back(std::move(fresh));
    return;
  }
  // A rule defined again is the new definition; an invalid one leaves the
  // old definition in force. The score, the description and the URI list
  // a rule names are set by lines of their own and stay.
  if (!valid) return;
  Rule& r = set.rules[static_cast<size_t>(at)];
  fresh.multiple_scores = r.multiple_scores;
  fresh.scores = r.scores;
  fresh.description = std::move(r.description);
  fresh.sub_kind = r.sub_kind;
  fresh.zone_text = std::move(r.zone_text);
  r = std::move(fresh);
}

void RuleSetBuilder::AddLine(std::string_view raw) {
  std::string line = StripRuleComment(TrimView(raw));
  for (char& c : line) {
    if (c == '\t') c = ' ';
  }
  const Words w(line);
  const std::string_view keyword = w[0];
  if (keyword.empty()) return;
  const std::string_view name = w[1];
  const std::string_view rest = w.From(2);
  EngineSettings& s = set_->settings;

  struct RuleKeyword {
    std::string_view word;
    RuleKind kind;
    RuleSubKind sub;
  };
  static constexpr RuleKeyword kRuleKeywords[] = {
      {"full", RuleKind::kFull, RuleSubKind::kNone},         {"body", RuleKind::kBody, RuleSubKind::kNone},
      {"rawbody", RuleKind::kRawBody, RuleSubKind::kNone},   {"uri", RuleKind::kUri, RuleSubKind::kNone},
      {"uridnsbl", RuleKind::kMeta, RuleSubKind::kUriDnsbl}, {"urirhsbl", RuleKind::kMeta, RuleSubKind::kUriRhsbl},
      {"urirhssub", RuleKind::kMeta, RuleSubKind::kUriRhssub}, {"header", RuleKind::kHeader, RuleSubKind::kNone},
      {"meta", RuleKind::kMeta, RuleSubKind::kNone},
  };
  for (const RuleKeyword& k : kRuleKeywords) {
    if (keyword == k.word) {
      if (!name.empty()) AddRule(k.kind, name, rest, k.sub);
      return;
    }
  }

  struct SwitchKeyword {
    std::string_view word;
    bool EngineSettings::*field;
  };
  static constexpr SwitchKeyword kSwitches[] = {
      {"use_bayes", &EngineSettings::use_bayes},         {"fold_headers", &EngineSettings::fold_headers},
      {"rewrite_subject", &EngineSettings::rewrite_subject}, {"bayes_auto_learn", &EngineSettings::bayes_auto_learn},
      {"skip_rbl_check", &EngineSettings::skip_rbl_check}, {"use_spf", &EngineSettings::use_spf},
      {"use_surbl", &EngineSettings::use_surbl},         {"use_domainkeys", &EngineSettings::use_domainkeys},
  };
  for (const SwitchKeyword& k : kSwitches) {
    if (keyword == k.word) {
      s.*k.field = IsOne(name);
      return;
    }
  }

  struct ListKeyword {
    std::string_view word;
    ListEntry::List list;
    bool sender, remove;
  };
  static constexpr ListKeyword kLists[] = {
      {"whitelist_from", ListEntry::kWhitelist, true, false}, {"unwhitelist_from", ListEntry::kWhitelist, true, true},
      {"blacklist_from", ListEntry::kBlacklist, true, false}, {"unblacklist_from", ListEntry::kBlacklist, true, true},
      {"whitelist_to", ListEntry::kWhitelist, false, false},  {"more_spam_to", ListEntry::kMoreSpam, false, false},
      {"all_spam_to", ListEntry::kAllSpam, false, false},     {"blacklist_to", ListEntry::kBlacklist, false, false},
  };
  for (const ListKeyword& k : kLists) {
    if (keyword != k.word) continue;
    for (size_t i = 1; i < w.size(); ++i) {
      const std::string pattern = Lower(w[i]);
      if (k.remove) {
        for (ListEntry& e : s.address_lists) {
          if (e.pattern == pattern) e.removed = true;
        }
      } else {
        s.address_lists.push_back(ListEntry{k.list, k.sender, pattern, false});
      }
    }
    return;
  }

  if (keyword == "describe") {
    int at = set_->Find(name);
    if (at >= 0) set_->rules[static_cast<size_t>(at)].description = std::string(base::Utf8Cut(rest, kDescriptionCapacity));
  } else if (keyword == "score") {
    int at = set_->Find(name);
    if (at < 0) return;
    Rule& r = set_->rules[static_cast<size_t>(at)];
    const Words values(rest);
    r.multiple_scores = values.size() > 1;
    std::string first(values[0]);
    if (first.empty()) first = name.rfind("T_", 0) == 0 ? "0.01" : "1.0";
    r.scores[0] = base::StrToFloatAny(first);
    for (size_t i = 1; i < 4; ++i) r.scores[i] = r.multiple_scores ? base::StrToFloatAny(values[i]) : r.scores[0];
  } else if (keyword == "required_hits" || keyword == "required_score") {
    // "required_score" is the name the stock rule files give the same
    // threshold.
    s.required_hits = base::StrToFloatAny(name);
  } else if (keyword == "subject_tag") {
    s.subject_tag = std::string(w.From(1));
  } else if (keyword == "report_safe") {
    s.report_safe = base::StrToNum(name);
  } else if (keyword == "ok_locales") {
    s.allowed_charsets.clear();
    for (size_t i = 1; i < w.size(); ++i) {
      const std::string locale = Lower(w[i]);
      if (locale == "all") {
        s.allowed_charsets.clear();
        return;
      }
      for (const LocaleRow& row : kOkLocales) {
        if (row.locale != locale) continue;
        const Words charsets(row.charsets);
        if (charsets.size() == 0) s.allowed_charsets.emplace_back();
        for (size_t c = 0; c < charsets.size(); ++c) s.allowed_charsets.push_back(Lower(charsets[c]));
        break;
      }
    }
  } else if (keyword == "dns_available") {
    s.dns_available = name != "no";
  } else if (keyword == "rbl_timeout") {
    s.rbl_timeout = base::StrToNum(name);
  } else if (keyword == "clear_headers") {
    s.added_headers.clear();
  } else if (keyword == "add_header" || keyword == "remove_header") {
    AddedHeader h;
    h.kind = name == "spam" ? AddedHeader::kSpam : name == "ham" ? AddedHeader::kHam : AddedHeader::kAll;
    h.name = std::string(w[2]);
    if (keyword == "add_header") {
      h.value = std::string(w.From(3));
      s.added_headers.push_back(std::move(h));
    } else {
      for (AddedHeader& e : s.added_headers) {
        if (e.kind == h.kind && e.name == h.name) e.removed = true;
      }
    }
  } else if (keyword == "clear_trusted_networks") {
    s.trusted_networks.clear();
  } else if (keyword == "trusted_networks") {
    for (size_t i = 1; i < w.size(); ++i) s.trusted_networks.push_back(TrustedMask(w[i]));
  } else if (keyword == "clear_report_template") {
    s.report_template.clear();
  } else if (keyword == "report_contact") {
    s.report_contact = std::string(name);
  } else if (keyword == "report") {
    std::string_view text = w.From(1);
    if (!text.empty() && text.front() == '"') text = text.size() >= 2 ? text.substr(1, text.size() - 2) : "";
    s.report_template.append(text).append("\r\n");
  }
}

void RuleSetBuilder::AddFileText(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    AddLine(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

namespace {

// Names the meta rules of `cycles` in the log, one line a cycle, bounded
// however many there are and however many rules each has.
void LogMetaCycles(const std::vector<Rule>& rules, const std::vector<std::vector<uint32_t>>& cycles) {
  constexpr size_t kCycleLines = 20, kNamesPerLine = 12, kLineBytes = 1000;
  const auto log = [](const std::string& text) {
    store::WriteLog(static_cast<uint32_t>(::gettid()), 0, "SYSTEM", base::Utf8Cut(text, kLineBytes), 1);
  };
  for (size_t c = 0; c < cycles.size() && c < kCycleLines; ++c) {
    const std::vector<uint32_t>& members = cycles[c];
    std::string names;
    for (size_t i = 0; i < members.size() && i < kNamesPerLine; ++i) {
      names += (i == 0 ? "" : ", ") + rules[members[i]].name;
    }
    if (members.size() > kNamesPerLine) names += " and " + std::to_string(members.size() - kNamesPerLine) + " more";
    log(members.size() == 1 ? "Rule files: meta rule " + names + " names itself; it reads its own name as 0"
                            : "Rule files: meta rules " + names +
                                  " name each other in a cycle; each reads the names of the cycle as 0");
  }
  if (cycles.size() > kCycleLines) {
    log("Rule files: " + std::to_string(cycles.size() - kCycleLines) + " more cycles of meta rules, read as above");
  }
}

// Fills set.meta_order: every meta rule after the meta rules it names
// (Tarjan's strongly connected components, which come out dependencies
// first; iterative, so no chain of rules takes stack). The rules of a
// cycle come together in definition order, their expressions compiled
// again with the names of their own cycle reading 0; the cycles are
// logged. Linear in the rules and the names their expressions hold.
void OrderMetaRules(RuleSet& set) {
  std::vector<Rule>& rules = set.rules;
  const size_t n = rules.size();
  constexpr int32_t kUnvisited = -1;
  std::vector<int32_t> index(n, kUnvisited), low(n, 0), component(n, -1);
  std::vector<bool> on_stack(n, false);
  std::vector<std::vector<int32_t>> names(n);  // the meta rules each meta rule names
  for (size_t i = 0; i < n; ++i) {
    if (rules[i].kind != RuleKind::kMeta || !rules[i].meta) continue;
    for (int32_t at : rules[i].meta->References()) {
      if (rules[static_cast<size_t>(at)].kind == RuleKind::kMeta) names[i].push_back(at);
    }
  }
  struct Frame {
    uint32_t rule;
    size_t next = 0;  // the next of its names to follow
  };
  std::vector<Frame> calls;
  std::vector<uint32_t> stack;
  std::vector<std::vector<uint32_t>> cycles;
  int32_t visited = 0, components = 0;
  const auto visit = [&](uint32_t r) {
    index[r] = low[r] = visited++;
    stack.push_back(r);
    on_stack[r] = true;
    calls.push_back({r});
  };
  set.meta_order.clear();
  for (uint32_t root = 0; root < n; ++root) {
    if (rules[root].kind != RuleKind::kMeta || index[root] != kUnvisited) continue;
    visit(root);
    while (!calls.empty()) {
      Frame& f = calls.back();
      const uint32_t v = f.rule;
      if (f.next < names[v].size()) {
        const uint32_t w = static_cast<uint32_t>(names[v][f.next++]);
        if (index[w] == kUnvisited) {
          visit(w);  // f is not used after this
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      calls.pop_back();
      if (!calls.empty()) low[calls.back().rule] = std::min(low[calls.back().rule], low[v]);
      if (low[v] != index[v]) continue;
      // v is the first of a component still on the stack: the component is
      // complete, and every meta rule it names is already ordered.
      std::vector<uint32_t> members;
      uint32_t w = 0;
      do {
        w = stack.back();
        stack.pop_back();
        on_stack[w] = false;
        component[w] = components;
        members.push_back(w);
      } while (w != v);
      ++components;
      std::sort(members.begin(), members.end());
      set.meta_order.insert(set.meta_order.end(), members.begin(), members.end());
      const bool names_itself = std::find(names[v].begin(), names[v].end(), static_cast<int32_t>(v)) != names[v].end();
      if (members.size() > 1 || names_itself) cycles.push_back(std::move(members));
    }
  }
  for (const std::vector<uint32_t>& cycle : cycles) {
    const int32_t own = component[cycle.front()];
    const MetaExpression::RuleFinder outside = [&set, &component, own](std::string_view name) {
      const int at = set.Find(name);
      return at >= 0 && component[static_cast<size_t>(at)] == own ? -1 : at;
    };
    for (uint32_t r : cycle) rules[r].meta = MetaExpression::Compile(rules[r].text, outside);
  }
  LogMetaCycles(rules, cycles);
}

}  // namespace

std::vector<MatcherPattern> MatcherPatternsOf(const RuleSet& set) {
  struct TextOf {
    RuleKind kind;
    MatchText text;
  };
  static constexpr TextOf kTexts[] = {
      {RuleKind::kBody, MatchText::kBody}, {RuleKind::kRawBody, MatchText::kRawBody}, {RuleKind::kUri, MatchText::kUri},
      {RuleKind::kFull, MatchText::kFull}, {RuleKind::kHeader, MatchText::kHeader},
  };
  std::vector<MatcherPattern> in(set.rules.size());
  for (size_t i = 0; i < set.rules.size(); ++i) {
    const Rule& r = set.rules[i];
    if (r.test != RuleTest::kPattern || !r.pattern) continue;
    for (const TextOf& t : kTexts) {
      if (t.kind != r.kind) continue;
      MatcherPattern& p = in[i];
      p.pattern = true;
      // Negated rules are always searched: a search of theirs that ends on
      // a limit must keep them from hitting.
      p.prefilter = !r.negate;
      p.text = t.text;
      if (r.kind == RuleKind::kHeader) p.header = r.target;
      p.source = r.pattern->source;
      p.flags = r.pattern->flags;
      p.utf = !base::RegIsByteMode(r.pattern->pattern);
    }
  }
  return in;
}

std::shared_ptr<RuleSet> RuleSetBuilder::Finish() {
  std::shared_ptr<RuleSet> set = FinishRules();
  set->matcher = RuleMatcher::Build(MatcherPatternsOf(*set));
  return set;
}

std::shared_ptr<RuleSet> RuleSetBuilder::FinishRules() {
  std::shared_ptr<RuleSet> set = std::move(set_);
  set_ = std::make_shared<RuleSet>();
  EngineSettings& s = set->settings;
  if (s.required_hits == 0) s.required_hits = 3.0;
  if (s.subject_tag.empty()) s.subject_tag = "*****SPAM*****";
  if (s.rbl_timeout == 0) s.rbl_timeout = 15;
  const MetaExpression::RuleFinder find = [&set](std::string_view name) { return set->Find(name); };
  for (Rule& r : set->rules) {
    set->has_full_rules = set->has_full_rules || (r.kind == RuleKind::kFull && r.test == RuleTest::kPattern);
    if (r.kind == RuleKind::kMeta && r.test == RuleTest::kNone) r.meta = MetaExpression::Compile(r.text, find);
  }
  OrderMetaRules(*set);
  return set;
}

namespace {

// The regular files of `folder` whose names `match` accepts, in byte order.
template <typename Match>
std::vector<std::string> FilesOf(const std::string& folder, Match match) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::stat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (match(Lower(name))) names.push_back(folder + "/" + name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Reads each of `files` (paths below `folder`) into `out`, named by its
// path in the folder; a file that cannot be read is skipped.
void ReadInto(std::vector<RuleFileText>& out, const std::string& folder, const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    auto text = base::ReadWholeFile(f);
    const size_t prefix = folder.ends_with('/') ? folder.size() : folder.size() + 1;
    if (text.ok()) out.push_back({f.substr(prefix), std::move(*text)});
  }
}

int64_t LocalCfStamp(const std::string& folder) {
  for (const std::string& f : FilesOf(folder, [](const std::string& n) { return n == "local.cf"; })) {
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0) {
      return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec + (st.st_size << 1) + 1;
    }
  }
  return 0;
}

// The native form of a rule folder, without a trailing "/".
std::string NativeFolder(std::string_view folder_text) {
  std::string folder = base::NativePath(folder_text);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace

std::vector<RuleFileText> ReadRuleFolder(std::string_view folder_text, bool no_custom) {
  const std::string folder = NativeFolder(folder_text);
  std::vector<RuleFileText> files;
  for (char n = '1'; n <= '9'; ++n) {
    ReadInto(files, folder, FilesOf(folder, [n](const std::string& name) {
               return name.size() >= 4 && name[0] == n && name.ends_with(".cf");
             }));
  }
  if (!no_custom) ReadInto(files, folder, FilesOf(folder + "/custom", [](const std::string&) { return true; }));
  ReadInto(files, folder, FilesOf(folder, [](const std::string& name) { return name == "local.cf"; }));
  return files;
}

std::shared_ptr<RuleSet> LoadRuleFiles(std::string_view folder_text, bool no_custom, RuleCacheOutcome* outcome) {
  const std::string folder = NativeFolder(folder_text);
  const std::vector<RuleFileText> files = ReadRuleFolder(folder, no_custom);
  RuleSetBuilder builder;
  for (const RuleFileText& f : files) builder.AddFileText(f.text);
  std::shared_ptr<RuleSet> set = builder.FinishRules();
  const std::vector<MatcherPattern> patterns = MatcherPatternsOf(*set);
  set->matcher = CachedRuleMatcher(folder, MakeRuleCacheKey(files, no_custom, patterns), patterns, outcome);
  return set;
}

std::shared_ptr<const RuleSet> RuleEngine::Load(std::string_view folder, bool no_custom, std::string_view host_name,
                                                double maximum_score) {
  const Source want{std::string(folder), no_custom, std::string(host_name), maximum_score,
                    LocalCfStamp(base::NativePath(folder))};
  std::unique_lock<std::mutex> lock(mu_);
  // One load at a time: a call that arrives during one waits for it, and
  // takes its set when it was loaded for what this call asks.
  loaded_.wait(lock, [this] { return !loading_; });
  if (current_ && source_ == want) return current_;
  loading_ = true;
  ++loads_;
  lock.unlock();
  // Reading happens outside the lock: scorings keep using the set in
  // force meanwhile.
  std::shared_ptr<RuleSet> set;
  try {
    set = LoadRuleFiles(folder, no_custom);
    set->settings.host_name = want.host_name;
    set->settings.maximum_score = maximum_score;
  } catch (...) {
    lock.lock();
    loading_ = false;
    loaded_.notify_all();
    throw;
  }
  lock.lock();
  current_ = std::move(set);
  source_ = want;
  loading_ = false;
  loaded_.notify_all();
  return current_;
}

std::shared_ptr<const RuleSet> RuleEngine::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

void RuleEngine::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  current_.reset();
  source_ = {};
}

uint64_t RuleEngine::loads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loads_;
}

RuleEngine& TheRuleEngine() {
  static RuleEngine engine;
  return engine;
}

std::shared_ptr<const RuleSet> RulesForSettings(const SpamSettingsValue& value) {
  const SpamSettings& s = value.settings;
  const std::string folder =
      s.spam_assassin_rules_path.empty() ? value.spam_folder + "rules\\" : s.spam_assassin_rules_path;
  constexpr int32_t kServerNameId = 11;
  return TheRuleEngine().Load(folder, s.spam_assassin_no_custom, store::SettingText(kServerNameId),
                              s.spam_assassin_max_score / 100.0);
}

}  // namespace antispam
