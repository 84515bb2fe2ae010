// mailbox_client.h - the common frame of the remote-mailbox client threads.
//
// A client thread serves one remote account: it connects to a POP3
// (net/pop3_client.h) or IMAP (net/imap_client.h) server, logs in with the
// account's user name and password and then either only reports whether the
// login succeeded (RunMode::kLoginCheck) or downloads the messages and hands
// each one to message delivery through the DownloadDelivery hook. This file
// holds what both protocols share: construction and modes, the connection
// state, the protocol loop with the steps both take alike (greeting,
// capability query and TLS, the login's password, the end of the login,
// the farewell), the send and receive primitives with their time-outs and
// bounds, the list of downloaded message ids, each message of a download
// from its id to its deletion, the end of the thread and the migration's
// login check.
//
//   bool ok = net::CheckMigrationLogin("john", "secret", /*imap=*/true);
//
//   store::RemoteAccountRecord ra = ...;          // user 796, password 1054, ...
//   net::StartClientThread(std::make_unique<net::Pop3Client>(
//       "pop.example.com", nullptr, net::RunMode::kDownload, net::ConnMode::kPlain, ra, 110, ""));
//   ...
//   net::StopClientThreads();                     // at library unload
//
// Policies for the whole file:
// - Every wait for the server is bounded by the network time-out (setting
//   12 in seconds; 300 s before the settings are loaded); no data within it
//   ends the session. Every answer as a whole is bounded too (AwaitAnswer):
//   the time-out plus the bytes that arrived at a floor rate (what the
//   server announces moves nothing); passing it ends the session as a
//   time-out (the account's lock goes with the run). Every reply is bounded in size (kMaxReplyBytes), a
//   message's first line and a greeting line by kMaxLineBytes; going past a
//   bound ends the session (in an IMAP folder's walk only the folder),
//   never the process. Listings of any size are read without such a
//   bound: an IMAP folder's in pieces, POP3's UIDL and LIST line by line
//   (net/pop3_client.h).
// - Passwords are sent only on the wire: no log line or session text
//   holds a password, anything derived from one (the APOP digest, and the
//   greeting's time stamp that the digest covers) or its length. A user
//   name or password holding CR, LF or NUL fails the login without being
//   sent.
// - TLS (connection mode kPlain): when a context exists (the service
//   record's, else the starter's), the server offers STLS or STARTTLS and
//   setting 135 allows it, TLS starts before the login. Once asked for, it
//   is never given up: a refused start or a failed handshake (a certificate
//   not trusted or not for the host) ends the session without a login, so
//   the password never goes out in plain text to a server that offered TLS.
// - Downloaded messages are written to fresh files of the temporary folder
//   (setting 22); an incomplete file is deleted. A message is deleted on
//   the server only after DeliverDownloadedMessage reported success, or when
//   it was delivered in an earlier session (and the account deletes, or its
//   day limit has passed); an undelivered file is removed (the server still
//   has it).
// - Ids (net/download_ids.h): a download keeps the account's id file (its
//   work file; in delete mode without one, a file of the configuration
//   folder's "downloads" named after the server and the user) and the
//   account's own lock file (named after its account name and remote user)
//   locked for the whole session, so one download of an account runs at a
//   time, whatever server text or protocol it is given. The
//   id of every message placed is recorded (written; the rewrite at the end
//   flushes) as soon as delivery
//   reports it, in leave-on-server and delete mode alike, before the
//   message is removed; the file is rewritten at the end, pruned to what
//   the server still holds. Messages flagged \Deleted on an IMAP server
//   are not downloaded.
// - A message that cannot be taken (announced or sent larger than
//   kMaxMessageBytes, a literal length that is no length, refused by the
//   server, a file that cannot be written) stays on the server, is logged,
//   counted as left and noted as a failure, and the walk goes on with the
//   next one. One whose answer cannot be read (announced or sent past the
//   bound, a first line or literal length past every bound) is remembered
//   in the id file with its reason: later runs pass it over at once, log
//   it and count it left, until the list is cleared (ForgetPassedOver).
//   Where the stream cannot be brought back in step, or the server closes
//   the connection in the walk, the run connects again and goes on after
//   the message (IMAP: else the folder) it happened in, which it passes
//   over for the rest of the run: each new connection costs one message
//   or folder, so a run makes no more of them than the server listed. A
//   time-out ends the run.
// - Ids are the server's, taken whole and compared byte for byte (in their
//   stored form, net::StoredUidl). Messages of one listing that share an id
//   cannot be told apart: each is delivered once in the run, none is ever
//   removed, and they are logged and counted as left. Lists are sized by
//   what the server sent, never by a count it announced.
//   Every session that survives ends the protocol's way (POP3 QUIT, IMAP
//   EXPUNGE of what was removed, then LOGOUT), so that the removals made
//   take effect.
// - Threads: a thread starts only after its object is fully constructed
//   (Start, by the creator); a login check is waited for by its creator;
//   every other thread is kept by the process's client-thread list until it
//   ends, and StopClientThreads ends and joins them all (library unload).
//   Each thread works alone on its socket, state and lists; the live counts
//   and the owner's running flag change under lkGeneral.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>
#include <chrono>

