/*
 * Runs one named test of a rule against one message: EvalTest looks the rule's target up in a
 * table of functions and calls the match, or asks the rule's own URI list zone when it has no
 * target. A test answers hit or no hit from the parsed message, its facts and the rule's
 * comma-separated argument. Tests that need DNS share one ScoringDns held in the message, which
 * also carries block-list answers and the SPF result from one test to the next. AskDnsAhead
 * belongs before the scoring of the rules: it plays the DNS tests, discards their verdicts and
 * sends the questions they raised together.
 */
#include "antispam/rules/eval_tests.h"

#include <arpa/inet.h>

#include <cmath>
#include <unordered_set>

#include "antispam/sender/spf.h"
#include "base/ascii.h"
#include "base/host_address.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "base/text/mime.h"
#include "net/dns_resolver.h"

namespace antispam {

std::string EvalArg(std::string_view arguments, int index) {
  std::string arg = base::StrIndex(arguments, index, ',');
  if (arg.find('\'') != std::string::npos || arg.find('"') != std::string::npos) {
    // The quote may stand anywhere in the item, and the two end characters go whatever they are.
    // An item that is just one quote character gives an empty string.
    arg = arg.size() >= 2 ? arg.substr(1, arg.size() - 2) : std::string();
  }
  return arg;
}

namespace {

using Test = bool (*)(ScoredMessage&, const Rule&);

std::string Arg(const Rule& r, int i) { return EvalArg(r.argument, i); }

// Null when the message has no rule set; the tests that read settings take that as no hit.
const EngineSettings* Settings(const ScoredMessage& msg) { return msg.rules ? &msg.rules->settings : nullptr; }

ScoringDns& Dns(ScoredMessage& msg) {
  static NetworkDnsSource network;  // stateless: one serves every thread
  // Built at the first question and then kept, so later tests of the same message reach the
  // answers and the time limit of the earlier ones.
  if (!msg.dns) msg.dns.emplace(msg.facts.dns_source != nullptr ? msg.facts.dns_source : &network, msg.facts.dns_time);
  return *msg.dns;
}

// The range is half open, so a probability on the border of two adjoining ranges hits one of them:
// 0.5 misses 0.0 to 0.5 and hits 0.5 to 0.9. A probability of exactly 1.0 would then fit no range
// ending at 1.0, hence the second condition.
bool CheckBayes(ScoredMessage& msg, const Rule& r) {
  if (!msg.facts.bayes_in_use) return false;
  const double p = msg.facts.bayes_probability;
  const double min = base::StrToFloatAny(Arg(r, 0)), max = base::StrToFloatAny(Arg(r, 1));
  return (min <= p && p < max) || (p == 1.0 && max == 1.0);
}

bool ShiftedDate(ScoredMessage& msg, const Rule& r) {
  if (msg.message_date == 0) return false;
  const double hours = std::trunc((msg.message_date - msg.now) * 24);
  const int32_t min = base::StrToNum(Arg(r, 0)), max = base::StrToNum(Arg(r, 1));
  return (min == 0 || hours > min) && (max == 0 || hours <= max);
}

bool MimeHtml(ScoredMessage& msg, const Rule&) { return msg.facts.html_parts > 0; }
bool MimeHtmlOnly(ScoredMessage& msg, const Rule&) { return msg.facts.html_parts > 0 && msg.facts.text_parts == 0; }

// A tag name followed by a blank, "/" or ">", in any letter case.
bool HtmlTagExists(ScoredMessage& msg, const Rule& r) {
  const std::string tag = Arg(r, 0);
  if (msg.html_text.empty() || tag.empty()) return false;
  const std::string needle = "<" + base::LowerAscii(tag);
  const std::string text = base::LowerAscii(msg.html_text);
  // A failed match does not end the search: in "<iframes><iframe>" the first find is followed by
  // "s", and the walk goes on to the second.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    const size_t after = at + needle.size();
    if (after >= text.size()) continue;
    const char ch = text[after];
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '/' || ch == '>') return true;
  }
  return false;
}

