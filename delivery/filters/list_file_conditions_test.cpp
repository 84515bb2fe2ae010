#include "delivery/filters/list_file_conditions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "delivery/filters/filter_evaluation.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/log/log.h"

namespace delivery {
namespace {

// Sets the access and modification times of `path` to `seconds` past the
// epoch.
void SetFileTime(const std::string& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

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

// The same with lists long enough to be narrowed by their first two
// bytes, entries that begin with other entries, repeated entries, one-byte
// entries and bytes above 127.
TEST(ListFileMatcherTest, LongListsAgreeWithAPlainSearch) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string alphabet = "abcdxyAB\xff\x80";
  auto text = [&](size_t min_len, size_t max_len) {
    std::string s(std::uniform_int_distribution<size_t>(min_len, max_len)(rng), ' ');
    for (char& c : s) c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    return s;
  };
  size_t most_kept = 0;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> entries;
    std::string file;
    const int n = std::uniform_int_distribution<int>(1500, 4000)(rng);
    const bool singles = round % 4 == 0;
    for (int i = 0; i < n; ++i) {
      entries.push_back(text(singles && i % 100 == 0 ? 1 : 3, 9));
      if (i % 50 == 0) entries.push_back(entries.back() + text(1, 3));  // begins with another entry
      if (i % 70 == 0) entries.push_back(entries.back());                // twice
    }
    for (const std::string& e : entries) file += e + "\n";
    const ListFileMatcher m = ListFileMatcher::FromText(file);
    ASSERT_EQ(m.size(), entries.size());
    // How many entries the index keeps: those no other entry begins.
    std::vector<std::string> sorted = entries;
    std::sort(sorted.begin(), sorted.end());
    size_t kept = 0;
    for (size_t i = 0, last = 0; i < sorted.size(); ++i) {
      if (kept > 0 && sorted[i].starts_with(sorted[last])) continue;
      last = i;
      ++kept;
    }
    most_kept = std::max(most_kept, kept);
    for (int v = 0; v < 300; ++v) {
      const std::string value = text(1, 16);
      for (const bool cs : {false, true}) {
        bool want = false;
        for (const std::string& e : entries) {
          want = want || value.find(cs ? e : base::LowerAscii(e)) != std::string::npos;
        }
        ASSERT_EQ(m.Occurs(value, cs), want) << "value " << base::ShowForTest(value) << " case " << cs;
      }
    }
  }
  EXPECT_GT(most_kept, 1024u) << "some list was long enough to be narrowed";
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
// not read, one log line per message and file. The bound of a list that a
// rule file its user edits names is kMaxListFileBytes; an administrator's
// list is bounded only by kMaxAdminListFileBytes.
TEST_F(ListFileScopeTest, UnusableFilesAreBoundedAndLoggedOnce) {
  const std::string big = config() + "/big.dat";
  base::WriteFileForTest(big, "cheap\n");
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxAdminListFileBytes) + 1), 0) << "a sparse file";
  const std::string fifo = config() + "/pipe.dat";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string edge = config() + "/edge.dat";
  base::WriteFileForTest(edge, "cheap\n" + std::string(kMaxListFileBytes - 6, '#'));
  const std::string over = config() + "/over.dat";
  base::WriteFileForTest(over, "cheap\n" + std::string(kMaxListFileBytes - 5, '#'));
  struct Case {
    std::string file;
    bool own;  // named by a rule file its user edits
    int want;
    const char* why;
  };
  const Case cases[] = {
      {big, true, -1, "a sparse file over every bound, a user's rule"},
      {big, false, -1, "a sparse file over the administrator's bound"},
      {fifo, true, -1, "a FIFO (would block), a user's rule"},
      {fifo, false, -1, "a FIFO (would block), the administrator's rule"},
      {edge, true, 1, "exactly the user's bound"},
      {over, true, -1, "one byte over the user's bound"},
      {over, false, 1, "the administrator's list is read past the user's bound"},
      {config() + "/missing.dat", false, 0, "a missing file lists nothing"},
      {config(), false, 0, "a folder lists nothing"},
  };
  for (const Case& c : cases) {
    log_.clear();
    MessageListFiles message("m2");
    std::optional<OwnRuleFileScope> scope;
    if (c.own) scope.emplace(own());
    for (int line = 0; line < 3; ++line) {
      EXPECT_EQ(ListFileOccurs(c.file, "a cheap offer", false), c.want) << c.why << ", body line " << line;
    }
    EXPECT_EQ(LogCount("List file " + c.file + " is"), c.want < 0 ? 1u : 0u) << c.why << ": logged once per message";
  }
}

