#include "antispam/rules/rule_cache.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "antispam/rules/rule_scoring.h"
#include "antispam/rules/rule_set.h"
#include "base/test_support.h"

namespace antispam {
namespace {

std::string Hex(const RuleCacheKey& key) {
  return base::HexForTest(std::string(reinterpret_cast<const char*>(key.data()), key.size()));
}

// The independent reader's verdict on the cache file `path` for `key`:
// "ok N SHA256" or what does not hold.
std::string PythonReads(const std::string& path, const RuleCacheKey& key) {
  std::string out = base::CommandOutputForTest(std::string(MAILSUITE_PYTHON) + " " MAILSUITE_RULE_CACHE_CHECK " '" +
                                               path + "' " + Hex(key));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr), 1);
  return base::HexForTest(std::string_view(reinterpret_cast<const char*>(digest), n));
}

RuleCacheKey KeyOf(const std::string& seed) {
  const std::vector<RuleFileText> files = {{"local.cf", seed}};
  return MakeRuleCacheKey(files, false, {});
}

// The file holds its key, its payload and a checksum, and a reader takes
// nothing else: every cut and every changed byte is refused (damaged, or
// foreign where the byte is the format version), a file of another key or
// format version is foreign; the independent reader agrees on the good one.
TEST(RuleCacheFileTest, AReaderTakesTheWholeFileOfItsKeyAndNothingElse) {
  const RuleCacheKey key = KeyOf("body A /a/\n");
  const std::string payload("the matcher's bytes \x00\x01\xff and more", 32);
  const std::string file = EncodeRuleCache(key, payload);
  ASSERT_EQ(file.size(), kRuleCacheHeaderBytes + payload.size() + kRuleCacheDigestBytes);
  std::string_view got = "sentinel";
  ASSERT_EQ(DecodeRuleCache(file, key, &got), RuleCacheRead::kGood);
  EXPECT_EQ(got, payload);

  base::TempDirForTest dir;
  base::WriteFileForTest(dir.path() + "/rules.cache", file);
  EXPECT_EQ(PythonReads(dir.path() + "/rules.cache", key),
            "ok " + std::to_string(payload.size()) + " " + Sha256Hex(payload));

  for (size_t cut = 0; cut < file.size(); ++cut) {
    got = "sentinel";
    EXPECT_EQ(DecodeRuleCache(file.substr(0, cut), key, &got), RuleCacheRead::kDamaged) << cut << " bytes";
    EXPECT_EQ(got, "sentinel") << "untouched when refused";
  }
  for (size_t at = 0; at < file.size(); ++at) {
    std::string changed = file;
    changed[at] = static_cast<char>(changed[at] ^ 0x10);
    const RuleCacheRead want = at >= 8 && at < 12 ? RuleCacheRead::kForeign : RuleCacheRead::kDamaged;
    EXPECT_EQ(DecodeRuleCache(changed, key, &got), want) << "byte " << at << " changed";
  }
  EXPECT_EQ(DecodeRuleCache(file + "x", key, &got), RuleCacheRead::kDamaged) << "a byte more";
  EXPECT_EQ(DecodeRuleCache(file, KeyOf("body A /b/\n"), &got), RuleCacheRead::kForeign) << "another key";
  EXPECT_EQ(PythonReads(dir.path() + "/rules.cache", KeyOf("body A /b/\n")), "key");
  std::string next_format = file;
  next_format[8] = 2;
  EXPECT_EQ(DecodeRuleCache(next_format, key, &got), RuleCacheRead::kForeign) << "another format version";
  EXPECT_EQ(DecodeRuleCache(EncodeRuleCache(RuleCacheKey{}, payload), RuleCacheKey{}, &got), RuleCacheRead::kForeign)
      << "no file holds the key of a digest that failed";
}