#include "net/download_ids.h"
#include "net/sockets.h"
#include "net/spam_verdict.h"
#include "store/domains/remote_accounts.h"

namespace net {

enum class RunMode : uint8_t {
  kDownload = 0,          // download for a remote account
  kLoginCheck = 1,        // report whether the login succeeded; waited for
  kMigrate = 2,           // migration downloads, finished by FinishMigratedAccount
  kMigrateFinal = 3,
};

enum class ConnMode : uint8_t {
  kPlain = 0,        // capability query; TLS when offered and allowed
  kTls = 1,          // TLS from the first byte (needs a service record)
  kPlainOnly = 2,    // no capability step, no TLS (the login check)
};

enum class MailProtocol : uint8_t { kPop3 = 1, kImap = 2 };  // also the log kind and session kind

inline constexpr size_t kMaxLineBytes = 1000;
inline constexpr size_t kMaxReplyBytes = 16u << 20;
inline constexpr size_t kMessageBufferBytes = 65536;
inline constexpr uint32_t kDefaultNetworkTimeoutMs = 300000;

// The per-download state that the thread keeps and passes to delivery.
struct ClientConnection {
  uint8_t state = 0;              // protocol state (see the protocol files)
  std::string time_stamp;         // the greeting's "<...>" part
  std::string file_name;          // the message being downloaded (stored form)
  std::string message_id;         // POP3 unique id, or the IMAP id (net::ImapMessageId)
  std::string reply;              // the last reply read
  store::RemoteAccountRecord account;
  int32_t message_count = 0;
  int32_t message_number = 0;
  std::string imap_folder;        // the local form of the current IMAP folder
  bool by_imap = false;           // the messages come by IMAP (literals, written in the flat form)
  // Put before the extension of the temporary files of this download (and
  // of every file delivery makes in the temporary folder while it takes a
  // message of it: store::TempFileTag): the next run of the account
  // removes what a killed one left. "" when the download keeps no id file.
  std::string temp_tag;
  std::string server_address;     // the server's address (the socket's peer), for log lines
  // Filled by message delivery (DeliverDownloadedMessage), per message:
  std::string peer_address;       // the first Received line's "[address]"
  // Per run: the Message-Ids delivered so far (the duplicate test).
  std::unordered_set<std::string> seen_message_ids;
  // The spam verdict of the message's checks, carried to its delivery
  // (cleared by ResetDownloadState before each message).
  SpamVerdict spam;
  // Migration (run mode kMigrate): what delivery learnt of the account from
  // its messages, read by FinishMigratedAccount.
  std::string migrated_local_parts;  // lower-case local parts of single recipients, each + ";"
  std::string migrated_domain;       // lower-case domain of the first single recipient
  int32_t migrated_count = 0;        // messages handled in run mode 2, or 3 in its final pass
};

// The server's ids from the text of a POP3 UIDL answer, in the order of
// its lines: a line of a message number n (1 <= n <= `count`) and an id
// gives (n, id), the id taken whole as sent: every byte after the blanks
// that follow the number, up to the line's end (CR LF or LF removed), so
// ids that differ in any byte stay apart. A number given again, lines
// without an id and other lines ("+OK", ".", garbage) are passed over. The
// list holds what the answer holds, whatever `count` says (a count below 0
// gives an empty list).
inline constexpr int32_t kMaxUidlCount = 1 << 22;
std::vector<std::pair<int32_t, std::string>> ParseUidlAnswer(std::string_view answer, int32_t count);

// The same reading, line by line as the answer arrives: Add each line
// without its line end (LF, or CR LF), in order; Take gives what
// ParseUidlAnswer gives for the lines' text, or with `stored_form` each id
// in its stored form (StoredUidl: at most kMaxStoredIdBytes, and two ids
// keep two forms), which is how a download compares and keeps them.
// Memory: the ids taken and a bit per message number seen.
class UidlLines {
 public:
  explicit UidlLines(int32_t count, bool stored_form = false) : count_(count), stored_form_(stored_form) {}
  void Add(std::string_view line);
  std::vector<std::pair<int32_t, std::string>> Take() { return std::move(ids_); }

