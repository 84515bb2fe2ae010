// antivirus_for_test.h - the fixture of the attachment tests: a fresh
// configuration with its temporary folder, a folder for messages with the
// work folder inside it, and small file helpers.
#pragma once

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"
#include "tests/check_support.h"

extern char** environ;

namespace antivirus {

// What Python's email package reads in a flat message file.
struct PythonView {
  struct Part {
    std::string type;
    std::string filename;
    std::string payload;  // decoded; "" for multiparts
  };
  bool read = false;  // the script ran and wrote its table
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Part> parts;
  std::vector<std::string> defects;
  std::vector<std::string> names;  // the name a mail program shows for each named part, in order
  // Under the default policy: each part as one head (a message/rfc822 part
  // with the message it holds), and the defects noted.
  struct Head {
    size_t depth = 0;
    std::string type;
    std::string filename;
    bool nested = false;
    std::string payload;
  };
  std::vector<Head> heads;
  std::vector<std::string> head_defects;

  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "<none>";
  }
  const Part* Named(const std::string& filename) const {
    for (const Part& p : parts) {
      if (p.filename == filename) return &p;
    }
    return nullptr;
  }
};

// The names in `folder` ("." and ".." left out); empty when it cannot be read.
inline std::set<std::string> FolderEntriesForTest(const std::string& folder) {
  std::set<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  ::closedir(d);
  return out;
}

// Runs a program without a shell; its exit status (-1 when it could not
// run or did not exit).
inline int RunToolForTest(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// What Python's email package reads in the flat message file `flat_file`;
// `table` is a scratch file for the script's answer.
inline PythonView ReadWithPython(const std::string& flat_file, const std::string& table) {
  PythonView v;
  if (RunToolForTest({MAILSUITE_PYTHON, MAILSUITE_MESSAGE_CHECK, flat_file, table}) != 0) return v;
  v.read = true;
  for (const std::string& line : base::SplitTextLines(base::ReadFileForTest(table))) {
    const std::vector<std::string> f = checks::SplitTabs(line);
    if (f.size() == 3 && f[0] == "H") v.headers.emplace_back(f[1], checks::TableUnhex(f[2]).value_or("?"));
    if (f.size() == 4 && f[0] == "P") {
      v.parts.push_back({f[1], checks::TableUnhex(f[2]).value_or("?"), checks::TableUnhex(f[3]).value_or("?")});
    }
    if (f.size() == 3 && f[0] == "D") v.defects.push_back(f[1] + ": " + f[2]);
    if (f.size() == 2 && f[0] == "N") v.names.push_back(checks::TableUnhex(f[1]).value_or("?"));
    if (f.size() == 6 && f[0] == "W") {
      v.heads.push_back({static_cast<size_t>(std::stoul(f[1])), f[2], checks::TableUnhex(f[3]).value_or("?"),
                         f[4] == "1", checks::TableUnhex(f[5]).value_or("?")});
    }
    if (f.size() == 3 && f[0] == "E") v.head_defects.push_back(f[1] + ": " + f[2]);
  }
  return v;
}

class AntivirusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::FreshConfigForTest(config_.path());
    ASSERT_TRUE(base::ForceDirectories(temp()));
    ASSERT_TRUE(base::ForceDirectories(work()));
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetText(store::settings_offset::kServerName, 127, "mail.example.com");
      s.SetText(store::settings_offset::kTempFolder, 255, temp() + "/");
      return 0;
    });
    store::ClearDomains();
    store::AddDomainEntry("example.com");
  }
  void TearDown() override { store::TheConfig().Reset(); }

  // Messages and the work folder.
  std::string root() const { return files_.path(); }
  std::string work() const { return files_.path() + "/work"; }
  std::string temp() const { return config_.path() + "/temp"; }
  std::string config() const { return config_.path() + "/config"; }

  // `text` (CR LF lines) stored in the flat form: dot-stuffed, ended by ".".
  std::string WriteFlat(const std::string& name, const std::string& text) {
    const std::string path = root() + "/" + name;
    base::WriteFileForTest(path, delivery::DotStuffLines(text) + ".\r\n");
    return path;
  }
  static std::string ReadFile(const std::string& path) { return base::ReadFileForTest(path); }
  static std::set<std::string> Entries(const std::string& folder) { return FolderEntriesForTest(folder); }
  PythonView Python(const std::string& flat_file) { return ReadWithPython(flat_file, root() + "/python-view.txt"); }
  static int RunTool(const std::vector<std::string>& args) { return RunToolForTest(args); }

 private:
  base::TempDirForTest config_;
  base::TempDirForTest files_;
};

}  // namespace antivirus
