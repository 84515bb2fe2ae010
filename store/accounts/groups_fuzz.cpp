// libFuzzer target for the address groups: "groups.dat", a file it may
// include ("extra.dat") and "usergroups.dat" are parts of the input
// ("=== groups.dat" lines start them; the bytes before the first such line
// are the address and the peer address, split at the first blank). Group
// tests resolve nested groups and includes without crashing or looping;
// the user groups parse within their bounds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "store/accounts/groups.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string& config = store::FuzzConfigDir();
  std::string_view head, user_groups;
  unlink((config + "/groups.dat").c_str());
  unlink((config + "/extra.dat").c_str());
  for (const base::FuzzPart& part : base::SplitFuzzParts(in)) {
    if (part.name.empty()) head = part.bytes;
    if (part.name == "groups.dat" || part.name == "extra.dat") {
      base::WriteFileForFuzz(config + "/" + part.name, part.bytes);
    }
    if (part.name == "usergroups.dat") user_groups = part.bytes;
  }
  const size_t blank = head.find(' ');
  const std::string_view address = head.substr(0, blank);
  const std::string_view ip = blank == std::string_view::npos ? std::string_view() : head.substr(blank + 1);

  for (const char* group : {"[staff]", "[sales]", "[all]"}) {
    (void)store::IsInGroup(address, group, ip, false, false, false);
    (void)store::IsInGroup(address, group, ip, true, true, false);
  }
  (void)store::IsInGroup(address, config + "/extra.dat", ip, false, false, true);
  (void)store::IsMemberOf(address, "[staff];postmaster@example.com;[sales]", true);
  (void)store::IsMemberOf(head, head, true);
  // An alias list's group holds the alias as an address of the domain too;
  // the plain answer stays an answer.
  const bool plain = store::IsMemberOf(address, "[staff];postmaster;[sales]", true);
  base::FuzzCheck(!plain || store::IsAliasMemberOf(address, "[staff];postmaster;[sales]", "example.com"));
  (void)store::GroupsHoldAnyAliasOf(address, "example.com");
  (void)store::IsGroupReference(head);

  std::vector<store::UserGroup> groups;
  store::LoadUserGroups(groups, user_groups, "");
  size_t members = 0;
  for (const store::UserGroup& g : groups) {
    base::FuzzCheck(g.name.size() <= 255);
    members += g.members.size();
  }
  // Each member line gains at most its CR LF.
  base::FuzzCheck(members <= user_groups.size() * 3);
  std::vector<store::UserGroup> only;
  store::LoadUserGroups(only, user_groups, "[Sales]");
  base::FuzzCheck(only.size() <= groups.size());
  return 0;
}
