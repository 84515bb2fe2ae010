// libFuzzer target for the list server's command parser and commands: the
// input is split into named parts ("=== message", the message file with
// its header and body commands; "=== members", the members file of the
// list "news"; "=== options", bytes choosing the list server's switches:
// password, quiet, commands in the subject, confirmation mode, refusal
// bits; see base/fuzz_support.h). Whatever the message holds, every report
// is a whole flat message (no line "." before its end), the members file
// is either untouched or holds whole CR LF lines without control bytes in
// the lines the server wrote, no temporary file is left in the
// configuration folder, a message gets at most one report more than the
// commands it may carry, and every line that BL and WL write into a
// mailbox's rule file is an action and an address pattern: no control
// character, no condition prefix. A second options byte makes the envelope
// sender an owner (bit 0) and signs in as ann (bit 1).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/fuzz_support.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "delivery/filters/message_rules.h"
#include "delivery/lists/list_server.h"
#include "delivery/neighbours.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_lookup.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"

namespace {

namespace lo = delivery::list_offset;

// Checks every report and throws it away.
class Reports : public delivery::Neighbours {
 public:
  size_t count = 0;
  bool DeliverMessage(delivery::Connection& conn, bool delete_file) override {
    ++count;
    const std::string m = base::LoadFileToString(conn.message_file, delete_file);
    base::FuzzCheck(m.size() >= 5 && m.compare(m.size() - 5, 5, "\r\n.\r\n") == 0);
    base::FuzzCheck(m.find("\r\n.\r\n") == m.size() - 5);
    delivery::ResetConnection(conn, false);
    return true;
  }
};

struct Scratch {
  std::string config;
  std::string temp;
  store::UserRecord server;
  Reports reports;
  Scratch() {
    config = store::FuzzConfigDir();
    temp = base::FuzzScratchDir() + "/temp";
    base::PutFileForTest(temp + "/.keep", "");
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetText(store::settings_offset::kTempFolder, 255, base::StoredPath(temp) + "\\");
      s.SetText(store::settings_offset::kServerName, 127, "mail.example.com");
      const base::FieldDef* f = store::SettingsRecord::FieldById(117);
      s.Set(*f, int64_t{1});
      return 0;
    });
    store::SetMailFolderForTest(base::FuzzScratchDir() + "/mail");
    const int32_t domain = store::OnlyLocalDomainForTest("example.com");
    store::UserRecord ann;
    ann.SetByte(store::user_offset::kAccountType, store::kUserAccount);
    ann.SetText(store::user_offset::kAliases, 255, "ann");
    ann.SetText(store::user_offset::kMailboxFolder, 127, "example.com\\ann");
    store::WriteUserRecord(domain, ann, -1, false);
    base::ForceDirectories(base::FuzzScratchDir() + "/mail/example.com/ann");
    store::UserRecord news;
    news.SetByte(store::user_offset::kAccountType, store::kMailingList);
    news.SetText(store::user_offset::kAliases, 255, "news");
    news.SetText(lo::kMembers, 255, "news.txt;allowed.txt");
    news.SetText(lo::kGreetings, 255, "welcome.txt");
    store::WriteUserRecord(domain, news, -1, false);
    base::PutFileForTest(config + "/welcome.txt", ".\r\nwelcome\r\n");
    base::PutFileForTest(config + "/allowed.txt", "*\r\nann@example.com\r\n");
    server.SetByte(store::user_offset::kAccountType, store::kMailingList);
    server.SetText(store::user_offset::kAliases, 255, "lists");
    server.SetBool(lo::kListServer, true);
    server.SetText(lo::kOwners, 255, "owner@example.com;[staff]");
    for (uint32_t b = lo::kAllowSubscribe; b <= lo::kAllowReview; ++b) server.SetBool(b, true);
    delivery::SetNeighbours(&reports);
  }
};

