// libFuzzer target for the members-file readers. The input's first line is
// the sender; the rest is a members file. Every line is parsed both ways,
// the file is searched for the sender (membership and posting), and a
// removal file made of the same bytes is applied to a copy of the members
// file. Nothing may crash or hang; a removal never adds a line, and no
// plain member line survives a removal file that lists it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/files/system_unit.h"
#include "base/fuzz_support.h"
#include "base/string_unit.h"
#include "delivery/connection.h"
#include "delivery/lists/list_members.h"
#include "store/config/locks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool locks = (store::CreateLocks(true), true);
  (void)locks;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t lf = in.find('\n');
  std::string_view sender = in.substr(0, lf);
  std::string_view body = lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);

  for (const std::string& line : base::SplitTextLines(body)) {
    delivery::MemberLine raw = delivery::ParseMemberLine(line, false);
    delivery::MemberLine bare = delivery::ParseMemberLine(line, true);
    base::FuzzCheck(raw.member.size() <= line.size() && raw.flags.size() <= line.size());
    base::FuzzCheck(bare.flags == raw.flags && bare.fields == raw.fields);
    (void)delivery::IsEnvelopeMailbox(bare.member);
    for (int32_t mask : {1, 2, 4}) (void)delivery::MemberFlagsMatch(raw.flags, mask);
  }
  (void)delivery::SplitDatabaseListSource(body);

  const std::string file = base::FuzzScratchDir() + "/members.txt";
  base::WriteFileForFuzz(file, body);
  (void)delivery::IsListMember(file, sender);
  (void)delivery::SenderInMemberFile(file, sender);

  base::WriteFileForFuzz(file + ".rem", body);
  size_t before = base::SplitTextLines(body).size();
  if (delivery::ProcessMemberRemovals(file).ok()) {
    std::string after = base::LoadFileToString(file, false);
    base::FuzzCheck(base::SplitTextLines(after).size() <= before);
    // A plain line names itself in the removal file: none of them stays.
    for (const std::string& line : base::SplitTextLines(after)) {
      bool plain = line.find_first_of(";#/<>()\"*") == std::string::npos;
      base::FuzzCheck(!plain || base::Trim(line).empty() || line.size() > 200);
    }
  }
  return 0;
}
