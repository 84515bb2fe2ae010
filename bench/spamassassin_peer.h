// spamassassin_peer.h - SpamAssassin as the anchor of the anti-spam
// benchmarks: spamd kept up on a socket of its own, spoken to as spamc
// does, and the rule files both sides load, made from Debian's rules.
//
//   bench::RuleFiles debian = bench::RuleFiles::FromDebian();          // the rules both engines can run
//   std::string folder = debian.Write(bench::TempRoot() + "/r", 300);  // a 300-rule subset, as one file
//   bench::Spamd spamd;
//   spamd.Start(folder, 4096, 1, "", &why);   // its own configuration: local tests only, no Bayes, no learning
//   bench::SpamdAnswer a = spamd.Symbols(message_bytes);   // a.score, a.symbols
//
// Equal rules: a rule file holds, verbatim, the last definition line and
// the last "score" line of each chosen rule of /usr/share/spamassassin,
// one file with no if/ifplugin blocks, so both engines read the same
// rules. Chosen are the pattern rules (header, body, rawbody, uri, full;
// header "exists:" tests) that our engine compiles and SpamAssassin's lint
// accepts, and the meta rules whose every operand is chosen; eval rules,
// network list rules, header rules on the pseudo-headers SpamAssassin
// makes from its relay analysis (X-Spam-Relays-*, ALL-TRUSTED,
// EnvelopeFrom), which our engine does not make, and tflags are left out
// on both sides (spamd loads only its Check plugin, which runs patterns
// and metas).
//
// spamd runs with -L (no network tests), -x (no user configuration),
// use_bayes 0 and bayes_auto_learn 0, and body_part_scan_size and
// rawbody_part_scan_size set to the benchmark's text limit; its start
// (rule parsing) is before timing. As root it runs as nobody. It is an
// AnchorProcess (stopped with the object, and with the program however
// that ends), its socket in a SocketFolder.
// Header-only; for benchmarks only (failures end the program through
// base::Require). Symbols may be called from several threads at once.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "antispam/rules/rule_set.h"
#include "base/test_support.h"
#include "bench/bench_support.h"

