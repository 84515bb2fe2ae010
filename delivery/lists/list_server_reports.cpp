// list_server_reports.cpp - the reports of the list server.
#include "delivery/lists/list_server_reports.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>

#include "base/ascii.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/text/mime.h"
#include "delivery/automatic_mail.h"
#include "delivery/lists/list_members.h"
#include "delivery/settings.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_lookup.h"
#include "store/accounts/mailbox_names.h"
#include "store/config/config.h"
#include "store/config/db_library.h"
#include "store/config/locks.h"
#include "store/config/message_texts.h"
#include "store/domains/addresses.h"
#include "store/domains/domains.h"
#include "store/log/log.h"

namespace delivery {

namespace {

// Builds the list server's answers as whole mail messages in temporary files and hands them to
// local delivery. SendListServerReport has WriteListServerReport write header, body and closing
// "." line, filters the recipients, then either delivers the file at once or leaves it to the
// request's ReportBatch. When the batch is sent, it merges the reports meant for the sender into
// one message; its destructor removes files that were never sent. Listings read a configuration
// file or walk a domain's accounts. Each temporary file has one holder at a time, which must
// deliver or delete it.
constexpr std::array<std::string_view, 76> kHelp = {
    "List server commands:",
    "",
    "JOIN or SUBSCRIBE (JOIN-DIGEST or SUBSCRIBE-DIGEST)",
    "The join or subscribe commands are used by users, who want to join the list. This commands are only accepted "
    "if allowed by the list server. Otherwise, the owner gets a messages about the user request.",
    "",
    "Usage:",
    "join [password] {listname}, [mail address], [full name], [flags]",
    "or",
    "subscribe [password] {listname}, [mail address], [full name], [flags]",
    "",
    "The values inside the braces are optional. If no mail address is given, the known values will be used.",
    "",
    "LEAVE or UNSUBSCRIBE",
    "",
    "Users can leave the list automatically using the leave or unsubscribe command.",
    "",
    "Usage:",
    "leave [password] {listname}, [mail address]",
    "or",
    "unsubscribe [password] {listname}, [mail address]",
    "",
    "The values inside the braces are optional. If no mail address is given, the known values will be used.",
    "",
    "NORMAL or DIGEST",
    "",
    "Users can change the mode of their subscription either to normal or to digest.",
    "",
    "Usage:",
    "NORMAL [password] {listname}, [mail address]",
    "or",
    "DIGEST [password] {listname}, [mail address]",
    "",
    "VACATION or NOVACATION",
    "",
    "Users can change the vacation mode of their subscription either to on or off.",
    "",
    "Usage:",
    "VACATION [password] {listname}, [mail address]",
    "or",
    "NOVACATION [password] {listname}, [mail address]",
    "",
    "LISTS",
    "Use this command to get a list of all local public mailing lists that are served by this server.",
    "",
    "Usage:",
    "lists [password]",
    "",
    "WHICH",
    "This command gives you listing of all mailing lists to which you have subscribed.",
    "",
    "Usage:",
    "which [password] [mail address]",
    "",
    "The values inside the braces are optional. If no mail address is given, the known values will be used.",
    "",
    "RECIPIENTS or REVIEW",
    "Get a listing of all members of the specified mailing list.",
    "",
    "Usage:",
    "recipients [password] {list}",
    "or",
    "review [password] {list}",
    "",
    "BLACKLIST or WHITELIST (BL or WL)",
    "Use this command to add a new black or white list item to the user black & white list.",
    "",
    "Usage:",
    "blacklist [password] {email}, [sender], [\"remove\"]",
    "or",
    "whitelist [password] {email}, [sender], [\"remove\"]",
    "",
    "HELP",
    "Use this command to get a description of all listmanager commands (This file).",
    "",
    "Usage:",
    "help [password]",
};

// The message texts are looked up by name once, at compile time; the functions below use the
// indexes.
constexpr size_t kText = store::MessageTextIndex("cLSListServer");
constexpr size_t kConfirmA = store::MessageTextIndex("cLSConfirmA");
constexpr size_t kAllLists = store::MessageTextIndex("lsAllLists");
constexpr size_t kAllWhich = store::MessageTextIndex("lsAllWhich");
constexpr size_t kAllRecipients = store::MessageTextIndex("lsAllRecipients");
constexpr size_t kAllRecipientsTotal = store::MessageTextIndex("lsAllRecipientsTotal");

// Record fields such as the members and greetings hold several values split at ";": with
// "welcome.txt;goodbye.txt", index 1 gives "goodbye.txt".
std::string Item(const store::UserRecord& rec, uint32_t offset, int index) {
  return base::StrIndex(rec.GetText(offset, 255), index, ';');
}

// The configuration file an item names, native form; "" for no name or a
// name that leaves the configuration folder.
std::string ConfigFile(std::string_view name) {
  // A blank name and a refused name both end as "", which FileLines treats like an unreadable
  // file, so callers need only one test.
  if (base::Trim(name).empty()) return {};
  auto path = store::ConfigFilePath(base::Trim(name));
  if (!path || path->empty()) return {};
  return *path;
}

// The lines of a file; nullopt when it cannot be read.
std::optional<std::vector<std::string>> FileLines(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = base::ReadWholeFile(path);
  if (!text) return std::nullopt;
  return base::SplitTextLines(*text);
}

// Doubles a leading ".", so a text line "." is written as ".." and cannot be taken for the line
// that ends the message. The reserve covers that extra dot and the CR LF.
bool Line(TextOut& out, std::string_view line) {
  std::string s;
  s.reserve(line.size() + 3);
  if (!line.empty() && line.front() == '.') s += '.';
  s.append(line);
  s += "\r\n";
  return out.Write(s);
}

// A file that cannot be read counts as success and adds nothing, not even the blank line: a
// missing welcome text must not stop the report.
bool FileInto(TextOut& out, const std::string& path, bool blank_first) {
  auto lines = FileLines(path);
  if (!lines) return true;
  bool ok = !blank_first || out.Write("\r\n");
  // The write stands before "&& ok" so that it still runs after an earlier failure; the result
  // only remembers that something failed.
  for (const std::string& l : *lines) ok = Line(out, l) && ok;
  return ok;
}

// An address without a domain part falls back to the first domain entry of the server.
std::string DomainOf(std::string_view address) {
  std::string domain = store::AddressDomainPart(address);
  return domain.empty() ? store::GetDomainEntryName(0) : domain;
}

std::string Bare(std::string_view address) { return base::NormalizeAddress(base::Trim(address), true); }

// Calls `f` for each account of `domain` until it returns false.
void ForEachAccount(const std::string& domain, const std::function<bool(const store::UserRecord&)>& f) {
  store::UserEnumHandle h;
  // When the enumeration cannot begin there is nothing to end, so the function returns without
  // calling EnumUsersEnd.
  if (!store::EnumUsersBegin(domain, h, "", 0, 0)) return;
  h.keep_stored_password = true;
  while (!store::EnumUsersNext(h)) {
    if (!f(h.record)) break;
  }
  // Reached both at the end of the accounts and after `f` asked to stop, so a begun enumeration is
  // closed in either case.
  store::EnumUsersEnd(h);
}

// List servers share the account type of mailing lists and differ only by the list-server byte, so
// both are tested.
bool IsPlainList(const store::UserRecord& a) {
  return a.Kind() == store::kMailingList && !a.GetBool(list_offset::kListServer);
}

std::string ListLine(const store::UserRecord& a, const std::string& domain) {
  return base::StrIndex(a.Name(), 0, ';') + " <" + a.PrimaryAlias() + "@" + domain + ">";
}

// Whether the members file `path` lists `addr` (bare, compared ignoring
// case); with `flags_mask` only members whose flags pass it.
bool FileListsMember(const std::string& path, const std::string& addr, int flags_mask) {
  auto lines = FileLines(path);
  if (!lines) return false;
  for (const std::string& line : *lines) {
    const MemberLine m = ParseMemberLine(line, true);
    if (m.member.empty() || !base::EqualsNoCase(m.member, addr)) continue;
    // A matching address whose flags fail the mask does not end the search, because a later line
    // may name the same member with flags that pass.
    if (flags_mask == 0 || MemberFlagsMatch(m.flags, flags_mask)) return true;
  }
  return false;
}

bool WriteLists(const ListServerRequest& r, TextOut& out) {
  bool ok = true;
  // In a list server's record the first members item names the file of served lists, not a file of
  // members.
  const std::string served = ConfigFile(Item(r.list_server, list_offset::kMembers, 0));
  if (!served.empty()) {
    if (auto lines = FileLines(served)) {
      // The lines of the served-lists file go out as they stand, each cut to 255 bytes. If the
      // file is named but cannot be read, the listing stays empty; the domain's lists do not
      // replace it.
      for (const std::string& l : *lines) ok = Line(out, base::Utf8Cut(l, 255)) && ok;
    }
    return ok;
  }
  // Without a served-lists file, the list server offers the plain lists of its own domain.
  const std::string domain = DomainOf(r.list_server_address);
  ForEachAccount(domain, [&](const store::UserRecord& a) {
    if (IsPlainList(a)) ok = Line(out, ListLine(a, domain)) && ok;
    return true;
  });
  return ok;
}

// Finds the lists that have `text` as a member by reading each list's members file, so the cost
// grows with the number of lists and their sizes.
bool WriteWhich(const ListServerRequest& r, std::string_view text, TextOut& out) {
  bool ok = true;
  const std::string addr = Bare(text);
  const std::string served = ConfigFile(Item(r.list_server, list_offset::kMembers, 0));
  if (!served.empty()) {
    auto lines = FileLines(served);
    if (!lines) return true;
    for (const std::string& l : *lines) {
      const std::string list = Bare(l);
      store::UserRecord rec;
      // Blank lines, addresses without an account here and accounts that are no mailing list are
      // passed over.
      if (list.empty() || !store::FindUserByAddress(list, rec, true) || rec.Kind() != store::kMailingList) continue;
      // Here a member counts only when its flags pass mask 1, and the line shows the bare list
      // address. The domain walk below passes mask 0, which accepts any flags, and shows the
      // list's name too.
      if (FileListsMember(ConfigFile(Item(rec, list_offset::kMembers, 0)), addr, 1)) ok = Line(out, list) && ok;
    }
    return ok;
  }
  const std::string domain = DomainOf(r.list_server_address);
  ForEachAccount(domain, [&](const store::UserRecord& a) {
    if (IsPlainList(a) && FileListsMember(ConfigFile(Item(a, list_offset::kMembers, 0)), addr, 0)) {
      ok = Line(out, ListLine(a, domain)) && ok;
    }
    return true;
  });
  return ok;
}

// The members of a list of member kind 5, exported by the account-database
// library into a temporary file; "" when the export failed.
std::string ExportDatabaseMembers(const store::UserRecord& list) {
  const std::string source = Item(list, list_offset::kMembers, 0);
  const DatabaseListSource split = SplitDatabaseListSource(source);
  // The library is loaded on first need; if that fails, the caller gets "" before any temporary
  // file is made.
  if (!store::IsDBLibraryLoaded() && !store::LoadDBLibrary(store::TheConfig().GetFolders().install)) return {};
  auto file = store::UniqueFileName(TempFolder(), ".tmp");
  if (!file) return {};
  bool done = false;
  (void)store::WithDBLibrary([&](const store::DbEntryPoints& db) {
    const DbShortString sa = store::MakeDbShortString(split.a), sb = store::MakeDbShortString(split.b);
    const DbShortString sf = store::MakeDbShortString(base::NativePath(*file)), none = store::MakeDbShortString("");
    // `done` stays false unless the export ran and returned nonzero, so a call that never reached
    // the library counts as failed too.
    done = db.email_file(&sa, &sb, &sf, &none) != 0;
  });
  if (!done) {
    (void)::unlink(base::NativePath(*file).c_str());
    return {};
  }
  // From here the caller owns the exported file and must delete it.
  return *file;
}

// The member kind decides the source: 0 reads the members file, 1 to 4 list user accounts, 5
// exports from the database. For any other kind nothing is written and the report still succeeds.
bool WriteRecipients(const ListServerRequest& r, std::string_view text, TextOut& out) {
  bool ok = true;
  const uint8_t kind = r.list_record.GetByte(list_offset::kMemberKind);
  if (kind >= 1 && kind <= 4) {
    const std::string only = store::AddressDomainPart(text);
    for (const std::string& domain : store::DomainNames()) {
      // Kind 1 keeps only the domain of the address in `text`; kinds 2 to 4 go through every
      // domain of the server.
      if (kind == 1 && !base::EqualsNoCase(domain, only)) continue;
      ForEachAccount(domain, [&](const store::UserRecord& a) {
        if (a.Kind() != store::kUserAccount) return true;
        // Kinds 3 and 4 further narrow the users to those with the matching group byte set;
        // returning true moves on to the next account.
        if (kind == 3 && !a.GetBool(store::user_offset::kListGroupA)) return true;
        if (kind == 4 && !a.GetBool(store::user_offset::kListGroupB)) return true;
        ok = Line(out, a.PrimaryAlias() + "@" + domain) && ok;
        return true;
      });
    }
    return ok;
  }
  if (kind != 0 && kind != 5) return true;
  const std::string file =
      kind == 0 ? ConfigFile(Item(r.list_record, list_offset::kMembers, 0)) : ExportDatabaseMembers(r.list_record);
  auto lines = FileLines(file);
  // The export is deleted as soon as it is read, before the test of `lines`, so it is not left
  // behind when reading fails.
  if (kind == 5 && !file.empty()) (void)::unlink(base::NativePath(file).c_str());
  if (!lines) return true;
  size_t count = 0;
  for (const std::string& line : *lines) {
    const MemberLine m = ParseMemberLine(line, true);
    // Only members whose flags pass mask 1 are listed, and the total counts just these, so it can
    // be lower than the number of lines in the file.
    if (m.member.empty() || !MemberFlagsMatch(m.flags, 1)) continue;
    ok = Line(out, m.member) && ok;
    ++count;
  }
  return out.Write("\r\n" + store::MessageText(kAllRecipientsTotal) + std::to_string(count) + "\r\n") && ok;
}

std::string ReportSender(const ListServerRequest& r) {
  // The empty envelope sender "<>" is the default. Mail servers send no bounce to it, so an
  // undeliverable report cannot start an exchange of automatic messages.
  std::string sender = "<>";
  switch (r.list_server.GetByte(list_offset::kReportSender)) {
    case 1:
      if (r.conn != nullptr) sender = r.conn->sender;
      break;
    case 2: {
      const std::string owner = Item(r.list_server, list_offset::kOwners, 0);
      // Only the first owner is used; with no owner the sender stays "<>".
      if (!owner.empty()) sender = base::NormalizeAddress(owner);
      break;
    }
    default: break;
  }
  return std::string(base::Utf8Cut(sender, kSenderCapacity));
}

}  // namespace

std::span<const std::string_view> BuiltInListHelp() { return kHelp; }

std::string ListReportFrom(const ListServerRequest& r) {
  if (r.list_server.GetByte(list_offset::kOwnSender) != 0) {
    std::string text = r.list_server.GetText(list_offset::kSenderText, 127);
    if (text.find('<') == std::string::npos) text = "<" + text + ">";
    return text;
  }
  // Without a configured sender, the address is the primary alias in the list server's domain,
  // with the first item of its name in front when there is one.
  std::string from = "<" + r.list_server.PrimaryAlias() + "@" + DomainOf(r.list_server_address) + ">";
  const std::string name = base::StrIndex(r.list_server.Name(), 0, ';');
  if (!name.empty()) from = name + " " + from;
  return from;
}

// Writes one complete message to `out` and returns in `to` who should receive it. The result is
// false when a write failed; configuration files that cannot be read do not count as failures.
bool WriteListServerReport(const ListServerRequest& r, ListReportKind kind, std::string_view text, std::string& to,
                           TextOut& out) {
  to = r.reply_to;
  const std::string from = ListReportFrom(r);
  PeerSocket* socket = r.conn != nullptr ? r.conn->socket : nullptr;
  // The header is written while `to` holds only the reply address. Owners added further down
  // receive the report but do not appear in its header.
  bool ok = WriteMessageHeader(out, from, to, store::MessageText(kText) + std::string(text), socket, false, false,
                               AutoSubmitted::kAutoReplied);
  ok = out.Write("\r\n") && ok;
  switch (kind) {
    case ListReportKind::kHelp: {
      const std::string help = ConfigFile(Item(r.list_server, list_offset::kHelpFiles, 0));
      // A configured help file replaces the built-in help. The choice depends on the name, not on
      // the content: a named file that cannot be read gives an empty body.
      if (!help.empty()) {
        ok = FileInto(out, help, false) && ok;
      } else {
        for (std::string_view l : kHelp) ok = Line(out, l) && ok;
      }
      break;
    }
    case ListReportKind::kLists:
      ok = Line(out, store::MessageText(kAllLists) + from) && out.Write("\r\n") && ok;
      ok = WriteLists(r, out) && ok;
      break;
    case ListReportKind::kWhich:
      ok = Line(out, store::MessageText(kAllWhich) + std::string(text)) && out.Write("\r\n") && ok;
      ok = WriteWhich(r, text, out) && ok;
      break;
    case ListReportKind::kRecipients:
      ok = Line(out, store::MessageText(kAllRecipients) + std::string(text)) && out.Write("\r\n") && ok;
      ok = WriteRecipients(r, text, out) && ok;
      break;
    case ListReportKind::kJoined:
    case ListReportKind::kLeft: {
      const bool joined = kind == ListReportKind::kJoined;
      // Bit 1 of the byte asks for a copy to the owners when someone joins, bit 2 when someone
      // leaves; the value 3 does both.
      if ((r.list_record.GetByte(list_offset::kOwnerReports) & (joined ? 1 : 2)) != 0) {
        const std::string owners = r.list_record.GetText(list_offset::kOwners, 255);
        if (!base::Trim(owners).empty()) to += ";" + owners;
      }
      ok = Line(out, text) && ok;
      // Greeting item 0 is the welcome file and item 1 the goodbye file; a blank line sets the
      // file's text apart from the line above.
      ok = FileInto(out, ConfigFile(Item(r.list_record, list_offset::kGreetings, joined ? 0 : 1)), true) && ok;
      break;
    }
    case ListReportKind::kConfirm: {
      const std::string name = Item(r.list_server, list_offset::kHelpFiles, 1);
      // A configured confirmation file replaces both standard lines of the body; `text` still
      // stands in the subject.
      if (!base::Trim(name).empty()) {
        ok = FileInto(out, ConfigFile(name), false) && ok;
      } else {
        ok = Line(out, text) && Line(out, store::MessageText(kConfirmA)) && ok;
      }
      break;
    }
    default:
      ok = Line(out, text) && ok;
      break;
  }
  // This end line bypasses Line on purpose: it must be the only "." line without a doubled dot.
  return out.Write(".\r\n") && ok;
}

namespace {

void Log(std::string_view text) { store::WriteLog(static_cast<uint32_t>(::gettid()), 0, "SYSTEM", text, 1); }

// The key an address is compared by: its bare form in lower case.
std::string Key(std::string_view address) { return base::LowerAscii(Bare(address)); }

// The items of the ";" list `to` that a report may go to, each in angle
// brackets, each followed by ";". A list or list server of this server, its
// own automatic address and an item that is no single mailbox are left out
// (a log line names them).
std::string AnswerableRecipients(std::string_view to) {
  std::vector<std::string> items;
  (void)base::SplitString(to, ';', items, true);
  std::string out;
  for (const std::string& item : items) {
    if (base::Trim(item).empty()) continue;
    const std::string address = base::NormalizeAddress(base::Trim(item));
    if (!MayAnswer(address)) {
      // The rejected item comes from mail, so it is shortened and cleaned before it enters a log
      // line.
      Log("No list server report to " + HeaderSafe(base::Utf8Cut(item, 255)) +
          ": a list or the automatic address of this server, or no single mailbox");
      continue;
    }
    out += address + ";";
  }
  return out;
}

// Hands the report file `file` to local delivery for `to` (the file is
// deleted afterwards).
void DeliverReport(const ListServerRequest& r, const std::string& file, std::string_view to) {
  Connection report;
  report.socket = r.conn != nullptr ? r.conn->socket : nullptr;
  // The report takes over the depth of the message it answers instead of starting again at 0.
  report.depth = r.conn != nullptr ? r.conn->depth : 0;
  report.sender = ReportSender(r);
  report.message_file = file;
  (void)DeliverTo(report, to, true);
  ResetConnection(report, true);
}

// Writes the body of the report file `file` (what follows its header, up
// to its end line ".") to `out`. False when it cannot be read.
bool CopyReportBody(const std::string& file, TextOut& out) {
  base::UniqueFd in(::open(base::NativePath(file).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return false;
  std::string buf, block(65536, '\0');
  bool in_body = false, ok = true;
  for (;;) {
    const ssize_t n = ::read(in.get(), block.data(), block.size());
    // A read interrupted by a signal is repeated; any other error gives up the copy.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    buf.append(block.data(), static_cast<size_t>(n));
    if (!in_body) {
      const size_t at = buf.find("\r\n\r\n");
      // The header end may be split between two blocks, so everything read so far is kept until
      // the empty line is found.
      if (at == std::string::npos) continue;
      buf.erase(0, at + 4);
      in_body = true;
    }
    // The last three bytes may be the end line: they are held back.
    if (buf.size() > 3) {
      // With the body "Hi\r\n.\r\n", seven bytes, this writes "Hi\r\n" and holds back ".\r\n". The
      // held bytes go out later if more data shows that they were not the end.
      ok = out.Write(std::string_view(buf).substr(0, buf.size() - 3)) && ok;
      buf.erase(0, buf.size() - 3);
    }
  }
  // Without an empty line there was no complete header, and so no body to copy.
  if (!in_body) return false;
  if (buf != ".\r\n") ok = out.Write(buf) && ok;
  return ok;
}

}  // namespace

void SendListServerReport(ListServerRequest& r, ListReportKind kind, std::string_view text, bool quiet) {
  if (quiet) return;
  const std::string temp = TempFolder();
  if (temp.empty()) return;
  auto file = store::UniqueFileName(temp, ".tmp");
  if (!file) return;
  const std::string native = base::NativePath(*file);
  std::string to;
  bool written = false;
  {
    // Opened without O_CREAT, so UniqueFileName must already have created the file; O_NOFOLLOW
    // makes the open fail if the name is a symbolic link. The enclosing block closes the file
    // before delivery reads it.
    base::UniqueFd fd(::open(native.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (fd) {
      FdOut out(fd.get());
      // The flush is part of success: text still buffered when it fails would leave a cut-off
      // report.
      written = WriteListServerReport(r, kind, text, to, out) && out.Flush();
    }
  }
  to = AnswerableRecipients(to);
  // A report that is incomplete, or that nobody may receive, is deleted here, since no later step
  // takes charge of it.
  if (!written || to.empty()) {
    (void)::unlink(native.c_str());
    return;
  }
  if (r.reports != nullptr) {
    // The batch now owns the file; without a batch the report is delivered at once.
    r.reports->Add(*file, std::string(text), to);
    return;
  }
  DeliverReport(r, *file, to);
}

ReportBatch::~ReportBatch() {
  // Covers a batch that is dropped before Send. Send empties `kept_`, so files already handed to
  // delivery are not touched here.
  for (const Kept& k : kept_) (void)::unlink(base::NativePath(k.file).c_str());
}

void ReportBatch::Add(std::string file, std::string text, std::string to) {
  kept_.push_back({std::move(file), std::move(text), std::move(to)});
}

// Works in two passes: first it builds the combined message from the kept files, then it delivers.
// The order matters because delivery deletes the files whose bodies the first pass reads.
void ReportBatch::Send(const ListServerRequest& r) {
  const std::string asker = Key(asker_);
  auto names_asker = [&](const std::string& to) {
    std::vector<std::string> items;
    (void)base::SplitString(to, ';', items, true);
    for (const std::string& item : items) {
      // With no asker address nothing matches, so every report is delivered separately.
      if (!asker.empty() && Key(item) == asker) return true;
    }
    return false;
  };
  std::vector<bool> mine(kept_.size());
  size_t own = 0;
  for (size_t i = 0; i < kept_.size(); ++i) {
    mine[i] = names_asker(kept_[i].to);
    own += mine[i] ? 1 : 0;
  }
  // Several reports to the sender: one message holds them all.
  std::string combined;
  // A single report to the sender needs no merging and goes out unchanged.
  if (own > 1) {
    std::string subject;
    for (size_t i = 0; i < kept_.size(); ++i) {
      // The texts are joined with "; " and the common prefix is put in front once: reports "A" and
      // "B" give the prefix followed by "A; B".
      if (mine[i]) subject += (subject.empty() ? "" : "; ") + kept_[i].text;
    }
    subject = store::MessageText(kText) + subject;
    auto file = store::UniqueFileName(TempFolder(), ".tmp");
    if (file) {
      base::UniqueFd fd(::open(base::NativePath(*file).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
      bool ok = static_cast<bool>(fd);
      if (fd) {
        FdOut out(fd.get());
        // Many commands can make a long subject, so it is cut to 255 bytes; each section below
        // repeats its own text whole.
        ok = WriteMessageHeader(out, ListReportFrom(r), asker_, base::Utf8Cut(subject, 255),
                                r.conn != nullptr ? r.conn->socket : nullptr, false, false,
                                AutoSubmitted::kAutoReplied) &&
             out.Write("\r\n");
        for (size_t i = 0; i < kept_.size(); ++i) {
          if (!mine[i]) continue;
          // Each section is the report's subject line, an empty line, its body and an empty line.
          // The body is copied raw because its leading dots were doubled when it was first
          // written; passing it through Line would double them again.
          ok = Line(out, store::MessageText(kText) + kept_[i].text) && out.Write("\r\n") &&
               CopyReportBody(kept_[i].file, out) && out.Write("\r\n") && ok;
        }
        ok = out.Write(".\r\n") && out.Flush() && ok;
      }
      if (ok) {
        combined = *file;
      } else {
        (void)::unlink(base::NativePath(*file).c_str());
      }
    }
  }
  // Taking the list out of the member makes this loop the holder of the files, so the destructor
  // cannot delete one a second time.
  std::vector<Kept> kept = std::move(kept_);
  kept_.clear();
  for (size_t i = 0; i < kept.size(); ++i) {
    Kept& k = kept[i];
    // Reports that do not name the sender, and the sender's only report, go to all their
    // recipients as written.
    if (!mine[i] || own == 1) {
      DeliverReport(r, k.file, k.to);
      continue;
    }
    if (!combined.empty()) {
      // The combined message leaves at the place of the sender's first report, which keeps the
      // order. Clearing the name stops the sender's later reports from sending it again.
      DeliverReport(r, combined, asker_);
      combined.clear();
    }
    // What the report tells others goes to them on its own.
    std::vector<std::string> items;
    (void)base::SplitString(k.to, ';', items, true);
    std::string others;
    for (const std::string& item : items) {
      if (!base::Trim(item).empty() && Key(item) != asker) others += item + ";";
    }
    // With no other recipient the single report has served its purpose and is deleted; otherwise
    // DeliverReport sends it and removes the file.
    if (others.empty()) {
      (void)::unlink(base::NativePath(k.file).c_str());
    } else {
      DeliverReport(r, k.file, others);
    }
  }
}

}  // namespace delivery
