// list_server.cpp - the list server's commands.
#include "delivery/lists/list_server.h"

#include <unistd.h>

#include <algorithm>
#include <exception>

#include "base/ascii.h"
#include "base/date_time.h"
#include "base/files/system_unit.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "base/text/mailbox_list.h"
#include "base/text/message_header.h"
#include "base/text/message_text.h"
#include "base/text/mime.h"
#include "delivery/automatic_mail.h"
#include "delivery/filters/message_rules.h"
#include "delivery/lists/list_confirmations.h"
#include "delivery/lists/list_members.h"
#include "delivery/responder.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_lookup.h"
#include "store/accounts/groups.h"
#include "store/config/config_text.h"
#include "store/config/locks.h"
#include "store/config/message_texts.h"
#include "store/domains/addresses.h"
#include "store/domains/domains.h"
#include "store/log/log.h"

namespace delivery {

namespace {

namespace lo = list_offset;

constexpr size_t kShortText = 255;
constexpr size_t kMaxBodyText = 65536;

constexpr ListCommandDef kCommands[] = {
    {"JOIN", ListCommand::kSubscribe, lo::kAllowSubscribe, 0},
    {"SUBSCRIBE", ListCommand::kSubscribe, lo::kAllowSubscribe, 0},
    {"JOIN-DIGEST", ListCommand::kSubscribe, lo::kAllowSubscribe, 0},
    {"SUBSCRIBE-DIGEST", ListCommand::kSubscribe, lo::kAllowSubscribe, 0},
    {"DIGEST", ListCommand::kDigest, lo::kAllowSubscribe, 0},
    {"NORMAL", ListCommand::kDigest, lo::kAllowSubscribe, 0},
    {"LEAVE", ListCommand::kUnsubscribe, lo::kAllowUnsubscribe, 0},
    {"UNSUBSCRIBE", ListCommand::kUnsubscribe, lo::kAllowUnsubscribe, 0},
    {"LEAVE-DIGEST", ListCommand::kUnsubscribe, lo::kAllowUnsubscribe, 0},
    {"UNSUBSCRIBE-DIGEST", ListCommand::kUnsubscribe, lo::kAllowUnsubscribe, 0},
    {"LISTS", ListCommand::kLists, lo::kAllowLists, 0},
    {"WHICH", ListCommand::kWhich, lo::kAllowWhich, 0},
    {"RECIPIENTS", ListCommand::kRecipients, lo::kAllowReview, 0},
    {"REVIEW", ListCommand::kRecipients, lo::kAllowReview, 0},
    {"BL", ListCommand::kBlackList, 0, 2},
    {"BLACKLIST", ListCommand::kBlackList, 0, 2},
    {"WL", ListCommand::kWhiteList, 0, 4},
    {"WHITELIST", ListCommand::kWhiteList, 0, 4},
    {"VACATION", ListCommand::kVacation, 0, 8},
    {"NOVACATION", ListCommand::kVacation, 0, 8},
    {"HELP", ListCommand::kHelp, 0, 0},
};
constexpr ListCommandDef kUnknownCommand = {"", ListCommand::kUnknown, 0, 0};

std::string Text(std::string_view name) { return store::FindMessageText(name).value_or(""); }
std::string Format(std::string_view name, std::initializer_list<std::string_view> args) {
  return store::FormatMessageText(Text(name), args);
}
// Refusals of a subscription that the confirmation file cannot take; the
// address and the list follow.
constexpr std::string_view kTooManyForAddress =
    "Too many subscriptions of this address wait for confirmation; nothing was stored for ";
constexpr std::string_view kTooLongToConfirm =
    "The address is too long to wait for confirmation; nothing was stored for ";

void Log(std::string_view text) { store::WriteLog(static_cast<uint32_t>(::gettid()), 0, "SYSTEM", text, 1); }

std::string Cut(std::string_view s, size_t n) { return std::string(base::Utf8Cut(s, n)); }
std::string Bare(std::string_view address) { return base::NormalizeAddress(base::Trim(address), true); }
std::string Item(const store::UserRecord& rec, uint32_t offset, int index) {
  return base::StrIndex(rec.GetText(offset, 255), index, ';');
}

// The text without control characters: header text that becomes a line of
// a file must not end that line or hide bytes in it.
std::string WithoutControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 32 && u != 127) out += c;
  }
  return out;
}

