// libFuzzer target of the outgoing queue. The input's first line is the
// envelope sender; the part "=== list" is the recipient list, "=== message"
// the message file (its header may carry "Deferred-Delivery: ") and
// "=== dialheader.dat" the dial-up header list. The first byte chooses
// grouping per domain (bit 0) and the route-to-host flag (bit 1). Every
// published queue file must end with the whole message, its envelope lines
// must be known lines without a stray CR, LF or NUL, and no ".tm$" file
// may be left behind.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/fuzz_support.h"
#include "delivery/connection.h"
#include "delivery/outgoing_queue.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"

namespace {

struct Folders {
  std::string config, queue, retry, message;
};

void SetByteSetting(int32_t id, uint8_t value) {
  const base::FieldDef* f = store::SettingsRecord::FieldById(id);
  store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
    s.SetByte(f->offset, value);
    return 0;
  });
}

const Folders& Setup() {
  static const Folders folders = [] {
    Folders f;
    f.config = store::FuzzConfigDir();
    const std::string& root = base::FuzzScratchDir();
    setenv("MAILSUITE_RUN_DIR", (root + "/run").c_str(), 1);
    store::SetMailFolderForTest(root + "/mail");
    f.queue = root + "/mail/forward";
    f.retry = root + "/mail/forward/retry";
    if (!base::ForceDirectories(f.retry)) std::abort();
    store::TheConfig().UpdateFolders([&](store::Folders& cf) {
      cf.queue = base::StoredPath(f.queue) + "\\";
      cf.queue_retry = base::StoredPath(f.retry) + "\\";
    });
    store::AddDomainEntry("example.com");
    SetByteSetting(89, 1);   // deferred delivery
    SetByteSetting(112, 1);  // dial-up by header
    f.message = root + "/message.tmp";
    return f;
  }();
  return folders;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != ".." && n != "retry") out.push_back(n);
  }
  closedir(d);
  return out;
}

bool KnownEnvelopeLine(std::string_view line) {
  for (std::string_view p : {"LISTFILE=", "ENVID=", "RET=", "Host: ", "From: ", "To: "}) {
    if (line.substr(0, p.size()) == p) return true;
  }
  return false;
}

void CheckQueueFile(const std::string& path, std::string_view message) {
  const std::string text = base::ReadFileForTest(path);
  base::FuzzCheck(text.size() >= message.size() && text.compare(text.size() - message.size(), message.size(),
                                                                message.data(), message.size()) == 0);
  std::string_view head(text.data(), text.size() - message.size());
  bool from = false, to = false;
  while (!head.empty()) {
    const size_t end = head.find("\r\n");
    base::FuzzCheck(end != std::string_view::npos);
    const std::string_view line = head.substr(0, end);
    base::FuzzCheck(KnownEnvelopeLine(line));
    base::FuzzCheck(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
    from = from || line.substr(0, 6) == "From: ";
    to = to || line.substr(0, 4) == "To: ";
    head.remove_prefix(end + 2);
  }
  base::FuzzCheck(from && to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Folders& f = Setup();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const std::string& folder : {f.queue, f.retry}) {
    for (const std::string& n : Names(folder)) unlink((folder + "/" + n).c_str());
  }
  unlink((f.config + "/dialheader.dat").c_str());
  std::string_view head, list, message;
  for (const base::FuzzPart& part : base::SplitFuzzParts(in)) {
    if (part.name.empty()) head = part.bytes;
    if (part.name == "list") list = part.bytes;
    if (part.name == "message") message = part.bytes;
    if (part.name == "dialheader.dat") base::WriteFileForFuzz(f.config + "/dialheader.dat", part.bytes);
  }
  const uint8_t flags = size > 0 ? data[0] : 0;
  SetByteSetting(41, flags & 1);
  base::WriteFileForFuzz(f.message, message);

  delivery::Connection conn;
  conn.sender = std::string(head.substr(0, head.find('\n')));
  conn.message_file = f.message;
  conn.message_size = static_cast<int32_t>(message.size());
  conn.route_to_host = (flags & 2) != 0;
  conn.helo_name = "relay.example";
  (void)delivery::QueueOutgoing(conn, list);
  for (const std::string& folder : {f.queue, f.retry}) {
    for (const std::string& n : Names(folder)) {
      base::FuzzCheck(n.size() > 4 && n.substr(n.size() - 4) == ".tmp");
      CheckQueueFile(folder + "/" + n, message);
    }
  }
  (void)delivery::DialHeaderMatch(f.message);
  std::string address(list.substr(0, 300)), host;
  (void)delivery::ParseSourceRoute(address, host);
  // A date before 1899 reads as a negative time: it lies in the past, so
  // the message goes at once; only a time that is not a number is wrong.
  const base::DateTime when = delivery::DeferredDeliveryTime(f.message);
  base::FuzzCheck(when == when);
  return 0;
}
