#include "antispam/antispam_services.h"

#include <ctime>

#include "base/ascii.h"
#include "base/atomic_file.h"
#include "base/date_time.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/string_unit.h"
#include "base/system_unit.h"
#include "store/config.h"

namespace antispam {

std::string AntiSpamModule::SpamFolder() const {
  store::Folders f = store::TheConfig().GetFolders();
  return f.spam.empty() ? f.install + "spam\\" : f.spam;
}

void AntiSpamModule::LoadSpamSettings(std::string_view file_name, bool save) {
  std::string path = file_name.empty() ? SpamFolder() + "spam.dat" : std::string(file_name);
  std::lock_guard lock(mu_);
  if (save) {
    std::string text;
    for (const std::string& line : lines_) text += line + "\r\n";
    (void)base::ReplaceFile(path, text);
    return;
  }
  base::Result<std::string> content = base::ReadWholeFile(base::NativePath(path));
  if (!content) return;  // a file that cannot be opened changes nothing
  lines_ = base::SplitTextLines(*content);
  store::SpamSettingsSummary s;
  for (const std::string& line : lines_) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = base::Trim(std::string_view(line).substr(0, eq));
    std::string value = base::Trim(std::string_view(line).substr(eq + 1));
    if (base::EqualsNoCase(key, "SpamChallenge")) {
      s.challenge = value == "1";
    } else if (base::EqualsNoCase(key, "SpamGLActive")) {
      s.global_list = value == "1";
    } else if (base::EqualsNoCase(key, "SpamMaxThreads")) {
      s.max_threads = base::StrToNum(value);
    } else if (base::EqualsNoCase(key, "SpamChallengeConnection")) {
      s.challenge_connection = value;
    }
  }
  summary_ = s;
}

store::SpamSettingsSummary AntiSpamModule::SpamSettings() {
  std::lock_guard lock(mu_);
  return summary_;
}

bool AntiSpamModule::GetSpamDBInfo(std::string& date, std::string& other) {
  date.clear();
  other.clear();
  base::Result<std::string> content = base::ReadWholeFile(base::NativePath(SpamFolder() + "spam.db"));
  if (!content) return true;
  std::string_view header = *content;
  header = header.substr(0, header.find_first_of("\r\n"));
  other = base::StrIndex(header, 4, '\t', false, true).substr(0, 255);
  date = base::StrIndex(header, 3, '\t', false, true).substr(0, 255);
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
  summary_ = {};
}

AntiSpamModule& TheAntiSpam() {
  static AntiSpamModule* module = new AntiSpamModule;
  return *module;
}

}  // namespace antispam
