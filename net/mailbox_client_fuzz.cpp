// libFuzzer target for the id lists of the remote-mailbox clients: a POP3
// UIDL answer read for a count taken from the input (whole, and line by
// line in the stored form a download keeps), and the same bytes
// read as the text of an id file (owner line and ids). The answer gives
// at most the asked number of ids, each number once; every id is a whole
// rest of a line of the input; only a
// first line names an owner. The same bytes as a folder name or owner in
// the id forms: the IdPart form holds no blank or separator and never
// meets another text's; an owner line written is read back the same, and
// so is the line of a message passed over with the bytes as its reason.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/fuzz_support.h"
#include "net/download_ids.h"
#include "net/mailbox_client.h"
#include "net/pop3_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t count = size > 0 ? static_cast<int32_t>(data[0]) - 8 : 0;
  const std::string_view input = size > 0 ? std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)
                                          : std::string_view();
  const std::vector<std::pair<int32_t, std::string>> ids = net::ParseUidlAnswer(input, count);
  base::FuzzCheck(ids.size() <= static_cast<size_t>(count < 0 ? 0 : count));
  std::unordered_set<int32_t> numbers;
  for (const auto& [n, id] : ids) {
    base::FuzzCheck(n >= 1 && n <= count && numbers.insert(n).second);
    // Taken whole: the id is the rest of a line of the answer.
    base::FuzzCheck(!id.empty() && input.find(id) != std::string_view::npos && id.find('\n') == std::string::npos);
  }
  // Line by line, in the form a download keeps: the same ids, each in its
  // stored form.
  net::UidlLines lines(count, /*stored_form=*/true);
  size_t at = 0;
  while (at < input.size()) {
    const size_t lf = input.find('\n', at);
    const size_t end = lf == std::string_view::npos ? input.size() : lf;
    std::string_view line = input.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.Add(line);
    at = end + 1;
  }
  const std::vector<std::pair<int32_t, std::string>> kept = lines.Take();
  base::FuzzCheck(kept.size() == ids.size());
  for (size_t i = 0; i < kept.size() && i < ids.size(); ++i) {
    base::FuzzCheck(kept[i].first == ids[i].first && kept[i].second == net::StoredUidl(ids[i].second));
  }
  (void)net::Pop3Client::Positive(input);

  const net::IdFileContent content = net::ParseIdFile(input);
  for (size_t i = 0; i < content.ids.size(); ++i) {
    base::FuzzCheck(content.ids[i].id.size() <= net::kMaxStoredIdBytes);
    // An id in its stored form is found again.
    base::FuzzCheck(content.ids.Find(content.ids[i].id) != nullptr);
    (void)net::IdScope(content.ids[i].id);
  }
  // Behind a first line, an owner line is an id like any other.
  const net::IdFileContent later = net::ParseIdFile("x 0 0\r\n" + std::string(input));
  base::FuzzCheck(!later.owner && later.ids.size() >= 1);
  const std::string part = net::IdPart(input);
  base::FuzzCheck(part.find_first_of(" /\\\r\n") == std::string::npos);
  base::FuzzCheck(part.size() <= 3 * input.size());
  const net::IdFileOwner owner{std::string(input), std::string(input.substr(input.size() / 2))};
  const net::IdFileContent owned = net::ParseIdFile(net::OwnerLine(owner));
  base::FuzzCheck(owned.owner == owner && owned.ids.size() == 0);
  const std::string id = net::ImapMessageId(input, 7, "42");
  base::FuzzCheck(net::IdScope(net::StoredUidl(id)).empty() || net::IdScope(net::StoredUidl(id)) == "f:" + part);
  // Any server id has one stored form: bounded, one item of a line, stable.
  const std::string stored = net::StoredUidl(input);
  base::FuzzCheck(stored.size() <= net::kMaxStoredIdBytes);
  base::FuzzCheck(stored.find_first_of(" \t\r\n") == std::string::npos);
  base::FuzzCheck(net::StoredUidl(stored) == stored);
  // A message passed over, with any reason: one line, read back as written
  // (the reason bounded, without control bytes), never an id or an owner.
  for (const net::PassedOverItem& p : content.passed_over) base::FuzzCheck(p.id.size() <= net::kMaxStoredIdBytes);
  if (!stored.empty()) {
    const std::string line = net::PassedOverLine({stored, 9, std::string(input)});
    base::FuzzCheck(line.find_first_of("\r\n") == line.size() - 2);
    const net::IdFileContent passed = net::ParseIdFile(line);
    base::FuzzCheck(!passed.owner && passed.ids.size() == 0 && passed.passed_over.size() == 1);
    base::FuzzCheck(passed.passed_over[0].id == stored && passed.passed_over[0].since == 9);
    base::FuzzCheck(passed.passed_over[0].reason.size() <= net::kMaxPassedOverReasonBytes);
  }
  return 0;
}