 private:
  int32_t count_;
  bool stored_form_;
  std::vector<bool> given_;  // by message number, grown to the highest taken
  std::vector<std::pair<int32_t, std::string>> ids_;
};

// What DeliverDownloadedMessage did with a message.
enum class DownloadResult : uint8_t {
  kFailed = 0,     // not placed: the caller removes the file, the message stays on the server
  kDelivered = 1,  // delivered or queued to its recipients
  kStored = 2,     // stored into a mailbox folder
  kDropped = 3,    // deliberately not delivered: a repeated Message-Id, a virus, refused or deleted by a check
};

// What the client threads call of message delivery. The default delivers
// nothing: DeliverDownloadedMessage answers kFailed (so nothing is deleted
// on the server), GetDownloadFolder answers "" and the others do nothing.
class DownloadDelivery {
 public:
  virtual ~DownloadDelivery() = default;
  // Takes the message file `connection.file_name` (stored form) and
  // delivers, stores or drops it; may change the per-message and per-run
  // fields of `connection`. On any result but kFailed the file is
  // delivery's (moved or removed) and the message may leave the server; on
  // kFailed the caller removes the file and the message stays on the
  // server.
  virtual DownloadResult DeliverDownloadedMessage(ClientConnection& connection, uint8_t find_recipients,
                                                  RunMode mode) {
    (void)connection, (void)find_recipients, (void)mode;
    return DownloadResult::kFailed;
  }
  // The local folder of the account's download target (stored form, with a
  // trailing "\"), "" when none.
  virtual std::string GetDownloadFolder(const ClientConnection& connection) {
    (void)connection;
    return "";
  }
  virtual void ResetDownloadState(ClientConnection& connection) { (void)connection; }
  virtual void FinishMigratedAccount(const ClientConnection& connection, RunMode mode) {
    (void)connection, (void)mode;
  }
};
DownloadDelivery& Downloads();
// Installs `delivery` (nullptr restores the default); returns the previous
// one. Install before threads run and keep it alive until they ended.
DownloadDelivery* SetDownloadDelivery(DownloadDelivery* delivery);

// What a hosting server program provides: the client TLS context and the
// counters. Nothing in this library sets one.
struct ClientServiceRecord {
  SSL_CTX* tls_context = nullptr;
  struct PerProtocol {
    std::atomic<int32_t> max_threads{0};
    std::atomic<int64_t> threads_started{0};
    std::atomic<uint64_t> bytes_sent{0};
    std::atomic<uint64_t> bytes_received{0};
    std::atomic<int64_t> downloaded{0};
    std::atomic<int64_t> failed{0};
  } pop3, imap;
};
ClientServiceRecord* SetClientServiceRecord(ClientServiceRecord* record);

// Live threads per protocol.
int32_t ClientThreadCount(MailProtocol protocol);

// The protocol states both clients share (the state byte of the connection
// record); each protocol adds its own (net/pop3_client.h).
namespace client_state {
inline constexpr uint8_t kLogIn = 0;          // the greeting's answer read: log in
inline constexpr uint8_t kGreeting = 1;       // the greeting expected
inline constexpr uint8_t kLoggedIn = 3;       // the answer to the login expected
inline constexpr uint8_t kClosing = 6;        // the answer to the farewell expected after a good end
inline constexpr uint8_t kDownload = 7;       // the download runs
inline constexpr uint8_t kAfterFarewell = 8;  // the answer to a farewell after a refusal
}  // namespace client_state

// The frame of both client threads. It runs the protocol loop and the steps
// both protocols take alike (the greeting with the capability query and the
// start of TLS, the end of the login, the farewell, and each message of a
// download from its id to its removal on the server); the protocol supplies
// its words, its reply readers and its own states through the hooks below.
class MailboxClient : public ThreadSocket {
 public:
  // `owner`, when given, is cleared (under lkGeneral) when the thread ends.
  // Raises the protocol's live count. The thread does not run before Start.
  MailboxClient(MailProtocol protocol, std::string host_name, std::atomic<bool>* owner, RunMode run_mode,
                ConnMode conn_mode, const store::RemoteAccountRecord& account, uint16_t port, std::string ip_text);
  ~MailboxClient() override;

