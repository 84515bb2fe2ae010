// list_thread.cpp - distribution of a mailing-list message to its members.
#include "delivery/lists/list_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/text/mime.h"
#include "base/unload.h"
#include "delivery/lists/list_members.h"
#include "delivery/neighbours.h"
#include "delivery/outgoing_queue.h"
#include "delivery/settings.h"
#include "delivery/templates.h"
#include "store/accounts/account_file.h"
#include "store/accounts/group_members.h"
#include "store/accounts/groups.h"
#include "store/accounts/mailbox_names.h"
#include "store/config/config.h"
#include "store/config/db_library.h"
#include "store/config/locks.h"
#include "store/domains/domains.h"

namespace delivery {
namespace {

namespace lo = list_field;

// The list threads not joined yet. Each is joined, by the next start once
// it has ended or by WaitForListThreads: a thread that merely said it ended
// may still run the last instructions of the library's code, so the library
// never unloads before its threads are joined.
struct ListThread {
  std::thread thread;
  std::atomic<bool> ended{false};
};
struct ListThreads {
  std::mutex mu;
  std::list<ListThread> running;  // nodes stay put while their threads run
};
// Set when dlclose has freed the threads' table (they were joined first).
std::atomic<bool> g_threads_freed{false};

ListThreads& Threads() {
  // Never destroyed while the process runs (a joinable thread's destructor
  // would end the process); freed when dlclose unloads the library, after
  // WaitForListThreads.
  static ListThreads* const threads = [] {
    auto* made = base::FreedAtUnload(new ListThreads);
    base::AtUnload([](void*) { g_threads_freed.store(true, std::memory_order_release); }, nullptr);
    return made;
  }();
  return *threads;
}

// Joins the list threads that have ended; with `all`, every one, waiting
// for those still running (and for threads they start meanwhile).
void JoinListThreads(bool all) {
  ListThreads& t = Threads();
  for (;;) {
    std::list<ListThread> joining;
    {
      std::lock_guard lock(t.mu);
      for (auto it = t.running.begin(); it != t.running.end();) {
        const auto next = std::next(it);
        if (all || it->ended.load(std::memory_order_acquire)) joining.splice(joining.end(), t.running, it);
        it = next;
      }
    }
    if (joining.empty()) return;
    for (ListThread& done : joining) {
      if (done.thread.joinable()) done.thread.join();
    }
    if (!all) return;
  }
}

// At the process's exit a running distribution must end before the
// exit handlers destroy the objects it uses (the program's and the
// libraries' static objects go in the reverse order they were made, and
// many were made before the first list thread started). Registered when
// the first list thread starts, this runs before all of those. After
// dlclose the handler runs too; the threads were joined by then.
void WaitForListThreadsAtExit() {
  if (g_threads_freed.load(std::memory_order_acquire)) return;
  JoinListThreads(true);
}

std::string Cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

std::string NewTempFile() {
  const std::string temp = TempFolder();
  if (temp.empty()) return {};
  auto name = store::UniqueFileName(temp, ".tmp");
  return name.ok() ? *name : std::string();
}

void RemoveFile(const std::string& name) {
  if (!name.empty()) (void)unlink(base::NativePath(name).c_str());
}

// CR, LF and NUL as blanks.
std::string LineSafe(std::string s) {
  for (char& c : s) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return s;
}

std::string Bare(std::string_view address) { return base::LowerAscii(base::NormalizeAddress(address, true)); }

// Writes a personal copy in the flat form: bytes of the original and
// inserted values (which hold no line break). A value that puts a "." at
// the start of a line that did not begin with one (a line "." would end
// the message) gets the dot doubled.
class FlatCopyWriter {
 public:
  explicit FlatCopyWriter(int fd) : fd_(fd) {}
  // Bytes of the original message.
  bool Original(std::string_view text) {
    while (!text.empty()) {
      if (!first_seen_) {
        first_seen_ = true;
        began_with_dot_ = text.front() == '.';
      }
      const size_t lf = text.find('\n');
      const std::string_view piece = text.substr(0, lf == std::string_view::npos ? text.size() : lf + 1);
      if (!Put(piece)) return false;
      text.remove_prefix(piece.size());
      if (piece.back() == '\n') first_seen_ = output_started_ = began_with_dot_ = false;
    }
    return true;
  }
  // A value that took the place of a placeholder of the original.
  bool Value(std::string_view value) {
    if (!first_seen_) {
      first_seen_ = true;
      began_with_dot_ = false;  // the line began with "{{"
    }
    return value.empty() || Put(value);
  }

