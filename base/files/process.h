// process.h - running programs: wait with a time limit, capture their output,
// run them under another account, start them detached.
//
// A command line is never handed to a shell. It is split into an argument
// vector by the Windows command-line rules (see SplitCommandLine) and
// executed directly; a program name without "/" is searched in PATH. The
// program starts in a process group of its own, so a time-out can end it
// together with everything it started.
//
//   int32_t code;
//   if (RunProcess("/usr/bin/convert \"a b.png\" out.png", code, 0, 30000) && code == 0) ...
//   uint32_t status; std::string out;
//   RunProcessCapture("/usr/sbin/postqueue -p", status, 0, out);
//   RunProcess("/opt/tool --run|backup;;secret", code, 0, kWaitForever);  // as user "backup"
//
// Policies for the whole file:
// - Credentials: a command line of the form "command|user;domain;password"
//   runs the command as `user` after the logon check (PAM service
//   kDefaultPamService, see PamLogon) accepted the password. The domain item is
//   ignored. Switching the account needs root: a process that does not run
//   as root starts nothing for such a line and fails.
// - The child gets the host's environment and current folder, standard
//   input from /dev/null, and no open descriptors besides 0, 1 and 2;
//   signal dispositions and the signal mask are reset to the defaults.
// - Exit codes: the exit status for a normal end; 128 + the signal number
//   for a program ended by a signal.
// - No zombie is left: every started child is reaped before a call returns.
//   Only the started child is waited for; other children of the host are
//   not touched.
// - Thread-safe. The logon check can be replaced (SetLogonCheck) for tests;
//   replace it before starting threads that run programs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

// A TimeoutMs of this value waits without limit.
inline constexpr uint32_t kWaitForever = 4294967295u;

// Splits a command line into its arguments by the Windows rules:
// - blanks and TABs outside double quotes separate arguments;
// - the first argument (the program) runs to the next blank, or, when it
//   starts with '"', to the next '"'; backslashes in it are taken as they
//   are (a program in the stored "\" form is turned into a native path by
//   the callers below, not here);
// - in later arguments a '"' starts or ends a quoted part, and "" inside a
//   quoted part gives one '"'; 2n backslashes before a '"' give n
//   backslashes and the quote keeps its meaning, 2n+1 backslashes before a
//   '"' give n backslashes and a literal '"'; other backslashes are literal.
// An empty or all-blank line gives an empty vector.
std::vector<std::string> SplitCommandLine(std::string_view command_line);

// One part of a command line being put together from an administrator's
// text and values: a text part is read by the rules of SplitCommandLine; a
// literal part is characters of an argument, byte for byte.
struct CommandLinePart {
  std::string_view text;
  bool literal = false;
};

// The arguments SplitCommandLine gives for the text parts of `parts` read
// as one line, where each literal part stands as an opaque word inside it:
// its bytes join the argument being read (starting one where none is, so
// an empty literal still makes an argument), and no blank, quote or
// backslash in it has a meaning. The rules never look across a literal:
// backslashes right before one are plain characters, and a '"' on either
// side of one is a quote of its own, never half of a "" pair. Adjacent
// text parts are read as one text. So the number of arguments and every
// byte the text parts give depend on the text parts alone.
// nullopt when a literal part would be part of the program name (the
// first argument); an empty vector when the parts hold only blanks.
std::optional<std::vector<std::string>> SplitCommandLineParts(std::span<const CommandLinePart> parts);

// The command line that SplitCommandLine splits back into exactly `args`:
// the program between quotes when it holds a blank or TAB or is empty,
// every other argument as it is when it holds no blank, TAB or quote, else
// quoted with its backslashes and quotes escaped. "" for an empty vector.
// nullopt when an argument holds a NUL byte or the program a '"' (no line
// gives such a program).
std::optional<std::string> JoinCommandLine(const std::vector<std::string>& args);

