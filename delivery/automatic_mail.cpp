// automatic_mail.cpp - the rules of automatic responses.
#include "delivery/automatic_mail.h"

#include "base/ascii.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "delivery/setting_values.h"
#include "store/accounts/account_lookup.h"
#include "store/domains/addresses.h"
#include "store/domains/domains.h"

namespace delivery {

namespace {

// The first word of a field's value, lower case: "bulk" of " Bulk (x)",
// "auto-replied" of "auto-replied; owner-email=...".
std::string FirstWord(std::string_view value) {
  const std::string trimmed = base::Trim(value);
  return base::LowerAscii(trimmed.substr(0, trimmed.find_first_of(" \t;(")));
}

}  // namespace

std::optional<std::string> AutomaticHeaderReason(const base::HeaderFields& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string name = base::LowerAscii(fields.name(i));
    if (name == "auto-submitted") {
      const std::string word = FirstWord(fields.value(i));
      if (word != "no") return "Auto-Submitted: " + word;
    } else if (name == "precedence") {
      const std::string word = FirstWord(fields.value(i));
      if (word == "bulk" || word == "junk" || word == "list") return "Precedence: " + word;
    } else if (name.starts_with("list-") || name == "x-beenthere") {
      return std::string(fields.name(i)) + " (list mail)";
    }
  }
  return std::nullopt;
}

std::optional<std::string> AutomaticMailReason(const Connection& conn) {
  const std::string sender = base::Trim(conn.sender);
  if (sender.empty() || sender == "<>") return "the envelope sender is empty";
  if (IsOwnAutomaticAddress(sender)) return "the envelope sender is this server's own";
  if (IsListOfThisServer(sender)) return "the envelope sender is a list of this server";
  base::Result<base::HeaderFields> fields = base::LoadHeaderFields(conn.message_file);
  if (!fields.ok()) return "the header cannot be read";
  if (fields->past_limits()) return "the header is past its limits";
  return AutomaticHeaderReason(*fields);
}

bool IsOwnAutomaticAddress(std::string_view address) {
  std::string alias, domain;
  store::SplitAddress(base::NormalizeAddress(address, true), alias, domain);
  std::string own = base::Trim(SettingText(73));
  if (own.empty()) own = "MAILER-DAEMON";
  return !alias.empty() && base::EqualsNoCase(alias, own) && store::IsLocalDomain(domain);
}

bool IsListOfThisServer(std::string_view address) {
  store::UserRecord found;
  return store::FindUserByAddress(address, found, true) && found.Kind() == store::kMailingList;
}

bool MayAnswer(std::string_view address) {
  const std::string trimmed = base::Trim(address);
  if (trimmed.empty()) return false;
  const std::string normal = base::NormalizeAddress(trimmed);
  if (normal == "<>" || !IsEnvelopeMailbox(normal)) return false;
  return !IsOwnAutomaticAddress(normal) && !IsListOfThisServer(normal);
}

}  // namespace delivery
