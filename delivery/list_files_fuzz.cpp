// libFuzzer target for the list-file reader. The input's first line holds
// the sender, the recipient list, a given address and the client address,
// separated by TABs; parts "=== list.dat", "=== inner.dat" and
// "=== list.dat.local.dat" become files of the configuration folder (the
// first is the list that is read; includes may name the others or
// anything else). Nothing may crash, hang or read out of bounds, and a
// missing list lists nothing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "base/string_unit.h"
#include "delivery/connection.h"
#include "delivery/list_files.h"
#include "store/config.h"
#include "store/config_for_test.h"
#include "store/locks.h"

namespace {

class Peer : public delivery::PeerSocket {
 public:
  std::string RemoteAddress() override { return address; }
  std::string LocalAddress() override { return {}; }
  std::string address;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string& config = store::FuzzConfigDirWithDomain();
  const char* names[] = {"list.dat", "inner.dat", "list.dat.local.dat"};
  for (const char* name : names) unlink((config + "/" + name).c_str());
  std::string_view head;
  for (const base::FuzzPart& part : base::SplitFuzzParts(in)) {
    if (part.name.empty()) head = part.bytes;
    for (const char* name : names) {
      if (part.name == name) base::WriteFileForFuzz(config + "/" + name, part.bytes);
    }
  }
  head = head.substr(0, head.find('\n'));
  const std::string sender = base::StrIndex(head, 0, '\t', false, true);
  const std::string recipients = base::StrIndex(head, 1, '\t', false, true);
  const std::string address = base::StrIndex(head, 2, '\t', false, true);
  Peer peer;
  peer.address = base::StrIndex(head, 3, '\t', false, true);

  delivery::Connection conn;
  conn.sender = sender;
  delivery::SetRecipients(conn, recipients);
  conn.socket = &peer;
  conn.authenticated = (size & 1) != 0;
  (void)delivery::NotInListFile(conn, config + "/list.dat", address);
  (void)delivery::NotInListFile(conn, config + "/list.dat", "");
  (void)delivery::AddressNotInListFile(sender, config + "/list.dat");
  base::FuzzCheck(delivery::NotInListFile(conn, config + "/missing.dat", address));
  return 0;
}
