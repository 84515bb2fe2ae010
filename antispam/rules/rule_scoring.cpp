#include "antispam/rules/rule_scoring.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "antispam/rules/eval_tests.h"
#include "antispam/rules/rule_matcher.h"
#include "antispam/rules/spam_report.h"
#include "base/ascii.h"
#include "base/clock.h"
#include "base/date_time.h"
#include "base/expressions/expression.h"
#include "base/expressions/regex.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/host_address.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/message_text.h"
#include "base/text/mime.h"
#include "store/log/log.h"

namespace antispam {
namespace {

constexpr double kMaxTotal = 1000;
// The full text read for "full" rules when the caller gives no text limit.
constexpr size_t kDefaultFullText = 256 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = base::AsciiLower(c);
  return out;
}

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

bool IsIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (i <= s.size()) {
    size_t digits = 0;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 4) value = value * 10 + (s[i++] - '0'), ++digits;
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.') return false;
    ++i;
  }
  return parts == 4;
}

bool IsIPv6Literal(std::string_view s) {
  if (s.size() <= 5 || !base::StartsWithNoCase(s, "IPv6:")) return false;
  for (char c : s.substr(5)) {
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
  }
  return true;
}

// The address of the topmost Received line: the first bracketed text of
// the header block, when it is an address at all.
std::string RelayAddress(std::string_view header_block) {
  const size_t open = header_block.find('[');
  if (open == std::string_view::npos) return {};
  const size_t close = header_block.find(']', open);
  if (close == std::string_view::npos) return {};
  const std::string_view inner = header_block.substr(open + 1, close - open - 1);
  return IsIPv4(inner) || IsIPv6Literal(inner) ? std::string(inner) : std::string();
}

// Whether a header line ends the header: an empty line, one of blanks and
// TABs only, or the end line "." of a flat message.
bool EndsHeader(std::string_view text) {
  return text == "." || text.find_first_not_of(" \t") == std::string_view::npos;
}

// Removes every "X-Spam-" field (any letter case) from the header of the
// file, however many lines the header has, in one rewrite renamed over it;
// the header block in memory keeps them. A file without such a field is
// not rewritten; one that cannot be read or rewritten stays as it is.
// True when the file was rewritten.
bool RemoveSpamFields(const std::string& file) {
  auto reader = base::LineReader::Open(file);
  if (!reader.ok()) return false;
  reader->EndLinesAtLoneCr(true);  // header lines end there, as mail readers and the MIME walk read them
  std::string kept;
  bool dropping = false, dropped = false;
  base::MessageLine line;
  uint64_t body_at = 0;
  while (reader->Next(line)) {
    if (EndsHeader(line.text)) break;
    const bool continuation = line.text.front() == ' ' || line.text.front() == '\t';
    if (!continuation) dropping = base::StartsWithNoCase(line.text, "X-Spam-");
    if (dropping) {
      dropped = true;
    } else {
      kept.append(line.raw);
    }
    body_at = reader->offset();
  }
  if (!dropped || reader->error()) return false;
  return base::RewriteWithHeader(file, file, body_at, kept).ok();
}

// The Date header as a UTC day number; 0 when missing or not readable.
double ParseMessageDate(std::string_view value) {
  std::vector<std::string_view> w;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && value[i] == ' ') ++i;
    const size_t start = i;
    while (i < value.size() && value[i] != ' ') ++i;
    if (i > start) w.push_back(value.substr(start, i - start));
  }
  if (w.size() < 5) return 0;  // a missing zone reads as +0000
  const int day = base::StrToNum(w[1]);
  const int month = base::MonthIndex(w[2]);
  const int year = base::StrToNum(w[3]);
  int hms[3] = {0, 0, 0};
  std::string_view t = w[4];
  for (int k = 0; k < 3; ++k) {
    const size_t colon = t.find(':');
    const std::string_view part = t.substr(0, colon);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    hms[k] = base::StrToNum(part);
    if (colon == std::string_view::npos) {
      if (k < 2) return 0;
      break;
    }
    t.remove_prefix(colon + 1);
  }
  const auto date = base::EncodeDate(year, month, day);
  const auto time = base::EncodeTime(hms[0], hms[1], hms[2], 0);
  if (!date || !time) return 0;
  const int zone_hours = w.size() > 5 ? base::StrToNum(w[5]) / 100 : 0;
  return *date + *time - zone_hours / 24.0;
}

