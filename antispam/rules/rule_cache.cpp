#include "antispam/rules/rule_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/files/atomic_file.h"
#include "base/files/fd_io.h"
#include "store/log/log.h"

namespace antispam {
namespace {

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 fed piece by piece; every text is fed with its length first, so
// no two different sequences of pieces give the same bytes.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }
  void Raw(std::string_view bytes) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1; }
  void Number(uint64_t v) {
    char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    Raw(std::string_view(le, sizeof le));
  }
  void Text(std::string_view bytes) {
    Number(bytes.size());
    Raw(bytes);
  }
  // The digest; all zeros when OpenSSL failed (no file then holds it: a
  // file's key is compared, and such a key is never written).
  std::array<uint8_t, 32> Done() {
    std::array<uint8_t, 32> out{};
    unsigned n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &n) != 1 || n != out.size()) out.fill(0);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx_;
  bool ok_ = false;
};

bool IsZero(const RuleCacheKey& key) {
  return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
}

void PutLe(std::string& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint64_t GetLe(std::string_view bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i)
    v |= uint64_t{static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)])} << (8 * i);
  return v;
}

std::string_view KeyView(const RuleCacheKey& key) {
  return std::string_view(reinterpret_cast<const char*>(key.data()), key.size());
}

// Reads the file at `path` into `out`: false when it is missing, no
// regular file, larger than kMaxRuleCacheBytes or not read whole (the last
// two set `damaged`). Links are not followed.
bool ReadCacheFile(const std::string& path, std::string& out, bool& damaged) {
  damaged = false;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxRuleCacheBytes) {
    damaged = true;
    return false;
  }
  out.assign(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // A file that changed size under the read is not the file that was
  // stat'ed: read as damaged (renames replace the file, so this is rare).
  char extra = 0;
  if (got != out.size() || ::read(fd.get(), &extra, 1) != 0) {
    damaged = true;
    return false;
  }
  return true;
}

void LogDamage(const std::string& path) {
  store::WriteLog(static_cast<uint32_t>(::gettid()), 0, "SYSTEM",
                  "Rule files: the compiled rules " + path + " could not be used (damaged); compiled again", 1);
}

// The matcher the file at `path` holds for `key` and `patterns`; null
// when it holds none (`damaged` says whether it was damage).
std::shared_ptr<const RuleMatcher> FromFile(const std::string& path, const RuleCacheKey& key,
                                            std::span<const MatcherPattern> patterns, bool& damaged) {
  std::string file;
  if (!ReadCacheFile(path, file, damaged)) return nullptr;
  std::string_view payload;
  const RuleCacheRead read = DecodeRuleCache(file, key, &payload);
  damaged = read == RuleCacheRead::kDamaged;
  if (read != RuleCacheRead::kGood) return nullptr;
  std::shared_ptr<const RuleMatcher> m = RuleMatcher::Deserialize(payload, patterns);
  damaged = m == nullptr;
  return m;
}

}  // namespace

RuleCacheKey MakeRuleCacheKey(std::span<const RuleFileText> files, bool no_custom,
                              std::span<const MatcherPattern> patterns) {
  Sha256 h;
  h.Text("mailsuite rule cache key");
  h.Number(kRuleCacheVersion);
  h.Text(RuleMatcher::CompilerIdentity());
  h.Number(no_custom ? 1 : 0);
  h.Number(files.size());
  for (const RuleFileText& f : files) {
    h.Text(f.name);
    h.Text(f.text);
  }
  h.Number(patterns.size());
  for (const MatcherPattern& p : patterns) {
    h.Number(p.pattern ? 1 : 0);
    if (!p.pattern) continue;
    h.Number(p.prefilter ? 1 : 0);
    h.Number(static_cast<uint64_t>(p.text));
    h.Text(p.header);
    h.Text(p.source);
    h.Number(static_cast<uint64_t>(static_cast<uint32_t>(p.flags)));
    h.Number(p.utf ? 1 : 0);
  }
  return h.Done();
}

