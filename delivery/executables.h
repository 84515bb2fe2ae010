// executables.h - executable accounts (account kind 2) and the program
// runner they share with program conditions: a program started with a
// command line, a filter plug-in, or a URL fetched over HTTP, each logged
// as "Executable <name> Success [<exit code>]" or "Executable <name>
// Failure" in the SMTP log.
//
//   int32_t code = 0;
//   bool ran = delivery::RunLoggedProgram("/opt/bin/check --file x.tmp", code);  // logs the outcome
//   bool fetched = delivery::CallAccountURL(conn, "http://127.0.0.1/hook?f=%%From_Email%%");
//   delivery::DeliverToExecutable(conn, account);   // run, then forward; always true
//
// Policies for the whole file:
// - Programs run without a shell (base::RunProcess: fork and exec of an
//   argument vector), so no text of a message ever becomes a command: a
//   value taken from the message or its envelope is one argument, byte for
//   byte (ExpandCommandLine), and a value holding "|" or NUL runs nothing.
// - Log lines never show a password: the logon part of a command line (the
//   text after "|", user;domain;password) is masked (MaskLogonPart), and
//   control bytes are logged as blanks so that no value can forge a line.
//   URL calls log no name at all.
// - Program and library names of accounts: absolute paths anywhere,
//   relative ones below the configuration folder (ResolveProgramPath).
// - A program is awaited without a time limit, on the delivering thread.
// - Thread-safe; nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/connection.h"
#include "store/accounts/account_record.h"

namespace delivery {

// Executable kinds (byte 1284 of the account record).
enum ExecutableKind : uint8_t {
  kExecutableProgram = 0,
  kExecutableStdcallPlugin = 1,
  kExecutableCdeclPlugin = 2,
  kExecutableURL = 3,
};

// Byte offsets of an executable account's fields.
namespace executable_offset {
inline constexpr uint32_t kPath = 516;           // text 255: program, library or URL head
inline constexpr uint32_t kParameters = 772;     // text 255: arguments or URL tail
inline constexpr uint32_t kForwardTo = 1028;     // text 255: ";" list
inline constexpr uint32_t kKind = 1284;          // byte: ExecutableKind
inline constexpr uint32_t kSubjectPrefix = 1285; // text 255
inline constexpr size_t kTextCapacity = 255;
}  // namespace executable_offset

// `command_line` with its logon part masked: everything after the first
// "|" becomes "***". A line without "|" comes back unchanged.
std::string MaskLogonPart(std::string_view command_line);

// Writes the outcome line into the SMTP log (kind 0, source "SYSTEM",
// class 1, the calling thread's id), at most 255 bytes: "Executable <name> Success [<exit code as
// unsigned 32-bit decimal>]" when `ok`, else "Executable <name> Failure".
// `name` is trimmed, its logon part masked and its control bytes blanked.
void LogExecutableOutcome(std::string_view name, bool ok, uint32_t exit_code);

// Runs `command_line` (base::RunProcess, waiting without a time limit) and
// logs the outcome with the command line as the name. True when the
// program started and ended; `exit_code` is then its exit code. False,
// with `exit_code` -1, when it could not be started.
bool RunLoggedProgram(std::string_view command_line, int32_t& exit_code);

// Expands `url` for the message of `conn` with every inserted value
// URL-encoded, fetches it (net::HTTPDownloadToFile) and deletes the
// fetched document at once. True when a document came back. Logs nothing.
bool CallAccountURL(Connection& conn, std::string_view url);

// Runs the account's program (kind 0), plug-in (kinds 1 and 2: the
// plug-in's answer is not used) or URL (kind 3) for the message of `conn`
// and logs the outcome (the URL kind and unknown kinds with an empty
// name; unknown kinds always fail). A kind 0 command line is the resolved
// program, a blank and the expanded parameters (ExpandCommandLine).
void RunAccountExecutable(Connection& conn, const store::UserRecord& account);

// Delivery to an executable account. With a subject prefix (byte 1285,
// trimmed, not empty) a message whose decoded subject does not begin with
// the prefix as stored (case counts) is left alone; otherwise the program
// sees a copy of the message whose subject lacks the prefix and the blanks
// after it. Then the account's program runs, the message goes to the
// forward list (byte 1028) whatever the program did, and the copy is
// deleted, conn.message_file naming the original again. Always true.
bool DeliverToExecutable(Connection& conn, const store::UserRecord& account);

}  // namespace delivery