std::string FullText(const std::string& file, size_t limit) {
  base::UniqueFd fd(::open(base::NativePath(file).c_str(), O_RDONLY | O_CLOEXEC));
  std::string text(limit, '\0');
  size_t got = 0;
  while (fd && got < limit) {
    const ssize_t n = ::read(fd.get(), text.data() + got, limit - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace

void AddScoringNeeds(ParseOptions& options, const RuleSet& rules, int32_t text_limit) {
  options.rule_texts = true;
  options.text_limit = text_limit > 0 ? static_cast<size_t>(text_limit) : 0;
  if (rules.has_full_rules) options.full_text_bytes = text_limit > 0 ? options.text_limit : kDefaultFullText;
  options.domain_keys = rules.settings.use_domainkeys;
}

bool ScoredMessageFrom(const ParsedMessage& message, std::string_view file_name,
                       std::shared_ptr<const RuleSet> rules, const ScoringFacts& facts, ScoredMessage& msg) {
  msg = ScoredMessage{};
  if (!message.read) return false;
  msg.file_name = std::string(file_name);
  msg.facts = facts;
  msg.rules = std::move(rules);
  msg.results.assign(msg.rules ? msg.rules->rules.size() : 0, false);
  msg.values.assign(msg.results.size(), 0.0);
  msg.header_block = message.header_block;
  msg.header_index = message.header_index;
  msg.lower_header_block = Lower(msg.header_block);
  // The header block stops at the header limits; a forged field may stand
  // below them, so the file's own header is read for it.
  const bool rewritten = message.forged_spam_fields && RemoveSpamFields(msg.file_name);
  msg.relay_address = RelayAddress(msg.header_block);
  msg.html_text = message.html_text;
  msg.plain_text = message.plain_text;
  if (msg.rules && msg.rules->has_full_rules) {
    const size_t limit = facts.text_limit > 0 ? static_cast<size_t>(facts.text_limit) : kDefaultFullText;
    // The full text is the file as scored: read again only when the
    // removal of forged fields has just changed it, or the reading kept
    // less of it than these rules read.
    const bool kept = message.full_text.size() >= limit || message.full_text_whole;
    msg.full_text = rewritten || !kept ? FullText(msg.file_name, limit) : message.full_text.substr(0, limit);
  }
  msg.body = RuleHeader(msg, "Subject") + "\r\n" + msg.plain_text + "\r\n" + base::HTMLToPlainText(msg.html_text);
  msg.raw_body = msg.plain_text + "\r\n" + msg.html_text;
  msg.uri_list = message.links;
  msg.read_domain_keys = message.domain_keys;
  msg.message_ids =
      std::string(TrimView(RuleHeader(msg, "Message-Id") + "\r\n" + RuleHeader(msg, "Resent-Message-Id")));
  msg.message_date = ParseMessageDate(RuleHeader(msg, "Date"));
  const auto wall = base::CurrentClock().WallNow();
  msg.now = base::UnixToDateTime(std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count());
  return true;
}

bool ParseScoredMessage(std::string_view file_name, std::shared_ptr<const RuleSet> rules, const ScoringFacts& facts,
                        ScoredMessage& msg) {
  ParseOptions options;
  options.form_texts = false;
  options.words = false;
  if (rules) AddScoringNeeds(options, *rules, facts.text_limit);
  options.text_limit = facts.text_limit > 0 ? static_cast<size_t>(facts.text_limit) : 0;
  const ParsedMessage message = ParseMessage(file_name, options);
  return ScoredMessageFrom(message, file_name, std::move(rules), facts, msg);
}

bool EvalMeta(const ScoredMessage& msg, std::string_view expression) {
  const MetaExpression::RuleFinder find = [&msg](std::string_view name) { return msg.rules ? msg.rules->Find(name) : -1; };
  return MetaExpression::Compile(expression, find)->Value(msg.values) != 0;
}

bool EvalRuleTest(ScoredMessage& msg, const Rule& rule) {
  if (rule.target.rfind("check_domainkeys_", 0) == 0) {
    if (!msg.rules || !msg.rules->settings.use_domainkeys) return false;
    if (!msg.domain_keys) {
      // The verification of the message as it was read; the file only when
      // the reading kept no digest for it.
      if (msg.read_domain_keys) {
        msg.domain_keys.emplace(*msg.read_domain_keys);
      } else {
        msg.domain_keys.emplace(msg.file_name, RuleHeader(msg, "DomainKey-Signature"), true);
      }
    }
    return msg.domain_keys->EvalTest(rule.target);
  }
  return EvalTest(msg, rule);
}

namespace {

// The time the rules of one message have taken, DNS waits not counted.
class RuleClock {
 public:
  explicit RuleClock(std::chrono::milliseconds budget)
      : budget_(budget), started_(base::CurrentClock().MonotonicNow()) {}
  // Whether the budget is spent (and stays so once it was).
  bool Spent(const ScoredMessage& msg) {
    if (spent_) return true;
    const auto waited = msg.dns ? msg.dns->waited() : std::chrono::steady_clock::duration::zero();
    spent_ = base::CurrentClock().MonotonicNow() - started_ - waited >= budget_;
    return spent_;
  }
  bool spent() const { return spent_; }

 private:
  std::chrono::milliseconds budget_;
  std::chrono::steady_clock::time_point started_;
  bool spent_ = false;
};

void LogOutOfTime(const ScoredMessage& msg) {
  std::string label = msg.facts.label.empty() ? msg.file_name : msg.facts.label;
  for (char& c : label) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  }
  store::WriteLog(static_cast<uint32_t>(::gettid()), 0, "SYSTEM",
                  "Rules of message " + label + " took their whole time; the remaining ones do not hit", 1);
}

// The links of a link list, each on its own (a list line, without its
// line end; empty lines are no links).
std::vector<std::string_view> SplitLinks(std::string_view list) {
  std::vector<std::string_view> links;
  for (size_t start = 0; start < list.size();) {
    const size_t lf = std::min(list.find('\n', start), list.size());
    std::string_view link = list.substr(start, lf - start);
    if (!link.empty() && link.back() == '\r') link.remove_suffix(1);
    if (!link.empty()) links.push_back(link);
    start = lf + 1;
  }
  return links;
}

// A uri rule's search: each link on its own, so that no match runs from
// one link into the next. 1 when a link matches; else a negative code
// when a search ended on a limit; else 0. Stops (no match) once the
// message's rule time is spent.
int SearchLinks(const base::RegexPattern* pattern, const std::vector<std::string_view>& links, RuleClock& clock,
                const ScoredMessage& msg) {
  constexpr size_t kLinksPerClockCheck = 64;
  int rc = 0;
  for (size_t i = 0; i < links.size(); ++i) {
    if (i % kLinksPerClockCheck == kLinksPerClockCheck - 1 && clock.Spent(msg)) break;
    const int one = base::RegExecute(pattern, links[i]);
    if (one == 1) return 1;
    if (one < 0) rc = one;
  }
  return rc;
}

// The search of a pattern rule in `text` (the text its group was scanned
// in). Where the scan tells the places a match may start (a rule scanned
// for its factors, in a long text) only those attempts are made; when none
// of them matches, no attempt of a whole search could. A match there, or a
// search that ends on a limit, is answered by the whole search: its answer
// is RegExecute's in every case.
int SearchRule(const base::RegexPattern* pattern, std::string_view text, const RuleMatchState& matches, size_t index,
               std::vector<std::pair<size_t, size_t>>& starts) {
  // Below this a search costs less than telling its places.
  constexpr size_t kPlacesFrom = 4096;
  if (text.size() >= kPlacesFrom && matches.MatchStarts(index, starts)) {
    bool none = true;
    for (const auto& [first, last] : starts) {
      if (base::RegExecuteWithin(pattern, text, first, last) != 0) {
        none = false;
        break;
      }
    }
    if (none) return 0;
  }
  return base::RegExecute(pattern, text);
}

// The rules tried on the working record of one message.
ScoreOutcome ScoreParsed(ScoredMessage& msg, const ScoringFacts& facts, bool report,
                         const std::shared_ptr<const RuleSet>& rules) {
  ScoreOutcome out;
  out.read = true;
  const EngineSettings& settings = rules->settings;
  const int score_set = (settings.dns_available ? 1 : 0) + (facts.bayes_in_use && settings.use_bayes ? 2 : 0);

  // The DNS questions of the eval rules that will run go out first, side
  // by side.
  std::vector<const Rule*> evaluated;
  for (const Rule& r : rules->rules) {
    if (r.test == RuleTest::kEval && (r.kind == RuleKind::kMeta || r.Score(score_set) != 0)) evaluated.push_back(&r);
  }
  AskDnsAhead(msg, evaluated);

  // Each text is scanned once for the rules that may match it; only
  // those run their search (rule_matcher.h). A matcher built for other
  // rules than these is not used.
  const RuleMatcher* matcher = rules->matcher && rules->matcher->size() == rules->rules.size() ? rules->matcher.get()
                                                                                                : nullptr;
  RuleMatchState matches(matcher);
  std::vector<std::pair<size_t, size_t>> starts;
  RuleClock clock(facts.rule_time);
  std::optional<std::vector<std::string_view>> links;  // split when a uri rule first searches
  for (size_t i = 0; i < rules->rules.size() && !clock.Spent(msg); ++i) {
    const Rule& r = rules->rules[i];
    if (r.kind == RuleKind::kMeta || r.Score(score_set) == 0) continue;
    bool hit = false;
    switch (r.test) {
      case RuleTest::kPattern: {
        std::string header;
        const std::string* text = nullptr;
        bool group_text = true;  // the text every rule of its kind (and header) searches
        switch (r.kind) {
          case RuleKind::kHeader:
            header = RuleHeader(msg, r.target);
            if (header.empty()) header = r.argument, group_text = false;
            text = &header;
            break;
          case RuleKind::kBody: text = &msg.body; break;
          case RuleKind::kUri: text = &msg.uri_list; break;
          case RuleKind::kRawBody: text = &msg.raw_body; break;
          case RuleKind::kFull: text = &msg.full_text; break;
          case RuleKind::kMeta: break;
        }
        if (text == nullptr || text->empty() || !r.pattern) break;
        // A search that ended on a limit says nothing: neither "=~" nor
        // "!~" holds. The scan reads the whole link list at once (every
        // match of a link lies in it); the rules it names search link by
        // link.
        int rc = 0;
        if (group_text && !matches.MayMatch(i, *text)) {
          rc = 0;
        } else if (r.kind == RuleKind::kUri) {
          if (!links) links = SplitLinks(msg.uri_list);
          rc = SearchLinks(r.pattern->pattern, *links, clock, msg);
        } else if (group_text) {
          rc = SearchRule(r.pattern->pattern, *text, matches, i, starts);
        } else {
          rc = base::RegExecute(r.pattern->pattern, *text);
        }
        if (rc < 0) {
          ++out.searches_on_limit;
          break;
        }
        hit = (rc == 1) != r.negate;
        break;
      }
      case RuleTest::kExists:
        hit = msg.lower_header_block.find(Lower(r.target)) != std::string::npos;
        break;
      case RuleTest::kEval:
        hit = EvalRuleTest(msg, r);
        break;
      case RuleTest::kNone:
        break;
    }
    msg.results[i] = hit;
    msg.values[i] = hit ? 1 : 0;
  }
  // Each meta rule after the meta rules it names (RuleSet::meta_order).
  for (size_t k = 0; k < rules->meta_order.size() && !clock.Spent(msg); ++k) {
    const size_t i = rules->meta_order[k];
    const Rule& r = rules->rules[i];
    double value = 0;
    if (r.test == RuleTest::kNone && r.meta) value = r.meta->Value(msg.values);
    if (r.test == RuleTest::kEval) value = EvalRuleTest(msg, r) ? 1 : 0;
    msg.results[i] = value != 0;
    msg.values[i] = MetaReading(value);
  }
  double total = 0;
  for (size_t i = 0; i < rules->rules.size(); ++i) {
    const Rule& r = rules->rules[i];
    if (!msg.results[i] || r.name.rfind('_', 0) == 0) continue;
    const double score = r.Score(score_set);
    total += score;
    if (score != 0) msg.hit_list += r.name + "=" + base::FloatToStrDec(2, score) + "\r\n";
  }
  if (total > kMaxTotal) total = kMaxTotal;
  if (!settings.trusted_networks.empty() && total >= settings.required_hits && IsTrustedRelay(msg)) total = 0;
  if (clock.spent()) LogOutOfTime(msg);
  if (report) WriteSpamReport(msg, total);
  out.out_of_time = clock.spent();
  out.results = std::move(msg.results);
  out.total = total;
  out.hit_list = msg.hit_list;
  return out;
}

}  // namespace

ScoreOutcome ScoreMessage(std::string_view file_name, const ScoringFacts& facts, bool report,
                          std::shared_ptr<const RuleSet> rules) {
  if (!rules) rules = TheRuleEngine().Current();
  if (!rules) return ScoreOutcome{};
  ScoredMessage msg;
  if (!ParseScoredMessage(file_name, rules, facts, msg)) return ScoreOutcome{};
  return ScoreParsed(msg, facts, report, rules);
}

ScoreOutcome ScoreMessage(const ParsedMessage& message, std::string_view file_name, const ScoringFacts& facts,
                          bool report, std::shared_ptr<const RuleSet> rules) {
  if (!rules) rules = TheRuleEngine().Current();
  if (!rules) return ScoreOutcome{};
  ScoredMessage msg;
  if (!ScoredMessageFrom(message, file_name, rules, facts, msg)) return ScoreOutcome{};
  return ScoreParsed(msg, facts, report, rules);
}

}  // namespace antispam
