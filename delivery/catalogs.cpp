// catalogs.cpp - catalog accounts.
#include "delivery/catalogs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/ascii.h"
#include "base/codecs/base64.h"
#include "base/date_time.h"
#include "base/files/fd_io.h"
#include "base/files/package.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/message_text.h"
#include "base/text/mime.h"
#include "base/text/xml.h"
#include "delivery/automatic_mail.h"
#include "delivery/responder.h"
#include "delivery/settings.h"
#include "delivery/text_out.h"
#include "store/accounts/account_file.h"
#include "store/accounts/mailbox_names.h"
#include "store/config/message_texts.h"
#include "store/log/log.h"

namespace delivery {

namespace {

// Longest catalog field and command line kept, in bytes; longer text is cut, not refused.
constexpr size_t kShortText = 255;
constexpr size_t kPasswordCapacity = 127;
constexpr size_t kMaxBodyText = 65536;
constexpr std::string_view kParagraph = "\r\n\r\n";
constexpr std::string_view kDefaultPackageName = "package.tdp";

std::string Text(size_t index) { return store::MessageText(index); }

std::string Cut(std::string_view s, size_t n) { return std::string(base::Utf8Cut(s, n)); }

bool HasControl(std::string_view s) {
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
  // count as control bytes.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
}

// The part after the last "\" or "/".
std::string FileNamePart(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  // "docs\a.txt" gives "a.txt"; a path without a separator comes back whole, and one that ends in
  // a separator gives "".
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::optional<std::string> RealPath(const std::string& native) {
  char buf[PATH_MAX];
  // realpath resolves links and ".." and fails when the path does not exist, so nullopt also means
  // "no such file" to the callers.
  if (::realpath(native.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// `real` equals `root` (when allowed) or lies below it; both resolved.
bool WithinRoot(const std::string& root, const std::string& real, bool allow_equal) {
  // Both paths must come from RealPath, as this is a plain text comparison.
  if (real == root) return allow_equal;
  // The root "/" already ends in the separator, so the check for a "/" after the prefix would
  // reject everything below it.
  if (root == "/") return real.size() > 1;
  // The separator check keeps siblings out: with root "/srv/pub", the path "/srv/pub2/x" shares
  // the 8-byte prefix, but its byte 8 is "2" and not "/", so it is refused.
  return real.size() > root.size() && real.compare(0, root.size(), root) == 0 && real[root.size()] == '/';
}

// The resolved published folder of a catalog; nullopt when it cannot be
// resolved.
std::optional<std::string> RootOf(const CatalogItem& c) {
  return RealPath(base::NativePath(base::FormatPath(c.path, true, true)));
}

// A regular file whose real path lies inside `root` (any file when `root`
// is null).
bool PublishedFile(const std::string& path, const std::optional<std::string>* root) {
  if (HasControl(FileNamePart(path))) return false;
  const std::optional<std::string> real = RealPath(base::NativePath(path));
  if (!real) return false;
  struct stat st {};
  // The resolved path is examined, so a link counts as what it points to; folders, sockets and
  // devices are refused.
  if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (root == nullptr) return true;
  // A null pointer means no root applies, while a pointer to nullopt means the root could not be
  // resolved, and then no file passes.
  return root->has_value() && WithinRoot(**root, *real, false);
}

std::string EscapeQuoted(std::string_view s) {
  std::string out;
  for (char c : s) {
    // For a quoted header parameter: a"b becomes a\"b, so a quote in a file name cannot end the
    // parameter early.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string FileTimeText(const struct stat& st) {
  const base::DateTime dt = base::DateTimeFromUnixLocal(static_cast<int64_t>(st.st_mtime));
  const auto time = base::TryFormatDateTime("hh:nn:ss", dt);
  const auto date = base::TryFormatDateTime("yyyy-mm-dd", dt);
  // Empty when either half cannot be formatted, so a listing shows no half-filled time.
  if (!time || !date) return {};
  return *time + " " + *date;
}

constexpr size_t kCatalogMessage = store::MessageTextIndex("stCatalogMessage");
constexpr size_t kCatalogFile = store::MessageTextIndex("stCatalogFile");
constexpr size_t kCatalogDir = store::MessageTextIndex("stCatalogDir");
constexpr size_t kCatalogDirItem = store::MessageTextIndex("stCatalogDirItem");
constexpr size_t kCatalogNoPass = store::MessageTextIndex("stCatalogNoPass");
constexpr size_t kCatalogNoItem = store::MessageTextIndex("stCatalogNoItem");
constexpr size_t kCatalogNoFile = store::MessageTextIndex("stCatalogNoFile");
constexpr size_t kCatalogNoRights = store::MessageTextIndex("stCatalogNoRights");
// The indexes are worked out at compile time; this stops the build if the last of them falls
// outside the table.
static_assert(kCatalogNoRights < store::kMessageTextCount);

}  // namespace

CatalogAccount CatalogAccount::FromRecord(const store::UserRecord& account) {
  CatalogAccount a;
  a.catalog_file = account.GetText(catalog_offset::kCatalogFile, kShortText);
  // Kept as the raw byte: DeliverToCatalog acts on 1 and 2 only, and other values leave the
  // reply's envelope sender empty.
  a.sender_mode = account.GetByte(catalog_offset::kSenderMode);
  a.allow_get = account.GetByte(catalog_offset::kAllowGet) != 0;
  a.allow_dir = account.GetByte(catalog_offset::kAllowDir) != 0;
  a.from_subject = account.GetByte(catalog_offset::kFromSubject) != 0;
  a.password = account.GetText(catalog_offset::kPassword, kPasswordCapacity);
  a.allow_send = account.GetByte(catalog_offset::kAllowSend) != 0;
  return a;
}

// Turns each entry inside the CATALOG element into one item, in file order. That order matters for
// duplicates, since CatalogSession looks up the first of two equal names.
std::vector<CatalogItem> ReadCatalogItems(std::string_view xml) {
  std::vector<CatalogItem> out;
  base::XMLType x = base::XMLOpenText(xml, "CATALOG");
  while (std::optional<std::string> inner = base::XMLNextValue(x, false, false)) {
    base::XMLType y = base::XMLOpenText(*inner, "");
    auto get = [&](std::string_view tag) {
      std::optional<std::string> v = base::XMLGetValue(y, tag, false, false);
      // A tag that is missing reads as "", so an incomplete entry is still kept, with empty texts.
      return v ? std::move(*v) : std::string();
    };
    CatalogItem c;
    c.name = Cut(get("NAME"), kShortText);
    c.pass = Cut(get("PASS"), kShortText);
    c.path_enabled = base::StrToBoolXML(get("PATHENABLED"));
    c.path = Cut(get("PATH"), kShortText);
    c.recursive = base::StrToBoolXML(get("RECURSIVE"));
    c.package = base::StrToBoolXML(get("PACKAGE"));
    // The one text not cut to kShortText, as it holds a whole list of "name|file" lines.
    c.items = get("ITEMS");
    c.package_name = Cut(get("PACKAGENAME"), kShortText);
    out.push_back(std::move(c));
  }
  return out;
}

// Splits at spaces, with double quotes holding a word together: GET "Price list" a.txt gives GET,
// Price list and a.txt. The quotes themselves are dropped.
std::vector<std::string> SplitCatalogCommand(std::string_view line) {
  std::string collapsed;
  for (char c : base::Trim(line)) {
    // Runs of spaces shrink to one before quotes are looked at, so a name with two spaces in a row
    // cannot be asked for, even in quotes.
    if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
    collapsed += c;
  }
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool separator_last = false;
  for (char c : collapsed) {
    separator_last = false;
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (c == ' ' && !quoted) {
      // An empty pair of quotes pushes an empty word here, which keeps the later words in their
      // positions.
      words.push_back(base::Trim(word));
      word.clear();
      separator_last = true;
      continue;
    }
    word += c;
  }
  // The last word has no space after it to push it. An empty line gives no words at all, which
  // ProcessCommand relies on.
  if (!separator_last && !collapsed.empty()) words.push_back(base::Trim(word));
  return words;
}

CatalogSession::CatalogSession(CatalogAccount account, std::vector<CatalogItem> catalogs)
    : account_(std::move(account)), catalogs_(std::move(catalogs)) {
  // Keys are lower case because names are looked up without case. emplace leaves an existing key
  // alone, so the first catalog of a name wins. The values are indexes into catalogs_, whose order
  // must not change afterwards.
  for (size_t i = 0; i < catalogs_.size(); ++i) by_name_.emplace(base::LowerAscii(catalogs_[i].name), i);
}

// Carries out one request line and records its outcome through Reply, which collects text until
// WriteCatalogReply writes the message. Checks run in a fixed order: command word, account
// password, right to the command, then the catalog and its own password.
void CatalogSession::ProcessCommand(std::string_view line) {
  const std::vector<std::string> words = SplitCatalogCommand(line);
  if (words.empty()) return;
  const std::string command = base::UpperAscii(words[0]);
  const bool get = command == "GET";
  const bool dir = command == "DIR";
  const bool send = command == "SENDTO" || command == "MAILTO";
  // Unknown words return before Reply, so a message made up of ordinary text leaves pending_ unset
  // and gets no answer.
  if (!get && !dir && !send) return;
  // Missing words read as "", so the arguments can be taken without checking how many were sent.
  auto word = [&](size_t i) { return i < words.size() ? words[i] : std::string(); };
  CatalogStatus status = CatalogStatus::kSent;
  size_t shift = 0;
  if (!account_.password.empty()) {
    if (word(1) != account_.password) status = CatalogStatus::kBadAccountPassword;
    // With an account password set, the arguments move one place: in "GET secret docs a.txt" word
    // 1 is compared with the password, and arg1 becomes "docs" and arg2 "a.txt". The shift applies
    // to a wrong password too.
    shift = 1;
  }
  const std::string arg1 = word(1 + shift);
  const std::string arg2 = word(2 + shift);
  const std::string arg3 = word(3 + shift);
  if ((get && !account_.allow_get) || (dir && !account_.allow_dir) || (send && !account_.allow_send)) {
    // Replaces a bad-password status, so a command the account does not offer is answered with the
    // missing right whatever password came with it.
    status = CatalogStatus::kNotAllowed;
  }
  if (status != CatalogStatus::kSent) {
    Reply(status, arg2, "", nullptr, arg1);
    return;
  }
  if (send) {
    // Redirects the whole reply, not just the commands that follow, since the address is read once
    // after the last line. A later SENDTO or MAILTO replaces an earlier one.
    reply_address_ = base::NormalizeAddress(arg1);
    Reply(CatalogStatus::kSent, "", "", nullptr, arg1);
    return;
  }
  const auto found = by_name_.find(base::LowerAscii(arg1));
  if (found == by_name_.end()) {
    Reply(CatalogStatus::kNoCatalog, arg2, "", nullptr, arg1);
    return;
  }
  const CatalogItem& c = catalogs_[found->second];
  if (get) {
    std::string path;
    bool folder = false;
    status = Get(c, arg2, arg3, path, folder);
    // Must come before Reply, which looks at the last attachment to decide whether to show a
    // package name or a file name.
    if (status == CatalogStatus::kFound) attachments_.push_back({path, folder});
    Reply(status, arg2, path, &c, arg1);
    return;
  }
  std::string sub;
  // If any of these conditions fails, the subfolder is ignored and the listing shows the top of
  // the catalog instead of an error.
  if (!arg2.empty() && c.path_enabled && arg2.find("..") == std::string::npos && c.recursive) {
    sub = arg2;
    std::replace(sub.begin(), sub.end(), '/', '\\');
  }
  if (!sub.empty()) {
    // A subfolder that exists must lie inside the published folder; one
    // named with control bytes is none (a NUL would cut its name).
    const std::optional<std::string> root = RootOf(c);
    if (HasControl(sub)) {
      Reply(CatalogStatus::kNoFile, sub, sub, &c, arg1);
      return;
    }
    const std::optional<std::string> real =
        RealPath(base::NativePath(base::FormatPath(c.path, true, true) + base::FormatPath(sub, true, true)));
    // A folder that does not resolve passes this check; AppendListing then fails to open it, and
    // the listing stays empty. Equality is allowed, because a path may resolve to the published
    // folder itself.
    if (real && (!root || !WithinRoot(*root, *real, true))) {
      Reply(CatalogStatus::kNoFile, sub, sub, &c, arg1);
      return;
    }
  }
  // The item argument carries the subfolder here, which Reply hands on to AppendListing.
  Reply(CatalogStatus::kListing, sub, arg1, &c, arg1);
}

// Finds what a GET asks for: first among the named items, then, if the catalog publishes a folder,
// as a path below it. On kFound, `path` is what to attach and `folder` says whether it must be
// packed first.
CatalogStatus CatalogSession::Get(const CatalogItem& c, const std::string& item, const std::string& pass,
                                  std::string& path, bool& folder) {
  folder = false;
  // Checked before the lookup, so a wrong password does not reveal whether the item exists. The
  // comparison minds letter case.
  if (!c.pass.empty() && c.pass != pass) return CatalogStatus::kBadCatalogPassword;
  // A named item: its line "name|file" (names compared without case).
  const std::string items = "\n" + c.items;
  // The leading line feed and the closing bar force a match of the whole name. For the line
  // "Price|C:\p.txt" and the item "price", the key "\nprice|" is found at 0 and has 7 bytes, so
  // the file starts at 7.
  const std::string key = "\n" + base::LowerAscii(item) + "|";
  const size_t hit = base::LowerAscii(items).find(key);
  if (hit != std::string::npos) {
    const size_t start = hit + key.size();
    const size_t end = items.find('\n', start);
    // Cut from the original text, not the lower-case copy, because the file system may mind case;
    // lowering ASCII letters keeps the offsets equal.
    path = base::Trim(std::string_view(items).substr(start, end == std::string::npos ? std::string::npos : end - start));
    // No root is applied: the file path comes from the catalog itself, and the sender supplied
    // only the name that selects it.
    return PublishedFile(path, nullptr) ? CatalogStatus::kFound : CatalogStatus::kNoFile;
  }
  // Reply prints `path` for kNoItem, so it has to hold the name asked for when the next line
  // returns.
  path = item;
  if (!c.path_enabled) return CatalogStatus::kNoItem;
  // Control bytes name nothing published, and a NUL would cut the name the
  // file system sees.
  if (item.find("..") != std::string::npos || HasControl(item)) return CatalogStatus::kNoFile;
  const std::string root_text = base::FormatPath(c.path, true, true);
  std::string sub = item;
  std::replace(sub.begin(), sub.end(), '/', '\\');
  path = sub;
  std::string_view rest = sub;
  // One leading separator does not count as a subfolder: "\a.txt" is allowed without `recursive`,
  // while "sub\a.txt" is not.
  if (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
  if (rest.find('\\') != std::string_view::npos && !c.recursive) return CatalogStatus::kNoFile;
  path = root_text + sub;
  const std::optional<std::string> root = RootOf(c);
  if (c.package) {
    folder = true;
    std::string name = FileNamePart(base::Trim(c.package_name));
    // "docs" becomes "docs.tdp" and "docs.zip" stays. An empty name stays empty, and the users of
    // package_name_ then take kDefaultPackageName.
    if (!name.empty() && name.find('.') == std::string::npos) name += ".tdp";
    package_name_ = name;
    // A folder that exists must lie inside the published folder; one that
    // does not gives an empty package.
    const std::optional<std::string> real = RealPath(base::NativePath(path));
    // Equality is allowed here, unlike for a single file, since an empty item asks for the whole
    // published folder.
    if (real && (!root || !WithinRoot(*root, *real, true))) return CatalogStatus::kNoFile;
    return CatalogStatus::kFound;
  }
  // The textual checks above do not see links; resolving the real path is what keeps a link inside
  // the folder from leading out of it.
  return PublishedFile(path, &root) ? CatalogStatus::kFound : CatalogStatus::kNoFile;
}

void CatalogSession::AppendEntry(const std::string& name, const std::string& file) {
  struct stat st {};
  const bool known = ::stat(base::NativePath(file).c_str(), &st) == 0;
  reply_text_ += store::FormatMessageText(
      Text(kCatalogDirItem),
      {name, FileNamePart(file), known ? std::to_string(static_cast<uint64_t>(st.st_size)) : std::string("0"),
       known ? FileTimeText(st) : std::string()});
  reply_text_ += "\r\n";
}

void CatalogSession::AppendListing(const CatalogItem& c, const std::string& sub) {
  // Named items belong to the top of the catalog, so the listing of a subfolder leaves them out.
  if (sub.empty()) {
    for (const std::string& raw : base::SplitTextLines(c.items)) {
      const std::string line = base::Trim(raw);
      // An empty line ends the named items; lines after it are not listed.
      if (line.empty()) break;
      const size_t bar = line.find('|');
      const std::string name = line.substr(0, bar);
      const std::string file = bar == std::string::npos ? std::string() : line.substr(bar + 1);
      if (!file.empty() && PublishedFile(file, nullptr)) AppendEntry(name, file);
    }
  }
  if (!c.path_enabled || c.path.empty()) return;
  const std::optional<std::string> root = RootOf(c);
  // Without a resolved root no entry could pass PublishedFile, so the folder is not opened.
  if (!root) return;
  std::string folder = base::FormatPath(c.path, true, true);
  if (!sub.empty()) folder += base::FormatPath(sub, true, true);
  const std::string native = base::NativePath(folder);
  DIR* d = ::opendir(native.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == ".." || HasControl(n)) continue;
    const std::string file = folder + n;
    // Leaves out subfolders and links that lead outside the root, so what is listed from the
    // folder is held to the same test as a GET of one file. Entries come in the order readdir
    // gives, unsorted.
    if (PublishedFile(file, &root)) AppendEntry(n, file);
  }
  ::closedir(d);
}

// Appends the answer to one command; the texts of several commands follow each other in a single
// message. Which of the arguments is shown depends on the status.
void CatalogSession::Reply(CatalogStatus status, const std::string& item, const std::string& path,
                           const CatalogItem* catalog, const std::string& asked) {
  const std::string catalog_name = catalog != nullptr ? catalog->name : std::string();
  switch (status) {
    case CatalogStatus::kSent:
      // No text for a changed reply address, but pending_ is still set below, so a message holding
      // only SENDTO is answered.
      break;
    case CatalogStatus::kFound: {
      std::string shown_item = item;
      std::string shown_path = path;
      // Relies on ProcessCommand having just added the attachment. A packed folder is shown by its
      // package name, as the path would be a folder on the server.
      if (!attachments_.empty() && attachments_.back().folder) {
        shown_item = shown_path = package_name_.empty() ? std::string(kDefaultPackageName) : package_name_;
      }
      reply_text_ += store::FormatMessageText(Text(kCatalogFile),
                                              {shown_item, FileNamePart(base::Trim(shown_path)), catalog_name});
      reply_text_ += kParagraph;
      break;
    }
    case CatalogStatus::kListing:
      reply_text_ += store::FormatMessageText(Text(kCatalogDir), {catalog_name});
      reply_text_ += "\r\n";
      if (catalog != nullptr) AppendListing(*catalog, item);
      reply_text_ += "\r\n";
      reply_text_ += kParagraph;
      break;
    case CatalogStatus::kBadAccountPassword:
    case CatalogStatus::kBadCatalogPassword:
      reply_text_ += Text(kCatalogNoPass);
      reply_text_ += kParagraph;
      break;
    case CatalogStatus::kNoCatalog:
      // Shares its text with kNoItem, but names the catalog asked for, since no catalog was found
      // to take a name from.
      reply_text_ += store::FormatMessageText(Text(kCatalogNoItem), {asked});
      reply_text_ += kParagraph;
      break;
    case CatalogStatus::kNoItem:
      reply_text_ += store::FormatMessageText(Text(kCatalogNoItem), {base::Trim(path)});
      reply_text_ += kParagraph;
      break;
    case CatalogStatus::kNotAllowed:
      reply_text_ += Text(kCatalogNoRights);
      reply_text_ += kParagraph;
      break;
    case CatalogStatus::kNoFile:
      // The item as the sender asked for it: the path it was looked up by
      // (a named item's file, the published folder) stays on the server.
      reply_text_ += store::FormatMessageText(Text(kCatalogNoFile), {base::Trim(item)});
      reply_text_ += kParagraph;
      break;
  }
  // DeliverToCatalog sends a reply only when this is set, which takes at least one recognised
  // command.
  pending_ = true;
  statuses_.push_back(status);
}

// ------------------------------------------------------------ the reply

namespace {

// Adds the regular files below `native_folder` (sub-folders too) to
// `writer`, names in byte order, folders walked where they sort. Links are
// followed only to regular files inside `root`; links to folders are not
// entered; names with control bytes are left out.
base::Status PackFolder(base::PackageWriter& writer, const std::string& native_folder, const std::string& prefix,
                        const std::string& root, int depth) {
  // Bounds the recursion: the starting folder has depth 0, and folders deeper than 256 are left
  // out without failing the package.
  if (depth > 256) return {};
  DIR* d = ::opendir(native_folder.c_str());
  // A folder that cannot be opened adds nothing and is no error, so the rest is still packed.
  if (d == nullptr) return {};
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != ".." && !HasControl(n)) names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string native = native_folder + "/" + n;
    struct stat st {};
    // lstat shows a link as a link. With stat, a linked folder would look like a real one and be
    // entered, which could leave the root or run in a circle.
    if (::lstat(native.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The prefix grows with each level, "" then "docs\" then "docs\old\", and carries the place
      // of a file inside the package.
      base::Status s = PackFolder(writer, native, prefix + n + "\\", root, depth + 1);
      if (!s) return s;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      const std::optional<std::string> real = RealPath(native);
      if (!real || !WithinRoot(root, *real, false)) continue;
      // Replaces the link's own data with its target's, so the regular-file test below drops links
      // to folders.
      if (::stat(real->c_str(), &st) != 0) continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    base::Status s = writer.Add(native, prefix, "", false);
    // kInvalidArgument skips this one file; any other error gives up the whole package.
    if (!s && s.error().code != base::ErrorCode::kInvalidArgument) return s;
  }
  return {};
}

// A new temporary package of `folder`; "" when it could not be made.
std::string PackageOf(const std::string& folder) {
  // The caller owns the file returned and must delete it; on each failure after this point it is
  // deleted here.
  auto temp = store::UniqueFileName(base::GetTempDir(), ".tmp");
  if (!temp) return {};
  const std::string native_folder = base::NativePath(folder);
  // The folder was checked against the published folder when the command
  // was carried out; links inside it are held to the folder itself.
  const std::optional<std::string> root = RealPath(native_folder);
  auto writer = base::PackageWriter::Open(*temp, 1, false);
  if (!writer) {
    (void)::unlink(base::NativePath(*temp).c_str());
    return {};
  }
  // A folder that does not resolve skips the walk but is still committed, which gives an empty
  // package.
  if (root) {
    std::string walk = native_folder;
    while (walk.size() > 1 && walk.back() == '/') walk.pop_back();
    if (!PackFolder(*writer, walk, "", *root, 0)) {
      (void)::unlink(base::NativePath(*temp).c_str());
      return {};
    }
  }
  if (!writer->Commit()) {
    (void)::unlink(base::NativePath(*temp).c_str());
    return {};
  }
  return *temp;
}

}  // namespace

// Writes the reply as multipart/mixed: the collected text first, then one base64 part per
// attachment. Returns false if any write failed, and the caller must then drop the output.
// Packages are made here, not when the command is read, so they exist only while they are being
// encoded.
bool WriteCatalogReply(const CatalogSession& session, std::string_view from, std::string_view to,
                       std::string_view boundary, PeerSocket* socket, TextOut& out) {
  bool ok = WriteMessageHeader(out, from, to, Text(kCatalogMessage), socket, false, false, AutoSubmitted::kAutoReplied);
  const std::string b(boundary);
  // The write stands before "&& ok" here and below, so it runs even after an earlier failure,
  // while ok stays false once it has been lost.
  ok = out.Write("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n") && ok;
  ok = out.Write("--" + b + "\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\n") && ok;
  // The message ends with a line holding a single dot, so a text line that starts with a dot must
  // be stuffed or it could end the message early.
  std::string text = DotStuffLines(session.reply_text());
  // The next boundary must start on a line of its own.
  if (!text.empty() && text.back() != '\n') text += "\r\n";
  ok = out.Write(text) && ok;
  if (!session.attachments().empty()) ok = out.Write("\r\n") && ok;
  for (const CatalogAttachment& a : session.attachments()) {
    std::string file = a.path;
    std::string name = a.path;
    std::string package;
    if (a.folder) {
      package = PackageOf(a.path);
      // Empty when packing failed; the part then keeps its headers and has no content.
      file = package;
      name = session.package_name().empty() ? std::string(kDefaultPackageName) : session.package_name();
    }
    // FileNamePart keeps the server's folders out of the header. HeaderSafe runs before
    // EscapeQuoted, so the added backslashes go out as written.
    ok = out.Write("--" + b + "\r\nContent-Type: application/octet-stream; name=\"" +
                   EscapeQuoted(HeaderSafe(FileNamePart(name))) +
                   "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n") &&
         ok;
    if (!file.empty()) {
      // A file that cannot be read leaves its part empty without failing the reply.
      if (auto encoded = base::EncodeFileBase64(file)) ok = out.Write(*encoded) && ok;
    }
    ok = out.Write("\r\n") && ok;
    if (!package.empty()) (void)::unlink(base::NativePath(package).c_str());
  }
  ok = out.Write("\r\n--" + b + "--\r\n.\r\n") && ok;
  return ok;
}

// Reads the requests from a message to a catalog account, runs them through a CatalogSession and
// sends one reply. It returns true on each path, so a refused, empty or failed request is not
// reported to the caller as a failed delivery.
bool DeliverToCatalog(Connection& conn, const store::UserRecord& account, std::string_view address) {
  // A catalog answers no automatic mail (RFC 3834): an automatic reply, a
  // report, a bounce or list mail carries no requests, and an answer to it
  // could start a loop.
  if (std::optional<std::string> automatic = AutomaticMailReason(conn)) {
    store::WriteLog(static_cast<uint32_t>(::gettid()), 0, "SYSTEM",
                    "Catalog takes no requests from " + HeaderSafe(conn.sender) + ": " + *automatic, 1);
    return true;
  }
  const CatalogAccount settings = CatalogAccount::FromRecord(account);
  std::vector<CatalogItem> catalogs;
  // Without a readable catalog file the list stays empty, and a permitted GET or DIR is answered
  // with kNoCatalog.
  if (auto file = store::ConfigFilePath(settings.catalog_file); file && !file->empty()) {
    base::XMLType x;
    if (base::XMLOpenFile(x, *file)) catalogs = ReadCatalogItems(x.Text);
  }
  CatalogSession session(settings, std::move(catalogs));
  // The subject holds exactly one command; the body can hold one per line.
  if (settings.from_subject) {
    const std::string subject = base::DecodeHeader(base::GetFileHeader(conn.message_file, "Subject: "));
    session.ProcessCommand(Cut(base::TrimWS(subject), kShortText));
  } else {
    std::string body;
    int64_t lines = 0;
    (void)base::ReadMessageText(conn.message_file, body, kMaxBodyText, lines);
    body = base::Trim(base::Utf8Cut(body, kMaxBodyText));
    std::string_view rest = body;
    while (!rest.empty()) {
      std::string line;
      const size_t lf = rest.find('\n');
      if (lf != std::string_view::npos) {
        line = Cut(base::Trim(rest.substr(0, lf)), kShortText);
        rest.remove_prefix(lf + 1);
      } else {
        line = Cut(base::Trim(rest), kShortText);
        rest = {};
      }
      // Reading stops at the first empty line or single dot, so a signature or quoted text below
      // the requests is not taken as commands.
      if (line.empty() || line == ".") break;
      session.ProcessCommand(line);
    }
  }
  if (!session.pending()) return true;

  // The reply goes to one mailbox: the first the Reply-To names as an
  // address list, else the first of From, else the envelope sender; never
  // to a list of this server or its own automatic address.
  std::string to = session.reply_address();
  for (const char* field : {"Reply-To: ", "From: "}) {
    if (!to.empty()) break;
    const std::string value = base::GetFileHeader(conn.message_file, field);
    // A field that yields no address leaves `to` empty, and the search goes on to the next field.
    if (!base::Trim(value).empty()) to = ReplyAddressOf(value).value_or("");
  }
  if (to.empty()) to = conn.sender;
  // Applies to an address from SENDTO as well, so a request cannot direct the reply to one of this
  // server's lists.
  if (!MayAnswer(to)) return true;

  Connection reply;
  reply.socket = conn.socket;
  // The reply takes over the depth of the request instead of starting again from the default.
  reply.depth = conn.depth;
  // The empty sender is the default, so a bounce of the reply has nowhere to go. Mode 1 uses the
  // requester's envelope sender, mode 2 the catalog's own address.
  reply.sender = "<>";
  const std::string catalog_address =
      address.empty() ? ListItem(conn.recipients, conn.current_recipient) : base::NormalizeAddress(address);
  if (settings.sender_mode == 1) reply.sender = Cut(conn.sender, kSenderCapacity);
  if (settings.sender_mode == 2) reply.sender = Cut(catalog_address, kSenderCapacity);

  const std::string temp = TempFolder();
  if (temp.empty()) return true;
  auto file = store::UniqueFileName(temp, ".tmp");
  if (!file) return true;
  const std::string native = base::NativePath(*file);
  std::string stem = FileNamePart(native);
  // The boundary is built from the unique file name: "/tmp/ab12.tmp" gives the stem "ab12" and the
  // boundary "----=_ab12".
  stem = stem.substr(0, stem.rfind('.'));
  bool written = false;
  {
    // There is no O_CREAT, so UniqueFileName must have created the file already; O_NOFOLLOW makes
    // the open fail if a link has taken its place. The block closes the descriptor before delivery
    // uses the file.
    base::UniqueFd fd(::open(native.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (fd) {
      FdOut out(fd.get());
      // Flush counts towards success: text still held in FdOut could fail to reach the disk after
      // each Write had succeeded.
      written = WriteCatalogReply(session, catalog_address, to, "----=_" + stem, conn.socket, out) && out.Flush();
    }
  }
  if (!written) {
    // A reply cut short is never sent.
    (void)::unlink(native.c_str());
    return true;
  }
  reply.message_file = *file;
  (void)DeliverTo(reply, to, true);
  ResetConnection(reply, true);
  return true;
}

}  // namespace delivery