 private:
  bool Put(std::string_view piece) {
    if (!output_started_ && !piece.empty()) {
      output_started_ = true;
      if (piece.front() == '.' && !began_with_dot_ && !base::WriteAll(fd_, ".")) return false;
    }
    return base::WriteAll(fd_, piece);
  }

  int fd_;
  bool first_seen_ = false;      // a byte of the original line was taken
  bool began_with_dot_ = false;  // the original line began with "."
  bool output_started_ = false;  // a byte of the copy's line was written
};

// Placeholders "{{name}}" are looked for within one line, with at most this
// many bytes between the braces.
constexpr size_t kMaxPlaceholderBytes = 1024;

// Reads the open file `fd` to its end in blocks and hands every byte once:
// literal text to `text`, and for each "{{" that has a "}}" after it on the
// same line (the first one, at most kMaxPlaceholderBytes later) the bytes
// between them to `name`. `name` answers true when it took the placeholder
// (reading goes on after its "}}") and false when it did not (the "{{" goes
// to `text` and the search goes on after it); it sets its `ok` to false on
// a failure. False when reading fails or a callback failed.
bool ScanPlaceholders(int fd, const std::function<bool(std::string_view)>& text,
                      const std::function<bool(std::string_view, bool&)>& name) {
  std::string buf;
  size_t pos = 0;
  bool eof = false;
  auto fill = [&] {
    buf.erase(0, pos);
    pos = 0;
    const size_t had = buf.size();
    buf.resize(had + 65536);
    ssize_t n;
    do {
      n = ::read(fd, buf.data() + had, 65536);
    } while (n < 0 && errno == EINTR);
    buf.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) eof = true;
    return n >= 0;
  };
  for (;;) {
    if (pos >= buf.size()) {
      if (eof) return true;
      if (!fill()) return false;
      continue;
    }
    const std::string_view view(buf);
    const size_t open = view.find("{{", pos);
    if (open == std::string_view::npos) {
      // A last "{" may begin a "{{" that the next block completes.
      const size_t keep = !eof && view.back() == '{' ? 1 : 0;
      if (!text(view.substr(pos, view.size() - keep - pos))) return false;
      pos = view.size() - keep;
      if (eof) return true;
      if (!fill()) return false;
      continue;
    }
    if (!text(view.substr(pos, open - pos))) return false;
    pos = open;
    const size_t window = 2 + kMaxPlaceholderBytes + 2;
    if (view.size() - open < window && !eof) {
      if (!fill()) return false;
      continue;
    }
    const size_t limit = std::min(view.size(), open + window);
    const size_t close = view.find("}}", open + 2);
    const bool closed = close != std::string_view::npos && close + 2 <= limit &&
                        view.substr(open + 2, close - open - 2).find('\n') == std::string_view::npos;
    bool ok = true;
    if (closed && name(view.substr(open + 2, close - open - 2), ok)) {
      if (!ok) return false;
      pos = close + 2;
    } else {
      if (!ok || !text("{{")) return false;
      pos = open + 2;
    }
  }
}

class Runner {
 public:
  explicit Runner(ListDistribution& run) : run_(run), p_(run.params) {}

  void Run() {
    // A distribution may pace its remote members over days: its own copies
    // are held, so that no start takes them for a killed delivery's.
    Hold(p_.message_file);
    if (p_.list.GetByte(lo::kMemberKind) < static_cast<uint8_t>(MemberKind::kDatabase)) Hold(run_.members_source);
    window_end_ = base::CurrentClock().MonotonicNow() + std::chrono::minutes(1);
    pace_ = p_.list.GetI32(lo::kRemotePerMinute);
    poster_ = Bare(p_.sender);
    kind_ = p_.list.GetByte(lo::kMemberKind);
    list_domain_ = p_.domain;
    int32_t domain_index = 0;
    bool done = false;
    while (!done) {
      done = true;
      FreshContext();
      std::string source = base::Trim(run_.members_source.substr(0, run_.members_source.find(';')));
      bool account_members = run_.account_members;
      if (kind_ == static_cast<uint8_t>(MemberKind::kDatabase)) {
        account_members = false;
        if (!ExportDatabase(source)) return;
      } else if (kind_ == static_cast<uint8_t>(MemberKind::kUserGroup)) {
        account_members = false;
        source = ExportGroup(source);
        if (run_.personalise) CollectFields();
      } else if (run_.personalise) {
        CollectFields();
      }
      if (personalise_ && fields_.empty()) personalise_ = false;

      if (account_members) {
        if (kind_ >= 2 && kind_ <= 4) {
          done = false;
          std::vector<std::string> domains = store::DomainNames();
          if (domain_index < static_cast<int32_t>(domains.size())) p_.domain = domains[domain_index];
          if (domain_index + 1 >= static_cast<int32_t>(domains.size())) done = true;
          ++domain_index;
        }
        EnumerateAccounts();
      } else if (!source.empty()) {
        ReadFileMembers(source);
      }
      if (conn_.recipient_count > 0) Send();
    }
  }

