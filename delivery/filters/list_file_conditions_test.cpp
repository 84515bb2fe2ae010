#include "delivery/filters/list_file_conditions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/paths.h"
#include "base/system_unit.h"
#include "base/test_support.h"
#include "delivery/filters/filter_evaluation.h"
#include "store/config.h"
#include "store/config_for_test.h"
#include "store/log.h"

namespace delivery {
namespace {

TEST(ListFileMatcherTest, EntriesAndMatches) {
  struct Case {
    const char* file;
    const char* value;
    bool case_sensitive;
    bool want;
    const char* why;
  };
  const Case cases[] = {
      {"cheap\nfree\n", "a free offer", false, true, "the second entry occurs"},
      {"cheap\r\nfree\r\n", "nothing here", false, false, "no entry occurs"},
      {"Cheap\n", "so cheap", false, true, "entries compared in lower case"},
      {"Cheap\n", "so cheap", true, false, "case-sensitive: the entry as written"},
      {"Cheap\n", "so Cheap", true, true, "case-sensitive match"},
      {"  spaced   \n", "a spaced word", false, true, "entries are trimmed"},
      {"# only a comment\n\n   \n", "# only a comment", false, false, "comments and empty lines are no entries"},
      {"word # why\n", "a word", false, true, "a comment after an entry"},
      {"he\nshe\nhis\nhers\n", "ushers", false, true, "overlapping entries (failure links)"},
      {"abcd\nbcx\n", "abcx", false, true, "an entry found through a failure link"},
      {"abcd\n", "abc", false, false, "a prefix of an entry is no match"},
      {"x\n", "", false, false, "an empty value holds nothing"},
      {"", "anything", false, false, "an empty file"},
      {"a\xff\n", "b a\xff c", true, true, "bytes pass unchanged"},
  };
  for (const Case& c : cases) {
    const ListFileMatcher m = ListFileMatcher::FromText(c.file);
    EXPECT_EQ(m.Occurs(c.value, c.case_sensitive), c.want) << c.why;
  }
}

// Random entries and values against a plain substring search.
TEST(ListFileMatcherTest, AgreesWithAPlainSearch) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto text = [&](size_t max_len) {
    std::string s(std::uniform_int_distribution<size_t>(1, max_len)(rng), ' ');
    for (char& c : s) c = "abAB"[std::uniform_int_distribution<int>(0, 3)(rng)];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> entries;
    std::string file;
    const int n = std::uniform_int_distribution<int>(0, 8)(rng);
    for (int i = 0; i < n; ++i) {
      entries.push_back(text(5));
      file += entries.back() + "\n";
    }
    const ListFileMatcher m = ListFileMatcher::FromText(file);
    for (int v = 0; v < 10; ++v) {
      const std::string value = text(12);
      for (const bool cs : {false, true}) {
        bool want = false;
        for (const std::string& e : entries) {
          want = want || value.find(cs ? e : base::LowerAscii(e)) != std::string::npos;
        }
        ASSERT_EQ(m.Occurs(value, cs), want) << "file \"" << file << "\" value \"" << value << "\" case " << cs;
      }
    }
  }
}

class ListFileScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::FreshConfigForTest(dir_.path());
    ASSERT_TRUE(base::ForceDirectories(config()));
    ASSERT_TRUE(base::ForceDirectories(own()));
    previous_sink_ = store::SetLogSink([this](const store::LogLine& l) { log_.push_back(l.text); });
  }
  void TearDown() override {
    store::SetLogSink(previous_sink_);
    store::TheConfig().Reset();
  }
  std::string config() const { return dir_.path() + "/config"; }
  std::string own() const { return dir_.path() + "/mail/example.com/ann"; }
  size_t LogCount(std::string_view part) const {
    size_t n = 0;
    for (const std::string& l : log_) n += l.find(part) != std::string::npos;
    return n;
  }

  base::TempDirForTest dir_;
  store::LogSink previous_sink_;
  std::vector<std::string> log_;
};

