#include "antispam/antispam_services.h"

#include <fcntl.h>

#include <ctime>
#include <span>

#include "base/ascii.h"
#include "base/atomic_file.h"
#include "base/date_time.h"
#include "base/fd_io.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/string_unit.h"
#include "base/system_unit.h"
#include "store/config.h"

namespace antispam {

namespace {
constexpr std::string_view kConnectionKey = "SpamChallengeConnection";
}  // namespace

std::string AntiSpamModule::SpamFolder() const {
  store::Folders f = store::TheConfig().GetFolders();
  return f.spam.empty() ? f.install + "spam\\" : f.spam;
}

void AntiSpamModule::LoadSpamSettings(std::string_view file_name, bool save) {
  std::string path = file_name.empty() ? SpamFolder() + "spam.dat" : std::string(file_name);
  std::lock_guard lock(mu_);
  if (save) {
    // Only what a read took in is written back: a save after a missing or
    // unreadable file would otherwise replace the settings with nothing.
    if (!read_) return;
    std::string text;
    bool secret = false;
    for (const std::string& line : lines_) {
      text += line + "\r\n";
      const size_t eq = line.find('=');
      if (eq != std::string::npos &&
          base::EqualsNoCase(base::Trim(std::string_view(line).substr(0, eq)), kConnectionKey) &&
          !base::Trim(std::string_view(line).substr(eq + 1)).empty()) {
        secret = true;
      }
    }
    // A database connection may carry its password: the file is then
    // private whatever mode it had.
    (void)base::ReplaceFile(path, text, secret ? base::FileMode::kSecret : base::FileMode::kKeep);
    return;
  }
  base::Result<std::string> content = base::ReadWholeFile(base::NativePath(path));
  read_ = content.ok();
  missing_ = !content && content.error().code == base::ErrorCode::kNotFound;
  if (!content) return;  // a file that cannot be opened changes no setting
  lines_ = base::SplitTextLines(*content);
  // Keys the file does not name keep their values; "Key=" clears nothing;
  // a later line wins over an earlier one.
  store::SpamSettingsSummary& s = summary_;
  for (const std::string& line : lines_) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = base::Trim(std::string_view(line).substr(0, eq));
    std::string value = base::Trim(std::string_view(line).substr(eq + 1));
    if (value.empty()) continue;
    if (base::EqualsNoCase(key, "SpamChallenge")) {
      s.challenge = base::StrToNum(value) == 1;
    } else if (base::EqualsNoCase(key, "SpamGLActive")) {
      s.global_list = base::StrToNum(value) == 1;
    } else if (base::EqualsNoCase(key, "SpamMaxThreads")) {
      s.max_threads = base::StrToNum(value);
    } else if (base::EqualsNoCase(key, kConnectionKey)) {
      s.challenge_connection = value;
    } else if (base::EqualsNoCase(key, "SpamIMAPFolder")) {
      s.imap_spam_folder = value;
    }
  }
}

void AntiSpamModule::SetChallengeConnection(std::string_view connection) {
  constexpr std::string_view kKey = kConnectionKey;
  std::lock_guard lock(mu_);
  summary_.challenge_connection = std::string(connection);
  if (!read_ && missing_) {
    lines_.clear();
    read_ = true;
  }
  const std::string line = std::string(kKey) + "=" + std::string(connection);
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    const size_t eq = it->find('=');
    if (eq != std::string::npos && base::EqualsNoCase(base::Trim(std::string_view(*it).substr(0, eq)), kKey)) {
      *it = line;
      return;
    }
  }
  lines_.push_back(line);
}

store::SpamSettingsSummary AntiSpamModule::SpamSettings() {
  std::lock_guard lock(mu_);
  return summary_;
}

bool AntiSpamModule::GetSpamDBInfo(std::string& date, std::string& other) {
  date.clear();
  other.clear();
  // Only the header line is needed: read no more than it can take, however
  // large the word database is.
  std::string content;
  {
    base::UniqueFd fd(::open(base::NativePath(SpamFolder() + "spam.db").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return true;
    content.resize(kSpamDbHeaderMax);
    const ssize_t n = base::ReadAt(fd.get(), std::as_writable_bytes(std::span<char>(content)), 0);
    content.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  std::string_view header = content;
  header = header.substr(0, header.find_first_of("\r\n"));
  other = std::string(base::Utf8Cut(base::StrIndex(header, 4, '\t', false, true), 255));
  date = std::string(base::Utf8Cut(base::StrIndex(header, 3, '\t', false, true), 255));
  // year/month/day, given back in the local short date form.
  int y = base::StrToNum(base::StrIndex(date, 0, '/'));
  int m = base::StrToNum(base::StrIndex(date, 1, '/'));
  int d = base::StrToNum(base::StrIndex(date, 2, '/'));
  if (base::EncodeDate(y, m, d)) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    char buf[64];
    if (strftime(buf, sizeof buf, "%x", &tm) > 0) date = buf;
  }
  return true;
}

void AntiSpamModule::Reset() {
  std::lock_guard lock(mu_);
  lines_.clear();
  read_ = false;
  missing_ = false;
  summary_ = {};
}

AntiSpamModule& TheAntiSpam() {
  static AntiSpamModule* module = new AntiSpamModule;
  return *module;
}

}  // namespace antispam
