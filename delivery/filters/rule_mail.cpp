// rule_mail.cpp - where the mail that rules write goes, and its mark.
#include "delivery/filters/rule_mail.h"

#include <unistd.h>

#include <vector>

#include "base/ascii.h"
#include "base/string_unit.h"
#include "base/text/header_fields.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "delivery/automatic_mail.h"
#include "delivery/responder.h"
#include "store/accounts/account_file.h"
#include "store/log/log.h"

namespace delivery {

namespace {

// A log line of the road the message came by (1: a download, 0: SMTP).
void Log(const Connection* source, std::string_view text) {
  store::WriteLog(static_cast<uint32_t>(::gettid()), source != nullptr && source->downloaded ? 1 : 0, "SYSTEM",
                  base::Utf8Cut(HeaderSafe(text), 255), 1);
}

std::string BareLower(std::string_view address) { return base::LowerAscii(base::NormalizeAddress(address, true)); }

// The addresses an answer to the message of `conn` goes to: its envelope
// sender and the mailboxes of its From and Reply-To fields, bare and in
// lower case.
std::vector<std::string> SendersOf(const Connection& conn) {
  std::vector<std::string> out;
  const std::string sender = BareLower(conn.sender);
  if (!sender.empty()) out.push_back(sender);
  if (conn.message_file.empty()) return out;
  for (std::string_view field : {"From:", "Reply-To:"}) {
    const std::string value = base::GetFileHeader(conn.message_file, field);
    if (base::Trim(value).empty()) continue;
    if (std::optional<std::string> address = ReplyAddressOf(value)) out.push_back(BareLower(*address));
  }
  return out;
}

// Whether the header line `line` begins the field "Auto-Submitted" (blanks
// before its colon allowed, as readers allow them).
bool IsAutoSubmittedLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return base::EqualsNoCase(name, "Auto-Submitted");
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  for (const std::string& x : list) {
    if (x == item) return true;
  }
  return false;
}

}  // namespace

std::optional<RuleMail> PlanRuleMail(const Connection* source, std::string_view to, std::string_view answers_file) {
  std::vector<std::string> senders;
  if (source != nullptr) {
    if (std::optional<std::string> why = AutomaticMailReason(*source)) {
      Log(source, "No rule message to " + std::string(to) + ": " + *why);
      return std::nullopt;
    }
    senders = SendersOf(*source);
  }
  RuleMail mail;
  std::vector<std::string> taken;
  std::string left_out;
  std::vector<std::string> items;
  (void)base::SplitString(to, ';', items, true);
  for (const std::string& item : items) {
    const std::string bare = BareLower(item);
    if (Contains(taken, bare)) continue;
    if (!MayAnswer(item)) {
      left_out += " " + item + " (a list or the server's own address, or no mailbox);";
      continue;
    }
    if (Contains(senders, bare)) {
      if (!ClaimAnswer(answers_file, item, kRuleAnswerDays)) {
        left_out += " " + item + " (answered in the last " + std::to_string(kRuleAnswerDays) + " days);";
        continue;
      }
      mail.kind = AutoSubmitted::kAutoReplied;
    }
    taken.push_back(bare);
    mail.to += base::NormalizeAddress(item) + ";";
  }
  if (!left_out.empty()) Log(source, "No rule message to" + left_out);
  if (mail.to.empty()) return std::nullopt;
  return mail;
}

std::string ServerRuleAnswersFile() {
  base::Result<std::string> path = store::ConfigFilePath(kRuleAnswersName);
  return path ? *path : std::string();
}

std::string MarkedMessageText(std::string_view text, AutoSubmitted kind) {
  std::string out = "Auto-Submitted: " + std::string(AutoSubmittedText(kind)) + "\r\n";
  out.reserve(text.size() + out.size());
  std::string_view rest = text, line, raw;
  // A folded line before the first field would continue the mark: it
  // continues no field of the text and is left out.
  bool dropping = true;
  while (base::NextHeaderLine(rest, line, raw)) {
    if (base::IsHeaderEnd(line)) {
      out.append(raw);
      break;
    }
    if (!base::IsFoldedLine(line)) dropping = IsAutoSubmittedLine(line);
    // Each line kept that had a line end ends in CR LF: a lone CR kept
    // before a line left out would otherwise join the next line's LF into
    // one line end.
    if (!dropping) {
      out.append(line);
      if (raw.size() > line.size()) out += "\r\n";
    }
  }
  out.append(rest);
  return out;
}

}  // namespace delivery
