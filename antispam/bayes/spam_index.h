// spam_index.h - the process's word database, learning messages into it
// (auto-learning at the end of a check, with the archive copies), the
// marking of a mailbox's messages for the spam indexer (SpamIndexFolder)
// and the header of "spam.db" as the settings query shows it.
//
//   std::shared_ptr<antispam::WordDatabase> db = antispam::EnsureWordDatabase();
//   double p = antispam::ComputeSpamScore(words, *db, settings.spam_bayesian_ignore_missing);
//   conn.spam.bayes_value = static_cast<uint32_t>(p * 10000);
//   antispam::AutoLearnMessage(conn, words, html_hit);
//   antispam::SpamIndexFolder("mail\\example.com\\john\\", false);
//
// Folders: auto-learning copies into the spam folder's "archive\spam\" and
// "archive\genuine\"; SpamIndexFolder into "spam\index\" beside the
// configuration folder ("spam\", "genuine\", "genuine-spam\",
// "spam-genuine\"). A copy keeps the message's file name and replaces a file
// of that name, crash-safe. What learning adds lives in memory only.
//
// Thread-safe: the database is handed out as a shared pointer, so a reload
// never frees one a check still scores with; learning and the day's count
// change under lkAntiSpam (and a lock of their own, so they stay safe
// where the global locks are off).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "antispam/bayes/word_database.h"
#include "antispam/bayes/word_list.h"
#include "antispam/spam_settings.h"
#include "delivery/connection.h"

namespace antispam {

// The header field that records how a message was indexed: "1" spam, "0"
// genuine.
inline constexpr std::string_view kAntiSpamStatusField = "X-AntiSpam-Status: ";

// The word database of the process: loaded at the first call from
// "spam.db" of the spam folder (with its ".usr" list when SpamUseCustomDB
// is on), again after RequestWordDatabaseReload. Never null; a missing file
// gives an empty database.
std::shared_ptr<WordDatabase> EnsureWordDatabase();
// The database of the process when one is loaded, else null (nothing is
// loaded).
std::shared_ptr<WordDatabase> LoadedWordDatabase();
// The next EnsureWordDatabase loads the file again (what was learned is
// dropped). Checks still holding the old database keep it until they end.
void RequestWordDatabaseReload();
// Replaces the database of the process (tests and hosts); null drops it.
void SetWordDatabase(std::shared_ptr<WordDatabase> db);

// Starts a new day's count when the local date differs from the day of the
// last call (the anti-spam check calls it once per check; learning too).
void RollIndexDay();
// Messages learned on the current index day.
int32_t IndexedToday();

// Whether the first recipient of `conn` is listed in `settings.index_users`.
bool IndexUserMatches(const delivery::Connection& conn, const SpamSettings& settings);

// Learns the checked message of `conn` (its verdict conn.spam.is_spam and
// probability conn.spam.bayes_value) when it is confident enough, or an HTML
// test fired, within the day's cap, the balance and the index users of the
// settings in force: marks its file with kAntiSpamStatusField (conn's
// message file then names the marked copy), learns `words` into the
// database and, with ArchiveIndexedMessages, copies the file into the
// archive. True when the message was learned.
bool AutoLearnMessage(delivery::Connection& conn, const WordList& words, bool html_hit);
// The same with the settings and the database a check began with (a null
// `database`: the process's, EnsureWordDatabase), so a reload while the
// check runs serves the next check only.
bool AutoLearnMessage(delivery::Connection& conn, const WordList& words, bool html_hit,
                      const SpamSettingsValue& settings, std::shared_ptr<WordDatabase> database);

// Marks every ".tmp" and ".imap" message of `folder` (stored form, trailing
// "\") that is not yet indexed as `as_spam` with kAntiSpamStatusField and
// copies it into the index folder of its change. The mark is written in
// the message's own folder and renamed over it, keeping its name, mode and
// time; when that fails the original stays as it was (the copy is still
// made). A folder that cannot be read gives no entries.
void SpamIndexFolder(std::string_view folder, bool as_spam);

// The date (the local short date form when it is a valid "y/m/d", else as
// written) and the info text of the header of "spam.db" in the spam
// folder; both empty when it cannot be read. Always true.
bool GetSpamDBInfo(std::string& info, std::string& date);

// Drops the database and the day's count (tests).
void ResetSpamIndexForTest();

}  // namespace antispam
