// libFuzzer target for the address and IP list files of the configuration
// folder: "relay.dat", "domainshield.dat", "bind.dat" and "tarpit.dat", each
// a part of the input ("=== relay.dat" lines start them; the bytes before
// the first such line are the peer address and the domain, split at the
// first blank). The lists are read and tested, the tarpit gets one record,
// and an SMTP path check runs on the peer text. Nothing may crash or read
// out of bounds; the tarpit stays whole records of 64 bytes past what the
// file held.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/domains/address_lists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string& config = store::FuzzConfigDir();
  std::string_view head;
  for (const char* name : {"relay.dat", "domainshield.dat", "bind.dat", "tarpit.dat"}) {
    unlink((config + "/" + name).c_str());
  }
  for (const base::FuzzPart& part : base::SplitFuzzParts(in)) {
    if (part.name.empty()) head = part.bytes;
    for (const char* name : {"relay.dat", "domainshield.dat", "bind.dat", "tarpit.dat"}) {
      if (part.name == name) base::WriteFileForFuzz(config + "/" + name, part.bytes);
    }
  }
  const size_t blank = head.find(' ');
  const std::string_view ip = head.substr(0, blank);
  const std::string_view domain = blank == std::string_view::npos ? std::string_view() : head.substr(blank + 1);

  store::LoadBindings();
  (void)store::IsIPPattern(ip);
  (void)store::MatchRelayEntries(domain, ip);
  (void)store::CheckRelayList(ip, domain, true, "");
  (void)store::DomainShieldAllows(domain, ip);

  struct stat before {};
  const bool had = stat((config + "/tarpit.dat").c_str(), &before) == 0;
  const bool added = store::AddTarpitEntry(ip);
  if (added) {
    struct stat after {};
    base::FuzzCheck(stat((config + "/tarpit.dat").c_str(), &after) == 0);
    const off_t old_size = had ? before.st_size : 0;
    // Either a record inside the old file was overwritten, or one whole
    // record now ends the file where the old whole records ended.
    base::FuzzCheck(after.st_size == old_size || after.st_size == (old_size / 64) * 64 + 64);
  }
  std::string reply;
  if (!store::CheckSMTPPath(head, reply, (size & 1) != 0)) {
    base::FuzzCheck(!reply.empty() && reply.size() <= 255);
  } else {
    base::FuzzCheck(reply.empty());
  }
  return 0;
}
