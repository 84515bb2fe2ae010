// apictl_commands.h - apictl's one table of commands, its exit codes and
// its output rules.
//
// Every command has one row: the group word ("domain"), the verb ("add",
// "" for a command of one word), its arguments, a one-line summary, the
// long help with an example, and how it runs (through the loaded library,
// in apictl's own process, or by talking to the running components). The
// usage, `apictl help`, `apictl help COMMAND`, `COMMAND --help` and the
// manual page (`apictl --man`, installed as apictl.1) and the bash
// completion (`apictl --completion`) are all made from it; the completion
// asks apictl for the installation's names (`apictl --complete domains`,
// `accounts DOMAIN`, `groups`, `settings SCOPE`).
//
//   const apictl::Command* c = apictl::FindCommand("accounts", "passwd");
//   apictl::PrintCommandHelp(stdout, *c);
//
// Output: data on stdout (text, or one JSON document with --json);
// errors, counts and progress on stderr (Error() prints "apictl: ..." and
// returns the exit code to give).
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace apictl {

// Exit codes. The checks (virus-scan, spam-check) answer with kExitOk for
// a clean message, kExitFound when they found a virus or spam, and
// kExitNotJudged when they could not judge (no rule file loaded, no
// scanner could run, the message file missing): never success for a check
// that did not run.
inline constexpr int kExitOk = 0;         // done; a check: clean
inline constexpr int kExitFailed = 1;     // the operation failed (the reason on stderr)
inline constexpr int kExitUsage = 2;      // wrong command line or value; nothing was changed
inline constexpr int kExitFound = 3;      // a check found a virus or spam
inline constexpr int kExitNotJudged = 4;  // a check could not judge the message

// How a command runs.
enum class Runs {
  kLibrary,     // through libapi.so, loaded with dlopen
  kInProcess,   // the library's code in apictl's process (needs --install)
  kComponent,   // talks to a running component through the run folder
  kStandalone,  // needs neither (tables, package files)
};

struct Command {
  std::string_view group;    // the command word
  std::string_view verb;     // "" for a command of one word
  std::string_view args;     // e.g. "DOMAIN ALIAS SETTING VALUE"
  std::string_view summary;  // one line
  std::string_view help;     // the long help: what it does, what it prints, exit codes
  std::string_view example;  // one command line
  Runs runs;
  bool lists = false;  // lists or shows data: takes --json
};

// Every command, in the order of the usage.
std::span<const Command> Commands();

// The row of `group` `verb` (verb "" for one-word commands), or nullptr.
const Command* FindCommand(std::string_view group, std::string_view verb);
// True when `word` is the group word of some row.
bool IsGroup(std::string_view word);
// True when `group` has rows with a verb ("domain", "accounts", ...).
bool HasVerbs(std::string_view group);

// The program's version text ("apictl 1.2.0").
std::string VersionText();

// The short usage (every command's line) to `out`.
void PrintUsage(std::FILE* out);
// The long help of one row, or of every row of a group.
void PrintCommandHelp(std::FILE* out, const Command& c);
void PrintGroupHelp(std::FILE* out, std::string_view group);
// The manual page apictl(1) in troff (man) form.
void PrintManual(std::FILE* out);
// A bash completion script of the commands and their verbs.
void PrintCompletion(std::FILE* out);

// --json is in force: commands that list or show add one document each
// instead of printing text; main prints them as one document at the end.
extern bool g_json_output;
void AddJsonDocument(std::string doc);
const std::vector<std::string>& JsonDocuments();

// A secret from a prompt on the terminal (asked twice, echo off) or the
// first line of stdin (CR LF or LF ended); nullopt with a message on stderr
// when there is none, it is empty or the two entries differ.
std::optional<std::string> ReadSecretLine(const std::string& what);

// Prints "apictl: MESSAGE" on stderr and returns `code`.
int Error(int code, const std::string& message);

// What the loaded library noted about its last call (MsHostLastFailure of
// include/mshost.h): why a change was not stored, or why a stored file was
// not read whole, with the file and the system's words.
enum class LibraryNote { kNotStored = 1, kNotRead = 2 };
// Binds the library's MsHostLastFailure (a library without it notes nothing).
void BindLibraryNotes(void* library_handle);
// The note of `kind` after the last export call; "" when there is none.
std::string LibraryFailure(LibraryNote kind);
// A change the library did not make: "apictl: WHAT: not stored: REASON" on
// stderr, REASON the library's note or, when it noted nothing, `otherwise`;
// returns kExitFailed.
int NotStored(const std::string& what, const std::string& otherwise);
// After a call that read stored files: when the library could not read one
// whole, "apictl: WHAT: REASON" on stderr and kExitFailed; else kExitOk.
int CheckRead(const std::string& what);

// A JSON string literal of `text` (UTF-8 passed through, control bytes
// escaped; a byte that is not UTF-8 becomes U+FFFD).
std::string JsonString(std::string_view text);

// `text` in double quotes for people: quote, backslash and every byte below
// 32 or 127 escaped (\n, \r, \t, else \xHH); other bytes as they are.
std::string QuotedText(std::string_view text);

}  // namespace apictl
