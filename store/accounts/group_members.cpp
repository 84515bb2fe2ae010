// group_members.cpp - user-group members with domains expanded.
#include "store/accounts/group_members.h"

#include "base/files/atomic_file.h"
#include "base/string_unit.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_record.h"

namespace store {

namespace {

// Enumeration flag byte of a member expansion, passed to the database.
constexpr uint8_t kMemberEnumFlags = 1;

// Adds to the end of the list and leaves what is already there. If the enumeration cannot be
// started, the function returns at once, so EnumUsersEnd is called only after a successful begin.
void AppendDomainUsers(const std::string& domain, std::vector<std::string>& out) {
  UserEnumHandle h;
  if (!EnumUsersBegin(domain, h, "", kMemberEnumFlags, 0)) return;
  while (!EnumUsersNext(h)) {
    if (h.record.Kind() != kUserAccount) continue;
    const std::string alias = h.record.PrimaryAlias();
    if (!alias.empty()) out.push_back(alias + "@" + domain);
  }
  EnumUsersEnd(h);
}

}  // namespace

bool ExpandGroupMembers(std::string_view members, std::vector<std::string>& out) {
  out.clear();
  for (const std::string& line : base::SplitTextLines(members)) {
    std::string item = base::Trim(line);
    if (!item.empty()) out.push_back(std::move(item));
  }
  // The count is fixed before the loop because the expansion appends to the same list. For "a@b"
  // and "example.com" the loop runs for 0 and 1, however many accounts are added.
  const size_t items = out.size();
  for (size_t i = 0; i < items; ++i) {
    if (out[i].find('@') != std::string::npos) continue;
    // The name is moved into a local string because push_back in AppendDomainUsers may reallocate
    // the list, which would leave a reference to out[i] dangling.
    const std::string domain = std::move(out[i]);
    out[i].clear();
    AppendDomainUsers(domain, out);
  }
  return items > 0;
}

bool WriteGroupMemberFile(std::string_view members, std::string_view file_name) {
  if (file_name.empty()) return false;
  std::vector<std::string> list;
  (void)ExpandGroupMembers(members, list);
  std::string text;
  for (const std::string& item : list) {
    text += item;
    text += "\r\n";
  }
  return base::ReplaceFile(file_name, text).ok();
}

}  // namespace store