namespace bench {

constexpr char kDebianRules[] = "/usr/share/spamassassin";
constexpr char kSpamd[] = "/usr/sbin/spamd";

inline bool SpamAssassinInstalled() {
  return access(kSpamd, X_OK) == 0 && access("/usr/bin/spamassassin", X_OK) == 0 && access(kDebianRules, R_OK) == 0;
}

// A folder below the scratch folder that nobody can read (anchors that run
// as nobody), its path.
inline std::string OpenFolder(const std::string& name) {
  std::string templ = TempRoot() + "/" + name + "-XXXXXX";
  Require(mkdtemp(templ.data()) != nullptr, "a temporary folder");
  chmod(templ.c_str(), 0755);
  return templ;
}

// The text limit both sides are set to: the whole message (4 MB, above the
// largest message of the corpus). At a smaller limit the two would not
// read the same bytes: SpamAssassin cuts each text part on its own
// (body_part_scan_size, rawbody_part_scan_size) and gives "full" rules the
// whole message, where ours cuts the text of all parts together and the
// full text too; so the benchmarks compare the whole text only.
constexpr size_t kWholeText = 4 << 20;

// The rule names of our engine's hit list ("NAME=1.00\r\n" lines), sorted.
inline std::vector<std::string> HitNames(const std::string& hit_list) {
  std::vector<std::string> out;
  for (size_t at = 0; at < hit_list.size();) {
    const size_t end = std::min(hit_list.find("\r\n", at), hit_list.size());
    const std::string line = hit_list.substr(at, end - at);
    if (!line.empty()) out.push_back(line.substr(0, line.find('=')));
    at = end + 2;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- The rules --------------------------------------------------------------

class RuleFiles {
 public:
  struct Rule {
    std::string name, keyword, definition, score;  // the lines as Debian's files give them
    std::vector<std::string> operands;               // meta rules: the rule names of the expression
  };

  // The rules of /usr/share/spamassassin both engines run (see the file
  // comment), in the order SpamAssassin reads them.
  static RuleFiles FromDebian() {
    RuleFiles all;
    std::vector<std::string> files;
    if (DIR* d = opendir(kDebianRules)) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.ends_with(".cf")) files.push_back(n);
      }
      closedir(d);
    }
    std::sort(files.begin(), files.end());
    std::map<std::string, Rule> by_name;
    std::vector<std::string> order;
    for (const std::string& f : files) {
      const std::string text = base::ReadFileForTest(std::string(kDebianRules) + "/" + f);
      size_t at = 0;
      while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = antispam::StripRuleComment(Trim(text.substr(at, end - at)));
        at = end + 1;
        std::replace(line.begin(), line.end(), '\t', ' ');
        line = Trim(line);
        const std::string keyword = Word(line, 0), name = Word(line, 1);
        if (name.empty()) continue;
        static const std::set<std::string> kinds = {"header", "body", "rawbody", "uri", "full", "meta"};
        if (kinds.count(keyword) != 0) {
          Rule& r = by_name[name];
          if (r.name.empty()) order.push_back(name);
          r.name = name;
          r.keyword = keyword;
          r.definition = line;
        } else if (keyword == "score") {
          by_name[name].score = line;
        }
      }
    }
    for (const std::string& n : order) {
      Rule r = by_name[n];
      if (r.name.empty() || r.definition.find("eval:") != std::string::npos) continue;
      // SpamAssassin's pseudo-headers made from its relay analysis, which
      // our engine does not make (it would only ever miss them).
      const std::string target = r.keyword == "header" ? Word(r.definition, 2) : "";
      if (target.starts_with("X-Spam-") || target.starts_with("ALL-") || target.starts_with("EnvelopeFrom") ||
          target.starts_with("X-Envelope-")) {
        continue;
      }
      if (r.keyword == "meta") r.operands = Operands(r.definition.substr(r.definition.find(n) + n.size()));
      all.rules_.push_back(std::move(r));
    }
    // Keep what our engine compiles.
    const std::string probe = OpenFolder("rules-probe");
    all.WriteAll(probe);
    const std::shared_ptr<antispam::RuleSet> ours = antispam::LoadRuleFiles(probe, true);
    std::set<std::string> loaded;
    for (const antispam::Rule& r : ours->rules) loaded.insert(r.name);
    std::erase_if(all.rules_, [&](const Rule& r) { return loaded.count(r.name) == 0; });
    // And what SpamAssassin's lint accepts.
    const std::string site = SiteConfig(probe + "/site", 0);
    const std::string lint = ShellOutput("spamassassin --lint -D config -C " + probe + " --siteconfigpath=" + site +
                                         " 2>&1 | grep -E 'failed to|invalid|warn: rules:' || true");
    std::erase_if(all.rules_, [&](const Rule& r) { return lint.find(" " + r.name + " ") != std::string::npos ||
                                                          lint.find(" " + r.name + ":") != std::string::npos; });
    all.CloseMetas();
    std::filesystem::remove_all(probe);
    return all;
  }

  size_t size() const { return rules_.size(); }
  const std::vector<Rule>& rules() const { return rules_; }

  // The subset of about `count` rules (all when 0 or at least size()):
  // pattern rules drawn in a fixed random order, each with the meta rules
  // it completes; written as folder/50_bench.cf with a site folder beside
  // (site config for spamd, see SiteConfig). The number of rules written.
  size_t Write(const std::string& folder, size_t count, size_t* written = nullptr) const {
    RuleFiles subset;
    if (count == 0 || count >= rules_.size()) {
      subset.rules_ = rules_;
    } else {
      std::vector<const Rule*> patterns;
      for (const Rule& r : rules_) {
        if (r.keyword != "meta") patterns.push_back(&r);
      }
      std::mt19937 rng(3000);
      std::shuffle(patterns.begin(), patterns.end(), rng);
      std::set<std::string> chosen;
      size_t metas = 0;
      for (const Rule* p : patterns) {
        if (chosen.size() >= count) break;
        chosen.insert(p->name);
        // Meta rules complete with this one (and with metas made complete).
        for (bool grew = true; grew;) {
          grew = false;
          for (const Rule& m : rules_) {
            if (m.keyword != "meta" || chosen.count(m.name) != 0) continue;
            if (std::all_of(m.operands.begin(), m.operands.end(),
                            [&](const std::string& o) { return chosen.count(o) != 0; })) {
              chosen.insert(m.name);
              ++metas;
              grew = true;
            }
          }
        }
      }
      (void)metas;
      for (const Rule& r : rules_) {
        if (chosen.count(r.name) != 0) subset.rules_.push_back(r);
      }
    }
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0755);
    subset.WriteAll(folder);
    if (written != nullptr) *written = subset.rules_.size();
    return subset.rules_.size();
  }

  // The site configuration folder of spamd at `folder`: only the Check
  // plugin, Bayes and auto-learning off, the text limit `text_limit`
  // (bytes; 0: SpamAssassin's "no limit") for body and rawbody parts.
  static std::string SiteConfig(const std::string& folder, size_t text_limit, const std::string& more = "") {
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0755);
    base::WriteFileForTest(folder + "/init.pre", "loadplugin Mail::SpamAssassin::Plugin::Check\n");
    base::WriteFileForTest(folder + "/local.cf",
                           "use_bayes 0\nbayes_auto_learn 0\nbody_part_scan_size " + std::to_string(text_limit) +
                               "\nrawbody_part_scan_size " + std::to_string(text_limit) + "\n" + more);
    chmod((folder + "/init.pre").c_str(), 0644);
    chmod((folder + "/local.cf").c_str(), 0644);
    return folder;
  }

 private:
  static std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  }
  static std::string Word(const std::string& line, int n) {
    size_t at = 0;
    for (int i = 0;; ++i) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string::npos) return "";
      const size_t end = std::min(line.find(' ', at), line.size());
      if (i == n) return line.substr(at, end - at);
      at = end;
    }
  }
  // The rule names of a meta expression (identifiers that are not numbers).
  static std::vector<std::string> Operands(const std::string& expression) {
    std::vector<std::string> out;
    for (size_t i = 0; i < expression.size();) {
      const unsigned char c = static_cast<unsigned char>(expression[i]);
      if (std::isalpha(c) || c == '_') {
        size_t j = i;
        while (j < expression.size() && (std::isalnum(static_cast<unsigned char>(expression[j])) || expression[j] == '_')) ++j;
        out.push_back(expression.substr(i, j - i));
        i = j;
      } else if (std::isdigit(c)) {
        while (i < expression.size() && (std::isalnum(static_cast<unsigned char>(expression[i])) || expression[i] == '.')) ++i;
      } else {
        ++i;
      }
    }
    return out;
  }
  // Drops the meta rules that name a rule not in the set, until none does.
  void CloseMetas() {
    for (bool dropped = true; dropped;) {
      std::set<std::string> names;
      for (const Rule& r : rules_) names.insert(r.name);
      const size_t before = rules_.size();
      std::erase_if(rules_, [&](const Rule& r) {
        return r.keyword == "meta" &&
               !std::all_of(r.operands.begin(), r.operands.end(), [&](const std::string& o) { return names.count(o) != 0; });
      });
      dropped = rules_.size() != before;
    }
  }
  void WriteAll(const std::string& folder) const {
    std::string text = "required_hits 5.0\n";
    for (const Rule& r : rules_) text += r.definition + "\n";
    for (const Rule& r : rules_) {
      if (!r.score.empty()) text += r.score + "\n";
    }
    base::WriteFileForTest(folder + "/50_bench.cf", text);
    chmod((folder + "/50_bench.cf").c_str(), 0644);
  }

  std::vector<Rule> rules_;
};

