/*
 * Checks loading, scoring and learning against small database files written to a temporary
 * directory. Expected values are worked out by hand from the counts in those files, so a change to
 * the field order, the prior or the strict comparisons in Learn shows up as a wrong number. The
 * last test runs scoring threads against a learning one and looks at the range of the scores and
 * at the final word count.
 */
#include "antispam/bayes/word_database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"

namespace antispam {
namespace {

// GoogleTest builds a new fixture object for each test, so files written by one test are not in
// the directory object of the next.
class WordDatabaseTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_.path() + "/" + name;
    base::WriteFileForTest(path, text);
    return path;
  }
  base::TempDirForTest dir_;
};

// Each word is added with a count of one.
WordList Message(const std::vector<std::string>& words) {
  WordList w;
  for (const std::string& s : words) w.Add(s);
  return w;
}

// Damaged files load with what they hold: the header's count bounds the
// reading but never the allocation; long lines are cut, not split.
TEST_F(WordDatabaseTest, LoadsDamagedFiles) {
  // Longer than both limits, the 255 bytes of a line and the 51 of a word.
  const std::string long_word(300, 'w');
  struct Case {
    const char* what;
    std::string file;
    size_t words;
    uint32_t genuine_messages, spam_messages;
    uint64_t genuine_words, spam_words;
    std::string date, info;
  };
  // The numbers after the file text are words, genuine messages, spam messages, genuine words and
  // spam words. In the first row the word totals are 1 + 3 + 5 = 9 and 2 + 4 + 6 = 12. The
  // overlong line loses its TABs in the cut, so its counts are 0 and the 7 comes from "short"
  // alone. In the last row "-5" and "abc" read as 0, but "-1x" as 1.
  const Case cases[] = {
      {"well formed", "3\t10\t20\t2026/12/01\tinfo text\r\nalpha\t46000\t1\t2\r\nbeta\t46000\t3\t4\r\ngamma\t0\t5\t6\r\n",
       3, 10, 20, 9, 12, "2026/12/01", "info text"},
      {"a count of 2^31 over three lines", "2147483648\t1\t1\t\t\nalpha\t0\t1\t0\nbeta\t0\t0\t1\ngamma\t0\t1\t1\n", 3,
       1, 1, 2, 2, "", ""},
      {"a count of 4294967295", "4294967295\t1\t1\nalpha\t0\t1\t0\n", 1, 1, 1, 1, 0, "", ""},
      {"fewer lines than announced", "10\t1\t1\nalpha\t0\t1\t0\n\nbeta\t0\t2\t0\n", 2, 1, 1, 3, 0, "", ""},
      {"more lines than announced: the rest is ignored", "1\t1\t1\nalpha\t0\t1\t0\nbeta\t0\t2\t0\n", 1, 1, 1, 1, 0, "",
       ""},
      {"an overlong word line is cut to its first 255 bytes", "2\t1\t1\n" + long_word + "\t0\t1\t1\nshort\t0\t7\t0\n", 2,
       1, 1, 7, 0, "", ""},
      {"a header line only", "0\t4\t5\t2026/1/2\tx", 0, 4, 5, 0, 0, "2026/1/2", "x"},
      {"an empty file", "", 0, 0, 0, 0, 0, "", ""},
      {"a line without TABs", "2\t1\t1\njustaword\nnext\t0\t1\t1\n", 2, 1, 1, 1, 1, "", ""},
      {"negative and non-numeric counts", "1\t-5\tabc\nw\t0\t-1x\t2\n", 1, 0, 0, 1, 2, "", ""},
  };
  for (const Case& c : cases) {
    // A new database for each row, so nothing carries over from the row before.
    WordDatabase db;
    EXPECT_TRUE(db.Load(Write("spam.db", c.file), false, false)) << c.what;
    EXPECT_EQ(db.WordCount(), c.words) << c.what;
    EXPECT_EQ(db.GenuineMessages(), c.genuine_messages) << c.what;
    EXPECT_EQ(db.SpamMessages(), c.spam_messages) << c.what;
    EXPECT_EQ(db.GenuineWords(), c.genuine_words) << c.what;
    EXPECT_EQ(db.SpamWords(), c.spam_words) << c.what;
    EXPECT_EQ(db.DateText(), c.date) << c.what;
    EXPECT_EQ(db.InfoText(), c.info) << c.what;
  }
  WordDatabase db;
  ASSERT_TRUE(db.Load(Write("spam.db", "2\t1\t1\n" + long_word + "\t0\t1\t1\nshort\t0\t7\t0\n"), false, false));
  EXPECT_TRUE(db.Find(std::string(51, 'w'))) << "a word of a file is cut to 51 bytes";
  // Finding "short" also shows that reading goes on after the dropped rest of the long line.
  EXPECT_EQ(db.Find("short")->genuine, 7u);
  // Uses the database that was just filled: Load empties it before it tries to open the file.
  EXPECT_FALSE(db.Load(dir_.path() + "/missing.db", false, false));
  EXPECT_EQ(db.WordCount(), 0u) << "a missing file leaves an empty database";
}

