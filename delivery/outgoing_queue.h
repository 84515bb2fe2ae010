// outgoing_queue.h - handing messages for remote recipients to the SMTP
// component: envelope files in its queue folder, deferred delivery through
// the retry folder, the daily send counters, the sent-mail archive, and the
// requests that wake the SMTP and Control components.
//
// A queue file is a text with CR LF line ends: optional "LISTFILE=",
// "ENVID=", "RET=" and "Host: " lines, "From: " + sender, one "To: " line
// with the group's first recipient as it stood in the list, up to 100 more
// "To: " lines of bare recipients, then the message file (flat form)
// appended whole. It is written under a unique ".tm$" name, flushed, and
// renamed to ".tmp": the SMTP component only ever sees complete files.
//
//   delivery::Connection conn;  // sender, message_file, message_size, ...
//   bool all_written = delivery::QueueOutgoing(conn, "<a@example.net> NOTIFY=SUCCESS;<b@example.net>;");
//   std::string addr = "@relay.example:joe@example.net", host;
//   if (delivery::ParseSourceRoute(addr, host)) ...   // host "relay.example", addr "joe@example.net"
//   base::DateTime when = delivery::DeferredDeliveryTime(conn.message_file);  // 0: none
//
// Policies for the whole file:
// - Envelope lines never carry CR, LF or NUL: a sender or recipient holding
//   one is not written, and QueueOutgoing reports false. Nor does a
//   recipient line name anything but one mailbox: an item with a comma or
//   blank outside a quoted local part (IsEnvelopeMailbox) is not written
//   either, with the same result.
// - Crash safety: a kill at any moment leaves at most a ".tm$" file, never
//   a partial ".tmp". A file whose message could not be appended is
//   deleted and makes the result false. A ".tm$" file is held by an
//   exclusive flock of its writer from its creation until it is published;
//   one that nobody holds was left by a killed writer, and the queue scans
//   (RemoveQueueTemporaries, CountQueueFiles) remove it.
// - Names made by DeferredQueueName never replace a file: a clash takes the
//   next counter.
// - "limits.dat" of the sender's mailbox is read, changed and rewritten
//   whole (temporary file, rename) under an exclusive flock of the
//   mailbox folder, so threads and processes queueing for one sender lose
//   no count; the sums
//   saturate at their fields' maximum.
// - SRS rewriting of the sender and DomainKeys signing of the message are
//   done by the anti-spam code through the content checks
//   (content_checks.h: SrsRewrite, SignOutgoingMessage), as is the reading
//   back of SRS addresses that local delivery asks for (ReverseSrs); the
//   defaults leave sender and message as they are and read nothing back.
//   A signed copy is made once per call, appended to every queue file of
//   the call and deleted before the call returns; the caller's message
//   file is never changed.
// - Paths are stored ("\") or native; every file-system call goes through
//   base::NativePath. Any thread may call; nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/date_time.h"
#include "base/files/fd_io.h"
#include "delivery/connection.h"

