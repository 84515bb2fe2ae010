// libFuzzer target for the readers of IMAP answers: tokens of a response
// line, LIST answers (atoms, quoted strings, literals), local folder names,
// EXISTS counts, fetched UIDs and literal sizes. Any bytes are read without
// going past the input; a local folder name never climbs out of its folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "net/imap_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < 8; ++i) base::FuzzCheck(net::ExtractIMAPToken(input, i).size() <= input.size() + 1);
  for (const net::ListedFolder& f : net::ParseListAnswer(input)) {
    base::FuzzCheck(f.name.size() <= input.size() && f.delimiter.size() <= input.size());
    const std::optional<std::string> local = net::LocalFolderName(f.name, f.delimiter);
    if (local) {
      base::FuzzCheck(!local->empty() && local->front() != '\\');
      base::FuzzCheck(local->find('/') == std::string::npos && local->find(':') == std::string::npos);
      base::FuzzCheck(("\\" + *local + "\\").find("\\..\\") == std::string::npos);
    }
    const std::optional<std::string> quoted = net::ImapQuoted(f.name);
    if (quoted) base::FuzzCheck(quoted->find_first_of("\r\n") == std::string::npos);
  }
  const std::optional<int32_t> count = net::ExistsCount(input);
  if (count) base::FuzzCheck(*count >= 0);
  base::FuzzCheck(net::FetchedUid(input, 1).size() <= input.size());
  const std::optional<uint64_t> literal = net::LiteralSize(input, 1u << 30);
  if (literal) base::FuzzCheck(*literal <= (1u << 30));
  return 0;
}
