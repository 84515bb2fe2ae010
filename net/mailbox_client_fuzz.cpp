// libFuzzer target for the id lists of the remote-mailbox clients: a POP3
// UIDL answer read for a count taken from the input, and the same bytes
// read as a work file. The answer gives exactly the asked number of ids;
// every id of either list comes from the input. The same bytes as the text
// of an id file (owner line and ids), and as a folder name or owner in the
// id forms: the IdPart form holds no blank or separator and never meets
// another text's; an id line written is read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "net/download_ids.h"
#include "net/mailbox_client.h"
#include "net/pop3_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t count = size > 0 ? static_cast<int32_t>(data[0]) - 8 : 0;
  const std::string_view input = size > 0 ? std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)
                                          : std::string_view();
  const std::vector<std::string> ids = net::ParseUidlAnswer(input, count);
  base::FuzzCheck(ids.size() == static_cast<size_t>(count < 0 ? 0 : count));
  for (const std::string& id : ids) base::FuzzCheck(id.empty() || input.find(id) != std::string_view::npos);
  (void)net::Pop3Client::Positive(input);

  const std::string file = base::FuzzScratchDir() + "/ids.uid";
  base::WriteFileForFuzz(file, input);
  const std::optional<net::UidlList> read = net::LoadUidlFile(file);
  base::FuzzCheck(read.has_value());
  const net::UidlList list = read.value_or(net::UidlList());
  for (size_t i = 0; i < list.size(); ++i) {
    base::FuzzCheck(list[i].id.size() <= 127);
    uint32_t t = 0, s = 0;
    // An id in its stored form is found again.
    if (net::StoredUidl(list[i].id) == list[i].id) {
      base::FuzzCheck(!net::IsNewUIDL(list[i].id, list, t, s) || list[i].id.empty());
    }
  }
  const net::IdFileContent content = net::ParseIdFile(input);
  for (size_t i = 0; i < content.ids.size(); ++i) {
    base::FuzzCheck(content.ids[i].id.size() <= net::kMaxStoredIdBytes);
    // An owner line that does not decode stays an id; one that does never is.
    if (content.ids[i].id.rfind(net::kOwnerLinePrefix, 0) == 0 && content.ids[i].id.size() < net::kMaxStoredIdBytes) {
      base::FuzzCheck(!net::ParseIdFile(content.ids[i].id + " 0 0").owner);
    }
    (void)net::IdScope(content.ids[i].id);
  }
  const std::string part = net::IdPart(input);
  base::FuzzCheck(part.find_first_of(" /\\\r\n") == std::string::npos);
  base::FuzzCheck(part.size() <= 3 * input.size());
  const net::IdFileContent owned = net::ParseIdFile(net::OwnerLine(input));
  base::FuzzCheck(owned.owner == std::string(input) && owned.ids.size() == 0);
  const std::string id = net::ImapMessageId(input, 7, "42");
  base::FuzzCheck(net::IdScope(net::StoredUidl(id)).empty() || net::IdScope(net::StoredUidl(id)) == "f:" + part);
  // Any server id has one stored form: bounded, one item of a line, stable.
  const std::string stored = net::StoredUidl(input);
  base::FuzzCheck(stored.size() <= net::kMaxStoredIdBytes);
  base::FuzzCheck(stored.find_first_of(" \t\r\n") == std::string::npos);
  base::FuzzCheck(net::StoredUidl(stored) == stored);
  return 0;
}