std::string EncodeRuleCache(const RuleCacheKey& key, std::string_view payload) {
  std::string out;
  out.reserve(kRuleCacheHeaderBytes + payload.size() + kRuleCacheDigestBytes);
  out.append(kRuleCacheMagic);
  PutLe(out, kRuleCacheFormat, 4);
  PutLe(out, 0, 4);
  out.append(KeyView(key));
  PutLe(out, payload.size(), 8);
  out.append(payload);
  Sha256 h;
  h.Raw(out);
  const std::array<uint8_t, 32> sum = h.Done();
  out.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return out;
}

RuleCacheRead DecodeRuleCache(std::string_view file, const RuleCacheKey& key, std::string_view* payload) {
  if (file.size() < kRuleCacheHeaderBytes + kRuleCacheDigestBytes || file.substr(0, 8) != kRuleCacheMagic) {
    return RuleCacheRead::kDamaged;
  }
  // Another format (an older or newer engine) may lay out the rest otherwise.
  if (GetLe(file, 8, 4) != kRuleCacheFormat) return RuleCacheRead::kForeign;
  const uint64_t length = GetLe(file, 48, 8);
  if (length != file.size() - kRuleCacheHeaderBytes - kRuleCacheDigestBytes) return RuleCacheRead::kDamaged;
  const size_t body = kRuleCacheHeaderBytes + static_cast<size_t>(length);
  Sha256 h;
  h.Raw(file.substr(0, body));
  const std::array<uint8_t, 32> sum = h.Done();
  if (std::memcmp(sum.data(), file.data() + body, sum.size()) != 0) return RuleCacheRead::kDamaged;
  if (GetLe(file, 12, 4) != 0) return RuleCacheRead::kDamaged;
  if (IsZero(key) || file.substr(16, key.size()) != KeyView(key)) return RuleCacheRead::kForeign;
  *payload = file.substr(kRuleCacheHeaderBytes, static_cast<size_t>(length));
  return RuleCacheRead::kGood;
}

std::shared_ptr<const RuleMatcher> CachedRuleMatcher(const std::string& folder, const RuleCacheKey& key,
                                                     std::span<const MatcherPattern> patterns,
                                                     RuleCacheOutcome* outcome) {
  RuleCacheOutcome how = RuleCacheOutcome::kCompiled;
  std::shared_ptr<const RuleMatcher> m;
  // Rules of which no pattern is scanned for compile to nothing worth a
  // file (or a lock file) in the folder.
  const bool scanned =
      std::any_of(patterns.begin(), patterns.end(), [](const MatcherPattern& p) { return p.pattern && p.prefilter; });
  if (!scanned || RuleMatcher::CompilerIdentity().empty() || IsZero(key)) {
    m = RuleMatcher::Build(patterns);
  } else {
    const std::string path = folder + "/" + std::string(kRuleCacheName);
    bool damaged = false;
    m = FromFile(path, key, patterns, damaged);
    if (m != nullptr) {
      how = RuleCacheOutcome::kRead;
    } else {
      // Another process may be compiling the same rules: the one that
      // holds the lock writes, the others read what it wrote.
      const base::HeldFlock lock = base::HeldFlock::OnFile(folder + "/" + std::string(kRuleCacheLockName));
      if (lock.held()) {
        bool again = false;
        m = FromFile(path, key, patterns, again);
        if (m != nullptr) how = RuleCacheOutcome::kRead;
      }
      if (m == nullptr) {
        if (damaged) LogDamage(path);
        m = RuleMatcher::Build(patterns);
        std::string payload;
        if (m->Serialize(payload)) {
          (void)base::RemoveStaleTemporaries(folder);
          if (base::ReplaceFile(path, EncodeRuleCache(key, payload)).ok()) how = RuleCacheOutcome::kWritten;
        }
      }
    }
  }
  if (outcome != nullptr) *outcome = how;
  return m;
}

}  // namespace antispam