// Starts the program of `cmd_line` and waits for it at most `timeout_ms`
// milliseconds (kWaitForever: no limit). `show_window` is accepted for
// compatibility and ignored.
// Returns true when the program was started; `exit_code` is then its exit
// code, or -1 when the time limit ran out (the program and its whole
// process group were killed and reaped). Returns false, with `exit_code`
// -1, when nothing was started: an empty command, a program that cannot be
// executed, rejected credentials or credentials given to a process that
// does not run as root, or a failing fork/pipe.
bool RunProcess(std::string_view cmd_line, int32_t& exit_code, int16_t show_window, uint32_t timeout_ms);

// As RunProcess for an argument vector taken as it is: `args[0]` is the
// program (turned into a native path; a name without "/" is searched in
// PATH), every later element reaches the program as one argument, byte for
// byte. No text of it is split, quoted or read as credentials, so a
// file name that holds blanks, quotes, "|", ";" or "$(...)" stays one
// plain argument. Its standard input, output and error are /dev/null:
// what it prints never reaches the host's own output. Returns as
// RunProcess: false (exit_code -1) when nothing was started (an empty
// vector or program name, an argument holding a NUL byte, a program that
// cannot be executed); else true with the exit code, or -1 when the time
// limit ran out and the process group was killed.
bool RunProcessArgs(const std::vector<std::string>& args, int32_t& exit_code, uint32_t timeout_ms);

// Starts the program of `cmd_line` with its standard output and standard
// error both writing into one pipe, standard input /dev/null, and reads the
// pipe in chunks of 2048 bytes until every writer has closed it (there is
// no time limit). The credentials form works as for RunProcess.
// Returns true when the program was started: `output` holds all bytes
// written, in the order written, and `exit_code` its exit code. A program
// that closes its output but has not ended within two seconds after that is
// killed with its process group, and `exit_code` is then 128 + SIGKILL.
// Returns false when nothing was started; `output` is then "" and
// `exit_code` 0.
bool RunProcessCapture(std::string_view cmd_line, uint32_t& exit_code, int16_t show_window, std::string& output);

// Starts `program` with the arguments `params` (split as the arguments after
// the program in SplitCommandLine) in `directory` ("" = the host's current
// folder), detached: in a new session, not a child of the host, standard
// input, output and error on /dev/null. `program` and `directory` may be in
// the stored "\" form. The host does not wait for the program.
// Returns success when the program was executed; kInvalidArgument for an
// empty program, kIo when the folder cannot be entered, the program cannot
// be executed or the fork fails.
Status StartDetached(std::string_view program, std::string_view params, std::string_view directory);

// The logon check: true when `password` is accepted for `user`.
using LogonCheck = std::function<bool(std::string_view user, std::string_view password)>;

// The PAM service of the logons that name none: its policy is
// /etc/pam.d/mailsuite (PAM uses its "other" policy when that file does not
// exist).
inline constexpr std::string_view kDefaultPamService = "mailsuite";

// PAM authentication of `user` with `password` under the PAM service
// `service`, followed by the PAM account check (expired or locked accounts
// fail). Logons run one at a time in the process (not every PAM module is
// thread-safe); the password copy is wiped afterwards.
// False for a `service` that is not a plain name (empty, "." or "..",
// holding "/", "\" or NUL: it names a policy file), an empty user, a user
// or password holding a NUL byte, and on every PAM failure.
bool PamLogonAs(std::string_view service, std::string_view user, std::string_view password);

// The default check: PamLogonAs(kDefaultPamService, user, password).
bool PamLogon(std::string_view user, std::string_view password);

// Replaces the logon check used by CheckLogon, RunProcess and
// RunProcessCapture; an empty `check` restores PamLogon. Returns the check
// that was in force before.
LogonCheck SetLogonCheck(LogonCheck check);

// Runs the logon check in force.
bool CheckLogon(std::string_view user, std::string_view password);

// As CheckLogon for a logon with its own PAM service: a check installed
// with SetLogonCheck is run as it is (`service` is then not used);
// otherwise PamLogonAs(service, user, password).
bool CheckLogonAs(std::string_view service, std::string_view user, std::string_view password);

}  // namespace base
