// mailbox_names.cpp - mailbox paths, unique file names and small helpers.
#include "store/accounts/mailbox_names.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include "base/ascii.h"
#include "base/edition.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "platform/registry.h"
#include "store/config/config.h"
#include "store/config/config_text.h"
#include "store/config/locks.h"
#include "store/config/settings_record.h"
#include "store/log/log.h"
#include "store/network.h"

namespace store {
namespace {

constexpr size_t kMaxPathBytes = 255;
constexpr uint32_t kOffsetUseHostNames = 1474;     // setting 70
constexpr uint32_t kOffsetPrefixFolders = 22140;   // setting 303
constexpr uint32_t kOffsetPrefixLength = 22141;    // setting 304
constexpr char kProductText[] = "Brakmont 8.3.5";

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The first `n` characters of `s`; a character is a byte plus the UTF-8
// continuation bytes (at most three) that follow it.
std::string_view FirstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; count < n && i < s.size(); ++count) {
    ++i;
    for (int k = 0; k < 3 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k) ++i;
  }
  return s.substr(0, i);
}

// Every component of the relative path plain; one trailing separator allowed.
bool IsConfinedRelative(std::string_view rel) {
  if (rel.empty() || IsSeparator(rel.front())) return false;
  if (rel.find(':') != std::string_view::npos) return false;  // a drive
  if (IsSeparator(rel.back())) rel.remove_suffix(1);
  size_t start = 0;
  while (true) {
    size_t end = start;
    while (end < rel.size() && !IsSeparator(rel[end])) ++end;
    if (!base::IsPlainName(rel.substr(start, end - start))) return false;
    if (end == rel.size()) return true;
    start = end + 1;
  }
}

// "yyyymmddhhnnss" of local Unix `seconds` into `out`.
void FormatStamp(int64_t seconds, char (&out)[32]) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  base::DateParts p = base::DecodeDateTime(static_cast<double>(days));
  std::snprintf(out, sizeof out, "%04d%02d%02d%02d%02d%02d", p.year, p.month, p.day, static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
}

// The counter and the time part of the last unique name; guarded by
// g_unique_mu (lkGeneral is taken too, as the rest of the store expects, but
// it is a no-op while the locks are off).
std::mutex g_unique_mu;
uint16_t g_counter = 0;
// The process g_counter belongs to; 0 until this process's first name (a
// fork handler sets it back in a child, so no name asks for the id).
pid_t g_counter_pid = 0;
int64_t g_stamp = -1;
// FormatStamp(g_stamp_text_for), kept while the stamp stays (plain bytes:
// nothing to destroy at exit under a thread still naming files).
char g_stamp_text[32] = "";
int64_t g_stamp_text_for = -1;
int64_t g_clock_second = -1;  // the clock's second when g_stamp was taken
uint32_t g_used_in_stamp = 0;

}  // namespace

std::string SanitizeMailboxName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (std::strchr("\"*/:<>?|", c) != nullptr && c != '\0') continue;
    out.push_back(c);
  }
  return out;
}

