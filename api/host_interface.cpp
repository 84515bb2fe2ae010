#include "api/host_interface.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "antispam/spam_check.h"
#include "antivirus/external_scanners.h"
#include "api/library.h"
#include "base/failure_note.h"
#include "base/string_unit.h"
#include "base/unload.h"
#include "net/imap_client.h"
#include "net/mailbox_client.h"
#include "net/pop3_client.h"
#include "net/tls.h"
#include "store/config/config.h"
#include "store/config/settings_record.h"
#include "store/domains/remote_accounts.h"
#include "store/log/log.h"
#include "store/log/log_writer.h"

namespace api {

namespace {

constexpr int32_t kKnownAntiSpamFlags = MSHOST_ANTISPAM_ACTIVE | MSHOST_ANTISPAM_NO_AUTO_LEARN;
// Settings byte 247 (no setting id): the virus scan asks the engines.
constexpr uint32_t kUseEnginesOffset = 247;

// Serialises the read-modify-write of the engine state.
std::mutex& EngineMutex() {
  static std::mutex* mu = base::FreedAtUnload(new std::mutex);
  return *mu;
}

// Changes the engine state in force by `change`, keeping what it leaves.
template <typename F>
void ChangeEngineState(F&& change) {
  std::lock_guard lock(EngineMutex());
  antispam::EngineState state = antispam::CurrentEngineState();
  change(state);
  antispam::SetEngineState(state);
}

std::string Text(const char* s) { return s == nullptr ? std::string() : std::string(s); }

// Copies `text` with its zero into a 256-byte field (stored texts are cut
// to 255 bytes already).
void CopyField(const std::string& text, char (&field)[256]) {
  const size_t n = std::min(text.size(), sizeof field - 1);
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, sizeof field - n);
}

}  // namespace

int32_t HostSetAntiSpam(int32_t flags) {
  if ((flags & ~kKnownAntiSpamFlags) != 0) return MSHOST_BAD_ARGUMENT;
  ChangeEngineState([&](antispam::EngineState& s) {
    s.active = (flags & MSHOST_ANTISPAM_ACTIVE) != 0;
    s.auto_learn_off = (flags & MSHOST_ANTISPAM_NO_AUTO_LEARN) != 0;
  });
  return MSHOST_OK;
}

int32_t HostGetAntiSpam() {
  const antispam::EngineState s = antispam::CurrentEngineState();
  return (s.active ? MSHOST_ANTISPAM_ACTIVE : 0) | (s.auto_learn_off ? MSHOST_ANTISPAM_NO_AUTO_LEARN : 0);
}

int32_t HostReloadWordDatabase() {
  ChangeEngineState([](antispam::EngineState& s) { s.word_database_reload = true; });
  return MSHOST_OK;
}

int32_t HostSetSpamCounter(MsHostSpamCounter counter, void* context) {
  ChangeEngineState([&](antispam::EngineState& s) {
    s.spam_counted = counter;
    s.spam_counted_context = counter == nullptr ? nullptr : context;
  });
  return MSHOST_OK;
}

int32_t HostHasSpamCounter() { return antispam::CurrentEngineState().spam_counted != nullptr ? 1 : 0; }

int32_t HostSetScanConfiguration(const MsHostScanConfiguration* config) {
  if (config == nullptr || config->scanner_count < 0 || config->blocked_count < 0 ||
      (config->scanner_count > 0 && config->scanners == nullptr) ||
      (config->blocked_count > 0 && config->blocked_extensions == nullptr)) {
    return MSHOST_BAD_ARGUMENT;
  }
  antivirus::ScanConfiguration c;
  for (int32_t i = 0; i < config->scanner_count; ++i) {
    const MsHostScanner& from = config->scanners[i];
    if (from.function == nullptr && from.command == nullptr) return MSHOST_BAD_ARGUMENT;
    antivirus::ExternalScanner s;
    s.command = Text(from.command);
    s.parameters = Text(from.parameters);
    s.codes = Text(from.codes);
    s.check_file = from.check_file != 0;
    s.function = from.function;
    s.kind = from.function != nullptr ? antivirus::kScannerFunctionC : antivirus::kScannerCommand;
    s.user_value = from.user_value;
    c.scanners.push_back(std::move(s));
  }
  for (int32_t i = 0; i < config->blocked_count; ++i) {
    if (config->blocked_extensions[i] == nullptr) return MSHOST_BAD_ARGUMENT;
    c.blocked_extensions.emplace_back(config->blocked_extensions[i]);
  }
  c.use_engines = config->use_engines != 0;
  // Scanners and extensions given are meant to be used: the two settings
  // that would keep them idle follow the lists (off for an empty one).
  c.run_scanners = config->scanner_count > 0;
  c.check_blocked = config->blocked_count > 0;
  // Byte 247 belongs to the loaded settings: before a load it would be
  // replaced by the next one unseen.
  if (!IsInitialised()) return MSHOST_NOT_INITIALISED;
  antivirus::SetScanConfiguration(c);
  return MSHOST_OK;
}