// The configuration file an item names ("" for none or an unsafe name).
std::string ConfigFile(std::string_view name) {
  const std::string trimmed = base::Trim(name);
  if (trimmed.empty()) return {};
  auto path = store::ConfigFilePath(trimmed);
  if (!path) return {};
  return *path;
}

std::string WithFirstDomain(std::string name) {
  if (name.find('@') == std::string::npos) name += "@" + store::GetDomainEntryName(0);
  return name;
}

// Adds `member` to the report recipients unless it is the requester.
void TellAlso(ListServerRequest& r, const std::string& member) {
  if (!base::EqualsNoCase(base::NormalizeAddress(r.reply_to), base::NormalizeAddress(member))) {
    r.reply_to += ";" + member;
  }
}

bool Quiet(const ListServerRequest& r) { return r.list_server.GetBool(lo::kQuiet); }

void Report(ListServerRequest& r, ListReportKind kind, std::string_view text, bool quiet) {
  SendListServerReport(r, kind, text, quiet);
}

// Finding the list named by item 0: ListName and ListRecord are set; false
// (after the report) when there is no such served list.
bool FindList(ListServerRequest& r, const std::string& name) {
  r.list_name = Cut(WithFirstDomain(name), kShortText);
  store::UserRecord rec;
  if (store::FindUserByAddress(r.list_name, rec, true) && rec.Kind() == store::kMailingList &&
      IsServedList(r, r.list_name)) {
    r.list_record = rec;
    return true;
  }
  Report(r, ListReportKind::kError, Text("cLSNoSuchMailingList") + r.list_name, Quiet(r));
  return false;
}

// The one address a member text names ("ann@b.org", "Ann <ann@b.org>"),
// as local part "@" domain, read by the shared address-list reader. nullopt
// when the text names no address or several, holds a control character, a
// ";" or a comment marker of the members file ("#", "//", "/*"), or would
// read back from a members line as anything but that address: what is
// written is exactly the address that asked (or confirmed).
std::optional<std::string> SingleMemberAddress(std::string_view text) {
  if (text.empty() || WithoutControls(text) != text || text.find_first_of(";#") != std::string_view::npos ||
      text.find("//") != std::string_view::npos || text.find("/*") != std::string_view::npos) {
    return std::nullopt;
  }
  auto mailboxes = base::ReadMailboxList(text);
  if (!mailboxes || mailboxes->size() != 1 || mailboxes->front().routed) return std::nullopt;
  std::string address = mailboxes->front().local_part + "@" + mailboxes->front().domain;
  if (!base::EqualsNoCase(ParseMemberLine(text, true).member, address)) return std::nullopt;
  return address;
}