base::Result<std::string> DefaultMailboxPath(std::string_view domain, std::string_view alias) {
  struct Params {
    char delim;
    bool prefix;
    uint8_t length;
  };
  Params p = TheConfig().ReadSettings([](const SettingsRecord& s) {
    return Params{static_cast<char>(s.GetByte(settings_offset::kPathDelimiter)),
                  s.GetByte(kOffsetPrefixFolders) != 0, s.GetByte(kOffsetPrefixLength)};
  });
  // The stored delimiter is "\" after every load; "/" is the only other
  // separator a path may have, anything else would not separate at all.
  const char d = p.delim == '/' ? '/' : '\\';
  std::string first = FirstItem(alias);
  // A name that holds a separator would name a folder inside another
  // ("john\inbox" is john's inbox): refused as a folder name. ("/" is
  // cleaned away below unless it is the delimiter.)
  if (first.find('\\') != std::string::npos || (d == '/' && first.find('/') != std::string::npos)) {
    return base::MakeError(base::ErrorCode::kUnsafePath, "a mailbox name holds a path separator: " + first);
  }
  std::string path(domain);
  path += d;
  if (p.prefix && p.length > 0) {
    path += FirstChars(first, p.length);
    path += d;
  }
  path += first;
  path += d;
  path = std::string(base::Utf8Cut(path, kMaxPathBytes));
  // "/" is among the removed characters, so with a "/" delimiter only the
  // components are sanitised.
  std::string clean;
  if (d == '/') {
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      clean += SanitizeMailboxName(std::string_view(path).substr(start, end - start));
      if (end < path.size()) clean += '/';
      start = end + 1;
    }
  } else {
    clean = SanitizeMailboxName(path);
  }
  if (!IsConfinedRelative(clean)) {
    return base::MakeError(base::ErrorCode::kUnsafePath, "mailbox path is not a plain relative path: " + clean);
  }
  return clean;
}

base::Result<std::string> MailboxFolder(std::string_view mail_root, std::string_view mailbox_path) {
  if (!IsConfinedRelative(mailbox_path)) {
    return base::MakeError(base::ErrorCode::kUnsafePath, "mailbox path leaves the mail folder");
  }
  return base::ConfinedPath(mail_root, mailbox_path);
}

base::Result<std::string> MailboxItemPath(std::string_view mail_root, std::string_view mailbox_path,
                                          std::string_view item) {
  if (!IsConfinedRelative(mailbox_path) || !IsConfinedRelative(item)) {
    return base::MakeError(base::ErrorCode::kUnsafePath, "mailbox item leaves the mail folder");
  }
  auto box = base::ConfinedPath(mail_root, mailbox_path);
  if (!box) return box;
  return base::ConfinedPath(*box, item);
}

namespace {
thread_local const TempFileTag* t_temp_tag = nullptr;

std::string NativeFolder(std::string_view folder) {
  std::string native = base::NativePath(folder);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  return native + (native == "/" ? "" : "/");
}
}  // namespace

TempFileTag::TempFileTag(std::string_view folder, std::string_view tag)
    : folder_(NativeFolder(folder)), tag_(tag), outer_(t_temp_tag) {
  t_temp_tag = this;
}

TempFileTag::~TempFileTag() { t_temp_tag = outer_; }

std::string_view TempFileTag::For(std::string_view dir) {
  const TempFileTag* t = t_temp_tag;
  if (t == nullptr || t->tag_.empty()) return {};
  return NativeFolder(dir) == t->folder_ ? std::string_view(t->tag_) : std::string_view();
}

