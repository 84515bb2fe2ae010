#include "antispam/challenge/challenge_response.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "antispam/spam_settings.h"
#include "base/ascii.h"
#include "base/clock.h"
#include "base/files/atomic_file.h"
#include "base/files/file_unit.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/text/mime.h"
#include "delivery/local_delivery.h"
#include "delivery/templates.h"
#include "net/component_requests.h"
#include "store/accounts/account_lookup.h"
#include "store/accounts/mailbox_names.h"
#include "store/accounts/quotas.h"
#include "store/config/config.h"
#include "store/config/db_library.h"
#include "store/domains/domains.h"
#include "store/log/log.h"

namespace antispam {

namespace {

using delivery::Connection;
using delivery::DsnKind;
using delivery::RecipientState;

constexpr char kRecordName[] = "challenge.dat";
constexpr size_t kSlot = 256;
constexpr size_t kMaxEnvelopeBytes = 1 << 20;
constexpr size_t kMaxTemplateBytes = 1 << 20;
constexpr size_t kDbTextMax = 255;

constexpr std::string_view kDefaultSubject = "[Challenge Response] Confirm your email by visiting %s";
constexpr std::string_view kDefaultBody =
    "Your message\r\n"
    "\r\n"
    "From: %%sender%%\r\n"
    "To: %%recipient%%\r\n"
    "Subject: %%subject%%\r\n"
    "Date: %%date%%\r\n"
    "\r\n"
    "has been just received by %%recipient_domain%% mailserver.\r\n"
    "\r\n"
    "To prove that your message was sent by a human and not a computer, please\r\n"
    "visit the URL below and type in the alphanumeric text you will see in the\r\n"
    "image. You will be asked to do this only once for this recipient.\r\n"
    "\r\n"
    "%s\r\n"
    "\r\n"
    "Your message will be automatically deleted in a few days if you do not\r\n"
    "confirm this request.\r\n"
    "\r\n"
    "=====================================================\r\n"
    "DO NOT REPLY TO THIS MESSAGE. NO ONE WILL RECEIVE IT.\r\n"
    "=====================================================\r\n";

void Log(std::string_view text) { store::WriteLog(static_cast<uint32_t>(::gettid()), 0, "SYSTEM", text, 1); }

// Random bytes; the clock stands in (mixed) when getrandom cannot answer.
void RandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got == n) return;
  uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (static_cast<uint64_t>(::getpid()) << 32);
  for (size_t i = got; i < n; ++i) {
    x ^= x >> 12, x ^= x << 25, x ^= x >> 27;
    p[i] = static_cast<unsigned char>((x * 0x2545F4914F6CDD1Dull) >> 56);
  }
}

// A uniform value in 0..n-1 (n small), without modulo bias.
uint32_t RandomBelow(uint32_t n) {
  const uint32_t limit = 256 - 256 % n;
  for (;;) {
    unsigned char b = 0;
    RandomBytes(&b, 1);
    if (b < limit) return b % n;
  }
}

// --- db.so ---------------------------------------------------------------------------

struct DbConnection {
  bool usable = false;
  DbShortString text{};
};

// The connection text as stored; unusable when longer than a short string.
DbConnection ConnectionOf(const SpamSettings& s) {
  DbConnection c;
  if (s.spam_challenge_connection.size() > kDbTextMax) return c;
  c.usable = true;
  c.text = store::MakeDbShortString(s.spam_challenge_connection);
  return c;
}

enum class Lookup { kFound, kNotFound, kFailed };

Lookup LookupState(const DbConnection& c, std::string_view sender, std::string_view owner, std::string& folder,
                   std::string& state) {
  if (!c.usable || sender.size() > kDbTextMax || owner.size() > kDbTextMax) return Lookup::kFailed;
  Lookup out = Lookup::kFailed;
  const bool bound = store::WithDBLibrary([&](const store::DbEntryPoints& db) {
    const DbShortString s = store::MakeDbShortString(sender), o = store::MakeDbShortString(owner);
    DbShortString f{}, st{};
    if (db.sender_challenge(&c.text, &s, &o, &f, &st) != 0) {
      folder = store::DbShortStringText(f);
      state = store::DbShortStringText(st);
      out = Lookup::kFound;
      return;
    }
    DbShortString error{};
    db.get_error_string(&error);
    out = error.len == 0 ? Lookup::kNotFound : Lookup::kFailed;
  });
  return bound ? out : Lookup::kFailed;
}

bool AddState(const DbConnection& c, std::string_view sender, std::string_view owner, std::string_view state,
              std::string_view folder) {
  if (!c.usable || sender.size() > kDbTextMax || owner.size() > kDbTextMax || state.size() > kDbTextMax) return false;
  bool done = false;
  (void)store::WithDBLibrary([&](const store::DbEntryPoints& db) {
    const DbShortString s = store::MakeDbShortString(sender), o = store::MakeDbShortString(owner),
                        st = store::MakeDbShortString(state), f = store::MakeDbShortString(folder);
    done = db.add_sender_challenge(&c.text, &s, &o, &st, &f) != 0;
  });
  return done;
}