bool ToInSubject(ScoredMessage& msg, const Rule&) {
  const std::string to = RuleHeader(msg, "To:addr");
  const std::string local = base::LowerAscii(to.substr(0, to.find('@')));
  // An empty string is found in every subject, so without this a message lacking a recipient would
  // hit. An address without "@" is used whole.
  if (local.empty()) return false;
  return base::LowerAscii(RuleHeader(msg, "Subject")).find(local) != std::string::npos;
}

// Looks at ASCII letters only: other bytes neither count as capitals nor spoil the result. At
// least one capital is required, so a subject of digits and signs misses, and one under 10 bytes
// is too short to judge.
bool SubjectAllCaps(ScoredMessage& msg, const Rule&) {
  const std::string subject = RuleHeader(msg, "Subject");
  if (subject.size() < 10) return false;
  bool upper = false;
  for (char ch : subject) {
    if (ch >= 'a' && ch <= 'z') return false;
    if (ch >= 'A' && ch <= 'Z') upper = true;
  }
  return upper;
}

bool IllegalChars(ScoredMessage& msg, const Rule& r) {
  std::string header = Arg(r, 0);
  // The count is meant for the header's raw form, so ":raw" is added unless the rule already asks
  // for it; "ALL" is passed on unchanged.
  if (header != "ALL" && header.find(":raw") == std::string::npos) header += ":raw";
  const double ratio = base::StrToFloatAny(Arg(r, 1));
  const int32_t count = base::StrToNum(Arg(r, 2));
  const std::string value = RuleHeader(msg, header);
  if (value.empty()) return false;
  int64_t n = 0;
  for (unsigned char ch : value) {
    if (ch != '\t' && ch != '\n' && ch != '\r' && (ch < 32 || ch > 126)) ++n;
  }
  // Both limits must be reached. With ratio 0.2 and count 2, three such bytes in a value of 10
  // give 0.3 and hit; the same three in a value of 20 give 0.15 and miss. The empty value was
  // turned away above, so the divisor is not zero.
  return n >= count && static_cast<double>(n) / static_cast<double>(value.size()) >= ratio;
}

// Without a list of allowed charsets nothing is foreign. Otherwise a hit needs a charset that is
// neither on that list, compared exactly, nor one that base::IsKnownCharset recognises.
bool FarawayCharset(ScoredMessage& msg, const Rule&) {
  const EngineSettings* s = Settings(msg);
  if (s == nullptr || s->allowed_charsets.empty()) return false;
  for (const std::string& c : s->allowed_charsets) {
    if (c == msg.facts.charset) return false;
  }
  return !base::IsKnownCharset(msg.facts.charset);
}

// The sender flag picks the header to read and must also equal the entry's own flag, so a
// recipient pattern cannot match a sender. Removed entries stay in the list and are stepped over.
// A message without the address ends before the loop, so that even a pattern of "*" cannot match
// it.
bool ListTest(ScoredMessage& msg, ListEntry::List list, bool sender) {
  const EngineSettings* s = Settings(msg);
  if (s == nullptr || s->address_lists.empty()) return false;
  const std::string address = base::LowerAscii(RuleHeader(msg, sender ? "From:addr" : "To:addr"));
  if (address.empty()) return false;
  for (const ListEntry& e : s->address_lists) {
    if (!e.removed && e.list == list && e.sender == sender && base::MatchWildcard(address, e.pattern)) return true;
  }
  return false;
}

// Fixes list and direction at compile time, so that each combination is a plain function with the
// Test signature and fits the table below.
template <ListEntry::List list, bool sender>
bool List(ScoredMessage& msg, const Rule&) {
  return ListTest(msg, list, sender);
}

// One list question's answers as texts; A answers in 127.255.255.0/24
// (the lists' error replies) are dropped.
std::vector<std::string> ListAnswers(const DnsAnswers& a, bool txt) {
  std::vector<std::string> out;
  if (!a.HasAnswers()) return out;
  for (const std::string& item : a.items) {
    if (!txt && base::InSubnet(item, "127.255.255.0", 24)) continue;
    out.push_back(item);
  }
  return out;
}

