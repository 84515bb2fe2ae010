/*
 * Decides what happens to a message by running rule files in three steps: the server's, then each
 * local recipient domain's, then each recipient account's, stopping at the first one that rejects.
 * CheckBypassLists drives this and calls ProcessRulesFile per file, which classifies each line,
 * tests it through one RuleRun and applies the action of the first match. An action list can then
 * forward mail, change the result or let the run continue. Message content is scanned lazily: the
 * first condition that needs it makes RuleRun load the keys of the whole file, and later
 * conditions share that record. The recipient index in RuleScope ties domain and account actions
 * to their place in the connection's recipient list.
 */
#include "delivery/filters/message_rules.h"

#include <unistd.h>

#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/expressions/expression.h"
#include "base/files/atomic_file.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/text/mime.h"
#include "delivery/delivery_work.h"
#include "delivery/filters/filter_evaluation.h"
#include "delivery/filters/list_file_conditions.h"
#include "delivery/filters/part_scan.h"
#include "delivery/filters/rule_mail.h"
#include "delivery/im_notification.h"
#include "delivery/list_files.h"
#include "delivery/setting_values.h"
#include "delivery/settings.h"
#include "delivery/templates.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_lookup.h"
#include "store/accounts/account_record.h"
#include "store/accounts/groups.h"
#include "store/accounts/mailbox_names.h"
#include "store/config/config_text.h"
#include "store/domains/address_lists.h"
#include "store/domains/addresses.h"
#include "store/domains/domains.h"

namespace delivery {
namespace {

constexpr std::string_view kJoiner = "{(0)=";
constexpr int32_t kRulesSetting = 142;

bool IsActionDigit(char c) { return c >= '0' && c <= '4'; }

// The header type of a field letter, or -1.
int FieldLetter(char c) {
  // Letters are upper case only. A lower-case one gives -1, so "b~x" keeps the default header type
  // and the "b" is dropped as an unknown code character.
  switch (c) {
    case 'Y': return kHeaderWholeHeader;
    case 'I': return kHeaderPeerAddress;
    case 'R': return kHeaderEnvelopeRecipients;
    case 'S': return kHeaderEnvelopeSender;
    case 'A': return kHeaderAttachmentName;
    case 'B': return kHeaderBody;
    case 'H': return kHeaderNamedField;
    case 'P': return kHeaderPeerName;
    case 'T': return kHeaderAuthenticated;
    case 'M': return kHeaderIsSpam;
    case '*': return kHeaderAlways;
    case 'G': return kHeaderAtLeastBytes;
    case 'L': return kHeaderAtMostBytes;
    default: return -1;
  }
}

// The operator of an operator character, or -1.
int OperatorChar(char c) {
  switch (c) {
    case '=': return kEquals;
    case '~': return kContainsListItem;
    case '&': return kListFileLine;
    case '^': return kRegexMatches;
    case '{': return kBeginsWith;
    case '}': return kEndsWith;
    default: return -1;
  }
}

// An operator without a listed opposite, including one that is already negated, comes back
// unchanged, so applying this twice does not restore the first operator.
uint8_t NegatedOperator(uint8_t op) {
  switch (op) {
    case kEquals: return kDiffers;
    case kBeginsWith: return kNotBeginsWith;
    case kEndsWith: return kNotEndsWith;
    case kContainsListItem: return kContainsNoListItem;
    case kListFileLine: return kNoListFileLine;
    case kRegexMatches: return kRegexNotMatches;
    default: return op;
  }
}

// The lines of a rule file (comments removed, trimmed, empty ones left
// out); nullopt when it cannot be read.
std::optional<std::vector<std::string>> RuleLines(std::string_view file) {
  // ConfigFile and AccountRulesFile report "no file" as an empty path, so that case ends here
  // before the path is turned into a native one.
  if (file.empty()) return std::nullopt;
  return store::ReadConfigLines(base::NativePath(file));
}

// The pieces of a joined condition line and the joiner character after
// each (0 after the last).
struct Piece {
  std::string text;
  char joiner = 0;
};
// Cuts at each joiner mark, takes the character after it as the joiner and skips one more
// character. In "S=a@x{(0)=& B~cheap" the mark is at 5, the joiner "&" at 10, and the next piece
// starts at 12, giving "S=a@x" and "B~cheap". A line without a mark, even an empty one, gives one
// piece.
std::vector<Piece> SplitJoined(std::string_view line) {
  std::vector<Piece> out;
  size_t from = 0;
  while (true) {
    const size_t at = line.find(kJoiner, from);
    Piece p;
    if (at == std::string_view::npos) {
      p.text = line.substr(from);
      out.push_back(std::move(p));
      return out;
    }
    p.text = line.substr(from, at - from);
    const size_t after = at + kJoiner.size();
    p.joiner = after < line.size() ? line[after] : 0;
    out.push_back(std::move(p));
    // The clamp matters when the line ends right after the mark or the joiner: after + 2 would
    // then lie past the end, and the next find and substr must not start there.
    from = std::min(line.size(), after + 2);
    // A joiner with nothing after it ends the line: no empty last piece.
    if (from == line.size()) return out;
  }
}

// One run over one rule file.
class RuleRun {
 public:
  RuleRun(Connection& conn, std::string_view file, const RuleScope& scope)
      : conn_(conn), file_(file), scope_(scope) {
    peer_ = conn.socket != nullptr ? conn.socket->RemoteAddress() : std::string();
    sender_ = base::LowerAscii(base::NormalizeAddress(conn.sender, true));
  }