bool SetState(const DbConnection& c, std::string_view sender, std::string_view owner, std::string_view state) {
  if (!c.usable || sender.size() > kDbTextMax || owner.size() > kDbTextMax) return false;
  bool done = false;
  (void)store::WithDBLibrary([&](const store::DbEntryPoints& db) {
    const DbShortString s = store::MakeDbShortString(sender), o = store::MakeDbShortString(owner),
                        st = store::MakeDbShortString(state);
    done = db.set_sender_challenge(&c.text, &s, &o, &st) != 0;
  });
  return done;
}

// --- folders -------------------------------------------------------------------------

// The native challenge root; "" before the settings named a spam folder
// (every operation then refuses: a relative root would be the working
// folder's).
std::string ChallengeRoot() {
  const std::string spam = CurrentSpamSettings()->spam_folder;
  return spam.empty() ? std::string() : base::NativePath(spam + "challenge");
}

// --- holds across processes -------------------------------------------------------------

// The folder of the lock files, beside the challenge root in the spam
// folder: no challenge folder name reaches it.
constexpr char kLockFolder[] = "challenge.locks";
constexpr char kSweepLock[] = "sweep";
// Folders and sender-owner pairs share this many lock files of each kind:
// two of one file only wait for each other.
constexpr uint32_t kLockStripes = 64;

// FNV-1a: the same stripe in every process and every build of the library.
uint32_t StripeOf(std::string_view key) {
  uint32_t h = 2166136261u;
  for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h % kLockStripes;
}

// An exclusive flock of a file of the lock files' folder, held for the
// scope of the object: it keeps out the other processes and the other
// threads of this one alike (each hold opens the file on its own). Without
// `wait` a lock another holds is not waited for. held() is false when the
// lock was not taken (no spam folder, a file that cannot be made, busy).
class StoreHold {
 public:
  StoreHold(std::string_view file, bool wait) {
    const std::string root = ChallengeRoot();
    if (root.empty()) return;
    const std::string folder = root.substr(0, root.rfind('/') + 1) + kLockFolder;
    if (!base::FolderExists(folder) && !base::ForceDirectories(folder)) return;
    fd_ = base::OpenLockedFile(folder + "/" + std::string(file), O_RDWR | O_CREAT | O_CLOEXEC,
                               LOCK_EX | (wait ? 0 : LOCK_NB));
  }
  bool held() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

// The hold of challenge folder `name` (cleaned): holding into it, releasing
// it, removing it and sweeping it exclude each other across processes.
StoreHold FolderHold(std::string_view name, bool wait = true) {
  char file[8];
  std::snprintf(file, sizeof file, "f%02x", StripeOf(name));
  return StoreHold(file, wait);
}

// The hold of the pair `sender`, `owner` (lower case): its look-up, hold
// and store are one step across processes, so two first messages of one
// sender share one folder. Taken before any folder's hold.
StoreHold PairHold(std::string_view sender, std::string_view owner) {
  char file[8];
  std::snprintf(file, sizeof file, "p%02x",
                StripeOf(base::LowerAscii(std::string(sender) + "\n" + std::string(owner))));
  return StoreHold(file, true);
}

// The names of a folder that end in `extension` after at least one more
// character, sorted.
std::vector<std::string> NamesEndingIn(const std::string& path, std::string_view extension) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > extension.size() && name.ends_with(extension)) out.push_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The ".dat" names of a folder other than the record, sorted.
std::vector<std::string> HeldEnvelopes(const std::string& path) {
  std::vector<std::string> out = NamesEndingIn(path, ".dat");
  std::erase(out, std::string(kRecordName));
  return out;
}

// Number of entries besides "." and "..".
int CountEntries(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
  ::closedir(d);
  return n;
}

bool ReadFileLimited(const std::string& path, size_t limit, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out.clear();
  char buf[8192];
  size_t n = 0;
  bool ok = true;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    if (out.size() + n > limit) {
      ok = false;
      break;
    }
    out.append(buf, n);
  }
  ok = ok && !std::ferror(f);
  std::fclose(f);
  return ok;
}

std::optional<ChallengeRecord> ReadRecord(const std::string& folder_path) {
  std::string bytes;
  if (!ReadFileLimited(folder_path + "/" + kRecordName, kChallengeRecordSize * 4, bytes)) return std::nullopt;
  return DecodeChallengeRecord(bytes);
}

enum class Held {
  kHeld,        // the message is in the folder (and a new folder's state stored)
  kFolderGone,  // the folder was released or removed before the hold came
  kFailed,      // nothing could be held; nothing is left
  kNotStored,   // a new challenge's state could not be stored; nothing is left
};

// Removes a pair written by Hold.
void RemovePair(const std::string& root, const std::string& base) {
  (void)base::DeleteTreeConfined(root, base + ".dat");
  (void)base::DeleteTreeConfined(root, base + ".tmp");
}

