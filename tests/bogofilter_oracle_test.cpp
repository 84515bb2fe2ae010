// The combined spam probability of the word database against bogofilter's:
// bogofilter set to Robinson's strength 0.45 and neutral probability 0.5
// with every word taking part (a minimum deviation just below 0, since
// bogofilter reads 0 as "its default"), its word list loaded by bogoutil
// with the same counts (the main and the custom list summed), classifies
// the same plain words. With CI=true a missing bogofilter fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "antispam/bayes/word_database.h"
#include "base/test_support.h"

namespace antispam {
namespace {

// Each test draws one set of word counts and sends it down two paths that must meet in the same
// score. DbText writes the counts as the file that WordDatabase loads for ComputeSpamScore, while
// Bogofilter writes them as a bogoutil list, runs both programs and reads the printed score. The
// two paths share one temporary folder and overwrite their files, so every round has to write its
// files before it loads them. SetUp asks first whether both programs can be found, since neither
// path is worth running alone.
bool HaveBogofilter() {
  return std::system("command -v bogofilter >/dev/null 2>&1 && command -v bogoutil >/dev/null 2>&1") == 0;
}

// The order is genuine, then spam, as in the database file; the bogoutil list has spam first. Both
// counts have the same type, so a swapped pair in a braced list compiles without a word.
struct Word {
  std::string text;
  uint32_t genuine, spam;
};

class BogofilterOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveBogofilter()) {
      const char* ci = std::getenv("CI");
      // A failed ASSERT returns from SetUp, so the skip below is reached only outside CI.
      ASSERT_FALSE(ci != nullptr && std::string(ci) == "true") << "bogofilter is missing under CI=true";
      GTEST_SKIP() << "bogofilter is not installed";
    }
  }
  // bogofilter's spamicity for `words` with the word list of `counts` and
  // the message totals.
  double Bogofilter(const std::vector<Word>& counts, uint32_t spam_messages, uint32_t genuine_messages,
                    const std::vector<std::string>& words) {
    const std::string db = dir_.path() + "/bogo";
    // Starting from an empty folder keeps the counts of an earlier round out of this word list.
    base::CommandOutputForTest("rm -rf '" + db + "' && mkdir -p '" + db + "'");
    std::string list = ".MSG_COUNT " + std::to_string(spam_messages) + " " + std::to_string(genuine_messages) + "\n";
    for (const Word& w : counts) list += w.text + " " + std::to_string(w.spam) + " " + std::to_string(w.genuine) + "\n";
    base::WriteFileForTest(dir_.path() + "/list.txt", list);
    base::CommandOutputForTest("bogoutil -l '" + db + "/wordlist.db' < '" + dir_.path() + "/list.txt'");
    // The leading newline ends an empty header, so all the words are read as body text.
    std::string message = "\n";
    for (const std::string& w : words) message += w + "\n";
    base::WriteFileForTest(dir_.path() + "/message", message);
    // -C keeps settings files of the machine from changing the parameters, and -v makes bogofilter
    // print the line that holds the score.
    const std::string out =
        base::CommandOutputForTest("bogofilter -C -H -d '" + db +
                                   "' --robs=0.45 --robx=0.5 --min-dev=-0.0000001 -v -I '" + dir_.path() + "/message'");
    const size_t at = out.find("spamicity=");
    EXPECT_NE(at, std::string::npos) << out;
    // 10 is the length of "spamicity=": from "spamicity=0.52," strtod reads 0.52 and stops at the
    // comma. The -1 lies outside the range of a probability, so the caller's comparison fails as
    // well.
    return at == std::string::npos ? -1 : std::strtod(out.c_str() + at + 10, nullptr);
  }
  // The first line holds the word count and the totals, genuine before spam. A word "abcde" with 3
  // genuine and 7 spam becomes abcde, 46000, 3, 7, separated by tabs. The words are sorted in a
  // copy, which leaves the caller's order as it was.
  static std::string DbText(const std::vector<Word>& words, uint32_t spam_messages, uint32_t genuine_messages) {
    std::string text = std::to_string(words.size()) + "\t" + std::to_string(genuine_messages) + "\t" +
                       std::to_string(spam_messages) + "\t2026/12/01\ttest\r\n";
    std::vector<Word> sorted = words;
    std::sort(sorted.begin(), sorted.end(), [](const Word& a, const Word& b) { return a.text < b.text; });
    for (const Word& w : sorted) {
      text += w.text + "\t46000\t" + std::to_string(w.genuine) + "\t" + std::to_string(w.spam) + "\r\n";
    }
    return text;
  }
  base::TempDirForTest dir_;
};

// Gives 5 to 10 lower-case letters and draws again until the word is not in `used`. Passing the
// same set for every list is what makes an "unknown" word truly absent from both.
std::string RandomWord(std::mt19937& rng, std::set<std::string>& used) {
  for (;;) {
    std::string w;
    const int n = 5 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) w += static_cast<char>('a' + rng() % 26);
    if (used.insert(w).second) return w;
  }
}