  // A client TLS context of the thread's starter, for STLS/STARTTLS and
  // TLS from the first byte where no service record offers one (a host's
  // download makes one per run). Set before Start; the context must stay
  // until the thread ended (WaitFor). nullptr: none.
  void SetTlsContext(SSL_CTX* ctx) { own_tls_context_ = ctx; }

  // 1 when a login check succeeded, else 0. Read after WaitFor.
  int32_t ReturnValue() const { return return_value_.load(); }
  // Why the session did not reach its good end: the first failure met
  // (could not connect, another download of the account running, an id
  // file that cannot be read or belongs to another account, no answer in
  // time, a refused command with the server's answer, TLS that could not be
  // established, a message that could not be taken, delivered, recorded
  // or removed); "" when none was met. The text never holds the password.
  // Read after WaitFor.
  const std::string& Failure() const { return failure_; }
  // True when the session did not start because another download of the
  // same account holds its id file. Read after WaitFor.
  bool Busy() const { return busy_; }
  // True when the session ended the protocol's way with no failure.
  bool EndedWell() const { return final_state_.load() == client_state::kClosing && failure_.empty(); }
  // The session's state when the protocol loop ended (tests).
  uint8_t FinalState() const { return final_state_.load(); }
  // Messages received whole in this session (what the summary line counts).
  int32_t MessagesDownloaded() const { return downloaded_; }
  // What became of the messages: delivered (or stored into a mailbox
  // folder; kDelivered, kStored) and refused (kDropped: a virus, a check's
  // refusal, deletion or hold, a repeated Message-Id, every recipient
  // refused by a limit) in this session, each counted once; and left on
  // the server: the messages the server holds after the session (POP3: the
  // mailbox less the deletions its QUIT made take effect; IMAP: each folder
  // less what its EXPUNGE removed, folders not walked counted by STATUS).
  // Read after WaitFor.
  int32_t MessagesDelivered() const { return delivered_; }
  int32_t MessagesRefused() const { return refused_; }
  int32_t MessagesLeftOnServer() const { return left_on_server_; }
  // True when MessagesLeftOnServer is what the server holds; false when the
  // session could not count all of it (no login, a broken connection
  // before every folder was counted, a refused LIST or STATUS): the server
  // then holds at least that many.
  bool LeftOnServerExact() const { return left_counted_ && !left_uncounted_; }

  // The greeting's time stamp: from its first "<" to the first ">" after
  // it, both included; "" when there is none.
  static std::string TimeStampOf(std::string_view greeting);

 protected:
  // The commands and states of the steps the frame takes for a protocol.
  struct ProtocolWords {
    std::string_view capability;        // asks for the server's capabilities
    std::string_view start_tls;         // asks to start TLS
    std::string_view farewell;          // ends the session
    uint8_t download_state;             // the state after the login in the download modes ...
    std::string_view download_command;  // ... and the command sent on entering it
  };
  virtual const ProtocolWords& Words() const = 0;
  // The line that carries `command` (IMAP takes the next tag for it).
  virtual std::string LineFor(std::string_view command) = 0;
  // Reads the reply that opens a pass of the loop (the greeting in the
  // first); true when it is positive.
  virtual bool ReadPassReply() = 0;
  // Reads the answer to the capability query into conn_.reply.
  virtual void ReadCapabilities() = 0;
  // Reads the answer to the start of TLS; true when TLS may start.
  virtual bool ReadTlsAnswer() = 0;
  // The protocol's own states of one pass (the shared ones are the
  // frame's). Sets `command` to what the pass sends at its end (nothing
  // when empty or when nothing_to_send_ is set); false for a state the
  // protocol does not have (the frame disconnects).
  virtual bool Step(std::string& command) = 0;
  // The answer to the farewell after a good end arrived (`positive`: the
  // server accepted it; POP3's deletions take effect).
  virtual void FarewellAnswered(bool positive) { (void)positive; }
  // One message of a listing: its number, the id the server gives it ("":
  // none; POP3's UIDL taken whole, IMAP's net::ImapMessageId), its IMAP
  // UID (0: none), the size the server announces, whether it is marked
  // for removal, and whether another message of the same listing carries
  // the same id (then `occurrence` counts them from 0 in listing order).
  struct ListedMessage {
    int32_t number = 0;
    std::string id;
    uint32_t uid = 0;
    std::optional<uint64_t> size;
    bool flagged = false;
    bool repeated = false;
    int32_t occurrence = 0;
  };

