// scoring_dns.h - the DNS answers of one scoring of the rule engine: the
// block-list tests and the SPF checks of a message ask through one
// ScoringDns, which asks each name and type once, asks what it can side by
// side, and ends every wait at one deadline for the whole scoring.
//
//   antispam::NetworkDnsSource network;            // the settings' DNS servers
//   antispam::ScoringDns dns(&network);            // deadline: kScoringDnsTime from now
//   dns.AskAhead({{"2.0.2.192.zen.test", net::kDnsTypeA}, {"d.test.uri.test", net::kDnsTypeA}});
//   const antispam::DnsAnswers& a = dns.Ask("2.0.2.192.zen.test", net::kDnsTypeA);  // remembered
//
// Policies for the whole file:
// - Answers are outside input and are only read, never trusted for more
//   than their texts.
// - One deadline per scoring: a question that has not got its answer by
//   then (or is first asked after it) counts as not answered; a server
//   that never answers costs the scoring this long at most, whatever the
//   number of questions, and questions asked side by side share the wait.
// - Planning: while planning is on, Ask records the questions it has no
//   answer for and answers them "no response" without asking or
//   remembering, so that a dry run of the tests can collect what to ask
//   ahead, side by side.
// - Thread safety: a ScoringDns belongs to one scoring (one thread).
//   NetworkDnsSource keeps no state; one serves every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/dns_resolver.h"

namespace antispam {

// The time the DNS questions of one scoring may take together.
inline constexpr std::chrono::seconds kScoringDnsTime{10};

// The answers of one DNS question, as the rule engine reads them.
struct DnsAnswers {
  bool responded = false;  // false: no server gave a reply
  uint8_t rcode = 0;       // response code of the reply
  // In answer order: A as dotted text, AAAA as IPv6 text, MX and PTR the
  // host names, TXT the joined strings of one record.
  std::vector<std::string> items;
  bool HasAnswers() const { return responded && rcode == 0 && !items.empty(); }
};

// Where questions go: the network, or a table in tests and fuzz targets.
class DnsSource {
 public:
  virtual ~DnsSource() = default;
  // The answers for `name` (no trailing '.') and `qtype` (net::kDnsType*).
  virtual DnsAnswers Ask(std::string_view name, uint16_t qtype) = 0;
  // The answers of `questions`, in order, asked side by side where the
  // source can; a question without a reply within `time_left` gets
  // answers that did not respond. The default asks them one by one with
  // Ask while time is left.
  virtual std::vector<DnsAnswers> AskAll(const std::vector<net::DnsQuestion>& questions,
                                         std::chrono::steady_clock::duration time_left);
};

// Questions to the DNS servers of the settings (a snapshot of the shared
// configuration, no answer cache of its own); AskAll sends all questions
// together (net::QueryAll). While DNS counts as down nothing is sent.
class NetworkDnsSource : public DnsSource {
 public:
  DnsAnswers Ask(std::string_view name, uint16_t qtype) override;
  std::vector<DnsAnswers> AskAll(const std::vector<net::DnsQuestion>& questions,
                                 std::chrono::steady_clock::duration time_left) override;
};

// The DNS answers of one scoring, in front of a source (not owned).
class ScoringDns {
 public:
  // Questions may be asked until `time` from now (base::CurrentClock).
  explicit ScoringDns(DnsSource* source, std::chrono::steady_clock::duration time = kScoringDnsTime);

  // The answers for `name` and `qtype`: asked of the source the first time
  // (within what is left of the deadline), remembered afterwards (the name
  // compared in lower case, one trailing '.' dropped). Past the deadline a
  // new question answers "no response" without asking. The reference
  // stays valid as long as this object.
  const DnsAnswers& Ask(std::string_view name, uint16_t qtype);

  // Asks side by side each question of `questions` that has no answer yet;
  // Ask serves them afterwards.
  void AskAhead(const std::vector<net::DnsQuestion>& questions);

  // Turns planning on or off (see the file comment); TakePlanned hands out
  // the questions recorded since, each once, and forgets them.
  void Plan(bool on) { planning_ = on; }
  bool planning() const { return planning_; }
  // Whether an answer for `name` and `qtype` is remembered.
  bool Known(std::string_view name, uint16_t qtype) const { return answers_.count(KeyOf(name, qtype)) != 0; }
  std::vector<net::DnsQuestion> TakePlanned();

  // Questions that reached the source.
  size_t asked() const { return asked_; }
  // The time spent waiting for the source so far.
  std::chrono::steady_clock::duration waited() const { return waited_; }

 private:
  using Key = std::pair<std::string, uint16_t>;
  static Key KeyOf(std::string_view name, uint16_t qtype);
  std::chrono::steady_clock::duration TimeLeft() const;

  DnsSource* source_;
  std::chrono::steady_clock::time_point deadline_;
  std::map<Key, DnsAnswers> answers_;
  bool planning_ = false;
  std::set<Key> planned_;                        // recorded while planning
  std::vector<net::DnsQuestion> planned_order_;  // the same, in the order first asked
  size_t asked_ = 0;
  std::chrono::steady_clock::duration waited_{};
};

}  // namespace antispam