// Copies the message of `conn` into folder `name` with its envelope; with
// `new_challenge` the folder is made (its record comes later, see
// HoldAndStore), otherwise the folder must still hold its record (an
// authorisation that ran first released the sender: nothing is held
// then). A failure leaves nothing: a new folder goes whole, a pair in an
// old one goes. Call under the folder's hold.
Held Hold(Connection& conn, const std::string& name, bool new_challenge, const std::string& owner, bool separate) {
  const std::string root = ChallengeRoot();
  base::Result<std::string> path = ChallengeFolderPath(name);
  if (!path.ok()) return Held::kFailed;
  if (new_challenge) {
    if (!base::ForceDirectories(*path)) return Held::kFailed;
  } else if (!base::FileExists(*path + "/" + kRecordName)) {
    return Held::kFolderGone;
  }
  auto fail = [&](const std::string& base) {
    if (new_challenge) {
      (void)base::DeleteTreeConfined(root, *path);
    } else if (!base.empty()) {
      RemovePair(root, base);
    }
    return Held::kFailed;
  };
  base::Result<std::string> message = store::UniqueFileName(*path + "/", ".tmp");
  if (!message.ok()) return fail("");
  const std::string base = message->substr(0, message->size() - 4);
  if (!base::CopyFileTo(base::NativePath(conn.message_file), *message)) return fail(base);
  HeldEnvelope env;
  env.sender = base::NormalizeAddress(conn.sender, true);
  env.recipients = separate ? owner + ";" : conn.recipients;
  env.count = separate ? 1 : conn.recipient_count;
  if (!base::ReplaceFile(base + ".dat", FormatHeldEnvelope(env)).ok()) return fail(base);
  return Held::kHeld;
}

// Hold under the folder's hold, and for a new challenge the state "2" for
// the pair and then the record: a kill at any moment leaves no record
// whose sender has no state (a folder without its record is what the sweep
// removes, and a state whose folder is gone starts a new challenge with the
// next message). A state that cannot be stored takes the new folder away
// again: nothing would ever release it.
Held HoldAndStore(Connection& conn, const DbConnection& db, const std::string& name, bool new_challenge,
                  const std::string& sender, const std::string& owner, bool separate) {
  const StoreHold hold = FolderHold(name);
  if (!hold.held()) return Held::kFailed;
  const Held held = Hold(conn, name, new_challenge, owner, separate);
  if (held != Held::kHeld || !new_challenge) return held;
  const base::Result<std::string> path = ChallengeFolderPath(name);
  if (!AddState(db, sender, owner, "2", name)) {
    (void)base::DeleteTreeConfined(ChallengeRoot(), *path);
    return Held::kNotStored;
  }
  const ChallengeRecord r{sender, owner, GenerateChallengeCode(), conn.socket ? conn.socket->RemoteAddress() : ""};
  if (!base::ReplaceFile(*path + "/" + kRecordName, EncodeChallengeRecord(r)).ok()) {
    (void)base::DeleteTreeConfined(ChallengeRoot(), *path);
    return Held::kFailed;
  }
  return Held::kHeld;
}

// How old a held copy without its envelope must be before a release takes
// it for what a killed hold left: a hold writes the two within moments,
// and another process may be between them.
constexpr std::chrono::minutes kUnfinishedHoldAge{10};
// How seldom the sweep at the library's start runs across processes.
constexpr std::chrono::hours kChallengeSweepInterval{24};

// Removes the held copies of folder `path` that have no envelope and are
// older than kUnfinishedHoldAge: a hold killed before its envelope was
// written (never reported held) or a release killed between the two
// removals (delivered already). Without this they kept the folder forever.
int RemoveUnfinishedHolds(const std::string& root, const std::string& path) {
  const auto now = std::chrono::system_clock::to_time_t(base::CurrentClock().WallNow());
  int removed = 0;
  // One reading of the folder, however many it holds.
  const std::vector<std::string> names = NamesEndingIn(path, "");
  for (const std::string& name : names) {
    if (name.size() <= 4 || !name.ends_with(".tmp")) continue;
    const std::string stem = name.substr(0, name.size() - 4);
    const std::string copy = path + "/" + name;
    struct stat st {};
    if (std::binary_search(names.begin(), names.end(), stem + ".dat") || ::lstat(copy.c_str(), &st) != 0) continue;
    if (now - st.st_ctime < std::chrono::seconds(kUnfinishedHoldAge).count()) continue;
    if (base::DeleteTreeConfined(root, copy).ok()) {
      Log("Removed " + name + ", a held copy without envelope, from " + path);
      ++removed;
    }
  }
  return removed;
}

// Removes folder `name` when it holds nothing but its record (or nothing).
void RemoveFolderIfDone(const std::string& root, const std::string& path) {
  const int n = CountEntries(path);
  if (n == 0 || (n == 1 && base::FileExists(path + "/" + kRecordName))) (void)base::DeleteTreeConfined(root, path);
}

// --- the challenge message -------------------------------------------------------------

std::string ReplaceAll(std::string text, std::string_view what, std::string_view with) {
  size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
  return text;
}