int32_t HostGetScanSummary(MsHostScanSummary* out) {
  if (out == nullptr) return MSHOST_BAD_ARGUMENT;
  if (!IsInitialised()) return MSHOST_NOT_INITIALISED;
  out->scanner_count = static_cast<int32_t>(antivirus::ExternalScanners().size());
  out->blocked_count = static_cast<int32_t>(antivirus::BlockedExtensions().size());
  out->use_engines =
      store::TheConfig().ReadSettings([](const store::SettingsRecord& s) { return s.GetByte(kUseEnginesOffset); }) != 0
          ? 1
          : 0;
  return MSHOST_OK;
}

int32_t HostGetScanner(int32_t index, MsHostScannerInfo* out) {
  if (out == nullptr || index < 0) return MSHOST_BAD_ARGUMENT;
  const std::vector<antivirus::ExternalScanner> scanners = antivirus::ExternalScanners();
  if (static_cast<size_t>(index) >= scanners.size()) return MSHOST_BAD_ARGUMENT;
  const antivirus::ExternalScanner& s = scanners[static_cast<size_t>(index)];
  CopyField(s.command, out->command);
  CopyField(s.parameters, out->parameters);
  CopyField(s.codes, out->codes);
  out->check_file = s.check_file ? 1 : 0;
  out->is_function = s.kind != antivirus::kScannerCommand ? 1 : 0;
  out->user_value = s.user_value;
  return MSHOST_OK;
}

int32_t HostGetBlockedExtension(int32_t index, char* buffer, int32_t length) {
  if (buffer == nullptr || index < 0) return MSHOST_BAD_ARGUMENT;
  const std::vector<std::string> blocked = antivirus::BlockedExtensions();
  if (static_cast<size_t>(index) >= blocked.size()) return MSHOST_BAD_ARGUMENT;
  const std::string& ext = blocked[static_cast<size_t>(index)];
  if (length < 0 || static_cast<size_t>(length) < ext.size() + 1) return MSHOST_BUFFER_TOO_SMALL;
  std::memcpy(buffer, ext.c_str(), ext.size() + 1);
  return static_cast<int32_t>(ext.size());
}

int32_t HostLastFailure(int32_t kind, char* buffer, int32_t length) {
  if (buffer == nullptr || (kind != MSHOST_NOT_STORED && kind != MSHOST_NOT_READ)) return MSHOST_BAD_ARGUMENT;
  const std::string_view note =
      base::FailureNote(kind == MSHOST_NOT_STORED ? base::FailureKind::kNotStored : base::FailureKind::kNotRead);
  if (length < 0 || static_cast<size_t>(length) < note.size()) return MSHOST_BUFFER_TOO_SMALL;
  if (!note.empty()) std::memcpy(buffer, note.data(), note.size());
  return static_cast<int32_t>(note.size());
}

net::ConnMode AccountConnMode(const store::RemoteAccountRecord& account) {
  switch (account.GetByte(store::remote_offset::kConnectionMode)) {
    case 1: return net::ConnMode::kTls;
    case 2: return net::ConnMode::kPlainOnly;
    default: return net::ConnMode::kPlain;
  }
}

int32_t HostForgetPassedOver(int32_t index, const char* server, int32_t protocol,
                             std::vector<net::PassedOverItem>* forgotten) {
  if (forgotten != nullptr) forgotten->clear();
  if (server == nullptr || (protocol != MSHOST_POP3 && protocol != MSHOST_IMAP)) return MSHOST_BAD_ARGUMENT;
  if (!IsInitialised()) return MSHOST_NOT_INITIALISED;
  store::RemoteAccountRecord account;
  if (index < 0 || index >= store::ReadRemoteAccount(account, index)) return MSHOST_BAD_ARGUMENT;
  // The host as the account's downloads name it (the port does not matter).
  const auto host_port = net::SplitServerText(server, 1);
  if (!host_port) return MSHOST_BAD_ARGUMENT;
  std::vector<net::PassedOverItem> items;
  std::string why;
  const net::DownloadIds::Opened r =
      net::ForgetPassedOver(account, host_port->first,
                            protocol == MSHOST_IMAP ? net::MailProtocol::kImap : net::MailProtocol::kPop3, items, &why);
  if (r == net::DownloadIds::Opened::kBusy) return MSHOST_BUSY;
  if (r != net::DownloadIds::Opened::kOk) {
    store::WriteLog(0, store::kLogKindErrors, "SYSTEM",
                    "Clearing what downloads of remote account " + std::to_string(index) + " pass over failed: " + why,
                    1);
    return MSHOST_FAILED;
  }
  if (forgotten != nullptr) *forgotten = std::move(items);
  return MSHOST_OK;
}

