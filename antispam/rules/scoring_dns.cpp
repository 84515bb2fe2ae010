/*
 * Answers the DNS questions of one scoring from a per-scoring map, going to a source only for
 * names and types not yet in it. Single questions and batches take the same path, which applies
 * the deadline, counts the wait and stores a result for each question, failures included. In a
 * planning pass, unknown questions are only recorded; the caller takes that list and asks it ahead
 * as one batch, so that the real pass finds the answers in the map.
 */
#include "antispam/rules/scoring_dns.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/clock.h"
#include "net/dns_config.h"

namespace antispam {

namespace {

std::string_view TrimDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

std::string AddressText(int family, const void* bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, bytes, buf, sizeof buf);
  return buf;
}

// The answers of a reply to a question of `qtype`, as the rule engine reads
// them.
DnsAnswers AnswersOf(const net::DnsReply& r, uint16_t qtype) {
  DnsAnswers out;
  out.responded = true;
  out.rcode = r.rcode;
  for (const net::DnsAnswer& a : r.answers) {
    // A reply can also carry records of other types, such as the CNAME that led to an address;
    // these are skipped. The index points into the array of the record's own type, hence the
    // bounds check in each case.
    if (a.type != qtype || a.index < 0) continue;
    const auto i = static_cast<size_t>(a.index);
    switch (qtype) {
      case net::kDnsTypeA:
        if (i < r.a.size()) out.items.push_back(AddressText(AF_INET, &r.a[i]));
        break;
      case net::kDnsTypeAAAA:
        if (i < r.aaaa.size()) out.items.push_back(AddressText(AF_INET6, r.aaaa[i].data()));
        break;
      case net::kDnsTypeMX:
        if (i < r.mx_names.size()) out.items.push_back(r.mx_names[i]);
        break;
      default:
        if (i < r.texts.size()) out.items.push_back(r.texts[i]);
        break;
    }
  }
  return out;
}

// A name that cannot exist is never sent; it answers as a name error.
bool ImpossibleName(std::string_view name, uint16_t qtype, DnsAnswers& out) {
  // The query is built only to see whether the name can be encoded, and is then dropped. Code 3 is
  // the DNS name error, so the caller sees a reply without answers, not a timeout.
  if (net::BuildDnsQuery(0, name, qtype).ok()) return false;
  out.responded = true;
  out.rcode = 3;
  return true;
}

}  // namespace

std::vector<DnsAnswers> DnsSource::AskAll(const std::vector<net::DnsQuestion>& questions,
                                          std::chrono::steady_clock::duration time_left) {
  base::Clock& clock = base::CurrentClock();
  const auto deadline = clock.MonotonicNow() + time_left;
  std::vector<DnsAnswers> out(questions.size());
  // The deadline is checked between questions only, so an Ask already running can overrun it.
  // Questions not reached keep the default, not responded.
  for (size_t i = 0; i < questions.size() && clock.MonotonicNow() < deadline; ++i) {
    out[i] = Ask(questions[i].name, questions[i].qtype);
  }
  return out;
}

DnsAnswers NetworkDnsSource::Ask(std::string_view name, uint16_t qtype) {
  DnsAnswers out;
  if (ImpossibleName(name, qtype, out)) return out;
  net::DnsServerConfig config = net::DnsConfigSnapshot();
  config.use_cache = false;  // the scoring keeps its own answers
  net::DnsQueryCache q(nullptr);
  q.SetConfig(config);
  if (!q.Query(name, qtype)) return out;
  return AnswersOf(q.reply(), qtype);
}

