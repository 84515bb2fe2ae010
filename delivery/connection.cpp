// connection.cpp - the delivery context and its small operations.
#include "delivery/connection.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/date_time.h"
#include "base/files/atomic_file.h"
#include "base/files/paths.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "delivery/neighbours.h"
#include "delivery/settings.h"
#include "net/sockets.h"
#include "store/accounts/mailbox_names.h"

namespace delivery {

std::string WinSocketPeer::RemoteAddress() { return socket_.GetRemoteAddress(); }
std::string WinSocketPeer::LocalAddress() { return socket_.GetLocalAddress(); }

// Swaps one byte for one blank, so the length never changes and a text already cut to a capacity
// still fits it afterwards.
std::string HeaderSafe(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// Clears the old envelope first and then walks the list item by item, sorting each into
// recipients, refused_recipients or neither. `list` must not view a string of `conn` that is
// cleared here, as it is read after the clearing. Refused items take no place in recipients: if
// the second of three items is refused, the third becomes index 1 for ListItem and the
// delivery-status array.
void SetRecipients(Connection& conn, std::string_view list) {
  conn.ret.clear();
  conn.keep_file = false;
  conn.env_id.clear();
  conn.recipients.clear();
  conn.recipient_dsn.clear();
  conn.recipient_count = 0;
  conn.refused_recipients.clear();
  size_t start = 0;
  // The test is <= because `start` equals the size after a trailing ";" and for an empty list.
  // That last round sees an empty item, adds nothing and leaves through the break.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    std::string_view item = list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::string trimmed = base::Trim(item);
    // An overlong item becomes an empty address, which the next test turns into a refusal.
    std::string address = trimmed.size() > kRecipientItemCapacity ? std::string() : base::NormalizeAddress(trimmed);
    // An empty item or a literal "<>" fails the first two tests and is dropped in silence by the
    // branch below. Anything else that yields no single mailbox is recorded, so that it can be
    // reported.
    if (!trimmed.empty() && trimmed != "<>" && (address.empty() || address == "<>" || !IsEnvelopeMailbox(address))) {
      conn.refused_recipients += HeaderSafe(base::Utf8Cut(trimmed, kRecipientItemCapacity)) + ";";
    } else if (address != "<>" && !address.empty()) {
      conn.recipients += address;
      conn.recipients += ';';
      // Without this limit the 65536th address would wrap the 16-bit count to 0.
      if (conn.recipient_count < 65535) ++conn.recipient_count;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  conn.state = ConnectionState::kReady;
}

// Works in three steps: settle the owned file, release the lists, then clear the envelope. The
// state at the time of the call decides about the file, so a context that SetRecipients has moved
// to kReady leaves its file on disk.
void ResetConnection(Connection& conn, bool lists_only) {
  // The sidecar of a kept file is written before the lists go: it holds
  // the recipient list.
  if (!lists_only && conn.state == ConnectionState::kOwnsTemporaryFile && !conn.message_file.empty()) {
    if (conn.keep_file) {
      (void)WriteRecipientSidecar(conn, conn.message_file);
    } else {
      ::unlink(base::NativePath(conn.message_file).c_str());
    }
  }
  conn.recipients.clear();
  // clear() alone keeps the capacity; shrink_to_fit asks for the memory back, which matters for a
  // long list in a context that lives on.
  conn.recipients.shrink_to_fit();
  conn.recipient_dsn.clear();
  conn.recipient_dsn.shrink_to_fit();
  conn.refused_recipients.clear();
  // A lists-only reset ends here with state, message_file and recipient_count as they were, so the
  // count may then be above 0 while the recipient text is empty.
  if (lists_only) return;
  conn.state = ConnectionState::kIdle;
  conn.sender.clear();
  conn.written_for.clear();
  conn.message_file.clear();
  conn.envelope_in_file = false;
  conn.recipient_count = 0;
  conn.env_id.clear();
  conn.keep_file = false;
  conn.ret.clear();
  conn.message_size = 0;
  conn.depth = 0;
  conn.refused_depth = 0;
  conn.outgoing = false;
  conn.local_sender = false;
  conn.route_to_host = false;
  conn.extended = false;
  conn.list_file.clear();
  conn.record_dead_addresses = false;
  conn.spam = {};
  conn.secure = false;
  // The two members are set one by one because assigning a fresh verdict would also erase the
  // name, which outlives the reset.
  conn.virus.outcome = VirusScanOutcome::kNotScanned;
  conn.virus.status = 0;
}

bool WriteRecipientSidecar(const Connection& conn, std::string_view file_name) {
  if (file_name.empty()) return false;
  std::string text = std::to_string(conn.recipient_count) + "\r\n" + conn.recipients + "\r\n";
  return base::ReplaceFile(std::string(file_name) + ".dat", text).ok();
}

namespace {

// Finds the entry to write, growing the array on demand: with 2 entries, index 4 and a value that
// is not empty, it grows to 5, and entries 2 and 3 hold defaults. Null means there is nothing to
// write. The pointer holds only until the array next changes size.
RecipientDsn* DsnEntry(Connection& conn, int index, bool value_empty) {
  if (index < 0) return nullptr;
  size_t i = static_cast<size_t>(index);
  if (i >= conn.recipient_dsn.size()) {
    if (value_empty) return nullptr;
    conn.recipient_dsn.resize(i + 1);
  }
  return &conn.recipient_dsn[i];
}

}  // namespace

// Text "a", LF, ".b" becomes "a", LF, "..b". The flag is set again only by LF, so lines ended by
// CR LF work too, and a dot inside a line stays single.
std::string DotStuffLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  bool line_start = true;
  for (char c : text) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  return out;
}

// The type of `value` picks the overload, and each overload accepts just the kind that matches its
// type. An existing entry can be emptied again, because an empty value is ignored only past the
// end.
void SetRecipientDsn(Connection& conn, int index, DsnKind kind, std::string_view value) {
  if (kind != DsnKind::kNotify) return;
  if (RecipientDsn* e = DsnEntry(conn, index, value.empty())) e->notify = base::Utf8Cut(value, kNotifyCapacity);
}

void SetRecipientDsn(Connection& conn, int index, DsnKind kind, uint8_t state) {
  if (kind != DsnKind::kState) return;
  if (RecipientDsn* e = DsnEntry(conn, index, state == 0)) e->state = state;
}

// A missing entry reads the same as a default one, which is why the setters need not grow the
// array for an empty text or state 0.
std::string GetRecipientDsnNotify(const Connection& conn, int index) {
  if (index < 0 || static_cast<size_t>(index) >= conn.recipient_dsn.size()) return {};
  return conn.recipient_dsn[static_cast<size_t>(index)].notify;
}

uint8_t GetRecipientDsnState(const Connection& conn, int index) {
  if (index < 0 || static_cast<size_t>(index) >= conn.recipient_dsn.size()) return 0;
  return conn.recipient_dsn[static_cast<size_t>(index)].state;
}

std::string ListItem(std::string& list, int index) {
  if (!list.empty() && list.find(';') == std::string::npos) list += ';';
  if (index < 0) return {};
  size_t start = 0;
  for (int n = 0; n < index; ++n) {
    size_t p = list.find(';', start);
    if (p == std::string::npos) return {};
    start = p + 1;
  }
  if (start >= list.size()) return {};
  size_t end = list.find(';', start);
  if (end == std::string::npos || end == start) return {};
  return list.substr(start, end - start);
}

// "From:" and "To:" are answered from the envelope, not from the header of the message file, so
// they work without a file. `conn` is not const because ListItem may append a ";" to the
// recipients.
std::string GetConnectionField(Connection& conn, std::string_view name) {
  std::string trimmed = base::Trim(name);
  if (base::EqualsNoCase(trimmed, "From:")) return conn.sender;
  if (base::EqualsNoCase(trimmed, "To:")) return ListItem(conn.recipients, conn.current_recipient);
  if (conn.message_file.empty()) return {};
  return base::GetFileHeader(conn.message_file, name);
}

std::string GetPeerAddress(const Connection& conn) {
  if (conn.socket != nullptr) return conn.socket->RemoteAddress();
  if (conn.downloaded) return conn.peer_address;
  return {};
}

std::string NewMessageId() {
  static std::mutex mu;
  static int64_t last_second = -1;
  static int last_m = -1;

  auto now = base::CurrentClock().WallNow();
  int64_t ms_total = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Rounds down for times before 1970 as well, which keeps `m` within 0 to 999: -1 ms gives second
  // -1 and m 999, where plain division would give second 0 and m -1.
  int64_t seconds = ms_total >= 0 ? ms_total / 1000 : (ms_total - 999) / 1000;
  int m = static_cast<int>(ms_total - seconds * 1000);
  {
    // Comparing and storing must happen under one lock, or two threads could both take the same
    // `m`. The formatting below uses locals and needs no lock.
    std::lock_guard lock(mu);
    // Ids of one second differ in their digits: the millisecond part moves
    // on past the last one given.
    if (seconds == last_second && m <= last_m) m = last_m + 1;
    last_second = seconds;
    last_m = m;
  }
  time_t t = static_cast<time_t>(seconds);
  struct tm utc {};
  // gmtime_r fills the caller's struct, while gmtime would share one static buffer between
  // threads.
  gmtime_r(&t, &utc);
  const int year = utc.tm_year + 1900, month = utc.tm_mon + 1, day = utc.tm_mday;
  std::string id;
  id += static_cast<char>('A' + (year + day) % 26);
  id += static_cast<char>('A' + (month + utc.tm_hour) % 26);
  id += static_cast<char>('A' + (day + utc.tm_min) % 26);
  // The seconds fill the last two digits and `m` the ones before, so a different `m` in the same
  // second gives different digits: m 7 at second 42 gives "00742", m 999 at second 59 gives
  // "99959".
  id += base::PadLeft(std::to_string(static_cast<int64_t>(m) * 100 + utc.tm_sec), 5, '0');
  return id;
}

// Collects the parts, then joins them in folded form; the continuation lines start with blanks so
// that they still belong to the Received field. When settings ask for the HELO name only, the
// peer's address is left out.
std::string BuildReceivedHeader(PeerSocket* socket, std::string_view helo_name, std::string_view for_address,
                                Connection* conn) {
  const std::string helo = HeaderSafe(base::Utf8Cut(helo_name, 127));
  const std::string for_text = HeaderSafe(base::Utf8Cut(for_address, 127));
  const bool helo_only = ReceivedNamesHeloOnly();
  std::string from, key;
  if (socket != nullptr) {
    if (!helo_only) {
      std::string remote = socket->RemoteAddress();
      if (!remote.empty()) from = "([" + remote + "])";
    } else {
      from = helo;
    }
    key = socket->LocalAddress();
  }
  const std::string comment = store::LookupPairTable(key);
  const std::string server = HeaderSafe(ServerName());
  // Reached without a socket, without a readable peer address, or with an empty name in HELO-only
  // mode. The server then names itself, and a HELO name that was passed in is not used.
  if (from.empty()) {
    from = server;
  } else if (!helo.empty() && !helo_only) {
    from = std::string(base::Utf8Cut(helo + " " + from, 127));
  }
  const std::string id = NewMessageId();
  std::string protocol = "SMTP";
  if (conn != nullptr) {
    // Authentication wins over EHLO, so an authenticated extended session reads "ASMTP". TLS adds
    // its mark to whichever word was chosen; without a context the word stays "SMTP".
    if (conn->authenticated) {
      protocol = "ASMTP";
    } else if (conn->extended) {
      protocol = "ESMTP";
    }
    if (conn->secure) protocol += " (SSL)";
    conn->message_id = id;
  }
  std::string header = "Received: from " + from + "\r\n        by " + server + " (" + HeaderSafe(comment) + ") with " +
                       protocol + " id " + id;
  const std::string date = base::RFC822DateNow();
  // In a Received line the ";" separates the date from what precedes it, so an address text that
  // contains one is left out.
  if (!for_text.empty() && for_text.find(';') == std::string::npos) {
    header += "\r\n        for " + base::NormalizeAddress(for_text) + "; " + date;
  } else {
    header += ";\r\n        " + date;
  }
  header += "\r\n";
  return header;
}

std::string SystemMessageId() {
  static std::atomic<uint64_t> counter{0};
  // The atomic increment gives each caller its own number, starting at 1, which keeps ids apart
  // that are made at the same clock reading.
  uint64_t n = counter.fetch_add(1) + 1;
  return "<" + std::to_string(base::DateTimeToDos(base::LocalNow())) + "." + std::to_string(::getpid()) + "." +
         std::to_string(n) + "@" + HeaderSafe(ServerName()) + ">";
}

std::string_view AutoSubmittedText(AutoSubmitted kind) {
  return kind == AutoSubmitted::kAutoReplied ? "auto-replied" : "auto-generated";
}

// Does not write the blank line that ends a header, so the caller can add more fields and must
// then end the header itself.
bool WriteMessageHeader(TextOut& out, std::string_view from, std::string_view to, std::string_view subject,
                        PeerSocket* socket, bool no_subject, bool no_message_id, AutoSubmitted kind) {
  bool ok = out.Write(BuildReceivedHeader(socket, "", to, nullptr));
  // The write stands left of && so that it runs even after an earlier one failed; `ok` merely
  // remembers the failure.
  ok = out.Write("Date: " + base::RFC822DateNow() + "\r\n") && ok;
  ok = out.Write("From: " + HeaderSafe(from) + "\r\n") && ok;
  ok = out.Write("To: " + HeaderSafe(to) + "\r\n") && ok;
  if (!no_message_id) ok = out.Write("Message-Id: " + SystemMessageId() + "\r\n") && ok;
  ok = out.Write("Auto-Submitted: " + std::string(AutoSubmittedText(kind)) + "\r\n") && ok;
  if (!no_subject) ok = out.Write("Subject: " + HeaderSafe(subject) + "\r\n") && ok;
  return ok;
}

bool IsEnvelopeMailbox(std::string_view address) {
  const std::string trimmed = base::Trim(address);
  std::string_view a = trimmed;
  if (a.size() >= 2 && a.front() == '<' && a.back() == '>') a = a.substr(1, a.size() - 2);
  // An obsolete source route ("@relay.example,@other.example:") stands
  // before the mailbox; its commas separate hops.
  if (!a.empty() && a.front() == '@') {
    const size_t colon = a.find(':');
    if (colon == std::string_view::npos) return false;
    a.remove_prefix(colon + 1);
  }
  if (a.empty()) return false;
  bool quoted = false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto c = static_cast<unsigned char>(a[i]);
    // A line break or NUL ends an envelope line; other control bytes are
    // shown escaped where the address is written.
    if (c == '\r' || c == '\n' || c == 0) return false;
    if (quoted) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" inside a quoted part does not close it.
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == ',' || c == ' ' || c == '\t' || c == ';') {
      return false;
    }
  }
  return !quoted;
}