// A subset of Debian's rules (RuleFiles::FromDebian, read once) of about
// `count` rules (0: all) in a folder of its own, written when first asked
// for; the same folder for the same count for the whole program.
struct RuleSubset {
  std::string folder;
  size_t rules = 0;  // the rules written
};
inline const RuleSubset& DebianSubset(size_t count) {
  static const RuleFiles debian = RuleFiles::FromDebian();
  static std::map<size_t, RuleSubset> made;
  RuleSubset& s = made[count];
  if (s.folder.empty()) {
    s.folder = OpenFolder("rules-" + std::to_string(count));
    s.rules = debian.Write(s.folder, count);
  }
  return s;
}

// ---- spamd --------------------------------------------------------------------

struct SpamdAnswer {
  bool ok = false;
  double score = 0;
  std::vector<std::string> symbols;  // the rules that hit, sorted
};

class Spamd {
 public:
  Spamd() = default;
  Spamd(const Spamd&) = delete;
  Spamd& operator=(const Spamd&) = delete;
  ~Spamd() { Stop(); }

  // Starts spamd on the rules of `rules_folder` with `children` children
  // and the text limit `text_limit` (bytes; 0: none), `site_lines` added to
  // its site configuration; waits until it answers. False with `why` when
  // it did not come up.
  bool Start(const std::string& rules_folder, size_t text_limit, int children, const std::string& site_lines,
             std::string* why) {
    folder_ = OpenFolder("spamd");
    const std::string site = RuleFiles::SiteConfig(folder_ + "/site", text_limit, site_lines);
    std::filesystem::create_directories(folder_ + "/home");
    Nobody().Own(folder_ + "/home");
    sockets_ = std::make_unique<SocketFolder>();
    socket_ = sockets_->path() + "/spamd.sock";
    const std::string n = std::to_string(children);
    std::vector<std::string> argv = {kSpamd, "-L", "-x", "-C", rules_folder, "--siteconfigpath=" + site,
                                     "--socketpath=" + socket_, "--socketmode=0666", "--max-children=" + n,
                                     "--min-children=" + n, "--min-spare=" + n, "--max-spare=" + n,
                                     "--max-conn-per-child=1000000", "--timeout-child=3600",
                                     "-H", folder_ + "/home", "-s", folder_ + "/spamd.log"};
    if (geteuid() == 0) argv.insert(argv.begin() + 1, {"-u", "nobody"});
    if (!process_.Start(argv, folder_ + "/out.log")) {
      *why = "spamd could not be started";
      return false;
    }
    // Rule parsing takes seconds (more on a loaded machine).
    for (int i = 0; i < 1200 && !process_.Ended(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (Symbols("Subject: ping\r\n\r\nping\r\n").ok) return true;
    }
    *why = "spamd did not start: " + base::ReadFileForTest(folder_ + "/out.log") +
           base::ReadFileForTest(folder_ + "/spamd.log");
    return false;
  }

  void Stop() {
    process_.Stop();
    sockets_.reset();
    if (!folder_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(folder_, ec);
      folder_.clear();
    }
  }

  // One check as `spamc -y` makes it (the SYMBOLS request of the spamc
  // protocol on one connection); ok false when spamd gave no answer.
  SpamdAnswer Symbols(const std::string& message) const {
    SpamdAnswer a;
    const std::string reply = Request("SYMBOLS", message);
    const size_t head_end = reply.find("\r\n\r\n");
    const size_t spam = reply.find("\r\nSpam: ");
    if (head_end == std::string::npos || spam == std::string::npos || spam > head_end) return a;
    a.score = std::strtod(reply.c_str() + reply.find(';', spam) + 1, nullptr);
    std::string body = reply.substr(head_end + 4);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    for (size_t at = 0; at < body.size();) {
      const size_t comma = std::min(body.find(',', at), body.size());
      if (comma > at) a.symbols.push_back(body.substr(at, comma - at));
      at = comma + 1;
    }
    std::sort(a.symbols.begin(), a.symbols.end());
    a.ok = true;
    return a;
  }

  // One check as `spamc` makes it by default (PROCESS: the message comes
  // back marked); true when the whole marked message came back.
  bool Process(const std::string& message) const {
    const std::string reply = Request("PROCESS", message);
    const size_t head_end = reply.find("\r\n\r\n");
    const size_t length = reply.find("\r\nContent-length: ");
    if (head_end == std::string::npos || length == std::string::npos || length > head_end) return false;
    return std::strtoul(reply.c_str() + length + 18, nullptr, 10) == reply.size() - head_end - 4;
  }

  // What the spamc program itself answers for `file` with -y (the rules
  // hit), sorted: the check that Symbols speaks as spamc does. Its size
  // limit (500 KB unless -s) is raised above the corpus's largest message.
  std::vector<std::string> SpamcSymbols(const std::string& file) const {
    std::string out = ShellOutput("spamc -U '" + socket_ + "' -s 67108864 -y < '" + file + "'");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    std::vector<std::string> names;
    for (size_t at = 0; at < out.size();) {
      const size_t comma = std::min(out.find(',', at), out.size());
      if (comma > at) names.push_back(out.substr(at, comma - at));
      at = comma + 1;
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  // One request of the spamc protocol (version 1.5) on its own connection:
  // spamd's whole reply when it answered EX_OK, else "".
  std::string Request(const std::string& command, const std::string& message) const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) close(fd);
      return "";
    }
    const std::string request =
        command + " SPAMC/1.5\r\nContent-length: " + std::to_string(message.size()) + "\r\n\r\n" + message;
    bool sent = true;
    for (size_t at = 0; at < request.size() && sent;) {
      const ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
      sent = n > 0;
      at += n > 0 ? static_cast<size_t>(n) : 0;
    }
    shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[65536];
    for (ssize_t n; sent && (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    close(fd);
    const size_t first = reply.find("\r\n");
    if (!reply.starts_with("SPAMD/") || first == std::string::npos ||
        reply.substr(0, first).find(" 0 EX_OK") == std::string::npos) {
      return "";
    }
    return reply;
  }

  std::string folder_, socket_;
  std::unique_ptr<SocketFolder> sockets_;  // spamd's socket, whatever the length of `folder_`
  AnchorProcess process_;
};

// The spamd of a configuration, started when first asked for; one runs at
// a time (the machine is shared): asking for another configuration stops
// the one running. Fails the program when spamd does not come up.
class OneSpamd {
 public:
  Spamd& For(const std::string& rules_folder, size_t text_limit, int children, const std::string& site_lines = "") {
    const std::string key = rules_folder + "\n" + std::to_string(text_limit) + "\n" + std::to_string(children) +
                            "\n" + site_lines;
    if (key != key_) {
      spamd_.Stop();
      key_.clear();
      std::string why;
      Require(spamd_.Start(rules_folder, text_limit, children, site_lines, &why), why);
      key_ = key;
    }
    return spamd_;
  }

 private:
  Spamd spamd_;
  std::string key_;
};

}  // namespace bench
