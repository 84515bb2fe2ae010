// mailbox_names.h - mailbox paths, unique work-file names, slash dates and
// small shared helpers of the configuration store.
//
// The default mailbox folder of a new account, the characters a mailbox
// name may hold, collision-free names for work and queue files, the
// "yyyy/mm/dd" texts of the statistics and responder settings, the greeting
// host name, the DNS-server test of the management interface, the trigger
// of the anti-virus update by a delivered notice, the product text of
// generated headers and the one-character flag expressions that content
// filters combine.
//
//   auto box = store::DefaultMailboxPath("example.com", "john;j.doe");   // "example.com\john\"
//   if (!box) return box.error();
//   auto dir = store::MailboxFolder(mail_root, *box);       // native, confined below mail_root
//   auto work = store::UniqueFileName(queue_folder, ".tmp");  // file now exists, empty
//   base::DateTime d = store::ParseSlashDate("2004/2/1");   // FormatSlashDate(false, d) == "2004/02/01"
//   bool dns_ok = store::ProbeDNSServer("192.0.2.53;192.0.2.54");   // asks only the first
//
// Policies: texts are UTF-8 bytes and are cut only between characters.
// Every path built from an alias, a domain, a mailbox path or a folder item
// is checked component by component (base::IsPlainName): "..", ".", empty
// components, absolute paths and NUL bytes are refused with kUnsafePath, so
// no such name reaches a file outside the mailbox root. "Now" is
// base::LocalNow() (the injectable clock); settings and the node text come
// from store::TheConfig(). All functions are thread-safe and never throw.
// ProbeDNSServer blocks for at most the DNS time-out; SendActiveUpdateNotice
// for the read of one header and one component request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/date_time.h"
#include "base/result.h"

namespace store {

// The name without the characters '"', '*', '/', ':', '<', '>', '?' and '|'.
// Every other byte stays, control bytes and bytes above 126 included.
std::string SanitizeMailboxName(std::string_view name);

// The mailbox path, relative to the mail folder, of a new account of
// `domain` whose alias list is `alias` (";"-separated; its first item is the
// account's folder). D is the path delimiter of the settings ("\" unless the
// byte holds "/"). With setting 303 on and setting 304 = n > 0 the first n
// characters of the first alias and D come before the alias. The text
// domain + D + prefix + alias + D is cut to 255 bytes (between characters)
// and passed through SanitizeMailboxName.
// Success: that text. kUnsafePath when the first alias holds "\" (or the
// delimiter "/"): such a name would give a folder inside another account's
// ("john\inbox"); and when, after sanitising, the path is absolute or has
// a component that is not a plain name (an empty domain or alias, "." or
// "..", a NUL byte).
base::Result<std::string> DefaultMailboxPath(std::string_view domain, std::string_view alias);

// The native folder of the mailbox path `mailbox_path` (a record's file
// field, "\" or "/" separated, one trailing separator allowed) below the
// native `mail_root`, without a trailing "/".
// Success: the joined path. kUnsafePath for an empty or absolute path or a
// component that is not a plain name.
base::Result<std::string> MailboxFolder(std::string_view mail_root, std::string_view mailbox_path);

// The native path of `item` (a folder or file below the mailbox, possibly
// several components) of the mailbox `mailbox_path` below `mail_root`.
// Success: the joined path. kUnsafePath when either part is empty, absolute
// or has a component that is not a plain name.
base::Result<std::string> MailboxItemPath(std::string_view mail_root, std::string_view mailbox_path,
                                          std::string_view item);

// Creates a new, empty file in `folder` (stored or native form; created
// with its missing parents; a separator is added when it has none) and
// returns its name: folder + the trimmed node text + local time
// "yyyymmddhhnnss" + a counter of 4 upper-case hexadecimal digits +
// `extension`. The file is created exclusively (O_CREAT|O_EXCL); a name that
// exists already, made by another thread or process, steps the counter on.
// Each process starts its counter at a place of its own.
// When all 65536 counter values of one second are used, the time part moves
// on by a second, so names never repeat however many are asked for.
// Success: the name in the form of `folder` (the file exists, mode 0600).
// kUnsafePath when node text + time + counter + extension is not a plain
// file name; kInvalidArgument when `folder` is empty or the name would
// exceed 255 bytes; kIo when the folder cannot be made or the file cannot be
// created. No file is left behind on failure.
base::Result<std::string> UniqueFileName(std::string_view folder, std::string_view extension);

// The temporary files of a run that a killed one may leave: while a
// TempFileTag lives on a thread, every file that UniqueFileName and
// UniqueFileNameFor make on that thread directly in `folder` (stored or
// native form) gets `tag` before its extension, whatever step makes it, so
// that the next run finds and removes what a killed one left (a download's
// delivery: net/mailbox_client.h). One with an empty tag lifts an outer
// one for its lifetime (a file handed to a thread that outlives the run).
// Nested objects end in the reverse order of their making.
class TempFileTag {
 public:
  TempFileTag(std::string_view folder, std::string_view tag);
  ~TempFileTag();
  TempFileTag(const TempFileTag&) = delete;
  TempFileTag& operator=(const TempFileTag&) = delete;
  // The tag for a new file in the folder `dir` (native form, ending with a
  // separator) on this thread; "" when none applies.
  static std::string_view For(std::string_view dir);

