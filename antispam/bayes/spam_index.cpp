/*
 * Holds one word database for the process, teaches it messages that a check judged with enough
 * confidence, and marks mailbox files for indexing. EnsureWordDatabase loads lazily and hands out
 * shared pointers, so a replaced database lives on until its last user lets go. AutoLearnMessage
 * filters by confidence and recipient, then decides the limits and learns under locks, and does
 * its file work after releasing them. SpamIndexFolder works on files alone and leaves the database
 * untouched. Locks are taken in the order lkAntiSpam, learn_mu, mu.
 */
#include "antispam/bayes/spam_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/ascii.h"
#include "base/date_time.h"
#include "base/files/file_unit.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "base/unload.h"
#include "store/config/config.h"
#include "store/config/locks.h"

namespace antispam {

namespace {

struct Engine {
  std::mutex learn_mu;  // one learning decision at a time (before mu)
  std::mutex mu;        // the database pointer and the day's count
  std::shared_ptr<WordDatabase> db;
  // Acted on at the next EnsureWordDatabase; until then LoadedWordDatabase still returns the old
  // database.
  bool reload = false;
  // Compared with Today(); the starting 0 makes the first RollIndexDay begin a fresh count.
  int64_t index_day = 0;
  int32_t indexed_today = 0;
};

Engine& TheEngine() {
  static Engine* e = base::FreedAtUnload(new Engine);
  return *e;
}

// The configured folder wins over the resolved one. Callers append names such as "spam.db"
// directly, so the result has to end with a separator.
std::string SpamFolder() {
  std::string f = CurrentSpamSettings()->spam_folder;
  return f.empty() ? ResolveSpamFolder() : f;
}

int64_t Today() { return static_cast<int64_t>(std::floor(base::LocalNow())); }

// The part after the last "\" or "/".
std::string_view FileNameOf(std::string_view path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "spam\index\" beside the configuration folder.
std::string IndexRoot() {
  // Trailing separators must go first, or the search below would find one of them and put the
  // index inside the configuration folder. For example "C:\mail\config\" becomes "C:\mail\config",
  // its parent is "C:\mail\", and the result is "C:\mail\spam\index\".
  std::string config = store::TheConfig().GetFolders().config;
  while (!config.empty() && (config.back() == '\\' || config.back() == '/')) config.pop_back();
  const size_t slash = config.find_last_of("\\/");
  const std::string parent = slash == std::string::npos ? std::string() : config.substr(0, slash + 1);
  return parent + "spam\\index\\";
}

bool CopyInto(std::string_view dir, std::string_view file) {
  if (!base::ForceDirectories(dir)) return false;
  return base::CopyFileTo(file, std::string(dir) + std::string(FileNameOf(file)));
}

}  // namespace

std::shared_ptr<WordDatabase> EnsureWordDatabase() {
  Engine& e = TheEngine();
  store::LockGuard guard(store::lkAntiSpam);
  // Held during the load as well, so threads arriving together wait and share one database instead
  // of loading several.
  std::lock_guard lock(e.mu);
  if (e.reload) {
    e.reload = false;
    e.db.reset();
  }
  if (!e.db) {
    // The result of Load is dropped and the object stored either way, so a missing file is not
    // tried again at each call, but after a reload request.
    auto db = std::make_shared<WordDatabase>();
    (void)db->Load(SpamFolder() + "spam.db", false, CurrentSpamSettings()->settings.spam_use_custom_db);
    e.db = std::move(db);
  }
  return e.db;
}

std::shared_ptr<WordDatabase> LoadedWordDatabase() {
  Engine& e = TheEngine();
  std::lock_guard lock(e.mu);
  return e.db;
}

void RequestWordDatabaseReload() {
  Engine& e = TheEngine();
  std::lock_guard lock(e.mu);
  e.reload = true;
}

void SetWordDatabase(std::shared_ptr<WordDatabase> db) {
  Engine& e = TheEngine();
  store::LockGuard guard(store::lkAntiSpam);
  std::lock_guard lock(e.mu);
  e.db = std::move(db);
  // Clears a pending request, which would otherwise make the next EnsureWordDatabase throw away
  // the database just set.
  e.reload = false;
}

void RollIndexDay() {
  Engine& e = TheEngine();
  store::LockGuard guard(store::lkAntiSpam);
  std::lock_guard lock(e.mu);
  const int64_t today = Today();
  // A clock set back to an earlier date also restarts the count, since the test is for a
  // difference and not for a later day.
  if (today != e.index_day) e.indexed_today = 0;
  e.index_day = today;
}

int32_t IndexedToday() {
  Engine& e = TheEngine();
  std::lock_guard lock(e.mu);
  return e.indexed_today;
}

bool IndexUserMatches(const delivery::Connection& conn, const SpamSettings& settings) {
  const std::string first = base::StrIndex(conn.recipients, 0, ';');
  const std::string address = base::LowerAscii(base::NormalizeAddress(first, true));
  return settings.index_users.find(";" + address + ";") != std::string::npos;
}

bool AutoLearnMessage(delivery::Connection& conn, const WordList& words, bool html_hit) {
  return AutoLearnMessage(conn, words, html_hit, *CurrentSpamSettings(), nullptr);
}

bool AutoLearnMessage(delivery::Connection& conn, const WordList& words, bool html_hit,
                      const SpamSettingsValue& settings, std::shared_ptr<WordDatabase> database) {
  const SpamSettingsValue* value = &settings;
  const SpamSettings& s = value->settings;
  RollIndexDay();
  // bayes_value is in hundredths of a percent, so 9899 becomes 98.99.
  const double percent = conn.spam.bayes_value / 100.0;
  // The limits differ at equality: with 99 for spam, 99.00 is learned, while with 30 for genuine
  // mail, 30.00 is not.
  bool learn = conn.spam.is_spam ? percent >= s.index_spam_percentage : percent < s.index_genuine_percentage;
  // An HTML hit replaces the confidence test alone; the index users, the cap and the balance still
  // apply.
  if (html_hit) learn = true;
  if (!learn) return false;
  if (!s.index_users.empty() && !IndexUserMatches(conn, s)) return false;
  std::shared_ptr<WordDatabase> db = database ? std::move(database) : EnsureWordDatabase();
  {
    // The day's cap, the balance and the learning are decided and done as
    // one step, so threads learning at once never pass a limit together.
    Engine& e = TheEngine();
    store::LockGuard guard(store::lkAntiSpam);
    std::lock_guard learning(e.learn_mu);
    {
      // Released before Learn, so callers that need just mu do not wait for it. learn_mu keeps
      // other learners from invalidating the count meanwhile.
      std::lock_guard lock(e.mu);
      // At most the day's limit + 1 messages: the count is tested before it grows.
      if (e.indexed_today > s.max_index_messages_per_day) return false;
    }
    // The balance looks at the main list's totals, not the custom list's.
    const int64_t own = conn.spam.is_spam ? db->SpamMessages() : db->GenuineMessages();
    const int64_t other = conn.spam.is_spam ? db->GenuineMessages() : db->SpamMessages();
    if (own + 1 - other > s.message_balance) return false;
    db->Learn(words, 1, false, conn.spam.is_spam);
    std::lock_guard lock(e.mu);
    // Counted after learning, so messages refused by the balance use up none of the day's cap.
    ++e.indexed_today;
  }
  (void)delivery::SetMessageHeader(conn, kAntiSpamStatusField, conn.spam.is_spam ? "1" : "0", true, true);
  // Comes after the header is set, because message_file then names the marked copy and the archive
  // should hold the mark. A failed copy does not change the result: the words are already learned.
  if (s.archive_indexed_messages && !conn.message_file.empty()) {
    const std::string folder = value->spam_folder.empty() ? ResolveSpamFolder() : value->spam_folder;
    (void)CopyInto(folder + "archive\\" + (conn.spam.is_spam ? "spam\\" : "genuine\\"), conn.message_file);
  }
  return true;
}

void SpamIndexFolder(std::string_view folder_name, bool as_spam) {
  std::string folder(folder_name);
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  // Names are gathered before the first rewrite, since marking creates and renames files in this
  // same folder and readdir could otherwise return them.
  std::vector<std::string> names;
  {
    DIR* dir = ::opendir(base::NativePath(folder).c_str());
    if (dir == nullptr) return;
    while (const dirent* d = ::readdir(dir)) {
      const std::string name = d->d_name;
      const size_t dot = name.rfind('.');
      if (dot == std::string::npos) continue;
      const std::string ext = base::LowerAscii(std::string_view(name).substr(dot));
      if (ext == ".tmp" || ext == ".imap") names.push_back(name);
    }
    ::closedir(dir);
  }
  const std::string index_root = IndexRoot();
  const char* mark = as_spam ? "1" : "0";
  for (const std::string& name : names) {
    const std::string path = folder + name;
    const std::string native = base::NativePath(path);
    struct stat st {};
    // lstat does not follow symbolic links, so links are skipped, as are folders and files that
    // vanished after the listing.
    if (::lstat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string status = base::GetFileHeaderStr(path, kAntiSpamStatusField);
    // An empty status is tested apart from the number, because an unmarked message must not pass
    // for one marked "0".
    if (!status.empty() && base::StrToNum(status) == (as_spam ? 1 : 0)) {
      continue;  // already indexed as this class
    }
    // The marked copy is written beside the message and renamed over it;
    // a failure leaves the original whole.
    if (base::ReplaceHeaderField(path, kAntiSpamStatusField, mark, true, path, false)) {
      // The rename puts a new file in place, so the access and modification times read before it
      // are set again, to the nanosecond.
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      (void)::utimensat(AT_FDCWD, native.c_str(), times, 0);
    }
    // A message without a mark goes to the plain class folder. One with a mark has changed class,
    // and its folder reads old-new: marked "1" and now genuine gives "spam-genuine\".
    const char* sub = status.empty() ? (as_spam ? "spam\\" : "genuine\\") : (as_spam ? "genuine-spam\\" : "spam-genuine\\");
    (void)CopyInto(index_root + sub, path);
  }
}

bool GetSpamDBInfo(std::string& info, std::string& date) {
  // A local object is loaded, so neither the process's database nor what it has learned is
  // affected.
  WordDatabase db;
  (void)db.Load(SpamFolder() + "spam.db", true, false);
  info = db.InfoText();
  date = db.DateText();
  const int y = base::StrToNum(base::StrIndex(date, 0, '/'));
  const int m = base::StrToNum(base::StrIndex(date, 1, '/'));
  const int d = base::StrToNum(base::StrIndex(date, 2, '/'));
  if (base::EncodeDate(y, m, d)) {
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0, so 2026/12/01 becomes 126, 11 and 1.
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    char buf[64];
    // strftime returns 0 when the text does not fit, and the date then stays as written.
    if (strftime(buf, sizeof buf, "%x", &tm) > 0) date = buf;
  }
  return true;
}

void ResetSpamIndexForTest() {
  Engine& e = TheEngine();
  std::lock_guard lock(e.mu);
  e.db.reset();
  e.reload = false;
  e.index_day = 0;
  e.indexed_today = 0;
}

}  // namespace antispam