  // The tests run from the most specific form to the loosest: IP pattern, group, then address
  // mask. Without a socket the peer address is empty and an IP pattern cannot match. Both the line
  // and the sender are lower-cased, which makes the comparison independent of ASCII letter case.
  bool PatternMatches(const std::string& line) const {
    const std::string p = base::LowerAscii(line);
    if (store::IsIPPattern(p)) return !peer_.empty() && store::CheckRelayList(peer_, p, false, "");
    if (store::IsGroupReference(p)) return store::IsInGroup(sender_, p, peer_, true, false, false);
    std::string mask = base::NormalizeAddress(p, true);
    // A mask that starts with "@" means a whole domain. "@example.com" becomes "example.com", has
    // no "@" left, and is compared with the part of the sender after its "@". "*@example.com"
    // keeps its "@" and is compared with the full address.
    if (!mask.empty() && mask.front() == '@') mask.erase(0, 1);
    if (mask.find('@') != std::string::npos) return base::MatchWildcard(sender_, mask);
    const size_t at = sender_.find('@');
    return base::MatchWildcard(at == std::string::npos ? std::string() : sender_.substr(at + 1), mask);
  }

  // Takes the line by value because ParseRuleCondition strips the code characters from it; what is
  // left is the value to compare.
  bool ConditionMatches(std::string line) {
    const RuleCondition c = ParseRuleCondition(line);
    // A mailbox's own rule file names list files of its own folder or the
    // configuration folder only, within the user's bound (its user edits
    // it); an account's rule set of the configuration folder is the
    // administrator's.
    std::optional<OwnRuleFileScope> own;
    // Must be created before the load below and live until the return, so that it spans both the
    // scan and the evaluation.
    if (scope_.level == RuleLevel::kAccount && !scope_.mailbox_folder.empty()) own.emplace(scope_.mailbox_folder);
    // The flag is set before loading, so the file is read again for its keys at most once per run,
    // even when that yields nothing. Conditions on the envelope or peer alone do not cause a load.
    if (ConditionNeedsMessage(c.header_type, true) && !loaded_) {
      loaded_ = true;
      LoadRuleConditions(conn_, file_, rec_, false);
    }
    ContentFilterCondition cond;
    cond.Expression = 0;
    cond.HeaderType = c.header_type;
    cond.ContainType = c.contain_type;
    cond.Contain = line;
    cond.CaseFlags = c.case_flags;
    return EvaluateCondition(conn_, cond, rec_);
  }

