// libFuzzer target for what a message offers to the list-file matcher, on
// the input of store/domains/list_match_for_test.h (the second field is the
// recipient list). Nothing may crash, hang or read out of bounds, and a
// missing list lists nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "base/string_unit.h"
#include "delivery/connection.h"
#include "delivery/list_files.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/locks.h"
#include "store/domains/list_match_for_test.h"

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
  const store::ListFuzzInput input = store::ReadListFuzzInput(in, config);
  const std::string& sender = input.sender;
  const std::string& address = input.address;
  Peer peer;
  peer.address = input.peer;

  delivery::Connection conn;
  conn.sender = sender;
  delivery::SetRecipients(conn, input.matched);
  conn.socket = &peer;
  conn.authenticated = (size & 1) != 0;
  (void)delivery::NotInListFile(conn, config + "/list.dat", address);
  (void)delivery::NotInListFile(conn, config + "/list.dat", "");
  (void)delivery::AddressNotInListFile(sender, config + "/list.dat");
  base::FuzzCheck(delivery::NotInListFile(conn, config + "/missing.dat", address));
  return 0;
}
