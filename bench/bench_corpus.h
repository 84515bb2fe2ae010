// bench_corpus.h - the benchmarks' message corpus (bench/data): 288
// generated messages of 2 KB to 2 MB (plain, HTML, alternative, Base64 and
// quoted-printable attachments, forwarded messages; spam-like and ham-like
// wording), unpacked once per program into its scratch folder.
//
//   const bench::Corpus& c = bench::Corpus::Shared();
//   for (const bench::CorpusMessage& m : c.messages()) Score(m.path);  // m.bytes, m.size_class, m.shape, ...
//   std::vector<const bench::CorpusMessage*> big = c.Select([](auto& m) { return m.size_class >= 1 << 20; });
//
// The files are the stored form of bench/data/make_corpus.py: CR LF line
// ends, no line beginning with "." (so they read the same as our flat
// form, which only adds the final ".\r\n", and as what an outside program
// reads), every line within 998 bytes. The list (corpus.tsv) gives each
// file's size, which is checked here; the test bench_corpus_as_generated
// checks the bytes. Header-only; for benchmarks only (failures end the
// program through base::Require).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "bench/bench_support.h"

namespace bench {

struct CorpusMessage {
  std::string name;   // "123-attachment-spam-64k.eml"
  std::string path;   // the unpacked file
  size_t bytes = 0;
  size_t size_class = 0;  // 2048 ... 2097152
  std::string shape;      // plain, html, alternative, attachment, qp_attach, forwarded
  std::string wording;    // spam, ham
  bool infected = false;  // an attachment holds the ClamAV test marker (tests/clamav_peer.h), decoded only
};

class Corpus {
 public:
  // The corpus, unpacked at the first call.
  static const Corpus& Shared() {
    static const Corpus c;
    return c;
  }

  const std::vector<CorpusMessage>& messages() const { return messages_; }

  std::vector<const CorpusMessage*> Select(const std::function<bool(const CorpusMessage&)>& keep) const {
    std::vector<const CorpusMessage*> out;
    for (const CorpusMessage& m : messages_) {
      if (keep(m)) out.push_back(&m);
    }
    return out;
  }
  std::vector<const CorpusMessage*> All() const {
    return Select([](const CorpusMessage&) { return true; });
  }

  // "4 KB", "2 MB".
  static std::string SizeName(size_t bytes) {
    return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + " MB" : std::to_string(bytes >> 10) + " KB";
  }

 private:
  Corpus() {
    const std::string data = std::string(MAILSUITE_SOURCE_DIR) + "/bench/data";
    std::string templ = TempRoot() + "/corpus-XXXXXX";
    Require(mkdtemp(templ.data()) != nullptr, "a temporary folder");
    chmod(templ.c_str(), 0755);  // anchors running as nobody read the files
    Require(RunProgram({"tar", "-xJf", data + "/corpus.tar.xz", "-C", templ}) == 0, "bench/data/corpus.tar.xz unpacks");
    const std::string list = base::ReadFileForTest(data + "/corpus.tsv");
    size_t at = list.find('\n') + 1;  // past the column names
    while (at < list.size()) {
      const size_t end = list.find('\n', at);
      std::vector<std::string> f;
      for (size_t p = at; p <= end;) {
        const size_t tab = std::min(list.find('\t', p), end);
        f.push_back(list.substr(p, tab - p));
        p = tab + 1;
      }
      at = end + 1;
      Require(f.size() == 7, "corpus.tsv has seven columns");
      CorpusMessage m;
      m.name = f[0];
      m.path = templ + "/corpus/" + f[0];
      m.bytes = std::stoul(f[1]);
      m.size_class = std::stoul(f[2]);
      m.shape = f[3];
      m.wording = f[4];
      m.infected = f[5] == "1";
      struct stat st {};
      Require(stat(m.path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == m.bytes,
              "every corpus file has the size corpus.tsv gives");
      messages_.push_back(std::move(m));
    }
    Require(messages_.size() >= 200, "the corpus lists its messages");
  }

  std::vector<CorpusMessage> messages_;
};

// How many messages a comparison takes: MAILSUITE_BENCH_SCALE=quick (a try
// while developing), the default (a run of `make bench` in reasonable time
// on a loaded machine), or full (the whole corpus in every comparison).
enum class Scale { kQuick, kDefault, kFull };
inline Scale TheScale() {
  const char* s = std::getenv("MAILSUITE_BENCH_SCALE");
  const std::string v = s != nullptr ? s : "";
  return v == "quick" ? Scale::kQuick : v == "full" ? Scale::kFull : Scale::kDefault;
}
// `quick` or `normal` by the scale; no bound at full scale.
inline size_t Pick(size_t quick, size_t normal) {
  const Scale s = TheScale();
  return s == Scale::kQuick ? quick : s == Scale::kFull ? SIZE_MAX : normal;
}

// At most `n` messages of `all`, spread over it (every k-th).
inline std::vector<const CorpusMessage*> Spread(const std::vector<const CorpusMessage*>& all, size_t n) {
  if (all.size() <= n) return all;
  std::vector<const CorpusMessage*> out;
  for (size_t i = 0; i < n; ++i) out.push_back(all[i * all.size() / n]);
  return out;
}

// "56 messages of 2 KB to 256 KB (1868 KB)".
inline std::string Describe(const std::vector<const CorpusMessage*>& messages) {
  size_t bytes = 0;
  for (const CorpusMessage* m : messages) bytes += m->bytes;
  const std::string from = Corpus::SizeName(messages.front()->size_class),
                    to = Corpus::SizeName(messages.back()->size_class);
  return std::to_string(messages.size()) + " messages of " + from + (from == to ? "" : " to " + to) + " (" +
         std::to_string(bytes >> 10) + " KB)";
}

}  // namespace bench