void SendChallengeMail(Connection& conn, const SpamSettingsValue& v, const std::string& sender,
                       const std::string& folder) {
  const SpamSettings& s = v.settings;
  if (s.spam_challenge_manual) return;
  std::string url = base::Trim(s.spam_challenge_url);
  if (url.empty()) url = base::Trim(DefaultChallengeURL());
  if (!url.ends_with("/")) url += "/";
  url += "?folder=" + folder;

  Connection m;
  m.depth = conn.depth;
  std::string envelope = "<>";
  if (!s.spam_challenge_email_from.empty()) envelope = base::NormalizeAddress(s.spam_challenge_email_from);
  envelope = delivery::ExpandVariables(conn, envelope, false, false);
  m.sender = std::string(base::Utf8Cut(delivery::HeaderSafe(envelope), delivery::kSenderCapacity));
  const std::string from = delivery::ExpandVariables(conn, s.spam_challenge_mail_from, false, false);

  std::string subject(kDefaultSubject), body(kDefaultBody);
  std::string text;
  if (ReadFileLimited(base::NativePath(v.spam_folder + "challenge.txt"), kMaxTemplateBytes, text)) {
    const size_t blank = text.find("\r\n\r\n");
    if (blank == std::string::npos) {
      subject.clear();
      body = base::Trim(text) + "\r\n";
    } else {
      subject = base::Trim(std::string_view(text).substr(0, blank));
      body = base::Trim(std::string_view(text).substr(blank)) + "\r\n";
    }
  }
  subject = delivery::ExpandVariables(conn, subject, false, false);
  body = delivery::ExpandVariables(conn, body, false, false);
  url = delivery::ExpandVariables(conn, url, false, false);
  subject = ReplaceAll(subject, "%s", url);
  body = ReplaceAll(body, "%s", url);

  const std::string temp = store::SettingText(22);
  if (temp.empty()) return;
  base::Result<std::string> file = store::UniqueFileName(temp, ".tmp");
  if (!file.ok()) return;
  m.message_file = *file;
  m.state = delivery::ConnectionState::kOwnsTemporaryFile;
  const base::Status written = base::ReplaceFileWith(base::NativePath(*file), [&](int fd) {
    delivery::FdOut out(fd);
    bool ok = delivery::WriteMessageHeader(out, from, sender, base::Utf8Cut(subject, 255), nullptr, false, false);
    ok = out.Write("\r\n") && ok;
    ok = out.Write(delivery::DotStuffLines(body)) && ok;
    ok = out.Write("\r\n.\r\n") && ok;
    return out.Flush() && ok;
  });
  if (!written.ok()) {
    (void)::unlink(base::NativePath(*file).c_str());
    return;
  }
  (void)delivery::DeliverTo(m, sender, true);
  delivery::ResetConnection(m, false);
}

// --- the decision ----------------------------------------------------------------------

std::string DomainOf(std::string_view address) {
  const size_t at = address.rfind('@');
  if (at != std::string_view::npos) return std::string(address.substr(at + 1));
  std::vector<std::string> names = store::DomainNames();
  return names.empty() ? std::string() : names.front();
}

uint8_t GetDomainType(std::string_view domain) {
  store::DomainRecord rec{};
  if (domain.empty() || !store::LoadDomainConfig(domain, rec, true)) return 0;
  return static_cast<uint8_t>(rec[64]);
}

bool IsInAddressBook(const SpamSettings& s, std::string_view owner, std::string_view sender) {
  // The component's reply is read as a number ("1", "01", "+1": found).
  // A component that is there but gives no usable answer in time leaves
  // the sender not known, as no component does; that is worth a line.
  const net::AddressBookAnswer answer =
      net::AskAddressBook(owner, sender, s.spam_challenge_separate_users ? 1 : 0);
  if (answer == net::AddressBookAnswer::kTimedOut) {
    Log("The groupware component's answer whether " + std::string(sender) + " is in the address book of " +
        std::string(owner) + " did not come whole within its deadline; taken as not known");
  } else if (answer == net::AddressBookAnswer::kNoAnswer) {
    Log("The groupware component gave no usable answer whether " + std::string(sender) +
        " is in the address book of " + std::string(owner) + "; taken as not known");
  }
  return answer == net::AddressBookAnswer::kFound;
}

// One recipient's test of ChallengeEnabledFor.
bool EnabledForOne(Connection& conn, const store::UserRecord* account, int index) {
  const std::string recipient = base::NormalizeAddress(delivery::ListItem(conn.recipients, index), true);
  const std::string domain = DomainOf(recipient);
  store::UserRecord own;
  if (account == nullptr && store::FindUserByAddress(recipient, own, true)) account = &own;
  const bool user_on = account != nullptr && account->Kind() == 0 &&
                       (account->GetByte(store::user_offset::kServicesAccess) & 0x80) == 0;
  store::DomainRecord rec{};
  const bool domain_on = !domain.empty() && store::LoadDomainConfig(domain, rec, true) && rec[878] != std::byte{0};
  switch ((store::SettingByte(181) >> 2) & 3) {
    case 0:
      return user_on == domain_on;
    case 1:
      return domain_on;
    case 2:
      return user_on;
    default:
      return false;
  }
}

}  // namespace