int32_t HostDownloadRemoteAccount(int32_t index, const char* server, int32_t protocol, int32_t* downloaded) {
  DownloadCounts counts;
  const int32_t result = HostDownloadRemoteAccount(index, server, protocol, &counts);
  // Placed: delivered, stored or deliberately dropped; a message left on
  // the server is not.
  if (downloaded != nullptr) *downloaded = counts.delivered + counts.refused;
  return result;
}

int32_t HostDownloadRemoteAccount(int32_t index, const char* server, int32_t protocol, DownloadCounts* counts) {
  if (counts != nullptr) *counts = DownloadCounts{};
  if (server == nullptr || (protocol != MSHOST_POP3 && protocol != MSHOST_IMAP)) return MSHOST_BAD_ARGUMENT;
  if (!IsInitialised()) return MSHOST_NOT_INITIALISED;
  const bool imap = protocol == MSHOST_IMAP;
  store::RemoteAccountRecord account;
  if (index < 0 || index >= store::ReadRemoteAccount(account, index)) return MSHOST_BAD_ARGUMENT;
  // The account's connection mode; TLS from the first byte has the
  // protocol's TLS port by default.
  const net::ConnMode mode = AccountConnMode(account);
  const bool implicit_tls = mode == net::ConnMode::kTls;
  const auto host_port = net::SplitServerText(server, imap ? (implicit_tls ? 993 : 143) : (implicit_tls ? 995 : 110));
  if (!host_port) return MSHOST_BAD_ARGUMENT;
  // A work file shared with another account would mix their ids.
  if (const int32_t other = store::WorkFileNameUsedBy(account, index); other >= 0) {
    store::WriteLog(0, store::kLogKindErrors, "SYSTEM",
                    std::string(imap ? "IMAP" : "POP3") + " download of remote account " + std::to_string(index) +
                        " \"" + base::Trim(account.GetText(store::remote_offset::kAccountName, 63)) +
                        "\" failed: its work file is also remote account " + std::to_string(other) +
                        "'s; give each account a work file of its own",
                    1);
    return MSHOST_FAILED;
  }
  // A thread of the library's own, waited for here: the caller's thread is
  // the one the download runs for, as the POP3 component runs one per account.
  std::unique_ptr<net::MailboxClient> client;
  if (imap) {
    client = std::make_unique<net::ImapClient>(host_port->first, nullptr, net::RunMode::kDownload, mode, account,
                                               host_port->second, "");
  } else {
    client = std::make_unique<net::Pop3Client>(host_port->first, nullptr, net::RunMode::kDownload, mode, account,
                                               host_port->second, "");
  }
  // TLS (from the first byte, or STLS and STARTTLS) as the download thread
  // of a server makes it: with a context of this run where the host
  // installed no service record (the system's trusted roots; none when TLS
  // cannot be used in this process).
  SSL_CTX* tls = nullptr;
  (void)net::CreateSSLContext(net::kSslKindFlexible, tls);
  client->SetTlsContext(tls);
  const bool started = client->Start();
  if (started) client->WaitFor();
  net::FreeSSLContext(tls);
  if (counts != nullptr) {
    counts->fetched = client->MessagesDownloaded();
    counts->delivered = client->MessagesDelivered();
    counts->refused = client->MessagesRefused();
    counts->left_on_server = client->MessagesLeftOnServer();
    counts->left_exact = client->LeftOnServerExact();
  }
  if (started && client->EndedWell()) return MSHOST_OK;
  // Said in the error log, which every installation writes, whatever the
  // log settings of the client sessions.
  std::string why = !started ? "the download thread could not be started" : client->Failure();
  if (why.empty()) why = "the session ended before its farewell";
  store::WriteLog(0, store::kLogKindErrors, "SYSTEM",
                  std::string(imap ? "IMAP" : "POP3") + " download of remote account " + std::to_string(index) + " \"" +
                      base::Trim(account.GetText(store::remote_offset::kAccountName, 63)) + "\" from " +
                      host_port->first + " port " + std::to_string(host_port->second) + " failed: " + why,
                  1);
  return client->Busy() ? MSHOST_BUSY : MSHOST_FAILED;
}

}  // namespace api