base::Result<std::string> UniqueFileName(std::string_view folder, std::string_view extension) {
  return UniqueFileNameFor(folder, extension, [](const std::string& name) {
    int fd = ::open(base::NativePath(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return 1;
    }
    return errno == EEXIST ? 0 : -1;
  });
}

base::Result<std::string> UniqueFileNameFor(std::string_view folder, std::string_view extension,
                                            const std::function<int(const std::string&)>& create, bool make_folder) {
  // An empty folder would put the file at the root of the file system.
  if (folder.empty()) return base::MakeError(base::ErrorCode::kInvalidArgument, "no folder for a new file");
  std::string dir(folder);
  if (dir.empty() || !IsSeparator(dir.back())) dir += dir.find('\\') != std::string::npos ? '\\' : '/';
  const std::string node = TheConfig().GetFolders().node_text_trimmed;
  const std::string_view tag = TempFileTag::For(dir);

  LockGuard general(lkGeneral);
  std::lock_guard lock(g_unique_mu);
  if (make_folder && !base::ForceDirectories(dir)) {
    return base::MakeError(base::ErrorCode::kIo, "cannot create folder " + dir);
  }
  // Each stamp offers 65536 counter values; other processes use some of
  // them too, so at most that many tries are made per stamp before it moves
  // on (ahead of the clock; exclusive creation keeps later names unique). A
  // bound on the tries ends the loop if the folder refuses everything.
  // Each process starts its counter at a place of its own (spread by a
  // multiplicative hash of its id; a forked child starts anew), so that
  // processes started together do not try the same names one after the
  // other.
  static std::once_flag fork_handler;
  std::call_once(fork_handler, [] { (void)::pthread_atfork(nullptr, nullptr, [] { g_counter_pid = 0; }); });
  if (g_counter_pid == 0) {
    g_counter_pid = ::getpid();
    g_counter = static_cast<uint16_t>(static_cast<uint32_t>(g_counter_pid) * 40503u);
  }
  for (int tries = 0; tries < 4 * 65536; ++tries) {
    const int64_t now = static_cast<int64_t>(std::floor(base::LocalNow() * 86400.0 + 1e-6));
    if (now != g_clock_second) {  // a new second, or the clock was set
      g_clock_second = now;
      g_stamp = now;
      g_used_in_stamp = 0;
    } else if (g_used_in_stamp >= 65536) {
      ++g_stamp;
      g_used_in_stamp = 0;
    }
    ++g_counter;  // wraps at 0x10000, 4 digits exactly
    ++g_used_in_stamp;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(g_counter));
    if (g_stamp_text_for != g_stamp) {
      FormatStamp(g_stamp, g_stamp_text);
      g_stamp_text_for = g_stamp;
    }
    std::string base_name = node + g_stamp_text + hex + std::string(tag) + std::string(extension);
    if (!base::IsPlainName(base_name)) {
      return base::MakeError(base::ErrorCode::kUnsafePath, "file name is not a plain name: " + base_name);
    }
    std::string name = dir + base_name;
    if (name.size() > kMaxPathBytes) {
      return base::MakeError(base::ErrorCode::kInvalidArgument, "file name longer than 255 bytes");
    }
    const int created = create(name);
    if (created > 0) return name;
    if (created < 0) {
      return base::MakeError(base::ErrorCode::kIo, "cannot create " + name + ": " + std::strerror(errno));
    }
  }
  return base::MakeError(base::ErrorCode::kIo, "no free file name in " + dir);
}

base::DateTime ParseSlashDate(std::string_view text) {
  std::string y = base::StrIndex(text, 0, '/');
  std::string m = base::StrIndex(text, 1, '/');
  std::string d = base::StrIndex(text, 2, '/');
  if (y.empty() || m.empty() || d.empty()) return 0;
  std::optional<base::DateTime> dt = base::EncodeDate(base::StrToNum(y), base::StrToNum(m), base::StrToNum(d));
  return dt ? *dt : 0;
}

std::string FormatSlashDate(bool zero_as_empty, base::DateTime date) {
  if (zero_as_empty && date == 0) return "";
  if (!std::isfinite(date) || std::fabs(date) > base::kMaxDayNumber) return "";
  base::DateParts p = base::DecodeDateTime(date);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d/%02d/%02d", p.year, p.month, p.day);
  return buf;
}

std::string DefaultHostName() {
  std::string name = TheConfig().ReadSettings([](const SettingsRecord& s) -> std::string {
    if (s.GetByte(kOffsetUseHostNames) == 0) return "";
    return base::Trim(FirstItem(s.GetText(settings_offset::kHostNames, 127)));
  });
  return name.empty() ? "localhost" : name;
}

// ---------------------------------------------------------------------------
// DNS-server test

namespace {

}  // namespace

std::string DNSProbeHostName() {
  std::optional<std::string> value = platform::RegistryReadString(platform::InstallationKey(), kDNSProbeHostValueName);
  std::string host = value ? base::Trim(*value) : std::string();
  return host.empty() ? std::string(kDefaultDNSProbeHost) : host;
}