// --- records ---------------------------------------------------------------------------

std::string EncodeChallengeRecord(const ChallengeRecord& record) {
  std::string out(kChallengeRecordSize, '\0');
  const std::string_view slots[] = {record.sender, record.owner, record.code, record.peer};
  for (size_t i = 0; i < 4; ++i) {
    const std::string_view cut = base::Utf8Cut(slots[i], kSlot - 1);
    out[i * kSlot] = static_cast<char>(cut.size());
    std::memcpy(out.data() + i * kSlot + 1, cut.data(), cut.size());
  }
  return out;
}

std::optional<ChallengeRecord> DecodeChallengeRecord(std::string_view bytes) {
  if (bytes.size() < kChallengeRecordSize) return std::nullopt;
  std::string slots[4];
  for (size_t i = 0; i < 4; ++i) {
    const size_t len = static_cast<unsigned char>(bytes[i * kSlot]);
    slots[i] = std::string(bytes.substr(i * kSlot + 1, len));
  }
  return ChallengeRecord{slots[0], slots[1], slots[2], slots[3]};
}

std::string FormatHeldEnvelope(const HeldEnvelope& envelope) {
  // Control bytes (line breaks too) are shown escaped, as in a log line.
  auto line = [](std::string_view v) { return base::ShowControlBytes(v) + "\r\n"; };
  return line(envelope.sender) + line(envelope.recipients) + std::to_string(envelope.count) + "\r\n";
}

std::optional<HeldEnvelope> ParseHeldEnvelope(std::string_view text) {
  if (text.size() > kMaxEnvelopeBytes) return std::nullopt;
  std::string lines[3];
  for (int i = 0; i < 3; ++i) {
    const size_t lf = text.find('\n');
    if (lf == std::string_view::npos && (i < 2 || text.empty())) return std::nullopt;
    std::string_view l = text.substr(0, lf);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines[i] = std::string(l);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  }
  const std::string count = base::Trim(lines[2]);
  if (count.empty() || count.size() > 5) return std::nullopt;
  int32_t n = 0;
  for (char c : count) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return std::nullopt;
  HeldEnvelope env;
  env.sender = std::string(base::Utf8Cut(lines[0], delivery::kSenderCapacity));
  env.recipients = lines[1];
  env.count = n;
  return env;
}

// --- codes and names -------------------------------------------------------------------

std::string GenerateChallengeCode() {
  static constexpr std::string_view kLetters = "ABCDEFGHJKLMNPQRSTUVWXYZ";
  static constexpr std::string_view kDigits = "23456789";
  std::string code(8, ' ');
  for (char& c : code) c = kLetters[RandomBelow(static_cast<uint32_t>(kLetters.size()))];
  int placed = 0;
  while (placed < 2) {
    const char digit = kDigits[RandomBelow(static_cast<uint32_t>(kDigits.size()))];
    char& at = code[RandomBelow(8)];
    if (at >= '0' && at <= '9') continue;
    at = digit;
    ++placed;
  }
  return code.substr(0, 4) + " " + code.substr(4);
}

std::string NewChallengeFolderName() {
  unsigned char bytes[16];
  RandomBytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) out += kHex[b >> 4], out += kHex[b & 15];
  return out;
}

std::string CleanChallengeFolderName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c != '\\' && c != '/') out += c;
  }
  size_t at = 0;
  while ((at = out.find("..")) != std::string::npos) out.replace(at, 2, ".");
  return out;
}

bool ChallengeCodeMatches(std::string_view typed, std::string_view stored) {
  auto simple = [](std::string_view s) {
    std::string out;
    for (char c : base::Trim(s)) {
      if (c != ' ' && c != '-') out += base::AsciiLower(c);
    }
    return out;
  };
  const std::string t = simple(typed);
  return !t.empty() && t == simple(stored);
}

base::Result<std::string> ChallengeFolderPath(std::string_view name) {
  const std::string clean = CleanChallengeFolderName(name);
  const std::string root = ChallengeRoot();
  if (clean.empty() || clean == "." || root.empty()) {
    return base::MakeError(base::ErrorCode::kUnsafePath, "challenge folder name");
  }
  return base::ConfinedPath(root, clean);
}

std::string GetChallengeFolderPath(std::string_view name) {
  const std::string spam = CurrentSpamSettings()->spam_folder;
  if (spam.empty()) return "";
  const std::string root = spam + "challenge\\";
  if (name.empty()) return root;
  if (!ChallengeFolderPath(name).ok()) return "";
  return root + CleanChallengeFolderName(name) + "\\";
}

std::string DefaultChallengeURL() {
  std::string url = "http://" + std::string(base::Utf8Cut(store::SettingText(11), 134 - 7));
  const int64_t port = store::SettingNumber(30);
  if (port != 80) url += ":" + std::to_string(port);
  return url + "/challenge/";
}

// --- decisions -------------------------------------------------------------------------