  // The command that retrieves `message`.
  virtual std::string RetrieveCommand(const ListedMessage& message) const = 0;
  // What one removal did.
  enum class Removal { kDone, kRefused, kBroken };
  // Removes `message` (its `flagged`: the server shows it marked for
  // removal already), whose stored id is `stored` ("" for none); the
  // removal takes effect with the end of the session (POP3 QUIT, IMAP
  // EXPUNGE), which then reports `stored` to the id file.
  virtual Removal DeleteMessage(const ListedMessage& message, const std::string& stored) = 0;
  // What one reception did.
  enum class Reception {
    kWhole,      // the message is in the file
    kRefused,    // the server refused it; the session goes on
    kNotStored,  // received, but the file could not be written; the session goes on
    kBroken,     // the session cannot go on
  };
  // The protocol's retrieve of `message` into the open file `fd` (-1:
  // none could be made; the message is read and dropped). Where the
  // message cannot be read to its end (sent past kMaxMessageBytes, a
  // literal length that is no length), it calls RestartAfter and answers
  // kBroken.
  virtual Reception ReceiveMessage(const ListedMessage& message, int fd) = 0;
  // The login was accepted in a download mode: the protocol may ask what
  // it needs before the download command (IMAP's capabilities and
  // namespaces).
  virtual void AfterLogin() {}
  // The command sent on entering the download state (after AfterLogin):
  // Words().download_command unless the protocol chooses another.
  virtual std::string DownloadCommand() { return std::string(Words().download_command); }
  // A new connection of the same run starts (RestartAfter,
  // LostConnection): the protocol forgets what it knew of the last one.
  virtual void NewConnection() {}
  // The connection was lost in the walk outside any message: the protocol
  // passes over the place it was lost in (IMAP: the folder) for the rest
  // of the run and names it, or answers "" when it has none left to pass
  // over (the run then ends).
  virtual std::string PassOverPlace() { return ""; }

  // Ends the session: closes the socket and marks the thread terminated
  // (after RestartAfter, only closes it: the run goes on with a new one).
  void Disconnect();
  // The stream of the session cannot be brought back in step at message
  // `id` (not ""): its answer cannot be read (`why`, "is ..."). The
  // message is remembered in the id file with that reason (later runs go
  // past it at once: left on the server, counted, logged), the connection
  // ends, and the run connects again and goes on after it. Each such
  // restart passes a message over, so a run makes at most as many as the
  // server listed messages. Without an id the session simply ends.
  void RestartAfter(const std::string& id, const std::string& why);
  // The connection was lost (`why`): closed by the server, or broken. In
  // the walk, the message it was lost in (else the place PassOverPlace
  // gives) is passed over for the rest of the run and the run goes on over
  // a new connection; otherwise the session ends. A time-out ends the
  // session, never this.
  void LostConnection(const std::string& why);
  // "message N" of the current message, with " of FOLDER" in IMAP.
  std::string Place() const;
  // Keeps `why` as the session's failure unless one was kept already.
  void NoteFailure(std::string why);
  bool Live() { return !Terminated() && Socket().connected(); }
  // Sends `line` + CR LF; with `log` the line is logged (never a password).
  void SendLine(std::string_view line, bool log);
  // Sends LineFor(`command`) + CR LF; its first word is what a refusal
  // names (Farewell).
  void SendCommand(std::string_view command, bool log);
  // Sends the login command `command` followed by a blank and
  // `secret_text` (the password, or what is derived from it, as the
  // protocol writes it); the log and the session show the line without it
  // and nothing of its length.
  void SendLogin(std::string_view command, std::string_view secret_text);
  // The farewell after a refusal: the next pass reads its answer and
  // disconnects. The refusal (the last command's first word and the first
  // line of the answer) becomes the session's failure.
  void Farewell();
  // Waits for data and reads at most `max` bytes, appended to `out`. False
  // (and disconnected) on time-out, close or error, and once the answer's
  // deadline has passed.
  bool ReadSome(std::string& out, size_t max);
  // An answer is awaited from now: it must come whole within the network
  // time-out plus the time the bytes that arrive take at the floor rate
  // (base::kAnswerFloorBytesPerSecond, or half the read throttle when that
  // is lower); a size the server announces moves nothing. Every command
  // sent starts one; a server that sends a byte now and then ends the
  // session as a time-out.
  void AwaitAnswer();
  void LogReply(std::string_view reply);
  void Log(std::string_view text, std::string_view source);