TEST_F(WordDatabaseTest, HeaderOnlyAndCustomList) {
  const std::string file = Write("spam.db", "2\t10\t10\t2026/12/01\tmain\nalpha\t0\t5\t0\nbeta\t0\t0\t5\n");
  Write("spam.db.usr", "1\t2\t3\t\tcustom\nalpha\t0\t0\t4\n");
  WordDatabase header;
  // The header-only flag reaches the custom list too, whose info text is read while its words are
  // not.
  ASSERT_TRUE(header.Load(file, true, true));
  EXPECT_EQ(header.WordCount(), 0u);
  EXPECT_EQ(header.InfoText(), "main");
  EXPECT_EQ(header.Custom()->InfoText(), "custom");

  WordDatabase off;
  // The ".usr" file exists here, so an empty custom list can only come from use_custom being
  // false.
  ASSERT_TRUE(off.Load(file, false, false));
  ASSERT_NE(off.Custom(), nullptr);
  EXPECT_EQ(off.Custom()->WordCount(), 0u) << "the custom list is only read when it is in use";
}

// f = (0.225 + n p) / (0.45 + n); with one word the combination gives f back.
TEST_F(WordDatabaseTest, ScoresByRobinsonAndFisher) {
  WordDatabase db;
  ASSERT_TRUE(db.Load(Write("spam.db", "2\t10\t10\nbuy\t0\t0\t10\nhello\t0\t10\t0\n"), false, false));
  // "buy" has 10 spam sightings in 10 messages: p = 1 and n = 10, so f = (0.225 + 10) / 10.45.
  // "hello" mirrors it with p = 0.
  EXPECT_NEAR(ComputeSpamScore(Message({"buy"}), db, true), 10.225 / 10.45, 1e-6);
  EXPECT_NEAR(ComputeSpamScore(Message({"hello"}), db, true), 0.225 / 10.45, 1e-6);
  EXPECT_NEAR(ComputeSpamScore(Message({"buy", "hello"}), db, true), 0.5, 1e-6) << "equal evidence both ways";
  // An exact comparison, because the early return for an empty list gives 0.5 itself; the next
  // line goes through the logarithms and the chi-square function and needs a tolerance.
  EXPECT_EQ(ComputeSpamScore(Message({"unknown"}), db, true), 0.5) << "no word takes part";
  EXPECT_NEAR(ComputeSpamScore(Message({"unknown"}), db, false), 0.5, 1e-9);
  EXPECT_GT(ComputeSpamScore(Message({"buy", "unknown"}), db, true),
            ComputeSpamScore(Message({"buy", "unknown"}), db, false))
      << "a missing word counted as 0.5 weakens the evidence";
  // Never loaded, so both message totals are 0 and the score relies on their replacement by 1.
  WordDatabase empty;
  EXPECT_NEAR(ComputeSpamScore(Message({"a1", "b2", "c3"}), empty, false), 0.5, 1e-9) << "S = G = 0";
}

// 150 words seen 10 000 times in spam only: a plain running product of
// (1 - f) underflows to 0 long before the last word; the evidence must
// still say spam.
TEST_F(WordDatabaseTest, ExtremeCluesDoNotUnderflow) {
  // At the limit of 150 combined words, one above it, and far above it.
  for (size_t count : {150, 151, 400}) {
    std::string file = std::to_string(count) + "\t10000\t10000\n";
    std::vector<std::string> words;
    for (size_t i = 0; i < count; ++i) {
      words.push_back("clue" + std::to_string(1000 + i));
      // Here 1 - f is 0.225 / 10000.45, about 2.2e-5; 150 such factors come to roughly 1e-697, far
      // below the smallest double.
      file += words.back() + "\t0\t0\t10000\n";
    }
    WordDatabase db;
    ASSERT_TRUE(db.Load(Write("spam.db", file), false, false));
    // With ignore_missing false this adds a 0.5, which finds no place among the 150 strongest, so
    // both runs must clear the same bound.
    words.push_back("neverseen");
    for (bool ignore : {true, false}) {
      const double p = ComputeSpamScore(Message(words), db, ignore);
      EXPECT_GT(p, 0.9999) << count << " clues, ignore_missing " << ignore << ": got " << p;
    }
  }
}