bool ChallengeEnabledFor(Connection& conn, const store::UserRecord* account, bool any_recipient, int index) {
  if (!any_recipient) return EnabledForOne(conn, account, index);
  for (int i = 0; i < conn.recipient_count; ++i) {
    if (EnabledForOne(conn, nullptr, i)) return true;
  }
  return false;
}

bool CheckChallenge(Connection& conn, bool& withhold, bool& refuse, bool lookup_only) {
  refuse = false;
  const std::shared_ptr<const SpamSettingsValue> value = CurrentSpamSettings();
  const SpamSettings& s = value->settings;
  const std::string sender = base::NormalizeAddress(conn.sender, true);
  if (sender.empty()) return true;
  if (!store::IsLocalAddressList(conn.recipients, conn.recipient_count, false)) return true;
  const bool separate = s.spam_challenge_separate_users;
  const int n = separate ? conn.recipient_count : 1;
  const DbConnection db = ConnectionOf(s);
  bool result = true, decided = false;
  auto set_state = [&](int i, RecipientState st) {
    delivery::SetRecipientDsn(conn, i, DsnKind::kState, static_cast<uint8_t>(st));
  };
  for (int i = 0; i < n; ++i) {
    const std::string recipient = base::NormalizeAddress(delivery::ListItem(conn.recipients, i), true);
    if (recipient.empty()) continue;
    const std::string domain = DomainOf(recipient);
    store::UserRecord account;
    const bool has_account = store::FindUserByAddress(recipient, account, true);
    if (!has_account) {
      const uint8_t type = GetDomainType(domain);
      if (type != 3 && type != 4) continue;
    }
    if ((store::SettingByte(181) & 1) != 0 && !ChallengeEnabledFor(conn, has_account ? &account : nullptr, false, i)) {
      continue;
    }
    if (delivery::GetRecipientDsnState(conn, i) == static_cast<uint8_t>(RecipientState::kGenuine)) continue;
    // A recipient without an account (domains served elsewhere) is its
    // own owner.
    const std::string owner = base::LowerAscii(has_account ? account.PrimaryAlias() + "@" + domain
                                                           : recipient.substr(0, recipient.find('@')) + "@" + domain);
    if (!store::IsDBLibraryLoaded()) continue;

    const StoreHold pair_hold = PairHold(sender, owner);
    if (!pair_hold.held()) {
      Log("Challenge state of " + sender + " for " + owner + " could not be held; the message goes on");
      continue;
    }
    std::string folder, state;
    const Lookup found = LookupState(db, sender, owner, folder, state);
    if (found == Lookup::kFailed) {
      Log("Challenge state of " + sender + " for " + owner + " could not be read; the message goes on");
      continue;
    }
    bool stop = false;
    bool pending = false;
    if (found == Lookup::kFound) {
      switch (state.empty() ? '\0' : state[0]) {
        case '0':
        case '1': {
          // A decided sender: spam ("0") or genuine ("1").
          const bool spam = state[0] == '0';
          decided = true;
          if (separate) {
            set_state(i, spam ? RecipientState::kSpam : RecipientState::kGenuine);
          } else {
            conn.spam.is_spam = spam;
            stop = true;
          }
          break;
        }
        case '3':
          decided = true;
          refuse = true;
          conn.spam.is_spam = true;
          stop = true;
          break;
        case '4':
          decided = true;
          if (separate) {
            set_state(i, RecipientState::kHeldByChallenge);
          } else {
            withhold = true;
            conn.spam.is_spam = true;
            stop = true;
          }
          break;
        default:
          pending = true;
          break;
      }
      if (stop) break;
      if (!pending) continue;
    } else if (s.spam_challenge_groupware && store::SettingByte(185) == 0 && IsInAddressBook(s, owner, sender)) {
      // Known to this owner: only this recipient passes when states are
      // kept per recipient.
      decided = true;
      if (separate) {
        set_state(i, RecipientState::kGenuine);
        continue;
      }
      conn.spam.is_spam = false;
      break;
    }
    if (lookup_only) continue;

    // A pending state without a usable folder (added by hand, or its
    // folder removed) starts a new challenge.
    bool is_new = found != Lookup::kFound || !ChallengeFolderPath(folder).ok();
    if (!is_new) folder = CleanChallengeFolderName(folder);
    if (is_new) folder = NewChallengeFolderName();
    Held held = HoldAndStore(conn, db, folder, is_new, sender, owner, separate);
    if (held == Held::kFolderGone) {
      // An authorisation sets "1" before it removes the folder, both under
      // the folder's hold: a "1" now means the sender was released.
      std::string now_folder, now_state;
      const Lookup again = LookupState(db, sender, owner, now_folder, now_state);
      if (again == Lookup::kFound && now_state.starts_with("1")) {
        decided = true;
        if (separate) {
          set_state(i, RecipientState::kGenuine);
          continue;
        }
        conn.spam.is_spam = false;
        break;
      }
      is_new = true;
      folder = NewChallengeFolderName();
      held = HoldAndStore(conn, db, folder, is_new, sender, owner, separate);
    }
    if (held == Held::kNotStored) {
      Log("Challenge state of " + sender + " for " + owner + " could not be stored; the message goes on");
      continue;
    }
    if (held != Held::kHeld) {
      Log("Message from " + sender + " for " + owner + " could not be held; it goes on");
      continue;
    }
    if (separate) {
      set_state(i, RecipientState::kHeldByChallenge);
    } else {
      result = false;
    }
    if (!(s.spam_challenge_send_once && !is_new)) SendChallengeMail(conn, *value, sender, folder);
  }
  return result || decided;
}

