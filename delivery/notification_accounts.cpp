// notification_accounts.cpp - notices of notification accounts.
#include "delivery/notification_accounts.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/date_time.h"
#include "base/files/atomic_file.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/text/message_text.h"
#include "base/text/mime.h"
#include "delivery/filters/content_filters.h"
#include "delivery/filters/filter_evaluation.h"
#include "delivery/im_notification.h"
#include "delivery/local_delivery.h"
#include "delivery/settings.h"
#include "delivery/templates.h"
#include "delivery/text_out.h"
#include "store/accounts/account_file.h"
#include "store/accounts/mailbox_names.h"
#include "store/log/log.h"

namespace delivery {

namespace {

namespace no = notification_offset;

constexpr size_t kShortText = 255;
// A larger prefix file counts as unreadable.
constexpr size_t kMaxPrefixBytes = 1024 * 1024;

uint32_t ThreadId() { return static_cast<uint32_t>(::gettid()); }

std::string Cut(std::string_view s, size_t n) { return std::string(base::Utf8Cut(s, n)); }

// The native path of an account side file named relative to the
// configuration folder; nullopt for an empty or unsafe name.
std::optional<std::string> SideFile(std::string_view name) {
  if (base::Trim(name).empty()) return std::nullopt;
  base::Result<std::string> path = store::ResolveRelativePath(ConfigFolder(), name);
  if (!path) return std::nullopt;
  return base::NativePath(*path);
}

// `text` on one line: each CR LF pair, lone CR and lone LF becomes one
// blank.
std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The single condition of the record (bytes 787 to 789): a text test as
// a content filter's, without case flags; the part scan collects its key
// from the one-condition list.
bool SingleConditionHolds(Connection& conn, const store::UserRecord& account) {
  ContentFilterConditions single(1);
  single[0].Expression = kConditionText;
  single[0].HeaderType = account.GetByte(no::kConditionField);
  single[0].ContainType = account.GetByte(no::kConditionOperator);
  single[0].Contain = account.GetText(no::kConditionValue, kShortText);
  ContentFilterRecord rec;
  rec.ConditionList = &single;
  return EvaluateCondition(conn, single[0], rec);
}

// Whether the record's condition (mode 2) holds for the message.
bool ConditionHolds(Connection& conn, const store::UserRecord& account) {
  const std::optional<std::string> file = SideFile(account.GetText(no::kConditionFile, kShortText));
  if (file && base::FileExists(*file)) {
    // A file that cannot be read is an empty list: the condition fails.
    ContentFilters filters;
    if (!LoadContentFilters(*file, filters) || filters.empty()) return false;
    ContentFilterRecord rec;
    return EvaluateFilter(conn, filters[0].Conditions, rec);
  }
  return SingleConditionHolds(conn, account);
}

// The lines of the prefix file, each followed by CR LF; nullopt when the
// record names none or it cannot be read.
std::optional<std::string> PrefixText(const store::UserRecord& account) {
  const std::optional<std::string> file = SideFile(account.GetText(no::kPrefixFile, kShortText));
  if (!file || !base::FileExists(*file)) return std::nullopt;
  base::Result<std::string> whole = base::ReadWholeFile(*file);
  if (!whole || whole->size() > kMaxPrefixBytes) return std::nullopt;
  std::string out;
  for (const std::string& l : base::SplitTextLines(*whole)) out += l + "\r\n";
  return out;
}

// The work state of the piece reader over one message.
struct PieceReader {
  std::string pending;
  std::string piece;
  int64_t lines = 0;
};

}  // namespace

bool NextBodyChunk(std::string_view message_file, std::string& text, int32_t max_length, int64_t& line_count,
                   std::string& pending, std::string& piece) {
  const size_t max = max_length > 0 ? static_cast<size_t>(max_length) : 0;
  bool more = false;
  if (max >= pending.size()) {
    piece.clear();
    // A piece size of 0 would read the whole text at once: it carries none.
    if (max > 0) {
      base::Result<bool> read = base::ReadMessageText(message_file, piece, max, line_count);
      more = read && *read;
      if (!read) piece.clear();
    }
    pending += piece;
  }
  if (max < pending.size()) {
    size_t cut = base::Utf8Cut(pending, max).size();
    // A first character longer than the piece still goes out whole (a byte
    // that starts no sequence goes out alone).
    for (size_t n = max + 1; cut == 0 && max > 0; ++n) cut = n > 4 ? 1 : base::Utf8Cut(pending, n).size();
    piece = pending.substr(0, cut);
    pending.erase(0, cut);
    more = true;
  } else {
    piece = std::move(pending);
    pending.clear();
  }
  text += piece;
  return more;
}

void SendNotification(Connection& conn, const store::UserRecord& account) {
  const int max_notices = std::max<int>(1, account.GetByte(no::kMaxNotices));
  const int32_t piece_size = account.GetI32(no::kPieceSize);
  const bool with_body = account.GetBool(no::kWithBody);
  const bool text_as_subject = account.GetBool(no::kTextAsSubject);

  // The counting pass reads the text separately from the sending pass.
  int count = 0;
  if (max_notices > 1 && with_body) {
    PieceReader r;
    std::string scratch;
    while (count < max_notices) {
      ++count;
      if (!NextBodyChunk(conn.message_file, scratch, piece_size, r.lines, r.pending, r.piece)) break;
      scratch.clear();
    }
  }

  const std::string temp = TempFolder();
  const std::string recipient = account.GetText(no::kAddress, kShortText);
  PieceReader reader;
  for (int part = 1; part <= max_notices; ++part) {
    if (temp.empty()) return;
    base::Result<std::string> file = store::UniqueFileName(temp, ".tmp");
    if (!file) continue;
    Connection notice;
    notice.depth = conn.depth;
    notice.sender = "<>";
    notice.message_file = *file;

    std::string text;
    std::string from = Cut(base::DecodeHeader(GetConnectionField(conn, "From: ")), kShortText);
    if (account.GetBool(no::kWithFrom)) text += "F: " + from + " ";
    const std::string to = base::DecodeHeader(GetConnectionField(conn, "To: "));
    if (account.GetBool(no::kWithTo)) text += "T: " + to + " ";
    std::string subject = base::DecodeHeader(GetConnectionField(conn, "Subject: "));
    if (account.GetBool(no::kWithSubject)) text += "S: " + subject + " ";
    const std::string subject_text = account.GetText(no::kSubjectText, kShortText);
    if (!subject_text.empty()) subject = Cut(ExpandVariables(conn, subject_text, true, false), kShortText);
    if (account.GetBool(no::kWithDate)) {
      const base::DateTime now = base::LocalNow();
      text += "D: " + base::FormatDateTime("yyyy-mm-dd", now) + " " + base::FormatDateTime("hh:nn:ss", now) + " ";
    }
    bool more = false;
    if (with_body) more = NextBodyChunk(conn.message_file, text, piece_size, reader.lines, reader.pending, reader.piece);
    if (std::optional<std::string> prefix = PrefixText(account)) {
      text = text.empty() ? *prefix : *prefix + "\r\n" + text;
    }
    const std::string head_text = account.GetText(no::kHeadText, kShortText);
    if (!head_text.empty()) {
      const std::string head = ExpandVariables(conn, head_text, true, false);
      text = text.empty() ? head : head + "\r\n" + text;
    }
    const std::string from_text = account.GetText(no::kFromText, kShortText);
    if (!from_text.empty()) from = Cut(ExpandVariables(conn, from_text, true, false), kShortText);
    std::string mark;
    if (count > 1) {
      mark = std::to_string(part) + "/" + std::to_string(count);
      subject += " " + mark;
    }

    StringOut out;
    bool ok = WriteMessageHeader(out, from, to, subject, conn.socket, text_as_subject, false);
    if (text_as_subject) ok = out.Write("Subject: " + HeaderSafe(base::TrimWS(OneLine(mark + text))) + "\r\n") && ok;
    ok = out.Write("\r\n" + DotStuffLines(text) + "\r\n.\r\n") && ok;
    const std::string native = base::NativePath(*file);
    if (!ok || !base::ReplaceFile(native, out.text()).ok()) {
      (void)::unlink(native.c_str());
      if (!more) return;
      continue;
    }

    switch (account.GetByte(no::kSenderChoice)) {
      case 0: notice.sender = "<>"; break;
      case 1: notice.sender = Cut(conn.sender, kSenderCapacity); break;
      default:
        // The context keeps its envelope sender in angle brackets.
        notice.sender = Cut(base::NormalizeAddress(ExpandVariables(conn, from_text, true, false)), kSenderCapacity);
        break;
    }
    store::WriteLog(ThreadId(), 0, "SYSTEM", "Notification sent to " + recipient, 1);
    if (account.GetBool(no::kByInstantMessage)) {
      (void)SendIMNotification(notice, recipient, "", true);
    } else {
      (void)DeliverTo(notice, recipient, true);
    }
    ResetConnection(notice, true);
    if (!more) return;
  }
}

bool DeliverToNotification(Connection& conn, const store::UserRecord& account) {
  bool notify = false;
  switch (account.GetByte(no::kConditionMode)) {
    case 0: notify = true; break;
    case 2: {
      const bool holds = ConditionHolds(conn, account);
      notify = account.GetBool(no::kWhenMatched) ? holds : !holds;
      break;
    }
    default: break;
  }
  if (notify) SendNotification(conn, account);
  ForwardToAddresses(conn, Cut(base::Trim(account.GetText(no::kForwardTo, kShortText)), kShortText));
  return true;
}

}  // namespace delivery