namespace {

enum class Edit { kSet, kRemove, kAdd };

// Common path of the three public edits. The edited copy is written completely before the old file
// is touched, so a failed edit leaves the context and its message file as they were. `value` is
// unused for kRemove, and `add_if_missing` counts for kSet alone.
bool EditHeader(Connection& conn, Edit edit, std::string_view field, std::string_view value, bool delete_old,
                bool add_if_missing) {
  if (conn.message_file.empty()) return false;
  const std::string safe_field = HeaderSafe(field);
  const std::string safe_value = HeaderSafe(value);
  // Looks for the field before a temporary name is taken, so a missing field costs no copy.
  if (edit == Edit::kSet && !add_if_missing) {
    auto present = base::ReadFileHeaderField(conn.message_file, safe_field);
    if (!present || !present->found) return false;
  }
  const std::string temp = TempFolder();
  if (temp.empty()) return false;
  auto name = store::UniqueFileName(temp, ".tmp");
  if (!name) return false;
  // Starts as an error, so a value of `edit` that matches no case ends as a failure.
  base::Result<std::string> written = base::MakeError(base::ErrorCode::kInvalidArgument, "");
  switch (edit) {
    case Edit::kSet:
      written = base::ReplaceHeaderField(conn.message_file, safe_field, safe_value, add_if_missing, *name, false);
      break;
    case Edit::kRemove:
      written = base::RemoveHeaderField(conn.message_file, safe_field, *name);
      break;
    case Edit::kAdd:
      written = base::AddHeaderField(conn.message_file, safe_field, safe_value, *name, false);
      break;
  }
  if (!written) {
    ::unlink(base::NativePath(*name).c_str());
    return false;
  }
  if (delete_old) ::unlink(base::NativePath(conn.message_file).c_str());
  // Comes after the unlink, which needs the old name. The state is not changed: a later reset
  // deletes the copy only if the context is in kOwnsTemporaryFile. Without `delete_old` the former
  // file stays, and the context no longer names it.
  conn.message_file = *written;
  return true;
}

}  // namespace

