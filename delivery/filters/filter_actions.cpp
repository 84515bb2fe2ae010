/*
 * Runs the active global filters over one message and carries out the actions of each filter that
 * matches. ApplyFilterActions takes a snapshot of the list, evaluates the conditions and hands
 * each match to RunActions, whose fixed order decides which version of the message each action
 * sees. The actions share the Connection: an edit writes a new file and points conn.message_file
 * at it, so later steps work on the newest copy. Forwards and messages written by a filter are
 * delivered from Connections of their own.
 */
#include "delivery/filters/filter_actions.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/files/atomic_file.h"
#include "base/files/fd_io.h"
#include "base/files/package.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "delivery/content_checks.h"
#include "delivery/delivery_work.h"
#include "delivery/filters/filter_evaluation.h"
#include "delivery/filters/header_footer.h"
#include "delivery/im_notification.h"
#include "delivery/settings.h"
#include "delivery/templates.h"
#include "store/accounts/mailbox_names.h"
#include "store/config/config.h"
#include "store/domains/address_lists.h"

namespace delivery {

namespace {

// Bound in bytes, not characters, applied through Cut to texts passed on to delivery, templates
// and programs.
constexpr size_t kShortText = 255;
// A single bit, so that it can be added to reasons that are already set.
constexpr uint16_t kContentFilterReason = 0x20;

void RemoveFile(std::string_view name) {
  if (!name.empty()) ::unlink(base::NativePath(name).c_str());
}

std::string Cut(std::string_view s, size_t n) { return std::string(base::Utf8Cut(s, n)); }

// A context for a delivery nested in `parent`, carrying `message_file`.
Connection NestedContext(const Connection& parent, std::string_view message_file) {
  // Fields not copied here keep the values of a fresh Connection. The spam verdict is copied by
  // value, so what the nested delivery does to it does not reach the parent.
  Connection c;
  c.depth = parent.depth;
  c.message_file = std::string(message_file);
  c.sender = parent.sender;
  c.message_size = parent.message_size;
  c.spam.is_spam = parent.spam.is_spam;
  c.spam.is_genuine = parent.spam.is_genuine;
  c.spam.action = parent.spam.action;
  return c;
}

// Forwards the message of `conn` to the expanded address list `list`.
void ForwardTo(Connection& conn, std::string_view list) {
  // The cut comes after the expansion, so a short variable that expands to a long list is held to
  // 255 bytes too.
  const std::string addresses = Cut(ExpandVariables(conn, list, false, false), kShortText);
  Connection nested = NestedContext(conn, conn.message_file);
  (void)DeliverTo(nested, addresses, false);
  ResetConnection(nested, true);
}

// Runs a header edit and deletes the file it replaced.
template <typename Edit>
void EditThenDrop(Connection& conn, Edit edit) {
  // This has to be a copy, because the edit overwrites conn.message_file. If the name is unchanged
  // afterwards, no new file took over and the current one must stay.
  const std::string before = conn.message_file;
  edit();
  if (conn.message_file != before) RemoveFile(before);
}

std::string ReplyAddress(Connection& conn) {
  if (conn.sender != "<>") return conn.sender;
  std::string to = base::DecodeHeader(GetConnectionField(conn, "Reply-To: "));
  if (base::Trim(to).empty()) to = base::DecodeHeader(GetConnectionField(conn, "To: "));
  return to;
}

std::string ReplySubject(Connection& conn, const std::string& configured) {
  // A configured subject is used as it stands. Otherwise "Hello" becomes "Re: Hello", while "RE:
  // Hello" stays as it is because the prefix is compared without regard to case.
  if (!configured.empty()) return configured;
  const std::string subject = base::DecodeHeader(GetConnectionField(conn, "Subject: "));
  if (base::StartsWithNoCase(subject, "re:")) return subject;
  return "Re: " + subject;
}

void RunActions(Connection& conn, const ContentFilterItem& f, bool& reject, std::string& response,
                bool& delete_message, bool& custom_response) {
  const ContentFilterActions& a = f.Actions;
  if (a.Delete) delete_message = true;
  if (a.MarkSpam) {
    conn.spam.is_spam = true;
    conn.spam.reasons |= kContentFilterReason;
  }
  // Runs after MarkSpam, so a filter with both marks leaves is_spam false.
  if (a.MarkGenuine) conn.spam.is_spam = false;
  if (a.Execute) (void)RunProgramCondition(conn, a.ExternalFilterType, Cut(a.ExecuteFilter, kShortText));
  // A rejection by an earlier filter is kept, and only Accept below can clear it. If filter 1
  // rejects and filter 2 matches with Accept, the result is false; if one filter has both, Accept
  // wins as well.
  if (!reject) reject = a.Reject != 0;
  // Each matching filter replaces the response of the one before. If the first sets SMTPMESSAGE
  // "no" and the second has only the title "x", the sender's answer is "x" and custom_response
  // goes back to false.
  if (a.SMTPResponse) {
    custom_response = true;
    response = Cut(base::Trim(a.SMTPMessage), kShortText);
  } else {
    custom_response = false;
    response = base::Trim(f.Title);
  }
  if (a.Accept) reject = false;
  // Comes before the actions that send, edit or save, so that they all work on the repaired file.
  if (a.FixRFC822) (void)NormalizeMessageFile(conn);
  // Forwarding happens ahead of the header edits, the footer and the stripping, so recipients get
  // the message without them. COPYMESSAGE runs last and sends the edited message.
  if (!a.Forward.empty()) ForwardTo(conn, a.Forward);
  if (a.HasAppend) (void)AppendToFile(a.AppendFileName, a.AppendText, a.AppendRewrite != 0, conn);
  if (a.HasSendMessage) {
    (void)SendFilterMessage(&conn, a.SendFrom, a.SendTo, a.SendSubject, a.SendMessageText, a.SendIsFile != 0,
                            a.SendSendType, false);
  }
  if (a.HasRespond) {
    // Address and subject are read before the header edits below, so an edited Subject does not
    // show up in the reply.
    const std::string to = ReplyAddress(conn);
    const std::string subject = ReplySubject(conn, a.RespondSubject);
    (void)SendFilterMessage(&conn, a.RespondFrom, to, subject, a.RespondMessage, a.RespondIsFile != 0,
                            a.RespondSendType, false);
  }
  if (a.HasHeader) ApplyHeaderEdits(a.HeaderEdits, conn);
  if (a.HasHeaderFooter && (!a.HeaderFile.empty() || !a.FooterFile.empty())) {
    std::string next;
    if (InsertHeaderFooter(conn.message_file, Cut(a.HeaderFile, kShortText), Cut(a.FooterFile, kShortText), next,
                           false, true, &conn)) {
      // The new name is taken over only when the insertion succeeded; otherwise the message goes
      // on with its current file.
      conn.message_file = next;
    }
  }
  // Saving must precede StripAll, which would otherwise remove the parts that are to be saved.
  if (a.HasExtract) {
    (void)ExtractMessageParts(Cut(ExpandFileNameVariables(conn, a.ExtractTo), kShortText),
                              (a.ExtractPackage & 1) != 0, (a.ExtractPackage & 2) != 0, conn);
  }
  if (a.StripAll) (void)StripMessageParts(conn, "", "");
  // A message that did not arrive over a socket has no peer address to enter.
  if (a.TarpitSender && conn.socket != nullptr) {
    const std::string peer = conn.socket->RemoteAddress();
    if (!peer.empty()) (void)store::AddTarpitEntry(peer);
  }
  if (a.HasCopyMessage) ForwardTo(conn, a.CopyMessageTo);
}

// The name of a new unique ".tmp" file in the temporary folder; nullopt
// when there is none.
std::optional<std::string> NewTempFile() {
  const std::string temp = TempFolder();
  if (temp.empty()) return std::nullopt;
  auto name = store::UniqueFileName(temp, ".tmp");
  if (!name) return std::nullopt;
  return *name;
}

bool IsAbsoluteName(std::string_view name) {
  // A colon anywhere counts as absolute, which covers drive names such as "C:\x"; other names are
  // placed below the installation folder by the callers.
  return !name.empty() && (name[0] == '/' || name[0] == '\\' || name.find(':') != std::string_view::npos);
}

}  // namespace

bool ApplyFilterActions(Connection& conn, std::string& response, bool& delete_message, ContentFilterRecord* rec,
                        bool& custom_response) {
  response.clear();
  delete_message = false;
  custom_response = false;
  bool reject = false;
  // Forwards, copies and messages of the actions count against the work
  // bound of the message that caused them.
  DeliveryWork work(conn);
  ContentFilterRecord own;
  // A caller without a record gets a local one in global mode, shared by all filters of this run.
  if (rec == nullptr) {
    own.UseGlobalFilters = true;
    rec = &own;
  }
  // Holding the shared pointer keeps the list valid for the whole loop, even if another thread
  // replaces the global one meanwhile.
  const std::shared_ptr<const ContentFilters> filters = GlobalContentFilters();
  for (const ContentFilterItem& f : *filters) {
    if (!f.Active || !EvaluateFilter(conn, f.Conditions, *rec)) continue;
    RunActions(conn, f, reject, response, delete_message, custom_response);
    if (f.Actions.ContinueAfterMatch == 0) break;
  }
  rec->PartResults.clear();
  return reject;
}

void ApplyHeaderEdits(std::string_view edits, Connection& conn) {
  std::vector<std::string> items;
  (void)base::SplitString(std::string(edits) + "\n", '\n', items, true);
  for (std::string line : items) {
    line = base::Trim(line);
    if (line.empty()) continue;
    // "0X-A: b" gives operation 0 and leaves "X-A: b"; the colon is then at index 3, the field is
    // "X-A: " and the value "b".
    const int32_t op = base::StrToNum(line.substr(0, 1));
    line.erase(0, 1);
    const size_t colon = line.find(':');
    if (op == 0) {
      const std::string field = (colon == std::string::npos ? line + ":" : line.substr(0, colon + 1)) + " ";
      std::string value;
      if (colon != std::string::npos) value = ExpandVariables(conn, base::Trim(line.substr(colon + 1)), false, false);
      // Reads the newest file, so an edit sees the ones before it: with "0X-A: 1" followed by
      // "0X-A: 2", the first line may add the field and the second then changes it.
      auto present = base::ReadFileHeaderField(conn.message_file, field);
      if (present && present->found) {
        EditThenDrop(conn, [&] { (void)SetMessageHeader(conn, field, value, false, true); });
      } else {
        EditThenDrop(conn, [&] { (void)AddMessageHeader(conn, field, value, false); });
      }
    } else if (op == 1) {
      // Unlike operation 0, the field name passed here ends at the colon, without a blank:
      // "1X-Old" becomes "X-Old:".
      const std::string field = colon == std::string::npos ? line + ":" : line.substr(0, colon + 1);
      EditThenDrop(conn, [&] { (void)RemoveMessageHeader(conn, field, false); });
    }
  }
}

bool AppendToFile(std::string_view file_name, std::string_view text, bool rewrite, Connection& conn) {
  if (file_name.empty()) return false;
  std::string name = base::ExpandQuotedDateFormat(ExpandFileNameVariables(conn, file_name));
  if (base::Trim(name).empty()) return false;
  if (!IsAbsoluteName(name)) name = store::TheConfig().GetFolders().install + name;
  // One line: a value from the message never ends it or hides bytes in it.
  std::string line = ExpandVariables(conn, text, false, false);
  for (char& c : line) {
    // Without the unsigned conversion, UTF-8 bytes would be negative where char is signed and
    // would count as control characters. A value "a", CR, LF, "b" becomes "a", two blanks, "b",
    // and tabs stay.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 32 && c != '\t') || u == 127) c = ' ';
  }
  line += "\r\n";
  const std::string path = base::NativePath(name);
  const size_t slash = path.rfind('/');
  // "/var/x/a.log" gives "/var/x/"; a name without a slash lies in the current folder.
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Whether the file exists, and the write that creates it or adds to it,
  // are one hold of its folder's flock (threads and processes alike): two
  // first writers never both make the file anew, and an append never goes
  // to a file a rewrite has just replaced.
  const base::HeldFlock lock = base::HeldFlock::OnFolder(folder);
  // Any failure of stat counts as a missing file and leads to a new one holding just this line.
  if (rewrite || ::stat(path.c_str(), &st) != 0) return base::ReplaceFile(path, line).ok();
  // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail
  // when the last part of the path is a symbolic link.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  // The folder lock covers writers that use this function; this one also waits for a process that
  // locks only the file itself.
  if (::flock(fd.get(), LOCK_EX) != 0) return false;
  // Success includes the fsync, so true means more than that the bytes reached the page cache.
  const bool ok = base::WriteAll(fd.get(), line) && ::fsync(fd.get()) == 0;
  (void)::flock(fd.get(), LOCK_UN);
  return ok;
}

size_t ExtractMessageParts(std::string_view folder, bool unpack, bool option, Connection& conn) {
  // An empty name would otherwise resolve to the installation folder itself.
  if (base::Trim(folder).empty()) return 0;
  std::string name(folder);
  if (!IsAbsoluteName(name)) name = store::TheConfig().GetFolders().install + name;
  const std::string target = base::FormatPath(name, true, true);
  const std::vector<std::string> parts =
      TheContentChecks().ExtractAttachments(conn.message_file, target, false, option);
  for (const std::string& file : parts) {
    if (!unpack || !base::EndsWithNoCase(file, ".tdp")) continue;
    base::RestoreOptions options;
    options.overwrite = true;
    // The package is deleted only after a successful restore, so a failed one remains as an
    // ordinary saved file.
    if (base::PackageRestore(file, target, options).ok()) RemoveFile(file);
  }
  // Counts what was saved from the message: a package restored and deleted still counts as one,
  // and the files that came out of it do not.
  return parts.size();
}

bool NormalizeMessageFile(Connection& conn) {
  auto in = base::LineReader::Open(conn.message_file);
  if (!in) return false;
  auto name = NewTempFile();
  if (!name) return false;
  const base::Status s = base::ReplaceFileWith(*name, [&](int fd) {
    FdOut out(fd);
    // A "." is doubled inside the message but kept at its end, and which case applies is known
    // only once the next read succeeds or fails. The lines "a", ".", "b", "." come out as "a",
    // "..", "b", "."; the single line "a" gets a "." after it; an empty file becomes just ".".
    std::optional<std::string> held;  // the line read before, written once the next one is known
    base::MessageLine line;
    auto write = [&](const std::string& l, bool last) {
      if (l == "." && !last) return out.Write("..\r\n");
      return out.Write(l) && out.Write("\r\n");
    };
    while (in->Next(line)) {
      std::string l;
      l.reserve(line.text.size());
      for (char c : line.text) {
        // Drops a CR anywhere in the line, not only at its end: "a", CR, "b" becomes "ab".
        if (c != '\r') l += c;
      }
      if (held && !write(*held, false)) return false;
      held = std::move(l);
    }
    // The loop also ends on a read error; without this test a shortened copy would replace the
    // message.
    if (in->error()) return false;
    if (held && !write(*held, true)) return false;
    if ((!held || *held != ".") && !out.Write(".\r\n")) return false;
    return out.Flush();
  });
  if (!s.ok()) {
    RemoveFile(*name);
    return false;
  }
  // The old file goes only now that the copy is complete, so a failure above leaves the message as
  // it was.
  RemoveFile(conn.message_file);
  conn.message_file = *name;
  return true;
}

bool SendFilterMessage(Connection* conn, std::string_view from, std::string_view to, std::string_view subject,
                       std::string_view text, bool is_file, uint8_t send_type, bool null_sender) {
  std::string f(from), t(to), s(subject);
  if (conn != nullptr) {
    f = ExpandVariables(*conn, f, false, false);
    t = ExpandVariables(*conn, t, false, false);
    s = ExpandVariables(*conn, s, false, false);
  }
  f = Cut(f, kShortText);
  t = Cut(t, kShortText);
  s = Cut(s, kShortText);
  auto file = NewTempFile();
  if (!file) return false;
  Connection message;
  // Only the depth is taken over, so nesting keeps counting; the spam verdict of `conn` is not,
  // unlike in NestedContext.
  if (conn != nullptr) message.depth = conn->depth;
  message.message_file = *file;
  message.sender = null_sender ? "<>" : Cut(base::NormalizeAddress(f), kSenderCapacity);

  StringOut out;
  bool ok = WriteTemplateMessage(message, Cut(text, kShortText), conn, false, nullptr, s, t, f, out);
  // The write stands before the && so that it runs even after a failure, while ok stays false once
  // anything has failed.
  ok = out.Write("\r\n") && ok;
  std::vector<std::string> lines;
  if (is_file) {
    if (auto reader = base::LineReader::Open(std::string(text))) {
      base::MessageLine line;
      while (reader->Next(line)) lines.emplace_back(line.text);
    }
  } else {
    (void)base::SplitString(text, '\n', lines, false);
  }
  // Without a causing message, variables are expanded from the new message itself.
  Connection& source = conn != nullptr ? *conn : message;
  for (std::string& l : lines) {
    // Text split at LF keeps the CR of a CR LF pair; left in, it would be doubled by the line end
    // added below.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    bool write_line = true;
    std::string expanded = ExpandSystemVariables(source, l, write_line, &out, false, false);
    if (!write_line) continue;
    // A body line "." would end the message early, so a leading dot is doubled: ".x" becomes
    // "..x". This follows the expansion, since a value may bring in the dot.
    if (!expanded.empty() && expanded[0] == '.') expanded.insert(0, 1, '.');
    ok = out.Write(expanded + "\r\n") && ok;
  }
  ok = out.Write("\r\n.\r\n") && ok;
  if (!ok || !base::ReplaceFile(*file, out.text()).ok()) {
    RemoveFile(*file);
    return false;
  }
  message.message_size = static_cast<int32_t>(out.text().size());
  // An unknown kind such as 3 starts as false and enters neither branch, so nothing is sent.
  bool sent = send_type <= kSendByBoth;
  if (send_type == kSendByInstantMessage || send_type == kSendByBoth) {
    sent = SendIMNotification(message, t, "", false) && sent;
  }
  // DeliverTo stands before the &&, so a failed instant message does not keep the e-mail from
  // being sent.
  if (send_type == kSendByMail || send_type == kSendByBoth) sent = DeliverTo(message, t, true) && sent;
  // Must follow both sendings, which are given this file through message.message_file.
  RemoveFile(*file);
  ResetConnection(message, true);
  return sent;
}

}  // namespace delivery
