// executables.cpp - executable accounts and the logged program runner.
#include "delivery/executables.h"

#include <unistd.h>

#include "base/ascii.h"
#include "base/files/paths.h"
#include "base/files/process.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "delivery/filter_plugins.h"
#include "delivery/local_delivery.h"
#include "delivery/templates.h"
#include "net/http_client.h"
#include "store/log/log.h"

namespace delivery {

namespace {

constexpr size_t kLogTextCapacity = 255;
constexpr uint8_t kSmtpLog = 0;
constexpr int16_t kShowNormal = 5;

std::string AccountText(const store::UserRecord& account, uint32_t offset) {
  return account.GetText(offset, executable_offset::kTextCapacity);
}

}  // namespace

// Cutting at the first bar also hides whatever follows a second one: "/bin/run|u;d;p|more" becomes
// "/bin/run|***".
std::string MaskLogonPart(std::string_view command_line) {
  const size_t bar = command_line.find('|');
  if (bar == std::string_view::npos) return std::string(command_line);
  return std::string(command_line.substr(0, bar + 1)) + "***";
}

// Masking comes before the cut to 255 bytes. The cut applies to the whole line, so a very long
// name can push the outcome and exit code out of it.
void LogExecutableOutcome(std::string_view name, bool ok, uint32_t exit_code) {
  std::string shown = MaskLogonPart(base::Trim(name));
  for (char& c : shown) {
    // Without the unsigned cast, UTF-8 bytes from 128 up could be negative where char is signed,
    // and would be blanked as control bytes.
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  }
  std::string text = "Executable " + shown;
  text += ok ? " Success [" + std::to_string(exit_code) + "]" : std::string(" Failure");
  store::WriteLog(static_cast<uint32_t>(::gettid()), kSmtpLog, "SYSTEM", base::Utf8Cut(text, kLogTextCapacity), 1);
}

// The code is set to -1 first, so a caller never sees a stale value after a failed start. The
// failure line shows no code.
bool RunLoggedProgram(std::string_view command_line, int32_t& exit_code) {
  exit_code = -1;
  const bool ok = base::RunProcess(command_line, exit_code, kShowNormal, base::kWaitForever);
  LogExecutableOutcome(command_line, ok, static_cast<uint32_t>(exit_code));
  return ok;
}

// The document's content is not used; that one came back is the whole result, so the file is
// removed straight away.
bool CallAccountURL(Connection& conn, std::string_view url) {
  const std::string expanded = ExpandVariables(conn, url, false, true);
  std::string file;
  if (!net::HTTPDownloadToFile(expanded, false, "", "", 0, "", file) || file.empty()) return false;
  (void)::unlink(base::NativePath(file).c_str());
  return true;
}

void RunAccountExecutable(Connection& conn, const store::UserRecord& account) {
  const uint8_t kind = account.GetByte(executable_offset::kKind);
  const std::string path = AccountText(account, executable_offset::kPath);
  const std::string params = AccountText(account, executable_offset::kParameters);
  switch (kind) {
    case kExecutableProgram: {
      const std::string program = ResolveProgramPath(path);
      // Without a program nothing runs: the first parameter must never
      // take its place.
      std::optional<std::string> line;
      if (!program.empty()) line = ExpandCommandLine(conn, program, params, false);
      // Covers both an unresolved program and a refused expansion. The log gets the unexpanded
      // parameters, so no value from the message is written here.
      if (!line) {
        LogExecutableOutcome((program.empty() ? path : program) + " " + params, false, 0);
        return;
      }
      int32_t code = -1;
      (void)RunLoggedProgram(*line, code);
      return;
    }
    case kExecutableStdcallPlugin:
    case kExecutableCdeclPlugin: {
      const std::string library = ResolveProgramPath(path);
      bool accepted = false;
      // A library that does not resolve is tried under its stored name, unlike a program. The
      // plug-in's answer in accepted is dropped.
      const bool ok = CallFilterDll(conn, library.empty() ? path : library, kind == kExecutableCdeclPlugin, accepted);
      LogExecutableOutcome(library.empty() ? path : library, ok, 0);
      return;
    }
    case kExecutableURL:
      LogExecutableOutcome("", CallAccountURL(conn, path + params), 0);
      return;
    default:
      LogExecutableOutcome("", false, 0);
      return;
  }
}

bool DeliverToExecutable(Connection& conn, const store::UserRecord& account) {
  const std::string prefix = AccountText(account, executable_offset::kSubjectPrefix);
  std::string original;
  bool rewritten = false;
  if (!base::Trim(prefix).empty()) {
    const std::string subject = base::DecodeHeader(base::GetFileHeader(conn.message_file, "Subject: "));
    // The trimmed prefix only decides whether there is a gate; the comparison uses it as stored,
    // blanks included. A subject shorter than the prefix compares unequal, and the message is then
    // neither run nor forwarded.
    if (subject.compare(0, prefix.size(), prefix) != 0) return true;
    original = conn.message_file;
    const std::string rest = base::TrimWS(std::string_view(subject).substr(prefix.size()));
    // The name check keeps the cleanup below from deleting the original when no separate copy was
    // made.
    rewritten = SetMessageHeader(conn, "Subject: ", base::Utf8Cut(rest, executable_offset::kTextCapacity), false,
                                 false) &&
                conn.message_file != original;
  }
  RunAccountExecutable(conn, account);
  // Must run before the copy is deleted, since forwards send the file that conn.message_file names
  // at this point.
  ForwardToAddresses(conn, base::Utf8Cut(base::Trim(AccountText(account, executable_offset::kForwardTo)),
                                         executable_offset::kTextCapacity));
  if (rewritten) {
    (void)::unlink(base::NativePath(conn.message_file).c_str());
    conn.message_file = original;
  }
  return true;
}

}  // namespace delivery