void Subscribe(ListServerRequest& r) {
  const std::string args = r.command_line;
  const bool digest = r.command.find("-DIGEST") != std::string::npos;
  if (!FindList(r, ListCommandItem(args, 0))) return;
  const std::string address = ListCommandItem(args, 1);
  const std::string name = ListCommandItem(args, 2);
  // Refusals go to whoever asked, never to an address the command names.
  const std::string asked_by = r.reply_to;
  std::string member = r.requester;
  std::optional<std::string> bare;
  if (!address.empty()) {
    bare = SingleMemberAddress(address);
    if (bare) member = name.empty() ? "<" + *bare + ">" : name + " <" + *bare + ">";
  }
  member = Cut(member, kShortText);
  // The member line names exactly one address, the one the code goes to:
  // no second address, comment or line break the members file's reader
  // would read otherwise.
  const std::optional<std::string> named = SingleMemberAddress(member);
  if (!named || (bare && !base::EqualsNoCase(*named, *bare)) || (!address.empty() && !bare)) {
    Report(r, ListReportKind::kError, Text("cLSListError") + r.command_line, Quiet(r));
    return;
  }
  if (IsListOfThisServer(*named)) {
    Log("List server: " + *named + " is a mailing list of this server and cannot join " + r.list_name);
    Report(r, ListReportKind::kError, Format("cLSNotAllowed", {member}) + r.list_name, Quiet(r));
    return;
  }
  r.requester = member;
  if (!address.empty()) TellAlso(r, r.requester);
  const std::string members = ConfigFile(Item(r.list_record, lo::kMembers, 0));
  const std::string allowed_name = Item(r.list_record, lo::kMembers, 1);
  if (!allowed_name.empty() && !IsListMember(ConfigFile(allowed_name), r.requester)) {
    Report(r, ListReportKind::kError, Format("cLSNotAllowed", {r.requester}) + r.list_name, Quiet(r));
    return;
  }
  if (members.empty()) return;
  std::string flags = digest ? "4" : "";
  const std::string flag_item = ListCommandItem(args, 3);
  if (!flag_item.empty()) {
    flags = std::to_string(static_cast<uint32_t>(base::StrToNum(flags)) |
                           static_cast<uint32_t>(base::StrToNum(flag_item)));
  }
  const std::string line = r.requester + (flags.empty() ? "" : ";" + flags);
  const uint8_t mode = r.list_server.GetByte(lo::kConfirmMode);
  std::string code;
  bool already = false, joined = false;
  ConfirmationAdd added = ConfirmationAdd::kStored;
  {
    // The test whether the requester is a member and the line (or the
    // confirmation) that makes it one are one hold of the list files'
    // lock, which holds between processes: a SUBSCRIBE delivered several
    // times at once adds one line.
    ListFilesGuard hold;
    already = IsListMember(members, r.requester);
    if (!already && mode != 0) {
      code = NewConfirmationCode(r.conn != nullptr ? r.conn->message_file : "");
      if (r.confirmations != nullptr) {
        added = r.confirmations->Add(line, r.list_name, code, base::LocalNow());
      } else {
        ConfirmationBatch one(r.list_server);
        added = one.Add(line, r.list_name, code, base::LocalNow());
        (void)one.Commit();
      }
    } else if (!already) {
      joined = AppendMemberLine(members, line).ok();
    }
  }
  if (already) {
    Report(r, ListReportKind::kError, Format("cLSAlready", {r.requester}) + r.list_name, Quiet(r));
    return;
  }
  if (added == ConfirmationAdd::kAddressLimit || added == ConfirmationAdd::kTooLong) {
    const bool too_long = added == ConfirmationAdd::kTooLong;
    Log("List server: " +
        std::string(too_long ? "the member line is too long to wait for confirmation"
                             : "too many subscriptions wait for confirmation") +
        "; " + *named + " was not stored for " + r.list_name);
    r.reply_to = asked_by;
    Report(r, ListReportKind::kError,
           std::string(too_long ? kTooLongToConfirm : kTooManyForAddress) + *named + " " + r.list_name, Quiet(r));
    return;
  }
  if (mode != 0) {
    const std::string owners = r.list_server.GetText(lo::kOwners, 255);
    if (mode > 1 && !base::Trim(owners).empty()) {
      r.reply_to = owners;
    } else if (mode == 1) {
      // The code reaches only the mailbox being subscribed: the one
      // address of its member line.
      r.reply_to = "<" + *named + ">";
    }
    Report(r, ListReportKind::kConfirm, Format("cLSConfirm", {r.requester, code}) + r.list_name, false);
    return;
  }
  if (!joined) return;
  Report(r, ListReportKind::kJoined, Format("cLSJoin", {r.requester}) + r.list_name, Quiet(r));
}

// The new flags of a flag command on a line's flags item.
std::string NewFlags(std::string_view word, std::string_view flags) {
  uint32_t f = static_cast<uint32_t>(base::StrToNum(base::Trim(flags)));
  if (word == "DIGEST") f |= 4;
  if (word == "NORMAL") f &= ~4u;
  if (word == "VACATION") f |= 1;
  if (word == "NOVACATION") f &= ~1u;
  return std::to_string(f);
}