// A file is read once per message: what the scope read answers until it
// ends, whatever happens to the file meanwhile.
TEST_F(ListFileScopeTest, ReadOncePerMessage) {
  const std::string file = config() + "/words.dat";
  base::WriteFileForTest(file, "cheap\n");
  {
    MessageListFiles message("m1");
    EXPECT_EQ(ListFileOccurs(file, "a cheap offer", false), 1);
    base::WriteFileForTest(file, "other\n");
    EXPECT_EQ(ListFileOccurs(file, "a cheap offer", false), 1) << "read again inside one message";
    ::unlink(file.c_str());
    EXPECT_EQ(ListFileOccurs(file, "a cheap offer", false), 1);
  }
  EXPECT_EQ(ListFileOccurs(file, "a cheap offer", false), 0) << "the next message reads the file afresh";
}

// Over the bound, or no regular file: neither operator holds, the file is
// not read, one log line per message and file.
TEST_F(ListFileScopeTest, UnusableFilesAreBoundedAndLoggedOnce) {
  const std::string big = config() + "/big.dat";
  base::WriteFileForTest(big, "cheap\n");
  ASSERT_EQ(::truncate(big.c_str(), 4LL << 30), 0) << "a sparse file of 4 GiB";
  const std::string fifo = config() + "/pipe.dat";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string edge = config() + "/edge.dat";
  base::WriteFileForTest(edge, "cheap\n" + std::string(kMaxListFileBytes - 6, '#'));
  const std::string over = config() + "/over.dat";
  base::WriteFileForTest(over, "cheap\n" + std::string(kMaxListFileBytes - 5, '#'));
  struct Case {
    std::string file;
    int want;
    const char* why;
  };
  const Case cases[] = {
      {big, -1, "a sparse file of 4 GiB"},
      {fifo, -1, "a FIFO (would block)"},
      {edge, 1, "exactly the bound"},
      {over, -1, "one byte over the bound"},
      {config() + "/missing.dat", 0, "a missing file lists nothing"},
      {config(), 0, "a folder lists nothing"},
  };
  MessageListFiles message("m2");
  for (const Case& c : cases) {
    for (int line = 0; line < 3; ++line) {
      EXPECT_EQ(ListFileOccurs(c.file, "a cheap offer", false), c.want) << c.why << ", body line " << line;
    }
    EXPECT_EQ(LogCount("List file " + c.file + " is"), c.want < 0 ? 1u : 0u) << c.why << ": logged once per message";
  }
}

// A rule file its user edits names list files of the configuration folder
// or the user's own folder only; others list nothing and are not opened.
TEST_F(ListFileScopeTest, OwnRuleFilesAreConfined) {
  const std::string outside = dir_.path() + "/outside.dat";
  base::WriteFileForTest(outside, "cheap\n");
  base::WriteFileForTest(config() + "/in.dat", "cheap\n");
  base::WriteFileForTest(own() + "/mine.dat", "cheap\n");
  ASSERT_TRUE(base::ForceDirectories(dir_.path() + "/mail/example.com/bob"));
  base::WriteFileForTest(dir_.path() + "/mail/example.com/bob/his.dat", "cheap\n");
  struct Case {
    std::string file;
    int want;
    const char* why;
  };
  const Case cases[] = {
      {config() + "/in.dat", 1, "the configuration folder"},
      {own() + "/mine.dat", 1, "the user's own folder"},
      {outside, 0, "outside both"},
      {dir_.path() + "/mail/example.com/bob/his.dat", 0, "another user's folder"},
      {own() + "/../bob/his.dat", 0, "climbing out with .."},
      {config() + "/../outside.dat", 0, "climbing out of the configuration folder"},
      {config(), 0, "the configuration folder itself"},
  };
  MessageListFiles message("m3");
  for (const Case& c : cases) {
    {
      OwnRuleFileScope scope(own());
      EXPECT_EQ(ListFileAllowedHere(c.file), c.want == 1) << c.why;
      EXPECT_EQ(ListFileOccurs(c.file, "so cheap", false), c.want) << c.why;
    }
    EXPECT_TRUE(ListFileAllowedHere(c.file)) << c.why << ": outside the scope nothing is confined";
  }
  {
    OwnRuleFileScope outer(own());
    OwnRuleFileScope inner("");
    EXPECT_FALSE(ListFileAllowedHere(own() + "/mine.dat")) << "the innermost scope counts";
  }
}

}  // namespace
}  // namespace delivery