  void Hold(const std::string& file) {
    if (file.empty()) return;
    base::UniqueFd fd = HoldWorkingCopy(file);
    if (fd) holds_.push_back(std::move(fd));
  }

  void Cleanup() {
    ResetConnection(conn_, true);
    RemoveFile(p_.message_file);
    if (kind_ != static_cast<uint8_t>(MemberKind::kDatabase) && kind_ != static_cast<uint8_t>(MemberKind::kUserGroup))
      RemoveFile(run_.members_source);
    for (const std::string& f : exports_) RemoveFile(f);
  }

 private:
  void FreshContext() {
    conn_ = Connection{};
    switch (p_.list.GetByte(lo::kCopySender)) {
      case 1:
        conn_.sender = Cut(base::NormalizeAddress(p_.sender), kSenderCapacity);
        break;
      case 2: {
        std::string owners = p_.list.GetText(lo::kOwners, 255);
        conn_.sender = Cut(base::NormalizeAddress(base::Trim(owners.substr(0, owners.find(';')))), kSenderCapacity);
        break;
      }
      default:
        conn_.sender = "<>";
    }
    conn_.depth = p_.depth;
    conn_.message_file = p_.message_file;
    conn_.state = ConnectionState::kReady;
    conn_.list_file = Cut(run_.list_file, kListFileCapacity);
    conn_.record_dead_addresses = !conn_.list_file.empty();
    conn_.spam.is_spam = p_.is_spam;
  }

  void CollectFields() {
    if (!fields_collected_) {
      fields_ = CollectPersonalFields(p_.message_file);
      fields_collected_ = true;
    }
    personalise_ = run_.personalise;
  }

  bool ExportDatabase(std::string& source) {
    if (!store::LoadDBLibrary(store::TheConfig().GetFolders().install)) {
      source.clear();
      return true;  // no library: the pass finds no members
    }
    if (run_.personalise) CollectFields();
    std::string names;
    if (personalise_) {
      for (const std::string& f : fields_) {
        if (f.find("%%") == std::string::npos) names += f + ";";
      }
    }
    std::string file = NewTempFile();
    if (file.empty()) return false;
    exports_.push_back(file);
    Hold(file);
    DatabaseListSource ab = SplitDatabaseListSource(source);
    bool ok = false;
    bool bound = store::WithDBLibrary([&](const store::DbEntryPoints& db) {
      DbShortString a = store::MakeDbShortString(ab.a);
      DbShortString b = store::MakeDbShortString(ab.b);
      DbShortString f = store::MakeDbShortString(base::NativePath(file));
      DbShortString n = store::MakeDbShortString(names);
      ok = db.email_file(&a, &b, &f, &n) != 0;
    });
    if (!bound || !ok) return false;
    source = file;
    return true;
  }

  std::string ExportGroup(std::string_view group) {
    std::string file = NewTempFile();
    if (file.empty()) return {};
    exports_.push_back(file);
    Hold(file);
    std::vector<store::UserGroup> groups;
    store::LoadUserGroups(groups, base::LoadFileToString(ConfigFolder() + "usergroups.dat", false), group);
    if (!groups.empty()) (void)store::WriteGroupMemberFile(groups.front().members, file);
    return file;
  }

  void EnumerateAccounts() {
    store::UserEnumHandle h;
    uint8_t flags = (kind_ == 3 || kind_ == 4) ? 0 : 1;
    if (!store::EnumUsersBegin(p_.domain, h, "", flags, 0)) return;
    while (!store::EnumUsersNext(h)) {
      const store::UserRecord& a = h.record;
      if (a.Kind() != store::kUserAccount || a.GetBool(store::user_offset::kNoMailingList)) continue;
      if (kind_ == 3 && !a.GetBool(store::user_offset::kListGroupA)) continue;
      if (kind_ == 4 && !a.GetBool(store::user_offset::kListGroupB)) continue;
      std::string address = a.PrimaryAlias() + "@" + p_.domain;
      std::string name = base::Trim(a.Name().substr(0, a.Name().find(';')));
      std::string text = name.empty() ? address : name + " <" + address + ">";
      Member(text, address, {});
    }
    store::EnumUsersEnd(h);
  }

