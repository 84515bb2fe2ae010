// rule_cache.h - the compiled rule matcher of a rule folder kept on disk
// beside its rule files ("rules.cache"), so that a process that loads the
// same rules again reads what loading derived (rule_matcher.h: the
// Vectorscan databases and the tables of which rules each names) instead
// of compiling it.
//
//   antispam::RuleCacheKey key = antispam::MakeRuleCacheKey(files, no_custom, patterns);
//   antispam::RuleCacheOutcome how;
//   std::shared_ptr<const antispam::RuleMatcher> m = antispam::CachedRuleMatcher(folder, key, patterns, &how);
//   // how: kRead (the file served), kWritten (compiled and kept), kCompiled (compiled, not kept)
//
// The file (little-endian):
//   0   8   "MSRULEC\x1a"
//   8   4   format version (kRuleCacheFormat)
//   12  4   0
//   16  32  the key (MakeRuleCacheKey)
//   48  8   payload length N
//   56  N   payload: RuleMatcher::Serialize
//   56+N 32 SHA-256 of the bytes before it
//
// Policies for the whole file:
// - The key is a SHA-256 over what shapes the compiled matcher: this
//   engine's cache version (kRuleCacheVersion, raised whenever what
//   loading derives changes), Vectorscan's version and the processor it
//   compiles for, the "no custom rules" switch, every rule file read (its
//   name in the folder and its bytes, in reading order) and the patterns
//   the rules gave the matcher. A file of another key is foreign.
// - Nothing read is trusted: a file that is missing, foreign, of another
//   format, cut short, longer than kMaxRuleCacheBytes, whose checksum does
//   not hold or whose payload the matcher refuses (RuleMatcher::Deserialize
//   checks it against the patterns) is ignored, the matcher compiled and
//   the file written anew. Damage (everything but a missing or foreign
//   file) is logged once per load ("SYSTEM").
// - Writing is crash-safe (base::ReplaceFile: a temporary in the folder,
//   flushed, renamed, the folder flushed), under an exclusive flock of
//   "rules.cache.lock" beside it that spans processes: processes that load
//   the same rules together compile once; the others wait for the lock and
//   read what the first wrote. Readers take no lock (a rename replaces the
//   file whole). A folder this process cannot write (or lock) leaves it
//   compiling on every load, as without a cache; nothing fails.
// - Thread-safe: no state of its own; each call works on its own
//   descriptors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "antispam/rules/rule_matcher.h"

namespace antispam {

inline constexpr std::string_view kRuleCacheName = "rules.cache";
inline constexpr std::string_view kRuleCacheLockName = "rules.cache.lock";
inline constexpr std::string_view kRuleCacheMagic{"MSRULEC\x1a", 8};
inline constexpr uint32_t kRuleCacheFormat = 1;
// Raised whenever what RuleMatcher::Build derives from the same patterns
// changes (the pattern reader, the choices, the databases' layout).
inline constexpr uint32_t kRuleCacheVersion = 1;
// A larger file is not read (Debian's rules need some 3 MB).
inline constexpr size_t kMaxRuleCacheBytes = size_t{256} << 20;
inline constexpr size_t kRuleCacheHeaderBytes = 56;
inline constexpr size_t kRuleCacheDigestBytes = 32;

using RuleCacheKey = std::array<uint8_t, 32>;

// A rule file as loading read it: its name in the rule folder ("local.cf",
// "custom/x.cf") and its bytes.
struct RuleFileText {
  std::string name;
  std::string text;
};

// The key of the matcher of `patterns`, built from the rule files `files`
// (in reading order) read with `no_custom`.
RuleCacheKey MakeRuleCacheKey(std::span<const RuleFileText> files, bool no_custom,
                              std::span<const MatcherPattern> patterns);

// The whole file for `key` and `payload`.
std::string EncodeRuleCache(const RuleCacheKey& key, std::string_view payload);

enum class RuleCacheRead : uint8_t {
  kGood,     // `payload` is the file's payload
  kForeign,  // a file of another format version, or a whole file of another key
  kDamaged,  // not a whole file of this format: cut short, a wrong magic or length, a checksum that fails
};

// Reads the file bytes `file` for `key`. `payload` (a view into `file`) is
// set only for kGood.
RuleCacheRead DecodeRuleCache(std::string_view file, const RuleCacheKey& key, std::string_view* payload);

enum class RuleCacheOutcome : uint8_t {
  kRead,      // the file in the folder served
  kWritten,   // compiled here, and the file written
  kCompiled,  // compiled here, the file not written (a folder this process cannot write)
};

// The matcher of `patterns` for the native rule folder `folder`: read from
// its cache file when that holds `key` and is whole, else compiled
// (RuleMatcher::Build) and the file written under the folder's lock.
// `outcome`, when given, says which. Never null; without Hyperscan, or
// for rules of which no pattern is scanned for, the matcher of Build and
// no file (kCompiled).
std::shared_ptr<const RuleMatcher> CachedRuleMatcher(const std::string& folder, const RuleCacheKey& key,
                                                     std::span<const MatcherPattern> patterns,
                                                     RuleCacheOutcome* outcome = nullptr);

}  // namespace antispam
