/*
 * Runs the registry functions against a real file in a temporary folder and checks both their
 * results and the bytes left on disk. The fixture points MAILSUITE_REGISTRY at that file before
 * each test and puts the variable back afterwards. Tests of reading place raw text in the file and
 * ask for it through the library; tests of writing go the other way and compare the raw text. The
 * rest cover refused input, damaged or oversized files and several threads writing at once.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"

namespace platform {
namespace {

using namespace std::string_literals;

constexpr std::string_view kKey = "\\Software\\Quillmore\\Brakmont MailServer";

// GoogleTest builds a new object for each test, so every test begins with its own folder and no
// registry file.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    const char* old = std::getenv("MAILSUITE_REGISTRY");
    // The text is copied before the setenv below, which may invalidate the pointer that getenv
    // returned.
    if (old != nullptr) saved_ = old;
    had_ = old != nullptr;
    file_ = dir_.path() + "/etc/mailsuite/registry.ini";  // the folder does not exist yet
    setenv("MAILSUITE_REGISTRY", file_.c_str(), 1);
  }
  void TearDown() override {
    if (had_) {
      setenv("MAILSUITE_REGISTRY", saved_.c_str(), 1);
    } else {
      unsetenv("MAILSUITE_REGISTRY");
    }
  }

  // Opens in binary mode so that the \r\n line ends are compared as stored. A missing file also
  // gives an empty string; FileExists tells the two apart.
  std::string ReadFile() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Makes the folder first because SetUp leaves it out. The temporary stream is closed at the end
  // of its statement, so the content is in the file before the library reads it.
  void WriteFile(const std::string& content) const {
    std::filesystem::create_directories(dir_.path() + "/etc/mailsuite");
    std::ofstream(file_, std::ios::binary) << content;
  }
  bool FileExists() const {
    struct stat st {};
    return stat(file_.c_str(), &st) == 0;
  }

  base::TempDirForTest dir_;
  std::string file_;
  std::string saved_;
  // Tells a variable that was unset from one set to the empty string, which saved_ alone could
  // not.
  bool had_ = false;
};

TEST_F(RegistryTest, PathComesFromTheEnvironment) {
  EXPECT_EQ(RegistryPath(), file_);
  setenv("MAILSUITE_REGISTRY", "", 1);
  EXPECT_EQ(RegistryPath(), "/etc/mailsuite/registry.ini");
  unsetenv("MAILSUITE_REGISTRY");
  EXPECT_EQ(RegistryPath(), "/etc/mailsuite/registry.ini");
}

TEST_F(RegistryTest, MissingFileReadsAsEmpty) {
  EXPECT_EQ(RegistryReadString(kKey, "InstallDir"), std::nullopt);
  EXPECT_FALSE(RegistryKeyExists(kKey));
  base::Status s = RegistryDeleteKey(kKey);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, base::ErrorCode::kNotFound);
  EXPECT_FALSE(FileExists()) << "a delete of nothing created the file";
}

TEST_F(RegistryTest, WriteCreatesFolderAndFileWithCrLf) {
  ASSERT_TRUE(RegistryWriteString(kKey, "InstallDir", "/opt/brakmont/"));
  // An empty name means the default value of the key, stored as "@"; reading it back by "@" shows
  // that both spellings reach the same entry.
  ASSERT_TRUE(RegistryWriteString(kKey, "", "default"));
  EXPECT_EQ(ReadFile(),
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmore\\Brakmont MailServer]\r\n"
            "InstallDir=/opt/brakmont/\r\n"
            "@=default\r\n");
  EXPECT_EQ(RegistryReadString(kKey, "@"), "default");
}

TEST_F(RegistryTest, KeysAndNamesMatchWithoutCaseAndHiveSpelling) {
  ASSERT_TRUE(RegistryWriteString(kKey, "InstallDir", "/opt/x/"));
  struct Case {
    std::string_view key, name;
  } cases[] = {
      {"\\Software\\Quillmore\\Brakmont MailServer", "InstallDir"},
      {"Software\\Quillmore\\Brakmont MailServer", "installdir"},
      {"HKLM\\software\\quillmore\\brakmont mailserver", "INSTALLDIR"},
      {"hkey_local_machine\\Software\\Quillmore\\Brakmont MailServer\\", "InstallDir"},
      {"\\HKLM\\\\Software\\Quillmore\\Brakmont MailServer", "InstallDir"},
  };
  for (const Case& c : cases) {
    auto got = RegistryReadString(c.key, c.name);
    EXPECT_EQ(got, "/opt/x/") << "read of '" << c.key << "' '" << c.name << "': got " << got.value_or("(none)")
                              << ", want /opt/x/";
  }
  EXPECT_EQ(RegistryReadString("HKEY_CURRENT_USER\\Software\\Quillmore\\Brakmont MailServer", "InstallDir"),
            std::nullopt)
      << "another hive is another key";
  EXPECT_EQ(RegistryReadString("\\Software\\Quillmore", "InstallDir"), std::nullopt) << "a parent key";
}

// Mixes \n and \r\n line ends, indented lines and a header with blanks inside its brackets. Name
// occurs twice in the key and the first one counts, so the read gives "value with = inside" and
// not "second occurrence".
TEST_F(RegistryTest, ReadsHandWrittenFiles) {
  WriteFile(
      "stray=outside any section\n"
      "; a comment\r\n"
      "[HKLM\\Software\\A]\n"
      "  Name  =  value with = inside  \n"
      "# Name=commented out\n"
      "Name=second occurrence\n"
      "@ = the default\n"
      "no equals sign\n"
      "[\\Software\\B\n"  // no closing bracket: its lines belong to nothing
      "Hidden=1\n"
      " [ software\\a ] \n"
      "Later=2\n"
      "[HKEY_CURRENT_USER\\Software\\A]\n"
      "Name=user\n");
  struct Case {
    std::string_view key, name;
    std::optional<std::string> want;
    const char* reason;
  } cases[] = {
      {"Software\\A", "name", "value with = inside", "blanks trimmed; the first '=' splits"},
      {"Software\\A", "", "the default", nullptr},
      {"Software\\A", "Later", "2", "a second section of the same key"},
      {"Software\\A", "stray", std::nullopt, "lines before the first section"},
      {"Software\\B", "Hidden", std::nullopt, "a malformed header"},
      {"Software\\A", "Hidden", std::nullopt, "the region of a malformed header"},
      {"HKEY_CURRENT_USER\\Software\\A", "Name", "user", nullptr},
  };
  for (const Case& c : cases) {
    auto got = RegistryReadString(c.key, c.name);
    EXPECT_EQ(got, c.want) << "read of '" << c.key << "' '" << c.name << "': got " << got.value_or("(none)")
                           << ", want " << c.want.value_or("(none)")
                           << (c.reason ? std::string(" (") + c.reason + ")" : "");
  }
}

TEST_F(RegistryTest, WriteKeepsOtherLinesAndUpdatesInPlace) {
  WriteFile(
      "; header comment\n"
      "[HKLM\\Software\\A]\n"
      "one=1\n"
      "\n"
      "[HKLM\\Software\\B]\n"
      "x=y\n");
  // ONE matches the stored "one": only the value changes and the file keeps its own spelling. The
  // new name "two" goes behind the last value of its section, before the blank line, and the new
  // key goes to the end with its hive written in full. Every line comes back with a \r\n end.
  ASSERT_TRUE(RegistryWriteString("Software\\A", "ONE", "uno"));
  ASSERT_TRUE(RegistryWriteString("Software\\A", "two", "2"));
  ASSERT_TRUE(RegistryWriteString("Software\\C", "z", "3"));
  EXPECT_EQ(ReadFile(),
            "; header comment\r\n"
            "[HKLM\\Software\\A]\r\n"
            "one=uno\r\n"
            "two=2\r\n"
            "\r\n"
            "[HKLM\\Software\\B]\r\n"
            "x=y\r\n"
            "\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\C]\r\n"
            "z=3\r\n");
}

// The refused values and names would not survive reading: " padded" would come back trimmed, "a=b"
// with value v would split into name a and value b=v, and a name starting with [, ; or # would
// make the line a header or a comment. The refused keys have nothing below the hive, or hold a
// line break.
TEST_F(RegistryTest, RefusesWhatWouldNotReadBack) {
  struct Case {
    std::string_view key, name, value;
  } cases[] = {
      {kKey, "n", "two\nlines"}, {kKey, "n", "cr\r"},       {kKey, "n", " padded"}, {kKey, "n", "padded\t"},
      {kKey, "a=b", "v"},        {kKey, "[n", "v"},         {kKey, ";n", "v"},      {kKey, "#n", "v"},
      {kKey, " n", "v"},         {kKey, "n\n", "v"},        {"HKLM", "n", "v"},     {"", "n", "v"},
      {"\\\\", "n", "v"},        {"Software\nX", "n", "v"},
  };
  for (const Case& c : cases) {
    base::Status s = RegistryWriteString(c.key, c.name, c.value);
    EXPECT_FALSE(s) << "write of '" << c.key << "' '" << c.name << "' = '" << c.value << "' was accepted";
    if (!s) {
      EXPECT_EQ(s.error().code, base::ErrorCode::kInvalidArgument);
    }
  }
  EXPECT_FALSE(FileExists());
}

TEST_F(RegistryTest, DeleteKeyTakesSubKeysOnly) {
  ASSERT_TRUE(RegistryWriteString("Software\\X", "a", "1"));
  ASSERT_TRUE(RegistryWriteString("Software\\X\\Sub", "b", "2"));
  ASSERT_TRUE(RegistryWriteString("Software\\X\\Sub\\Deeper", "c", "3"));
  ASSERT_TRUE(RegistryWriteString("Software\\Xy", "d", "4"));
  EXPECT_TRUE(RegistryKeyExists("HKLM\\Software"));  // a parent of existing keys
  // Takes the key itself and keys that go on with a separator, so X\Sub\Deeper goes while Xy
  // stays, although it starts with the same letters.
  ASSERT_TRUE(RegistryDeleteKey("hklm\\software\\x"));
  EXPECT_FALSE(RegistryKeyExists("Software\\X"));
  EXPECT_FALSE(RegistryKeyExists("Software\\X\\Sub\\Deeper"));
  EXPECT_EQ(RegistryReadString("Software\\X\\Sub", "b"), std::nullopt);
  EXPECT_EQ(RegistryReadString("Software\\Xy", "d"), "4") << "a sibling with a common prefix was deleted";
  EXPECT_EQ(ReadFile(), "[HKEY_LOCAL_MACHINE\\Software\\Xy]\r\nd=4\r\n");
  EXPECT_FALSE(RegistryDeleteKey("HKLM"));
}

TEST_F(RegistryTest, HostileContentNeverCrashes) {
  std::string content = "[HKLM\\Software\\Good]\nok=1\n";
  content += std::string(1 << 20, 'x') + "\n";         // a very long line
  content += "[" + std::string(100000, '\\') + "]\n";  // a header of separators only
  content += "[HKLM\\Bin\0\xff\x01]\nv=\0\xfe\n"s;     // binary bytes
  content += "[unclosed\n=\n[]\n==\n\xff\xfe=\n[";
  WriteFile(content);
  EXPECT_EQ(RegistryReadString("Software\\Good", "ok"), "1");
  // The s suffix keeps the full length, so key and value go on past their zero byte; a plain
  // literal would end there.
  EXPECT_EQ(RegistryReadString("HKLM\\Bin\0\xff\x01"s, "v"), "\0\xfe"s);
  ASSERT_TRUE(RegistryWriteString("Software\\Good", "new", "2"));
  EXPECT_EQ(RegistryReadString("Software\\Good", "new"), "2");
  std::string after = ReadFile();
  // The unrelated line of 1,048,576 bytes must survive the rewrite, with only its line end
  // changed.
  EXPECT_NE(after.find(std::string(1 << 20, 'x') + "\r\n"), std::string::npos) << "a foreign line was lost";
}

TEST_F(RegistryTest, OversizedFileIsNeitherReadNorOverwritten) {
  WriteFile("[HKLM\\Software\\A]\r\nv=1\r\n");
  // truncate grows the file to 17,825,792 bytes by adding zeros. The section at its start is still
  // well formed, so finding no value must come from the size.
  ASSERT_EQ(truncate(file_.c_str(), 17 * 1024 * 1024), 0);
  EXPECT_EQ(RegistryReadString("Software\\A", "v"), std::nullopt);
  base::Status s = RegistryWriteString("Software\\A", "v", "2");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, base::ErrorCode::kCorrupt);
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 17 * 1024 * 1024);
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captures t by value, as the outer loop changes it while the threads run. The 80 names are
    // all different, so a write that saved an outdated copy of the file would show up as a missing
    // name.
    threads.emplace_back([t] {
      for (int i = 0; i < kWrites; ++i) {
        std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(RegistryWriteString("Software\\Busy", name, std::to_string(i)));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kWrites; ++i) {
      std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
      EXPECT_EQ(RegistryReadString("Software\\Busy", name), std::to_string(i)) << name;
    }
  }
}

}  // namespace
}  // namespace platform
