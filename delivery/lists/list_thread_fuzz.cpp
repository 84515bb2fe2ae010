// libFuzzer target for the member source and the personal fields of the
// list distribution: "=== members" is the list's members file, "===
// message" the posting (stored flat, as a receiving component does: up to
// its first end line), and the first byte of "=== options" chooses
// personalised copies (bit 0), a personal "To: " line (bit 1), a digest run
// (bit 2) and every member whatever its flags (bit 3). The distribution
// runs on this thread; local delivery is a recorder.
//
// What must hold: every copy handed to delivery is one whole flat message
// (its only line "." is its last) with at most one line more than the
// posting (the personal "To: "), so no member's value adds a line; every
// batch holds 1 to 100 recipients, each an address in angle brackets that
// a line of the members file gives (as the members-file reader reads it),
// never the poster; placeholder names are trimmed,
// never hold "}}" and are at most 255 bytes; a field value never holds CR,
// LF or NUL; the thread's files are all gone afterwards.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/ascii.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/fuzz_support.h"
#include "base/string_unit.h"
#include "delivery/connection.h"
#include "delivery/lists/list_members.h"
#include "delivery/lists/list_thread.h"
#include "delivery/neighbours.h"
#include "store/accounts/account_record.h"
#include "store/config/config_for_test.h"
#include "store/domains/domains.h"

namespace {

namespace lo = delivery::list_field;

// The line ends of `text`: every LF and every CR not before a LF, so that
// a copy whose line ends were made CR LF counts as many.
size_t Lines(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    n += text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'));
  }
  return n;
}


class Recorder : public delivery::Neighbours {
 public:
  bool DeliverMessage(delivery::Connection& conn, bool delete_file) override {
    const std::string text = base::LoadFileToString(conn.message_file, delete_file);
    FUZZ_CHECK(base::WholeFlatMessageForFuzz(text));
    FUZZ_CHECK(Lines(text) <= posting_lines + 1);
    FUZZ_CHECK(conn.recipient_count >= 1 && conn.recipient_count <= delivery::kListBatchSize);
    std::string_view rest = conn.recipients;
    for (int i = 0; i < conn.recipient_count; ++i) {
      const size_t semi = rest.find(';');
      FUZZ_CHECK(semi != std::string_view::npos);
      const std::string_view item = rest.substr(0, semi);
      rest.remove_prefix(semi + 1);
      FUZZ_CHECK(item.size() >= 2 && item.front() == '<' && item.back() == '>');
      FUZZ_CHECK(!base::EqualsNoCase(item, "<poster@remote.net>"));
      FUZZ_CHECK(member_addresses.contains(base::LowerAscii(item.substr(1, item.size() - 2))));
    }
    delivery::ResetConnection(conn, false);
    return true;
  }
  size_t posting_lines = 0;
  std::unordered_set<std::string> member_addresses;  // lower case
};

struct Scratch {
  std::string config = store::FuzzConfigDir();
  std::string temp = base::FuzzScratchDir() + "/temp";
  Recorder recorder;
  Scratch() {
    store::FuzzMessageConfig(temp);
    store::ClearDomains();
    store::AddDomainEntry("example.com");
    delivery::SetNeighbours(&recorder);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch s;
  std::string members;
  std::string_view message = "Subject: hi {{name}}\r\n\r\nDear {{name}},\r\n", options;
  for (const base::FuzzPart& p : base::SplitFuzzParts(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (p.name == "members") members = p.bytes;
    if (p.name == "message") message = p.bytes;
    if (p.name == "options") options = p.bytes;
  }
  const uint8_t o = options.empty() ? 0 : static_cast<uint8_t>(options[0]);
  const std::string posting = base::FlatMessageForFuzz(message);
  base::WriteFileForFuzz(s.config + "/members.txt", members);
  const std::string copy = s.temp + "/post.tmp";
  base::WriteFileForFuzz(copy, posting);

  for (const std::string& name : delivery::CollectPersonalFields(copy)) {
    FUZZ_CHECK(!name.empty() && name.size() <= 255 && name == base::Trim(name));
    FUZZ_CHECK(name.find("}}") == std::string::npos);
    for (const std::string& line : base::SplitTextLines(members)) {
      delivery::Connection conn;
      const std::string value = delivery::PersonalFieldValue(conn, delivery::ParseMemberLine(line, true).fields, name);
      FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    }
  }

  store::UserRecord list;
  list.SetByte(store::user_offset::kAccountType, store::kMailingList);
  list.SetText(lo::kAliases, 255, "list");
  list.SetText(lo::kMembers, 255, "members.txt");
  list.SetByte(lo::kPersonalise, o & 1);
  // The personal "To: " is a header edit; edits of a posting with bare CR
  // or LF line ends are inputs of the header rewriters' own target.
  const bool crlf_only = [&posting] {
    for (size_t i = 0; i < posting.size(); ++i) {
      if (posting[i] == '\n' && (i == 0 || posting[i - 1] != '\r')) return false;
      if (posting[i] == '\r' && (i + 1 == posting.size() || posting[i + 1] != '\n')) return false;
    }
    return true;
  }();
  list.SetBool(lo::kPersonalTo, (o & 2) != 0 && crlf_only);
  delivery::ListThreadParams p;
  p.message_file = copy;
  p.sender = "<poster@remote.net>";
  p.members_source = s.config + "/members.txt";
  p.domain = "example.com";
  p.list = list;
  p.digest_run = (o & 4) != 0;
  p.all_members = (o & 8) != 0;
  s.recorder.posting_lines = Lines(posting);
  s.recorder.member_addresses.clear();
  for (const std::string& line : base::SplitTextLines(members)) {
    s.recorder.member_addresses.insert(base::LowerAscii(delivery::ParseMemberLine(line, true).member));
  }
  delivery::ListDistribution run = delivery::PrepareListDistribution(std::move(p));
  delivery::RunListDistribution(run);
  FUZZ_CHECK(base::FileTreeForTest(s.temp).empty());
  return 0;
}