  // Evaluates every piece, with no short cut, and writes the results into a boolean expression.
  // Pieces giving true, false, true with joiners "&" and "|" become "TRUE  AND  FALSE  OR  TRUE",
  // and the expression parser settles the precedence. Any joiner other than "&" counts as OR.
  bool GroupMatches(const std::string& line) {
    std::string expr;
    bool last = false;
    char previous_joiner = 0;
    bool first = true;
    for (const Piece& p : SplitJoined(line)) {
      last = ConditionMatches(p.text);
      if (!first) expr += previous_joiner == '&' ? "  AND  " : "  OR  ";
      expr += last ? "TRUE" : "FALSE";
      previous_joiner = p.joiner;
      first = false;
    }
    try {
      base::ValuePtr v = base::CreateExpression(expr);
      return v->AsBoolean();
    } catch (const std::exception&) {
      // An expression that cannot be parsed or evaluated falls back to the last piece's result, so
      // the exception does not leave the rule run.
      return last;
    }
  }

 private:
  Connection& conn_;
  std::string file_;
  // Held by reference, like the connection: both must outlive the run. The file name is copied.
  const RuleScope& scope_;
  std::string peer_;
  std::string sender_;
  ContentFilterRecord rec_;
  bool loaded_ = false;
};

std::string DomainOf(std::string_view address) {
  const std::string a = base::LowerAscii(base::NormalizeAddress(address, true));
  const size_t at = a.find('@');
  return at == std::string::npos ? std::string() : a.substr(at + 1);
}

// The first `count` items of a ";"-separated recipient list, in one pass.
std::vector<std::string> RecipientItems(std::string_view list, int count) {
  // Empty items are kept and counted, so "a@x;;b@y" gives b@y index 2. CheckBypassLists and
  // ApplyAction both split with this function, which keeps RuleScope's recipient index valid in
  // both. A trailing ";" adds no item.
  std::vector<std::string> out;
  size_t from = 0;
  while (static_cast<int>(out.size()) < count && from < list.size()) {
    size_t end = list.find(';', from);
    if (end == std::string_view::npos) end = list.size();
    out.emplace_back(list.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

// Only the global level touches the spam fields and delete_message; the other levels express the
// action as a recipient state. Actions 0 and 4 change nothing at the global level, since
// ProcessRulesFile already turns them into its result.
void ApplyAction(Connection& conn, uint8_t action, bool& delete_message, const RuleScope& scope) {
  if (scope.level == RuleLevel::kGlobal) {
    switch (action) {
      case 1:
        conn.spam.is_spam = false;
        conn.spam.is_genuine = true;
        break;
      case 2: delete_message = true; break;
      case 3:
        conn.spam.is_spam = true;
        conn.spam.reasons |= 0x80;
        break;
      default: break;
    }
    return;
  }
  // Indexed by the action: 1 gives state 3, 2 gives state 1, 3 gives state 2, while 0 and 4 give
  // state 0.
  static constexpr uint8_t kStateOfAction[] = {0, 3, 1, 2, 0};
  const uint8_t state = action < 5 ? kStateOfAction[action] : 0;
  if (scope.recipient < 0) return;
  if (scope.level == RuleLevel::kAccount) {
    SetRecipientDsn(conn, scope.recipient, DsnKind::kState, state);
    return;
  }
  const std::vector<std::string> items = RecipientItems(conn.recipients, conn.recipient_count);
  if (static_cast<size_t>(scope.recipient) >= items.size()) return;
  const std::string domain = DomainOf(items[static_cast<size_t>(scope.recipient)]);
  // Marks all recipients of the domain, adjacent or not. For "a@x;b@y;c@x" with recipient 0 the
  // state goes to indexes 0 and 2.
  for (size_t i = 0; i < items.size(); ++i) {
    if (DomainOf(items[i]) == domain) SetRecipientDsn(conn, static_cast<int>(i), DsnKind::kState, state);
  }
}

// The stored path of a file of the configuration folder; "" when the name
// is not a safe relative name.
std::string ConfigFile(std::string_view name) {
  base::Result<std::string> p = store::ConfigFilePath(name);
  return p ? *p : std::string();
}

// The mailbox folder of `account` of `domain` (stored form, trailing
// "\"): its mailbox path for a user account, domain\aliases\ for the
// other kinds; "" when the record names none that is safe.
std::string AccountFolder(const store::UserRecord& account, std::string_view domain) {
  const std::string field = account.Kind() == store::kUserAccount
                                ? account.MailboxFolder()
                                : std::string(domain) + "\\" + account.Aliases() + "\\";
  base::Result<std::string> box = store::MailboxPath(field, false, "");
  return box ? *box : std::string();
}

// The account-level rule file of `account` of `domain`; "" when the
// account has none. `folder` gets the mailbox folder when the file is the
// mailbox's own (its user edits it), "" for the rule set of the
// configuration folder.
std::string AccountRulesFile(const store::UserRecord& account, std::string_view domain, std::string& folder) {
  folder.clear();
  // Number 0 switches account rules off altogether, even if the mailbox folder holds a filter.dat.
  // For any other number the mailbox's own file comes before the numbered one.
  const uint16_t rule_set = account.GetU16(store::user_offset::kAntiSpamIndex);
  if (rule_set == 0) return {};
  const std::string box = AccountFolder(account, domain);
  if (!box.empty()) {
    const std::string own = box + "filter.dat";
    if (base::FileExists(base::NativePath(own))) {
      folder = box;
      return own;
    }
  }
  char number[8];
  // A 16-bit number has at most five digits, so it fits the buffer with its terminator. Rule set 7
  // gives "antispam\00007.dat".
  std::snprintf(number, sizeof number, "%05u", static_cast<unsigned>(rule_set));
  const std::string fallback = ConfigFile(std::string("antispam\\") + number + ".dat");
  if (!fallback.empty() && base::FileExists(base::NativePath(fallback))) return fallback;
  return {};
}

// A new temporary message holding `text` for a custom-message forward,
// marked as the server's own mail of `kind` (MarkedMessageText); "" when it
// cannot be written.
std::string WriteCustomMessage(std::string_view text, AutoSubmitted kind) {
  // The caller owns the returned file and must remove it after use; Forward does so once the
  // sending call is back.
  const std::string temp = TempFolder();
  if (temp.empty()) return {};
  base::Result<std::string> name = store::UniqueFileName(temp, ".tmp");
  if (!name) return {};
  // Every line that starts with "." gets one more, so none ends the
  // message early (the first line too).
  std::string out = DotStuffLines(MarkedMessageText(base::Trim(text), kind));
  if (base::PosNoCase("Date: ", out) == 0) out = "Date: " + base::RFC822DateNow() + "\r\n" + out;
  // The closing "." line goes on after the dot stuffing; added earlier, it would be stuffed too
  // and no longer end the message.
  out += "\r\n.\r\n";
  if (!base::ReplaceFile(base::NativePath(*name), out).ok()) {
    ::unlink(base::NativePath(*name).c_str());
    return {};
  }
  return *name;
}

// Sends through a separate connection, so the new sender, recipient and message file do not
// disturb the message being filtered. Without a custom text the original message goes out under
// its original sender. With one, an e-mail forward must first pass PlanRuleMail, which may narrow
// the addresses or refuse; an instant message skips that step and keeps the sender. A refusal or a
// failed write drops just this forward and leaves the rule result alone.
void Forward(Connection& conn, std::string_view argument, const std::optional<std::string>& custom, bool as_im,
             const RuleScope& scope) {
  Connection nested;
  nested.sender = conn.sender;
  nested.message_file = conn.message_file;
  nested.depth = conn.depth;
  std::string to = ExpandVariables(conn, argument, true, false);
  AutoSubmitted kind = AutoSubmitted::kAutoGenerated;
  if (custom && !as_im) {
    // The rule's own mail: automatic mail, from "<>", to the addresses
    // that may get it (rule_mail.h).
    const std::optional<RuleMail> mail =
        PlanRuleMail(&conn, to, scope.answers_file.empty() ? ServerRuleAnswersFile() : scope.answers_file);
    if (!mail) return;
    to = mail->to;
    kind = mail->kind;
    nested.sender = "<>";
  }
  std::string custom_file;
  if (custom) {
    custom_file = WriteCustomMessage(*custom, kind);
    if (custom_file.empty()) return;
    nested.message_file = custom_file;
  }
  if (as_im) {
    (void)SendIMNotification(nested, to, "", false);
  } else {
    (void)DeliverTo(nested, to, false);
  }
  // Only the temporary custom message is removed. For a plain forward the name is empty, which
  // keeps the original message file in place.
  if (!custom_file.empty()) ::unlink(base::NativePath(custom_file).c_str());
  ResetConnection(nested, true);
}

}  // namespace

// The result is one-based so that 0 can mean "none": "S=bob" gives 2 and "*@example.com" gives 0.
// A pattern with one of these characters among its first four is therefore read as a condition.
int RuleLineIsCondition(std::string_view line) {
  for (size_t i = 0; i < line.size() && i < 4; ++i) {
    if (std::string_view("!#$&=^{}~").find(line[i]) != std::string_view::npos) return static_cast<int>(i) + 1;
  }
  return 0;
}

RuleLineKind ParseRuleAction(std::string& line, uint8_t& action, uint8_t& current, bool as_pattern,
                             std::string& params) {
  params.clear();
  if (line.size() == 1 && IsActionDigit(line[0])) {
    current = static_cast<uint8_t>(line[0] - '0');
    action = current;
    return as_pattern ? kRulePattern : kRuleSection;
  }
  // A prefix sets the action for its own line and leaves `current` alone. After the lines "3",
  // "1:a@x" and "b@x", the last one gets action 3 again.
  action = current;
  if (line.size() > 2 && IsActionDigit(line[0]) && (line[1] == '(' || line[1] == ':')) {
    action = static_cast<uint8_t>(line[0] - '0');
    if (line[1] == '(') {
      const size_t close = line.find(')', 2);
      if (close == std::string::npos) {
        // No ")": the list runs to the end of the line and nothing is left.
        params = line.substr(2);
        line.clear();
      } else {
        params = line.substr(2, close - 2);
        // Drops the ")" and the separator after it: "1(C,F:x@y) S=bob" has its ")" at 9, so 11
        // characters go and "S=bob" stays. The minimum covers a line that ends with the ")".
        line.erase(0, std::min(line.size(), close + 2));
      }
    } else {
      line.erase(0, 2);
    }
  }
  line = base::Trim(line);
  if (as_pattern) return kRulePattern;
  return RuleLineIsCondition(line) != 0 ? kRuleCondition : kRulePattern;
}

RuleCondition ParseRuleCondition(std::string& line) {
  RuleCondition c;
  size_t scanned = 0;
  bool found_operator = false;
  // The loop increments once more after finding the operator, so `scanned` includes it:
  // "!B~cheap;free" stops at 3. Unknown characters are skipped but still count towards the five,
  // and of several field letters the last one wins.
  for (; scanned < line.size() && scanned < 5 && !found_operator; ++scanned) {
    const char ch = line[scanned];
    if (const int f = FieldLetter(ch); f >= 0) {
      c.header_type = static_cast<uint8_t>(f);
    } else if (ch == '$') {
      c.case_flags |= 1;
    } else if (ch == '#') {
      c.case_flags |= 2;
    } else if (ch == '!') {
      c.negated = true;
    } else if (const int op = OperatorChar(ch); op >= 0) {
      c.contain_type = static_cast<uint8_t>(op);
      found_operator = true;
    }
  }
  line = base::Trim(std::string_view(line).substr(scanned));
  // Negation waits until the scan is over because "!" comes before the operator, and the default
  // operator has to be negated as well when none was written.
  if (c.negated) c.contain_type = NegatedOperator(c.contain_type);
  return c;
}

bool ConditionNeedsMessage(uint8_t header_type, bool part) {
  if (part) {
    return header_type == kHeaderBody || header_type == kHeaderAttachmentName ||
           header_type == kHeaderNamedField || header_type == kHeaderWholeHeader;
  }
  return !(header_type == kHeaderEnvelopeRecipients || header_type == kHeaderEnvelopeSender ||
           header_type == kHeaderPeerAddress || header_type == kHeaderAlways);
}

void LoadRuleConditions(Connection& conn, std::string_view rules_file, ContentFilterRecord& rec,
                        bool skip_first_item) {
  rec.Prepared = true;
  std::optional<std::vector<std::string>> lines = RuleLines(rules_file);
  if (!lines) return;
  uint8_t current = 0;
  for (std::string line : *lines) {
    // Such a line carries a leading item before its rule: "Inbox;B~cheap" is reduced to "B~cheap".
    // A line without ";" or with nothing after it is skipped.
    if (skip_first_item) {
      const size_t semi = line.find(';');
      line = semi == std::string::npos ? std::string() : base::Trim(std::string_view(line).substr(semi + 1));
      if (line.empty()) continue;
    }
    uint8_t action = 0;
    std::string params;
    if (ParseRuleAction(line, action, current, false, params) != kRuleCondition) continue;
    for (Piece& p : SplitJoined(line)) {
      const RuleCondition c = ParseRuleCondition(p.text);
      if (!ConditionNeedsMessage(c.header_type, true)) continue;
      // The key is built from the parsed, already negated operator, the trimmed value and the
      // flags, the same values ConditionMatches puts into its condition. Both places must keep
      // parsing alike, or the evaluation would look for results the scan never prepared.
      BuildPartKey(c.header_type, c.contain_type, p.text, c.case_flags, rec.PartResults);
      if (c.header_type == kHeaderAttachmentName) rec.ScanAttachmentNames = true;
      if (c.header_type == kHeaderBody) rec.ScanBody = true;
    }
  }
  if (!rec.PartResults.empty()) PrepareMessageScan(conn, rec);
}

bool ProcessRulesFile(Connection& conn, std::string_view rules_file, bool& delete_message, const RuleScope& scope,
                      std::string_view bypass_list) {
  bool result = true;
  std::optional<std::vector<std::string>> lines = RuleLines(rules_file);
  // A file that cannot be read accepts at once, without consulting the bypass list.
  if (!lines) return true;
  RuleRun run(conn, rules_file, scope);
  uint8_t current = 0;
  for (std::string line : *lines) {
    uint8_t action = 0;
    std::string params;
    const RuleLineKind kind = ParseRuleAction(line, action, current, false, params);
    bool matched = false;
    if (kind == kRuleSection) continue;
    if (kind == kRulePattern) {
      matched = run.PatternMatches(line);
    } else if (line.find(kJoiner) != std::string::npos) {
      matched = run.GroupMatches(line);
    } else {
      matched = run.ConditionMatches(line);
    }
    if (!matched) continue;
    // Action 0 is the one that rejects. The result is set before the action list runs, because an
    // R or S item there may overrule it.
    result = action >= 1 && action <= 4;
    ApplyAction(conn, action, delete_message, scope);
    // Without an action list the first match ends the run. When the list goes on, the result stays
    // in force until a later matching line replaces it.
    if (params.empty() || !ApplyRuleActions(conn, params, result, scope)) break;
  }
  // The bypass list is looked up only when there is something to undo. A pure rejection takes the
  // lookup as its result; a listed deletion clears the flag and also accepts. An unlisted deletion
  // leaves both values as they were.
  if ((!result || delete_message) && !bypass_list.empty()) {
    const bool listed = !NotInListFile(conn, bypass_list, "");
    if (!delete_message) {
      result = listed;
    } else if (listed) {
      delete_message = false;
      result = true;
    }
  }
  return result;
}

// `delete_message` is set or cancelled here but not initialised, so the caller must pass in false.
// A deletion does not stop the remaining levels; only a rejection does.
bool CheckBypassLists(Connection& conn, bool& delete_message) {
  bool result = true;
  // Every rule file of the message draws on one expression budget, and
  // what their actions forward counts against the message's work bound.
  MessageRegexBudget budget(conn.message_id.empty() ? conn.message_file : conn.message_id);
  DeliveryWork work(conn);
  const bool rules_on = SettingOn(kRulesSetting);
  if (rules_on) {
    result = ProcessRulesFile(conn, ConfigFile("filter.dat"), delete_message, RuleScope{},
                              ConfigFile("gabypass.dat"));
    if (!result) return false;
  }
  std::string last_domain;
  const std::vector<std::string> items = RecipientItems(conn.recipients, conn.recipient_count);
  for (int i = 0; i < static_cast<int>(items.size()); ++i) {
    const std::string address = base::NormalizeAddress(items[static_cast<size_t>(i)], true);
    std::string alias;
    std::string domain;
    store::SplitAddress(address, alias, domain);
    domain = base::LowerAscii(domain);
    // Recipients outside the local domains have no rule files here. They are skipped without
    // renumbering, so `i` still names the position in the full list.
    if (domain.empty() || !store::IsLocalDomain(domain)) continue;
    // Comparing with the previous domain avoids a rerun for neighbours, as ApplyAction already
    // covers the whole domain. For "a@x;b@x;c@y;d@x" the files run for x, y and x again.
    if (rules_on && domain != last_domain) {
      RuleScope scope{RuleLevel::kDomain, i, {}, ConfigFile(domain + "\\" + std::string(kRuleAnswersName))};
      const std::string file = ConfigFile(domain + "\\filter.dat");
      result = ProcessRulesFile(conn, file, delete_message, scope, ConfigFile("dabypass.dat"));
      last_domain = domain;
    }
    if (!result) break;
    store::UserRecord account;
    if (store::FindUserByAddress(address, account, true)) {
      RuleScope scope{RuleLevel::kAccount, i, {}, {}};
      // AccountRulesFile fills scope.mailbox_folder only when it picks the mailbox's own file, and
      // that is what makes ConditionMatches confine its list files. The answers file below is set
      // separately, so it lies in the mailbox folder for a numbered rule set too.
      const std::string file = AccountRulesFile(account, domain, scope.mailbox_folder);
      if (!file.empty()) {
        // The account's answers are noted in its own mailbox folder.
        const std::string folder = AccountFolder(account, domain);
        if (!folder.empty()) scope.answers_file = folder + std::string(kRuleAnswersName);
        result = ProcessRulesFile(conn, file, delete_message, scope, ConfigFile("uabypass.dat"));
      }
    }
    if (!result) break;
  }
  return result;
}

// Items take effect from left to right, so order matters: "M:hello,F:a@x" forwards the custom
// text, whereas "F:a@x,M:hello" forwards the message itself. Unknown letters and empty items are
// ignored, and letter case does not matter.
bool ApplyRuleActions(Connection& conn, std::string_view params, bool& result, const RuleScope& scope) {
  bool go_on = false;
  std::optional<std::string> custom;
  bool as_im = false;
  size_t start = 0;
  // After the last item `start` becomes size + 1, which ends the loop; an empty list makes one
  // pass and finds nothing.
  while (start <= params.size()) {
    size_t end = params.find(',', start);
    if (end == std::string_view::npos) end = params.size();
    const std::string item = base::Trim(params.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    // Skips the letter and the one character after it, whatever that is: "R:1" gives "1", and a
    // bare "C" gives an empty argument.
    const std::string argument = item.size() > 2 ? item.substr(2) : std::string();
    switch (base::AsciiLower(item[0])) {
      case 'c': go_on = true; break;
      case 'i': as_im = true; break;
      // The text is percent-decoded after the list has been split, so a comma or a ")" inside it
      // has to be written as %2C or %29; otherwise it would end the item or the whole list.
      case 'm': custom = ExpandVariables(conn, base::URLDecode(argument), true, false); break;
      case 'r': result = base::Trim(argument) == "1"; break;
      // Leaves at once: items after S are not carried out, while forwards before it have already
      // been sent.
      case 's':
        result = true;
        return true;
      case 'f': Forward(conn, argument, custom, as_im, scope); break;
      default: break;
    }
  }
  return go_on;
}

}  // namespace delivery