 private:
  std::string folder_;  // native, with a trailing "/"
  std::string tag_;
  const TempFileTag* outer_;
};

// UniqueFileName with the exclusive creation done by `create`, called with
// each candidate name (in the form of `folder`) under the same lock: it
// returns 1 when it created the file under that name, 0 when the name is
// taken (the next is tried), -1 on any other failure (kIo, errno from it).
// Lets a writer link a complete file in under a unique name, so a reader
// never sees a partial one. Without `make_folder` the caller holds
// `folder` open already and it is neither looked up nor made.
base::Result<std::string> UniqueFileNameFor(std::string_view folder, std::string_view extension,
                                            const std::function<int(const std::string&)>& create,
                                            bool make_folder = true);

// The date of "year/month/day" (each part trimmed and read as a decimal
// number). Success: the day number (whole days). 0 when the text does not
// name a valid calendar date (missing part, month 13, 30 February, ...).
base::DateTime ParseSlashDate(std::string_view text);

// "year/mm/dd": the year in as many digits as it has, month and day in two.
// "" when `date` is 0 and `zero_as_empty`, and when `date` is not a number
// or lies past the last representable day.
std::string FormatSlashDate(bool zero_as_empty, base::DateTime date);

// The first ";" item of the host names (setting 39), trimmed, when setting
// 70 is on and that item is not empty; otherwise "localhost".
std::string DefaultHostName();

// The name whose MX records ProbeDNSServer asks for: the registry value
// "DNSProbeHost" under the installation key (trimmed) when it is set and not
// empty, else kDefaultDNSProbeHost.
inline constexpr std::string_view kDNSProbeHostValueName = "DNSProbeHost";
inline constexpr std::string_view kDefaultDNSProbeHost = "gmail.com";
std::string DNSProbeHostName();

// Whether the first ";" item of `servers` (an address, "address:port",
// "[v6]:port" or a host name) answers an MX query for DNSProbeHostName():
// one query, waiting at most the DNS time-out of setting 72 (below 1 second
// counts as 1), no cache. True when a reply came with response code 0 and
// at least one answer record. False for an empty first item, no reply in
// time, an error code (a name error, say) or an empty answer. The other
// items of the list are never asked.
bool ProbeDNSServer(std::string_view servers);

// The subject prefix of the anti-virus update notices (compared without
// ASCII letter case) and the request that starts the update.
inline constexpr std::string_view kActiveUpdateSubject = "Antivirus Active Update";
inline constexpr uint32_t kActiveUpdateWParam = 3;

// Called for each delivered message file: when the message's "Subject:"
// field (read from its header, unfolded, encoded words decoded) starts with
// kActiveUpdateSubject, asks the Control component to start the anti-virus
// update (NotifyService: WM_SERVERCOMMAND, wParam 3, lParam 0) and logs
// "Active Update activated" or "Active Update could not be activated" (log
// kind 0, source "SYSTEM", class 1, the calling thread's id).
// Returns whether the request was delivered. False at once, doing nothing,
// when `message_file` equals the name of the previous call (the same notice
// never starts the update twice in a row); false for other subjects and for
// files that cannot be read. The header is read by ReadFileHeaderField
// (base/text/message_header.h): up to its empty line or the header bound
// (base::HeaderLimits: 65 536 lines, 1 MiB), whichever comes first; folded
// lines keep their folding blank.
// Thread-safe: the remembered name is guarded, so of concurrent calls with
// the same new name exactly one goes on.
bool SendActiveUpdateNotice(std::string_view message_file);

// The product name and version of generated headers, whatever `key` is.
std::string LookupPairTable(std::string_view key);

// One piece of a flag expression: the operator ("&" when `and_op`, else
// "|") when `with_operator`, `open` times "(", `flag`, `close` times ")".
// Counts are capped at 1024 each.
std::string BuildFlagTerm(char flag, bool and_op, uint32_t open, bool with_operator, uint32_t close);

// Evaluates a flag expression left to right on the characters' codes: a
// plain character becomes the value; "&" / "|" combine the value with the
// next operand (a character or a parenthesised group) by bitwise AND / OR,
// with no precedence; "(...)" is a group. A ")" without "(" at the outer
// level ends the evaluation with the value so far.
// Success: the resulting character; '\0' for an empty text and for an
// error (an operator without operand, an unclosed group, nesting deeper
// than 256 levels).
char EvaluateFlagExpression(std::string_view text);

}  // namespace store