// The key changes with everything that shapes the compiled rules, and only
// with that.
TEST(RuleCacheFileTest, TheKeyChangesWithWhatShapesTheCompiledRules) {
  std::vector<RuleFileText> files = {{"10_a.cf", "body A /free\\s+money/i\n"},
                                     {"local.cf", "header B Subject =~ /x/\n"}};
  std::vector<MatcherPattern> patterns(2);
  patterns[0].pattern = patterns[1].pattern = true;
  patterns[0].source = "free\\s+money";
  patterns[0].flags = 1;
  patterns[1].source = "x";
  patterns[1].text = MatchText::kHeader;
  patterns[1].header = "Subject";
  const RuleCacheKey base_key = MakeRuleCacheKey(files, false, patterns);
  EXPECT_EQ(MakeRuleCacheKey(files, false, patterns), base_key) << "the same inputs, the same key";
  struct Change {
    const char* what;
    std::function<void(std::vector<RuleFileText>&, bool&, std::vector<MatcherPattern>&)> apply;
  };
  const Change changes[] = {
      {"a byte of a file", [](auto& f, bool&, auto&) { f[0].text[5] = 'B'; }},
      {"a file's name", [](auto& f, bool&, auto&) { f[0].name = "11_a.cf"; }},
      {"the files' order", [](auto& f, bool&, auto&) { std::swap(f[0], f[1]); }},
      {"a byte moved from one file to the next",
       [](auto& f, bool&, auto&) { f[1].text.insert(0, 1, f[0].text.back()), f[0].text.pop_back(); }},
      {"a file more",
       [](auto& f, bool&, auto&) {
         f.push_back({"custom/x", ""});
       }},
      {"the no-custom switch", [](auto&, bool& no_custom, auto&) { no_custom = true; }},
      {"a pattern's flags", [](auto&, bool&, auto& p) { p[0].flags = 0; }},
      {"a pattern's header", [](auto&, bool&, auto& p) { p[1].header = "From"; }},
      {"a pattern's UTF-8 mode", [](auto&, bool&, auto& p) { p[0].utf = false; }},
      {"a pattern no longer scanned for", [](auto&, bool&, auto& p) { p[1].prefilter = false; }},
  };
  for (const Change& c : changes) {
    std::vector<RuleFileText> f = files;
    bool no_custom = false;
    std::vector<MatcherPattern> p = patterns;
    c.apply(f, no_custom, p);
    EXPECT_NE(MakeRuleCacheKey(f, no_custom, p), base_key) << c.what;
  }
}

// Rules of every text, enough for several databases.
std::string SomeRules() {
  std::string r =
      "body B_FREE /\\bfree\\s+money\\b/i\nscore B_FREE 2.5\n"
      "body B_PILLS /(?:viagra|cialis)/i\nscore B_PILLS 1.5\n"
      "rawbody R_BOLD /<b>click/i\n"
      "uri U_SHOP /shop\\.example\\.com/\n"
      "header H_SUBJ Subject =~ /lottery winner/i\nscore H_SUBJ 3.1\n"
      "header H_FROM From =~ /\\d[a-z]\\d/\n"
      "full F_HTML /Content-Type: text\\/html/i\n"
      "meta M_BOTH B_FREE && H_SUBJ\nscore M_BOTH 0.7\n";
  for (char c = 'a'; c <= 'z'; ++c) r += "body W_" + std::string(1, c) + " /" + std::string(1, c) + "\\d/\n";
  return r;
}

const std::vector<std::string>& SomeMessages() {
  static const std::vector<std::string> m = {
      "From: x1y2 <a@example.test>\r\nSubject: you are a Lottery Winner\r\n\r\nFree   money at "
      "http://shop.example.com/x, k9 and z0\r\n",
      "From: b@example.test\r\nSubject: hello\r\nMIME-Version: 1.0\r\nContent-Type: text/html\r\n\r\n"
      "<p><b>Click</b> for CIALIS a1</p>\r\n",
      "From: c@example.test\r\nSubject: nothing\r\n\r\nplain words only\r\n",
  };
  return m;
}

class RuleCacheFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path() + "/rules";
    base::PutFileForTest(folder_ + "/10_some.cf", SomeRules());
    base::PutFileForTest(folder_ + "/local.cf", "required_score 4\n");
    RuleSetBuilder builder;
    for (const RuleFileText& f : ReadRuleFolder(folder_, false)) builder.AddFileText(f.text);
    uncached_ = builder.Finish();
    if (!uncached_->matcher->active()) GTEST_SKIP() << "no Hyperscan on this machine: nothing is cached";
  }
  std::string cache() const { return folder_ + "/" + std::string(kRuleCacheName); }
  RuleCacheKey Key() const {
    const std::vector<RuleFileText> files = ReadRuleFolder(folder_, false);
    return MakeRuleCacheKey(files, false, MatcherPatternsOf(*uncached_));
  }
  // The messages scored by `rules` score as by the rules built without a
  // cache.
  void ExpectScoresAsUncached(const std::shared_ptr<const RuleSet>& rules) {
    ASSERT_NE(rules->matcher, nullptr);
    EXPECT_EQ(rules->matcher->prefiltered(), uncached_->matcher->prefiltered());
    for (size_t i = 0; i < SomeMessages().size(); ++i) {
      const std::string file = dir_.path() + "/m" + std::to_string(i) + ".eml";
      base::WriteFileForTest(file, SomeMessages()[i]);
      const ScoreOutcome with = ScoreMessage(file, {}, false, rules);
      base::WriteFileForTest(file, SomeMessages()[i]);
      const ScoreOutcome without = ScoreMessage(file, {}, false, uncached_);
      EXPECT_EQ(with.results, without.results) << "message " << i;
      EXPECT_EQ(with.hit_list, without.hit_list) << "message " << i;
    }
  }
  base::TempDirForTest dir_;
  std::string folder_;
  std::shared_ptr<const RuleSet> uncached_;
};