std::vector<DnsAnswers> NetworkDnsSource::AskAll(const std::vector<net::DnsQuestion>& questions,
                                                 std::chrono::steady_clock::duration time_left) {
  std::vector<DnsAnswers> out(questions.size());
  std::vector<net::DnsQuestion> network;
  // Maps each sent question back to its place in the result: if the second of three names is
  // impossible, `at` is {0, 2} and the reply at 1 goes to out[2].
  std::vector<size_t> at;
  for (size_t i = 0; i < questions.size(); ++i) {
    if (ImpossibleName(questions[i].name, questions[i].qtype, out[i])) continue;
    network.push_back(questions[i]);
    at.push_back(i);
  }
  if (network.empty() || net::DNSDown()) return out;
  // The network waits on the real monotonic clock.
  const auto replies =
      net::QueryAll(net::DnsConfigSnapshot(), network, std::chrono::steady_clock::now() + time_left);
  bool all_replied = true;
  for (size_t k = 0; k < replies.size(); ++k) {
    if (replies[k]) {
      out[at[k]] = AnswersOf(*replies[k], network[k].qtype);
    } else {
      all_replied = false;
    }
  }
  // As a single query does: a failure counts towards "DNS down", a reply
  // leaves that state as it was.
  if (!all_replied) net::NoteDNSResult(false);
  return out;
}

ScoringDns::ScoringDns(DnsSource* source, std::chrono::steady_clock::duration time)
    : source_(source), deadline_(base::CurrentClock().MonotonicNow() + time) {}

ScoringDns::Key ScoringDns::KeyOf(std::string_view name, uint16_t qtype) {
  return {base::LowerAscii(TrimDot(name)), qtype};
}

std::chrono::steady_clock::duration ScoringDns::TimeLeft() const {
  return std::max(deadline_ - base::CurrentClock().MonotonicNow(), std::chrono::steady_clock::duration::zero());
}

const DnsAnswers& ScoringDns::Ask(std::string_view name, uint16_t qtype) {
  static const DnsAnswers kNoResponse;
  Key key = KeyOf(name, qtype);
  auto it = answers_.find(key);
  // Remembered answers are served even while planning, so a dry run can follow the branches that
  // depend on them.
  if (it != answers_.end()) return it->second;
  if (planning_) {
    if (planned_.insert(key).second) planned_order_.push_back({key.first, qtype});
    return kNoResponse;
  }
  // AskAhead stores an entry even when nothing replied, so a failed question is not asked again in
  // this scoring.
  AskAhead({{key.first, qtype}});
  it = answers_.find(key);
  return it != answers_.end() ? it->second : kNoResponse;
}

void ScoringDns::AskAhead(const std::vector<net::DnsQuestion>& questions) {
  std::vector<net::DnsQuestion> ask;
  std::vector<Key> keys;
  for (const net::DnsQuestion& q : questions) {
    Key key = KeyOf(q.name, q.qtype);
    // The second test catches duplicates within this batch, which are not in answers_ yet:
    // "A.test." and "a.test" of one type become one question.
    if (answers_.count(key) != 0 || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    ask.push_back({key.first, q.qtype});
    keys.push_back(std::move(key));
  }
  if (ask.empty()) return;
  const auto time_left = TimeLeft();
  // These defaults mean "no response" and are what gets stored when there is no source or no time
  // left.
  std::vector<DnsAnswers> answers(ask.size());
  if (source_ != nullptr && time_left > std::chrono::steady_clock::duration::zero()) {
    base::Clock& clock = base::CurrentClock();
    const auto started = clock.MonotonicNow();
    answers = source_->AskAll(ask, time_left);
    waited_ += clock.MonotonicNow() - started;
    asked_ += ask.size();
    // The loop below reads one answer per key, so a source that returned fewer is filled up with
    // "no response".
    answers.resize(ask.size());
  }
  // Map nodes do not move on insertion, which keeps the references handed out by Ask valid;
  // another container might break that.
  for (size_t i = 0; i < keys.size(); ++i) answers_.emplace(std::move(keys[i]), std::move(answers[i]));
}

std::vector<net::DnsQuestion> ScoringDns::TakePlanned() {
  std::vector<net::DnsQuestion> out = std::move(planned_order_);
  // A moved-from vector has no guaranteed content, so it is cleared explicitly. The set must be
  // emptied with it, or a later planning pass would not record these questions again.
  planned_order_.clear();
  planned_.clear();
  return out;
}

}  // namespace antispam