void ChangeOrLeave(ListServerRequest& r, bool leave) {
  const std::string args = r.command_line;
  if (!FindList(r, ListCommandItem(args, 0))) return;
  const std::string address = ListCommandItem(args, 1);
  // As for a subscription: the command acts for exactly one address.
  const std::optional<std::string> one = SingleMemberAddress(address.empty() ? r.requester : address);
  if (!one) {
    Report(r, ListReportKind::kError, Text("cLSListError") + r.command_line, Quiet(r));
    return;
  }
  if (!address.empty()) {
    r.requester = Cut("<" + *one + ">", kShortText);
    TellAlso(r, r.requester);
  }
  const std::string addr = *one;
  const std::string members = ConfigFile(Item(r.list_record, lo::kMembers, 0));
  size_t matched = 0;
  if (!addr.empty() && !members.empty() && IsListMember(members, addr)) {
    const std::string word = r.command;
    auto result = RewriteMembersFile(members, [&](std::string_view line) -> std::optional<std::string> {
      if (!base::EqualsNoCase(ParseMemberLine(line, true).member, addr)) return std::string(line);
      ++matched;
      if (leave) return std::nullopt;
      const std::string stripped = store::StripComment(line);
      const std::string rest = base::StrIndex(stripped, 2, ';', true);
      return base::StrIndex(stripped, 0, ';') + ";" + NewFlags(word, base::StrIndex(stripped, 1, ';')) +
             (rest.empty() ? "" : ";" + rest);
    });
    // A file that could not be rewritten changed nothing: no report claims
    // otherwise.
    if (!result) return;
  }
  const bool found = matched > 0;
  if (found) {
    Report(r, ListReportKind::kLeft, Format(leave ? "cLSLeave" : "cLSChangedMode", {r.requester}) + r.list_name,
           Quiet(r));
  } else {
    Report(r, ListReportKind::kError, Format("cLSNoLeave", {r.requester}) + r.list_name, Quiet(r));
  }
}

// Whether the message was sent by `account` after it authenticated.
bool SentByAccount(const ListServerRequest& r, const store::UserRecord& account) {
  if (r.conn == nullptr || !r.conn->authenticated || !r.conn->local_sender) return false;
  const store::UserRecord& s = r.conn->sender_account;
  return !account.MailboxFolder().empty() && s.MailboxFolder() == account.MailboxFolder() &&
         s.Aliases() == account.Aliases();
}

// Rewrites the mailbox's "filter.dat" with the entry; false when it could
// not be written (the old file stays).
bool EditFilterFile(const std::string& folder, const std::string& entry, bool white, bool remove) {
  const std::string file = folder + "filter.dat";
  ListFilesGuard hold;
  auto old = base::ReadWholeFile(file);
  if (!old && old.error().code != base::ErrorCode::kNotFound) return false;
  std::string text = old ? *old : std::string();
  if (!text.empty() && text.back() != '\n') text += "\r\n";
  if (text.size() > 2) {
    std::string kept;
    kept.reserve(text.size());
    uint8_t current = 0;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      end = end == std::string::npos ? text.size() : end + 1;
      const std::string_view whole(text.data() + start, end - start);
      std::string line = base::Trim(store::StripComment(base::TrimRight(whole)));
      uint8_t action = 0;
      std::string params;
      const bool drop = !line.empty() && ParseRuleAction(line, action, current, false, params) == kRulePattern &&
                        line == entry;
      if (!drop) kept.append(whole);
      start = end;
    }
    text = std::move(kept);
  }
  if (!remove) text += std::string(white ? "1:" : "0:") + entry + "\r\n";
  return base::SaveStringToFile(text, file).ok();
}

