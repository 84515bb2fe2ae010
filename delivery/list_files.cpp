// list_files.cpp - what a message offers to the store's list-file matcher.
#include "delivery/list_files.h"

#include <optional>
#include <string>
#include <utility>

#include "base/files/system_unit.h"
#include "store/domains/domains.h"

namespace delivery {

bool NotInListFile(Connection& conn, std::string_view file_name, std::string_view address,
                   const ListFileLimits& limits) {
  const std::optional<std::string> file = store::ListFilePath(file_name);
  if (!file || !base::FileExists(*file)) return true;

  store::ListSubject s;
  if (!address.empty()) {
    if (auto a = store::SplitListAddress(address)) s.match.push_back(std::move(*a));
  } else {
    std::string_view rest = conn.recipients;
    for (int i = 0; i < conn.recipient_count; ++i) {
      const size_t end = rest.find(';');
      if (end == std::string_view::npos) break;  // only ";"-terminated items count
      if (auto a = store::SplitListAddress(rest.substr(0, end))) s.match.push_back(std::move(*a));
      rest.remove_prefix(end + 1);
    }
    if (auto a = store::SplitListAddress(conn.list_check_address)) s.match.push_back(std::move(*a));
  }
  s.SetSender(conn.sender);
  s.peer = GetPeerAddress(conn);

  // Mail inside one local domain, from a sender the session vouched for.
  // The companion file is a switch: only its existence counts.
  if ((conn.authenticated || conn.trusted_ip) && base::FileExists(*file + ".local.dat")) {
    const std::string_view last = !address.empty() ? address : std::string_view(conn.list_check_address);
    auto sender = store::SplitListAddress(conn.sender);
    auto target = store::SplitListAddress(last);
    if (sender && target && !sender->local.empty() && !target->local.empty() && sender->domain == target->domain &&
        store::IsLocalDomain(sender->domain)) {
      return false;
    }
  }
  return store::SubjectNotInListFile(s, *file, limits);
}

bool AddressNotInListFile(std::string_view address, std::string_view file_name, const ListFileLimits& limits) {
  return store::AddressNotInListFile(address, file_name, limits);
}

}  // namespace delivery