// Names in the configuration folder that a writer could leave behind.
size_t Leftovers(const std::string& config) {
  size_t n = 0;
  for (const auto& [name, text] : base::FileTreeForTest(config)) {
    (void)text;
    const size_t slash = name.rfind('/');
    const std::string base_name = slash == std::string::npos ? name : name.substr(slash + 1);
    n += base_name.starts_with(".") || base_name.ends_with(".tmp");
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  std::string message, members, options;
  for (const base::FuzzPart& p : base::SplitFuzzParts(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (p.name == "message" || p.name.empty()) message = p.bytes;
    if (p.name == "members") members = p.bytes;
    if (p.name == "options") options = p.bytes;
  }
  store::UserRecord server = scratch.server;
  const uint8_t o = options.empty() ? 0 : static_cast<uint8_t>(options[0]);
  server.SetBool(lo::kNeedsPassword, (o & 1) != 0);
  server.SetText(lo::kPassword, 127, "pw");
  server.SetBool(lo::kQuiet, (o & 2) != 0);
  server.SetBool(lo::kFromSubject, (o & 4) != 0);
  server.SetByte(lo::kConfirmMode, static_cast<uint8_t>((o >> 3) & 3));
  server.SetByte(lo::kRefusals, static_cast<uint8_t>(o & 0xE0) >> 4);

  const std::string members_file = scratch.config + "/news.txt";
  base::WriteFileForFuzz(members_file, members);
  (void)::unlink((scratch.config + "/lists.cfl").c_str());
  const std::string message_file = scratch.temp + "/in.eml";
  base::WriteFileForFuzz(message_file, message);

  const std::string rules_file = base::FuzzScratchDir() + "/mail/example.com/ann/filter.dat";
  (void)::unlink(rules_file.c_str());
  const uint8_t o2 = options.size() < 2 ? 0 : static_cast<uint8_t>(options[1]);

  delivery::Connection conn;
  conn.sender = (o2 & 1) != 0 ? "<owner@example.com>" : "<fuzz@remote.org>";
  conn.message_file = message_file;
  delivery::SetRecipients(conn, "<lists@example.com>");
  if ((o2 & 2) != 0) {
    conn.authenticated = conn.local_sender = true;
    (void)store::FindUserByAddress("ann@example.com", conn.sender_account, true);
  }
  scratch.reports.count = 0;
  base::FuzzCheck(delivery::DeliverToListServer(conn, server));
  base::FuzzCheck(scratch.reports.count <= static_cast<size_t>(delivery::kMaxCommandsPerMessage) + 1);

  // The rule file holds "0:" or "1:" and an address pattern per line.
  const std::string rules = base::LoadFileToString(rules_file, false);
  for (const std::string& line : base::SplitTextLines(rules)) {
    base::FuzzCheck(line.size() > 2 && (line[0] == '0' || line[0] == '1') && line[1] == ':');
    for (char c : line.substr(2)) {
      const auto u = static_cast<unsigned char>(c);
      base::FuzzCheck(u >= 0x80 || std::isalnum(u) != 0 || std::string_view(".-_+@*?").find(c) != std::string_view::npos);
    }
    base::FuzzCheck(delivery::RuleLineIsCondition(line.substr(2)) == 0);
  }
  base::FuzzCheck(rules.empty() || rules.ends_with("\r\n"));

  const std::string after = base::LoadFileToString(members_file, false);
  if (after != members) {
    // Lines the server added or changed are whole and clean.
    base::FuzzCheck(after.empty() || after.ends_with("\r\n"));
    // A changed line keeps the fields it had, control characters included;
    // the server itself adds none.
    auto controls = [](std::string_view t) {
      return std::count_if(t.begin(), t.end(), [](char c) {
        return static_cast<unsigned char>(c) < 32 && c != '\t' && c != '\r' && c != '\n';
      });
    };
    base::FuzzCheck(controls(after) <= controls(members));
  }
  base::FuzzCheck(Leftovers(scratch.config) == 0);
  base::FuzzCheck(base::FileTreeForTest(scratch.temp).size() == 2);  // .keep and the message
  return 0;
}