  void ReadFileMembers(const std::string& file) {
    base::Result<std::string> text = base::ReadWholeFile(base::NativePath(file));
    if (!text.ok()) return;
    for (const std::string& line : base::SplitTextLines(*text)) {
      MemberLine m = ParseMemberLine(line, false);
      if (m.member.empty()) continue;
      if (!p_.all_members) {
        if (!MemberFlagsMatch(m.flags, 1)) continue;
        bool digest = MemberFlagsMatch(m.flags, 4);
        if (p_.digest_run != digest) continue;
      }
      std::string fields = personalise_ ? "&" + m.fields + "&" : std::string();
      Member(m.member, MemberAddress(m.member), fields);
    }
  }

  // One member that passed its flags: `text` as listed, `address` bare.
  void Member(const std::string& text, const std::string& address, const std::string& fields) {
    if (address.empty()) return;
    if (!p_.list.GetBool(lo::kCopyToSender) && base::LowerAscii(address) == poster_) return;
    // An envelope recipient is one mailbox: a member that reads as anything
    // else ("a@r.org b@s.org") is passed over, as is the list itself.
    if (!IsEnvelopeMailbox(address) || IsListItself(p_.list, list_domain_, address)) return;
    conn_.recipients += "<" + address + ">;";
    ++conn_.recipient_count;
    bool send_now = false;
    if (p_.list.GetBool(lo::kPersonalTo)) {
      conn_.message_file = p_.message_file;
      if (SetMessageHeader(conn_, "To: ", text, true, false)) p_.message_file = conn_.message_file;
      send_now = true;
    }
    if (personalise_) {
      std::string personal;
      if (PersonaliseMessage(conn_, p_.message_file, fields_, fields, personal)) {
        conn_.message_file = personal;
        personal_file_ = personal;
      }
      send_now = true;
    }
    if (pace_ > 0 && !store::IsLocalDomain(address)) {
      ++paced_;
      if (paced_ >= pace_) send_now = true;
    }
    if (send_now || conn_.recipient_count >= kListBatchSize) Send();
  }

  void Send() {
    (void)TheNeighbours().DeliverMessage(conn_, false);
    if (!personal_file_.empty()) {
      RemoveFile(personal_file_);
      personal_file_.clear();
    }
    if (pace_ > 0 && paced_ >= pace_) {
      base::Clock& clock = base::CurrentClock();
      while (clock.MonotonicNow() <= window_end_) clock.SleepFor(std::chrono::milliseconds(1000));
      paced_ = 0;
      window_end_ = clock.MonotonicNow() + std::chrono::minutes(1);
    }
    FreshContext();
  }

  ListDistribution& run_;
  ListThreadParams& p_;
  Connection conn_;
  uint8_t kind_ = 0;
  int32_t pace_ = 0;
  int32_t paced_ = 0;
  std::chrono::steady_clock::time_point window_end_;
  std::string poster_;
  std::string list_domain_;  // the list's own domain (p_.domain moves on for kinds 2-4)
  bool personalise_ = false;
  bool fields_collected_ = false;
  std::vector<std::string> fields_;
  std::string personal_file_;
  std::vector<std::string> exports_;
  std::vector<base::UniqueFd> holds_;  // the held copies (Hold)
};

}  // namespace

ListDistribution PrepareListDistribution(ListThreadParams params) {
  ListDistribution run;
  run.params = std::move(params);
  const store::UserRecord& list = run.params.list;
  uint8_t kind = list.GetByte(lo::kMemberKind);
  const std::string& given = run.params.members_source;
  std::string dead_file;
  if (kind == static_cast<uint8_t>(MemberKind::kDatabase)) {
    run.members_source = given;
    auto dead = DeadAddressesFile(run.params.domain, list.GetText(lo::kAliases, 255));
    if (dead.ok()) {
      dead_file = *dead;
      if (store::LoadDBLibrary(store::TheConfig().GetFolders().install)) {
        DatabaseListSource ab = SplitDatabaseListSource(base::Trim(given.substr(0, given.find(';'))));
        (void)ProcessMemberRemovals(dead_file, &ab);
      }
    }
  } else if (kind == static_cast<uint8_t>(MemberKind::kUserGroup)) {
    run.members_source = given;
    // The group name is no file: dead addresses of a group list are
    // recorded beside the list, in its own folder.
    auto dead = DeadAddressesFile(run.params.domain, list.GetText(lo::kAliases, 255));
    if (dead.ok()) dead_file = *dead;
  } else if (!given.empty()) {
    (void)ProcessMemberRemovals(given);
    if (kind == static_cast<uint8_t>(MemberKind::kFile)) {
      std::string copy = NewTempFile();
      if (!copy.empty()) {
        if (CopyMembersFile(given, copy).ok()) {
          run.members_source = copy;
        } else {
          RemoveFile(copy);
        }
      }
    }
  }
  run.personalise = list.GetByte(lo::kPersonalise) != 0;
  run.account_members = kind != static_cast<uint8_t>(MemberKind::kFile);
  if (list.GetBool(lo::kRecordDead)) {
    const bool own_file = kind == static_cast<uint8_t>(MemberKind::kDatabase) ||
                          kind == static_cast<uint8_t>(MemberKind::kUserGroup);
    run.list_file = own_file ? dead_file : given;
  }
  return run;
}

