// user_stats.h - the daily traffic counters of the mailboxes and the
// statistics report over them.
//
// Every mailbox folder keeps "userstat.dat": one 32-byte record per day
// (the day number as a little-endian double without time part, then six
// little-endian int32 counters: received, sent and sent-out messages,
// received, sent and sent-out bytes). Message delivery adds to today's
// record; the first addition of a new year moves the file into the
// folder's "~stat" subfolder as "<year>.dat" (four digits) and starts a new
// one. The report sums the files of every selected account over a range of
// days into a comma-separated text file.
//
//   store::UserStatIncrements inc;
//   inc.received = 1;
//   inc.received_bytes = 5120;
//   store::UpdateUserStatistics(account, inc);       // today's record += inc
//   store::UpdateMailboxStatistics(account, inc, 1); // the same, and last received := now
//   store::ExportUserStatistics("2009/01/01", "2009/12/31", "*.example.com;ann@b.test",
//                               "/var/tmp/report.csv", 0);
//
// Policies for the whole file:
// - "Today" is base::LocalNow() (the injectable clock), local time. Paths:
//   the mailbox folder is MailboxPath of the account's MailboxFolder field
//   (confined below the mail folder); a field that is empty or would leave
//   the mail folder means nothing is read or written. Files are opened
//   without following a symbolic link at their last component.
// - A file whose size is not a multiple of 32 bytes counts its whole
//   records only; a new record is written at the next 32-byte boundary.
// - Concurrency: every change of a mailbox's statistics (adding, the year
//   rollover, a last-activity time) holds the mailbox's statistics hold
//   (store::StatisticsHold, quotas.h: the flock of the mailbox folder)
//   exclusive across read, modify and write; the report reads a mailbox's
//   counters and times under one shared hold, as one state. Increments and
//   times from any number of threads and processes are all kept. All
//   functions may be called from any thread; nothing throws.
// - Texts of the report are UTF-8 bytes; lines end with CR LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/accounts/account_record.h"

namespace store {

// One day's record: the day number at 0, the six counters from 8 on.
inline constexpr size_t kUserDailyStatsSize = 32;
inline constexpr std::string_view kUserStatFileName = "userstat.dat";
// Subfolder of the mailbox folder holding the yearly files "<yyyy>.dat".
inline constexpr std::string_view kUserStatYearFolder = "~stat";

// The amounts delivery adds, in the order of the record's counters.
struct UserStatIncrements {
  int32_t received = 0, sent = 0, sent_out = 0, received_bytes = 0, sent_bytes = 0, sent_out_bytes = 0;
};

// Adds `increments` to today's record of the account's "userstat.dat"
// (created when missing; the mailbox folder itself must exist). When the
// last whole record is for today it is rewritten with the sums; otherwise a
// new record for today is appended. When the last record's year is not this
// year, the file first moves to "~stat/<that year>.dat" (folder created as
// needed); an existing year file is never overwritten: the old records are
// appended to it and "userstat.dat" is removed. When the move fails the
// file stays as it is and the new record is appended to it. A counter that
// would pass the int32 range stops at its limit.
// Returns true when the record was written; false (nothing changed) for an
// account without a usable mailbox folder, a file that cannot be opened,
// locked, read or written.
bool UpdateUserStatistics(const UserRecord& record, const UserStatIncrements& increments);
// The same for the mailbox folder open as `mailbox_dir` (not taken over;
// see store::StatisticsHold): no path to it is looked up again, and
// "~stat" is opened beneath it without following a link.
bool UpdateUserStatistics(int mailbox_dir, const UserStatIncrements& increments);

// UpdateUserStatistics and, with `access_slot` 0, 1 or 2, TouchUserAccess
// of that slot (quotas.h), under one exclusive hold of the mailbox's
// statistics lock: a reader sees both changes or neither, and the two
// files cost one lock. An `access_slot` outside 0..2 touches no time (and
// makes no "useraccess.dat"). True when everything asked was written; each
// file is changed or left as its own function says.
bool UpdateMailboxStatistics(const UserRecord& record, const UserStatIncrements& increments, int access_slot);
bool UpdateMailboxStatistics(int mailbox_dir, const UserStatIncrements& increments, int access_slot);

// Writes the statistics report to `out_file` (the caller's path, stored or
// native form; the folder must exist). `from` and `to` are "yyyy/m/d"
// texts (store::ParseSlashDate; an invalid text counts as day 0); a record
// counts when its day lies in from..to, inclusive. The files read for an
// account are its "userstat.dat" and every yearly file from the year of
// `from` to the year of `to`.
//
// `filter`: empty or "*" (blanks around it ignored) selects every domain
// and account; otherwise ";"-separated items, each trimmed, lower-cased,
// one leading "@" dropped. An item without "@" is a wildcard pattern of the
// domain name (base::MatchWildcard); "alias@pattern" selects the accounts
// of the matching domains that have the alias (IsAliasMemberOf: a group
// their list names holds the alias or its address). Any matching item
// selects.
//
// Lines: the header; one per selected user account (kind 0) of every
// domain, in table and file order; with an empty filter a "-,-" line from
// the files in the mail folder itself; last a "*,*" line with the sums of
// all lines, the latest of each activity time and the summed mailbox
// counts. Columns: domain, alias (the account's first alias), received
// messages, received amount, sent messages, sent amount, sent-out messages,
// sent-out amount, last sent, last received, last login ("yyyy/mm/dd
// hh:nn:ss", empty when 0), messages in the mailbox and their size.
// Amounts are kilobytes: the byte sum divided by 1024, rounded down (the
// "*" line divides its byte sums). A domain or alias holding ",", '"', CR
// or LF is written in double quotes with inner quotes doubled; every other
// field is written as it is.
// `mode` 1: each of the six counter columns of an account line becomes the
// list of that counter's daily values (amounts in kilobytes) for every day
// from..to, each followed by ";". Any other mode: the sums. The "-" and "*"
// lines always hold sums.
//
// The report is written to a temporary file in the folder of `out_file`
// and renamed over it when complete. Returns true when `out_file` now holds
// the report; false when `out_file` is empty or the file could not be
// created or written whole (then `out_file` is as it was and no temporary
// file is left).
bool ExportUserStatistics(std::string_view from, std::string_view to, std::string_view filter,
                          std::string_view out_file, int mode);

}  // namespace store