bool AuthorizeChallenge(std::string_view folder, std::string_view code, bool force) {
  if (folder.empty()) return false;
  base::Result<std::string> path = ChallengeFolderPath(folder);
  if (!path.ok()) return false;
  const std::string name = CleanChallengeFolderName(folder);
  const std::string root = ChallengeRoot();
  // One release at a time, in every process: each held message is
  // delivered once, and a hold waits for it or comes before it.
  const StoreHold hold = FolderHold(name);
  if (!hold.held()) return false;
  const std::optional<ChallengeRecord> record = ReadRecord(*path);
  if (!record) return false;
  if (!force && !ChallengeCodeMatches(code, record->code)) return false;
  const DbConnection db = ConnectionOf(CurrentSpamSettings()->settings);
  if (!SetState(db, record->sender, record->owner, "1")) return false;
  bool all = true;
  for (const std::string& dat : HeldEnvelopes(*path)) {
    const std::string base = *path + "/" + dat.substr(0, dat.size() - 4);
    std::string text;
    std::optional<HeldEnvelope> env;
    if (ReadFileLimited(*path + "/" + dat, kMaxEnvelopeBytes, text)) env = ParseHeldEnvelope(text);
    if (!env || !base::FileExists(base + ".tmp")) {
      all = false;
      continue;
    }
    Connection c;
    c.sender = "<" + env->sender + ">";
    if (env->sender.empty()) c.sender = "<>";
    delivery::SetRecipients(c, env->recipients);
    c.message_file = base + ".tmp";
    if (!delivery::DeliverMessage(c, false)) {
      Log("Held message " + dat + " of challenge folder " + name + " could not be delivered; it stays");
      all = false;
      continue;
    }
    RemovePair(root, base);
  }
  RemoveUnfinishedHolds(root, *path);
  if (!all) return false;
  RemoveFolderIfDone(root, *path);
  return true;
}

namespace {

// Whether `path` and everything directly in it were last changed at least
// kUnfinishedHoldAge before now.
bool OlderThanAnyHold(const std::string& path) {
  const auto now = std::chrono::system_clock::to_time_t(base::CurrentClock().WallNow());
  const auto age = std::chrono::seconds(kUnfinishedHoldAge).count();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || now - st.st_ctime < age) return false;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  bool old = true;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || now - st.st_ctime < age) old = false;
  }
  ::closedir(d);
  return old;
}

// What killed writers left in challenge folder `name` (at `path`), under
// its hold: hidden temporaries, held copies without their envelope, and
// the folder itself when it never got its record (a first hold killed
// before it: never reported held, nothing could ever release it). Only
// what is older than a hold could be goes. Returns how many files and
// folders were removed.
int SweepFolder(const std::string& root, const std::string& path, const std::string& name) {
  int removed = 0;
  const auto now = std::chrono::system_clock::to_time_t(base::CurrentClock().WallNow());
  const auto age = std::chrono::seconds(kUnfinishedHoldAge).count();
  for (const std::string& hidden : NamesEndingIn(path, "")) {
    struct stat st {};
    const std::string file = path + "/" + hidden;
    if (hidden.front() != '.' || hidden == "." || hidden == ".." || ::lstat(file.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || now - st.st_ctime < age) {
      continue;
    }
    if (base::DeleteTreeConfined(root, file).ok()) ++removed;
  }
  if (!base::FileExists(path + "/" + kRecordName)) {
    if (OlderThanAnyHold(path) && base::DeleteTreeConfined(root, path).ok()) {
      Log("Removed challenge folder " + name + ", a hold killed before its record");
      ++removed;
    }
    return removed;
  }
  return removed + RemoveUnfinishedHolds(root, path);
}

}  // namespace