void RunListDistribution(ListDistribution& run) {
  Runner r(run);
  try {
    r.Run();
  } catch (...) {
    // An error ends the run quietly; the copies still go.
  }
  r.Cleanup();
}

bool StartListThread(ListThreadParams params) {
  static std::atomic<bool> exit_wait_registered{false};
  if (!exit_wait_registered.exchange(true)) (void)std::atexit(WaitForListThreadsAtExit);
  JoinListThreads(false);
  auto run = std::make_unique<ListDistribution>(PrepareListDistribution(std::move(params)));
  ListDistribution* raw = run.get();
  ListThreads& t = Threads();
  try {
    // Made under the list's lock, so that no join sees the entry before it
    // holds its thread.
    std::lock_guard lock(t.mu);
    ListThread& entry = t.running.emplace_back();
    try {
      entry.thread = std::thread([raw, &entry] {
        std::unique_ptr<ListDistribution> own(raw);
        { store::LockGuard g(store::lkGeneral); }
        RunListDistribution(*own);
        own.reset();
        entry.ended.store(true, std::memory_order_release);
      });
    } catch (...) {
      t.running.pop_back();
      throw;
    }
    (void)run.release();
  } catch (...) {
    RemoveFile(run->params.message_file);
    if (run->params.list.GetByte(lo::kMemberKind) == static_cast<uint8_t>(MemberKind::kFile))
      RemoveFile(run->members_source);
    return false;
  }
  return true;
}

void WaitForListThreads() { JoinListThreads(true); }

std::vector<std::string> CollectPersonalFields(std::string_view message_file) {
  std::vector<std::string> names;
  base::UniqueFd in(::open(base::NativePath(message_file).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return names;
  std::unordered_set<std::string> seen;
  (void)ScanPlaceholders(
      in.get(), [](std::string_view) { return true; },
      [&](std::string_view raw, bool& ok) {
        ok = true;
        std::string name = base::Trim(raw);
        if (!name.empty() && name.size() <= 255 && seen.insert(name).second) names.push_back(std::move(name));
        return true;
      });
  return names;
}

std::string PersonalFieldValue(Connection& conn, std::string_view fields, std::string_view name) {
  if (name.find("%%") != std::string_view::npos) return LineSafe(ExpandVariables(conn, name, true, false));
  std::string lower = base::LowerAscii(fields);
  std::string key = "&" + base::LowerAscii(name) + "=";
  size_t at = lower.find(key);
  if (at == std::string::npos) return {};
  size_t start = at + key.size();
  size_t end = fields.find('&', start);
  std::string value(fields.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  for (char& c : value) {
    if (c == '+') c = ' ';
  }
  return LineSafe(base::URLDecode(value));
}

bool PersonaliseMessage(Connection& conn, std::string_view message_file, const std::vector<std::string>& names,
                        std::string_view fields, std::string& new_file) {
  base::UniqueFd in(::open(base::NativePath(message_file).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  std::unordered_set<std::string_view> wanted(names.begin(), names.end());
  std::string file = NewTempFile();
  if (file.empty()) return false;
  base::UniqueFd out(::open(base::NativePath(file).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  // An inserted value goes straight out: it is never searched again.
  FlatCopyWriter copy(out.get());
  const bool written =
      out && ScanPlaceholders(
                 in.get(), [&](std::string_view text) { return copy.Original(text); },
                 [&](std::string_view raw, bool& ok) {
                   if (wanted.count(raw) == 0) return false;
                   ok = copy.Value(PersonalFieldValue(conn, fields, raw));
                   return true;
                 });
  if (!written) {
    RemoveFile(file);
    return false;
  }
  new_file = file;
  return true;
}

}  // namespace delivery