bool ProbeDNSServer(std::string_view servers) {
  const std::string server = base::Trim(FirstItem(servers));
  if (server.empty()) return false;
  const int32_t timeout_seconds = std::max<int32_t>(
      1, TheConfig().ReadSettings([](const SettingsRecord& s) { return s.GetByte(settings_offset::kDNSTimeout); }));
  return Network().ProbeDNSServer(server, timeout_seconds, DNSProbeHostName());
}

// ---------------------------------------------------------------------------
// Anti-virus update notices

namespace {

std::mutex g_notice_mu;
std::string g_last_notice;  // guarded by g_notice_mu

}  // namespace

bool SendActiveUpdateNotice(std::string_view message_file) {
  {
    std::lock_guard lock(g_notice_mu);
    if (g_last_notice == message_file) return false;
    g_last_notice.assign(message_file);
  }
  base::Result<base::HeaderFieldValue> subject = base::ReadFileHeaderField(message_file, "Subject:");
  if (!subject || !subject->found || !base::StartsWithNoCase(base::DecodeHeader(subject->value), kActiveUpdateSubject)) {
    return false;
  }
  const bool delivered = Network().NotifyComponent(Component::kControl, kActiveUpdateWParam);
  WriteLog(static_cast<uint32_t>(::gettid()), 0, "SYSTEM",
           delivered ? "Active Update activated" : "Active Update could not be activated", 1);
  return delivered;
}

// ---------------------------------------------------------------------------

std::string LookupPairTable(std::string_view /*key*/) { return kProductText; }

std::string BuildFlagTerm(char flag, bool and_op, uint32_t open, bool with_operator, uint32_t close) {
  constexpr uint32_t kMaxRun = 1024;
  std::string out;
  if (with_operator) out += and_op ? '&' : '|';
  out.append(std::min(open, kMaxRun), '(');
  out += flag;
  out.append(std::min(close, kMaxRun), ')');
  return out;
}

namespace {

constexpr int kMaxFlagDepth = 256;

// Evaluates from `pos` up to the ")" that closes this level (depth > 0) or
// the end. Returns nullopt on an error; `pos` ends after the consumed text.
std::optional<char> EvalFlags(std::string_view s, size_t& pos, int depth, bool& stop);

std::optional<char> EvalOperand(std::string_view s, size_t& pos, int depth, bool& stop) {
  if (pos >= s.size()) return std::nullopt;
  char c = s[pos++];
  if (c == '(') {
    if (depth + 1 > kMaxFlagDepth) return std::nullopt;
    return EvalFlags(s, pos, depth + 1, stop);
  }
  if (c == ')' || c == '&' || c == '|') return std::nullopt;
  return c;
}

std::optional<char> EvalFlags(std::string_view s, size_t& pos, int depth, bool& stop) {
  char value = '\0';
  while (pos < s.size()) {
    char c = s[pos++];
    if (c == ')') {
      if (depth == 0) {
        stop = true;
        return value;
      }
      return value;
    }
    if (c == '&' || c == '|') {
      std::optional<char> rhs = EvalOperand(s, pos, depth, stop);
      if (!rhs) return std::nullopt;
      value = static_cast<char>(c == '&' ? (value & *rhs) : (value | *rhs));
    } else if (c == '(') {
      if (depth + 1 > kMaxFlagDepth) return std::nullopt;
      std::optional<char> group = EvalFlags(s, pos, depth + 1, stop);
      if (!group) return std::nullopt;
      value = *group;
    } else {
      value = c;
    }
    if (stop) return value;
  }
  if (depth > 0) return std::nullopt;  // unclosed group
  return value;
}

}  // namespace

char EvaluateFlagExpression(std::string_view text) {
  size_t pos = 0;
  bool stop = false;
  std::optional<char> v = EvalFlags(text, pos, 0, stop);
  return v ? *v : '\0';
}

}  // namespace store