bool AnswerMatches(const std::string& answer, const std::string& subtest) {
  if (base::EqualsNoCase(answer, subtest)) return true;
  // Nine digits at most, all checked below, keep std::stoll from throwing on outside input.
  if (subtest.empty() || subtest.size() > 9) return false;
  for (char ch : subtest) {
    if (!base::IsAsciiDigit(ch)) return false;
  }
  const int64_t mask = std::stoll(subtest);
  const size_t dot = answer.rfind('.');
  const int64_t last = base::StrToNum(dot == std::string::npos ? answer : answer.substr(dot + 1));
  return mask > 0 && (mask & last) != 0;
}

// Asks `name` and evaluates its answers; true when one matches.
bool ListQuery(ScoredMessage& msg, const std::string& name, bool txt, const std::string& set,
               const std::string& subtest, bool* answered) {
  const DnsAnswers& a = Dns(msg).Ask(name, txt ? net::kDnsTypeTXT : net::kDnsTypeA);
  const std::vector<std::string> answers = ListAnswers(a, txt);
  *answered = !answers.empty();
  bool hit = false;
  for (const std::string& answer : answers) {
    // Each answer is recorded under the set name, matching or not, because CheckRblSub may look
    // for any of them later. For the same reason the loop does not stop at the first hit.
    if (!set.empty()) msg.dns_results.emplace_back(set, answer);
    if (subtest.empty() || AnswerMatches(answer, subtest)) hit = true;
  }
  return hit;
}

// Callers join the zone with a dot of their own, so a leading dot would leave an empty label in
// the name and a trailing one would make it differ from the plain spelling.
std::string TrimZone(std::string zone) {
  zone = base::StrIndex(zone, 0, '\0');
  while (!zone.empty() && zone.back() == '.') zone.pop_back();
  while (!zone.empty() && zone.front() == '.') zone.erase(0, 1);
  return zone;
}

std::string RelayAddress(const ScoredMessage& msg) {
  std::string relay = msg.relay_address;
  if (base::StartsWithNoCase(relay, "IPv6:")) relay.erase(0, 5);
  return relay;
}

// inet_pton accepts four decimal parts and nothing shorter, so a host such as "127.1" is not taken
// for an address.
bool IsIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// The block-list test of the relay address.
bool RelayLookup(ScoredMessage& msg, const Rule& r, bool txt) {
  const EngineSettings* s = Settings(msg);
  if (s == nullptr || !s->dns_available || s->skip_rbl_check || msg.relay_address.empty()) return false;
  const std::string zone = TrimZone(Arg(r, 1));
  const std::string reversed = net::ReverseIPAddress(RelayAddress(msg));
  if (zone.empty() || reversed.empty()) return false;
  bool answered = false;
  return ListQuery(msg, reversed + "." + zone, txt, Arg(r, 0), Arg(r, 2), &answered);
}

bool CheckRbl(ScoredMessage& msg, const Rule& r) { return RelayLookup(msg, r, false); }
bool CheckRblTxt(ScoredMessage& msg, const Rule& r) { return RelayLookup(msg, r, true); }

// Asks nothing itself: it searches what earlier tests left in dns_results under the same set name,
// so the rule that fills the set has to run first. The answer must be equal as text; no bit mask
// applies here.
bool CheckRblSub(ScoredMessage& msg, const Rule& r) {
  const EngineSettings* s = Settings(msg);
  if (s == nullptr || !s->dns_available || s->skip_rbl_check || msg.relay_address.empty()) return false;
  const std::string set = Arg(r, 0), answer = Arg(r, 1);
  for (const auto& [name, value] : msg.dns_results) {
    if (name == set && value == answer) return true;
  }
  return false;
}