// The plain road: the first load compiles and writes the cache, the next
// reads it and scores the same; a changed rule file is compiled again.
TEST_F(RuleCacheFolderTest, TheFirstLoadWritesTheCacheAndTheNextReadsIt) {
  RuleCacheOutcome how{};
  std::shared_ptr<const RuleSet> rules = LoadRuleFiles(folder_, false, &how);
  EXPECT_EQ(how, RuleCacheOutcome::kWritten);
  EXPECT_EQ(PythonReads(cache(), Key()).substr(0, 3), "ok ");
  ExpectScoresAsUncached(rules);
  rules = LoadRuleFiles(folder_, false, &how);
  EXPECT_EQ(how, RuleCacheOutcome::kRead);
  EXPECT_EQ(rules->settings.required_hits, 4);
  ExpectScoresAsUncached(rules);
  base::PutFileForTest(folder_ + "/local.cf", "required_score 4\nbody NEW /plain/\n");
  rules = LoadRuleFiles(folder_, false, &how);
  EXPECT_EQ(how, RuleCacheOutcome::kWritten) << "other rules, another key";
  EXPECT_GE(rules->Find("NEW"), 0);
  EXPECT_EQ(LoadRuleFiles(folder_, false, &how)->Find("NEW"), rules->Find("NEW"));
  EXPECT_EQ(how, RuleCacheOutcome::kRead);
}

// Rules of which no pattern is scanned for (meta rules, negated header
// rules) compile to nothing worth keeping: no file, no lock file.
TEST_F(RuleCacheFolderTest, RulesWithNothingToScanForLeaveNoFile) {
  base::TempDirForTest other;
  base::PutFileForTest(other.path() + "/10_a.cf", "header NEG Subject !~ /money/\nmeta M NEG && !NEG\n");
  RuleCacheOutcome how{};
  const std::shared_ptr<const RuleSet> rules = LoadRuleFiles(other.path(), false, &how);
  EXPECT_EQ(how, RuleCacheOutcome::kCompiled);
  EXPECT_EQ(rules->rules.size(), 2u);
  EXPECT_EQ(base::FileTreeForTest(other.path()).size(), 1u) << "the rule file alone";
}