TEST_F(BogofilterOracle, CombinedProbabilityAgrees) {
  const unsigned seed = 4646;
  std::mt19937 rng(seed);
  for (int round = 0; round < 24; ++round) {
    // The two flags run through all four combinations, six rounds each: round 0 has both, round 1
    // only ignore_missing, round 2 only use_custom, round 3 neither.
    const bool use_custom = round % 2 == 0;
    const bool ignore_missing = round % 4 < 2;
    std::set<std::string> used;
    std::vector<Word> main_words, custom_words;
    for (int i = 0; i < 120; ++i) {
      main_words.push_back(
          {RandomWord(rng, used), static_cast<uint32_t>(rng() % 40), static_cast<uint32_t>(rng() % 40)});
    }
    // The custom list repeats some main words and adds its own.
    for (int i = 0; i < 30; ++i) {
      const std::string w = i % 2 == 0 ? main_words[rng() % main_words.size()].text : RandomWord(rng, used);
      // The same main word can be drawn twice; skipping it keeps each word once in the custom
      // list, which may then hold fewer than 30.
      if (std::any_of(custom_words.begin(), custom_words.end(), [&](const Word& c) { return c.text == w; })) continue;
      custom_words.push_back({w, static_cast<uint32_t>(rng() % 20), static_cast<uint32_t>(rng() % 20)});
    }
    const uint32_t spam = 50 + rng() % 200, genuine = 50 + rng() % 200;
    const uint32_t custom_spam = 1 + rng() % 30, custom_genuine = 1 + rng() % 30;
    base::WriteFileForTest(dir_.path() + "/spam.db", DbText(main_words, spam, genuine));
    // The custom file is written in every round, so a round without use_custom also shows that
    // Load leaves it out.
    base::WriteFileForTest(dir_.path() + "/spam.db.usr", DbText(custom_words, custom_spam, custom_genuine));
    WordDatabase db;
    ASSERT_TRUE(db.Load(dir_.path() + "/spam.db", false, use_custom));

    // The counts bogofilter sees: both lists summed when the custom one is in use.
    std::vector<Word> summed = main_words;
    if (use_custom) {
      for (const Word& c : custom_words) {
        auto it = std::find_if(summed.begin(), summed.end(), [&](const Word& w) { return w.text == c.text; });
        if (it == summed.end()) {
          summed.push_back(c);
        } else {
          // A word with 3 genuine and 7 spam in the main list and 2 and 5 in the custom one goes
          // to bogofilter as 5 and 12.
          it->genuine += c.genuine;
          it->spam += c.spam;
        }
      }
    }
    // A message of known words (under 150) and a few unknown ones.
    WordList message;
    std::vector<std::string> for_bogofilter;
    const size_t known = 5 + rng() % 130;
    std::set<std::string> picked;
    for (size_t i = 0; i < known; ++i) picked.insert(summed[rng() % summed.size()].text);
    for (const std::string& w : picked) {
      message.Add(w);
      for_bogofilter.push_back(w);
    }
    for (int i = 0; i < 3 && picked.size() + i < 149; ++i) {
      const std::string unknown = RandomWord(rng, used);
      message.Add(unknown);
      // When our side ignores unknown words, bogofilter must not see them either, as it would
      // count each with the neutral 0.5.
      if (!ignore_missing) for_bogofilter.push_back(unknown);
    }
    const double ours = ComputeSpamScore(message, db, ignore_missing);
    // The message totals have to be summed under the same condition as the word counts, or the
    // word frequencies would differ.
    const double theirs = Bogofilter(summed, spam + (use_custom ? custom_spam : 0),
                                     genuine + (use_custom ? custom_genuine : 0), for_bogofilter);
    EXPECT_NEAR(ours, theirs, 1e-4) << "seed " << seed << " round " << round << ": custom " << use_custom
                                    << ", ignore missing " << ignore_missing << ", " << message.Count() << " words";
  }
}

// 150 words seen 10 000 times in spam only: both say spam.
TEST_F(BogofilterOracle, ExtremeCluesGiveSpamInBoth) {
  std::vector<Word> words;
  std::set<std::string> used;
  std::mt19937 rng(46);
  std::vector<std::string> text;
  WordList message;
  for (int i = 0; i < 150; ++i) {
    // With strength 0.45 and neutral 0.5, each word scores (0.225 + 10000) / 10000.45, about
    // 0.99998.
    words.push_back({RandomWord(rng, used), 0, 10000});
    text.push_back(words.back().text);
    message.Add(words.back().text);
  }
  base::WriteFileForTest(dir_.path() + "/spam.db", DbText(words, 10000, 10000));
  WordDatabase db;
  ASSERT_TRUE(db.Load(dir_.path() + "/spam.db", false, false));
  const double theirs = Bogofilter(words, 10000, 10000, text);
  EXPECT_GT(theirs, 0.9999);
  // Every word is in the database, so the flag must make no difference and one bogofilter result
  // serves both passes.
  for (bool ignore : {true, false}) {
    const double ours = ComputeSpamScore(message, db, ignore);
    EXPECT_GT(ours, 0.9999) << "ignore missing " << ignore;
    EXPECT_NEAR(ours, theirs, 1e-4);
  }
}

}  // namespace
}  // namespace antispam