// The block-list test of the link hosts: the first kMaxUriHosts distinct
// hosts, each reversed (an address), resolved to its first address
// (`resolve`) or reduced to its base domain; the walk ends at the first
// name that has answers.
bool UriLookup(ScoredMessage& msg, const std::string& zone_in, bool txt, const std::string& subtest, bool resolve) {
  const std::string zone = TrimZone(zone_in);
  if (zone.empty() || msg.uri_list.empty()) return false;
  std::unordered_set<std::string> seen;
  const std::string& list = msg.uri_list;
  size_t start = 0;
  for (size_t lf = list.find('\n'); lf != std::string::npos; start = lf + 1, lf = list.find('\n', start)) {
    std::string_view line(list.data() + start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string host = base::LowerAscii(base::HostFromURL(line));
    // An address in brackets is skipped here, which also lets the next step cut a port at the
    // first colon.
    if (host.empty() || host[0] == '[') continue;
    host = host.substr(0, host.find(':'));
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) continue;
    // A repeated host does not use up the limit; the walk ends at the distinct host number
    // kMaxUriHosts + 1.
    if (seen.insert(host).second && seen.size() > kMaxUriHosts) break;
    std::string name;
    // A host not ending in a letter can only be used as an address; if it is not valid IPv4 it is
    // passed over.
    if (!base::EndsWithLetter(host)) {
      if (!IsIPv4(host)) continue;
      name = net::ReverseIPAddress(host);
    } else if (resolve) {
      // A dry run asks the listing once the address is known.
      if (Dns(msg).planning() && !Dns(msg).Known(host, net::kDnsTypeA)) {
        (void)Dns(msg).Ask(host, net::kDnsTypeA);
        continue;
      }
      const DnsAnswers& a = Dns(msg).Ask(host, net::kDnsTypeA);
      // A host without a usable address is asked under its own name instead.
      name = a.HasAnswers() && IsIPv4(a.items[0]) ? net::ReverseIPAddress(a.items[0]) : host;
    } else {
      name = base::GetBaseDomain(host);
    }
    if (name.empty()) continue;
    bool answered = false;
    const bool hit = ListQuery(msg, name + "." + zone, txt, {}, subtest, &answered);
    if (answered) return hit;
  }
  return false;
}

bool SurblUsable(const ScoredMessage& msg) {
  const EngineSettings* s = Settings(msg);
  return s != nullptr && s->use_surbl && !msg.relay_address.empty() && !msg.uri_list.empty();
}

bool SpamcopUriRbl(ScoredMessage& msg, const Rule& r) {
  if (!SurblUsable(msg)) return false;
  return UriLookup(msg, Arg(r, 0), false, Arg(r, 1), false);
}

// The zone of a URI list rule: "zone. [TXT|A] [sub-test]". The trailing
// dot of the rule-file notation is dropped; a zone written without it is
// asked as written.
bool UriListRule(ScoredMessage& msg, const Rule& list) {
  // For "rhs.test. A 2" the parts are zone, question type and sub-test. A type other than TXT, or
  // none, asks for A records. The kUriDnsbl kind lists addresses, so its hosts are resolved first;
  // other kinds use the base domain.
  if (!SurblUsable(msg) || list.sub_kind == RuleSubKind::kNone) return false;
  const std::string zone = base::StrIndexCollapsed(list.zone_text, 0, ' ');
  const std::string type = base::StrIndexCollapsed(list.zone_text, 1, ' ');
  const std::string subtest = base::StrIndexCollapsed(list.zone_text, 2, ' ');
  return UriLookup(msg, zone, base::EqualsNoCase(type, "TXT"), subtest, list.sub_kind == RuleSubKind::kUriDnsbl);
}

// The argument names another rule, whose zone is then tested. An unknown name is no hit, and a
// rule that is no URI list is turned away by UriListRule.
bool CheckUridnsbl(ScoredMessage& msg, const Rule& r) {
  if (!msg.rules) return false;
  const int at = msg.rules->Find(Arg(r, 0));
  if (at < 0) return false;
  return UriListRule(msg, msg.rules->rules[static_cast<size_t>(at)]);
}

int SpfResult(ScoredMessage& msg) {
  // The first SPF test pays for the check and the others read the stored code.
  if (!msg.spf_result) {
    const std::string sender = base::NormalizeAddress(msg.facts.sender, true, false);
    msg.spf_result = SpfCheck(Dns(msg), RelayAddress(msg), sender, msg.facts.helo);
  }
  return *msg.spf_result;
}

template <int code>
bool Spf(ScoredMessage& msg, const Rule&) {
  const EngineSettings* s = Settings(msg);
  // These conditions come before SpfResult, so nothing is asked while SPF is off or the relay is
  // unknown.
  if (s == nullptr || !s->use_spf || msg.relay_address.empty()) return false;
  return SpfResult(msg) == code;
}