bool SetMessageHeader(Connection& conn, std::string_view field, std::string_view value, bool delete_old,
                      bool add_if_missing) {
  return EditHeader(conn, Edit::kSet, field, value, delete_old, add_if_missing);
}

bool RemoveMessageHeader(Connection& conn, std::string_view field, bool delete_old) {
  return EditHeader(conn, Edit::kRemove, field, "", delete_old, false);
}

bool AddMessageHeader(Connection& conn, std::string_view field, std::string_view value, bool delete_old) {
  return EditHeader(conn, Edit::kAdd, field, value, delete_old, true);
}

// The switch has no default, so compilers can warn when a new outcome lacks a text. The final
// return serves values outside the enumeration.
std::string_view VirusScanOutcomeText(VirusScanOutcome outcome) {
  switch (outcome) {
    case VirusScanOutcome::kNotScanned: return "not scanned";
    case VirusScanOutcome::kClean: return "clean";
    case VirusScanOutcome::kCleaned: return "infected and cleaned";
    case VirusScanOutcome::kRefused: return "infected and refused";
    case VirusScanOutcome::kFailed: return "failed";
  }
  return "failed";
}

// SetRecipients has to run first, since it sets the kReady state that local delivery requires. It
// also clears env_id, ret and keep_file, so values set before this call do not reach the delivery.
bool DeliverTo(Connection& conn, std::string_view list, bool delete_file) {
  SetRecipients(conn, list);
  return TheNeighbours().DeliverMessage(conn, delete_file);
}

}  // namespace delivery