namespace delivery {

// Recipients of one queue file after its first.
inline constexpr int kMaxExtraQueueRecipients = 100;
inline constexpr size_t kQueueItemCapacity = 255;

inline constexpr std::string_view kQueueTempExtension = ".tm$";
inline constexpr std::string_view kQueueExtension = ".tmp";
inline constexpr std::string_view kDialHeaderFileName = "dialheader.dat";
inline constexpr std::string_view kSentFolderName = "~sent";
inline constexpr std::string_view kOutgoingArchiveFolder = "outgoing";

// Writes one queue file per group of the ";" list `list` (items as local
// delivery writes them: "<address>" with an optional " NOTIFY=..." part,
// or a source route "<@host:address>"). With per-domain grouping (setting
// 41) a group is one item and up to 100 more of its domain; without, up to
// 101 items of any domains. Also: the sender's daily counters (a local
// sender with a send limit or setting 160), deferred delivery into the
// retry folder (setting 89 and a "Deferred-Delivery: " header), SRS
// (setting 318), DomainKeys signing of the first file (setting 317), the
// sent-mail archive (settings 153 and 323), the sender's statistics
// (setting 116), net::WM_WAKEUP (1536) to the SMTP component (always, also for an
// empty list) and the dial-up trigger (byte 3629 or setting 126).
// True when every file was written and published; false when one could not
// be created or completed (the others are still written) or a sender or
// recipient held CR, LF or NUL. A call past the work bound of the message
// that caused it (delivery_work.h) queues nothing and answers true.
bool QueueOutgoing(Connection& conn, std::string_view list);

// The time of the message's "Deferred-Delivery: " header: the weekday up to
// ", " dropped, then day, month name, year (below 1000: + 2000), hour,
// minute and second; the zone is ignored. 0 when the header is missing or
// does not read as such a date.
base::DateTime DeferredDeliveryTime(std::string_view message_file);

// The deferred name of the queue file `name`: in its own folder with
// `keep_folder`, else in the retry folder (created when missing); a
// "-<digits>_<digits>" segment this function added earlier is removed;
// then "-" + the DOS date-time of `delivery_time` (of now when it cannot be
// converted) in decimal and "_" + `counter` go before the extension. When
// that file exists, the counter steps on until a free name is found. The
// new name is reserved: an empty file of that name is created. True with
// `name` changed; false (name unchanged) when no file could be created.
bool DeferredQueueName(std::string& name, int counter, bool keep_folder, base::DateTime delivery_time);

// Reads a source route: `address` is normalised (no brackets, no NOTIFY
// part); when it begins with "@" and holds ":", `host` gets the first hop
// (brackets of an address literal removed) and `address` loses it. The
// separator is "," when the address holds one not preceded by a blank,
// else ":". True when a route was found: an empty hop or nothing after the
// separator is none.
bool ParseSourceRoute(std::string& address, std::string& host);

// Takes the next recipient for a group of `domain` out of `list` (the rest
// of QueueOutgoing's list): with `grouped`, the item holding "@" + `domain`
// followed by a blank, ";", ">" or the end (exact case); without, the next
// item. The item leaves the list with its ";" and is normalised to the bare
// address (ParseSourceRoute, host ignored). False when none is left.
bool NextQueueRecipient(std::string& list, std::string_view domain, bool grouped, std::string& address);

// Removes from the queue folder `folder` every ".tm$" file that no writer
// holds (its writer was killed) and the hidden temporaries of
// base::ReplaceFile whose process is gone. Files being written stay.
// Returns how many files were removed.
int RemoveQueueTemporaries(std::string_view folder);

// How old a working copy of the temporary folder must be before a start
// takes it for what a killed delivery left: no delivery still running in
// another process keeps one that long, except those that hold theirs
// (HoldWorkingCopy: a mailing list's distribution, which paces its remote
// members over days).
inline constexpr std::chrono::hours kStaleWorkingCopyAge{24};

// Whether the file name `name` has the form of the work files that
// store::UniqueFileName makes with ".tmp" (the node text, 14 digits, 4
// upper-case hexadecimal digits, ".tmp"), so that the sweep never takes
// another program's file from a shared temporary folder.
bool IsWorkingCopyName(std::string_view name);

// Removes from `folder` (stored or native form) the working copies
// (IsWorkingCopyName, regular files, links never followed) last changed at
// least kStaleWorkingCopyAge before now (base::CurrentClock) that no
// process holds (HoldWorkingCopy). Returns how many were removed.
int RemoveStaleWorkingCopies(std::string_view folder);

// Keeps the working copy `name` from RemoveStaleWorkingCopies for as long
// as the returned descriptor stays open (a shared flock on it). An empty
// descriptor when the file cannot be opened.
base::UniqueFd HoldWorkingCopy(std::string_view name);

// What killed writers of delivery left, cleared at the library's start:
// RemoveQueueTemporaries of the queue and retry folders, the hidden
// temporaries of gone processes and RemoveStaleWorkingCopies in the
// temporary folder, and RemoveMailTemporaries. Returns how many files were
// removed.
int RemoveLeftoverDeliveryFiles();

// Posts net::WM_CONNECTNOW (1290) to the Control component when `force`, when the queue and
// retry folders hold at least setting 104's count of ".tmp" files (when not
// 0), or, with setting 112, when DialHeaderMatch(`file_name`). True when it
// posted.
bool DialUpTrigger(std::string_view file_name, bool force);

// True when a header line of `file_name` (trimmed, compared in lower case,
// up to the empty line that ends the header) equals a line of the
// configuration folder's "dialheader.dat" (comments stripped, lower case).
// False when either file cannot be read.
bool DialHeaderMatch(std::string_view file_name);

// The number of "*.tmp" regular files in `folder`; 0 when it cannot be read.
// On the way, ".tm$" files that no writer holds are removed.
int CountQueueFiles(std::string_view folder);

// `name` with its extension (from the last "." of the file name) replaced
// by ".tmp"; ".tmp" appended when it has none.
std::string TmpFileName(std::string_view name);

}  // namespace delivery
