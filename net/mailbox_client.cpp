/*
 * Runs the part of a mail download that POP3 and IMAP share: a thread connects, logs in, fetches
 * and delivers messages, then settles its records. Execute takes hold of the id file, opens the
 * socket and calls Pass until the session is no longer live; Pass reads a reply, acts on
 * conn_.state and sends the next command, leaving protocol steps to methods such as Step and
 * ReceiveMessage. When a message costs the connection, its id goes into passed_over_ and restart_
 * is set, so that Reconnect can go on behind it. The id file carries what was delivered or passed
 * over from run to run. Threads given to StartClientThread are owned by a shared list, while a
 * login check belongs to its caller.
 */
#include "net/mailbox_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>

#include "base/ascii.h"
#include "base/crypto/md5.h"
#include "base/date_time.h"
#include "base/files/fd_io.h"
#include "base/files/file_unit.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/time_out.h"
#include "base/unload.h"
#include "net/component_control.h"
#include "net/imap_client.h"
#include "net/pop3_client.h"
#include "net/session_table.h"
#include "store/accounts/account_file.h"
#include "store/accounts/mailbox_names.h"
#include "store/config/config.h"
#include "store/config/locks.h"
#include "store/config/settings_record.h"
#include "store/domains/remote_accounts.h"
#include "store/log/log.h"