  // Tells the id file that the server holds `message` (when it knows its
  // id). Call for every message of a listing before any is handled.
  void NoteListed(const ListedMessage& message);
  // Marks the messages of one listing whose ids are given more than once
  // (repeated, occurrence) and logs them: such messages cannot be told
  // apart, so each is delivered once in the run and none of them is ever
  // removed; they are left on the server.
  void MarkRepeated(std::vector<ListedMessage>& listing);
  // One message of a download: a message not recorded yet is retrieved
  // and delivered and its id recorded; it is removed when `remove` (the
  // account deletes) or, known already, its day limit has passed, unless
  // delivery kept it. A message marked for removal is downloaded never;
  // known, it is removed with the others. While ids are kept (unless
  // without_ids_), a message the server gave no id stays on the server
  // untouched, noted as a failure. False when the session cannot go on.
  bool HandleMessage(const ListedMessage& message, bool remove);
  // The id file of the download, locked (started() false when the
  // download keeps none).
  DownloadIds& Ids() { return ids_; }
  // The stored form of a server id for the id file; "" for "".
  static std::string Stored(std::string_view id) { return StoredUidl(id); }
  bool LeaveOnServer() const;
  // The count of what the server holds: set (it is now counted, all of
  // it), or known to miss some (a folder or message count not learnt).
  // Kept over the connections of a run until a protocol sets it anew.
  void SetLeftOnServer(int32_t n) {
    left_on_server_ = n;
    left_counted_ = true;
    left_uncounted_ = false;
  }
  void LeaveUncounted() { left_uncounted_ = true; }
  // A user name or password that can be sent: no CR, LF or NUL.
  static bool SendableCredential(std::string_view text);
  std::string User() const;
  std::string Password() const;

  ClientConnection conn_;
  RunMode run_mode_;
  bool skip_read_ = false;
  bool nothing_to_send_ = false;
  bool status_ok_ = false;
  // Ids are kept but this session has none (a POP3 server without UIDL in
  // delete mode): messages are downloaded without them.
  bool without_ids_ = false;
  // The id file cannot be written: nothing more is downloaded in this run.
  bool walk_stopped_ = false;
  std::string peer_;
  uint32_t session_ = 0;

 private:
  void Execute() final;
  // One pass of the protocol loop.
  void Pass();
  // The greeting's answer: the capability query and the start of TLS.
  void Greet();
  // Opens the id file of a download (PrepareIds); false, with the failure
  // noted, when the download must not run.
  bool PrepareIds();
  // DownloadIdFilePath and DownloadAccountLockPath of this download.
  std::string IdFilePath() const;
  std::string AccountLockPath() const;
  // The server's host as the download names it, in lower case.
  std::string HostText() const;
  // Starts TLS on the open socket with the service record's context, else
  // the starter's own.
  bool StartTls();
  // The context TLS starts with (nullptr: no TLS).
  SSL_CTX* TlsContext() const;
  bool TlsOffered() const { return TlsContext() != nullptr; }
  // The download of the current message into a fresh file, then its
  // delivery. kWhole when delivery took it (`result` says how).
  Reception DownloadMessage(const ListedMessage& message, DownloadResult& result, uint32_t& file_time,
                            uint32_t& file_size);
  // Makes the next connection of the run after RestartAfter; false when
  // the run ends.
  bool Reconnect();
  uint16_t DeleteAfterDays() const;
  // True when the known message's day limit has passed.
  bool DayLimitPassed(uint32_t file_time) const;
  void EndSteps();
  ClientServiceRecord::PerProtocol* Counters() const;