// An entry of a black or white list is an address or a wildcard address
// pattern: letters, digits, 8-bit bytes and ". - _ + @ * ?". Anything else
// (a condition prefix, an action prefix, a line break) would make the
// line of the rule file something other than an address pattern.
bool IsAddressPattern(std::string_view entry) {
  if (entry.empty() || entry.size() > kShortText) return false;
  for (char c : entry) {
    const auto u = static_cast<unsigned char>(c);
    const bool ok = u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                    std::string_view(".-_+@*?").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

void BlackWhiteList(ListServerRequest& r, bool white) {
  const std::string args = r.command_line;
  const bool remove = base::UpperAscii(ListCommandItem(args, 2)) == "REMOVE";
  std::string account = ListCommandItem(args, 1);
  if (account.empty()) account = r.requester;
  const std::string failure = Text("cLSListError") + r.command_line;
  if (!r.is_owner && base::LowerAscii(Bare(account)) != base::LowerAscii(Bare(r.requester))) {
    Report(r, ListReportKind::kError, failure, Quiet(r));
    return;
  }
  r.requester = Bare(account);
  const std::string raw_entry = base::LowerAscii(Bare(ListCommandItem(args, 0)));
  const std::string entry = IsAddressPattern(raw_entry) ? raw_entry : std::string();
  store::UserRecord rec;
  std::string folder;
  if (!r.requester.empty() && store::FindUserByAddress(r.requester, rec, true) &&
      rec.Kind() == store::kUserAccount) {
    if (auto path = store::MailboxPath(rec.MailboxFolder(), false, ""); path) folder = *path;
  }
  if (folder.empty() || entry.empty()) {
    Report(r, ListReportKind::kError, failure, Quiet(r));
    return;
  }
  if (!r.is_owner && !SentByAccount(r, rec)) {
    Report(r, ListReportKind::kRights, Text("cLSRights") + r.command, Quiet(r));
    return;
  }
  if (!EditFilterFile(folder, entry, white, remove)) return;
  Report(r, ListReportKind::kFilterChange, r.command_line, Quiet(r));
}

bool Permitted(const ListServerRequest& r, const ListCommandDef& def) {
  if (def.allow_byte != 0) return r.list_server.GetBool(def.allow_byte);
  if (def.refusal_bit != 0) return (r.list_server.GetByte(lo::kRefusals) & def.refusal_bit) == 0;
  return true;
}

void RunCommand(ListServerRequest& r) {
  try {
    ProcessListServerCommands(r);
  } catch (const std::exception&) {
    // One command's failure leaves the following lines to run.
  }
}

}  // namespace

const ListCommandDef& FindListCommand(std::string_view word) {
  const std::string upper = base::UpperAscii(word);
  for (const ListCommandDef& d : kCommands) {
    if (d.word == upper) return d;
  }
  return kUnknownCommand;
}

ParsedListCommand ParseListServerCommand(std::string_view line, bool password_first) {
  ParsedListCommand p;
  p.word = base::UpperAscii(base::StrIndexCollapsed(line, 0, ' '));
  p.arguments = base::StrIndexCollapsed(line, 1, ' ', true);
  if (password_first) {
    const size_t blank = p.arguments.find(' ');
    if (blank == std::string::npos) {
      // The one argument is the password and stays the argument too.
      p.password = p.arguments;
    } else {
      p.password = p.arguments.substr(0, blank);
      p.arguments.erase(0, blank + 1);
    }
  }
  return p;
}

std::string ListCommandItem(std::string_view arguments, int index) { return base::StrIndex(arguments, index, ','); }

void PrepareListServerCommand(ListServerRequest& r, std::string_view address) {
  Connection& c = *r.conn;
  const std::string reply_field = base::GetFileHeader(c.message_file, "Reply-To: ");
  const std::string from_field = base::GetFileHeader(c.message_file, "From: ");
  r.requester = Cut(base::Trim(base::DecodeHeader(reply_field)), kShortText);
  r.from_text = Cut(base::Trim(base::DecodeHeader(from_field)), kShortText);
  if (r.requester.empty()) r.requester = r.from_text;
  if (r.requester.empty()) r.requester = Cut(c.sender, kShortText);
  // Reports go to one mailbox: the first the Reply-To names as an address
  // list, else the first of From, else the envelope sender.
  std::optional<std::string> reply = base::Trim(reply_field).empty() ? std::nullopt : ReplyAddressOf(reply_field);
  if (!reply && !base::Trim(from_field).empty()) reply = ReplyAddressOf(from_field);
  if (!reply) {
    if (std::optional<std::string> sender = SingleEnvelopeAddress(c.sender)) reply = "<" + *sender + ">";
  }
  r.reply_to = reply.value_or("");
  r.list_server_address = ListItem(c.recipients, c.current_recipient);
  if (r.list_server_address.empty()) r.list_server_address = base::NormalizeAddress(address);
  r.is_owner = IsListServerOwner(r);
}

std::optional<std::string> SingleEnvelopeAddress(std::string_view sender) {
  const std::string trimmed = base::Trim(sender);
  std::string_view bare = trimmed;
  if (bare.size() >= 2 && bare.front() == '<' && bare.back() == '>') bare = bare.substr(1, bare.size() - 2);
  const size_t at = bare.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == bare.size() ||
      bare.find('@', at + 1) != std::string_view::npos || !store::IsValidAddressChars(bare, false)) {
    return std::nullopt;
  }
  return std::string(bare);
}

