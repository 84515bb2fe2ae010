// libFuzzer target for the readers of IMAP answers: LIST answers (atoms,
// quoted strings, literals), local folder names, EXISTS counts, literal
// sizes, the UIDVALIDITY of a SELECT answer, the listing of a folder's
// messages (UID, FLAGS, RFC822.SIZE), STATUS message counts, EXPUNGE
// counts, capabilities and NAMESPACE answers (with what they make of the
// listed folders). Any bytes are read without going past the input; a
// local folder name never climbs out of its folder; a listing holds each
// message number once, in order, with UIDs read as numbers; a namespace
// answer gives bounded groups of prefixes the input holds, INBOX is always
// the account's own, a listed name is never both its own and lying only in
// another's namespace, and the LIST commands of its own folders are one
// line each.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/fuzz_support.h"
#include "net/imap_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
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
  const std::optional<int32_t> status = net::StatusMessages(input);
  if (status) base::FuzzCheck(*status >= 0 && base::UpperAscii(input).find("MESSAGES") != std::string::npos);
  (void)net::UidValidity(input);
  const int32_t listed = size > 0 ? static_cast<int32_t>(data[0] % 64) : 0;
  int32_t last = 0;
  for (const net::FetchedItem& item : net::ParseFetchListing(input, listed)) {
    // EXISTS lines may raise the count: numbers only rise, from 1.
    base::FuzzCheck(item.number > last);
    last = item.number;
    // A UID is a number of 1 to 4294967295 (leading zeros allowed), whose
    // digits the input holds.
    if (item.uid != 0) base::FuzzCheck(input.find(std::to_string(item.uid)) != std::string_view::npos);
  }
  if (const std::optional<uint32_t> uid = net::ParseUid(input)) base::FuzzCheck(*uid >= 1);
  const net::LiteralEnd end = net::LiteralAtEnd(input, 1u << 30);
  if (end.size) base::FuzzCheck(end.present && *end.size <= (1u << 30));
  base::FuzzCheck(net::ExpungedCount(input) >= 0);
  if (net::HasCapability(input, "UIDPLUS")) {
    base::FuzzCheck(base::UpperAscii(input).find("UIDPLUS") != std::string::npos);
  }
  const std::optional<uint64_t> literal = net::LiteralSize(input, 1u << 30);
  if (literal) base::FuzzCheck(*literal <= (1u << 30));
  if (const std::optional<net::ImapNamespaces> ns = net::ParseNamespaceAnswer(input)) {
    for (const std::vector<net::ImapNamespace>* group : {&ns->personal, &ns->other_users, &ns->shared}) {
      base::FuzzCheck(group->size() <= net::kMaxNamespacesPerGroup);
      for (const net::ImapNamespace& n : *group) {
        base::FuzzCheck(n.prefix.size() <= input.size() && n.delimiter.size() <= input.size());
      }
    }
    base::FuzzCheck(net::IsPersonalFolder("INBOX", *ns) && net::IsPersonalFolder("inbox", *ns));
    for (const net::ListedFolder& f : net::ParseListAnswer(input)) {
      // A name that lies in no personal namespace (even with the letter
      // case of its prefix ignored) is never the account's.
      bool in_own = base::EqualsNoCase(f.name, "INBOX");
      for (const net::ImapNamespace& n : ns->personal) {
        in_own = in_own || base::StartsWithNoCase(f.name, n.prefix) ||
                 (!n.delimiter.empty() && n.prefix.size() > n.delimiter.size() && n.prefix.ends_with(n.delimiter) &&
                  base::EqualsNoCase(f.name, std::string_view(n.prefix).substr(0, n.prefix.size() - n.delimiter.size())));
      }
      if (!in_own) base::FuzzCheck(!net::IsPersonalFolder(f.name, *ns));
    }
    const std::vector<std::string> commands = net::PersonalListCommands(*ns);
    base::FuzzCheck(!commands.empty() && commands.size() <= ns->personal.size() + 1);
    for (const std::string& c : commands) {
      base::FuzzCheck(c.starts_with("LIST \"\" \"") && c.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    }
  }
  return 0;
}