TEST_F(WordDatabaseTest, LearnsInMemory) {
  WordDatabase db;
  ASSERT_TRUE(db.Load(Write("spam.db", "2\t5\t5\nbuy\t1\t3\t3\nhello\t1\t6\t0\n"), false, false));
  WordList msg = Message({"buy", "new"});
  msg.Add("buy", 2);  // "buy" three times
  db.Learn(msg, 1, false, true, 46000);
  EXPECT_EQ(db.Find("buy")->spam, 6u);
  EXPECT_EQ(db.Find("buy")->genuine, 3u);
  EXPECT_EQ(db.Find("buy")->day, 46000u);
  EXPECT_EQ(db.Find("new")->spam, 1u);
  EXPECT_EQ(db.SpamMessages(), 6u);
  // 3 spam sightings from the file, then 3 of "buy" and 1 of "new".
  EXPECT_EQ(db.SpamWords(), 3u + 4u);
  // Move: the other side loses n where it holds more; an equal count stays.
  db.Learn(Message({"hello", "buy"}), 1, true, true, 46001);
  // "hello" goes from 6 to 5 and "buy" from 3 to 2; "buy" also rises to 7 on the spam side, which
  // the next step starts from.
  EXPECT_EQ(db.Find("hello")->genuine, 5u);
  EXPECT_EQ(db.Find("buy")->genuine, 2u);
  WordList three;
  three.Add("buy", 2);
  db.Learn(three, 5, true, false, 46002);
  EXPECT_EQ(db.Find("buy")->spam, 7u - 2u);
  EXPECT_EQ(db.Find("buy")->genuine, 4u);
  // 5 from the file, 1 taken by the move to spam, 5 added by this call. The spam side had 7
  // messages, more than 5, and keeps 2.
  EXPECT_EQ(db.GenuineMessages(), 5u - 1u + 5u);
  EXPECT_EQ(db.SpamMessages(), 7u - 5u);
  WordList equal;
  equal.Add("new", 1);
  // One sighting against a count of one: the strict comparison in Learn leaves it as it is.
  db.Learn(equal, 1, true, false, 46003);
  EXPECT_EQ(db.Find("new")->spam, 1u) << "an equal count stays";

  // With the custom list in use, learning goes there and scoring sees both.
  Write("spam.db.usr", "0\t0\t0\n");
  WordDatabase layered;
  // Reads the file again and finds its old totals, since the learning above changed only memory;
  // hence the 5 spam messages below.
  ASSERT_TRUE(layered.Load(dir_.path() + "/spam.db", false, true));
  layered.Learn(Message({"fresh"}), 1, false, true, 46000);
  EXPECT_FALSE(layered.Find("fresh"));
  ASSERT_TRUE(layered.Custom()->Find("fresh"));
  EXPECT_EQ(layered.SpamMessages(), 5u);
  EXPECT_EQ(layered.Custom()->SpamMessages(), 1u);
  // One spam sighting and no genuine one give (0.225 + 1) / 1.45, about 0.84, found only through
  // the custom list.
  EXPECT_GT(ComputeSpamScore(Message({"fresh"}), layered, true), 0.5);
}

// Learning inserts words while eight threads score (run under
// ThreadSanitizer by `make test SANITIZE=thread`).
TEST_F(WordDatabaseTest, LearningWhileEightThreadsScore) {
  std::string file = "100\t50\t50\n";
  for (int i = 0; i < 100; ++i) file += "w" + std::to_string(1000 + i) + "\t0\t" + std::to_string(i) + "\t" +
                                         std::to_string(100 - i) + "\n";
  Write("spam.db.usr", "0\t0\t0\n");
  WordDatabase db;
  // With the custom list in use, the writer changes that list while the readers lock both.
  ASSERT_TRUE(db.Load(Write("spam.db", file), false, true));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      WordList msg;
      // 7 and 100 share no factor, so the 40 steps hit 40 different words, shifted by the thread
      // number.
      for (int i = 0; i < 40; ++i) msg.Add("w" + std::to_string(1000 + (i * 7 + t) % 100));
      // A word the main thread adds during the run, so look-ups meet the insertions.
      msg.Add("learned" + std::to_string(t));
      while (!stop.load()) {
        const double p = ComputeSpamScore(msg, db, t % 2 == 0);
        // Written as a negation so that a NaN, for which both comparisons are false, counts as bad
        // too.
        if (!(p >= 0 && p <= 1)) bad++;
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    db.Learn(Message({"learned" + std::to_string(i % 8), "n" + std::to_string(i)}), 1, i % 3 == 0, i % 2 == 0, 46000);
  }
  // Must come before the joins, as the readers loop until they see it.
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // The names "learned0" to "learned7" repeat, while each of the 300 rounds adds its own "n" word.
  EXPECT_EQ(db.Custom()->WordCount(), 8u + 300u);
}

}  // namespace
}  // namespace antispam