  MailProtocol protocol_;
  ConnMode conn_mode_;
  bool tls_active_ = false;
  bool starttls_allowed_ = false;
  bool greeting_read_ = false;
  std::atomic<int32_t> return_value_{0};
  std::string host_name_;
  std::string ip_text_;
  uint16_t port_;
  std::atomic<bool>* owner_;
  store::RemoteAccountRecord account_;
  uint32_t timeout_ms_ = kDefaultNetworkTimeoutMs;
  DownloadIds ids_;
  bool busy_ = false;
  int32_t downloaded_ = 0;
  int32_t delivered_ = 0;
  int32_t refused_ = 0;
  int32_t left_on_server_ = 0;
  bool left_counted_ = false;
  bool left_uncounted_ = false;
  uint64_t bytes_written_ = 0;
  // The floor rate of an answer (AwaitAnswer).
  uint32_t floor_bytes_per_second_ = base::kAnswerFloorBytesPerSecond;
  // The run (all its connections): the messages passed over after a
  // restart or a lost connection, those delivered or refused (by id; and
  // by id and occurrence for repeated ids), the restarts made, and the
  // messages passed over as remembered from earlier runs.
  std::unordered_set<std::string> passed_over_;
  std::unordered_set<std::string> handled_;
  bool restart_ = false;
  int32_t reconnects_ = 0;
  int32_t remembered_ = 0;
  std::string current_id_;  // the id of the message being handled ("": none)
  std::chrono::steady_clock::time_point started_;
  std::atomic<uint8_t> final_state_{0};
  SSL_CTX* own_tls_context_ = nullptr;
  std::string last_command_;  // the first word of the last command sent
  std::string failure_;
};

// The constructor of a protocol's client thread, which takes it in with
// `using ProtocolClient::ProtocolClient` (and joins its thread in its own
// destructor, before its members go).
template <MailProtocol kProtocol>
class ProtocolClient : public MailboxClient {
 public:
  ProtocolClient(std::string host_name, std::atomic<bool>* owner, RunMode run_mode, ConnMode conn_mode,
                 const store::RemoteAccountRecord& account, uint16_t port, std::string ip_text)
      : MailboxClient(kProtocol, std::move(host_name), owner, run_mode, conn_mode, account, port, std::move(ip_text)) {}
};

// The native path of the id file that a download of `account` from the
// server `host` (its name or address as the download is given it) by
// `protocol` in run mode `mode` keeps: the account's work file, or in
// delete mode without one a file of the configuration folder's
// "downloads" named after the host (lower case), protocol and user; ""
// when it keeps none (or the work file's name is refused).
std::string DownloadIdFilePath(const store::RemoteAccountRecord& account, std::string_view host, MailProtocol protocol,
                               RunMode mode);
// The native path of the remote account's own lock file in "downloads",
// named after its account name and remote user.
std::string DownloadAccountLockPath(const store::RemoteAccountRecord& account);
// Forgets the messages that downloads of `account` from `host` by
// `protocol` remember as ones that cannot be taken, so that the next
// download tries them again; `forgotten` gets what was remembered. kOk
// also when nothing was (the account keeps no id file, or none yet); kBusy
// while a download of the account runs; kClaimed never (the owner line is
// not checked, and kept); kUnreadable, with `why`, when the file cannot be
// read or rewritten (nothing is forgotten).
DownloadIds::Opened ForgetPassedOver(const store::RemoteAccountRecord& account, std::string_view host,
                                     MailProtocol protocol, std::vector<PassedOverItem>& forgotten, std::string* why);

// Starts a thread that is not waited for by its creator: it is kept in the
// process's list and freed after it ended (at the next start or at
// StopClientThreads). False when the thread could not be started.
bool StartClientThread(std::unique_ptr<MailboxClient> client);
// Ends every kept thread (terminates and joins it) and frees it.
void StopClientThreads();

// The migration's login check: the migration server (setting 366, "host"
// or "host:port", default port 143 for IMAP and 110 for POP3), a login of
// `user` with `password` by a thread of run mode kLoginCheck and connection
// mode kPlainOnly, waited for without holding any lock. True when the login
// succeeded; false for an empty user, password or server text, and when the
// thread could not be made.
bool CheckMigrationLogin(std::string_view user, std::string_view password, bool imap);
// The same login check against the server `server_text` ("host" or
// "host:port") given by the caller; the settings are not read for it.
bool CheckMigrationLoginAt(std::string_view server_text, std::string_view user, std::string_view password,
                           bool imap);

// "host" or "host:port" (an IPv6 address in brackets when it has a port):
// host and port, `default_port` when none is given. nullopt for an empty
// host or a bad port.
std::optional<std::pair<std::string, uint16_t>> SplitServerText(std::string_view text, uint16_t default_port);

}  // namespace net