struct EvalRow {
  std::string_view name;
  Test test;
  // Set for tests that reach Dns(msg). AskDnsAhead passes over a test without it, so its questions
  // would not be asked ahead with the others.
  bool asks_dns = false;
};

// RowOf takes the first row whose name is equal, letter case included, so names must be unique.
// check_rbl_sub carries no DNS mark because it reads stored answers.
constexpr EvalRow kEvalTests[] = {
    {"check_bayes", CheckBayes},
    {"check_for_shifted_date", ShiftedDate},
    {"check_for_mime_html", MimeHtml},
    {"html_message", MimeHtml},
    {"check_for_mime_html_only", MimeHtmlOnly},
    {"html_tag_exists", HtmlTagExists},
    {"check_for_to_in_subject", ToInSubject},
    {"subject_is_all_caps", SubjectAllCaps},
    {"check_illegal_chars", IllegalChars},
    {"check_for_faraway_charset_in_headers", FarawayCharset},
    {"check_from_in_whitelist", List<ListEntry::kWhitelist, true>},
    {"check_from_in_blacklist", List<ListEntry::kBlacklist, true>},
    {"check_to_in_blacklist", List<ListEntry::kBlacklist, false>},
    {"check_to_in_whitelist", List<ListEntry::kWhitelist, false>},
    {"check_to_in_more_spam", List<ListEntry::kMoreSpam, false>},
    {"check_to_in_all_spam", List<ListEntry::kAllSpam, false>},
    {"check_rbl", CheckRbl, true},
    {"check_rbl_txt", CheckRblTxt, true},
    {"check_rbl_sub", CheckRblSub},
    {"check_spamcop_uri_rbl", SpamcopUriRbl, true},
    {"check_uridnsbl", CheckUridnsbl, true},
    {"check_for_spf_pass", Spf<kSpfPass>, true},
    {"check_for_spf_fail", Spf<kSpfFail>, true},
    {"check_for_spf_softfail", Spf<kSpfSoftFail>, true},
};

const EvalRow* RowOf(const Rule& rule) {
  for (const EvalRow& row : kEvalTests) {
    if (row.name == rule.target) return &row;
  }
  return nullptr;
}

// Whether the eval test of `rule` may ask the DNS.
bool AsksDns(const Rule& rule) {
  if (rule.target.empty()) return rule.sub_kind != RuleSubKind::kNone;
  const EvalRow* row = RowOf(rule);
  return row != nullptr && row->asks_dns;
}

}  // namespace

bool EvalTest(ScoredMessage& msg, const Rule& rule) {
  if (rule.target.empty()) return rule.sub_kind != RuleSubKind::kNone && UriListRule(msg, rule);
  const EvalRow* row = RowOf(rule);
  return row != nullptr && row->test(msg, rule);
}

void AskDnsAhead(ScoredMessage& msg, const std::vector<const Rule*>& rules) {
  std::vector<const Rule*> asking;
  for (const Rule* r : rules) {
    if (r->test == RuleTest::kEval && AsksDns(*r)) asking.push_back(r);
  }
  // Leaving here spares a message without DNS rules the creation of its ScoringDns.
  if (asking.empty()) return;
  ScoringDns& dns = Dns(msg);
  // For a link host, round one finds the address question, round two the listing name built from
  // that address, and a later round with nothing new ends the loop. Questions still open after the
  // last round are left to the tests themselves.
  for (int round = 0; round < kMaxDnsRounds; ++round) {
    // A dry run of the tests collects the questions not answered yet; what
    // it leaves in the message is put back.
    const auto dns_results = msg.dns_results;
    // SpfResult would otherwise keep a verdict reached while answers were still lacking, and each
    // round would add its block-list answers again.
    const auto spf_result = msg.spf_result;
    dns.Plan(true);
    for (const Rule* r : asking) (void)EvalTest(msg, *r);
    dns.Plan(false);
    msg.dns_results = dns_results;
    msg.spf_result = spf_result;
    const std::vector<net::DnsQuestion> questions = dns.TakePlanned();
    if (questions.empty()) return;
    dns.AskAhead(questions);
  }
}

}  // namespace antispam
