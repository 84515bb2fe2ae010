/*
 * Answers rule questions about one message from its scoring record: header values by name, and
 * whether the relay matches a configured network mask. A header lookup tries the special names
 * first, then the record's cache and last the index over the header block, so reading a header can
 * change the record.
 */
#include "antispam/rules/scored_message.h"

#include <string>

#include "base/host_address.h"
#include "base/text/mime.h"

namespace antispam {

std::string RuleHeader(ScoredMessage& msg, std::string_view name, bool* found) {
  bool dummy = false;
  bool& f = found ? *found : dummy;
  f = true;
  if (name == "ALL") return msg.header_block;
  if (name == "MESSAGEID") return msg.message_ids;
  if (name == "ToCc") return RuleHeader(msg, "To") + "\r\n" + RuleHeader(msg, "Cc");
  const std::string key(name);
  if (auto it = msg.header_cache.find(key); it != msg.header_cache.end()) {
    f = !it->second.empty();
    return it->second;
  }
  const bool address = name.find(":addr") != std::string_view::npos;
  const bool raw = name.find(":raw") != std::string_view::npos;
  const size_t colon = name.find(':');
  // "From:addr" and "From" both look up "From:", but each is cached under its full name because
  // the suffix changes the value.
  const std::string lookup = colon == std::string_view::npos ? key + ":" : key.substr(0, colon + 1);
  std::string value = msg.header_index.Value(msg.header_block, lookup, raw, f);
  if (address) value = base::NormalizeAddress(value, true, false);
  msg.header_cache.emplace(key, value);
  return value;
}

bool IsTrustedRelay(const ScoredMessage& msg) {
  if (!msg.rules || msg.relay_address.empty()) return false;
  for (const std::string& mask : msg.rules->settings.trusted_networks) {
    if (base::MatchIPMask(msg.relay_address, mask)) return true;
  }
  return false;
}

}  // namespace antispam
