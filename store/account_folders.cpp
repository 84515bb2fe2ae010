#include "store/account_folders.h"

#include <unistd.h>

#include <array>
#include <cstring>

#include "base/ascii.h"
#include "store/account_file.h"
#include "store/account_index.h"
#include "store/account_record.h"
#include "store/domains.h"
#include "store/scramble.h"

namespace store {

namespace {

// The answer of a walk or probe of one domain.
enum class Found { kNo, kYes, kUnreadable };

bool HoldsFolder(const UserRecord& r, const std::string& key) {
  return r.Kind() == kUserAccount && MailboxFolderKey(r.MailboxFolder()) == key;
}

// Every account of `domain`, one after the other.
Found Walk(std::string_view domain, const std::string& key) {
  UserEnumHandle h;
  if (!EnumUsersBegin(domain, h, "", 0, 0)) return Found::kNo;  // no such domain, no accounts
  h.keep_stored_password = true;  // no password is read
  bool found = false;
  while (!found && !EnumUsersNext(h)) found = HoldsFolder(h.record, key);
  EnumUsersEnd(h);
  return found ? Found::kYes : Found::kNo;
}

// The candidates of the file's index, each read and tested; a walk when
// the file cannot be indexed or its index proves stale four times.
Found Probe(std::string_view domain, const std::string& key) {
  if (IsDatabaseMode()) return Walk(domain, key);
  base::Result<std::string> path = UsersFilePath(domain);
  if (!path) return Found::kNo;  // a name no file can have holds no account
  UserIndexQuery query = UserIndexQuery::Folder(key);
  query.fresh = true;
  std::array<std::byte, kUserRecordSize> stored;
  for (int attempt = 0; attempt < 4; ++attempt) {
    UserIndexLookup found;
    const IndexAnswer answer = UserIndexFind(*path, query, found);
    if (answer == IndexAnswer::kNoFile) return Found::kNo;
    if (answer == IndexAnswer::kUnavailable) break;
    bool stale = false;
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
      if (HoldsFolder(r, key)) return Found::kYes;
    }
    if (!stale) return Found::kNo;
    UserIndexInvalidate(*path);
  }
  if (access(path->c_str(), F_OK) == 0 && access(path->c_str(), R_OK) != 0) return Found::kUnreadable;
  return Walk(domain, key);
}

}  // namespace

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

bool MailboxFolderTaken(std::string_view domain, std::string_view folder) {
  const std::string key = MailboxFolderKey(folder);
  if (key.empty()) return false;
  if (Probe(domain, key) != Found::kNo) return true;
  // A folder below another domain of the table may be one of its accounts'.
  const std::string first = key.substr(0, key.find('\\'));
  if (first == base::LowerAscii(domain)) return false;
  const int32_t other = LookupDomainIndex(first, true);
  if (other < 0) return false;
  return Probe(GetDomainEntryName(other), key) != Found::kNo;
}

}  // namespace store
