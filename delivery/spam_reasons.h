// spam_reasons.h - the words of a message's spam reasons, as the template
// variable "%%SpamReason%%" shows them.
//
// The reason bits are set by the anti-spam check built above delivery;
// their words reach the template expander only through this interface,
// which the anti-spam module installs when the management library starts
// (antispam::InstallAntiSpam); tests install fakes. Without an
// implementation the default answers as an installation without anti-spam
// checks: no reason words.
//
//   class Reasons : public delivery::SpamReasonHooks {
//     std::string SpamReasonText(const delivery::Connection& c) override { ... }
//   } reasons;
//   delivery::SetSpamReasonHooks(&reasons);
//   std::string text = delivery::TheSpamReasonHooks().SpamReasonText(conn);
//
// Installing is atomic, but an installed object must stay alive until the
// last call that may use it has returned; install before calls are served.
// Implementations are called from any delivering thread.
#pragma once

#include <string>

namespace delivery {

struct Connection;

class SpamReasonHooks {
 public:
  virtual ~SpamReasonHooks() = default;
  // The reason words of conn.spam.reasons with their values. Default: "".
  virtual std::string SpamReasonText(const Connection& conn) {
    (void)conn;
    return {};
  }
};

// The implementation in force (the default when none is installed).
SpamReasonHooks& TheSpamReasonHooks();
// Installs `hooks` (nullptr restores the default); returns the one
// installed before (nullptr for the default).
SpamReasonHooks* SetSpamReasonHooks(SpamReasonHooks* hooks);

}  // namespace delivery