bool IsListServerOwner(const ListServerRequest& r) {
  std::vector<std::string> items;
  std::string from, owners;
  (void)base::SplitString(r.from_text, ';', items, true);
  for (const std::string& item : items) {
    std::string alias, domain;
    store::SplitAddress(item, alias, domain);
    if (!alias.empty()) from += alias + "@" + domain + ";";
  }
  (void)base::SplitString(r.list_server.GetText(lo::kOwners, 255), ';', items, true);
  for (const std::string& item : items) {
    if (store::IsGroupReference(item)) {
      owners += item + ";";
      continue;
    }
    std::string alias, domain;
    store::SplitAddress(item, alias, domain);
    if (!alias.empty()) owners += alias + "@" + domain + ";";
  }
  if (!store::IsMemberOf(from, owners, true)) return false;
  // The From field is the sender's own claim: an owner's commands count as
  // the owner's only when the envelope sender is an owner's address too,
  // and that sender is one address, never a list that names one.
  if (r.conn == nullptr) return false;
  const std::optional<std::string> sender = SingleEnvelopeAddress(r.conn->sender);
  if (!sender) return false;
  return store::IsMemberOf(*sender + ";", owners, true);
}

bool IsServedList(const ListServerRequest& r, std::string_view list_address) {
  const std::string name = base::Trim(Item(r.list_server, lo::kMembers, 0));
  const std::string wanted = Bare(list_address);
  if (!name.empty()) {
    const std::string file = ConfigFile(name);
    if (file.empty()) return false;
    auto text = base::ReadWholeFile(file);
    if (!text) return false;
    for (const std::string& line : base::SplitTextLines(*text)) {
      const std::string listed = Bare(line);
      if (!listed.empty() && base::EqualsNoCase(listed, wanted)) return true;
    }
    return false;
  }
  auto domain_of = [](std::string_view a) {
    std::string d = store::AddressDomainPart(a);
    return d.empty() ? store::GetDomainEntryName(0) : d;
  };
  return base::EqualsNoCase(domain_of(list_address), domain_of(r.list_server_address));
}

void ProcessListServerCommands(ListServerRequest& r) {
  r.allowed = true;
  const bool quiet = Quiet(r);
  const ParsedListCommand p = ParseListServerCommand(r.command_line, r.list_server.GetBool(lo::kNeedsPassword));
  r.command = Cut(p.word, kShortText);
  r.command_line = p.arguments;
  if (r.list_server.GetBool(lo::kNeedsPassword) && p.password != r.list_server.GetText(lo::kPassword, 127)) {
    Report(r, ListReportKind::kPassword, Text("cLSPassword"), quiet);
    return;
  }
  const ListCommandDef& def = FindListCommand(r.command);
  if (!r.is_owner) r.allowed = Permitted(r, def);
  if (!r.allowed) {
    Report(r, ListReportKind::kRights, Text("cLSRights") + r.command, quiet);
    return;
  }
  switch (def.command) {
    case ListCommand::kSubscribe: Subscribe(r); break;
    case ListCommand::kDigest:
    case ListCommand::kVacation: ChangeOrLeave(r, false); break;
    case ListCommand::kUnsubscribe: ChangeOrLeave(r, true); break;
    case ListCommand::kLists: Report(r, ListReportKind::kLists, "LISTS", false); break;
    case ListCommand::kWhich:
      if (r.command_line.find('@') != std::string::npos) r.requester = r.command_line;
      Report(r, ListReportKind::kWhich, r.requester, false);
      break;
    case ListCommand::kRecipients: {
      r.list_name = Cut(WithFirstDomain(r.command_line), kShortText);
      store::UserRecord rec;
      if (store::FindUserByAddress(r.list_name, rec, true) && rec.Kind() == store::kMailingList &&
          IsServedList(r, r.list_name)) {
        r.list_record = rec;
        Report(r, ListReportKind::kRecipients, r.list_name, false);
      } else {
        Report(r, ListReportKind::kError, Text("cLSNoSuchMailingList") + r.list_name, false);
      }
      break;
    }
    case ListCommand::kBlackList: BlackWhiteList(r, false); break;
    case ListCommand::kWhiteList: BlackWhiteList(r, true); break;
    case ListCommand::kHelp: Report(r, ListReportKind::kHelp, "HELP", false); break;
    case ListCommand::kUnknown: Report(r, ListReportKind::kError, Text("cLSError") + r.command_line, quiet); break;
  }
}

