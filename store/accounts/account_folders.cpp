#include "store/accounts/account_folders.h"

#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

#include "base/ascii.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_index.h"
#include "store/accounts/account_record.h"
#include "store/config/db_library.h"
#include "store/config/scramble.h"
#include "store/domains/domains.h"

namespace store {

namespace {

// `inner` lies below `outer` (both folder keys).
bool IsBelow(std::string_view inner, std::string_view outer) {
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '\\';
}

// How the folder of key `key` meets the folder of record `r`; kNone for a
// record that is no user account or has the folder `own` (the account
// itself).
FolderClash ClashWith(const UserRecord& r, const std::string& key, const std::string& own) {
  if (r.Kind() != kUserAccount) return FolderClash::kNone;
  const std::string other = MailboxFolderKey(r.MailboxFolder());
  if (!own.empty() && other == own) return FolderClash::kNone;
  return FolderKeysMeet(key, other);
}

// Every account of `domain`, one after the other.
FolderClash Walk(std::string_view domain, const std::string& key, const std::string& own) {
  UserEnumHandle h;
  if (!EnumUsersBegin(domain, h, "", 0, 0)) return FolderClash::kNone;  // no such domain, no accounts
  h.keep_stored_password = true;  // no password is read
  FolderClash found = FolderClash::kNone;
  while (found == FolderClash::kNone && !EnumUsersNext(h)) found = ClashWith(h.record, key, own);
  EnumUsersEnd(h);
  return found;
}

// The library's answer from its index of folder keys; a walk when the
// library has no such answer or none is bound.
FolderClash AskDatabase(std::string_view domain, const std::string& key, const std::string& own) {
  const DbShortString d = MakeDbShortString(base::LowerAscii(domain));
  const DbShortString k = MakeDbShortString(key), o = MakeDbShortString(own);
  bool asked = false;
  int32_t answer = -1;
  (void)WithDBLibrary([&](const DbEntryPoints& db) {
    if (db.get_folder_clash == nullptr) return;
    asked = true;
    answer = db.get_folder_clash(&d, &k, &o);
  });
  if (!asked) return Walk(domain, key, own);
  if (answer >= 0 && answer <= static_cast<int32_t>(FolderClash::kHolds)) return static_cast<FolderClash>(answer);
  return FolderClash::kSame;  // the database could not tell: the folder may be taken
}

// The questions to the index for `key`: the folders above it and itself
// (equal keys), and the folders below it.
std::vector<UserIndexQuery> ClashQueries(const std::string& key) {
  std::vector<UserIndexQuery> out;
  for (size_t i = 1; i < key.size(); ++i) {
    if (key[i] == '\\' && key[i - 1] != '\\') out.push_back(UserIndexQuery::Folder(key.substr(0, i)));
  }
  out.push_back(UserIndexQuery::Folder(key));
  out.push_back(UserIndexQuery::FoldersInside(key));
  for (UserIndexQuery& q : out) q.fresh = true;
  return out;
}

// The candidates of the file's index, each read and tested; a walk when
// the file cannot be indexed or its index proves stale four times.
FolderClash Probe(std::string_view domain, const std::string& key, const std::string& own) {
  if (IsDatabaseMode()) return AskDatabase(domain, key, own);
  base::Result<std::string> path = UsersFilePath(domain);
  if (!path) return FolderClash::kNone;  // a name no file can have holds no account
  // The probes share one stat of the file under the caller's hold.
  const UserLookupScope scope;
  const std::vector<UserIndexQuery> queries = ClashQueries(key);
  std::array<std::byte, kUserRecordSize> stored;
  for (int attempt = 0; attempt < 4; ++attempt) {
    bool stale = false, unavailable = false;
    for (const UserIndexQuery& query : queries) {
      UserIndexLookup found;
      const IndexAnswer answer = UserIndexFind(*path, query, found);
      if (answer == IndexAnswer::kNoFile) return FolderClash::kNone;
      if (answer == IndexAnswer::kUnavailable) {
        unavailable = true;
        break;
      }
      for (const IndexCandidate& c : found.candidates) {
        const off_t offset = static_cast<off_t>(c.position) * static_cast<off_t>(kUserRecordSize);
        const ssize_t got = pread(found.fd(), stored.data(), stored.size(), offset);
        if (got != static_cast<ssize_t>(stored.size()) || (c.by_key && !UserIndexKeyHolds(stored.data(), query))) {
          stale = true;
          break;
        }
        UserRecord r;
        std::memcpy(r.data(), stored.data(), stored.size());
        ScrambleBuffer(r.span(), 0);  // to plain bytes
        const FolderClash clash = ClashWith(r, key, own);
        if (clash != FolderClash::kNone) return clash;
      }
      if (stale) break;
    }
    if (unavailable) break;
    if (!stale) return FolderClash::kNone;
    UserIndexInvalidate(*path);
  }
  if (access(path->c_str(), F_OK) == 0 && access(path->c_str(), R_OK) != 0) return FolderClash::kSame;
  return Walk(domain, key, own);
}

}  // namespace

FolderClash FolderKeysMeet(std::string_view key, std::string_view other) {
  if (key.empty() || other.empty()) return FolderClash::kNone;
  if (other == key) return FolderClash::kSame;
  if (IsBelow(key, other)) return FolderClash::kInside;
  if (IsBelow(other, key)) return FolderClash::kHolds;
  return FolderClash::kNone;
}

size_t FolderKeyInPlace(char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '/') text[i] = '\\';
  }
  while (length > 0 && text[length - 1] == '\\') --length;
  return length;
}

std::string MailboxFolderKey(std::string_view folder) {
  std::string key = base::LowerAscii(folder);
  key.resize(FolderKeyInPlace(key.data(), key.size()));
  return key;
}

FolderClash MailboxFolderClash(std::string_view domain, std::string_view folder, std::string_view own_folder) {
  const std::string key = MailboxFolderKey(folder);
  if (key.empty()) return FolderClash::kNone;
  const std::string own = MailboxFolderKey(own_folder);
  if (const FolderClash clash = Probe(domain, key, own); clash != FolderClash::kNone) return clash;
  // A folder below another domain of the table may meet one of its accounts'.
  const std::string first = key.substr(0, key.find('\\'));
  if (first == base::LowerAscii(domain)) return FolderClash::kNone;
  const int32_t other = LookupDomainIndex(first, true);
  if (other < 0) return FolderClash::kNone;
  return Probe(GetDomainEntryName(other), key, own);
}

std::string_view FolderClashText(FolderClash clash) {
  switch (clash) {
    case FolderClash::kSame: return "is another account's";
    case FolderClash::kInside: return "lies inside another account's";
    case FolderClash::kHolds: return "holds another account's";
    case FolderClash::kNone: break;
  }
  return "";
}

}  // namespace store