int RemoveUnfinishedChallengeHolds() {
  const std::string root = ChallengeRoot();
  if (root.empty()) return 0;
  std::vector<std::string> folders;
  if (DIR* d = ::opendir(root.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      struct stat st {};
      if (name == "." || name == ".." || ::lstat((root + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        continue;
      }
      folders.push_back(name);
    }
    ::closedir(d);
  }
  int removed = 0;
  for (const std::string& name : folders) {
    // A folder whose hold another has (a hold or a release at work, here
    // or in another process) is left for the next sweep; not waiting also
    // keeps a sweep that runs under lkGeneral from waiting for a hold that
    // waits for lkGeneral.
    const StoreHold hold = FolderHold(name, false);
    if (!hold.held()) continue;
    removed += SweepFolder(root, root + "/" + name, name);
  }
  return removed;
}

int SweepChallengeHoldsWhenDue() {
  const std::string root = ChallengeRoot();
  if (root.empty() || !base::FolderExists(root)) return 0;
  // One process sweeps; the others go on at once.
  const StoreHold hold(kSweepLock, false);
  if (!hold.held()) return 0;
  // The file holds the time of the last sweep (seconds since 1970).
  char text[32] = {};
  const ssize_t got = ::pread(hold.fd(), text, sizeof text - 1, 0);
  const int64_t last = got > 0 ? std::strtoll(text, nullptr, 10) : 0;
  const int64_t now = std::chrono::system_clock::to_time_t(base::CurrentClock().WallNow());
  if (last > 0 && now >= last && now - last < std::chrono::seconds(kChallengeSweepInterval).count()) return 0;
  const std::string stamp = std::to_string(now);
  if (::ftruncate(hold.fd(), 0) != 0 || ::pwrite(hold.fd(), stamp.data(), stamp.size(), 0) < 0) return 0;
  return RemoveUnfinishedChallengeHolds();
}

bool TrustOutgoingRecipients(Connection& conn) {
  if (store::IsLocalAddressList(conn.recipients, conn.recipient_count, true)) return false;
  const std::string sender = base::NormalizeAddress(conn.sender, true);
  const size_t at = sender.rfind('@');
  if (at == std::string::npos) return false;
  const std::string alias = conn.sender_account.PrimaryAlias();
  if (alias.empty()) return false;
  const std::string owner = base::LowerAscii(alias + "@" + sender.substr(at + 1));
  const DbConnection db = ConnectionOf(CurrentSpamSettings()->settings);
  bool last = false;
  // Every remote recipient is trusted, whatever its place in the list.
  for (int i = 0; i < conn.recipient_count && store::IsDBLibraryLoaded(); ++i) {
    const std::string recipient = base::NormalizeAddress(delivery::ListItem(conn.recipients, i), true);
    if (recipient.empty()) continue;
    const StoreHold pair_hold = PairHold(recipient, owner);
    if (!pair_hold.held()) continue;
    std::string folder, state;
    const Lookup found = LookupState(db, recipient, owner, folder, state);
    if (found == Lookup::kFailed) continue;
    if (found == Lookup::kNotFound) {
      last = AddState(db, recipient, owner, "1", "");
    } else if (state.starts_with("1")) {
      continue;
    } else if (state.starts_with("2")) {
      // Pending: its held messages are released (which makes it "1"); a
      // folder that is gone or cannot be released still leaves it trusted.
      last = AuthorizeChallenge(folder, "", true);
      if (!last) last = SetState(db, recipient, owner, "1");
    } else {
      last = SetState(db, recipient, owner, "1");
    }
  }
  return last;
}

// --- management ------------------------------------------------------------------------

std::string GetChallengeList(std::string_view recipient, std::string_view flags, int32_t mode) {
  const DbConnection db = ConnectionOf(CurrentSpamSettings()->settings);
  if (!db.usable || recipient.size() > kDbTextMax || flags.size() > kDbTextMax) return "";
  std::string out;
  (void)store::WithDBLibrary([&](const store::DbEntryPoints& api) {
    const DbShortString r = store::MakeDbShortString(recipient), f = store::MakeDbShortString(flags);
    uint8_t* block = nullptr;
    int32_t length = 0;
    if (api.challenge_get_list(&db.text, &r, &f, &block, &length, mode) == 0) return;
    if (block != nullptr && length > 0) out.assign(reinterpret_cast<const char*>(block), static_cast<size_t>(length));
    if (block != nullptr) api.challenge_free_list(block);
  });
  return out;
}

bool AddChallengeSender(std::string_view recipient, std::string_view email, std::string_view state) {
  return AddState(ConnectionOf(CurrentSpamSettings()->settings), email, recipient, state, "");
}

bool DeleteChallengeSender(std::string_view recipient, std::string_view email, std::string_view folder) {
  const DbConnection db = ConnectionOf(CurrentSpamSettings()->settings);
  if (!db.usable || recipient.size() > kDbTextMax || email.size() > kDbTextMax) return false;
  bool done = false;
  (void)store::WithDBLibrary([&](const store::DbEntryPoints& api) {
    const DbShortString r = store::MakeDbShortString(recipient), e = store::MakeDbShortString(email);
    done = api.challenge_delete_email(&db.text, &r, &e) != 0;
  });
  if (done && !folder.empty()) {
    base::Result<std::string> path = ChallengeFolderPath(folder);
    if (path.ok()) {
      const StoreHold hold = FolderHold(CleanChallengeFolderName(folder));
      if (hold.held()) (void)base::DeleteTreeConfined(ChallengeRoot(), *path);
    }
  }
  return done;
}

bool AuthorizeChallengeFolder(std::string_view folder) {
  if (!store::IsDBLibraryLoaded()) return false;
  return AuthorizeChallenge(folder, "", true);
}

}  // namespace antispam