bool DeliverToListServer(Connection& conn, const store::UserRecord& list_server, std::string_view address) {
  ListServerRequest r;
  r.conn = &conn;
  r.list_server = list_server;
  // A list server never answers automatic mail (RFC 3834): a report, an
  // automatic reply, a bounce, a list's copy, mail from this server's own
  // or one of its lists. Such mail carries no commands, and an answer to it
  // would start a loop.
  if (std::optional<std::string> automatic = AutomaticMailReason(conn)) {
    PrepareListServerCommand(r, address);
    Log("List server " + HeaderSafe(r.list_server_address) + " takes no commands from " + HeaderSafe(conn.sender) +
        ": " + *automatic);
    return true;
  }
  // Every subscription this message asks for is written in one rewrite of
  // the confirmation file, and every report sent, when its commands are
  // done: the codes are stored before they go out, and the sender gets one
  // report for the whole message.
  ConfirmationBatch confirmations(list_server);
  r.confirmations = &confirmations;
  PrepareListServerCommand(r, address);
  ReportBatch reports(r.reply_to);
  r.reports = &reports;
  auto finish = [&] {
    (void)confirmations.Commit();
    if (confirmations.pushed_out() > 0) {
      Log("List server " + HeaderSafe(r.list_server_address) + ": " + std::to_string(confirmations.pushed_out()) +
          " older subscription(s) waiting for confirmation pushed out by new ones");
    }
    reports.Send(r);
    return true;
  };

  if (list_server.GetByte(lo::kConfirmMode) != 0) {
    PrepareListServerCommand(r, address);
    const std::string subject = base::DecodeHeader(base::GetFileHeader(conn.message_file, "Subject: "));
    std::optional<TakenConfirmation> taken;
    bool stored = true, already = false;
    {
      // As for SUBSCRIBE: the member test and the line are one hold, so
      // two confirmations of one address (two requests made before either
      // was confirmed) add one line.
      ListFilesGuard hold;
      taken = TakeSubscriptionConfirmation(list_server, r.requester, r.is_owner, subject);
      if (taken) {
        r.list_name = taken->list_name;
        store::UserRecord rec;
        if (store::FindUserByAddress(r.list_name, rec, true)) r.list_record = rec;
        const std::string members = ConfigFile(Item(r.list_record, lo::kMembers, 0));
        already = IsListMember(members, base::StrIndex(taken->member_line, 0, ';'));
        if (!members.empty() && !already) stored = AppendMemberLine(members, taken->member_line).ok();
      }
    }
    // A member line that could not be written is not reported as joined.
    if (taken && !stored) return finish();
    if (taken) {
      const std::string member = Bare(base::StrIndex(taken->member_line, 0, ';'));
      r.reply_to = base::StrIndex(taken->member_line, 0, ';');
      if (already) {
        Report(r, ListReportKind::kError, Format("cLSAlready", {member}) + r.list_name, false);
      } else {
        Report(r, ListReportKind::kJoined, Format("cLSJoin", {member}) + r.list_name, false);
      }
      return finish();
    }
  }

  if (list_server.GetBool(lo::kFromSubject)) {
    PrepareListServerCommand(r, address);
    r.command_line = Cut(base::TrimWS(base::DecodeHeader(base::GetFileHeader(conn.message_file, "Subject: "))),
                         kShortText);
    RunCommand(r);
    return finish();
  }

  std::string body;
  int64_t lines = 0;
  (void)base::ReadMessageText(conn.message_file, body, kMaxBodyText, lines);
  body = base::Trim(base::Utf8Cut(body, kMaxBodyText));
  std::string_view rest = body;
  int answered = 0;
  while (!rest.empty()) {
    std::string line;
    const size_t lf = rest.find('\n');
    if (lf != std::string_view::npos) {
      line = base::Trim(rest.substr(0, lf));
      rest.remove_prefix(lf + 1);
    } else {
      line = base::Trim(rest);
      rest = {};
    }
    if (line.empty() || line == ".") break;
    PrepareListServerCommand(r, address);
    if (answered == kMaxCommandsPerMessage) {
      // One line of the report says the rest was left alone.
      Report(r, ListReportKind::kError,
             "Only the first " + std::to_string(kMaxCommandsPerMessage) +
                 " commands of a message are processed; the rest were not processed",
             false);
      break;
    }
    ++answered;
    r.command_line = Cut(line, kShortText);
    RunCommand(r);
  }
  return finish();
}

}  // namespace delivery