namespace net {

namespace {

// Settings the threads read (offsets of the settings record).
constexpr uint32_t kSessionTableSwitch = 197;   // id 206
constexpr uint32_t kTempFolder = 256;           // id 22, text 255
constexpr uint32_t kUseBindAddress = 1474;      // id 70
constexpr uint32_t kLogModeKind1 = 3126;        // id 105
constexpr uint32_t kAllowStartTls = 6888;       // id 135
constexpr uint32_t kPop3Throttle = 21764;       // id 288
constexpr uint32_t kImapThrottle = 21768;       // id 289
constexpr uint32_t kMigrationServer = 23405;    // id 366, text 255
constexpr uint32_t kWakeUp = 1536;
constexpr uint8_t kPop3Component = 1;
// The summary line in EndSteps cuts the account name to this length.
constexpr uint32_t kSummaryNameBytes = 63;
// The most of a refusing answer a failure text quotes.
constexpr size_t kMaxQuotedAnswerBytes = 200;

// Used while no other delivery is set, so Downloads can return a reference and its callers need no
// null check.
DownloadDelivery g_default_delivery;
// Not owned: replacing the pointer frees nothing, so the object must outlive the sessions that use
// it.
std::atomic<DownloadDelivery*> g_delivery{nullptr};
// May be null. Then nothing is counted, TlsContext falls back to the client's own context and
// EndSteps posts no wake-up.
std::atomic<ClientServiceRecord*> g_service{nullptr};
// Indexed by the numeric value of MailProtocol. A client is counted from its construction, not
// from its start, until EndSteps.
std::atomic<int32_t> g_live[3] = {0, 0, 0};  // changed under lkGeneral

// Nothing is cached here: each call reads the record again. T must have the width of the field at
// that offset, since the offset alone does not tell it.
template <typename T>
T SettingAt(uint32_t offset) {
  return store::TheConfig().ReadSettings([offset](const store::SettingsRecord& s) { return base::LoadLE<T>(s.span(), offset); });
}

std::string SettingText(uint32_t offset, uint32_t capacity) {
  return store::TheConfig().ReadSettings(
      [offset, capacity](const store::SettingsRecord& s) { return s.GetText(offset, capacity); });
}

// Zero stands both for a real 0 and for text that yields no number, so a caller has to treat 0 as
// invalid, as SplitServerText does with ports.
uint32_t ParseDecimal(std::string_view s) { return static_cast<uint32_t>(DecimalValue(s, 0xFFFFFFFFu).value_or(0)); }

// The kept threads that free themselves.
struct KeptThreads {
  // Guards both lists. It must not be held while a client is destroyed: the destructor waits for
  // the thread, and the thread's EndSteps takes this same lock.
  std::mutex mu;
  std::list<std::unique_ptr<MailboxClient>> threads;
  // Plain pointers to clients owned by the list above, added by each thread as its last step.
  std::list<MailboxClient*> ended;
};
KeptThreads& Kept() {
  static KeptThreads* kept = base::FreedAtUnload(new KeptThreads());
  return *kept;
}

}  // namespace

// --- id lists ----------------------------------------------------------------

void UidlLines::Add(std::string_view line) {
  // Takes one line made of a number, blanks and an id, and drops a line that does not fit instead
  // of failing the whole list. With no messages expected, no number could be in range.
  if (count_ <= 0) return;
  size_t digits = 0;
  while (digits < line.size() && base::IsAsciiDigit(line[digits])) ++digits;
  size_t blanks = digits;
  while (blanks < line.size() && line[blanks] == ' ') ++blanks;
  // There must be a digit, a blank behind the digits and something behind the blanks: "12 abc"
  // passes, while "12", "12 " and "abc" do not.
  if (digits == 0 || blanks == digits || blanks == line.size()) return;
  // Leading zeros are skipped but the last digit is kept, so "007" is read as 7, and "000" as 0,
  // which is then refused.
  size_t zeros = 0;
  while (zeros + 1 < digits && line[zeros] == '0') ++zeros;
  const std::optional<uint64_t> n = DecimalValue(line.substr(zeros, digits - zeros), static_cast<uint64_t>(count_));
  if (!n || *n == 0) return;
  // Indexed by the message number itself, so slot 0 stays unused. It grows with the numbers the
  // server names, not with the count it announced.
  if (given_.size() <= *n) given_.resize(*n + 1);
  // The first line for a number wins and a repeated number is ignored.
  if (given_[*n]) return;
  given_[*n] = true;
  const std::string_view id = line.substr(blanks);
  // Entries keep the order of the lines, not of the numbers. Blanks inside the id still belong to
  // it.
  ids_.emplace_back(static_cast<int32_t>(*n), stored_form_ ? StoredUidl(id) : std::string(id));
}

// Lines may end in LF or CRLF, and the last may have no end at all: "1 a\r\n2 b" with a count of 2
// gives two entries. Lines that UidlLines drops leave no gap, so the result can be shorter than
// count and callers must go by the numbers in it.
std::vector<std::pair<int32_t, std::string>> ParseUidlAnswer(std::string_view answer, int32_t count) {
  UidlLines lines(count);
  size_t at = 0;
  while (at < answer.size()) {
    size_t end = answer.find('\n', at);
    if (end == std::string_view::npos) end = answer.size();
    std::string_view line = answer.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.Add(line);
    at = end + 1;
  }
  return lines.Take();
}

DownloadDelivery& Downloads() {
  DownloadDelivery* d = g_delivery.load(std::memory_order_acquire);
  return d != nullptr ? *d : g_default_delivery;
}

// Returns the former pointer so that a caller can put it back; null selects the default again. The
// exchange pairs with the acquire load in Downloads: a thread that sees the pointer also sees the
// object as it was set up.
DownloadDelivery* SetDownloadDelivery(DownloadDelivery* delivery) {
  return g_delivery.exchange(delivery, std::memory_order_acq_rel);
}

ClientServiceRecord* SetClientServiceRecord(ClientServiceRecord* record) {
  return g_service.exchange(record, std::memory_order_acq_rel);
}

int32_t ClientThreadCount(MailProtocol protocol) {
  store::LockGuard hold(store::lkGeneral);
  return g_live[static_cast<int>(protocol)];
}

// --- the frame ---------------------------------------------------------------

MailboxClient::MailboxClient(MailProtocol protocol, std::string host_name, std::atomic<bool>* owner, RunMode run_mode,
                             ConnMode conn_mode, const store::RemoteAccountRecord& account, uint16_t port,
                             std::string ip_text)
    : run_mode_(run_mode),
      protocol_(protocol),
      conn_mode_(conn_mode),
      host_name_(std::move(host_name)),
      ip_text_(std::move(ip_text)),
      port_(port),
      owner_(owner),
      account_(account) {
  if (host_name_.size() > 255) host_name_.resize(255);
  if (ip_text_.size() > 255) ip_text_.resize(255);
  store::LockGuard hold(store::lkGeneral);
  const int32_t live = ++g_live[static_cast<int>(protocol_)];
  if (ClientServiceRecord::PerProtocol* c = Counters()) {
    // A plain compare and store is enough for the maximum, because lkGeneral keeps other
    // constructors out meanwhile.
    if (live > c->max_threads.load()) c->max_threads.store(live);
    ++c->threads_started;
  }
}

// A client must not be destroyed on its own thread, which would then wait for itself. That is why
// a finished thread only reports itself as ended and leaves the freeing to others.
MailboxClient::~MailboxClient() { WaitFor(); }

// Null while no service record is set, so each use has to test it. The pointer is fetched anew
// each time because the record can be exchanged during a session.
ClientServiceRecord::PerProtocol* MailboxClient::Counters() const {
  ClientServiceRecord* s = g_service.load(std::memory_order_acquire);
  if (s == nullptr) return nullptr;
  return protocol_ == MailProtocol::kPop3 ? &s->pop3 : &s->imap;
}

void MailboxClient::Log(std::string_view text, std::string_view source) {
  store::WriteLog(0, static_cast<uint8_t>(protocol_), source, text, 1);
}

void MailboxClient::LogReply(std::string_view reply) {
  std::string shown(reply);
  if (!greeting_read_) {
    // The greeting's time stamp is half of what an APOP digest covers: it
    // stays out of the log with the digest.
    const std::string stamp = TimeStampOf(shown);
    // The find cannot miss, since the stamp was cut out of this same text. The log and the session
    // table both get the masked form.
    if (!stamp.empty()) shown.replace(shown.find(stamp), stamp.size(), "<...>");
  }
  Log("Client session <<< " + shown, peer_);
  if (session_ != 0) SetSessionText(session_, kSessionLastReply, shown);
}

// restart_ decides what this means. If a new connection is due, only the socket is closed and the
// thread lives on for Reconnect; otherwise the thread is told to terminate. To end for good,
// restart_ must be false first.
void MailboxClient::Disconnect() {
  if (restart_) {
    Socket().Close();
    return;
  }
  if (!Terminated()) Terminate();
}

// Gives "message 7 of INBOX", or just "message 7" when no folder is set.
std::string MailboxClient::Place() const {
  return "message " + std::to_string(conn_.message_number) +
         (conn_.imap_folder.empty() ? "" : " of " + conn_.imap_folder);
}

// Gives up one message and goes on behind it over a new connection. Passing over works by id:
// without one, the next connection would meet the same message and break again, so the session
// ends instead.
void MailboxClient::RestartAfter(const std::string& id, const std::string& why) {
  const std::string number = Place();
  NoteFailure(number + " " + why + "; it stays on the server");
  if (id.empty() || without_ids_ || Terminated()) {
    Log("Client session " + number + " " + why + "; the session ends", peer_);
    Disconnect();
    return;
  }
  // Remembered with its reason: the next runs go past it at once.
  const std::string stored = ids_.started() ? Stored(id) : std::string();
  // An item already remembered is not written again and so keeps its first date. If the file
  // cannot be written, the loss is only logged, because passed_over_ still covers this run.
  if (!stored.empty() && ids_.FindPassedOver(stored) == nullptr &&
      !ids_.PassOver(stored, why, base::DateTimeToDos(base::LocalNow()))) {
    Log("Client session the work file cannot be written: " + ids_.path() + "; " + number +
            " is passed over in this run only",
        peer_);
  }
  Log("Client session " + number + " " + why +
          "; it stays on the server, and the download goes on after it over a new connection",
      peer_);
  // HandleMessage looks here before it asks for a message. Without this entry the new connection
  // would run into the same one again.
  passed_over_.insert(id);
  restart_ = true;
  Socket().Close();
}

void MailboxClient::LostConnection(const std::string& why) {
  NoteFailure(why);
  // In the walk a lost connection costs the message (or the folder) it
  // was lost in, for this run: the rest goes on over a new connection.
  // Each new connection is paid for by a message or folder passed over,
  // so a run makes at most as many as the server listed.
  if (conn_.state == client_state::kDownload && !Terminated() && !without_ids_) {
    // The message in hand is charged first. If it was charged before, or there is none,
    // PassOverPlace picks what to give up. An empty text means nothing was given up, and then
    // there is no new connection, which keeps a server that breaks off at the same spot from being
    // called for ever.
    std::string what;
    if (!current_id_.empty() && passed_over_.insert(current_id_).second) {
      what = Place();
    } else {
      what = PassOverPlace();
    }
    if (!what.empty()) {
      Log("Client session " + why + " in " + what + "; it stays on the server in this run, and the download goes on " +
              "after it over a new connection",
          peer_);
      restart_ = true;
      Socket().Close();
      return;
    }
  }
  Disconnect();
}

// The first reason stays and later ones are dropped, so a precise reason must be noted before any
// general one that may follow it.
void MailboxClient::NoteFailure(std::string why) {
  if (failure_.empty()) failure_ = std::move(why);
}

// Only the first word is kept for failure texts, so arguments never show up in "the server refused
// ...". LineFor makes the line that is really sent.
void MailboxClient::SendCommand(std::string_view command, bool log) {
  last_command_ = std::string(command.substr(0, command.find(' ')));
  SendLine(LineFor(command), log);
}

void MailboxClient::SendLine(std::string_view line, bool log) {
  std::string data(line);
  data += "\r\n";
  size_t at = 0;
  // One call may take only part of the data, so the rest is offered again from where it stopped.
  while (at < data.size() && Live()) {
    const int32_t sent = Socket().SendBuf(data.data() + at, static_cast<int32_t>(data.size() - at));
    if (sent <= 0) {
      LostConnection("the connection broke off while sending");
      break;
    }
    at += static_cast<size_t>(sent);
  }
  if (ClientServiceRecord::PerProtocol* c = Counters()) c->bytes_sent += data.size();
  if (session_ != 0) AddSessionBytes(session_, static_cast<uint32_t>(data.size()));
  // The clock for the answer starts after the sending, so a slow upload does not use up the
  // server's time.
  AwaitAnswer();
  if (log) {
    Log("Client session >>> " + std::string(line), peer_);
    if (session_ != 0) SetSessionText(session_, kSessionLastCommand, line);
  }
}

// The answer as a whole gets the network time-out plus the time its bytes need at the floor rate.
// With 60 s and a floor of 1000 bytes a second, 30000 bytes received allow 90 s, so a server that
// trickles single bytes cannot hold the session open.
void MailboxClient::AwaitAnswer() { Socket().StartAnswer(timeout_ms_, floor_bytes_per_second_); }

// Makes one read of at most 2048 bytes and appends it, so callers loop until they have enough. On
// false nothing was added, and either the session was no longer live or the reason has been noted
// and the connection dealt with.
bool MailboxClient::ReadSome(std::string& out, size_t max) {
  if (!Live()) return false;
  const auto timed_out = [this] {
    // The time is rounded up to whole seconds, so 1500 ms is told as 2 s.
    NoteFailure("time-out: the server's answer did not come whole within " +
                std::to_string((Socket().answer_allowed_ms() + 999) / 1000) + " s (the network time-out and " +
                std::to_string(Socket().answer_received()) + " bytes at " + std::to_string(floor_bytes_per_second_) +
                " bytes a second)");
    Log("Client session time-out: the answer did not come whole in time", peer_);
    Disconnect();
    return false;
  };
  if (!Socket().WaitForData(timeout_ms_)) {
    // Two clocks can run out here, the one for the whole answer and the wait for the next bytes.
    // They are told apart so that the failure text names the right one.
    if (Socket().answer_timed_out()) return timed_out();
    NoteFailure("no answer from the server within " + std::to_string(timeout_ms_ / 1000) + " s");
    Disconnect();
    return false;
  }
  char buf[2048];
  const int32_t got = Socket().ReceiveBuf(buf, static_cast<int32_t>(std::min(max, sizeof buf)));
  if (got <= 0) {
    // A read that yields nothing can also mean that the answer's time is up. That ends the
    // session, whereas a lost connection may lead to a new one.
    if (Socket().answer_timed_out()) return timed_out();
    LostConnection("the server closed the connection");
    return false;
  }
  out.append(buf, static_cast<size_t>(got));
  if (ClientServiceRecord::PerProtocol* c = Counters()) c->bytes_received += static_cast<uint64_t>(got);
  if (session_ != 0) AddSessionBytes(session_, static_cast<uint32_t>(got));
  return true;
}

// The angle brackets are part of the result because an APOP digest covers them too: "+OK ready
// <12.34@host>" gives "<12.34@host>". Without a complete pair the result is empty.
std::string MailboxClient::TimeStampOf(std::string_view greeting) {
  const size_t open = greeting.find('<');
  if (open == std::string_view::npos) return "";
  const size_t close = greeting.find('>', open);
  if (close == std::string_view::npos) return "";
  return std::string(greeting.substr(open, close - open + 1));
}

// The service's context goes before the client's own. Both may be null, which StartTls tests.
SSL_CTX* MailboxClient::TlsContext() const {
  ClientServiceRecord* s = g_service.load(std::memory_order_acquire);
  return s != nullptr && s->tls_context != nullptr ? s->tls_context : own_tls_context_;
}

// False covers a missing context as well as a failed handshake. Both callers end the session on
// it.
bool MailboxClient::StartTls() {
  SSL_CTX* ctx = TlsContext();
  return ctx != nullptr && Socket().StartSSL(ctx) > 0;
}

// A line break inside a credential would end the command line early and turn the rest into another
// command. The length 3 is given because a view made from the literal alone would stop before the
// zero byte.
bool MailboxClient::SendableCredential(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string MailboxClient::User() const { return conn_.account.GetText(store::remote_offset::kRemoteUser, 127); }
std::string MailboxClient::Password() const {
  return conn_.account.GetText(store::remote_offset::kRemotePassword, 127);
}

bool MailboxClient::LeaveOnServer() const { return conn_.account.GetByte(store::remote_offset::kLeaveOnServer) != 0; }

// 0 means no limit, and the callers test for it.
uint16_t MailboxClient::DeleteAfterDays() const {
  return base::LoadLE<uint16_t>(conn_.account.span(), store::remote_offset::kDeleteAfterDays);
}

// In lower case because the text goes into the owner line and into the hashed name of the id file,
// where two spellings of one host have to agree.
std::string MailboxClient::HostText() const { return base::LowerAscii(host_name_.empty() ? ip_text_ : host_name_); }

std::string MailboxClient::IdFilePath() const {
  return DownloadIdFilePath(conn_.account, HostText(), protocol_, run_mode_);
}

std::string MailboxClient::AccountLockPath() const { return DownloadAccountLockPath(conn_.account); }

// Takes hold of the id file and clears up after an earlier run. False means that nothing may be
// downloaded. An empty path is fine only if no file was named and messages do not stay on the
// server; otherwise delivered messages could not be recognised next time.
bool MailboxClient::PrepareIds() {
  const std::string base_name = conn_.account.GetText(store::remote_offset::kWorkFileBase, 255);
  const std::string path = IdFilePath();
  std::string why;
  if (path.empty()) {
    if (base_name.empty() && !LeaveOnServer()) return true;  // nothing to remember (migration)
    why = base_name.empty() ? "no work file is named" : "the work file name is refused: \"" + base_name + "\"";
  } else {
    // The migration's id files go into the new mailbox as they are: no
    // owner line, and no lock of an account that does not exist yet.
    const bool download = run_mode_ == RunMode::kDownload;
    const DownloadIds::Opened opened =
        ids_.Start(path, download ? IdFileOwner{User(), HostText()} : IdFileOwner{}, download ? AccountLockPath() : "",
                   &why);
    if (opened == DownloadIds::Opened::kOk) {
      // The tag is known only after Start. By then this run holds the account's files, so whatever
      // carries the tag was left by an earlier run and not by one still at work.
      conn_.temp_tag = ids_.temp_tag();
      const std::string temp = base::NativePath(store::InstallRelative(base::Trim(SettingText(kTempFolder, 255))));
      // One trailing slash is taken off: "/var/tmp/" is searched as "/var/tmp".
      const int removed = RemoveDownloadLeftovers(temp.empty() || temp.back() != '/' ? temp : temp.substr(0, temp.size() - 1),
                                                  conn_.temp_tag);
      if (removed > 0) {
        Log("Client session removed " + std::to_string(removed) + " file(s) an earlier download left", "SYSTEM");
      }
      return true;
    }
    busy_ = opened == DownloadIds::Opened::kBusy;
  }
  NoteFailure(why);
  Log("Client session " + why + "; nothing is downloaded", "SYSTEM");
  return false;
}

// The secret goes out with logging switched off, and only the line without it reaches the log and
// the session table.
void MailboxClient::SendLogin(std::string_view command, std::string_view secret_text) {
  const std::string line = LineFor(command);
  last_command_ = std::string(command.substr(0, command.find(' ')));
  SendLine(line + " " + std::string(secret_text), false);
  Log("Client session >>> " + line + " (not logged)", peer_);
  if (session_ != 0) SetSessionText(session_, kSessionLastCommand, line);
}

void MailboxClient::Farewell() {
  // Only the first line of the answer is quoted, and that is cut too. The failure has to be noted
  // before the farewell is sent, because SendCommand overwrites last_command_.
  std::string answer = conn_.reply.substr(0, conn_.reply.find_first_of("\r\n"));
  if (answer.size() > kMaxQuotedAnswerBytes) answer.resize(kMaxQuotedAnswerBytes);
  NoteFailure("the server refused " + last_command_ + ": " + answer);
  // The farewell gets an answer of its own, which the next pass has to read.
  skip_read_ = false;
  nothing_to_send_ = true;
  conn_.state = client_state::kAfterFarewell;
  SendCommand(Words().farewell, true);
}

// One round of the session: read the reply to the last command, act on the state, send the next
// command. With skip_read_ set the reply was already read elsewhere, and status_ok_ keeps the
// value that step gave it.
void MailboxClient::Pass() {
  if (!skip_read_) {
    const bool positive = ReadPassReply();
    if (!Live()) return;
    status_ok_ = positive;
    // The first reply on a connection is its greeting. The time stamp is taken only from a
    // positive one, and Reconnect clears the flag because each connection greets anew.
    if (!greeting_read_) {
      greeting_read_ = true;
      if (status_ok_) conn_.time_stamp = TimeStampOf(conn_.reply);
    }
  }
  skip_read_ = false;
  nothing_to_send_ = false;
  std::string command;
  switch (conn_.state) {
    case client_state::kGreeting:
      // Greet does its own sending and reading and leaves the state at the login, so there is no
      // command for this pass to send.
      Greet();
      return;
    case client_state::kLoggedIn:
      if (!status_ok_) {
        Farewell();
        return;
      }
      if (run_mode_ == RunMode::kLoginCheck) {
        // An accepted login is all that a check wants to know, and CheckMigrationLoginAt looks for
        // this 1. It is stored before the farewell, so trouble while closing cannot undo it.
        return_value_.store(1);
        conn_.state = client_state::kClosing;
        command = Words().farewell;
      } else {
        // This step may end the session, hence the test before the download state is entered.
        AfterLogin();
        if (!Live()) return;
        conn_.state = Words().download_state;
        command = DownloadCommand();
      }
      break;
    case client_state::kClosing:
      FarewellAnswered(status_ok_);
      // A refused farewell is noted as a failure, but the session closes just the same.
      if (!status_ok_) NoteFailure("the server refused " + std::string(Words().farewell) + ": " +
                                   conn_.reply.substr(0, kMaxQuotedAnswerBytes));
      if (session_ != 0) SetSessionStatus(session_, 1, "");
      Disconnect();
      return;
    case client_state::kAfterFarewell:
      Disconnect();
      return;
    // The remaining states, the login among them, belong to the protocol. Step fills in the next
    // command, and false ends the session.
    default:
      if (!Step(command)) {
        Disconnect();
        return;
      }
      break;
  }
  // A step that did its own sending sets nothing_to_send_. A further command here would put
  // replies and commands out of step.
  if (!nothing_to_send_ && !command.empty()) SendCommand(command, true);
}

void MailboxClient::Greet() {
  if (!status_ok_) {
    Disconnect();
    return;
  }
  SendCommand(Words().capability, true);
  ReadCapabilities();
  if (!Live()) return;
  const std::string capabilities = conn_.reply;
  conn_.state = client_state::kLogIn;
  // The capability answer was read here, so the next pass goes to the login without reading. A
  // refused STARTTLS below only has to turn status_ok_ to false for that same pass to take the
  // failure path.
  status_ok_ = true;
  skip_read_ = true;
  nothing_to_send_ = true;
  // If STARTTLS is not offered or not allowed, or TLS is already active, the login goes out over
  // the connection as it is.
  if (!TlsOffered() || capabilities.find(Words().start_tls) == std::string::npos || !starttls_allowed_ ||
      tls_active_) {
    return;
  }
  SendCommand(Words().start_tls, true);
  // TLS was offered and asked for: the login goes out over it or not at
  // all. A refusal ends the session with the farewell (the next pass meets
  // the negative status), a failed handshake at once.
  if (!ReadTlsAnswer()) {
    status_ok_ = false;
    return;
  }
  tls_active_ = true;
  if (StartTls()) {
    // What the server named before TLS counts no more: it is asked again.
    SendCommand(Words().capability, true);
    ReadCapabilities();
    return;
  }
  Log("Client session TLS connection could not be established", "SYSTEM");
  NoteFailure("TLS could not be established (a certificate not trusted or not for \"" +
              (host_name_.empty() ? ip_text_ : host_name_) + "\", or the handshake failed); no login in plain text");
  Disconnect();
}

// Concerns only ids the file already has, delivered or passed over. New ones are left to
// HandleMessage, which records them after delivery.
void MailboxClient::NoteListed(const ListedMessage& m) {
  if (!ids_.started()) return;
  const std::string stored = Stored(m.id);
  if (!stored.empty() && (ids_.Find(stored) != nullptr || ids_.FindPassedOver(stored) != nullptr)) ids_.Hold(stored);
}

void MailboxClient::MarkRepeated(std::vector<ListedMessage>& listing) {
  // Views of the listing's own ids: no copy of a maildrop's worth of them.
  std::unordered_map<std::string_view, int32_t> seen;
  seen.reserve(listing.size());
  // The first walk counts and the second numbers the shared ones: the ids A, B, A mark both A
  // messages, with occurrences 0 and 1, and leave B alone. The maps hold views into the listing,
  // so its ids must not change or move meanwhile.
  for (const ListedMessage& m : listing) {
    if (!m.id.empty()) ++seen[m.id];
  }
  std::unordered_map<std::string_view, int32_t> next;
  int32_t repeated = 0;
  for (ListedMessage& m : listing) {
    if (m.id.empty() || seen[m.id] < 2) continue;
    m.repeated = true;
    m.occurrence = next[m.id]++;
    ++repeated;
  }
  if (repeated == 0) return;
  const std::string where = conn_.imap_folder.empty() ? "" : " in " + conn_.imap_folder;
  Log("Client session the server gives " + std::to_string(repeated) + " messages" + where +
          " an id that another of them has too: each is delivered once, none is removed from the server",
      peer_);
}

// Decides whether one listed message is skipped, fetched, removed or both fetched and removed.
// True lets the walk go on, false stops it. Live() is returned where the trouble concerns this
// message alone but may have ended the session too.
bool MailboxClient::HandleMessage(const ListedMessage& m, bool remove) {
  const int32_t n = m.number;
  conn_.message_number = n;
  conn_.message_id = m.id;
  const std::string stored = ids_.started() ? Stored(m.id) : std::string();
  const std::string number = Place();
  // Passed over after it broke the stream or the connection: left for the
  // rest of the run.
  if (!m.id.empty() && passed_over_.contains(m.id)) return true;
  // The message a lost connection is charged to (LostConnection).
  struct Current {
    std::string& id;
    // Clears the id on each way out, so a connection lost between two messages is not charged to
    // the one before.
    ~Current() { id.clear(); }
  } current{current_id_};
  current_id_ = m.id;
  if (stored.empty() && ids_.started() && !without_ids_) {
    // Nothing could tell it from a new one next time: it stays.
    if (m.flagged) return true;
    NoteFailure("the server gave no id for " + number + "; it stays on the server");
    Log("Client session the server gave no id for " + number + "; it stays on the server", peer_);
    return true;
  }
  // What this run did with it (over all its connections): messages that
  // share an id are told apart by their place among them.
  const std::string run_key =
      m.id.empty() ? std::string() : m.repeated ? m.id + "\n" + std::to_string(m.occurrence) : m.id;
  const UidlItem* known = stored.empty() ? nullptr : ids_.Find(stored);
  // The file tells of earlier runs and handled_ of this one. After a new connection handled_ also
  // covers messages for which no id was recorded.
  bool is_known = known != nullptr || (!run_key.empty() && handled_.contains(run_key));
  if (m.repeated) {
    // Never removed: removing one could remove another that was never
    // delivered. Known before this run: nothing tells which it is.
    remove = false;
    // Take two messages with id A. In the first run the first is fetched and recorded; the second
    // then finds A known, but handled_ holds A, so it is fetched too. In the next run A is known
    // and handled_ is empty, so both are skipped.
    if (handled_.contains(run_key) || (known != nullptr && !handled_.contains(m.id)) || m.flagged) return true;
    is_known = false;
  }
  // A message left on the server becomes one to remove when its recorded time lies further back
  // than the set number of days.
  if (known != nullptr && !remove && DeleteAfterDays() > 0 && DayLimitPassed(known->file_time)) remove = true;
  if (m.flagged) {
    // Marked for removal by another client or an earlier session: never
    // downloaded; removed with the others when it is one of ours.
    if (!is_known || !remove) return true;
  } else if (!is_known) {
    if (const PassedOverItem* p = stored.empty() ? nullptr : ids_.FindPassedOver(stored)) {
      // Remembered from an earlier run: passed over at once, said again.
      ++remembered_;
      const std::optional<base::DateTime> since = base::DosToDateTime(p->since);
      const std::string when = since ? " (since " + base::FormatDateTime("yyyy-mm-dd hh:nn", *since) + ")" : "";
      NoteFailure(number + " " + p->reason + "; it stays on the server, passed over until the messages that " +
                  "cannot be taken are cleared");
      Log("Client session " + number + " " + p->reason + when + "; it stays on the server, passed over", peer_);
      return true;
    }
    // Tested before the retrieve command goes out, so nothing has to be read and thrown away. It
    // works only when a size was announced. Unlike in RestartAfter nothing is remembered, and each
    // run tests it anew.
    if (m.size && *m.size > kMaxMessageBytes) {
      const std::string why = "is announced larger than " + std::to_string(kMaxMessageBytes >> 20) + " MiB (" +
                              std::to_string(*m.size) + " bytes)";
      NoteFailure(number + " " + why + "; it stays on the server");
      Log("Client session " + number + " " + why + "; it stays on the server", peer_);
      return true;
    }
    SendCommand(RetrieveCommand(m), true);
    DownloadResult result = DownloadResult::kFailed;
    uint32_t file_time = 0, file_size = 0;
    // Only kBroken leaves the stream unusable and stops the walk. After a refusal or a file error
    // the next message can still be asked for, as long as the session is live.
    switch (DownloadMessage(m, result, file_time, file_size)) {
      case Reception::kBroken: return false;
      case Reception::kRefused:
        NoteFailure("the server refused " + number + ": " + conn_.reply.substr(0, kMaxQuotedAnswerBytes));
        Log("Client session the server refused " + number + "; it stays on the server", peer_);
        return Live();
      case Reception::kNotStored:
        NoteFailure(number + " could not be written to the temporary folder; it stays on the server");
        return Live();
      case Reception::kWhole: break;
    }
    // The transfer was whole but delivery failed. The message is neither recorded nor removed, so
    // a later run can fetch it again.
    if (result == DownloadResult::kFailed) {
      NoteFailure(number + " could not be delivered; it stays on the server");
      return Live();
    }
    if (!run_key.empty()) {
      // Both forms are needed. The run key, such as "A\n0", says which of several messages with
      // one id is done; the bare id says that this run, and not an earlier one, delivered it.
      handled_.insert(run_key);
      handled_.insert(m.id);
    }
    if (!stored.empty()) {
      // An id shared by several messages is already recorded by the first of them and is not added
      // twice.
      if (ids_.Find(stored) == nullptr && !ids_.Record(stored, file_time, file_size)) {
        // Placed but not remembered: it is not removed either, and the walk
        // ends, so that at most this one message comes again.
        NoteFailure("the work file cannot be written: " + ids_.path());
        Log("Client session the work file cannot be written: " + ids_.path() + "; the download stops", peer_);
        walk_stopped_ = true;
        return false;
      }
      ids_.Hold(stored);
    }
  }
  // Removal comes after recording. If it fails or the connection breaks here, the recorded id
  // keeps the message from being delivered a second time.
  if (!remove) return true;
  switch (DeleteMessage(m, stored)) {
    case Removal::kDone: return true;
    case Removal::kRefused:
      NoteFailure("the server refused to remove " + number + ": " + conn_.reply.substr(0, kMaxQuotedAnswerBytes));
      return Live();
    case Removal::kBroken: return false;
  }
  return false;
}

// Times count in days, so the limit is simply added: stored on the 1st at 10:00 with a limit of 3,
// it passes just after 10:00 on the 4th.
bool MailboxClient::DayLimitPassed(uint32_t file_time) const {
  const uint16_t days = DeleteAfterDays();
  if (days == 0) return false;
  const std::optional<base::DateTime> stored = base::DosToDateTime(file_time);
  if (!stored) return true;  // no usable time: the limit counts as passed
  return base::LocalNow() > *stored + days;
}

// Receives one message into a temporary file and hands it to delivery. The return value tells how
// the transfer went and result what delivery did with it; result, file_time and file_size count
// only together with kWhole.
MailboxClient::Reception MailboxClient::DownloadMessage(const ListedMessage& message, DownloadResult& result,
                                                      uint32_t& file_time, uint32_t& file_size) {
  result = DownloadResult::kFailed;
  Downloads().ResetDownloadState(conn_);
  std::string folder = store::InstallRelative(base::Trim(SettingText(kTempFolder, 255)));
  // The name begins with the account's tag, by which PrepareIds finds and removes the file if this
  // run is cut short.
  base::Result<std::string> name =
      store::UniqueFileName(folder, conn_.temp_tag + (protocol_ == MailProtocol::kPop3 ? "p.tmp" : "i.tmp"));
  std::string native;
  int fd = -1;
  if (name) {
    conn_.file_name = *name;
    native = base::NativePath(*name);
    // There is no O_CREAT, so the file must exist by now. O_NOFOLLOW fails the open if the name
    // has become a symbolic link, and O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile.
    fd = open(native.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) {
    store::WriteLog(0, 10, peer_, protocol_ == MailProtocol::kPop3 ? "POP3 Client File I/O error" : "IMAP Client File I/O error", 1);
  }
  // Without a file the message is read all the same and dropped, so that
  // the session can go on.
  Reception got = ReceiveMessage(message, fd);
  if (fd >= 0) {
    struct stat st {};
    if (got == Reception::kWhole && fstat(fd, &st) == 0) bytes_written_ += static_cast<uint64_t>(st.st_size);
    // Closing can report a write error that came up late, so a message that seemed whole is still
    // turned into one not stored.
    if (close(fd) != 0 && got == Reception::kWhole) got = Reception::kNotStored;
  } else if (got == Reception::kWhole) {
    got = Reception::kNotStored;
  }
  ClientServiceRecord::PerProtocol* c = Counters();
  if (got != Reception::kWhole) {
    // Part of a message must not stay in the temporary folder. The path is empty if no name could
    // be made.
    if (!native.empty()) unlink(native.c_str());
    if (c != nullptr) ++c->failed;
    if (got == Reception::kNotStored) {
      store::WriteLog(0, 10, peer_, protocol_ == MailProtocol::kPop3 ? "POP3 Client File I/O error" : "IMAP Client File I/O error", 1);
    }
    if (got == Reception::kBroken) NoteFailure("message " + std::to_string(conn_.message_number) + " could not be received");
    return got;
  }
  ++downloaded_;
  if (c != nullptr) ++c->downloaded;
  // Taken before delivery, which may move the file.
  file_time = base::GetFileAge(native);
  file_size = static_cast<uint32_t>(base::GetFileLength(native));
  {
    // Whatever step of delivery makes a file in the temporary folder, the
    // account's next run removes it when this one is killed.
    const store::TempFileTag tagged(folder, conn_.temp_tag);
    result = Downloads().DeliverDownloadedMessage(conn_, conn_.account.GetByte(store::remote_offset::kFindRecipients),
                                                  run_mode_);
  }
  // A dropped message is counted as refused but is no failure: HandleMessage treats it as done and
  // records its id, so it is not fetched again.
  switch (result) {
    case DownloadResult::kDelivered:
    case DownloadResult::kStored: ++delivered_; break;
    case DownloadResult::kDropped: ++refused_; break;
    case DownloadResult::kFailed:
      // Still on the server: it is downloaded again next time.
      unlink(native.c_str());
      break;
  }
  // Also after a failed delivery, because the stream is in order and the walk can go on. The
  // caller reads the rest from result.
  return Reception::kWhole;
}

// The body of the thread. EndSteps stands outside the try block so that it runs after an exception
// too; without it the live count and the owner's flag would stay set.
void MailboxClient::Execute() {
  started_ = std::chrono::steady_clock::now();
  try {
    const uint16_t seconds = SettingAt<uint16_t>(store::settings_offset::kNetworkTimeout);
    // The setting is in seconds and 0 selects the default; 30 gives 30000 ms.
    timeout_ms_ = seconds == 0 ? kDefaultNetworkTimeoutMs : static_cast<uint32_t>(seconds) * 1000u;
    Socket().set_timeout(timeout_ms_);
    const int32_t throttle = SettingAt<int32_t>(protocol_ == MailProtocol::kPop3 ? kPop3Throttle : kImapThrottle);
    Socket().SetThrottle(throttle > 0 ? static_cast<uint32_t>(throttle) : 0);
    floor_bytes_per_second_ = base::kAnswerFloorBytesPerSecond;
    if (throttle > 0) {
      // A throttled session could never meet a floor above its own limit, so the floor is at most
      // half the throttle and at least 1. A throttle of 100 gives 50, unless the usual floor is
      // lower, and a throttle of 1 gives 1.
      floor_bytes_per_second_ = std::min(floor_bytes_per_second_, std::max<uint32_t>(1, static_cast<uint32_t>(throttle) / 2));
    }
    if (SettingAt<uint8_t>(kUseBindAddress) != 0) {
      Socket().set_bind_address(store::TheConfig().GetFolders().outgoing_bind_address);
    }
    conn_ = ClientConnection{};
    conn_.state = conn_mode_ == ConnMode::kPlainOnly ? 0 : 1;
    conn_.account = account_;
    conn_.by_imap = protocol_ == MailProtocol::kImap;
    // A download holds its account's id file before it connects: a second
    // one of the account ends here.
    const bool go = run_mode_ == RunMode::kLoginCheck || PrepareIds();
    bool open = go;
    if (go) {
      Log("Client session Connecting to " + (host_name_.empty() ? ip_text_ : host_name_), "SYSTEM");
      try {
        Socket().Open(host_name_, ip_text_, port_);
      } catch (const ESocketError&) {
        open = false;
      }
    }
    if (!go) {
      Disconnect();
    } else if (!open) {
      Disconnect();
      NoteFailure("could not connect to " + (host_name_.empty() ? ip_text_ : host_name_) + " port " +
                  std::to_string(port_));
      Log("Client session Could not connect", "SYSTEM");
    } else {
      // One turn for each connection. The thread, the id file and the session entry last through
      // all of them.
      do {
        peer_ = Socket().GetRemoteAddress();
        if (peer_.empty()) peer_ = "SYSTEM";
        Log("Client session Connected", peer_);
        // Registered at most once in a run, so a new connection keeps the entry and its byte
        // counts.
        if (session_ == 0 && SettingAt<uint8_t>(kSessionTableSwitch) != 0) {
          session_ = RegisterSession(peer_, Socket().GetLocalAddress(), static_cast<uint8_t>(protocol_), this);
          if (session_ != 0) SetSessionText(session_, kSessionInfo, base::Trim(account_.GetText(store::remote_offset::kAccountName, 63)));
        }
        starttls_allowed_ = SettingAt<uint8_t>(kAllowStartTls) != 0;
        // With TLS from the start, the handshake comes before the greeting is read. STARTTLS is
        // switched off because the connection is encrypted already.
        if (conn_mode_ == ConnMode::kTls) {
          tls_active_ = true;
          starttls_allowed_ = false;
          if (!StartTls()) {
            NoteFailure("TLS could not be established");
            Disconnect();
          }
        }
        conn_.server_address = peer_;
        AwaitAnswer();  // the greeting
        while (Live()) {
          // The text of the exception is logged here. The outer catch would end the session
          // without telling why.
          try {
            Pass();
          } catch (const std::exception& e) {
            store::WriteLog(0, 10, "SYSTEM",
                            std::string(protocol_ == MailProtocol::kPop3 ? "POP3 Client " : "IMAP Client ") + e.what(), 1);
            Disconnect();
          }
        }
      } while (Reconnect());
    }
  } catch (...) {
    // Cleared first, since Disconnect would otherwise only close the socket and not end the
    // thread.
    restart_ = false;
    Disconnect();
  }
  EndSteps();
}

// Resets what belongs to one connection and keeps what belongs to the run: handled_, passed_over_
// and the id file. Because of these the new walk does not fetch finished messages again.
bool MailboxClient::Reconnect() {
  if (!restart_) return false;
  // Taken back at once, so that one request leads to one new connection and Disconnect can end the
  // thread again.
  restart_ = false;
  if (Terminated()) return false;
  ++reconnects_;  // one per message or folder passed over
  Socket().Close();
  // The server knows nothing of the old connection, so greeting, TLS and login are all due again.
  conn_.state = conn_mode_ == ConnMode::kPlainOnly ? 0 : 1;
  conn_.reply.clear();
  conn_.imap_folder.clear();
  conn_.message_count = 0;
  greeting_read_ = false;
  tls_active_ = false;
  skip_read_ = false;
  nothing_to_send_ = false;
  status_ok_ = false;
  without_ids_ = false;
  NewConnection();
  Log("Client session Connecting to " + (host_name_.empty() ? ip_text_ : host_name_) + " again", "SYSTEM");
  try {
    Socket().Open(host_name_, ip_text_, port_);
  } catch (const ESocketError&) {
    Log("Client session Could not connect", "SYSTEM");
    Disconnect();
    return false;
  }
  return true;
}

// Settles the run on the client's own thread, and the order counts. The id file is finished before
// the owner's flag is cleared, so that whoever sees the flag false and starts the next download
// does not meet a file still in use.
void MailboxClient::EndSteps() {
  if (remembered_ > 0 || !passed_over_.empty()) {
    // remembered_ counts what was passed over because of earlier runs, passed_over_ what this run
    // added.
    Log("Client session " + std::to_string(remembered_ + static_cast<int32_t>(passed_over_.size())) +
            " message(s) passed over stay on the server (" + std::to_string(reconnects_) + " new connection(s))",
        peer_.empty() ? "SYSTEM" : peer_);
  }
  if (ids_.started()) {
    std::string why;
    if (!ids_.Finish(&why)) {
      NoteFailure(why);
      Log("Client session " + why, "SYSTEM");
    }
  }
  final_state_.store(conn_.state);
  {
    // Count and flag change in one hold of the lock, so no one who takes it can see the one
    // without the other.
    store::LockGuard hold(store::lkGeneral);
    --g_live[static_cast<int>(protocol_)];
    if (owner_ != nullptr) owner_->store(false);
  }
  if (session_ != 0) EndSession(session_);
  // Comes after Finish, because the migration's id files go into the new mailbox and must be
  // complete by then.
  if (run_mode_ == RunMode::kMigrate || run_mode_ == RunMode::kMigrateFinal) {
    Downloads().FinishMigratedAccount(conn_, run_mode_);
  }
  if (g_service.load(std::memory_order_acquire) != nullptr) PostComponentMessage(kPop3Component, kWakeUp, 0, 0);
  const uint8_t log_mode = SettingAt<uint8_t>(kLogModeKind1);
  // A session that downloaded nothing writes no summary. Only state 6 is reported as OK.
  if ((log_mode == 2 || log_mode == 3) && conn_.state >= 4 && conn_.state <= 7 && downloaded_ > 0) {
    std::string name = base::Trim(account_.GetText(store::remote_offset::kAccountName, 63));
    if (name.size() > kSummaryNameBytes) name.resize(kSummaryNameBytes);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
    const long long secs = elapsed.count();
    char clock[32];
    // Hours are not cut at 24: 3725 s gives 01:02:05 and 90000 s gives 25:00:00.
    std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld", secs / 3600, (secs / 60) % 60, secs % 60);
    std::string line = "*** \"" + name + "\" " + std::to_string(downloaded_) + " " + std::to_string(bytes_written_) +
                       " " + clock + " " + (conn_.state == 6 ? "OK" : "ERROR");
    if (line.size() > 255) line.resize(255);
    store::WriteLog(0, static_cast<uint8_t>(protocol_), peer_, "Client session " + line, 2);
  }
  Log("Client session Disconnected", "SYSTEM");
  // Kept threads move to the ended list; the next start or the stop frees them.
  std::lock_guard<std::mutex> lock(Kept().mu);
  // A client that is not in the list, such as a login check, is not found and stays with its
  // caller. Once listed as ended it may be picked up by another thread at any time, but its
  // destructor still waits until this thread has left.
  for (auto& t : Kept().threads) {
    if (t.get() == this) Kept().ended.push_back(this);
  }
}

// --- kept threads ------------------------------------------------------------

namespace {

// To be called with the lock of the kept threads held. Clients are moved out and not freed,
// because freeing waits for a thread and has to happen after the lock is released.
void ReapEnded(std::list<std::unique_ptr<MailboxClient>>& out) {
  KeptThreads& k = Kept();
  for (MailboxClient* done : k.ended) {
    for (auto it = k.threads.begin(); it != k.threads.end(); ++it) {
      if (it->get() == done) {
        out.push_back(std::move(*it));
        k.threads.erase(it);
        break;
      }
    }
  }
  k.ended.clear();
}

}  // namespace

// Takes ownership whatever the outcome. False means a null client or a thread that could not be
// started, and in the second case the client is destroyed.
bool StartClientThread(std::unique_ptr<MailboxClient> client) {
  if (!client) return false;
  std::list<std::unique_ptr<MailboxClient>> finished;
  MailboxClient* raw = client.get();
  {
    std::lock_guard<std::mutex> lock(Kept().mu);
    ReapEnded(finished);
    // Listed before it starts. A very short session could otherwise reach the end of EndSteps
    // without finding itself here, and would not be reported as ended.
    Kept().threads.push_back(std::move(client));
  }
  finished.clear();  // joins (at once: they ended) outside the list's lock
  if (raw->Start()) return true;
  // This lock is declared after finished, so it is released first and the failed client is
  // destroyed without it.
  std::lock_guard<std::mutex> lock(Kept().mu);
  for (auto it = Kept().threads.begin(); it != Kept().threads.end(); ++it) {
    if (it->get() == raw) {
      finished.push_back(std::move(*it));
      Kept().threads.erase(it);
      break;
    }
  }
  return false;
}

// The list is emptied under the lock, so threads that end from now on no longer find themselves in
// it and add nothing to ended.
void StopClientThreads() {
  std::list<std::unique_ptr<MailboxClient>> all;
  {
    std::lock_guard<std::mutex> lock(Kept().mu);
    all.swap(Kept().threads);
    Kept().ended.clear();
  }
  // All are told to end before the first one is waited for, so they wind down side by side and not
  // one after another.
  for (auto& t : all) t->Terminate();
  all.clear();  // each destructor waits for its thread
}

// --- the id file of a download -------------------------------------------------

std::string DownloadIdFilePath(const store::RemoteAccountRecord& account, std::string_view host, MailProtocol protocol,
                               RunMode mode) {
  // The result is the file named in the account, else one derived from the mailbox, else an empty
  // path if neither applies.
  const std::string base_name = account.GetText(store::remote_offset::kWorkFileBase, 255);
  if (!base_name.empty()) {
    base::Result<std::string> path = store::WorkFilePath(base_name);
    // A named file that is refused gives an empty path and not the derived one, so PrepareIds can
    // report the bad name.
    return path && !path->empty() ? base::NativePath(*path) : std::string();
  }
  // If messages stay on the server, a work file has to be named: no file is derived here, and
  // PrepareIds then refuses the download.
  if (mode != RunMode::kDownload || account.GetByte(store::remote_offset::kLeaveOnServer) != 0) return "";
  // Delete mode without a work file: the ids of the messages delivered and
  // not yet removed are kept in a file of the server's mailbox: its host,
  // protocol and user (not the port: plain and TLS ports serve one box).
  const std::string mailbox = base::LowerAscii(host) + ":" + std::to_string(static_cast<int>(protocol)) + "\n" +
                              account.GetText(store::remote_offset::kRemoteUser, 127);
  // The digest turns host, protocol and user, whatever characters they contain, into a file name
  // of fixed form.
  return base::NativePath(store::TheConfig().GetFolders().config) + "downloads/" + base::MD5Str(mailbox, true) + ".uid";
}

// Does not depend on the host. Changing the server text gives another id file but the same lock,
// so two downloads of one account still keep each other out.
std::string DownloadAccountLockPath(const store::RemoteAccountRecord& account) {
  // What names the account whatever server text or protocol a download is
  // given: its name and its remote user (the record's place in the list
  // moves when another is deleted).
  const std::string name = base::Trim(account.GetText(store::remote_offset::kAccountName, 63)) + "\n" +
                           account.GetText(store::remote_offset::kRemoteUser, 127);
  return base::NativePath(store::TheConfig().GetFolders().config) + "downloads/" + base::MD5Str(name, true) +
         ".account.lock";
}

// Clears the remembered messages of an account and hands them back in forgotten, which is filled
// only if the change was written. While a download holds the account, Start does not succeed and
// its result is passed on.
DownloadIds::Opened ForgetPassedOver(const store::RemoteAccountRecord& account, std::string_view host,
                                     MailProtocol protocol, std::vector<PassedOverItem>& forgotten, std::string* why) {
  forgotten.clear();
  const std::string path = DownloadIdFilePath(account, host, protocol, RunMode::kDownload);
  // No id file (or none yet): nothing is remembered.
  if (path.empty() || !base::FileExists(path)) return DownloadIds::Opened::kOk;
  DownloadIds ids;
  // The owner line is kept as it is; the account's lock keeps a download
  // of it away meanwhile.
  const DownloadIds::Opened opened = ids.Start(path, IdFileOwner{}, DownloadAccountLockPath(account), why);
  if (opened != DownloadIds::Opened::kOk) return opened;
  forgotten = ids.PassedOver();
  if (forgotten.empty()) {
    // Nothing was changed, so a failure to finish the file is of no interest to the caller.
    std::string ignored;
    (void)ids.Finish(&ignored);
    return DownloadIds::Opened::kOk;
  }
  (void)ids.ForgetPassedOver();
  if (!ids.Finish(why)) {
    // The caller must not report messages as cleared when the file could not be written.
    forgotten.clear();
    return DownloadIds::Opened::kUnreadable;
  }
  return DownloadIds::Opened::kOk;
}

// --- the migration's login check ----------------------------------------------

std::optional<std::pair<std::string, uint16_t>> SplitServerText(std::string_view text, uint16_t default_port) {
  // Accepts a host, host:port, a bare IPv6 address and one in brackets with or without a port.
  // "mail.example.com:1100" gives that host and 1100, "[::1]:143" gives ::1 and 143, and "::1"
  // gives ::1 with the default port.
  const std::string t = base::Trim(text);
  std::string host = t;
  std::optional<std::string> port_text;
  if (!t.empty() && t.front() == '[') {
    const size_t close = t.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = t.substr(1, close - 1);
    if (close + 1 < t.size()) {
      // Behind the bracket only a colon and a port may follow.
      if (t[close + 1] != ':') return std::nullopt;
      port_text = t.substr(close + 2);
    }
  } else if (std::count(t.begin(), t.end(), ':') == 1) {  // more than one: a bare IPv6 address
    host = t.substr(0, t.find(':'));
    port_text = t.substr(t.find(':') + 1);
  }
  uint16_t port = default_port;
  if (port_text) {
    const uint32_t p = ParseDecimal(base::Trim(*port_text));
    // Port text that is no number also arrives here as 0. It is refused and not replaced by the
    // default.
    if (p == 0 || p > 65535) return std::nullopt;
    port = static_cast<uint16_t>(p);
  }
  host = base::Trim(host);
  if (host.empty()) return std::nullopt;
  return std::make_pair(host, port);
}

bool CheckMigrationLogin(std::string_view user, std::string_view password, bool imap) {
  return CheckMigrationLoginAt(SettingText(kMigrationServer, 255), user, password, imap);
}

// Blocks until the session has ended. True means that the server accepted the login; a bad server
// text, no connection and a refusal all give false.
bool CheckMigrationLoginAt(std::string_view server_text, std::string_view user, std::string_view password,
                           bool imap) {
  if (user.empty() || password.empty()) return false;
  // The standard plain-text ports of IMAP and POP3, used when the text names none.
  const std::optional<std::pair<std::string, uint16_t>> server = SplitServerText(server_text, imap ? 143 : 110);
  if (!server) return false;
  store::RemoteAccountRecord account;
  account.SetText(store::remote_offset::kRemoteUser, 127, user);
  account.SetText(store::remote_offset::kRemotePassword, 127, password);
  // Owned here and never put on the kept list, so the client is destroyed on return and needs no
  // owner flag.
  std::unique_ptr<MailboxClient> thread;
  {
    // The counts change under lkGeneral; nothing is held while waiting.
    if (imap) {
      thread = std::make_unique<ImapClient>(server->first, nullptr, RunMode::kLoginCheck, ConnMode::kPlainOnly, account,
                                            server->second, "");
    } else {
      thread = std::make_unique<Pop3Client>(server->first, nullptr, RunMode::kLoginCheck, ConnMode::kPlainOnly, account,
                                            server->second, "");
    }
  }
  if (!thread->Start()) return false;
  // The return value may be read only after this wait, because the thread sets it during the
  // session.
  thread->WaitFor();
  return thread->ReturnValue() == 1;
}

}  // namespace net