// An administrator's list file (no rule file of a user is being read) of
// any size is matched: several times the user's bound, its first, middle
// and last entries; named by a rule file its user edits, the same file is
// past that bound.
TEST_F(ListFileScopeTest, AdministratorListsOfAnySize) {
  const std::string file = config() + "/blocklist.dat";
  std::string text = "# senders we never want\n";
  int n = 0;
  while (text.size() < 4 * kMaxListFileBytes) text += "spammer" + std::to_string(n++) + "@bulk.example\n";
  text += "Cheap Pills\n";
  base::WriteFileForTest(file, text);
  struct Case {
    std::string value;
    bool own;
    int want;
    const char* why;
  };
  const Case cases[] = {
      {"from spammer0@bulk.example today", false, 1, "the first entry"},
      {"<spammer" + std::to_string(n / 2) + "@bulk.example>", false, 1, "an entry in the middle"},
      {"buy cheap pills now", false, 1, "the last entry, letter case ignored"},
      {"spammer@bulk.example", false, 0, "no entry occurs"},
      {"buy cheap pills now", true, -1, "a user's rule file: past the user's bound"},
  };
  for (const Case& c : cases) {
    MessageListFiles message("m4");
    std::optional<OwnRuleFileScope> scope;
    if (c.own) scope.emplace(own());
    EXPECT_EQ(ListFileOccurs(file, c.value, false), c.want) << c.why;
  }
}

// An administrator's list is read once per change of its identity (device,
// inode, size, modification time), not once per message: a rewrite that
// keeps all four is not seen; a new time, a new size or a file renamed
// over it is. A file changed moments ago is read again at each message
// until its time lies safely behind, so two writes within one tick of the
// file system's clock are never mistaken for one.
TEST_F(ListFileScopeTest, AdministratorListsAreReadOncePerChange) {
  const std::string file = config() + "/words.dat";
  const time_t old = 1700000000;  // 2023-11-14
  auto occurs = [&](std::string_view value) {
    MessageListFiles message("m5");
    return ListFileOccurs(file, value, false);
  };
  base::WriteFileForTest(file, "cheap\n");
  SetFileTime(file, old);
  EXPECT_EQ(occurs("a cheap offer"), 1);
  base::WriteFileForTest(file, "other\n");  // same size, same inode
  SetFileTime(file, old);
  EXPECT_EQ(occurs("a cheap offer"), 1) << "the same identity: the file is not read again";
  EXPECT_EQ(LookUpListFile(file).matcher->Occurs("a cheap offer", false), true) << "outside a message too";
  SetFileTime(file, old + 1);
  EXPECT_EQ(occurs("a cheap offer"), 0) << "a new modification time: read again";
  EXPECT_EQ(occurs("another one"), 1);
  base::WriteFileForTest(file, "bargain\n");
  SetFileTime(file, old + 1);
  EXPECT_EQ(occurs("a bargain"), 1) << "a new size: read again";
  const std::string next = config() + "/words.new";
  base::WriteFileForTest(next, "coupons\n");  // the same size and time
  SetFileTime(next, old + 1);
  ASSERT_EQ(::rename(next.c_str(), file.c_str()), 0);
  EXPECT_EQ(occurs("two coupons"), 1) << "renamed over it: a new inode";
  ::unlink(file.c_str());
  EXPECT_EQ(occurs("two coupons"), 0) << "removed: lists nothing";

  // Written just now: the same size and time after a second write still
  // shows the second content.
  base::WriteFileForTest(file, "cheap\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(occurs("a cheap offer"), 1);
  base::WriteFileForTest(file, "other\n");
  const timespec times[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(occurs("a cheap offer"), 0) << "a file changed moments ago is read again";
}

// Threads of many messages share one read of an administrator's list and
// get the same answers.
TEST_F(ListFileScopeTest, AdministratorListsAreSharedByThreads) {
  const std::string file = config() + "/shared.dat";
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "word" + std::to_string(i) + "x\n";
  base::WriteFileForTest(file, text);
  SetFileTime(file, 1700000000);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int m = 0; m < 50; ++m) {
        MessageListFiles message("thread message");
        const int i = (t * 997 + m * 31) % 20000;
        if (ListFileOccurs(file, "say word" + std::to_string(i) + "x now", false) != 1) ++wrong;
        if (ListFileOccurs(file, "say word" + std::to_string(i) + " now", false) != 0) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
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
