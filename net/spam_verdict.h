// spam_verdict.h - the spam verdict of one message as its checks leave it:
// the score, the Bayesian probability, the reason and test bits, the
// action and the two marks. The download state of a client thread
// (net::ClientConnection) and the delivery context (delivery::Connection)
// each carry one, so the checks of a downloaded message hand it on to its
// delivery as one value.
//
//   net::SpamVerdict v;              // all zero: no verdict
//   download.spam = check_context.spam;   // the checks' verdict goes with the message
//   if (conn.spam.is_spam) ...       // conn.spam.action: 1 spam, 2 quarantine, 3 delete
//
// A plain value: copied whole, compared field by field, owned by its
// context (one thread).
#pragma once

#include <cstdint>

namespace net {

struct SpamVerdict {
  int32_t score = 0;         // hundredths of a point
  uint32_t bayes_value = 0;  // the Bayesian probability x 10000, truncated
  uint16_t reasons = 0;      // reason bits (antispam/spam_check.h)
  uint32_t tests = 0;        // bits of the form and charset tests (antispam/html_checks.h)
  uint16_t action = 0;       // 0 none, 1 spam, 2 quarantine, 3 delete
  bool is_spam = false;      // the action is not 0 (or a filter marked the message)
  bool is_genuine = false;   // a bypass list of the message rules matched

  bool operator==(const SpamVerdict&) const = default;
};

}  // namespace net
