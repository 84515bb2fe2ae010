#include "net/pop3_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/ascii.h"
#include "base/fd_io.h"
#include "base/md5.h"
#include "base/paths.h"
#include "base/record.h"
#include "base/string_unit.h"
#include "base/system_unit.h"
#include "net/session_table.h"
#include "store/account_file.h"

namespace net {

namespace {

constexpr uint32_t kUseApop = 1310;
constexpr uint32_t kDeleteAllAtCount = 1276;

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

}  // namespace

bool Pop3Client::Positive(std::string_view reply) { return base::StartsWithNoCase(reply, "+OK"); }

bool Pop3Client::ReadReply(bool multi_line) {
  std::string& b = conn_.reply;
  b.clear();
  bool has_line_end = false;
  for (;;) {
    if (!multi_line && b.size() >= kMaxLineBytes) return false;
    if (multi_line && b.size() >= kMaxReplyBytes) {
      Disconnect();
      return false;
    }
    const size_t before = b.size();
    if (!ReadSome(b, 255)) return false;
    if (!has_line_end) has_line_end = b.find("\r\n", before == 0 ? 0 : before - 1) != std::string::npos;
    if (!multi_line && EndsWith(b, "\r\n")) break;
    if (multi_line && (EndsWith(b, "\r\n.\r\n") || (has_line_end && base::StartsWithNoCase(b, "-ERR")))) break;
  }
  b.resize(b.size() - 2);
  LogReply(b);
  return true;
}

void Pop3Client::Farewell() {
  skip_read_ = false;
  nothing_to_send_ = true;
  conn_.state = 8;
  SendLine("QUIT", true);
}

void Pop3Client::Pass() {
  if (!skip_read_) {
    const bool complete = ReadReply(false);
    if (!Live()) return;
    status_ok_ = complete && Positive(conn_.reply);
    if (!greeting_read_) {
      greeting_read_ = true;
      if (status_ok_) conn_.time_stamp = TimeStampOf(conn_.reply);
    }
  }
  skip_read_ = false;
  nothing_to_send_ = false;
  std::string command;
  switch (conn_.state) {
    case 1: {
      if (!status_ok_) {
        Disconnect();
        return;
      }
      SendLine("CAPA", true);
      (void)ReadReply(true);
      if (!Live()) return;
      const std::string capabilities = conn_.reply;
      conn_.state = 0;
      status_ok_ = true;
      skip_read_ = true;
      nothing_to_send_ = true;
      if (TlsOffered() && capabilities.find("STLS") != std::string::npos && starttls_allowed_ && !tls_active_) {
        SendLine("STLS", true);
        if (ReadReply(false) && Positive(conn_.reply)) {
          tls_active_ = true;
          if (!StartTls()) {
            if (!ReconnectPlain()) return;
            conn_.reply.clear();
            conn_.state = 1;
            tls_active_ = false;
            skip_read_ = false;
            starttls_allowed_ = false;
            greeting_read_ = false;
          }
        }
      }
      break;
    }
    case 0: {
      const std::string user = User();
      const std::string password = Password();
      if (!status_ok_ || !SendableCredential(user) || !SendableCredential(password)) {
        Farewell();
        return;
      }
      if (conn_.account.GetByte(kUseApop) != 0) {
        conn_.state = 3;
        command = "APOP " + user + " " + base::MD5Str(conn_.time_stamp + password, true);
      } else {
        conn_.state = 2;
        command = "USER " + user;
      }
      break;
    }
    case 2: {
      if (!status_ok_) {
        Farewell();
        return;
      }
      conn_.state = 3;
      const std::string password = Password();
      SendLine("PASS " + password, false);
      Log("Client session >>> PASS " + std::string(password.size(), '*'), peer_);
      if (session_ != 0) SetSessionText(session_, kSessionLastCommand, "PASS");
      nothing_to_send_ = true;
      break;
    }
    case 3:
      if (!status_ok_) {
        Farewell();
        return;
      }
      if (run_mode_ == RunMode::kLoginCheck) {
        return_value_.store(1);
        conn_.state = 6;
        command = "QUIT";
      } else {
        conn_.state = 5;
        command = "STAT";
      }
      break;
    case 5: {
      const std::optional<uint64_t> count =
          status_ok_ ? DecimalValue(base::StrIndexCollapsed(conn_.reply, 1, ' '), kMaxUidlCount) : std::nullopt;
      if (!count) {
        Farewell();
        return;
      }
      conn_.message_count = static_cast<int32_t>(*count);
      if (*count == 0) {
        const std::string work = WorkFileNative();
        struct stat st {};
        if (!work.empty() && lstat(work.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(work.c_str());
        conn_.state = 6;
        command = "QUIT";
        break;
      }
      if (!LeaveOnServer() && !HasWorkFile()) {
        conn_.state = 7;
      } else {
        if (!OpenWorkFile()) {
          Farewell();
          return;
        }
        conn_.state = 4;
      }
      skip_read_ = true;
      nothing_to_send_ = true;
      break;
    }
    case 4:
      if (!status_ok_) {
        Farewell();
        return;
      }
      SendLine("UIDL", true);
      if (ReadReply(true) && Positive(conn_.reply)) {
        server_ids_ = ParseUidlAnswer(conn_.reply, conn_.message_count);
        conn_.state = 7;
        skip_read_ = true;
        nothing_to_send_ = true;
      } else if (Live()) {
        Farewell();
      }
      return;
    case 7:
      Download();
      return;
    case 6:
      if (session_ != 0) SetSessionStatus(session_, 1, "");
      Disconnect();
      return;
    default:
      Disconnect();
      return;
  }
  if (!nothing_to_send_ && !command.empty()) SendLine(command, true);
}

void Pop3Client::Download() {
  bool error = false;
  const bool leave = LeaveOnServer();
  const uint16_t delete_at = base::LoadLE<uint16_t>(conn_.account.span(), kDeleteAllAtCount);
  const bool delete_all = leave && delete_at > 0 && conn_.message_count >= delete_at;
  const bool use_ids = leave || HasWorkFile();
  for (int32_t n = 1; n <= conn_.message_count && Live(); ++n) {
    conn_.message_number = n;
    bool remove = true;
    bool is_new = true;
    conn_.message_id.clear();
    if (use_ids) {
      if (leave) remove = delete_all;
      conn_.message_id = static_cast<size_t>(n) <= server_ids_.size() ? server_ids_[static_cast<size_t>(n) - 1] : "";
      uint32_t file_time = 0, size = 0;
      is_new = IsNewUIDL(conn_.message_id, LocalIds(), file_time, size);
      if (!is_new && DeleteAfterDays() > 0 && DayLimitPassed(file_time)) remove = true;
    }
    if (is_new) {
      SendLine("RETR " + std::to_string(n), true);
      bool delivered = false;
      if (!DownloadMessage(delivered)) {
        error = true;
        break;
      }
      // The server keeps what was not delivered here.
      if (!delivered) remove = false;
    }
    if (remove) {
      SendLine("DELE " + std::to_string(n), true);
      if (!ReadReply(false) || !Positive(conn_.reply)) {
        error = true;
        break;
      }
    }
  }
  if (error || !Live()) {
    if (session_ != 0) SetSessionStatus(session_, 2, "");
    Disconnect();
    return;
  }
  conn_.state = 6;
  SendLine("QUIT", true);
}

bool Pop3Client::ReceiveMessage(int fd) {
  std::string buffer;
  while (buffer.find("\r\n") == std::string::npos) {
    if (buffer.size() >= kMaxLineBytes) {
      Disconnect();
      return false;
    }
    if (!ReadSome(buffer, 2048)) return false;
  }
  const size_t eol = buffer.find("\r\n");
  LogReply(std::string_view(buffer).substr(0, eol));
  if (!Positive(buffer)) return false;
  std::string chunk = buffer.substr(eol + 2);
  // The last five bytes received, starting with the status line's end, so
  // that an empty message (".\r\n" at once) ends too.
  std::string window = "\r\n";
  uint64_t total = 0;
  for (;;) {
    if (!chunk.empty()) {
      total += chunk.size();
      if (total > kMaxMessageBytes || !base::WriteAll(fd, chunk)) {
        Disconnect();
        return false;
      }
      window += chunk;
      if (window.size() > 5) window.erase(0, window.size() - 5);
      if (EndsWith(window, "\r\n.\r\n")) return true;
      chunk.clear();
    }
    if (!ReadSome(chunk, 2048)) return false;
  }
}

}  // namespace net
