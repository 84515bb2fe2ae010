// libFuzzer target for the confirmation file reader: the input is split
// into named parts ("=== file", the bytes of a list server's confirmation
// file; "=== journal", the bytes of the journal a killed writer left
// beside it; "=== subject" and "=== requester", a reply; "=== options", a
// byte choosing the confirmation mode and whether the reply comes from an
// owner; see base/fuzz_support.h). Whatever the files hold, the journal is
// gone once the file was read (confirmation mode on), the file stays a whole number of 528-byte
// records, a reply takes at most one live record whose code stands in the
// subject (the file then holds the other live records only), a stored
// request adds at most one record, and no temporary file is left.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/date_time.h"
#include "base/files/system_unit.h"
#include "base/fuzz_support.h"
#include "base/test_support.h"
#include "delivery/lists/list_confirmations.h"
#include "store/config/config_for_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string config = store::FuzzConfigDir();
  std::string file, journal, subject, requester, options;
  bool has_journal = false;
  for (const base::FuzzPart& p : base::SplitFuzzParts(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (p.name == "file" || p.name.empty()) file = p.bytes;
    if (p.name == "journal") {
      journal = p.bytes;
      has_journal = true;
    }
    if (p.name == "subject") subject = p.bytes;
    if (p.name == "requester") requester = p.bytes;
    if (p.name == "options") options = p.bytes;
  }
  const uint8_t o = options.empty() ? 1 : static_cast<uint8_t>(options[0]);
  store::UserRecord server;
  server.SetByte(store::user_offset::kAccountType, store::kMailingList);
  server.SetText(store::user_offset::kAliases, 255, "lists");
  server.SetByte(773, o & 3);
  const std::string path = config + "/lists.cfl";
  base::WriteFileForFuzz(path, file);
  if (has_journal) base::WriteFileForFuzz(path + ".journal", journal);

  const auto before = delivery::ReadConfirmationRecords(file);
  const base::DateTime now = base::LocalNow();
  size_t live = 0, with_code = 0;
  for (const auto& r : before) {
    live += delivery::ConfirmationLive(r.Time(), now);
    with_code += delivery::ConfirmationLive(r.Time(), now) && !r.Code().empty();
  }
  const auto taken = delivery::TakeSubscriptionConfirmation(server, requester, (o & 4) != 0, subject);
  std::string after = base::LoadFileToString(path, false);
  // A take reads the file (confirmation mode on): a journal is gone then.
  if ((o & 3) != 0) FUZZ_CHECK(::access((path + ".journal").c_str(), F_OK) != 0);
  FUZZ_CHECK(after.size() % delivery::kConfirmationRecordSize == 0 || (!taken && after == file));
  if (!has_journal) {
    if (taken) {
      // The other live records stay, nothing else.
      FUZZ_CHECK((o & 3) != 0 && with_code > 0);
      FUZZ_CHECK(after.size() == (live - 1) * delivery::kConfirmationRecordSize);
      for (const auto& r : delivery::ReadConfirmationRecords(after))
        FUZZ_CHECK(delivery::ConfirmationLive(r.Time(), now));
    } else {
      FUZZ_CHECK(after == file);
    }
  }
  if (delivery::AddSubscriptionConfirmation(server, requester, "news@example.com", subject, now)) {
    const std::string added = base::LoadFileToString(path, false);
    FUZZ_CHECK(added.size() % delivery::kConfirmationRecordSize == 0);
    // A journal the take did not read was applied first: its records count.
    if (!has_journal || (o & 3) != 0) {
      FUZZ_CHECK(added.size() <= (std::max(before.size(), after.size() / delivery::kConfirmationRecordSize) + 1) *
                                     delivery::kConfirmationRecordSize);
    }
  }
  // Nothing but the file, the list files' lock file and a journal nothing
  // read: no temporary.
  for (const auto& [name, bytes] : base::FileTreeForTest(config)) {
    FUZZ_CHECK(name == "/lists.cfl" || name == "/listfiles.lock" || (has_journal && name == "/lists.cfl.journal"));
  }
  (void)::unlink(path.c_str());
  (void)::unlink((path + ".journal").c_str());
  return 0;
}