// Whatever lies where the cache belongs is never trusted: it is compiled
// again and written anew, and the rules score as without a cache; the next
// load reads the new file.
TEST_F(RuleCacheFolderTest, ADamagedOrForeignCacheIsCompiledAgain) {
  RuleCacheOutcome how{};
  (void)LoadRuleFiles(folder_, false, &how);
  ASSERT_EQ(how, RuleCacheOutcome::kWritten);
  const std::string whole = base::ReadFileForTest(cache());
  // A cache of other rules, whole and valid for its own key.
  base::TempDirForTest other;
  base::PutFileForTest(other.path() + "/10_other.cf", "body OTHER /other\\s+words/\n" + SomeRules());
  (void)LoadRuleFiles(other.path(), false, &how);
  ASSERT_EQ(how, RuleCacheOutcome::kWritten);
  const std::string foreign = base::ReadFileForTest(other.path() + "/" + std::string(kRuleCacheName));
  struct Damage {
    const char* what;
    std::function<void()> make;
  };
  const auto put = [&](std::string bytes) { return [this, bytes] { base::WriteFileForTest(cache(), bytes); }; };
  const auto changed = [&](size_t at) {
    std::string b = whole;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  const std::vector<Damage> damages = {
      {"empty", put("")},
      {"the header cut", put(whole.substr(0, kRuleCacheHeaderBytes - 1))},
      {"cut in half", put(whole.substr(0, whole.size() / 2))},
      {"the last byte missing", put(whole.substr(0, whole.size() - 1))},
      {"a byte of the key", put(changed(20))},
      {"a byte of the length", put(changed(48))},
      {"the payload's first byte", put(changed(kRuleCacheHeaderBytes))},
      {"a byte in the middle", put(changed(whole.size() / 2))},
      {"a byte of the checksum", put(changed(whole.size() - 1))},
      {"another folder's cache", put(foreign)},
      {"a rule file's bytes", put(SomeRules())},
      {"a link to a whole cache elsewhere",
       [&] {
         base::WriteFileForTest(dir_.path() + "/elsewhere", whole);
         ::unlink(cache().c_str());
         ASSERT_EQ(::symlink((dir_.path() + "/elsewhere").c_str(), cache().c_str()), 0);
       }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    d.make();
    std::shared_ptr<const RuleSet> rules = LoadRuleFiles(folder_, false, &how);
    EXPECT_EQ(how, RuleCacheOutcome::kWritten) << "compiled again and written";
    ExpectScoresAsUncached(rules);
    struct stat st {};
    ASSERT_EQ(::lstat(cache().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "a regular file replaced what lay there";
    EXPECT_EQ(PythonReads(cache(), Key()).substr(0, 3), "ok ");
    rules = LoadRuleFiles(folder_, false, &how);
    EXPECT_EQ(how, RuleCacheOutcome::kRead);
    ExpectScoresAsUncached(rules);
  }
  EXPECT_EQ(base::ReadFileForTest(dir_.path() + "/elsewhere"), whole) << "a link is replaced, never followed";
}

// A rule folder this process may read but not write: every load compiles,
// as without a cache, and nothing fails. As root the load runs in a child
// that is nobody.
TEST_F(RuleCacheFolderTest, AFolderThisProcessCannotWriteCompilesEveryLoad) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder_.c_str(), 0555), 0);
  for (int round = 0; round < 2; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
      if (::access((folder_ + "/10_some.cf").c_str(), R_OK) != 0) ::_exit(102);  // nobody cannot reach it
      RuleCacheOutcome how{};
      const std::shared_ptr<const RuleSet> rules = LoadRuleFiles(folder_, false, &how);
      const bool loaded = rules->Find("B_FREE") >= 0 && rules->matcher->prefiltered() > 0;
      ::_exit(!loaded ? 101 : static_cast<int>(how));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 102) GTEST_SKIP() << "the test folder lies where nobody cannot reach it";
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(RuleCacheOutcome::kCompiled)) << "round " << round;
  }
  EXPECT_FALSE(base::ExistsForTest(cache()));
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
}

// Processes that load the same rules together compile them once: the one
// that takes the lock compiles and writes, the others wait for it and read
// what it wrote. The file is whole afterwards.
TEST_F(RuleCacheFolderTest, ProcessesStartedTogetherCompileOnce) {
  constexpr int kProcesses = 4;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char byte;
      (void)!::read(go[0], &byte, 1);  // released when the parent closes its end
      RuleCacheOutcome how{};
      const std::shared_ptr<const RuleSet> rules = LoadRuleFiles(folder_, false, &how);
      ::_exit(rules->Find("B_FREE") < 0 ? 101 : static_cast<int>(how));
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  int written = 0, read = 0;
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const int how = WEXITSTATUS(status);
    written += how == static_cast<int>(RuleCacheOutcome::kWritten);
    read += how == static_cast<int>(RuleCacheOutcome::kRead);
  }
  EXPECT_EQ(written, 1);
  EXPECT_EQ(read, kProcesses - 1);
  EXPECT_EQ(PythonReads(cache(), Key()).substr(0, 3), "ok ");
  RuleCacheOutcome how{};
  ExpectScoresAsUncached(LoadRuleFiles(folder_, false, &how));
  EXPECT_EQ(how, RuleCacheOutcome::kRead);
}

// Threads of one process that load together: the same, each through a
// lock of its own open file.
TEST_F(RuleCacheFolderTest, ThreadsStartedTogetherCompileOnce) {
  constexpr int kThreads = 4;
  std::atomic<int> ready{0}, written{0}, read{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      RuleCacheOutcome how{};
      (void)LoadRuleFiles(folder_, false, &how);
      written += how == RuleCacheOutcome::kWritten;
      read += how == RuleCacheOutcome::kRead;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(written.load(), 1);
  EXPECT_EQ(read.load(), kThreads - 1);
}

}  // namespace
}  // namespace antispam
