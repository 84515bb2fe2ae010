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

// "Auto-Submitted: " with any value but "no".
std::optional<std::string> AutoSubmittedReason(std::string_view name, std::string_view value) {
  if (!base::EqualsNoCase(name, "auto-submitted")) return std::nullopt;
  const std::string word = FirstWord(value);
  if (word == "no") return std::nullopt;
  return "Auto-Submitted: " + word;
}

// The envelope sender a downloaded message had, empty: the first
// "Return-Path: " field (the last server's) names no address.
std::optional<std::string> EmptyReturnPath(const base::HeaderFields& fields) {
  const std::optional<std::string_view> path = fields.First("return-path");
  if (!path || !base::NormalizeAddress(*path, true).empty()) return std::nullopt;
  return "the envelope sender is empty (Return-Path: <>)";
}

// The rules both readers share: the envelope sender (empty, this
// server's own, and with `list_senders` one of its lists), then the
// header, read once (one that cannot be read or is past its limits counts
// as automatic; a downloaded message with an empty Return-Path too), which
// `header_reason` examines further.
template <typename HeaderReason>
std::optional<std::string> ReasonOf(const Connection& conn, bool list_senders, HeaderReason header_reason) {
  const std::string sender = base::Trim(conn.sender);
  if (sender.empty() || sender == "<>") return "the envelope sender is empty";
  if (IsOwnAutomaticAddress(sender)) return "the envelope sender is this server's own";
  if (list_senders && IsListOfThisServer(sender)) return "the envelope sender is a list of this server";
  base::Result<base::HeaderFields> fields = base::LoadHeaderFields(conn.message_file);
  if (!fields.ok()) return "the header cannot be read";
  if (fields->past_limits()) return "the header is past its limits";
  if (conn.downloaded) {
    if (std::optional<std::string> empty = EmptyReturnPath(*fields)) return empty;
  }
  return header_reason(*fields);
}

}  // namespace

std::optional<std::string> AutomaticHeaderReason(const base::HeaderFields& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string name = base::LowerAscii(fields.name(i));
    if (name == "auto-submitted") {
      if (std::optional<std::string> why = AutoSubmittedReason(name, fields.value(i))) return why;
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
  return ReasonOf(conn, true, AutomaticHeaderReason);
}

std::optional<std::string> AutomaticPostingReason(const Connection& conn) {
  return ReasonOf(conn, false, [](const base::HeaderFields& fields) -> std::optional<std::string> {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (std::optional<std::string> why = AutoSubmittedReason(fields.name(i), fields.value(i))) return why;
    }
    return std::nullopt;
  });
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
